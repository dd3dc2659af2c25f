/*
 * Reads and writes the settings file through a SimpleIni document held in Impl: the constructor
 * and reload() fill it from disk, readString() and writeString() work only on that in-memory copy,
 * and save() formats the copy and replaces the file through a temporary file and rename. Nothing
 * written reaches the disk until save() runs, and reload() throws away any unsaved writes. The
 * helpers at the end turn booleans and property paths into the text the file stores.
 */
#include "platform/ini/inistorage.h"

#include <SimpleIni.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::ini {

namespace {

// One hook for the whole process, shared by every storage; while it is empty, save() writes
// without pausing.
std::function<void(const std::string&)>& interruptHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::string errnoText(int err) { return std::strerror(err); }

// Creates each prefix that ends before a '/', then the whole path, e.g. "/a/b" gives "/a" and then
// "/a/b"; the search starts at pos + 1, so a leading '/' never yields an empty part, and folders
// that already exist are accepted.
void makeFolders(const std::string& dir) {
    if (dir.empty()) return;
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        part = dir.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw TIniError(part, "cannot create folder (" + errnoText(errno) + ")");
    }
}

// A short write only advances the buffer, and a signal interruption retries, so the loop ends when
// every byte is written or it throws.
void writeAll(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw TIniError(path, "cannot write settings (" + errnoText(errno) + ")");
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

struct TIniStorage::Impl {
    // The SimpleIni arguments select UTF-8 text, one value per key, and no multi-line values.
    CSimpleIniA ini{true, false, false};
};

TIniStorage::TIniStorage(std::string fileName) : fileName_(std::move(fileName)), impl_(std::make_unique<Impl>()) {
    reload();
}

TIniStorage::~TIniStorage() = default;

void TIniStorage::reload() {
    // Reset empties the document first, so keys removed from the file do not survive a reload.
    impl_->ini.Reset();
    impl_->ini.SetUnicode(true);
    impl_->ini.SetMultiKey(false);
    impl_->ini.SetMultiLine(false);
    impl_->ini.SetQuotes(false);
    impl_->ini.SetSpaces(false);
    std::ifstream in(fileName_, std::ios::binary);
    if (!in) {
        // A missing file is not an error: the storage stays empty until the first save creates the
        // file.
        if (errno == ENOENT) return;
        throw TIniError(fileName_, "cannot open settings file (" + errnoText(errno) + ")");
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string data = buf.str();
    if (impl_->ini.LoadData(data.data(), data.size()) < 0)
        throw TIniError(fileName_, "cannot read settings file");
}

std::optional<std::string> TIniStorage::readString(std::string_view section, std::string_view key) const {
    // Passing nullptr as the default separates a missing key (nullopt) from a key that is present
    // with an empty value ("").
    const char* v = impl_->ini.GetValue(std::string(section).c_str(), std::string(key).c_str(), nullptr);
    if (!v) return std::nullopt;
    return std::string(v);
}

void TIniStorage::writeString(std::string_view section, std::string_view key, std::string_view value) {
    // SetValue adds the section and key when they are missing; a negative result is a SimpleIni
    // error.
    if (impl_->ini.SetValue(std::string(section).c_str(), std::string(key).c_str(), std::string(value).c_str()) < 0)
        throw TIniError(fileName_, "cannot store a setting");
}

void TIniStorage::save() {
    std::string data;
    if (impl_->ini.Save(data, false) < 0) throw TIniError(fileName_, "cannot format settings");

    auto slash = fileName_.rfind('/');
    // The temporary file goes in the target's own folder so that rename() stays on one file
    // system.
    std::string dir = slash == std::string::npos ? std::string(".") : fileName_.substr(0, slash);
    if (slash != std::string::npos) makeFolders(dir);

    std::string tmp = fileName_ + ".XXXXXX";
    // mkstemp replaces the XXXXXX in tmp in place, so tmp then holds the real name that the later
    // calls use.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw TIniError(fileName_, "cannot create temporary settings file (" + errnoText(errno) + ")");
    try {
        ::fchmod(fd, 0600);
        // The data goes out in two halves only so that the test hook runs in the middle; without a
        // hook the file gets the same bytes.
        size_t half = data.size() / 2;
        writeAll(fd, data.data(), half, tmp);
        if (interruptHook()) interruptHook()(tmp);
        writeAll(fd, data.data() + half, data.size() - half, tmp);
        if (::fsync(fd) != 0) throw TIniError(tmp, "cannot flush settings (" + errnoText(errno) + ")");
        if (::close(fd) != 0) {
            // fd is cleared before the throw so the catch block does not close the descriptor a
            // second time.
            fd = -1;
            throw TIniError(tmp, "cannot close settings (" + errnoText(errno) + ")");
        }
        fd = -1;
        if (::rename(tmp.c_str(), fileName_.c_str()) != 0)
            throw TIniError(fileName_, "cannot replace settings file (" + errnoText(errno) + ")");
    } catch (...) {
        // On any failure the temporary file is removed, and the target file is never touched.
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Syncing the folder makes the rename itself durable; if the folder cannot be opened, the save
    // still counts as done.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void TIniStorage::setSaveInterruptHookForTests(std::function<void(const std::string&)> hook) {
    interruptHook() = std::move(hook);
}

std::string iniBoolText(bool value) { return value ? "TRUE" : "FALSE"; }

std::optional<bool> parseIniBool(std::string_view text) {
    std::string up;
    // Only ASCII letters are uppercased, so "yes" matches "YES"; text such as "2" or "on" gives
    // nullopt.
    for (char c : text) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // "1" and "0" are what a hand-edited or foreign file may hold; the program writes TRUE/FALSE.
    if (up == "TRUE" || up == "YES" || up == "Y" || up == "1") return true;
    if (up == "FALSE" || up == "NO" || up == "N" || up == "0") return false;
    return std::nullopt;
}

std::string propertyKey(std::string_view propertyPath) {
    // Example: "grid.Columns.Width" becomes "grid_Columns_Width".
    std::string k(propertyPath);
    for (char& c : k)
        if (c == '.') c = '_';
    return k;
}

}  // namespace orv::ini
