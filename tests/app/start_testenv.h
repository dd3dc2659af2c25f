// Shared by the window tests: an offscreen QApplication, a private HOME (the settings file, the
// password key and the work root go there), recorders for the message and error boxes, and a
// table-list database on the test servers.
#pragma once

#include "app/messages.h"
#include "platform/db/connection.h"
#include "platform/os/os.h"
#include "tests/support/dbparams.h"
#include "tests/support/testenv.h"
#include "ui/guibridge.h"

#include <QApplication>
#include <QThread>
#include <QCoreApplication>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wintest {

inline QApplication* qtApp() {
    if (!QCoreApplication::instance()) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
        // A command's worker shows its boxes through the GUI thread, as in the program.
        static orv::ui::GuiCallHook* guiCalls = new orv::ui::GuiCallHook;
        (void)guiCalls;
    }
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

// A fresh HOME for this test process; returns it.
inline std::string privateHome() {
    std::string home = orvtest::tempDir() + "/" + orvtest::uniqueName("home");
    ::mkdir(home.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    return home;
}

// Records what the message box and the error box would show.
struct Boxes {
    std::vector<std::string> messages, errors;
    Boxes() {
        orv::setMessageDisplay([this](const std::string& m) { messages.push_back(m); });
        os::setErrorDisplay([this](const std::string& m) { errors.push_back(m); });
    }
    ~Boxes() {
        orv::setMessageDisplay({});
        os::setErrorDisplay({});
    }
    std::string all() const {
        std::string s;
        for (auto& m : messages) s += "message: " + m + "\n";
        for (auto& m : errors) s += "error: " + m + "\n";
        return s;
    }
};

inline db::ConnectionParams paramsOf(const orvtest::ServerAddress& s, const std::string& database) {
    return orvtest::paramsFor(s, database);
}

}  // namespace wintest

#include "ui/connect_u.h"
#include "ui/start_u.h"

#include <QAction>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>

#include <functional>

namespace wintest {

// Watches for the connection dialog and hands each showing to the next action (the last action
// repeats). Actions run inside the dialog's own modal loop.
struct DialogDriver {
    using Action = std::function<void(Tconnect_f*)>;
    std::vector<Action> actions;
    int shown = 0;
    QTimer poll;
    Tconnect_f* handled = nullptr;
    explicit DialogDriver(std::vector<Action> a) : actions(std::move(a)) {
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [this] {
            Tconnect_f* d = connect_f;
            if (!d || d == handled || !d->isVisible()) return;
            handled = d;
            ++shown;
            size_t i = std::min(size_t(shown - 1), actions.size() - 1);
            Action act = actions[i];
            // Run outside this timer's slot, so the dialog's own events keep flowing.
            QTimer::singleShot(0, d, [act, d] { act(d); });
        });
        poll.start();
    }
};

inline void fill(Tconnect_f* d, const orvtest::ServerAddress& src, const std::string& sdb,
                 const orvtest::ServerAddress& dst, const std::string& ddb) {
    d->source_server->setText(QString::fromStdString(src.host));
    d->source_port->setValue(int(src.port));
    d->source_database->setText(QString::fromStdString(sdb));
    d->source_user->setText(QString::fromStdString(src.user));
    d->source_password->setText(QString::fromStdString(src.password));
    d->dest_server->setText(QString::fromStdString(dst.host));
    d->dest_port->setValue(int(dst.port));
    d->dest_database->setText(QString::fromStdString(ddb));
    d->dest_user->setText(QString::fromStdString(dst.user));
    d->dest_password->setText(QString::fromStdString(dst.password));
}

// A memo's lines, and how many of them begin with `prefix`.
inline std::vector<std::string> Lines(const QPlainTextEdit* m) {
    std::vector<std::string> out;
    for (const QString& l : m->toPlainText().split('\n', Qt::SkipEmptyParts)) out.push_back(l.toStdString());
    return out;
}
inline int CountPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

// Connects `w` through its connection dialog to the source and destination given. The start-up
// timer's own connection dialog is not wanted afterwards: on a loaded machine it would open later,
// inside whatever box the test answers next.
inline void ConnectThroughDialog(Tstart_f& w, const orvtest::ServerAddress& src, const std::string& sdb,
                                 const orvtest::ServerAddress& dst, const std::string& ddb) {
    w.Timer_onstart->stop();
    DialogDriver driver({[&](Tconnect_f* d) {
        fill(d, src, sdb, dst, ddb);
        d->cxButton1->click();
    }});
    w.ConnectionClick();
}

// The main window's commands that are enabled now, by name ("" when none is).
inline std::string EnabledCommands(const Tstart_f& w) {
    std::string out;
    auto add = [&](const QObject* o, bool on) {
        if (on) out += (out.empty() ? "" : " ") + o->objectName().toStdString();
    };
    for (const QWidget* b : std::initializer_list<const QWidget*>{
             w.Connection, w.cxButton1, w.cxButton_1, w.cxButton6, w.cxButton7, w.cxButton5, w.cxCheckBox1,
             w.cxCheckBox2, w.cxCheckBox3, w.cxCheckBox4, w.cxButton4, w.Button_startbackup, w.Button2, w.cxButton10})
        add(b, b->isEnabled());
    for (const QAction* a : {w.Start1, w.Start3, w.Start2, w.MenuItem5, w.CheckMasterandSlave1, w.MenuItem1, w.MenuItem2,
                             w.MenuItem3, w.query1, w.querylimit1, w.querylimit2, w.querylimit3, w.tooltif1, w.slave1})
        add(a, a->isEnabled());
    return out;
}
// All of them: a connected window with nothing running.
inline const std::string kAllCommands =
    "Connection cxButton1 cxButton_1 cxButton6 cxButton7 cxButton5 cxCheckBox1 cxCheckBox2 cxCheckBox3 cxCheckBox4 "
    "cxButton4 Button_startbackup Button2 cxButton10 Start1 Start3 Start2 MenuItem5 CheckMasterandSlave1 MenuItem1 "
    "MenuItem2 MenuItem3 query1 querylimit1 querylimit2 querylimit3 tooltif1 slave1";

// Processes events until no backup, restore or other long command holds the busy guard (about a
// minute at most).
inline void waitIdle() {
    for (int i = 0; i < 12000 && os::BusyGuard::busy(); ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    QCoreApplication::processEvents();
}

// A TCP port on 127.0.0.1 that nothing listens on.
int closedPort();

// The demo database (scripts/demo-schema.sql) loaded on `s` under a fresh name; returns the name.
inline std::string LoadDemo(const orvtest::ServerAddress& s, const std::string& prefix) {
    std::string name = orvtest::uniqueName(prefix);
    std::string sql = orvtest::readFile(orvtest::fixturePath("../../scripts/demo-schema.sql"));
    for (size_t p = 0; (p = sql.find("orv_db", p)) != std::string::npos; p += name.size()) sql.replace(p, 6, name);
    orvtest::mariadb(s, sql);
    return name;
}

}  // namespace wintest
