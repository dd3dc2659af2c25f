// The restore tab as a user meets it: a new restore starts from an empty list and empty bars, the
// counter ends at the total, an archive cut short says so once naming the file and 7z's reason,
// Stop ends a restore and marks the file it stopped in, and closing the window during a restore
// asks whether to stop it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>

#include "backup/restorecommand.h"
#include "platform/os/os.h"
#include "tests/app/start_testenv.h"
#include "ui/start_u.h"

namespace {

using wintest::waitIdle;

// Processes events until `done` or about 30 s.
template <class F>
bool waitFor(F done) {
    for (int i = 0; i < 6000 && !done(); ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return done();
}

struct RestoreTab {
    orvtest::ServerAddress s = orvtest::sourceServer();
    std::string home, db, src;
    std::unique_ptr<Tstart_f> w;
    void open(const std::string& prefix) {
        wintest::qtApp();
        home = wintest::privateHome();
        db = orvtest::createDatabase(s, prefix);
        src = home + "/src";
        ::mkdir(src.c_str(), 0700);
        w = std::make_unique<Tstart_f>();
        w->show();
        w->Timer_onstart->stop();
        w->DbConnection1.setParams(wintest::paramsOf(s, db));
        w->DbConnection1.open();
        Tstart_f::Confirm = [](const std::string&) { return true; };
    }
    // An archive of `files` (name, text) made by the 7z program.
    std::string archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        std::string list;
        for (const auto& [f, text] : files) {
            orvtest::writeFile(src + "/" + f, text);
            list += " '" + f + "'";
        }
        EXPECT_EQ(orvtest::run({"sh", "-c", "cd '" + src + "' && rm -f ../" + name + " && 7z a -mx0 ../" + name + list + " >/dev/null"})
                      .exitCode,
                  0);
        return home + "/" + name;
    }
    void restore(const std::string& archive) {
        w->BackupFileNameEdit->setText(QString::fromStdString(archive));
        w->Button2->click();
    }
};

}  // namespace

TEST(RestoreTab, ANewRestoreStartsClearTheCounterEndsAtTheTotalAndACutArchiveSaysSoOnce) {
    RestoreTab t;
    ORV_REQUIRE_SERVER(t.s);
    ORV_REQUIRE_PEER("7z");
    t.open("rtab");
    wintest::Boxes boxes;
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* n : {"t1", "t2", "t3", "t4", "t5"})
        files.push_back({std::string(n) + ".sql", "DROP TABLE IF EXISTS " + std::string(n) + ";\nCREATE TABLE " + n +
                                                      " (a int);\nINSERT INTO " + n + " VALUES (1);\n"});
    t.restore(t.archive("five.7z", files));
    waitIdle();
    EXPECT_EQ(boxes.messages, std::vector<std::string>{"Restore done."});
    ASSERT_EQ(t.w->ListView2->topLevelItemCount(), 5);
    EXPECT_EQ(t.w->ProgressBar3->value(), 5);
    // Whichever file ended last, the counter ends at the total.
    const std::string label = t.w->StatusLabel2->text().toStdString();
    EXPECT_NE(label.find(" (5/5)"), std::string::npos) << label;

    // An archive cut short: its first volume under the name of an archive. Choosing it says once
    // what is wrong; the next restore clears the list and the bars before it fails the same way.
    const std::string big = t.src + "/rows.sql";
    std::string rows;
    for (int i = 0; rows.size() < 300000; ++i) rows += "INSERT INTO t1 VALUES (" + std::to_string(i) + ");\n";
    orvtest::writeFile(big, rows);
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + t.src + "' && 7z a -mx0 -v100k ../cut.7z rows.sql >/dev/null && "
                                        "mv ../cut.7z.001 ../broken.7z"})
                  .exitCode,
              0);
    // The volume question stays; the user cancels it.
    QTimer cancel;
    int asked = 0;
    cancel.setInterval(10);
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        if (QWidget* d = QApplication::activeModalWidget(); d && d->objectName() == "BrowseForFile") {
            ++asked;
            static_cast<QDialog*>(d)->reject();
        }
    });
    cancel.start();
    boxes.messages.clear();
    boxes.errors.clear();
    const std::string broken = t.home + "/broken.7z";
    t.w->BackupFileNameEdit->setText(QString::fromStdString(broken));
    QCoreApplication::processEvents();
    ASSERT_EQ(boxes.messages.size(), 1u) << boxes.all();
    EXPECT_EQ(boxes.messages[0].rfind("The archive " + broken + " cannot be read: the archive ends before its last volume", 0), 0u)
        << boxes.messages[0];
    EXPECT_NE(boxes.messages[0].find("Unexpected end of archive"), std::string::npos) << boxes.messages[0];

    boxes.messages.clear();
    t.w->Button2->click();
    // Between the confirmation and the extraction's end nothing of the last run is shown.
    EXPECT_EQ(t.w->ListView2->topLevelItemCount(), 0);
    EXPECT_EQ(t.w->ProgressBar3->value(), 0);
    EXPECT_EQ(t.w->ProgressBar6->value(), 0);
    waitIdle();
    cancel.stop();
    EXPECT_EQ(t.w->ListView2->topLevelItemCount(), 0);
    EXPECT_TRUE(boxes.messages.empty()) << boxes.all();
    ASSERT_EQ(boxes.errors.size(), 1u) << boxes.all();
    EXPECT_NE(boxes.errors[0].find(broken), std::string::npos) << boxes.errors[0];
    EXPECT_NE(boxes.errors[0].find("the archive ends before its last volume"), std::string::npos) << boxes.errors[0];
    orvtest::dropDatabase(t.s, t.db);
}

// Stop on the tab ends the restore in the file it runs and marks that row; closing the window
// during a restore asks whether to stop it, and on Yes stops it and closes.
TEST(RestoreTab, StopAndClosingTheWindowEndARunningRestore) {
    RestoreTab t;
    ORV_REQUIRE_SERVER(t.s);
    ORV_REQUIRE_PEER("7z");
    t.open("rtabs");
    wintest::Boxes boxes;
    std::string slow = "CREATE TABLE b_slow (a int);\n";
    for (int i = 0; i < 400; ++i) slow += "DO SLEEP(0.05);\n";
    const std::string a = t.archive("slow.7z", {{"a_first.sql", "CREATE TABLE a_first (a int);\n"}, {"b_slow.sql", slow}});
    EXPECT_FALSE(t.w->RestoreStopButton->isEnabled());
    t.restore(a);
    ASSERT_TRUE(waitFor([&] { return t.w->ListView2->topLevelItemCount() == 2 && t.w->ListView2->topLevelItem(0)->text(1) == "Done" &&
                               t.w->ListView2->topLevelItem(1)->text(1) == "Restoring..."; }));
    EXPECT_TRUE(t.w->RestoreStopButton->isEnabled());
    const auto t0 = std::chrono::steady_clock::now();
    t.w->RestoreStopButton->click();
    waitIdle();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    EXPECT_EQ(boxes.messages, std::vector<std::string>{orv::backup::StoppedMessage({"b_slow.sql"}, {"a_first.sql"})});
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    EXPECT_EQ(t.w->ListView2->topLevelItem(0)->text(1).toStdString(), "Done");
    EXPECT_EQ(t.w->ListView2->topLevelItem(1)->text(1).toStdString(), "Stopped");
    EXPECT_FALSE(t.w->RestoreStopButton->isEnabled());

    // Closing while it runs: No keeps both running, Yes stops it and closes.
    orvtest::mariadb(t.s, "DROP TABLE a_first, b_slow", t.db);
    std::vector<std::string> questions;
    bool answer = false;
    Tstart_f::Confirm = [&](const std::string& q) {
        questions.push_back(q);
        return q.rfind("Please confirm restore", 0) == 0 || answer;
    };
    boxes.messages.clear();
    t.restore(a);
    ASSERT_TRUE(waitFor([&] { return t.w->ListView2->topLevelItemCount() == 2 && t.w->ListView2->topLevelItem(0)->text(1) == "Done" &&
                               t.w->ListView2->topLevelItem(1)->text(1) == "Restoring..."; }));
    EXPECT_FALSE(t.w->close());
    EXPECT_TRUE(t.w->RestoreCommand->Running());
    answer = true;
    EXPECT_TRUE(t.w->close());
    EXPECT_FALSE(os::BusyGuard::busy());
    EXPECT_EQ(questions.size(), 3u);
    EXPECT_EQ(questions.back(), "The restore is still running. Stop it and close the window?");
    EXPECT_EQ(boxes.messages, std::vector<std::string>{orv::backup::StoppedMessage({"b_slow.sql"}, {"a_first.sql"})});
    orvtest::dropDatabase(t.s, t.db);
}
