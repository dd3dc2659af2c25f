// The shared SQL routines against the real servers: classification and quotes, scalars, the
// change-log routines and their second pass, the counters under concurrency, the record copy
// over every column type, and the string and file helpers.
#include "app/sqlroutines.h"
#include "tests/platform/db_testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

using orvtest::ServerAddress;

TEST(SqlRoutinesText, FixQuotesClassificationRightPartIsInteger) {
    struct Quote { const char* in; const char* out; };
    // FixQuotes turns each ^^ pair into a double quote and each double quote into an apostrophe. A
    // quote made from ^^ is not turned again, so "\"^^\"" gives '"'. A lone ^ left after a pair
    // stays, so "^^^" gives "^.
    for (const Quote& q : {Quote{"a\"b^^c", "a'b\"c"}, Quote{"plain text", "plain text"},
                           Quote{"where x=\"y\"", "where x='y'"}, Quote{"^^^", "\"^"}, Quote{"\"^^\"", "'\"'"}})
        EXPECT_EQ(FixQuotes(q.in), q.out) << q.in;

    struct Kind { const char* text; bool command; };
    // IsCommandText skips leading whitespace, ignores case and matches a prefix, so "INSERTS"
    // counts. In these cases the command words are insert, update, drop, create, alter and delete;
    // replace, lock, show, select, empty text and a leading parenthesis are not commands.
    for (const Kind& k : {Kind{"  insert into t values (1)", true}, Kind{"INSERTS", true},
                          Kind{"\tupdate t set a=1\n", true}, Kind{"Drop table x", true}, Kind{"create table", true},
                          Kind{"alter table", true}, Kind{"delete from t", true}, Kind{"select 1", false},
                          Kind{"show create table t", false}, Kind{"LOCK TABLES serial WRITE", false},
                          Kind{"replace into t values (1)", false}, Kind{"", false}, Kind{"(insert", false}})
        EXPECT_EQ(IsCommandText(k.text), k.command) << k.text;

    // RightPart gives the last n characters: "orv_2566_01" with 2 gives "01". A count past the
    // length gives the whole text, and 0 gives an empty one.
    EXPECT_EQ(RightPart("orv_2566_01", 2), "01");
    EXPECT_EQ(RightPart("orv_2566_01", 50), "orv_2566_01");
    EXPECT_EQ(RightPart("", 2), "");
    EXPECT_EQ(RightPart("ตาราง", 2), "าง");  // characters, not bytes
    EXPECT_EQ(RightPart("abc", 0), "");

    struct Int { const char* text; bool ok; };
    // IsInteger accepts a decimal with an optional sign inside the signed 32-bit range, or hex
    // after "$" or "0x". Hex reaches $FFFFFFFF but not $100000000, while decimal stops at
    // 2147483647. Spaces, a point, trailing letters or a bare "0x" fail.
    for (const Int& i : {Int{"01", true}, Int{"_1", false}, Int{"", false}, Int{"-2147483648", true},
                         Int{"2147483647", true}, Int{"2147483648", false}, Int{"+7", true}, Int{"$FF", true},
                         Int{"0x1f", true}, Int{"0x", false}, Int{"1.0", false}, Int{" 1", false}, Int{"1a", false},
                         Int{"$FFFFFFFF", true}, Int{"$100000000", false}})
        EXPECT_EQ(IsInteger(i.text), i.ok) << i.text;
}

TEST(SqlRoutinesFiles, TempDirectoryAndDeleteFilesByMask) {
    std::string tmp = GetTempDirectory();
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(tmp.back(), '/');
    // The process id in the name keeps concurrent runs apart; mkdir fails if the directory already
    // exists, which stops the test.
    std::string dir = orvtest::tempDir() + "/mask_" + std::to_string(getpid()) + "/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    orvtest::writeFile(dir + "keep.txt", "x");
    EXPECT_FALSE(DeleteFilesByMask(dir + "*.sql"));  // nothing matches
    orvtest::writeFile(dir + "a.sql", "1");
    orvtest::writeFile(dir + "b.sql", "2");
    // A directory whose name matches the mask checks that the deletion leaves directories in
    // place.
    ASSERT_EQ(mkdir((dir + "folder.sql").c_str(), 0700), 0);
    // True once any file matched; only the two .sql files go, and keep.txt stays.
    EXPECT_TRUE(DeleteFilesByMask(dir + "*.sql"));
    EXPECT_NE(access((dir + "keep.txt").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir + "a.sql").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir + "b.sql").c_str(), F_OK), -1);
    EXPECT_NE(access((dir + "folder.sql").c_str(), F_OK), -1);
    // True although nothing is removed, so the result reports a match rather than a deletion.
    EXPECT_TRUE(DeleteFilesByMask(dir + "*.sql"));  // only the folder matches
    // A mask inside a directory that does not exist reports false, the same as no match.
    EXPECT_FALSE(DeleteFilesByMask(dir + "missing_dir/*.sql"));
}

// Each test gets a fresh database on both servers, with master open on the source and slave on the
// destination; r works over those two connections.
class SqlRoutines : public ::testing::Test {
protected:
    void SetUp() override {
        src = orvtest::sourceServer();
        dst = orvtest::destServer();
        ORV_REQUIRE_SERVER(src);
        ORV_REQUIRE_SERVER(dst);
        srcDb = orvtest::createDatabase(src, "sqlr_src");
        dstDb = orvtest::createDatabase(dst, "sqlr_dst");
        master.setParams(dbtest::paramsFor(src, srcDb));
        slave.setParams(dbtest::paramsFor(dst, dstDb));
        master.open();
        slave.open();
    }
    void TearDown() override {
        // Drops only what SetUp created; a name stays empty when SetUp returned before creating
        // its database.
        if (!srcDb.empty()) orvtest::dropDatabase(src, srcDb);
        if (!dstDb.empty()) orvtest::dropDatabase(dst, dstDb);
    }
    // These helpers run SQL outside the fixture's connections; as the checks show, their output is
    // one line per row, fields split by tabs, each line ending in a newline.
    std::string onSlave(const std::string& sql) { return orvtest::mariadb(dst, sql, dstDb).out; }
    std::string onMaster(const std::string& sql) { return orvtest::mariadb(src, sql, srcDb).out; }

    ServerAddress src, dst;
    std::string srcDb, dstDb;
    db::Connection master, slave;
    // Counts the calls r makes to the callback it was given while it works; the first test checks
    // that it moved.
    int pumps = 0;
    // Declared after master, slave and pumps, so those members are built before r binds to them,
    // since members initialise in declaration order.
    TSqlRoutines r{master, slave, [this] { ++pumps; }};
};

TEST_F(SqlRoutines, QueriesCommandsAndScalars) {
    // A command returns no packet. The ^^ in the text reaches the server as a double quote, which
    // the read-back checks.
    EXPECT_FALSE(r.OpenMasterQuery("  create table t (id int primary key, name varchar(10))").has_value());
    EXPECT_FALSE(r.OpenMasterQuery("  insert into t values (1, \"a^^b\"), (2, \"x\")").has_value());
    EXPECT_EQ(onMaster("SELECT name FROM t ORDER BY id"), "a\"b\nx\n");
    EXPECT_GT(pumps, 0);

    // How each text is run, judged by the server: commands change rows and give no packet.
    struct Run { const char* text; bool command; const char* after; };
    // after is the row count expected once that text has run: the insert raises it to 3 and the
    // delete brings it back to 2, while reads leave it unchanged.
    const Run runs[] = {
        {"  insert into t values (3, \"c\")", true, "3"},
        {"\nUPDATE t SET name = \"^^z^^\" WHERE id = 3", true, "3"},
        {"select * from t", false, "3"},
        {"SHOW TABLES", false, "3"},
        {"delete from t where id = 3", true, "2"},
        {"  select count(*) from t", false, "2"},
    };
    for (const Run& run : runs) {
        auto packet = r.OpenMasterQuery(run.text);
        EXPECT_EQ(packet.has_value(), !run.command) << run.text;
        // Every packet returned here carries columns, even for SHOW TABLES.
        if (packet) EXPECT_GT(packet->fieldCount(), 0u) << run.text;
        EXPECT_EQ(onMaster("SELECT COUNT(*) FROM t"), std::string(run.after) + "\n") << run.text;
        if (std::string(run.text).find("^^z^^") != std::string::npos)
            EXPECT_EQ(onMaster("SELECT name FROM t WHERE id = 3"), "\"z\"\n");
    }

    auto show = r.OpenMasterQuery("show create table t ");
    ASSERT_TRUE(show.has_value());
    ASSERT_EQ(show->rowCount(), 1u);
    // The CREATE TABLE text is the packet's second column, index 1.
    EXPECT_EQ(show->fieldIndex("Create Table"), 1);
    auto sel = r.OpenMasterQuery("select * from t where name = \"x\"");
    ASSERT_TRUE(sel.has_value());
    EXPECT_EQ(sel->rowCount(), 1u);

    // For a one-value query the scalar is that value, or nullopt when no row comes back, as id 99
    // shows.
    EXPECT_EQ(r.MasterScalar("select count(*)as cc from t"), db::Value("2"));
    EXPECT_EQ(r.MasterScalar("select name from t where id = 99"), std::nullopt);
    EXPECT_EQ(r.SlaveScalar("select database()"), db::Value(dstDb));

    // A text the server refuses raises its error; the connection stays usable.
    try {
        // 1146 and 1062 are the server's codes for a missing table and for a duplicate key; id 1
        // already exists.
        r.OpenSlaveQuery("select * from no_such_table");
        ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.code(), 1146);
    }
    try {
        r.OpenMasterQuery("insert into t values (1, \"dup\")");
        ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.code(), 1062);
    }
    // A slave scalar after both errors shows the connections still answer.
    EXPECT_EQ(r.SlaveScalar("select 5"), db::Value("5"));
}

db::ClientDataSet emptyOf(TSqlRoutines& r, const std::string& table) {
    // Builds an empty editable set with the table's columns from a LIMIT 0 select. The result is
    // dereferenced, so the text must be a query that returns a packet.
    return db::ClientDataSet(*r.OpenSlaveQuery("select * from " + table + " limit 0"));
}

TEST_F(SqlRoutines, ApplyDeltaCountsFailuresAndRetriesOnlyTheFailedChanges) {
    onSlave("CREATE TABLE k (id INT PRIMARY KEY, v VARCHAR(10)); INSERT INTO k VALUES (1,'old');"
            "CREATE TABLE nk (a INT, u INT, UNIQUE KEY (u)); INSERT INTO nk VALUES (9, 5);");
    db::ClientDataSet k = emptyOf(r, "k");
    EXPECT_EQ(r.ApplyDeltaToSlave(k.delta(), "select * from k limit 0"), 0);  // empty log
    k.append();
    k.setValue("id", "1");
    k.setValue("v", "new");
    k.post();
    // The result is the number of changes the server refused. Inserting id 1 again fails, giving
    // 1, and the stored row keeps 'old'.
    EXPECT_EQ(r.ApplyDeltaToSlave(k.delta(), "select * from k limit 0"), 1);
    EXPECT_EQ(onSlave("SELECT id, v FROM k"), "1\told\n");

    // Keyless table: the insert that succeeded in the first pass is not inserted again.
    db::ClientDataSet nk = emptyOf(r, "nk");
    nk.append();
    nk.setValue("a", "1");
    // u stays NULL, so this row cannot collide with the unique key.
    nk.setValue("u", std::nullopt);
    nk.post();
    nk.append();
    nk.setValue("a", "2");
    nk.setValue("u", "5");  // duplicate of the unique key
    nk.post();
    // Only the second insert fails, because u = 5 belongs to row 9. Row 1 appears once, so the
    // retry pass did not insert it again.
    EXPECT_EQ(r.ApplyDeltaToSlave(nk.delta(), "select * from nk limit 0"), 1);
    EXPECT_EQ(onSlave("SELECT a, u FROM nk ORDER BY a"), "1\tNULL\n9\t5\n");

    // An update of a keyless table fails by key and succeeds by all fields.
    db::ClientDataSet all(*r.OpenSlaveQuery("select * from nk where a = 9"));
    all.edit();
    all.setValue("a", "10");
    all.post();
    EXPECT_EQ(r.ApplyDeltaToSlave(all.delta(), "select * from nk limit 0"), 0);
    // Row 9 became 10 and no other row changed.
    EXPECT_EQ(onSlave("SELECT a, u FROM nk ORDER BY a"), "1\tNULL\n10\t5\n");

    // The master twin works on the source.
    onMaster("CREATE TABLE k (id INT PRIMARY KEY)");
    db::ClientDataSet mk(*r.OpenMasterQuery("select * from k limit 0"));
    mk.append();
    mk.setValue("id", "3");
    mk.post();
    // The same routine applied through the master connection inserts on the source.
    EXPECT_EQ(r.ApplyDeltaToMaster(mk.delta(), "select * from k limit 0"), 0);
    EXPECT_EQ(onMaster("SELECT id FROM k"), "3\n");
    // An error outside the changes is raised.
    EXPECT_THROW(r.ApplyDeltaToMaster(mk.delta(), "select * from missing limit 0"), db::Error);
}

// A record copied from a source read with the dialog's defaults (stored bytes, tis620) into a
// destination read as utf8mb4 keeps its text; an auto-increment key 0 stays 0; the session's
// sql_mode is as before.
TEST_F(SqlRoutines, ApplyDeltaKeepsKeyZeroAndTheTextOfAnotherConnectionsSet) {
    // NO_AUTO_VALUE_ON_ZERO in that session lets id 0 be stored instead of the next generated
    // value. The first row's text is given as raw bytes in the tis620 column.
    onMaster("CREATE TABLE th (id INT AUTO_INCREMENT PRIMARY KEY, t VARCHAR(20) CHARACTER SET tis620); "
             "SET sql_mode = 'NO_AUTO_VALUE_ON_ZERO'; INSERT INTO th VALUES (0, X'AAD2C2'), (1, 'ok');");
    onSlave("CREATE TABLE th (id INT AUTO_INCREMENT PRIMARY KEY, t VARCHAR(20) CHARACTER SET utf8mb4)");
    // Reopens the slave with these parameters, giving the destination the utf8mb4 reading the
    // heading describes.
    slave.setParams(dbtest::paramsFor(dst, dstDb, true));
    slave.open();
    // Captured before the copy so the last check shows that applying the delta left the session's
    // sql_mode as it was.
    const std::string modeBefore(*slave.query("SELECT @@SESSION.sql_mode").value(0, 0));
    db::ClientDataSet in(*r.OpenMasterQuery("select * from th order by id"));
    db::ClientDataSet out(*r.OpenSlaveQuery("select * from th limit 0"));
    for (in.first(); !in.eof(); in.next()) {
        out.append();
        CopyRecordFields(in, out);
        out.post();
    }
    EXPECT_EQ(r.ApplyDeltaToSlave(out.delta(), "select * from th limit 0"), 0);
    // HEX compares stored bytes exactly. Row 0 is still 0, so the copy did not let the zero key be
    // replaced by a generated value.
    EXPECT_EQ(onSlave("SELECT id, HEX(t) FROM th ORDER BY id"), "0\tE0B88AE0B8B2E0B8A2\n1\t6F6B\n");
    EXPECT_EQ(std::string(*slave.query("SELECT @@SESSION.sql_mode").value(0, 0)), modeBefore);
}

TEST_F(SqlRoutines, CountersStartAtOneAndNeverRepeatAcrossConnections) {
    // MyISAM has no transactions, so uniqueness under concurrency rests on the routine's lock. The
    // 'nulled' row starts with a NULL count.
    onSlave("CREATE TABLE serial (name VARCHAR(150) NOT NULL PRIMARY KEY, serial_no INT) ENGINE=MyISAM;"
            "INSERT INTO serial VALUES ('nulled', NULL);");
    // A missing name gets a row that starts at 1, and a NULL count also yields 1.
    EXPECT_EQ(r.NextSlaveSerial("visit_opd_id"), 1);
    EXPECT_EQ(r.NextSlaveSerial("visit_opd_id"), 2);
    EXPECT_EQ(r.NextSlaveSerial("nulled"), 1);
    EXPECT_EQ(onSlave("SELECT name, serial_no FROM serial ORDER BY name"), "nulled\t1\nvisit_opd_id\t2\n");

    // Two programs at once on a new counter.
    constexpr int kDraws = 150;
    // Two threads, each with its own connection, draw 150 numbers each from one new counter.
    // Sorted together, the 300 must run from 1 to 300 with no repeat, so none is lost or given
    // twice.
    std::vector<int32_t> got[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            db::ThreadScope scope;
            db::Connection c(dbtest::paramsFor(dst, dstDb));
            c.open();
            // NextSerial is the static form that takes the connection, which lets each thread pass
            // its own.
            for (int i = 0; i < kDraws; ++i) got[t].push_back(TSqlRoutines::NextSerial(c, "backup_log_id"));
        });
    for (auto& th : threads) th.join();
    std::vector<int32_t> all = got[0];
    all.insert(all.end(), got[1].begin(), got[1].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 2u * kDraws);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was given twice";
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(all.back(), 2 * kDraws);

    // A failing step inside the lock still releases it.
    onSlave("CREATE TABLE other (x INT); UPDATE serial SET serial_no = 2147483647 WHERE name = 'nulled';"
            "ALTER TABLE serial MODIFY serial_no BIGINT;");
    // The count sits at the INT maximum in a widened column, so the next number, 2147483648, is
    // past the int32_t returned and the draw fails inside the lock. The table other lies outside
    // that lock and serves as the probe.
    EXPECT_THROW(r.NextSlaveSerial("nulled"), db::Error);
    EXPECT_NO_THROW(r.SlaveScalar("select count(*) from other"));  // would be 1100 under a held lock
    // The master connection is unaffected.
    EXPECT_EQ(r.MasterScalar("select 1"), db::Value("1"));
}

TEST_F(SqlRoutines, CopyRecordFieldsLeavesTheDestinationEqualForEveryColumnType) {
    // The columns cover integers at their limits, exact and floating decimals, bits, zero and
    // fractional temporal values, text and binary of every size and in several character sets,
    // enum, set, JSON and a geometry.
    const std::string create =
        "CREATE TABLE every (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, ti TINYINT, si SMALLINT UNSIGNED,"
        " mi MEDIUMINT, i INT, ub BIGINT UNSIGNED, sb BIGINT, d30 DECIMAL(30,10), fl FLOAT, db DOUBLE,"
        " b1 BIT(1), b64 BIT(64), dt DATE, dtm DATETIME(6), ts TIMESTAMP(3) NULL DEFAULT NULL, tm TIME(6),"
        " y YEAR, c CHAR(10), vc VARCHAR(100), th VARCHAR(20) CHARACTER SET tis620, bn BINARY(4),"
        " vb VARBINARY(300), tt TINYTEXT, tx TEXT, mt MEDIUMTEXT, lt LONGTEXT, tb TINYBLOB, bl BLOB,"
        " mb MEDIUMBLOB, lb LONGBLOB, en ENUM('a','b'), st SET('x','y'), js JSON, pt POINT NULL)"
        " ENGINE=MyISAM DEFAULT CHARSET=utf8mb4";
    // Hex of the helper's byte string, used in the binary columns and, repeated 81920 times, in
    // the longblob.
    const std::string bytes = dbtest::hex(dbtest::allBytes());
    // Row 5 fills every column; rows 9 and 12 leave most columns NULL or default, and row 9 adds a
    // zero-month date and a tiny negative decimal.
    onMaster(create + ";" +
             "INSERT INTO every VALUES (5, -128, 65535, -8388608, -2147483648, 18446744073709551615,"
             " -9223372036854775808, 12345678901234567890.0123456789, 0.1, 1.7976931348623157e308, b'1',"
             " b'1111111111111111111111111111111111111111111111111111111111111111', '0000-00-00',"
             " '0000-00-00 00:00:00.000000', '2024-02-29 12:34:56.789', '-838:59:59.000000', 0, 'c ',"
             " CONVERT(X'E0B8A0E0B8B2E0B8A9E0B8B2E0B984E0B897E0B8A220F09F9880' USING utf8mb4), X'" + dbtest::hex(dbtest::thaiTis620()) + "', X'00FF0000', X'" + bytes + "',"
             " '', 'tx', 'mt', 'lt', X'00', X'" + bytes + "', X'FF', REPEAT(X'" + bytes + "', 81920), 'b', 'x,y',"
             " '{\"k\": [1, 2]}', ST_GeomFromText('POINT(1 2)'));"
             "INSERT INTO every (id, dt, dtm, d30, vc) VALUES (9, '2020-00-00', '9999-12-31 23:59:59.999999',"
             " -0.0000000001, NULL);"
             "INSERT INTO every (id) VALUES (12);");
    // The destination table from the source's own CREATE TABLE text.
    auto show = r.OpenMasterQuery("show create table every ");
    ASSERT_TRUE(show.has_value());
    // The destination table is created from the source's own CREATE TABLE text, so both sides
    // share their column types.
    r.OpenSlaveQuery(std::string(*show->value(0, 1)));

    auto copyAll = [&] {
        db::ClientDataSet source(*r.OpenMasterQuery("select * from every"));
        db::ClientDataSet dest = emptyOf(r, "every");
        int failed = 0;
        for (source.first(); !source.eof(); source.next()) {
            dest.append();
            CopyRecordFields(source, dest);
            dest.post();
            // Pending changes are applied every second row and then a fresh empty set begins. The
            // three rows go as a batch of two plus a final batch of one, and failed sums the
            // refusals.
            if (dest.changeCount() > 1) {
                failed += r.ApplyDeltaToSlave(dest.delta(), "select * from every limit 0");
                dest = emptyOf(r, "every");
            }
        }
        if (dest.changeCount() > 0) failed += r.ApplyDeltaToSlave(dest.delta(), "select * from every limit 0");
        return failed;
    };
    EXPECT_EQ(copyAll(), 0);
    const std::string sums = "SELECT COUNT(*), GROUP_CONCAT(id ORDER BY id), MD5(MAX(lb)), LENGTH(MAX(lb)) FROM every";
    EXPECT_EQ(onSlave(sums), onMaster(sums));
    // The first nine characters hold the count 3 and the ids 5,9,12 with their tabs, so the
    // auto-increment ids crossed unchanged.
    EXPECT_EQ(onSlave(sums).substr(0, 9), "3\t5,9,12\t");  // the source's ids, kept
    // CHECKSUM TABLE output begins with the table name, which differs by database, so only the
    // part from the first tab is compared.
    auto checksum = [](const std::string& out) { return out.substr(out.find('\t')); };
    EXPECT_EQ(checksum(onSlave("CHECKSUM TABLE every")), checksum(onMaster("CHECKSUM TABLE every")));
    EXPECT_EQ(onSlave("SELECT HEX(th), HEX(vb), HEX(b64), dtm, ts, tm FROM every WHERE id=5"),
              onMaster("SELECT HEX(th), HEX(vb), HEX(b64), dtm, ts, tm FROM every WHERE id=5"));
    // Copied again, every row meets its existing key: nothing is added.
    EXPECT_EQ(copyAll(), 3);
    // After the three refused inserts, both sides still match.
    EXPECT_EQ(onSlave(sums), onMaster(sums));
}

TEST_F(SqlRoutines, CopyRecordFieldsNeedsAnEditingDestinationAndMatchesByName) {
    onSlave("CREATE TABLE a (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(10), extra INT DEFAULT 7);"
            "CREATE TABLE n (num INT)");
    db::ClientDataSet source(*r.OpenSlaveQuery("select 42 as id, 'nm' as NAME, 'gone' as missing, 'x1' as num"));
    db::ClientDataSet dest = emptyOf(r, "a");
    try {
        // A destination that is neither appended nor being edited is refused with this message.
        CopyRecordFields(source, dest);
        ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
        EXPECT_STREQ(e.what(), "Dataset not in edit or insert mode");
    }
    dest.append();
    // Fields are matched by name regardless of case, so NAME fills name. The source's missing has
    // no destination column and is passed over, and extra, absent from the source, stays
    // unassigned.
    CopyRecordFields(source, dest);
    EXPECT_EQ(dest.value("id"), db::ValueView("42"));  // auto-increment value kept
    EXPECT_EQ(dest.value("name"), db::ValueView("nm"));
    EXPECT_FALSE(dest.value("extra").has_value());
    dest.post();
    EXPECT_EQ(r.ApplyDeltaToSlave(dest.delta(), "select * from a limit 0"), 0);
    EXPECT_EQ(onSlave("SELECT id, name, extra FROM a"), "42\tnm\t7\n");  // unassigned field: default

    db::ClientDataSet numbers = emptyOf(r, "n");
    numbers.append();
    // Matching by name also reaches num here, and a value the destination field cannot take raises
    // an error instead of being skipped.
    EXPECT_THROW(CopyRecordFields(source, numbers), db::Error);  // 'x1' is no integer
}

}  // namespace
