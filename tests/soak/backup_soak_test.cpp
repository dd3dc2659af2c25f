// The backup and the restore under faults: one fault per run on the server's link (the nine
// workers' links and the command's own) or the working folder's disk filling up; the backup
// judged by the 7z program's listing and test of the archive, the restore by the tables'
// checksums; and a backup while another writer changes the rows being dumped.
#include "backup/backupcommand.h"
#include "backup/restorecommand.h"
#include "tests/backup/backup_test_util.h"
#include "tests/soak/soak.h"

#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

using namespace orv::backup;
using orvtest::FaultProxy;

// More tables than workers: a large InnoDB table, a MyISAM one, blobs of every byte value, Thai
// text in tis620, a keyless table, a digit-named master table and a view.
void makeFixture(const orvtest::ServerAddress& s, const std::string& db) {
    // SET NAMES utf8mb4 makes the server read the Thai literals as UTF-8 and store them in the
    // tis620 column of thai. The seq_1_to_N tables come from MariaDB's Sequence engine, so big
    // gets 20000 rows and visits 5000. The two rows of keyless are identical, so only a dump that
    // keeps duplicates gives the table back as it was.
    std::string sql = "SET NAMES utf8mb4;"
        "CREATE TABLE big (id int PRIMARY KEY, v varchar(100), d decimal(20,6)) ENGINE=InnoDB;"
        "INSERT INTO big SELECT seq, CONCAT('แถว ', seq), seq/7 FROM seq_1_to_20000;"
        "CREATE TABLE visits (id int PRIMARY KEY, hn varchar(12), at datetime(6)) ENGINE=MyISAM;"
        "INSERT INTO visits SELECT seq, LPAD(seq, 7, '0'), '2024-02-29 23:59:59.000001' FROM seq_1_to_5000;"
        "CREATE TABLE blobs (id int PRIMARY KEY, b longblob);"
        "INSERT INTO blobs SELECT seq, RANDOM_BYTES(1000) FROM seq_1_to_300;"
        "CREATE TABLE thai (id int PRIMARY KEY, t varchar(100) CHARACTER SET tis620);"
        "INSERT INTO thai VALUES (1, 'ผู้ป่วยใน'), (2, 'ก');"
        "CREATE TABLE keyless (at datetime, m varchar(20)) ENGINE=MyISAM;"
        "INSERT INTO keyless VALUES ('2024-01-01 00:00:00', 'a'), ('2024-01-01 00:00:00', 'a');"
        "CREATE TABLE lab01 (id int PRIMARY KEY); INSERT INTO lab01 VALUES (1), (2);"
        "CREATE VIEW v_thai AS SELECT id, t FROM thai;";
    // Six one-row tables bring the base tables to twelve, plus the view; for example i = 3 adds
    // CREATE TABLE t3 (a int PRIMARY KEY) holding the single row 3.
    for (int i = 1; i <= 6; ++i)
        sql += "CREATE TABLE t" + std::to_string(i) + " (a int PRIMARY KEY); INSERT INTO t" + std::to_string(i) +
               " VALUES (" + std::to_string(i) + ");";
    orvtest::mariadb(s, sql, db);
}

// Members are built in declaration order, so archiver and rec exist before cmd takes references to
// them; moving cmd above them would hand it unbuilt objects. A fresh BackupRun per attempt means
// rec.finished holds only this run's endings.
struct BackupRun {
    btest::BackupRecorder rec;
    T7zArchiver archiver;
    TBackupCommand cmd{archiver, rec};
    db::Connection my;
    // A throw inside Start or Wait becomes the not-ok Attempt that guarded returns, and it is
    // passed on unchanged; otherwise success needs one Done result, and the result's message
    // travels with the verdict.
    soak::Attempt go(const TBackupSettings& st) {
        soak::Attempt a = soak::guarded([&] {
            cmd.Start(st, my);
            cmd.Wait();
        });
        if (!a.ok) return a;
        // Zero endings, or two such as a failure followed by a Done, both count as a failed run
        // even if the last one is Done.
        if (rec.finished.size() != 1) return {false, "the backup ended " + std::to_string(rec.finished.size()) + " times"};
        const TBackupResult& r = rec.finished.back();
        return {r.kind == TBackupResult::Done, r.message};
    }
};

// The 7z program's view of an archive: its test, then every entry's path and the CRC of its
// text without its comment lines (a dump names the time it was made).
std::string archiveListing(const std::string& zip) {
    struct stat st;
    // A missing file gives a fixed text instead of an error, so the outcome of a run that left no
    // archive can still be compared.
    if (::stat(zip.c_str(), &st) != 0) return "no archive";
    std::string out = ztest::sevenZip({"t", zip}).exitCode == 0 ? "7z t ok\n" : "7z t FAILED\n";
    const std::string into = ztest::scratch("listing");
    // The archive is unpacked into a scratch folder so each entry's text can be read and hashed
    // below.
    ztest::sevenZip({"x", "-y", "-o" + into, zip});
    ztest::SltListing l = ztest::listSlt(zip);
    for (auto& e : l.entries) {
        std::string text;
        // rfind with position 0 only tests the prefix, so a line "-- x" is dropped while "--x" or
        // " -- x" stays.
        for (const auto& line : orvtest::lines(orvtest::readFile(into + "/" + e["Path"])))
            if (line.rfind("-- ", 0) != 0) text += line + "\n";
        // One line per entry, path then CRC, so two listings match only when the entries, their
        // order and their texts agree.
        out += e["Path"] + " " + std::to_string(ztest::crc32Of(text)) + "\n";
    }
    // Removing the folder keeps a later listing from reading files left by this one.
    orvtest::run({"rm", "-rf", into});
    return out;
}

struct BackupScenario : soak::Scenario {
    orvtest::ServerAddress server = orvtest::sourceServer();
    std::string db, dir, temp, zip, oldArchive;
    std::unique_ptr<FaultProxy> link;

    // The earlier archive is made with lab01 renamed to lab01_later, so it names a table that no
    // later complete backup contains, and any replacement of it shows in the listing. This first
    // backup already goes through the proxy, because settings() uses the proxy's address.
    bool start() {
        if (!server.present()) return false;
        db = orvtest::createDatabase(server, "soakbk", "tis620");
        makeFixture(server, db);
        dir = ztest::scratch("soakbk");
        temp = ztest::scratch("soakbktemp");
        zip = dir + "/backup_" + db + "_by_orv.7z";
        link = std::make_unique<FaultProxy>(server);
        if (!link->start()) return false;
        links = {{"source", link.get()}};
        // An earlier day's archive, without the table added since: a failed run must leave it.
        orvtest::mariadb(server, "RENAME TABLE lab01 TO lab01_later", db);
        BackupRun run;
        if (!run.go(settings()).ok) return false;
        orvtest::mariadb(server, "RENAME TABLE lab01_later TO lab01", db);
        oldArchive = orvtest::readFile(zip);
        // An empty earlier archive would make "unchanged" and "missing" look alike, so start fails
        // instead.
        return !oldArchive.empty();
    }
    ~BackupScenario() override {
        if (!db.empty()) orvtest::dropDatabase(server, db);
    }
    // Built anew for each run, so every backup connects through the proxy to the scenario's
    // database and writes the same zip path.
    TBackupSettings settings() {
        TBackupSettings st;
        st.source = soak::linkParams(*this, link->address(), db);
        st.zipFileName = zip;
        st.tempDir = temp;
        st.computer = "soak [auto]";
        st.dumper = MakeDbDumper;
        return st;
    }
    // Writing the earlier archive back also undoes a successful run's new archive, so every run
    // starts from the same file.
    void reset() override { orvtest::writeFile(zip, oldArchive); }
    soak::Attempt run() override {
        BackupRun r;
        return r.go(settings());
    }
    std::string outcome() override { return archiveListing(zip); }
    // A failed backup leaves the earlier archive as it was (or the whole new one).
    std::string damage() override {
        // An untouched archive is no damage; a changed one must match, entry for entry, the
        // listing of the fault-free run recorded by learn, and anything else is reported with its
        // listing.
        if (orvtest::readFile(zip) == oldArchive) return {};
        return archiveListing(zip) == expected ? std::string() : "the archive was replaced by another: " + archiveListing(zip);
    }
    void learn() override {
        expected = archiveListing(zip);
        struct stat st;
        // A missing archive gives size 0, which diskBytes then returns.
        archiveSize = ::stat(zip.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    uint64_t diskBytes() override { return archiveSize; }
    std::string expected;
    uint64_t archiveSize = 0;
};

TEST(BackupSoak, EveryFaultFailsCleanlyKeepingTheEarlierArchiveOrBacksUpAllAndASecondRunCompletes) {
    BackupScenario sc;
    ORV_REQUIRE_SERVER(sc.server);
    ORV_REQUIRE_PEER("7z");
    ASSERT_TRUE(sc.start());
    soak::runSoak("backup", sc, 3);
}

// A backup while another writer changes an InnoDB and a MyISAM table: each table's dump, loaded
// by the mariadb client, holds a state its table really had (one statement reads each table).
TEST(BackupSoak, EachDumpHoldsAStateItsTableHadWhileAnotherWriterChangesIt) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    ORV_REQUIRE_PEER("mariadb");
    // One database is changed by the writers while it is dumped; the second receives each dump so
    // its content can be checked.
    const std::string db = orvtest::createDatabase(s, "soakbkw");
    const std::string check = orvtest::createDatabase(s, "soakbkwc");
    const int rows = 20000;
    const uint64_t base = orvtest::soakBaseSeed();
    const int runs = orvtest::soakRuns(2);
    int equal = 0, writes = 0;
    for (int i = 0; i < runs; ++i) {
        // Run i uses base + i and w2 takes the next seed, so the two writers draw different
        // sequences and a failing run can be repeated from the seed in the trace.
        const uint64_t seed = base + uint64_t(i);
        SCOPED_TRACE("seed " + std::to_string(seed));
        soak::ConcurrentWriter::create(s, db, "acct_innodb", rows, "InnoDB");
        soak::ConcurrentWriter::create(s, db, "acct_myisam", rows, "MyISAM");
        soak::ConcurrentWriter w1(s, db, "acct_innodb", rows, true, seed);
        soak::ConcurrentWriter w2(s, db, "acct_myisam", rows, false, seed + 1);
        const std::string dir = ztest::scratch("soakbkw");
        TBackupSettings st;
        st.source = orvtest::paramsFor(s, db);
        st.zipFileName = dir + "/b.7z";
        st.tempDir = dir;
        st.computer = "soak [auto]";
        st.dumper = MakeDbDumper;
        // The writers start before the backup and stop only after Wait has returned, so their
        // writes overlap the whole dump.
        w1.start();
        w2.start();
        BackupRun run;
        soak::Attempt a = run.go(st);
        w1.stop();
        w2.stop();
        // The assertions come after both writers are stopped, so a failed backup never leaves a
        // writer running.
        ASSERT_TRUE(a.ok) << a.message;
        EXPECT_EQ(w1.error() + w2.error(), "");
        writes += w1.statements() + w2.statements();
        const std::string into = ztest::scratch("soakbkwx");
        ASSERT_EQ(ztest::sevenZip({"x", "-y", "-o" + into, st.zipFileName}).exitCode, 0);
        for (const char* t : {"acct_innodb", "acct_myisam"}) {
            // Each table's dump is expected at <table>.sql in the unpacked archive; check returns
            // "" when the loaded table passes, and equal counts those out of 2 * runs.
            orvtest::mariadb(s, orvtest::readFile(into + "/" + t + ".sql"), check);
            std::string d = soak::ConcurrentWriter::check(s, check, t, rows);
            EXPECT_EQ(d, "");
            equal += d.empty();
        }
    }
    orvtest::dropDatabase(s, db);
    orvtest::dropDatabase(s, check);
    std::printf("soak | backup with another writer | runs %d | writes %d | dumps in a state their table had %d of %d |\n", runs,
                writes, equal, 2 * runs);
}

// The archive is made once in start straight from the source without a proxy; only the restore's
// link to the destination is faulted.
struct RestoreScenario : soak::Scenario {
    orvtest::ServerAddress from = orvtest::sourceServer(), server = orvtest::destServer();
    std::string srcDb, db, temp, zip;
    std::unique_ptr<FaultProxy> link;
    soak::RowsByTable good;

    bool start() {
        if (!from.present() || !server.present()) return false;
        srcDb = orvtest::createDatabase(from, "soakrs", "tis620");
        makeFixture(from, srcDb);
        db = orvtest::createDatabase(server, "soakrs", "tis620");
        temp = ztest::scratch("soakrstemp");
        std::string dir = ztest::scratch("soakrs");
        zip = dir + "/backup.7z";
        btest::BackupRecorder rec;
        T7zArchiver archiver;
        TBackupCommand cmd(archiver, rec);
        db::Connection my;
        TBackupSettings st;
        st.source = orvtest::paramsFor(from, srcDb);
        st.zipFileName = zip;
        st.tempDir = temp;
        st.computer = "soak [auto]";
        st.dumper = MakeDbDumper;
        cmd.Start(st, my);
        cmd.Wait();
        // Start fails unless the backup ended exactly once with Done, so no soak run starts from a
        // bad archive.
        if (rec.finished.size() != 1 || rec.finished.back().kind != TBackupResult::Done) return false;
        link = std::make_unique<FaultProxy>(server);
        if (!link->start()) return false;
        links = {{"destination", link.get()}};
        return true;
    }
    ~RestoreScenario() override {
        if (!srcDb.empty()) orvtest::dropDatabase(from, srcDb);
        if (!db.empty()) orvtest::dropDatabase(server, db);
    }
    // Emptying the destination database gives each restore the same starting point.
    void reset() override { btest::emptyDatabase(server, db); }
    soak::Attempt run() override {
        btest::RestoreRecorder rec;
        soak::Attempt a = soak::guarded([&] {
            TRestoreCommand cmd(rec);
            db::Connection my;
            TRestoreSettings st;
            st.source = soak::linkParams(*this, link->address(), db);
            st.archive = zip;
            st.tempDir = temp;
            cmd.Start(st, my);
            cmd.Wait();
        });
        if (!a.ok) return a;
        if (rec.finished.size() != 1) return {false, "the restore ended " + std::to_string(rec.finished.size()) + " times"};
        const TRestoreResult& r = rec.finished.back();
        // A restore that reports success while the recorder holds refused statements counts as a
        // failure, with the first refused statement as its message.
        if (r.ok && !rec.refused.empty()) return {false, "done, with a refused statement: " + rec.refused.front()};
        return {r.ok, r.message};
    }
    std::string outcome() override { return soak::tablesState(server, db); }
    void learn() override {
        good = soak::rowsByTable(server, db);
        // The fault-free restore must equal the source table by table; its rows then become the
        // limit that damage checks later runs against.
        EXPECT_EQ(soak::tablesState(from, srcDb), soak::tablesState(server, db)) << "the fault-free restore is not the source";
        struct stat st;
        archiveSize = ::stat(zip.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    // Damage is any destination row outside those the fault-free restore left.
    std::string damage() override { return soak::rowsBeyond(server, db, good); }
    uint64_t diskBytes() override { return archiveSize; }
    uint64_t archiveSize = 0;
};

TEST(RestoreSoak, EveryFaultFailsCleanlyOrRestoresAllAndASecondRunCompletes) {
    RestoreScenario sc;
    ORV_REQUIRE_SERVER(sc.from);
    ORV_REQUIRE_SERVER(sc.server);
    ORV_REQUIRE_PEER("7z");
    ASSERT_TRUE(sc.start());
    soak::runSoak("restore", sc, 3);
}

}  // namespace
