/*
 * Sets and restores the session settings a copy between two servers needs, and writes rows a
 * strict session refused once they are proven to survive unchanged. CopySession reads both
 * servers' current settings in one round trip, sets the new ones in a second, and saves what it
 * replaced so that restore can put it back in one more. Held sessions are kept on a thread-local
 * stack, so a session nested in one that already set the same flags sends nothing.
 * ProvenLenientWrite builds its scratch table and statements on its first write; each later row is
 * probed, compared and inserted under a lenient mode that a guard puts back. The sql_mode helpers
 * rewrite the comma-separated mode text.
 */
#include "app/copysession.h"

#include "app/dbtables.h"

#include <vector>

namespace orv {

namespace {

// Splits the mode text at commas and drops empty pieces: "A,,B," gives {"A","B"}, and "" gives
// nothing.
std::vector<std::string> SplitModes(const std::string& mode) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : mode) {
        if (c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Returns the first row's value in column col; an empty packet and a NULL both give "".
std::string Text(const db::DataPacket& p, size_t col) {
    db::ValueView v = p.rowCount() ? p.value(0, col) : db::ValueView();
    return v ? std::string(*v) : std::string();
}

}  // namespace

// Example: "STRICT_TRANS_TABLES,NO_ZERO_DATE" with both flags gives
// "STRICT_TRANS_TABLES,NO_AUTO_VALUE_ON_ZERO,STRICT_ALL_TABLES".
std::string CopySqlMode(const std::string& mode, bool keysAsGiven, bool strict) {
    std::vector<std::string> modes;
    for (auto& m : SplitModes(mode))
        if (m != "NO_ZERO_DATE" && m != "NO_ZERO_IN_DATE") modes.push_back(m);
    // Appends a mode only when it is absent, so a mode the session already has keeps its place and
    // is not repeated.
    auto add = [&](const char* m) {
        for (const auto& x : modes)
            if (x == m) return;
        modes.emplace_back(m);
    };
    if (keysAsGiven) add("NO_AUTO_VALUE_ON_ZERO");
    if (strict) add("STRICT_ALL_TABLES");
    std::string out;
    for (const auto& m : modes) out += (out.empty() ? "" : ",") + m;
    return out;
}

bool IsLenientValueRefusal(const db::Error& e) {
    return e.code() == 1264 || e.code() == 1265 || e.code() == 1292;
}

// Example: "STRICT_ALL_TABLES,NO_AUTO_VALUE_ON_ZERO" gives
// "NO_AUTO_VALUE_ON_ZERO,ALLOW_INVALID_DATES", and "" gives "ALLOW_INVALID_DATES".
std::string LenientSqlMode(const std::string& mode) {
    std::string out;
    bool invalidDates = false;
    for (const auto& m : SplitModes(mode)) {
        if (m == "STRICT_ALL_TABLES" || m == "STRICT_TRANS_TABLES") continue;
        invalidDates |= m == "ALLOW_INVALID_DATES";
        out += (out.empty() ? "" : ",") + m;
    }
    // Added only when the mode lacks it, so ALLOW_INVALID_DATES never appears twice.
    if (!invalidDates) out += std::string(out.empty() ? "" : ",") + "ALLOW_INVALID_DATES";
    return out;
}

namespace {
// A temporary table belongs to the session that creates it, so each connection has its own table
// of this name.
constexpr const char* kScratchTable = "`#orv_lenient_probe`";
}

ProvenLenientWrite::ProvenLenientWrite(db::Connection& dest, std::string quotedTable, std::vector<std::string> columns,
                                       std::vector<db::ValueForm> forms)
    : conn_(dest), table_(std::move(quotedTable)), columns_(std::move(columns)), forms_(std::move(forms)) {}

// Drops the table only once prepare has created it and the link is still up, and swallows any
// error because a destructor must not throw.
ProvenLenientWrite::~ProvenLenientWrite() {
    if (!prepared_ || !conn_.connected()) return;
    try {
        conn_.execute(std::string("DROP TEMPORARY TABLE IF EXISTS ") + kScratchTable);
    } catch (...) {
    }
}

void ProvenLenientWrite::prepare() {
    // Saved as the mode that write restores after each row.
    strictMode_ = Text(conn_.query("SELECT @@SESSION.sql_mode"), 0);
    // Any earlier scratch table on this session is dropped, so the new one takes the destination's
    // current definition.
    conn_.execute(std::string("DROP TEMPORARY TABLE IF EXISTS ") + kScratchTable);
    conn_.execute(std::string("CREATE TEMPORARY TABLE ") + kScratchTable + " LIKE " + table_);
    // Set as soon as the table exists, so the destructor drops it even when a later step of
    // prepare throws.
    prepared_ = true;
    // When the Field or Type heading is missing, typeOf returns "" for every column, so no column
    // is read back as DOUBLE.
    db::DataPacket shown = conn_.query(std::string("SHOW COLUMNS FROM ") + kScratchTable);
    const int cField = shown.fieldIndex("Field"), cType = shown.fieldIndex("Type");
    auto typeOf = [&](const std::string& name) {
        for (size_t r = 0; cField >= 0 && cType >= 0 && r < shown.rowCount(); ++r)
            if (db::sameName(shown.value(r, static_cast<size_t>(cField)).value_or(""), name))
                return std::string(shown.value(r, static_cast<size_t>(cType)).value_or(""));
        return std::string();
    };
    std::string list, values;
    readBack_ = "SELECT ";
    // The read-back, the column list and the placeholders are built in the same order, so
    // read-back column j matches row[j].
    for (size_t j = 0; j < columns_.size(); ++j) {
        const std::string q = QuoteIdent(columns_[j]);
        const std::string& ph = forms_[j].placeholder;
        const std::string convert = "CONVERT(? USING ";
        std::string expr = q;
        // The travelled set is the placeholder's text after "CONVERT(? USING " without its last
        // ")": "CONVERT(? USING utf8mb4)" gives "CAST(CONVERT(`c` USING utf8mb4) AS BINARY)".
        if (ph.rfind(convert, 0) == 0)  // text: the bytes in the set it travelled in
            expr = "CAST(CONVERT(" + q + " USING " + ph.substr(convert.size(), ph.size() - convert.size() - 1) +
                   ") AS BINARY)";
        else if (typeOf(columns_[j]).rfind("float", 0) == 0)  // as the copy reads a FLOAT
            expr = "CAST(" + q + " AS DOUBLE)";
        readBack_ += (j ? "," : "") + expr;
        list += (j ? "," : "") + q;
        values += (j ? "," : "") + ph;
    }
    readBack_ += std::string(" FROM ") + kScratchTable;
    const std::string tail = " (" + list + ") VALUES (" + values + ")";
    // The probe and the real insert share the column list and placeholders, so one binding fits
    // either and only the target table differs.
    probeInsert_ = std::make_unique<db::PreparedStatement>(conn_.prepare(std::string("INSERT INTO ") + kScratchTable + tail));
    insert_ = std::make_unique<db::PreparedStatement>(conn_.prepare("INSERT INTO " + table_ + tail));
}

// The first call prepares; each call then probes, compares and inserts one row.
void ProvenLenientWrite::write(const std::vector<db::ValueView>& row, const db::Error& strictRefusal) {
    if (!prepared_) prepare();
    // Restores the strict mode at scope exit, including when the probe throws or a column differs.
    // It is skipped on a lost link and swallows its own error.
    struct PutBack {
        db::Connection& c;
        const std::string& mode;
        ~PutBack() {
            if (!c.connected()) return;
            try {
                db::Params p;
                p.set("fmode", mode);
                c.execute("SET SESSION sql_mode = :fmode", p);
            } catch (...) {
            }
        }
    } putBack{conn_, strictMode_};
    db::Params p;
    p.set("fmode", LenientSqlMode(strictMode_));
    conn_.execute("SET SESSION sql_mode = :fmode", p);
    // Empties the scratch table so that the read-back holds exactly this row.
    conn_.execute(std::string("DELETE FROM ") + kScratchTable);
    auto bindAll = [&](db::PreparedStatement& s) {
        // row must hold one value for each column, in the order of columns_.
        for (size_t j = 0; j < columns_.size(); ++j) s.bind(j, row[j], forms_[j].kind);
    };
    bindAll(*probeInsert_);
    probeInsert_->execute();
    db::DataPacket back = conn_.query(readBack_);
    for (size_t j = 0; j < columns_.size(); ++j) {
        const db::ValueView stored = back.rowCount() == 1 ? back.value(0, j) : db::ValueView();
        // Values match only when both are NULL or both hold the same bytes; NULL on one side only
        // counts as changed.
        const bool same = back.rowCount() == 1 && stored.has_value() == row[j].has_value() && (!stored || *stored == *row[j]);
        // Keeps the strict refusal's code and SQL state and names the first column that differs,
        // so the caller still sees that refusal.
        if (!same)
            throw db::Error(strictRefusal.code(), strictRefusal.sqlState(),
                            std::string(strictRefusal.what()) + " (column " + columns_[j] +
                                " would not hold the source's value)");
    }
    // Reached only when every column matched, and still under the lenient mode, which PutBack
    // undoes afterwards.
    bindAll(*insert_);
    insert_->execute();
}

namespace {

// The sessions held on this thread's connections, innermost last (a connection belongs to one
// thread at a time).
struct HeldSession {
    const db::Connection* conn;
    // The connection's handle at entry; after a reconnect the handle differs and the entry no
    // longer matches.
    const void* link;
    bool source;
    CopySessionOptions set;
};
// Entries are pushed on entry and removed by restore.
thread_local std::vector<HeldSession> tHeld;

// True when a session held on `conn` (in the same role) already set everything `want` asks for.
bool Covered(const db::Connection* conn, bool source, const CopySessionOptions& want) {
    for (const HeldSession& h : tHeld) {
        // An entry counts only for the same object, the same live handle and the same role.
        if (h.conn != conn || h.link != conn->handle() || h.source != source) continue;
        // Example: a held destination session with strict false does not cover a request that
        // wants strict.
        if ((!want.utc || h.set.utc) && (!want.keysAsGiven || h.set.keysAsGiven) && (!want.strict || h.set.strict) &&
            (!want.noForeignKeyChecks || h.set.noForeignKeyChecks))
            return true;
    }
    return false;
}

void Forget(const db::Connection* conn, const void* link, bool source) {
    // Searches from the end, so the innermost matching entry goes first. An empty stack is never
    // entered.
    for (size_t i = tHeld.size(); i-- > 0;) {
        if (tHeld[i].conn == conn && tHeld[i].link == link && tHeld[i].source == source) {
            tHeld.erase(tHeld.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// Reads and drops what a connection was sent, so that it is ready for its next statement.
void Drain(db::Connection& c) noexcept {
    try {
        // The answer and any failure are dropped, because the caller is already raising its own
        // error.
        c.receive();
    } catch (...) {
    }
}

}  // namespace

std::pair<db::DataPacket, db::DataPacket> QueryBoth(db::Connection* a, const std::string& sqlA, db::Connection* b,
                                                    const std::string& sqlB) {
    // Both statements are sent before either answer is read, so the two servers work at the same
    // time.
    if (a) a->send(sqlA);
    if (b) {
        try {
            b->send(sqlB);
        } catch (...) {
            // a's pending answer is read, so a is ready for its next statement before the error
            // goes on.
            if (a) Drain(*a);
            throw;
        }
    }
    db::DataPacket ra, rb;
    if (a) {
        try {
            ra = a->receive();
        } catch (...) {
            if (b) Drain(*b);
            throw;
        }
    }
    // A failure here needs no drain of a, whose answer was already read.
    if (b) rb = b->receive();
    return {std::move(ra), std::move(rb)};
}

CopySession::CopySession(db::Connection* source, db::Connection& dest, CopySessionOptions options) {
    CopySessionOptions sourceWants;
    sourceWants.keysAsGiven = sourceWants.strict = sourceWants.noForeignKeyChecks = false;
    sourceWants.utc = options.utc;
    // The source is set only for UTC, and only when no held source session set it already.
    db::Connection* src = source && options.utc && !Covered(source, true, sourceWants) ? source : nullptr;
    const bool anyDest = options.utc || options.keysAsGiven || options.strict || options.noForeignKeyChecks;
    // The destination is touched only when some option asks for a change that no held session on
    // it has made.
    db::Connection* dst = anyDest && !Covered(&dest, false, options) ? &dest : nullptr;
    if (src == &dest) src = nullptr;  // one connection for both: its destination setting holds the time zone
    // Nothing is recorded, so restore later finds no side to put back.
    if (!src && !dst) return;
    try {
        // First round trip: both sides' current values, saved below before anything is changed.
        auto [sp, dp] = QueryBoth(src, "SELECT @@SESSION.time_zone", dst,
                                  "SELECT @@SESSION.time_zone, @@SESSION.sql_mode, @@SESSION.foreign_key_checks");
        std::string srcSet, dstSet;
        if (src) {
            source_.timeZone = Text(sp, 0);
            source_.set = sourceWants;
            srcSet = "SET SESSION time_zone = '+00:00'";
        }
        if (dst) {
            std::string sets;
            db::Params params;
            if (options.utc) {
                dest_.timeZone = Text(dp, 0);
                sets += "time_zone = '+00:00'";
            }
            // sqlMode is filled only when the mode is changed, so restoreSql touches only what
            // this session altered.
            if (options.keysAsGiven || options.strict) {
                dest_.sqlMode = Text(dp, 1);
                params.set("fmode", CopySqlMode(*dest_.sqlMode, options.keysAsGiven, options.strict));
                sets += std::string(sets.empty() ? "" : ", ") + "sql_mode = :fmode";
            }
            if (options.noForeignKeyChecks) {
                dest_.foreignKeyChecks = Text(dp, 2);
                sets += std::string(sets.empty() ? "" : ", ") + "foreign_key_checks = 0";
            }
            dest_.set = options;
            // Both statements are built before either side records its connection, so a failure up
            // to here leaves restore nothing to put back.
            dstSet = dest.bindParams("SET SESSION " + sets, params);
        }
        // From here on a failure may have left a side set: both are put back.
        if (src) {
            source_.conn = src;
            source_.link = src->handle();
        }
        if (dst) {
            dest_.conn = dst;
            dest_.link = dst->handle();
        }
        // Second round trip: the new settings on both sides at once.
        QueryBoth(src, srcSet, dst, dstSet);
    } catch (...) {
        restore();
        throw;
    }
    // Pushed only after both sets succeeded, so sessions nested in this one can skip what it set.
    if (src) tHeld.push_back({src, source_.link, true, source_.set});
    if (dst) tHeld.push_back({dst, dest_.link, false, dest_.set});
}

CopySession::~CopySession() { restore(); }

// An empty timeZone means the time zone was not changed. Example: a saved foreign_key_checks "1"
// gives "SET SESSION foreign_key_checks = :ffk", bound as the integer 1.
std::string CopySession::restoreSql(const Saved& s) {
    std::string sets;
    db::Params params;
    if (!s.timeZone.empty()) {
        params.set("ftz", s.timeZone);
        sets += "time_zone = :ftz";
    }
    if (s.sqlMode) {
        params.set("fmode", *s.sqlMode);
        sets += std::string(sets.empty() ? "" : ", ") + "sql_mode = :fmode";
    }
    if (s.foreignKeyChecks) {
        // Any saved value other than "0" is restored as 1.
        params.set("ffk", *s.foreignKeyChecks == "0" ? "0" : "1", db::ParamKind::Integer);
        sets += std::string(sets.empty() ? "" : ", ") + "foreign_key_checks = :ffk";
    }
    return sets.empty() ? std::string() : s.conn->bindParams("SET SESSION " + sets, params);
}

void CopySession::restore() noexcept {
    // Both sides at once; a side whose link is gone (or was opened anew) has nothing to put back.
    db::Connection* conns[2] = {nullptr, nullptr};
    std::string sql[2];
    // Index 0 is the destination and index 1 the source, which is the role passed to Forget.
    Saved* sides[2] = {&dest_, &source_};
    for (int i = 0; i < 2; ++i) {
        Saved& s = *sides[i];
        if (!s.conn) continue;
        // Leaves the held stack even when its link is lost, so no stale entry covers a later
        // session.
        Forget(s.conn, s.link, i == 1);
        db::Connection* c = s.conn;
        // Cleared first, so a second restore, such as the destructor after an explicit call, does
        // nothing.
        s.conn = nullptr;
        if (!c->connected() || c->handle() != s.link) continue;
        try {
            // The copy carries the connection because s.conn is already cleared and restoreSql
            // builds the statement through it.
            Saved copy = s;
            copy.conn = c;
            sql[i] = restoreSql(copy);
            if (!sql[i].empty()) conns[i] = c;
        } catch (...) {
        }
    }
    try {
        // One round trip puts both sides back.
        QueryBoth(conns[0], sql[0], conns[1], sql[1]);
    } catch (...) {
        // A lost link takes its session with it; any other failure leaves nothing to repair. The
        // other side was still read: put it back on its own.
        for (int i = 0; i < 2; ++i) {
            try {
                // A side whose SET already succeeded only receives the same values again.
                if (conns[i] && conns[i]->connected()) conns[i]->execute(sql[i]);
            } catch (...) {
            }
        }
    }
}

}  // namespace orv
