// The main window's backup tab: the archive name, the archive's list, the workers' bars and the
// single-table dump's group; the backup engine's reports shown on them.
#include "ui/start_u.h"

#include "app/messages.h"
#include "backup/Archiver7z.h"
#include "backup/backupcommand.h"
#include "backup/restorecommand.h"
#include "ui/formbuild.h"
#include "ui/start_reports.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

using namespace orv::ui;

QWidget* Tstart_f::buildBackupTab() {
    // Builds the backup tab. It holds the archive name row, the archive list, the overall bar and
    // status, and the current-table group. That group has three worker rows, the dump options, and
    // the Backup and Restore buttons, which start disabled.
    cxTabSheet7 = named(new QWidget, "cxTabSheet7");
    auto* v = new QVBoxLayout(cxTabSheet7);
    auto* row = new QHBoxLayout;
    patchBackupFileName = named(new QLineEdit(cxTabSheet7), "patchBackupFileName");
    Button_startbackup = button(cxTabSheet7, "Button_startbackup", "สำรอง");
    Button3 = button(cxTabSheet7, "Button3", "เปิด Folder");
    // Stop starts disabled; startBackup enables it and unlockBackup disables it again.
    StopBackupButton = button(cxTabSheet7, "StopBackupButton", "Stop", false);
    StopBackupButton->setToolTip("Stops the running backup; the earlier archive stays as it was");
    row->addWidget(patchBackupFileName, 1);
    row->addWidget(Button_startbackup);
    row->addWidget(StopBackupButton);
    row->addWidget(Button3);
    v->addLayout(row);
    ListView1 = named(new QTreeWidget(cxTabSheet7), "ListView1");
    ListView1->setRootIsDecorated(false);
    ListView1->setHeaderLabels({"Filename", "Dir", "Attr", "FS Packed", "FS Unpacked", "CRC", "Method", "ID", "Date-Time"});
    ListView1->header()->setSectionResizeMode(QHeaderView::ResizeToContents);  // columns fit their contents
    v->addWidget(ListView1, 1);
    ProgressBar_0 = named(new QProgressBar(cxTabSheet7), "ProgressBar_0");
    StatusLabel = label(cxTabSheet7, "StatusLabel", "");
    TotalPg = named(new QProgressBar(cxTabSheet7), "TotalPg");
    v->addWidget(ProgressBar_0);
    auto* st = new QHBoxLayout;
    st->addWidget(StatusLabel, 1);
    st->addWidget(TotalPg);
    v->addLayout(st);

    // The group's hidden meSQL and its labels are cleared by startBackup for each backup.
    cxGroupBox1 = named(new QGroupBox("Table progress Current table :", cxTabSheet7), "cxGroupBox1");
    auto* gv = new QVBoxLayout(cxGroupBox1);
    meSQL = named(new QPlainTextEdit(cxGroupBox1), "meSQL");
    meSQL->setVisible(false);
    gv->addWidget(meSQL);
    auto* labels = new QWidget(cxGroupBox1);
    auto* lh = new QHBoxLayout(labels);
    lh->setContentsMargins(0, 0, 0, 0);
    lbTableName = label(labels, "lbTableName", "");
    Label1 = label(labels, "Label1", "");
    Label2 = label(labels, "Label2", "");
    Label3 = label(labels, "Label3", "");
    Label4 = label(labels, "Label4", "");
    for (QLabel* l : {lbTableName, Label1, Label2, Label3, Label4}) lh->addWidget(l);
    lh->addStretch();
    gv->addWidget(labels);
    // The four arrays are parallel: index i names Thread_i+1 and ProgressBar_i+1 and points at the
    // member each one is stored in.
    const char* threadNames[] = {"Thread_1", "Thread_2", "Thread_3"};
    const char* barNames[] = {"ProgressBar_1", "ProgressBar_2", "ProgressBar_3"};
    QLabel** threads[] = {&Thread_1, &Thread_2, &Thread_3};
    QProgressBar** bars[] = {&ProgressBar_1, &ProgressBar_2, &ProgressBar_3};
    for (int i = 0; i < 3; ++i) {
        auto* r = new QHBoxLayout;
        *threads[i] = label(cxGroupBox1, threadNames[i], "");
        *bars[i] = named(new QProgressBar(cxGroupBox1), barNames[i]);
        r->addWidget(*threads[i], 1);
        r->addWidget(*bars[i], 2);
        gv->addLayout(r);
    }
    auto* opts = new QHBoxLayout;
    cbQuoteNames = named(new QCheckBox("Quote Names", cxGroupBox1), "cbQuoteNames");
    cbAddDrop = named(new QCheckBox("Add drop", cxGroupBox1), "cbAddDrop");
    cbQuoteNames->setChecked(true);
    cbAddDrop->setChecked(true);
    cxButton2 = button(cxGroupBox1, "cxButton2", "Backup", false);
    cxButton3 = button(cxGroupBox1, "cxButton3", "Restore", false);
    opts->addWidget(cbQuoteNames);
    opts->addWidget(cbAddDrop);
    opts->addStretch();
    opts->addWidget(cxButton2);
    opts->addWidget(cxButton3);
    gv->addLayout(opts);
    v->addWidget(cxGroupBox1);
    connect(Button_startbackup, &QPushButton::clicked, this, &Tstart_f::Button_startbackupClick);
    connect(Button3, &QPushButton::clicked, this, &Tstart_f::Button3Click);
    connect(StopBackupButton, &QPushButton::clicked, this, &Tstart_f::StopBackupButtonClick);
    // Closing the window while a backup runs stops it first (when the user agrees).
    busyStoppers_["backup"] = {[this] { return BackupCommand && BackupCommand->Running(); },
                               [this] {
                                   BackupCommand->Stop();
                                   // Its reports (the last is its end) run here meanwhile.
                                   while (BackupCommand->Running()) {
                                       // Running() is polled between turns of draining posts and
                                       // processing events for at most 20 ms each; Wait follows
                                       // only once it is false.
                                       DrainGuiPosts();
                                       QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                                   }
                                   BackupCommand->Wait();
                               }};
    connect(cxButton2, &QPushButton::clicked, this, &Tstart_f::cxButton2Click);
    connect(cxButton3, &QPushButton::clicked, this, &Tstart_f::cxButton3Click);
    return cxTabSheet7;
}

void Tstart_f::UpdateProgress(int32_t done, int32_t total) {
    // Takes 32-bit counts as they are, without setBar's scaling. The label shows them as done /
    // total, for example 3 / 10.
    ProgressBar_0->setMaximum(total);
    ProgressBar_0->setValue(done);
    StatusLabel->setText(QString("%1 / %2").arg(done).arg(total));
    // repaint draws the bar at once instead of at the next paint event.
    ProgressBar_0->repaint();
}

void Tstart_f::Archiver7z1PreProgress(int64_t maxProgress) {
    // The archive's total is kept for Archiver7z1Progress, which reports positions only.
    archiveMax_ = maxProgress;
    setBar(TotalPg, 0, maxProgress);
}

void Tstart_f::Archiver7z1Addfile(const std::string& file, int64_t size) {
    // Likewise the current file's size, which is the file bar's maximum until the next file
    // begins.
    archiveFileSize_ = size;
    StatusLabel->setText(QString::fromStdString("begin zip file = " + file));
    setBar(ProgressBar, 0, size);
}

void Tstart_f::Archiver7z1Progress(const std::string&, int64_t arcPos, int64_t filePos) {
    setBar(TotalPg, arcPos, archiveMax_);
    setBar(ProgressBar, filePos, archiveFileSize_);
}

void Tstart_f::StopBackupButtonClick() {
    orv::Guarded([&] {
        // This only asks for the stop; nothing here waits for the backup to end.
        if (BackupCommand) BackupCommand->Stop();
    });
}

void Tstart_f::unlockBackup() {
    StopBackupButton->setEnabled(false);
    patchBackupFileName->setReadOnly(false);
    Button_startbackup->setEnabled(true);
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    // Releasing the guard frees the busy state before commandEnded runs.
    runGuard_.reset();
    commandEnded();
}

void Tstart_f::startBackup(std::unique_ptr<os::BusyGuard> guard) {
    ListView1->clear();
    patchBackupFileName->setReadOnly(true);
    Button_startbackup->setEnabled(false);
    ProgressBar_0->setValue(0);
    // The worker bars get a 0..100 range back, whatever an earlier run set.
    for (QProgressBar* b : {ProgressBar_1, ProgressBar_2, ProgressBar_3}) {
        b->setRange(0, 100);
        b->setValue(0);
    }
    TotalPg->setValue(0);
    // The current-table panel shows this backup's workers only (not a set run's last table).
    for (QLabel* l : {lbTableName, Label1, Label2, Label3, Label4, Thread_1, Thread_2, Thread_3}) l->clear();
    meSQL->clear();
    StopBackupButton->setEnabled(true);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    runGuard_ = std::move(guard);
    try {
        // The sink and the command are made on first use and kept for later backups.
        if (!backupSink_) backupSink_ = std::make_unique<BackupSink>(*this);
        if (!BackupCommand) BackupCommand = std::make_unique<orv::backup::TBackupCommand>(*Archiver7z1, *backupSink_);
        orv::backup::TBackupSettings st;
        st.source = DbConnection1.params();
        // The copy of the source params carries the role "source".
        st.source.role = "source";
        st.zipFileName = ZipFileName;
        st.tempDir = os::privateTempDir();
        st.computer = flocalhostname + " [auto]";
        st.dumper = orv::backup::MakeDbDumper;
        const auto slash = ZipFileName.rfind('/');
        // The folder part of the archive name, up to the last slash, is created first; a name
        // without a slash makes no folder.
        if (slash != std::string::npos) orv::backup::MakePrivateFolder(ZipFileName.substr(0, slash));
        BackupCommand->Start(st, myconnection1);
    } catch (...) {
        // Any failure while starting undoes the locking above (buttons, cursor, guard) before the
        // error goes on to the caller.
        unlockBackup();
        throw;
    }
}

void Tstart_f::listBackupFile() {
    // The archive component is not re-entered while a backup packs or a restore runs.
    if (os::BusyGuard::busy()) return;
    const std::string f = BackupFileNameEdit->text().toStdString();
    // A missing file lists nothing; any other check result goes on to the listing.
    if (orv::backup::CheckBackupFile(f) == orv::backup::TBackupFileCheck::Missing) return;
    Archiver7z1->SZFileName = f;
    // The callback forwards each entry to Archiver7z1Listfile, which adds one row to ListView1.
    Archiver7z1->OnListfile = [this](T7zArchiver* s, const std::string& n, int64_t i, int64_t u, int64_t pk,
                                     int64_t a, int64_t c, const std::string& m, double t) {
        Archiver7z1Listfile(s, n, i, u, pk, a, c, m, t);
    };
    // Label1 shows the number List returns.
    Label1->setText(QString::number(Archiver7z1->List()));
}

void Tstart_f::Archiver7z1Listfile(T7zArchiver*, const std::string& Filename, int64_t Fileindex, int64_t FileSizeU,
                                   int64_t FileSizeP, int64_t Fileattr, int64_t Filecrc, const std::string& Filemethod,
                                   double FileTime) {
    // An entry with attribute value 16 gets no row; a message box shows instead.
    if (Fileattr == 16) {
        orv::ShowMessage("false");
        return;
    }
    // Splits at the last slash: "db/a.sql" gives the name "a.sql" and the dir "db". A name without
    // a slash keeps the whole name and an empty dir.
    const auto slash = Filename.rfind('/');
    // The row is parented to ListView1, which owns it.
    auto* row = new QTreeWidgetItem(ListView1);
    // Each value under its own header: Filename, Dir, Attr, FS Packed, FS Unpacked, CRC, Method, ID, Date-Time.
    row->setText(0, QString::fromStdString(slash == std::string::npos ? Filename : Filename.substr(slash + 1)));
    row->setText(1, QString::fromStdString(slash == std::string::npos ? std::string() : Filename.substr(0, slash)));
    row->setText(2, QString::number(Fileattr));
    row->setText(3, QString::number(FileSizeP));
    row->setText(4, QString::number(FileSizeU));
    // Shows the CRC as eight upper-case hex digits of its low 32 bits, zero-padded: 0x1a2b shows
    // as 00001A2B.
    row->setText(5, QString("%1").arg(quint32(Filecrc), 8, 16, QChar('0')).toUpper());
    row->setText(6, QString::fromStdString(Filemethod));
    row->setText(7, QString::number(Fileindex));
    // FileTime counts days, fractions included, from this epoch. A value of 1.5 adds 129,600,000
    // ms, a day and a half, and the result shows in the locale's short format.
    const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0));
    row->setText(8, QLocale().toString(epoch.addMSecs(qint64(FileTime * 86400000.0)), QLocale::ShortFormat));
}
