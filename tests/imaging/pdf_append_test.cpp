// Appending PDF files over libqpdf: the result renders page for page like qpdf's own page
// merge, streams keep their coding, and a failure leaves the destination byte for byte.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include "imaging/imageio.h"
#include "imaging/pdfappend.h"
#include "pdf_support.h"
#include "tests/support/tifffixtures.h"

namespace {

namespace fs = std::filesystem;

// Makes a fresh, empty directory under the test temp dir, deleting whatever a previous run left
// there, so that the directory listings later in these tests see only this run's files.
std::string Dir(const std::string& name) {
    std::string d = orvtest::tempDir() + "/" + name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Our writer's PDF of a TIFF file.
void OurPdf(const std::string& tiff, const std::string& pdf) {
    // The asserted count is the number of frames loaded; zero or less means the TIFF did not load,
    // and the test stops before writing any PDF.
    TImageMIO mio;
    ASSERT_GT(mio.LoadFromFileTIFF(tiff), 0);
    mio.SaveToFilePDF(pdf);
}

// Every page rendered at 72 dpi, grey, no anti-aliasing.
std::vector<std::string> Render(const std::string& pdf) {
    // The render directory is named after the PDF's file name and is emptied by Dir first, so
    // pages left over from an earlier render of the same name are never compared.
    std::string dir = Dir(fs::path(pdf).filename().string() + "_render");
    auto r = orvtest::run({"pdftoppm", "-r", "72", "-gray", "-aa", "no", "-aaVector", "no", pdf, dir + "/p"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> names;
    // pdftoppm writes one file per page under the prefix "p"; sorting the names puts the pages in
    // order before they are compared page for page with the reference.
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> pages;
    for (auto& n : names) pages.push_back(orvtest::readFile(n));
    return pages;
}

// pdfimages -list without the first two columns (page, image number) and the object numbers.
std::vector<std::string> ImageList(const std::string& pdf) {
    auto r = orvtest::run({"pdfimages", "-list", pdf});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> rows;
    std::istringstream in(r.out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // The first two lines of pdfimages -list output are its header and rule, not images.
        if (n++ < 2) continue;
        std::istringstream f(line);
        std::vector<std::string> col;
        std::string c;
        while (f >> c) col.push_back(c);
        // Rows with fewer than 14 fields are skipped, so that reading col[13] always stays in
        // range.
        if (col.size() < 14) continue;
        rows.push_back(col[2] + " " + col[3] + "x" + col[4] + " " + col[5] + " " + col[8] + " " + col[13]);
    }
    return rows;
}

void RequirePeers() {
    for (const char* p : {"ppm2tiff", "tiffcp", "tiff2pdf", "qpdf", "pdftoppm", "pdfimages"}) ORV_REQUIRE_PEER(p);
}

TEST(PdfAppend, RendersLikeQpdfsOwnMergeForOursAndTiff2pdfs) {
    RequirePeers();
    const std::string dir = Dir("append_peer");
    // Two source TIFFs with five pages in all, of mixed sizes and codings (G4 and LZW); the ASSERT
    // below expects exactly these five rendered pages.
    const std::string ta = tifffix::Make("append_a", {{200, 100, false, 1}, {120, 160, false, 2}}, "g4");
    const std::string tb = tifffix::Make("append_b", {{64, 48, true, 3}, {150, 90, false, 4}, {90, 150, false, 5}}, "lzw");
    struct Case {
        const char* what;
        std::string a, b;
    } cases[] = {{"ours", dir + "/ours_a.pdf", dir + "/ours_b.pdf"}, {"tiff2pdf", dir + "/peer_a.pdf", dir + "/peer_b.pdf"}};
    // Each case gets a two-file pair written by one producer, ours or tiff2pdf, so that the append
    // is tried on both writers' PDF structure.
    OurPdf(ta, cases[0].a);
    OurPdf(tb, cases[0].b);
    tifffix::Run({"tiff2pdf", "-o", cases[1].a, ta});
    tifffix::Run({"tiff2pdf", "-o", cases[1].b, tb});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ref = std::string(c.a) + ".ref.pdf";
        // qpdf's own page merge of the untouched pair is the reference, and it is built before
        // AppendPdfFile rewrites c.a in place.
        tifffix::Run({"qpdf", "--empty", "--pages", c.a, c.b, "--", ref});
        const std::string bBefore = orvtest::readFile(c.b);
        std::string error;
        // Arguments are destination, source, page range and insert index; an empty range with -1
        // appends every source page after the destination's pages.
        ASSERT_TRUE(AppendPdfFile(c.a, c.b, "", -1, &error)) << error;
        pdftest::ExpectQpdfClean(c.a);
        std::vector<std::string> got = Render(c.a), want = Render(ref);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_TRUE(got == want) << "pages render differently from qpdf --pages";
        EXPECT_EQ(ImageList(c.a), ImageList(ref));  // same kinds, sizes, codings and stream sizes
        // The source must be left byte for byte as it was read before the append.
        EXPECT_EQ(orvtest::readFile(c.b), bBefore);
        // No temporary file with the ".~append-" suffix may be left beside the destination, nor
        // anywhere else in the directory, once the append has succeeded.
        EXPECT_FALSE(fs::exists(std::string(c.a) + ".~append-"));
        for (auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().string().find(".~append-"), std::string::npos) << e.path();
    }
}

TEST(PdfAppend, RangeAndIndexPlaceThePages) {
    RequirePeers();
    const std::string dir = Dir("append_range");
    // Pages told apart by their image widths: destination 10, 20; source 30, 40, 50 pixels.
    auto make = [&](const std::string& name, std::vector<int> sizes) {
        std::vector<tifffix::Page> pages;
        // Each page is square and its seed equals its size, so a page's image width alone tells
        // which input page it came from.
        for (int s : sizes) pages.push_back({s, s, false, static_cast<uint32_t>(s)});
        std::string pdf = dir + "/" + name + ".pdf";
        OurPdf(tifffix::Make("append_r_" + name, pages, "g4"), pdf);
        return pdf;
    };
    // The image width of every page, in page order, as poppler lists them.
    auto widths = [](const std::string& pdf) {
        auto r = orvtest::run({"pdfimages", "-list", pdf});
        std::vector<int> w;
        std::istringstream in(r.out);
        std::string line;
        // n counts lines so that the two header lines of pdfimages -list are skipped; the fourth
        // field of each later line is the image width.
        for (int n = 0; std::getline(in, line); ++n) {
            std::istringstream f(line);
            std::string page, num, type, width;
            if (n >= 2 && f >> page >> num >> type >> width) w.push_back(std::stoi(width));
        }
        return w;
    };
    struct Case {
        std::string range;
        int index;
        std::vector<int> want;
    } cases[] = {
        {"", -1, {10, 20, 30, 40, 50}},
        {"", 0, {30, 40, 50, 10, 20}},
        {"", 1, {10, 30, 40, 50, 20}},
        {"3,1", 7, {10, 20, 50, 30}},
        {"2-3", -1, {10, 20, 40, 50}},
        {"3-2", 0, {50, 40, 10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range + " at " + std::to_string(c.index));
        // Both files are made anew for every case, because each successful append rewrites the
        // destination.
        std::string dest = make("dest", {10, 20});
        std::string src = make("src", {30, 40, 50});
        std::string error;
        ASSERT_TRUE(AppendPdfFile(dest, src, c.range, c.index, &error)) << error;
        EXPECT_EQ(widths(dest), c.want);
    }
}

TEST(PdfAppend, FailureLeavesTheDestinationByteForByte) {
    RequirePeers();
    const std::string dir = Dir("append_fail");
    const std::string tiff = tifffix::Make("append_f", {{200, 100, false, 1}, {200, 100, false, 2}}, "g4");
    const std::string good = dir + "/good.pdf";
    OurPdf(tiff, good);
    const std::string goodBytes = orvtest::readFile(good);
    std::string truncated = goodBytes.substr(0, goodBytes.size() / 2);
    std::string badXref = goodBytes;
    // Overwrites the first digit after "startxref" with 9, so the xref offset points at the wrong
    // place and the file opens only through recovery.
    badXref.replace(badXref.rfind("startxref\n") + 10, 1, "9");
    struct Case {
        const char* what;
        std::string dest, src;  // contents; "" for src = missing file
        std::string range;
    } cases[] = {
        {"truncated source", goodBytes, truncated, ""},
        {"source needing recovery", goodBytes, badXref, ""},
        {"not a pdf", goodBytes, "plain text", ""},
        {"missing source", goodBytes, "", ""},
        {"broken destination", badXref, goodBytes, ""},
        {"page not in the source", goodBytes, goodBytes, "3"},
        {"bad range", goodBytes, goodBytes, "1-x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dest = dir + "/dest.pdf", src = dir + "/src.pdf";
        // Every case starts from its own destination bytes; the source is deleted and written
        // again only when its contents are not empty, which is how the missing-source case gets no
        // file at all.
        orvtest::writeFile(dest, c.dest);
        fs::remove(src);
        if (!c.src.empty()) orvtest::writeFile(src, c.src);
        std::string error;
        EXPECT_FALSE(AppendPdfFile(dest, src, c.range, -1, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(orvtest::readFile(dest), c.dest);
        size_t files = 0;
        for (auto& e : fs::directory_iterator(dir)) files += e.path().filename() != "good.pdf";
        // Apart from good.pdf, only the destination and the source (when there is one) may remain,
        // so any temporary file left after a failure raises the count.
        EXPECT_EQ(files, c.src.empty() ? 1u : 2u) << "a temporary file was left";
    }
    // A full disk while the new file is written.
    const std::string dest = dir + "/dest.pdf", src = dir + "/src.pdf";
    orvtest::writeFile(dest, goodBytes);
    orvtest::writeFile(src, goodBytes);
    // SIGXFSZ is ignored so that writing past the file-size limit makes the write fail with an
    // error instead of killing the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit l = saved;
    // The limit lets a file grow only 100 bytes past one copy of the good PDF, while the appended
    // result has to hold the pages of both copies, so writing it runs out of room.
    l.rlim_cur = goodBytes.size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
    std::string error;
    const bool ok = AppendPdfFile(dest, src, "", -1, &error);
    // The old limit is restored before anything is checked, so a failed expectation cannot leave
    // the limit in force for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(ok);
    EXPECT_EQ(orvtest::readFile(dest), goodBytes);
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir)) ++files;
    // Exactly good.pdf, dest.pdf and src.pdf must remain; anything else is a temporary file the
    // failed append left behind.
    EXPECT_EQ(files, 3u) << "a temporary file was left";
}

}  // namespace
