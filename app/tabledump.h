// The single-table dump of the main window: one source table written as an SQL script into the
// caller's lines, and such lines run on the destination, through two dump components (one per
// connection) whose progress reaches the caller's sink. A duplicate-key statement of a restore
// is skipped and the restore goes on. GUI thread; no widgets.
#pragma once

#include "app/tablecopy.h"
#include "platform/db/connection.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The dump headers stay out of the window files (their names meet Qt's macros).
namespace orv::dump {
class TDbDump;
class TBaseScript;
enum TErrorAction : uint8_t;
}

namespace orv {

class TSingleTableDump {
public:
    // DbDump2's error event: sender, exception, the failing statement and the action to take.
    using ErrorHandler = std::function<void(dump::TBaseScript* Sender, const std::exception& E, const std::string& SQL,
                                            dump::TErrorAction& Action)>;

    // DbDump2's errors go to `onDbDump2Error` (the main window's DbDump2Error); without one they
    // are answered by AnswerDuplicateKey.
    TSingleTableDump(db::Connection& source, db::Connection& dest, TableCopySink& sink,
                     ErrorHandler onDbDump2Error = {});

    // A row the destination already has (MySQL's duplicate entry, 1062) is skipped: the action
    // becomes eaContinue; any other error keeps the action the component proposes.
    static void AnswerDuplicateKey(const std::exception& E, dump::TErrorAction& Action);
    ~TSingleTableDump();

    // The script of exactly this table (the name handed over as it is, never split or joined);
    // "Add drop" and "Quote Names" as the window's boxes say. Afterwards, also after an error,
    // the progress is 0 and the table label empty.
    std::vector<std::string> Backup(const std::string& tableName, bool addDrop, bool quoteNames);

    // Runs the lines on the destination. Afterwards, also after an error, the progress is 0.
    void Restore(const std::string& tableName, const std::vector<std::string>& lines);

    // What the last backup wrote, also when it failed part-way.
    const std::vector<std::string>& BackupLines() const;

    std::unique_ptr<dump::TDbDump> DbDump1;  // on the source
    std::unique_ptr<dump::TDbDump> DbDump2;  // on the destination

private:
    void showTable(const std::string& name);
    TableCopySink& sink_;
    std::string shown_;
};

}  // namespace orv
