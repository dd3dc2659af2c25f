// A restore over several connections leaves exactly what the restore over one leaves, whatever
// the files hold: a cut file whose parts meet a refusal goes again whole on one connection, a
// file whose head holds anything but the dump writer's own lines is not cut, and the files of
// tables tied by foreign keys run at once with routines and views made in the order the server
// needs. The `mariadb` client running the same files judges what the right database is. A
// restore can be stopped, also while its server stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "backup/backupcommand.h"
#include "backup/restorecommand.h"
#include "tests/backup/backup_test_util.h"
#include "tests/support/faultproxy.h"

using namespace orv::backup;

namespace {

TRestoreResult restoreInto(const orvtest::ServerAddress& s, const std::string& db, const std::string& archive,
                           btest::RestoreRecorder& rec, const std::string& temp, int workers,
                           const std::string& refusedLog = {}) {
    return btest::restoreWith(btest::restoreSettings(s, db, archive, temp, workers, refusedLog), rec);
}

// A refused log without its first line (the run and its time).
std::string loggedStatements(const std::string& log) {
    std::string text = orvtest::readFile(log);
    return text.erase(0, text.find('\n') + 1);
}

std::string tableState(const orvtest::ServerAddress& s, const std::string& db) {
    return orvtest::mariadb(s, "CHECKSUM TABLE big, other EXTENDED; SHOW CREATE TABLE big; SELECT COUNT(*) FROM big", db).out;
}

// A dump file as this program's dump writer writes it: about 7 MB of rows of `big` (a key, a text
// holding a backslash, read as one or as two by the SQL mode), 300 rows a statement, `head`
// between the CREATE and the first INSERT: large enough to be cut in two for four workers.
std::string bigDumpFile(const std::string& head) {
    std::string f = "-- OrvDump version: 1.0\r\n"
                    "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\r\n"
                    "/*!40101 SET NAMES utf8mb4 */;\r\n"
                    "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\r\n"
                    "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\r\n"
                    "DROP TABLE IF EXISTS `big`;\r\n"
                    "CREATE TABLE `big` (\r\n"
                    "  `id` int(11) NOT NULL,\r\n"
                    "  `v` varchar(200) DEFAULT NULL,\r\n"
                    "  PRIMARY KEY (`id`)\r\n"
                    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\r\n" +
                    head;
    constexpr int rows = 90000;
    for (int id = 1; id <= rows; ++id) {
        if (id % 300 == 1) f += "INSERT INTO `big` VALUES\r\n";
        f += " (" + std::to_string(id) + ",'a\\\\b ผู้ป่วย " + std::to_string(id * 7919) + " ........................................')";
        f += id % 300 == 0 || id == rows ? ";\r\n" : ",\r\n";
    }
    return f + "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\r\n/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;\r\n";
}

// Gives the first row of the statement at each part bound of a cut into 2, 3 and 4 parts the key
// of the row before it, so that the server refuses that statement when the rows before it are in.
std::string plantDuplicatesAtTheBounds(std::string f, const std::string& path) {
    orvtest::writeFile(path, f);
    std::set<int64_t> bounds;
    for (int parts : {2, 3, 4}) {
        const std::optional<TFileSplit> split = SplitDumpFile(path, parts);
        EXPECT_TRUE(split.has_value());
        if (!split) return f;
        for (size_t b = 1; b + 1 < split->bounds.size(); ++b) bounds.insert(split->bounds[b]);
    }
    // From the end, so that the offsets before stay true.
    for (auto b = bounds.rbegin(); b != bounds.rend(); ++b) {
        const size_t row = f.find("\r\n (", static_cast<size_t>(*b)) + 4;
        const size_t before = f.rfind("\r\n (", static_cast<size_t>(*b) - 4) + 4;
        const std::string key = f.substr(before, f.find(',', before) - before);
        f.replace(row, f.find(',', row) - row, key);
    }
    return f;
}

}  // namespace

// Each file is restored with four workers and with one, and run by the `mariadb` client
// (--force: on past a refused statement, as our restore goes on): the three leave the same table,
// and both restores the same refused statements in the same order.
TEST(RestoreParallel, FourWorkersLeaveWhatOneWorkerAndTheClientLeaveWhateverTheFileHolds) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    ORV_REQUIRE_PEER("mariadb");
    const std::string db = orvtest::createDatabase(s, "rpar");
    const std::string dir = ztest::scratch("rpar");
    const std::string temp = ztest::scratch("rpartemp");
    const std::string other = "-- OrvDump version: 1.0\r\n/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\r\n"
                              "DROP TABLE IF EXISTS `other`;\r\nCREATE TABLE `other` (\r\n  `id` int(11) NOT NULL,\r\n"
                              "  PRIMARY KEY (`id`)\r\n) ENGINE=InnoDB;\r\nINSERT INTO `other` VALUES\r\n (1),\r\n (2);\r\n";
    orvtest::writeFile(dir + "/other.sql", other);
    const std::string backslashes = "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES,NO_AUTO_VALUE_ON_ZERO';\r\n";
    struct Case {
        const char* what;
        std::string file;
        bool cut;  // SplitDumpFile cuts it
        int refused;
    } cases[] = {
        {"a key twice across each part's bound", plantDuplicatesAtTheBounds(bigDumpFile(""), dir + "/plant.sql"), true, -1},
        {"an indented session line after the CREATE", bigDumpFile("  " + backslashes), false, 0},
        {"two statements on one head line", bigDumpFile("/*!40101 SET NAMES utf8mb4 */; " + backslashes), false, 0},
        {"a comment that the server runs", bigDumpFile("/*!50000 " + backslashes.substr(0, backslashes.size() - 3) + " */;\r\n"),
         false, 0},
        {"a statement behind a row line's end", bigDumpFile("") , true, 0},
    };
    // The last case: a second statement behind the ';' of a row line.
    {
        std::string& f = cases[4].file;
        const size_t at = f.find(");\r\nINSERT INTO `big`", f.size() / 2);
        f.insert(at + 2, " " + backslashes.substr(0, backslashes.size() - 2));
        cases[4].cut = false;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvtest::writeFile(dir + "/big.sql", c.file);
        EXPECT_EQ(SplitDumpFile(dir + "/big.sql", 4).has_value(), c.cut);
        ::unlink((dir + "/c.7z").c_str());
        ASSERT_EQ(ztest::sevenZip({"a", "-mx0", dir + "/c.7z", dir + "/big.sql", dir + "/other.sql"}).exitCode, 0);

        // The client's database.
        btest::emptyDatabase(s, db);
        const orvtest::CommandResult client =
            orvtest::run({"sh", "-c", "mariadb --force --host=" + s.host + " --port=" + std::to_string(s.port) + " --user=" + s.user +
                                          " --password=" + s.password + " --protocol=TCP " + db + " < '" + dir + "/big.sql'; mariadb --host=" + s.host +
                                          " --port=" + std::to_string(s.port) + " --user=" + s.user + " --password=" + s.password +
                                          " --protocol=TCP " + db + " < '" + dir + "/other.sql'"});
        const std::string expected = tableState(s, db);
        int clientRefused = 0;
        for (size_t at = client.err.find("ERROR"); at != std::string::npos; at = client.err.find("ERROR", at + 1)) ++clientRefused;

        std::map<int, std::string> left, logged;
        for (int workers : {4, 1}) {
            SCOPED_TRACE(workers);
            btest::emptyDatabase(s, db);
            btest::RestoreRecorder rec;
            const std::string log = dir + "/refused" + std::to_string(workers) + ".log";
            ::unlink(log.c_str());
            const TRestoreResult r = restoreInto(s, db, dir + "/c.7z", rec, temp, workers, log);
            EXPECT_EQ(r.refused, clientRefused) << r.message;
            if (c.refused < 0) {
                EXPECT_GE(r.refused, 3) << "a refused statement at each bound";
            }
            left[workers] = tableState(s, db);
            EXPECT_EQ(left[workers], expected) << "the table the mariadb client leaves";
            logged[workers] = r.refused ? loggedStatements(log) : "";
        }
        EXPECT_EQ(left[4], left[1]);
        EXPECT_TRUE(logged[4] == logged[1]) << "the refused statements logged differ";
    }
    orvtest::dropDatabase(s, db);
}

namespace {

// A schema of Sakila's shape, small: tables tied by foreign keys in both directions of the
// name order, a function, views over a view and over the function, named so that a view reads
// one that sorts after it, a trigger on a large table, a procedure.
void makeShop(const orvtest::ServerAddress& s, const std::string& db) {
    orvtest::mariadb(s, "SET NAMES utf8mb4;"
                        "CREATE TABLE country (country_id int PRIMARY KEY, country varchar(50) NOT NULL) ENGINE=InnoDB;"
                        "CREATE TABLE city (city_id int PRIMARY KEY, city varchar(50) NOT NULL, country_id int NOT NULL,"
                        " KEY (country_id), CONSTRAINT fk_city_country FOREIGN KEY (country_id) REFERENCES country (country_id))"
                        " ENGINE=InnoDB;"
                        "CREATE TABLE address (address_id int PRIMARY KEY, address varchar(50), city_id int NOT NULL,"
                        " CONSTRAINT fk_address_city FOREIGN KEY (city_id) REFERENCES city (city_id) ON DELETE CASCADE) ENGINE=InnoDB;"
                        "CREATE TABLE customer (customer_id int PRIMARY KEY, name varchar(45), address_id int NOT NULL,"
                        " CONSTRAINT fk_customer_address FOREIGN KEY (address_id) REFERENCES address (address_id)) ENGINE=InnoDB;"
                        "CREATE TABLE rental (rental_id int PRIMARY KEY, customer_id int NOT NULL, rented datetime NOT NULL,"
                        " CONSTRAINT fk_rental_customer FOREIGN KEY (customer_id) REFERENCES customer (customer_id)) ENGINE=InnoDB;"
                        "CREATE TABLE payment (payment_id int PRIMARY KEY, rental_id int, customer_id int NOT NULL,"
                        " amount decimal(5,2) NOT NULL,"
                        " CONSTRAINT fk_payment_rental FOREIGN KEY (rental_id) REFERENCES rental (rental_id) ON DELETE SET NULL,"
                        " CONSTRAINT fk_payment_customer FOREIGN KEY (customer_id) REFERENCES customer (customer_id)) ENGINE=InnoDB;"
                        "CREATE TABLE audit (id int AUTO_INCREMENT PRIMARY KEY, rental_id int) ENGINE=MyISAM;"
                        "CREATE TABLE serial (name varchar(50) PRIMARY KEY, serial_no int);"
                        "INSERT INTO serial VALUES ('backup_log_id', 1);"
                        "CREATE TABLE system_backup_log (backup_log_id int PRIMARY KEY, backup_datetime datetime,"
                        " backup_computer varchar(250), backup_filename varchar(250));"
                        "INSERT INTO country SELECT seq, CONCAT('ประเทศ ', seq) FROM seq_1_to_100;"
                        "INSERT INTO city SELECT seq, CONCAT('city ', seq), 1 + seq MOD 100 FROM seq_1_to_600;"
                        "INSERT INTO address SELECT seq, CONCAT(seq, ' road'), 1 + seq MOD 600 FROM seq_1_to_3000;"
                        "INSERT INTO customer SELECT seq, CONCAT('ลูกค้า ', seq), 1 + seq MOD 3000 FROM seq_1_to_3000;"
                        "INSERT INTO rental SELECT seq, 1 + seq MOD 3000, '2024-01-01' + INTERVAL seq MINUTE FROM seq_1_to_80000;"
                        "INSERT INTO payment SELECT seq, seq, 1 + seq MOD 3000, (seq MOD 1000) / 100 FROM seq_1_to_80000;"
                        "CREATE FUNCTION amount_label(a decimal(5,2)) RETURNS varchar(20) DETERMINISTIC"
                        " RETURN IF(a >= 5, 'สูง', 'low');"
                        "CREATE PROCEDURE rentals_of(IN c int) SELECT COUNT(*) FROM rental WHERE customer_id = c;"
                        "CREATE VIEW v_city AS SELECT ci.city_id, ci.city, co.country FROM city ci JOIN country co USING (country_id);"
                        "CREATE VIEW a_customer_list AS SELECT cu.customer_id, cu.name, v.city, v.country FROM customer cu"
                        " JOIN address a USING (address_id) JOIN v_city v ON v.city_id = a.city_id;"
                        "CREATE VIEW b_payment_labels AS SELECT payment_id, amount_label(amount) AS label FROM payment;"
                        "CREATE TRIGGER rental_ai AFTER INSERT ON rental FOR EACH ROW INSERT INTO audit (rental_id) VALUES (NEW.rental_id);",
                     db);
}

}  // namespace

// The shop is backed up by our backup and restored with one and with four workers, and through
// `mariadb-dump | mariadb`: every table, view, routine and trigger equal to the source's in all
// three, the files of tables tied by foreign keys running at once on four workers.
TEST(RestoreParallel, TablesTiedByForeignKeysRunAtOnceAndViewsAndRoutinesComeBackAsTheSources) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    ORV_REQUIRE_PEER("mariadb-dump");
    const std::string src = orvtest::createDatabase(s, "shop");
    makeShop(s, src);
    const auto source = btest::fingerprint(s, src);
    ASSERT_EQ(source.size(), 9u + 3u + 3u);
    const std::string dir = ztest::scratch("shop");
    const std::string temp = ztest::scratch("shoptemp");
    {
        T7zArchiver archiver;
        btest::BackupRecorder rec;
        TBackupCommand cmd(archiver, rec);
        db::Connection my;
        TBackupSettings st;
        st.source = orvtest::paramsFor(s, src);
        st.zipFileName = dir + "/shop.7z";
        st.tempDir = temp;
        st.computer = "test";
        st.dumper = MakeDbDumper;
        cmd.Start(st, my);
        cmd.Wait();
        ASSERT_EQ(rec.finished.size(), 1u);
        ASSERT_EQ(rec.finished[0].kind, TBackupResult::Done) << rec.finished[0].message;
    }
    // The peer's way, into a database of its own.
    const std::string peer = orvtest::createDatabase(s, "shoppeer");
    const std::string login = "--host=" + s.host + " --port=" + std::to_string(s.port) + " --user=" + s.user +
                              " --password=" + s.password + " --protocol=TCP ";
    ASSERT_EQ(orvtest::run({"sh", "-c", "mariadb-dump " + login + "--routines --triggers " + src + " | mariadb " + login + peer})
                  .exitCode,
              0);
    auto skipLog = [](std::map<std::string, std::string> f) {
        f.erase("serial");  // the backup's own log, written in the source after the dump
        f.erase("system_backup_log");
        return f;
    };
    EXPECT_EQ(skipLog(btest::fingerprint(s, peer)), skipLog(source));

    // Tables whose files are inserting at once.
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        const std::string db = orvtest::createDatabase(s, "shop" + std::to_string(workers));
        std::atomic<bool> over{false};
        std::set<std::string> together;
        std::thread watch([&] {
            while (!over) {
                const std::string busy = orvtest::mariadb(s, "SELECT GROUP_CONCAT(DISTINCT SUBSTRING_INDEX(SUBSTRING_INDEX(info, '`', 2), '`', -1)"
                                                             " ORDER BY 1) FROM information_schema.processlist WHERE db = '" +
                                                                 db + "' AND info LIKE 'INSERT INTO `%'").out;
                if (busy.find(',') != std::string::npos) together.insert(busy.substr(0, busy.size() - 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        btest::RestoreRecorder rec;
        const TRestoreResult r = restoreInto(s, db, dir + "/shop.7z", rec, temp, workers);
        over = true;
        watch.join();
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(skipLog(btest::fingerprint(s, db)), skipLog(source));
        // The routines before the views, the view read by another before it.
        std::vector<std::string> objects;
        for (const std::string& f : rec.listed)
            if (f[0] == '~' || f.find("v_") == 0 || f.find("_list") != std::string::npos || f.find("_labels") != std::string::npos)
                objects.push_back(f);
        EXPECT_EQ(objects, (std::vector<std::string>{"~routines.sql", "b_payment_labels.sql", "v_city.sql", "a_customer_list.sql"}));
        if (workers == 1) {
            EXPECT_TRUE(together.empty());
        } else {
            bool tied = false;
            for (const std::string& t : together)
                tied |= t.find("payment") != std::string::npos || t.find("rental") != std::string::npos;
            EXPECT_TRUE(tied) << "rental or payment inserting beside another table";
        }
        orvtest::dropDatabase(s, db);
    }
    orvtest::dropDatabase(s, peer);
    orvtest::dropDatabase(s, src);
}

// A restore whose server stalls in the middle of a file: Stop ends it within a second, naming
// the file it stopped in and the files restored whole, with no extracted file left; once the
// server answers again, a second restore completes.
TEST(RestoreParallel, StopEndsARestoreWhoseServerStallsAndASecondRestoreCompletes) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    const std::string db = orvtest::createDatabase(s, "rstop");
    const std::string dir = ztest::scratch("rstop");
    const std::string temp = ztest::scratch("rstoptemp");
    orvtest::writeFile(dir + "/a_first.sql", "DROP TABLE IF EXISTS a_first;\nCREATE TABLE a_first (a int);\nINSERT INTO a_first VALUES (1);\n");
    std::string slow = "DROP TABLE IF EXISTS b_slow;\nCREATE TABLE b_slow (a int);\n";
    for (int i = 0; i < 200; ++i) slow += "INSERT INTO b_slow SELECT SLEEP(0.05);\n";
    orvtest::writeFile(dir + "/b_slow.sql", slow);
    orvtest::writeFile(dir + "/c_last.sql", "CREATE TABLE c_last (a int);\n");
    ASSERT_EQ(ztest::sevenZip({"a", "-mx0", dir + "/s.7z", dir + "/a_first.sql", dir + "/b_slow.sql", dir + "/c_last.sql"}).exitCode, 0);

    orvtest::FaultProxy proxy(s);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        btest::RestoreRecorder rec;
        TRestoreCommand cmd(rec);
        db::Connection my;
        cmd.Start(btest::restoreSettings(proxy.address(), db, dir + "/s.7z", temp, workers), my);
        // The slow file has run a few of its statements, the files before it (on three workers:
        // beside it) have ended.
        const size_t before = workers == 1 ? 1 : 2;
        for (int tries = 0; tries < 1500; ++tries) {
            size_t done = 0;
            {
                std::lock_guard<std::mutex> lk(rec.m);
                for (const std::string& e : rec.events) done += e.rfind("done ", 0) == 0;
            }
            if (done >= before && orvtest::mariadb(s, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" +
                                                          db + "' AND table_name = 'b_slow'").out == "1\n")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        proxy.stallNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = std::chrono::steady_clock::now();
        cmd.Stop();
        for (int tries = 0; tries < 500; ++tries) {
            {
                std::lock_guard<std::mutex> lk(rec.m);
                if (!rec.finished.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cmd.Wait();
        proxy.release();
        ASSERT_EQ(rec.finished.size(), 1u);
        EXPECT_LT(seconds, 1.0);
        const TRestoreResult& r = rec.finished[0];
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.stopped);
        // On one worker the files run one by one; on three they all start at once.
        EXPECT_EQ(r.message, workers == 1 ? StoppedMessage({"b_slow.sql"}, {"a_first.sql"})
                                          : StoppedMessage({"b_slow.sql"}, {"a_first.sql", "c_last.sql"}));
        EXPECT_EQ(r.stoppedIn, std::vector<int>{1});
        EXPECT_TRUE(rec.refused.empty()) << "the statement ended by the stop is not a refused one";
        EXPECT_TRUE(ztest::dirEntries(temp).empty()) << "no extracted file is left";
    }

    // The server answers again: the same archive restores whole.
    std::string quick = "DROP TABLE IF EXISTS b_slow;\nCREATE TABLE b_slow (a int);\nINSERT INTO b_slow VALUES (1);\n";
    orvtest::writeFile(dir + "/b_slow.sql", quick);
    ::unlink((dir + "/s.7z").c_str());
    ASSERT_EQ(ztest::sevenZip({"a", "-mx0", dir + "/s.7z", dir + "/a_first.sql", dir + "/b_slow.sql", dir + "/c_last.sql"}).exitCode, 0);
    btest::emptyDatabase(s, db);
    btest::RestoreRecorder rec;
    const TRestoreResult r = btest::restoreWith(btest::restoreSettings(proxy.address(), db, dir + "/s.7z", temp), rec);
    EXPECT_TRUE(r.ok) << r.message;
    orvtest::dropDatabase(s, db);
}
