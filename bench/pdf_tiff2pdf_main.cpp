// Benchmark driver: a multi-page TIFF to a PDF the way the TIFF-to-PDF tool does it, frame by
// frame through the single-image I/O object (our TIFF reader), every page with the tool's
// settings (paper size from the image, JPEG asked, so bilevel pages are Group 3 2-D), into one
// builder and one file.
// With --tool: the tool's own conversion of the file (ConvertTiffToPdf), which puts a frame stored
// as one CCITT or JPEG strip into its page as stored.
//   pdf_tiff2pdf [--tool] in.tif out.pdf
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "imaging/imageio.h"
#include "tools/tif2pdf.h"

int main(int argc, char** argv) {
    const bool tool = argc == 4 && std::strcmp(argv[1], "--tool") == 0;
    if (tool) ++argv, --argc;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [--tool] in.tif out.pdf\n", argv[0]);
        return 2;
    }
    try {
        if (tool) {
            std::vector<uint8_t> data = ImgReadWholeFile(argv[1]);
            orv::tools::TiffPdfResult r = orv::tools::ConvertTiffToPdf(data, "");
            data = {};
            if (!r.ok) {
                std::fprintf(stderr, "error: %s\n", r.failure.c_str());
                return 1;
            }
            std::ofstream(argv[2], std::ios::binary).write(r.pdf.data(), static_cast<std::streamsize>(r.pdf.size()));
            return 0;
        }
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
