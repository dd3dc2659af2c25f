// Bench driver: OpenMasterQuery(sql) on a server, then prints rows and value bytes.
// Usage: db_open_query HOST PORT USER DATABASE SQL   (password in ORV_BENCH_PASSWORD)
#include "app/sqlroutines.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER DATABASE SQL\n", argv[0]);
        return 2;
    }
    db::ConnectionParams p;
    p.host = argv[1];
    p.port = static_cast<unsigned>(std::atoi(argv[2]));
    p.user = argv[3];
    p.database = argv[4];
    const char* pw = std::getenv("ORV_BENCH_PASSWORD");
    p.password = pw ? pw : "";
    db::Connection master(p), slave;
    try {
        master.open();
        TSqlRoutines r(master, slave);
        auto packet = r.OpenMasterQuery(argv[5]);
        size_t bytes = 0;
        for (size_t i = 0; i < packet->rowCount(); ++i)
            for (auto& v : packet->row(i)) bytes += v ? v->size() : 0;
        std::printf("%zu %zu\n", packet->rowCount(), bytes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
