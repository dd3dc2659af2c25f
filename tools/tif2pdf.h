// The TIFF-to-PDF tool's engine: the two table lists, the preparation of a chosen table, its row
// count and backward page walk, the conversion of every row's multi-page TIFF (`image`) into a
// PDF (`pdf`), and the clearing of TIFF blobs that a row's PDF is proven to cover. Runs on the
// GUI thread over the source connection (the conversion's decoding and coding on worker threads
// that never touch the connection); no widgets: what a window shows goes to a sink.
#pragma once

#include "app/sqlroutines.h"
#include "platform/db/connection.h"
#include "platform/db/packet.h"
#include "platform/os/os.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::tools {

// Tab 1 works on the hn tables ("orv_hn..."), tab 2 on the visit tables ("orv_2...").
enum class Tif2PdfTab { Hn = 1, Visit = 2 };

// What the window shows, per tab: its log memo, its progress bar, its grid, and the boxes.
class Tif2PdfSink {
public:
    virtual ~Tif2PdfSink() = default;
    virtual void log(Tif2PdfTab tab, const std::string& line) = 0;
    virtual void progress(Tif2PdfTab tab, int64_t position, int64_t maximum) = 0;
    // The rows the tab's grid now holds (the page being worked on, or the search's page).
    virtual void page(Tif2PdfTab tab, const db::DataPacket& rows) = 0;
    // The confirmation box (OK / Cancel); true for OK.
    virtual bool confirm(const std::string& question) = 0;
    // A plain message box.
    virtual void message(const std::string& text) = 0;
};

// The PDF of a TIFF made by the tool: one page per frame, in frame order, each page sized from
// its frame at the writer's 110 pixels per inch. A frame stored as one CCITT Group 3 or 4 strip or
// one JPEG stream keeps that code in its page; other bilevel frames are coded CCITT (Group 3,
// 2-D) and colour ones JPEG of quality 50. Made only when every frame decodes whole and encodes
// whole.
struct TiffPdfResult {
    bool ok = false;
    std::string pdf;       // the document when ok
    int32_t frames = 0;    // frames the TIFF lists
    std::string failure;   // why not, for the log ("tiff has no frame", "frame 2 of 3 is incomplete")
};
// spillFolder: where the builder keeps the coded images until the document is written.
// framesDecoded: called once every frame is in the builder, before the document is written; the
// caller may then release the TIFF's bytes (they are not read again).
TiffPdfResult ConvertTiffToPdf(std::span<const uint8_t> tiff, const std::string& spillFolder,
                               const std::function<void()>& framesDecoded = {});

// The row key of a table on a tab: hn_data_id on tab 1 when the name begins "orv_hn", else
// year_month_id.
std::string Tif2PdfKeyColumn(Tif2PdfTab tab, std::string_view tableName);

// What a command did (also in its log).
struct Tif2PdfCounts {
    int64_t pages = 0;      // pages that held rows
    int64_t rows = 0;       // rows worked on
    int64_t converted = 0;  // rows whose pdf was stored
    int64_t failed = 0;     // rows whose conversion failed (pdf kept as it was)
    int64_t cleared = 0;    // rows whose image was cleared
    int64_t kept = 0;       // rows with a pdf whose image was kept (the pdf does not cover it, or
                            // the image or the pdf changed after they were judged)
    int64_t changed = 0;    // clearing: of them, rows whose image or pdf changed between the proof
                            // and the clearing; conversion: rows whose image or pdf changed
                            // between the read and the store (no pdf stored)
};

class TTif2Pdf {
public:
    TTif2Pdf(TSqlRoutines& routines, Tif2PdfSink& sink, os::Pump pump = {});

    // FormCreate: the two table lists of the source database (fields target, TABLE_NAME, status).
    void LoadTableLists();
    const db::DataPacket& tableList(Tif2PdfTab tab) const;

    // The search of a tab (cxButton2Click, cxButton5Click): prepares the table (created when
    // missing; tab 1 adds spclty when it lacks it), counts its rows, walks its pages and shows
    // the first page. Nothing happens for an empty name.
    void Search(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize);
    // Conversion (cxButton3Click, cxButton_visitClick) and clearing (cxButton4Click,
    // cxButton_visit2Click) of every row of the table. Nothing happens before a search has
    // loaded the tab's grid, nor when the confirmation is not given; then std::nullopt.
    std::optional<Tif2PdfCounts> Convert(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize);
    std::optional<Tif2PdfCounts> Clear(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize);

    bool gridOpen(Tif2PdfTab tab) const { return gridOpen_[Index(tab)]; }
    // The table last chosen on the tab (set by the search and by every page of a command).
    const std::string& lastTable(Tif2PdfTab tab) const { return lastTable_[Index(tab)]; }
    // Hands a tab's state to another engine over other connections (the command's own engine on
    // its worker, and back): whether its grid was loaded, and the table last chosen.
    void setTabState(Tif2PdfTab tab, bool gridOpen, std::string lastTable) {
        gridOpen_[Index(tab)] = gridOpen;
        lastTable_[Index(tab)] = std::move(lastTable);
    }
    // True while a command of this engine runs.
    bool running() const { return running_; }

    // Where each command makes its private working folder ("" = the user's private temporary
    // folder); the folder and all in it are removed when the command ends, on every path.
    std::string workRoot;
    // Threads that convert a page's rows while the tool's own connection reads and writes them
    // in key order (0: as many as the machine has cores, at most 8). Every count gives the same
    // documents, the same log and, after a failure, the same rows written.
    int workers = 0;

    // Tests only: runs between a row's proof and its clearing, with the row's key.
    std::function<void(const std::string& key)> beforeClear;
    // Tests only: runs between a row's read and the storing of its new PDF, with the row's key.
    std::function<void(const std::string& key)> beforeStore;

private:
    static size_t Index(Tif2PdfTab tab) { return tab == Tif2PdfTab::Hn ? 0 : 1; }
    struct Table;
    enum class Work { Convert, Clear };
    std::optional<Tif2PdfCounts> RunCommand(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize, Work work);
    void DoSearch(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize);
    Table Describe(Tif2PdfTab tab, const std::string& name);
    bool TableExists(const std::string& name);
    void RunScript(const std::string& sql);
    int64_t CountRows(const Table& t);
    struct PendingRow;
    class ConvertPool;
    void ConvertPage(Tif2PdfTab tab, const Table& t, const db::DataPacket& page, ConvertPool& pool,
                     Tif2PdfCounts& counts);
    void StoreRow(Tif2PdfTab tab, const Table& t, PendingRow& row, Tif2PdfCounts& counts);
    void ClearRow(Tif2PdfTab tab, const Table& t, const std::string& key, Tif2PdfCounts& counts);
    void log(Tif2PdfTab tab, const std::string& line) { sink_.log(tab, line); }
    void pump() { os::pump(pump_); }

    TSqlRoutines& routines_;
    Tif2PdfSink& sink_;
    os::Pump pump_;
    db::DataPacket lists_[2];
    bool gridOpen_[2] = {false, false};
    std::string lastTable_[2];
    bool running_ = false;
};

}  // namespace orv::tools
