// The TIFF-to-PDF tool window offscreen: its tabs, captions, page sizes and grids as the user
// first meets them, the table lists from the real server, a search and the two commands through
// their buttons with the confirmation (each command on its worker), and a close during a command
// that asks whether to stop it.
#include "ui/tool_tif_2_pdf_u.h"

#include "tests/app/start_testenv.h"
#include "tests/tools/tools_testutil.h"

#include <QComboBox>
#include <QLabel>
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
