// The dump component without a server: the table list setters, the option list and its codes,
// and the errors raised before any connection is used.
#include <gtest/gtest.h>

#include "dump/dbdump.h"
#include "platform/db/error.h"

using namespace orv::dump;

TEST(DbDump, TableNamesTextAndListSetters) {
    struct Case {
        const char* what;
        bool list;
        std::vector<std::string> input;  // one text, or the list
        std::vector<std::string> kept;
        const char* text;    // TableNames read back
        const char* quoted;  // the first name as written in a script with QuoteNames on
    } cases[] = {
        {"separators, blanks, an empty piece", false, {"  a; b ,, c ;"}, {"a", "b", "c"}, "a;b;c", "`a`"},
        {"quoted names lose their quotes", false, {"`my table`, `x``y`"}, {"my table", "x`y"}, "`my table`;`x``y`", "`my table`"},
        {"qualified name", false, {"other.t1"}, {"other.t1"}, "other.t1", "`other`.`t1`"},
        {"empty text", false, {"  "}, {}, "", nullptr},
        {"list keeps commas and blanks", true, {"a,b", " x "}, {"a,b", " x "}, "`a,b`;` x `", "`a,b`"},
        {"list keeps a point", true, {"a.b"}, {"a.b"}, "`a.b`", "`a.b`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TDbDump dump;
        if (c.list) dump.SetTableNameList(c.input);
        else dump.SetTableNames(c.input[0]);
        EXPECT_EQ(dump.TableNameList(), c.kept);
        EXPECT_EQ(dump.TableNames(), c.text);
        if (c.quoted) {
            dump.Options().QuoteNames = true;
            EXPECT_EQ(dump.NormalizedTableName(0), c.quoted);
        }
    }
}

TEST(DbDump, OptionCodesDefaultsAndRefusals) {
    TDbDump dump;
    // The writer takes every option by its code and reads it back; an unknown code is refused.
    TCustomMyDumpProcessor writer(&dump);
    dump.SpecificOptions.SetValue("MySQL.InsertBatchSize", "32");
    dump.SpecificOptions.SetValue("insertType", "_itReplaceInto");
    dump.SpecificOptions.SetValue("BackupTables", "True");
    EXPECT_EQ(dump.SpecificOptions.Value("mysql.insertbatchsize"), "32");
    EXPECT_EQ(MyDumpOptions().size(), 14u);
    for (const auto& o : MyDumpOptions()) {
        std::string v = dump.SpecificOptions.Value(o.name);
        if (v.empty()) v = o.defaultValue;
        if (o.isBoolean) writer.SetProp(o.prop, v == "True");
        else if (o.prop == prInsertType) writer.SetProp(o.prop, int32_t{_itReplaceInto});
        else writer.SetProp(o.prop, static_cast<int32_t>(std::stoi(v)));
    }
    TPropValue v;
    ASSERT_TRUE(writer.GetProp(prInsertBatchSize, v));
    EXPECT_EQ(std::get<int32_t>(v), 32);
    writer.GetProp(prBackupTables, v);
    EXPECT_TRUE(std::get<bool>(v));
    writer.GetProp(prUseExtSyntax, v);
    EXPECT_TRUE(std::get<bool>(v));
    writer.GetProp(prInsertType, v);
    EXPECT_EQ(std::get<int32_t>(v), _itReplaceInto);
    EXPECT_THROW(writer.SetProp(114, true), EDumpAssertion);
    EXPECT_THROW(writer.GetProp(0, v), EDumpAssertion);
    EXPECT_THROW(writer.SetProp(prInsertType, int32_t{3}), EDumpAssertion);
    TBaseDumpProcessor generic(&dump);
    EXPECT_THROW(generic.SetProp(prBackupData, true), std::logic_error);

    // Errors before any connection: a blank query, no connection, a query with two tables.
    try {
        dump.BackupQuery("  \r\n ");
        ADD_FAILURE();
    } catch (const db::Error& e) {
        EXPECT_STREQ(e.what(), "No SQL statement provided");
    }
    try {
        dump.Backup();
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Connection is not defined");
    }
    dump.SetTableNames("a;b");
    try {
        writer.CheckQuery("SELECT 1");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "To execute BackupQuery TableNames must have not more than one table");
    }
    // Restore of an empty SQL list runs nothing and reports nothing (no connection needed).
    int reports = 0;
    dump.OnRestoreProgress = [&](TBaseDump*, int) { ++reports; };
    dump.Restore();
    EXPECT_EQ(reports, 0);
}
