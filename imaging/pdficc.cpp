/*
 * Checks with Little CMS whether an ICC profile puts 8-bit samples on an sRGB screen at nearly the
 * same values the samples already have. It makes a private colour context, opens the profile and
 * builds a relative-colorimetric transform to sRGB. It then sends through it either a grid of 16
 * levels per channel (4096 colours) or all 256 grey levels. Each output channel is compared with
 * its input against kIccBound. An empty string means the profile passes; any other text says why
 * it fails.
 */
#include "imaging/pdficc.h"

#include <lcms2.h>

#include <cstdlib>
#include <vector>

std::string IccShowsSamplesAsScreen(const uint8_t* profile, size_t size, int components) {
    if (components != 1 && components != 3) return "it has " + std::to_string(components) + " components";
    cmsContext ctx = cmsCreateContext(nullptr, nullptr);
    if (!ctx) return "the colour library cannot start";
    // The silent handler keeps the library from printing its own messages when a profile cannot be
    // read.
    cmsSetLogErrorHandlerTHR(ctx, [](cmsContext, cmsUInt32Number, const char*) {});
    cmsHPROFILE in = cmsOpenProfileFromMemTHR(ctx, profile, static_cast<cmsUInt32Number>(size));
    cmsHPROFILE out = cmsCreate_sRGBProfileTHR(ctx);
    const bool rgb = components == 3;
    // The profile's colour space must match the component count, because the transform's input
    // format (TYPE_RGB_8 or TYPE_GRAY_8) is chosen from that count.
    const bool fits = in && out && cmsGetColorSpace(in) == (rgb ? cmsSigRgbData : cmsSigGrayData);
    cmsHTRANSFORM t = fits ? cmsCreateTransformTHR(ctx, in, rgb ? TYPE_RGB_8 : TYPE_GRAY_8, out, TYPE_RGB_8,
                                                   INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE)
                           : nullptr;
    if (in) cmsCloseProfile(in);
    if (out) cmsCloseProfile(out);
    if (!t) {
        cmsDeleteContext(ctx);
        return "it is no " + std::string(rgb ? "RGB" : "grey") + " profile the colour library reads";
    }
    std::vector<uint8_t> samples, shown;
    if (rgb) {
        for (int r = 0; r < 256; r += 17)
            for (int g = 0; g < 256; g += 17)
                for (int b = 0; b < 256; b += 17) samples.insert(samples.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
    } else {
        for (int v = 0; v < 256; ++v) samples.push_back(uint8_t(v));
    }
    const size_t count = samples.size() / static_cast<size_t>(components);
    shown.resize(3 * count);
    cmsDoTransform(t, samples.data(), shown.data(), static_cast<cmsUInt32Number>(count));
    cmsDeleteTransform(t);
    cmsDeleteContext(ctx);
    for (size_t i = 0; i < count; ++i)
        for (size_t c = 0; c < 3; ++c)
            if (std::abs(int(shown[3 * i + c]) - int(samples[rgb ? 3 * i + c : i])) > kIccBound)
                return "it shows its samples in other colours than the screen's";
    return "";
}
