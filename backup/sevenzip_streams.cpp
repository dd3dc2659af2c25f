// The archive's input and output streams: files to pack, archives and volume sets read, archives
// and volumes written (under temporary names until they are whole).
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

namespace {

// Reads with pread at an explicit offset, so the descriptor's own position is never used or moved.
// EINTR is retried. At end of file it returns S_OK_ with got below size. On an error, got keeps
// the bytes read before it and err holds errno.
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

}  // namespace

// ---------------------------------------------------------------- TGrowingFileReader

TGrowingFileReader::TGrowingFileReader(ArchiveHost* Owner, T7zGrowingFiles* files, const std::string& path)
    : FArchiver(Owner), FFiles(files), FPath(path) {}

TGrowingFileReader::~TGrowingFileReader() {
    if (FHandle >= 0) close(FHandle);
}

HRESULT TGrowingFileReader::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG_;
    *out = nullptr;
    if (Answer(iid, IID_IUnknown, static_cast<ISequentialInStream*>(this), out) ||
        Answer(iid, IID_ISequentialInStream, static_cast<ISequentialInStream*>(this), out))
        return S_OK_;
    return E_NOINTERFACE_;
}

// FFailed makes every later Read return E_ABORT_ at once, so the component hears of this file only
// once; with no errno (a cancel or an abandoned file) the result is E_ABORT_.
HRESULT TGrowingFileReader::Fail(int err, const std::string& detail) {
    FFailed = true;
    if (err) FArchiver->osError(err);
    FArchiver->error(k7zCouldNotReadFile, FPath, detail);
    return err ? HResultFromErrno(err) : E_ABORT_;
}

// Each pass checks for a cancel, opens the file if needed, and returns any bytes found. When none
// are found it either ends the stream or waits on T7zGrowingFiles and tries again. The read
// position is FPosition, advanced only by bytes handed back.
HRESULT TGrowingFileReader::Read(void* data, uint32_t size, uint32_t* processedSize) {
    return Guarded([&]() -> HRESULT {
        if (processedSize) *processedSize = 0;
        if (FFailed) return E_ABORT_;
        if (size == 0) return S_OK_;
        for (;;) {
            if (FArchiver->cancelled()) return Fail(0, "cancelled");
            if (FHandle < 0) {
                // The writer may not have created the file yet.
                FHandle = OpenRegularFile(FPath);
                // A missing file is waited for only while the writer has not finished; once it
                // has, a missing file fails like any other open error.
                if (FHandle < 0 && (errno != ENOENT || FFinished)) {
                    const int e = errno;
                    return Fail(e, std::strerror(e));
                }
            }
            if (FHandle >= 0) {
                uint32_t got = 0;
                int err = 0;
                ReadFully(FHandle, static_cast<uint8_t*>(data), size, FPosition, got, err);
                if (err) return Fail(err, std::strerror(err));
                if (got > 0) {
                    FPosition += got;
                    if (processedSize) *processedSize = got;
                    return S_OK_;
                }
                // Zero bytes from a finished file end the stream: S_OK_ with *processedSize left
                // at 0.
                if (FFinished) {
                    // The end, unless the file is now shorter than what was read of it.
                    struct stat st;
                    if (fstat(FHandle, &st) != 0) {
                        const int e = errno;
                        return Fail(e, std::strerror(e));
                    }
                    if (st.st_size != FPosition) return Fail(EIO, "the file changed while it was packed");
                    return S_OK_;
                }
            }
            std::string reason;
            // After Finished the loop runs once more, because the bytes written before the finish
            // may not have been read yet.
            switch (FFiles->Wait(FPath, reason)) {
                case T7zGrowingFiles::Finished: FFinished = true; break;  // read up to its end
                case T7zGrowingFiles::Abandoned: return Fail(0, reason);
                case T7zGrowingFiles::Growing: break;
            }
        }
    });
}

// ---------------------------------------------------------------- TMyStreamReader

TMyStreamReader::TMyStreamReader(ArchiveHost* Owner, const std::string& sz, bool asArchive)
    : FArchiver(Owner), arcName(sz), FArchive(asArchive) {
    // A self-extracting archive is read with file positions, so reading starts at the archive's
    // offset inside the file rather than at 0.
    if (asArchive && Owner && Owner->isSfx()) {
        arcPosition = Owner->sfxOffset();
        FSfxSet = true;
    }
    TFiles first;
    first.Name = sz;
    // Only an archive's volumes can be asked for again, so only they check for a removable drive.
    first.OnRemovableDrive = asArchive && IsRemovableDrive(sz);
    if (!OpenFile(first)) FOpenError = MyLastError;
    Files.push_back(first);
    arcSize = first.Handle >= 0 ? first.Size : 0;
    if (asArchive && first.Handle >= 0) {
        // The archive's true size: a volume set (name.001, name.002, ... or, for a
        // self-extracting first volume, name, name.002, ...) counts all its volumes.
        int32_t n = 0;
        std::string ext = ExtractFileExt(sz);
        // A self-extracting first volume forms a set when name.002 exists. Otherwise the extension
        // must be the number 1: "b.7z.001" gives n = 1, and VolumeName(2) is "b.7z.002".
        bool set = FSfxSet ? FileExists(VolumeName(2))
                           : (ext.size() > 1 && AllDigits(ext.substr(1)) && TryStrToInt(ext.substr(1), n) && n == 1);
        if (set) {
            // Later volumes are only measured here, not opened. The first one missing or not a
            // regular file ends the set, and each size found is added to arcSize.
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
        // The library learns the archive's size from its end before it reads, so a first volume
        // whose set is not all beside it is completed here, before the library opens it.
        if (ArchiveEnd() > arcSize && OpenLastVolume()) MyLastError = 0;
    }
}

// The bytes at 12 and 20 of the 32-byte 7z start header are read as little-endian 64-bit numbers.
// Example: at arcPosition 0, an offset of 1000 and a size of 200 put the end at 0 + 32 + 1200 =
// 1232.
int64_t TMyStreamReader::ArchiveEnd() {
    uint8_t h[32];
    uint32_t got = 0;
    int err = 0;
    if (Files.empty() || Files[0].Handle < 0) return 0;
    ReadFully(Files[0].Handle, h, sizeof h, arcPosition, got, err);
    if (got != sizeof h || std::memcmp(h, k7zSignature, 6) != 0) return 0;
    auto le64 = [&](int at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | h[at + i];
        return v;
    };
    const uint64_t offset = le64(12), size = le64(20);
    const uint64_t limit = uint64_t{1} << 62;  // no archive is that large: a damaged header
    if (offset > limit || size > limit) return 0;
    return arcPosition + 32 + static_cast<int64_t>(offset + size);
}

bool TMyStreamReader::BrowseForFile(const std::string& Title, std::string& Name) {
    return FArchiver && FArchiver->browseForFile(Title, Name);
}

// The loop ends only on an accepted choice or the user's refusal. A numbered name found beside the
// first volume is tried once, then each rejected choice asks the user again.
bool TMyStreamReader::OpenLastVolume() {
    const std::string first = UpperCase(ExtractFileName(arcName));
    const std::string firstExt = ExtractFileExt(arcName);
    for (int round = 0;; ++round) {
        // First the last of the numbered names beside the first volume, then the user's choice.
        std::string name = round == 0 ? FindLastVolumeName(arcName) : std::string();
        if (name.empty()) {
            name = arcName;
            if (!BrowseForFile("Select last volume", name)) return false;
        }
        const std::string file = ExtractFileName(name);
        const std::string ext = ExtractFileExt(file);
        // The chosen name must belong to the same set, compared without regard to case. For
        // "b.7z.001", the choice "b.7z.005" is mapped back to "b.7z.001". For a self-extracting
        // "setup.exe", the choice "setup.exe.004" is stripped to "setup.exe".
        const std::string stem = FSfxSet ? ChangeFileExt(file, "") : ChangeFileExt(file, firstExt);
        int32_t n = 0;
        // The number must be at least 2 and beyond the volumes already known, so the choice always
        // extends the set.
        if (UpperCase(stem) != first || ext.size() < 2 || !AllDigits(ext.substr(1)) ||
            !TryStrToInt(ext.substr(1), n) || n < 2 || n <= static_cast<int32_t>(Files.size()))
            continue;
        while (static_cast<int32_t>(Files.size()) < n) Files.push_back(TFiles{});
        Files[n - 1].Name = name;
        // A volume missing beside the first is looked for beside the chosen last one, then asked for.
        const std::string chosenDir = ExtractFilePath(name);
        for (int i = 2; i < n; ++i) {
            TFiles& f = Files[i - 1];
            if (!f.Name.empty()) continue;
            const std::string there = chosenDir + ExtractFileName(VolumeName(i));
            if (!FileExists(VolumeName(i)) && FileExists(there)) f.Name = there;
        }
        int64_t total = 0;
        for (int i = 1; i <= n; ++i) {
            TFiles& f = Files[i - 1];
            // Volumes not yet found (no handle, size 0) are opened, which may ask for them, only
            // to learn their size. They are closed at once, since Read opens volumes as it needs
            // them.
            if (i > 1 && f.Handle < 0 && f.Size == 0) {
                if (!OpenVolume(i) && Files[i - 1].Handle < 0) return false;
                CloseFile(Files[i - 1]);
            }
            total += Files[i - 1].Size;
        }
        arcSize = total;
        FMultivolume = true;
        return true;
    }
}

// The last open error is reported to the component before the files close.
TMyStreamReader::~TMyStreamReader() {
    if (MyLastError != 0 && FArchiver) FArchiver->osError(MyLastError);
    for (auto& f : Files) CloseFile(f);
}

// A self-extracting set appends the number to the full name ("setup.exe.002"); other sets replace
// the extension ("b.7z.001" to "b.7z.002").
std::string TMyStreamReader::VolumeName(int Index) const {
    if (FSfxSet) return arcName + "." + ThreeDigits(Index);
    return ChangeFileExt(arcName, "") + "." + ThreeDigits(Index);
}

// The errno of a failed open or fstat is kept in MyLastError, which callers report or return.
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

// The list grows to Index entries, so asking for volume 5 of a three-volume list adds empty
// entries 4 and 5.
bool TMyStreamReader::OpenVolume(int Index) {
    if (Index <= 0) return false;
    while (static_cast<int>(Files.size()) < Index) Files.push_back(TFiles{});
    TFiles& f = Files[Index - 1];
    if (f.Handle >= 0) return true;
    for (;;) {
        if (f.Name.empty()) f.Name = VolumeName(Index);
        f.OnRemovableDrive = IsRemovableDrive(f.Name);
        // An empty volume opens but counts as a failure; the caller tells the two apart by its
        // handle.
        if (OpenFile(f)) return f.Size > 0;
        std::string name = f.Name;
        f.Name.clear();
        // The component's OnOpenVolume handler is preferred over the file dialog. Refusal, a
        // raised handler or a cancel ends the search; any answer is tried again under the returned
        // name.
        if (FArchiver && FArchiver->hasOpenVolume()) {
            bool cancel = false;
            if (!FArchiver->openVolume(name, f.OnRemovableDrive, cancel) || cancel) return false;
        } else if (!BrowseForFile("Select volume", name)) {
            return false;
        }
        f.Name = name;
    }
}

// Example: from "b.7z.001" with b.7z.002 and b.7z.003 present, the result is "b.7z.003". The given
// number itself is not checked for existence.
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

// Both paths read at arcPosition and move it by the bytes delivered. Fewer bytes than asked, with
// S_OK_, mean the end was reached.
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
            // Every other volume, the first included, is closed, so at most one descriptor stays
            // open however many volumes the set has.
            for (std::size_t k = 0; k < Files.size(); ++k)
                if (k != v && Files[k].Handle >= 0) CloseFile(Files[k]);
            int64_t off = arcPosition - start;
            // A request never crosses a volume's end within one pass; the outer loop continues in
            // the next volume.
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
                // A seek from the end needs a known size, so an unopened archive answers S_FALSE_.
                // Positions past the end are accepted; Read then returns no bytes.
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
    // The destructor does not run when the constructor throws, so the first file is removed here
    // and its errno handed to the creator before E7zAbort leaves.
    if (!CreateNextVolume()) {
        if (FPLastError) *FPLastError = MyLastError;
        MyLastError = 0;
        Discard();
        throw E7zAbort();
    }
    FCreating = false;
}

// An uncommitted temporary set is removed first. CloseAll then only dates and closes files that
// are still open.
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

// Index i of FTempNames pairs with Files[i]. Outside temporary mode each entry equals the file's
// own name.
const std::string& TMyStreamWriter::PathOf(const TFiles& f, std::size_t index) const {
    return FMode.temporary && index < FTempNames.size() ? FTempNames[index] : f.Name;
}

// Without a volume size, or for a self-extracting first file, the name is arcName itself;
// otherwise volume 3 of "b.7z" is "b.7z.003".
bool TMyStreamWriter::CreateNextVolume() {
    int number = static_cast<int>(Files.size()) + 1;
    TFiles f;
    if (arcVolumeSize == 0 || (arcCreateSFX && number == 1))
        f.Name = arcName;
    else
        f.Name = arcName + "." + ThreeDigits(number);
    int fd;
    std::string written = f.Name;
    // The stub is opened without truncation, and both the position and the size start at its end,
    // so the archive's bytes are appended after it.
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
    // An entry is pushed for every file in every mode, which keeps FTempNames aligned with Files
    // for PathOf, Commit and Discard.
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
        // A write of zero bytes counts as EIO, so the loop cannot spin without making progress.
        if (w == 0) {
            MyLastError = EIO;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    if (FMode.temporary) StartWriteBack(fd, offset + static_cast<int64_t>(n));
    return true;
}

void TMyStreamWriter::StartWriteBack(int fd, int64_t end) {
    // The disk starts writing every few tens of megabytes as they are written, so the fsync
    // before the rename finds little left. Only a hint: a failed write shows in that fsync.
    constexpr int64_t kWriteBackStep = 32 << 20;
    // The count restarts when the file changes or the end moves back, as after a seek to an
    // earlier position.
    if (fd != FWriteBackFd || end < FWriteBackFrom) {
        FWriteBackFd = fd;
        FWriteBackFrom = 0;
    }
    // Example: after 1 MiB writes, the 32nd one reaches 32 MiB, so the range from 0 to 32 MiB is
    // started and FWriteBackFrom becomes 32 MiB.
    if (end - FWriteBackFrom < kWriteBackStep) return;
    sync_file_range(fd, FWriteBackFrom, end - FWriteBackFrom, SYNC_FILE_RANGE_WRITE);
    FWriteBackFrom = end;
}

HRESULT TMyStreamWriter::Write(const void* data, uint32_t size, uint32_t* processedSize) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (processedSize) *processedSize = 0;
        // An error is sticky: once MyLastError is set, every later write fails with it.
        if (MyLastError) return HResultFromErrno(MyLastError);
        const auto* p = static_cast<const uint8_t*>(data);
        if (arcVolumeSize == 0) {
            if (!WriteAll(Files[0].Handle, p, size, arcPosition)) return HResultFromErrno(MyLastError);
        } else {
            const int64_t vs = arcVolumeSize;
            // Every volume up to the one holding the last byte is created first. With a volume
            // size of 100, position 150 and 30 bytes give need = 180 / 100 + 1 = 2; the bytes go
            // to volume 2 at offset 50.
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
                    // A volume closed earlier is reopened without truncation, under the name it is
                    // written under, when the library seeks back into it.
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
                // Commit syncs the files still open; a finished volume is synced before it closes.
                if (FMode.temporary && fsync(Files[k].Handle) != 0) MyLastError = errno;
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
        // The bytes count as written even when a sync or close of another volume just failed; that
        // error is still returned.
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
        // A seek past the end extends arcSize, so a later seek from the end measures from there.
        if (arcPosition > arcSize) arcSize = arcPosition;
        if (newPosition) *newPosition = static_cast<uint64_t>(pos);
        return S_OK_;
    });
}

// Resizing is not supported; S_FALSE_ tells the library so.
HRESULT TMyStreamWriter::SetSize(uint64_t) { return S_FALSE_; }

std::vector<std::string> TMyStreamWriter::VolumeNames() const {
    std::vector<std::string> r;
    for (const auto& f : Files) r.push_back(f.Name);
    return r;
}

// The first errno met is kept. The result is false when any close failed or when an earlier write
// had already failed.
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

// Outside temporary mode committing is only closing. In temporary mode every open file is synced
// before closing, then the files are renamed over their final names in order, stopping at the
// first failure.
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
            // After the rename the entry equals the final name, so Discard skips it.
            FTempNames[i] = Files[i].Name;  // in place now: never removed as a temporary
        }
    }
    // On failure the creator receives the errno, and Discard removes every file not yet renamed.
    if (!ok) {
        if (FPLastError) *FPLastError = MyLastError;
        Discard();
        return false;
    }
    FCommitted = true;
    return true;
}

// Handles are closed in both modes. Outside temporary mode the files stay where they are; in
// temporary mode each name still differing from its final one is unlinked.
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
    // Cleared so a later call sees no committed set.
    FCommitted = false;
}

