// Helpers of the backup and restore command tests: recording sinks and the fingerprint of a
// database (every table compared after a round trip).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backup/backupcommand.h"
#include "backup/restorecommand.h"
#include "tests/backup/sevenzip_test_util.h"
#include "tests/support/dbparams.h"

namespace btest {

// Records every report of a backup; the log row goes to the database through plain SQL.
struct BackupRecorder final : orv::backup::TBackupSink {
    // m guards events, finished and threads; note takes it on each call, so sink callbacks from
    // several worker threads can append side by side.
    std::mutex m;
    std::vector<std::string> events;
    std::vector<orv::backup::TBackupResult> finished;
    // Holds the id of every thread that reported through note, so a test can tell how many threads
    // called the sink.
    std::set<std::thread::id> threads;
    // When set, logWriter receives each WriteLogRow's computer and zip after the event is
    // recorded; when empty, the row is only noted.
    std::function<void(const std::string&, const std::string&)> logWriter;
    // maxProgress keeps the last PreProgress value and lastArc the archive figure of the last
    // Progress call; Progress itself adds no event.
    int64_t maxProgress = 0, lastArc = 0;
    void note(const std::string& e) {
        std::lock_guard<std::mutex> lk(m);
        events.push_back(e);
        threads.insert(std::this_thread::get_id());
    }
    void UpdateThreadStatus(int i, const std::string& t, int p) override {
        note("status " + std::to_string(i) + " " + t + " " + std::to_string(p));
    }
    void UpdateProgress(int32_t d, int32_t t) override { note("progress " + std::to_string(d) + "/" + std::to_string(t)); }
    void WorkerFailed(const std::string& t, const std::string& msg) override { note("failed " + t + ": " + msg); }
    void PreProgress(int64_t mx) override {
        maxProgress = mx;
        note("preprogress");
    }
    void AddFile(const std::string& f, int64_t) override { note("addfile " + f); }
    void Progress(const std::string&, int64_t arc, int64_t) override { lastArc = arc; }
    void Status(const std::string& s) override { note("statuslabel " + s); }
    void WriteLogRow(const std::string& computer, const std::string& zip) override {
        note("log " + computer + " " + zip);
        if (logWriter) logWriter(computer, zip);
    }
    // The event is noted first and the lock is then taken again to keep the result, so a single
    // run leaves exactly one entry in finished.
    void Finished(const orv::backup::TBackupResult& r) override {
        note("finished " + r.message);
        std::lock_guard<std::mutex> lk(m);
        finished.push_back(r);
    }
    void Log(const std::string& line) override { note("line " + line); }
    // Counts events that begin with prefix, since rfind(prefix, 0) matches only at position 0;
    // count("status") also counts "statuslabel …" events, so "status " with its space is needed to
    // count only UpdateThreadStatus.
    int count(const std::string& prefix) {
        std::lock_guard<std::mutex> lk(m);
        int n = 0;
        for (auto& e : events) n += e.rfind(prefix, 0) == 0;
        return n;
    }
};

// Records every restore report as a text event, except refused statements, which go only to
// refused as "file: message".
struct RestoreRecorder final : orv::backup::TRestoreSink {
    std::mutex m;
    std::vector<std::string> events, refused;
    std::vector<std::string> listed;
    std::vector<orv::backup::TRestoreResult> finished;
    void note(const std::string& e) {
        std::lock_guard<std::mutex> lk(m);
        events.push_back(e);
    }
    void ExtractStarted() override { note("extracting"); }
    void ExtractDone(bool ok, const std::string& msg) override { note(std::string(ok ? "extracted " : "extract failed ") + msg); }
    void FilesListed(const std::vector<std::string>& f) override {
        // Each call replaces listed, so it holds the file list of the last report.
        listed = f;
        note("listed " + std::to_string(f.size()));
    }
    void RestoreFileStarted(int i, int t, const std::string& f) override {
        note("start " + std::to_string(i) + "/" + std::to_string(t) + " " + f);
    }
    void RestoreFileDone(int i, int d, int) override { note("done " + std::to_string(i) + " " + std::to_string(d)); }
    void StatementRefused(const std::string& f, const std::string& msg) override {
        std::lock_guard<std::mutex> lk(m);
        refused.push_back(f + ": " + msg);
    }
    void Finished(const orv::backup::TRestoreResult& r) override {
        note("finished " + r.message);
        std::lock_guard<std::mutex> lk(m);
        finished.push_back(r);
    }
};

// The settings of a restore of `archive` into `db` on `s`.
inline orv::backup::TRestoreSettings restoreSettings(const orvtest::ServerAddress& s, const std::string& db,
                                                     const std::string& archive, const std::string& temp, int workers = 0,
                                                     const std::string& refusedLog = {}) {
    // Connection parameters come from paramsFor(s, db); the default workers of 0 and empty
    // refusedLog are passed through unchanged.
    orv::backup::TRestoreSettings st;
    st.source = orvtest::paramsFor(s, db);
    st.archive = archive;
    st.tempDir = temp;
    st.workers = workers;
    st.refusedLog = refusedLog;
    return st;
}

// Runs a restore to its end; its one result (the extracted files removed).
inline orv::backup::TRestoreResult restoreWith(const orv::backup::TRestoreSettings& st, RestoreRecorder& rec) {
    orv::backup::TRestoreCommand cmd(rec);
    // A default db::Connection is handed to Start, and Wait must return before rec.finished is
    // read.
    db::Connection my;
    cmd.Start(st, my);
    cmd.Wait();
    // Exactly one Finished report is expected; if none came, an empty TRestoreResult is returned
    // so the caller's checks fail instead of reading an empty vector.
    EXPECT_EQ(rec.finished.size(), 1u);
    EXPECT_TRUE(ztest::dirEntries(st.tempDir).empty()) << "the extracted files are removed";
    return rec.finished.empty() ? orv::backup::TRestoreResult{} : rec.finished.back();
}

// Fingerprint of a database: per table its CHECKSUM TABLE, row count and SHOW CREATE (views: SHOW
// CREATE); per procedure, function and trigger its name, SQL mode and text.
inline std::map<std::string, std::string> fingerprint(const orvtest::ServerAddress& s, const std::string& db,
                                                      const std::set<std::string>& skip = {}) {
    std::map<std::string, std::string> r;
    // The client prints one tab-separated row per line, table name then table type.
    std::string tables = orvtest::mariadb(s, "SET NAMES utf8mb4; SELECT table_name, table_type FROM information_schema.tables WHERE "
                                             "table_schema = DATABASE() ORDER BY table_name", db).out;
    std::size_t pos = 0;
    while (pos < tables.size()) {
        // A last line without a newline gives e == npos: substr takes the rest and pos jumps to
        // the end, which stops the loop.
        std::size_t e = tables.find('\n', pos);
        std::string line = tables.substr(pos, e - pos);
        pos = e == std::string::npos ? tables.size() : e + 1;
        if (line.empty()) continue;
        // The name is the text before the first tab and the type the text after it; names in skip
        // are left out of the result.
        std::string name = line.substr(0, line.find('\t')), type = line.substr(line.find('\t') + 1);
        if (skip.count(name)) continue;
        std::string q = "`" + name + "`";
        std::string v = orvtest::mariadb(s, "SET NAMES utf8mb4; SHOW CREATE TABLE " + q, db).out;
        // Views get only SHOW CREATE; base tables also get their checksum and row count appended.
        if (type != "VIEW") {
            std::string c = orvtest::mariadb(s, "SET NAMES utf8mb4; CHECKSUM TABLE " + q + " EXTENDED", db).out;
            // Cutting at the first tab drops the echoed table name and keeps the tab and checksum,
            // so equal data under equal names compares equal.
            v += c.substr(c.find('\t'));
            v += orvtest::mariadb(s, "SET NAMES utf8mb4; SELECT COUNT(*) FROM " + q, db).out;
        }
        r[name] = v;
    }
    // Routines and triggers: name, SQL mode and text (the first three columns of SHOW CREATE).
    auto firstThree = [](const std::string& row) {
        std::size_t a = row.find('\t'), b = a == std::string::npos ? a : row.find('\t', a + 1);
        return b == std::string::npos ? row : row.substr(0, row.find('\t', b + 1));
    };
    std::string objects = orvtest::mariadb(s, "SET NAMES utf8mb4; SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES "
                                              "WHERE ROUTINE_SCHEMA = DATABASE() UNION ALL SELECT 'TRIGGER', TRIGGER_NAME "
                                              "FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()", db).out;
    for (const std::string& line : orvtest::lines(objects)) {
        if (line.empty()) continue;
        // Keys such as "PROCEDURE p" or "TRIGGER t" keep routines and triggers apart from a table
        // of the same name.
        const std::string type = line.substr(0, line.find('\t')), name = line.substr(line.find('\t') + 1);
        std::string c = orvtest::mariadb(s, "SET NAMES utf8mb4; SHOW CREATE " + type + " `" + name + "`", db).out;
        r[type + " " + name] = firstThree(c);
    }
    return r;
}

// Drops every table and view of a database (the database is emptied, not dropped).
inline void emptyDatabase(const orvtest::ServerAddress& s, const std::string& db) {
    // Each output row is already "TABLE `x`" or "VIEW `x`" with backquotes doubled by REPLACE,
    // ready to follow DROP.
    std::string list = orvtest::mariadb(s, "SET NAMES utf8mb4; SELECT CONCAT(IF(table_type='VIEW','VIEW ','TABLE '), '`', "
                                           "REPLACE(table_name,'`','``'), '`') FROM information_schema.tables "
                                           "WHERE table_schema = DATABASE()", db).out;
    // With foreign-key checks off for this session, a parent table can be dropped before its
    // child, whatever order the rows come in.
    std::string sql = "SET NAMES utf8mb4; SET FOREIGN_KEY_CHECKS=0;";
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t e = list.find('\n', pos);
        std::string line = list.substr(pos, e - pos);
        pos = e == std::string::npos ? list.size() : e + 1;
        if (!line.empty()) sql += "DROP " + line + ";";
    }
    // All DROPs go in one client call, so they share the session where the checks are off; an
    // empty database sends only the two SET statements.
    orvtest::mariadb(s, sql, db);
}

}  // namespace btest
