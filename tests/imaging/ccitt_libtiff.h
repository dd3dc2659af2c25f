// Test-only bridge to libtiff for the codec tests: wraps a coded stream as the single strip of a
// TIFF written by libtiff, decodes it back with libtiff, and collects libtiff's diagnostics.
#pragma once

#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/image/imgstream.h"
#include "tests/support/testenv.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

// libtiff's warnings and errors while a LibtiffLog is alive.
class LibtiffLog {
public:
    LibtiffLog() {
        Messages().clear();
        FOldWarn = TIFFSetWarningHandler(&Handler);
        FOldErr = TIFFSetErrorHandler(&Handler);
    }
    ~LibtiffLog() {
        TIFFSetWarningHandler(FOldWarn);
        TIFFSetErrorHandler(FOldErr);
    }
    static std::vector<std::string>& Messages() {
        static std::vector<std::string> m;
        return m;
    }
    std::string Text() const {
        std::string s;
        for (auto& m : Messages()) s += m + "\n";
        return s;
    }

private:
    static void Handler(const char* module, const char* fmt, va_list ap) {
        char buf[1024];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        Messages().push_back(std::string(module ? module : "") + ": " + buf);
    }
    TIFFErrorHandler FOldWarn;
    TIFFErrorHandler FOldErr;
};

struct RawStripSpec {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint16_t Compression = COMPRESSION_NONE;
    uint16_t BitsPerSample = 1;
    uint16_t SamplesPerPixel = 1;
    uint16_t Photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t FillOrder = FILLORDER_MSB2LSB;
    uint32_t T4Options = 0;  // written only for Compression 3
    bool Write4Options = false;
};

// The tags of a one-strip, contiguous image described by S.
inline void SetOneStripTags(TIFF* t, const RawStripSpec& S) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, S.Width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, S.Height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, S.BitsPerSample);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, S.SamplesPerPixel);
    TIFFSetField(t, TIFFTAG_COMPRESSION, S.Compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, S.Photometric);
    TIFFSetField(t, TIFFTAG_FILLORDER, S.FillOrder);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, S.Height);
}

// Writes Data as the one raw strip of a new TIFF file.
inline std::string WriteRawStripTiff(const std::string& Name, const RawStripSpec& S, const Bytes& Data) {
    std::string path = orvtest::tempDir() + "/" + Name;
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return {};
    SetOneStripTags(t, S);
    if (S.Compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, S.T4Options);
    TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(Data.data()), static_cast<tmsize_t>(Data.size()));
    TIFFClose(t);
    return path;
}

// Decodes strip 0 of a file with libtiff; empty on failure.
inline Bytes LibtiffDecodeStrip(const std::string& Path, tmsize_t* Got = nullptr) {
    TIFF* t = TIFFOpen(Path.c_str(), "r");
    if (!t) return {};
    tmsize_t size = TIFFStripSize(t);
    Bytes out(static_cast<size_t>(size));
    tmsize_t n = TIFFReadEncodedStrip(t, 0, out.data(), size);
    if (Got) *Got = n;
    TIFFClose(t);
    if (n < 0) return {};
    return out;
}

// Raw (still coded) strip 0 of a file, with its fill order tag.
inline Bytes LibtiffRawStrip(const std::string& Path) {
    TIFF* t = TIFFOpen(Path.c_str(), "r");
    if (!t) return {};
    uint64_t* counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    Bytes out(counts ? static_cast<size_t>(counts[0]) : 0);
    if (!out.empty()) TIFFReadRawStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size()));
    TIFFClose(t);
    return out;
}

// Writes an image through libtiff's own encoder (one strip) and returns its raw strip.
inline Bytes LibtiffEncode(const std::string& Name, RawStripSpec S, const Bytes& Pixels, uint16_t Predictor = 1) {
    std::string path = orvtest::tempDir() + "/" + Name;
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return {};
    SetOneStripTags(t, S);
    if (Predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, Predictor);
    if (S.Compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, S.T4Options);
    TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(Pixels.data()), static_cast<tmsize_t>(Pixels.size()));
    TIFFClose(t);
    return LibtiffRawStrip(path);
}

// A bilevel test page (1 = black): text-like strokes, boxes, noise rows, runs of every length
// class; rows are ceil(Width / 8) bytes, bits past the width are 0.
inline Bytes MakeBilevelPage(uint32_t Width, uint32_t Height, uint32_t Seed) {
    const size_t rb = (Width + 7) / 8;
    Bytes img(rb * Height, 0);
    std::mt19937 rng(Seed);
    auto set = [&](uint32_t x, uint32_t y) {
        if (x < Width && y < Height) img[y * rb + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    };
    // boxes
    for (int k = 0; k < 12; ++k) {
        uint32_t x0 = rng() % (Width + 1), y0 = rng() % (Height + 1);
        uint32_t w = rng() % (Width / 2 + 2), h = rng() % (Height / 3 + 2);
        bool fill = rng() % 2;
        for (uint32_t y = y0; y < y0 + h && y < Height; ++y)
            for (uint32_t x = x0; x < x0 + w && x < Width; ++x)
                if (fill || y == y0 || y + 1 == y0 + h || x == x0 || x + 1 == x0 + w) set(x, y);
    }
    // "text": short slanted strokes
    for (int k = 0; k < static_cast<int>(Width * Height / 400); ++k) {
        uint32_t x = rng() % (Width + 1), y = rng() % (Height + 1);
        int len = 2 + rng() % 12, dx = static_cast<int>(rng() % 3) - 1;
        for (int i = 0; i < len; ++i) set(x + i * dx, y + i), set(x + i * dx + 1, y + i);
    }
    // a few pure-noise rows and a row starting black
    for (uint32_t y = 0; y < Height; ++y) {
        if (y % 37 == 5)
            for (uint32_t x = 0; x < Width; ++x)
                if (rng() % 2) set(x, y);
        if (y % 53 == 7) set(0, y);
    }
    if (Height > 2) {  // one all-black row
        for (uint32_t x = 0; x < Width; ++x) set(x, Height / 2);
    }
    for (uint32_t y = 0; y < Height && Width % 8; ++y) img[y * rb + rb - 1] &= static_cast<uint8_t>(0xFF << (8 - Width % 8));
    return img;
}

inline Bytes Inverted(const Bytes& b) {
    Bytes r(b);
    for (auto& x : r) x = static_cast<uint8_t>(~x);
    return r;
}

// Clears the bits past Width in each row (decoders leave them 1).
inline Bytes MaskPadding(Bytes b, uint32_t Width) {
    const size_t rb = (Width + 7) / 8;
    if (Width % 8)
        for (size_t y = 0; y + rb <= b.size(); y += rb) b[y + rb - 1] &= static_cast<uint8_t>(0xFF << (8 - Width % 8));
    return b;
}

inline Bytes StreamBytes(const TImgMemoryStream& S) { return S.Bytes; }

}  // namespace codectest
