// Helpers of the set-run tests: a sink that records what the window would show, and the table
// lists of a source database loaded by the program's own list queries.
#pragma once

#include "app/setrun.h"
#include "app/tablelists.h"
#include "tests/app/tablecopy_testutil.h"

#include <array>
#include <string>
#include <vector>

namespace runtest {

// Holds what a set run would show: memo lines per memo, and one ordered log that mixes those lines
// with the start control's enable and disable. Labels and the table name keep only their last
// value, and page, row and progress calls are dropped.
struct RunSink : orv::SetRunSink {
    // Slot 0 is never filled by the runs; memoLine and has use at(), so a memo number outside 0..3
    // throws std::out_of_range.
    std::array<std::vector<std::string>, 4> memos;  // [1..3]
    std::vector<std::string> events;
    std::string label2, label3, lbTableName;
    bool startButton = true;
    void tableName(const std::string& t) override { lbTableName = t; }
    void pageText(const std::string&) override {}
    void rowText(const std::string&) override {}
    void progressMax(int64_t) override {}
    void progressPosition(int64_t) override {}
    void memoLine(int memo, const std::string& line) override {
        memos.at(size_t(memo)).push_back(line);
        // Entries read like "2:line", so a test can check where a memo line falls relative to
        // "enable"/"disable".
        events.push_back(std::to_string(memo) + ":" + line);
    }
    void startLabel(const std::string& t) override { label2 = t; }
    void finishLabel(const std::string& t) override { label3 = t; }
    void startEnabled(bool on) override {
        startButton = on;
        events.push_back(on ? "enable" : "disable");
    }
    // Empties only the memos and the event log; labels, the table name and startButton keep their
    // values.
    void clear() {
        for (auto& m : memos) m.clear();
        events.clear();
    }
    // Matches only a whole, exact line.
    bool has(int memo, const std::string& line) const {
        for (const auto& l : memos.at(size_t(memo)))
            if (l == line) return true;
        return false;
    }
};

inline db::ClientDataSet LoadList(db::Connection& src, int set, const std::string& database) {
    return db::ClientDataSet(orv::LoadTableList(src, set, database));
}

// The table names of a list, in list order.
inline std::vector<std::string> Names(db::ClientDataSet& list) {
    std::vector<std::string> out;
    // Leaves the cursor on the last record, and a row with no table_name value gives "".
    for (size_t i = 0; i < list.recordCount(); ++i) {
        list.moveTo(i);
        out.emplace_back(list.value("table_name").value_or(""));
    }
    return out;
}

// Sets target to "0" on every row named name, so duplicates are all unticked. With no match the
// list is unchanged, and the cursor ends on the last record.
inline void Untick(db::ClientDataSet& list, const std::string& name) {
    for (size_t i = 0; i < list.recordCount(); ++i) {
        list.moveTo(i);
        if (list.value("table_name") == db::ValueView(name)) {
            list.edit();
            list.setValue("target", std::string("0"));
            list.post();
        }
    }
}

}  // namespace runtest
