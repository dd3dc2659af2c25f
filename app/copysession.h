// Session settings under which rows are copied between two servers, set for one operation and
// put back as they were when it ends, on every path:
//   - the destination keeps the keys it is given: NO_AUTO_VALUE_ON_ZERO (a key 0 stays 0);
//   - the destination refuses what a column cannot hold instead of adjusting it: strict mode for
//     every table (STRICT_ALL_TABLES), without NO_ZERO_DATE / NO_ZERO_IN_DATE, so zero dates
//     still travel;
//   - the destination does not check references (FOREIGN_KEY_CHECKS=0): tables arrive in any
//     order;
//   - both sides read and write TIMESTAMPs in UTC, so instants arrive as they are whatever the
//     two servers' time zones.
// A connection whose link is lost is left alone (its session is gone with it).
//
// Sessions nest: while one is held on a connection (a set run holds one for all its tables), a
// session opened inside it that asks for no more than it set costs no statement at all. The two
// servers are read and set at once, so entering costs two round trips and leaving one.
//
// Old servers let in values that a strict session refuses although the destination's column, of
// the same definition, holds them exactly: an ENUM's error value '', a number past its FLOAT(M,D)
// range, an invalid date stored under ALLOW_INVALID_DATES. ProvenLenientWrite writes such a row
// in a lenient session, and only once a scratch copy of the table has shown that every value is
// stored as the source holds it; anything else stays refused, so nothing is stored altered.
#pragma once

#include "platform/db/connection.h"

#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

namespace orv {

struct CopySessionOptions {
    bool keysAsGiven = true;        // NO_AUTO_VALUE_ON_ZERO on the destination
    bool strict = true;             // STRICT_ALL_TABLES, zero dates allowed
    bool noForeignKeyChecks = true; // FOREIGN_KEY_CHECKS=0 on the destination
    bool utc = true;                // time_zone '+00:00' on both sides
};

// The sql_mode text with NO_AUTO_VALUE_ON_ZERO (and, when `strict`, STRICT_ALL_TABLES) added and
// NO_ZERO_DATE / NO_ZERO_IN_DATE dropped.
std::string CopySqlMode(const std::string& mode, bool keysAsGiven, bool strict);

// The strict session's refusals of a value that a lenient session may store as it is: out of
// range (1264), data truncated (1265), incorrect date or time value (1292).
bool IsLenientValueRefusal(const db::Error& e);

// The sql_mode of a lenient write: `mode` without STRICT_ALL_TABLES and STRICT_TRANS_TABLES, with
// ALLOW_INVALID_DATES.
std::string LenientSqlMode(const std::string& mode);

// Writes one row the strict session refused (IsLenientValueRefusal) under the lenient mode, after
// proving it: the row goes first into a temporary table made LIKE the destination table (same
// definition, no triggers, no references) and every column is read back in the form the copy read
// it from the source (text as bytes in the set it travelled in, FLOAT as DOUBLE, the rest as the
// server's own text or bytes); only when each equals the source's bytes is the row written into the
// table itself. Otherwise it raises the refusal, naming the column that would change. The
// session's sql_mode is put back on every path; the scratch table is dropped with the writer.
class ProvenLenientWrite {
public:
    // `columns` and `forms`: the written columns and how each value travels (db::valueFormFor
    // of its source field), as the INSERT of the copy has them.
    ProvenLenientWrite(db::Connection& dest, std::string quotedTable, std::vector<std::string> columns,
                       std::vector<db::ValueForm> forms);
    ~ProvenLenientWrite();
    ProvenLenientWrite(const ProvenLenientWrite&) = delete;
    ProvenLenientWrite& operator=(const ProvenLenientWrite&) = delete;

    // Raises db::Error: the refusal (the strict one, with why the row stays out), or what else
    // went wrong.
    void write(const std::vector<db::ValueView>& row, const db::Error& strictRefusal);

private:
    void prepare();
    db::Connection& conn_;
    std::string table_;
    std::vector<std::string> columns_;
    std::vector<db::ValueForm> forms_;
    bool prepared_ = false;
    std::string strictMode_;
    std::string readBack_;  // the SELECT of the scratch row
    std::unique_ptr<db::PreparedStatement> probeInsert_, insert_;
};

// Sends one statement to each server before reading either answer, so that both work at once
// (a null connection is skipped and gives an empty result). When one side fails, the other is
// read to its end, ready for its next statement, and the failure is raised.
std::pair<db::DataPacket, db::DataPacket> QueryBoth(db::Connection* a, const std::string& sqlA, db::Connection* b,
                                                    const std::string& sqlB);

class CopySession {
public:
    // `source` may be null (only the destination is set up).
    CopySession(db::Connection* source, db::Connection& dest, CopySessionOptions options = {});
    ~CopySession();
    CopySession(const CopySession&) = delete;
    CopySession& operator=(const CopySession&) = delete;
    // Puts both sessions back now (the destructor does it otherwise). Raises nothing.
    void restore() noexcept;

private:
    struct Saved {
        db::Connection* conn = nullptr;
        const void* link = nullptr;  // the connection's handle when it was set (a new link has its own session)
        std::string timeZone;
        std::optional<std::string> sqlMode;
        std::optional<std::string> foreignKeyChecks;
        CopySessionOptions set;  // what this session set on the connection (the source: utc only)
    };
    // The statement that puts a session back, "" when nothing is to be put back.
    static std::string restoreSql(const Saved& s);
    Saved source_;
    Saved dest_;
};

}  // namespace orv
