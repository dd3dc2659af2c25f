#include "imaging/pdfwriter.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imaging/jpegwriter.h"
#include "imaging/tiffccitt.h"
#include "imaging/lzwcodec.h"
#include "platform/image/imgstream.h"
#include "platform/os/os.h"

// ---------------------------------------------------------------------------------------------
// Number and text helpers

namespace {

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

void AppendFixed(std::string& s, double v) {
    if (!std::isfinite(v)) v = 0;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    if (t == "-0.00") t = "0.00";
    s.append(t);
}

bool IsPdfDelimiter(unsigned char c) {
    switch (c) {
        case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%':
            return true;
        default:
            return false;
    }
}

// A name's bytes: 33..126 as themselves, except "#" and the delimiters; others as #XX.
void AppendName(std::string& s, std::string_view value) {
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

// Decodes one UTF-8 sequence; invalid bytes give U+FFFD and advance by one.
char32_t NextCodePoint(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (c < 0x80) { ++i; return c; }
    int len = 0;
    char32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else { ++i; return 0xFFFD; }
    for (int k = 1; k < len; ++k) {
        int b = cont(static_cast<size_t>(k));
        if (b < 0) { ++i; return 0xFFFD; }
        cp = (cp << 6) | static_cast<char32_t>(b);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += static_cast<size_t>(len);
    return cp;
}

[[noreturn]] void ThrowIO(const std::string& what, const std::string& path, int err) {
    std::string msg = what;
    if (!path.empty()) msg += " " + path;
    if (err) msg += std::string(": ") + std::strerror(err);
    throw EImgPDFIOError(msg, path, err);
}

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

std::string PdfFormatReal(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e18) {
        return IntText(static_cast<int64_t>(value));
    }
    return PdfFormatFixed(value);
}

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
    if (ascii) return std::string(utf8);
    std::string s = "\xFE\xFF";
    auto put16 = [&](uint32_t u) {
        s.push_back(static_cast<char>((u >> 8) & 0xFF));
        s.push_back(static_cast<char>(u & 0xFF));
    };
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
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) ThrowIO("Unable to create", path, errno);
    buffer_.reserve(1 << 16);
}

TImgPDFFileOutput::~TImgPDFFileOutput() {
    if (fd_ >= 0) {
        try {
            Flush();
        } catch (...) {
        }
        ::close(fd_);
    }
}

void TImgPDFFileOutput::Write(const void* data, size_t size) {
    if (fd_ < 0) ThrowIO("Unable to write (closed)", path_, EBADF);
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

void TImgPDFFileOutput::Flush() {
    if (fd_ < 0 || buffer_.empty()) return;
    std::string pending;
    pending.swap(buffer_);
    buffer_.reserve(1 << 16);
    WriteAllFd(fd_, pending.data(), pending.size(), path_);
}

void TImgPDFFileOutput::Discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    if (!path_.empty()) ::unlink(path_.c_str());
}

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
    fd_ = -1;
    if (::close(fd) != 0) ThrowIO("Unable to close", path_, errno);
}

// ---------------------------------------------------------------------------------------------
// Spill file

TImgPDFSpill::TImgPDFSpill(std::string folder) : folder_(std::move(folder)) {}

TImgPDFSpill::~TImgPDFSpill() {
    if (fd_ >= 0) ::close(fd_);
}

void TImgPDFSpill::Open() {
    std::string folder = folder_;
    if (folder.empty()) {
        try {
            folder = os::privateTempDir();
        } catch (const std::exception& e) {
            throw EImgPDFIOError(std::string("Unable to create ~imgtemp-*.tmp: ") + e.what(), {}, 0);
        }
    }
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t r = 0;
        RandomBytes(&r, sizeof r);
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
        if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) ThrowIO("Unable to create", path, err);
        // Fallback: a new name, created exclusively and unlinked at once.
        fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            ThrowIO("Unable to create", path, errno);
        }
        ::unlink(path.c_str());
        fd_ = fd;
        return;
    }
    ThrowIO("Unable to create", folder + "/~imgtemp-*.tmp", EEXIST);
}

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
    size_ += static_cast<int64_t>(size);
    return offset;
}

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

TImgPDFArrayObject::~TImgPDFArrayObject() {
    for (TImgPDFObject* o : Items)
        if (o && !o->DontFree) delete o;
}

TImgPDFObject* TImgPDFArrayObject::Add(TImgPDFObject* item) {
    try {
        Items.push_back(item);
    } catch (...) {
        if (item && !item->DontFree) delete item;
        throw;
    }
    return item;
}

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

TImgPDFObject* TImgPDFDictionaryObject::Insert(size_t pos, const std::string& key, TImgPDFObject* value) {
    try {
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(pos, items.size())), Entry{key, value});
    } catch (...) {
        if (value && !value->DontFree) delete value;
        throw;
    }
    return value;
}

TImgPDFObject* TImgPDFDictionaryObject::Find(std::string_view key) const {
    for (const Entry& e : items)
        if (e.Key == key) return e.Value;
    return nullptr;
}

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

TImgPDFStreamObject::TImgPDFStreamObject() { dict.Add("Length", new TImgPDFIntegerObject(0)); }

TImgPDFStreamObject::TImgPDFStreamObject(const void* data, size_t length) : TImgPDFStreamObject() {
    AddContent(data, length);
}

void TImgPDFStreamObject::AddContent(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    databuf.insert(databuf.end(), p, p + length);
}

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

void TImgPDFStreamObject::Write(TImgPDFOutput& out) {
    Position = Pos32(out);
    int64_t length = DataLength();
    if (length > INT32_MAX) throw EImgPDFTooLarge(length, INT32_MAX);
    dict.Replace("Length", new TImgPDFIntegerObject(static_cast<int32_t>(length)));
    dict.Write(out);
    out.Write("\nstream\n");
    if (cache) {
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
    TPdfClockReading r;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&t, &tm)) {
        r.Local = TPdfDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        r.BiasMinutes = static_cast<int>(-tm.tm_gmtoff / 60);
    }
    return r;
}

int CurrentTimeZoneBias() { return PdfSystemClock().BiasMinutes; }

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

TPdfDateTime ParsePdfDate(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
    text = text.substr(b, e - b);
    if (text.size() > 2 && text[1] == ':') text.remove_prefix(2);
    int v[6];
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    size_t pos = 0;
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
    if (v[0] < 1 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[3] > 23 || v[4] > 59 || v[5] > 59) return {};
    bool leap = (v[0] % 4 == 0 && v[0] % 100 != 0) || v[0] % 400 == 0;
    int md = mdays[v[1] - 1] + (v[1] == 2 && leap ? 1 : 0);
    if (v[2] > md) return {};
    return TPdfDateTime{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// ---------------------------------------------------------------------------------------------
// Paper sizes

const std::array<TImgPDFPaperSizeRow, 13> PDFPaperSizes = {{
    {psA0, "A0", 2380, 3368},
    {psA1, "A1", 1684, 2380},
    {psA2, "A2", 1190, 1684},
    {psA3, "A3", 842, 1190},
    {psA4, "A4", 595, 842},
    {psA5, "A5", 421, 595},
    {psA6, "A6", 297, 421},
    {psB5, "B5", 501, 709},
    {psLetter, "US Letter", 612, 792},
    {psLegal, "US Legal", 612, 1008},
    {psLedger, "US Ledger", 1224, 792},
    {psTabloid, "US Tabloid", 792, 1224},
    {psAuto, "Auto", 0, 0},
}};

std::pair<int32_t, int32_t> PaperSizeToPoints(TImgPDFPaperSize size, TImgPageLayout layout) {
    for (const auto& row : PDFPaperSizes) {
        if (row.Size == size) {
            if (layout == plLandscape) return {row.Height, row.Width};
            return {row.Width, row.Height};
        }
    }
    return {0, 0};
}

TImgPDFPaperSize PaperSizeFromPoints(int32_t width, int32_t height) {
    for (const auto& row : PDFPaperSizes)
        if (row.Width == width && row.Height == height) return row.Size;
    return psUnknown;
}

int32_t PixelsToPoints(int32_t pixels) {
    return static_cast<int32_t>(std::nearbyint(static_cast<double>(pixels) / 110.0 * 72.0));
}

// ---------------------------------------------------------------------------------------------
// Pixel-format conversion

bool ImgConvertToRGB24(const TImgBitmap& src, TImgBitmap& dst) {
    int32_t w = src.Width(), h = src.Height();
    if (!dst.Allocate(w, h, px24RGB)) return false;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src.Scanline(y);
        uint8_t* d = dst.Scanline(y);
        for (int32_t x = 0; x < w; ++x, d += 3) {
            uint8_t b = 0, g = 0, r = 0;
            switch (src.PixelFormat()) {
                case px1g:
                    b = g = r = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
                    break;
                case px8g:
                    b = g = r = s[x];
                    break;
                case px8p: {
                    uint8_t i = s[x];
                    if (i < src.Palette.size()) {
                        b = src.Palette[i].b;
                        g = src.Palette[i].g;
                        r = src.Palette[i].r;
                    }
                    break;
                }
                case px16g: {
                    uint16_t v;
                    std::memcpy(&v, s + 2 * static_cast<size_t>(x), 2);
                    b = g = r = static_cast<uint8_t>(v >> 8);
                    break;
                }
                case px24RGB:
                    b = s[3 * x];
                    g = s[3 * x + 1];
                    r = s[3 * x + 2];
                    break;
                case px32f: {
                    float v;
                    std::memcpy(&v, s + 4 * static_cast<size_t>(x), 4);
                    if (!(v > 0)) v = 0;
                    if (v > 1) v = 1;
                    b = g = r = static_cast<uint8_t>(std::lround(v * 255.0f));
                    break;
                }
                case pxCMYK: {
                    // Each sample is stored as 255 minus the ink.
                    const uint8_t* p = s + 4 * static_cast<size_t>(x);
                    r = static_cast<uint8_t>(p[0] * p[3] / 255);
                    g = static_cast<uint8_t>(p[1] * p[3] / 255);
                    b = static_cast<uint8_t>(p[2] * p[3] / 255);
                    break;
                }
                case px48RGB: {
                    uint16_t v[3];
                    std::memcpy(v, s + 6 * static_cast<size_t>(x), 6);
                    r = static_cast<uint8_t>(v[0] >> 8);
                    g = static_cast<uint8_t>(v[1] >> 8);
                    b = static_cast<uint8_t>(v[2] >> 8);
                    break;
                }
                default:
                    break;
            }
            d[0] = b;
            d[1] = g;
            d[2] = r;
        }
    }
    if (src.AlphaChannel) dst.AlphaChannel = std::make_unique<TImgMask>(*src.AlphaChannel);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Run-length coding (RunLengthDecode format)

std::vector<uint8_t> PdfRunLengthEncode(std::span<const uint8_t> in) {
    std::vector<uint8_t> out;
    out.reserve(in.size() * 2 + 1);
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        if (i + 1 < n && in[i] == in[i + 1]) {
            size_t run = 2;
            while (run < 128 && i + run < n && in[i + run] == in[i]) ++run;
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(in[i]);
            i += run;
        } else {
            size_t start = i, count = 0;
            while (count < 128 && i < n) {
                ++count;
                ++i;
                if (i < n && in[i - 1] == in[i]) break;  // the byte just taken stays in the literal
            }
            out.push_back(static_cast<uint8_t>(count - 1));
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(start),
                       in.begin() + static_cast<std::ptrdiff_t>(start + count));
        }
    }
    out.push_back(128);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Builder

// Runs one step of the builder: refused after an earlier failure; a failure marks the builder.
template <typename F>
auto TImgPDFBuilder::Guard(F&& step) -> decltype(step()) {
    if (failed_) throw EImgPDFBuilderFailed(failure_);
    try {
        return step();
    } catch (const std::exception& e) {
        failed_ = true;
        failure_ = e.what();
        throw;
    } catch (...) {
        failed_ = true;
        failure_ = "unknown error";
        throw;
    }
}

TImgPDFBuilder::TImgPDFBuilder() : spill_(std::make_unique<TImgPDFSpill>()) {
    CreateCatalog();
    AddIndirectObject(catalog.get());
    resources = std::make_unique<TImgPDFDictionaryObject>();
    resources->DontFree = true;
    auto* procSet = new TImgPDFArrayObject();
    resources->Add("ProcSet", procSet);
    procSet->Add(new TImgPDFNameObject("PDF"));
    procSet->Add(new TImgPDFNameObject("ImageB"));
    resources->Add("XObject", new TImgPDFDictionaryObject());
    resources->Add("Font", new TImgPDFDictionaryObject());
    resources->Add("ExtGState", new TImgPDFDictionaryObject());
    AddIndirectObject(resources.get());
    info = std::make_unique<TImgPDFDictionaryObject>();
    AddIndirectObject(info.get());
    usedStrokeTransps.fill(false);
    usedFillTransps.fill(false);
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

void TImgPDFBuilder::SetSpillFolder(const std::string& folder) {
    if (spill_->IsOpen()) throw std::logic_error("spill folder set after the first image");
    spill_ = std::make_unique<TImgPDFSpill>(folder);
}

void TImgPDFBuilder::CreateCatalog() {
    catalog = std::make_unique<TImgPDFDictionaryObject>();
    catalog->Add("Type", new TImgPDFNameObject("Catalog"));
}

void TImgPDFBuilder::AddIndirectObject(TImgPDFObject* object) {
    if (indirectObjects.size() >= static_cast<size_t>(INT32_MAX - 1))
        throw EImgPDFTooLarge(static_cast<int64_t>(indirectObjects.size()), INT32_MAX - 1);
    indirectObjects.push_back(object);
    object->Index = static_cast<int32_t>(indirectObjects.size());
}

void TImgPDFBuilder::AppendContent(int i, std::string_view text) {
    Guard([&] { GetContentStream(i)->AddContent(text); });
}

TImgPDFDictionaryObject* TImgPDFBuilder::SubDictionary(const char* key) const {
    return static_cast<TImgPDFDictionaryObject*>(resources->Find(key));
}

int TImgPDFBuilder::AddPage(int32_t paperWidth, int32_t paperHeight) {
    return Guard([&] { return AddPageUnguarded(paperWidth, paperHeight); });
}

int TImgPDFBuilder::AddPageUnguarded(int32_t paperWidth, int32_t paperHeight) {
    auto content = std::make_unique<TImgPDFStreamObject>();
    auto page = std::make_unique<TImgPDFDictionaryObject>();
    page->Add("Type", new TImgPDFNameObject("Page"));
    page->Add("Resources", new TImgPDFRefObject(resources->Index, 0));
    auto* box = new TImgPDFArrayObject();
    page->Add("MediaBox", box);
    box->Add(new TImgPDFIntegerObject(0));
    box->Add(new TImgPDFIntegerObject(0));
    box->Add(new TImgPDFIntegerObject(paperWidth));
    box->Add(new TImgPDFIntegerObject(paperHeight));
    contentStreams.reserve(contentStreams.size() + 1);
    pages.reserve(pages.size() + 1);
    pagesSizes.reserve(pagesSizes.size() + 1);
    indirectObjects.reserve(indirectObjects.size() + 2);
    AddIndirectObject(content.get());
    page->Add("Contents", new TImgPDFRefObject(content->Index, 0));
    AddIndirectObject(page.get());
    contentStreams.push_back(std::move(content));
    pages.push_back(std::move(page));
    pagesSizes.emplace_back(paperWidth, paperHeight);
    fPageIndex = static_cast<int>(pages.size()) - 1;
    return fPageIndex;
}

int TImgPDFBuilder::AddPage(TImgPDFPaperSize size, TImgPageLayout layout) {
    auto [w, h] = PaperSizeToPoints(size, layout);
    return AddPage(w, h);
}

int TImgPDFBuilder::AddPageWithImage(const TImgBitmap& bitmap, TImageParams& params) {
    TProgressRec progress;
    return AddPageWithImage(bitmap, params, progress);
}

int TImgPDFBuilder::AddPageWithImage(const TImgBitmap& bitmap, TImageParams& params, TProgressRec& progress) {
    return Guard([&] { return AddPageWithImageUnguarded(bitmap, params, progress); });
}

int TImgPDFBuilder::AddPageWithImageUnguarded(const TImgBitmap& bitmap, TImageParams& params,
                                              TProgressRec& progress) {
    const int32_t m = params.PDF_PageMargin;
    int32_t W = params.PDF_PaperWidth, H = params.PDF_PaperHeight;
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    if (W < 1 || H < 1) {
        W = PixelsToPoints(w) + 2 * m;
        H = PixelsToPoints(h) + 2 * m;
    }
    // Fit w x h into the image area.
    const double aw = static_cast<double>(W) - 2.0 * m, ah = static_cast<double>(H) - 2.0 * m;
    const bool enlarge = (params.PDF_ImageOptions & pioShrinkOnly) == 0;
    const bool centre = (params.PDF_ImageOptions & pioCentered) != 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    if (w != 0 && h != 0 && aw != 0 && ah != 0) {
        const bool wide = static_cast<double>(w) / aw > static_cast<double>(h) / ah;
        double factor = 1.0;
        bool scale = false;
        if (wide) {
            factor = aw / w;
            scale = w > aw || enlarge;
        } else {
            factor = ah / h;
            scale = h > ah || enlarge;
        }
        int32_t fw = w, fh = h;
        if (scale) {
            fw = static_cast<int32_t>(std::nearbyint(w * factor));
            fh = static_cast<int32_t>(std::nearbyint(h * factor));
        }
        if (centre) {
            left = static_cast<int32_t>(std::trunc(aw / 2 - fw / 2.0));
            top = static_cast<int32_t>(std::trunc(ah / 2 - fh / 2.0));
        }
        right = left + fw;
        bottom = top + fh;
    }
    int index = AddPageUnguarded(W, H);
    AddImageUnguarded(m + left, m + top, right - left, bottom - top, bitmap, 0.0, 1.0, params, progress);
    return index;
}

double TImgPDFBuilder::ToPageY(int pageIndex, double y) const { return pagesSizes.at(pageIndex).second - y; }

void TImgPDFBuilder::AddImage(double x, double y, int32_t width, int32_t height, const TImgBitmap& bitmap,
                              double rotation, double opacity, TImgPDFCompression compression) {
    TImageParams params;
    params.PDF_Compression = compression;
    TProgressRec progress;
    AddImage(x, y, width, height, bitmap, rotation, opacity, params, progress);
}

void TImgPDFBuilder::AddCcittImageStream(TImgPDFStreamObject& stream, const TImgBitmap& bitmap, bool group4,
                                         TProgressRec& progress) {
    TImgMemoryStream coded;
    TCcittEncoderState state;
    bool abort = false;
    const uint32_t w = static_cast<uint32_t>(bitmap.Width());
    const size_t rowLen = bitmap.RowLen();
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        std::span<const uint8_t> row(bitmap.Scanline(y), rowLen);
        if (group4)
            CcittEncodeG4(row, w, coded, state, abort, TFillOrder::MsbFirst);
        else
            CcittEncodeG3(row, w, coded, state, abort, TFillOrder::MsbFirst);
    }
    if (group4)
        CcittEncodeG4({}, 0, coded, state, abort, TFillOrder::MsbFirst);
    else
        CcittEncodeG3({}, 0, coded, state, abort, TFillOrder::MsbFirst);
    if (abort) progress.SetAbort();
    stream.databuf = std::move(coded.Bytes);
    stream.dict.Add("Filter", new TImgPDFNameObject("CCITTFaxDecode"));
    auto* parms = new TImgPDFDictionaryObject();
    stream.dict.Add("DecodeParms", parms);
    parms->Add("K", new TImgPDFIntegerObject(group4 ? -1 : 1));
    parms->Add("BlackIs1", new TImgPDFBooleanObject(true));
    parms->Add("Columns", new TImgPDFIntegerObject(bitmap.Width()));
    parms->Add("Rows", new TImgPDFIntegerObject(bitmap.Height()));
    parms->Add("EndOfLine", new TImgPDFBooleanObject(false));
    parms->Add("Uncompressed", new TImgPDFBooleanObject(true));
    parms->Add("EncodedByteAlign", new TImgPDFBooleanObject(false));
    parms->Add("EndOfBlock", new TImgPDFBooleanObject(false));
}

void TImgPDFBuilder::AddImage(double x, double y, int32_t width, int32_t height, const TImgBitmap& source,
                              double rotation, double opacity, TImageParams& params, TProgressRec& progress) {
    Guard([&] { AddImageUnguarded(x, y, width, height, source, rotation, opacity, params, progress); });
}

void TImgPDFBuilder::AddImageUnguarded(double x, double y, int32_t width, int32_t height, const TImgBitmap& source,
                                       double rotation, double opacity, TImageParams& params,
                                       TProgressRec& progress) {
    if (fPageIndex < 0) throw std::logic_error("TImgPDFBuilder.AddImage without a page");
    if (source.IsEmpty()) throw std::invalid_argument("TImgPDFBuilder.AddImage: the bitmap is empty");
    // Only the bilevel and the 24-bit layouts can be stored; other formats go through 24-bit.
    TImgBitmap converted;
    const TImgBitmap* bm = &source;
    if (source.PixelFormat() != px1g && source.PixelFormat() != px24RGB) {
        if (!ImgConvertToRGB24(source, converted)) throw std::bad_alloc();
        bm = &converted;
    }
    const TImgBitmap& bitmap = *bm;
    const int32_t bw = bitmap.Width(), bh = bitmap.Height();

    // 1. Soft mask.
    TImgPDFStreamObject* mask = nullptr;
    if (bitmap.HasAlphaChannel() && bitmap.PixelFormat() != px1g) {
        const TImgMask& alpha = *bitmap.AlphaChannel;
        auto s = std::make_unique<TImgPDFStreamObject>();
        s->databuf.reserve(static_cast<size_t>(alpha.Width()) * static_cast<size_t>(alpha.Height()));
        for (int32_t r = 0; r < alpha.Height(); ++r)
            s->AddContent(alpha.Scanline(r), static_cast<size_t>(alpha.Width()));
        s->dict.Add("Type", new TImgPDFNameObject("XObject"));
        s->dict.Add("Subtype", new TImgPDFNameObject("Image"));
        s->dict.Add("ColorSpace", new TImgPDFNameObject("DeviceGray"));
        s->dict.Add("BitsPerComponent", new TImgPDFIntegerObject(8));
        s->dict.Add("Width", new TImgPDFIntegerObject(alpha.Width()));
        s->dict.Add("Height", new TImgPDFIntegerObject(alpha.Height()));
        s->FlushToCache(*spill_);
        images.reserve(images.size() + 1);
        indirectObjects.reserve(indirectObjects.size() + 1);
        AddIndirectObject(s.get());
        mask = s.get();
        images.push_back(std::move(s));
    }

    // 2. Sample layout.
    if (bitmap.PixelFormat() == px1g) {
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
    } else {
        params.BitsPerSample = 8;
        params.SamplesPerPixel = 3;
    }

    auto image = std::make_unique<TImgPDFStreamObject>();
    TImgPDFStreamObject& st = *image;
    if (params.BitsPerSample == 1 && params.SamplesPerPixel == 1) {
        // 3. Bilevel.
        const size_t rowLen = (static_cast<size_t>(bw) + 7) / 8;
        if (params.PDF_Compression == imPDF_JPEG) params.PDF_Compression = imPDF_G3FAX2D;
        switch (params.PDF_Compression) {
            case imPDF_RLE: {
                std::vector<uint8_t> all;
                all.reserve(rowLen * static_cast<size_t>(bh));
                for (int32_t r = 0; r < bh; ++r) all.insert(all.end(), bitmap.Scanline(r), bitmap.Scanline(r) + rowLen);
                st.databuf = PdfRunLengthEncode(all);
                auto* filters = new TImgPDFArrayObject();
                st.dict.Add("Filter", filters);
                filters->Add(new TImgPDFNameObject("RunLengthDecode"));
                break;
            }
            case imPDF_G4FAX:
                AddCcittImageStream(st, bitmap, true, progress);
                break;
            case imPDF_G3FAX2D:
                AddCcittImageStream(st, bitmap, false, progress);
                break;
            case imPDF_LZW: {
                TImgMemoryStream coded;
                TLzwEncoderHandle state;
                bool ok = true;
                for (int32_t r = 0; r < bh; ++r)
                    ok &= LzwCompress(std::span<const uint8_t>(bitmap.Scanline(r), rowLen), coded, state);
                ok &= LzwCompress({}, coded, state);
                if (!ok) progress.SetAbort();
                st.databuf = std::move(coded.Bytes);
                st.dict.Add("Filter", new TImgPDFNameObject("LZWDecode"));
                break;
            }
            default:  // uncompressed
                st.databuf.reserve(rowLen * static_cast<size_t>(bh));
                for (int32_t r = 0; r < bh; ++r) st.AddContent(bitmap.Scanline(r), rowLen);
                break;
        }
        st.dict.Add("ColorSpace", new TImgPDFNameObject("DeviceGray"));
        st.dict.Add("BitsPerComponent", new TImgPDFIntegerObject(1));
    } else {
        // 4. Colour: rows in red, green, blue order.
        const size_t rowLen = static_cast<size_t>(bw) * 3;
        std::vector<uint8_t> rgb(rowLen);
        auto rgbRow = [&](int32_t r) {
            const uint8_t* s = bitmap.Scanline(r);
            for (size_t i = 0; i < rowLen; i += 3) {
                rgb[i] = s[i + 2];
                rgb[i + 1] = s[i + 1];
                rgb[i + 2] = s[i];
            }
            return std::span<const uint8_t>(rgb);
        };
        if (params.PDF_Compression == imPDF_LZW) {
            TImgMemoryStream coded;
            TLzwEncoderHandle state;
            bool ok = true;
            for (int32_t r = 0; r < bh; ++r) ok &= LzwCompress(rgbRow(r), coded, state);
            ok &= LzwCompress({}, coded, state);
            if (!ok) progress.SetAbort();
            st.databuf = std::move(coded.Bytes);
            st.dict.Add("Filter", new TImgPDFNameObject("LZWDecode"));
            st.dict.Add("ColorSpace", new TImgPDFNameObject("DeviceRGB"));
        } else if (params.PDF_Compression == imPDF_JPEG) {
            const bool grey = params.JPEG_ColorSpace == imJPEG_GRAYLEV;
            if (!JpegEncodeBitmap(bitmap, params.JPEG_Quality, grey, st.databuf)) progress.SetAbort();
            st.dict.Add("Filter", new TImgPDFNameObject("DCTDecode"));
            st.dict.Add("ColorSpace", new TImgPDFNameObject(grey ? "DeviceGray" : "DeviceRGB"));
        } else {
            st.databuf.reserve(rowLen * static_cast<size_t>(bh));
            for (int32_t r = 0; r < bh; ++r) {
                auto row = rgbRow(r);
                st.AddContent(row.data(), row.size());
            }
            st.dict.Add("ColorSpace", new TImgPDFNameObject("DeviceRGB"));
        }
        st.dict.Add("BitsPerComponent", new TImgPDFIntegerObject(8));
    }

    // 5. Dictionary.
    st.dict.Insert(0, "Type", new TImgPDFNameObject("XObject"));
    st.dict.Insert(1, "Subtype", new TImgPDFNameObject("Image"));
    st.dict.Add("Width", new TImgPDFIntegerObject(bw));
    st.dict.Add("Height", new TImgPDFIntegerObject(bh));
    if (mask) st.dict.Add("SMask", new TImgPDFRefObject(mask->Index, 0));

    // 6. Register; the data leaves memory.
    st.FlushToCache(*spill_);
    images.reserve(images.size() + 1);
    indirectObjects.reserve(indirectObjects.size() + 1);
    AddIndirectObject(image.get());
    const int32_t imageNumber = image->Index;
    const std::string name = "lm" + IntText(static_cast<int64_t>(images.size()));
    images.push_back(std::move(image));

    // 7. Normalise the drawn size.
    if (width == -1)
        width = bh ? static_cast<int32_t>(static_cast<int64_t>(height) * bw / bh) : bw;
    else if (width == 0)
        width = bw;
    else if (width < 0)
        width = -width;
    if (height == -1)
        height = bw ? static_cast<int32_t>(static_cast<int64_t>(width) * bh / bw) : bh;
    else if (height == 0)
        height = bh;
    else if (height < 0)
        height = -height;
    if (width < 1) width = 1;
    if (height < 1) height = 1;

    // 8, 9. Content.
    y = ToPageY(fPageIndex, y);
    std::string s;
    SaveGraphicsState(s);
    TranslateOrigin(s, x + width / 2.0, y - height / 2.0);
    RotateAxes(s, rotation);
    ScaleAxes(s, width, height);
    TranslateOrigin(s, -0.5, -0.5);
    SetFillOpacity(s, opacity);
    PaintXObject(s, name);
    RestoreGraphicsState(s);
    GetContentStream(fPageIndex)->AddContent(s);
    SubDictionary("XObject")->Add(name, new TImgPDFRefObject(imageNumber, 0));
}

// ---------------------------------------------------------------------------------------------
// Drawing operations

void TImgPDFBuilder::SaveGraphicsState(std::string& s) { s += "\nq"; }
void TImgPDFBuilder::RestoreGraphicsState(std::string& s) { s += "\nQ"; }

void TImgPDFBuilder::TranslateOrigin(std::string& s, double x, double y) {
    s += "\n1. 0. 0. 1. ";
    AppendFixed(s, x);
    s.push_back(' ');
    AppendFixed(s, y);
    s += " cm";
}

void TImgPDFBuilder::ScaleAxes(std::string& s, double sx, double sy) {
    s.push_back('\n');
    AppendFixed(s, sx);
    s += " 0. 0. ";
    AppendFixed(s, sy);
    s += " 0. 0. cm";
}

void TImgPDFBuilder::RotateAxes(std::string& s, double angle) {
    if (angle == 0) return;
    const double a = angle * M_PI / 180.0, c = std::cos(a), n = std::sin(a);
    s.push_back('\n');
    AppendFixed(s, c);
    s.push_back(' ');
    AppendFixed(s, n);
    s.push_back(' ');
    AppendFixed(s, -n);
    s.push_back(' ');
    AppendFixed(s, c);
    s += " 0 0 cm";
}

void TImgPDFBuilder::SetFillOpacity(std::string& s, double opacity) {
    s += "\n/" + GetFillOpacityName(opacity) + " gs";
}

void TImgPDFBuilder::SetStrokeOpacity(std::string& s, double opacity) {
    s += "\n/" + GetStrokeOpacityName(opacity) + " gs";
}

void TImgPDFBuilder::PaintXObject(std::string& s, std::string_view name) {
    s += "\n/";
    AppendName(s, name);
    s += " Do";
}

namespace {
void AppendColour(std::string& s, uint8_t r, uint8_t g, uint8_t b, const char* op) {
    s.push_back('\n');
    AppendFixed(s, r / 255.0);
    s.push_back(' ');
    AppendFixed(s, g / 255.0);
    s.push_back(' ');
    AppendFixed(s, b / 255.0);
    s += op;
}
int OpacityLevel(double opacity) {
    double v = std::trunc(opacity * 255.0);
    if (!(v > 0)) return 0;
    if (v > 255) return 255;
    return static_cast<int>(v);
}
}  // namespace

void TImgPDFBuilder::SetFillColor(std::string& s, uint8_t r, uint8_t g, uint8_t b) { AppendColour(s, r, g, b, " rg"); }
void TImgPDFBuilder::SetStrokeColor(std::string& s, uint8_t r, uint8_t g, uint8_t b) { AppendColour(s, r, g, b, " RG"); }

void TImgPDFBuilder::SetLineWidth(std::string& s, double width) {
    s.push_back('\n');
    AppendFixed(s, width);
    s += " w";
}

void TImgPDFBuilder::SetLineCap(std::string& s, int cap) {
    s.push_back('\n');
    AppendInt(s, cap);
    s += " J";
}

void TImgPDFBuilder::ShowText(std::string& s, int fontNumber, double size, int renderMode, std::string_view text) {
    s += "\nBT\n/F";
    AppendInt(s, fontNumber);
    s.push_back(' ');
    AppendFixed(s, size);
    s += " Tf\n";
    AppendInt(s, renderMode);
    s += " Tr\n(" + EscapePdfString(text) + ") Tj\nET";
}

void TImgPDFBuilder::AppendPolyline(std::string& s, const std::vector<std::pair<double, double>>& points) {
    for (size_t i = 0; i < points.size(); ++i) {
        if (i == 0) s.push_back('\n');
        AppendFixed(s, points[i].first);
        s.push_back(' ');
        AppendFixed(s, points[i].second);
        s += i == 0 ? " m " : " l ";
    }
}

void TImgPDFBuilder::MoveTo(std::string& s, double x, double y) {
    s.push_back('\n');
    AppendFixed(s, x);
    s.push_back(' ');
    AppendFixed(s, y);
    s += " m";
}

void TImgPDFBuilder::CurveTo(std::string& s, double x1, double y1, double x2, double y2, double x3, double y3) {
    s.push_back('\n');
    for (double v : {x1, y1, x2, y2, x3, y3}) {
        AppendFixed(s, v);
        s.push_back(' ');
    }
    s += "c";
}

void TImgPDFBuilder::ClosePath(std::string& s) { s += "\nh"; }
void TImgPDFBuilder::StrokePath(std::string& s) { s += "\nS"; }
void TImgPDFBuilder::FillStrokePath(std::string& s) { s += "\nB"; }

void TImgPDFBuilder::AddExtGState(const std::string& name, const std::string& key, double opacity) {
    auto* gs = new TImgPDFDictionaryObject();
    SubDictionary("ExtGState")->Add(name, gs);
    gs->Add(key, new TImgPDFRealObject(opacity));
}

std::string TImgPDFBuilder::GetOpacityName(double opacity, const char* prefix, const char* key,
                                           std::array<bool, 256>& used) {
    const int level = OpacityLevel(opacity);
    std::string name = prefix + IntText(level);
    if (!used[static_cast<size_t>(level)]) {
        AddExtGState(name, key, opacity);
        used[static_cast<size_t>(level)] = true;
    }
    return name;
}

std::string TImgPDFBuilder::GetFillOpacityName(double opacity) {
    return GetOpacityName(opacity, "GSF", "ca", usedFillTransps);
}

std::string TImgPDFBuilder::GetStrokeOpacityName(double opacity) {
    return GetOpacityName(opacity, "GSS", "CA", usedStrokeTransps);
}

// ---------------------------------------------------------------------------------------------
// Writing

void TImgPDFBuilder::FillInfo(const std::string& title, const std::string& author, const std::string& subject,
                              const std::string& keywords, const std::string& creator, const std::string& producer,
                              const TPdfDateTime& creationDateTime) {
    const std::pair<const char*, const std::string*> texts[] = {
        {"Title", &title}, {"Author", &author}, {"Subject", &subject},
        {"Keywords", &keywords}, {"Creator", &creator}, {"Producer", &producer}};
    for (const auto& [key, text] : texts)
        if (!text->empty()) info->Add(key, new TImgPDFStringObject(PdfTextString(*text)));
    TPdfClockReading clock = Clock ? Clock() : PdfSystemClock();
    const TPdfDateTime when = creationDateTime.IsZero() ? clock.Local : creationDateTime;
    const std::string date = FormatPdfDate(when, clock.BiasMinutes);
    info->Add("CreationDate", new TImgPDFStringObject(date));
    info->Add("ModDate", new TImgPDFStringObject(date));
}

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
    out.Write(std::string_view("%PDF-1.4\n\xC8\xD2\xF0\xFE\n", 14));
}

void TImgPDFBuilder::WriteObjects(TImgPDFOutput& out) {
    std::string head;
    for (TImgPDFObject* o : indirectObjects) {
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
    const int32_t x = Pos32(out);
    std::string s = "xref\n0 ";
    AppendInt(s, n + 1);
    s += "\n0000000000 65535 f \n";
    for (TImgPDFObject* o : indirectObjects) {
        std::string p = IntText(o->Position);
        s.append(p.size() < 10 ? 10 - p.size() : 0, '0');
        s += p;
        s += " 00000 n \n";
        if (s.size() > (1 << 16)) {
            out.Write(s);
            s.clear();
        }
    }
    s += "trailer\n<< /Size ";
    AppendInt(s, n + 1);
    s += "\n/Root ";
    AppendInt(s, catalog->Index);
    s += " 0 R\n/Info ";
    AppendInt(s, info->Index);
    s += " 0 R\n/ID [";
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
    for (TImgPDFObject* o : indirectObjects)
        if (auto* st = dynamic_cast<TImgPDFStreamObject*>(o)) estimate += st->DataLength();
    if (estimate > MaxOutputSize) throw EImgPDFTooLarge(estimate, MaxOutputSize);
    saved_ = true;

    FillInfo(PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer, CreationDateTime);
    // Pages tree: always the last indirect object; freed at the end, also when writing fails.
    std::unique_ptr<TImgPDFDictionaryObject> tree = CreatePagesTree();
    struct Unregister {
        std::vector<TImgPDFObject*>& list;
        ~Unregister() { list.pop_back(); }
    } unregister{indirectObjects};

    TLimitedOutput out(fs, MaxOutputSize);
    WriteHeader(out);
    WriteObjects(out);
    WriteXrefAndTrailer(out);
}

void TImgPDFBuilder::SaveToFile(const std::string& fileName, const std::string& PDF_Title,
                                const std::string& PDF_Author, const std::string& PDF_Subject,
                                const std::string& PDF_Keywords, const std::string& PDF_Creator,
                                const std::string& PDF_Producer, const TPdfDateTime& CreationDateTime) {
    TImgPDFFileOutput file(fileName);
    SaveToStream(file, PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer,
                 CreationDateTime);
    file.Close();
}
