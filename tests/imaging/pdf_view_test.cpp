// The proof judges a page as a viewer paints it: PDFs of our writer and of tiff2pdf, each edited
// with qpdf's library in one way that hides, moves, covers or changes the picture, are refused;
// every page the proof accepts is rendered by pdftoppm and compared with its frame.
#include <gtest/gtest.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "imaging/imageio.h"
#include "imaging/pdfcover.h"
#include "tests/imaging/pdf_support.h"
#include "tests/support/testenv.h"
#include "tests/support/tifffixtures.h"

namespace {

using Handle = QPDFObjectHandle;

// A view of the string's bytes with no copy, valid only while the string lives; every call passes
// it straight to PdfShowsTiffFrames from a named string.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Every tool the tests call to build and tag TIFFs, to make peer PDFs and to render pages goes
// through ORV_REQUIRE_PEER before any is run.
void RequirePeers() {
    for (const char* p : {"ppm2tiff", "tiffcp", "tiffset", "tiff2pdf", "pdftoppm", "tificc"}) ORV_REQUIRE_PEER(p);
}

// The tool's PDF of every frame of a TIFF file: each page the size of its frame.
std::string ToolPdf(const std::string& tiffPath, TImgPDFCompression compression, int quality = 0, bool grey = false) {
    // Loads every frame of the TIFF; the expectation fails when none is read.
    TImageMIO mio;
    EXPECT_GT(mio.LoadFromFileTIFF(tiffPath), 0) << tiffPath;
    // Each frame keeps its own parameters, so the settings go on every frame: a page the frame's
    // own size, the compression, a JPEG quality (0 keeps the default) and grey JPEG storage when
    // asked.
    for (int32_t i = 0; i < mio.ParamsCount(); ++i) {
        mio.Params(i).PDF_Compression = compression;
        mio.Params(i).SetPDF_PaperSize(psAuto);
        if (quality) mio.Params(i).JPEG_Quality = quality;
        if (grey) mio.Params(i).JPEG_ColorSpace = imJPEG_GRAYLEV;
    }
    TImgPDFMemoryOutput out;
    mio.SaveToStreamPDF(out);
    return out.Data;
}

std::string Tiff2pdf(const std::string& tiffPath, const std::vector<std::string>& options) {
    // A static counter gives every call its own output file for the whole run, so earlier PDFs
    // stay on disk.
    static int n = 0;
    const std::string pdf = orvtest::tempDir() + "/view_peer_" + std::to_string(n++) + ".pdf";
    std::vector<std::string> argv = {"tiff2pdf"};
    argv.insert(argv.end(), options.begin(), options.end());
    // Options come first, then the output name, then the input.
    argv.insert(argv.end(), {"-o", pdf, tiffPath});
    tifffix::Run(argv);
    return orvtest::readFile(pdf);
}

// A PDF opened for editing with qpdf; Write() gives the edited file (no object streams unless asked).
struct Edit {
    QPDF q;
    explicit Edit(const std::string& pdf) { q.processMemoryFile("edit", pdf.data(), pdf.size()); }
    // The first page: every PDF these tests edit has one page.
    QPDFPageObjectHelper Page() { return QPDFPageDocumentHelper(q).getAllPages().front(); }
    Handle PageDict() { return Page().getObjectHandle(); }
    // The page's one image and its resource name.
    std::pair<std::string, Handle> Image() {
        // The images that the page's resources name, keyed by resource name; more than one fails
        // here, and the first by name is used.
        auto images = Page().getImages();
        EXPECT_EQ(images.size(), 1u);
        return *images.begin();
    }
    // The MediaBox's upper-right corner read as width and height, which holds for the pages here,
    // whose boxes start at 0 0.
    double Width() { return Page().getMediaBox().getArrayItem(2).getNumericValue(); }
    double Height() { return Page().getMediaBox().getArrayItem(3).getNumericValue(); }
    // A new stream in this document that holds the data, with every key of the parsed dictionary
    // copied onto its own; the white-square appearance, for example, gets the /Type, /Subtype and
    // /BBox of a Form.
    Handle Stream(const std::string& data, const std::string& dict = "<< >>") {
        Handle s = Handle::newStream(&q, data);
        Handle d = Handle::parse(dict);
        for (const std::string& k : d.getKeys()) s.getDict().replaceKey(k, d.getKey(k));
        return s;
    }
    // Replaces the page's content, whether one stream or an array, with a single new stream.
    void Contents(const std::string& content) { PageDict().replaceKey("/Contents", Stream(content)); }
    // The image drawn with the given cm (empty: none), before and after the given operators.
    std::string Draw(const std::string& cm, const std::string& before = "", const std::string& after = "") {
        // For an image named /Im0 and the cm "240 0 0 160 0 0" this gives "q 240 0 0 160 0 0 cm
        // /Im0 Do Q". With no cm the image keeps its unit square, one point on a side.
        return before + "q " + cm + (cm.empty() ? "" : " cm ") + Image().first + " Do Q" + after;
    }
    // The cm that stretches the unit square over the MediaBox, for example "240.0000 0 0 160.0000
    // 0 0".
    std::string Fill() { return Num(Width()) + " 0 0 " + Num(Height()) + " 0 0"; }
    // Adds a name to the page's resource subdictionary of the given kind, for example /ExtGState.
    // An indirect /Resources and an existing subdictionary are shallow-copied first, so objects
    // that share them elsewhere keep their entries. The copy is put in place before the name is
    // added.
    void Resource(const std::string& kind, const std::string& name, Handle value) {
        Handle res = PageDict().getKey("/Resources");
        if (res.isIndirect()) {
            res = res.shallowCopy();
            PageDict().replaceKey("/Resources", res);
        }
        Handle sub = res.getKey(kind);
        if (!sub.isDictionary()) {
            sub = Handle::newDictionary();
        } else {
            sub = sub.shallowCopy();
        }
        res.replaceKey(kind, sub);
        sub.replaceKey(name, value);
    }
    // Parses the text and registers it as a new indirect object of this document, for values that
    // must be referenced, such as optional content groups.
    Handle Indirect(const std::string& text) { return q.makeIndirectObject(Handle::parse(text)); }
    // Serialises to memory with a static /ID, so the same edit gives the same bytes. Object
    // streams are off unless asked, which gives a classic cross-reference table; turned on, they
    // exercise the compressed form.
    std::string Write(bool objectStreams = false) {
        QPDFWriter w(q);
        w.setOutputMemory();
        w.setObjectStreamMode(objectStreams ? qpdf_o_generate : qpdf_o_disable);
        w.setStaticID(true);
        w.write();
        auto b = w.getBufferSharedPointer();
        return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
    }
    // Four decimals, enough for sizes such as 0.0667 and 240.5 in the cases.
    static std::string Num(double v) {
        char t[32];
        std::snprintf(t, sizeof t, "%.4f", v);
        return t;
    }
};

// The file with an incremental update that replaces the page's image (same object number) by
// `other`'s image.
std::string SwapImageByUpdate(const std::string& pdf, const std::string& otherPdf) {
    // Builds an update by hand. The other file's image stream, still encoded, is appended under
    // the object number of this file's image. A cross-reference section for that one object
    // follows, and a trailer that chains back to the file's last section. A reader of the latest
    // revision sees the other image, while the earlier revision still holds the original.
    Edit base(pdf), other(otherPdf);
    const Handle mine = base.Image().second;
    Handle theirs = other.Image().second;
    // The raw bytes are copied together with the filter entries of their dictionary, so nothing is
    // re-encoded; only /Length is set to the copied size.
    auto raw = theirs.getRawStreamData();
    const std::string data(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    Handle dict = theirs.getDict().shallowCopy();
    dict.replaceKey("/Length", Handle::newInteger(static_cast<long long>(data.size())));
    std::string out = pdf;
    // The offset after the last startxref: skipping 10 bytes passes the keyword and one
    // end-of-line byte, and stoul skips any further whitespace.
    const size_t prev = std::stoul(pdf.substr(pdf.rfind("startxref") + 10));
    const size_t at = out.size();
    out += std::to_string(mine.getObjectID()) + " 0 obj\n" + dict.unparse() + "\nstream\n" + data + "\nendstream\nendobj\n";
    const size_t xref = out.size();
    char entry[32];
    // Each cross-reference entry is exactly 20 bytes: a 10-digit offset, a space, generation
    // 00000, a space, "n", a space and a newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
    // For an image that is object 5 at byte 12345 this appends "xref\n0 1\n0000000000 65535 f \n5
    // 1\n0000012345 00000 n \n": the head of the free list, then the one changed object.
    out += "xref\n0 1\n0000000000 65535 f \n" + std::to_string(mine.getObjectID()) + " 1\n" + entry;
    Handle trailer = base.q.getTrailer().shallowCopy();
    // /Prev points at the earlier cross-reference section, so every object not in this update is
    // still found there; /ID is left out of the new trailer.
    trailer.replaceKey("/Prev", Handle::newInteger(static_cast<long long>(prev)));
    trailer.removeKey("/ID");
    out += "trailer\n" + trailer.unparse() + "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// pdftoppm's rendering of page 1 at one device pixel per image sample, grey or colour.
pdftest::Pnm Render(const std::string& pdf, int width, int height, bool colour, bool beforeRotation = false) {
    // A static counter keeps each rendering's files apart.
    static int n = 0;
    const std::string base = orvtest::tempDir() + "/view_render_" + std::to_string(n++);
    orvtest::writeFile(base + ".pdf", pdf);
    // The page is scaled to exactly width by height device pixels, with anti-aliasing off for
    // images and vectors, and only page 1 is rendered.
    std::vector<std::string> argv = {"pdftoppm", "-scale-to-x", std::to_string(width), "-scale-to-y", std::to_string(height), "-aa", "no", "-aaVector", "no", "-singlefile", "-f", "1", "-l", "1"};
    if (!colour) argv.push_back("-gray");
    // Passed when a /Rotate swapped the sides of the first rendering, so that the requested sizes
    // apply to the page before its rotation.
    if (beforeRotation) argv.push_back("-scale-dimension-before-rotation");
    argv.insert(argv.end(), {base + ".pdf", base});
    auto r = orvtest::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return pdftest::ReadPnm(orvtest::readFile(base + (colour ? ".ppm" : ".pgm")));
}

// pdftoppm's rendering of a page scaled to four device pixels per image sample, read at the
// centre of each sample (poppler smooths the edges of samples on a page a fraction of a point off
// the image's size; their centres keep the sample's value): `channels` bytes per sample.
std::string SampleCentres(const std::string& pdf, int width, int height, bool colour) {
    pdftest::Pnm r = Render(pdf, 4 * width, 4 * height, colour);
    // Asking 960 x 640 for a 240 x 160 image on a page turned a quarter by /Rotate yields 640 x
    // 960, so the page is rendered again. A square image cannot show the swap, which the width !=
    // height test excludes.
    if (r.width == 4 * height && r.height == 4 * width && width != height)  // a page turned by /Rotate
        r = Render(pdf, 4 * width, 4 * height, colour, true);
    EXPECT_EQ(r.width, 4 * width);
    EXPECT_EQ(r.height, 4 * height);
    // An empty result on a size mismatch makes the callers' size checks fail instead of reading
    // past the samples.
    if (r.width != 4 * width || r.height != 4 * height) return {};
    const size_t c = colour ? 3 : 1;
    std::string out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out += r.samples.substr((size_t(4 * y + 2) * size_t(r.width) + size_t(4 * x + 2)) * c, c);
    return out;
}

// A page of a bilevel frame rendered by pdftoppm shows the frame pixel for pixel; turned, the
// frame's stored pixel (sx, sy) of each shown pixel is given by `stored`.
using Stored = std::function<std::pair<int, int>(int, int)>;
// Compares a rendering of the page with the frame pixel by pixel: a shown pixel must be 0 where
// the stored pixel is ink and 255 elsewhere.
void ExpectRendersBilevel(const std::string& pdf, const tifffix::Page& page, bool across = false, Stored stored = {}) {
    // A frame turned a quarter is shown with its sides swapped, so 240 x 160 stored becomes 160 x
    // 240 shown.
    const int w = across ? page.height : page.width, h = across ? page.width : page.height;
    // Without a mapping, each shown pixel is the stored pixel at the same place.
    if (!stored) stored = [](int x, int y) { return std::pair<int, int>(x, y); };
    const std::string shown = SampleCentres(pdf, w, h, false);
    ASSERT_EQ(shown.size(), size_t(w) * size_t(h));
    int wrong = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto [sx, sy] = stored(x, y);
            // The comparison's bool adds one for each pixel that differs.
            wrong += uint8_t(shown[size_t(y) * size_t(w) + size_t(x)]) != (tifffix::Ink(page, sx, sy) ? 0 : 255);
        }
    EXPECT_EQ(wrong, 0);
}

// Two scans of the same 240 x 160 size that differ only in their last field; the
// incremental-update case puts the second's image into the first's file.
const tifffix::Page kScan{240, 160, false, 3};
const tifffix::Page kOtherScan{240, 160, false, 4};

// One crafted page: the writer whose file it starts from, the edit that makes the file to judge,
// and the start of the verdict's reason that must come back.
struct Craft {
    const char* what;
    bool peer;                                  // from tiff2pdf's PDF, else from ours
    std::function<std::string(Edit&)> edit;     // returns the file to prove
    const char* reason;                         // "covered" when it covers
};

// Each way of hiding, moving, covering or changing the picture, and the edits that leave it as
// it is; every edit is made on one page of a bilevel scan.
TEST(PdfView, PagesEditedToHideOrChangeThePictureAreRefused) {
    RequirePeers();
    // The scan is stored as a G4 TIFF; its bytes are the frame every verdict judges, and its file
    // is fed to both writers.
    const std::string tiffPath = tifffix::Make("view_scan", {kScan}, "g4");
    const std::string tiff = orvtest::readFile(tiffPath);
    const std::string ours = ToolPdf(tiffPath, imPDF_G4FAX), peer = Tiff2pdf(tiffPath, {});
    const std::string otherOurs = ToolPdf(tifffix::Make("view_other", {kOtherScan}, "g4"), imPDF_G4FAX);
    // A Form XObject dictionary whose box is the whole page, for appearances that paint it.
    const std::string white = "<< /Type /XObject /Subtype /Form /BBox [0 0 240 160] >>";
    // A square annotation whose appearance paints the page white, with the given flags.
    auto whiteSquare = [&](Edit& e, int flags) {
        // Under the PDF standard's annotation flags, 2 hides the annotation, 4 prints it and 32
        // keeps it off screen, so 36 is printed but not shown. The cases expect flags 2 and 32 to
        // be accepted, and 4 and 36 to be refused.
        Handle a = Handle::parse("<< /Type /Annot /Subtype /Square /Rect [0 0 240 160] /F " + std::to_string(flags) + " >>");
        a.replaceKey("/AP", Handle::parse("<< >>"));
        a.getKey("/AP").replaceKey("/N", e.Stream("1 g 0 0 240 160 re f", white));
        // The annotation replaces any /Annots the page had.
        e.PageDict().replaceKey("/Annots", Handle::newArray({e.q.makeIndirectObject(a)}));
        return e.Write();
    };
    // The image drawn filling the page after setting the graphics state `gs`.
    auto withState = [](Edit& e, const std::string& gs) {
        // The state is installed as /G0 and set by gs just before the image is drawn filling the
        // page.
        e.Resource("/ExtGState", "/G0", Handle::parse(gs));
        e.Contents(e.Draw(e.Fill(), "/G0 gs "));
        return e.Write();
    };
    // The image drawn inside marked content of optional content `oc`.
    auto inMarked = [](Edit& e, Handle oc) {
        e.Resource("/Properties", "/oc1", oc);
        // The marked-content sequence /OC /oc1 BDC ... EMC wraps the drawing, with /oc1 looked up
        // in the page's /Properties.
        e.Contents(e.Draw(e.Fill(), "/OC /oc1 BDC ", " EMC"));
        return e.Write();
    };
    // Makes one optional content group and a catalog /OCProperties whose default configuration
    // lists it under /ON or /OFF, as state says; the group is returned for the caller to
    // reference.
    auto ocg = [](Edit& e, const char* state) {
        Handle g = e.Indirect("<< /Type /OCG /Name (Scan) >>");
        // The empty array in the text is a placeholder, replaced next by one that holds the
        // indirect group, which parsed text cannot name.
        Handle props = Handle::parse(std::string("<< /D << /") + state + " [] >> >>");
        props.replaceKey("/OCGs", Handle::newArray({g}));
        props.getKey("/D").replaceKey(std::string("/") + state, Handle::newArray({g}));
        e.q.getRoot().replaceKey("/OCProperties", props);
        return g;
    };
    const std::vector<Craft> cases = {
        // Pages that still show the picture as it is.
        {"ours as written", false, [](Edit& e) { return e.Write(); }, "covered"},
        {"tiff2pdf's as written", true, [](Edit& e) { return e.Write(); }, "covered"},
        {"ours with object streams", false, [](Edit& e) { return e.Write(true); }, "covered"},
        {"redrawn filling the page", false, [](Edit& e) { e.Contents(e.Draw(e.Fill())); return e.Write(); }, "covered"},
        {"a hidden annotation painting white", false, [&](Edit& e) { return whiteSquare(e, 2); }, "covered"},
        {"an annotation painting white, neither shown nor printed", true, [&](Edit& e) { return whiteSquare(e, 32); },
         "covered"},
        {"marked optional content that is on", false, [&](Edit& e) { return inMarked(e, ocg(e, "ON")); }, "covered"},
        {"a graphics state with the defaults", false,
         [&](Edit& e) { return withState(e, "<< /Type /ExtGState /ca 1 /CA 1 /BM /Normal /SMask /None >>"); }, "covered"},

        // Placement.
        {"no cm (one point square)", false, [](Edit& e) { e.Contents(e.Draw("")); return e.Write(); },
         "pdf page 1 image does not fill the page's visible area"},
        {"scale 0.01", false, [](Edit& e) { e.Contents(e.Draw("2.4 0 0 1.6 0 0")); return e.Write(); },
         "pdf page 1 image does not fill the page's visible area"},
        {"translated off the page", false, [](Edit& e) { e.Contents(e.Draw("240 0 0 160 250 0")); return e.Write(); },
         "pdf page 1 image does not fill the page's visible area"},
        {"blown up so a corner fills the page", false,
         [](Edit& e) { e.Contents(e.Draw("960 0 0 640 0 -480")); return e.Write(); },
         "pdf page 1 image does not fill the page's visible area"},
        {"half a point too large on the right", false,
         [](Edit& e) { e.Contents(e.Draw("240.5 0 0 160 0 0")); return e.Write(); },
         "pdf page 1 image does not fill the page's visible area"},
        {"two points short at the top", true,
         [](Edit& e) { e.Contents(e.Draw("240 0 0 158 0 0")); return e.Write(); },
         "pdf page 1 image does not fill the page's visible area"},
        {"MediaBox [0 0 1 1]", false,
         [](Edit& e) { e.PageDict().replaceKey("/MediaBox", Handle::parse("[0 0 1 1]")); return e.Write(); },
         "pdf page 1 image does not fill the page's visible area"},
        {"a one-point page the image fills", false,
         [](Edit& e) {
             // A page 0.1 by 0.0667 points, the image's 3 : 2 shape, filled exactly by the image:
             // it is placed right but is far too small to read.
             e.PageDict().replaceKey("/MediaBox", Handle::parse("[0 0 0.1 0.0667]"));
             e.Contents(e.Draw("0.1 0 0 0.0667 0 0"));
             return e.Write();
         },
         "pdf page 1 shows its image too small to be read"},
        {"CropBox beside the image", true,
         [](Edit& e) {
             // The MediaBox is twice the image's width and the CropBox is its right half, where
             // the content draws nothing, so the visible area shows no image.
             e.PageDict().replaceKey("/MediaBox", Handle::parse("[0 0 480 160]"));
             e.PageDict().replaceKey("/CropBox", Handle::parse("[240 0 480 160]"));
             return e.Write();
         },
         "pdf page 1 image does not fill the page's visible area"},
        {"CropBox off the MediaBox", false,
         [](Edit& e) { e.PageDict().replaceKey("/CropBox", Handle::parse("[300 0 540 160]")); return e.Write(); },
         "pdf page 1 shows no area"},
        {"a /Rotate the frame does not have", false,
         [](Edit& e) { e.PageDict().replaceKey("/Rotate", Handle::newInteger(90)); return e.Write(); },
         "pdf page 1 shows its image turned or mirrored"},
        {"mirrored by its cm", true, [](Edit& e) { e.Contents(e.Draw("-240 0 0 160 240 0")); return e.Write(); },
         "pdf page 1 shows its image turned or mirrored"},
        {"rotated a little by its cm", false,
         [](Edit& e) { e.Contents(e.Draw("239.9 2 -1.3 159.9 1.3 0")); return e.Write(); },
         "pdf page 1 paints its image askew or with no area"},
        {"a MediaBox of three numbers", false,
         [](Edit& e) { e.PageDict().replaceKey("/MediaBox", Handle::parse("[0 0 240]")); return e.Write(); },
         "pdf page 1 has no media box of four numbers"},
        {"a CropBox of names", true,
         [](Edit& e) { e.PageDict().replaceKey("/CropBox", Handle::parse("[/a /b /c /d]")); return e.Write(); },
         "pdf page 1 has a crop box that is not four numbers"},
        {"a /Rotate of 45", false,
         [](Edit& e) { e.PageDict().replaceKey("/Rotate", Handle::newInteger(45)); return e.Write(); },
         "pdf page 1 has a /Rotate that is no multiple of 90"},
        {"a /UserUnit of 0", false,
         [](Edit& e) { e.PageDict().replaceKey("/UserUnit", Handle::newInteger(0)); return e.Write(); },
         "pdf page 1 has a /UserUnit that is no positive number"},

        // Painted over, or painted with something else.
        {"an annotation painting the page white", false, [&](Edit& e) { return whiteSquare(e, 4); },
         "pdf page 1 has an annotation (/Square) that is shown or printed"},
        {"an annotation painting white, printed but not shown", true, [&](Edit& e) { return whiteSquare(e, 36); },
         "pdf page 1 has an annotation (/Square) that is shown or printed"},
        {"FreeText \"OTHER PATIENT\" with no appearance", true,
         [](Edit& e) {
             // A FreeText annotation that is printed (/F 4) and has text and a default appearance
             // but no /AP, so what it shows is left to the viewer.
             e.PageDict().replaceKey("/Annots", Handle::newArray({e.Indirect(
                 "<< /Type /Annot /Subtype /FreeText /Rect [10 60 230 100] /F 4 /Contents (OTHER PATIENT) "
                 "/DA (/Helv 24 Tf 0 g) >>")}));
             return e.Write();
         },
         "pdf page 1 has an annotation (/FreeText) that is shown or printed"},
        {"ExtGState /ca 0.0001", false, [&](Edit& e) { return withState(e, "<< /Type /ExtGState /ca 0.0001 >>"); },
         "pdf page 1 sets a graphics state (/G0 /ca) that changes its image"},
        {"ExtGState with a transfer function", true,
         [&](Edit& e) { return withState(e, "<< /TR << /FunctionType 2 /Domain [0 1] /N 1 /C0 [1] /C1 [1] >> >>"); },
         "pdf page 1 sets a graphics state (/G0 /TR) that changes its image"},
        {"marked optional content that is off", false, [&](Edit& e) { return inMarked(e, ocg(e, "OFF")); },
         "pdf page 1 image is optional content that is off"},
        {"the image's /OC off", true,
         [&](Edit& e) {
             // The off group goes on the image XObject's own /OC instead of on marked content.
             e.Image().second.getDict().replaceKey("/OC", ocg(e, "OFF"));
             return e.Write();
         },
         "pdf page 1 image is optional content that is off"},
        {"marked optional content through a membership dictionary", false,
         [&](Edit& e) {
             // A membership dictionary whose policy /AllOff makes content visible only when all
             // its groups are off, here over one group that is on; the expected reason says the
             // proof cannot judge such content.
             Handle md = Handle::parse("<< /Type /OCMD /P /AllOff >>");
             md.replaceKey("/OCGs", Handle::newArray({ocg(e, "ON")}));
             return inMarked(e, e.q.makeIndirectObject(md));
         },
         "pdf page 1 image is optional content the proof cannot judge"},
        {"a second content stream painting white", false,
         [](Edit& e) {
             // The page's old contents are kept, and a second stream is appended that fills the
             // page white after the image is drawn.
             Handle first = e.PageDict().getKey("/Contents");
             e.PageDict().replaceKey("/Contents", Handle::newArray({first, e.Stream("1 g 0 0 240 160 re f")}));
             return e.Write();
         },
         "pdf page 1 paints more than its image (operator re)"},
        {"a clipping path cutting the image", true,
         [](Edit& e) { e.Contents(e.Draw(e.Fill(), "0 0 120 80 re W n ")); return e.Write(); },
         "pdf page 1 paints more than its image (operator re)"},
        {"a Form XObject wrapping the image", false,
         [&](Edit& e) {
             // The image keeps its object but is reached only through a Form whose resources name
             // it /I; the page's content paints just the form.
             auto [name, image] = e.Image();
             Handle form = e.Stream("q 240 0 0 160 0 0 cm /I Do Q", white);
             form.getDict().replaceKey("/Resources", Handle::parse("<< /XObject << >> >>"));
             form.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/I", image);
             e.Resource("/XObject", "/Fm", form);
             e.Contents("/Fm Do");
             return e.Write();
         },
         "pdf page 1 paints /Fm, which is no image"},
        {"an inline image", false,
         [](Edit& e) { e.Contents("q 240 0 0 160 0 0 cm BI /W 1 /H 1 /BPC 8 /CS /G ID \xff EI Q"); return e.Write(); },
         "pdf page 1 paints an inline image"},
        {"a DefaultGray colour space", true,
         [](Edit& e) {
             // Under the PDF standard, a DefaultGray in the page's resources stands in for
             // DeviceGray in that page's content; here it is a two-entry Indexed space over RGB.
             e.Resource("/ColorSpace", "/DefaultGray", Handle::parse("[/Indexed /DeviceRGB 1 <FF000000FF00>]"));
             return e.Write();
         },
         "pdf page 1 has a DefaultGray colour space standing in for the image's"},
        {"a soft mask on the image", false,
         [](Edit& e) {
             // An 8-bit grey soft mask of 240 * 160 zero bytes, the image's size, which makes
             // every sample fully transparent.
             e.Image().second.getDict().replaceKey(
                 "/SMask", e.Stream(std::string(240 * 160, '\0'),
                                    "<< /Type /XObject /Subtype /Image /Width 240 /Height 160 /ColorSpace /DeviceGray "
                                    "/BitsPerComponent 8 >>"));
             return e.Write();
         },
         "pdf page 1 image has a soft mask"},
        {"a colour-key mask on the image", true,
         [](Edit& e) { e.Image().second.getDict().replaceKey("/Mask", Handle::parse("[0 0]")); return e.Write(); },
         "pdf page 1 image is masked"},
        {"another image for printing", false,
         [&](Edit& e) {
             // An empty /Alternates array is enough, since the reason names the key and not its
             // entries.
             e.Image().second.getDict().replaceKey("/Alternates", Handle::parse("[]"));
             return e.Write();
         },
         "pdf page 1 image has /Alternates, which the proof does not judge"},
        {"an XFA form", true,
         [](Edit& e) {
             // An XFA entry in the AcroForm, here a near-empty one, is expected to refuse the
             // whole file.
             e.q.getRoot().replaceKey("/AcroForm", Handle::parse("<< /Fields [] /XFA (<xdp:xdp/>) >>"));
             return e.Write();
         },
         "pdf holds an XFA form"},
        {"a portfolio", false,
         [](Edit& e) { e.q.getRoot().replaceKey("/Collection", Handle::parse("<< /Type /Collection >>")); return e.Write(); },
         "pdf is a portfolio"},

        // The document as a viewer reads it.
        {"an incremental update that swaps the page's image", false,
         [&](Edit& e) { return SwapImageByUpdate(e.Write(), otherOurs); }, "pdf page 1 shows other pixels"},
    };
    // Each case edits a fresh parse of its source file, so no edit leaks into another, and every
    // page the proof accepts is then rendered and must match the frame pixel for pixel. The swap
    // case first writes without object streams, so its update's /Prev points at a classic
    // cross-reference table.
    for (const Craft& c : cases) {
        SCOPED_TRACE(c.what);
        Edit e(c.peer ? peer : ours);
        const std::string pdf = c.edit(e);
        const PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(pdf));
        // rfind at position 0 is a prefix test, so the expected reason may be the start of a
        // longer message, as in "pdf page 1 image's CalRGB colour space has primaries other than".
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
        // Only the reason "covered" may come with covers set.
        EXPECT_EQ(v.covers, std::string(c.reason) == "covered");
        if (v.covers) ExpectRendersBilevel(pdf, kScan);
    }
}

// A frame whose Orientation tag turns it may be shown as stored or as the tag turns it, and no
// other way: tiff2pdf turns the page by its placement, our writer draws the stored rows (and a
// /Rotate may turn them as the tag does).
TEST(PdfView, AFrameIsShownAsStoredOrAsItsOrientationTagTurnsIt) {
    RequirePeers();
    const int W = kScan.width, H = kScan.height;
    // TIFF Orientation 3 shows the stored frame turned half a turn; 6 shows it turned a quarter
    // clockwise, with its sides swapped.
    for (const int tag : {3, 6}) {
        SCOPED_TRACE("orientation " + std::to_string(tag));
        const std::string path = orvtest::tempDir() + "/view_turned_" + std::to_string(tag) + ".tif";
        // The frame is copied to a file of its own, so tiffset changes only that copy's tag 274,
        // which is Orientation.
        tifffix::Run({"tiffcp", tifffix::Make("view_turned", {kScan}, "g4"), path});
        tifffix::Run({"tiffset", "-s", "274", std::to_string(tag), path});
        const std::string tiff = orvtest::readFile(path);
        // For tag 3, shown pixel (0, 0) is stored pixel (239, 159). For tag 6, shown (x, y) is
        // stored (y, 159 - x), so shown (0, 0) is stored (0, 159), the frame's bottom-left.
        const Stored turned = tag == 3 ? Stored([=](int x, int y) { return std::pair<int, int>(W - 1 - x, H - 1 - y); })
                                       : Stored([=](int x, int y) { return std::pair<int, int>(y, H - 1 - x); });
        const std::string peer = Tiff2pdf(path, {});
        PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(peer));
        EXPECT_TRUE(v.covers) << v.reason;
        // tiff2pdf's page shows the frame turned as the tag says, 160 x 240 for tag 6.
        ExpectRendersBilevel(peer, kScan, tag == 6, turned);
        const std::string ours = ToolPdf(path, imPDF_G4FAX);
        v = PdfShowsTiffFrames(Bytes(tiff), Bytes(ours));
        EXPECT_TRUE(v.covers) << v.reason;
        // Our page shows the rows as stored, with no turn.
        ExpectRendersBilevel(ours, kScan);
        Edit rotated(ours);
        // A /Rotate of 180, or of 90 clockwise, turns our page the way the tag does, so it must
        // still be accepted.
        rotated.PageDict().replaceKey("/Rotate", Handle::newInteger(tag == 3 ? 180 : 90));
        const std::string asTagged = rotated.Write();
        v = PdfShowsTiffFrames(Bytes(tiff), Bytes(asTagged));
        EXPECT_TRUE(v.covers) << v.reason;
        ExpectRendersBilevel(asTagged, kScan, tag == 6, turned);
        // 270 turns the page the other way, which the tag does not allow, so the page is refused.
        rotated.PageDict().replaceKey("/Rotate", Handle::newInteger(270));
        v = PdfShowsTiffFrames(Bytes(tiff), Bytes(rotated.Write()));
        EXPECT_EQ(v.reason.rfind("pdf page 1 shows its image turned or mirrored", 0), 0u) << v.reason;
    }
}

}  // namespace

namespace {

// A scan of a written form: paper with the scanner's noise, lines of handwriting-like strokes one
// to three pixels wide, a red stamp ring with writing inside, and a decimal point (a 3 x 3 dark
// dot) alone on the paper at (dotX, dotY).
constexpr int kScanW = 360, kScanH = 270, kDotX = 300, kDotY = 200;
// Channels are ints, so noise can be added before they are narrowed to bytes.
struct Rgb {
    int r, g, b;
};
// A pseudo-random written form that is the same for the same seed. A linear congruential generator
// drives the paper noise, the word gaps and every stroke. Ink is laid in order, so the stamp and
// then the dot are drawn over whatever lies there.
std::vector<Rgb> WrittenForm(uint32_t seed) {
    std::vector<Rgb> px(size_t(kScanW) * kScanH);
    uint32_t n = seed * 2654435761u + 7;
    // Returns the top 24 bits of each new state; every call advances n, so the order of calls
    // fixes the picture.
    auto rnd = [&] { return (n = n * 1664525u + 1013904223u) >> 8; };
    for (Rgb& p : px) {
        // Paper noise from -5 to 5, added equally to all three channels of the base colour.
        const int v = int(rnd() % 11) - 5;
        p = {240 + v, 236 + v, 226 + v};
    }
    auto ink = [&](int x, int y, Rgb c) {
        // Ink outside the frame is dropped, so strokes may start near the edges.
        if (x >= 0 && y >= 0 && x < kScanW && y < kScanH) px[size_t(y) * kScanW + size_t(x)] = c;
    };
    const Rgb blue{25, 35, 95}, red{205, 35, 45};
    for (int line = 0; line < 7; ++line) {
        // Seven lines whose baselines lie 26 pixels apart from y = 24; word slots come every 9
        // pixels and stop 110 pixels short of the right edge.
        const int base = 24 + line * 26;
        for (int x = 12; x < kScanW - 110; x += 9) {
            if (rnd() % 5 == 0) continue;  // a space between words
            for (int s = 0; s < 3; ++s) {
                // Three strokes per word, each 4 to 13 pixels long and 1 to 3 wide, slanting by dx
                // (-1, 0 or 1) every two rows.
                const int len = 4 + int(rnd() % 10), wide = 1 + int(rnd() % 3), dx = int(rnd() % 3) - 1;
                const int x0 = x + int(rnd() % 6), y0 = base - int(rnd() % 12);
                for (int t = 0; t < len; ++t)
                    for (int k = 0; k < wide; ++k) ink(x0 + (t * dx) / 2 + k, y0 + t, blue);
            }
        }
    }
    const int cx = kScanW - 60, cy = 70;
    for (int y = 0; y < kScanH; ++y)
        for (int x = 0; x < kScanW; ++x) {
            const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            // A ring between radii 40 and 45 (d2 from 1601 to 2024) and a bar 3 rows high and 59
            // columns wide across its middle, centred at (300, 70).
            if ((d2 < 45 * 45 && d2 > 40 * 40) || (std::abs(y - cy) < 2 && std::abs(x - cx) < 30)) ink(x, y, red);
        }
    // The decimal point is drawn last, so nothing covers it.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) ink(kDotX + x, kDotY + y, blue);
    return px;
}

// A binary PNM of the form: P6 with red, green and blue bytes, or P5 grey from (77 r + 150 g + 29
// b) >> 8; paper of (240, 236, 226) gives 60434 >> 8 = 236.
std::string Pnm(const std::vector<Rgb>& px, bool grey) {
    std::string s = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(kScanW) + " " + std::to_string(kScanH) + "\n255\n";
    for (const Rgb& p : px) {
        if (grey) {
            s.push_back(char((p.r * 77 + p.g * 150 + p.b * 29) >> 8));
        } else {
            s += {char(p.r), char(p.g), char(p.b)};
        }
    }
    return s;
}

// The PNM goes through ppm2tiff with LZW, which is lossless, so the TIFF frame's samples are the
// PNM's.
std::string ScanTiff(const std::string& name, const std::vector<Rgb>& px, bool grey) {
    const std::string base = orvtest::tempDir() + "/" + name;
    orvtest::writeFile(base + (grey ? ".pgm" : ".ppm"), Pnm(px, grey));
    tifffix::Run({"ppm2tiff", "-c", "lzw", base + (grey ? ".pgm" : ".ppm"), base + ".tif"});
    return base + ".tif";
}

// The frame's samples (red, green, blue; grey: one) as the PNM that made it holds them.
std::string Samples(const std::vector<Rgb>& px, bool grey) {
    const std::string p = Pnm(px, grey);
    // The samples are the last width * height * channels bytes after the header, 360 * 270 * 3 =
    // 291600 for colour.
    return p.substr(p.size() - px.size() * (grey ? 1 : 3));
}

// pdftoppm's rendering of an accepted page against its frame's samples: the mean and the largest
// difference per sample.
std::pair<double, int> RenderedDifference(const std::string& pdf, const std::string& samples, bool grey) {
    // The rendering sampled at each sample's centre, one byte per grey sample or three per colour
    // sample, in the PNM's order.
    const std::string shown = SampleCentres(pdf, kScanW, kScanH, !grey);
    EXPECT_EQ(shown.size(), samples.size());
    // A size mismatch returns a mean that no bound can pass.
    if (shown.size() != samples.size()) return {1e9, 255};
    double sum = 0;
    int most = 0;
    // Mean absolute and largest difference per byte, over all samples.
    for (size_t i = 0; i < shown.size(); ++i) {
        const int d = std::abs(int(uint8_t(shown[i])) - int(uint8_t(samples[i])));
        sum += d;
        most = std::max(most, d);
    }
    return {sum / double(shown.size()), most};
}

// Honest JPEG pages of colour and grey scans, ours and tiff2pdf's at qualities 50, 75 and 95,
// cover; the same pages made from the scan with its decimal point erased, or with a dark rule one
// pixel high drawn across its width, do not.
TEST(PdfView, AJpegPageCoversOnlyWhenNoLocalChangeIsThere) {
    RequirePeers();
    const std::vector<Rgb> form = WrittenForm(5);
    std::vector<Rgb> erased = form, ruled = form;
    // The dot's nine pixels get the paper's base colour, without noise.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) erased[size_t(kDotY + y) * kScanW + size_t(kDotX + x)] = {240, 236, 226};
    // Row 150 becomes a dark rule across the whole width.
    for (int x = 0; x < kScanW; ++x) ruled[size_t(150) * kScanW + size_t(x)] = {40, 40, 40};
    for (const bool grey : {false, true}) {
        const std::string what = grey ? "grey" : "colour";
        // Every page is judged against this unchanged form's TIFF; the erased and ruled TIFFs only
        // make the pages that must be refused.
        const std::string tiff = orvtest::readFile(ScanTiff("jpeg_form_" + what, form, grey));
        const std::string erasedTiff = ScanTiff("jpeg_erased_" + what, erased, grey);
        const std::string ruledTiff = ScanTiff("jpeg_ruled_" + what, ruled, grey);
        // The same path ScanTiff just wrote for the form, named again to pass to both writers.
        const std::string formTiff = orvtest::tempDir() + "/jpeg_form_" + what + ".tif";
        // Both writers run at each quality; tiff2pdf gets -j for JPEG and -q for the quality.
        for (const int quality : {50, 75, 95}) {
            const std::string q = std::to_string(quality);
            const struct {
                std::string what, pdf;
                const char* reason;
            } cases[] = {
                {"ours", ToolPdf(formTiff, imPDF_JPEG, quality, grey), "covered"},
                {"tiff2pdf", Tiff2pdf(formTiff, {"-j", "-q", q}), "covered"},
                {"ours, the point erased", ToolPdf(erasedTiff, imPDF_JPEG, quality, grey), "pdf page 1 shows a change"},
                {"tiff2pdf, the point erased", Tiff2pdf(erasedTiff, {"-j", "-q", q}), "pdf page 1 shows a change"},
                {"ours, a rule drawn", ToolPdf(ruledTiff, imPDF_JPEG, quality, grey), "pdf page 1 shows a change"},
                {"tiff2pdf, a rule drawn", Tiff2pdf(ruledTiff, {"-j", "-q", q}), "pdf page 1 shows a change"},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(what + " quality " + q + " " + c.what);
                const PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(tiff), Bytes(c.pdf));
                EXPECT_EQ(v.covers, std::string(c.reason) == "covered") << v.reason;
                EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
                // An accepted page must also render close to the form: its mean difference from
                // the form's samples stays within kJpegPageBound, the proof's own JPEG bound.
                if (v.covers) EXPECT_LE(RenderedDifference(c.pdf, Samples(form, grey), grey).first, kJpegPageBound);
            }
        }
    }
}

}  // namespace

#include <tiffio.h>

#include "tests/imaging/icc_profiles.h"

namespace {

// Replaces the page image's /ColorSpace with what space builds; space gets the Edit, so an ICC
// stream is created inside the same document.
std::string WithColourSpace(const std::string& pdf, const std::function<Handle(Edit&)>& space) {
    Edit e(pdf);
    e.Image().second.getDict().replaceKey("/ColorSpace", space(e));
    return e.Write();
}

// Calibrated and ICC-based pages, of tiff2pdf (from TIFFs tagged with a white point and primaries)
// and made with qpdf from DeviceRGB and DeviceGray pages, cover when their
// samples are the frame's and their colorimetry is the screen's; other samples, other
// colorimetry and other colour spaces do not.
TEST(PdfView, CalibratedAndIccPagesCoverWhenTheirSamplesMatch) {
    RequirePeers();
    const std::string dir = orvtest::tempDir() + "/";
    const std::vector<Rgb> form = WrittenForm(8), other = WrittenForm(9);
    const std::string colour = ScanTiff("cs_colour", form, false), grey = ScanTiff("cs_grey", form, true);
    const std::string otherColour = ScanTiff("cs_other", other, false);
    // Tagged copies: a D65 white point, sRGB's primaries, sRGB's ICC profile (set through libtiff).
    auto tagged = [&](const std::string& tiff, const std::string& name, bool white, bool primaries, const std::string& icc) {
        // Each tagged file starts as a tiffcp copy, so the plain TIFFs stay untagged.
        const std::string out = dir + name + ".tif";
        tifffix::Run({"tiffcp", tiff, out});
        // Tag 318 is WhitePoint and 319 is PrimaryChromaticities, as x, y pairs: one for white,
        // then one each for red, green and blue.
        if (white) tifffix::Run({"tiffset", "-s", "318", "0.3127", "0.329", out});
        if (primaries) tifffix::Run({"tiffset", "-s", "319", "0.64", "0.33", "0.3", "0.6", "0.15", "0.06", out});
        if (!icc.empty()) {
            // The profile is not set with tiffset; the file is opened for update through libtiff
            // and its directory rewritten with the ICC tag.
            TIFF* t = TIFFOpen(out.c_str(), "r+");
            EXPECT_NE(t, nullptr);
            if (t) {
                EXPECT_EQ(TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data()), 1);
                EXPECT_EQ(TIFFRewriteDirectory(t), 1);
                TIFFClose(t);
            }
        }
        return out;
    };
    const std::string calRgb = tagged(colour, "cs_calrgb", true, true, ""), calGrey = tagged(grey, "cs_calgrey", true, false, "");
    const std::string otherCalRgb = tagged(otherColour, "cs_othercal", true, true, "");
    const std::string whiteOnly = tagged(colour, "cs_white", true, false, "");
    const std::string iccRgb = tagged(colour, "cs_iccrgb", false, false, icctest::Srgb());
    const std::string iccGrey = tagged(grey, "cs_iccgrey", false, false, icctest::Grey22());
    // -z stores the pages with Zip compression, which is lossless, so their samples are the
    // frame's.
    const std::string rgbPage = Tiff2pdf(colour, {"-z"}), greyPage = Tiff2pdf(grey, {"-z"});
    const std::string otherPage = Tiff2pdf(otherColour, {"-z"});
    // An ICCBased colour space: an array of the name and a stream holding the profile, with /N its
    // number of components.
    auto icc = [](const std::string& profile, int n) {
        return [=](Edit& e) {
            Handle s = e.Stream(profile, "<< /N " + std::to_string(n) + " >>");
            return Handle::newArray({Handle::newName("/ICCBased"), s});
        };
    };
    // A colour space given as text, the same for every edit.
    auto parsed = [](const std::string& text) { return [=](Edit&) { return Handle::parse(text); }; };
    // A CalRGB space with a D65 white point, gamma 2.2 and a /Matrix whose three triples are the
    // X, Y and Z of red, green and blue; the swapped case below exchanges the first and third
    // triples.
    const std::string srgbCal =
        "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] "
        "/Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]";
    struct Case {
        const char* what;
        bool grey;
        std::string pdf;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"tiff2pdf -z, CalRGB", false, Tiff2pdf(calRgb, {"-z"}), "covered"},
        {"tiff2pdf -j, CalRGB", false, Tiff2pdf(calRgb, {"-j", "-q", "75"}), "covered"},
        {"tiff2pdf -z, CalGray", true, Tiff2pdf(calGrey, {"-z"}), "covered"},
        // tiff2pdf writes no ICCBased space for a TIFF with a profile (its page is DeviceRGB or
        // DeviceGray); the ICC-based pages are made with qpdf below.
        {"tiff2pdf -z of a TIFF with sRGB's profile", false, Tiff2pdf(iccRgb, {"-z"}), "covered"},
        {"tiff2pdf -z of a grey TIFF with a profile", true, Tiff2pdf(iccGrey, {"-z"}), "covered"},
        // libtiff 4.5's tiff2pdf writes the image dictionary of an RGB TIFF with a white point
        // but no primaries without its opening "<<": qpdf warns, and a viewer may paint anything.
        {"tiff2pdf -z, a white point alone (malformed)", false, Tiff2pdf(whiteOnly, {"-z"}), "pdf opens with warnings"},
        {"qpdf, CalRGB of sRGB", false, WithColourSpace(rgbPage, parsed(srgbCal)), "covered"},
        {"qpdf, CalGray", true, WithColourSpace(greyPage, parsed("[/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 2.2 >>]")),
         "covered"},
        {"qpdf, ICCBased sRGB", false, WithColourSpace(rgbPage, icc(icctest::Srgb(), 3)), "covered"},
        {"qpdf, ICCBased grey", true, WithColourSpace(greyPage, icc(icctest::Grey22(), 1)), "covered"},
        {"tiff2pdf -z, CalRGB of another form", false, Tiff2pdf(otherCalRgb, {"-z"}), "pdf page 1 shows other pixels"},
        {"qpdf, ICCBased sRGB of another form", false, WithColourSpace(otherPage, icc(icctest::Srgb(), 3)),
         "pdf page 1 shows other pixels"},
        {"qpdf, CalRGB with red and blue swapped", false,
         WithColourSpace(rgbPage, parsed("[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] "
                                         "/Matrix [0.1805 0.0722 0.9505 0.3576 0.7152 0.1192 0.4124 0.2126 0.0193] >>]")),
         "pdf page 1 image's CalRGB colour space has primaries other than"},
        {"qpdf, CalRGB of another light", false,
         WithColourSpace(rgbPage, parsed("[/CalRGB << /WhitePoint [0.5 1 0.2] /Gamma [2.2 2.2 2.2] "
                                         "/Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]")),
         "pdf page 1 image's CalRGB colour space has a white point other than daylight's"},
        {"qpdf, CalRGB without gamma", false,
         WithColourSpace(rgbPage, parsed("[/CalRGB << /WhitePoint [0.9505 1 1.089] >>]")),
         "pdf page 1 image's CalRGB colour space has a gamma far from"},
        {"qpdf, CalGray of gamma 1", true, WithColourSpace(greyPage, parsed("[/CalGray << /WhitePoint [0.9505 1 1.089] >>]")),
         "pdf page 1 image's CalGray colour space has a gamma far from"},
        {"qpdf, ICCBased with red and blue swapped", false, WithColourSpace(rgbPage, icc(icctest::SwappedPrimaries(), 3)),
         "pdf page 1 image's ICC profile does not show its samples as the screen does"},
        {"qpdf, ICCBased Lab profile", false, WithColourSpace(rgbPage, icc(icctest::Lab(), 3)),
         "pdf page 1 image's ICC profile does not show its samples as the screen does"},
        {"qpdf, Lab", false, WithColourSpace(rgbPage, parsed("[/Lab << /WhitePoint [0.9505 1 1.089] >>]")),
         "pdf page 1 image has a colour space (/Lab)"},
        {"qpdf, DeviceCMYK", false, WithColourSpace(rgbPage, parsed("/DeviceCMYK")),
         "pdf page 1 image has a colour space (/DeviceCMYK)"},
        {"qpdf, Indexed", true, WithColourSpace(greyPage, parsed("[/Indexed /DeviceRGB 1 <000000FFFFFF>]")),
         "pdf page 1 image has a colour space (/Indexed)"},
    };
    // Every case is judged against the plain colour or grey TIFF, whose samples are the form's;
    // the tags and profiles leave the samples unchanged.
    const std::string colourTiff = orvtest::readFile(colour), greyTiff = orvtest::readFile(grey);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(c.grey ? greyTiff : colourTiff), Bytes(c.pdf));
        EXPECT_EQ(v.covers, std::string(c.reason) == "covered") << v.reason;
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
        // Refused pages are not rendered.
        if (!v.covers) continue;
        // Poppler paints device, calibrated and ICC samples through its colour management: a
        // lossless page within a few levels of its samples (7 at most measured), a JPEG page
        // within the proof's own bound on the whole.
        const auto [mean, most] = RenderedDifference(c.pdf, Samples(form, c.grey), c.grey);
        // JPEG pages are picked out by "-j" in the case's name.
        if (std::string(c.what).find("-j") != std::string::npos) {
            EXPECT_LE(mean, kJpegPageBound);
        } else {
            EXPECT_LE(most, 8);
        }
    }
}

}  // namespace
