// The four table lists against the real source server: every table lands in exactly the sets
// that the server's own LIKE puts it in.
#include "app/tablelists.h"
#include "tests/app/start_testenv.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace {

// The name patterns of the lists, as the scanning system's families give them.
const std::vector<std::string> kSet3 = {
    "orv_bsa%", "orv_check%", "orv_connect%", "orv_cover%", "orv_cycle%", "orv_depart%", "orv_document%",
    "orv_medication%", "orv_mon%", "orv_op%", "orv_other%", "orv_patch%", "orv_patient%", "orv_short%",
    "orv_s%", "orv_user%", "orv_visit%", "orv_ward%", "orv_year%", "doctor%", "medication_reconciliation%",
    "officer_group%", "opd%", "provider%", "replicate%", "reporttemplate%", "serial%", "system_backup_log%",
    "orv_finger%", "orv_ipt%", "orv_p%"};
// The patterns the set-1 oracle negates: every set-3 pattern, plus "orv__", "orv_hn%" and
// "orv_ipd%". "orv_p%" is overwritten by "orv__" and then pushed back at the end, so it stays in
// the list.
const std::vector<std::string> kSet1Excluded = [] {
    std::vector<std::string> v = kSet3;
    v.back() = "orv__";  // set 1 excludes five-character "orv.." names here, and "orv_p%" below
    v.push_back("orv_hn%");
    v.push_back("orv_ipd%");
    v.push_back("orv_p%");
    return v;
}();

// Builds the table names as a std::set, which drops duplicates and sorts them. It holds fixed edge
// cases (Thai text, literal '%' and '_', digits only, near misses of the patterns) plus three
// names derived from each excluded pattern.
std::vector<std::string> tableNames() {
    std::set<std::string> names = {
        "orv_hn_1", "orv_hn_data", "orvXhn9", "orv_2024_01", "orv_2024_1x", "orv_1999_12", "orv_ipd_category",
        "orv_ipd_audit", "orv_ipd_2024_01", "orv_ip2024_05", "orv_ot2024_05", "orv_op2024_05", "orv_ab", "orvab",
        "orv_a", "orv", "orv_p", "orv_pq", "orv_ไทย_01", "ตาราง_ไทย", "เอกสาร_orv_hn", "orv_ไทยhn", "a%b", "a_b",
        "t123", "123", "orv_2567_1", "orv_hnx", "orv_h", "serial", "system_backup_log", "system_backup_logs",
        "doctorx", "opd", "op", "orv_s"};
    // For "orv_hn%" this inserts "orv_hnz" (the '%' filled), "orvQhn9" and the bare prefix
    // "orv_hn". For "orv__" it inserts "orv__" and "orvQQ", and no prefix, since that pattern has
    // no trailing '%'.
    for (std::string p : kSet1Excluded) {
        std::string a = p, b = p;
        std::replace(a.begin(), a.end(), '%', 'z');
        for (char& c : b) c = c == '_' ? 'Q' : c == '%' ? '9' : c;  // wildcards of the patterns taken literally
        names.insert(a);
        names.insert(b);
        if (p.back() == '%') names.insert(p.substr(0, p.size() - 1));
    }
    return {names.begin(), names.end()};
}

// Adds no escaping. None of the patterns in kSet3 or kSet1Excluded holds a quote.
std::string quoteLike(const std::string& p) { return "'" + p + "'"; }

// Turns the mariadb client's output into sorted, non-empty lines so it compares directly with the
// sorted names read from the list.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(TableLists, EveryTableLandsInTheSetsTheServersLikePutsItIn) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    std::string dbName = orvtest::createDatabase(src, "orvtl");
    std::string ddl = "SET NAMES utf8mb4;";
    auto names = tableNames();
    // Backtick quoting is enough here because no generated name holds a backtick.
    for (const auto& n : names) ddl += "CREATE TABLE `" + n + "` (id int);";
    ddl += "INSERT INTO `orv_hn_1` VALUES (1),(2),(3); ANALYZE TABLE `orv_hn_1`;";
    orvtest::mariadb(src, ddl, dbName);

    // The oracle asks the server itself. With SET NAMES utf8mb4, the Thai names come back in the
    // same encoding as the names that were created.
    std::string head = "SET NAMES utf8mb4; SELECT table_name FROM information_schema.tables WHERE table_schema='" +
                       dbName + "' AND ";
    // For example, joined({"a%", "b%"}, "LIKE", " OR ") gives "(table_name LIKE 'a%' OR table_name
    // LIKE 'b%')". Set 1 is the AND of NOT LIKE over all excluded patterns.
    auto joined = [](const std::vector<std::string>& pats, const std::string& op, const std::string& glue) {
        std::string s;
        for (size_t i = 0; i < pats.size(); ++i) s += (i ? glue : "") + "table_name " + op + " " + quoteLike(pats[i]);
        return "(" + s + ")";
    };
    std::string oracle[4] = {
        head + joined(kSet1Excluded, "NOT LIKE", " AND "),
        head + "table_name LIKE 'orv_hn%'",
        head + joined(kSet3, "LIKE", " OR "),
        head + "table_name LIKE 'orv_ipd%'",
    };

    db::Connection conn(wintest::paramsOf(src, dbName));
    conn.open();
    std::set<std::string> listedSomewhere;
    // Sets are numbered 1 to 4, so oracle[set - 1] is the matching query.
    for (int set = 1; set <= 4; ++set) {
        db::ClientDataSet list(orv::LoadTableList(conn, set, dbName));
        std::vector<std::string> got;
        for (list.first(); !list.eof(); list.next()) {
            got.emplace_back(*list.value("table_name"));
            // Each loaded row starts ticked, with a table_comment of "0".
            EXPECT_EQ(list.value("target"), db::ValueView("1"));
            EXPECT_EQ(list.value("table_comment"), db::ValueView("0"));
            listedSomewhere.insert(got.back());
        }
        std::sort(got.begin(), got.end());
        auto expected = lines(orvtest::mariadb(src, oracle[set - 1], dbName).out);
        EXPECT_EQ(got, expected) << "set " << set;
        // An empty oracle would make the equality check pass without proving anything, so each set
        // must list at least one table.
        EXPECT_FALSE(expected.empty()) << "set " << set;
    }
    EXPECT_EQ(listedSomewhere.count("orvab"), 0u);  // "orv" + two characters: in no set
    EXPECT_EQ(listedSomewhere.count("orv_a"), 0u);
    // listedSomewhere is a std::set, so a count of 1 means the name was listed by at least one
    // set.
    EXPECT_EQ(listedSomewhere.count("orv_2024_01"), 1u);
    EXPECT_EQ(listedSomewhere.count("orv_ไทย_01"), 1u);

    // Another database's tables never show, and an empty set gives an empty list.
    std::string other = orvtest::createDatabase(src, "orvtl_empty");
    // The connection is still on dbName. The empty result shows the list filters on the database
    // passed in, not on the connection's current one.
    db::ClientDataSet empty(orv::LoadTableList(conn, 4, other));
    EXPECT_EQ(empty.recordCount(), 0u);
    orvtest::dropDatabase(src, other);
    orvtest::dropDatabase(src, dbName);
}

// Both datasets are built from the same packet. Unticking one must leave the other's targets at
// "1".
TEST(TableLists, SelectAllTicksOrUnticksEveryRowOfOneList) {
    db::DataPacket p({db::FieldInfo{"target"}, db::FieldInfo{"table_name"}, db::FieldInfo{"table_rows"},
                      db::FieldInfo{"table_comment"}});
    for (const char* n : {"a", "b", "c"}) {
        std::vector<db::Value> row = {std::string("1"), std::string(n), std::string("5"), std::string("0")};
        p.appendRow(std::span<const db::Value>(row));
    }
    db::ClientDataSet list(p), other(p);
    // The cursor starts on the second row, yet the first row is changed too. SetAllTargets walks
    // the whole list, not just from the cursor.
    list.moveTo(1);
    orv::SetAllTargets(list, false);
    for (list.first(); !list.eof(); list.next()) EXPECT_EQ(list.value("target"), db::ValueView("0"));
    for (other.first(); !other.eof(); other.next()) EXPECT_EQ(other.value("target"), db::ValueView("1"));
    orv::SetAllTargets(list, true);
    for (list.first(); !list.eof(); list.next()) EXPECT_EQ(list.value("target"), db::ValueView("1"));
}

#include "app/rowcount.h"
#include "ui/tablelistmodel.h"

TEST(TableLists, ThaiNamesFromAServerForcingTis620ShowAndCount) {
    auto tis = orvtest::tisServer();
    ORV_REQUIRE_SERVER(tis);
    std::string dbName = orvtest::createDatabase(tis, "orvtl_tis", "tis620");
    orvtest::mariadb(tis,
                     "SET NAMES utf8mb4; CREATE TABLE `orv_ไทย_01` (id int); INSERT INTO `orv_ไทย_01` VALUES (1),(2);"
                     "CREATE TABLE `orv_hn_ทดสอบ` (id int);",
                     dbName);
    db::Connection conn(wintest::paramsOf(tis, dbName));
    conn.open();
    // The table named with orv_hn% is excluded from set 1, so each set holds exactly one of the
    // two tables.
    db::ClientDataSet set1(orv::LoadTableList(conn, 1, dbName));
    db::ClientDataSet set2(orv::LoadTableList(conn, 2, dbName));
    ASSERT_EQ(set1.recordCount(), 1u);
    ASSERT_EQ(set2.recordCount(), 1u);
    orv::TTableListModel model(1, set1);
    EXPECT_EQ(model.data(model.index(0, orv::TTableListModel::ColTableName)).toString(), QString("orv_ไทย_01"));
    // The row counts are written into the dataset. The model shows them only after reload, with
    // both the rows and the comment columns reading the count of 2.
    orv::RefreshRowCounts(conn, conn, set1, {});
    model.reload();
    EXPECT_EQ(model.data(model.index(0, orv::TTableListModel::ColTableRows)).toString(), "2");
    EXPECT_EQ(model.data(model.index(0, orv::TTableListModel::ColTableComment)).toString(), "2");
    orvtest::dropDatabase(tis, dbName);
}
