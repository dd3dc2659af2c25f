// The byte format of the dump script on the real server: statement batching, commit batches,
// locks and keys, insert verbs, column lists, a dumped query, names of another database, hex
// values; and one golden file per encoding (clock and versions injected).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "dump/dbdump.h"
#include "platform/db/connection.h"
#include "tests/support/dbparams.h"
#include "tests/support/testenv.h"

using namespace orv::dump;

namespace {

using V = std::vector<std::string>;

std::unique_ptr<db::Connection> Connect(const orvtest::ServerAddress& s, const std::string& database,
                                        bool unicode = false) {
    auto c = std::make_unique<db::Connection>(orvtest::paramsFor(s, database, unicode));
    c->open();
    return c;
}

// The lines of a rows-only dump without header and settings.
V Body(const V& lines) {
    V out;
    for (const auto& l : lines)
        if (l.rfind("/*!40", 0) != 0) out.push_back(l);
    return out;
}

}  // namespace

TEST(DumpFormat, StatementsBatchesLocksAndNames) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    const std::string from = orvtest::createDatabase(src, "dumpfmt");
    const std::string other = orvtest::createDatabase(src, "dumpfmt_other");
    orvtest::mariadb(src,
                     "CREATE TABLE t (id INT PRIMARY KEY, s TEXT, b VARBINARY(10));"
                     "INSERT INTO t VALUES (1,'a',NULL),(2,REPEAT('x',6000),''),(3,'c',0x00FF);"
                     "CREATE TABLE seven (n INT);"
                     "INSERT INTO seven VALUES (1),(2),(3),(4),(5),(6),(7);"
                     "CREATE TABLE empty_t (n INT);",
                     from);
    orvtest::mariadb(src, "CREATE TABLE ot (n INT); INSERT INTO ot VALUES (5);", other);
    auto conn = Connect(src, from);
    TDbDump dump;
    dump.SetConnection(conn.get());
    dump.Options().GenerateHeader = false;
    dump.SpecificOptions.SetValue("InsertBatchSize", "16");
    dump.SpecificOptions.SetValue("HexBlob", "True");

    // A row longer than a third of the limit stands alone; NULL stays NULL and an empty binary
    // value is two quotes under HexBlob.
    dump.SetTableNames("t");
    dump.Backup();
    const std::string big = " (2,'" + std::string(6000, 'x') + "','')";
    EXPECT_EQ(Body(dump.SQL()), (V{"TRUNCATE TABLE t;", "INSERT INTO t VALUES", " (1,'a',NULL),", big + ";",
                                   "INSERT INTO t VALUES", " (3,'c',0x00FF);", ""}));

    // Plain syntax with commit batches of 3 over 7 rows; locks, keys, REPLACE DELAYED (no lock
    // with delayed inserts), the complete column list.
    dump.SpecificOptions.SetValue("UseExtSyntax", "False");
    dump.SpecificOptions.SetValue("CommitBatchSize", "3");
    dump.SpecificOptions.SetValue("DisableKeys", "True");
    dump.SetTableNames("seven");
    dump.Backup();
    V want = {"TRUNCATE TABLE seven;", "/*!40000 ALTER TABLE seven DISABLE KEYS */;"};
    for (int i = 1; i <= 7; ++i) {
        if (i % 3 == 1) want.push_back("BEGIN;");
        want.push_back("INSERT INTO seven VALUES (" + std::to_string(i) + ");");
        if (i % 3 == 0 || i == 7) want.push_back("COMMIT;");
    }
    want.push_back("/*!40000 ALTER TABLE seven ENABLE KEYS */;");
    want.push_back("");
    V got = dump.SQL();
    got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& l) {
                  return l.rfind("/*!40101", 0) == 0 || l.rfind("/*!40014", 0) == 0 || l.rfind("/*!40103", 0) == 0;
              }),
              got.end());
    EXPECT_EQ(got, want);

    dump.SpecificOptions.Clear();
    dump.SpecificOptions.SetValue("AddLock", "True");
    dump.SpecificOptions.SetValue("InsertType", "_itInsertIgnore");
    dump.SpecificOptions.SetValue("CommitBatchSize", "1");
    dump.Options().CompleteInsert = true;
    dump.Options().QuoteNames = true;
    dump.SetTableNames("seven;empty_t");
    dump.Backup();
    got = Body(dump.SQL());
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ((V{got.begin(), got.begin() + 5}),
              (V{"TRUNCATE TABLE `seven`;", "LOCK TABLES `seven` WRITE;", "BEGIN;", "INSERT IGNORE INTO `seven`(`n`) VALUES",
                 " (1),"}));
    EXPECT_EQ((V{got.end() - 6, got.end()}), (V{" (7);", "COMMIT;", "UNLOCK TABLES;", "", "TRUNCATE TABLE `empty_t`;", ""}));
    dump.SpecificOptions.SetValue("UseDelayedIns", "True");
    dump.SpecificOptions.SetValue("InsertType", "_itReplaceInto");
    dump.Backup();
    got = Body(dump.SQL());
    EXPECT_EQ(got[1], "BEGIN;");
    EXPECT_EQ(got[2], "REPLACE DELAYED INTO `seven`(`n`) VALUES");

    // A table of another database: the qualified name in DROP, CREATE and INSERT.
    dump.SpecificOptions.Clear();
    dump.SpecificOptions.SetValue("BackupTables", "True");
    dump.Options().CompleteInsert = false;
    dump.SetTableNames(other + ".ot");
    dump.Backup();
    got = Body(dump.SQL());
    const std::string q = "`" + other + "`.`ot`";
    EXPECT_EQ(got[0], "DROP TABLE IF EXISTS " + q + ";");
    EXPECT_EQ(got[1], "CREATE TABLE " + q + " (");
    EXPECT_NE(std::find(got.begin(), got.end(), "INSERT INTO " + q + " VALUES"), got.end());

    // A dumped query: TRUNCATE of the table it reads, the column list always.
    dump.SpecificOptions.Clear();
    dump.Options().QuoteNames = false;
    dump.SetTableNames("t");
    dump.BackupQuery("SELECT id, s FROM t WHERE id <> 2");
    EXPECT_EQ(Body(dump.SQL()), (V{"TRUNCATE TABLE t;", "INSERT INTO t(id, s) VALUES", " (1,'a'),", " (3,'c');", ""}));
    EXPECT_EQ(dump.TableNames(), "t");  // the table list is back

    // A view listed with BackupViews off and BackupTables on gives no block at all.
    orvtest::mariadb(src, "CREATE VIEW v AS SELECT n FROM seven", from);
    dump.SpecificOptions.SetValue("BackupTables", "True");
    dump.SetTableNames("v");
    dump.Backup();
    EXPECT_EQ(Body(dump.SQL()), V{});
    orvtest::dropDatabase(src, from);
    orvtest::dropDatabase(src, other);
}

// One small table dumped in each encoding; the files are pinned byte for byte (run with
// ORV_UPDATE_GOLDEN=1 to rewrite them after a deliberate format change).
TEST(DumpFormat, GoldenFilesOfEachEncoding) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        const char* file;
        orvtest::ServerAddress server;
        const char* charset;
        bool unicode;
        bool bom;
    } cases[] = {
        {"dump_golden_ansi_tis620.sql", orvtest::tisServer(), "tis620", false, true},
        {"dump_golden_utf8_bom.sql", orvtest::sourceServer(), "utf8mb4", false, true},
        {"dump_golden_utf8_nobom.sql", orvtest::sourceServer(), "utf8mb4", false, false},
        {"dump_golden_utf16.sql", orvtest::sourceServer(), "utf8mb4", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ORV_REQUIRE_SERVER(c.server);
        // A fixed database name: it is part of the header.
        const std::string dbn = "orv_golden_dump";
        orvtest::dropDatabase(c.server, dbn);
        orvtest::mariadb(c.server, "CREATE DATABASE " + dbn + " CHARACTER SET " + c.charset);
        orvtest::mariadb(c.server,
                         "SET NAMES utf8mb4; CREATE TABLE g (id INT PRIMARY KEY, th VARCHAR(20), n DECIMAL(6,2),"
                         " d DATETIME(3), b VARBINARY(4)) COMMENT 'ตาราง';"
                         "INSERT INTO g VALUES (1, 'ภาษาไทย', -1.50, '2024-01-02 03:04:05.678', 0x00FF), (2, NULL, 0, NULL, '')",
                         dbn);
        auto conn = Connect(c.server, dbn, c.unicode);
        TDbDump dump;
        dump.SetConnection(conn.get());
        dump.Now = [] { return std::time_t(1700000000); };
        dump.ServerVersionText = "10.11.0-golden";
        dump.ClientVersionText = "3.3.0-golden";
        dump.SpecificOptions.SetValue("BackupTables", "True");
        dump.SpecificOptions.SetValue("WriteBOM", c.bom ? "True" : "False");
        dump.Options().QuoteNames = true;
        TMemoryStream out;
        dump.BackupToStream(&out);
        std::string bytes = out.Data();
        ASSERT_EQ(conn->server(), "127.0.0.1");  // the header's server line is part of the file
        const std::string path = orvtest::fixturePath(c.file);
        if (std::getenv("ORV_UPDATE_GOLDEN")) orvtest::writeFile(path, bytes);
        EXPECT_EQ(bytes, orvtest::readFile(path));
        // The 8-bit and UTF-8 files restore through the mariadb client to the same table.
        if (!c.unicode) {
            const std::string to = orvtest::createDatabase(c.server, "dumpgold_to", c.charset);
            orvtest::mariadb(c.server, bytes, to);
            const char* q = "SHOW CREATE TABLE g; SELECT id, HEX(th), n, d, HEX(b) FROM g ORDER BY id";
            EXPECT_EQ(orvtest::mariadb(c.server, q, to).out, orvtest::mariadb(c.server, q, dbn).out);
            orvtest::dropDatabase(c.server, to);
        }
        orvtest::dropDatabase(c.server, dbn);
    }
}

// The generic writer of the base class (for other servers): DELETE, then one INSERT per row with
// its literals; a query must read one table.
TEST(DumpFormat, GenericBaseWriter) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    const std::string from = orvtest::createDatabase(src, "dumpgen");
    orvtest::mariadb(src,
                     "CREATE TABLE t (id INT, s VARCHAR(10), d DATE); INSERT INTO t VALUES (1,'it''s','2024-01-02'),(2,NULL,NULL);"
                     "CREATE TABLE u (x INT); CREATE VIEW v AS SELECT id FROM t",
                     from);
    struct GenericDump : TDbDump {
        std::unique_ptr<TBaseDumpProcessor> GetProcessorClass() override {
            return std::make_unique<TBaseDumpProcessor>(this);
        }
        const char* ProcessorClassName() const override { return "TBaseDumpProcessor"; }
    };
    auto conn = Connect(src, from);
    GenericDump dump;
    dump.SetConnection(conn.get());
    dump.Options().GenerateHeader = false;
    dump.Options().CompleteInsert = true;
    std::vector<int> progress;
    dump.OnBackupProgress = [&](TBaseDump*, const std::string&, int, int, int p) { progress.push_back(p); };
    dump.Backup();  // tables only, no view
    EXPECT_EQ(dump.SQL(), (V{"", "DELETE FROM t;", "INSERT INTO t(id, s, d) VALUES (1, 'it''s', '2024-01-02');",
                             "INSERT INTO t(id, s, d) VALUES (2, NULL, NULL);", "", "DELETE FROM u;"}));
    EXPECT_EQ(progress, (std::vector<int>{50, 100}));
    dump.BackupQuery("SELECT id FROM t WHERE id = 2");
    EXPECT_EQ(dump.SQL(), (V{"", "DELETE FROM t;", "INSERT INTO t(id) VALUES (2);"}));
    EXPECT_THROW(dump.BackupQuery("SELECT 1"), std::runtime_error);
    orvtest::dropDatabase(src, from);
}

// Restore progress: against the byte count for an 8-bit file (ending with 100), against half of
// it for a UTF-16 file.
TEST(DumpFormat, RestoreProgressByEncoding) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    const std::string dbn = orvtest::createDatabase(dst, "dumpprog");
    auto conn = Connect(dst, dbn);
    const std::string text = "CREATE TABLE t (a INT);\r\nINSERT INTO t VALUES (1);\r\nINSERT INTO t VALUES (2);\r\n";
    std::string utf16 = "\xFF\xFE";
    for (char ch : text) {
        utf16 += ch;
        utf16 += '\0';
    }
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        orvtest::mariadb(dst, "DROP TABLE IF EXISTS t", dbn);
        TDbDump dump;
        dump.SetConnection(conn.get());
        std::vector<int> seen;
        dump.OnRestoreProgress = [&](TBaseDump*, int p) { seen.push_back(p); };
        TMemoryStream in(wide ? utf16 : text);
        dump.RestoreFromStream(&in);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_EQ(orvtest::mariadb(dst, "SELECT COUNT(*) FROM t", dbn).out, "2\n");
    }
    orvtest::dropDatabase(dst, dbn);
}
