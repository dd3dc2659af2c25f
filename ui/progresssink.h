// The one progress sink of the windows: a set run's, a copy's or a clearing's labels, progress
// bar and log lines shown on the controls a window hands over (any of them may be missing).
#pragma once

#include "app/setrun.h"

#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QWidget;

namespace orv::ui {

struct ProgressControls {
    QLabel* tableName = nullptr;    // lbTableName
    QWidget* tablePanel = nullptr;  // repainted with the table name (its group box)
    QLabel* page = nullptr;         // Label1
    QLabel* row = nullptr;          // Label4
    QLabel* start = nullptr;        // Label2
    QLabel* finish = nullptr;       // Label3
    QProgressBar* bar = nullptr;
    QPlainTextEdit* memos[3] = {nullptr, nullptr, nullptr};  // memo lines 1..3
    int logMemo = 1;                // the memo that plain log lines go to
    // The top "Start": off while a run walks the list, on again at its end (the window decides
    // what the button shows, as other commands may run).
    std::function<void(bool)> startEnabled;
};

class WindowProgressSink : public orv::SetRunSink {
public:
    explicit WindowProgressSink(const ProgressControls& c) : c_(c) {}
    void tableName(const std::string& t) override;
    void pageText(const std::string& t) override;
    void rowText(const std::string& t) override;
    void progressMax(int64_t m) override;
    void progressPosition(int64_t p) override;
    void log(const std::string& line) override { memoLine(c_.logMemo, line); }
    void memoLine(int memo, const std::string& line) override;
    void startLabel(const std::string& t) override;
    void finishLabel(const std::string& t) override;
    void startEnabled(bool on) override;
    // The command's work is done: the bar rests at its end.
    void finished();

private:
    ProgressControls c_;
    int64_t max_ = 0, pos_ = 0;
};

}  // namespace orv::ui
