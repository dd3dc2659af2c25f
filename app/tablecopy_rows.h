// Building blocks of the table-copy engine: the key by which a source table is read in ranges,
// the bounded chunk reader of the generic copy and the batched writer with its per-row fallback.
#pragma once

#include "app/copysession.h"
#include "app/tablecopy.h"
#include "platform/db/connection.h"
#include "platform/db/packet.h"
#include "platform/os/os.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::copydetail {

// The index of the column named `name` (names compare as the server does), or -1.
int FieldIndex(const std::vector<db::FieldInfo>& fields, std::string_view name);

// A unique, NOT NULL key whose values read back as text compare on the server exactly as
// stored, so that "key > last value" continues a scan in key order.
struct RangeKey {
    std::vector<size_t> fields;         // indexes into the source's fields
    std::vector<std::string> names;     // column names
    std::vector<db::ParamKind> kinds;   // how a value of each column travels as a parameter
    std::vector<std::string> charsets;  // text columns: the set their values arrive in
    std::string index;                  // the key's index name
    bool usable() const { return !fields.empty(); }
};

// Looks for such a key on the source table: the primary key, else the shortest unique key.
// With `onlyColumn` set, only a single-column key on that column qualifies.
RangeKey FindRangeKey(db::Connection& conn, const std::string& quotedTable,
                      const std::vector<db::FieldInfo>& fields, const std::string& onlyColumn = {});
// The same from the answer of "SHOW KEYS FROM" the table, read already.
RangeKey FindRangeKey(db::Connection& conn, const db::DataPacket& shownKeys, const std::vector<db::FieldInfo>& fields,
                      const std::string& onlyColumn = {});

// " WHERE (k0 > :k0) OR (k0 = :k0 AND k1 > :k1) ..." and its parameters for the last row read.
std::string RangeWhere(const RangeKey& key);
db::Params RangeParams(const RangeKey& key, std::span<const db::ValueView> lastRow);
std::string KeyOrder(const RangeKey& key);  // " ORDER BY `k0`,`k1`"
// " FORCE INDEX (`index`)": scans in key order whatever share of the table the range covers (the
// optimizer would otherwise sort the whole rest of the table for every chunk).
std::string KeyIndexHint(const RangeKey& key);

// A key value as a parameter of RangeWhere's query.
void SetKeyParam(db::Params& params, const std::string& name, const RangeKey& key, size_t part, db::ValueView value);

// The source's columns as a copy reads them: every column (invisible ones too) in table order,
// FLOAT as its exact DOUBLE value (the text of a FLOAT keeps only 6 digits; the DOUBLE's text
// keeps every bit, and the destination's FLOAT gets the same bits back from it).
struct SourceColumns {
    std::string selectList;              // for SELECT ... FROM
    std::vector<db::FieldInfo> fields;   // the result's fields, in that order
};
SourceColumns ReadSourceColumns(db::Connection& conn, const std::string& quotedTable);
// The same from the answer of "SHOW COLUMNS FROM" the table, read already.
SourceColumns ReadSourceColumns(db::Connection& conn, const std::string& quotedTable, const db::DataPacket& shown);

// Columns of a destination table: names in order and which of them the server computes.
struct DestColumns {
    std::vector<std::string> names;
    std::vector<bool> generated;  // VIRTUAL / PERSISTENT (STORED) generated columns
    int find(std::string_view name) const;
};
DestColumns ReadDestColumns(db::Connection& conn, const std::string& quotedTable);
DestColumns DestColumnsFrom(const db::DataPacket& shown);  // from "SHOW COLUMNS FROM" the table

// Gives the rows of a table batch by batch; false (and an empty packet) when there are no more.
class BatchSource {
public:
    virtual ~BatchSource() = default;
    virtual bool next(db::DataPacket& batch) = 0;
};

// Reads a whole table in chunks bounded by rows and bytes: by key range when the table has a
// usable key, else by offset in the server's scan order. `selectList` names the columns of
// `fields` (SourceColumns).
class ChunkReader : public BatchSource {
public:
    ChunkReader(db::Connection& conn, std::string quotedTable, std::string selectList,
                std::vector<db::FieldInfo> fields, RangeKey key, const CopyLimits& limits);
    // The next chunk; false (and an empty packet) when the table is exhausted.
    bool next(db::DataPacket& chunk) override;

private:
    size_t planRows();
    // SELECT `columns` of the next `rows` rows after what was read so far (by key or by offset).
    db::DataPacket readAhead(const std::string& columns, size_t rows);
    db::Connection& conn_;
    std::string table_;
    std::string selectList_;
    std::vector<db::FieldInfo> fields_;
    RangeKey key_;
    CopyLimits limits_;
    bool hasLong_ = false;
    size_t fixedRowBytes_ = 0;
    std::string sizeExpr_;
    bool done_ = false;
    bool first_ = true;
    uint64_t offset_ = 0;
    std::vector<db::Value> lastKey_;
};

// Reads a whole table in one unbuffered scan in the server's own order (mysql_use_result, as
// mariadb-dump --quick does), in batches bounded by rows and bytes. While the scan is open the
// connection runs nothing else, and on MyISAM and Aria the table's read lock is held: the rows
// must be written on another connection. The server is given as long to hand over the rows as
// the link waits for the server (net_write_timeout), so that a writer busy with the batches
// before does not make it give up, and its own value is put back when the scan ends.
class TableScan : public BatchSource {
public:
    TableScan(db::Connection& conn, std::string quotedTable, std::string selectList, const CopyLimits& limits);
    ~TableScan() override;  // discards what is left of the result
    bool next(db::DataPacket& batch) override;

private:
    db::Connection& conn_;
    std::string sql_;
    CopyLimits limits_;
    std::optional<db::StreamingResult> rows_;
    std::optional<std::string> writeTimeout_;  // the session's own, to put back
    bool done_ = false;
};

// Runs a BatchSource on a thread of its own, a batch ahead of the caller, so that the
// source server reads the next rows while the caller writes these. The source's connection
// belongs to that thread until the reader is destroyed (which waits for it). next() lets the
// window process pending messages while it waits, and raises what the source raised.
class ReadAhead {
public:
    ReadAhead(std::unique_ptr<BatchSource> source, os::Pump pump, size_t depth = 1);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    bool next(db::DataPacket& batch);

private:
    void run();
    std::unique_ptr<BatchSource> source_;
    os::Pump pump_;
    size_t depth_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<db::DataPacket> ready_;
    bool done_ = false;
    bool cancelled_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

// Writes rows into one destination table with multi-row INSERTs, keeping every row's outcome
// what a single-row INSERT of it would give: a batch the server refuses is rolled back
// (transactional tables) or measured under a table lock (others), and its rows are then written
// one statement each. A batch refused at a duplicate key (a row already on the destination) is
// written once more from that row on, leaving existing rows as they are, so that on any engine
// such rows cost no statement of their own. Refused rows are counted; the first server message is kept. A batch stays
// within the destination's max_allowed_packet. The session is expected to run strict for all
// tables (CopySession), so that a multi-row INSERT refuses what a single-row one would.
// A link error raises at once.
class RowWriter {
public:
    struct Column {
        std::string name;
        db::ValueForm form;  // how the value travels (db::valueFormFor of its source field)
    };
    RowWriter(db::Connection& conn, const std::string& tableName, std::vector<Column> columns,
              const CopyLimits& limits);
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // Queues one row (one value per column). The views must stay valid until flush().
    void add(std::vector<db::ValueView> row);
    // Writes what is queued.
    void flush();
    // Writes what is left.
    void finish();

    int64_t refused() const { return refused_; }
    const std::string& firstRefusal() const { return firstRefusal_; }

private:
    enum class Mode { Transactional, Locked, PerRow };
    // The INSERT of `rows` rows; with keepExisting, a row whose key is taken changes nothing.
    db::PreparedStatement& statement(size_t rows, bool keepExisting = false);
    void insertOne(const std::vector<db::ValueView>& row);
    bool tryBatch(size_t& written);
    void refuse(const db::Error& e);

    db::Connection& conn_;
    std::string table_;
    std::vector<Column> columns_;
    CopyLimits limits_;
    Mode mode_ = Mode::PerRow;
    size_t batchBytes_ = 0;
    std::map<std::pair<size_t, bool>, std::unique_ptr<db::PreparedStatement>> statements_;
    std::vector<std::vector<db::ValueView>> pending_;
    size_t pendingBytes_ = 0;
    size_t maxRows_ = 1;
    int64_t refused_ = 0;
    std::string firstRefusal_;
    std::unique_ptr<ProvenLenientWrite> lenient_;  // rows refused for values an old server let in
};

// A server's refusal of one row, as opposed to a failure of the link or of this program.
bool IsRowRefusal(const db::Error& e);

// First column of the first row of a query, Null when there is none. The text is sent as it is.
db::Value Scalar(db::Connection& conn, const std::string& sql, const db::Params* params = nullptr);
int64_t ToInt64(const db::Value& v);

}  // namespace orv::copydetail
