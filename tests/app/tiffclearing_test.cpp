// The in-patient TIFF clearing against the real servers: a row's TIFF goes only where that
// server's own row holds a PDF that covers it (PDFs made by libtiff's tiff2pdf from TIFFs made by
// ppm2tiff and tiffcp), MD5 of image and pdf per key before and after on both servers, the walk
// from the focused row of the list, a lost link and a second run.
#include "app/tiffclearing.h"

#include "app/messages.h"
#include "tests/app/tablecopy_testutil.h"
#include "tests/tools/tools_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

using toolstest::ScanTiff;
using toolstest::Trim;

namespace {

std::string Tiff2Pdf(const std::string& tiff) {
    const std::string base = orvtest::tempDir() + "/" + orvtest::uniqueName("t2p");
    orvtest::writeFile(base + ".tif", tiff);
    auto r = orvtest::run({"tiff2pdf", "-o", base + ".pdf", base + ".tif"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return orvtest::readFile(base + ".pdf");
}

std::string IpdTableSql(const std::string& name) {
    return "CREATE TABLE `" + name +
           "` (`year_month_id` int(11) NOT NULL PRIMARY KEY, `year_en` varchar(4), `month` varchar(2),"
           " `hn` varchar(12), `an` varchar(12), `category_id` int, `spclty` varchar(5), `count_page` int,"
           " `image` longblob, `pdf` longblob) ENGINE=MyISAM DEFAULT CHARSET=tis620";
}

// Two databases, connections as the user opens them (USE UNICODE unticked), a recording sink and
// the engine with the shared covering rule.
struct ClearEnv : copytest::ServerPair {
    std::vector<std::string> messages;
    std::function<void()> onPump;
    std::unique_ptr<orv::TInpatientTiffClearing> engine;

    explicit ClearEnv(orvtest::ServerAddress dest) {
        dstServer = std::move(dest);
        orv::setMessageDisplay([this](const std::string& m) { messages.push_back(m); });
    }
    bool start() {
        auto params = [](const orvtest::ServerAddress& s, const std::string& db) { return orvtest::paramsFor(s, db); };
        if (!openPair("clr", params, {}, [this] {
                if (onPump) onPump();
            }))
            return false;
        engine = std::make_unique<orv::TInpatientTiffClearing>(*routines, sink, dstDb);
        return true;
    }
    ~ClearEnv() { orv::setMessageDisplay({}); }
    void row(db::Connection& c, const std::string& t, int key, const std::string& hn, const std::string& an,
             const db::Value& image, const db::Value& pdf) {
        c.execute("INSERT INTO `" + t + "` (year_month_id, year_en, month, hn, an, category_id, spclty, count_page)"
                  " VALUES (" + std::to_string(key) + ", '2024', '01', '" + hn + "', '" + an + "', 1, '01', 2)");
        toolstest::PutBlobs(c, t, "year_month_id", key, image, pdf);
    }
    // Per key: MD5 of image and pdf and every other column.
    static std::string State(const std::string& out) { return out; }
    std::string srcState(const std::string& t) { return onSrc(StateSql(t)); }
    std::string dstState(const std::string& t) { return onDst(StateSql(t)); }
    static std::string StateSql(const std::string& t) {
        return "SELECT year_month_id, MD5(image), MD5(pdf), year_en, month, hn, an, category_id, spclty, count_page"
               " FROM `" + t + "` ORDER BY 1";
    }
};

#define CLEAR_ENV(env, dest)                 \
    ClearEnv env(dest);                      \
    ORV_REQUIRE_SERVER(env.srcServer);       \
    ORV_REQUIRE_SERVER(env.dstServer);       \
    ORV_REQUIRE_PEER("tiffcp");              \
    ORV_REQUIRE_PEER("ppm2tiff");            \
    ORV_REQUIRE_PEER("tiff2pdf");            \
    ASSERT_TRUE(env.start())

// One line per key: the MD5 columns of `state` with the image of the listed keys turned NULL.
std::string WithImageCleared(const std::string& state, const std::set<std::string>& keys) {
    std::string out;
    size_t at = 0;
    while (at < state.size()) {
        size_t nl = state.find('\n', at);
        std::string line = state.substr(at, nl - at);
        at = nl + 1;
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (keys.count(line.substr(0, t1))) line = line.substr(0, t1 + 1) + "NULL" + line.substr(t2);
        out += line + "\n";
    }
    return out;
}

// The rows of one table on both servers, each judged by its own server.
void FillCases(ClearEnv& env, const std::string& t) {
    const std::string two = ScanTiff(2, 1), one = ScanTiff(1, 2), other = ScanTiff(2, 3, 300, 380);
    const std::string pdfTwo = Tiff2Pdf(two), pdfOne = Tiff2Pdf(one), pdfOther = Tiff2Pdf(other);
    // key: source row | destination row
    env.row(env.src, t, 1, "101", "A1", two, pdfTwo);  // covered on both
    env.row(env.dst, t, 1, "101", "A1", two, pdfTwo);
    env.row(env.src, t, 2, "102", "A2", two, std::nullopt);  // no pdf on the source ...
    env.row(env.dst, t, 2, "102", "A2", two, pdfTwo);        // ... but the destination's covers
    env.row(env.src, t, 3, "103", "A3", two, pdfOne);        // one page for two frames
    env.row(env.dst, t, 3, "103", "A3", one, pdfOne);        // its own row is covered
    env.row(env.src, t, 4, "104", "A4", two, pdfTwo);        // covered; the destination's row is
    env.row(env.dst, t, 4, "999", "A4", two, pdfTwo);        // another patient's and stays
    env.row(env.src, t, 5, "105", "A5", two, pdfOther);      // same page count, frames of another size
    env.row(env.src, t, 6, "106", "A6", std::nullopt, pdfTwo);  // cleared before
    env.row(env.src, t, 7, "107", "A7", two, std::string("not a pdf"));
    env.row(env.src, t, 8, "108", "A8", one, pdfOne);  // only on the source
}

}  // namespace

TEST(InpatientTiffClearing, EachServerByItsOwnRowAndASecondRunChangesNothing) {
    for (const auto& dest : {orvtest::destServer(), orvtest::tisServer()}) {
        SCOPED_TRACE(dest.name);
        CLEAR_ENV(env, dest);
        const std::string t = "orv_ipd_2024_01";
        env.onSrc(IpdTableSql(t));
        env.onDst(IpdTableSql(t));
        FillCases(env, t);
        const std::string srcBefore = env.srcState(t), dstBefore = env.dstState(t);

        env.engine->keyPageSize = 3;  // several key pages
        auto r = env.engine->ClearTable(t);
        EXPECT_EQ(r.rows, 8);
        EXPECT_EQ(r.clearedSource, 3);  // keys 1, 4 and 8
        EXPECT_EQ(r.clearedDest, 3);    // keys 1, 2 and 3
        EXPECT_EQ(r.keptSource, 4);     // keys 2, 3, 5, 7
        EXPECT_EQ(r.keptDest, 1);       // key 4
        EXPECT_EQ(env.srcState(t), WithImageCleared(srcBefore, {"1", "4", "8"}));
        EXPECT_EQ(env.dstState(t), WithImageCleared(dstBefore, {"1", "2", "3"}));
        ASSERT_FALSE(env.sink.logs.empty());
        const std::string line = env.sink.logs.back();
        EXPECT_NE(line.find("kept 4 source and 1 destination rows"), std::string::npos) << line;
        EXPECT_NE(line.find("row 2: no pdf"), std::string::npos) << line;
        EXPECT_NE(line.find("row 4: hn or an differ"), std::string::npos) << line;
        EXPECT_EQ(env.sink.logs.size(), 1u);

        const std::string srcAfter = env.srcState(t), dstAfter = env.dstState(t);
        auto again = env.engine->ClearTable(t);
        EXPECT_EQ(again.clearedSource + again.clearedDest, 0);
        EXPECT_EQ(env.srcState(t), srcAfter);
        EXPECT_EQ(env.dstState(t), dstAfter);
    }
}

// The list walk: from the focused row to the end, a box per unticked row, the preparation of every
// ticked table (orv_ipd_category too, which is not cleared), a table's rows beyond its listed
// count cleared all the same.
TEST(InpatientTiffClearing, WalksTheListFromTheFocusedRow) {
    CLEAR_ENV(env, orvtest::destServer());
    for (const char* t : {"orv_ipd_2023_12", "orv_ipd_2024_01", "orv_ipd_2024_02", "orv_ipd_2024_03"})
        env.onSrc(IpdTableSql(t));
    env.onSrc("CREATE TABLE orv_ipd_category (category_id int NOT NULL PRIMARY KEY, name varchar(100)) DEFAULT CHARSET=tis620");
    const std::string tiff = ScanTiff(1, 9), pdf = Tiff2Pdf(tiff);
    for (int k = 1; k <= 3; ++k) {
        env.row(env.src, "orv_ipd_2023_12", k, "1", "1", tiff, pdf);
        env.row(env.src, "orv_ipd_2024_01", k, "1", "1", tiff, pdf);
        env.row(env.src, "orv_ipd_2024_03", k, "1", "1", tiff, pdf);
    }

    db::DataPacket p({db::FieldInfo{"target"}, db::FieldInfo{"table_name"}, db::FieldInfo{"table_rows"},
                      db::FieldInfo{"table_comment"}});
    auto add = [&](const char* target, const char* name, const char* rows) {
        std::vector<db::Value> v{std::string(target), std::string(name), std::string(rows), std::string("0")};
        p.appendRow(std::span<const db::Value>(v));
    };
    add("1", "orv_ipd_2023_12", "3");  // above the focused row: not handled
    add("1", "orv_ipd_2024_01", "1");  // focused; lists fewer rows than it has
    add("0", "orv_ipd_2024_02", "0");
    add("1", "orv_ipd_category", "1");
    add("0", "orv_ipd_2024_03", "3");
    db::ClientDataSet list(std::move(p));
    list.moveTo(1);

    auto results = env.engine->Run(list);
    EXPECT_TRUE(list.eof());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].clearedSource, 3);
    EXPECT_EQ(env.messages, (std::vector<std::string>{"ไม่ได้เลือกตาราง !", "ไม่ได้เลือกตาราง !"}));
    EXPECT_EQ(env.onSrc("SELECT COUNT(*) FROM orv_ipd_2024_01 WHERE image IS NULL"), "3\n");
    EXPECT_EQ(env.onSrc("SELECT COUNT(*) FROM orv_ipd_2023_12 WHERE image IS NULL"), "0\n");
    EXPECT_EQ(env.onSrc("SELECT COUNT(*) FROM orv_ipd_2024_03 WHERE image IS NULL"), "0\n");
    // Ticked tables exist on the destination now; the unticked ones were not prepared.
    EXPECT_EQ(env.onDst("SHOW TABLES"), "orv_ipd_2024_01\norv_ipd_category\n");
    const auto& logs = env.sink.logs;
    ASSERT_EQ(logs.size(), 6u);
    EXPECT_EQ(logs[0], "start 4 ลบฟิวล์ tif ออก !....orv_ipd_2024_01");
    EXPECT_EQ(logs[2], "start 4 ลบฟิวล์ tif ออก !....orv_ipd_2024_02");
    EXPECT_EQ(logs[3], "start 4 ลบฟิวล์ tif ออก !....orv_ipd_category");
    EXPECT_EQ(logs[4], "start 4 ลบฟิวล์ tif ออก !....orv_ipd_2024_03");
    EXPECT_EQ(logs[5].rfind("Finish 4 Tool ลบฟิวล์ tif ออก !....", 0), 0u);

    // Started again at the end of the list: only the finish line.
    env.sink.logs.clear();
    env.engine->Run(list);
    ASSERT_EQ(env.sink.logs.size(), 1u);
    EXPECT_EQ(env.sink.logs[0].rfind("Finish 4", 0), 0u);
}

// The source link lost midway: the clearing stops with the error, the rows cleared before stay
// cleared, and a second run on a new link clears the rest.
TEST(InpatientTiffClearing, ALinkLostMidwayAndASecondRun) {
    CLEAR_ENV(env, orvtest::destServer());
    const std::string t = "orv_ipd_2024_05";
    env.onSrc(IpdTableSql(t));
    env.onDst(IpdTableSql(t));
    const std::string tiff = ScanTiff(1, 10), pdf = Tiff2Pdf(tiff);
    for (int k = 1; k <= 4; ++k) {
        env.row(env.src, t, k, "1", "1", tiff, pdf);
        env.row(env.dst, t, k, "1", "1", tiff, pdf);
    }
    const std::string id(env.src.query("SELECT CONNECTION_ID()").value(0, 0).value_or(""));
    int pumps = 0;
    env.onPump = [&] {
        if (++pumps == 4) orvtest::mariadb(env.srcServer, "KILL CONNECTION " + id);
    };
    EXPECT_THROW(env.engine->ClearTable(t), db::Error);
    env.onPump = {};
    EXPECT_EQ(env.onSrc("SELECT GROUP_CONCAT(year_month_id) FROM `" + t + "` WHERE image IS NULL"), "1,2\n");
    EXPECT_EQ(env.onDst("SELECT GROUP_CONCAT(year_month_id) FROM `" + t + "` WHERE image IS NULL"), "1,2\n");
    env.src.open();
    auto r = env.engine->ClearTable(t);
    EXPECT_EQ(r.clearedSource, 2);
    EXPECT_EQ(r.clearedDest, 2);
    EXPECT_EQ(env.onSrc("SELECT COUNT(*), COUNT(DISTINCT MD5(pdf)) FROM `" + t + "` WHERE image IS NULL"), "4\t1\n");
}

namespace {

// The shared table of cases on both servers (the destination's rows with the source row's hn
// and an): each TIFF goes only where its own server's PDF shows its pictures.
TEST(InpatientTiffClearing, ClearsOnlyWhereThePdfShowsTheTiffsPicturesOnBothServers) {
    CLEAR_ENV(env, orvtest::tisServer());
    const std::string t = "orv_ipd_2024_05";
    env.onSrc(IpdTableSql(t));
    env.onDst(IpdTableSql(t));
    const std::vector<toolstest::CoverCase> cases = toolstest::CoverCases("ipd_cases");
    std::set<std::string> covered;
    for (size_t i = 0; i < cases.size(); ++i) {
        const int key = int(i + 1);
        env.row(env.src, t, key, "H" + std::to_string(key), "A1", cases[i].tiff, cases[i].pdf);
        env.row(env.dst, t, key, "H" + std::to_string(key), "A1", cases[i].tiff, cases[i].pdf);
        if (cases[i].covers) covered.insert(std::to_string(key));
    }
    const std::string srcBefore = env.srcState(t), dstBefore = env.dstState(t);
    auto r = env.engine->ClearTable(t);
    EXPECT_EQ(r.clearedSource, int64_t(covered.size()));
    EXPECT_EQ(r.clearedDest, int64_t(covered.size()));
    EXPECT_EQ(env.srcState(t), WithImageCleared(srcBefore, covered));
    EXPECT_EQ(env.dstState(t), WithImageCleared(dstBefore, covered));
}

// Another station between the proof and the clearing, on each server: a row whose TIFF or PDF it
// changed (a new scan; the PDF replaced, emptied, set NULL, or of the same length with other
// bytes) keeps its TIFF, with MD5 of image and pdf per key as the station left them and one log
// line each naming the row and the server; the other rows are cleared and the walk goes on.
TEST(InpatientTiffClearing, ARowChangedAfterTheProofIsKeptOnEitherServer) {
    CLEAR_ENV(env, orvtest::destServer());
    const std::string t = "orv_ipd_2024_06";
    env.onSrc(IpdTableSql(t));
    env.onDst(IpdTableSql(t));
    const std::string tiff = ScanTiff(2, 4), pdf = Tiff2Pdf(tiff), newScan = ScanTiff(2, 5);
    const std::vector<toolstest::RowChange> changes = toolstest::ChangesAfterTheProof(newScan, Tiff2Pdf(newScan));
    // The source's keys 1 .. n are changed and the destination's keys 2 .. n + 1, each by its own
    // change; the source's last row and the destination's first are not.
    const int rows = int(changes.size()) + 1;
    for (int k = 1; k <= rows; ++k) {
        env.row(env.src, t, k, "1", "1", tiff, pdf);
        env.row(env.dst, t, k, "1", "1", tiff, pdf);
    }
    const std::string digest = "SELECT year_month_id, MD5(image), MD5(pdf) FROM `" + t + "` ORDER BY 1";
    const std::string srcBefore = env.onSrc(digest), dstBefore = env.onDst(digest);
    db::Connection srcStation(orvtest::paramsFor(env.srcServer, env.srcDb)),
        dstStation(orvtest::paramsFor(env.dstServer, env.dstDb));
    srcStation.open();
    dstStation.open();
    std::map<std::string, std::string> srcChanged, dstChanged;  // key: its line after the change
    env.engine->beforeClear = [&](const std::string& server, const std::string& key) {
        const int k = std::stoi(key);
        if (server == "source" && k < rows)
            srcChanged[key] = toolstest::ChangeRow(srcStation, t, "year_month_id", k, changes[size_t(k - 1)]);
        if (server == "destination" && k > 1)
            dstChanged[key] = toolstest::ChangeRow(dstStation, t, "year_month_id", k, changes[size_t(k - 2)]);
    };
    auto r = env.engine->ClearTable(t);
    EXPECT_EQ(r.clearedSource, 1);
    EXPECT_EQ(r.clearedDest, 1);
    EXPECT_EQ(r.changedSource, int64_t(changes.size()));
    EXPECT_EQ(r.changedDest, int64_t(changes.size()));
    EXPECT_EQ(r.keptSource, int64_t(changes.size()));
    EXPECT_EQ(r.keptDest, int64_t(changes.size()));
    // Per key: the station's line where it changed the row, else the row with its TIFF cleared.
    auto expected = [&](const std::string& before, std::map<std::string, std::string>& changed) {
        std::istringstream in(before);
        std::string out, line;
        while (std::getline(in, line)) {
            const std::string key = line.substr(0, line.find('\t'));
            const size_t pdfColumn = line.find('\t', key.size() + 1);
            out += (changed.count(key) ? changed[key] : key + "\tNULL" + line.substr(pdfColumn)) + "\n";
        }
        return out;
    };
    EXPECT_EQ(env.onSrc(digest), expected(srcBefore, srcChanged));
    EXPECT_EQ(env.onDst(digest), expected(dstBefore, dstChanged));
    EXPECT_EQ(srcChanged.size(), changes.size());
    EXPECT_EQ(dstChanged.size(), changes.size());
    for (const char* server : {"source", "destination"})
        for (int k = 1; k <= rows; ++k) {
            const std::string line =
                t + " row " + std::to_string(k) + " on the " + server + ": tif or pdf changed since they were read, kept";
            const bool changed = std::string(server) == "source" ? k < rows : k > 1;
            EXPECT_EQ(std::count(env.sink.logs.begin(), env.sink.logs.end(), line), changed ? 1 : 0) << line;
        }
}

}  // namespace
