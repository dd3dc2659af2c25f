// Table preparation and the generic copy, against the two real servers.
#include "tests/app/tablecopy_testutil.h"

#include "app/tablecopy_rows.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using copytest::CopyEnv;
using orv::GenericLogFormat;
using orv::GenericLogLine;

std::string ShowCreate(CopyEnv& env, bool source, const std::string& table) {
    std::string sql = "SHOW CREATE TABLE " + orv::QuoteIdent(table);
    std::string out = source ? env.onSrc(sql) : env.onDst(sql);
    // "name<TAB>text": keep the text, without the table's AUTO_INCREMENT counter.
    out = out.substr(out.find('\t') + 1);
    auto ai = out.find(" AUTO_INCREMENT=");
    if (ai != std::string::npos) out.erase(ai, out.find(' ', ai + 1) - ai);
    return out;
}

const std::vector<std::string> kGenericTables = {
    "orv_ipd_category", "orv_ipd_audit", "orv_ipd_doctor_order_stat", "orv_visit_opd", "serial",
    "system_backup_log", "drug_list", "keyless_log", "all_types", "ข้อมูลแพทย์", "a`b", "it's", "my table", "_",
    "x_y", "xay"};

TEST(GenericCopy, EveryGenericFamilyArrivesIntactAndASecondCopyAddsNothing) {
    COPY_ENV(env, "copy_generic");
    env.loadFixture();
    int counter = 0;
    for (const auto& t : kGenericTables) {
        SCOPED_TRACE(t);
        auto r = env.copyGeneric(t, counter);
        EXPECT_EQ(r.refused, 0) << r.firstRefusal;
        EXPECT_TRUE(r.missingColumns.empty());
        EXPECT_EQ(env.dstChecksum(t), env.srcChecksum(t));
        EXPECT_EQ(ShowCreate(env, false, t), ShowCreate(env, true, t));
    }
    EXPECT_EQ(counter, 15);  // xay has no rows: no line, no number
    ASSERT_EQ(env.sink.logs.size(), 15u);
    EXPECT_EQ(env.sink.logs[0], "1._นำเข้า orv_ipd_category  จำนวน ->   3 Record. ");
    EXPECT_EQ(env.sink.logs[9], "10._นำเข้า ข้อมูลแพทย์  จำนวน ->   2 Record. ");
    EXPECT_EQ(env.sink.logs[10], "11._นำเข้า a`b  จำนวน ->   1 Record. ");
    // Thai text in a tis620 column and all 256 byte values, checked on the server itself.
    EXPECT_EQ(env.onDst("SELECT HEX(c_vchar_tis), MD5(c_longblob), c_dt6, HEX(c_bit), c_ubig FROM all_types WHERE id = 1"),
              env.onSrc("SELECT HEX(c_vchar_tis), MD5(c_longblob), c_dt6, HEX(c_bit), c_ubig FROM all_types WHERE id = 1"));

    // Again: every row is already there, the keyless table's too (a multiset of whole rows).
    env.sink.logs.clear();
    for (const auto& t : kGenericTables) {
        SCOPED_TRACE(t);
        std::string before = env.dstChecksum(t);
        auto r = env.copyGeneric(t, counter);
        EXPECT_EQ(r.refused, r.rowsRead);
        EXPECT_EQ(r.present, r.rowsRead);
        EXPECT_EQ(r.differing, 0);
        EXPECT_EQ(r.firstRefusal, "");  // no statement was refused: nothing was sent
        EXPECT_EQ(env.dstChecksum(t), before);
    }
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM keyless_log"), "4\n");
    EXPECT_EQ(counter, 30);
    EXPECT_EQ(env.sink.logs[1], "    orv_ipd_category: 3 Record refused by the destination: the rows were already there");
}

TEST(GenericCopy, ViewsTakeTheNormalPath) {
    COPY_ENV(env, "copy_view");
    env.loadFixture();
    // SHOW CREATE TABLE of a view has no "Create Table" column: the preparation stops there.
    EXPECT_THROW(env.engine->PrepareSlaveTable("v_drugs", env.dstDb, orv::ExistenceQuery::Ungrouped), db::Error);
    // Into an existing destination table of that name the rows are copied as from a table.
    env.onDst("CREATE TABLE v_drugs (drug_id int, drug_name varchar(100) CHARACTER SET tis620)");
    int counter = 0;
    auto r = env.engine->CopyTableToSlave("v_drugs", GenericLogFormat::A, counter);
    EXPECT_EQ(r.rowsRead, 5);
    EXPECT_EQ(env.onDst("SELECT COUNT(*), SUM(drug_id) FROM v_drugs"), "5\t117\n");
}

// The events with each run of pumps as one: the copy also pumps while it waits for the source's
// next rows, as often as the wait is long.
std::vector<std::string> PumpsJoined(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e != "pump" || out.empty() || out.back() != "pump") out.push_back(e);
    return out;
}

TEST(GenericCopy, RecordedProgressLogAndPumps) {
    COPY_ENV(env, "copy_events");
    env.onSrc("CREATE TABLE t5 (id int PRIMARY KEY, v varchar(10)); INSERT INTO t5 SELECT seq, seq FROM seq_1_to_5;"
              "CREATE TABLE t0 (id int PRIMARY KEY)");
    int counter = 7;
    env.engine->PrepareSlaveTable("t0", env.dstDb, orv::ExistenceQuery::Ungrouped);
    env.engine->PrepareSlaveTable("t5", env.dstDb, orv::ExistenceQuery::Ungrouped);
    env.sink.events.clear();
    auto r0 = env.engine->CopyTableToSlave("t0", GenericLogFormat::A, counter);
    EXPECT_FALSE(r0.logged);
    EXPECT_EQ(counter, 7);
    EXPECT_EQ(PumpsJoined(env.sink.events), (std::vector<std::string>{"pump", "max:0", "pos:0"}));

    env.sink.events.clear();
    env.engine->CopyTableToSlave("t5", GenericLogFormat::A, counter);
    EXPECT_EQ(counter, 8);
    EXPECT_EQ(PumpsJoined(env.sink.events),
              (std::vector<std::string>{"pump", "max:5", "pos:0", "pos:1",
                                        "log:8._นำเข้า t5  จำนวน ->   5 Record. ", "pump", "pos:2", "pump", "pos:3",
                                        "pump", "pos:4", "pump", "pos:5", "pump", "pos:6", "pump"}));
    env.sink.logs.clear();
    env.engine->CopyTableToSlave("t5", GenericLogFormat::B, counter);
    ASSERT_EQ(env.sink.logs.size(), 2u);
    EXPECT_EQ(env.sink.logs[0], "9._____นำเข้า จำนวน ---> ทั้งหมด --->  5 Record. ");
    EXPECT_EQ(env.sink.logs[1].substr(0, 45), "    t5: 5 Record refused by the destination: ");
}

// A destination column too short for some source values: those rows are refused, counted and
// logged once; every other row arrives exactly once, whether it was written in a batch or alone.
TEST(GenericCopy, RefusedRowsAreCountedAndEveryOtherRowArrivesOnce) {
    orv::CopyLimits limits;
    limits.chunkRows = 6;  // chunks 1-6, 7-10
    limits.batchRows = 4;  // batches 1-4 (refused 4th), 5-6, 7-10 (refused 1st)
    COPY_ENV(env, "copy_refused", limits);
    struct Case {
        const char* engine;
        bool keyed;
    };
    for (Case c : {Case{"MyISAM", true}, Case{"MyISAM", false}, Case{"InnoDB", true}, Case{"InnoDB", false},
                   Case{"Aria", false}}) {
        std::string t = std::string("r_") + c.engine + (c.keyed ? "_k" : "_n");
        SCOPED_TRACE(t);
        std::string key = c.keyed ? ", PRIMARY KEY (id)" : "";
        env.onSrc("CREATE TABLE " + t + " (id int NOT NULL, v varchar(20)" + key + ") ENGINE=" + c.engine +
                  "; INSERT INTO " + t +
                  " SELECT seq, IF(seq IN (4, 7), 'much too long text', CONCAT('ok', seq)) FROM seq_1_to_10");
        env.onDst("CREATE TABLE " + t + " (id int NOT NULL, v varchar(10)" + key + ") ENGINE=" + c.engine);
        env.sink.logs.clear();
        int counter = 0;
        auto r = env.copyGeneric(t, counter);
        EXPECT_EQ(r.rowsRead, 10);
        EXPECT_EQ(r.refused, 2);
        EXPECT_NE(r.firstRefusal.find("Data too long for column 'v'"), std::string::npos) << r.firstRefusal;
        EXPECT_EQ(env.onDst("SELECT GROUP_CONCAT(id ORDER BY id), COUNT(*) FROM " + t), "1,2,3,5,6,8,9,10\t8\n");
        EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM " + t + " WHERE v <> CONCAT('ok', id)"), "0\n");
        ASSERT_EQ(env.sink.logs.size(), 2u);
        EXPECT_EQ(env.sink.logs[1], "    " + t + ": 2 Record refused by the destination: " + r.firstRefusal);
        // The session's own sql_mode is back after the copy.
        EXPECT_EQ(orv::copydetail::Scalar(env.dst, "SELECT @@SESSION.sql_mode"),
                  orv::copydetail::Scalar(env.dst, "SELECT @@GLOBAL.sql_mode"));
    }
}

// Rows already on the destination (by its primary or another unique key) keep their values and
// count as refused; a batch mixing them with a row refused for another reason still writes every
// other row once.
TEST(GenericCopy, RowsAlreadyPresentKeepTheirValuesAndOnlyNewRowsArrive) {
    orv::CopyLimits limits;
    limits.batchRows = 4;  // batches 1-4, 5-8, 9-10
    COPY_ENV(env, "copy_present", limits);
    env.onSrc("CREATE TABLE p (id int PRIMARY KEY, v varchar(20), u int) ENGINE=InnoDB;"
              " INSERT INTO p SELECT seq, IF(seq = 6, 'much too long text', CONCAT('ok', seq)), seq FROM seq_1_to_10");
    env.onDst("CREATE TABLE p (id int PRIMARY KEY, v varchar(10), u int, UNIQUE KEY (u)) ENGINE=InnoDB;"
              " INSERT INTO p VALUES (2, 'dest', 2), (3, 'dest', 3), (9, 'dest', 9), (100, 'other', 8)");
    int counter = 0;
    auto r = env.copyGeneric("p", counter);
    EXPECT_EQ(r.rowsRead, 10);
    EXPECT_EQ(r.refused, 5);  // 2, 3, 9 by id, 8 by u, 6 too long
    EXPECT_EQ(r.present, 3);
    EXPECT_EQ(r.differing, 3);
    EXPECT_NE(r.firstRefusal.find("Data too long for column 'v'"), std::string::npos) << r.firstRefusal;
    EXPECT_NE(std::find(env.sink.logs.begin(), env.sink.logs.end(),
                        "    p: 3 rows differ from the source and were kept as they are, first keys: 2, 3, 9"),
              env.sink.logs.end());
    EXPECT_NE(std::find(env.sink.logs.begin(), env.sink.logs.end(),
                        "    p: 5 Record refused by the destination (3 already there): " + r.firstRefusal),
              env.sink.logs.end());
    EXPECT_EQ(env.onDst("SELECT GROUP_CONCAT(CONCAT(id, '=', v) ORDER BY id) FROM p"),
              "1=ok1,2=dest,3=dest,4=ok4,5=ok5,7=ok7,9=dest,10=ok10,100=other\n");
    // A second copy adds and changes nothing.
    auto again = env.copyGeneric("p", counter);
    EXPECT_EQ(again.refused, 10);
    EXPECT_EQ(env.onDst("SELECT COUNT(*), SUM(v = 'dest') FROM p"), "9\t3\n");
}

TEST(GenericCopy, SourceColumnsTheDestinationLacksAreNamedOnce) {
    COPY_ENV(env, "copy_missing");
    env.onSrc("CREATE TABLE m (id int PRIMARY KEY, a varchar(5), `b c` int, d date);"
              "INSERT INTO m VALUES (1, 'x', 2, '2024-01-01'), (2, NULL, NULL, NULL)");
    env.onDst("CREATE TABLE m (id int PRIMARY KEY, A varchar(5), extra int DEFAULT 9)");
    int counter = 0;
    auto r = env.copyGeneric("m", counter);
    EXPECT_EQ(r.missingColumns, (std::vector<std::string>{"b c", "d"}));
    ASSERT_EQ(env.sink.logs.size(), 2u);
    EXPECT_EQ(env.sink.logs[1], "    m: columns not on the destination, not copied: b c, d");
    EXPECT_EQ(env.onDst("SELECT id, IFNULL(A, 'null'), extra FROM m ORDER BY id"), "1\tx\t9\n2\tnull\t9\n");
}

// Whatever the key, chunks of a few rows cover the table exactly once.
TEST(GenericCopy, SmallChunksCoverEveryKindOfTableExactlyOnce) {
    orv::CopyLimits limits;
    limits.chunkRows = 97;
    limits.batchRows = 13;
    limits.chunkBytes = 300 << 10;
    limits.batchBytes = 200 << 10;
    COPY_ENV(env, "copy_chunks", limits);
    env.onSrc(
        "CREATE TABLE composite (a int NOT NULL, b varchar(20) CHARACTER SET tis620 NOT NULL, v varchar(10),"
        "  PRIMARY KEY (a, b)) ENGINE=MyISAM;"
        "INSERT INTO composite SELECT seq DIV 10, CONCAT('ไทย', seq % 10), seq FROM seq_1_to_2500;"
        "CREATE TABLE keyless (v int, w varchar(10)) ENGINE=InnoDB;"
        "INSERT INTO keyless SELECT seq % 7, 'same' FROM seq_1_to_2500;"
        "CREATE TABLE floatkey (f double PRIMARY KEY, v int) ENGINE=InnoDB;"
        "INSERT INTO floatkey SELECT seq / 3, seq FROM seq_1_to_1000;"
        "CREATE TABLE uniq (u bigint unsigned NOT NULL, n int NULL, UNIQUE KEY (n), UNIQUE KEY (u)) ENGINE=InnoDB;"
        "INSERT INTO uniq SELECT 18446744073709551615 - seq, IF(seq % 5 = 0, NULL, seq) FROM seq_1_to_1000;"
        "CREATE TABLE blobs (id varbinary(8) PRIMARY KEY, b longblob, t mediumtext) ENGINE=MyISAM;"
        "INSERT INTO blobs SELECT UNHEX(HEX(seq)), REPEAT(CHAR(seq % 256), 100000), REPEAT('ก', seq) "
        "  FROM seq_1_to_60;");
    int counter = 0;
    for (std::string t : {"composite", "keyless", "floatkey", "uniq", "blobs"}) {
        SCOPED_TRACE(t);
        auto r = env.copyGeneric(t, counter);
        EXPECT_EQ(r.refused, 0) << r.firstRefusal;
        EXPECT_EQ(env.dstChecksum(t), env.srcChecksum(t));
    }
}

TEST(PrepareSlaveTable, MissingTableIsCreatedFromTheSourcesTextAndAnExistingOneIsLeftAlone) {
    COPY_ENV(env, "copy_prepare");
    const std::string name = "it's a `weird` ตาราง/x";
    const std::string q = orv::QuoteIdent(name);
    env.onSrc("CREATE TABLE " + q + " (id int PRIMARY KEY AUTO_INCREMENT, v varchar(3) DEFAULT 'a\"b') ENGINE=MyISAM "
              "COMMENT 'x''y'");
    for (auto form : {orv::ExistenceQuery::Grouped, orv::ExistenceQuery::Ungrouped}) {
        env.onDst("DROP TABLE IF EXISTS " + q);
        env.engine->PrepareSlaveTable(name, env.dstDb, form);
        EXPECT_EQ(ShowCreate(env, false, name), ShowCreate(env, true, name));
    }
    std::string file = orv::TableCopyEngine::CreateTableFilePath(name);
    EXPECT_EQ(file, GetTempDirectory() + "table_it's a `weird` ตาราง_x.txt");
    std::string firstText = orvtest::readFile(file);
    EXPECT_EQ(firstText.substr(0, 13), "CREATE TABLE ");
    EXPECT_NE(firstText.find("'a\"b'"), std::string::npos);

    // The source changes: the file holds the new text, the destination table is not recreated.
    env.onSrc("ALTER TABLE " + q + " ADD COLUMN w int");
    std::string destBefore = ShowCreate(env, false, name);
    env.engine->PrepareSlaveTable(name, env.dstDb, orv::ExistenceQuery::Grouped);
    EXPECT_EQ(ShowCreate(env, false, name), destBefore);
    std::string secondText = orvtest::readFile(file);
    EXPECT_NE(secondText, firstText);
    EXPECT_NE(secondText.find("`w` int"), std::string::npos);
    // Back to the first, shorter text: the file holds exactly it, nothing of the longer one after it.
    env.onSrc("ALTER TABLE " + q + " DROP COLUMN w");
    env.engine->PrepareSlaveTable(name, env.dstDb, orv::ExistenceQuery::Grouped);
    EXPECT_EQ(orvtest::readFile(file), firstText);

    // A table the source does not have is the server's error.
    EXPECT_THROW(env.engine->PrepareSlaveTable("no_such_table", env.dstDb, orv::ExistenceQuery::Grouped), db::Error);
}

TEST(GenericCopy, A64MiBBlobArrivesByteExact) {
    COPY_ENV(env, "copy_big");
    env.onSrc("CREATE TABLE big (id int PRIMARY KEY, b longblob) ENGINE=MyISAM;"
              "INSERT INTO big VALUES (1, REPEAT(UNHEX(MD5('a')), 4 << 20)), (2, 'small')");
    int counter = 0;
    auto r = env.copyGeneric("big", counter);
    EXPECT_EQ(r.refused, 0) << r.firstRefusal;
    EXPECT_EQ(env.onDst("SELECT id, LENGTH(b), MD5(b) FROM big ORDER BY id"),
              env.onSrc("SELECT id, LENGTH(b), MD5(b) FROM big ORDER BY id"));
    EXPECT_EQ(env.onDst("SELECT LENGTH(b) FROM big WHERE id = 1"), "67108864\n");
}

}  // namespace

namespace {

// A value larger than the destination's max_allowed_packet is never stored cut short: the copy
// stops with the server's message. The limit is lowered only for the one connection opened
// while it is in force (on the tis620 server, which also shows a copy between character sets).
TEST(BlobLimits, AValueOverMaxAllowedPacketFailsClearlyAndIsNotTruncated) {
    COPY_ENV(env, "copy_packet");
    auto tis = orvtest::tisServer();
    ORV_REQUIRE_SERVER(tis);
    std::string tisDb = orvtest::createDatabase(tis, "copy_packet", "tis620");
    env.onSrc(orv::HnTableCreateSql("orv_hn_pk") +
              "; INSERT INTO orv_hn_pk (hn_data_id, hn, image) VALUES (1, 'ทดสอบ', 'small'),"
              " (2, 'x', REPEAT(UNHEX(MD5('y')), 1310720));"  // 20 MiB
              "CREATE TABLE gen (id int PRIMARY KEY, t varchar(20), b longblob) ENGINE=InnoDB;"
              "INSERT INTO gen SELECT hn_data_id, hn, image FROM orv_hn_pk");
    // Two connections opened while the limit is 16 MiB.
    orvtest::mariadb(tis, "SET GLOBAL max_allowed_packet = 16 << 20");
    db::Connection small(copytest::paramsFor(tis, tisDb)), small2(copytest::paramsFor(tis, tisDb));
    try {
        small.open();
        small2.open();
    } catch (...) {
        orvtest::mariadb(tis, "SET GLOBAL max_allowed_packet = 1 << 30");
        throw;
    }
    orvtest::mariadb(tis, "SET GLOBAL max_allowed_packet = 1 << 30");
    ASSERT_EQ(orv::copydetail::Scalar(small, "SELECT @@max_allowed_packet"), db::Value("16777216"));
    ASSERT_EQ(orv::copydetail::Scalar(small2, "SELECT @@max_allowed_packet"), db::Value("16777216"));

    copytest::RecordingSink sink;
    TSqlRoutines routines(env.src, small);
    orv::TableCopyEngine engine(routines, sink);
    for (const char* t : {"orv_hn_pk", "gen"}) engine.PrepareSlaveTable(t, tisDb, orv::ExistenceQuery::Grouped);
    try {
        orv::DocumentCopyOptions o;
        o.kind = orv::DocumentKind::Hn;
        o.pageSize = 3;
        engine.CopyDocumentTable("orv_hn_pk", o);
        ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
        EXPECT_NE(std::string(e.what()).find("max_allowed_packet"), std::string::npos) << e.what();
    }
    EXPECT_EQ(orvtest::mariadb(tis, "SELECT hn_data_id, HEX(hn), image FROM orv_hn_pk", tisDb).out,
              "1\tB7B4CACDBA\tsmall\n");

    TSqlRoutines routines2(env.src, small2);
    orv::TableCopyEngine engine2(routines2, sink);
    // The generic copy counts the row as refused, with the server's message, and goes on.
    int counter = 0;
    sink.logs.clear();
    auto r = engine2.CopyTableToSlave("gen", orv::GenericLogFormat::A, counter);
    EXPECT_EQ(r.refused, 1);
    EXPECT_NE(r.firstRefusal.find("max_allowed_packet"), std::string::npos) << r.firstRefusal;
    ASSERT_EQ(sink.logs.size(), 2u);
    EXPECT_EQ(sink.logs[1], "    gen: 1 Record refused by the destination: " + r.firstRefusal);
    EXPECT_EQ(orvtest::mariadb(tis, "SELECT id, LENGTH(b) FROM gen", tisDb).out, "1\t5\n");
    small.close();
    small2.close();
    orvtest::dropDatabase(tis, tisDb);
}

}  // namespace
