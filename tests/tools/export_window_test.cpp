// The export window offscreen: its defaults, the export through its button against the real
// server, and its two stored values in the settings file.
#include "ui/export_tif_to_nas_u.h"

#include "tests/app/start_testenv.h"
#include "tests/tools/tools_testutil.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>

using namespace toolstest;

namespace {

// Holds one tis620 database on the source server, a main form connected to it and an empty folder
// standing in for the share; start must return true before sql or open are used, and the
// destructor drops the database only when start got as far as creating it.
struct WindowEnv {
    orvtest::ServerAddress server = orvtest::sourceServer();
    std::string db, share;
    std::unique_ptr<Tstart_f> main;
    bool start() {
        // Returns false before any setup when the server is absent, so nothing is created and the
        // destructor drops nothing.
        if (!server.present()) return false;
        wintest::qtApp();
        wintest::privateHome();
        db = orvtest::createDatabase(server, "nasw", "tis620");
        main = std::make_unique<Tstart_f>();
        main->DbConnection1.setParams(orvtest::paramsFor(server, db));
        main->DbConnection1.open();
        share = orvtest::tempDir() + "/" + orvtest::uniqueName("share");
        ::mkdir(share.c_str(), 0755);
        return true;
    }
    ~WindowEnv() {
        // The main form, and its connection with it, goes before the database is dropped.
        main.reset();
        if (!db.empty()) orvtest::dropDatabase(server, db);
    }
    std::string sql(const std::string& q) { return orvtest::mariadb(server, q, db).out; }
    // Sets the table name before show, then waits up to 5000 ms for the window's engine to report
    // its rows loaded; a timeout is only an expectation failure, so the window is still returned.
    std::unique_ptr<Texport_tif_to_nas_f> open(const std::string& table) {
        auto w = std::make_unique<Texport_tif_to_nas_f>();
        w->ftable_name = table;
        w->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->engine() && w->engine()->loaded(); }, 5000));
        return w;
    }
};

}  // namespace

TEST(ExportWindow, DefaultsExportAndStoredValues) {
    WindowEnv env;
    ORV_REQUIRE_SERVER(env.server);
    // Skips without tiffcp and ppm2tiff on the path.
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("ppm2tiff");
    ASSERT_TRUE(env.start());
    // Collects the error and message boxes shown while it lives, checked after each click.
    wintest::Boxes boxes;
    env.sql(HnTableSql("orv_hn_2567"));
    env.sql("INSERT INTO orv_hn_2567 (hn_data_id, year_en, hn, count_page) VALUES (1, '2024', '000000101', 2),"
            " (2, '2024', '000000102', 1)");
    // Row 1 gets a two-page scan and row 2 a one-page scan, matching their count_page values.
    const std::string a = ScanTiff(2, 41), b = ScanTiff(1, 42);
    PutBlobs(env.main->DbConnection1, "orv_hn_2567", "hn_data_id", 1, a, std::nullopt);
    PutBlobs(env.main->DbConnection1, "orv_hn_2567", "hn_data_id", 2, b, std::nullopt);

    {
        auto w = env.open("orv_hn_2567");
        EXPECT_EQ(w->header->text(), "Export Tif To NAS Storage");
        EXPECT_EQ(w->cxLabel_table->text(), "orv_hn_2567");
        EXPECT_FALSE(w->cxCheckBox1->isChecked());
        EXPECT_EQ(w->cxCheckBox1->text(), "ลบไฟล์ tif");
        EXPECT_EQ(w->patchBACKUP->text(), "");
        EXPECT_EQ(w->cxButton2->text(), "Export");
        EXPECT_EQ(w->cxButton1->text(), "ปิดหน้าจอ");
        ASSERT_EQ(w->DbQuery_load->rowCount(), 2);
        EXPECT_EQ(w->DbQuery_load->horizontalHeaderItem(0)->text(), "year");
        EXPECT_EQ(w->DbQuery_load->horizontalHeaderItem(2)->text(), "จำนวนหน้า");
        EXPECT_EQ(w->DbQuery_load->item(1, 1)->text(), "000000102");

        // The default folder (none) refuses, and nothing changes.
        const std::string before = Digest(env.server, env.db, "orv_hn_2567", "hn_data_id", "path_image");
        w->cxButton2->click();
        // The click's work is waited for before the boxes are counted.
        w->WaitForCommand();
        ASSERT_EQ(boxes.errors.size(), 1u);
        EXPECT_NE(boxes.errors[0].find("export folder"), std::string::npos);
        EXPECT_EQ(Digest(env.server, env.db, "orv_hn_2567", "hn_data_id", "path_image"), before);

        w->patchBACKUP->setText(QString::fromStdString(env.share));
        // Ticked, the export clears the TIFFs, so both rows end with image NULL and a PDF.
        w->cxCheckBox1->setChecked(true);
        w->cxButton2->click();
        w->WaitForCommand();
        ASSERT_EQ(boxes.messages.size(), 1u) << boxes.all();
        EXPECT_EQ(boxes.messages[0], "success..");
        // Each patient's file lies in a folder named by the patient number and holds exactly that
        // row's scan.
        EXPECT_EQ(orvtest::readFile(env.share + "/000000101/000000101x00.tif"), a);
        EXPECT_EQ(orvtest::readFile(env.share + "/000000102/000000102x00.tif"), b);
        EXPECT_EQ(env.sql("SELECT COUNT(*) FROM orv_hn_2567 WHERE image IS NULL AND pdf IS NOT NULL"), "2\n");
        // The grid shows the recorded path in column 3 once the export is done.
        EXPECT_EQ(w->DbQuery_load->item(0, 3)->text().toStdString(), env.share + "/000000101/000000101x00.tif");
        EXPECT_NE(w->cxMemo1->toPlainText().toStdString().find("000000102x00.tif-->"), std::string::npos);
        w->cxButton1->click();
        EXPECT_FALSE(w->isVisible());
    }
    // After the window is gone, the settings file holds its section with the ticked box, the
    // folder followed by a newline, and FormVersion=0.
    const std::string ini = orvtest::readFile(orv::SettingsFileName());
    EXPECT_NE(ini.find("[export_tif_to_nas_f]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("cxCheckBox1_Checked=TRUE"), std::string::npos) << ini;
    EXPECT_NE(ini.find("patchBACKUP_Text=" + env.share + "\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("FormVersion=0"), std::string::npos) << ini;

    // Reopened: the folder and the box as they were left.
    env.main->JvAppIniFileStorage1->storage.reload();
    auto w = env.open("orv_hn_2567");
    EXPECT_TRUE(w->cxCheckBox1->isChecked());
    EXPECT_EQ(w->patchBACKUP->text().toStdString(), env.share);
}
