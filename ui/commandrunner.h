// A long command runs off the GUI thread: one worker per command, with connections of its own
// opened from the window's settings, a stop request it checks between rows and pages, a watcher
// that tells the window how long a server has kept it waiting, and a stopper that ends a wait on
// a server at once (KILL QUERY from a second connection, or the link shut down when the server
// does not answer that either). Everything the worker reports reaches the GUI thread through the
// one bridge (PostToGui), in the order reported. QtCore only; no widgets.
#pragma once

#include "app/sqlroutines.h"
#include "backup/callstopper.h"
#include "platform/db/connection.h"
#include "platform/os/os.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orv::ui {

// What a command's worker holds: its own two connections (source and destination), the
// shared routines over them, and the stop request.
struct TCommandContext {
    db::Connection source;
    db::Connection dest;
    TSqlRoutines routines{source, dest};
    const os::StopToken& stop;
    explicit TCommandContext(const os::StopToken& s) : stop(s) {}
    // The check the engines run between rows and pages (their pump).
    os::Pump checkpoint() const {
        return [this] { stop.check(); };
    }
};

struct CommandOutcome {
    enum class Kind { Done, Stopped, Failed };
    Kind kind = Kind::Done;
    std::string error;  // Failed: the error's text
    // Failed on a lost link: the role of the server whose link failed ("source", ...).
    bool lostLink = false;
    std::string linkRole;
};

// The status text of a wait: "waiting for the destination 127.0.0.2:3306 for 40 s".
std::string WaitingText(const std::string& role, const std::string& address, int64_t seconds);
// The log line of a stopped command: where it was when it stopped.
std::string StoppedLine(const std::string& table, const std::string& position);

class TCommandRunner {
public:
    using Work = std::function<void(TCommandContext&)>;
    using Done = std::function<void(const CommandOutcome&)>;
    using Status = std::function<void(const std::string&)>;

    // `status` (GUI thread) receives the waiting text, and "" when the wait is over.
    explicit TCommandRunner(Status status = {});
    // Stops a running command and waits for its end.
    ~TCommandRunner();
    TCommandRunner(const TCommandRunner&) = delete;
    TCommandRunner& operator=(const TCommandRunner&) = delete;

    // GUI thread. Opens connections with `source` and `dest` on a new worker (an empty host
    // leaves that connection closed), runs `work` there, and then runs `done` on the GUI thread
    // after every report the work posted. A command that raised after a stop request counts as
    // stopped, whatever it raised (the killed statement's error, the lost link).
    void start(db::ConnectionParams source, db::ConnectionParams dest, Work work, Done done);
    bool running() const { return running_; }
    // GUI thread: asks the running command to stop (nothing when none runs).
    void stop();
    // GUI thread: processes events until the command has ended and its `done` has run.
    void waitFinished();

    // A wait on a server shorter than this is not shown.
    int64_t showWaitAfterMs = 3000;
    // After a stop request, a call still waiting this long after its KILL QUERY has its link
    // shut down.
    int64_t shutdownAfterMs = 300;

private:
    struct Run;
    void watch();
    void joinThreads();

    Status status_;
    QTimer watchTimer_;
    bool running_ = false;
    std::shared_ptr<Run> run_;
    std::string shownStatus_;
    std::thread worker_;
    std::unique_ptr<orv::backup::TCallStopper> stopper_;
};

}  // namespace orv::ui
