// The value types of the 7z archive component that its streams and callbacks share with it:
// the options of Add and Extract, the date-time type, the library and abort errors and the
// error codes.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

// Date and time as a count of days since 1899-12-30 (the fraction is the time of day).
using TDateTime = double;

// Raised by the constructor when the library cannot be loaded or is not usable. what() holds
// the two-line message ("Could not load CreateObject function from <file>" CR LF "...").
class E7zLibraryError : public std::runtime_error {
public:
    explicit E7zLibraryError(const std::string& message) : std::runtime_error(message) {}
};

// The silent abort: an archive file or volume could not be created or dated. It carries no
// message for the user; callers end the step quietly.
class E7zAbort : public std::runtime_error {
public:
    E7zAbort() : std::runtime_error("Operation aborted") {}
};

enum class TCompressType { LZMA, PPMD };
enum class TCompressStrength { SAVE, FAST, NORMAL, MAXIMUM, ULTRA };  // levels 0, 3, 5, 7, 9
using TLZMAStrength = int32_t;  // 0 to 27, 0 = library default
using TPPMDMem = int32_t;       // 1 to 31
using TPPMDSize = int32_t;      // 2 to 32

enum AddOptsEnum { AddRecurseDirs, AddSolid, AddStoreOnlyFilename, AddIncludeDriveLetter, AddEncryptFilename };
using AddOpts = std::set<AddOptsEnum>;
enum ExtractOptsEnum { ExtractNoPath, ExtractOverwrite };
using ExtractOpts = std::set<ExtractOptsEnum>;

// Error codes of ErrCode and OnMessage.
enum : int32_t {
    k7zSuccess = 0,
    k7zFileNotFound = 1,
    k7zDataError = 2,
    k7zCRCError = 3,
    k7zUnsupportedMethod = 4,
    k7zIndexOutOfRange = 5,
    k7zUserCanceled = 6,
    k7zNotSFX = 7,
    k7zSFXModuleError = 8,
    k7zCouldNotCreateSFX = 9,
    k7zNoFilesToAdd = 10,
    k7zCouldNotCreateFile = 11,
    // Add: a file to pack cannot be opened or read (removed, unreadable, not a regular file).
    k7zCouldNotReadFile = 12,
    // Add: the archive cannot be written whole (disk full, file size limit, cannot be renamed
    // into place); the earlier archive of that name stays as it was.
    k7zCouldNotWriteArchive = 13,
};

// Files another thread still writes while Add packs them (the backup's dumps, packed as they are
// written). Add lists such a file without looking at it; its entry's data is read as the file
// grows and ends where its writer finished it. Called from the library's threads.
class T7zGrowingFiles {
public:
    enum State { Growing, Finished, Abandoned };
    virtual ~T7zGrowingFiles() = default;
    // True when `path` is one of them; `expectedSize` (> 0) is what progress counts on for it.
    virtual bool Grows(const std::string& path, int64_t& expectedSize) = 0;
    // Waits a short while for the writer of `path` and tells how the file stands: Growing (it
    // may hold more now), Finished (its last byte is written), Abandoned (it will never be
    // whole; `reason` says why).
    virtual State Wait(const std::string& path, std::string& reason) = 0;
};
