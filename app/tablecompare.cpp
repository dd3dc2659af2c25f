#include "app/tablecompare.h"

#include "app/dbtables.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace orv {

using namespace copydetail;

namespace {

constexpr size_t kPumpEvery = 4096;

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

// The columns of a table and its engine, in one answer: the engine's row (ordinal 0) first.
std::string ColumnInfoSql(db::Connection& conn, const std::string& tableName) {
    db::Params p;
    p.set("ftable", tableName);
    return conn.bindParams(
        "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME, IS_NULLABLE, TABLE_NAME, ORDINAL_POSITION "
        "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :ftable "
        "UNION ALL SELECT ENGINE, NULL, NULL, NULL, TABLE_NAME, 0 "
        "FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :ftable "
        "ORDER BY 6",
        p);
}

struct TableInfo {
    std::string engine;  // upper case
    std::vector<ColumnInfo> columns;
};

TableInfo ParseColumnInfo(const db::DataPacket& rows, const std::string& tableName) {
    TableInfo out;
    for (size_t r = 0; r < rows.rowCount(); ++r) {
        auto table = rows.value(r, 4);
        if (!table || *table != tableName) continue;  // the catalogue compares names without case
        auto position = rows.value(r, 5);
        if (position && *position == "0") {
            out.engine = db::toValue(rows.value(r, 0)).value_or("");
            for (char& c : out.engine)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            continue;
        }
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
                  bool nullable) {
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
            out.push_back(bytes);
        } else {
            out.push_back(orNull("MD5(" + bytes + ")"));  // long text, blobs, JSON, geometry and the rest
        }
    }
}

std::string Joined(const std::vector<std::string>& pieces) {
    // Every piece is binary or a number, so the result is binary: no byte is converted. No piece:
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

// A row's CRC32 as the server wrote it; kNoHash when it wrote none (equal to no other).
constexpr uint64_t kNoHash = uint64_t(1) << 32;
uint64_t RowHash(db::ValueView v) {
    uint32_t h = 0;
    if (!v) return kNoHash;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), h);
    return ec == std::errc() && end == v->data() + v->size() ? h : kNoHash;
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

TableComparer::TableComparer(db::Connection& src, db::Connection& dst, const std::string& tableName,
                             std::vector<Column> columns, const RangeKey& key, os::Pump pump, CompareLimits limits)
    : srcConn_(src),
      dstConn_(dst),
      tableName_(tableName),
      table_(QuoteIdent(tableName)),
      columns_(std::move(columns)),
      key_(key),
      pump_(std::move(pump)),
      limits_(limits) {
    src_.conn = &srcConn_;
    dst_.conn = &dstConn_;
}

void TableComparer::describe() {
    auto [srcRows, dstRows] =
        QueryBoth(srcConn_, ColumnInfoSql(srcConn_, tableName_), dstConn_, ColumnInfoSql(dstConn_, tableName_));
    TableInfo srcTable = ParseColumnInfo(srcRows, tableName_), dstTable = ParseColumnInfo(dstRows, tableName_);
    const std::vector<ColumnInfo>& srcInfo = srcTable.columns;
    const std::vector<ColumnInfo>& dstInfo = dstTable.columns;
    countsKept_ = KeepsRowCount(srcTable.engine) && KeepsRowCount(dstTable.engine);
    std::vector<std::string> srcRow, dstRow;
    std::vector<std::vector<std::string>> srcEnc, dstEnc;  // per column, for the key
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
        srcRow.insert(srcRow.end(), srcEnc.back().begin(), srcEnc.back().end());
        dstRow.insert(dstRow.end(), dstEnc.back().begin(), dstEnc.back().end());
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
}

int64_t TableComparer::digest() {
    result_ = CompareResult();
    missingKeys_.clear();
    differingKeyValues_.clear();
    neededRows_.clear();
    nextKey_ = 0;
    multisetRows_.reset();
    multisetRead_ = false;
    describe();
    os::pump(pump_);

    // 1. Both servers at once, one scan each. Tables that keep their row count are first asked
    // for it: counts that differ decide without a scan.
    if (countsKept_) {
        const std::string countSql = "SELECT COUNT(*) FROM " + table_;
        auto [srcCount, dstCount] = QueryBoth(srcConn_, countSql, dstConn_, countSql);
        if (srcCount.rowCount() == 1 && dstCount.rowCount() == 1 &&
            Text(srcCount.value(0, 0)) != Text(dstCount.value(0, 0))) {
            result_.sourceRows = ToInt64(db::toValue(srcCount.value(0, 0)));
            digested_ = true;
            os::pump(pump_);
            return result_.sourceRows;
        }
    }
    auto digestSql = [&](const Side& s) {
        std::string term = keyed_ ? "(CRC32(" + s.keyExpr + ") | 1) * CRC32(" + s.rowExpr + ")"
                                  : "CAST(CONV(LEFT(MD5(" + s.rowExpr + "),16),16,10) AS UNSIGNED)";
        return "SELECT COUNT(*), SUM(" + term + ") FROM " + table_;
    };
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

CompareResult TableComparer::compare() {
    if (!digested_) digest();
    digested_ = false;  // a second compare() starts over
    if (result_.tablesEqual || result_.sourceRows == 0) return result_;

    // 2. The rows.
    if (keyed_)
        compareKeyed();
    else
        mergeMultiset();
    nameDiffering();
    return result_;
}

void TableComparer::compareKeyed() {
    std::string keyList;
    for (const auto& n : key_.names) keyList += "," + QuoteIdent(n);
    const uint64_t per = std::max<size_t>(limits_.partitionRows, 1);
    const uint64_t passes = std::max<uint64_t>(1, (static_cast<uint64_t>(result_.sourceRows) + per - 1) / per);
    auto passFilter = [&](const Side& s, uint64_t p) {
        if (passes == 1) return std::string();
        return " WHERE CRC32(" + s.keyExpr + ") % " + std::to_string(passes) + " = " + std::to_string(p);
    };
    struct SourceRow {
        uint64_t hash;
        std::vector<db::Value> key;
    };
    auto keyValues = [](const std::vector<db::ValueView>& v) {
        std::vector<db::Value> k;
        for (size_t i = 2; i < v.size(); ++i) k.push_back(db::toValue(v[i]));
        return k;
    };
    auto matched = [&](uint64_t sourceHash, uint64_t destHash, const std::function<std::vector<db::Value>()>& key) {
        ++result_.present;
        if (sourceHash == destHash && sourceHash != kNoHash) return;
        ++result_.differing;
        if (differingKeyValues_.size() < limits_.namedKeys) differingKeyValues_.push_back(key());
    };
    size_t seen = 0;
    for (uint64_t p = 0; p < passes; ++p) {
        ++result_.passes;
        std::string srcSql =
            "SELECT " + src_.keyExpr + ", CRC32(" + src_.rowExpr + ")" + keyList + " FROM " + table_ + passFilter(src_, p);
        std::string dstSql = "SELECT " + dst_.keyExpr + ", CRC32(" + dst_.rowExpr + ") FROM " + table_ + passFilter(dst_, p);
        auto [srcRows, dstRows] = StreamBoth(srcConn_, srcSql, dstConn_, dstSql);

        // Both streams are read side by side, so that neither server waits for the other. They
        // mostly come in the same order (the order of the key, or of the inserts that made both
        // tables), so a row is matched with the other side's current row at once; only rows out
        // of step wait, by key, for their partner.
        PendingRows<SourceRow> waitingS;
        PendingRows<uint64_t> waitingD;
        std::vector<db::ValueView> s, d;
        bool haveS = srcRows.next(s), haveD = dstRows.next(d);
        auto key = [](const std::vector<db::ValueView>& v) { return v[0] ? *v[0] : std::string_view(); };
        auto tick = [&] {
            if (++seen % kPumpEvery == 0) os::pump(pump_);
        };
        while (haveS && haveD) {
            tick();
            std::string_view sk = key(s), dk = key(d);
            if (sk == dk) {
                matched(RowHash(s[1]), RowHash(d[1]), [&] { return keyValues(s); });
                haveS = srcRows.next(s);
                haveD = dstRows.next(d);
            } else if (uint64_t* dh = waitingD.find(sk)) {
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
            if (uint64_t* dh = waitingD.find(sk)) {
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
        waitingS.forEachLeft([&](SourceRow& r) {
            ++result_.missing;
            missingKeys_.push_back(std::move(r.key));
        });
        os::pump(pump_);
    }
}

void TableComparer::mergeMultiset() {
    std::string srcSql = "SELECT MD5(" + src_.rowExpr + ") FROM " + table_ + " ORDER BY 1";
    std::string dstSql = "SELECT MD5(" + dst_.rowExpr + ") FROM " + table_ + " ORDER BY 1";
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
        while (nextKey_ < missingKeys_.size()) {
            size_t n = std::min(std::max<size_t>(limits_.fetchKeys, 1), missingKeys_.size() - nextKey_);
            db::Params params;
            std::string sql =
                "SELECT " + selectList + " FROM " + table_ + " WHERE " + keyMatch(missingKeys_, nextKey_, n, params);
            nextKey_ += n;
            rows = srcConn_.query(sql, params);
            if (rows.rowCount() > 0) return true;  // none when another writer removed them meanwhile
        }
        return false;
    }
    if (multisetRead_ || neededRows_.empty()) return false;
    if (!multisetRows_)
        multisetRows_.emplace(
            srcConn_.openStreaming("SELECT " + selectList + ", MD5(" + src_.rowExpr + ") FROM " + table_));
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
