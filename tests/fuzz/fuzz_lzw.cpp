// LZW decoders over hostile strips, and the encoder's round trip over arbitrary bytes.
//
// Input: byte 0 selects the operation (and bit order), bytes 1-2 the row length (1..2048),
// byte 3 the rows per strip (1..256); the rest is the strip, the GIF stream or the bytes to encode.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imaging/lzwcodec.h"

namespace {
void Check(bool Ok) {
    if (!Ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 4) return 0;
    const int op = Data[0] % 4;
    const TFillOrder order = Data[0] & 0x80 ? TFillOrder::LsbFirst : TFillOrder::MsbFirst;
    const size_t rowLength = 1 + ((Data[1] | (Data[2] << 8)) % 2048);
    const uint32_t rows = 1 + Data[3];
    std::span<const uint8_t> body(Data + 4, Size - 4);
    switch (op) {
    case 0: {  // TIFF strip, row by row (old-style strips included)
        if (body.empty()) return 0;
        TLzwDecoderHandle state;
        for (uint32_t y = 0; y < rows; ++y) {
            TLzwRow r = LzwDecompress(body, rows, rowLength, state, order);
            if (r.Status == TLzwRowStatus::Failed) {
                Check(r.Data.empty());
                break;
            }
            Check(r.Data.size() == rowLength);
            volatile uint8_t sink = r.Data[0] ^ r.Data[rowLength - 1];
            (void)sink;
        }
        LzwDecompress({}, rows, rowLength, state, order);
        Check(!state);
        break;
    }
    case 1:
    case 2: {  // GIF-style, GIF or TIFF mode, straight or interlaced
        std::vector<uint8_t> out(rows * rowLength);
        TGifLzwResult r = GifLzwDecode(body, rows, rowLength, Data[0] & 0x40 ? TGifInterlace::Yes : TGifInterlace::No,
                                       out, op == 1 ? TGifLzwMode::Gif : TGifLzwMode::Tiff);
        Check(r.BytesDecoded <= out.size());
        Check(r.StreamUsed <= body.size());
        break;
    }
    case 3: {  // encoder round trip
        TImgMemoryStream coded;
        TLzwEncoderHandle enc;
        for (size_t p = 0; p < body.size(); p += rowLength)
            Check(LzwCompress(body.subspan(p, std::min(rowLength, body.size() - p)), coded, enc));
        Check(LzwCompress({}, coded, enc));
        if (body.empty()) break;
        const uint32_t n = static_cast<uint32_t>((body.size() + rowLength - 1) / rowLength);
        TLzwDecoderHandle dec;
        for (uint32_t y = 0; y < n; ++y) {
            TLzwRow r = LzwDecompress(coded.Bytes, n, rowLength, dec, TFillOrder::MsbFirst);
            const size_t want = std::min(rowLength, body.size() - y * rowLength);
            Check(r.Status == (want == rowLength ? TLzwRowStatus::Ok : TLzwRowStatus::Partial));
            for (size_t i = 0; i < want; ++i) Check(r.Data[i] == body[y * rowLength + i]);
        }
        break;
    }
    }
    return 0;
}
