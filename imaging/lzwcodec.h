// LZW codecs: the TIFF strip decoder (new style, most significant bit first, early change; old
// style strips go to the GIF-style decoder), the GIF-style decoder and the encoder that writes
// TIFF / PDF "LZWDecode" streams (9 to 12 bits, Clear 256, EOI 257, early change).
//
// All state belongs to the caller and is passed in; the routines keep none of their own. Every
// read is bounds-checked and every decode loop advances; the decoders' memory is bounded by the
// row length or the output the caller sized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "imaging/tiffccitt.h"  // TFillOrder
#include "platform/image/imgstream.h"

// ---- TIFF LZW strip decoder ----

class TLzwDecoderState;  // one per strip being decoded
struct TLzwDecoderFree {
    void operator()(TLzwDecoderState* State) const noexcept;
};
using TLzwDecoderHandle = std::unique_ptr<TLzwDecoderState, TLzwDecoderFree>;

enum class TLzwRowStatus : uint8_t {
    Ok,       // the row is whole
    Partial,  // the strip's data ended (EOI, end of data, a code past the table) inside or
              // before this row; the missing bytes are 0
    Failed,   // the stream is corrupt at its start (a Clear followed by a code not in the table):
              // no row
};

struct TLzwRow {
    std::span<const uint8_t> Data;  // RowLength bytes, valid until the next call; empty on Failed
    TLzwRowStatus Status = TLzwRowStatus::Failed;
    size_t Have = 0;  // bytes of the row that were decoded (the rest of a Partial row is 0)
};

// Returns the next RowLength decoded bytes of the strip in Data. State starts empty at each strip
// and is created by the first call; the caller keeps it between calls and passes the same Data.
// A call with empty Data frees the state and returns an empty Failed row. RowsPerStrip is used
// only for old-style strips (first byte 0, low bit of the second byte 1), which are decoded whole
// at the first call.
TLzwRow LzwDecompress(std::span<const uint8_t> Data, uint32_t RowsPerStrip, size_t RowLength,
                      TLzwDecoderHandle& State, TFillOrder FillOrder);

// Frees the state (same as a call with empty data).
void LzwFreeDecoder(TLzwDecoderHandle& State);

// ---- GIF-style (least significant bit first) decoder ----

enum class TGifLzwMode : uint8_t {
    Gif,   // minimum code size byte first (2..9), then data in sub-blocks up to a zero length
    Tiff,  // old-style TIFF LZW: minimum code size 8, the whole stream is the data
};
enum class TGifInterlace : uint8_t { No, Yes };

struct TGifLzwResult {
    size_t BytesDecoded = 0;  // bytes stored into Output (rows beyond Rows are dropped)
    size_t StreamUsed = 0;    // bytes of Stream consumed (0 when the minimum code size is invalid)
    bool Complete = false;    // true when every row was filled
};

// Decodes an LSB-first LZW stream into Rows rows of RowLength bytes in Output (which must hold
// Rows * RowLength bytes; a smaller Output limits the rows filled). Missing rows keep what Output
// held.
TGifLzwResult GifLzwDecode(std::span<const uint8_t> Stream, uint32_t Rows, size_t RowLength,
                           TGifInterlace Interlaced, std::span<uint8_t> Output, TGifLzwMode Mode);

// ---- LZW encoder ----

class TLzwEncoderState;  // one per encoded image
struct TLzwEncoderFree {
    void operator()(TLzwEncoderState* State) const noexcept;
};
using TLzwEncoderHandle = std::unique_ptr<TLzwEncoderState, TLzwEncoderFree>;

// Feeds bytes to the encoder (strings run on from one call into the next); State starts empty
// and is created by the first call. A call with empty Data ends the stream (last code, EOI, zero
// padding to a byte), writes everything out and frees the state. Returns false when a write to
// Stream fell short (encoding goes on).
bool LzwCompress(std::span<const uint8_t> Data, TImgStream& Stream, TLzwEncoderHandle& State);
