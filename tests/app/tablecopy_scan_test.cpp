// The first copy of a table into an empty or key-disjoint destination, which reads the source in
// one unbuffered scan where its rows do not lie in key order (MyISAM, Aria) or it has no key, and
// in key-ordered chunks otherwise; the re-run after it; a source link lost in the middle of the
// scan; and two rows whose CRC32 encodings collide under one key. The servers judge: CHECKSUM
// TABLE, COUNT(*), the rows as the mariadb client prints them, and the session's handler
// counters (a scan reads rows by position, a chunk by key).
#include "tests/app/tablecopy_testutil.h"
#include "tests/support/faultproxy.h"

#include <zlib.h>

#include <map>
#include <random>
#include <unordered_map>

namespace {

using orvtest::ServerAddress;

std::string Sql(const ServerAddress& s, const std::string& db, const std::string& sql) {
    return orvtest::mariadb(s, "SET NAMES utf8mb4; " + sql, db).out;
}

std::string Checksum(const ServerAddress& s, const std::string& db, const std::string& table) {
    return copytest::CopyEnv::checksumOf(Sql(s, db, "CHECKSUM TABLE " + table + " EXTENDED"));
}

// The session's rows read in key order (Handler_read_next) and by position (Handler_read_rnd_next).
struct Reads {
    int64_t next = 0, position = 0;
};
Reads SessionReads(db::Connection& c) {
    Reads r;
    db::DataPacket p = c.query("SHOW SESSION STATUS LIKE 'Handler_read%'");
    for (size_t i = 0; i < p.rowCount(); ++i) {
        const std::string name(p.value(i, 0).value_or(""));
        const int64_t v = std::stoll(std::string(p.value(i, 1).value_or("0")));
        if (name == "Handler_read_next") r.next = v;
        if (name == "Handler_read_rnd_next") r.position = v;
    }
    return r;
}

// 700 rows written in descending key order, some deleted and written again, so that a MyISAM
// table's rows do not lie in key order; Thai text in a tis620 column, a long text, a date, a
// decimal, a NULL now and then. The keyless table holds equal rows more than once.
std::string SourceTables(const std::string& engine) {
    return "CREATE TABLE lab_2024 (id int NOT NULL, name varchar(40), note text, d date, amount decimal(10,2), "
           "PRIMARY KEY (id)) ENGINE=" + engine + " DEFAULT CHARSET=tis620;"
           "INSERT INTO lab_2024 SELECT seq * 3, CONCAT('ผู้ป่วย ', seq), IF(seq % 11 = 0, NULL, REPEAT('บันทึก', seq % 40)), "
           "'2020-01-01' + INTERVAL seq DAY, seq / 7 FROM seq_700_to_1;"
           "DELETE FROM lab_2024 WHERE id % 5 = 0; INSERT INTO lab_2024 SELECT seq * 15, 'ใหม่', NULL, '2024-02-29', seq "
           "FROM seq_1_to_140;"
           "CREATE TABLE keyless_01 (v varchar(20), n int) ENGINE=" + engine + " DEFAULT CHARSET=tis620;"
           "INSERT INTO keyless_01 SELECT CONCAT('ซ้ำ', seq % 60), seq % 3 FROM seq_1_to_400;";
}

const char* kEngines[] = {"MyISAM", "Aria", "InnoDB"};

TEST(TableCopyScan, FirstCopiesAndReRunsInEveryModeAndEngineArriveWholeWithTheSameLines) {
    const ServerAddress srcServer = orvtest::sourceServer(), dstServer = orvtest::destServer();
    ORV_REQUIRE_SERVER(srcServer);
    ORV_REQUIRE_SERVER(dstServer);
    const std::string srcDb = orvtest::createDatabase(srcServer, "scan_src", "tis620");
    std::string setup;
    for (const char* e : kEngines) {
        std::string t = SourceTables(e);
        for (const char* name : {"lab_2024", "keyless_01"})
            for (size_t at; (at = t.find(std::string(name) + " ")) != std::string::npos;)
                t.replace(at, std::string(name).size(), std::string(name) + "_" + e);
        setup += t;
        // Taken by a destination that holds other rows only (keys above the source's).
        setup += std::string("CREATE TABLE lab_2025_") + e + " LIKE lab_2024_" + e + "; INSERT INTO lab_2025_" + e +
                 " SELECT * FROM lab_2024_" + e + ";";
    }
    Sql(srcServer, srcDb, setup);
    orv::CopyLimits limits;
    limits.chunkRows = 100;  // several batches per table
    limits.batchRows = 64;

    for (bool srcUnicode : {false, true}) {
        for (bool dstUnicode : {false, true}) {
            SCOPED_TRACE(std::string("source ") + (srcUnicode ? "ticked" : "unticked") + ", destination " +
                         (dstUnicode ? "ticked" : "unticked"));
            const std::string dstDb = orvtest::createDatabase(dstServer, "scan_dst", "tis620");
            db::Connection src(orvtest::paramsFor(srcServer, srcDb, srcUnicode));
            db::Connection dst(orvtest::paramsFor(dstServer, dstDb, dstUnicode));
            src.open();
            dst.open();
            copytest::RecordingSink sink;
            TSqlRoutines routines(src, dst);
            orv::TableCopyEngine engine(routines, sink, limits);
            for (const char* e : kEngines) {
                SCOPED_TRACE(e);
                const std::string keyed = std::string("lab_2024_") + e, keyless = std::string("keyless_01_") + e,
                                  disjoint = std::string("lab_2025_") + e;
                Sql(dstServer, dstDb,
                    "CREATE TABLE " + disjoint + " (id int NOT NULL, name varchar(40), note text, d date, amount "
                    "decimal(10,2), PRIMARY KEY (id)) ENGINE=" + e + " DEFAULT CHARSET=tis620; INSERT INTO " + disjoint +
                    " SELECT 5000 + seq, 'อื่น', NULL, NULL, 0 FROM seq_1_to_30");
                const bool unordered = std::string(e) != "InnoDB";
                struct Case {
                    std::string table;
                    int64_t rows;
                    bool scan;
                } cases[] = {{keyed, 700, unordered}, {keyless, 400, true}, {disjoint, 700, unordered}};
                for (const Case& c : cases) {
                    SCOPED_TRACE(c.table);
                    const std::string rows = std::to_string(c.rows);
                    int counter = 0;
                    engine.PrepareSlaveTable(c.table, dstDb, orv::ExistenceQuery::Ungrouped);
                    sink.logs.clear();
                    const Reads before = SessionReads(src);
                    const orv::GenericCopyResult first = engine.CopyTableToSlave(c.table, orv::GenericLogFormat::A, counter);
                    const Reads after = SessionReads(src);
                    EXPECT_EQ(first.rowsRead, c.rows);
                    EXPECT_EQ(first.refused, 0);
                    EXPECT_EQ(sink.logs, std::vector<std::string>{"1._นำเข้า " + c.table + "  จำนวน ->   " + rows + " Record. "});
                    // A scan reads by position, and nothing in key order; chunks read every row in key order.
                    if (c.scan) {
                        EXPECT_LT(after.next - before.next, 10) << "read in key order";
                        EXPECT_GE(after.position - before.position, c.rows);
                    } else {
                        EXPECT_GE(after.next - before.next, c.rows - 10) << "not read in key order";
                    }
                    if (c.table == disjoint) {
                        const std::string theirs = "SELECT * FROM " + c.table + " WHERE id < 5000 ORDER BY id";
                        EXPECT_EQ(Sql(dstServer, dstDb, theirs), Sql(srcServer, srcDb, theirs));
                        EXPECT_EQ(Sql(dstServer, dstDb, "SELECT COUNT(*) FROM " + c.table), std::to_string(c.rows + 30) + "\n");
                        continue;
                    }
                    EXPECT_EQ(Checksum(dstServer, dstDb, c.table), Checksum(srcServer, srcDb, c.table));
                    EXPECT_EQ(Sql(dstServer, dstDb, "SELECT COUNT(*) FROM " + c.table), rows + "\n");

                    // Nothing changed: the same line, every row already there, nothing written.
                    sink.logs.clear();
                    counter = 0;
                    const orv::GenericCopyResult again = engine.CopyTableToSlave(c.table, orv::GenericLogFormat::A, counter);
                    EXPECT_EQ(again.present, c.rows);
                    EXPECT_EQ(sink.logs, (std::vector<std::string>{
                                             "1._นำเข้า " + c.table + "  จำนวน ->   " + rows + " Record. ",
                                             "    " + c.table + ": " + rows + " Record refused by the destination: the rows were already there"}));
                    EXPECT_EQ(Checksum(dstServer, dstDb, c.table), Checksum(srcServer, srcDb, c.table));
                }
            }
            src.close();
            dst.close();
            orvtest::dropDatabase(dstServer, dstDb);
        }
    }
    orvtest::dropDatabase(srcServer, srcDb);
}

// The source's link reset in the middle of a MyISAM scan: the copy ends with the source's link
// error, the rows written before stay, and the next run, once connected again, completes the table.
TEST(TableCopyScan, ASourceLinkLostMidScanEndsTheCopyLoudlyAndTheNextRunCompletesIt) {
    const ServerAddress srcServer = orvtest::sourceServer(), dstServer = orvtest::destServer();
    ORV_REQUIRE_SERVER(srcServer);
    ORV_REQUIRE_SERVER(dstServer);
    const std::string srcDb = orvtest::createDatabase(srcServer, "scanlost_src", "tis620");
    const std::string dstDb = orvtest::createDatabase(dstServer, "scanlost_dst", "tis620");
    Sql(srcServer, srcDb,
        "CREATE TABLE orv_ref_11 (id int PRIMARY KEY, v varchar(250)) ENGINE=MyISAM DEFAULT CHARSET=tis620;"
        "INSERT INTO orv_ref_11 SELECT seq, CONCAT(seq, REPEAT('แถว', 70)) FROM seq_6000_to_1;");
    orvtest::FaultProxy link(srcServer);
    ASSERT_TRUE(link.start()) << link.error();
    db::Connection src(copytest::paramsFor(link.address(), srcDb)), dst(copytest::paramsFor(dstServer, dstDb));
    src.setRole("source");
    src.open();
    dst.open();
    copytest::RecordingSink sink;
    TSqlRoutines routines(src, dst);
    orv::CopyLimits limits;
    limits.chunkRows = 500;
    orv::TableCopyEngine engine(routines, sink, limits);
    engine.PrepareSlaveTable("orv_ref_11", dstDb, orv::ExistenceQuery::Ungrouped);
    // About a third into the table's 1.3 MB of rows.
    link.arm({orvtest::FaultKind::Reset, orvtest::FaultDirection::ToClient, 400u << 10});
    int counter = 0;
    try {
        engine.CopyTableToSlave("orv_ref_11", orv::GenericLogFormat::A, counter);
        ADD_FAILURE() << "the copy ended normally";
    } catch (const db::Error& e) {
        EXPECT_TRUE(e.linkError()) << e.code() << " " << e.what();
        EXPECT_NE(std::string(e.what()).find("source"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(link.fired());
    const int64_t copied = std::stoll(Sql(dstServer, dstDb, "SELECT COUNT(*) FROM orv_ref_11"));
    EXPECT_LT(copied, 6000);
    EXPECT_TRUE(dst.connected());

    link.disarm();
    src.open();
    sink.logs.clear();
    counter = 0;
    const orv::GenericCopyResult r = engine.CopyTableToSlave("orv_ref_11", orv::GenericLogFormat::A, counter);
    EXPECT_EQ(r.present, copied);
    EXPECT_EQ(r.rowsRead, 6000);
    EXPECT_EQ(Checksum(dstServer, dstDb, "orv_ref_11"), Checksum(srcServer, srcDb, "orv_ref_11"));
    EXPECT_EQ(sink.logs.at(0), "1._นำเข้า orv_ref_11 จำนวน ->   6000 Record. ");
    src.close();
    dst.close();
    orvtest::dropDatabase(srcServer, srcDb);
    orvtest::dropDatabase(dstServer, dstDb);
}

// Two different 8-letter values whose CRC32s are equal, found by a birthday search and judged by
// zlib's crc32: with any common prefix before them (the key and the length of a row's encoding)
// the CRC32s stay equal. Under one key on the two servers the re-run finds that the rows differ.
TEST(TableCopyScan, TwoRowsWhoseCrc32sCollideUnderOneKeyAreFoundToDiffer) {
    auto crc = [](const std::string& s) {
        return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    };
    std::mt19937_64 random(40);
    std::unordered_map<uint32_t, std::string> seen;
    std::string a, b;
    while (a.empty()) {
        std::string s(8, 'a');
        for (char& ch : s) ch = static_cast<char>('a' + random() % 26);
        auto [it, fresh] = seen.emplace(crc(s), s);
        if (!fresh && it->second != s) {
            a = it->second;
            b = s;
        }
    }
    ASSERT_NE(a, b);
    for (const std::string prefix : {"", "7,", "7,8,", "N,12,"}) EXPECT_EQ(crc(prefix + a), crc(prefix + b)) << prefix;

    COPY_ENV(env, "crc");
    for (const char* engine : {"MyISAM", "InnoDB"}) {
        SCOPED_TRACE(engine);
        const std::string t = std::string("orv_crc_") + engine;
        const std::string create = "CREATE TABLE " + t + " (id int PRIMARY KEY, v varchar(8)) ENGINE=" + engine;
        env.onSrc(create + "; INSERT INTO " + t + " VALUES (1, 'same'), (7, '" + a + "'), (9, 'same')");
        env.onDst(create + "; INSERT INTO " + t + " VALUES (1, 'same'), (7, '" + b + "'), (9, 'same')");
        int counter = 0;
        env.sink.logs.clear();
        const orv::GenericCopyResult r = env.copyGeneric(t, counter);
        EXPECT_EQ(r.differing, 1);
        EXPECT_EQ(r.present, 3);
        EXPECT_EQ(env.sink.logs.at(1), "    " + t + ": 1 rows differ from the source and were kept as they are, first keys: 7");
        EXPECT_EQ(env.onDst("SELECT v FROM " + t + " WHERE id = 7"), b + "\n");
    }
}

// A re-run of a table below the bound of the ranged comparison, whose rows differ: the one
// digest of each server finds that they differ, and the rows are then matched in key ranges on
// the extra connections (which the source's process list shows), each row found once.
TEST(TableCopyScan, AReRunOfATableComparedWholeMatchesDifferingRowsInRanges) {
    COPY_ENV(env, "split");
    for (const char* engine : {"MyISAM", "InnoDB"}) {
        SCOPED_TRACE(engine);
        const std::string t = std::string("orv_split_") + engine;
        env.onSrc("CREATE TABLE " + t + " (id int PRIMARY KEY, v varchar(20)) ENGINE=" + engine + "; INSERT INTO " + t +
                  " SELECT seq, CONCAT('แถว ', seq) FROM seq_1_to_25000; ANALYZE TABLE " + t);
        int counter = 0;
        ASSERT_EQ(env.copyGeneric(t, counter).refused, 0);
        env.onDst("DELETE FROM " + t + " WHERE id % 100 = 7; UPDATE " + t + " SET v = 'changed' WHERE id = 12345; ANALYZE TABLE " + t);
        const orv::GenericCopyResult r = env.copyGeneric(t, counter);
        EXPECT_EQ(r.present, 25000 - 250);
        EXPECT_EQ(r.differing, 1);
        EXPECT_EQ(r.rowsRead, 25000);
        const std::string rows = "SELECT * FROM " + t + " WHERE id <> 12345 ORDER BY id";
        EXPECT_EQ(env.onDst(rows), env.onSrc(rows));
        const std::string links = env.onSrc("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + env.srcDb + "'");
        EXPECT_GT(std::stoi(links), 2) << "compared on the main pair alone";
    }
}

}  // namespace
