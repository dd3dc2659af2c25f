// PDF writer, object model and file writer: the typed objects and how each writes itself, the
// outputs, the spill file of image data, the dates, and the builder's fixed objects, numbering
// and one-pass writing (header, objects, cross-reference table, trailer).
#include "imaging/pdfwriter.h"
#include "imaging/pdfwriter_detail.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/image/imgstream.h"
#include "platform/os/os.h"

// ---------------------------------------------------------------------------------------------
// Number and text helpers

namespace pdfdetail {

// Writes the decimal text with std::to_chars, which never uses the locale; 24 bytes hold the
// longest int64, "-9223372036854775808" at 20 characters, so the result is not checked.
void AppendInt(std::string& s, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

std::string IntText(int64_t v) {
    std::string s;
    AppendInt(s, v);
    return s;
}

// Gives fixed-point text with exactly two decimals and a "." decimal point whatever the locale;
// NaN and infinities become "0.00". The 400-byte buffer holds the widest finite double in this
// form, which has over 300 integer digits.
void AppendFixed(std::string& s, double v) {
    if (!std::isfinite(v)) v = 0;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    // A small negative value such as -0.004 rounds to "-0.00"; it is written as "0.00" so that
    // zero never carries a sign.
    if (t == "-0.00") t = "0.00";
    s.append(t);
}

}  // namespace pdfdetail

using namespace pdfdetail;

namespace {

// These are the delimiters that a name byte must not appear as literally; '#' is checked
// separately by AppendName because it starts an escape.
bool IsPdfDelimiter(unsigned char c) {
    switch (c) {
        case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
            return true;
        default:
            return false;
    }
}

}  // namespace

// Appends a name's bytes without the slash: printable ASCII other than '#' and the delimiters is
// copied, and every other byte becomes '#' plus two uppercase hex digits, so "A B" gives "A#20B"
// and "#" gives "#23".
void pdfdetail::AppendName(std::string& s, std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if (c >= 33 && c <= 126 && c != '#' && !IsPdfDelimiter(c)) {
            s.push_back(static_cast<char>(c));
        } else {
            s.push_back('#');
            s.push_back(hex[c >> 4]);
            s.push_back(hex[c & 15]);
        }
    }
}

namespace {

// Decodes one UTF-8 sequence; invalid bytes give U+FFFD and advance by one.
char32_t NextCodePoint(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // cont(k) yields the six payload bits of the k-th continuation byte, or -1 when that byte lies
    // past the end or lacks the 10xxxxxx pattern.
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (c < 0x80) { ++i; return c; }
    int len = 0;
    char32_t cp = 0, min = 0;
    // The lead byte sets the length, its payload bits and the smallest value that length may
    // encode; for "\xC3\xA9", cp starts at 0x03 and the loop makes (0x03 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else { ++i; return 0xFFFD; }
    for (int k = 1; k < len; ++k) {
        int b = cont(static_cast<size_t>(k));
        if (b < 0) { ++i; return 0xFFFD; }
        cp = (cp << 6) | static_cast<char32_t>(b);
    }
    // This rejects overlong forms (such as "\xC0\x80", which gives 0, below min 0x80), values
    // above U+10FFFF and surrogates. Advancing by one means each following continuation byte is
    // then reported as its own U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += static_cast<size_t>(len);
    return cp;
}

// Builds "what path: strerror", leaving out the path part when it is empty and the system text
// when err is 0, and throws it with the path and number kept for the caller.
[[noreturn]] void ThrowIO(const std::string& what, const std::string& path, int err) {
    std::string msg = what;
    if (!path.empty()) msg += " " + path;
    if (err) msg += std::string(": ") + std::strerror(err);
    throw EImgPDFIOError(msg, path, err);
}

// write may accept fewer bytes than asked, so the loop continues from where it stopped; EINTR
// retries, and a write that returns 0 is reported as ENOSPC so the loop cannot spin.
void WriteAllFd(int fd, const void* data, size_t size, const std::string& path) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowIO("Unable to write", path, errno);
        }
        if (n == 0) ThrowIO("Unable to write", path, ENOSPC);
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// getrandom can return fewer bytes than requested or be interrupted, so the loop keeps asking
// until the whole buffer is filled.
void RandomBytes(void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowIO("Unable to get random bytes", {}, errno);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// Forwards to the caller's output and refuses to let it reach the size limit.
class TLimitedOutput final : public TImgPDFOutput {
public:
    TLimitedOutput(TImgPDFOutput& out, int64_t limit) : out_(out), limit_(limit) {}
    // The check uses the position the write would end at, so a write ending beyond limit_ throws
    // EImgPDFTooLarge before any of its bytes reach the wrapped output; ending exactly at the
    // limit is accepted.
    void Write(const void* data, size_t size) override {
        int64_t end = out_.Position() + static_cast<int64_t>(size);
        if (end > limit_) throw EImgPDFTooLarge(end, limit_);
        out_.Write(data, size);
    }
    using TImgPDFOutput::Write;
    int64_t Position() const override { return out_.Position(); }

private:
    TImgPDFOutput& out_;
    int64_t limit_;
};

// Offsets are stored in the objects' 32-bit Position fields and in the cross-reference table, so
// any position past INT32_MAX ends the write with EImgPDFTooLarge.
int32_t Pos32(const TImgPDFOutput& out) {
    int64_t p = out.Position();
    if (p > INT32_MAX) throw EImgPDFTooLarge(p, INT32_MAX);
    return static_cast<int32_t>(p);
}

}  // namespace

std::string PdfFormatFixed(double value) {
    std::string s;
    AppendFixed(s, value);
    return s;
}

// Whole values below 9e18 in magnitude, which is inside the int64 range, are written as integers,
// so 3.0 gives "3". Any other value goes through the two-decimal form, so 2.5 gives "2.50" and
// non-finite values give "0.00".
std::string PdfFormatReal(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e18) {
        return IntText(static_cast<int64_t>(value));
    }
    return PdfFormatFixed(value);
}

// Only the listed characters are escaped. Every other byte, including NUL and bytes above 127, is
// copied as is, so the UTF-16 bytes from PdfTextString pass through unchanged unless one equals a
// listed character.
std::string EscapePdfString(std::string_view value) {
    std::string s;
    s.reserve(value.size() + 8);
    for (char c : value) {
        switch (c) {
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            case '\b': s += "\\b"; break;
            case '\f': s += "\\f"; break;
            case '(': s += "\\("; break;
            case ')': s += "\\)"; break;
            case '\\': s += "\\\\"; break;
            default: s.push_back(c);
        }
    }
    return s;
}

std::string PdfTextString(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) {
        if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
    }
    // Pure ASCII is returned unchanged, without a byte-order mark.
    if (ascii) return std::string(utf8);
    std::string s = "\xFE\xFF";
    auto put16 = [&](uint32_t u) {
        s.push_back(static_cast<char>((u >> 8) & 0xFF));
        s.push_back(static_cast<char>(u & 0xFF));
    };
    // Code points above U+FFFF become surrogate pairs: U+1F600 gives v = 0xF600, high 0xD800 +
    // 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00. Invalid UTF-8 arrives here as U+FFFD and is
    // written as that.
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = NextCodePoint(utf8, i);
        if (cp >= 0x10000) {
            uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
            put16(0xD800 + (v >> 10));
            put16(0xDC00 + (v & 0x3FF));
        } else {
            put16(static_cast<uint32_t>(cp));
        }
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Outputs

void TImgPDFMemoryOutput::Write(const void* data, size_t size) {
    Data.append(static_cast<const char*>(data), size);
}

TImgPDFFileOutput::TImgPDFFileOutput(const std::string& path) : path_(path) {
    // O_TRUNC empties an existing file, and O_CLOEXEC keeps the descriptor from child processes.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) ThrowIO("Unable to create", path, errno);
    struct stat st {};
    // Whether the path is a regular file is recorded once here, so Discard only unlinks regular
    // files and leaves devices or FIFOs in place.
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    buffer_.reserve(1 << 16);
}

// A destructor must not throw, so a failing final flush is swallowed here; Close is the way to
// learn that the last bytes failed.
TImgPDFFileOutput::~TImgPDFFileOutput() {
    if (fd_ >= 0) {
        try {
            Flush();
        } catch (...) {
        }
        ::close(fd_);
    }
}

// position_ counts every byte accepted, including those still in buffer_, so Position matches the
// offset these bytes will have in the file.
void TImgPDFFileOutput::Write(const void* data, size_t size) {
    if (fd_ < 0) ThrowIO("Unable to write (closed)", path_, EBADF);
    // When the data would overflow the 64 KiB buffer, the buffer is written first to keep the byte
    // order. A block of 64 KiB or more then goes straight to the descriptor instead of being
    // copied through the buffer.
    if (buffer_.size() + size > (1 << 16)) {
        Flush();
        if (size >= (1 << 16)) {
            WriteAllFd(fd_, data, size, path_);
            position_ += static_cast<int64_t>(size);
            return;
        }
    }
    buffer_.append(static_cast<const char*>(data), size);
    position_ += static_cast<int64_t>(size);
}

// buffer_ is swapped out before writing, so after a failing write the buffer is empty and neither
// a later Flush nor the destructor sends those bytes again.
void TImgPDFFileOutput::Flush() {
    if (fd_ < 0 || buffer_.empty()) return;
    std::string pending;
    pending.swap(buffer_);
    buffer_.reserve(1 << 16);
    WriteAllFd(fd_, pending.data(), pending.size(), path_);
}

// Buffered bytes are dropped here, not written.
void TImgPDFFileOutput::Discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    if (!path_.empty() && regular_) ::unlink(path_.c_str());
}

// On a failing flush the descriptor is still closed and marked closed before rethrowing, so the
// destructor neither flushes nor closes it again.
void TImgPDFFileOutput::Close() {
    if (fd_ < 0) return;
    int fd = fd_;
    try {
        Flush();
    } catch (...) {
        ::close(fd);
        fd_ = -1;
        throw;
    }
    // fd_ is cleared before close, so a failing close is reported once and never retried by the
    // destructor.
    fd_ = -1;
    if (::close(fd) != 0) ThrowIO("Unable to close", path_, errno);
}

// ---------------------------------------------------------------------------------------------
// Spill file

TImgPDFSpill::TImgPDFSpill(std::string folder) : folder_(std::move(folder)) {}

TImgPDFSpill::~TImgPDFSpill() {
    if (fd_ >= 0) ::close(fd_);
}

// An unnamed O_TMPFILE file in the folder is tried first; the random name is only used for the
// error text or for the named fallback.
void TImgPDFSpill::Open() {
    std::string folder = folder_;
    if (folder.empty()) {
        try {
            folder = os::privateTempDir();
        } catch (const std::exception& e) {
            throw EImgPDFIOError(std::string("Unable to create ~imgtemp-*.tmp: ") + e.what(), {}, 0);
        }
    }
    // A trailing slash is dropped so the joined path has a single separator.
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t r = 0;
        RandomBytes(&r, sizeof r);
        // The modulo keeps the value below 0x7FFFFFFF, so "%08X" always gives exactly eight hex
        // digits.
        r %= 2147483647u;
        char name[32];
        std::snprintf(name, sizeof name, "~imgtemp-%08X.tmp", static_cast<unsigned>(r));
        std::string path = folder + "/" + name;
        // Preferred: an unnamed file that never appears in the folder.
        int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fd_ = fd;
            return;
        }
        int err = errno;
        // EOPNOTSUPP, EISDIR and EINVAL are the answers of a kernel or file system without
        // O_TMPFILE, and they lead to the named fallback; any other error ends the attempt.
        if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) ThrowIO("Unable to create", path, err);
        // Fallback: a new name, created exclusively and unlinked at once.
        fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        // EEXIST means the random name is taken, so a new name is drawn. O_EXCL with O_NOFOLLOW
        // refuses anything already at the path, symbolic links included.
        if (fd < 0) {
            if (errno == EEXIST) continue;
            ThrowIO("Unable to create", path, errno);
        }
        ::unlink(path.c_str());
        fd_ = fd;
        return;
    }
    // This is reached only when all 100 attempts met an existing name.
    ThrowIO("Unable to create", folder + "/~imgtemp-*.tmp", EEXIST);
}

// The file is opened on first use, so a spill that never receives data never creates one. A
// zero-length append still opens the file and returns the current size without writing.
int64_t TImgPDFSpill::Append(const void* data, size_t size) {
    if (failed_) ThrowIO("Unable to write after an earlier failure", "(spill file)", EIO);
    if (fd_ < 0) Open();
    // Written at the recorded end, so a short write never moves where the next data goes; after
    // a failure the file refuses everything.
    const int64_t offset = size_;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    int64_t at = offset;
    while (left > 0) {
        ssize_t n = ::pwrite(fd_, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            ThrowIO("Unable to write", "(spill file)", n < 0 ? errno : ENOSPC);
        }
        p += n;
        left -= static_cast<size_t>(n);
        at += n;
    }
    // size_ grows only after every byte is written, so a failed append leaves the recorded end
    // unchanged.
    size_ += static_cast<int64_t>(size);
    return offset;
}

// pread at an explicit offset leaves the appends, which also use explicit offsets, undisturbed.
// Reaching the end of the file before size bytes are read is reported as EIO.
void TImgPDFSpill::ReadAt(int64_t offset, void* data, size_t size) const {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::pread(fd_, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowIO("Unable to read", "(spill file)", errno);
        }
        if (n == 0) ThrowIO("Unable to read", "(spill file)", EIO);
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
}

// ---------------------------------------------------------------------------------------------
// Objects

void TImgPDFRefObject::Write(TImgPDFOutput& out) {
    // Writes "N G R", for example "5 0 R".
    Position = Pos32(out);
    std::string s;
    AppendInt(s, ObjectNumber);
    s.push_back(' ');
    AppendInt(s, GenerationNumber);
    s += " R";
    out.Write(s);
}

void TImgPDFBooleanObject::Write(TImgPDFOutput& out) {
    Position = Pos32(out);
    out.Write(Value ? std::string_view("true") : std::string_view("false"));
}

void TImgPDFIntegerObject::Write(TImgPDFOutput& out) {
    Position = Pos32(out);
    out.Write(IntText(Value));
}

void TImgPDFRealObject::Write(TImgPDFOutput& out) {
    Position = Pos32(out);
    out.Write(PdfFormatReal(Value));
}

void TImgPDFStringObject::Write(TImgPDFOutput& out) {
    Position = Pos32(out);
    out.Write("(" + EscapePdfString(Value) + ")");
}

void TImgPDFNameObject::Write(TImgPDFOutput& out) {
    Position = Pos32(out);
    std::string s = "/";
    AppendName(s, Value);
    out.Write(s);
}

// Items whose DontFree is set belong to another owner and are left alone.
TImgPDFArrayObject::~TImgPDFArrayObject() {
    for (TImgPDFObject* o : Items)
        if (o && !o->DontFree) delete o;
}

// Ownership passes with the call even when push_back throws, because the item is freed then; the
// caller must not free it in either case.
TImgPDFObject* TImgPDFArrayObject::Add(TImgPDFObject* item) {
    try {
        Items.push_back(item);
    } catch (...) {
        if (item && !item->DontFree) delete item;
        throw;
    }
    return item;
}

// Each item is followed by a space, as in "[/PDF /ImageB ]".
void TImgPDFArrayObject::Write(TImgPDFOutput& out) {
    Position = Pos32(out);
    out.Write("[");
    for (TImgPDFObject* o : Items) {
        o->Write(out);
        out.Write(" ");
    }
    out.Write("]");
}

TImgPDFDictionaryObject::~TImgPDFDictionaryObject() {
    for (Entry& e : items)
        if (e.Value && !e.Value->DontFree) delete e.Value;
}

TImgPDFObject* TImgPDFDictionaryObject::Add(const std::string& key, TImgPDFObject* value) {
    return Insert(items.size(), key, value);
}

// pos is clamped to the current size, so any pos beyond the end appends. As with Add, a value
// whose insertion throws is freed.
TImgPDFObject* TImgPDFDictionaryObject::Insert(size_t pos, const std::string& key, TImgPDFObject* value) {
    try {
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(pos, items.size())), Entry{key, value});
    } catch (...) {
        if (value && !value->DontFree) delete value;
        throw;
    }
    return value;
}

// The search is linear, and only the first of duplicate keys is found.
TImgPDFObject* TImgPDFDictionaryObject::Find(std::string_view key) const {
    for (const Entry& e : items)
        if (e.Key == key) return e.Value;
    return nullptr;
}

// Only the first entry with the key is changed; when there is none, the pair is appended as by
// Add.
void TImgPDFDictionaryObject::Replace(const std::string& key, TImgPDFObject* value) {
    for (Entry& e : items) {
        if (e.Key == key) {
            if (e.Value && !e.Value->DontFree) delete e.Value;
            e.Value = value;
            return;
        }
    }
    Add(key, value);
}

// Each entry is written as "/Key value" on its own line, as in "<< /Type /Catalog\n/Pages 4 0
// R\n>>".
void TImgPDFDictionaryObject::Write(TImgPDFOutput& out) {
    Position = Pos32(out);
    out.Write("<< ");
    std::string key;
    for (Entry& e : items) {
        key = "/";
        AppendName(key, e.Key);
        key.push_back(' ');
        out.Write(key);
        e.Value->Write(out);
        out.Write("\n");
    }
    out.Write(">>");
}

// Length is the first entry, holding a placeholder 0; Write replaces it with the real length
// before the dictionary is written.
TImgPDFStreamObject::TImgPDFStreamObject() { dict.Add("Length", new TImgPDFIntegerObject(0)); }

TImgPDFStreamObject::TImgPDFStreamObject(const void* data, size_t length) : TImgPDFStreamObject() {
    AddContent(data, length);
}

void TImgPDFStreamObject::AddContent(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    databuf.insert(databuf.end(), p, p + length);
}

// The data goes to the spill file, and databuf's memory is released by swapping with an empty
// vector, since clear alone would keep the capacity; Write later reads the data back from
// cacheOffset. The size check keeps cacheLength within int32.
void TImgPDFStreamObject::FlushToCache(TImgPDFSpill& spill) {
    if (cache) throw std::logic_error("TImgPDFStreamObject.FlushToCache called twice");
    if (databuf.size() > static_cast<size_t>(INT32_MAX))
        throw EImgPDFTooLarge(static_cast<int64_t>(databuf.size()), INT32_MAX);
    cacheOffset = spill.Append(databuf.data(), databuf.size());
    cacheLength = static_cast<int32_t>(databuf.size());
    cache = &spill;
    std::vector<uint8_t>().swap(databuf);
}

int64_t TImgPDFStreamObject::DataLength() const {
    return cache ? cacheLength : static_cast<int64_t>(databuf.size());
}

// Position is set before the dictionary is written, so the stream's Position is where its
// dictionary starts.
void TImgPDFStreamObject::Write(TImgPDFOutput& out) {
    Position = Pos32(out);
    int64_t length = DataLength();
    if (length > INT32_MAX) throw EImgPDFTooLarge(length, INT32_MAX);
    // The Length entry is rewritten on every Write so it always matches the data written next.
    dict.Replace("Length", new TImgPDFIntegerObject(static_cast<int32_t>(length)));
    dict.Write(out);
    out.Write("\nstream\n");
    if (cache) {
        // The copy block is at most 64 KiB and no larger than the data, so a small stream
        // allocates only its own size; a zero length allocates nothing and skips the loop.
        std::vector<char> block(static_cast<size_t>(std::min<int64_t>(length, 1 << 16)));
        int64_t done = 0;
        while (done < length) {
            size_t n = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(block.size())));
            cache->ReadAt(cacheOffset + done, block.data(), n);
            out.Write(block.data(), n);
            done += static_cast<int64_t>(n);
        }
    } else if (!databuf.empty()) {
        out.Write(databuf.data(), databuf.size());
    }
    out.Write("\nendstream");
}

// ---------------------------------------------------------------------------------------------
// Dates

TPdfClockReading PdfSystemClock() {
    // When localtime_r fails, the reading stays all zero: the null date and a bias of 0.
    TPdfClockReading r;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&t, &tm)) {
        r.Local = TPdfDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        // tm_gmtoff is seconds east of UTC, so a zone two hours east (7200 s) gives a bias of -120
        // minutes.
        r.BiasMinutes = static_cast<int>(-tm.tm_gmtoff / 60);
    }
    return r;
}

int CurrentTimeZoneBias() { return PdfSystemClock().BiasMinutes; }

// A positive bias, with local time behind UTC, gives "-". A bias of -420 gives "+07'00'" with the
// "'" separator or "+07:00" otherwise, and a bias of 330 gives "-05'30'".
std::string FormatTimeZoneOffset(int biasMinutes, char separator) {
    std::string s = biasMinutes > 0 ? "-" : "+";
    int a = biasMinutes < 0 ? -biasMinutes : biasMinutes;
    auto two = [&](int v) {
        if (v < 10) s.push_back('0');
        AppendInt(s, v);
    };
    two(a / 60);
    if (separator == '\'') {
        s.push_back('\'');
        two(a % 60);
        s.push_back('\'');
    } else {
        s.push_back(':');
        two(a % 60);
    }
    return s;
}

std::string FormatPdfDate(const TPdfDateTime& d, int biasMinutes) {
    if (d.IsZero()) return {};
    std::string s = "D:";
    // Negative fields are written as 0, and each field is padded with zeros to its width, so year
    // 987 gives "0987"; a wider value is written in full.
    auto digits = [&](int v, int width) {
        std::string t = IntText(v < 0 ? 0 : v);
        if (static_cast<int>(t.size()) < width) s.append(static_cast<size_t>(width) - t.size(), '0');
        s += t;
    };
    digits(d.Year, 4);
    digits(d.Month, 2);
    digits(d.Day, 2);
    digits(d.Hour, 2);
    digits(d.Minute, 2);
    digits(d.Second, 2);
    return s + FormatTimeZoneOffset(biasMinutes, '\'');
}

std::string FormatPdfDate(const TPdfDateTime& d) { return FormatPdfDate(d, CurrentTimeZoneBias()); }

// Leading and trailing bytes up to space, control characters included, are trimmed; any two
// characters ending in ':' are taken as the "D:" prefix.
TPdfDateTime ParsePdfDate(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
    text = text.substr(b, e - b);
    if (text.size() > 2 && text[1] == ':') text.remove_prefix(2);
    int v[6];
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    size_t pos = 0;
    // All six fields must be present as fixed-width digit runs, fourteen digits in total; anything
    // after them, the zone included, is ignored.
    for (int i = 0; i < 6; ++i) {
        if (pos + static_cast<size_t>(widths[i]) > text.size()) return {};
        int x = 0;
        for (int k = 0; k < widths[i]; ++k) {
            char c = text[pos + static_cast<size_t>(k)];
            if (c < '0' || c > '9') return {};
            x = x * 10 + (c - '0');
        }
        v[i] = x;
        pos += static_cast<size_t>(widths[i]);
    }
    static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Year 0 is rejected, hours must be 0..23, and minutes and seconds 0..59. The day is checked
    // against the month length, with February 29 only in leap years: divisible by 4 but not by
    // 100, or divisible by 400, so 2000 is leap and 1900 is not.
    if (v[0] < 1 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[3] > 23 || v[4] > 59 || v[5] > 59) return {};
    bool leap = (v[0] % 4 == 0 && v[0] % 100 != 0) || v[0] % 400 == 0;
    int md = mdays[v[1] - 1] + (v[1] == 2 && leap ? 1 : 0);
    if (v[2] > md) return {};
    return TPdfDateTime{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// ---------------------------------------------------------------------------------------------
// Builder

TImgPDFBuilder::TImgPDFBuilder() : spill_(std::make_unique<TImgPDFSpill>()) {
    // The fixed objects are registered first, so the catalog is object 1, resources 2 and the info
    // dictionary 3, ahead of any page or image.
    CreateCatalog();
    AddIndirectObject(catalog.get());
    resources = std::make_unique<TImgPDFDictionaryObject>();
    // resources is owned by the builder's unique_ptr; DontFree keeps any array or dictionary that
    // holds it from freeing it.
    resources->DontFree = true;
    auto* procSet = new TImgPDFArrayObject();
    resources->Add("ProcSet", procSet);
    procSet->Add(new TImgPDFNameObject("PDF"));
    procSet->Add(new TImgPDFNameObject("ImageB"));
    // These empty XObject, Font and ExtGState dictionaries are the ones SubDictionary later
    // returns by key.
    resources->Add("XObject", new TImgPDFDictionaryObject());
    resources->Add("Font", new TImgPDFDictionaryObject());
    resources->Add("ExtGState", new TImgPDFDictionaryObject());
    AddIndirectObject(resources.get());
    info = std::make_unique<TImgPDFDictionaryObject>();
    AddIndirectObject(info.get());
    usedStrokeTransps.fill(false);
    usedFillTransps.fill(false);
    // The default ID is 16 random bytes with the version and variant bits of a random GUID set;
    // tests may replace NewDocumentId with a fixed one.
    NewDocumentId = [] {
        std::array<uint8_t, 16> id;
        RandomBytes(id.data(), id.size());
        id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);  // version 4 GUID
        id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
        return id;
    };
}

TImgPDFBuilder::~TImgPDFBuilder() {
    info.reset();
    while (!pages.empty()) pages.pop_back();
    resources.reset();
    contentStreams.clear();
    images.clear();
    catalog.reset();
}

// Streams already moved to the spill file keep a raw pointer to it, so it may be replaced only
// while still unopened. Any flushed stream implies an opened spill, because Append opens it.
void TImgPDFBuilder::SetSpillFolder(const std::string& folder) {
    if (spill_->IsOpen()) throw std::logic_error("spill folder set after the first image");
    spill_ = std::make_unique<TImgPDFSpill>(folder);
}

void TImgPDFBuilder::CreateCatalog() {
    catalog = std::make_unique<TImgPDFDictionaryObject>();
    catalog->Add("Type", new TImgPDFNameObject("Catalog"));
}

// Object numbers start at 1, being the size after push_back, and follow registration order; the
// limit keeps the xref /Size, which is count + 1, within int32.
void TImgPDFBuilder::AddIndirectObject(TImgPDFObject* object) {
    if (indirectObjects.size() >= static_cast<size_t>(INT32_MAX - 1))
        throw EImgPDFTooLarge(static_cast<int64_t>(indirectObjects.size()), INT32_MAX - 1);
    indirectObjects.push_back(object);
    object->Index = static_cast<int32_t>(indirectObjects.size());
}

void TImgPDFBuilder::AppendContent(int i, std::string_view text) {
    Guard([&] { GetContentStream(i)->AddContent(text); });
}

// Returns nullptr for a missing key; the static_cast relies on the entry being a dictionary, which
// the constructor creates.
TImgPDFDictionaryObject* TImgPDFBuilder::SubDictionary(const char* key) const {
    return static_cast<TImgPDFDictionaryObject*>(resources->Find(key));
}

// ---------------------------------------------------------------------------------------------
// Writing

void TImgPDFBuilder::FillInfo(const std::string& title, const std::string& author, const std::string& subject,
                              const std::string& keywords, const std::string& creator, const std::string& producer,
                              const TPdfDateTime& creationDateTime) {
    // Only non-empty texts become entries; non-ASCII ones are stored as UTF-16BE with a byte-order
    // mark.
    const std::pair<const char*, const std::string*> texts[] = {
        {"Title", &title}, {"Author", &author}, {"Subject", &subject},
        {"Keywords", &keywords}, {"Creator", &creator}, {"Producer", &producer}};
    for (const auto& [key, text] : texts)
        if (!text->empty()) info->Add(key, new TImgPDFStringObject(PdfTextString(*text)));
    // An empty Clock function falls back to the system clock. A zero creation date takes the
    // clock's local time, and the clock's bias is used in both cases; if the result is the null
    // date, FormatPdfDate gives "" and both entries hold an empty string.
    TPdfClockReading clock = Clock ? Clock() : PdfSystemClock();
    const TPdfDateTime when = creationDateTime.IsZero() ? clock.Local : creationDateTime;
    const std::string date = FormatPdfDate(when, clock.BiasMinutes);
    info->Add("CreationDate", new TImgPDFStringObject(date));
    info->Add("ModDate", new TImgPDFStringObject(date));
}

// This must run after every page is registered, since Kids uses each page's Index; the tree is
// registered last, then its number goes into each page's Parent and into the catalog's Pages.
// These entries are added to the pages and catalog themselves, so a second run would duplicate
// them, which saved_ prevents.
std::unique_ptr<TImgPDFDictionaryObject> TImgPDFBuilder::CreatePagesTree() {
    auto tree = std::make_unique<TImgPDFDictionaryObject>();
    tree->Add("Type", new TImgPDFNameObject("Pages"));
    auto* kids = new TImgPDFArrayObject();
    tree->Add("Kids", kids);
    for (auto& page : pages) kids->Add(new TImgPDFRefObject(page->Index, 0));
    tree->Add("Count", new TImgPDFIntegerObject(static_cast<int32_t>(pages.size())));
    AddIndirectObject(tree.get());
    for (auto& page : pages) page->Add("Parent", new TImgPDFRefObject(tree->Index, 0));
    catalog->Add("Pages", new TImgPDFRefObject(tree->Index, 0));
    return tree;
}

void TImgPDFBuilder::WriteHeader(TImgPDFOutput& out) {
    // The explicit length 14 makes exactly the version line and the following four-byte line with
    // its LF be written.
    out.Write(std::string_view("%PDF-1.4\n\xC8\xD2\xF0\xFE\n", 14));
}

void TImgPDFBuilder::WriteObjects(TImgPDFOutput& out) {
    std::string head;
    for (TImgPDFObject* o : indirectObjects) {
        // The offset is taken before the "N 0 obj" line. The object's own Write overwrites
        // Position with where its body begins, so Position is set back to this offset afterwards,
        // which is what the cross-reference table needs.
        const int32_t pos = Pos32(out);
        head.clear();
        AppendInt(head, o->Index);
        head += " 0 obj\n";
        out.Write(head);
        o->Write(out);
        out.Write("\nendobj\n");
        o->Position = pos;
    }
}

void TImgPDFBuilder::WriteXrefAndTrailer(TImgPDFOutput& out) {
    const int64_t n = static_cast<int64_t>(indirectObjects.size());
    // x is the offset of the "xref" keyword, which startxref points to.
    const int32_t x = Pos32(out);
    std::string s = "xref\n0 ";
    AppendInt(s, n + 1);
    // Entry 0 is the head of the free list; each entry line is exactly 20 bytes, counting the
    // trailing space and the LF.
    s += "\n0000000000 65535 f \n";
    for (TImgPDFObject* o : indirectObjects) {
        std::string p = IntText(o->Position);
        // Offsets are zero-padded to ten digits, so 15 gives "0000000015 00000 n \n". The text is
        // written out whenever it passes 64 KiB, which bounds its size when there are many
        // objects.
        s.append(p.size() < 10 ? 10 - p.size() : 0, '0');
        s += p;
        s += " 00000 n \n";
        if (s.size() > (1 << 16)) {
            out.Write(s);
            s.clear();
        }
    }
    // /Size also counts object 0, so n objects give n + 1.
    s += "trailer\n<< /Size ";
    AppendInt(s, n + 1);
    s += "\n/Root ";
    AppendInt(s, catalog->Index);
    s += " 0 R\n/Info ";
    AppendInt(s, info->Index);
    s += " 0 R\n/ID [";
    // The same ID, in lowercase hex, is written as both elements of the array.
    const std::array<uint8_t, 16> id = NewDocumentId();
    std::string idText = "<";
    static const char hex[] = "0123456789abcdef";
    for (uint8_t b : id) {
        idText.push_back(hex[b >> 4]);
        idText.push_back(hex[b & 15]);
    }
    idText += ">";
    s += idText + " " + idText + "]>>\nstartxref\n";
    AppendInt(s, x);
    s += "\n%%EOF\n";
    out.Write(s);
}

void TImgPDFBuilder::SaveToStream(TImgPDFOutput& fs, const std::string& PDF_Title, const std::string& PDF_Author,
                                  const std::string& PDF_Subject, const std::string& PDF_Keywords,
                                  const std::string& PDF_Creator, const std::string& PDF_Producer,
                                  const TPdfDateTime& CreationDateTime) {
    // The check is made outside Guard, so a second save is reported as a logic_error.
    if (saved_) throw std::logic_error("TImgPDFBuilder saved twice");
    Guard([&] {
        SaveToStreamUnguarded(fs, PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer,
                              CreationDateTime);
    });
}

void TImgPDFBuilder::SaveToStreamUnguarded(TImgPDFOutput& fs, const std::string& PDF_Title,
                                           const std::string& PDF_Author, const std::string& PDF_Subject,
                                           const std::string& PDF_Keywords, const std::string& PDF_Creator,
                                           const std::string& PDF_Producer, const TPdfDateTime& CreationDateTime) {
    // Refuse a document that cannot fit the 32-bit offsets before anything is written.
    int64_t estimate = fs.Position();
    // The estimate is the current position plus all stream data. Dictionaries and headers are not
    // counted, so it is a lower bound, and the limit wrapper checks the real size during writing.
    for (TImgPDFObject* o : indirectObjects)
        if (auto* st = dynamic_cast<TImgPDFStreamObject*>(o)) estimate += st->DataLength();
    if (estimate > MaxOutputSize) throw EImgPDFTooLarge(estimate, MaxOutputSize);
    saved_ = true;
    // The streams' data, and for every object its header, dictionary and cross-reference line.
    fs.Reserve(static_cast<size_t>(estimate - fs.Position()) + 256 * (indirectObjects.size() + 8));

    // FillInfo adds its entries to info only here, at save time.
    FillInfo(PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer, CreationDateTime);
    // Pages tree: always the last indirect object; freed at the end, also when writing fails.
    std::unique_ptr<TImgPDFDictionaryObject> tree = CreatePagesTree();
    // unregister is declared after tree and so is destroyed first: the tree's pointer leaves
    // indirectObjects before the tree itself is freed, both on return and on an exception.
    struct Unregister {
        std::vector<TImgPDFObject*>& list;
        ~Unregister() { list.pop_back(); }
    } unregister{indirectObjects};

    // All writing goes through the limit wrapper, so any write that would end past MaxOutputSize
    // stops the save with EImgPDFTooLarge.
    TLimitedOutput out(fs, MaxOutputSize);
    WriteHeader(out);
    WriteObjects(out);
    WriteXrefAndTrailer(out);
}

void TImgPDFBuilder::SaveToFile(const std::string& fileName, const std::string& PDF_Title,
                                const std::string& PDF_Author, const std::string& PDF_Subject,
                                const std::string& PDF_Keywords, const std::string& PDF_Creator,
                                const std::string& PDF_Producer, const TPdfDateTime& CreationDateTime) {
    // The file is created, and truncated, before the save, and Close flushes and reports errors of
    // the last writes. If SaveToStream throws, Close is skipped and the destructor flushes and
    // closes without reporting errors.
    TImgPDFFileOutput file(fileName);
    SaveToStream(file, PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer,
                 CreationDateTime);
    file.Close();
}
