#include "tools/nasexport.h"

#include "app/dbtables.h"
#include "app/imageclear.h"
#include "app/messages.h"
#include "app/sqlroutines.h"
#include "dump/dbscript.h"
#include "imaging/imageio.h"
#include "imaging/pdfwriter.h"
#include "platform/db/error.h"
#include "platform/os/jobpool.h"
#include "platform/os/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <span>

namespace orv::tools {

namespace {

// The longest path the `path_image` column holds, in characters.
constexpr size_t kPathImageLength = 250;
// Bytes of the files synced together before their rows record them, at most.
constexpr size_t kSyncBytes = size_t(256) << 20;
// Files written at once, unless the caller asks for another count.
constexpr int kFilesAtOnce = 4;
// Rows recorded between two reads, once their files are synced.
constexpr int kRecordsPerRead = 2;

std::string ErrnoText(int err) { return std::strerror(err); }

bool IsRealFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

db::Params KeyParam(const std::string& name, std::string_view key) { return db::Params().setKey(name, key); }

// A byte buffer that is reused from row to row: it grows when a row needs more, and is never
// zero-filled (every byte used is written first).
class ByteBuffer {
public:
    explicit ByteBuffer(size_t capacity = 0) { reserve(capacity); }
    void assign(std::string_view bytes) {
        reserve(bytes.size());
        if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    char* data() { return data_.get(); }
    size_t capacity() const { return capacity_; }
    std::span<const char> bytes() const { return {data_.get(), size_}; }

private:
    void reserve(size_t n) {
        if (n <= capacity_) return;
        data_.reset(new char[n]);
        capacity_ = n;
    }
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0, size_ = 0;
};

// Reads the file and compares it with `bytes`, chunk by chunk through `scratch`. False for a file
// that cannot be read, that is not a plain file, or whose bytes differ.
bool FileHolds(const std::string& path, std::span<const char> bytes, ByteBuffer& scratch) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == bytes.size();
    size_t at = 0;
    while (same) {
        // One byte more than is left, so that a file grown meanwhile shows.
        const size_t want = std::min(scratch.capacity(), bytes.size() - at + 1);
        ssize_t k = ::read(fd, scratch.data(), want);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            same = false;
            break;
        }
        if (k == 0) break;
        if (at + size_t(k) > bytes.size() || std::memcmp(scratch.data(), bytes.data() + at, size_t(k)) != 0) same = false;
        at += size_t(k);
    }
    ::close(fd);
    return same && at == bytes.size();
}

enum class FileOutcome { Created, SameExists, DifferentExists };

// Creates the file exclusively (an existing file is never replaced), writes the bytes and reads
// them back. A failure to write removes the file made and raises os::Error. The caller syncs the
// files (SyncFiles) before it records them.
FileOutcome WriteExclusive(const std::string& path, std::span<const char> bytes, ByteBuffer& scratch) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return FileHolds(path, bytes, scratch) ? FileOutcome::SameExists : FileOutcome::DifferentExists;
        throw os::Error("Cannot create " + path + ": " + ErrnoText(errno));
    }
    auto fail = [&](const char* what, int err) {
        ::close(fd);
        ::unlink(path.c_str());
        throw os::Error(std::string("Cannot ") + what + " " + path + ": " + ErrnoText(err));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) fail("write", k < 0 ? errno : ENOSPC);
        done += size_t(k);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        throw os::Error("Cannot close " + path + ": " + ErrnoText(err));
    }
    if (!FileHolds(path, bytes, scratch)) {
        ::unlink(path.c_str());
        throw os::Error("The file written does not read back as the row's bytes: " + path);
    }
    return FileOutcome::Created;
}

void SyncPath(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw os::Error("Cannot open " + path + " to sync it: " + ErrnoText(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw os::Error("Cannot sync " + path + ": " + ErrnoText(err));
}

// Brings the files and their folder entries to the storage: one sync of the whole file system of
// the export folder, else every file and folder on its own.
void SyncFiles(const std::string& folder, const std::vector<std::string>& files) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        const int rc = ::syncfs(fd);
        ::close(fd);
        if (rc == 0) return;
    }
    for (const std::string& f : files) {
        SyncPath(f, O_RDONLY);
        SyncPath(f.substr(0, f.rfind('/')), O_RDONLY | O_DIRECTORY);
    }
}

// The file work of one row, done on a file thread while the export's connection reads the next
// rows and records the ones before: the patient's folder, the file created exclusively, written
// and read back, and the digest of the bytes it was written from.
struct FileJob {
    std::string key, name, dir, path;
    bool recordPath = false, needsPdf = false;
    ByteBuffer image;  // the row's TIFF as read
    // Set by the file thread.
    bool done = false;
    enum class Result { Written, SameExists, DifferentExists, NotAFolder } result = Result::Written;
    JudgedBytes judged;
    std::optional<JudgedBytes> pdf;  // the patient's first row: the PDF stored or found there
    std::exception_ptr error;
};

void DoFileJob(FileJob& job) {
    // The read-back buffer of each file thread: one for the whole export.
    thread_local ByteBuffer scratch(size_t(1) << 20);
    if (::mkdir(job.dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw os::Error("Cannot create the folder " + job.dir + ": " + ErrnoText(errno));
    if (!IsRealFolder(job.dir)) {
        job.result = FileJob::Result::NotAFolder;
        return;
    }
    const std::span<const char> bytes = job.image.bytes();
    switch (WriteExclusive(job.path, bytes, scratch)) {
        case FileOutcome::DifferentExists: job.result = FileJob::Result::DifferentExists; return;
        case FileOutcome::SameExists: job.result = FileJob::Result::SameExists; break;
        case FileOutcome::Created: job.result = FileJob::Result::Written; break;
    }
    job.judged = JudgeBytes(std::string_view(bytes.data(), bytes.size()));
}

}  // namespace

void NasExportSink::message(const std::string& text) { ShowMessage(text); }

std::string ExportFileName(std::string_view tableName, std::string_view hn) {
    const std::string two = NameMid(tableName, 8, 2);
    if (IsInteger(two)) return std::string(hn) + "x00" + ".tif";
    return std::string(hn) + "x" + NameMid(tableName, 8, 3) + ".tif";
}

TNasExport::TNasExport(db::Connection& connection, std::string tableName, NasExportSink& sink, os::Pump pump)
    : conn_(connection), table_(std::move(tableName)), quoted_(QuoteIdent(table_)), sink_(sink), pump_(std::move(pump)) {}

void TNasExport::runScript(const std::string& sql) {
    // A statement the server refuses is shown in the error box by the script runner and the work
    // goes on; a missing or lost connection arrives here.
    try {
        dump::TDbScript script(&conn_);
        script.SetSQL(sql);
        script.Execute();
    } catch (const std::exception& e) {
        // A statement ended by the user's Stop ends the export.
        if (conn_.watch()->stopping()) throw;
        ShowMessage(e.what());
    }
}

void TNasExport::LoadRows() {
    loaded_ = false;
    pump();
    db::DataPacket column = conn_.query("SHOW COLUMNS FROM " + quoted_ + " where Field ='path_image' ");
    if (column.empty()) runScript("ALTER TABLE " + quoted_ + " add `path_image` varchar(250) DEFAULT NULL ");
    pump();
    // The patient number and the path are text of the program (UTF-8) whatever the link and the
    // column's own set: they name files and are written back converted by the server.
    rows_ = conn_.query("select hn_data_id,year_en,convert(hn using utf8mb4) as hn,count_page,"
                        "convert(path_image using utf8mb4) as path_image from " +
                        quoted_ + " order by hn_data_id");
    loaded_ = true;
}

void TNasExport::keep(NasExportResult& result, const std::string& why) {
    ++result.kept;
    sink_.log("kept: " + why);
}

bool TNasExport::ConvertHnTifToPdf(const std::string& hn, const std::string& today) {
    return convertHnPdf(hn, today).kind == HnPdf::Stored;
}

TNasExport::HnPdf TNasExport::convertHnPdf(const std::string& hn, const std::string& today) {
    HnPdf found;
    db::Params byHn;
    byHn.setText("fhn", hn, "utf8mb4");
    db::DataPacket first =
        conn_.query("select hn_data_id, ifnull(length(pdf), 0) = 0 from " + quoted_ +
                        " where hn =:fhn order by hn_data_id limit 1",
                    byHn);
    if (first.empty()) return found;
    found.key = std::string(first.value(0, 0).value_or(""));
    found.kind = HnPdf::HasPdf;
    if (first.value(0, 1) != std::string_view("1")) return found;
    const std::string& key = found.key;
    found.kind = HnPdf::NoTiff;
    db::DataPacket img = conn_.query("select image from " + quoted_ + " where hn_data_id =:fkey", KeyParam("fkey", key));
    if (img.empty() || !img.value(0, 0) || img.value(0, 0)->empty()) return found;

    found.kind = HnPdf::Unconvertible;
    std::string pdf;
    try {
        const std::string_view tiff = *img.value(0, 0);
        TImgMemoryView view(tiff.data(), tiff.size());
        TImageMIO frames;
        const int32_t n = frames.LoadFromStreamTIFF(view);
        if (n <= 0) {
            sink_.log("no PDF for " + hn + ": the TIFF of row " + key + " has no readable page");
            return found;
        }
        for (int32_t i = 0; i < n; ++i) {
            TImageParams& p = frames.Params(i);
            p.PDF_Compression = imPDF_JPEG;
            p.BitsPerSample = 1;
            p.SamplesPerPixel = 1;
            // A frame without a resolution gets the page size of its bitmap.
            p.PDF_PaperWidth = p.DpiX > 0 ? int32_t(std::nearbyint(double(p.Width) / p.DpiX * 72.0)) : 0;
            p.PDF_PaperHeight = p.DpiY > 0 ? int32_t(std::nearbyint(double(p.Height) / p.DpiY * 72.0)) : 0;
        }
        if (!frames.IsWhole())
            sink_.log("PDF for " + hn + ": not every page of row " + key + " decoded whole; the PDF holds " +
                      std::to_string(n) + " of " + std::to_string(frames.FileFrameCount()) + " pages as read");
        frames.DuplicateCompressionInfo();
        TImgPDFMemoryOutput out;
        frames.SaveToStreamPDF(out);
        pdf = std::move(out.Data);
    } catch (const db::Error&) {
        throw;
    } catch (const EImgPDFTooLarge& e) {
        // What the TIFF holds: the same bytes never give a PDF, on any run.
        sink_.log("no PDF for " + hn + ": " + e.what());
        return found;
    } catch (const std::logic_error& e) {
        // The writer refusing the frames as they were read (invalid_argument and the like).
        sink_.log("no PDF for " + hn + ": " + e.what());
        return found;
    } catch (const std::exception& e) {
        // The working folder full, no memory: the PDF could be made another time, so the export
        // ends here, before this row's file is written and its TIFF cleared.
        throw os::Error("Cannot make the PDF of patient " + hn + " from row " + key + " in the working folder " +
                        os::privateTempDirOrEmpty() + ": " + e.what());
    }
    if (pdf.empty()) return found;
    // Stored only while the row holds no PDF (an empty blob holds none) and still holds the TIFF
    // the PDF was made from.
    const JudgedBytes tiff = JudgeBytes(*img.value(0, 0));
    if (beforePdfStored) beforePdfStored(key);
    db::PreparedStatement st = conn_.prepare("update " + quoted_ +
                                             " set pdf = ?, date_regis = ? where hn_data_id = ? and ifnull(length(pdf), 0) = 0"
                                             " and length(image) = ? and sha2(image, 256) = ?");
    st.bind(0, std::string_view(pdf), db::BindKind::Binary);
    st.bind(1, std::string_view(today));
    st.bind(2, std::string_view(key));
    const std::string tiffLength = std::to_string(tiff.length);
    st.bind(3, std::string_view(tiffLength));
    st.bind(4, std::string_view(tiff.sha256));
    st.execute();
    // A PDF another station stored meanwhile is left as it is, and counts as the row's.
    if (st.matchedRows() > 0) {
        found.kind = HnPdf::Stored;
        found.pdf = JudgeBytes(pdf);
    } else {
        found.kind = HnPdf::HasPdf;
    }
    return found;
}

std::optional<JudgedBytes> TNasExport::storedPdf(const std::string& key) {
    db::DataPacket p = conn_.query("select length(pdf), sha2(pdf, 256) from " + quoted_ + " where hn_data_id =:fkey",
                                   KeyParam("fkey", key));
    if (p.empty() || !p.value(0, 0) || *p.value(0, 0) == "0" || !p.value(0, 1)) return std::nullopt;
    return JudgedBytes{std::stoull(std::string(*p.value(0, 0))), std::string(*p.value(0, 1))};
}

NasExportResult TNasExport::Export(const NasExportOptions& options) {
    NasExportResult result;
    if (!loaded_ || rows_.empty()) return result;
    const std::string& folder = options.folder;
    // The share must be there: a missing or unmounted folder is never created.
    if (folder.empty() || folder[0] != '/')
        throw os::Error("The export folder must be an absolute path: '" + folder + "'");
    if (!IsRealFolder(folder)) throw os::Error("The export folder does not exist or is not reachable: " + folder);
    const std::string today = options.today.empty() ? Today() : options.today;

    // A row goes through four stages, in row order: read (this thread, on the connection), file
    // work (a file thread), sync (a group of files at once, on a thread of its own), record (this
    // thread again, between the reads of the next rows).
    struct Pending {
        std::string key, name, path;
        bool recordPath;
        JudgedBytes judged;  // the bytes the file was written from
        bool needsPdf;       // the patient's first row: its TIFF goes only while its PDF is stored
        std::optional<JudgedBytes> pdf;  // and that PDF, as stored or found
    };
    std::vector<Pending> pending;  // written and checked, waiting for one sync
    size_t pendingBytes = 0;
    std::deque<Pending> ready;     // synced, waiting for their rows to record them
    auto recordOne = [&] {
        const Pending p = std::move(ready.front());
        ready.pop_front();
        sink_.log(p.name + "-->" + p.path);
        if (!p.recordPath && !options.clearTiff) {
            ++result.exported;
            return;
        }
        db::Params params = KeyParam("fkey", p.key);
        params.setText("fpath", p.path, "utf8mb4");
        if (beforeClear) beforeClear(p.key);
        // The row records the file and drops its TIFF only while it still holds the bytes
        // the file was written from.
        // The patient's first row keeps its TIFF unless the PDF stored or found there is
        // still there, byte for byte, as the TIFF is cleared.
        const bool withPdf = options.clearTiff && p.needsPdf;
        if ((withPdf && !p.pdf) ||
            !ClearJudgedImage(conn_,
                              {table_, "hn_data_id = :fkey", params, "path_image = :fpath", options.clearTiff,
                               withPdf ? p.pdf : std::nullopt},
                              p.judged)) {
            const std::string what = withPdf ? kDocumentsChangedSinceRead : std::string("tif ") + kChangedSinceRead;
            keep(result, "row " + p.key + ": " + what + " (" + p.path + " holds the scan read before)");
            return;
        }
        ++result.exported;
        if (options.clearTiff) ++result.cleared;
    };
    // One group is synced on a thread of its own while the next one is written.
    std::vector<Pending> syncing;
    std::future<void> synced;
    auto finishSync = [&] {
        if (!synced.valid()) return;
        synced.get();  // raises the error of a failed sync
        for (Pending& p : syncing) ready.push_back(std::move(p));
        syncing.clear();
    };
    auto startSync = [&] {
        finishSync();
        if (pending.empty()) return;
        syncing = std::move(pending);
        pending.clear();
        pendingBytes = 0;
        std::vector<std::string> files;
        for (const Pending& p : syncing) files.push_back(p.path);
        synced = std::async(std::launch::async, [folder, files = std::move(files)] { SyncFiles(folder, files); });
    };

    // Rows read and handed to the file threads, in row order, and the buffers they free.
    std::deque<std::shared_ptr<FileJob>> inFlight;
    size_t inFlightBytes = 0;
    std::vector<ByteBuffer> spare;
    const int threads = filesAtOnce > 0 ? filesAtOnce : kFilesAtOnce;
    // Declared after the stages: its threads end first, each job handed in done.
    os::JobPool<FileJob> writers(threads, DoFileJob, os::JobPool<FileJob>::AtEnd::RunQueued);
    bool fileFailed = false;  // a row's file work failed: the rows after it are not recorded
    auto collectFront = [&] {
        std::shared_ptr<FileJob> job = std::move(inFlight.front());
        inFlight.pop_front();
        writers.Wait(*job);
        inFlightBytes -= job->image.bytes().size();
        spare.push_back(std::move(job->image));
        if (job->error) {
            fileFailed = true;
            std::rethrow_exception(job->error);
        }
        switch (job->result) {
            case FileJob::Result::NotAFolder: keep(result, "row " + job->key + ": " + job->dir + " is not a folder"); return;
            case FileJob::Result::DifferentExists:
                keep(result, "row " + job->key + ": " + job->path + " already exists with other content");
                return;
            case FileJob::Result::Written:
            case FileJob::Result::SameExists: break;
        }
        pendingBytes += size_t(job->judged.length);
        pending.push_back(
            {job->key, job->name, job->path, job->recordPath, std::move(job->judged), job->needsPdf, std::move(job->pdf)});
        if (pending.size() >= std::max<size_t>(syncGroupRows, 1) || pendingBytes >= kSyncBytes) startSync();
    };
    // What is done keeps moving between the reads: files checked go to their sync, a finished
    // sync's rows are recorded a few at a time, so that the file threads are never left idle.
    auto advance = [&] {
        while (!inFlight.empty() && writers.Done(*inFlight.front())) collectFront();
        if (synced.valid() && synced.wait_for(std::chrono::seconds(0)) == std::future_status::ready) finishSync();
        for (int i = 0; i < kRecordsPerRead && !ready.empty(); ++i) recordOne();
    };
    auto finishAll = [&] {
        while (!inFlight.empty()) collectFront();
        startSync();
        finishSync();
        while (!ready.empty()) recordOne();
    };

    const int64_t total = int64_t(rows_.rowCount());
    try {
        for (size_t r = 0; r < rows_.rowCount(); ++r) {
            ++result.rows;
            struct Step {
                NasExportSink& s;
                int64_t done, total;
                ~Step() { s.progress(done, total); }
            } step{sink_, int64_t(r) + 1, total};

            const std::string key(rows_.value(r, 0).value_or(""));
            const std::string hn(rows_.value(r, 2).value_or(""));
            const std::string name = ExportFileName(table_, hn);
            if (!os::isSafeFileName(hn) || !os::isSafeFileName(name)) {
                keep(result, "row " + key + ": the patient number '" + hn + "' gives no safe file name");
                continue;
            }
            const std::string dir = os::joinPath(folder, hn);
            const std::string path = os::joinPath(dir, name);
            if (NameLength(path) > kPathImageLength) {
                keep(result, "row " + key + ": the path " + path + " is longer than path_image holds");
                continue;
            }
            // The TIFF goes from the client library's read buffer straight into the buffer the
            // file is written from.
            auto job = std::make_shared<FileJob>();
            if (!spare.empty()) {
                job->image = std::move(spare.back());
                spare.pop_back();
            }
            bool found = false, hasImage = false, hasRecorded = false, recordedHere = false;
            {
                db::StreamingResult read = conn_.openStreaming(conn_.bindParams(
                    "select image, convert(path_image using utf8mb4) from " + quoted_ + " where hn_data_id =:fkey",
                    KeyParam("fkey", key)));
                std::vector<db::ValueView> row;
                if (read.next(row)) {
                    found = true;
                    hasImage = row[0] && !row[0]->empty();
                    hasRecorded = bool(row[1]);
                    recordedHere = row[1] && *row[1] == path;
                    if (hasImage) job->image.assign(*row[0]);
                }
            }
            if (!found) {
                spare.push_back(std::move(job->image));
                keep(result, "row " + key + " is no longer in the table");
                continue;
            }
            if (!hasImage) {
                spare.push_back(std::move(job->image));
                // Exported and cleared before, or never scanned: nothing to write.
                if (!hasRecorded) keep(result, "row " + key + " of " + hn + " has no TIFF");
                continue;
            }
            pump();
            const HnPdf hnPdf = convertHnPdf(hn, today);
            if (hnPdf.kind == HnPdf::Stored) ++result.pdfsStored;
            job->key = key;
            job->name = name;
            job->dir = dir;
            job->path = path;
            job->recordPath = !recordedHere;
            job->needsPdf = hnPdf.key == key && (hnPdf.kind == HnPdf::Stored || hnPdf.kind == HnPdf::HasPdf);
            job->pdf = hnPdf.pdf;
            if (options.clearTiff && job->needsPdf && !job->pdf) job->pdf = storedPdf(key);
            // Rows of one file go one after the other, so the first row of the table always makes
            // it; and no more rows wait than the threads can use.
            while (!inFlight.empty() && (inFlight.size() >= size_t(2 * threads) || inFlightBytes >= kSyncBytes ||
                                         std::any_of(inFlight.begin(), inFlight.end(),
                                                     [&](const auto& j) { return j->path == path; })))
                collectFront();
            inFlightBytes += job->image.bytes().size();
            writers.Submit(job);
            inFlight.push_back(std::move(job));
            advance();
        }
        finishAll();
    } catch (const os::Error&) {
        // A file that cannot be written (a full share), a PDF that cannot be made, a stop: the
        // rows before it whose files were written are still recorded, then the export stops with
        // the error.
        try {
            while (!fileFailed && !inFlight.empty()) collectFront();
        } catch (const std::exception&) {
        }
        // The first failure is the one reported. The rows after a file that failed are not
        // recorded (their files, once written, are found by the next run), as when the rows go
        // one after the other.
        for (auto& j : inFlight) writers.Wait(*j);
        inFlight.clear();
        try {
            startSync();
            finishSync();
            while (!ready.empty()) recordOne();
        } catch (const std::exception&) {
        }
        throw;
    } catch (...) {
        // A lost link: nothing more can be recorded; the files being written are finished.
        for (auto& j : inFlight) writers.Wait(*j);
        throw;
    }

    runScript("OPTIMIZE TABLE " + quoted_ + " ");
    result.optimized = true;
    sink_.log("exported " + std::to_string(result.exported) + " of " + std::to_string(result.rows) + " rows, kept " +
              std::to_string(result.kept));
    if (result.kept == 0)
        sink_.message("success..");
    else
        sink_.message("success.. (" + std::to_string(result.kept) + " rows kept, see the log)");
    return result;
}

}  // namespace orv::tools
