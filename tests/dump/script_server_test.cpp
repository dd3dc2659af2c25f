// The runner, the splitter and the literals against the real server, with mariadb-dump and the
// mariadb client as peers.
#include <gtest/gtest.h>

#include <random>

#include "dump/dbscript.h"
#include "dump/sqlliterals.h"
#include "platform/db/connection.h"
#include "platform/os/os.h"
#include "tests/dump/dump_test_util.h"
#include "tests/support/dbparams.h"
#include "tests/support/testenv.h"

using namespace orv::dump;

namespace {

// Opens a connection to the given database; a non-empty charset overrides the connection's charset
// option, and an empty one leaves the parameters from paramsFor as they are.
std::unique_ptr<db::Connection> Connect(const orvtest::ServerAddress& s, const std::string& database,
                                        const std::string& charset = {}) {
    db::ConnectionParams p = orvtest::paramsFor(s, database);
    if (!charset.empty()) p.options[db::kOptCharset] = charset;
    auto c = std::make_unique<db::Connection>(p);
    c->open();
    return c;
}

// Value (row, col) of a query as text ("NULL" for NULL).
std::string Cell(const db::DataPacket& p, size_t row, size_t col) {
    // A missing value, which is SQL NULL, becomes the text "NULL", so a NULL cell and a non-NULL
    // cell never compare equal as empty strings.
    auto v = p.value(row, col);
    return v ? std::string(*v) : std::string("NULL");
}

// Runs the SQL through the mariadb client and returns only its standard output: tab-separated
// columns with one newline per row, for example "3\n" for a single count.
std::string Query(const orvtest::ServerAddress& s, const std::string& db, const std::string& sql) {
    return orvtest::mariadb(s, sql, db).out;
}

// --no-defaults keeps option files on the test machine out of the run, and the database name is
// pushed last because it is the positional argument. A non-zero exit code is recorded as a test
// failure, but the output is still returned.
std::string Dump(const orvtest::ServerAddress& s, const std::string& db, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"mariadb-dump", "--no-defaults", "--protocol=TCP", "-h", s.host,
                                     "-P", std::to_string(s.port), "-u", s.user,
                                     "--password=" + s.password, "--max-allowed-packet=1G"};
    for (auto& e : extra) argv.push_back(e);
    argv.push_back(db);
    auto r = orvtest::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// SHOW CREATE of every object and CHECKSUM TABLE of every table, as text.
std::string Signature(const orvtest::ServerAddress& s, const std::string& db) {
    // Builds one comparable text for a database from table and view definitions, table checksums,
    // routine definitions and trigger statements, so the source and the restored copy can be
    // compared with one equality.
    std::string sig;
    for (const auto& line : orvtest::lines(Query(s, db, "SHOW FULL TABLES"))) {
        std::string name = line.substr(0, line.find('\t'));
        // A line of SHOW FULL TABLES that contains VIEW is treated as a view: it gets SHOW CREATE
        // VIEW and no checksum.
        bool view = line.find("VIEW") != std::string::npos;
        std::string q = orv::dump::QuoteIdentifier(name);
        sig += Query(s, db, std::string("SHOW CREATE ") + (view ? "VIEW " : "TABLE ") + q);
        if (!view) {
            // CHECKSUM TABLE prints the database-qualified name, then a tab, then the checksum.
            // Keeping the text from the tab onward drops the name, which differs between source
            // and destination, and keeps the checksum.
            std::string cs = Query(s, db, "CHECKSUM TABLE " + q);
            sig += cs.substr(cs.find('\t'));
        }
    }
    for (const char* kind : {"PROCEDURE", "FUNCTION"}) {
        // Routine names are ordered so both servers list them in the same sequence.
        std::string list = Query(s, db, std::string("SELECT ROUTINE_NAME FROM information_schema.ROUTINES "
                                                     "WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_TYPE = '") +
                                            kind + "' ORDER BY 1");
        for (const auto& name : orvtest::lines(list)) {
            std::string c = Query(s, db, std::string("SHOW CREATE ") + kind + " " + QuoteIdentifier(name));
            // The third column is the routine text; the first names it; drop the collations.
            auto cols = std::vector<std::string>();
            // Cuts the first three tab-separated columns: the name, the second column and the
            // routine text. Columns after the third never enter the signature.
            size_t b = 0;
            for (int i = 0; i < 3; ++i) {
                size_t e = c.find('\t', b);
                cols.push_back(c.substr(b, e - b));
                b = e + 1;
            }
            sig += cols[0] + cols[1] + cols[2] + "\n";
        }
    }
    for (const auto& name : orvtest::lines(Query(s, db, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS "
                                               "WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY 1"))) {
        std::string c = Query(s, db, "SHOW CREATE TRIGGER " + QuoteIdentifier(name));
        // The signature keeps the trigger name, up to the first tab, and the third column, taken
        // with its leading tab. The second column and everything after the third are not kept.
        size_t a = c.find('\t'), b = c.find('\t', a + 1), e = c.find('\t', b + 1);
        sig += c.substr(0, a) + c.substr(b, e - b) + "\n";
    }
    return sig;
}

}  // namespace

// mariadb-dump --routines --triggers of the fixture database, run through our runner into an
// empty database, gives the same objects and rows; no statement of a body ran at top level.
TEST(ScriptServer, MariadbDumpRestoresThroughOurRunner) {
    auto src = orvtest::sourceServer(), dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    ORV_REQUIRE_PEER("mariadb-dump");
    std::string from = orvtest::createDatabase(src, "sqlfix");
    orvtest::mariadb(src, orvtest::readFile(orvtest::fixturePath("dump_routines_fixture.sql")), from);
    std::string dumpText = Dump(src, from, {"--routines", "--triggers"});
    // Checks that the dump really contains the routine bodies; otherwise the rest would compare
    // two databases without routines.
    ASSERT_NE(dumpText.find("outer_block"), std::string::npos);
    // The dump is written to a file because the runner is driven through ExecuteFile.
    std::string file = orvtest::tempDir() + "/" + from + ".sql";
    orvtest::writeFile(file, dumpText);

    std::string to = orvtest::createDatabase(dst, "sqlfix_to");
    auto conn = Connect(dst, to);
    std::vector<std::string> shown;
    // Error boxes are captured instead of shown. The display is reset before the assertions
    // because the lambda refers to a local vector.
    os::setErrorDisplay([&](const std::string& m) { shown.push_back(m); });
    TDbScript script(conn.get());
    std::vector<std::string> ran;
    script.AfterExecute = [&](TBaseScript*, const std::string& sql) { ran.push_back(sql); };
    // eaFail makes any refused statement end the run with an exception, so a split inside a body
    // cannot be silently skipped.
    script.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
    script.ExecuteFile(file);
    os::setErrorDisplay(nullptr);
    EXPECT_TRUE(shown.empty());

    // Every statement of the routine and trigger bodies, had it run at top level.
    const char* bodyHeads[] = {"DELETE", "END", "DECLARE", "IF", "CASE", "WHEN", "ELSE", "RETURN",
                               "WHILE", "LEAVE", "inner_loop", "SELECT i", "INSERT INTO audit",
                               "SET i", "SET r", "SET s", "SET n", "SET NEW", "SET @deleted"};
    bool sawProcedure = false;
    for (const auto& sql : ran) {
        // A prefix check: a run statement that starts with a body keyword or label would mean the
        // splitter cut a routine or trigger body at an inner semicolon.
        for (const char* h : bodyHeads) EXPECT_NE(sql.rfind(h, 0), 0u) << sql;
        if (sql.find("PROCEDURE `p_case`") != std::string::npos) {
            sawProcedure = true;
            // The CASE procedure must reach the server in one piece, with the inner END CASE;
            // still followed by its closing END.
            EXPECT_NE(sql.find("END CASE;\nEND"), std::string::npos) << sql;
        }
    }
    EXPECT_TRUE(sawProcedure);
    std::string want = Signature(src, from);
    // A lower bound on the signature's size, so an empty signature on both sides cannot pass the
    // equality below.
    EXPECT_GT(want.size(), 1500u);
    EXPECT_NE(want.find("tr_docs_bi"), std::string::npos);
    EXPECT_NE(want.find("outer_block"), std::string::npos);
    EXPECT_EQ(Signature(dst, to), want);
    EXPECT_EQ(Query(dst, to, "SELECT COUNT(*) FROM audit"), "3\n");
    // The routines work on the restored side.
    EXPECT_EQ(Query(dst, to, "SELECT f_loop(4), f_kind(-1)"), "10\tneg\n");
    orvtest::dropDatabase(src, from);
    orvtest::dropDatabase(dst, to);
}

// Tokens of mariadb-dump output: joined they give the input; stream mode equals string mode.
TEST(ScriptServer, TokenizerOverMariadbDumpOutput) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_PEER("mariadb-dump");
    std::string from = orvtest::createDatabase(src, "sqltok");
    orvtest::mariadb(src, orvtest::readFile(orvtest::fixturePath("dump_routines_fixture.sql")), from);
    // Three dump flavours are tested: plain, with routines and triggers, and with hex blobs.
    for (auto extra : std::vector<std::vector<std::string>>{{}, {"--routines", "--triggers"}, {"--hex-blob"}}) {
        std::string text = Dump(src, from, extra);
        // Joining the token texts must give back the exact input, so the tokenizer neither drops
        // nor alters a byte.
        ASSERT_EQ(orvtest_dump::JoinedTokens(text, TEncoding::Utf8), text);
        auto want = orvtest_dump::TokenTrace(text, TEncoding::Utf8, 0);
        // Block sizes 1 through 17, then the default, are used, so tokens straddle block
        // boundaries at every offset. Each trace, including positions, lines and columns, must
        // equal the string-mode trace.
        for (size_t bs = 1; bs <= 18; ++bs) {
            size_t block = bs == 18 ? TParser::kDefaultBlockSize : bs;
            ASSERT_EQ(orvtest_dump::TokenTrace(text, TEncoding::Utf8, block), want) << block;
        }
    }
    orvtest::dropDatabase(src, from);
}

// The four error actions on a statement the server refuses.
TEST(ScriptServer, ErrorActionsOnARefusedStatement) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    struct Case {
        bool handler;
        TErrorAction action;
        const char* rows;
        bool raises;
        size_t shown;
    } cases[] = {
        {true, eaContinue, "1\n3\n", false, 0}, {true, eaAbort, "1\n", false, 0},
        {true, eaFail, "1\n", true, 0},         {true, eaException, "1\n3\n", false, 1},
        {false, eaException, "1\n3\n", false, 1},
    };
    // Each case gets a fresh database, so the row check sees only that case's inserts.
    for (const auto& c : cases) {
        std::string dbn = orvtest::createDatabase(dst, "sqlerr");
        orvtest::mariadb(dst, "CREATE TABLE t (a INT)", dbn);
        auto conn = Connect(dst, dbn);
        std::vector<std::string> shown;
        os::setErrorDisplay([&](const std::string& m) { shown.push_back(m); });
        TDbScript s(conn.get());
        int code = 0;
        if (c.handler)
            s.OnError = [&](TBaseScript*, const std::exception& e, const std::string&, TErrorAction& a) {
                // OnError receives a plain std::exception; the code is read only when it is a
                // db::Error and otherwise stays 0.
                if (auto* d = dynamic_cast<const db::Error*>(&e)) code = d->code();
                a = c.action;
            };
        // The middle statement names a table that does not exist, which the server refuses with
        // code 1146. With eaContinue the rows are 1 and 3, eaAbort stops after 1, and eaFail
        // raises. eaException, and the case with no handler, show one message and go on to insert
        // 3.
        s.SetSQL("INSERT INTO t VALUES (1);\nINSERT INTO missing VALUES (2);\nINSERT INTO t VALUES (3);");
        bool raised = false;
        try {
            s.Execute();
        } catch (const db::Error& e) {
            raised = true;
            EXPECT_EQ(e.code(), 1146);
        }
        // Reset before the ASSERT below, which can return early while the display still refers to
        // this iteration's vector.
        os::setErrorDisplay(nullptr);
        EXPECT_EQ(Query(dst, dbn, "SELECT a FROM t ORDER BY a"), c.rows) << int(c.action);
        EXPECT_EQ(raised, c.raises);
        ASSERT_EQ(shown.size(), c.shown);
        if (c.shown) {
            EXPECT_NE(shown[0].find("missing"), std::string::npos);
        }
        if (c.handler) {
            EXPECT_EQ(code, 1146);
        }
        if (!c.raises) {
            // Each successful insert affects one row: eaAbort stops after the first, giving 1, and
            // the continuing actions reach the third, giving 2.
            EXPECT_EQ(s.RowsAffected(), c.action == eaAbort ? 1 : 2);
        }
        orvtest::dropDatabase(dst, dbn);
    }
}

// A lost connection ends the run with that error, not one error box per statement.
TEST(ScriptServer, LostConnectionEndsTheRun) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    std::string dbn = orvtest::createDatabase(dst, "sqllost");
    auto conn = Connect(dst, dbn);
    // The connection's own id: KILL of it drops the connection that the script is running on.
    std::string id = Cell(conn->query("SELECT CONNECTION_ID()"), 0, 0);
    std::vector<std::string> shown;
    os::setErrorDisplay([&](const std::string& m) { shown.push_back(m); });
    TDbScript s(conn.get());
    s.SetSQL("SELECT 1;\nKILL " + id + ";\nSELECT 2;\nSELECT 3;\nSELECT 4;");
    int code = 0;
    try {
        s.Execute();
    } catch (const db::Error& e) {
        code = e.code();
    }
    os::setErrorDisplay(nullptr);
    // After KILL, the following SELECTs find no connection. The run must end with a
    // connection-lost code rather than report each of them.
    EXPECT_TRUE(IsConnectionLostError(code)) << code;
    EXPECT_LE(shown.size(), 1u);  // at most the KILL statement's own refusal
    orvtest::dropDatabase(dst, dbn);
}

// Values written as literals, inserted by the server, read back equal (MD5 on the server)
// against the same value written in another form.
TEST(ScriptServer, LiteralsRoundTrip) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    std::string dbn = orvtest::createDatabase(dst, "sqllit");
    auto conn = Connect(dst, dbn, "utf8mb4");
    TMySQLConnection lit;
    std::string all256;
    // Every byte value from 0 to 255, including NUL, quote and backslash.
    for (int i = 0; i < 256; ++i) all256 += static_cast<char>(i);
    // 20 << 20 is 20971520 bytes. They are filled from a fixed seed, so every run inserts the same
    // blob.
    std::string big(20u << 20, '\0');
    std::mt19937 rng(7);
    for (auto& ch : big) ch = static_cast<char>(rng());
    auto blob = std::make_shared<TBlobValue>();
    blob->bytes = big;
    auto app = [&](TFieldType t, TSqlValue v) {
        std::string s;
        lit.AppendValueToSQL(s, t, TFieldSubType::None, v, false, false, false);
        return s;
    };
    // Each case writes the same value twice, as our literal and as a reference form. For TIME(3),
    // 26/24 + 5.007/86400 of a day is 26 hours plus 5.007 seconds, read back as 26:00:05.007. The
    // currency value -12345 reads as -1.2345.
    struct Case {
        std::string type, ours, reference, expectText;
    } cases[] = {
        {"LONGBLOB", lit.EscapeAndQuoteStr(all256), HexLiteral(all256), ""},
        {"LONGBLOB", app(TFieldType::ftBlob, std::shared_ptr<const TBlobValue>(blob)), HexLiteral(big), ""},
        {"VARBINARY(20)", lit.EscapeAndQuoteStr(std::string("\0\x1a\\'\"\r\n", 7)), "0x001A5C27220D0A", ""},
        {"DATETIME", app(TFieldType::ftDateTime, TDateTimeValue{ZeroDateValue()}), "'0000-00-00 00:00:00'",
         "0000-00-00 00:00:00"},
        {"DATE", "'2024-00-00'", "'2024-00-00'", "2024-00-00"},
        {"DATETIME(6)", "'2024-05-06 07:08:09.123456'", "'2024-05-06 07:08:09.123456'", "2024-05-06 07:08:09.123456"},
        {"DATETIME(3)", app(TFieldType::ftDateTime, TDateTimeValue{EncodeDateTime(2024, 5, 6, 7, 8, 9, 250)}),
         "'2024-05-06 07:08:09.250'", "2024-05-06 07:08:09.250"},
        {"TIME(3)", app(TFieldType::ftTime, 26.0 / 24 + 5.007 / 86400), "'26:00:05.007'", "26:00:05.007"},
        {"TIME", app(TFieldType::ftTime, -0.5 / 24), "'-00:30:00'", "-00:30:00"},
        {"BIT(12)", lit.EscapeAndQuoteStr(std::string("\x0a\xaa", 2)), "b'101010101010'", ""},
        {"DOUBLE", app(TFieldType::ftFloat, 0.1), "0.1", "0.1"},
        {"FLOAT", app(TFieldType::ftSingle, -0.25), "-0.25", "-0.25"},
        {"DECIMAL(30,10)", app(TFieldType::ftFMTBCD, TDecimalValue{"-12345678901234567890.0123456789"}),
         "-12345678901234567890.0123456789", "-12345678901234567890.0123456789"},
        {"DECIMAL(19,4)", app(TFieldType::ftCurrency, TCurrencyValue{-12345}), "-1.2345", "-1.2345"},
        {"BIGINT UNSIGNED", app(TFieldType::ftUInt64, uint64_t(18446744073709551615ull)),
         "18446744073709551615", "18446744073709551615"},
        {"VARCHAR(20) CHARACTER SET utf8mb4", lit.EscapeAndQuoteStr("\xF0\x9F\x98\x80\xE0\xB8\x81'"),
         "_utf8mb4 0xF09F9880E0B88127", "\xF0\x9F\x98\x80\xE0\xB8\x81'"},
        {"VARCHAR(20) CHARACTER SET utf8mb4", Utf16ToUtf8(lit.EscapeAndQuoteWideStr(u"\U0001F600\u0E01\\")),
         "_utf8mb4 0xF09F9880E0B8815C", "\xF0\x9F\x98\x80\xE0\xB8\x81\\"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string t = "t" + std::to_string(n++);
        conn->execute("CREATE TABLE " + t + " (id INT PRIMARY KEY, v " + c.type + ")");
        conn->execute("INSERT INTO " + t + " VALUES (1, " + c.ours + ")");
        conn->execute("INSERT INTO " + t + " VALUES (2, " + c.reference + ")");
        // MD5 compares the stored bytes on the server, so the 20 MiB value is never read back. The
        // IS NULL column is needed because two NULL hashes would both read as "NULL" and compare
        // equal.
        auto r = conn->query("SELECT MD5(v), v IS NULL FROM " + t + " ORDER BY id");
        ASSERT_EQ(r.rowCount(), 2u);
        EXPECT_EQ(Cell(r, 0, 0), Cell(r, 1, 0)) << c.type << " " << c.ours.substr(0, 60);
        EXPECT_EQ(Cell(r, 0, 1), "0");
        // The text check only runs where a readable form is expected; the binary cases leave it
        // empty.
        if (!c.expectText.empty()) {
            EXPECT_EQ(Cell(conn->query("SELECT v FROM " + t + " WHERE id = 1"), 0, 0), c.expectText) << c.type;
        }
    }
    // With NO_BACKSLASH_ESCAPES only the single quote is doubled.
    conn->execute("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
    TMySQLConnection plain;
    // The server session now has NO_BACKSLASH_ESCAPES, so this writer is set not to escape with
    // backslashes. Its literal of all 256 bytes must still hash equal to the hex form.
    plain.NeedBackslashes = false;
    conn->execute("CREATE TABLE nb (id INT, v LONGBLOB)");
    conn->execute("INSERT INTO nb VALUES (1, " + plain.EscapeAndQuoteStr(all256) + "), (2, " + HexLiteral(all256) + ")");
    auto r = conn->query("SELECT MD5(v) FROM nb ORDER BY id");
    EXPECT_EQ(Cell(r, 0, 0), Cell(r, 1, 0));
    orvtest::dropDatabase(dst, dbn);
}

// Bad scripts reach the server as statements it refuses with its own message; nothing hangs.
TEST(ScriptServer, BadInputGivesTheServersError) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    std::string dbn = orvtest::createDatabase(dst, "sqlbad");
    auto conn = Connect(dst, dbn);
    // Each file must give exactly one shown error carrying the server's "SQL syntax" text. The
    // runner passes the malformed text on as a statement instead of failing on its own, and with
    // no OnError set the error is shown.
    for (const char* name : {"unterminated_string.sql", "unterminated_comment.sql", "stray_bom.sql"}) {
        std::vector<std::string> shown;
        os::setErrorDisplay([&](const std::string& m) { shown.push_back(m); });
        TDbScript s(conn.get());
        s.ExecuteFile(std::string(ORV_SOURCE_DIR) + "/tests/corpus/sql/" + name);
        os::setErrorDisplay(nullptr);
        ASSERT_EQ(shown.size(), 1u) << name;
        EXPECT_NE(shown[0].find("SQL syntax"), std::string::npos) << name << ": " << shown[0];
    }
    orvtest::dropDatabase(dst, dbn);
}

// A UTF-16LE script (FF FE) is sent as UTF-8: Thai and 4-byte characters arrive whole.
TEST(ScriptServer, Utf16ScriptArrivesAsUtf8) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    std::string dbn = orvtest::createDatabase(dst, "sqlu16");
    auto conn = Connect(dst, dbn, "utf8mb4");
    // The leading U+FEFF is written with the char16_t units' bytes as they sit in memory, so on a
    // little-endian host the file starts FF FE.
    std::u16string w = u"\uFEFFCREATE TABLE t (v VARCHAR(10) CHARACTER SET utf8mb4);\r\n"
                       u"INSERT INTO t VALUES ('\u0E01\U0001F600');\r\n";
    std::string file = orvtest::tempDir() + "/" + dbn + ".sql";
    orvtest::writeFile(file, std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2));
    TDbScript s(conn.get());
    s.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
    s.ExecuteFile(file);
    // E0B881 is U+0E01 in UTF-8 and F09F9880 is U+1F600, so both characters arrived whole and in
    // order.
    EXPECT_EQ(Query(dst, dbn, "SELECT HEX(v) FROM t"), "E0B881F09F9880\n");
    orvtest::dropDatabase(dst, dbn);
}

// Under ";" a routine with FOR, WHILE, REPEAT, CASE and labelled blocks is created whole on the
// real server; none of its body's statements runs on its own.
TEST(ScriptServer, BlockEndsKeepRoutinesWholeUnderSemicolon) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    std::string dbn = orvtest::createDatabase(dst, "sqlfor");
    auto conn = Connect(dst, dbn);
    TDbScript s(conn.get());
    s.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
    // Under the ";" delimiter, every inner semicolon of the FOR, WHILE, REPEAT and CASE blocks
    // must stay inside the CREATE PROCEDURE statement.
    s.SetSQL("CREATE TABLE t (a INT);\n"
             "CREATE PROCEDURE p(n INT)\nouter_l: BEGIN\n"
             "  FOR i IN 1..n DO INSERT INTO t VALUES (i); END FOR;\n"
             "  l2: FOR r IN (SELECT a FROM t) DO SET @s = r.a; END FOR l2;\n"
             "  w: WHILE n > 100 DO SET n = n - 1; END WHILE w;\n"
             "  REPEAT SET n = n + 0; UNTIL TRUE END REPEAT;\n"
             "  CASE WHEN n > 9 THEN LEAVE outer_l; ELSE INSERT INTO t VALUES (-1); END CASE;\n"
             "END outer_l;\n"
             "CALL p(2);\n");
    s.Execute();
    // CALL p(2): the first FOR inserts 1 and 2, the WHILE never runs because n is not above 100,
    // and the CASE takes ELSE because n is not above 9, inserting -1. Sorted, that gives -1, 1, 2.
    EXPECT_EQ(Query(dst, dbn, "SELECT a FROM t ORDER BY a"), "-1\n1\n2\n");
    orvtest::dropDatabase(dst, dbn);
}
