// The TIFF-to-PDF tool window offscreen: its tabs, captions, page sizes and grids as the user
// first meets them, the table lists from the real server, a search and the two commands through
// their buttons with the confirmation (each command on its worker), and a close during a command
// that asks whether to stop it.
#include "ui/tool_tif_2_pdf_u.h"

#include "tests/app/start_testenv.h"
#include "tests/tools/tools_testutil.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <vector>

using namespace toolstest;

namespace {

struct WindowEnv {
    orvtest::ServerAddress server = orvtest::sourceServer();
    std::string db;
    std::unique_ptr<Tstart_f> main;
    bool start() {
        if (!server.present()) return false;
        wintest::qtApp();
        wintest::privateHome();
        db = orvtest::createDatabase(server, "t2pw", "tis620");
        main = std::make_unique<Tstart_f>();
        main->DbConnection1.setParams(orvtest::paramsFor(server, db));
        main->DbConnection1.open();
        return true;
    }
    ~WindowEnv() {
        main.reset();
        if (!db.empty()) orvtest::dropDatabase(server, db);
    }
    std::string sql(const std::string& q) { return orvtest::mariadb(server, q, db).out; }
};

QStringList Captions(QStandardItemModel* m) {
    QStringList out;
    for (int c = 0; c < m->columnCount(); ++c) out << m->headerData(c, Qt::Horizontal).toString();
    return out;
}

QString Memo(QPlainTextEdit* m) { return m->toPlainText(); }

// A bar whose command has ended: a real range (not the moving "busy" stripes), resting at its end.
void ExpectRestsAtEnd(const QProgressBar* bar, const char* after) {
    SCOPED_TRACE(std::string(bar->objectName().toStdString()) + " after " + after);
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

}  // namespace

TEST(ToolTif2PdfWindow, DefaultsListsSearchAndCommands) {
    WindowEnv env;
    ORV_REQUIRE_SERVER(env.server);
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("ppm2tiff");
    ASSERT_TRUE(env.start());
    wintest::Boxes boxes;
    env.sql(HnTableSql("orv_hn_2567"));
    env.sql(HnTableSql("orv_hn_2568"));
    env.sql("CREATE TABLE orv_2567_01 (year_month_id int NOT NULL PRIMARY KEY, year_en varchar(4), month varchar(2), "
            "hn varchar(12), vn varchar(25), spclty varchar(5), count_page int, image longblob, pdf longblob)");
    env.sql("INSERT INTO orv_hn_2567 (hn_data_id, year_en, hn, count_page) VALUES (1, '2567', 'A1', 2), (2, '2567', 'A2', 1)");
    PutBlobs(env.main->DbConnection1, "orv_hn_2567", "hn_data_id", 1, ScanTiff(2, 1), std::nullopt);

    Ttool_tif_2_pdf_f w(env.main->routines);
    w.show();
    EXPECT_EQ(tool_tif_2_pdf_f, &w);
    EXPECT_EQ(w.header->text(), "Tool แปลง tif 2 pdf");
    EXPECT_EQ(w.cxButton1->text(), "ปิดหน้าจอ");
    ASSERT_EQ(w.cxPageControl1->count(), 2);
    EXPECT_EQ(w.cxPageControl1->tabText(0), "เฉพาะตาราง orv_hn_xxxx_xx");
    EXPECT_EQ(w.cxPageControl1->tabText(1), "เฉพาะตาราง orv_xxxx_xx");
    EXPECT_EQ(w.cxButton2->text(), "ค้นหา");
    EXPECT_EQ(w.cxButton5->text(), "ค้นหา");
    for (QPushButton* b : {w.cxButton3, w.cxButton_visit}) EXPECT_EQ(b->text(), "1 --> แปลง tif ไปเก็บใน pdf");
    for (QPushButton* b : {w.cxButton4, w.cxButton_visit2}) EXPECT_EQ(b->text(), "2 --> ลบ tif ถ้ามี pdf แล้ว");
    EXPECT_EQ(w.limit_2->value(), 3);
    EXPECT_EQ(w.limit_2->minimum(), INT_MIN);
    EXPECT_EQ(w.limit_visit_2->value(), 100);
    EXPECT_EQ(w.limit_visit_2->minimum(), 5);
    EXPECT_EQ(w.limit_visit_2->maximum(), 100);
    const QStringList grid = {"ลำดับ", "year_en", "month", "hn", "vn", "spclty", "count_page", "tif", "pdf"};
    EXPECT_EQ(Captions(w.orv_hn_2017_xx_cds), grid);
    EXPECT_EQ(Captions(w.orv_visit_xxxx_cds), grid);
    EXPECT_EQ(w.table_select_cds->rowCount(), 2);
    EXPECT_EQ(w.table_visit_cds->rowCount(), 1);
    EXPECT_EQ(w.table_select->currentText(), "");

    // No search yet: the commands do nothing and ask nothing.
    int asked = 0;
    w.confirmBox = [&](const std::string& q) {
        ++asked;
        EXPECT_EQ(q, "ยืนยันการปรับปรุง ?");
        return false;
    };
    w.cxButton3->click();
    EXPECT_EQ(asked, 0);

    w.table_select->setCurrentIndex(0);
    ASSERT_EQ(w.table_select->currentText(), "orv_hn_2567");
    w.cxButton2->click();
    ASSERT_EQ(w.orv_hn_2017_xx_cds->rowCount(), 2);
    EXPECT_EQ(w.orv_hn_2017_xx_cds->item(0, 0)->text(), "1");
    EXPECT_EQ(w.orv_hn_2017_xx_cds->item(0, 3)->text(), "A1");
    EXPECT_EQ(w.orv_hn_2017_xx_cds->item(0, 7)->text(), "Y");
    EXPECT_EQ(w.orv_hn_2017_xx_cds->item(0, 8)->text(), "N");
    EXPECT_TRUE(Memo(w.cxMemo1).contains("1._____ตรวจพบ จำนวน ---> 3 ---> เริ่มจาก record =  0 "));
    EXPECT_TRUE(Memo(w.cxMemo2).isEmpty());
    ExpectRestsAtEnd(w.ProgressBar, "the search");

    // Cancel changes nothing.
    const std::string before = Digest(env.server, env.db, "orv_hn_2567", "hn_data_id");
    w.cxButton3->click();
    w.WaitForCommand();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Digest(env.server, env.db, "orv_hn_2567", "hn_data_id"), before);

    // OK: converted; closing the window while it runs asks whether to stop it, and "Cancel" keeps
    // the command and the window.
    std::vector<std::string> questions;
    w.confirmBox = [&](const std::string& q) {
        questions.push_back(q);
        if (q == "ยืนยันการปรับปรุง ?") w.close();  // the command runs: its worker waits for this answer
        return q == "ยืนยันการปรับปรุง ?";
    };
    w.cxButton3->click();
    EXPECT_TRUE(w.StopButton->isEnabled());
    w.WaitForCommand();
    EXPECT_FALSE(w.StopButton->isEnabled());
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(questions, (std::vector<std::string>{"ยืนยันการปรับปรุง ?", "A command is running. Stop it and close the window?"}));
    EXPECT_EQ(boxes.messages.back(), "Update Success..");
    EXPECT_EQ(w.orv_hn_2017_xx_cds->item(0, 8)->text(), "Y");  // the closing search shows the new pdf
    ExpectRestsAtEnd(w.ProgressBar, "the conversion");
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();

    // Clearing through tab 1's second button: the covered row loses its TIFF.
    w.confirmBox = [](const std::string&) { return true; };
    w.cxButton4->click();
    w.WaitForCommand();
    EXPECT_EQ(boxes.messages.back(), "Edit Success..");
    EXPECT_EQ(w.orv_hn_2017_xx_cds->item(0, 7)->text(), "N");
    EXPECT_EQ(w.orv_hn_2017_xx_cds->item(0, 8)->text(), "Y");
    ExpectRestsAtEnd(w.ProgressBar, "the clearing");

    // Tab 2 searches its own table into its own grid and log.
    w.table_visit->setCurrentIndex(0);
    w.cxButton5->click();
    EXPECT_TRUE(Memo(w.cxMemo2).startsWith(" x = 0.......0"));
    EXPECT_EQ(w.orv_visit_xxxx_cds->rowCount(), 0);
    ExpectRestsAtEnd(w.ProgressBar2, "the search of an empty table");
    w.cxButton1->click();
    EXPECT_FALSE(w.isVisible());
}

// The main window's "Tool โอนย้าย ( tif 2 pdf )" opens the tool modally and frees it when it closes.
TEST(ToolTif2PdfWindow, TheMainWindowsButtonOpensItModally) {
    WindowEnv env;
    ORV_REQUIRE_SERVER(env.server);
    ASSERT_TRUE(env.start());
    wintest::Boxes boxes;
    bool seen = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!tool_tif_2_pdf_f || !tool_tif_2_pdf_f->isVisible()) return;
        poll.stop();
        seen = tool_tif_2_pdf_f->isModal();
        tool_tif_2_pdf_f->cxButton1->click();
    });
    poll.start();
    env.main->cxButton10->click();
    EXPECT_TRUE(seen);
    EXPECT_EQ(tool_tif_2_pdf_f, nullptr);
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
}

// As the user meets the tool with the real boxes (modal, each answered a moment after it
// opens): the Stop button is off while the confirmation asks; when the conversion and the
// clearing of two rows say they succeeded, and after, the bar rests at 100% and the grid shows
// each row's tif and pdf.
TEST(ToolTif2PdfWindow, WithRealBoxesTheBarEndsFullAndTheGridShowsTheRowsState) {
    WindowEnv env;
    ORV_REQUIRE_SERVER(env.server);
    ASSERT_TRUE(env.start());
    wintest::Boxes boxes;
    // The demo's hn table (MyISAM, tis620, Thai in spclty): two rows, the first with a PDF.
    const std::string demo = wintest::LoadDemo(env.server, "t2pdemo");
    env.main->DbConnection1.close();
    env.main->DbConnection1.setParams(orvtest::paramsFor(env.server, demo));
    env.main->DbConnection1.open();

    Ttool_tif_2_pdf_f w(env.main->routines);
    w.show();
    std::vector<std::string> shown;
    std::vector<std::string> atSuccess;  // the bar and the grid as the success message shows
    bool stopDuringQuestion = true;
    auto grid = [&] {
        std::string out;
        for (int r = 0; r < w.orv_hn_2017_xx_cds->rowCount(); ++r)
            out += w.orv_hn_2017_xx_cds->item(r, 3)->text().toStdString() + ":" +
                   w.orv_hn_2017_xx_cds->item(r, 7)->text().toStdString() +
                   w.orv_hn_2017_xx_cds->item(r, 8)->text().toStdString() + " ";
        return out;
    };
    // A box answered by the user a moment after it opened: OK for the question, the message read.
    auto answerLater = [&](QMessageBox& box, QMessageBox::StandardButton button) {
        QTimer::singleShot(150, &box, [&box, button] { box.done(button); });
        return box.exec();
    };
    orv::setMessageDisplay([&](const std::string& m) {
        shown.push_back(m);
        atSuccess.push_back(w.ProgressBar->text().toStdString() + " " + grid());
        QMessageBox box(QMessageBox::Information, "OrvTransferDB", QString::fromStdString(m), QMessageBox::Ok, &w);
        answerLater(box, QMessageBox::Ok);
    });
    w.confirmBox = [&](const std::string& q) {
        shown.push_back(q);
        QMessageBox box(QMessageBox::Question, "", QString::fromStdString(q), QMessageBox::Ok | QMessageBox::Cancel, &w);
        QTimer::singleShot(50, &box, [&] { stopDuringQuestion = w.StopButton->isEnabled(); });
        return answerLater(box, QMessageBox::Ok) == QMessageBox::Ok;
    };
    w.table_select->setCurrentText("orv_hn_data");
    w.cxButton2->click();
    ASSERT_EQ(w.orv_hn_2017_xx_cds->rowCount(), 2);
    w.cxButton3->click();
    w.WaitForCommand();
    QTest::qWait(50);
    EXPECT_FALSE(stopDuringQuestion) << "Stop was on while the confirmation asked";
    EXPECT_EQ(shown, (std::vector<std::string>{"ยืนยันการปรับปรุง ?", "Update Success.."}));
    EXPECT_EQ(w.ProgressBar->value(), w.ProgressBar->maximum());
    EXPECT_EQ(w.ProgressBar->text(), "100%");
    EXPECT_EQ(grid(), "000000101:YY 000000102:YY ");
    EXPECT_EQ(atSuccess, std::vector<std::string>{"100% 000000101:YY 000000102:YY "});

    stopDuringQuestion = true;
    w.cxButton4->click();
    w.WaitForCommand();
    QTest::qWait(50);
    EXPECT_FALSE(stopDuringQuestion);
    EXPECT_EQ(shown.back(), "Edit Success..");
    EXPECT_EQ(w.ProgressBar->text(), "100%");
    EXPECT_EQ(grid(), "000000101:NY 000000102:NY ");
    ASSERT_EQ(atSuccess.size(), 2u);
    EXPECT_EQ(atSuccess[1], "100% 000000101:NY 000000102:NY ");
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    orv::setMessageDisplay({});
    orvtest::dropDatabase(env.server, demo);
}
