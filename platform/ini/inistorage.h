// INI settings storage over SimpleIni: raw values (no escapes, no quoting), case-insensitive
// section and key lookups, file order kept, atomic save (temporary file in the same folder, then
// rename).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::ini {

// A failure to read or write the settings file; carries the file's path.
class TIniError : public std::runtime_error {
public:
    TIniError(const std::string& path, const std::string& what)
        : std::runtime_error(what + ": " + path), path_(path) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class TIniStorage {
public:
    // The file need not exist; it is created by the first save (with its folder, mode 0700).
    explicit TIniStorage(std::string fileName);
    ~TIniStorage();
    TIniStorage(const TIniStorage&) = delete;
    TIniStorage& operator=(const TIniStorage&) = delete;

    const std::string& fileName() const { return fileName_; }

    // Reads the file again; a missing file gives an empty storage.
    void reload();

    std::optional<std::string> readString(std::string_view section, std::string_view key) const;
    void writeString(std::string_view section, std::string_view key, std::string_view value);

    // Writes the whole storage to a temporary file beside the target, flushes it and renames it
    // over the target, so a reader sees either the old file or the new one.
    void save();

    // Test hook: called with the temporary file's path after part of the data is written and
    // before the rest; lets a test kill the process in the middle of a save.
    static void setSaveInterruptHookForTests(std::function<void(const std::string&)> hook);

private:
    struct Impl;
    std::string fileName_;
    std::unique_ptr<Impl> impl_;
};

// Booleans as the settings file writes them ("TRUE"/"FALSE") and reads them ("TRUE", "YES", "Y"
// / "FALSE", "NO", "N", any case; also "1" / "0"). Returns nullopt for any other text.
std::string iniBoolText(bool value);
std::optional<bool> parseIniBool(std::string_view text);

// The stored property path as a key: every "." turned into "_" ("vstdate1.Date" -> "vstdate1_Date").
std::string propertyKey(std::string_view propertyPath);

}  // namespace orv::ini
