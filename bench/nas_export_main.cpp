// Runs the export engine once over one hn table into a folder (the benchmark's "ours" side).
//   nas_export HOST PORT USER PASSWORD DATABASE TABLE FOLDER
#include "app/messages.h"
#include "tools/nasexport.h"

#include <cstdio>
#include <exception>

namespace {
struct Quiet : orv::tools::NasExportSink {
    void log(const std::string&) override {}
    void progress(int64_t, int64_t) override {}
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: nas_export HOST PORT USER PASSWORD DATABASE TABLE FOLDER\n");
        return 2;
    }
    try {
        db::ConnectionParams p;
        p.host = argv[1];
        p.port = unsigned(std::stoul(argv[2]));
        p.user = argv[3];
        p.password = argv[4];
        p.database = argv[5];
        db::Connection conn(p);
        conn.open();
        orv::setMessageDisplay([](const std::string&) {});
        Quiet sink;
        orv::tools::TNasExport engine(conn, argv[6], sink);
        engine.LoadRows();
        auto r = engine.Export({argv[7], false, "2026-01-01"});
        std::printf("%lld %lld\n", (long long)r.exported, (long long)r.kept);
        return r.exported == r.rows ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nas_export: %s\n", e.what());
        return 1;
    }
}
