// A builder whose spill file fills up part-way refuses every later call and stores nothing;
// the page-by-page file of the I/O object leaves no file behind. The full disk is a file-size
// limit (RLIMIT_FSIZE) on this process.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

#include "imaging/imageio.h"
#include "pdf_support.h"

namespace {

// Lowers the process's file-size limit for its lifetime; writes past it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit l = saved_;
        l.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TImageParams Uncompressed() {
    TImageParams p;
    p.PDF_Compression = imPDF_UNCOMPRESSED;
    return p;
}

TEST(PdfSpillFailure, ABuilderWhoseSpillWriteFailedRefusesEveryLaterCall) {
    TImgPDFBuilder b;
    pdftest::MakeDeterministic(b);
    b.SetSpillFolder(orvtest::tempDir());
    TImageParams p = Uncompressed();
    const TImgBitmap small = pdftest::TextPage(64, 64, 1), big = pdftest::TextPage(800, 800, 2);
    b.AddPageWithImage(small, p);
    const int64_t before = b.Spill().Size();
    {
        FileSizeLimit limit(static_cast<rlim_t>(before + 1000));  // the next image stops part-way
        EXPECT_THROW(b.AddPageWithImage(big, p), EImgPDFIOError);
    }
    EXPECT_TRUE(b.Failed());
    // Room again: a later page would land behind the cut image's bytes; it is refused instead.
    EXPECT_THROW(b.AddPageWithImage(small, p), EImgPDFBuilderFailed);
    EXPECT_THROW(b.AddPage(612, 792), EImgPDFBuilderFailed);
    TImgPDFMemoryOutput out;
    EXPECT_THROW(b.SaveToStream(out, {}, {}, {}, {}, {}, {}, TPdfDateTime{}), EImgPDFBuilderFailed);
    EXPECT_TRUE(out.Data.empty());
}

TEST(PdfSpillFailure, APageByPageFileWhoseImageFailedIsNotLeftBehind) {
    const std::string path = orvtest::tempDir() + "/spill_failed.pdf";
    TImageIO io;
    io.OnNewBuilder = [](TImgPDFBuilder& b) { b.SetSpillFolder(orvtest::tempDir()); };
    io.Params = Uncompressed();
    io.Bitmap = pdftest::TextPage(64, 64, 1);
    io.CreatePDFFile(path);
    io.SaveToPDF();
    io.Bitmap = pdftest::TextPage(800, 800, 2);
    {
        FileSizeLimit limit(20000);
        EXPECT_THROW(io.SaveToPDF(), EImgPDFIOError);
    }
    io.Bitmap = pdftest::TextPage(64, 64, 3);
    EXPECT_THROW(io.SaveToPDF(), EImgPDFBuilderFailed);
    EXPECT_THROW(io.ClosePDFFile(), EImgPDFBuilderFailed);
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "a document that was not written whole is left at " << path;
}

}  // namespace
