// CCITT fax codec (T.4 Group 3 one- and two-dimensional, T.6 Group 4, modified Huffman).
//
// Plain routines over caller-owned state: the decoders take the strip or tile bytes as a span,
// the caller keeps the bit position and the reference row between rows; the encoders take an
// explicit encoder state and append to an image stream. Every read is bounds-checked (bits past
// the end of the data read as 0) and every decode loop advances.
//
// Row conventions: rows are bit-packed, ceil(width / 8) bytes, leftmost pixel in the most
// significant bit. Decoders write 1 = white, 0 = black (the row starts all white and black runs
// are cleared into it); encoders read 0 = white, 1 = black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/image/imgstream.h"

// Bit order of the coded bytes (the TIFF FillOrder tag).
enum class TFillOrder : uint8_t {
    MsbFirst = 1,  // the first bit of each byte is its most significant bit
    LsbFirst = 2,  // the first bit of each byte is its least significant bit
};

// Converts a FillOrder tag value; anything but 2 reads as MsbFirst.
inline TFillOrder FillOrderFromTag(uint32_t Value) {
    return Value == 2 ? TFillOrder::LsbFirst : TFillOrder::MsbFirst;
}

// Whether end-of-line codes of a two-dimensional stream may be preceded by fill bits.
enum class TCcittEol : uint8_t {
    NoFill = 0,     // Group 4 without T4Options bit 2: twelve 0 bits are skipped as a bad mode
    FillBits = 1,   // Group 3 two-dimensional, or Group 4 with T4Options bit 2
};

// Whether the modified-Huffman row writer puts an end-of-line code before each row.
enum class TCcittRowEol : uint8_t { Without = 0, With = 1 };

// Result of decoding one row of a one- or two-dimensional stream.
struct TCcittRowResult {
    uint64_t BitPos = 0;    // the bit position after the row (where the next row starts)
    bool Complete = false;  // false: the row ended early (end of line inside the row, end of the
                            // data, a dropped mode); its undecoded part stays white or is
                            // continued in the colour of the run it was in
};

// Result of decoding one modified-Huffman (Compression 2) row.
struct TCcittMHResult {
    size_t BytesUsed = 0;   // bytes the row used, rounded up to a whole byte (at least 1 when
                            // the data is not empty)
    bool Complete = false;
};

// Builds the decoding tables (also built on first use; calling it at start-up keeps the first
// decode from paying for it). Done releases nothing: the tables are static.
void CcittUnitInit();
void CcittUnitDone();

// One modified-Huffman row starting at the first bit of Data. Row must hold ceil(Width / 8)
// bytes.
TCcittMHResult CcittDecodeMH(std::span<uint8_t> Row, std::span<const uint8_t> Data, uint32_t Width,
                             TFillOrder FillOrder);

// One one-dimensional row (Compression 3 without two-dimensional coding) from BitPos.
TCcittRowResult CcittDecodeRow1D(std::span<uint8_t> Row, std::span<const uint8_t> Data,
                                 uint32_t Width, uint64_t BitPos, TFillOrder FillOrder);

// One row of a Group 3 two-dimensional or Group 4 stream against RefRow (the previous decoded
// row of the strip; all 1 bits for the first row), from BitPos. The decoded row is copied into
// RefRow. Row and RefRow must hold ceil(Width / 8) bytes each.
TCcittRowResult CcittDecodeRow2D(std::span<uint8_t> Row, std::span<const uint8_t> Data,
                                 uint32_t Width, std::span<uint8_t> RefRow, uint64_t BitPos,
                                 TFillOrder FillOrder, TCcittEol Eol);

// The reference row of a stream kept between the rows of one strip as its changing elements
// (the positions where the colour changes), so that no row is rebuilt from pixels; a fresh state
// (or one made for another width) stands for the all-white row before the first.
struct TCcittRowState {
    std::vector<uint32_t> Ref, Cur;
    uint32_t Width = UINT32_MAX;
};

// One row of a Group 3 or Group 4 stream from BitPos, as CcittDecodeRow2D (TwoDimensional) or
// CcittDecodeRow1D decode it, but against State's reference row, which then moves on to the
// decoded row. Each byte of Row is written once.
TCcittRowResult CcittDecodeRow(std::span<uint8_t> Row, std::span<const uint8_t> Data, uint32_t Width,
                               TCcittRowState& State, uint64_t BitPos, TFillOrder FillOrder, TCcittEol Eol,
                               bool TwoDimensional);

// One row as CcittDecodeRow decodes it, but not painted: the row becomes State's reference row
// (whether it was coded in one or two dimensions) and its changing elements are handed back
// (rising positions below Width, each turning the colour, white first; then at least three
// entries of Width), valid until the next call with State.
const uint32_t* CcittDecodeRowChanges(std::span<const uint8_t> Data, uint32_t Width, TCcittRowState& State,
                                      uint64_t BitPos, TFillOrder FillOrder, TCcittEol Eol, bool TwoDimensional,
                                      TCcittRowResult& Result);

// First position at or after Start whose pixel has the given colour (true = 1 bit) in a
// bit-packed row; Width when there is none.
uint32_t CcittNextChangingElement(std::span<const uint8_t> Row, uint32_t Start, uint32_t Width,
                                  bool Colour);

// State of one encoded stream, kept by the caller between calls; empty at the start.
struct TCcittEncoderState {
    uint8_t PendingByte = 0;        // the partial last byte, most significant bit first
    uint8_t PendingBits = 0;        // 0..7 bits pending in it
    bool HasPreviousRow = false;    // Group 3 2-D and Group 4: Previous lists the last row
    uint32_t PreviousWidth = 0;
    std::vector<uint32_t> Previous, Current;  // changing elements of the last and this row
    std::vector<uint8_t> Scratch;             // the coded bytes of one call

};

// Group 4: one call per row (Width pixels, Row of ceil(Width / 8) bytes, 0 = white), top row
// first, then one call with an empty Row and Width 0 to close the stream (end-of-facsimile-block
// and zero padding to a byte). A write to Stream that falls short sets Abort; encoding goes on.
void CcittEncodeG4(std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream,
                   TCcittEncoderState& State, bool& Abort, TFillOrder FillOrder);

// Group 3 two-dimensional (K = 1 style: the first row one-dimensional, every further row
// two-dimensional, each preceded by an end-of-line code and its tag bit); closing call as for
// Group 4 writes one end-of-line code and zero padding.
void CcittEncodeG3(std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream,
                   TCcittEncoderState& State, bool& Abort, TFillOrder FillOrder);

// One-dimensional rows packed without byte alignment, each preceded by an end-of-line code when
// asked; a call with an empty Row and Width 0 writes out the pending partial byte.
void CcittEncodeMHRows(std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream,
                       TCcittEncoderState& State, bool& Abort, TFillOrder FillOrder,
                       TCcittRowEol Eol);

// One modified-Huffman row without end-of-line code, ending on a byte boundary (Compression 2).
void CcittEncodeMHBuffer(std::span<const uint8_t> Row, uint32_t Width, TImgStream& Stream,
                         bool& Abort, TFillOrder FillOrder);
