// "Check Master and Slave" over every table of a database: the row-count refresh of one list.
// Usage: rowcount_bench HOST1 PORT1 HOST2 PORT2 USER PASSWORD DATABASE RUNS
// Prints the best wall time of RUNS refreshes in milliseconds.
#include "app/rowcount.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s HOST1 PORT1 HOST2 PORT2 USER PASSWORD DATABASE RUNS\n", argv[0]);
        return 2;
    }
    auto params = [&](const char* host, const char* port) {
        db::ConnectionParams p;
        p.host = host;
        p.port = unsigned(std::atoi(port));
        p.user = argv[5];
        p.password = argv[6];
        p.database = argv[7];
        return p;
    };
    double best = 1e300;
    for (int run = 0; run < std::atoi(argv[8]); ++run) {
        auto t0 = std::chrono::steady_clock::now();
        db::Connection master(params(argv[1], argv[2])), slave(params(argv[3], argv[4]));
        master.open();
        slave.open();
        db::DataPacket names = master.query("select table_name from information_schema.tables where table_schema = database()");
        db::DataPacket list({db::FieldInfo{"target"}, db::FieldInfo{"table_name"}, db::FieldInfo{"table_rows"},
                             db::FieldInfo{"table_comment"}});
        for (size_t r = 0; r < names.rowCount(); ++r) {
            db::Value row[] = {std::string("1"), db::toValue(names.value(r, 0)), std::string("0"), std::string("0")};
            list.appendRow(std::span<const db::Value>(row));
        }
        db::ClientDataSet ds(std::move(list));
        auto t1 = std::chrono::steady_clock::now();
        orv::RefreshRowCounts(master, slave, ds);
        auto t2 = std::chrono::steady_clock::now();
        (void)t1;
        best = std::min(best, std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    std::printf("%.1f\n", best);
    return 0;
}
