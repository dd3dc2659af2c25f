// The builder's byte layout, numbering, pages, image dictionaries, fit rules and content text.
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/imaging/pdf_support.h"

namespace {

using namespace pdftest;

// An empty document holds the catalog (1), resources (2), info (3) and page tree (4). /Size also
// counts object 0.
TEST(PdfBuilder, EmptyDocumentHasFourObjectsAndSizeFive) {
    TImgPDFBuilder b;
    MakeDeterministic(b);
    std::string pdf = Save(b);
    // The first 14 bytes are the version line and a four-byte comment line.
    EXPECT_EQ(pdf.substr(0, 14), std::string("%PDF-1.4\n\xC8\xD2\xF0\xFE\n", 14));
    // The dates and the ID below are the same in every run, as set through MakeDeterministic.
    EXPECT_EQ(ObjectText(pdf, 1), "<< /Type /Catalog\n/Pages 4 0 R\n>>");
    EXPECT_EQ(ObjectText(pdf, 2),
              "<< /ProcSet [/PDF /ImageB ]\n/XObject << >>\n/Font << >>\n/ExtGState << >>\n>>");
    EXPECT_EQ(ObjectText(pdf, 3),
              "<< /CreationDate (D:20261214215500+07'00')\n/ModDate (D:20261214215500+07'00')\n>>");
    EXPECT_EQ(ObjectText(pdf, 4), "<< /Type /Pages\n/Kids []\n/Count 0\n>>");
    EXPECT_NE(pdf.find("trailer\n<< /Size 5\n/Root 1 0 R\n/Info 3 0 R\n/ID [<101112131415161718191a1b1c1d1e1f> "
                       "<101112131415161718191a1b1c1d1e1f>]>>\nstartxref\n"),
              std::string::npos);
    // Every cross-reference entry points at its object's opening line; startxref at "xref".
    size_t x = pdf.rfind("xref\n0 5\n");
    ASSERT_NE(x, std::string::npos);
    EXPECT_EQ(pdf.substr(x + 9, 20), "0000000000 65535 f \n");
    for (int n = 1; n <= 4; ++n) {
        std::string entry = pdf.substr(x + 9 + 20 * n, 20);
        EXPECT_EQ(entry.substr(10), " 00000 n \n");
        size_t off = std::stoul(entry.substr(0, 10));
        EXPECT_EQ(pdf.compare(off, std::to_string(n).size() + 7, std::to_string(n) + " 0 obj\n"), 0) << n;
    }
    // startxref must give the offset of the "xref" keyword itself.
    EXPECT_TRUE(pdf.ends_with(">>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n"));
    // No carriage return appears anywhere; every line ends in a single '\n'.
    EXPECT_EQ(pdf.find('\r'), std::string::npos);
}

TEST(PdfBuilder, GoldenFilePinsTheByteLayout) {
    TImgPDFBuilder b;
    MakeDeterministic(b);
    b.AddPage(psLetter, plPortrait);
    TImgBitmap bm = Bilevel(16, 4, [](int x, int y) { return (x + y) % 3 != 0; });
    b.AddImage(0, 0, 612, 792, bm, 0, 1.0, imPDF_UNCOMPRESSED);
    TImgPDFMemoryOutput out;
    b.SaveToStream(out, "a(b)", "Ward 7", "", "", "OrvTransferDB", "", TPdfDateTime{});
    const std::string golden = orvtest::fixturePath("pdf_golden_letter_raw.pdf");
    // Setting ORV_UPDATE_GOLDEN rewrites the fixture from this run, so the comparison then passes
    // trivially. Without it, any byte change in the layout fails here.
    if (std::getenv("ORV_UPDATE_GOLDEN")) orvtest::writeFile(golden, out.Data);
    EXPECT_EQ(out.Data, orvtest::readFile(golden));
    // The first page's content text as the layout gives it.
    EXPECT_EQ(ObjectText(out.Data, 4),
              "<< /Length 108\n>>\nstream\n\nq\n1. 0. 0. 1. 306.00 396.00 cm\n612.00 0. 0. 792.00 0. 0. cm\n"
              "1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ\nendstream");
    // The page tree is written after the page's objects, so here it is object 7.
    EXPECT_EQ(ObjectText(out.Data, 5),
              "<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 612 792 ]\n/Contents 4 0 R\n/Parent 7 0 R\n>>");
    // Length 8: sixteen one-bit pixels make 2 bytes a row, times 4 rows.
    EXPECT_EQ(ObjectDict(out.Data, 6),
              "<< /Type /XObject\n/Subtype /Image\n/Length 8\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n"
              "/Width 16\n/Height 4\n>>");
    EXPECT_EQ(ObjectText(out.Data, 2),
              "<< /ProcSet [/PDF /ImageB ]\n/XObject << /lm0 6 0 R\n>>\n/Font << >>\n"
              "/ExtGState << /GSF255 << /ca 1\n>>\n>>\n>>");
    // Empty texts leave their keys out, and the title's parentheses are escaped.
    EXPECT_EQ(ObjectText(out.Data, 3),
              "<< /Title (a\\(b\\))\n/Author (Ward 7)\n/Creator (OrvTransferDB)\n"
              "/CreationDate (D:20261214215500+07'00')\n/ModDate (D:20261214215500+07'00')\n>>");
    ORV_REQUIRE_PEER("qpdf");
    ExpectQpdfClean(golden);
}

TEST(PdfBuilder, NumberingOfImagePages) {
    TImgPDFBuilder b;
    MakeDeterministic(b);
    const int P = 3;
    for (int k = 0; k < P; ++k) {
        TImageParams p;
        p.PDF_Compression = imPDF_G4FAX;
        TImgBitmap bm = TextPage(64 + k, 40);
        EXPECT_EQ(b.AddPageWithImage(bm, p), k);
        EXPECT_EQ(b.GetPageCount(), k + 1);
    }
    std::string pdf = Save(b);
    for (int k = 1; k <= P; ++k) {
        // Each image page takes three objects in a row: content 3k+1, page 3k+2, image 3k+3. With
        // P = 3 the page tree is object 13 and /Size is 14.
        EXPECT_EQ(ObjectDict(pdf, 3 * k + 1).rfind("<< /Length ", 0), 0u) << "content " << k;
        EXPECT_EQ(ObjectText(pdf, 3 * k + 2).rfind("<< /Type /Page\n", 0), 0u) << "page " << k;
        EXPECT_EQ(ObjectText(pdf, 3 * k + 3).rfind("<< /Type /XObject\n/Subtype /Image\n/Length ", 0), 0u);
    }
    EXPECT_EQ(ObjectText(pdf, 3 * P + 4), "<< /Type /Pages\n/Kids [5 0 R 8 0 R 11 0 R ]\n/Count 3\n>>");
    EXPECT_NE(pdf.find("<< /Size " + std::to_string(3 * P + 5) + "\n"), std::string::npos);
    // The images are named lm0, lm1, lm2 in the order added, and all share resources object 2.
    EXPECT_NE(ObjectText(pdf, 2).find("/XObject << /lm0 6 0 R\n/lm1 9 0 R\n/lm2 12 0 R\n>>"), std::string::npos);
}

// The media box and the drawing matrix of the one page of a document.
struct Placement {
    std::string mediaBox, content;
};
// p is taken by value, so the forced compression doesn't reach the caller. The regex takes the
// bracketed media box, and the content is the text between "stream\n" and "\nendstream".
Placement PlacePage(const TImgBitmap& bm, TImageParams p) {
    TImgPDFBuilder b;
    MakeDeterministic(b);
    p.PDF_Compression = imPDF_UNCOMPRESSED;
    b.AddPageWithImage(bm, p);
    std::string pdf = Save(b);
    std::smatch m;
    std::string page = ObjectText(pdf, 5);
    std::regex_search(page, m, std::regex("/MediaBox (\\[[^\\]]*\\])"));
    std::string c = ObjectText(pdf, 4);
    size_t s = c.find("stream\n") + 7;
    return {m[1], c.substr(s, c.find("\nendstream") - s)};
}

TEST(PdfBuilder, PageWithImageFitRules) {
    TImgBitmap bm = Bilevel(110, 220, [](int, int) { return true; });
    // Translates are image centres measured from the page's bottom left. Auto size gives 72 x 144
    // points, centred at (36, 72); a margin of 10 adds 20 to each side of the box and moves the
    // centre by 10. The 1:2 image fits by height on 595 x 842 as 421 x 842. Without centring it
    // sits left (x 210.5 = 421 / 2) and top (shrink only: y 732 = 842 - 220 / 2). Shrink only
    // keeps 110 x 220 on a larger page and gives 50 x 100 on a 100 x 100 one.
    struct Case {
        const char* what;
        int32_t w, h, margin;
        uint32_t options;
        const char* box;
        const char* translate;  // the first cm: the image centre
        const char* scale;      // the second cm: the drawn size
    } cases[] = {
        {"auto size", 0, 0, 0, 0, "[0 0 72 144 ]", "1. 0. 0. 1. 36.00 72.00 cm", "72.00 0. 0. 144.00 0. 0. cm"},
        {"auto with margin", 0, 0, 10, 0, "[0 0 92 164 ]", "1. 0. 0. 1. 46.00 82.00 cm", "72.00 0. 0. 144.00 0. 0. cm"},
        {"enlarged to touch", 595, 842, 0, 0, "[0 0 595 842 ]", "1. 0. 0. 1. 210.50 421.00 cm",
         "421.00 0. 0. 842.00 0. 0. cm"},
        {"enlarged, centred", 595, 842, 0, pioCentered, "[0 0 595 842 ]", "1. 0. 0. 1. 297.50 421.00 cm",
         "421.00 0. 0. 842.00 0. 0. cm"},
        {"shrink only", 595, 842, 0, pioShrinkOnly, "[0 0 595 842 ]", "1. 0. 0. 1. 55.00 732.00 cm",
         "110.00 0. 0. 220.00 0. 0. cm"},
        {"shrink only, centred", 595, 842, 0, pioShrinkOnly | pioCentered, "[0 0 595 842 ]",
         "1. 0. 0. 1. 297.00 421.00 cm", "110.00 0. 0. 220.00 0. 0. cm"},
        {"shrunk", 100, 100, 0, pioShrinkOnly, "[0 0 100 100 ]", "1. 0. 0. 1. 25.00 50.00 cm",
         "50.00 0. 0. 100.00 0. 0. cm"},
    };
    for (const Case& c : cases) {
        TImageParams p;
        p.PDF_PaperWidth = c.w;
        p.PDF_PaperHeight = c.h;
        p.PDF_PageMargin = c.margin;
        p.PDF_ImageOptions = c.options;
        Placement pl = PlacePage(bm, p);
        EXPECT_EQ(pl.mediaBox, c.box) << c.what;
        EXPECT_EQ(pl.content, std::string("\nq\n") + c.translate + "\n" + c.scale +
                                  "\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ")
            << c.what;
    }
    // A fitted size of a half rounds to the even neighbour: 4 x 1 pixels scaled by 2.5 and 3.5.
    TImgBitmap strip = Bilevel(4, 1, [](int, int) { return true; });
    // A height of 100 never limits here, so the width alone decides the scale.
    for (auto [width, want] : {std::pair{10, "10.00 0. 0. 2.00 0. 0. cm"}, std::pair{14, "14.00 0. 0. 4.00 0. 0. cm"}}) {
        TImageParams p;
        p.PDF_PaperWidth = width;
        p.PDF_PaperHeight = 100;
        EXPECT_NE(PlacePage(strip, p).content.find(want), std::string::npos) << width;
    }
    // The scan of the tools: 2480 x 3508 pixels fill a page of 1623 x 2296 points.
    TImgBitmap a4 = Bilevel(2480, 3508, [](int, int) { return true; });
    TImageParams p;
    // psAuto sizes the page from the image at 72 points per 110 pixels, so the page and the drawn
    // size match exactly.
    p.SetPDF_PaperSize(psAuto);
    Placement pl = PlacePage(a4, p);
    EXPECT_EQ(pl.mediaBox, "[0 0 1623 2296 ]");
    EXPECT_NE(pl.content.find("\n1623.00 0. 0. 2296.00 0. 0. cm"), std::string::npos) << pl.content;
}

TEST(PdfBuilder, StorageChoiceByFormatAndCompression) {
    TImgBitmap bilevel = TextPage(40, 20);
    TImgBitmap rgb = SmoothColour(20, 10);
    // Each case holds the bitmap, the requested compression, the expected dictionary entries, the
    // compression left in p after the call, and the sample values written back.
    struct Case {
        const TImgBitmap* bm;
        TImgPDFCompression c;
        const char* filterEntries;  // what stands between /Length and /Width
        TImgPDFCompression after;
        int bps, spp;
    } cases[] = {
        {&bilevel, imPDF_UNCOMPRESSED, "/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", imPDF_UNCOMPRESSED, 1, 1},
        {&bilevel, imPDF_RLE, "/Filter [/RunLengthDecode ]\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", imPDF_RLE, 1, 1},
        {&bilevel, imPDF_G4FAX,
         "/Filter /CCITTFaxDecode\n/DecodeParms << /K -1\n/BlackIs1 true\n/Columns 40\n/Rows 20\n/EndOfLine false\n"
         "/Uncompressed true\n/EncodedByteAlign false\n/EndOfBlock false\n>>\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n",
         imPDF_G4FAX, 1, 1},
        {&bilevel, imPDF_JPEG,
         "/Filter /CCITTFaxDecode\n/DecodeParms << /K 1\n/BlackIs1 true\n/Columns 40\n/Rows 20\n/EndOfLine false\n"
         "/Uncompressed true\n/EncodedByteAlign false\n/EndOfBlock false\n>>\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n",
         imPDF_G3FAX2D, 1, 1},
        {&bilevel, imPDF_LZW, "/Filter /LZWDecode\n/ColorSpace /DeviceGray\n/BitsPerComponent 1\n", imPDF_LZW, 1, 1},
        {&rgb, imPDF_LZW, "/Filter /LZWDecode\n/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", imPDF_LZW, 8, 3},
        {&rgb, imPDF_JPEG, "/Filter /DCTDecode\n/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", imPDF_JPEG, 8, 3},
        {&rgb, imPDF_G4FAX, "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", imPDF_G4FAX, 8, 3},
        {&rgb, imPDF_RLE, "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", imPDF_RLE, 8, 3},
        {&rgb, imPDF_G3FAX2D, "/ColorSpace /DeviceRGB\n/BitsPerComponent 8\n", imPDF_G3FAX2D, 8, 3},
    };
    // JPEG requested for a bilevel image becomes 2D G3 fax (/K 1), and that choice is written back
    // to p. A colour image given a fax or run-length request gets no filter, and p keeps the
    // request.
    for (const Case& c : cases) {
        TImgPDFBuilder b;
        MakeDeterministic(b);
        TImageParams p;
        p.PDF_Compression = c.c;
        // Set to 99 so that the values read afterwards must have been written by AddPageWithImage.
        p.BitsPerSample = 99;
        p.SamplesPerPixel = 99;
        b.AddPageWithImage(*c.bm, p);
        EXPECT_EQ(p.PDF_Compression, c.after) << c.c;
        EXPECT_EQ(p.BitsPerSample, c.bps);
        EXPECT_EQ(p.SamplesPerPixel, c.spp);
        std::string d = ObjectDict(Save(b), 6);
        std::smatch m;
        // Only the entries after /Length are compared, since the length differs with each filter.
        ASSERT_TRUE(std::regex_search(d, m, std::regex("^<< /Type /XObject\n/Subtype /Image\n/Length [0-9]+\n")))
            << d;
        std::string rest = d.substr(static_cast<size_t>(m.length(0)));
        EXPECT_EQ(rest, std::string(c.filterEntries) + "/Width " + std::to_string(c.bm->Width()) + "\n/Height " +
                            std::to_string(c.bm->Height()) + "\n>>")
            << c.c << " " << c.bm->PixelFormat();
    }
    // The grey JPEG setting.
    TImgPDFBuilder b;
    TImageParams p;
    p.PDF_Compression = imPDF_JPEG;
    // With the grey JPEG colour space, a colour bitmap is written as a DCT image in DeviceGray.
    p.JPEG_ColorSpace = imJPEG_GRAYLEV;
    b.AddPageWithImage(rgb, p);
    EXPECT_NE(ObjectDict(Save(b), 6).find("/Filter /DCTDecode\n/ColorSpace /DeviceGray\n"), std::string::npos);
}

TEST(PdfBuilder, SoftMaskComesFirstAndBilevelAlphaIsIgnored) {
    TImgBitmap rgb = SmoothColour(8, 4);
    // The alpha is 200 everywhere except a 0 at pixel (0, 0).
    rgb.AlphaChannel = std::make_unique<TImgMask>();
    ASSERT_TRUE(rgb.AlphaChannel->AllocateBits(8, 4));
    rgb.AlphaChannel->Fill(200);
    rgb.AlphaChannel->SetPixel(0, 0, 0);
    TImgPDFBuilder b;
    MakeDeterministic(b);
    TImageParams p;
    p.PDF_Compression = imPDF_UNCOMPRESSED;
    b.AddPageWithImage(rgb, p);
    std::string pdf = Save(b);
    // The soft mask is written before its image, so the mask is object 6 and the colour image 7.
    // The mask has its own 8-bit grey stream of 32 bytes (8 x 4, one byte per pixel), with /Length
    // first.
    std::string mask = ObjectText(pdf, 6);
    EXPECT_EQ(mask.substr(0, mask.find("stream\n") + 7),
              "<< /Length 32\n/Type /XObject\n/Subtype /Image\n/ColorSpace /DeviceGray\n/BitsPerComponent 8\n"
              "/Width 8\n/Height 4\n>>\nstream\n");
    std::string data = mask.substr(mask.find("stream\n") + 7, 32);
    EXPECT_EQ(data, std::string(1, '\0') + std::string(31, '\xC8'));  // the alpha as given: 255 = opaque
    // The colour image refers to the mask through /SMask and is the only XObject resource, under
    // the name lm1. The mask itself is never drawn.
    EXPECT_NE(ObjectDict(pdf, 7).find("/Height 4\n/SMask 6 0 R\n>>"), std::string::npos);
    EXPECT_NE(ObjectText(pdf, 2).find("/XObject << /lm1 7 0 R\n>>"), std::string::npos);
    EXPECT_NE(ObjectText(pdf, 4).find("/lm1 Do"), std::string::npos);

    TImgBitmap bilevel = TextPage(16, 4);
    bilevel.AlphaChannel = std::make_unique<TImgMask>();
    ASSERT_TRUE(bilevel.AlphaChannel->AllocateBits(16, 4));
    TImgPDFBuilder b2;
    b2.AddPageWithImage(bilevel, p);
    std::string pdf2 = Save(b2);
    // For a bilevel bitmap the alpha channel is dropped: no SMask appears, and the image is object
    // 6, named lm0.
    EXPECT_EQ(pdf2.find("SMask"), std::string::npos);
    EXPECT_NE(ObjectText(pdf2, 2).find("/lm0 6 0 R"), std::string::npos);
}

TEST(PdfBuilder, OpacityStatesAndImagePlacement) {
    TImgPDFBuilder b;
    MakeDeterministic(b);
    TImgBitmap bm = TextPage(20, 10);
    // AddImage takes x and y from the page's top left, then width, height, rotation, opacity and
    // compression. Here the centre is (10 + 40/2, 100 - 20 - 20/2) = (30, 70).
    b.AddPage(200, 100);
    b.AddImage(10, 20, 40, -1, bm, 0, 0.5, imPDF_RLE);   // height from the aspect ratio: 20
    b.AddImage(0, 0, 0, 0, bm, 90, 0.501, imPDF_RLE);   // the bitmap's own size; level 127 again
    b.AddImage(5, 5, -30, -6, bm, 0, 7.0, imPDF_RLE);   // absolute values; opacity clamped to 255
    std::string pdf = Save(b);
    std::string c = ObjectText(pdf, 4);
    EXPECT_NE(c.find("\nq\n1. 0. 0. 1. 30.00 70.00 cm\n40.00 0. 0. 20.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n"
                     "/GSF127 gs\n/lm0 Do\nQ"),
              std::string::npos)
        << c;
    // A rotation of 90 adds the matrix 0 1 -1 0 after the move. The centre (10, 95) is worked out
    // from the unrotated 20 x 10 size.
    EXPECT_NE(c.find("\nq\n1. 0. 0. 1. 10.00 95.00 cm\n0.00 1.00 -1.00 0.00 0 0 cm\n20.00 0. 0. 10.00 0. 0. cm\n"
                     "1. 0. 0. 1. -0.50 -0.50 cm\n/GSF127 gs\n/lm1 Do\nQ"),
              std::string::npos)
        << c;
    // Negative sizes are taken as absolute values, giving the centre (5 + 30/2, 100 - 5 - 6/2) =
    // (20, 92).
    EXPECT_NE(c.find("\n1. 0. 0. 1. 20.00 92.00 cm\n30.00 0. 0. 6.00 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm2"),
              std::string::npos)
        << c;
    // There is one graphics state per level. 0.5 * 255 = 127.5 and 0.501 * 255 = 127.8 both drop
    // to 127, so they share GSF127.
    EXPECT_NE(ObjectText(pdf, 2).find("/ExtGState << /GSF127 << /ca 0.50\n>>\n/GSF255 << /ca 7\n>>\n>>"),
              std::string::npos)
        << ObjectText(pdf, 2);
    std::string s;
    b.SetStrokeOpacity(s, 0.25);
    // Stroke opacity uses GSS names; 0.25 * 255 = 63.75 drops to 63.
    EXPECT_EQ(s, "\n/GSS63 gs");
}

TEST(PdfBuilder, DrawingOperatorTexts) {
    std::string s;
    // These helpers are static and append to the string. Colours 0 to 255 are written as fractions
    // of 255 with two decimals: 51 gives 0.20 and 128 gives 0.50.
    TImgPDFBuilder::SetFillColor(s, 255, 0, 51);
    TImgPDFBuilder::SetStrokeColor(s, 0, 128, 255);
    TImgPDFBuilder::SetLineWidth(s, 1.5);
    TImgPDFBuilder::SetLineCap(s, 1);
    TImgPDFBuilder::ShowText(s, 2, 12, 0, "a(b)");
    TImgPDFBuilder::AppendPolyline(s, {{1, 2}, {3, 4}, {5.5, 6}});
    TImgPDFBuilder::MoveTo(s, 0, 0);
    TImgPDFBuilder::CurveTo(s, 1, 2, 3, 4, 5, 6);
    TImgPDFBuilder::ClosePath(s);
    TImgPDFBuilder::StrokePath(s);
    TImgPDFBuilder::FillStrokePath(s);
    TImgPDFBuilder::RotateAxes(s, 0);
    // ShowText's arguments come out as font F2 at 12 points in render mode 0. The polyline starts
    // with m, continues with l, and leaves a space after each point.
    EXPECT_EQ(s,
              "\n1.00 0.00 0.20 rg\n0.00 0.50 1.00 RG\n1.50 w\n1 J\nBT\n/F2 12.00 Tf\n0 Tr\n(a\\(b\\)) Tj\nET"
              "\n1.00 2.00 m 3.00 4.00 l 5.50 6.00 l \n0.00 0.00 m\n1.00 2.00 3.00 4.00 5.00 6.00 c\nh\nS\nB");
    TImgPDFBuilder b;
    b.AddPage(psA4, plLandscape);
    // A4 landscape is 595 points high, and ToPageY(0, 100) gives 595 - 0 - 100 = 495.
    EXPECT_EQ(b.ToPageY(0, 100), 495);
}

TEST(PdfBuilder, OutputLimitIsRefusedBeforeWriting) {
    TImgPDFBuilder b;
    b.MaxOutputSize = 5000;
    TImageParams p;
    p.PDF_Compression = imPDF_UNCOMPRESSED;
    // 400 x 200 one-bit pixels make 50 bytes a row, so 10000 bytes, already twice the limit. The
    // save therefore throws before writing a single byte.
    TImgBitmap bm = TextPage(400, 200);  // 10000 bytes raw
    b.AddPageWithImage(bm, p);
    TImgPDFMemoryOutput out;
    EXPECT_THROW(b.SaveToStream(out, {}, {}, {}, {}, {}, {}, {}), EImgPDFTooLarge);
    EXPECT_TRUE(out.Data.empty());
    // A document just over the limit in its objects alone is stopped while writing.
    TImgPDFBuilder c;
    c.MaxOutputSize = 600;
    for (int i = 0; i < 5; ++i) c.AddPage(100, 100);
    TImgPDFMemoryOutput out2;
    EXPECT_THROW(c.SaveToStream(out2, {}, {}, {}, {}, {}, {}, {}), EImgPDFTooLarge);
    // out2 may hold part of a document, but never more than the limit.
    EXPECT_LE(out2.Data.size(), 600u);
}

TEST(PdfBuilder, FileOutputErrorsPropagate) {
    TImgPDFBuilder b;
    // A missing folder throws EImgPDFIOError when the output is opened.
    EXPECT_THROW(b.SaveToFile("/nonexistent-dir/x.pdf", {}, {}, {}, {}, {}, {}, {}), EImgPDFIOError);
    TImgPDFBuilder full;
    TImageParams p;
    full.AddPageWithImage(TextPage(300, 300), p);
    // /dev/full can be opened, but every write to it fails for lack of space, so the save fails
    // while writing. The block is skipped where the device is not writable.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_THROW(full.SaveToFile("/dev/full", {}, {}, {}, {}, {}, {}, {}), EImgPDFIOError);
        // A document that fails is removed, but only a regular file: never the device it went to.
        TImgPDFFileOutput device("/dev/full");
        // 128 KiB is written and then flushed, so the data is pushed to the device and the failure
        // shows up inside this block.
        EXPECT_THROW(
            {
                device.Write(std::string(1 << 17, 'x'));
                device.Flush();
            },
            EImgPDFIOError);
        device.Discard();
        struct stat st {};
        // After Discard, the device still exists and is still a character device.
        ASSERT_EQ(::stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // A regular file that failed is removed.
    const std::string path = orvtest::tempDir() + "/" + orvtest::uniqueName("discard") + ".pdf";
    TImgPDFFileOutput file(path);
    file.Write(std::string("%PDF-1.4"));
    file.Discard();
    // access failing with F_OK means the partial file is gone.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
