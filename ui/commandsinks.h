// The reports of a command that runs on its worker: each report is handed to the GUI thread
// (PostToGui, in the order reported) and shown there by the window's own sink. The worker never
// waits for the window, and remembers where it was (the table and the row of it being worked
// on) for the line of a stop.
#pragma once

#include "app/setrun.h"

#include <memory>
#include <mutex>
#include <string>

namespace orv::ui {

class PostedSetRunSink final : public orv::SetRunSink {
public:
    // `shown` lives on the GUI thread; every call reaches it there.
    explicit PostedSetRunSink(std::shared_ptr<orv::SetRunSink> shown) : shown_(std::move(shown)) {}

    void tableName(const std::string& t) override;
    void pageText(const std::string& t) override;
    void rowText(const std::string& t) override;
    void progressMax(int64_t m) override;
    void progressPosition(int64_t p) override;
    void log(const std::string& line) override;
    void memoLine(int memo, const std::string& line) override;
    void startLabel(const std::string& t) override;
    void finishLabel(const std::string& t) override;
    void startEnabled(bool on) override;
    void tableStarted(const std::string& t) override;

    // The last table named, the last row position and the last page text shown (any thread).
    std::string table() const;
    std::string row() const;
    std::string page() const;
    // The line of a stop: where the command was ("Stopped by the user at orv_2024_03, row 120":
    // the 120th row of the table, counted over its pages; or the page text when no table was
    // named). Where it was when the stop was asked for (freeze), not where the work ended.
    std::string stoppedLine() const;
    // GUI thread, as Stop is pressed: later reports no longer move the place of the stop line.
    void freeze();

private:
    template <typename F>
    void post(F f);
    std::shared_ptr<orv::SetRunSink> shown_;
    mutable std::mutex mutex_;
    bool frozen_ = false;
    std::string table_, row_, page_;
    // The row of the table: the rows of its pages before this one, and the position in this one.
    int64_t before_ = 0, position_ = 0;
};

}  // namespace orv::ui
