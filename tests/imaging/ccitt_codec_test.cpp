// CCITT codec: our encoders' streams decode back by our decoder, by libtiff and by fax2tiff;
// libtiff's own streams decode by ours; the framing and failure rules on small hand-built rows.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "imaging/tiffccitt.h"
#include "tests/imaging/ccitt_libtiff.h"

using namespace codectest;

namespace {

enum class Kind { G4, G3_2D, G3_1D, MH };

const char* KindName(Kind k) {
    switch (k) {
    case Kind::G4: return "g4";
    case Kind::G3_2D: return "g3_2d";
    case Kind::G3_1D: return "g3_1d";
    case Kind::MH: return "mh";
    }
    return "";
}

// Encodes a page (1 = black) with our encoder of the given kind.
Bytes Encode(Kind k, const Bytes& Page, uint32_t Width, uint32_t Height, TFillOrder Order) {
    const size_t rb = (Width + 7) / 8;
    TImgMemoryStream out;
    TCcittEncoderState state;
    bool abort = false;
    for (uint32_t y = 0; y < Height; ++y) {
        std::span<const uint8_t> row(Page.data() + y * rb, rb);
        switch (k) {
        case Kind::G4: CcittEncodeG4(row, Width, out, state, abort, Order); break;
        case Kind::G3_2D: CcittEncodeG3(row, Width, out, state, abort, Order); break;
        case Kind::G3_1D: CcittEncodeMHRows(row, Width, out, state, abort, Order, TCcittRowEol::With); break;
        case Kind::MH: CcittEncodeMHBuffer(row, Width, out, abort, Order); break;
        }
    }
    switch (k) {
    case Kind::G4: CcittEncodeG4({}, 0, out, state, abort, Order); break;
    case Kind::G3_2D: CcittEncodeG3({}, 0, out, state, abort, Order); break;
    case Kind::G3_1D: CcittEncodeMHRows({}, 0, out, state, abort, Order, TCcittRowEol::With); break;
    case Kind::MH: break;
    }
    EXPECT_FALSE(abort);
    EXPECT_EQ(state.PendingBits, 0);
    EXPECT_FALSE(state.HasPreviousRow);
    return out.Bytes;
}

struct Decoded {
    Bytes Pixels;             // decoded convention: 1 = white
    int IncompleteRows = 0;
};

// Decodes a strip the way the frame decoder drives the codec.
Decoded Decode(Kind k, const Bytes& Data, uint32_t Width, uint32_t Height, TFillOrder Order, bool EolFill) {
    const size_t rb = (Width + 7) / 8;
    Decoded d;
    d.Pixels.assign(rb * Height, 0);
    Bytes ref(rb, 0xFF);
    uint64_t bit = 0;
    size_t bytePos = 0;
    for (uint32_t y = 0; y < Height; ++y) {
        std::span<uint8_t> row(d.Pixels.data() + y * rb, rb);
        bool complete = false;
        switch (k) {
        case Kind::G4:
        case Kind::G3_2D: {
            auto r = CcittDecodeRow2D(row, Data, Width, ref, bit, Order,
                                      EolFill ? TCcittEol::FillBits : TCcittEol::NoFill);
            EXPECT_GE(r.BitPos, bit);
            bit = r.BitPos;
            complete = r.Complete;
            break;
        }
        case Kind::G3_1D: {
            auto r = CcittDecodeRow1D(row, Data, Width, bit, Order);
            bit = r.BitPos;
            complete = r.Complete;
            break;
        }
        case Kind::MH: {
            auto r = CcittDecodeMH(row, std::span<const uint8_t>(Data).subspan(std::min(bytePos, Data.size())), Width, Order);
            bytePos += r.BytesUsed;
            complete = r.Complete;
            break;
        }
        }
        if (!complete) ++d.IncompleteRows;
    }
    return d;
}

uint16_t TiffCompression(Kind k) {
    switch (k) {
    case Kind::G4: return COMPRESSION_CCITTFAX4;
    case Kind::G3_2D:
    case Kind::G3_1D: return COMPRESSION_CCITTFAX3;
    case Kind::MH: return COMPRESSION_CCITTRLE;
    }
    return 0;
}

struct PageCase {
    uint32_t Width, Height;
};

}  // namespace

// Every encoder, both bit orders, widths that are and are not whole bytes (and one wider than
// the decoder keeps on its stack): our stream decodes back to the page by our decoder (every row
// complete) and by libtiff (no diagnostics).
TEST(CcittCodec, EncodersRoundTripThroughOursAndLibtiff) {
    const PageCase pages[] = {{1, 5}, {13, 40}, {1728, 120}, {2481, 90}, {9001, 16}};
    for (Kind k : {Kind::G4, Kind::G3_2D, Kind::G3_1D, Kind::MH}) {
        for (TFillOrder order : {TFillOrder::MsbFirst, TFillOrder::LsbFirst}) {
            for (const PageCase& pc : pages) {
                SCOPED_TRACE(std::string(KindName(k)) + " order " + std::to_string(int(order)) + " width " +
                             std::to_string(pc.Width));
                Bytes page = MakeBilevelPage(pc.Width, pc.Height, pc.Width * 7 + pc.Height);
                Bytes coded = Encode(k, page, pc.Width, pc.Height, order);

                Decoded ours = Decode(k, coded, pc.Width, pc.Height, order, k == Kind::G3_2D);
                EXPECT_EQ(ours.IncompleteRows, 0);
                EXPECT_TRUE(MaskPadding(Inverted(ours.Pixels), pc.Width) == page);

                RawStripSpec spec;
                spec.Width = pc.Width;
                spec.Height = pc.Height;
                spec.Compression = TiffCompression(k);
                spec.FillOrder = order == TFillOrder::LsbFirst ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB;
                spec.T4Options = k == Kind::G3_2D ? GROUP3OPT_2DENCODING : 0;
                LibtiffLog log;
                std::string path = WriteRawStripTiff(std::string("ours_") + KindName(k) + ".tif", spec, coded);
                Bytes theirs = LibtiffDecodeStrip(path);
                EXPECT_TRUE(MaskPadding(theirs, pc.Width) == page);
                EXPECT_EQ(log.Text(), "");
            }
        }
    }
}

// Rows holding white and black runs of every length up to past the largest make-up code: each
// run code of both tables is written and read, and libtiff agrees.
TEST(CcittCodec, EveryRunLengthBothColours) {
    const uint32_t width = 2 * 2700 + 10;
    const size_t rb = (width + 7) / 8;
    std::vector<uint32_t> lengths;
    for (uint32_t n = 0; n <= 2700; ++n) lengths.push_back(n);
    Bytes page(rb * lengths.size(), 0);
    for (size_t y = 0; y < lengths.size(); ++y) {
        // white run n, black run (2700 - n) + 1, white to the end
        uint32_t w = lengths[y], b = 2701 - lengths[y];
        for (uint32_t x = w; x < w + b; ++x) page[y * rb + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    const uint32_t h = static_cast<uint32_t>(lengths.size());
    for (Kind k : {Kind::MH, Kind::G3_1D}) {
        SCOPED_TRACE(KindName(k));
        Bytes coded = Encode(k, page, width, h, TFillOrder::MsbFirst);
        Decoded ours = Decode(k, coded, width, h, TFillOrder::MsbFirst, false);
        EXPECT_EQ(ours.IncompleteRows, 0);
        EXPECT_TRUE(MaskPadding(Inverted(ours.Pixels), width) == page);
        RawStripSpec spec{width, h, TiffCompression(k)};
        LibtiffLog log;
        Bytes theirs = LibtiffDecodeStrip(WriteRawStripTiff("runs.tif", spec, coded));
        EXPECT_TRUE(MaskPadding(theirs, width) == page);
        EXPECT_EQ(log.Text(), "");
    }
}

// libtiff's own encoders (G3 1-D, G3 2-D with 1-D rows every few rows, EOL byte alignment, G4,
// modified Huffman, both bit orders) decode by ours to the same page.
TEST(CcittCodec, LibtiffStreamsDecodeByOurs) {
    const uint32_t width = 1733, height = 150;
    Bytes page = MakeBilevelPage(width, height, 99);
    struct Case {
        Kind k;
        uint32_t t4;
        uint16_t fill;
    } cases[] = {
        {Kind::G3_1D, 0, FILLORDER_MSB2LSB},
        {Kind::G3_1D, GROUP3OPT_FILLBITS, FILLORDER_LSB2MSB},
        {Kind::G3_2D, GROUP3OPT_2DENCODING, FILLORDER_MSB2LSB},
        {Kind::G3_2D, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS, FILLORDER_LSB2MSB},
        {Kind::G4, 0, FILLORDER_MSB2LSB},
        {Kind::G4, 0, FILLORDER_LSB2MSB},
        {Kind::MH, 0, FILLORDER_MSB2LSB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(KindName(c.k)) + " t4 " + std::to_string(c.t4) + " fill " + std::to_string(c.fill));
        RawStripSpec spec{width, height, TiffCompression(c.k)};
        spec.T4Options = c.t4;
        spec.FillOrder = c.fill;
        LibtiffLog log;
        Bytes coded = LibtiffEncode("theirs.tif", spec, page);
        ASSERT_FALSE(coded.empty());
        TFillOrder order = c.fill == FILLORDER_LSB2MSB ? TFillOrder::LsbFirst : TFillOrder::MsbFirst;
        Decoded ours = Decode(c.k, coded, width, height, order, c.k == Kind::G3_2D);
        EXPECT_EQ(ours.IncompleteRows, 0);
        EXPECT_TRUE(MaskPadding(Inverted(ours.Pixels), width) == page);
        EXPECT_EQ(log.Text(), "");
    }
}

// fax2tiff reads our raw G3 2-D, G3 1-D and G4 streams with no bad lines and gets the page.
TEST(CcittCodec, Fax2TiffReadsOurStreams) {
    ORV_REQUIRE_PEER("fax2tiff");
    const uint32_t width = 1728, height = 200;
    Bytes page = MakeBilevelPage(width, height, 5);
    struct Case {
        Kind k;
        const char* mode;
    } cases[] = {{Kind::G3_2D, "-2"}, {Kind::G3_1D, "-1"}, {Kind::G4, "-4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(KindName(c.k));
        Bytes coded = Encode(c.k, page, width, height, TFillOrder::MsbFirst);
        std::string raw = orvtest::tempDir() + "/fax_" + KindName(c.k) + ".raw";
        std::string tif = orvtest::tempDir() + "/fax_" + KindName(c.k) + ".tif";
        orvtest::writeFile(raw, std::string(coded.begin(), coded.end()));
        auto r = orvtest::run({"fax2tiff", "-v", c.mode, "-M", "-X", std::to_string(width), "-o", tif, raw});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string all = r.out + r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"((\d+) rows in input)"))) << all;
        // fax2tiff reads rows until the data ends: it takes the Group 4 end-of-facsimile-block
        // for one more (empty, not bad) row.
        EXPECT_EQ(std::stoul(m[1]), height + (c.k == Kind::G4 ? 1 : 0)) << all;
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"((\d+) total bad rows)"))) << all;
        EXPECT_EQ(m[1], "0") << all;
        Bytes theirs = LibtiffDecodeStrip(tif);
        theirs.resize(std::min(theirs.size(), page.size()));
        EXPECT_TRUE(MaskPadding(theirs, width) == page);
    }
}

// The framing of the streams, bit for bit.
TEST(CcittCodec, StreamFraming) {
    const Bytes white8(1, 0x00);
    const Bytes startsBlack(1, 0xC0);  // 2 black then 6 white
    struct Case {
        const char* name;
        Kind k;
        Bytes row;
        TFillOrder order;
        Bytes expected;
    } cases[] = {
        // V0 (1), EOFB (two EOLs), zero padding: 1 000000000001 000000000001 0000000
        {"g4 white row", Kind::G4, white8, TFillOrder::MsbFirst, {0x80, 0x08, 0x00, 0x80}},
        {"g4 white row lsb", Kind::G4, white8, TFillOrder::LsbFirst, {0x01, 0x10, 0x00, 0x01}},
        // EOL, tag 1, white 8 (10011), EOL, zero padding
        {"g3 first row 1-d", Kind::G3_2D, white8, TFillOrder::MsbFirst, {0x00, 0x1C, 0xC0, 0x04}},
        // white 0 (00110101), black 2 (11), white 6 (1110), no end of line, byte aligned
        {"mh row starting black", Kind::MH, startsBlack, TFillOrder::MsbFirst, {0x35, 0xF8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.k, c.row, 8, 1, c.order), c.expected);
    }
    // 5000 white pixels: make-up 2560, make-up 2432, terminating 8.
    Bytes row(5000 / 8, 0);
    TImgMemoryStream out;
    bool abort = false;
    CcittEncodeMHBuffer(row, 5000, out, abort, TFillOrder::MsbFirst);
    // 000000011111 000000011101 10011, padded
    EXPECT_EQ(out.Bytes, (Bytes{0x01, 0xF0, 0x1D, 0x98}));
}

// A stream that cannot take the bytes sets the abort flag; encoding goes on.
TEST(CcittCodec, ShortWriteSetsAbort) {
    class Full final : public TImgStream {
    public:
        int64_t Size() const override { return 0; }
        int64_t Position() const override { return 0; }
        void Seek(int64_t) override {}
        size_t Read(void*, size_t) override { return 0; }
        size_t Write(const void*, size_t Count) override { return Count / 2; }
    } full;
    TCcittEncoderState state;
    bool abort = false;
    Bytes row(216, 0x5A);
    CcittEncodeG4(row, 1728, full, state, abort, TFillOrder::MsbFirst);
    EXPECT_TRUE(abort);
    CcittEncodeG4({}, 0, full, state, abort, TFillOrder::MsbFirst);
    EXPECT_FALSE(state.HasPreviousRow);
}

namespace {
// Builds MSB-first bit strings for hand-made rows.
Bytes Bits(const std::string& s) {
    Bytes b((s.size() + 7) / 8, 0);
    size_t i = 0;
    for (char c : s) {
        if (c == ' ') continue;
        if (c == '1') b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        ++i;
    }
    b.resize((i + 7) / 8);
    return b;
}
std::string RowText(const Bytes& row, uint32_t w) {
    std::string s;
    for (uint32_t x = 0; x < w; ++x) s += (row[x / 8] >> (7 - x % 8)) & 1 ? 'w' : 'b';
    return s;
}
}  // namespace

// One-dimensional rows: an end of line inside a black run ends the row black; the next row
// needs no end of line of its own; a strip cut inside a run continues its colour.
TEST(CcittCodec, OneDimensionalEarlyEnds) {
    // row 1: white 4 (1011), EOL while a black run is due; row 2: white 16 (101010)
    Bytes data = Bits("1011 000000000001 101010");
    Bytes row(2);
    auto r1 = CcittDecodeRow1D(row, data, 16, 0, TFillOrder::MsbFirst);
    EXPECT_FALSE(r1.Complete);
    EXPECT_EQ(RowText(row, 16), "wwwwbbbbbbbbbbbb");
    auto r2 = CcittDecodeRow1D(row, data, 16, r1.BitPos, TFillOrder::MsbFirst);
    EXPECT_TRUE(r2.Complete);
    EXPECT_EQ(RowText(row, 16), "wwwwwwwwwwwwwwww");

    // white 2 (0111), then the data ends where the black run is due: black to the end.
    Bytes cut = Bits("0111");
    auto r3 = CcittDecodeRow1D(row, cut, 16, 0, TFillOrder::MsbFirst);
    EXPECT_FALSE(r3.Complete);
    EXPECT_EQ(RowText(row, 16), "wwbbbbbbbbbbbbbb");

    // Fill bits before the row's own EOL are skipped, the EOL after them is the row's first code.
    Bytes filled = Bits("0000000000000000 000000000001 101010");
    auto r4 = CcittDecodeRow1D(row, filled, 16, 0, TFillOrder::MsbFirst);
    EXPECT_TRUE(r4.Complete);
    EXPECT_EQ(RowText(row, 16), "wwwwwwwwwwwwwwww");
}

// Two-dimensional rows: a strip that ends inside a row leaves the rest white and says so; an
// end of line in the middle of a row ends it and is left for the next row.
TEST(CcittCodec, TwoDimensionalEarlyEnds) {
    const uint32_t w = 16;
    Bytes ref(2, 0xFF);
    Bytes row(2);
    // H, white 3 (1000), black 2 (11), then the data ends.
    Bytes data = Bits("001 1000 11");
    auto r = CcittDecodeRow2D(row, data, w, ref, 0, TFillOrder::MsbFirst, TCcittEol::NoFill);
    EXPECT_FALSE(r.Complete);
    EXPECT_EQ(RowText(row, w), "wwwbbwwwwwwwwwww");
    EXPECT_EQ(ref, row);

    // H white 3 black 2, EOL, then (next row) EOL + tag 1 + white 16 one-dimensionally.
    ref.assign(2, 0xFF);
    Bytes two = Bits("001 1000 11 000000000001 1 101010");
    r = CcittDecodeRow2D(row, two, w, ref, 0, TFillOrder::MsbFirst, TCcittEol::FillBits);
    EXPECT_FALSE(r.Complete);
    EXPECT_EQ(r.BitPos, 9u);
    EXPECT_EQ(RowText(row, w), "wwwbbwwwwwwwwwww");
    auto r2 = CcittDecodeRow2D(row, two, w, ref, r.BitPos, TFillOrder::MsbFirst, TCcittEol::FillBits);
    EXPECT_TRUE(r2.Complete);
    EXPECT_EQ(RowText(row, w), "wwwwwwwwwwwwwwww");
    EXPECT_EQ(r2.BitPos, two.size() * 8 - 4);  // 4 padding bits left
}

// Bit order 2 reads like bit-reversed data in order 1; hostile data always advances and ends.
TEST(CcittCodec, FillOrderAndHostileData) {
    std::mt19937 rng(1);
    Bytes page = MakeBilevelPage(300, 60, 3);
    Bytes coded = Encode(Kind::G4, page, 300, 60, TFillOrder::MsbFirst);
    Bytes reversed(coded);
    for (auto& b : reversed) {
        uint8_t r = 0;
        for (int k = 0; k < 8; ++k)
            if (b & (1 << k)) r |= static_cast<uint8_t>(0x80 >> k);
        b = r;
    }
    EXPECT_EQ(Decode(Kind::G4, coded, 300, 60, TFillOrder::MsbFirst, false).Pixels,
              Decode(Kind::G4, reversed, 300, 60, TFillOrder::LsbFirst, false).Pixels);

    for (int trial = 0; trial < 50; ++trial) {
        Bytes junk(1 + rng() % 400);
        for (auto& b : junk) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        const uint32_t width = 1 + rng() % 3000;
        Bytes row((width + 7) / 8), ref((width + 7) / 8, 0xFF);
        for (TCcittEol eol : {TCcittEol::NoFill, TCcittEol::FillBits}) {
            uint64_t bit = 0, bit1 = 0;
            for (int y = 0; y < 10000 && bit < junk.size() * 8; ++y) {
                auto r = CcittDecodeRow2D(row, junk, width, ref, bit, TFillOrder::MsbFirst, eol);
                ASSERT_GT(r.BitPos, bit);
                bit = r.BitPos;
            }
            EXPECT_GE(bit, junk.size() * 8);
            for (int y = 0; y < 10000 && bit1 < junk.size() * 8; ++y) {
                auto r = CcittDecodeRow1D(row, junk, width, bit1, TFillOrder::LsbFirst);
                ASSERT_GT(r.BitPos, bit1);
                bit1 = r.BitPos;
            }
            EXPECT_GE(bit1, junk.size() * 8);
        }
        // A row whose buffer is too small for the width is limited to the buffer, not overrun.
        Bytes small(3);
        auto r = CcittDecodeRow2D(small, junk, 1000, ref, 0, TFillOrder::MsbFirst, TCcittEol::NoFill);
        EXPECT_FALSE(r.Complete);
        EXPECT_FALSE(CcittDecodeMH(small, junk, 1000, TFillOrder::MsbFirst).Complete);
    }
}

// The uncompressed-mode extension of a two-dimensional row (T.4): literal pixels, then back to
// coded mode with the colour its tag bit gives.
TEST(CcittCodec, UncompressedModeExtension) {
    const uint32_t w = 16;
    Bytes ref(2, 0xFF), row(2);
    // extension, "1" (black), "01" (white, black), "000001" (five white), exit "0000001" with
    // tag 1 (black goes on), then V0 against the all-white reference row: black to the end.
    Bytes data = Bits("0000001111 1 01 000001 0000001 1 1");
    auto r = CcittDecodeRow2D(row, data, w, ref, 0, TFillOrder::MsbFirst, TCcittEol::NoFill);
    EXPECT_TRUE(r.Complete);
    EXPECT_EQ(RowText(row, w), "bwbwwwwwbbbbbbbb");
    EXPECT_EQ(r.BitPos, 28u);
}
