/*
 * Runs one database backup on a thread of its own and reports the outcome to the sink. Start
 * reconnects the caller's connection, reads the database's character set, tables and their
 * estimated sizes, orders the tables, makes the run folder and the shared TTableQueue, then starts
 * Run. Run starts the Locked and Snapshot workers and takes the moment through TBackupMoment and
 * the queue. When tables without snapshots exist, a second thread keeps their writers held while
 * they are dumped. Run then writes the routines and packs the dumps into the archive while the
 * workers still write them, with DumpFeed telling the archiver when each file is finished. After
 * every thread is joined, CheckAndFinish, StoppedByUser or Fail reports through FSink.Finished; a
 * failure anywhere stops the queue so that the other workers end.
 */
#include "backup/backupcommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/os/os.h"

namespace orv::backup {

// ---------------------------------------------------------------- helpers

std::string DatabaseCharset(db::Connection& conn, const std::string& database) {
    // Bound parameter, not a spliced string; an empty result when the schema has no row or a null
    // set name, which CopyConnectionParams then treats as no charset option.
    db::Params p;
    p.set("fdatabase", database);
    db::DataPacket r = conn.query(
        "select DEFAULT_CHARACTER_SET_NAME from information_schema.SCHEMATA where SCHEMA_NAME = :fdatabase", p);
    if (r.rowCount() == 0 || !r.value(0, 0)) return {};
    return std::string(*r.value(0, 0));
}

// Every other option of the source is dropped, so the copy carries only the character set, and
// only when one is given.
db::ConnectionParams CopyConnectionParams(const db::ConnectionParams& source, const std::string& charset) {
    db::ConnectionParams p = source;
    p.providerName = "MySQL";
    p.options.clear();
    if (!charset.empty()) p.options[db::kOptCharset] = charset;
    return p;
}

// Picks a name no table's dump can take: "~routines.sql", or, when a table is named "~routines",
// "~routines_2.sql", then "_3" and so on. WriteRoutines and RemoveDumps call it with the same
// FTables, so both get the same name.
std::string RoutinesEntryName(const std::vector<std::string>& tables) {
    for (int n = 1;; ++n) {
        const std::string base = n == 1 ? std::string("~routines") : "~routines_" + std::to_string(n);
        if (std::find(tables.begin(), tables.end(), base) == tables.end()) return base + ".sql";
    }
}

// Negatives become 0, then both values are shifted right by one shared count until each fits an
// int, which keeps their ratio. For example, maximum 2^33 and position 2^32 need a shift of 3 and
// give (2^29, 2^30).
std::pair<int, int> ScaleForBar(int64_t position, int64_t maximum) {
    if (maximum < 0) maximum = 0;
    if (position < 0) position = 0;
    int shift = 0;
    while ((maximum >> shift) > INT32_MAX || (position >> shift) > INT32_MAX) ++shift;
    return {static_cast<int>(position >> shift), static_cast<int>(maximum >> shift)};
}

// mkdtemp rewrites the trailing XXXXXX in place with a unique suffix and creates the folder, so it
// needs a writable, null-terminated copy of the template; a failure throws with the errno text.
std::string MakeRunFolder(const std::string& parent, const std::string& prefix) {
    std::string tmpl = os::joinPath(parent, prefix + "XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("Cannot create a working folder in " + parent + ": " + std::strerror(errno));
    return std::string(buf.data());
}

// lstat rather than stat, so a symbolic link at that path fails the S_ISDIR test. The mode is
// narrowed to owner-only only for a folder the current user owns.
bool MakePrivateFolder(const std::string& dir) {
    if (!os::makePath(dir)) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0700) chmod(dir.c_str(), 0700);
    return true;
}

// ---------------------------------------------------------------- the workers' reports

class TBackupCommand::WorkerSink final : public TDumpWorkerSink {
public:
    // Passes reports through to the command's sink from the worker threads; only failures are
    // filtered.
    explicit WorkerSink(TBackupSink& s) : sink(s) {}
    void UpdateThreadStatus(int i, const std::string& t, int p) override { sink.UpdateThreadStatus(i, t, p); }
    void UpdateProgress(int32_t done, int32_t total) override { sink.UpdateProgress(done, total); }
    // The fields are set under m, but the sink is called after the lock is released, so the report
    // does not hold it. Run reads failed, failedTable and failedMessage only after every worker
    // has been joined.
    void WorkerFailed(const std::string& table, const std::string& message) override {
        {
            std::lock_guard<std::mutex> lk(m);
            if (failed) return;  // the first failure tells; the others follow from it
            failed = true;
            failedTable = table;
            failedMessage = message;
        }
        sink.WorkerFailed(table, message);
    }
    TBackupSink& sink;
    std::mutex m;
    bool failed = false;
    std::string failedTable, failedMessage;
};

// ---------------------------------------------------------------- the dumps as the archive reads them

// The table files the archive reads while the workers write them: a file is finished when its
// worker has closed it, and abandoned once the run was stopped (a worker failed).
class TBackupCommand::DumpFeed final : public T7zGrowingFiles {
public:
    // Each entry maps a dump file's path to its table's name and the size progress counts on. The
    // routines' file has no entry.
    DumpFeed(TTableQueue& q, std::map<std::string, std::pair<std::string, int64_t>> files)
        : queue(q), tables(std::move(files)) {}
    // The archiver treats only the mapped files as still growing; any other file is read as it
    // stands.
    bool Grows(const std::string& path, int64_t& expectedSize) override {
        auto it = tables.find(path);
        if (it == tables.end()) return false;
        expectedSize = it->second.second;
        return true;
    }
    // Waits at most 20 ms and answers Growing while the table is pending, so the archiver asks
    // again. A stopped run abandons the file, with the table named in the reason.
    State Wait(const std::string& path, std::string& reason) override {
        auto it = tables.find(path);
        if (it == tables.end()) {
            reason = "not a table's dump";
            return Abandoned;
        }
        switch (queue.WaitFor(it->second.first, std::chrono::milliseconds(20))) {
            case TTableQueue::TableState::Done: return Finished;
            case TTableQueue::TableState::Stopped:
                reason = "the backup stopped before the table " + it->second.first + " was written";
                return Abandoned;
            case TTableQueue::TableState::Pending: break;
        }
        return Growing;
    }

private:
    TTableQueue& queue;
    const std::map<std::string, std::pair<std::string, int64_t>> tables;  // file -> table, expected size
};

// ---------------------------------------------------------------- the command

TBackupCommand::TBackupCommand(T7zArchiver& archiver, TBackupSink& sink) : FArchiver(archiver), FSink(sink) {}

// Joins the run thread, so the command outlives its own Run.
TBackupCommand::~TBackupCommand() { Wait(); }

void TBackupCommand::Wait() {
    if (FThread.joinable()) FThread.join();
}

// Joining any earlier run first keeps FQueue, FStopper and FWorkerSink from being replaced under a
// running thread. The caller's connection stays open for the run, and every outcome closes it.
void TBackupCommand::Start(const TBackupSettings& settings, db::Connection& myconnection1) {
    Wait();  // (the caller allows one backup at a time)
    if (!settings.dumper) throw std::runtime_error("No dump component is available for the backup");
    FSettings = settings;
    FConnection = &myconnection1;
    FTables.clear();
    FRunDir.clear();
    FRoutinesEntry.clear();

    // Its own connection: the source's server, port, database, user and password; names travel
    // as utf8mb4, the workers state the database's own character set.
    myconnection1.close();
    // The character set must be read before FSettings.source is built, because the workers connect
    // with FSettings.source and so state the database's own set.
    myconnection1.setParams(CopyConnectionParams(settings.source, "utf8mb4"));
    myconnection1.open();
    const std::string charset = DatabaseCharset(myconnection1, settings.source.database);
    FSettings.source = CopyConnectionParams(settings.source, charset);

    // Rows whose name is null are skipped.
    db::DataPacket tables = myconnection1.query("show tables");
    for (size_t r = 0; r < tables.rowCount(); ++r)
        if (tables.value(r, 0)) FTables.emplace_back(*tables.value(r, 0));
    // An empty database is reported at once: no run folder is made and no thread is started.
    if (FTables.empty()) {
        myconnection1.close();
        TBackupResult res;
        res.kind = TBackupResult::NothingToBackUp;
        res.message = kNothingToBackUp;
        FSink.Finished(res);
        return;
    }
    // What progress counts on for each table's file until it is written.
    FExpectedBytes.clear();
    // DATA_LENGTH is the server's estimate. atoll gives 0 for text that is not a number, and a
    // table with no row here is left out; PackDumps raises both cases to its floor.
    db::Params p;
    p.set("fdatabase", settings.source.database);
    db::DataPacket sizes = myconnection1.query(
        "select TABLE_NAME, DATA_LENGTH from information_schema.TABLES where TABLE_SCHEMA = :fdatabase", p);
    for (size_t r = 0; r < sizes.rowCount(); ++r)
        if (sizes.value(r, 0) && sizes.value(r, 1))
            FExpectedBytes[std::string(*sizes.value(r, 0))] = std::atoll(std::string(*sizes.value(r, 1)).c_str());
    FMomentTables = ReadMomentTables(myconnection1, settings.source.database);
    FRunDir = MakeRunFolder(settings.tempDir, "backup-");
    // The tables without snapshots first: writers of those wait until the last of them was
    // dumped. The rest in the byte order of their names, the order the archive takes the files
    // in, so the file the archive waits for is the one dumped first.
    std::vector<std::string> order = FTables;
    // Sorting first and then a stable partition keeps byte order inside each group. For example,
    // tables b, a, c with c lacking snapshots are queued as c, a, b.
    std::sort(order.begin(), order.end());
    const auto& nt = FMomentTables.nonTransactional;
    std::stable_partition(order.begin(), order.end(),
                          [&](const std::string& t) { return std::find(nt.begin(), nt.end(), t) != nt.end(); });
    FQueue = std::make_unique<TTableQueue>(order, nt);
    FStopper = std::make_unique<TCallStopper>();
    // Reset for this run; TakeMoment lowers it when no moment could be held, and CheckAndFinish
    // reports it.
    FOneMoment = true;
    FWorkerSink = std::make_unique<WorkerSink>(FSink);
    // Called here, on this thread, before Run creates any worker connection.
    db::libraryInit();  // once, before any worker starts
    FRunning = true;
    // FRunning is set before the thread exists, so a Stop that comes right away still acts.
    FThread = std::thread([this] { Run(); });
}

// Before the first Start, or once a run has ended, this does nothing. Otherwise the stopper
// cancels the calls its watches wait on, and the stopped queue gives no more names, so every
// worker ends.
void TBackupCommand::Stop() {
    if (!FRunning || !FStopper) return;
    FStopper->Stop();
    FQueue->Stop();
}

namespace {

// Milliseconds as seconds with one decimal: 1500 gives "1.5".
std::string Seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
    return text;
}

}  // namespace

// Waits until every worker is connected, holds the writers, opens the queue's moment with the lock
// statement of its kind, waits for every snapshot, and then releases the instant. The writers are
// therefore held only between Hold and ReleaseInstant. A stop before the workers are ready returns
// None without holding anything.
TBackupMoment::Kind TBackupCommand::TakeMoment(TBackupMoment& moment, int workers) {
    using Kind = TBackupMoment::Kind;
    if (!FQueue->WaitReady(workers)) return Kind::None;
    const Kind kind = moment.Hold(FSettings.lockWait, FSettings.showLockWaitAfter, [this](const std::string& text) {
        FSink.Status(text);
        FSink.Log(text);
    });
    FOneMoment = kind != Kind::None;
    switch (kind) {
    case Kind::GlobalLock: FQueue->OpenMoment(moment.NonTransactionalLock(), true); break;
    case Kind::TableLocks: FQueue->OpenMoment({}, false); break;  // the instant's session reads them
    case Kind::None: FQueue->OpenMoment({}, true); break;
    }
    // False when the run stopped meanwhile. The instant is still released below, but no timing is
    // logged.
    const bool opened = FQueue->WaitSnapshots(workers);
    if (kind == Kind::None) {
        FSink.Log(kNotOneMoment);
        return kind;
    }
    // Here the instant stays held. Its session is the only one that can read the tables without
    // snapshots, and HoldWhileNonTransactionalAreDumped releases it once they are dumped.
    if (kind == Kind::TableLocks && !FMomentTables.nonTransactional.empty() && opened) return kind;
    const int64_t ms = moment.ReleaseInstant();
    if (opened)
        FSink.Log("One moment for every table: writes to all tables were held for " + std::to_string(ms) + " ms (" +
                  (kind == Kind::GlobalLock ? "a global read lock" : "a read lock on every table") + ")");
    return kind;
}

// At most ten names, then a count: with 12 tables the list shows ten names and " and 2 more".
std::string TBackupCommand::NonTransactionalNames() const {
    std::string names;
    const auto& nt = FMomentTables.nonTransactional;
    for (size_t i = 0; i < nt.size() && i < 10; ++i) names += (i ? ", " : "") + nt[i];
    if (nt.size() > 10) names += " and " + std::to_string(nt.size() - 10) + " more";
    return names;
}

// For table locks, a holder worker dumps the tables without snapshots on the moment's own locked
// session, on this thread, and the instant is released after it joins. For the other kinds, this
// only waits, polling every 20 ms, until each such table is done, and returns quietly once the run
// has stopped.
void TBackupCommand::HoldWhileNonTransactionalAreDumped(TBackupMoment& moment, TBackupMoment::Kind kind) {
    if (kind == TBackupMoment::Kind::TableLocks) {
        // Only the session that holds every table can read those without snapshots.
        TDumpWorker holder(1, moment.LockSession(), FRunDir, *FQueue, FSettings.dumper, *FWorkerSink);
        holder.Start();
        holder.Join();
        const int64_t ms = moment.ReleaseInstant();
        if (!FQueue->Stopped())
            FSink.Log("One moment for every table: writes to all tables were held for " + Seconds(ms) +
                      " s (a read lock on every table), until the tables without snapshots (" + NonTransactionalNames() +
                      ") were dumped");
        return;
    }
    for (const std::string& t : FMomentTables.nonTransactional) {
        TTableQueue::TableState st;
        // The loop has no body on purpose: WaitFor itself blocks up to 20 ms per round.
        while ((st = FQueue->WaitFor(t, std::chrono::milliseconds(20))) == TTableQueue::TableState::Pending) {
        }
        if (st == TTableQueue::TableState::Stopped) return;
    }
    FSink.Log("Writes to the tables without snapshots (" + NonTransactionalNames() + ") were held for " +
              Seconds(moment.HeldMs()) + " s, until they were dumped");
}

// The dumps are removed, since a stopped run leaves no whole set.
void TBackupCommand::StoppedByUser() {
    RemoveDumps();
    if (FConnection) FConnection->close();
    TBackupResult res;
    res.kind = TBackupResult::Stopped;
    res.message = kBackupStopped;
    FSink.Finished(res);
}

// ThreadScope spans the whole run. Every path below ends in one of CheckAndFinish, StoppedByUser
// or Fail.
void TBackupCommand::Run() {
    db::ThreadScope scope;
    try {
        // Workers of the tables without snapshots (they hold those tables' read locks) and
        // workers of the snapshot.
        std::vector<std::unique_ptr<TDumpWorker>> workers;
        const int w = FSettings.workers > 0 ? FSettings.workers : 1;
        const int nonTrans = static_cast<int>(FMomentTables.nonTransactional.size());
        const int snapshotTables = static_cast<int>(FTables.size()) - nonTrans;
        // For example, 9 workers with 2 tables lacking snapshots and 10 tables with them give
        // locked = clamp(3, 1, 2) = 2 and snapshot = 7. When every table lacks snapshots, locked =
        // min(count, workers) and snapshot = 0. When none lacks them, locked = 0 and all workers
        // are snapshot workers.
        const int locked = nonTrans == 0 ? 0 : snapshotTables == 0 ? std::min(nonTrans, w) : std::clamp(w / 3, 1, nonTrans);
        const int snapshot = snapshotTables == 0 ? 0 : std::max(1, w - locked);
        for (int i = 0; i < locked + snapshot; ++i) {
            // Indexes cycle 1, 2, 3, so several workers share one status slot. The first `locked`
            // workers take the tables without snapshots.
            workers.push_back(std::make_unique<TDumpWorker>(
                i % 3 + 1, FSettings.source, FRunDir, *FQueue, FSettings.dumper, *FWorkerSink,
                i < locked ? TDumpWorker::Role::Locked : TDumpWorker::Role::Snapshot));
            // Registered before Start, so a stop can also cancel a connect that is still waiting.
            FStopper->Add(workers.back()->Watch());
        }
        for (auto& wk : workers) wk->Start();
        // The moment every worker reads at; a failure to take it ends the run.
        FLostLink = false;
        std::string momentError;
        TBackupMoment moment(FSettings.source, FMomentTables);
        FStopper->Add(moment.Watch());
        // A step whose failure ends the run: its message kept, the workers stopped.
        auto step = [this](std::string& error, const std::function<void()>& f) {
            try {
                f();
            } catch (const db::Error& e) {
                error = e.what();
                FLostLink = e.lostLink();
                FQueue->Stop();
            } catch (const std::exception& e) {
                error = e.what();
                FQueue->Stop();
            }
        };
        TBackupMoment::Kind kind = TBackupMoment::Kind::None;
        step(momentError, [&] { kind = TakeMoment(moment, locked + snapshot); });
        std::thread nonTransactional;
        // The thread captures `moment` by reference. The JoinAtEnd guard is declared after it and
        // so is destroyed first, which joins the thread even when an exception leaves this scope.
        // That keeps the moment alive and never destroys a joinable std::thread.
        if (momentError.empty() && nonTrans > 0 && kind != TBackupMoment::Kind::None)
            nonTransactional = std::thread([this, &moment, kind] {
                db::ThreadScope threadScope;
                try {
                    HoldWhileNonTransactionalAreDumped(moment, kind);
                } catch (const std::exception&) {
                    FQueue->Stop();  // the instant's session failed: the run is not whole
                }
            });
        struct JoinAtEnd {
            std::thread& t;
            ~JoinAtEnd() {
                if (t.joinable()) t.join();
            }
        } joinNonTransactional{nonTransactional};
        // The routines are written meanwhile, on a connection of their own.
        std::string routinesError;
        // The routines are written before packing starts, so their file is complete when it is
        // added to the list.
        if (momentError.empty()) step(routinesError, [this] { WriteRoutines(); });
        // The archive is written while the workers dump; an archive that fails (a full disk) lets
        // them finish, so that the dumps are kept whole.
        std::string packMessage;
        const bool started = momentError.empty() && routinesError.empty();
        // Packing runs on this thread while the workers still dump; -1 marks a run that never
        // started packing.
        const int32_t packed = started ? PackDumps(packMessage) : -1;
        // LostLink is read only after Join, when each worker's flag is final.
        for (auto& wk : workers) wk->Join();
        if (started)
            for (auto& wk : workers) FLostLink = FLostLink || wk->LostLink();
        workers.clear();
        if (nonTransactional.joinable()) nonTransactional.join();

        // Whole means every table was done, no worker failed, and the archive was written without
        // error.
        const bool whole = started && !FWorkerSink->failed && packed == 0 &&
                           FQueue->DoneCount() == FQueue->TotalCount();
        // When no stop was requested, the archive step is claimed here, and the short-circuit
        // means it is claimed at most once.
        if (whole && (FStopper->Requested() || FQueue->ClaimArchiveStep())) {
            CheckAndFinish();  // (a stop that came once the archive was whole changes nothing)
        } else if (FStopper->Requested()) {
            StoppedByUser();
        } else if (!momentError.empty()) {
            Fail("Backup failed: " + momentError, false);
        } else if (!routinesError.empty()) {
            Fail("Backup failed at the stored procedures and functions: " + routinesError, false);
        } else if (FWorkerSink->failed) {
            const std::string where = FWorkerSink->failedTable.empty()
                                          ? std::string("Backup failed")
                                          : "Backup failed at table " + FWorkerSink->failedTable;
            Fail(where + ": " + FWorkerSink->failedMessage, false);
        } else if (!FQueue->ClaimArchiveStep()) {
            Fail("Backup failed: " + std::to_string(FQueue->DoneCount()) + " of " +
                     std::to_string(FQueue->TotalCount()) + " tables were written",
                 false);
        } else {
            Fail("Compress failed: " + packMessage, true);
        }
    } catch (const db::Error& e) {
        // Reached by failures outside a step, such as worker construction, thread creation or a
        // missing dump file in CheckAndFinish.
        FLostLink = e.lostLink();
        if (FStopper->Requested()) StoppedByUser();
        else Fail(std::string("Backup failed: ") + e.what(), true);
    } catch (const std::exception& e) {
        if (FStopper->Requested()) StoppedByUser();
        else Fail(std::string("Backup failed: ") + e.what(), true);
    }
    // Set only after the outcome was reported and the dumps were removed.
    FRunning = false;
}

// A connection of its own, registered with the stopper. FRoutinesEntry is set only when a routines
// file was written, and errors propagate to the caller's step.
void TBackupCommand::WriteRoutines() {
    db::Connection conn(FSettings.source);
    FStopper->Add(conn.watch());
    conn.open();
    std::unique_ptr<TTableDumper> dump = FSettings.dumper(conn);
    const std::string entry = RoutinesEntryName(FTables);
    if (dump->DumpRoutines(os::joinPath(FRunDir, entry))) FRoutinesEntry = entry;
}

// The routines name is always tried even when no file was written; unlink then fails without
// effect. rmdir removes the folder only if it is empty.
void TBackupCommand::RemoveDumps() {
    std::vector<std::string> files;
    for (const std::string& t : FTables) {
        std::string f = TDumpWorker::DumpFileName(FRunDir, t);
        if (!f.empty()) files.push_back(std::move(f));
    }
    files.push_back(os::joinPath(FRunDir, RoutinesEntryName(FTables)));
    // Several files at once: the file system gives a large file's blocks back in the unlink, and
    // it does so for several files side by side.
    std::atomic<size_t> next{0};
    // The atomic counter gives each index to exactly one thread.
    auto remove = [&] {
        for (size_t i; (i = next++) < files.size();) unlink(files[i].c_str());
    };
    std::vector<std::thread> helpers;
    // At most seven helpers and at most half the file count: 10 files start 5 helpers, and 1 file
    // starts none.
    const size_t n = std::min<size_t>(files.size() / 2, 7);
    for (size_t i = 0; i < n; ++i) {
        try {
            helpers.emplace_back(remove);
        } catch (const std::system_error&) {
            break;  // no thread to spare: this one removes the rest
        }
    }
    remove();
    for (auto& h : helpers) h.join();
    // Runs after every helper has joined, when the removals are over.
    rmdir(FRunDir.c_str());
}

// The lost-link flag is handed to the result and then cleared for the next run. Kept dumps leave
// their folder named in the message.
void TBackupCommand::Fail(const std::string& message, bool keepDumps) {
    TBackupResult res;
    res.kind = TBackupResult::Failed;
    res.message = message;
    res.lostLink = FLostLink;
    FLostLink = false;
    if (keepDumps) {
        res.keptFolder = FRunDir;
        res.message += "\nThe dump files were kept in " + FRunDir;
    } else {
        RemoveDumps();
    }
    if (FConnection) FConnection->close();
    FSink.Finished(res);
}

namespace {

// The archive component's handlers, given back when the backup's own are no longer needed.
struct SavedHandlers {
    // a is declared first, so the other members are copied from it at construction. The destructor
    // restores them on every exit, and that includes exceptions, so handlers that capture
    // PackDumps' locals by reference are not left on the archiver.
    T7zArchiver& a;
    T7zPreProgressEvent pre = a.OnPreProgress;
    T7zAddFileEvent add = a.OnAddfile;
    T7zProgressEvent prog = a.OnProgress;
    T7zMessageEvent msg = a.OnMessage;
    T7zListfileEvent list = a.OnListfile;
    T7zGrowingFiles* growing = a.GrowingFiles;
    ~SavedHandlers() {
        a.OnPreProgress = pre;
        a.OnAddfile = add;
        a.OnProgress = prog;
        a.OnMessage = msg;
        a.OnListfile = list;
        a.GrowingFiles = growing;
    }
};

}  // namespace

// Returns 0 on success, or the archiver's nonzero result or -1, with message set. A failure here
// still lets the workers finish their dumps.
int32_t TBackupCommand::PackDumps(std::string& message) {
    ++FCompressCount;
    T7zArchiver& a = FArchiver;
    SavedHandlers saved{a};
    try {
        // Progress counts on the server's estimate of a table until its file is written; the
        // positions shown stay within it.
        int64_t archiveMax = 0, fileMax = 0;
        std::string lastMessage;
        // The archiver's maxima are kept so that Progress never passes a position beyond them.
        a.OnPreProgress = [&](T7zArchiver*, int64_t m) {
            archiveMax = m;
            if (m > 0) FSink.PreProgress(m);
        };
        a.OnAddfile = [&](T7zArchiver*, const std::string& f, int64_t s) {
            fileMax = s;
            FSink.AddFile(f, s);
        };
        a.OnProgress = [&](T7zArchiver*, const std::string& f, int64_t arc, int64_t file) {
            FSink.Progress(f, std::min(arc, archiveMax), std::min(file, fileMax));
        };
        a.OnMessage = [&lastMessage](T7zArchiver*, int32_t, const std::string& m, const std::string& f) {
            lastMessage = f.empty() ? m : m + " (" + f + ")";
        };
        a.OnListfile = nullptr;

        a.SZFileName = FSettings.zipFileName;
        a.SetVolumeSize(0);
        a.AddRootDir = FRunDir;
        a.Files.Clear();
        std::map<std::string, std::pair<std::string, int64_t>> growing;
        for (const std::string& t : FTables) {
            const std::string f = TDumpWorker::DumpFileName(FRunDir, t);
            if (f.empty()) continue;  // its worker fails the run
            a.Files.AddString(f);
            auto e = FExpectedBytes.find(t);
            // Each table counts for at least 16384 bytes, so a table whose estimate is 0 or
            // missing still has a nonzero expected size.
            growing[f] = {t, std::max<int64_t>(e == FExpectedBytes.end() ? 0 : e->second, 16384)};
        }
        // The routines' file is written already.
        if (!FRoutinesEntry.empty()) a.Files.AddString(os::joinPath(FRunDir, FRoutinesEntry));
        DumpFeed feed(*FQueue, std::move(growing));
        a.GrowingFiles = &feed;
        a.ErrCode = 0;
        int32_t r = -1;
        try {
            // On an abort, r stays -1 and the last message, or a default text, explains it.
            r = a.Add();
        } catch (const E7zAbort&) {
            if (lastMessage.empty()) lastMessage = "the archive file cannot be created";
        }
        if (r != 0 || a.ErrCode != 0) {
            message = lastMessage.empty() ? "result " + std::to_string(r) : lastMessage;
            return r != 0 ? r : -1;
        }
        return 0;
    } catch (const std::exception& e) {
        message = e.what();
        return -1;
    }
}

// Checks the written archive against the dump files on disk, then reports Done. Any mismatch fails
// the run and keeps the dumps for the user.
void TBackupCommand::CheckAndFinish() {
    T7zArchiver& a = FArchiver;
    SavedHandlers saved{a};
    std::map<std::string, int64_t> expected;  // entry name -> size of the dump file
    std::vector<std::string> files;
    for (const std::string& t : FTables) files.push_back(TDumpWorker::DumpFileName(FRunDir, t));
    if (!FRoutinesEntry.empty()) files.push_back(os::joinPath(FRunDir, FRoutinesEntry));
    for (const std::string& f : files) {
        struct stat st;
        if (stat(f.c_str(), &st) != 0) throw std::runtime_error("The dump file " + f + " is missing");
        // Keyed by the base name after the last '/', because the archive's entries carry names
        // relative to the run folder.
        expected[f.substr(f.rfind('/') + 1)] = st.st_size;
    }

    // Whole only when a fresh listing finds exactly the dumped files with their sizes.
    std::map<std::string, int64_t> found;
    // Any listed entry with that attribute bit set fails the check, even when its name and size
    // match.
    bool folders = false;
    a.OnListfile = [&](T7zArchiver*, const std::string& name, int64_t, int64_t size, int64_t, int64_t attr, int64_t,
                       const std::string&, TDateTime) {
        if (attr & 0x10) folders = true;
        found[name] = size;
    };
    a.SZFileName = FSettings.zipFileName;
    const int32_t n = a.List();
    // n is negative when the archive cannot be opened; the count, the attribute test and the
    // name-to-size maps must all match.
    if (n != static_cast<int32_t>(expected.size()) || folders || found != expected) {
        Fail("Archive check failed: " + FSettings.zipFileName + " does not hold exactly the " +
                 std::to_string(expected.size()) + " dump files" + (n < 0 ? " (it cannot be opened)" : ""),
             true);
        return;
    }
    FSink.Status("Compress done");
    // The archive is in place and checked whole: the dumps are removed once the outcome has been
    // told, while the caller goes on (Running() stays true until they are gone).
    struct RemoveAtEnd {
        TBackupCommand& c;
        ~RemoveAtEnd() { c.RemoveDumps(); }
    } removeAtEnd{*this};
    try {
        // A failure here reports Failed, yet the archive stays in place and the dumps are still
        // removed.
        FSink.WriteLogRow(FSettings.computer, FSettings.zipFileName);
    } catch (const std::exception& e) {
        if (FConnection) FConnection->close();
        TBackupResult res;
        res.kind = TBackupResult::Failed;
        res.message = "The archive " + FSettings.zipFileName + " is complete, but the backup log row could not be written: " + e.what();
        FSink.Finished(res);
        return;
    }
    if (FConnection) FConnection->close();
    TBackupResult res;
    res.kind = TBackupResult::Done;
    res.message = kBackupDone;
    res.oneMoment = FOneMoment;
    if (!FOneMoment) res.message += std::string(" (") + kNotOneMoment + ")";
    // The archive's folder keeps its trailing slash, and a name with no '/' gives an empty folder.
    const auto slash = FSettings.zipFileName.rfind('/');
    res.folder = slash == std::string::npos ? std::string() : FSettings.zipFileName.substr(0, slash + 1);
    FSink.Finished(res);
}

}  // namespace orv::backup
