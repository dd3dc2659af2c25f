/*
 * Wraps libtiff for tests. It reads every directory of a file into Frame records of unpacked
 * sample bytes, reads a file as RGBA through libtiff's converter, writes single-strip files from a
 * Seed or from already-encoded bits, and reads back one raw strip. ReadFrame turns tiled,
 * contiguous-strip and separate-plane layouts into one interleaved, top-to-bottom buffer with
 * RowBytes bytes per row. The generators at the end build Seed images from a fixed integer mix, so
 * output is the same on every run and can be compared byte for byte.
 */
#include "tiff_harness.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace tiffharness {

namespace {
// The global instance's constructor runs during static initialization, before any test calls
// libtiff, so warnings and errors from damaged files are not printed.
struct Quiet {
    Quiet() {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
    }
} quiet;

// Fills f from the current directory and decodes its pixels into f.Samples. Returns false when a
// read fails or the layout is tiled with separate planes, or has separate planes and Bps not a
// multiple of 8. Width, height and photometric keep whatever f held if their tags are absent; the
// other fields fall back to libtiff defaults.
bool ReadFrame(TIFF* t, Frame& f) {
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &f.Width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &f.Height);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &f.Spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &f.Bps);
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &v16)) f.Photometric = v16;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &f.Planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &f.Compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &f.FillOrder);
    uint16_t *r, *g, *b;
    if (f.Photometric == PHOTOMETRIC_PALETTE && TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) {
        // The colormap has 2^Bps entries per channel, so Bps 4 copies 16 values from each of r, g
        // and b.
        size_t n = size_t(1) << f.Bps;
        f.Red.assign(r, r + n);
        f.Green.assign(g, g + n);
        f.Blue.assign(b, b + n);
    }
    if (f.Compression == COMPRESSION_JPEG && f.Photometric == PHOTOMETRIC_YCBCR) {
        // libjpeg turns the YCbCr samples into RGB (upsampling subsampled chroma on the way).
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        // Photometric now describes the RGB samples the decoder returns, not the stored YCbCr.
        f.Photometric = PHOTOMETRIC_RGB;
    }
    // Rows are rounded up to whole bytes: width 10 at 1 bit and 1 sample gives (10+7)/8 = 2 bytes.
    f.RowBytes = (size_t(f.Width) * f.Spp * f.Bps + 7) / 8;
    f.Samples.assign(f.RowBytes * f.Height, 0);
    const bool separate = f.Planar == PLANARCONFIG_SEPARATE && f.Spp > 1;
    const size_t bytesPerSample = f.Bps / 8;
    if (TIFFIsTiled(t)) {
        uint32_t tw = 0, tl = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
        if (separate) return false;
        std::vector<uint8_t> buf(TIFFTileSize(t));
        // Edge tiles are decoded at full tile width, so only the part inside the image row is
        // copied. With width 100, tiles 64 wide and 8-bit grey, the second tile starts at xb = 64
        // and copies min(64, 36) = 36 bytes.
        size_t tileRow = (size_t(tw) * f.Spp * f.Bps + 7) / 8;
        for (uint32_t y = 0; y < f.Height; y += tl)
            for (uint32_t x = 0; x < f.Width; x += tw) {
                if (TIFFReadTile(t, buf.data(), x, y, 0, 0) < 0) return false;
                size_t xb = (size_t(x) * f.Spp * f.Bps) / 8;
                size_t n = std::min(tileRow, f.RowBytes - xb);
                // Rows of the bottom tile that fall below Height are skipped.
                for (uint32_t r = 0; r < tl && y + r < f.Height; ++r)
                    std::memcpy(&f.Samples[(y + r) * f.RowBytes + xb], &buf[r * tileRow], n);
            }
        return true;
    }
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
    // Clamped to Height so a missing or oversized RowsPerStrip means one strip for the whole
    // image, and y += rps takes a single step.
    rps = std::min(rps, f.Height);
    std::vector<uint8_t> buf(TIFFStripSize(t));
    if (!separate) {
        for (uint32_t s = 0, y = 0; y < f.Height; ++s, y += rps) {
            tmsize_t n = TIFFReadEncodedStrip(t, s, buf.data(), -1);
            if (n < 0) return false;
            size_t rows = std::min(rps, f.Height - y);
            // The copy is capped at both the decoded byte count and the strip's rows. With height
            // 10 and rps 4 the strips hold 4, 4 and 2 rows, so the last one writes 2 * RowBytes
            // bytes.
            std::memcpy(&f.Samples[y * f.RowBytes], buf.data(), std::min<size_t>(size_t(n), rows * f.RowBytes));
        }
        return true;
    }
    if (f.Bps % 8) return false;
    // Separate planes store every strip of sample 0, then every strip of sample 1, and so on, so
    // plane k's strip s has index k * stripsPerPlane + s.
    uint32_t stripsPerPlane = TIFFNumberOfStrips(t) / f.Spp;
    for (uint16_t k = 0; k < f.Spp; ++k)
        for (uint32_t s = 0, y = 0; y < f.Height; ++s, y += rps) {
            tmsize_t n = TIFFReadEncodedStrip(t, k * stripsPerPlane + s, buf.data(), -1);
            if (n < 0) return false;
            size_t rows = std::min(rps, f.Height - y);
            // Each plane sample goes to slot x * Spp + k of the interleaved row. With Spp 3 at 8
            // bits, x = 2 and k = 1 land at byte 7 of the row.
            for (size_t r = 0; r < rows; ++r)
                for (uint32_t x = 0; x < f.Width; ++x)
                    std::memcpy(&f.Samples[(y + r) * f.RowBytes + (size_t(x) * f.Spp + k) * bytesPerSample],
                                &buf[(r * f.Width + x) * bytesPerSample], bytesPerSample);
        }
    (void)v32;
    return true;
}
}  // namespace

// Appends a Frame for each directory, even when its decode fails, with Ok marking success.
// TIFFReadDirectory moves to the next directory and returns 0 after the last one. An empty result
// means the open failed.
std::vector<Frame> ReadFrames(const std::string& Path) {
    std::vector<Frame> out;
    TIFF* t = TIFFOpen(Path.c_str(), "r");
    if (!t) return out;
    do {
        Frame f;
        f.Ok = ReadFrame(t, f);
        out.push_back(std::move(f));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return out;
}

// Decodes only the first directory through libtiff's RGBA path, oriented top-left, with one packed
// uint32 per pixel. Width and Height are outputs. Returns empty when the open or the conversion
// fails.
std::vector<uint32_t> ReadRgba(const std::string& Path, uint32_t& Width, uint32_t& Height) {
    std::vector<uint32_t> out;
    TIFF* t = TIFFOpen(Path.c_str(), "r");
    if (!t) return out;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &Width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &Height);
    out.resize(size_t(Width) * Height);
    if (!TIFFReadRGBAImageOriented(t, Width, Height, out.data(), ORIENTATION_TOPLEFT, 0)) out.clear();
    TIFFClose(t);
    return out;
}

// Writes S uncompressed as one contiguous strip covering all rows, so Samples must be exactly the
// packed image. A palette Seed must supply Red, Green and Blue with 2^Bps entries each.
bool WriteSeed(const std::string& Path, const Seed& S) {
    TIFF* t = TIFFOpen(Path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, S.Width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, S.Height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, S.Spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, S.Bps);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, S.Photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, S.Height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 200.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (!S.Extra.empty()) {
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(S.Extra.size()), S.Extra.data());
    } else if (S.Spp == 4 || S.Spp == 2) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // SampleFormat 1 is TIFF's default unsigned-integer format, so the tag is written only for
    // other values.
    if (S.SampleFormat != 1) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, S.SampleFormat);
    // SubH of zero means no YCbCr subsampling tag is written.
    if (S.SubH) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, S.SubH, S.SubV);
    if (S.WhitePoint.size() == 2) TIFFSetField(t, TIFFTAG_WHITEPOINT, S.WhitePoint.data());
    if (S.Photometric == PHOTOMETRIC_PALETTE)
        TIFFSetField(t, TIFFTAG_COLORMAP, S.Red.data(), S.Green.data(), S.Blue.data());
    bool ok = TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(S.Samples.data()), tmsize_t(S.Samples.size())) >= 0;
    TIFFClose(t);
    return ok;
}

// Writes a 1-sample, 1-bit image whose single strip is Data byte for byte. TIFFWriteRawStrip does
// no encoding, so Data must already be in the given Compression. T4Options is written only for
// CCITT Group 3.
bool WriteRawStrip(const std::string& Path, uint32_t Width, uint32_t Height, uint16_t Compression,
                   uint32_t T4Options, uint16_t Photometric, const std::vector<uint8_t>& Data) {
    TIFF* t = TIFFOpen(Path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, Width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, Height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, Photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, Compression);
    if (Compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, T4Options);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, Height);
    bool ok = TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(Data.data()), tmsize_t(Data.size())) >= 0;
    TIFFClose(t);
    return ok;
}

// Returns strip Strip still encoded. The buffer is sized from STRIPBYTECOUNTS and trimmed to what
// the read returned; the result is empty on open failure, an out-of-range index or a read error.
std::vector<uint8_t> ReadRawStrip(const std::string& Path, uint32_t Strip) {
    std::vector<uint8_t> out;
    TIFF* t = TIFFOpen(Path.c_str(), "r");
    if (!t) return out;
    uint64_t* counts = nullptr;
    if (TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) && Strip < TIFFNumberOfStrips(t)) {
        out.resize(counts[Strip]);
        tmsize_t n = TIFFReadRawStrip(t, Strip, out.data(), tmsize_t(out.size()));
        out.resize(n < 0 ? 0 : size_t(n));
    }
    TIFFClose(t);
    return out;
}

namespace {
// Mixes the coordinates with wrapping unsigned multiplies and xor-shifts, so every seed image is
// fully determined by its size.
uint32_t Hash(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}
}  // namespace

Seed BilevelSeed(uint32_t Width, uint32_t Height) {
    // Text-like blocks, lines and a few noisy pixels: long white runs and short black ones.
    Seed s;
    s.Width = Width;
    s.Height = Height;
    s.Photometric = PHOTOMETRIC_MINISWHITE;
    // Pixels are packed most significant bit first. Under MINISWHITE a set bit is black, so pixel
    // x sets bit 0x80 >> (x % 8) of byte x / 8.
    size_t row = (Width + 7) / 8;
    s.Samples.assign(row * Height, 0);
    for (uint32_t y = 0; y < Height; ++y)
        for (uint32_t x = 0; x < Width; ++x) {
            bool black = false;
            // Text bands are rows where (y / 12) % 3 == 1, with a gap every fifth 7-pixel column
            // group and 10-pixel margins. Within a band, about a third of the 3x3 cells are black.
            if ((y / 12) % 3 == 1 && (x / 7) % 5 != 4 && x > 10 && x + 10 < Width) black = Hash(x / 3, y / 3) % 3 == 0;
            if (y == Height / 2 || x == Width / 3) black = true;
            // About one pixel in 997 is flipped, which breaks up the long runs.
            if (Hash(x, y) % 997 == 0) black = !black;
            if (x == Width - 1 && y % 5 == 0) black = true;  // runs that end at the right edge
            if (black) s.Samples[y * row + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    return s;
}

Seed GreySeed(uint32_t Width, uint32_t Height, uint16_t Bps) {
    Seed s;
    s.Width = Width;
    s.Height = Height;
    s.Bps = Bps;
    s.Photometric = PHOTOMETRIC_MINISBLACK;
    size_t row = (size_t(Width) * Bps + 7) / 8;
    s.Samples.assign(row * Height, 0);
    // The maximum sample value, e.g. 15 for Bps 4 and 65535 for Bps 16.
    uint32_t maxv = (1u << Bps) - 1;
    for (uint32_t y = 0; y < Height; ++y)
        for (uint32_t x = 0; x < Width; ++x) {
            uint32_t v = ((x * 3 + y * 2) + (Hash(x, y) % 5)) % (maxv + 1);
            if (Bps == 16) {
                // 16-bit samples are stored in host byte order.
                uint16_t w = uint16_t(v * 37 + x);
                std::memcpy(&s.Samples[y * row + 2 * x], &w, 2);
            } else if (Bps == 8) {
                s.Samples[y * row + x] = uint8_t(v);
            } else {
                // Sub-byte samples are packed most significant bit first. At Bps 4, x = 3 starts
                // at bit 12, the low nibble of byte 1.
                size_t bit = size_t(x) * Bps;
                for (int k = 0; k < Bps; ++k)
                    if (v & (1u << (Bps - 1 - k)))
                        s.Samples[y * row + (bit + k) / 8] |= uint8_t(0x80 >> ((bit + k) % 8));
            }
        }
    return s;
}

// Reuses GreySeed's values as palette indices. Each 8-bit colour value is scaled by 257 into the
// 16-bit colormap, so 255 becomes 65535.
Seed PaletteSeed(uint32_t Width, uint32_t Height, uint16_t Bps) {
    Seed s = GreySeed(Width, Height, Bps);
    s.Photometric = PHOTOMETRIC_PALETTE;
    for (uint32_t i = 0; i < (1u << Bps); ++i) {
        s.Red.push_back(uint16_t((i * 7 % 256) * 257));
        s.Green.push_back(uint16_t((255 - i) * 257));
        s.Blue.push_back(uint16_t((i * 13 % 256) * 257));
    }
    return s;
}

// Grey and alpha are interleaved, 2 bytes per pixel, and alpha is constant over 4x4 blocks.
// WriteSeed marks the second sample as alpha.
Seed GreyAlphaSeed(uint32_t Width, uint32_t Height) {
    Seed s;
    s.Width = Width;
    s.Height = Height;
    s.Spp = 2;
    s.Bps = 8;
    s.Photometric = PHOTOMETRIC_MINISBLACK;
    for (uint32_t y = 0; y < Height; ++y)
        for (uint32_t x = 0; x < Width; ++x) {
            s.Samples.push_back(uint8_t(x * 3 + y));
            s.Samples.push_back(uint8_t(Hash(x / 4, y / 4)));
        }
    return s;
}

Seed RgbSeed(uint32_t Width, uint32_t Height, uint16_t Spp, uint16_t Bps) {
    Seed s;
    s.Width = Width;
    s.Height = Height;
    s.Spp = Spp;
    s.Bps = Bps;
    s.Photometric = PHOTOMETRIC_RGB;
    const size_t bytes = Bps / 8;
    s.Samples.resize(size_t(Width) * Height * Spp * bytes);
    for (uint32_t y = 0; y < Height; ++y)
        for (uint32_t x = 0; x < Width; ++x)
            for (uint16_t k = 0; k < Spp; ++k) {
                // Channel 0 is a horizontal ramp, channel 1 a vertical ramp, channel 2 a textured
                // pattern, and any further channel is constant over 8x8 blocks.
                uint32_t v = k == 0 ? x * 65535 / Width : k == 1 ? y * 65535 / Height
                           : k == 2 ? ((x ^ y) * 257 + Hash(x, y) % 771) : Hash(x / 8, y / 8);
                size_t at = ((size_t(y) * Width + x) * Spp + k) * bytes;
                // 16-bit samples are stored whole in host order; otherwise only the high byte is
                // kept, so 32768 becomes 128.
                if (bytes == 2) {
                    uint16_t w = uint16_t(v);
                    std::memcpy(&s.Samples[at], &w, 2);
                } else {
                    s.Samples[at] = uint8_t(v >> 8);
                }
            }
    return s;
}

}  // namespace tiffharness
