// The backup's dump workers: nine threads, each with its own connection and its own dump
// component, take table names from one shared queue and write one dump file per table.
//
// The queue (TTableQueue) holds the run state the workers share and is tested alone. A worker
// reports to the window only through its sink, from its own thread; the sink decides how the
// report reaches the GUI thread (the program waits for it there, as a synchronized call does).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/connection.h"

namespace orv::backup {

// What a backup needs of the dump component: one table of the connected database written into
// one file (its structure, then its rows, streamed, then its triggers), with the percent done of
// that table; and the stored procedures and functions of the database into one more file.
// Raises on every failure (the server's message in the exception).
class TTableDumper {
public:
    virtual ~TTableDumper() = default;
    virtual void DumpTable(const std::string& table, const std::string& fileName,
                           const std::function<void(int percent)>& progress) = 0;
    // False (and no file) when the database has no routine.
    virtual bool DumpRoutines(const std::string& fileName) = 0;
};
// Makes the dumper of one worker on that worker's connection.
using TTableDumperFactory = std::function<std::unique_ptr<TTableDumper>(db::Connection& connection)>;
// The program's dump component (TDbDump) as a worker uses it: the header, every name in
// backquotes, the table's structure before its rows and its triggers after them.
std::unique_ptr<TTableDumper> MakeDbDumper(db::Connection& connection);

// Table names not yet taken by a worker, the count of finished tables and the total. Take and
// MarkDone hold QueueLock only for the one step; DoneCount and TotalCount read whole from any
// thread. After Stop() (a worker failed) Take answers no name, so the others end.
class TTableQueue {
public:
    // `nonTransactional`: the names of `names` whose tables have no snapshots; they are taken
    // apart (Take(true)), by the workers that hold their read locks.
    explicit TTableQueue(const std::vector<std::string>& names, const std::vector<std::string>& nonTransactional = {});
    std::optional<std::string> Take(bool nonTransactional = false);
    // The table (when named) has been written whole: its file is closed.
    void MarkDone(const std::string& table = std::string());
    void Stop();
    // How a table stands, after waiting up to `wait` for it to be done: Stopped once the run was
    // stopped (the run will not be whole), else Done or Pending.
    enum class TableState { Pending, Done, Stopped };
    TableState WaitFor(const std::string& table, std::chrono::milliseconds wait);
    bool Stopped() const { return FStopped; }
    int32_t DoneCount() const { return FDoneCount; }
    int32_t TotalCount() const { return FTotalCount; }
    // True exactly once: for the first caller that finds every table done (ZipDone).
    bool ClaimArchiveStep();

    // The backup's moment. A worker, connected, waits in WaitMoment until the command holds the
    // writers (false once the run was stopped), opens its snapshot (or takes the read locks of
    // the tables without snapshots) and says so; the command opens the moment and waits until
    // every worker has done so (false once stopped).
    bool WaitMoment();
    void SnapshotOpened();
    // The command waits until every worker is connected (false once stopped), so that the
    // writers are held only for the snapshots, not for the connects.
    bool WaitReady(int32_t workers);
    // `lock`: the statement a worker of the tables without snapshots runs inside the instant
    // ("" for none); `lockedWorkersTake` false when the instant's own session reads them.
    void OpenMoment(const std::string& lock = {}, bool lockedWorkersTake = true);
    bool WaitSnapshots(int32_t workers);
    std::string NonTransactionalLock();
    bool LockedWorkersTake();

private:
    std::mutex QueueLock;
    std::condition_variable FChanged;  // a table was done or the run stopped
    std::deque<std::string> TableQueue, FNonTransactional;
    std::string FLock;
    bool FLockedWorkersTake = true;
    std::set<std::string> FDone;
    std::atomic<int32_t> FDoneCount{0};
    const int32_t FTotalCount;
    std::atomic<bool> FStopped{false};
    std::atomic<bool> ZipDone{false};
    bool FMomentOpen = false;
    int32_t FReady = 0, FSnapshots = 0;
};

// What the workers report; every call comes from a worker's thread.
class TDumpWorkerSink {
public:
    virtual ~TDumpWorkerSink() = default;
    // The worker of index 1, 2 or 3 dumps `table`, `percent` done.
    virtual void UpdateThreadStatus(int threadIndex, const std::string& table, int percent) = 0;
    // After every attempt to take a name: tables done of all.
    virtual void UpdateProgress(int32_t done, int32_t total) = 0;
    // The worker could not connect, or could not write `table` ("" before any table).
    virtual void WorkerFailed(const std::string& table, const std::string& message) = 0;
};

// One worker thread. It connects, opens its transaction WITH CONSISTENT SNAPSHOT (repeatable
// read) at the queue's moment and dumps every table it takes from that snapshot. The file of a
// table is FOutDir + the table name + ".sql"; a name that cannot be one safe file name fails the
// worker, and so the run.
class TDumpWorker {
public:
    // Snapshot: dumps the tables that have snapshots from its own; Locked: dumps the tables
    // without snapshots under read locks of its own session; Holder: dumps them on a session
    // that holds the read lock of every table already (the instant's own, lent for the run).
    enum class Role { Snapshot, Locked, Holder };
    TDumpWorker(int AIndex, db::ConnectionParams params, std::string AOutDir, TTableQueue& queue,
                TTableDumperFactory dumper, TDumpWorkerSink& sink, Role role = Role::Snapshot);
    TDumpWorker(int AIndex, db::Connection& holder, std::string AOutDir, TTableQueue& queue,
                TTableDumperFactory dumper, TDumpWorkerSink& sink);
    ~TDumpWorker();  // waits for the thread
    TDumpWorker(const TDumpWorker&) = delete;
    TDumpWorker& operator=(const TDumpWorker&) = delete;

    void Start();
    void Join();
    // After Join: the worker ended on a lost link to the server.
    bool LostLink() const { return FLostLink; }
    // What the worker's connection waits for (for the stopper), from its construction on.
    std::shared_ptr<db::CallWatch> Watch() const { return FConn->watch(); }

    // The dump file of a table, or "" when the name cannot be one safe file name.
    static std::string DumpFileName(const std::string& outDir, const std::string& table);

private:
    void Execute();

    std::unique_ptr<db::Connection> FOwn;  // server, port, database, user, password, character set
    db::Connection* FConn;
    Role FRole;
    std::string FOutDir;
    int FSubProgress = 0;
    int FThreadIndex;
    std::string FCurrentTable;
    bool FLostLink = false;
    TTableQueue& FQueue;
    TTableDumperFactory FDumper;
    TDumpWorkerSink& FSink;
    std::thread FThread;
};

}  // namespace orv::backup
