/*
 * Drives the 7z handlers of a loaded library to list, extract and write archives, including
 * self-extracting ones whose archive sits behind an executable stub. T7zArchiver holds the
 * settings and results, and its Impl owns the library, the in, out and property handler objects
 * and an EventPump. Impl is also the ArchiveHost through which stream and callback objects read
 * the settings and report events; its event methods reach the owner's handlers through pump.call.
 * Library operations run inside pump.run, and Add and Extract call pump.rethrowPending at the end.
 * List and Extract open the archive through openForReading and close it with CloseOnExit.
 */
#include "backup/Archiver7z.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>

#include "backup/sevenzip_io.h"

using namespace sevenzip;

// The library binding of one component, the hand-over of events to the operation's thread, and
// the component as its streams and callbacks see it.
struct T7zArchiver::Impl final : ArchiveHost {
    Impl(T7zArchiver& owner, const std::string& path) : a(owner), lib(path) {
        // The handler objects; their answers are not examined here (an operation on a missing
        // one reports the archive as not openable).
        lib.createObject(CLSID_Format7z, IID_IInArchive, reinterpret_cast<void**>(inA.receive()));
        lib.createObject(CLSID_Format7z, IID_IOutArchive, reinterpret_cast<void**>(outA.receive()));
        lib.createObject(CLSID_Format7z, IID_ISetProperties, reinterpret_cast<void**>(sp.receive()));
    }

    // The owner whose public fields the host methods read and write.
    T7zArchiver& a;
    Library lib;
    ComPtr<IInArchive> inA;
    ComPtr<IOutArchive> outA;
    ComPtr<ISetProperties> sp;
    EventPump pump;
    std::atomic<bool> reported{false};  // an error was reported during the running Add

    // Opens a.SZFileName on inA (0 when it holds a 7z archive).
    HRESULT openArchive(bool withCallback);
    // The self-extracting check of List and Extract: false (error 7) for an .exe without archive.
    bool prepareSfx();
    // List and Extract: prepareSfx, then openArchive with the callback; false when either fails
    // (an archive that does not open is closed, error 1 recorded and a pending cancel cleared).
    bool openForReading();

    // ---- ArchiveHost
    const Library& library() const override { return lib; }
    IInArchive* archive() const override { return inA.get(); }
    std::string password() const override { return a.Password; }
    bool cancelled() const override { return a.FMainCancel; }
    bool isSfx() const override { return a.IsSFX; }
    int64_t sfxOffset() const override { return a.SFXOffset; }
    AddOpts addOptions() const override { return a.AddOptions; }
    ExtractOpts extractOptions() const override { return a.ExtractOptions; }
    // Records the system error number only; no message is raised here.
    void osError(int e) override { a.LastError = e; }
    // Any non-success code marks the running Add as reported, so Add does not add its own generic
    // write error.
    void error(int32_t code, const std::string& file, const std::string& detail) override {
        if (code != k7zSuccess) reported = true;
        pump.call([&] { a.SetError(code, file, detail); });
    }
    // A missing handler answers true (go on); otherwise the answer is whatever pump.call returns.
    bool preProgress(int64_t m) override {
        return !a.OnPreProgress || pump.call([&] { a.OnPreProgress(&a, m); });
    }
    bool addFile(const std::string& n, int64_t size) override {
        return !a.OnAddfile || pump.call([&] { a.OnAddfile(&a, n, size); });
    }
    bool extractFile(const std::string& n, int64_t size) override {
        return !a.OnExtractfile || pump.call([&] { a.OnExtractfile(&a, n, size); });
    }
    bool progress(const std::string& n, int64_t arcPos, int64_t filePos) override {
        return !a.OnProgress || pump.call([&] { a.OnProgress(&a, n, arcPos, filePos); });
    }
    bool setAddName(uint32_t i, std::string& n) override {
        return !a.OnSetAddName || pump.call([&] { a.OnSetAddName(&a, i, n); });
    }
    bool setExtractName(uint32_t i, std::string& n) override {
        return !a.OnSetExtractName || pump.call([&] { a.OnSetExtractName(&a, i, n); });
    }
    bool extractOverwrite(const std::string& n, bool& allow) override {
        return !a.OnExtractOverwrite || pump.call([&] { a.OnExtractOverwrite(&a, n, allow); });
    }
    // Unlike the other events, a missing handler answers false here, so no further volume can be
    // supplied.
    bool openVolume(std::string& n, bool removable, bool& cancel) override {
        return a.OnOpenVolume && pump.call([&] { a.OnOpenVolume(n, removable, cancel); });
    }
    bool hasOpenVolume() const override { return static_cast<bool>(a.OnOpenVolume); }
    T7zGrowingFiles* growingFiles() const override { return a.GrowingFiles; }
    // Uses the static handler; the answer is true only when the call ran and the handler reports a
    // chosen file.
    bool browseForFile(const std::string& title, std::string& n) override {
        bool chosen = false;
        if (!T7zArchiver::OnBrowseForFile) return false;
        return pump.call([&] { chosen = T7zArchiver::OnBrowseForFile(title, n); }) && chosen;
    }
};

// Compares the upper-cased wide forms, so "a.TXT" removes "A.txt". Only the first match goes, and
// the last string moves into its place, so the order is not kept.
void TWideStringList_::RemoveString(const std::string& s) {
    if (WStrings.empty()) return;
    const std::wstring key = WideUpperCase(Utf8ToWide(s));
    for (std::size_t i = 0; i < WStrings.size(); ++i) {
        if (WideUpperCase(Utf8ToWide(WStrings[i])) == key) {
            WStrings[i] = WStrings.back();
            WStrings.pop_back();
            return;
        }
    }
}

TBrowseForFile T7zArchiver::OnBrowseForFile;

// The first argument is ignored; the library path is both stored and handed to Impl.
T7zArchiver::T7zArchiver(void*, const std::string& libraryPath)
    : FLibraryPath(libraryPath), d(std::make_unique<Impl>(*this, libraryPath)) {}

sevenzip::ArchiveHost& T7zArchiver::Host() { return *d; }

// Releases the handler objects in the order property, out, in, before Impl and its Library are
// destroyed.
T7zArchiver::~T7zArchiver() {
    FNamesOfVolumesWritten.clear();
    if (d) {
        d->sp.reset();
        d->outA.reset();
        d->inA.reset();
    }
}

const char* T7zArchiver::ErrorText(int32_t code) {
    static const char* const texts[] = {
        "Success",
        "File not found",
        "Data Error",
        "CRC Error",
        "Unsupported Method",
        "Index out of Range",
        "User canceled operation",
        "File is not an 7z SFX archive",
        "SFXModule error ( Not found )",
        "Could not create SFX",
        "No files to add",
        "Could not create file",
        "Could not read file",
        "Could not write archive",
    };
    // Codes 0 to 13 index the table; any other code, negative ones included, gets empty text.
    return (code >= 0 && code < 14) ? texts[code] : "";
}

// ErrCode is set even when no OnMessage handler is assigned; e.g. code 3 with detail "x" gives the
// text "CRC Error: x".
void T7zArchiver::SetError(int32_t code, const std::string& filename, const std::string& detail) {
    ErrCode = code;
    std::string text = ErrorText(code);
    if (!detail.empty()) text += ": " + detail;
    if (OnMessage) OnMessage(this, code, text, filename);
}

// The strengths map to levels 0, 3, 5, 7 and 9; a value outside the enumerators gives 0.
uint32_t T7zArchiver::CompressionLevel(TCompressStrength s) {
    switch (s) {
        case TCompressStrength::SAVE: return 0;
        case TCompressStrength::FAST: return 3;
        case TCompressStrength::NORMAL: return 5;
        case TCompressStrength::MAXIMUM: return 7;
        case TCompressStrength::ULTRA: return 9;
    }
    return 0;
}

void T7zArchiver::SetVolumeSize(int32_t n) {
    // With SFX creation on, a positive size smaller than the stub becomes the stub size plus 7,
    // e.g. 40000 with a 50000-byte stub becomes 50007; 0 or a negative size is kept as it is.
    if (FSFXCreate && n > 0 && n < SFXOffset) n = static_cast<int32_t>(SFXOffset + 7);
    FVolumeSize = n;
}

void T7zArchiver::SetSFXCreate(bool b) {
    // The flag is cleared first, so any failure leaves SFX creation off. The module must open and
    // be a non-empty regular file; its size becomes SFXOffset and raises a too-small volume size
    // the same way SetVolumeSize does.
    FSFXCreate = false;
    if (!b) return;
    struct stat st;
    int fd = open(SFXModule.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    close(fd);
    if (!ok) return;
    SFXOffset = st.st_size;
    if (FVolumeSize > 0 && FVolumeSize < st.st_size + 7) FVolumeSize = static_cast<int32_t>(st.st_size + 7);
    FSFXCreate = true;
}

namespace {

// Appends bytes [from, end) of `in` to `out`, in blocks of 128 KiB; false on any error.
bool CopyTail(int in, int64_t from, int out) {
    // Reads with pread at explicit offsets, so the position of in is untouched; a short read is
    // taken as the end. A 300000-byte file copied from 0 reads 131072, 131072 and then 37856
    // bytes, and the short third read ends the copy.
    std::vector<char> buf(131072);
    int64_t pos = from;
    for (;;) {
        ssize_t n = pread(in, buf.data(), buf.size(), pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!WriteFully(out, buf.data(), static_cast<std::size_t>(n))) return false;
        pos += n;
        if (n < static_cast<ssize_t>(buf.size())) return true;
    }
}


// Collects the items of Add: paths and masks of Files.
struct ItemCollector {
    T7zArchiver& owner;
    TMyArchiveUpdateCallback& cb;
    const std::string& upperRoot;
    const std::atomic<bool>& cancel;
    int64_t total = 0;
    std::string refused;  // the first item that is neither a regular file nor a folder

    void addItem(const std::string& path, const std::string& name) {
        struct stat st;
        // A failed stat does not refuse the item; GetFileInfo then decides, and a negative size
        // drops the item without an error.
        if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            // A FIFO, socket or device: reading it could block or never end.
            if (refused.empty()) refused = path;
            return;
        }
        uint64_t ft = 0;
        uint32_t attr = 0;
        int64_t size = GetFileInfo(path, ft, attr);
        if (size < 0) return;
        // The five parallel vectors of the callback are pushed together, so one index describes
        // one item in each.
        cb.Files.push_back(name);
        cb.Files_size.push_back(size);
        cb.Files_Date.push_back(ft);
        cb.Files_Attr.push_back(attr);
        cb.Files_grows.push_back(false);
        total += size;
    }

    // A file still being written: named now, looked at only when its data is read. The size
    // given to the library must not be 0 (it would store the entry empty without reading it);
    // the entry gets the bytes actually read.
    void addGrowingItem(const std::string& path, int64_t expected) {
        cb.Files.push_back(path);
        cb.Files_size.push_back(std::max<int64_t>(expected, 1));
        cb.Files_Date.push_back(FileTimeNow());
        cb.Files_Attr.push_back(AttributesFromMode(S_IFREG | 0644));
        cb.Files_grows.push_back(true);
        total += std::max<int64_t>(expected, 1);
    }

    // Reads the whole folder before recursing, so its stream is closed first, then sorts by name
    // and byte order. Folders become items unless only file names are stored; files match when ext
    // is ".*" or equals their extension exactly, case included.
    void search(const std::string& folder, const std::string& ext, bool storeOnlyName, bool recurse) {
        DIR* dir = opendir(folder.c_str());
        if (!dir) return;
        std::vector<std::pair<std::string, bool>> entries;
        while (dirent* e = readdir(dir)) {
            if (cancel) break;
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string full = folder + n;
            // folder always ends in a slash, so folder + n is the entry's full path.
            entries.emplace_back(n, DirectoryExists(full));
        }
        closedir(dir);
        std::sort(entries.begin(), entries.end());
        for (const auto& [n, isDir] : entries) {
            if (cancel) return;
            std::string full = folder + n;
            if (isDir) {
                if (!storeOnlyName) addItem(full, full);
                if (recurse) search(full + "/", ext, storeOnlyName, recurse);
            } else if (ext == ".*" || ext == ExtractFileExt(n)) {
                addItem(full, full);
            }
        }
    }

    void collect() {
        const bool storeOnlyName = owner.AddOptions.count(AddStoreOnlyFilename) != 0;
        const bool recurse = owner.AddOptions.count(AddRecurseDirs) != 0;
        for (const std::string& entry : owner.Files.WStrings) {
            auto star = entry.find('*');
            if (star == std::string::npos) {
                int64_t expected = 0;
                if (owner.GrowingFiles && owner.GrowingFiles->Grows(entry, expected)) addGrowingItem(entry, expected);
                else if (FileExists(entry)) addItem(entry, entry);
                continue;
            }
            std::string folder = IncludeTrailingSlash(entry.substr(0, star));
            std::wstring behind = Utf8ToWide(entry.substr(star + 1));
            if (behind.size() > 8) behind.resize(8);
            std::string ext = WideToUtf8(behind);
            if (folder.empty() || !DirectoryExists(folder)) continue;
            // The folder itself, named relative to the root (or to "/" without one).
            std::wstring wname = Utf8ToWide(ExcludeTrailingSlash(folder));
            // The folder's stored name drops as many characters as the upper-cased root has, or
            // only a leading '/' without a root, e.g. "/data/x/" is stored as "data/x". A name no
            // longer than the cut adds no folder item.
            std::size_t cut = upperRoot.empty() ? ((!wname.empty() && wname[0] == L'/') ? 1 : 0)
                                                : Utf8ToWide(upperRoot).size();
            if (wname.size() > cut) addItem(ExcludeTrailingSlash(folder), WideToUtf8(wname.substr(cut)));
            search(folder, ext, storeOnlyName, recurse);
        }
    }
};

// Releases an archive opened on inA when the operation ends.
struct CloseOnExit {
    // A null archive is allowed, and then nothing is closed.
    IInArchive* arc;
    ~CloseOnExit() {
        if (arc) arc->Close();
    }
};

}  // namespace

int32_t T7zArchiver::Add() {
    ResetCancel();
    d->reported = false;
    ComPtr<TMyArchiveUpdateCallback> cb(new TMyArchiveUpdateCallback(d.get()));
    // AddRootDir is upper-cased in place, so the caller's setting stays changed after Add; the
    // callback gets it with a trailing slash.
    AddRootDir = UpperCase(AddRootDir);
    cb->RootDir = IncludeTrailingSlash(AddRootDir);

    ItemCollector collector{*this, *cb.get(), AddRootDir, FMainCancel};
    collector.collect();
    // Volume names of an earlier Add are cleared before any of the returns below.
    ClearVolumeNames();
    // One refused item fails the whole Add before anything is written.
    if (!collector.refused.empty()) {
        SetError(k7zCouldNotReadFile, collector.refused, "not a regular file");
        ResetCancel();
        return -1;
    }
    // Called directly rather than through the pump, with the sum of item sizes, in which a growing
    // file counts at least 1.
    if (OnPreProgress) OnPreProgress(this, collector.total);
    if (cb->Files.empty()) {
        // Nothing is written: an earlier archive of that name stays.
        SetError(k7zNoFilesToAdd, std::string());
        ResetCancel();
        return -1;
    }

    // The archive is written beside its final name and renamed into place once it is whole.
    TMyStreamWriter::Mode mode;
    mode.temporary = true;
    bool sfx = false;
    // For an SFX the stub is copied into a temporary file beside the .exe name, made 0700, and
    // handed to the writer through mode.stubFile. An existing .exe fails this step with EEXIST
    // rather than being overwritten.
    if (FSFXCreate && FileExists(SFXModule)) {
        std::string target = ChangeFileExt(SZFileName, ".exe");
        int stub = -1, tmp = -1;
        bool copied = !FileExists(target) && (stub = OpenRegularFile(SFXModule)) >= 0 &&
                      (tmp = CreateTempBeside(target, mode.stubFile)) >= 0 && CopyTail(stub, 0, tmp) &&
                      fchmod(tmp, 0700) == 0;  // runnable, and private
        // errno is saved before the closes below can change it.
        int e = errno;
        if (stub >= 0) close(stub);
        if (tmp >= 0 && close(tmp) != 0) copied = false;
        if (!copied) {
            if (!mode.stubFile.empty()) unlink(mode.stubFile.c_str());
            LastError = FileExists(target) ? EEXIST : e;
            SetError(k7zCouldNotCreateSFX, target);
            ResetCancel();
            return -1;
        }
        SZFileName = target;
        sfx = true;
    }
    ComPtr<TMyStreamWriter> out;
    struct stat old;
    // This case throws E7zAbort rather than returning -1, after removing any stub file made above.
    if (stat(SZFileName.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) {
        // A device, FIFO or folder of that name is never replaced by an archive.
        if (!mode.stubFile.empty()) unlink(mode.stubFile.c_str());
        LastError = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        SetError(k7zCouldNotWriteArchive, SZFileName, "not a regular file");
        ResetCancel();
        throw E7zAbort();
    }
    try {
        // A negative volume size is passed as 0. The writer's constructor signals failure by
        // throwing E7zAbort with LastError set; the failure is reported, then rethrown.
        out = ComPtr<TMyStreamWriter>(new TMyStreamWriter(&LastError, SZFileName, FileTimeNow(), kAttrArchive,
                                                          static_cast<uint32_t>(std::max<int32_t>(FVolumeSize, 0)),
                                                          sfx, mode));
    } catch (const E7zAbort&) {
        SetError(k7zCouldNotWriteArchive, SZFileName, std::strerror(LastError.load()));
        ResetCancel();
        throw;
    }

    // Properties are set only when the out handler exposes ISetProperties; otherwise the handler's
    // defaults apply.
    ComPtr<ISetProperties> setProps;
    if (d->outA && d->outA->QueryInterface(IID_ISetProperties, reinterpret_cast<void**>(setProps.receive())) == S_OK_ &&
        setProps)
        SetArchiveProperties(setProps.get());

    IOutArchive* arc = d->outA.get();
    ISequentialOutStream* os = out.get();
    IArchiveUpdateCallback* ucb = cb.get();
    const uint32_t count = static_cast<uint32_t>(cb->Files.size());
    // Without an out handler the result is E_FAIL_ and the library is not called. writeError is
    // read before Commit, so the write's own error survives a later failure.
    int32_t result = arc ? d->pump.run([&] { return arc->UpdateItems(os, count, ucb); }) : E_FAIL_;
    const int32_t writeError = out->lastError();
    if (result == 0 && !out->Commit()) result = E_FAIL_;  // the archive did not reach the disk whole
    if (result == 0) {
        FNamesOfVolumesWritten = out->VolumeNames();
    } else {
        out->Discard();
        // When a callback already reported an error no second message is raised; otherwise the
        // writer's latest error, or the one seen before Commit, names the failure.
        if (!d->reported) {
            // Nothing named the failure yet: the archive could not be written.
            const int32_t e = out->lastError() ? out->lastError() : writeError;
            if (e) LastError = e;
            SetError(k7zCouldNotWriteArchive, SZFileName, e ? std::strerror(e) : std::string());
        }
    }
    out.reset();
    ResetCancel();
    // Runs after the stream is released and cancel is reset, so that cleanup happens whatever it
    // raises.
    d->pump.rethrowPending();
    return result;
}

// Builds parallel name and value arrays. LZMA sets level X, solid s and, when LZMAStrength is
// positive, d; otherwise method 0 is PPMd with X, and o and mem when they are positive. he is
// added only with a password and AddEncryptFilename. The string values are allocated by the
// library and cleared after SetProperties, whose answer is not examined.
void T7zArchiver::SetArchiveProperties(ISetProperties* setProps) {
    std::vector<std::wstring> names;
    std::vector<PROPVARIANT> values;
    auto addU = [&](const wchar_t* n, uint32_t x) {
        PROPVARIANT v{};
        PropSetUInt32(&v, x);
        names.emplace_back(n);
        values.push_back(v);
    };
    auto addS = [&](const wchar_t* n, const std::string& s) {
        PROPVARIANT v{};
        v.vt = VT_BSTR_;
        v.bstrVal = d->lib.allocUtf8(s);
        names.emplace_back(n);
        values.push_back(v);
    };
    const uint32_t level = CompressionLevel(LZMACompressStrength);
    if (LZMACompressType == TCompressType::LZMA) {
        addU(L"X", level);
        addS(L"s", AddOptions.count(AddSolid) ? "on" : "off");
        if (LZMAStrength > 0) addU(L"d", static_cast<uint32_t>(LZMAStrength));
    } else {
        addS(L"0", "PPMd");
        addU(L"X", level);
        if (LPPMDsize > 0) addU(L"o", static_cast<uint32_t>(LPPMDsize));
        if (LPPMDmem > 0) addU(L"mem", static_cast<uint32_t>(LPPMDmem));
    }
    if (!Password.empty() && AddOptions.count(AddEncryptFilename)) addS(L"he", "on");
    std::vector<const wchar_t*> namePtrs;
    for (const auto& n : names) namePtrs.push_back(n.c_str());
    setProps->SetProperties(namePtrs.data(), values.data(), static_cast<int32_t>(values.size()));
    for (auto& v : values) d->lib.clearVariant(&v);
}

// Closes whatever inA holds before opening, so the same handler serves successive operations;
// without a callback, Open gets a null one.
HRESULT T7zArchiver::Impl::openArchive(bool withCallback) {
    if (!inA) return E_FAIL_;
    ComPtr<IInStream> stream(new TMyStreamReader(this, a.SZFileName, true));
    ComPtr<IArchiveOpenCallback> ocb;
    if (withCallback) ocb = ComPtr<IArchiveOpenCallback>(new TMyArchiveOpenCallback(this));
    IInArchive* arc = inA.get();
    arc->Close();
    IInStream* st = stream.get();
    IArchiveOpenCallback* c = ocb.get();
    return pump.run([&] { return arc->Open(st, nullptr, c); });
}

// An .exe name, in any case, must pass SFXCheck, which sets IsSFX and SFXOffset; any other name
// resets both, so an earlier SFX offset does not carry over.
bool T7zArchiver::Impl::prepareSfx() {
    if (UpperCase(ExtractFileExt(a.SZFileName)) == ".EXE") {
        if (!a.SFXCheck(a.SZFileName)) {
            a.SetError(k7zNotSFX, a.SZFileName);
            return false;
        }
    } else {
        a.IsSFX = false;
        a.SFXOffset = 0;
    }
    return true;
}

bool T7zArchiver::Impl::openForReading() {
    if (!prepareSfx()) return false;
    if (openArchive(true) != S_OK_) {
        if (inA) inA->Close();
        a.SetError(k7zFileNotFound, a.SZFileName);
        a.ResetCancel();
        return false;
    }
    return true;
}

// NumberOfFiles stays -1 when the archive does not open.
int32_t T7zArchiver::List() {
    Files.Clear();
    NumberOfFiles = -1;
    if (!d->openForReading()) return -1;
    CloseOnExit closer{d->inA.get()};
    IInArchive* arc = d->inA.get();
    uint32_t n = 0;
    arc->GetNumberOfItems(&n);
    NumberOfFiles = static_cast<int32_t>(n);
    Files.WStrings.reserve(n);
    // Reads one property as an unsigned 64-bit value and frees the variant each time.
    auto num = [&](uint32_t i, PROPID id) {
        PROPVARIANT v{};
        arc->GetProperty(i, id, &v);
        uint64_t x = PropToUInt64(v);
        d->lib.clearVariant(&v);
        return x;
    };
    for (uint32_t i = 0; i < n; ++i) {
        try {
            PROPVARIANT v{};
            arc->GetProperty(i, kpidPath, &v);
            std::string path = d->lib.takeString(v);
            int64_t size = static_cast<int64_t>(num(i, kpidSize));
            int64_t packed = static_cast<int64_t>(num(i, kpidPackSize));
            uint32_t attr = static_cast<uint32_t>(num(i, kpidAttrib));
            uint32_t crc = static_cast<uint32_t>(num(i, kpidCRC));
            v = PROPVARIANT{};
            arc->GetProperty(i, kpidMethod, &v);
            std::string method = d->lib.takeString(v);
            uint64_t mtime = num(i, kpidMTime);
            bool isDir = (attr & kAttrDirectory) != 0 || num(i, kpidIsDir) != 0;
            // Folders and empty files show the method "None" whatever the archive stores, and
            // folders get a trailing slash in Files.
            if (isDir || size == 0) method = "None";
            Files.AddString(isDir ? IncludeTrailingSlash(path) : path);
            // The not-content-indexed attribute bit is masked off before the handler sees the
            // attributes.
            if (OnListfile)
                OnListfile(this, path, i, size, packed, attr & ~kAttrNotContentIndexed, crc, method,
                           FileTimeToDateTime(mtime, 1));
        } catch (...) {
            // one entry that cannot be handled does not stop the listing
        }
    }
    ResetCancel();
    return NumberOfFiles;
}

// Each Files entry is an item index when it parses as a number, otherwise a path matched
// case-insensitively. One unresolvable entry fails the whole call before extraction, e.g. Files
// {"2", "docs/a.txt"} with a.txt at index 5 gives the indices 2 and 5.
int32_t T7zArchiver::Extract(bool TestArchive) {
    if (!d->openForReading()) return -1;
    CloseOnExit closer{d->inA.get()};
    IInArchive* arc = d->inA.get();
    uint32_t count = 0;
    arc->GetNumberOfItems(&count);
    std::vector<uint32_t> indices;
    int64_t total = 0;
    for (const std::string& entry : Files.WStrings) {
        int32_t idx = -1;
        if (!TryStrToInt(entry, idx)) idx = FindItemIndex(entry);
        if (idx < 0 || static_cast<uint32_t>(idx) >= count) {
            SetError(k7zIndexOutOfRange, std::string());
            ResetCancel();
            return -1;
        }
        indices.push_back(static_cast<uint32_t>(idx));
        PROPVARIANT v{};
        arc->GetProperty(static_cast<uint32_t>(idx), kpidSize, &v);
        total += static_cast<int64_t>(PropToUInt64(v));
        d->lib.clearVariant(&v);
    }
    if (total > 0 && OnPreProgress) OnPreProgress(this, total);
    // Indices are passed sorted ascending and without duplicates.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());

    auto* raw = new TMyArchiveExtractCallback(d.get(), ExtrBaseDir, static_cast<int64_t>(indices.size()));
    ComPtr<IArchiveExtractCallback> cb(static_cast<IArchiveExtractCallback*>(raw));
    // An empty Files list extracts every item: a null list with the count 0xFFFFFFFF.
    const bool all = indices.empty();
    const uint32_t* list = all ? nullptr : indices.data();
    const uint32_t num = all ? 0xFFFFFFFFu : static_cast<uint32_t>(indices.size());
    const int32_t test = TestArchive ? 1 : 0;
    IArchiveExtractCallback* c = cb.get();
    int32_t result = d->pump.run([&] { return arc->Extract(list, num, test, c); });
    // The callback's own record overrides the library's answer in both directions.
    if (raw->entryFailed()) {
        if (result == 0) result = S_FALSE_;  // an entry failed although the library answers success
    } else if (result != 0 && raw->stoppedAfterLast() && !FMainCancel) {
        result = 0;  // we ended the operation after the last requested entry
    }
    cb.reset();
    ResetCancel();
    d->pump.rethrowPending();
    return result;
}

// Needs inA already open; returns the first index whose path matches case-insensitively, or -1.
int32_t T7zArchiver::FindItemIndex(const std::string& name) {
    IInArchive* arc = d->inA.get();
    uint32_t n = 0;
    if (arc->GetNumberOfItems(&n) != S_OK_) return -1;
    const std::wstring key = WideUpperCase(Utf8ToWide(name));
    for (uint32_t i = 0; i < n; ++i) {
        PROPVARIANT v{};
        arc->GetProperty(i, kpidPath, &v);
        if (WideUpperCase(Utf8ToWide(d->lib.takeString(v))) == key) return static_cast<int32_t>(i);
    }
    return -1;
}

// Opens without a callback just for the lookup and closes again, so inA is left closed whichever
// way it ends.
int32_t T7zArchiver::GetIndexByFilename(const std::string& FileToExtract) {
    if (d->openArchive(false) != S_OK_) {
        if (d->inA) d->inA->Close();
        return -1;
    }
    int32_t r = FindItemIndex(FileToExtract);
    if (d->inA) d->inA->Close();
    return r;
}

namespace {

// Where an ELF executable's own bytes end: data appended behind them starts there.
int64_t ElfImageEnd(int fd, int64_t fileSize) {
    Elf64_Ehdr eh;
    if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) return -1;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return -1;
    // end grows to the furthest byte covered by the header, both header tables, each segment's
    // file bytes and each section except SHT_NOBITS. Ranges beyond the file are ignored, the loops
    // stop after 4096 program and 65536 section headers, and anything but a 64-bit ELF gives -1.
    uint64_t end = sizeof eh;
    auto grow = [&](uint64_t off, uint64_t len) {
        if (off <= static_cast<uint64_t>(fileSize) && len <= static_cast<uint64_t>(fileSize) - off)
            end = std::max(end, off + len);
    };
    grow(eh.e_phoff, static_cast<uint64_t>(eh.e_phnum) * eh.e_phentsize);
    grow(eh.e_shoff, static_cast<uint64_t>(eh.e_shnum) * eh.e_shentsize);
    for (unsigned i = 0; i < eh.e_phnum && i < 4096; ++i) {
        Elf64_Phdr ph;
        if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * eh.e_phentsize)) != static_cast<ssize_t>(sizeof ph)) break;
        grow(ph.p_offset, ph.p_filesz);
    }
    for (unsigned i = 0; i < eh.e_shnum && i < 65536; ++i) {
        Elf64_Shdr sh;
        if (pread(fd, &sh, sizeof sh, static_cast<off_t>(eh.e_shoff + i * eh.e_shentsize)) != static_cast<ssize_t>(sizeof sh)) break;
        if (sh.sh_type != SHT_NOBITS) grow(sh.sh_offset, sh.sh_size);
    }
    return static_cast<int64_t>(end);
}

}  // namespace

// Tries two places: first the 7z signature anywhere in the 80 KiB read from offset 64 KiB, where a
// match at buffer index 100 gives SFXOffset 65636, then exactly at the end of the ELF image. A
// file the ELF image fills entirely has no archive appended.
bool T7zArchiver::SFXCheck(const std::string& Fn) {
    if (UpperCase(ExtractFileExt(Fn)) != ".EXE") return false;
    SFXOffset = 0;
    IsSFX = false;
    int fd = open(Fn.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LastError = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    std::vector<uint8_t> buf(81920);
    ssize_t n = pread(fd, buf.data(), buf.size(), 65536);
    // An empty or failed read skips straight to the ELF check.
    if (n > 0) {
        for (ssize_t i = 0; i + 6 <= n; ++i) {
            if (std::memcmp(buf.data() + i, k7zSignature, 6) == 0) {
                SFXOffset = 65536 + i;
                IsSFX = true;
                close(fd);
                return true;
            }
        }
    }
    int64_t off = ElfImageEnd(fd, st.st_size);
    if (off > 0 && off != st.st_size) {
        uint8_t sig[6];
        if (pread(fd, sig, 6, off) == 6 && std::memcmp(sig, k7zSignature, 6) == 0) {
            SFXOffset = off;
            IsSFX = true;
        }
    }
    close(fd);
    return IsSFX;
}


bool T7zArchiver::ConvertSFXto7z(const std::string& Fn) {
    const std::string target = ChangeFileExt(Fn, ".7z");
    int in = OpenRegularFile(Fn);
    if (in < 0) {
        LastError = errno;
        return false;
    }
    struct stat si, so;
    if (target == Fn || (stat(target.c_str(), &so) == 0 && fstat(in, &si) == 0 && si.st_dev == so.st_dev &&
                         si.st_ino == so.st_ino)) {
        // Writing the target would destroy the source before it is read.
        close(in);
        LastError = EINVAL;
        return false;
    }
    std::string temp;
    int out = CreateTempBeside(target, temp);
    if (out < 0) {
        LastError = errno;
        close(in);
        return false;
    }
    bool ok = CopyTail(in, SFXOffset, out) && fsync(out) == 0;
    // errno is taken before the closes; when nothing was recorded, EIO is stored.
    int e = errno;
    close(in);
    if (close(out) != 0) ok = false;
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        LastError = e ? e : EIO;
        unlink(temp.c_str());
    }
    return ok;
}

// Copies the module to the .exe name and appends the whole archive to it in place, through
// O_APPEND rather than through a temporary file.
bool T7zArchiver::Convert7ztoSFX(const std::string& Fn) {
    std::string target = ChangeFileExt(Fn, ".exe");
    if (!CopyFileTo(SFXModule, target, true)) {
        LastError = errno;
        SetError(k7zSFXModuleError, SZFileName);
        return false;
    }
    int in = open(Fn.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        LastError = errno;
        return false;
    }
    int out = open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out < 0) {
        LastError = errno;
        close(in);
        return false;
    }
    bool ok = CopyTail(in, 0, out);
    if (!ok) LastError = errno;
    close(in);
    if (close(out) != 0) ok = false;
    return ok;
}
