/*
 * Copies table rows from one connection to another in chunks of bounded size. FindRangeKey picks a
 * unique key with no NULL columns, and ChunkReader pages through the source by that key,
 * remembering the last key read; with no usable key it pages by LIMIT offset. TableScan instead
 * streams a single SELECT and cuts it into batches, and ReadAhead runs a BatchSource on its own
 * thread, keeping up to depth batches queued. RowWriter queues the rows and flushes them as
 * multi-row prepared INSERTs, falling back to one row at a time and counting the rows the server
 * refuses.
 */
#include "app/tablecopy_rows.h"

#include "app/dbtables.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace orv::copydetail {
namespace {

// Cap on the placeholders in one INSERT. maxRows_ keeps rows times columns within it, so 10
// columns allow at most 6553 rows per batch.
constexpr size_t kMaxPlaceholders = 65535;
constexpr size_t kValueOverhead = 16;  // bytes counted per value beside its data

// Only blob fields are sized per row by a query; all other fields are sized by their declared
// length.
bool IsLongField(const db::FieldInfo& f) { return f.isBlob(); }

// A NULL value counts only the overhead: a 5-byte value counts 21 bytes, and a NULL counts 16.
size_t ViewBytes(const db::ValueView& v) { return (v ? v->size() : 0) + kValueOverhead; }

// How a key column's value travels in "key > value", or nothing when the text of the value does
// not compare on the server exactly like the stored value. Text travels as its bytes marked with
// the set they arrived in (`charset`).
std::optional<db::ParamKind> RangeKind(db::Connection& conn, const db::FieldInfo& f, std::string& charset) {
    // Cleared first, so every kind other than charset-tagged text leaves it empty, which is how
    // SetKeyParam chooses between set and setText.
    charset.clear();
    if (f.isBit() || f.isFloat() || f.isDecimal() || f.isBlob()) return std::nullopt;
    if (f.type == db::kTypeEnum || f.type == db::kTypeSet || (f.flags & (db::kFlagEnum | db::kFlagSet)))
        return std::nullopt;
    // Integer types compare numerically, so they travel as Integer.
    if (f.isInteger()) return db::ParamKind::Integer;
    switch (f.type) {
        case db::kTypeDate:
        case db::kTypeNewDate:
        case db::kTypeDateTime:
        case db::kTypeTime:
            return db::ParamKind::String;
        case db::kTypeVarchar:
        case db::kTypeVarString:
        case db::kTypeString: {
            // Binary strings compare byte by byte, so they travel as raw bytes with no charset.
            if (f.isBinary()) return db::ParamKind::Binary;
            db::ValueForm form = db::valueFormFor(conn, f);
            if (form.placeholder == "?") return std::nullopt;  // the set is not known
            // A non-empty charset makes SetKeyParam send the bytes as text in that set.
            charset = conn.charsetOfCollation(f.charsetNr);
            return db::ParamKind::Binary;
        }
        default:
            return std::nullopt;  // TIMESTAMP (local time repeats), geometry, ...
    }
}

// A negative index, as returned for a missing optional column, and a NULL value both read as an
// empty string.
std::string Text(const db::DataPacket& p, size_t row, int col) {
    if (col < 0) return {};
    auto v = p.value(row, static_cast<size_t>(col));
    return v ? std::string(*v) : std::string();
}

}  // namespace

// Compares through db::sameName and returns the first match, or -1 when no field has that name.
int FieldIndex(const std::vector<db::FieldInfo>& fields, std::string_view name) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (db::sameName(fields[i].name, name)) return static_cast<int>(i);
    return -1;
}

// Tells a refusal of the statement's data, which is counted and skipped, from a fault that must
// propagate. Link errors and the listed connection-level codes are faults. Any other code counts
// as a refusal only if it lies in 1000–1999 or 3000–8999, so 1062 is a refusal and 2013 is not.
bool IsRowRefusal(const db::Error& e) {
    int c = e.code();
    if (e.linkError()) return false;
    switch (c) {
        case 1040:  // too many connections
        case 1053:  // server shutdown
        case 1152:  // aborted connection
        case 1153:  // packet bigger than max_allowed_packet: the server drops the link
        case 1184:  // aborted new connection
        case 1317:  // query interrupted
        case 1927:  // connection killed
            return false;
        default:
            break;
    }
    return (c >= 1000 && c < 2000) || (c >= 3000 && c < 9000);
}

// Returns the first cell of the first row, or nothing when the result has no rows or no columns.
db::Value Scalar(db::Connection& conn, const std::string& sql, const db::Params* params) {
    db::DataPacket p = params ? conn.query(sql, *params) : conn.query(sql);
    if (p.rowCount() == 0 || p.fieldCount() == 0) return std::nullopt;
    return db::toValue(p.value(0, 0));
}

// NULL and empty text give 0. strtoll reads only the leading digits, so "42abc" gives 42 and
// non-numeric text gives 0.
int64_t ToInt64(const db::Value& v) {
    if (!v || v->empty()) return 0;
    return std::strtoll(v->c_str(), nullptr, 10);
}

RangeKey FindRangeKey(db::Connection& conn, const std::string& quotedTable, const std::vector<db::FieldInfo>& fields,
                      const std::string& onlyColumn) {
    return FindRangeKey(conn, conn.query("SHOW KEYS FROM " + quotedTable), fields, onlyColumn);
}

RangeKey FindRangeKey(db::Connection& conn, const db::DataPacket& keys, const std::vector<db::FieldInfo>& fields,
                      const std::string& onlyColumn) {
    // Stays not usable when SHOW KEYS lacks a required column.
    RangeKey best;
    int cNonUnique = keys.fieldIndex("Non_unique"), cName = keys.fieldIndex("Key_name"),
        cColumn = keys.fieldIndex("Column_name"), cNull = keys.fieldIndex("Null");
    // The Null column is optional: when it is absent, Text returns "" and every key column counts
    // as NOT NULL.
    if (cNonUnique < 0 || cName < 0 || cColumn < 0) return best;

    // The rows come grouped by key, columns in key order.
    struct Candidate {
        std::string name;
        RangeKey key;
        bool ok = true;
    };
    // A new candidate starts whenever Key_name differs from the previous unique row, so this
    // relies on the rows being grouped by key.
    std::vector<Candidate> candidates;
    for (size_t r = 0; r < keys.rowCount(); ++r) {
        // Only unique keys can order rows without ties.
        if (Text(keys, r, cNonUnique) != "0") continue;
        std::string keyName = Text(keys, r, cName);
        if (candidates.empty() || candidates.back().name != keyName) candidates.push_back({keyName, {}, true});
        Candidate& c = candidates.back();
        c.key.index = keyName;
        std::string column = Text(keys, r, cColumn);
        int fi = FieldIndex(fields, column);
        std::optional<db::ParamKind> kind;
        std::string charset;
        if (fi >= 0) kind = RangeKind(conn, fields[static_cast<size_t>(fi)], charset);
        // One unusable column spoils the whole key, but the loop keeps reading its remaining rows
        // so they are not taken for a new key.
        if (fi < 0 || !kind || Text(keys, r, cNull) == "YES") {
            c.ok = false;
            continue;
        }
        c.key.fields.push_back(static_cast<size_t>(fi));
        c.key.names.push_back(fields[static_cast<size_t>(fi)].name);
        c.key.kinds.push_back(*kind);
        c.key.charsets.push_back(charset);
    }
    for (auto& c : candidates) {
        if (!c.ok || c.key.fields.empty()) continue;
        // With onlyColumn set, only a single-column key on that column qualifies.
        if (!onlyColumn.empty() && (c.key.fields.size() != 1 || !db::sameName(c.key.names[0], onlyColumn)))
            continue;
        // A qualifying PRIMARY key wins at once. Otherwise the key with the fewest columns wins,
        // and the strict < keeps the first one on ties: given u1(a,b) and u2(c), u2 is chosen.
        if (c.name == "PRIMARY") return c.key;
        if (!best.usable() || c.key.fields.size() < best.fields.size()) best = c.key;
    }
    return best;
}

// Builds a lexicographic "after the last row" predicate. For key (a,b) it gives WHERE (a > :ck0)
// OR (a = :ck0 AND b > :ck1), matching only the rows that follow the last one in key order.
std::string RangeWhere(const RangeKey& key) {
    std::string w = " WHERE ";
    for (size_t i = 0; i < key.names.size(); ++i) {
        if (i) w += " OR ";
        w += "(";
        for (size_t j = 0; j < i; ++j) w += QuoteIdent(key.names[j]) + " = :ck" + std::to_string(j) + " AND ";
        w += QuoteIdent(key.names[i]) + " > :ck" + std::to_string(i) + ")";
    }
    return w;
}

void SetKeyParam(db::Params& params, const std::string& name, const RangeKey& key, size_t part, db::ValueView value) {
    if (key.kinds[part] == db::ParamKind::Binary && !key.charsets[part].empty())
        params.setText(name, db::toValue(value), key.charsets[part]);
    else
        params.set(name, db::toValue(value), key.kinds[part]);
}

// lastRow is indexed by key part, not by field position, and must hold at least key.fields.size()
// views.
db::Params RangeParams(const RangeKey& key, std::span<const db::ValueView> lastRow) {
    db::Params p;
    for (size_t i = 0; i < key.fields.size(); ++i) SetKeyParam(p, "ck" + std::to_string(i), key, i, lastRow[i]);
    return p;
}

SourceColumns ReadSourceColumns(db::Connection& conn, const std::string& quotedTable) {
    return ReadSourceColumns(conn, quotedTable, conn.query("SHOW COLUMNS FROM " + quotedTable));
}

// FLOAT columns are selected as CAST(... AS DOUBLE) under their own name. If the Type column is
// missing, type reads as "" and no column is cast.
SourceColumns ReadSourceColumns(db::Connection& conn, const std::string& quotedTable, const db::DataPacket& shown) {
    SourceColumns out;
    int cField = shown.fieldIndex("Field"), cType = shown.fieldIndex("Type");
    if (cField < 0) throw db::Error(db::kErrNoField, "HY000", "Field 'Field' not found");
    for (size_t r = 0; r < shown.rowCount(); ++r) {
        std::string name = Text(shown, r, cField);
        std::string type = Text(shown, r, cType);
        if (!out.selectList.empty()) out.selectList += ",";
        if (type.rfind("float", 0) == 0)
            out.selectList += "CAST(" + QuoteIdent(name) + " AS DOUBLE) AS " + QuoteIdent(name);
        else
            out.selectList += QuoteIdent(name);
    }
    if (out.selectList.empty()) out.selectList = "*";
    // A LIMIT 0 query returns the field metadata of the exact select list, casts included, without
    // any rows.
    out.fields = conn.query("SELECT " + out.selectList + " FROM " + quotedTable + " LIMIT 0").fields();
    return out;
}

int DestColumns::find(std::string_view name) const {
    for (size_t i = 0; i < names.size(); ++i)
        if (db::sameName(names[i], name)) return static_cast<int>(i);
    return -1;
}

DestColumns ReadDestColumns(db::Connection& conn, const std::string& quotedTable) {
    return DestColumnsFrom(conn.query("SHOW COLUMNS FROM " + quotedTable));
}

DestColumns DestColumnsFrom(const db::DataPacket& shown) {
    DestColumns out;
    // Extra is optional: when it is absent, no column is marked generated.
    int cField = shown.fieldIndex("Field"), cExtra = shown.fieldIndex("Extra");
    if (cField < 0) throw db::Error(db::kErrNoField, "HY000", "Field 'Field' not found");
    for (size_t r = 0; r < shown.rowCount(); ++r) {
        std::string extra = Text(shown, r, cExtra);
        // ASCII upper-casing makes the keyword search below case-insensitive.
        for (char& c : extra)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        bool generated = extra.find("GENERATED") != std::string::npos || extra.find("VIRTUAL") != std::string::npos ||
                         extra.find("PERSISTENT") != std::string::npos;
        // names and generated are parallel vectors, one entry per shown column.
        out.names.push_back(Text(shown, r, cField));
        out.generated.push_back(generated);
    }
    return out;
}

// Forces the chosen key's index so that the ORDER BY and the range predicate both follow it.
std::string KeyIndexHint(const RangeKey& key) { return " FORCE INDEX (" + QuoteIdent(key.index) + ")"; }

// Lists the columns in the same order as RangeWhere, which keyset paging needs.
std::string KeyOrder(const RangeKey& key) {
    std::string o = " ORDER BY ";
    for (size_t i = 0; i < key.names.size(); ++i) {
        if (i) o += ",";
        o += QuoteIdent(key.names[i]);
    }
    return o;
}

// ---------------------------------------------------------------------------------------------

ChunkReader::ChunkReader(db::Connection& conn, std::string quotedTable, std::string selectList,
                         std::vector<db::FieldInfo> fields, RangeKey key, const CopyLimits& limits)
    : conn_(conn),
      table_(std::move(quotedTable)),
      selectList_(std::move(selectList)),
      fields_(std::move(fields)),
      key_(std::move(key)),
      limits_(limits) {
    // Blob columns add a per-row SQL length term to sizeExpr_, while other columns add their
    // declared length plus overhead to fixedRowBytes_. An INT of length 11 and a VARCHAR of length
    // 200 give 11+16+200+16 = 243.
    for (const auto& f : fields_) {
        if (IsLongField(f)) {
            hasLong_ = true;
            if (!sizeExpr_.empty()) sizeExpr_ += "+";
            // Text may grow on its way to the link's character set: count four bytes per byte.
            sizeExpr_ += "COALESCE(LENGTH(" + QuoteIdent(f.name) + "),0)" + (f.isBinary() ? "" : "*4");
        } else {
            fixedRowBytes_ += f.length + kValueOverhead;
        }
    }
    // Kept at 1 or more, since planRows divides by it.
    fixedRowBytes_ = std::max<size_t>(fixedRowBytes_, 1);
}

// Serves both the size probe and the real read. Both use the same predicate, order and LIMIT, so
// they cover the same rows if the table does not change in between. The first call has no WHERE
// clause because lastKey_ is still empty.
db::DataPacket ChunkReader::readAhead(const std::string& columns, size_t rows) {
    std::string sql = "SELECT " + columns + " FROM " + table_;
    if (!key_.usable()) {
        sql += " LIMIT " + std::to_string(offset_) + "," + std::to_string(rows);
        return conn_.query(sql);
    }
    sql += KeyIndexHint(key_);
    if (!first_) sql += RangeWhere(key_);
    sql += KeyOrder(key_) + " LIMIT " + std::to_string(rows);
    if (first_) return conn_.query(sql);
    std::vector<db::ValueView> views;
    for (const auto& v : lastKey_) views.push_back(db::toView(v));
    return conn_.query(sql, RangeParams(key_, views));
}

// Without long columns the row count is chunkBytes / fixedRowBytes_, clamped to [1, chunkRows]:
// 1,000,000 / 243 gives 4115 rows, unless chunkRows is smaller. With long columns, rows are taken
// while the byte total fits, and a result of 0 means no rows remain.
size_t ChunkReader::planRows() {
    size_t maxRows = std::max<size_t>(limits_.chunkRows, 1);
    if (!hasLong_) return std::clamp<size_t>(limits_.chunkBytes / fixedRowBytes_, 1, maxRows);
    // Long values: learn the sizes of the rows ahead before holding them.
    db::DataPacket sizes = readAhead(sizeExpr_, maxRows);
    size_t rows = 0, bytes = 0;
    for (size_t r = 0; r < sizes.rowCount(); ++r) {
        auto v = sizes.value(r, 0);
        size_t rowBytes = fixedRowBytes_ + (v ? static_cast<size_t>(std::strtoull(std::string(*v).c_str(), nullptr, 10)) : 0);
        // The first row is always taken, even if it is larger than chunkBytes, so each chunk makes
        // progress.
        if (rows > 0 && bytes + rowBytes > limits_.chunkBytes) break;
        bytes += rowBytes;
        ++rows;
    }
    return rows;
}

bool ChunkReader::next(db::DataPacket& chunk) {
    chunk = db::DataPacket();
    if (done_) return false;
    size_t rows = planRows();
    if (rows == 0) {
        done_ = true;
        return false;
    }
    chunk = readAhead(selectList_, rows);
    first_ = false;
    offset_ += chunk.rowCount();
    // A short read means the table is exhausted, so the next call returns false without querying.
    if (chunk.rowCount() < rows) done_ = true;
    if (chunk.rowCount() == 0) {
        done_ = true;
        return false;
    }
    if (key_.usable()) {
        lastKey_.clear();
        // Saves the last row's key values in key-part order. The chunk indexes them by field
        // position, which only matches when the select list and fields_ share column positions.
        for (size_t f : key_.fields) lastKey_.push_back(db::toValue(chunk.value(chunk.rowCount() - 1, f)));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

TableScan::TableScan(db::Connection& conn, std::string quotedTable, std::string selectList, const CopyLimits& limits)
    : conn_(conn), sql_("SELECT " + selectList + " FROM " + quotedTable), limits_(limits) {}

// Closes the streaming result before the connection runs another statement, then restores the
// saved net_write_timeout. It does nothing if the timeout was never raised or the link is gone,
// and it swallows errors.
TableScan::~TableScan() {
    rows_.reset();
    if (!writeTimeout_ || !conn_.connected()) return;
    try {
        conn_.execute("SET SESSION net_write_timeout = " + *writeTimeout_);
    } catch (...) {
    }
}

// The first call raises the session net_write_timeout to the client read timeout when it is lower,
// then opens the stream. Each call fills a batch until it holds chunkRows rows or chunkBytes
// bytes. The byte check runs before each append, so a batch can pass chunkBytes by one row.
bool TableScan::next(db::DataPacket& batch) {
    batch = db::DataPacket();
    if (done_) return false;
    if (!rows_) {
        const unsigned wait = conn_.params().readTimeoutSeconds;
        if (wait > 0) {
            db::Value own = Scalar(conn_, "SELECT @@SESSION.net_write_timeout");
            // Only integer text is compared. A session value of 60 with a read timeout of 600 sets
            // the timeout to 600 and saves "60".
            if (own && db::isIntegerText(*own) && std::strtoull(own->c_str(), nullptr, 10) < wait) {
                conn_.execute("SET SESSION net_write_timeout = " + std::to_string(wait));
                writeTimeout_ = *own;
            }
        }
        rows_.emplace(conn_.openStreaming(sql_));
    }
    batch = db::DataPacket(rows_->fields());
    const size_t maxRows = std::max<size_t>(limits_.chunkRows, 1);
    std::vector<db::ValueView> row;
    while (batch.rowCount() < maxRows && batch.byteSize() < limits_.chunkBytes) {
        if (!rows_->next(row)) {
            done_ = true;
            break;
        }
        batch.appendRow(row);
    }
    // The final partial batch returns true, and only the call after it returns false.
    return batch.rowCount() > 0;
}

// depth is kept at 1 or more. The thread starts in the constructor body, after every member is
// initialised.
ReadAhead::ReadAhead(std::unique_ptr<BatchSource> source, os::Pump pump, size_t depth)
    : source_(std::move(source)), pump_(std::move(pump)), depth_(std::max<size_t>(depth, 1)) {
    thread_ = std::thread([this] { run(); });
}

// Sets cancelled under the lock and wakes the producer, which then stops waiting for room. A
// source_->next already in progress finishes before join returns.
ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Fetches each batch outside the lock, then waits for room in the queue. Empty batches are never
// queued. An exception ends the loop and is stored for next to rethrow.
void ReadAhead::run() {
    db::ThreadScope scope;
    try {
        for (bool more = true; more;) {
            db::DataPacket batch;
            more = source_->next(batch);
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return cancelled_ || ready_.size() < depth_; });
            if (cancelled_) break;
            if (batch.rowCount() > 0) ready_.push_back(std::move(batch));
            changed_.notify_all();
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::current_exception();
    }
    // The source is closed on the thread that used its connection (a scan's rest is read here).
    source_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

// Queued batches are handed out before any stored error is rethrown, so the rows read before a
// failure are still delivered.
bool ReadAhead::next(db::DataPacket& batch) {
    batch = db::DataPacket();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!ready_.empty()) {
            batch = std::move(ready_.front());
            ready_.pop_front();
            // Wakes a producer waiting for room.
            changed_.notify_all();
            return true;
        }
        if (done_) {
            if (error_) std::rethrow_exception(error_);
            return false;
        }
        // Waits in 20 ms slices. On each timeout it pumps events with the lock released, so the
        // pump never holds up the producer.
        if (changed_.wait_for(lock, std::chrono::milliseconds(20)) == std::cv_status::timeout) {
            lock.unlock();
            os::pump(pump_);
            lock.lock();
        }
    }
}

// ---------------------------------------------------------------------------------------------

RowWriter::RowWriter(db::Connection& conn, const std::string& tableName, std::vector<Column> columns,
                     const CopyLimits& limits)
    : conn_(conn), table_(QuoteIdent(tableName)), columns_(std::move(columns)), limits_(limits) {
    // perRow is kept at 1 or more. maxRows_ = min(batchRows, 65535 / columns), clamped to [1,
    // 65535]: 20 columns with batchRows 1000 give 1000.
    size_t perRow = std::max<size_t>(columns_.size(), 1);
    maxRows_ = std::clamp<size_t>(std::min(limits_.batchRows, kMaxPlaceholders / perRow), 1, kMaxPlaceholders);

    db::Params p;
    p.set("ftable", tableName);
    db::DataPacket info = conn_.query(
        "SELECT t.TABLE_NAME, t.TABLE_TYPE, e.TRANSACTIONS FROM information_schema.TABLES t "
        "LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
        "WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME = :ftable",
        p);
    // Views, sequences and tables not found stay PerRow. A base table whose engine reports
    // TRANSACTIONS YES is Transactional; any other base table is Locked.
    mode_ = Mode::PerRow;
    for (size_t r = 0; r < info.rowCount(); ++r) {
        // The exact comparison drops rows that matched only under the server's collation.
        if (Text(info, r, 0) != tableName) continue;
        if (Text(info, r, 1) != "BASE TABLE") break;  // views and sequences: one row at a time
        mode_ = Text(info, r, 2) == "YES" ? Mode::Transactional : Mode::Locked;
    }
    // A batch of one row gains nothing over a single insert.
    if (maxRows_ < 2) mode_ = Mode::PerRow;
    // One batch travels as one packet: keep it well inside what the destination accepts.
    batchBytes_ = std::max<size_t>(std::min<size_t>(limits_.batchBytes, conn_.serverMaxAllowedPacket() / 2), 1);
}

RowWriter::~RowWriter() = default;

// The destructor is defaulted and writes nothing, so rows still queued are written only by finish.
void RowWriter::finish() { flush(); }

// Flushes before queueing when the queue is full by rows or would pass batchBytes. With batchBytes
// 1000, 900 bytes queued and a 200-byte row, the queue is flushed and the row starts a new one. A
// row larger than batchBytes is still queued, alone.
void RowWriter::add(std::vector<db::ValueView> row) {
    size_t bytes = 0;
    for (const auto& v : row) bytes += ViewBytes(v);
    if (!pending_.empty() && (pending_.size() >= maxRows_ || pendingBytes_ + bytes > batchBytes_)) flush();
    pending_.push_back(std::move(row));
    pendingBytes_ += bytes;
}

// Prepared statements are cached by (row count, keepExisting). The cache holds at most 3 and is
// cleared whole when full, so tail batches of varying sizes do not pile up.
db::PreparedStatement& RowWriter::statement(size_t rows, bool keepExisting) {
    auto it = statements_.find({rows, keepExisting});
    if (it != statements_.end()) return *it->second;
    if (statements_.size() >= 3) statements_.clear();
    std::string sql = "INSERT INTO " + table_ + " (";
    for (size_t j = 0; j < columns_.size(); ++j) {
        if (j) sql += ",";
        sql += QuoteIdent(columns_[j].name);
    }
    std::string tuple = "(";
    for (size_t j = 0; j < columns_.size(); ++j) tuple += (j ? "," : "") + columns_[j].form.placeholder;
    tuple += ")";
    sql += ") VALUES ";
    for (size_t r = 0; r < rows; ++r) {
        if (r) sql += ",";
        sql += tuple;
    }
    // Setting a column to itself leaves the existing row unchanged (and counts no affected row).
    if (keepExisting) sql += " ON DUPLICATE KEY UPDATE " + QuoteIdent(columns_[0].name) + "=" + QuoteIdent(columns_[0].name);
    auto stmt = std::make_unique<db::PreparedStatement>(conn_.prepare(sql));
    return *statements_.emplace(std::make_pair(rows, keepExisting), std::move(stmt)).first->second;
}

// Counts refused rows and keeps the message of the first.
void RowWriter::refuse(const db::Error& e) {
    if (refused_ == 0) firstRefusal_ = e.what();
    ++refused_;
}

// Errors that are not refusals propagate, and ordinary refusals are counted. Lenient-value
// refusals go to one ProvenLenientWrite, created on first need and reused, and a refusal from that
// is counted too.
void RowWriter::insertOne(const std::vector<db::ValueView>& row) {
    try {
        db::PreparedStatement& s = statement(1);
        for (size_t j = 0; j < columns_.size(); ++j) s.bind(j, row[j], columns_[j].form.kind);
        s.execute();
    } catch (const db::Error& e) {
        if (!IsRowRefusal(e)) throw;
        if (!IsLenientValueRefusal(e)) return refuse(e);
        // A value an old server let in: written as it is when the destination proves it holds it.
        try {
            if (!lenient_) {
                std::vector<std::string> names;
                std::vector<db::ValueForm> forms;
                for (const auto& c : columns_) {
                    names.push_back(c.name);
                    forms.push_back(c.form);
                }
                lenient_ = std::make_unique<ProvenLenientWrite>(conn_, table_, std::move(names), std::move(forms));
            }
            lenient_->write(row, e);
        } catch (const db::Error& again) {
            if (!IsRowRefusal(again)) throw;
            refuse(again);
        }
    }
}

// Returns true when all n queued rows are stored. On false, written tells how many leading rows
// are stored, and flush inserts the rest one at a time.
bool RowWriter::tryBatch(size_t& written) {
    written = 0;
    size_t n = pending_.size();
    // The INSERT of the queued rows from `from` on; with keepExisting a row whose key is taken
    // changes nothing and counts no affected row.
    auto runBatch = [&](bool keepExisting, size_t from) {
        db::PreparedStatement& s = statement(n - from, keepExisting);
        size_t c = columns_.size();
        for (size_t r = from; r < n; ++r)
            for (size_t j = 0; j < c; ++j) s.bind((r - from) * c + j, pending_[r][j], columns_[j].form.kind);
        return s.execute();
    };
    // Rows [from, n) refused for a taken key: once more leaving the rows already there as they are;
    // each of those counts as refused. False when that is refused too.
    auto keepingExisting = [&](const db::Error& first, size_t from) {
        try {
            // Affected rows are capped at the row count, and the shortfall counts as refused: 100
            // rows with 3 taken keys affect 97, so 3 are refused.
            uint64_t inserted = std::min<uint64_t>(runBatch(true, from), n - from);
            if (inserted < n - from) {
                if (refused_ == 0) firstRefusal_ = first.what();
                refused_ += static_cast<int64_t>(n - from - inserted);
            }
            return true;
        } catch (const db::Error& again) {
            if (!IsRowRefusal(again)) throw;
            return false;
        }
    };
    // The failed statement is rolled back whole, so written stays 0. Only a duplicate key (1062)
    // is retried with existing rows kept, and any other refusal sends every row through insertOne.
    if (mode_ == Mode::Transactional) {
        try {
            runBatch(false, 0);
            return true;
        } catch (const db::Error& e) {
            if (!IsRowRefusal(e)) throw;
            // The statement was rolled back as a whole.
            return e.code() == 1062 && keepingExisting(e, 0);
        }
    }
    // Non-transactional: the rows before the refused one stay. Under a write lock the row count
    // tells how many they are.
    try {
        // If the lock is refused, this writer switches to one row at a time for good.
        conn_.execute("LOCK TABLES " + table_ + " WRITE");
    } catch (const db::Error& e) {
        if (!IsRowRefusal(e)) throw;
        mode_ = Mode::PerRow;
        return false;
    }
    // Unlocks on every way out of this function, exceptions included.
    struct Unlock {
        db::Connection& c;
        ~Unlock() {
            try {
                c.execute("UNLOCK TABLES");
            } catch (...) {
            }
        }
    } unlock{conn_};
    std::string countSql = "SELECT COUNT(*) FROM " + table_;
    // Counts the rows added since before, clamped to [0, most].
    auto stored = [&](int64_t before, size_t most) {
        int64_t after = ToInt64(Scalar(conn_, countSql));
        return static_cast<size_t>(std::clamp<int64_t>(after - before, 0, static_cast<int64_t>(most)));
    };
    int64_t before = ToInt64(Scalar(conn_, countSql));
    try {
        runBatch(false, 0);
        return true;
    } catch (const db::Error& e) {
        if (!IsRowRefusal(e)) throw;
        // With 500 rows before a 50-row batch refused at its 21st row, the table holds 520, so
        // written is 20 and rows 20..49 are retried with existing rows kept.
        written = stored(before, n);
        if (e.code() != 1062 || written >= n) return false;
        // Refused at a row already there: the rest in one statement that leaves such rows alone,
        // so that no row already present costs a statement of its own.
        int64_t mid = before + static_cast<int64_t>(written);
        if (keepingExisting(e, written)) {
            written = n;
            return true;
        }
        // When that retry is refused too, the rows it stored before stopping are added, and flush
        // continues one row at a time from there.
        written += stored(mid, n - written);
        return false;
    }
}

// Batches only when more than one row is queued and the mode allows it. Single inserts start at
// the first unwritten row, and the queue is cleared either way.
void RowWriter::flush() {
    if (pending_.empty()) return;
    size_t written = 0;
    bool done = false;
    if (pending_.size() > 1 && mode_ != Mode::PerRow) done = tryBatch(written);
    if (!done)
        for (size_t i = written; i < pending_.size(); ++i) insertOne(pending_[i]);
    pending_.clear();
    pendingBytes_ = 0;
}

}  // namespace orv::copydetail
