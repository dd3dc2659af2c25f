/*
 * Preview reads the same LIMIT window of one table from the source and, when an exactly named
 * table exists there, from the destination. Import routes the table through RouteTable and hands
 * it to TableCopyEngine as a generic or a document copy. Both public calls run their work inside
 * db::inStep with a step text that names the table. For a document route that lists blobs, the
 * destination's keys are read before and after the copy, and the keys that appear only afterwards
 * are named in one log line.
 */
#include "app/querytransfer.h"

#include "app/dbtables.h"
#include "app/setrun.h"
#include "app/tablecopy_rows.h"
#include "app/tablerouting.h"

#include <set>

namespace orv {

bool HasTableExactly(db::Connection& conn, const std::string& database, const std::string& table) {
    db::Params p;
    p.set("fdatabase", database);
    p.set("ftable_name", table);
    // Binary comparison: the catalogue's collation would match another case or trailing blanks.
    return conn.query("SELECT 1 FROM information_schema.tables WHERE BINARY table_schema = BINARY :fdatabase "
                      "AND BINARY table_name = BINARY :ftable_name",
                      p)
               .rowCount() > 0;
}

TQueryTransfer::TQueryTransfer(TSqlRoutines& routines, TableCopySink& sink, std::string sourceDatabase,
                               std::string destDatabase)
    : routines_(routines), sink_(sink), sourceDatabase_(std::move(sourceDatabase)), destDatabase_(std::move(destDatabase)) {}

PreviewRows TQueryTransfer::Read(db::Connection& conn, const std::string& database, const std::string& table,
                                 int64_t offset, int64_t count) {
    const std::string from = QuoteIdent(database) + "." + QuoteIdent(table);
    // LIMIT 0 returns no rows, only the column descriptions used to build the select list.
    std::vector<db::FieldInfo> fields = conn.query("SELECT * FROM " + from + " LIMIT 0").fields();
    PreviewRows out;
    std::string list;
    for (const auto& f : fields) {
        // A binary blob is read as its length; a non-binary string or blob, except geometry, is
        // converted to UTF-8; any other column is read as it is.
        const bool blob = f.isBlob() && f.isBinary();
        const bool text = !f.isBinary() && (f.isString() || f.isBlob()) && f.type != db::kTypeGeometry;
        // One flag per column, in the same order as the select list.
        out.blobLength.push_back(blob);
        list += list.empty() ? "" : ",";
        const std::string c = QuoteIdent(f.name);
        // Texts come as UTF-8 for the grid whatever the link's set; blobs as their length.
        list += blob ? "LENGTH(" + c + ") AS " + c : text ? "CONVERT(" + c + " USING utf8mb4) AS " + c : c;
    }
    // DoPreview has already refused negative values, so offset 20 with count 10 reads rows 21 to
    // 30.
    out.rows = conn.query("SELECT " + list + " FROM " + from + " LIMIT " + std::to_string(offset) + "," +
                          std::to_string(count));
    return out;
}

QueryPreview TQueryTransfer::Preview(const std::string& tableName, int64_t offset, int64_t count) {
    return db::inStep("reading rows of " + tableName + " for the preview", [&] { return DoPreview(tableName, offset, count); });
}

QueryPreview TQueryTransfer::DoPreview(const std::string& tableName, int64_t offset, int64_t count) {
    if (offset < 0 || count < 0) throw db::Error("The limit values must not be negative.", db::kErrParameter);
    QueryPreview p;
    p.source = Read(routines_.DbConnection1(), sourceDatabase_, tableName, offset, count);
    // The destination is read only when the table exists there by exact name; otherwise
    // destination stays empty.
    p.destinationHasTable = HasTableExactly(routines_.DbConnection2(), destDatabase_, tableName);
    if (p.destinationHasTable) p.destination = Read(routines_.DbConnection2(), destDatabase_, tableName, offset, count);
    return p;
}

QueryImportResult TQueryTransfer::Import(const std::string& tableName) {
    return db::inStep("copying the table " + tableName, [&] { return DoImport(tableName); });
}

QueryImportResult TQueryTransfer::DoImport(const std::string& tableName) {
    QueryImportResult result;
    sink_.log("start...." + tableName);
    TableCopyEngine engine(routines_, sink_);
    TableRoute route = RouteTable(RouteContext::QueryLimit, tableName);
    // A document kind only for a table that has the kind's columns.
    if (route.copy == TableRoute::Copy::Document)
        route = RouteTable(RouteContext::QueryLimit, tableName,
                           copydetail::ReadDestColumns(routines_.DbConnection1(), QuoteIdent(tableName)).names);
    switch (route.copy) {
    case TableRoute::Copy::Generic: {
        os::pump(routines_.pump());
        engine.PrepareSlaveTable(tableName, destDatabase_, route.existence);
        if (!route.note.empty()) sink_.log(route.note);
        // The counter starts at 0 and is passed by reference; its final value is not used here.
        int counter = 0;
        engine.CopyTableToSlave(tableName, route.format, counter);
        result.generic = true;
        break;
    }
    case TableRoute::Copy::Document: {
        sink_.progressPosition(0);
        engine.PrepareSlaveTable(tableName, destDatabase_, route.existence);
        // Key snapshots are taken only when the route's document lists blobs.
        const bool noPdf = !route.document.blobs.empty();
        const std::string key = KindInfo(route.document.kind).keyColumn;
        db::Connection& dst = routines_.DbConnection2();
        auto keys = [&] {
            std::set<std::string> k;
            db::DataPacket p = dst.query("SELECT " + QuoteIdent(key) + " FROM " + QuoteIdent(tableName));
            // A NULL key is recorded as the text "NULL", so it merges with a key that is literally
            // "NULL".
            for (size_t r = 0; r < p.rowCount(); ++r) k.emplace(p.value(r, 0).value_or("NULL"));
            return k;
        };
        std::set<std::string> before;
        // The snapshot taken before the copy makes the difference afterwards the keys the copy
        // added; rows it overwrote are not counted.
        if (noPdf) before = keys();
        engine.CopyDocumentTable(tableName, route.document);
        if (noPdf) {
            // The set yields keys in string order, so "10" comes before "9".
            for (const auto& k : keys())
                if (!before.count(k)) result.withoutPdf.push_back(k);
            if (!result.withoutPdf.empty()) {
                std::string line = "    " + tableName + ": " + std::to_string(result.withoutPdf.size()) +
                                   " rows copied without their pdf (a later set run will not add it), " + key + ":";
                size_t shown = 0;
                for (const auto& k : result.withoutPdf) {
                    // At most 100 keys are named: with 130 new keys the line names 100 and ends
                    // "and 30 more".
                    if (++shown > 100) {
                        line += " and " + std::to_string(result.withoutPdf.size() - 100) + " more";
                        break;
                    }
                    line += " " + k;
                }
                sink_.log(line);
            }
        }
        result.document = true;
        break;
    }
    }
    return result;
}

}  // namespace orv
