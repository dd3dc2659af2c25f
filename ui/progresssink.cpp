/*
 * Shows a command's progress on a window's controls. The sink's setters write labels, the bar and
 * memo lines, and skip any control left null. setBar scales 64-bit counts so they fit the bar.
 * AskAboutRunningCommand and StopCommandToClose decide whether a window may close while a command
 * runs, and stop the command and wait for it when the user agrees.
 */
#include "ui/progresssink.h"

#include "ui/commandrunner.h"
#include "ui/formbuild.h"

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>

namespace orv::ui {

void setBar(QProgressBar* bar, int64_t position, int64_t maximum) {
    if (!bar) return;
    if (maximum <= 0) {  // nothing to measure yet: an empty bar (a range of 0 would be the busy stripes)
        bar->setRange(0, 1);
        bar->setValue(0);
        return;
    }
    position = std::clamp<int64_t>(position, 0, maximum);
    int shift = 0;
    while ((maximum >> shift) > INT32_MAX) ++shift;
    bar->setRange(0, int(maximum >> shift));
    bar->setValue(int(position >> shift));
}

namespace {
void setText(QLabel* l, const std::string& t) {
    if (l) l->setText(Q(t));
}
}  // namespace

void WindowProgressSink::tableName(const std::string& t) {
    setText(c_.tableName, t);
    // repaint() draws at once rather than at the next paint event. It repaints the whole panel
    // when one is given, else the label alone.
    if (c_.tablePanel) c_.tablePanel->repaint();
    else if (c_.tableName) c_.tableName->repaint();
}
void WindowProgressSink::pageText(const std::string& t) { setText(c_.page, t); }
void WindowProgressSink::rowText(const std::string& t) { setText(c_.row, t); }
void WindowProgressSink::startLabel(const std::string& t) { setText(c_.start, t); }
void WindowProgressSink::finishLabel(const std::string& t) { setText(c_.finish, t); }
// The maximum and the position are both kept, so each update redraws the bar with both, in
// whichever order they arrive.
void WindowProgressSink::progressMax(int64_t m) {
    max_ = m;
    setBar(c_.bar, pos_, max_);
}
void WindowProgressSink::progressPosition(int64_t p) {
    pos_ = p;
    setBar(c_.bar, pos_, max_);
}
void WindowProgressSink::finished() { restBarAtEnd(c_.bar); }

void restBarAtEnd(QProgressBar* bar) {
    if (!bar) return;
    // A bar with an empty range first gets 0..1, so that setting it to its maximum shows it full.
    if (bar->maximum() <= bar->minimum()) bar->setRange(0, 1);
    bar->setValue(bar->maximum());
}

RunningAnswer AskAboutRunningCommand(QWidget* parent, const std::string& question, const std::function<bool()>& running,
                                     const std::function<bool(const std::string&)>& answer,
                                     QMessageBox::StandardButton yes, QMessageBox::StandardButton no) {
    if (!running()) return RunningAnswer::Ended;
    bool chosen = false;
    if (answer) {
        chosen = answer(question);
    } else {
        QMessageBox box(QMessageBox::Question, parent ? parent->windowTitle() : QString(), Q(question), yes | no, parent);
        box.setObjectName("RunningCommandQuestion");
        box.setDefaultButton(no);
        QTimer watch(&box);
        watch.setInterval(50);
        bool ended = false;
        QObject::connect(&watch, &QTimer::timeout, &box, [&] {
            if (running()) return;
            ended = true;
            box.done(no);
        });
        watch.start();
        const int button = box.exec();
        if (ended) return RunningAnswer::Ended;
        chosen = button == yes;
    }
    // Checked again after the answer: a command that ended while the test answer or the box was
    // pending gives Ended, not the chosen button.
    if (!running()) return RunningAnswer::Ended;
    return chosen ? RunningAnswer::Yes : RunningAnswer::No;
}

bool StopCommandToClose(QWidget* parent, TCommandRunner* runner, const std::string& question,
                        const std::function<bool(const std::string&)>& confirm) {
    if (!runner) return true;
    switch (AskAboutRunningCommand(parent, question, [runner] { return runner->running(); }, confirm)) {
    case RunningAnswer::Ended: return true;
    case RunningAnswer::No: return false;
    case RunningAnswer::Yes: break;
    }
    runner->stop();
    runner->waitFinished();
    return true;
}

void WindowProgressSink::memoLine(int memo, const std::string& line) {
    // A memo number outside 1..3, such as 0 or 7, falls back to memo 1.
    QPlainTextEdit* m = c_.memos[(memo >= 1 && memo <= 3 ? memo : 1) - 1];
    if (m) m->appendPlainText(Q(line));
}
void WindowProgressSink::startEnabled(bool on) {
    if (c_.startEnabled) c_.startEnabled(on);
}

}  // namespace orv::ui
