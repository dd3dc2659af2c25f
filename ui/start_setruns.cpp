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
#include <cctype>
#include <map>

// Bundles the window's table labels, bar and three memos for a progress sink; the start control is
// switched through StartWanted.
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
    c.startEnabled = [this](bool on) { StartWanted(on); };
    return c;
}

std::string Tstart_f::CommandWords(const std::string& command) {
    // Several controls and timers map to the same words: "cxButton6", "Start3" and "Timer2" all
    // give "set 2".
    static const std::map<std::string, std::string> words = {
        {"cxButton1", "set 1"}, {"cxButton_1", "set 1"}, {"Start1", "set 1"},
        {"cxButton6", "set 2"}, {"Start3", "set 2"}, {"Timer2", "set 2"},
        {"cxButton7", "set 3"}, {"Start2", "set 3"}, {"Timer3", "set 3"},
        {"cxButton5", "set 4"}, {"MenuItem5", "set 4"}, {"Timer4", "set 4"},
        {"CheckMasterandSlave1", "the row count of set 1"}, {"MenuItem1", "the row count of set 2"},
        {"MenuItem2", "the row count of set 3"}, {"MenuItem3", "the row count of set 4"},
        {"cxButton2", "the table dump"}, {"cxButton3", "the table restore"},
        {"cxButton4", "the visit search"}, {"slave1", "the visit copy"},
        {"tooltif1", "the in-patient TIFF clearing"}, {"cxButton10", "the TIFF-to-PDF tool"},
        {"tool_tif_2_pdf", "the TIFF-to-PDF tool"}, {"copytiftoNAS1", "the export to network storage"},
        {"export_tif_to_nas", "the export to network storage"}, {"query-limit import", "the query-limit copy"},
        {"connection", "the connection"}, {"backup", "the backup"}, {"restore", "the restore"},
        {"select all", "the selection of all tables"},
    };
    auto it = words.find(command);
    if (it != words.end()) return it->second;
    // Unknown names come back as they are, and an empty one becomes "a command", so the result is
    // never empty.
    return command.empty() ? "a command" : command;
}

void Tstart_f::refuseBusy(const char* command) {
    std::string asked = CommandWords(command);
    // Only the first byte is raised, e.g. "set 2 not started: the backup is still running" becomes
    // "Set 2 ..."; the unsigned char cast keeps toupper defined for bytes above 127.
    asked[0] = char(std::toupper(static_cast<unsigned char>(asked[0])));
    StatusPanel1->setText(QString::fromStdString(asked + " not started: " + CommandWords(os::BusyGuard::current()) +
                                                 " is still running"));
}

void Tstart_f::commandEnded() {
    // The status is cleared only when no busy guard is held.
    if (!os::BusyGuard::busy()) StatusPanel1->clear();
}

void Tstart_f::runSet(int set, bool refreshAfter, const char* command) {
    orv::Guarded([&] {
        auto guard = std::make_unique<os::BusyGuard>(command);
        // A refusal returns here, before the links are checked; a failed NeedLinks drops the guard
        // as the lambda returns.
        if (!*guard) return refuseBusy(command);
        if (!NeedLinks(true, true, command)) return;
        // The worker walks a copy of the list; the window's list takes it back at the end (with
        // its counts refreshed and its cursor where the walk left it).
        auto list = std::make_shared<db::ClientDataSet>(SetList(set));
        auto sink = postedSink();
        // These values are read here on the GUI thread and captured by value, so the worker reads
        // no widget or window field for them.
        const orv::SetRunOptions options{set, check_duplicate->isChecked(), refreshAfter};
        const std::vector<std::string> script = meSQLLines;
        const std::string destDb = dest_database;
        const orv::TSingleTableDump::ErrorHandler errors = dumpErrors();
        runCommand(
            std::move(guard), sink, orv::StartFinishMemo(set),
            [list, sink, options, script, destDb, errors, this](orv::ui::TCommandContext& ctx) {
                orv::SetRunHooks hooks;
                hooks.refreshCounts = [&ctx, list] {
                    orv::TRowCountHooks counts;
                    // The row counting is paced through the command context's checkpoint.
                    counts.pump = ctx.checkpoint();
                    orv::RefreshRowCounts(ctx.source, ctx.dest, *list, counts);
                };
                hooks.restoreScript = [&ctx, sink, script, errors, this](const std::string& table) {
                    // dumpTable_ is set by a posted call, which the worker does not wait for,
                    // while the restore goes on with the script copied at the start.
                    orv::ui::PostToGui([this, table] { SetOptions_restore(table); });
                    orv::TSingleTableDump dump(ctx.source, ctx.dest, *sink, errors);
                    dump.Restore(table, script);
                };
                orv::TSetRunEngine engine(ctx.routines, *sink, destDb, hooks);
                engine.Run(*list, options);
            },
            [this, set, list](const orv::ui::CommandOutcome&) {
                // The list is taken back for every outcome, then the model is reloaded to show it.
                SetList(set) = *list;
                SetModel(set)->reload();
            });
    });
}

void Tstart_f::armTimer(QTimer* t, const char* command) {
    // A timer is not started while another command holds the guard; the refusal is shown instead.
    if (os::BusyGuard::busy()) return refuseBusy(command);
    t->start();
}

// ---------------------------------------------------------------- single-table dump

std::string Tstart_f::currentSetOneTable() {
    // An inactive or empty set-1 list throws, so the dump never starts without a table.
    if (!ClientDataSet1.active() || ClientDataSet1.isEmpty()) throw db::Error("The table list of set 1 is empty.");
    // The cursor is capped at recordCount() - 1, so a recNo past the last row lands on the last
    // row.
    ClientDataSet1.moveTo(std::min(ClientDataSet1.recNo(), ClientDataSet1.recordCount() - 1));
    // A missing table_name gives an empty name.
    return std::string(ClientDataSet1.value("table_name").value_or(""));
}

void Tstart_f::SetOptions(const std::string& tableName) {
    dumpTable_ = tableName;
    // The checkbox states are taken once here and used by the backup call below.
    dumpAddDrop_ = cbAddDrop->isChecked();
    dumpQuoteNames_ = cbQuoteNames->isChecked();
}

void Tstart_f::SetOptions_restore(const std::string& tableName) { dumpTable_ = tableName; }

void Tstart_f::DbDump2Error(orv::dump::TBaseScript*, const std::exception& E, const std::string&,
                            orv::dump::TErrorAction& Action) {
    // Every script error is answered by AnswerDuplicateKey setting Action; the sender and SQL are
    // not used.
    orv::TSingleTableDump::AnswerDuplicateKey(E, Action);
}

orv::TSingleTableDump::ErrorHandler Tstart_f::dumpErrors() {
    return [this](orv::dump::TBaseScript* Sender, const std::exception& E, const std::string& SQL,
                  orv::dump::TErrorAction& Action) { DbDump2Error(Sender, E, SQL, Action); };
}

void Tstart_f::singleTableDump(bool backup) {
    orv::ui::WindowProgressSink sink(progressControls());
    orv::TSingleTableDump dump(DbConnection1, DbConnection2, sink, dumpErrors());
    if (!backup) {
        // A restore runs meSQLLines, the script kept from the last backup.
        SetOptions_restore(currentSetOneTable());
        dump.Restore(dumpTable_, meSQLLines);
        return;
    }
    // The script held for the restore is what the backup wrote, also when it failed.
    struct Keep {
        Tstart_f* w;
        orv::TSingleTableDump& d;
        // Keep is declared after dump, so it is destroyed first while d is still valid; the copy
        // runs whether the backup returns or throws.
        ~Keep() {
            w->meSQLLines = d.BackupLines();
            QStringList shown;
            // Each stored line is read as UTF-8 bytes, and the lines are shown joined by newlines.
            for (const auto& l : w->meSQLLines) shown << QString::fromUtf8(l.data(), qsizetype(l.size()));
            w->meSQL->setPlainText(shown.join('\n'));
        }
    } keep{this, dump};
    SetOptions(currentSetOneTable());
    dump.Backup(dumpTable_, dumpAddDrop_, dumpQuoteNames_);
}
