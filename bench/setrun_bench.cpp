// Runs set 1 of a source database through the set-run engine, for bench/setrun_bench.sh:
//   setrun_bench SRC_HOST SRC_PORT DST_HOST DST_PORT USER PASSWORD SRC_DB DST_DB
// Both connections with the connection dialog's defaults (USE UNICODE unticked); every listed
// table ticked, "skip existing records" ticked. Prints the run's counters on stderr.
#include "app/setrun.h"
#include "app/tablelists.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

struct QuietSink : orv::SetRunSink {
    void tableName(const std::string&) override {}
    void pageText(const std::string&) override {}
    void rowText(const std::string&) override {}
    void progressMax(int64_t) override {}
    void progressPosition(int64_t) override {}
    void memoLine(int, const std::string&) override { ++lines; }
    void startLabel(const std::string&) override {}
    void finishLabel(const std::string&) override {}
    void startEnabled(bool) override {}
    int lines = 0;
};

db::ConnectionParams Params(const char* host, const char* port, const char* user, const char* password,
                            const char* database) {
    db::ConnectionParams p;
    p.host = host;
    p.port = static_cast<unsigned>(std::strtoul(port, nullptr, 10));
    p.user = user;
    p.password = password;
    p.database = database;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::cerr << "usage: setrun_bench SRC_HOST SRC_PORT DST_HOST DST_PORT USER PASSWORD SRC_DB DST_DB\n";
        return 2;
    }
    try {
        db::Connection src(Params(argv[1], argv[2], argv[5], argv[6], argv[7]));
        db::Connection dst(Params(argv[3], argv[4], argv[5], argv[6], argv[8]));
        src.open();
        dst.open();
        TSqlRoutines routines(src, dst);
        QuietSink sink;
        orv::SetRunHooks hooks;
        hooks.clock = [] { return std::string("00:00:00"); };
        orv::TSetRunEngine engine(routines, sink, argv[8], hooks);
        db::ClientDataSet list(orv::LoadTableList(src, 1, argv[7]));
        orv::SetRunResult r = engine.Run(list, {1, true, false});
        std::cerr << "tables " << r.ticked << ", generic " << r.generic << ", documents " << r.documents << ", lines "
                  << sink.lines << "\n";
    } catch (const std::exception& e) {
        std::cerr << "setrun_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
