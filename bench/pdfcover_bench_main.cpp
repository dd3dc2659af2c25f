// The proof that a PDF shows a TIFF's pictures, against the rule that looked at sizes only (built
// from its last version in git beside this program) and against converting the same pages:
//   pdfcover_bench TIFF ROUNDS
// prints milliseconds per page of the conversion, of the proof and of the size-only rule.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "imaging/pdfcover.h"
#include "tools/tif2pdf.h"

PdfCoverVerdict PdfCoversTiff(std::span<const uint8_t> tiff, std::span<const uint8_t> pdf);  // the old rule

namespace {
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
template <typename F>
double Millis(int rounds, F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TIFF ROUNDS\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string tiff((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int rounds = std::atoi(argv[2]);
    orv::tools::TiffPdfResult pdf = orv::tools::ConvertTiffToPdf(Bytes(tiff), {});
    if (!pdf.ok) return std::fprintf(stderr, "conversion failed: %s\n", pdf.failure.c_str()), 1;
    const double pages = pdf.frames;
    const double convert = Millis(rounds, [&] { (void)orv::tools::ConvertTiffToPdf(Bytes(tiff), {}); }) / pages;
    bool covers = true, coveredBefore = true;
    const double proof = Millis(rounds, [&] { covers &= PdfShowsTiffFrames(Bytes(tiff), Bytes(pdf.pdf)).covers; }) / pages;
    const double sizes = Millis(rounds, [&] { coveredBefore &= PdfCoversTiff(Bytes(tiff), Bytes(pdf.pdf)).covers; }) / pages;
    std::printf("%.0f pages x %d rounds: convert %.2f ms/page, proof %.2f ms/page (covers: %s), size-only rule %.2f ms/page (covers: %s)\n",
                pages, rounds, convert, proof, covers ? "yes" : "NO", sizes, coveredBefore ? "yes" : "NO");
    std::printf("proof / convert: %.2fx (target < 1.0x); proof / size-only rule: %.2fx\n", proof / convert, proof / sizes);
    return covers ? 0 : 1;
}
