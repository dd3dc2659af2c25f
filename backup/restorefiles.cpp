#include "backup/restorefiles.h"

#include <algorithm>
#include <optional>

#include "backup/restorepool.h"

namespace orv::backup {

namespace {

// The restorer's stop check for a while: `stopping` in place of the one it had.
class TStopScope {
public:
    TStopScope(TFileRestorer& r, std::function<bool()> stopping) : FRestorer(r), FOld(std::move(r.Stopping)) {
        r.Stopping = std::move(stopping);
    }
    ~TStopScope() { FRestorer.Stopping = std::move(FOld); }
    TStopScope(const TStopScope&) = delete;
    TStopScope& operator=(const TStopScope&) = delete;

private:
    TFileRestorer& FRestorer;
    std::function<bool()> FOld;
};

}  // namespace

TRefusedStatement TRestoreFile::Reported() {
    return [this](const std::string& message, const std::string& sql) { FReports.Refused(FIndex, message, sql); };
}

void TRestoreFile::Tell(TState state) {
    {
        std::lock_guard<std::mutex> lk(FLock);
        FState = state;
    }
    FTold.notify_all();
}

void TRestoreFile::RunHeadFirst(TFileRestorer& restorer) {
    std::optional<TFileSplit> head = restorer.RunsParts() ? SplitDumpFileHead(FPath) : std::nullopt;
    if (!head) {
        Whole(restorer);
        FDone = true;
        return;
    }
    FReports.FileStarted(FIndex);
    restorer.RestorePart(FPath, {}, 0, head->bounds[0], [this](const std::string& m, const std::string& sql) {
        FHeadRefused = true;
        FReports.Refused(FIndex, m, sql);
    });
    FHead = std::move(*head);
    FHeadRan = true;
}

// The file after a head that ran ahead, whole, in the head's session.
void TRestoreFile::Rest(TFileRestorer& restorer) {
    restorer.RestorePart(FPath, FHead.sessionSets, FHead.bounds[0], FBytes, Reported());
    FReports.FileDone(FIndex);
}

void TRestoreFile::Run(int job, TFileRestorer& restorer) {
    if (FDone) return;
    if (FJobs == 1 || !restorer.RunsParts() || FHeadRefused) {
        if (job == 0) FHeadRan ? Rest(restorer) : Whole(restorer);
        return;
    }
    if (job == 0) {
        if (!Begin(restorer)) return;
    } else {
        std::unique_lock<std::mutex> lk(FLock);
        FTold.wait(lk, [&] { return FState != TState::Waiting; });
        if (FState != TState::Parts || job >= static_cast<int>(FSplit.bounds.size()) - 1) return;
    }
    Part(job, restorer);
    {
        std::lock_guard<std::mutex> lk(FLock);
        if (--FRunning > 0) return;
    }
    End(restorer);
}

void TRestoreFile::Whole(TFileRestorer& restorer) {
    FReports.FileStarted(FIndex);
    restorer.RestoreFile(FPath, Reported());
    FReports.FileDone(FIndex);
}

// The split and the head, on one connection; false when the file went whole (it cannot be cut,
// or its head met a refusal: then the rest of the file follows it here, in file order).
bool TRestoreFile::Begin(TFileRestorer& restorer) {
    std::optional<TFileSplit> split;
    try {
        split = SplitDumpFile(FPath, FJobs);
    } catch (...) {
        Tell(TState::Failed);
        throw;
    }
    if (!split || (FHeadRan && split->bounds[0] != FHead.bounds[0])) {
        Tell(TState::Whole);
        FHeadRan ? Rest(restorer) : Whole(restorer);
        return false;
    }
    if (FHeadRan) {
        std::lock_guard<std::mutex> lk(FLock);
        FSplit = std::move(*split);
        FRunning = static_cast<int>(FSplit.bounds.size()) - 1;
        FState = TState::Parts;
    } else if (!RunHead(restorer, split)) {
        return false;
    }
    FTold.notify_all();
    return true;
}

// The head of a cut file, then its parts' start; false when the head met a refusal (the rest of
// the file then follows here, in file order).
bool TRestoreFile::RunHead(TFileRestorer& restorer, std::optional<TFileSplit>& split) {
    FReports.FileStarted(FIndex);
    bool refused = false;
    try {
        restorer.RestorePart(FPath, {}, 0, split->bounds[0], [&](const std::string& m, const std::string& sql) {
            refused = true;
            FReports.Refused(FIndex, m, sql);
        });
        if (refused) {
            Tell(TState::Whole);
            restorer.RestorePart(FPath, {}, split->bounds[0], split->size, Reported());
            FReports.FileDone(FIndex);
            return false;
        }
    } catch (...) {
        Tell(TState::Failed);
        throw;
    }
    std::lock_guard<std::mutex> lk(FLock);
    FSplit = std::move(*split);
    FRunning = static_cast<int>(FSplit.bounds.size()) - 1;
    FState = TState::Parts;
    return true;
}

// A part's rows; a refusal ends this part and, at their next statement, the file's other parts.
void TRestoreFile::Part(int part, TFileRestorer& restorer) {
    TStopScope scope(restorer, [this] { return FReports.Stopping() || FRefused.load(std::memory_order_acquire); });
    const size_t p = static_cast<size_t>(part);
    try {
        restorer.RestorePart(FPath, FSplit.sessionSets, FSplit.bounds[p], FSplit.bounds[p + 1],
                             [this](const std::string&, const std::string&) { FRefused = true; }, &FSplit);
    } catch (const ERestoreStopped&) {
        if (FReports.Stopping() || !FRefused) throw;
    }
}

// After the last part: the tail (triggers, the closing session lines); when a part met a
// refusal, the file goes again whole once every other file's rows are in (RunAgain).
void TRestoreFile::End(TFileRestorer& restorer) {
    if (FRefused) return;
    restorer.RestorePart(FPath, FSplit.sessionSets, FSplit.bounds.back(), FSplit.size, Reported());
    FReports.FileDone(FIndex);
}

void TRestoreFile::RunAgain(TFileRestorer& restorer) {
    restorer.RestoreFile(FPath, Reported());
    FReports.FileDone(FIndex);
}

std::vector<TRestoreJob> ScheduleRestoreJobs(const std::vector<TRestoreFile*>& files, int workers, bool parts) {
    int64_t allBytes = 0;
    for (const TRestoreFile* f : files) allBytes += f->Bytes();
    const int64_t partBytes = std::max<int64_t>(allBytes / (12 * std::max(workers, 1)), int64_t{4} << 20);
    std::vector<TRestoreJob> jobs;
    for (TRestoreFile* f : files) {
        f->Plan(parts ? static_cast<int>(std::clamp<int64_t>((f->Bytes() + partBytes / 2) / partBytes, 1, 64)) : 1);
        for (int p = 0; p < f->Jobs(); ++p) jobs.push_back({f, p});
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const TRestoreJob& a, const TRestoreJob& b) {
        if (a.part != b.part) return a.part < b.part;
        if (a.file->Bytes() != b.file->Bytes()) return a.file->Bytes() > b.file->Bytes();
        return a.file->Index() < b.file->Index();
    });
    return jobs;
}

}  // namespace orv::backup
