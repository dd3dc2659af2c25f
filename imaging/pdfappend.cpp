/*
 * Appends pages of one PDF file to another with qpdf, and replaces the destination only when every
 * step succeeded. AppendPdfFile opens both files without recovery, picks source pages from a range
 * text through SelectPages, and inserts them at the end or before a given page. The result is
 * written to a TempBeside file next to the destination, then flushed, synced and renamed over it.
 * Any warning, exception or failed write leaves the destination as it was and reports the reason
 * through error.
 */
#include "imaging/pdfappend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace {

// 0-based page indexes of a range text over a document of `count` pages.
std::vector<size_t> SelectPages(const std::string& range, size_t count) {
    std::vector<size_t> out;
    // An empty range selects every page in order; a source with no pages then gives an empty list,
    // which the caller rejects.
    if (range.empty()) {
        for (size_t i = 0; i < count; ++i) out.push_back(i);
        return out;
    }
    // A number must have one to nine digits, so stoul cannot overflow, and must lie in 1..count;
    // it is returned 0-based. Empty text, as from a trailing comma or "3-", throws.
    auto number = [&](const std::string& t) -> size_t {
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument("bad page range \"" + range + "\"");
        size_t v = std::stoul(t);
        if (v < 1 || v > count) throw std::invalid_argument("page " + t + " is not in the source");
        return v - 1;
    };
    size_t start = 0;
    while (start <= range.size()) {
        size_t comma = range.find(',', start);
        std::string part = range.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = part.find('-');
        if (dash == std::string::npos) {
            out.push_back(number(part));
        } else {
            size_t a = number(part.substr(0, dash)), b = number(part.substr(dash + 1));
            // A descending range counts down: "5-3" yields indexes 4, 3, 2. Pages named by more
            // than one part are kept each time.
            if (a <= b)
                for (size_t i = a; i <= b; ++i) out.push_back(i);
            else
                for (size_t i = a + 1; i-- > b;) out.push_back(i);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

void Open(QPDF& pdf, const std::string& path) {
    pdf.setSuppressWarnings(true);
    // With no recovery a damaged file makes processFile throw; warnings are not printed, and the
    // caller checks them instead.
    pdf.setAttemptRecovery(false);
    pdf.processFile(path.c_str());
}

std::string FirstWarning(QPDF& pdf, const std::string& which) {
    std::vector<QPDFExc> w = pdf.getWarnings();
    return which + ": " + (w.empty() ? std::string("warning") : std::string(w.front().what()));
}

// A temporary file beside the destination, removed unless it was renamed over it.
class TempBeside {
public:
    explicit TempBeside(const std::string& destination) {
        path_ = destination + ".~append-XXXXXX";
        std::vector<char> name(path_.begin(), path_.end());
        name.push_back('\0');
        // mkstemp creates the file exclusively and replaces the trailing XXXXXX in name, which
        // then holds the real path.
        int fd = ::mkstemp(name.data());
        if (fd < 0) throw std::runtime_error("Unable to create a temporary file beside " + destination + ": " + std::strerror(errno));
        path_.assign(name.data());
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            ::close(fd);
            ::unlink(path_.c_str());
            throw std::runtime_error("Unable to open " + path_);
        }
    }
    ~TempBeside() {
        if (file_) std::fclose(file_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    FILE* File() { return file_; }
    const std::string& Path() const { return path_; }
    // Flushes to disk and renames over the destination, keeping its mode.
    void Commit(const std::string& destination, mode_t mode) {
        int fd = ::fileno(file_);
        bool ok = std::fflush(file_) == 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
        // errno is saved before fclose, so the reason reported is that of the first step that
        // failed.
        int err = errno;
        ok = (std::fclose(file_) == 0) && ok;
        if (!ok && err == 0) err = errno;
        file_ = nullptr;
        if (!ok) throw std::runtime_error("Unable to write " + path_ + ": " + std::strerror(err));
        if (::rename(path_.c_str(), destination.c_str()) != 0)
            throw std::runtime_error("Unable to rename " + path_ + " to " + destination + ": " + std::strerror(errno));
        renamed_ = true;
    }

private:
    std::string path_;
    FILE* file_ = nullptr;
    bool renamed_ = false;
};

}  // namespace

bool AppendPdfFile(const std::string& destination, const std::string& source, const std::string& pageRange,
                   int insertIndex, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    try {
        // The destination is stat'ed first, both to fail early when it is missing and to carry its
        // permission bits over to the replacement.
        struct stat st {};
        if (::stat(destination.c_str(), &st) != 0) return fail("Unable to open " + destination + ": " + std::strerror(errno));
        QPDF dest, src;
        Open(dest, destination);
        Open(src, source);
        QPDFPageDocumentHelper destPages(dest);
        std::vector<QPDFPageObjectHelper> have = destPages.getAllPages();
        std::vector<QPDFPageObjectHelper> from = QPDFPageDocumentHelper(src).getAllPages();
        std::vector<size_t> pick = SelectPages(pageRange, from.size());
        if (dest.anyWarnings()) return fail(FirstWarning(dest, destination));
        if (src.anyWarnings()) return fail(FirstWarning(src, source));
        if (pick.empty()) return fail("no page to append");

        // An index that is negative or at or past the page count appends the pages instead.
        const bool atEnd = insertIndex < 0 || static_cast<size_t>(insertIndex) >= have.size();
        for (size_t n = 0; n < pick.size(); ++n) {
            QPDFPageObjectHelper page = from[pick[n]];
            if (atEnd || have.empty()) {
                destPages.addPage(page, false);
            } else {
                // Each new page goes before the page that stood at insertIndex, so they keep their order.
                destPages.addPageAt(page, true, have[static_cast<size_t>(insertIndex)]);
            }
        }

        TempBeside temp(destination);
        QPDFWriter w(dest);
        // The writer must not close the FILE; TempBeside closes it in Commit or in its destructor.
        w.setOutputFile(temp.Path().c_str(), temp.File(), false);
        // Streams are copied as stored, neither decoded nor newly compressed.
        w.setCompressStreams(false);
        w.setDecodeLevel(qpdf_dl_none);
        w.write();
        // Objects of either file read while writing may have warned: then nothing is replaced.
        if (dest.anyWarnings()) return fail(FirstWarning(dest, destination));
        if (src.anyWarnings()) return fail(FirstWarning(src, source));
        if (std::ferror(temp.File())) return fail("Unable to write " + temp.Path());
        temp.Commit(destination, st.st_mode & 07777);
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
