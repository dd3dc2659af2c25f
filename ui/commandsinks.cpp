/*
 * Each report that moves the place of the stop line updates it under the mutex, then posts the
 * same call to the window's sink on the GUI thread. The place is the table, the row text, the page
 * text and a row count built from before_ and position_. Reports that don't move it, such as log
 * lines and labels, only post. After freeze the place no longer moves, so stoppedLine tells where
 * the command was when Stop was pressed.
 */
#include "ui/commandsinks.h"

#include "ui/commandrunner.h"
#include "ui/guibridge.h"

namespace orv::ui {

template <typename F>
void PostedSetRunSink::post(F f) {
    // The copy of shown_ keeps the window's sink alive until every posted call has run.
    PostToGui([shown = shown_, f = std::move(f)] { f(*shown); });
}

void PostedSetRunSink::tableStarted(const std::string& t) {
    std::lock_guard lock(mutex_);
    // Only resets the place; nothing is posted.
    if (frozen_) return;
    table_ = t;
    row_.clear();
    page_.clear();
    before_ = position_ = 0;
}
void PostedSetRunSink::tableName(const std::string& t) {
    if (!t.empty()) {
        std::lock_guard lock(mutex_);
        // An empty or repeated name keeps the row count; a new name resets row and count but keeps
        // the page text.
        if (!frozen_ && t != table_) {
            table_ = t;
            row_.clear();
            before_ = position_ = 0;
        }
    }
    post([t](orv::SetRunSink& s) { s.tableName(t); });
}
void PostedSetRunSink::pageText(const std::string& t) {
    {
        std::lock_guard lock(mutex_);
        if (!frozen_) page_ = t;
    }
    post([t](orv::SetRunSink& s) { s.pageText(t); });
}
void PostedSetRunSink::rowText(const std::string& t) {
    {
        std::lock_guard lock(mutex_);
        if (!frozen_) row_ = t;
    }
    post([t](orv::SetRunSink& s) { s.rowText(t); });
}
void PostedSetRunSink::progressMax(int64_t m) {
    {
        // A new range: a page of the table (its positions start again), or the table's rows.
        std::lock_guard lock(mutex_);
        if (!frozen_) {
            // Example: page one reached 50, a new range gives before_ 50 and position 0; position
            // 20 on page two then gives row 70.
            before_ += position_;
            position_ = 0;
        }
    }
    post([m](orv::SetRunSink& s) { s.progressMax(m); });
}
void PostedSetRunSink::progressPosition(int64_t p) {
    {
        std::lock_guard lock(mutex_);
        if (!frozen_) position_ = p;
    }
    post([p](orv::SetRunSink& s) { s.progressPosition(p); });
}
void PostedSetRunSink::log(const std::string& line) {
    post([line](orv::SetRunSink& s) { s.log(line); });
}
void PostedSetRunSink::memoLine(int memo, const std::string& line) {
    post([memo, line](orv::SetRunSink& s) { s.memoLine(memo, line); });
}
void PostedSetRunSink::startLabel(const std::string& t) {
    post([t](orv::SetRunSink& s) { s.startLabel(t); });
}
void PostedSetRunSink::finishLabel(const std::string& t) {
    post([t](orv::SetRunSink& s) { s.finishLabel(t); });
}
void PostedSetRunSink::startEnabled(bool on) {
    post([on](orv::SetRunSink& s) { s.startEnabled(on); });
}

std::string PostedSetRunSink::table() const {
    std::lock_guard lock(mutex_);
    return table_;
}
std::string PostedSetRunSink::page() const {
    std::lock_guard lock(mutex_);
    return page_;
}
std::string PostedSetRunSink::stoppedLine() const {
    std::lock_guard lock(mutex_);
    // The page text serves only when no table was named.
    if (table_.empty() && !page_.empty()) return "Stopped by the user at " + page_;
    const int64_t row = before_ + position_;
    // A row count of 0 falls back to the row text, and a row text of "0" gives no position.
    return StoppedLine(table_, row > 0 ? std::to_string(row) : row_ == "0" ? std::string() : row_);
}
void PostedSetRunSink::freeze() {
    std::lock_guard lock(mutex_);
    frozen_ = true;
}
std::string PostedSetRunSink::row() const {
    std::lock_guard lock(mutex_);
    return row_;
}

}  // namespace orv::ui
