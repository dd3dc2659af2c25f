// The set runs under faults: the four sets, one after the other as the daily timers run them, over
// a source holding every family of tables, with one fault on the source's or the destination's
// link per run, or the working folder's disk full; and another writer changing the rows of the
// tables a run reads.
#include "app/setrun.h"
#include "app/tablelists.h"
#include "tests/soak/soak.h"
#include "tests/support/dbparams.h"

#include <atomic>
#include <thread>

namespace {

using orvtest::FaultProxy;

struct NullSink : orv::SetRunSink {
    std::vector<std::string> lines;
    void tableName(const std::string&) override {}
    void pageText(const std::string&) override {}
    void rowText(const std::string&) override {}
    void progressMax(int64_t) override {}
    void progressPosition(int64_t) override {}
    void memoLine(int, const std::string& line) override { lines.push_back(line); }
    void startLabel(const std::string&) override {}
    void finishLabel(const std::string&) override {}
    void startEnabled(bool) override {}
};

// Runs sets 1 to 4 over fresh connections through the given addresses.
soak::Attempt runSets(unsigned timeoutSeconds, const orvtest::ServerAddress& src, const std::string& srcDb, const orvtest::ServerAddress& dst,
                      const std::string& dstDb, const std::function<void()>& onPump = {}) {
    NullSink sink;
    soak::Attempt a = soak::guarded([&] {
        db::Connection s(soak::linkParams(timeoutSeconds, src, srcDb)), d(soak::linkParams(timeoutSeconds, dst, dstDb));
        s.open();
        d.open();
        TSqlRoutines routines(s, d, [&] {
            if (onPump) onPump();
        });
        for (int set = 1; set <= 4; ++set) {
            db::ClientDataSet list(orv::LoadTableList(s, set, srcDb));
            orv::SetRunHooks hooks;
            hooks.clock = [] { return std::string("12:00:00"); };
            orv::TSetRunEngine engine(routines, sink, dstDb, hooks);
            if (!engine.Run(list, {set, true, false}).finished) throw std::runtime_error("set " + std::to_string(set) + " did not finish");
        }
    });
    if (!a.ok && !sink.lines.empty()) a.message += " | last line: " + sink.lines.back();
    return a;
}

struct SetRunScenario : soak::Scenario {
    orvtest::ServerAddress srcServer = orvtest::sourceServer(), dstServer = orvtest::destServer();
    std::string srcDb, dstDb;
    std::unique_ptr<FaultProxy> srcLink, dstLink;
    soak::RowsByTable good;  // the fault-free run's rows

    bool start() {
        if (!srcServer.present() || !dstServer.present()) return false;
        srcDb = orvtest::createDatabase(srcServer, "soakset", "tis620");
        dstDb = orvtest::createDatabase(dstServer, "soakset", "tis620");
        orvtest::mariadb(srcServer, orvtest::readFile(orvtest::fixturePath("schema_orv_families.sql")), srcDb);
        srcLink = std::make_unique<FaultProxy>(srcServer);
        dstLink = std::make_unique<FaultProxy>(dstServer);
        if (!srcLink->start() || !dstLink->start()) return false;
        links = {{"source", srcLink.get()}, {"destination", dstLink.get()}};
        return true;
    }
    ~SetRunScenario() override {
        if (!srcDb.empty()) orvtest::dropDatabase(srcServer, srcDb);
        if (!dstDb.empty()) orvtest::dropDatabase(dstServer, dstDb);
    }
    void reset() override {
        orvtest::mariadb(dstServer, "DROP DATABASE IF EXISTS `" + dstDb + "`; CREATE DATABASE `" + dstDb + "` CHARACTER SET tis620");
    }
    soak::Attempt run() override { return runSets(timeoutSeconds, srcLink->address(), srcDb, dstLink->address(), dstDb); }
    std::string outcome() override { return soak::tablesState(dstServer, dstDb); }
    void learn() override { good = soak::rowsByTable(dstServer, dstDb); }
    // Every row the destination holds is a row of the fault-free copy, whole (a document row
    // with all its blobs), and no row is there twice that the fault-free copy has once.
    std::string damage() override { return soak::rowsBeyond(dstServer, dstDb, good); }
    // The working folder full while a table's CREATE TABLE text is kept.
    uint64_t diskBytes() override { return soak::largestCreateText(srcServer, srcDb, soak::baseTables(srcServer, srcDb)); }
};

TEST(SetRunSoak, EveryFaultFailsCleanlyOrCopiesAllAndASecondRunCompletes) {
    SetRunScenario sc;
    ORV_REQUIRE_SERVER(sc.srcServer);
    ORV_REQUIRE_SERVER(sc.dstServer);
    ASSERT_TRUE(sc.start());
    soak::runSoak("set runs 1-4", sc, 3);
}

// Set 1 while another writer changes two of its tables, an InnoDB one and a MyISAM one: the
// InnoDB copy holds a state its table really had. A MyISAM table has no snapshot and the copy
// takes no lock on it (that would stop the hospital's writers for the whole copy): its copy mixes
// the moments of its chunks, which the line printed at the end counts.
TEST(SetRunSoak, ACopyHoldsAStateItsTableHadWhileAnotherWriterChangesIt) {
    const orvtest::ServerAddress srcServer = orvtest::sourceServer(), dstServer = orvtest::destServer();
    ORV_REQUIRE_SERVER(srcServer);
    ORV_REQUIRE_SERVER(dstServer);
    const std::string srcDb = orvtest::createDatabase(srcServer, "soakwr", "tis620");
    const int rows = 20000;
    const uint64_t base = orvtest::soakBaseSeed();
    const int runs = orvtest::soakRuns(2);
    int equal = 0, writes = 0, myisamMixed = 0;
    for (int i = 0; i < runs; ++i) {
        const uint64_t seed = base + uint64_t(i);
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string dstDb = orvtest::createDatabase(dstServer, "soakwr", "tis620");
        soak::ConcurrentWriter::create(srcServer, srcDb, "acct_innodb", rows, "InnoDB");
        soak::ConcurrentWriter::create(srcServer, srcDb, "acct_myisam", rows, "MyISAM");
        soak::ConcurrentWriter w1(srcServer, srcDb, "acct_innodb", rows, true, seed);
        soak::ConcurrentWriter w2(srcServer, srcDb, "acct_myisam", rows, false, seed + 1);
        w1.start();
        w2.start();
        soak::Attempt a = runSets(60, srcServer, srcDb, dstServer, dstDb);
        w1.stop();
        w2.stop();
        EXPECT_TRUE(a.ok) << a.message;
        EXPECT_EQ(w1.error() + w2.error(), "");
        EXPECT_GT(w1.statements(), 0);
        EXPECT_GT(w2.statements(), 0);
        writes += w1.statements() + w2.statements();
        for (const char* t : {"acct_innodb", "acct_myisam"}) {
            EXPECT_EQ(soak::ConcurrentWriter::check(srcServer, srcDb, t, rows), "");
            std::string d = soak::ConcurrentWriter::check(dstServer, dstDb, t, rows);
            if (std::string(t) == "acct_innodb") EXPECT_EQ(d, "");
            else myisamMixed += !d.empty();
            equal += d.empty();
        }
        orvtest::dropDatabase(dstServer, dstDb);
    }
    orvtest::dropDatabase(srcServer, srcDb);
    std::printf("soak | set 1 with another writer | runs %d | writes %d | tables copied in a state they had %d of %d | "
                "MyISAM copies mixing moments %d |\n", runs, writes, equal, 2 * runs, myisamMixed);
}

}  // namespace
