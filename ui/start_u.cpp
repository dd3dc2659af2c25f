// Tstart_f's life cycle and its published handlers. Each tab's form and wiring is in a file of
// its own (start_lists, start_setruns, start_daterange, start_backup, start_restore,
// start_tasks); the work is done by the engines those call.
#include "ui/start_u.h"

#include "app/messages.h"
#include "backup/Archiver7z.h"
#include "backup/backupcommand.h"
#include "backup/restorecommand.h"
#include "platform/os/os.h"
#include "ui/commandrunner.h"
#include "ui/formbuild.h"
#include "ui/guibridge.h"
#include "ui/start_reports.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateEdit>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cctype>

using namespace orv::ui;

// The one main window: the constructor sets it, and a failed constructor or the destructor clears
// it, the destructor only while it still points at this window.
Tstart_f* start_f = nullptr;
// Read only in the constructor, when both archive components are made, so a new path must be set
// before a Tstart_f is constructed.
std::string Tstart_f::SevenZipLibrary = k7zLibraryPath;

// Left empty, ConfirmBox and AskAboutCommand fall back to a Yes/No message box; once set, it
// answers each of their questions instead.
std::function<bool(const std::string&)> Tstart_f::Confirm;

// Confirm answers when set; otherwise a box over the active window asks, and only a Yes click
// gives true.
bool Tstart_f::ConfirmBox(const std::string& question) {
    if (Confirm) return Confirm(question);
    return QMessageBox::question(QApplication::activeWindow(), "OrvTransferDB", QString::fromStdString(question),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// Hands the question, the still-running test and Confirm to AskAboutRunningCommand with Yes and No
// as the box's buttons; the answer is Yes, No or Ended.
RunningAnswer Tstart_f::AskAboutCommand(const std::string& question, const std::function<bool()>& running) {
    return AskAboutRunningCommand(this, question, running, Confirm, QMessageBox::Yes, QMessageBox::No);
}
// The default opener turns the path into a local-file URL for the desktop services; OpenFolder
// calls whatever this holds.
std::function<bool(const std::string&)> Tstart_f::ShellOpen = [](const std::string& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
};

// Only a failed open leaves a trace, as one line in cxMemo1; a successful one says nothing.
void Tstart_f::OpenFolder(const std::string& path) {
    if (!ShellOpen(path))
        cxMemo1->appendPlainText(QString::fromStdString("Could not open the folder " + path + ": no file manager is installed."));
}

// The order matters: start_f and the link-lost handler are set before anything may report, the ini
// storage exists before buildWindow registers stored values on it, and the busy watch runs before
// the archive components, which may throw.
Tstart_f::Tstart_f() {
    start_f = this;
    setObjectName("start_f");
    routines.setPump([] { QCoreApplication::processEvents(); });
    DbConnection1.setRole("source");
    DbConnection2.setRole("destination");
    myconnection1.setRole("source");
    // A lost link asks LinkLostHint for its text, with the role set above, "source" or
    // "destination".
    orv::setLinkLostHandler([this](const std::string& role) { return LinkLostHint(role); });
    defaultPassword = orv::InstallationDefaultPassword();
    // buildWindow dereferences this storage for JvFormStorage1, so it must be made first.
    JvAppIniFileStorage1 = std::make_unique<orv::TAppIniStorage>();
    buildWindow();
    buildCommandRunner();
    WatchBusy(true);
    // The archive components load the 7-Zip library now; without it the window cannot be made.
    try {
        Archiver7z1 = std::make_unique<T7zArchiver>(this, SevenZipLibrary);
        Archiver7z2 = std::make_unique<T7zArchiver>(this, SevenZipLibrary);
    } catch (...) {
        WatchBusy(false);
        orv::setLinkLostHandler({});
        start_f = nullptr;
        throw;
    }
    // FormCreate runs only once both archivers exist, so RestoreList is made only for a window
    // whose construction succeeded.
    FormCreate();
}

// The steps run in order: stop and wait for the worker, pump events in 50 ms slices until backup
// and restore have ended, drop their engines, save the form once, then clear the global hooks.
Tstart_f::~Tstart_f() {
    // A command on the worker reports to this window: stop it and let it end first.
    if (CommandRunning()) {
        Runner->stop();
        Runner->waitFinished();
    }
    // A backup or restore still running reports to this window: let it end first.
    while ((BackupCommand && BackupCommand->Running()) || (RestoreCommand && RestoreCommand->Running()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    BackupCommand.reset();
    RestoreCommand.reset();
    // Saved only when the window was shown and closeEvent has not saved already; formSaved_ keeps
    // the values from being written twice.
    if (formShown_ && !formSaved_) orv::Guarded([&] {
            formSaved_ = true;
            JvFormStorage1->save();
        });
    FormDestroy();
    // A window that no longer owns start_f leaves the watch, the handler and the pointer to the
    // one that does.
    if (start_f == this) {
        WatchBusy(false);
        orv::setLinkLostHandler({});
        start_f = nullptr;
    }
}

// Sets are numbered 1 to 4; any other number, 0 or negative included, falls to set 4, so
// SetList(7) gives ClientDataSet4.
db::ClientDataSet& Tstart_f::SetList(int set) {
    switch (set) {
    case 1: return ClientDataSet1;
    case 2: return ClientDataSet2;
    case 3: return ClientDataSet3;
    default: return ClientDataSet4;
    }
}

// The same mapping as SetList: anything but 1, 2 or 3 yields DataSource4.
orv::TTableListModel* Tstart_f::SetModel(int set) {
    switch (set) {
    case 1: return DataSource1;
    case 2: return DataSource2;
    case 3: return DataSource3;
    default: return DataSource4;
    }
}

void Tstart_f::buildWindow() {
    setWindowTitle("Orv Transfer Data v.3 build 690303(64bit)");
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* root = new QVBoxLayout(central);
    root->addWidget(buildTopPanel(central));

    // Status bar: "Status" (50) and an empty panel (500).
    StatusPanel0 = label(nullptr, "StatusPanel0", "Status");
    StatusPanel0->setFixedWidth(50);
    StatusPanel1 = label(nullptr, "StatusPanel1", "");
    StatusPanel1->setFixedWidth(500);
    statusBar()->addWidget(StatusPanel0);
    statusBar()->addWidget(StatusPanel1);

    cxPageControl2 = named(new QTabWidget(central), "cxPageControl2");
    root->addWidget(cxPageControl2, 1);

    // The order fixes the tab indices: 0 lists, 1 date range, 2 backup, 3 restore, 4 tasks; index
    // 0 is shown first.
    cxPageControl2->addTab(buildListsTab(), "  แยกตามตาราง  ");
    cxPageControl2->addTab(buildDateRangeTab(), "  เลือกช่วงวันที่  ");
    cxPageControl2->addTab(buildBackupTab(), "สำรองข้อมูล [Backup]");
    cxPageControl2->addTab(buildRestoreTab(), "นำเข้าข้อมูล [Restore]");
    cxPageControl2->addTab(buildTasksTab(), "Tasks ");
    cxPageControl2->setCurrentIndex(0);

    // Intervals are in milliseconds; each handler below stops its timer before working, so one
    // start gives one firing.
    Timer_onstart = timer(this, "Timer_onstart", 500);
    Timer_firstload = timer(this, "Timer_firstload", 100);
    Timer2 = timer(this, "Timer2", 100);
    Timer3 = timer(this, "Timer3", 100);
    Timer4 = timer(this, "Timer4", 100);

    // Stored values of the main window (section start_f).
    auto& st = *JvAppIniFileStorage1;
    // The window's values go to section start_f of the ini storage, read and written through the
    // storage's protector.
    JvFormStorage1 = std::make_unique<orv::ini::TFormStorage>(st.storage, "start_f", &st.protector);
    // A date is stored as midnight of the edit's day; on restore, a value that does not parse
    // throws TConvertError, which RestoreForm reports while the edit keeps its date.
    auto date = [&](const char* path, QDateEdit* e) {
        JvFormStorage1->addProperty(
            path, [e] { return orv::FormatStoredDate(QDateTime(e->date(), QTime(0, 0))); },
            [e](const std::string& v) {
                auto dt = orv::ParseStoredDate(v);
                if (!dt) throw orv::ini::TConvertError("'" + v + "' is not a valid date");
                e->setDate(dt->date());
            });
    };
    date("vstdate1.Date", vstdate1);
    date("vstdate2.Date", vstdate2);
    JvFormStorage1->addBoolean("no_duplicate.Checked", [this] { return no_duplicate->isChecked(); },
                               [this](bool b) { no_duplicate->setChecked(b); });
    JvFormStorage1->addText("BackupFileNameEdit.Text", [this] { return BackupFileNameEdit->text().toStdString(); },
                            [this](const std::string& v) { BackupFileNameEdit->setText(QString::fromStdString(v)); });

    // Handlers.
    connect(Timer_onstart, &QTimer::timeout, this, &Tstart_f::Timer_onstartTimer);
    connect(Timer_firstload, &QTimer::timeout, this, &Tstart_f::Timer_firstloadTimer);
    connect(Timer2, &QTimer::timeout, this, &Tstart_f::Timer2Timer);
    connect(Timer3, &QTimer::timeout, this, &Tstart_f::Timer3Timer);
    connect(Timer4, &QTimer::timeout, this, &Tstart_f::Timer4Timer);

    // Client area of 984 x 677, centred on the screen.
    resize(984, 677);
    // Without a primary screen the window keeps the position Qt gives it.
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(s->availableGeometry().center());
        move(r.topLeft());
    }
}

// ---------------------------------------------------------------- start-up and shut-down

void Tstart_f::FormCreate() {
    orv::Guarded([&] { RestoreList = std::make_unique<QStringList>(); });
}

void Tstart_f::FormDestroy() {
    orv::Guarded([&] { RestoreList.reset(); });
}

// A null storage does nothing; an empty problem list shows nothing; otherwise every failed key
// gets one "key: message" line in a single error box naming the file and section.
void Tstart_f::RestoreForm(orv::ini::TFormStorage* storage) {
    if (!storage) return;
    orv::Guarded([&] {
        auto problems = storage->restore();
        if (problems.empty()) return;
        std::string msg = "Settings file " + JvAppIniFileStorage1->storage.fileName() + ", section [" +
                          storage->section() + "]: these values were not read and keep their defaults:";
        for (const auto& p : problems) msg += "\n" + p.key + ": " + p.message;
        os::showError(msg);
    });
}

void Tstart_f::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Restoring a minimised window shows it again: only the first real showing counts.
    if (formShown_) return;
    formShown_ = true;
    RestoreForm(JvFormStorage1.get());
    FormShow();
}

// Host name and first IPv4 address are taken, then Timer_onstart fires 500 ms later and calls
// ConnectionClick, so the connection starts after the window has appeared.
void Tstart_f::FormShow() {
    orv::Guarded([&] {
        flocalhostname = os::hostName();
        flocaladdress = os::firstIPv4();
        Timer_onstart->start();
    });
}

// Null when nothing holds the busy guard, when the running command has no entry in busyStoppers_,
// or when its canStop says no.
const Tstart_f::BusyStopper* Tstart_f::stoppableNow() const {
    if (!os::BusyGuard::busy()) return nullptr;
    const auto stopper = busyStoppers_.find(os::BusyGuard::current());
    return stopper != busyStoppers_.end() && stopper->second.canStop() ? &stopper->second : nullptr;
}

bool Tstart_f::StoppableCommandRunning() const { return CommandRunning() || stoppableNow(); }

// A worker command comes first and is stopped and waited for; otherwise the busy command's stopper
// runs, and that returns once it has ended.
bool Tstart_f::StopRunningCommand() {
    if (CommandRunning()) {
        Runner->stop();
        Runner->waitFinished();
        return true;
    }
    if (const BusyStopper* stopper = stoppableNow()) {
        stopper->stop();
        return true;
    }
    return false;
}

void Tstart_f::closeEvent(QCloseEvent* event) {
    std::string running = CommandWords(os::BusyGuard::current());
    // Capitalises the first letter for the start of a sentence: "the backup" becomes "The backup".
    running[0] = char(std::toupper(static_cast<unsigned char>(running[0])));
    // A command on the worker, a backup or a restore: the user may stop it (as Stop does) and
    // close, or keep it running. A command that ends while the question is up takes the question
    // with it.
    switch (AskAboutCommand(running + " is still running. Stop it and close the window?",
                            [this] { return StoppableCommandRunning(); })) {
    case RunningAnswer::No: event->ignore(); return;
    case RunningAnswer::Yes: StopRunningCommand(); break;
    case RunningAnswer::Ended: break;
    }
    // A backup or restore is still running: the window stays.
    if (os::BusyGuard::busy()) {
        event->ignore();
        orv::ShowMessage(running + " is still running: the window stays open. Close it again once it has ended.");
        return;
    }
    // formSaved_ tells the destructor these values are already written.
    if (formShown_) orv::Guarded([&] {
            formSaved_ = true;
            JvFormStorage1->save();
        });
    event->accept();
}

// One firing: the timer stops first, so a connect that pumps events cannot start a second one.
void Tstart_f::Timer_onstartTimer() {
    orv::Guarded([&] {
        Timer_onstart->stop();
        ConnectionClick();
    });
}

// Builds the default archive name backup_<source database>_<yyyyMMdd>_by_orv.7z inside the backup
// folder, made private first.
void Tstart_f::Timer_firstloadTimer() {
    orv::Guarded([&] {
        Timer_firstload->stop();
        const std::string backupDir = os::backupDir();
        orv::backup::MakePrivateFolder(backupDir);  // the archives hold patient data
        const std::string day = QDate::currentDate().toString("yyyyMMdd").toStdString();
        const std::string archive =
            os::joinPath(backupDir, "backup_" + DbConnection1.database() + "_" + day + "_by_orv.7z");
        patchBackupFileName->setText(QString::fromStdString(archive));
        // ZipFileName is read back from the edit, so it matches what the user sees.
        ZipFileName = patchBackupFileName->text().toStdString();
        try {
            // Only the first 100 log rows by id are read; a null result leaves backup_cds as it
            // was.
            if (auto p = routines.OpenMasterQuery("select * from system_backup_log order by backup_log_id limit 100 "))
                backup_cds.setData(std::move(*p));
        } catch (const std::exception&) {
            // A source without the backup log starts all the same.
        }
        // The work root is made when missing and becomes both the restore picker's start folder
        // and the edit's first text.
        const std::string root = os::workRoot();
        os::makePath(root);
        BackupFileNameEditInitialDir = QString::fromStdString(root);
        BackupFileNameEdit->setText(QString::fromStdString(root));
    });
}

// ---------------------------------------------------------------- connection command

void Tstart_f::ConnectionClick() {
    // Unlike guardedCommand, a busy refusal here is silent: no refuseBusy and no commandEnded.
    orv::Guarded([&] {
        os::BusyGuard guard("connection");
        if (!guard) return;
        runConnection();
    });
}


// ---------------------------------------------------------------- table lists and counts

void Tstart_f::cxCheckBox2PropertiesChange() { selectAll(1, cxCheckBox2); }
// The boxes are crossed: cxCheckBox2 selects set 1 and cxCheckBox1 set 2, while boxes 3 and 4
// match their sets.
void Tstart_f::cxCheckBox1PropertiesChange() { selectAll(2, cxCheckBox1); }
void Tstart_f::cxCheckBox3PropertiesChange() { selectAll(3, cxCheckBox3); }
void Tstart_f::cxCheckBox4PropertiesChange() { selectAll(4, cxCheckBox4); }

// CheckMasterandSlave1 counts set 1, and MenuItem1 to MenuItem3 count sets 2 to 4.
void Tstart_f::CheckMasterandSlave1Click() { countsCommand(1, "CheckMasterandSlave1"); }
void Tstart_f::MenuItem1Click() { countsCommand(2, "MenuItem1"); }
void Tstart_f::MenuItem2Click() { countsCommand(3, "MenuItem2"); }
void Tstart_f::MenuItem3Click() { countsCommand(4, "MenuItem3"); }

// ---------------------------------------------------------------- set runs

void Tstart_f::cxButton1Click() { runSet(1, false, "cxButton1"); }
// Set 1 runs at once; only cxButton_1, on the set's own tab, refreshes the counts afterwards.
void Tstart_f::cxButton_1Click() { runSet(1, true, "cxButton_1"); }
void Tstart_f::Start1Click() { runSet(1, false, "Start1"); }
// Sets 2 to 4 are not run from the click: armTimer starts a 100 ms timer whose handler runs the
// set. Start3 arms Timer2 (set 2) and Start2 arms Timer3 (set 3).
void Tstart_f::cxButton6Click() { armTimer(Timer2, "cxButton6"); }
void Tstart_f::Start3Click() { armTimer(Timer2, "Start3"); }
void Tstart_f::cxButton7Click() { armTimer(Timer3, "cxButton7"); }
void Tstart_f::Start2Click() { armTimer(Timer3, "Start2"); }
void Tstart_f::cxButton5Click() { armTimer(Timer4, "cxButton5"); }
void Tstart_f::MenuItem5Click() { armTimer(Timer4, "MenuItem5"); }
void Tstart_f::Timer2Timer() {
    // Stopped before the run, so a run that pumps events cannot fire the set again.
    Timer2->stop();
    runSet(2, true, "Timer2");
}
void Tstart_f::Timer3Timer() {
    Timer3->stop();
    runSet(3, true, "Timer3");
}
void Tstart_f::Timer4Timer() {
    Timer4->stop();
    runSet(4, true, "Timer4");
}

// A command under the one-command guard: refused (and said so) while another runs.
template <typename F>
void Tstart_f::guardedCommand(const char* command, F&& body) {
    // commandEnded runs once Guarded returns, whether the body ran or was refused; the guard is
    // gone by then.
    orv::Guarded([&] {
        os::BusyGuard guard(command);
        if (!guard) return refuseBusy(command);
        body();
    });
    commandEnded();
}

// The same for a command that runs on the worker: the guard goes with it until its end.
template <typename F>
void Tstart_f::workerCommand(const char* command, F&& body) {
    // No commandEnded here, since the command may still be running on the worker; a body that does
    // not pass the guard on (NeedLinks refusing) releases it when it returns.
    orv::Guarded([&] {
        auto guard = std::make_unique<os::BusyGuard>(command);
        if (!*guard) return refuseBusy(command);
        body(std::move(guard));
    });
}

// cxButton2 passes true (backup) and cxButton3 false (restore) to the same single-table dump.
void Tstart_f::cxButton2Click() { guardedCommand("cxButton2", [&] { singleTableDump(true); }); }
void Tstart_f::cxButton3Click() { guardedCommand("cxButton3", [&] { singleTableDump(false); }); }

// ---------------------------------------------------------------- date range

void Tstart_f::cxButton4Click() {
    guardedCommand("cxButton4", [&] {
        if (NeedLinks(true, true, "cxButton4")) searchVisits();
    });
}
void Tstart_f::slave1Click() {
    workerCommand("slave1", [&](auto guard) {
        if (NeedLinks(true, true, "slave1")) copyVisits(std::move(guard));
    });
}

// ---------------------------------------------------------------- query-limit window

void Tstart_f::query1Click() { openQueryLimit(1); }
void Tstart_f::querylimit1Click() { openQueryLimit(2); }
void Tstart_f::querylimit2Click() { openQueryLimit(3); }
void Tstart_f::querylimit3Click() { openQueryLimit(4); }

// ---------------------------------------------------------------- in-patient TIFF clearing and tools

void Tstart_f::tooltif1Click() {
    workerCommand("tooltif1", [&](auto guard) {
        if (NeedLinks(true, true, "tooltif1")) clearInpatientTiffs(std::move(guard));
    });
}

// Only checks the guard without taking it, since it just opens a window; it needs the source link
// alone.
void Tstart_f::cxButton10Click() {
    orv::Guarded([&] {
        if (os::BusyGuard::busy()) return refuseBusy("cxButton10");
        if (NeedLinks(true, false, "cxButton10")) openToolWindow();
    });
}

void Tstart_f::copytiftoNAS1Click() {
    orv::Guarded([&] {
        if (os::BusyGuard::busy()) return refuseBusy("copytiftoNAS1");
        if (NeedLinks(true, false, "copytiftoNAS1")) openExportWindow();
    });
}

// ---------------------------------------------------------------- backup and restore

void Tstart_f::Button_startbackupClick() {
    // A busy refusal is silent here; the guard moves to startBackup, which holds it until the
    // backup ends.
    orv::Guarded([&] {
        auto guard = std::make_unique<os::BusyGuard>("backup");
        if (!*guard) return;
        if (NeedLinks(true, false, "backup")) startBackup(std::move(guard));
    });
}

void Tstart_f::Button3Click() {
    // The backup path is passed to OpenFolder exactly as the edit holds it.
    orv::Guarded([&] { OpenFolder(patchBackupFileName->text().toStdString()); });
}

void Tstart_f::BackupFileNameEditChange() {
    orv::Guarded([&] {
        listBackupFile();
        // An archive of ours that cannot be listed (cut short, its next volume not given, not
        // an archive at all) says so once, with 7z's reason.
        const std::string f = BackupFileNameEdit->text().toStdString();
        // Reports only when nothing runs, the listing left Label1 at "-1", the name ends in ".7z",
        // the file passes CheckBackupFile, and it differs from the file last reported. Switching
        // to another archive and back reports the first again.
        if (os::BusyGuard::busy() || Label1->text() != "-1" || f.size() < 3 || f.compare(f.size() - 3, 3, ".7z") != 0 ||
            orv::backup::CheckBackupFile(f) != orv::backup::TBackupFileCheck::Accepted || f == unreadableArchive_)
            return;
        // Remembered before the check, so even an empty answer counts as said for this name.
        unreadableArchive_ = f;
        const std::string problem = orv::backup::ArchiveReadProblem(orv::backup::k7zProgramPath, f);
        if (!problem.empty()) orv::ShowMessage(problem);
    });
}

void Tstart_f::Button2Click() {
    orv::Guarded([&] {
        // The restore needs only the source link: the confirmation names the source server's
        // database, host and port as the target.
        if (!NeedLinks(true, false, "restore")) return;
        const std::string f = BackupFileNameEdit->text().toStdString();
        switch (orv::backup::CheckBackupFile(f)) {
        case orv::backup::TBackupFileCheck::Missing: orv::ShowMessage("Invalid backup file"); return;
        case orv::backup::TBackupFileCheck::NotABackup: orv::ShowMessage("No backup found"); return;
        case orv::backup::TBackupFileCheck::Accepted: break;
        }
        const db::ConnectionParams& p = DbConnection1.params();
        if (ConfirmBox("Please confirm restore database ?\n\nThe tables of " + f + " will overwrite database \"" +
                    p.database + "\" on the source (master) server " + p.host + ":" + std::to_string(p.port) + "."))
            StartRestore();
    });
}
