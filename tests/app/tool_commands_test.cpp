// The main window's clearing and tool commands offscreen: the export window opened modally for the
// focused set-2 table and freed after, nothing with an empty list; the in-patient clearing through
// its menu item, on the window's own connections, lists and log; one command at a time.
#include "ui/start_u.h"
#include "tests/app/start_testenv.h"
#include "tests/tools/tools_testutil.h"
#include "ui/export_tif_to_nas_u.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Builds a packet in the table-list layout from (target, name) pairs. Every row gets a table_rows
// of "1" and a table_comment of "0".
db::DataPacket ListOf(const std::vector<std::pair<std::string, std::string>>& rows) {
    db::DataPacket p({db::FieldInfo{"target"}, db::FieldInfo{"table_name"}, db::FieldInfo{"table_rows"},
                      db::FieldInfo{"table_comment"}});
    for (const auto& [target, name] : rows) {
        std::vector<db::Value> v{target, name, std::string("1"), std::string("0")};
        p.appendRow(std::span<const db::Value>(v));
    }
    return p;
}

// Runs `onModal` with the modal window once one is shown; records whether one was.
struct ModalWatch {
    // Polled every 10 ms. seen holds the last modal handled, so each modal window gets onModal
    // once. The call is queued with m as its context, so it runs inside the modal's own event loop
    // after the timer slot returns.
    QTimer poll;
    QWidget* seen = nullptr;
    explicit ModalWatch(std::function<void(QWidget*)> onModal) {
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [this, onModal] {
            QWidget* m = QApplication::activeModalWidget();
            if (!m || m == seen) return;
            seen = m;
            QTimer::singleShot(0, m, [m, onModal] { onModal(m); });
        });
        poll.start();
    }
};

class ToolCommands : public ::testing::Test {
protected:
    // Each test gets the Qt application and a private home. boxes collects the message boxes shown
    // during the test.
    void SetUp() override {
        wintest::qtApp();
        wintest::privateHome();
    }
    wintest::Boxes boxes;
};

}  // namespace

TEST_F(ToolCommands, ExportWindowOpensModallyForTheFocusedSet2TableAndIsFreed) {
    Tstart_f w;
    bool opened = false;
    ModalWatch watch([&](QWidget* m) {
        auto* e = qobject_cast<Texport_tif_to_nas_f*>(m);
        ASSERT_NE(e, nullptr);
        opened = true;
        EXPECT_TRUE(e->isModal());
        EXPECT_EQ(e->ftable_name, "orv_hn_2567");
        EXPECT_EQ(export_tif_to_nas_f, e);
        e->cxButton1->click();
    });
    // An empty list opens nothing.
    w.copytiftoNAS1Click();
    // The wait spans several 10 ms polls, so a modal opened by the empty-list click would have
    // been seen.
    QTest::qWait(50);
    EXPECT_EQ(watch.seen, nullptr);

    // Focus is on the unticked "orv_hn_2567". The window opens for the focused row whatever its
    // tick.
    w.ClientDataSet2.setData(ListOf({{"1", "orv_hn_data"}, {"0", "orv_hn_2567"}, {"1", "orv_hn_2568"}}));
    w.ClientDataSet2.moveTo(1);
    // The call returns only after the watch has clicked cxButton1 inside the modal. That is why
    // opened is already true on the next line.
    w.copytiftoNAS1Click();
    EXPECT_TRUE(opened);
    EXPECT_EQ(export_tif_to_nas_f, nullptr);  // freed when the modal call returned

    // Another command running: refused.
    opened = false;
    // seen is reset so that a new modal, if one appeared, would be caught.
    watch.seen = nullptr;
    {
        // Holding a BusyGuard for the duration of the click makes the command refuse to start.
        os::BusyGuard other("set 2");
        w.copytiftoNAS1Click();
    }
    EXPECT_FALSE(opened);
}

TEST_F(ToolCommands, ClearingFromTheMenuOnTheWindowsConnections) {
    orvtest::ServerAddress src = orvtest::sourceServer(), dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("ppm2tiff");
    ORV_REQUIRE_PEER("tiff2pdf");
    const std::string sdb = orvtest::createDatabase(src, "tcmd", "tis620");
    const std::string ddb = orvtest::createDatabase(dst, "tcmd", "tis620");
    {
        Tstart_f w;
        // The clearing must run on the window's own connections and destination database, not on
        // ones it makes itself.
        w.DbConnection1.setParams(orvtest::paramsFor(src, sdb));
        w.DbConnection2.setParams(orvtest::paramsFor(dst, ddb));
        w.DbConnection1.open();
        w.DbConnection2.open();
        w.dest_database = ddb;
        const std::string tiff = toolstest::ScanTiff(1, 50);
        const std::string base = orvtest::tempDir() + "/" + orvtest::uniqueName("cmd");
        orvtest::writeFile(base + ".tif", tiff);
        ASSERT_EQ(orvtest::run({"tiff2pdf", "-o", base + ".pdf", base + ".tif"}).exitCode, 0);
        const std::string pdf = orvtest::readFile(base + ".pdf");
        orvtest::mariadb(src, "CREATE TABLE orv_ipd_2024_01 (year_month_id int NOT NULL PRIMARY KEY, year_en varchar(4),"
                              " month varchar(2), hn varchar(12), an varchar(12), category_id int, spclty varchar(5),"
                              " count_page int, image longblob, pdf longblob) DEFAULT CHARSET=tis620;"
                              " INSERT INTO orv_ipd_2024_01 (year_month_id, hn, an) VALUES (1, '1', '1'), (2, '2', '2')",
                         sdb);
        // Row 1 holds a TIFF with its PDF and row 2 a TIFF without one. The check below expects
        // row 1's image cleared and row 2 kept.
        toolstest::PutBlobs(w.DbConnection1, "orv_ipd_2024_01", "year_month_id", 1, tiff, pdf);
        toolstest::PutBlobs(w.DbConnection1, "orv_ipd_2024_01", "year_month_id", 2, tiff, std::nullopt);
        w.ClientDataSet4.setData(ListOf({{"1", "orv_ipd_2024_01"}}));
        // Reloading the set-4 model makes the view show the list the command walks.
        w.SetModel(4)->reload();
        // Enabled before the run so the later check shows the button is enabled again once the
        // command ends.
        w.cxButton1->setEnabled(true);

        {
            // While another command holds the guard, the menu item must not start, so the log memo
            // stays empty.
            os::BusyGuard other("backup");
            w.tooltif1->trigger();
        }
        EXPECT_TRUE(w.cxMemo3->toPlainText().isEmpty());

        w.tooltif1->trigger();
        // Blocks until the command started by the menu item has finished, so the memo and the
        // tables can be read.
        w.WaitForCommand();
        const std::string memo = w.cxMemo3->toPlainText().toStdString();
        EXPECT_NE(memo.find("start 4 ลบฟิวล์ tif ออก !....orv_ipd_2024_01"), std::string::npos) << memo;
        EXPECT_NE(memo.find("kept 1 source and 0 destination rows"), std::string::npos) << memo;
        EXPECT_NE(memo.find("Finish 4 Tool ลบฟิวล์ tif ออก !...."), std::string::npos) << memo;
        // After the walk, the table-name label still shows the last table handled.
        EXPECT_EQ(w.lbTableName->text(), "orv_ipd_2024_01");
        EXPECT_TRUE(w.cxButton1->isEnabled());
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        EXPECT_EQ(orvtest::mariadb(src, "SELECT year_month_id, image IS NULL, pdf IS NULL FROM orv_ipd_2024_01", sdb).out,
                  "1\t1\t0\n2\t0\t1\n");
        // The destination got the table from the preparation (no rows: nothing to clear there).
        EXPECT_EQ(orvtest::mariadb(dst, "SHOW TABLES", ddb).out, "orv_ipd_2024_01\n");
    }
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}
