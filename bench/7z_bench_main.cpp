// The archive component as the benchmarks drive it.
// Usage: 7z_bench add ARCHIVE ROOT FILE...   packs with the backup's settings (stored, not solid)
//        7z_bench list ARCHIVE                 lists (an entry handler counts the entries)
// Prints the operation's wall time in milliseconds on stdout.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "backup/Archiver7z.h"

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "add") == 0 && argc < 5)) {
        std::fprintf(stderr, "usage: %s add ARCHIVE ROOT FILE... | list ARCHIVE\n", argv[0]);
        return 2;
    }
    T7zArchiver a;
    a.SZFileName = argv[2];
    int64_t entries = 0, progress = 0;
    auto t0 = std::chrono::steady_clock::now();
    int32_t r;
    if (std::strcmp(argv[1], "add") == 0) {
        a.AddRootDir = argv[3];
        for (int i = 4; i < argc; ++i) a.Files.AddString(argv[i]);
        a.OnProgress = [&](T7zArchiver*, const std::string&, int64_t, int64_t) { ++progress; };
        r = a.Add();
    } else {
        a.OnListfile = [&](T7zArchiver*, const std::string&, int64_t, int64_t, int64_t, int64_t, int64_t,
                           const std::string&, TDateTime) { ++entries; };
        r = a.List();
    }
    auto t1 = std::chrono::steady_clock::now();
    std::printf("%.1f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::fprintf(stderr, "result %d, entries %lld, progress reports %lld\n", r, static_cast<long long>(entries),
                 static_cast<long long>(progress));
    return (std::strcmp(argv[1], "add") == 0 ? r != 0 : r < 0) ? 1 : 0;
}
