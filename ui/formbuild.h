// Small helpers the windows build their forms with: every control carries its form name as its
// objectName, and a progress bar takes 64-bit counts.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>

namespace orv::ui {

class TCommandRunner;

template <typename W>
W* named(W* w, const char* name) {
    w->setObjectName(name);
    return w;
}

inline QPushButton* button(QWidget* parent, const char* name, const QString& caption, bool enabled = true) {
    auto* b = named(new QPushButton(caption, parent), name);
    b->setEnabled(enabled);
    return b;
}

inline QLabel* label(QWidget* parent, const char* name, const QString& caption) {
    auto* l = new QLabel(caption, parent);
    if (name) l->setObjectName(name);
    return l;
}

inline QTimer* timer(QObject* parent, const char* name, int ms) {
    auto* t = named(new QTimer(parent), name);
    t->setInterval(ms);
    return t;
}

inline QAction* item(QMenu* menu, const char* name, const QString& caption) { return named(menu->addAction(caption), name); }

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// A 64-bit count on a bar of 32-bit range: both scaled down together when the maximum is
// beyond it (the display only); the position never passes the maximum.
void setBar(QProgressBar* bar, int64_t position, int64_t maximum);
// A bar whose work is done: full (also one that never had a maximum).
void restBarAtEnd(QProgressBar* bar);

// A question about a command that is running ("... Stop it and close the window?"), asked in a
// box over `parent` with the buttons `yes` and `no`, or answered by `answer` where a test set
// it. It is not asked when `running` is false already, and the box closes itself, unanswered,
// when `running` turns false while it is up: the answer is then Ended, whatever was chosen,
// since the question no longer holds. Any command's question may use it (a worker's, the
// backup's, the restore's): `running` is read on the GUI thread every 50 ms.
enum class RunningAnswer { Yes, No, Ended };
RunningAnswer AskAboutRunningCommand(QWidget* parent, const std::string& question, const std::function<bool()>& running,
                                     const std::function<bool(const std::string&)>& answer,
                                     QMessageBox::StandardButton yes = QMessageBox::Ok,
                                     QMessageBox::StandardButton no = QMessageBox::Cancel);

// A window closed while its command runs: the user is asked `question` (AskAboutRunningCommand,
// Ok / Cancel); Ok stops the command and waits for its end; a command that ended meanwhile lets
// the window close. True when the window may close.
bool StopCommandToClose(QWidget* parent, TCommandRunner* runner, const std::string& question,
                        const std::function<bool(const std::string&)>& confirm);

}  // namespace orv::ui
