/*
 * Reads the shared servers' addresses from environment variables, runs programs as child processes
 * with captured output, and offers name, database and file helpers for tests. run() is the core:
 * mariadb() builds a client command line and passes the SQL as standard input, and
 * createDatabase() and dropDatabase() go through mariadb(). tempDir() creates one folder on its
 * first successful call and returns the same path on every later call.
 */
#include "tests/support/testenv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#ifndef ORV_SOURCE_DIR
// Without a definition from the build, fixture paths are relative to the working directory.
#define ORV_SOURCE_DIR "."
#endif

namespace orvtest {
namespace {

// An unset variable and an empty one both give "".
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

ServerAddress fromEnv(const char* name, const char* prefix) {
    ServerAddress s;
    s.name = name;
    s.host = env((std::string(prefix) + "_HOST").c_str());
    std::string port = env((std::string(prefix) + "_PORT").c_str());
    // A missing or non-numeric port gives 0, which present() treats as absent.
    s.port = port.empty() ? 0u : static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
    s.user = env("ORV_TEST_USER");
    s.password = env("ORV_TEST_PASSWORD");
    return s;
}

}  // namespace

ServerAddress sourceServer() { return fromEnv("source", "ORV_TEST_SRC"); }
ServerAddress destServer() { return fromEnv("destination", "ORV_TEST_DST"); }
ServerAddress tisServer() { return fromEnv("tis620", "ORV_TEST_TIS"); }

bool ciMode() { return env("CI") == "true"; }

// A name containing a slash is checked as given and never searched for. Empty PATH entries are
// skipped. When PATH is unset or empty, a default list is used.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    std::string path = env("PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return {};
}

CommandResult run(const std::vector<std::string>& argv, const std::string& input) {
    CommandResult r;
    if (argv.empty()) return r;
    std::string prog = findProgram(argv[0]);
    if (prog.empty()) {
        r.err = "program not found: " + argv[0];
        // 127 matches the child's own exec-failure code, so both cases read alike.
        r.exitCode = 127;
        return r;
    }
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of other children; dup2 gives the child's standard
    // streams copies without that flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    // Built before the fork: the child of a threaded program may not allocate (another thread
    // may have held the allocator's lock at the fork), it only calls what is safe there.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(prog.c_str(), args.data());
        _exit(127);
    }
    // The parent closes the child's ends, so its reads see EOF once the child and its descendants
    // close theirs.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Ignoring SIGPIPE makes a write to a child that has already exited fail with EPIPE instead of
    // killing the test process; the setting is process-wide.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    bool inOpen = true;
    // With no input, stdin is closed at once, so the child reads EOF immediately.
    if (input.empty()) {
        close(in[1]);
        inOpen = false;
    } else {
        // A non-blocking stdin lets large input be written in pieces while output is drained in
        // between, so neither side waits forever on a full pipe.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (outOpen) { fds[n] = {out[0], POLLIN, 0}; iOut = n++; }
        if (errOpen) { fds[n] = {err[0], POLLIN, 0}; iErr = n++; }
        if (inOpen) { fds[n] = {in[1], POLLOUT, 0}; iIn = n++; }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int fd, std::string& dst, bool& open) {
            // POLLHUP and POLLERR also lead to a read, whose 0 or error marks that stream closed
            // and ends the loop.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0) dst.append(buf, static_cast<size_t>(k));
            else if (k == 0 || errno != EINTR) open = false;
        };
        drain(iOut, out[0], r.out, outOpen);
        drain(iErr, err[0], r.err, errOpen);
        if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(in[1], input.data() + written, input.size() - written);
            if (k > 0) written += static_cast<size_t>(k);
            // A hard write error such as EPIPE counts all input as written, so stdin is closed and
            // no longer polled.
            if (k < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written >= input.size()) {
                close(in[1]);
                inOpen = false;
            }
        }
    }
    if (inOpen) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // For example, a child killed by SIGKILL (9) gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

CommandResult mariadb(const ServerAddress& server, const std::string& sql, const std::string& database,
                      bool expectOk) {
    // --protocol=TCP forces TCP even for a host of localhost, where the client would otherwise use
    // a socket.
    std::vector<std::string> argv = {"mariadb", "--no-defaults", "--batch", "--raw", "--skip-column-names",
                                     "--max-allowed-packet=1G", "--protocol=TCP", "-h", server.host, "-P",
                                     std::to_string(server.port), "-u", server.user};
    if (!server.password.empty()) argv.push_back("--password=" + server.password);
    if (!database.empty()) argv.push_back(database);
    CommandResult r = run(argv, sql);
    // ADD_FAILURE() records the failure without leaving the caller, which still gets the result.
    if (expectOk && r.exitCode != 0) {
        ADD_FAILURE() << "mariadb client failed on " << server.name << " (" << r.exitCode << "): " << r.err
                      << "\nSQL: " << sql.substr(0, 500);
    }
    return r;
}

std::string uniqueName(const std::string& prefix) {
    // The pid separates processes and the atomic counter separates threads and calls, for example
    // "db_4242_3".
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

std::string createDatabase(const ServerAddress& server, const std::string& prefix, const std::string& charset) {
    std::string name = uniqueName(prefix);
    mariadb(server, "DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name +
                        "` CHARACTER SET " + charset + ";");
    return name;
}

void dropDatabase(const ServerAddress& server, const std::string& name) {
    // expectOk is false, so a failed drop does not fail the test.
    mariadb(server, "DROP DATABASE IF EXISTS `" + name + "`;", {}, false);
}

std::string tempDir() {
    static std::once_flag once;
    static std::string dir;
    // call_once runs mkdtemp once even with many threads; if it throws, the flag stays unset and
    // the next call tries again.
    std::call_once(once, [] {
        std::string base = env("TMPDIR");
        if (base.empty()) base = "/tmp";
        std::string tmpl = base + "/orvtest.XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
        std::vector<char> b(tmpl.begin(), tmpl.end());
        b.push_back('\0');
        if (!mkdtemp(b.data())) throw std::runtime_error("mkdtemp failed");
        dir = b.data();
    });
    return dir;
}

std::string fixturePath(const std::string& name) { return std::string(ORV_SOURCE_DIR) + "/tests/fixtures/" + name; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        // Empty lines are skipped, for example "a\n\nb" gives {"a", "b"}; a CR before the LF is
        // kept.
        if (e > b) out.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot create " + path);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The stream state is checked again after the write, so a short or failed write throws instead
    // of leaving a truncated file unnoticed.
    if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace orvtest
