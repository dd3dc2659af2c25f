// Row-count comparison against both real servers, and the grid's colours through its model.
#include "app/rowcount.h"
#include "ui/tablelistmodel.h"
#include "tests/app/start_testenv.h"

#include <QColor>

#include <map>

namespace {

db::DataPacket listOf(const std::vector<std::string>& names) {
    db::DataPacket p({db::FieldInfo{"target"}, db::FieldInfo{"table_name"}, db::FieldInfo{"table_rows"},
                      db::FieldInfo{"table_comment"}});
    for (const auto& n : names) {
        std::vector<db::Value> row = {std::string("1"), n, std::string("7"), std::string("0")};
        p.appendRow(std::span<const db::Value>(row));
    }
    return p;
}

std::string rows(int n) {
    std::string s = "(1)";
    for (int i = 2; i <= n; ++i) s += ",(" + std::to_string(i) + ")";
    return s;
}

}  // namespace

TEST(RowCount, CountsAndColoursForEqualDifferentAndMissingTables) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    std::string sdb = orvtest::createDatabase(src, "orvrc");
    std::string ddb = orvtest::createDatabase(dst, "orvrc");
    // name, rows on the source, rows on the destination (-1: missing there)
    struct T {
        std::string name;
        int source, dest;
    } tables[] = {
        {"same", 3, 3},         {"differs", 3, 1},        {"orv_2024_1x", 4, -1}, {"a%b", 2, -1},
        {"ไทย_ขาด", 5, -1},     {"ไทย_มี", 2, 2},          {"we`ird", 1, 1},       {"empty", 0, 0},
        {"Upper", 2, -1},
    };
    std::string s = "SET NAMES utf8mb4;", d = "SET NAMES utf8mb4;";
    auto q = [](const std::string& n) { return db::quoteIdentifier(n); };
    for (const T& t : tables) {
        s += "CREATE TABLE " + q(t.name) + " (id int);";
        if (t.source) s += "INSERT INTO " + q(t.name) + " VALUES " + rows(t.source) + ";";
        if (t.dest >= 0) {
            d += "CREATE TABLE " + q(t.name) + " (id int);";
            if (t.dest) d += "INSERT INTO " + q(t.name) + " VALUES " + rows(t.dest) + ";";
        }
    }
    // Tables a LIKE pattern would take for the missing ones.
    d += "CREATE TABLE orv_2024_11 (id int); INSERT INTO orv_2024_11 VALUES (1);"
         "CREATE TABLE aXYb (id int); CREATE TABLE upper (id int);";
    orvtest::mariadb(src, s, sdb);
    orvtest::mariadb(dst, d, ddb);

    db::Connection master(wintest::paramsOf(src, sdb)), slave(wintest::paramsOf(dst, ddb));
    master.open();
    slave.open();
    std::vector<std::string> names;
    for (const T& t : tables) names.push_back(t.name);
    db::ClientDataSet list(listOf(names));
    orv::TTableListModel model(2, list);
    int pumps = 0;
    orv::TRowCountHooks hooks;
    hooks.pump = [&] { ++pumps; };
    hooks.rowChanged = [&](size_t row) { model.rowChanged(int(row)); };
    orv::RefreshRowCounts(master, slave, list, hooks);
    EXPECT_GE(pumps, 2);  // before the destination's list and before the counts

    ASSERT_EQ(model.rowCount(), int(std::size(tables)));
    const QColor red(255, 0, 0), white(255, 255, 255), blue(166, 202, 240), black(0, 0, 0);
    for (int r = 0; r < model.rowCount(); ++r) {
        const T& t = tables[r];
        auto cell = [&](int c, int role = Qt::DisplayRole) { return model.data(model.index(r, c), role); };
        EXPECT_EQ(cell(orv::TTableListModel::ColRowNumber).toString(), QString::number(r + 1));
        EXPECT_EQ(cell(orv::TTableListModel::ColTableName).toString().toStdString(), t.name);
        EXPECT_EQ(cell(orv::TTableListModel::ColTableRows).toString().toInt(), t.source) << t.name;
        int shownDest = t.dest < 0 ? 0 : t.dest;  // a missing table keeps the 0 of the load
        EXPECT_EQ(cell(orv::TTableListModel::ColTableComment).toString().toInt(), shownDest) << t.name;
        bool same = t.source == shownDest;
        EXPECT_EQ(cell(0, Qt::BackgroundRole).value<QColor>(), same ? blue : red) << t.name;
        EXPECT_EQ(cell(3, Qt::ForegroundRole).value<QColor>(), same ? black : white) << t.name;
    }
    EXPECT_EQ(model.targetCount(), int(std::size(tables)));

    // A table that vanished from the source is reported with the server's error and keeps its
    // row as it was; the tables before and after it still count.
    db::ClientDataSet broken(listOf({"same", "gone", "differs"}));
    try {
        orv::RefreshRowCounts(master, slave, broken);
        ADD_FAILURE() << "a missing table must be reported";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.code(), 1146);
        EXPECT_NE(std::string(e.what()).find("gone"), std::string::npos) << e.what();
    }
    broken.first();
    EXPECT_EQ(broken.value("table_comment"), db::ValueView("3"));
    broken.moveTo(1);
    EXPECT_EQ(broken.value("table_rows"), db::ValueView("7"));
    broken.moveTo(2);
    EXPECT_EQ(broken.value("table_rows"), db::ValueView("3"));
    EXPECT_EQ(broken.value("table_comment"), db::ValueView("1"));

    // An empty list does nothing.
    db::ClientDataSet none(listOf({}));
    EXPECT_NO_THROW(orv::RefreshRowCounts(master, slave, none));

    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

// A list longer than one statement's chunk of tables, MyISAM and InnoDB tables, a view and master
// tables with digits in their names, and tables dropped meanwhile on either side: every other row
// holds what each server's own COUNT(*) says, asked through the mariadb client.
TEST(RowCount, ManyTablesCountAsEachServerCountsThemAndADroppedOneIsReported) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    std::string sdb = orvtest::createDatabase(src, "orvrcn");
    std::string ddb = orvtest::createDatabase(dst, "orvrcn");
    std::vector<std::string> names;
    std::string s, d;
    for (int i = 0; i < 130; ++i) {
        const std::string t = "orv_hn_" + std::to_string(1000 + i);
        names.push_back(t);
        const std::string create = "CREATE TABLE " + t + " (id int primary key) ENGINE=" + (i % 10 ? "MyISAM" : "InnoDB") +
                                   "; INSERT INTO " + t + " SELECT seq FROM seq_1_to_";
        s += create + std::to_string(i % 7 + 1) + ";";
        if (i % 5) d += create + std::to_string(i % 3 + 1) + ";";
    }
    s += "CREATE VIEW orv_view_2024 AS SELECT id FROM orv_hn_1001 UNION ALL SELECT id FROM orv_hn_1002;";
    d += "CREATE VIEW orv_view_2024 AS SELECT id FROM orv_hn_1001;";
    names.insert(names.begin() + 110, "orv_view_2024");
    orvtest::mariadb(src, s, sdb);
    orvtest::mariadb(dst, d, ddb);

    db::Connection master(wintest::paramsOf(src, sdb)), slave(wintest::paramsOf(dst, ddb));
    master.open();
    slave.open();
    db::ClientDataSet list(listOf(names));
    // Dropped after the destination's list was read: one in the source's second chunk, one
    // in the destination's first.
    const std::string goneSource = "orv_hn_1120", goneDest = "orv_hn_1003";
    int pumps = 0;
    orv::TRowCountHooks hooks;
    hooks.pump = [&] {
        if (++pumps == 2) {
            orvtest::mariadb(src, "DROP TABLE " + goneSource, sdb);
            orvtest::mariadb(dst, "DROP TABLE " + goneDest, ddb);
        }
    };
    EXPECT_THROW(orv::RefreshRowCounts(master, slave, list, hooks), db::Error);

    // Each table of a server counted by the server itself, one SELECT each through the client.
    auto counts = [&](const orvtest::ServerAddress& server, const std::string& db) {
        std::string sql;
        for (const std::string& t : orvtest::lines(orvtest::mariadb(server,
                 "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()", db).out))
            sql += "SELECT '" + t + "', COUNT(*) FROM " + t + ";";
        std::map<std::string, std::string> out;
        for (const std::string& line : orvtest::lines(orvtest::mariadb(server, sql, db).out))
            out[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
        return out;
    };
    const auto theirsSource = counts(src, sdb), theirsDest = counts(dst, ddb);
    size_t checked = 0;
    for (size_t r = 0; r < names.size(); ++r) {
        list.moveTo(r);
        const std::string t = names[r];
        if (t == goneSource || t == goneDest) {  // kept as the load left it
            EXPECT_EQ(list.value("table_rows"), db::ValueView("7")) << t;
            EXPECT_EQ(list.value("table_comment"), db::ValueView("0")) << t;
            continue;
        }
        EXPECT_EQ(list.value("table_rows"), db::ValueView(theirsSource.at(t))) << t;
        const auto there = theirsDest.find(t);
        EXPECT_EQ(list.value("table_comment"), db::ValueView(there == theirsDest.end() ? "0" : there->second)) << t;
        ++checked;
    }
    EXPECT_EQ(checked, names.size() - 2);
    EXPECT_EQ(theirsSource.at("orv_view_2024"), "5");

    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

TEST(RowCount, ColoursCompareTheCountsAsValues) {
    struct Case {
        db::ValueView a, b;
        bool same;
    } cases[] = {{"0", "0", true},    {"12", "12", true}, {"12", "13", false}, {"5", "0", false},
                 {std::nullopt, "0", false}, {std::nullopt, std::nullopt, true}, {"007", "7", true}};
    for (const Case& c : cases) {
        auto col = orv::RowCountColours(c.a, c.b);
        EXPECT_EQ(col.background, c.same ? orv::kColourEqualBackground : orv::kColourDifferBackground);
        EXPECT_EQ(col.text, c.same ? orv::kColourEqualText : orv::kColourDifferText);
    }
    EXPECT_EQ(orv::TTableListModel::WindowsColour(15780518), QColor(166, 202, 240));
}
