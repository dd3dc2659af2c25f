/*
 * Runs a command's work on one worker thread over connections of its own. While it runs, a 250 ms
 * timer polls each watched connection to log long waits and to show the longest one in the status.
 * start builds a shared Run that the worker, the posted end and the stopper thread each hold, so
 * it outlives whichever of them ends last. The worker sets finished, then posts the end to the
 * GUI, where running_ falls and done runs. stop requests the token, marks the watches stopping and
 * starts a stopper thread that kills long-waiting statements, then shuts their link, until
 * finished is set.
 */
#include "ui/commandrunner.h"

#include "ui/guibridge.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <exception>

namespace orv::ui {

// ---------------------------------------------------------------- texts

std::string WaitingText(const std::string& role, const std::string& address, int64_t seconds) {
    return "waiting for the " + role + " " + address + " for " + std::to_string(seconds) + " s";
}

std::string WaitEndedText(const std::string& role, const std::string& address, int64_t seconds) {
    return "waited " + std::to_string(seconds) + " s for the " + role + " " + address;
}

std::string StoppedLine(const std::string& table, const std::string& position) {
    std::string line = "Stopped by the user";
    if (!table.empty()) line += " at " + table;
    // Without a table this gives "Stopped by the user at row 120"; with table orv_x it gives
    // "Stopped by the user at orv_x, row 120".
    if (!position.empty()) line += (table.empty() ? " at row " : ", row ") + position;
    return line;
}

// ---------------------------------------------------------------- the runner

struct TCommandRunner::Run {
    os::StopToken token;
    // ctx keeps a reference to token, so token must be declared, and thus built, before it.
    TCommandContext ctx{token};
    // Set by the worker once both connections are closed; the stopper's loop runs until it reads
    // true.
    std::atomic<bool> finished{false};
    struct Watched {
        std::string role, address;
        std::shared_ptr<db::CallWatch> watch;
        // GUI thread: a long wait logged and not yet over (the call waited on, its last length).
        bool logged = false;
        uint64_t call = 0;
        // The last waiting time seen for that call; its end is logged with this value, since the
        // watch's time has already moved on by then.
        int64_t lastMs = 0;
    };
    std::vector<Watched> watched;
};

TCommandRunner::TCommandRunner(Status status) : status_(std::move(status)) {
    watchTimer_.setInterval(250);
    QObject::connect(&watchTimer_, &QTimer::timeout, [this] { watch(); });
}

TCommandRunner::~TCommandRunner() {
    // stop comes first so the running work ends, waitFinished then runs its posted end, and only
    // after that are the threads joined.
    stop();
    waitFinished();
    joinThreads();
}

void TCommandRunner::joinThreads() {
    if (worker_.joinable()) worker_.join();
    if (stopper_.joinable()) stopper_.join();
}

void TCommandRunner::start(db::ConnectionParams source, db::ConnectionParams dest, Work work, Done done) {
    // running_ stays true until the posted end has run on the GUI thread, so a start made after
    // the worker returned but before that post still throws.
    if (running_) throw os::Error("A command is already running.");
    // The previous command's worker and stopper may still be finishing after posting their end.
    joinThreads();
    auto run = std::make_shared<Run>();
    if (source.role.empty()) source.role = "source";
    if (dest.role.empty()) dest.role = "destination";
    // Only a connection that will be opened is watched; an empty host leaves it closed and
    // unwatched.
    const bool openSource = !source.host.empty(), openDest = !dest.host.empty();
    if (openSource)
        run->watched.push_back({"source", source.host + ":" + std::to_string(source.port), run->ctx.source.watch()});
    if (openDest)
        run->watched.push_back({"destination", dest.host + ":" + std::to_string(dest.port), run->ctx.dest.watch()});
    run->ctx.source.setParams(std::move(source));
    run->ctx.dest.setParams(std::move(dest));
    run_ = run;
    running_ = true;
    shownStatus_.clear();
    watchTimer_.start();
    worker_ = std::thread([this, run, openSource, openDest, work = std::move(work), done = std::move(done)] {
        CommandOutcome outcome;
        {
            db::ThreadScope scope;
            try {
                if (openSource) db::inStep("connecting", [&] { run->ctx.source.open(); });
                if (openDest) db::inStep("connecting", [&] { run->ctx.dest.open(); });
                work(run->ctx);
            } catch (const os::Stopped&) {
                outcome.kind = CommandOutcome::Kind::Stopped;
            } catch (const db::Error& e) {
                // After a stop request any error, such as the killed statement's, counts as a
                // stop; its text is still kept.
                outcome.kind = run->token.requested() ? CommandOutcome::Kind::Stopped : CommandOutcome::Kind::Failed;
                outcome.error = e.what();
                outcome.lostLink = e.lostLink();
                outcome.linkRole = e.role();
            } catch (const std::exception& e) {
                outcome.kind = run->token.requested() ? CommandOutcome::Kind::Stopped : CommandOutcome::Kind::Failed;
                outcome.error = e.what();
            } catch (...) {
                outcome.kind = run->token.requested() ? CommandOutcome::Kind::Stopped : CommandOutcome::Kind::Failed;
                outcome.error = "Unknown error";
            }
            // Closed inside the scope and before finished is set, so the stopper keeps ending
            // waits until no connection is left.
            run->ctx.source.close();
            run->ctx.dest.close();
        }
        // Release pairs with the stopper's acquire load; it is set before the post, so the stopper
        // ends even while the GUI thread is busy.
        run->finished.store(true, std::memory_order_release);
        PostToGui([this, run, outcome, done] {
            watchTimer_.stop();
            endWaits(*run, true);
            if (!shownStatus_.empty() && status_) status_("");
            shownStatus_.clear();
            running_ = false;
            onStop_ = nullptr;
            // The posted lambda holds its own copy of run, so Run lives on after this reset.
            if (run_ == run) run_.reset();
            if (done) done(outcome);
        });
    });
}

void TCommandRunner::endWaits(Run& run, bool all) {
    for (auto& w : run.watched) {
        // A logged wait is still going while the call count is unchanged and the waiting time has
        // not dropped.
        if (!w.logged) continue;
        const int64_t ms = w.watch->waitingMs();
        // Example: logged at 10.0 s, next tick same call at 10.25 s, so lastMs grows; later the
        // call count differs, so "waited 10 s ..." is logged.
        if (!all && w.watch->calls() == w.call && ms >= w.lastMs) {
            w.lastMs = ms;  // still the same wait
            continue;
        }
        w.logged = false;
        if (waitLog_) waitLog_(WaitEndedText(w.role, w.address, w.lastMs / 1000));
    }
}

void TCommandRunner::watch() {
    if (!run_) return;
    endWaits(*run_, false);
    for (auto& w : run_->watched) {
        const int64_t ms = w.watch->waitingMs();
        // Each wait is logged once, on reaching logWaitAfterMs; ms/1000 truncates, so 10 400 ms
        // reads 10 s.
        if (w.logged || ms < logWaitAfterMs) continue;
        w.logged = true;
        w.call = w.watch->calls();
        w.lastMs = ms;
        if (waitLog_) waitLog_(WaitingText(w.role, w.address, ms / 1000));
    }
    std::string text;
    int64_t longest = 0;
    for (const auto& w : run_->watched) {
        const int64_t ms = w.watch->waitingMs();
        // Only the longest wait of at least showWaitAfterMs is shown: source at 4 s and
        // destination at 2 s show the source; with none, text stays empty and the status gets "".
        if (ms >= showWaitAfterMs && ms > longest) {
            longest = ms;
            text = WaitingText(w.role, w.address, ms / 1000);
        }
    }
    if (text != shownStatus_) {
        shownStatus_ = text;
        if (status_) status_(text);
    }
}

void TCommandRunner::stop() {
    // A stop already requested for this run does nothing more.
    if (!running_ || !run_ || run_->token.requested()) return;
    // Runs before the token is set, so a sink frozen here keeps where the command was before it
    // could react.
    if (onStop_) onStop_();
    run_->token.request();
    // From here a call that fails on the command's connections ends the command as a lost link
    // would: no engine counts the interrupted statement as one refused row and goes on.
    for (const auto& w : run_->watched) w.watch->markStopping();
    // Here the stopper can only belong to an earlier command, which ended once that command's
    // finished was set.
    if (stopper_.joinable()) stopper_.join();
    stopper_ = std::thread([run = run_, shutdownAfter = shutdownAfterMs] {
        using Clock = std::chrono::steady_clock;
        struct State {
            uint64_t call = 0;
            Clock::time_point killed;
            bool shut = false;
        };
        std::vector<State> states(run->watched.size());
        std::vector<std::thread> killers;
        // A statement that ends by itself within this time is left to end: the command then
        // stops at its next row.
        constexpr int64_t kGraceMs = 200;
        while (!run->finished.load(std::memory_order_acquire)) {
            for (size_t i = 0; i < run->watched.size(); ++i) {
                const auto& watch = run->watched[i].watch;
                State& st = states[i];
                // Waits of 200 ms or less are not acted on.
                if (watch->waitingMs() <= kGraceMs) continue;
                const uint64_t call = watch->calls();
                // A changed call count means a new wait: each call gets one kill, run on its own
                // thread so polling goes on.
                if (call != st.call) {
                    st = {call, Clock::now(), false};
                    // The session is named here, before the link can be shut: a killer thread
                    // that starts late on a loaded machine, after the worker has closed its
                    // connection, still ends the statement the server runs on.
                    if (auto kill = watch->killQuery(1))
                        killers.emplace_back([kill = std::move(kill)] {
                            db::ThreadScope scope;
                            kill();
                        });
                } else if (!st.shut && Clock::now() - st.killed > std::chrono::milliseconds(shutdownAfter)) {
                    // The server did not end the statement (it does not answer): the link goes.
                    watch->shutdownLink();
                    st.shut = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Killer threads are joined only after the worker has finished.
        for (auto& k : killers) k.join();
    });
}

void TCommandRunner::waitFinished() {
    while (running_) {
        // Runs the posted reports and the command's end, which clears running_.
        DrainGuiPosts();
        if (!running_) break;
        // Other events get up to 20 ms per pass, then a 2 ms sleep before checking again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
}

}  // namespace orv::ui
