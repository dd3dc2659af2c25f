/*
 * Gives the program its per-user folders, path and file-name helpers, and host lookups, plus three
 * kinds of process-wide state. The error display and the GUI call hook share displayMutex. Each is
 * copied out under the lock and then called with the lock released, so a hook may itself install
 * hooks or show an error. The busy guard pairs an atomic flag, which decides who runs, with a name
 * and a listener that each have their own mutex.
 */
#include "platform/os/os.h"

#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace os {

std::string homeDir() {
    // An empty $HOME counts as unset; if there is no password entry either, the result is "/".
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string workRoot() { return joinPath(homeDir(), "temp") + "/"; }
std::string backupDir() { return joinPath(workRoot(), "orv_backup") + "/"; }

bool makePath(const std::string& path) {
    if (path.empty()) return false;
    std::string cur;
    size_t i = 0;
    // Visits each prefix ending at a '/', then the whole path; e.g. "/a/b" checks "/a" and then
    // "/a/b", skipping the empty prefix before the leading '/'. A prefix that exists but is not a
    // folder stops the walk with false.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty()) {
            struct stat st;
            if (stat(cur.c_str(), &st) != 0) {
                if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
            } else if (!S_ISDIR(st.st_mode)) {
                return false;
            }
        }
        i = j + 1;
    }
    struct stat st;
    // The final stat decides the result, so a path that ends up as a folder counts as success even
    // if another process created it.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string privateTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string root = base && *base ? base : "/tmp";
    std::string dir = joinPath(root, "OrvTransferDB-" + std::to_string(getuid()));
    // EEXIST is accepted here, so the lstat below must show what is really at that name, including
    // a symlink planted there.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error("cannot create the temporary folder " + dir + ": " + std::strerror(errno));
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        throw Error("cannot read the temporary folder " + dir + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        throw Error("the temporary folder " + dir + " is not a folder");
    if (st.st_uid != getuid()) throw Error("the temporary folder " + dir + " belongs to another user");
    // A folder that is wider, e.g. 0755, is narrowed to 0700; one that is already 0700 is left as
    // it is.
    if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
        throw Error("cannot make the temporary folder " + dir + " private: " + std::strerror(errno));
    return dir + "/";
}

std::string privateTempDirOrEmpty() noexcept {
    try {
        return privateTempDir();
    } catch (...) {
        return {};
    }
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    size_t k = 0;
    while (k < b.size() && b[k] == '/') ++k;
    if (out != "/") out += '/';
    out.append(b.substr(k));
    return out;
}

bool isSafeFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\0') return false;
    return true;
}

std::string checkedFileName(std::string_view name) {
    if (!isSafeFileName(name)) throw Error("unsafe file name: \"" + makeSafeFileName(name) + "\"");
    return std::string(name);
}

std::string makeSafeFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return "_";
    std::string out(name);
    // Example: "x/y" becomes "x_y".
    for (char& c : out)
        if (c == '/' || c == '\0') c = '_';
    return out;
}

std::string hostName() {
    char buf[256] = {};
    // Passing one byte less than the buffer keeps a NUL at the end even if the name is truncated.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    std::string name = buf;
    if (getaddrinfo(buf, nullptr, &hints, &res) == 0 && res) {
        // The canonical name replaces the plain host name only when the resolver returns a
        // non-empty one.
        if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
        freeaddrinfo(res);
    }
    return name;
}

std::string firstIPv4() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(buf, nullptr, &hints, &res) != 0 || !res) return {};
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    // Only the first IPv4 result is used, in the order the resolver returns them.
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

// ---------------------------------------------------------------- error display

namespace {
std::mutex displayMutex;
ErrorDisplay& display() {
    static ErrorDisplay d;
    return d;
}
}  // namespace

void setErrorDisplay(ErrorDisplay d) {
    std::lock_guard<std::mutex> lock(displayMutex);
    display() = std::move(d);
}

std::string withFullStop(const std::string& message) {
    // The last byte is compared unsigned, so "done" gains a full stop while "saved!" and "ends."
    // stay as they are; an empty message stays empty.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
    return message;
}

namespace {
GuiCall& guiCall() {
    static GuiCall c;
    return c;
}
std::atomic<std::thread::id>& guiThread() {
    // Until setGuiThread runs, the GUI thread is whichever thread first asked for it.
    static std::atomic<std::thread::id> id{std::this_thread::get_id()};
    return id;
}
}  // namespace

void setGuiCall(GuiCall call) {
    std::lock_guard<std::mutex> lock(displayMutex);
    guiCall() = std::move(call);
}

void setGuiThread() { guiThread() = std::this_thread::get_id(); }

bool onGuiThread() { return guiThread().load() == std::this_thread::get_id(); }

void callOnGui(const std::function<void()>& call) {
    GuiCall hop;
    {
        std::lock_guard<std::mutex> lock(displayMutex);
        // The hook is copied so it runs without displayMutex; std::mutex is not recursive, so a
        // call that shows an error would otherwise deadlock.
        hop = guiCall();
    }
    if (hop && !onGuiThread()) hop(call);
    else call();
}

void showError(const std::string& message) {
    ErrorDisplay d;
    {
        std::lock_guard<std::mutex> lock(displayMutex);
        d = display();
    }
    std::string text = withFullStop(message);
    // A message box belongs to the GUI thread: a worker hands it over and waits for the answer.
    callOnGui([&] {
        if (d) d(text);
        else std::cerr << text << std::endl;
    });
}

// ---------------------------------------------------------------- busy guard

namespace {
std::atomic<bool> busyFlag{false};
std::mutex busyNameMutex;
std::string busyName;
std::mutex busyListenerMutex;
std::function<void()> busyListener;

void TellBusyListener() {
    std::lock_guard<std::mutex> lock(busyListenerMutex);
    // The listener runs while busyListenerMutex is held, so setListener waits until a running
    // listener returns.
    if (busyListener) busyListener();
}
}  // namespace

BusyGuard::BusyGuard(std::string command) {
    bool expected = false;
    // Only the constructor that switches the flag from false to true acquires; a guard that loses
    // keeps acquired_ false.
    acquired_ = busyFlag.compare_exchange_strong(expected, true);
    if (acquired_) {
        {
            std::lock_guard<std::mutex> lock(busyNameMutex);
            // The name is set after the flag, so current() can briefly return "" while busy() is
            // already true.
            busyName = std::move(command);
        }
        TellBusyListener();
    }
}

BusyGuard::~BusyGuard() {
    if (acquired_) {
        {
            std::lock_guard<std::mutex> lock(busyNameMutex);
            // The name is cleared before the flag is released, so the next command's name cannot
            // be wiped out by this release.
            busyName.clear();
        }
        busyFlag.store(false);
        TellBusyListener();
    }
}

void BusyGuard::setListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(busyListenerMutex);
    busyListener = std::move(listener);
}

bool BusyGuard::busy() { return busyFlag.load(); }

std::string BusyGuard::current() {
    std::lock_guard<std::mutex> lock(busyNameMutex);
    return busyName;
}

}  // namespace os
