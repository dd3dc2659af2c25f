// The main window's set runs and single-table dump: the one-command guard's refusal, the runs'
// progress on the window's labels, bar and memos, and the script the dump holds for its restore.
#include "ui/start_u.h"

#include "app/messages.h"
#include "app/rowcount.h"
#include "ui/commandrunner.h"
#include "ui/commandsinks.h"
#include "ui/guibridge.h"
#include "app/setrun.h"
#include "app/tabledump.h"
#include "ui/progresssink.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

orv::ui::ProgressControls Tstart_f::progressControls(int logMemo) {
    orv::ui::ProgressControls c;
    c.tableName = lbTableName;
    c.tablePanel = cxGroupBox1;
    c.page = Label1;
    c.row = Label4;
    c.start = Label2;
    c.finish = Label3;
    c.bar = ProgressBar;
    c.memos[0] = cxMemo1;
    c.memos[1] = cxMemo2;
    c.memos[2] = cxMemo3;
    c.logMemo = logMemo;
    c.startButton = cxButton1;
    return c;
}

void Tstart_f::refuseBusy(const char* command) {
    StatusPanel1->setText(QString("%1 refused: %2 is running").arg(command, QString::fromStdString(os::BusyGuard::current())));
}

void Tstart_f::runSet(int set, bool refreshAfter, const char* command) {
    orv::Guarded([&] {
        auto guard = std::make_unique<os::BusyGuard>(command);
        if (!*guard) return refuseBusy(command);
        // The worker walks a copy of the list; the window's list takes it back at the end (with
        // its counts refreshed and its cursor where the walk left it).
        auto list = std::make_shared<db::ClientDataSet>(SetList(set));
        auto sink = postedSink();
        const orv::SetRunOptions options{set, check_duplicate->isChecked(), refreshAfter};
        const std::vector<std::string> script = meSQLLines;
        const std::string destDb = dest_database;
        runCommand(
            std::move(guard), sink, orv::StartFinishMemo(set),
            [list, sink, options, script, destDb, this](orv::ui::TCommandContext& ctx) {
                orv::SetRunHooks hooks;
                hooks.refreshCounts = [&ctx, list] {
                    orv::TRowCountHooks counts;
                    counts.pump = ctx.checkpoint();
                    orv::RefreshRowCounts(ctx.source, ctx.dest, *list, counts);
                };
                hooks.restoreScript = [&ctx, sink, script, this](const std::string& table) {
                    orv::ui::PostToGui([this, table] { SetOptions_restore(table); });
                    orv::TSingleTableDump dump(ctx.source, ctx.dest, *sink);
                    dump.Restore(table, script);
                };
                orv::TSetRunEngine engine(ctx.routines, *sink, destDb, hooks);
                engine.Run(*list, options);
            },
            [this, set, list](const orv::ui::CommandOutcome&) {
                SetList(set) = *list;
                SetModel(set)->reload();
            });
    });
}

void Tstart_f::armTimer(QTimer* t, const char* command) {
    if (os::BusyGuard::busy()) return refuseBusy(command);
    t->start();
}

// ---------------------------------------------------------------- single-table dump

std::string Tstart_f::currentSetOneTable() {
    if (!ClientDataSet1.active() || ClientDataSet1.isEmpty()) throw db::Error("The table list of set 1 is empty.");
    ClientDataSet1.moveTo(std::min(ClientDataSet1.recNo(), ClientDataSet1.recordCount() - 1));
    return std::string(ClientDataSet1.value("table_name").value_or(""));
}

void Tstart_f::SetOptions(const std::string& tableName) {
    dumpTable_ = tableName;
    dumpAddDrop_ = cbAddDrop->isChecked();
    dumpQuoteNames_ = cbQuoteNames->isChecked();
}

void Tstart_f::SetOptions_restore(const std::string& tableName) { dumpTable_ = tableName; }

void Tstart_f::singleTableDump(bool backup) {
    orv::ui::WindowProgressSink sink(progressControls());
    orv::TSingleTableDump dump(DbConnection1, DbConnection2, sink);
    if (!backup) {
        SetOptions_restore(currentSetOneTable());
        dump.Restore(dumpTable_, meSQLLines);
        return;
    }
    // The script held for the restore is what the backup wrote, also when it failed.
    struct Keep {
        Tstart_f* w;
        orv::TSingleTableDump& d;
        ~Keep() {
            w->meSQLLines = d.BackupLines();
            QStringList shown;
            for (const auto& l : w->meSQLLines) shown << QString::fromUtf8(l.data(), qsizetype(l.size()));
            w->meSQL->setPlainText(shown.join('\n'));
        }
    } keep{this, dump};
    SetOptions(currentSetOneTable());
    dump.Backup(dumpTable_, dumpAddDrop_, dumpQuoteNames_);
}
