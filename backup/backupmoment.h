// The one moment a backup is read at. For an instant every writer of the source database is
// held: a global read lock (FLUSH TABLES WITH READ LOCK), or, for an account without the right
// to it, LOCK TABLES ... READ of every table of the database. Inside that instant each dump
// worker opens its transaction WITH CONSISTENT SNAPSHOT (the queue's moment, DumpWorkerUnit),
// and the tables that have no snapshot (MyISAM, Aria, MEMORY, ...) get a read lock of their own
// (DumpWorkerUnit's locked workers); then the instant ends. Those tables stay held only until the last
// of them was dumped: the workers that dump them hold those locks themselves (under table locks,
// the instant's own session dumps them and the instant lasts until then). An account that may take no lock at all gets
// a backup whose tables are read one by one, and the backup says so.
//
// The wait for a lock is bounded and told (a long query can hold the tables); a stop ends it at
// once through the connections' watches (TCallStopper).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/connection.h"

namespace orv::backup {

// Messages.
inline constexpr const char* kNotOneMoment =
    "the tables were read one by one: another writer meanwhile may leave them of different moments";
// "waiting for a read lock on the source HOST:PORT: a long query holds the tables"
std::string WaitingForLockText(const std::string& address);

// The tables of a backup as the moment needs them.
struct TMomentTables {
    std::vector<std::string> base;              // every base table (not the views)
    std::vector<std::string> nonTransactional;  // base tables without snapshots
};
// Reads the database's tables and engines (information_schema, on `conn`).
TMomentTables ReadMomentTables(db::Connection& conn, const std::string& database);
// True for an engine whose tables a consistent snapshot reads at its moment.
bool HasSnapshots(const std::string& engine);

class TBackupMoment {
public:
    enum class Kind { GlobalLock, TableLocks, None };

    TBackupMoment(const db::ConnectionParams& params, TMomentTables tables);
    ~TBackupMoment();  // any lock still held is released with its session
    TBackupMoment(const TBackupMoment&) = delete;
    TBackupMoment& operator=(const TBackupMoment&) = delete;

    // The watch of the instant's session (for the stopper).
    std::shared_ptr<db::CallWatch> Watch() const { return FLock.watch(); }

    // Holds every writer of the database: the global read lock, else the table locks, else
    // nothing (the account may take no lock). A wait that has lasted `showAfter` is told
    // through `waiting`; one that lasts `bound` fails with the reason. Raises db::Error.
    Kind Hold(std::chrono::milliseconds bound, std::chrono::milliseconds showAfter,
              const std::function<void(const std::string&)>& waiting);
    // The statement by which a session takes the read locks of the tables without snapshots
    // inside the instant ("" when there are none).
    std::string NonTransactionalLock() const;
    // The instant's session: under table locks it holds every table, and it is the one that
    // can read the tables without snapshots (a writer waiting for one of them keeps any other
    // session from locking or reading it).
    db::Connection& LockSession() { return FLock; }
    // Ends the instant; the milliseconds it lasted (from the lock taken).
    int64_t ReleaseInstant();
    // Milliseconds since the instant began.
    int64_t HeldMs() const;

private:
    // Runs `sql` on `conn` with its wait bounded and told.
    void BoundedExecute(db::Connection& conn, const std::string& sql, std::chrono::milliseconds bound,
                        std::chrono::milliseconds showAfter, const std::function<void(const std::string&)>& waiting);
    std::string LockTablesStatement(const std::vector<std::string>& tables) const;

    TMomentTables FTables;
    db::Connection FLock;  // the instant's lock
    bool FInstantHeld = false;
    std::chrono::steady_clock::time_point FInstantFrom;
};

}  // namespace orv::backup
