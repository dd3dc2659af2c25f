#include "imaging/pdfcover.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ORV_PROOF_AVX2 1
#endif

#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "imaging/imageio.h"
#include "imaging/lzwcodec.h"
#include "imaging/pdficc.h"
#include "imaging/pdfwriter.h"
#include "imaging/tiffccitt.h"
#include "imaging/tiffjpeg.h"
#include "imaging/tiffread.h"
#include "platform/image/imgbitmap.h"
#include "platform/image/imgparams.h"
#include "platform/image/imgprogress.h"
#include "platform/image/imgsettings.h"
#include "platform/image/imgstream.h"

namespace {

std::string Num(int64_t v) { return std::to_string(v); }

// Thrown inside the proof with the reason the PDF does not show the TIFF.
struct NotShown : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// The page as a viewer shows it. A page covers its frame only when every one of these checks
// passes; each throws its own reason (the log line), and whatever a check cannot judge keeps
// the TIFF:
// - document: the catalog shows nothing but its pages (no portfolio, no XFA form);
// - page box: the visible area (the CropBox clipped to the MediaBox) is a box of numbers with an
//   area, /Rotate a multiple of 90, /UserUnit a positive number;
// - defaults: no DefaultGray, DefaultRGB or DefaultCMYK colour space stands in for the image's;
// - annotations: none is shown or printed (one flagged hidden, or neither shown nor printed, is
//   no paint; one without an appearance is still refused, since viewers draw several kinds from
//   their entries alone);
// - content: the page paints exactly one image XObject and nothing else: no path or clip, no
//   text, no shading, no inline image, no other XObject (a form wrapping the image included);
// - graphics state: every ExtGState it sets leaves alpha, blend mode, soft mask and transfer at
//   their defaults;
// - optional content: the image lies in no marked content whose optional content is off in the
//   default configuration, nor has an /OC that is; content a viewer could turn off on its own
//   (membership dictionaries, usage, automatic states) cannot be judged;
// - placement: the image's edges lie on the visible area's (past them by less than half an image
//   sample, so no row or column of the scan is cut away; short of them by at most a point more),
//   at most kMaxShownPixelsPerInch, and it is shown upright, as the frame's rows are stored, or
//   as the frame's Orientation tag turns them;
// - image: no /SMask, /Mask or image mask, no key the proof does not know (/Alternates, /OPI),
//   and a colour space whose samples a viewer shows as DeviceGray or DeviceRGB samples.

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

// n numbers of an array, or false.
template <size_t N>
bool Numbers(QPDFObjectHandle a, std::array<double, N>& out) {
    if (!a.isArray() || a.getArrayNItems() != static_cast<int>(N)) return false;
    for (size_t i = 0; i < N; ++i) {
        QPDFObjectHandle v = a.getArrayItem(static_cast<int>(i));
        if (!v.isNumber()) return false;
        out[i] = v.getNumericValue();
        if (!std::isfinite(out[i])) return false;
    }
    return true;
}

struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

bool ReadBox(QPDFObjectHandle a, Box& b) {
    std::array<double, 4> v{};
    if (!Numbers(a, v)) return false;
    b = {std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
    return true;
}

// Colour spaces whose samples a viewer shows as it shows DeviceGray and DeviceRGB samples.
// Calibrated spaces are painted through their colorimetry, so theirs must be that of the sRGB
// screen a DeviceRGB page is shown on: a white point near D65 (or D50), a gamma near 2.2, and
// for CalRGB primaries near sRGB's in their order (a swapped or flattened matrix shows another
// picture). An ICC profile must carry 1 or 3 components and show its samples within kIccBound.

void CheckWhitePoint(QPDFObjectHandle p, const std::string& what) {
    std::array<double, 3> w{};
    if (!Numbers(p.getKey("/WhitePoint"), w) || std::fabs(w[1] - 1) > 1e-3 || w[0] <= 0 || w[2] <= 0)
        throw NotShown("image's " + what + " colour space has no white point");
    const double x = w[0] / (w[0] + w[1] + w[2]), y = w[1] / (w[0] + w[1] + w[2]);
    const bool d65 = std::hypot(x - 0.3127, y - 0.3290) < 0.02, d50 = std::hypot(x - 0.3457, y - 0.3585) < 0.02;
    if (!d65 && !d50) throw NotShown("image's " + what + " colour space has a white point other than daylight's");
    QPDFObjectHandle black = p.getKey("/BlackPoint");
    std::array<double, 3> b{};
    if (!black.isNull() && (!Numbers(black, b) || b[0] != 0 || b[1] != 0 || b[2] != 0))
        throw NotShown("image's " + what + " colour space has a black point other than black");
}

bool NearScreenGamma(QPDFObjectHandle g) { return g.isNumber() && g.getNumericValue() >= 1.8 && g.getNumericValue() <= 2.6; }

void CheckCalibrated(bool rgb, QPDFObjectHandle p) {
    const std::string what = rgb ? "CalRGB" : "CalGray";
    if (!p.isDictionary()) throw NotShown("image's " + what + " colour space has no parameters");
    CheckWhitePoint(p, what);
    QPDFObjectHandle gamma = p.getKey("/Gamma");
    bool gammaOk = false;
    if (!rgb) {
        gammaOk = NearScreenGamma(gamma);
    } else if (gamma.isArray() && gamma.getArrayNItems() == 3) {
        gammaOk = true;
        for (int i = 0; i < 3; ++i) gammaOk = gammaOk && NearScreenGamma(gamma.getArrayItem(i));
    }
    if (!gammaOk) throw NotShown("image's " + what + " colour space has a gamma far from the screen's 2.2");
    if (!rgb) return;
    std::array<double, 9> m{};
    if (!Numbers(p.getKey("/Matrix"), m)) throw NotShown("image's CalRGB colour space has no matrix of primaries");
    static const double kPrimaries[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
    for (int c = 0; c < 3; ++c) {
        const double X = m[3 * c], Y = m[3 * c + 1], Z = m[3 * c + 2], sum = X + Y + Z;
        if (!(sum > 0) || Y <= 0 || std::hypot(X / sum - kPrimaries[c][0], Y / sum - kPrimaries[c][1]) > 0.03)
            throw NotShown("image's CalRGB colour space has primaries other than red, green and blue's");
    }
}

// The components of an ICC-based colour space whose profile shows its samples as the device
// spaces do (see above).
int IccComponents(QPDFObjectHandle icc) {
    if (!icc.isStream()) throw NotShown("image's ICC colour space has no profile");
    const int64_t n = IntKey(icc.getDict(), "/N", -1);
    if (n != 1 && n != 3) throw NotShown("image's ICC colour space has " + Num(n) + " components");
    std::shared_ptr<Buffer> data = icc.getStreamData(qpdf_dl_generalized);
    if (data->getSize() > uint64_t(tiffcaps::MaxMetadataBytes)) throw NotShown("image's ICC profile is too large");
    const std::string why = IccShowsSamplesAsScreen(data->getBuffer(), data->getSize(), static_cast<int>(n));
    if (!why.empty()) throw NotShown("image's ICC profile does not show its samples as the screen does: " + why);
    return static_cast<int>(n);
}

int ShownComponents(QPDFObjectHandle cs) {
    if (cs.isNameAndEquals("/DeviceGray")) return 1;
    if (cs.isNameAndEquals("/DeviceRGB")) return 3;
    std::string family = cs.isName() ? cs.getName() : "";
    if (cs.isArray() && cs.getArrayNItems() >= 1 && cs.getArrayItem(0).isName()) {
        family = cs.getArrayItem(0).getName();
        if (cs.getArrayNItems() == 2 && (family == "/CalGray" || family == "/CalRGB")) {
            CheckCalibrated(family == "/CalRGB", cs.getArrayItem(1));
            return family == "/CalRGB" ? 3 : 1;
        }
        if (cs.getArrayNItems() == 2 && family == "/ICCBased") return IccComponents(cs.getArrayItem(1));
    }
    throw NotShown("image has a colour space" + (family.empty() ? std::string() : " (" + family + ")") +
                   " whose samples the proof does not judge");
}

// The state of an optional content group or membership dictionary in the document's default
// configuration.
enum class Visible { On, Off, Unsure };

class OptionalContent {
public:
    explicit OptionalContent(QPDF& q) {
        QPDFObjectHandle props = q.getRoot().getKey("/OCProperties");
        if (props.isNull()) return;
        present_ = true;
        QPDFObjectHandle d = props.isDictionary() ? props.getKey("/D") : QPDFObjectHandle::newNull();
        if (!d.isDictionary()) return;  // no default configuration: nothing can be judged
        QPDFObjectHandle as = d.getKey("/AS");
        if (as.isArray() && as.getArrayNItems() > 0) return;  // printing or viewing may switch groups
        QPDFObjectHandle base = d.getKey("/BaseState");
        if (!base.isNull() && !base.isNameAndEquals("/ON") && !base.isNameAndEquals("/OFF")) return;
        baseOn_ = !base.isNameAndEquals("/OFF");
        auto list = [](QPDFObjectHandle a, std::vector<QPDFObjGen>& out) {
            if (!a.isArray()) return a.isNull();
            for (int i = 0; i < a.getArrayNItems(); ++i) out.push_back(a.getArrayItem(i).getObjGen());
            return true;
        };
        QPDFObjectHandle groups = props.getKey("/OCGs");
        judged_ = list(d.getKey("/ON"), on_) && list(d.getKey("/OFF"), off_) && groups.isArray() && list(groups, all_);
    }

    Visible Of(QPDFObjectHandle oc) const {
        if (!present_ || !judged_ || !oc.isDictionary() || !oc.isIndirect()) return Visible::Unsure;
        if (!oc.getKey("/Type").isNameAndEquals("/OCG") || !oc.getKey("/Usage").isNull()) return Visible::Unsure;
        const QPDFObjGen g = oc.getObjGen();
        auto in = [&](const std::vector<QPDFObjGen>& v) { return std::find(v.begin(), v.end(), g) != v.end(); };
        if (!in(all_)) return Visible::Unsure;
        if (in(off_)) return Visible::Off;
        if (in(on_)) return Visible::On;
        return baseOn_ ? Visible::On : Visible::Off;
    }

private:
    bool present_ = false, judged_ = false, baseOn_ = true;
    std::vector<QPDFObjGen> on_, off_, all_;
};

void CheckVisible(Visible v, const std::string& what) {
    if (v == Visible::Off) throw NotShown(what + " is optional content that is off");
    if (v == Visible::Unsure) throw NotShown(what + " is optional content the proof cannot judge");
}

// What a page's content paints, operator by operator: the images it paints (with the
// transformation and the optional content each is painted under), the graphics states it sets,
// and the first operator that paints or clips anything else.
class PaintedContent : public QPDFObjectHandle::ParserCallbacks {
public:
    PaintedContent(const OptionalContent& oc, QPDFObjectHandle properties) : oc_(oc), properties_(properties) {}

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
                Other("cm");
            } else {
                const std::array<double, 6> c = ctm_;
                ctm_ = {m[0] * c[0] + m[1] * c[2], m[0] * c[1] + m[1] * c[3], m[2] * c[0] + m[3] * c[2],
                        m[2] * c[1] + m[3] * c[3], m[4] * c[0] + m[5] * c[2] + c[4], m[4] * c[1] + m[5] * c[3] + c[5]};
            }
        } else if (op == "Do") {
            if (operands_.size() == 1 && operands_[0].isName())
                painted.push_back({operands_[0].getName(), ctm_, Hidden()});
            else
                Other("Do");
        } else if (op == "gs") {
            if (operands_.size() == 1 && operands_[0].isName())
                states.push_back(operands_[0].getName());
            else
                Other("gs");
        } else if (op == "BMC") {
            marked_.push_back(Visible::On);
        } else if (op == "BDC") {
            marked_.push_back(MarkedVisibility());
        } else if (op == "EMC") {
            if (!marked_.empty()) marked_.pop_back();
        } else if (!IsStateOnly(op)) {
            Other(op);
        }
        operands_.clear();
    }
    void handleEOF() override {}

    struct Painted {
        std::string name;
        std::array<double, 6> ctm;
        Visible visible;
    };
    std::vector<Painted> painted;     // the XObjects painted, in order
    std::vector<std::string> states;  // the graphics-state dictionaries set (gs)
    int inlineImages = 0;
    std::string other;  // the first operator that paints or clips something else (or is malformed)

private:
    static bool IsStateOnly(const std::string& op) {
        static const char* const ops[] = {"w", "J", "j", "M", "d", "ri", "i", "g", "G", "rg", "RG", "k", "K",
                                          "cs", "CS", "sc", "SC", "scn", "SCN", "BX", "EX", "MP", "DP"};
        for (const char* o : ops)
            if (op == o) return true;
        return false;
    }
    void Other(const std::string& op) {
        if (other.empty()) other = op;
    }
    // Marked content tagged /OC names its group or membership dictionary in the resources.
    Visible MarkedVisibility() {
        if (operands_.size() != 2 || !operands_[0].isNameAndEquals("/OC")) return Visible::On;
        if (!operands_[1].isName() || !properties_.isDictionary()) return Visible::Unsure;
        return oc_.Of(properties_.getKey(operands_[1].getName()));
    }
    Visible Hidden() const {
        Visible v = Visible::On;
        for (Visible m : marked_)
            if (m == Visible::Off || (m == Visible::Unsure && v == Visible::On)) v = m;
        return v;
    }
    const OptionalContent& oc_;
    QPDFObjectHandle properties_;
    std::vector<QPDFObjectHandle> operands_;
    std::array<double, 6> ctm_{1, 0, 0, 1, 0, 0};
    std::vector<std::array<double, 6>> stack_;
    std::vector<Visible> marked_;
};

// A graphics-state dictionary that leaves what an image shows as it is: alpha 1, the normal blend
// mode, no soft mask, identity transfer; besides those, only line and flatness settings (which
// paint nothing on their own). Returns the first key that changes the image, or "".
std::string ChangingKey(QPDFObjectHandle gs) {
    if (!gs.isDictionary()) return "(no dictionary)";
    for (const std::string& k : gs.getKeys()) {
        QPDFObjectHandle v = gs.getKey(k);
        bool ok = false;
        if (k == "/Type" || k == "/LW" || k == "/LC" || k == "/LJ" || k == "/ML" || k == "/D" || k == "/FL" ||
            k == "/SM" || k == "/SA")
            ok = true;
        else if (k == "/CA" || k == "/ca")
            ok = v.isNumber() && v.getNumericValue() == 1.0;
        else if (k == "/BM")
            ok = v.isNameAndEquals("/Normal") || v.isNameAndEquals("/Compatible");
        else if (k == "/SMask")
            ok = v.isNameAndEquals("/None");
        else if (k == "/TR")
            ok = v.isNameAndEquals("/Identity");
        else if (k == "/TR2")
            ok = v.isNameAndEquals("/Identity") || v.isNameAndEquals("/Default");
        else if (k == "/AIS")
            ok = v.isBool() && !v.getBoolValue();
        if (!ok) return k;
    }
    return "";
}

// The image dictionary's keys a viewer reads to paint it, all judged by the proof.
bool KnownImageKey(const std::string& k) {
    static const char* const keys[] = {"/Type",   "/Subtype", "/Width",     "/Height",      "/ColorSpace", "/BitsPerComponent",
                                       "/Filter", "/DecodeParms", "/Decode", "/Length",     "/Interpolate", "/Intent",
                                       "/Name",   "/Metadata", "/StructParent", "/ID",      "/OC",          "/ImageMask"};
    for (const char* key : keys)
        if (k == key) return true;
    return false;
}

constexpr double kFillSlack = 1.0;

// Above this many image samples per inch of the page, the picture is too small to be read (a
// page of a point's size); the densest scans are 1200 dpi.
constexpr double kMaxShownPixelsPerInch = 2400;

// The directions an image's columns (u) and its rows towards row 0 (v) run on the screen:
// 0 right, 1 up, 2 left, 3 down.
struct Upright {
    int u, v;
    bool operator==(const Upright&) const = default;
};

// How the TIFF Orientation tag (1 to 8) shows the stored rows; 1 (as stored) for any other value.
Upright TagOrientation(int32_t tag) {
    static const Upright kTags[9] = {{0, 1}, {0, 1}, {2, 1}, {2, 3}, {0, 3}, {3, 2}, {3, 0}, {1, 0}, {1, 2}};
    return kTags[tag >= 1 && tag <= 8 ? tag : 0];
}

// The screen direction of a user-space vector on a page turned clockwise by `quarters` quarter
// turns, or -1 when the vector runs along neither axis.
int Direction(double x, double y, int quarters) {
    for (int q = 0; q < quarters; ++q) {
        const double t = x;
        x = y;
        y = -t;
    }
    if (std::fabs(y) < 1e-9 * std::fabs(x)) return x > 0 ? 0 : 2;
    if (std::fabs(x) < 1e-9 * std::fabs(y)) return y > 0 ? 1 : 3;
    return -1;
}

struct FrameSize {
    int32_t width = 0, height = 0, orientation = 1;
};

// The checks of one page (listed above); returns the one image it paints.
QPDFObjectHandle JudgePage(QPDFPageObjectHelper& page, const OptionalContent& oc, const FrameSize& frame,
                           const std::string& on) {
    QPDFObjectHandle dict = page.getObjectHandle();
    // Page box.
    Box media, crop;
    if (!ReadBox(page.getAttribute("/MediaBox", false), media))
        throw NotShown(on + " has no media box of four numbers");
    QPDFObjectHandle cropBox = page.getAttribute("/CropBox", false);
    if (cropBox.isNull()) {
        crop = media;
    } else if (!ReadBox(cropBox, crop)) {
        throw NotShown(on + " has a crop box that is not four numbers");
    }
    const Box shown{std::max(media.x0, crop.x0), std::max(media.y0, crop.y0), std::min(media.x1, crop.x1),
                    std::min(media.y1, crop.y1)};
    if (!(shown.x1 > shown.x0 && shown.y1 > shown.y0)) throw NotShown(on + " shows no area (its crop box lies off its media box)");
    QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
    int64_t degrees = 0;
    if (!rotate.isNull()) {
        if (!rotate.isInteger() || rotate.getIntValue() % 90 != 0) throw NotShown(on + " has a /Rotate that is no multiple of 90");
        degrees = rotate.getIntValue();
    }
    const int quarters = static_cast<int>(((degrees / 90) % 4 + 4) % 4);
    QPDFObjectHandle unit = dict.getKey("/UserUnit");
    double userUnit = 1;
    if (!unit.isNull()) {
        if (!unit.isNumber() || !(unit.getNumericValue() > 0) || !std::isfinite(unit.getNumericValue()))
            throw NotShown(on + " has a /UserUnit that is no positive number");
        userUnit = unit.getNumericValue();
    }

    // Defaults standing in for the device colour spaces.
    QPDFObjectHandle resources = page.getAttribute("/Resources", false);
    auto resource = [&](const char* key) {
        return resources.isDictionary() ? resources.getKey(key) : QPDFObjectHandle::newNull();
    };
    QPDFObjectHandle spaces = resource("/ColorSpace");
    for (const char* d : {"/DefaultGray", "/DefaultRGB", "/DefaultCMYK"})
        if (spaces.isDictionary() && spaces.hasKey(d))
            throw NotShown(on + " has a " + std::string(d + 1) + " colour space standing in for the image's");

    // Annotations.
    QPDFObjectHandle annots = dict.getKey("/Annots");
    if (!annots.isNull() && !annots.isArray()) throw NotShown(on + " has annotations the proof cannot read");
    for (int i = 0; annots.isArray() && i < annots.getArrayNItems(); ++i) {
        QPDFObjectHandle a = annots.getArrayItem(i);
        const int64_t flags = IntKey(a, "/F", 0);
        const bool hidden = (flags & 2) != 0, noView = (flags & 32) != 0, print = (flags & 4) != 0;
        if (a.isDictionary() && (hidden || (noView && !print))) continue;
        QPDFObjectHandle type = a.isDictionary() ? a.getKey("/Subtype") : QPDFObjectHandle::newNull();
        throw NotShown(on + " has an annotation" + (type.isName() ? " (" + type.getName() + ")" : std::string()) +
                       " that is shown or printed");
    }

    // Content.
    PaintedContent painted(oc, resource("/Properties"));
    page.parseContents(&painted);
    QPDFObjectHandle states = resource("/ExtGState"), xobjects = resource("/XObject");
    for (const std::string& name : painted.states) {
        const std::string key = ChangingKey(states.isDictionary() ? states.getKey(name) : QPDFObjectHandle::newNull());
        if (!key.empty()) throw NotShown(on + " sets a graphics state (" + name + " " + key + ") that changes its image");
    }
    const size_t count = painted.painted.size() + static_cast<size_t>(painted.inlineImages);
    if (painted.inlineImages) throw NotShown(on + " paints an inline image");
    for (const PaintedContent::Painted& p : painted.painted) {
        QPDFObjectHandle x = xobjects.isDictionary() ? xobjects.getKey(p.name) : QPDFObjectHandle::newNull();
        if (!x.isStream() || !x.getDict().getKey("/Subtype").isNameAndEquals("/Image"))
            throw NotShown(on + " paints " + p.name + ", which is no image");
    }
    if (count == 0) throw NotShown(on + " paints no image");
    if (count > 1) throw NotShown(on + " has " + Num(static_cast<int64_t>(count)) + " images, not one");
    if (!painted.other.empty()) throw NotShown(on + " paints more than its image (operator " + painted.other + ")");
    const PaintedContent::Painted& p = painted.painted.front();
    QPDFObjectHandle image = xobjects.getKey(p.name);
    QPDFObjectHandle imageDict = image.getDict();

    // Optional content.
    CheckVisible(p.visible, on + " image");
    QPDFObjectHandle imageOc = imageDict.getKey("/OC");
    if (!imageOc.isNull()) CheckVisible(oc.Of(imageOc), on + " image");

    // Image.
    for (const std::string& k : imageDict.getKeys()) {
        if (k == "/SMask") throw NotShown(on + " image has a soft mask");
        if (k == "/Mask") throw NotShown(on + " image is masked");
        if (!KnownImageKey(k)) throw NotShown(on + " image has " + k + ", which the proof does not judge");
    }
    const int64_t w = IntKey(imageDict, "/Width", -1), h = IntKey(imageDict, "/Height", -1);
    if (w != frame.width || h != frame.height)
        throw NotShown(on + " image is " + Num(w) + "x" + Num(h) + ", tiff frame is " + Num(frame.width) + "x" +
                       Num(frame.height));

    // Placement: the image space's unit square (u along its columns, v up towards its row 0).
    const auto& m = p.ctm;
    const double ux = m[0], uy = m[1], vx = m[2], vy = m[3], ex = m[4], ey = m[5];
    const Upright upright{Direction(ux, uy, quarters), Direction(vx, vy, quarters)};
    if (upright.u < 0 || upright.v < 0 || !(std::fabs(ux * vy - uy * vx) > 0))
        throw NotShown(on + " paints its image askew or with no area");
    if (!(upright == Upright{0, 1}) && !(upright == TagOrientation(frame.orientation)))
        throw NotShown(on + " shows its image turned or mirrored, unlike tiff frame" + on.substr(on.rfind(' ')));
    // Along x and y of the page: the image's extent and the size of one of its samples.
    const bool uAlongX = Direction(ux, uy, 0) % 2 == 0;
    const double spanX = std::fabs(ux) + std::fabs(vx), spanY = std::fabs(uy) + std::fabs(vy);
    const double sampleX = spanX / double(uAlongX ? w : h), sampleY = spanY / double(uAlongX ? h : w);
    const double left = ex + std::min(0.0, ux) + std::min(0.0, vx), bottom = ey + std::min(0.0, uy) + std::min(0.0, vy);
    // Each edge of the image may lie past the area's by less than half a sample (less than half
    // a row or column is cut away), and short of it by at most kFillSlack points more (writers
    // round the page and the drawn image to whole points, each by up to half a point; so thin a
    // strip of bare page hides nothing and shrinks the picture by no visible amount).
    auto edge = [](double inside, double sample) { return inside > -sample / 2 && inside < sample / 2 + kFillSlack; };
    const bool fills = edge(left - shown.x0, sampleX) && edge(shown.x1 - (left + spanX), sampleX) &&
                       edge(bottom - shown.y0, sampleY) && edge(shown.y1 - (bottom + spanY), sampleY);
    if (!fills) {
        auto at = [](double a, double b, double c, double d) {
            char t[96];
            std::snprintf(t, sizeof t, "%.2f %.2f %.2f %.2f", a, b, c, d);
            return std::string(t);
        };
        throw NotShown(on + " image does not fill the page's visible area (the image " +
                       at(left, bottom, left + spanX, bottom + spanY) + ", the area " +
                       at(shown.x0, shown.y0, shown.x1, shown.y1) + ")");
    }
    if (72.0 / (sampleX * userUnit) > kMaxShownPixelsPerInch || 72.0 / (sampleY * userUnit) > kMaxShownPixelsPerInch)
        throw NotShown(on + " shows its image too small to be read");
    return image;
}

// The document's own checks: a viewer shows its pages and nothing in their place.
void JudgeDocument(QPDF& q) {
    QPDFObjectHandle root = q.getRoot();
    if (root.hasKey("/Collection")) throw NotShown("pdf is a portfolio, shown as its files rather than its pages");
    QPDFObjectHandle form = root.getKey("/AcroForm");
    if (form.isDictionary() && form.hasKey("/XFA")) throw NotShown("pdf holds an XFA form, shown in place of its pages");
}

// How a page image's samples are laid out and coded, as its dictionary declares them. Its rows
// are decoded one at a time and handed on as they come; no page is held whole in memory.
struct PageImage {
    mutable QPDFObjectHandle stream;  // qpdf reads it through non-const calls
    int32_t width = 0, height = 0;
    int components = 1;  // 1 or 3
    int bits = 8;        // 1 or 8
    enum class Codec { Filters, Ccitt, Dct } codec = Codec::Filters;
    bool invert = false;  // the Decode array turns every sample
    bool bgr = false;     // colour rows come blue, green, red (a JPEG decoded so)
    size_t rowBytes = 0;
    bool Lossy() const { return codec == Codec::Dct; }
};

// Takes a page image's rows, top row first, as they are decoded: the samples as shown (the
// Decode array applied), 1 bit per pixel with 1 = white, or 8 bits per sample, grey or colour.
// A row that does not show what it should is noted, never thrown: rows may come from inside
// qpdf's decoding.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual void Put(const uint8_t* row) = 0;
};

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

// Reads what an image stream's dictionary declares, refusing what the proof does not decode.
PageImage ReadPageImage(QPDFObjectHandle image) {
    QPDFObjectHandle dict = image.getDict();
    PageImage s;
    s.stream = image;
    s.width = static_cast<int32_t>(IntKey(dict, "/Width", -1));
    s.height = static_cast<int32_t>(IntKey(dict, "/Height", -1));
    if (s.width <= 0 || s.height <= 0) throw NotShown("image has no size");
    if (BoolKey(dict, "/ImageMask", false)) throw NotShown("image is an image mask");
    if (!dict.getKey("/Mask").isNull()) throw NotShown("image is masked");
    s.components = ShownComponents(dict.getKey("/ColorSpace"));
    const std::vector<std::string> filters = Filters(dict);
    const bool ccitt = filters.size() == 1 && filters[0] == "/CCITTFaxDecode";
    const bool dct = filters.size() == 1 && filters[0] == "/DCTDecode";
    const int64_t bpc = IntKey(dict, "/BitsPerComponent", ccitt ? 1 : -1);
    if (!(bpc == 8 || (bpc == 1 && s.components == 1))) throw NotShown("image has " + Num(bpc) + " bits per sample");
    s.bits = static_cast<int>(bpc);
    if ((ccitt && s.bits != 1) || (dct && s.bits != 8)) throw NotShown("image's bits do not fit its filter");
    s.codec = ccitt ? PageImage::Codec::Ccitt : dct ? PageImage::Codec::Dct : PageImage::Codec::Filters;
    s.bgr = dct && s.components == 3;
    s.rowBytes = s.bits == 1 ? (static_cast<size_t>(s.width) + 7) / 8 : static_cast<size_t>(s.width) * s.components;
    const uint64_t bytes = uint64_t(s.rowBytes) * uint64_t(s.height);
    if (bytes > uint64_t(tiffcaps::MaxBlockBytes)) throw NotShown("image is too large");

    // The Decode array: the default, or the default inverted.
    QPDFObjectHandle decode = dict.getKey("/Decode");
    if (decode.isArray()) {
        if (decode.getArrayNItems() != 2 * s.components) throw NotShown("image has a Decode array it does not use");
        for (int i = 0; i < decode.getArrayNItems(); i += 2) {
            QPDFObjectHandle a = decode.getArrayItem(i), b = decode.getArrayItem(i + 1);
            if (!a.isNumber() || !b.isNumber()) throw NotShown("image has a Decode array it does not use");
            const double lo = a.getNumericValue(), hi = b.getNumericValue();
            const bool inv = lo == 1 && hi == 0;
            if (!(inv || (lo == 0 && hi == 1)) || (i > 0 && inv != s.invert)) throw NotShown("image has a Decode array it does not use");
            s.invert = inv;
        }
    } else if (!decode.isNull()) {
        throw NotShown("image has a Decode array it does not use");
    }
    if (s.codec == PageImage::Codec::Filters)
        for (const std::string& f : filters)
            if (f != "/FlateDecode" && f != "/LZWDecode" && f != "/RunLengthDecode" && f != "/ASCIIHexDecode" &&
                f != "/ASCII85Decode")
                throw NotShown("image uses the filter " + f);
    return s;
}

// Turns every sample of a row (1-bit and 8-bit samples alike: 255 - v is ~v).
void InvertRow(uint8_t* row, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, row + i, 8);
        v = ~v;
        std::memcpy(row + i, &v, 8);
    }
    for (; i < n; ++i) row[i] = static_cast<uint8_t>(~row[i]);
}

// The 64 bits from pos on, the first the most significant; bits past the end read 0.
uint64_t Peek64(std::span<const uint8_t> d, uint64_t pos) {
    const uint64_t first = pos >> 3;
    const unsigned shift = static_cast<unsigned>(pos & 7);
    uint64_t v = 0;
    for (uint64_t k = 0; k < 8; ++k) v = (v << 8) | (first + k < d.size() ? d[first + k] : 0);
    if (shift) v = (v << shift) | ((first + 8 < d.size() ? d[first + 8] : 0) >> (8 - shift));
    return v;
}

// Zero bits from pos, counted up to the first 1 bit, the end of the data or 64.
int ZerosAt(std::span<const uint8_t> d, uint64_t pos) {
    const uint64_t total = 8 * uint64_t(d.size());
    if (pos >= total) return 0;
    const uint64_t v = Peek64(d, pos);
    const uint64_t zeros = v ? static_cast<uint64_t>(std::countl_zero(v)) : 64;
    return static_cast<int>(std::min(zeros, total - pos));
}

// The rows of a CCITT fax image through the project's own decoder, one at a time against the
// previous row's changing elements; every row must decode whole. The decoder writes 1 = white;
// BlackIs1 and the Decode array each turn the samples (Turned).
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

class FaxPageRows {
public:
    FaxPageRows(const PageImage& s, std::span<const uint8_t> data)
        : FaxPageRows(s, data, ReadCcittParms(OnlyParms(s.stream.getDict()))) {}
    FaxPageRows(const PageImage& s, std::span<const uint8_t> data, const CcittParms& p)
        : s_(s), data_(data), k_(p.k), byteAlign_(p.byteAlign) {
        if (p.columns != s.width) throw NotShown("fax image has " + Num(p.columns) + " columns, not " + Num(s.width));
        if (p.rows > 0 && p.rows != s.height)
            throw NotShown("fax image has " + Num(p.rows) + " rows, not " + Num(s.height));
        turned_ = p.blackIs1 != s.invert;
    }
    bool Turned() const { return turned_; }
    // With mixed coding (K > 0): the most rows so far coded two-dimensionally one after another.
    int64_t Longest2D() const { return longest2D_; }
    // With mixed coding: whether every row so far began with an end-of-line code (which the
    // decoder reads with the tag bit after it), rather than with a bare tag bit.
    bool EveryRowAfterEol() const { return everyRowAfterEol_; }

    // Row y (rows come in order): painted into `row` when it is given (turned as shown), else
    // decoded into its changing elements only, which are handed back (as decoded, not turned).
    const uint32_t* Next(int32_t y, uint8_t* row) {
        if (byteAlign_) {
            // Lines begin on a byte boundary; an end-of-line code before the line keeps its
            // zero fill bits and is read by the decoder.
            const uint64_t aligned = (pos_ + 7) & ~uint64_t(7);
            if (!(k_ >= 0 && ZerosAt(data_, pos_) >= 11)) pos_ = aligned;
        }
        if (pos_ >= 8 * uint64_t(data_.size()))
            throw NotShown("fax image ends at row " + Num(y + 1) + " of " + Num(s_.height));
        // Where the row's codes start, how its end of line may be padded, and whether it is
        // coded against the row before.
        uint64_t start = pos_;
        TCcittEol eol = TCcittEol::FillBits;
        bool twoD = true;
        if (k_ < 0) {
            // Group 4 has no end-of-line codes between its rows, and decoders differ in what
            // they make of one (the tag bit after it belongs to Group 3 alone).
            if (ZerosAt(data_, pos_) >= 11)
                throw NotShown("fax image has an end-of-line code in two-dimensional coding (row " + Num(y + 1) + ")");
            eol = TCcittEol::NoFill;
        } else if (k_ == 0) {
            eol = TCcittEol::NoFill;
            twoD = false;
        } else if (const int zeros = ZerosAt(data_, pos_); zeros < 11) {
            // No end-of-line code (which the decoder reads with its tag bit): the tag bit alone.
            twoD = (Peek64(data_, pos_) >> 63) == 0;
            start = pos_ + 1;
            everyRowAfterEol_ = false;
            run2D_ = twoD ? run2D_ + 1 : 0;
        } else {
            // The tag bit follows the end-of-line code's closing 1 bit.
            run2D_ = zeros < 64 && (Peek64(data_, pos_ + uint64_t(zeros) + 1) >> 63) == 0 ? run2D_ + 1 : 0;
        }
        longest2D_ = std::max(longest2D_, run2D_);
        const uint32_t w = static_cast<uint32_t>(s_.width);
        TCcittRowResult r;
        const uint32_t* changes = nullptr;
        if (row) {
            r = CcittDecodeRow(std::span<uint8_t>(row, s_.rowBytes), data_, w, state_, start, TFillOrder::MsbFirst, eol,
                               twoD);
            if (!twoD) state_.Ref.swap(state_.Cur);  // the next two-dimensional row refers to this one
        } else {
            changes = CcittDecodeRowChanges(data_, w, state_, start, TFillOrder::MsbFirst, eol, twoD, r);
        }
        if (!r.Complete || r.BitPos <= pos_) throw NotShown("fax image does not decode whole (row " + Num(y + 1) + ")");
        pos_ = r.BitPos;
        if (row && turned_) InvertRow(row, s_.rowBytes);
        return changes;
    }

private:
    const PageImage& s_;
    std::span<const uint8_t> data_;
    int64_t k_ = 0;
    bool byteAlign_ = false, turned_ = false, everyRowAfterEol_ = true;
    TCcittRowState state_;
    uint64_t pos_ = 0;
    int64_t run2D_ = 0, longest2D_ = 0;
};

// Returns the most rows coded two-dimensionally one after another (mixed coding, K > 0).
int64_t DecodeCcitt(const PageImage& s, std::span<const uint8_t> data, const CcittParms& p, RowSink& sink) {
    FaxPageRows fax(s, data, p);
    std::vector<uint8_t> row(s.rowBytes);
    for (int32_t y = 0; y < s.height; ++y) {
        fax.Next(y, row.data());
        sink.Put(row.data());
    }
    return fax.Longest2D();
}

void DecodeJpeg(const PageImage& s, std::span<const uint8_t> data, RowSink& sink) {
    TTiffJpegDecoder jpeg;
    bool sized = true;
    std::vector<uint8_t> turned(s.invert ? s.rowBytes : 0);
    TTiffJpegDecoder::TTarget target;
    target.Bgr = s.bgr;
    // Rows are decoded into a buffer of our own that starts 1 byte past a 64-byte boundary:
    // libjpeg-turbo writes a row that starts on a 32-byte boundary with non-temporal stores,
    // past the cache, and the comparison that reads the row right after would wait on memory
    // for it (about a tenth of the proof of a colour page on a busy machine).
    std::vector<uint8_t> own(s.rowBytes + 128);
    uint8_t* const line = own.data() + (64 - reinterpret_cast<uintptr_t>(own.data()) % 64) + 1;
    target.RowAt = [&](int32_t, int32_t w, int32_t c) -> uint8_t* {
        return uint64_t(w) * uint64_t(c) <= s.rowBytes ? line : nullptr;
    };
    TTiffJpegDecoder::TResult r = jpeg.Decode(
        data, TTiffJpegDecoder::TColour::Auto,
        [&](int32_t y, const uint8_t* row, int32_t w, int32_t c) {
            if (w != s.width || c != s.components || y >= s.height) {
                sized = false;
                return false;
            }
            if (s.invert) {
                std::memcpy(turned.data(), row, s.rowBytes);
                InvertRow(turned.data(), s.rowBytes);
                row = turned.data();
            }
            sink.Put(row);
            return true;
        },
        &target);
    if (!sized || r.Width != s.width || r.Height != s.height || r.Components != s.components)
        throw NotShown("JPEG image is not " + Num(s.width) + "x" + Num(s.height) + " with " + Num(s.components) +
                       " components");
    if (r.Failed || r.Damaged || r.Rows != s.height) throw NotShown("JPEG image does not decode whole");
}

// Cuts what qpdf decodes into rows and hands them on; bytes past the declared size are dropped
// unread, so a stream that inflates to far more costs no memory.
class RowPipeline : public Pipeline {
public:
    RowPipeline(const PageImage& s, RowSink& sink) : Pipeline("proof", nullptr), s_(s), sink_(sink), row_(s.rowBytes) {}
    void write(unsigned char const* data, size_t len) override {
        while (len > 0 && rows_ < s_.height) {
            if (have_ == 0 && !s_.invert && len >= s_.rowBytes) {
                sink_.Put(data);  // a whole row in qpdf's buffer
                data += s_.rowBytes;
                len -= s_.rowBytes;
                ++rows_;
                continue;
            }
            const size_t take = std::min(len, s_.rowBytes - have_);
            std::memcpy(row_.data() + have_, data, take);
            have_ += take;
            data += take;
            len -= take;
            if (have_ == s_.rowBytes) {
                if (s_.invert) InvertRow(row_.data(), row_.size());
                sink_.Put(row_.data());
                have_ = 0;
                ++rows_;
            }
        }
    }
    void finish() override {}
    int32_t Rows() const { return rows_; }

private:
    const PageImage& s_;
    RowSink& sink_;
    std::vector<uint8_t> row_;
    size_t have_ = 0;
    int32_t rows_ = 0;
};

// Decodes one page image as its dictionary declares it, every row into the sink. A stream that
// does not decode whole is thrown after all the rows it gave.
void DecodeRows(const PageImage& s, RowSink& sink) {
    if (s.codec != PageImage::Codec::Filters) {
        std::shared_ptr<Buffer> raw = s.stream.getRawStreamData();
        std::span<const uint8_t> data(raw->getBuffer(), raw->getSize());
        if (s.codec == PageImage::Codec::Ccitt)
            DecodeCcitt(s, data, ReadCcittParms(OnlyParms(s.stream.getDict())), sink);
        else
            DecodeJpeg(s, data, sink);
        return;
    }
    const bool filtered = !Filters(s.stream.getDict()).empty();
    RowPipeline out(s, sink);
    bool attempted = false;
    const bool ok = s.stream.pipeStreamData(&out, &attempted, 0, qpdf_dl_specialized, true);
    if (!ok || (filtered && !attempted)) throw NotShown("image does not decode");
    if (out.Rows() < s.height) throw NotShown("image holds fewer samples than its size");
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

inline void PagePixel(const PageImage& s, const uint8_t* row, int32_t x, uint8_t* rgb) {
    if (s.bits == 1) {
        rgb[0] = rgb[1] = rgb[2] = FrameBit(row, x) ? 255 : 0;
    } else if (s.components == 1) {
        rgb[0] = rgb[1] = rgb[2] = row[x];
    } else if (s.bgr) {
        rgb[0] = row[3 * x + 2];
        rgb[1] = row[3 * x + 1];
        rgb[2] = row[3 * x];
    } else {
        rgb[0] = row[3 * x];
        rgb[1] = row[3 * x + 1];
        rgb[2] = row[3 * x + 2];
    }
}

std::string Where(int32_t x, int32_t y) { return " at " + Num(x) + "," + Num(y); }

// The sum of absolute differences of n bytes.
inline uint32_t AbsDiff(const uint8_t* a, const uint8_t* b, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += static_cast<uint32_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    return s;
}

// The sum of absolute differences of the 24 bytes of one 8-pixel block row.
inline uint32_t AbsDiff24(const uint8_t* a, const uint8_t* b) {
#if defined(__SSE2__)
    const __m128i lo = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m128i hi = _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 16)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 16)));
    const __m128i s = _mm_add_epi64(_mm_add_epi64(lo, hi), _mm_srli_si128(lo, 8));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
#else
    return AbsDiff(a, b, 24);
#endif
}

#if defined(ORV_PROOF_AVX2)
// The same two steps 16 samples at a time, on processors that have AVX2.
__attribute__((target("avx2"))) void SampleDifferencesAvx2(const uint8_t* fr, const uint8_t* row, size_t n, int16_t* out) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i f = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fr + i)));
        const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sub_epi16(f, p));
    }
    for (; i < n; ++i) out[i] = static_cast<int16_t>(int16_t(fr[i]) - int16_t(row[i]));
}

__attribute__((target("avx2"))) int16_t WindowRowAvx2(const int16_t* l, int16_t* t, size_t n, int16_t* h,
                                                      const int16_t* a, const int16_t* b, const int16_t* c, bool judge) {
#define at(p, i) _mm256_loadu_si256(reinterpret_cast<const __m256i*>((p) + (i)))
    for (size_t i = 0; i < n + 6; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + i),
                            _mm256_add_epi16(_mm256_add_epi16(at(l, i), at(l, i + 1)), at(l, i + 2)));
    __m256i most = _mm256_setzero_si256();
    for (size_t i = 0; i < n; i += 16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + i),
                            _mm256_add_epi16(_mm256_add_epi16(at(t, i), at(t, i + 3)), at(t, i + 6)));
        if (judge) most = _mm256_max_epi16(most, _mm256_abs_epi16(_mm256_add_epi16(_mm256_add_epi16(at(a, i), at(b, i)), at(c, i))));
    }
#undef at
    alignas(32) int16_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), most);
    int16_t worst = 0;
    for (int16_t v : lanes) worst = std::max(worst, v);
    return worst;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Frame less page, sample by sample, into 16-bit differences.
inline void SampleDifferences(const uint8_t* fr, const uint8_t* row, size_t n, int16_t* out) {
#if defined(ORV_PROOF_AVX2)
    if (HasAvx2()) return SampleDifferencesAvx2(fr, row, n, out);
#endif
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fr + i));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_sub_epi16(_mm_unpacklo_epi8(f, zero), _mm_unpacklo_epi8(p, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8),
                         _mm_sub_epi16(_mm_unpackhi_epi8(f, zero), _mm_unpackhi_epi8(p, zero)));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<int16_t>(int16_t(fr[i]) - int16_t(row[i]));
}

// One row of the local check: into h, for each of n window starts, the sum of the 9 samples
// from it on (l holds them, t takes sums of three); with `judge`, returns the largest absolute
// sum of the three rows a, b, c (one of them h) at any start. The arrays have room for whole
// vectors of 16 past their ends.
inline int16_t WindowRow(const int16_t* l, int16_t* t, size_t n, int16_t* h, const int16_t* a, const int16_t* b,
                         const int16_t* c, bool judge) {
#if defined(ORV_PROOF_AVX2)
    if (HasAvx2()) return WindowRowAvx2(l, t, n, h, a, b, c, judge);
#endif
    int16_t worst = 0;
#if defined(__SSE2__)
    auto at = [](const int16_t* p, size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
    for (size_t i = 0; i < n + 6; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i), _mm_add_epi16(_mm_add_epi16(at(l, i), at(l, i + 1)), at(l, i + 2)));
    __m128i most = _mm_setzero_si128();
    for (size_t i = 0; i < n; i += 8) {
        const __m128i nine = _mm_add_epi16(_mm_add_epi16(at(t, i), at(t, i + 3)), at(t, i + 6));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i), nine);
        if (!judge) continue;
        const __m128i v = _mm_add_epi16(_mm_add_epi16(at(a, i), at(b, i)), at(c, i));
        most = _mm_max_epi16(most, _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)));
    }
    if (!judge) return 0;
    // Lanes past n hold sums of the zeros beyond the row and of earlier rows' tails: the rows'
    // tails are zero past n (never written but by these stores, which keep zeros there).
    alignas(16) int16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), most);
    for (int16_t v : lanes) worst = std::max(worst, v);
#else
    for (size_t i = 0; i < n + 6; ++i) t[i] = static_cast<int16_t>(l[i] + l[i + 1] + l[i + 2]);
    for (size_t i = 0; i < n; ++i) h[i] = static_cast<int16_t>(t[i] + t[i + 3] + t[i + 6]);
    if (!judge) return 0;
    for (size_t i = 0; i < n; ++i) {
        const int16_t v = static_cast<int16_t>(a[i] + b[i] + c[i]);
        worst = std::max(worst, std::max(v, static_cast<int16_t>(-v)));
    }
#endif
    return worst;
}

// A frame's rows handed out one at a time, in order (a row asked for again is the same row).
class FrameRowSource {
public:
    virtual ~FrameRowSource() = default;
    virtual int32_t Width() const = 0;
    virtual int32_t Height() const = 0;
    // Row y (rows asked for in rising order), or null when it does not decode whole.
    virtual const uint8_t* Row(int32_t y) = 0;
};

// Whether a page's rows, as they are decoded, show its frame: bilevel and lossless pages pixel
// for pixel; a JPEG page by the mean absolute difference per sample (red, green and blue; a grey
// page as its grey value in all three) over every 8 x 8 block and over the page. `page` is
// 1-based for the reason.
class ShownRows : public RowSink {
public:
    ShownRows(const TImgBitmap& frame, const PageImage& s, int64_t page)
        : b_(&frame), s_(s), page_(page), on_("pdf page " + Num(page)), w_(frame.Width()), h_(frame.Height()),
          sized_(s.width == frame.Width() && s.height == frame.Height()) {
        if (!sized_) return;
        bilevel_ = b_->PixelFormat() == px1g && s_.bits == 1;
        colour_ = b_->PixelFormat() == px24RGB && s_.bits == 8 && s_.components == 3;
        if (colour_ && !s_.bgr) turned_.resize(s_.rowBytes);
        if (s_.Lossy()) StartLocal();
    }
    // A colour frame whose rows come in red, green, blue from `rows` as they are asked for, against
    // a page of colour samples in the same order.
    ShownRows(FrameRowSource& rows, const PageImage& s, int64_t page)
        : b_(nullptr), rows_(&rows), s_(s), page_(page), on_("pdf page " + Num(page)), w_(rows.Width()),
          h_(rows.Height()), sized_(s.width == w_ && s.height == h_) {
        if (!sized_) return;
        colour_ = true;
        if (s_.Lossy()) StartLocal();
    }
    // Whether a frame row could not be had (the frame is then left to the reader).
    bool FrameLost() const { return frameLost_; }

    void Put(const uint8_t* row) override {
        const int32_t y = y_++;
        if (!sized_ || !failure_.empty() || frameLost_ || y >= s_.height) return;
        const uint8_t* fr = rows_ ? rows_->Row(y) : b_->Scanline(y);
        if (!fr) {
            frameLost_ = true;
            return;
        }
        const int32_t w = s_.width;
        if (bilevel_) {
            const size_t full = static_cast<size_t>(w) / 8;
            const uint8_t tailMask = static_cast<uint8_t>(0xFF00 >> (w & 7));
            if (std::memcmp(fr, row, full) != 0 || ((w & 7) && ((fr[full] ^ row[full]) & tailMask)))
                failure_ = on_ + " shows other pixels than tiff frame " + Num(page_) + " (row " + Num(y + 1) + ")";
            return;
        }
        if (colour_) {
            if (!s_.bgr && !rows_) {  // red, green, blue into the frame's order
                ImgDefaultConvertColor(row, cmsRGB, turned_.data(), cmsBGR, w, nullptr);
                row = turned_.data();
            }
            if (!s_.Lossy()) {
                if (std::memcmp(fr, row, s_.rowBytes) != 0) {
                    int32_t x = 0;
                    while (x < w && std::memcmp(fr + 3 * x, row + 3 * x, 3) == 0) ++x;
                    failure_ = on_ + " shows other pixels than tiff frame " + Num(page_) + Where(x, y);
                }
                return;
            }
            const int32_t full = w / 8;
            SampleDifferences(fr, row, s_.rowBytes, local_.data() + kLocalPad);
            for (int32_t bx = 0; bx < full; ++bx) sums_[static_cast<size_t>(bx)] += AbsDiff24(fr + 24 * bx, row + 24 * bx);
            if (w & 7) sums_[static_cast<size_t>(full)] += AbsDiff(fr + 24 * full, row + 24 * full, 3 * static_cast<size_t>(w & 7));
        } else {
            // Any other pair of formats, pixel by pixel in red, green and blue.
            uint8_t fp[3], pp[3];
            for (int32_t x = 0; x < w; ++x) {
                FramePixel(*b_, fr, x, fp);
                PagePixel(s_, row, x, pp);
                const uint32_t d = AbsDiff(fp, pp, 3);
                if (d && !s_.Lossy()) {
                    failure_ = on_ + " shows other pixels than tiff frame " + Num(page_) + Where(x, y);
                    return;
                }
                if (s_.Lossy()) {
                    sums_[static_cast<size_t>(x / 8)] += d;
                    for (size_t c = 0; c < 3; ++c)
                        local_[kLocalPad + 3 * static_cast<size_t>(x) + c] = static_cast<int16_t>(int(fp[c]) - pp[c]);
                }
            }
            if (!s_.Lossy()) return;
        }
        if (!LocalRow(y)) return;
        if (y % 8 == 7 || y == s_.height - 1) {
            const int32_t blockRows = y % 8 + 1;
            for (size_t bx = 0; bx < sums_.size(); ++bx) {
                const int32_t cols = std::min(8, w - static_cast<int32_t>(bx) * 8);
                const double mad = double(sums_[bx]) / (3.0 * cols * blockRows);
                if (mad > kJpegBlockBound) {
                    failure_ = on_ + " shows another picture than tiff frame " + Num(page_) +
                               Where(static_cast<int32_t>(bx) * 8, y - blockRows + 1);
                    return;
                }
                total_ += sums_[bx];
                sums_[bx] = 0;
            }
        }
    }

    // After the last row: throws why the page does not show its frame.
    void Finish() {
        const int32_t w = w_, h = h_;
        if (!sized_)
            throw NotShown(on_ + " image is " + Num(s_.width) + "x" + Num(s_.height) + ", tiff frame is " + Num(w) + "x" +
                           Num(h));
        if (!failure_.empty()) throw NotShown(failure_);
        if (y_ != h) throw NotShown(on_ + " image holds fewer samples than its size");
        if (s_.Lossy()) {
            // The windows around the last row, with nothing below it.
            std::fill(local_.begin(), local_.end(), int16_t(0));
            if (!LocalRow(h)) throw NotShown(failure_);
        }
        if (s_.Lossy() && double(total_) / (3.0 * double(w) * double(h)) > kJpegPageBound)
            throw NotShown(on_ + " differs from tiff frame " + Num(page_) + " on the whole");
    }

private:
    // The local check works on samples (red, green, blue of each pixel side by side): a window of
    // 3 x 3 pixels is 9 samples side by side in 3 rows. Windows start at every sample, not only
    // at a pixel's first (the check is the stricter for it, and runs on whole vectors).
    static constexpr size_t kLocalPad = 6;  // zeros before the row: windows reaching past its left edge
    void StartLocal() {
        sums_.assign(static_cast<size_t>((s_.width + 7) / 8), 0);
        const size_t n = 3 * static_cast<size_t>(s_.width) + kLocalPad;  // window starts
        // Whole vectors (of up to 16) read past the ends: room for them, zero.
        local_.assign(n + 8 + 16, 0);
        threes_.assign(n + 6 + 16, 0);
        for (auto& h : across_) h.assign(n + 16, 0);
    }
    // With row y's differences in local_ (frame less page, per sample, 0 beside the row), judges
    // every window of 3 x 3 pixels centred on row y - 1: its sum, over 27 samples, may be at most
    // kJpegLocalBound. False (with the reason) when one is not.
    bool LocalRow(int32_t y) {
        const size_t n = 3 * static_cast<size_t>(s_.width) + kLocalPad;
        int16_t* h = across_[static_cast<size_t>(y) % 3].data();
        const int16_t *a = across_[0].data(), *b = across_[1].data(), *c = across_[2].data();
        constexpr int16_t kLimit = static_cast<int16_t>(kJpegLocalBound * 27);
        const int16_t worst = WindowRow(local_.data(), threes_.data(), n, h, a, b, c, y > 0);
        if (y == 0) return true;
        if (worst <= kLimit) return true;
        size_t i = 0;
        while (std::abs(int(a[i]) + b[i] + c[i]) <= kLimit) ++i;
        const int32_t x = static_cast<int32_t>(std::min(3 * size_t(s_.width) - 1, i + 4 > kLocalPad ? i + 4 - kLocalPad : 0) / 3);
        failure_ = on_ + " shows a change tiff frame " + Num(page_) + " does not have" + Where(x, y - 1);
        return false;
    }

    const TImgBitmap* b_;
    FrameRowSource* rows_ = nullptr;
    const PageImage& s_;
    const int64_t page_;
    const std::string on_;
    const int32_t w_, h_;
    const bool sized_;
    bool bilevel_ = false, colour_ = false, frameLost_ = false;
    std::vector<uint8_t> turned_;
    std::vector<uint64_t> sums_;
    std::vector<int16_t> local_;                   // the row's differences, per sample, 0 beside it
    std::vector<int16_t> threes_;                 // sums of three samples side by side
    std::array<std::vector<int16_t>, 3> across_;  // the last three rows' sums of nine samples side by side
    uint64_t total_ = 0;
    int32_t y_ = 0;
    std::string failure_;
};

// The frame's strips as spans of the file, `rowsPerStrip` rows each; false when a strip is
// missing or does not lie whole inside the file.
bool StripsInFile(const TTIFFReaderContext& c, int64_t rowsPerStrip, std::span<const uint8_t> tiff,
                  std::vector<std::span<const uint8_t>>& out) {
    const int64_t strips = (int64_t(c.ImageHeight) + rowsPerStrip - 1) / rowsPerStrip;
    const int64_t offsets = std::min<int64_t>(c.StripOffsets_Num, int64_t(c.StripOffsets.size()));
    const int64_t counts = std::min<int64_t>(c.StripByteCounts_Num, int64_t(c.StripByteCounts.size()));
    if (offsets < strips || counts < strips) return false;
    const int64_t size = static_cast<int64_t>(tiff.size());
    for (int64_t i = 0; i < strips; ++i) {
        const int64_t at = c.MainIFD->StreamBase + c.StripOffsets[size_t(i)];
        const int64_t count = c.StripByteCounts[size_t(i)];
        if (c.StripOffsets[size_t(i)] < 0 || at < 0 || at >= size || count <= 0 || count > size - at ||
            count > tiffcaps::MaxBlockBytes || count > int64_t(UINT32_MAX))
            return false;
        out.push_back(tiff.subspan(static_cast<size_t>(at), static_cast<size_t>(count)));
    }
    return true;
}

// The tags of frame `index` read into `c` without decoding a pixel; false when the reader
// stopped or found no directory.
bool ReadFrameTags(TImgMemoryView& view, int32_t index, TTiffChainIndex& chain, TTIFFReaderContext& c) {
    TImageParams params;
    params.ImageIndex = index;
    params.TIFF_ImageIndex = index;
    bool abort = false;
    TProgressRec progress;
    progress.Aborting = &abort;
    TTiffReadOptions opts;
    opts.Preview = true;
    opts.Chain = &chain;
    std::unique_ptr<TImgMask> alpha;
    int32_t n = 0;
    view.Seek(0);
    c.ReadStream(nullptr, view, n, params, progress, alpha, opts);
    return !abort && c.MainIFD;
}

// The rows of a plain fax frame (one bit per pixel, Group 3 or Group 4, in strips that lie whole
// inside the file), decoded one at a time straight from its strips as the reader decodes them,
// into their changing elements: such a frame is compared with a fax page row by row, as the
// positions where the colour changes, and is never painted. Anything else about the frame, or a
// row that does not decode whole, leaves it to the reader.
class FaxFrameRows {
public:
    // Null when the frame is not plain (the reader then decodes it).
    static std::unique_ptr<FaxFrameRows> Open(TImgMemoryView& view, std::span<const uint8_t> tiff, int32_t index,
                                              TTiffChainIndex& chain) {
        TTIFFReaderContext c;
        if (!ReadFrameTags(view, index, chain, c)) return nullptr;
        const bool plain = (c.Compression == 3 || c.Compression == 4) && c.BitsPerSample == 1 &&
                           c.SamplesPerPixel == 1 && (c.PhotometricInterpretation == 0 || c.PhotometricInterpretation == 1) &&
                           c.PlanarConfiguration == 1 && c.TileWidth <= 0 && c.TileLength <= 0 &&
                           c.JPEGInterchangeFormat == 0 && c.ImageWidth > 0 && c.ImageHeight > 0 &&
                           c.ImageWidth <= tiffcaps::MaxDimension && c.ImageHeight <= tiffcaps::MaxDimension;
        if (!plain) return nullptr;
        auto f = std::unique_ptr<FaxFrameRows>(new FaxFrameRows());
        f->width_ = c.ImageWidth;
        f->height_ = c.ImageHeight;
        f->rowsPerStrip_ = std::max(c.RowsPerStrip, 1);
        f->group4_ = c.Compression == 4;
        f->twoD_ = c.Compression == 4 || (c.T4Options & 1);
        f->eol_ = (c.Compression == 3 || (c.T4Options & 4)) ? TCcittEol::FillBits : TCcittEol::NoFill;
        f->order_ = FillOrderFromTag(static_cast<uint32_t>(c.FillOrder));
        f->turned_ = c.PhotometricInterpretation == 1;  // the decoder writes 1 = white
        if (!StripsInFile(c, f->rowsPerStrip_, tiff, f->strips_)) return nullptr;
        return f;
    }

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }

    // The next row's changing elements (as decoded: the bitmap row is their negative when
    // Turned), or null when the row does not decode whole.
    const uint32_t* Next() {
        if (y_ >= height_) return nullptr;
        if (y_ % rowsPerStrip_ == 0) {
            strip_ = strips_[static_cast<size_t>(y_ / rowsPerStrip_)];
            state_ = TCcittRowState();
            pos_ = 0;
        }
        if (pos_ >= 8 * uint64_t(strip_.size())) return nullptr;
        TCcittRowResult r;
        const uint32_t* changes =
            CcittDecodeRowChanges(strip_, static_cast<uint32_t>(width_), state_, pos_, order_, eol_, twoD_, r);
        if (!r.Complete || r.BitPos <= pos_) return nullptr;
        pos_ = r.BitPos;
        ++y_;
        return changes;
    }
    bool Turned() const { return turned_; }
    bool Group4() const { return group4_; }
    bool TwoDimensional() const { return twoD_; }
    TCcittEol Eol() const { return eol_; }
    TFillOrder Order() const { return order_; }
    // The frame's code when it is stored as one strip; empty otherwise.
    std::span<const uint8_t> OnlyStrip() const {
        return strips_.size() == 1 ? strips_.front() : std::span<const uint8_t>();
    }

    // Decodes the rows not yet taken; false when one does not decode whole.
    bool Rest() {
        while (y_ < height_)
            if (!Next()) return false;
        return true;
    }

private:
    FaxFrameRows() = default;
    int32_t width_ = 0, height_ = 0, rowsPerStrip_ = 1;
    bool group4_ = false, twoD_ = false, turned_ = false;
    TCcittEol eol_ = TCcittEol::NoFill;
    TFillOrder order_ = TFillOrder::MsbFirst;
    std::vector<std::span<const uint8_t>> strips_;
    std::span<const uint8_t> strip_;
    TCcittRowState state_;
    uint64_t pos_ = 0;
    int32_t y_ = 0;
};

enum class Alike { Same, Differ, Unsure };

// Whether two rows of width w, each given by its changing elements, show the same pixels; with
// `turned`, whether one is the other's negative (a change at 0 more or less). Elements that do
// not rise are left to the painter (Unsure).
Alike SameChanges(const uint32_t* a, const uint32_t* b, uint32_t w, bool turned) {
    if (turned) {
        if (a[0] == 0)
            ++a;
        else if (b[0] == 0)
            ++b;
        else
            return Alike::Differ;
    }
    for (int64_t last = -1;; ++a, ++b) {
        const uint32_t x = *a, y = *b;
        if (x >= w || y >= w) return x >= w && y >= w ? Alike::Same : Alike::Differ;
        if (int64_t(x) <= last || int64_t(y) <= last) return Alike::Unsure;
        if (x != y) return Alike::Differ;
        last = x;
    }
}

// The bits of each byte in the other order.
constexpr std::array<uint8_t, 256> kReversedBytes = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        uint8_t r = 0;
        for (int k = 0; k < 8; ++k)
            if (b & (1 << k)) r = static_cast<uint8_t>(r | (0x80 >> k));
        t[static_cast<size_t>(b)] = r;
    }
    return t;
}();

// Whether the fax parameters of a page hold nothing but what its decoder needs, each of the
// right type and with the value that makes it decode `frame`'s strip as the frame's own decoder
// does: K of the strip's coding (below 0 for Group 4, 0 for one-dimensional Group 3, above 0 for
// mixed coding, whose bound is checked once the rows are known), Columns and Rows of the frame's
// size, BlackIs1 of the frame's sense of black, no byte-aligned lines and no end-of-line codes
// required. EndOfBlock, Uncompressed and DamagedRowsBeforeError leave a stream that decodes
// whole to its rows as it is.
bool ParmsOfStoredStrip(const FaxFrameRows& frame, QPDFObjectHandle parms, CcittParms& p) {
    if (parms.isArray()) parms = parms.getArrayNItems() == 1 ? parms.getArrayItem(0) : QPDFObjectHandle::newNull();
    if (!parms.isDictionary()) return false;
    for (const std::string& k : parms.getKeys()) {
        QPDFObjectHandle v = parms.getKey(k);
        const bool integer = k == "/K" || k == "/Columns" || k == "/Rows" || k == "/DamagedRowsBeforeError";
        const bool flag = k == "/BlackIs1" || k == "/EncodedByteAlign" || k == "/EndOfLine" || k == "/EndOfBlock" ||
                          k == "/Uncompressed";
        if (!(integer && v.isInteger()) && !(flag && v.isBool())) return false;
    }
    p = ReadCcittParms(parms);
    const bool rightK = frame.Group4() ? p.k < 0 : frame.TwoDimensional() ? p.k > 0 : p.k == 0;
    return rightK && p.columns == frame.Width() && p.rows == frame.Height() && p.blackIs1 == frame.Turned() &&
           !p.byteAlign && !BoolKey(parms, "/EndOfLine", false);
}

// Whether a fax page carries its frame's one strip as stored, and so shows the frame after one
// decode of the strip. The page's data must equal the strip byte for byte (each byte's bits
// turned when the strip is stored least significant bit first), its image be a plain grey
// image of one bit per pixel without a Decode array that turns it, under the one filter, and its
// parameters those of the strip (ParmsOfStoredStrip). Then the page's decoder reads the strip's
// bits with the very calls the frame's decoder makes (for mixed coding, only when every row
// starts with an end-of-line code, as the frame's decoder expects); so when the page decodes
// whole to the frame's rows, the frame decodes whole to the same rows and the page shows it.
// False leaves the page to the side-by-side comparison, which gives the reason when it fails.
bool ProveStoredStripPage(const FaxFrameRows& frame, const PageImage& s, std::span<const uint8_t> data) {
    const std::span<const uint8_t> strip = frame.OnlyStrip();
    QPDFObjectHandle dict = s.stream.getDict();
    if (strip.empty() || strip.size() != data.size() || s.invert || s.components != 1 || s.bits != 1 ||
        !dict.getKey("/BitsPerComponent").isInteger() || !dict.getKey("/ColorSpace").isNameAndEquals("/DeviceGray"))
        return false;
    if (frame.Group4() && frame.Eol() != TCcittEol::NoFill) return false;  // the page's decoder allows no fill
    CcittParms p;
    if (!ParmsOfStoredStrip(frame, dict.getKey("/DecodeParms"), p)) return false;
    if (frame.Order() == TFillOrder::LsbFirst) {
        for (size_t i = 0; i < data.size(); ++i)
            if (data[i] != kReversedBytes[strip[i]]) return false;
    } else if (std::memcmp(data.data(), strip.data(), data.size()) != 0) {
        return false;
    }
    try {
        FaxPageRows fax(s, data, p);
        for (int32_t y = 0; y < s.height; ++y) fax.Next(y, nullptr);
        return p.k <= 0 || (fax.EveryRowAfterEol() && fax.Longest2D() < p.k);
    } catch (const std::exception&) {
        return false;
    }
}

// Whether page `i` (from 0) was judged side by side with its plain fax frame: true with the page
// proven (or the verdict thrown); false when the reader must decode the frame and the page be
// painted (a frame that is not plain or does not decode whole, a page that is no fax image of
// the frame's size, rows whose changes do not rise).
bool ProveFaxPage(TImgMemoryView& view, std::span<const uint8_t> tiff, int32_t i, TTiffChainIndex& chain,
                  QPDFObjectHandle image) {
    const int64_t page = i + 1;
    std::unique_ptr<FaxFrameRows> frame;
    std::optional<PageImage> s;
    try {
        frame = FaxFrameRows::Open(view, tiff, i, chain);
        if (!frame) return false;
        s.emplace(ReadPageImage(image));
    } catch (const std::exception&) {
        return false;
    }
    if (s->codec != PageImage::Codec::Ccitt || s->width != frame->Width() || s->height != frame->Height() ||
        !s->stream.getDict().getKey("/SMask").isNull())
        return false;
    std::string failure;
    try {
        std::shared_ptr<Buffer> raw = s->stream.getRawStreamData();
        const std::span<const uint8_t> data(raw->getBuffer(), raw->getSize());
        if (ProveStoredStripPage(*frame, *s, data)) return true;
        FaxPageRows fax(*s, data);
        const bool turned = fax.Turned() != frame->Turned();
        for (int32_t y = 0; y < s->height; ++y) {
            const uint32_t* p = fax.Next(y, nullptr);
            const uint32_t* f = frame->Next();
            if (!f) return false;
            if (!failure.empty()) continue;
            const Alike a = SameChanges(f, p, static_cast<uint32_t>(s->width), turned);
            if (a == Alike::Unsure) return false;
            if (a == Alike::Differ)
                failure = "pdf page " + Num(page) + " shows other pixels than tiff frame " + Num(page) + " (row " +
                          Num(y + 1) + ")";
        }
    } catch (const NotShown& e) {
        if (!frame->Rest()) return false;
        throw NotShown("pdf page " + Num(page) + " " + e.what());
    } catch (const std::exception& e) {
        if (!frame->Rest()) return false;
        throw NotShown("pdf page " + Num(page) + " image does not decode: " + e.what());
    }
    if (!failure.empty()) throw NotShown(failure);
    return true;
}

// The rows of a plain colour frame (8-bit red, green and blue samples side by side, LZW with or
// without the horizontal predictor, in strips that lie whole inside the file), decoded one at a
// time straight from its strips as the reader decodes them, in red, green, blue: such a frame is
// compared with a colour page row by row and is never held whole. Anything else about the frame,
// or a row that does not decode whole, leaves it to the reader.
class ColourFrameRows : public FrameRowSource {
public:
    // Null when the frame is not plain (the reader then decodes it).
    static std::unique_ptr<ColourFrameRows> Open(TImgMemoryView& view, std::span<const uint8_t> tiff, int32_t index,
                                                 TTiffChainIndex& chain) {
        if (ImgGlobalSettings().ConvertColorFunction != &ImgDefaultConvertColor) return nullptr;
        TTIFFReaderContext c;
        if (!ReadFrameTags(view, index, chain, c)) return nullptr;
        const bool plain = c.Compression == 5 && c.BitsPerSample == 8 && c.SamplesPerPixel == 3 &&
                           c.PhotometricInterpretation == 2 && c.PlanarConfiguration == 1 && c.SampleFormat == 1 &&
                           (c.Predictor == 1 || c.Predictor == 2) && c.ExtraSamples == 0 && c.ExtraSamplesCount == 0 &&
                           c.TileWidth <= 0 && c.TileLength <= 0 && c.JPEGInterchangeFormat == 0 &&
                           c.RowsPerStrip > 0 && c.ImageWidth > 0 && c.ImageHeight > 0 &&
                           c.ImageWidth <= tiffcaps::MaxDimension && c.ImageHeight <= tiffcaps::MaxDimension;
        if (!plain) return nullptr;
        auto f = std::unique_ptr<ColourFrameRows>(new ColourFrameRows());
        f->width_ = c.ImageWidth;
        f->height_ = c.ImageHeight;
        f->rowsPerStrip_ = c.RowsPerStrip;
        f->predictor_ = c.Predictor == 2;
        f->order_ = FillOrderFromTag(static_cast<uint32_t>(c.FillOrder));
        f->rowBytes_ = 3 * static_cast<size_t>(c.ImageWidth);
        if (!StripsInFile(c, f->rowsPerStrip_, tiff, f->strips_)) return nullptr;
        f->row_.resize(f->rowBytes_);
        return f;
    }
    ~ColourFrameRows() override { LzwFreeDecoder(lzw_); }

    int32_t Width() const override { return width_; }
    int32_t Height() const override { return height_; }
    const uint8_t* Row(int32_t y) override {
        while (y_ <= y)
            if (!Next()) return nullptr;
        return y == y_ - 1 ? cur_ : nullptr;
    }
    // Decodes the rows not yet taken; false when one does not decode whole.
    bool Rest() {
        while (y_ < height_)
            if (!Next()) return false;
        return !lost_;
    }

private:
    ColourFrameRows() = default;
    bool Next() {
        if (lost_ || y_ >= height_) return false;
        const int32_t top = y_ - y_ % rowsPerStrip_;
        if (y_ == top) {
            LzwFreeDecoder(lzw_);
            strip_ = strips_[static_cast<size_t>(y_ / rowsPerStrip_)];
        }
        const uint32_t rows = static_cast<uint32_t>(std::min(rowsPerStrip_, height_ - top));
        const TLzwRow r = LzwDecompress(strip_, rows, rowBytes_, lzw_, order_);
        if (r.Status != TLzwRowStatus::Ok || r.Data.size() < rowBytes_) {
            lost_ = true;
            return false;
        }
        if (predictor_) {
            // The decoder's bytes stay as they are (later codes copy from them): the sums go
            // into a row of their own.
            const uint8_t* d = r.Data.data();
            uint8_t* p = row_.data();
            std::memcpy(p, d, 3);
            for (size_t i = 3; i < rowBytes_; ++i) p[i] = static_cast<uint8_t>(d[i] + p[i - 3]);
            cur_ = p;
        } else {
            cur_ = r.Data.data();  // valid until the next row is decoded
        }
        ++y_;
        return true;
    }
    int32_t width_ = 0, height_ = 0, rowsPerStrip_ = 1;
    bool predictor_ = false, lost_ = false;
    TFillOrder order_ = TFillOrder::MsbFirst;
    size_t rowBytes_ = 0;
    std::vector<std::span<const uint8_t>> strips_;
    std::span<const uint8_t> strip_;
    TLzwDecoderHandle lzw_;
    std::vector<uint8_t> row_;
    const uint8_t* cur_ = nullptr;
    int32_t y_ = 0;
};

// Whether page `i` (from 0) was judged against its plain colour frame decoded row by row: true
// with the page proven (or the verdict thrown); false when the reader must decode the frame (a
// frame that is not plain or does not decode whole, a page that is no colour image of the
// frame's size or has a soft mask).
bool ProveColourPage(TImgMemoryView& view, std::span<const uint8_t> tiff, int32_t i, TTiffChainIndex& chain,
                     QPDFObjectHandle image) {
    const int64_t page = i + 1;
    std::unique_ptr<ColourFrameRows> frame;
    std::optional<PageImage> s;
    try {
        frame = ColourFrameRows::Open(view, tiff, i, chain);
        if (!frame) return false;
        s.emplace(ReadPageImage(image));
    } catch (const std::exception&) {
        return false;
    }
    if (s->components != 3 || s->bits != 8 || s->codec == PageImage::Codec::Ccitt || s->width != frame->Width() ||
        s->height != frame->Height() || !s->stream.getDict().getKey("/SMask").isNull())
        return false;
    s->bgr = false;  // a JPEG page decoded in the frame's order
    ShownRows shown(*frame, *s, page);
    try {
        DecodeRows(*s, shown);
    } catch (const NotShown& e) {
        if (shown.FrameLost() || !frame->Rest()) return false;
        throw NotShown("pdf page " + Num(page) + " " + e.what());
    } catch (const std::exception& e) {
        if (shown.FrameLost() || !frame->Rest()) return false;
        throw NotShown("pdf page " + Num(page) + " image does not decode: " + e.what());
    }
    if (shown.FrameLost() || !frame->Rest()) return false;
    shown.Finish();
    return true;
}

std::string FirstWarning(QPDF& pdf) {
    std::vector<QPDFExc> w = pdf.getWarnings();
    return w.empty() ? std::string("unknown") : std::string(w.front().what());
}

// The frames' sizes as their directories give them, without decoding a pixel.
std::vector<FrameSize> FrameSizes(TImgMemoryView& view, int32_t count, TTiffChainIndex& chain) {
    std::vector<FrameSize> sizes;
    for (int32_t i = 0; i < count; ++i) {
        TImageParams p;
        if (!TiffFrameParameters(view, 0, i, &chain, p))
            throw NotShown("tiff frame " + Num(i + 1) + " of " + Num(count) + " is refused by the reader");
        sizes.push_back({p.Width, p.Height, p.TIFF_Orientation});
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
        JudgeDocument(q);
        const OptionalContent oc(q);
        for (size_t i = 0; i < pages.size(); ++i)
            images.push_back(JudgePage(pages[i], oc, sizes[i], "pdf page " + Num(static_cast<int64_t>(i + 1))));
        if (q.anyWarnings()) throw NotShown("pdf opens with warnings: " + FirstWarning(q));
    } catch (const NotShown&) {
        throw;
    } catch (const std::exception& e) {
        throw NotShown(std::string("pdf does not open: ") + e.what());
    }

    // Frame by frame: one frame and one page image in memory at a time.
    for (int32_t i = 0; i < count; ++i) {
        if (ProveFaxPage(view, tiff, i, chain, images[static_cast<size_t>(i)])) continue;
        if (ProveColourPage(view, tiff, i, chain, images[static_cast<size_t>(i)])) continue;
        Frame frame;
        try {
            DecodeFrame(view, i, count, chain, frame);
        } catch (const NotShown&) {
            throw;
        } catch (const std::exception& e) {
            throw NotShown("tiff frame " + Num(i + 1) + " of " + Num(count) + " cannot be read: " + e.what());
        }
        std::optional<PageImage> image;
        std::optional<ShownRows> shown;
        try {
            image.emplace(ReadPageImage(images[static_cast<size_t>(i)]));
            shown.emplace(frame.bitmap, *image, i + 1);
            DecodeRows(*image, *shown);
        } catch (const NotShown& e) {
            throw NotShown("pdf page " + Num(i + 1) + " " + e.what());
        } catch (const std::exception& e) {
            throw NotShown("pdf page " + Num(i + 1) + " image does not decode: " + e.what());
        }
        shown->Finish();
        if (frame.alpha)
            throw NotShown("tiff frame " + Num(i + 1) + " is transparent in places, which its page does not show");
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
    PageImage s;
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
        s.codec = PageImage::Codec::Ccitt;
        s.rowBytes = (static_cast<size_t>(s.width) + 7) / 8;
        ShownRows shown(frame, s, 1);
        const int64_t longest2D = DecodeCcitt(s, out.Data, p, shown);
        shown.Finish();
        // Mixed coding: at most K - 1 two-dimensional rows follow a one-dimensional one.
        out.K = p.k > 0 ? static_cast<int32_t>(std::min<int64_t>(longest2D + 1, INT32_MAX)) : static_cast<int32_t>(p.k);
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
    s.codec = PageImage::Codec::Dct;
    s.bgr = !grey;
    s.rowBytes = static_cast<size_t>(s.width) * static_cast<size_t>(s.components);
    TImgBitmap rgb24;
    const TImgBitmap* shownFrame = &frame;
    if (frame.PixelFormat() != px24RGB && frame.PixelFormat() != px1g) {
        if (!ImgConvertToRGB24(frame, rgb24)) throw NotShown("frame cannot be held in memory");
        shownFrame = &rgb24;
    }
    ShownRows shown(*shownFrame, s, 1);
    DecodeJpeg(s, out.Data, shown);
    shown.Finish();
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
