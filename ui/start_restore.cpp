// The main window's restore tab: the archive to restore, its files' list and the three bars; the
// restore engine extracts and runs the dumps on its threads and reports here.
#include "ui/start_u.h"

#include "app/messages.h"
#include "backup/restorecommand.h"
#include "ui/formbuild.h"
#include "ui/start_reports.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

using namespace orv::ui;

namespace {
void marquee(QProgressBar* bar, bool on) {
    // A 0..0 range makes Qt show a busy indicator with no value; turning it off restores 0..100
    // but leaves the value to the caller.
    if (on) bar->setRange(0, 0);
    else bar->setRange(0, 100);
}
}  // namespace

QWidget* Tstart_f::buildRestoreTab() {
    cxTabSheet8 = named(new QWidget, "cxTabSheet8");
    auto* v = new QVBoxLayout(cxTabSheet8);
    auto* row = new QHBoxLayout;
    BackupFileNameEdit = named(new QLineEdit(cxTabSheet8), "BackupFileNameEdit");
    BackupFileNameEditButton = named(new QToolButton(cxTabSheet8), "BackupFileNameEditButton");
    BackupFileNameEditButton->setText("...");
    Button2 = button(cxTabSheet8, "Button2", "Check ไฟล์และนำเข้า");
    row->addWidget(BackupFileNameEdit, 1);
    row->addWidget(BackupFileNameEditButton);
    row->addWidget(Button2);
    v->addLayout(row);
    ListView2 = named(new QTreeWidget(cxTabSheet8), "ListView2");
    ListView2->setRootIsDecorated(false);
    ListView2->setHeaderLabels({"Filename", "สถานะ"});
    ListView2->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);  // whole file names
    v->addWidget(ListView2, 1);
    ProgressBar4 = named(new QProgressBar(cxTabSheet8), "ProgressBar4");
    ProgressBar3 = named(new QProgressBar(cxTabSheet8), "ProgressBar3");
    ProgressBar6 = named(new QProgressBar(cxTabSheet8), "ProgressBar6");
    StatusLabel2 = label(cxTabSheet8, "StatusLabel2", "");
    // Top to bottom: the extraction bar, the file-count bar, the current-file bar, then the
    // status.
    for (QWidget* w : std::initializer_list<QWidget*>{ProgressBar4, ProgressBar3, ProgressBar6, StatusLabel2})
        v->addWidget(w);
    RestoreStopButton = button(cxTabSheet8, "RestoreStopButton", "Stop");
    RestoreStopButton->setToolTip("Stops the restore after the statements it is running");
    // The button is enabled only from StartRestore until RestoreFinished or a failed start.
    RestoreStopButton->setEnabled(false);
    v->addWidget(RestoreStopButton, 0, Qt::AlignLeft);
    connect(RestoreStopButton, &QPushButton::clicked, this, &Tstart_f::RestoreStopButtonClick);
    // Closing the window while a restore runs stops it first (when the user agrees).
    busyStoppers_["restore"] = {[this] { return RestoreCommand && RestoreCommand->Running() && restoreBoxes_ == 0; },
                                [this] {
                                    // The loop keeps processing events because the engine's
                                    // reports wait on the GUI thread; RestoreFinished resets
                                    // runGuard_ there, which ends the loop even if Running stays
                                    // true.
                                    RestoreCommand->Stop();
                                    while (runGuard_ && RestoreCommand->Running()) {
                                        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                                        QThread::msleep(2);
                                    }
                                    // One more pass handles the events left when the loop ends.
                                    QCoreApplication::processEvents();
                                }};
    connect(BackupFileNameEditButton, &QToolButton::clicked, this, [this] {
        orv::Guarded([&] {
            QString f = QFileDialog::getOpenFileName(this, QString(), BackupFileNameEditInitialDir,
                                                     "7zip files (*.7z);;zip files (*.zip)");
            // A cancelled dialog returns an empty name and leaves the edit as it was.
            if (!f.isEmpty()) BackupFileNameEdit->setText(f);
        });
    });
    connect(Button2, &QPushButton::clicked, this, &Tstart_f::Button2Click);
    connect(BackupFileNameEdit, &QLineEdit::textChanged, this, &Tstart_f::BackupFileNameEditChange);
    return cxTabSheet8;
}

void Tstart_f::RestoreStopButtonClick() {
    orv::Guarded([&] {
        // Clicks when no restore runs do nothing; the outcome of a stop arrives later through
        // RestoreFinished.
        if (!RestoreCommand || !RestoreCommand->Running()) return;
        RestoreStopButton->setEnabled(false);
        StatusLabel2->setText("Stopping the restore...");
        RestoreCommand->Stop();
    });
}

void Tstart_f::StartRestore() {
    // The guard named "restore" is false while another command holds the busy guard; the start
    // then returns without a message.
    auto guard = std::make_unique<os::BusyGuard>("restore");
    if (!*guard) return;
    // runGuard_ keeps the guard for the whole run; RestoreFinished releases it.
    runGuard_ = std::move(guard);
    // Nothing of the previous run stays: its rows, its bars, its status.
    ListView2->clear();
    RestoreList->clear();
    restoringFiles_ = 0;
    for (QProgressBar* bar : {ProgressBar3, ProgressBar4, ProgressBar6}) {
        marquee(bar, false);
        bar->setValue(0);
    }
    StatusLabel2->clear();
    RestoreStopButton->setEnabled(true);
    try {
        Extract7z(BackupFileNameEdit->text().toStdString(), os::privateTempDir());
    } catch (...) {
        runGuard_.reset();
        RestoreStopButton->setEnabled(false);
        throw;
    }
}

void Tstart_f::Extract7z(const std::string& ZipFile, const std::string& OutDir) {
    // The sink and command are made on the first restore and reused; the command takes a reference
    // to *restoreSink_, so the sink must exist first.
    if (!restoreSink_) restoreSink_ = std::make_unique<RestoreSink>(*this);
    if (!RestoreCommand) RestoreCommand = std::make_unique<orv::backup::TRestoreCommand>(*restoreSink_);
    orv::backup::TRestoreSettings st;
    st.source = DbConnection1.params();
    // The restore targets DbConnection1's parameters under the role "source", the same word
    // RestoreFinished passes to FailureText.
    st.source.role = "source";
    st.archive = ZipFile;
    st.tempDir = OutDir;
    st.refusedLog = os::joinPath(os::backupDir(), "restore_refused.log");
    RestoreCommand->Start(st, myconnection1);
}

void Tstart_f::Extract7zThreadBody() {
    // The extraction's length is unknown, so the bar stays busy until Extract7zDone.
    marquee(ProgressBar4, true);
    StatusLabel2->setText("Extracting...");
}

void Tstart_f::Extract7zDone(bool ok) {
    marquee(ProgressBar4, false);
    ProgressBar4->setValue(100);
    StatusLabel2->setText(ok ? "Extract completed" : orv::backup::kExtractFailed);
}

void Tstart_f::RestoreAllSQL(const std::vector<std::string>& files) {
    ListView2->clear();
    RestoreList->clear();
    // Rows are appended in the listed order, so the engine's file index i is row i of ListView2.
    for (const auto& f : files) {
        RestoreList->append(QString::fromStdString(f));
        new QTreeWidgetItem(ListView2, {QString::fromStdString(f), "Waiting"});
    }
    restoringFiles_ = 0;
    // The bar counts files: for 5 files its range is 0..5 and each RestoreFileDone sets the number
    // done.
    ProgressBar3->setRange(0, int(files.size()));
    ProgressBar3->setValue(0);
}

// The status counts the files done, the one now named included, and ends at the total; with
// several files at once it names the last one started that still runs.
void Tstart_f::showRestoring(int total) {
    QString name;
    // The search runs from the last row up, so among several running files the highest index wins;
    // when none runs, the current row's name is used.
    for (int k = ListView2->topLevelItemCount() - 1; k >= 0 && name.isEmpty(); --k)
        if (ListView2->topLevelItem(k)->text(1) == "Restoring...") name = ListView2->topLevelItem(k)->text(0);
    if (name.isEmpty() && ListView2->currentItem()) name = ListView2->currentItem()->text(0);
    // With 2 of 5 files done the status shows "(3/5)"; with all 5 done, min(6, 5) keeps it at
    // "(5/5)".
    const int shown = std::min(ProgressBar3->value() + 1, total);
    StatusLabel2->setText("Restoring: " + name + " (" + QString::number(shown) + "/" + QString::number(total) + ")");
}

void Tstart_f::RestoreFileStarted(int i, int total, const std::string&) {
    // An index with no row gives null: the row is left alone, but the status and the counter still
    // move.
    if (QTreeWidgetItem* row = ListView2->topLevelItem(i)) {
        row->setText(1, "Restoring...");
        ListView2->setCurrentItem(row);
        ListView2->scrollToItem(row);
    }
    showRestoring(total);
    marquee(ProgressBar6, true);
    // restoringFiles_ counts files started and not yet done.
    ++restoringFiles_;
}

void Tstart_f::RestoreFileDone(int i, int done) {
    if (QTreeWidgetItem* row = ListView2->topLevelItem(i)) row->setText(1, "Done");
    // done is the engine's count of finished files, set as is rather than added to.
    ProgressBar3->setValue(done);
    showRestoring(ProgressBar3->maximum());
    // Several files run at once: the bar of the current file moves while any of them runs.
    if (--restoringFiles_ > 0) return;
    marquee(ProgressBar6, false);
    ProgressBar6->setValue(100);
}

void Tstart_f::RestoreFinished(const orv::backup::TRestoreResult& r) {
    // The guard goes first, so commandEnded sees no busy command and clears StatusPanel1; it also
    // ends the stopper's wait loop.
    runGuard_.reset();
    RestoreStopButton->setEnabled(false);
    commandEnded();
    marquee(ProgressBar4, false);
    marquee(ProgressBar6, false);
    if (r.ok) {
        orv::ShowMessage(r.message);
        return;
    }
    if (r.stopped) {
        // stoppedIn holds the rows that were running at the stop; indexes without a row are
        // skipped.
        for (int i : r.stoppedIn)
            if (QTreeWidgetItem* row = ListView2->topLevelItem(i)) row->setText(1, "Stopped");
        StatusLabel2->setText("Stopped");
        orv::ShowMessage(r.message);
        return;
    }
    // A failedIndex without a row marks nothing, but the error box is still shown.
    if (QTreeWidgetItem* row = ListView2->topLevelItem(r.failedIndex)) row->setText(1, "Failed");
    os::showError(orv::FailureText(r.message, r.lostLink, "source"));
}
