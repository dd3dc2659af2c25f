#include "imaging/pdfcover.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "imaging/imageio.h"
#include "imaging/pdfwriter.h"
#include "imaging/tiffccitt.h"
#include "imaging/tiffjpeg.h"
#include "imaging/tiffread.h"
#include "platform/image/imgbitmap.h"
#include "platform/image/imgparams.h"
#include "platform/image/imgprogress.h"
#include "platform/image/imgstream.h"

namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// Thrown inside the proof with the reason the PDF does not show the TIFF.
struct NotShown : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// The page side: what each page paints.

// The one image a page paints, found from its content stream: the operators allowed around it
// only place it (q, Q, cm) or set state that paints nothing.
struct PaintedPage {
    QPDFObjectHandle image;  // null when the page does not paint exactly one image
    std::string fault;       // why not
};

class PaintedContent : public QPDFObjectHandle::ParserCallbacks {
public:
    void handleObject(QPDFObjectHandle obj) override {
        if (obj.isInlineImage()) {
            ++inlineImages;
            operands_.clear();
            return;
        }
        if (!obj.isOperator()) {
            operands_.push_back(obj);
            return;
        }
        const std::string op = obj.getOperatorValue();
        if (op == "q") {
            stack_.push_back(ctm_);
        } else if (op == "Q") {
            if (!stack_.empty()) {
                ctm_ = stack_.back();
                stack_.pop_back();
            }
        } else if (op == "cm") {
            std::array<double, 6> m{};
            bool ok = operands_.size() == 6;
            for (size_t i = 0; ok && i < 6; ++i) {
                ok = operands_[i].isNumber();
                if (ok) m[i] = operands_[i].getNumericValue();
            }
            if (!ok) {
                if (other.empty()) other = "cm";
            } else {
                const std::array<double, 6> c = ctm_;
                ctm_ = {m[0] * c[0] + m[1] * c[2], m[0] * c[1] + m[1] * c[3], m[2] * c[0] + m[3] * c[2],
                        m[2] * c[1] + m[3] * c[3], m[4] * c[0] + m[5] * c[2] + c[4], m[4] * c[1] + m[5] * c[3] + c[5]};
            }
        } else if (op == "Do") {
            if (operands_.size() == 1 && operands_[0].isName()) {
                names.push_back(operands_[0].getName());
                determinants.push_back(ctm_[0] * ctm_[3] - ctm_[1] * ctm_[2]);
            } else if (other.empty()) {
                other = "Do";
            }
        } else if (op == "gs") {
            if (operands_.size() == 1 && operands_[0].isName())
                states.push_back(operands_[0].getName());
            else if (other.empty())
                other = "gs";
        } else if (!IsStateOnly(op)) {
            if (other.empty()) other = op;
        }
        operands_.clear();
    }
    void handleEOF() override {}

    std::vector<std::string> names;    // the XObjects painted, in order
    std::vector<double> determinants;  // of the transformation each was painted with
    std::vector<std::string> states;   // the graphics-state dictionaries set (gs)
    int inlineImages = 0;
    std::string other;  // the first operator that paints something else (or is malformed)

private:
    static bool IsStateOnly(const std::string& op) {
        static const char* const ops[] = {"w", "J", "j", "M", "d", "ri", "i", "g", "G", "rg", "RG", "k", "K",
                                          "cs", "CS", "sc", "SC", "scn", "SCN", "BX", "EX", "MP", "DP", "BMC",
                                          "BDC", "EMC"};
        for (const char* o : ops)
            if (op == o) return true;
        return false;
    }
    std::vector<QPDFObjectHandle> operands_;
    std::array<double, 6> ctm_{1, 0, 0, 1, 0, 0};
    std::vector<std::array<double, 6>> stack_;
};

// A graphics-state dictionary that changes nothing of what the image shows but its opacity (a
// translucent image still shows its pixels).
bool OpacityOnly(QPDFObjectHandle gs) {
    if (!gs.isDictionary()) return false;
    for (const std::string& k : gs.getKeys()) {
        QPDFObjectHandle v = gs.getKey(k);
        if (k == "/Type") continue;
        if ((k == "/CA" || k == "/ca") && v.isNumber() && v.getNumericValue() > 0) continue;
        if (k == "/BM" && (v.isNameAndEquals("/Normal") || v.isNameAndEquals("/Compatible"))) continue;
        return false;
    }
    return true;
}

PaintedPage FindPaintedImage(QPDFPageObjectHelper& page) {
    PaintedPage out;
    PaintedContent painted;
    page.parseContents(&painted);
    QPDFObjectHandle resources = page.getAttribute("/Resources", false);
    QPDFObjectHandle xobjects = resources;
    if (xobjects.isDictionary()) xobjects = xobjects.getKey("/XObject");
    QPDFObjectHandle states = resources.isDictionary() ? resources.getKey("/ExtGState") : QPDFObjectHandle::newNull();
    for (const std::string& name : painted.states) {
        if (!states.isDictionary() || !OpacityOnly(states.getKey(name))) {
            out.fault = "paints more than its image (graphics state " + name + ")";
            return out;
        }
    }
    std::vector<QPDFObjectHandle> images;
    for (size_t i = 0; i < painted.names.size(); ++i) {
        QPDFObjectHandle x = xobjects.isDictionary() ? xobjects.getKey(painted.names[i]) : QPDFObjectHandle::newNull();
        if (!x.isStream() || !x.getDict().getKey("/Subtype").isNameAndEquals("/Image")) {
            out.fault = "paints " + painted.names[i] + ", which is no image";
            return out;
        }
        if (!(std::fabs(painted.determinants[i]) > 1e-9)) {
            out.fault = "paints its image with no area";
            return out;
        }
        images.push_back(x);
    }
    const size_t count = images.size() + static_cast<size_t>(painted.inlineImages);
    if (count == 0) {
        out.fault = "paints no image";
    } else if (count > 1) {
        out.fault = "has " + Num(static_cast<int64_t>(count)) + " images, not one";
    } else if (painted.inlineImages) {
        out.fault = "paints an inline image";
    } else if (!painted.other.empty()) {
        out.fault = "paints more than its image (operator " + painted.other + ")";
    } else {
        out.image = images.front();
    }
    return out;
}

// The decoded samples of a page image as shown: 1 bit per pixel (1 = white) or 8 bits per
// sample, grey or red-green-blue, the Decode array already applied.
struct PageSamples {
    int32_t width = 0, height = 0;
    int components = 1;  // 1 or 3
    int bits = 8;        // 1 or 8
    bool lossy = false;  // DCTDecode
    size_t rowBytes = 0;
    std::vector<uint8_t> data;
    const uint8_t* Row(int32_t y) const { return data.data() + static_cast<size_t>(y) * rowBytes; }
};

// Collects decoded bytes up to a cap (the size the image's dictionary declares), so a stream
// that inflates to far more cannot make the proof allocate it.
class CappedBuffer : public Pipeline {
public:
    CappedBuffer(std::vector<uint8_t>& out, size_t cap) : Pipeline("proof", nullptr), out_(out), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override {
        const size_t take = std::min(len, cap_ - std::min(cap_, out_.size()));
        out_.insert(out_.end(), data, data + take);
        if (take < len) overflow = true;
    }
    void finish() override {}
    bool overflow = false;

private:
    std::vector<uint8_t>& out_;
    size_t cap_;
};

int64_t IntKey(QPDFObjectHandle dict, const char* key, int64_t def) {
    if (!dict.isDictionary()) return def;
    QPDFObjectHandle v = dict.getKey(key);
    return v.isInteger() ? v.getIntValue() : def;
}

bool BoolKey(QPDFObjectHandle dict, const char* key, bool def) {
    if (!dict.isDictionary()) return def;
    QPDFObjectHandle v = dict.getKey(key);
    return v.isBool() ? v.getBoolValue() : def;
}

std::vector<std::string> Filters(QPDFObjectHandle dict) {
    std::vector<std::string> out;
    QPDFObjectHandle f = dict.getKey("/Filter");
    if (f.isName()) {
        out.push_back(f.getName());
    } else if (f.isArray()) {
        for (int i = 0; i < f.getArrayNItems(); ++i) {
            QPDFObjectHandle n = f.getArrayItem(i);
            if (!n.isName()) throw NotShown("image has a filter that is no name");
            out.push_back(n.getName());
        }
    } else if (!f.isNull()) {
        throw NotShown("image has a filter that is no name");
    }
    return out;
}

// The one DecodeParms dictionary of a single-filter image (null when there is none).
QPDFObjectHandle OnlyParms(QPDFObjectHandle dict) {
    QPDFObjectHandle p = dict.getKey("/DecodeParms");
    if (p.isArray()) p = p.getArrayNItems() == 1 ? p.getArrayItem(0) : QPDFObjectHandle::newNull();
    return p;
}

uint64_t BitsAt(std::span<const uint8_t> d, uint64_t pos, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) {
        const uint64_t byte = pos >> 3;
        const int bit = byte < d.size() ? (d[byte] >> (7 - (pos & 7))) & 1 : 0;
        v = (v << 1) | static_cast<uint64_t>(bit);
    }
    return v;
}

// Zero bits from pos (at most 64 counted).
int ZerosAt(std::span<const uint8_t> d, uint64_t pos) {
    int n = 0;
    while (n < 64 && (pos >> 3) < d.size() && BitsAt(d, pos, 1) == 0) ++n, ++pos;
    return n;
}

// The parameters of a CCITT fax image the decoder follows.
struct CcittParms {
    int64_t k = 0, columns = 1728, rows = 0;
    bool blackIs1 = false, byteAlign = false;
};

CcittParms ReadCcittParms(QPDFObjectHandle parms) {
    CcittParms p;
    p.k = IntKey(parms, "/K", 0);
    p.columns = IntKey(parms, "/Columns", 1728);
    p.rows = IntKey(parms, "/Rows", 0);
    p.blackIs1 = BoolKey(parms, "/BlackIs1", false);
    p.byteAlign = BoolKey(parms, "/EncodedByteAlign", false);
    return p;
}

// A CCITT fax image through the project's own decoder; every row must decode whole. The rows
// come out as the decoder writes them (1 = white) and are turned to samples as BlackIs1 says.
// Returns the most rows coded two-dimensionally one after the other (mixed coding, K > 0).
int64_t DecodeCcitt(std::span<const uint8_t> data, const CcittParms& p, PageSamples& s) {
    const int64_t k = p.k, columns = p.columns, rows = p.rows;
    const bool blackIs1 = p.blackIs1, byteAlign = p.byteAlign;
    if (columns != s.width) throw NotShown("fax image has " + Num(columns) + " columns, not " + Num(s.width));
    if (rows > 0 && rows != s.height) throw NotShown("fax image has " + Num(rows) + " rows, not " + Num(s.height));
    const uint32_t w = static_cast<uint32_t>(s.width);
    // The reference row is kept as its changing elements from row to row (a fresh state is the
    // white row before the first).
    TCcittRowState state;
    const uint64_t total = 8 * uint64_t(data.size());
    uint64_t pos = 0;
    int64_t run2D = 0, longest2D = 0;
    for (int32_t y = 0; y < s.height; ++y) {
        std::span<uint8_t> row(s.data.data() + static_cast<size_t>(y) * s.rowBytes, s.rowBytes);
        if (byteAlign) {
            // Lines begin on a byte boundary; an end-of-line code before the line keeps its
            // zero fill bits and is read by the decoder.
            const uint64_t aligned = (pos + 7) & ~uint64_t(7);
            if (!(k >= 0 && ZerosAt(data, pos) >= 11)) pos = aligned;
        }
        if (pos >= total) throw NotShown("fax image ends at row " + Num(y + 1) + " of " + Num(s.height));
        TCcittRowResult r;
        bool twoD = false;
        if (k < 0) {
            r = CcittDecodeRow(row, data, w, state, pos, TFillOrder::MsbFirst, TCcittEol::NoFill, true);
        } else if (k == 0) {
            r = CcittDecodeRow(row, data, w, state, pos, TFillOrder::MsbFirst, TCcittEol::FillBits, false);
        } else if (const int zeros = ZerosAt(data, pos); zeros >= 11) {
            // An end-of-line code and its tag bit: the decoder reads both.
            twoD = zeros < 64 && BitsAt(data, pos + uint64_t(zeros) + 1, 1) == 0;
            r = CcittDecodeRow(row, data, w, state, pos, TFillOrder::MsbFirst, TCcittEol::FillBits, true);
        } else if (BitsAt(data, pos, 1) == 1) {
            r = CcittDecodeRow(row, data, w, state, pos + 1, TFillOrder::MsbFirst, TCcittEol::FillBits, false);
            state.Ref.swap(state.Cur);  // the row just decoded is the next one's reference
        } else {
            twoD = true;
            r = CcittDecodeRow(row, data, w, state, pos + 1, TFillOrder::MsbFirst, TCcittEol::FillBits, true);
        }
        run2D = twoD ? run2D + 1 : 0;
        longest2D = std::max(longest2D, run2D);
        if (!r.Complete) throw NotShown("fax image does not decode whole (row " + Num(y + 1) + ")");
        if (r.BitPos <= pos) throw NotShown("fax image does not decode whole (row " + Num(y + 1) + ")");
        pos = r.BitPos;
        if (blackIs1)
            for (uint8_t& b : row) b = static_cast<uint8_t>(~b);
    }
    return longest2D;
}

void DecodeJpeg(std::span<const uint8_t> data, PageSamples& s) {
    TTiffJpegDecoder jpeg;
    bool sized = true;
    TTiffJpegDecoder::TResult r =
        jpeg.Decode(data, TTiffJpegDecoder::TColour::Auto, [&](int32_t y, const uint8_t* row, int32_t w, int32_t c) {
            if (w != s.width || c != s.components || y >= s.height) {
                sized = false;
                return false;
            }
            std::memcpy(s.data.data() + static_cast<size_t>(y) * s.rowBytes, row, s.rowBytes);
            return true;
        });
    if (!sized || r.Width != s.width || r.Height != s.height || r.Components != s.components)
        throw NotShown("JPEG image is not " + Num(s.width) + "x" + Num(s.height) + " with " + Num(s.components) +
                       " components");
    if (r.Failed || r.Damaged || r.Rows != s.height) throw NotShown("JPEG image does not decode whole");
}

// Decodes one image stream as its dictionary declares it.
PageSamples DecodeImage(QPDFObjectHandle image) {
    QPDFObjectHandle dict = image.getDict();
    PageSamples s;
    s.width = static_cast<int32_t>(IntKey(dict, "/Width", -1));
    s.height = static_cast<int32_t>(IntKey(dict, "/Height", -1));
    if (s.width <= 0 || s.height <= 0) throw NotShown("image has no size");
    if (BoolKey(dict, "/ImageMask", false)) throw NotShown("image is an image mask");
    if (!dict.getKey("/Mask").isNull()) throw NotShown("image is masked");
    QPDFObjectHandle cs = dict.getKey("/ColorSpace");
    if (cs.isNameAndEquals("/DeviceGray"))
        s.components = 1;
    else if (cs.isNameAndEquals("/DeviceRGB"))
        s.components = 3;
    else
        throw NotShown("image has a colour space other than DeviceGray or DeviceRGB");
    const std::vector<std::string> filters = Filters(dict);
    const bool ccitt = filters.size() == 1 && filters[0] == "/CCITTFaxDecode";
    const bool dct = filters.size() == 1 && filters[0] == "/DCTDecode";
    const int64_t bpc = IntKey(dict, "/BitsPerComponent", ccitt ? 1 : -1);
    if (!(bpc == 8 || (bpc == 1 && s.components == 1))) throw NotShown("image has " + Num(bpc) + " bits per sample");
    s.bits = static_cast<int>(bpc);
    if ((ccitt && s.bits != 1) || (dct && s.bits != 8)) throw NotShown("image's bits do not fit its filter");
    s.lossy = dct;
    s.rowBytes = s.bits == 1 ? (static_cast<size_t>(s.width) + 7) / 8 : static_cast<size_t>(s.width) * s.components;
    const uint64_t bytes = uint64_t(s.rowBytes) * uint64_t(s.height);
    if (bytes > uint64_t(tiffcaps::MaxBlockBytes)) throw NotShown("image is too large");

    // The Decode array: the default, or the default inverted.
    bool invert = false;
    QPDFObjectHandle decode = dict.getKey("/Decode");
    if (decode.isArray()) {
        if (decode.getArrayNItems() != 2 * s.components) throw NotShown("image has a Decode array it does not use");
        for (int i = 0; i < decode.getArrayNItems(); i += 2) {
            QPDFObjectHandle a = decode.getArrayItem(i), b = decode.getArrayItem(i + 1);
            if (!a.isNumber() || !b.isNumber()) throw NotShown("image has a Decode array it does not use");
            const double lo = a.getNumericValue(), hi = b.getNumericValue();
            const bool inv = lo == 1 && hi == 0;
            if (!(inv || (lo == 0 && hi == 1)) || (i > 0 && inv != invert)) throw NotShown("image has a Decode array it does not use");
            invert = inv;
        }
    } else if (!decode.isNull()) {
        throw NotShown("image has a Decode array it does not use");
    }

    if (ccitt || dct) {
        s.data.assign(static_cast<size_t>(bytes), 0);
        std::shared_ptr<Buffer> raw = image.getRawStreamData();
        std::span<const uint8_t> data(raw->getBuffer(), raw->getSize());
        if (ccitt)
            DecodeCcitt(data, ReadCcittParms(OnlyParms(dict)), s);
        else
            DecodeJpeg(data, s);
    } else {
        for (const std::string& f : filters)
            if (f != "/FlateDecode" && f != "/LZWDecode" && f != "/RunLengthDecode" && f != "/ASCIIHexDecode" &&
                f != "/ASCII85Decode")
                throw NotShown("image uses the filter " + f);
        s.data.reserve(static_cast<size_t>(bytes));
        CappedBuffer out(s.data, static_cast<size_t>(bytes));
        bool attempted = false;
        const bool ok = image.pipeStreamData(&out, &attempted, 0, qpdf_dl_specialized, true);
        if (!ok || (!filters.empty() && !attempted)) throw NotShown("image does not decode");
        if (s.data.size() < bytes) throw NotShown("image holds fewer samples than its size");
    }
    if (invert)
        for (uint8_t& b : s.data) b = static_cast<uint8_t>(s.bits == 1 ? ~b : 255 - b);
    return s;
}

// ---------------------------------------------------------------------------------------------
// The frame side and the comparison.

// One decoded frame: px1g (1 = white) as it is, everything else as 24-bit colour (blue, green,
// red in memory), the conversion the PDF writer makes.
struct Frame {
    TImgBitmap bitmap;
    std::unique_ptr<TImgMask> alpha;  // real alpha only
};

void DecodeFrame(TImgMemoryView& view, int32_t index, int32_t count, TTiffChainIndex& chain, Frame& f) {
    const std::string which = "tiff frame " + Num(index + 1) + " of " + Num(count);
    TImgBitmap bitmap;
    TImageParams params;
    params.ImageIndex = index;
    params.TIFF_ImageIndex = index;
    bool abort = false;
    TProgressRec progress;
    progress.Aborting = &abort;
    TTiffReadOptions opts;
    opts.Chain = &chain;
    int32_t n = 0;
    view.Seek(0);
    ReadTiffImage(&bitmap, view, n, params, progress, f.alpha, opts);
    if (abort || bitmap.IsEmpty()) throw NotShown(which + " is refused by the reader");
    if (params.TIFF_FrameIncomplete) throw NotShown(which + " is incomplete");
    if (f.alpha && (f.alpha->IsEmpty() || f.alpha->Full)) f.alpha.reset();
    if (bitmap.PixelFormat() == px1g || bitmap.PixelFormat() == px24RGB) {
        f.bitmap = std::move(bitmap);
    } else if (!ImgConvertToRGB24(bitmap, f.bitmap)) {
        throw NotShown(which + " cannot be held in memory");
    }
}

inline bool FrameBit(const uint8_t* row, int32_t x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

// The frame's pixel x of a row in red, green, blue.
inline void FramePixel(const TImgBitmap& b, const uint8_t* row, int32_t x, uint8_t* rgb) {
    if (b.PixelFormat() == px1g) {
        rgb[0] = rgb[1] = rgb[2] = FrameBit(row, x) ? 255 : 0;
    } else {
        rgb[0] = row[3 * x + 2];
        rgb[1] = row[3 * x + 1];
        rgb[2] = row[3 * x];
    }
}

inline void PagePixel(const PageSamples& s, const uint8_t* row, int32_t x, uint8_t* rgb) {
    if (s.bits == 1) {
        rgb[0] = rgb[1] = rgb[2] = FrameBit(row, x) ? 255 : 0;
    } else if (s.components == 1) {
        rgb[0] = rgb[1] = rgb[2] = row[x];
    } else {
        rgb[0] = row[3 * x];
        rgb[1] = row[3 * x + 1];
        rgb[2] = row[3 * x + 2];
    }
}

std::string Where(int32_t x, int32_t y) { return " at " + Num(x) + "," + Num(y); }

// Whether the page's samples show the frame; `page` is 1-based for the reason.
void CompareShown(const TImgBitmap& b, const PageSamples& s, int64_t page) {
    const std::string on = "pdf page " + Num(page);
    const int32_t w = b.Width(), h = b.Height();
    if (s.width != w || s.height != h)
        throw NotShown(on + " image is " + Num(s.width) + "x" + Num(s.height) + ", tiff frame is " + Num(w) + "x" + Num(h));
    if (b.PixelFormat() == px1g && s.bits == 1) {
        const size_t full = static_cast<size_t>(w) / 8;
        const uint8_t tailMask = static_cast<uint8_t>(0xFF00 >> (w & 7));
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* a = b.Scanline(y);
            const uint8_t* p = s.Row(y);
            if (std::memcmp(a, p, full) != 0 || ((w & 7) && ((a[full] ^ p[full]) & tailMask)))
                throw NotShown(on + " shows other pixels than tiff frame " + Num(page) + " (row " + Num(y + 1) + ")");
        }
        return;
    }
    // Pixel by pixel in red, green and blue (a grey page as its grey value in all three): a
    // lossless page exactly, a JPEG page by the mean absolute difference per sample over every
    // 8 x 8 block and over the page.
    const int32_t blocksAcross = (w + 7) / 8;
    std::vector<uint64_t> sums(static_cast<size_t>(blocksAcross), 0);
    uint64_t total = 0;
    uint8_t fp[3], pp[3];
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* fr = b.Scanline(y);
        const uint8_t* pr = s.Row(y);
        for (int32_t x = 0; x < w; ++x) {
            FramePixel(b, fr, x, fp);
            PagePixel(s, pr, x, pp);
            const uint32_t d = static_cast<uint32_t>(std::abs(fp[0] - pp[0]) + std::abs(fp[1] - pp[1]) + std::abs(fp[2] - pp[2]));
            if (d && !s.lossy) throw NotShown(on + " shows other pixels than tiff frame " + Num(page) + Where(x, y));
            sums[static_cast<size_t>(x / 8)] += d;
        }
        if (y % 8 == 7 || y == h - 1) {
            const int32_t blockRows = y % 8 + 1;
            for (int32_t bx = 0; bx < blocksAcross; ++bx) {
                const int32_t cols = std::min(8, w - bx * 8);
                const double mad = double(sums[static_cast<size_t>(bx)]) / (3.0 * cols * blockRows);
                if (mad > kJpegBlockBound)
                    throw NotShown(on + " shows another picture than tiff frame " + Num(page) + Where(bx * 8, y - blockRows + 1));
                total += sums[static_cast<size_t>(bx)];
                sums[static_cast<size_t>(bx)] = 0;
            }
        }
    }
    const double mean = double(total) / (3.0 * double(w) * double(h));
    if (mean > kJpegPageBound) throw NotShown(on + " differs from tiff frame " + Num(page) + " on the whole");
}

// A soft mask must hold the frame's alpha exactly (a mask can hide what the page's samples
// hold); a page without one shows every pixel of the frame.
void CompareAlpha(const Frame& f, QPDFObjectHandle image, int64_t page) {
    QPDFObjectHandle smask = image.getDict().getKey("/SMask");
    const std::string on = "pdf page " + Num(page);
    if (smask.isNull()) return;
    if (!smask.isStream()) throw NotShown(on + " has a soft mask that is no image");
    if (!f.alpha) throw NotShown(on + " has a soft mask tiff frame " + Num(page) + " does not have");
    PageSamples m = DecodeImage(smask);
    if (m.lossy || m.components != 1 || m.bits != 8 || m.width != f.alpha->Width() || m.height != f.alpha->Height())
        throw NotShown(on + " has a soft mask unlike the transparency of tiff frame " + Num(page));
    for (int32_t y = 0; y < m.height; ++y)
        if (std::memcmp(m.Row(y), f.alpha->Scanline(y), static_cast<size_t>(m.width)) != 0)
            throw NotShown(on + " has a soft mask unlike the transparency of tiff frame " + Num(page));
}

std::string FirstWarning(QPDF& pdf) {
    std::vector<QPDFExc> w = pdf.getWarnings();
    return w.empty() ? std::string("unknown") : std::string(w.front().what());
}

struct FrameSize {
    int32_t width = 0, height = 0;
};

// The frames' sizes as their directories give them, without decoding a pixel.
std::vector<FrameSize> FrameSizes(TImgMemoryView& view, int32_t count, TTiffChainIndex& chain) {
    std::vector<FrameSize> sizes;
    for (int32_t i = 0; i < count; ++i) {
        TImageParams p;
        if (!TiffFrameParameters(view, 0, i, &chain, p))
            throw NotShown("tiff frame " + Num(i + 1) + " of " + Num(count) + " is refused by the reader");
        sizes.push_back({p.Width, p.Height});
    }
    return sizes;
}

PdfCoverVerdict Prove(std::span<const uint8_t> tiff, std::span<const uint8_t> pdf) {
    PdfCoverVerdict v;
    if (pdf.empty()) throw NotShown("pdf is empty");
    TImgMemoryView view(tiff.data(), tiff.size());
    TTiffChainIndex chain;
    int32_t count = 0;
    std::vector<FrameSize> sizes;
    try {
        count = tiff.empty() ? 0 : TiffEnumImages(view);
        if (count <= 0) throw NotShown(tiff.empty() ? "tiff is empty" : "tiff has no frame");
        sizes = FrameSizes(view, count, chain);
    } catch (const NotShown&) {
        throw;
    } catch (const std::exception& e) {
        throw NotShown(std::string("tiff cannot be read: ") + e.what());
    }

    QPDF q;
    std::vector<QPDFObjectHandle> images;
    try {
        q.setSuppressWarnings(true);
        q.setAttemptRecovery(false);
        q.processMemoryFile("pdf", reinterpret_cast<const char*>(pdf.data()), pdf.size());
        // Read every object of the file into nothing, as a check of it does; the images are
        // decoded below, once.
        {
            QPDFWriter w(q);
            Pl_Discard discard;
            w.setOutputPipeline(&discard);
            w.setDecodeLevel(qpdf_dl_none);
            w.write();
        }
        if (q.anyWarnings()) throw NotShown("pdf opens with warnings: " + FirstWarning(q));
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(q).getAllPages();
        if (pages.size() != sizes.size())
            throw NotShown("pdf has " + Num(static_cast<int64_t>(pages.size())) + " pages, tiff has " +
                           Num(static_cast<int64_t>(sizes.size())) + " frames");
        for (size_t i = 0; i < pages.size(); ++i) {
            PaintedPage p = FindPaintedImage(pages[i]);
            const std::string on = "pdf page " + Num(static_cast<int64_t>(i + 1));
            if (!p.image.isStream()) throw NotShown(on + " " + p.fault);
            const int64_t w = IntKey(p.image.getDict(), "/Width", -1), h = IntKey(p.image.getDict(), "/Height", -1);
            const FrameSize& f = sizes[i];
            // A frame turned by its orientation shows its size turned.
            if (!((w == f.width && h == f.height) || (w == f.height && h == f.width)))
                throw NotShown(on + " image is " + Num(w) + "x" + Num(h) + ", tiff frame is " + Num(f.width) + "x" +
                               Num(f.height));
            images.push_back(p.image);
        }
        if (q.anyWarnings()) throw NotShown("pdf opens with warnings: " + FirstWarning(q));
    } catch (const NotShown&) {
        throw;
    } catch (const std::exception& e) {
        throw NotShown(std::string("pdf does not open: ") + e.what());
    }

    // Frame by frame: one frame and one page image in memory at a time.
    for (int32_t i = 0; i < count; ++i) {
        Frame frame;
        try {
            DecodeFrame(view, i, count, chain, frame);
        } catch (const NotShown&) {
            throw;
        } catch (const std::exception& e) {
            throw NotShown("tiff frame " + Num(i + 1) + " of " + Num(count) + " cannot be read: " + e.what());
        }
        PageSamples samples;
        try {
            samples = DecodeImage(images[static_cast<size_t>(i)]);
        } catch (const NotShown& e) {
            throw NotShown("pdf page " + Num(i + 1) + " " + e.what());
        } catch (const std::exception& e) {
            throw NotShown("pdf page " + Num(i + 1) + " image does not decode: " + e.what());
        }
        CompareShown(frame.bitmap, samples, i + 1);
        try {
            CompareAlpha(frame, images[static_cast<size_t>(i)], i + 1);
        } catch (const NotShown&) {
            throw;
        } catch (const std::exception& e) {
            throw NotShown("pdf page " + Num(i + 1) + " soft mask does not decode: " + e.what());
        }
    }
    if (q.anyWarnings()) throw NotShown("pdf opens with warnings: " + FirstWarning(q));
    v.covers = true;
    v.reason = "covered";
    return v;
}

}  // namespace

namespace {

uint8_t ReversedBits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The marker segments of a JPEG stream before its first scan: whether one is an Adobe (APP14)
// segment; false also when the segments cannot be walked.
bool JpegHeaderWalks(const std::vector<uint8_t>& d, bool& adobe) {
    adobe = false;
    size_t pos = 2;
    while (pos + 4 <= d.size()) {
        if (d[pos] != 0xFF) return false;
        const uint8_t marker = d[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        if (marker == 0xDA) return true;
        const size_t len = size_t(d[pos + 2]) << 8 | d[pos + 3];
        if (len < 2) return false;
        if (marker == 0xEE) adobe = true;
        pos += 2 + len;
    }
    return false;
}

// The strip's JPEG stream made whole: the shared tables put in after its start-of-image marker
// and, for RGB samples, an Adobe segment saying the components are not YCbCr.
bool WholeJpegStream(const TTiffStoredStrip& strip, bool rgb, std::vector<uint8_t>& out) {
    const std::vector<uint8_t>& d = strip.Data;
    const std::vector<uint8_t>& t = strip.JPEGTables;
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    static const uint8_t kAdobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64,
                                     0x00, 0x00, 0x00, 0x00, 0x00};
    size_t tables = 0;
    if (!t.empty()) {
        if (t.size() < 4 || t[0] != 0xFF || t[1] != 0xD8 || t[t.size() - 2] != 0xFF || t[t.size() - 1] != 0xD9)
            return false;
        tables = t.size() - 4;
    }
    out.clear();
    out.reserve(d.size() + tables + sizeof kAdobe);
    out.insert(out.end(), d.begin(), d.begin() + 2);
    if (rgb) out.insert(out.end(), std::begin(kAdobe), std::end(kAdobe));
    if (tables) out.insert(out.end(), t.begin() + 2, t.end() - 2);
    out.insert(out.end(), d.begin() + 2, d.end());
    bool adobe = false;
    if (!JpegHeaderWalks(out, adobe)) return false;
    if (!rgb && adobe) return false;  // the stream says itself what its components are
    if (rgb) {
        // Only the segment put in may say so.
        std::vector<uint8_t> rest(out.begin(), out.begin() + 2);
        rest.insert(rest.end(), out.begin() + 2 + sizeof kAdobe, out.end());
        if (!JpegHeaderWalks(rest, adobe) || adobe) return false;
    }
    return true;
}

void StoredImageShowsFrame(const TTiffStoredStrip& strip, const TImgBitmap& frame, TImgPDFStoredImage& out) {
    if (!strip.Present || frame.IsEmpty() || frame.Width() != strip.Width || frame.Height() != strip.Height ||
        frame.HasAlphaChannel())
        throw NotShown("not stored as one strip");
    PageSamples s;
    s.width = frame.Width();
    s.height = frame.Height();
    if (strip.Compression == 3 || strip.Compression == 4) {
        if (frame.PixelFormat() != px1g || (strip.Photometric != 0 && strip.Photometric != 1))
            throw NotShown("not a bilevel frame");
        out.Kind = TImgPDFStoredImage::TKind::Ccitt;
        out.Data = strip.Data;
        if (strip.FillOrder == 2)
            for (uint8_t& b : out.Data) b = ReversedBits(b);
        // The code's white runs are the frame's white with WhiteIsZero, its black with BlackIsZero.
        out.BlackIs1 = strip.Photometric == 1;
        out.EncodedByteAlign = false;  // end-of-line codes, with or without fill bits before them
        CcittParms p;
        p.k = strip.Compression == 4 ? -1 : (strip.T4Options & 1) ? 1 : 0;
        p.columns = s.width;
        p.rows = s.height;
        p.blackIs1 = out.BlackIs1;
        if (p.k < 0 && !(strip.T4Options & 4)) {
            // Group 4 without fill bits: the reader decoded the frame from these very bits with
            // the calls the proof makes for K -1, so the frame it decoded whole is what the
            // page shows.
            out.K = -1;
            return;
        }
        s.components = 1;
        s.bits = 1;
        s.rowBytes = (static_cast<size_t>(s.width) + 7) / 8;
        s.data.assign(s.rowBytes * static_cast<size_t>(s.height), 0);
        const int64_t longest2D = DecodeCcitt(out.Data, p, s);
        // Mixed coding: at most K - 1 two-dimensional rows follow a one-dimensional one.
        out.K = p.k > 0 ? static_cast<int32_t>(std::min<int64_t>(longest2D + 1, INT32_MAX)) : static_cast<int32_t>(p.k);
        CompareShown(frame, s, 1);
        return;
    }
    if (strip.Compression != 7) throw NotShown("not a stored code");
    const bool rgb = strip.Photometric == 2 && strip.SamplesPerPixel == 3;
    const bool ycbcr = strip.Photometric == 6 && strip.SamplesPerPixel == 3;
    const bool grey = strip.Photometric == 1 && strip.SamplesPerPixel == 1;
    if (!(rgb || ycbcr || grey) || strip.BitsPerSample != 8) throw NotShown("not a JPEG colour space");
    out.Kind = TImgPDFStoredImage::TKind::Jpeg;
    out.Grey = grey;
    if (!WholeJpegStream(strip, rgb, out.Data)) throw NotShown("not a whole JPEG stream");
    s.components = grey ? 1 : 3;
    s.bits = 8;
    s.lossy = true;
    s.rowBytes = static_cast<size_t>(s.width) * static_cast<size_t>(s.components);
    s.data.assign(s.rowBytes * static_cast<size_t>(s.height), 0);
    DecodeJpeg(out.Data, s);
    if (frame.PixelFormat() == px24RGB || frame.PixelFormat() == px1g) {
        CompareShown(frame, s, 1);
    } else {
        TImgBitmap rgb24;
        if (!ImgConvertToRGB24(frame, rgb24)) throw NotShown("frame cannot be held in memory");
        CompareShown(rgb24, s, 1);
    }
}

}  // namespace

bool PdfStoredImageForFrame(const TTiffStoredStrip& strip, const TImgBitmap& frame, TImgPDFStoredImage& out) {
    try {
        StoredImageShowsFrame(strip, frame, out);
        return true;
    } catch (const NotShown&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

PdfCoverVerdict PdfShowsTiffFrames(std::span<const uint8_t> tiff, std::span<const uint8_t> pdf) {
    try {
        return Prove(tiff, pdf);
    } catch (const NotShown& e) {
        return {false, e.what()};
    } catch (const std::bad_alloc&) {
        return {false, "the proof needs more memory than there is"};
    } catch (const std::exception& e) {
        return {false, std::string("the proof failed: ") + e.what()};
    }
}
