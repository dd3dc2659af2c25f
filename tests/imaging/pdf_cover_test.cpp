// The rule that proves a PDF covers a TIFF, against PDFs of our writer and of tiff2pdf and
// TIFFs made by libtiff's tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/imageio.h"
#include "imaging/pdfcover.h"
#include "tests/support/testenv.h"
#include "tests/support/tifffixtures.h"

namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Our writer's PDF of every frame of a TIFF file.
std::string OurPdf(const std::string& tiffPath) {
    TImageMIO mio;
    EXPECT_GT(mio.LoadFromFileTIFF(tiffPath), 0) << tiffPath;
    TImgPDFMemoryOutput out;
    mio.SaveToStreamPDF(out);
    return out.Data;
}

std::string PeerPdf(const std::string& tiffPath) {
    std::string pdf = tiffPath + ".peer.pdf";
    tifffix::Run({"tiff2pdf", "-o", pdf, tiffPath});
    return orvtest::readFile(pdf);
}

void RequirePeers() {
    for (const char* p : {"ppm2tiff", "tiffcp", "tiffset", "tiffinfo", "tiff2pdf"}) ORV_REQUIRE_PEER(p);
}

const std::vector<tifffix::Page> kThreePages = {{200, 100, false, 1}, {160, 240, false, 2}, {200, 100, false, 3}};

TEST(PdfCover, OurPdfAndTiff2pdfCoverEveryCompression) {
    RequirePeers();
    struct Case {
        std::string compression;
        std::vector<tifffix::Page> pages;
    };
    const std::vector<Case> cases = {
        {"g4", kThreePages},
        {"g3:2d", kThreePages},
        {"lzw", kThreePages},
        {"zip", kThreePages},
        {"packbits", kThreePages},
        {"lzw", {{64, 48, true, 1}, {80, 40, true, 2}}},
        {"g4", {{1, 1, false, 1}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression);
        std::string tiffPath = tifffix::Make("cover_" + std::to_string(n++), c.pages, c.compression);
        std::string tiff = orvtest::readFile(tiffPath);
        PdfCoverVerdict ours = PdfCoversTiff(Bytes(tiff), Bytes(OurPdf(tiffPath)));
        EXPECT_TRUE(ours.covers) << ours.reason;
        EXPECT_EQ(ours.reason, "covered");
        PdfCoverVerdict peer = PdfCoversTiff(Bytes(tiff), Bytes(PeerPdf(tiffPath)));
        EXPECT_TRUE(peer.covers) << peer.reason;
    }
}

TEST(PdfCover, KeepsTheTiffWhenThePdfDoesNotProveIt) {
    RequirePeers();
    const std::string tiffPath = tifffix::Make("cover_base", kThreePages, "g4");
    const std::string tiff = orvtest::readFile(tiffPath);
    const std::string good = OurPdf(tiffPath);
    ASSERT_TRUE(PdfCoversTiff(Bytes(tiff), Bytes(good)).covers);

    const std::string shortPdf = OurPdf(tifffix::Make("cover_short", {kThreePages[0], kThreePages[1]}, "g4"));
    const std::string otherSizes =
        OurPdf(tifffix::Make("cover_sizes", {{200, 100, false, 1}, {240, 160, false, 2}, {200, 100, false, 3}}, "g4"));
    std::string badXref = good;
    badXref.replace(badXref.rfind("startxref\n") + 10, 1, "9");
    std::string badLength = good;
    {
        size_t at = badLength.find("/Length ");
        ASSERT_NE(at, std::string::npos);
        badLength.insert(at + 8, "1");  // the first stream claims ten times and more its length
    }
    std::string truncated = good.substr(0, good.size() * 2 / 3);

    std::string damagedPath = tifffix::Make("cover_damaged", kThreePages, "g4");
    tifffix::DamageFrame(damagedPath, 1);
    std::string refusedPath = tifffix::Make("cover_refused", kThreePages, "g4");
    tifffix::RefuseFrame(refusedPath, 2);

    struct Case {
        const char* what;
        std::string tiff, pdf;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"empty pdf", tiff, "", "pdf is empty"},
        {"not a pdf", tiff, "this is not a pdf at all", "pdf does not open"},
        {"one page too few", tiff, shortPdf, "pdf has 2 pages, tiff has 3 frames"},
        {"page of another size", tiff, otherSizes, "pdf page 2 image is 240x160, tiff frame is 160x240"},
        {"xref offset wrong (needs recovery)", tiff, badXref, "pdf does not open"},
        {"stream length wrong", tiff, badLength, "pdf"},
        {"truncated pdf", tiff, truncated, "pdf does not open"},
        {"tiff with a damaged frame", orvtest::readFile(damagedPath), good, "tiff frame 2 of 3 is incomplete"},
        {"tiff with a refused frame", orvtest::readFile(refusedPath), good, "tiff frame 3 of 3 is refused by the reader"},
        {"not a tiff", "GIF89a and so on", good, "tiff has no frame"},
        {"empty tiff", "", good, "tiff is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdfCoverVerdict v = PdfCoversTiff(Bytes(c.tiff), Bytes(c.pdf));
        EXPECT_FALSE(v.covers);
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
    }
}

}  // namespace
