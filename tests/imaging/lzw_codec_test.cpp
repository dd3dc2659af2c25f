// LZW codecs: our encoder's streams decode by ours, by libtiff and by qpdf's LZWDecode; libtiff's
// streams decode by ours; hand-made code sequences for the table rules, old-style strips and GIF.
#include <gtest/gtest.h>

#include <random>

#include "imaging/lzwcodec.h"
#include "tests/imaging/ccitt_libtiff.h"

using namespace codectest;

namespace {

// Test data of several characters: flat, repetitive, random, smooth gradients.
Bytes MakeData(size_t Size, int Kind, uint32_t Seed) {
    std::mt19937 rng(Seed);
    Bytes b(Size);
    for (size_t i = 0; i < Size; ++i) {
        switch (Kind) {
        case 0: b[i] = 0; break;
        case 1: b[i] = static_cast<uint8_t>("abcabcabd"[i % 9]); break;
        case 2: b[i] = static_cast<uint8_t>(rng()); break;
        default: b[i] = static_cast<uint8_t>((i % 640) / 3 + (rng() % 4)); break;
        }
    }
    return b;
}

Bytes Compress(const Bytes& Data, size_t Chunk) {
    TImgMemoryStream out;
    TLzwEncoderHandle state;
    for (size_t p = 0; p < Data.size(); p += Chunk) {
        size_t n = std::min(Chunk, Data.size() - p);
        EXPECT_TRUE(LzwCompress(std::span<const uint8_t>(Data.data() + p, n), out, state));
    }
    EXPECT_TRUE(LzwCompress({}, out, state));
    EXPECT_FALSE(state);
    return out.Bytes;
}

struct RowsOut {
    Bytes Data;
    int Partial = 0;
    bool Failed = false;
};

RowsOut DecompressRows(const Bytes& Coded, uint32_t Rows, size_t RowLength, TFillOrder Order = TFillOrder::MsbFirst) {
    RowsOut r;
    TLzwDecoderHandle state;
    for (uint32_t y = 0; y < Rows; ++y) {
        TLzwRow row = LzwDecompress(Coded, Rows, RowLength, state, Order);
        if (row.Status == TLzwRowStatus::Failed) {
            r.Failed = true;
            break;
        }
        EXPECT_EQ(row.Data.size(), RowLength);
        if (row.Status == TLzwRowStatus::Partial) ++r.Partial;
        r.Data.insert(r.Data.end(), row.Data.begin(), row.Data.end());
    }
    LzwDecompress({}, Rows, RowLength, state, Order);
    EXPECT_FALSE(state);
    return r;
}

// Writes codes as a TIFF (MSB-first, early change) or old-style / GIF (LSB-first) encoder would,
// following the decoder's table growth so that the widths line up. Test-only.
class CodeWriter {
public:
    explicit CodeWriter(bool Lsb, int MinCodeSize = 8) : FLsb(Lsb), FMin(MinCodeSize) { Reset(); }
    void Reset() {
        FWidth = FMin + 1;
        FNextFree = (1 << FMin) + 2;
        FFirst = true;
    }
    void Clear() {
        Put(1 << FMin);
        Reset();
    }
    void Eoi() { Put((1 << FMin) + 1); }
    // A code that adds a table entry (every code but the first after a Clear does).
    void Code(int C) {
        Put(C);
        if (FFirst) {
            FFirst = false;
            return;
        }
        if (FNextFree < 4096) ++FNextFree;
        if (FLsb) {
            if (FNextFree == (1 << FWidth) && FWidth < 12) ++FWidth;
        } else {
            if (FNextFree == 511) FWidth = 10;
            else if (FNextFree == 1023) FWidth = 11;
            else if (FNextFree == 2047) FWidth = 12;
        }
    }
    Bytes Done() {
        if (FBits) FOut.push_back(static_cast<uint8_t>(FLsb ? FAcc : FAcc << (8 - FBits)));
        FBits = 0;
        return FOut;
    }
    void Put(int C) {
        if (FLsb) {
            FAcc |= static_cast<uint32_t>(C) << FBits;
            FBits += FWidth;
            while (FBits >= 8) FOut.push_back(static_cast<uint8_t>(FAcc)), FAcc >>= 8, FBits -= 8;
        } else {
            FAcc = (FAcc << FWidth) | static_cast<uint32_t>(C);
            FBits += FWidth;
            while (FBits >= 8) FBits -= 8, FOut.push_back(static_cast<uint8_t>(FAcc >> FBits));
        }
    }

private:
    bool FLsb;
    int FMin, FWidth = 9, FNextFree = 258;
    bool FFirst = true;
    uint32_t FAcc = 0;
    int FBits = 0;
    Bytes FOut;
};

Bytes DecodeWithLibtiff(const Bytes& Coded, uint32_t Width, uint32_t Height, std::string* Log) {
    RawStripSpec spec{Width, Height, COMPRESSION_LZW, 8, 1, PHOTOMETRIC_MINISBLACK};
    LibtiffLog log;
    Bytes out = LibtiffDecodeStrip(WriteRawStripTiff("lzw_raw.tif", spec, Coded));
    *Log = log.Text();
    return out;
}

}  // namespace

// Our encoder, fed in row-sized and odd-sized pieces, over data that clears the table many
// times: our decoder and libtiff give the input back.
TEST(LzwCodec, EncoderRoundTripsThroughOursAndLibtiff) {
    const uint32_t width = 1000, height = 120;
    for (int kind = 0; kind < 4; ++kind) {
        for (size_t chunk : {size_t(width), size_t(77)}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " chunk " + std::to_string(chunk));
            Bytes data = MakeData(width * height, kind, kind + 1);
            Bytes coded = Compress(data, chunk);
            ASSERT_GE(coded.size(), 2u);
            EXPECT_EQ(coded[0], 0x80);  // Clear at 9 bits, most significant bit first
            RowsOut ours = DecompressRows(coded, height, width);
            EXPECT_FALSE(ours.Failed);
            EXPECT_EQ(ours.Partial, 0);
            EXPECT_TRUE(ours.Data == data);
            std::string log;
            EXPECT_TRUE(DecodeWithLibtiff(coded, width, height, &log) == data);
            EXPECT_EQ(log, "");
        }
    }
}

// libtiff's LZW strips, in both bit orders, decode by ours row by row.
TEST(LzwCodec, LibtiffStripsDecodeByOurs) {
    const uint32_t width = 733, height = 90;
    for (int kind : {1, 2, 3}) {
        for (uint16_t fill : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " fill " + std::to_string(fill));
            Bytes data = MakeData(width * height, kind, 7);
            RawStripSpec spec{width, height, COMPRESSION_LZW, 8, 1, PHOTOMETRIC_MINISBLACK, fill};
            Bytes coded = LibtiffEncode("lzw_theirs.tif", spec, data);
            RowsOut ours = DecompressRows(coded, height, width,
                                          fill == FILLORDER_LSB2MSB ? TFillOrder::LsbFirst : TFillOrder::MsbFirst);
            EXPECT_EQ(ours.Partial, 0);
            EXPECT_TRUE(ours.Data == data);
        }
    }
}

// The table rules on hand-made code sequences; each also decoded by libtiff where it defines
// the file's meaning.
TEST(LzwCodec, TableRules) {
    {  // a code equal to the next free code: its string is the previous one plus its own first byte
        CodeWriter w(false);
        w.Clear();
        w.Code('a');
        w.Code(258);  // "aa"
        w.Code(259);  // "aaa"
        w.Eoi();
        RowsOut r = DecompressRows(w.Done(), 1, 6);
        EXPECT_EQ(r.Partial, 0);
        EXPECT_EQ(r.Data, Bytes(6, 'a'));
    }
    {  // two Clear codes in a row are one Clear
        CodeWriter w(false);
        w.Clear();
        w.Clear();
        w.Code('x');
        w.Code('y');
        w.Eoi();
        RowsOut r = DecompressRows(w.Done(), 1, 2);
        EXPECT_EQ(r.Data, (Bytes{'x', 'y'}));
        EXPECT_EQ(r.Partial, 0);
    }
    {  // a full table without a Clear: codes go on at 12 bits and the strip decodes to its end
       // (the table is full after 3839 codes; libtiff reads a little way past that, as we do)
        CodeWriter w(false);
        w.Clear();
        Bytes expect;
        for (int i = 0; i < 4000; ++i) {
            w.Code(i % 251);
            expect.push_back(static_cast<uint8_t>(i % 251));
        }
        w.Eoi();
        Bytes coded = w.Done();
        RowsOut r = DecompressRows(coded, 40, 100);
        EXPECT_FALSE(r.Failed);
        EXPECT_EQ(r.Partial, 0);
        EXPECT_TRUE(r.Data == expect);
        std::string log;
        EXPECT_TRUE(DecodeWithLibtiff(coded, 100, 40, &log) == expect) << log;
    }
    {  // a Clear followed by a code not in the table fails the strip
        CodeWriter w(false);
        w.Clear();
        w.Code(300);
        w.Eoi();
        EXPECT_TRUE(DecompressRows(w.Done(), 2, 4).Failed);
    }
    {  // a code past the table ends the strip early: the rows are partial, the rest zero
        CodeWriter w(false);
        w.Clear();
        w.Code('a');
        w.Code('b');
        w.Code(400);
        w.Code('c');
        w.Eoi();
        RowsOut r = DecompressRows(w.Done(), 2, 4);
        EXPECT_FALSE(r.Failed);
        EXPECT_EQ(r.Partial, 2);
        EXPECT_EQ(r.Data, (Bytes{'a', 'b', 0, 0, 0, 0, 0, 0}));
    }
    {  // a strip cut short: what was decoded, then partial rows
        Bytes data = MakeData(400, 3, 1);
        Bytes coded = Compress(data, 400);
        coded.resize(coded.size() / 2);
        RowsOut r = DecompressRows(coded, 4, 100);
        EXPECT_FALSE(r.Failed);
        EXPECT_GE(r.Partial, 1);
        size_t same = 0;
        while (same < 400 && r.Data[same] == data[same]) ++same;
        EXPECT_GT(same, 100u);
    }
}

// Old-style strips (least significant bit first, width growing at 512, 1024, 2048) go to the
// GIF-style decoder; libtiff reads the same strip the same way.
TEST(LzwCodec, OldStyleStrip) {
    const uint32_t width = 50, height = 80;
    CodeWriter w(true);
    w.Clear();
    Bytes expect;
    std::mt19937 rng(3);
    for (uint32_t i = 0; i < width * height; ++i) {
        uint8_t b = static_cast<uint8_t>(rng() % 256);
        w.Code(b);
        expect.push_back(b);
    }
    w.Eoi();
    Bytes coded = w.Done();
    ASSERT_EQ(coded[0], 0x00);
    ASSERT_EQ(coded[1] & 1, 1);
    RowsOut r = DecompressRows(coded, height, width);
    EXPECT_EQ(r.Partial, 0);
    EXPECT_TRUE(r.Data == expect);
    std::string log;
    EXPECT_TRUE(DecodeWithLibtiff(coded, width, height, &log) == expect);

    // Asking for more rows than the strip holds gives partial rows, not a failure.
    RowsOut more = DecompressRows(coded, height + 2, width);
    EXPECT_EQ(more.Partial, 2);
}

// GIF mode: the minimum code size byte, sub-blocks, the interlaced row order; an invalid code
// size decodes nothing and consumes nothing.
TEST(LzwCodec, GifStyleDecoder) {
    CodeWriter w(true, 4);
    w.Clear();
    for (int i = 0; i < 8; ++i) w.Code(i);
    w.Eoi();
    Bytes codes = w.Done();
    Bytes gif{4};
    for (size_t p = 0; p < codes.size(); p += 3) {  // sub-blocks of 3 bytes
        size_t n = std::min<size_t>(3, codes.size() - p);
        gif.push_back(static_cast<uint8_t>(n));
        gif.insert(gif.end(), codes.begin() + p, codes.begin() + p + n);
    }
    gif.push_back(0);
    gif.push_back(0x3B);  // what follows the image data

    Bytes out(8, 0xEE);
    TGifLzwResult r = GifLzwDecode(gif, 8, 1, TGifInterlace::Yes, out, TGifLzwMode::Gif);
    EXPECT_TRUE(r.Complete);
    EXPECT_EQ(r.BytesDecoded, 8u);
    EXPECT_EQ(r.StreamUsed, gif.size() - 1);
    EXPECT_EQ(out, (Bytes{0, 4, 2, 5, 1, 6, 3, 7}));  // rows 0, 4, 2, 6, 1, 3, 5, 7 in stream order

    Bytes bad = gif;
    bad[0] = 12;
    Bytes untouched(8, 0xEE);
    r = GifLzwDecode(bad, 8, 1, TGifInterlace::No, untouched, TGifLzwMode::Gif);
    EXPECT_EQ(r.StreamUsed, 0u);
    EXPECT_EQ(r.BytesDecoded, 0u);
    EXPECT_EQ(untouched, Bytes(8, 0xEE));

    // An output smaller than the rows asked for is filled, never overrun.
    Bytes small(5, 0);
    r = GifLzwDecode(gif, 8, 1, TGifInterlace::No, small, TGifLzwMode::Gif);
    EXPECT_EQ(r.BytesDecoded, 5u);
    EXPECT_FALSE(r.Complete);
}

// A PDF reader's LZWDecode (qpdf, default early change) decodes the encoder's output.
TEST(LzwCodec, QpdfLzwDecodeReadsOurStream) {
    ORV_REQUIRE_PEER("qpdf");
    Bytes data = MakeData(300000, 3, 11);
    Bytes coded = Compress(data, 4096);
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offs;
    auto obj = [&](const std::string& body) {
        offs.push_back(pdf.size());
        pdf += std::to_string(offs.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj("<< /Type /Catalog /Pages 2 0 R >>");
    obj("<< /Type /Pages /Kids [] /Count 0 >>");
    obj("<< /Length " + std::to_string(coded.size()) + " /Filter /LZWDecode >>\nstream\n" +
        std::string(coded.begin(), coded.end()) + "\nendstream");
    size_t xref = pdf.size();
    pdf += "xref\n0 4\n0000000000 65535 f \n";
    for (size_t o : offs) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::string path = orvtest::tempDir() + "/lzw.pdf";
    orvtest::writeFile(path, pdf);
    auto r = orvtest::run({"qpdf", "--show-object=3", "--filtered-stream-data", path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == std::string(data.begin(), data.end())) << r.err;
}
