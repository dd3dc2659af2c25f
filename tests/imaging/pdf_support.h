// Helpers shared by the PDF writer tests: bitmaps, a deterministic builder, object lookup in
// the written text, and the peer programs (qpdf, poppler).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/pdfwriter.h"
#include "tests/support/testenv.h"

namespace pdftest {

// A px1g bitmap whose pixel (x, y) is white when white(x, y).
template <typename F>
TImgBitmap Bilevel(int32_t w, int32_t h, F white) {
    TImgBitmap b;
    EXPECT_TRUE(b.Allocate(w, h, px1g));
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = b.Scanline(y);
        for (int32_t x = 0; x < w; ++x)
            if (white(x, y)) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    return b;
}

// A scanned-text-like page: black blocks of varying widths on white, deterministic.
inline TImgBitmap TextPage(int32_t w, int32_t h, uint32_t seed = 1) {
    return Bilevel(w, h, [seed](int32_t x, int32_t y) {
        uint32_t line = static_cast<uint32_t>(y / 24), col = static_cast<uint32_t>(x / 13);
        uint32_t v = (line * 2654435761u) ^ (col * 40503u) ^ (seed * 97u);
        v ^= v >> 13;
        bool ink = (y % 24) < 16 && (v % 5) < 2 && ((x + static_cast<int32_t>(v)) % 7) != 0;
        return !ink;
    });
}

// A px24RGB bitmap (blue, green, red bytes) from f(x, y) -> 0xRRGGBB.
template <typename F>
TImgBitmap Colour(int32_t w, int32_t h, F rgb) {
    TImgBitmap b;
    EXPECT_TRUE(b.Allocate(w, h, px24RGB));
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = b.Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
            uint32_t c = rgb(x, y);
            row[3 * x] = static_cast<uint8_t>(c);
            row[3 * x + 1] = static_cast<uint8_t>(c >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(c >> 16);
        }
    }
    return b;
}

// A smooth colour gradient.
inline TImgBitmap SmoothColour(int32_t w, int32_t h) {
    return Colour(w, h, [w, h](int32_t x, int32_t y) {
        uint32_t r = static_cast<uint32_t>(x * 255 / (w - 1));
        uint32_t g = static_cast<uint32_t>(y * 255 / (h - 1));
        uint32_t b = static_cast<uint32_t>(128 + 100 * ((x + y) % 64 < 32 ? (x + y) % 32 : 32 - (x + y) % 32) / 32);
        return (r << 16) | (g << 8) | (b > 255 ? 255 : b);
    });
}

// Fixed clock (14 December 2026, 21:55:00, seven hours ahead of UTC) and document ID.
inline void MakeDeterministic(TImgPDFBuilder& b) {
    b.Clock = [] { return TPdfClockReading{TPdfDateTime{2026, 12, 14, 21, 55, 0}, -420}; };
    b.NewDocumentId = [] {
        std::array<uint8_t, 16> id;
        for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x10 + i);
        return id;
    };
}

inline std::string Save(TImgPDFBuilder& b, const std::string& title = {}) {
    TImgPDFMemoryOutput out;
    b.SaveToStream(out, title, {}, {}, {}, {}, {}, TPdfDateTime{});
    return out.Data;
}

// The text of indirect object n between "n 0 obj\n" and "\nendobj" ("" when absent).
inline std::string ObjectText(const std::string& pdf, int n) {
    std::string head = "\n" + std::to_string(n) + " 0 obj\n";
    size_t p = pdf.find(head);
    if (p == std::string::npos) return {};
    p += head.size();
    size_t e = pdf.find("\nendobj\n", p);
    return e == std::string::npos ? std::string() : pdf.substr(p, e - p);
}

// Object text with any stream data cut off (dictionary only).
inline std::string ObjectDict(const std::string& pdf, int n) {
    std::string t = ObjectText(pdf, n);
    size_t s = t.find("\nstream\n");
    return s == std::string::npos ? t : t.substr(0, s);
}

inline std::string WriteTemp(const std::string& name, const std::string& data) {
    std::string path = orvtest::tempDir() + "/" + name;
    orvtest::writeFile(path, data);
    return path;
}

// qpdf --check: exit 0 and no warning.
inline void ExpectQpdfClean(const std::string& path) {
    auto r = orvtest::run({"qpdf", "--check", path});
    EXPECT_EQ(r.exitCode, 0) << path << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << path << "\n" << r.out;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << path << "\n" << r.err;
    EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos) << r.out;
}

// Bytes of a binary PGM/PPM (P5/P6) file: width, height and the samples.
struct Pnm {
    int width = 0, height = 0, channels = 0;
    std::string samples;
};
inline Pnm ReadPnm(const std::string& data) {
    Pnm p;
    size_t pos = 0;
    auto token = [&]() {
        while (pos < data.size() && (isspace(static_cast<unsigned char>(data[pos])) || data[pos] == '#')) {
            if (data[pos] == '#')
                while (pos < data.size() && data[pos] != '\n') ++pos;
            else
                ++pos;
        }
        size_t s = pos;
        while (pos < data.size() && !isspace(static_cast<unsigned char>(data[pos]))) ++pos;
        return data.substr(s, pos - s);
    };
    std::string magic = token();
    p.channels = magic == "P6" ? 3 : magic == "P5" ? 1 : 0;
    p.width = std::stoi(token());
    p.height = std::stoi(token());
    token();  // maxval
    ++pos;
    p.samples = data.substr(pos);
    return p;
}

}  // namespace pdftest
