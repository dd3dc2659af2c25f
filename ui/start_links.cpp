// The main window's links to the two servers: a failed connect or a lost link marks a server's
// link down; the commands that need it are disabled and refuse to start, saying how to connect
// again, until the connection command opens it anew.
#include "ui/start_u.h"

#include "app/messages.h"
#include "ui/export_tif_to_nas_u.h"
#include "ui/guibridge.h"
#include "ui/query_transfer_u.h"
#include "ui/tool_tif_2_pdf_u.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include <cctype>

namespace {
const char* const kPressConnection = "Press \"Connection\" to connect again.";
const char* const kCloseAndPressConnection =
    "Close this window and press \"Connection\" in the main window to connect again.";
}  // namespace

bool Tstart_f::LinkUp(const std::string& role) const { return role == "destination" ? !destDown_ : !sourceDown_; }

std::string Tstart_f::ReconnectHint() const {
    // A secondary window is open over this one: "Connection" is in the main window.
    return tool_tif_2_pdf_f || query_transfer_f || export_tif_to_nas_f ? kCloseAndPressConnection : kPressConnection;
}

std::string Tstart_f::LinkLostHint(const std::string& role) {
    LinkConnected(role.empty() ? "source" : role, false);
    return ReconnectHint();
}

void Tstart_f::LinkConnected(const std::string& role, bool up) {
    (role == "destination" ? destDown_ : sourceDown_) = !up;
    UpdateCommands();
    emit linksChanged();
}

void Tstart_f::UpdateCommands() {
    // While any command runs (a set run, a copy, a tool, the backup or the restore on their
    // threads), every command is off: it would only be refused.
    const bool idle = !os::BusyGuard::busy();
    const bool source = !sourceDown_ && idle, both = source && !destDown_;
    Connection->setEnabled(idle);
    // The commands that work on both servers.
    for (QPushButton* b : {cxButton_1, cxButton6, cxButton7, cxButton5, cxButton4}) b->setEnabled(both);
    for (QAction* a : {Start1, Start3, Start2, MenuItem5, CheckMasterandSlave1, MenuItem1, MenuItem2, MenuItem3, query1,
                       querylimit1, querylimit2, querylimit3, tooltif1, slave1})
        a->setEnabled(both);
    // The top Start is enabled by a connect that succeeds (and by the end of a run) only.
    cxButton1->setEnabled(both && startWanted_);
    // The select-all boxes, once the lists are loaded.
    for (QCheckBox* b : {cxCheckBox1, cxCheckBox2, cxCheckBox3, cxCheckBox4}) b->setEnabled(idle && listsLoaded_);
    // The commands that work on the source alone.
    Button2->setEnabled(source);
    cxButton10->setEnabled(source);
    Button_startbackup->setEnabled(source);
}

void Tstart_f::StartWanted(bool on) {
    startWanted_ = on;
    UpdateCommands();
}

void Tstart_f::WatchBusy(bool on) {
    if (!on) {
        os::BusyGuard::setListener({});
        return;
    }
    // A guard taken or released on another thread (the tool's worker, the backup's) is told on
    // the GUI thread, after the reports posted before it.
    os::BusyGuard::setListener([gui = QThread::currentThread()] {
        if (QThread::currentThread() == gui) {
            if (start_f) start_f->UpdateCommands();
            return;
        }
        orv::ui::PostToGui([] {
            if (start_f) start_f->UpdateCommands();
        });
    });
}

bool Tstart_f::NeedLinks(bool source, bool dest, const char* command) {
    const db::Connection* down = source && sourceDown_ ? &DbConnection1 : dest && destDown_ ? &DbConnection2 : nullptr;
    if (!down) return true;
    std::string asked = CommandWords(command);
    asked[0] = char(std::toupper(static_cast<unsigned char>(asked[0])));
    orv::ShowMessage(asked + " not started: the " + (down == &DbConnection1 ? "source" : "destination") + " server " +
                     down->address() + " is not connected. " + ReconnectHint());
    return false;
}
