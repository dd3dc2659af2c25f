// Shared test environment: the two (three) MariaDB servers that scripts/test starts, the peer
// programs used as oracles, and a small process runner.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvtest {

struct ServerAddress {
    std::string name;      // "source", "destination", "tis620"
    std::string host;
    unsigned port = 0;
    std::string user;
    std::string password;
    bool present() const { return !host.empty() && port != 0; }
};

// The servers handed over by scripts/test (ORV_TEST_{SRC,DST,TIS}_{HOST,PORT}, ORV_TEST_USER,
// ORV_TEST_PASSWORD). The tis620 server runs with --character-set-server=tis620
// --skip-character-set-client-handshake.
ServerAddress sourceServer();
ServerAddress destServer();
ServerAddress tisServer();

// True when CI=true: a missing server or peer is then a failure, never a skip.
bool ciMode();

// How many times slower the build under test runs than a plain one: the bounds of timed
// behaviour (Stop ends a command within a second) are scaled by it. ThreadSanitizer slows every
// memory access and every lock several times over.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif

// Absolute path of a program on PATH (or the given absolute path when executable), or "".
std::string findProgram(const std::string& name);

struct CommandResult {
    int exitCode = -1;   // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with the given standard input; captures both outputs.
CommandResult run(const std::vector<std::string>& argv, const std::string& input = {});

// Runs SQL through the real `mariadb` client (--batch --raw --skip-column-names) on a server,
// optionally in a database. Fails the current test when the client exits non-zero and
// `expectOk` is true.
CommandResult mariadb(const ServerAddress& server, const std::string& sql,
                      const std::string& database = {}, bool expectOk = true);

// A name unique to this process and call: prefix + "_" + pid + "_" + counter.
std::string uniqueName(const std::string& prefix);

// Creates a fresh database on the server (dropped first if present) and returns its name.
std::string createDatabase(const ServerAddress& server, const std::string& prefix,
                           const std::string& charset = "utf8mb4");
void dropDatabase(const ServerAddress& server, const std::string& name);

// A private temporary folder for this test process (created on first use, kept until exit).
std::string tempDir();

// Path of a file under tests/fixtures.
std::string fixturePath(const std::string& name);

// Whole-file helpers.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

// The non-empty lines of a text (split at LF).
std::vector<std::string> lines(const std::string& text);

}  // namespace orvtest

// Skips (or, under CI=true, fails) the current test when a server is not there.
#define ORV_REQUIRE_SERVER(server)                                                       \
    do {                                                                                 \
        if (!(server).present()) {                                                       \
            if (::orvtest::ciMode()) FAIL() << "test server missing: " << (server).name; \
            GTEST_SKIP() << "test server missing: " << (server).name;                    \
        }                                                                                \
    } while (0)

// Skips (or, under CI=true, fails) the current test when a peer program is not installed.
#define ORV_REQUIRE_PEER(program)                                                   \
    do {                                                                            \
        if (::orvtest::findProgram(program).empty()) {                              \
            if (::orvtest::ciMode()) FAIL() << "peer program missing: " << program; \
            GTEST_SKIP() << "peer program missing: " << program;                    \
        }                                                                           \
    } while (0)
