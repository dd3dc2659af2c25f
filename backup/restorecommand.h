// The restore command: a backup archive extracted by the 7z program into a fresh private folder,
// then every ".sql" file found directly in it run on the source database with foreign-key checks
// off, in the order PlanRestore gives: the table files, then the routines, then the views (each
// after the views it reads), so that a view finds its tables and functions whatever the names.
// "Restore done." only when every statement ran; each refused statement is shown, logged with its
// text, and counted in the closing message.
//
// The dump files of single tables run side by side on several workers (TRestorePool), each with
// its own connection, whatever foreign keys tie them; a large one of this program's dumps for a
// keyed InnoDB table is cut into parts that run side by side too (SplitDumpFile). How the files
// and their parts run, and why the database left is the one a restore on one worker leaves, is
// told in restorefiles.h. The first failure stops the other workers and ends the restore.
//
// The dump component's restorer runs a file's statements with autocommit off and commits after
// every 32 MB of statements and at the file's end, so rows go in as a few large transactions.
// A refused statement lets the file go on as before; one whose refusal undid the whole open
// transaction on the server (a deadlock) fails the file, naming that.
//
// Start() runs on the GUI thread; extraction and restore run on threads of the command, which
// hand every report to the sink one at a time and wait for it (the program runs them on the GUI
// thread). Stop() ends a running restore after the statements in flight: it names the files it
// stopped in and the files restored whole, and leaves no extracted file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/restorepool.h"
#include "platform/db/connection.h"

namespace orv::backup {

struct TFileSplit;
// One INSERT statement of a dump file's rows: the offsets of its first byte, of its first row
// (after the "INSERT INTO ... VALUES" line) and of the ';' that ends it.
struct TRowStatement {
    int64_t start, rows, end;
};
// What the restore needs of the dump component: one dump file run on the connection. A statement
// the server refuses goes to `refused` (the server's message, the statement) and the file goes
// on; any other failure (the file cannot be read, the connection is lost) raises.
using TRefusedStatement = std::function<void(const std::string& message, const std::string& statement)>;
class TFileRestorer {
public:
    virtual ~TFileRestorer() = default;
    virtual void RestoreFile(const std::string& fileName, const TRefusedStatement& refused) = 0;
    // A part of a dump file as a script of its own (see SplitDumpFile), for restorers that can.
    virtual bool RunsParts() const { return false; }
    // `split`, when given, is the file's (SplitDumpFile's), the part's statements being INSERT
    // statements of it.
    virtual void RestorePart(const std::string& fileName, const std::string& prefix, int64_t from, int64_t to,
                             const TRefusedStatement& refused, const TFileSplit* split = nullptr);
    // Asked between two statements: true ends the file there with ERestoreStopped.
    std::function<bool()> Stopping;

protected:
    void StopIfAsked() const {
        if (Stopping && Stopping()) throw ERestoreStopped();
    }
};
using TFileRestorerFactory = std::function<std::unique_ptr<TFileRestorer>(db::Connection& connection)>;
// The program's dump component (TDbDump::RestoreFromFile) on a connection.
std::unique_ptr<TFileRestorer> MakeDumpRestorer(db::Connection& connection);

inline constexpr const char* k7zProgramPath = "/usr/bin/7z";

// The checks of the restore button, in their order.
enum class TBackupFileCheck { Missing, Accepted, NotABackup };
// Missing: "Invalid backup file"; NotABackup (not ending in ".zip" or ".7z", compared with
// case): "No backup found".
TBackupFileCheck CheckBackupFile(const std::string& fileName);

// Runs the 7z program on an archive: `x -y -bd -spd -p -o<folder> -- <archive>`, as an argument
// list (no shell), standard input from the null device. False with 7z's own message (its error
// lines) when it cannot be run or exits non-zero. An archive of several large files, every one
// at its top level, is extracted by up to eight 7z processes at once, each given its share of the
// names (`x ... -- <archive> <name>...`); it has been extracted only when all of them succeeded.
// `stopping`, asked while 7z runs, kills it: false with "Stopped by the user".
bool Extract7zProgram(const std::string& program, const std::string& archive, const std::string& folder,
                      std::string& message, const std::function<bool()>& stopping = {});
// "" when the 7z program lists the archive; otherwise what is wrong, naming the archive, in the
// user's words and 7z's own ("the archive ends before its last volume" for one cut short).
std::string ArchiveReadProblem(const std::string& program, const std::string& archive);
// The regular ".sql" files directly in `folder` (no sub-folders, no links), sorted by name
// ignoring case.
std::vector<std::string> LoadRestoreList(const std::string& folder);

// What a dump file makes, by its first CREATE statement: a table (also a file of rows only, or of
// nothing to create), a view, or stored routines (procedures, functions, triggers, events).
enum class TRestoreKind { Table, View, Routine };
// Reads the head of the file only (its first statements up to the first CREATE); a file that
// cannot be read or split there counts as a table file (it then fails where it runs).
TRestoreKind ClassifyDumpFile(const std::string& fileName);

struct TRestoreItem {
    std::string file;  // name in the folder
    TRestoreKind kind;
    // May run beside the other such files: a table file whose first CREATE makes the table the
    // file is named after (NAME.sql), the only file that makes it, and when a foreign key ties
    // its table to another, one of this program's dumps.
    bool parallel = false;
    bool tied = false;  // a foreign key ties its table to another (either way)
};
// How a large dump file of this program for one keyed InnoDB table (its rows clustered by the
// key, so the order they arrive in changes nothing) is run on several connections at once:
//   1. the head, [0, bounds[0]): the session's SET statements, DROP and CREATE, on one connection;
//   2. then the parts [bounds[i], bounds[i+1]) side by side, each a run of whole INSERT
//      statements of that table, each on its connection after the head's SET statements
//      (`sessionSets`), so that every connection reads the values as the one-worker restore does;
//   3. when every part has ended, the tail [bounds.back(), size) (triggers, the closing SETs),
//      after `sessionSets` too.
struct TFileSplit {
    std::vector<TRowStatement> statements;  // every INSERT statement, in file order
    // The table's columns in order, true for a binary string type (BINARY, VARBINARY, the
    // BLOBs); empty when the columns are not all plain ones of a known form.
    std::vector<bool> binaryColumns;
    std::string sessionSets;     // the head's "/*!... SET ... */;" lines (after the file's byte-order mark)
    std::vector<int64_t> bounds;  // at least three: head end (first INSERT), part starts, tail start
    int64_t size = 0;
};
// Nothing when the file is not of that shape: not this program's dump (its first line), no
// PRIMARY KEY or not InnoDB, system-versioned, a full-text index, anything but the table's INSERT statements
// between the first INSERT and the tail, fewer than two INSERT statements. A file of ours holds
// no raw line break inside a literal (they are escaped), so its lines tell the statements; a
// file that only looks like ours is not cut: a line before the tail that leaves a quote open or
// opens a comment, a head line the dump writer does not write, or a session line other than
// its own (another SQL mode, a character set whose characters can hold a backslash byte).
std::optional<TFileSplit> SplitDumpFile(const std::string& fileName, int parts);
// The head of such a file alone (checked as SplitDumpFile checks it, whatever follows): its
// session lines, and in bounds[0] where its first INSERT statement starts.
std::optional<TFileSplit> SplitDumpFileHead(const std::string& fileName);

// The files of `names` (in `folder`) in the order they run: the table files that may run side by
// side, the other table files, then routines, then views, each view after the views its text
// names; within each group in the order of `names`.
std::vector<TRestoreItem> PlanRestore(const std::string& folder, const std::vector<std::string>& names);

struct TRestoreSettings {
    db::ConnectionParams source;  // the source connection's values
    std::string archive;          // the file box's text
    std::string tempDir;          // the private temporary folder; each run extracts into a fresh one in it
    std::string sevenZipProgram = k7zProgramPath;
    TFileRestorerFactory restorer;  // empty: the dump component
    // Where refused statements are appended with their messages ("" : not logged).
    std::string refusedLog;
    int workers = 0;  // table files at once: 0 for as many as the machine has cores, at most nine
};

struct TRestoreResult {
    bool ok = false;         // every statement of every file ran
    std::string message;     // "Restore done." or what failed, naming the file, or the refused count
    int failedIndex = -1;    // the row of the file that failed
    int refused = 0;         // statements the server refused
    std::string refusedLog;  // where they were logged ("" when not)
    bool lostLink = false;   // failed on a lost link to the source server
    bool stopped = false;    // stopped by the user
    std::vector<int> stoppedIn;  // the rows of the files it stopped in (started, not whole)
};

class TRestoreSink {
public:
    virtual ~TRestoreSink() = default;
    virtual void ExtractStarted() = 0;                                            // "Extracting..."
    virtual void ExtractDone(bool ok, const std::string& message) = 0;            // "Extract completed" / failed
    virtual void FilesListed(const std::vector<std::string>& files) = 0;          // in run order, all "Waiting"
    // A file of the list (its row `index`) starts and ends; `done` files of `total` have ended.
    // With several workers, files start before the earlier ones are done.
    virtual void RestoreFileStarted(int index, int total, const std::string& file) = 0;
    virtual void RestoreFileDone(int index, int done, int total) = 0;
    // A statement the server refused: shown in the error box; the restore waits for it.
    virtual void StatementRefused(const std::string& file, const std::string& message) = 0;
    virtual void Finished(const TRestoreResult& result) = 0;
};

inline constexpr const char* kRestoreDone = "Restore done.";
// The closing message of a restore some of whose statements were refused.
std::string RefusedMessage(int refused, const std::string& logFile, const std::string& logError);
inline constexpr const char* kExtractFailed = "Extract failed";
// The closing message of a stopped restore: the files it stopped in and the files restored whole.
std::string StoppedMessage(const std::vector<std::string>& stoppedIn, const std::vector<std::string>& whole);

class TRestoreCommand {
public:
    explicit TRestoreCommand(TRestoreSink& sink) : FSink(sink) {}
    ~TRestoreCommand() { Wait(); }
    TRestoreCommand(const TRestoreCommand&) = delete;
    TRestoreCommand& operator=(const TRestoreCommand&) = delete;

    // Connects `myconnection1` (raises when it cannot: nothing is extracted), makes the folder and
    // starts the extraction; every later outcome reaches sink.Finished. An archive that is gone
    // ends at once with "ไม่พบไฟล์ backup".
    void Start(const TRestoreSettings& settings, db::Connection& myconnection1);
    bool Running() const { return FRunning; }
    // From any thread: ends the running restore (see above); nothing when none runs.
    void Stop();
    void Wait();
    // The files of the running (or last) restore in the order they run.
    const std::vector<std::string>& RestoreList() const { return FList; }

private:
    void Run();
    void Restore();
    std::vector<TRestoreItem> FPlan;

    TRestoreSink& FSink;
    TRestoreSettings FSettings;
    db::Connection* FConnection = nullptr;
    std::string FOutDir;
    std::vector<std::string> FList;
    std::thread FThread;
    std::atomic<bool> FRunning{false};
    std::unique_ptr<TCallStopper> FStopper;
};

}  // namespace orv::backup
