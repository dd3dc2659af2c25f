// Whether an ICC profile shows its samples as the screen shows DeviceRGB or DeviceGray samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The largest difference per sample (0..255) between where the profile puts a sample on an sRGB
// screen and where sRGB (for grey: sRGB's tone curve) puts it, over a grid of colours (every
// 17th level of each of red, green and blue) or every grey level. A profile of a scanner, a
// monitor or a working space close to sRGB stays within it; one that swaps, inverts or washes out
// the colours goes far past it.
constexpr int kIccBound = 24;

// "" when the profile of `components` (1 or 3) components shows its samples so; else why not.
std::string IccShowsSamplesAsScreen(const uint8_t* profile, size_t size, int components);
