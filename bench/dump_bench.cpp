// Benchmark driver for the dump component.
//   dump_bench backup DB FILE    BackupToFile of every table of DB (structure and rows)
//   dump_bench restore DB FILE   RestoreFromFile of FILE into DB
// The server comes from ORV_BENCH_HOST/PORT/USER/PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dump/dbdump.h"
#include "platform/db/connection.h"

using namespace orv::dump;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dump_bench backup|restore DB FILE\n");
        return 2;
    }
    auto env = [](const char* n) {
        const char* v = std::getenv(n);
        return std::string(v ? v : "");
    };
    db::ConnectionParams p;
    p.host = env("ORV_BENCH_HOST");
    p.port = static_cast<unsigned>(std::stoul(env("ORV_BENCH_PORT")));
    p.user = env("ORV_BENCH_USER");
    p.password = env("ORV_BENCH_PASSWORD");
    p.database = argv[2];
    try {
        db::Connection conn(p);
        conn.open();
        TDbDump dump;
        dump.SetConnection(&conn);
        dump.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
        if (std::string(argv[1]) == "backup") {
            dump.SpecificOptions.SetValue("BackupTables", "True");
            dump.Options().QuoteNames = true;
            dump.BackupToFile(argv[3]);
        } else {
            dump.RestoreFromFile(argv[3]);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
