/*
 * Takes and ends the backup's instant on a session of its own, opened from the source's parameters
 * with utf8mb4 names. Hold tries the global read lock first and, only when the account lacks the
 * right, a READ lock of every base table, retrying deadlocks until the bound runs out.
 * BoundedExecute runs each lock statement while a watcher thread reports a long wait, sends KILL
 * QUERY at the bound and shuts the link when the kill goes unanswered. ReleaseInstant is called
 * after Hold: it unlocks what Hold took and closes the session.
 */
#include "backup/backupmoment.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "dump/sqlliterals.h"
#include "platform/db/error.h"

namespace orv::backup {

namespace {

using Clock = std::chrono::steady_clock;

// The account lacks the right the statement needs.
bool AccessDenied(const db::Error& e) {
    // Only these three codes send Hold to its next way of holding the writers; any other error is
    // raised to the caller.
    switch (e.code()) {
    case 1044:  // no LOCK TABLES on the database
    case 1142:  // no right on a table
    case 1227:  // no RELOAD (the global read lock)
        return true;
    default:
        return false;
    }
}

int64_t MsSince(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// Takes a copy, so the source's own parameters keep their character set.
db::ConnectionParams LockParams(db::ConnectionParams p) {
    // Table names travel as utf8mb4.
    p.options[db::kOptCharset] = "utf8mb4";
    return p;
}

}  // namespace

std::string WaitingForLockText(const std::string& address) {
    return "waiting for a read lock on the source " + address + ": a long query holds the tables";
}

// Only InnoDB counts; any other engine, or a missing one (read as ""), puts the table among those
// needing their own lock.
bool HasSnapshots(const std::string& engine) { return db::sameName(engine, "InnoDB"); }

TMomentTables ReadMomentTables(db::Connection& conn, const std::string& database) {
    TMomentTables t;
    db::Params p;
    p.set("fdatabase", database);
    db::DataPacket r = conn.query(
        "select TABLE_NAME, TABLE_TYPE, ENGINE from information_schema.TABLES where TABLE_SCHEMA = :fdatabase "
        "order by TABLE_NAME",
        p);
    for (size_t i = 0; i < r.rowCount(); ++i) {
        // A row without a name is skipped, and views are neither locked nor listed.
        if (!r.value(i, 0)) continue;
        const std::string name(*r.value(i, 0));
        if (r.value(i, 1).value_or("") == "VIEW") continue;
        t.base.push_back(name);
        if (!HasSnapshots(std::string(r.value(i, 2).value_or("")))) t.nonTransactional.push_back(name);
    }
    return t;
}

TBackupMoment::TBackupMoment(const db::ConnectionParams& params, TMomentTables tables)
    : FTables(std::move(tables)), FLock(LockParams(params)) {}

TBackupMoment::~TBackupMoment() { FLock.close(); }

std::string TBackupMoment::NonTransactionalLock() const {
    return FTables.nonTransactional.empty() ? std::string() : LockTablesStatement(FTables.nonTransactional);
}

// Each name is quoted by QuoteIdentifier and followed by READ, joined by ", "; for tables a and b
// the statement names both in one LOCK TABLES.
std::string TBackupMoment::LockTablesStatement(const std::vector<std::string>& tables) const {
    std::string sql = "LOCK TABLES ";
    for (size_t i = 0; i < tables.size(); ++i) {
        if (i) sql += ", ";
        sql += dump::QuoteIdentifier(tables[i]) + " READ";
    }
    return sql;
}

void TBackupMoment::BoundedExecute(db::Connection& conn, const std::string& sql, std::chrono::milliseconds bound,
                                   std::chrono::milliseconds showAfter,
                                   const std::function<void(const std::string&)>& waiting) {
    // The watcher polls every 20 ms until `done`; `timedOut` tells the catch below whether the
    // failure came from the bound.
    std::atomic<bool> done{false}, timedOut{false};
    const std::shared_ptr<db::CallWatch> watch = conn.watch();
    std::thread watcher([&] {
        db::ThreadScope scope;
        bool shown = false;
        Clock::time_point killed;
        while (!done.load(std::memory_order_acquire)) {
            const int64_t ms = watch->waitingMs();
            if (!shown && ms >= showAfter.count()) {
                shown = true;
                if (waiting) waiting(WaitingForLockText(conn.address()));
            }
            if (!timedOut && ms >= bound.count()) {
                timedOut = true;
                killed = Clock::now();
                if (auto kill = watch->killQuery(1)) kill();
            } else if (timedOut && ms > 0 && MsSince(killed) > 300) {
                watch->shutdownLink();  // the server does not answer the KILL either
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The destructor runs on every way out of this method, so the watcher is joined before `done`
    // and `timedOut`, which it reads by reference, go away.
    struct Join {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join() {
            done.store(true, std::memory_order_release);
            t.join();
        }
    } join{done, watcher};
    try {
        conn.execute(sql);
    } catch (const db::Error& e) {
        // A stop, or a failure unrelated to the bound, passes unchanged; otherwise the message
        // names the bound in whole seconds rounded up (1500 ms gives 2 s) and only code 1205 is
        // kept, others becoming 0.
        if (!timedOut || e.code() == db::kErrStopped) throw;
        throw db::Error("No read lock on the source " + conn.address() + " within " +
                            std::to_string((bound.count() + 999) / 1000) + " s: a long query holds the tables",
                        e.code() == 1205 ? 1205 : 0);
    }
}

TBackupMoment::Kind TBackupMoment::Hold(std::chrono::milliseconds bound, std::chrono::milliseconds showAfter,
                                        const std::function<void(const std::string&)>& waiting) {
    FLock.open();
    // The server's own lock wait matches the bound, rounded up to whole seconds and at least 1:
    // 120000 ms gives 120, 1 ms gives 1.
    const int64_t seconds = std::max<int64_t>(1, (bound.count() + 999) / 1000);
    FLock.execute("SET SESSION lock_wait_timeout = " + std::to_string(seconds));
    try {
        BoundedExecute(FLock, "FLUSH TABLES WITH READ LOCK", bound, showAfter, waiting);
        FInstantFrom = Clock::now();
        FInstantHeld = true;
        return Kind::GlobalLock;
    } catch (const db::Error& e) {
        if (!AccessDenied(e)) throw;
    }
    // No base table: nothing is locked, so FInstantHeld stays false and ReleaseInstant sends no
    // UNLOCK TABLES.
    if (FTables.base.empty()) {
        FInstantFrom = Clock::now();
        return Kind::TableLocks;
    }
    // One deadline serves every retry; each attempt gets what remains of it, at least 1 ms.
    const Clock::time_point until = Clock::now() + bound;
    for (;;) {
        try {
            const auto left = std::max<std::chrono::milliseconds>(
                std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            BoundedExecute(FLock, LockTablesStatement(FTables.base), left, showAfter, waiting);
            FInstantFrom = Clock::now();
            FInstantHeld = true;
            return Kind::TableLocks;
        } catch (const db::Error& e) {
            if (AccessDenied(e)) return Kind::None;
            // A writer that held one of the tables and waited for another: the server gave up
            // one of the two; the lock is tried again within the bound.
            if (e.code() != 1213 || Clock::now() >= until) throw;
        }
    }
}

int64_t TBackupMoment::HeldMs() const { return MsSince(FInstantFrom); }

int64_t TBackupMoment::ReleaseInstant() {
    const int64_t ms = MsSince(FInstantFrom);
    // The lock is released before the session is closed; without a held lock only the close runs.
    if (FInstantHeld) FLock.execute("UNLOCK TABLES");
    FInstantHeld = false;
    FLock.close();
    return ms;
}

}  // namespace orv::backup
