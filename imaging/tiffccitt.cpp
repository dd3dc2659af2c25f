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
// Fast decoding tables, derived from the full tables above so that both give the same codes.
// Run codes: a first level indexed by the next 9 bits answers every code of 9 bits or less;
// longer ones go to the 13-bit table, codes of 13 or more zeros by counting leading zeros.
// Mode codes: a first level indexed by the next 7 bits, the 12-bit table behind it.

enum : uint8_t { KindTerm = 0, KindMakeUp = 1, KindEol = 2, KindNoCode = 3 };

struct TRunEntry {
    int16_t Run;   // pixels; -1 no pixels; -3 end of line
    uint8_t Len;   // code length in bits; 0 in the first level: look further
    uint8_t Kind;  // KindTerm (ends the run: the colour changes), KindMakeUp, KindEol, KindNoCode
};

constexpr int RunL1Bits = 9;
constexpr int ModeL1Bits = 7;

TRunEntry EntryOfIndex(int Index, uint8_t Len) {
    const int run = RunValue(Index);
    const uint8_t kind = run == -3 ? KindEol : Index >= 64 ? KindMakeUp : KindTerm;
    return {static_cast<int16_t>(run), Len, kind};
}

struct TFastTables {
    TRunEntry RunL1[2][1 << RunL1Bits];
    TRunEntry RunL2[2][8192];
    TDecodeEntry ModeL1[1 << ModeL1Bits];  // Len 0: look in the 12-bit table

    TFastTables() {
        const TTables& t = Tables();
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < 8192; ++i) {
                const TDecodeEntry& e = t.Run[c][i];
                RunL2[c][i] = e.Len == 0 ? TRunEntry{0, 0, KindNoCode} : EntryOfIndex(e.Index, e.Len);
            }
            constexpr int spread = 1 << (13 - RunL1Bits);
            for (int i = 0; i < (1 << RunL1Bits); ++i) {
                const TDecodeEntry& first = t.Run[c][i * spread];
                bool same = first.Len != 0 && first.Len <= RunL1Bits;
                for (int s = 1; same && s < spread; ++s) {
                    const TDecodeEntry& e = t.Run[c][i * spread + s];
                    same = e.Len == first.Len && e.Index == first.Index;
                }
                RunL1[c][i] = same ? EntryOfIndex(first.Index, first.Len) : TRunEntry{0, 0, KindNoCode};
            }
        }
        constexpr int spread = 1 << (12 - ModeL1Bits);
        for (int i = 0; i < (1 << ModeL1Bits); ++i) {
            const TDecodeEntry& first = t.Mode[i * spread];
            bool same = first.Len <= ModeL1Bits;
            for (int s = 1; same && s < spread; ++s) {
                const TDecodeEntry& e = t.Mode[i * spread + s];
                same = e.Len == first.Len && e.Index == first.Index;
            }
            ModeL1[i] = same ? first : TDecodeEntry{0, 0};
        }
    }
};

const TFastTables& FastTables() {
    static const TFastTables tables;
    return tables;
}

#define CCITT_INLINE inline __attribute__((always_inline))

inline uint64_t LoadBigEndian64(const uint8_t* P) {
    uint64_t v;
    std::memcpy(&v, P, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Reverses the bits of each byte of V.
inline uint64_t ReverseByteBits(uint64_t V) {
    V = ((V >> 1) & 0x5555555555555555ull) | ((V & 0x5555555555555555ull) << 1);
    V = ((V >> 2) & 0x3333333333333333ull) | ((V & 0x3333333333333333ull) << 2);
    return ((V >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((V & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// The bytes of Data from Byte on, fewer than 8 of them left, most significant first; 0 past the end.
__attribute__((noinline)) uint64_t LoadTail(const uint8_t* Data, size_t Size, uint64_t Byte) {
    uint64_t v = 0;
    for (unsigned k = 0; k < 8; ++k)
        if (Byte < Size && k < Size - Byte) v |= static_cast<uint64_t>(Data[Byte + k]) << (56 - 8 * k);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Bit reading: Peek(position) is a 64-bit window of the bits from the position on, in stream
// order (for FillOrder 2 each byte's bits reversed), the position's bit the most significant:
// the 8 bytes from the byte that holds the position, shifted, so at least 57 bits of it come from
// the data; bytes past the end read 0. Near the end the bytes are gathered one at a time.

template <bool Lsb>
class TBitPeek {
public:
    explicit TBitPeek(std::span<const uint8_t> Data)
        : FData(Data.data()), FSize(Data.size()), FFastEnd(Data.size() >= 8 ? (uint64_t(Data.size()) - 7) * 8 : 0) {}

    uint64_t TotalBits() const { return static_cast<uint64_t>(FSize) * 8; }

    CCITT_INLINE uint64_t operator()(uint64_t Pos) const {
        uint64_t v = Pos < FFastEnd ? LoadBigEndian64(FData + (Pos >> 3)) : LoadTail(FData, FSize, Pos >> 3);
        if constexpr (Lsb) v = ReverseByteBits(v);
        return v << (Pos & 7);
    }

private:
    const uint8_t* FData;
    size_t FSize;
    uint64_t FFastEnd;  // positions below this have 8 bytes from their byte on
};

// Decodes one run code of the colour (0 white, 1 black) at Pos and moves Pos past it (by 32 bits
// at or past the end of the data, where every code reads as end of line; not at all for
// KindNoCode).
template <bool Lsb>
CCITT_INLINE TRunEntry DecodeRunCode(const TBitPeek<Lsb>& In, const TFastTables& T, int Colour, uint64_t TotalBits,
                                     uint64_t& Pos) {
    if (Pos >= TotalBits) [[unlikely]] {
        Pos += 32;
        return {-3, 32, KindEol};
    }
    const uint64_t w = In(Pos);
    TRunEntry e = T.RunL1[Colour][w >> (64 - RunL1Bits)];
    if (e.Len == 0) [[unlikely]] {
        if ((w >> 51) != 0) {
            e = T.RunL2[Colour][w >> 51];
        } else {
            // The 32-bit window of the 4 bytes that hold the position: its last (position mod 8)
            // bits read 0, so a long code that does not fit is no code here.
            const uint32_t w32 = static_cast<uint32_t>(w >> 32) & (~uint32_t(0) << (Pos & 7));
            if (w32 == 0) return {0, 0, KindNoCode};
            e = {-3, static_cast<uint8_t>(std::countl_zero(w32) + 1), KindEol};  // 13..31 zeros and a 1
        }
    }
    Pos += e.Len;
    return e;
}

// ---------------------------------------------------------------------------------------------
// Row painting (decoded convention: 1 = white; black is cleared).

// Sets N bytes at P to V; short lengths with a few overlapping stores.
CCITT_INLINE void SetBytes(uint8_t* P, size_t N, uint8_t V) {
    const uint64_t v = 0x0101010101010101ull * V;
    if (N >= 8) {
        if (N > 16) {
            std::memset(P, V, N);
        } else {
            std::memcpy(P, &v, 8);
            std::memcpy(P + N - 8, &v, 8);
        }
    } else if (N >= 4) {
        std::memcpy(P, &v, 4);
        std::memcpy(P + N - 4, &v, 4);
    } else if (N >= 2) {
        std::memcpy(P, &v, 2);
        std::memcpy(P + N - 2, &v, 2);
    } else if (N == 1) {
        *P = V;
    }
}

CCITT_INLINE void ClearBits(uint8_t* Row, int64_t From, int64_t To) {
    if (From >= To) return;
    const uint64_t f = static_cast<uint64_t>(From), t = static_cast<uint64_t>(To);
    const uint64_t fb = f >> 3, tb = t >> 3;
    const uint8_t keepHead = static_cast<uint8_t>(0xFF00u >> (f & 7));
    if (fb == tb) {
        Row[fb] &= static_cast<uint8_t>(keepHead | (0xFFu >> (t & 7)));
        return;
    }
    Row[fb] &= keepHead;
    SetBytes(Row + fb + 1, tb - fb - 1, 0);
    if (t & 7) Row[tb] &= static_cast<uint8_t>(0xFFu >> (t & 7));
}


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
        uint64_t v = LoadBigEndian64(Row + byte) ^ inv64;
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

// ---------------------------------------------------------------------------------------------
// Changing elements of a reference row: the positions below Width whose pixel differs in colour
// from the pixel on its left (the pixel left of the row is white), in order. Element i turns the
// row black when i is even, white when it is odd.

// The changes of pixels [Base, Base + 64) given as black bits (most significant first) with the
// colour of the pixel before them; Mask keeps the pixels below the width.
inline size_t PutChanges(uint64_t Black, uint64_t BlackBefore, uint64_t Mask, uint32_t Base, uint32_t* Out) {
    uint64_t t = (Black ^ ((Black >> 1) | (BlackBefore << 63))) & Mask;
    size_t n = 0;
    while (t) {
        const int k = std::countl_zero(t);
        Out[n++] = Base + static_cast<uint32_t>(k);
        t &= ~(uint64_t(1) << 63 >> k);
    }
    return n;
}

// Calls Fn(black bits, black before, mask, base) for every 64 pixels of the row that hold a
// change; uniform stretches in the colour so far are skipped a word at a time. OneIsBlack: the
// encoders' convention (1 = black) instead of the decoders' (1 = white).
template <bool OneIsBlack = false, class TFn>
inline void ForEachChangingWord(const uint8_t* Ref, uint32_t Width, TFn&& Fn) {
    constexpr uint64_t flip = OneIsBlack ? 0 : ~uint64_t(0);
    uint64_t same = flip;  // the raw word of 64 pixels in the colour so far (white)
    uint64_t blackBefore = 0;
    const size_t full = Width / 64;
    for (size_t w = 0; w < full; ++w) {
        uint64_t raw;
        std::memcpy(&raw, Ref + w * 8, 8);
        if (raw == same) continue;
        const uint64_t black = LoadBigEndian64(Ref + w * 8) ^ flip;
        Fn(black, blackBefore, ~uint64_t(0), static_cast<uint32_t>(w * 64));
        blackBefore = black & 1;
        same = blackBefore ? ~flip : flip;
    }
    const uint32_t rest = Width % 64;
    if (rest) {
        const size_t bytes = (rest + 7) / 8;
        uint64_t v = 0;
        for (size_t k = 0; k < bytes; ++k) v |= static_cast<uint64_t>(Ref[full * 8 + k]) << (56 - 8 * k);
        Fn(v ^ flip, blackBefore, ~uint64_t(0) << (64 - rest), static_cast<uint32_t>(full * 64));
    }
}

// Writes the changes and three copies of Width after them; Out holds the changes + 3
// entries (at most Width + 3).
template <bool OneIsBlack = false>
size_t ListChanges(const uint8_t* Ref, uint32_t Width, uint32_t* Out) {
    size_t n = 0;
    ForEachChangingWord<OneIsBlack>(Ref, Width, [&](uint64_t Black, uint64_t Before, uint64_t Mask, uint32_t Base) {
        n += PutChanges(Black, Before, Mask, Base, Out + n);
    });
    Out[n] = Out[n + 1] = Out[n + 2] = Width;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Row decoders. They hand what they decode to a sink: TPaintSink clears the black runs of a row
// that starts white; TChangeSink lists the row's changing elements, from which the row is then
// painted once and which serve as the next row's reference without being rebuilt from pixels.
// The list form gives up (GaveUp) on the rare streams whose modes go back left of a0 or use
// uncompressed mode; those rows are decoded again by the painter.

struct TPaintSink {
    static constexpr bool Listing = false;
    uint8_t* Row;
    bool GaveUp = false;
    CCITT_INLINE void Black(int64_t From, int64_t To) { ClearBits(Row, From, To); }
    CCITT_INLINE void Change(int64_t) {}
};

struct TChangeSink {
    static constexpr bool Listing = true;
    uint32_t* Out;   // room for Width + 1 entries (the elements rise strictly within 0..Width)
    uint32_t Width;
    size_t N = 0;
    bool GaveUp = false;
    CCITT_INLINE void Black(int64_t, int64_t) {}
    // A change of colour at At; a change at the last one's place cancels it (a run of 0 pixels).
    CCITT_INLINE void Change(int64_t At) {
        const uint32_t p = static_cast<uint32_t>(std::clamp<int64_t>(At, 0, Width));
        if (N && Out[N - 1] == p) --N;
        else Out[N++] = p;
    }
};

// Paints a row of Width pixels from its changing elements (Ch, N of them, rising; element i
// turns the row black when i is even), 64 pixels at a time: each change flips the word from its
// pixel on, the words between changes take the colour of the run; padding bits are white.
void PaintRow(uint8_t* Row, uint32_t Width, const uint32_t* Ch, size_t N) {
    const size_t bytes = RowBytes(Width);
    const size_t full = bytes / 8;
    auto put = [&](size_t Word, uint64_t V) {
        if (Word < full) {
            if constexpr (std::endian::native == std::endian::little) V = __builtin_bswap64(V);
            std::memcpy(Row + Word * 8, &V, 8);
        } else {
            for (size_t k = Word * 8; k < bytes; ++k) Row[k] = static_cast<uint8_t>(V >> (56 - 8 * (k - Word * 8)));
        }
    };
    uint64_t acc = ~uint64_t(0);   // the word being painted, most significant bit first
    uint64_t fill = ~uint64_t(0);  // the colour after the last change, as a word
    size_t word = 0;
    for (size_t i = 0; i < N; ++i) {
        const uint32_t p = Ch[i];
        if (p >= Width) break;
        const size_t at = p >> 6;
        while (word < at) {
            put(word++, acc);
            acc = fill;
        }
        acc ^= ~uint64_t(0) >> (p & 63);
        fill = ~fill;
    }
    const size_t words = (bytes + 7) / 8;
    while (word < words) {
        put(word++, acc);
        acc = fill;
    }
    if (Width & 7) Row[Width >> 3] |= static_cast<uint8_t>(0xFFu >> (Width & 7));
}

// The one-dimensional row body (width checked; for the painter the row is already white), from
// BitPos.
template <bool Lsb, class TSink>
TCcittRowResult DecodeRow1D(TSink& Sink, std::span<const uint8_t> Data, uint64_t BitPos, uint32_t Width) {
    const TBitPeek<Lsb> in(Data);
    const TFastTables& t = FastTables();
    const uint64_t totalBits = in.TotalBits();
    const int64_t W = Width;
    uint64_t bitPos = BitPos;
    int64_t pos = 0;
    int colour = 0;
    uint64_t rowStart = bitPos;
    bool makeUp = false;
    bool complete = true;
    while (pos < W || makeUp) {
        const uint64_t before = bitPos;
        const TRunEntry e = DecodeRunCode(in, t, colour, totalBits, bitPos);
        if (e.Kind == KindTerm) {
            if (colour == 1) Sink.Black(std::min(pos, W), std::min(pos + e.Run, W));
            pos += e.Run;
            Sink.Change(pos);
            makeUp = false;
            colour ^= 1;
            continue;
        }
        if (e.Kind == KindNoCode) {
            ++bitPos;
            ++rowStart;
            continue;
        }
        if (e.Kind == KindEol) {
            if (before == rowStart) continue;  // the row's own end-of-line code
            if (colour == 1) Sink.Black(std::min(pos, W), W);
            complete = false;
            break;
        }
        if (e.Run >= 0) {  // make-up
            if (colour == 1) Sink.Black(std::min(pos, W), std::min(pos + e.Run, W));
            pos += e.Run;
        }
        makeUp = true;
    }
    if (complete && pos != W) complete = false;  // runs that pass the row's end
    return {bitPos, complete};
}

// Sum of one horizontal-mode run: make-up codes until a terminating code. Negative when an
// end-of-line value (or the end of the data) came in.
template <bool Lsb>
CCITT_INLINE int64_t DecodeHorizontalRun(const TBitPeek<Lsb>& In, const TFastTables& T, int Colour,
                                         uint64_t TotalBits, uint64_t& Pos) {
    int64_t sum = 0;
    for (;;) {
        const TRunEntry e = DecodeRunCode(In, T, Colour, TotalBits, Pos);
        if (e.Kind == KindTerm) [[likely]] return sum + e.Run;
        if (e.Kind == KindNoCode) {
            ++Pos;
            return -1;
        }
        if (e.Kind == KindEol) return -1;
        if (e.Run > 0) sum += e.Run;
    }
}

// Two-dimensional row against the reference row's changes Ref (rising, then at least three
// entries of Width), from BitPos.
template <bool Lsb, class TSink>
TCcittRowResult DecodeRow2D(TSink& Sink, std::span<const uint8_t> Data, uint64_t BitPos, uint32_t Width,
                            const uint32_t* Ref, TCcittEol Eol, bool Complete) {
    const TBitPeek<Lsb> in(Data);
    const TFastTables& ft = FastTables();
    const uint64_t totalBits = in.TotalBits();
    const uint64_t rowStart = BitPos;
    const int64_t W = Width;
    uint64_t bitPos = BitPos;
    bool complete = Complete;  // also false for runs that pass the row's end or go back
    int64_t a0 = -1;
    bool black = false;  // current colour
    // Index into Ref where the search for b1 starts: of the current colour's parity (even for
    // white, as element 0 turns the row black), with every element of that parity before it at
    // most a0; -1 stands for pixel 0 while a0 < 0, the colour is black and pixel 0 of the
    // reference row is white (b1 = 0, b2 = Ref[0]).
    ptrdiff_t bi = 0;

    while (a0 < W && bitPos < totalBits) {
        const uint64_t before = bitPos;
        const uint64_t w = in(bitPos);
        TDecodeEntry me = ft.ModeL1[w >> (64 - ModeL1Bits)];
        if (me.Len == 0) [[unlikely]] me = Tables().Mode[w >> 52];
        int mode = me.Index;
        bitPos += me.Len;
        if (mode >= ModeV0 - 3 && mode <= ModeV0 + 3) [[likely]] {
            // b1: the first changing element right of a0 of the colour opposite to the current one.
            int64_t b1;
            if (a0 < 0 && black && Ref[0] != 0) [[unlikely]] {
                bi = -1;
                b1 = 0;
            } else {
                while (static_cast<int64_t>(Ref[bi]) <= a0) bi += 2;
                b1 = Ref[bi];
            }
            const int d = mode - ModeV0;
            const int64_t a1 = b1 + d;  // past W only as the last mode of the row: see below
            if constexpr (TSink::Listing) {
                if (a1 < a0) [[unlikely]] {
                    Sink.GaveUp = true;
                    return {bitPos, false};
                }
            }
            if (black) Sink.Black(std::clamp<int64_t>(a0, 0, W), std::clamp<int64_t>(a1, 0, W));
            Sink.Change(a1);
            // The other parity: the element after b1 when a1 >= b1; else the one before it, or
            // earlier ones while they lie right of a1. Only a1 < b1 can go left of a0 (b1 > a0).
            if (d >= 0) [[likely]] {
                bi += 1;
            } else {
                if (a1 < a0) complete = false;
                if (bi < 1) {
                    bi += 1;
                } else {
                    bi -= 1;
                    while (bi >= 2 && static_cast<int64_t>(Ref[bi - 2]) > a1) bi -= 2;
                }
            }
            a0 = a1;
            black = !black;
            continue;
        }
        if (mode == ModeZeros && Eol == TCcittEol::FillBits) {
            // Fill bits: zeros up to a 1, which ends the end-of-line code.
            while (bitPos < totalBits) {
                const uint64_t z = in(bitPos);
                if (z >> 32) {
                    bitPos += static_cast<unsigned>(std::countl_zero(z)) + 1;
                    break;
                }
                if (bitPos + 32 >= totalBits) {
                    bitPos = totalBits;
                    break;
                }
                bitPos += 32;
            }
            mode = ModeEol;
        }
        const int64_t start = a0 < 0 ? 0 : a0;
        if (mode == ModePass) {
            // b2: the changing element after b1.
            int64_t b2;
            if (a0 < 0 && black && Ref[0] != 0) [[unlikely]] {
                bi = -1;
                b2 = Ref[0];
            } else {
                while (static_cast<int64_t>(Ref[bi]) <= a0) bi += 2;
                b2 = Ref[bi + 1];
            }
            if (black) Sink.Black(start, b2);
            a0 = b2;
            bi += 2;
        } else if (mode == ModeHorizontal) {
            const int64_t r1 = DecodeHorizontalRun(in, ft, black ? 1 : 0, totalBits, bitPos);
            const int64_t r2 = r1 < 0 ? -1 : DecodeHorizontalRun(in, ft, black ? 0 : 1, totalBits, bitPos);
            if (r1 < 0 || r2 < 0) {
                complete = false;  // dropped mode
                continue;
            }
            int64_t e1 = start + r1;
            if (e1 > W) complete = false, e1 = W;
            if (black) Sink.Black(start, e1);
            int64_t e2 = e1 + r2;
            if (e2 > W) complete = false, e2 = W;
            if (!black) Sink.Black(e1, e2);
            Sink.Change(e1);
            Sink.Change(e2);
            a0 = e2;
        } else if (mode == ModeUncompressed2D || mode == ModeUncompressed1D) {
            if constexpr (TSink::Listing) {
                Sink.GaveUp = true;
                return {bitPos, false};
            } else {
                int64_t p = start;
                for (;;) {
                    if (p >= W || bitPos >= totalBits) break;
                    int zeros = 0;
                    while (zeros < 12 && bitPos < totalBits && (in(bitPos) >> 63) == 0) ++zeros, ++bitPos;
                    if (zeros >= 12 || bitPos >= totalBits) break;
                    ++bitPos;  // the 1
                    const int n = zeros + 1;
                    if (n <= 5) {
                        p += n - 1;
                        if (p < W) Sink.Black(p, p + 1);
                        ++p;
                    } else if (n == 6) {
                        p += 5;
                    } else {
                        p += n - 7;
                        if (bitPos < totalBits) {
                            const bool nowBlack = (in(bitPos) >> 63) == 1;
                            ++bitPos;
                            if (nowBlack != black) bi = bi >= 1 ? bi - 1 : bi + 1;
                            black = nowBlack;
                        }
                        break;
                    }
                }
                if (p > W) complete = false, p = W;
                a0 = p;
            }
        } else if (mode == ModeEol) {
            if (before == rowStart) {
                if (bitPos >= totalBits) break;
                const bool oneDimensional = (in(bitPos) >> 63) == 1;  // the tag bit
                ++bitPos;
                if (oneDimensional) {
                    TCcittRowResult r = DecodeRow1D<Lsb>(Sink, Data, bitPos, Width);
                    r.Complete = r.Complete && complete;
                    return r;
                }
                continue;
            }
            if (black && a0 >= 0) Sink.Black(std::min(a0, W), W);
            else if (black) Sink.Change(0);  // nothing of the black run was painted
            bitPos = before;  // the next row starts with this end of line
            complete = false;
            a0 = W;
            break;
        } else {  // twelve 0 bits (or no mode code) without fill bits allowed
            complete = false;
        }
    }
    // The data ended in a black run: the row stays white from a0 on.
    if (black && a0 < W) Sink.Change(a0);
    // Short of the width, or past it (only a vertical mode can leave a0 past W, as the last mode).
    if (a0 != W) complete = false;
    return {bitPos, complete};
}

// One row (two-dimensional against Ref, or one-dimensional) listed into Cur (room for Width + 4
// entries: the changes and three of Width after them) and painted into Row.
template <bool Lsb>
TCcittRowResult DecodeListedRow(uint8_t* Row, std::span<const uint8_t> Data, uint64_t BitPos, uint32_t Width,
                                const uint32_t* Ref, uint32_t* Cur, TCcittEol Eol, bool TwoDimensional,
                                bool Complete) {
    TChangeSink list{Cur, Width};
    TCcittRowResult r = TwoDimensional ? DecodeRow2D<Lsb>(list, Data, BitPos, Width, Ref, Eol, Complete)
                                       : DecodeRow1D<Lsb>(list, Data, BitPos, Width);
    if (!list.GaveUp) [[likely]] {
        PaintRow(Row, Width, Cur, list.N);
        Cur[list.N] = Cur[list.N + 1] = Cur[list.N + 2] = Width;
        if (!TwoDimensional && !Complete) r.Complete = false;
        return r;
    }
    std::memset(Row, 0xFF, RowBytes(Width));
    TPaintSink paint{Row};
    r = DecodeRow2D<Lsb>(paint, Data, BitPos, Width, Ref, Eol, Complete);
    ListChanges(Row, Width, Cur);
    return r;
}

}  // namespace

void CcittUnitInit() { (void)FastTables(); }
void CcittUnitDone() {}

uint32_t CcittNextChangingElement(std::span<const uint8_t> Row, uint32_t Start, uint32_t Width, bool Colour) {
    Width = UsableWidth(Width, Row.size());
    return NextChangingElement(Row.data(), Start, Width, Colour);
}

TCcittRowResult CcittDecodeRow1D(std::span<uint8_t> Row, std::span<const uint8_t> Data, uint32_t Width,
                                 uint64_t BitPos, TFillOrder FillOrder) {
    uint32_t w = UsableWidth(Width, Row.size());
    std::memset(Row.data(), 0xFF, RowBytes(w));
    TPaintSink paint{Row.data()};
    TCcittRowResult r = FillOrder == TFillOrder::LsbFirst ? DecodeRow1D<true>(paint, Data, BitPos, w)
                                                          : DecodeRow1D<false>(paint, Data, BitPos, w);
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
    std::vector<uint32_t> ref(size_t(width) + 4), cur(size_t(width) + 4);
    ListChanges(RefRow.data(), width, ref.data());
    TCcittRowResult r =
        FillOrder == TFillOrder::LsbFirst
            ? DecodeListedRow<true>(Row.data(), Data, BitPos, width, ref.data(), cur.data(), Eol, true, width == Width)
            : DecodeListedRow<false>(Row.data(), Data, BitPos, width, ref.data(), cur.data(), Eol, true, width == Width);
    std::memcpy(RefRow.data(), Row.data(), RowBytes(width));
    return r;
}

TCcittRowResult CcittDecodeRow(std::span<uint8_t> Row, std::span<const uint8_t> Data, uint32_t Width,
                               TCcittRowState& State, uint64_t BitPos, TFillOrder FillOrder, TCcittEol Eol,
                               bool TwoDimensional) {
    const uint32_t width = UsableWidth(Width, Row.size());
    if (State.Width != width || State.Ref.size() < size_t(width) + 4) {
        State.Width = width;
        State.Ref.assign(size_t(width) + 4, width);  // the white row before the first
        State.Cur.assign(size_t(width) + 4, width);
    }
    TCcittRowResult r = FillOrder == TFillOrder::LsbFirst
                            ? DecodeListedRow<true>(Row.data(), Data, BitPos, width, State.Ref.data(),
                                                    State.Cur.data(), Eol, TwoDimensional, width == Width)
                            : DecodeListedRow<false>(Row.data(), Data, BitPos, width, State.Ref.data(),
                                                     State.Cur.data(), Eol, TwoDimensional, width == Width);
    if (TwoDimensional) State.Ref.swap(State.Cur);
    return r;
}

const uint32_t* CcittDecodeRowChanges(std::span<const uint8_t> Data, uint32_t Width, TCcittRowState& State,
                                      uint64_t BitPos, TFillOrder FillOrder, TCcittEol Eol, bool TwoDimensional,
                                      TCcittRowResult& Result) {
    if (State.Width != Width || State.Ref.size() < size_t(Width) + 4) {
        State.Width = Width;
        State.Ref.assign(size_t(Width) + 4, Width);  // the white row before the first
        State.Cur.assign(size_t(Width) + 4, Width);
    }
    uint32_t* cur = State.Cur.data();
    TChangeSink list{cur, Width};
    const bool lsb = FillOrder == TFillOrder::LsbFirst;
    if (TwoDimensional)
        Result = lsb ? DecodeRow2D<true>(list, Data, BitPos, Width, State.Ref.data(), Eol, true)
                     : DecodeRow2D<false>(list, Data, BitPos, Width, State.Ref.data(), Eol, true);
    else
        Result = lsb ? DecodeRow1D<true>(list, Data, BitPos, Width) : DecodeRow1D<false>(list, Data, BitPos, Width);
    if (!list.GaveUp) [[likely]] {
        cur[list.N] = cur[list.N + 1] = cur[list.N + 2] = Width;
    } else {
        // A mode the lister does not follow: the row is painted and its changes listed from it.
        std::vector<uint8_t> row(RowBytes(Width), 0xFF);
        TPaintSink paint{row.data()};
        Result = lsb ? DecodeRow2D<true>(paint, Data, BitPos, Width, State.Ref.data(), Eol, true)
                     : DecodeRow2D<false>(paint, Data, BitPos, Width, State.Ref.data(), Eol, true);
        ListChanges(row.data(), Width, cur);
    }
    State.Ref.swap(State.Cur);
    return State.Ref.data();
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

// Codes are built most significant bit first into a scratch buffer; bytes are bit-reversed as
// they leave for FillOrder 2.
class TBitWriter {
public:
    // Buf: the caller's scratch, kept between rows so that no row allocates.
    TBitWriter(std::vector<uint8_t>& Buf, size_t Capacity) : FBuf(Buf) {
        FBuf.clear();
        FBuf.reserve(Capacity);
    }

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
    std::vector<uint8_t>& FBuf;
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

// Encoder convention: 1 = black. Rows are coded from their changing elements (ListChanges<true>:
// rising, then at least three entries of Width).
void CcittEncodeRow1D(TBitWriter& Out, const uint32_t* Cur, uint32_t Width) {
    uint32_t pos = 0;
    bool black = false;
    for (size_t i = 0; pos < Width; ++i) {
        const uint32_t next = std::min(Cur[i], Width);
        CcittPutRunLength(Out, next - pos, black);
        pos = next;
        black = !black;
    }
    if (Width == 0) CcittPutRunLength(Out, 0, false);
}

// Two-dimensional coding of the row with changes Cur against the reference row's Ref.
void CcittEncodeRow2D(TBitWriter& Out, const uint32_t* Cur, const uint32_t* Ref, uint32_t Width) {
    static constexpr TCode Vertical[7] = {{7, 0x02}, {6, 0x02}, {3, 0x2}, {1, 0x1}, {3, 0x3}, {6, 0x03}, {7, 0x03}};
    int64_t a0 = -1;  // -1: the imaginary white pixel before the row
    size_t ia = 0;    // Cur[ia] = a1, the first change right of a0; its parity is a0's colour
    size_t jb = 0;    // the first element of Ref right of a0
    while (a0 < static_cast<int64_t>(Width)) {
        while (static_cast<int64_t>(Cur[ia]) <= a0) ++ia;
        while (static_cast<int64_t>(Ref[jb]) <= a0) ++jb;
        const uint32_t a1 = Cur[ia];
        // b1 turns the reference row to the colour opposite a0's: of ia's parity.
        const size_t ib = jb + ((jb ^ ia) & 1);
        const uint32_t b1 = Ref[ib], b2 = Ref[ib + 1];
        if (b2 < a1) {
            Out.Put(0x1, 4);  // pass
            a0 = b2;
            continue;
        }
        const int64_t d = static_cast<int64_t>(a1) - static_cast<int64_t>(b1);
        if (d >= -3 && d <= 3) {
            PutCode(Out, Vertical[d + 3]);
            a0 = a1;
            continue;
        }
        const uint32_t a2 = Cur[ia + 1];
        const bool black = ia & 1;
        Out.Put(0x1, 3);  // horizontal
        CcittPutRunLength(Out, a1 - static_cast<uint32_t>(std::max<int64_t>(a0, 0)), black);
        CcittPutRunLength(Out, a2 - a1, !black);
        a0 = a2;
    }
}

// The changing elements of an encoder row (at least ceil(Width / 8) bytes; a short row reads as
// white) into List, sized Width + 4.
void ListEncoderRow(std::span<const uint8_t> Row, uint32_t Width, std::vector<uint32_t>& List) {
    List.resize(size_t(Width) + 4);
    const size_t need = RowBytes(Width);
    if (Row.size() >= need) {
        ListChanges<true>(Row.data(), Width, List.data());
        return;
    }
    std::vector<uint8_t> copy(need, 0);
    if (!Row.empty()) std::memcpy(copy.data(), Row.data(), Row.size());
    ListChanges<true>(copy.data(), Width, List.data());
}

size_t ScratchSize(uint32_t Width) { return static_cast<size_t>(Width) * 2 + 16; }

enum class TStreamKind { G3, G4 };

void EncodeStream(TStreamKind Kind, std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream,
                  TCcittEncoderState& State, bool& Abort, TFillOrder FillOrder) {
    TBitWriter out(State.Scratch, ScratchSize(Width));
    out.Resume(State.PendingByte, State.PendingBits);
    if (Row.empty() && Width == 0) {
        PutEol(out);
        if (Kind == TStreamKind::G4) PutEol(out);
        out.PadToByte();
        out.Flush(Stream, State.PendingByte, State.PendingBits, Abort, FillOrder);
        State.PendingByte = 0;
        State.PendingBits = 0;
        State.HasPreviousRow = false;
        std::vector<uint32_t>().swap(State.Previous);
        std::vector<uint32_t>().swap(State.Current);
        std::vector<uint8_t>().swap(State.Scratch);
        return;
    }
    ListEncoderRow(Row, Width, State.Current);
    const bool havePrev = State.HasPreviousRow && State.PreviousWidth == Width;
    if (Kind == TStreamKind::G3) {
        PutEol(out);
        if (!havePrev) {
            out.Put(1, 1);
            CcittEncodeRow1D(out, State.Current.data(), Width);
        } else {
            out.Put(0, 1);
            CcittEncodeRow2D(out, State.Current.data(), State.Previous.data(), Width);
        }
    } else {
        if (!havePrev) State.Previous.assign(size_t(Width) + 4, Width);  // the white row above the first
        CcittEncodeRow2D(out, State.Current.data(), State.Previous.data(), Width);
    }
    out.Flush(Stream, State.PendingByte, State.PendingBits, Abort, FillOrder);
    State.Previous.swap(State.Current);
    State.PreviousWidth = Width;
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
    TBitWriter out(State.Scratch, ScratchSize(Width));
    out.Resume(State.PendingByte, State.PendingBits);
    if (Row.empty() && Width == 0) {
        out.PadToByte();
        out.Flush(Stream, State.PendingByte, State.PendingBits, Abort, FillOrder);
        State.PendingByte = 0;
        State.PendingBits = 0;
        return;
    }
    ListEncoderRow(Row, Width, State.Current);
    if (Eol == TCcittRowEol::With) PutEol(out);
    CcittEncodeRow1D(out, State.Current.data(), Width);
    out.Flush(Stream, State.PendingByte, State.PendingBits, Abort, FillOrder);
}

void CcittEncodeMHBuffer(std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream, bool& Abort,
                         TFillOrder FillOrder) {
    TCcittEncoderState state;
    CcittEncodeMHRows(Row, Width, Stream, state, Abort, FillOrder, TCcittRowEol::Without);
    CcittEncodeMHRows({}, 0, Stream, state, Abort, FillOrder, TCcittRowEol::Without);
}
