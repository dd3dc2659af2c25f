// Frame decoding: strips and tiles, the codecs row by row, predictor, bit unpacking, bilevel rows.
#include "imaging/tiffdecode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "imaging/inflate.h"
#include "imaging/lzwcodec.h"
#include "imaging/tiffccitt.h"
#include "imaging/tiffcolor.h"
#include "imaging/tiffjpeg.h"
#include "platform/image/imgorientation.h"
#include "platform/image/imgsettings.h"

namespace {

const std::array<uint8_t, 256> kReverse = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r = static_cast<uint8_t>(r | (0x80 >> b));
        t[size_t(i)] = r;
    }
    return t;
}();

// Missing: the block's data ended before the row began (nothing of it is written, so the
// page's white background stays).
enum class RowStatus { Ok, Partial, Missing, Failed };

// The raw bytes of one strip or tile: a view of the stream's own memory when it has one (no
// copy, so a block that claims the rest of the file costs only what is decoded of it), else a
// buffer that only grows, so reading the next block neither reallocates nor clears it.
struct BlockBuffer {
    std::vector<uint8_t> Bytes;
    size_t Size = 0;
    const uint8_t* View = nullptr;
    std::span<const uint8_t> Span() const { return {View ? View : Bytes.data(), Size}; }
    uint8_t* Mutable() { return View ? nullptr : Bytes.data(); }
};

// Codec state of one block (or of one plane of a planar strip).
struct BlockState {
    std::span<const uint8_t> Data;
    uint8_t* Mutable = nullptr;  // Data itself when the decoder owns it (uncompressed rows in place)
    size_t DataPos = 0;       // bytes (MH, PackBits, uncompressed)
    uint64_t BitPos = 0;      // CCITT 1-D / 2-D
    TCcittRowState Ccitt;
    TLzwDecoderHandle Lzw;
    TUnsetBytes Inflated;
    bool Inflate = false;
    bool Exhausted = false;   // the block's data is used up
    // PackBits run or literal still to be produced (a run may carry over a row end).
    size_t PbLiteral = 0, PbRun = 0;
    uint8_t PbByte = 0;
};

class TTiffFrameDecoder {
public:
    TTiffFrameDecoder(TTIFFReaderContext& c, std::unique_ptr<TImgMask>& mask) : C(c), MaskRef(mask) {}
    void Run();

private:
    TTIFFReaderContext& C;
    std::unique_ptr<TImgMask>& MaskRef;
    TImgBitmap* Bmp = nullptr;
    TImgStream* S = nullptr;
    TProgressRec* P = nullptr;
    TImageParams* Par = nullptr;
    TTiffRowTarget Target;
    bool Bilevel = false;
    bool Planar = false;
    bool Incomplete = false;
    int64_t RowsDone = 0;
    TFillOrder Fo = TFillOrder::MsbFirst;
    uint8_t WhiteSample = 0xFF;         // the byte a sample of the page's white is made of
    std::vector<uint8_t> FloatScratch;  // the byte planes of a floating-point predictor row
    TUnsetBytes InflateScratch;         // one block's inflated bytes, kept for the next block
    // Rows written so far, when the bitmap was allocated unfilled (the rows no block reached are
    // made white at the end); empty when it was filled white first.
    std::vector<uint8_t> RowsWritten;
    void Wrote(int32_t y) {
        if (!RowsWritten.empty()) RowsWritten[size_t(y)] = 1;
    }
    void WroteRows(int32_t y, int32_t n) {  // rows y .. y + n - 1, inside the bitmap
        if (!RowsWritten.empty()) std::memset(RowsWritten.data() + y, 1, size_t(n));
    }
    void WhitenUnwrittenRows();
    void DecodeYCbCrBlock(int32_t top, int32_t left, std::span<const uint8_t> data, uint8_t* mutableData,
                          int32_t width, int32_t height, int32_t h, int32_t v);
    void FinishFloatGrey();
    std::vector<int64_t> SortedStarts;  // block offsets, sorted: the end of a block without a count

    void Abort() { P->SetAbort(); }
    bool Aborted() const { return P->IsAborting(); }
    void Progress(int32_t rows = 1);  // rows more are done
    bool ReadBlock(int64_t offset, int64_t count, size_t expected, bool uncompressed, BlockBuffer& out);
    int64_t NextStart(int64_t offset) const;
    // Bytes of a decoded block of width x rows (data units for subsampled YCbCr).
    size_t BlockBytes(int32_t width, int32_t rows) const {
        int32_t h, v;
        if (TiffYCbCrSubsampled(C, h, v) && h > 0 && v > 0)
            return (size_t(width) + size_t(h) - 1) / size_t(h) * (size_t(h) * size_t(v) + 2) *
                   ((size_t(rows) + size_t(v) - 1) / size_t(v));
        return RowLength(width, C.SamplesPerPixel) * size_t(rows);
    }
    bool BlocksInFile(const std::vector<int64_t>& offsets, int64_t n);
    void FillWhite(TImgPixelFormat fmt);
    size_t RowLength(int64_t width, int32_t samples) const {
        return static_cast<size_t>((uint64_t(width) * uint64_t(samples) * uint64_t(C.BitsPerSample) + 7) / 8);
    }
    // Produces row r of the block. `out` is the row: the row buffer, or (no copy) the block's
    // own bytes or the codec's output; `writable` says whether later steps may change it in place.
    RowStatus Decompress(BlockState& st, int32_t r, int32_t rows, uint8_t* row, size_t L, int32_t width,
                         const uint8_t*& out, bool& writable);
    void PostCodec(uint8_t* row, int32_t width, int32_t samples);
    void ApplyPredictor(uint8_t* row, int32_t n, int32_t stride);
    void PutBilevelRow(const uint8_t* row, size_t L, int32_t width, int32_t y, int32_t left);
    void DecodeChunkyBlock(int32_t top, int32_t left, std::span<const uint8_t> data, uint8_t* mutableData,
                           int32_t width, int32_t height);
    bool InflateIntoRows(int32_t top, int32_t left, std::span<const uint8_t> data, int32_t width, int32_t height,
                         size_t L);
    void DecodePlanarStrip(int32_t top, std::vector<BlockBuffer>& planes, int32_t rows);
    void DecodePlanarJpegStrip(int32_t top, std::vector<BlockBuffer>& planes, int32_t rows);
    void ReadStrippedImage();
    void ReadTiledImage();
    // JPEG frames.
    std::unique_ptr<TTiffJpegDecoder> Jpeg;
    TTiffJpegDecoder& JpegDecoder();
    void PutJpegRow(const uint8_t* row, int32_t comps, int32_t n, int32_t y, int32_t left);
    bool DecodeJpegInto(std::span<const uint8_t> data, TTiffJpegDecoder::TColour colour, int32_t top, int32_t left,
                        int32_t width, int32_t rows);
    void DecodeJpegBlock(int32_t top, int32_t left, std::span<const uint8_t> data, int32_t width, int32_t height);
    bool AppendBytes(int64_t offset, int64_t count, std::vector<uint8_t>& out) const;
    void RebuildOldJpegStream(std::vector<uint8_t>& out) const;
    bool AppendOldJpegStrips(std::vector<uint8_t>& out) const;
    void ReadOldJpegImage();
    TImgPixelFormat ChooseFormat() const;
};

void TTiffFrameDecoder::Progress(int32_t rows) {
    RowsDone += rows;
    P->val += rows;
    int32_t pct = std::min(100, static_cast<int32_t>(P->per1 * P->val));
    if (P->fOnProgress && pct != P->lastPercent) {
        P->lastPercent = pct;
        try {
            P->fOnProgress(P->Sender, pct);
        } catch (...) {
        }
    }
}

void TTiffFrameDecoder::WhitenUnwrittenRows() {
    const uint8_t* const begin = RowsWritten.data();
    const size_t n = RowsWritten.size();
    if (n == 0) return;
    for (const uint8_t* p = begin; (p = static_cast<const uint8_t*>(std::memchr(p, 0, n - size_t(p - begin)))) != nullptr;) {
        std::memset(Bmp->Scanline(int32_t(p - begin)), 0xFF, Bmp->RowLen());
        if (size_t(++p - begin) >= n) break;
    }
}

// The bitmap is allocated with every byte 0xFF, white for every format but these two.
void TTiffFrameDecoder::FillWhite(TImgPixelFormat fmt) {
    if (fmt == px8p) {
        size_t best = 0;
        int bestSum = -1;
        for (size_t i = 0; i < Par->ColorMap.size() && i < 256; ++i) {
            const TRGB& e = Par->ColorMap[i];
            int sum = e.r + e.g + e.b;
            if (sum > bestSum) {
                bestSum = sum;
                best = i;
            }
        }
        Bmp->Fill(static_cast<uint8_t>(best));
    } else if (fmt == px32f) {
        const float one = 1.0f;
        for (int32_t y = 0; y < Bmp->Height(); ++y) {
            uint8_t* d = Bmp->Scanline(y);
            for (int32_t x = 0; x < Bmp->Width(); ++x) std::memcpy(d + 4 * size_t(x), &one, 4);
        }
    }
}

TImgPixelFormat TTiffFrameDecoder::ChooseFormat() const {
    const int32_t B = C.BitsPerSample, Sp = C.SamplesPerPixel, H = C.PhotometricInterpretation;
    const bool native = Par->NativePixelFormat;
    if (B == 1 && Sp == 1 && H != 3) return px1g;
    // Float grey is decoded as floats (turned into px24RGB at the end unless native).
    if (B == 32 && Sp == 1 && (H == 0 || H == 1) && C.SampleFormat == 3) return px32f;
    if (native) {
        if (B == 8 && Sp == 1 && H == 3) return px8p;
        if (B == 8 && Sp == 1 && (H == 0 || H == 1)) return px8g;
        if (B == 16 && (H == 0 || H == 1)) return px16g;

        if (B == 12 && Sp == 1 && (H == 0 || H == 1)) return px16g;
        if (B == 8 && Sp >= 4 && H == 5) return pxCMYK;
        if (B == 16 && Sp == 4 && H == 5) return pxCMYK;
        if (B == 16 && Sp == 3 && H == 2) return px48RGB;
        if (B == 32 && Sp == 3 && H == 2 && C.SampleFormat == 3) return px48RGB;
    }
    return px24RGB;
}

// The start of the next block after offset (the stream's end when none): a block whose count
// is missing or runs past the file ends there, as blocks of one frame do not overlap.
int64_t TTiffFrameDecoder::NextStart(int64_t offset) const {
    auto it = std::upper_bound(SortedStarts.begin(), SortedStarts.end(), offset);
    return it == SortedStarts.end() ? INT64_MAX : *it;
}

// Whether at least one of the frame's blocks starts inside the stream; sorts the offsets for
// NextStart on the way.
bool TTiffFrameDecoder::BlocksInFile(const std::vector<int64_t>& offsets, int64_t n) {
    const int64_t size = S->Size(), base = C.MainIFD->StreamBase;
    SortedStarts.assign(offsets.begin(), offsets.begin() + n);
    std::sort(SortedStarts.begin(), SortedStarts.end());
    for (int64_t o : SortedStarts)
        if (o >= 0 && base + o >= 0 && base + o < size) return true;
    return false;
}

// Reads a strip or tile: offset and count as the directory gives them. Uncompressed blocks are
// read at their expected size; a count that is missing or runs past the file stops at the next
// block's start. Returns false when nothing could be read.
bool TTiffFrameDecoder::ReadBlock(int64_t offset, int64_t count, size_t expected, bool uncompressed,
                                  BlockBuffer& out) {
    out.Size = 0;
    out.View = nullptr;
    const int64_t size = S->Size();
    int64_t abs = C.MainIFD->StreamBase + offset;
    if (offset < 0 || abs < 0 || abs >= size) {
        Incomplete = true;
        return false;
    }
    int64_t avail = size - abs;
    bool missingCount = count == 0;
    if (uncompressed) count = std::max<int64_t>(count, static_cast<int64_t>(expected));
    if (count == 0 || count > avail) {
        if (!missingCount && count > avail) Incomplete = true;
        int64_t next = NextStart(offset);
        count = next == INT64_MAX ? avail : std::min(avail, std::max<int64_t>(next - offset, 1));
    }
    if (uncompressed) count = std::min<int64_t>(count, static_cast<int64_t>(expected));
    count = std::min<int64_t>(count, tiffcaps::MaxBlockBytes);
    if (const uint8_t* mem = S->Memory()) {
        out.View = mem + abs;
        out.Size = static_cast<size_t>(count);
        return out.Size > 0;
    }
    if (out.Bytes.size() < static_cast<size_t>(count)) out.Bytes.resize(static_cast<size_t>(count));
    S->Seek(abs);
    out.Size = S->Read(out.Bytes.data(), static_cast<size_t>(count));
    return out.Size > 0;
}

RowStatus TTiffFrameDecoder::Decompress(BlockState& st, int32_t r, int32_t rows, uint8_t* row, size_t L,
                                        int32_t width, const uint8_t*& out, bool& writable) {
    out = row;
    writable = true;
    const std::span<const uint8_t> data = st.Data;
    switch (C.Compression) {
        case 1: {
            size_t at = static_cast<size_t>(r) * L;
            if (at >= data.size()) {
                st.Exhausted = true;
                return RowStatus::Missing;
            }
            size_t n = std::min(L, data.size() - at);
            if (n == L && Bilevel && C.FillOrder != 2) {
                out = data.data() + at;  // bilevel rows are only read: no copy
                writable = false;
                if (at + L >= data.size()) st.Exhausted = true;
                return RowStatus::Ok;
            }
            if (n == L && st.Mutable) {
                uint8_t* p = st.Mutable + at;
                if (C.FillOrder == 2) TiffReverseBits(p, n);
                out = p;
                if (at + L >= data.size()) st.Exhausted = true;
                return RowStatus::Ok;
            }
            std::memcpy(row, data.data() + at, n);
            if (n < L) std::memset(row + n, WhiteSample, L - n);
            if (C.FillOrder == 2) TiffReverseBits(row, n);
            if (at + L >= data.size()) st.Exhausted = true;
            return n < L ? RowStatus::Partial : RowStatus::Ok;
        }
        case 2: {
            if (st.DataPos >= data.size()) {
                st.Exhausted = true;
                return RowStatus::Missing;
            }
            TCcittMHResult res = CcittDecodeMH(std::span<uint8_t>(row, L), data.subspan(st.DataPos),
                                               static_cast<uint32_t>(width), Fo);
            st.DataPos += std::max<size_t>(res.BytesUsed, 1);
            if (st.DataPos >= data.size()) st.Exhausted = true;
            return res.Complete ? RowStatus::Ok : RowStatus::Partial;
        }
        case 3:
        case 4: {
            if (st.BitPos >= 8 * uint64_t(data.size())) {
                st.Exhausted = true;
                return RowStatus::Missing;
            }
            const bool twoD = C.Compression == 4 || (C.T4Options & 1);
            const TCcittEol eol = (C.Compression == 3 || (C.T4Options & 4)) ? TCcittEol::FillBits : TCcittEol::NoFill;
            TCcittRowResult res = CcittDecodeRow(std::span<uint8_t>(row, L), data, static_cast<uint32_t>(width),
                                                 st.Ccitt, st.BitPos, Fo, eol, twoD);
            if (res.BitPos <= st.BitPos) res.BitPos = st.BitPos + 1;  // every row advances
            st.BitPos = res.BitPos;
            if (st.BitPos >= 8 * uint64_t(data.size())) st.Exhausted = true;
            return res.Complete ? RowStatus::Ok : RowStatus::Partial;
        }
        case 5: {
            if (st.Exhausted) return RowStatus::Missing;
            TLzwRow lr = LzwDecompress(data, static_cast<uint32_t>(rows), L, st.Lzw, Fo);
            if (lr.Status == TLzwRowStatus::Failed || lr.Data.size() < L) return RowStatus::Failed;
            if (lr.Status == TLzwRowStatus::Ok) {
                out = lr.Data.data();
                writable = false;
                return RowStatus::Ok;
            }
            st.Exhausted = true;  // the strip's codes ended in this row
            if (lr.Have == 0) return RowStatus::Missing;
            std::memcpy(row, lr.Data.data(), lr.Have);
            std::memset(row + lr.Have, WhiteSample, L - lr.Have);
            return RowStatus::Partial;
        }
        case 8:
        case 32946: {
            RowStatus status = RowStatus::Ok;
            if (!st.Inflate) {
                st.Inflate = true;
                std::vector<uint8_t> reversed;
                std::span<const uint8_t> src = data;
                if (C.FillOrder == 2) {
                    reversed.assign(data.begin(), data.end());
                    TiffReverseBits(reversed.data(), reversed.size());
                    src = reversed;
                }
                size_t want = L * static_cast<size_t>(rows);
                // Start small: a hostile block may claim far more than its data can inflate to.
                size_t initial = std::min(want, src.size() * 4 + 65536);
                TInflateResult res;
                try {
                    res = InflateBuffer(src, st.Inflated, want, initial);
                } catch (const EInflateError&) {
                    st.Inflated.clear();
                    return RowStatus::Failed;
                }
                if (res.Status == TInflateStatus::Truncated) status = RowStatus::Partial;
            }
            size_t at = static_cast<size_t>(r) * L;
            if (at >= st.Inflated.size()) {
                st.Exhausted = true;
                return RowStatus::Missing;
            }
            if (at + L > st.Inflated.size()) {
                size_t n = st.Inflated.size() - at;
                std::memcpy(row, st.Inflated.data() + at, n);
                std::memset(row + n, WhiteSample, L - n);
                st.Exhausted = true;
                return RowStatus::Partial;
            }
            out = st.Inflated.data() + at;
            return status;
        }
        case 32773: {
            // The runs of a block are read as one sequence: a literal or a repeat that passes
            // a row's end goes on in the next row, as the writer meant it.
            size_t produced = 0;
            const bool rev = C.FillOrder == 2;
            auto get = [&](size_t i) { return rev ? kReverse[data[i]] : data[i]; };
            if (st.PbRun == 0 && st.PbLiteral == 0 && st.DataPos >= data.size()) {
                st.Exhausted = true;
                return RowStatus::Missing;
            }
            while (produced < L) {
                if (st.PbRun > 0) {
                    size_t take = std::min(st.PbRun, L - produced);
                    std::memset(row + produced, st.PbByte, take);
                    produced += take;
                    st.PbRun -= take;
                    continue;
                }
                if (st.PbLiteral > 0) {
                    size_t take = std::min({st.PbLiteral, L - produced, data.size() - st.DataPos});
                    if (take == 0) {
                        st.PbLiteral = 0;  // the literal runs past the data
                        break;
                    }
                    for (size_t k = 0; k < take; ++k) row[produced + k] = get(st.DataPos + k);
                    st.DataPos += take;
                    produced += take;
                    st.PbLiteral -= take;
                    continue;
                }
                if (st.DataPos >= data.size()) break;
                uint8_t n = get(st.DataPos++);
                if (n < 128) {
                    st.PbLiteral = size_t(n) + 1;
                } else if (n > 128) {
                    if (st.DataPos >= data.size()) break;
                    st.PbByte = get(st.DataPos++);
                    st.PbRun = 257 - size_t(n);
                }
            }
            if (st.DataPos >= data.size() && st.PbRun == 0) st.Exhausted = true;
            if (produced < L) {
                std::memset(row + produced, WhiteSample, L - produced);
                return RowStatus::Partial;
            }
            return RowStatus::Ok;
        }
        default:
            return RowStatus::Failed;
    }
}

// Byte order of 16-bit samples, sub-byte unpacking and grey scaling (every compression).
void TTiffFrameDecoder::PostCodec(uint8_t* row, int32_t width, int32_t samples) {
    const int32_t B = C.BitsPerSample;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(samples);
    if (B == 16 && !C.LittleEndian) {
        for (size_t i = 0; i < count; ++i) std::swap(row[2 * i], row[2 * i + 1]);
    }
    if (B == 4) {
        for (size_t i = count; i-- > 0;) {
            uint8_t b = row[i >> 1];
            row[i] = (i & 1) ? static_cast<uint8_t>(b & 15) : static_cast<uint8_t>(b >> 4);
        }
    } else if (B == 2 || B == 3 || B == 5 || B == 6 || B == 7) {
        // MSB first, from the end so the unpacking can run in place.
        for (size_t i = count; i-- > 0;) {
            uint64_t bit = uint64_t(i) * uint64_t(B);
            uint32_t v = 0;
            for (int32_t k = 0; k < B; ++k) {
                uint64_t p = bit + uint64_t(k);
                v = (v << 1) | ((row[p >> 3] >> (7 - (p & 7))) & 1u);
            }
            row[i] = static_cast<uint8_t>(v);
        }
    }
    // Grey is scaled to 8 bits; so are RGB samples below 8 bits (their conversion is the 8-bit one).
    if (C.PhotometricInterpretation == 0 || C.PhotometricInterpretation == 1 ||
        (C.PhotometricInterpretation == 2 && samples >= 3 && (B == 2 || B == 4))) {
        int mul = B == 4 ? 17 : B == 2 ? 85 : B == 7 ? 2 : 0;
        if (mul)
            for (size_t i = 0; i < count; ++i) row[i] = static_cast<uint8_t>(row[i] * mul);
    }
}

void TTiffFrameDecoder::ApplyPredictor(uint8_t* row, int32_t n, int32_t stride) {
    if (C.Compression != 5 && C.Compression != 8 && C.Compression != 32946) return;
    if (C.Predictor == 3 && C.SampleFormat == 3 && C.BitsPerSample == 32) {
        // Floating point: bytes summed along the row, then byte planes (most significant first)
        // put back into samples in host order, each clamped to 0..1.
        const size_t count = size_t(n) * size_t(stride), bytes = 4 * count;
        for (size_t i = size_t(stride); i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - size_t(stride)]);
        FloatScratch.assign(row, row + bytes);
        for (size_t j = 0; j < count; ++j) {
            uint32_t u = uint32_t(FloatScratch[j]) << 24 | uint32_t(FloatScratch[count + j]) << 16 |
                         uint32_t(FloatScratch[2 * count + j]) << 8 | FloatScratch[3 * count + j];
            if (!C.LittleEndian) u = __builtin_bswap32(u);  // the planes come in the file's byte order
            float f;
            std::memcpy(&f, &u, 4);
            if ((u & 0x7F800000u) == 0x7F800000u || f > 1.0f) f = 1.0f;
            else if (f < 0.0f) f = 0.0f;
            std::memcpy(row + 4 * j, &f, 4);
        }
        return;
    }
    if (C.Predictor != 2) return;
    const size_t total = static_cast<size_t>(n) * static_cast<size_t>(stride);
    const size_t st = static_cast<size_t>(stride);
    if (C.BitsPerSample == 8) {
        // Running sums kept in registers for the usual strides.
        if (st == 3 && total >= 3) {
            uint8_t a = row[0], b = row[1], c = row[2];
            for (size_t i = 3; i + 3 <= total; i += 3) {
                a = static_cast<uint8_t>(a + row[i]);
                b = static_cast<uint8_t>(b + row[i + 1]);
                c = static_cast<uint8_t>(c + row[i + 2]);
                row[i] = a;
                row[i + 1] = b;
                row[i + 2] = c;
            }
        } else if (st == 1 && total >= 1) {
            uint8_t a = row[0];
            for (size_t i = 1; i < total; ++i) row[i] = a = static_cast<uint8_t>(a + row[i]);
        } else {
            for (size_t i = st; i < total; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - st]);
        }
    } else if (C.BitsPerSample == 16) {
        uint16_t* w = reinterpret_cast<uint16_t*>(row);
        for (size_t i = st; i < total; ++i) w[i] = static_cast<uint16_t>(w[i] + w[i - st]);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The complement of the first bytes of Src, 128 bytes a step with 32-byte stores aligned in Dst;
// returns how many bytes it did (a multiple of 128 past Dst's alignment, at most N).
__attribute__((target("avx2"))) size_t InvertBytesWide(uint8_t* Dst, const uint8_t* Src, size_t N) {
    const __m256i ones = _mm256_set1_epi8(-1);
    size_t i = 0;
    for (; (reinterpret_cast<uintptr_t>(Dst + i) & 31) != 0; ++i) Dst[i] = static_cast<uint8_t>(~Src[i]);
    for (; i + 128 <= N; i += 128) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Src + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Src + i + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Src + i + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Src + i + 96));
        _mm256_store_si256(reinterpret_cast<__m256i*>(Dst + i), _mm256_xor_si256(a, ones));
        _mm256_store_si256(reinterpret_cast<__m256i*>(Dst + i + 32), _mm256_xor_si256(b, ones));
        _mm256_store_si256(reinterpret_cast<__m256i*>(Dst + i + 64), _mm256_xor_si256(c, ones));
        _mm256_store_si256(reinterpret_cast<__m256i*>(Dst + i + 96), _mm256_xor_si256(d, ones));
    }
    return i;
}
#endif

// Dst := the complement of Src (the same or apart, never partly overlapping). Many rows at once
// (a strip) are done with aligned stores, as a store that straddles two cache lines costs about
// as much as two: 32 bytes a store where the processor has AVX2, else 16. A single row is too
// short to gain what the bytes up to the alignment cost.
void InvertBytes(uint8_t* Dst, const uint8_t* Src, size_t N) {
    typedef uint8_t TVec __attribute__((vector_size(16)));
    size_t i = 0;
    if (N >= 2048) {
#if defined(__x86_64__) || defined(__i386__)
        static const bool wide = __builtin_cpu_supports("avx2");
        if (wide) i = InvertBytesWide(Dst, Src, N);
#endif
        for (; (reinterpret_cast<uintptr_t>(Dst + i) & 15) != 0; ++i) Dst[i] = static_cast<uint8_t>(~Src[i]);
    }
    for (; i + 64 <= N; i += 64) {
        TVec a, b, c, d;
        std::memcpy(&a, Src + i, 16);
        std::memcpy(&b, Src + i + 16, 16);
        std::memcpy(&c, Src + i + 32, 16);
        std::memcpy(&d, Src + i + 48, 16);
        a = ~a, b = ~b, c = ~c, d = ~d;
        std::memcpy(Dst + i, &a, 16);
        std::memcpy(Dst + i + 16, &b, 16);
        std::memcpy(Dst + i + 32, &c, 16);
        std::memcpy(Dst + i + 48, &d, 16);
    }
    for (; i + 8 <= N; i += 8) {
        uint64_t v;
        std::memcpy(&v, Src + i, 8);
        v = ~v;
        std::memcpy(Dst + i, &v, 8);
    }
    for (; i < N; ++i) Dst[i] = static_cast<uint8_t>(~Src[i]);
}

void TTiffFrameDecoder::PutBilevelRow(const uint8_t* row, size_t L, int32_t width, int32_t y, int32_t left) {
    if (y < 0 || y >= Bmp->Height() || left >= Bmp->Width()) return;
    const bool invert = (C.PhotometricInterpretation == 0 && (C.Compression == 1 || C.Compression >= 5)) ||
                        (C.PhotometricInterpretation == 1 && C.Compression >= 2 && C.Compression <= 4);
    uint8_t* d = Bmp->Scanline(y);
    const int32_t n = std::min(width, Bmp->Width() - left);
    Wrote(y);
    if ((left & 7) == 0) {
        size_t bytes = std::min(L, (static_cast<size_t>(n) + 7) / 8);
        d += left >> 3;
        if (invert) InvertBytes(d, row, bytes);
        else std::memcpy(d, row, bytes);
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        int v = ((row[i >> 3] >> (7 - (i & 7))) & 1) ^ (invert ? 1 : 0);
        int32_t px = left + i;
        uint8_t m = static_cast<uint8_t>(0x80 >> (px & 7));
        if (v) d[px >> 3] |= m;
        else d[px >> 3] &= static_cast<uint8_t>(~m);
    }
}

void TTiffFrameDecoder::DecodeChunkyBlock(int32_t top, int32_t left, std::span<const uint8_t> data,
                                          uint8_t* mutableData, int32_t width, int32_t height) {
    if (C.Compression == 7) {
        DecodeJpegBlock(top, left, data, width, height);
        return;
    }
    if (int32_t h, v; TiffYCbCrSubsampled(C, h, v)) {
        DecodeYCbCrBlock(top, left, data, mutableData, width, height, h, v);
        return;
    }
    const int32_t spp = C.SamplesPerPixel;
    const size_t L = RowLength(width, spp);
    const size_t unpacked = static_cast<size_t>(width) * static_cast<size_t>(spp) *
                            static_cast<size_t>(C.BitsPerSample <= 8 ? 1 : (C.BitsPerSample + 7) / 8);
    int32_t first = 0;
    if (Bilevel && C.Compression == 1 && C.FillOrder != 2 && left == 0 && width == Bmp->Width() && L == Bmp->RowLen() &&
        top >= 0 && top < Bmp->Height()) {
        // Whole uncompressed rows go into the bitmap's rows (one after the other in memory) in
        // one step; a short last row takes the general way.
        first = static_cast<int32_t>(std::min<int64_t>({height, int64_t(Bmp->Height()) - top, int64_t(data.size() / L)}));
        if (first > 0) {
            const bool invert = C.PhotometricInterpretation == 0;
            if (invert) InvertBytes(Bmp->Scanline(top), data.data(), size_t(first) * L);
            else std::memcpy(Bmp->Scanline(top), data.data(), size_t(first) * L);
            WroteRows(top, first);
            Progress(first);
            if (Aborted()) return;
        }
    }
    if (first == 0 && InflateIntoRows(top, left, data, width, height, L)) return;
    if (first >= height) return;
    BlockState st;
    st.Data = data;
    st.Mutable = mutableData;
    // The inflate buffer of the previous block is used again (no new allocation per block).
    struct KeepBuffer {
        TUnsetBytes& Block;
        TUnsetBytes& Kept;
        ~KeepBuffer() { Block.swap(Kept); }
    } keep{st.Inflated, InflateScratch};
    st.Inflated.swap(InflateScratch);
    const bool inPlace = C.BitsPerSample >= 8;  // no step widens such rows
    std::vector<uint8_t> row(std::max(L, unpacked) + 16, 0);
    for (int32_t r = first; r < height; ++r) {
        if (top + r >= C.ImageHeight) break;
        if (st.Exhausted && Bilevel && C.Compression >= 2 && C.Compression <= 4) {
            Incomplete = true;
            break;
        }
        const uint8_t* out = nullptr;
        bool writable = true;
        RowStatus rs = Decompress(st, r, height, row.data(), L, width, out, writable);
        if (rs == RowStatus::Failed || rs == RowStatus::Missing) {
            Incomplete = true;
            break;
        }
        if (rs == RowStatus::Partial) Incomplete = true;
        if (Bilevel) {
            PutBilevelRow(out, L, width, top + r, left);
        } else {
            uint8_t* work = row.data();
            if (out != row.data()) {
                if (writable && inPlace) work = const_cast<uint8_t*>(out);
                else std::memcpy(work, out, L);
            }
            PostCodec(work, width, spp);
            ApplyPredictor(work, width, spp);
            if (TiffConvertChunkyRow(Target, work, width, top + r, left)) Wrote(top + r);
        }
        Progress();
        if (Aborted()) break;
        if (rs == RowStatus::Partial && C.Compression != 2 && C.Compression != 3 && C.Compression != 4 &&
            C.Compression != 32773 && st.Exhausted)
            break;
    }
    LzwFreeDecoder(st.Lzw);
}

// A Deflate strip whose rows are laid out as the bitmap's (bilevel, or RGB of 8 bits into 24-bit
// rows) is inflated straight into the bitmap's rows in one call, then each row is finished in
// place (the MinIsWhite invert, or the predictor and the swap into blue, green, red) while it is
// still in the cache. False, with nothing marked written, when the strip does not qualify or does
// not inflate to exactly its rows: it then goes the row by row way, and what that leaves
// unwritten is made white at the end, as for any strip.
bool TTiffFrameDecoder::InflateIntoRows(int32_t top, int32_t left, std::span<const uint8_t> data, int32_t width,
                                        int32_t height, size_t L) {
    if ((C.Compression != 8 && C.Compression != 32946) || C.FillOrder == 2 || RowsWritten.empty() || left != 0 ||
        width != Bmp->Width() || L != Bmp->RowLen() || top < 0 || height <= 0 || int64_t(top) + height > Bmp->Height() ||
        int64_t(top) + height > C.ImageHeight)
        return false;
    const bool rgb = Bmp->PixelFormat() == px24RGB && C.PhotometricInterpretation == 2 && C.SamplesPerPixel == 3 &&
                     C.BitsPerSample == 8 && ImgGlobalSettings().ConvertColorFunction == &ImgDefaultConvertColor;
    if (!(Bilevel && Bmp->PixelFormat() == px1g) && !rgb) return false;
    uint8_t* rows = Bmp->Scanline(top);
    if (!InflateExact(data, rows, L * size_t(height))) return false;
    const bool invert = Bilevel && C.PhotometricInterpretation == 0;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* row = rows + size_t(r) * L;
        if (Bilevel) {
            if (invert) InvertBytes(row, row, L);
            Wrote(top + r);
        } else {
            PostCodec(row, width, C.SamplesPerPixel);
            ApplyPredictor(row, width, C.SamplesPerPixel);
            if (TiffConvertChunkyRow(Target, row, width, top + r, 0)) Wrote(top + r);
        }
        Progress();
        if (Aborted()) break;
    }
    return true;
}

// A block of subsampled YCbCr: rows of data units, each unit h x v luma samples then Cb and
// Cr; every unit row gives v image rows of Y Cb Cr triples for the colour converter.
void TTiffFrameDecoder::DecodeYCbCrBlock(int32_t top, int32_t left, std::span<const uint8_t> data,
                                         uint8_t* mutableData, int32_t width, int32_t height, int32_t h, int32_t v) {
    const size_t across = (size_t(width) + size_t(h) - 1) / size_t(h);
    const size_t unit = size_t(h) * size_t(v) + 2;
    const size_t L = across * unit;
    const int32_t unitRows = (height + v - 1) / v;
    std::vector<uint8_t> row(L + 16, 0);
    std::vector<uint8_t> triples(3 * size_t(width) * size_t(v));
    BlockState st;
    st.Data = data;
    st.Mutable = mutableData;
    for (int32_t u = 0; u < unitRows && top + u * v < C.ImageHeight; ++u) {
        const uint8_t* out = nullptr;
        bool writable = true;
        RowStatus rs = Decompress(st, u, unitRows, row.data(), L, width, out, writable);
        if (rs == RowStatus::Failed || rs == RowStatus::Missing) {
            Incomplete = true;
            break;
        }
        if (rs == RowStatus::Partial) Incomplete = true;
        for (size_t a = 0; a < across; ++a) {
            const uint8_t* p = out + a * unit;
            const uint8_t cb = p[h * v], cr = p[h * v + 1];
            for (int32_t j = 0; j < v; ++j)
                for (int32_t i = 0; i < h; ++i) {
                    size_t x = a * size_t(h) + size_t(i);
                    if (x >= size_t(width)) continue;
                    uint8_t* t = &triples[3 * (size_t(j) * size_t(width) + x)];
                    t[0] = p[j * h + i];
                    t[1] = cb;
                    t[2] = cr;
                }
        }
        for (int32_t j = 0; j < v; ++j) {
            const int32_t y = top + u * v + j;
            if (u * v + j >= height || y >= C.ImageHeight) break;
            if (TiffConvertChunkyRow(Target, &triples[3 * size_t(j) * size_t(width)], width, y, left)) Wrote(y);
            Progress();
        }
        if (Aborted()) break;
        if (rs == RowStatus::Partial && st.Exhausted) break;
    }
    LzwFreeDecoder(st.Lzw);
}

// A float grey frame decoded into px32f: normalised when asked, and turned into px24RGB when
// the caller did not ask for the native format.
void TTiffFrameDecoder::FinishFloatGrey() {
    const int32_t w = Bmp->Width(), h = Bmp->Height();
    auto at = [&](int32_t x, int32_t y) { return reinterpret_cast<float*>(Bmp->Scanline(y)) + x; };
    if (Par->TIFF_Normalize32fImages) {
        float lo = INFINITY, hi = -INFINITY;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                float f = *at(x, y);
                if (std::isfinite(f)) {
                    lo = std::min(lo, f);
                    hi = std::max(hi, f);
                }
            }
        const float range = hi > lo ? hi - lo : 1.0f;
        if (std::isfinite(lo))
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) *at(x, y) = std::isfinite(*at(x, y)) ? (*at(x, y) - lo) / range : 1.0f;
    }
    if (Par->NativePixelFormat) return;
    TImgBitmap grey;
    if (!grey.Allocate(w, h, px24RGB)) {
        Abort();
        return;
    }
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = grey.Scanline(y);
        for (int32_t x = 0; x < w; ++x, d += 3) {
            float f = *at(x, y);
            f = f != f ? 1.0f : std::clamp(f, 0.0f, 1.0f);
            d[0] = d[1] = d[2] = static_cast<uint8_t>(std::lround(f * 255.0f));
        }
    }
    grey.Access = Bmp->Access;
    *Bmp = std::move(grey);
}

void TTiffFrameDecoder::DecodePlanarStrip(int32_t top, std::vector<BlockBuffer>& planes, int32_t rows) {
    const int32_t width = C.ImageWidth;
    const size_t L = RowLength(width, 1);
    const size_t unpacked = static_cast<size_t>(width) * static_cast<size_t>(C.BitsPerSample <= 8 ? 1 : 2);
    const size_t np = planes.size();
    std::vector<BlockState> st(np);
    std::vector<std::vector<uint8_t>> bufs(np, std::vector<uint8_t>(std::max(L, unpacked) + 16, 0));
    std::vector<const uint8_t*> ptrs(np);
    for (size_t k = 0; k < np; ++k) st[k].Data = planes[k].Span();
    for (int32_t r = 0; r < rows && top + r < C.ImageHeight; ++r) {
        bool failed = false;
        for (size_t k = 0; k < np; ++k) {
            const uint8_t* out = nullptr;
            bool writable = true;
            RowStatus rs = Decompress(st[k], r, rows, bufs[k].data(), L, width, out, writable);
            if (rs == RowStatus::Failed) failed = true;
            if (rs == RowStatus::Missing) std::memset(bufs[k].data(), WhiteSample, L);
            if (rs != RowStatus::Ok) Incomplete = true;
            if (out != bufs[k].data() && rs != RowStatus::Failed && rs != RowStatus::Missing)
                std::memcpy(bufs[k].data(), out, L);
            PostCodec(bufs[k].data(), width, 1);
            ApplyPredictor(bufs[k].data(), width, 1);
            ptrs[k] = bufs[k].data();
        }
        if (failed) break;
        if (TiffConvertPlanarRow(Target, ptrs.data(), width, top + r)) Wrote(top + r);
        Progress();
        if (Aborted()) break;
    }
    for (auto& s : st) LzwFreeDecoder(s.Lzw);
}

// A strip of every plane of a planar JPEG frame: each plane's stream decoded whole (one
// component), then the rows of the planes combined as for any planar strip.
void TTiffFrameDecoder::DecodePlanarJpegStrip(int32_t top, std::vector<BlockBuffer>& planes, int32_t rows) {
    const int32_t width = C.ImageWidth;
    rows = std::min(rows, C.ImageHeight - top);
    if (rows <= 0) return;
    const size_t np = planes.size(), plane = size_t(width) * size_t(rows);
    std::vector<uint8_t> bytes(np * plane, WhiteSample);
    for (size_t k = 0; k < np; ++k) {
        if (planes[k].Size == 0) {
            Incomplete = true;
            continue;
        }
        uint8_t* dst = bytes.data() + k * plane;
        TTiffJpegDecoder::TResult res = JpegDecoder().Decode(
            planes[k].Span(), TTiffJpegDecoder::TColour::Auto,
            [&](int32_t r, const uint8_t* row, int32_t w, int32_t comps) {
                if (r >= rows || comps != 1) return false;
                std::memcpy(dst + size_t(r) * size_t(width), row, size_t(std::min(w, width)));
                return !Aborted();
            });
        if (res.Failed || res.Damaged || res.Components != 1 || res.Rows < rows || res.Width < width) Incomplete = true;
        if (Aborted()) return;
    }
    std::vector<const uint8_t*> ptrs(np);
    for (int32_t r = 0; r < rows; ++r) {
        for (size_t k = 0; k < np; ++k) ptrs[k] = bytes.data() + k * plane + size_t(r) * size_t(width);
        if (TiffConvertPlanarRow(Target, ptrs.data(), width, top + r)) Wrote(top + r);
        Progress();
        if (Aborted()) return;
    }
}

void TTiffFrameDecoder::ReadStrippedImage() {
    const int64_t nStrips = C.StripOffsets_Num;
    P->per1 = 100.0 / C.ImageHeight;
    P->per2 = nStrips > 0 ? 100.0 / static_cast<double>(nStrips) : 0;
    P->val = 0;
    const int32_t rps = std::max(C.RowsPerStrip, 1);
    BlockBuffer block;
    auto countOf = [&](int64_t i) -> int64_t {
        return i < C.StripByteCounts_Num ? static_cast<int64_t>(static_cast<uint32_t>(C.StripByteCounts[size_t(i)])) : 0;
    };
    if (!Planar) {
        const size_t L = RowLength(C.ImageWidth, C.SamplesPerPixel);
        int32_t y = 0;
        int64_t i = 0;
        // An uncompressed image of 8 bits or more in one strip is read a row at a time.
        int32_t sh, sv;
        if (C.Compression == 1 && C.BitsPerSample >= 8 && rps >= C.ImageHeight && nStrips >= 1 &&
            !TiffYCbCrSubsampled(C, sh, sv)) {
            const int64_t abs = C.MainIFD->StreamBase + C.StripOffsets[0];
            const int64_t size = S->Size();
            std::vector<uint8_t> row(L);
            for (int32_t r = 0; r < C.ImageHeight; ++r) {
                int64_t at = abs + int64_t(r) * int64_t(L);
                if (C.StripOffsets[0] < 0 || at < 0 || at >= size) {
                    Incomplete = true;
                    break;
                }
                S->Seek(at);
                size_t got = S->Read(row.data(), L);
                if (got < L) Incomplete = true;
                DecodeChunkyBlock(r, 0, std::span<const uint8_t>(row.data(), got), row.data(), C.ImageWidth, 1);
                if (Aborted() || got < L) break;
            }
            return;
        }
        for (; i < nStrips && y < C.ImageHeight; ++i, y += rps) {
            int32_t rows = std::min(rps, C.ImageHeight - y);
            if (ReadBlock(C.StripOffsets[size_t(i)], countOf(i), BlockBytes(C.ImageWidth, rows), C.Compression == 1, block))
                DecodeChunkyBlock(y, 0, block.Span(), block.Mutable(), C.ImageWidth, rows);
            if (Aborted()) return;
        }
        if (y < C.ImageHeight) Incomplete = true;  // strips missing
        return;
    }
    const int32_t spp = C.SamplesPerPixel;
    const int64_t perPlane = nStrips / spp;
    const size_t L = RowLength(C.ImageWidth, 1);
    std::vector<BlockBuffer> planes(static_cast<size_t>(spp));
    int32_t y = 0;
    for (int64_t i = 0; i < perPlane && y < C.ImageHeight; ++i) {
        int32_t rows = std::min(rps, C.ImageHeight - y);
        for (int32_t k = 0; k < spp; ++k) {
            int64_t s = k * perPlane + i;
            if (!ReadBlock(C.StripOffsets[size_t(s)], countOf(s), L * static_cast<size_t>(rows), C.Compression == 1,
                           planes[size_t(k)]))
                planes[size_t(k)].Size = 0;
        }
        if (C.Compression == 7) DecodePlanarJpegStrip(y, planes, rows);
        else DecodePlanarStrip(y, planes, rows);
        if (Aborted()) return;
        y += rps;
    }
    if (y < C.ImageHeight) Incomplete = true;
}

void TTiffFrameDecoder::ReadTiledImage() {
    const int64_t nTiles = C.TileOffsets_Num;
    // Every tile row counts its rows once per tile across, so the rows of the whole image make
    // 100 percent (not the image height, which would run past 100 for two tiles across).
    const int64_t acrossForProgress = std::max<int64_t>(1, (int64_t(C.ImageWidth) + C.TileWidth - 1) / C.TileWidth);
    P->per1 = 100.0 / (double(C.ImageHeight) * double(acrossForProgress));
    P->per2 = nTiles > 0 ? 100.0 / static_cast<double>(nTiles) : 0;
    P->val = 0;
    if (Planar) {
        Abort();
        return;
    }
    const int32_t tw = C.TileWidth, tl = C.TileLength;
    const int64_t across = (int64_t(C.ImageWidth) + tw - 1) / tw;
    const int64_t down = (int64_t(C.ImageHeight) + tl - 1) / tl;
    const bool single = Par->TIFF_GetTile != -1;
    int64_t first = single ? Par->TIFF_GetTile : 0;
    if (first < 0 || first >= nTiles) {
        Abort();
        return;
    }
    BlockBuffer block;
    int64_t x = 0, y = 0, done = 0;
    for (int64_t i = first; i < nTiles && y < C.ImageHeight; ++i) {
        int64_t cnt = i < C.TileByteCounts_Num ? static_cast<int64_t>(static_cast<uint32_t>(C.TileByteCounts[size_t(i)])) : 0;
        if (ReadBlock(C.TileOffsets[size_t(i)], cnt, BlockBytes(tw, tl), C.Compression == 1, block))
            DecodeChunkyBlock(static_cast<int32_t>(y), static_cast<int32_t>(x), block.Span(), block.Mutable(), tw, tl);
        ++done;
        if (Aborted() || single) return;
        x += tw;
        if (x >= C.ImageWidth) {
            x = 0;
            y += tl;
        }
    }
    if (done < across * down) Incomplete = true;
}


// ---------------------------------------------------------------------------------------------
// JPEG frames

TTiffJpegDecoder& TTiffFrameDecoder::JpegDecoder() {
    if (!Jpeg) {
        Jpeg = std::make_unique<TTiffJpegDecoder>();
        if (!C.JPEGTables.empty()) Jpeg->LoadTables(C.JPEGTables);
    }
    return *Jpeg;
}

// One decoded JPEG row (grey, RGB or CMYK samples) into the bitmap at (left, y).
void TTiffFrameDecoder::PutJpegRow(const uint8_t* row, int32_t comps, int32_t n, int32_t y, int32_t left) {
    if (y < 0 || y >= Bmp->Height() || left >= Bmp->Width()) return;
    n = std::min(n, Bmp->Width() - left);
    if (n <= 0) return;
    const bool whiteIsZero = C.PhotometricInterpretation == 0;
    uint8_t* line = Bmp->Scanline(y);
    switch (Bmp->PixelFormat()) {
        case px8g:
            if (comps == 1) {
                for (int32_t x = 0; x < n; ++x) line[left + x] = whiteIsZero ? uint8_t(255 - row[x]) : row[x];
                Wrote(y);
                return;
            }
            break;
        case pxCMYK:
            if (comps == 4) {
                for (size_t i = 0; i < 4 * size_t(n); ++i) line[4 * size_t(left) + i] = uint8_t(255 - row[i]);
                Wrote(y);
                return;
            }
            break;
        case px24RGB: {
            uint8_t* d = line + 3 * size_t(left);
            if (comps == 1 || comps == 3 || comps == 4) Wrote(y);
            if (comps == 3) {
                // The decoder gives blue, green, red, most rows already in place.
                if (row != d) std::memcpy(d, row, 3 * size_t(n));
            } else if (comps == 1) {
                for (int32_t x = 0; x < n; ++x, d += 3) d[0] = d[1] = d[2] = whiteIsZero ? uint8_t(255 - row[x]) : row[x];
            } else if (comps == 4) {
                std::vector<uint8_t> inv(row, row + 4 * size_t(n));
                for (uint8_t& v : inv) v = uint8_t(255 - v);
                ImgGlobalSettings().ConvertColorFunction(inv.data(), cmsCMYK, d, cmsBGR, n, Par);
            }
            return;
        }
        default:
            break;
    }
}

// Decodes one JPEG stream into rows top.. of the bitmap (at most `rows` of them, `width`
// pixels from column left). A stream that is damaged or ends early leaves the frame incomplete;
// false when not one row came out.
bool TTiffFrameDecoder::DecodeJpegInto(std::span<const uint8_t> data, TTiffJpegDecoder::TColour colour,
                                       int32_t top, int32_t left, int32_t width, int32_t rows) {
    rows = std::min(rows, C.ImageHeight - top);
    if (rows <= 0) return false;
    // Colour rows of a 24-bit bitmap are decoded as blue, green, red straight into its rows where
    // they fit.
    TTiffJpegDecoder::TTarget target;
    target.Bgr = Bmp->PixelFormat() == px24RGB;
    if (target.Bgr)
        target.RowAt = [&](int32_t r, int32_t w, int32_t comps) -> uint8_t* {
            const int32_t y = top + r;
            if (comps != 3 || r >= rows || y >= Bmp->Height() || w > width || int64_t(left) + w > Bmp->Width())
                return nullptr;
            return Bmp->Scanline(y) + 3 * size_t(left);
        };
    TTiffJpegDecoder::TResult res = JpegDecoder().Decode(
        data, colour,
        [&](int32_t r, const uint8_t* row, int32_t w, int32_t comps) {
            if (r >= rows) return false;
            PutJpegRow(row, comps, std::min(w, width), top + r, left);
            Progress();
            return !Aborted();
        },
        &target);
    if (res.Failed || res.Damaged || res.Rows < rows || res.Width < std::min(width, C.ImageWidth - left))
        Incomplete = true;
    return res.Rows > 0;
}

// A new-style JPEG strip or tile: a JPEG stream of its own, with the frame's shared tables.
void TTiffFrameDecoder::DecodeJpegBlock(int32_t top, int32_t left, std::span<const uint8_t> data, int32_t width,
                                        int32_t height) {
    using TColour = TTiffJpegDecoder::TColour;
    const TColour colour = C.PhotometricInterpretation == 6   ? TColour::YCbCr
                           : C.PhotometricInterpretation == 2 ? TColour::RGB
                                                              : TColour::Auto;
    DecodeJpegInto(data, colour, top, left, width, height);
}

// Appends up to count bytes at the file offset (cut to what the stream holds).
bool TTiffFrameDecoder::AppendBytes(int64_t offset, int64_t count, std::vector<uint8_t>& out) const {
    const int64_t size = S->Size(), abs = C.MainIFD->StreamBase + offset;
    if (offset < 0 || count <= 0 || abs < 0 || abs >= size) return false;
    count = std::min({count, size - abs, tiffcaps::MaxBlockBytes});
    size_t at = out.size();
    out.resize(at + size_t(count));
    S->Seek(abs);
    size_t got = S->Read(out.data() + at, size_t(count));
    out.resize(at + got);
    return got == size_t(count);
}

// A baseline stream made from the per-component table tags: SOI, JFIF, the quantisation
// tables, the frame header (the luma sampling of YCbCr from YCbCrSubSampling), the Huffman
// tables, the restart interval when the tag gives one, and the scan header. The caller appends
// the entropy-coded data and EOI.
void TTiffFrameDecoder::RebuildOldJpegStream(std::vector<uint8_t>& out) const {
    auto segment = [&](uint8_t marker, const std::vector<uint8_t>& payload, bool withLength = true) {
        out.push_back(0xFF);
        out.push_back(marker);
        if (!withLength) return;
        size_t len = payload.size() + 2;
        out.push_back(uint8_t(len >> 8));
        out.push_back(uint8_t(len));
        out.insert(out.end(), payload.begin(), payload.end());
    };
    segment(0xD8, {}, false);
    segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0});
    int comps = 0;
    for (int i = 0; i < 4 && C.JPEGQTables[i] > 0; ++i) {
        std::vector<uint8_t> p = {uint8_t(i)};
        std::vector<uint8_t> q;
        AppendBytes(C.JPEGQTables[i], 64, q);
        q.resize(64, 1);
        p.insert(p.end(), q.begin(), q.end());
        segment(0xDB, p);
        ++comps;
    }
    // Subsampled chroma: the luma component covers h x v blocks of each chroma block.
    uint8_t lumaSampling = 17;
    const int32_t sh = C.YCbCrSubSampling[0], sv = C.YCbCrSubSampling[1];
    auto valid = [](int32_t f) { return f == 1 || f == 2 || f == 4; };
    if (C.PhotometricInterpretation == 6 && comps == 3 && valid(sh) && valid(sv)) lumaSampling = uint8_t(sh << 4 | sv);
    std::vector<uint8_t> sof = {8, uint8_t(C.ImageHeight >> 8), uint8_t(C.ImageHeight), uint8_t(C.ImageWidth >> 8),
                                uint8_t(C.ImageWidth), uint8_t(comps)};
    for (int i = 0; i < comps; ++i) sof.insert(sof.end(), {uint8_t(i + 1), i == 0 ? lumaSampling : uint8_t(17), uint8_t(i)});
    segment(0xC0, sof);
    auto huffman = [&](int32_t offset, uint8_t id) {
        std::vector<uint8_t> t;
        AppendBytes(offset, 16, t);
        t.resize(16, 0);
        size_t sum = 0;
        for (uint8_t v : t) sum += v;
        AppendBytes(offset + 16, int64_t(sum), t);
        t.resize(16 + sum, 0);
        t.insert(t.begin(), id);
        segment(0xC4, t);
    };
    for (int i = 0; i < comps; ++i) huffman(C.JPEGDCTables[i], uint8_t(i));
    for (int i = 0; i < comps; ++i) huffman(C.JPEGACTables[i], uint8_t(16 + i));
    if (C.JPEGRestartInterval > 0 && C.JPEGRestartInterval <= 0xFFFF)
        segment(0xDD, {uint8_t(C.JPEGRestartInterval >> 8), uint8_t(C.JPEGRestartInterval)});
    std::vector<uint8_t> sos = {uint8_t(comps)};
    for (int i = 0; i < comps; ++i) sos.insert(sos.end(), {uint8_t(i + 1), uint8_t(17 * i)});
    sos.insert(sos.end(), {0, 63, 0});
    segment(0xDA, sos);
}

// The entropy-coded data of an old-style frame whose tables are in the table tags and whose
// strips are the consecutive pieces of one scan. With a restart interval each strip after the
// first starts a new interval: its restart marker is put in where neither strip holds it.
bool TTiffFrameDecoder::AppendOldJpegStrips(std::vector<uint8_t>& out) const {
    auto isRestart = [](const uint8_t* p) { return p[0] == 0xFF && p[1] >= 0xD0 && p[1] <= 0xD7; };
    const size_t head = out.size();
    int next = 0;  // the number of the next restart marker
    bool whole = true;
    for (int64_t i = 0; i < C.StripOffsets_Num; ++i) {
        const int64_t count = i < C.StripByteCounts_Num ? static_cast<uint32_t>(C.StripByteCounts[size_t(i)]) : 0;
        if (uint64_t(out.size() - head) + uint64_t(count) > uint64_t(tiffcaps::MaxBlockBytes)) return false;
        const size_t at = out.size();
        if (!AppendBytes(C.StripOffsets[size_t(i)], count, out)) whole = false;
        if (out.size() == at) continue;
        if (i > 0 && C.JPEGRestartInterval > 0 && !(at - head >= 2 && isRestart(&out[at - 2])) &&
            !(out.size() - at >= 2 && isRestart(&out[at]))) {
            out.insert(out.begin() + long(at), {0xFF, uint8_t(0xD0 + next)});
            next = (next + 1) & 7;
        }
        // Markers already in the data: in entropy-coded data a 0xFF byte is followed by a stuffed
        // 0 except in a marker.
        for (size_t k = at; k + 1 < out.size(); ++k)
            if (out[k] == 0xFF && isRestart(&out[k])) next = (out[k + 1] - 0xD0 + 1) & 7;
    }
    return whole;
}

// An old-style JPEG frame: strips completed by the interchange-format bytes, a stream rebuilt
// from the table tags, or the stream found at the interchange-format offset.
void TTiffFrameDecoder::ReadOldJpegImage() {
    using TColour = TTiffJpegDecoder::TColour;
    P->per1 = 100.0 / C.ImageHeight;
    P->val = 0;
    const int64_t size = S->Size(), base = C.MainIFD->StreamBase;
    const bool tablesInTags = C.JPEGQTables[0] > 0 && C.JPEGDCTables[0] > 0 && C.JPEGACTables[0] > 0;
    if (tablesInTags && C.JPEGInterchangeFormat == 0 && C.StripByteCounts_Num > 0 && C.StripOffsets_Num > 0) {
        // Strips of bare entropy-coded data (not a JPEG stream of their own): one scan, its
        // headers made from the table tags.
        std::vector<uint8_t> first;
        AppendBytes(C.StripOffsets[0], 2, first);
        if (!(first.size() == 2 && first[0] == 0xFF && first[1] == 0xD8)) {
            std::vector<uint8_t> stream;
            RebuildOldJpegStream(stream);
            if (!AppendOldJpegStrips(stream)) Incomplete = true;
            stream.insert(stream.end(), {0xFF, 0xD9});
            const TColour colour = C.PhotometricInterpretation == 2 ? TColour::RGB : TColour::Auto;
            DecodeJpegInto(stream, colour, 0, 0, C.ImageWidth, C.ImageHeight);
            return;
        }
    }
    if (C.StripByteCounts_Num > 0 && C.StripOffsets_Num > 0) {
        const int32_t rps = std::max(C.RowsPerStrip, 1);
        std::vector<uint8_t> head, seg0;
        if (C.JPEGInterchangeFormatLength > 0) AppendBytes(C.JPEGInterchangeFormat, C.JPEGInterchangeFormatLength, head);
        // The first marker segment of strip 0 (marker, then its 16-bit length).
        std::vector<uint8_t> mk;
        if (AppendBytes(C.StripOffsets[0], 4, mk) && mk.size() == 4) AppendBytes(C.StripOffsets[0], 2 + (mk[2] << 8 | mk[3]), seg0);
        int64_t y = 0;
        std::vector<uint8_t> stream;
        for (int64_t i = 0; i < C.StripOffsets_Num && y < C.ImageHeight; ++i, y += rps) {
            stream = head;
            const int64_t count = i < C.StripByteCounts_Num ? static_cast<uint32_t>(C.StripByteCounts[size_t(i)]) : 0;
            std::vector<uint8_t> own;
            if (!AppendBytes(C.StripOffsets[size_t(i)], count, own) && own.empty()) {
                Incomplete = true;
                continue;
            }
            // A strip that starts its own stream needs nothing of strip 0.
            const bool ownStart = own.size() >= 2 && own[0] == 0xFF && own[1] == 0xD8;
            if (i > 0 && !(head.empty() && ownStart)) stream.insert(stream.end(), seg0.begin(), seg0.end());
            stream.insert(stream.end(), own.begin(), own.end());
            DecodeJpegInto(stream, TColour::Auto, int32_t(y), 0, C.ImageWidth, rps);
            if (Aborted()) return;
        }
        if (y < C.ImageHeight) Incomplete = true;
        return;
    }
    if (C.JPEGInterchangeFormat == 0 && C.StripOffsets_Num == 0 && C.TileOffsets_Num > 0 && C.JPEGQTables[0] != 0 &&
        C.JPEGDCTables[0] != 0 && C.JPEGACTables[0] != 0) {
        std::vector<uint8_t> stream;
        RebuildOldJpegStream(stream);
        if (C.TileByteCounts_Num > 0) AppendBytes(C.TileOffsets[0], static_cast<uint32_t>(C.TileByteCounts[0]), stream);
        stream.insert(stream.end(), {0xFF, 0xD9});
        DecodeJpegInto(stream, TColour::Auto, 0, 0, C.ImageWidth, C.ImageHeight);
        return;
    }
    int64_t start = C.JPEGInterchangeFormat;
    if (start == 0 && C.StripOffsets_Num > 0) start = C.StripOffsets[0];
    const int64_t abs = base + start;
    if (start <= 0 || abs < 0 || abs >= size) {
        Incomplete = true;
        return;
    }
    std::vector<uint8_t> copy;
    std::span<const uint8_t> rest;
    if (const uint8_t* mem = S->Memory()) {
        rest = {mem + abs, size_t(size - abs)};
    } else {
        AppendBytes(start, size - abs, copy);
        rest = copy;
    }
    const int64_t len = JpegStreamLength(rest);
    if (len < 0) {
        Incomplete = true;
        return;
    }
    DecodeJpegInto(rest.first(size_t(len)), TColour::Auto, 0, 0, C.ImageWidth, C.ImageHeight);
}

void TTiffFrameDecoder::Run() {
    Bmp = C.Bitmap;
    S = C.Stream;
    P = C.Progress;
    Par = C.RefParams;
    const TTiffReadOptions& o = C.Opts;

    // Alpha mask wanted?
    C.IgnoreAlpha = o.IgnoreAlpha;
    if (!C.IgnoreAlpha) {
        const int32_t Sp = C.SamplesPerPixel;
        bool want = (Sp == 4 && C.ExtraSamples == 2) || (Sp >= 4 && C.ExtraSamplesCount >= 1) ||
                    (Sp == 2 && (C.BitsPerSample == 8 || C.BitsPerSample == 4 || C.BitsPerSample == 2)) ||
                    (Sp >= 2 && C.ExtraSamplesCount >= 1 && C.ExtraSamplesVal[0] == 1) ||
                    (Sp == 4 && C.PhotometricInterpretation == 2);
        if (want && !MaskRef) MaskRef = std::make_unique<TImgMask>();
    }

    if (o.IsExifThumb && (C.ImageWidth > 1024 || C.ImageHeight > 1024)) {
        Abort();
        return;
    }
    // Old-style JPEG: the frame's data is found through the JPEG tags rather than as blocks.
    const bool oldJpeg = (C.Compression == 6 || (C.JPEGInterchangeFormat != 0 && C.Compression != 5 &&
                                                 C.Compression != 7)) &&
                         C.JPEGProc < 2;
    if (C.ImageWidth <= 0 || C.ImageHeight <= 0 || C.ImageWidth > tiffcaps::MaxDimension ||
        C.ImageHeight > tiffcaps::MaxDimension || C.SamplesPerPixel < 1 || C.SamplesPerPixel > 64 ||
        C.BitsPerSample < 1 || C.BitsPerSample > 64) {
        Abort();
        return;
    }
    if (C.SamplesPerPixel == 1 && C.BitsPerSample == 1 && C.PhotometricInterpretation == 2) {
        C.PhotometricInterpretation = 1;
        Par->TIFF_PhotometInterpret = imTIFF_BLACKISZERO;
    }
    Bilevel = (C.PhotometricInterpretation == 0 || C.PhotometricInterpretation == 1) && C.SamplesPerPixel == 1 &&
              C.BitsPerSample == 1;
    // A planar frame of one sample is laid out exactly as a chunky one.
    Planar = C.PlanarConfiguration == 2 && C.SamplesPerPixel > 1;
    const bool tiled = C.TileWidth > 0 || C.TileLength > 0;

    // What cannot be decoded at all sets the abort flag before anything is allocated.
    const uint16_t comp = C.Compression;
    bool codecOk = comp == 1 || comp == 5 || comp == 8 || comp == 32946 || comp == 32773 ||
                   ((comp == 2 || comp == 3 || comp == 4) && Bilevel);
    bool layoutOk = Bilevel || (Planar ? TiffPlanarLayoutSupported(C) : TiffChunkyLayoutSupported(C));
    if (comp == 7) {
        // New-style JPEG: grey, RGB, YCbCr or CMYK samples of 8 bits, interleaved.
        const uint16_t H = C.PhotometricInterpretation;
        const int32_t Sp = C.SamplesPerPixel;
        codecOk = true;
        layoutOk = !Planar && C.BitsPerSample == 8 &&
                   (((H == 0 || H == 1) && Sp == 1) || ((H == 2 || H == 6) && Sp == 3) || (H == 5 && Sp == 4));
        // Planes in strips of their own: each strip a one-component stream.
        if (Planar && C.BitsPerSample == 8 && H != 6 && TiffPlanarLayoutSupported(C)) layoutOk = true;
    }
    if (oldJpeg) codecOk = layoutOk = true;
    if (C.PlanarConfiguration != 1 && C.PlanarConfiguration != 2) layoutOk = false;
    if (Planar && (C.SamplesPerPixel > 10 || tiled)) layoutOk = false;
    // A palette image without its colour map has no colours to show.
    if (C.PhotometricInterpretation == 3 && C.ColorMap_Num == 0) layoutOk = false;
    if (!codecOk || !layoutOk) {
        Abort();
        return;
    }
    // Nothing is allocated for a frame none of whose blocks lies inside the file.
    if (oldJpeg) {
        const int64_t size = S->Size(), at = C.MainIFD->StreamBase + C.JPEGInterchangeFormat;
        bool inFile = C.JPEGInterchangeFormat > 0 && at < size;
        if (!inFile && C.StripOffsets_Num > 0) inFile = BlocksInFile(C.StripOffsets, C.StripOffsets_Num);
        if (!inFile && C.TileOffsets_Num > 0) inFile = BlocksInFile(C.TileOffsets, C.TileOffsets_Num);
        if (!inFile) {
            Abort();
            return;
        }
    } else {
        const bool tilesFromStrips = tiled && C.TileOffsets_Num == 0;
        const std::vector<int64_t>& offs = tiled && !tilesFromStrips ? C.TileOffsets : C.StripOffsets;
        const int64_t n = tiled && !tilesFromStrips ? C.TileOffsets_Num : C.StripOffsets_Num;
        if (n <= 0 || !BlocksInFile(offs, n)) {
            Abort();
            return;
        }
    }
    if (tiled) {
        if (C.TileWidth <= 0 || C.TileLength <= 0 || C.TileWidth > tiffcaps::MaxDimension ||
            C.TileLength > tiffcaps::MaxDimension ||
            RowLength(C.TileWidth, C.SamplesPerPixel) * uint64_t(C.TileLength) > uint64_t(tiffcaps::MaxBlockBytes)) {
            Abort();
            return;
        }
    } else {
        if (RowLength(C.ImageWidth, C.SamplesPerPixel) * uint64_t(std::max(C.RowsPerStrip, 1)) >
            uint64_t(tiffcaps::MaxBlockBytes)) {
            Abort();
            return;
        }
    }

    TImgPixelFormat fmt = oldJpeg ? px24RGB : ChooseFormat();
    // What no block reaches stays the page's white background. Strips write whole rows: their
    // bitmap is made white afterwards only where no row came.
    const bool whiteAfter = !tiled && !o.IsExifThumb && fmt != px8p && fmt != px32f;
    if (!(whiteAfter ? Bmp->AllocateUnfilled(C.ImageWidth, C.ImageHeight, fmt)
                     : Bmp->Allocate(C.ImageWidth, C.ImageHeight, fmt, o.IsExifThumb ? 0 : 0xFF))) {
        Abort();
        return;
    }
    if (whiteAfter) RowsWritten.assign(size_t(C.ImageHeight), 0);
    if (fmt == px8p) {
        for (size_t i = 0; i < Par->ColorMap.size() && i < Bmp->Palette.size(); ++i) Bmp->Palette[i] = Par->ColorMap[i];
    }
    if (!o.IsExifThumb) FillWhite(fmt);
    {
        const uint16_t H = C.PhotometricInterpretation;
        WhiteSample = (H == 0 || H == 5) ? 0x00 : 0xFF;  // WhiteIsZero and CMYK: no ink is 0
    }

    if (MaskRef && !C.IgnoreAlpha) {
        if (!MaskRef->AllocateBits(C.ImageWidth, C.ImageHeight)) {
            Abort();
            return;
        }
        MaskRef->Fill(255);
        MaskRef->Full = true;
    } else {
        C.IgnoreAlpha = true;
    }
    C.AlphaChannel = C.IgnoreAlpha ? nullptr : MaskRef.get();
    if (C.AlphaChannel && TiffLayoutWritesAlpha(C)) C.AlphaChannel->Full = false;
    Target = {&C, Bmp, C.AlphaChannel, Par};
    Fo = FillOrderFromTag(static_cast<uint32_t>(C.FillOrder));

    TImgBitmapAccess access = Bmp->Access;
    Bmp->Access = iebaWriteOnly;
    if (oldJpeg) {
        ReadOldJpegImage();
    } else if (tiled) {
        if (C.TileOffsets_Num == 0 && C.StripOffsets_Num > 0) {
            C.TileOffsets = C.StripOffsets;
            C.TileOffsets_Num = C.StripOffsets_Num;
            C.TileByteCounts = C.StripByteCounts;
            C.TileByteCounts_Num = C.StripByteCounts_Num;
        }
        if (C.TileOffsets_Num > 0) ReadTiledImage();
        else Abort();
    } else if (C.StripOffsets_Num > 0) {
        ReadStrippedImage();
    } else {
        Abort();
    }
    Bmp->Access = access;
    WhitenUnwrittenRows();
    if (fmt == px1g && (C.ImageWidth & 7)) {
        // Keep the padding bits of every row clear.
        uint8_t keep = static_cast<uint8_t>(0xFF << (8 - (C.ImageWidth & 7)));
        for (int32_t y = 0; y < Bmp->Height(); ++y) Bmp->Scanline(y)[Bmp->RowLen() - 1] &= keep;
    }
    if (fmt == px32f && RowsDone > 0) FinishFloatGrey();
    if (Incomplete) Par->TIFF_FrameIncomplete = true;
    if (RowsDone == 0) {
        Abort();  // nothing of the frame could be decoded
        return;
    }
    if (Par->TIFF_EnableAdjustOrientation && !Aborted()) {
        ImgAdjustOrientation(*Bmp, C.AlphaChannel, C.Orientation);
        C.Orientation = 1;  // TIFF_Orientation keeps the file's value
    }
}

}  // namespace

void TiffReverseBits(uint8_t* Data, size_t Count) {
    for (size_t i = 0; i < Count; ++i) Data[i] = kReverse[Data[i]];
}

void TiffDecodeFrame(TTIFFReaderContext& Ctx, std::unique_ptr<TImgMask>& AlphaChannel) {
    TTiffFrameDecoder d(Ctx, AlphaChannel);
    d.Run();
}
