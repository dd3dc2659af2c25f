// Colour and grey conversions against libtiff: files made by tiffcp (compressions, strips and
// tiles, both byte orders, planar) from seeds written through libtiff; our bitmaps must equal
// libtiff's decoded samples after the reader's mapping (the colour converter for CMYK and YCbCr,
// the colour-management library for CIELab, itself judged against its tificc; 255 minus the ink
// for native CMYK; scaling of short samples; the float rules).
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <functional>

#include "imaging/tifflab.h"
#include "platform/image/imgsettings.h"
#include "tests/support/testenv.h"
#include "tiff_harness_builder.h"
#include "tiff_harness_compare.h"

using namespace tiffharness;

namespace {

using SampleFn = std::function<uint32_t(uint32_t x, uint32_t y, uint32_t k)>;

// A seed of any depth: samples packed most significant bit first below 8 bits, host order for
// 16 and 32 bits.
Seed Make(uint32_t w, uint32_t h, uint16_t spp, uint16_t bps, uint16_t photometric, const SampleFn& f) {
    Seed s;
    s.Width = w;
    s.Height = h;
    s.Spp = spp;
    s.Bps = bps;
    s.Photometric = photometric;
    // Rows are rounded up to whole bytes and zeroed first, because depths below 8 OR their bits
    // in. For example, 43 pixels of 12 bits take (516 + 7) / 8 = 65 bytes.
    size_t row = (size_t(w) * spp * bps + 7) / 8;
    s.Samples.assign(row * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t k = 0; k < spp; ++k) {
                uint32_t v = f(x, y, k);
                size_t idx = size_t(x) * spp + k;
                uint8_t* r = &s.Samples[y * row];
                if (bps == 16) std::memcpy(r + 2 * idx, &v, 2);  // little-endian host
                else if (bps == 32) std::memcpy(r + 4 * idx, &v, 4);
                else if (bps == 8) r[idx] = uint8_t(v);
                else
                    for (uint32_t b = 0; b < bps; ++b)
                        if (v >> (bps - 1 - b) & 1) r[(idx * bps + b) / 8] |= uint8_t(0x80 >> ((idx * bps + b) % 8));
            }
    return s;
}

// A fixed hash of position and channel. It gives repeatable, varied samples that the kinds mask
// down to their depth.
uint32_t Mix(uint32_t x, uint32_t y, uint32_t k) {
    uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (k * 0xC2B2AE3Du);
    h ^= h >> 13;
    return h * 0x27D4EB2Fu;
}

// The bit pattern of a float, so that Make can store 32-bit floating-point samples through its
// integer callback.
uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Float sample k of pixel (x, y), 4 bytes per sample in host order.
float FloatAt(const Frame& f, uint32_t x, uint32_t y, uint32_t k) {
    float v;
    std::memcpy(&v, &f.Samples[y * f.RowBytes + 4 * (size_t(x) * f.Spp + k)], 4);
    return v;
}

// Bytes our bitmap must hold for pixel (x, y), and the alpha (-1: none expected).
struct Want {
    // Must have as many bytes as our bitmap's pixel; Compare takes a length mismatch as the wrong
    // pixel format.
    std::vector<uint8_t> Pixel;
    // Compared only when it is 0 or more, and then with our mask.
    int Alpha = -1;
};

// Builds the bytes our reader must give for one pixel from libtiff's samples. The photometric
// picks the rule, and fmt chooses between the native output and the expanded one. Any other
// photometric leaves Pixel empty.
Want Expected(const Frame& f, const TImageParams& p, TImgPixelFormat fmt, uint32_t x, uint32_t y) {
    Want w;
    auto s = [&](uint32_t k) { return SampleAt(f, x, y, k); };
    auto grey = [&](uint8_t g) { w.Pixel = {g, g, g}; };
    switch (f.Photometric) {
        case 5: {  // CMYK: 255 minus the ink, through the converter unless native
            uint8_t cmyk[4];
            // 16-bit ink keeps its high byte, and the result is 255 minus the ink: ink 0x30
            // becomes 0xCF. The converter receives our params, so the expected colour follows the
            // same settings the reader used.
            for (uint32_t k = 0; k < 4; ++k) cmyk[k] = uint8_t(255 - (f.Bps == 16 ? s(k) >> 8 : s(k)));
            if (fmt == pxCMYK) w.Pixel.assign(cmyk, cmyk + 4);
            else {
                w.Pixel.resize(3);
                ImgDefaultConvertColor(cmyk, cmsCMYK, w.Pixel.data(), cmsBGR, 1, &p);
            }
            // The fifth sample is the unassociated alpha set by the cmyk_alpha seed, taken
            // unscaled.
            if (f.Spp >= 5) w.Alpha = int(s(4));
            break;
        }
        case 8: {  // through the colour-management library (its accuracy is judged against tificc)
            // The raw L, a and b bytes go straight to the same Lab conversion the reader uses.
            uint8_t lab[3] = {uint8_t(s(0)), uint8_t(s(1)), uint8_t(s(2))};
            w.Pixel.resize(3);
            EXPECT_TRUE(TiffLabToBgr(lab, w.Pixel.data(), 1, &p));
            break;
        }
        case 2:
            if (f.Spp == 1 && f.Bps == 16) {  // 5-5-5
                uint32_t v = s(0);
                // Five bits per channel, the low five first in the B, G, R output, each multiplied
                // by 8: 0x7FFF gives 248 in every byte.
                w.Pixel = {uint8_t((v & 31) * 8), uint8_t(((v >> 5) & 31) * 8), uint8_t((v >> 10) * 8)};
            } else if (f.Bps == 32) {
                // Negative floats become 0 before the fixed power is applied.
                auto g = [](float v) { return std::pow(std::max(double(v), 0.0), 0.4547069271758437); };
                if (fmt == px48RGB) {
                    w.Pixel.resize(6);
                    for (uint32_t k = 0; k < 3; ++k) {
                        // 16-bit output is capped at 65535 and truncated, stored in R, G, B order.
                        uint16_t v = uint16_t(std::min(g(FloatAt(f, x, y, k)) * 65535.0, 65535.0));
                        std::memcpy(&w.Pixel[2 * k], &v, 2);
                    }
                } else {
                    // 8-bit output is rounded and clamped, and written from k = 2 down so the
                    // bytes come out B, G, R.
                    for (int k = 2; k >= 0; --k)
                        w.Pixel.push_back(uint8_t(std::clamp(std::lround(g(FloatAt(f, x, y, uint32_t(k))) * 255.0), 0L, 255L)));
                }
            } else {  // short RGB samples, scaled to 8 bits
                // Short RGB samples are scaled like grey (×17 for 4 bits, ×85 for 2 bits), and an
                // alpha sample is scaled the same way.
                uint32_t mul = f.Bps == 4 ? 17 : f.Bps == 2 ? 85 : 1;
                w.Pixel = {uint8_t(s(2) * mul), uint8_t(s(1) * mul), uint8_t(s(0) * mul)};
                if (f.Spp == 4) w.Alpha = int(s(3) * mul);
            }
            break;
        case 0:
        case 1: {
            if (f.Bps == 32) {
                float v = FloatAt(f, x, y, 0);
                // px32f keeps the float bits as they are. Otherwise the value is clamped to 0..1
                // and rounded: 0.5 gives 127.5, which lround makes 128.
                if (fmt == px32f) {
                    w.Pixel.resize(4);
                    std::memcpy(w.Pixel.data(), &v, 4);
                } else {
                    grey(uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
                }
                break;
            }
            uint32_t v = s(0);
            if (f.Bps == 12) {
                // WhiteIsZero is undone against 4095 before scaling. px16g multiplies by 16, so
                // 4095 becomes 65520; 8-bit output keeps the top 8 of the 12 bits.
                if (f.Photometric == 0) v = 4095 - v;
                if (fmt == px16g) {
                    uint16_t g = uint16_t(v * 16);
                    w.Pixel.resize(2);
                    std::memcpy(w.Pixel.data(), &g, 2);
                } else {
                    grey(uint8_t(v >> 4));
                }
                break;
            }
            uint32_t mul = f.Bps == 4 ? 17 : f.Bps == 2 ? 85 : 1;
            uint8_t g = uint8_t(v * mul);
            grey(f.Photometric == 0 ? uint8_t(255 - g) : g);
            // The second sample is alpha, scaled like the grey value and cut to a byte.
            if (f.Spp >= 2) w.Alpha = int(uint8_t(s(1) * mul));
            break;
        }
    }
    return w;
}

// Walks every pixel and checks the byte length, the bytes, then the alpha. The first mismatch is
// reported with both pixels in hex.
std::string Compare(const Frame& f, const OurFrame& o) {
    if (o.Abort) return "our reader set the abort flag";
    const TImgBitmap& b = o.Bitmap;
    if (uint32_t(b.Width()) != f.Width || uint32_t(b.Height()) != f.Height) return "size differs";
    // Bytes per pixel of our bitmap; Expected must produce exactly this many.
    const size_t bpp = size_t(b.BitCount() / 8);
    for (uint32_t y = 0; y < f.Height; ++y)
        for (uint32_t x = 0; x < f.Width; ++x) {
            Want w = Expected(f, o.Params, b.PixelFormat(), x, y);
            if (w.Pixel.size() != bpp) return "pixel format " + std::to_string(b.PixelFormat());
            if (std::memcmp(b.Scanline(int32_t(y)) + bpp * x, w.Pixel.data(), bpp) != 0)
            {
                std::string m = "pixel differs at " + std::to_string(x) + "," + std::to_string(y) + ": ours";
                // Room for " xx" and the terminating zero.
                char hex[8];
                for (size_t i = 0; i < bpp; ++i) { snprintf(hex, sizeof hex, " %02x", b.Scanline(int32_t(y))[bpp * x + i]); m += hex; }
                m += " want";
                for (size_t i = 0; i < bpp; ++i) { snprintf(hex, sizeof hex, " %02x", w.Pixel[i]); m += hex; }
                return m;
            }
            if (w.Alpha >= 0 && (!o.Mask || o.Mask->GetPixel(int32_t(x), int32_t(y)) != w.Alpha))
                return "alpha differs at " + std::to_string(x) + "," + std::to_string(y);
        }
    return {};
}

// One picture to test: its seed, the tiffcp compressions to try (":2" and ":3" select a
// predictor), and whether a plane-by-plane layout is added.
struct Kind {
    std::string Name;
    Seed Image;
    std::vector<std::string> Compressions;
    bool Planar = false;  // also written plane by plane
};

// tiffcp layouts: strips of 7 rows little-endian; 32 x 16 tiles big-endian; one strip per image
// (100000 rows is more than any seed has) big-endian BigTIFF.
const std::vector<std::vector<std::string>> kLayouts = {
    {"-r", "7", "-L"}, {"-t", "-w", "32", "-l", "16", "-B"}, {"-r", "100000", "-B", "-8"}};

std::vector<Kind> Kinds() {
    // The fourth ink (black) is a gradient, not hashed.
    auto ink = [](uint32_t x, uint32_t y, uint32_t k) { return k == 3 ? (x * 5 + y) & 255 : Mix(x, y, k) & 255; };
    std::vector<Kind> k;
    k.push_back({"cmyk", Make(45, 29, 4, 8, 5, ink), {"none", "lzw:2", "zip", "packbits"}, true});
    Seed cmyka = Make(37, 21, 5, 8, 5, ink);
    // The fifth sample is declared as unassociated alpha.
    cmyka.Extra = {2};
    k.push_back({"cmyk_alpha", cmyka, {"none", "lzw", "zip:2"}});
    k.push_back({"cmyk16", Make(33, 19, 4, 16, 5, [](uint32_t x, uint32_t y, uint32_t c) { return Mix(x, y, c) & 0xFFFF; }),
                 {"none", "lzw:2", "zip"}});
    k.push_back({"cielab", Make(41, 23, 3, 8, 8, [](uint32_t x, uint32_t y, uint32_t c) {
                     return c == 0 ? (x * 6 + y) & 255 : Mix(x, y, c) & 255; }),
                 {"none", "lzw", "zip:2"}, true});
    k.push_back({"rgb555", Make(39, 17, 1, 16, 2, [](uint32_t x, uint32_t y, uint32_t) { return Mix(x, y, 0) & 0x7FFF; }),
                 {"none", "lzw", "packbits"}});
    k.push_back({"grey12", Make(43, 19, 1, 12, 1, [](uint32_t x, uint32_t y, uint32_t) { return Mix(x, y, 0) & 4095; }),
                 {"none", "lzw", "zip"}});
    // WhiteIsZero 12-bit is tried uncompressed only.
    k.push_back({"grey12_wiz", Make(21, 11, 1, 12, 0, [](uint32_t x, uint32_t y, uint32_t) { return (x * 97 + y * 13) & 4095; }),
                 {"none"}});
    k.push_back({"rgb4", Make(35, 21, 3, 4, 2, [](uint32_t x, uint32_t y, uint32_t c) { return Mix(x, y, c) & 15; }),
                 {"none", "lzw", "packbits"}});
    k.push_back({"rgba2", Make(29, 13, 4, 2, 2, [](uint32_t x, uint32_t y, uint32_t c) { return Mix(x, y, c) & 3; }),
                 {"none", "zip"}});
    k.push_back({"greyalpha4", Make(31, 15, 2, 4, 1, [](uint32_t x, uint32_t y, uint32_t c) { return Mix(x, y, c) & 15; }),
                 {"none", "lzw"}});
    // Floats from 0 to 1 in steps of 0.001, so the clamps and the power in Expected see in-range
    // values.
    auto fl = [](uint32_t x, uint32_t y, uint32_t c) { return FloatBits(float(Mix(x, y, c) % 1001) / 1000.0f); };
    Seed fgrey = Make(37, 19, 1, 32, 1, fl);
    fgrey.SampleFormat = 3;
    k.push_back({"float_grey", fgrey, {"none", "zip:3", "lzw:3"}});
    Seed frgb = Make(29, 17, 3, 32, 2, fl);
    frgb.SampleFormat = 3;
    k.push_back({"float_rgb", frgb, {"none", "zip:3", "lzw:3"}});
    return k;
}

// For each kind: write the seed through libtiff, copy it with tiffcp in every compression and
// layout, then require that our reading, both expanded and native, equals libtiff's samples mapped
// by Expected.
TEST(TiffColour, ConversionsMatchLibtiff) {
    ORV_REQUIRE_PEER("tiffcp");
    for (const Kind& kind : Kinds()) {
        std::string seed = orvtest::tempDir() + "/colour_seed_" + kind.Name + ".tif";
        ASSERT_TRUE(WriteSeed(seed, kind.Image)) << kind.Name;
        std::vector<std::vector<std::string>> layouts = kLayouts;
        if (kind.Planar) layouts.push_back({"-r", "5", "-p", "separate", "-B"});
        for (const std::string& comp : kind.Compressions)
            for (size_t l = 0; l < layouts.size(); ++l) {
                SCOPED_TRACE(kind.Name + " " + comp + " layout " + std::to_string(l));
                // One output path per kind, overwritten by each compression and layout.
                std::string out = orvtest::tempDir() + "/colour_" + kind.Name + ".tif";
                std::vector<std::string> argv = {"tiffcp", "-c", comp};
                argv.insert(argv.end(), layouts[l].begin(), layouts[l].end());
                argv.insert(argv.end(), {seed, out});
                auto r = orvtest::run(argv);
                ASSERT_EQ(r.exitCode, 0) << r.err;
                // libtiff hands the samples of big-endian floating-point predictor files back in
                // the file's byte order; every variant must decode to the seed's values anyway.
                std::vector<Frame> ref = ReadFrames(kind.Image.SampleFormat == 3 ? seed : out);
                ASSERT_EQ(ref.size(), 1u);
                ASSERT_TRUE(ref[0].Ok);
                std::vector<uint8_t> bytes = ReadBytes(out);
                // With native set, Expected gets the native formats (pxCMYK, px16g, px48RGB,
                // px32f) from the bitmap's own pixel format.
                for (bool native : {false, true}) {
                    auto ours = ReadOurs(bytes, 0, native);
                    EXPECT_FALSE(ours->Params.TIFF_FrameIncomplete);
                    EXPECT_EQ(Compare(ref[0], *ours), "") << (native ? "native" : "");
                }
            }
    }
}

// Subsampled YCbCr (and not subsampled) against libtiff's own YCbCr to RGB conversion.
TEST(TiffColour, YCbCrSubsamplingsMatchLibtiff) {
    ORV_REQUIRE_PEER("tiffcp");
    const uint32_t w = 36, h = 20;
    // The width of 36 is a multiple of 1, 2 and 4, and the height of 20 a multiple of 1 and 2, so
    // every data unit is full.
    for (auto [sh, sv] : std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {2, 1}, {2, 2}, {4, 2}, {4, 1}}) {
        SCOPED_TRACE(std::to_string(sh) + "x" + std::to_string(sv));
        // Smooth colours, so that a chroma sample shared by a unit differs little inside it.
        auto rgb = [&](uint32_t x, uint32_t y, int k) {
            return k == 0 ? 40 + x * 5 : k == 1 ? 60 + y * 8 : 200 - (x + y) * 2;
        };
        Seed s;
        s.Width = w;
        s.Height = h;
        s.Spp = 3;
        s.Bps = 8;
        s.Photometric = 6;
        s.SubH = sh;
        s.SubV = sv;
        // Each data unit holds its sh × sv luma samples in order, then one Cb and one Cr averaged
        // over the unit. A 4 x 2 unit takes 10 bytes, and 9 units span a row.
        for (uint32_t uy = 0; uy < h; uy += sv)
            for (uint32_t ux = 0; ux < w; ux += sh) {
                double cb = 0, cr = 0;
                for (uint32_t j = 0; j < sv; ++j)
                    for (uint32_t i = 0; i < sh; ++i) {
                        double r = rgb(ux + i, uy + j, 0), g = rgb(ux + i, uy + j, 1), b = rgb(ux + i, uy + j, 2);
                        s.Samples.push_back(uint8_t(std::lround(0.299 * r + 0.587 * g + 0.114 * b)));
                        cb += -0.168736 * r - 0.331264 * g + 0.5 * b + 128;
                        cr += 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
                    }
                s.Samples.push_back(uint8_t(std::lround(cb / (sh * sv))));
                s.Samples.push_back(uint8_t(std::lround(cr / (sh * sv))));
            }
        // tiffcp does not copy subsampled images: the files are built here, strips of 4 rows.
        const size_t unitsAcross = (w + sh - 1) / sh, unitBytes = size_t(sh) * sv + 2;
        // A strip holds 4 rows, that is 4 / sv unit rows. For 2 x 2 this gives 18 units × 6 bytes
        // × 2 = 216 bytes, so 1080 bytes make 5 strips.
        const size_t stripBytes = unitsAcross * unitBytes * (4 / sv);
        for (int variant = 0; variant < 4; ++variant) {
            const bool le = variant % 2 == 0;
            // The four variants are little- and big-endian, each uncompressed and with zlib
            // Deflate (compression 8).
            const uint16_t comp = variant < 2 ? 1 : 8;
            SCOPED_TRACE(std::string(le ? "LE " : "BE ") + (comp == 1 ? "none" : "deflate"));
            TiffBuilder b(le);
            std::vector<uint64_t> offs, counts;
            for (size_t at = 0; at < s.Samples.size(); at += stripBytes) {
                std::vector<uint8_t> strip(s.Samples.begin() + long(at),
                                           s.Samples.begin() + long(std::min(at + stripBytes, s.Samples.size())));
                if (comp == 8) {
                    std::vector<uint8_t> z(compressBound(strip.size()));
                    uLongf zl = z.size();
                    compress(z.data(), &zl, strip.data(), strip.size());
                    z.resize(zl);
                    strip = z;
                }
                // The strips are appended as blobs before the IFD, so their offsets are known when
                // the strip tags are filled in.
                offs.push_back(b.Blob(strip));
                counts.push_back(strip.size());
            }
            auto& d = b.NewIfd();
            b.Long(d, 256, {w});
            b.Long(d, 257, {h});
            b.Short(d, 258, {8, 8, 8});
            b.Short(d, 259, {comp});
            b.Short(d, 262, {6});
            b.Long(d, 273, offs);
            b.Short(d, 277, {3});
            b.Long(d, 278, {4});
            b.Long(d, 279, counts);
            // YCbCrSubSampling: the horizontal and vertical factors of the data units.
            b.Short(d, 530, {sh, sv});
            std::vector<uint8_t> file = b.Build();
            std::string out = orvtest::tempDir() + "/ycbcr.tif";
            orvtest::writeFile(out, std::string(file.begin(), file.end()));
            uint32_t rw = 0, rh = 0;
            // libtiff's RGBA words keep red in the low byte, so red is compared with our p[2] and
            // blue with p[0].
            std::vector<uint32_t> ref = ReadRgba(out, rw, rh);
            ASSERT_EQ(ref.size(), size_t(w) * h);
            auto ours = ReadOurs(ReadBytes(out), 0);
            ASSERT_FALSE(ours->Abort);
            EXPECT_FALSE(ours->Params.TIFF_FrameIncomplete);
            int worst = 0;
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t px = ref[y * w + x];
                    const uint8_t* p = ours->Bitmap.Scanline(int32_t(y)) + 3 * x;
                    worst = std::max({worst, std::abs(int(p[2]) - int(px & 255)), std::abs(int(p[1]) - int(px >> 8 & 255)),
                                      std::abs(int(p[0]) - int(px >> 16 & 255))});
                }
            // A tolerance of 2 leaves room for rounding and for how each reader spreads the shared
            // chroma.
            EXPECT_LE(worst, 2);
        }
    }
}

// CIELab samples of a picture of known sRGB colours (every colour of a 6-level cube and a grey
// ramp), made here by the textbook sRGB to Lab formulas: without a WhitePoint tag relative to
// D50 with the Bradford-adapted primaries (as Adobe's TIFF note has it), with the tag relative
// to D65 and the plain sRGB primaries. Our RGB must be as near the known colours as libtiff's
// RGBA reading of the same file is.
TEST(TiffColour, CieLabComesBackAsTheKnownColours) {
    // 216 cube colours and 52 grey steps make 268 colours. In a width of 36 that is 8 rows, and
    // the 20 spare cells repeat the last colour through the min below.
    std::vector<std::array<int, 3>> known;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b) known.push_back({r * 51, g * 51, b * 51});
    for (int v = 0; v < 256; v += 5) known.push_back({v, v, v});
    // lin decodes sRGB to linear light, and f is the Lab curve with its linear part below
    // 216/24389.
    auto lin = [](double c) { c /= 255.0; return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    const uint32_t w = 36, h = uint32_t((known.size() + w - 1) / w);
    for (bool d65 : {false, true}) {
        SCOPED_TRACE(d65 ? "D65, WhitePoint tag" : "D50, no WhitePoint tag");
        // sRGB to XYZ, and the white the Lab values are relative to.
        const double m50[9] = {0.4360747, 0.3850649, 0.1430804, 0.2225045, 0.7168786,
                               0.0606169, 0.0139322, 0.0971045, 0.7141733};
        const double m65[9] = {0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522,
                               0.0721750, 0.0193339, 0.1191920, 0.9503041};
        const double* m = d65 ? m65 : m50;
        // The X and Z divisors are the white the Lab values are taken relative to: D50 without the
        // tag, D65 with it.
        const double wx = d65 ? 0.95047 : 0.9642, wz = d65 ? 1.08883 : 0.8249;
        Seed s = Make(w, h, 3, 8, 8, [&](uint32_t x, uint32_t y, uint32_t k) -> uint32_t {
            const size_t i = std::min(size_t(y) * w + x, known.size() - 1);
            const double R = lin(known[i][0]), G = lin(known[i][1]), B = lin(known[i][2]);
            const double X = (m[0] * R + m[1] * G + m[2] * B) / wx;
            const double Y = m[3] * R + m[4] * G + m[5] * B;
            const double Z = (m[6] * R + m[7] * G + m[8] * B) / wz;
            const double L = 116 * f(Y) - 16, a = 500 * (f(X) - f(Y)), bb = 200 * (f(Y) - f(Z));
            // L is stored as L × 255 / 100, while a and b are signed and kept as two's-complement
            // bytes. White gives L = 100, stored as 255, with a and b near 0.
            const double v = k == 0 ? L * 255.0 / 100.0 : k == 1 ? a : bb;
            const long q = std::clamp(std::lround(v), k == 0 ? 0L : -128L, k == 0 ? 255L : 127L);
            return uint32_t(q) & 255;
        });
        if (d65) s.WhitePoint = {0.3127f, 0.3290f};
        const std::string path = orvtest::tempDir() + "/lab_known.tif";
        ASSERT_TRUE(WriteSeed(path, s));
        uint32_t rw = 0, rh = 0;
        std::vector<uint32_t> lt = ReadRgba(path, rw, rh);
        ASSERT_EQ(lt.size(), size_t(w) * h);
        auto ours = ReadOurs(ReadBytes(path), 0);
        ASSERT_FALSE(ours->Abort);
        double oursSum = 0, ltSum = 0;
        int oursWorst = 0, ltWorst = 0;
        for (size_t i = 0; i < known.size(); ++i) {
            const uint32_t x = uint32_t(i % w), y = uint32_t(i / w);
            const uint8_t* p = ours->Bitmap.Scanline(int32_t(y)) + 3 * x;
            for (int k = 0; k < 3; ++k) {
                // Our bitmap is B, G, R, so channel k sits at p[2 - k]; libtiff's word has channel
                // k at bits 8k.
                const int e = std::abs(int(p[2 - k]) - known[i][size_t(k)]);
                const int el = std::abs(int(lt[size_t(y) * w + x] >> (8 * k) & 255) - known[i][size_t(k)]);
                oursSum += e;
                ltSum += el;
                oursWorst = std::max(oursWorst, e);
                ltWorst = std::max(ltWorst, el);
            }
        }
        const double n = 3.0 * double(known.size());
        std::printf("CIELab %s: ours mean %.2f worst %d, libtiff mean %.2f worst %d\n", d65 ? "D65" : "D50",
                    oursSum / n, oursWorst, ltSum / n, ltWorst);
        // The test passes when our mean and worst error are no larger than libtiff's on the same
        // file.
        EXPECT_LE(oursSum / n, ltSum / n);
        EXPECT_LE(oursWorst, ltWorst);
    }
}

// CIELab frames (8 bits; strips, tiles and planes, three compressions, several frames in one
// file) against liblcms2's own tificc turning the same file into sRGB: every sample within 2
// levels. The pictures: every colour of a 6-level sRGB cube and a grey ramp, and samples spread
// over the whole Lab range (colours outside sRGB's gamut included).
TEST(TiffColour, CieLabAgreesWithTificc) {
    for (const char* peer : {"tiffcp", "tificc"}) ORV_REQUIRE_PEER(peer);
    auto lin = [](double c) { c /= 255.0; return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    std::vector<std::array<int, 3>> known;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b) known.push_back({r * 51, g * 51, b * 51});
    for (int v = 0; v < 256; v += 5) known.push_back({v, v, v});
    const uint32_t w = 36, h = uint32_t((known.size() + w - 1) / w);
    const double m50[9] = {0.4360747, 0.3850649, 0.1430804, 0.2225045, 0.7168786, 0.0606169, 0.0139322, 0.0971045, 0.7141733};
    Seed cube = Make(w, h, 3, 8, 8, [&](uint32_t x, uint32_t y, uint32_t k) -> uint32_t {
        const size_t i = std::min(size_t(y) * w + x, known.size() - 1);
        const double R = lin(known[i][0]), G = lin(known[i][1]), B = lin(known[i][2]);
        const double X = (m50[0] * R + m50[1] * G + m50[2] * B) / 0.9642, Y = m50[3] * R + m50[4] * G + m50[5] * B,
                     Z = (m50[6] * R + m50[7] * G + m50[8] * B) / 0.8249;
        const double v = k == 0 ? (116 * f(Y) - 16) * 255.0 / 100.0 : k == 1 ? 500 * (f(X) - f(Y)) : 200 * (f(Y) - f(Z));
        return uint32_t(std::clamp(std::lround(v), k == 0 ? 0L : -128L, k == 0 ? 255L : 127L)) & 255;
    });
    // Hashed a and b bytes cover the whole signed range, including colours sRGB cannot show.
    Seed spread = Make(53, 29, 3, 8, 8, [](uint32_t x, uint32_t y, uint32_t c) {
        return c == 0 ? (x * 5 + y * 3) & 255 : Mix(x, y, c) & 255;
    });
    const std::string dir = orvtest::tempDir();
    struct Layout {
        const char* what;
        std::vector<std::string> tiffcp;
    } layouts[] = {{"strips of 7 rows, LZW", {"-c", "lzw", "-r", "7"}},
                   {"tiles of 16 x 16, Deflate", {"-c", "zip", "-t", "-w", "16", "-l", "16"}},
                   {"planes of strips of 5 rows", {"-c", "none", "-p", "separate", "-r", "5"}}};
    for (const auto& [name, seed] : {std::pair<const char*, const Seed&>{"cube", cube}, {"spread", spread}}) {
        const std::string seedPath = dir + "/lab_" + name + "_seed.tif";
        ASSERT_TRUE(WriteSeed(seedPath, seed));
        for (const Layout& l : layouts) {
            SCOPED_TRACE(std::string(name) + ", " + l.what);
            // Two frames, so that the second is read after the first.
            const std::string in = dir + "/lab_" + name + ".tif", out = dir + "/lab_" + name + "_srgb.tif";
            std::vector<std::string> cp = {"tiffcp"};
            cp.insert(cp.end(), l.tiffcp.begin(), l.tiffcp.end());
            // Giving the seed twice makes a file of two identical frames.
            cp.insert(cp.end(), {seedPath, seedPath, in});
            auto r = orvtest::run(cp);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // tificc reads planes only uncompressed: libtiff's tiffcp interleaves them for it.
            std::string peerIn = in;
            // Only the planar layout has "-p" as its third argument; the other two have "-r" and
            // "-t" there.
            if (l.tiffcp[2] == "-p") {
                peerIn = in + ".contig.tif";
                r = orvtest::run({"tiffcp", "-p", "contig", "-c", "none", in, peerIn});
                ASSERT_EQ(r.exitCode, 0) << r.err;
            }
            // "-i*Lab" makes tificc read the input as Lab and write sRGB samples, which ReadFrames
            // then gives back as three samples.
            r = orvtest::run({"tificc", "-i*Lab", peerIn, out});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            std::vector<Frame> peer = ReadFrames(out);
            ASSERT_EQ(peer.size(), 2u);
            const std::vector<uint8_t> bytes = ReadBytes(in);
            for (int32_t frame = 0; frame < 2; ++frame) {
                ASSERT_TRUE(peer[size_t(frame)].Ok);
                ASSERT_EQ(peer[size_t(frame)].Spp, 3);
                // The same Lab file, frame by frame, against tificc's output for that frame.
                auto ours = ReadOurs(bytes, frame);
                ASSERT_FALSE(ours->Abort);
                int worst = 0;
                for (uint32_t y = 0; y < seed.Height; ++y)
                    for (uint32_t x = 0; x < seed.Width; ++x) {
                        const uint8_t* p = ours->Bitmap.Scanline(int32_t(y)) + 3 * x;
                        for (uint32_t k = 0; k < 3; ++k)
                            worst = std::max(worst, std::abs(int(p[2 - k]) - int(SampleAt(peer[size_t(frame)], x, y, k))));
                    }
                EXPECT_LE(worst, 2) << "frame " << frame;
            }
        }
    }
}

}  // namespace
