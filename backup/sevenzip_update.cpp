// What the library asks while Add packs: the items, their properties and data streams.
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

// ---------------------------------------------------------------- TMyArchiveUpdateCallback

TMyArchiveUpdateCallback::TMyArchiveUpdateCallback(ArchiveHost* Owner) : FArchiver(Owner), FPassword(Owner->password()) {}

// Clears *out, then returns this same object for each of the four listed interface ids. Any other
// id returns E_NOINTERFACE_.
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

// Reports progress for the file GetStream last selected, and a null completeValue reuses FLastPos.
// While FProgressFilePos is still 0, as GetStream leaves it, the file is first registered with
// addFile, and a false result reaches Progress as ok.
HRESULT TMyArchiveUpdateCallback::SetCompleted(const uint64_t* completeValue) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        uint64_t completed = completeValue ? *completeValue : FLastPos;
        bool ok = true;
        if (FProgressFilePos == 0) ok = FArchiver->addFile(FProgressFile, FprogressFileSize);
        return Progress(FArchiver, FProgressFile, completed, FLastPos, FProgressFilePos, ok);
    });
}

// Each item is treated as entirely new: new data, new properties and index 0xFFFFFFFF, so no
// existing archive entry is reused.
HRESULT TMyArchiveUpdateCallback::GetUpdateItemInfo(uint32_t, int32_t* newData, int32_t* newProps,
                                                    uint32_t* indexInArchive) {
    if (newData) *newData = 1;
    if (newProps) *newProps = 1;
    if (indexInArchive) *indexInArchive = 0xFFFFFFFFu;
    return S_OK_;
}

// Builds the stored entry name in order. First it strips RootDir as a case-insensitive prefix.
// Then the host may rename the entry through setAddName, and a false reply aborts with E7zAbort.
// After that it drops the drive letter and leading slashes, and with AddStoreOnlyFilename it keeps
// only the text after the last '/'.
std::string TMyArchiveUpdateCallback::ItemName(uint32_t index) {
    std::wstring p = Utf8ToWide(Files[index]);
    if (!RootDir.empty()) {
        std::wstring root = WideUpperCase(Utf8ToWide(RootDir));
        // Upper-casing is used only for the comparison. Example: Files "/home/u/data/a.txt" with
        // RootDir "/HOME/U" leaves "/data/a.txt", which loses its leading slash below to become
        // "data/a.txt".
        if (p.size() >= root.size() && WideUpperCase(p.substr(0, root.size())) == root) p.erase(0, root.size());
    }
    std::string name = WideToUtf8(p);
    if (!FArchiver->setAddName(index, name)) throw E7zAbort();
    p = Utf8ToWide(name);
    const AddOpts opts = FArchiver->addOptions();
    // Example: "C:/x/y.txt" becomes "C/x/y.txt" with AddIncludeDriveLetter, because only the colon
    // goes. Otherwise the first three characters are erased, giving "x/y.txt".
    if (p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'))) {
        if (opts.count(AddIncludeDriveLetter)) p.erase(1, 1);
        else p.erase(0, 3);
    }
    // Entry names are relative: the root of an absolute path outside AddRootDir goes.
    while (!p.empty() && p[0] == L'/') p.erase(0, 1);
    // Example: "data/a.txt" becomes "a.txt", and a name without '/' is kept whole.
    if (opts.count(AddStoreOnlyFilename)) {
        auto k = p.rfind(L'/');
        if (k != std::wstring::npos) p.erase(0, k + 1);
    }
    return WideToUtf8(p);
}

// Answers from the parallel arrays Files, Files_Attr, Files_size and Files_Date at the same index.
// A property not handled here returns S_FALSE_ and leaves value untouched.
HRESULT TMyArchiveUpdateCallback::GetProperty(uint32_t index, PROPID propID, PROPVARIANT* value) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (!value) return E_INVALIDARG_;
        if (index >= Files.size()) return E_INVALIDARG_;
        switch (propID) {
            case kpidPath: {
                // The path is allocated through the library's allocator, and a null result is
                // reported as E_OUTOFMEMORY_.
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
            // Creation and access times are always stored as 0; only the modification time carries
            // Files_Date.
            case kpidATime: PropSetFileTime(value, 0); return S_OK_;
            case kpidMTime: PropSetFileTime(value, Files_Date[index]); return S_OK_;
            case kpidIsAnti: PropSetBool(value, false); return S_OK_;
            default: return S_FALSE_;
        }
    });
}

// Resets the progress fields that SetCompleted reads, so the next report starts on this file. It
// then hands out a growing-file reader when Files_grows marks the item and the host has
// growingFiles, and a plain stream reader otherwise. Either way one reference is added for the
// caller.
HRESULT TMyArchiveUpdateCallback::GetStream(uint32_t index, ISequentialInStream** inStream) {
    return Guarded([&]() -> HRESULT {
        std::lock_guard<std::mutex> lk(FLock);
        if (!inStream) return E_INVALIDARG_;
        *inStream = nullptr;
        if (index >= Files.size()) return E_INVALIDARG_;
        FProgressFile = Files[index];
        FprogressFileSize = Files_size[index];
        FProgressFilePos = 0;
        if (index < Files_grows.size() && Files_grows[index] && FArchiver->growingFiles()) {
            auto* g = new TGrowingFileReader(FArchiver, FArchiver->growingFiles(), Files[index]);
            *inStream = static_cast<ISequentialInStream*>(g);
            (*inStream)->AddRef();
            return S_OK_;
        }
        auto* r = new TMyStreamReader(FArchiver, Files[index], false);
        // hold owns the reader, so a reader that failed to open is released when this returns with
        // *inStream still null.
        ComPtr<ISequentialInStream> hold(static_cast<ISequentialInStream*>(r));
        if (!r->isOpen()) {
            // A file that cannot be read fails the operation; it is never stored empty.
            int e = r->openError() ? r->openError() : EIO;
            // EIO stands in when the reader reports no errno. The code is logged twice through the
            // host and then returned as an HRESULT.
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

// An empty FPassword reports no password and a null BSTR. Otherwise it reports -1 and a copy
// allocated by the library; unlike the other callbacks, this one takes no lock.
HRESULT TMyArchiveUpdateCallback::CryptoGetTextPassword2(int32_t* passwordIsDefined, BSTR* password) {
    return Guarded([&]() -> HRESULT {
        if (passwordIsDefined) *passwordIsDefined = FPassword.empty() ? 0 : -1;
        if (password) *password = FPassword.empty() ? nullptr : FArchiver->library().allocUtf8(FPassword);
        return S_OK_;
    });
}

