// Runs one table copy of the engine between two servers, for bench/copy_bench.sh:
//   copy_bench generic|document TABLE SRC_HOST SRC_PORT DST_HOST DST_PORT USER PASSWORD SRC_DB DST_DB
// The document copy uses the visit kind with the set run's pages of 50, existing rows skipped.
// Prints the engine's counters on stderr, and "engine_ms N": the time of the engine's calls
// alone, without the program's start and the connections. COPY_BENCH_MODE=unticked runs both connections with the
// connection dialog's defaults (USE UNICODE unticked); otherwise both are ticked.
#include "app/sqlroutines.h"
#include "app/tablecopy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

struct QuietSink : orv::TableCopySink {
    void tableName(const std::string&) override {}
    void pageText(const std::string&) override {}
    void rowText(const std::string&) override {}
    void progressMax(int64_t) override {}
    void progressPosition(int64_t) override {}
    void log(const std::string& line) override { std::cerr << line << "\n"; }
};

db::ConnectionParams Params(const char* host, const char* port, const char* user, const char* password,
                            const char* database) {
    db::ConnectionParams p;
    p.host = host;
    p.port = static_cast<unsigned>(std::strtoul(port, nullptr, 10));
    p.user = user;
    p.password = password;
    p.database = database;
    // COPY_BENCH_MODE=unticked: the connection dialog's defaults (USE UNICODE unticked).
    const char* mode = std::getenv("COPY_BENCH_MODE");
    if (!mode || std::string(mode) != "unticked") {
        p.options[db::kOptCharset] = "utf8";
        p.options[db::kOptUseUnicode] = "True";
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        std::cerr << "usage: copy_bench generic|document TABLE SRC_HOST SRC_PORT DST_HOST DST_PORT USER PASSWORD "
                     "SRC_DB DST_DB\n";
        return 2;
    }
    std::string mode = argv[1], table = argv[2];
    try {
        db::Connection src(Params(argv[3], argv[4], argv[7], argv[8], argv[9]));
        db::Connection dst(Params(argv[5], argv[6], argv[7], argv[8], argv[10]));
        src.open();
        dst.open();
        TSqlRoutines routines(src, dst);
        QuietSink sink;
        orv::TableCopyEngine engine(routines, sink);
        auto started = std::chrono::steady_clock::now();
        if (mode == "generic") {
            engine.PrepareSlaveTable(table, argv[10], orv::ExistenceQuery::Ungrouped);
            int counter = 0;
            auto r = engine.CopyTableToSlave(table, orv::GenericLogFormat::A, counter);
            std::cerr << "rows " << r.rowsRead << " refused " << r.refused << "\n";
        } else {
            engine.PrepareSlaveTable(table, argv[10], orv::ExistenceQuery::Grouped);
            orv::DocumentCopyOptions o;
            o.kind = orv::DocumentKind::Visit;
            o.pageSize = 50;
            o.guardPdf = true;
            auto r = engine.CopyDocumentTable(table, o);
            std::cerr << "rows " << r.rowsRead << " inserted " << r.inserted << " skipped " << r.skipped << "\n";
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::cerr << "engine_ms " << ms.count() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
