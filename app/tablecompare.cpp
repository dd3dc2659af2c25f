#include "app/tablecompare.h"

#include "app/dbtables.h"

#include <algorithm>
#include <optional>
#include <string_view>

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

std::vector<ColumnInfo> ReadColumnInfo(db::Connection& conn, const std::string& tableName) {
    db::Params p;
    p.set("ftable", tableName);
    db::DataPacket rows = conn.query(
        "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME, IS_NULLABLE, TABLE_NAME FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :ftable ORDER BY ORDINAL_POSITION",
        p);
    std::vector<ColumnInfo> out;
    for (size_t r = 0; r < rows.rowCount(); ++r) {
        auto table = rows.value(r, 4);
        if (!table || *table != tableName) continue;  // the catalogue compares names without case
        ColumnInfo c;
        c.name = db::toValue(rows.value(r, 0)).value_or("");
        c.dataType = Lower(db::toValue(rows.value(r, 1)).value_or(""));
        c.charset = db::toValue(rows.value(r, 2));
        auto nullable = rows.value(r, 3);
        c.nullable = !nullable || *nullable != "NO";
        out.push_back(std::move(c));
    }
    return out;
}

const ColumnInfo* Find(const std::vector<ColumnInfo>& cols, std::string_view name) {
    for (const auto& c : cols)
        if (db::sameName(c.name, name)) return &c;
    return nullptr;
}

bool IsIn(std::string_view t, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), t) != list.end();
}

// The encoding of one column's value on one side (see the header). `kind` comes from the source
// so that both sides use the same form; `convert` when the two columns' character sets differ.
std::string ValueExpr(const std::string& quoted, const ColumnInfo& kind, bool convert, bool nullable) {
    const std::string& t = kind.dataType;
    std::string e;
    if (IsIn(t, {"tinyint", "smallint", "mediumint", "int", "integer", "bigint", "decimal", "numeric", "date",
                 "datetime", "time", "year", "timestamp"})) {
        e = quoted;
    } else if (IsIn(t, {"float", "double", "real", "double precision"})) {
        e = "CAST(" + quoted + " AS DOUBLE)";
    } else if (t == "bit") {
        e = "HEX(" + quoted + ")";
    } else {
        std::string bytes = convert ? "CAST(CONVERT(" + quoted + " USING utf8mb4) AS BINARY)"
                                    : "CAST(" + quoted + " AS BINARY)";
        if (IsIn(t, {"char", "varchar", "binary", "varbinary", "enum", "set"}))
            e = "CONCAT(LENGTH(" + bytes + "),':'," + bytes + ")";
        else
            e = "MD5(" + bytes + ")";  // long text, blobs, JSON, geometry and the rest
    }
    return nullable ? "IFNULL(" + e + ",'N')" : e;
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
    std::vector<ColumnInfo> srcInfo = ReadColumnInfo(srcConn_, tableName_);
    std::vector<ColumnInfo> dstInfo = ReadColumnInfo(dstConn_, tableName_);
    std::string srcRow, dstRow;
    std::vector<std::string> srcEnc, dstEnc;  // per column, for the key
    for (const Column& c : columns_) {
        const ColumnInfo* s = Find(srcInfo, c.sourceName);
        const ColumnInfo* d = Find(dstInfo, c.destName);
        if (!s || !d) throw db::Error(db::kErrNoField, "HY000", "Field '" + c.sourceName + "' not found");
        bool convert = s->charset != d->charset;
        bool nullable = s->nullable || d->nullable;
        srcEnc.push_back(ValueExpr(QuoteIdent(c.sourceName), *s, convert, nullable));
        dstEnc.push_back(ValueExpr(QuoteIdent(c.destName), *s, convert, nullable));
        srcRow += (srcRow.empty() ? "" : ",") + srcEnc.back();
        dstRow += (dstRow.empty() ? "" : ",") + dstEnc.back();
    }
    // No column in common: every row reads alike, and the counts decide.
    src_.rowExpr = srcRow.empty() ? "CAST('' AS BINARY)" : "CAST(CONCAT_WS(','," + srcRow + ") AS BINARY)";
    dst_.rowExpr = dstRow.empty() ? "CAST('' AS BINARY)" : "CAST(CONCAT_WS(','," + dstRow + ") AS BINARY)";

    keyed_ = key_.usable();
    std::string srcKey, dstKey;
    keyDisplay_.clear();
    for (size_t k = 0; keyed_ && k < key_.names.size(); ++k) {
        size_t i = 0;
        while (i < columns_.size() && !db::sameName(columns_[i].sourceName, key_.names[k])) ++i;
        if (i == columns_.size()) {
            keyed_ = false;  // the copy does not write that column: compare whole rows
            break;
        }
        srcKey += (srcKey.empty() ? "" : ",") + srcEnc[i];
        dstKey += (dstKey.empty() ? "" : ",") + dstEnc[i];
        keyDisplay_ += (keyDisplay_.empty() ? "" : ",") + DisplayExpr(QuoteIdent(key_.names[k]), *Find(srcInfo, key_.names[k]));
    }
    if (keyed_) {
        src_.keyExpr = "CAST(CONCAT_WS(','," + srcKey + ") AS BINARY)";
        dst_.keyExpr = "CAST(CONCAT_WS(','," + dstKey + ") AS BINARY)";
        if (key_.names.size() > 1) keyDisplay_ = "CONCAT('(',CONCAT_WS(', '," + keyDisplay_ + "),')')";
    }
}

std::string TableComparer::chunkExpr(const Side& s) const {
    if (chunkCount_ <= 1) return "0";
    return "CRC32(" + (keyed_ ? s.keyExpr : s.rowExpr) + ") % " + std::to_string(chunkCount_);
}

std::string TableComparer::chunkFilter(const Side& s) const {
    if (chunkCount_ <= 1 || differingChunks_.size() >= chunkCount_) return "";
    std::string in;
    for (uint64_t c : differingChunks_) in += (in.empty() ? "" : ",") + std::to_string(c);
    return " WHERE " + chunkExpr(s) + " IN (" + in + ")";
}

CompareResult TableComparer::compare(int64_t expectedRows) {
    CompareResult r;
    describe();
    os::pump(pump_);

    uint64_t rows = static_cast<uint64_t>(std::max<int64_t>(expectedRows, 1));
    size_t per = std::max<size_t>(limits_.chunkRows, 1);
    chunkCount_ = std::clamp<uint64_t>((rows + per - 1) / per, 1, std::max<size_t>(limits_.maxChunks, 1));

    // 1. Digests of every chunk, both servers at once.
    auto digestSql = [&](const Side& s) {
        std::string sql = "SELECT " + chunkExpr(s) + ", COUNT(*), SUM(CRC32(" + s.rowExpr + ")) FROM " + table_;
        if (chunkCount_ > 1) sql += " GROUP BY 1 ORDER BY NULL";  // no sort of the groups
        return sql;
    };
    auto [srcDigests, dstDigests] = QueryBoth(srcConn_, digestSql(src_), dstConn_, digestSql(dst_));
    std::map<std::string, std::pair<std::string, std::string>> dstByChunk;
    for (size_t i = 0; i < dstDigests.rowCount(); ++i)
        dstByChunk[Text(dstDigests.value(i, 0))] = {Text(dstDigests.value(i, 1)), Text(dstDigests.value(i, 2))};
    differingChunks_.clear();
    for (size_t i = 0; i < srcDigests.rowCount(); ++i) {
        std::string chunk = Text(srcDigests.value(i, 0));
        std::string count = Text(srcDigests.value(i, 1));
        int64_t n = ToInt64(db::toValue(srcDigests.value(i, 1)));
        if (n == 0) continue;
        r.sourceRows += n;
        ++r.chunks;
        auto it = dstByChunk.find(chunk);
        if (it != dstByChunk.end() && it->second.first == count && it->second.second == Text(srcDigests.value(i, 2))) {
            r.present += n;
            continue;
        }
        ++r.chunksDiffering;
        differingChunks_.push_back(static_cast<uint64_t>(ToInt64(db::toValue(srcDigests.value(i, 0)))));
    }
    os::pump(pump_);
    if (differingChunks_.empty()) return r;

    // 2. The rows of the chunks that differ.
    if (keyed_)
        mergeKeyed(r);
    else
        mergeMultiset(r);
    nameDiffering(r);
    return r;
}

void TableComparer::mergeKeyed(CompareResult& r) {
    std::string keyList;
    for (const auto& n : key_.names) keyList += "," + QuoteIdent(n);
    std::string srcSql = "SELECT " + src_.keyExpr + ", CRC32(" + src_.rowExpr + ")" + keyList + " FROM " + table_ +
                         chunkFilter(src_) + " ORDER BY 1";
    std::string dstSql =
        "SELECT " + dst_.keyExpr + ", CRC32(" + dst_.rowExpr + ") FROM " + table_ + chunkFilter(dst_) + " ORDER BY 1";
    auto [srcRows, dstRows] = StreamBoth(srcConn_, srcSql, dstConn_, dstSql);

    std::vector<db::ValueView> s, d;
    bool haveS = srcRows.next(s), haveD = dstRows.next(d);
    std::string dKey, dHash;
    if (haveD) dKey = Text(d[0]), dHash = Text(d[1]);
    auto keyValues = [&] {
        std::vector<db::Value> k;
        for (size_t i = 2; i < s.size(); ++i) k.push_back(db::toValue(s[i]));
        return k;
    };
    size_t seen = 0;
    while (haveS) {
        if (++seen % kPumpEvery == 0) os::pump(pump_);
        std::string_view sKey = s[0] ? *s[0] : std::string_view();
        while (haveD && std::string_view(dKey) < sKey) {
            haveD = dstRows.next(d);
            if (haveD) dKey = Text(d[0]), dHash = Text(d[1]);
        }
        if (haveD && std::string_view(dKey) == sKey) {
            ++r.present;
            if (Text(s[1]) != dHash) {
                ++r.differing;
                if (differingKeyValues_.size() < limits_.namedKeys) differingKeyValues_.push_back(keyValues());
            }
        } else {
            ++r.missing;
            missingKeys_.push_back(keyValues());
        }
        haveS = srcRows.next(s);
    }
}

void TableComparer::mergeMultiset(CompareResult& r) {
    std::string srcSql = "SELECT MD5(" + src_.rowExpr + ") FROM " + table_ + chunkFilter(src_) + " ORDER BY 1";
    std::string dstSql = "SELECT MD5(" + dst_.rowExpr + ") FROM " + table_ + chunkFilter(dst_) + " ORDER BY 1";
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
        r.present += std::min(inSource, inDest);
        if (inSource > inDest) {
            neededRows_[hash] += inSource - inDest;
            r.missing += inSource - inDest;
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

void TableComparer::nameDiffering(CompareResult& r) {
    if (differingKeyValues_.empty()) return;
    db::Params params;
    std::string sql = "SELECT " + keyDisplay_ + " FROM " + table_ + " WHERE " +
                      keyMatch(differingKeyValues_, 0, differingKeyValues_.size(), params) + KeyOrder(key_);
    db::DataPacket shown = srcConn_.query(sql, params);
    for (size_t i = 0; i < shown.rowCount(); ++i) r.differingKeys.push_back(Text(shown.value(i, 0)));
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
        multisetRows_.emplace(srcConn_.openStreaming("SELECT " + selectList + ", MD5(" + src_.rowExpr + ") FROM " +
                                                     table_ + chunkFilter(src_)));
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
