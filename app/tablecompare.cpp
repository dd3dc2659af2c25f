#include "app/tablecompare.h"

#include "app/dbtables.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

namespace orv {

using namespace copydetail;

namespace {

constexpr size_t kPumpEvery = 4096;
// A table compared whole (one digest) whose rows differ is matched in key ranges at once from
// this many rows on.
constexpr size_t kSplitRows = 20000;

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

struct ColumnInfo {
    std::string name;
    std::string dataType;                // information_schema's DATA_TYPE, lower case
    std::optional<std::string> charset;  // CHARACTER_SET_NAME
    bool nullable = true;
};

// The rows of one part of a CatalogueSql answer ("c" columns, "k" key columns, "t" the table)
// for the table itself (the catalogue compares names without case), in the order of their
// positions.
std::vector<size_t> CatalogueRows(const db::DataPacket& rows, const std::string& tableName, std::string_view part) {
    std::vector<std::pair<int64_t, size_t>> found;
    for (size_t r = 0; r < rows.rowCount(); ++r) {
        auto table = rows.value(r, 4), kind = rows.value(r, 8);
        if (!table || *table != tableName || !kind || *kind != part) continue;
        found.emplace_back(ToInt64(db::toValue(rows.value(r, 5))), r);
    }
    std::sort(found.begin(), found.end());
    std::vector<size_t> out;
    for (const auto& f : found) out.push_back(f.second);
    return out;
}

struct TableInfo {
    std::string engine;  // upper case
    int64_t estimate = 0;  // TABLE_ROWS
    std::string timeZone, sqlMode;  // of the session that asked
    std::vector<ColumnInfo> columns;
};

TableInfo ParseColumnInfo(const db::DataPacket& rows, const std::string& tableName) {
    TableInfo out;
    for (size_t r : CatalogueRows(rows, tableName, "t")) {
        out.engine = db::toValue(rows.value(r, 0)).value_or("");
        for (char& c : out.engine)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        out.estimate = ToInt64(db::toValue(rows.value(r, 1)));
        out.timeZone = db::toValue(rows.value(r, 2)).value_or("");
        out.sqlMode = db::toValue(rows.value(r, 3)).value_or("");
    }
    for (size_t r : CatalogueRows(rows, tableName, "c")) {
        ColumnInfo c;
        c.name = db::toValue(rows.value(r, 0)).value_or("");
        c.dataType = Lower(db::toValue(rows.value(r, 1)).value_or(""));
        c.charset = db::toValue(rows.value(r, 2));
        auto nullable = rows.value(r, 3);
        c.nullable = !nullable || *nullable != "NO";
        out.columns.push_back(std::move(c));
    }
    return out;
}

bool IsIntegerType(const std::string& t) {
    return t == "tinyint" || t == "smallint" || t == "mediumint" || t == "int" || t == "integer" || t == "bigint";
}

// An integer's text (as MIN and MAX give it); nullopt for anything else.
std::optional<__int128> Integer(db::ValueView v) {
    if (!v || v->empty()) return std::nullopt;
    std::string_view t = *v;
    bool negative = t[0] == '-';
    if (negative || t[0] == '+') t.remove_prefix(1);
    if (t.empty() || t.size() > 20) return std::nullopt;
    __int128 n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
}

std::string IntegerText(__int128 n) {
    if (n == 0) return "0";
    bool negative = n < 0;
    std::string out;
    for (; n != 0; n /= 10) out += static_cast<char>('0' + static_cast<int>(negative ? -(n % 10) : n % 10));
    if (negative) out += '-';
    return {out.rbegin(), out.rend()};
}

// Engines that keep their exact row count, so that COUNT(*) costs no scan.
bool KeepsRowCount(const std::string& engine) { return engine == "MYISAM" || engine == "ARIA"; }

const ColumnInfo* Find(const std::vector<ColumnInfo>& cols, std::string_view name) {
    for (const auto& c : cols)
        if (db::sameName(c.name, name)) return &c;
    return nullptr;
}

bool IsIn(std::string_view t, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), t) != list.end();
}

// The pieces of one column's encoding on one side (see the header), for CONCAT_WS(_binary',', ...).
// `kind` comes from the source so that both sides use the same form; `convert` when the two
// columns' character sets differ. A short string is two pieces, its length (or "N") and its bytes,
// so that the NULL needs no test of its own: CONCAT_WS leaves the NULL bytes out.
void AppendPieces(std::vector<std::string>& out, const std::string& quoted, const ColumnInfo& kind, bool convert,
                  bool nullable, bool bare = false) {
    const std::string& t = kind.dataType;
    auto orNull = [&](std::string e) { return nullable ? "IFNULL(" + e + ",_binary'N')" : e; };
    if (IsIn(t, {"tinyint", "smallint", "mediumint", "int", "integer", "bigint", "decimal", "numeric", "date",
                 "datetime", "time", "year", "timestamp"})) {
        out.push_back(orNull(quoted));
    } else if (IsIn(t, {"float", "double", "real", "double precision"})) {
        out.push_back(orNull("CAST(" + quoted + " AS DOUBLE)"));
    } else if (t == "bit") {
        out.push_back(orNull("HEX(" + quoted + ")"));
    } else {
        std::string text = convert ? "CONVERT(" + quoted + " USING utf8mb4)" : quoted;
        std::string bytes = "CAST(" + text + " AS BINARY)";
        if (IsIn(t, {"char", "varchar", "binary", "varbinary", "enum", "set", "tinytext", "tinyblob"})) {
            out.push_back(orNull("LENGTH(" + text + ")"));
            out.push_back(bare ? text : bytes);
        } else {
            out.push_back(orNull("MD5(" + bytes + ")"));  // long text, blobs, JSON, geometry and the rest
        }
    }
}

// Whether a row's short strings may go into its encoding as they are, without their CAST to
// binary: the bytes are then the same, and the server spends no copy on them. So they are when no
// piece's bytes can change without the CAST: every text piece is in one character set (in any of
// its collations) that holds ASCII as ASCII, so that its stored bytes are kept and the other
// pieces' ASCII text (numbers, dates, times, lengths, "N" and ",") reads alike in it, and the
// other pieces are binary strings, numbers, dates and times. A row with any other piece (a
// converted text, a FLOAT or DOUBLE, a BIT, a hashed long value) keeps every CAST.
bool BareStringsKeepTheBytes(const std::vector<const ColumnInfo*>& kinds, const std::vector<bool>& converted) {
    std::optional<std::string> set;
    for (size_t i = 0; i < kinds.size(); ++i) {
        const std::string& t = kinds[i]->dataType;
        if (IsIn(t, {"tinyint", "smallint", "mediumint", "int", "integer", "bigint", "decimal", "numeric", "date",
                     "datetime", "time", "year", "timestamp"}))
            continue;
        if (converted[i] ||
            !IsIn(t, {"char", "varchar", "binary", "varbinary", "enum", "set", "tinytext", "tinyblob"}))
            return false;
        if (!kinds[i]->charset || Lower(*kinds[i]->charset) == "binary") continue;
        const std::string cs = Lower(*kinds[i]->charset);
        if (IsIn(cs, {"ucs2", "utf16", "utf16le", "utf32"}) || (set && *set != cs)) return false;
        set = cs;
    }
    return true;
}

std::string Joined(const std::vector<std::string>& pieces) {
    // Every piece is binary or a number, so the result is binary: no byte is converted (or, with
    // the short strings bare, every text piece is in the one character set the result then has,
    // so that again no byte is converted: BareStringsKeepTheBytes). No piece:
    // every row reads alike, and the counts decide. A lone piece (a number, a date) is its text.
    if (pieces.empty()) return "_binary''";
    if (pieces.size() == 1 && pieces[0].rfind("IFNULL(", 0) != 0) return pieces[0];
    std::string e = "CONCAT_WS(_binary','";
    for (const auto& p : pieces) e += "," + p;
    return e + ")";
}

// A value of a key column as it reads in the log.
std::string DisplayExpr(const std::string& quoted, const ColumnInfo& kind) {
    if (IsIn(kind.dataType, {"binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob"}))
        return "CONCAT('0x',HEX(" + quoted + "))";
    if (kind.charset) return "CONVERT(" + quoted + " USING utf8mb4)";
    return quoted;
}

// Reads and drops what a connection was sent, so that it is ready for its next statement.
void Drain(db::Connection& c) noexcept {
    try {
        c.receive();
    } catch (...) {
    }
}

// Runs one query on each server at once and returns both results (`receive` reads one). A
// failure on one side leaves the other connection ready for its next statement.
template <class Result, class Receive>
std::pair<Result, Result> OnBoth(db::Connection& a, const std::string& sqlA, db::Connection& b, const std::string& sqlB,
                                 Receive receive) {
    a.send(sqlA);
    try {
        b.send(sqlB);
    } catch (...) {
        Drain(a);
        throw;
    }
    std::optional<Result> ra;
    try {
        ra.emplace(receive(a));
    } catch (...) {
        Drain(b);
        throw;
    }
    Result rb = receive(b);
    return {std::move(*ra), std::move(rb)};
}

std::pair<db::DataPacket, db::DataPacket> QueryBoth(db::Connection& a, const std::string& sqlA, db::Connection& b,
                                                    const std::string& sqlB) {
    return OnBoth<db::DataPacket>(a, sqlA, b, sqlB, [](db::Connection& c) { return c.receive(); });
}

std::pair<db::StreamingResult, db::StreamingResult> StreamBoth(db::Connection& a, const std::string& sqlA,
                                                               db::Connection& b, const std::string& sqlB) {
    return OnBoth<db::StreamingResult>(a, sqlA, b, sqlB, [](db::Connection& c) { return c.receiveStreaming(); });
}

std::string Text(db::ValueView v) { return v ? std::string(*v) : std::string(); }

// What a row's digest is: the first 64 bits of the SHA-1 of its encoding, as 16 hex digits
// (RowDigest), and their sum over a table or a range (DigestSum), exact in the server's DECIMAL.
// A crafted value must find a 64-bit collision to pass for another; a CRC32 would give way to a
// search of a few seconds. (SHA-1 rather than MD5: the server computes it faster.)
std::string RowDigest(const std::string& rowExpr) { return "LEFT(SHA1(" + rowExpr + "),16)"; }
std::string DigestSum(const std::string& rowExpr) {
    return "SUM(CAST(CONV(" + RowDigest(rowExpr) + ",16,10) AS UNSIGNED))";
}

// A row's digest as the server wrote it; nullopt when it wrote none (equal to no other).
using Hash = std::optional<uint64_t>;
Hash RowHash(db::ValueView v) {
    uint64_t h = 0;
    if (!v || v->size() != 16) return std::nullopt;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), h, 16);
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return h;
}

struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};

// Rows of one side that the other has not shown yet, by key bytes, in the order they came.
template <class Row>
class PendingRows {
public:
    Row* find(std::string_view key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &rows_[it->second].second;
    }
    void add(std::string_view key, Row row) {
        if (index_.try_emplace(std::string(key), rows_.size()).second) rows_.emplace_back(true, std::move(row));
    }
    // Takes the row of `key` out (after find() found it).
    void take(std::string_view key) {
        auto it = index_.find(key);
        rows_[it->second].first = false;
        index_.erase(it);
    }
    template <class F>
    void forEachLeft(F f) {
        for (auto& r : rows_)
            if (r.first) f(r.second);
    }

private:
    std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
    std::vector<std::pair<bool, Row>> rows_;  // (still pending, row)
};

}  // namespace

namespace {

struct SourceRow {
    Hash hash;
    std::vector<db::Value> key;
};

using Matched = TableComparer::RangeRows;

// Matches the source's rows (key bytes, row digest, key values) with the destination's (key
// bytes, row digest) by the bytes of their keys. `tick` is called once per row.
void MatchStreams(db::StreamingResult& srcRows, db::StreamingResult& dstRows, size_t named, Matched& out,
                  const std::function<void()>& tick) {
    auto keyValues = [](const std::vector<db::ValueView>& v) {
        std::vector<db::Value> k;
        for (size_t i = 2; i < v.size(); ++i) k.push_back(db::toValue(v[i]));
        return k;
    };
    auto matched = [&](const Hash& sourceHash, const Hash& destHash, const std::function<std::vector<db::Value>()>& key) {
        ++out.present;
        if (sourceHash && sourceHash == destHash) return;
        ++out.differing;
        if (out.differingKeys.size() < named) out.differingKeys.push_back(key());
    };
    // Both streams are read side by side, so that neither server waits for the other. They
    // mostly come in the same order (the order of the key, or of the inserts that made both
    // tables), so a row is matched with the other side's current row at once; only rows out
    // of step wait, by key, for their partner.
    PendingRows<SourceRow> waitingS;
    PendingRows<Hash> waitingD;
    std::vector<db::ValueView> s, d;
    bool haveS = srcRows.next(s), haveD = dstRows.next(d);
    auto key = [](const std::vector<db::ValueView>& v) { return v[0] ? *v[0] : std::string_view(); };
    while (haveS && haveD) {
        tick();
        std::string_view sk = key(s), dk = key(d);
        if (sk == dk) {
            matched(RowHash(s[1]), RowHash(d[1]), [&] { return keyValues(s); });
            haveS = srcRows.next(s);
            haveD = dstRows.next(d);
        } else if (Hash* dh = waitingD.find(sk)) {
            matched(RowHash(s[1]), *dh, [&] { return keyValues(s); });
            waitingD.take(sk);
            haveS = srcRows.next(s);
        } else if (SourceRow* sr = waitingS.find(dk)) {
            matched(sr->hash, RowHash(d[1]), [&] { return sr->key; });
            waitingS.take(dk);
            haveD = dstRows.next(d);
        } else {
            waitingS.add(sk, {RowHash(s[1]), keyValues(s)});
            waitingD.add(dk, RowHash(d[1]));
            haveS = srcRows.next(s);
            haveD = dstRows.next(d);
        }
    }
    for (; haveS; haveS = srcRows.next(s)) {
        tick();
        std::string_view sk = key(s);
        if (Hash* dh = waitingD.find(sk)) {
            matched(RowHash(s[1]), *dh, [&] { return keyValues(s); });
            waitingD.take(sk);
        } else {
            waitingS.add(sk, {RowHash(s[1]), keyValues(s)});
        }
    }
    for (; haveD; haveD = dstRows.next(d)) {
        tick();
        std::string_view dk = key(d);
        if (SourceRow* sr = waitingS.find(dk)) {
            matched(sr->hash, RowHash(d[1]), [&] { return sr->key; });
            waitingS.take(dk);
        }
    }
    // What the destination never showed is missing; rows only the destination holds stay.
    waitingS.forEachLeft([&](SourceRow& r) { out.missing.push_back(std::move(r.key)); });
}

}  // namespace

std::string CatalogueSql(db::Connection& conn, const std::string& tableName, bool probe) {
    db::Params p;
    p.set("ftable", tableName);
    std::string probed;
    if (probe)
        probed = " UNION ALL (SELECT NULL, NULL, NULL, NULL, :ftable, 0, NULL, NULL, 'p' FROM " + QuoteIdent(tableName) +
                 " LIMIT 1)";
    return conn.bindParams(
        "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME, IS_NULLABLE, TABLE_NAME, ORDINAL_POSITION, COLUMN_TYPE, "
        "EXTRA, 'c' FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :ftable "
        "UNION ALL SELECT COLUMN_NAME, INDEX_NAME, NULL, NULL, TABLE_NAME, SEQ_IN_INDEX, NULL, NULL, 'k' "
        "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :ftable "
        "AND INDEX_NAME = 'PRIMARY' "
        "UNION ALL SELECT ENGINE, TABLE_ROWS, @@SESSION.time_zone, @@SESSION.sql_mode, TABLE_NAME, 0, NULL, NULL, 't' "
        "FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :ftable" + probed,
        p);
}

bool CatalogueProbed(const db::DataPacket& catalogue, const std::string& tableName) {
    return !CatalogueRows(catalogue, tableName, "p").empty();
}

namespace {

db::FieldInfo TextField(const char* name) {
    db::FieldInfo f;
    f.name = name;
    return f;
}

}  // namespace

db::DataPacket CatalogueColumns(const db::DataPacket& catalogue, const std::string& tableName) {
    db::DataPacket out({TextField("Field"), TextField("Type"), TextField("Extra")});
    for (size_t r : CatalogueRows(catalogue, tableName, "c")) {
        const db::ValueView row[3] = {catalogue.value(r, 0), catalogue.value(r, 6), catalogue.value(r, 7)};
        out.appendRow(std::span<const db::ValueView>(row, 3));
    }
    return out;
}

db::DataPacket CataloguePrimaryKey(const db::DataPacket& catalogue, const std::string& tableName) {
    db::DataPacket out({TextField("Non_unique"), TextField("Key_name"), TextField("Column_name"), TextField("Null")});
    const db::Value zero = std::string("0"), none = std::string();
    for (size_t r : CatalogueRows(catalogue, tableName, "k")) {
        const db::ValueView row[4] = {db::toView(zero), catalogue.value(r, 1), catalogue.value(r, 0), db::toView(none)};
        out.appendRow(std::span<const db::ValueView>(row, 4));
    }
    return out;
}

RangeKey CatalogueIntegerKey(const db::DataPacket& catalogue, const std::string& tableName) {
    RangeKey key;
    const std::vector<ColumnInfo> columns = ParseColumnInfo(catalogue, tableName).columns;
    const std::vector<size_t> parts = CatalogueRows(catalogue, tableName, "k");
    for (size_t r : parts) {
        const std::string name = db::toValue(catalogue.value(r, 0)).value_or("");
        size_t i = 0;
        while (i < columns.size() && !db::sameName(columns[i].name, name)) ++i;
        if (i == columns.size() || !IsIntegerType(columns[i].dataType)) return {};
        key.fields.push_back(i);
        key.names.push_back(columns[i].name);
        key.kinds.push_back(db::ParamKind::Integer);
        key.charsets.emplace_back();
    }
    if (!key.fields.empty()) key.index = "PRIMARY";
    return key;
}

std::string CatalogueEngine(const db::DataPacket& catalogue, const std::string& tableName) {
    return ParseColumnInfo(catalogue, tableName).engine;
}

bool KeepsRowsUnordered(const std::string& engine) { return KeepsRowCount(engine); }

bool KeysDisjoint(db::Connection& src, db::Connection& dst, const db::DataPacket& srcCatalogue,
                  const db::DataPacket& dstCatalogue, const std::string& tableName) {
    const RangeKey key = CatalogueIntegerKey(srcCatalogue, tableName);
    if (!key.usable()) return false;
    const TableInfo dstTable = ParseColumnInfo(dstCatalogue, tableName);
    const ColumnInfo* theirs = Find(dstTable.columns, key.names[0]);
    if (!theirs || !IsIntegerType(theirs->dataType)) return false;
    const std::string table = QuoteIdent(tableName);
    auto boundsSql = [&](const std::string& column) {
        return "SELECT MIN(" + QuoteIdent(column) + "), MAX(" + QuoteIdent(column) + ") FROM " + table;
    };
    auto [srcBounds, dstBounds] = QueryBoth(src, boundsSql(key.names[0]), dst, boundsSql(theirs->name));
    if (srcBounds.rowCount() != 1 || dstBounds.rowCount() != 1) return false;
    const auto srcMin = Integer(srcBounds.value(0, 0)), srcMax = Integer(srcBounds.value(0, 1));
    const auto dstMin = Integer(dstBounds.value(0, 0)), dstMax = Integer(dstBounds.value(0, 1));
    // The destination's values all NULL: no key of the source (NOT NULL) can meet them.
    if (!dstBounds.value(0, 0) && !dstBounds.value(0, 1)) return true;
    if (!srcBounds.value(0, 0) && !srcBounds.value(0, 1)) return true;  // the source is empty
    if (!srcMin || !srcMax || !dstMin || !dstMax) return false;
    return *dstMax < *srcMin || *dstMin > *srcMax;
}

void TableComparer::useCatalogue(db::DataPacket srcCatalogue, db::DataPacket dstCatalogue) {
    catalogue_.emplace(std::move(srcCatalogue), std::move(dstCatalogue));
}

TableComparer::~TableComparer() {
    if (fetchSent_) Drain(srcConn_);  // a batch no one asked for: the connection is ready again
}

ComparePool::ComparePool() = default;
ComparePool::~ComparePool() = default;

void ComparePool::close() noexcept {
    for (auto* side : {&src_, &dst_})
        for (Link& l : *side) l.conn.reset();
}

std::vector<db::Connection*> ComparePool::links() {
    std::vector<db::Connection*> out;
    for (auto* side : {&src_, &dst_})
        for (Link& l : *side)
            if (l.conn) out.push_back(l.conn.get());
    return out;
}

std::vector<ComparePool::Pair> ComparePool::pairs(db::Connection& src, db::Connection& dst, size_t count,
                                                  const std::string& srcSession, const std::string& dstSession) {
    if (src_.size() < count) src_.resize(count);
    if (dst_.size() < count) dst_.resize(count);
    // The links to open (a new one, or one whose link was lost: a new connection with a watch of
    // its own) are opened all at once; the others get the main session's settings if they changed.
    struct Job {
        Link* link;
        const db::Connection* main;
        const std::string* session;
    };
    std::vector<Job> jobs;
    for (size_t i = 0; i < count; ++i) {
        jobs.push_back({&src_[i], &src, &srcSession});
        jobs.push_back({&dst_[i], &dst, &dstSession});
    }
    std::vector<std::exception_ptr> errors(jobs.size());
    std::vector<std::thread> openers;
    for (size_t j = 0; j < jobs.size(); ++j) {
        Link& l = *jobs[j].link;
        if (l.conn && l.conn->connected() && l.session == *jobs[j].session) continue;
        openers.emplace_back([&, j] {
            db::ThreadScope scope;
            Link& link = *jobs[j].link;
            try {
                link.session.clear();  // until the main session's settings are stated
                if (!link.conn || !link.conn->connected()) {
                    link.conn = std::make_unique<db::Connection>(jobs[j].main->params());
                    link.conn->open();
                }
                link.conn->execute(*jobs[j].session);
                link.session = *jobs[j].session;
            } catch (...) {
                errors[j] = std::current_exception();
            }
        });
    }
    for (auto& t : openers) t.join();
    // A lost link ends the comparison as it would on the main connections; a server that refuses
    // more connections (too many, a user's limit) leaves fewer pairs.
    for (auto& e : errors) {
        if (!e) continue;
        try {
            std::rethrow_exception(e);
        } catch (const db::Error& err) {
            if (err.linkError()) throw;
        }
    }
    std::vector<Pair> out;
    for (size_t i = 0; i < count; ++i) {
        db::Connection* s = src_[i].conn.get();
        db::Connection* d = dst_[i].conn.get();
        if (s && s->connected() && !src_[i].session.empty() && d && d->connected() && !dst_[i].session.empty())
            out.push_back({s, d});
    }
    return out;
}

TableComparer::TableComparer(db::Connection& src, db::Connection& dst, const std::string& tableName,
                             std::vector<Column> columns, const RangeKey& key, os::Pump pump, CompareLimits limits,
                             ComparePool* pool)
    : srcConn_(src),
      dstConn_(dst),
      tableName_(tableName),
      table_(QuoteIdent(tableName)),
      columns_(std::move(columns)),
      key_(key),
      pump_(std::move(pump)),
      limits_(limits),
      pool_(pool) {
    src_.conn = &srcConn_;
    dst_.conn = &dstConn_;
}

void TableComparer::describe() {
    // The answers the copy read already serve once; a comparison started over reads them anew.
    auto [srcRows, dstRows] =
        catalogue_ ? std::move(*catalogue_)
                   : QueryBoth(srcConn_, CatalogueSql(srcConn_, tableName_), dstConn_, CatalogueSql(dstConn_, tableName_));
    catalogue_.reset();
    TableInfo srcTable = ParseColumnInfo(srcRows, tableName_), dstTable = ParseColumnInfo(dstRows, tableName_);
    const std::vector<ColumnInfo>& srcInfo = srcTable.columns;
    const std::vector<ColumnInfo>& dstInfo = dstTable.columns;
    countsKept_ = KeepsRowCount(srcTable.engine) && KeepsRowCount(dstTable.engine);
    // MyISAM and Aria fetch a row found through an index by a read of its own: a range of a
    // quarter of the table read that way costs half a whole scan. Read by a whole scan that
    // skips the rows outside it, each range costs little more than its share of the digest.
    src_.scanRanges = KeepsRowCount(srcTable.engine);
    dst_.scanRanges = KeepsRowCount(dstTable.engine);
    std::vector<std::string> srcRow, dstRow;
    std::vector<std::vector<std::string>> srcEnc, dstEnc;  // per column, for the key
    std::vector<const ColumnInfo*> kinds;
    std::vector<bool> converted, nullables;
    for (const Column& c : columns_) {
        const ColumnInfo* s = Find(srcInfo, c.sourceName);
        const ColumnInfo* d = Find(dstInfo, c.destName);
        if (!s || !d) throw db::Error(db::kErrNoField, "HY000", "Field '" + c.sourceName + "' not found");
        bool convert = s->charset != d->charset;
        bool nullable = s->nullable || d->nullable;
        srcEnc.emplace_back();
        dstEnc.emplace_back();
        AppendPieces(srcEnc.back(), QuoteIdent(c.sourceName), *s, convert, nullable);
        AppendPieces(dstEnc.back(), QuoteIdent(c.destName), *s, convert, nullable);
        kinds.push_back(s);
        converted.push_back(convert);
        nullables.push_back(nullable);
    }
    // The row is only ever hashed on its server; the key's bytes travel to this side, so its
    // pieces keep their CASTs (below).
    const bool bare = BareStringsKeepTheBytes(kinds, converted);
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (!bare) {
            srcRow.insert(srcRow.end(), srcEnc[i].begin(), srcEnc[i].end());
            dstRow.insert(dstRow.end(), dstEnc[i].begin(), dstEnc[i].end());
            continue;
        }
        AppendPieces(srcRow, QuoteIdent(columns_[i].sourceName), *kinds[i], false, nullables[i], true);
        AppendPieces(dstRow, QuoteIdent(columns_[i].destName), *kinds[i], false, nullables[i], true);
    }
    src_.rowExpr = Joined(srcRow);
    dst_.rowExpr = Joined(dstRow);

    keyed_ = key_.usable();
    std::vector<std::string> srcKey, dstKey;
    keyDisplay_.clear();
    for (size_t k = 0; keyed_ && k < key_.names.size(); ++k) {
        size_t i = 0;
        while (i < columns_.size() && !db::sameName(columns_[i].sourceName, key_.names[k])) ++i;
        if (i == columns_.size()) {
            keyed_ = false;  // the copy does not write that column: compare whole rows
            break;
        }
        srcKey.insert(srcKey.end(), srcEnc[i].begin(), srcEnc[i].end());
        dstKey.insert(dstKey.end(), dstEnc[i].begin(), dstEnc[i].end());
        keyDisplay_ += (keyDisplay_.empty() ? "" : ",") + DisplayExpr(QuoteIdent(key_.names[k]), *Find(srcInfo, key_.names[k]));
    }
    if (keyed_) {
        src_.keyExpr = Joined(srcKey);
        dst_.keyExpr = Joined(dstKey);
        if (key_.names.size() > 1) keyDisplay_ = "CONCAT('(',CONCAT_WS(', '," + keyDisplay_ + "),')')";
    }

    // The key's first column, for ranges: an integer on both servers, so that both put a row in
    // the same range.
    src_.rangeColumn.clear();
    dst_.rangeColumn.clear();
    rangeNullable_ = false;
    if (keyed_) {
        size_t i = 0;
        while (!db::sameName(columns_[i].sourceName, key_.names[0])) ++i;
        const ColumnInfo* s = Find(srcInfo, columns_[i].sourceName);
        const ColumnInfo* d = Find(dstInfo, columns_[i].destName);
        if (IsIntegerType(s->dataType) && IsIntegerType(d->dataType)) {
            src_.rangeColumn = QuoteIdent(columns_[i].sourceName);
            dst_.rangeColumn = QuoteIdent(columns_[i].destName);
            rangeNullable_ = s->nullable || d->nullable;
        }
    }
    src_.estimate = srcTable.estimate;
    dst_.estimate = dstTable.estimate;
    auto session = [](db::Connection& c, const TableInfo& t) {
        return "SET time_zone = " + c.literal(t.timeZone) + ", sql_mode = " + c.literal(t.sqlMode);
    };
    src_.session = session(srcConn_, srcTable);
    dst_.session = session(dstConn_, dstTable);
}

int64_t TableComparer::digest() {
    result_ = CompareResult();
    if (fetchSent_) Drain(srcConn_);
    fetchSent_ = false;
    missingKeys_.clear();
    differingKeyValues_.clear();
    neededRows_.clear();
    nextKey_ = 0;
    multisetRows_.reset();
    multisetRead_ = false;
    chunks_.clear();
    describe();
    os::pump(pump_);

    // 1. Both servers at once. Large tables that keep their row count are first asked for it:
    // counts that differ decide without a scan. A table compared in ranges asks for its key's bounds.
    const bool large = static_cast<size_t>(std::max(src_.estimate, dst_.estimate)) >= limits_.parallelRows;
    bool ranged = pool_ && limits_.workers > 0 && !src_.rangeColumn.empty() && large;
    // The count alone pays where a scan is long; on a small table it is one more round trip
    // than the digest, which gives the counts too.
    if ((countsKept_ && large) || ranged) {
        auto boundsSql = [&](const Side& s) {
            return std::string("SELECT ") + (countsKept_ && large ? "COUNT(*)" : "NULL") +
                   (ranged ? ", MIN(" + s.rangeColumn + "), MAX(" + s.rangeColumn + ")" : "") + " FROM " + table_;
        };
        auto [srcCount, dstCount] = QueryBoth(srcConn_, boundsSql(src_), dstConn_, boundsSql(dst_));
        if (ranged) ranged = planChunks(srcCount, dstCount, 1);
        if (countsKept_ && large && srcCount.rowCount() == 1 && dstCount.rowCount() == 1 &&
            Text(srcCount.value(0, 0)) != Text(dstCount.value(0, 0))) {
            result_.sourceRows = ToInt64(db::toValue(srcCount.value(0, 0)));
            digested_ = true;  // every range is read
            os::pump(pump_);
            return result_.sourceRows;
        }
    }
    if (!chunks_.empty()) {
        digestChunks();
        digested_ = true;
        os::pump(pump_);
        return result_.sourceRows;
    }
    auto digestSql = [&](const Side& s) { return "SELECT COUNT(*), " + DigestSum(s.rowExpr) + " FROM " + table_; };
    auto [srcDigest, dstDigest] = QueryBoth(srcConn_, digestSql(src_), dstConn_, digestSql(dst_));
    if (srcDigest.rowCount() != 1 || dstDigest.rowCount() != 1)
        throw db::Error(db::kErrNoField, "HY000", "no digest of " + tableName_);
    result_.sourceRows = ToInt64(db::toValue(srcDigest.value(0, 0)));
    result_.tablesEqual = Text(srcDigest.value(0, 0)) == Text(dstDigest.value(0, 0)) &&
                          srcDigest.value(0, 1) == dstDigest.value(0, 1);
    if (result_.tablesEqual) result_.present = result_.sourceRows;
    digested_ = true;
    os::pump(pump_);
    return result_.sourceRows;
}

bool TableComparer::planChunks(const db::DataPacket& srcBounds, const db::DataPacket& dstBounds, size_t column) {
    std::optional<__int128> lo, hi;
    for (const db::DataPacket* b : {&srcBounds, &dstBounds}) {
        if (b->rowCount() != 1) return false;
        auto min = Integer(b->value(0, column)), max = Integer(b->value(0, column + 1));
        if (min && (!lo || *min < *lo)) lo = min;
        if (max && (!hi || *max > *hi)) hi = max;
    }
    if (!lo || !hi) return false;  // no row with a key value on either side
    const __int128 span = *hi - *lo + 1;
    const int64_t rows = std::max(src_.estimate, dst_.estimate);
    __int128 n = (rows + static_cast<int64_t>(std::max<size_t>(limits_.chunkRows, 1)) - 1) /
                 static_cast<int64_t>(std::max<size_t>(limits_.chunkRows, 1));
    n = std::max<__int128>(n, static_cast<int64_t>(limits_.workers));
    // Where a range costs a whole scan, one range per connection.
    if (src_.scanRanges || dst_.scanRanges) n = static_cast<int64_t>(limits_.workers);
    n = std::min<__int128>({n, span, 4096});
    if (n < 2) return false;
    // Range i holds [b(i), b(i + 1)); the first is open below (and holds the NULLs), the last
    // open above, so that a row written meanwhile outside the bounds still falls in one.
    auto bound = [&](__int128 i) { return IntegerText(*lo + span * i / n); };
    auto where = [&](const Side& side, __int128 i) {
        const std::string& col = side.rangeColumn;
        std::string w;
        if (i > 0) w = col + " >= " + bound(i);
        if (i + 1 < n) w += (w.empty() ? "" : " AND ") + col + " < " + bound(i + 1);
        if (i == 0 && rangeNullable_) w = "(" + w + " OR " + col + " IS NULL)";
        return (side.scanRanges ? " USE INDEX () WHERE " : " WHERE ") + w;
    };
    for (__int128 i = 0; i < n; ++i) chunks_.push_back({where(src_, i), where(dst_, i), true, -1, false, {}});
    return true;
}

void TableComparer::digestChunks() {
    auto digestSql = [&](const Side& s, const std::string& where) {
        return "SELECT COUNT(*), " + DigestSum(s.rowExpr) + " FROM " + table_ + where;
    };
    // A range whose digests differ is read at once on the same pair (the extra connections are
    // not in the source's snapshot either way), so that digests and reads overlap.
    runParallel(chunks_.size(), [&](const ComparePool::Pair& p, size_t i) {
        Chunk& c = chunks_[i];
        auto [srcDigest, dstDigest] =
            QueryBoth(*p.src, digestSql(src_, c.srcWhere), *p.dst, digestSql(dst_, c.dstWhere));
        if (srcDigest.rowCount() != 1 || dstDigest.rowCount() != 1)
            throw db::Error(db::kErrNoField, "HY000", "no digest of " + tableName_);
        c.sourceRows = ToInt64(db::toValue(srcDigest.value(0, 0)));
        c.differs = Text(srcDigest.value(0, 0)) != Text(dstDigest.value(0, 0)) ||
                    srcDigest.value(0, 1) != dstDigest.value(0, 1);
        if (c.differs && c.sourceRows > 0) readChunk(p, c);
        if (c.differs && c.sourceRows == 0) c.read = true;  // nothing of the source to find
    });
    result_.tablesEqual = true;
    for (const Chunk& c : chunks_) {
        result_.sourceRows += c.sourceRows;
        result_.tablesEqual = result_.tablesEqual && !c.differs;
    }
    if (result_.tablesEqual) result_.present = result_.sourceRows;
}

std::vector<TableComparer::RangeRows> TableComparer::matchRows(const ComparePool::Pair& p, const std::string& srcWhere,
                                                                const std::string& dstWhere, uint64_t rows,
                                                                const std::function<void()>& tick) const {
    std::string keyList;
    for (const auto& n : key_.names) keyList += "," + QuoteIdent(n);
    const uint64_t per = std::max<size_t>(limits_.partitionRows, 1);
    const uint64_t passes = std::max<uint64_t>(1, (rows + per - 1) / per);
    std::vector<RangeRows> found(passes);
    for (uint64_t pass = 0; pass < passes; ++pass) {
        auto filter = [&](const Side& s, const std::string& where) {
            if (passes == 1) return where;
            const std::string inPass = "CRC32(" + s.keyExpr + ") % " + std::to_string(passes) + " = " + std::to_string(pass);
            return where.empty() ? " WHERE " + inPass : where + " AND " + inPass;
        };
        std::string srcSql = "SELECT " + src_.keyExpr + ", " + RowDigest(src_.rowExpr) + keyList + " FROM " + table_ +
                             filter(src_, srcWhere);
        std::string dstSql =
            "SELECT " + dst_.keyExpr + ", " + RowDigest(dst_.rowExpr) + " FROM " + table_ + filter(dst_, dstWhere);
        auto [srcRows, dstRows] = StreamBoth(*p.src, srcSql, *p.dst, dstSql);
        MatchStreams(srcRows, dstRows, limits_.namedKeys, found[pass], tick);
    }
    return found;
}

void TableComparer::readChunk(const ComparePool::Pair& p, Chunk& c) const {
    // The range's passes, as for the whole table; a range not counted is taken at its share.
    const int64_t share =
        (result_.sourceRows + static_cast<int64_t>(chunks_.size()) - 1) / static_cast<int64_t>(chunks_.size());
    c.found = matchRows(p, c.srcWhere, c.dstWhere, static_cast<uint64_t>(c.sourceRows >= 0 ? c.sourceRows : share), [] {});
    c.read = true;
}

void TableComparer::absorb(RangeRows& m) {
    ++result_.passes;
    result_.present += m.present;
    result_.differing += m.differing;
    for (auto& k : m.differingKeys)
        if (differingKeyValues_.size() < limits_.namedKeys) differingKeyValues_.push_back(std::move(k));
    result_.missing += static_cast<int64_t>(m.missing.size());
    for (auto& k : m.missing) missingKeys_.push_back(std::move(k));
}

void TableComparer::compareChunks() {
    std::vector<size_t> unread;
    for (size_t i = 0; i < chunks_.size(); ++i)
        if (chunks_[i].differs && !chunks_[i].read) unread.push_back(i);
    runParallel(unread.size(), [&](const ComparePool::Pair& p, size_t t) { readChunk(p, chunks_[unread[t]]); });
    // In the order of the ranges: the first differing keys are the lowest.
    for (Chunk& c : chunks_) {
        if (!c.differs) {
            result_.present += c.sourceRows;
            continue;
        }
        for (Matched& m : c.found) absorb(m);
    }
    os::pump(pump_);
}

void TableComparer::runParallel(size_t count, const std::function<void(const ComparePool::Pair&, size_t)>& work) {
    if (count == 0) return;
    // The main connections are one pair (they are idle meanwhile, and a stopper watches them),
    // the pool's the others.
    std::vector<ComparePool::Pair> pairs{{&srcConn_, &dstConn_}};
    const size_t extra = std::min(std::max<size_t>(limits_.workers, 1), count) - 1;
    if (extra > 0)
        for (const ComparePool::Pair& p : pool_->pairs(srcConn_, dstConn_, extra, src_.session, dst_.session))
            pairs.push_back(p);
    // Each pair begins with a task of its own (so that every link is used), then takes the next.
    std::atomic<size_t> next{pairs.size()};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable done;
    size_t running = pairs.size();
    std::exception_ptr error;
    std::vector<std::thread> threads;
    for (size_t k = 0; k < pairs.size(); ++k) {
        threads.emplace_back([&, k] {
            db::ThreadScope scope;
            const ComparePool::Pair pair = pairs[k];
            for (size_t i = k; !failed.load(std::memory_order_acquire); i = next.fetch_add(1)) {
                if (i >= count) break;
                try {
                    work(pair, i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!error) error = std::current_exception();
                    failed.store(true, std::memory_order_release);
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            --running;
            done.notify_all();
        });
    }
    // The window stays live meanwhile; a stop ends the pool's waits by shutting its links.
    bool stopped = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            done.wait_for(lock, std::chrono::milliseconds(20));
            if (running == 0) break;
            lock.unlock();
            os::pump(pump_);
            if (!stopped && (srcConn_.watch()->stopping() || dstConn_.watch()->stopping())) {
                stopped = true;
                failed.store(true, std::memory_order_release);
                for (db::Connection* c : pool_->links()) {
                    c->watch()->markStopping();
                    c->watch()->shutdownLink();
                }
            }
            lock.lock();
        }
    }
    for (auto& t : threads) t.join();
    // After a failure the pool starts afresh: a link the failure cut short, or one lost too but
    // not used since, would otherwise fail the next comparison.
    if (error || stopped) pool_->close();
    srcConn_.raiseStopped();
    dstConn_.raiseStopped();
    if (error) std::rethrow_exception(error);
}

CompareResult TableComparer::compare() {
    if (!digested_) digest();
    digested_ = false;  // a second compare() starts over
    if (result_.tablesEqual || result_.sourceRows == 0) return result_;

    // 2. The rows. A table compared whole whose digests differ is read in key ranges, several
    // at once, once it is large enough for the extra round trips to pay.
    if (chunks_.empty() && keyed_ && pool_ && limits_.workers > 1 && !src_.rangeColumn.empty() &&
        static_cast<size_t>(std::max(src_.estimate, dst_.estimate)) >= std::min(kSplitRows, limits_.parallelRows)) {
        auto boundsSql = [&](const Side& side) {
            return "SELECT MIN(" + side.rangeColumn + "), MAX(" + side.rangeColumn + ") FROM " + table_;
        };
        auto [srcBounds, dstBounds] = QueryBoth(srcConn_, boundsSql(src_), dstConn_, boundsSql(dst_));
        planChunks(srcBounds, dstBounds, 0);
    }
    if (!chunks_.empty())
        compareChunks();
    else if (keyed_)
        compareKeyed();
    else
        mergeMultiset();
    nameDiffering();
    return result_;
}

void TableComparer::compareKeyed() {
    size_t seen = 0;
    auto tick = [&] {
        if (++seen % kPumpEvery == 0) os::pump(pump_);
    };
    for (RangeRows& m : matchRows({&srcConn_, &dstConn_}, "", "", static_cast<uint64_t>(result_.sourceRows), tick)) absorb(m);
    os::pump(pump_);
}

void TableComparer::mergeMultiset() {
    std::string srcSql = "SELECT SHA1(" + src_.rowExpr + ") FROM " + table_ + " ORDER BY 1";
    std::string dstSql = "SELECT SHA1(" + dst_.rowExpr + ") FROM " + table_ + " ORDER BY 1";
    auto [srcRows, dstRows] = StreamBoth(srcConn_, srcSql, dstConn_, dstSql);
    std::vector<db::ValueView> s, d;
    bool haveS = srcRows.next(s), haveD = dstRows.next(d);
    size_t seen = 0;
    while (haveS) {
        std::string hash = Text(s[0]);
        int64_t inSource = 0, inDest = 0;
        while (haveS && Text(s[0]) == hash) {
            ++inSource;
            if (++seen % kPumpEvery == 0) os::pump(pump_);
            haveS = srcRows.next(s);
        }
        while (haveD && Text(d[0]) < hash) haveD = dstRows.next(d);
        while (haveD && Text(d[0]) == hash) {
            ++inDest;
            haveD = dstRows.next(d);
        }
        result_.present += std::min(inSource, inDest);
        if (inSource > inDest) {
            neededRows_[hash] += inSource - inDest;
            result_.missing += inSource - inDest;
        }
    }
}

std::string TableComparer::keyMatch(const std::vector<std::vector<db::Value>>& keys, size_t first, size_t count,
                                    db::Params& params) const {
    std::string w;
    for (size_t i = first; i < first + count; ++i) {
        std::string one;
        for (size_t k = 0; k < key_.names.size(); ++k) {
            std::string name = "m" + std::to_string(i - first) + "_" + std::to_string(k);
            SetKeyParam(params, name, key_, k, db::toView(keys[i][k]));
            one += (k ? " AND " : "") + QuoteIdent(key_.names[k]) + " = :" + name;
        }
        w += (w.empty() ? "(" : " OR (") + one + ")";
    }
    return w;
}

void TableComparer::nameDiffering() {
    if (differingKeyValues_.empty()) return;
    db::Params params;
    std::string sql = "SELECT " + keyDisplay_ + " FROM " + table_ + " WHERE " +
                      keyMatch(differingKeyValues_, 0, differingKeyValues_.size(), params) + KeyOrder(key_);
    db::DataPacket shown = srcConn_.query(sql, params);
    for (size_t i = 0; i < shown.rowCount(); ++i) result_.differingKeys.push_back(Text(shown.value(i, 0)));
}

bool TableComparer::nextMissing(const std::string& selectList, db::DataPacket& rows) {
    rows = db::DataPacket();
    if (keyed_) {
        // Each batch's query is sent before the batch before it is written, so that the source
        // reads the next rows while the destination writes these.
        auto sendNext = [&] {
            if (nextKey_ >= missingKeys_.size()) return false;
            size_t n = std::min(std::max<size_t>(limits_.fetchKeys, 1), missingKeys_.size() - nextKey_);
            db::Params params;
            std::string sql =
                "SELECT " + selectList + " FROM " + table_ + " WHERE " + keyMatch(missingKeys_, nextKey_, n, params);
            nextKey_ += n;
            srcConn_.send(srcConn_.bindParams(sql, params));
            fetchSent_ = true;
            return true;
        };
        while (fetchSent_ || sendNext()) {
            fetchSent_ = false;
            rows = srcConn_.receive();
            sendNext();
            if (rows.rowCount() > 0) return true;  // none when another writer removed them meanwhile
        }
        return false;
    }
    if (multisetRead_ || neededRows_.empty()) return false;
    if (!multisetRows_)
        multisetRows_.emplace(
            srcConn_.openStreaming("SELECT " + selectList + ", SHA1(" + src_.rowExpr + ") FROM " + table_));
    std::vector<db::FieldInfo> fields = multisetRows_->fields();
    fields.pop_back();
    rows = db::DataPacket(fields);
    std::vector<db::ValueView> v;
    size_t seen = 0;
    // A batch at a time; the stream stays open meanwhile (the rows are written on the other link).
    while (rows.rowCount() < limits_.fetchKeys * 10 && rows.byteSize() < (16u << 20)) {
        if (!multisetRows_->next(v)) {
            multisetRows_.reset();
            multisetRead_ = true;
            break;
        }
        if (++seen % kPumpEvery == 0) os::pump(pump_);
        auto it = neededRows_.find(Text(v.back()));
        if (it == neededRows_.end() || it->second == 0) continue;
        --it->second;
        rows.appendRow(std::span<const db::ValueView>(v.data(), v.size() - 1));
    }
    return rows.rowCount() > 0;
}

}  // namespace orv
