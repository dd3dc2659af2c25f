// The table copy against servers that misbehave: a destination that accepts smaller packets than
// some rows, a source killed in the middle of a page, a destination that stops answering. Each
// test runs a server of its own (PrivateServer), never one of the shared ones.
#include "tests/app/tablecopy_testutil.h"
#include "tests/support/privateserver.h"

#include <chrono>

namespace {

using orvtest::PrivateServer;
using orvtest::ServerAddress;

#define START_PRIVATE(server, ...)                                                          \
    PrivateServer server;                                                                   \
    if (!server.start(__VA_ARGS__)) {                                                       \
        if (orvtest::ciMode()) FAIL() << "private server: " << server.error();              \
        GTEST_SKIP() << "private server: " << server.error();                               \
    }

struct Engine {
    copytest::RecordingSink sink;
    std::function<void()> onPump;
    TSqlRoutines routines;
    orv::TableCopyEngine engine;
    Engine(db::Connection& src, db::Connection& dst)
        : routines(src, dst, [this] {
              if (onPump) onPump();
          }),
          engine(routines, sink) {}
};

std::string Sql(const ServerAddress& s, const std::string& db, const std::string& sql) {
    return orvtest::mariadb(s, sql, db).out;
}

// A destination whose max_allowed_packet (4 MiB) is below one row: that row is refused with the
// server's message, and every other row, also after it and also rows that only together exceed
// the limit, arrives.
TEST(TableCopyLimits, ARowOverTheDestinationsPacketIsRefusedAndEveryOtherRowArrives) {
    ServerAddress srcServer = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(srcServer);
    START_PRIVATE(small, {"--max-allowed-packet=4M"});
    ServerAddress dstServer = small.address();
    std::string srcDb = orvtest::createDatabase(srcServer, "pkt_src");
    std::string dstDb = orvtest::createDatabase(dstServer, "pkt_dst");
    // Row 2 is 6 MiB; rows 3 to 6 are 1.5 MiB each (each fits, together they do not).
    const char* fill =
        "INSERT INTO %T SELECT seq, CASE WHEN seq = 2 THEN REPEAT('x', 6 << 20) "
        "WHEN seq BETWEEN 3 AND 6 THEN REPEAT(CHAR(64 + seq), 3 << 19) ELSE CONCAT('small ', seq) END "
        "FROM seq_1_to_30;";
    for (const char* engineName : {"MyISAM", "InnoDB"}) {
        SCOPED_TRACE(engineName);
        std::string table = std::string("big_second_") + engineName;
        std::string sql = "CREATE TABLE " + table + " (id INT PRIMARY KEY, v LONGBLOB) ENGINE=" + engineName + ";" + fill;
        sql.replace(sql.find("%T"), 2, table);
        Sql(srcServer, srcDb, sql);

        db::Connection src(orvtest::paramsFor(srcServer, srcDb)), dst(orvtest::paramsFor(dstServer, dstDb));
        src.open();
        dst.open();
        Engine e(src, dst);
        int counter = 0;
        e.engine.PrepareSlaveTable(table, dstDb, orv::ExistenceQuery::Ungrouped);
        orv::GenericCopyResult r;
        ASSERT_NO_THROW(r = e.engine.CopyTableToSlave(table, orv::GenericLogFormat::A, counter));
        EXPECT_EQ(r.refused, 1);
        EXPECT_NE(r.firstRefusal.find("max_allowed_packet"), std::string::npos) << r.firstRefusal;
        const std::string md5 = "SELECT id, MD5(v) FROM " + table + " WHERE id <> 2 ORDER BY id";
        EXPECT_EQ(Sql(dstServer, dstDb, md5), Sql(srcServer, srcDb, md5));
        EXPECT_EQ(Sql(dstServer, dstDb, "SELECT COUNT(*) FROM " + table), "29\n");
    }
    orvtest::dropDatabase(srcServer, srcDb);
}

// The source killed while a visit page is being copied: the copy stops with the error (no row is
// written without its pdf, no pdf is counted missing), and a second run once the source is back
// completes the table.
TEST(DocumentCopyLinks, ASourceKilledMidPageStopsTheCopyAndTheNextRunCompletesIt) {
    ServerAddress dstServer = orvtest::destServer();
    ORV_REQUIRE_SERVER(dstServer);
    START_PRIVATE(source);
    ServerAddress srcServer = source.address();
    std::string srcDb = orvtest::createDatabase(srcServer, "kill_src", "tis620");
    std::string dstDb = orvtest::createDatabase(dstServer, "kill_dst", "tis620");
    const std::string table = "orv_2566_01";
    Sql(srcServer, srcDb,
        orv::VisitTableCreateSql(table) + "; INSERT INTO " + table +
            " SELECT seq, '2566', '01', CONCAT('hn', seq), CONCAT('vn', seq), '01', 1, NULL, "
            "CONCAT('%PDF-', REPEAT(CHAR(seq), 3000)) FROM seq_1_to_120;");

    db::Connection src(orvtest::paramsFor(srcServer, srcDb)), dst(orvtest::paramsFor(dstServer, dstDb));
    src.open();
    dst.open();
    Engine e(src, dst);
    orv::DocumentCopyOptions o;
    o.kind = orv::DocumentKind::Visit;
    o.pageSize = 50;
    o.guardPdf = true;
    e.engine.PrepareSlaveTable(table, dstDb, orv::ExistenceQuery::Grouped);
    int pumps = 0;
    e.onPump = [&] {
        if (++pumps == 70) source.kill();  // in the second page
    };
    try {
        e.engine.CopyDocumentTable(table, o);
        ADD_FAILURE() << "the copy went on without its source";
    } catch (const db::Error& err) {
        EXPECT_TRUE(err.linkError()) << err.code() << " " << err.what();
    }
    e.onPump = nullptr;
    for (const auto& line : e.sink.logs) EXPECT_EQ(line.find("pdf not copied"), std::string::npos) << line;
    int64_t copied = std::stoll(Sql(dstServer, dstDb, "SELECT COUNT(*) FROM " + table));
    EXPECT_GT(copied, 0);
    EXPECT_LT(copied, 120);
    EXPECT_EQ(Sql(dstServer, dstDb, "SELECT COUNT(*) FROM " + table + " WHERE pdf IS NULL OR pdf = ''"), "0\n");

    ASSERT_TRUE(source.restart()) << source.error();
    src.open();
    orv::DocumentCopyResult r = e.engine.CopyDocumentTable(table, o);
    EXPECT_EQ(r.inserted, 120 - copied);
    EXPECT_EQ(r.pdfFailed, 0);
    const std::string md5 = "SELECT year_month_id, MD5(pdf) FROM " + table + " ORDER BY 1";
    EXPECT_EQ(Sql(dstServer, dstDb, md5), Sql(srcServer, srcDb, md5));
    orvtest::dropDatabase(dstServer, dstDb);
}

// A destination that stops answering (SIGSTOP) without closing the link ends the copy with a link
// error within the read timeout (made small here through the connection's option), and nothing
// after it waits on that link again.
TEST(TableCopyLinks, AStoppedDestinationEndsTheCopyWithinTheTimeout) {
    ServerAddress srcServer = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(srcServer);
    START_PRIVATE(stopped);
    ServerAddress dstServer = stopped.address();
    std::string srcDb = orvtest::createDatabase(srcServer, "stop_src");
    std::string dstDb = orvtest::createDatabase(dstServer, "stop_dst");
    Sql(srcServer, srcDb,
        "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB; "
        "INSERT INTO t SELECT seq, CONCAT('row ', seq) FROM seq_1_to_50;");

    db::ConnectionParams dp = orvtest::paramsFor(dstServer, dstDb);
    dp.readTimeoutSeconds = 2;
    dp.writeTimeoutSeconds = 2;
    db::Connection src(orvtest::paramsFor(srcServer, srcDb)), dst(dp);
    src.open();
    dst.open();
    orv::CopyLimits limits;
    limits.batchRows = 5;
    copytest::RecordingSink sink;
    int pumps = 0;
    TSqlRoutines routines(src, dst, [&] {
        if (++pumps == 5) stopped.pause();  // before the first batch is written
    });
    orv::TableCopyEngine engine(routines, sink, limits);
    engine.PrepareSlaveTable("t", dstDb, orv::ExistenceQuery::Ungrouped);
    int counter = 0;
    auto started = std::chrono::steady_clock::now();
    try {
        engine.CopyTableToSlave("t", orv::GenericLogFormat::A, counter);
        ADD_FAILURE() << "the copy ended normally";
    } catch (const db::Error& err) {
        EXPECT_TRUE(err.linkError()) << err.code() << " " << err.what();
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 20.0);
    EXPECT_FALSE(dst.connected());
    EXPECT_THROW(engine.CopyTableToSlave("t", orv::GenericLogFormat::A, counter), db::Error);
    auto again = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - seconds;
    EXPECT_LT(again, 1.0);
    stopped.resume();
    orvtest::dropDatabase(srcServer, srcDb);
}

}  // namespace
