// Tstart_f: the main window. It owns the three connections, the table lists, the settings
// storage, the archive components, the timers and every control of its five tabs; the other
// windows reach the servers and the settings through the one instance start_f.
#pragma once

#include "ui/datasetmodel.h"
#include "app/settings.h"
#include "app/sqlroutines.h"
#include "ui/tablelistmodel.h"
#include "platform/db/connection.h"
#include "platform/db/dataset.h"
#include "platform/ini/formstorage.h"

#include <QMainWindow>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimer;
class QToolButton;
class QTreeWidget;
class T7zArchiver;
namespace orv::backup {
class TBackupCommand;
class TRestoreCommand;
struct TRestoreResult;
}
namespace orv::ui {
enum class RunningAnswer;
struct ProgressControls;
struct TCommandContext;
struct CommandOutcome;
class TCommandRunner;
class PostedSetRunSink;
}
namespace orv {
struct VisitCopyResult;
}
namespace orv::dump {
class TBaseScript;
enum TErrorAction : uint8_t;
}

class Tstart_f : public QMainWindow {
    Q_OBJECT
public:
    Tstart_f();
    ~Tstart_f() override;

    // The 7-Zip library the archive components load (a test may point it elsewhere).
    static std::string SevenZipLibrary;

    // ---- fields
    int64_t LastUpdateTickcount = 0;
    QStringList tblist;
    bool ZipDone = false;
    std::string ZipFileName;
    std::unique_ptr<QStringList> RestoreList;
    std::string source_server, source_database, source_user, source_password, source_port;
    std::string dest_server, dest_database, dest_user, dest_password, dest_port;
    std::string flocalhostname;
    std::string flocaladdress;  // first IPv4 address of the host name
    // The connection dialog's default password: a setting of the installation.
    std::string defaultPassword;

    // ---- components
    db::Connection DbConnection1;  // source ("master")
    db::Connection DbConnection2;  // destination ("slave")
    db::Connection myconnection1;  // backup and restore
    TSqlRoutines routines{DbConnection1, DbConnection2};
    db::ClientDataSet ClientDataSet1, ClientDataSet2, ClientDataSet3, ClientDataSet4;
    db::ClientDataSet master_cds, slave_cds, backup_cds;
    orv::TDataSetModel* master_ds = nullptr;
    orv::TTableListModel* DataSource1 = nullptr;
    orv::TTableListModel* DataSource2 = nullptr;
    orv::TTableListModel* DataSource3 = nullptr;
    orv::TTableListModel* DataSource4 = nullptr;
    std::unique_ptr<T7zArchiver> Archiver7z1;
    std::unique_ptr<T7zArchiver> Archiver7z2;
    std::unique_ptr<orv::TAppIniStorage> JvAppIniFileStorage1;
    std::unique_ptr<orv::ini::TFormStorage> JvFormStorage1;
    QTimer* Timer_onstart = nullptr;
    QTimer* Timer_firstload = nullptr;
    QTimer* Timer2 = nullptr;
    QTimer* Timer3 = nullptr;
    QTimer* Timer4 = nullptr;

    // ---- controls: top panel and status bar
    QPushButton* Connection = nullptr;
    QPushButton* cxButton1 = nullptr;
    QLabel* source_label = nullptr;
    QLabel* dest_label = nullptr;
    QCheckBox* check_duplicate = nullptr;
    QLabel* StatusPanel0 = nullptr;
    QLabel* StatusPanel1 = nullptr;
    QTabWidget* cxPageControl2 = nullptr;
    // tab 1: tables by set
    QWidget* cxTabSheet5 = nullptr;
    QTabWidget* cxPageControl1 = nullptr;
    QWidget *cxTabSheet1 = nullptr, *cxTabSheet2 = nullptr, *cxTabSheet3 = nullptr, *cxTabSheet4 = nullptr;
    QCheckBox *cxCheckBox1 = nullptr, *cxCheckBox2 = nullptr, *cxCheckBox3 = nullptr, *cxCheckBox4 = nullptr;
    QPushButton *cxButton_1 = nullptr, *cxButton6 = nullptr, *cxButton7 = nullptr, *cxButton5 = nullptr;
    QTableView *cxGrid2 = nullptr, *cxGrid1 = nullptr, *cxGrid3 = nullptr, *cxGrid4 = nullptr;
    QLabel *cxGrid2Footer = nullptr, *cxGrid1Footer = nullptr, *cxGrid3Footer = nullptr, *cxGrid4Footer = nullptr;
    QPlainTextEdit *cxMemo1 = nullptr, *cxMemo2 = nullptr, *cxMemo3 = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QPushButton *cxButton8 = nullptr, *cxButton9 = nullptr;
    QMenu *PopupMenu1 = nullptr, *PopupMenu2 = nullptr, *PopupMenu3 = nullptr, *PopupMenu4 = nullptr;
    QAction *CheckMasterandSlave1 = nullptr, *Start1 = nullptr, *query1 = nullptr;
    QAction *MenuItem1 = nullptr, *Start3 = nullptr, *querylimit1 = nullptr;
    QAction *MenuItem2 = nullptr, *Start2 = nullptr, *querylimit2 = nullptr;
    QAction *MenuItem3 = nullptr, *MenuItem5 = nullptr, *querylimit3 = nullptr, *tooltif1 = nullptr;
    // tab 2: date range
    QWidget* cxTabSheet6 = nullptr;
    QDateEdit *vstdate1 = nullptr, *vstdate2 = nullptr;
    QPushButton* cxButton4 = nullptr;
    QCheckBox* no_duplicate = nullptr;
    QPlainTextEdit* visit_opd_id_log = nullptr;
    QTableView* cxGrid5 = nullptr;
    QLabel* cxGrid5Footer = nullptr;
    QLabel* vstdateCopyLabel = nullptr;       // the copy's visit count
    QProgressBar* vstdateCopyBar = nullptr;   // the copy's progress
    // The date-range copy's closing line in the tab's memo.
    static std::string VisitCopyLine(const orv::VisitCopyResult& r);
    QMenu* PopupMenu_vstdate = nullptr;
    QAction* slave1 = nullptr;
    // tab 3: backup
    QWidget* cxTabSheet7 = nullptr;
    QLineEdit* patchBackupFileName = nullptr;
    QPushButton *Button_startbackup = nullptr, *Button3 = nullptr;
    QPushButton* StopBackupButton = nullptr;  // stops the running backup
    QTreeWidget* ListView1 = nullptr;
    QProgressBar *ProgressBar_0 = nullptr, *ProgressBar_1 = nullptr, *ProgressBar_2 = nullptr, *ProgressBar_3 = nullptr;
    QLabel *Thread_1 = nullptr, *Thread_2 = nullptr, *Thread_3 = nullptr, *StatusLabel = nullptr;
    QProgressBar* TotalPg = nullptr;
    QGroupBox* cxGroupBox1 = nullptr;
    QPlainTextEdit* meSQL = nullptr;
    std::vector<std::string> meSQLLines;  // the script meSQL shows, as its bytes
    QLabel *lbTableName = nullptr, *Label1 = nullptr, *Label2 = nullptr, *Label3 = nullptr, *Label4 = nullptr;
    QCheckBox *cbQuoteNames = nullptr, *cbAddDrop = nullptr;
    QPushButton *cxButton2 = nullptr, *cxButton3 = nullptr;
    // tab 4: restore
    QWidget* cxTabSheet8 = nullptr;
    QLineEdit* BackupFileNameEdit = nullptr;
    QToolButton* BackupFileNameEditButton = nullptr;
    QString BackupFileNameEditInitialDir;
    QPushButton* Button2 = nullptr;
    QTreeWidget* ListView2 = nullptr;
    QProgressBar *ProgressBar3 = nullptr, *ProgressBar4 = nullptr, *ProgressBar6 = nullptr;
    QLabel* StatusLabel2 = nullptr;
    QPushButton* RestoreStopButton = nullptr;  // stops the running restore
    // tab 5: tasks
    QWidget* cxTabSheet9 = nullptr;
    QPushButton* cxButton10 = nullptr;
    // the export window's menu (attached to no control)
    QMenu* PopupMenu_tif = nullptr;
    QAction* copytiftoNAS1 = nullptr;

    // The backup and restore engines (the tabs wire them) and what a test may answer in the
    // program's place: the restore's confirmation and the shell's "open".
    std::unique_ptr<orv::backup::TBackupCommand> BackupCommand;
    std::unique_ptr<orv::backup::TRestoreCommand> RestoreCommand;
    // Empty: a box asks (Yes / No).
    static std::function<bool(const std::string& question)> Confirm;
    static bool ConfirmBox(const std::string& question);
    // A question about a command that runs (closing the window meanwhile): Confirm or a box that
    // closes itself, answered Ended, when `running` turns false while it is up (see
    // orv::ui::AskAboutRunningCommand).
    orv::ui::RunningAnswer AskAboutCommand(const std::string& question, const std::function<bool()>& running);

    // The worker of the long commands (set runs, date-range copy, in-patient clearing), the
    // button that stops the running one, and what a test waits for.
    std::unique_ptr<orv::ui::TCommandRunner> Runner;
    QPushButton* StopButton = nullptr;
    bool CommandRunning() const;
    // Processes events until the command on the worker has ended (at once when none runs).
    void WaitForCommand();
    // ShellOpen answers false when nothing could open the path (no file manager installed).
    static std::function<bool(const std::string& path)> ShellOpen;
    // Opens a folder in the file manager; a line in the log memo says so, naming the folder,
    // when none can.
    void OpenFolder(const std::string& path);
    // Whether a long command that Stop ends runs (a command on the worker, a backup, a restore).
    bool StoppableCommandRunning() const;
    // Stops whichever long command runs (a command on the worker, a backup, a restore) and
    // processes events until it has ended; false when none of them runs.
    bool StopRunningCommand();
    // The archive component's entry event: one row of ListView1 per entry.
    void Archiver7z1Listfile(T7zArchiver* Sender, const std::string& Filename, int64_t Fileindex, int64_t FileSizeU,
                             int64_t FileSizeP, int64_t Fileattr, int64_t Filecrc, const std::string& Filemethod,
                             double FileTime);

    // The links to the two servers ("source", "destination"). A failed connect or a lost link
    // marks one down: the commands that need it are disabled, and refuse to start, until a
    // connect succeeds.
    bool LinkUp(const std::string& role) const;
    // How to connect again, in the words of the window the user is in.
    std::string ReconnectHint() const;

    // The list, grid model and select-all box of set 1..4.
    db::ClientDataSet& SetList(int set);
    orv::TTableListModel* SetModel(int set);

    // The row-count refresh of one set, without the busy guard (the set runs call it at their end).
    void RefreshSetCounts(int set);

    // Restores a window's stored values from the settings file; a value that does not convert is
    // shown in one error box and its control keeps its value.
    void RestoreForm(orv::ini::TFormStorage* storage);

    // The single-table dump's options: the table (and, for the backup, "Add drop" and "Quote
    // Names" as the boxes say) the next dump or restore of cxButton2 / cxButton3 works on.
    void SetOptions(const std::string& tableName);
    void SetOptions_restore(const std::string& tableName);
    // DbDump2's error event (the single-table restore on the destination): a duplicate key is
    // skipped and the restore goes on.
    void DbDump2Error(orv::dump::TBaseScript* Sender, const std::exception& E, const std::string& SQL,
                      orv::dump::TErrorAction& Action);
    // The backup's reports on the backup tab (the engine's threads reach them on the GUI thread).
    void UpdateProgress(int32_t done, int32_t total);
    void Archiver7z1Addfile(const std::string& file, int64_t size);
    void Archiver7z1PreProgress(int64_t maxProgress);
    void Archiver7z1Progress(const std::string& file, int64_t arcPos, int64_t filePos);

signals:
    // A link went down or came back: the secondary windows enable their commands by LinkUp.
    void linksChanged();

public slots:
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void Timer_onstartTimer();
    void Timer_firstloadTimer();
    void ConnectionClick();
    // table lists
    void cxCheckBox1PropertiesChange();
    void cxCheckBox2PropertiesChange();
    void cxCheckBox3PropertiesChange();
    void cxCheckBox4PropertiesChange();
    // row counts
    void CheckMasterandSlave1Click();
    void MenuItem1Click();
    void MenuItem2Click();
    void MenuItem3Click();
    // set runs
    void cxButton1Click();
    void cxButton_1Click();
    void Start1Click();
    void cxButton6Click();
    void Start3Click();
    void cxButton7Click();
    void Start2Click();
    void cxButton5Click();
    void MenuItem5Click();
    void Timer2Timer();
    void Timer3Timer();
    void Timer4Timer();
    void cxButton2Click();
    void cxButton3Click();
    void query1Click();
    void querylimit1Click();
    void querylimit2Click();
    void querylimit3Click();
    void tooltif1Click();
    void cxButton10Click();
    void copytiftoNAS1Click();
    void cxButton4Click();
    void slave1Click();
    void Button_startbackupClick();
    void Button3Click();
    void BackupFileNameEditChange();
    void Button2Click();
    void StopButtonClick();
    void StopBackupButtonClick();
    void RestoreStopButtonClick();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    class BackupSink;
    class RestoreSink;
    // The restore: StartRestore takes the guard and calls Extract7z, which starts the engine; the
    // engine's threads extract and run the dumps and report through the members below.
    void StartRestore();
    void Extract7z(const std::string& ZipFile, const std::string& OutDir);
    void Extract7zThreadBody();  // the extraction has started
    void Extract7zDone(bool ok);
    void RestoreAllSQL(const std::vector<std::string>& files);  // the dumps to run, listed
    void RestoreFileStarted(int i, int total, const std::string& FileName);
    void RestoreFileDone(int i, int done);
    void showRestoring(int total);
    void RestoreFinished(const orv::backup::TRestoreResult& result);
    void unlockBackup();
    void startBackup(std::unique_ptr<os::BusyGuard> guard);
    void listBackupFile();
    int64_t archiveMax_ = 0, archiveFileSize_ = 0;
    std::string dumpTable_;
    bool dumpAddDrop_ = true, dumpQuoteNames_ = true;
    std::unique_ptr<BackupSink> backupSink_;
    std::unique_ptr<RestoreSink> restoreSink_;
    int restoringFiles_ = 0;  // files of the restore started and not yet done
    std::unique_ptr<os::BusyGuard> runGuard_;  // held from a backup's or restore's start to its end
    // By the busy guard's command name, for closing the window while it runs: whether it can be
    // stopped now (not while a box of its own is up), and its stop, which returns once it has ended.
    struct BusyStopper {
        std::function<bool()> canStop;
        std::function<void()> stop;
    };
    std::map<std::string, BusyStopper> busyStoppers_;
    const BusyStopper* stoppableNow() const;  // the running command's, when it can be stopped now
    int restoreBoxes_ = 0;  // boxes of the restore up now (it waits for them)
    std::string unreadableArchive_;  // the archive whose reading problem was said last
    // The form, tab by tab (each tab's file builds and wires it).
    void buildWindow();
    QWidget* buildTopPanel(QWidget* parent);
    QWidget* buildListsTab();
    QWidget* buildSetTab(int set);
    QWidget* buildDateRangeTab();
    QWidget* buildBackupTab();
    QWidget* buildRestoreTab();
    QWidget* buildTasksTab();
    // The controls a run, a copy or the clearing shows its progress on (plain log lines to memo
    // `logMemo`).
    orv::ui::ProgressControls progressControls(int logMemo = 1);
    template <typename F>
    void guardedCommand(const char* command, F&& body);
    template <typename F>
    void workerCommand(const char* command, F&& body);
    using CommandWork = std::function<void(orv::ui::TCommandContext&)>;
    void buildCommandRunner();
    // Runs `work` on the worker holding `guard` until its end; then, on the GUI thread after
    // every report, `after` runs, a stop is told in memo `logMemo` and a failure in the error box.
    void runCommand(std::unique_ptr<os::BusyGuard> guard, std::shared_ptr<orv::ui::PostedSetRunSink> sink, int logMemo,
                    CommandWork work, std::function<void(const orv::ui::CommandOutcome&)> after = {});
    std::shared_ptr<orv::ui::PostedSetRunSink> postedSink(int logMemo = 1);
    void selectAll(int set, QCheckBox* box);
    void singleTableDump(bool backup);
    // DbDump2's error event handed to the single-table dump engine: DbDump2Error.
    std::function<void(orv::dump::TBaseScript*, const std::exception&, const std::string&, orv::dump::TErrorAction&)>
    dumpErrors();
    void searchVisits();
    void copyVisits(std::unique_ptr<os::BusyGuard> guard);
    void clearInpatientTiffs(std::unique_ptr<os::BusyGuard> guard);
    void openToolWindow();
    void openExportWindow();
    void runConnection();
    void openConnection(db::Connection& conn, const std::string& server, const std::string& database,
                        const std::string& user, const std::string& password, const std::string& port, bool unicode);
    void countsCommand(int set, const char* name);
    // A set run under the one-command guard; sets 2 to 4 (and set 1 from its tab) refresh the
    // counts at the end.
    void runSet(int set, bool refreshAfter, const char* command);
    void armTimer(QTimer* timer, const char* command);
    // The table name of set 1's current row (the list's last row after a run walked it).
    std::string currentSetOneTable();
    // The query-limit window for the current table of set 1..4 (nothing for an empty list).
    void openQueryLimit(int set);
    // A start command found another command running: the status bar says which.
    void refuseBusy(const char* command);
    // A command has ended: a refusal shown meanwhile is cleared once nothing runs.
    void commandEnded();
public:
    // A command's name (its control, timer or guard) in the user's words: "set 3", "the backup".
    static std::string CommandWords(const std::string& command);
private:
    bool formShown_ = false;
    bool formSaved_ = false;
    // The links' state (start_links.cpp).
    bool sourceDown_ = false, destDown_ = false;
    std::string LinkLostHint(const std::string& role);
    // Enables each command by the links it needs and disables all while any command runs.
    void UpdateCommands();
    // The top Start's own state (a connect and a run's end turn it on, a run's start off).
    bool startWanted_ = false;
    bool listsLoaded_ = false;
    void StartWanted(bool on);
    // Follows the one-command guard (from the window's making to its end).
    void WatchBusy(bool on);
    // True when the links `command` needs are up; otherwise says which is not and how to connect.
    bool NeedLinks(bool source, bool dest, const char* command);
    void LinkConnected(const std::string& role, bool up);
};

// The one main window (nullptr before it is made and after it is gone).
extern Tstart_f* start_f;

// The program: the application object, the main window, the message loop. Returns the exit code.
int RunOrvTransferDB(int argc, char** argv);
