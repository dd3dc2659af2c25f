#include "imaging/tifflab.h"

#include "platform/image/imgparams.h"

#include <lcms2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace {

// CIELab to sRGB through liblcms2, by relative colorimetric intent. Lab relative to D50 goes
// through the library's 8-bit transform, as its tificc turns a Lab file into sRGB; Lab relative
// to another white (a WhitePoint tag) is first taken to XYZ under that white, adapted to D50 by
// Bradford and back to Lab, in floating point, then through the same profiles. One transform per
// white, made once and shared by every thread (made without the one-pixel cache, so that it holds
// no state of a call).
class TLabToSrgb {
public:
    static const TLabToSrgb& For(const TImageParams* p) {
        static std::mutex mutex;
        static std::map<std::pair<double, double>, TLabToSrgb> made;
        std::pair<double, double> white{0, 0};  // D50
        if (p && p->EXIF_WhitePoint[0] > 0 && p->EXIF_WhitePoint[1] > 0 && p->EXIF_WhitePoint[0] + p->EXIF_WhitePoint[1] < 1)
            white = {p->EXIF_WhitePoint[0], p->EXIF_WhitePoint[1]};
        std::lock_guard<std::mutex> lock(mutex);
        static const bool quiet = (cmsSetLogErrorHandler(nullptr), true);
        (void)quiet;
        auto it = made.find(white);
        if (it == made.end()) it = made.try_emplace(white, white).first;
        return it->second;
    }
    explicit TLabToSrgb(std::pair<double, double> white) : d50_(white.first <= 0) {
        if (!d50_) {
            const cmsCIExyY wp{white.first, white.second, 1.0};
            cmsxyY2XYZ(&white_, &wp);
        }
        cmsHPROFILE lab = cmsCreateLab4Profile(cmsD50_xyY());
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        if (lab && srgb)
            xform_ = cmsCreateTransform(lab, d50_ ? TYPE_Lab_8 : TYPE_Lab_DBL, srgb, TYPE_BGR_8, INTENT_RELATIVE_COLORIMETRIC,
                                        cmsFLAGS_NOCACHE);
        if (lab) cmsCloseProfile(lab);
        if (srgb) cmsCloseProfile(srgb);
    }
    ~TLabToSrgb() {
        if (xform_) cmsDeleteTransform(xform_);
    }
    TLabToSrgb(const TLabToSrgb&) = delete;
    TLabToSrgb& operator=(const TLabToSrgb&) = delete;
    bool Ready() const { return xform_ != nullptr; }
    // Count pixels of TIFF CIELab (L 0..255, a and b signed) into blue, green, red.
    void Convert(const uint8_t* lab, uint8_t* bgr, int32_t count) const {
        constexpr int32_t kStep = 256;
        uint8_t b8[3 * kStep];
        cmsCIELab bd[kStep];
        for (int32_t done = 0; done < count;) {
            const int32_t n = std::min<int32_t>(kStep, count - done);
            const uint8_t* s = lab + 3 * size_t(done);
            for (int32_t i = 0; i < n; ++i, s += 3) {
                if (d50_) {
                    // The library's 8-bit Lab has a and b offset by 128 (ICC's encoding).
                    b8[3 * i] = s[0];
                    b8[3 * i + 1] = uint8_t(s[1] ^ 0x80);
                    b8[3 * i + 2] = uint8_t(s[2] ^ 0x80);
                    continue;
                }
                const cmsCIELab v{s[0] * 100.0 / 255.0, double(int8_t(s[1])), double(int8_t(s[2]))};
                cmsCIEXYZ xyz, adapted;
                cmsLab2XYZ(&white_, &xyz, &v);
                cmsAdaptToIlluminant(&adapted, &white_, cmsD50_XYZ(), &xyz);
                cmsXYZ2Lab(cmsD50_XYZ(), &bd[i], &adapted);
            }
            cmsDoTransform(xform_, d50_ ? static_cast<const void*>(b8) : static_cast<const void*>(bd),
                           bgr + 3 * size_t(done), cmsUInt32Number(n));
            done += n;
        }
    }

private:
    bool d50_;
    cmsCIEXYZ white_{};
    cmsHTRANSFORM xform_ = nullptr;
};

}  // namespace

bool TiffLabToBgr(const uint8_t* Lab, uint8_t* Bgr, int32_t Count, const TImageParams* Params) {
    const TLabToSrgb& t = TLabToSrgb::For(Params);
    if (!t.Ready()) return false;
    if (Count > 0) t.Convert(Lab, Bgr, Count);
    return true;
}
