// The restore's worker pool: the dump files that may run side by side run on several threads,
// each with a connection of its own (opened on its thread, in the restore's character set, with
// foreign-key checks off), taking the next file in the order of the plan.
//
// The first file that fails stops the run: no worker takes another file, and the links of the
// other workers are cut at once (their sockets shut down, then KILL CONNECTION on the server, so
// a statement that waits there, a lock or a SLEEP, ends too). Only that first failure is
// reported; what the others raise after their link was cut follows from it.
//
// A restore stopped by the user is not a failure of that kind: each worker ends after the
// statement it runs (the command's TCallStopper ends a statement that does not end by itself).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/callstopper.h"
#include "platform/db/connection.h"

namespace orv::backup {

// Raised between two statements of a restore that the user stopped.
struct ERestoreStopped : std::runtime_error {
    ERestoreStopped() : std::runtime_error("Stopped by the user") {}
};

// The worker count of a restore: `wanted` when above 0, else the machine's cores; at most nine.
int RestoreWorkerCount(int wanted);

class TRestorePool {
public:
    struct Failure {
        int job = -1;         // the job that failed first
        std::string message;  // what it raised
        bool lostLink = false;  // it raised a lost link to the server
    };
    // A job: runs job `index` on the worker's connection; raises on failure.
    using TJob = std::function<void(int index, db::Connection& connection)>;

    // `params`: each worker's connection (the restore's, its character set stated).
    // `stopper`, when given, watches each worker's connection and stops the workers.
    TRestorePool(int workers, db::ConnectionParams params, TCallStopper* stopper = nullptr)
        : FWorkers(workers < 1 ? 1 : workers), FParams(std::move(params)), FStopper(stopper) {}

    // Runs jobs 0 .. count-1, each at most once, in that order of taking, and returns when every
    // worker has ended: nothing when every job ran, else the first failure (a worker that cannot
    // connect fails as job -1 when it had taken none).
    std::optional<Failure> Run(int count, const TJob& job);

private:
    void Worker(int count, const TJob& job);
    // `cut`: the other workers' links are cut (not for a stop: they end after their statement).
    void Fail(int job, const std::string& message, int self, bool lostLink = false, bool cut = true);
    void CutLinks(int self);

    const int FWorkers;
    const db::ConnectionParams FParams;
    TCallStopper* const FStopper;
    std::atomic<int> FNext{0};
    std::atomic<bool> FStopped{false};
    std::mutex FLock;  // guards what follows
    std::optional<Failure> FFailure;
    struct Link {
        int socket = -1;
        unsigned long id = 0;
    };
    std::map<int, Link> FLinks;  // by worker number, while its connection is open
    int FNumbers = 0;
};

}  // namespace orv::backup
