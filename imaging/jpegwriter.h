// JPEG coding of bitmaps through libjpeg-turbo (the libjpeg API). Errors of the library come
// back through setjmp/longjmp inside the coder; no C++ exception ever crosses libjpeg's frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/imgbitmap.h"

// Encodes a px24RGB bitmap (blue, green, red bytes) as a baseline JFIF stream with the given
// quality (clamped to 1..100), as three-component YCbCr or, when grey is set, one grey
// component. Returns false when the library fails or the bitmap is not px24RGB; out then holds
// whatever bytes the coder had produced, and error (when given) the library's message.
bool JpegEncodeBitmap(const TImgBitmap& bitmap, int32_t quality, bool grey, std::vector<uint8_t>& out,
                      std::string* error = nullptr);
