// The image pack's orientation adjustment: turns a bitmap (and its alpha mask) from the stored
// orientation of a TIFF frame (tag 274, values 1..8) into the upright view.
#pragma once

#include <cstdint>

#include "platform/image/imgbitmap.h"

// Orientation as TIFF defines it: 2 mirror left-right, 3 turn half round, 4 mirror top-bottom,
// 5 transpose (row 0 is the left side), 6 turn a quarter clockwise, 7 transverse, 8 turn a
// quarter anticlockwise. 1 and unknown values change nothing. Mask may be null.
void ImgAdjustOrientation(TImgBitmap& Bitmap, TImgMask* Mask, int32_t Orientation);
