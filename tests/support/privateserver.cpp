/*
 * Runs a private mariadbd as a child process of the test. start() fills a new data folder with
 * mariadb-install-db, picks a loopback port, calls launch() and then creates the shared test user
 * through the admin socket. launch() forks and execs the server, then polls until it answers.
 * kill() and restart() reuse the same folder, port and options. pause() and resume() send SIGSTOP
 * and SIGCONT and keep paused_, so that kill() and the destructor continue a stopped process
 * before ending it.
 */
#include "tests/support/privateserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace orvtest {
namespace {

// Under root the name is "root", otherwise $USER, falling back to "root" when it is unset or
// empty. start() passes the same name to --auth-root-socket-user, which lets admin() log in over
// the socket without a password.
std::string adminUser() {
    if (getuid() == 0) return "root";
    const char* u = std::getenv("USER");
    return u && *u ? u : "root";
}

unsigned freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    unsigned port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// PATH is searched first, then the fixed sbin path; the result is empty when neither is
// executable.
std::string mariadbd() {
    std::string p = findProgram("mariadbd");
    return p.empty() ? findProgram("/usr/sbin/mariadbd") : p;
}

}  // namespace

PrivateServer::~PrivateServer() {
    if (pid_ > 0) {
        // A stopped process cannot run its shutdown, so it is continued before SIGTERM.
        if (paused_) ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        // 200 polls of 50 ms give the server up to 10 s to stop in order before SIGKILL.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // dir_ stays empty when start() returned before choosing a folder, and then nothing is
    // removed.
    if (!dir_.empty()) run({"rm", "-rf", dir_});
}

ServerAddress PrivateServer::address() const {
    // Takes the user and password from the shared source server; start() creates that account
    // here.
    ServerAddress a = sourceServer();  // the shared servers' test user and password
    a.name = "private";
    a.host = "127.0.0.1";
    a.port = port_;
    return a;
}

CommandResult PrivateServer::admin(const std::string& sql) const {
    // Connects over the Unix socket in dir_ as adminUser(), so it works even when TCP is not
    // reachable.
    return run({"mariadb", "--no-defaults", "-S", dir_ + "/sock", "-u", adminUser(), "--batch", "--skip-column-names"},
               sql);
}

bool PrivateServer::start(const std::vector<std::string>& extraOptions) {
    if (mariadbd().empty() || findProgram("mariadb-install-db").empty()) {
        error_ = "mariadbd or mariadb-install-db not installed";
        return false;
    }
    // uniqueName() differs per process and per call, so several private servers in one test get
    // separate folders.
    dir_ = tempDir() + "/" + uniqueName("server");
    mkdir(dir_.c_str(), 0700);
    // Each server keeps its temporary tables in a folder of its own: two servers of a parallel
    // test run sharing /tmp collide on the names of their internal temporary files.
    mkdir((dir_ + "/tmp").c_str(), 0700);
    options_ = extraOptions;
    std::vector<std::string> install = {"mariadb-install-db", "--no-defaults", "--datadir=" + dir_ + "/data",
                                        "--tmpdir=" + dir_ + "/tmp",
                                        "--auth-root-authentication-method=socket",
                                        "--auth-root-socket-user=" + adminUser(), "--skip-test-db"};
    // Run as root, both the installer and mariadbd need --user=root.
    if (getuid() == 0) install.push_back("--user=root");
    CommandResult r = run(install);
    if (r.exitCode != 0) {
        error_ = "mariadb-install-db failed: " + r.err;
        return false;
    }
    // The port is chosen once here; restart() keeps port_, so address() stays valid after a
    // restart.
    port_ = freePort();
    if (!launch()) return false;
    ServerAddress a = address();
    // The test user can only be created once the server runs, so this comes after launch().
    CommandResult g = admin("CREATE USER '" + a.user + "'@'%' IDENTIFIED BY '" + a.password +
                            "'; GRANT ALL PRIVILEGES ON *.* TO '" + a.user + "'@'%';");
    if (g.exitCode != 0) {
        error_ = "cannot create the test user: " + g.err;
        return false;
    }
    return true;
}

bool PrivateServer::launch() {
    std::vector<std::string> argv = {mariadbd(), "--no-defaults", "--datadir=" + dir_ + "/data",
                                     "--tmpdir=" + dir_ + "/tmp", "--socket=" + dir_ + "/sock", "--pid-file=" + dir_ + "/pid",
                                     "--bind-address=127.0.0.1", "--port=" + std::to_string(port_),
                                     "--skip-name-resolve", "--max-allowed-packet=1G",
                                     "--innodb-buffer-pool-size=32M", "--log-error=" + dir_ + "/error.log"};
    if (getuid() == 0) argv.push_back("--user=root");
    for (const auto& o : options_) argv.push_back(o);
    // Built before the fork: the child of a threaded program may not allocate.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        // The child's standard streams go to /dev/null; the server's diagnostics go to error.log
        // through --log-error, which is read back when it ends early.
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execv(args[0], args.data());
        // Reached only when execv fails; launch() then sees the child end at start.
        _exit(127);
    }
    // 600 rounds of 100 ms make the 60 s budget. Each round first reaps a child that has already
    // ended (pid_ becomes -1, so nothing later signals a reaped pid), then checks readiness.
    for (int i = 0; i < 600; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "mariadbd ended at start: " + readFile(dir_ + "/error.log");
            return false;
        }
        struct stat st;
        // The socket file can exist before queries succeed, so both are required.
        if (stat((dir_ + "/sock").c_str(), &st) == 0 && admin("select 1").exitCode == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "mariadbd did not answer within 60 s";
    return false;
}

void PrivateServer::kill() {
    if (pid_ <= 0) return;
    if (paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Removing the socket file keeps the next launch() from taking the killed server's leftover
    // socket as a sign of readiness.
    unlink((dir_ + "/sock").c_str());
}

bool PrivateServer::restart() {
    kill();
    return launch();
}

// paused_ follows whether a process exists, and a second pause() sends no second SIGSTOP.
void PrivateServer::pause() {
    if (pid_ > 0 && !paused_) ::kill(pid_, SIGSTOP);
    paused_ = pid_ > 0;
}

void PrivateServer::resume() {
    if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
}

}  // namespace orvtest
