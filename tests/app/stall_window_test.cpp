// The main window while a server stops answering mid-command (the fault proxy stalls the link:
// no byte moves, the connection stays open): the window keeps processing events, the status bar
// names the server and the wait, Stop ends the command within a second with a line that says
// where, the database holds only whole rows, and a second run completes the work (the main
// window's commands and the TIFF-to-PDF tool's conversion).
#include "ui/commandrunner.h"
#include "ui/export_tif_to_nas_u.h"
#include "ui/query_transfer_u.h"
#include "ui/start_u.h"
#include "ui/tool_tif_2_pdf_u.h"
#include "tests/app/start_testenv.h"
#include "tests/support/faultproxy.h"
#include "tests/tools/tools_testutil.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QDateEdit>
#include <QComboBox>
#include <QSpinBox>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

// March 2024 on the source: `n` visits, each with one scanned document (a 4000-byte pdf) in the
// visit table orv_2024_03: enough rows that a copy is mid-table when the link stalls.
void AddMarch(const orvtest::ServerAddress& s, const std::string& db, int n) {
    const std::string seq = "seq_1_to_" + std::to_string(n);
    orvtest::mariadb(s,
                     "CREATE TABLE orv_2024_03 LIKE orv_2024_01;"
                     "INSERT INTO orv_2024_03 (year_month_id, year_en, month, hn, vn, spclty, count_page, pdf) SELECT seq,"
                     " '2024', '03', LPAD(seq, 9, '0'), CONCAT('6703', LPAD(seq, 8, '0')), '01', 1,"
                     " REPEAT(CHAR(65 + seq % 26), 4000) FROM " + seq + ";"
                     "INSERT INTO orv_visit_opd SELECT 100 + seq, CONCAT('6703', LPAD(seq, 8, '0')), LPAD(seq, 9, '0'), '01',"
                     " '2024-03-01', 'scan1', '2024', '03', '2024-03-01 09:00:00', 1, '2024-03-01 09:00:00', 'orv_2024_03',"
                     " 'pc1' FROM " + seq,
                     db);
}

std::vector<std::string> Rows(const orvtest::ServerAddress& s, const std::string& db) {
    return orvtest::lines(
        orvtest::mariadb(s, "SELECT year_month_id, vn, MD5(pdf) FROM orv_2024_03 ORDER BY 1", db).out);
}

int Count(const orvtest::ServerAddress& s, const std::string& db) {
    if (orvtest::mariadb(s, "SHOW TABLES LIKE 'orv\\_2024\\_03'", db).out.empty()) return 0;
    return std::stoi(orvtest::mariadb(s, "SELECT COUNT(*) FROM orv_2024_03", db).out);
}

using wintest::Lines;
int Count(const std::vector<std::string>& lines, const std::string& prefix) { return wintest::CountPrefixed(lines, prefix); }

std::string LastLine(QPlainTextEdit* m) {
    QStringList l = m->toPlainText().split('\n', Qt::SkipEmptyParts);
    return l.isEmpty() ? std::string() : l.back().toStdString();
}

class StallWindow : public ::testing::Test {
protected:
    void SetUp() override {
        wintest::qtApp();
        wintest::privateHome();
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [this] { ++ticks; });
        ticker.start();
    }

    // Connects the window through the dialog, the destination through the proxy.
    void Connect(Tstart_f& w, const orvtest::ServerAddress& src, const std::string& sdb, orvtest::FaultProxy& link,
                 const std::string& ddb) {
        wintest::DialogDriver driver({[&](Tconnect_f* d) {
            wintest::fill(d, src, sdb, link.address(), ddb);
            d->cxButton1->click();
        }});
        w.ConnectionClick();
        ASSERT_TRUE(boxes.messages.empty()) << boxes.all();
        w.Runner->showWaitAfterMs = 1000;
        w.Runner->logWaitAfterMs = 1500;
    }

    // Stalls the link once the destination holds `rows` rows of March, then checks the window
    // alive and the wait shown, stops, and checks the stop: within a second, with its line in
    // `memo`.
    void StallAndStop(Tstart_f& w, orvtest::FaultProxy& link, const orvtest::ServerAddress& dst, const std::string& ddb,
                      int rows, QPlainTextEdit* memo, const std::string& where) {
        StallAndStopWhen(w, link, "destination", [&] { return Count(dst, ddb) >= rows; }, memo, where);
    }
    void StallAndStopWhen(Tstart_f& w, orvtest::FaultProxy& link, const std::string& role,
                          const std::function<bool()>& midRun, QPlainTextEdit* memo, const std::string& where) {
        StallAndStopIn(w, w.StatusPanel1, link, role, midRun, memo, where);
    }
    // The same in any window with a command runner, a Stop button and a status label.
    template <typename W>
    void StallAndStopIn(W& w, QLabel* status, orvtest::FaultProxy& link, const std::string& role,
                        const std::function<bool()>& midRun, QPlainTextEdit* memo, const std::string& where) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return midRun() || !w.CommandRunning(); }, 60000 * orvtest::kSlowdown));
        ASSERT_TRUE(w.CommandRunning()) << "the command ended before the stall";
        link.stallNow();
        const std::string wait = "waiting for the " + role + " " + link.address().host + ":" +
                                 std::to_string(link.address().port) + " for ";
        ASSERT_TRUE(QTest::qWaitFor([&] { return status->text().toStdString().rfind(wait, 0) == 0; }, 20000))
            << status->text().toStdString();
        // The wait is told once in the memo when it has lasted (the runner's logWaitAfterMs).
        ASSERT_TRUE(QTest::qWaitFor([&] { return Count(Lines(memo), wait) > 0; }, 20000)) << memo->toPlainText().toStdString();
        // Six turns of a 20 ms timer: 120 ms on a quiet machine, more where the machine is loaded
        // or the build instrumented; a window that blocks its thread during the wait turns none.
        const int before = ticks;
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks > before + 5; }, 400 * orvtest::kSlowdown))
            << "the window did not process events during the wait (" << ticks - before << " timer turns)";
        EXPECT_TRUE(w.CommandRunning());
        EXPECT_TRUE(w.StopButton->isEnabled());

        const auto t0 = Clock::now();
        w.StopButton->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.CommandRunning(); }, 20000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        EXPECT_LT(took.count(), 1000 * orvtest::kSlowdown) << "Stop took " << took.count() << " ms";
        EXPECT_EQ(LastLine(memo).rfind("Stopped by the user at " + where, 0), 0u) << LastLine(memo);
        // The wait's end is told, once, after its start and before the stop's line (rows whose
        // work was done before the stop may still be logged between them); a stop is no error of
        // a table.
        const auto lines = Lines(memo);
        EXPECT_EQ(Count(lines, wait), 1) << memo->toPlainText().toStdString();
        EXPECT_EQ(Count(lines, "waited "), 1) << memo->toPlainText().toStdString();
        const auto started = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(wait, 0) == 0; });
        const auto ended = std::find_if(started, lines.end(), [](const std::string& l) { return l.rfind("waited ", 0) == 0; });
        ASSERT_NE(ended, lines.end()) << memo->toPlainText().toStdString();
        EXPECT_LT(ended - lines.begin(), std::ptrdiff_t(lines.size()) - 1) << memo->toPlainText().toStdString();
        EXPECT_NE(ended->find(" s for the " + role + " " + link.address().host), std::string::npos) << *ended;
        EXPECT_EQ(Count(lines, "error...."), 0) << memo->toPlainText().toStdString();
        EXPECT_EQ(status->text(), "");
        EXPECT_FALSE(w.StopButton->isEnabled());
        EXPECT_FALSE(os::BusyGuard::busy());
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        link.release();
    }

    // Every row the destination holds is the source's row, whole (its pdf with it).
    void OnlyWholeRows(const orvtest::ServerAddress& src, const std::string& sdb, const orvtest::ServerAddress& dst,
                       const std::string& ddb) {
        auto want = Rows(src, sdb);
        const auto got = Rows(dst, ddb);
        std::sort(want.begin(), want.end());
        EXPECT_LT(got.size(), want.size());
        for (const auto& r : got) EXPECT_TRUE(std::binary_search(want.begin(), want.end(), r)) << r;
    }

    wintest::Boxes boxes;
    QTimer ticker;
    int ticks = 0;
};

TEST_F(StallWindow, ASetRunWhoseDestinationStallsStopsAtOnceAndASecondRunCompletes) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    const std::string sdb = wintest::LoadDemo(src, "stallset");
    const std::string ddb = orvtest::createDatabase(dst, "stallset", "tis620");
    AddMarch(src, sdb, 3000);
    orvtest::FaultProxy link(dst);
    ASSERT_TRUE(link.start()) << link.error();
    {
        Tstart_f w;
        Connect(w, src, sdb, link, ddb);
        w.cxButton_1->click();
        StallAndStop(w, link, dst, ddb, 200, w.cxMemo1, "orv_2024_03, row ");
        OnlyWholeRows(src, sdb, dst, ddb);
        EXPECT_TRUE(w.cxButton1->isEnabled());

        w.cxButton_1->click();
        w.WaitForCommand();
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        EXPECT_EQ(LastLine(w.cxMemo1).rfind("Finish 1 !....", 0), 0u) << LastLine(w.cxMemo1);
        EXPECT_EQ(Rows(dst, ddb), Rows(src, sdb));
    }
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

// A Stop during a stall while set 1 copies an ordinary table: the line names that table and the
// row it had reached, whichever server stalls and whatever table ran before it (a document table
// that finished earlier), and no error line is written for it.
TEST_F(StallWindow, TheStopLineNamesTheOrdinaryTableAndRowBeingCopied) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    struct Case {
        const char* stalls;  // the server whose link stalls
        std::vector<std::string> tables;
    };
    const Case cases[] = {
        {"source", {"orv_ip_2024_01", "bulk_big"}},
        {"destination", {"bulk_big"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stalls);
        const bool source = std::string(c.stalls) == "source";
        const std::string sdb = wintest::LoadDemo(src, "stallbulk");
        const std::string ddb = orvtest::createDatabase(dst, "stallbulk", "tis620");
        // More rows than one read of the source holds (5000), each written in groups of 1000.
        orvtest::mariadb(src, "CREATE TABLE bulk_big (id int PRIMARY KEY, note varchar(200)) DEFAULT CHARSET=tis620;"
                              " INSERT INTO bulk_big SELECT seq, CONCAT('แถว ', seq, REPEAT('x', 120)) FROM seq_1_to_60000",
                         sdb);
        auto copied = [&] {
            if (orvtest::mariadb(dst, "SHOW TABLES LIKE 'bulk\\_big'", ddb).out.empty()) return 0;
            return std::stoi(orvtest::mariadb(dst, "SELECT COUNT(*) FROM bulk_big", ddb).out);
        };
        orvtest::FaultProxy link(source ? src : dst);
        ASSERT_TRUE(link.start()) << link.error();
        {
            Tstart_f w;
            wintest::ConnectThroughDialog(w, source ? link.address() : src, sdb, source ? dst : link.address(), ddb);
            ASSERT_TRUE(boxes.messages.empty()) << boxes.all();
            w.Runner->showWaitAfterMs = 1000;
            w.Runner->logWaitAfterMs = 1500;
            db::DataPacket list({db::FieldInfo{"target"}, db::FieldInfo{"table_name"}, db::FieldInfo{"table_rows"},
                                 db::FieldInfo{"table_comment"}});
            for (const auto& t : c.tables) {
                std::vector<db::Value> row{std::string("1"), t, std::string("0"), std::string("0")};
                list.appendRow(std::span<const db::Value>(row));
            }
            w.ClientDataSet1.setData(std::move(list));
            w.SetModel(1)->reload();

            w.cxButton1->click();
            StallAndStopWhen(w, link, c.stalls, [&] { return copied() >= 2000; }, w.cxMemo1, "bulk_big, row ");
            const std::string line = LastLine(w.cxMemo1);
            const int row = std::stoi(line.substr(line.rfind(' ') + 1));
            EXPECT_GE(row, 2000) << line;
            EXPECT_LT(row, 60000) << line;

            w.cxButton1->click();
            w.WaitForCommand();
            EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
            EXPECT_EQ(LastLine(w.cxMemo1).rfind("Finish 1 !....", 0), 0u) << LastLine(w.cxMemo1);
        }
        const std::string sum = orvtest::mariadb(src, "CHECKSUM TABLE bulk_big EXTENDED", sdb).out;
        const std::string got = orvtest::mariadb(dst, "CHECKSUM TABLE bulk_big EXTENDED", ddb).out;
        EXPECT_EQ(sum.substr(sum.find('\t')), got.substr(got.find('\t')));
        orvtest::dropDatabase(src, sdb);
        orvtest::dropDatabase(dst, ddb);
    }
}

TEST_F(StallWindow, ADateRangeCopyWhoseDestinationStallsStopsAtOnceAndASecondRunCompletes) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    const std::string sdb = wintest::LoadDemo(src, "stallrange");
    const std::string ddb = orvtest::createDatabase(dst, "stallrange", "tis620");
    AddMarch(src, sdb, 400);
    orvtest::FaultProxy link(dst);
    ASSERT_TRUE(link.start()) << link.error();
    {
        Tstart_f w;
        Connect(w, src, sdb, link, ddb);
        w.vstdate1->setDate(QDate(2024, 3, 1));
        w.vstdate2->setDate(QDate(2024, 3, 1));
        w.cxButton4->click();
        ASSERT_EQ(w.master_cds.recordCount(), 400u) << boxes.all();
        w.slave1->trigger();
        StallAndStop(w, link, dst, ddb, 40, w.cxMemo1, "select * from orv_2024_03  where vn=\"6703");
        OnlyWholeRows(src, sdb, dst, ddb);

        w.slave1->trigger();
        w.WaitForCommand();
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        EXPECT_EQ(Rows(dst, ddb), Rows(src, sdb));
    }
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

// The in-patient clearing while the source's link stalls: no row half-cleared (a row keeps its
// TIFF, or has lost it beside its proven PDF), and a second run clears the rest.
TEST_F(StallWindow, AnInpatientClearingWhoseSourceStallsStopsAtOnceAndASecondRunCompletes) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("tiff2pdf");
    const std::string sdb = orvtest::createDatabase(src, "stallclear", "tis620");
    const std::string ddb = orvtest::createDatabase(dst, "stallclear", "tis620");
    const std::string tiff = toolstest::ScanTiff(1, 50);
    const std::string base = orvtest::tempDir() + "/" + orvtest::uniqueName("stallclear");
    orvtest::writeFile(base + ".tif", tiff);
    ASSERT_EQ(orvtest::run({"tiff2pdf", "-o", base + ".pdf", base + ".tif"}).exitCode, 0);
    const std::string pdf = orvtest::readFile(base + ".pdf");
    const int n = 600;
    orvtest::mariadb(src, "CREATE TABLE orv_ipd_2024_01 (year_month_id int NOT NULL PRIMARY KEY, year_en varchar(4),"
                          " month varchar(2), hn varchar(12), an varchar(12), category_id int, spclty varchar(5),"
                          " count_page int, image longblob, pdf longblob) DEFAULT CHARSET=tis620;"
                          " INSERT INTO orv_ipd_2024_01 (year_month_id, hn, an) VALUES (1, '1', '1')",
                     sdb);
    {
        db::Connection c(orvtest::paramsFor(src, sdb));
        c.open();
        toolstest::PutBlobs(c, "orv_ipd_2024_01", "year_month_id", 1, tiff, pdf);
    }
    orvtest::mariadb(src, "INSERT INTO orv_ipd_2024_01 (year_month_id, hn, an, image, pdf) SELECT seq, seq, seq, image, pdf"
                          " FROM orv_ipd_2024_01 JOIN seq_2_to_" + std::to_string(n) + " WHERE year_month_id = 1", sdb);
    auto cleared = [&] {
        return std::stoi(orvtest::mariadb(src, "SELECT COUNT(*) FROM orv_ipd_2024_01 WHERE image IS NULL", sdb).out);
    };
    // Rows whose pdf is not the proven one, or whose image is neither the TIFF nor cleared.
    const auto sums = orvtest::lines(orvtest::mariadb(src, "SELECT MD5(image) FROM orv_ipd_2024_01 WHERE year_month_id = 1 UNION ALL "
                                                           "SELECT MD5(pdf) FROM orv_ipd_2024_01 WHERE year_month_id = 1", sdb).out);
    ASSERT_EQ(sums.size(), 2u);
    const std::string broken = "SELECT COUNT(*) FROM orv_ipd_2024_01 WHERE NOT (MD5(pdf) <=> '" + sums[1] +
                               "') OR (image IS NOT NULL AND MD5(image) <> '" + sums[0] + "')";
    orvtest::FaultProxy link(src);
    ASSERT_TRUE(link.start()) << link.error();
    {
        Tstart_f w;
        w.DbConnection1.setParams(orvtest::paramsFor(link.address(), sdb));
        w.DbConnection2.setParams(orvtest::paramsFor(dst, ddb));
        w.DbConnection1.open();
        w.DbConnection2.open();
        w.dest_database = ddb;
        w.Runner->showWaitAfterMs = 1000;
        w.Runner->logWaitAfterMs = 1500;
        db::DataPacket list({db::FieldInfo{"target"}, db::FieldInfo{"table_name"}, db::FieldInfo{"table_rows"},
                             db::FieldInfo{"table_comment"}});
        std::vector<db::Value> row{std::string("1"), std::string("orv_ipd_2024_01"), std::to_string(n), std::string("0")};
        list.appendRow(std::span<const db::Value>(row));
        w.ClientDataSet4.setData(std::move(list));
        w.SetModel(4)->reload();

        w.tooltif1->trigger();
        StallAndStopWhen(w, link, "source", [&] { return cleared() >= 30; }, w.cxMemo3, "orv_ipd_2024_01");
        EXPECT_LT(cleared(), n);
        EXPECT_EQ(orvtest::mariadb(src, broken, sdb).out, "0\n");

        w.tooltif1->trigger();
        w.WaitForCommand();
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        EXPECT_EQ(cleared(), n);
        EXPECT_EQ(orvtest::mariadb(src, broken, sdb).out, "0\n");
    }
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

// The TIFF-to-PDF tool's conversion while the source's link stalls: the tool window stays alive
// and shows the wait, Stop ends the conversion within a second with its line, every row holds
// either no pdf or the whole pdf of its TIFF, and a second run converts the rest.
TEST_F(StallWindow, TheToolsConversionWhoseSourceStallsStopsAtOnceAndASecondRunCompletes) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("ppm2tiff");
    const std::string sdb = orvtest::createDatabase(src, "stalltool", "tis620");
    const int n = 800;
    orvtest::mariadb(src, toolstest::HnTableSql("orv_hn_2567") +
                              "; INSERT INTO orv_hn_2567 (hn_data_id, year_en, hn, count_page) VALUES (1, '2567', '1', 1)",
                     sdb);
    {
        db::Connection c(orvtest::paramsFor(src, sdb));
        c.open();
        toolstest::PutBlobs(c, "orv_hn_2567", "hn_data_id", 1, toolstest::ScanTiff(1, 7, 160, 200), std::nullopt);
    }
    orvtest::mariadb(src, "INSERT INTO orv_hn_2567 (hn_data_id, year_en, hn, count_page, image) SELECT seq, '2567', seq, 1,"
                          " image FROM orv_hn_2567 JOIN seq_2_to_" + std::to_string(n) + " WHERE hn_data_id = 1", sdb);
    auto converted = [&] {
        return std::stoi(orvtest::mariadb(src, "SELECT COUNT(*) FROM orv_hn_2567 WHERE pdf IS NOT NULL", sdb).out);
    };
    // Rows whose stored pdf is not a whole document (its header and its end marker).
    auto broken = [&] {
        return orvtest::mariadb(src, "SELECT COUNT(*) FROM orv_hn_2567 WHERE pdf IS NOT NULL AND NOT (LEFT(pdf, 5) ="
                                     " '%PDF-' AND LOCATE('%%EOF', RIGHT(pdf, 8)) > 0)", sdb).out;
    };
    orvtest::FaultProxy link(src);
    ASSERT_TRUE(link.start()) << link.error();
    {
        Tstart_f main;
        main.DbConnection1.setParams(orvtest::paramsFor(link.address(), sdb));
        main.DbConnection1.open();
        Ttool_tif_2_pdf_f w(main.routines);
        w.show();
        w.Runner->showWaitAfterMs = 1000;
        w.Runner->logWaitAfterMs = 1500;
        w.confirmBox = [](const std::string&) { return true; };
        w.table_select->setCurrentText("orv_hn_2567");
        w.limit_2->setValue(20);
        w.cxButton2->click();
        ASSERT_EQ(w.orv_hn_2017_xx_cds->rowCount(), 20) << boxes.all();

        w.cxButton3->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return converted() >= 40 || !w.CommandRunning(); }, 60000));
        ASSERT_TRUE(w.CommandRunning()) << "the conversion ended before the stall";
        link.stallNow();
        const std::string wait = "waiting for the source " + link.address().host + ":" +
                                 std::to_string(link.address().port) + " for ";
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.StatusLabel->text().toStdString().rfind(wait, 0) == 0; }, 20000))
            << w.StatusLabel->text().toStdString();
        // Six turns of a 20 ms timer: 120 ms on a quiet machine, more where the machine is loaded
        // or the build instrumented; a window that blocks its thread during the wait turns none.
        const int before = ticks;
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks > before + 5; }, 400 * orvtest::kSlowdown))
            << "the window did not process events during the wait (" << ticks - before << " timer turns)";
        EXPECT_TRUE(w.StopButton->isEnabled());

        const auto t0 = Clock::now();
        w.StopButton->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.CommandRunning(); }, 20000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        EXPECT_LT(took.count(), 1000 * orvtest::kSlowdown) << "Stop took " << took.count() << " ms";
        EXPECT_EQ(LastLine(w.cxMemo1).rfind("Stopped by the user at orv_hn_2567, row ", 0), 0u) << LastLine(w.cxMemo1);
        EXPECT_EQ(w.StatusLabel->text(), "");
        EXPECT_FALSE(w.StopButton->isEnabled());
        EXPECT_FALSE(os::BusyGuard::busy());
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        link.release();
        const int stopped = converted();
        EXPECT_LT(stopped, n);
        EXPECT_EQ(broken(), "0\n");

        // The window's own connection idled through the stall; the second run opens its own.
        main.DbConnection1.close();
        main.DbConnection1.open();
        w.cxButton3->click();
        w.WaitForCommand();
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        EXPECT_EQ(boxes.messages.back(), "Update Success..") << boxes.all();
        EXPECT_EQ(converted(), n);
        EXPECT_EQ(broken(), "0\n");
    }
    orvtest::dropDatabase(src, sdb);
}

// The export to network storage while the source's link stalls: the window stays alive and shows
// the wait, Stop ends the export within a second with its line, a row that lost its TIFF has its
// path and a whole file on the share, every file on the share is the whole TIFF, and a second run
// exports the rest. Closing the window during the export asks first.
TEST_F(StallWindow, TheExportWhoseSourceStallsStopsAtOnceAndASecondRunCompletes) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("ppm2tiff");
    const std::string sdb = orvtest::createDatabase(src, "stallnas", "tis620");
    const int n = 600;
    const std::string tiff = toolstest::ScanTiff(1, 9, 160, 200);
    orvtest::mariadb(src, toolstest::HnTableSql("orv_hn_2567") +
                              "; INSERT INTO orv_hn_2567 (hn_data_id, year_en, hn, count_page) VALUES (1, '2567', '1', 1)",
                     sdb);
    {
        db::Connection c(orvtest::paramsFor(src, sdb));
        c.open();
        toolstest::PutBlobs(c, "orv_hn_2567", "hn_data_id", 1, tiff, std::nullopt);
    }
    orvtest::mariadb(src, "INSERT INTO orv_hn_2567 (hn_data_id, year_en, hn, count_page, image) SELECT seq, '2567', seq, 1,"
                          " image FROM orv_hn_2567 JOIN seq_2_to_" + std::to_string(n) + " WHERE hn_data_id = 1", sdb);
    const std::string share = orvtest::tempDir() + "/" + orvtest::uniqueName("stallshare");
    ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
    auto cleared = [&] {
        return std::stoi(orvtest::mariadb(src, "SELECT COUNT(*) FROM orv_hn_2567 WHERE image IS NULL", sdb).out);
    };
    // Every row holds its TIFF, or has lost it with its path recorded and the whole TIFF in that
    // file; every file on the share is the whole TIFF.
    auto onlyWhole = [&] {
        const auto lines = orvtest::lines(orvtest::mariadb(
            src, "SELECT hn_data_id, image IS NULL, IFNULL(path_image, '') FROM orv_hn_2567 ORDER BY 1", sdb).out);
        ASSERT_EQ(lines.size(), size_t(n));
        for (const auto& l : lines) {
            const auto a = l.find('\t'), b = l.find('\t', a + 1);
            const bool isNull = l.substr(a + 1, b - a - 1) == "1";
            const std::string path = l.substr(b + 1);
            if (isNull) {
                ASSERT_FALSE(path.empty()) << l;
                EXPECT_TRUE(orvtest::readFile(path) == tiff) << l;
            }
        }
        for (int hn = 1; hn <= n; ++hn) {
            const std::string f = share + "/" + std::to_string(hn) + "/" + std::to_string(hn) + "x00.tif";
            struct stat st {};
            if (::stat(f.c_str(), &st) == 0) EXPECT_TRUE(orvtest::readFile(f) == tiff) << f;
        }
    };
    orvtest::FaultProxy link(src);
    ASSERT_TRUE(link.start()) << link.error();
    {
        Tstart_f main;
        main.DbConnection1.setParams(orvtest::paramsFor(link.address(), sdb));
        main.DbConnection1.open();
        Texport_tif_to_nas_f w;
        w.ftable_name = "orv_hn_2567";
        w.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.engine() && w.engine()->loaded(); }, 20000)) << boxes.all();
        ASSERT_EQ(w.DbQuery_load->rowCount(), n);
        w.Runner->showWaitAfterMs = 1000;
        w.Runner->logWaitAfterMs = 1500;
        w.patchBACKUP->setText(QString::fromStdString(share));
        w.cxCheckBox1->setChecked(true);

        // Closing during the export asks; Cancel keeps the window and the export.
        std::vector<std::string> asked;
        w.confirmBox = [&](const std::string& q) {
            asked.push_back(q);
            return false;
        };
        w.cxButton2->click();
        // The progress moves per row; the rows are recorded on the source in groups.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.ProgressBar->value() >= 5 || !w.CommandRunning(); },
                                    20000 * orvtest::kSlowdown));
        ASSERT_TRUE(w.CommandRunning()) << "the export ended before the close";
        w.cxButton1->click();
        EXPECT_EQ(asked, std::vector<std::string>{"The export is running. Stop it and close the window?"});
        EXPECT_TRUE(w.isVisible());

        StallAndStopIn(w, w.StatusLabel, link, "source", [&] { return cleared() >= 40; }, w.cxMemo1,
                       "orv_hn_2567, row ");
        const int stopped = cleared();
        EXPECT_LT(stopped, n);
        onlyWhole();
        EXPECT_TRUE(boxes.messages.empty()) << boxes.all();  // no "success.." for a stopped export

        w.cxButton2->click();
        w.WaitForCommand();
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        ASSERT_EQ(boxes.messages.size(), 1u) << boxes.all();
        EXPECT_EQ(boxes.messages.back(), "success..");
        EXPECT_EQ(cleared(), n);
        onlyWhole();
        EXPECT_EQ(orvtest::mariadb(src, "SELECT COUNT(*) FROM orv_hn_2567 WHERE pdf IS NULL", sdb).out, "0\n");
        // The grid shows the recorded paths the worker read back.
        EXPECT_EQ(w.DbQuery_load->item(n - 1, 3)->text().toStdString(),
                  share + "/" + std::to_string(n) + "/" + std::to_string(n) + "x00.tif");

        // With no export running the window closes without a question.
        w.cxButton1->click();
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(asked.size(), 1u);
    }
    orvtest::dropDatabase(src, sdb);
}

// The query-limit window's import while the destination's link stalls: the window stays alive
// and shows the wait, Stop ends the import within a second with its line, the destination holds
// only whole rows, and a second import completes.
TEST_F(StallWindow, TheQueryLimitImportWhoseDestinationStallsStopsAtOnceAndASecondRunCompletes) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    const std::string sdb = wintest::LoadDemo(src, "stallquery");
    const std::string ddb = orvtest::createDatabase(dst, "stallquery", "tis620");
    AddMarch(src, sdb, 1500);
    orvtest::FaultProxy link(dst);
    ASSERT_TRUE(link.start()) << link.error();
    {
        Tstart_f main;
        Connect(main, src, sdb, link, ddb);
        Tquery_transfer_f w(&main, &main);
        w.ftable_name = "orv_2024_03";
        w.show();
        w.Runner->showWaitAfterMs = 1000;
        w.Runner->logWaitAfterMs = 1500;
        EXPECT_EQ(w.table_name->text(), "orv_2024_03");

        std::vector<std::string> asked;
        w.confirmBox = [&](const std::string& q) {
            asked.push_back(q);
            return false;
        };
        // The link stalls by itself about a hundred rows (of 4 KB each) into the import, however
        // fast the import runs against the test's look at the destination.
        orvtest::Fault stall;
        stall.kind = orvtest::FaultKind::Stall;
        stall.direction = orvtest::FaultDirection::ToServer;
        stall.offset = 100 * 4000;
        link.arm(stall);
        w.cxButton3->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Count(dst, ddb) >= 20 || !w.CommandRunning(); }, 60000));
        w.cxButton2->click();  // Close, answered Cancel
        EXPECT_EQ(asked, std::vector<std::string>{"The import is running. Stop it and close the window?"});
        EXPECT_TRUE(w.isVisible());

        StallAndStopIn(w, w.StatusLabel, link, "destination", [&] { return link.fired(); }, w.cxMemo1,
                       "orv_2024_03, row ");
        OnlyWholeRows(src, sdb, dst, ddb);

        w.cxButton3->click();
        w.WaitForCommand();
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        EXPECT_EQ(Rows(dst, ddb), Rows(src, sdb));

        // Closing during the import, answered OK: it stops and the window closes.
        w.confirmBox = [](const std::string&) { return true; };
        w.cxButton3->click();
        EXPECT_TRUE(w.CommandRunning());
        w.cxButton2->click();
        EXPECT_FALSE(w.CommandRunning());
        EXPECT_FALSE(w.isVisible());
        EXPECT_FALSE(os::BusyGuard::busy());
    }
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

}  // namespace
