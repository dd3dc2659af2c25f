#include "tools/tif2pdf.h"

#include "app/dbtables.h"
#include "app/imageclear.h"
#include "app/messages.h"
#include "dump/dbscript.h"
#include "imaging/imageview.h"
#include "imaging/pdfcover.h"
#include "imaging/pdfwriter.h"
#include "imaging/tiffread.h"
#include "platform/db/error.h"
#include "platform/os/jobpool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::tools {

namespace {

constexpr const char* kConfirm = "ยืนยันการปรับปรุง ?";
// The grid's two flags after the columns of a page query.
const std::string kGridFlags =
    ",  case  when image is not null then 'Y' else 'N' end as tif_image,  case  when pdf is not null then 'Y' else 'N'  "
    "end as pdf_image ";
// The grid's own columns; a table that lacks one shows it empty.
constexpr const char* kGridColumns[] = {"year_en", "month", "hn", "vn", "spclty", "count_page"};

std::string Num(int64_t v) { return std::to_string(v); }

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A private folder for one command, removed with everything in it on every path.
class RunFolder {
public:
    explicit RunFolder(std::string root) {
        if (root.empty()) root = os::privateTempDir();
        std::string pattern = os::joinPath(root, "orvo-XXXXXX");
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data()))
            throw os::Error("Cannot create a working folder in " + root + ": " + std::strerror(errno));
        path_ = name.data();
        ::chmod(path_.c_str(), 0700);
    }
    ~RunFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

db::Params KeyParam(std::string_view key) { return db::Params().setKey("fhn_data_id", key); }

std::string Text(db::ValueView v) { return v ? std::string(*v) : std::string(); }

// The columns a row's documents are pinned by, read in the same statement as the row.
constexpr const char* kDocumentsAsRead = "LENGTH(image), SHA2(image, 256), LENGTH(pdf), SHA2(pdf, 256)";

// The rows of a packet in reverse order.
db::DataPacket Reversed(const db::DataPacket& p) {
    db::DataPacket out(p.fields());
    for (size_t i = p.rowCount(); i-- > 0;) {
        std::vector<db::ValueView> row = p.row(i);
        out.appendRow(row);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversion of one TIFF

TiffPdfResult ConvertTiffToPdf(std::span<const uint8_t> tiff, const std::string& spillFolder,
                               const std::function<void()>& framesDecoded) {
    TiffPdfResult r;
    TImgMemoryView view(tiff.data(), tiff.size());
    r.frames = tiff.empty() ? 0 : TiffEnumImages(view);
    if (r.frames <= 0) {
        r.failure = tiff.empty() ? "tiff is empty" : "tiff has no frame";
        return r;
    }
    TImgPDFBuilder builder;
    if (!spillFolder.empty()) builder.SetSpillFolder(spillFolder);
    TImageParams texts;
    TTiffChainIndex chain;
    TImgBitmap bitmap;
    TTiffStoredStrip strip;
    for (int32_t k = 0; k < r.frames; ++k) {
        const std::string which = "frame " + Num(k + 1) + " of " + Num(r.frames);
        TImageParams p;
        p.ImageIndex = k;
        p.TIFF_ImageIndex = k;
        bool abort = false;
        TProgressRec reading;
        reading.Aborting = &abort;
        std::unique_ptr<TImgMask> alpha;
        TTiffReadOptions opts;
        opts.Chain = &chain;
        opts.Stored = &strip;
        int32_t count = 0;
        bitmap.FreeImage();
        bitmap.AlphaChannel.reset();
        view.Seek(0);
        ReadTiffImage(&bitmap, view, count, p, reading, alpha, opts);
        if (abort || bitmap.IsEmpty()) {
            r.failure = which + " is refused by the reader";
            return r;
        }
        if (p.TIFF_FrameIncomplete) {
            r.failure = which + " is incomplete";
            return r;
        }
        if (alpha && !alpha->IsEmpty() && !alpha->Full) bitmap.AlphaChannel = std::move(alpha);
        p.ImageCount = count;
        p.SetPDF_PaperSize(psAuto);
        p.PDF_Compression = imPDF_JPEG;
        p.JPEG_Quality = 50;
        // A frame stored as one CCITT or JPEG strip goes into its page with that code, when the
        // code shows the decoded frame as the clearing's proof judges it; other frames are coded
        // from their pixels (bilevel as CCITT Group 3 2-D, colour as JPEG of quality 50).
        TImgPDFStoredImage stored;
        bool abortCoding = false;
        if (PdfStoredImageForFrame(strip, bitmap, stored)) {
            builder.AddPageWithStoredImage(bitmap, std::move(stored), p);
        } else {
            TProgressRec progress;
            progress.Aborting = &abortCoding;
            builder.AddPageWithImage(bitmap, p, progress);
        }
        if (abortCoding) {
            r.failure = which + " could not be coded";
            return r;
        }
        if (k == 0) texts = p;
    }
    // Every page's image is in the builder: the TIFF's bytes are not read again.
    strip = TTiffStoredStrip();
    bitmap.FreeImage();
    if (framesDecoded) framesDecoded();
    TImgPDFMemoryOutput out;
    builder.SaveToStream(out, texts.PDF_Title, texts.PDF_Author, texts.PDF_Subject, texts.PDF_Keywords,
                         texts.PDF_Creator, texts.PDF_Producer, TPdfDateTime{});
    r.pdf = std::move(out.Data);
    r.ok = true;
    return r;
}

std::string Tif2PdfKeyColumn(Tif2PdfTab tab, std::string_view tableName) {
    if (tab == Tif2PdfTab::Hn && NameMid(tableName, 1, 6) == "orv_hn") return "hn_data_id";
    return "year_month_id";
}

// ---------------------------------------------------------------------------------------------
// Engine

struct TTif2Pdf::Table {
    std::string name, quoted;
    std::string key, quotedKey;
    bool hasKey = false;
    bool keyUnique = false;  // pages by key range; otherwise by offset in key order
    std::vector<std::string> columns;
    std::string pageColumns;  // the key and the grid's columns the table has (no blobs)
    bool has(std::string_view c) const {
        return std::find(columns.begin(), columns.end(), c) != columns.end();
    }
};

TTif2Pdf::TTif2Pdf(TSqlRoutines& routines, Tif2PdfSink& sink, os::Pump pump)
    : routines_(routines), sink_(sink), pump_(std::move(pump)) {}

const db::DataPacket& TTif2Pdf::tableList(Tif2PdfTab tab) const { return lists_[Index(tab)]; }

void TTif2Pdf::LoadTableLists() {
    db::Connection& c = routines_.DbConnection1();
    const std::string schema = c.literal(db::ValueView(c.database()));
    const char* prefixes[] = {"orv_hn%", "orv_2%"};
    for (size_t i = 0; i < 2; ++i) {
        pump();
        lists_[i] = c.query(
            "SELECT  table_name as target,table_name AS TABLE_NAME,table_name as status  FROM information_schema.tables "
            " where table_schema=" + schema + "  and table_name like'" + prefixes[i] + "'  ORDER BY table_name");
    }
}

bool TTif2Pdf::TableExists(const std::string& name) {
    db::Connection& c = routines_.DbConnection1();
    pump();
    db::DataPacket p = c.query(
        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND BINARY table_name = " +
        c.literal(db::ValueView(name)));
    return p.rowCount() == 1 && Text(p.value(0, 0)) != "0";
}

TTif2Pdf::Table TTif2Pdf::Describe(Tif2PdfTab tab, const std::string& name) {
    db::Connection& c = routines_.DbConnection1();
    Table t;
    t.name = name;
    t.quoted = QuoteIdent(name);
    t.key = Tif2PdfKeyColumn(tab, name);
    t.quotedKey = QuoteIdent(t.key);
    pump();
    db::DataPacket cols = c.query("SHOW COLUMNS FROM " + t.quoted);
    const int field = std::max(0, cols.fieldIndex("Field"));
    for (size_t r = 0; r < cols.rowCount(); ++r) t.columns.push_back(Text(cols.value(r, static_cast<size_t>(field))));
    t.hasKey = t.has(t.key);
    if (t.hasKey) {
        // The key allows a range walk when an index that is unique holds it alone.
        pump();
        db::DataPacket idx = c.query("SHOW INDEX FROM " + t.quoted);
        const int nonUnique = idx.fieldIndex("Non_unique"), keyName = idx.fieldIndex("Key_name"),
                  column = idx.fieldIndex("Column_name");
        if (nonUnique >= 0 && keyName >= 0 && column >= 0) {
            std::vector<std::string> names;
            for (size_t r = 0; r < idx.rowCount(); ++r) names.push_back(Text(idx.value(r, size_t(keyName))));
            for (size_t r = 0; r < idx.rowCount(); ++r) {
                const std::string n = Text(idx.value(r, size_t(keyName)));
                if (Text(idx.value(r, size_t(nonUnique))) == "0" && Text(idx.value(r, size_t(column))) == t.key &&
                    std::count(names.begin(), names.end(), n) == 1)
                    t.keyUnique = true;
            }
        }
        t.pageColumns = t.quotedKey;
    }
    for (const char* g : kGridColumns)
        if (t.has(g) && g != t.key) t.pageColumns += (t.pageColumns.empty() ? "" : ",") + QuoteIdent(g);
    if (t.pageColumns.empty()) t.pageColumns = "*";
    return t;
}

void TTif2Pdf::RunScript(const std::string& sql) {
    // A statement the server refuses is shown in the error box by the script runner and the
    // search goes on; a missing connection arrives here and is shown in a message box. A lost
    // link ends the search: its error names the server and the step and says how to reconnect.
    try {
        dump::TDbScript script(&routines_.DbConnection1());
        script.SetSQL(sql);
        script.Execute();
    } catch (const db::Error& e) {
        if (e.lostLink()) throw;
        sink_.message(e.what());
    } catch (const std::exception& e) {
        sink_.message(e.what());
    }
}

int64_t TTif2Pdf::CountRows(const Table& t) {
    pump();
    db::DataPacket p = routines_.DbConnection1().query("select count(*)as cc from " + t.quoted);
    return p.rowCount() ? std::stoll(Text(p.value(0, 0))) : 0;
}

namespace {

// The backward walk: offsets F, F - S, F - 2S, ... and a last pass at 0, at most F + 2 passes;
// each pass logs its " x = " line, then `pass(offset)` does its work.
template <typename F>
void Walk(Tif2PdfSink& sink, Tif2PdfTab tab, int64_t first, int64_t step, F&& pass) {
    int64_t offset = first;
    for (int64_t x = 0; x <= first + 1; ++x) {
        if (offset < 1) offset = 0;
        sink.log(tab, " x = " + Num(x) + "......." + Num(offset));
        pass(offset);
        if (offset == 0) break;
        offset -= step;
    }
}

}  // namespace

void TTif2Pdf::Search(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize) {
    if (tableText.empty()) return;
    os::BusyGuard guard("tool_tif_2_pdf");
    if (!guard) {
        sink_.message("Another command is running: " + os::BusyGuard::current());
        return;
    }
    running_ = true;
    struct Reset {
        bool& b;
        ~Reset() { b = false; }
    } reset{running_};
    db::inStep("searching the table " + tableText, [&] { DoSearch(tab, tableText, pageSize); });
}

void TTif2Pdf::DoSearch(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize) {
    if (tableText.empty()) return;
    const std::string name = tableText;
    lastTable_[Index(tab)] = name;

    // Preparation.
    if (TableExists(name)) {
        if (tab == Tif2PdfTab::Hn) {
            Table t = Describe(tab, name);
            if (!t.has("spclty")) RunScript("ALTER TABLE " + t.quoted + " ADD `spclty` varchar(5)\tNULL ");
        }
    } else {
        RunScript(tab == Tif2PdfTab::Hn ? HnTableCreateSql(name) : VisitTableCreateSql(name));
    }

    const Table t = Describe(tab, name);
    const int64_t count = CountRows(t);
    const int64_t L = pageSize;
    if (tab == Tif2PdfTab::Hn) {
        int64_t found = 0;
        Walk(sink_, tab, count > 10 ? count - 10 : 0, 10, [&](int64_t offset) {
            const int64_t rows = L > 0 && offset < count ? std::min(L, count - offset) : 0;
            sink_.progress(tab, 0, rows);
            if (rows < 1) return;
            ++found;
            sink_.progress(tab, 1, rows);
            sink_.log(tab, Num(found) + "._____ตรวจพบ จำนวน ---> " + Num(L) + " ---> เริ่มจาก record =  " + Num(offset) + " ");
            pump();
        });
    } else {
        int64_t position = 0;
        sink_.progress(tab, 0, count);
        Walk(sink_, tab, count, L, [&](int64_t) {
            sink_.progress(tab, ++position, count);
            pump();
        });
    }

    // The grid: the first page in key order, with the two flags.
    db::DataPacket grid;
    if (L > 0) {
        std::string sql = "select " + t.pageColumns + kGridFlags + " from " + t.quoted;
        if (t.hasKey) sql += " ORDER BY " + t.quotedKey;
        sql += " limit " + Num(L);
        pump();
        grid = routines_.DbConnection1().query(sql);
    }
    sink_.page(tab, grid);
    gridOpen_[Index(tab)] = true;
}

// ---------------------------------------------------------------------------------------------
// Conversion on worker threads

// One row of a page between its read and its write: the TIFF goes to a worker, the worker's
// result (or what it raised) comes back.
struct TTif2Pdf::PendingRow {
    std::string key;
    db::DataPacket found;  // the row as read: key, image
    // The row's two documents as read (LENGTH and SHA2 of image and pdf, NULL for NULL): its PDF
    // is replaced only while the row still holds them.
    db::Value readAs[4];
    bool done = false;
    TiffPdfResult result;
    std::exception_ptr error;
};

// Workers that take the rows in the order they are handed in; the caller collects them in the
// same order. Each row's work is ConvertTiffToPdf alone: the workers share nothing else. Rows not
// begun when the command ends are dropped; a row being converted is finished.
class TTif2Pdf::ConvertPool : public os::JobPool<PendingRow> {
public:
    ConvertPool(int workers, const std::string& folder)
        : os::JobPool<PendingRow>(workers, [folder](PendingRow& row) { Convert(row, folder); }, AtEnd::DropQueued) {}

private:
    static void Convert(PendingRow& row, const std::string& folder) {
        const db::ValueView image = row.found.value(0, 1);
        // Only this worker touches the row until it is done: the TIFF goes as soon as its last
        // frame is decoded, before the document is written.
        row.result = ConvertTiffToPdf(image ? Bytes(*image) : std::span<const uint8_t>{}, folder,
                                      [&row] { row.found = db::DataPacket(); });
        row.found = db::DataPacket();
    }
};

namespace {

// The cores this process may run on (its affinity mask, so a run pinned to two cores gets two
// workers), at most 8.
int PoolSize(int asked) {
    if (asked > 0) return asked;
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    return static_cast<int>(std::clamp(cores, 1u, 8u));
}

}  // namespace

std::optional<Tif2PdfCounts> TTif2Pdf::Convert(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize) {
    return db::inStep("converting the TIFFs of " + tableText + " to PDF",
                      [&] { return RunCommand(tab, tableText, pageSize, Work::Convert); });
}

std::optional<Tif2PdfCounts> TTif2Pdf::Clear(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize) {
    return db::inStep("clearing the TIFFs of " + tableText, [&] { return RunCommand(tab, tableText, pageSize, Work::Clear); });
}

std::optional<Tif2PdfCounts> TTif2Pdf::RunCommand(Tif2PdfTab tab, const std::string& tableText, int32_t pageSize,
                                                  Work work) {
    if (!gridOpen(tab)) return std::nullopt;
    os::BusyGuard guard("tool_tif_2_pdf");
    if (!guard) {
        sink_.message("Another command is running: " + os::BusyGuard::current());
        return std::nullopt;
    }
    running_ = true;
    struct Reset {
        bool& b;
        ~Reset() { b = false; }
    } reset{running_};
    if (!sink_.confirm(kConfirm)) return std::nullopt;

    // The table and the page size as they stand now hold for the whole command.
    const std::string name = tableText;
    if (name.empty() || !TableExists(name)) throw std::runtime_error("Table '" + name + "' does not exist");
    const Table t = Describe(tab, name);
    if (!t.hasKey) throw std::runtime_error("Table '" + name + "' has no column " + t.key);
    if (!t.has("image") || !t.has("pdf")) throw std::runtime_error("Table '" + name + "' lacks the image or pdf column");
    const int64_t L = work == Work::Clear && tab == Tif2PdfTab::Hn ? 10 : pageSize;
    std::optional<RunFolder> folder;
    std::optional<ConvertPool> pool;  // ends (its threads joined) before the folder goes
    if (work == Work::Convert) {
        folder.emplace(workRoot);
        pool.emplace(PoolSize(workers), folder->path());
    }

    Tif2PdfCounts counts;
    const int64_t count = CountRows(t);
    db::Connection& c = routines_.DbConnection1();
    int64_t prevStart = count;        // the walk's rows from prevStart on are done
    std::optional<std::string> upper;  // the smallest key done so far (key-range walk)
    Walk(sink_, tab, count > L ? count - L : 0, L, [&](int64_t offset) {
        const int64_t want = L > 0 ? std::min(L, prevStart - offset) : 0;
        db::DataPacket page;
        std::string rows;  // the page's rows: what follows the columns in its query
        db::Params params;
        if (want > 0) {
            rows = " from " + t.quoted;
            if (t.keyUnique) {
                if (upper) {
                    rows += " where " + t.quotedKey + " < :fupper";
                    params.setKey("fupper", *upper);
                }
                rows += " ORDER BY " + t.quotedKey + " DESC limit " + Num(want);
            } else {
                rows += " ORDER BY " + t.quotedKey + " limit " + Num(want) + " OFFSET " + Num(offset);
            }
            pump();
            page = c.query("select " + t.pageColumns + rows, params);
            if (t.keyUnique) page = Reversed(page);
            prevStart = offset;
        }
        sink_.page(tab, page);
        sink_.progress(tab, 0, static_cast<int64_t>(page.rowCount()));
        if (page.rowCount() < 1) return;
        if (t.keyUnique) upper = Text(page.value(0, 0));
        sink_.progress(tab, 1, static_cast<int64_t>(page.rowCount()));
        ++counts.pages;
        const std::string size = work == Work::Clear && tab == Tif2PdfTab::Hn ? "10" : Num(L);
        sink_.log(tab, Num(counts.pages) + (work == Work::Convert ? "._____ปรับปรุง จำนวน ---> " : "._____แก้ไข จำนวน ---> ") +
                           size + " ---> เริ่มจาก record =  " + Num(offset) + " ");
        lastTable_[Index(tab)] = name;
        if (work == Work::Convert) {
            ConvertPage(tab, t, page, *pool, counts);
        } else {
            for (size_t r = 0; r < page.rowCount(); ++r) ClearRow(tab, t, Text(page.value(r, 0)), counts);
        }
        // The page done: the grid shows its rows as they now stand (with the two flags), the
        // bar rests at the page's end.
        pump();
        db::DataPacket shown = c.query("select " + t.pageColumns + kGridFlags + rows, params);
        sink_.page(tab, t.keyUnique ? Reversed(shown) : shown);
        sink_.progress(tab, static_cast<int64_t>(page.rowCount()), static_cast<int64_t>(page.rowCount()));
    });

    if (work == Work::Convert) {
        sink_.log(tab, "pdf stored: " + Num(counts.converted) + " rows, not converted: " + Num(counts.failed) + " rows" +
                           (counts.changed ? ", not stored (changed meanwhile): " + Num(counts.changed) + " rows" : ""));
        pool.reset();
        folder.reset();
        sink_.message("Update Success..");
    } else {
        sink_.log(tab, "tif cleared: " + Num(counts.cleared) + " rows, tif kept (pdf does not cover it): " +
                           Num(counts.kept) + " rows");
        sink_.message("Edit Success..");
    }
    DoSearch(tab, name, pageSize);
    return counts;
}

// The rows of a page in key order: each read on the tool's connection and handed to the pool,
// at most as many at a time as the pool has workers; each written (or logged as kept) in the
// same order as its result comes, so the log, the statements' order of writes and what a failure
// leaves are those of one row after the other.
void TTif2Pdf::ConvertPage(Tif2PdfTab tab, const Table& t, const db::DataPacket& page, ConvertPool& pool,
                           Tif2PdfCounts& counts) {
    db::Connection& c = routines_.DbConnection1();
    std::deque<std::shared_ptr<PendingRow>> inFlight;
    auto storeFront = [&] {
        std::shared_ptr<PendingRow> row = std::move(inFlight.front());
        inFlight.pop_front();
        pool.Wait(*row);
        StoreRow(tab, t, *row, counts);
    };
    for (size_t r = 0; r < page.rowCount(); ++r) {
        while (inFlight.size() >= pool.size()) storeFront();
        auto row = std::make_shared<PendingRow>();
        row->key = Text(page.value(r, 0));
        try {
            pump();
            // The stored PDF itself is not read (the conversion replaces it): only what pins it.
            row->found = c.query("select " + t.quotedKey + ", image, " + kDocumentsAsRead + " from " + t.quoted +
                                     "  where " + t.quotedKey + " =:fhn_data_id ",
                                 KeyParam(row->key));
            if (row->found.rowCount() == 0) continue;  // no longer there
            for (size_t i = 0; i < 4; ++i) row->readAs[i] = db::toValue(row->found.value(0, 2 + i));
        } catch (...) {
            // One row after the other would have written the rows before this one first.
            while (!inFlight.empty()) storeFront();
            throw;
        }
        pool.Submit(row);
        inFlight.push_back(std::move(row));
    }
    while (!inFlight.empty()) storeFront();
}

void TTif2Pdf::StoreRow(Tif2PdfTab tab, const Table& t, PendingRow& row, Tif2PdfCounts& counts) {
    ++counts.rows;
    log(tab, t.key == "hn_data_id" ? "ตารางแบบ orv_hn_xxxxx" : "ตารางแบบ orv_xxxxx");
    if (row.error) std::rethrow_exception(row.error);
    TiffPdfResult& pdf = row.result;
    pump();
    if (!pdf.ok) {
        ++counts.failed;
        log(tab, "key " + row.key + ": pdf kept as it was, " + pdf.failure);
        return;
    }
    db::Connection& c = routines_.DbConnection1();
    if (beforeStore) beforeStore(row.key);
    // The new PDF goes in only while the row holds the TIFF it was made from and the PDF it
    // replaces, as both were read (a scan or a PDF another station stored meanwhile stays).
    auto st = c.prepare("UPDATE " + t.quoted + " SET pdf = ? WHERE " + t.quotedKey +
                        " = ? AND LENGTH(image) <=> ? AND SHA2(image, 256) <=> ? AND LENGTH(pdf) <=> ?"
                        " AND SHA2(pdf, 256) <=> ?");
    // The document goes to the server from where it was made, in pieces.
    st.bindRef(0, pdf.pdf, db::BindKind::Binary);
    st.bind(1, db::ValueView(std::string_view(row.key)));
    for (size_t i = 0; i < 4; ++i) st.bind(2 + i, db::toView(row.readAs[i]));
    st.execute();
    std::string().swap(pdf.pdf);
    if (st.matchedRows() == 0) {
        ++counts.changed;
        log(tab, "key " + row.key + ": pdf not stored, " + kDocumentsChangedSinceRead);
        return;
    }
    ++counts.converted;
}

void TTif2Pdf::ClearRow(Tif2PdfTab tab, const Table& t, const std::string& key, Tif2PdfCounts& counts) {
    db::Connection& c = routines_.DbConnection1();
    pump();
    db::DataPacket row = c.query("select " + t.quotedKey + ", image, pdf from " + t.quoted + "  where " + t.quotedKey +
                                     " =:fhn_data_id ",
                                 KeyParam(key));
    if (row.rowCount() == 0) return;
    ++counts.rows;
    const db::ValueView image = row.value(0, 1), pdf = row.value(0, 2);
    if (!pdf || !image) return;  // nothing to prove, or nothing to clear
    PdfCoverVerdict v = PdfShowsTiffFrames(Bytes(*image), Bytes(*pdf));
    if (!v.covers) {
        ++counts.kept;
        log(tab, "key " + key + ": tif kept, " + v.reason);
        return;
    }
    // Both documents as they were judged, from the buffers the proof read.
    const JudgedBytes judged = JudgeBytes(*image), judgedPdf = JudgeBytes(*pdf);
    row = db::DataPacket();  // the blobs are no longer needed
    if (beforeClear) beforeClear(key);
    pump();
    if (!ClearJudgedImage(c, {t.name, t.quotedKey + " = :fhn_data_id", KeyParam(key), "", true, judgedPdf}, judged)) {
        ++counts.kept;
        ++counts.changed;
        log(tab, "key " + key + ": " + kDocumentsChangedSinceRead);
        return;
    }
    ++counts.cleared;
}

}  // namespace orv::tools
