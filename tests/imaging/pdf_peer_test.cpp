// Our PDF files read by peers no one here wrote: qpdf and poppler (pdfimages, pdftoppm, pdfinfo).
#include <cmath>
#include <sstream>

#include "tests/imaging/pdf_support.h"

namespace {

using namespace pdftest;

// Gives one row in the byte order a PDF image stream holds it, for byte-exact comparison with
// decoded streams. A bilevel row is the packed bits as stored, (width + 7) / 8 bytes, so 1700
// pixels give 213. An RGB row is rebuilt as red, green, blue from the bitmap's blue-first triples,
// so 64 pixels give 192 bytes.
std::string Row(const TImgBitmap& bm, int y, bool rgb) {
    const char* p = reinterpret_cast<const char*>(bm.Scanline(y));
    if (!rgb) return std::string(p, (static_cast<size_t>(bm.Width()) + 7) / 8);
    std::string s;
    for (int x = 0; x < bm.Width(); ++x) {
        // Offset 2 of each triple is red and offset 0 is blue, as Colour in pdf_support.h fills
        // them, so reading 2, 1, 0 yields red, green, blue.
        s.push_back(p[3 * x + 2]);
        s.push_back(p[3 * x + 1]);
        s.push_back(p[3 * x]);
    }
    return s;
}

// Writes a one-page document whose page takes the bitmap's own size (psAuto), with the chosen
// compression. JPEG storage uses quality 50 and the given colour space. Returns the path of the
// file in the temporary folder.
std::string OnePage(const std::string& name, const TImgBitmap& bm, TImgPDFCompression c,
                    TImgJPEGColorSpace jpegSpace = imJPEG_YCbCr) {
    TImgPDFBuilder b;
    TImageParams p;
    p.SetPDF_PaperSize(psAuto);
    p.PDF_Compression = c;
    p.JPEG_Quality = 50;
    p.JPEG_ColorSpace = jpegSpace;
    bool abort = false;
    TProgressRec progress;
    // The builder reports an encoding failure through this flag and still writes the page, as the
    // JPEG error test in pdf_scale_test.cpp shows, so the expectation below is what turns such a
    // failure into a test failure.
    progress.Aborting = &abort;
    b.AddPageWithImage(bm, p, progress);
    EXPECT_FALSE(abort);
    return WriteTemp(name, Save(b));
}

// The image lines of `pdfimages -list` (header and rule dropped), split into columns.
std::vector<std::vector<std::string>> ImageList(const std::string& path) {
    // Any message on standard error fails the test, not only a non-zero exit status.
    auto r = orvtest::run({"pdfimages", "-list", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(r.out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // The first two lines are the column header and its dashed rule; every later line is one
        // image, split on whitespace.
        if (n++ < 2) continue;
        std::istringstream ls(line);
        std::vector<std::string> cols;
        for (std::string c; ls >> c;) cols.push_back(c);
        rows.push_back(cols);
    }
    return rows;
}

// Renders page 1 at 440 dpi in grey, no anti-aliasing.
Pnm Render(const std::string& path) {
    std::string prefix = path + ".render";
    // Anti-aliasing is off for images and vectors, so each device pixel is a plain sample.
    // -singlefile names the output prefix plus ".pgm" with no page number, which is the name the
    // next line reads.
    auto r = orvtest::run({"pdftoppm", "-r", "440", "-gray", "-aa", "no", "-aaVector", "no", "-singlefile", path, prefix});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return ReadPnm(orvtest::readFile(prefix + ".pgm"));
}

// Built on the first call and kept as a function-local static, so every test shares one bitmap and
// the case table can hold its address.
const TImgBitmap& Pattern() {
    // 220 x 110 pixels = 144 x 72 points: at 440 dpi every pixel covers exactly 4 x 4 device pixels.
    static TImgBitmap bm = Bilevel(220, 110, [](int x, int y) {
        if (y < 10) return x % 2 == 0;                 // single-pixel columns
        // Runs of three pixels: at y = 10, x from 0 to 2 gives (0 + 10) % 2 = 0, which is white,
        // and x from 3 to 5 is black; the next row flips every run.
        if (y < 20) return (x / 3 + y) % 2 == 0;       // short runs
        uint32_t v = static_cast<uint32_t>(x * 7919 + y * 104729);
        v ^= v >> 7;
        // Noise: the top four bits of a hash of the position, taken modulo 3, decide the pixel;
        // being fixed, every compression sees the same bits.
        return (v * 2654435761u >> 28) % 3 != 0;       // noise
    });
    return bm;
}

TEST(PdfPeers, EveryStoragePassesQpdfAndShowsItsEncodingToPdfimages) {
    ORV_REQUIRE_PEER("qpdf");
    ORV_REQUIRE_PEER("pdfimages");
    TImgBitmap rgb = SmoothColour(64, 48);
    TImgBitmap masked = SmoothColour(64, 48);
    masked.AlphaChannel = std::make_unique<TImgMask>();
    ASSERT_TRUE(masked.AlphaChannel->AllocateBits(64, 48));
    // Alpha rises by 4 per column, from 0 at x = 0 to 252 at x = 63, so each byte of the decoded
    // mask tells its column.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) masked.AlphaChannel->SetPixel(x, y, static_cast<uint8_t>(x * 4));
    // One storage choice and what pdfimages -list must report for it: the encoding name, the
    // colour column and the bits per component.
    struct Case {
        const char* name;
        const TImgBitmap* bm;
        TImgPDFCompression c;
        TImgJPEGColorSpace js;
        const char* enc;
        const char* colour;
        const char* bpc;
    } cases[] = {
        {"raw", &Pattern(), imPDF_UNCOMPRESSED, imJPEG_YCbCr, "image", "gray", "1"},
        {"rle", &Pattern(), imPDF_RLE, imJPEG_YCbCr, "image", "gray", "1"},
        {"g4", &Pattern(), imPDF_G4FAX, imJPEG_YCbCr, "ccitt", "gray", "1"},
        {"g3", &Pattern(), imPDF_G3FAX2D, imJPEG_YCbCr, "ccitt", "gray", "1"},
        {"lzw1", &Pattern(), imPDF_LZW, imJPEG_YCbCr, "image", "gray", "1"},
        {"lzw24", &rgb, imPDF_LZW, imJPEG_YCbCr, "image", "rgb", "8"},
        {"jpeg", &rgb, imPDF_JPEG, imJPEG_YCbCr, "jpeg", "rgb", "8"},
        {"jpeggrey", &rgb, imPDF_JPEG, imJPEG_GRAYLEV, "jpeg", "gray", "8"},
        {"raw24", &rgb, imPDF_UNCOMPRESSED, imJPEG_YCbCr, "image", "rgb", "8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = OnePage(std::string("storage_") + c.name + ".pdf", *c.bm, c.c, c.js);
        ExpectQpdfClean(path);
        auto rows = ImageList(path);
        // A page with no alpha channel must carry exactly one image, so an extra XObject shows up
        // here.
        ASSERT_EQ(rows.size(), 1u);
        // page num type width height color comp bpc enc interp object ID ...
        ASSERT_GE(rows[0].size(), 9u);
        EXPECT_EQ(rows[0][2], "image");
        EXPECT_EQ(rows[0][3], std::to_string(c.bm->Width()));
        EXPECT_EQ(rows[0][4], std::to_string(c.bm->Height()));
        EXPECT_EQ(rows[0][5], c.colour);
        EXPECT_EQ(rows[0][7], c.bpc);
        EXPECT_EQ(rows[0][8], c.enc);
    }
    // With an alpha channel the page lists two images: first the JPEG picture, then its soft mask
    // as 8-bit grey.
    std::string path = OnePage("storage_smask.pdf", masked, imPDF_JPEG);
    ExpectQpdfClean(path);
    auto rows = ImageList(path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][2], "image");
    EXPECT_EQ(rows[0][8], "jpeg");
    EXPECT_EQ(rows[1][2], "smask");
    EXPECT_EQ(rows[1][5], "gray");
    EXPECT_EQ(rows[1][7], "8");
    // The mask's samples are the alpha values as given (255 = opaque).
    auto r = orvtest::run({"qpdf", "--show-object=6", "--filtered-stream-data", path});
    // Object 6 is read as the soft mask in this file. Its decoded data is one byte per pixel, 64 *
    // 48 = 3072 bytes, and byte 10 is row 0, column 10, whose alpha was 10 * 4 = 40.
    ASSERT_EQ(r.out.size(), 64u * 48u);
    EXPECT_EQ(static_cast<uint8_t>(r.out[10]), 40);
}

TEST(PdfPeers, LzwAndRunLengthStreamsGiveBackTheExactRows) {
    ORV_REQUIRE_PEER("qpdf");
    TImgBitmap rgb = SmoothColour(300, 40);  // enough codes to pass every code width and a Clear
    // A text-like bilevel page with long runs; each row is 213 bytes, 85200 for the page.
    TImgBitmap big = TextPage(1700, 400);
    struct Case {
        const char* name;
        const TImgBitmap* bm;
        TImgPDFCompression c;
        bool rgb;
    } cases[] = {
        {"lzw_bilevel", &big, imPDF_LZW, false},
        {"rle_bilevel", &big, imPDF_RLE, false},
        {"lzw_rgb", &rgb, imPDF_LZW, true},
        {"raw_rgb", &rgb, imPDF_UNCOMPRESSED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = OnePage(std::string("rows_") + c.name + ".pdf", *c.bm, c.c);
        std::string want;
        // The expected stream is the rows joined with no separator, which is how the image's
        // decoded data lies.
        for (int y = 0; y < c.bm->Height(); ++y) want += Row(*c.bm, y, c.rgb);
        // Object 6 is read as the page's image stream in these one-page files, the same numbering
        // the soft-mask check relies on.
        auto r = orvtest::run({"qpdf", "--show-object=6", "--filtered-stream-data", path});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.size(), want.size());
        // The sizes are compared first for a readable message. The bytes go through EXPECT_TRUE,
        // so a mismatch does not print kilobytes of binary.
        EXPECT_TRUE(r.out == want);
    }
}

TEST(PdfPeers, BilevelPagesRenderToExactlyTheSourcePixels) {
    ORV_REQUIRE_PEER("pdftoppm");
    const TImgBitmap& bm = Pattern();
    // JPEG is included although the source is bilevel: its samples may drift, but each must still
    // land on the right side of 128.
    for (TImgPDFCompression c : {imPDF_UNCOMPRESSED, imPDF_RLE, imPDF_G4FAX, imPDF_G3FAX2D, imPDF_LZW, imPDF_JPEG}) {
        SCOPED_TRACE(c);
        Pnm img = Render(OnePage("render_" + std::to_string(c) + ".pdf", bm, c));
        // At 440 dpi a 220 x 110 page renders to 880 x 440 device pixels.
        ASSERT_EQ(img.width, 4 * bm.Width());
        ASSERT_EQ(img.height, 4 * bm.Height());
        int wrong = 0;
        for (int y = 0; y < bm.Height(); ++y)
            for (int x = 0; x < bm.Width(); ++x) {
                // Bits are most significant first and a set bit is white, as Bilevel writes them.
                bool white = bm.Scanline(y)[x >> 3] & (0x80 >> (x & 7));
                // Reads the device pixel at offset (2, 2) inside each 4 x 4 block, away from the
                // block's edges; for x = 0, y = 0 that is index 2 * 880 + 2 = 1762.
                uint8_t v = static_cast<uint8_t>(img.samples[static_cast<size_t>(4 * y + 2) * img.width + 4 * x + 2]);
                if ((v >= 128) != white) ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(PdfPeers, JpegPagesKeepThirtyDecibelsAtQualityFifty) {
    ORV_REQUIRE_PEER("pdfimages");
    TImgBitmap bm = SmoothColour(320, 240);
    std::string path = OnePage("jpeg_psnr.pdf", bm, imPDF_JPEG);
    // Without -list, pdfimages extracts each image under the given prefix; the first lands in
    // prefix-000.ppm, which is read next.
    auto r = orvtest::run({"pdfimages", path, path + ".img"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Pnm img = ReadPnm(orvtest::readFile(path + ".img-000.ppm"));
    ASSERT_EQ(img.width, 320);
    ASSERT_EQ(img.height, 240);
    ASSERT_EQ(img.channels, 3);
    double se = 0;
    for (int y = 0; y < 240; ++y) {
        std::string want = Row(bm, y, true);
        for (size_t i = 0; i < want.size(); ++i) {
            // Row gives red, green, blue, the order of PPM samples, so row y starts at y * 960 in
            // both.
            double d = static_cast<uint8_t>(want[i]) - static_cast<uint8_t>(img.samples[y * want.size() + i]);
            se += d * d;
        }
    }
    // Thirty decibels allows a mean squared error of at most 65.025: 255 * 255 / 65.025 = 1000,
    // and 10 * log10(1000) = 30.
    double mse = se / (320.0 * 240 * 3);
    double psnr = 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 30.0);
    RecordProperty("psnr", std::to_string(psnr));
}

TEST(PdfPeers, InfoTextsWithDelimitersAndThaiReadBack) {
    ORV_REQUIRE_PEER("qpdf");
    ORV_REQUIRE_PEER("pdfinfo");
    TImgPDFBuilder b;
    TImageParams p;
    b.AddPageWithImage(TextPage(50, 50), p);
    TImgPDFMemoryOutput out;
    const std::string thai = "\xE0\xB9\x80\xE0\xB8\xAD\xE0\xB8\x81\xE0\xB8\xAA\xE0\xB8\xB2\xE0\xB8\xA3";  // เอกสาร
    // The title holds unbalanced parentheses and a backslash, which a PDF string must escape. The
    // test expects the first argument back as Title, the second as Author and the sixth as
    // Producer.
    b.SaveToStream(out, "a(b)\\c) (", thai + " (1)", "line\nbreak", "", "", "OrvTransferDB", {});
    std::string path = WriteTemp("info.pdf", out.Data);
    ExpectQpdfClean(path);
    // Asking for UTF-8 makes pdfinfo print the Thai author as the bytes it was given.
    auto r = orvtest::run({"pdfinfo", "-enc", "UTF-8", path});
    // The leading newline lets the first line be found by the same "\n" + key + ":" search as
    // every other line.
    r.out = "\n" + r.out;
    auto field = [&](const std::string& key) {
        size_t p = r.out.find("\n" + key + ":");
        // A missing key returns a text no field equals, so the expectation fails with a readable
        // value.
        if (p == std::string::npos) return std::string("(missing)");
        // Steps past the newline, the key and its colon (key length plus 2), then past pdfinfo's
        // padding spaces; for "\nTitle:   a(b)" this lands on "a".
        p = r.out.find_first_not_of(' ', p + key.size() + 2);
        return r.out.substr(p, r.out.find('\n', p) - p);
    };
    EXPECT_EQ(field("Title"), "a(b)\\c) (");
    EXPECT_EQ(field("Author"), thai + " (1)");
    EXPECT_EQ(field("Producer"), "OrvTransferDB");
    EXPECT_EQ(field("Pages"), "1");
}

TEST(PdfPeers, EmptyFiftyPageAndMergedDocumentsPassQpdf) {
    ORV_REQUIRE_PEER("qpdf");
    TImgPDFBuilder empty;
    // A builder with no pages must still save a file qpdf accepts.
    std::string e = WriteTemp("empty.pdf", Save(empty));
    ExpectQpdfClean(e);

    TImgPDFBuilder fifty;
    for (int k = 0; k < 50; ++k) {
        TImageParams p;
        // The compression value cycles through 0 to 5 with k. Odd pages are bilevel text seeded by
        // k; even pages are colour gradients 40 + k wide, so pages differ in size.
        p.PDF_Compression = static_cast<TImgPDFCompression>(k % 6);
        if (k % 2) {
            fifty.AddPageWithImage(TextPage(120 + k, 90, static_cast<uint32_t>(k)), p);
        } else {
            TImgBitmap c = SmoothColour(40 + k, 30);
            fifty.AddPageWithImage(c, p);
        }
    }
    std::string f = WriteTemp("fifty.pdf", Save(fifty));
    ExpectQpdfClean(f);
    EXPECT_EQ(orvtest::run({"qpdf", "--show-npages", f}).out, "50\n");

    std::string merged = orvtest::tempDir() + "/merged.pdf";
    std::string one = OnePage("merge_a.pdf", Pattern(), imPDF_G3FAX2D);
    // --empty starts a new document, and --pages appends every page of one file and then of the
    // other, so merged holds 1 + 50 pages.
    auto r = orvtest::run({"qpdf", "--empty", "--pages", one, f, "--", merged});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectQpdfClean(merged);
    EXPECT_EQ(orvtest::run({"qpdf", "--show-npages", merged}).out, "51\n");
}

}  // namespace
