// The main window's sinks for the backup and restore engines. The engines report from their own
// threads: each report runs on the GUI thread (RunOnGui) while the engine waits.
#pragma once

#include "app/backuplog.h"
#include "app/messages.h"
#include "backup/backupcommand.h"
#include "backup/restorecommand.h"
#include "ui/formbuild.h"
#include "ui/guibridge.h"
#include "ui/start_u.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>

using orv::ui::RunOnGui;

// The engine reports from its own threads: each report runs on the GUI thread while it waits.
class Tstart_f::BackupSink final : public orv::backup::TBackupSink {
public:
    // Holds the window by reference; every report below reaches the window's widgets and
    // connection through it.
    explicit BackupSink(Tstart_f& w) : w(w) {}
    void UpdateThreadStatus(int i, const std::string& table, int percent) override {
        // The lambdas capture the arguments by reference, which holds only because the engine
        // thread waits until the GUI thread has run them.
        RunOnGui(&w, [&] {
            QProgressBar* bars[] = {w.ProgressBar_1, w.ProgressBar_2, w.ProgressBar_3};
            QLabel* labels[] = {w.Thread_1, w.Thread_2, w.Thread_3};
            // Thread numbers are 1-based: i = 2 updates ProgressBar_2 and Thread_2, while any i
            // outside 1..3, such as 0 or 4, changes nothing.
            if (i < 1 || i > 3) return;
            bars[i - 1]->setValue(percent);
            labels[i - 1]->setText(QString::fromStdString("Table: " + table));
        });
    }
    void UpdateProgress(int32_t done, int32_t total) override {
        RunOnGui(&w, [&] { w.UpdateProgress(done, total); });
    }
    void WorkerFailed(const std::string&, const std::string&) override {}  // told by Finished
    void PreProgress(int64_t m) override {
        RunOnGui(&w, [&] { w.Archiver7z1PreProgress(m); });
    }
    void AddFile(const std::string& f, int64_t size) override {
        RunOnGui(&w, [&] { w.Archiver7z1Addfile(f, size); });
    }
    void Progress(const std::string& f, int64_t arc, int64_t file) override {
        RunOnGui(&w, [&] { w.Archiver7z1Progress(f, arc, file); });
    }
    void Status(const std::string& text) override {
        RunOnGui(&w, [&] { w.StatusLabel->setText(QString::fromStdString(text)); });
    }
    void WriteLogRow(const std::string& computer, const std::string& zip) override {
        // The log row goes through the window's DbConnection1 on the GUI thread, so the engine's
        // threads do not use that connection for it.
        RunOnGui(&w, [&] { orv::WriteBackupLogRow(w.DbConnection1, computer, zip); });
    }
    void Log(const std::string& line) override {
        RunOnGui(&w, [&] { w.cxMemo1->appendPlainText(QString::fromStdString(line)); });
    }
    void Finished(const orv::backup::TBackupResult& r) override {
        RunOnGui(&w, [&] {
            // Unlocking comes first, so the backup controls are freed for every kind, including
            // the Stopped and Failed paths that return early.
            w.unlockBackup();
            // A stop shows its message in the status and the memo, with no message box.
            if (r.kind == orv::backup::TBackupResult::Stopped) {
                w.StatusLabel->setText(QString::fromStdString(r.message));
                w.cxMemo1->appendPlainText(QString::fromStdString(r.message));
                return;
            }
            if (r.kind == orv::backup::TBackupResult::Failed) {
                // A failure shows one error box built by FailureText for the "source" connection,
                // with lostLink passed along.
                os::showError(orv::FailureText(r.message, r.lostLink, "source"));
                return;
            }
            // Only Done moves the five bars to their end and opens the result folder; any other
            // kind that reaches here only shows the message.
            if (r.kind == orv::backup::TBackupResult::Done)
                for (QProgressBar* b : {w.ProgressBar_1, w.ProgressBar_2, w.ProgressBar_3, w.TotalPg, w.ProgressBar})
                    orv::ui::restBarAtEnd(b);
            orv::ShowMessage(r.message);
            if (r.kind == orv::backup::TBackupResult::Done) w.OpenFolder(r.folder);
        });
    }
    Tstart_f& w;
};

// Each report of the engine runs on the GUI thread while the engine waits.
class Tstart_f::RestoreSink final : public orv::backup::TRestoreSink {
public:
    explicit RestoreSink(Tstart_f& w) : w(w) {}
    void ExtractStarted() override { RunOnGui(&w, [&] { w.Extract7zThreadBody(); }); }
    // The engine's text is dropped: the status shows either its own success text or
    // kExtractFailed.
    void ExtractDone(bool ok, const std::string&) override { RunOnGui(&w, [&] { w.Extract7zDone(ok); }); }
    // The listing rebuilds the rows and the file bar, so the indexes in the later file reports
    // match the rows in the engine's order.
    void FilesListed(const std::vector<std::string>& files) override { RunOnGui(&w, [&] { w.RestoreAllSQL(files); }); }
    void RestoreFileStarted(int i, int total, const std::string& f) override {
        RunOnGui(&w, [&] { w.RestoreFileStarted(i, total, f); });
    }
    // The total is dropped; RestoreFileDone reads it back from ProgressBar3's maximum.
    void RestoreFileDone(int i, int done, int) override { RunOnGui(&w, [&] { w.RestoreFileDone(i, done); }); }
    void StatementRefused(const std::string&, const std::string& message) override {
        RunOnGui(&w, [&] {  // the restore waits until the box is closed
            // While this count is above zero, the "restore" stopper's condition is false, so
            // closing the window does not stop a restore whose thread waits on this box.
            ++w.restoreBoxes_;
            os::showError(message);
            --w.restoreBoxes_;
        });
    }
    void Finished(const orv::backup::TRestoreResult& r) override { RunOnGui(&w, [&] { w.RestoreFinished(r); }); }
    Tstart_f& w;
};
