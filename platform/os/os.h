// Stand-ins for the operating-system services the program uses: the work root, the private
// temporary folder, path joins, safe file names, the host name and address, the error-display
// hook, the one-command-at-a-time busy guard and the message pump hook.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace os {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user's home folder ($HOME, else the password database).
std::string homeDir();
// The fixed per-user work root "~/temp/" (with trailing "/"); not created here.
std::string workRoot();
// "~/temp/orv_backup/".
std::string backupDir();
// Creates a folder and its missing parents (mode 0755 for new ones); true when it exists after.
bool makePath(const std::string& path);

// The user's private temporary folder, with a trailing "/": $TMPDIR (else /tmp) +
// "/OrvTransferDB-" + uid. Created with mode 0700 when missing; an existing one must be a real
// folder (not a symlink) owned by the user, and is set back to 0700 when it is wider. Raises
// os::Error when it cannot be made safe.
std::string privateTempDir();
// The same, "" instead of an error.
std::string privateTempDirOrEmpty() noexcept;

// Joins two path pieces with exactly one "/" between them ("a/" + "b" = "a/b", "" + "b" = "b").
std::string joinPath(std::string_view a, std::string_view b);
template <typename... Rest>
std::string joinPath(std::string_view a, std::string_view b, std::string_view c, Rest... rest) {
    return joinPath(joinPath(a, b), c, rest...);
}

// One safe file name: not empty, not "." or "..", no "/" and no NUL.
bool isSafeFileName(std::string_view name);
// Returns the name when safe; otherwise raises os::Error (a name from server data that cannot
// be used as a file name must not be used at all).
std::string checkedFileName(std::string_view name);
// A safe name made from any text: "/" and NUL become "_", "" / "." / ".." become "_".
std::string makeSafeFileName(std::string_view name);

// Host name: the official (canonical) name of the local host, else gethostname(), else "".
std::string hostName();
// The first IPv4 address of the host name, dotted ("" when none).
std::string firstIPv4();

// Error display. The program installs a message box; tests install a recorder; the default
// writes the message and a newline to stderr. showError adds a full stop first when the message
// ends in a character after "." (code above 0x2E; a UTF-8 multi-byte character counts as after).
using ErrorDisplay = std::function<void(const std::string& message)>;
void setErrorDisplay(ErrorDisplay display);  // empty function = back to the default
// Shows the message on the GUI thread: called from another thread (a restore or backup worker),
// it hands the display to the GUI thread through the GUI call hook and waits until it is answered.
void showError(const std::string& message);

// Runs a call on the GUI thread and returns when it has run (the program: a blocking queued call
// into the event loop; tests: a direct call or a queue of their own). Empty = a direct call.
using GuiCall = std::function<void(const std::function<void()>& call)>;
void setGuiCall(GuiCall call);
// Runs `call` on the GUI thread: directly there, else through the GUI call hook (a direct call
// when none is set).
void callOnGui(const std::function<void()>& call);
// Marks the calling thread as the GUI thread (the program's main thread, once at start).
void setGuiThread();
bool onGuiThread();
std::string withFullStop(const std::string& message);

// The message pump the engines call between rows and pages (QCoreApplication::processEvents in
// the program, nothing or a counter in tests).
using Pump = std::function<void()>;
inline void pump(const Pump& p) {
    if (p) p();
}

// A user's request to stop the running command. The command checks it where it may end
// cleanly (between rows and pages): check() raises Stopped once the request is made. The window
// requests it from the GUI thread while the command runs on its worker.
class Stopped : public Error {
public:
    Stopped() : Error("Stopped by the user") {}
};

class StopToken {
public:
    void request() noexcept { requested_.store(true, std::memory_order_release); }
    bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
    void check() const {
        if (requested()) throw Stopped();
    }

private:
    std::atomic<bool> requested_{false};
};

// One long command at a time. A guard that finds another command running is not acquired
// (check it with acquired() / operator bool) and releases nothing; an acquired guard releases on
// destruction, on every path.
//     os::BusyGuard guard("backup");
//     if (!guard) return;  // refused
class BusyGuard {
public:
    explicit BusyGuard(std::string command = {});
    ~BusyGuard();
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

    bool acquired() const { return acquired_; }
    explicit operator bool() const { return acquired_; }

    static bool busy();
    static std::string current();  // name of the running command ("" when none)
    // Called on the thread that takes or releases a guard, after it did (empty: none). The
    // listener must not take a guard itself.
    static void setListener(std::function<void()> listener);

private:
    bool acquired_ = false;
};

}  // namespace os
