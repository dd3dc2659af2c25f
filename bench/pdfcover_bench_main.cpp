// The proof that a PDF shows a TIFF's pictures, against the rule that looked at sizes only (built
// from its last version in git beside this program) and against converting the same pages:
//   pdfcover_bench TIFF ROUNDS [BLOCKS [TARGET]]
// runs BLOCKS (default 5) blocks of ROUNDS conversions, ROUNDS proofs and ROUNDS size-only
// checks one after the other, and prints the CPU milliseconds per page of each (this thread's
// CPU time, so other work on a shared machine counts less than in wall time) in its best block
// and over all blocks, and the ratios of the best blocks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "imaging/pdfcover.h"
#include "tools/tif2pdf.h"

PdfCoverVerdict PdfCoversTiff(std::span<const uint8_t> tiff, std::span<const uint8_t> pdf);  // the old rule

namespace {
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
double CpuMillis() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
struct Figure {
    double best = 1e300, sum = 0;
    template <typename F>
    void Block(int rounds, double pages, F&& f) {
        const double t0 = CpuMillis();
        for (int i = 0; i < rounds; ++i) f();
        const double perPage = (CpuMillis() - t0) / rounds / pages;
        best = std::min(best, perPage);
        sum += perPage;
    }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s TIFF ROUNDS [BLOCKS [TARGET]]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string tiff((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int rounds = std::atoi(argv[2]), blocks = argc >= 4 ? std::atoi(argv[3]) : 5;
    const double target = argc == 5 ? std::atof(argv[4]) : 1.0;  // proof / convert at most
    orv::tools::TiffPdfResult pdf = orv::tools::ConvertTiffToPdf(Bytes(tiff), {});
    if (!pdf.ok) return std::fprintf(stderr, "conversion failed: %s\n", pdf.failure.c_str()), 1;
    const double pages = pdf.frames;
    bool covers = true, coveredBefore = true;
    Figure convert, proof, sizes;
    for (int b = 0; b < blocks; ++b) {
        convert.Block(rounds, pages, [&] { (void)orv::tools::ConvertTiffToPdf(Bytes(tiff), {}); });
        proof.Block(rounds, pages, [&] { covers &= PdfShowsTiffFrames(Bytes(tiff), Bytes(pdf.pdf)).covers; });
        sizes.Block(rounds, pages, [&] { coveredBefore &= PdfCoversTiff(Bytes(tiff), Bytes(pdf.pdf)).covers; });
    }
    std::printf("%.0f pages x %d rounds x %d blocks, CPU ms/page best (mean): convert %.2f (%.2f), proof %.2f (%.2f, covers: %s), "
                "size-only rule %.2f (%.2f, covers: %s)\n",
                pages, rounds, blocks, convert.best, convert.sum / blocks, proof.best, proof.sum / blocks,
                covers ? "yes" : "NO", sizes.best, sizes.sum / blocks, coveredBefore ? "yes" : "NO");
    std::printf("proof / convert: %.2fx (target at most %.2fx); proof / size-only rule: %.2fx\n", proof.best / convert.best,
                target, proof.best / sizes.best);
    return covers ? 0 : 1;
}
