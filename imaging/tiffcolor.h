// Conversion of decoded non-bilevel TIFF rows into the bitmap's pixel format (grey, palette and
// RGB of 8 and 16 bits, with their alpha samples).
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/tiffread.h"

// What a conversion needs of the frame.
struct TTiffRowTarget {
    const TTIFFReaderContext* Ctx = nullptr;
    TImgBitmap* Bitmap = nullptr;
    TImgMask* Mask = nullptr;   // null when alpha is not wanted
    const TImageParams* Params = nullptr;
};

// True when the chunky (or planar) conversion has a case for the frame's photometric kind,
// samples and depth; a frame without one cannot be decoded yet.
bool TiffChunkyLayoutSupported(const TTIFFReaderContext& Ctx);
// True for uncompressed-style YCbCr frames whose chroma is subsampled (h x v, not 1 x 1): their
// blocks are made of data units of h x v luma samples and one Cb and one Cr.
bool TiffYCbCrSubsampled(const TTIFFReaderContext& Ctx, int32_t& h, int32_t& v);
bool TiffPlanarLayoutSupported(const TTIFFReaderContext& Ctx);

// Whether the conversion writes alpha for this frame (so the mask must be resized and marked
// not entirely opaque before the first row).
bool TiffLayoutWritesAlpha(const TTIFFReaderContext& Ctx);

// Converts one decompressed chunky row (Width pixels, after the predictor, 16-bit samples in host
// order, sub-byte samples one per byte) into the bitmap at (Left, Y); pixels past the bitmap's
// width are dropped. False when nothing was written (a row outside the bitmap, a layout it
// does not convert).
bool TiffConvertChunkyRow(const TTiffRowTarget& T, const uint8_t* Row, int32_t Width, int32_t Y, int32_t Left);

// Combines the rows of every plane (Planes[k], one sample per pixel each) into the bitmap row Y.
bool TiffConvertPlanarRow(const TTiffRowTarget& T, const uint8_t* const* Planes, int32_t Width, int32_t Y);
