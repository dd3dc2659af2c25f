// A link to a server lost under the windows (the fault proxy resets it, or the server kills the
// session): the error names the server (source or destination, host:port) and the step, keeps
// the server's own reason, and says how to connect again; the commands that need that link stay
// off, and refuse to start saying so, until "Connection" succeeds. Also the row-count engine's
// link error, and a failed connect's top Start.
#include "app/rowcount.h"
#include "ui/commandrunner.h"
#include "ui/start_u.h"
#include "ui/tool_tif_2_pdf_u.h"
#include "tests/app/start_testenv.h"
#include "tests/support/faultproxy.h"
#include "tests/tools/tools_testutil.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

#include <regex>

namespace {

// March 2024 on the source: `n` visits with a 4000-byte pdf each in orv_2024_03, enough that a
// copy or a backup is still in that table when the link goes.
void AddMarch(const orvtest::ServerAddress& s, const std::string& db, int n) {
    orvtest::mariadb(s,
                     "CREATE TABLE orv_2024_03 LIKE orv_2024_01;"
                     "INSERT INTO orv_2024_03 (year_month_id, year_en, month, hn, vn, spclty, count_page, pdf) SELECT seq,"
                     " '2024', '03', LPAD(seq, 9, '0'), CONCAT('6703', LPAD(seq, 8, '0')), '01', 1,"
                     " REPEAT(CHAR(65 + seq % 26), 4000) FROM seq_1_to_" + std::to_string(n),
                     db);
}

int Count(const orvtest::ServerAddress& s, const std::string& db) {
    if (orvtest::mariadb(s, "SHOW TABLES LIKE 'orv\\_2024\\_03'", db).out.empty()) return 0;
    return std::stoi(orvtest::mariadb(s, "SELECT COUNT(*) FROM orv_2024_03", db).out);
}

std::string Address(const orvtest::ServerAddress& s) { return s.host + ":" + std::to_string(s.port); }

// "<prefix><the server's reason, one line>\n<hint>" with the reason kept.
void ExpectLinkText(const std::string& text, const std::string& prefix, const std::string& hint) {
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const std::string rest = text.substr(prefix.size());
    const size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    const std::string reason = rest.substr(0, nl);
    EXPECT_TRUE(std::regex_search(reason, std::regex("Lost connection|gone away|reset|closed|Can.t connect")))
        << "the server's reason is not kept: " << text;
    EXPECT_EQ(rest.substr(nl + 1), hint) << text;
}

const std::string kPress = "Press \"Connection\" to connect again.";
const std::string kCloseAndPress = "Close this window and press \"Connection\" in the main window to connect again.";

class LinkWindow : public ::testing::Test {
protected:
    void SetUp() override {
        wintest::qtApp();
        wintest::privateHome();
    }
    void Connect(Tstart_f& w, const orvtest::ServerAddress& src, const std::string& sdb,
                 const orvtest::ServerAddress& dst, const std::string& ddb) {
        wintest::DialogDriver driver({[&](Tconnect_f* d) {
            wintest::fill(d, src, sdb, dst, ddb);
            d->cxButton1->click();
        }});
        w.ConnectionClick();
        w.Timer_firstload->stop();
    }
    // The commands that need both servers, and those that need the source alone.
    static std::vector<std::pair<std::string, bool>> BothServers(Tstart_f& w) {
        std::vector<std::pair<std::string, bool>> out;
        for (QPushButton* b : {w.cxButton1, w.cxButton_1, w.cxButton6, w.cxButton7, w.cxButton5, w.cxButton4})
            out.emplace_back(b->objectName().toStdString(), b->isEnabled());
        for (QAction* a : {w.Start1, w.Start3, w.Start2, w.MenuItem5, w.CheckMasterandSlave1, w.MenuItem1, w.MenuItem2,
                           w.MenuItem3, w.query1, w.querylimit1, w.querylimit2, w.querylimit3, w.tooltif1, w.slave1})
            out.emplace_back(a->objectName().toStdString(), a->isEnabled());
        return out;
    }
    static std::vector<std::pair<std::string, bool>> SourceOnly(Tstart_f& w) {
        std::vector<std::pair<std::string, bool>> out;
        for (QPushButton* b : {w.Button_startbackup, w.Button2, w.cxButton10})
            out.emplace_back(b->objectName().toStdString(), b->isEnabled());
        return out;
    }
    static void ExpectAll(const std::vector<std::pair<std::string, bool>>& states, bool enabled) {
        for (const auto& [name, on] : states) EXPECT_EQ(on, enabled) << name;
    }
    wintest::Boxes boxes;
};

// The destination's link reset under a set run: the box and the log name the destination and
// the table, the commands on both servers go off (the backup stays), set 2 refuses with the hint,
// and after "Connection" everything is back and a second run completes.
TEST_F(LinkWindow, ASetRunThatLosesTheDestinationSaysWhichAndHowToReconnect) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    const std::string sdb = wintest::LoadDemo(src, "linkset");
    const std::string ddb = orvtest::createDatabase(dst, "linkset", "tis620");
    AddMarch(src, sdb, 3000);
    orvtest::FaultProxy link(dst);
    ASSERT_TRUE(link.start()) << link.error();
    {
        Tstart_f w;
        Connect(w, src, sdb, link.address(), ddb);
        ASSERT_TRUE(boxes.messages.empty()) << boxes.all();
        w.cxButton_1->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Count(dst, ddb) >= 200 || !w.CommandRunning(); }, 60000));
        ASSERT_TRUE(w.CommandRunning()) << "the run ended before the link was lost";
        link.resetAll();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.CommandRunning(); }, 30000));

        const std::string prefix = "The link to the destination server " + Address(link.address()) +
                                   " failed while copying the table orv_2024_03: ";
        ASSERT_EQ(boxes.errors.size(), 1u) << boxes.all();
        ExpectLinkText(boxes.errors[0], prefix, kPress);
        EXPECT_NE(w.cxMemo1->toPlainText().toStdString().find("error....orv_2024_03 : " + prefix), std::string::npos)
            << w.cxMemo1->toPlainText().toStdString();
        ExpectAll(BothServers(w), false);
        ExpectAll(SourceOnly(w), true);
        EXPECT_TRUE(w.Connection->isEnabled());

        // A later start (set 2's timer runs whatever its button says) refuses with the hint.
        boxes.messages.clear();
        w.Timer2Timer();
        ASSERT_EQ(boxes.messages.size(), 1u) << boxes.all();
        EXPECT_EQ(boxes.messages[0], "Set 2 not started: the destination server " + Address(link.address()) +
                                         " is not connected. " + kPress);
        EXPECT_FALSE(w.CommandRunning());

        boxes.messages.clear();
        Connect(w, src, sdb, link.address(), ddb);
        ASSERT_TRUE(boxes.messages.empty()) << boxes.all();
        ExpectAll(BothServers(w), true);
        ExpectAll(SourceOnly(w), true);
        w.cxButton_1->click();
        w.WaitForCommand();
        EXPECT_EQ(boxes.errors.size(), 1u) << boxes.all();
        EXPECT_EQ(Count(dst, ddb), 3000);
    }
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

// A connect whose destination fails: the top Start stays off with the commands on both servers,
// and the message says how to connect again.
TEST_F(LinkWindow, AFailedConnectLeavesTheTopStartOff) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    const std::string sdb = orvtest::createDatabase(src, "linkconn");
    orvtest::mariadb(src, "CREATE TABLE t1 (id int)", sdb);
    orvtest::ServerAddress closed = dst;
    closed.port = unsigned(wintest::closedPort());
    Tstart_f w;
    Connect(w, src, sdb, closed, "orv_db");
    ASSERT_EQ(boxes.messages.size(), 1u) << boxes.all();
    ExpectLinkText(boxes.messages[0],
                   "Connect Error " + closed.host + " !!!\nThe link to the destination server " + Address(closed) +
                       " failed while connecting: ",
                   kPress);
    ExpectAll(BothServers(w), false);
    ExpectAll(SourceOnly(w), true);
    orvtest::dropDatabase(src, sdb);
}

// The tool window's search on a source link the proxy has reset: the box names the source and the
// table searched and says to close the window first; the tool's commands go off with the main
// window's, and the backup refuses with the hint.
TEST_F(LinkWindow, TheToolWindowOnALostSourceLinkSaysToCloseItAndReconnect) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    const std::string sdb = orvtest::createDatabase(src, "linktool", "tis620");
    orvtest::mariadb(src, toolstest::HnTableSql("orv_hn_2567") +
                              "; INSERT INTO orv_hn_2567 (hn_data_id, year_en, hn, count_page) VALUES (1, '2567', '1', 1)",
                     sdb);
    orvtest::FaultProxy link(src);
    ASSERT_TRUE(link.start()) << link.error();
    {
        Tstart_f main;
        main.DbConnection1.setParams(orvtest::paramsFor(link.address(), sdb));
        main.DbConnection1.open();
        {
            Ttool_tif_2_pdf_f w(main.routines);
            w.show();
            w.table_select->setCurrentText("orv_hn_2567");
            w.cxButton2->click();
            ASSERT_EQ(w.orv_hn_2017_xx_cds->rowCount(), 1) << boxes.all();
            link.resetAll();
            QTest::qWait(100);
            w.cxButton2->click();
            ASSERT_EQ(boxes.errors.size(), 1u) << boxes.all();
            ExpectLinkText(boxes.errors[0],
                           "The link to the source server " + Address(link.address()) +
                               " failed while searching the table orv_hn_2567: ",
                           kCloseAndPress);
            for (QPushButton* b : {w.cxButton2, w.cxButton3, w.cxButton4, w.cxButton5, w.cxButton_visit, w.cxButton_visit2})
                EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
            EXPECT_TRUE(w.cxButton1->isEnabled());  // the window closes
        }
        ExpectAll(SourceOnly(main), false);
        ExpectAll(BothServers(main), false);
        main.Button_startbackupClick();
        ASSERT_EQ(boxes.messages.size(), 1u) << boxes.all();
        EXPECT_EQ(boxes.messages[0], "The backup not started: the source server " + Address(link.address()) +
                                         " is not connected. " + kPress);
    }
    orvtest::dropDatabase(src, sdb);
}

// The backup whose source link is reset while the workers dump: the box names the table and the
// source and says how to reconnect; the commands on the source go off.
TEST_F(LinkWindow, ABackupThatLosesTheSourceSaysWhichAndHowToReconnect) {
    auto src = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_PEER("7z");
    const std::string sdb = wintest::LoadDemo(src, "linkbackup");
    AddMarch(src, sdb, 3000);
    orvtest::FaultProxy link(src);
    ASSERT_TRUE(link.start()) << link.error();
    {
        Tstart_f w;
        w.DbConnection1.setParams(orvtest::paramsFor(link.address(), sdb));
        w.DbConnection1.open();
        w.ZipFileName = orvtest::tempDir() + "/" + orvtest::uniqueName("linkbackup") + ".7z";
        w.patchBackupFileName->setText(QString::fromStdString(w.ZipFileName));
        const auto shellOpen = Tstart_f::ShellOpen;
        Tstart_f::ShellOpen = [](const std::string&) { return true; };
        struct Back {
            std::function<bool(const std::string&)> f;
            ~Back() { Tstart_f::ShellOpen = f; }
        } back{shellOpen};
        // Past the start's own statements, inside the big table's dump.
        link.arm({orvtest::FaultKind::Reset, orvtest::FaultDirection::ToClient, 2u << 20});
        w.Button_startbackupClick();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !os::BusyGuard::busy(); }, 60000));
        ASSERT_TRUE(link.fired());
        ASSERT_EQ(boxes.errors.size(), 1u) << boxes.all();
        // The table is whichever one a dump worker had when the link went: the workers run side by side.
        const std::string& text = boxes.errors[0];
        const std::string head = "Backup failed at table ";
        ASSERT_EQ(text.rfind(head, 0), 0u) << text;
        const std::string table = text.substr(head.size(), text.find(':', head.size()) - head.size());
        EXPECT_TRUE(std::regex_match(table, std::regex("orv_[a-z0-9_]+"))) << text;
        ExpectLinkText(text, head + table + ": The link to the source server " + Address(link.address()) + " failed: ",
                       kPress);
        ExpectAll(SourceOnly(w), false);
        ExpectAll(BothServers(w), false);
    }
    orvtest::dropDatabase(src, sdb);
}

// The row-count engine on a source whose session the server killed: the error names the source,
// its address and the table being counted, and keeps the server's reason.
TEST(LinkErrors, ARowCountOnAKilledSessionNamesTheServerAndTheTable) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    const std::string sdb = orvtest::createDatabase(src, "linkcount");
    const std::string ddb = orvtest::createDatabase(dst, "linkcount");
    orvtest::mariadb(src, "CREATE TABLE orv_hn_01 (id int)", sdb);
    db::Connection master(orvtest::paramsFor(src, sdb)), slave(orvtest::paramsFor(dst, ddb));
    master.setRole("source");
    slave.setRole("destination");
    master.open();
    slave.open();
    const std::string id(*master.query("SELECT CONNECTION_ID()").value(0, 0));
    orvtest::mariadb(src, "KILL CONNECTION " + id);
    db::DataPacket rows({db::FieldInfo{"target"}, db::FieldInfo{"table_name"}, db::FieldInfo{"table_rows"},
                         db::FieldInfo{"table_comment"}});
    std::vector<db::Value> row{std::string("1"), std::string("orv_hn_01"), std::string("0"), std::string("0")};
    rows.appendRow(std::span<const db::Value>(row));
    db::ClientDataSet list;
    list.setData(std::move(rows));
    try {
        orv::RefreshRowCounts(master, slave, list, {});
        FAIL() << "the count went on over a killed session";
    } catch (const db::Error& e) {
        EXPECT_TRUE(e.lostLink());
        EXPECT_EQ(e.role(), "source");
        EXPECT_EQ(e.address(), Address(src));
        EXPECT_EQ(e.step(), "counting the rows of orv_hn_01");
        EXPECT_FALSE(e.reason().empty());
        EXPECT_EQ(std::string(e.what()), "The link to the source server " + Address(src) +
                                             " failed while counting the rows of orv_hn_01: " + e.reason());
    }
    // The lost link is not used again: the next call says so, naming the server and the reason.
    try {
        master.query("SELECT 1");
        FAIL();
    } catch (const db::Error& e) {
        EXPECT_EQ(e.code(), db::kErrNotConnected);
        EXPECT_EQ(e.role(), "source");
        EXPECT_NE(std::string(e.what()).find("not connected since the link was lost ("), std::string::npos) << e.what();
    }
    // A statement the server refuses is not a lost link: its text is the server's alone.
    try {
        slave.query("SELECT * FROM no_such_table_x");
        FAIL();
    } catch (const db::Error& e) {
        EXPECT_FALSE(e.lostLink());
        EXPECT_EQ(std::string(e.what()), e.reason());
    }
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

}  // namespace
