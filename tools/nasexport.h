// The export of an hn document table to network storage: every row's multi-page TIFF is written
// as one file into the patient's folder under the export folder, the file's path is recorded in
// the row's `path_image`, the patient's first row gets a PDF of its TIFF when it has none, and
// the TIFF blob is cleared when the user asks for it, but only once the file holds exactly the
// row's bytes. Runs over a source connection of its own (the window runs it on a worker and
// stops it between rows through the pump, which raises os::Stopped); no widgets. The files are
// written, read back and digested on file threads, several at once, while the connection reads
// the next rows and records the ones whose files are synced; rows are recorded in table order.
#pragma once

#include "app/imageclear.h"
#include "platform/db/connection.h"
#include "platform/db/packet.h"
#include "platform/os/os.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::tools {

// What the export shows: the log memo and the progress of the rows.
class NasExportSink {
public:
    virtual ~NasExportSink() = default;
    virtual void log(const std::string& line) = 0;
    virtual void progress(int64_t done, int64_t total) = 0;
    // A message box of the export ("success.."); shown at once by default.
    virtual void message(const std::string& text);
};

// The file name of a table's rows for one patient: hn + "x00.tif" when the 8th and 9th characters
// of the table name form an integer, else hn + "x" + its 8th to 10th characters + ".tif". The
// caller checks that the result is one safe file name.
std::string ExportFileName(std::string_view tableName, std::string_view hn);

struct NasExportOptions {
    std::string folder;      // the export folder (a mounted share); must exist
    bool clearTiff = false;  // cxCheckBox1: clear `image` of every exported row
    // The day written into date_regis when a PDF is stored ("yyyy-mm-dd"); empty: today.
    std::string today;
};

struct NasExportResult {
    int64_t rows = 0;          // rows walked
    int64_t exported = 0;      // rows whose path was recorded (file verified)
    int64_t cleared = 0;       // rows whose TIFF was cleared
    int64_t kept = 0;          // rows left alone (each logged with its reason)
    int64_t pdfsStored = 0;    // first rows of a patient that received a PDF
    bool optimized = false;    // OPTIMIZE TABLE ran (refused or not)
};

class TNasExport {
public:
    TNasExport(db::Connection& connection, std::string tableName, NasExportSink& sink, os::Pump pump = {});

    const std::string& tableName() const { return table_; }

    // The loading of the window: adds `path_image` when the table lacks it (a refusal shows the
    // server's message in the error box, a lost connection its message in a message box; the
    // loading goes on), then reads the rows' list without their blobs. Raises db::Error when the
    // list cannot be read.
    void LoadRows();
    // The rows as the grid shows them: hn_data_id, year_en, hn, count_page, path_image.
    const db::DataPacket& rows() const { return rows_; }
    bool loaded() const { return loaded_; }
    // Hands over rows loaded by another engine of the same table (the window's, to its worker's).
    void setRows(db::DataPacket rows) {
        rows_ = std::move(rows);
        loaded_ = true;
    }

    // The export of every loaded row, then OPTIMIZE TABLE and the message "success..". Nothing
    // happens when no row is loaded. Raises os::Error when the folder is unusable (nothing is
    // touched then) or a file cannot be written, db::Error when a statement fails; rows finished
    // before keep their results.
    NasExportResult Export(const NasExportOptions& options);

    // Stores a PDF of the patient's TIFF in the patient's first row (by key) when that row has
    // none (NULL or an empty blob), with date_regis set to `today`, while the row still holds the
    // TIFF it was made from and no PDF. A TIFF with no decodable frame, or one the writer
    // refuses as it stands, changes nothing (logged). Returns whether a PDF was stored. Raises
    // os::Error when the PDF cannot be made for a reason outside the TIFF (the working folder
    // full, no memory), db::Error when a statement fails.
    bool ConvertHnTifToPdf(const std::string& hn, const std::string& today);

    // Files written at once on threads of their own while the connection reads the next rows
    // and records the ones before (0: the default, 4). Every count writes the same files and
    // records the same rows.
    int filesAtOnce = 0;
    // Files brought to the storage by one sync before their rows record them (at most; a group
    // also ends at 256 MB). Tests make it small, so that rows are recorded while others are read.
    size_t syncGroupRows = 256;

    // Tests only: runs between a row's file being synced and its row recording it, with the
    // row's key.
    std::function<void(const std::string& key)> beforeClear;
    // Tests only: runs between the reading of a patient's first row and the storing of its new
    // PDF, with the row's key.
    std::function<void(const std::string& key)> beforePdfStored;

private:
    // What the conversion found in the patient's first row.
    struct HnPdf {
        enum Kind { NoRow, HasPdf, Stored, NoTiff, Unconvertible } kind = NoRow;
        std::string key;  // the first row's key (empty for NoRow)
        std::optional<JudgedBytes> pdf;  // Stored: the bytes stored, judged from the buffer sent
    };
    HnPdf convertHnPdf(const std::string& hn, const std::string& today);
    // The row's PDF as it stands now; none when it is NULL or empty.
    std::optional<JudgedBytes> storedPdf(const std::string& key);
    void pump() { os::pump(pump_); }
    void runScript(const std::string& sql);
    void keep(NasExportResult& result, const std::string& why);

    db::Connection& conn_;
    std::string table_;
    std::string quoted_;
    NasExportSink& sink_;
    os::Pump pump_;
    db::DataPacket rows_;
    bool loaded_ = false;
};

}  // namespace orv::tools
