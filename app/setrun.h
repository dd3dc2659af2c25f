// The set runs: every ticked table of one of the four table lists copied from the source to the
// destination, each by its route (generic copy, a document copy of its kind, or its structure
// only), with the start, log and finish lines, the labels and the progress the window shows.
// GUI thread; the window reaches it through a sink. No widgets.
#pragma once

#include "app/sqlroutines.h"
#include "app/tablecopy.h"
#include "platform/db/dataset.h"

#include <cstdint>
#include <functional>
#include <string>

namespace orv {

// What a set run shows, beyond what a table copy shows (TableCopySink: lbTableName, Label1,
// Label4, the progress bar). Log lines go to one of the three log memos.
class SetRunSink : public TableCopySink {
public:
    virtual void memoLine(int memo, const std::string& line) = 0;  // cxMemo1..cxMemo3
    virtual void startLabel(const std::string& text) = 0;          // Label2
    virtual void finishLabel(const std::string& text) = 0;         // Label3
    virtual void startEnabled(bool enabled) = 0;                   // the top "Start" button
    // The table the run works on from now on, shown nowhere (the line of a stop names it).
    virtual void tableStarted(const std::string& /*table*/) {}
    // TableCopySink::log is not used by the runs: their lines arrive through memoLine.
    void log(const std::string& line) override { memoLine(1, line); }
};

struct SetRunHooks {
    // The set's row-count refresh, run after the finish line (sets 2 to 4 always, set 1 when
    // asked).
    std::function<void()> refreshCounts;
    // The single-table restore step of a set-1 table of no known document kind: runs the held
    // script on the destination. Whatever it raises is caught and logged.
    std::function<void(const std::string& tableName)> restoreScript;
    // The current local time as "hh:nn:ss" (tests fix it).
    std::function<std::string()> clock;
};

struct SetRunOptions {
    int set = 1;                 // 1..4
    bool checkDuplicate = true;  // set 1's "skip existing records" box
    bool refreshAfter = false;   // set 1 started from its tab button
};

struct SetRunResult {
    int ticked = 0;
    int generic = 0;        // tables copied generically (the counter of the log lines)
    int documents = 0;      // document tables copied
    int namedLikeDocuments = 0;  // copied generically though their names suggested document tables
    int views = 0;          // views of the list, left out
    bool finished = false;  // the finish line was written
};

// The memo of the start and finish lines of a set (1 -> cxMemo1, 2 -> cxMemo2, 3 and 4 -> cxMemo3).
int StartFinishMemo(int set);

// The line that says a view of the list was left out.
std::string ViewLine(const std::string& tableName);

class TSetRunEngine {
public:
    TSetRunEngine(TSqlRoutines& routines, SetRunSink& sink, std::string destDatabase, SetRunHooks hooks = {},
                  CopyLimits limits = {});

    // Runs one set over its list, from the first row to the end (the list is left after its last
    // row). An error ends the run at once: a log line names the table that failed, no finish
    // line is written, the top button stays disabled, and the error is raised to the caller.
    SetRunResult Run(db::ClientDataSet& list, const SetRunOptions& options);

private:
    std::string now() const;
    TSqlRoutines& routines_;
    SetRunSink& sink_;
    std::string destDatabase_;
    SetRunHooks hooks_;
    CopyLimits limits_;
};

}  // namespace orv
