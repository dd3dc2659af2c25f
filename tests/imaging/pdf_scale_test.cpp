// A long document: image data leaves memory page by page, one spill file for the whole builder.
#include <dirent.h>
#include <malloc.h>

#include "imaging/jpegwriter.h"
#include "tests/imaging/pdf_support.h"

namespace {

using namespace pdftest;

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(PdfScale, ThousandPagesKeepMemoryNearOnePageAndOneSpillFile) {
    const TImgBitmap page = TextPage(1240, 1754);  // A4 at 150 dpi
    const size_t pageBytes = page.RowLen() * static_cast<size_t>(page.Height());
    std::string path = orvtest::tempDir() + "/thousand.pdf";
    {
        TImgPDFBuilder b;
        TImageParams p;
        p.SetPDF_PaperSize(psAuto);
        p.PDF_Compression = imPDF_G3FAX2D;
        for (int k = 0; k < 10; ++k) b.AddPageWithImage(page, p);
        malloc_trim(0);
        const size_t heap10 = mallinfo2().uordblks;
        const int fds10 = OpenDescriptors();
        for (int k = 10; k < 1000; ++k) b.AddPageWithImage(page, p);
        malloc_trim(0);
        const size_t heap1000 = mallinfo2().uordblks;
        EXPECT_EQ(OpenDescriptors(), fds10);
        EXPECT_EQ(b.GetPageCount(), 1000);
        const int64_t spilled = b.Spill().Size();
        const int64_t growth = static_cast<int64_t>(heap1000) - static_cast<int64_t>(heap10);
        // What stays per page is its dictionaries and a content text of about 100 bytes: a few
        // kilobytes, against a page image of hundreds.
        EXPECT_LT(growth, 990 * 4096) << "spilled " << spilled;
        EXPECT_LT(growth * 10, spilled);
        EXPECT_LT(growth / 990, static_cast<int64_t>(pageBytes / 50));
        RecordProperty("heap_growth_990_pages", std::to_string(growth));
        RecordProperty("spilled_bytes", std::to_string(spilled));
        b.SaveToFile(path, "1000", {}, {}, {}, {}, {}, {});
        EXPECT_EQ(OpenDescriptors(), fds10);
    }
    ORV_REQUIRE_PEER("qpdf");
    EXPECT_EQ(orvtest::run({"qpdf", "--show-npages", path}).out, "1000\n");
    ExpectQpdfClean(path);
}

TEST(PdfJpeg, LibraryErrorsComeBackAsFalseNotACrash) {
    TImgBitmap wide;
    ASSERT_TRUE(wide.Allocate(70000, 1, px24RGB));  // past JPEG's 65500-pixel limit
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(JpegEncodeBitmap(wide, 50, false, out, &error));
    EXPECT_FALSE(error.empty());
    TImgBitmap grey;
    ASSERT_TRUE(grey.Allocate(8, 8, px8g));
    EXPECT_FALSE(JpegEncodeBitmap(grey, 50, false, out));
    // Through the builder the failure sets the abort flag; the page is still written.
    TImgPDFBuilder b;
    TImageParams p;
    p.PDF_Compression = imPDF_JPEG;
    bool abort = false;
    TProgressRec progress;
    progress.Aborting = &abort;
    b.AddPage(100, 100);
    b.AddImage(0, 0, 100, 100, wide, 0, 1, p, progress);
    EXPECT_TRUE(abort);
    // A good bitmap after a failure encodes normally.
    TImgBitmap ok = SmoothColour(16, 16);
    EXPECT_TRUE(JpegEncodeBitmap(ok, 50, true, out));
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xD8);
}

}  // namespace
