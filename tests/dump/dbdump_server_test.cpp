// The dump component against the real server: round trips of every value shape and object,
// our files through the mariadb client, mariadb-dump files through our component, errors,
// progress, a lost link and a full disk.
#include <gtest/gtest.h>

#include <cstring>

#include "dump/dbdump.h"
#include "platform/db/connection.h"
#include "platform/os/os.h"
#include "tests/support/dbparams.h"
#include "tests/support/testenv.h"

using namespace orv::dump;

namespace {

std::unique_ptr<db::Connection> Connect(const orvtest::ServerAddress& s, const std::string& database,
                                        bool unicode = false) {
    auto c = std::make_unique<db::Connection>(orvtest::paramsFor(s, database, unicode));
    c->open();
    return c;
}

std::string Query(const orvtest::ServerAddress& s, const std::string& db, const std::string& sql) {
    return orvtest::mariadb(s, sql, db).out;
}

// SHOW CREATE of every object, CHECKSUM TABLE of every table and the values of the shapes
// table in hexadecimal, as one text.
std::string Signature(const orvtest::ServerAddress& s, const std::string& db) {
    std::string sig;
    for (const auto& line : orvtest::lines(Query(s, db, "SHOW FULL TABLES"))) {
        std::string name = line.substr(0, line.find('\t'));
        bool view = line.find("VIEW") != std::string::npos;
        std::string q = QuoteIdentifier(name);
        sig += Query(s, db, std::string("SHOW CREATE ") + (view ? "VIEW " : "TABLE ") + q);
        if (!view) {
            std::string cs = Query(s, db, "CHECKSUM TABLE " + q);
            sig += cs.substr(cs.find('\t')) + "\n";
        }
    }
    for (const char* kind : {"PROCEDURE", "FUNCTION"})
        for (const auto& name : orvtest::lines(Query(s, db, std::string("SELECT ROUTINE_NAME FROM information_schema.ROUTINES "
                                                                "WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_TYPE = '") +
                                                       kind + "' ORDER BY 1"))) {
            std::string c = Query(s, db, std::string("SHOW CREATE ") + kind + " " + QuoteIdentifier(name));
            size_t a = c.find('\t'), b = c.find('\t', a + 1), e = c.find('\t', b + 1);
            sig += c.substr(0, e) + "\n";
        }
    for (const auto& name : orvtest::lines(Query(s, db, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS "
                                               "WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY 1"))) {
        std::string c = Query(s, db, "SHOW CREATE TRIGGER " + QuoteIdentifier(name));
        size_t a = c.find('\t'), b = c.find('\t', a + 1), e = c.find('\t', b + 1);
        (void)a;
        (void)b;
        sig += c.substr(0, e) + "\n";  // name, SQL mode, text
    }
    if (Query(s, db, "SHOW TABLES LIKE 'shapes'") != "")
        sig += Query(s, db,
                     "SET time_zone = '+00:00'; SELECT id, MD5(raw), HEX(vb), HEX(thai), HEX(tisraw), HEX(u4), "
                     "HEX(note), d, dt, ts, tm, HEX(bits), dec65, CAST(f AS DOUBLE), dd, ub, HEX(e), HEX(s), "
                     "HEX(et), g, HEX(gs), HEX(j), HEX(geo) FROM shapes ORDER BY id");
    if (Query(s, db, "SHOW TABLES LIKE 'hidden\\_cols'") != "")
        sig += Query(s, db, "SELECT id, HEX(v), HEX(secret), twice FROM hidden_cols ORDER BY id");
    return sig;
}

void LoadShapes(const orvtest::ServerAddress& s, const std::string& db) {
    orvtest::mariadb(s, orvtest::readFile(orvtest::fixturePath("dump_shapes_fixture.sql")), db);
}

void FullOptions(TDbDump& dump) {
    for (const char* o : {"BackupTables", "BackupViews", "BackupTriggers", "BackupStoredProcs"})
        dump.SpecificOptions.SetValue(o, "True");
    dump.Options().QuoteNames = true;
}

std::string DumpWithPeer(const orvtest::ServerAddress& s, const std::string& db, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"mariadb-dump", "--no-defaults", "--protocol=TCP", "-h", s.host,
                                     "-P", std::to_string(s.port), "-u", s.user,
                                     "--password=" + s.password, "--max-allowed-packet=1G"};
    for (auto& e : extra) argv.push_back(e);
    argv.push_back(db);
    auto r = orvtest::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// The error display records instead of showing.
struct ShownErrors {
    std::vector<std::string> shown;
    ShownErrors() { os::setErrorDisplay([this](const std::string& m) { shown.push_back(m); }); }
    ~ShownErrors() { os::setErrorDisplay(nullptr); }
};

}  // namespace

// BackupToFile, then RestoreFromFile into an empty database: every object and every value the
// same, on a utf8mb4 server with the connection's defaults and with USE UNICODE ticked (a UTF-16
// file), and on a tis620 server that ignores the handshake's character set.
TEST(DbDumpServer, RoundTripOfEveryValueShapeAndObject) {
    struct Case {
        const char* what;
        orvtest::ServerAddress from, to;
        const char* charset;
        bool unicode;
        const char* fileStart;  // the byte-order mark
    } cases[] = {
        {"utf8mb4 database, defaults", orvtest::sourceServer(), orvtest::destServer(), "utf8mb4", false, "\xEF\xBB\xBF"},
        {"USE UNICODE", orvtest::sourceServer(), orvtest::destServer(), "utf8mb4", true, "\xFF\xFE"},
        {"tis620 server", orvtest::tisServer(), orvtest::tisServer(), "tis620", false, "--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ORV_REQUIRE_SERVER(c.from);
        ORV_REQUIRE_SERVER(c.to);
        std::string from = orvtest::createDatabase(c.from, "dumpsrc", c.charset);
        LoadShapes(c.from, from);
        std::string to = orvtest::createDatabase(c.to, "dumpdst", c.charset);
        const std::string file = orvtest::tempDir() + "/" + from + ".sql";
        {
            auto conn = Connect(c.from, from, c.unicode);
            TDbDump dump;
            dump.SetConnection(conn.get());
            FullOptions(dump);
            dump.BackupToFile(file);
        }
        const std::string bytes = orvtest::readFile(file);
        if (getenv("ORV_KEEP_DUMP")) orvtest::writeFile(std::string("/tmp/i12-") + c.charset + std::to_string(c.unicode) + ".sql", bytes);
        EXPECT_EQ(bytes.substr(0, std::strlen(c.fileStart)), c.fileStart);
        {
            auto conn = Connect(c.to, to, c.unicode);
            ShownErrors errors;
            TDbDump dump;
            dump.SetConnection(conn.get());
            dump.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
            dump.RestoreFromFile(file);
            EXPECT_TRUE(errors.shown.empty());
        }
        if (!c.unicode) {
            // A second run over the same database gives the same again (DROP before CREATE).
            auto conn = Connect(c.to, to, c.unicode);
            TDbDump dump;
            dump.SetConnection(conn.get());
            dump.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
            dump.RestoreFromFile(file);
        }
        std::string want = Signature(c.from, from);
        EXPECT_NE(want.find("p_loops"), std::string::npos);
        EXPECT_NE(want.find("tr_shapes_bi"), std::string::npos);
        EXPECT_EQ(Signature(c.to, to), want);
        // The procedure works on the restored side, and no body statement ran on its own.
        EXPECT_EQ(Query(c.to, to, "SELECT COUNT(*) FROM log"), "0\n");
        Query(c.to, to, "CALL p_loops(3)");
        EXPECT_EQ(Query(c.to, to, "SELECT n FROM log"), "101\n");
        EXPECT_EQ(Query(c.to, to, "SELECT HEX(f_thai(1))"), Query(c.from, from, "SELECT HEX(f_thai(1))"));
        orvtest::dropDatabase(c.from, from);
        orvtest::dropDatabase(c.to, to);
    }
}

// Our file restored by the mariadb client gives the same database; a mariadb-dump file restored
// by our component gives the database the mariadb client makes of it (mariadb-dump itself keeps
// six digits of a FLOAT and turns tis620 bytes without a character into "?", so the source is
// not the oracle there).
TEST(DbDumpServer, FilesCrossWithTheMariadbTools) {
    auto src = orvtest::sourceServer(), dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    ORV_REQUIRE_PEER("mariadb");
    ORV_REQUIRE_PEER("mariadb-dump");
    std::string from = orvtest::createDatabase(src, "dumpx");
    LoadShapes(src, from);
    const std::string want = Signature(src, from);

    const std::string ours = orvtest::tempDir() + "/" + from + "_ours.sql";
    {
        auto conn = Connect(src, from);
        TDbDump dump;
        dump.SetConnection(conn.get());
        FullOptions(dump);
        dump.BackupToFile(ours);
    }
    std::string to = orvtest::createDatabase(dst, "dumpx_client");
    orvtest::mariadb(dst, orvtest::readFile(ours), to);
    EXPECT_EQ(Signature(dst, to), want);
    orvtest::dropDatabase(dst, to);

    const std::string theirs = orvtest::tempDir() + "/" + from + "_peer.sql";
    orvtest::writeFile(theirs, DumpWithPeer(src, from, {"--routines", "--triggers"}));
    const std::string viaClient = orvtest::createDatabase(dst, "dumpx_peer_client");
    orvtest::mariadb(dst, orvtest::readFile(theirs), viaClient);
    to = orvtest::createDatabase(dst, "dumpx_peer");
    {
        auto conn = Connect(dst, to);
        ShownErrors errors;
        TDbDump dump;
        dump.SetConnection(conn.get());
        dump.RestoreFromFile(theirs);
        EXPECT_TRUE(errors.shown.empty()) << errors.shown.front();
    }
    EXPECT_EQ(Signature(dst, to), Signature(dst, viaClient));
    EXPECT_NE(Signature(dst, to), want);  // the peer's own losses, kept by neither restore
    orvtest::dropDatabase(dst, to);
    orvtest::dropDatabase(dst, viaClient);
    orvtest::dropDatabase(src, from);
}

// A source session under NO_BACKSLASH_ESCAPES: the file's own SQL_MODE line governs its restore,
// so backslashes, quotes and line breaks come back as they were.
TEST(DbDumpServer, NoBackslashEscapesSourceKeepsBackslashes) {
    auto src = orvtest::sourceServer(), dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    std::string from = orvtest::createDatabase(src, "dumpnbe");
    Query(src, from, "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(50), b VARBINARY(20));"
                     "INSERT INTO t VALUES (1, 'a\\\\b\\'c\\nd', UNHEX('5C00275C6E'))");
    std::string to = orvtest::createDatabase(dst, "dumpnbe_to");
    const std::string file = orvtest::tempDir() + "/" + from + ".sql";
    {
        auto conn = Connect(src, from);
        conn->execute("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
        ASSERT_TRUE(conn->noBackslashEscapes());
        TDbDump dump;
        dump.SetConnection(conn.get());
        FullOptions(dump);
        dump.BackupToFile(file);
    }
    orvtest::mariadb(dst, orvtest::readFile(file), to);
    EXPECT_EQ(Query(dst, to, "SELECT HEX(s), HEX(b) FROM t"), Query(src, from, "SELECT HEX(s), HEX(b) FROM t"));
    orvtest::dropDatabase(src, from);
    orvtest::dropDatabase(dst, to);
}

// A 64 MB blob of awkward bytes goes through a file and back (one row alone in its statement).
TEST(DbDumpServer, LargeBlobRoundTrip) {
    auto src = orvtest::sourceServer(), dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    std::string from = orvtest::createDatabase(src, "dumpbig");
    Query(src, from, "CREATE TABLE big (id INT PRIMARY KEY, b LONGBLOB);"
                     "INSERT INTO big VALUES (1, REPEAT(UNHEX('5C27220D0A1A00FF'), 8388608)), (2, 'x')");
    std::string to = orvtest::createDatabase(dst, "dumpbig_to");
    const std::string file = orvtest::tempDir() + "/" + from + ".sql";
    {
        auto conn = Connect(src, from);
        TDbDump dump;
        dump.SetConnection(conn.get());
        FullOptions(dump);
        dump.BackupToFile(file);
    }
    {
        auto conn = Connect(dst, to);
        TDbDump dump;
        dump.SetConnection(conn.get());
        dump.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
        dump.RestoreFromFile(file);
    }
    const char* q = "SELECT id, LENGTH(b), MD5(b) FROM big ORDER BY id";
    EXPECT_EQ(Query(dst, to, q), Query(src, from, q));
    EXPECT_EQ(Query(dst, to, "SELECT LENGTH(b) FROM big WHERE id = 1"), "67108864\n");
    std::remove(file.c_str());
    orvtest::dropDatabase(src, from);
    orvtest::dropDatabase(dst, to);
}

// A duplicate key answered with eaContinue goes on; without a handler the error display shows
// it and the restore goes on too.
TEST(DbDumpServer, RestoreErrorsGoToOnErrorOrTheDisplay) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    std::string dbn = orvtest::createDatabase(dst, "dumperr");
    Query(dst, dbn, "CREATE TABLE t (id INT PRIMARY KEY)");
    for (bool handler : {true, false}) {
        SCOPED_TRACE(handler);
        Query(dst, dbn, "TRUNCATE TABLE t");
        auto conn = Connect(dst, dbn);
        ShownErrors errors;
        TDbDump dump;
        dump.SetConnection(conn.get());
        std::vector<int> codes;
        if (handler)
            dump.OnError = [&](TBaseScript*, const std::exception& e, const std::string& sql, TErrorAction& a) {
                if (auto* d = dynamic_cast<const db::Error*>(&e)) codes.push_back(d->code());
                EXPECT_EQ(sql, "INSERT INTO t VALUES (1)");
                a = eaContinue;
            };
        dump.SetSQL({"INSERT INTO t VALUES (1);", "INSERT INTO t VALUES (1);", "INSERT INTO t VALUES (2);"});
        dump.Restore();
        EXPECT_EQ(Query(dst, dbn, "SELECT id FROM t ORDER BY id"), "1\n2\n");
        if (handler) {
            EXPECT_EQ(codes, std::vector<int>{1062});
            EXPECT_TRUE(errors.shown.empty());
        } else {
            ASSERT_EQ(errors.shown.size(), 1u);
            EXPECT_NE(errors.shown[0].find("Duplicate entry"), std::string::npos);
        }
    }
    orvtest::dropDatabase(dst, dbn);
}

// Progress of one table with structure and rows, the file's shape with the default options
// (rows only), and a second run over the same file giving the same bytes.
TEST(DbDumpServer, ProgressDefaultsAndSecondRun) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    std::string from = orvtest::createDatabase(src, "dumpprog");
    Query(src, from, "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(10)); INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c');"
                     "CREATE TABLE e (id INT)");
    auto conn = Connect(src, from);
    const char* linkState = "SELECT @@character_set_client, @@character_set_results, @@collation_connection, @@time_zone";
    const std::string linkBefore = conn->characterSetName() + std::string(*conn->query(linkState).value(0, 0)) +
                                   std::string(conn->query(linkState).value(0, 1).value_or("NULL"));
    TDbDump dump;
    dump.SetConnection(conn.get());
    dump.Now = [] { return std::time_t(1700000000); };
    std::vector<std::string> events;
    dump.OnBackupProgress = [&](TBaseDump*, const std::string& n, int i, int count, int p) {
        events.push_back(n + " " + std::to_string(i) + "/" + std::to_string(count) + " " + std::to_string(p));
    };
    dump.SetTableNames("t");
    dump.SpecificOptions.SetValue("BackupTables", "True");
    dump.Backup();
    EXPECT_EQ(events, (std::vector<std::string>{"t 0/1 0", "t 0/1 0", "t 0/1 0", "t 0/1 33", "t 0/1 66",
                                                 "t 0/1 99", "t 0/1 100"}));
    // Defaults: rows only, TRUNCATE before them, the empty table's data part ends after it.
    dump.SpecificOptions.Clear();
    dump.SetTableNames("");
    const std::string file = orvtest::tempDir() + "/" + from + ".sql";
    dump.BackupToFile(file);
    const std::string first = orvtest::readFile(file);
    EXPECT_EQ(first.find("CREATE TABLE"), std::string::npos);
    EXPECT_NE(first.find("-- OrvDump version: 1.0\r\n"), std::string::npos);
    EXPECT_NE(first.find("TRUNCATE TABLE e;\r\n\r\n"), std::string::npos);
    EXPECT_NE(first.find("INSERT INTO t VALUES\r\n (1,'a'),\r\n (2,'b'),\r\n (3,'c');\r\n"), std::string::npos);
    EXPECT_NE(first.find("/*!40101 SET NAMES utf8mb4 */;"), std::string::npos);
    dump.BackupToFile(file);
    EXPECT_EQ(orvtest::readFile(file), first);
    // The link's character set is as it was before the backup.
    EXPECT_EQ(conn->characterSetName() + std::string(*conn->query(linkState).value(0, 0)) +
                  std::string(conn->query(linkState).value(0, 1).value_or("NULL")),
              linkBefore);
    orvtest::dropDatabase(src, from);
}

// A link lost in the middle of the rows fails the backup with the client's error; a full disk
// fails it too; the connection is released either way.
TEST(DbDumpServer, LostLinkAndFullDiskFailLoudly) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    std::string from = orvtest::createDatabase(src, "dumplost");
    Query(src, from, "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(1000));"
                     "INSERT INTO t SELECT seq, REPEAT('x', 1000) FROM seq_1_to_60000");
    {
        auto conn = Connect(src, from);
        auto killer = Connect(src, from);
        const std::string id = std::string(*conn->query("SELECT CONNECTION_ID()").value(0, 0));
        TDbDump dump;
        dump.SetConnection(conn.get());
        bool killed = false;
        dump.OnBackupProgress = [&](TBaseDump*, const std::string&, int, int, int p) {
            if (p > 0 && !killed) {
                killed = true;
                killer->execute("KILL CONNECTION " + id);
            }
        };
        const std::string file = orvtest::tempDir() + "/" + from + ".sql";
        try {
            dump.BackupToFile(file);
            ADD_FAILURE() << "backup over a killed link reported success";
        } catch (const db::Error& e) {
            EXPECT_TRUE(IsConnectionLostError(e.code()) || e.code() == 1927) << e.code() << " " << e.what();
        }
        EXPECT_TRUE(killed);
    }
    {
        auto conn = Connect(src, from);
        TDbDump dump;
        dump.SetConnection(conn.get());
        EXPECT_THROW(dump.BackupToFile("/dev/full"), std::exception);
        EXPECT_EQ(dump.Stream(), nullptr);
    }
    orvtest::dropDatabase(src, from);
}
