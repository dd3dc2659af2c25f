// The table-copy engine: makes sure a source table exists on the destination
// (PrepareSlaveTable), copies an ordinary table row by row (CopyTableToSlave) and copies a
// document table page by page (CopyDocumentTable). It runs on the GUI thread and reaches the
// window only through what it is handed: the shared routines (the two connections and the pump)
// and a sink for labels, progress and log lines. No widgets.
#pragma once

#include "app/sqlroutines.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv {

class ComparePool;

// What a transfer shows. The window maps these onto its controls: lbTableName, Label1, Label4,
// its progress bar and the log memo of the caller.
class TableCopySink {
public:
    virtual ~TableCopySink() = default;
    virtual void tableName(const std::string& text) = 0;  // lbTableName
    virtual void pageText(const std::string& text) = 0;   // Label1
    virtual void rowText(const std::string& text) = 0;    // Label4
    virtual void progressMax(int64_t max) = 0;
    virtual void progressPosition(int64_t position) = 0;
    virtual void log(const std::string& line) = 0;
};

// The two texts of the existence test: grouped (document paths, sets 2 to 4, the clearing) and
// ungrouped (the generic paths of set 1 and of the query-limit window).
enum class ExistenceQuery { Grouped, Ungrouped };

std::string ExistenceSql(ExistenceQuery form);

// Log-line formats of the generic copy: A (sets 1 and 4, the query-limit window), B (set 3).
enum class GenericLogFormat { A, B };

// The log line of a generically copied table.
std::string GenericLogLine(GenericLogFormat format, int counter, const std::string& tableName, int64_t count);

// Document kinds: each fixes the key column, the columns copied and the blobs.
enum class DocumentKind { Visit, Ip, Ot, Op, Hn, Ipd };

struct DocumentKindInfo {
    const char* keyColumn;
    const char* paramName;    // name of the lookup parameter
    const char* whereClause;  // the lookup's where clause as the window shows it
    std::vector<std::string> columns;
    std::vector<std::string> blobs;  // in copy order
};

const DocumentKindInfo& KindInfo(DocumentKind kind);

struct DocumentCopyOptions {
    DocumentKind kind = DocumentKind::Visit;
    int pageSize = 50;
    // Visit only: a row the destination already has is overwritten (set 1 while check_duplicate
    // is not ticked; the query-limit window always).
    bool overwriteExisting = false;
    // The blobs to copy, in order; empty means the kind's own list. The query-limit window
    // passes {"image"} for the ip, ot and op kinds.
    std::vector<std::string> blobs;
    // Set 1 and the query-limit window: a pdf that cannot be read from the source is logged and
    // counted, and the row is written with its other columns. Off for sets 2 and 4.
    bool guardPdf = false;
    // The query-limit window shows the progress position in Label4 after every row.
    bool rowPositionInLabel = false;
    // The source table's columns when the caller has just read them (a set run routes the table
    // by them): the copy does not ask for them again. Those of SHOW COLUMNS, or of a SELECT * that
    // showed every column the kind may use (the copy asks about no other).
    std::optional<std::vector<std::string>> sourceColumns;
    // With them, the source's fields of that SELECT *, when it was one: the fields of the kind's
    // columns are taken from them.
    std::optional<std::vector<db::FieldInfo>> sourceFields;
};

// What a generic copy did, for the caller's records and the tests.
struct GenericCopyResult {
    int64_t sourceCount = 0;  // the count taken at the start
    int64_t rowsRead = 0;
    int64_t refused = 0;      // rows the destination refused or already held
    int64_t present = 0;      // of those, rows found there by the comparison and not written
    int64_t differing = 0;    // of those, rows whose content differs from the source's
    std::string firstRefusal; // the server's message for the first of them
    std::vector<std::string> missingColumns;  // source columns the destination lacks
    std::vector<std::string> generatedColumns;  // left out: the destination computes them
    bool logged = false;      // the table had rows and got its log line
};

struct DocumentCopyResult {
    int64_t pages = 0;
    int64_t rowsRead = 0;
    int64_t inserted = 0;
    int64_t overwritten = 0;
    int64_t skipped = 0;      // already on the destination and left alone
    int64_t pdfFailed = 0;    // pdf copies that failed under the guard
};

// Chunk and batch bounds; the defaults suit the program, tests may shrink them.
struct CopyLimits {
    size_t chunkBytes = 32u << 20;  // source rows held at a time (at least one row)
    size_t chunkRows = 5000;
    size_t batchBytes = 8u << 20;   // values sent in one multi-row INSERT (at least one row)
    size_t batchRows = 1000;
    size_t comparePartitionRows = 500000;  // source rows per pass of the row-by-row comparison (TableComparer)
    size_t compareParallelRows = 300000;   // tables at least this large are compared in key ranges, several at once
    size_t compareChunkRows = 25000;       // rows per key range (about)
    size_t compareWorkers = 4;             // ranges compared at once
};

class TableCopyEngine {
public:
    TableCopyEngine(TSqlRoutines& routines, TableCopySink& sink, CopyLimits limits = {});
    ~TableCopyEngine();

    // Makes sure the destination has the table: fetches the source's CREATE TABLE text, keeps it
    // in the private temporary folder as "table_" + name + ".txt", and runs it on the destination
    // when the destination database has no table of that name. Raises db::Error.
    void PrepareSlaveTable(const std::string& tableName, const std::string& destDatabase,
                           ExistenceQuery existence);

    // Copies every row of an ordinary table; `counter` is the caller's generic-table counter
    // (advanced only for a table with rows). Rows the destination refuses are counted and
    // logged; other errors raise, a lost link at once.
    //
    // A destination that holds no row, or only rows whose keys no source row can have (the
    // first column of the source's primary key is an integer on both servers and the two
    // servers' ranges of it do not meet), takes every row without a comparison: the source is
    // read a batch ahead of the writer on a thread of its own, in one unbuffered scan where its
    // rows do not lie in key order (MyISAM, Aria) or it has no key, else in key-ordered chunks.
    // A link lost meanwhile ends the copy with its error; the rows written stay, and the next
    // run compares and completes.
    //
    // A destination table that already holds rows is first compared with the source by digests
    // the servers compute (TableComparer: the whole table, then row by row where it differs):
    // only the rows it lacks are read and written (a table without a key as a multiset of whole
    // rows); the rows it holds count as refused, and those whose content
    // differs are counted and named in one log line and kept as they are.
    //
    // Both operations here and CopyDocumentTable run under a CopySession: the destination keeps
    // the keys it is given (a key 0 stays 0), refuses what a column cannot hold, does not check
    // references, and both sides read and write TIMESTAMPs in UTC; every setting is put back
    // when the operation ends, on every path. Values are written in the set they arrive in
    // (db::valueFormFor): the destination keeps their bytes or converts them; FLOAT and DOUBLE
    // keep their bits; generated columns are left to the destination (one log line).
    GenericCopyResult CopyTableToSlave(const std::string& tableName, GenericLogFormat format, int& counter);

    // Copies a document table page by page; raises on every error but a guarded pdf.
    DocumentCopyResult CopyDocumentTable(const std::string& tableName, const DocumentCopyOptions& options);

    // Path of the CREATE TABLE file of a table.
    static std::string CreateTableFilePath(const std::string& tableName);

private:
    TSqlRoutines& routines_;
    TableCopySink& sink_;
    CopyLimits limits_;
    // The comparison's extra connections, opened at the first table that needs them and shared by
    // every table this engine copies (a set run's).
    std::unique_ptr<ComparePool> comparePool_;
};

}  // namespace orv
