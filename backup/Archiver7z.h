// T7zArchiver: packs files into 7z archives, lists and extracts them through the 7-Zip library
// (/usr/lib/p7zip/7z.so, loaded with dlopen). Plain C++; texts are UTF-8, paths use "/".
//
// Threading: every operation and every event runs on the thread that called the operation. The
// library may call its streams and callbacks from threads of its own (it does when it
// compresses); the component hands those events over to the calling thread and waits for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/Archiver7zTypes.h"

// The library and the self-extracting stub of this system.
inline constexpr const char* k7zLibraryPath = "/usr/lib/p7zip/7z.so";
inline constexpr const char* k7zSfxModulePath = "/usr/lib/p7zip/7zCon.sfx";

// List of texts (paths, masks, entry names or indices) kept by the component.
class TWideStringList_ {
public:
    std::vector<std::string> WStrings;

    uint32_t Count() const { return static_cast<uint32_t>(WStrings.size()); }
    const std::string& operator[](std::size_t i) const { return WStrings[i]; }
    void Clear() { WStrings.clear(); }
    void AddString(const std::string& s) { WStrings.push_back(s); }
    // Removes the first entry equal to s ignoring case: the last entry takes its place.
    void RemoveString(const std::string& s);
};

class T7zArchiver;

using T7zListfileEvent = std::function<void(T7zArchiver* Sender, const std::string& Filename, int64_t Fileindex,
                                            int64_t FileSizeU, int64_t FileSizeP, int64_t Fileattr, int64_t Filecrc,
                                            const std::string& Filemethod, TDateTime FileTime)>;
using T7zAddFileEvent = std::function<void(T7zArchiver* Sender, const std::string& Filename, int64_t Filesize)>;
using T7zExtractfileEvent = std::function<void(T7zArchiver* Sender, const std::string& Filename, int64_t Filesize)>;
using T7zProgressEvent =
    std::function<void(T7zArchiver* Sender, const std::string& Filename, int64_t FilePosArc, int64_t FilePosFile)>;
using T7zPreProgressEvent = std::function<void(T7zArchiver* Sender, int64_t MaxProgress)>;
using T7zMessageEvent =
    std::function<void(T7zArchiver* Sender, int32_t ErrCode, const std::string& Message, const std::string& Filename)>;
using T7zSetNewNameEvent = std::function<void(T7zArchiver* Sender, uint32_t FileIndex, std::string& OldFileName)>;
using T7zExtractOverwrite = std::function<void(T7zArchiver* Sender, const std::string& FileName, bool& DoOverwrite)>;
using TOpenVolume = std::function<void(std::string& arcFileName, bool Removable, bool& Cancel)>;
// The user's choice of a file in an open-file dialog titled `Title`: `Name` is the file looked for
// on the way in and the chosen path on the way out; false when the user refused.
using TBrowseForFile = std::function<bool(const std::string& Title, std::string& Name)>;

namespace sevenzip {
class ArchiveHost;
class ISetProperties;
}

// Add writes the archive under a temporary name in the same folder (mode 0600) and renames it
// over SZFileName only when the library answered success and every byte reached the disk; on
// any failure the earlier archive of that name is untouched and the temporary file removed.
class T7zArchiver {
public:
    // Loads the library; raises E7zLibraryError when it cannot (the message names libraryPath).
    explicit T7zArchiver(void* Owner = nullptr, const std::string& libraryPath = k7zLibraryPath);
    ~T7zArchiver();
    T7zArchiver(const T7zArchiver&) = delete;
    T7zArchiver& operator=(const T7zArchiver&) = delete;

    // The fixed text of an error code ("Success", "File not found", ...); empty for others. The
    // message of codes 12 and 13 adds the system's reason behind a colon.
    static const char* ErrorText(int32_t code);

    // ---- published properties
    std::string AddRootDir;
    bool SFXCreate() const { return FSFXCreate; }
    void SetSFXCreate(bool b);
    std::string SFXModule = k7zSfxModulePath;
    AddOpts AddOptions;
    ExtractOpts ExtractOptions;
    std::string ExtrBaseDir;
    TCompressType LZMACompressType = TCompressType::LZMA;
    TCompressStrength LZMACompressStrength = TCompressStrength::SAVE;
    TLZMAStrength LZMAStrength = 0;
    TPPMDMem LPPMDmem = 30;
    TPPMDSize LPPMDsize = 10;
    std::string SZFileName;
    int32_t NumberOfFiles = -1;
    int32_t VolumeSize() const { return FVolumeSize; }
    void SetVolumeSize(int32_t n);
    std::string Password;
    // Add: the files of Files still being written while they are packed (the caller's; nullptr
    // for none). They must be given by name, not by mask.
    T7zGrowingFiles* GrowingFiles = nullptr;

    // ---- published events
    T7zListfileEvent OnListfile;
    T7zAddFileEvent OnAddfile;
    T7zExtractfileEvent OnExtractfile;
    T7zProgressEvent OnProgress;
    T7zPreProgressEvent OnPreProgress;
    T7zMessageEvent OnMessage;
    T7zSetNewNameEvent OnSetAddName;
    T7zSetNewNameEvent OnSetExtractName;
    T7zExtractOverwrite OnExtractOverwrite;
    TOpenVolume OnOpenVolume;
    // The open-file dialog a volume set's missing volume is asked for with when OnOpenVolume is
    // not set: installed once by the program (none: the volume is refused).
    static TBrowseForFile OnBrowseForFile;

    // ---- public properties
    TWideStringList_ Files;
    uintptr_t Handle = 0;      // window handle, kept only
    int32_t ErrCode = 0;       // code of the last error
    std::atomic<int32_t> LastError{0};  // last operating-system error (errno) met; any thread
    bool IsSFX = false;        // the archive lies inside an executable
    int64_t SFXOffset = 0;     // offset of the archive inside the executable
    std::string ArchiveComment;  // kept only
    const std::vector<std::string>& NamesOfVolumesWritten() const { return FNamesOfVolumesWritten; }

    // ---- operations
    // Packs Files into SZFileName: the library's result (0 = success; non-zero also when an item
    // cannot be opened or read, or the archive cannot be written whole: error 12 naming the item,
    // or 13 naming the archive), or -1 with nothing to add (error 10), when an item is neither a
    // regular file nor a folder (error 12, nothing written) or when the self-extracting stub
    // cannot be copied (error 9). Raises E7zAbort when the archive file cannot be created (error
    // 13 first); an exception of an event handler ends the packing and is raised here.
    int32_t Add();
    // Lists SZFileName into Files and OnListfile: the number of entries, or -1.
    int32_t List();
    // Extracts (or tests) the entries named in Files (paths or decimal indices), all when it is
    // empty, below ExtrBaseDir: 0 on success, -1 when the archive cannot be opened or an entry is
    // unknown, else non-zero (1 when an entry failed its check: ErrCode keeps that entry's code).
    // An entry whose path is absolute or climbs with ".." is refused (error 11).
    int32_t Extract(bool TestArchive = false);
    void Cancel() { FMainCancel = true; }
    int32_t GetIndexByFilename(const std::string& FileToExtract);
    bool SFXCheck(const std::string& Fn);
    // Converts a self-extracting file to a plain archive (Fn with ".7z"), written under a
    // temporary name and renamed; refused (false, LastError EINVAL) when that is Fn itself.
    bool ConvertSFXto7z(const std::string& Fn);
    bool Convert7ztoSFX(const std::string& Fn);

    const std::string& LibraryPath() const { return FLibraryPath; }

    // The component as its streams and callbacks see it (also for tests of the streams).
    sevenzip::ArchiveHost& Host();

    struct Impl;  // library binding, event hand-over and the streams' view (Archiver7z.cpp)

private:

    void ResetCancel() { FMainCancel = false; }
    int32_t FindItemIndex(const std::string& name);
    void ClearVolumeNames() { FNamesOfVolumesWritten.clear(); }
    static uint32_t CompressionLevel(TCompressStrength s);
    // The method, level, solid and header-encryption settings of Add.
    void SetArchiveProperties(sevenzip::ISetProperties* setProps);
    // Sets ErrCode and tells OnMessage (on the operation's thread).
    void SetError(int32_t code, const std::string& filename, const std::string& detail = {});

    std::atomic<bool> FMainCancel{false};
    bool FSFXCreate = false;
    int32_t FVolumeSize = 0;
    std::vector<std::string> FNamesOfVolumesWritten;
    std::string FLibraryPath;
    std::unique_ptr<Impl> d;
};
