// Benchmark driver for the SQL text engine.
//   sql_bench split FILE      the splitter alone with a null executor; prints MB/s
//   sql_bench restore FILE    runs FILE through the script runner on the server named by
//                             ORV_BENCH_HOST/PORT/USER/PASSWORD/DB
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dump/dbscript.h"
#include "platform/db/connection.h"

using namespace orv::dump;

namespace {

// Stands in for a server: each statement is only counted with its length, and every call reports
// success.
class NullCommand : public TScriptCommand {
public:
    int64_t statements = 0, bytes = 0;
    bool HasConnection() const override { return true; }
    void Connect() override {}
    int64_t Execute(const std::string& sql) override {
        ++statements;
        bytes += static_cast<int64_t>(sql.size());
        return 0;
    }
    int ErrorCode(const std::exception&) const override { return 0; }
};

// Uses the real splitting processor but hands it NullCommand, so only the splitter's own work is
// timed.
class NullScript : public TBaseScript {
public:
    NullCommand* cmd = nullptr;

protected:
    std::unique_ptr<TBaseScriptProcessor> GetProcessor() override {
        return std::make_unique<TMyScriptProcessor>(this);
    }
    std::unique_ptr<TScriptCommand> CreateCommand() override {
        auto c = std::make_unique<NullCommand>();
        // A non-owning pointer kept so main can read the counts after ExecuteFile; ownership
        // passes to the caller of CreateCommand.
        cmd = c.get();
        return c;
    }
};

// An unset variable gives the default, but a variable set to an empty value gives an empty string.
std::string Env(const char* n, const char* d = "") {
    const char* v = std::getenv(n);
    return v ? v : d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sql_bench split|restore FILE\n");
        return 2;
    }
    std::string mode = argv[1], file = argv[2];
    auto t0 = std::chrono::steady_clock::now();
    try {
        if (mode == "split") {
            NullScript s;
            s.ExecuteFile(file);
            // The timer stops before the file is opened again for its size, so only the split is
            // measured.
            double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            TFileStream f(file, TFileStream::fmOpenRead);
            // MB/s is file bytes over 1e6 over seconds: 50,000,000 bytes split in 2 s prints 25.0.
            double mb = static_cast<double>(f.GetSize()) / 1e6;
            std::printf("statements %lld bytes %lld seconds %.3f MB/s %.1f\n",
                        static_cast<long long>(s.cmd->statements), static_cast<long long>(s.cmd->bytes), sec,
                        mb / sec);
        } else {
            db::ConnectionParams p;
            p.host = Env("ORV_BENCH_HOST", "127.0.0.1");
            // atoi gives 0 for a port that is not a number.
            p.port = static_cast<unsigned>(std::atoi(Env("ORV_BENCH_PORT", "3306").c_str()));
            p.user = Env("ORV_BENCH_USER");
            p.password = Env("ORV_BENCH_PASSWORD");
            p.database = Env("ORV_BENCH_DB");
            db::Connection c(p);
            c.open();
            TDbScript s(&c);
            // Every statement error is answered with eaFail rather than left to the script's
            // default handling.
            s.OnError = [](TBaseScript*, const std::exception&, const std::string&, TErrorAction& a) { a = eaFail; };
            s.ExecuteFile(file);
            double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("seconds %.3f\n", sec);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
