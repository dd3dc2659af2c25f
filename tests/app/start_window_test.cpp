// The main window offscreen: start-up order, the connection command and its failures, the lists
// and counts through the window's controls, the stored values.
#include "ui/start_u.h"
#include "backup/Archiver7z.h"
#include "tests/app/start_testenv.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Returns a loopback port that was free a moment ago. The socket is bound, its port is read back,
// and the socket is closed without listening, so a connection to the port is refused at once
// rather than timing out.
int wintest::closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value-initialising leaves sin_port at zero, so the bind below lets the kernel pick any free
    // ephemeral port. getsockname then reports which port it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

namespace {

using wintest::DialogDriver;

// Every test gets the shared offscreen QApplication and a fresh HOME. Boxes is a member, so it is
// built with the fixture, before SetUp, and clears the display hooks when the fixture is
// destroyed.
class StartWindow : public ::testing::Test {
protected:
    void SetUp() override {
        wintest::qtApp();
        home = wintest::privateHome();
    }
    // The window's settings file under the private HOME. A test starts with no stored values
    // unless it writes this file itself.
    std::string iniPath() const { return home + "/.config/OrvTransferData/OrvTransferData.ini"; }
    std::string home;
    wintest::Boxes boxes;
};

// The date in the yyyyMMdd form that the expected backup file names embed.
std::string today() { return QDate::currentDate().toString("yyyyMMdd").toStdString(); }

}  // namespace

TEST_F(StartWindow, StartupTimerOpensTheDialogOnceAndCloseStillRunsTheFirstLoad) {
    Tstart_f w;
    // The dialog shows this password when no stored one exists. The test then checks that it
    // reaches the dialog and never reaches the settings file in clear.
    w.defaultPassword = "install-default-pw";
    std::string shownPassword;
    DialogDriver driver({[&](Tconnect_f* d) {
        shownPassword = d->source_password->text().toStdString();
        EXPECT_EQ(d->source_server->text(), "127.0.0.1");
        EXPECT_EQ(d->dest_server->text(), "127.0.0.2");
        EXPECT_EQ(d->source_port->value(), 3306);
        EXPECT_EQ(d->source_database->text(), "orv_db");
        EXPECT_EQ(d->dest_user->text(), "xx");
        EXPECT_FALSE(d->source_useunicode->isChecked());
        EXPECT_EQ(d->source_password->echoMode(), QLineEdit::Password);
        // cxButton2 closes the dialog without accepting it, so the window stays unconnected and
        // the first load runs anyway.
        d->cxButton2->click();
    }});
    // The start-up timer is configured but idle until the first showing. That is why it is active
    // only after show().
    EXPECT_EQ(w.Timer_onstart->interval(), 500);
    EXPECT_FALSE(w.Timer_onstart->isActive());
    // Starting on another page lets the test see that the first load switches to cxTabSheet5.
    w.cxPageControl2->setCurrentIndex(2);
    w.show();
    EXPECT_TRUE(w.Timer_onstart->isActive());
    EXPECT_FALSE(w.flocalhostname.empty());
    // The first load fills patchBackupFileName. Waiting for it, up to five seconds, means the
    // timer, the dialog and the load have all run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.patchBackupFileName->text().isEmpty(); }, 5000));
    EXPECT_EQ(driver.shown, 1);
    EXPECT_EQ(shownPassword, "install-default-pw");
    // No connection was accepted: the database name is empty, two underscores before the date.
    EXPECT_EQ(w.ZipFileName, os::joinPath(os::backupDir(), "backup__" + today() + "_by_orv.7z"));
    EXPECT_EQ(w.patchBackupFileName->text().toStdString(), w.ZipFileName);
    EXPECT_EQ(w.BackupFileNameEdit->text().toStdString(), os::workRoot());
    EXPECT_EQ(w.cxPageControl2->currentWidget(), w.cxTabSheet5);
    EXPECT_EQ(w.cxPageControl1->currentWidget(), w.cxTabSheet1);
    EXPECT_FALSE(w.cxButton1->isEnabled());
    EXPECT_FALSE(w.cxCheckBox1->isEnabled());
    EXPECT_FALSE(os::BusyGuard::busy());

    // Minimising and showing again is no new first showing.
    w.showMinimized();
    QTest::qWait(50);
    w.showNormal();
    // Waits longer than the 500 ms timer interval, so a re-armed start-up timer would have opened
    // the dialog a second time.
    QTest::qWait(800);
    EXPECT_EQ(driver.shown, 1);
    EXPECT_TRUE(boxes.messages.empty()) << boxes.all();
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();

    // Closing the dialog saved its fields; the default password only protected.
    std::string ini = orvtest::readFile(iniPath());
    EXPECT_NE(ini.find("[connect_f]"), std::string::npos);
    EXPECT_NE(ini.find("source_port_Value=3306"), std::string::npos);
    EXPECT_NE(ini.find("dest_server_Text=127.0.0.2"), std::string::npos);
    EXPECT_EQ(ini.find("install-default-pw"), std::string::npos);
}

TEST_F(StartWindow, OkIsRefusedUntilAllTenFieldsAreFilled) {
    Tstart_f w;
    w.defaultPassword = "pw";
    // Both ports point at a closed port. The final accepted OK then fails quickly with a refusal
    // instead of reaching a real server.
    int closed = wintest::closedPort();
    std::vector<std::string> stepErrors;
    DialogDriver driver({[&](Tconnect_f* d) {
        d->source_port->setValue(closed);
        d->dest_port->setValue(closed);
        QWidget* fields[] = {d->source_server, d->source_database, d->source_user, d->source_password, d->source_port,
                             d->dest_server, d->dest_database, d->dest_user, d->dest_password, d->dest_port};
        // Each of the ten fields in turn is emptied, OK is pressed, and exactly one "invalid
        // complete!" box must appear with the dialog still open. The field is then restored before
        // the next one.
        for (int i = 0; i < 10; ++i) {
            QLineEdit* e = qobject_cast<QLineEdit*>(fields[i]);
            // The port fields are spin boxes, so their inner QLineEdit is the one cleared.
            if (!e) e = fields[i]->findChild<QLineEdit*>();
            QString keep = e->text();
            e->clear();
            size_t before = boxes.messages.size();
            d->cxButton1->click();
            if (boxes.messages.size() != before + 1 || boxes.messages.back() != "invalid complete!" || !d->isVisible())
                stepErrors.push_back("field " + std::to_string(i) + " empty was not refused");
            // Indices 5 to 9 are destination fields. When one of them is refused, the window must
            // already hold the source port, which shows the source values are copied before the
            // destination is checked.
            if (i >= 5 && w.source_port != std::to_string(closed))  // the source values are already copied
                stepErrors.push_back("source fields not copied before destination field " + std::to_string(i));
            e->setText(keep);
        }
        d->cxButton1->click();  // all filled: accepted (and the connection then fails)
    }});
    w.show();
    // Eleven messages: ten refusals plus the connection error from the final, complete OK.
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.messages.size() >= 11; }, 15000)) << boxes.all();
    EXPECT_TRUE(stepErrors.empty()) << stepErrors.front();
    EXPECT_EQ(boxes.messages.back().rfind("Connect Error 127.0.0.1 !!!\n", 0), 0u) << boxes.messages.back();
    EXPECT_EQ(w.source_label->text(), "Source: 127.0.0.1 : orv_db");
    EXPECT_EQ(w.dest_label->text(), "Destination: 127.0.0.2 : orv_db");
    EXPECT_EQ(w.source_password, "pw");
    EXPECT_EQ(w.dest_port, std::to_string(closed));
}

TEST_F(StartWindow, RefusedConnectionsShowTheErrorAndLeaveTheWindowUsable) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    std::string sdb = orvtest::createDatabase(src, "orvsw");
    std::string ddb = orvtest::createDatabase(dst, "orvsw");
    // One table for each of three lists. The final checks expect one record in each once the
    // source has opened.
    orvtest::mariadb(src, "CREATE TABLE orv_hn_1 (id int); CREATE TABLE doctor (id int); CREATE TABLE t1 (id int);", sdb);
    Tstart_f w;
    int closed = wintest::closedPort();
    struct Case {
        const char* what;
        std::function<void(Tconnect_f*)> spoil;
        std::string server;  // named in the message
        const char* inMessage;
    } cases[] = {
        {"unreachable source", [&](Tconnect_f* d) { d->source_port->setValue(closed); }, src.host, ""},
        {"wrong source password", [&](Tconnect_f* d) { d->source_password->setText("wrong-password"); }, src.host,
         "Access denied"},
        {"unknown source database", [&](Tconnect_f* d) { d->source_database->setText("no_such_db_x"); }, src.host,
         "no_such_db_x"},
        // The destination by another name for the same host: the message names the destination.
        {"wrong destination password",
         [&](Tconnect_f* d) {
             // A different name for the same host makes the error name "localhost", so a
             // destination failure can be told from a source one.
             d->dest_server->setText("localhost");
             d->dest_password->setText("wrong-password");
         },
         "localhost", "Access denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for every case, so index 0 below is this case's own message.
        boxes.messages.clear();
        DialogDriver driver({[&](Tconnect_f* d) {
            wintest::fill(d, src, sdb, dst, ddb);
            c.spoil(d);
            d->cxButton1->click();
        }});
        // With the first-load timer stopped and the file-name edit cleared, an empty edit after
        // the wait shows that this case started no first load.
        w.Timer_firstload->stop();
        w.patchBackupFileName->clear();
        // Runs the dialog's modal loop and returns once the driver's action has pressed OK and the
        // connection has failed.
        w.ConnectionClick();
        ASSERT_EQ(driver.shown, 1);
        ASSERT_EQ(boxes.messages.size(), 1u) << boxes.all();
        const std::string& m = boxes.messages[0];
        EXPECT_EQ(m.rfind("Connect Error " + c.server + " !!!\n", 0), 0u) << m;
        EXPECT_GT(m.size(), ("Connect Error " + c.server + " !!!\n").size()) << m;
        // For the unreachable case inMessage is empty. find("") returns 0, so only the "Connect
        // Error" prefix and a non-empty detail are checked there.
        EXPECT_NE(m.find(c.inMessage), std::string::npos) << m;
        EXPECT_EQ(m.find(src.password), std::string::npos);
        EXPECT_FALSE(os::BusyGuard::busy());
        EXPECT_FALSE(w.Timer_firstload->isActive());
        EXPECT_FALSE(w.cxCheckBox2->isEnabled());
        // The dialog's global pointer is reset once the dialog closes.
        EXPECT_EQ(connect_f, nullptr);
        // A source failure happens before any list is filled. The destination case runs last and
        // comes after a successful source open.
        if (c.server == src.host) EXPECT_EQ(w.ClientDataSet1.recordCount(), 0u);  // no list before the source opens
        // Gives a stray first-load timer time to fire before the edit is checked.
        QTest::qWait(150);
        EXPECT_TRUE(w.patchBackupFileName->text().isEmpty());  // no first load after a failure
        EXPECT_TRUE(w.Connection->isEnabled());
    }
    // The destination failed after the source opened: the lists are loaded, the destination is
    // not connected, and Start stays off until a connect succeeds.
    EXPECT_TRUE(w.DbConnection1.connected());
    EXPECT_FALSE(w.DbConnection2.connected());
    EXPECT_FALSE(w.cxButton1->isEnabled());
    EXPECT_EQ(w.ClientDataSet1.recordCount(), 1u);
    EXPECT_EQ(w.ClientDataSet2.recordCount(), 1u);
    EXPECT_EQ(w.ClientDataSet3.recordCount(), 1u);
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

TEST_F(StartWindow, ConnectionLoadsTheListsThenOpensTheDestination) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    std::string sdb = orvtest::createDatabase(src, "orvsw");
    std::string ddb = orvtest::createDatabase(dst, "orvsw");
    // Tables whose names put them in different lists, plus a backup log with its rows inserted out
    // of id order.
    orvtest::mariadb(src,
                     "CREATE TABLE orv_2024_01 (id int); INSERT INTO orv_2024_01 VALUES (1),(2);"
                     "CREATE TABLE t_plain (id int); CREATE TABLE orv_hn_1 (id int); CREATE TABLE serial (id int);"
                     "CREATE TABLE doctor (id int); CREATE TABLE orv_ipd_2024_01 (id int);"
                     "CREATE TABLE system_backup_log (backup_log_id int, backup_filename varchar(200));"
                     "INSERT INTO system_backup_log VALUES (2,'b'),(1,'a');",
                     sdb);
    orvtest::mariadb(dst, "CREATE TABLE orv_2024_01 (id int); INSERT INTO orv_2024_01 VALUES (1),(2);", ddb);
    Tstart_f w;
    DialogDriver driver({[&](Tconnect_f* d) {
        wintest::fill(d, src, sdb, dst, ddb);
        // Unicode is ticked for the source only. The checks below expect "True" on the source
        // connection and an empty option on the destination.
        d->source_useunicode->setChecked(true);
        d->cxButton1->click();
    }});
    w.ConnectionClick();
    ASSERT_TRUE(boxes.messages.empty()) << boxes.all();
    EXPECT_TRUE(w.DbConnection1.connected());
    EXPECT_TRUE(w.DbConnection2.connected());
    EXPECT_EQ(w.DbConnection1.option(db::kOptUseUnicode), "True");
    EXPECT_EQ(w.DbConnection2.option(db::kOptUseUnicode), "");
    EXPECT_EQ(w.ClientDataSet1.recordCount(), 2u);  // orv_2024_01, t_plain
    EXPECT_EQ(w.ClientDataSet2.recordCount(), 1u);
    EXPECT_EQ(w.ClientDataSet3.recordCount(), 3u);  // serial, doctor, system_backup_log
    EXPECT_EQ(w.ClientDataSet4.recordCount(), 1u);
    EXPECT_EQ(w.cxGrid2Footer->text(), "2");
    EXPECT_EQ(w.cxGrid4Footer->text(), "1");
    for (QCheckBox* b : {w.cxCheckBox1, w.cxCheckBox2, w.cxCheckBox3, w.cxCheckBox4}) EXPECT_TRUE(b->isEnabled());
    EXPECT_TRUE(w.cxButton1->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.patchBackupFileName->text().isEmpty(); }, 3000));
    // With a connection accepted, the source database name sits between the underscores.
    EXPECT_EQ(w.ZipFileName, os::joinPath(os::backupDir(), "backup_" + sdb + "_" + today() + "_by_orv.7z"));
    EXPECT_EQ(w.backup_cds.recordCount(), 2u);
    w.backup_cds.first();
    // Rows were inserted as 2 then 1, yet the first row is 1, so the backup list is ordered by
    // backup_log_id ascending.
    EXPECT_EQ(w.backup_cds.value("backup_log_id"), db::ValueView("1"));

    // Unticking set 3's box unticks set 3 only.
    w.cxCheckBox3->setChecked(false);
    for (w.ClientDataSet3.first(); !w.ClientDataSet3.eof(); w.ClientDataSet3.next())
        EXPECT_EQ(w.ClientDataSet3.value("target"), db::ValueView("0"));
    for (w.ClientDataSet1.first(); !w.ClientDataSet1.eof(); w.ClientDataSet1.next())
        EXPECT_EQ(w.ClientDataSet1.value("target"), db::ValueView("1"));
    // Column 1 of the model is the check column, and it follows the dataset's target values.
    EXPECT_EQ(w.DataSource3->data(w.DataSource3->index(0, 1), Qt::CheckStateRole).toInt(), int(Qt::Unchecked));

    // "Check Master and Slave" of set 1: orv_2024_01 equal on both, t_plain missing on the destination.
    w.CheckMasterandSlave1->trigger();
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    bool sawVisit = false;
    for (int r = 0; r < w.DataSource1->rowCount(); ++r) {
        auto at = [&](int c) { return w.DataSource1->data(w.DataSource1->index(r, c)).toString(); };
        if (at(2) == "orv_2024_01") {
            sawVisit = true;
            EXPECT_EQ(at(3), "2");
            EXPECT_EQ(at(4), "2");
        } else {
            EXPECT_EQ(at(3), "0");
            EXPECT_EQ(at(4), "0");
        }
    }
    EXPECT_TRUE(sawVisit);

    // A table dropped meanwhile: the refresh stops there with the error box and releases the guard.
    orvtest::mariadb(src, "DROP TABLE t_plain;", sdb);
    w.CheckMasterandSlave1->trigger();
    ASSERT_EQ(boxes.errors.size(), 1u) << boxes.all();
    EXPECT_NE(boxes.errors[0].find("t_plain"), std::string::npos) << boxes.errors[0];
    EXPECT_FALSE(os::BusyGuard::busy());
    boxes.errors.clear();

    // The next connection command shows what the dialog stored, the password included.
    std::string shownServer, shownPassword;
    int shownPort = 0;
    // Stopped so that only the new driver handles the next dialog. A running first driver would
    // also act on it, because it remembers only the previous dialog.
    driver.poll.stop();
    DialogDriver again({[&](Tconnect_f* d) {
        // shownServer takes the source database field here and is compared with sdb below.
        shownServer = d->source_database->text().toStdString();
        shownPassword = d->dest_password->text().toStdString();
        shownPort = d->source_port->value();
        // Escape closes the dialog without OK. The existing connections must stay open.
        QTest::keyClick(d, Qt::Key_Escape);
    }});
    w.ConnectionClick();
    EXPECT_EQ(shownServer, sdb);
    EXPECT_EQ(shownPassword, dst.password);
    EXPECT_EQ(shownPort, int(src.port));
    EXPECT_TRUE(w.DbConnection1.connected());  // closing without OK keeps the connections
    std::string ini = orvtest::readFile(iniPath());
    // The stored settings hold neither password in clear.
    EXPECT_EQ(ini.find(dst.password), std::string::npos);
    EXPECT_EQ(ini.find(src.password), std::string::npos);
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

TEST_F(StartWindow, StoredValuesComeBackBeforeTheShowHandlerAndBadOnesKeepDefaults) {
    std::string dir = home + "/.config/OrvTransferData";
    ASSERT_TRUE(os::makePath(dir));
    // CRLF lines with one valid date, one impossible date, a Windows path, a port with a letter in
    // it, and a plain password.
    orvtest::writeFile(iniPath(),
                       "[start_f]\r\nvstdate1_Date=2023-02-01\r\nvstdate2_Date=31/31/2023\r\n"
                       "no_duplicate_Checked=YES\r\nBackupFileNameEdit_Text=C:\\temp\\old.7z\r\nFormVersion=0\r\n"
                       "[connect_f]\r\nsource_port_Value=33o6\r\nsource_server_Text=10.1.2.3\r\n"
                       "source_password_Text=clear-pw\r\n");
    QDate before = QDate::currentDate();
    auto w = std::make_unique<Tstart_f>();
    std::string restoredFile;
    int port = 0;
    std::string server, password;
    DialogDriver driver({[&](Tconnect_f* d) {
        port = d->source_port->value();
        server = d->source_server->text().toStdString();
        password = d->source_password->text().toStdString();
        d->close();  // the close box
    }});
    // Records the first text the edit receives, which is the restored value, before anything
    // overwrites it during the showing.
    QObject::connect(w->BackupFileNameEdit, &QLineEdit::textChanged, [&](const QString& t) {
        if (restoredFile.empty()) restoredFile = t.toStdString();
    });
    w->show();
    EXPECT_EQ(restoredFile, "C:\\temp\\old.7z");
    EXPECT_EQ(w->vstdate1->date(), QDate(2023, 2, 1));
    // The bad stored date leaves the edit at its default, today or later.
    EXPECT_GE(w->vstdate2->date(), before);  // kept its default
    EXPECT_TRUE(w->no_duplicate->isChecked());
    // The bad date produces exactly one error box during show(), naming both the key and the
    // stored value.
    ASSERT_EQ(boxes.errors.size(), 1u) << boxes.all();
    EXPECT_NE(boxes.errors[0].find("vstdate2_Date"), std::string::npos);
    EXPECT_NE(boxes.errors[0].find("31/31/2023"), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return driver.shown == 1 && !w->Timer_firstload->isActive() &&
                                             !w->patchBackupFileName->text().isEmpty(); },
                                5000));
    // "33o6" is refused, so the port keeps 3306 and a second error box names source_port_Value.
    EXPECT_EQ(port, 3306);
    EXPECT_EQ(server, "10.1.2.3");
    // A password stored without the protected marker is read back as it stands.
    EXPECT_EQ(password, "clear-pw");
    ASSERT_EQ(boxes.errors.size(), 2u) << boxes.all();
    EXPECT_NE(boxes.errors[1].find("source_port_Value"), std::string::npos);

    w->no_duplicate->setChecked(false);
    w->vstdate2->setDate(QDate(2024, 12, 31));
    // Closing writes the window's values. The dialog already replaced the password with the
    // protected marker when it saved.
    w->close();
    std::string ini = orvtest::readFile(iniPath());
    EXPECT_NE(ini.find("no_duplicate_Checked=FALSE"), std::string::npos) << ini;
    EXPECT_NE(ini.find("vstdate1_Date=2023-02-01"), std::string::npos) << ini;
    EXPECT_NE(ini.find("vstdate2_Date=2024-12-31"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("clear-pw"), std::string::npos) << ini;  // protected at the dialog's save
    EXPECT_NE(ini.find("source_password_Text=" + std::string(orv::ini::kProtectedMarker)), std::string::npos);
}

TEST_F(StartWindow, WithoutThe7ZipLibraryTheWindowIsNotMade) {
    std::string keep = Tstart_f::SevenZipLibrary;
    Tstart_f::SevenZipLibrary = "/nonexistent/p7zip/7z.so";
    // The constructor must throw E7zLibraryError when the library path cannot be loaded. The
    // message names the path and contains a newline.
    try {
        Tstart_f w;
        ADD_FAILURE() << "the window was made";
    } catch (const E7zLibraryError& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("Could not load CreateObject function from /nonexistent/p7zip/7z.so"), std::string::npos) << m;
        EXPECT_NE(m.find('\n'), std::string::npos) << m;
    }
    // The static path is restored so later tests can construct windows.
    Tstart_f::SevenZipLibrary = keep;
    // A constructor that throws leaves the window's global pointer null.
    EXPECT_EQ(start_f, nullptr);
}

TEST_F(StartWindow, ListsStayAsTheyAreWhileACommandRuns) {
    Tstart_f w;
    // A hand-built list of two rows, both with target 1. No connection is needed, because the
    // dataset takes the packet directly.
    db::DataPacket p({db::FieldInfo{"target"}, db::FieldInfo{"table_name"}, db::FieldInfo{"table_rows"},
                      db::FieldInfo{"table_comment"}});
    for (const char* n : {"doctor", "serial"}) {
        db::Value row[] = {std::string("1"), std::string(n), std::string("3"), std::string("0")};
        p.appendRow(std::span<const db::Value>(row));
    }
    w.ClientDataSet3.setData(p);
    w.DataSource3->reload();
    // Enabled by hand, as a successful connection would enable it.
    w.cxCheckBox3->setEnabled(true);
    // Concatenates the target column in row order. For example, both rows ticked gives "11".
    auto targets = [&] {
        std::string t;
        for (w.ClientDataSet3.first(); !w.ClientDataSet3.eof(); w.ClientDataSet3.next())
            t += std::string(*w.ClientDataSet3.value("target"));
        return t;
    };
    {
        // While this guard is held, both the box and the model must refuse changes: the box stays
        // checked, setData returns false, and the targets stay "11".
        os::BusyGuard running("a set run");
        ASSERT_TRUE(running);
        w.cxCheckBox3->setChecked(false);
        EXPECT_TRUE(w.cxCheckBox3->isChecked());
        EXPECT_FALSE(w.DataSource3->setData(w.DataSource3->index(0, 1), Qt::Unchecked, Qt::CheckStateRole));
        EXPECT_EQ(targets(), "11");
    }
    // The guard was released at the end of the block, so the same untick now zeroes both targets
    // to "00".
    w.cxCheckBox3->setChecked(false);
    EXPECT_EQ(targets(), "00");
    // Ticking row 1 only gives "01", because row 0 keeps its 0.
    EXPECT_TRUE(w.DataSource3->setData(w.DataSource3->index(1, 1), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(targets(), "01");
    EXPECT_EQ(w.cxGrid3Footer->text(), "2");
}
