// libFuzzer target: a TIFF and a PDF through the proof that the PDF shows the TIFF's pictures.
// Input: the TIFF's length (4 bytes, little-endian), the TIFF, then the PDF (the layout of
// tests/corpus/pdfcover). The proof must never crash and always give its reason; and when the
// TIFF (of a few frames, each not too large) decodes whole, the tool's lossless PDF of it (each
// page the size of its frame), coded as the input's last byte picks, must cover it, unless a
// frame is transparent (its page then has a soft mask, which the proof refuses).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>

#include "imaging/imageio.h"
#include "imaging/pdfcover.h"
#include "imaging/pdfwriter.h"
#include "imaging/tiffread.h"

namespace {
constexpr int64_t kMaxPixels = int64_t(1) << 20;  // per frame, for our own PDF of it
constexpr int32_t kMaxFrames = 4;

// Whether every frame is small enough to be decoded and written within the run's memory cap.
bool SmallFrames(std::span<const uint8_t> tiff) {
    TImgMemoryView view(tiff.data(), tiff.size());
    const int32_t count = TiffEnumImages(view);
    if (count <= 0 || count > kMaxFrames) return false;
    for (int32_t i = 0; i < count; ++i) {
        TImageParams p;
        if (!TiffFrameParameters(view, 0, i, nullptr, p)) return false;
        if (int64_t(p.Width) * int64_t(p.Height) > kMaxPixels) return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t n = size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16 | size_t(data[3]) << 24;
    if (n > size - 4) return 0;
    const std::span<const uint8_t> tiff(data + 4, n), pdf(data + 4 + n, size - 4 - n);
    const PdfCoverVerdict v = PdfShowsTiffFrames(tiff, pdf);
    if (v.reason.empty()) std::abort();

    if (!SmallFrames(tiff)) return 0;
    TImageMIO mio;
    mio.MaxHeldBytes = uint64_t(64) << 20;
    TImgMemoryView view(tiff.data(), tiff.size());
    if (mio.LoadFromStreamTIFF(view) <= 0 || !mio.IsWhole()) return 0;
    static const TImgPDFCompression lossless[] = {imPDF_G4FAX, imPDF_G3FAX2D, imPDF_RLE, imPDF_LZW, imPDF_UNCOMPRESSED};
    const uint8_t pick = size > 4 + n ? data[size - 1] : 0;
    for (int32_t i = 0; i < mio.ParamsCount(); ++i) {
        mio.Params(i).PDF_Compression = lossless[(pick + i) % 5];
        mio.Params(i).SetPDF_PaperSize(psAuto);  // the tool's pages: each the size of its frame
    }
    TImgPDFMemoryOutput out;
    mio.SaveToStreamPDF(out);
    const std::string& ours = out.Data;
    const PdfCoverVerdict mine =
        PdfShowsTiffFrames(tiff, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ours.data()), ours.size()));
    // A transparent frame's page carries a soft mask, which keeps the TIFF.
    const bool masked = ours.find("/SMask") != std::string::npos && mine.reason.find("image has a soft mask") != std::string::npos;
    if (!mine.covers && !masked) {
        std::fprintf(stderr, "our own PDF of a TIFF that decodes whole does not cover it: %s\n", mine.reason.c_str());
        std::abort();
    }
    return 0;
}
