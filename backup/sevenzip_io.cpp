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

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 as a file time

uint64_t FileTimeFromTimespec(const timespec& ts) {
    if (ts.tv_sec < 0 && static_cast<uint64_t>(-ts.tv_sec) * 10000000ull > kFileTimeUnixEpoch) return 0;
    return kFileTimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * 10000000ll + ts.tv_nsec / 100;
}

timespec TimespecFromFileTime(uint64_t ft) {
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

}  // namespace

bool FileExists(const std::string& name) {
    struct stat st;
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
    return a | kAttrUnixExtension | (mode << 16);
}

uint32_t ModeFromAttributes(uint32_t attr, bool isDir) {
    uint32_t mode;
    if (attr & kAttrUnixExtension)
        mode = (attr >> 16) & 0777;
    else
        mode = (attr & kAttrReadOnly) ? 0555 : 0777;
    if (!isDir) mode &= 0666 | ((attr & kAttrUnixExtension) ? 0111 : 0);
    else mode |= S_IRWXU;  // the folder must take its entries
    return mode;
}

bool ForceDirectories(const std::string& dirIn, uint32_t attr) {
    std::string dir = ExcludeTrailingSlash(dirIn);
    if (dir.empty() || DirectoryExists(dir)) return true;
    std::string parent = ExcludeTrailingSlash(ExtractFilePath(dir));
    if (!parent.empty() && parent != dir && !ForceDirectories(parent, 0)) return false;
    mode_t mode = attr ? ModeFromAttributes(attr, true) : 0777;
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
    return DirectoryExists(dir);
}

std::string ExtractFilePath(const std::string& s) {
    auto p = s.rfind('/');
    return p == std::string::npos ? std::string() : s.substr(0, p + 1);
}

std::string ExtractFileName(const std::string& s) {
    auto p = s.rfind('/');
    return p == std::string::npos ? s : s.substr(p + 1);
}

std::string ExtractFileExt(const std::string& s) {
    std::string name = ExtractFileName(s);
    auto p = name.rfind('.');
    return p == std::string::npos ? std::string() : name.substr(p);
}

std::string ChangeFileExt(const std::string& s, const std::string& ext) {
    std::string e = ExtractFileExt(s);
    return s.substr(0, s.size() - e.size()) + ext;
}

std::string IncludeTrailingSlash(const std::string& s) {
    return (s.empty() || s.back() == '/') ? s : s + "/";
}

std::string ExcludeTrailingSlash(const std::string& s) {
    return (s.size() > 1 && s.back() == '/') ? s.substr(0, s.size() - 1) : s;
}

std::wstring WideUpperCase(const std::wstring& s) {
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
        if (localtime_r(&t, &tmv)) ft += static_cast<int64_t>(tmv.tm_gmtoff) * 10000000ll * (mode > 0 ? 1 : -1);
    }
    constexpr double k1601 = -109205.0;  // 1601-01-01 as a date-time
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
        dev = ExcludeTrailingSlash(ExtractFilePath(dev));
    }
    return false;
}

bool WriteFully(int fd, const char* p, std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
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
        if (depth_ == 0) {
            owner_ = std::this_thread::get_id();
            error_ = nullptr;
        }
        ++depth_;
    }
    HRESULT result = E_FAIL_;
    bool finished = false;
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
            lk.unlock();
            bool ok = true;
            try {
                (*req->ev)();
            } catch (...) {
                ok = false;
                std::lock_guard<std::mutex> g(m_);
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
    --depth_;
    lk.unlock();
    worker.join();
    return result;
}

bool EventPump::call(const std::function<void()>& ev) {
    bool direct;
    {
        std::lock_guard<std::mutex> lk(m_);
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
        std::swap(e, error_);
    }
    if (e) std::rethrow_exception(e);
}

}  // namespace sevenzip

namespace sevenzip {

HRESULT Progress(ArchiveHost* host, const std::string& file, uint64_t completed, uint64_t& lastPos,
                 int64_t& filePos, bool ok) {
    filePos += static_cast<int64_t>(completed - lastPos);
    lastPos = completed;
    if (ok) ok = host->progress(file, static_cast<int64_t>(completed), filePos);
    if (!ok) return E_ABORT_;
    if (host->cancelled()) {
        host->error(k7zUserCanceled, file);
        return S_FALSE_;
    }
    return S_OK_;
}

int CreateTempBeside(const std::string& finalName, std::string& tempName) {
    std::string tmpl = ExtractFilePath(finalName) + "." + ExtractFileName(finalName) + ".XXXXXX.tmp";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemps(buf.data(), 4, O_CLOEXEC);
    if (fd >= 0) tempName.assign(buf.data());
    return fd;
}

int OpenRegularFile(const std::string& name) {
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

}  // namespace sevenzip

namespace {

template <class I>
bool Answer(const GUID& iid, const GUID& want, I* self, void** out) {
    if (iid == want) {
        *out = self;
        self->AddRef();
        return true;
    }
    return false;
}

// The answer to ICryptoGetTextPassword: the password, or S_FALSE_ and none when it is empty.
HRESULT AnswerPassword(const Library& lib, const std::string& pw, BSTR* password) {
    if (!password) return E_INVALIDARG_;
    *password = nullptr;
    if (pw.empty()) return S_FALSE_;
    *password = lib.allocUtf8(pw);
    return S_OK_;
}

HRESULT ReadFully(int fd, uint8_t* p, uint32_t size, int64_t offset, uint32_t& got, int& err) {
    got = 0;
    err = 0;
    while (got < size) {
        ssize_t n = pread(fd, p + got, size - got, offset + got);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return HResultFromErrno(err);
        }
        if (n == 0) break;
        got += static_cast<uint32_t>(n);
    }
    return S_OK_;
}

bool SafeRelativeEntryPath(const std::string& rel) {
    if (rel.empty()) return false;
    if (rel[0] == '/' || rel[0] == '\\') return false;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string::npos) end = rel.size();
        if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- TMyStreamReader

TMyStreamReader::TMyStreamReader(ArchiveHost* Owner, const std::string& sz, bool asArchive)
    : FArchiver(Owner), arcName(sz), FArchive(asArchive) {
    if (asArchive && Owner && Owner->isSfx()) {
        arcPosition = Owner->sfxOffset();
        FSfxSet = true;
    }
    TFiles first;
    first.Name = sz;
    first.OnRemovableDrive = asArchive && IsRemovableDrive(sz);
    if (!OpenFile(first)) FOpenError = MyLastError;
    Files.push_back(first);
    arcSize = first.Handle >= 0 ? first.Size : 0;
    if (asArchive && first.Handle >= 0) {
        // The archive's true size: a volume set (name.001, name.002, ... or, for a
        // self-extracting first volume, name, name.002, ...) counts all its volumes.
        int32_t n = 0;
        std::string ext = ExtractFileExt(sz);
        bool set = FSfxSet ? FileExists(VolumeName(2))
                           : (ext.size() > 1 && AllDigits(ext.substr(1)) && TryStrToInt(ext.substr(1), n) && n == 1);
        if (set) {
            for (int i = 2;; ++i) {
                std::string name = VolumeName(i);
                struct stat st;
                if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
                TFiles f;
                f.Name = name;
                f.Size = st.st_size;
                Files.push_back(f);
                arcSize += st.st_size;
            }
            FMultivolume = Files.size() > 1;
        }
    }
}

TMyStreamReader::~TMyStreamReader() {
    if (MyLastError != 0 && FArchiver) FArchiver->osError(MyLastError);
    for (auto& f : Files) CloseFile(f);
}

std::string TMyStreamReader::VolumeName(int Index) const {
    if (FSfxSet) return arcName + "." + ThreeDigits(Index);
    return ChangeFileExt(arcName, "") + "." + ThreeDigits(Index);
}

bool TMyStreamReader::OpenFile(TFiles& f) {
    // A FIFO, socket or device is never read: it could block or never end.
    int fd = OpenRegularFile(f.Name);
    if (fd < 0) {
        MyLastError = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        MyLastError = errno;
        close(fd);
        return false;
    }
    f.Handle = fd;
    f.Size = st.st_size;
    return true;
}

void TMyStreamReader::CloseFile(TFiles& f) {
    if (f.Handle >= 0) close(f.Handle);
    f.Handle = -1;
}

HRESULT TMyStreamReader::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG_;
    *out = nullptr;
    if (Answer(iid, IID_IUnknown, static_cast<IInStream*>(this), out) ||
        Answer(iid, IID_ISequentialInStream, static_cast<ISequentialInStream*>(this), out) ||
        Answer(iid, IID_IInStream, static_cast<IInStream*>(this), out) ||
        Answer(iid, IID_IStreamGetSize, static_cast<IStreamGetSize*>(this), out))
        return S_OK_;
    return E_NOINTERFACE_;
}

bool TMyStreamReader::OpenVolume(int Index) {
    if (Index <= 0) return false;
    while (static_cast<int>(Files.size()) < Index) Files.push_back(TFiles{});
    TFiles& f = Files[Index - 1];
    if (f.Handle >= 0) return true;
    for (;;) {
        if (f.Name.empty()) f.Name = VolumeName(Index);
        f.OnRemovableDrive = IsRemovableDrive(f.Name);
        if (OpenFile(f)) return f.Size > 0;
        std::string name = f.Name;
        f.Name.clear();
        bool cancel = false;
        if (!FArchiver || !FArchiver->openVolume(name, f.OnRemovableDrive, cancel) || cancel) return false;
        f.Name = name;
    }
}

std::string TMyStreamReader::FindLastVolumeName(const std::string& name) {
    std::string ext = ExtractFileExt(name);
    int32_t n = 0;
    if (ext.size() < 2 || !AllDigits(ext.substr(1)) || !TryStrToInt(ext.substr(1), n)) return {};
    std::string base = ChangeFileExt(name, "");
    std::string last = base + "." + ThreeDigits(n);
    for (int i = n + 1;; ++i) {
        std::string next = base + "." + ThreeDigits(i);
        if (!FileExists(next)) return last;
        last = next;
    }
}

HRESULT TMyStreamReader::Read(void* data, uint32_t size, uint32_t* processedSize) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (processedSize) *processedSize = 0;
        if (size == 0) return S_OK_;
        auto* p = static_cast<uint8_t*>(data);
        if (!FMultivolume) {
            TFiles& f = Files[0];
            if (f.Handle < 0) return HResultFromErrno(MyLastError ? MyLastError : EBADF);
            uint32_t got = 0;
            int err = 0;
            HRESULT hr = ReadFully(f.Handle, p, size, arcPosition, got, err);
            if (err) {
                MyLastError = err;
                // A file to pack that fails to read ends the update: named once.
                if (!FArchive && FArchiver && !FReported) {
                    FReported = true;
                    FArchiver->osError(err);
                    FArchiver->error(k7zCouldNotReadFile, arcName, std::strerror(err));
                }
            }
            arcPosition += got;
            if (processedSize) *processedSize = got;
            return hr;
        }
        uint32_t done = 0;
        HRESULT hr = S_OK_;
        while (done < size && arcPosition < arcSize) {
            // the volume that holds the position
            int64_t start = 0;
            std::size_t v = 0;
            while (v < Files.size() && arcPosition >= start + Files[v].Size) start += Files[v++].Size;
            if (v >= Files.size()) break;
            if (Files[v].Handle < 0 && !OpenVolume(static_cast<int>(v) + 1)) {
                hr = HResultFromErrno(MyLastError ? MyLastError : ENOENT);
                break;
            }
            for (std::size_t k = 0; k < Files.size(); ++k)
                if (k != v && Files[k].Handle >= 0) CloseFile(Files[k]);
            int64_t off = arcPosition - start;
            uint32_t want = static_cast<uint32_t>(std::min<int64_t>(size - done, Files[v].Size - off));
            uint32_t got = 0;
            int err = 0;
            hr = ReadFully(Files[v].Handle, p + done, want, off, got, err);
            done += got;
            arcPosition += got;
            if (err) {
                MyLastError = err;
                break;
            }
            if (got < want) {  // the volume is shorter than when it was found
                MyLastError = EIO;
                hr = HResultFromErrno(EIO);
                break;
            }
        }
        if (processedSize) *processedSize = done;
        return hr;
    });
}

HRESULT TMyStreamReader::Seek(int64_t offset, uint32_t seekOrigin, uint64_t* newPosition) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        int64_t pos;
        switch (seekOrigin) {
            case 0: pos = offset; break;
            case 1: pos = arcPosition + offset; break;
            case 2:
                if (!isOpen()) return S_FALSE_;
                pos = arcSize + offset;
                break;
            default: return E_INVALIDARG_;
        }
        if (pos < 0) return E_INVALIDARG_;
        arcPosition = pos;
        if (newPosition) *newPosition = static_cast<uint64_t>(pos);
        return S_OK_;
    });
}

HRESULT TMyStreamReader::GetSize(uint64_t* size) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (!isOpen()) return S_FALSE_;
        if (size) *size = static_cast<uint64_t>(arcSize);
        return S_OK_;
    });
}

// ---------------------------------------------------------------- TMyStreamWriter

TMyStreamWriter::TMyStreamWriter(std::atomic<int32_t>* PLastError, const std::string& sz, uint64_t szDate,
                                 uint32_t FAttr, uint32_t VolumeSize, bool CreateSFX, Mode mode)
    : arcName(sz), arcDate(szDate), arcAttr(FAttr), arcCreateSFX(CreateSFX), arcVolumeSize(VolumeSize),
      FPLastError(PLastError), FMode(std::move(mode)) {
    if (!CreateNextVolume()) {
        if (FPLastError) *FPLastError = MyLastError;
        MyLastError = 0;
        Discard();
        throw E7zAbort();
    }
    FCreating = false;
}

TMyStreamWriter::~TMyStreamWriter() {
    if (FMode.temporary && !FCommitted) Discard();
    CloseAll();
    if (MyLastError != 0 && FPLastError) *FPLastError = MyLastError;
}

HRESULT TMyStreamWriter::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG_;
    *out = nullptr;
    if (Answer(iid, IID_IUnknown, static_cast<IOutStream*>(this), out) ||
        Answer(iid, IID_ISequentialOutStream, static_cast<ISequentialOutStream*>(this), out) ||
        Answer(iid, IID_IOutStream, static_cast<IOutStream*>(this), out))
        return S_OK_;
    return E_NOINTERFACE_;
}

const std::string& TMyStreamWriter::PathOf(const TFiles& f, std::size_t index) const {
    return FMode.temporary && index < FTempNames.size() ? FTempNames[index] : f.Name;
}

bool TMyStreamWriter::CreateNextVolume() {
    int number = static_cast<int>(Files.size()) + 1;
    TFiles f;
    if (arcVolumeSize == 0 || (arcCreateSFX && number == 1))
        f.Name = arcName;
    else
        f.Name = arcName + "." + ThreeDigits(number);
    int fd;
    std::string written = f.Name;
    if (arcCreateSFX && number == 1) {
        if (!FMode.stubFile.empty()) written = FMode.stubFile;
        fd = open(written.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            off_t end = lseek(fd, 0, SEEK_END);
            if (end < 0) {
                MyLastError = errno;
                close(fd);
                return false;
            }
            arcPosition = arcSize = end;
        }
    } else if (FMode.temporary) {
        fd = CreateTempBeside(f.Name, written);
    } else {
        fd = open(f.Name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, ModeFromAttributes(arcAttr, false));
    }
    if (fd < 0) {
        MyLastError = errno;
        return false;
    }
    f.Handle = fd;
    Files.push_back(f);
    FTempNames.push_back(written);
    return true;
}

bool TMyStreamWriter::WriteAll(int fd, const uint8_t* p, std::size_t n, int64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, n - done, offset + static_cast<int64_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            MyLastError = errno;
            return false;
        }
        if (w == 0) {
            MyLastError = EIO;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

HRESULT TMyStreamWriter::Write(const void* data, uint32_t size, uint32_t* processedSize) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (processedSize) *processedSize = 0;
        if (MyLastError) return HResultFromErrno(MyLastError);
        const auto* p = static_cast<const uint8_t*>(data);
        if (arcVolumeSize == 0) {
            if (!WriteAll(Files[0].Handle, p, size, arcPosition)) return HResultFromErrno(MyLastError);
        } else {
            const int64_t vs = arcVolumeSize;
            const std::size_t need = static_cast<std::size_t>((arcPosition + size) / vs + 1);
            while (Files.size() < need)
                if (!CreateNextVolume()) return HResultFromErrno(MyLastError);
            uint32_t done = 0;
            int64_t pos = arcPosition;
            while (done < size) {
                std::size_t v = static_cast<std::size_t>(pos / vs);
                int64_t off = pos % vs;
                TFiles& f = Files[v];
                if (f.Handle < 0) {
                    f.Handle = open(PathOf(f, v).c_str(), O_RDWR | O_CLOEXEC);
                    if (f.Handle < 0) {
                        MyLastError = errno;
                        return HResultFromErrno(MyLastError);
                    }
                }
                uint32_t n = static_cast<uint32_t>(std::min<int64_t>(size - done, vs - off));
                if (!WriteAll(f.Handle, p + done, n, off)) return HResultFromErrno(MyLastError);
                done += n;
                pos += n;
            }
            // Keep the first volume (its start header is rewritten at the end) and the current one open.
            std::size_t cur = static_cast<std::size_t>(pos / vs);
            for (std::size_t k = 1; k < Files.size(); ++k) {
                if (k == cur || Files[k].Handle < 0) continue;
                if (arcDate) {
                    timespec ts[2] = {TimespecFromFileTime(arcDate), TimespecFromFileTime(arcDate)};
                    futimens(Files[k].Handle, ts);
                }
                if (close(Files[k].Handle) != 0) MyLastError = errno;
                Files[k].Handle = -1;
            }
        }
        arcPosition += size;
        if (arcPosition > arcSize) arcSize = arcPosition;
        if (processedSize) *processedSize = size;
        return MyLastError ? HResultFromErrno(MyLastError) : S_OK_;
    });
}

HRESULT TMyStreamWriter::Seek(int64_t offset, uint32_t seekOrigin, uint64_t* newPosition) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        int64_t pos;
        switch (seekOrigin) {
            case 0: pos = offset; break;
            case 1: pos = arcPosition + offset; break;
            case 2: pos = arcSize + offset; break;
            default: return E_INVALIDARG_;
        }
        if (pos < 0) return E_INVALIDARG_;
        arcPosition = pos;
        if (arcPosition > arcSize) arcSize = arcPosition;
        if (newPosition) *newPosition = static_cast<uint64_t>(pos);
        return S_OK_;
    });
}

HRESULT TMyStreamWriter::SetSize(uint64_t) { return S_FALSE_; }

std::vector<std::string> TMyStreamWriter::VolumeNames() const {
    std::vector<std::string> r;
    for (const auto& f : Files) r.push_back(f.Name);
    return r;
}

bool TMyStreamWriter::CloseAll() {
    bool ok = true;
    for (auto& f : Files) {
        if (f.Handle < 0) continue;
        if (arcDate) {
            timespec ts[2] = {TimespecFromFileTime(arcDate), TimespecFromFileTime(arcDate)};
            if (futimens(f.Handle, ts) != 0 && !MyLastError) MyLastError = errno;
        }
        if (close(f.Handle) != 0) {
            ok = false;
            if (!MyLastError) MyLastError = errno;
        }
        f.Handle = -1;
    }
    return ok && MyLastError == 0;
}

bool TMyStreamWriter::Commit() {
    std::lock_guard<std::mutex> lk(FLock);
    if (!FMode.temporary) return CloseAll();
    bool ok = MyLastError == 0;
    for (std::size_t i = 0; ok && i < Files.size(); ++i) {
        if (Files[i].Handle >= 0 && fsync(Files[i].Handle) != 0) {
            MyLastError = errno;
            ok = false;
        }
    }
    if (!CloseAll()) ok = false;
    for (std::size_t i = 0; ok && i < Files.size(); ++i) {
        if (rename(FTempNames[i].c_str(), Files[i].Name.c_str()) != 0) {
            MyLastError = errno;
            ok = false;
        } else {
            FTempNames[i] = Files[i].Name;  // in place now: never removed as a temporary
        }
    }
    if (!ok) {
        if (FPLastError) *FPLastError = MyLastError;
        Discard();
        return false;
    }
    FCommitted = true;
    return true;
}

void TMyStreamWriter::Discard() {
    for (auto& f : Files) {
        if (f.Handle >= 0) close(f.Handle);
        f.Handle = -1;
    }
    if (!FMode.temporary) return;
    for (std::size_t i = 0; i < FTempNames.size() && i < Files.size(); ++i)
        if (FTempNames[i] != Files[i].Name) unlink(FTempNames[i].c_str());
    // The stub copy of a failed self-extracting write was never renamed either.
    if (!FCommitted && !FMode.stubFile.empty()) unlink(FMode.stubFile.c_str());
    FCommitted = false;
}

// ---------------------------------------------------------------- TMyArchiveUpdateCallback

TMyArchiveUpdateCallback::TMyArchiveUpdateCallback(ArchiveHost* Owner) : FArchiver(Owner), FPassword(Owner->password()) {}

HRESULT TMyArchiveUpdateCallback::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG_;
    *out = nullptr;
    if (Answer(iid, IID_IUnknown, static_cast<IArchiveUpdateCallback*>(this), out) ||
        Answer(iid, IID_IProgress, static_cast<IProgress*>(this), out) ||
        Answer(iid, IID_IArchiveUpdateCallback, static_cast<IArchiveUpdateCallback*>(this), out) ||
        Answer(iid, IID_ICryptoGetTextPassword2, static_cast<ICryptoGetTextPassword2*>(this), out))
        return S_OK_;
    return E_NOINTERFACE_;
}

HRESULT TMyArchiveUpdateCallback::SetTotal(uint64_t) { return S_OK_; }

HRESULT TMyArchiveUpdateCallback::SetCompleted(const uint64_t* completeValue) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        uint64_t completed = completeValue ? *completeValue : FLastPos;
        bool ok = true;
        if (FProgressFilePos == 0) ok = FArchiver->addFile(FProgressFile, FprogressFileSize);
        return Progress(FArchiver, FProgressFile, completed, FLastPos, FProgressFilePos, ok);
    });
}

HRESULT TMyArchiveUpdateCallback::GetUpdateItemInfo(uint32_t, int32_t* newData, int32_t* newProps,
                                                    uint32_t* indexInArchive) {
    if (newData) *newData = 1;
    if (newProps) *newProps = 1;
    if (indexInArchive) *indexInArchive = 0xFFFFFFFFu;
    return S_OK_;
}

std::string TMyArchiveUpdateCallback::ItemName(uint32_t index) {
    std::wstring p = Utf8ToWide(Files[index]);
    if (!RootDir.empty()) {
        std::wstring root = WideUpperCase(Utf8ToWide(RootDir));
        if (p.size() >= root.size() && WideUpperCase(p.substr(0, root.size())) == root) p.erase(0, root.size());
    }
    std::string name = WideToUtf8(p);
    if (!FArchiver->setAddName(index, name)) throw E7zAbort();
    p = Utf8ToWide(name);
    const AddOpts opts = FArchiver->addOptions();
    if (p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'))) {
        if (opts.count(AddIncludeDriveLetter)) p.erase(1, 1);
        else p.erase(0, 3);
    }
    // Entry names are relative: the root of an absolute path outside AddRootDir goes.
    while (!p.empty() && p[0] == L'/') p.erase(0, 1);
    if (opts.count(AddStoreOnlyFilename)) {
        auto k = p.rfind(L'/');
        if (k != std::wstring::npos) p.erase(0, k + 1);
    }
    return WideToUtf8(p);
}

HRESULT TMyArchiveUpdateCallback::GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (!value) return E_INVALIDARG_;
        if (index >= Files.size()) return E_INVALIDARG_;
        switch (propID) {
            case kpidPath: {
                BSTR s = FArchiver->library().allocUtf8(ItemName(index));
                if (!s) return E_OUTOFMEMORY_;
                value->vt = VT_BSTR_;
                value->bstrVal = s;
                return S_OK_;
            }
            case kpidIsDir: PropSetBool(value, (Files_Attr[index] & kAttrDirectory) != 0); return S_OK_;
            case kpidSize: PropSetUInt64(value, static_cast<uint64_t>(Files_size[index])); return S_OK_;
            case kpidAttrib: PropSetUInt32(value, Files_Attr[index]); return S_OK_;
            case kpidCTime:
            case kpidATime: PropSetFileTime(value, 0); return S_OK_;
            case kpidMTime: PropSetFileTime(value, Files_Date[index]); return S_OK_;
            case kpidIsAnti: PropSetBool(value, false); return S_OK_;
            default: return S_FALSE_;
        }
    });
}

HRESULT TMyArchiveUpdateCallback::GetStream(uint32_t index, ISequentialInStream** inStream) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (!inStream) return E_INVALIDARG_;
        *inStream = nullptr;
        if (index >= Files.size()) return E_INVALIDARG_;
        FProgressFile = Files[index];
        FprogressFileSize = Files_size[index];
        FProgressFilePos = 0;
        auto* r = new TMyStreamReader(FArchiver, Files[index], false);
        ComPtr<ISequentialInStream> hold(static_cast<ISequentialInStream*>(r));
        if (!r->isOpen()) {
            // A file that cannot be read fails the operation; it is never stored empty.
            int e = r->openError() ? r->openError() : EIO;
            FArchiver->osError(e);
            FArchiver->error(k7zCouldNotReadFile, Files[index], std::strerror(e));
            return HResultFromErrno(e);
        }
        *inStream = hold.get();
        (*inStream)->AddRef();
        return S_OK_;
    });
}

HRESULT TMyArchiveUpdateCallback::SetOperationResult(int32_t) { return S_OK_; }

HRESULT TMyArchiveUpdateCallback::CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) {
    return Guarded([&]() -> HRESULT {
        if (passwordIsDefined) *passwordIsDefined = FPassword.empty() ? 0 : -1;
        if (password) *password = FPassword.empty() ? nullptr : FArchiver->library().allocUtf8(FPassword);
        return S_OK_;
    });
}

// ---------------------------------------------------------------- TMyArchiveExtractCallback

TMyArchiveExtractCallback::TMyArchiveExtractCallback(ArchiveHost* Owner, const std::string& extractDirectory,
                                                     int64_t filesToExtract)
    : FArchiver(Owner), FExtractDirectory(IncludeTrailingSlash(extractDirectory)),
      FFilestoextract(filesToExtract), FExtractAll(filesToExtract == 0), FPassword(Owner->password()) {}

TMyArchiveExtractCallback::~TMyArchiveExtractCallback() {
    if (int32_t e = FStreamError.load()) FArchiver->osError(e);
}

HRESULT TMyArchiveExtractCallback::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG_;
    *out = nullptr;
    if (Answer(iid, IID_IUnknown, static_cast<IArchiveExtractCallback*>(this), out) ||
        Answer(iid, IID_IProgress, static_cast<IProgress*>(this), out) ||
        Answer(iid, IID_IArchiveExtractCallback, static_cast<IArchiveExtractCallback*>(this), out) ||
        Answer(iid, IID_ICryptoGetTextPassword, static_cast<ICryptoGetTextPassword*>(this), out))
        return S_OK_;
    return E_NOINTERFACE_;
}

HRESULT TMyArchiveExtractCallback::SetTotal(uint64_t total) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (FFilestoextract == 0 && !FArchiver->preProgress(static_cast<int64_t>(total))) return E_ABORT_;
        return S_OK_;
    });
}

HRESULT TMyArchiveExtractCallback::SetCompleted(const uint64_t* completeValue) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        uint64_t completed = completeValue ? *completeValue : FLastPos;
        bool ok = true;
        if (FProgressFilePos == 0 && !FProgressFile.empty()) ok = FArchiver->extractFile(FProgressFile, FProgressFileSize);
        HRESULT hr = Progress(FArchiver, FProgressFile, completed, FLastPos, FProgressFilePos, ok);
        if (hr != S_OK_) return hr;
        if (FAllFilesExt) {
            FStoppedAfterLast = true;
            return S_FALSE_;
        }
        return S_OK_;
    });
}

HRESULT TMyArchiveExtractCallback::GetStream(uint32_t index, ISequentialOutStream** outStream, int32_t askExtractMode) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (!outStream) return E_INVALIDARG_;
        *outStream = nullptr;
        if (FArchiver->cancelled()) return S_FALSE_;
        const Library& lib = FArchiver->library();
        IInArchive* arc = FArchiver->archive();
        PROPVARIANT v{};
        arc->GetProperty(index, kpidPath, &v);
        std::string path = lib.takeString(v);
        v = PROPVARIANT{};
        arc->GetProperty(index, kpidSize, &v);
        int64_t size = static_cast<int64_t>(PropToUInt64(v));
        lib.clearVariant(&v);
        if (askExtractMode == kAskTest) {
            FProgressFile = path;
            FProgressFileSize = size;
            FProgressFilePos = 0;
            return S_OK_;
        }
        if (askExtractMode != kAskExtract) return S_OK_;
        v = PROPVARIANT{};
        arc->GetProperty(index, kpidAttrib, &v);
        uint32_t attr = static_cast<uint32_t>(PropToUInt64(v));
        lib.clearVariant(&v);
        v = PROPVARIANT{};
        arc->GetProperty(index, kpidMTime, &v);
        uint64_t mtime = v.vt == VT_FILETIME_ ? PropToUInt64(v) : 0;
        lib.clearVariant(&v);
        v = PROPVARIANT{};
        arc->GetProperty(index, kpidIsDir, &v);
        bool isDir = PropIsTrue(v) || (attr & kAttrDirectory) != 0;
        lib.clearVariant(&v);

        const ExtractOpts opts = FArchiver->extractOptions();
        std::string rel = opts.count(ExtractNoPath) ? ExtractFileName(path) : path;
        std::string target = FExtractDirectory + rel;
        const std::string named = target;
        if (!SafeRelativeEntryPath(rel)) {
            // Never written outside the target folder: an absolute or climbing entry is refused.
            FEntryFailed = true;
            FRefused = true;
            FArchiver->error(k7zCouldNotCreateFile, named);
            return S_FALSE_;
        }
        if (!FArchiver->setExtractName(index, target)) return E_ABORT_;
        if (!opts.count(ExtractOverwrite) && FileExists(target)) {
            bool allow = false;
            if (!FArchiver->extractOverwrite(target, allow)) return E_ABORT_;
            if (!allow) return S_OK_;
        }
        FProgressFile = target;
        FProgressFilePos = 0;
        FProgressFileSize = size;
        if (isDir) {
            ForceDirectories(target, attr);
            return S_OK_;
        }
        if (!FExtractAll) {
            if (FFilestoextract == 1) FLastFileToExt = true;
            --FFilestoextract;
        }
        TMyStreamWriter* w = nullptr;
        std::string dir = ExtractFilePath(target);
        if (!dir.empty()) ForceDirectories(dir);
        try {
            w = new TMyStreamWriter(&FStreamError, target, mtime, attr ? attr : kAttrArchive, 0, false);
        } catch (const E7zAbort&) {
            FArchiver->osError(FStreamError.load());
            FEntryFailed = true;
            FRefused = true;
            FArchiver->error(k7zCouldNotCreateFile, named);
            return S_FALSE_;
        }
        *outStream = static_cast<ISequentialOutStream*>(w);
        w->AddRef();
        return S_OK_;
    });
}

HRESULT TMyArchiveExtractCallback::PrepareOperation(int32_t) { return S_OK_; }

HRESULT TMyArchiveExtractCallback::SetOperationResult(int32_t opRes) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (FRefused) {  // the entry we refused: its error is already reported
            FRefused = false;
            return S_OK_;
        }
        int32_t code;
        switch (opRes) {
            case kOpOK: code = k7zSuccess; break;
            case kOpUnsupportedMethod: code = k7zUnsupportedMethod; break;
            case kOpCRCError: code = k7zCRCError; break;
            default: code = k7zDataError; break;  // data error and every later result kind
        }
        if (code == k7zSuccess) {
            // A success does not hide an earlier failed entry of the same extraction.
            if (!FEntryFailed) FArchiver->error(k7zSuccess, std::string());
        } else {
            FEntryFailed = true;
            std::string name = FProgressFile;
            FArchiver->error(code, name);
        }
        if (FLastFileToExt) FAllFilesExt = true;
        return S_OK_;
    });
}

HRESULT TMyArchiveExtractCallback::CryptoGetTextPassword(BSTR* password) {
    return Guarded([&]() -> HRESULT { return AnswerPassword(FArchiver->library(), FPassword, password); });
}

// ---------------------------------------------------------------- TMyArchiveOpenCallback

TMyArchiveOpenCallback::TMyArchiveOpenCallback(ArchiveHost* Owner) : FArchiver(Owner), FPassword(Owner->password()) {}

HRESULT TMyArchiveOpenCallback::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG_;
    *out = nullptr;
    if (Answer(iid, IID_IUnknown, static_cast<IArchiveOpenCallback*>(this), out) ||
        Answer(iid, IID_IArchiveOpenCallback, static_cast<IArchiveOpenCallback*>(this), out) ||
        Answer(iid, IID_ICryptoGetTextPassword, static_cast<ICryptoGetTextPassword*>(this), out))
        return S_OK_;
    return E_NOINTERFACE_;
}

HRESULT TMyArchiveOpenCallback::SetTotal(const uint64_t*, const uint64_t*) { return S_OK_; }
HRESULT TMyArchiveOpenCallback::SetCompleted(const uint64_t*, const uint64_t*) { return S_OK_; }

HRESULT TMyArchiveOpenCallback::CryptoGetTextPassword(BSTR* password) {
    return Guarded([&]() -> HRESULT { return AnswerPassword(FArchiver->library(), FPassword, password); });
}
