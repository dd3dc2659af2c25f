// The comparison of a table the destination already holds, against the real servers: what the
// digests find (rows missing, rows that differ), and the copy that follows it, judged by the
// servers themselves (CHECKSUM TABLE of the destination against the source with the same changes
// the destination keeps).
#include "tests/app/tablecopy_testutil.h"

#include "app/copysession.h"
#include "app/tablecompare.h"
#include "app/tablecopy_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using orvtest::ServerAddress;

struct Case {
    const char* name;
    const char* columns;  // the CREATE TABLE's column list
    const char* fill;     // INSERT ... SELECT on the source (the table is `T`)
    const char* onDest;   // run on the destination after the first copy: what it DELETEs comes
                          // back, what it UPDATEs stays
    int64_t missing;      // source rows the destination then lacks
    int64_t differing;    // rows there whose content differs
    const char* keys;     // the differing rows' keys as named in the log
    int64_t refusedNew;   // of the missing rows, those the destination refuses when written
};

// Every case's source has 300 rows (30 for the single pass); the row-by-row comparison runs in
// passes of about 100 rows.
const Case kCases[] = {
    {"nothing_changed", "id int PRIMARY KEY, v varchar(30) CHARACTER SET tis620, n int",
     "SELECT seq, CONCAT('ผู้ป่วย ', seq), IF(seq % 4 = 0, NULL, seq) FROM seq_1_to_300", "", 0, 0, "", 0},
    {"missing_start_middle_end", "id int PRIMARY KEY, v varchar(30) CHARACTER SET tis620",
     "SELECT seq, CONCAT('ไทย', seq) FROM seq_1_to_300", "DELETE FROM T WHERE id IN (1, 2, 150, 299, 300)", 5, 0, "", 0},
    {"single_pass", "id int PRIMARY KEY, v varchar(30)", "SELECT seq, seq FROM seq_1_to_30",
     "DELETE FROM T WHERE id IN (3, 17)", 2, 0, "", 0},
    {"keys_with_gaps", "id bigint unsigned PRIMARY KEY, v int",
     "SELECT seq * seq * 7919 + 18446744070000000000, seq FROM seq_1_to_300",
     "DELETE FROM T WHERE v IN (1, 77, 300)", 3, 0, "", 0},
    {"composite_key",
     "a int NOT NULL, b varchar(20) CHARACTER SET tis620 NOT NULL, v varchar(20), PRIMARY KEY (a, b)",
     "SELECT seq DIV 10, CONCAT('หอ', seq % 10), seq FROM seq_1_to_300",
     "DELETE FROM T WHERE a = 0 OR (a = 29 AND b = 'หอ9'); UPDATE T SET v = 'stale' WHERE a = 12 AND b = 'หอ3'", 10, 1,
     "(12, หอ3)", 0},
    {"binary_key", "k varbinary(8) PRIMARY KEY, v int",
     "SELECT IF(seq % 2, UNHEX(LPAD(HEX(seq), 4, '0')), CONCAT(UNHEX(LPAD(HEX(seq), 4, '0')), X'00')), seq "
     "FROM seq_1_to_300",
     "DELETE FROM T WHERE v IN (1, 2, 255, 256); UPDATE T SET v = -1 WHERE k = X'0003'", 4, 1, "0x0003", 0},
    {"keys_equal_under_the_collation",
     "k varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PRIMARY KEY, v int",
     "SELECT CONCAT('key', seq), seq FROM seq_1_to_300",
     "UPDATE T SET k = 'KEY7' WHERE k = 'key7'; UPDATE T SET k = 'key8 ' WHERE k = 'key8'", 2, 0, "", 2},
    {"unique_key_with_nulls", "u int NULL, v varchar(10), UNIQUE KEY (u)",
     "SELECT IF(seq % 3 = 0, NULL, seq), IF(seq % 3 = 0, 'same', seq) FROM seq_1_to_300",
     "DELETE FROM T WHERE u IS NULL LIMIT 4; DELETE FROM T WHERE u IN (1, 200)", 6, 0, "", 0},
    {"differing_rows", "id int PRIMARY KEY, v varchar(20), f float, d datetime(6)",
     "SELECT seq, IF(seq % 10 = 0, NULL, CONCAT('v', seq)), 1, '2024-01-02 03:04:05.000006' FROM seq_1_to_300",
     "UPDATE T SET v = 'stale' WHERE id = 7; UPDATE T SET v = '' WHERE id = 30;"
     "UPDATE T SET f = 1.0000001 WHERE id = 123; UPDATE T SET d = '2024-01-02 03:04:05.000007' WHERE id = 250;"
     "DELETE FROM T WHERE id = 8",
     1, 4, "7, 30, 123, 250", 0},
    // The destination's rows come in another order than the source's (MyISAM refills the space
    // of deleted rows), so most rows wait for their partner.
    {"rows_in_another_order", "id int PRIMARY KEY, v varchar(20)", "SELECT seq, CONCAT('v', seq) FROM seq_1_to_300",
     "DELETE FROM T WHERE id <= 150; INSERT INTO T SELECT seq, CONCAT('v', seq) FROM seq_1_to_150 ORDER BY seq;"
     "UPDATE T SET v = 'stale' WHERE id = 20; DELETE FROM T WHERE id = 299",
     1, 1, "20", 0},
    // Short strings of one character set (two collations), binary strings and numbers: the row is
    // hashed from its pieces as they are; every column's change is found.
    {"one_character_set",
     "id int PRIMARY KEY, a varchar(20) CHARACTER SET tis620 COLLATE tis620_bin, b varchar(20) CHARACTER SET tis620,"
     " c varbinary(20), e enum('x','ไทย') CHARACTER SET tis620, d date, m decimal(10,3)",
     "SELECT seq, CONCAT('ไทย', seq), IF(seq % 5 = 0, NULL, ''), UNHEX(HEX(seq)), IF(seq % 2, 'x', 'ไทย'),"
     " '2024-01-01' + INTERVAL seq DAY, seq / 8 FROM seq_1_to_300",
     "UPDATE T SET a = 'stale' WHERE id = 11; UPDATE T SET b = NULL WHERE id = 12; UPDATE T SET c = X'00' WHERE id = 13;"
     "UPDATE T SET e = 'x' WHERE id = 14; UPDATE T SET d = '2000-01-01' WHERE id = 15;"
     "UPDATE T SET m = 0.001 WHERE id = 115; DELETE FROM T WHERE id IN (1, 300)",
     2, 6, "11, 12, 14, 15, 115", 0},  // five named
    // A short string beside a hashed long text, a DOUBLE and a BIT: the server could not join
    // them without the short string's CAST to binary.
    {"strings_beside_other_pieces",
     "id int PRIMARY KEY, a varchar(20) CHARACTER SET tis620, t mediumtext CHARACTER SET tis620 NOT NULL,"
     " f double NOT NULL, b bit(3) NOT NULL",
     "SELECT seq, CONCAT('ไทย', seq), REPEAT('ก', seq), seq / 3, seq % 8 FROM seq_1_to_300",
     "UPDATE T SET a = 'stale' WHERE id = 21; UPDATE T SET t = 'stale' WHERE id = 22; DELETE FROM T WHERE id = 23", 1,
     2, "21, 22", 0},
    {"keyless_multiset", "v int, w varchar(10)",
     "SELECT seq % 50, CASE WHEN seq % 7 = 0 THEN NULL WHEN seq % 7 = 1 THEN '' ELSE 'x' END FROM seq_1_to_300",
     "DELETE FROM T WHERE v = 3 AND w = 'x' LIMIT 1; DELETE FROM T WHERE v = 9 AND w IS NULL", 2, 0, "", 0},
};

// The source table, and the same table with the changes the destination keeps, side by side.
struct Judge {
    copytest::ServerPair& env;
    std::string table;
    std::string expected() const { return table + "_expected"; }
    std::string checksumOnSource(const std::string& t) const {
        return copytest::CopyEnv::checksumOf(env.onSrc("CHECKSUM TABLE " + t + " EXTENDED"));
    }
    std::string checksumOnDest() const {
        return copytest::CopyEnv::checksumOf(env.onDst("CHECKSUM TABLE " + table + " EXTENDED"));
    }
};

// The statements of `sql` that change rows (UPDATE): what the destination keeps.
std::string Kept(const std::string& sql) {
    std::string out;
    for (size_t b = 0, e; b < sql.size(); b = e + 1) {
        e = sql.find(';', b);
        if (e == std::string::npos) e = sql.size();
        std::string one = sql.substr(b, e - b);
        while (!one.empty() && one[0] == ' ') one.erase(0, 1);
        if (one.rfind("UPDATE", 0) == 0) out += one + ";";
    }
    return out;
}

std::string With(std::string sql, const std::string& table) {
    for (size_t at; (at = sql.find(" T ")) != std::string::npos;) sql.replace(at + 1, 1, table);
    return sql;
}

struct Mode {
    const char* label;
    bool unicode;
    const char* engine;
    ServerAddress (*dest)();
};

const Mode kModes[] = {
    {"ticked, MyISAM", true, "MyISAM", orvtest::destServer},
    {"unticked, InnoDB", false, "InnoDB", orvtest::destServer},
    {"unticked, MyISAM, onto the tis620 server", false, "MyISAM", orvtest::tisServer},
};

// A re-run over the first run's copy of case `c`: the rows the destination lacked arrive once
// (on the second run), every other row read is counted as refused, the rows that differ are
// named in one line, and the destination ends holding what the source's `_expected` table holds.
void ExpectRerun(copytest::ServerPair& env, Judge& judge, const Case& c, int64_t rows, int run, int counter,
                 const auto& again) {
    const std::string t = c.name;
    const int64_t added = run == 2 ? c.missing - c.refusedNew : 0;
    EXPECT_EQ(again.rowsRead, rows);
    EXPECT_EQ(again.refused, again.rowsRead - added) << again.firstRefusal;
    EXPECT_EQ(judge.checksumOnDest(), judge.checksumOnSource(judge.expected()));
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM " + t), env.onSrc("SELECT COUNT(*) FROM " + t + "_expected"));
    std::vector<std::string> expectLogs = {orv::GenericLogLine(orv::GenericLogFormat::A, counter, t, rows)};
    if (c.differing > 0)
        expectLogs.push_back("    " + t + ": " + std::to_string(c.differing) +
                             " rows differ from the source and were kept as they are, first keys: " + c.keys);
    if (c.refusedNew == 0) {
        expectLogs.push_back("    " + t + ": " + std::to_string(again.refused) +
                             " Record refused by the destination: the rows were already there");
        EXPECT_EQ(env.sink.logs, expectLogs);
    }
}

TEST(TableCompare, EachCaseFindsWhatDiffersAndTheCopyAddsExactlyTheMissingRows) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.label);
        copytest::ServerPair env;
        env.dstServer = mode.dest();
        ORV_REQUIRE_SERVER(env.srcServer);
        ORV_REQUIRE_SERVER(env.dstServer);
        ASSERT_TRUE(env.openPair("compare", mode.unicode));
        orv::CopyLimits limits;
        limits.comparePartitionRows = 100;
        limits.batchRows = 16;
        orv::TableCopyEngine engine(*env.routines, env.sink, limits);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            const std::string t = c.name;
            env.onSrc("CREATE TABLE " + t + " (" + c.columns + ") ENGINE=" + mode.engine + "; INSERT INTO " + t + " " +
                      c.fill);
            const int64_t rows = std::stoll(env.onSrc("SELECT COUNT(*) FROM " + t));
            int counter = 0;
            engine.PrepareSlaveTable(t, env.dstDb, orv::ExistenceQuery::Ungrouped);
            auto first = engine.CopyTableToSlave(t, orv::GenericLogFormat::A, counter);
            ASSERT_EQ(first.refused, 0) << first.firstRefusal;
            // (The tis620 server ignores the client's handshake: the statement says its set.)
            if (*c.onDest) env.onDst("SET NAMES utf8mb4; " + With(std::string(c.onDest) + " ", t));

            // The comparison alone.
            {
                orv::CopySession session(&env.src, env.dst);
                std::string quoted = orv::QuoteIdent(t);
                auto columns = orv::copydetail::ReadSourceColumns(env.src, quoted);
                std::vector<orv::TableComparer::Column> written;
                for (const auto& f : columns.fields) written.push_back({f.name, f.name});
                orv::CompareLimits cl;
                cl.partitionRows = 100;
                orv::TableComparer cmp(env.src, env.dst, t, written,
                                       orv::copydetail::FindRangeKey(env.src, quoted, columns.fields), {}, cl);
                orv::CompareResult r = cmp.compare();
                EXPECT_EQ(r.sourceRows, rows);
                EXPECT_EQ(r.missing, c.missing);
                EXPECT_EQ(r.present, rows - c.missing);
                EXPECT_EQ(r.differing, c.differing);
                const bool same = c.missing == 0 && c.differing == 0;
                EXPECT_EQ(r.tablesEqual, same);
                EXPECT_EQ(r.passes, same || !cmp.keyed() ? 0 : rows > 100 ? 3 : 1);
                std::string named;
                for (const auto& k : r.differingKeys) named += (named.empty() ? "" : ", ") + k;
                EXPECT_EQ(named, c.keys);
            }

            // The copy: the rows the destination lacks arrive once, the others stay as they are.
            env.onSrc("CREATE TABLE " + t + "_expected LIKE " + t + "; INSERT INTO " + t + "_expected SELECT * FROM " + t +
                      "; " + With(Kept(c.onDest) + " ", t + "_expected"));
            Judge judge{env, t};
            for (int run = 2; run <= 3; ++run) {
                SCOPED_TRACE(run);
                env.sink.logs.clear();
                auto again = engine.CopyTableToSlave(t, orv::GenericLogFormat::A, counter);
                ExpectRerun(env, judge, c, rows, run, counter, again);
            }
        }
    }
}

// A link lost while the servers compare ends the copy with the server's error; the next run
// completes the work.
TEST(TableCompare, ALinkLostDuringTheComparisonEndsTheCopyAndTheNextRunCompletesIt) {
    for (bool killSource : {false, true}) {
        for (int atPump : {4, 5, 6}) {
            SCOPED_TRACE(std::string(killSource ? "source" : "destination") + " killed at pump " + std::to_string(atPump));
            orv::CopyLimits limits;
            limits.comparePartitionRows = 1000;
            COPY_ENV(env, "compare_link", limits);
            env.onSrc("CREATE TABLE t (id int PRIMARY KEY, v varchar(20)) ENGINE=MyISAM;"
                      "INSERT INTO t SELECT seq, seq FROM seq_1_to_2000");
            int counter = 0;
            env.copyGeneric("t", counter);
            env.onDst("DELETE FROM t WHERE id % 97 = 0");
            int pumps = 0;
            std::string id(*env.src.query("SELECT CONNECTION_ID()").value(0, 0));
            if (!killSource) id = std::string(*env.dst.query("SELECT CONNECTION_ID()").value(0, 0));
            env.onPump = [&] {
                if (++pumps == atPump)
                    orvtest::mariadb(killSource ? env.srcServer : env.dstServer, "KILL CONNECTION " + id);
            };
            try {
                env.engine->CopyTableToSlave("t", orv::GenericLogFormat::A, counter);
                ADD_FAILURE() << "the copy went on without its link";
            } catch (const db::Error& e) {
                EXPECT_TRUE(e.linkError()) << e.what();
            }
            env.onPump = nullptr;
            (killSource ? env.src : env.dst).open();
            auto r = env.engine->CopyTableToSlave("t", orv::GenericLogFormat::A, counter);
            EXPECT_EQ(r.refused, 2000 - 20);
            EXPECT_EQ(env.dstChecksum("t"), env.srcChecksum("t"));
        }
    }
}

// Larger tables whose key begins with an integer are compared in key ranges, several at once on
// extra connections (CompareLimits): rows missing or differing at the ranges' edges, a table
// barely larger than the threshold, a composite key whose text part is equal under the
// destination's collation but not in bytes; a unique key that allows NULLs keeps the multiset
// rule whatever the table's size.
const Case kRangeCases[] = {
    // Keys 1..1000 cut into ten ranges at 101, 201, ... (InnoDB), three at 334 and 667 (MyISAM,
    // one per pair): the rows at both sides of edges, at the start and at the end.
    {"range_edges", "id int PRIMARY KEY, v varchar(30) CHARACTER SET tis620",
     "SELECT seq, CONCAT('ไทย', seq) FROM seq_1_to_1000",
     "DELETE FROM T WHERE id IN (1, 100, 101, 333, 334, 500, 501, 1000); UPDATE T SET v = 'stale' WHERE id = 201;"
     "UPDATE T SET v = 'stale' WHERE id = 200; UPDATE T SET v = 'stale' WHERE id = 667",
     8, 3, "200, 201, 667", 0},
    {"barely_ranged", "id bigint PRIMARY KEY, v int", "SELECT CAST(seq AS SIGNED) * 1000003 - 5000000, seq FROM seq_1_to_60",
     "DELETE FROM T WHERE v IN (1, 60)", 2, 0, "", 0},
    {"nullable_unique_key", "u int NULL, v varchar(10), UNIQUE KEY (u)",
     "SELECT IF(seq % 3 = 0, NULL, seq), IF(seq % 3 = 0, 'same', seq) FROM seq_1_to_600",
     "DELETE FROM T WHERE u IS NULL LIMIT 5; DELETE FROM T WHERE u IN (1, 301, 598)", 8, 0, "", 0},
    // a = 0..333 in eleven ranges (InnoDB): the edge at 30 holds the row whose text differs in
    // case only, the row before it differs.
    {"composite_case_differs",
     "a int NOT NULL, b varchar(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL, v int, PRIMARY KEY (a, b)",
     "SELECT seq DIV 3, CONCAT('k', seq % 3), seq FROM seq_0_to_1001",
     "UPDATE T SET b = 'K1' WHERE a = 30 AND b = 'k1'; UPDATE T SET v = -1 WHERE a = 29 AND b = 'k2'", 1, 1, "(29, k2)", 1},
};

// The ids of the server's connections to database `db`, in order, one a line, once `settled`
// holds for them (or after a long while, when it never does). The session of a mariadb client
// that the test ran just before can still be listed while the server ends it, on a loaded
// machine for a good while after the client has exited: such a session goes, the engine's
// connections stay.
std::string ConnectionIds(const orvtest::ServerAddress& server, const std::string& db,
                          const std::function<bool(const std::string&)>& settled) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 * orvtest::kSlowdown);
    for (;;) {
        std::string ids =
            orvtest::mariadb(server, "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db + "' ORDER BY ID").out;
        if (settled(ids) || std::chrono::steady_clock::now() > deadline) return ids;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(TableCompare, KeyRangesComparedAtOnceFindWhatDiffersAtTheirEdges) {
    for (const Mode& mode :
         {kModes[0], kModes[1], Mode{"ticked, InnoDB, onto the tis620 server", true, "InnoDB", orvtest::tisServer}}) {
        SCOPED_TRACE(mode.label);
        copytest::ServerPair env;
        env.dstServer = mode.dest();
        ORV_REQUIRE_SERVER(env.srcServer);
        ORV_REQUIRE_SERVER(env.dstServer);
        ASSERT_TRUE(env.openPair("ranges", mode.unicode));
        orv::CopyLimits limits;
        limits.compareParallelRows = 50;
        limits.compareChunkRows = 100;
        limits.compareWorkers = 3;
        limits.comparePartitionRows = 70;  // a range of 100 rows is read in two passes
        limits.batchRows = 16;
        orv::TableCopyEngine engine(*env.routines, env.sink, limits);
        std::string srcIds, dstIds;  // the connections after the first re-run
        for (const Case& c : kRangeCases) {
            SCOPED_TRACE(c.name);
            const std::string t = c.name;
            env.onSrc("CREATE TABLE " + t + " (" + c.columns + ") ENGINE=" + mode.engine + "; INSERT INTO " + t + " " +
                      c.fill + "; ANALYZE TABLE " + t);
            const int64_t rows = std::stoll(env.onSrc("SELECT COUNT(*) FROM " + t));
            int counter = 0;
            engine.PrepareSlaveTable(t, env.dstDb, orv::ExistenceQuery::Ungrouped);
            auto first = engine.CopyTableToSlave(t, orv::GenericLogFormat::A, counter);
            ASSERT_EQ(first.refused, 0) << first.firstRefusal;
            env.onDst("SET NAMES utf8mb4; " + With(std::string(c.onDest) + " ", t) + "; ANALYZE TABLE " + t);
            env.onSrc("CREATE TABLE " + t + "_expected LIKE " + t + "; INSERT INTO " + t + "_expected SELECT * FROM " + t +
                      "; " + With(Kept(c.onDest) + " ", t + "_expected"));
            Judge judge{env, t};
            for (int run = 2; run <= 3; ++run) {
                SCOPED_TRACE(run);
                env.sink.logs.clear();
                auto again = engine.CopyTableToSlave(t, orv::GenericLogFormat::A, counter);
                // The extra connections (two beside the main one for three ranges at once) are
                // opened once, for the first table, and kept for every later table.
                // (A session that ends only adds to the list: it is read until no more than
                // three are left, and then has to hold exactly the three kept ones.)
                if (srcIds.empty()) {
                    const auto atMostThree = [](const std::string& ids) {
                        return std::count(ids.begin(), ids.end(), '\n') <= 1 + 2;
                    };
                    srcIds = ConnectionIds(env.srcServer, env.srcDb, atMostThree);
                    dstIds = ConnectionIds(env.dstServer, env.dstDb, atMostThree);
                    EXPECT_EQ(std::count(srcIds.begin(), srcIds.end(), '\n'), 1 + 2) << srcIds;
                    EXPECT_EQ(std::count(dstIds.begin(), dstIds.end(), '\n'), 1 + 2) << dstIds;
                }
                const auto kept = [](const std::string& want) {
                    return [&want](const std::string& ids) { return ids == want; };
                };
                EXPECT_EQ(ConnectionIds(env.srcServer, env.srcDb, kept(srcIds)), srcIds);
                EXPECT_EQ(ConnectionIds(env.dstServer, env.dstDb, kept(dstIds)), dstIds);
                EXPECT_EQ(again.differing, c.differing);
                ExpectRerun(env, judge, c, rows, run, counter, again);
            }
        }
    }
}

// Limits under which a table of 2,000 rows is compared in ten ranges, three at once.
const orv::CopyLimits kTenRanges = [] {
    orv::CopyLimits limits;
    limits.compareParallelRows = 50;
    limits.compareChunkRows = 200;
    limits.compareWorkers = 3;
    return limits;
}();

// Table `t` of 2,000 keyed InnoDB rows on the source, copied once to the destination.
void CopyRangedTable(copytest::CopyEnv& env, int& counter) {
    env.onSrc("CREATE TABLE t (id int PRIMARY KEY, v varchar(20)) ENGINE=InnoDB;"
              "INSERT INTO t SELECT seq, seq FROM seq_1_to_2000; ANALYZE TABLE t");
    env.copyGeneric("t", counter);
}

// A link of the extra connections lost while the ranges are compared ends the copy with a link
// error; the next run opens the link anew and completes the work.
TEST(TableCompare, ALinkLostWhileRangesAreComparedEndsTheCopyAndTheNextRunCompletesIt) {
    for (bool killSource : {false, true}) {
        SCOPED_TRACE(killSource ? "source" : "destination");
        COPY_ENV(env, "ranges_link", kTenRanges);
        int counter = 0;
        CopyRangedTable(env, counter);
        env.onDst("ANALYZE TABLE t");
        env.copyGeneric("t", counter);  // opens the extra connections
        env.onDst("DELETE FROM t WHERE id % 97 = 0");
        // Every connection of the server to the test's database but the main one is killed.
        const auto& server = killSource ? env.srcServer : env.dstServer;
        db::Connection& main = killSource ? env.src : env.dst;
        const std::string mainId(*main.query("SELECT CONNECTION_ID()").value(0, 0));
        std::string ids = orvtest::mariadb(server, "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                                                       (killSource ? env.srcDb : env.dstDb) + "' AND ID <> " + mainId).out;
        std::string kills;
        for (size_t b = 0, e; (e = ids.find('\n', b)) != std::string::npos; b = e + 1)
            if (e > b && std::isdigit(static_cast<unsigned char>(ids[b]))) kills += "KILL CONNECTION " + ids.substr(b, e - b) + ";";
        ASSERT_FALSE(kills.empty());
        orvtest::mariadb(server, kills);
        try {
            env.copyGeneric("t", counter);
            ADD_FAILURE() << "the copy went on without its link";
        } catch (const db::Error& e) {
            EXPECT_TRUE(e.linkError()) << e.what();
        }
        auto r = env.copyGeneric("t", counter);
        EXPECT_EQ(r.refused, 2000 - 20);
        EXPECT_EQ(env.dstChecksum("t"), env.srcChecksum("t"));
    }
}

// A command stopped by the user while ranges are compared ends as stopped, before any row is
// written.
TEST(TableCompare, AStopWhileRangesAreComparedEndsTheCopyAsStopped) {
    COPY_ENV(env, "ranges_stop", kTenRanges);
    int counter = 0;
    CopyRangedTable(env, counter);
    env.onDst("DELETE FROM t WHERE id % 97 = 0; ANALYZE TABLE t");
    env.src.watch()->markStopping();
    env.dst.watch()->markStopping();
    try {
        env.engine->CopyTableToSlave("t", orv::GenericLogFormat::A, counter);
        ADD_FAILURE() << "the copy went on after the stop";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.code(), db::kErrStopped) << e.what();
    }
    EXPECT_EQ(std::stoll(env.onDst("SELECT COUNT(*) FROM t")), 2000 - 20);
}

}  // namespace
