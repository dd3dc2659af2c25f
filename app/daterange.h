// The date-range visit copy: lists the out-patient visits of a range of visit dates found on the
// source (optionally only those the destination lacks), and copies the listed visits with their
// document rows from each visit's monthly table. GUI thread; no widgets.
#pragma once

#include "app/sqlroutines.h"
#include "app/tablecopy.h"
#include "platform/db/packet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// A range of visit dates, "yyyy-mm-dd"; an empty date is no bound on its side.
struct VisitDateRange {
    std::string first, last;
};

struct VisitSearchResult {
    db::DataPacket destinationKeys;     // check_field: concat(vn,hn,spclty) of the destination's visits
    std::vector<std::string> exclusionLines;  // what the exclusion memo shows
    db::DataPacket visits;              // the source's visits (all columns of orv_visit_opd)
};

struct VisitCopyResult {
    int64_t visits = 0;            // visits handled
    int64_t documentsInserted = 0;
    int64_t documentsOverwritten = 0;
    int64_t documentsSkipped = 0;  // already there, "skip existing records" ticked
    int64_t documentsCollided = 0; // their key held on the destination by another visit's
                                   // document: left alone, logged, not copied
    int64_t visitsInserted = 0;
    int64_t pdfFailed = 0;
    int64_t refusedNames = 0;      // visits whose year and month make no safe table name
};

// The document table of a visit: "orv_" + year + "_" + month, or "" when either is empty or
// holds anything but ASCII letters and digits.
std::string VisitTableName(db::ValueView year, db::ValueView month);

class TDateRangeCopy {
public:
    // `sink` shows the current table, the query text (Label1), the row position (Label4), the
    // progress, and receives the log lines.
    TDateRangeCopy(TSqlRoutines& routines, TableCopySink& sink, std::string destDatabase);

    // The search: the destination's visit keys of the range, then the source's visits of the
    // range, without those the destination has when `onlyMissing` (compared NULL-safely on vn,
    // hn and spclty; with no visit on the destination nothing is excluded).
    VisitSearchResult Search(const VisitDateRange& range, bool onlyMissing);

    // Copies every visit of `visits` (rows of orv_visit_opd from the source): its document rows,
    // looked up on the destination by their own key year_month_id (existing ones of the same
    // visit, by vn, hn and spclty, overwritten unless `skipExisting`; a key another visit's
    // document holds is logged and left alone), then, once all its documents were handled and
    // one of them is on the destination, its visit row when the destination has none (its
    // visit_opd_id drawn from the destination's counter). A copy stopped within a visit leaves
    // no visit row for it. Errors raise; a pdf that cannot be written is logged and its row
    // written without it.
    VisitCopyResult Copy(const db::DataPacket& visits, bool skipExisting);

private:
    VisitCopyResult CopyVisits(const db::DataPacket& visits, bool skipExisting);
    TSqlRoutines& routines_;
    TableCopySink& sink_;
    std::string destDatabase_;
    std::string step_;  // what the copy is doing, for a lost link's error
};

}  // namespace orv
