// CCITT row decoders over hostile strips, and the encoders' round trip over arbitrary rows.
//
// Input: byte 0 selects the operation and bit order, bytes 1-2 the width (little-endian, 1..4096),
// the rest is the strip (decoders) or the rows (round trip).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imaging/tiffccitt.h"

namespace {

// Aborting turns a broken decoder contract into a crash that the fuzzer records.
void Check(bool Ok) {
    if (!Ok) std::abort();
}

// Decodes up to 4096 rows, a cap that bounds the work. Each step must move forward in the strip,
// so the loop also ends when the strip runs out.
void DecodeStrip(int Op, const uint8_t* Data, size_t Size, uint32_t Width, TFillOrder Order) {
    const size_t rb = (Width + 7) / 8;
    std::vector<uint8_t> row(rb), ref(rb, 0xFF);
    std::span<const uint8_t> strip(Data, Size);
    const uint64_t total = static_cast<uint64_t>(Size) * 8;
    uint64_t bit = 0;
    size_t bytePos = 0;
    for (int y = 0; y < 4096; ++y) {
        switch (Op) {
        case 0: {
            if (bytePos >= Size) return;
            // The MH decoder works on whole bytes and must consume at least one byte, and no more
            // than remain.
            TCcittMHResult r = CcittDecodeMH(row, strip.subspan(bytePos), Width, Order);
            Check(r.BytesUsed > 0 && r.BytesUsed <= Size - bytePos);
            bytePos += r.BytesUsed;
            break;
        }
        case 1: {
            if (bit >= total) return;
            // The 1D and 2D decoders track a bit position that must advance on every row.
            TCcittRowResult r = CcittDecodeRow1D(row, strip, Width, bit, Order);
            Check(r.BitPos > bit);
            bit = r.BitPos;
            break;
        }
        default: {
            if (bit >= total) return;
            TCcittRowResult r = CcittDecodeRow2D(row, strip, Width, ref, bit, Order,
                                                 Op == 2 ? TCcittEol::NoFill : TCcittEol::FillBits);
            Check(r.BitPos > bit);
            Check(std::memcmp(row.data(), ref.data(), rb) == 0);
            bit = r.BitPos;
            break;
        }
        }
    }
}

// Our stream of any rows decodes back to them, every row complete.
void RoundTrip(int Kind, const uint8_t* Data, size_t Size, uint32_t Width, TFillOrder Order) {
    const size_t rb = (Width + 7) / 8;
    // At most 64 whole rows are taken from the input, and a trailing partial row is dropped.
    const size_t rows = std::min<size_t>(Size / rb, 64);
    if (rows == 0) return;
    std::vector<uint8_t> page(Data, Data + rows * rb);
    // Padding bits past the width are cleared. For example, with width 10, rb is 2 and the mask is
    // 0xFF << 6 = 0xC0, so only the two used bits of the last byte stay.
    if (Width % 8)
        for (size_t y = 0; y < rows; ++y) page[y * rb + rb - 1] &= static_cast<uint8_t>(0xFF << (8 - Width % 8));
    TImgMemoryStream out;
    TCcittEncoderState state;
    bool abort = false;
    for (size_t y = 0; y < rows; ++y) {
        std::span<const uint8_t> r(page.data() + y * rb, rb);
        if (Kind == 0) CcittEncodeG4(r, Width, out, state, abort, Order);
        else if (Kind == 1) CcittEncodeG3(r, Width, out, state, abort, Order);
        else CcittEncodeMHRows(r, Width, out, state, abort, Order, TCcittRowEol::With);
    }
    // An empty row with width 0 finishes the stream after the last real row.
    if (Kind == 0) CcittEncodeG4({}, 0, out, state, abort, Order);
    else if (Kind == 1) CcittEncodeG3({}, 0, out, state, abort, Order);
    else CcittEncodeMHRows({}, 0, out, state, abort, Order, TCcittRowEol::With);
    Check(!abort);
    std::vector<uint8_t> row(rb), ref(rb, 0xFF);
    uint64_t bit = 0;
    for (size_t y = 0; y < rows; ++y) {
        // MH rows with end-of-line codes are read back with the 1D decoder, G4 with 2D and no
        // fill, and G3 with 2D and fill bits.
        TCcittRowResult r = Kind == 2 ? CcittDecodeRow1D(row, out.Bytes, Width, bit, Order)
                                      : CcittDecodeRow2D(row, out.Bytes, Width, ref, bit, Order,
                                                         Kind == 1 ? TCcittEol::FillBits : TCcittEol::NoFill);
        Check(r.Complete);
        bit = r.BitPos;
        for (size_t i = 0; i < rb; ++i) {
            // The decoded row holds the inverse of the encoded bits, so each byte is inverted, and
            // its padding masked again, before comparing.
            uint8_t got = static_cast<uint8_t>(~row[i]);
            if (i + 1 == rb && Width % 8) got &= static_cast<uint8_t>(0xFF << (8 - Width % 8));
            Check(got == page[y * rb + i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 3) return 0;
    const int op = Data[0] & 7;
    const TFillOrder order = Data[0] & 8 ? TFillOrder::LsbFirst : TFillOrder::MsbFirst;
    // Width comes from bytes 1-2, little-endian, modulo 4096 plus one. For example, 0xFF 0x0F
    // gives 4095 and so width 4096.
    const uint32_t width = 1 + ((Data[1] | (Data[2] << 8)) % 4096);
    // Operations 0 to 3 decode, 4 to 6 run the three round-trip kinds, and 7 does nothing.
    if (op < 4) DecodeStrip(op, Data + 3, Size - 3, width, order);
    else if (op < 7) RoundTrip(op - 4, Data + 3, Size - 3, width, order);
    return 0;
}
