// LZW codecs: TIFF strip decoder, GIF-style decoder, encoder.
#include "imaging/lzwcodec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr int LzwClear = 256;
constexpr int LzwEoi = 257;
constexpr int LzwFirstFree = 258;
constexpr int LzwTableSize = 4096;

uint8_t ReverseBits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

struct TReverseTable {
    uint8_t T[256];
    TReverseTable() {
        for (int i = 0; i < 256; ++i) T[i] = ReverseBits(static_cast<uint8_t>(i));
    }
};
const uint8_t* ReverseTable() {
    static const TReverseTable t;
    return t.T;
}

// The string table shared by both decoders: each code is a prefix code plus a last byte; strings
// are written back to front along the prefix chain. One packed entry per code keeps a walk within
// few cache lines.
struct TStringEntry {
    uint16_t Prefix;
    uint16_t Length;
    uint8_t Suffix;
    uint8_t First;
};

struct TStringTable {
    TStringEntry E[LzwTableSize];

    void InitLiterals(int Count) {
        for (int i = 0; i < Count; ++i)
            E[i] = {0, 1, static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
    }
    void Add(int Code, int PrefixCode, uint8_t Last) {
        const TStringEntry& p = E[PrefixCode];
        E[Code] = {static_cast<uint16_t>(PrefixCode), static_cast<uint16_t>(p.Length + 1), Last, p.First};
    }
    int Length(int Code) const { return E[Code].Length; }
    uint8_t First(int Code) const { return E[Code].First; }
    // Writes the string of Code to Out[0 .. Length).
    void Write(int Code, uint8_t* Out) const {
        const TStringEntry* e = &E[Code];
        int n = e->Length;
        if (n == 1) {
            Out[0] = e->Suffix;
            return;
        }
        uint8_t* p = Out + n;
        while (p > Out) {
            *--p = e->Suffix;
            e = &E[e->Prefix];
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIFF strip decoder

class TLzwDecoderState {
public:
    bool OldStyle = false;
    // New style. Decoded bytes are kept from the last Clear on (or from the next row, when that
    // is older), so a table string is copied from where it was last written instead of walked
    // along its prefix chain. Positions are counted from the start of the strip's output; Out[0]
    // holds the byte at position Base.
    uint64_t BitPos = 0;
    int CodeWidth = 9;
    int NextFree = LzwFirstFree;
    int Prev = -1;        // previous code, -1 right after a Clear and at the start
    uint64_t PrevPos = 0; // where the previous code's string was written
    bool Ended = false;   // EOI, end of data or a code past the table: nothing more to decode
    bool Failed = false;
    std::vector<uint8_t> Out;
    uint64_t Base = 0;
    uint64_t End = 0;      // position after the last decoded byte
    uint64_t RowStart = 0; // position of the next row to hand out
    uint64_t GenStart = 0; // position of the first byte decoded after the last Clear
    uint64_t Pos[LzwTableSize];  // where each table string was written
    uint16_t Len[LzwTableSize];
    uint8_t First[LzwTableSize];
    // old style: the whole strip decoded at the first call
    std::vector<uint8_t> Whole;
    size_t NextRow = 0;
};

void TLzwDecoderFree::operator()(TLzwDecoderState* State) const noexcept { delete State; }

void LzwFreeDecoder(TLzwDecoderHandle& State) { State.reset(); }

namespace {

// Decodes LSB-first codes of an old-style TIFF or a GIF stream; Emit (bytes, count) returns false
// to stop. Returns the bytes of Data consumed.
template <class TEmit>
size_t GifDecodeCodes(std::span<const uint8_t> Data, int MinCodeSize, TStringTable& Table, TEmit&& Emit) {
    const int clear = 1 << MinCodeSize;
    const int eoi = clear + 1;
    int width = MinCodeSize + 1;
    int nextFree = eoi + 1;
    int prev = -1;
    Table.InitLiterals(clear);
    const uint64_t totalBits = static_cast<uint64_t>(Data.size()) * 8;
    uint64_t bitPos = 0;
    uint8_t buf[LzwTableSize];
    while (bitPos + static_cast<uint64_t>(width) <= totalBits) {
        // LSB-first: bits of the code from the low bits of the bytes up.
        uint32_t code = 0;
        {
            uint64_t byte = bitPos >> 3;
            uint32_t acc = 0;
            for (int k = 0; k < 3 && byte + k < Data.size(); ++k) acc |= uint32_t(Data[byte + k]) << (8 * k);
            code = (acc >> (bitPos & 7)) & ((1u << width) - 1);
        }
        bitPos += static_cast<uint64_t>(width);
        const int c = static_cast<int>(code);
        if (c == clear) {
            width = MinCodeSize + 1;
            nextFree = eoi + 1;
            prev = -1;
            continue;
        }
        if (c == eoi) break;
        int out;
        if (prev < 0) {
            out = c < nextFree ? c : 0;
            Table.Write(out, buf);
            prev = out;
            if (!Emit(buf, Table.Length(out))) break;
            continue;
        }
        if (c < nextFree) {
            out = c;
            if (nextFree < LzwTableSize) Table.Add(nextFree++, prev, Table.First(c));
        } else if (c == nextFree && nextFree < LzwTableSize) {
            Table.Add(nextFree++, prev, Table.First(prev));
            out = c;
        } else {
            break;  // a code past the table ends decoding
        }
        if (nextFree == (1 << width) && width < 12) ++width;
        Table.Write(out, buf);
        prev = c;
        if (!Emit(buf, Table.Length(out))) break;
    }
    return static_cast<size_t>((bitPos + 7) / 8);
}

bool IsOldStyle(std::span<const uint8_t> Data) { return Data.size() >= 2 && Data[0] == 0 && (Data[1] & 1); }

// Decodes new-style codes until the row at RowStart is whole or the stream stops. The state is
// kept in locals while the loop runs (byte stores would otherwise force it back to memory).
void DecodeNewStyle(TLzwDecoderState& S, std::span<const uint8_t> Data, size_t RowLength, const uint8_t* Rev) {
    const uint8_t* data = Data.data();
    const size_t size = Data.size();
    const uint64_t totalBits = static_cast<uint64_t>(size) * 8;
    const uint64_t want = S.RowStart + RowLength;
    uint64_t bitPos = S.BitPos;
    int width = S.CodeWidth;
    int nextFree = S.NextFree;
    int prev = S.Prev;
    uint64_t prevPos = S.PrevPos;
    uint64_t end = S.End;
    const uint64_t base = S.Base;
    uint64_t* pos = S.Pos;
    uint16_t* len = S.Len;
    uint8_t* first = S.First;
    uint8_t* out = S.Out.data();
    bool ended = false, failed = false;
    while (end < want) {
        if (bitPos + static_cast<uint64_t>(width) > totalBits) {
            ended = true;
            break;
        }
        // Next code, most significant bit first: 3 bytes cover 12 bits at any bit offset.
        const uint64_t byte = bitPos >> 3;
        uint32_t acc;
        if (byte + 3 <= size && !Rev) {
            acc = (uint32_t(data[byte]) << 16) | (uint32_t(data[byte + 1]) << 8) | data[byte + 2];
        } else {
            acc = 0;
            for (int k = 0; k < 3; ++k) {
                uint32_t b = byte + k < size ? data[byte + k] : 0;
                if (Rev) b = Rev[b];
                acc = (acc << 8) | b;
            }
        }
        const int code = static_cast<int>((acc >> (24 - width - (bitPos & 7))) & ((1u << width) - 1));
        bitPos += static_cast<uint64_t>(width);

        if (code == LzwClear) {  // also a Clear right after a Clear
            nextFree = LzwFirstFree;
            width = 9;
            prev = -1;
            S.GenStart = end;
            continue;
        }
        if (code == LzwEoi) {
            ended = true;
            break;
        }
        if (prev < 0) {
            if (code >= nextFree) {  // a Clear (or the start) followed by a code not in the table
                failed = ended = true;
                break;
            }
        } else if (code <= nextFree && nextFree < LzwTableSize) {
            // The new entry: the previous string and the first byte of this one, which is
            // written right after the previous string.
            if (code == nextFree) first[code] = first[prev];
            pos[nextFree] = prevPos;
            len[nextFree] = static_cast<uint16_t>((prev < 256 ? 1 : len[prev]) + 1);
            first[nextFree] = first[prev];
            ++nextFree;
        } else if (code >= nextFree) {
            ended = true;  // a code past the table: the strip stops here
            break;
        }
        // Early change: the width grows one code before the table needs it; at a full table
        // codes stay 12 bits wide until the next Clear.
        if (nextFree == 511) width = 10;
        else if (nextFree == 1023) width = 11;
        else if (nextFree == 2047) width = 12;
        prev = code;
        prevPos = end;
        const size_t at = static_cast<size_t>(end - base);
        if (code < 256) {
            out[at] = static_cast<uint8_t>(code);
            end += 1;
        } else {
            const size_t n = len[code];
            const uint8_t* src = out + (pos[code] - base);
            uint8_t* dst = out + at;
            if (dst - src >= 8) {
                // Eight bytes a step, inline: the last step may write up to 7 bytes past the
                // string, which Out has room for (the table's longest string stays far inside
                // the reach it was sized for) and the next code overwrites. A source less than
                // 8 bytes back is read only where it was already written.
                for (size_t i = 0; i < n; i += 8) {
                    uint64_t v;
                    std::memcpy(&v, src + i, 8);
                    std::memcpy(dst + i, &v, 8);
                }
            } else {
                for (size_t i = 0; i < n; ++i) dst[i] = src[i];  // overlaps: the string repeats itself
            }
            end += n;
        }
    }
    S.BitPos = bitPos;
    S.CodeWidth = width;
    S.NextFree = nextFree;
    S.Prev = prev;
    S.PrevPos = prevPos;
    S.End = end;
    S.Ended = S.Ended || ended;
    S.Failed = S.Failed || failed;
}

}  // namespace

TLzwRow LzwDecompress(std::span<const uint8_t> Data, uint32_t RowsPerStrip, size_t RowLength, TLzwDecoderHandle& State,
                      TFillOrder FillOrder) {
    if (Data.empty()) {
        State.reset();
        return {};
    }
    if (!State) {
        State.reset(new TLzwDecoderState());
        TLzwDecoderState& s = *State;
        for (int i = 0; i < 256; ++i) s.First[i] = static_cast<uint8_t>(i);
        if (IsOldStyle(Data)) {
            s.OldStyle = true;
            const uint64_t limit = static_cast<uint64_t>(RowsPerStrip) * RowLength;
            auto table = std::make_unique<TStringTable>();
            GifDecodeCodes(Data, 8, *table, [&](const uint8_t* b, size_t n) {
                const uint64_t room = limit - s.Whole.size();
                if (n > room) n = static_cast<size_t>(room);
                s.Whole.insert(s.Whole.end(), b, b + n);
                return s.Whole.size() < limit;
            });
        }
    }
    TLzwDecoderState& s = *State;
    if (s.OldStyle) {
        const uint64_t start = static_cast<uint64_t>(s.NextRow) * RowLength;
        ++s.NextRow;
        if (s.Out.size() < RowLength) s.Out.resize(RowLength);
        if (start + RowLength <= s.Whole.size())
            return {std::span<const uint8_t>(s.Whole.data() + start, RowLength), TLzwRowStatus::Ok, RowLength};
        std::fill(s.Out.begin(), s.Out.begin() + static_cast<std::ptrdiff_t>(RowLength), 0);
        const size_t have = start < s.Whole.size() ? static_cast<size_t>(s.Whole.size() - start) : 0;
        if (have) std::memcpy(s.Out.data(), s.Whole.data() + start, have);
        return {std::span<const uint8_t>(s.Out.data(), RowLength), TLzwRowStatus::Partial, have};
    }
    if (s.Failed) return {};
    // Room for the row and the longest string past it: drop what no row and no table string
    // needs any more, then grow.
    const uint64_t keepFrom = std::min(s.RowStart, s.GenStart);
    const uint64_t reach = s.RowStart + RowLength + LzwTableSize;  // the decoder never writes past it
    if (s.Out.size() < reach - s.Base || keepFrom - s.Base > s.Out.size() / 2) {
        const size_t keep = static_cast<size_t>(s.End - keepFrom);
        if (keepFrom > s.Base && keep) std::memmove(s.Out.data(), s.Out.data() + (keepFrom - s.Base), keep);
        s.Base = keepFrom;
        if (s.Out.size() < reach - s.Base) s.Out.resize(std::max<uint64_t>(reach - s.Base, s.Out.size() * 2));
    }
    if (!s.Ended) DecodeNewStyle(s, Data, RowLength, FillOrder == TFillOrder::LsbFirst ? ReverseTable() : nullptr);
    if (s.Failed) return {};
    TLzwRowStatus status = TLzwRowStatus::Ok;
    uint8_t* row = s.Out.data() + (s.RowStart - s.Base);
    size_t have = RowLength;
    if (s.End < s.RowStart + RowLength) {
        have = s.End > s.RowStart ? static_cast<size_t>(s.End - s.RowStart) : 0;
        std::memset(row + have, 0, RowLength - have);
        s.End = s.RowStart + RowLength;
        status = TLzwRowStatus::Partial;
    }
    s.RowStart += RowLength;
    return {std::span<const uint8_t>(row, RowLength), status, have};
}

// ---------------------------------------------------------------------------------------------
// GIF-style decoder

TGifLzwResult GifLzwDecode(std::span<const uint8_t> Stream, uint32_t Rows, size_t RowLength, TGifInterlace Interlaced,
                           std::span<uint8_t> Output, TGifLzwMode Mode) {
    TGifLzwResult result;
    if (RowLength == 0 || Rows == 0) {
        result.Complete = true;
        return result;
    }
    // Rows that fit in Output.
    const uint64_t fit = Output.size() / RowLength;
    const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(Rows, fit));

    std::span<const uint8_t> data = Stream;
    std::vector<uint8_t> joined;
    int minCodeSize = 8;
    size_t used = 0;
    if (Mode == TGifLzwMode::Gif) {
        if (Stream.empty() || Stream[0] < 2 || Stream[0] > 9) return result;  // nothing consumed
        minCodeSize = Stream[0];
        size_t p = 1;
        while (p < Stream.size()) {
            size_t n = Stream[p++];
            if (n == 0) break;
            n = std::min(n, Stream.size() - p);
            joined.insert(joined.end(), Stream.begin() + static_cast<std::ptrdiff_t>(p),
                          Stream.begin() + static_cast<std::ptrdiff_t>(p + n));
            p += n;
        }
        used = p;
        data = joined;
    }

    // Row order: straight, or the four GIF interlace passes.
    uint32_t row = 0, pass = 0;
    static constexpr uint32_t PassStart[4] = {0, 4, 2, 1};
    static constexpr uint32_t PassStep[4] = {8, 8, 4, 2};
    const bool interlaced = Interlaced == TGifInterlace::Yes;
    uint32_t rowsDone = 0;
    size_t col = 0;
    size_t stored = 0;
    auto advanceRow = [&]() {
        ++rowsDone;
        col = 0;
        if (!interlaced) {
            ++row;
            return;
        }
        row += PassStep[pass];
        while (row >= rows && pass < 3) {
            ++pass;
            row = PassStart[pass];
        }
    };
    auto table = std::make_unique<TStringTable>();
    size_t consumed = GifDecodeCodes(data, minCodeSize, *table, [&](const uint8_t* b, size_t n) {
        while (n > 0 && rowsDone < rows) {
            size_t take = std::min(n, RowLength - col);
            std::memcpy(Output.data() + static_cast<size_t>(row) * RowLength + col, b, take);
            col += take;
            b += take;
            n -= take;
            stored += take;
            if (col == RowLength) advanceRow();
        }
        return rowsDone < rows;
    });
    result.BytesDecoded = stored;
    result.StreamUsed = Mode == TGifLzwMode::Gif ? used : consumed;
    result.Complete = rowsDone >= Rows;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Encoder

namespace {
constexpr int HashSize = 5003;
}

class TLzwEncoderState {
public:
    int Width = 9;
    int MaxCode = 511;
    int NextFree = LzwFirstFree;
    uint32_t Acc = 0;
    int AccBits = 0;
    uint8_t Packet[254];
    int PacketLen = 0;
    int32_t HashKey[HashSize];
    uint16_t HashCode[HashSize];
    int Prefix = -1;
    bool WriteOk = true;

    void ClearHash() { std::fill(std::begin(HashKey), std::end(HashKey), -1); }

    void FlushPacket(TImgStream& Stream) {
        if (PacketLen > 0) {
            if (Stream.Write(Packet, static_cast<size_t>(PacketLen)) != static_cast<size_t>(PacketLen)) WriteOk = false;
            PacketLen = 0;
        }
    }
    void PutByte(TImgStream& Stream, uint8_t B) {
        Packet[PacketLen++] = B;
        if (PacketLen == 254) FlushPacket(Stream);
    }
    void PutCode(TImgStream& Stream, int Code) {
        Acc = (Acc << Width) | static_cast<uint32_t>(Code);
        AccBits += Width;
        while (AccBits >= 8) {
            AccBits -= 8;
            PutByte(Stream, static_cast<uint8_t>(Acc >> AccBits));
        }
        if (Code == LzwClear) {
            Width = 9;
            MaxCode = 511;
        } else if (NextFree >= MaxCode && Width < 12) {
            ++Width;
            MaxCode = Width == 12 ? 4095 : (1 << Width) - 1;
        }
    }
    void Start(TImgStream& Stream) {
        ClearHash();
        PutCode(Stream, LzwClear);
    }
    void Encode(TImgStream& Stream, uint8_t C) {
        const int32_t key = (static_cast<int32_t>(C) << 12) + Prefix;
        int i = (static_cast<int>(C) << 4) ^ Prefix;
        if (HashKey[i] == key) {
            Prefix = HashCode[i];
            return;
        }
        if (HashKey[i] >= 0) {
            const int disp = i == 0 ? 1 : HashSize - i;
            for (;;) {
                i -= disp;
                if (i < 0) i += HashSize;
                if (HashKey[i] == key) {
                    Prefix = HashCode[i];
                    return;
                }
                if (HashKey[i] < 0) break;
            }
        }
        PutCode(Stream, Prefix);
        Prefix = C;
        if (NextFree >= 4094) {
            ClearHash();
            NextFree = LzwFirstFree;
            PutCode(Stream, LzwClear);
        } else {
            HashKey[i] = key;
            HashCode[i] = static_cast<uint16_t>(NextFree++);
        }
    }
    void Finish(TImgStream& Stream) {
        if (Prefix >= 0) PutCode(Stream, Prefix);
        PutCode(Stream, LzwEoi);
        if (AccBits > 0) {
            PutByte(Stream, static_cast<uint8_t>(Acc << (8 - AccBits)));
            AccBits = 0;
        }
        FlushPacket(Stream);
    }
};

void TLzwEncoderFree::operator()(TLzwEncoderState* State) const noexcept { delete State; }

bool LzwCompress(std::span<const uint8_t> Data, TImgStream& Stream, TLzwEncoderHandle& State) {
    if (!State) {
        State.reset(new TLzwEncoderState());
        State->Start(Stream);
        if (!Data.empty()) {
            State->Prefix = Data[0];
            Data = Data.subspan(1);
            if (Data.empty()) return State->WriteOk;
        }
    }
    TLzwEncoderState& s = *State;
    if (Data.empty()) {
        s.Finish(Stream);
        const bool ok = s.WriteOk;
        State.reset();
        return ok;
    }
    if (s.Prefix < 0) {  // started by an empty first call? (not reachable: that call closed)
        s.Prefix = Data[0];
        Data = Data.subspan(1);
    }
    for (uint8_t c : Data) s.Encode(Stream, c);
    return s.WriteOk;
}
