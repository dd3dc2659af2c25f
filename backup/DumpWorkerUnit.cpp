/*
 * Dumps database tables into one .sql file each, using worker threads that share one TTableQueue.
 * A worker either opens its own connection (Snapshot or Locked role) or borrows a holder's
 * connection. Workers other than Holder first register in WaitMoment and block until OpenMoment. A
 * Snapshot worker then starts a consistent snapshot, and a Locked worker runs the queue's lock
 * statement. Each reports through SnapshotOpened and then takes table names until its queue is
 * empty. The queue's lists and counters sit behind QueueLock, and one condition variable wakes
 * every waiter. Any failure calls Stop, which releases all waits and ends every Take.
 */
#include "backup/DumpWorkerUnit.h"

#include <stdexcept>

#include "dump/dbdump.h"
#include "platform/os/os.h"

namespace orv::backup {

namespace {

// A TTableDumper over one dump::TDbDump tied to the worker's connection. The same dump object and
// its options are reused for every table the worker takes.
class TDbDumper final : public TTableDumper {
public:
    explicit TDbDumper(db::Connection& c) : conn(c) {
        dump.SetConnection(&c);
        dump.Options().GenerateHeader = true;
        dump.Options().QuoteNames = true;
        dump.SpecificOptions.SetValue("BackupTables", "True");
        // A view of the list is written as a view (without it the view would be lost).
        dump.SpecificOptions.SetValue("BackupViews", "True");
        // The table's triggers follow its rows, so restoring the rows fires none of them.
        dump.SpecificOptions.SetValue("BackupTriggers", "True");
    }
    void DumpTable(const std::string& table, const std::string& fileName,
                   const std::function<void(int)>& progress) override {
        // The handler is replaced on each call and passes on only the percentage.
        dump.OnBackupProgress = [&](dump::TBaseDump*, const std::string&, int, int, int percent) {
            progress(percent);
        };
        // One table per BackupToFile call, so each table gets its own file.
        dump.SetTableNameList({table});
        dump.BackupToFile(fileName);
    }
    // Writes nothing and returns false when the query gives no row, a null count or "0". Otherwise
    // a separate TDbDump with data turned off writes the stored routines to fileName.
    bool DumpRoutines(const std::string& fileName) override {
        db::Params p;
        p.set("fdatabase", conn.params().database);
        db::DataPacket n = conn.query(
            "select count(*) from information_schema.ROUTINES where ROUTINE_SCHEMA = :fdatabase", p);
        if (n.rowCount() == 0 || !n.value(0, 0) || *n.value(0, 0) == "0") return false;
        dump::TDbDump routines;
        routines.SetConnection(&conn);
        routines.Options().GenerateHeader = true;
        routines.Options().QuoteNames = true;
        routines.SpecificOptions.SetValue("BackupData", "False");
        routines.SpecificOptions.SetValue("BackupStoredProcs", "True");
        routines.BackupToFile(fileName);
        return true;
    }
    db::Connection& conn;
    dump::TDbDump dump;
};

}  // namespace

std::unique_ptr<TTableDumper> MakeDbDumper(db::Connection& connection) {
    return std::make_unique<TDbDumper>(connection);
}

// Names listed in nonTransactional go to FNonTransactional and the rest to TableQueue, keeping
// their order. FTotalCount counts every name, duplicates too. Example: names {a,b,c} with
// nonTransactional {b} gives TableQueue a,c, FNonTransactional b and a total of 3.
TTableQueue::TTableQueue(const std::vector<std::string>& names, const std::vector<std::string>& nonTransactional)
    : FTotalCount(static_cast<int32_t>(names.size())) {
    const std::set<std::string> apart(nonTransactional.begin(), nonTransactional.end());
    for (const std::string& n : names) (apart.count(n) ? FNonTransactional : TableQueue).push_back(n);
}

// First in, first out. Returns nullopt once Stop was called, even if names remain.
std::optional<std::string> TTableQueue::Take(bool nonTransactional) {
    std::lock_guard<std::mutex> lk(QueueLock);
    std::deque<std::string>& q = nonTransactional ? FNonTransactional : TableQueue;
    if (FStopped || q.empty()) return std::nullopt;
    std::string name = std::move(q.front());
    q.pop_front();
    return name;
}

// The count grows even for an empty name, which is not recorded in FDone. Waiters are notified
// after the lock is released.
void TTableQueue::MarkDone(const std::string& table) {
    {
        std::lock_guard<std::mutex> lk(QueueLock);
        ++FDoneCount;
        if (!table.empty()) FDone.insert(table);
    }
    FChanged.notify_all();
}

void TTableQueue::Stop() {
    {
        std::lock_guard<std::mutex> lk(QueueLock);
        FStopped = true;
    }
    FChanged.notify_all();
}

// Stopped outranks Done. Pending is returned only when the wait times out.
TTableQueue::TableState TTableQueue::WaitFor(const std::string& table, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lk(QueueLock);
    auto state = [&] {
        return FStopped ? TableState::Stopped : FDone.count(table) ? TableState::Done : TableState::Pending;
    };
    FChanged.wait_for(lk, wait, [&] { return state() != TableState::Pending; });
    return state();
}

// Counting itself ready wakes WaitReady. The worker then blocks until OpenMoment or Stop and
// returns false when stopped.
bool TTableQueue::WaitMoment() {
    std::unique_lock<std::mutex> lk(QueueLock);
    ++FReady;
    FChanged.notify_all();
    FChanged.wait(lk, [&] { return FMomentOpen || FStopped; });
    return !FStopped;
}

bool TTableQueue::WaitReady(int32_t workers) {
    std::unique_lock<std::mutex> lk(QueueLock);
    FChanged.wait(lk, [&] { return FReady >= workers || FStopped; });
    return !FStopped;
}

void TTableQueue::SnapshotOpened() {
    {
        std::lock_guard<std::mutex> lk(QueueLock);
        ++FSnapshots;
    }
    FChanged.notify_all();
}

// The lock statement and the take flag are stored under the same lock that opens the moment, so
// every woken worker reads both.
void TTableQueue::OpenMoment(const std::string& lock, bool lockedWorkersTake) {
    {
        std::lock_guard<std::mutex> lk(QueueLock);
        FLock = lock;
        FLockedWorkersTake = lockedWorkersTake;
        FMomentOpen = true;
    }
    FChanged.notify_all();
}

std::string TTableQueue::NonTransactionalLock() {
    std::lock_guard<std::mutex> lk(QueueLock);
    return FLock;
}

bool TTableQueue::LockedWorkersTake() {
    std::lock_guard<std::mutex> lk(QueueLock);
    return FLockedWorkersTake;
}

bool TTableQueue::WaitSnapshots(int32_t workers) {
    std::unique_lock<std::mutex> lk(QueueLock);
    FChanged.wait(lk, [&] { return FSnapshots >= workers || FStopped; });
    return !FStopped;
}

// True for exactly one caller, and only when every table is marked done and the queue was not
// stopped. compare_exchange_strong keeps a second caller from also getting true.
bool TTableQueue::ClaimArchiveStep() {
    if (FStopped || FDoneCount != FTotalCount) return false;
    bool expected = false;
    return ZipDone.compare_exchange_strong(expected, true);
}

TDumpWorker::TDumpWorker(int AIndex, db::ConnectionParams params, std::string AOutDir, TTableQueue& queue,
                         TTableDumperFactory dumper, TDumpWorkerSink& sink, Role role)
    : FOwn(std::make_unique<db::Connection>(std::move(params))), FConn(FOwn.get()), FRole(role),
      FOutDir(std::move(AOutDir)), FThreadIndex(AIndex), FQueue(queue), FDumper(std::move(dumper)), FSink(sink) {}

// Borrows the holder's connection. Execute never opens it, never waits for the moment and never
// closes it.
TDumpWorker::TDumpWorker(int AIndex, db::Connection& holder, std::string AOutDir, TTableQueue& queue,
                         TTableDumperFactory dumper, TDumpWorkerSink& sink)
    : FConn(&holder), FRole(Role::Holder), FOutDir(std::move(AOutDir)), FThreadIndex(AIndex), FQueue(queue),
      FDumper(std::move(dumper)), FSink(sink) {}

TDumpWorker::~TDumpWorker() { Join(); }

void TDumpWorker::Start() { FThread = std::thread([this] { Execute(); }); }

void TDumpWorker::Join() {
    if (FThread.joinable()) FThread.join();
}

// Returns empty for a name os::isSafeFileName rejects. Execute turns that into an error.
std::string TDumpWorker::DumpFileName(const std::string& outDir, const std::string& table) {
    if (!os::isSafeFileName(table)) return {};
    return os::joinPath(outDir, table + ".sql");
}

void TDumpWorker::Execute() {
    db::ThreadScope scope;
    try {
        db::Connection& conn = *FConn;
        if (FRole != Role::Holder) conn.open();
        // The isolation level must be set before the snapshot transaction starts below.
        if (FRole == Role::Snapshot) conn.execute("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        std::unique_ptr<TTableDumper> dump = FDumper(conn);
        // Every worker's snapshot (or read lock) is taken while the command holds the writers:
        // all of them read the database of one moment.
        if (FRole != Role::Holder) {
            if (!FQueue.WaitMoment()) {
                conn.close();
                return;
            }
            // A Locked worker that is told not to take tables still runs the lock and counts in
            // SnapshotOpened, then leaves.
            bool takes = true;
            if (FRole == Role::Snapshot) {
                conn.execute("START TRANSACTION WITH CONSISTENT SNAPSHOT");
            } else if ((takes = FQueue.LockedWorkersTake())) {
                const std::string lock = FQueue.NonTransactionalLock();
                if (!lock.empty()) conn.execute(lock);
            }
            FQueue.SnapshotOpened();
            if (!takes) {
                conn.close();
                return;
            }
        }
        for (;;) {
            // Snapshot workers take from the transactional list. Locked and Holder workers take
            // from the non-transactional one.
            std::optional<std::string> name = FQueue.Take(FRole != Role::Snapshot);
            // Progress is reported before the break as well, so the final count is shown.
            FSink.UpdateProgress(FQueue.DoneCount(), FQueue.TotalCount());
            if (!name) break;
            FCurrentTable = *name;
            FSubProgress = 0;
            FSink.UpdateThreadStatus(FThreadIndex, FCurrentTable, FSubProgress);
            const std::string file = DumpFileName(FOutDir, FCurrentTable);
            if (file.empty())
                throw std::runtime_error("The table name cannot be used as a file name: \"" + FCurrentTable + "\"");
            dump->DumpTable(FCurrentTable, file, [this](int percent) {
                FSubProgress = percent;
                FSink.UpdateThreadStatus(FThreadIndex, FCurrentTable, FSubProgress);
            });
            // Marked done only after its file is fully written.
            FQueue.MarkDone(FCurrentTable);
            FSubProgress = 0;
            FSink.UpdateThreadStatus(FThreadIndex, FCurrentTable, FSubProgress);
        }
        // The read locks go as soon as this worker's share is dumped.
        if (FRole == Role::Locked) conn.close();
    } catch (const db::Error& e) {
        // Stop frees workers blocked in the queue's waits and empties every Take, so the other
        // workers finish too.
        FQueue.Stop();
        FLostLink = e.lostLink();
        FSink.WorkerFailed(FCurrentTable, e.what());
    } catch (const std::exception& e) {
        FQueue.Stop();
        FSink.WorkerFailed(FCurrentTable, e.what());
    } catch (...) {
        FQueue.Stop();
        FSink.WorkerFailed(FCurrentTable, "Unknown error");
    }
    if (FRole != Role::Holder) FConn->close();  // the snapshot or the locks end with the session
}

}  // namespace orv::backup
