// What the library asks while it extracts, tests or opens an archive.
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

// Accepts an entry path only if it is non-empty, does not start with '/' or '\\', and has no
// component that is exactly "..", splitting on either slash; "a/../b" and "/etc/x" are refused
// while "a/..b" and "a/b.." pass.
bool SafeRelativeEntryPath(const std::string& rel) {
    if (rel.empty()) return false;
    if (rel[0] == '/' || rel[0] == '\\') return false;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find_first_of("/\\", start);
        if (end == std::string::npos) end = rel.size();
        if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        // Stepping one past the separator ends the loop after the last component, because start
        // then exceeds the size.
        start = end + 1;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- TMyArchiveExtractCallback

TMyArchiveExtractCallback::TMyArchiveExtractCallback(ArchiveHost* Owner, const std::string& extractDirectory,
                                                     int64_t filesToExtract)
    : FArchiver(Owner), FExtractDirectory(IncludeTrailingSlash(extractDirectory)),
      FFilestoextract(filesToExtract), FExtractAll(filesToExtract == 0), FPassword(Owner->password()) {}

// The writers get FStreamError through a pointer, so an OS error one of them stored is reported to
// the host once, when this callback goes away.
TMyArchiveExtractCallback::~TMyArchiveExtractCallback() {
    if (int32_t e = FStreamError.load()) FArchiver->osError(e);
}

// Each asked identifier is matched in turn, and IUnknown is answered with the
// IArchiveExtractCallback view; a null out pointer is refused before anything is written.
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
        // The total reaches the host only when every entry is extracted (a count of zero); a false
        // answer from preProgress aborts the extraction.
        if (FFilestoextract == 0 && !FArchiver->preProgress(static_cast<int64_t>(total))) return E_ABORT_;
        return S_OK_;
    });
}

HRESULT TMyArchiveExtractCallback::SetCompleted(const uint64_t* completeValue) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        // A null value reuses the last position, so the step added to the file's position is zero.
        uint64_t completed = completeValue ? *completeValue : FLastPos;
        bool ok = true;
        // While the current file has not advanced yet, the host is told about it first; a refusal
        // turns into E_ABORT_ inside Progress.
        if (FProgressFilePos == 0 && !FProgressFile.empty()) ok = FArchiver->extractFile(FProgressFile, FProgressFileSize);
        HRESULT hr = Progress(FArchiver, FProgressFile, completed, FLastPos, FProgressFilePos, ok);
        if (hr != S_OK_) return hr;
        // Once the last selected file has its result, S_FALSE_ ends the run early instead of
        // letting the library go through the remaining entries.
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
        // Result codes of GetProperty are not checked; the variant is zeroed before each call, so
        // a property that is not written leaves the zeroed value.
        arc->GetProperty(index, kpidPath, &v);
        std::string path = lib.takeString(v);
        v = PROPVARIANT{};
        arc->GetProperty(index, kpidSize, &v);
        int64_t size = static_cast<int64_t>(PropToUInt64(v));
        lib.clearVariant(&v);
        // In test mode only the name and size are kept for progress, and no stream is given.
        if (askExtractMode == kAskTest) {
            FProgressFile = path;
            FProgressFileSize = size;
            FProgressFilePos = 0;
            return S_OK_;
        }
        // Skip mode and any other mode leave the stream null and write nothing.
        if (askExtractMode != kAskExtract) return S_OK_;
        v = PROPVARIANT{};
        arc->GetProperty(index, kpidAttrib, &v);
        uint32_t attr = static_cast<uint32_t>(PropToUInt64(v));
        lib.clearVariant(&v);
        v = PROPVARIANT{};
        arc->GetProperty(index, kpidMTime, &v);
        // The time is used only when it arrives as a file time; otherwise 0 is passed to the
        // writer.
        uint64_t mtime = v.vt == VT_FILETIME_ ? PropToUInt64(v) : 0;
        lib.clearVariant(&v);
        v = PROPVARIANT{};
        arc->GetProperty(index, kpidIsDir, &v);
        // Either the folder property or the directory attribute bit makes the entry a folder.
        bool isDir = PropIsTrue(v) || (attr & kAttrDirectory) != 0;
        lib.clearVariant(&v);

        const ExtractOpts opts = FArchiver->extractOptions();
        // With ExtractNoPath only the part after the last '/' stays: "docs/a.txt" becomes "a.txt",
        // written as FExtractDirectory followed by "a.txt".
        std::string rel = opts.count(ExtractNoPath) ? ExtractFileName(path) : path;
        std::string target = FExtractDirectory + rel;
        const std::string named = target;
        if (!SafeRelativeEntryPath(rel)) {
            // Never written outside the target folder: an absolute or climbing entry is refused.
            FEntryFailed = true;
            // FRefused makes SetOperationResult drop this entry's result, since the error is
            // reported here; FEntryFailed keeps later successes from reporting k7zSuccess.
            FRefused = true;
            FArchiver->error(k7zCouldNotCreateFile, named);
            return S_FALSE_;
        }
        // A false answer from the host about the name stops the whole extraction, not only this
        // entry.
        if (!FArchiver->setExtractName(index, target)) return E_ABORT_;
        // FileExists uses lstat, so an existing link also counts; the host then decides, and a
        // declined overwrite skips the entry with a null stream.
        if (!opts.count(ExtractOverwrite) && FileExists(target)) {
            bool allow = false;
            if (!FArchiver->extractOverwrite(target, allow)) return E_ABORT_;
            if (!allow) return S_OK_;
        }
        FProgressFile = target;
        FProgressFilePos = 0;
        FProgressFileSize = size;
        // Folders are made with their own attributes and get no stream; they do not count toward
        // the selected files.
        if (isDir) {
            ForceDirectories(target, attr);
            return S_OK_;
        }
        // Only when a count was given does each file count down; with a count of 3 the third file
        // sets FLastFileToExt, and its result later sets FAllFilesExt.
        if (!FExtractAll) {
            if (FFilestoextract == 1) FLastFileToExt = true;
            --FFilestoextract;
        }
        TMyStreamWriter* w = nullptr;
        std::string dir = ExtractFilePath(target);
        if (!dir.empty()) ForceDirectories(dir);
        try {
            // The writer gets FStreamError to store an errno, and a zero attribute is replaced by
            // kAttrArchive; on E7zAbort the stored error and the file name are reported and only
            // this entry is skipped.
            w = new TMyStreamWriter(&FStreamError, target, mtime, attr ? attr : kAttrArchive, 0, false);
        } catch (const E7zAbort&) {
            FArchiver->osError(FStreamError.load());
            FEntryFailed = true;
            FRefused = true;
            FArchiver->error(k7zCouldNotCreateFile, named);
            return S_FALSE_;
        }
        *outStream = static_cast<ISequentialOutStream*>(w);
        // AddRef counts the reference handed to the library through outStream.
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
            // The failure is reported under the current progress name: the target path in extract
            // mode, the entry path in test mode.
            std::string name = FProgressFile;
            FArchiver->error(code, name);
        }
        // After the last selected file's result, the next SetCompleted returns S_FALSE_.
        if (FLastFileToExt) FAllFilesExt = true;
        return S_OK_;
    });
}

HRESULT TMyArchiveExtractCallback::CryptoGetTextPassword(BSTR* password) {
    // The password was copied from the owner at construction; an empty one is answered with
    // S_FALSE_ and no string.
    return Guarded([&]() -> HRESULT { return AnswerPassword(FArchiver->library(), FPassword, password); });
}

// ---------------------------------------------------------------- TMyArchiveOpenCallback

TMyArchiveOpenCallback::TMyArchiveOpenCallback(ArchiveHost* Owner) : FArchiver(Owner), FPassword(Owner->password()) {}

// Same matching as the extract callback, but without IProgress.
HRESULT TMyArchiveOpenCallback::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG_;
    *out = nullptr;
    if (Answer(iid, IID_IUnknown, static_cast<IArchiveOpenCallback*>(this), out) ||
        Answer(iid, IID_IArchiveOpenCallback, static_cast<IArchiveOpenCallback*>(this), out) ||
        Answer(iid, IID_ICryptoGetTextPassword, static_cast<ICryptoGetTextPassword*>(this), out))
        return S_OK_;
    return E_NOINTERFACE_;
}

// Open progress is accepted and ignored; S_OK_ lets opening continue.
HRESULT TMyArchiveOpenCallback::SetTotal(const uint64_t*, const uint64_t*) { return S_OK_; }
HRESULT TMyArchiveOpenCallback::SetCompleted(const uint64_t*, const uint64_t*) { return S_OK_; }

HRESULT TMyArchiveOpenCallback::CryptoGetTextPassword(BSTR* password) {
    return Guarded([&]() -> HRESULT { return AnswerPassword(FArchiver->library(), FPassword, password); });
}

