// Codec benchmark: our CCITT, LZW and inflate codecs against libtiff's on the same data, from
// memory, in one run. Pages are generated: A4 at 300 dpi bilevel text pages, and colour pages.
//
//   codec_bench [pages] [colour pages] [case side]
// With a case and side (e.g. "g4-decode ours") only that is run, once, between callgrind's
// instrumentation marks, for instruction counts.
#include <tiffio.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imaging/inflate.h"
#include "imaging/lzwcodec.h"
#include "imaging/tiffccitt.h"

#include <zlib.h>

using Bytes = std::vector<uint8_t>;

namespace {

// Undoes horizontal differencing of 8-bit samples in place (stride 1 or 3).
void UndoPredictor(uint8_t* Row, size_t Length, int Samples) {
    if (Samples == 3) {
        uint8_t r = Row[0], g = Row[1], b = Row[2];
        for (size_t i = 3; i + 2 < Length; i += 3) {
            r = static_cast<uint8_t>(r + Row[i]);
            g = static_cast<uint8_t>(g + Row[i + 1]);
            b = static_cast<uint8_t>(b + Row[i + 2]);
            Row[i] = r, Row[i + 1] = g, Row[i + 2] = b;
        }
    } else if (Samples == 1) {
        for (size_t i = 1; i < Length; ++i) Row[i] = static_cast<uint8_t>(Row[i] + Row[i - 1]);
    }
}

// Bilevel rows at this width take (2480 + 7) / 8 = 310 bytes, so a page is 310 * 3508 = 1087480
// bytes.
constexpr uint32_t PageW = 2480, PageH = 3508;

// ---- libtiff over memory ----
struct MemFile {
    // A growable buffer with one cursor, shared by reads, writes and seeks through the callbacks
    // below.
    Bytes Data;
    uint64_t Pos = 0;
};
tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    // Copies at most what lies between Pos and the end; a cursor at or past the end reads 0 bytes.
    uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), f->Data.size() > f->Pos ? f->Data.size() - f->Pos : 0);
    std::memcpy(buf, f->Data.data() + f->Pos, k);
    f->Pos += k;
    return static_cast<tsize_t>(k);
}
tsize_t MemWrite(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    // Writing past the end grows the vector, and resize zero-fills any gap left by an earlier seek
    // beyond the data.
    if (f->Pos + n > f->Data.size()) f->Data.resize(f->Pos + n);
    std::memcpy(f->Data.data() + f->Pos, buf, static_cast<size_t>(n));
    f->Pos += n;
    return n;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemFile*>(h);
    // Any whence other than SEEK_SET or SEEK_CUR is treated as relative to the end.
    if (whence == SEEK_SET) f->Pos = off;
    else if (whence == SEEK_CUR) f->Pos += off;
    else f->Pos = f->Data.size() + off;
    return f->Pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->Data.size(); }
// Returning 0 refuses mapping, so libtiff reads everything through MemRead.
int MemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void MemUnmap(thandle_t, tdata_t, toff_t) {}
TIFF* OpenMem(MemFile& f, const char* mode) {
    // Rewinding lets the same MemFile be reopened for reading after it was written.
    f.Pos = 0;
    return TIFFClientOpen("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

struct Spec {
    uint32_t W, H;
    // Predictor 1 means no predictor tag is written; T4 is only written for Group 3.
    uint16_t Compression, Bits, Samples, Photometric, Predictor = 1;
    uint32_t T4 = 0;
};
// One strip through libtiff's encoder into a memory file.
MemFile LibtiffWrite(const Spec& s, const Bytes& pixels) {
    MemFile f;
    // The TIFF header and strip go into f through MemWrite; MemClose keeps the data, so f holds
    // the whole file after TIFFClose.
    TIFF* t = OpenMem(f, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.W);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.H);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.Bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.Samples);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.Compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.Photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One strip covers every row, so strip 0 is the whole image in both directions.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.H);
    if (s.Predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, s.Predictor);
    if (s.Compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, s.T4);
    TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(pixels.data()), static_cast<tmsize_t>(pixels.size()));
    TIFFClose(t);
    return f;
}
Bytes LibtiffRead(MemFile& f) {
    TIFF* t = OpenMem(f, "r");
    // For the single strip this is the full decoded image size, e.g. 1087480 bytes for a bilevel
    // page.
    Bytes out(static_cast<size_t>(TIFFStripSize(t)));
    TIFFReadEncodedStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size()));
    TIFFClose(t);
    return out;
}
Bytes LibtiffRaw(MemFile& f) {
    TIFF* t = OpenMem(f, "r");
    uint64_t* counts = nullptr;
    // Byte counts come back as a libtiff-owned uint64 array; entry 0 is the one strip's encoded
    // length.
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    Bytes out(static_cast<size_t>(counts[0]));
    // The still-encoded strip is what our decoders are given, so both sides start from identical
    // bytes.
    TIFFReadRawStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size()));
    TIFFClose(t);
    return out;
}

// ---- pages ----
Bytes TextPage(uint32_t Seed) {
    // Pixels are 1 bits, MSB first, with 1 meaning black, matching the MinIsWhite files written
    // from them.
    const size_t rb = (PageW + 7) / 8;
    Bytes img(rb * PageH, 0);
    std::mt19937 rng(Seed);
    constexpr int gw = 22, gh = 30;
    // Sixty random glyphs of 22 by 30 dots, each drawn from 2 to 4 straight strokes.
    std::vector<std::vector<uint8_t>> glyphs(60, std::vector<uint8_t>(gw * gh, 0));
    for (auto& g : glyphs) {
        int strokes = 2 + rng() % 3;
        for (int s = 0; s < strokes; ++s) {
            int x0 = rng() % gw, y0 = rng() % gh, x1 = rng() % gw, y1 = rng() % gh;
            for (int k = 0; k <= 40; ++k) {
                // Forty-one evenly spaced points on the stroke, each stamped as a 3 by 3 block
                // clipped to the glyph box.
                int x = x0 + (x1 - x0) * k / 40, y = y0 + (y1 - y0) * k / 40;
                for (int dy = 0; dy < 3; ++dy)
                    for (int dx = 0; dx < 3; ++dx)
                        if (x + dx < gw && y + dy < gh) g[(y + dy) * gw + x + dx] = 1;
            }
        }
    }
    auto set = [&](uint32_t x, uint32_t y) { img[y * rb + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); };
    // Text lines are 44 pixels apart, inside 200-pixel margins on all sides.
    for (uint32_t line = 200; line + gh < PageH - 200; line += 44) {
        uint32_t x = 200;
        while (x + gw < PageW - 200) {
            // Words hold 2 to 9 glyphs with 2-pixel gaps and 18 pixels between words; a word is
            // cut short at the right margin.
            int word = 2 + rng() % 8;
            for (int c = 0; c < word && x + gw < PageW - 200; ++c, x += gw + 2) {
                const auto& g = glyphs[rng() % glyphs.size()];
                for (int y = 0; y < gh; ++y)
                    for (int xx = 0; xx < gw; ++xx)
                        if (g[y * gw + xx]) set(x + xx, line + y);
            }
            x += 18;
        }
    }
    // Scattered single dots break up long white runs the way noise on a scan does.
    for (int k = 0; k < 3000; ++k) set(rng() % PageW, rng() % PageH);  // specks
    return img;
}

constexpr uint32_t ColourW = 1240, ColourH = 1754;  // A4 at 150 dpi
Bytes ColourPage(uint32_t Seed) {
    Bytes img(static_cast<size_t>(ColourW) * ColourH * 3);
    std::mt19937 rng(Seed);
    for (uint32_t y = 0; y < ColourH; ++y)
        for (uint32_t x = 0; x < ColourW; ++x) {
            uint8_t* p = &img[(static_cast<size_t>(y) * ColourW + x) * 3];
            // Red rises with x and green with y, each with up to 3 of noise. Blue alternates
            // between 220 and 40 to 47 on 64-pixel squares, and rng is drawn for blue only on the
            // darker squares.
            p[0] = static_cast<uint8_t>(x / 5 + (rng() & 3));
            p[1] = static_cast<uint8_t>(y / 7 + (rng() & 3));
            p[2] = static_cast<uint8_t>(((x / 64 + y / 64) & 1) ? 220 : 40 + (rng() & 7));
        }
    return img;
}

double Seconds(const std::function<void()>& f, int runs) {
    // Keeps the fastest of the runs as the figure for a case.
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// ---- our decoders, driven as the frame decoder drives them ----
// Rows come out as the bitmap wants them (1 = white); Invert turns them into libtiff's
// MinIsWhite samples (1 = black) for the check.
Bytes OursCcitt(const Bytes& raw, bool g3, bool Invert = false) {
    const size_t rb = (PageW + 7) / 8;
    Bytes out(rb * PageH);
    // The first row is coded against an all-white reference, which is all 0xFF in this 1 = white
    // form.
    Bytes ref(rb, 0xFF);
    uint64_t bit = 0;
    for (uint32_t y = 0; y < PageH; ++y) {
        std::span<uint8_t> row(out.data() + y * rb, rb);
        // The returned bit position carries the read point from one row to the next through the
        // one strip.
        bit = CcittDecodeRow2D(row, raw, PageW, ref, bit, TFillOrder::MsbFirst,
                               g3 ? TCcittEol::FillBits : TCcittEol::NoFill).BitPos;
    }
    if (Invert)
        for (auto& b : out) b = static_cast<uint8_t>(~b);
    return out;
}
Bytes OursLzw(const Bytes& raw, uint32_t rows, size_t rowLength, int predictorSamples) {
    Bytes out(static_cast<size_t>(rows) * rowLength);
    TLzwDecoderHandle s;
    for (uint32_t y = 0; y < rows; ++y) {
        // The whole strip is passed on every call; successive rows come only from the state kept
        // in s.
        TLzwRow r = LzwDecompress(raw, rows, rowLength, s, TFillOrder::MsbFirst);
        uint8_t* dst = out.data() + static_cast<size_t>(y) * rowLength;
        // This relies on each returned row holding at least rowLength bytes.
        std::memcpy(dst, r.Data.data(), rowLength);
        UndoPredictor(dst, rowLength, predictorSamples);
    }
    // A last call with empty input follows the rows, and its result is discarded.
    LzwDecompress({}, rows, rowLength, s, TFillOrder::MsbFirst);
    return out;
}
Bytes OursInflate(const Bytes& raw, size_t size, size_t rowLength, int predictorSamples) {
    Bytes out;
    InflateBuffer(raw, out, size, size);
    // Only whole rows are unpredicted; a shorter tail is left as inflated.
    for (size_t y = 0; y + rowLength <= out.size(); y += rowLength) UndoPredictor(out.data() + y, rowLength, predictorSamples);
    return out;
}
Bytes OursEncode(const Bytes& page, bool g4) {
    const size_t rb = (PageW + 7) / 8;
    TImgMemoryStream s;
    // The reservation is only a size guess; the stream still grows past it if needed.
    s.Bytes.reserve(page.size() / 8);
    TCcittEncoderState st;
    bool abort = false;
    for (uint32_t y = 0; y < PageH; ++y) {
        // Input rows use the text page's 1 = black bits, which the check below confirms through
        // libtiff.
        std::span<const uint8_t> row(page.data() + y * rb, rb);
        if (g4) CcittEncodeG4(row, PageW, s, st, abort, TFillOrder::MsbFirst);
        else CcittEncodeG3(row, PageW, s, st, abort, TFillOrder::MsbFirst);
    }
    // A last call with an empty row and width 0 follows the page rows.
    if (g4) CcittEncodeG4({}, 0, s, st, abort, TFillOrder::MsbFirst);
    else CcittEncodeG3({}, 0, s, st, abort, TFillOrder::MsbFirst);
    return s.Bytes;
}
Bytes OursLzwEncode(const Bytes& data, size_t rowLength) {
    TImgMemoryStream s;
    TLzwEncoderHandle e;
    // subspan stays in range only when data.size() is a multiple of rowLength, as each colour page
    // is.
    for (size_t p = 0; p < data.size(); p += rowLength) LzwCompress(std::span<const uint8_t>(data).subspan(p, rowLength), s, e);
    LzwCompress({}, s, e);
    return s.Bytes;
}

struct Case {
    std::string Name;
    // Megapixels processed by one run of either side, used to turn seconds into MPx/s.
    double MPixels;
    std::function<void()> Ours, Theirs;
    // A positive value is printed as the allowed "<=" time ratio; 0 prints "-".
    double Target;
};

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 20;
    const int colourPages = argc > 2 ? std::atoi(argv[2]) : 6;
    // A case and side are only taken when both arguments are given; with three arguments the run
    // times every case.
    const std::string only = argc > 4 ? std::string(argv[3]) + " " + argv[4] : "";
    // A null handler silences libtiff's warnings during the many encodes and decodes.
    TIFFSetWarningHandler(nullptr);

    std::vector<Bytes> text, colour;
    // Seeds repeat every ten pages, so runs of more than ten pages reuse the same ten images.
    for (int p = 0; p < pages; ++p) text.push_back(TextPage(100 + p % 10));
    for (int p = 0; p < colourPages; ++p) colour.push_back(ColourPage(7 + p));

    const Spec g4{PageW, PageH, COMPRESSION_CCITTFAX4, 1, 1, PHOTOMETRIC_MINISWHITE};
    // Group 3 gets T4 option 2-D coding; both CCITT specs use MinIsWhite, so 1 bits are black.
    const Spec g3{PageW, PageH, COMPRESSION_CCITTFAX3, 1, 1, PHOTOMETRIC_MINISWHITE, 1, GROUP3OPT_2DENCODING};
    const Spec lzw1{PageW, PageH, COMPRESSION_LZW, 1, 1, PHOTOMETRIC_MINISWHITE};
    // Horizontal differencing over three 8-bit samples, which the decoders undo with
    // UndoPredictor(…, 3).
    const Spec lzwc{ColourW, ColourH, COMPRESSION_LZW, 8, 3, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL};
    const Spec zipc{ColourW, ColourH, COMPRESSION_ADOBE_DEFLATE, 8, 3, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL};

    struct Coded {
        std::vector<MemFile> Files;
        std::vector<Bytes> Raw;
    };
    // Each page is encoded once by libtiff. The file feeds libtiff's decoder and the raw strip
    // feeds ours.
    auto prepare = [](const Spec& s, const std::vector<Bytes>& pix) {
        Coded c;
        for (const Bytes& p : pix) {
            c.Files.push_back(LibtiffWrite(s, p));
            c.Raw.push_back(LibtiffRaw(c.Files.back()));
        }
        return c;
    };
    Coded cg4 = prepare(g4, text), cg3 = prepare(g3, text), clzw = prepare(lzw1, text);
    Coded clzwc = prepare(lzwc, colour), czip = prepare(zipc, colour);

    // Check that both sides agree before timing.
    bool ok = true;
    for (int p = 0; p < std::min(pages, 2); ++p) {
        // Invert is needed because our rows use 1 = white while libtiff returns MinIsWhite
        // samples.
        ok &= OursCcitt(cg4.Raw[p], false, true) == LibtiffRead(cg4.Files[p]);
        ok &= OursCcitt(cg3.Raw[p], true, true) == LibtiffRead(cg3.Files[p]);
        // Predictor samples 0 leaves the bilevel bytes untouched, so no inversion is needed.
        ok &= OursLzw(clzw.Raw[p], PageH, (PageW + 7) / 8, 0) == LibtiffRead(clzw.Files[p]);
        MemFile back = LibtiffWrite(g4, text[p]);
        Bytes ours = OursEncode(text[p], true);
        // Our Group 4 stream is wrapped as a raw strip in a new TIFF, so libtiff's decoder judges
        // our encoder against the source page.
        MemFile wrapped;
        {
            TIFF* t = OpenMem(wrapped, "w");
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, PageW);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, PageH);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, PageH);
            TIFFWriteRawStrip(t, 0, ours.data(), static_cast<tmsize_t>(ours.size()));
            TIFFClose(t);
        }
        ok &= LibtiffRead(wrapped) == text[p];
    }
    for (int p = 0; p < std::min(colourPages, 2); ++p) {
        ok &= OursLzw(clzwc.Raw[p], ColourH, ColourW * 3, 3) == LibtiffRead(clzwc.Files[p]);
        // The inflated size is the page size known in advance, 1240 * 1754 * 3 = 6525120 bytes.
        ok &= OursInflate(czip.Raw[p], colour[p].size(), ColourW * 3, 3) == LibtiffRead(czip.Files[p]);
    }
    if (!ok) {
        std::fprintf(stderr, "ours and libtiff disagree\n");
        return 1;
    }

    // With the default 20 pages this is 2480 * 3508 * 20 / 1e6, about 174.0 megapixels.
    const double mpText = double(PageW) * PageH * pages / 1e6;
    const double mpColour = double(ColourW) * ColourH * colourPages / 1e6;
    std::vector<Case> cases;
    // A shared total of output sizes that every timed lambda adds to, so each call's result is
    // used.
    auto sink = std::make_shared<size_t>(0);
    auto decodeCcitt = [&, sink](Coded& c, bool isG3) {
        // The timed decode runs without Invert, as the frame decoder takes the rows.
        return Case{isG3 ? "g3-2d-decode" : "g4-decode", mpText,
                    [&c, isG3, sink] { for (auto& r : c.Raw) *sink += OursCcitt(r, isG3).size(); },
                    [&c, sink] { for (auto& f : c.Files) *sink += LibtiffRead(f).size(); }, 1.2};
    };
    cases.push_back(decodeCcitt(cg4, false));
    cases.push_back(decodeCcitt(cg3, true));
    cases.push_back({"lzw-bilevel-decode", mpText,
                     [&, sink] { for (auto& r : clzw.Raw) *sink += OursLzw(r, PageH, (PageW + 7) / 8, 0).size(); },
                     [&, sink] { for (auto& f : clzw.Files) *sink += LibtiffRead(f).size(); }, 1.5});
    cases.push_back({"lzw-rgb-pred-decode", mpColour,
                     [&, sink] { for (auto& r : clzwc.Raw) *sink += OursLzw(r, ColourH, ColourW * 3, 3).size(); },
                     [&, sink] { for (auto& f : clzwc.Files) *sink += LibtiffRead(f).size(); }, 1.5});
    cases.push_back({"zip-rgb-pred-decode", mpColour,
                     [&, sink] {
                         for (size_t i = 0; i < czip.Raw.size(); ++i)
                             *sink += OursInflate(czip.Raw[i], colour[i].size(), ColourW * 3, 3).size();
                     },
                     [&, sink] { for (auto& f : czip.Files) *sink += LibtiffRead(f).size(); }, 1.5});
    // The floor for Deflate: zlib's own uncompress into an exact buffer (libtiff here inflates
    // whole strips with libdeflate, we go through zlib).
    cases.push_back({"zlib-uncompress-floor", mpColour,
                     [&, sink] {
                         for (size_t i = 0; i < czip.Raw.size(); ++i) {
                             Bytes out(colour[i].size());
                             uLongf n = static_cast<uLongf>(out.size());
                             uncompress(out.data(), &n, czip.Raw[i].data(), static_cast<uLong>(czip.Raw[i].size()));
                             for (size_t y = 0; y + ColourW * 3 <= out.size(); y += ColourW * 3)
                                 UndoPredictor(out.data() + y, ColourW * 3, 3);
                             *sink += n;
                         }
                     },
                     [&, sink] { for (auto& f : czip.Files) *sink += LibtiffRead(f).size(); }, 0});
    cases.push_back({"g4-encode", mpText, [&, sink] { for (auto& p : text) *sink += OursEncode(p, true).size(); },
                     [&, sink] { for (auto& p : text) *sink += LibtiffWrite(g4, p).Data.size(); }, 1.5});
    cases.push_back({"g3-2d-encode", mpText, [&, sink] { for (auto& p : text) *sink += OursEncode(p, false).size(); },
                     [&, sink] { for (auto& p : text) *sink += LibtiffWrite(g3, p).Data.size(); }, 0});
    cases.push_back({"lzw-rgb-encode", mpColour,
                     [&, sink] { for (auto& p : colour) *sink += OursLzwEncode(p, ColourW * 3).size(); },
                     [&, sink] {
                         // The predictor is off for libtiff here because our encoder is fed the
                         // rows without differencing, so both code the same bytes.
                         Spec s = lzwc;
                         s.Predictor = 1;
                         for (auto& p : colour) *sink += LibtiffWrite(s, p).Data.size();
                     },
                     0});

    if (!only.empty()) {
        for (auto& c : cases) {
            // The side is taken from the suffix, so "g4-decode libtiff" runs the Theirs lambda.
            if (only == c.Name + " ours" || only == c.Name + " libtiff") {
                // Page generation and libtiff encoding above run before the mark and stay out of
                // the counts.
                CALLGRIND_START_INSTRUMENTATION;
                (only.ends_with(" ours") ? c.Ours : c.Theirs)();
                CALLGRIND_STOP_INSTRUMENTATION;
                return 0;
            }
        }
        std::fprintf(stderr, "no case %s\n", only.c_str());
        // Exit 2 tells an unknown case apart from a failed check, which exits 1.
        return 2;
    }

    std::printf("%-22s %12s %12s %8s %8s\n", "case", "ours MPx/s", "libtiff", "ratio", "target");
    for (auto& c : cases) {
        // Each side's figure is its best of three runs; at 174 megapixels, 0.5 s gives 348 MPx/s.
        double o = Seconds(c.Ours, 3), t = Seconds(c.Theirs, 3);
        char target[16] = "-";
        if (c.Target > 0) std::snprintf(target, sizeof target, "<=%.1f", c.Target);
        std::printf("%-22s %12.1f %12.1f %8.2f %8s\n", c.Name.c_str(), c.MPixels / o, c.MPixels / t, o / t, target);
    }
    std::printf("(ratio = our time / libtiff's time; %d bilevel pages %ux%u, %d colour pages %ux%u)\n", pages, PageW,
                PageH, colourPages, ColourW, ColourH);
    // The exit status depends on the accumulated sizes, so the work feeding the sink stays
    // observable.
    return *sink == 0xFFFFFFFF;
}
