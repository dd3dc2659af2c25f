// JPEG frames: new-style files made by tiffcp, decoded pixel for pixel as libtiff decodes them
// (the same libjpeg-turbo); old-style files built by hand around a JPEG stream, checked against
// djpeg's decoding of that stream; damaged strips.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <jpeglib.h>

#include "tests/support/testenv.h"
#include "tiff_harness_builder.h"
#include "tiff_harness_compare.h"

using namespace tiffharness;

namespace {

std::string Temp(const std::string& name) { return orvtest::tempDir() + "/" + name; }

// Writes the seed to the temp directory and returns its path; a failed write is recorded as a test
// failure but the path is still returned.
std::string SeedFile(const std::string& name, const Seed& s) {
    std::string p = Temp("jpegseed_" + name + ".tif");
    EXPECT_TRUE(WriteSeed(p, s));
    return p;
}

TEST(TiffJpeg, NewStyleFramesDecodeLikeLibtiff) {
    ORV_REQUIRE_PEER("tiffcp");
    struct Input {
        std::string name;
        Seed seed;
    };
    // A three-sample and a one-sample seed, so that colour and grey JPEG are both covered.
    const std::vector<Input> inputs = {{"rgb", RgbSeed(121, 83, 3)}, {"grey", GreySeed(157, 91, 8)}};
    // Each entry is tiffcp options: strips of 16 rows little-endian, one strip big-endian, 32×48
    // tiles, 64×16 tiles in BigTIFF (-8), and the same two strip layouts with separate planes. The
    // index l names the output file.
    const std::vector<std::vector<std::string>> layouts = {
        {"-r", "16", "-L"}, {"-r", "100000", "-B"}, {"-t", "-w", "32", "-l", "48", "-L"}, {"-t", "-w", "64", "-l", "16", "-B", "-8"},
        {"-r", "16", "-p", "separate", "-L"}, {"-r", "100000", "-p", "separate", "-B"}};
    for (const Input& in : inputs) {
        std::string seed = SeedFile(in.name, in.seed);
        for (const char* comp : {"jpeg", "jpeg:r", "jpeg:90"}) {
            // jpeg:r is tried only on the three-sample seed.
            if (in.seed.Spp == 1 && std::string(comp) == "jpeg:r") continue;
            for (size_t l = 0; l < layouts.size(); ++l) {
                // Planes of their own are RGB planes (tiffcp makes no planar YCbCr that libtiff reads).
                const bool separate = layouts[l].size() > 3 && layouts[l][2] == "-p";
                // For the RGB seed only jpeg:r is kept with separate planes; the grey seed runs
                // every layout with jpeg and jpeg:90.
                if (separate && in.seed.Spp == 3 && std::string(comp) != "jpeg:r") continue;
                SCOPED_TRACE(in.name + " " + comp + " layout " + std::to_string(l));
                // The path does not include the compression, so each tiffcp run overwrites the
                // last one's file; each is read back before the next run.
                std::string out = Temp("jpeg_" + in.name + "_" + std::to_string(l) + ".tif");
                std::vector<std::string> argv = {"tiffcp", "-c", comp};
                argv.insert(argv.end(), layouts[l].begin(), layouts[l].end());
                argv.insert(argv.end(), {seed, out});
                auto r = orvtest::run(argv);
                ASSERT_EQ(r.exitCode, 0) << r.err;
                // libtiff's decoding is the reference and must give exactly one frame that
                // decoded.
                std::vector<Frame> ref = ReadFrames(out);
                ASSERT_EQ(ref.size(), 1u);
                ASSERT_TRUE(ref[0].Ok);
                std::vector<uint8_t> bytes = ReadBytes(out);
                // Our reader runs once with native off and once with it on, and in both runs the
                // frame must be complete, tagged JPEG and match libtiff exactly.
                for (bool native : {false, true}) {
                    auto ours = ReadOurs(bytes, 0, native);
                    EXPECT_FALSE(ours->Params.TIFF_FrameIncomplete);
                    EXPECT_EQ(ours->Params.TIFF_Compression, imTIFF_JPEG);
                    EXPECT_EQ(CompareFrame(ref[0], *ours), "") << (native ? "native" : "");
                }
            }
        }
    }
}

// A strip whose JPEG data is damaged: the frame is kept with what decoded, marked incomplete.
TEST(TiffJpeg, DamagedStripGivesAPartialFrame) {
    ORV_REQUIRE_PEER("tiffcp");
    // 64 rows at 16 rows a strip give strips 0 to 3; strip 2 holds rows 32 to 47.
    std::string seed = SeedFile("rgb_damaged", RgbSeed(96, 64, 3));
    std::string out = Temp("jpeg_damaged.tif");
    auto r = orvtest::run({"tiffcp", "-c", "jpeg", "-r", "16", seed, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<Frame> ref = ReadFrames(out);
    ASSERT_EQ(ref.size(), 1u);
    std::vector<uint8_t> good = ReadBytes(out);
    // The raw bytes of strip 2 are found in the file by search, and the first match gives the
    // offset to damage. Over 100 bytes keeps each damaged range below inside the strip.
    std::vector<uint8_t> strip2 = ReadRawStrip(out, 2);
    ASSERT_GT(strip2.size(), 100u);
    auto at = std::search(good.begin(), good.end(), strip2.begin(), strip2.end());
    ASSERT_NE(at, good.end());
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&, size_t, size_t);
    };
    const Case cases[] = {
        {"entropy data overwritten", [](std::vector<uint8_t>& f, size_t o, size_t n) {
             // Overwrites from a third of the strip up to its last two bytes with i*37 (mod 256);
             // the strip's length and its last two bytes stay as they were.
             for (size_t i = n / 3; i < n - 2; ++i) f[o + i] = uint8_t(i * 37);
         }},
        {"headers destroyed", [](std::vector<uint8_t>& f, size_t o, size_t) {
             // Bytes 2 to 39 become 0xFF, the first two bytes are kept.
             for (size_t i = 2; i < 40; ++i) f[o + i] = 0xFF;
         }},
        {"stream cut short", [](std::vector<uint8_t>& f, size_t o, size_t n) {
             // Zeroes the second half of the strip, so the byte count still says the full length
             // but half of it holds no data.
             std::fill(f.begin() + long(o + n / 2), f.begin() + long(o + n), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy of the intact file.
        std::vector<uint8_t> bad = good;
        c.damage(bad, size_t(at - good.begin()), strip2.size());
        auto ours = ReadOurs(bad, 0);
        ASSERT_FALSE(ours->Abort);
        EXPECT_TRUE(ours->Params.TIFF_FrameIncomplete);
        // Strips 0, 1 and 3 are as libtiff decodes them.
        Frame whole = ref[0];
        // Rows 0, 20 and 31 lie in strips 0 and 1, and rows 48 and 63 in strip 3; no row of the
        // damaged strip 2 is checked.
        for (uint32_t y : {0u, 20u, 31u, 48u, 63u}) {
            const uint8_t* p = ours->Bitmap.Scanline(int32_t(y));
            for (uint32_t x = 0; x < whole.Width; ++x)
                ASSERT_EQ(p[3 * x + 2], SampleAt(whole, x, y, 0)) << x << "," << y;
        }
    }
}

// ---- old style ----

struct Jpeg {
    // The encoded stream and the size it was encoded at.
    std::vector<uint8_t> Bytes;
    uint32_t W = 0, H = 0;
};

// A grey baseline JPEG without JFIF marker: SOI, DQT, SOF0, DHT, DHT, SOS, data, EOI.
Jpeg EncodeGrey(uint32_t w, uint32_t h, uint32_t phase) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    // Without JFIF there is no APP0, so DQT follows SOI directly at offset 2; the strip test and
    // the table walk rely on that.
    c.write_JFIF_header = FALSE;
    // Forcing baseline keeps the quantisation table 8-bit, so DQT holds one 64-byte table after a
    // one-byte header, as the table walk below assumes.
    jpeg_set_quality(&c, 80, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(w);
    while (c.next_scanline < h) {
        // phase makes pictures of equal size differ; x=1, y=2, phase=1 gives (5+6+1)^2 = 14.
        for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t((x * 5 + c.next_scanline * 3 + phase) ^ (x * c.next_scanline));
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Jpeg j{std::vector<uint8_t>(buf, buf + size), w, h};
    // jpeg_mem_dest allocated the buffer with malloc, and it is freed only after the bytes are
    // copied into the vector.
    free(buf);
    return j;
}

// djpeg's decoding of a JPEG stream: grey, or red, green, blue samples.
std::vector<uint8_t> Djpeg(const std::vector<uint8_t>& jpeg, const std::string& name) {
    std::string in = Temp(name + ".jpg"), out = Temp(name + ".pgm");
    orvtest::writeFile(in, std::string(jpeg.begin(), jpeg.end()));
    // The .pgm name is used for colour too; djpeg then writes P6 with the same header layout and
    // three samples a pixel.
    auto r = orvtest::run({"djpeg", "-pnm", "-outfile", out, in});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string pgm = orvtest::readFile(out);
    // "P5\n<w> <h>\n255\n" then the samples.
    size_t pos = 0;
    // Skips four whitespace-separated fields (magic, width, height, maximum); for "P5\n80
    // 48\n255\n" pos stops on the newline after 255.
    for (int fields = 0; fields < 4 && pos < pgm.size();) {
        while (pos < pgm.size() && isspace(uint8_t(pgm[pos]))) ++pos;
        while (pos < pgm.size() && !isspace(uint8_t(pgm[pos]))) ++pos;
        ++fields;
    }
    // Steps over the single whitespace byte after the maximum value, which is where the samples
    // start.
    ++pos;
    return std::vector<uint8_t>(pgm.begin() + long(pos), pgm.end());
}

// Marker segment starting at p (0xFF, marker, length): its whole size.
size_t SegmentSize(const std::vector<uint8_t>& j, size_t p) { return 2 + (size_t(j[p + 2]) << 8 | j[p + 3]); }

// Checks rows top to top+rows-1 of our frame: each pixel's three bytes must all equal the grey
// sample at the same place in expect, which holds w bytes per row starting at row top.
void ExpectGreyRows(const OurFrame& o, const std::vector<uint8_t>& expect, uint32_t w, uint32_t top, uint32_t rows) {
    ASSERT_GE(expect.size(), size_t(w) * rows);
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* p = o.Bitmap.Scanline(int32_t(top + y));
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t v = expect[size_t(y) * w + x];
            ASSERT_TRUE(p[3 * x] == v && p[3 * x + 1] == v && p[3 * x + 2] == v) << x << "," << top + y;
        }
    }
}

TEST(TiffJpeg, OldStyleFramesDecodeLikeDjpeg) {
    ORV_REQUIRE_PEER("djpeg");
    // 80 and 48 are multiples of 8, so grey MCUs cover the picture with no partial ones.
    const uint32_t w = 80, h = 48;
    // The stream found at the interchange-format offset (its length through the JPEG scanner).
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "LE interchange format" : "BE interchange format");
        Jpeg j = EncodeGrey(w, h, 1);
        TiffBuilder b(le);
        // Blob returns the file offset of the bytes it places, which the tags then point at.
        uint64_t at = b.Blob(j.Bytes);
        b.Blob(std::vector<uint8_t>(40, 0x5A));  // bytes after the stream are not part of it
        auto& d = b.NewIfd();
        b.Long(d, 256, {w});
        b.Long(d, 257, {h});
        b.Short(d, 258, {8});
        // Tags 259 = 6 (old-style JPEG) and 513 (JPEGInterchangeFormat) with no strip offsets or
        // byte counts, so the whole picture must come from the stream at the given offset.
        b.Short(d, 259, {6});
        b.Short(d, 262, {1});
        b.Short(d, 277, {1});
        b.Long(d, 513, {at});
        auto o = ReadOurs(b.Build(), 0);
        ASSERT_FALSE(o->Abort);
        EXPECT_FALSE(o->Params.TIFF_FrameIncomplete);
        EXPECT_EQ(o->Params.TIFF_Compression, imTIFF_OLDJPEG);
        ExpectGreyRows(*o, Djpeg(j.Bytes, "oldjpeg_if"), w, 0, h);
    }
    // Strips with byte counts: the interchange format holds SOI only, strip 0 starts with the
    // quantisation table, strip 1 lacks it and gets strip 0's first segment put in front.
    {
        SCOPED_TRACE("strips");
        Jpeg j0 = EncodeGrey(w, h / 2, 2), j1 = EncodeGrey(w, h / 2, 3);
        // Strip 0 is j0 without its SOI, so it starts with the DQT segment.
        ASSERT_EQ(j0.Bytes[3], 0xDB);  // SOI, then DQT
        std::vector<uint8_t> strip0(j0.Bytes.begin() + 2, j0.Bytes.end());
        // Strip 1 is j1 without SOI and without its DQT; both pictures were encoded at the same
        // quality and size, so strip 0's table is the one j1 used, and djpeg's decoding of j1 is
        // the expected bottom half.
        size_t dqt = SegmentSize(j1.Bytes, 2);
        std::vector<uint8_t> strip1(j1.Bytes.begin() + 2 + long(dqt), j1.Bytes.end());
        TiffBuilder b(true);
        // Tag 514 = 2 below makes the interchange format just these two SOI bytes.
        uint64_t soi = b.Blob({0xFF, 0xD8});
        uint64_t s0 = b.Blob(strip0), s1 = b.Blob(strip1);
        auto& d = b.NewIfd();
        b.Image(d, w, h, 8, 1, 1, 6, 0, 0);
        // Drops the strip tags Image wrote (273, 278, 279) so each is set once below for two
        // strips of h/2 = 24 rows.
        d.Entries.erase(std::remove_if(d.Entries.begin(), d.Entries.end(),
                                       [](auto& e) { return e.Tag == 273 || e.Tag == 278 || e.Tag == 279; }),
                        d.Entries.end());
        b.Long(d, 273, {s0, s1});
        b.Long(d, 278, {h / 2});
        b.Long(d, 279, {strip0.size(), strip1.size()});
        b.Long(d, 513, {soi});
        b.Long(d, 514, {2});
        auto o = ReadOurs(b.Build(), 0);
        ASSERT_FALSE(o->Abort);
        EXPECT_FALSE(o->Params.TIFF_FrameIncomplete);
        ExpectGreyRows(*o, Djpeg(j0.Bytes, "oldjpeg_s0"), w, 0, h / 2);
        // Rows 24 to 47 come from the second strip.
        ExpectGreyRows(*o, Djpeg(j1.Bytes, "oldjpeg_s1"), w, h / 2, h / 2);
    }
    // Only table tags and tile data: the stream is rebuilt from them.
    {
        SCOPED_TRACE("rebuilt from the table tags");
        Jpeg j = EncodeGrey(w, h, 4);
        const std::vector<uint8_t>& s = j.Bytes;
        std::vector<uint8_t> q, dc, ac, data;
        // Walks the marker segments after SOI.
        size_t p = 2;
        while (p + 4 <= s.size()) {
            uint8_t m = s[p + 1];
            size_t n = SegmentSize(s, p);
            // The 64 table entries follow the two marker bytes, the two length bytes and the
            // precision/id byte.
            if (m == 0xDB) q.assign(s.begin() + long(p + 5), s.begin() + long(p + 5 + 64));
            // Bit 0x10 of the class/id byte marks an AC table; the 16 counts and the values up to
            // the segment end are copied, the layout the table tags hold.
            if (m == 0xC4) (s[p + 4] & 0x10 ? ac : dc).assign(s.begin() + long(p + 5), s.begin() + long(p + n));
            if (m == 0xDA) {
                // The entropy-coded data runs from the end of the SOS segment up to the final EOI.
                data.assign(s.begin() + long(p + n), s.end() - 2);
                break;
            }
            p += n;
        }
        ASSERT_FALSE(q.empty() || dc.empty() || ac.empty() || data.empty());
        TiffBuilder b(false);
        uint64_t qo = b.Blob(q), dco = b.Blob(dc), aco = b.Blob(ac), to = b.Blob(data);
        auto& d = b.NewIfd();
        b.Long(d, 256, {w});
        b.Long(d, 257, {h});
        b.Short(d, 258, {8});
        b.Short(d, 259, {6});
        b.Short(d, 262, {1});
        b.Short(d, 277, {1});
        // Tags 322 to 325 describe one tile the size of the picture; with JPEGProc 512 = 1 and the
        // table tags 519 to 521 but no tag 513, the reader must rebuild the stream.
        b.Long(d, 322, {w});
        b.Long(d, 323, {h});
        b.Long(d, 324, {to});
        b.Long(d, 325, {data.size()});
        b.Short(d, 512, {1});
        b.Long(d, 519, {qo});
        b.Long(d, 520, {dco});
        b.Long(d, 521, {aco});
        auto o = ReadOurs(b.Build(), 0);
        ASSERT_FALSE(o->Abort);
        EXPECT_FALSE(o->Params.TIFF_FrameIncomplete);
        ExpectGreyRows(*o, Djpeg(j.Bytes, "oldjpeg_rebuilt"), w, 0, h);
    }
    // No JPEG stream where the tags point: refused.
    {
        TiffBuilder b(true);
        // 64 bytes of 0x11 hold no SOI marker, so this stream cannot be used and the read must
        // abort.
        uint64_t at = b.Blob(std::vector<uint8_t>(64, 0x11));
        auto& d = b.NewIfd();
        b.Long(d, 256, {w});
        b.Long(d, 257, {h});
        b.Short(d, 259, {6});
        b.Short(d, 262, {1});
        b.Short(d, 258, {8});
        b.Long(d, 513, {at});
        EXPECT_TRUE(ReadOurs(b.Build(), 0)->Abort);
    }
}

// ---- old style, tables only in the table tags, data in strips of a few rows ----

// A baseline JPEG cut into its parts: the tables each component uses, its sampling, the restart
// interval and the entropy-coded data between restart markers.
struct JpegParts {
    uint32_t W = 0, H = 0;
    // Indexed in scan order, one table of each kind per component even when components share one.
    std::vector<std::vector<uint8_t>> Q, Dc, Ac;  // per component
    std::vector<uint8_t> Sampling;                // per component, h << 4 | v
    // MCUs between restart markers from DRI; stays 0 if the stream has none.
    uint32_t Restart = 0;
    std::vector<std::vector<uint8_t>> Intervals;  // the data of each restart interval, no marker
};

JpegParts SplitJpeg(const std::vector<uint8_t>& s) {
    JpegParts j;
    // Tables by id, as DQT and DHT define them; operator[] gives an empty table for an id that was
    // never defined.
    std::map<int, std::vector<uint8_t>> q, dc, ac;
    std::vector<int> tq;
    size_t p = 2;
    while (p + 4 <= s.size()) {
        const uint8_t m = s[p + 1];
        const size_t n = SegmentSize(s, p);
        // pl points past the marker and length bytes; n-2 is the payload length.
        const uint8_t* pl = &s[p + 4];
        if (m == 0xDB)
            for (size_t at = 0; at < n - 2; at += 65) q[pl[at] & 15].assign(pl + at + 1, pl + at + 65);
        if (m == 0xC4)
            for (size_t at = 0; at < n - 2;) {
                size_t sum = 0;
                for (int k = 0; k < 16; ++k) sum += pl[at + 1 + size_t(k)];
                (pl[at] & 0x10 ? ac : dc)[pl[at] & 15].assign(pl + at + 1, pl + at + 17 + sum);
                at += 17 + sum;
            }
        if (m == 0xDD) j.Restart = uint32_t(pl[0]) << 8 | pl[1];
        // SOF0 payload: precision, height, width, component count, then per component id, h<<4|v
        // sampling and quantisation table id.
        if (m == 0xC0) {
            j.H = uint32_t(pl[1]) << 8 | pl[2];
            j.W = uint32_t(pl[3]) << 8 | pl[4];
            for (int c = 0; c < pl[5]; ++c) {
                j.Sampling.push_back(pl[6 + 3 * c + 1]);
                tq.push_back(pl[6 + 3 * c + 2]);
            }
        }
        if (m == 0xDA) {
            for (int c = 0; c < pl[0]; ++c) {
                // The c-th scan component takes the quantisation table of the c-th frame
                // component; the DC id is the high nibble of its table byte, the AC id the low
                // one.
                j.Q.push_back(q[tq[size_t(c)]]);
                j.Dc.push_back(dc[pl[1 + 2 * c + 1] >> 4]);
                j.Ac.push_back(ac[pl[1 + 2 * c + 1] & 15]);
            }
            std::vector<uint8_t> cur;
            // Splits the data after SOS at RST0 to RST7 and stops at EOI; stuffed FF 00 pairs stay
            // in the data because 00 is not in the marker range.
            for (size_t i = p + n; i + 1 < s.size(); ++i) {
                if (s[i] == 0xFF && s[i + 1] >= 0xD0 && s[i + 1] <= 0xD7) {
                    j.Intervals.push_back(cur);
                    cur.clear();
                    ++i;
                    continue;
                }
                if (s[i] == 0xFF && s[i + 1] == 0xD9) break;
                cur.push_back(s[i]);
            }
            // The last interval has no restart marker after it and is added once the loop ends.
            j.Intervals.push_back(cur);
            // Only the first scan is taken.
            break;
        }
        p += n;
    }
    return j;
}

// cjpeg's baseline JPEG of a smooth picture (grey or colour), restarting every MCU row.
std::vector<uint8_t> Cjpeg(uint32_t w, uint32_t h, bool colour, const std::string& sampling, const std::string& name) {
    std::string ppm = colour ? "P6\n" : "P5\n";
    ppm += std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Smooth ramps, none of which wraps for the 75×61 picture used; x=10, y=4 gives grey
            // 54, green 198 and blue 102.
            ppm += char(uint8_t(30 + x * 2 + y));
            if (colour) {
                ppm += char(uint8_t(200 - y * 2 + (x & 7) * 3));
                ppm += char(uint8_t(90 + x + y / 2));
            }
        }
    // The same name is reused for the PGM/PPM input and the JPEG output.
    std::string in = Temp(name + (colour ? ".ppm" : ".pgm")), out = Temp(name + ".jpg");
    orvtest::writeFile(in, ppm);
    std::vector<std::string> argv = {"cjpeg", "-baseline", "-quality", "85", "-restart", "1"};
    if (colour) argv.insert(argv.end(), {"-sample", sampling});
    argv.insert(argv.end(), {"-outfile", out, in});
    auto r = orvtest::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string bytes = orvtest::readFile(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(TiffJpeg, OldStyleStripsWithTablesInTheTagsDecodeLikeLibjpegAndLibtiff) {
    ORV_REQUIRE_PEER("cjpeg");
    ORV_REQUIRE_PEER("djpeg");
    struct Case {
        const char* name;
        bool colour;
        const char* sampling;
        int intervalsPerStrip;
        bool markersKept;  // the strips still end in their restart markers
        // libtiff reads only strips of one restart interval without their markers, and only in
        // little-endian files (the big-endian twin fails with "Application transferred too
        // many scanlines", the others with "premature end of data segment").
        bool libtiffReads;
    };
    const Case cases[] = {
        {"grey, one MCU row a strip", false, "1x1", 1, false, true},
        {"grey, two MCU rows a strip, markers kept", false, "1x1", 2, true, false},
        {"YCbCr 2x2, one MCU row a strip", true, "2x2", 1, false, true},
        {"YCbCr 2x1, one MCU row a strip", true, "2x1", 1, false, true},
        {"YCbCr 2x1, one MCU row a strip, markers kept", true, "2x1", 1, true, false},
        {"YCbCr 1x1, three MCU rows a strip", true, "1x1", 3, false, false},
    };
    // 75 and 61 are not multiples of 8 or 16, so the last MCU row and column are partial.
    const uint32_t w = 75, h = 61;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> jpeg = Cjpeg(w, h, c.colour, c.sampling, "oldtags");
        JpegParts j = SplitJpeg(jpeg);
        ASSERT_EQ(j.W, w);
        ASSERT_GT(j.Restart, 0u);
        // Rows per MCU row: 8 for grey, else 8 times luma's vertical factor, the low nibble; 2x2
        // gives 16, 2x1 and 1x1 give 8.
        const uint32_t mcuRows = c.colour ? 8u * (j.Sampling[0] & 15) : 8u;
        // One restart interval per MCU row: 61 rows give 8 intervals at 8 rows and 4 at 16.
        ASSERT_EQ(j.Intervals.size(), (h + mcuRows - 1) / mcuRows);
        for (bool le : {true, false}) {
            TiffBuilder b(le);
            std::vector<uint64_t> q, dc, ac, offs, counts;
            for (size_t k = 0; k < j.Q.size(); ++k) {
                q.push_back(b.Blob(j.Q[k]));
                dc.push_back(b.Blob(j.Dc[k]));
                ac.push_back(b.Blob(j.Ac[k]));
            }
            for (size_t i = 0; i < j.Intervals.size(); i += size_t(c.intervalsPerStrip)) {
                // Markers inside a strip are the stream's own; the one between two strips is kept
                // at the end of the first or left out.
                std::vector<uint8_t> strip;
                const size_t end = std::min(j.Intervals.size(), i + size_t(c.intervalsPerStrip));
                for (size_t k = i; k < end; ++k) {
                    // RST markers count 0 to 7 and repeat; the marker after interval m is RST(m
                    // mod 8). Three intervals to a strip give I0, FF D0, I1, FF D1, I2.
                    if (k > i) strip.insert(strip.end(), {0xFF, uint8_t(0xD0 + (k - 1) % 8)});
                    strip.insert(strip.end(), j.Intervals[k].begin(), j.Intervals[k].end());
                }
                // With markers kept, the marker after a strip's last interval ends the strip,
                // except for the last strip; two intervals a strip give I0 D0 I1 D1, then I2
                // starts the next.
                if (c.markersKept && end < j.Intervals.size()) strip.insert(strip.end(), {0xFF, uint8_t(0xD0 + (end - 1) % 8)});
                offs.push_back(b.Blob(strip));
                counts.push_back(strip.size());
            }
            auto& d = b.NewIfd();
            const uint64_t spp = c.colour ? 3 : 1;
            b.Long(d, 256, {w});
            b.Long(d, 257, {h});
            b.Short(d, 258, std::vector<uint64_t>(spp, 8));
            b.Short(d, 259, {6});
            b.Short(d, 262, {c.colour ? 6u : 1u});
            b.Long(d, 273, offs);
            b.Short(d, 277, {spp});
            // Grey with two intervals a strip gives 16 rows a strip, so 4 strips with 13 rows in
            // the last.
            b.Long(d, 278, {mcuRows * uint32_t(c.intervalsPerStrip)});
            b.Long(d, 279, counts);
            b.Short(d, 512, {1});
            // Tag 515 gives the restart interval, 530 the YCbCr subsampling taken from luma's
            // sampling byte, and no tag 513 is written, so each strip must be decoded with the tag
            // tables.
            b.Short(d, 515, {j.Restart});
            b.Long(d, 519, q);
            b.Long(d, 520, dc);
            b.Long(d, 521, ac);
            if (c.colour) b.Short(d, 530, {uint64_t(j.Sampling[0] >> 4), uint64_t(j.Sampling[0] & 15)});
            std::vector<uint8_t> file = b.Build();
            auto o = ReadOurs(file, 0);
            ASSERT_FALSE(o->Abort);
            EXPECT_FALSE(o->Params.TIFF_FrameIncomplete);
            // libjpeg decodes the stream the strips were cut from to the same pixels.
            std::vector<uint8_t> ref = Djpeg(jpeg, "oldtags_ref");
            ASSERT_EQ(ref.size(), size_t(w) * h * spp);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t* p = o->Bitmap.Scanline(int32_t(y)) + 3 * x;
                    const uint8_t* e = &ref[(size_t(y) * w + x) * spp];
                    // For grey, spp=1 makes r, g and bl all the one sample; our bitmap stores
                    // blue, green, red at offsets 0, 1, 2.
                    const uint8_t r = e[0], g = e[spp == 3 ? 1 : 0], bl = e[spp - 1];
                    ASSERT_TRUE(p[2] == r && p[1] == g && p[0] == bl)
                        << x << "," << y << ": " << int(p[2]) << " " << int(p[1]) << " " << int(p[0]) << " against "
                        << int(r) << " " << int(g) << " " << int(bl);
                }
            // libtiff reads the same file to nearly the same pixels (its own chroma upsampling).
            if (!c.libtiffReads || !le) continue;
            std::string path = Temp("oldtags.tif");
            orvtest::writeFile(path, std::string(file.begin(), file.end()));
            uint32_t rw = 0, rh = 0;
            // ReadRgba packs red in the low byte of each pixel, then green, then blue.
            std::vector<uint32_t> lt = ReadRgba(path, rw, rh);
            ASSERT_EQ(lt.size(), size_t(w) * h);
            double sum = 0;
            int worst = 0;
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t* p = o->Bitmap.Scanline(int32_t(y)) + 3 * x;
                    const uint32_t px = lt[size_t(y) * w + x];
                    for (int k = 0; k < 3; ++k) {
                        int e = std::abs(int(p[2 - k]) - int(px >> (8 * k) & 255));
                        sum += e;
                        worst = std::max(worst, e);
                    }
                }
            // The mean absolute difference per sample must stay at or below 2, and no sample may
            // differ by more than 16.
            EXPECT_LE(sum / (3.0 * w * h), 2.0);
            EXPECT_LE(worst, 16);
        }
    }
}

}  // namespace
