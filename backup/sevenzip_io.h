// What the 7-Zip library calls while the archive component works: the file helpers, the
// hand-over of events from the library's threads to the thread that runs the operation, the
// reference-counted base, the input and output streams and the update, extract and open
// callbacks. They reach the component only through ArchiveHost, which Archiver7z.cpp implements.
#pragma once

#include <ctime>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/Archiver7zTypes.h"
#include "backup/sevenzip_intf.h"
#include "backup/sevenzip_lib.h"

namespace sevenzip {

// A file time (100 ns since 1601) as a time of the file system.
timespec TimespecFromFileTime(uint64_t ft);

// ---- file helpers (UTF-8 names, "/" separators)

constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrNotContentIndexed = 0x2000;
constexpr uint32_t kAttrUnixExtension = 0x8000;  // the high 16 bits hold st_mode

bool FileExists(const std::string& name);       // a directory entry exists
bool DirectoryExists(const std::string& name);  // exists and is a folder
// Size, last-write time (file time) and attributes; size -1, attributes all ones, time 0 when missing.
int64_t GetFileInfo(const std::string& name, uint64_t& fileTime, uint32_t& attr);
// Creates a folder and its missing parents (mode 0777 minus umask; `attr`'s Unix bits, when
// given, for the last one). True when the folder exists afterwards.
bool ForceDirectories(const std::string& dir, uint32_t attr = 0);
std::string ExtractFilePath(const std::string& s);  // up to and including the last "/"
std::string ExtractFileName(const std::string& s);  // after the last "/"
std::string ExtractFileExt(const std::string& s);   // extension with its dot, or ""
std::string ChangeFileExt(const std::string& s, const std::string& ext);
std::string IncludeTrailingSlash(const std::string& s);  // "" stays ""
std::string ExcludeTrailingSlash(const std::string& s);
std::wstring WideUpperCase(const std::wstring& s);
std::string UpperCase(const std::string& s);
bool TryStrToInt(const std::string& s, int32_t& value);
// File time (100 ns since 1601-01-01 UTC) to a date-time; mode > 0 first turns it to local time.
TDateTime FileTimeToDateTime(uint64_t fileTime, int mode);
uint64_t FileTimeNow();
// Windows-style attributes of a file on this system, with the Unix mode in the high bits.
uint32_t AttributesFromMode(uint32_t st_mode);
// The permission bits a file or folder is created with for the given attributes.
uint32_t ModeFromAttributes(uint32_t attr, bool isDir);
// True when the file system of `path` (its folder when the file is missing) lies on a block
// device the kernel marks removable (a USB stick, a card, an optical disc), or a partition of one.
bool IsRemovableDrive(const std::string& path);
// The decimal n with leading zeros to three digits (volume numbers); true for a non-empty text of
// decimal digits only.
std::string ThreeDigits(int n);
bool AllDigits(const std::string& s);
// Writes all n bytes to fd, again after an interrupted call; false (errno set) on an error.
bool WriteFully(int fd, const char* p, std::size_t n);
// Copies a file; with failIfExists the target must not exist. errno is kept on failure.
bool CopyFileTo(const std::string& from, const std::string& to, bool failIfExists);

// ---- the hand-over of events to the operation's thread

class EventPump {
public:
    // Runs `op` on a helper thread while the calling thread runs the events the library's
    // threads hand over; returns op's result. `op` must not throw.
    HRESULT run(const std::function<HRESULT()>& op);
    // Runs `ev` on the operation's thread (directly when already there). False when it threw:
    // the first such exception is kept for rethrowPending().
    bool call(const std::function<void()>& ev);
    void rethrowPending();

private:
    struct Request {
        const std::function<void()>* ev;
        bool done = false;
        bool ok = true;
    };
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    int depth_ = 0;                // runs in progress on the owner thread
    std::deque<Request*> queue_;   // events handed over, run one at a time by the owner
    std::exception_ptr error_;
};

// Runs the body of a method the library calls: no exception leaves it.
template <class F>
HRESULT Guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY_;
    } catch (...) {
        return E_FAIL_;
    }
}

// A file created beside `finalName` under a fresh hidden name (mode 0600), open for reading and
// writing; -1 (errno set) when it cannot be made. `tempName` receives its name.
int CreateTempBeside(const std::string& finalName, std::string& tempName);
// Opens a file to read without blocking on a FIFO or device; refuses (-1, errno EINVAL for a
// FIFO, socket or device, EISDIR for a folder) anything that is not a regular file.
int OpenRegularFile(const std::string& name);

// QueryInterface's step for one interface: `self` answers `want`, referenced once more.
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
HRESULT AnswerPassword(const Library& lib, const std::string& pw, BSTR* password);

// What the streams and callbacks need of the component whose operation they serve. The events
// run on the operation's thread (the library calls from threads of its own); each answers false
// when its handler raised, which ends the operation. An event without a handler answers true.
class ArchiveHost {
public:
    virtual const Library& library() const = 0;
    virtual IInArchive* archive() const = 0;  // the archive an extraction reads
    virtual std::string password() const = 0;
    virtual bool cancelled() const = 0;
    virtual bool isSfx() const = 0;
    virtual int64_t sfxOffset() const = 0;
    virtual AddOpts addOptions() const = 0;
    virtual ExtractOpts extractOptions() const = 0;
    // The last operating-system error met (any thread).
    virtual void osError(int e) = 0;
    // ErrCode and OnMessage, on the operation's thread; `detail` (the system's reason) follows
    // the fixed text of the code.
    virtual void error(int32_t code, const std::string& file, const std::string& detail = {}) = 0;
    virtual bool preProgress(int64_t maxProgress) = 0;
    virtual bool addFile(const std::string& name, int64_t size) = 0;
    virtual bool extractFile(const std::string& name, int64_t size) = 0;
    virtual bool progress(const std::string& name, int64_t arcPos, int64_t filePos) = 0;
    virtual bool setAddName(uint32_t index, std::string& name) = 0;
    virtual bool setExtractName(uint32_t index, std::string& name) = 0;
    virtual bool extractOverwrite(const std::string& name, bool& allow) = 0;
    // Asks for a volume that cannot be found: false when no handler can answer or it raised.
    virtual bool openVolume(std::string& name, bool removable, bool& cancel) = 0;
    virtual bool hasOpenVolume() const = 0;  // the component has an OnOpenVolume handler
    // Add: the files still being written while they are packed (none: nullptr).
    virtual T7zGrowingFiles* growingFiles() const = 0;
    // Asks the user for a file (the program's open-file dialog): false when refused or when no
    // dialog is installed.
    virtual bool browseForFile(const std::string& title, std::string& name) = 0;

protected:
    ~ArchiveHost() = default;
};

// The progress step of Add and Extract: the current file's position moves on to `completed`,
// OnProgress is raised unless an earlier event already failed (`ok` false), then a cancel is
// recorded. S_OK_ to go on, E_ABORT_ when an event raised, S_FALSE_ when cancelled.
HRESULT Progress(ArchiveHost* host, const std::string& file, uint64_t completed, uint64_t& lastPos,
                 int64_t& filePos, bool ok);

}  // namespace sevenzip

// The reference-counted base of the streams and callbacks: a new object starts at 0 references
// and is destroyed when the last is released.
class TInterfacedObject {
public:
    virtual ~TInterfacedObject() = default;

protected:
    uint32_t AddRef_() { return static_cast<uint32_t>(FRefCount.fetch_add(1) + 1); }
    uint32_t Release_() {
        int32_t n = FRefCount.fetch_sub(1) - 1;
        if (n == 0) delete this;
        return static_cast<uint32_t>(n);
    }
    std::atomic<int32_t> FRefCount{0};
};

#define SZ_REFCOUNTED                                        \
    uint32_t AddRef() override { return AddRef_(); }       \
    uint32_t Release() override { return Release_(); }

// One file of a volume set.
struct TFiles {
    std::string Name;
    int Handle = -1;
    int64_t Size = 0;
    bool OnRemovableDrive = false;
};
using TArrayOfFiles = std::vector<TFiles>;

// Input stream over one file to pack, or over an archive (a single file, a volume set, or the
// archive inside a self-extracting file, read from SFXOffset on with file positions).
class TMyStreamReader final : public TInterfacedObject,
                              public sevenzip::IInStream,
                              public sevenzip::IStreamGetSize {
public:
    TMyStreamReader(sevenzip::ArchiveHost* Owner, const std::string& sz, bool asArchive);
    ~TMyStreamReader() override;

    sevenzip::HRESULT QueryInterface(const sevenzip::GUID& iid, void** out) override;
    SZ_REFCOUNTED
    sevenzip::HRESULT Read(void* data, uint32_t size, uint32_t* processedSize) override;
    sevenzip::HRESULT ReadPart(void* data, uint32_t size, uint32_t* processedSize) {
        return Read(data, size, processedSize);
    }
    sevenzip::HRESULT Seek(int64_t offset, uint32_t seekOrigin, uint64_t* newPosition) override;
    sevenzip::HRESULT GetSize(uint64_t* size) override;

    // Opens volume Index (1-based); a volume that cannot be opened is asked for (OnOpenVolume, or
    // the user with "Select volume"). True when it opened and holds bytes.
    bool OpenVolume(int Index);
    bool OpenNextVolume() { return OpenVolume(static_cast<int>(Files.size()) + 1); }
    // The set's last volume beside the first, else asked of the user ("Select last volume"); on
    // success every volume up to it is known and the stream reads the whole set.
    bool OpenLastVolume();
    // The user's choice of a file: `Name` in (the file looked for) and out (the chosen path).
    bool BrowseForFile(const std::string& Title, std::string& Name);
    // The last of the names base.n, base.n+1, ... whose successor does not exist, when the
    // extension of `name` is a decimal number n; else "".
    static std::string FindLastVolumeName(const std::string& name);

    bool isOpen() const { return !Files.empty() && Files[0].Handle >= 0; }
    int openError() const { return FOpenError; }
    int64_t size() const { return arcSize; }
    bool multivolume() const { return FMultivolume; }
    std::size_t volumeCount() const { return Files.size(); }

private:
    std::string VolumeName(int Index) const;
    // Where the archive's signature header says the archive ends (file position); 0 when the
    // first file does not start with a 7z signature header.
    int64_t ArchiveEnd();
    bool OpenFile(TFiles& f);
    void CloseFile(TFiles& f);

    std::mutex FLock;
    sevenzip::ArchiveHost* FArchiver;
    std::string arcName;
    int64_t arcPosition = 0;
    int64_t arcSize = 0;
    TArrayOfFiles Files;
    bool FReported = false;  // a read failure of a file to pack was reported
    bool FArchive;
    int32_t MyLastError = 0;
    bool FMultivolume = false;
    bool FSfxSet = false;
    int FOpenError = 0;
};

// Input stream over a file to pack that its writer may still be writing (T7zGrowingFiles): it
// opens the file once it is there, reads what it holds and waits for more until the writer has
// finished it. A file given up by its writer, one that cannot be opened or read, or one shorter
// than what was read before, fails the read, named once through the component's error.
class TGrowingFileReader final : public TInterfacedObject, public sevenzip::ISequentialInStream {
public:
    TGrowingFileReader(sevenzip::ArchiveHost* Owner, T7zGrowingFiles* files, const std::string& path);
    ~TGrowingFileReader() override;

    sevenzip::HRESULT QueryInterface(const sevenzip::GUID& iid, void** out) override;
    SZ_REFCOUNTED
    sevenzip::HRESULT Read(void* data, uint32_t size, uint32_t* processedSize) override;

private:
    sevenzip::HRESULT Fail(int err, const std::string& detail);

    sevenzip::ArchiveHost* FArchiver;
    T7zGrowingFiles* FFiles;
    std::string FPath;
    int FHandle = -1;
    int64_t FPosition = 0;
    bool FFinished = false;  // the writer finished the file: its end is where reading ends
    bool FFailed = false;
};

// Output stream over one archive file, a set of volumes (name.001, name.002, ...) or a copied
// self-extracting stub the archive is appended to (then name, name.002, ...).
//
// In temporary mode every file is written under a fresh hidden name beside its final one (mode
// 0600); Commit() renames them all over their final names once the archive is whole, Discard()
// (and the destructor, when nothing was committed) removes them, so an earlier archive of the
// same name is never touched by a failed write. Otherwise files are created under their names.
struct TWriterMode {
    bool temporary = false;
    // With CreateSFX: the file holding the stub that the archive is appended to (in temporary
    // mode a temporary file already made beside the archive's name); "" = that name itself.
    std::string stubFile;
};

class TMyStreamWriter final : public TInterfacedObject, public sevenzip::IOutStream {
public:
    using Mode = TWriterMode;
    // Opens the first file; raises E7zAbort when it cannot be created (errno goes to *PLastError).
    // szDate: file time given to every file written (0 = leave the system's).
    TMyStreamWriter(std::atomic<int32_t>* PLastError, const std::string& sz, uint64_t szDate, uint32_t FAttr,
                    uint32_t VolumeSize, bool CreateSFX, TWriterMode mode = TWriterMode());
    ~TMyStreamWriter() override;

    sevenzip::HRESULT QueryInterface(const sevenzip::GUID& iid, void** out) override;
    SZ_REFCOUNTED
    sevenzip::HRESULT Write(const void* data, uint32_t size, uint32_t* processedSize) override;
    sevenzip::HRESULT WritePart(const void* data, uint32_t size, uint32_t* processedSize) {
        return Write(data, size, processedSize);
    }
    sevenzip::HRESULT Seek(int64_t offset, uint32_t seekOrigin, uint64_t* newPosition) override;
    sevenzip::HRESULT SetSize(uint64_t newSize) override;

    // The final names of the files written.
    std::vector<std::string> VolumeNames() const;
    // Closes every file (dating it); false when a close failed or a write had failed. Also done
    // by the destructor.
    bool CloseAll();
    // Temporary mode: flushes, closes and renames every file over its final name; false (errno
    // in the creator's error, the temporary files removed) when any step fails.
    bool Commit();
    // Temporary mode: closes and removes the temporary files.
    void Discard();
    int32_t lastError() const { return MyLastError; }

private:
    bool CreateNextVolume();
    bool WriteAll(int fd, const uint8_t* p, std::size_t n, int64_t offset);
    void StartWriteBack(int fd, int64_t end);
    const std::string& PathOf(const TFiles& f, std::size_t index) const;

    std::mutex FLock;
    std::string arcName;
    uint64_t arcDate;
    uint32_t arcAttr;
    bool arcCreateSFX;
    uint32_t arcVolumeSize;
    int64_t arcPosition = 0;
    int64_t arcSize = 0;
    std::atomic<int32_t>* FPLastError;
    int32_t MyLastError = 0;
    TArrayOfFiles Files;
    std::vector<std::string> FTempNames;  // temporary mode: the name each file is written under
    Mode FMode;
    bool FCommitted = false;
    bool FCreating = true;
    int FWriteBackFd = -1;        // the file whose write-back was last started
    int64_t FWriteBackFrom = 0;   // and where the bytes not yet handed to the disk begin
};

// Answers the library while Add packs: the items, their properties and data streams.
class TMyArchiveUpdateCallback final : public TInterfacedObject,
                                       public sevenzip::IArchiveUpdateCallback,
                                       public sevenzip::ICryptoGetTextPassword2 {
public:
    explicit TMyArchiveUpdateCallback(sevenzip::ArchiveHost* Owner);

    sevenzip::HRESULT QueryInterface(const sevenzip::GUID& iid, void** out) override;
    SZ_REFCOUNTED
    sevenzip::HRESULT SetTotal(uint64_t total) override;
    sevenzip::HRESULT SetCompleted(const uint64_t* completeValue) override;
    sevenzip::HRESULT GetUpdateItemInfo(uint32_t index, int32_t* newData, int32_t* newProps,
                                        uint32_t* indexInArchive) override;
    sevenzip::HRESULT GetProperty(uint32_t index, sevenzip::PROPID propID, sevenzip::PROPVARIANT* value) override;
    sevenzip::HRESULT GetStream(uint32_t index, sevenzip::ISequentialInStream** inStream) override;
    sevenzip::HRESULT SetOperationResult(int32_t operationResult) override;
    sevenzip::HRESULT CryptoGetTextPassword2(int32_t* passwordIsDefined, sevenzip::BSTR* password) override;

    // The entry name of item `index` (root, drive and folder rules, OnSetAddName).
    std::string ItemName(uint32_t index);

    std::vector<std::string> Files;
    std::vector<int64_t> Files_size;
    std::vector<uint64_t> Files_Date;
    std::vector<uint32_t> Files_Attr;
    std::vector<bool> Files_grows;  // the file is still being written (read by TGrowingFileReader)
    std::string RootDir;

private:
    std::mutex FLock;
    sevenzip::ArchiveHost* FArchiver;
    std::string FProgressFile;
    int64_t FProgressFilePos = 0;
    int64_t FprogressFileSize = 0;
    uint64_t FLastPos = 0;
    std::string FPassword;
};

// Answers the library while Extract writes or tests entries.
class TMyArchiveExtractCallback final : public TInterfacedObject,
                                        public sevenzip::IArchiveExtractCallback,
                                        public sevenzip::ICryptoGetTextPassword {
public:
    // filesToExtract: number of requested entries, 0 when all are extracted.
    TMyArchiveExtractCallback(sevenzip::ArchiveHost* Owner, const std::string& extractDirectory, int64_t filesToExtract);
    ~TMyArchiveExtractCallback() override;

    sevenzip::HRESULT QueryInterface(const sevenzip::GUID& iid, void** out) override;
    SZ_REFCOUNTED
    sevenzip::HRESULT SetTotal(uint64_t total) override;
    sevenzip::HRESULT SetCompleted(const uint64_t* completeValue) override;
    sevenzip::HRESULT GetStream(uint32_t index, sevenzip::ISequentialOutStream** outStream, int32_t askExtractMode) override;
    sevenzip::HRESULT PrepareOperation(int32_t askExtractMode) override;
    sevenzip::HRESULT SetOperationResult(int32_t opRes) override;
    sevenzip::HRESULT CryptoGetTextPassword(sevenzip::BSTR* password) override;

    bool entryFailed() const { return FEntryFailed; }
    bool stoppedAfterLast() const { return FStoppedAfterLast; }

private:
    std::mutex FLock;
    sevenzip::ArchiveHost* FArchiver;
    std::string FExtractDirectory;
    std::string FProgressFile;
    int64_t FProgressFilePos = 0;
    int64_t FProgressFileSize = 0;
    uint64_t FLastPos = 0;
    int64_t FFilestoextract;
    bool FExtractAll;
    bool FLastFileToExt = false;
    bool FAllFilesExt = false;
    bool FRefused = false;
    std::string FPassword;
    std::atomic<int32_t> FStreamError{0};  // the target streams' last error
    std::atomic<bool> FEntryFailed{false};
    std::atomic<bool> FStoppedAfterLast{false};
};

// Answers the library while it opens an archive.
class TMyArchiveOpenCallback final : public TInterfacedObject,
                                     public sevenzip::IArchiveOpenCallback,
                                     public sevenzip::ICryptoGetTextPassword {
public:
    explicit TMyArchiveOpenCallback(sevenzip::ArchiveHost* Owner);

    sevenzip::HRESULT QueryInterface(const sevenzip::GUID& iid, void** out) override;
    SZ_REFCOUNTED
    sevenzip::HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) override;
    sevenzip::HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) override;
    sevenzip::HRESULT CryptoGetTextPassword(sevenzip::BSTR* password) override;

private:
    sevenzip::ArchiveHost* FArchiver;
    std::string FPassword;
};
