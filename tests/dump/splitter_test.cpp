// The statement splitter and the runner's statement handling against a recording executor.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <future>

#include "dump/dbscript.h"
#include "platform/os/os.h"
#include "tests/support/testenv.h"

using namespace orv::dump;

namespace {

struct FakeError : std::runtime_error {
    FakeError(const std::string& m, int c) : std::runtime_error(m), code(c) {}
    int code;
};

// Records every statement sent; a statement holding "FAIL" is refused, "LOST" loses the link.
class RecordingCommand : public TScriptCommand {
public:
    std::vector<std::string>* sent;
    bool HasConnection() const override { return true; }
    void Connect() override {}
    int64_t Execute(const std::string& sql) override {
        sent->push_back(sql);
        if (sql.find("LOST") != std::string::npos) throw FakeError("Lost connection", 2013);
        if (sql.find("FAIL") != std::string::npos) throw FakeError("Refused: " + sql, 1064);
        return 2;
    }
    int ErrorCode(const std::exception& e) const override {
        auto* f = dynamic_cast<const FakeError*>(&e);
        return f ? f->code : 0;
    }
};

// The MySQL splitter reading every token one by one: what the run-skipping splitter must match.
class TokenByTokenProcessor : public TMyScriptProcessor {
public:
    using TMyScriptProcessor::TMyScriptProcessor;

protected:
    bool CanSkipPlainText(int) const override { return false; }
};

class FakeScript : public TBaseScript {
public:
    std::vector<std::string> sent;
    size_t blockSize = TParser::kDefaultBlockSize;
    bool tokenByToken = false;

protected:
    std::unique_ptr<TBaseScriptProcessor> GetProcessor() override {
        std::unique_ptr<TMyScriptProcessor> p = tokenByToken ? std::make_unique<TokenByTokenProcessor>(this)
                                                             : std::make_unique<TMyScriptProcessor>(this);
        p->StreamBlockSize = blockSize;
        return p;
    }
    std::unique_ptr<TScriptCommand> CreateCommand() override {
        auto c = std::make_unique<RecordingCommand>();
        c->sent = &sent;
        return c;
    }
};

std::vector<std::string> Split(const std::string& script) {
    FakeScript s;
    s.SetSQL(script);
    s.Execute();
    return s.sent;
}

std::vector<std::string> SplitStream(const std::string& bytes, size_t block, bool failOnError = false) {
    FakeScript s;
    s.blockSize = block;
    if (failOnError)
        s.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
    TMemoryStream m(bytes);
    s.ExecuteStream(&m);
    return s.sent;
}

using V = std::vector<std::string>;

// A statement as sent, with where the runner says it lies.
struct Sent {
    std::string sql;
    int64_t startPos, endPos, startLine, endLine, startOffset, endOffset;
    bool operator==(const Sent&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const Sent& x) {
        return o << "\n[" << x.sql << "] " << x.startPos << "-" << x.endPos << " lines " << x.startLine << "-"
                 << x.endLine << " cols " << x.startOffset << "-" << x.endOffset;
    }
};

}  // namespace

TEST(ScriptSplitter, StatementsOfScripts) {
    struct Case {
        std::string script;
        V expected;
    } cases[] = {
        {"SELECT 1;;SELECT 2", {"SELECT 1", "SELECT 2"}},
        {"  \r\n SELECT 1 ;\n\n", {"SELECT 1 "}},
        // "--" with a tab or a line break after it starts a comment too.
        {"SELECT 1; --\tx;\nSELECT 2; --\r\nSELECT 3;", {"SELECT 1", "--\tx;\nSELECT 2", "--\r\nSELECT 3"}},
        {"SELECT ';' ; SELECT `a;b`; -- x;\nSELECT 3 /* ; */;#;",
         {"SELECT ';' ", "SELECT `a;b`", "-- x;\nSELECT 3 /* ; */", "#;"}},
        {"/*!40101 SET NAMES utf8 */;\nSELECT 1;", {"/*!40101 SET NAMES utf8 */", "SELECT 1"}},
        // DELIMITER commands are not sent; "$$" ends the routine, the body keeps its ";".
        {"DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END $$\nDELIMITER ;\nSELECT 3;",
         {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END ", "SELECT 3"}},
        // "DELIMITER ;;" sets ";;", as mariadb-dump writes it.
        {"DELIMITER ;;\nCREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW BEGIN SET @x=1; END ;;\n"
         "DELIMITER ;\nSELECT 1;",
         {"CREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW BEGIN SET @x=1; END ", "SELECT 1"}},
        // "DELIMITER ;" followed directly by the delimiter in force.
        {"DELIMITER $$\nSELECT 1$$ DELIMITER ;$$\nSELECT 2;", {"SELECT 1", "SELECT 2"}},
        {"DELIMITER //\nSELECT 1//\nDELIMITER ;\nSELECT 2;", {"SELECT 1", "SELECT 2"}},
        // A delimiter other than ";" ends a statement whatever the BEGIN/END count.
        {"DELIMITER $$\nCREATE PROCEDURE p() lbl: BEGIN SELECT 1; END lbl$$\nSELECT 2$$",
         {"CREATE PROCEDURE p() lbl: BEGIN SELECT 1; END lbl", "SELECT 2"}},
        // Under ";": blocks, nested blocks, labelled blocks, CASE and END IF/LOOP.
        {"CREATE PROCEDURE p() BEGIN SELECT 1; END;\nSELECT 2;",
         {"CREATE PROCEDURE p() BEGIN SELECT 1; END", "SELECT 2"}},
        {"create definer=`u`@`h` procedure p() begin begin select 1; end; if 1 then select 2; end if; end;x;",
         {"create definer=`u`@`h` procedure p() begin begin select 1; end; if 1 then select 2; end if; end", "x"}},
        {"CREATE PROCEDURE p() lbl: BEGIN DELETE FROM t; END lbl;\nSELECT 2;",
         {"CREATE PROCEDURE p() lbl: BEGIN DELETE FROM t; END lbl", "SELECT 2"}},
        {"CREATE FUNCTION f(a INT) RETURNS INT BEGIN DECLARE r INT; SET r = CASE WHEN a > 0 THEN 1 ELSE 0 END;"
         " CASE a WHEN 1 THEN SET r = 2; ELSE SET r = 3; END CASE; l: LOOP LEAVE l; END LOOP l; RETURN r; END;SELECT 9;",
         {"CREATE FUNCTION f(a INT) RETURNS INT BEGIN DECLARE r INT; SET r = CASE WHEN a > 0 THEN 1 ELSE 0 END;"
          " CASE a WHEN 1 THEN SET r = 2; ELSE SET r = 3; END CASE; l: LOOP LEAVE l; END LOOP l; RETURN r; END",
          "SELECT 9"}},
        // Every block end of the server's grammar keeps the routine whole, labelled or not.
        {"CREATE PROCEDURE p() BEGIN FOR i IN 1..3 DO INSERT INTO t VALUES (i); END FOR; END;SELECT 2;",
         {"CREATE PROCEDURE p() BEGIN FOR i IN 1..3 DO INSERT INTO t VALUES (i); END FOR; END", "SELECT 2"}},
        {"CREATE PROCEDURE p() BEGIN l: FOR r IN (SELECT a FROM t) DO SET @x = r.a; END FOR l;"
         " w: WHILE @x > 0 DO SET @x = @x - 1; END WHILE w; REPEAT SET @x = 1; UNTIL 1 END REPEAT;"
         " CASE WHEN 1 THEN SET @y = 1; END CASE; IF 1 THEN SET @z = 1; END IF; END;SELECT 3;",
         {"CREATE PROCEDURE p() BEGIN l: FOR r IN (SELECT a FROM t) DO SET @x = r.a; END FOR l;"
          " w: WHILE @x > 0 DO SET @x = @x - 1; END WHILE w; REPEAT SET @x = 1; UNTIL 1 END REPEAT;"
          " CASE WHEN 1 THEN SET @y = 1; END CASE; IF 1 THEN SET @z = 1; END IF; END",
          "SELECT 3"}},
        {"CREATE OR REPLACE PROCEDURE p() BEGIN SELECT 1; END;SELECT 2;",
         {"CREATE OR REPLACE PROCEDURE p() BEGIN SELECT 1; END", "SELECT 2"}},
        {"CREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET NEW.x = 1; SELECT 2;",
         {"CREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET NEW.x = 1", "SELECT 2"}},
        {"CREATE TABLE t (a INT) CHARSET latin1; SELECT 1;", {"CREATE TABLE t (a INT) CHARSET latin1", "SELECT 1"}},
        // The "/" rule: a "/" alone in column 0 ends a statement.
        {"SELECT 1\n/\nSELECT 2\n /\nSELECT 3 / 1", {"SELECT 1\n", "SELECT 2\n /\nSELECT 3 / 1"}},
        {"DELIMITER $$\nSELECT 1\n/\nSELECT 2$$", {"SELECT 1\n/\nSELECT 2"}},
        // The word DELIMITER inside a statement starts a DELIMITER command.
        {"SELECT delimiter FROM t;\nSELECT 2 t;", {"t;\nSELECT 2 t;"}},
        // An empty DELIMITER value keeps the delimiter in force.
        {"DELIMITER ;;\nDELIMITER ;;\nSELECT 1;;", {"SELECT 1"}},
        // Unterminated forms run to the end of the text.
        {"SELECT 1; SELECT 'open;\nstring", {"SELECT 1", "SELECT 'open;\nstring"}},
        {"SELECT 1; SELECT 2 /* open; comment", {"SELECT 1", "SELECT 2 /* open; comment"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Split(c.script), c.expected) << c.script;
        // Read from a stream in small blocks: the same statements.
        EXPECT_EQ(SplitStream(c.script, 3), c.expected) << c.script;
    }
}

// The splitter passes the middle of long statements in runs; over scripts made of the pieces
// that decide where a statement ends (the word DELIMITER glued or not, comments, "/" lines,
// quotes with escapes, unclosed strings, control bytes, Thai UTF-8, CR LF), it must send the same
// statements, with the same positions, and fail the same way, as reading token by token.
TEST(ScriptSplitter, RunsMatchTokenByToken) {
    const char* pieces[] = {
        "INSERT INTO `t` VALUES ", "(1,'a\\'b;c',\"x;\\\"y\",-2.5e3)", ",", "(0x1F,NULL)", ";", ";\n",
        " ", "\t", "\r\n", "\n", "DELIMITER", "delimiter", " delimiter ", "1DELIMITER", "xDELIMITER",
        "DELIMITERS", "$DELIMITER", "D1", "d", "DEL", "-- c;\n", "--x", "-", "#c;\n", "/* ; */", "/*!40101 ; */",
        "/", "\n/\n", "/\n", "`a;b`", "`a``b`", "'open;", "\"open", "`open", "\xE0\xB8\x81", "\xF0\x9F\x98\x80",
        "'\xE0\xB8\x81\r\n;'", "\x01", "$$", "DELIMITER $$\n", "DELIMITER ;\n", "CREATE PROCEDURE p() BEGIN ",
        "END", "SELECT ", "a.b", "12.34", "'\\\\'", "''''", "\"\"\"\"", "'x\\\r\ny'",
        "0123456789abcdef0123456789ABCDEF"};
    auto run = [](const std::string& script, bool tokenByToken, size_t block, bool stream) {
        FakeScript s;
        s.tokenByToken = tokenByToken;
        if (block) s.blockSize = block;
        std::vector<Sent> out;
        s.AfterExecute = [&](TBaseScript* sc, const std::string& sql) {
            out.push_back({sql, sc->StartPos(), sc->EndPos(), sc->StartLine(), sc->EndLine(), sc->StartOffset(),
                           sc->EndOffset()});
        };
        s.OnError = [&](TBaseScript* sc, const std::exception& e, const std::string& sql, TErrorAction& a) {
            out.push_back({"refused " + sql + ": " + e.what(), sc->ErrorOffset(), 0, 0, 0, 0, 0});
            a = eaContinue;
        };
        try {
            if (stream) {
                TMemoryStream m(script);
                s.ExecuteStream(&m);
            } else {
                s.SetSQL(script);
                s.Execute();
            }
        } catch (const std::exception& e) {
            out.push_back({std::string("error: ") + e.what(), 0, 0, 0, 0, 0, 0});
        }
        return out;
    };
    uint32_t seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    const size_t count = sizeof(pieces) / sizeof(pieces[0]);
    for (int i = 0; i < 3000; ++i) {
        std::string script = i % 4 == 0 ? "\xEF\xBB\xBF" : "";  // some read as UTF-8, the rest as bytes
        const int n = 1 + static_cast<int>(next() % 40);
        for (int k = 0; k < n; ++k) {
            script += pieces[next() % count];
            // Long runs of plain row text, so runs cross block and window boundaries.
            if (next() % 8 == 0) script += std::string(next() % 300, '7') + "," + std::string(next() % 70, ' ');
        }
        const size_t block = 1 + next() % 23;
        EXPECT_EQ(run(script, false, 0, false), run(script, true, 0, false)) << script;
        EXPECT_EQ(run(script, false, block, true), run(script, true, block, true)) << script;
    }
    // A long multi-row INSERT passed in many runs arrives whole, and the statement after it
    // starts on its own line.
    std::string rows = "INSERT INTO `t` VALUES (0,'x')";
    for (int r = 1; r < 20000; ++r) rows += ",(" + std::to_string(r) + ",'HN\\'" + std::to_string(r) + "')";
    const std::string script = rows + ";\r\nSELECT 2;";
    const auto longRun = run(script, false, 4096, true);
    ASSERT_EQ(longRun.size(), 2u);
    EXPECT_EQ(longRun[0].sql, rows);
    EXPECT_EQ(longRun[1].sql, "SELECT 2");
    EXPECT_EQ(longRun[1].startLine, 1);
    EXPECT_EQ(longRun, run(script, true, 4096, true));
}

TEST(ScriptSplitter, DelimiterCommandsReachBeforeExecuteOmitted) {
    FakeScript s;
    std::vector<std::pair<std::string, bool>> seen;
    s.BeforeExecute = [&](TBaseScript*, std::string& sql, bool& omit) { seen.emplace_back(sql, omit); };
    s.SetSQL("DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END $$\nDELIMITER ;\n");
    s.Execute();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].second);
    EXPECT_EQ(seen[0].first, "DELIMITER $$");
    EXPECT_FALSE(seen[1].second);
    EXPECT_TRUE(seen[2].second);
    EXPECT_EQ(s.sent.size(), 1u);
}

TEST(ScriptSplitter, ByteOrderMarks) {
    const std::string body = "SELECT '\xE0\xB8\x81';\nSELECT 2;";
    V want = {"SELECT '\xE0\xB8\x81'", "SELECT 2"};
    EXPECT_EQ(SplitStream("\xEF\xBB\xBF" + body, 5), want);
    std::u16string w = u"\uFEFF";
    for (char c : std::string("SELECT '")) w += static_cast<char16_t>(c);
    w += u'\u0E01';
    for (char c : std::string("';\nSELECT 2;")) w += static_cast<char16_t>(c);
    std::string utf16(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    EXPECT_EQ(SplitStream(utf16, 7), want);
    EXPECT_EQ(SplitStream(body, 2), want);  // no mark: read from the first byte
    // A mark in the middle is not a mark: its bytes stay part of the statement sent.
    V stray = SplitStream("SELECT 1;\xEF\xBB\xBFSELECT 2;", 4);
    ASSERT_EQ(stray.size(), 2u);
    EXPECT_EQ(stray[1], "\xEF\xBB\xBFSELECT 2");
}

TEST(ScriptSplitter, PositionsAndErrorOffset) {
    FakeScript s;
    std::vector<std::string> failed;
    std::vector<int64_t> offsets;
    s.OnError = [&](TBaseScript* sc, const std::exception&, const std::string& sql, TErrorAction& a) {
        failed.push_back(sql);
        offsets.push_back(sc->ErrorOffset());
        a = eaContinue;
    };
    const std::string script = "SELECT 1;\r\n  \xE0\xB8\x81 FAIL\r\n ;\nSELECT 3;";
    s.SetSQL(script);
    s.Execute();
    s.Execute();  // the same unchanged script again
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0], "\xE0\xB8\x81 FAIL");
    EXPECT_EQ(offsets[0], 13);  // characters before the Thai letter
    EXPECT_EQ(offsets[1], 13);
    EXPECT_EQ(s.RowsAffected(), 4);  // two statements of the last run, 2 rows each

    // ExecuteNext leaves StartPos just behind the delimiter.
    FakeScript t;
    t.SetSQL("SELECT 1;  SELECT 2;");
    ASSERT_TRUE(t.ExecuteNext());
    EXPECT_EQ(t.StartPos(), 9);
    ASSERT_TRUE(t.ExecuteNext());
    EXPECT_EQ(t.StartPos(), 20);
    EXPECT_FALSE(t.ExecuteNext());
}

TEST(ScriptSplitter, CollectedStatements) {
    FakeScript s;
    s.SetSQL("DELIMITER $$\nSELECT\r\n 1$$\nSELECT '\xE0\xB8\x81'$$");
    auto& list = s.Statements();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0]->Omit);
    EXPECT_EQ(list[1]->SQL(), "SELECT\r\n 1");
    EXPECT_EQ(list[1]->StartLine, 1);
    EXPECT_EQ(list[1]->EndLine, 2);
    EXPECT_EQ(list[2]->SQL(), "SELECT '\xE0\xB8\x81'");
    EXPECT_TRUE(s.sent.empty());
    s.Execute();  // runs the collected list
    EXPECT_EQ(s.sent, (V{"SELECT\r\n 1", "SELECT '\xE0\xB8\x81'"}));
    s.SetSQL(s.SQL());  // the same text: the list stays
    EXPECT_TRUE(s.HasStatements());
    s.SetSQL("SELECT 5");
    EXPECT_FALSE(s.HasStatements());
}

// The four answers to a refused statement, in one table.
TEST(ScriptRunner, ErrorActions) {
    struct Case {
        bool handler;
        TErrorAction action;
        V sent;
        bool raises;
        int shown;
    } cases[] = {
        {true, eaContinue, {"SELECT 1", "SELECT FAIL", "SELECT 3"}, false, 0},
        {true, eaAbort, {"SELECT 1", "SELECT FAIL"}, false, 0},
        {true, eaFail, {"SELECT 1", "SELECT FAIL"}, true, 0},
        {true, eaException, {"SELECT 1", "SELECT FAIL", "SELECT 3"}, false, 1},
        {false, eaException, {"SELECT 1", "SELECT FAIL", "SELECT 3"}, false, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> shown;
        os::setErrorDisplay([&](const std::string& m) { shown.push_back(m); });
        FakeScript s;
        std::string errSql;
        if (c.handler)
            s.OnError = [&](TBaseScript*, const std::exception&, const std::string& sql, TErrorAction& a) {
                EXPECT_EQ(a, eaException);  // proposed
                errSql = sql;
                a = c.action;
            };
        s.SetSQL("SELECT 1;\n SELECT FAIL;\nSELECT 3;");
        bool raised = false;
        try {
            s.Execute();
        } catch (const FakeError& e) {
            raised = true;
            EXPECT_EQ(e.code, 1064);
        }
        os::setErrorDisplay(nullptr);
        EXPECT_EQ(s.sent, c.sent) << int(c.action);
        EXPECT_EQ(raised, c.raises) << int(c.action);
        ASSERT_EQ(static_cast<int>(shown.size()), c.shown) << int(c.action);
        if (c.shown) {
            EXPECT_EQ(shown[0], "Refused: SELECT FAIL.");
        }
        if (c.handler) {
            EXPECT_EQ(errSql, "SELECT FAIL");
        }
    }
}

TEST(ScriptRunner, LostConnectionEndsTheRun) {
    std::vector<std::string> shown;
    os::setErrorDisplay([&](const std::string& m) { shown.push_back(m); });
    FakeScript s;
    int handlerCalls = 0;
    s.OnError = [&](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) {
        ++handlerCalls;
        a = eaContinue;
    };
    s.SetSQL("SELECT 1; SELECT LOST; SELECT 3; SELECT 4;");
    EXPECT_THROW(s.Execute(), FakeError);
    os::setErrorDisplay(nullptr);
    EXPECT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(handlerCalls, 0);
    EXPECT_TRUE(shown.empty());
}

TEST(ScriptRunner, NoConnectionAndBaseClass) {
    TDbScript s;
    s.SetSQL("SELECT 1");
    try {
        s.Execute();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Connection is not defined");
    }
    TBaseScript b;
    b.SetSQL("SELECT 1");
    EXPECT_THROW(b.Execute(), std::runtime_error);
}

TEST(ScriptRunner, ExecuteNextAfterFailureContinues) {
    FakeScript s;
    s.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
    s.SetSQL("SELECT 1; SELECT FAIL; SELECT 3;");
    EXPECT_TRUE(s.ExecuteNext());
    EXPECT_THROW(s.ExecuteNext(), FakeError);
    EXPECT_TRUE(s.ExecuteNext());
    EXPECT_FALSE(s.ExecuteNext());
    EXPECT_EQ(s.sent, (V{"SELECT 1", "SELECT FAIL", "SELECT 3"}));
}

// Bad inputs from the corpus: a clear error or statements, never a hang or a crash.
TEST(ScriptSplitter, BadInputCorpus) {
    std::string dir = std::string(ORV_SOURCE_DIR) + "/tests/corpus/sql";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int files = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 4) != ".sql") continue;
        ++files;
        std::string bytes = orvtest::readFile(dir + "/" + name);
        auto fut = std::async(std::launch::async, [bytes] {
            std::string what;
            try {
                SplitStream(bytes, 5, true);
                return std::string("ok");
            } catch (const EParserError& e) {
                what = e.what();
            } catch (const EScriptError& e) {
                what = e.what();
            } catch (const FakeError&) {
                return std::string("ok");  // refused by the executor: split without error
            }
            return what;
        });
        ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        std::string r = fut.get();
        if (name.rfind("err_", 0) == 0) {
            EXPECT_NE(r, "ok") << name;
        }
        else EXPECT_EQ(r, "ok") << name;
        EXPECT_FALSE(r.empty()) << name;
    }
    closedir(d);
    EXPECT_GE(files, 5);
    // A DELIMITER without a value is reported once, like a refused statement, and the
    // delimiter in force stays.
    std::vector<std::string> shown;
    os::setErrorDisplay([&](const std::string& m) { shown.push_back(m); });
    V sent = Split("SELECT 1;\nDELIMITER\nSELECT 2;");
    os::setErrorDisplay(nullptr);
    EXPECT_EQ(sent, (V{"SELECT 1", "SELECT 2"}));
    EXPECT_EQ(shown, (V{"DELIMITER must be followed by a 'delimiter' character or string."}));
}

TEST(ScriptRunner, BreakExecFromAnotherThreadWaitsForTheStatement) {
    struct SlowCommand : RecordingCommand {
        std::promise<void>* started;
        int64_t Execute(const std::string& sql) override {
            if (sql == "SLOW") {
                started->set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            return RecordingCommand::Execute(sql);
        }
    };
    struct SlowScript : FakeScript {
        std::promise<void> started;
        std::unique_ptr<TScriptCommand> CreateCommand() override {
            auto c = std::make_unique<SlowCommand>();
            c->sent = &sent;
            c->started = &started;
            return c;
        }
    } s;
    s.SetSQL("SELECT 1; SLOW; SELECT 3;");
    auto fut = s.started.get_future();
    std::thread runner([&] { s.Execute(); });
    fut.wait();
    s.BreakExec();
    // The running statement has finished when BreakExec returns.
    EXPECT_EQ(s.sent.size(), 2u);
    runner.join();
    EXPECT_EQ(s.sent, (V{"SELECT 1", "SLOW"}));
    // A later ExecuteNext starts again at the first statement.
    EXPECT_TRUE(s.ExecuteNext());
    EXPECT_EQ(s.sent.back(), "SELECT 1");
}

// A handler on the runner's own thread that breaks or sets new text: the statement that called it
// finishes with the lexer intact, the run ends, and the next run starts afresh.
TEST(ScriptRunner, BreakAndNewTextFromAHandlerOnTheRunnersThread) {
    for (bool newText : {false, true}) {
        SCOPED_TRACE(newText);
        FakeScript s;
        s.SetSQL("SELECT 1; SELECT 2; SELECT 3;");
        s.AfterExecute = [&](TBaseScript* sender, const std::string& sql) {
            if (sql != "SELECT 2") return;
            if (newText) sender->SetSQL("SELECT 9;");
            else sender->BreakExec();
        };
        int calls = 0;
        while (calls < 10 && s.ExecuteNext()) ++calls;
        EXPECT_EQ(s.sent, (V{"SELECT 1", "SELECT 2"}));
        EXPECT_EQ(calls, 1);
        s.AfterExecute = nullptr;
        s.sent.clear();
        s.Execute();
        EXPECT_EQ(s.sent, (newText ? V{"SELECT 9"} : V{"SELECT 1", "SELECT 2", "SELECT 3"}));
    }
    // The same from OnError inside Execute.
    FakeScript s;
    s.SetSQL("SELECT 1; FAIL; SELECT 3;");
    s.OnError = [](TBaseScript* sender, const std::exception&, const std::string&, TErrorAction& a) {
        sender->BreakExec();
        a = eaContinue;
    };
    s.Execute();
    EXPECT_EQ(s.sent, (V{"SELECT 1", "FAIL"}));
}
