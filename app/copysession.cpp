#include "app/copysession.h"

#include <vector>

namespace orv {

namespace {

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

std::string Text(const db::DataPacket& p, size_t col) {
    db::ValueView v = p.rowCount() ? p.value(0, col) : db::ValueView();
    return v ? std::string(*v) : std::string();
}

}  // namespace

std::string CopySqlMode(const std::string& mode, bool keysAsGiven, bool strict) {
    std::vector<std::string> modes;
    for (auto& m : SplitModes(mode))
        if (m != "NO_ZERO_DATE" && m != "NO_ZERO_IN_DATE") modes.push_back(m);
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

CopySession::CopySession(db::Connection* source, db::Connection& dest, CopySessionOptions options) {
    try {
        if (options.utc && source) {
            db::DataPacket p = source->query("SELECT @@SESSION.time_zone");
            source_.conn = source;
            source_.timeZone = Text(p, 0);
            source->execute("SET SESSION time_zone = '+00:00'");
        }
        db::DataPacket p = dest.query("SELECT @@SESSION.time_zone, @@SESSION.sql_mode, @@SESSION.foreign_key_checks");
        dest_.conn = &dest;
        std::string sets;
        db::Params params;
        if (options.utc) {
            dest_.timeZone = Text(p, 0);
            sets += "time_zone = '+00:00'";
        }
        if (options.keysAsGiven || options.strict) {
            dest_.sqlMode = Text(p, 1);
            params.set("fmode", CopySqlMode(*dest_.sqlMode, options.keysAsGiven, options.strict));
            sets += std::string(sets.empty() ? "" : ", ") + "sql_mode = :fmode";
        }
        if (options.noForeignKeyChecks) {
            dest_.foreignKeyChecks = Text(p, 2);
            sets += std::string(sets.empty() ? "" : ", ") + "foreign_key_checks = 0";
        }
        if (!sets.empty()) dest.execute("SET SESSION " + sets, params);
    } catch (...) {
        restore();
        throw;
    }
}

CopySession::~CopySession() { restore(); }

void CopySession::put(Saved& s) noexcept {
    if (!s.conn) return;
    db::Connection* c = s.conn;
    s.conn = nullptr;
    if (!c->connected()) return;
    try {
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
            params.set("ffk", *s.foreignKeyChecks == "0" ? "0" : "1", db::ParamKind::Integer);
            sets += std::string(sets.empty() ? "" : ", ") + "foreign_key_checks = :ffk";
        }
        if (!sets.empty()) c->execute("SET SESSION " + sets, params);
    } catch (...) {
        // A lost link takes its session with it; any other failure leaves nothing to repair.
    }
}

void CopySession::restore() noexcept {
    put(dest_);
    put(source_);
}

}  // namespace orv
