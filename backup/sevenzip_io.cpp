// The file helpers, the hand-over of the library's events to the operation's thread, and the
// small answers the streams and callbacks share.
#include "backup/sevenzip_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <locale.h>

using namespace sevenzip;

namespace sevenzip {

// ---------------------------------------------------------------- file helpers

namespace {

// File times count 100-nanosecond ticks from 1601-01-01; this constant is the tick count at the
// Unix epoch.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 as a file time

uint64_t FileTimeFromTimespec(const timespec& ts) {
    // Times before 1601 would go negative and are clamped to 0; tv_sec = 0 with tv_nsec = 500
    // gives the epoch constant plus 5.
    if (ts.tv_sec < 0 && static_cast<uint64_t>(-ts.tv_sec) * 10000000ull > kFileTimeUnixEpoch) return 0;
    return kFileTimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * 10000000ll + ts.tv_nsec / 100;
}

}  // namespace

timespec TimespecFromFileTime(uint64_t ft) {
    // Division truncates toward zero, so a negative remainder is moved into [0, 10^7) by borrowing
    // a second: one tick before the epoch gives tv_sec = -1 and tv_nsec = 999999900.
    int64_t t = static_cast<int64_t>(ft) - static_cast<int64_t>(kFileTimeUnixEpoch);
    timespec ts{};
    ts.tv_sec = t / 10000000ll;
    int64_t rest = t % 10000000ll;
    if (rest < 0) {
        rest += 10000000ll;
        ts.tv_sec -= 1;
    }
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

std::string ThreeDigits(int n) {
    std::string s = std::to_string(n);
    while (s.size() < 3) s.insert(s.begin(), '0');
    return s;
}

bool AllDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool FileExists(const std::string& name) {
    struct stat st;
    // lstat, so a link counts even when what it points to is missing.
    return !name.empty() && lstat(name.c_str(), &st) == 0;
}

bool DirectoryExists(const std::string& name) {
    struct stat st;
    return !name.empty() && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t GetFileInfo(const std::string& name, uint64_t& fileTime, uint32_t& attr) {
    struct stat st;
    if (name.empty() || stat(name.c_str(), &st) != 0) {
        fileTime = 0;
        // A missing or empty name gives size -1, time 0 and all attribute bits set; a folder
        // reports size 0.
        attr = 0xFFFFFFFFu;
        return -1;
    }
    fileTime = FileTimeFromTimespec(st.st_mtim);
    attr = AttributesFromMode(st.st_mode);
    return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

uint32_t AttributesFromMode(uint32_t mode) {
    uint32_t a = S_ISDIR(mode) ? kAttrDirectory : kAttrArchive;
    if (!(mode & S_IWUSR)) a |= kAttrReadOnly;
    // The Unix mode is kept in the high 16 bits next to kAttrUnixExtension, and kAttrReadOnly
    // mirrors a missing owner write bit.
    return a | kAttrUnixExtension | (mode << 16);
}

uint32_t ModeFromAttributes(uint32_t attr, bool isDir) {
    uint32_t mode;
    if (attr & kAttrUnixExtension)
        mode = (attr >> 16) & 0777;
    else
        mode = (attr & kAttrReadOnly) ? 0555 : 0777;
    // Files keep execute bits only when the Unix mode travelled with them: 0755 stays 0755, while
    // a plain read-only file gets 0555 & 0666 = 0444.
    if (!isDir) mode &= 0666 | ((attr & kAttrUnixExtension) ? 0111 : 0);
    else mode |= S_IRWXU;  // the folder must take its entries
    return mode;
}

bool ForceDirectories(const std::string& dirIn, uint32_t attr) {
    std::string dir = ExcludeTrailingSlash(dirIn);
    if (dir.empty() || DirectoryExists(dir)) return true;
    std::string parent = ExcludeTrailingSlash(ExtractFilePath(dir));
    // Parents are made first, recursively, with the default mode; parent != dir stops the
    // recursion at "/".
    if (!parent.empty() && parent != dir && !ForceDirectories(parent, 0)) return false;
    mode_t mode = attr ? ModeFromAttributes(attr, true) : 0777;
    // EEXIST is tolerated because the folder may have been made meanwhile; the final check also
    // fails when a file holds that name.
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
    return DirectoryExists(dir);
}

std::string ExtractFilePath(const std::string& s) {
    auto p = s.rfind('/');
    // Only '/' separates, and the result keeps the trailing slash: "a/b.txt" gives "a/", "b.txt"
    // gives "".
    return p == std::string::npos ? std::string() : s.substr(0, p + 1);
}

std::string ExtractFileName(const std::string& s) {
    auto p = s.rfind('/');
    return p == std::string::npos ? s : s.substr(p + 1);
}

std::string ExtractFileExt(const std::string& s) {
    std::string name = ExtractFileName(s);
    auto p = name.rfind('.');
    // The extension includes its dot and comes from the name only, so "a.d/b" has none.
    return p == std::string::npos ? std::string() : name.substr(p);
}

std::string ChangeFileExt(const std::string& s, const std::string& ext) {
    std::string e = ExtractFileExt(s);
    // Replaces or appends: "x.7z" with ".tmp" gives "x.tmp", and "x" gives "x.tmp" too.
    return s.substr(0, s.size() - e.size()) + ext;
}

std::string IncludeTrailingSlash(const std::string& s) {
    return (s.empty() || s.back() == '/') ? s : s + "/";
}

std::string ExcludeTrailingSlash(const std::string& s) {
    // A lone "/" is kept so the root never becomes empty.
    return (s.size() > 1 && s.back() == '/') ? s.substr(0, s.size() - 1) : s;
}

std::wstring WideUpperCase(const std::wstring& s) {
    // The C.UTF-8 locale is made once; if it cannot be made, towupper uses the current locale.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::wstring r(s);
    for (auto& c : r) c = loc ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc))
                              : static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return r;
}

std::string UpperCase(const std::string& s) { return WideToUtf8(WideUpperCase(Utf8ToWide(s))); }

bool TryStrToInt(const std::string& s, int32_t& value) {
    if (s.empty()) return false;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i >= s.size()) return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        // Stopping above 2^31 keeps v from overflowing and still allows "-2147483648";
        // "2147483648" passes here and is rejected below.
        if (v > 2147483648ll) return false;
    }
    if (neg) v = -v;
    if (v > 2147483647ll || v < -2147483648ll) return false;
    value = static_cast<int32_t>(v);
    return true;
}

TDateTime FileTimeToDateTime(uint64_t fileTime, int mode) {
    int64_t ft = static_cast<int64_t>(fileTime);
    if (mode != 0) {
        timespec ts = TimespecFromFileTime(fileTime);
        time_t t = ts.tv_sec;
        struct tm tmv;
        // A positive mode adds the local offset to UTC and a negative one subtracts it; the offset
        // is taken for the given moment, so daylight saving follows the date.
        if (localtime_r(&t, &tmv)) ft += static_cast<int64_t>(tmv.tm_gmtoff) * 10000000ll * (mode > 0 ? 1 : -1);
    }
    constexpr double k1601 = -109205.0;  // 1601-01-01 as a date-time
    // Ticks become days (1e7 per second, 86400 seconds per day) counted from the 1601 date-time,
    // so file time 0 gives -109205.
    return k1601 + static_cast<double>(ft) / 1e7 / 86400.0;
}

uint64_t FileTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return FileTimeFromTimespec(ts);
}

bool IsRemovableDrive(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::string dir = ExcludeTrailingSlash(ExtractFilePath(path));
        if (dir.empty() || stat(dir.c_str(), &st) != 0) return false;
    }
    // The block device's sysfs node is found by its major:minor numbers.
    const std::string node = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    char* real = realpath(node.c_str(), nullptr);
    if (!real) return false;  // not on a block device (tmpfs, network, overlay): a fixed drive
    std::string dev(real);
    free(real);
    // The device itself, or the disk a partition belongs to, says whether it is removable.
    for (int up = 0; up < 2 && !dev.empty(); ++up) {
        int fd = open((dev + "/removable").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char c = '0';
            bool got = read(fd, &c, 1) == 1;
            close(fd);
            return got && c == '1';
        }
        // Going one level up moves from a partition to its disk.
        dev = ExcludeTrailingSlash(ExtractFilePath(dev));
    }
    return false;
}

bool WriteFully(int fd, const char* p, std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
        // A short write continues from where it stopped, and an interrupted one is retried.
        ssize_t w = write(fd, p + off, n - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(w);
    }
    return true;
}

bool CopyFileTo(const std::string& from, const std::string& to, bool failIfExists) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(in);
        errno = e;
        return false;
    }
    // failIfExists makes creation fail on an existing target; otherwise the target is truncated,
    // and the source's permission bits are reused.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    int out = open(to.c_str(), flags, st.st_mode & 0777);
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return false;
    }
    std::vector<char> buf(1 << 17);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteFully(out, buf.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    int e = errno;
    close(in);
    if (close(out) != 0) ok = false;
    // A failed copy removes the partial target and sets errno, falling back to EIO when none was
    // recorded.
    if (!ok) {
        unlink(to.c_str());
        errno = e ? e : EIO;
    }
    return ok;
}

// ---------------------------------------------------------------- event hand-over

HRESULT EventPump::run(const std::function<HRESULT()>& op) {
    // Runs may nest (an event handler that starts another operation on this thread): each run
    // waits for its own helper and serves every handed-over event meanwhile.
    {
        std::lock_guard<std::mutex> lk(m_);
        // Only the outermost run records the serving thread and clears the stored error; nested
        // runs share both.
        if (depth_ == 0) {
            owner_ = std::this_thread::get_id();
            error_ = nullptr;
        }
        ++depth_;
    }
    HRESULT result = E_FAIL_;
    bool finished = false;
    // The operation runs on a helper thread while this thread serves events; an exception from op
    // is dropped and leaves the result at E_FAIL_.
    std::thread worker([&] {
        HRESULT r = E_FAIL_;
        try {
            r = op();
        } catch (...) {
        }
        std::lock_guard<std::mutex> lk(m_);
        result = r;
        finished = true;
        cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return finished || !queue_.empty(); });
        if (!queue_.empty()) {
            Request* req = queue_.front();
            queue_.pop_front();
            // The handler runs unlocked so the helper and other callers can take the mutex while
            // it works.
            lk.unlock();
            bool ok = true;
            try {
                (*req->ev)();
            } catch (...) {
                ok = false;
                std::lock_guard<std::mutex> g(m_);
                // Only the first exception is kept; rethrowPending raises it later.
                if (!error_) error_ = std::current_exception();
            }
            lk.lock();
            req->ok = ok;
            req->done = true;
            cv_.notify_all();
            continue;
        }
        if (finished) break;
    }
    // depth_ drops under the lock, and the join is needed because the helper holds references to
    // this frame's locals.
    --depth_;
    lk.unlock();
    worker.join();
    return result;
}

bool EventPump::call(const std::function<void()>& ev) {
    bool direct;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Events run directly when no run is active or when the caller is the serving thread,
        // which would otherwise wait on itself.
        direct = depth_ == 0 || std::this_thread::get_id() == owner_;
    }
    if (direct) {
        try {
            ev();
            return true;
        } catch (...) {
            std::lock_guard<std::mutex> lk(m_);
            if (!error_) error_ = std::current_exception();
            return false;
        }
    }
    // The request lives on this stack frame; it stays valid because this call waits until the
    // serving thread marks it done.
    Request req{&ev};
    std::unique_lock<std::mutex> lk(m_);
    queue_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lk, [&] { return req.done; });
    return req.ok;
}

void EventPump::rethrowPending() {
    std::exception_ptr e;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Swapping clears the stored error, so each exception is raised once.
        std::swap(e, error_);
    }
    if (e) std::rethrow_exception(e);
}

}  // namespace sevenzip

namespace sevenzip {

HRESULT Progress(ArchiveHost* host, const std::string& file, uint64_t completed, uint64_t& lastPos,
                 int64_t& filePos, bool ok) {
    // The file position grows by the step since the last call: lastPos 1000 and completed 1500 add
    // 500.
    filePos += static_cast<int64_t>(completed - lastPos);
    lastPos = completed;
    if (ok) ok = host->progress(file, static_cast<int64_t>(completed), filePos);
    if (!ok) return E_ABORT_;
    // Cancellation is reported as k7zUserCanceled and answered with S_FALSE_, while a refusal from
    // the host aborts with E_ABORT_.
    if (host->cancelled()) {
        host->error(k7zUserCanceled, file);
        return S_FALSE_;
    }
    return S_OK_;
}

int CreateTempBeside(const std::string& finalName, std::string& tempName) {
    // The temporary file sits hidden beside the target: "/d/a.7z" gives "/d/.a.7z.XXXXXX.tmp", and
    // the suffix length 4 tells mkostemps to keep ".tmp".
    std::string tmpl = ExtractFilePath(finalName) + "." + ExtractFileName(finalName) + ".XXXXXX.tmp";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemps(buf.data(), 4, O_CLOEXEC);
    // tempName changes only on success; on failure -1 is returned with errno from mkostemps.
    if (fd >= 0) tempName.assign(buf.data());
    return fd;
}

int OpenRegularFile(const std::string& name) {
    // O_NONBLOCK keeps the open of a FIFO from blocking; it is cleared again once the file is
    // known to be regular.
    int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno;
        if (e == 0 || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = e;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}


// The answer to ICryptoGetTextPassword: the password, or S_FALSE_ and none when it is empty.
HRESULT AnswerPassword(const Library& lib, const std::string& pw, BSTR* password) {
    if (!password) return E_INVALIDARG_;
    *password = nullptr;
    if (pw.empty()) return S_FALSE_;
    *password = lib.allocUtf8(pw);
    return S_OK_;
}

}  // namespace sevenzip
