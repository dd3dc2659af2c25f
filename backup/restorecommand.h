// The restore command: a backup archive extracted by the 7z program into a fresh private folder,
// then every ".sql" file found directly in it run on the source database, in the order of their
// names, with foreign-key checks off on that connection.
//
// Start() runs on the GUI thread; extraction and restore run on a thread of the command, which
// hands every report to the sink and waits for it (the program runs them on the GUI thread).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/connection.h"

namespace orv::backup {

// What the restore needs of the dump component: one dump file run on the connection. A statement
// the server refuses goes to `refused` (with the server's message) and the file goes on; any
// other failure (the file cannot be read, the connection is lost) raises.
class TFileRestorer {
public:
    virtual ~TFileRestorer() = default;
    virtual void RestoreFile(const std::string& fileName, const std::function<void(const std::string&)>& refused) = 0;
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
// lines) when it cannot be run or exits non-zero.
bool Extract7zProgram(const std::string& program, const std::string& archive, const std::string& folder,
                      std::string& message);
// The regular ".sql" files directly in `folder` (no sub-folders, no links), sorted by name
// ignoring case.
std::vector<std::string> LoadRestoreList(const std::string& folder);

struct TRestoreSettings {
    db::ConnectionParams source;  // the source connection's values
    std::string archive;          // the file box's text
    std::string tempDir;          // the private temporary folder; each run extracts into a fresh one in it
    std::string sevenZipProgram = k7zProgramPath;
    TFileRestorerFactory restorer;  // empty: the dump component
};

struct TRestoreResult {
    bool ok = false;
    std::string message;     // "Restore done." or what failed, naming the file
    int failedIndex = -1;    // the row of the file that failed
};

class TRestoreSink {
public:
    virtual ~TRestoreSink() = default;
    virtual void ExtractStarted() = 0;                                            // "Extracting..."
    virtual void ExtractDone(bool ok, const std::string& message) = 0;            // "Extract completed" / failed
    virtual void FilesListed(const std::vector<std::string>& files) = 0;          // the list, all "Waiting"
    virtual void RestoreFileStarted(int index, int total, const std::string& file) = 0;
    virtual void RestoreFileDone(int index, int total) = 0;
    // A statement the server refused: shown in the error box; the restore waits for it.
    virtual void StatementRefused(const std::string& file, const std::string& message) = 0;
    virtual void Finished(const TRestoreResult& result) = 0;
};

inline constexpr const char* kRestoreDone = "Restore done.";
inline constexpr const char* kExtractFailed = "Extract failed";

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
    void Wait();
    const std::vector<std::string>& RestoreList() const { return FList; }

private:
    void Run();
    void Restore();

    TRestoreSink& FSink;
    TRestoreSettings FSettings;
    db::Connection* FConnection = nullptr;
    std::string FOutDir;
    std::vector<std::string> FList;
    std::thread FThread;
    std::atomic<bool> FRunning{false};
};

}  // namespace orv::backup
