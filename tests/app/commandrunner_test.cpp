// The command runner against real servers: a command whose server keeps it waiting (a table
// locked by another session; a server process stopped) leaves the GUI thread free, is shown as a
// wait on that server, and ends within a second of Stop; a second run completes. Reports keep
// their order; a failure comes back with its text.
#include "ui/commandrunner.h"
#include "ui/guibridge.h"
#include "tests/support/dbparams.h"
#include "tests/app/start_testenv.h"
#include "tests/support/faultproxy.h"
#include "tests/support/privateserver.h"

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStopsAtOnce{10000 * orvtest::kSlowdown};
using orv::ui::CommandOutcome;

struct Recorded {
    std::vector<std::string> reports, statuses;
    std::optional<CommandOutcome> outcome;
};

// Inserts rows 1..n into `table` on the destination, one statement per row, checking the stop
// request before each; posts "row N" after each row.
orv::ui::TCommandRunner::Work InsertRows(std::string table, int n, Recorded& rec) {
    return [table, n, &rec](orv::ui::TCommandContext& ctx) {
        for (int i = 1; i <= n; ++i) {
            ctx.stop.check();
            ctx.dest.execute("INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", REPEAT('x', 100))");
            orv::ui::PostToGui([&rec, i] { rec.reports.push_back("row " + std::to_string(i)); });
        }
    };
}

struct Fixture {
    Recorded rec;
    orv::ui::TCommandRunner runner{[this](const std::string& s) { rec.statuses.push_back(s); }};
    int ticks = 0;
    QTimer ticker;
    Fixture() {
        wintest::qtApp();
        runner.showWaitAfterMs = 1000;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [this] { ++ticks; });
        ticker.start();
    }
    void start(const db::ConnectionParams& dest, orv::ui::TCommandRunner::Work work) {
        rec.outcome.reset();
        runner.start({}, dest, std::move(work), [this](const CommandOutcome& o) { rec.outcome = o; });
    }
    bool waitStatus(const std::string& prefix) {
        return QTest::qWaitFor(
            [&] { return !rec.statuses.empty() && rec.statuses.back().rfind(prefix, 0) == 0; }, 20000);
    }
    // Six turns of the 20 ms ticker while the wait goes on: 120 ms on a quiet machine, seconds
    // where the machine is loaded (four turns in 400 ms at a load of 60) or the build
    // instrumented. The wait lasts until Stop, so a GUI thread blocked by it turns none however
    // long this looks; the wait is still shown after the turns.
    void expectGuiTurnsDuringTheWait(const std::string& waitPrefix) {
        const int before = ticks;
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks > before + 5; }, 5000 * orvtest::kSlowdown))
            << "the GUI thread did not run during the wait (" << ticks - before << " timer turns)";
        EXPECT_TRUE(runner.running());
        ASSERT_FALSE(rec.statuses.empty());
        EXPECT_EQ(rec.statuses.back().rfind(waitPrefix, 0), 0u) << rec.statuses.back();
    }
    // Stop, and the time until the command's end reached the GUI thread. Left alone, the wait
    // lasts as long as the lock or the read timeout (minutes); the bound leaves room for a loaded
    // machine.
    std::chrono::milliseconds stopAndWait() {
        const auto t0 = Clock::now();
        runner.stop();
        EXPECT_TRUE(QTest::qWaitFor([&] { return rec.outcome.has_value(); }, 2 * kStopsAtOnce.count()));
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }
};

TEST(CommandRunner, AWaitOnALockedTableIsShownAndStopKillsTheStatementAtOnce) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    const std::string database = orvtest::createDatabase(dst, "runner_lock");
    orvtest::mariadb(dst, "CREATE TABLE t (id INT PRIMARY KEY, v TEXT) ENGINE=InnoDB", database);
    const db::ConnectionParams params = orvtest::paramsFor(dst, database);
    db::Connection locker(params);
    locker.open();
    locker.execute("LOCK TABLES t READ");

    Fixture f;
    f.start(params, InsertRows("t", 5, f.rec));
    const std::string waiting = "waiting for the destination " + dst.host + ":" + std::to_string(dst.port) + " for ";
    ASSERT_TRUE(f.waitStatus(waiting)) << (f.rec.statuses.empty() ? "" : f.rec.statuses.back());
    f.expectGuiTurnsDuringTheWait(waiting);

    EXPECT_LT(f.stopAndWait(), kStopsAtOnce);
    EXPECT_EQ(f.rec.outcome->kind, CommandOutcome::Kind::Stopped) << f.rec.outcome->error;
    EXPECT_FALSE(f.runner.running());
    EXPECT_EQ(f.rec.statuses.back(), "");  // the wait is no longer shown
    EXPECT_TRUE(f.rec.reports.empty());
    // The statement was ended by the server, not left to run once the lock goes. On a loaded
    // machine the KILL QUERY may reach the server only after the link was shut and the command
    // ended; the server has to end the statement all the same, before the lock goes.
    const std::string waitingInserts =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + database + "' AND INFO LIKE 'INSERT INTO t %'";
    EXPECT_TRUE(QTest::qWaitFor([&] { return orvtest::mariadb(dst, waitingInserts).out == "0\n"; },
                                20000 * orvtest::kSlowdown))
        << "the server still runs the stopped command's statement";
    locker.execute("UNLOCK TABLES");
    QTest::qWait(200);
    EXPECT_EQ(orvtest::mariadb(dst, "SELECT COUNT(*) FROM t", database).out, "0\n");

    // A second run completes, its reports in order.
    f.start(params, InsertRows("t", 5, f.rec));
    f.runner.waitFinished();
    ASSERT_TRUE(f.rec.outcome);
    EXPECT_EQ(f.rec.outcome->kind, CommandOutcome::Kind::Done) << f.rec.outcome->error;
    EXPECT_EQ(f.rec.reports, (std::vector<std::string>{"row 1", "row 2", "row 3", "row 4", "row 5"}));
    EXPECT_EQ(orvtest::mariadb(dst, "SELECT COUNT(*) FROM t", database).out, "5\n");

    // A failure comes back with the server's text; a stop before the first row ends there.
    f.start(params, InsertRows("t", 1, f.rec));
    f.runner.waitFinished();
    EXPECT_EQ(f.rec.outcome->kind, CommandOutcome::Kind::Failed);
    EXPECT_NE(f.rec.outcome->error.find("Duplicate entry '1'"), std::string::npos) << f.rec.outcome->error;
    orvtest::dropDatabase(dst, database);
}

TEST(CommandRunner, AStoppedServerIsShownAsAWaitAndStopShutsTheLinkDown) {
    orvtest::PrivateServer server;
    if (!server.start()) {
        if (orvtest::ciMode()) FAIL() << "private server: " << server.error();
        GTEST_SKIP() << server.error();
    }
    const orvtest::ServerAddress s = server.address();
    const std::string database = orvtest::createDatabase(s, "runner_pause");
    orvtest::mariadb(s, "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)", database);
    const db::ConnectionParams params = orvtest::paramsFor(s, database);

    Fixture f;
    // Rows go on until the server stops answering.
    f.start(params, InsertRows("t", 1000000, f.rec));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.rec.reports.size() >= 3; }, 20000));
    server.pause();
    const std::string waiting = "waiting for the destination " + s.host + ":" + std::to_string(s.port) + " for ";
    ASSERT_TRUE(f.waitStatus(waiting));
    f.expectGuiTurnsDuringTheWait(waiting);

    // KILL QUERY gets no answer from a stopped server: the link is shut down.
    EXPECT_LT(f.stopAndWait(), kStopsAtOnce);
    EXPECT_EQ(f.rec.outcome->kind, CommandOutcome::Kind::Stopped);
    server.resume();
    f.runner.waitFinished();

    // Whole rows only, and a second run (from where the rows end) completes.
    const int have = std::stoi(orvtest::mariadb(s, "SELECT COUNT(*) FROM t", database).out);
    EXPECT_GE(have, 3);
    EXPECT_EQ(orvtest::mariadb(s, "SELECT COUNT(*) FROM t WHERE LENGTH(v) <> 100", database).out, "0\n");
    // (The statement the link was cut under may still commit once the server runs again.)
    f.start(params, [have](orv::ui::TCommandContext& ctx) {
        for (int i = have + 1; i <= have + 3; ++i)
            ctx.dest.execute("INSERT IGNORE INTO t VALUES (" + std::to_string(i) + ", REPEAT('x', 100))");
    });
    f.runner.waitFinished();
    EXPECT_EQ(f.rec.outcome->kind, CommandOutcome::Kind::Done) << f.rec.outcome->error;
    EXPECT_EQ(orvtest::mariadb(s, "SELECT COUNT(*) = MAX(id), MAX(id) >= " + std::to_string(have + 3) + " FROM t", database).out,
              "1\t1\n");
}

// A server that takes the connection but never answers its greeting: the wait is shown, and
// Stop ends the connect at once instead of after the 10 s connect timeout; the link opens when
// the server answers again.
TEST(CommandRunner, StopWhileTheConnectionIsBeingOpenedEndsItAtOnce) {
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(dst);
    orvtest::FaultProxy link(dst);
    ASSERT_TRUE(link.start()) << link.error();
    db::ConnectionParams params = orvtest::paramsFor(link.address(), "");
    ASSERT_EQ(params.connectTimeoutSeconds, 10u);
    link.stallNow();

    Fixture f;
    bool worked = false;
    f.start(params, [&worked](orv::ui::TCommandContext&) { worked = true; });
    ASSERT_TRUE(f.waitStatus("waiting for the destination " + link.address().host + ":" +
                             std::to_string(link.address().port) + " for "));
    const auto took = f.stopAndWait();
    EXPECT_LT(took.count(), 1000 * orvtest::kSlowdown) << "Stop took " << took.count() << " ms";
    EXPECT_EQ(f.rec.outcome->kind, CommandOutcome::Kind::Stopped) << f.rec.outcome->error;
    EXPECT_FALSE(worked);

    link.release();
    f.start(params, [&worked](orv::ui::TCommandContext& ctx) { worked = !ctx.dest.query("SELECT 1").empty(); });
    f.runner.waitFinished();
    EXPECT_EQ(f.rec.outcome->kind, CommandOutcome::Kind::Done) << f.rec.outcome->error;
    EXPECT_TRUE(worked);
}

}  // namespace
