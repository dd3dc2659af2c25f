// Pictures of the whole program for a person to look at: every window and every tab of the main
// window, rendered offscreen with the demo data after a connect, a set run, a search and a
// backup, the restore tab after the check of a truncated archive, and the TIFF-to-PDF tool after
// a search and after a conversion, written as PNG files into build/shots/ (ORV_SHOTS_DIR
// elsewhere).
#include <gtest/gtest.h>

#include "tests/app/start_testenv.h"
#include "ui/export_tif_to_nas_u.h"
#include "ui/query_transfer_u.h"
#include "ui/tool_tif_2_pdf_u.h"

#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace {

std::string ShotsDir() {
    const char* d = std::getenv("ORV_SHOTS_DIR");
    return d && *d ? d : ORV_SHOTS_DIR;
}

struct Shots {
    std::string dir = ShotsDir();
    std::vector<std::string> written;
    void take(QWidget* w, const std::string& name) {
        QCoreApplication::processEvents();
        const std::string path = dir + "/" + name + ".png";
        EXPECT_TRUE(w->grab().save(QString::fromStdString(path))) << path;
        written.push_back(path);
    }
};

void WaitIdle() {
    QTest::qWaitFor([] { return !os::BusyGuard::busy(); }, 120000);
    QTest::qWait(200);
}

}  // namespace

TEST(Shots, EveryWindowAndEveryTabOfTheMainWindowWithTheDemoData) {
    const orvtest::ServerAddress src = orvtest::sourceServer(), dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    ORV_REQUIRE_PEER("7z");
    wintest::qtApp();
    wintest::privateHome();
    wintest::Boxes boxes;
    Shots shots;
    ASSERT_EQ(orvtest::run({"mkdir", "-p", shots.dir}).exitCode, 0);
    const std::string sdb = wintest::LoadDemo(src, "shots");
    const std::string ddb = orvtest::createDatabase(dst, "shots", "tis620");
    Tstart_f::ShellOpen = [](const std::string&) { return true; };
    Tstart_f::Confirm = [](const std::string&) { return false; };

    Tstart_f w;
    w.resize(1400, 900);
    w.show();
    wintest::DialogDriver driver({[&](Tconnect_f* d) {
        wintest::fill(d, src, sdb, dst, ddb);
        d->resize(d->sizeHint());
        shots.take(d, "connect_f");
        d->cxButton1->click();
    }});
    w.ConnectionClick();
    QTest::qWait(300);  // the first load
    ASSERT_TRUE(boxes.errors.empty()) << boxes.all();

    // A set run, a search and a backup, so every tab shows work done.
    w.cxButton_1->click();
    WaitIdle();
    w.vstdate1->setDate(QDate(2024, 1, 1));
    w.findChild<QToolButton*>("vstdate2Clear")->click();
    w.cxButton4->click();
    w.Button_startbackup->click();
    WaitIdle();
    w.BackupFileNameEdit->setText(QString::fromStdString(w.ZipFileName));

    for (int t = 0; t < w.cxPageControl2->count(); ++t) {
        w.cxPageControl2->setCurrentIndex(t);
        if (w.cxPageControl2->widget(t) == w.cxTabSheet5) {
            for (int s = 0; s < w.cxPageControl1->count(); ++s) {
                w.cxPageControl1->setCurrentIndex(s);
                shots.take(&w, "start_f_tab" + std::to_string(t + 1) + "_set" + std::to_string(s + 1));
            }
        } else {
            shots.take(&w, "start_f_tab" + std::to_string(t + 1));
        }
    }

    // The restore tab after the check of an archive cut short (a copy of the backup, half of it).
    {
        const std::string whole = orvtest::readFile(w.ZipFileName);
        const std::string cut = orvtest::tempDir() + "/" + orvtest::uniqueName("broken") + ".7z";
        orvtest::writeFile(cut, whole.substr(0, whole.size() / 2));
        w.cxPageControl2->setCurrentWidget(w.cxTabSheet8);
        w.BackupFileNameEdit->setText(QString::fromStdString(cut));
        w.Button2->click();
        WaitIdle();
        shots.take(&w, "start_f_tab4_truncated_archive");
        boxes.messages.clear();  // what the check said is in the picture's boxes, not here
        boxes.errors.clear();
    }

    {
        Tquery_transfer_f q(&w, &w);
        q.ftable_name = "orv_patient";
        q.show();
        QTest::qWait(300);
        shots.take(&q, "query_transfer_f");
    }
    {
        Ttool_tif_2_pdf_f tool(w.routines, &w);
        tool.show();
        tool.table_select->setCurrentIndex(std::max(0, tool.table_select->findText("orv_hn_data")));
        tool.cxButton2->click();
        shots.take(&tool, "tool_tif_2_pdf_f");
        tool.confirmBox = [](const std::string&) { return true; };
        tool.cxButton3->click();
        tool.WaitForCommand();
        shots.take(&tool, "tool_tif_2_pdf_f_converted");
    }
    {
        Texport_tif_to_nas_f nas(&w);
        nas.ftable_name = "orv_hn_data";
        nas.show();
        QTest::qWaitFor([&] { return nas.engine() && nas.engine()->loaded(); }, 10000);
        shots.take(&nas, "export_tif_to_nas_f");
    }
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    for (const auto& p : shots.written) {
        struct stat st;
        EXPECT_TRUE(::stat(p.c_str(), &st) == 0 && st.st_size > 1000) << p;
    }
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}
