// Benchmark driver: a multi-page TIFF to a PDF the way the TIFF-to-PDF tool does it, frame by
// frame through the single-image I/O object (our TIFF reader), every page with the tool's
// settings (paper size from the image, JPEG asked, so bilevel pages are Group 3 2-D), into one
// builder and one file.
//   pdf_tiff2pdf in.tif out.pdf
#include <cstdio>
#include <exception>

#include "imaging/imageio.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s in.tif out.pdf\n", argv[0]);
        return 2;
    }
    try {
        std::vector<uint8_t> data = ImgReadWholeFile(argv[1]);
        TImgMemoryView view(data.data(), data.size());
        TImageIO io;
        io.CreatePDFFile(argv[2]);
        int32_t count = 1;
        for (int32_t k = 0; k < count; ++k) {
            io.Params = TImageParams();
            io.Params.ImageIndex = k;
            view.Seek(0);
            if (!io.LoadFromStreamTIFF(view)) break;
            count = io.Params.ImageCount;
            io.Params.SetPDF_PaperSize(psAuto);
            io.Params.PDF_Compression = imPDF_JPEG;
            io.Params.JPEG_Quality = 50;
            io.SaveToPDF();
        }
        io.ClosePDFFile();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
