/*
 * Walks the set-4 table list and, for each ticked ipd table, empties the TIFF blob on source and
 * destination rows whose PDF is judged to show its pictures. Run prepares every ticked table on
 * the destination through TableCopyEngine, and calls ClearTable only for those that
 * IsClearedIpdTable accepts. ClearTable pages through the source keys in year_month_id order,
 * judges the source row and the destination row of each key with ClearCovered, and tallies the
 * outcomes into a TiffClearingResult. ClearCovered passes the bytes it judged to ClearJudgedImage;
 * a refusal there is counted as Changed and logged, not treated as an error.
 */
#include "app/tiffclearing.h"

#include "app/clocktext.h"
#include "app/dbtables.h"
#include "app/imageclear.h"
#include "app/messages.h"

#include <ctime>

namespace orv {

namespace {

// A view over the string's bytes, not a copy; it is valid only while the string lives.
std::span<const uint8_t> Bytes(std::string_view v) {
    return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
}

// The same binding serves as the paging cursor and as the row selector.
db::Params KeyParam(std::string_view key) { return db::Params().setKey("fyear_month_id", key); }

// Two nulls are equal; a null and any value, even an empty one, differ.
bool SameValue(db::ValueView a, db::ValueView b) { return a.has_value() == b.has_value() && (!a || *a == *b); }

// Empty means no image to clear, Kept means the image was left with a reason, and Changed means
// ClearJudgedImage refused the clear.
enum class Judged { Empty, Kept, Cleared, Changed };

// Judges one server's row (its image and pdf, columns 0 and 1) and empties the image when the PDF
// shows its pictures and the row still holds the bytes judged. `why` gets the reason of a row
// kept with its TIFF.
Judged ClearCovered(db::Connection& conn, const std::string& table, const db::DataPacket& row, const db::Params& where,
                    const std::string& whereSql, const std::function<void()>& beforeClear, std::string& why) {
    const db::ValueView image = row.value(0, 0);
    const db::ValueView pdf = row.value(0, 1);
    // An absent or empty image sets no reason, so the caller does not count the row as kept.
    if (!image || image->empty()) return Judged::Empty;
    if (!pdf || pdf->empty()) {
        why = "no pdf";
        return Judged::Kept;
    }
    const PdfCoverVerdict verdict = PdfShowsTiffFrames(Bytes(*image), Bytes(*pdf));
    if (!verdict.covers) {
        why = verdict.reason.empty() ? std::string("the pdf does not cover the tif") : verdict.reason;
        return Judged::Kept;
    }
    // Both documents as they were judged, from the buffers the proof read.
    const JudgedBytes judged = JudgeBytes(*image), judgedPdf = JudgeBytes(*pdf);
    // The test hook runs after the proof and the capture of the judged bytes but before the write,
    // so a test can alter the row in between.
    if (beforeClear) beforeClear();
    if (!ClearJudgedImage(conn, {table, whereSql, where, "", true, judgedPdf}, judged)) {
        why = kDocumentsChangedSinceRead;
        return Judged::Changed;
    }
    return Judged::Cleared;
}

}  // namespace

bool IsClearedIpdTable(std::string_view name) {
    // Only an exact lowercase "ipd" matches here; kIpdCategoryTable is prepared but never cleared.
    return NameMid(name, 5, 3) == "ipd" && name != kIpdCategoryTable;
}

TInpatientTiffClearing::TInpatientTiffClearing(TSqlRoutines& routines, TableCopySink& sink, std::string destDatabase)
    : routines_(routines), sink_(sink), destDatabase_(std::move(destDatabase)) {}

std::vector<TiffClearingResult> TInpatientTiffClearing::Run(db::ClientDataSet& list) {
    std::vector<TiffClearingResult> results;
    TableCopyEngine copy(routines_, sink_);
    // An inactive list ends the walk at once, with no log lines and an empty result.
    while (list.active() && !list.eof()) {
        const std::string name(list.value("table_name").value_or(""));
        sink_.log("start 4 ลบฟิวล์ tif ออก !...." + name);
        // Only a target of exactly "1" counts as ticked; a null target reads as "" and gets a
        // message box.
        if (list.value("target").value_or("") != "1") {
            ShowMessage("ไม่ได้เลือกตาราง !");
            list.next();
            continue;
        }
        sink_.progressPosition(0);
        // One step covers both the preparation and the clearing; every ticked table is prepared,
        // even those that are not cleared.
        db::inStep("clearing the TIFFs of " + name, [&] {
            copy.PrepareSlaveTable(name, destDatabase_, ExistenceQuery::Grouped);
            if (IsClearedIpdTable(name)) results.push_back(ClearTable(name));
        });
        list.next();
    }
    sink_.log("Finish 4 Tool ลบฟิวล์ tif ออก !...." + ClockText());
    return results;
}

TiffClearingResult TInpatientTiffClearing::ClearTable(const std::string& table) {
    TiffClearingResult result;
    result.table = table;
    db::Connection& src = routines_.DbConnection1();
    db::Connection& dst = routines_.DbConnection2();
    const std::string quoted = QuoteIdent(table);
    pump();
    sink_.tableName(table);
    // The count only sizes the progress bar; an empty answer or a null count gives 0.
    const db::DataPacket count = src.query("select count(*) from " + quoted);
    sink_.progressMax(count.empty() ? 0 : std::stoll(std::string(count.value(0, 0).value_or("0"))));
    sink_.progressPosition(0);
    sink_.rowText("0");

    // The keys in order, a page at a time, until the table is exhausted.
    std::string last;
    bool first = true;
    for (;;) {
        db::Params after = KeyParam(last);
        // Keyset paging: each page asks only for keys greater than the previous page's last key.
        // With keyPageSize 500 and 1200 rows the pages hold 500, 500 and 200 keys, then an empty
        // page ends the walk.
        db::DataPacket keys = src.query("select year_month_id, hn, an from " + quoted +
                                            (first ? std::string() : " where year_month_id >:fyear_month_id") +
                                            " order by year_month_id limit " + std::to_string(keyPageSize),
                                        after);
        if (keys.empty()) break;
        first = false;
        for (size_t r = 0; r < keys.rowCount(); ++r) {
            const std::string key(keys.value(r, 0).value_or(""));
            last = key;
            const db::ValueView hn = keys.value(r, 1), an = keys.value(r, 2);
            // The page text shows a one-row limit query whose offset is the number of rows walked
            // before this one, e.g. "limit 0,1" for the first row.
            sink_.pageText("select * from " + table + " " + " limit " + std::to_string(result.rows) + "," + "1");
            ++result.rows;
            pump();
            const db::Params where = KeyParam(key);

            // The source, by its own row.
            auto hook = [&](const char* server) {
                return std::function<void()>([this, server, &key] {
                    if (beforeClear) beforeClear(server, key);
                });
            };
            auto changed = [&](const char* server, const std::string& why) {
                sink_.log(table + " row " + key + " on the " + server + ": " + why);
            };
            std::string why;
            // The source row is selected by its key alone.
            db::DataPacket own = src.query("select image, pdf from " + quoted + " where year_month_id =:fyear_month_id", where);
            if (!own.empty()) {
                switch (ClearCovered(src, table, own, where, "year_month_id = :fyear_month_id", hook("source"), why)) {
                    case Judged::Cleared:
                        ++result.clearedSource;
                        break;
                    case Judged::Changed:
                        ++result.changedSource;
                        changed("source", why);
                        // A changed row is counted as kept as well, so keptSource includes
                        // changedSource, and its reason can become the first reason.
                        [[fallthrough]];
                    case Judged::Kept:
                        if (result.keptSource++ == 0) result.firstReasonSource = "row " + key + ": " + why;
                        break;
                    case Judged::Empty:
                        break;
                }
            }

            // The destination, by its own row with the same patient and admission.
            db::DataPacket other =
                dst.query("select image, pdf, hn, an from " + quoted + " where year_month_id =:fyear_month_id", where);
            if (!other.empty()) {
                why.clear();
                const db::ValueView image = other.value(0, 0);
                // A destination row with an image whose hn or an differ from the source key row's
                // (nulls compared with SameValue) is kept without judging; an imageless row goes
                // on to ClearCovered, which answers Empty.
                if (image && !image->empty() && (!SameValue(other.value(0, 2), hn) || !SameValue(other.value(0, 3), an))) {
                    why = "hn or an differ from the source row";
                } else {
                    db::Params guarded = where;
                    guarded.set("fhn", db::toValue(hn));
                    guarded.set("fan", db::toValue(an));
                    // The clear's where clause also requires hn and an to equal the source's
                    // values, with MySQL's null-safe <=> so that null matches null.
                    const Judged j = ClearCovered(dst, table, other, guarded,
                                                  "year_month_id = :fyear_month_id and hn <=> :fhn and an <=> :fan",
                                                  hook("destination"), why);
                    if (j == Judged::Cleared) ++result.clearedDest;
                    if (j == Judged::Changed) {
                        ++result.changedDest;
                        changed("destination", why);
                    }
                }
                // Any reason counts the row as kept, whether it came from the mismatch, from Kept
                // or from Changed; Empty and Cleared leave why empty, since it was cleared above.
                if (!why.empty() && result.keptDest++ == 0) result.firstReasonDest = "row " + key + ": " + why;
            }
            sink_.progressPosition(result.rows);
            sink_.rowText(std::to_string(result.rows));
        }
    }

    // One line per table, e.g. "t: tif cleared on 3 source and 2 destination rows of 10; kept 1
    // source and 0 destination rows (first: source row 42: no pdf)".
    std::string line = table + ": tif cleared on " + std::to_string(result.clearedSource) + " source and " +
                       std::to_string(result.clearedDest) + " destination rows of " + std::to_string(result.rows) +
                       "; kept " + std::to_string(result.keptSource) + " source and " +
                       std::to_string(result.keptDest) + " destination rows";
    std::string reasons;
    if (!result.firstReasonSource.empty()) reasons += "source " + result.firstReasonSource;
    if (!result.firstReasonDest.empty())
        reasons += (reasons.empty() ? "" : "; ") + std::string("destination ") + result.firstReasonDest;
    if (!reasons.empty()) line += " (first: " + reasons + ")";
    sink_.log(line);
    return result;
}

}  // namespace orv
