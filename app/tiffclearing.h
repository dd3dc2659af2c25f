// The in-patient TIFF clearing of the main window: for the ticked in-patient tables of set 4, from
// the list's current row to its end, each table is made sure to exist on the destination and then
// walked row by row until it is exhausted; on each server a row's TIFF blob `image` is emptied
// only where that server's own row holds a PDF that shows its pictures (PdfShowsTiffFrames) and
// only while the row still holds both documents judged, TIFF and PDF (on the destination, only a
// row with the source row's hn and an). Runs on the GUI thread; no widgets.
#pragma once

#include "app/sqlroutines.h"
#include "app/tablecopy.h"
#include "imaging/pdfcover.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// What one table's clearing did.
struct TiffClearingResult {
    std::string table;
    int64_t rows = 0;            // source rows walked
    int64_t clearedSource = 0;   // TIFFs emptied on the source
    int64_t clearedDest = 0;     // and on the destination
    int64_t keptSource = 0;      // rows with a TIFF left in place, per server
    int64_t keptDest = 0;
    int64_t changedSource = 0;   // rows whose TIFF or PDF changed between the proof and the clearing
    int64_t changedDest = 0;     // (kept, each logged)
    std::string firstReasonSource;  // why the first of them was kept
    std::string firstReasonDest;
};

// The ticked tables that are cleared (the others are only prepared): characters 5 to 7 "ipd",
// and not orv_ipd_category.
bool IsClearedIpdTable(std::string_view name);

class TInpatientTiffClearing {
public:
    TInpatientTiffClearing(TSqlRoutines& routines, TableCopySink& sink, std::string destDatabase);

    // The walk of the set-4 list from its current row to its end (the list is left at its end):
    // the start line of every row, a message box for every unticked row, the preparation and the
    // clearing of the ticked ones, then the finish line. Raises on the first error.
    std::vector<TiffClearingResult> Run(db::ClientDataSet& list);

    // Clears one table; its log line gives the counts and the first reasons.
    TiffClearingResult ClearTable(const std::string& table);

    // Rows read at a time while walking the keys.
    size_t keyPageSize = 500;

    // Tests only: runs between a row's proof and its clearing, with "source" or "destination"
    // and the row's key.
    std::function<void(const std::string& server, const std::string& key)> beforeClear;

private:
    void pump() { os::pump(routines_.pump()); }

    TSqlRoutines& routines_;
    TableCopySink& sink_;
    std::string destDatabase_;
};

}  // namespace orv
