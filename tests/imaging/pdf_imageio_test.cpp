// The image pack's I/O objects: TIFF frames in (through our reader), PDF pages out.
#include <cmath>
#include <sstream>

#include <sys/stat.h>
#include <tiffio.h>

#include "imaging/imageio.h"
#include "tests/imaging/pdf_support.h"

namespace {

using namespace pdftest;

// A three-page TIFF written by libtiff: bilevel G4 at 200 dpi, RGB LZW at 100 dpi, 8-bit grey
// Deflate at 150 dpi (the grey one is neither px1g nor px24RGB when read natively).
std::string ThreePageTiff(const TImgBitmap& bilevel, const TImgBitmap& rgb) {
    // The file is written into the test temp directory and rewritten on each call; libtiff opens
    // it for writing, so an earlier copy is replaced.
    std::string path = orvtest::tempDir() + "/three.tif";
    // EXPECT_NE does not stop the test, so a failed open lets the writes below run with a null
    // handle.
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(t, nullptr);
    // Sets the tags for the directory being built, so it must run before that page's first
    // TIFFWriteScanline; FILETYPE_PAGE marks each directory as one page of the multi-page file.
    auto common = [&](int w, int h, int bps, int spp, int photometric, int compression, float dpi) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, dpi);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, dpi);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    };
    // Page 1: MINISWHITE G4; our bitmap has 1 = white, so the file's bits are the inverse.
    common(bilevel.Width(), bilevel.Height(), 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 200);
    // One packed row of RowLen bytes, eight 1-bit pixels per byte, inverted a whole byte at a
    // time.
    std::vector<uint8_t> row(bilevel.RowLen());
    for (int y = 0; y < bilevel.Height(); ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(~bilevel.Scanline(y)[i]);
        TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
    }
    // Closes page 1, so the next common() call describes a new directory.
    TIFFWriteDirectory(t);
    common(rgb.Width(), rgb.Height(), 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 100);
    // Reused as an interleaved 8-bit row, three bytes per pixel.
    row.resize(static_cast<size_t>(rgb.Width()) * 3);
    for (int y = 0; y < rgb.Height(); ++y) {
        const uint8_t* s = rgb.Scanline(y);
        for (int x = 0; x < rgb.Width(); ++x) {
            // Swaps the first and third byte of each pixel, so the bitmap's stored order is the
            // reverse of the R,G,B order the TIFF expects.
            row[3 * x] = s[3 * x + 2];
            row[3 * x + 1] = s[3 * x + 1];
            row[3 * x + 2] = s[3 * x];
        }
        TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFWriteDirectory(t);
    common(60, 40, 8, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE, 150);
    row.resize(60);
    for (int y = 0; y < 40; ++y) {
        // The cast wraps sums past 255: x=59, y=39 gives 275, stored as 19.
        for (int x = 0; x < 60; ++x) row[x] = static_cast<uint8_t>(x * 4 + y);
        TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFWriteDirectory(t);
    TIFFClose(t);
    return path;
}

// Skips the two header lines of pdfimages -list and splits each further line on whitespace; the
// tests read column 5 as the colour space and column 8 as the encoding.
std::vector<std::vector<std::string>> Images(const std::string& path) {
    auto r = orvtest::run({"pdfimages", "-list", path});
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(r.out);
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n < 2) continue;
        std::istringstream ls(line);
        std::vector<std::string> cols;
        for (std::string c; ls >> c;) cols.push_back(c);
        rows.push_back(cols);
    }
    return rows;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

const TImgBitmap& Scan() {
    // Static, so the page is built once and shared by every test that calls Scan().
    static TImgBitmap bm = TextPage(220, 110, 7);  // 144 x 72 points at the writer's 110 ppi
    return bm;
}

TEST(PdfImageIO, MultiFrameObjectWritesOnePagePerFrame) {
    ORV_REQUIRE_PEER("qpdf");
    ORV_REQUIRE_PEER("pdfimages");
    TImgBitmap rgb = SmoothColour(80, 50);
    std::string tif = ThreePageTiff(Scan(), rgb);
    TImageMIO mio;
    mio.OnNewBuilder = MakeDeterministic;
    // The return value is the number of frames loaded.
    ASSERT_EQ(mio.LoadFromFileTIFF(tif), 3);
    ASSERT_EQ(mio.ParamsCount(), 3);
    EXPECT_EQ(mio.Params(0).DpiX, 200);
    EXPECT_EQ(mio.Params(1).DpiY, 100);
    EXPECT_EQ(mio.Params(2).Width, 60);
    EXPECT_EQ(mio.Image(0).PixelFormat(), px1g);
    for (int i = 0; i < 3; ++i) {
        TImageParams& p = mio.Params(i);
        p.PDF_Compression = imPDF_JPEG;
        p.BitsPerSample = 1;
        p.SamplesPerPixel = 1;
        // Page size in points is pixels / dpi * 72, rounded: frame 2 is 60 px at 150 dpi, 28.8, so
        // 29.
        p.PDF_PaperWidth = static_cast<int32_t>(std::nearbyint(static_cast<double>(p.Width) / p.DpiX * 72));
        p.PDF_PaperHeight = static_cast<int32_t>(std::nearbyint(static_cast<double>(p.Height) / p.DpiY * 72));
    }
    mio.Params(0).PDF_Title = "HN 123";
    mio.Params(0).JPEG_Quality = 50;
    // Copies frame 0's compression settings to the other frames; the checks below show the quality
    // carried over while the paper size is left alone.
    mio.DuplicateCompressionInfo();
    EXPECT_EQ(mio.Params(2).JPEG_Quality, 50);
    EXPECT_EQ(mio.Params(2).PDF_PaperWidth, 29);  // PDF settings stay per frame
    std::string pdf = orvtest::tempDir() + "/three.pdf";
    mio.SaveToFilePDF(pdf);
    ExpectQpdfClean(pdf);
    EXPECT_EQ(orvtest::run({"qpdf", "--show-npages", pdf}).out, "3\n");
    auto rows = Images(pdf);
    ASSERT_EQ(rows.size(), 3u);
    // Row order follows page order, so rows[0] is the bilevel frame.
    EXPECT_EQ(rows[0][8], "ccitt");  // bilevel asked as JPEG: Group 3 two-dimensional
    EXPECT_EQ(rows[0][5], "gray");
    EXPECT_EQ(rows[1][8], "jpeg");
    EXPECT_EQ(rows[1][5], "rgb");
    EXPECT_EQ(rows[2][8], "jpeg");   // grey frame through 24-bit colour
    // Saving wrote the compression actually used back into the frame's parameters.
    EXPECT_EQ(mio.Params(0).PDF_Compression, imPDF_G3FAX2D);
    std::string text = orvtest::readFile(pdf);
    EXPECT_NE(text.find("/Title (HN 123)"), std::string::npos);
    // Height: 110 px at 200 dpi is 39.6 points, rounded to 40.
    EXPECT_NE(text.find("/MediaBox [0 0 79 40 ]"), std::string::npos);  // 220 px at 200 dpi
    EXPECT_NE(text.find("/MediaBox [0 0 58 36 ]"), std::string::npos);  // 80 x 50 at 100 dpi
}

TEST(PdfImageIO, NoFrameWritesNothing) {
    std::string junk = WriteTemp("junk.tif", "not a tiff at all");
    TImageMIO mio;
    // Unreadable content yields zero frames, and saving then creates no file at all.
    EXPECT_EQ(mio.LoadFromFileTIFF(junk), 0);
    std::string pdf = orvtest::tempDir() + "/none.pdf";
    mio.SaveToFilePDF(pdf);
    EXPECT_FALSE(Exists(pdf));
    TImageIO io;
    EXPECT_FALSE(io.LoadFromFileTIFF(junk));
    // Bad content sets Aborting and returns false, while a file that cannot be found throws
    // instead.
    EXPECT_TRUE(io.Aborting);
    EXPECT_THROW(io.LoadFromFileTIFF(orvtest::tempDir() + "/missing.tif"), EImgPDFIOError);
}

TEST(PdfImageIO, SingleFrameObjectPageByPageAndOneShot) {
    ORV_REQUIRE_PEER("qpdf");
    ORV_REQUIRE_PEER("pdftoppm");
    TImgBitmap rgb = SmoothColour(80, 50);
    std::string tif = ThreePageTiff(Scan(), rgb);
    // The tool's frame 0: a page-by-page file with the tool's three settings.
    TImageIO io;
    io.Params.ImageIndex = 0;
    ASSERT_TRUE(io.LoadFromFileTIFF(tif));
    EXPECT_EQ(io.Params.ImageCount, 3);
    std::string pdf = orvtest::tempDir() + "/frame0.pdf";
    // A large old file: output appended to it, or not truncated, would fail the qpdf check.
    orvtest::writeFile(pdf, std::string(100000, 'x'));  // replaced
    // Page-by-page use needs this order: create the file, set the page parameters, SaveToPDF, then
    // ClosePDFFile.
    io.CreatePDFFile(pdf);
    io.Params.SetPDF_PaperSize(psAuto);
    io.Params.PDF_Compression = imPDF_JPEG;
    io.Params.JPEG_Quality = 50;
    io.SaveToPDF();
    io.ClosePDFFile();
    ExpectQpdfClean(pdf);
    // Every source pixel comes back at 440 dpi (4 x 4 device pixels each).
    auto r = orvtest::run({"pdftoppm", "-r", "440", "-gray", "-aa", "no", "-aaVector", "no", "-singlefile", pdf,
                           pdf + ".r"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // 440 dpi over the page's 110 source pixels per inch gives 4 device pixels each way, so 220 px
    // wide becomes 880.
    Pnm img = ReadPnm(orvtest::readFile(pdf + ".r.pgm"));
    ASSERT_EQ(img.width, 880);
    int wrong = 0;
    for (int y = 0; y < 110; ++y)
        for (int x = 0; x < 220; ++x) {
            // Bits run most significant first: x=10 reads byte 1 with mask 0x80 >> 2 = 0x20.
            bool white = Scan().Scanline(y)[x >> 3] & (0x80 >> (x & 7));
            // Samples the centre of each 4 x 4 block, at (4y+2, 4x+2), and thresholds it at 128.
            if ((static_cast<uint8_t>(img.samples[static_cast<size_t>(4 * y + 2) * 880 + 4 * x + 2]) >= 128) != white)
                ++wrong;
        }
    EXPECT_EQ(wrong, 0);

    // A later frame: the one-page file in one call.
    TImageIO later;
    later.Params.ImageIndex = 2;
    ASSERT_TRUE(later.LoadFromFileTIFF(tif));
    EXPECT_EQ(later.Bitmap.Width(), 60);
    later.Params.SetPDF_PaperSize(psAuto);
    later.Params.PDF_Compression = imPDF_JPEG;
    std::string temp = orvtest::tempDir() + "/frame2_temp.pdf";
    later.SaveToFilePDF(temp);
    ExpectQpdfClean(temp);
    // Any encoding other than pdfimages' "image" (raw samples) passes.
    EXPECT_NE(Images(temp)[0][8], "image");
    // The external engine's use: the two files appended stay valid.
    std::string merged = orvtest::tempDir() + "/frames.pdf";
    // qpdf builds a new file from the pages of both outputs.
    ASSERT_EQ(orvtest::run({"qpdf", "--empty", "--pages", pdf, temp, "--", merged}).exitCode, 0);
    ExpectQpdfClean(merged);

    TImageIO past;
    // Frames are numbered 0 to 2, so index 3 is past the end.
    past.Params.ImageIndex = 3;
    EXPECT_FALSE(past.LoadFromFileTIFF(tif));
    // A load that failed leaves nothing to save, and SaveToPDF throws rather than writing a page.
    EXPECT_THROW(past.SaveToPDF(), std::logic_error);
}

}  // namespace
