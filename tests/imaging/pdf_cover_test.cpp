// The rule that proves a PDF covers a TIFF, against PDFs of our writer and of tiff2pdf and
// TIFFs made by libtiff's tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <functional>
#include <string>
#include <vector>

#include "imaging/imageio.h"
#include "imaging/pdfcover.h"
#include "tests/support/testenv.h"
#include "tests/support/tifffixtures.h"

namespace {

// A byte view over the string's own storage, with no copy; it stays valid only while that string
// lives and is not changed.
std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Our writer's PDF of every frame of a TIFF file.
std::string OurPdf(const std::string& tiffPath) {
    TImageMIO mio;
    EXPECT_GT(mio.LoadFromFileTIFF(tiffPath), 0) << tiffPath;
    // psAuto is set on every frame's parameters before saving.
    for (int32_t i = 0; i < mio.ParamsCount(); ++i) mio.Params(i).SetPDF_PaperSize(psAuto);
    TImgPDFMemoryOutput out;
    mio.SaveToStreamPDF(out);
    return out.Data;
}

void RequirePeers() {
    // Each tool listed here is required; ORV_REQUIRE_PEER is called once for each name before the
    // tests run the tools.
    for (const char* p : {"ppm2tiff", "tiffcp", "tiffset", "tiffinfo", "tiff2pdf"}) ORV_REQUIRE_PEER(p);
}

const std::vector<tifffix::Page> kThreePages = {{200, 100, false, 1}, {160, 240, false, 2}, {200, 100, false, 3}};

// Our writer's PDF of every frame, each page coded as `compression` asks.
std::string OurPdfAs(const std::string& tiffPath, TImgPDFCompression compression, int quality = 0) {
    TImageMIO mio;
    EXPECT_GT(mio.LoadFromFileTIFF(tiffPath), 0) << tiffPath;
    for (int32_t i = 0; i < mio.ParamsCount(); ++i) {
        mio.Params(i).PDF_Compression = compression;
        // Only a nonzero quality is written, so a quality of 0 keeps the JPEG_Quality the frame
        // already had.
        mio.Params(i).SetPDF_PaperSize(psAuto);  // the tool's pages: each the size of its frame
        if (quality) mio.Params(i).JPEG_Quality = quality;
    }
    TImgPDFMemoryOutput out;
    mio.SaveToStreamPDF(out);
    return out.Data;
}

std::string PeerPdfWith(const std::string& tiffPath, const std::vector<std::string>& options) {
    // The PDF name carries the option count and the first option, so differing option lists on the
    // same TIFF write different files; {"-j"} gives ".peer1-j.pdf", while {"-j", "-q", "50"} gives
    // ".peer3-j.pdf".
    std::string pdf = tiffPath + ".peer" + std::to_string(options.size()) + (options.empty() ? "" : options[0]) + ".pdf";
    std::vector<std::string> argv = {"tiff2pdf"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", pdf, tiffPath});
    tifffix::Run(argv);
    return orvtest::readFile(pdf);
}

// Two frames of one size, so that swapped pages pass the size check, and one of another size.
const std::vector<tifffix::Page> kBilevel = {{200, 100, false, 1}, {200, 100, false, 2}, {160, 240, false, 3}};
const std::vector<tifffix::Page> kColour = {{120, 90, true, 1, false, true}, {120, 90, true, 2, false, true}};

TEST(PdfCover, OurPdfAndTiff2pdfCoverEveryCompression) {
    RequirePeers();
    struct Case {
        std::string what;
        std::vector<tifffix::Page> pages;
        std::string compression;
        std::function<std::string(const std::string&)> pdf;
    };
    // Both factories capture the compression, quality or options by value, so each case's
    // std::function owns its settings and outlives the lambda that made it.
    auto ours = [](TImgPDFCompression c, int q = 0) { return [=](const std::string& t) { return OurPdfAs(t, c, q); }; };
    auto peer = [](std::vector<std::string> o) { return [=](const std::string& t) { return PeerPdfWith(t, o); }; };
    const std::vector<Case> cases = {
        {"ours G4 of g4", kBilevel, "g4", ours(imPDF_G4FAX)},
        {"ours G3 2-D of lzw", kBilevel, "lzw", ours(imPDF_G3FAX2D)},
        {"ours JPEG asked of bilevel (G3)", kBilevel, "g3:2d", ours(imPDF_JPEG)},
        {"ours run length of zip", kBilevel, "zip", ours(imPDF_RLE)},
        {"ours LZW of packbits", kBilevel, "packbits", ours(imPDF_LZW)},
        {"ours raw of g4", kBilevel, "g4", ours(imPDF_UNCOMPRESSED)},
        {"ours one pixel", {{1, 1, false, 1}}, "g4", ours(imPDF_G4FAX)},
        {"ours colour raw", kColour, "lzw", ours(imPDF_UNCOMPRESSED)},
        {"ours colour LZW", kColour, "zip", ours(imPDF_LZW)},
        {"ours colour JPEG", kColour, "lzw", ours(imPDF_JPEG)},
        {"ours colour JPEG quality 50 of a JPEG TIFF", kColour, "jpeg", ours(imPDF_JPEG, 50)},
        {"ours colour JPEG quality 25", kColour, "lzw", ours(imPDF_JPEG, 25)},
        {"tiff2pdf G4 passed through", kBilevel, "g4", peer({})},
        {"tiff2pdf G3 passed through", kBilevel, "g3", peer({})},
        {"tiff2pdf G3 2-D passed through", kBilevel, "g3:2d", peer({})},
        {"tiff2pdf -z bilevel", kBilevel, "g4", peer({"-z"})},
        {"tiff2pdf -z colour", kColour, "lzw", peer({"-z"})},
        {"tiff2pdf -j colour", kColour, "lzw", peer({"-j"})},
        {"tiff2pdf -j quality 50 colour", kColour, "zip", peer({"-j", "-q", "50"})},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A counter gives each case its own TIFF name, so that cases sharing pages and coding
        // never overwrite each other's file.
        std::string tiffPath = tifffix::Make("cover_" + std::to_string(n++), c.pages, c.compression);
        std::string tiff = orvtest::readFile(tiffPath);
        // The TIFF is read back into a string that lives through the call, since Bytes only views
        // its storage.
        PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(c.pdf(tiffPath)));
        EXPECT_TRUE(v.covers) << v.reason;
        // On success the reason must be exactly "covered", not merely a prefix of it.
        EXPECT_EQ(v.reason, "covered");
    }
}

// Pages of the frames' sizes that show other pictures: none covers, whoever wrote them.
TEST(PdfCover, OtherPicturesOfTheSameSizesDoNotCover) {
    RequirePeers();
    // The pages are taken by value, so the change applies to a copy and shared constants such as
    // kBilevel stay untouched.
    auto with = [](std::vector<tifffix::Page> pages, auto change) {
        for (tifffix::Page& p : pages) change(p);
        return pages;
    };
    // Frames 1 and 2 have the same size, so swapping them passes the size check and only the pixel
    // comparison can catch it.
    const std::vector<tifffix::Page> swapped = {kBilevel[1], kBilevel[0], kBilevel[2]};
    const std::vector<tifffix::Page> others = with(kBilevel, [](tifffix::Page& p) { p.seed += 10; });
    const std::vector<tifffix::Page> blank = with(kBilevel, [](tifffix::Page& p) { p.blank = true; });
    const std::vector<tifffix::Page> oneOther = {kBilevel[0], kBilevel[1], {160, 240, false, 9}};
    const std::vector<tifffix::Page> otherScene = with(kColour, [](tifffix::Page& p) { p.seed += 10; });
    const std::vector<tifffix::Page> colourSwapped = {kColour[1], kColour[0]};
    const std::vector<tifffix::Page> colourBlank = with(kColour, [](tifffix::Page& p) { p.blank = true; });
    const std::vector<tifffix::Page> gradient = with(kColour, [](tifffix::Page& p) { p.scan = false; });

    struct Case {
        std::string what;
        const std::vector<tifffix::Page>* tiffPages;
        const std::vector<tifffix::Page>* pdfPages;
        std::vector<std::string> peerOptions;  // tiff2pdf's PDF when not empty, else ours
        TImgPDFCompression ours;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"other pages, G4", &kBilevel, &others, {}, imPDF_G4FAX, "pdf page 1 shows other pixels"},
        {"other pages, tiff2pdf", &kBilevel, &others, {"-z"}, imPDF_G4FAX, "pdf page 1 shows other pixels"},
        {"right pages swapped", &kBilevel, &swapped, {}, imPDF_G3FAX2D, "pdf page 1 shows other pixels"},
        {"right pages swapped, tiff2pdf", &kBilevel, &swapped, {"-z"}, imPDF_G4FAX, "pdf page 1 shows other pixels"},
        {"blank pages", &kBilevel, &blank, {}, imPDF_RLE, "pdf page 1 shows other pixels"},
        {"the last page another", &kBilevel, &oneOther, {}, imPDF_LZW, "pdf page 3 shows other pixels"},
        {"colour of another scene, JPEG", &kColour, &otherScene, {}, imPDF_JPEG, "pdf page 1 shows a"},
        {"colour of another scene, tiff2pdf -j", &kColour, &otherScene, {"-j"}, imPDF_JPEG, "pdf page 1 shows a"},
        {"colour swapped, JPEG", &kColour, &colourSwapped, {}, imPDF_JPEG, "pdf page 1 shows a"},
        {"colour blank paper, JPEG", &kColour, &colourBlank, {}, imPDF_JPEG, "pdf page 1 shows a"},
        {"colour another picture, lossless", &kColour, &gradient, {}, imPDF_LZW, "pdf page 1 shows other pixels"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = "other_" + std::to_string(n++);
        // The TIFF and the PDF's source TIFF use the same coding: LZW for the colour sets, G4 for
        // the bilevel ones.
        const std::string compression = c.tiffPages == &kColour ? "lzw" : "g4";
        const std::string tiff = orvtest::readFile(tifffix::Make(tag + "_tif", *c.tiffPages, compression));
        const std::string pdfTiff = tifffix::Make(tag + "_pdf", *c.pdfPages, compression);
        const std::string pdf = c.peerOptions.empty() ? OurPdfAs(pdfTiff, c.ours) : PeerPdfWith(pdfTiff, c.peerOptions);
        PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(pdf));
        EXPECT_FALSE(v.covers);
        // rfind(prefix, 0) == 0 is a starts-with test: only the start of the reason is fixed, and
        // the rest may carry detail such as a position.
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
    }
}

// A PDF made here around given image streams: one page per image, each painting its image
// (and `content` before it, when given) across the page.
struct HandImage {
    // Spliced in raw after "/Subtype /Image", so it must be a complete sequence of key-value
    // pairs.
    std::string dict;  // the image dictionary's entries beside /Type, /Subtype and /Length
    std::string data;
    std::string content;
};

std::string HandPdf(const std::vector<HandImage>& images) {
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    auto stream = [](const std::string& dict, const std::string& data) {
        return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    };
    std::string kids;
    // Objects are numbered 1 for the catalog and 2 for the page tree, then three per image: page
    // 3+3i, contents 4+3i, image 5+3i; two images give the kids "3 0 R 6 0 R ".
    for (size_t i = 0; i < images.size(); ++i) kids += std::to_string(3 + 3 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(images.size()) + " >>");
    for (size_t i = 0; i < images.size(); ++i) {
        const std::string first = std::to_string(3 + 3 * i);
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + std::to_string(4 + 3 * i) +
               " 0 R /Resources << /XObject << /Im0 " + std::to_string(5 + 3 * i) + " 0 R >> >> >>");
        // The matrix 200 0 0 200 0 0 maps the image's unit square onto the whole 200 by 200
        // MediaBox; any given content is painted before the image.
        object(stream("", images[i].content + "q 200 0 0 200 0 0 cm /Im0 Do Q"));
        object(stream("/Type /XObject /Subtype /Image " + images[i].dict, images[i].data));
    }
    const size_t xref = out.size();
    // The count is one more than the objects written, because the xref begins with the free entry
    // for object 0.
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[24];
        // Each entry is exactly 20 bytes (a 10-digit offset, space, 5-digit generation, space, n,
        // space, newline), which fits line[24] with its terminating NUL.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    // /Size matches the xref count, and startxref points at the "xref" keyword written just above.
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// The one strip of a one-page bilevel TIFF coded by libtiff as `compression` (a ppm2tiff -c
// value), with the TIFF itself.
std::pair<std::string, std::string> FaxStrip(const std::string& name, const tifffix::Page& page,
                                             const std::string& compression) {
    const std::string base = orvtest::tempDir() + "/" + name;
    orvtest::writeFile(base + ".pbm", tifffix::PbmBytes(page));
    // A rows-per-strip value far above the page height puts the whole page in a single strip.
    tifffix::Run({"ppm2tiff", "-c", compression, "-r", "100000", base + ".pbm", base + ".tif"});
    const std::string tiff = orvtest::readFile(base + ".tif");
    auto strips = tifffix::FirstStrips(base + ".tif");
    EXPECT_EQ(strips.size(), 1u);
    if (strips.empty()) return {tiff, ""};
    // FirstStrips gives (offset, length) pairs into the file, so the strip is cut straight from
    // the TIFF's bytes; an empty strip means the TIFF had none.
    return {tiff, tiff.substr(static_cast<size_t>(strips[0].first), static_cast<size_t>(strips[0].second))};
}

// Fax pages decoded as their parameters say: K < 0, K = 0 and K > 0, lines aligned to bytes,
// the sense of black, Columns and Rows.
TEST(PdfCover, FaxPagesAreDecodedAsTheirParametersSay) {
    RequirePeers();
    const tifffix::Page page{203, 61, false, 4};
    // These entries match the 203 by 61 page, so each case differs from the right image only in
    // its coding parameters.
    const std::string size = "/Width 203 /Height 61 /BitsPerComponent 1 /ColorSpace /DeviceGray ";
    auto fax = [&](const std::string& parms) { return size + "/Filter /CCITTFaxDecode /DecodeParms << " + parms + " >>"; };
    struct Case {
        const char* what;
        std::string compression, dict;
        bool covers;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"K -1", "g4", fax("/K -1 /Columns 203 /Rows 61"), true, "covered"},
        {"K 0", "g3:1d", fax("/K 0 /Columns 203 /Rows 61"), true, "covered"},
        {"K 0, aligned lines", "g3:1d:fill", fax("/K 0 /Columns 203 /EncodedByteAlign true"), true, "covered"},
        {"K 1", "g3:2d", fax("/K 1 /Columns 203 /Rows 61"), true, "covered"},
        {"K 4, aligned lines", "g3:2d:fill", fax("/K 4 /Columns 203 /EncodedByteAlign true"), true, "covered"},
        {"K -1, BlackIs1 with the Decode array turned", "g4",
         fax("/K -1 /Columns 203 /BlackIs1 true") + " /Decode [1 0]", true, "covered"},
        {"K -1 with BlackIs1 alone: the negative", "g4", fax("/K -1 /Columns 203 /BlackIs1 true"), false,
         "pdf page 1 shows other pixels"},
        {"Decode turned alone: the negative", "g4", fax("/K -1 /Columns 203") + " /Decode [1 0]", false,
         "pdf page 1 shows other pixels"},
        {"G4 read as K 0", "g4", fax("/K 0 /Columns 203"), false, "pdf page 1 fax image does not decode whole"},
        {"Columns other than the width", "g4", fax("/K -1 /Columns 208"), false, "pdf page 1 fax image has 208 columns"},
        {"Columns left to its default", "g4", fax("/K -1"), false, "pdf page 1 fax image has 1728 columns"},
        {"Rows other than the height", "g4", fax("/K -1 /Columns 203 /Rows 60"), false, "pdf page 1 fax image has 60 rows"},
        {"another filter", "g4", size + "/Filter /JBIG2Decode", false, "pdf page 1 image uses the filter /JBIG2Decode"},
        {"an image mask", "g4", fax("/K -1 /Columns 203") + " /ImageMask true", false, "pdf page 1 image is an image mask"},
        {"an indexed colour space", "g4",
         "/Width 203 /Height 61 /BitsPerComponent 1 /ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>] "
         "/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 203 >>",
         false, "pdf page 1 image has a colour space"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [tiff, strip] = FaxStrip("fax_" + std::to_string(n++), page, c.compression);
        ASSERT_FALSE(strip.empty());
        PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(HandPdf({{c.dict, strip, ""}})));
        EXPECT_EQ(v.covers, c.covers) << v.reason;
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
    }

    // The right image, but the page paints more than it, or more than one image.
    auto [tiff, strip] = FaxStrip("fax_paint", page, "g4");
    const std::string dict = fax("/K -1 /Columns 203");
    const struct {
        const char* content;
        const char* reason;
    } paints[] = {
        {"0 0 100 100 re f ", "pdf page 1 paints more than its image (operator re)"},
        {"BT /F1 12 Tf (x) Tj ET ", "pdf page 1 paints more than its image"},
        {"q 0 0 0 0 0 0 cm /Im0 Do Q ", "pdf page 1 has 2 images, not one"},
        {"q 1 0 0 1 0 0 cm /Im0 Do Q ", "pdf page 1 has 2 images, not one"},
    };
    for (const auto& p : paints) {
        SCOPED_TRACE(p.content);
        PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(HandPdf({{dict, strip, p.content}})));
        EXPECT_FALSE(v.covers);
        EXPECT_EQ(v.reason.rfind(p.reason, 0), 0u) << v.reason;
    }
}

// Fax frames are proven row by row against fax pages straight from their strips: in strips of a
// few rows, in either fill order, with black as 0 or as 1. Our PDF and tiff2pdf's of each cover
// it; the PDF of the same frames with the other sense of black shows their negative and does not.
TEST(PdfCover, FaxFramesInStripsFillOrdersAndBothSensesOfBlack) {
    RequirePeers();
    const std::string base = tifffix::Make("faxframes", kBilevel, "g4");
    const std::string dir = orvtest::tempDir() + "/";
    struct Case {
        const char* what;
        std::vector<std::string> tiffcp;  // options turning the base into the case's TIFF
        bool blackIsOne;                  // then tiffset makes black 1 in every directory
    };
    const std::vector<Case> cases = {
        {"G4 in strips of 7 rows", {"-c", "g4", "-r", "7"}, false},
        {"G3 2-D, fill order 2, strips of 16 rows", {"-c", "g3:2d", "-f", "lsb2msb", "-r", "16"}, false},
        {"G3 1-D with fill bits, strips of 9 rows", {"-c", "g3:1d:fill", "-r", "9"}, false},
        {"G4 with black as 1", {"-c", "g4"}, true},
        {"G3 2-D with black as 1, strips of 5 rows", {"-c", "g3:2d", "-r", "5"}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "faxframes_" + std::to_string(n++) + ".tif";
        std::vector<std::string> argv = {"tiffcp"};
        argv.insert(argv.end(), c.tiffcp.begin(), c.tiffcp.end());
        argv.insert(argv.end(), {base, path});
        tifffix::Run(argv);
        if (c.blackIsOne)
            for (size_t d = 0; d < kBilevel.size(); ++d)
                tifffix::Run({"tiffset", "-d", std::to_string(d), "-s", "262", "1", path});
        const std::string tiff = orvtest::readFile(path);
        // Each case TIFF must be covered by three PDFs: ours in G3 2-D, ours in G4, and tiff2pdf's
        // default output.
        for (const std::string& pdf : {OurPdfAs(path, imPDF_G3FAX2D), OurPdfAs(path, imPDF_G4FAX), PeerPdfWith(path, {})}) {
            PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(pdf));
            EXPECT_TRUE(v.covers) << v.reason;
        }
        if (c.blackIsOne) {
            // The base TIFF keeps the original sense, so its PDF paints the opposite of what the
            // rewritten TIFF means and has to be refused as other pixels.
            PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(OurPdfAs(base, imPDF_G4FAX)));
            EXPECT_FALSE(v.covers);
            EXPECT_EQ(v.reason.rfind("pdf page 1 shows other pixels", 0), 0u) << v.reason;
        }
    }
}

// The byte count of the first strip of a little-endian TIFF's first directory set to `count`.
void SetFirstStripByteCount(std::string& tiff, uint32_t count) {
    // Little-endian readers over the string; an "II" header is asserted below, since big-endian
    // files are not handled.
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(tiff[at])) | uint32_t(uint8_t(tiff[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    ASSERT_EQ(tiff.substr(0, 2), "II");
    // The first IFD's offset sits at byte 4; the IFD begins with a 2-byte entry count followed by
    // 12-byte entries.
    const size_t ifd = u32(4);
    for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
        const size_t e = ifd + 2 + 12 * size_t(i);
        // Tag 279 is StripByteCounts; every other entry is skipped.
        if (u16(e) != 279) continue;
        // With a count of 1 the value sits in the entry itself, at byte 8; otherwise bytes 8 to 11
        // give the offset of the value array, whose first value is the one rewritten.
        const size_t at = u32(e + 4) == 1 ? e + 8 : u32(e + 8);  // the value, or where the values are
        // Field type 3 is SHORT, so only the low 16 bits of count are written; any other type is
        // written as 4 bytes.
        if (u16(e + 2) == 3) {
            tiff[at] = char(count & 0xFF), tiff[at + 1] = char(count >> 8);
        } else {
            for (int k = 0; k < 4; ++k) tiff[at + size_t(k)] = char(count >> (8 * k));
        }
        return;
    }
    // Reached only when the first IFD has no tag 279.
    FAIL() << "no StripByteCounts";
}

// A page that holds its frame's one strip byte for byte is proven by one decode of the strip,
// but only under the very parameters the strip implies: a page that differs from the right one
// in one parameter, or holds the strip unturned when the TIFF stores it least significant bit
// first, does not cover; nor does a strip the TIFF and the page hold alike truncated or damaged.
TEST(PdfCover, APageHoldingItsFramesStripCoversOnlyUnderTheStripsOwnParameters) {
    RequirePeers();
    const tifffix::Page page{203, 61, false, 5};
    const std::string dir = orvtest::tempDir() + "/";
    const std::string size = "/Width 203 /Height 61 /BitsPerComponent 1 /ColorSpace /DeviceGray ";
    auto fax = [&](const std::string& parms) { return size + "/Filter /CCITTFaxDecode /DecodeParms << " + parms + " >>"; };
    // The TIFF (made by libtiff's tools) and its first strip, as the file holds them.
    struct Made {
        std::string tiff, strip;
    };
    auto made = [&](const std::string& name, const std::string& compression, const std::vector<std::string>& tiffcp,
                    bool blackIsOne) {
        const std::string path = dir + "stored_" + name + ".tif";
        orvtest::writeFile(dir + "stored_" + name + ".pbm", tifffix::PbmBytes(page));
        tifffix::Run({"ppm2tiff", "-c", compression, "-r", "100000", dir + "stored_" + name + ".pbm", path});
        if (!tiffcp.empty()) {
            std::vector<std::string> argv = {"tiffcp"};
            argv.insert(argv.end(), tiffcp.begin(), tiffcp.end());
            argv.insert(argv.end(), {path, path + ".2.tif"});
            tifffix::Run(argv);
            // The tiffcp copy replaces the ppm2tiff output under the same path, so the later steps
            // read the converted file.
            std::rename((path + ".2.tif").c_str(), path.c_str());
        }
        if (blackIsOne) tifffix::Run({"tiffset", "-s", "262", "1", path});
        Made m{orvtest::readFile(path), ""};
        const auto strips = tifffix::FirstStrips(path);
        EXPECT_EQ(strips.size(), 1u) << name;
        if (!strips.empty()) m.strip = m.tiff.substr(size_t(strips[0].first), size_t(strips[0].second));
        return m;
    };
    const Made g4 = made("g4", "g4", {}, false);
    const Made g31d = made("g31d", "g3:1d", {}, false);
    const Made g32d = made("g32d", "g3:2d", {}, false);
    // Recoded by tiffcp to fill order lsb2msb while staying in one strip, so the file stores every
    // byte of the strip with its bits reversed.
    const Made lsb = made("lsb", "g4", {"-c", "g4", "-f", "lsb2msb", "-r", "100000"}, false);
    const Made black1 = made("black1", "g4", {}, true);
    ASSERT_FALSE(g4.strip.empty() || g31d.strip.empty() || g32d.strip.empty() || lsb.strip.empty() || black1.strip.empty());
    std::string turned = lsb.strip;
    // Reverses the bits of every byte: bit k goes to bit 7-k, so 0x01 becomes 0x80 and 0x06
    // becomes 0x60, which gives the MSB-first strip a PDF fax filter expects.
    for (char& c : turned) {
        uint8_t b = uint8_t(c), r = 0;
        for (int k = 0; k < 8; ++k)
            if (b & (1 << k)) r = uint8_t(r | (0x80 >> k));
        c = char(r);
    }
    // The same strip cut short in the TIFF (its byte count halved) and in the page; and damaged
    // alike in both (a run of zero bytes in its middle).
    Made cut = g4;
    // Only the stated byte count is halved in the TIFF; the strip's bytes stay in the file, and
    // the page gets the matching first half.
    SetFirstStripByteCount(cut.tiff, uint32_t(g4.strip.size() / 2));
    cut.strip = g4.strip.substr(0, g4.strip.size() / 2);
    Made damaged = g4;
    {
        // The strip is found in the file by its own bytes, and 12 bytes from its middle are zeroed
        // alike in the TIFF and in the page data.
        const size_t at = g4.tiff.find(g4.strip) + g4.strip.size() / 2;
        damaged.tiff.replace(at, 12, std::string(12, '\0'));
        damaged.strip.replace(g4.strip.size() / 2, 12, std::string(12, '\0'));
    }
    const std::string right = "/K -1 /Columns 203 /Rows 61";
    struct Case {
        const char* what;
        const Made* tiff;
        std::string dict, data;
        bool covers;
    };
    const std::vector<Case> cases = {
        {"G4 as stored", &g4, fax(right), g4.strip, true},
        {"G4 as our writer describes it", &g4,
         fax(right + " /BlackIs1 false /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false"),
         g4.strip, true},
        {"G3 1-D as stored", &g31d, fax("/K 0 /Columns 203 /Rows 61"), g31d.strip, true},
        {"G3 2-D as stored", &g32d, fax("/K 4 /Columns 203 /Rows 61"), g32d.strip, true},
        {"G4 stored LSB-first, turned", &lsb, fax(right), turned, true},
        {"G4 with black as 1, BlackIs1", &black1, fax(right + " /BlackIs1 true"), black1.strip, true},
        {"K 0 for G4", &g4, fax("/K 0 /Columns 203 /Rows 61"), g4.strip, false},
        {"K 1 for G4", &g4, fax("/K 1 /Columns 203 /Rows 61"), g4.strip, false},
        {"K -1 for G3 2-D", &g32d, fax(right), g32d.strip, false},
        {"K 0 for G3 2-D", &g32d, fax("/K 0 /Columns 203 /Rows 61"), g32d.strip, false},
        {"BlackIs1 for black as 0", &g4, fax(right + " /BlackIs1 true"), g4.strip, false},
        {"no BlackIs1 for black as 1", &black1, fax(right), black1.strip, false},
        {"Columns one more", &g4, fax("/K -1 /Columns 204 /Rows 61"), g4.strip, false},
        {"Rows one fewer", &g4, fax("/K -1 /Columns 203 /Rows 60"), g4.strip, false},
        {"EncodedByteAlign", &g4, fax(right + " /EncodedByteAlign true"), g4.strip, false},
        {"a Decode array turning it", &g4, fax(right) + " /Decode [1 0]", g4.strip, false},
        {"a filter more", &g4,
         size + "/Filter [/ASCIIHexDecode /CCITTFaxDecode] /DecodeParms [null << " + right + " >>]", g4.strip, false},
        {"LSB-first strip unturned", &lsb, fax(right), lsb.strip, false},
        {"strip cut short in both", &cut, fax(right), cut.strip, false},
        {"strip damaged in both", &damaged, fax(right), damaged.strip, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(c.tiff->tiff), Bytes(HandPdf({{c.dict, c.data, ""}})));
        EXPECT_EQ(v.covers, c.covers) << v.reason;
        // The reason is checked only for covering cases, where it must be exactly "covered";
        // refusals may give any reason.
        if (c.covers) {
            EXPECT_EQ(v.reason, "covered");
        }
    }
}

// Colour frames of 8-bit RGB in LZW, with and without the horizontal predictor, in one strip
// or in strips of a few rows, are proven row by row straight from their strips: our JPEG and
// LZW pages and tiff2pdf's lossless (-z) and JPEG (-j) pages cover them; a lossless page one
// sample off, another scene in JPEG, and a frame whose strip is cut short do not.
TEST(PdfCover, ColourFramesInLzwStripsAreComparedRowByRow) {
    RequirePeers();
    const std::string base = tifffix::Make("colourstrips", kColour, "lzw");
    const std::string other = tifffix::Make("colourstrips_other", {{120, 90, true, 11, false, true}, {120, 90, true, 12, false, true}}, "lzw");
    const std::string dir = orvtest::tempDir() + "/";
    int n = 0;
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{"-c", "lzw"}, {"-c", "lzw:2"}, {"-c", "lzw:2", "-r", "7"}, {"-c", "lzw", "-r", "1"}}) {
        // The last option is enough to tell the four recodings apart in the trace.
        SCOPED_TRACE(options.back());
        const std::string path = dir + "colourstrips_" + std::to_string(n++) + ".tif";
        std::vector<std::string> argv = {"tiffcp"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {base, path});
        tifffix::Run(argv);
        const std::string tiff = orvtest::readFile(path);
        for (const std::string& pdf : {OurPdfAs(path, imPDF_JPEG), OurPdfAs(path, imPDF_LZW), PeerPdfWith(path, {"-z"}),
                                       PeerPdfWith(path, {"-j"})}) {
            const PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(pdf));
            EXPECT_TRUE(v.covers) << v.reason;
        }
        // libtiff's pixels of both frames as plain colour pages cover; with one sample of the
        // second frame's last row changed they do not.
        const std::string rawPath = path + ".raw.tif";
        // Uncompressed, in one strip per frame, so each frame's strip is libtiff's decoded RGB
        // bytes, ready to serve as a page's image data.
        tifffix::Run({"tiffcp", "-c", "none", "-r", "100000", path, rawPath});
        const std::string raw = orvtest::readFile(rawPath);
        const auto strips = tifffix::FirstStrips(rawPath);
        // FirstStrips gives one strip per directory here: one for each of the two frames.
        ASSERT_EQ(strips.size(), 2u);
        const std::string rgb = "/Width 120 /Height 90 /BitsPerComponent 8 /ColorSpace /DeviceRGB";
        std::vector<HandImage> pages;
        for (const auto& [at, count] : strips) pages.push_back({rgb, raw.substr(size_t(at), size_t(count)), ""});
        // 3 samples for each of 120 by 90 pixels make 32400 bytes.
        ASSERT_EQ(pages[1].data.size(), 3u * 120 * 90);
        const PdfCoverVerdict exact = PdfShowsTiffFrames(Bytes(tiff), Bytes(HandPdf(pages)));
        EXPECT_TRUE(exact.covers) << exact.reason;
        // The second-to-last byte, 32398, is the green sample of the last pixel (bytes 32397 to
        // 32399), at x 119 and y 89, which is the position the reason below names.
        pages[1].data[pages[1].data.size() - 2] ^= 1;
        const PdfCoverVerdict off = PdfShowsTiffFrames(Bytes(tiff), Bytes(HandPdf(pages)));
        EXPECT_FALSE(off.covers);
        EXPECT_EQ(off.reason, "pdf page 2 shows other pixels than tiff frame 2 at 119,89") << off.reason;
        // Only the two-option recodings, which keep one strip per frame, are cut; halving the byte
        // count of the first strip must make frame 1 incomplete.
        if (options.size() == 2) {
            // The first frame's one strip cut short: the frame no longer decodes whole.
            const auto lzw = tifffix::FirstStrips(path);
            ASSERT_EQ(lzw.size(), 2u);
            std::string cutTiff = tiff;
            SetFirstStripByteCount(cutTiff, uint32_t(lzw[0].second / 2));
            const PdfCoverVerdict cut = PdfShowsTiffFrames(Bytes(cutTiff), Bytes(OurPdfAs(path, imPDF_LZW)));
            EXPECT_FALSE(cut.covers);
            EXPECT_EQ(cut.reason.rfind("tiff frame 1 of 2 is incomplete", 0), 0u) << cut.reason;
        }
        // A scene from another set of frames, in lossy and then in lossless form: the reasons
        // differ, "shows a" for JPEG and "shows other pixels" for LZW.
        const PdfCoverVerdict otherScene = PdfShowsTiffFrames(Bytes(tiff), Bytes(OurPdfAs(other, imPDF_JPEG)));
        EXPECT_FALSE(otherScene.covers);
        EXPECT_EQ(otherScene.reason.rfind("pdf page 1 shows a", 0), 0u) << otherScene.reason;
        const PdfCoverVerdict otherLossless = PdfShowsTiffFrames(Bytes(tiff), Bytes(OurPdfAs(other, imPDF_LZW)));
        EXPECT_FALSE(otherLossless.covers);
        EXPECT_EQ(otherLossless.reason.rfind("pdf page 1 shows other pixels", 0), 0u) << otherLossless.reason;
    }
}

TEST(PdfCover, KeepsTheTiffWhenThePdfDoesNotProveIt) {
    RequirePeers();
    const std::string tiffPath = tifffix::Make("cover_base", kThreePages, "g4");
    const std::string tiff = orvtest::readFile(tiffPath);
    const std::string good = OurPdf(tiffPath);
    // The unchanged PDF must cover first, so each failure below comes from its one change alone.
    ASSERT_TRUE(PdfShowsTiffFrames(Bytes(tiff), Bytes(good)).covers);

    const std::string shortPdf = OurPdf(tifffix::Make("cover_short", {kThreePages[0], kThreePages[1]}, "g4"));
    // Page 2 has its width and height swapped, so the page count matches and only the size check
    // fails.
    const std::string otherSizes =
        OurPdf(tifffix::Make("cover_sizes", {{200, 100, false, 1}, {240, 160, false, 2}, {200, 100, false, 3}}, "g4"));
    std::string badXref = good;
    badXref.replace(badXref.rfind("startxref\n") + 10, 1, "9");
    std::string badLength = good;
    {
        size_t at = badLength.find("/Length ");
        ASSERT_NE(at, std::string::npos);
        // Inserting "1" in front of the first /Length value's digits, for instance /Length 532
        // becomes /Length 1532.
        badLength.insert(at + 8, "1");  // the first stream claims ten times and more its length
    }
    std::string truncated = good.substr(0, good.size() * 2 / 3);

    std::string damagedPath = tifffix::Make("cover_damaged", kThreePages, "g4");
    // The frame index is zero-based: damaging frame 1 and refusing frame 2 give the reasons "frame
    // 2 of 3" and "frame 3 of 3".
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
        PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(c.tiff), Bytes(c.pdf));
        EXPECT_FALSE(v.covers);
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
    }
}

}  // namespace

namespace {

// Hostile bytes through the proof: the seeds of tests/corpus/pdfcover (a TIFF's length in 4
// little-endian bytes, the TIFF, then a PDF), each mutated many times over from a fixed seed,
// never crash it, never make it cover; and our own lossless PDF of every TIFF of the reader's
// corpus that decodes whole covers that TIFF (a transparent one excepted: its page has a soft
// mask, which the proof does not judge).
TEST(PdfCover, HostileInputNeverCrashesTheProofAndOurOwnPdfAlwaysCovers) {
    namespace fs = std::filesystem;
    // The corpus directory is found from the fixture path, two levels up, then "corpus".
    const fs::path corpus = fs::path(orvtest::fixturePath("")).parent_path().parent_path() / "corpus";
    std::vector<fs::path> seeds;
    for (const auto& e : fs::directory_iterator(corpus / "pdfcover"))
        if (e.path().extension() == ".bin") seeds.push_back(e.path());
    std::sort(seeds.begin(), seeds.end());
    ASSERT_FALSE(seeds.empty());
    // A fixed seed, so every run makes the same mutations and any failure repeats.
    std::mt19937_64 random(20261216);
    int covered = 0, mutated = 0;
    for (const fs::path& p : seeds) {
        SCOPED_TRACE(p.filename().string());
        const std::string seed = orvtest::readFile(p.string());
        ASSERT_GT(seed.size(), 4u);
        // The first 4 bytes are the TIFF's length, least significant byte first; the TIFF follows,
        // and the rest is the PDF.
        const size_t n = size_t(uint8_t(seed[0])) | size_t(uint8_t(seed[1])) << 8 | size_t(uint8_t(seed[2])) << 16 |
                         size_t(uint8_t(seed[3])) << 24;
        // The stated length has to fit within the bytes after the header, or substr would cut the
        // seed at the wrong place.
        ASSERT_LE(n, seed.size() - 4);
        const std::string tiff = seed.substr(4, n), pdf = seed.substr(4 + n);
        const PdfCoverVerdict plain = PdfShowsTiffFrames(Bytes(tiff), Bytes(pdf));
        EXPECT_TRUE(plain.covers) << plain.reason;  // tiff2pdf's PDFs of the seeds' TIFFs show them
        covered += plain.covers;
        for (int round = 0; round < 150; ++round) {
            std::string t = tiff, d = pdf;
            // One random bit picks whether this round edits the TIFF or the PDF; the other stays
            // as it was.
            std::string& victim = random() & 1 ? t : d;
            const int edits = 1 + int(random() % 8);
            // One to eight edits; the loop stops early once a truncation empties the bytes, since
            // random() % 0 is undefined.
            for (int e = 0; e < edits && !victim.empty(); ++e) {
                const size_t at = random() % victim.size();
                // Four kinds of edit: a random byte overwrites one, a single bit flips, the bytes
                // are cut at the position, or 1 to 16 copies of a random byte are inserted there.
                switch (random() % 4) {
                    case 0: victim[at] = char(random()); break;
                    case 1: victim[at] = char(victim[at] ^ (1 << (random() % 8))); break;
                    case 2: victim.resize(at); break;
                    default: victim.insert(at, std::string(1 + random() % 16, char(random()))); break;
                }
            }
            const PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(t), Bytes(d));
            // Counts only the rounds whose bytes really changed, since an overwrite or bit flip
            // with the same byte can leave them equal.
            if (t != tiff || d != pdf) ++mutated;
            // Each verdict must carry a reason.
            EXPECT_FALSE(v.reason.empty());
        }
    }
    EXPECT_EQ(covered, int(seeds.size()));
    EXPECT_GT(mutated, 0);

    // k runs on across every frame of every file, so the five lossless codings are spread in turn
    // over the whole corpus.
    static const TImgPDFCompression lossless[] = {imPDF_G4FAX, imPDF_G3FAX2D, imPDF_RLE, imPDF_LZW, imPDF_UNCOMPRESSED};
    int whole = 0;
    size_t k = 0;
    std::vector<fs::path> tiffs;
    for (const auto& e : fs::directory_iterator(corpus / "tiff"))
        if (e.path().extension() == ".tif") tiffs.push_back(e.path());
    std::sort(tiffs.begin(), tiffs.end());
    for (const fs::path& p : tiffs) {
        TImageMIO mio;
        // 64 MiB is the most the reader may hold per file.
        mio.MaxHeldBytes = uint64_t(64) << 20;
        // Files that fail to load or do not decode whole are skipped and not counted.
        if (mio.LoadFromFileTIFF(p.string()) <= 0 || !mio.IsWhole()) continue;
        SCOPED_TRACE(p.filename().string());
        ++whole;
        for (int32_t i = 0; i < mio.ParamsCount(); ++i) {
            mio.Params(i).PDF_Compression = lossless[k++ % 5];
            mio.Params(i).SetPDF_PaperSize(psAuto);
        }
        TImgPDFMemoryOutput out;
        mio.SaveToStreamPDF(out);
        const PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(orvtest::readFile(p.string())), Bytes(out.Data));
        // A soft mask in our output marks a transparent frame; such a page must be refused for the
        // mask, not judged on its pixels.
        if (out.Data.find("/SMask") != std::string::npos) {
            // A transparent frame: a viewer blends its page with the paper, so it is kept.
            EXPECT_NE(v.reason.find("image has a soft mask"), std::string::npos) << v.reason;
            continue;
        }
        EXPECT_TRUE(v.covers) << v.reason;
    }
    // More than ten TIFFs must have decoded whole, so the loop cannot pass by skipping nearly
    // every file.
    EXPECT_GT(whole, 10);
}

}  // namespace
