/*
 * Provides the process-wide settings object and the built-in colour converter, which turns a run
 * of pixels in one of several source spaces into 3-byte blue, green, red pixels. RGB to BGR takes
 * an SSSE3 shuffle path when the CPU has it and the buffers are identical or disjoint, and
 * otherwise a per-pixel swap. CIE L*a*b* builds one XYZ-to-linear-sRGB matrix per call. That
 * matrix is Bradford-adapted from the frame's white point when the parameters hold a usable one,
 * and is then applied to every pixel.
 */
#include "platform/image/imgsettings.h"

#include "platform/image/imgparams.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// A function-local static, constructed on the first call with thread-safe initialisation.
TImgGlobalSettings& ImgGlobalSettings() {
    static TImgGlobalSettings settings;
    return settings;
}

namespace {
// Rounds to nearest with halves away from zero, then clamps: 255.6 gives 256 and then 255, and
// -0.4 gives 0.
uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Red, green, blue triples into blue, green, red, one pixel at a time.
void SwapTriples(const uint8_t* s, uint8_t* d, int32_t count) {
    for (int32_t i = 0; i < count; ++i, s += 3, d += 3) {
        // All three bytes are read before any is written, so s == d works in place.
        uint8_t r = s[0], g = s[1], b = s[2];
        d[0] = b; d[1] = g; d[2] = r;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same, twenty pixels a step with a byte shuffle per five. The source and the destination are
// the same or apart: each shuffle's store writes one byte past its five pixels, unchanged, which
// the next store rewrites, and every load of a step comes before its stores (a load that overlaps
// a store just made waits for the store to finish, which in place would be every step).
__attribute__((target("ssse3"))) void SwapTriplesShuffled(const uint8_t* s, uint8_t* d, int32_t count) {
    // Reverses each of the five triples in the low 15 bytes and leaves byte 15 where it is.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    int32_t i = 0;
    // A step consumes 20 pixels (60 bytes) but its last load reaches s+75. Requiring 26 pixels (78
    // bytes) keeps every load inside the buffer. With count=46 two steps run (i=0, then i=20),
    // leaving 6 pixels for the scalar loop.
    if (count >= 26) {
        // Each step's first block is loaded during the previous step as next, before that step's
        // stores.
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        for (; i + 26 <= count; i += 20, s += 60, d += 60) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 15));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 30));
            const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 45));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 60));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(a, order));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 15), _mm_shuffle_epi8(b, order));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 30), _mm_shuffle_epi8(c, order));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 45), _mm_shuffle_epi8(e, order));
            a = next;
        }
    }
    // The remainder, or every pixel when count is below 26, goes one pixel at a time.
    SwapTriples(s, d, count - i);
}
#endif

void RgbToBgr(const uint8_t* s, uint8_t* d, int32_t count) {
#if defined(__x86_64__) || defined(__i386__)
    // The CPU check runs once, on the first call.
    static const bool shuffle = __builtin_cpu_supports("ssse3");
    const size_t n = static_cast<size_t>(count) * 3;
    // Only identical or non-overlapping buffers take the shuffled path; any other overlap uses the
    // per-pixel loop.
    if (shuffle && (s == d || s + n <= d || d + n <= s)) {
        SwapTriplesShuffled(s, d, count);
        return;
    }
#endif
    SwapTriples(s, d, count);
}
}  // namespace

void ImgDefaultConvertColor(const void* Source, TImgColorSpace SourceSpace, void* Dest, TImgColorSpace DestSpace,
                            int32_t Count, const TImageParams* Params) {
    // Only BGR output is produced. Another destination, a non-positive count or a source space not
    // listed below leaves Dest unchanged.
    if (DestSpace != cmsBGR || Count <= 0) return;
    const uint8_t* s = static_cast<const uint8_t*>(Source);
    uint8_t* d = static_cast<uint8_t*>(Dest);
    switch (SourceSpace) {
        // memmove, because Source and Dest may be the same buffer.
        case cmsBGR: std::memmove(d, s, static_cast<size_t>(Count) * 3); break;
        case cmsRGB: RgbToBgr(s, d, Count); break;
        case cmsRGB48: {
            const uint16_t* w = static_cast<const uint16_t*>(Source);
            for (int32_t i = 0; i < Count; ++i, w += 3, d += 3) {
                // Keeps the high byte of each 16-bit sample: 0xABCD becomes 0xAB.
                uint8_t r = static_cast<uint8_t>(w[0] >> 8), g = static_cast<uint8_t>(w[1] >> 8),
                        b = static_cast<uint8_t>(w[2] >> 8);
                d[0] = b; d[1] = g; d[2] = r;
            }
            break;
        }
        case cmsGray8:
            // Runs backwards so that, when Dest is Source, the writes to 3i..3i+2 only touch grey
            // bytes that have already been read.
            for (int32_t i = Count - 1; i >= 0; --i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
            break;
        case cmsCMYK:  // samples hold 255 minus ink (as the reader hands them)
            for (int32_t i = 0; i < Count; ++i, s += 4, d += 3) {
                // Each channel is scaled by k/255 with integer division; s[0]=200 and k=128 give
                // 100.
                int k = s[3];
                uint8_t r = static_cast<uint8_t>(s[0] * k / 255), g = static_cast<uint8_t>(s[1] * k / 255),
                        b = static_cast<uint8_t>(s[2] * k / 255);
                d[0] = b; d[1] = g; d[2] = r;
            }
            break;
        case cmsYCBCR:
            for (int32_t i = 0; i < Count; ++i, s += 3, d += 3) {
                // Full-range YCbCr: Y=128, Cb=128, Cr=255 gives cr=127, r=306 clamped to 255, g
                // about 37, b=128.
                double y = s[0], cb = s[1] - 128.0, cr = s[2] - 128.0;
                uint8_t r = clamp8(y + 1.402 * cr), g = clamp8(y - 0.344136 * cb - 0.714136 * cr),
                        b = clamp8(y + 1.772 * cb);
                d[0] = b; d[1] = g; d[2] = r;
            }
            break;
        case cmsCIELab: {
            // L* a* b* relative to the frame's white (its WhitePoint tag; D50 when it has none,
            // as Adobe's TIFF note has it), adapted to D50 by Bradford, then to sRGB.
            double toRgb[9] = {3.1339, -1.6169, -0.4906, -0.9788, 1.9161, 0.0335, 0.0719, -0.2290, 1.4052};
            // D50 white in XYZ with Y=1.
            double wx = 0.9642, wz = 0.8249;
            const TImageParams* par = Params;
            // The chromaticities are used only when both are positive and sum below 1, which keeps
            // wz positive; otherwise the D50 matrix stays as is.
            if (par && par->EXIF_WhitePoint[0] > 0 && par->EXIF_WhitePoint[1] > 0 &&
                par->EXIF_WhitePoint[0] + par->EXIF_WhitePoint[1] < 1) {
                const double x = par->EXIF_WhitePoint[0], y = par->EXIF_WhitePoint[1];
                // Chromaticity to XYZ with Y=1; D65 (0.3127, 0.3290) gives wx of about 0.9505 and
                // wz of about 1.0891.
                wx = x / y;
                wz = (1 - x - y) / y;
                static const double mb[9] = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
                static const double mbi[9] = {0.9869929, -0.1470543, 0.1599627, 0.4323053, 0.5183603,
                                              0.0492912, -0.0085287, 0.0400428, 0.9684867};
                auto lms = [&](double X, double Y, double Z, int i) { return mb[3 * i] * X + mb[3 * i + 1] * Y + mb[3 * i + 2] * Z; };
                double scale[3];
                // Per-cone ratio of D50 to the frame's white in Bradford space; a D50 white gives
                // 1,1,1 and a near-identity adapt.
                for (int i = 0; i < 3; ++i) scale[i] = lms(0.9642, 1.0, 0.8249, i) / lms(wx, 1.0, wz, i);
                // adapt = mbi * diag(scale) * mb; toRgb := toRgb * adapt.
                double adapt[9], out[9];
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) {
                        double v = 0;
                        for (int k = 0; k < 3; ++k) v += mbi[3 * r + k] * scale[k] * mb[3 * k + c];
                        adapt[3 * r + c] = v;
                    }
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) {
                        double v = 0;
                        for (int k = 0; k < 3; ++k) v += toRgb[3 * r + k] * adapt[3 * k + c];
                        out[3 * r + c] = v;
                    }
                // toRgb now maps XYZ relative to the frame's white straight to linear sRGB.
                std::memcpy(toRgb, out, sizeof out);
            }
            for (int32_t i = 0; i < Count; ++i, s += 3, d += 3) {
                // The L byte 0..255 maps to 0..100; a and b are signed bytes from -128 to 127.
                double L = s[0] * 100.0 / 255.0, a = static_cast<int8_t>(s[1]), bb = static_cast<int8_t>(s[2]);
                double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - bb / 200;
                // Inverse of the CIELAB f function, linear below 6/29.
                auto inv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
                // X and Z scale by the white, so L=100 with a=b=0 yields the white itself.
                double X = wx * inv(fx), Y = inv(fy), Z = wz * inv(fz);
                double r = toRgb[0] * X + toRgb[1] * Y + toRgb[2] * Z, g = toRgb[3] * X + toRgb[4] * Y + toRgb[5] * Z,
                       b = toRgb[6] * X + toRgb[7] * Y + toRgb[8] * Z;
                // Clamps linear values to 0..1, then applies the sRGB transfer curve.
                auto gam = [](double v) { v = std::clamp(v, 0.0, 1.0); return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
                d[0] = clamp8(gam(b) * 255); d[1] = clamp8(gam(g) * 255); d[2] = clamp8(gam(r) * 255);
            }
            break;
        }
    }
}
