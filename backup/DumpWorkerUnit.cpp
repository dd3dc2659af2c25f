#include "backup/DumpWorkerUnit.h"

#include <stdexcept>

#include "dump/dbdump.h"
#include "platform/os/os.h"

namespace orv::backup {

namespace {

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
        dump.OnBackupProgress = [&](dump::TBaseDump*, const std::string&, int, int, int percent) {
            progress(percent);
        };
        dump.SetTableNameList({table});
        dump.BackupToFile(fileName);
    }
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

TTableQueue::TTableQueue(const std::vector<std::string>& names)
    : TableQueue(names.begin(), names.end()), FTotalCount(static_cast<int32_t>(names.size())) {}

std::optional<std::string> TTableQueue::Take() {
    std::lock_guard<std::mutex> lk(QueueLock);
    if (FStopped || TableQueue.empty()) return std::nullopt;
    std::string name = std::move(TableQueue.front());
    TableQueue.pop_front();
    return name;
}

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

TTableQueue::TableState TTableQueue::WaitFor(const std::string& table, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lk(QueueLock);
    auto state = [&] {
        return FStopped ? TableState::Stopped : FDone.count(table) ? TableState::Done : TableState::Pending;
    };
    FChanged.wait_for(lk, wait, [&] { return state() != TableState::Pending; });
    return state();
}

bool TTableQueue::ClaimArchiveStep() {
    if (FStopped || FDoneCount != FTotalCount) return false;
    bool expected = false;
    return ZipDone.compare_exchange_strong(expected, true);
}

TDumpWorker::TDumpWorker(int AIndex, db::ConnectionParams params, std::string AOutDir, TTableQueue& queue,
                         TTableDumperFactory dumper, TDumpWorkerSink& sink)
    : FParams(std::move(params)), FOutDir(std::move(AOutDir)), FThreadIndex(AIndex), FQueue(queue),
      FDumper(std::move(dumper)), FSink(sink) {}

TDumpWorker::~TDumpWorker() { Join(); }

void TDumpWorker::Start() { FThread = std::thread([this] { Execute(); }); }

void TDumpWorker::Join() {
    if (FThread.joinable()) FThread.join();
}

std::string TDumpWorker::DumpFileName(const std::string& outDir, const std::string& table) {
    if (!os::isSafeFileName(table)) return {};
    return os::joinPath(outDir, table + ".sql");
}

void TDumpWorker::Execute() {
    db::ThreadScope scope;
    try {
        db::Connection conn(FParams);
        conn.open();
        std::unique_ptr<TTableDumper> dump = FDumper(conn);
        for (;;) {
            std::optional<std::string> name = FQueue.Take();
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
            FQueue.MarkDone(FCurrentTable);
            FSubProgress = 0;
            FSink.UpdateThreadStatus(FThreadIndex, FCurrentTable, FSubProgress);
        }
    } catch (const db::Error& e) {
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
}

}  // namespace orv::backup
