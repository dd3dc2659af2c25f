// CCITT fax codec: T.4 / T.6 run tables, row decoders and stream encoders.
#include "imaging/tiffccitt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------------------------
// Run tables. 128 entries per colour: 0..63 terminating codes, 64..90 make-up 64..1728,
// 91..103 extended make-up 1792..2560, 104 end of line, 105..107 eight to ten 0 bits and a 1
// (no pixels), 108..127 twelve to thirty-one 0 bits and a 1 (end of line after fill bits).

struct TCode {
    uint8_t Len;
    uint16_t Bits;
};

constexpr TCode WhiteCodes[104] = {
    // terminating 0..63
    {8, 0x35}, {6, 0x07}, {4, 0x07}, {4, 0x08}, {4, 0x0B}, {4, 0x0C}, {4, 0x0E}, {4, 0x0F},
    {5, 0x13}, {5, 0x14}, {5, 0x07}, {5, 0x08}, {6, 0x08}, {6, 0x03}, {6, 0x34}, {6, 0x35},
    {6, 0x2A}, {6, 0x2B}, {7, 0x27}, {7, 0x0C}, {7, 0x08}, {7, 0x17}, {7, 0x03}, {7, 0x04},
    {7, 0x28}, {7, 0x2B}, {7, 0x13}, {7, 0x24}, {7, 0x18}, {8, 0x02}, {8, 0x03}, {8, 0x1A},
    {8, 0x1B}, {8, 0x12}, {8, 0x13}, {8, 0x14}, {8, 0x15}, {8, 0x16}, {8, 0x17}, {8, 0x28},
    {8, 0x29}, {8, 0x2A}, {8, 0x2B}, {8, 0x2C}, {8, 0x2D}, {8, 0x04}, {8, 0x05}, {8, 0x0A},
    {8, 0x0B}, {8, 0x52}, {8, 0x53}, {8, 0x54}, {8, 0x55}, {8, 0x24}, {8, 0x25}, {8, 0x58},
    {8, 0x59}, {8, 0x5A}, {8, 0x5B}, {8, 0x4A}, {8, 0x4B}, {8, 0x32}, {8, 0x33}, {8, 0x34},
    // make-up 64..1728
    {5, 0x1B}, {5, 0x12}, {6, 0x17}, {7, 0x37}, {8, 0x36}, {8, 0x37}, {8, 0x64}, {8, 0x65},
    {8, 0x68}, {8, 0x67}, {9, 0xCC}, {9, 0xCD}, {9, 0xD2}, {9, 0xD3}, {9, 0xD4}, {9, 0xD5},
    {9, 0xD6}, {9, 0xD7}, {9, 0xD8}, {9, 0xD9}, {9, 0xDA}, {9, 0xDB}, {9, 0x98}, {9, 0x99},
    {9, 0x9A}, {6, 0x18}, {9, 0x9B},
    // extended make-up 1792..2560
    {11, 0x08}, {11, 0x0C}, {11, 0x0D}, {12, 0x12}, {12, 0x13}, {12, 0x14}, {12, 0x15},
    {12, 0x16}, {12, 0x17}, {12, 0x1C}, {12, 0x1D}, {12, 0x1E}, {12, 0x1F},
};

constexpr TCode BlackCodes[104] = {
    // terminating 0..63
    {10, 0x37}, {3, 0x02}, {2, 0x03}, {2, 0x02}, {3, 0x03}, {4, 0x03}, {4, 0x02}, {5, 0x03},
    {6, 0x05}, {6, 0x04}, {7, 0x04}, {7, 0x05}, {7, 0x07}, {8, 0x04}, {8, 0x07}, {9, 0x18},
    {10, 0x17}, {10, 0x18}, {10, 0x08}, {11, 0x67}, {11, 0x68}, {11, 0x6C}, {11, 0x37},
    {11, 0x28}, {11, 0x17}, {11, 0x18}, {12, 0xCA}, {12, 0xCB}, {12, 0xCC}, {12, 0xCD},
    {12, 0x68}, {12, 0x69}, {12, 0x6A}, {12, 0x6B}, {12, 0xD2}, {12, 0xD3}, {12, 0xD4},
    {12, 0xD5}, {12, 0xD6}, {12, 0xD7}, {12, 0x6C}, {12, 0x6D}, {12, 0xDA}, {12, 0xDB},
    {12, 0x54}, {12, 0x55}, {12, 0x56}, {12, 0x57}, {12, 0x64}, {12, 0x65}, {12, 0x52},
    {12, 0x53}, {12, 0x24}, {12, 0x37}, {12, 0x38}, {12, 0x27}, {12, 0x28}, {12, 0x58},
    {12, 0x59}, {12, 0x2B}, {12, 0x2C}, {12, 0x5A}, {12, 0x66}, {12, 0x67},
    // make-up 64..1728
    {10, 0x0F}, {12, 0xC8}, {12, 0xC9}, {12, 0x5B}, {12, 0x33}, {12, 0x34}, {12, 0x35},
    {13, 0x6C}, {13, 0x6D}, {13, 0x4A}, {13, 0x4B}, {13, 0x4C}, {13, 0x4D}, {13, 0x72},
    {13, 0x73}, {13, 0x74}, {13, 0x75}, {13, 0x76}, {13, 0x77}, {13, 0x52}, {13, 0x53},
    {13, 0x54}, {13, 0x55}, {13, 0x5A}, {13, 0x5B}, {13, 0x64}, {13, 0x65},
    // extended make-up 1792..2560
    {11, 0x08}, {11, 0x0C}, {11, 0x0D}, {12, 0x12}, {12, 0x13}, {12, 0x14}, {12, 0x15},
    {12, 0x16}, {12, 0x17}, {12, 0x1C}, {12, 0x1D}, {12, 0x1E}, {12, 0x1F},
};

constexpr int EntryEol = 104;
constexpr int EntryNoCode = 128;

// Length and code bits of run-table entry Index (0..127) of either colour.
TCode EntryCode(const TCode* Codes, int Index) {
    if (Index < 104) return Codes[Index];
    if (Index == EntryEol) return {12, 1};
    if (Index < 108) return {static_cast<uint8_t>(Index - 105 + 9), 1};   // 8..10 zeros and a 1
    return {static_cast<uint8_t>(Index - 108 + 13), 1};                    // 12..31 zeros and a 1
}

// Run value of an entry: pixels, -1 for no pixels, -3 for end of line.
constexpr int RunValue(int Index) {
    if (Index < 64) return Index;
    if (Index < 91) return (Index - 63) * 64;
    if (Index < 104) return 1792 + (Index - 91) * 64;
    if (Index == EntryEol) return -3;
    if (Index < 108) return -1;
    return -3;
}

// Mode codes of the two-dimensional decoder: 0 twelve 0 bits, 1 pass, 2 horizontal,
// 3..9 vertical -3..+3, 10 2-D uncompressed extension, 11 1-D uncompressed extension, 12 EOL.
constexpr TCode ModeCodes[13] = {
    {12, 0x000}, {4, 0x1}, {3, 0x1}, {7, 0x02}, {6, 0x02}, {3, 0x2}, {1, 0x1},
    {3, 0x3}, {6, 0x03}, {7, 0x03}, {10, 0x0F}, {12, 0x00F}, {12, 0x001},
};
enum : int {
    ModeZeros = 0, ModePass = 1, ModeHorizontal = 2, ModeV0 = 6, ModeUncompressed2D = 10,
    ModeUncompressed1D = 11, ModeEol = 12
};

// Decoding tables: the run codes indexed by the next 13 bits (codes of 13 or more zeros go by
// counting leading zeros), the mode codes indexed by the next 12 bits. Equivalent to walking
// the code trees bit by bit.
struct TDecodeEntry {
    uint8_t Len;    // 0: no code
    uint8_t Index;
};

struct TTables {
    std::array<TDecodeEntry, 8192> Run[2];  // [0] white, [1] black
    std::array<TDecodeEntry, 4096> Mode;
    uint8_t Reverse[256];

    TTables() {
        for (int c = 0; c < 2; ++c) {
            const TCode* codes = c == 0 ? WhiteCodes : BlackCodes;
            Run[c].fill({0, 0});
            for (int i = 0; i <= 108; ++i) {
                TCode code = EntryCode(codes, i);
                int free = 13 - code.Len;
                uint32_t base = static_cast<uint32_t>(code.Bits) << free;
                for (uint32_t s = 0; s < (1u << free); ++s) {
                    TDecodeEntry& e = Run[c][base | s];
                    if (e.Len == 0) e = {code.Len, static_cast<uint8_t>(i)};
                }
            }
        }
        Mode.fill({12, ModeZeros});
        for (int m = 12; m >= 1; --m) {
            int free = 12 - ModeCodes[m].Len;
            uint32_t base = static_cast<uint32_t>(ModeCodes[m].Bits) << free;
            for (uint32_t s = 0; s < (1u << free); ++s) Mode[base | s] = {ModeCodes[m].Len, static_cast<uint8_t>(m)};
        }
        Mode[0] = {12, ModeZeros};
        for (int b = 0; b < 256; ++b) {
            uint8_t r = 0;
            for (int k = 0; k < 8; ++k)
                if (b & (1 << k)) r |= static_cast<uint8_t>(0x80 >> k);
            Reverse[b] = r;
        }
    }
};

const TTables& Tables() {
    static const TTables tables;
    return tables;
}

// ---------------------------------------------------------------------------------------------
// Bit reading: a 32-bit window of the 4 bytes from the byte holding the position, in stream
// order, shifted so that the position's bit is the most significant. Bytes past the end read 0.

class TBitReader {
public:
    TBitReader(std::span<const uint8_t> Data, TFillOrder FillOrder)
        : FData(Data.data()), FSize(Data.size()),
          FReverse(FillOrder == TFillOrder::LsbFirst ? Tables().Reverse : nullptr) {}

    uint64_t TotalBits() const { return static_cast<uint64_t>(FSize) * 8; }
    bool AtEnd(uint64_t BitPos) const { return (BitPos >> 3) >= FSize; }

    uint32_t Window(uint64_t BitPos) const {
        uint64_t byte = BitPos >> 3;
        uint32_t w;
        if (byte + 4 <= FSize) {
            const uint8_t* p = FData + byte;
            if (FReverse)
                w = (uint32_t(FReverse[p[0]]) << 24) | (uint32_t(FReverse[p[1]]) << 16) |
                    (uint32_t(FReverse[p[2]]) << 8) | FReverse[p[3]];
            else
                w = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        } else {
            w = 0;
            for (int k = 0; k < 4; ++k) {
                uint32_t b = byte + k < FSize ? FData[byte + k] : 0;
                if (FReverse) b = FReverse[b];
                w |= b << (24 - 8 * k);
            }
        }
        return w << (BitPos & 7);
    }

    int Bit(uint64_t BitPos) const { return static_cast<int>(Window(BitPos) >> 31); }

private:
    const uint8_t* FData;
    size_t FSize;
    const uint8_t* FReverse;
};

// Decodes one run code of the colour (0 white, 1 black) at BitPos: the entry index (0..127),
// 128 when no code is found within the window.
inline int CcittDecodeRun(const TBitReader& In, uint64_t BitPos, int Colour, int& Len) {
    if (In.AtEnd(BitPos)) {
        Len = 32;
        return 127;
    }
    uint32_t w = In.Window(BitPos);
    if ((w >> 19) != 0) {
        const TDecodeEntry& e = Tables().Run[Colour][w >> 19];
        if (e.Len == 0) {
            Len = 0;
            return EntryNoCode;
        }
        Len = e.Len;
        return e.Index;
    }
    if (w == 0) {
        Len = 0;
        return EntryNoCode;
    }
    int zeros = std::countl_zero(w);  // 13..31
    Len = zeros + 1;
    return 108 + zeros - 12;
}

// ---------------------------------------------------------------------------------------------
// Row painting (decoded convention: 1 = white; black is cleared).

inline void ClearBits(uint8_t* Row, int64_t From, int64_t To) {
    if (From >= To) return;
    uint64_t f = static_cast<uint64_t>(From), t = static_cast<uint64_t>(To);
    uint64_t fb = f >> 3, tb = t >> 3;
    if (fb == tb) {
        Row[fb] &= static_cast<uint8_t>(~((0xFFu >> (f & 7)) & ~(0xFFu >> (t & 7))));
        return;
    }
    Row[fb] &= static_cast<uint8_t>(~(0xFFu >> (f & 7)));
    if (tb > fb + 1) std::memset(Row + fb + 1, 0, tb - fb - 1);
    if (t & 7) Row[tb] &= static_cast<uint8_t>(0xFFu >> (t & 7));
}

inline void SetBit(uint8_t* Row, uint32_t Pos) { Row[Pos >> 3] |= static_cast<uint8_t>(0x80u >> (Pos & 7)); }
inline bool GetBit(const uint8_t* Row, uint32_t Pos) { return (Row[Pos >> 3] >> (7 - (Pos & 7))) & 1; }

inline uint32_t NextChangingElement(const uint8_t* Row, uint32_t Start, uint32_t Width, bool Colour) {
    if (Start >= Width) return Width;
    const uint8_t inv = Colour ? 0x00 : 0xFF;
    const size_t end = (static_cast<size_t>(Width) + 7) >> 3;
    size_t byte = Start >> 3;
    uint32_t b = static_cast<uint8_t>(Row[byte] ^ inv) & (0xFFu >> (Start & 7));
    if (b) return std::min<uint32_t>(static_cast<uint32_t>(byte * 8 + std::countl_zero(b) - 24), Width);
    ++byte;
    const uint64_t inv64 = Colour ? 0 : ~uint64_t(0);
    while (byte + 8 <= end) {
        uint64_t v;
        std::memcpy(&v, Row + byte, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        v ^= inv64;
        if (v) return std::min<uint32_t>(static_cast<uint32_t>(byte * 8 + std::countl_zero(v)), Width);
        byte += 8;
    }
    while (byte < end) {
        uint32_t x = static_cast<uint8_t>(Row[byte] ^ inv);
        if (x) return std::min<uint32_t>(static_cast<uint32_t>(byte * 8 + std::countl_zero(x) - 24), Width);
        ++byte;
    }
    return Width;
}

inline size_t RowBytes(uint32_t Width) { return (static_cast<size_t>(Width) + 7) / 8; }

// Width usable with the given buffers (a short buffer limits the row instead of overrunning).
uint32_t UsableWidth(uint32_t Width, size_t Bytes) {
    uint64_t cap = static_cast<uint64_t>(Bytes) * 8;
    return Width <= cap ? Width : static_cast<uint32_t>(cap);
}

// The one-dimensional row body (row already white, width checked).
TCcittRowResult DecodeRow1D(uint8_t* Row, const TBitReader& In, uint32_t Width, uint64_t BitPos) {
    int64_t pos = 0;
    int colour = 0;
    uint64_t rowStart = BitPos;
    bool makeUp = false;
    bool complete = true;
    while (pos < Width || makeUp) {
        int len;
        int idx = CcittDecodeRun(In, BitPos, colour, len);
        if (idx == EntryNoCode) {
            ++BitPos;
            ++rowStart;
            continue;
        }
        uint64_t before = BitPos;
        BitPos += static_cast<uint64_t>(len);
        int run = RunValue(idx);
        if (run == -3) {
            if (before == rowStart) continue;  // the row's own end-of-line code
            if (colour == 1) ClearBits(Row, std::min<int64_t>(pos, Width), Width);
            complete = false;
            break;
        }
        if (run >= 0) {
            int64_t end = pos + run;
            if (colour == 1) ClearBits(Row, std::min<int64_t>(pos, Width), std::min<int64_t>(end, Width));
            pos = end;
        }
        if (idx >= 64) {
            makeUp = true;
        } else {
            makeUp = false;
            colour ^= 1;
        }
    }
    if (complete && pos != Width) complete = false;  // runs that pass the row's end
    return {BitPos, complete};
}

// Sum of one horizontal-mode run: make-up codes until a terminating code. Negative when an
// end-of-line value (or the end of the data) came in.
int64_t DecodeHorizontalRun(const TBitReader& In, uint64_t& BitPos, int Colour) {
    int64_t sum = 0;
    for (;;) {
        int len;
        int idx = CcittDecodeRun(In, BitPos, Colour, len);
        if (idx == EntryNoCode) {
            ++BitPos;
            return -1;
        }
        BitPos += static_cast<uint64_t>(len);
        int run = RunValue(idx);
        if (run == -3) return -1;
        if (run > 0) sum += run;
        if (idx < 64) return sum;
    }
}

}  // namespace

void CcittUnitInit() { (void)Tables(); }
void CcittUnitDone() {}

uint32_t CcittNextChangingElement(std::span<const uint8_t> Row, uint32_t Start, uint32_t Width, bool Colour) {
    Width = UsableWidth(Width, Row.size());
    return NextChangingElement(Row.data(), Start, Width, Colour);
}

TCcittRowResult CcittDecodeRow1D(std::span<uint8_t> Row, std::span<const uint8_t> Data, uint32_t Width,
                                 uint64_t BitPos, TFillOrder FillOrder) {
    uint32_t w = UsableWidth(Width, Row.size());
    std::memset(Row.data(), 0xFF, RowBytes(w));
    TBitReader in(Data, FillOrder);
    TCcittRowResult r = DecodeRow1D(Row.data(), in, w, BitPos);
    if (w != Width) r.Complete = false;
    return r;
}

TCcittMHResult CcittDecodeMH(std::span<uint8_t> Row, std::span<const uint8_t> Data, uint32_t Width,
                             TFillOrder FillOrder) {
    TCcittRowResult r = CcittDecodeRow1D(Row, Data, Width, 0, FillOrder);
    uint64_t bytes = (r.BitPos + 7) / 8;
    if (bytes > Data.size()) {
        bytes = Data.size();
        r.Complete = false;
    }
    return {static_cast<size_t>(bytes), r.Complete};
}

TCcittRowResult CcittDecodeRow2D(std::span<uint8_t> Row, std::span<const uint8_t> Data, uint32_t Width,
                                 std::span<uint8_t> RefRow, uint64_t BitPos, TFillOrder FillOrder,
                                 TCcittEol Eol) {
    const uint32_t width = UsableWidth(UsableWidth(Width, Row.size()), RefRow.size());
    bool complete = width == Width;
    uint8_t* row = Row.data();
    const uint8_t* ref = RefRow.data();
    const size_t rowBytes = RowBytes(width);
    std::memset(row, 0xFF, rowBytes);

    const TBitReader in(Data, FillOrder);
    const TTables& t = Tables();
    const uint64_t totalBits = in.TotalBits();
    const uint64_t rowStart = BitPos;
    const int64_t W = width;
    int64_t a0 = -1;
    bool black = false;  // current colour
    bool overrun = false;

    while (a0 < W && BitPos < totalBits) {
        const uint64_t before = BitPos;
        const TDecodeEntry& me = t.Mode[in.Window(BitPos) >> 20];
        int mode = me.Index;
        BitPos += me.Len;
        if (mode == ModeZeros && Eol == TCcittEol::FillBits) {
            while (BitPos < totalBits && in.Bit(BitPos) == 0) ++BitPos;
            if (BitPos < totalBits) ++BitPos;  // the 1 that ends the code
            mode = ModeEol;
        }
        const uint32_t start = a0 < 0 ? 0u : static_cast<uint32_t>(a0);
        if (mode == ModePass || (mode >= 3 && mode <= 9)) {
            // b1: first changing element right of a0 of the opposite colour; b2 the next one.
            const bool cur = !black;  // decoded convention: white = 1
            uint32_t x = a0 < 0 ? 0u : NextChangingElement(ref, start, width, cur);
            uint32_t b1 = NextChangingElement(ref, x, width, !cur);
            if (mode == ModePass) {
                uint32_t b2 = NextChangingElement(ref, b1, width, cur);
                if (black) ClearBits(row, start, b2);
                a0 = b2;
            } else {
                int64_t a1 = static_cast<int64_t>(b1) + (mode - ModeV0);
                if (a1 > W) {
                    overrun = true;
                }
                if (a1 < a0) overrun = true;
                if (black) ClearBits(row, std::clamp<int64_t>(a0, 0, W), std::clamp<int64_t>(a1, 0, W));
                a0 = a1;
                black = !black;
            }
        } else if (mode == ModeHorizontal) {
            int64_t r1 = DecodeHorizontalRun(in, BitPos, black ? 1 : 0);
            int64_t r2 = r1 < 0 ? -1 : DecodeHorizontalRun(in, BitPos, black ? 0 : 1);
            if (r1 < 0 || r2 < 0) {
                complete = false;  // dropped mode
                continue;
            }
            int64_t p = start;
            int64_t e1 = p + r1;
            if (e1 > W) overrun = true, e1 = W;
            if (black) ClearBits(row, p, e1);
            int64_t e2 = e1 + r2;
            if (e2 > W) overrun = true, e2 = W;
            if (!black) ClearBits(row, e1, e2);
            a0 = e2;
        } else if (mode == ModeUncompressed2D || mode == ModeUncompressed1D) {
            int64_t p = start;
            for (;;) {
                if (p >= W || BitPos >= totalBits) break;
                int zeros = 0;
                while (zeros < 12 && BitPos < totalBits && in.Bit(BitPos) == 0) ++zeros, ++BitPos;
                if (zeros >= 12 || BitPos >= totalBits) break;
                ++BitPos;  // the 1
                const int n = zeros + 1;
                if (n <= 5) {
                    p += n - 1;
                    if (p < W) ClearBits(row, p, p + 1);
                    ++p;
                } else if (n == 6) {
                    p += 5;
                } else {
                    p += n - 7;
                    if (BitPos < totalBits) {
                        black = in.Bit(BitPos) == 1;
                        ++BitPos;
                    }
                    break;
                }
            }
            if (p > W) overrun = true, p = W;
            a0 = p;
        } else if (mode == ModeEol) {
            if (before == rowStart) {
                if (BitPos >= totalBits) break;
                int tag = in.Bit(BitPos);
                ++BitPos;
                if (tag == 1) {
                    TCcittRowResult r = DecodeRow1D(row, in, width, BitPos);
                    std::memcpy(RefRow.data(), row, rowBytes);
                    r.Complete = r.Complete && complete;
                    return r;
                }
                continue;
            }
            if (black && a0 >= 0) ClearBits(row, std::min(a0, W), W);
            BitPos = before;  // the next row starts with this end of line
            complete = false;
            a0 = W;
            break;
        } else {  // twelve 0 bits (or no mode code) without fill bits allowed
            complete = false;
        }
    }
    if (a0 < W || overrun) complete = false;
    std::memcpy(RefRow.data(), row, rowBytes);
    return {BitPos, complete};
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

// Codes are built most significant bit first into a scratch buffer; bytes are bit-reversed as
// they leave for FillOrder 2.
class TBitWriter {
public:
    explicit TBitWriter(size_t Capacity) { FBuf.reserve(Capacity); }

    void Put(uint32_t Code, int Len) {
        FAcc = (FAcc << Len) | (Code & ((1u << Len) - 1));
        FBits += Len;
        while (FBits >= 8) {
            FBits -= 8;
            FBuf.push_back(static_cast<uint8_t>(FAcc >> FBits));
        }
    }
    void PadToByte() {
        if (FBits) Put(0, 8 - FBits);
    }
    // Starts with the pending partial byte of the previous call.
    void Resume(uint8_t Byte, int Bits) {
        if (Bits) Put(Byte >> (8 - Bits), Bits);
    }
    // Writes the whole bytes; keeps the partial byte in State.
    void Flush(TImgStream& Stream, uint8_t& PendingByte, uint8_t& PendingBits, bool& Abort, TFillOrder Order) {
        if (Order == TFillOrder::LsbFirst) {
            const uint8_t* rev = Tables().Reverse;
            for (uint8_t& b : FBuf) b = rev[b];
        }
        if (!FBuf.empty() && Stream.Write(FBuf.data(), FBuf.size()) != FBuf.size()) Abort = true;
        FBuf.clear();
        PendingBits = static_cast<uint8_t>(FBits);
        PendingByte = FBits ? static_cast<uint8_t>(FAcc << (8 - FBits)) : 0;
    }

private:
    std::vector<uint8_t> FBuf;
    uint64_t FAcc = 0;
    int FBits = 0;
};

void PutCode(TBitWriter& Out, TCode Code) { Out.Put(Code.Bits, Code.Len); }
void PutEol(TBitWriter& Out) { Out.Put(1, 12); }

void CcittPutRunLength(TBitWriter& Out, uint32_t Run, bool Black) {
    const TCode* codes = Black ? BlackCodes : WhiteCodes;
    while (Run >= 64) {
        if (Run > 2560) {
            PutCode(Out, codes[103]);
            Run -= 2560;
        } else {
            uint32_t m = Run / 64;  // 1..40
            PutCode(Out, m <= 27 ? codes[63 + m] : codes[91 + (m - 28)]);
            Run -= m * 64;
        }
    }
    PutCode(Out, codes[Run]);
}

// Encoder convention: 1 = black.
void CcittEncodeRow1D(TBitWriter& Out, const uint8_t* Row, uint32_t Width) {
    uint32_t pos = 0;
    bool black = false;
    while (pos < Width) {
        uint32_t next = NextChangingElement(Row, pos, Width, !black);
        CcittPutRunLength(Out, next - pos, black);
        pos = next;
        black = !black;
    }
    if (Width == 0) CcittPutRunLength(Out, 0, false);
}

void CcittEncodeRow2D(TBitWriter& Out, const uint8_t* Row, const uint8_t* Ref, uint32_t Width) {
    static constexpr TCode Vertical[7] = {{7, 0x02}, {6, 0x02}, {3, 0x2}, {1, 0x1}, {3, 0x3}, {6, 0x03}, {7, 0x03}};
    uint32_t a0 = 0;
    uint32_t a1 = NextChangingElement(Row, 0, Width, true);
    uint32_t b1 = NextChangingElement(Ref, 0, Width, true);
    bool start = true;
    for (;;) {
        bool refColour = b1 < Width ? GetBit(Ref, b1) : false;
        uint32_t b2 = b1 < Width ? NextChangingElement(Ref, b1, Width, !refColour) : Width;
        if (b2 < a1) {
            Out.Put(0x1, 4);  // pass
            a0 = b2;
        } else {
            int64_t d = static_cast<int64_t>(a1) - static_cast<int64_t>(b1);
            if (d >= -3 && d <= 3) {
                PutCode(Out, Vertical[d + 3]);
                a0 = a1;
            } else {
                bool a1Colour = a1 < Width ? GetBit(Row, a1) : false;
                uint32_t a2 = a1 < Width ? NextChangingElement(Row, a1, Width, !a1Colour) : Width;
                Out.Put(0x1, 3);  // horizontal
                bool firstWhite = (start && a0 == 0) || !GetBit(Row, a0);
                if (start && a0 == 0 && a1 == 0) firstWhite = true;
                CcittPutRunLength(Out, a1 - a0, !firstWhite);
                CcittPutRunLength(Out, a2 - a1, firstWhite);
                a0 = a2;
            }
        }
        if (a0 >= Width) break;
        start = false;
        bool c0 = GetBit(Row, a0);
        a1 = NextChangingElement(Row, a0, Width, !c0);
        uint32_t x = NextChangingElement(Ref, a0, Width, c0);
        b1 = NextChangingElement(Ref, x, Width, !c0);
    }
}

// A row as the encoder reads it: at least ceil(Width / 8) bytes (a short row reads as white).
const uint8_t* EncoderRow(std::span<const uint8_t> Row, uint32_t Width, std::vector<uint8_t>& Copy) {
    size_t need = RowBytes(Width);
    if (Row.size() >= need) return Row.data();
    Copy.assign(need, 0);
    if (!Row.empty()) std::memcpy(Copy.data(), Row.data(), Row.size());
    return Copy.data();
}

size_t ScratchSize(uint32_t Width) { return static_cast<size_t>(Width) * 2 + 16; }

enum class TStreamKind { G3, G4 };

void EncodeStream(TStreamKind Kind, std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream,
                  TCcittEncoderState& State, bool& Abort, TFillOrder FillOrder) {
    TBitWriter out(ScratchSize(Width));
    out.Resume(State.PendingByte, State.PendingBits);
    if (Row.empty() && Width == 0) {
        PutEol(out);
        if (Kind == TStreamKind::G4) PutEol(out);
        out.PadToByte();
        out.Flush(Stream, State.PendingByte, State.PendingBits, Abort, FillOrder);
        State.PendingByte = 0;
        State.PendingBits = 0;
        State.HasPreviousRow = false;
        std::vector<uint8_t>().swap(State.PreviousRow);
        return;
    }
    std::vector<uint8_t> copy;
    const uint8_t* row = EncoderRow(Row, Width, copy);
    const size_t bytes = RowBytes(Width);
    const bool havePrev = State.HasPreviousRow && State.PreviousRow.size() == bytes;
    if (Kind == TStreamKind::G3) {
        PutEol(out);
        if (!havePrev) {
            out.Put(1, 1);
            CcittEncodeRow1D(out, row, Width);
        } else {
            out.Put(0, 1);
            CcittEncodeRow2D(out, row, State.PreviousRow.data(), Width);
        }
    } else {
        if (!havePrev) State.PreviousRow.assign(bytes, 0);
        CcittEncodeRow2D(out, row, State.PreviousRow.data(), Width);
    }
    out.Flush(Stream, State.PendingByte, State.PendingBits, Abort, FillOrder);
    State.PreviousRow.assign(row, row + bytes);
    State.HasPreviousRow = true;
}

}  // namespace

void CcittEncodeG4(std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream, TCcittEncoderState& State,
                   bool& Abort, TFillOrder FillOrder) {
    EncodeStream(TStreamKind::G4, Row, Width, Stream, State, Abort, FillOrder);
}

void CcittEncodeG3(std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream, TCcittEncoderState& State,
                   bool& Abort, TFillOrder FillOrder) {
    EncodeStream(TStreamKind::G3, Row, Width, Stream, State, Abort, FillOrder);
}

void CcittEncodeMHRows(std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream, TCcittEncoderState& State,
                       bool& Abort, TFillOrder FillOrder, TCcittRowEol Eol) {
    TBitWriter out(ScratchSize(Width));
    out.Resume(State.PendingByte, State.PendingBits);
    if (Row.empty() && Width == 0) {
        out.PadToByte();
        out.Flush(Stream, State.PendingByte, State.PendingBits, Abort, FillOrder);
        State.PendingByte = 0;
        State.PendingBits = 0;
        return;
    }
    std::vector<uint8_t> copy;
    const uint8_t* row = EncoderRow(Row, Width, copy);
    if (Eol == TCcittRowEol::With) PutEol(out);
    CcittEncodeRow1D(out, row, Width);
    out.Flush(Stream, State.PendingByte, State.PendingBits, Abort, FillOrder);
}

void CcittEncodeMHBuffer(std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream, bool& Abort,
                         TFillOrder FillOrder) {
    TCcittEncoderState state;
    CcittEncodeMHRows(Row, Width, Stream, state, Abort, FillOrder, TCcittRowEol::Without);
    CcittEncodeMHRows({}, 0, Stream, state, Abort, FillOrder, TCcittRowEol::Without);
}
