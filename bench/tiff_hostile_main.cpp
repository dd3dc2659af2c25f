// Hostile-file benchmark: our reader against tiffcp on the same files, in one run.
//   tiff_hostile <work dir> [count]
// Files: `count` one-row PackBits strips without StripByteCounts (each strip must cost what it
// holds, not the rest of the file), and `count` one-pixel frames (the multi-frame load must walk
// the chain once). Prints both times and the ratio ours / tiffcp.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/imageio.h"
#include "imaging/tiffread.h"

namespace {

// Both writers put the low byte first, matching the "II" byte order the files declare.
void Put16(std::vector<uint8_t>& v, uint32_t x) { v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8)}); }
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
}
void Entry(std::vector<uint8_t>& v, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Put16(v, tag);
    Put16(v, type);
    Put32(v, count);
    // A single SHORT value fills the first two bytes of the four-byte value field, followed by two
    // zero bytes; anything else is written as one four-byte value or offset.
    if (type == 3 && count == 1) {
        Put16(v, value);
        Put16(v, 0);
    } else {
        Put32(v, value);
    }
}

// Each row is its own strip, coded as two PackBits literal runs: a count byte of 127 means 128
// bytes follow, so 2 x 129 = 258 bytes encode the 256 pixels of a row.
std::vector<uint8_t> ManyStrips(uint32_t rows) {
    const uint32_t w = 256;
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 0, 0, 0, 0};
    std::vector<uint32_t> offs;
    for (uint32_t y = 0; y < rows; ++y) {
        offs.push_back(uint32_t(f.size()));
        for (int half = 0; half < 2; ++half) {
            f.push_back(127);
            for (uint32_t x = 0; x < 128; ++x) f.push_back(uint8_t(x * 3 + y + half));
        }
    }
    const uint32_t offArray = uint32_t(f.size());
    // The strip offsets go after the data as an array of LONGs, and the directory's StripOffsets
    // entry points at it.
    for (uint32_t o : offs) Put32(f, o);
    const uint32_t ifd = uint32_t(f.size());
    // The header's first-directory offset, left as zero at first, is patched once the directory's
    // position is known.
    f[4] = uint8_t(ifd);
    f[5] = uint8_t(ifd >> 8);
    f[6] = uint8_t(ifd >> 16);
    f[7] = uint8_t(ifd >> 24);
    // Seven entries, none of them StripByteCounts, so the reader has to find where each strip ends
    // on its own.
    Put16(f, 7);
    Entry(f, 256, 3, 1, w);
    Entry(f, 257, 4, 1, rows);
    Entry(f, 258, 3, 1, 8);
    Entry(f, 259, 3, 1, 32773);
    Entry(f, 262, 3, 1, 1);
    Entry(f, 273, 4, rows, offArray);
    Entry(f, 278, 3, 1, 1);
    Put32(f, 0);
    return f;
}

std::vector<uint8_t> ManyFrames(uint32_t frames) {
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Every directory is 2 + 12 x 8 + 4 = 102 bytes, so the single pixel byte sits right after the
    // last one, at 8 + frames x 102.
    const uint32_t entries = 8, ifdSize = 2 + 12 * entries + 4;
    const uint32_t pixel = 8 + frames * ifdSize;
    for (uint32_t i = 0; i < frames; ++i) {
        Put16(f, entries);
        Entry(f, 256, 3, 1, 1);
        Entry(f, 257, 3, 1, 1);
        Entry(f, 258, 3, 1, 8);
        Entry(f, 259, 3, 1, 1);
        Entry(f, 262, 3, 1, 1);
        // Every frame's strip points at the same one-byte pixel, so the file grows only by the
        // directories.
        Entry(f, 273, 4, 1, pixel);
        Entry(f, 278, 3, 1, 1);
        Entry(f, 279, 4, 1, 1);
        // The next directory starts right after this four-byte link; the last one links to 0,
        // ending the chain.
        Put32(f, i + 1 < frames ? uint32_t(f.size()) + 4 : 0);
    }
    f.push_back(200);
    f.push_back(0);
    return f;
}

double Seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Write(const std::string& path, const std::vector<uint8_t>& b) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), fp);
    std::fclose(fp);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // Only the multi-frame load of a file, so that its peak memory can be measured alone.
    if (std::string(argv[1]) == "--load" && argc > 2) {
        TImageMIO mio;
        std::printf("%d frames loaded\n", mio.LoadFromFileTIFF(argv[2]));
        return 0;
    }
    const std::string dir = argv[1];
    // With no count given, 65536 strips and 65536 frames are built.
    const uint32_t n = argc > 2 ? uint32_t(std::atoi(argv[2])) : 65536;
    std::printf("%-28s %10s %10s %8s\n", "case", "ours s", "tiffcp s", "ratio");

    const std::string strips = dir + "/strips.tif", frames = dir + "/frames.tif";
    Write(strips, ManyStrips(n));
    Write(frames, ManyFrames(n));
    // Times our decode of the strips file, reading the file into memory included, against a whole
    // tiffcp process copying it uncompressed.
    double ours = Seconds([&] {
        std::vector<uint8_t> data = ImgReadWholeFile(strips);
        TImgMemoryView v(data.data(), data.size());
        TImageParams p;
        TImgBitmap bmp;
        bool abort = false;
        TProgressRec pr;
        pr.Aborting = &abort;
        std::unique_ptr<TImgMask> mask;
        int32_t count = 0;
        ReadTiffImage(&bmp, v, count, p, pr, mask);
        if (abort) std::fprintf(stderr, "our reader failed on the strips file\n");
    });
    // tiffcp's output and exit status are discarded; only the time counts.
    double peer = Seconds([&] { (void)!std::system(("tiffcp -c none " + strips + " " + dir + "/out1.tif 2>/dev/null").c_str()); });
    std::printf("%-28s %10.3f %10.3f %8.2f\n", (std::to_string(n) + " strips, no byte counts").c_str(), ours, peer, ours / peer);

    ours = Seconds([&] {
        TImageMIO mio;
        int32_t got = mio.LoadFromFileTIFF(frames);
        // A short load is reported on stderr, but its time is still printed.
        if (got != int32_t(n)) std::fprintf(stderr, "loaded %d of %u frames\n", got, n);
    });
    peer = Seconds([&] { (void)!std::system(("tiffcp " + frames + " " + dir + "/out2.tif 2>/dev/null").c_str()); });
    std::printf("%-28s %10.3f %10.3f %8.2f\n", (std::to_string(n) + " one-pixel frames").c_str(), ours, peer, ours / peer);
    return 0;
}
