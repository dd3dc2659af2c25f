// A page made of a viewer's layers, and a multi-frame file written with only its selected
// frames, as poppler reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/imageview.h"
#include "pdf_support.h"

namespace {

using namespace pdftest;

// (page, width, height, colour) of every image poppler lists.
std::vector<std::string> Images(const std::string& pdf) {
    // pdfimages -list prints two header lines, then one row per image whose first six columns are
    // page, number, type, width, height and colour. Only page, size and colour are kept, so that
    // rows compare as plain strings.
    auto r = orvtest::run({"pdfimages", "-list", pdf});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> rows;
    std::istringstream in(r.out);
    std::string line;
    // n counts lines so that the two header lines (n 0 and 1) are skipped. A row whose six columns
    // don't all parse is dropped rather than failing the test.
    for (int n = 0; std::getline(in, line); ++n) {
        std::istringstream f(line);
        std::string page, num, type, w, h, color;
        if (n >= 2 && f >> page >> num >> type >> w >> h >> color) rows.push_back(page + " " + w + "x" + h + " " + color);
    }
    return rows;
}

TEST(PdfLayers, VisibleLayersDrawThemselvesOnOnePage) {
    ORV_REQUIRE_PEER("pdftoppm");
    ORV_REQUIRE_PEER("pdfimages");
    TImageView view;
    // At the writer's 110 pixels per inch, this 220 x 110 base image becomes the 144 x 72 point
    // media box checked below.
    view.Bitmap() = Bilevel(220, 110, [](int x, int) { return x < 110; });  // white left, black right
    TImgLayer& red = view.AddLayer();
    red.Bitmap = Colour(55, 55, [](int, int) { return 0xFF0000u; });
    red.PosX = 110;
    TImgLayer& hidden = view.AddLayer();
    hidden.Bitmap = Colour(20, 20, [](int, int) { return 0x00FF00u; });
    hidden.Visible = false;
    TImgLayer& mask = view.AddLayer();
    mask.Bitmap = Colour(20, 20, [](int, int) { return 0x0000FFu; });
    mask.IsMask = true;
    TImageParams p;
    p.PDF_PaperWidth = 0;  // sized from the first layer
    p.PDF_Compression = imPDF_UNCOMPRESSED;
    std::vector<int32_t> percents;
    TProgressRec progress;
    progress.fOnProgress = [&](void*, int32_t percent) { percents.push_back(percent); };

    TImgPDFBuilder b;
    MakeDeterministic(b);
    // The base image and the three added layers give four progress reports, starting at 0 and
    // rising by 20.
    EXPECT_EQ(b.AddPageWithLayers(view.Layers(), p, progress), 0);
    EXPECT_EQ(view.LayersCount(), 4);
    EXPECT_EQ(percents, (std::vector<int32_t>{0, 20, 40, 60}));
    const std::string pdf = Save(b);
    const std::string path = WriteTemp("layers.pdf", pdf);
    EXPECT_NE(ObjectText(pdf, 5).find("/MediaBox [0 0 144 72 ]"), std::string::npos);
    ExpectQpdfClean(path);
    // Only the base and the red layer are listed. The hidden layer and the mask layer add no image
    // to the page.
    EXPECT_EQ(Images(path), (std::vector<std::string>{"1 220x110 gray", "1 55x55 rgb"}));

    // Rendered at the writer's 110 pixels per inch, one point of rounding aside.
    auto r = orvtest::run({"pdftoppm", "-r", "110", "-aa", "no", "-aaVector", "no", "-singlefile", path,
                           orvtest::tempDir() + "/layers"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Pnm img = ReadPnm(orvtest::readFile(orvtest::tempDir() + "/layers.ppm"));
    // Rounding the page to whole points can cost a pixel or two, hence 218 rather than 220. The
    // sampled points lie well away from the edges.
    ASSERT_GE(img.width, 218);
    auto at = [&](int x, int y) {
        // at() packs the three bytes of a binary PPM pixel into 0xRRGGBB, so it compares directly
        // with the colours given to the layers.
        const size_t i = (static_cast<size_t>(y) * img.width + x) * 3;
        return (uint32_t(uint8_t(img.samples[i])) << 16) | (uint32_t(uint8_t(img.samples[i + 1])) << 8) |
               uint8_t(img.samples[i + 2]);
    };
    EXPECT_EQ(at(50, 50), 0xFFFFFFu);   // the image's white half
    EXPECT_EQ(at(190, 90), 0x000000u);  // its black half, below the red layer
    // (135, 25) lies inside the 55-pixel square placed at x 110. (190, 90) lies outside it, on the
    // black half.
    EXPECT_EQ(at(135, 25), 0xFF0000u);  // the red layer over the black half
}

TEST(PdfLayers, OnlyTheSelectedFramesAreWrittenInFrameOrder) {
    ORV_REQUIRE_PEER("pdfimages");
    TImageMIO mio;
    TImageParams p;
    p.PDF_PaperWidth = 0;
    // Three all-black frames 40, 50 and 60 pixels wide let each page's image be told apart by its
    // width in the pdfimages list.
    for (int w : {40, 50, 60}) mio.AppendImage(Bilevel(w, 30, [](int, int) { return true; }), p);
    const std::string path = orvtest::tempDir() + "/selected.pdf";
    mio.SaveSelectedOnly = true;
    // With three frames, 7 and -1 are out of range and 0 appears twice. The expected output puts
    // frame 0 on page 1 and frame 2 on page 2. So duplicates are written once, bad indexes are
    // skipped, and pages follow frame order, not list order.
    mio.SelectedFrames = {2, 0, 7, 0, -1};
    mio.SaveToFilePDF(path);
    ExpectQpdfClean(path);
    EXPECT_EQ(Images(path), (std::vector<std::string>{"1 40x30 gray", "2 60x30 gray"}));

    const std::string none = orvtest::tempDir() + "/selected_none.pdf";
    mio.SelectedFrames.clear();
    mio.SaveToFilePDF(none);
    // With selection-only saving and an empty selection, no file is created at all. Turning
    // selection off then writes all three frames to the same path.
    EXPECT_FALSE(std::filesystem::exists(none));
    mio.SaveSelectedOnly = false;
    mio.SaveToFilePDF(none);
    EXPECT_EQ(Images(none).size(), 3u);
}

}  // namespace
