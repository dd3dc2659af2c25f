// How the files of a restore run: one TRestoreFile per dump file, holding its plan (whole, or
// cut into parts that run side by side), its parts and its fallback; ScheduleRestoreJobs puts
// the jobs of the files that may run at once in the order the workers take them.
//
// The order rules, in one place (PlanRestore gives the order of the files, see restorecommand.h):
//   - the table files that each make only the table they are named after run side by side,
//     whatever foreign keys tie their tables: every restore connection has FOREIGN_KEY_CHECKS=0,
//     so no row waits for another table, and a table file's triggers stand after its rows;
//   - then the other table files (files of several tables, of rows only), one by one;
//   - then the stored routines, which views may call;
//   - then the views, each after the views it reads.
// A database restored so is the one a restore on one connection leaves, in this order.
//
// A file cut into parts is that restore's as well: each part runs whole INSERT statements of the
// file's one keyed table, so the order the rows arrive in changes nothing while no statement is
// refused. A part that meets a refusal (a key twice across two parts' bound, any refused row)
// ends the file's parts, and the file then goes again from its start on one connection, in file
// order: its head drops and makes the table afresh, and the refusals and the log are those of
// the one-connection restore. What the parts had refused is not reported.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/restorecommand.h"

namespace orv::backup {

// What the files report, from whichever worker runs them (the restore command, one report at a
// time).
class TRestoreReports {
public:
    virtual ~TRestoreReports() = default;
    virtual void FileStarted(int index) = 0;
    virtual void FileDone(int index) = 0;
    virtual void Refused(int index, const std::string& message, const std::string& statement) = 0;
    virtual bool Stopping() const = 0;
};

class TRestoreFile {
public:
    TRestoreFile(TRestoreReports& reports, int index, std::string path, int64_t bytes)
        : FReports(reports), FIndex(index), FPath(std::move(path)), FBytes(bytes) {}
    TRestoreFile(const TRestoreFile&) = delete;
    TRestoreFile& operator=(const TRestoreFile&) = delete;

    int Index() const { return FIndex; }
    int64_t Bytes() const { return FBytes; }
    // The jobs the file runs as: 1 (whole), or up to that many parts when it can be cut (see
    // SplitDumpFile); the jobs beyond the parts it is cut into run nothing.
    void Plan(int jobs) { FJobs = jobs < 1 ? 1 : jobs; }
    int Jobs() const { return FJobs; }

    // The head (DROP, CREATE) of a tied table's file, run now on `restorer` (the restore's own
    // connection) ahead of every file's rows, so that no DROP or CREATE waits on the open
    // transaction of a table tied to it; the rows follow in the jobs, in the head's session. A
    // file whose head is not of this program's dumps runs whole here instead.
    void RunHeadFirst(TFileRestorer& restorer);
    // Runs job `job` on `restorer`'s connection; raises when the restore must end (a failure, a
    // stop). Job 0 begins the file (cuts it, runs its head); the other jobs wait for that; the
    // last part to end runs the tail, or the file again whole after a refusal.
    void Run(int job, TFileRestorer& restorer);
    // A part met a refusal: the file is to go again, whole, from its start (its head drops and
    // makes the table afresh) on one connection once no other file runs: RunAgain.
    bool NeedsAgain() const { return FRefused.load(std::memory_order_acquire); }
    void RunAgain(TFileRestorer& restorer);

private:
    enum class TState { Waiting, Parts, Whole, Failed };
    void Whole(TFileRestorer& restorer);
    bool Begin(TFileRestorer& restorer);
    bool RunHead(TFileRestorer& restorer, std::optional<TFileSplit>& split);
    void Part(int part, TFileRestorer& restorer);
    void End(TFileRestorer& restorer);
    void Rest(TFileRestorer& restorer);
    void Tell(TState state);
    TRefusedStatement Reported();

    TRestoreReports& FReports;
    const int FIndex;
    const std::string FPath;
    const int64_t FBytes;
    int FJobs = 1;
    bool FDone = false;       // ran whole ahead of the jobs
    bool FHeadRan = false;    // its head ran ahead of the jobs (FHead: its session lines and end)
    bool FHeadRefused = false;
    TFileSplit FHead;

    std::mutex FLock;  // guards what follows
    std::condition_variable FTold;
    TState FState = TState::Waiting;
    TFileSplit FSplit;  // set before FState becomes Parts, then only read
    int FRunning = 0;   // parts not yet ended
    std::atomic<bool> FRefused{false};  // a part met a refusal: the file goes again whole
};

struct TRestoreJob {
    TRestoreFile* file;
    int part;
};
// The jobs of `files` for `workers` workers: a large file (when `parts` is true) becomes parts of
// about a twelfth of a worker's share of the bytes (at least 4 MiB), so that the last parts to
// run are short and no worker waits idle long at the end. The files' first parts first, then
// their second parts, and so on, each round the largest file first: the workers start on
// different tables, and the short last parts of every file end together.
std::vector<TRestoreJob> ScheduleRestoreJobs(const std::vector<TRestoreFile*>& files, int workers, bool parts);

}  // namespace orv::backup
