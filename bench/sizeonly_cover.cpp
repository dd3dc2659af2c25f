// The covering rule as it stood before the proof decoded the pages: the PDF's health, its page
// count and each page image's width and height. Kept only for the proof's benchmark, as the cost
// the proof is compared against.
#include "imaging/pdfcover.h"

#include <exception>
#include <map>
#include <memory>
#include <vector>

#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "imaging/tiffread.h"
#include "platform/image/imgbitmap.h"
#include "platform/image/imgparams.h"
#include "platform/image/imgprogress.h"
#include "platform/image/imgstream.h"

namespace {

struct FrameSize {
    int32_t width = 0, height = 0;
};

std::string Num(int64_t v) { return std::to_string(v); }

// Decodes every frame in turn (one bitmap in memory at a time); the first frame that is refused
// or incomplete ends the judgement with its reason.
bool JudgeFrames(std::span<const uint8_t> tiff, std::vector<FrameSize>& frames, std::string& reason) {
    TImgMemoryView view(tiff.data(), tiff.size());
    const int32_t count = TiffEnumImages(view);
    if (count <= 0) {
        reason = tiff.empty() ? "tiff is empty" : "tiff has no frame";
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        TImgBitmap bitmap;
        TImageParams params;
        params.ImageIndex = i;
        params.TIFF_ImageIndex = i;
        bool abort = false;
        TProgressRec progress;
        progress.Aborting = &abort;
        std::unique_ptr<TImgMask> alpha;
        int32_t n = 0;
        view.Seek(0);
        ReadTiffImage(&bitmap, view, n, params, progress, alpha);
        if (abort || bitmap.IsEmpty()) {
            reason = "tiff frame " + Num(i + 1) + " of " + Num(count) + " is refused by the reader";
            return false;
        }
        if (params.TIFF_FrameIncomplete) {
            reason = "tiff frame " + Num(i + 1) + " of " + Num(count) + " is incomplete";
            return false;
        }
        frames.push_back({bitmap.Width(), bitmap.Height()});
    }
    return true;
}

// The names of the XObjects a content stream paints ("/name Do"), in order.
class PaintedNames : public QPDFObjectHandle::ParserCallbacks {
public:
    void handleObject(QPDFObjectHandle obj) override {
        if (obj.isOperator() && obj.getOperatorValue() == "Do") {
            if (last_.isName()) names.push_back(last_.getName());
        }
        last_ = obj;
    }
    void handleEOF() override {}
    std::vector<std::string> names;

private:
    QPDFObjectHandle last_;
};

// The size of the one image a page paints: width -1 when it paints none, width < -1 (minus the
// count, minus 2) when it paints more than one.
FrameSize PaintedImage(QPDFPageObjectHelper& page) {
    PaintedNames painted;
    page.parseContents(&painted);
    QPDFObjectHandle xobjects = page.getAttribute("/Resources", false);
    if (xobjects.isDictionary()) xobjects = xobjects.getKey("/XObject");
    std::vector<QPDFObjectHandle> images;
    for (const std::string& name : painted.names) {
        if (!xobjects.isDictionary()) continue;
        QPDFObjectHandle x = xobjects.getKey(name);
        if (x.isStream() && x.getDict().getKey("/Subtype").isNameAndEquals("/Image")) images.push_back(x);
    }
    if (images.empty()) return {-1, -1};
    if (images.size() > 1) return {-static_cast<int32_t>(images.size()) - 2, 0};
    QPDFObjectHandle dict = images.front().getDict();
    QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height");
    if (!w.isInteger() || !h.isInteger()) return {-1, -1};
    return {static_cast<int32_t>(w.getIntValue()), static_cast<int32_t>(h.getIntValue())};
}

std::string FirstWarning(QPDF& pdf) {
    std::vector<QPDFExc> w = pdf.getWarnings();
    return w.empty() ? std::string("unknown") : std::string(w.front().what());
}

}  // namespace

PdfCoverVerdict PdfCoversTiff(std::span<const uint8_t> tiff, std::span<const uint8_t> pdf) {
    PdfCoverVerdict v;
    if (pdf.empty()) {
        v.reason = "pdf is empty";
        return v;
    }
    std::vector<FrameSize> frames;
    try {
        if (!JudgeFrames(tiff, frames, v.reason)) return v;
    } catch (const std::exception& e) {
        v.reason = std::string("tiff cannot be read: ") + e.what();
        return v;
    }

    std::vector<FrameSize> pages;
    try {
        QPDF q;
        q.setSuppressWarnings(true);
        q.setAttemptRecovery(false);
        q.processMemoryFile("pdf", reinterpret_cast<const char*>(pdf.data()), pdf.size());
        // Read the whole file and decode its streams into nothing, as a check of it does.
        {
            QPDFWriter w(q);
            Pl_Discard discard;
            w.setOutputPipeline(&discard);
            w.setDecodeLevel(qpdf_dl_all);
            w.write();
        }
        if (q.anyWarnings()) {
            v.reason = "pdf opens with warnings: " + FirstWarning(q);
            return v;
        }
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(q).getAllPages()) pages.push_back(PaintedImage(page));
        if (q.anyWarnings()) {
            v.reason = "pdf opens with warnings: " + FirstWarning(q);
            return v;
        }
    } catch (const std::exception& e) {
        v.reason = std::string("pdf does not open: ") + e.what();
        return v;
    }

    if (pages.size() != frames.size()) {
        v.reason = "pdf has " + Num(static_cast<int64_t>(pages.size())) + " pages, tiff has " +
                   Num(static_cast<int64_t>(frames.size())) + " frames";
        return v;
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        const FrameSize& p = pages[i];
        const FrameSize& f = frames[i];
        if (p.width == -1) {
            v.reason = "pdf page " + Num(static_cast<int64_t>(i + 1)) + " paints no image";
            return v;
        }
        if (p.width < -1) {
            v.reason = "pdf page " + Num(static_cast<int64_t>(i + 1)) + " has " + Num(-p.width - 2) +
                       " images, not one";
            return v;
        }
        if (p.width != f.width || p.height != f.height) {
            v.reason = "pdf page " + Num(static_cast<int64_t>(i + 1)) + " image is " + Num(p.width) + "x" +
                       Num(p.height) + ", tiff frame is " + Num(f.width) + "x" + Num(f.height);
            return v;
        }
    }
    v.covers = true;
    v.reason = "covered";
    return v;
}
