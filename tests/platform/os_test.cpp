// The operating-system stand-ins: paths, safe names, the private temporary folder, the error
// display hook and the busy guard.
#include "platform/os/os.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace {

TEST(OsPaths, JoinPathAndWorkRoot) {
    struct Case { const char* a; const char* b; const char* want; };
    const Case cases[] = {
        {"/home/u/temp/", "x.sql", "/home/u/temp/x.sql"},
        {"/home/u/temp", "x.sql", "/home/u/temp/x.sql"},
        {"/home/u/temp//", "/x.sql", "/home/u/temp/x.sql"},
        {"", "x", "x"},
        {"a", "", "a"},
        {"/", "etc", "/etc"},
    };
    // Exactly one slash joins the parts, however many trail or lead, and an empty part yields the
    // other unchanged. So "/" plus "etc" gives "/etc", not "//etc".
    for (const Case& c : cases) EXPECT_EQ(os::joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
    EXPECT_EQ(os::joinPath("a", "b", "c"), "a/b/c");
    // workRoot ends in a slash, so backupDir appends its folder name directly.
    EXPECT_EQ(os::workRoot(), os::joinPath(os::homeDir(), "temp/"));
    EXPECT_EQ(os::backupDir(), os::workRoot() + "orv_backup/");
}

TEST(OsPaths, SafeFileNames) {
    struct Case { std::string name; bool safe; std::string made; };
    const Case cases[] = {
        {"orv_hn_data", true, "orv_hn_data"},
        {"ตาราง.sql", true, "ตาราง.sql"},
        {"..", false, "_"},
        {".", false, "_"},
        {"", false, "_"},
        {"a/b", false, "a_b"},
        {"../etc/passwd", false, ".._etc_passwd"},
        {std::string("a\0b", 3), false, "a_b"},
        {"...", true, "..."},
    };
    // "", "." and "..", or any slash or NUL, make a name unsafe. "..." and non-ASCII names stay
    // safe. makeSafeFileName turns each slash or NUL into "_" and the three reserved names into
    // "_". checkedFileName returns safe names and throws otherwise.
    for (const Case& c : cases) {
        EXPECT_EQ(os::isSafeFileName(c.name), c.safe) << c.name;
        EXPECT_EQ(os::makeSafeFileName(c.name), c.made) << c.name;
        if (c.safe) EXPECT_EQ(os::checkedFileName(c.name), c.name);
        else EXPECT_THROW(os::checkedFileName(c.name), os::Error);
    }
}

// Runs the body with TMPDIR pointing at a fresh folder.
template <typename F>
void withTmpDir(const std::string& dir, F body) {
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("TMPDIR", dir.c_str(), 1);
    body();
    // Restores the previous value, or unsets TMPDIR if there was none.
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
}

TEST(OsTempDir, PrivateFolderIsMadeCheckedAndRepaired) {
    std::string base = orvtest::tempDir() + "/ostmp_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    withTmpDir(base, [&] {
        // The folder is $TMPDIR/OrvTransferDB-<uid>/ with mode 0700.
        std::string dir = os::privateTempDir();
        EXPECT_EQ(dir, base + "/OrvTransferDB-" + std::to_string(getuid()) + "/");
        struct stat st;
        // lstat inspects the entry itself, so a symlink is seen as one and not followed.
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A folder left wider is made private again.
        chmod(dir.c_str(), 0777);
        // Asking again tightens a folder widened to 0777 back to 0700.
        EXPECT_EQ(os::privateTempDir(), dir);
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A symlink planted in its place is refused.
        std::string d = dir.substr(0, dir.size() - 1);
        ASSERT_EQ(rmdir(d.c_str()), 0);
        std::string target = base + "/elsewhere";
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(symlink(target.c_str(), d.c_str()), 0);
        EXPECT_THROW(os::privateTempDir(), os::Error);
        // The OrEmpty form returns "" where privateTempDir throws.
        EXPECT_EQ(os::privateTempDirOrEmpty(), "");
        unlink(d.c_str());
        // So is a plain file.
        orvtest::writeFile(d, "x");
        EXPECT_THROW(os::privateTempDir(), os::Error);
        unlink(d.c_str());
    });
}

TEST(OsHost, NameAndAddress) {
    EXPECT_FALSE(os::hostName().empty());
    std::string ip = os::firstIPv4();
    // A host without an IPv4 address yields "", which is allowed. Otherwise the address must have
    // three dots.
    if (!ip.empty()) {
        int dots = 0;
        for (char c : ip) dots += c == '.';
        EXPECT_EQ(dots, 3) << ip;
    }
}

TEST(OsErrorDisplay, HookAddsTheFullStopAndCanBeReset) {
    struct Case { const char* msg; const char* shown; };
    const Case cases[] = {
        {"Connect Error x !!!\rAccess denied", "Connect Error x !!!\rAccess denied."},
        {"ends with dot.", "ends with dot."},
        {"ends with bang!", "ends with bang!"},
        {"ends with paren)", "ends with paren)"},
        {"ends with digit 5", "ends with digit 5."},
        {"ไทย", "ไทย."},
        {"", ""},
    };
    std::vector<std::string> seen;
    os::setErrorDisplay([&](const std::string& m) { seen.push_back(m); });
    // A full stop is added unless the text is empty or ends in '.', '!' or ')'. A trailing digit
    // or non-ASCII letter gets one, and the embedded \r is kept.
    for (const Case& c : cases) os::showError(c.msg);
    os::setErrorDisplay({});
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].shown);
    testing::internal::CaptureStderr();
    os::showError("to stderr");
    // With the hook cleared, the message goes to stderr with its full stop and a newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr.\n");
}

TEST(OsBusyGuard, OneCommandAtATimeReleasedOnEveryPath) {
    EXPECT_FALSE(os::BusyGuard::busy());
    {
        os::BusyGuard a("backup");
        // A guard converts to true only if it took the single busy slot. The refused second guard
        // must leave "backup" in place, and destruction releases the slot on scope exit and on
        // exceptions alike.
        ASSERT_TRUE(a);
        EXPECT_EQ(os::BusyGuard::current(), "backup");
        os::BusyGuard b("restore");
        EXPECT_FALSE(b);
        EXPECT_EQ(os::BusyGuard::current(), "backup");  // the refused guard released nothing
    }
    EXPECT_FALSE(os::BusyGuard::busy());
    try {
        os::BusyGuard a("copy");
        throw std::runtime_error("fails midway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(os::BusyGuard::busy());
    os::BusyGuard again;
    // A default-constructed guard also acquires the slot once it is free.
    EXPECT_TRUE(again.acquired());
}

}  // namespace

// A worker thread's error goes to the GUI thread through the hook, and the worker waits until
// the display has answered; on the GUI thread itself the display is called directly.
TEST(OsErrorDisplay, WorkerHandsTheMessageToTheGuiThreadAndWaits) {
    // Marks this thread as the GUI thread, so showError here calls the display directly.
    os::setGuiThread();
    const std::thread::id gui = std::this_thread::get_id();
    std::vector<std::pair<std::string, std::thread::id>> seen;
    os::setErrorDisplay([&](const std::string& m) { seen.emplace_back(m, std::this_thread::get_id()); });
    // The GUI thread's queue: one pending call at a time, run by this thread.
    std::mutex m;
    std::condition_variable cv;
    const std::function<void()>* pending = nullptr;
    bool done = false;
    // Publishes a pointer to the call and blocks until the GUI side sets done. The pointer is only
    // valid while this wait lasts.
    os::setGuiCall([&](const std::function<void()>& call) {
        std::unique_lock<std::mutex> lock(m);
        pending = &call;
        done = false;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        os::showError("restore failed");
        returned = true;
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // This thread acts as the GUI loop. It runs the pending call itself, so the display
        // records the GUI thread's id.
        cv.wait(lock, [&] { return pending != nullptr; });
        EXPECT_FALSE(returned.load());  // the worker waits for the answer
        (*pending)();
        pending = nullptr;
        done = true;
        cv.notify_all();
    }
    worker.join();
    EXPECT_TRUE(returned.load());
    // On the GUI thread, showError must not go through the hook. If it did, the wait for done
    // would never end, since only this thread runs pending calls.
    os::showError("on the GUI thread");
    os::setGuiCall({});
    os::setErrorDisplay({});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "restore failed.");
    EXPECT_EQ(seen[0].second, gui);
    EXPECT_EQ(seen[1].second, gui);
}
