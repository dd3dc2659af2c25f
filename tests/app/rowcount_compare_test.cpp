// Row-count comparison against both real servers, and the grid's colours through its model.
#include "app/rowcount.h"
#include "ui/tablelistmodel.h"
#include "tests/app/start_testenv.h"

#include <QColor>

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
    EXPECT_GE(pumps, int(std::size(tables)));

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

    // A table that vanished from the source stops the walk at its row; earlier rows keep counts.
    db::ClientDataSet broken(listOf({"same", "gone", "differs"}));
    EXPECT_THROW(orv::RefreshRowCounts(master, slave, broken), db::Error);
    broken.first();
    EXPECT_EQ(broken.value("table_comment"), db::ValueView("3"));
    broken.moveTo(2);
    EXPECT_EQ(broken.value("table_rows"), db::ValueView("7"));

    // An empty list does nothing.
    db::ClientDataSet none(listOf({}));
    EXPECT_NO_THROW(orv::RefreshRowCounts(master, slave, none));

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
