// Runs our backup or restore command once, for bench/backup_bench.sh:
//   backup_bench backup  HOST PORT USER PASSWORD DB ZIP TEMPDIR
//   backup_bench restore HOST PORT USER PASSWORD DB ZIP TEMPDIR
// Exit 0 when the command reports success; its message on stderr otherwise. With
// ORV_BENCH_DONE_FILE set, a backup writes there the seconds until it reported "Backup done".
#include "backup/Archiver7z.h"
#include "backup/backupcommand.h"
#include "backup/restorecommand.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace orv::backup;

struct QuietBackup : TBackupSink {
    void UpdateThreadStatus(int, const std::string&, int) override {}
    void UpdateProgress(int32_t, int32_t) override {}
    void WorkerFailed(const std::string&, const std::string&) override {}
    void PreProgress(int64_t) override {}
    void AddFile(const std::string&, int64_t) override {}
    void Progress(const std::string&, int64_t, int64_t) override {}
    void Status(const std::string&) override {}
    void WriteLogRow(const std::string&, const std::string&) override {}
    // How long writes were held (the backup's moment): printed with the rows.
    void Log(const std::string& line) override { std::cerr << "  " << line << "\n"; }
    void Finished(const TBackupResult& r) override {
        result = r;
        done = std::chrono::steady_clock::now();
    }
    TBackupResult result;
    std::chrono::steady_clock::time_point done;
};

struct QuietRestore : TRestoreSink {
    void ExtractStarted() override {}
    void ExtractDone(bool, const std::string&) override {}
    void FilesListed(const std::vector<std::string>&) override {}
    void RestoreFileStarted(int, int, const std::string&) override {}
    void RestoreFileDone(int, int, int) override {}
    void StatementRefused(const std::string& f, const std::string& m) override { std::cerr << f << ": " << m << "\n"; }
    void Finished(const TRestoreResult& r) override { result = r; }
    TRestoreResult result;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::cerr << "usage: backup_bench backup|restore HOST PORT USER PASSWORD DB ZIP TEMPDIR\n";
        return 2;
    }
    const std::string mode = argv[1];
    db::ConnectionParams p;
    p.host = argv[2];
    p.port = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    p.user = argv[4];
    p.password = argv[5];
    p.database = argv[6];
    db::Connection my;
    try {
        if (mode == "backup") {
            T7zArchiver archiver;
            QuietBackup sink;
            TBackupCommand cmd(archiver, sink);
            TBackupSettings st;
            st.source = p;
            st.zipFileName = argv[7];
            st.tempDir = argv[8];
            st.dumper = MakeDbDumper;
            const auto t0 = std::chrono::steady_clock::now();
            cmd.Start(st, my);
            cmd.Wait();
            // When "Backup done" was told (the dumps are removed after it): for the benchmark.
            if (const char* f = std::getenv("ORV_BENCH_DONE_FILE"))
                std::ofstream(f) << std::chrono::duration<double>(sink.done - t0).count() << "\n";
            if (sink.result.kind != TBackupResult::Done) {
                std::cerr << sink.result.message << "\n";
                return 1;
            }
            return 0;
        }
        QuietRestore sink;
        TRestoreCommand cmd(sink);
        TRestoreSettings st;
        st.source = p;
        st.archive = argv[7];
        st.tempDir = argv[8];
        cmd.Start(st, my);
        cmd.Wait();
        if (!sink.result.ok) {
            std::cerr << sink.result.message << "\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
