// Helpers of the archive component's tests: scratch folders, the 7z program as the judge and
// its "-slt" listing parsed into records.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <set>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace ztest {

// One OnMessage call.
struct Message {
    int32_t code;
    std::string text, file;
};

// The names in a folder ("." and ".." left out).
inline std::set<std::string> dirEntries(const std::string& d) {
    std::set<std::string> r;
    if (DIR* dir = ::opendir(d.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") r.insert(e->d_name);
        ::closedir(dir);
    }
    return r;
}

// A full disk for this process while it lives: writes beyond `bytes` fail with EFBIG
// (SIGXFSZ ignored, as the program does).
struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit r{bytes, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};

// A fresh folder for one test.
inline std::string scratch(const std::string& what) {
    std::string d = orvtest::tempDir() + "/" + orvtest::uniqueName(what);
    ::mkdir(d.c_str(), 0777);
    return d;
}

inline void mkdirs(const std::string& d) { orvtest::run({"mkdir", "-p", d}); }

inline uint32_t crc32Of(const std::string& data) {
    return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Deterministic bytes that do not compress much.
inline std::string noise(std::size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

inline orvtest::CommandResult sevenZip(std::vector<std::string> args) {
    args.insert(args.begin(), "7z");
    args.insert(args.begin(), "LC_ALL=C.UTF-8");
    args.insert(args.begin(), "env");
    return orvtest::run(args);
}

using Record = std::map<std::string, std::string>;

// `7z l -slt`: the archive's own record (first "Path = <archive>" block after "--") and one
// record per entry (the blocks after "----------").
struct SltListing {
    int exitCode = -1;
    Record archive;
    std::vector<Record> entries;
};

inline SltListing listSlt(const std::string& archive, const std::vector<std::string>& switches = {}) {
    SltListing r;
    std::vector<std::string> args = {"l", "-slt"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back(archive);
    orvtest::CommandResult c = sevenZip(args);
    r.exitCode = c.exitCode;
    bool inEntries = false, inArchive = false;
    Record cur;
    auto flush = [&] {
        if (!cur.empty()) {
            if (inEntries) r.entries.push_back(cur);
            else if (inArchive && cur.count("Type") && cur["Type"] != "Split") r.archive = cur;
            else if (inArchive && r.archive.empty()) r.archive = cur;
        }
        cur.clear();
    };
    std::size_t pos = 0;
    const std::string& out = c.out;
    while (pos < out.size()) {
        std::size_t e = out.find('\n', pos);
        if (e == std::string::npos) e = out.size();
        std::string line = out.substr(pos, e - pos);
        pos = e + 1;
        if (line == "----------") {
            flush();
            inEntries = true;
            continue;
        }
        if (line == "--" || line == "----") {
            flush();
            inArchive = true;
            continue;
        }
        if (line.empty()) {
            flush();
            continue;
        }
        auto k = line.find(" = ");
        if (k != std::string::npos) cur[line.substr(0, k)] = line.substr(k + 3);
        else if (!line.empty() && line.back() == '=' && line.size() > 2) cur[line.substr(0, line.size() - 2)] = "";
    }
    flush();
    return r;
}

}  // namespace ztest

namespace ztest {
inline std::string upperAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}
}  // namespace ztest
