// The query-limit window's work: a LIMIT range of one table on both servers for the preview, and
// the import of that one table by the rules of set 1 with the window's smaller pages.
// GUI thread; no widgets.
#pragma once

#include "app/sqlroutines.h"
#include "app/tablecopy.h"
#include "platform/db/packet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// Rows of a preview. A binary blob column holds the length of each value instead of its bytes
// (the grid shows a placeholder), so a preview never holds more than its rows' plain values.
struct PreviewRows {
    db::DataPacket rows;
    std::vector<bool> blobLength;  // per column: the value is a blob's length
};

struct QueryPreview {
    PreviewRows source;
    bool destinationHasTable = false;
    PreviewRows destination;  // empty when the destination lacks the table
};

struct QueryImportResult {
    bool generic = false, document = false;
    std::vector<std::string> withoutPdf;  // keys of ip/ot/op rows inserted without their pdf
};

class TQueryTransfer {
public:
    TQueryTransfer(TSqlRoutines& routines, TableCopySink& sink, std::string sourceDatabase, std::string destDatabase);

    // Rows offset .. offset+count-1 of the table (the name is one identifier of the source's
    // database) from the source and, when the destination's database has a table of exactly that
    // name, from the destination. Negative values are refused; a missing source table raises.
    QueryPreview Preview(const std::string& tableName, int64_t offset, int64_t count);

    // The whole table copied as set 1 routes it, with the window's pages: "start...." + name,
    // then the generic copy (its counter 1), a document copy (visit rows always overwritten; the
    // ip, ot and op kinds without their pdf, whose inserted rows one log line names), or the
    // structure alone. Errors raise.
    QueryImportResult Import(const std::string& tableName);

private:
    QueryPreview DoPreview(const std::string& tableName, int64_t offset, int64_t count);
    QueryImportResult DoImport(const std::string& tableName);
    PreviewRows Read(db::Connection& conn, const std::string& database, const std::string& table, int64_t offset,
                     int64_t count);
    TSqlRoutines& routines_;
    TableCopySink& sink_;
    std::string sourceDatabase_, destDatabase_;
};

// True when the connection's database `database` has a table (or view) named exactly `table`.
bool HasTableExactly(db::Connection& conn, const std::string& database, const std::string& table);

}  // namespace orv
