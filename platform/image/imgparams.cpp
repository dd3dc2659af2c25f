/*
 * Maps the PDF paper-size enumeration to and from the width and height in points held in the
 * parameters, through one table indexed by the enumeration value.
 */
#include "platform/image/imgparams.h"

namespace {
struct PaperRow { int32_t w, h; };
// Width x height in points of psA0 .. psAuto.
constexpr PaperRow kPaper[] = {{2380, 3368}, {1684, 2380}, {1190, 1684}, {842, 1190}, {595, 842},
                               {421, 595},   {297, 421},   {501, 709},   {612, 792},  {612, 1008},
                               {1224, 792},  {792, 1224},  {0, 0}};
}  // namespace

void TImageParams::SetPDF_PaperSize(TImgPDFPaperSize Size) {
    if (Size >= psA0 && Size <= psAuto) {
        // psA4 (4) gives 595 x 842, the default size, so a fresh object reads back as psA4.
        PDF_PaperWidth = kPaper[Size].w;
        PDF_PaperHeight = kPaper[Size].h;
    } else {
        PDF_PaperWidth = 0;
        PDF_PaperHeight = 0;
    }
}

TImgPDFPaperSize TImageParams::PDF_PaperSize() const {
    // The first matching row wins; 0 x 0 matches psAuto.
    for (int32_t i = psA0; i <= psAuto; ++i)
        if (kPaper[i].w == PDF_PaperWidth && kPaper[i].h == PDF_PaperHeight) return static_cast<TImgPDFPaperSize>(i);
    return psUnknown;
}
