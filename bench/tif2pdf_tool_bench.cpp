// Benchmark driver: the TIFF-to-PDF tool's engine on one table of a server, as the window runs
// it (tab 1, search, then a command over every row), nothing shown.
//   tif2pdf_tool_bench host port user password database table convert|clear pageSize
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/sqlroutines.h"
#include "tools/tif2pdf.h"

namespace {
// Discards all output and answers yes to every confirmation, so a run needs no one at the
// keyboard.
struct QuietSink : orv::tools::Tif2PdfSink {
    void log(orv::tools::Tif2PdfTab, const std::string&) override {}
    void progress(orv::tools::Tif2PdfTab, int64_t, int64_t) override {}
    void page(orv::tools::Tif2PdfTab, const db::DataPacket&) override {}
    bool confirm(const std::string&) override { return true; }
    void message(const std::string&) override {}
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s host port user password database table convert|clear pageSize\n", argv[0]);
        return 2;
    }
    try {
        db::ConnectionParams p;
        p.host = argv[1];
        p.port = static_cast<unsigned>(std::atoi(argv[2]));
        p.user = argv[3];
        p.password = argv[4];
        p.database = argv[5];
        // dest is constructed with no parameters and never opened; only the source is connected.
        db::Connection source(p), dest;
        source.open();
        TSqlRoutines routines(source, dest);
        QuietSink sink;
        orv::tools::TTif2Pdf engine(routines, sink);
        const std::string table = argv[6], mode = argv[7];
        const int pageSize = std::atoi(argv[8]);
        // Search runs first, as the window does before a command, with the same table and page
        // size.
        engine.Search(orv::tools::Tif2PdfTab::Hn, table, pageSize);
        auto counts = mode == "clear" ? engine.Clear(orv::tools::Tif2PdfTab::Hn, table, pageSize)
                                      : engine.Convert(orv::tools::Tif2PdfTab::Hn, table, pageSize);
        // An empty result from Convert or Clear ends the run with status 1 and prints nothing.
        if (!counts) return 1;
        std::printf("rows %lld converted %lld failed %lld cleared %lld kept %lld\n", (long long)counts->rows,
                    (long long)counts->converted, (long long)counts->failed, (long long)counts->cleared,
                    (long long)counts->kept);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
