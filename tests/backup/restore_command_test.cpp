// The restore command on the real server: the 7z program extracts (an argument list, no shell),
// the dump files of mariadb-dump run through our script runner; damaged, hostile and encrypted
// archives stop before anything runs; a refused statement is reported and the restore goes on;
// a lost connection ends it naming the file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <csignal>

#include "backup/restorecommand.h"
#include "tests/backup/backup_test_util.h"

using namespace orv::backup;

namespace {

struct Fixture {
    orvtest::ServerAddress s = orvtest::sourceServer();
    std::string db, dir, temp;
    void make() {
        db = orvtest::createDatabase(s, "rs");
        dir = ztest::scratch("restore");
        temp = ztest::scratch("rtemp");
        std::string hex;
        for (int i = 0; i < 256; ++i) {
            char b[3];
            snprintf(b, sizeof b, "%02X", i);
            hex += b;
        }
        orvtest::mariadb(s, "SET NAMES utf8mb4;"
                            "CREATE TABLE parent (id int PRIMARY KEY, name varchar(50) CHARACTER SET tis620);"
                            "INSERT INTO parent VALUES (1, 'ผู้ป่วย');"
                            "CREATE TABLE child (id int PRIMARY KEY, p int, b blob, FOREIGN KEY (p) REFERENCES parent(id)) ENGINE=InnoDB;"
                            "INSERT INTO child VALUES (1, 1, UNHEX('" + hex + "'));",
                         db);
        // One file per table by the real mariadb-dump, packed by the real 7z.
        ztest::mkdirs(dir + "/src");
        for (const char* t : {"parent", "child"}) {
            auto r = orvtest::run({"mariadb-dump", "--host=" + s.host, "--port=" + std::to_string(s.port),
                                   "--user=" + s.user, "--password=" + s.password, "--protocol=TCP",
                                   "--default-character-set=utf8mb4", "--result-file=" + dir + "/src/" + t + ".sql",
                                   db, t});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + dir + "/src' && 7z a -mx0 ../peer.7z child.sql parent.sql >/dev/null"})
                      .exitCode,
                  0);
    }
    TRestoreResult restore(const std::string& archive, btest::RestoreRecorder& rec,
                           TFileRestorerFactory restorer = {}, const std::string& refusedLog = {}, int workers = 0) {
        TRestoreSettings st = btest::restoreSettings(s, db, archive, temp, workers, refusedLog);
        st.restorer = std::move(restorer);
        return btest::restoreWith(st, rec);
    }
};

}  // namespace

TEST(RestoreCommand, TheButtonsChecksInTheirOrder) {
    const std::string dir = ztest::scratch("check");
    for (const char* f : {"a.7z", "a.zip", "a.7Z", "a.ZIP", "a.sql"}) orvtest::writeFile(dir + "/" + f, "x");
    struct Case {
        std::string file;
        TBackupFileCheck want;
    } cases[] = {{"a.7z", TBackupFileCheck::Accepted},   {"a.zip", TBackupFileCheck::Accepted},
                 {"a.7Z", TBackupFileCheck::NotABackup}, {"a.ZIP", TBackupFileCheck::NotABackup},
                 {"a.sql", TBackupFileCheck::NotABackup}, {"missing.7z", TBackupFileCheck::Missing},
                 {"", TBackupFileCheck::Missing},        {".", TBackupFileCheck::Missing}};
    for (const auto& c : cases) EXPECT_EQ(CheckBackupFile(dir + "/" + c.file), c.want) << c.file;
}

TEST(RestoreCommand, PeerDumpsPackedBy7zRestoreIntoTheSameDatabaseTwice) {
    Fixture f;
    ORV_REQUIRE_SERVER(f.s);
    ORV_REQUIRE_PEER("7z");
    ORV_REQUIRE_PEER("mariadb-dump");
    f.make();
    const auto before = btest::fingerprint(f.s, f.db);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        btest::emptyDatabase(f.s, f.db);
        if (pass == 1) orvtest::mariadb(f.s, "CREATE TABLE parent (id int PRIMARY KEY); INSERT INTO parent VALUES (9)", f.db);
        btest::RestoreRecorder rec;
        TRestoreResult r = f.restore(f.dir + "/peer.7z", rec);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.message, kRestoreDone);
        // child first: sorted names, foreign-key checks off for the run.
        EXPECT_EQ(rec.listed, (std::vector<std::string>{"child.sql", "parent.sql"}));
        EXPECT_TRUE(rec.refused.empty());
        EXPECT_EQ(btest::fingerprint(f.s, f.db), before);
    }
    orvtest::dropDatabase(f.s, f.db);
}

TEST(RestoreCommand, BadArchivesStopBeforeAnythingRuns) {
    Fixture f;
    ORV_REQUIRE_SERVER(f.s);
    ORV_REQUIRE_PEER("7z");
    ORV_REQUIRE_PEER("mariadb-dump");
    f.make();
    const auto before = btest::fingerprint(f.s, f.db);
    const std::string d = f.dir;

    // Damaged: a stored byte of the first entry changed (the CRC no longer fits).
    std::string bytes = orvtest::readFile(d + "/peer.7z");
    bytes[32 + 100] ^= 0x20;
    orvtest::writeFile(d + "/damaged.7z", bytes);
    // An entry that climbs out, and an absolute one.
    ASSERT_EQ(orvtest::run({"python3", "-c",
                            "import zipfile,sys\n"
                            "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                            "z.writestr('../evil.sql','DROP TABLE parent;')\n"
                            "z.writestr('ok.sql','DROP TABLE child;')\n"
                            "z.close()\n"
                            "z=zipfile.ZipFile(sys.argv[2],'w')\n"
                            "z.writestr('/abs.sql','DROP TABLE parent;')\n"
                            "z.close()",
                            d + "/climb.zip", d + "/abs.zip"})
                  .exitCode,
              0);
    // Encrypted with a password we do not have.
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + d + "/src' && 7z a -psecret ../locked.7z parent.sql >/dev/null && "
                                        "7z a -psecret -mhe=on ../hidden.7z parent.sql >/dev/null"})
                  .exitCode,
              0);
    orvtest::writeFile(d + "/text.7z", "not an archive");

    for (const char* a : {"damaged.7z", "climb.zip", "abs.zip", "locked.7z", "hidden.7z", "text.7z"}) {
        SCOPED_TRACE(a);
        btest::RestoreRecorder rec;
        TRestoreResult r = f.restore(d + "/" + a, rec);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message.rfind(kExtractFailed, 0), 0u) << r.message;
        EXPECT_GT(r.message.size(), std::string(kExtractFailed).size() + 3) << "7z's own message follows";
        EXPECT_TRUE(rec.listed.empty());
        EXPECT_EQ(btest::fingerprint(f.s, f.db), before);
    }
    EXPECT_FALSE(ztest::dirEntries(d).count("evil.sql"));

    // Hostile archive file names reach 7z as one argument each: no shell, no switch, no mask.
    const std::string marker = orvtest::uniqueName("touched");  // made in the working folder if a shell ran
    for (const std::string& name : std::vector<std::string>{"a b.7z", "q\"uote.7z", "$(touch " + marker + ").7z", "*.7z", "-rm.7z"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(orvtest::run({"cp", d + "/peer.7z", d + "/" + name}).exitCode, 0);
        btest::RestoreRecorder rec;
        TRestoreResult r = f.restore(d + "/" + name, rec);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(rec.listed.size(), 2u);
        ::unlink((d + "/" + name).c_str());
    }
    struct stat st;
    EXPECT_NE(::stat(marker.c_str(), &st), 0);
    EXPECT_NE(::stat((d + "/" + marker).c_str(), &st), 0);
    orvtest::dropDatabase(f.s, f.db);
}

TEST(RestoreCommand, RefusedStatementsGoOnAndALostConnectionEndsTheRestore) {
    Fixture f;
    ORV_REQUIRE_SERVER(f.s);
    ORV_REQUIRE_PEER("7z");
    ORV_REQUIRE_PEER("mariadb-dump");
    f.make();
    const std::string d = f.dir;
    ztest::mkdirs(d + "/bad");
    orvtest::writeFile(d + "/bad/a.sql", "CREATE TABLE ra (a int);\nINSERT INTO no_such_table VALUES (1);\n"
                                         "INSERT INTO ra VALUES (1);\n");
    orvtest::writeFile(d + "/bad/b.sql", "CREATE TABLE rb (a int);\nKILL CONNECTION_ID();\nINSERT INTO rb VALUES (1);\n");
    orvtest::writeFile(d + "/bad/c.sql", "CREATE TABLE rc (a int);\n");
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + d + "/bad' && 7z a -mx0 ../bad.7z a.sql b.sql c.sql >/dev/null"}).exitCode, 0);

    // Without the lost link: every file runs, and the run ends with the count, not "Restore done.";
    // the refused statement is logged with its file and the server's message.
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + d + "/bad' && 7z a -mx0 ../refused.7z a.sql c.sql >/dev/null"}).exitCode, 0);
    const std::string log = d + "/refused.log";
    {
        btest::RestoreRecorder rec;
        TRestoreResult r = f.restore(d + "/refused.7z", rec, {}, log);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.refused, 1);
        EXPECT_EQ(r.refusedLog, log);
        EXPECT_EQ(r.message, RefusedMessage(1, log, ""));
        EXPECT_EQ(r.message.rfind("Restore ended: 1 statement was refused by the server; they are logged", 0), 0u) << r.message;
        EXPECT_EQ(rec.refused.size(), 1u);
        const std::string logged = orvtest::readFile(log);
        EXPECT_NE(logged.find("-- a.sql: "), std::string::npos) << logged;
        EXPECT_NE(logged.find("no_such_table' doesn't exist"), std::string::npos) << logged;
        EXPECT_NE(logged.find("\nINSERT INTO no_such_table VALUES (1)"), std::string::npos) << logged;
        struct stat st;
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(orvtest::mariadb(f.s, "SELECT COUNT(*) FROM rc", f.db).out, "0\n");
        orvtest::mariadb(f.s, "DROP TABLE ra, rc", f.db);
    }

    // On one worker, file after file (a lost link among several workers: below).
    btest::RestoreRecorder rec;
    TRestoreResult r = f.restore(d + "/bad.7z", rec, {}, {}, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failedIndex, 1);
    EXPECT_EQ(r.message.rfind("Restore failed at file b.sql: ", 0), 0u) << r.message;
    // The statements refused before the link went (the KILL among them) are counted after it.
    EXPECT_GE(r.refused, 1);
    EXPECT_NE(r.message.find("\n" + RefusedMessage(r.refused, "", "")), std::string::npos) << r.message;
    ASSERT_GE(rec.refused.size(), 1u);
    EXPECT_EQ(rec.refused[0].rfind("a.sql: ", 0), 0u);
    EXPECT_NE(rec.refused[0].find("no_such_table"), std::string::npos) << rec.refused[0];
    // a.sql went on after its refused statement; c.sql never ran.
    EXPECT_EQ(orvtest::mariadb(f.s, "SELECT COUNT(*) FROM ra", f.db).out, "1\n");
    EXPECT_EQ(orvtest::mariadb(f.s, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() "
                                    "AND table_name='rc'", f.db).out, "0\n");
    orvtest::dropDatabase(f.s, f.db);
}

// Several workers: the server cuts one worker's link in the middle of its file. The restore ends
// naming that file, the worker sleeping in SLEEP(3600) is stopped with its statement ended on the
// server, and no worker takes another file.
TEST(RestoreCommand, OneWorkersLostLinkStopsTheOtherWorkers) {
    Fixture f;
    ORV_REQUIRE_SERVER(f.s);
    ORV_REQUIRE_PEER("7z");
    f.db = orvtest::createDatabase(f.s, "rsk");
    f.dir = ztest::scratch("restorekill");
    f.temp = ztest::scratch("rtempkill");
    const std::string d = f.dir;
    ztest::mkdirs(d + "/k");
    orvtest::writeFile(d + "/k/a_sleeper.sql", "CREATE TABLE a_sleeper (a int);\nDO SLEEP(3600);\nINSERT INTO a_sleeper VALUES (1);\n");
    orvtest::writeFile(d + "/k/b_victim.sql", "CREATE TABLE b_victim (a int);\nDO SLEEP(120);\nINSERT INTO b_victim VALUES (1);\n");
    orvtest::writeFile(d + "/k/c_later.sql", "CREATE TABLE c_later (a int);\n");
    orvtest::writeFile(d + "/k/v.sql", "CREATE VIEW v AS SELECT 1 AS x;\n");
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + d + "/k' && 7z a -mx0 ../kill.7z *.sql >/dev/null"}).exitCode, 0);

    // The server's id of the statement running `info`, once both sleeps run.
    auto idOf = [&](const std::string& info) {
        return orvtest::mariadb(f.s, "SELECT id FROM information_schema.processlist WHERE db = '" + f.db +
                                     "' AND info = '" + info + "'").out;
    };
    std::atomic<bool> killed{false};
    std::thread killer([&] {
        for (int tries = 0; tries < 600 && !killed; ++tries) {
            const std::string victim = idOf("DO SLEEP(120)");
            if (!victim.empty() && !idOf("DO SLEEP(3600)").empty()) {
                orvtest::mariadb(f.s, "KILL " + victim);
                killed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    btest::RestoreRecorder rec;
    const auto t0 = std::chrono::steady_clock::now();
    TRestoreResult r = f.restore(d + "/kill.7z", rec, {}, {}, 2);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    killed = true;
    killer.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(rec.listed, (std::vector<std::string>{"a_sleeper.sql", "b_victim.sql", "c_later.sql", "v.sql"}));
    EXPECT_EQ(r.failedIndex, 1);
    EXPECT_EQ(r.message.rfind("Restore failed at file b_victim.sql: ", 0), 0u) << r.message;
    EXPECT_LT(seconds, 60.0) << "the sleeping worker was stopped";
    EXPECT_EQ(idOf("DO SLEEP(3600)"), "") << "its statement ended on the server too";
    EXPECT_EQ(orvtest::mariadb(f.s, "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
                                    "ORDER BY 1", f.db).out, "a_sleeper\nb_victim\n");
    for (const std::string& e : rec.events) EXPECT_EQ(e.find("c_later"), std::string::npos) << e;
    orvtest::dropDatabase(f.s, f.db);
}

// A file's rows go in as large transactions. A refused statement that undoes only itself lets
// the file go on, with the rows before it kept; a deadlock undoes the whole open transaction on
// the server, so the file fails, naming that, rather than going on as if its earlier rows were
// in. Here another session holds a row the file updates and then waits for a row the file has
// just inserted; the server ends the deadlock by undoing the smaller transaction, the file's.
TEST(RestoreCommand, ADeadlockThatUndidTheFilesRowsEndsTheRestore) {
    Fixture f;
    ORV_REQUIRE_SERVER(f.s);
    ORV_REQUIRE_PEER("7z");
    f.db = orvtest::createDatabase(f.s, "rdl");
    f.dir = ztest::scratch("restoredl");
    f.temp = ztest::scratch("rtempdl");
    const std::string d = f.dir;
    orvtest::mariadb(f.s, "CREATE TABLE held (id int PRIMARY KEY, v int) ENGINE=InnoDB; INSERT INTO held VALUES (1, 0);"
                          "CREATE TABLE heavy (id int PRIMARY KEY) ENGINE=InnoDB;", f.db);
    ztest::mkdirs(d + "/k");
    orvtest::writeFile(d + "/k/dl.sql", "DROP TABLE IF EXISTS dl;\nCREATE TABLE dl (id int PRIMARY KEY) ENGINE=InnoDB;\n"
                                        "INSERT INTO dl VALUES (1);\nINSERT INTO dl VALUES (2) ON DUPLICATE KEY UPDATE id = 2;\n"
                                        "INSERT INTO dl VALUES (1);\n"  // refused alone: duplicate key
                                        "UPDATE held SET v = 1 WHERE id = 1;\nINSERT INTO dl VALUES (3);\n");
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + d + "/k' && 7z a -mx0 ../dl.7z dl.sql >/dev/null"}).exitCode, 0);

    db::Connection other(orvtest::paramsFor(f.s, f.db));
    other.open();
    other.execute("BEGIN");
    other.execute("UPDATE held SET v = 2 WHERE id = 1");
    other.execute("INSERT INTO heavy SELECT seq FROM seq_1_to_5000");
    std::string otherError;
    std::thread waiter([&] {
        db::ThreadScope scope;
        try {
            for (int tries = 0; tries < 600; ++tries) {
                const std::string waiting = orvtest::mariadb(f.s, "SELECT COUNT(*) FROM information_schema.processlist "
                                                                  "WHERE info LIKE 'UPDATE held SET v = 1%'").out;
                if (waiting == "1\n") break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            other.query("SELECT id FROM dl WHERE id = 1 FOR UPDATE");
        } catch (const std::exception& e) {
            otherError = e.what();
        }
    });
    btest::RestoreRecorder rec;
    TRestoreResult r = f.restore(d + "/dl.7z", rec, {}, {}, 1);
    waiter.join();
    other.execute("ROLLBACK");
    EXPECT_EQ(otherError, "") << "the other session's transaction was the larger one, it was kept";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("Restore failed at file dl.sql: ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find("Deadlock"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("the server undid the rows of this file since its last commit"), std::string::npos) << r.message;
    // Only the duplicate key went to the refused statements: the deadlock is the failure.
    ASSERT_EQ(rec.refused.size(), 1u);
    EXPECT_NE(rec.refused[0].find("Duplicate entry"), std::string::npos) << rec.refused[0];
    EXPECT_EQ(orvtest::mariadb(f.s, "SELECT COUNT(*) FROM dl", f.db).out, "0\n");

    // Without the other session the same file goes on past its refused statement and keeps its rows.
    btest::RestoreRecorder again;
    r = f.restore(d + "/dl.7z", again, {}, {}, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.refused, 1);
    EXPECT_EQ(orvtest::mariadb(f.s, "SELECT GROUP_CONCAT(id ORDER BY id) FROM dl", f.db).out, "1,2,3\n");
    EXPECT_EQ(orvtest::mariadb(f.s, "SELECT v FROM held", f.db).out, "1\n");
    orvtest::dropDatabase(f.s, f.db);
}

// The kind of a dump file by its first CREATE statement, whatever its name; table files (and what
// cannot be told) run first, routines next, views last, each view after the views it reads. Only
// the file of the one table it is named after runs beside others (tied by a foreign key: only
// one of ours); the other table files follow.
TEST(RestoreCommand, DumpFilesAreRunTablesThenRoutinesThenViews) {
    const std::string d = ztest::scratch("plan");
    const std::string header = "-- MariaDB dump\r\n/*!40101 SET NAMES utf8mb4 */;\r\n-- \r\n";
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("CREATE VIEW `v` AS SELECT 1;\r\n")) utf16 += std::string{c, '\0'};
    struct Case {
        const char* file;
        std::string text;
        TRestoreKind kind;
        bool parallel;
    } cases[] = {
        {"a_view.sql", header + "DROP VIEW IF EXISTS `a_view`;\r\nCREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` "
                                "SQL SECURITY DEFINER VIEW `a_view` AS select 1 AS `x`;\r\n", TRestoreKind::View, false},
        {"b_or_replace.sql", "/* c */ CREATE OR REPLACE VIEW b AS SELECT 1;", TRestoreKind::View, false},
        {"c_view16.sql", utf16, TRestoreKind::View, false},
        {"routines.sql", header + "/*!50003 SET @OLD_ROUTINE_SQL_MODE=@@SQL_MODE, SQL_MODE='' */;\r\nDELIMITER $$\r\n"
                                  "DROP PROCEDURE IF EXISTS `p` $$\r\nCREATE DEFINER=`root`@`localhost` PROCEDURE `p`()\r\n"
                                  "lbl: BEGIN SELECT 'VIEW'; END lbl $$\r\nDELIMITER ;\r\n", TRestoreKind::Routine, false},
        {"f.sql", "CREATE DEFINER=CURRENT_USER FUNCTION f() RETURNS INT RETURN 1;", TRestoreKind::Routine, false},
        {"tr.sql", "DELIMITER ;;\nCREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a = 1 ;;\n", TRestoreKind::Routine, false},
        {"view_named.sql", header + "DROP TABLE IF EXISTS `view_named`;\r\nCREATE TABLE `view_named` (`view` int);\r\n"
                                    "CREATE TRIGGER tg AFTER INSERT ON view_named FOR EACH ROW SET @a = 1;\r\n", TRestoreKind::Table, true},
        {"rows_only.sql", "INSERT INTO t VALUES ('CREATE VIEW x');\n-- CREATE VIEW y\n", TRestoreKind::Table, false},
        {"peer_view.sql", "/*!50001 CREATE VIEW `pv` AS SELECT 1 AS `a` */;\n", TRestoreKind::Table, false},
        {"empty.sql", "", TRestoreKind::Table, false},
        {"broken.sql", "CREATE VIEW 'unterminated", TRestoreKind::View, false},
        // Foreign keys: the child (a qualified parent name) and the parent, of another program's
        // dumps, run one by one; a tied table's file of ours runs side by side (its head first).
        {"child.sql", "CREATE TABLE IF NOT EXISTS `child` (id int, p int, CONSTRAINT `fk` FOREIGN KEY (`p`) REFERENCES "
                      "`db`.`ward 1` (`id`)) COMMENT 'REFERENCES ward';", TRestoreKind::Table, false},
        {"ward 1.sql", "CREATE TABLE `ward 1` (id int PRIMARY KEY);", TRestoreKind::Table, false},
        {"ward.sql", "CREATE TABLE ward (id int, note varchar(20) COMMENT 'REFERENCES');", TRestoreKind::Table, true},
        {"lab01.sql", "CREATE TABLE lab01 (id int, p int REFERENCES lab01 (id)) ENGINE=MyISAM;", TRestoreKind::Table, false},
        {"bed.sql", "-- OrvDump version: 1.0\nCREATE TABLE `bed` (id int PRIMARY KEY, p int REFERENCES `bed` (id));",
         TRestoreKind::Table, true},
        // Not the table the file is named after, or two files of one table.
        {"whole.sql", "CREATE TABLE t1 (a int);\nCREATE TABLE t2 (a int);", TRestoreKind::Table, false},
        {"twice.sql", "CREATE TABLE `twice` (a int);", TRestoreKind::Table, false},
        {"twice_rows.sql", "CREATE TABLE twice (a int); INSERT INTO twice VALUES (1);", TRestoreKind::Table, false},
        {"Ward.sql", "CREATE TABLE `Ward` (`a` int);", TRestoreKind::Table, true},
        // A view over a view that sorts after it, named in a comment-free qualified form.
        {"d_over.sql", "CREATE VIEW d_over AS SELECT a FROM `db`.`zz_base` WHERE a > 0;", TRestoreKind::View, false},
        {"zz_base.sql", "CREATE OR REPLACE VIEW `zz_base` AS SELECT 1 AS a;", TRestoreKind::View, false},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        orvtest::writeFile(d + "/" + c.file, c.text);
        EXPECT_EQ(ClassifyDumpFile(d + "/" + c.file), c.kind) << c.file;
        names.push_back(c.file);
    }
    EXPECT_EQ(ClassifyDumpFile(d + "/missing.sql"), TRestoreKind::Table);
    std::vector<std::string> order;
    for (const auto& item : PlanRestore(d, names)) {
        order.push_back(item.file);
        for (const auto& c : cases) {
            if (item.file == c.file) {
                EXPECT_EQ(item.parallel, c.parallel) << c.file;
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"view_named.sql", "ward.sql", "bed.sql", "Ward.sql", "rows_only.sql",
                                               "peer_view.sql", "empty.sql", "child.sql", "ward 1.sql", "lab01.sql",
                                               "whole.sql", "twice.sql", "twice_rows.sql", "routines.sql", "f.sql", "tr.sql",
                                               "a_view.sql", "b_or_replace.sql", "c_view16.sql", "broken.sql", "zz_base.sql",
                                               "d_over.sql"}));
}

// 7z's reason for a failed extraction reaches the message: a full disk (a small tmpfs when this
// test may mount one, else a file-size limit) and a file that is no archive.
TEST(RestoreExtraction, SevenZipsReasonLinesAreKept) {
    ORV_REQUIRE_PEER("7z");
    const std::string d = orvtest::tempDir() + "/" + orvtest::uniqueName("reason");
    ASSERT_EQ(orvtest::run({"mkdir", "-p", d + "/src", d + "/small"}).exitCode, 0);
    std::string noise;
    for (uint32_t x = 7; noise.size() < 400000; x = x * 1103515245u + 12345u) noise += char(x >> 24);
    orvtest::writeFile(d + "/src/big.sql", noise);
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + d + "/src' && 7z a -mx0 ../big.7z big.sql >/dev/null"}).exitCode, 0);
    orvtest::writeFile(d + "/text.7z", "not an archive");

    std::string message;
    const bool mounted =
        orvtest::run({"mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", d + "/small"}).exitCode == 0;
    if (mounted) {
        EXPECT_FALSE(Extract7zProgram(orvtest::findProgram("7z"), d + "/big.7z", d + "/small/out", message));
        orvtest::run({"umount", d + "/small"});
        EXPECT_NE(message.find("System ERROR:\nerrno=28 : No space left on device"), std::string::npos) << message;
    } else {
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        small.rlim_cur = 100000;
        auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool ok = Extract7zProgram(orvtest::findProgram("7z"), d + "/big.7z", d + "/small/out", message);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);
        EXPECT_FALSE(ok);
        EXPECT_NE(message.find("errno=27 : File too large"), std::string::npos) << message;
    }
    EXPECT_FALSE(Extract7zProgram(orvtest::findProgram("7z"), d + "/text.7z", d + "/out", message));
    EXPECT_NE(message.find("Cannot open the file as [7z] archive"), std::string::npos) << message;
    EXPECT_NE(message.find("ERRORS:\nIs not archive"), std::string::npos) << message;
}

// An archive of several large files is extracted by several 7z processes: every file comes out
// as 7z packed it, whatever its name, and a damaged file fails the whole extraction with 7z's
// message.
TEST(RestoreExtraction, LargeArchivesAreExtractedSideBySideAndADamagedFileFailsIt) {
    ORV_REQUIRE_PEER("7z");
    const std::string d = orvtest::tempDir() + "/" + orvtest::uniqueName("sidebyside");
    ASSERT_EQ(orvtest::run({"mkdir", "-p", d + "/src"}).exitCode, 0);
    // Five files, 80 MB in all (more than one 7z is worth), of different sizes.
    const std::vector<std::string> names = {"t1.sql", "a b.sql", "-r.sql", "t10.sql", "*.sql"};
    std::vector<std::string> contents;
    uint32_t x = 99;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string data(size_t{(8 + 4 * i)} << 20, '\0');
        for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        orvtest::writeFile(d + "/src/" + names[i], data);
        contents.push_back(std::move(data));
    }
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + d + "/src' && 7z a -mx0 -ms=off ../big.7z -- t1.sql 'a b.sql' -r.sql t10.sql '*.sql' >/dev/null"})
                  .exitCode,
              0);

    std::string message;
    ASSERT_TRUE(Extract7zProgram(orvtest::findProgram("7z"), d + "/big.7z", d + "/out", message)) << message;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(orvtest::readFile(d + "/out/" + names[i]) == contents[i]);
    }
    EXPECT_EQ(ztest::dirEntries(d + "/out").size(), names.size());

    // A stored byte in the middle of the archive changed: its file's CRC no longer fits.
    std::string bytes = orvtest::readFile(d + "/big.7z");
    bytes[bytes.size() / 2] ^= 0x20;
    orvtest::writeFile(d + "/damaged.7z", bytes);
    message.clear();
    EXPECT_FALSE(Extract7zProgram(orvtest::findProgram("7z"), d + "/damaged.7z", d + "/out2", message));
    EXPECT_NE(message.find("CRC Failed"), std::string::npos) << message;
    orvtest::run({"rm", "-rf", d});
}
