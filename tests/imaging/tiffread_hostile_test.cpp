// The TIFF reader on hostile and damaged files: cost that grows with the file, no allocation for
// frames without data, runs carried over row ends, the white background of missing parts, and
// the multi-frame object loading every frame that decodes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>

#include "imaging/imageio.h"
#include "imaging/lzwcodec.h"
#include "platform/image/imgorientation.h"
#include "tests/support/testenv.h"
#include "tiff_harness_builder.h"
#include "tiff_harness_compare.h"

using namespace tiffharness;

namespace {

// A stream over memory that does not offer the memory itself and counts what is read from it.
class CountingStream final : public TImgStream {
public:
    explicit CountingStream(const std::vector<uint8_t>& d) : Data(d) {}
    int64_t Size() const override { return int64_t(Data.size()); }
    int64_t Position() const override { return Pos; }
    void Seek(int64_t p) override { Pos = std::clamp<int64_t>(p, 0, Size()); }
    size_t Read(void* buf, size_t n) override {
        size_t k = std::min(n, Data.size() - size_t(Pos));
        std::memcpy(buf, Data.data() + Pos, k);
        Pos += int64_t(k);
        BytesRead += k;
        ++Reads;
        return k;
    }
    size_t Write(const void*, size_t) override { return 0; }
    const std::vector<uint8_t>& Data;
    int64_t Pos = 0;
    uint64_t BytesRead = 0, Reads = 0;
};

void Drop(TiffBuilder::Ifd& d, std::initializer_list<uint16_t> tags) {
    d.Entries.erase(std::remove_if(d.Entries.begin(), d.Entries.end(),
                                   [&](auto& e) { return std::find(tags.begin(), tags.end(), e.Tag) != tags.end(); }),
                    d.Entries.end());
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& in) {
    std::vector<uint8_t> z(compressBound(in.size()));
    uLongf zl = z.size();
    compress(z.data(), &zl, in.data(), in.size());
    z.resize(zl);
    return z;
}

std::vector<uint8_t> Lzw(const std::vector<uint8_t>& in) {
    TImgMemoryStream out;
    TLzwEncoderHandle st;
    LzwCompress(in, out, st);
    LzwCompress({}, out, st);
    return out.Bytes;
}

std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = orvtest::tempDir() + "/" + name;
    orvtest::writeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// One-row strips, none with a byte count (the reader must not read the rest of the file for
// each of them), Deflate so that each strip's data is short.
TEST(TiffHostile, StripsWithoutByteCountsCostWhatTheFileHolds) {
    const uint32_t w = 64, h = 2048;
    TiffBuilder b(true);
    std::vector<uint64_t> offs;
    for (uint32_t y = 0; y < h; ++y) offs.push_back(b.Blob(Deflate(std::vector<uint8_t>(w, uint8_t(y)))));
    auto& d = b.NewIfd();
    b.Image(d, w, h, 8, 1, 1, 8, 0, 0);
    Drop(d, {273, 278, 279});
    b.Long(d, 273, offs);
    b.Long(d, 278, {1});
    std::vector<uint8_t> f = b.Build();
    CountingStream s(f);
    TImageParams p;
    p.NativePixelFormat = true;
    TImgBitmap bmp;
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    std::unique_ptr<TImgMask> mask;
    int32_t count = 0;
    ReadTiffImage(&bmp, s, count, p, pr, mask);
    ASSERT_FALSE(abort);
    EXPECT_FALSE(p.TIFF_FrameIncomplete);
    for (uint32_t y = 0; y < h; y += 97) EXPECT_EQ(bmp.Scanline(int32_t(y))[w - 1], uint8_t(y));
    EXPECT_LT(s.BytesRead, 4 * f.size());
    // A byte count past the end of the file is cut the same way.
    TiffBuilder b2(true);
    offs.clear();
    for (uint32_t y = 0; y < h; ++y) offs.push_back(b2.Blob(Deflate(std::vector<uint8_t>(w, uint8_t(y)))));
    auto& d2 = b2.NewIfd();
    b2.Image(d2, w, h, 8, 1, 1, 8, 0, 0);
    Drop(d2, {273, 278, 279});
    b2.Long(d2, 273, offs);
    b2.Long(d2, 278, {1});
    b2.Long(d2, 279, std::vector<uint64_t>(h, 0x7FFFFFFF));
    std::vector<uint8_t> f2 = b2.Build();
    CountingStream s2(f2);
    abort = false;
    ReadTiffImage(&bmp, s2, count, p, pr, mask);
    ASSERT_FALSE(abort);
    EXPECT_EQ(bmp.Scanline(int32_t(h - 1))[0], uint8_t(h - 1));
    EXPECT_LT(s2.BytesRead, 4 * f2.size());
}

// Many one-pixel frames: the multi-frame load walks the chain once, not once per frame.
TEST(TiffHostile, MultiFrameLoadWalksTheChainOnce) {
    const int frames = 3000;
    TiffBuilder b(true);
    uint64_t at = b.Blob({200});
    for (int i = 0; i < frames; ++i) b.Image(b.NewIfd(), 1, 1, 8, 1, 1, 1, at, 1);
    std::vector<uint8_t> f = b.Build();
    CountingStream s(f);
    TImageMIO mio;
    EXPECT_EQ(mio.LoadFromStreamTIFF(s), frames);
    EXPECT_TRUE(mio.IsWhole());
    EXPECT_EQ(mio.FileFrameCount(), frames);
    // Each frame costs a bounded number of reads (directory, a few values, its strip).
    EXPECT_LT(s.Reads, uint64_t(frames) * 60);
    EXPECT_LT(s.BytesRead, 8 * f.size());
}

// A tiny file claiming a huge page: refused before any pixel memory is taken.
TEST(TiffHostile, NoBitmapForAFrameWithoutDataInTheFile) {
    for (uint16_t comp : {1, 4, 8}) {
        SCOPED_TRACE(comp);
        TiffBuilder b(true);
        b.Blob({0, 0});
        b.Image(b.NewIfd(), 30000, 30000, 1, 1, 0, comp, 0x7FFFFF00, 100);
        auto o = ReadOurs(b.Build(), 0);
        EXPECT_TRUE(o->Abort);
        EXPECT_TRUE(o->Bitmap.IsEmpty());
    }
    // The multi-frame object holds at most MaxHeldBytes: later frames are listed as failed.
    TiffBuilder b(true);
    uint64_t at = b.Blob(std::vector<uint8_t>(100, 7));
    for (int i = 0; i < 4; ++i) b.Image(b.NewIfd(), 10, 10, 8, 1, 1, 1, at, 100);
    std::vector<uint8_t> f = b.Build();
    TImgMemoryView v(f.data(), f.size());
    TImageMIO mio;
    mio.MaxHeldBytes = 650;  // two 10 x 10 frames of three bytes per pixel
    EXPECT_EQ(mio.LoadFromStreamTIFF(v), 2);
    EXPECT_EQ(mio.FailedFrames(), (std::vector<int32_t>{2, 3}));
    EXPECT_FALSE(mio.IsWhole());
}

TEST(TiffHostile, PaletteWithoutColourMapIsRefused) {
    for (uint16_t bps : {1, 4, 8}) {
        SCOPED_TRACE(bps);
        TiffBuilder b(true);
        uint64_t at = b.Blob(std::vector<uint8_t>(16, 1));
        b.Image(b.NewIfd(), 4, 4, bps, 1, 3, 1, at, 16);
        for (bool native : {false, true}) EXPECT_TRUE(ReadOurs(b.Build(), 0, native)->Abort);
    }
}

// PackBits written as one sequence over the strip: runs and literals go on over row ends.
// libtiff decodes the same file; both must agree and the frame is whole.
TEST(TiffHostile, PackBitsRunsCarriedOverRowEnds) {
    const uint32_t w = 5, h = 4;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    const std::vector<Case> cases = {
        // a run of 7 (row 0 and two of row 1), a literal of 8 (rest of row 1, row 2), a run of 5
        {"runs and literals over row ends", {0xFA, 9, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0xFC, 3}},
        // one run for the whole strip
        {"one run", {0xED, 42}},
        // a literal covering every row
        {"one literal",
         {19, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(true);
        uint64_t at = b.Blob(c.data);
        b.Image(b.NewIfd(), w, h, 8, 1, 1, 32773, at, c.data.size());
        std::vector<uint8_t> f = b.Build();
        std::vector<Frame> ref = ReadFrames(WriteTemp("packbits_rows.tif", f));
        ASSERT_EQ(ref.size(), 1u);
        ASSERT_TRUE(ref[0].Ok);
        for (bool native : {false, true}) {
            auto o = ReadOurs(f, 0, native);
            EXPECT_EQ(CompareFrame(ref[0], *o), "");
            EXPECT_FALSE(o->Params.TIFF_FrameIncomplete);
        }
    }
    // Data that really ends early: incomplete, and what is missing is white.
    TiffBuilder b(true);
    std::vector<uint8_t> cut = {0xF8, 9};  // 9 bytes of 20
    uint64_t at = b.Blob(cut);
    b.Image(b.NewIfd(), w, h, 8, 1, 1, 32773, at, cut.size());
    auto o = ReadOurs(b.Build(), 0, true);
    ASSERT_FALSE(o->Abort);
    EXPECT_TRUE(o->Params.TIFF_FrameIncomplete);
    EXPECT_EQ(o->Bitmap.Scanline(1)[3], 9);
    EXPECT_EQ(o->Bitmap.Scanline(1)[4], 255);
    EXPECT_EQ(o->Bitmap.Scanline(3)[4], 255);
}

// A page cut short keeps the page's white where its data is missing, whatever the codec.
TEST(TiffHostile, MissingPartIsWhiteInEveryCodec) {
    const uint32_t w = 64, h = 64;
    std::vector<uint8_t> grey(w * h);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i % 200);  // never white
    Seed bilevel = BilevelSeed(w, h);
    std::string seedPath = orvtest::tempDir() + "/white_bilevel_seed.tif";
    ASSERT_TRUE(WriteSeed(seedPath, bilevel));
    ORV_REQUIRE_PEER("tiffcp");
    struct Case {
        std::string name;
        uint16_t comp, photometric, bps;
        std::vector<uint8_t> data;  // whole strip; the file gets its first half
    };
    std::vector<Case> cases = {
        {"uncompressed", 1, 1, 8, grey},
        {"packbits", 32773, 1, 8, {}},
        {"deflate", 8, 1, 8, Deflate(grey)},
        {"lzw", 5, 1, 8, Lzw(grey)},
        {"uncompressed WhiteIsZero", 1, 0, 8, grey},
    };
    {
        std::vector<uint8_t> pb;
        for (size_t i = 0; i < grey.size(); i += 64) {
            pb.push_back(63);
            pb.insert(pb.end(), grey.begin() + long(i), grey.begin() + long(i) + 64);
        }
        cases[1].data = pb;
    }
    for (const char* g : {"g4", "g3:2d"}) {
        std::string out = orvtest::tempDir() + "/white_" + std::string(g).replace(2, 1, "_") + ".tif";
        auto r = orvtest::run({"tiffcp", "-c", g, "-r", "100000", seedPath, out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        cases.push_back({std::string("bilevel ") + g, uint16_t(g[1] == '4' ? 4 : 3), 0, 1, ReadRawStrip(out, 0)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> half(c.data.begin(), c.data.begin() + long(c.data.size() / 2));
        TiffBuilder b(true);
        uint64_t at = b.Blob(half);
        auto& d = b.NewIfd();
        b.Image(d, w, h, c.bps, 1, c.photometric, c.comp, at, c.data.size());
        if (c.comp == 3) b.Long(d, 292, {1});
        b.Long(d, 279, {c.data.size()});  // the count claims more than the file holds
        for (bool native : {false, true}) {
            auto o = ReadOurs(b.Build(), 0, native);
            ASSERT_FALSE(o->Abort);
            EXPECT_TRUE(o->Params.TIFF_FrameIncomplete);
            const TImgBitmap& bm = o->Bitmap;
            const uint8_t* last = bm.Scanline(int32_t(h - 1));
            for (size_t i = 0; i < bm.RowLen(); ++i) ASSERT_EQ(last[i], 0xFF) << "byte " << i;
        }
    }
}

// Deflate strips of RGB and of bilevel rows (the kinds inflated straight into the bitmap) whose
// middle strip inflates to less or more than its rows: what inflates is kept, the rest of the
// strip is white, the strips around it are whole, and a strip that holds more than its rows loses
// nothing.
TEST(TiffHostile, DeflateStripsThatInflateShortOrLongKeepWhatInflates) {
    const uint32_t w = 40, h = 24, rps = 8;
    struct Kind {
        const char* name;
        uint16_t bps, spp, photometric;
        size_t rowBytes;
    };
    const Kind kinds[] = {{"rgb", 8, 3, 2, w * 3}, {"bilevel MinIsWhite", 1, 1, 0, w / 8}};
    struct Case {
        const char* name;
        int rows;  // rows of data in the middle strip's stream; 0: the whole stream cut in half
        bool incomplete;
    };
    const Case cases[] = {{"whole", int(rps), false}, {"cut in half", 0, true}, {"five rows", 5, true},
                          {"ten rows", 10, false}};
    for (const Kind& k : kinds) {
        // Bytes that compress poorly, neither 0 nor 0xFF (white either way), so half a stream gives
        // some rows.
        std::vector<uint8_t> src(k.rowBytes * (h + 2));
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(1 + ((i * 37) ^ (i * i >> 3) ^ (i >> 4)) % 250);
        auto expected = [&](uint32_t y, size_t i) -> uint8_t {
            if (k.spp == 3) return src[y * k.rowBytes + i / 3 * 3 + 2 - i % 3];  // blue, green, red
            return uint8_t(~src[y * k.rowBytes + i]);                            // 0 is white in the file
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ", " + c.name);
            TiffBuilder b(true);
            std::vector<uint64_t> offs, counts;
            for (uint32_t s = 0; s < h / rps; ++s) {
                const int rows = s == 1 ? (c.rows ? c.rows : int(rps)) : int(rps);
                auto first = src.begin() + long(s * rps * k.rowBytes);
                std::vector<uint8_t> z = Deflate(std::vector<uint8_t>(first, first + long(size_t(rows) * k.rowBytes)));
                if (s == 1 && c.rows == 0) z.resize(z.size() / 2);
                offs.push_back(b.Blob(z));
                counts.push_back(z.size());
            }
            auto& d = b.NewIfd();
            b.Image(d, w, h, k.bps, k.spp, k.photometric, 8, offs[0], counts[0]);
            Drop(d, {273, 278, 279});
            b.Long(d, 273, offs);
            b.Long(d, 278, {rps});
            b.Long(d, 279, counts);
            auto o = ReadOurs(b.Build(), 0);
            ASSERT_FALSE(o->Abort);
            EXPECT_EQ(o->Params.TIFF_FrameIncomplete, c.incomplete);
            const TImgBitmap& bm = o->Bitmap;
            ASSERT_EQ(bm.RowLen(), k.rowBytes);
            const uint32_t kept = c.rows == 0 ? 1 : std::min<uint32_t>(uint32_t(c.rows), rps);
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* row = bm.Scanline(int32_t(y));
                const bool middle = y >= rps && y < 2 * rps;
                // Whole pixels equal to the picture, then (where a stream was cut inside a pixel)
                // one pixel of some inflated samples, then white.
                const size_t unit = k.spp;
                size_t i = 0;
                auto pixelAsPicture = [&](size_t at) {
                    for (size_t j = at; j < at + unit; ++j)
                        if (row[j] != expected(y, j)) return false;
                    return true;
                };
                while (i < k.rowBytes && pixelAsPicture(i)) i += unit;
                if (!middle || y - rps < kept) {
                    EXPECT_EQ(i, k.rowBytes) << "row " << y << " differs from the picture at byte " << i;
                } else if (c.rows != 0) {
                    EXPECT_EQ(i, 0u) << "row " << y << " past the stream's rows";
                }
                if (c.rows == 0 && i < k.rowBytes) i += unit;
                for (; i < k.rowBytes; ++i) ASSERT_EQ(row[i], 0xFF) << "row " << y << " byte " << i;
            }
        }
    }
}

// TiffEnumImages and the loaders agree on the frames a file holds.
TEST(TiffHostile, FrameCountAgreesWithTheLoaders) {
    // One IFD whose entries end at the end of the file (no next-IFD offset).
    TiffBuilder b(true);
    uint64_t at = b.Blob({1, 2, 3, 4});
    b.Image(b.NewIfd(), 2, 2, 8, 1, 1, 1, at, 4);
    std::vector<uint8_t> f = b.Build(true);
    TImgMemoryView v(f.data(), f.size());
    EXPECT_EQ(TiffEnumImages(v), 1);
    TImageMIO mio;
    EXPECT_EQ(mio.LoadFromStreamTIFF(v), 1);
    EXPECT_EQ(mio.FileFrameCount(), 1);
    EXPECT_TRUE(mio.IsWhole());
    EXPECT_EQ(mio.Params(0).ImageCount, 1);
}

// Frames that fail do not stop the load; each is listed, and partial frames are marked.
TEST(TiffHostile, MultiFrameLoadKeepsEveryFrameThatDecodes) {
    TiffBuilder b(true);
    uint64_t at = b.Blob({10, 20, 30, 40});
    auto good = [&]() -> TiffBuilder::Ifd& {
        auto& d = b.NewIfd();
        b.Image(d, 2, 2, 8, 1, 1, 1, at, 4);
        return d;
    };
    good();
    b.Image(b.NewIfd(), 2, 2, 8, 1, 3, 1, at, 4);           // 1: palette without colour map
    good();
    b.Image(b.NewIfd(), 2, 2, 8, 1, 1, 1, 0x7FFFFF00, 4);   // 3: strip outside the file
    auto& partial = good();                                  // 4: second strip outside the file
    Drop(partial, {273, 278, 279});
    b.Long(partial, 273, {at, 0x7FFFFF00});
    b.Long(partial, 278, {1});
    b.Long(partial, 279, {2, 2});
    std::vector<uint8_t> f = b.Build();
    TImgMemoryView v(f.data(), f.size());
    TImageMIO mio;
    ASSERT_EQ(mio.LoadFromStreamTIFF(v), 3);
    EXPECT_EQ(mio.FileFrameCount(), 5);
    EXPECT_EQ(mio.FailedFrames(), (std::vector<int32_t>{1, 3}));
    EXPECT_FALSE(mio.IsWhole());
    EXPECT_EQ(mio.Params(0).ImageIndex, 0);
    EXPECT_EQ(mio.Params(1).ImageIndex, 2);
    EXPECT_EQ(mio.Params(2).ImageIndex, 4);
    EXPECT_FALSE(mio.Params(1).TIFF_FrameIncomplete);
    EXPECT_TRUE(mio.Params(2).TIFF_FrameIncomplete);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(mio.Params(i).ImageCount, 5);
    // Frames 0 and 2 of the file are alike and share one parameter object after a load; a
    // change made through one of them stays its own.
    ASSERT_EQ(mio.LoadFromStreamTIFF(v), 3);
    mio.Params(1).PDF_Compression = imPDF_LZW;
    EXPECT_EQ(mio.Params(0).PDF_Compression, imPDF_G4FAX);
    EXPECT_EQ(mio.Params(1).PDF_Compression, imPDF_LZW);
    EXPECT_EQ(mio.Params(0).ImageIndex, 0);
    EXPECT_EQ(mio.Params(1).TIFF_ImageIndex, 2);
}

TEST(TiffHostile, UnreachableSubImageSetsTheAbortFlag) {
    for (uint64_t sub : {uint64_t(0x7FFFFF00), uint64_t(0)}) {
        TiffBuilder b(true);
        uint64_t at = b.Blob({1, 2, 3, 4});
        auto& d = b.NewIfd();
        b.Image(d, 2, 2, 8, 1, 1, 1, at, 4);
        b.Long(d, 330, {sub});
        std::vector<uint8_t> f = b.Build();
        TTiffReadOptions o;
        auto read = [&](int32_t index) {
            auto fr = std::make_unique<OurFrame>();
            fr->Params.TIFF_SubIndex = index;
            TProgressRec p;
            p.Aborting = &fr->Abort;
            TImgMemoryView v(f.data(), f.size());
            ReadTiffImage(&fr->Bitmap, v, fr->Count, fr->Params, p, fr->Mask, o);
            return fr;
        };
        EXPECT_TRUE(read(0)->Abort) << sub;
        EXPECT_TRUE(read(3)->Abort) << "sub-image index past the list";
        EXPECT_FALSE(read(-1)->Abort) << "the frame itself";
    }
}

// The alpha of a turned image is turned with it: the bitmap's own channel and the reader's mask.
TEST(TiffHostile, OrientationTurnsTheAlphaToo) {
    // 3 x 2 RGBA, alpha = 1..6 row by row; orientation 6 shows it as 2 x 3: 4 1 / 5 2 / 6 3.
    std::vector<uint8_t> px;
    for (uint8_t a = 1; a <= 6; ++a) px.insert(px.end(), {uint8_t(a * 10), 0, 0, a});
    TiffBuilder b(true);
    uint64_t at = b.Blob(px);
    auto& d = b.NewIfd();
    b.Image(d, 3, 2, 8, 4, 2, 1, at, px.size());
    b.Short(d, 338, {2});
    b.Short(d, 274, {6});
    std::vector<uint8_t> f = b.Build();
    TImgMemoryView v(f.data(), f.size());
    TImageIO io;
    io.Params.TIFF_EnableAdjustOrientation = true;
    ASSERT_TRUE(io.LoadFromStreamTIFF(v));
    ASSERT_TRUE(io.Bitmap.HasAlphaChannel());
    const std::vector<std::vector<uint8_t>> shown = {{4, 1}, {5, 2}, {6, 3}};
    ASSERT_EQ(io.Bitmap.AlphaChannel->Width(), 2);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 2; ++x) {
            EXPECT_EQ(io.Bitmap.AlphaChannel->GetPixel(x, y), shown[size_t(y)][size_t(x)]);
            EXPECT_EQ(io.Bitmap.Scanline(y)[3 * x + 2], shown[size_t(y)][size_t(x)] * 10);  // red
        }
    // A bitmap carrying its own alpha channel, turned directly.
    TImgBitmap bm;
    ASSERT_TRUE(bm.Allocate(3, 2, px8g));
    bm.AlphaChannel = std::make_unique<TImgMask>();
    ASSERT_TRUE(bm.AlphaChannel->AllocateBits(3, 2));
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x) bm.AlphaChannel->SetPixel(x, y, uint8_t(1 + x + 3 * y));
    ImgAdjustOrientation(bm, nullptr, 6);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 2; ++x) EXPECT_EQ(bm.AlphaChannel->GetPixel(x, y), shown[size_t(y)][size_t(x)]);
}

}  // namespace
