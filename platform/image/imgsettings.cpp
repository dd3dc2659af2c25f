#include "platform/image/imgsettings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

TImgGlobalSettings& ImgGlobalSettings() {
    static TImgGlobalSettings settings;
    return settings;
}

namespace {
uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Red, green, blue triples into blue, green, red, one pixel at a time.
void SwapTriples(const uint8_t* s, uint8_t* d, int32_t count) {
    for (int32_t i = 0; i < count; ++i, s += 3, d += 3) {
        uint8_t r = s[0], g = s[1], b = s[2];
        d[0] = b; d[1] = g; d[2] = r;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same, five pixels a step with a byte shuffle; the source and the destination must not
// overlap (each step writes one byte past its five pixels, which the next step rewrites).
__attribute__((target("ssse3"))) void SwapTriplesShuffled(const uint8_t* s, uint8_t* d, int32_t count) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    int32_t i = 0;
    for (; i + 6 <= count; i += 5, s += 15, d += 15)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order));
    SwapTriples(s, d, count - i);
}
#endif

void RgbToBgr(const uint8_t* s, uint8_t* d, int32_t count) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool shuffle = __builtin_cpu_supports("ssse3");
    const size_t n = static_cast<size_t>(count) * 3;
    if (shuffle && (s + n <= d || d + n <= s)) {
        SwapTriplesShuffled(s, d, count);
        return;
    }
#endif
    SwapTriples(s, d, count);
}
}  // namespace

void ImgDefaultConvertColor(const void* Source, TImgColorSpace SourceSpace, void* Dest, TImgColorSpace DestSpace,
                            int32_t Count, const TImageParams*) {
    if (DestSpace != cmsBGR || Count <= 0) return;
    const uint8_t* s = static_cast<const uint8_t*>(Source);
    uint8_t* d = static_cast<uint8_t*>(Dest);
    switch (SourceSpace) {
        case cmsBGR: std::memmove(d, s, static_cast<size_t>(Count) * 3); break;
        case cmsRGB: RgbToBgr(s, d, Count); break;
        case cmsRGB48: {
            const uint16_t* w = static_cast<const uint16_t*>(Source);
            for (int32_t i = 0; i < Count; ++i, w += 3, d += 3) {
                uint8_t r = static_cast<uint8_t>(w[0] >> 8), g = static_cast<uint8_t>(w[1] >> 8),
                        b = static_cast<uint8_t>(w[2] >> 8);
                d[0] = b; d[1] = g; d[2] = r;
            }
            break;
        }
        case cmsGray8:
            for (int32_t i = Count - 1; i >= 0; --i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
            break;
        case cmsCMYK:  // samples hold 255 minus ink (as the reader hands them)
            for (int32_t i = 0; i < Count; ++i, s += 4, d += 3) {
                int k = s[3];
                uint8_t r = static_cast<uint8_t>(s[0] * k / 255), g = static_cast<uint8_t>(s[1] * k / 255),
                        b = static_cast<uint8_t>(s[2] * k / 255);
                d[0] = b; d[1] = g; d[2] = r;
            }
            break;
        case cmsYCBCR:
            for (int32_t i = 0; i < Count; ++i, s += 3, d += 3) {
                double y = s[0], cb = s[1] - 128.0, cr = s[2] - 128.0;
                uint8_t r = clamp8(y + 1.402 * cr), g = clamp8(y - 0.344136 * cb - 0.714136 * cr),
                        b = clamp8(y + 1.772 * cb);
                d[0] = b; d[1] = g; d[2] = r;
            }
            break;
        case cmsCIELab:
            for (int32_t i = 0; i < Count; ++i, s += 3, d += 3) {
                double L = s[0] * 100.0 / 255.0, a = static_cast<int8_t>(s[1]), bb = static_cast<int8_t>(s[2]);
                double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - bb / 200;
                auto inv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
                double X = 0.9642 * inv(fx), Y = inv(fy), Z = 0.8249 * inv(fz);
                double r = 3.1339 * X - 1.6169 * Y - 0.4906 * Z, g = -0.9788 * X + 1.9161 * Y + 0.0335 * Z,
                       b = 0.0719 * X - 0.2290 * Y + 1.4052 * Z;
                auto gam = [](double v) { v = std::clamp(v, 0.0, 1.0); return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
                d[0] = clamp8(gam(b) * 255); d[1] = clamp8(gam(g) * 255); d[2] = clamp8(gam(r) * 255);
            }
            break;
    }
}
