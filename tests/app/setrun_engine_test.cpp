// The set runs through their engine on the real servers: every set of a database holding every
// family of tables, in each connection mode and on a tis620 server, then a second run; the
// lines, labels and button of the run; a view, a keyless and a Thai-named table; failures.
#include "app/setrun.h"
#include "app/tablerouting.h"
#include "tests/app/setrun_testutil.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using orv::DocumentKind;
using orv::TableRoute;
using runtest::RunSink;

// Builds a single-quoted SQL string literal by doubling each quote and each backslash, so it's
// becomes 'it''s' and a\b becomes 'a\\b'; the digest uses it to put a table name into an
// information_schema query.
std::string SqlText(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "'";
}

// One connection setup of the parameterised suite: a label, the functions that give the source and
// destination server addresses, and whether each connection is opened with USE UNICODE ticked, as
// passed to paramsFor.
struct Mode {
    const char* name;
    orvtest::ServerAddress (*src)();
    orvtest::ServerAddress (*dst)();
    bool srcUnicode, dstUnicode;
};

// A source with the fixture and extra names, an empty destination, the engine's connections.
struct RunEnv {
    orvtest::ServerAddress srcServer, dstServer;
    std::string srcDb, dstDb;
    db::Connection src, dst;
    RunSink sink;
    // Called from the routines' pump callback after pumps has been incremented, so a test can act
    // at a chosen pump, as the lost-link test does at the twelfth.
    std::function<void()> onPump;
    int pumps = 0;
    std::unique_ptr<TSqlRoutines> routines;
    // Counts calls of the refreshCounts hook; tests reset it or compare it after a series of runs.
    int refreshes = 0;

    // Returns false before creating anything when either server is absent, which leaves srcDb and
    // dstDb empty so the destructor drops nothing. Both databases are created with tis620 as their
    // character set, but the fixture goes only into the source, so the destination starts empty.
    // The routines are built last, from the two opened connections of this object.
    bool start(const Mode& m, const std::string& prefix) {
        srcServer = m.src();
        dstServer = m.dst();
        if (!srcServer.present() || !dstServer.present()) return false;
        srcDb = orvtest::createDatabase(srcServer, prefix, "tis620");
        dstDb = orvtest::createDatabase(dstServer, prefix, "tis620");
        orvtest::mariadb(srcServer, orvtest::readFile(orvtest::fixturePath("schema_orv_families.sql")), srcDb);
        src.setParams(orvtest::paramsFor(srcServer, srcDb, m.srcUnicode));
        dst.setParams(orvtest::paramsFor(dstServer, dstDb, m.dstUnicode));
        src.open();
        dst.open();
        routines = std::make_unique<TSqlRoutines>(src, dst, [this] {
            ++pumps;
            if (onPump) onPump();
        });
        return true;
    }
    // Closes the engine's connections first, then drops through the client only the databases that
    // start actually created. The members are destroyed after this body in reverse declaration
    // order, so routines goes before the connections.
    ~RunEnv() {
        src.close();
        dst.close();
        if (!srcDb.empty()) orvtest::dropDatabase(srcServer, srcDb);
        if (!dstDb.empty()) orvtest::dropDatabase(dstServer, dstDb);
    }
    // Builds a fresh engine for every run over the shared routines and sink, so the sink keeps
    // collecting across runs unless a test clears it. The clock is fixed, which makes every time
    // in the log read 12:34:56, and refreshCounts only counts its calls.
    orv::SetRunResult run(db::ClientDataSet& list, int set, bool refreshAfter = false) {
        orv::SetRunHooks hooks;
        hooks.clock = [] { return std::string("12:34:56"); };
        hooks.refreshCounts = [this] { ++refreshes; };
        orv::TSetRunEngine engine(*routines, sink, dstDb, hooks);
        return engine.Run(list, {set, true, refreshAfter});
    }
    // The client's statements in utf8mb4 also on the server that ignores the handshake.
    std::string onSrc(const std::string& sql) { return orvtest::mariadb(srcServer, "SET NAMES utf8mb4; " + sql, srcDb).out; }
    // Like onSrc but on the destination. The result is the client's text output, one tab-separated
    // line per row, so a query that returns nothing yields an empty string.
    std::string onDst(const std::string& sql) { return orvtest::mariadb(dstServer, "SET NAMES utf8mb4; " + sql, dstDb).out; }

    // What a table holds, as far as its route copies it: the whole table (CHECKSUM) for generic
    // copies; the kind's columns and MD5 of its blobs, by key, for document copies.
    std::string digest(bool source, const std::string& table, const TableRoute& route) {
        // Both sides must be digested with the same route, so that source and destination are
        // asked the very same query.
        auto q = [&](const std::string& sql) { return source ? onSrc(sql) : onDst(sql); };
        const std::string t = orv::QuoteIdent(table);
        // For a generic route CHECKSUM TABLE answers with a single line; the text after its last
        // tab is the checksum, trailing newline included, and only ever compared with another
        // digest.
        if (route.copy != TableRoute::Copy::Document) {
            std::string out = q("CHECKSUM TABLE " + t + " EXTENDED");
            return out.substr(out.rfind('\t') + 1);
        }
        const auto& info = orv::KindInfo(route.document.kind);
        // Lists the table's real columns, one per line, so the digest below names only those of
        // the kind's columns that the table has.
        std::string cols = q("SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
                             "AND table_name = " + SqlText(table));
        std::string list;
        // A column counts as present only when its name is followed by a newline in the listing,
        // so hn does not match the line hn_data_id. HEX compares the stored bytes, which shows any
        // change made by a character set conversion.
        for (const auto& c : info.columns)
            if (cols.find(c + "\n") != std::string::npos) list += "HEX(" + orv::QuoteIdent(c) + "),";  // stored bytes
        // A route's own blob list takes precedence over the kind's; the query window, for example,
        // copies only image.
        auto blobs = route.document.blobs.empty() ? info.blobs : route.document.blobs;
        for (const auto& b : blobs)
            list += route.document.kind == DocumentKind::Ipd ? "MD5(" + b + ")," : "MD5(NULLIF(" + b + ",'')),";
        // The list must hold at least one item here; pop_back removes its final comma.
        list.pop_back();
        // Ordering by the kind's key column lists the rows in the same order on both servers.
        return q("SELECT " + list + " FROM " + t + " ORDER BY " + info.keyColumn);
    }
};

// Five setups that differ in servers and unicode flags. The suite names its instances by index,
// from mode0 to mode4.
const Mode kModes[] = {
    {"dialog defaults (USE UNICODE unticked)", orvtest::sourceServer, orvtest::destServer, false, false},
    {"both ticked", orvtest::sourceServer, orvtest::destServer, true, true},
    {"source ticked, destination not", orvtest::sourceServer, orvtest::destServer, true, false},
    {"tis620 source, handshake ignored", orvtest::tisServer, orvtest::destServer, false, false},
    {"tis620 destination, handshake ignored, ticked", orvtest::sourceServer, orvtest::tisServer, false, true},
};

// Carries no state; each test reads its Mode through GetParam.
class SetRuns : public ::testing::TestWithParam<Mode> {};

TEST_P(SetRuns, EverySetCopiesItsTablesByKindAndASecondRunChangesNothing) {
    const Mode& mode = GetParam();
    RunEnv env;
    // A missing server fails the test in CI mode and skips it elsewhere.
    if (!env.start(mode, "setrun")) {
        if (orvtest::ciMode()) FAIL() << "test server missing";
        GTEST_SKIP() << "test server missing";
    }
    // Set-1 names the routing treats apart: an unknown document pair, master tables whose names
    // end in two digits, a name of the visit kind without the visit columns (all four copied
    // whole, each with its line), and names ending in a sign or "$" and a digit (ordinary tables).
    env.onSrc("CREATE TABLE orv_xx_2024_01 (id int PRIMARY KEY, v varchar(10)); INSERT INTO orv_xx_2024_01 VALUES (1,'a');"
              "CREATE TABLE lab01 (id int PRIMARY KEY); INSERT INTO lab01 VALUES (1),(2);"
              "CREATE TABLE icd10 (code varchar(8) PRIMARY KEY, name varchar(100) CHARACTER SET tis620);"
              "INSERT INTO icd10 VALUES ('A00', 'อหิวาตกโรค'), ('J18.9', 'ปอดบวม');"
              "CREATE TABLE stat2024_01 (id int PRIMARY KEY, hn varchar(10)); INSERT INTO stat2024_01 VALUES (1,'x'),(2,'y');"
              "CREATE TABLE `price-1` (id int); INSERT INTO `price-1` VALUES (1),(1);"
              "CREATE TABLE `cost$1` (id int PRIMARY KEY); INSERT INTO `cost$1` VALUES (7);");

    // Keeps each table's route for the digest checks after all four sets have run; a name that
    // appears in several sets keeps the route of the last set.
    std::map<std::string, TableRoute> routes;
    for (int set = 1; set <= 4; ++set) {
        SCOPED_TRACE("set " + std::to_string(set));
        db::ClientDataSet list = runtest::LoadList(env.src, set, env.srcDb);
        std::vector<std::string> names = runtest::Names(list);
        ASSERT_FALSE(names.empty());
        // Cleared before each set, so that the front and back checks see only this set's run.
        env.sink.clear();
        orv::SetRunResult r;
        try {
            // Only set 1 passes refreshAfter, and together with sets 2 to 4 that makes the four
            // refreshes checked after the loop.
            r = env.run(list, set, set == 1);
        } catch (const std::exception& e) {
            // Reports the last two sink events, which tell which table the run was on when it
            // threw.
            FAIL() << e.what() << "\nlast lines: " << (env.sink.events.size() > 1 ? env.sink.events[env.sink.events.size() - 2] : "")
                   << " | " << env.sink.events.back();
        }
        EXPECT_TRUE(r.finished);
        EXPECT_TRUE(list.eof());
        EXPECT_EQ(env.sink.events.front(), "disable");
        EXPECT_EQ(env.sink.events.back(), "enable");
        // Maps the set to the memo that receives its start and finish lines.
        const int memo = orv::StartFinishMemo(set);
        for (const auto& n : names) {
            // Set 1 writes start....name; the other sets include their number, so set 2 writes
            // start 2 !....name for a table.
            EXPECT_TRUE(env.sink.has(memo, set == 1 ? "start...." + n : "start " + std::to_string(set) + " !...." + n)) << n;
            routes[n] = orv::RouteTable(orv::SetContext(set), n);
        }
        if (set == 1) {
            EXPECT_EQ(env.sink.label2, "Start 1 :12:34:56");
            EXPECT_EQ(env.sink.label3, "Finish :12:34:56");
            EXPECT_EQ(env.sink.memos[1].back(), "Finish 1 !....Finish :12:34:56");
            EXPECT_TRUE(env.sink.has(1, orv::ViewLine("v_drugs")));
            for (const char* n : {"orv_xx_2024_01", "lab01", "icd10"})
                EXPECT_TRUE(env.sink.has(1, "    " + std::string(n) +
                                                ": named like a document table of no known kind; copied as an ordinary table"))
                    << n;
            EXPECT_TRUE(env.sink.has(1, "    stat2024_01: named like a visit table but has no column year_month_id; "
                                        "copied as an ordinary table"));
            // These are the four tables given a note above (orv_xx_2024_01, lab01, icd10,
            // stat2024_01), while v_drugs is the single view.
            EXPECT_EQ(r.namedLikeDocuments, 4);
            EXPECT_EQ(r.views, 1);
        } else {
            // Outside set 1 the finish line has no Finish prefix before the time, for example
            // Finish 2 !....12:34:56.
            EXPECT_EQ(env.sink.memos[size_t(memo)].back(), "Finish " + std::to_string(set) + " !....12:34:56");
        }
        if (set == 3) {  // format B in the set-1 memo, start and finish lines in cxMemo3
            ASSERT_FALSE(env.sink.memos[1].empty());
            // The first line of set 3's format B log in memo 1 has to begin with this exact
            // prefix.
            EXPECT_EQ(env.sink.memos[1][0].rfind("1._____นำเข้า จำนวน ---> ทั้งหมด --->  ", 0), 0u) << env.sink.memos[1][0];
        }
        if (set == 4) {
            // Set 4 logs this query text, with its double space, in memo 3.
            EXPECT_TRUE(env.sink.has(3, "select * from orv_ipd_2024  limit 0,1"));
        }
    }
    EXPECT_EQ(env.refreshes, 4);  // set 1 from its tab button, and sets 2 to 4

    // Records the destination digests after the first run, to compare them with those after the
    // second.
    std::map<std::string, std::string> after;
    for (auto& [name, route] : routes) {
        // The view is skipped because it is not copied; a later check confirms that it is missing
        // on the destination.
        if (name == "v_drugs") continue;
        SCOPED_TRACE(name);
        // A name of a document kind whose table lacks the kind's columns was copied whole.
        if (route.copy == TableRoute::Copy::Document && name == "stat2024_01") route = TableRoute{};
        std::string d = env.digest(false, name, route);
        EXPECT_EQ(d, env.digest(true, name, route));
        after[name] = d;
    }
    EXPECT_EQ(env.onDst("SHOW TABLES LIKE 'v\\_drugs'"), "");
    // The Thai texts arrived as Thai (not as question marks).
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM orv_2024_01 WHERE hn = 'ทดสอบ'"), "1\n");

    // A second run of every set changes nothing (a table without a key gets its rows again: the
    // generic copy tells a row already there only by its key).
    for (int set = 1; set <= 4; ++set) {
        // The second runs do not pass refreshAfter and are only required to finish.
        db::ClientDataSet list = runtest::LoadList(env.src, set, env.srcDb);
        EXPECT_TRUE(env.run(list, set).finished);
    }
    for (const auto& [name, d] : after) {
        // price-1 has no key either, so like keyless_log it gains rows again and cannot keep its
        // digest.
        if (name != "keyless_log" && name != "price-1") {
            EXPECT_EQ(env.digest(false, name, routes[name]), d) << name;
        }
    }
}

// Google Test names may hold only letters, digits and underscores, which rules out the descriptive
// labels; the index is used instead.
INSTANTIATE_TEST_SUITE_P(Modes, SetRuns, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return "mode" + std::to_string(info.index); });

TEST(SetRun, NothingTickedWritesOnlyLabelsAndTheFinishLine) {
    RunEnv env;
    if (!env.start(kModes[0], "setrun_none")) {
        if (orvtest::ciMode()) FAIL() << "test server missing";
        GTEST_SKIP();
    }
    for (int set = 1; set <= 4; ++set) {
        db::ClientDataSet list = runtest::LoadList(env.src, set, env.srcDb);
        // Unticks every row, so the run copies nothing.
        orv::SetAllTargets(list, false);
        env.sink.clear();
        env.refreshes = 0;
        orv::SetRunResult r = env.run(list, set);
        EXPECT_EQ(r.ticked, 0);
        const int memo = orv::StartFinishMemo(set);
        // Nothing apart from the disable and enable events and the finish line may reach the sink.
        ASSERT_EQ(env.sink.events.size(), 3u) << set;  // disable, the finish line, enable
        // Memo events are recorded as memo number, a colon, then the text; for set 2, for example,
        // the finish event reads the memo number followed by :Finish 2 !....12:34:56.
        EXPECT_EQ(env.sink.events[1], std::to_string(memo) + ":Finish " +
                                          (set == 1 ? std::string("1 !....Finish :12:34:56")
                                                    : std::to_string(set) + " !....12:34:56"));
        EXPECT_EQ(env.refreshes, set == 1 ? 0 : 1);  // set 1 from cxButton1 does not refresh
    }
    // No table of any set reached the destination.
    EXPECT_EQ(env.onDst("SHOW TABLES"), "");
}

TEST(SetRun, TheRestoreStepOfAnUnknownDocumentTableLogsWhatItRaisesAndTheTableIsCopiedWhole) {
    RunEnv env;
    if (!env.start(kModes[0], "setrun_restore")) {
        if (orvtest::ciMode()) FAIL() << "test server missing";
        GTEST_SKIP();
    }
    // A table copied before it: the run's copy session is held by then, and the script must
    // still meet the sessions as the user left them.
    env.onSrc("CREATE TABLE orv_xx_2024_01 (id int PRIMARY KEY); INSERT INTO orv_xx_2024_01 VALUES (1);"
              "CREATE TABLE a_first (id int PRIMARY KEY); INSERT INTO a_first VALUES (1);");
    // Non-default session values on both connections, so any setting the run changes and fails to
    // restore shows up in sessions().
    env.dst.execute("SET time_zone = '-05:00', sql_mode = 'NO_ZERO_DATE', foreign_key_checks = 1");
    env.src.execute("SET time_zone = '+07:00'");
    // Joins the three destination settings and the source time zone with spaces, in the same order
    // as asLeft.
    auto sessions = [&] {
        db::DataPacket d = env.dst.query("SELECT @@SESSION.time_zone, @@SESSION.sql_mode, @@SESSION.foreign_key_checks");
        db::DataPacket s = env.src.query("SELECT @@SESSION.time_zone");
        return std::string(*d.value(0, 0)) + " " + std::string(*d.value(0, 1)) + " " + std::string(*d.value(0, 2)) +
               " " + std::string(*s.value(0, 0));
    };
    const std::string asLeft = "-05:00 NO_ZERO_DATE 1 +07:00";
    ASSERT_EQ(sessions(), asLeft);
    db::ClientDataSet list = runtest::LoadList(env.src, 1, env.srcDb);
    orv::SetRunHooks hooks;
    std::vector<std::string> restored;
    // Records the table, checks that the sessions are still as the user left them while the script
    // runs, then throws so the engine has to log the error and go on.
    hooks.restoreScript = [&](const std::string& t) {
        restored.push_back(t);
        EXPECT_EQ(sessions(), asLeft);
        throw std::runtime_error("boom");
    };
    orv::TSetRunEngine engine(*env.routines, env.sink, env.dstDb, hooks);
    // The run still finishes although the restore step threw.
    EXPECT_TRUE(engine.Run(list, {1, true, false}).finished);
    EXPECT_EQ(sessions(), asLeft);
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM a_first"), "1\n");
    EXPECT_EQ(restored, std::vector<std::string>{"orv_xx_2024_01"});
    // The logged error has the form Class....<exception type> error<message>.
    EXPECT_TRUE(env.sink.has(1, "Class....std::runtime_error errorboom"));
    EXPECT_TRUE(env.sink.has(1, "    orv_xx_2024_01: named like a document table of no known kind; copied as an ordinary table"));
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM orv_xx_2024_01"), "1\n");
}

TEST(SetRun, AFailingTableStopsTheRunNamingItAndASecondRunWorks) {
    RunEnv env;
    if (!env.start(kModes[0], "setrun_fail")) {
        if (orvtest::ciMode()) FAIL() << "test server missing";
        GTEST_SKIP();
    }
    // A visit row the destination refuses (its hn is taken there under a unique key).
    env.onSrc("CREATE TABLE orv_2031_01 (year_month_id int PRIMARY KEY, year_en int, month int, hn varchar(10),"
              " vn varchar(10), spclty varchar(5), count_page int, pdf longblob);"
              "INSERT INTO orv_2031_01 VALUES (1, 2031, 1, 'H1', 'V1', '01', 1, 'pdf');");
    // On the destination hn is unique and H1 is already taken by another year_month_id, so the
    // source row cannot be inserted.
    env.onDst("CREATE TABLE orv_2031_01 (year_month_id int PRIMARY KEY, year_en int, month int, hn varchar(10) UNIQUE,"
              " vn varchar(10), spclty varchar(5), count_page int, pdf longblob);"
              "INSERT INTO orv_2031_01 VALUES (9, 2031, 1, 'H1', 'V9', '01', 1, NULL);");
    db::ClientDataSet list = runtest::LoadList(env.src, 1, env.srcDb);
    // The destination's refusal reaches the caller as db::Error.
    EXPECT_THROW(env.run(list, 1), db::Error);
    ASSERT_FALSE(env.sink.memos[1].empty());
    // The last line of memo 1 names the failing table in the form error....table : followed by the
    // message.
    EXPECT_EQ(env.sink.memos[1].back().rfind("error....orv_2031_01 : ", 0), 0u) << env.sink.memos[1].back();
    for (const auto& l : env.sink.memos[1]) EXPECT_EQ(l.rfind("Finish", 0), std::string::npos) << l;
    // After a failed run the start button stays disabled and no refresh happens.
    EXPECT_FALSE(env.sink.startButton);
    EXPECT_EQ(env.refreshes, 0);

    // The same list is reused with only the failing table unticked, so the second run must finish
    // and enable the button again.
    runtest::Untick(list, "orv_2031_01");
    env.sink.clear();
    EXPECT_TRUE(env.run(list, 1).finished);
    EXPECT_TRUE(env.sink.startButton);
}

// A document table is routed by every column the source has: a kind's column a plain SELECT *
// does not show (INVISIBLE) still makes it a document table, copied with that column, as
// "SHOW COLUMNS" shows it.
TEST(SetRun, AKindColumnThatSelectStarDoesNotShowStillRoutesTheTableAsADocumentTable) {
    RunEnv env;
    if (!env.start(kModes[0], "setrun_invisible")) {
        if (orvtest::ciMode()) FAIL() << "test server missing";
        GTEST_SKIP();
    }
    struct Case {
        const char* table;
        const char* column;  // the kind's column made invisible ("" none)
    } cases[] = {{"orv_2033_03", "count_page"}, {"orv_2033_04", "pdf"}, {"orv_2033_05", ""}};
    for (const auto& c : cases) {
        // Fills seven rows from the MariaDB sequence table seq_1_to_7: row 3, for example, gets hn
        // 3, count_page 9 and a pdf of ppp.
        std::string sql = std::string("CREATE TABLE ") + c.table +
                          " (year_month_id int PRIMARY KEY, year_en varchar(4), month varchar(2), hn varchar(12),"
                          " vn varchar(25), spclty varchar(5), count_page int, pdf longblob) ENGINE=MyISAM;"
                          "INSERT INTO " + c.table + " (year_month_id, hn, count_page, pdf) SELECT seq, seq, seq * 3,"
                          " REPEAT('p', seq) FROM seq_1_to_7;";
        // An empty column name means no ALTER for that case.
        if (*c.column)
            sql += std::string("ALTER TABLE ") + c.table + " MODIFY " + c.column +
                   (std::string(c.column) == "pdf" ? " longblob" : " int") + " INVISIBLE;";
        env.onSrc(sql);
    }
    db::ClientDataSet list = runtest::LoadList(env.src, 1, env.srcDb);
    // The second run checks that a repeated copy still leaves the destination equal to the source.
    for (int run = 1; run <= 2; ++run) {
        env.sink.clear();
        ASSERT_TRUE(env.run(list, 1).finished);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.table) + ", run " + std::to_string(run));
            for (const auto& l : env.sink.memos[1]) {
                // A named-like note would mean the table was routed as an ordinary one.
                EXPECT_EQ(l.find(std::string(c.table) + ": named like"), std::string::npos) << l;
                // No memo line may hold this prefix followed by the table name.
                EXPECT_EQ(l.find(std::string("นำเข้า ") + c.table), std::string::npos) << l;
            }
            // The invisible columns are named one by one because SELECT * leaves them out.
            const std::string q = std::string("SELECT year_month_id, hn, count_page, MD5(pdf) FROM ") + c.table +
                                  " ORDER BY year_month_id";
            EXPECT_EQ(env.onDst(q), env.onSrc(q));
            // A non-empty result shows that rows really arrived, rather than both sides being
            // empty.
            EXPECT_NE(env.onDst(q), "");
        }
    }
}

TEST(SetRun, ALinkLostMidwayStopsTheRunAndTheRunAfterReconnectingCompletesTheCopy) {
    RunEnv env;
    if (!env.start(kModes[0], "setrun_link")) {
        if (orvtest::ciMode()) FAIL() << "test server missing";
        GTEST_SKIP();
    }
    db::ClientDataSet list = runtest::LoadList(env.src, 1, env.srcDb);
    // The destination session's id, used to kill that session from outside through the client.
    std::string id(env.dst.query("SELECT CONNECTION_ID()").value(0, 0).value_or(""));
    // At the twelfth pump the destination connection is killed in the middle of the run.
    env.onPump = [&] {
        if (env.pumps == 12) orvtest::mariadb(env.dstServer, "KILL CONNECTION " + id);
    };
    // Any exception is accepted, and the memo has to end with an error line.
    EXPECT_ANY_THROW(env.run(list, 1));
    ASSERT_FALSE(env.sink.memos[1].empty());
    EXPECT_EQ(env.sink.memos[1].back().rfind("error....", 0), 0u) << env.sink.memos[1].back();
    env.onPump = nullptr;
    // The destination connection is reopened and the pump hook removed before the second run,
    // which has to complete the copy.
    env.dst.open();
    env.sink.clear();
    ASSERT_TRUE(env.run(list, 1).finished);
    // drug_list is compared as a whole table through a default route, while the visit table uses
    // its name-only set 1 route.
    EXPECT_EQ(env.digest(false, "drug_list", {}), env.digest(true, "drug_list", {}));
    TableRoute visit = orv::RouteTable(orv::RouteContext::Set1, "orv_2024_01");
    EXPECT_EQ(env.digest(false, "orv_2024_01", visit), env.digest(true, "orv_2024_01", visit));
}

TEST(TableRouting, OneRuleForTheSetsAndTheQueryLimitWindow) {
    using C = TableRoute::Copy;
    using orv::RouteContext;
    struct Case {
        RouteContext ctx;
        const char* name;
        C copy;
        DocumentKind kind;  // document copies
        int page;
    };
    // Short aliases for the five routing contexts used in the table of cases.
    const auto S1 = RouteContext::Set1, Q = RouteContext::QueryLimit, S2 = RouteContext::Set2,
               S3 = RouteContext::Set3, S4 = RouteContext::Set4;
    const auto V = DocumentKind::Visit;
    // For generic cases kind and page are placeholders that the loop never reads.
    const Case cases[] = {
        {S1, "orv_2024_01", C::Document, V, 50},
        {S1, "orv_ip_2024_01", C::Document, DocumentKind::Ip, 3},
        {S1, "ORV_IP_2024_01", C::Document, DocumentKind::Ip, 3},
        {S1, "orv_ot_2024_01", C::Document, DocumentKind::Ot, 50},
        {S1, "orv_op_2024_01", C::Document, DocumentKind::Op, 50},
        {S1, "orv_hn_data", C::Generic, V, 0},     // no kind of set 1: copied whole
        {S1, "orv_xx_2024_01", C::Generic, V, 0},
        {S1, "lab01", C::Generic, V, 0},    // five characters: the pair is one character
        {S1, "icd10", C::Generic, V, 0},
        {S1, "ab12", C::Generic, V, 0},
        {S1, "drug$1", C::Generic, V, 0},         // "$1" is no pair of digits
        {S1, "drug-1", C::Generic, V, 0},
        {S1, "drug+1", C::Generic, V, 0},
        {S1, "orv_2024_1", C::Generic, V, 0},
        {S1, "drug_list", C::Generic, V, 0},
        {S1, "ข้อมูลแพทย์", C::Generic, V, 0},
        {S1, "ตาราip01", C::Document, DocumentKind::Ip, 3},  // the fifth and sixth characters, not bytes
        {S1, "ตารางยา01", C::Generic, V, 0},
        {S1, "\xB5\xD2\xC3\xD2ip01", C::Document, DocumentKind::Ip, 3},  // tis620: one byte a letter
        {Q, "orv_2024_01", C::Document, V, 5},
        {Q, "orv_ip_2024_01", C::Document, DocumentKind::Ip, 2},
        {Q, "orv_ot_2024_01", C::Document, DocumentKind::Ot, 10},
        {Q, "orv_op_2024_01", C::Document, DocumentKind::Op, 10},
        {Q, "orv_hn_data", C::Generic, V, 0},
        {Q, "drug-1", C::Generic, V, 0},
        {S2, "orv_hn_data", C::Document, DocumentKind::Hn, 3},
        {S2, "orv_hn_2567_01", C::Document, DocumentKind::Hn, 3},
        {S3, "orv_2024_01x", C::Generic, V, 0},
        {S3, "serial", C::Generic, V, 0},
        {S4, "orv_ipd_2024_01", C::Document, DocumentKind::Ipd, 1},
        {S4, "ORV_IPD_2024_01", C::Document, DocumentKind::Ipd, 1},
        {S4, "orv_ipd", C::Document, DocumentKind::Ipd, 1},
        {S4, "orv_ipd_category", C::Generic, V, 0},
        {S4, "ORV_IPD_AUDIT", C::Generic, V, 0},
        {S4, "orv_ipd_doctor_order_stat", C::Generic, V, 0},
        {S4, "orv_ipt_2024", C::Generic, V, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in context " + std::to_string(int(c.ctx)));
        // The third argument is the skip existing records flag, which the overwrite checks below
        // also pass explicitly.
        TableRoute r = orv::RouteTable(c.ctx, c.name, true);
        ASSERT_EQ(r.copy, c.copy);
        if (c.copy != C::Document) continue;
        EXPECT_EQ(r.document.kind, c.kind);
        EXPECT_EQ(r.document.pageSize, c.page);
        // Every document route uses the grouped existence query, whatever the context.
        EXPECT_EQ(r.existence, orv::ExistenceQuery::Grouped);
        // The pdf guard is set only for set 1 and the query window.
        EXPECT_EQ(r.document.guardPdf, c.ctx == S1 || c.ctx == Q);
        // In the window, non-visit kinds copy only image; an empty list means the kind's own
        // blobs, as the digest above reads them.
        const bool imageOnly = c.ctx == Q && c.kind != V;
        EXPECT_EQ(r.document.blobs, imageOnly ? std::vector<std::string>{"image"} : std::vector<std::string>{});
    }
    // Existence text and log format of the generic copies.
    EXPECT_EQ(orv::RouteTable(S1, "drug_list").existence, orv::ExistenceQuery::Ungrouped);
    EXPECT_EQ(orv::RouteTable(Q, "drug_list").existence, orv::ExistenceQuery::Ungrouped);
    EXPECT_EQ(orv::RouteTable(S3, "serial").format, orv::GenericLogFormat::B);
    EXPECT_EQ(orv::RouteTable(S4, "orv_ipd_audit").format, orv::GenericLogFormat::A);
    EXPECT_EQ(orv::RouteTable(S3, "serial").existence, orv::ExistenceQuery::Grouped);
    // Overwriting visit rows: set 1 only while "skip existing records" is unticked; the window always.
    EXPECT_FALSE(orv::RouteTable(S1, "orv_2024_01", true).document.overwriteExisting);
    EXPECT_TRUE(orv::RouteTable(S1, "orv_2024_01", false).document.overwriteExisting);
    EXPECT_TRUE(orv::RouteTable(Q, "orv_2024_01", true).document.overwriteExisting);
    // The query window puts the row position in its label.
    EXPECT_TRUE(orv::RouteTable(Q, "orv_2024_01").document.rowPositionInLabel);
}

TEST(TableRouting, ADocumentKindOnlyForATableWithItsColumns) {
    using C = TableRoute::Copy;
    using orv::RouteContext;
    using Cols = std::vector<std::string>;
    // The upper-case YEAR_MONTH_ID checks that column names are matched without regard to case.
    const Cols visit = {"YEAR_MONTH_ID", "year_en", "month", "hn", "vn", "spclty", "count_page", "pdf"};
    const Cols ipd = {"year_month_id", "year_en", "month", "hn", "an", "category_id", "spclty", "count_page"};
    const Cols hn = {"hn_data_id", "year_en", "hn", "date_regis", "birthday", "count_page", "image", "pdf"};
    const Cols ip = {"year_month_id", "year_en", "month", "hn", "an", "category_id", "spclty", "count_page", "image"};
    struct Case {
        RouteContext ctx;
        const char* name;
        Cols columns;
        C copy;
        const char* note;  // "" none
    } cases[] = {
        {RouteContext::Set1, "orv_2024_01", visit, C::Document, ""},  // names compare without case
        {RouteContext::Set1, "orv_2024_01", Cols(visit.begin(), visit.end() - 1), C::Generic,
         "    orv_2024_01: named like a visit table but has no column pdf; copied as an ordinary table"},
        {RouteContext::Set1, "stat2024_01", {"id", "hn"}, C::Generic,
         "    stat2024_01: named like a visit table but has no column year_month_id; copied as an ordinary table"},
        {RouteContext::Set1, "lab01", {"id"}, C::Generic,
         "    lab01: named like a document table of no known kind; copied as an ordinary table"},
        {RouteContext::Set1, "drug_list", {"id"}, C::Generic, ""},
        {RouteContext::Set1, "orv_ip_2024_01", ip, C::Generic,  // set 1 copies the ip kind's pdf too
         "    orv_ip_2024_01: named like an ip table but has no column pdf; copied as an ordinary table"},
        {RouteContext::QueryLimit, "orv_ip_2024_01", ip, C::Document, ""},  // the window copies the image only
        {RouteContext::Set2, "orv_hn_2567", hn, C::Document, ""},          // an older hn table lacks spclty
        {RouteContext::Set2, "orv_hn_note", {"id", "hn"}, C::Generic,
         "    orv_hn_note: named like an hn table but has no column hn_data_id; copied as an ordinary table"},
        {RouteContext::Set4, "orv_ipd_2024", ipd, C::Document, ""},        // an ipd table without pdf
        {RouteContext::Set4, "orv_ipd_broken", {"id"}, C::Generic,
         "    orv_ipd_broken: named like an ipd table but has no column year_month_id; copied as an ordinary table"},
    };
    // Uses the overload that takes the table's columns, which adds a note when the name suggests a
    // kind the columns do not support.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableRoute r = orv::RouteTable(c.ctx, c.name, c.columns);
        EXPECT_EQ(r.copy, c.copy);
        // The note is empty both for a matching document table and for a plain name such as
        // drug_list.
        EXPECT_EQ(r.note, c.note);
        // Generic routes outside set 1 are expected to use the grouped existence query.
        if (r.copy == C::Generic && c.ctx != RouteContext::Set1) {
            EXPECT_EQ(r.existence, orv::ExistenceQuery::Grouped);
        }
    }
}

}  // namespace
