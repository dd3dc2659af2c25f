// The main window's long commands on their worker: the set runs (with the timers' runs of sets 2
// to 4), the date-range copy and the in-patient clearing run off the GUI thread with connections
// of their own, under the one-command guard, reporting through the GUI-thread bridge. The Stop
// button beside the progress bar ends the running command; the status bar shows a wait on a
// server that lasts.
#include "ui/start_u.h"

#include "app/messages.h"
#include "ui/commandrunner.h"
#include "ui/commandsinks.h"
#include "ui/formbuild.h"
#include "ui/progresssink.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

using namespace orv::ui;

void Tstart_f::buildCommandRunner() {
    // Stop sits right of the progress bar of the tables tab.
    StopButton = button(ProgressBar->parentWidget(), "StopButton", "Stop", false);
    StopButton->setToolTip("Stops the running command at the next row");
    if (auto* bar = qobject_cast<QHBoxLayout*>(ProgressBar->parentWidget()->layout()))
        bar->insertWidget(bar->indexOf(ProgressBar) + 1, StopButton);
    connect(StopButton, &QPushButton::clicked, this, &Tstart_f::StopButtonClick);
    Runner = std::make_unique<TCommandRunner>([this](const std::string& text) {
        // The wait replaces what the status said; its end clears it.
        StatusPanel1->setText(Q(text));
    });
}

void Tstart_f::StopButtonClick() {
    orv::Guarded([&] {
        if (Runner && Runner->running()) Runner->stop();
    });
}

bool Tstart_f::CommandRunning() const { return Runner && Runner->running(); }

void Tstart_f::WaitForCommand() {
    if (Runner) Runner->waitFinished();
}

void Tstart_f::runCommand(std::unique_ptr<os::BusyGuard> guard, std::shared_ptr<PostedSetRunSink> sink, int logMemo,
                          CommandWork work, std::function<void(const CommandOutcome&)> after) {
    // The worker opens connections of its own with the settings of the window's two (a closed
    // one stays closed there too: the command then fails as it would here).
    db::ConnectionParams source = DbConnection1.connected() ? DbConnection1.params() : db::ConnectionParams{};
    db::ConnectionParams dest = DbConnection2.connected() ? DbConnection2.params() : db::ConnectionParams{};
    // One guard, released where the command's end is handled (copies of the handler may live on).
    auto held = std::make_shared<std::unique_ptr<os::BusyGuard>>(std::move(guard));
    StopButton->setEnabled(true);
    Runner->start(
        std::move(source), std::move(dest),
        [work = std::move(work)](TCommandContext& ctx) {
            ctx.routines.setPump(ctx.checkpoint());
            work(ctx);
        },
        [this, held, sink, logMemo, after = std::move(after)](const CommandOutcome& outcome) {
            StopButton->setEnabled(false);
            orv::Guarded([&] {
                if (after) after(outcome);
            });
            held->reset();  // the next command may start from here on
            commandEnded();
            switch (outcome.kind) {
            case CommandOutcome::Kind::Done: WindowProgressSink(progressControls(logMemo)).finished(); break;
            case CommandOutcome::Kind::Stopped: {
                WindowProgressSink(progressControls(logMemo)).memoLine(logMemo, sink->stoppedLine());
                startWanted_ = true;
                break;
            }
            case CommandOutcome::Kind::Failed:
                os::showError(orv::FailureText(outcome.error, outcome.lostLink, outcome.linkRole));
                break;
            }
            // What the command's end enabled stays off while a link it needs is down.
            UpdateCommands();
        });
    Runner->onStop([sink] { sink->freeze(); });
    // A long wait on a server is told where the command's stop would be.
    Runner->setWaitLog([this, logMemo](const std::string& line) {
        WindowProgressSink(progressControls(logMemo)).memoLine(logMemo, line);
    });
}

std::shared_ptr<PostedSetRunSink> Tstart_f::postedSink(int logMemo) {
    return std::make_shared<PostedSetRunSink>(std::make_shared<WindowProgressSink>(progressControls(logMemo)));
}
