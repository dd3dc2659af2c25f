// Decode benchmark: our TIFF reader against libtiff, the same in-memory files, in one run.
//   tiff_decode [pages] [runs] [only-case]
// Cases: a multi-page A4 300-dpi bilevel document in G4, G3-2D, LZW and uncompressed, and
// colour pages in LZW with predictor, Deflate and JPEG (YCbCr and RGB). Prints MPixel/s of both and the time ratio
// (ours / libtiff), and the ratio of the two sides' CPU times; the best of `runs` runs counts.
// Both sides yield every frame whole: ours a bitmap per frame, libtiff a frame buffer per frame
// that each strip is decoded into at its rows, and both go from one directory to the next.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <ctime>
#include <vector>

#include "imaging/tiffread.h"

namespace {

struct MemFile {
    std::vector<uint8_t> Bytes;
    toff_t Pos = 0;
};

tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    if (m->Pos >= m->Bytes.size()) return 0;
    size_t k = std::min<size_t>(size_t(n), m->Bytes.size() - m->Pos);
    std::memcpy(buf, m->Bytes.data() + m->Pos, k);
    m->Pos += k;
    return tsize_t(k);
}
tsize_t MemWrite(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    if (m->Pos + n > m->Bytes.size()) m->Bytes.resize(m->Pos + n);
    std::memcpy(m->Bytes.data() + m->Pos, buf, size_t(n));
    m->Pos += n;
    return n;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemFile*>(h);
    toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->Pos : m->Bytes.size();
    m->Pos = base + off;
    return m->Pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->Bytes.size(); }
int MemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void MemUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* Open(MemFile& m, const char* mode) {
    m.Pos = 0;
    return TIFFClientOpen("mem", mode, &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

// Text-like bilevel page (1 = black, MinIsWhite), 2480 x 3508.
std::vector<uint8_t> BilevelPage(uint32_t w, uint32_t h, int seed) {
    std::mt19937 rnd{static_cast<uint32_t>(seed)};
    const uint32_t rb = (w + 7) / 8;
    std::vector<uint8_t> bits(size_t(rb) * h, 0);
    auto set = [&](uint32_t x, uint32_t y) { bits[size_t(y) * rb + x / 8] |= uint8_t(0x80 >> (x % 8)); };
    const uint32_t gw = 22, gh = 30;
    std::vector<std::vector<std::pair<int, int>>> glyphs(60);
    for (auto& g : glyphs) {
        int strokes = 2 + int(rnd() % 3);
        for (int s = 0; s < strokes; ++s) {
            if (rnd() % 2) {
                int x = 2 + int(rnd() % (gw - 8)), y0 = int(rnd() % 8), y1 = 20 + int(rnd() % 9);
                for (int y = y0; y < y1; ++y)
                    for (int t = 0; t < 3; ++t) g.push_back({x + t, y});
            } else {
                int y = 6 + int(rnd() % (gh - 11)), x0 = 1 + int(rnd() % 6), x1 = 12 + int(rnd() % 8);
                for (int x = x0; x < x1; ++x)
                    for (int t = 0; t < 3; ++t) g.push_back({x, y + t});
            }
        }
    }
    for (uint32_t y = 200; y + gh < h - 200; y += gh + 20)
        for (uint32_t x = 200; x + gw < w - 200; x += gw) {
            if (rnd() % 100 < 16) continue;
            for (auto [gx, gy] : glyphs[rnd() % glyphs.size()]) set(x + uint32_t(gx), y + uint32_t(gy));
        }
    return bits;
}

// A colour page: smooth gradients with a photo-like texture, 1240 x 1754 RGB.
std::vector<uint8_t> ColourPage(uint32_t w, uint32_t h, int seed) {
    std::mt19937 rnd{static_cast<uint32_t>(seed)};
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 3];
            int n = int(rnd() % 7);
            p[0] = uint8_t((x * 255 / w + n) & 255);
            p[1] = uint8_t((y * 255 / h + n) & 255);
            p[2] = uint8_t(((x + y) / 8 + seed * 30 + n) & 255);
        }
    return px;
}

struct Case {
    std::string Name;
    bool Bilevel;
    uint16_t Compression, Predictor, Group3Options;
    uint16_t Photometric = 0;  // colour cases: 0 for RGB
};

MemFile Build(const Case& c, int pages) {
    MemFile m;
    TIFF* t = Open(m, "w");
    for (int p = 0; p < pages; ++p) {
        uint32_t w = c.Bilevel ? 2480 : 1240, h = c.Bilevel ? 3508 : 1754;
        std::vector<uint8_t> px = c.Bilevel ? BilevelPage(w, h, p % 10) : ColourPage(w, h, p % 5);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.Bilevel ? 1 : 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.Bilevel ? 1 : 3);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     c.Bilevel ? PHOTOMETRIC_MINISWHITE : c.Photometric ? c.Photometric : PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, c.Compression);
        if (c.Compression == COMPRESSION_JPEG) {
            TIFFSetField(t, TIFFTAG_JPEGQUALITY, 75);
            if (c.Photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        if (c.Predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, c.Predictor);
        if (c.Compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, c.Group3Options);
        // Scanner-like layout: one strip per page for fax, 8 KiB-ish strips otherwise.
        uint32_t rps = c.Compression == COMPRESSION_CCITTFAX3 || c.Compression == COMPRESSION_CCITTFAX4 ? h
                       : c.Compression == COMPRESSION_JPEG                                            ? 64
                                                                                                      : TIFFDefaultStripSize(t, 0);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, p, pages);
        size_t row = c.Bilevel ? (w + 7) / 8 : size_t(w) * 3;
        for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, &px[y * row], y, 0);
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return m;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of this thread: on a loaded machine the time the decoder ran, without the time it
// waited for a core.
double CpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Every frame is decoded whole into a buffer of its own, as ours yields each frame's whole
// bitmap: the buffer is allocated for the frame (not filled) and freed after it, and each strip
// is decoded straight into its rows.
__attribute__((noinline)) uint64_t DecodeLibtiff(MemFile& m) {
    uint64_t sum = 0;
    TIFF* t = Open(m, "rm");
    do {
        // YCbCr JPEG comes out as RGB, as ours gives it.
        uint16_t comp = 0, photometric = 0;
        uint32_t height = 0;
        TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
        if (comp == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        const size_t strip = size_t(TIFFStripSize(t)), frame = size_t(TIFFScanlineSize(t)) * height;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[frame]);
        for (uint32_t s = 0; s < TIFFNumberOfStrips(t) && size_t(s) * strip < frame; ++s) {
            const size_t at = size_t(s) * strip;
            if (TIFFReadEncodedStrip(t, s, buf.get() + at, tmsize_t(std::min(strip, frame - at))) < 0) {
                std::fprintf(stderr, "libtiff failed on strip %u\n", s);
                std::exit(1);
            }
        }
        sum += buf[frame - 1];
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return sum;
}

__attribute__((noinline)) uint64_t DecodeOurs(const MemFile& m) {
    uint64_t sum = 0;
    int32_t count = 1;
    // The frames are read one after another as the tool reads them: the chain of directories is
    // walked once, as libtiff's TIFFReadDirectory goes from one directory to the next.
    TTiffChainIndex chain;
    TTiffReadOptions opts;
    opts.Chain = &chain;
    for (int32_t i = 0; i < count; ++i) {
        TImgMemoryView view(m.Bytes.data(), m.Bytes.size());
        TImageParams params;
        params.TIFF_ImageIndex = i;
        bool abort = false;
        TProgressRec progress;
        progress.Aborting = &abort;
        std::unique_ptr<TImgMask> mask;
        TImgBitmap bmp;
        ReadTiffImage(&bmp, view, count, params, progress, mask, opts);
        if (abort || params.TIFF_FrameIncomplete) {
            std::fprintf(stderr, "our reader failed on frame %d\n", i);
            std::exit(1);
        }
        sum += bmp.Scanline(bmp.Height() - 1)[0];
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    TIFFSetWarningHandler(nullptr);
    int pages = argc > 1 ? std::atoi(argv[1]) : 20;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::string only = argc > 3 ? argv[3] : "";
    const std::vector<Case> cases = {
        {"bilevel G4", true, COMPRESSION_CCITTFAX4, 0, 0},
        {"bilevel G3-2D", true, COMPRESSION_CCITTFAX3, 0, GROUP3OPT_2DENCODING},
        {"bilevel LZW", true, COMPRESSION_LZW, 0, 0},
        {"bilevel none", true, COMPRESSION_NONE, 0, 0},
        {"colour LZW+pred", false, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0},
        {"colour Deflate", false, COMPRESSION_ADOBE_DEFLATE, 0, 0},
        {"colour JPEG YCbCr", false, COMPRESSION_JPEG, 0, 0, PHOTOMETRIC_YCBCR},
        {"colour JPEG RGB", false, COMPRESSION_JPEG, 0, 0, PHOTOMETRIC_RGB},
    };
    std::printf("%-18s %6s %10s %12s %12s %8s %8s\n", "case", "pages", "MB", "ours MPx/s", "libtiff MPx/s", "ratio",
                "cpu");
    for (const Case& c : cases) {
        if (!only.empty() && c.Name != only) continue;
        int n = c.Bilevel ? pages : std::max(1, pages / 4);
        MemFile m = Build(c, n);
        double px = c.Bilevel ? 2480.0 * 3508 * n : 1240.0 * 1754 * n;
        double best_ours = 1e9, best_lib = 1e9, cpu_ours = 1e9, cpu_lib = 1e9;
        for (int r = 0; r < runs; ++r) {
            double t0 = Now(), c0 = CpuNow();
            volatile uint64_t a = DecodeOurs(m);
            double t1 = Now(), c1 = CpuNow();
            volatile uint64_t b = DecodeLibtiff(m);
            double t2 = Now(), c2 = CpuNow();
            (void)a;
            (void)b;
            best_ours = std::min(best_ours, t1 - t0);
            best_lib = std::min(best_lib, t2 - t1);
            cpu_ours = std::min(cpu_ours, c1 - c0);
            cpu_lib = std::min(cpu_lib, c2 - c1);
        }
        std::printf("%-18s %6d %10.1f %12.1f %12.1f %8.2f %8.2f\n", c.Name.c_str(), n, m.Bytes.size() / 1e6,
                    px / best_ours / 1e6, px / best_lib / 1e6, best_ours / best_lib, cpu_ours / cpu_lib);
    }
    return 0;
}
