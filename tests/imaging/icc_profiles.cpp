/*
 * Builds ICC profiles with liblcms2 and returns each as the bytes of its saved form; every maker
 * hands a new profile to Saved, which serializes and closes it.
 */
#include "tests/imaging/icc_profiles.h"

#include <lcms2.h>

namespace icctest {
namespace {
std::string Saved(cmsHPROFILE p) {
    cmsUInt32Number n = 0;
    // The first call, with a null buffer, only sets n to the needed size; the second fills a
    // string of that size.
    cmsSaveProfileToMem(p, nullptr, &n);
    std::string out(n, '\0');
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    return out;
}
}  // namespace

std::string Srgb() { return Saved(cmsCreate_sRGBProfile()); }

std::string Grey22() {
    cmsCIExyY d65;
    cmsWhitePointFromTemp(&d65, 6504);
    cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
    std::string out = Saved(cmsCreateGrayProfile(&d65, g));
    cmsFreeToneCurve(g);
    return out;
}

std::string SwappedPrimaries() {
    cmsCIExyY d65;
    cmsWhitePointFromTemp(&d65, 6504);
    const cmsCIExyYTRIPLE swapped = {{0.15, 0.06, 1}, {0.30, 0.60, 1}, {0.64, 0.33, 1}};
    cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
    // One gamma curve serves all three channels and is freed only after Saved.
    cmsToneCurve* curves[3] = {g, g, g};
    std::string out = Saved(cmsCreateRGBProfile(&d65, &swapped, curves));
    cmsFreeToneCurve(g);
    return out;
}

std::string Lab() { return Saved(cmsCreateLab4Profile(nullptr)); }
}  // namespace icctest
