// The runner's wider surface: macros, `:name` parameters (the runner's and a collected
// statement's own), a transaction, the splitter's property codes, the script utilities, and the
// lexer's two quoting forms of other dialects.
#include <gtest/gtest.h>

#include "dump/dbscript.h"
#include "platform/db/connection.h"
#include "tests/support/dbparams.h"
#include "tests/support/testenv.h"

using namespace orv::dump;

TEST(ScriptSurface, MacrosAndParameterNames) {
    TMacros m;
    m.Add("tbl", "`t 1`");
    m.Add("Cond", "a > 1").Active = true;
    m.Add("off", "x").Active = false;
    EXPECT_EQ(m.FindMacro("TBL")->Value, "`t 1`");
    EXPECT_EQ(m.FindMacro("none"), nullptr);
    EXPECT_THROW(m.MacroByName("none"), std::runtime_error);
    // Replaced outside strings, quoted names and comments; inactive and unknown macros stay.
    EXPECT_EQ(m.Expand("SELECT '&tbl', `&tbl` FROM &tbl WHERE &cond AND b & c -- &tbl\n AND &off &nope"),
              "SELECT '&tbl', `&tbl` FROM `t 1` WHERE a > 1 AND b & c -- &tbl\n AND &off &nope");
    EXPECT_EQ(ScanParamNames("INSERT INTO t VALUES (:a, ':b', `:c`, :A, :d2) /* :e */; SET @x := 1; SELECT 1::int"),
              (std::vector<std::string>{"a", "d2"}));
}

TEST(ScriptSurface, ParametersMacrosAndTransactionOnTheServer) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    const std::string dbn = orvtest::createDatabase(dst, "scriptsurf");
    orvtest::mariadb(dst, "CREATE TABLE t (a INT, b VARCHAR(20)) ENGINE=InnoDB", dbn);
    db::Connection conn(orvtest::paramsFor(dst, dbn));
    conn.open();
    TDbScript s(&conn);
    s.Macros.Add("tbl", "t");
    s.Params().setInt("a", 7).set("b", std::string("it's"));
    s.SetSQL("INSERT INTO &tbl VALUES (:a, :b);");
    s.Execute();
    EXPECT_EQ(orvtest::mariadb(dst, "SELECT a, b FROM t", dbn).out, "7\tit's\n");
    // A collected statement's own parameters, read from its text, run with their values.
    s.Params() = db::Params();
    s.SetSQL("INSERT INTO t VALUES (:n, 'x');");
    auto& st = *s.Statements().at(0);
    ASSERT_EQ(st.Params().items().size(), 1u);
    st.Params().setInt("n", 9);
    st.Execute();
    EXPECT_TRUE(s.Params().empty());  // the runner's own are as they were
    // Statements inside a rolled-back transaction leave nothing behind.
    TDbTransaction tr(&conn);
    TBaseScriptUtils::SetTransaction(&s, &tr);
    EXPECT_EQ(TBaseScriptUtils::UsedTransaction(&s), &tr);
    EXPECT_EQ(TBaseScriptUtils::UsedConnection(&s), &conn);
    tr.StartTransaction();
    s.SetSQL("INSERT INTO t VALUES (100, 'gone'); DELETE FROM t WHERE a = 7;");
    s.Execute();
    EXPECT_TRUE(tr.Active());
    tr.Rollback();
    EXPECT_EQ(orvtest::mariadb(dst, "SELECT a FROM t ORDER BY a", dbn).out, "7\n9\n");
    // AssignTo copies macros and specific options between runners.
    s.SpecificOptions = {"MySQL.X=1"};
    TDbScript copy;
    s.AssignTo(copy);
    EXPECT_EQ(copy.Connection(), &conn);
    EXPECT_EQ(copy.Macros.Count(), 1u);
    EXPECT_EQ(copy.SpecificOptions, s.SpecificOptions);
    // The MySQL splitter has no settings by code.
    s.CheckProcessor();
    std::string v;
    EXPECT_THROW(s.Processor()->SetProp(1, "x"), std::logic_error);
    EXPECT_THROW(s.Processor()->GetProp(1, v), std::logic_error);
    orvtest::dropDatabase(dst, dbn);
}

TEST(ScriptSurface, AlternativeAndDollarQuotingWhenSwitchedOn) {
    auto tokens = [](const std::string& text, bool alt, bool dollar) {
        TSQLParser p(text);
        p.OmitBlank = true;
        p.Uppered = false;
        p.FAlternativeQuoting = alt;
        p.FDollarQuoting = dollar;
        std::vector<std::string> out;
        std::string lex;
        for (int c = p.GetNext(lex); c != lcEnd; c = p.GetNext(lex))
            out.push_back((c == lcString ? "S:" : "") + lex);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(tokens("x q'[it's ; ]' y", true, false), (V{"x", "S:it's ; ", "y"}));
    EXPECT_EQ(tokens("q'!a!'", true, false), (V{"S:a"}));
    EXPECT_EQ(tokens("$fn$ a ; 'b' $fn$ z $$c$$", false, true), (V{"S: a ; 'b' ", "z", "S:c"}));
    // Off (every lexer of this system): the plain rules.
    EXPECT_NE(tokens("q'[a]'", false, false), (V{"S:a"}));
}
