// TIFF fixtures made at test time by libtiff's own tools (ppm2tiff, tiffcp, tiffset, tiffinfo):
// multi-page files in every compression, a frame damaged in its coded data, a frame the reader
// refuses. The pages are deterministic patterns from a seed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testenv.h"

namespace tifffix {

struct Page {
    int width = 0, height = 0;
    bool colour = false;
    uint32_t seed = 1;
    bool blank = false;  // paper only: white, or for a colour page paper with its noise
    bool scan = false;   // colour: lines of dark-blue writing and a red stamp on noisy paper
};

// White is a 0 bit in PBM: pixel (x, y) of a bilevel page is black when Ink(x, y).
inline bool Ink(const Page& p, int x, int y) {
    if (p.blank) return false;
    uint32_t v = static_cast<uint32_t>((y / 9) * 2654435761u) ^ static_cast<uint32_t>((x / 7) * 40503u) ^ (p.seed * 97u);
    v ^= v >> 13;
    return (y % 9) < 6 && (v % 3) == 0;
}

inline std::string PbmBytes(const Page& p) {
    std::string s = "P4\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n";
    const int row = (p.width + 7) / 8;
    for (int y = 0; y < p.height; ++y) {
        std::string r(static_cast<size_t>(row), '\0');
        for (int x = 0; x < p.width; ++x)
            if (Ink(p, x, y)) r[static_cast<size_t>(x >> 3)] |= static_cast<char>(0x80 >> (x & 7));
        s += r;
    }
    return s;
}

// A colour scan of a written page: paper with the scanner's noise, writing, a stamp.
inline std::string ScanPpmBytes(const Page& p) {
    std::string s = "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
    uint32_t noise = p.seed * 2654435761u + 1;
    const int cx = p.width * 3 / 4, cy = p.height / 5, rad = std::max(4, std::min(p.width, p.height) / 10);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = static_cast<int>((noise >> 24) % 13) - 6;
            int r = 242 + n, g = 238 + n, b = 228 + n;
            const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            if (!p.blank && Ink(p, x, y) && y > 8 && x > 8)
                r = 20, g = 30, b = 90;
            else if (!p.blank && d2 < rad * rad && d2 > (rad - 5) * (rad - 5))
                r = 200, g = 30, b = 40;
            s.push_back(static_cast<char>(r));
            s.push_back(static_cast<char>(g));
            s.push_back(static_cast<char>(b));
        }
    return s;
}

inline std::string PpmBytes(const Page& p) {
    if (p.scan || p.blank) return ScanPpmBytes(p);
    std::string s = "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            s.push_back(static_cast<char>((x * 255) / (p.width > 1 ? p.width - 1 : 1)));
            s.push_back(static_cast<char>((y * 255) / (p.height > 1 ? p.height - 1 : 1)));
            s.push_back(static_cast<char>((p.seed * 40 + 60) & 255));
        }
    return s;
}

inline void Run(const std::vector<std::string>& argv) {
    auto r = orvtest::run(argv);
    ASSERT_EQ(r.exitCode, 0) << argv[0] << " failed: " << r.out << r.err;
}

// A TIFF with one frame per page: each page coded with `compression` (a ppm2tiff -c value:
// none, packbits, lzw, zip, jpeg, g3, g3:2d, g4; CCITT only for bilevel pages), joined by tiffcp.
inline std::string Make(const std::string& name, const std::vector<Page>& pages, const std::string& compression) {
    const std::string dir = orvtest::tempDir();
    std::vector<std::string> join = {"tiffcp"};
    for (size_t i = 0; i < pages.size(); ++i) {
        const Page& p = pages[i];
        std::string src = dir + "/" + name + "_p" + std::to_string(i) + (p.colour ? ".ppm" : ".pbm");
        std::string tif = dir + "/" + name + "_p" + std::to_string(i) + ".tif";
        orvtest::writeFile(src, p.colour ? PpmBytes(p) : PbmBytes(p));
        Run({"ppm2tiff", "-c", compression, src, tif});
        join.push_back(tif);
        std::remove(src.c_str());
    }
    std::string out = dir + "/" + name + ".tif";
    std::remove(out.c_str());
    join.push_back(out);
    Run(join);
    for (size_t i = 1; i + 1 < join.size(); ++i) std::remove(join[i].c_str());
    return out;
}

// (offset, byte count) of the first strip of every directory, as tiffinfo reports them.
inline std::vector<std::pair<long, long>> FirstStrips(const std::string& path) {
    auto r = orvtest::run({"tiffinfo", "-s", path});
    std::vector<std::pair<long, long>> out;
    std::regex re(R"(Strips:\s*\n\s*0:\s*\[\s*(\d+),\s*(\d+)\])");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), re); it != std::sregex_iterator(); ++it)
        out.emplace_back(std::stol((*it)[1]), std::stol((*it)[2]));
    return out;
}

// Overwrites the second half of the coded data of frame `frame` with 0x00 bytes (the frame
// decodes in part).
inline void DamageFrame(const std::string& path, size_t frame) {
    auto strips = FirstStrips(path);
    ASSERT_LT(frame, strips.size()) << path;
    std::string data = orvtest::readFile(path);
    const long off = strips[frame].first, len = strips[frame].second;
    for (long i = off + len / 2; i < off + len; ++i) data[static_cast<size_t>(i)] = '\0';
    orvtest::writeFile(path, data);
}

// Gives frame `frame` a compression scheme no reader here decodes (JPEG 2000).
inline void RefuseFrame(const std::string& path, size_t frame) {
    Run({"tiffset", "-d", std::to_string(frame), "-s", "259", "34712", path});
}

}  // namespace tifffix
