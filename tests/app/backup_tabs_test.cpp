// The backup and restore tabs wired to their engines: the defaults of the window (no "USE
// UNICODE") on the real server, the log row with the next serial, the listing of the file box
// under its headers, the restore confirmed and run, and the commands refused while one runs.
#include <gtest/gtest.h>

#include <chrono>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>

#include "ui/start_u.h"
#include "backup/Archiver7z.h"
#include "backup/backupcommand.h"
#include "backup/restorecommand.h"
#include "platform/os/os.h"
#include "tests/app/start_testenv.h"

namespace {

using wintest::waitIdle;

}  // namespace

TEST(BackupTabs, BackupThenListThenRestoreThroughTheTabs) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    wintest::qtApp();
    const std::string home = wintest::privateHome();
    wintest::Boxes boxes;
    const std::string db = orvtest::createDatabase(s, "tabs");
    orvtest::mariadb(s, "CREATE TABLE serial (name varchar(50) PRIMARY KEY, serial_no int);"
                        "INSERT INTO serial VALUES ('backup_log_id', 6);"
                        "CREATE TABLE system_backup_log (backup_log_id int PRIMARY KEY, backup_datetime datetime,"
                        " backup_computer varchar(250), backup_filename varchar(250));"
                        "CREATE TABLE patient (hn varchar(10) PRIMARY KEY, name varchar(50) CHARACTER SET tis620);"
                        "INSERT INTO patient VALUES ('1', 'สมหญิง');",
                     db);
    std::vector<std::string> opened;
    bool fileManager = true;
    Tstart_f::ShellOpen = [&](const std::string& p) {
        opened.push_back(p);
        return fileManager;
    };
    int asked = 0;
    std::string question;
    Tstart_f::Confirm = [&](const std::string& q) {
        ++asked;
        question = q;
        return true;
    };

    Tstart_f w;
    w.DbConnection1.setParams(wintest::paramsOf(s, db));  // the dialog's default: no "USE UNICODE"
    w.DbConnection1.open();
    w.ZipFileName = home + "/temp/orv_backup/backup_" + db + "_by_orv.7z";
    w.patchBackupFileName->setText(QString::fromStdString(w.ZipFileName));
    w.flocalhostname = "ward-pc";

    w.Button_startbackup->click();
    EXPECT_FALSE(w.Button_startbackup->isEnabled());
    waitIdle();
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    EXPECT_EQ(boxes.messages, std::vector<std::string>{"สำรองข้อมูลเสร็จแล้ว"});
    EXPECT_TRUE(w.Button_startbackup->isEnabled());
    EXPECT_FALSE(w.patchBackupFileName->isReadOnly());
    EXPECT_EQ(opened, std::vector<std::string>{home + "/temp/orv_backup/"});
    EXPECT_EQ(w.StatusLabel->text().toStdString(), "Compress done");
    EXPECT_EQ(w.ProgressBar_0->value(), 3);
    for (QProgressBar* b : {w.ProgressBar_1, w.ProgressBar_2, w.ProgressBar_3, w.TotalPg})  // at their ends
        EXPECT_EQ(b->value(), b->maximum()) << b->objectName().toStdString();
    EXPECT_EQ(orvtest::mariadb(s, "SELECT backup_log_id, backup_computer, backup_filename FROM system_backup_log", db).out,
              "7\tward-pc [auto]\t" + w.ZipFileName + "\n");
    struct stat st;
    ASSERT_EQ(::stat((home + "/temp/orv_backup").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without a file manager the folder button says so in the log memo, naming the folder; no box.
    fileManager = false;
    boxes.messages.clear();
    w.patchBackupFileName->setText(QString::fromStdString(home + "/temp/orv_backup/"));
    w.Button3->click();
    EXPECT_TRUE(boxes.messages.empty()) << boxes.all();
    EXPECT_TRUE(w.cxMemo1->toPlainText().endsWith(QString::fromStdString(
        "Could not open the folder " + home + "/temp/orv_backup/: no file manager is installed.")))
        << w.cxMemo1->toPlainText().toStdString();
    w.patchBackupFileName->setText(QString::fromStdString(w.ZipFileName));

    // The file box lists the archive into ListView1, each value under its own header.
    w.BackupFileNameEdit->setText(QString::fromStdString(w.ZipFileName));
    EXPECT_EQ(w.Label1->text().toStdString(), "3");
    ASSERT_EQ(w.ListView1->topLevelItemCount(), 3);
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < 3; ++i)
        if (w.ListView1->topLevelItem(i)->text(0) == "patient.sql") row = w.ListView1->topLevelItem(i);
    ASSERT_NE(row, nullptr);
    QTreeWidgetItem* header = w.ListView1->headerItem();
    auto cell = [&](const char* h) {
        for (int c = 0; c < header->columnCount(); ++c)
            if (header->text(c) == h) return row->text(c).toStdString();
        return std::string("?");
    };
    const std::string size = cell("FS Unpacked");
    EXPECT_EQ(cell("FS Packed"), size);  // stored
    EXPECT_GT(std::stoll(size), 0);
    EXPECT_EQ(cell("Method"), "Copy");
    EXPECT_EQ(cell("CRC").size(), 8u);

    // Restore through the tab into the emptied table.
    orvtest::mariadb(s, "DELETE FROM patient", db);
    boxes.messages.clear();
    w.Button2->click();
    waitIdle();
    EXPECT_EQ(asked, 1);
    // The question names what is overwritten: the database and the server.
    EXPECT_EQ(question, "Please confirm restore database ?\n\nThe tables of " + w.ZipFileName +
                            " will overwrite database \"" + db + "\" on the source (master) server " + s.host + ":" +
                            std::to_string(s.port) + ".");
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    EXPECT_EQ(boxes.messages, std::vector<std::string>{"Restore done."});
    EXPECT_EQ(orvtest::mariadb(s, "SET NAMES utf8mb4; SELECT name FROM patient", db).out, "สมหญิง\n");
    ASSERT_EQ(w.ListView2->topLevelItemCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(w.ListView2->topLevelItem(i)->text(1).toStdString(), "Done");
        const QString name = w.ListView2->topLevelItem(i)->text(0);  // shown whole
        EXPECT_GE(w.ListView2->columnWidth(0), w.ListView2->fontMetrics().horizontalAdvance(name)) << name.toStdString();
    }
    EXPECT_EQ(w.ProgressBar3->value(), 3);

    // The button's checks: a name with the extension in capitals, a missing file.
    for (auto [name, msg] : {std::pair<std::string, std::string>{home + "/x.7Z", "No backup found"},
                             {home + "/missing.7z", "Invalid backup file"}}) {
        orvtest::writeFile(home + "/x.7Z", "x");
        boxes.messages.clear();
        w.BackupFileNameEdit->setText(QString::fromStdString(name));
        w.Button2->click();
        EXPECT_EQ(boxes.messages, std::vector<std::string>{msg});
    }
    EXPECT_EQ(asked, 1);

    // Another command running: backup start and restore are off, their handlers and the
    // listing refuse.
    {
        os::BusyGuard other("set run");
        ASSERT_TRUE(other);
        EXPECT_FALSE(w.Button_startbackup->isEnabled());
        EXPECT_FALSE(w.Button2->isEnabled());
        w.ListView1->clear();
        w.BackupFileNameEdit->setText(QString::fromStdString(w.ZipFileName));
        EXPECT_EQ(w.ListView1->topLevelItemCount(), 0);
        w.Button_startbackupClick();
        w.Button2Click();
        EXPECT_EQ(w.ListView2->topLevelItem(0)->text(1).toStdString(), "Done");  // nothing started
    }
    EXPECT_EQ(asked, 2);  // asked, then refused by the guard
    // The restore brought the log back as it was dumped (before this backup's row).
    EXPECT_EQ(orvtest::mariadb(s, "SELECT COUNT(*) FROM system_backup_log", db).out, "0\n");
    orvtest::dropDatabase(s, db);
}

// A statement the server refuses: its error box is shown on the GUI thread while the restore
// waits; closing the window while that box is up is refused (a command runs) and nothing hangs.
TEST(BackupTabs, ARefusedStatementsBoxWaitsAndTheWindowStaysOpenMeanwhile) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    wintest::qtApp();
    const std::string home = wintest::privateHome();
    wintest::Boxes boxes;
    const std::string db = orvtest::createDatabase(s, "tabsr");
    const std::string src = home + "/src";
    ::mkdir(src.c_str(), 0700);
    orvtest::writeFile(src + "/a.sql", "INSERT INTO missing VALUES (1);\nCREATE TABLE after_box (a int);\n");
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + src + "' && 7z a -mx0 ../r.7z a.sql >/dev/null"}).exitCode, 0);

    Tstart_f w;
    w.show();
    w.Timer_onstart->stop();  // no start-up connection dialog in the middle of the restore
    w.DbConnection1.setParams(wintest::paramsOf(s, db));
    w.DbConnection1.open();
    Tstart_f::Confirm = [](const std::string&) { return true; };
    bool closedWhileUp = true;
    std::vector<std::string> shown;
    os::setErrorDisplay([&](const std::string& m) {
        shown.push_back(m);
        if (shown.size() > 1) return;
        closedWhileUp = w.close();  // the user closes the main window while the box is up
        QCoreApplication::processEvents();
    });
    w.BackupFileNameEdit->setText(QString::fromStdString(home + "/r.7z"));
    w.Button2->click();
    waitIdle();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0].find("missing"), std::string::npos) << shown[0];
    EXPECT_FALSE(closedWhileUp);
    EXPECT_TRUE(w.isVisible());
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0], "The restore is still running: the window stays open. Close it again once it has ended.");
    // Not "Restore done.": the count, and the log that holds the statement.
    const std::string log = os::joinPath(os::backupDir(), "restore_refused.log");
    EXPECT_EQ(shown[1], os::withFullStop(orv::backup::RefusedMessage(1, log, "")));
    EXPECT_NE(orvtest::readFile(log).find("INSERT INTO missing VALUES (1)"), std::string::npos);
    EXPECT_EQ(orvtest::mariadb(s, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() "
                                  "AND table_name='after_box'", db).out, "1\n");
    EXPECT_TRUE(w.close());  // idle again: the window closes
    orvtest::dropDatabase(s, db);
}

// A backup waiting on a table another session holds: the wait is shown, the tab's Stop ends it
// within a second, and closing the window asks whether to stop it (as during a set run).
TEST(BackupTabs, ABackupIsStoppedByItsButtonOrByClosingTheWindow) {
    const orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("7z");
    wintest::qtApp();
    const std::string home = wintest::privateHome();
    wintest::Boxes boxes;
    const std::string db = orvtest::createDatabase(s, "tabsstop");
    orvtest::mariadb(s, "CREATE TABLE m (id int PRIMARY KEY) ENGINE=MyISAM; INSERT INTO m VALUES (1);", db);
    db::Connection holder(wintest::paramsOf(s, db));
    holder.open();
    holder.execute("LOCK TABLES m WRITE");
    Tstart_f::ShellOpen = [](const std::string&) { return true; };
    std::vector<std::string> asked;
    bool stop = false;
    Tstart_f::Confirm = [&](const std::string& q) {
        asked.push_back(q);
        return stop;
    };

    auto w = std::make_unique<Tstart_f>();
    w->show();
    w->Timer_onstart->stop();
    w->DbConnection1.setParams(wintest::paramsOf(s, db));
    w->DbConnection1.open();
    w->ZipFileName = home + "/temp/orv_backup/backup_" + db + "_by_orv.7z";
    w->patchBackupFileName->setText(QString::fromStdString(w->ZipFileName));
    const std::string waiting = orv::backup::WaitingForLockText(s.host + ":" + std::to_string(s.port));
    auto startAndWait = [&] {
        w->lbTableName->setText("orv_ip_2024_01");  // what the last set run showed
        w->Label1->setText("select * from orv_ip_2024_01");
        w->Button_startbackup->click();
        EXPECT_TRUE(w->lbTableName->text().isEmpty());
        EXPECT_TRUE(w->Label1->text().isEmpty());
        EXPECT_TRUE(w->StopBackupButton->isEnabled());
        for (int i = 0; i < 1000 && w->StatusLabel->text().toStdString() != waiting; ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        EXPECT_EQ(w->StatusLabel->text().toStdString(), waiting);
    };

    startAndWait();
    const auto t0 = std::chrono::steady_clock::now();
    w->StopBackupButton->click();
    for (int i = 0; i < 1000 && w->BackupCommand->Running(); ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000 * orvtest::kSlowdown));
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    EXPECT_TRUE(boxes.messages.empty()) << boxes.all();
    EXPECT_TRUE(w->cxMemo1->toPlainText().endsWith("Stopped by the user")) << w->cxMemo1->toPlainText().toStdString();
    EXPECT_TRUE(w->Button_startbackup->isEnabled());
    EXPECT_FALSE(w->StopBackupButton->isEnabled());
    EXPECT_FALSE(os::BusyGuard::busy());

    // Closing the window during a backup asks; "no" keeps both, "yes" stops the backup and closes.
    startAndWait();
    EXPECT_FALSE(w->close());
    EXPECT_EQ(asked, std::vector<std::string>{"The backup is still running. Stop it and close the window?"});
    EXPECT_TRUE(w->BackupCommand->Running());
    stop = true;
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->BackupCommand->Running());
    EXPECT_TRUE(boxes.messages.empty()) << boxes.all();
    w.reset();
    holder.execute("UNLOCK TABLES");
    EXPECT_FALSE(orvtest::run({"sh", "-c", "ls '" + home + "/temp/orv_backup/'*.7z"}).exitCode == 0);  // no archive made
    orvtest::dropDatabase(s, db);
}
