/*
 * Decides which combinations of photometric kind (H), samples per pixel (S) and bits per sample
 * (B) a frame's rows can be converted for, and whether that conversion writes alpha. It then
 * converts one decoded row at a time into the bitmap's pixel format. The Supported functions gate
 * a frame before decoding. TiffConvertChunkyRow tries its cases in order on the same triple, so a
 * layout the gate accepts must have a branch below, or every row returns false and nothing is
 * written. Planar rows are either converted directly or interleaved into one chunky row and handed
 * to TiffConvertChunkyRow. Colour conversions go through the globally installed converter with the
 * target's params.
 */
#include "imaging/tiffcolor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/tifflab.h"
#include "platform/image/imgsettings.h"

namespace {

// The triple every dispatch keys on, in the order photometric kind, samples, bits, so a structured
// binding names them H, S, B.
struct Layout {
    int H, S, B;
};

Layout Of(const TTIFFReaderContext& c) { return {c.PhotometricInterpretation, c.SamplesPerPixel, c.BitsPerSample}; }

// An index past the colour map yields a value-initialised TRGB instead of reading outside the map,
// e.g. index 3 of a two-entry map.
TRGB MapEntry(const TTIFFReaderContext& c, uint32_t i) {
    return i < c.ColorMap.size() ? c.ColorMap[i] : TRGB{};
}

// Writes one grey value to all three bytes of a 24-bit pixel.
inline void PutGrey(uint8_t* d, uint8_t v) { d[0] = d[1] = d[2] = v; }

}  // namespace

// h and v are filled from the tag even when the result is false. JPEG-compressed frames (7) are
// excluded, as DecodeChunkyBlock sends them to the JPEG path before asking this.
bool TiffYCbCrSubsampled(const TTIFFReaderContext& c, int32_t& h, int32_t& v) {
    h = c.YCbCrSubSampling[0];
    v = c.YCbCrSubSampling[1];
    return c.PhotometricInterpretation == 6 && c.SamplesPerPixel == 3 && c.BitsPerSample == 8 && c.Compression != 7 &&
           (h != 1 || v != 1);
}

bool TiffChunkyLayoutSupported(const TTIFFReaderContext& c) {
    auto [H, S, B] = Of(c);
    const bool sub = B == 2 || B == 4;  // sub-byte samples, scaled to 8 bits before conversion
    const bool fl = c.SampleFormat == 3;
    // The floating-point predictor is accepted only with 32-bit float samples; any other layout
    // using it is refused.
    if (c.Predictor == 3 && !(fl && B == 32)) return false;
    if (fl && B == 32) return ((H == 0 || H == 1) && S == 1) || (H == 2 && S == 3);
    if ((H == 0 || H == 1) && S == 1 && B == 12) return true;
    if ((H == 0 || H == 1) && S >= 2 && sub) return true;
    // Sub-byte RGB: up to four samples, or more only when ExtraSamplesCount declares extras.
    if (H == 2 && S >= 3 && sub) return S <= 4 || c.ExtraSamplesCount >= 1;
    if (H == 2 && S == 1 && B == 16) return true;  // 5-5-5
    if (H == 5 && S >= 4 && B == 8) return true;
    if (H == 5 && S == 4 && B == 16) return true;
    if (H == 8 && S == 3 && B == 8) return true;
    // Each subsampling factor must be 1, 2 or 4. Any other value, 0 included, is refused, because
    // BlockBytes and DecodeYCbCrBlock divide by these factors.
    if (H == 6 && S == 3 && B == 8) {
        const int32_t h = c.YCbCrSubSampling[0], v = c.YCbCrSubSampling[1];
        auto ok = [](int32_t f) { return f == 1 || f == 2 || f == 4; };
        return ok(h) && ok(v);
    }
    if ((H == 0 || H == 1) && S == 1 && (B == 1 || B == 2 || B == 4 || B == 7 || B == 8 || B == 16)) return true;
    if ((H == 0 || H == 1) && S >= 2 && B == 8) return true;
    if ((H == 0 || H == 1) && S >= 2 && B == 16) return true;  // grey 16: first sample only
    // Palette of one sample, 1 to 8 bits; 1 bit has its own branch in the conversion, the others
    // arrive one index per byte.
    if (H == 3 && S == 1 && B >= 1 && B <= 8) return true;
    if (H == 3 && S == 2 && B == 8) return true;
    if ((H == 2 || H == 3) && (S == 3 || S == 4) && B == 8) return true;
    if (H == 2 && S >= 5 && B == 8 && c.ExtraSamplesCount >= 1) return true;
    if (H == 2 && (S == 3 || S == 4) && B == 16) return true;
    return false;
}

bool TiffPlanarLayoutSupported(const TTIFFReaderContext& c) {
    auto [H, S, B] = Of(c);
    // Planar rows never take the floating-point predictor.
    if (c.Predictor == 3) return false;
    if (H == 5 && S >= 4 && B == 8) return true;
    if (H == 3 && S == 1 && B == 8) return true;
    if (H == 2 && S == 3 && (B == 8 || B == 16)) return true;
    if ((H == 0 || H == 1) && S >= 2 && B == 8) return true;
    // RGB with alpha or other extra samples, and CIELab: the planes' samples interleaved, then as
    // the chunky rows.
    if (((H == 2 && S >= 4) || (H == 8 && S == 3)) && B == 8) return TiffChunkyLayoutSupported(c);
    return false;
}

bool TiffLayoutWritesAlpha(const TTIFFReaderContext& c) {
    auto [H, S, B] = Of(c);
    // PostCodec has already unpacked and scaled such samples to one byte each, so here they count
    // as 8-bit.
    if (B == 2 || B == 4) B = 8;  // scaled to 8 bits first
    if (B != 8) return false;
    // The fifth CMYK sample reaches the mask only under the same ExtraSamples test that
    // TiffConvertChunkyRow uses.
    if (H == 5 && S >= 5 && c.ExtraSamples > 0) return true;
    if ((H == 0 || H == 1) && S >= 2) return true;
    if (H == 3 && S == 2) return true;
    if ((H == 2 || H == 3) && S == 4 && c.ExtraSamples > 0) return true;
    // Alpha is written only when one of the extra samples is associated (1) or unassociated (2)
    // alpha. The loop is bounded by S - 3, so declared extras beyond the stored samples are not
    // examined.
    if (H == 2 && S >= 5) {
        for (int32_t k = 0; k < std::min(c.ExtraSamplesCount, S - 3); ++k)
            if (c.ExtraSamplesVal[k] == 1 || c.ExtraSamplesVal[k] == 2) return true;
    }
    return false;
}

// The first case that matches the triple converts the row and returns true. The result is false
// when Y is outside the bitmap, when no pixel fits from Left, or when no case matches.
bool TiffConvertChunkyRow(const TTiffRowTarget& T, const uint8_t* Row, int32_t Width, int32_t Y, int32_t Left) {
    const TTIFFReaderContext& c = *T.Ctx;
    TImgBitmap& bmp = *T.Bitmap;
    if (Y < 0 || Y >= bmp.Height() || Left >= bmp.Width()) return false;
    // Pixels that fit: Width 100, bitmap width 64 and Left 32 give n = 32.
    const int32_t n = std::min(Width, bmp.Width() - Left);
    if (n <= 0) return false;
    auto [H, S, B] = Of(c);
    const TImgPixelFormat fmt = bmp.PixelFormat();
    uint8_t* line = bmp.Scanline(Y);
    TImgMask* mask = T.Mask;
    const TImgConvertColorFunction convert = ImgGlobalSettings().ConvertColorFunction;

    // B is rewritten so that already scaled sub-byte grey and RGB rows take the 8-bit branches
    // below.
    if (B == 2 || B == 4) {
        if ((H == 0 || H == 1) && S >= 2) B = 8;  // grey (and alpha) already scaled
        if (H == 2 && S >= 3) B = 8;              // RGB samples already scaled
    }
    if (c.SampleFormat == 3 && B == 32) {
        // Float samples: host order after the floating-point predictor, file order otherwise.
        const bool swap = !c.LittleEndian && c.Predictor != 3;
        auto sample = [&](size_t i) {
            uint32_t u;
            std::memcpy(&u, Row + 4 * i, 4);
            if (swap) u = __builtin_bswap32(u);
            float f;
            std::memcpy(&f, &u, 4);
            return f;
        };
        // Float grey: px32f keeps the raw value, while other formats get it clamped to 0..1 and
        // scaled to 8 bits, inverted for WhiteIsZero.
        if (S == 1) {
            if (fmt == px32f) {
                for (int32_t x = 0; x < n; ++x) {
                    float f = sample(size_t(x));
                    std::memcpy(line + 4 * size_t(Left + x), &f, 4);
                }
            } else {
                for (int32_t x = 0; x < n; ++x) {
                    float f = std::clamp(sample(size_t(x)), 0.0f, 1.0f);
                    // std::clamp leaves NaN as it is, so NaN is caught here and shown as full
                    // value.
                    if (f != f) f = 1.0f;
                    // For example, 0.5 gives lround(127.5) = 128.
                    uint8_t g = static_cast<uint8_t>(std::lround(f * 255.0f));
                    PutGrey(line + 3 * size_t(Left + x), H == 0 ? uint8_t(255 - g) : g);
                }
            }
            return true;
        }
        for (int32_t x = 0; x < n; ++x) {
            double ch[3];
            for (int i = 0; i < 3; ++i) {
                double v = sample(3 * size_t(x) + size_t(i));
                if (!(v > 0)) v = 0;  // negative and not-a-number
                // Each RGB channel is raised to this fixed exponent before scaling; 1.0 stays 1.0.
                ch[i] = std::pow(v, 0.4547069271758437);
            }
            if (fmt == px48RGB) {
                uint16_t* d = reinterpret_cast<uint16_t*>(line) + 3 * size_t(Left + x);
                // Values at or above 1.0 saturate at 65535; px48RGB keeps red, green, blue order.
                for (int i = 0; i < 3; ++i) d[i] = static_cast<uint16_t>(std::min(ch[i] * 65535.0, 65535.0));
            } else {
                uint8_t* d = line + 3 * size_t(Left + x);
                // The 24-bit bitmap is blue, green, red, so channel i lands in byte 2 - i.
                for (int i = 0; i < 3; ++i) d[2 - i] = static_cast<uint8_t>(std::clamp(std::lround(ch[i] * 255.0), 0L, 255L));
            }
        }
        return true;
    }
    if ((H == 0 || H == 1) && S == 1 && B == 12) {
        for (int32_t x = 0; x < n; ++x) {
            const uint8_t* b = Row + 3 * size_t(x / 2);
            // Two 12-bit samples share three bytes. An even x takes b[0] and the high nibble of
            // b[1], an odd x the low nibble of b[1] and b[2], so bytes AB CD EF give 0xABC and
            // 0xDEF.
            uint32_t p = (x & 1) ? uint32_t(b[1] & 15) << 8 | b[2] : uint32_t(b[0]) << 4 | b[1] >> 4;
            if (H == 0) p = 4095 - p;
            // p * 16 spreads 0..4095 over 0..65520, while p >> 4 keeps the top 8 bits for 24-bit
            // output.
            if (fmt == px16g) reinterpret_cast<uint16_t*>(line)[Left + x] = static_cast<uint16_t>(p * 16);
            else PutGrey(line + 3 * size_t(Left + x), static_cast<uint8_t>(p >> 4));
        }
        return true;
    }
    if (H == 2 && S == 1 && B == 16) {
        const uint16_t* w = reinterpret_cast<const uint16_t*>(Row);
        uint8_t* d = line + 3 * size_t(Left);
        for (int32_t x = 0; x < n; ++x, d += 3) {
            uint16_t v = w[x];
            // The low five bits go to byte 0, the next five to byte 1, and the bits from 10 up to
            // byte 2, each multiplied by 8.
            d[0] = static_cast<uint8_t>((v & 31) * 8);
            d[1] = static_cast<uint8_t>(((v >> 5) & 31) * 8);
            d[2] = static_cast<uint8_t>((v >> 10) * 8);
        }
        return true;
    }
    if (H == 5 && ((S >= 4 && B == 8) || (S == 4 && B == 16))) {
        // Stored as 255 minus the ink; 16-bit inks keep their high byte.
        std::vector<uint8_t> cmyk(4 * size_t(n));
        const uint16_t* w = reinterpret_cast<const uint16_t*>(Row);
        for (int32_t x = 0; x < n; ++x)
            for (int i = 0; i < 4; ++i) {
                // Only the first four samples of each pixel are inks; stepping by S skips any
                // extras.
                size_t at = size_t(x) * size_t(S) + size_t(i);
                uint8_t ink = B == 16 ? static_cast<uint8_t>(w[at] >> 8) : Row[at];
                cmyk[4 * size_t(x) + size_t(i)] = static_cast<uint8_t>(255 - ink);
            }
        // A native CMYK bitmap takes the inverted inks as they are; otherwise they are converted
        // to blue, green, red.
        if (fmt == pxCMYK) std::memcpy(line + 4 * size_t(Left), cmyk.data(), cmyk.size());
        else convert(cmyk.data(), cmsCMYK, line + 3 * size_t(Left), cmsBGR, n, T.Params);
        if (S >= 5 && B == 8 && c.ExtraSamples > 0 && mask)
            for (int32_t x = 0; x < n; ++x) mask->SetPixel(Left + x, Y, Row[size_t(x) * size_t(S) + 4]);
        return true;
    }
    if (H == 8 && S == 3 && B == 8) {
        // The image pack's own converter is replaced by the colour-management library's; a
        // converter the program installed is asked as it is.
        if (convert != &ImgDefaultConvertColor || !TiffLabToBgr(Row, line + 3 * size_t(Left), n, T.Params))
            convert(Row, cmsCIELab, line + 3 * size_t(Left), cmsBGR, n, T.Params);
        return true;
    }
    if (H == 6 && S == 3 && B == 8) {  // not subsampled (subsampled blocks come as Y Cb Cr triples too)
        convert(Row, cmsYCBCR, line + 3 * size_t(Left), cmsBGR, n, T.Params);
        return true;
    }
    // After PostCodec every sample here is one byte, and the 2-, 4- and 7-bit ones are already
    // scaled to 0..255.
    if ((H == 0 || H == 1) && S == 1 && (B == 2 || B == 4 || B == 7 || B == 8)) {
        if (fmt == px8g) {
            uint8_t* d = line + Left;
            // BlackIsZero rows are copied unchanged; WhiteIsZero rows are inverted byte by byte.
            if (H == 1) std::memcpy(d, Row, static_cast<size_t>(n));
            else for (int32_t x = 0; x < n; ++x) d[x] = static_cast<uint8_t>(255 - Row[x]);
        } else {
            uint8_t* d = line + 3 * static_cast<size_t>(Left);
            for (int32_t x = 0; x < n; ++x, d += 3) PutGrey(d, H == 1 ? Row[x] : static_cast<uint8_t>(255 - Row[x]));
        }
        return true;
    }
    if ((H == 0 || H == 1) && B == 16) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(Row);
        // When the Software tag begins with this string, grey is shifted right by 4 instead of 8
        // for 24-bit output.
        bool molli = c.Software.compare(0, 15, "Look@Molli v1.1") == 0;
        for (int32_t x = 0; x < n; ++x) {
            // Only the first sample of each pixel is read; stepping by S skips alpha and extras.
            uint16_t v = s[static_cast<size_t>(x) * static_cast<size_t>(S)];
            uint16_t g = H == 0 ? static_cast<uint16_t>(65535 - v)
                                : static_cast<uint16_t>(c.SampleFormat == 2 ? v + 32768 : v);
            if (fmt == px16g) {
                reinterpret_cast<uint16_t*>(line)[Left + x] = g;
            } else {
                PutGrey(line + 3 * static_cast<size_t>(Left + x), static_cast<uint8_t>(g >> (molli ? 4 : 8)));
            }
        }
        return true;
    }
    if ((H == 0 || H == 1) && S >= 2 && B == 8) {
        uint8_t* d = line + 3 * static_cast<size_t>(Left);
        for (int32_t x = 0; x < n; ++x, d += 3) {
            const uint8_t* p = Row + static_cast<size_t>(x) * static_cast<size_t>(S);
            PutGrey(d, H == 1 ? p[0] : static_cast<uint8_t>(255 - p[0]));
            // The second sample is alpha; any further samples are ignored.
            if (mask) mask->SetPixel(Left + x, Y, p[1]);
        }
        return true;
    }
    if (H == 3 && S == 1 && B == 1) {
        for (int32_t x = 0; x < n; ++x) {
            // Bits are read most significant first: x = 9 reads byte 1, shifted right by 6.
            uint32_t bit = (Row[x >> 3] >> (7 - (x & 7))) & 1u;
            // A native palette bitmap stores the index itself (0 or 1).
            if (fmt == px8p) line[Left + x] = static_cast<uint8_t>(bit);
            else {
                TRGB e = MapEntry(c, bit);
                uint8_t* d = line + 3 * static_cast<size_t>(Left + x);
                d[0] = e.b; d[1] = e.g; d[2] = e.r;
            }
        }
        return true;
    }
    if (H == 3 && S == 2 && B == 8) {
        uint8_t* d = line + 3 * static_cast<size_t>(Left);
        for (int32_t x = 0; x < n; ++x, d += 3) {
            TRGB e = MapEntry(c, Row[2 * x]);
            d[0] = e.b; d[1] = e.g; d[2] = e.r;
            if (mask) mask->SetPixel(Left + x, Y, Row[2 * x + 1]);  // alpha as stored: 255 is opaque
        }
        return true;
    }
    if (H == 3 && S == 1 && B >= 2 && B <= 8) {
        if (fmt == px8p) {
            // Indices are copied unchanged; the bitmap's palette is filled from the colour map
            // before decoding.
            std::memcpy(line + Left, Row, static_cast<size_t>(n));
        } else {
            uint8_t* d = line + 3 * static_cast<size_t>(Left);
            for (int32_t x = 0; x < n; ++x, d += 3) {
                TRGB e = MapEntry(c, Row[x]);
                d[0] = e.b; d[1] = e.g; d[2] = e.r;
            }
        }
        return true;
    }
    if ((H == 2 || H == 3) && (S == 3 || S == 4) && B == 8) {
        uint8_t* d = line + 3 * static_cast<size_t>(Left);
        if (S == 3) {
            // Three samples go through the converter. With four, the swap is done here, and the
            // fourth sample reaches the mask only when ExtraSamples is set and a mask exists.
            convert(Row, cmsRGB, d, cmsBGR, n, T.Params);
            return true;
        }
        bool alpha = c.ExtraSamples > 0 && mask;
        for (int32_t x = 0; x < n; ++x, d += 3) {
            const uint8_t* p = Row + 4 * static_cast<size_t>(x);
            d[0] = p[2]; d[1] = p[1]; d[2] = p[0];
            if (alpha) mask->SetPixel(Left + x, Y, p[3]);
        }
        return true;
    }
    if (H == 2 && S >= 5 && B == 8) {
        uint8_t* d = line + 3 * static_cast<size_t>(Left);
        // Extras are limited to the samples actually stored past red, green and blue.
        int32_t extras = std::min(c.ExtraSamplesCount, S - 3);
        bool any = false;
        for (int32_t k = 0; k < extras; ++k) any |= c.ExtraSamplesVal[k] == 1 || c.ExtraSamplesVal[k] == 2;
        for (int32_t x = 0; x < n; ++x, d += 3) {
            const uint8_t* p = Row + static_cast<size_t>(x) * static_cast<size_t>(S);
            d[0] = p[2]; d[1] = p[1]; d[2] = p[0];
            if (!any || !mask) continue;
            for (int32_t k = 0; k < extras; ++k) {
                uint8_t a = p[3 + k];
                if (c.ExtraSamplesVal[k] == 1) {
                    // Each alpha extra overwrites the mask, so the last one listed decides.
                    mask->SetPixel(Left + x, Y, a);
                    // Associated alpha is divided out, with a floor of 1/255 so that a = 0 does
                    // not divide by zero. For example, a = 128 and value 64 give 64 / 0.502 = 127
                    // after truncation, and a result above 255 is capped.
                    double f = std::max(a / 255.0, 1.0 / 255.0);
                    for (int i = 0; i < 3; ++i) d[i] = static_cast<uint8_t>(std::min(255.0, d[i] / f));
                } else if (c.ExtraSamplesVal[k] == 2) {
                    mask->SetPixel(Left + x, Y, a);
                }
            }
        }
        return true;
    }
    if (H == 2 && (S == 3 || S == 4) && B == 16) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(Row);
        // The native 48-bit format copies the first three samples in file order; other formats
        // convert them from RGB48.
        if (fmt == px48RGB) {
            uint16_t* d = reinterpret_cast<uint16_t*>(line) + 3 * static_cast<size_t>(Left);
            for (int32_t x = 0; x < n; ++x)
                for (int i = 0; i < 3; ++i) d[3 * x + i] = s[static_cast<size_t>(x) * S + i];
        } else {
            std::vector<uint16_t> rgb(3 * static_cast<size_t>(n));
            for (int32_t x = 0; x < n; ++x)
                for (int i = 0; i < 3; ++i) rgb[3 * static_cast<size_t>(x) + i] = s[static_cast<size_t>(x) * S + i];
            convert(rgb.data(), cmsRGB48, line + 3 * static_cast<size_t>(Left), cmsBGR, n, T.Params);
        }
        return true;
    }
    return false;
}

// Planes[k] holds row Y of sample k; no Left is taken, so the row always starts at column 0.
bool TiffConvertPlanarRow(const TTiffRowTarget& T, const uint8_t* const* Planes, int32_t Width, int32_t Y) {
    const TTIFFReaderContext& c = *T.Ctx;
    TImgBitmap& bmp = *T.Bitmap;
    if (Y < 0 || Y >= bmp.Height()) return false;
    // Pixels past the bitmap's width are dropped.
    const int32_t n = std::min(Width, bmp.Width());
    auto [H, S, B] = Of(c);
    uint8_t* line = bmp.Scanline(Y);
    const TImgPixelFormat fmt = bmp.PixelFormat();
    if (H == 3 && S == 1 && B == 8) {
        // A single-plane palette row is already a chunky row.
        return TiffConvertChunkyRow(T, Planes[0], Width, Y, 0);
    }
    if (H == 5 && S >= 4 && B == 8) {
        std::vector<uint8_t> cmyk(4 * size_t(n));
        for (int32_t x = 0; x < n; ++x)
            for (int i = 0; i < 4; ++i) cmyk[4 * size_t(x) + size_t(i)] = static_cast<uint8_t>(255 - Planes[i][x]);
        if (fmt == pxCMYK) std::memcpy(line, cmyk.data(), cmyk.size());
        else ImgGlobalSettings().ConvertColorFunction(cmyk.data(), cmsCMYK, line, cmsBGR, n, T.Params);
        return true;
    }
    if (H == 2 && S == 3 && B == 8) {
        uint8_t* d = line;
        for (int32_t x = 0; x < n; ++x, d += 3) {
            d[0] = Planes[2][x]; d[1] = Planes[1][x]; d[2] = Planes[0][x];
        }
        return true;
    }
    if (H == 2 && S == 3 && B == 16) {
        std::vector<uint16_t> rgb(3 * static_cast<size_t>(n));
        for (int32_t x = 0; x < n; ++x)
            for (int i = 0; i < 3; ++i) rgb[3 * size_t(x) + i] = reinterpret_cast<const uint16_t*>(Planes[i])[x];
        // The native 48-bit row receives red, green, blue in order.
        if (fmt == px48RGB) std::memcpy(line, rgb.data(), rgb.size() * 2);
        else ImgGlobalSettings().ConvertColorFunction(rgb.data(), cmsRGB48, line, cmsBGR, n, T.Params);
        return true;
    }
    if ((H == 0 || H == 1) && S >= 2 && B == 8) {
        uint8_t* d = line;
        for (int32_t x = 0; x < n; ++x, d += 3) {
            PutGrey(d, H == 1 ? Planes[0][x] : static_cast<uint8_t>(255 - Planes[0][x]));
            // Plane 1 is alpha; any further planes are ignored.
            if (T.Mask) T.Mask->SetPixel(x, Y, Planes[1][x]);
        }
        return true;
    }
    if (((H == 2 && S >= 4) || (H == 8 && S == 3)) && B == 8) {
        // All S planes are interleaved at the full Width, so TiffConvertChunkyRow does the
        // clipping; max keeps a negative Width from sizing the buffer.
        std::vector<uint8_t> chunky(size_t(S) * size_t(std::max(Width, 0)));
        for (int32_t x = 0; x < Width; ++x)
            for (int32_t k = 0; k < S; ++k) chunky[size_t(x) * size_t(S) + size_t(k)] = Planes[k][x];
        return TiffConvertChunkyRow(T, chunky.data(), Width, Y, 0);
    }
    return false;
}
