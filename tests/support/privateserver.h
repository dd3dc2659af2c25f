// A MariaDB server of one test's own, on a free loopback port with a private data folder: for
// tests that must change a server's settings, stop it, kill it or bring it back, which the
// shared test servers must never see. Started the way scripts/servers.sh starts them.
#pragma once

#include "tests/support/testenv.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvtest {

class PrivateServer {
public:
    PrivateServer() = default;
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // Creates the data folder and starts mariadbd with `extraOptions` (for example
    // "--max-allowed-packet=4M"); the test user of the shared servers (ORV_TEST_USER) gets every
    // privilege. False, with error() saying why, when the server cannot be had.
    bool start(const std::vector<std::string>& extraOptions = {});
    // SIGKILL, and waits for the process to end.
    void kill();
    // Starts again on the same data folder and port (after kill()).
    bool restart();
    // SIGSTOP / SIGCONT: the server keeps its connections open but answers nothing.
    void pause();
    void resume();

    ServerAddress address() const;
    const std::string& error() const { return error_; }
    // SQL as the server's administrator over its socket.
    CommandResult admin(const std::string& sql) const;

private:
    bool launch();
    std::string dir_;
    unsigned port_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
    std::vector<std::string> options_;
    std::string error_;
};

}  // namespace orvtest
