// ICC profiles made by liblcms2 for the tests (kept apart: lcms2's names clash with the image
// pack's own colour names).
#pragma once

#include <string>

namespace icctest {
std::string Srgb();            // lcms2's sRGB
std::string Grey22();          // grey, D65, gamma 2.2
std::string SwappedPrimaries();  // an RGB profile whose red and blue primaries are swapped
std::string Lab();             // a Lab profile (3 components, no RGB)
}  // namespace icctest
