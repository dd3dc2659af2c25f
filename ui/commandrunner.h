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
// The log lines of a long wait: once it has lasted long ("waiting for the destination
// 127.0.0.2:3306 for 10 s"), and when it has ended ("waited 25 s for the destination ...").
std::string WaitEndedText(const std::string& role, const std::string& address, int64_t seconds);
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
    // GUI thread: `f` runs when a stop of the running command is asked for, before the command
    // learns of it (its sink keeps where it was then). Forgotten when the command ends.
    void onStop(std::function<void()> f) { onStop_ = std::move(f); }
    // GUI thread: processes events until the command has ended and its `done` has run.
    void waitFinished();

    // A wait on a server shorter than this is not shown.
    int64_t showWaitAfterMs = 3000;
    // A wait this long is logged (once), and its end too, through the log set here (GUI thread;
    // the window's memo of the running command).
    int64_t logWaitAfterMs = 10000;
    void setWaitLog(Status log) { waitLog_ = std::move(log); }
    // After a stop request, a call still waiting this long after its KILL QUERY has its link
    // shut down.
    int64_t shutdownAfterMs = 300;

private:
    struct Run;
    void watch();
    // The logged waits of `run` that are over now (all of them when `all`): their end is logged.
    void endWaits(Run& run, bool all);
    void joinThreads();

    Status status_;
    Status waitLog_;
    std::function<void()> onStop_;
    QTimer watchTimer_;
    bool running_ = false;
    std::shared_ptr<Run> run_;
    std::string shownStatus_;
    std::thread worker_;
    std::unique_ptr<orv::backup::TCallStopper> stopper_;
};

}  // namespace orv::ui
