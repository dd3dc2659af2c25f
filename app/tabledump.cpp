/*
 * Drives two dump components, one per connection: Backup turns one source table into SQL lines and
 * Restore runs such lines on the destination. Both report progress to the shared sink, and a local
 * guard resets it whether the call returns or throws.
 */
#include "app/tabledump.h"

#include "dump/dbdump.h"
#include "platform/db/error.h"

namespace orv {

TSingleTableDump::TSingleTableDump(db::Connection& source, db::Connection& dest, TableCopySink& sink,
                                   ErrorHandler onDbDump2Error)
    : DbDump1(std::make_unique<dump::TDbDump>()), DbDump2(std::make_unique<dump::TDbDump>()), sink_(sink) {
    DbDump1->SetConnection(&source);
    DbDump2->SetConnection(&dest);
    // Backup progress also names the object being dumped; showTable passes the name on only when
    // it differs from the last one shown.
    auto backupProgress = [this](dump::TBaseDump*, const std::string& object, int, int, int percent) {
        showTable(object);
        sink_.progressPosition(percent);
    };
    auto restoreProgress = [this](dump::TBaseDump*, int percent) { sink_.progressPosition(percent); };
    DbDump1->OnBackupProgress = backupProgress;
    DbDump1->OnRestoreProgress = restoreProgress;
    DbDump2->OnBackupProgress = backupProgress;
    DbDump2->OnRestoreProgress = restoreProgress;
    // Without a caller's handler, errors with code 1062 are answered with eaContinue and all
    // others keep the action the component proposes.
    if (onDbDump2Error)
        DbDump2->OnError = std::move(onDbDump2Error);
    else
        DbDump2->OnError = [](dump::TBaseScript*, const std::exception& e, const std::string&,
                              dump::TErrorAction& action) { AnswerDuplicateKey(e, action); };
}

void TSingleTableDump::AnswerDuplicateKey(const std::exception& E, dump::TErrorAction& Action) {
    // An exception that is not a db::Error leaves the action untouched.
    if (auto* d = dynamic_cast<const db::Error*>(&E); d && d->code() == 1062) Action = dump::eaContinue;
}

TSingleTableDump::~TSingleTableDump() = default;

const std::vector<std::string>& TSingleTableDump::BackupLines() const { return DbDump1->SQL(); }

void TSingleTableDump::showTable(const std::string& name) {
    if (name == shown_) return;
    shown_ = name;
    sink_.tableName(name);
}

std::vector<std::string> TSingleTableDump::Backup(const std::string& tableName, bool addDrop, bool quoteNames) {
    DbDump1->SetTableNameList({tableName});
    DbDump1->Options().AddDrop = addDrop;
    DbDump1->Options().QuoteNames = quoteNames;
    sink_.progressMax(100);
    // Its destructor runs on return and on exception alike, so the progress goes to 0 and the
    // table label to empty either way.
    struct After {
        TSingleTableDump* d;
        ~After() {
            d->sink_.progressPosition(0);
            d->showTable("");
        }
    } after{this};
    // Cleared first so that the returned lines and BackupLines hold only this table's script.
    DbDump1->SQL().clear();
    DbDump1->Backup();
    return DbDump1->SQL();
}

void TSingleTableDump::Restore(const std::string& tableName, const std::vector<std::string>& lines) {
    DbDump2->SetTableNameList({tableName});
    sink_.progressMax(100);
    sink_.progressPosition(0);
    showTable("");
    DbDump2->SQL().clear();
    DbDump2->SetSQL(lines);
    struct After {
        TableCopySink& s;
        ~After() { s.progressPosition(0); }
    } after{sink_};
    DbDump2->Restore();
}

}  // namespace orv
