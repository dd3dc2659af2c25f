// The TIFF reader on hand-built files: header and chain rules, tag values, resolution, the
// decoding rules of the frame and its failure reporting (abort flag / incomplete flag).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <map>

#include "tests/support/testenv.h"
#include "tiff_harness_builder.h"
#include "tiff_harness_compare.h"

using namespace tiffharness;

namespace {

// Grey 8-bit image of w x h, one strip, uncompressed.
std::vector<uint8_t> GreyFile(bool le, uint32_t w, uint32_t h, const std::vector<uint8_t>& pixels,
                              void (*extra)(TiffBuilder&, TiffBuilder::Ifd&) = nullptr) {
    // Lays out one strip of the given pixels; the optional callback can add or change tags after
    // Image and before Build.
    TiffBuilder b(le);
    uint64_t at = b.Blob(pixels);
    auto& d = b.NewIfd();
    b.Image(d, w, h, 8, 1, 1, 1, at, pixels.size());
    if (extra) extra(b, d);
    return b.Build();
}

TEST(TiffHeader, VersionsByteOrderAndFirstOffset) {
    struct Case {
        const char* name;
        std::vector<uint8_t> header;  // replaces the first bytes of a valid little-endian file
        bool ok;
    };
    std::vector<uint8_t> px(4, 7);
    std::vector<uint8_t> good = GreyFile(true, 2, 2, px);
    uint32_t first;
    std::memcpy(&first, &good[4], 4);
    const std::vector<Case> cases = {
        {"version 42", {'I', 'I', 42, 0}, true},
        {"version 7 reads as classic", {'I', 'I', 7, 0}, true},
        {"BigTIFF with offset size 4", {'I', 'I', 43, 0, 4, 0, 0, 0}, false},
        {"unknown byte order", {'I', 'M', 42, 0}, false},
        {"first IFD offset 0", {'I', 'I', 42, 0, 0, 0, 0, 0}, false},
        {"first IFD offset past the end", {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = good;
        // The four-byte headers keep the valid first-IFD offset; the eight-byte ones also replace
        // it.
        std::copy(c.header.begin(), c.header.end(), f.begin());
        auto o = ReadOurs(f, 0);
        // A refused header both sets the abort flag and reports no frames.
        EXPECT_EQ(o->Abort, !c.ok);
        EXPECT_EQ(o->Count, c.ok ? 1 : 0);
        EXPECT_EQ(o->Params.Width, c.ok ? 2 : 0);  // a refused header touches no parameter
    }
}

TEST(TiffChain, LoopsEmptyIfdsAndBadNextOffsets) {
    std::vector<uint8_t> px(4, 9);
    // n directories sharing one pixel blob; big selects the BigTIFF layout, so each case runs in
    // all four combinations.
    auto chain = [&](int n, bool le, bool big) {
        TiffBuilder b(le, big);
        uint64_t at = b.Blob(px);
        for (int i = 0; i < n; ++i) b.Image(b.NewIfd(), 2, 2, 8, 1, 1, 1, at, px.size());
        return b;
    };
    for (bool big : {false, true})
        for (bool le : {true, false}) {
            SCOPED_TRACE(std::string(le ? "LE" : "BE") + (big ? " BigTIFF" : ""));
            // The last IFD points back at the first: three distinct frames, no endless walk.
            TiffBuilder loop = chain(3, le, big);
            // The first Build only assigns offsets; Next is changed afterwards and the file is
            // built again.
            loop.Build();
            loop.Ifds[2].Next = loop.Ifds[0].Offset;
            std::vector<uint8_t> f = loop.Build();
            // A preview read is enough to count frames; the walk stops when it comes back to a
            // directory it has already visited.
            EXPECT_EQ(ReadOurs(f, 0, false, {.Preview = true})->Count, 3);
            // A next offset into the header or past the end ends the chain.
            for (uint64_t bad : {uint64_t(4), uint64_t(f.size()), uint64_t(f.size()) + 100}) {
                TiffBuilder t = chain(3, le, big);
                t.Build();
                t.Ifds[0].Next = bad;
                EXPECT_EQ(ReadOurs(t.Build(), 0, false, {.Preview = true})->Count, 1);
            }
        }
    // Empty IFDs are skipped and not counted; two that point at each other end the walk.
    {
        TiffBuilder b(true);
        uint64_t at = b.Blob(px);
        // An empty directory first, then the real frame: the count skips the empty one and frame 0
        // is the real image.
        b.NewIfd();
        b.Image(b.NewIfd(), 2, 2, 8, 1, 1, 1, at, px.size());
        auto o = ReadOurs(b.Build(), 0);
        EXPECT_EQ(o->Count, 1);
        EXPECT_FALSE(o->Abort);
        EXPECT_EQ(o->Bitmap.Width(), 2);
    }
    {
        TiffBuilder b(true);
        // Two empty directories pointing at each other: no frames, no abort and no endless walk.
        b.NewIfd();
        b.NewIfd();
        b.Build();
        b.Ifds[1].Next = b.Ifds[0].Offset;
        auto o = ReadOurs(b.Build(), 0);
        EXPECT_EQ(o->Count, 0);
        EXPECT_FALSE(o->Abort);
    }
    // The last IFD's entries end exactly at the end of the file: it is a frame like the others
    // (the count agrees with what the frame reads find).
    {
        TiffBuilder b = chain(2, true, false);
        std::vector<uint8_t> f = b.Build(true);
        EXPECT_EQ(ReadOurs(f, 0)->Count, 2);
        TImgMemoryView view(f.data(), f.size());
        // The frame count from a frame read and from TiffEnumImages must agree.
        EXPECT_EQ(TiffEnumImages(view), 2);
        auto last = ReadOurs(f, 1);
        EXPECT_EQ(last->Count, 2);
        EXPECT_FALSE(last->Abort);
        ASSERT_EQ(last->Bitmap.Width(), 2);
        // Every stored sample is 9.
        EXPECT_EQ(last->Bitmap.Scanline(1)[0], 9);
    }
}

TEST(TiffTags, ValuesInBothByteOrders) {
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "LE" : "BE");
        TiffBuilder b(le);
        auto& d = b.NewIfd();
        b.Short(d, 700, {300});
        b.Long(d, 701, {3000000000u});
        b.Short(d, 702, {1, 2, 3});  // 6 bytes: out of line
        b.Rational(d, 703, 7, 0);
        b.Put(d, 704, 8, {0xFFFE});   // SSHORT -2 comes back zero-extended
        b.Put(d, 705, 99, {5});       // unknown type: reads as 0
        b.Ascii(d, 706, "name\0tail");
        b.Rational(d, 707, 11811, 100);
        b.Put(d, 708, 1, {'A', 0, 0x44, 0x0E, 0, 0});  // UTF-16LE "A" U+0E44 in either byte order
        b.Rational(d, 709, 0xFFFFFFFFu, 2);
        std::vector<uint8_t> f = b.Build();
        TImgMemoryView view(f.data(), f.size());
        // The directory reader is driven by hand, so the stream and byte order are set directly
        // instead of coming from a header.
        TImgTIFFIFDReader r;
        r.Stream = &view;
        r.LittleEndian = le;
        int32_t count = 0;
        // Reads the directory at its offset and increments count for it.
        ASSERT_TRUE(r.ReadIFD(0, b.Ifds[0].Offset, count));
        EXPECT_EQ(count, 1);
        EXPECT_EQ(r.ReadInteger(700, 0, -1), 300);
        // 3000000000 does not fit in 32 bits signed; it comes back whole as a 64-bit value.
        EXPECT_EQ(r.ReadInteger(701, 0, -1), 3000000000LL);
        EXPECT_EQ(r.ReadInteger(702, 2, -1), 3);
        EXPECT_EQ(r.ReadInteger(702, 3, -1), 0);  // index beyond the count
        EXPECT_EQ(r.ReadInteger(799, 0, -1), -1);  // absent
        // 7/0 reads as 7: a zero denominator leaves the numerator.
        EXPECT_DOUBLE_EQ(r.ReadRational(703, 0, 0), 7.0);
        EXPECT_DOUBLE_EQ(r.ReadRational(700, 0, 0), 300.0);  // an integer tag reads as itself
        // Type 8 holds 0xFFFE; it comes back as 65534, not -2.
        EXPECT_EQ(r.ReadInteger(704, 0, 0), 0xFFFE);
        EXPECT_EQ(r.ReadInteger(705, 0, -1), 0);
        // The string stops at the first NUL, so "tail" is not returned.
        EXPECT_EQ(r.ReadString(706, true), "name");
        EXPECT_EQ(r.ReadInteger(707, 0, 0), 118);  // a RATIONAL read as integer: truncated quotient
        // The bytes are read as little-endian UTF-16 up to the zero pair, whatever the file's byte
        // order.
        EXPECT_EQ(r.ReadWideString(708), u"A\u0E44");
        EXPECT_EQ(r.ReadWideString(799), u"");
        // Read signed, 0xFFFFFFFF is -1, so -1/2 = -0.5; read unsigned it is 4294967295/2.
        EXPECT_DOUBLE_EQ(r.ReadRational(709, 0, 0), -0.5);
        EXPECT_DOUBLE_EQ(r.ReadURational(709, 0, 0), 4294967295.0 / 2);
        EXPECT_DOUBLE_EQ(r.ReadURational(799, 0, 1.5), 1.5);
        EXPECT_EQ(r.ReadRawData(708), (std::vector<uint8_t>{'A', 0, 0x44, 0x0E, 0, 0}));
        EXPECT_EQ(r.ReadRawData(702).size(), 6u);  // out of line, as stored
        EXPECT_TRUE(r.ReadRawData(799).empty());
        std::vector<int64_t> arr;
        // Returns the number of values and fills the array with them.
        EXPECT_EQ(r.ReadArrayIntegers(arr, 702), 3);
        EXPECT_EQ(arr, (std::vector<int64_t>{1, 2, 3}));
    }
}

TEST(TiffTags, ResolutionBitsPerSampleAndRowsPerStrip) {
    struct Res {
        const char* name;
        std::optional<std::pair<uint32_t, uint32_t>> x;
        std::optional<uint16_t> unit;
        int32_t dpi;
    };
    // An absent resolution falls back to 96; with unit 3 that 96 is taken as per centimetre, and
    // 96 x 2.54 = 243.84 rounds to 244.
    const std::vector<Res> res = {
        {"300 per inch", std::pair{300u, 1u}, 2, 300},
        {"118.11 per cm", std::pair{11811u, 100u}, 3, 300},
        {"zero resolution", std::pair{0u, 1u}, 2, 96},
        {"missing", std::nullopt, std::nullopt, 96},
        {"missing with unit cm", std::nullopt, 3, 244},
    };
    for (const Res& c : res) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(true);
        std::vector<uint8_t> px(4, 1);
        uint64_t at = b.Blob(px);
        auto& d = b.NewIfd();
        b.Image(d, 2, 2, 8, 1, 1, 1, at, 4);
        if (c.x) b.Rational(d, 282, c.x->first, c.x->second);
        if (c.unit) b.Short(d, 296, {*c.unit});
        auto o = ReadOurs(b.Build(), 0, false, {.Preview = true});
        EXPECT_EQ(o->Params.DpiX, c.dpi);
    }
    // BitsPerSample 8,8,8 is 8; 8,16 is refused before the parameters are handed back.
    for (auto [bps, ok] : {std::pair{std::vector<uint64_t>{8, 8, 8}, true}, std::pair{std::vector<uint64_t>{8, 16, 8}, false}}) {
        TiffBuilder b(true);
        std::vector<uint8_t> px(12, 1);
        uint64_t at = b.Blob(px);
        auto& d = b.NewIfd();
        // An RGB frame with three samples; the default BitsPerSample entry is removed so
        // per-sample values can be stored instead.
        b.Image(d, 2, 2, 8, 3, 2, 1, at, 12);
        d.Entries.erase(std::remove_if(d.Entries.begin(), d.Entries.end(), [](auto& e) { return e.Tag == 258; }),
                        d.Entries.end());
        b.Short(d, 258, bps);
        auto o = ReadOurs(b.Build(), 0);
        EXPECT_EQ(o->Abort, !ok);
        // A refused frame leaves BitsPerSample at the default of a fresh TImageParams.
        EXPECT_EQ(o->Params.BitsPerSample, ok ? 8 : TImageParams().BitsPerSample);
    }
    // RowsPerStrip absent, 0, -1 or larger than the image: one strip of ImageHeight rows.
    std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6};
    for (std::optional<uint64_t> rps : {std::optional<uint64_t>{}, std::optional<uint64_t>{0},
                                        std::optional<uint64_t>{0xFFFFFFFFu}, std::optional<uint64_t>{99}}) {
        TiffBuilder b(true);
        uint64_t at = b.Blob(px);
        auto& d = b.NewIfd();
        b.Image(d, 2, 3, 8, 1, 1, 1, at, 6);
        d.Entries.erase(std::remove_if(d.Entries.begin(), d.Entries.end(), [](auto& e) { return e.Tag == 278; }),
                        d.Entries.end());
        if (rps) b.Long(d, 278, {*rps});
        auto o = ReadOurs(b.Build(), 0, true);
        ASSERT_EQ(o->Bitmap.Height(), 3);
        // Row 2 byte 1 holds the sixth stored sample, 6, only if all three rows were taken from
        // the one strip.
        EXPECT_EQ(o->Bitmap.Scanline(2)[1], 6);
    }
}

// Bilevel rows: which photometric / compression pairs are inverted.
TEST(TiffBilevel, InversionByPhotometricAndCompression) {
    struct Case {
        const char* name;
        std::optional<uint16_t> photometric;
        uint16_t compression;
        std::vector<uint8_t> data;
        uint8_t expect;
    };
    // The PackBits data {0x00, 0x0F} is a literal header for one byte followed by 0x0F.
    const std::vector<Case> cases = {
        {"uncompressed without photometric is WhiteIsZero", std::nullopt, 1, {0x0F}, 0xF0},
        {"uncompressed BlackIsZero is copied", 1, 1, {0x0F}, 0x0F},
        {"PackBits without photometric is BlackIsZero", std::nullopt, 32773, {0x00, 0x0F}, 0x0F},
        {"PackBits WhiteIsZero is inverted", 0, 32773, {0x00, 0x0F}, 0xF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(true);
        uint64_t at = b.Blob(c.data);
        auto& d = b.NewIfd();
        b.Image(d, 8, 1, 1, 1, 0, c.compression, at, c.data.size());
        // The default photometric entry is removed so a case can store its own value or none.
        d.Entries.erase(std::remove_if(d.Entries.begin(), d.Entries.end(), [](auto& e) { return e.Tag == 262; }),
                        d.Entries.end());
        if (c.photometric) b.Short(d, 262, {*c.photometric});
        auto o = ReadOurs(b.Build(), 0);
        ASSERT_FALSE(o->Abort);
        ASSERT_EQ(o->Bitmap.PixelFormat(), px1g);
        EXPECT_EQ(o->Bitmap.Scanline(0)[0], c.expect);
    }
}

TEST(TiffDecode, PackBitsRunsAndPredictorRules) {
    // Row 0: a run of 4 nines; row 1: header 128 skipped, then a literal.
    std::vector<uint8_t> data = {0xFD, 9, 128, 3, 1, 2, 3, 4};
    TiffBuilder b(true);
    uint64_t at = b.Blob(data);
    auto& d = b.NewIfd();
    b.Image(d, 4, 2, 8, 1, 1, 32773, at, data.size());
    b.Short(d, 317, {2});  // the predictor is ignored for PackBits
    auto o = ReadOurs(b.Build(), 0, true);
    ASSERT_FALSE(o->Abort);
    EXPECT_EQ(std::vector<uint8_t>(o->Bitmap.Scanline(0), o->Bitmap.Scanline(0) + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
    EXPECT_EQ(std::vector<uint8_t>(o->Bitmap.Scanline(1), o->Bitmap.Scanline(1) + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(o->Params.TIFF_FrameIncomplete);

    // Deflate with predictor 2 and three samples: the differences are summed per channel.
    std::vector<uint8_t> diff = {10, 20, 30, 1, 2, 3, 1, 2, 3};
    // 100 bytes is ample room for the compressed form of 9 bytes; zl returns the real length.
    std::vector<uint8_t> z(100);
    uLongf zl = z.size();
    compress(z.data(), &zl, diff.data(), diff.size());
    z.resize(zl);
    TiffBuilder b2(false);
    uint64_t at2 = b2.Blob(z);
    auto& d2 = b2.NewIfd();
    b2.Image(d2, 3, 1, 8, 3, 2, 8, at2, z.size());
    b2.Short(d2, 317, {2});
    auto o2 = ReadOurs(b2.Build(), 0);
    ASSERT_FALSE(o2->Abort);
    const uint8_t* p = o2->Bitmap.Scanline(0);
    // Per channel: 10, 10+1, 11+1 = 10, 11, 12, and likewise 20, 22, 24 and 30, 33, 36, written
    // blue first.
    EXPECT_EQ(std::vector<uint8_t>(p, p + 9), (std::vector<uint8_t>{30, 20, 10, 33, 22, 11, 36, 24, 12}));  // BGR
}

TEST(TiffDecode, SubByteGreyScaling) {
    // 7-bit grey doubles every sample; 2-bit multiplies by 85; WhiteIsZero 4-bit 15 becomes 0.
    struct Case {
        uint16_t bps, photometric;
        std::vector<uint8_t> data;
        uint32_t width;
        std::vector<uint8_t> expect;
    };
    const std::vector<Case> cases = {
        {7, 1, {0b1111111'0, 0b000001'00}, 2, {254, 2}},
        {2, 1, {0b00011011}, 4, {0, 85, 170, 255}},
        {4, 0, {0xF1}, 2, {0, 255 - 17}},
        {4, 1, {0xF1, 0x80}, 3, {255, 17, 136}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bps);
        TiffBuilder b(true);
        uint64_t at = b.Blob(c.data);
        b.Image(b.NewIfd(), c.width, 1, c.bps, 1, c.photometric, 1, at, c.data.size());
        auto o = ReadOurs(b.Build(), 0);
        ASSERT_FALSE(o->Abort);
        ASSERT_EQ(o->Bitmap.PixelFormat(), px24RGB);
        // Only the first byte of each 24-bit pixel is checked.
        for (uint32_t x = 0; x < c.width; ++x) EXPECT_EQ(o->Bitmap.Scanline(0)[3 * x], c.expect[x]) << x;
    }
}

// Strips: missing byte counts read to the end, short uncompressed counts read at full size,
// offsets past the end and truncated data give a partial frame flagged incomplete.
TEST(TiffDecode, ByteCountsTruncationAndIncompleteFrames) {
    std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        TiffBuilder b(true);
        uint64_t at = b.Blob(px);
        auto& d = b.NewIfd();
        // Only 3 bytes are declared for 8 pixels, but uncompressed strips are read at full size,
        // so the last pixel, 8, is still there.
        b.Image(d, 4, 2, 8, 1, 1, 1, at, 3);  // byte count too small
        auto o = ReadOurs(b.Build(), 0, true);
        ASSERT_FALSE(o->Abort);
        EXPECT_EQ(o->Bitmap.Scanline(1)[3], 8);
        EXPECT_FALSE(o->Params.TIFF_FrameIncomplete);
    }
    {
        std::vector<uint8_t> z(64);
        uLongf zl = z.size();
        compress(z.data(), &zl, px.data(), px.size());
        z.resize(zl);
        TiffBuilder b(true);
        uint64_t at = b.Blob(z);
        auto& d = b.NewIfd();
        // The byte count is removed, so the Deflate strip is read to the end of the file.
        b.Image(d, 4, 2, 8, 1, 1, 8, at, 0);
        d.Entries.erase(std::remove_if(d.Entries.begin(), d.Entries.end(), [](auto& e) { return e.Tag == 279; }),
                        d.Entries.end());
        auto o = ReadOurs(b.Build(), 0, true);  // no StripByteCounts: read to the end of the file
        ASSERT_FALSE(o->Abort);
        EXPECT_EQ(o->Bitmap.Scanline(1)[3], 8);
        EXPECT_FALSE(o->Params.TIFF_FrameIncomplete);
    }
    // Two strips, the second past the end of the file: the first is kept, the frame incomplete.
    {
        TiffBuilder b(true);
        uint64_t at = b.Blob(px);
        auto& d = b.NewIfd();
        b.Image(d, 4, 2, 8, 1, 1, 1, at, 4);
        d.Entries.erase(std::remove_if(d.Entries.begin(), d.Entries.end(),
                                       [](auto& e) { return e.Tag == 273 || e.Tag == 279 || e.Tag == 278; }),
                        d.Entries.end());
        // With RowsPerStrip 1 there are two one-row strips; the second offset lies far past the
        // file.
        b.Long(d, 273, {at, 0x7FFFFFF0});
        b.Long(d, 279, {4, 4});
        b.Long(d, 278, {1});
        auto o = ReadOurs(b.Build(), 0, true);
        EXPECT_FALSE(o->Abort);
        EXPECT_TRUE(o->Params.TIFF_FrameIncomplete);
        // Row 0 comes from the first strip, so its last byte is 4.
        EXPECT_EQ(o->Bitmap.Scanline(0)[3], 4);
    }
    // A Deflate strip cut in the middle: what inflates is kept, the frame is incomplete.
    {
        std::vector<uint8_t> big(64 * 64);
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 ^ (i >> 5));
        std::vector<uint8_t> z(compressBound(big.size()));
        uLongf zl = z.size();
        compress(z.data(), &zl, big.data(), big.size());
        z.resize(zl / 2);
        TiffBuilder b(true);
        uint64_t at = b.Blob(z);
        b.Image(b.NewIfd(), 64, 64, 8, 1, 1, 8, at, zl);
        std::vector<uint8_t> f = b.Build();
        auto o = ReadOurs(f, 0, true);
        EXPECT_FALSE(o->Abort);
        EXPECT_TRUE(o->Params.TIFF_FrameIncomplete);
        // Byte 5 of row 0 inflates from the first part of the stream, which is still present.
        EXPECT_EQ(o->Bitmap.Scanline(0)[5], big[5]);
    }
    // The only strip past the end: nothing can be decoded, so the frame fails.
    {
        TiffBuilder b(true);
        b.Blob(px);
        // The blob is written but the strip offset lies far past it, so there is nothing to
        // decode.
        b.Image(b.NewIfd(), 4, 2, 8, 1, 1, 1, 0x7FFFFFF0, 8);
        EXPECT_TRUE(ReadOurs(b.Build(), 0)->Abort);
    }
}

TEST(TiffDecode, UndecodableFramesSetTheAbortFlag) {
    struct Case {
        const char* name;
        uint32_t w, h;
        uint16_t bps, spp, photometric, compression;
    };
    const std::vector<Case> cases = {
        {"unknown compression", 4, 2, 8, 1, 1, 34676},
        {"new-style JPEG strip that is no JPEG", 4, 2, 8, 3, 6, 7},
        {"old-style JPEG strip that is no JPEG", 4, 2, 8, 3, 6, 6},
        {"CCITT on 8-bit samples", 4, 2, 8, 1, 1, 4},
        {"CMYK of three samples", 4, 2, 8, 3, 5, 1},
        {"YCbCr of two samples", 4, 2, 8, 2, 6, 1},
        {"RGB of 1-bit samples", 4, 2, 1, 3, 2, 1},
        {"width beyond the cap", 0x7FFFFFFF, 2, 8, 1, 1, 1},
        {"height beyond the cap", 4, 0x40000000, 8, 1, 1, 1},
        {"bitmap beyond the memory cap", 1 << 20, 1 << 20, 8, 3, 2, 1},
        {"zero width", 0, 2, 8, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(true);
        uint64_t at = b.Blob(std::vector<uint8_t>(64, 0));
        b.Image(b.NewIfd(), c.w, c.h, c.bps, c.spp, c.photometric, c.compression, at, 64);
        auto o = ReadOurs(b.Build(), 0);
        EXPECT_TRUE(o->Abort);
        // Even a failed frame counts: the directory itself is valid.
        EXPECT_EQ(o->Count, 1);
    }
}

// An embedded thumbnail: a size of 0 is no failure of its parameters; one above 1024 pixels is
// refused, one at 1024 is decoded.
TEST(TiffDecode, ExifThumbnailSizeRules) {
    // Reads a w x h grey frame of 7s as an EXIF thumbnail, with or without preview.
    auto thumb = [](uint32_t w, uint32_t h, bool preview) {
        std::vector<uint8_t> px(static_cast<size_t>(w) * h, 7);
        return ReadOurs(GreyFile(true, w, h, px), 0, false, {.Preview = preview, .IsExifThumb = true});
    };
    // With the thumbnail flag a zero width is not a failure; without it the same file aborts.
    EXPECT_FALSE(ReadOurs(GreyFile(true, 0, 2, {}), 0, false, {.Preview = true, .IsExifThumb = true})->Abort);
    EXPECT_TRUE(ReadOurs(GreyFile(true, 0, 2, {}), 0, false, {.Preview = true})->Abort);
    EXPECT_TRUE(thumb(1025, 2, false)->Abort);
    EXPECT_TRUE(thumb(2, 1025, false)->Abort);
    auto ok = thumb(1024, 2, false);
    EXPECT_FALSE(ok->Abort);
    ASSERT_EQ(ok->Bitmap.Width(), 1024);
    EXPECT_EQ(ok->Bitmap.Scanline(1)[1023], 7);
    // Without the thumbnail flag a large frame is an ordinary frame.
    EXPECT_FALSE(ReadOurs(GreyFile(true, 1025, 2, std::vector<uint8_t>(2050, 7)), 0)->Abort);
}

TEST(TiffDecode, PreviewAndProgress) {
    std::vector<uint8_t> px(16 * 40, 3);
    TiffBuilder b(true);
    uint64_t at = b.Blob(px);
    auto& d = b.NewIfd();
    b.Image(d, 16, 40, 8, 1, 1, 1, at, px.size());
    std::vector<uint8_t> f = b.Build();
    // A preview fills the parameters but decodes no pixels.
    auto pre = ReadOurs(f, 0, false, {.Preview = true});
    EXPECT_EQ(pre->Params.Width, 16);
    EXPECT_EQ(pre->Params.Height, 40);
    EXPECT_TRUE(pre->Bitmap.IsEmpty());

    std::vector<int32_t> seen;
    TImgBitmap bmp;
    TImageParams params;
    bool abort = false;
    TProgressRec progress;
    progress.Aborting = &abort;
    // The handler throws at 50; the read must carry on, reaching 100 with abort still false.
    progress.fOnProgress = [&](void*, int32_t pct) {
        seen.push_back(pct);
        if (pct == 50) throw std::runtime_error("ignored");
    };
    std::unique_ptr<TImgMask> mask;
    int32_t count = 0;
    TImgMemoryView view(f.data(), f.size());
    ReadTiffImage(&bmp, view, count, params, progress, mask);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Sorted with no equal neighbours means the percentages rise strictly.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // each percent once
    EXPECT_FALSE(abort);
}

// Old-style LZW (codes least significant bit first, no early change), as early writers made it.
std::vector<uint8_t> OldStyleLzw(const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int bits = 0;
    uint32_t next = 258;
    // Width grows only once next passes 1 << w, with no early change, and stops at 12 bits.
    auto width = [&] { int w = 9; while ((1u << w) < next && w < 12) ++w; return w; };
    auto emit = [&](uint32_t code) {
        acc |= uint64_t(code) << bits;
        bits += width();
        while (bits >= 8) { out.push_back(uint8_t(acc)); acc >>= 8; bits -= 8; }
    };
    std::map<std::pair<uint32_t, uint8_t>, uint32_t> dict;
    emit(256);
    // prefix holds the code of the longest string matched so far; dict maps (prefix code, next
    // byte) to the code of the longer string.
    uint32_t prefix = in[0];
    for (size_t i = 1; i < in.size(); ++i) {
        auto it = dict.find({prefix, in[i]});
        if (it != dict.end()) { prefix = it->second; continue; }
        emit(prefix);
        dict[{prefix, in[i]}] = next++;
        prefix = in[i];
        // Near the 12-bit limit a Clear code (256) is emitted and the table starts over at 258.
        if (next >= 4093) {
            emit(256);
            dict.clear();
            next = 258;
        }
    }
    emit(prefix);
    // Counts the entry a decoder adds after the last code, so the end code (257) is written at the
    // width it expects.
    ++next;
    emit(257);
    // Flushes the final partial byte.
    if (bits) out.push_back(uint8_t(acc));
    return out;
}

TEST(TiffDecode, OldStyleLzwLikeLibtiff) {
    const uint32_t w = 97, h = 61;
    std::vector<uint8_t> px(size_t(w) * h);
    // Mixes the column, every third row and every seventh sample so the stream holds varied
    // repeats.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i % w) * 2 + (i / w) / 3 + (i % 7 == 0 ? 50 : 0));
    std::vector<uint8_t> lzw = OldStyleLzw(px);
    // The Clear code 256 written LSB first gives a zero first byte and bit 0 set in the second.
    ASSERT_EQ(lzw[0], 0);
    ASSERT_EQ(lzw[1] & 1, 1);
    TiffBuilder b(true);
    uint64_t at = b.Blob(lzw);
    b.Image(b.NewIfd(), w, h, 8, 1, 1, 5, at, lzw.size());
    std::vector<uint8_t> f = b.Build();
    std::string path = orvtest::tempDir() + "/oldstyle_lzw.tif";
    orvtest::writeFile(path, std::string(f.begin(), f.end()));
    std::vector<Frame> ref = ReadFrames(path);
    ASSERT_EQ(ref.size(), 1u);
    ASSERT_TRUE(ref[0].Ok);
    EXPECT_EQ(ref[0].Samples, px);  // libtiff agrees with the hand-made stream
    auto o = ReadOurs(f, 0);
    // An empty string means our frame matches libtiff's samples.
    EXPECT_EQ(CompareFrame(ref[0], *o), "");
    EXPECT_FALSE(o->Params.TIFF_FrameIncomplete);
}

TEST(TiffDecode, OneTileOfATiledImage) {
    ORV_REQUIRE_PEER("tiffcp");
    Seed s = GreySeed(157, 91, 8);
    std::string seed = orvtest::tempDir() + "/tile_seed.tif", out = orvtest::tempDir() + "/tile_one.tif";
    ASSERT_TRUE(WriteSeed(seed, s));
    auto r = orvtest::run({"tiffcp", "-c", "lzw", "-t", "-w", "48", "-l", "32", seed, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Tiles are 48 wide, so the 157-pixel width needs ceil(157 / 48) = 4 tiles per row, and tile 5
    // is row 1, column 1.
    std::vector<uint8_t> f = ReadBytes(out);
    // Tile 5 is the second tile of the second tile row: (48, 32).
    auto one = [&] {
        auto o = std::make_unique<OurFrame>();
        o->Params.TIFF_GetTile = 5;
        o->Params.NativePixelFormat = true;
        TProgressRec p;
        p.Aborting = &o->Abort;
        TImgMemoryView v(f.data(), f.size());
        ReadTiffImage(&o->Bitmap, v, o->Count, o->Params, p, o->Mask);
        return o;
    }();
    ASSERT_FALSE(one->Abort);
    ASSERT_EQ(one->Bitmap.Width(), 48);
    ASSERT_EQ(one->Bitmap.Height(), 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x) ASSERT_EQ(one->Bitmap.Scanline(y)[x], s.Samples[(32 + y) * 157 + 48 + x]);
}

}  // namespace

namespace {

TEST(TiffDecode, OrientationTurnsTheBitmapWhenAsked) {
    // Stored 3 x 2: 1 2 3 / 4 5 6. Each orientation as the TIFF tag defines where row 0 and
    // column 0 belong.
    const std::map<int, std::vector<std::vector<uint8_t>>> shown = {
        {1, {{1, 2, 3}, {4, 5, 6}}}, {2, {{3, 2, 1}, {6, 5, 4}}}, {3, {{6, 5, 4}, {3, 2, 1}}},
        {4, {{4, 5, 6}, {1, 2, 3}}}, {5, {{1, 4}, {2, 5}, {3, 6}}}, {6, {{4, 1}, {5, 2}, {6, 3}}},
        {7, {{6, 3}, {5, 2}, {4, 1}}}, {8, {{3, 6}, {2, 5}, {1, 4}}},
    };
    for (const auto& [orientation, rows] : shown) {
        SCOPED_TRACE(orientation);
        TiffBuilder b(true);
        uint64_t at = b.Blob({1, 2, 3, 4, 5, 6});
        auto& d = b.NewIfd();
        b.Image(d, 3, 2, 8, 1, 1, 1, at, 6);
        b.Short(d, 274, {uint64_t(orientation)});
        std::vector<uint8_t> f = b.Build();
        auto o = std::make_unique<OurFrame>();
        o->Params.NativePixelFormat = true;
        o->Params.TIFF_EnableAdjustOrientation = true;
        TProgressRec p;
        p.Aborting = &o->Abort;
        TImgMemoryView v(f.data(), f.size());
        ReadTiffImage(&o->Bitmap, v, o->Count, o->Params, p, o->Mask);
        ASSERT_EQ(o->Bitmap.Height(), int32_t(rows.size()));
        ASSERT_EQ(o->Bitmap.Width(), int32_t(rows[0].size()));
        for (size_t y = 0; y < rows.size(); ++y)
            EXPECT_EQ(std::vector<uint8_t>(o->Bitmap.Scanline(int32_t(y)), o->Bitmap.Scanline(int32_t(y)) + rows[y].size()),
                      rows[y]);
        // The stored orientation is reported whether or not the bitmap was turned.
        EXPECT_EQ(o->Params.TIFF_Orientation, orientation);
        // Without the setting the stored layout is kept.
        auto plain = ReadOurs(f, 0, true);
        EXPECT_EQ(plain->Bitmap.Width(), 3);
    }
}

TEST(TiffChain, SubImageReplacesTheFrame) {
    TiffBuilder b(true);
    uint64_t main = b.Blob({10, 20, 30, 40});
    uint64_t sub = b.Blob({7, 8});
    auto& d = b.NewIfd();
    b.Image(d, 2, 2, 8, 1, 1, 1, main, 4);
    // The sub-image pointer starts at 0 and is patched to the second directory's offset after the
    // first Build.
    b.Long(d, 330, {0});
    auto& s = b.NewIfd();
    b.Image(s, 1, 2, 8, 1, 1, 1, sub, 2);
    b.Build();
    b.Ifds[0].Next = 0;  // the sub-image is not in the main chain
    for (auto& e : b.Ifds[0].Entries)
        if (e.Tag == 330) e.RawField = b.Ifds[1].Offset;
    std::vector<uint8_t> f = b.Build();
    auto o = std::make_unique<OurFrame>();
    // Index 0 selects the first sub-image, which replaces the 2 x 2 frame with the 1 x 2 one
    // holding 7 and 8.
    o->Params.TIFF_SubIndex = 0;
    o->Params.NativePixelFormat = true;
    TProgressRec p;
    p.Aborting = &o->Abort;
    TImgMemoryView v(f.data(), f.size());
    ReadTiffImage(&o->Bitmap, v, o->Count, o->Params, p, o->Mask);
    // Only the main chain is counted, so the count stays 1.
    EXPECT_EQ(o->Count, 1);
    ASSERT_EQ(o->Bitmap.Width(), 1);
    EXPECT_EQ(o->Bitmap.Scanline(1)[0], 8);
    auto frame = ReadOurs(f, 0, true);
    EXPECT_EQ(frame->Bitmap.Width(), 2);
}

}  // namespace

namespace {

// Small conversions the tools cannot make: one pixel row each, read natively and into 24 bits.
TEST(TiffConvert, GreyPaletteAndAlphaCases) {
    struct Case {
        const char* name;
        uint16_t bps, spp, photometric;
        std::vector<uint8_t> data;
        std::vector<uint64_t> extra;  // ExtraSamples values
        std::string software;
        std::vector<uint8_t> bgr;      // the 24-bit bitmap's first pixel
        int alpha;                     // the mask's first pixel, -1 for no mask
    };
    const std::vector<Case> cases = {
        {"16-bit grey from Look@Molli v1.1 keeps 12 bits", 16, 1, 1, {0xFF, 0x0F}, {}, "Look@Molli v1.1 x", {255, 255, 255}, -1},
        {"16-bit grey from anyone else", 16, 1, 1, {0xFF, 0x0F}, {}, "scanner", {15, 15, 15}, -1},
        {"8-bit WhiteIsZero", 8, 1, 0, {0x30}, {}, "", {0xCF, 0xCF, 0xCF}, -1},
        {"grey with alpha", 8, 2, 1, {0x40, 0x80}, {2}, "", {0x40, 0x40, 0x40}, 0x80},
        {"palette with alpha keeps the sample as alpha", 8, 2, 3, {1, 0x30}, {2}, "", {30, 20, 10}, 0x30},
        {"associated alpha divides the colours", 8, 5, 2, {100, 50, 20, 128, 9}, {1, 0}, "", {39, 99, 199}, 128},
        {"unassociated alpha keeps them", 8, 5, 2, {100, 50, 20, 128, 9}, {2, 0}, "", {20, 50, 100}, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b(true);
        uint64_t at = b.Blob(c.data);
        auto& d = b.NewIfd();
        b.Image(d, 1, 1, c.bps, c.spp, c.photometric, 1, at, c.data.size());
        if (!c.extra.empty()) b.Short(d, 338, c.extra);
        if (!c.software.empty()) b.Ascii(d, 305, c.software);
        if (c.photometric == 3) {
            std::vector<uint64_t> map(3 * 256, 0);
            // Colour map values are 16-bit, so n x 257 maps back to the 8-bit value n.
            map[1] = 10 * 257;        // red of entry 1
            map[256 + 1] = 20 * 257;  // green
            map[512 + 1] = 30 * 257;  // blue
            b.Short(d, 320, map);
        }
        std::vector<uint8_t> f = b.Build();
        auto o = ReadOurs(f, 0);
        ASSERT_FALSE(o->Abort);
        ASSERT_EQ(o->Bitmap.PixelFormat(), px24RGB);
        const uint8_t* p = o->Bitmap.Scanline(0);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 3), c.bgr);
        if (c.alpha < 0) {
            // No alpha means either no mask or a full one.
            EXPECT_TRUE(!o->Mask || o->Mask->Full);
        } else {
            ASSERT_TRUE(o->Mask);
            EXPECT_FALSE(o->Mask->Full);
            EXPECT_EQ(o->Mask->GetPixel(0, 0), c.alpha);
        }
        if (c.spp == 1 && c.bps == 8) {  // native px8g gives the same picture
            auto n = ReadOurs(f, 0, true);
            ASSERT_EQ(n->Bitmap.PixelFormat(), px8g);
            EXPECT_EQ(n->Bitmap.Scanline(0)[0], c.bgr[0]);
        }
    }
}

}  // namespace

namespace {

TEST(TiffHeader, StreamBaseAndProvidedHeader) {
    std::vector<uint8_t> px = {5, 6, 7, 8};
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "LE" : "BE");
        std::vector<uint8_t> tiff = GreyFile(le, 2, 2, px);
        // Embedded 100 bytes into a larger block: offsets count from the TIFF's own start.
        std::vector<uint8_t> block(100, 0xAA);
        block.insert(block.end(), tiff.begin(), tiff.end());
        TImgMemoryView view(block.data(), block.size());
        // The stream is positioned at the embedded TIFF; TranslateBase makes its offsets count
        // from there, not from the block's first byte.
        view.Seek(100);
        TImageParams params;
        params.NativePixelFormat = true;
        bool abort = false;
        TProgressRec progress;
        progress.Aborting = &abort;
        std::unique_ptr<TImgMask> mask;
        TImgBitmap bmp;
        int32_t count = 0;
        ReadTiffImage(&bmp, view, count, params, progress, mask, {.TranslateBase = true});
        ASSERT_FALSE(abort);
        EXPECT_EQ(count, 1);
        ASSERT_EQ(bmp.Width(), 2);
        EXPECT_EQ(bmp.Scanline(1)[1], 8);
        // A header held by the caller replaces the stream's first eight bytes.
        std::vector<uint8_t> header(tiff.begin(), tiff.begin() + 8);
        std::vector<uint8_t> headless = tiff;
        std::fill(headless.begin(), headless.begin() + 8, 0);
        auto o = ReadOurs(headless, 0, true, {.ProvidedHeader = header.data()});
        ASSERT_FALSE(o->Abort);
        EXPECT_EQ(o->Bitmap.Scanline(0)[0], 5);
        EXPECT_TRUE(ReadOurs(headless, 0)->Abort);
    }
}

}  // namespace

namespace {

TEST(TiffChain, ExifDirectoryOfABigTiffHasClassicEntries) {
    TiffBuilder b(true, true);
    // A classic directory: one entry (tag 0x9000, SHORT, 1, value 7), next offset 0.
    std::vector<uint8_t> exif = {1, 0, 0x00, 0x90, 3, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    uint64_t exifAt = b.Blob(exif);
    uint64_t at = b.Blob({1, 2, 3, 4});
    auto& d = b.NewIfd();
    b.Image(d, 2, 2, 8, 1, 1, 1, at, 4);
    // Type 16 stores the EXIF pointer as a 64-bit value in the BigTIFF directory.
    b.Put(d, 34665, 16, {exifAt});
    std::vector<uint8_t> f = b.Build();
    TImgMemoryView view(f.data(), f.size());
    TImageParams params;
    bool abort = false;
    TProgressRec progress;
    progress.Aborting = &abort;
    std::unique_ptr<TImgMask> mask;
    int32_t count = 0;
    TTIFFReaderContext ctx;
    // A preview read with no bitmap; the context keeps the parsed EXIF directory for inspection.
    ctx.ReadStream(nullptr, view, count, params, progress, mask, {.Preview = true});
    EXPECT_FALSE(abort);
    EXPECT_TRUE(params.TIFF_BigTIFF);
    EXPECT_TRUE(params.EXIF_HasEXIFData);
    // The directory is parsed in classic layout (2-byte count, 12-byte entries), giving one entry
    // with value 7.
    EXPECT_EQ(ctx.ExifIFD->NumTags, 1);
    EXPECT_EQ(ctx.ExifIFD->ReadInteger(0x9000, 0, -1), 7);
}

}  // namespace
