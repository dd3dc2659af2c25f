/*
 * Text helpers for SQL, integer checks and temporary files, plus TSqlRoutines, which binds a
 * master and a slave connection and a pump. OpenQuery decides by the statement's first word
 * whether it runs as a command or as a query, after rewriting its quotes; Scalar builds on it.
 * ApplyDelta applies a change set in two passes, and NextSerial advances a named counter in table
 * serial under a table lock. Each method on the connections calls the pump before it sends
 * anything.
 */
#include "app/sqlroutines.h"

#include "app/copysession.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// ---------------------------------------------------------------- free routines

std::string FixQuotes(std::string_view text) {
    // Every double quote first becomes a single quote, and only then does each "^^" become a
    // double quote, so the quotes it produces survive: say "hi" ^^x^^ gives say 'hi' "x".
    std::string s(text);
    for (char& c : s)
        if (c == '"') c = '\'';
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '^' && i + 1 < s.size() && s[i + 1] == '^') {
            out += '"';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Bytes up to space are trimmed from both ends and only ASCII letters are upper-cased. The test
// looks at the prefix only, so "  insert into t" and "Deleted" are both commands, while "select"
// is not.
bool IsCommandText(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
    std::string up(text.substr(b, e - b));
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    for (const char* p : {"UPDATE", "DROP", "CREATE", "ALTER", "DELETE", "INSERT"})
        if (up.starts_with(p)) return true;
    return false;
}

// Counts UTF-8 code points from the end by stepping back over continuation bytes (10xxxxxx). For
// "aé" (61 C3 A9) and n=1, pos goes 3→2, skips A9 to 1 and stops at C3, so the result is "é". An n
// at or above the length returns the whole text, and an n of 0 or less returns an empty string.
std::string RightPart(std::string_view text, int n) {
    if (n <= 0) return {};
    size_t pos = text.size();
    int count = 0;
    while (pos > 0 && count < n) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
        ++count;
    }
    return std::string(text.substr(pos));
}

// An optional sign, then either "$" or "0x" for hex. Decimal must lie in -2147483648..2147483647.
// Hex accepts anything up to FFFFFFFF whatever the sign. A sign or prefix with no digits after it
// gives false.
bool IsInteger(std::string_view text) {
    size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= text.size()) return false;
    unsigned long long v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
        // Checking after every digit keeps v below 2^36, so the next multiplication cannot wrap.
        if (v > 0xFFFFFFFFull) return false;
    }
    if (hex) return true;  // 32 bits, read as a signed value
    return neg ? v <= 2147483648ull : v <= 2147483647ull;
}

std::string GetTempDirectory() { return os::privateTempDirOrEmpty(); }

// Splits the mask at its last slash into a folder (with "/" for a leading slash, "." when there is
// none) and an fnmatch pattern. Sub-folders are kept, and the first unlink that fails ends the
// walk.
bool DeleteFilesByMask(const std::string& mask) {
    std::string dir, pattern;
    size_t slash = mask.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        pattern = mask;
    } else {
        dir = slash == 0 ? "/" : mask.substr(0, slash);
        pattern = mask.substr(slash + 1);
    }
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool matched = false;
    bool ok = true;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        // "." and ".." count as matches although they are never removed, so a mask that matches
        // nothing else still returns true.
        matched = true;
        if (name == "." || name == "..") continue;
        std::string path = slash == std::string::npos ? name : mask.substr(0, slash + 1) + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (unlink(path.c_str()) != 0) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return matched && ok;
}

namespace {

// Empty text is false; otherwise strtod has to consume the whole text for it to count.
bool isFloatValue(std::string_view s) {
    if (s.empty()) return false;
    std::string t(s);
    char* end = nullptr;
    errno = 0;
    std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size();
}

}  // namespace

// Fields are paired by name, and source fields with no counterpart are skipped. A null is copied
// as a null. Text goes into a numeric destination field only when the source field is of that kind
// already or the text parses. A conversion error leaves the fields set before it in place.
void CopyRecordFields(const db::ClientDataSet& source, db::ClientDataSet& dest) {
    auto st = dest.state();
    if (st != db::DataSetState::Edit && st != db::DataSetState::Insert && st != db::DataSetState::SetKey)
        throw db::Error(db::kErrNotEditing, "HY000", "Dataset not in edit or insert mode");
    const auto& sf = source.fields();
    for (size_t i = 0; i < sf.size(); ++i) {
        int di = dest.fieldIndex(sf[i].name);
        if (di < 0) continue;
        db::ValueView v = source.value(i);
        if (!v) {
            dest.setValue(static_cast<size_t>(di), std::nullopt);
            continue;
        }
        const db::FieldInfo& df = dest.fields()[static_cast<size_t>(di)];
        if (df.isInteger() && !sf[i].isInteger() && !db::isIntegerText(*v))
            throw db::Error(db::kErrConversion, "22018", "'" + std::string(*v) + "' is not a valid integer value");
        if ((df.isFloat() || df.isDecimal()) && !sf[i].isNumeric() && !isFloatValue(*v))
            throw db::Error(db::kErrConversion, "22018", "'" + std::string(*v) + "' is not a valid floating point value");
        // The value stays in the set its source field reports; the writer keeps or converts it.
        dest.setValue(static_cast<size_t>(di), std::string(*v), sf[i].charsetNr);
    }
}

// ---------------------------------------------------------------- routines on connections

TSqlRoutines::TSqlRoutines(db::Connection& master, db::Connection& slave, os::Pump pump)
    : master_(&master), slave_(&slave), pump_(std::move(pump)) {}

// The kind of statement is judged on the raw text. Commands are executed and give nullopt, while
// queries give their packet.
std::optional<db::DataPacket> TSqlRoutines::OpenQuery(db::Connection& conn, const std::string& sql) {
    os::pump(pump_);
    bool command = IsCommandText(sql);
    std::string text = FixQuotes(sql);
    if (command) {
        conn.execute(text);
        return std::nullopt;
    }
    return conn.query(text);
}

// Returns the first column of the first row; a command, an empty result or a result with no fields
// all give a null.
db::Value TSqlRoutines::Scalar(db::Connection& conn, const std::string& sql) {
    auto packet = OpenQuery(conn, sql);
    if (!packet || packet->rowCount() == 0 || packet->fieldCount() == 0) return std::nullopt;
    return db::toValue(packet->value(0, 0));
}

int32_t TSqlRoutines::ApplyDelta(db::Connection& conn, const db::Delta& delta, const std::string& selectText) {
    // Keys arrive as they are given: an auto-increment key 0 stays 0.
    orv::CopySessionOptions keys;
    keys.strict = keys.noForeignKeyChecks = keys.utc = false;
    // The session has no master (nullptr) and turns off strict mode, foreign-key checks and UTC
    // for the length of the apply.
    orv::CopySession session(nullptr, conn, keys);
    db::Provider provider(conn);
    os::pump(pump_);
    std::string select = FixQuotes(selectText);
    os::pump(pump_);
    db::ApplyResult first = provider.applyUpdates(delta, select, db::UpdateMode::WhereKeyOnly);
    if (first.errorCount == 0) return 0;
    // Only the changes that failed are tried again: re-applying an insert that succeeded would
    // add its row a second time to a table without keys.
    db::Delta retry = delta.subset(first.failedIndexes());
    // The result is the second pass's error count, so changes that succeeded only on the retry are
    // not counted.
    db::ApplyResult second = provider.applyUpdates(retry, select, db::UpdateMode::WhereAll);
    return second.errorCount;
}

// Makes sure the name has a non-null serial_no (inserting 0, or setting the first matching row to
// 0), then adds one and reads it back. With no row yet, the first call returns 1.
int32_t TSqlRoutines::NextSerial(db::Connection& conn, const std::string& name) {
    const std::string where = " where name=" + conn.literal(name);
    conn.execute("LOCK TABLES serial WRITE");
    try {
        // The counter row is made under the lock too, so two programs drawing a new counter at
        // once cannot both create it.
        db::DataPacket cc = conn.query("select count(*) as cc from serial" + where + " and serial_no is not null");
        if (cc.rowCount() == 0 || cc.value(0, 0).value_or("0") == "0") {
            db::DataPacket rows = conn.query("select * from serial" + where);
            if (rows.rowCount() == 0)
                conn.execute("insert into serial (name, serial_no) values (" + conn.literal(name) + ", 0)");
            else
                conn.execute("update serial set serial_no=0" + where + " limit 1");
        }
        // Every row of that name is incremented, and the value returned is taken from the first
        // row the select gives back.
        conn.execute("update serial set serial_no=serial_no+1" + where);
        db::DataPacket r = conn.query("select serial_no from serial" + where);
        if (r.rowCount() == 0 || !r.value(0, 0))
            throw db::Error(db::kErrConversion, "22018", "Counter '" + name + "' has no value");
        std::string text(*r.value(0, 0));
        char* end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        // The whole text must parse and fit in int32, or a conversion error is raised while the
        // lock is still held.
        if (end != text.c_str() + text.size() || v < INT32_MIN || v > INT32_MAX)
            throw db::Error(db::kErrConversion, "22018", "'" + text + "' is not a valid integer value");
        conn.execute("UNLOCK TABLES");
        return static_cast<int32_t>(v);
    } catch (...) {
        try {
            // On any error the lock is released only while the link is up, and a failing unlock is
            // swallowed so the caller sees the first error.
            if (conn.connected()) conn.execute("UNLOCK TABLES");
        } catch (...) {
        }
        throw;
    }
}

// The master and slave variants only choose the connection that the shared routine runs on.
std::optional<db::DataPacket> TSqlRoutines::OpenMasterQuery(const std::string& sql) { return OpenQuery(*master_, sql); }
std::optional<db::DataPacket> TSqlRoutines::OpenSlaveQuery(const std::string& sql) { return OpenQuery(*slave_, sql); }
db::Value TSqlRoutines::MasterScalar(const std::string& sql) { return Scalar(*master_, sql); }
db::Value TSqlRoutines::SlaveScalar(const std::string& sql) { return Scalar(*slave_, sql); }
int32_t TSqlRoutines::ApplyDeltaToMaster(const db::Delta& delta, const std::string& selectText) {
    return ApplyDelta(*master_, delta, selectText);
}
int32_t TSqlRoutines::ApplyDeltaToSlave(const db::Delta& delta, const std::string& selectText) {
    return ApplyDelta(*slave_, delta, selectText);
}
int32_t TSqlRoutines::NextMasterSerial(const std::string& name) { return NextSerial(*master_, name); }
int32_t TSqlRoutines::NextSlaveSerial(const std::string& name) { return NextSerial(*slave_, name); }
