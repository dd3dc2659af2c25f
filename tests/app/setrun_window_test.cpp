// The set runs through the main window offscreen, as a new user meets them: the demo database,
// the connection dialog's defaults, each set's start command; the one-command guard on the start
// commands and the timers; closing the window during a run.
#include "ui/start_u.h"
#include "app/tablerouting.h"
#include "tests/app/start_testenv.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QDateEdit>
#include <QTableView>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using wintest::Lines;
int Count(const std::vector<std::string>& lines, const std::string& prefix) { return wintest::CountPrefixed(lines, prefix); }

class SetRunWindow : public ::testing::Test {
protected:
    void SetUp() override {
        wintest::qtApp();
        wintest::privateHome();
    }
    wintest::Boxes boxes;
};

TEST_F(SetRunWindow, WithTheDialogDefaultsEachSetCopiesTheDemoAndTheGuardRefusesASecondCommand) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    std::string sdb = wintest::LoadDemo(src, "demo");
    std::string ddb = orvtest::createDatabase(dst, "demo", "tis620");
    Tstart_f w;
    wintest::DialogDriver driver({[&](Tconnect_f* d) {
        wintest::fill(d, src, sdb, dst, ddb);
        EXPECT_FALSE(d->source_useunicode->isChecked());
        EXPECT_FALSE(d->dest_useunicode->isChecked());
        d->cxButton1->click();
    }});
    w.ConnectionClick();
    ASSERT_TRUE(boxes.messages.empty()) << boxes.all();
    ASSERT_TRUE(w.cxButton1->isEnabled());

    ASSERT_GT(w.ClientDataSet1.recordCount(), 0u);
    // Set 1 from its tab button: the lines, the labels, and the counts refreshed after.
    w.cxButton_1->click();
    EXPECT_TRUE(w.CommandRunning());  // on its worker: the click returns at once
    w.WaitForCommand();
    ASSERT_TRUE(boxes.errors.empty()) << boxes.all();
    ASSERT_FALSE(w.cxMemo1->toPlainText().isEmpty()) << w.StatusPanel1->text().toStdString();
    auto memo1 = Lines(w.cxMemo1);
    for (const char* t : {"orv_2024_01", "orv_2024_02", "orv_ip_2024_01", "orv_ot_2024_01", "clinic_note"})
        EXPECT_EQ(Count(memo1, std::string("start....") + t), 1) << t;
    EXPECT_TRUE(w.Label2->text().startsWith("Start 1 :"));
    EXPECT_TRUE(w.Label3->text().startsWith("Finish :"));
    EXPECT_EQ(memo1.back(), "Finish 1 !...." + w.Label3->text().toStdString());
    EXPECT_EQ(Count(memo1, "1._นำเข้า clinic_note  จำนวน ->   2 Record. "), 1);
    EXPECT_TRUE(w.cxButton1->isEnabled());
    for (int r = 0; r < w.DataSource1->rowCount(); ++r)  // master equals slave after the refresh
        EXPECT_EQ(w.DataSource1->data(w.DataSource1->index(r, 3)), w.DataSource1->data(w.DataSource1->index(r, 4)));

    // Set 2, armed twice before its tick: one run. While it runs, every other start command is
    // refused, and closing the window asks whether to stop it (answered no: it goes on).
    std::vector<std::string> during;
    // Probed at the run's first line in its memo: the command is released only where its end is
    // handled, after every line it wrote, so it is still running there however quick it is.
    bool probed = false;
    QObject::connect(w.cxMemo2, &QPlainTextEdit::textChanged, [&] {
        if (probed || !os::BusyGuard::busy() || !w.cxMemo2->toPlainText().contains("start 2 !....")) return;
        probed = true;
        during.push_back(os::BusyGuard::current());
        during.push_back(wintest::EnabledCommands(w));
        // The controls are off; their handlers, reached otherwise, refuse.
        w.cxButton7Click();
        w.Start2Click();
        w.cxButton1Click();
        w.cxButton_1Click();
        w.MenuItem5Click();
        std::vector<std::string> asked;
        auto confirm = Tstart_f::Confirm;
        Tstart_f::Confirm = [&](const std::string& q) {
            asked.push_back(q);
            return false;
        };
        const bool closed = w.close();
        Tstart_f::Confirm = confirm;
        during.push_back(asked.size() == 1 ? asked[0] : "asked " + std::to_string(asked.size()) + " times");
        during.push_back(w.StatusPanel1->text().toStdString());
        during.push_back(w.Timer3->isActive() || w.Timer4->isActive() ? "armed" : "not armed");
        during.push_back(closed ? "closed" : "stays");
    });
    w.cxButton6->click();
    w.Start3->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Count(Lines(w.cxMemo2), "Finish 2 !....") > 0; }, 10000));
    QTest::qWait(300);  // a second arming would have ticked by now
    auto memo2 = Lines(w.cxMemo2);
    EXPECT_EQ(Count(memo2, "Finish 2 !...."), 1);
    EXPECT_EQ(Count(memo2, "start 2 !....orv_hn_data"), 1);
    w.WaitForCommand();
    // The bar rests at its end, never the busy stripes.
    EXPECT_GT(w.ProgressBar->maximum(), 0);
    EXPECT_EQ(w.ProgressBar->value(), w.ProgressBar->maximum());
    ASSERT_EQ(during.size(), 6u);
    EXPECT_EQ(during[0], "Timer2");
    EXPECT_EQ(during[1], "") << "enabled while set 2 runs";
    EXPECT_EQ(during[2], "Set 2 is still running. Stop it and close the window?");
    EXPECT_EQ(during[3], "Set 4 not started: set 2 is still running");
    EXPECT_EQ(during[4], "not armed");
    EXPECT_EQ(during[5], "stays");
    EXPECT_EQ(wintest::EnabledCommands(w), wintest::kAllCommands);
    EXPECT_TRUE(boxes.messages.empty()) << boxes.all();
    EXPECT_EQ(w.StatusPanel1->text().toStdString(), "");  // the refusal goes when the run ends
    EXPECT_EQ(Count(Lines(w.cxMemo1), "start...."), 5);  // set 1 did not run again
    EXPECT_TRUE(Lines(w.cxMemo3).empty());
    EXPECT_FALSE(os::BusyGuard::busy());

    // Sets 3 and 4 from their popup items.
    w.Start2->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Count(Lines(w.cxMemo3), "Finish 3 !....") == 1; }, 10000));
    w.WaitForCommand();
    w.MenuItem5->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Count(Lines(w.cxMemo3), "Finish 4 !....") == 1; }, 10000));
    w.WaitForCommand();
    auto memo3 = Lines(w.cxMemo3);
    EXPECT_EQ(Count(memo3, "start 3 !....orv_patient"), 1);
    EXPECT_EQ(Count(memo3, "start 4 !....orv_ipd_2024_01"), 1);
    EXPECT_EQ(Count(memo3, "select * from orv_ipd_2024_01  limit 1,1"), 1);
    EXPECT_EQ(Count(Lines(w.cxMemo1), "1._____นำเข้า จำนวน ---> ทั้งหมด --->  "), 1);  // set 3's format B
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();

    // What arrived: generic tables whole, documents with their blobs, Thai text as Thai.
    auto both = [&](const std::string& sql) {
        return std::make_pair(orvtest::mariadb(src, sql, sdb).out, orvtest::mariadb(dst, sql, ddb).out);
    };
    for (const char* t : {"clinic_note", "orv_patient", "doctor", "serial", "orv_visit_opd", "orv_ipd_category"}) {
        auto [a, b] = both(std::string("CHECKSUM TABLE ") + t + " EXTENDED");
        EXPECT_EQ(a.substr(a.find('\t')), b.substr(b.find('\t'))) << t;
    }
    for (const char* sql : {"SELECT year_month_id, vn, spclty, MD5(pdf) FROM orv_2024_01 ORDER BY 1",
                            "SELECT year_month_id, spclty, MD5(image), MD5(pdf) FROM orv_ip_2024_01 ORDER BY 1",
                            "SELECT other_year_month_id, document_title, MD5(image) FROM orv_ot_2024_01 ORDER BY 1",
                            "SELECT hn_data_id, spclty, MD5(image), MD5(pdf) FROM orv_hn_data ORDER BY 1",
                            "SELECT year_month_id, spclty, MD5(pdf) FROM orv_ipd_2024_01 ORDER BY 1"}) {
        auto [a, b] = both(sql);
        EXPECT_EQ(a, b) << sql;
    }
    EXPECT_EQ(orvtest::mariadb(dst, "SELECT document_title FROM orv_ot_2024_01", ddb).out, "หนังสือรับรองแพทย์\n");
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

}  // namespace

namespace {

// Whatever runs (the backup on its threads, a command holding the guard on another thread, the
// restore alike), the top Start and every other command are off until it ends.
TEST_F(SetRunWindow, WhileAnyCommandRunsEveryCommandIsOff) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    ORV_REQUIRE_PEER("7z");
    const std::string sdb = wintest::LoadDemo(src, "busy");
    const std::string ddb = orvtest::createDatabase(dst, "busy", "tis620");
    Tstart_f::ShellOpen = [](const std::string&) { return true; };
    {
        Tstart_f w;
        wintest::ConnectThroughDialog(w, src, sdb, dst, ddb);
        ASSERT_TRUE(boxes.messages.empty()) << boxes.all();
        QTest::qWait(300);  // the first load names the archive
        EXPECT_EQ(wintest::EnabledCommands(w), wintest::kAllCommands);

        // The backup: off from its start to its end.
        w.Button_startbackup->click();
        ASSERT_TRUE(os::BusyGuard::busy());
        EXPECT_EQ(wintest::EnabledCommands(w), "");
        std::string seen;  // what was enabled at any moment of the backup
        ASSERT_TRUE(QTest::qWaitFor([&] {
            if (os::BusyGuard::busy()) seen += wintest::EnabledCommands(w);
            return !os::BusyGuard::busy();
        }, 60000 * orvtest::kSlowdown));
        EXPECT_EQ(seen, "");
        QCoreApplication::processEvents();
        EXPECT_EQ(wintest::EnabledCommands(w), wintest::kAllCommands);
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();

        // A command whose guard is taken and released on a thread of its own.
        std::atomic<bool> release{false}, taken{false};
        std::thread other([&] {
            os::BusyGuard g("restore");
            taken = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return taken.load(); }, 5000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return wintest::EnabledCommands(w).empty(); }, 5000))
            << wintest::EnabledCommands(w);
        w.cxButton1Click();
        EXPECT_EQ(w.StatusPanel1->text().toStdString(), "Set 1 not started: the restore is still running");
        release = true;
        other.join();
        EXPECT_TRUE(QTest::qWaitFor([&] { return wintest::EnabledCommands(w) == wintest::kAllCommands; }, 5000))
            << wintest::EnabledCommands(w);
    }
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

// Closing the window during a run asks whether to stop it; the run ends while the box is up:
// the box closes itself (its question no longer holds) and the window closes as with nothing
// running. Asked once the run has ended, nothing is asked.
TEST_F(SetRunWindow, TheCloseQuestionGoesByItselfWhenTheRunEndsMeanwhile) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    const std::string sdb = wintest::LoadDemo(src, "closeq");
    const std::string ddb = orvtest::createDatabase(dst, "closeq", "tis620");
    const auto confirm = Tstart_f::Confirm;
    Tstart_f::Confirm = {};  // the real box
    {
        Tstart_f w;
        w.show();
        wintest::ConnectThroughDialog(w, src, sdb, dst, ddb);
        ASSERT_TRUE(boxes.messages.empty()) << boxes.all();
        std::string question;
        int shownWhileRunning = 0, shownAfter = 0;
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            question = box->text().toStdString();
            shownWhileRunning += w.CommandRunning();
            // A box still up a second after the run ended would stay: the user answers No.
            if (!w.CommandRunning() && ++shownAfter > 200) box->done(QMessageBox::No);
        });
        poll.start();
        w.cxButton1->click();
        ASSERT_TRUE(w.CommandRunning());
        EXPECT_TRUE(w.close());  // returns when the box went by itself
        EXPECT_EQ(question, "Set 1 is still running. Stop it and close the window?");
        EXPECT_GT(shownWhileRunning, 0);
        EXPECT_FALSE(w.CommandRunning());
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(Lines(w.cxMemo1).back().rfind("Finish 1 !....", 0), 0u) << "the run was not stopped";
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    }
    Tstart_f::Confirm = confirm;
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

TEST_F(SetRunWindow, TheDateRangeTabFindsTheDemoVisitsAndCopiesThemToAnEmptyDestination) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    std::string sdb = wintest::LoadDemo(src, "demorange");
    std::string ddb = orvtest::createDatabase(dst, "demorange", "tis620");
    Tstart_f w;
    wintest::DialogDriver driver({[&](Tconnect_f* d) {
        wintest::fill(d, src, sdb, dst, ddb);
        d->cxButton1->click();
    }});
    w.ConnectionClick();
    ASSERT_TRUE(boxes.messages.empty()) << boxes.all();

    w.vstdate1->setDate(QDate(2024, 1, 1));
    w.findChild<QToolButton*>("vstdate2Clear")->click();  // no upper bound
    w.no_duplicate->setChecked(true);
    w.cxButton4->click();
    ASSERT_TRUE(boxes.errors.empty()) << boxes.all();
    EXPECT_EQ(w.visit_opd_id_log->toPlainText(), "0");
    EXPECT_EQ(w.master_cds.recordCount(), 4u);
    EXPECT_EQ(w.cxGrid5->model()->rowCount(), 4);
    EXPECT_EQ(w.cxGrid5->model()->headerData(0, Qt::Horizontal).toString(), "vn");
    EXPECT_EQ(w.cxGrid5Footer->text(), "4");
    // With USE UNICODE unticked the Thai texts still read as Thai in the grid.
    QStringList spclty;
    for (int r = 0; r < 4; ++r) spclty << w.cxGrid5->model()->data(w.cxGrid5->model()->index(r, 2)).toString();
    EXPECT_TRUE(spclty.contains("อายุร")) << spclty.join(",").toStdString();

    // The grid's columns fit their contents: the visit number is shown whole.
    const QString vn = w.cxGrid5->model()->data(w.cxGrid5->model()->index(0, 0)).toString();
    EXPECT_GE(w.cxGrid5->columnWidth(0), w.cxGrid5->fontMetrics().horizontalAdvance(vn));

    w.slave1->trigger();
    w.WaitForCommand();
    ASSERT_TRUE(boxes.errors.empty()) << boxes.all();
    // The copy's progress and its closing line on the tab.
    EXPECT_EQ(w.vstdateCopyLabel->text(), "visit 4 / 4");
    EXPECT_GT(w.vstdateCopyBar->maximum(), 0);
    EXPECT_EQ(w.vstdateCopyBar->value(), w.vstdateCopyBar->maximum());
    const std::string docs = orvtest::mariadb(dst, "SELECT (SELECT COUNT(*) FROM orv_2024_01) + "
                                                   "(SELECT COUNT(*) FROM orv_2024_02)", ddb).out;
    EXPECT_EQ(Lines(w.visit_opd_id_log).back(),
              "Copy finished: 4 visits (4 new on the destination); documents: " + docs.substr(0, docs.size() - 1) +
                  " copied, 0 overwritten, 0 skipped (already there), 0 kept (their key belongs to another visit).");
    auto same = [&](const std::string& sql) {
        return orvtest::mariadb(src, sql, sdb).out == orvtest::mariadb(dst, sql, ddb).out;
    };
    EXPECT_TRUE(same("SELECT year_month_id, vn, spclty, MD5(image), MD5(pdf) FROM orv_2024_01 ORDER BY 1"));
    EXPECT_TRUE(same("SELECT year_month_id, vn, MD5(image), MD5(pdf) FROM orv_2024_02 ORDER BY 1"));
    EXPECT_EQ(orvtest::mariadb(dst, "SELECT visit_opd_id, spclty, staff FROM orv_visit_opd WHERE vn = '670102000001'", ddb).out,
              "3\tอายุร\tสมชาย\n");  // the third new visit of a counter made empty

    // Searched again: every visit of the range is now on the destination.
    w.cxButton4->click();
    EXPECT_EQ(w.master_cds.recordCount(), 0u);
    EXPECT_EQ(w.visit_opd_id_log->toPlainText().count('\n'), 3);
    EXPECT_TRUE(w.visit_opd_id_log->toPlainText().contains("\"670102000001000000103อายุร\"")) << w.visit_opd_id_log->toPlainText().toStdString();
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

}  // namespace
