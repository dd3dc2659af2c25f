// The backup command on the real server: nine workers, the archive judged by the 7z program,
// the dumps restored by our restore command into an emptied database, table by table equal; and
// every way it can fail, never reported as done.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "backup/backupcommand.h"
#include "backup/restorecommand.h"
#include "tests/backup/backup_test_util.h"
#include "tests/support/faultproxy.h"
#include "tests/support/privateserver.h"

using namespace orv::backup;

namespace {

std::string everyByte() {
    std::string hex;
    const char* d = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) {
        hex += d[i >> 4];
        hex += d[i & 15];
    }
    return hex;
}

// More than nine tables: a large one, blobs of every byte value, Thai names and text in tis620
// and utf8mb4 columns, a key 0, the backup log and its counter, and a view.
void makeFixture(const orvtest::ServerAddress& s, const std::string& db) {
    std::string sql = "SET NAMES utf8mb4; SET SESSION sql_mode='NO_AUTO_VALUE_ON_ZERO';"
        "CREATE TABLE serial (name varchar(50) PRIMARY KEY, serial_no int);"
        "INSERT INTO serial VALUES ('backup_log_id', 41);"
        "CREATE TABLE system_backup_log (backup_log_id int PRIMARY KEY, backup_datetime datetime,"
        " backup_computer varchar(250), backup_filename varchar(250));"
        "CREATE TABLE big (id int PRIMARY KEY, v varchar(100), d decimal(20,6));"
        "INSERT INTO big SELECT seq, CONCAT('แถว ', seq), seq/7 FROM seq_1_to_100000;"
        "CREATE TABLE blobs (id int PRIMARY KEY, b longblob);"
        "INSERT INTO blobs VALUES (1, UNHEX('" + everyByte() + "')), (2, ''), (3, NULL),"
        " (4, REPEAT(UNHEX('" + everyByte() + "'), 4096));"
        "CREATE TABLE thai (id int PRIMARY KEY, t_tis varchar(100) CHARACTER SET tis620,"
        " t_u varchar(100) CHARACTER SET utf8mb4);"
        "INSERT INTO thai VALUES (1, 'ผู้ป่วยใน', 'ผู้ป่วยนอก 😀'), (2, 'ก', 'ฮ');"
        "CREATE TABLE zero (id int NOT NULL AUTO_INCREMENT PRIMARY KEY, v varchar(10));"
        "INSERT INTO zero VALUES (0, 'zero'), (1, 'one');"
        "CREATE VIEW v_thai AS SELECT id, t_u FROM thai;";
    for (int i = 1; i <= 4; ++i)
        sql += "CREATE TABLE t" + std::to_string(i) + " (a int PRIMARY KEY); INSERT INTO t" + std::to_string(i) +
               " VALUES (" + std::to_string(i) + ");";
    sql += "CREATE TABLE `ผู้ป่วย` (hn varchar(20) PRIMARY KEY, name varchar(100) CHARACTER SET tis620);"
           "INSERT INTO `ผู้ป่วย` VALUES ('0001', 'สมชาย');";
    orvtest::mariadb(s, sql, db);
}

const std::vector<std::string> kFixtureNames = {"big", "blobs", "serial", "system_backup_log", "t1", "t2", "t3", "t4", "thai", "v_thai", "zero", "ผู้ป่วย"};

TBackupSettings settingsFor(const orvtest::ServerAddress& s, const std::string& db, const std::string& zip,
                            const std::string& temp) {
    TBackupSettings st;
    st.source = orvtest::paramsFor(s, db);
    st.zipFileName = zip;
    st.tempDir = temp;
    st.computer = "host [auto]";
    st.dumper = MakeDbDumper;
    return st;
}

struct BackupRun {
    btest::BackupRecorder rec;
    T7zArchiver archiver;
    TBackupCommand cmd{archiver, rec};
    db::Connection my;
    TBackupResult go(const TBackupSettings& st) {
        cmd.Start(st, my);
        cmd.Wait();
        EXPECT_EQ(rec.finished.size(), 1u);
        EXPECT_FALSE(cmd.Running());
        return rec.finished.empty() ? TBackupResult{} : rec.finished.back();
    }
};

// The server of a parameterised case: "tis620" or the strict utf8mb4 source server.
orvtest::ServerAddress serverNamed(const std::string& which) {
    return which == "tis620" ? orvtest::tisServer() : orvtest::sourceServer();
}

TRestoreResult restore(const orvtest::ServerAddress& s, const std::string& db, const std::string& archive,
                       btest::RestoreRecorder& rec, const std::string& temp, int workers = 0,
                       const std::string& refusedLog = {}) {
    return btest::restoreWith(btest::restoreSettings(s, db, archive, temp, workers, refusedLog), rec);
}

// The statements a restore's refused log holds, without its first line (the run and its time).
std::string refusedStatements(const std::string& refusedLog) {
    std::string log = orvtest::readFile(refusedLog);
    log.erase(0, log.find('\n') + 1);
    return log;
}

}  // namespace

TEST(DumpWorkerQueue, TakesInOrderStopsAndClaimsTheArchiveStepOnce) {
    TTableQueue q({"a", "b", "c"});
    EXPECT_EQ(q.TotalCount(), 3);
    EXPECT_FALSE(q.ClaimArchiveStep());  // nothing done yet
    EXPECT_EQ(q.Take(), "a");
    EXPECT_EQ(q.Take(), "b");
    q.MarkDone();
    q.MarkDone();
    EXPECT_FALSE(q.ClaimArchiveStep());
    EXPECT_EQ(q.Take(), "c");
    q.MarkDone();
    EXPECT_EQ(q.Take(), std::nullopt);
    // Many threads see the run complete at once: one of them gets the archive step.
    std::atomic<int> claims{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i) ts.emplace_back([&] { claims += q.ClaimArchiveStep(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(claims, 1);

    TTableQueue stopped({"x", "y"});
    EXPECT_EQ(stopped.Take(), "x");
    stopped.Stop();  // a worker failed: the others take nothing more
    EXPECT_EQ(stopped.Take(), std::nullopt);
    stopped.MarkDone();
    EXPECT_FALSE(stopped.ClaimArchiveStep());
    EXPECT_TRUE(TTableQueue({}).ClaimArchiveStep());  // zero tables are all done
}

TEST(DumpWorkerQueue, DumpFilesAreOneSafeNameInTheRunFolder) {
    struct Case {
        std::string table, file;
    } cases[] = {{"patient", "/r/patient.sql"}, {"ผู้ป่วย", "/r/ผู้ป่วย.sql"}, {" a,b ", "/r/ a,b .sql"},
                 {"a/b", ""}, {"..", ""}, {".", ""}, {"", ""}, {std::string("a\0b", 3), ""}, {"...", "/r/....sql"}};
    for (const auto& c : cases) EXPECT_EQ(TDumpWorker::DumpFileName("/r", c.table), c.file) << c.table;
}

TEST(BackupCommand, ScaleForBarKeepsLargeByteCountsInRange) {
    EXPECT_EQ(ScaleForBar(5, 10), std::make_pair(5, 10));
    auto big = ScaleForBar(3'000'000'000LL, 6'000'000'000LL);
    EXPECT_LE(big.second, INT32_MAX);
    EXPECT_NEAR(double(big.first) / big.second, 0.5, 1e-6);
    EXPECT_EQ(ScaleForBar(-1, -1), std::make_pair(0, 0));
}

class BackupRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(BackupRoundTrip, BackupThen7zJudgesThenRestoreIntoAnEmptiedDatabase) {
    const std::string which = GetParam();
    const orvtest::ServerAddress s = serverNamed(which);
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    ORV_REQUIRE_PEER("mariadb-dump");
    const std::string db = orvtest::createDatabase(s, "bk", which == "tis620" ? "tis620" : "utf8mb4");
    makeFixture(s, db);
    const std::string dir = ztest::scratch("roundtrip");
    const std::string temp = ztest::scratch("temp");
    const auto before = btest::fingerprint(s, db);
    ASSERT_EQ(before.size(), kFixtureNames.size());

    BackupRun run;
    const std::string zip = dir + "/backup_" + db + "_by_orv.7z";
    TBackupResult r = run.go(settingsFor(s, db, zip, temp));
    ASSERT_EQ(r.kind, TBackupResult::Done) << r.message;
    EXPECT_EQ(r.message, kBackupDone);
    EXPECT_EQ(r.folder, dir + "/");
    EXPECT_EQ(run.cmd.CompressCount(), 1);
    EXPECT_EQ(run.rec.count("log "), 1);
    EXPECT_EQ(run.rec.count("log host [auto] " + zip), 1);
    EXPECT_EQ(run.rec.count("statuslabel Compress done"), 1);
    // Workers of index 1, 2 and 3 each reported; the nine workers made nine first takes at least.
    for (int i = 1; i <= 3; ++i) EXPECT_GT(run.rec.count("status " + std::to_string(i) + " "), 0);
    EXPECT_GE(run.rec.count("progress "), 9 + int(kFixtureNames.size()));
    EXPECT_FALSE(run.my.connected());

    // The 7z program: whole, stored, not solid, exactly the tables' dump files at the root.
    EXPECT_EQ(ztest::sevenZip({"t", zip}).exitCode, 0);
    ztest::SltListing l = ztest::listSlt(zip);
    ASSERT_EQ(l.exitCode, 0);
    EXPECT_EQ(l.archive["Method"], "Copy");
    EXPECT_EQ(l.archive["Solid"], "-");
    std::set<std::string> entries, want;
    for (auto& e : l.entries) entries.insert(e["Path"]);
    for (auto& n : kFixtureNames) want.insert(n + ".sql");
    EXPECT_EQ(entries, want);
    struct stat st;
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(ztest::dirEntries(temp).empty()) << "the dump files and their folder are gone";

    // The tables in the order of their names, then the view; on one worker and on several.
    std::vector<std::string> order;
    for (auto& n : kFixtureNames)
        if (n != "v_thai") order.push_back(n + ".sql");
    order.push_back("v_thai.sql");
    for (int workers : {1, 9}) {
        SCOPED_TRACE(workers);
        btest::emptyDatabase(s, db);
        btest::RestoreRecorder rr;
        TRestoreResult res = restore(s, db, zip, rr, temp, workers);
        EXPECT_TRUE(res.ok) << res.message;
        EXPECT_EQ(res.message, kRestoreDone);
        EXPECT_TRUE(rr.refused.empty()) << rr.refused.front();
        EXPECT_EQ(rr.listed, order);
        EXPECT_EQ(btest::fingerprint(s, db), before);
        EXPECT_TRUE(ztest::dirEntries(temp).empty()) << "the extracted files are gone";
    }
    orvtest::dropDatabase(s, db);
}

INSTANTIATE_TEST_SUITE_P(Servers, BackupRoundTrip, ::testing::Values("utf8mb4", "tis620"));

// The whole database: procedures (a labelled block, Thai strings), a function, triggers with
// BEGIN...END bodies (after the rows: restoring rows fires none), a view named before its table,
// a table with invisible columns, a keyless MyISAM master table whose name ends in digits, and a
// parent and child tied by a foreign key.
void makeObjectsFixture(const orvtest::ServerAddress& s, const std::string& db) {
    orvtest::mariadb(s, R"(SET NAMES utf8mb4;
CREATE TABLE zz_base (id int PRIMARY KEY, name varchar(50) CHARACTER SET tis620,
  hidden varchar(20) CHARACTER SET utf8mb4 INVISIBLE DEFAULT 'ซ่อน', twice int AS (id * 2) VIRTUAL INVISIBLE,
  img longblob) ENGINE=InnoDB;
INSERT INTO zz_base (id, name, hidden, img) VALUES (1, 'ผู้ป่วย', 'ลับ', UNHEX('00FF1A0D0A5C27')), (2, NULL, NULL, ''),
  (3, 'ก', DEFAULT, REPEAT(UNHEX('FF00'), 40000));
CREATE TABLE audit_log (id int, note varchar(30) CHARACTER SET utf8mb4);
CREATE TABLE lab01 (code varchar(10), v int) ENGINE=MyISAM;
INSERT INTO lab01 VALUES ('CBC', 1), ('CBC', 1), (NULL, NULL);
CREATE TABLE ward (id int PRIMARY KEY, name varchar(30) CHARACTER SET tis620) ENGINE=InnoDB;
INSERT INTO ward VALUES (1, 'อายุรกรรม'), (2, 'ศัลยกรรม');
CREATE TABLE bed (id int PRIMARY KEY, ward int, CONSTRAINT bed_ward FOREIGN KEY (ward) REFERENCES ward (id)) ENGINE=InnoDB;
INSERT INTO bed VALUES (1, 1), (2, 1), (3, 2);
CREATE VIEW a_view AS SELECT id, name FROM zz_base WHERE id < 3;
DELIMITER ;;
CREATE PROCEDURE p_thai(IN n INT)
outer_block: BEGIN
  DECLARE i INT DEFAULT 0;
  IF n < 0 THEN LEAVE outer_block; END IF;
  inner_loop: LOOP
    SET i = i + 1;
    IF i >= n THEN LEAVE inner_loop; END IF;
  END LOOP inner_loop;
  INSERT INTO audit_log VALUES (i, 'สวัสดี ครับ');
END outer_block ;;
CREATE FUNCTION f_thai(k INT) RETURNS varchar(40) CHARACTER SET utf8mb4 DETERMINISTIC
BEGIN
  RETURN CASE WHEN k > 0 THEN 'ภาษาไทย' ELSE 'ลาก่อน' END;
END ;;
CREATE TRIGGER zz_base_bi BEFORE INSERT ON zz_base FOR EACH ROW
BEGIN
  IF NEW.name IS NULL THEN SET NEW.name = 'ว่าง'; END IF;
  INSERT INTO audit_log VALUES (NEW.id, 'เพิ่ม');
END ;;
CREATE TRIGGER lab01_bd BEFORE DELETE ON lab01 FOR EACH ROW SET @gone = OLD.code ;;
DELIMITER ;
)", db);
}

std::string blobDigests(const orvtest::ServerAddress& s, const std::string& db) {
    return orvtest::mariadb(s, "SELECT id, MD5(img), HEX(hidden), twice FROM zz_base ORDER BY id", db).out;
}

class BackupWholeDatabase : public ::testing::TestWithParam<const char*> {};

TEST_P(BackupWholeDatabase, TriggersRoutinesAndViewsComeBackThroughOurRestoreAndTheMariadbClient) {
    const std::string which = GetParam();
    const orvtest::ServerAddress s = serverNamed(which);
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    ORV_REQUIRE_PEER("mariadb");
    const std::string charset = which == "tis620" ? "tis620" : "utf8mb4";
    const std::string db = orvtest::createDatabase(s, "bkw", charset);
    makeObjectsFixture(s, db);
    const auto before = btest::fingerprint(s, db);
    const std::string blobs = blobDigests(s, db);
    for (const char* k : {"PROCEDURE p_thai", "FUNCTION f_thai", "TRIGGER zz_base_bi", "TRIGGER lab01_bd", "a_view"})
        ASSERT_TRUE(before.count(k)) << k;

    const std::string dir = ztest::scratch("whole");
    const std::string temp = ztest::scratch("wholetemp");
    const std::string zip = dir + "/whole.7z";
    {
        BackupRun run;
        TBackupResult r = run.go(settingsFor(s, db, zip, temp));
        ASSERT_EQ(r.kind, TBackupResult::Done) << r.message;
    }
    std::set<std::string> entries;
    for (auto& e : ztest::listSlt(zip).entries) entries.insert(e["Path"]);
    EXPECT_EQ(entries, (std::set<std::string>{"a_view.sql", "audit_log.sql", "bed.sql", "lab01.sql", "ward.sql", "zz_base.sql",
                                              "~routines.sql"}));

    // Our restore into an empty database, on one worker and on several: the tables (side by side
    // on several, those tied by a foreign key too), then the routines, then the view; both equal
    // to the source.
    const std::vector<std::string> order = {"audit_log.sql", "bed.sql", "lab01.sql", "ward.sql",
                                            "zz_base.sql", "~routines.sql", "a_view.sql"};
    const std::string ours = orvtest::createDatabase(s, "bkw_ours", charset);
    const std::string ours9 = orvtest::createDatabase(s, "bkw_ours9", charset);
    for (const auto& [target, workers] : {std::pair{ours, 1}, std::pair{ours9, 9}}) {
        SCOPED_TRACE(workers);
        btest::RestoreRecorder rr;
        TRestoreResult res = restore(s, target, zip, rr, temp, workers);
        EXPECT_EQ(res.message, kRestoreDone);
        EXPECT_TRUE(res.ok);
        EXPECT_TRUE(rr.refused.empty()) << rr.refused.front();
        EXPECT_EQ(rr.listed, order);
        EXPECT_EQ(btest::fingerprint(s, target), before);
        EXPECT_EQ(blobDigests(s, target), blobs);
        // Every file started and ended once; the count of those done reaches the total.
        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(std::count(rr.events.begin(), rr.events.end(),
                                 "start " + std::to_string(i) + "/" + std::to_string(order.size()) + " " + order[i]), 1);
        }
        EXPECT_EQ(std::count_if(rr.events.begin(), rr.events.end(),
                                [](const std::string& e) { return e.rfind("done ", 0) == 0; }), long(order.size()));
        EXPECT_NE(std::find(rr.events.begin(), rr.events.end(), "done 6 7"), rr.events.end());
    }

    // The same files through the mariadb client, in that order.
    const std::string files = ztest::scratch("wholefiles");
    ASSERT_EQ(ztest::sevenZip({"x", "-o" + files, zip}).exitCode, 0);
    const std::string client = orvtest::createDatabase(s, "bkw_client", charset);
    for (const std::string& f : order) orvtest::mariadb(s, orvtest::readFile(files + "/" + f), client);
    EXPECT_EQ(btest::fingerprint(s, client), before);
    EXPECT_EQ(blobDigests(s, client), blobs);

    // What was restored works: the procedure and the trigger run, the function answers in Thai.
    orvtest::mariadb(s, "CALL p_thai(3); INSERT INTO zz_base (id) VALUES (9)", ours);
    EXPECT_EQ(orvtest::mariadb(s, "SET NAMES utf8mb4; SELECT id, note FROM audit_log ORDER BY id", ours).out,
              "3\tสวัสดี ครับ\n9\tเพิ่ม\n");
    EXPECT_EQ(orvtest::mariadb(s, "SET NAMES utf8mb4; SELECT f_thai(1), name FROM zz_base WHERE id = 9", ours).out,
              "ภาษาไทย\tว่าง\n");
    for (const auto& d : {db, ours, ours9, client}) orvtest::dropDatabase(s, d);
}

INSTANTIATE_TEST_SUITE_P(Servers, BackupWholeDatabase, ::testing::Values("utf8mb4", "tis620"));

TEST(BackupCommand, TheRoutinesFileNeverTakesATablesName) {
    EXPECT_EQ(RoutinesEntryName({"a", "routines"}), "~routines.sql");
    EXPECT_EQ(RoutinesEntryName({"~routines"}), "~routines_2.sql");
    EXPECT_EQ(RoutinesEntryName({"~routines", "~routines_2"}), "~routines_3.sql");
}

TEST(BackupCommand, TheArchiveStepRunsOnceForAnyNumberOfTables) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("mariadb-dump");
    for (int n : {0, 1, 9, 10}) {
        SCOPED_TRACE(n);
        const std::string db = orvtest::createDatabase(s, "bkn");
        std::string sql;
        for (int i = 0; i < n; ++i) sql += "CREATE TABLE t" + std::to_string(i) + " (a int);";
        if (n) orvtest::mariadb(s, sql, db);
        const std::string dir = ztest::scratch("count");
        BackupRun run;
        TBackupResult r = run.go(settingsFor(s, db, dir + "/b.7z", dir));
        if (n == 0) {
            EXPECT_EQ(r.kind, TBackupResult::NothingToBackUp);
            EXPECT_EQ(r.message, kNothingToBackUp);
            EXPECT_EQ(run.cmd.CompressCount(), 0);
            EXPECT_EQ(ztest::dirEntries(dir), std::set<std::string>{});  // no archive, no folder
        } else {
            EXPECT_EQ(r.kind, TBackupResult::Done) << r.message;
            EXPECT_EQ(run.cmd.CompressCount(), 1);
            EXPECT_EQ(ztest::listSlt(dir + "/b.7z").entries.size(), size_t(n));
        }
        EXPECT_EQ(run.rec.count("log "), n ? 1 : 0);
        orvtest::dropDatabase(s, db);
    }
}

TEST(BackupCommand, FailuresAreNeverReportedAsDoneAndKeepTheEarlierArchive) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("mariadb-dump");
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "bkf");
    std::string sql = "CREATE TABLE secret (a int); INSERT INTO secret VALUES (1);"
                      "CREATE TABLE `a/b` (a int);"
                      "CREATE TABLE big (id int PRIMARY KEY, v varchar(100));"
                      "INSERT INTO big SELECT seq, REPEAT('x', 80) FROM seq_1_to_60000;";
    for (int i = 0; i < 10; ++i) sql += "CREATE TABLE t" + std::to_string(i) + " (a longblob); INSERT INTO t" +
                                        std::to_string(i) + " VALUES (REPEAT('x', 1000000));";
    orvtest::mariadb(s, sql, db);
    const std::string dir = ztest::scratch("fail");
    const std::string temp = ztest::scratch("failtemp");
    const std::string zip = dir + "/backup.7z";

    // A first, good backup of the same day (the unsafe name aside).
    orvtest::mariadb(s, "RENAME TABLE `a/b` TO ab", db);
    {
        BackupRun run;
        ASSERT_EQ(run.go(settingsFor(s, db, zip, temp)).kind, TBackupResult::Done);
    }
    orvtest::mariadb(s, "RENAME TABLE ab TO `a/b`", db);
    const std::string first = orvtest::readFile(zip);

    // A user who cannot read one table.
    const std::string user = orvtest::uniqueName("ro");
    // It sees "secret" (it may insert into it) but may not read it.
    std::string grants = "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw';"
                         "GRANT LOCK TABLES, SHOW VIEW ON `" + db + "`.* TO '" + user + "'@'%';"
                         "GRANT INSERT ON `" + db + "`.`secret` TO '" + user + "'@'%';"
                         "GRANT SELECT ON `" + db + "`.`ab` TO '" + user + "'@'%';";
    for (int i = 0; i < 10; ++i)
        grants += "GRANT SELECT ON `" + db + "`.`t" + std::to_string(i) + "` TO '" + user + "'@'%';";
    grants += "GRANT SELECT ON `" + db + "`.`big` TO '" + user + "'@'%';";
    orvtest::mariadb(s, "RENAME TABLE `a/b` TO ab", db);
    orvtest::mariadb(s, grants);
    orvtest::mariadb(s, "RENAME TABLE ab TO `a/b`", db);

    struct Case {
        const char* what;
        std::function<void(TBackupSettings&)> arrange;
        std::string expect;  // a piece of the message
        bool keptDumps;
        rlim_t fileLimit = 0;  // a full disk: the largest file the run may write
    } cases[] = {
        {"a name that is no file name", [](TBackupSettings&) {}, "a/b", false},
        {"a table the user cannot read",
         [&](TBackupSettings& st) {
             orvtest::mariadb(s, "RENAME TABLE `a/b` TO ab", db);
             st.source.user = user;
             st.source.password = "pw";
         },
         "Backup failed at table ", false},
        {"a link lost midway",
         [&](TBackupSettings& st) {
             // The server kills a worker's link while it streams the rows of the large table.
             st.dumper = [](db::Connection& c) {
                 struct Killing : TTableDumper {
                     db::Connection& c;
                     std::unique_ptr<TTableDumper> real;
                     explicit Killing(db::Connection& conn) : c(conn), real(MakeDbDumper(conn)) {}
                     void DumpTable(const std::string& t, const std::string& f,
                                    const std::function<void(int)>& p) override {
                         std::string id = std::string(*c.query("SELECT CONNECTION_ID()").value(0, 0));
                         bool killed = t != "big";
                         real->DumpTable(t, f, [&](int percent) {
                             if (!killed && percent > 0 && percent < 100) {
                                 killed = true;
                                 db::Connection killer(c.params());
                                 killer.open();
                                 killer.execute("KILL " + id);
                             }
                             p(percent);
                         });
                     }
                     bool DumpRoutines(const std::string& f) override { return real->DumpRoutines(f); }
                 };
                 return std::unique_ptr<TTableDumper>(new Killing(c));
             };
         },
         "Backup failed at table big: ", false},
        {"an archive path that cannot be written",
         [&](TBackupSettings& st) { st.zipFileName = dir + "/missing/backup.7z"; }, "Compress failed", true},
        {"a full disk", [](TBackupSettings&) {}, "Compress failed", true, 10'000'000},  // the dumps fit, the archive does not
        // The big table's dump does not fit: it fails while the archive is being written.
        {"a full disk while dumping", [](TBackupSettings&) {}, "Backup failed at table big: ", false, 3'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TBackupSettings st = settingsFor(s, db, zip, temp);
        c.arrange(st);
        BackupRun run;
        TBackupResult r;
        if (c.fileLimit) {
            ztest::FileSizeLimit limit(c.fileLimit);
            r = run.go(st);
        } else {
            r = run.go(st);
        }
        EXPECT_EQ(r.kind, TBackupResult::Failed);
        EXPECT_NE(r.message.find(c.expect), std::string::npos) << r.message;
        EXPECT_EQ(run.rec.count("log "), 0);
        EXPECT_EQ(run.rec.count("statuslabel Compress done"), 0);
        EXPECT_EQ(orvtest::readFile(zip), first) << "the earlier archive stays byte for byte";
        EXPECT_FALSE(run.my.connected());
        if (c.keptDumps) {
            EXPECT_FALSE(r.keptFolder.empty());
            EXPECT_EQ(ztest::dirEntries(r.keptFolder).size(), 13u);
            orvtest::run({"rm", "-rf", r.keptFolder});
        } else {
            EXPECT_TRUE(ztest::dirEntries(temp).empty()) << "this run's dumps are removed";
        }
    }
    EXPECT_EQ(ztest::dirEntries(dir), std::set<std::string>{"backup.7z"});
    orvtest::mariadb(s, "DROP USER '" + user + "'@'%'");
    orvtest::dropDatabase(s, db);
}

// The archive is written while the workers dump: it reads a table's file while the table is
// still being dumped. When that table then completes, the archive passes the 7z program and our
// restore gives back equal tables; when its worker's link is lost instead, the run fails naming
// the table, the earlier archive stays byte for byte, and nothing of the run is left behind.
TEST(BackupCommand, TheArchiveReadsATableWhileItIsDumpedAndAFailureThenKeepsTheEarlierArchive) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "bkg");
    std::string sql = "SET NAMES utf8mb4;"
                      "CREATE TABLE big (id int PRIMARY KEY, v varchar(200) CHARACTER SET tis620, b blob);"
                      "INSERT INTO big SELECT seq, CONCAT('แถว ', seq, REPEAT('x', 100)), UNHEX(MD5(seq)) FROM seq_1_to_60000;";
    for (int i = 0; i < 10; ++i)
        sql += "CREATE TABLE t" + std::to_string(i) + " (a int PRIMARY KEY, b longblob); INSERT INTO t" +
               std::to_string(i) + " VALUES (1, REPEAT('y', 300000));";
    orvtest::mariadb(s, sql, db);
    const auto before = btest::fingerprint(s, db);
    const std::string dir = ztest::scratch("overlap");
    const std::string temp = ztest::scratch("overlaptemp");
    const std::string zip = dir + "/backup.7z";

    // Records the reports; tells how far the archive has read the big table's file.
    struct Sink final : TBackupSink {
        btest::BackupRecorder rec;
        std::atomic<int64_t> bigRead{0};
        void UpdateThreadStatus(int i, const std::string& t, int p) override { rec.UpdateThreadStatus(i, t, p); }
        void UpdateProgress(int32_t d, int32_t t) override { rec.UpdateProgress(d, t); }
        void WorkerFailed(const std::string& t, const std::string& m) override { rec.WorkerFailed(t, m); }
        void PreProgress(int64_t m) override { rec.PreProgress(m); }
        void AddFile(const std::string& f, int64_t n) override { rec.AddFile(f, n); }
        void Progress(const std::string& f, int64_t arc, int64_t file) override {
            if (f.size() >= 8 && f.compare(f.size() - 8, 8, "/big.sql") == 0) bigRead = std::max<int64_t>(bigRead, file);
            rec.Progress(f, arc, file);
        }
        void Status(const std::string& t) override { rec.Status(t); }
        void WriteLogRow(const std::string& c, const std::string& z) override { rec.WriteLogRow(c, z); }
        void Finished(const TBackupResult& r) override { rec.Finished(r); }
    };
    std::string first;  // the archive of the run that completed
    for (bool linkLost : {false, true}) {
        SCOPED_TRACE(linkLost ? "the link lost" : "the table completes");
        Sink sink;
        std::atomic<bool> readWhileDumped{false};
        TBackupSettings st = settingsFor(s, db, zip, temp);
        // Halfway through the big table its worker waits until the archive has read some of the
        // file, then goes on or loses its link.
        st.dumper = [&](db::Connection& c) {
            struct Pausing : TTableDumper {
                db::Connection& c;
                std::unique_ptr<TTableDumper> real;
                Sink& sink;
                std::atomic<bool>& readWhileDumped;
                bool linkLost;
                Pausing(db::Connection& conn, Sink& sk, std::atomic<bool>& r, bool lost)
                    : c(conn), real(MakeDbDumper(conn)), sink(sk), readWhileDumped(r), linkLost(lost) {}
                void DumpTable(const std::string& t, const std::string& f, const std::function<void(int)>& p) override {
                    const std::string id = std::string(*c.query("SELECT CONNECTION_ID()").value(0, 0));
                    bool paused = t != "big";
                    real->DumpTable(t, f, [&](int percent) {
                        if (!paused && percent >= 50) {
                            paused = true;
                            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                            while (sink.bigRead == 0 && std::chrono::steady_clock::now() < end)
                                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            readWhileDumped = sink.bigRead > 0;
                            if (linkLost) {
                                db::Connection killer(c.params());
                                killer.open();
                                killer.execute("KILL " + id);
                            }
                        }
                        p(percent);
                    });
                }
                bool DumpRoutines(const std::string& f) override { return real->DumpRoutines(f); }
            };
            return std::unique_ptr<TTableDumper>(new Pausing(c, sink, readWhileDumped, linkLost));
        };
        T7zArchiver archiver;
        TBackupCommand cmd(archiver, sink);
        db::Connection my;
        cmd.Start(st, my);
        cmd.Wait();
        ASSERT_EQ(sink.rec.finished.size(), 1u);
        const TBackupResult r = sink.rec.finished.back();
        EXPECT_TRUE(readWhileDumped) << "the archive read the big table's file while it was dumped";
        EXPECT_TRUE(ztest::dirEntries(temp).empty()) << "this run's dumps are removed";
        EXPECT_EQ(ztest::dirEntries(dir), std::set<std::string>{"backup.7z"}) << "no temporary archive left";
        if (linkLost) {
            EXPECT_EQ(r.kind, TBackupResult::Failed);
            EXPECT_EQ(r.message.rfind("Backup failed at table big: ", 0), 0u) << r.message;
            EXPECT_TRUE(r.lostLink);
            EXPECT_EQ(sink.rec.count("log "), 0);
            // (compared whole: a diff of two archives would be too large to print)
            EXPECT_TRUE(orvtest::readFile(zip) == first) << "the earlier archive stays byte for byte";
            continue;
        }
        ASSERT_EQ(r.kind, TBackupResult::Done) << r.message;
        EXPECT_EQ(ztest::sevenZip({"t", zip}).exitCode, 0);
        ztest::SltListing l = ztest::listSlt(zip);
        ASSERT_EQ(l.entries.size(), 11u);
        first = orvtest::readFile(zip);
        btest::emptyDatabase(s, db);
        btest::RestoreRecorder rr;
        TRestoreResult res = restore(s, db, zip, rr, temp);
        EXPECT_TRUE(res.ok) << res.message;
        EXPECT_EQ(btest::fingerprint(s, db), before);
    }
    orvtest::dropDatabase(s, db);
}

// A large dump file of a keyed InnoDB table runs on several connections at once; the database
// left is the one the one-worker restore leaves (its trigger, made after the rows, fired on none
// of them), and a link killed on one of those connections ends the restore naming the file,
// with the file's other connections stopped.
TEST(BackupCommand, ALargeKeyedTableRestoredOverSeveralConnectionsEqualsTheOneWorkerRestore) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "sp");
    // About 35 MB of dump: narrow Thai rows, then blobs of every byte value.
    // In the parts, binary values go as _binary'...': beside them values that look like the
    // row's own syntax (quotes, commas, parentheses, backslashes) in text and binary columns.
    orvtest::mariadb(s, "SET NAMES utf8mb4;"
                        "CREATE TABLE big (id int PRIMARY KEY, name varchar(60) CHARACTER SET tis620, note varchar(200),"
                        " b blob, vb varbinary(64), t text) ENGINE=InnoDB;"
                        "INSERT INTO big SELECT seq, CONCAT('ผู้ป่วย ', seq), REPEAT(MD5(seq), 6), NULL,"
                        " IF(seq MOD 3, CONCAT('x'',\\\\', seq, '),(''', UNHEX(HEX(seq MOD 256))), NULL),"
                        " IF(seq MOD 5, NULL, CONCAT('\\\\'',''', seq, ')')) FROM seq_1_to_60000;"
                        "INSERT INTO big SELECT 60000 + seq, NULL, '', REPEAT(UNHEX(CONCAT(HEX(seq MOD 256), MD5(seq))), 1900),"
                        " UNHEX(CONCAT(HEX(seq MOD 256), '275C2C29')), '' FROM seq_1_to_600;"
                        "CREATE TABLE audit (id int) ENGINE=MyISAM;"
                        "INSERT INTO audit VALUES (1), (1), (2);"
                        "CREATE TRIGGER big_ai AFTER INSERT ON big FOR EACH ROW INSERT INTO audit VALUES (NEW.id);",
                     db);
    const auto before = btest::fingerprint(s, db);
    const std::string dir = ztest::scratch("split");
    const std::string temp = ztest::scratch("splittemp");
    BackupRun run;
    const std::string zip = dir + "/split.7z";
    ASSERT_EQ(run.go(settingsFor(s, db, zip, temp)).kind, TBackupResult::Done);
    // The file is of the shape that is cut into parts.
    ASSERT_EQ(ztest::sevenZip({"x", "-o" + dir + "/x", zip}).exitCode, 0);
    const std::optional<TFileSplit> split = SplitDumpFile(dir + "/x/big.sql", 2);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->bounds.size(), 3u);
    EXPECT_FALSE(SplitDumpFile(dir + "/x/audit.sql", 2).has_value()) << "a keyless MyISAM table keeps its order";

    // Connections inserting into `big` now.
    auto inserting = [&] {
        return orvtest::lines(orvtest::mariadb(s, "SELECT id FROM information_schema.processlist WHERE db = '" + db +
                                                  "' AND info LIKE 'INSERT INTO `big`%' ORDER BY id").out);
    };
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        btest::emptyDatabase(s, db);
        std::atomic<bool> over{false};
        size_t most = 0;
        std::thread watch([&] {
            while (!over) {
                size_t n = 0;
                for (const std::string& l : inserting()) n += !l.empty();
                most = std::max(most, n);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        btest::RestoreRecorder rec;
        TRestoreResult r = restore(s, db, zip, rec, temp, workers);
        over = true;
        watch.join();
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(btest::fingerprint(s, db), before);
        if (workers > 1) EXPECT_GE(most, 2u) << "the table's rows went in on several connections at once";
        else EXPECT_LE(most, 1u);
    }

    // One of the file's two connections loses its link mid-part.
    btest::emptyDatabase(s, db);
    std::atomic<bool> over{false};
    std::string victim;
    std::thread killer([&] {
        while (!over) {
            std::vector<std::string> ids;
            for (const std::string& l : inserting())
                if (!l.empty()) ids.push_back(l);
            if (ids.size() >= 2) {
                victim = ids.back();
                orvtest::mariadb(s, "KILL " + victim);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    btest::RestoreRecorder rec;
    TRestoreResult r = restore(s, db, zip, rec, temp, 4);
    over = true;
    killer.join();
    ASSERT_FALSE(victim.empty()) << "two of the connections were seen";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("Restore failed at file big.sql: ", 0), 0u) << r.message;
    EXPECT_EQ(rec.listed, (std::vector<std::string>{"audit.sql", "big.sql"}));
    for (const std::string& e : rec.events) EXPECT_NE(e.rfind("done 1 ", 0), 0u) << e;
    // No connection of the restore is left on the server (a killed one may take a moment to go).
    std::string left;
    for (int tries = 0; tries < 100; ++tries) {
        left = orvtest::mariadb(s, "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + db +
                                   "' AND id <> CONNECTION_ID()").out;
        if (left == "0\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left, "0\n") << "the file's other connection was stopped";
    orvtest::dropDatabase(s, db);
}

namespace {

// Backs the database up and gives the row that starts `row` in big.sql the start `planted` (an
// earlier row's key), so that the server refuses the statement holding it; the changed file and
// other.sql go into c.7z. `statement` is that statement as it stands in the file.
void PlantDuplicateKey(const orvtest::ServerAddress& s, const std::string& db, const std::string& dir,
                       const std::string& temp, const std::string& row, const std::string& planted,
                       std::string& statement) {
    BackupRun run;
    ASSERT_EQ(run.go(settingsFor(s, db, dir + "/b.7z", temp)).kind, TBackupResult::Done);
    ASSERT_EQ(ztest::sevenZip({"x", "-o" + dir + "/x", dir + "/b.7z"}).exitCode, 0);
    std::string big = orvtest::readFile(dir + "/x/big.sql");
    const size_t at = big.find(row);
    ASSERT_NE(at, std::string::npos);
    big.replace(at, row.size(), planted);
    const size_t from = big.rfind("INSERT INTO `big` VALUES", at), to = big.find(";\r\n", at);
    ASSERT_LT(from, at);
    statement = big.substr(from, to - from);
    orvtest::writeFile(dir + "/x/big.sql", big);
    ASSERT_EQ(ztest::sevenZip({"a", "-mx0", dir + "/c.7z", dir + "/x/big.sql", dir + "/x/other.sql"}).exitCode, 0);
    ASSERT_TRUE(SplitDumpFile(dir + "/x/big.sql", 2).has_value());
}

// Restores c.7z with one and with four workers: each refuses `statement` alone ("Duplicate
// entry" of `key`), leaves `rows` rows in big and logs the statement as it stands in the file;
// both leave the same tables and the same log. `ok` gets each restore's outcome.
void RestoresRefuseTheStatementAlike(const orvtest::ServerAddress& s, const std::string& db, const std::string& dir,
                                     const std::string& temp, const std::string& statement, const std::string& key,
                                     const std::string& rows, std::map<int, bool>& ok) {
    std::map<int, std::string> left, logged;
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        btest::emptyDatabase(s, db);
        btest::RestoreRecorder rec;
        const std::string refusedLog = dir + "/refused" + std::to_string(workers) + ".log";
        restore(s, db, dir + "/c.7z", rec, temp, workers, refusedLog);
        ASSERT_EQ(rec.finished.size(), 1u);
        ok[workers] = rec.finished[0].ok;
        EXPECT_EQ(rec.finished[0].refused, 1);
        ASSERT_EQ(rec.refused.size(), 1u);
        EXPECT_NE(rec.refused[0].find("big.sql: Duplicate entry '" + key + "'"), std::string::npos) << rec.refused[0];
        EXPECT_EQ(orvtest::mariadb(s, "SELECT COUNT(*) FROM big", db).out, rows + "\n");
        left[workers] = orvtest::mariadb(s, "CHECKSUM TABLE big, other", db).out;
        const std::string log = refusedStatements(refusedLog);
        EXPECT_TRUE(log.find("\n" + statement + "\n;\n") != std::string::npos) << "the file's own statement is logged";
        logged[workers] = log;
    }
    EXPECT_EQ(left[4], left[1]);
    EXPECT_TRUE(logged[4] == logged[1]) << "the refused statements logged differ (" << logged[4].size() << " and "
                                        << logged[1].size() << " bytes)";
}

}  // namespace

// The parts' INSERT statements go joined; a row the server refuses inside a joined statement
// leaves what the one-worker restore leaves: only the file's own statement holding it refused
// (its rows out, logged as it stands in the file), every other row in.
TEST(BackupCommand, ARowRefusedInsideAJoinedStatementLeavesTheOneWorkerRestoresRows) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "jn");
    orvtest::mariadb(s, "CREATE TABLE big (id int PRIMARY KEY, note varchar(200)) ENGINE=InnoDB;"
                        "INSERT INTO big SELECT seq, REPEAT(MD5(seq), 5) FROM seq_1_to_60000;"
                        "CREATE TABLE other (id int PRIMARY KEY) ENGINE=InnoDB; INSERT INTO other VALUES (1), (2);",
                     db);
    const std::string dir = ztest::scratch("joined");
    const std::string temp = ztest::scratch("joinedtemp");
    // Row 40000 given the key of row 39000, an earlier statement's.
    std::string statement;
    ASSERT_NO_FATAL_FAILURE(PlantDuplicateKey(s, db, dir, temp, "\n (40000,", "\n (39000,", statement));
    size_t rowsOf = 0;
    for (size_t at = statement.find("\n ("); at != std::string::npos; at = statement.find("\n (", at + 1)) ++rowsOf;
    ASSERT_GT(rowsOf, 10u);

    std::map<int, bool> ok;
    RestoresRefuseTheStatementAlike(s, db, dir, temp, statement, "39000", std::to_string(60000 - rowsOf), ok);
    EXPECT_FALSE(ok[1]);
    EXPECT_FALSE(ok[4]);
    orvtest::dropDatabase(s, db);
}

// A statement of a part too large to be joined with the next one goes alone, with "_binary"
// before its binary values; when the server refuses it, what is reported and logged is the
// statement as it stands in the file, as in the one-worker restore.
TEST(BackupCommand, ARefusedStatementThatWentAloneIsLoggedAsItStandsInTheFile) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "ln");
    // Rows of 600 KB: no two statements fit in one joined statement.
    orvtest::mariadb(s, "CREATE TABLE big (id int PRIMARY KEY, b longblob) ENGINE=InnoDB;"
                        "INSERT INTO big SELECT seq, REPEAT(UNHEX(MD5(seq)), 38400) FROM seq_1_to_16;"
                        "CREATE TABLE other (id int PRIMARY KEY) ENGINE=InnoDB; INSERT INTO other VALUES (1);",
                     db);
    const std::string dir = ztest::scratch("alone");
    const std::string temp = ztest::scratch("alonetemp");
    // The key of the row before.
    std::string statement;
    ASSERT_NO_FATAL_FAILURE(PlantDuplicateKey(s, db, dir, temp, "\n (12,", "\n (11,", statement));
    ASSERT_GT(statement.size(), size_t{512} << 10);

    std::map<int, bool> ok;
    RestoresRefuseTheStatementAlike(s, db, dir, temp, statement, "11", "15", ok);
    orvtest::dropDatabase(s, db);
}

// A statement, with the "_binary" written before its binary values, stays within the server's
// packet limit: a server taking packets of at most 72 KiB (two of the dump's 17 KB statements
// joined), rows of eight one-byte binary values (each value more than doubles), restored over
// several connections.
TEST(BackupCommand, JoinedStatementsStayWithinTheServersPacketLimit) {
    ORV_REQUIRE_PEER("7z");
    orvtest::PrivateServer server;
    if (!server.start({"--max-allowed-packet=72K"})) {
        if (orvtest::ciMode()) FAIL() << "private server: " << server.error();
        GTEST_SKIP() << server.error();
    }
    const orvtest::ServerAddress s = server.address();
    const std::string db = orvtest::createDatabase(s, "pk");
    orvtest::mariadb(s, "CREATE TABLE big (id int PRIMARY KEY, a varbinary(4), b varbinary(4), c binary(1), d blob,"
                        " e varbinary(4), f varbinary(4), g tinyblob, h longblob) ENGINE=InnoDB;"
                        "INSERT INTO big SELECT seq, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h' FROM seq_1_to_200000;"
                        "CREATE TABLE other (id int PRIMARY KEY) ENGINE=InnoDB; INSERT INTO other VALUES (1);",
                     db);
    const std::string before = orvtest::mariadb(s, "CHECKSUM TABLE big, other", db).out;
    const std::string dir = ztest::scratch("packet");
    const std::string temp = ztest::scratch("packettemp");
    BackupRun run;
    ASSERT_EQ(run.go(settingsFor(s, db, dir + "/b.7z", temp)).kind, TBackupResult::Done);
    ASSERT_EQ(ztest::sevenZip({"x", "-o" + dir + "/x", dir + "/b.7z"}).exitCode, 0);
    ASSERT_TRUE(SplitDumpFile(dir + "/x/big.sql", 2).has_value());
    btest::emptyDatabase(s, db);
    btest::RestoreRecorder rec;
    TRestoreResult r = restore(s, db, dir + "/b.7z", rec, temp, 4);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(orvtest::mariadb(s, "CHECKSUM TABLE big, other", db).out, before);
}

// Every part of a file cut into parts reads its values in the session its head sets: a file of
// ours whose head says SET NAMES latin1 (latin1 text and binary bytes in its rows, restored into
// a utf8mb4 database over a utf8mb4 link) leaves, on one worker and on four, every row as the
// server itself converts the latin1 text.
TEST(BackupCommand, EveryPartOfACutFileRunsInTheSessionItsHeadSets) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "ss");
    const std::string head = "-- OrvDump version: 1.0\n"
                             "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
                             "/*!40101 SET NAMES latin1 */;\n"
                             "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n";
    auto table = [&](const std::string& name) {
        return "DROP TABLE IF EXISTS `" + name + "`;\nCREATE TABLE `" + name +
               "` (\n  `id` int(11) NOT NULL,\n  `v` varchar(40) DEFAULT NULL,\n  `b` varbinary(8) DEFAULT NULL,\n"
               "  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n";
    };
    const std::string tail = "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
                             "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n";
    constexpr int rows = 200000;
    std::string big = head + table("big");
    for (int id = 1; id <= rows; ++id) {
        if (id % 300 == 1) big += "INSERT INTO `big` VALUES\n";
        big += " (" + std::to_string(id) + ",'caf\xE9 \xE0 la cr\xE8me " + std::to_string(id) + "','\xE9\xFF\xC3')";
        big += id % 300 == 0 || id == rows ? ";\n" : ",\n";
    }
    big += tail;
    const std::string dir = ztest::scratch("sessionparts");
    const std::string temp = ztest::scratch("sessionpartstemp");
    orvtest::writeFile(dir + "/big.sql", big);
    orvtest::writeFile(dir + "/other.sql", head + table("other") + "INSERT INTO `other` VALUES\n (1,'\xE9','\xE9');\n" + tail);
    ASSERT_EQ(ztest::sevenZip({"a", "-mx0", dir + "/s.7z", dir + "/big.sql", dir + "/other.sql"}).exitCode, 0);
    ASSERT_TRUE(SplitDumpFile(dir + "/big.sql", 2).has_value()) << "the file is of the shape that is cut";
    ASSERT_GT(big.size(), size_t{7} << 20) << "large enough to be cut for four workers";

    std::map<int, std::string> left;
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        btest::emptyDatabase(s, db);
        btest::RestoreRecorder rec;
        TRestoreResult r = restore(s, db, dir + "/s.7z", rec, temp, workers);
        EXPECT_TRUE(r.ok) << r.message;
        // The server's own reading of the latin1 bytes.
        EXPECT_EQ(orvtest::mariadb(s, "SELECT COUNT(*) FROM big WHERE v = CONCAT(CONVERT(_latin1 x'636166E920E0206C612063'"
                                      " USING utf8mb4), CONVERT(_latin1 x'72E86D6520' USING utf8mb4), id)"
                                      " AND b = x'E9FFC3'",
                                   db).out,
                  std::to_string(rows) + "\n");
        left[workers] = orvtest::mariadb(s, "CHECKSUM TABLE big, other", db).out;
    }
    EXPECT_EQ(left[4], left[1]);
    orvtest::dropDatabase(s, db);
}

// A file that only looks like one of ours is never cut where the server would read otherwise: a
// value holding a raw line break with a copy of the INSERT line after it, a quote left open, a
// comment, a session line the dump writer does not write (another SQL mode, a character set
// whose characters can hold a backslash byte). The same file without the trap is cut.
TEST(BackupCommand, AFileIsCutIntoPartsOnlyWhereEveryLineIsWhole) {
    const std::string head =
        "-- OrvDump version: 1.0\n"
        "/*!40101 SET NAMES utf8mb4 */;\n"
        "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
        "DROP TABLE IF EXISTS `t`;\n"
        "CREATE TABLE `t` (\n"
        "  `id` int(11) NOT NULL,\n"
        "  `v` text DEFAULT NULL,\n"
        "  PRIMARY KEY (`id`)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='a \\'quoted\\' -- # note';\n";
    const std::string tail = "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n";
    const std::string goodRows =
        "INSERT INTO `t` VALUES\n (1,'a\\\\'),\n (2,'it''s \\'x\\''),\n (3,'-- # /* no comment */');\n"
        "INSERT INTO `t` VALUES\n (4,'d'),\n (5,'e');\n";
    struct Case {
        const char* what;
        std::string text;
        bool cut;
    };
    const Case cases[] = {
        {"the file as the dump writer writes it", head + goodRows + tail, true},
        {"a raw line break in a value, its rest looking like rows",
         head + "INSERT INTO `t` VALUES\n (1,'x,\n (2');\n" "INSERT INTO `t` VALUES\n (3,'y');\n" + tail, false},
        {"a value whose last backslash escapes its closing quote",
         head + "INSERT INTO `t` VALUES\n (1,'x\\'),\n (2,'y');\n" + "INSERT INTO `t` VALUES\n (3,'z');\n" + tail,
         false},
        {"a comment between two rows",
         head + "INSERT INTO `t` VALUES\n (1,'a'), /* ,\n (2,'b');\n" "INSERT INTO `t` VALUES\n (3,'*/ c');\n" + tail,
         false},
        {"another SQL mode in the head",
         "-- OrvDump version: 1.0\n/*!40101 SET SQL_MODE='NO_BACKSLASH_ESCAPES' */;\n" + head.substr(24) + goodRows + tail,
         false},
        {"a plain SET in the head", "-- OrvDump version: 1.0\nSET sql_mode=CONCAT('ANSI','_QUOTES');\n" +
                                        head.substr(24) + goodRows + tail,
         false},
        {"a character set whose characters can hold a backslash byte",
         "-- OrvDump version: 1.0\n/*!40101 SET NAMES gbk */;\n" + head.substr(24) + goodRows + tail, false},
        {"a statement of another kind in the head",
         "-- OrvDump version: 1.0\nCALL p();\n" + head.substr(24) + goodRows + tail, false},
    };
    const std::string dir = ztest::scratch("splitshape");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/t.sql";
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(c.text.data(), 1, c.text.size(), f), c.text.size());
            std::fclose(f);
        }
        const std::optional<TFileSplit> split = SplitDumpFile(path, 2);
        EXPECT_EQ(split.has_value(), c.cut);
        if (split && c.cut) {
            EXPECT_EQ(split->bounds.size(), 3u);
        }
    }
}

// ---------------------------------------------------------------- one moment for every worker

namespace {

// Pairs the fixture holds before the writer starts: enough that the visits take a while to
// read, while a worker that took a small table first reads the images meanwhile.
constexpr int kPairsBefore = 30000;

// A writer that commits a visit and its image row together, again and again: in one transaction
// on InnoDB, under LOCK TABLES ... WRITE where a table of the pair has no transactions (so that no
// lock of anyone can see one row of a pair without the other).
struct PairWriter {
    std::atomic<bool> stop{false};
    std::atomic<int> pairs{0};
    std::thread thread;
    PairWriter(db::ConnectionParams params, bool lockTables) {
        thread = std::thread([this, params, lockTables] {
            db::ThreadScope scope;
            db::Connection c(params);
            c.open();
            for (int id = kPairsBefore + 1; !stop; ++id) {
                try {
                    c.execute(lockTables ? "LOCK TABLES a_visit WRITE, z_image WRITE" : "START TRANSACTION");
                    c.execute("INSERT INTO a_visit VALUES (" + std::to_string(id) + ", 'visit')");
                    c.execute("INSERT INTO z_image VALUES (" + std::to_string(id) + ", REPEAT('i', 200))");
                    c.execute(lockTables ? "UNLOCK TABLES" : "COMMIT");
                    ++pairs;
                } catch (const db::Error&) {
                    c.execute(lockTables ? "UNLOCK TABLES" : "ROLLBACK");  // a deadlock's victim: tried anew
                }
            }
        });
    }
    void waitFor(int n) {
        for (int i = 0; i < 2000 && pairs < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~PairWriter() {
        stop = true;
        thread.join();
    }
};

// The visit table named first, the image table last, eight filler tables between them.
void makePairsFixture(const orvtest::ServerAddress& s, const std::string& db, const std::string& visitEngine,
                      const std::string& imageEngine, const std::string& fillerEngine) {
    std::string sql = "CREATE TABLE a_visit (id int PRIMARY KEY, note varchar(20)) ENGINE=" + visitEngine + ";"
                      "CREATE TABLE z_image (visit_id int PRIMARY KEY, img varchar(300)) ENGINE=" + imageEngine + ";"
                      "INSERT INTO a_visit SELECT seq, 'visit' FROM seq_1_to_" + std::to_string(kPairsBefore) + ";"
                      "INSERT INTO z_image SELECT seq, REPEAT('i', 200) FROM seq_1_to_" + std::to_string(kPairsBefore) + ";";
    for (int i = 1; i <= 8; ++i) {
        const std::string t = "m_filler" + std::to_string(i);
        sql += "CREATE TABLE " + t + " (id int PRIMARY KEY, v varchar(300)) ENGINE=" +
               (i % 2 ? fillerEngine : imageEngine) + "; INSERT INTO " + t +
               " SELECT seq, REPEAT('f', 250) FROM seq_1_to_1000;";
    }
    orvtest::mariadb(s, sql, db);
}

// Images without their visit and visits without their image.
std::string brokenPairs(const orvtest::ServerAddress& s, const std::string& db) {
    return orvtest::mariadb(s, "SELECT (SELECT COUNT(*) FROM z_image i LEFT JOIN a_visit v ON v.id = i.visit_id WHERE v.id IS NULL),"
                               " (SELECT COUNT(*) FROM a_visit v LEFT JOIN z_image i ON v.id = i.visit_id WHERE i.visit_id IS NULL)",
                            db).out;
}

// An account of the database with the given rights only.
db::ConnectionParams accountWith(const orvtest::ServerAddress& s, const std::string& db, const std::string& rights) {
    const std::string user = orvtest::uniqueName("bk");
    const std::string password = "pw-" + user;
    orvtest::mariadb(s, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'; GRANT " + rights + " ON `" + db +
                            "`.* TO '" + user + "'@'%'");
    db::ConnectionParams p = orvtest::paramsFor(s, db);
    p.user = user;
    p.password = password;
    return p;
}

struct WriterCase {
    const char* name;
    const char* visit;
    const char* image;
    const char* filler;
    int workers;
    const char* rights;  // "" for the test account (every right)
    const char* held;    // the log line's words for the lock, "" when the backup may take none
};
[[maybe_unused]] void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class BackupWithAWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(BackupWithAWriter, TheRestoredDatabaseHoldsOnlyWholePairs) {
    const WriterCase c = GetParam();
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "bkpair");
    makePairsFixture(s, db, c.visit, c.image, c.filler);
    const std::string fillers = orvtest::mariadb(s, "CHECKSUM TABLE m_filler1, m_filler2, m_filler7, m_filler8", db).out;
    const bool transactional = std::string(c.visit) == "InnoDB" && std::string(c.image) == "InnoDB";

    const std::string dir = ztest::scratch("pairs");
    const std::string temp = ztest::scratch("pairstemp");
    TBackupSettings st = settingsFor(s, db, dir + "/pairs.7z", temp);
    st.workers = c.workers;
    if (*c.rights) st.source = accountWith(s, db, c.rights);
    BackupRun run;
    TBackupResult r;
    {
        PairWriter writer(orvtest::paramsFor(s, db), !transactional);
        writer.waitFor(20);
        r = run.go(st);
        const int before = writer.pairs;
        writer.waitFor(before + 20);  // the writer went on meanwhile
        EXPECT_GT(writer.pairs, before) << "the writer was held after the backup";
    }
    ASSERT_EQ(r.kind, TBackupResult::Done) << r.message;
    std::vector<std::string> lines;
    for (const std::string& e : run.rec.events)
        if (e.rfind("line ", 0) == 0) lines.push_back(e.substr(5));
    ASSERT_FALSE(lines.empty());
    if (!*c.held) {
        // No lock at all: the backup says plainly that it is not one moment.
        EXPECT_FALSE(r.oneMoment);
        EXPECT_EQ(r.message, std::string(kBackupDone) + " (" + kNotOneMoment + ")");
        EXPECT_NE(std::find(lines.begin(), lines.end(), kNotOneMoment), lines.end());
        orvtest::dropDatabase(s, db);
        return;
    }
    EXPECT_TRUE(r.oneMoment);
    EXPECT_EQ(r.message, kBackupDone);
    // A loaded machine may wait a moment for the lock, which is said first.
    const auto held = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("waiting for a read lock on the source ", 0) != 0;
    });
    ASSERT_NE(held, lines.end());
    EXPECT_NE(held->find("writes to all tables were held for "), std::string::npos) << *held;
    EXPECT_NE(held->find(c.held), std::string::npos) << *held;
    // The tables without snapshots: held until they were dumped, by their own read locks (under
    // the global lock) or by the instant's (under table locks), and named.
    if (!transactional) {
        const bool tableLocks = std::string(c.held) == "a read lock on every table";
        EXPECT_NE(lines.back().find(tableLocks ? "until the tables without snapshots (" : "Writes to the tables without snapshots ("),
                  std::string::npos)
            << lines.back();
        EXPECT_NE(lines.back().find("z_image"), std::string::npos) << lines.back();
    }

    btest::RestoreRecorder rr;
    const std::string copy = orvtest::createDatabase(s, "bkpair_copy");
    ASSERT_TRUE(restore(s, copy, dir + "/pairs.7z", rr, temp).ok);
    EXPECT_EQ(brokenPairs(s, copy), "0\t0\n");
    EXPECT_NE(orvtest::mariadb(s, "SELECT COUNT(*) FROM a_visit", copy).out, "0\n");
    EXPECT_EQ(orvtest::mariadb(s, "CHECKSUM TABLE m_filler1, m_filler2, m_filler7, m_filler8", copy).out,
              std::regex_replace(fillers, std::regex(db), copy));
    orvtest::dropDatabase(s, db);
    orvtest::dropDatabase(s, copy);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, BackupWithAWriter,
    ::testing::Values(WriterCase{"InnoDB1", "InnoDB", "InnoDB", "InnoDB", 1, "", "a global read lock"},
                      WriterCase{"InnoDB9", "InnoDB", "InnoDB", "InnoDB", 9, "", "a global read lock"},
                      WriterCase{"MyISAM1", "MyISAM", "MyISAM", "MyISAM", 1, "", "a global read lock"},
                      WriterCase{"MyISAM9", "MyISAM", "MyISAM", "MyISAM", 9, "", "a global read lock"},
                      WriterCase{"Mixed1", "InnoDB", "MyISAM", "InnoDB", 1, "", "a global read lock"},
                      WriterCase{"Mixed9", "InnoDB", "MyISAM", "InnoDB", 9, "", "a global read lock"},
                      // Without the global lock's right: LOCK TABLES ... READ of every table.
                      WriterCase{"TableLocks", "InnoDB", "MyISAM", "InnoDB", 9, "SELECT, LOCK TABLES, SHOW VIEW, TRIGGER, EVENT",
                                 "a read lock on every table"},
                      WriterCase{"TableLocksInnoDB", "InnoDB", "InnoDB", "InnoDB", 9,
                                 "SELECT, LOCK TABLES, SHOW VIEW, TRIGGER, EVENT", "a read lock on every table"},
                      // No lock at all.
                      WriterCase{"NoLock", "InnoDB", "InnoDB", "InnoDB", 9, "SELECT, SHOW VIEW, TRIGGER, EVENT", ""}),
    [](const ::testing::TestParamInfo<WriterCase>& i) { return std::string(i.param.name); });

TEST(BackupCommand, AWaitForTheLockIsShownBoundedAndStoppedWithinASecondLeavingNothing) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "bklock");
    orvtest::mariadb(s, "CREATE TABLE t (id int PRIMARY KEY) ENGINE=InnoDB; INSERT INTO t VALUES (1);"
                        "CREATE TABLE m (id int PRIMARY KEY) ENGINE=MyISAM; INSERT INTO m VALUES (1);", db);
    const std::string dir = ztest::scratch("lockwait");
    const std::string temp = ztest::scratch("lockwaittemp");
    const std::string zip = dir + "/earlier.7z";
    const std::string earlier = "the earlier archive, byte for byte \x01\x02";
    orvtest::writeFile(zip, earlier);
    const std::string waiting = WaitingForLockText(s.host + ":" + std::to_string(s.port));

    // Another session holds a table.
    db::Connection holder(orvtest::paramsFor(s, db));
    holder.open();
    holder.execute("LOCK TABLES m WRITE");
    auto waitShown = [&](BackupRun& run) {
        for (int i = 0; i < 1000 && run.rec.count("line " + waiting) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(run.rec.count("line " + waiting), 1);
        EXPECT_EQ(run.rec.count("statuslabel " + waiting), 1);
    };
    auto nothingLeft = [&] {
        EXPECT_EQ(orvtest::readFile(zip), earlier);
        EXPECT_EQ(orvtest::run({"ls", "-A", dir}).out, "earlier.7z\n");
        EXPECT_EQ(orvtest::run({"ls", "-A", temp}).out, "");
    };
    TBackupSettings st = settingsFor(s, db, zip, temp);
    st.showLockWaitAfter = std::chrono::milliseconds(200);
    {
        // The wait is bounded: the backup fails, naming the server and the reason.
        st.lockWait = std::chrono::milliseconds(1500);
        BackupRun run;
        run.cmd.Start(st, run.my);
        waitShown(run);
        run.cmd.Wait();
        ASSERT_EQ(run.rec.finished.size(), 1u);
        EXPECT_EQ(run.rec.finished[0].kind, TBackupResult::Failed);
        EXPECT_NE(run.rec.finished[0].message.find("No read lock on the source " + s.host + ":" + std::to_string(s.port) +
                                                   " within 2 s: a long query holds the tables"),
                  std::string::npos)
            << run.rec.finished[0].message;
        nothingLeft();
    }
    {
        // Stop ends the wait within a second.
        st.lockWait = std::chrono::milliseconds(120000);
        BackupRun run;
        run.cmd.Start(st, run.my);
        waitShown(run);
        const auto t0 = std::chrono::steady_clock::now();
        run.cmd.Stop();
        run.cmd.Wait();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000 * orvtest::kSlowdown));
        ASSERT_EQ(run.rec.finished.size(), 1u);
        EXPECT_EQ(run.rec.finished[0].kind, TBackupResult::Stopped);
        EXPECT_EQ(run.rec.finished[0].message, "Stopped by the user");
        nothingLeft();
    }
    // The backup's locks went with it: once the other session lets go, writers go on at once.
    holder.execute("UNLOCK TABLES");
    EXPECT_EQ(orvtest::mariadb(s, "SET SESSION lock_wait_timeout = 2; INSERT INTO t VALUES (2); INSERT INTO m VALUES (2);"
                                  "SELECT COUNT(*) FROM t, m",
                               db).out,
              "4\n");
    orvtest::dropDatabase(s, db);
}

TEST(BackupCommand, AStopWhileTheSourceStallsEndsWithinASecondAndTheNextBackupCompletes) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "bkstall");
    orvtest::mariadb(s, "CREATE TABLE big (id int PRIMARY KEY, v varchar(300)) ENGINE=InnoDB;"
                        "INSERT INTO big SELECT seq, REPEAT('b', 250) FROM seq_1_to_20000;"
                        "CREATE TABLE m (id int PRIMARY KEY) ENGINE=MyISAM; INSERT INTO m VALUES (1);", db);
    orvtest::FaultProxy proxy(s);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    const std::string dir = ztest::scratch("stall");
    const std::string temp = ztest::scratch("stalltemp");
    const std::string zip = dir + "/earlier.7z";
    orvtest::writeFile(zip, "earlier");
    TBackupSettings st = settingsFor(proxy.address(), db, zip, temp);
    {
        BackupRun run;
        run.cmd.Start(st, run.my);
        for (int i = 0; i < 2000 && run.rec.count("status ") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        proxy.stallNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = std::chrono::steady_clock::now();
        run.cmd.Stop();
        run.cmd.Wait();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000 * orvtest::kSlowdown));
        ASSERT_EQ(run.rec.finished.size(), 1u);
        EXPECT_EQ(run.rec.finished[0].kind, TBackupResult::Stopped) << run.rec.finished[0].message;
        EXPECT_EQ(orvtest::readFile(zip), "earlier");
        EXPECT_EQ(orvtest::run({"ls", "-A", dir}).out, "earlier.7z\n");
        EXPECT_EQ(orvtest::run({"ls", "-A", temp}).out, "");
        proxy.release();
    }
    // The MyISAM table's read lock went with its session: a writer is not held.
    EXPECT_EQ(orvtest::mariadb(s, "SET SESSION lock_wait_timeout = 5; INSERT INTO m VALUES (2); SELECT COUNT(*) FROM m", db).out,
              "2\n");
    BackupRun again;
    EXPECT_EQ(again.go(st).kind, TBackupResult::Done);
    EXPECT_EQ(ztest::sevenZip({"t", zip}).exitCode, 0);
    orvtest::dropDatabase(s, db);
}

// ---------------------------------------------------------------- objects under their own session

namespace {

// Every view, trigger and routine with the session it was created under and its text, as the
// server's catalogue holds them (bytes in hexadecimal).
std::string objectSessions(const orvtest::ServerAddress& s, const std::string& db) {
    return orvtest::mariadb(
               s,
               "SET NAMES utf8mb4;"
               "SELECT 'view', TABLE_NAME, CHARACTER_SET_CLIENT, COLLATION_CONNECTION, '', HEX(VIEW_DEFINITION)"
               " FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME;"
               "SELECT 'trigger', TRIGGER_NAME, CHARACTER_SET_CLIENT, COLLATION_CONNECTION, SQL_MODE, HEX(ACTION_STATEMENT)"
               " FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY TRIGGER_NAME;"
               "SELECT ROUTINE_TYPE, ROUTINE_NAME, CHARACTER_SET_CLIENT, COLLATION_CONNECTION, SQL_MODE, HEX(ROUTINE_DEFINITION)"
               " FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() ORDER BY ROUTINE_NAME",
               db)
        .out;
}

}  // namespace

TEST(BackupCommand, ViewsTriggersAndRoutinesComeBackUnderTheSessionTheyWereCreatedUnder) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    ORV_REQUIRE_PEER("mariadb-dump");
    const std::string db = orvtest::createDatabase(s, "bksess");
    orvtest::mariadb(s, "CREATE TABLE lab (id int PRIMARY KEY, note varchar(50)) ENGINE=InnoDB; INSERT INTO lab VALUES (1, 'x');", db);
    // Under latin1, with literals in latin1's own bytes.
    orvtest::mariadb(s, "SET NAMES latin1;"
                        "CREATE VIEW v_latin AS SELECT 'caf\xe9' AS x;"
                        "CREATE TRIGGER lab_bi BEFORE INSERT ON lab FOR EACH ROW SET NEW.note = CONCAT(NEW.note, ' na\xefve');"
                        "CREATE PROCEDURE p_latin() SELECT 'd\xe9j\xe0' AS y;", db);
    // Under utf8mb3 with Thai literals, and a routine under an SQL mode of its own.
    orvtest::mariadb(s, "SET NAMES utf8mb3;"
                        "CREATE VIEW v_thai AS SELECT 'ผู้ป่วย' AS x;"
                        "CREATE TRIGGER lab_bu BEFORE UPDATE ON lab FOR EACH ROW SET NEW.note = 'แก้ไข';"
                        "SET sql_mode = 'PIPES_AS_CONCAT';"
                        "CREATE FUNCTION f_thai() RETURNS varchar(30) RETURN 'ไทย' || 'ครับ';", db);
    const std::string source = objectSessions(s, db);
    ASSERT_NE(source.find("latin1\tlatin1_swedish_ci"), std::string::npos) << source;
    ASSERT_NE(source.find("utf8mb3\tutf8mb3_general_ci"), std::string::npos) << source;

    const std::string dir = ztest::scratch("sessions");
    const std::string temp = ztest::scratch("sessionstemp");
    {
        BackupRun run;
        ASSERT_EQ(run.go(settingsFor(s, db, dir + "/s.7z", temp)).kind, TBackupResult::Done);
    }
    btest::RestoreRecorder rr;
    const std::string ours = orvtest::createDatabase(s, "bksess_ours");
    ASSERT_TRUE(restore(s, ours, dir + "/s.7z", rr, temp).ok);
    EXPECT_TRUE(rr.refused.empty()) << rr.refused.front();

    // The peer: mariadb-dump | mariadb.
    const std::string peer = orvtest::createDatabase(s, "bksess_peer");
    orvtest::CommandResult dumped =
        orvtest::run({"mariadb-dump", "--no-defaults", "--protocol=TCP", "-h", s.host, "-P", std::to_string(s.port),
                      "-u", s.user, "-p" + s.password, "--routines", "--triggers", db});
    ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
    orvtest::mariadb(s, dumped.out, peer);

    EXPECT_EQ(objectSessions(s, ours), source);
    EXPECT_EQ(objectSessions(s, peer), source);
    // And they work as they did.
    const std::string use = "SET NAMES utf8mb4; SELECT x FROM v_latin; SELECT x FROM v_thai; CALL p_latin(); SELECT f_thai();"
                            "INSERT INTO lab VALUES (2, 'y'); UPDATE lab SET note = '' WHERE id = 1; SELECT note FROM lab ORDER BY id";
    EXPECT_EQ(orvtest::mariadb(s, use, ours).out, "café\nผู้ป่วย\ndéjà\nไทยครับ\nแก้ไข\ny naïve\n");
    for (const auto& d : {db, ours, peer}) orvtest::dropDatabase(s, d);
}
