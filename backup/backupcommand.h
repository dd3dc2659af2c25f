// The backup command: every table of the source database into one dump file each (nine dump
// workers; a table's file holds its triggers), the stored procedures and functions into one more
// file (RoutinesEntryName), the files packed into one 7z archive (stored, not solid), the archive checked whole,
// the dumps removed and the backup recorded in the backup log.
//
// Every table is read at one moment (backupmoment.h): the workers' snapshots are opened while
// the writers are held for an instant; Stop() ends a run at once.
//
// Start() runs on the GUI thread and returns once the workers run. The rest runs on a thread of
// the command: the archive is written there while the workers dump, taking each table's file as
// it grows and ending its entry where the worker finished the table (the workers take the
// tables in the order the archive takes their files); it is renamed into place only when every
// file was read whole, and a worker's failure ends it at once, the earlier archive left as it
// was. The archive component's events are handed to the sink like the workers' reports. The
// sink runs each report on the GUI thread and returns when it is done (tests record them
// directly).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/Archiver7z.h"
#include "backup/DumpWorkerUnit.h"
#include "backup/backupmoment.h"
#include "backup/callstopper.h"
#include "platform/db/connection.h"

namespace orv::backup {

struct TBackupSettings {
    // The source connection's values: server, port, database, user, password. The backup's
    // connections use the database's own character set.
    db::ConnectionParams source;
    std::string zipFileName;  // the archive to write (an earlier one is replaced only when whole)
    std::string tempDir;      // the private temporary folder; each run dumps into a fresh folder in it
    std::string computer;     // the backup log's computer (host name + " [auto]")
    int workers = 9;
    TTableDumperFactory dumper;
    // The wait for the read lock that holds the writers for the backup's moment: told once it
    // has lasted `showLockWaitAfter`, given up (the backup fails) after `lockWait`.
    std::chrono::milliseconds lockWait{120000};
    std::chrono::milliseconds showLockWaitAfter{1000};
};

struct TBackupResult {
    enum Kind { Done, NothingToBackUp, Failed, Stopped } kind = Failed;
    std::string message;     // what the window shows
    std::string folder;      // Done: the archive's folder (opened by the window)
    std::string keptFolder;  // Failed at or after the archive step: where the dumps were kept
    bool lostLink = false;   // Failed on a lost link to the source server
    // Done: every table was read at one moment (false: the account could take no lock, and the
    // message says so).
    bool oneMoment = true;
};

class TBackupSink : public TDumpWorkerSink {
public:
    // Packing events of the archive component.
    virtual void PreProgress(int64_t maxProgress) = 0;
    virtual void AddFile(const std::string& file, int64_t size) = 0;
    virtual void Progress(const std::string& file, int64_t arcPos, int64_t filePos) = 0;
    virtual void Status(const std::string& text) = 0;  // the status label
    // Writes the backup log row (next "backup_log_id", the date and time now); raises on failure.
    virtual void WriteLogRow(const std::string& computer, const std::string& zipFileName) = 0;
    // The run has ended (also when it failed); the window unlocks and tells the user.
    virtual void Finished(const TBackupResult& result) = 0;
    // A line of the run's log: how long writes were held and on which tables, a wait for the
    // lock, a backup that is not of one moment.
    virtual void Log(const std::string& line) { (void)line; }
};

// Messages.
inline constexpr const char* kNothingToBackUp = "nothing to back up";
inline constexpr const char* kBackupDone = "สำรองข้อมูลเสร็จแล้ว";
inline constexpr const char* kBackupStopped = "Stopped by the user";

class TBackupCommand {
public:
    // `archiver` packs and lists the archive; nothing else may use it while a run packs.
    TBackupCommand(T7zArchiver& archiver, TBackupSink& sink);
    ~TBackupCommand();  // waits for a running backup
    TBackupCommand(const TBackupCommand&) = delete;
    TBackupCommand& operator=(const TBackupCommand&) = delete;

    // Connects `myconnection1`, lists the tables ("show tables") and starts the workers. Raises
    // the connection's error when it cannot connect or list (nothing started then). An empty
    // database ends at once with NothingToBackUp. Every other outcome reaches sink.Finished.
    void Start(const TBackupSettings& settings, db::Connection& myconnection1);
    bool Running() const { return FRunning; }
    void Wait();  // until the running backup has ended
    // Any thread: stops the running backup. Its waits on the server end at once (the
    // statements killed, a stalled link shut down), the locks go with their sessions, the dumps
    // are removed and the earlier archive stays as it was; Finished tells Stopped. A backup
    // whose archive was already whole when the stop came ends as done.
    void Stop();

    // Tables of the running (or last) backup, in the order the server listed them.
    const std::vector<std::string>& tblist() const { return FTables; }
    int CompressCount() const { return FCompressCount; }  // archive steps run so far

private:
    void Run();
    // Holds the writers, lets every worker open its snapshot (or take its read locks) inside
    // that instant and ends it, logging how long writes were held. Raises what the lock's
    // session raised.
    TBackupMoment::Kind TakeMoment(TBackupMoment& moment, int workers);
    // Waits until the tables without snapshots were dumped and logs how long their writers
    // were held; under table locks the instant's session dumps them and then ends the instant.
    void HoldWhileNonTransactionalAreDumped(TBackupMoment& moment, TBackupMoment::Kind kind);
    std::string NonTransactionalNames() const;
    void StoppedByUser();
    void WriteRoutines();
    // Writes the archive of the dumps as the workers write them: 0 when it is whole and in
    // place, else the failure (its message in `message`).
    int32_t PackDumps(std::string& message);
    // After every table was written and packed: the archive's listing check, the log row, the
    // outcome told and the dumps removed.
    void CheckAndFinish();
    void Fail(const std::string& message, bool keepDumps);
    bool FLostLink = false;  // the failure being told came from a lost link
    void RemoveDumps();

    T7zArchiver& FArchiver;
    TBackupSink& FSink;
    TBackupSettings FSettings;
    db::Connection* FConnection = nullptr;
    std::vector<std::string> FTables;
    std::map<std::string, int64_t> FExpectedBytes;  // a table's data size as the server estimates it
    std::string FRunDir;
    std::string FRoutinesEntry;  // "" when the database has no routine
    TMomentTables FMomentTables;
    bool FOneMoment = true;
    std::unique_ptr<TCallStopper> FStopper;
    std::unique_ptr<TTableQueue> FQueue;
    std::thread FThread;
    std::atomic<bool> FRunning{false};
    std::atomic<int> FCompressCount{0};

    class WorkerSink;
    std::unique_ptr<WorkerSink> FWorkerSink;
    class DumpFeed;
};

// The archive entry of the routines' file: "~routines.sql", or with a number added while a table
// of the list would give that name.
std::string RoutinesEntryName(const std::vector<std::string>& tables);

// The database's own character set (information_schema), "" when unknown.
std::string DatabaseCharset(db::Connection& conn, const std::string& database);
// The parameters of a backup or restore connection made from the source's: the same server,
// port, database, user and password, stating `charset` (the database's) explicitly.
db::ConnectionParams CopyConnectionParams(const db::ConnectionParams& source, const std::string& charset);

// Position and maximum for a progress bar of 32-bit range: byte counts beyond it are scaled
// down together (the display only).
std::pair<int, int> ScaleForBar(int64_t position, int64_t maximum);

// A fresh private folder (0700) inside `parent`; raises std::runtime_error when it cannot be made.
std::string MakeRunFolder(const std::string& parent, const std::string& prefix);
// Creates `dir` and its parents; the folder itself is made (or set back to) mode 0700 when owned
// by the user. True when it exists afterwards.
bool MakePrivateFolder(const std::string& dir);

}  // namespace orv::backup
