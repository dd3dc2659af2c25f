// Frame decoding of the TIFF reader: strips, tiles, planar strips, codecs, predictor and the
// conversion of decoded rows into the bitmap (internal to the unit tiffread).
#pragma once

#include <memory>

#include "imaging/tiffread.h"

// Decodes the frame whose tags Ctx holds into Ctx.Bitmap (end of ReadStream).
void TiffDecodeFrame(TTIFFReaderContext& Ctx, std::unique_ptr<TImgMask>& AlphaChannel);

// Reverses the bit order of every byte (FillOrder 2 data).
void TiffReverseBits(uint8_t* Data, size_t Count);
