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
#pragma once

#include "platform/db/connection.h"

#include <optional>
#include <string>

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
        std::string timeZone;
        std::optional<std::string> sqlMode;
        std::optional<std::string> foreignKeyChecks;
    };
    static void put(Saved& s) noexcept;
    Saved source_;
    Saved dest_;
};

}  // namespace orv
