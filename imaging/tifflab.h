// CIELab frames to sRGB through the colour-management library (liblcms2), in a unit of its own:
// the library's names meet the image pack's colour-space names otherwise.
#pragma once

#include <cstdint>

struct TImageParams;

// Count pixels of TIFF CIELab (8 bits: L 0..255 for 0..100, a and b signed) into blue, green,
// red. The values are relative to the frame's white (its WhitePoint tag in Params; D50 when it has
// none, as Adobe's TIFF note has it), adapted to D50 and taken to sRGB by relative colorimetric
// intent. False when the library could not make the transform (nothing written then).
bool TiffLabToBgr(const uint8_t* Lab, uint8_t* Bgr, int32_t Count, const TImageParams* Params);
