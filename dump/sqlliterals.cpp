/*
 * Turns typed field values into SQL literal text and quotes identifiers. LiteralText is the
 * central dispatcher: it picks NULL, an escaped quoted string, a bare number, a quoted date or
 * time, or a TO_VECTOR call from the field type, after converting the value variant with the
 * AsDouble, AsCurrency and AsText helpers. AppendValueToSQL adds the result to an 8-bit or UTF-16
 * builder. String escaping reads the connection's NeedBackslashes, AnsiCodePage and Charset
 * members. Date-times are doubles counting days from 1899-12-30, with the time of day as the
 * fraction, converted through a pair of proleptic Gregorian day-number functions. The identifier
 * half splits dotted names at unquoted dots and quotes parts that are reserved or would not read
 * as plain names.
 */
#include "dump/sqlliterals.h"

#include "platform/db/connection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orv::dump {

namespace {

// Days from 0000-03-01 based civil calendar (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Starts the year in March so the leap day falls at its end; January and February count in the
    // year before. For 1970-01-01: y=1969, era 4, yoe 369, doy 306, doe 135080, and
    // 4*146097+135080-719468 = 0, so day 0 is 1970-01-01.
    y -= m <= 2;
    // Floor division by 400 for negative years too: y=-1 gives era -1, not 0, which keeps yoe
    // within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: months March..February map to 0..11, and (153*mp+2)/5 gives the
    // days before each, so March 1 is 0 and January 1 is 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // Day within the 146097-day era, adding a leap day every fourth year except centuries not
    // divisible by 400.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 gives 1970-01-01, and each step of z moves one calendar day; m
// comes out in 1..12 and d in 1..31.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Same floor division as above, so negative day numbers land in the era before.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year of era 0..399, removing the leap days of the four-year, century and 400-year cycles;
    // the last day of an era (doe 146096) stays in year 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Moves the March-based month back to 1..12; January and February then belong to the next
    // civil year, hence the increment below.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Day number of 1899-12-30; date-time doubles count days from it, so 0.0 decodes to 1899-12-30
// 00:00.
const int64_t kDelphiEpoch = DaysFromCivil(1899, 12, 30);

// Calendar and clock parts of one date-time double as filled by Decode; the year can lie outside
// 1..9999.
struct Decoded {
    int64_t year;
    unsigned month, day;
    int hour, minute, second, msec;
};

// Splits a date-time into its parts; the time of day is rounded to whole milliseconds.
Decoded Decode(double dt) {
    // trunc, not floor: for negative values the integer part is the day and the fraction is taken
    // as a positive time of day, so -1.25 is 1899-12-29 06:00.
    double whole = std::trunc(dt);
    int64_t days = static_cast<int64_t>(whole);
    // Example: 0.5 gives 43200000 ms, which is 12:00:00.000.
    int64_t ms = std::llround(std::fabs(dt - whole) * 86400000.0);
    if (ms >= 86400000) {
        // Rounded up to midnight: the next calendar day, also before 1899-12-30 (where the
        // day number is negative and the time counts forwards from its start).
        ms -= 86400000;
        // For example, 0.99999999999 rounds to 86400000 ms and becomes 1899-12-31 00:00:00.000.
        days += 1;
    }
    Decoded r{};
    CivilFromDays(days + kDelphiEpoch, r.year, r.month, r.day);
    // ms is below 86400000 here, so hour stays within 0..23.
    r.hour = static_cast<int>(ms / 3600000);
    r.minute = static_cast<int>(ms / 60000 % 60);
    r.second = static_cast<int>(ms / 1000 % 60);
    r.msec = static_cast<int>(ms % 1000);
    return r;
}

// Writes v in decimal, zero-padded after the sign up to width digits; longer numbers are written
// whole, so (-5, 4) gives "-0005" and (12345, 4) gives "12345".
void AppendDigits(std::string& out, int64_t v, int width) {
    char buf[24];
    // 24 bytes hold the at most 19 digits of a positive int64.
    auto res = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
    int n = static_cast<int>(res.ptr - buf);
    if (v < 0) out += '-';
    for (int i = n; i < width; ++i) out += '0';
    out.append(buf, n);
}

// YYYY-MM-DD, with a minus sign or extra digits for years outside 0..9999.
void AppendDate(std::string& out, const Decoded& d) {
    AppendDigits(out, d.year, 4);
    out += '-';
    AppendDigits(out, d.month, 2);
    out += '-';
    AppendDigits(out, d.day, 2);
}

void AppendHms(std::string& out, const Decoded& d) {
    AppendDigits(out, d.hour, 2);
    out += ':';
    AppendDigits(out, d.minute, 2);
    out += ':';
    AppendDigits(out, d.second, 2);
}

// The escape of one byte under backslash rules, or 0 when it is written unchanged.
constexpr std::array<char, 256> MakeEscapeTable() {
    std::array<char, 256> t{};
    t[0] = '0';
    t[10] = 'n';
    t[13] = 'r';
    t[26] = 'Z';
    t['"'] = '"';
    t['\''] = '\'';
    t['\\'] = '\\';
    return t;
}
// Built at compile time and indexed by byte value, so callers index with unsigned char or check
// the range first, as the wide path does with c < 256; tab and other control bytes map to 0.
constexpr std::array<char, 256> kEscape = MakeEscapeTable();

// Only these three types are tested against the zero-date sentinel in LiteralText; ftSQLTimeStamp
// is not among them.
bool IsDateKind(TFieldType t) {
    return t == TFieldType::ftDate || t == TFieldType::ftTime || t == TFieldType::ftDateTime;
}

// The message names the target type, e.g. "Could not convert variant to type (Double)".
[[noreturn]] void ConversionError(const char* to) {
    throw EVariantError(std::string("Could not convert variant to type (") + to + ")");
}

// Converts the numeric, date and text alternatives to double; null, wide text, bytes, blobs and
// vectors reach the final throw.
double AsDouble(const TSqlValue& v) {
    if (auto p = std::get_if<double>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
    if (auto p = std::get_if<uint64_t>(&v)) return static_cast<double>(*p);
    // true becomes -1.0, the same -1 that LiteralText writes for a true integer value.
    if (auto p = std::get_if<bool>(&v)) return *p ? -1.0 : 0.0;
    // Currency is held scaled by 10000, so 12345 is 1.2345.
    if (auto p = std::get_if<TCurrencyValue>(&v)) return static_cast<double>(p->scaled) / 10000.0;
    if (auto p = std::get_if<TDateTimeValue>(&v)) return p->value;
    if (auto p = std::get_if<TDecimalValue>(&v)) {
        double d = 0;
        auto r = std::from_chars(p->text.data(), p->text.data() + p->text.size(), d);
        if (r.ec != std::errc()) ConversionError("Double");
        return d;
    }
    if (auto p = std::get_if<std::string>(&v)) {
        double d = 0;
        auto r = std::from_chars(p->data(), p->data() + p->size(), d);
        // The whole string must be a number: "1.5" gives 1.5, while "1.5x" and "" throw.
        if (r.ec != std::errc() || r.ptr != p->data() + p->size()) ConversionError("Double");
        return d;
    }
    ConversionError("Double");
}

// Decimal text -> amount times 10000, rounded half to even at the fourth decimal.
int64_t DecimalToCurrency(std::string_view s) {
    // The sign is read first and applied last, so rounding works on the magnitude and is
    // symmetric: "-0.00015" becomes -2.
    bool neg = false;
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    __int128 v = 0;
    // -1 until a '.' is seen, then the count of kept fractional digits, at most 4; a second '.'
    // falls through to the digit check and throws.
    int decimals = -1;
    // The first dropped digit decides the rounding; extraNonZero records whether any later dropped
    // digit is nonzero, which breaks a 5 tie upward.
    int extraFirst = -1;
    bool extraNonZero = false;
    bool any = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.' && decimals < 0) { decimals = 0; continue; }
        if (c < '0' || c > '9') ConversionError("Currency");
        any = true;
        // Digits past the fourth decimal are not accumulated, only remembered for rounding.
        if (decimals >= 4) {
            if (extraFirst < 0) extraFirst = c - '0';
            else if (c != '0') extraNonZero = true;
            continue;
        }
        v = v * 10 + (c - '0');
        if (decimals >= 0) ++decimals;
        // Checked on every kept digit, so the 128-bit value never grows far past int64 range;
        // "99999999999999999999" throws here.
        if (v > (__int128)INT64_MAX) ConversionError("Currency");
    }
    // Text without any digit, such as "" or "-.", throws.
    if (!any) ConversionError("Currency");
    // Scales to four decimals: "2.5" holds v=25 with decimals=1 and becomes 25000.
    for (int d = decimals < 0 ? 0 : decimals; d < 4; ++d) v *= 10;
    // Half to even: "1.23455" holds 12345 with a dropped 5 and nothing after it; 12345 is odd, so
    // it becomes 12346. "1.23445" stays 12344, and "1.234451" becomes 12345.
    if (extraFirst > 5 || (extraFirst == 5 && (extraNonZero || (v & 1)))) v += 1;
    // Rounding up can push the value past the limit, so the range is checked once more.
    if (v > (__int128)INT64_MAX) ConversionError("Currency");
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Currency, integer, decimal and 8-bit text take exact paths; every other alternative goes through
// AsDouble.
int64_t AsCurrency(const TSqlValue& v) {
    if (auto p = std::get_if<TCurrencyValue>(&v)) return p->scaled;
    if (auto p = std::get_if<int64_t>(&v)) return *p * 10000;
    if (auto p = std::get_if<TDecimalValue>(&v)) return DecimalToCurrency(p->text);
    if (auto p = std::get_if<std::string>(&v)) return DecimalToCurrency(*p);
    double d = AsDouble(v);
    // nearbyint follows the current floating-point rounding mode, round half to even by default,
    // so 1.5 gives 15000.
    return static_cast<int64_t>(std::nearbyint(d * 10000.0));
}

// Any value as 8-bit text (the variant's string conversion).
std::string AsText(const TSqlValue& v) {
    // One overload per alternative: booleans give True or False, numbers their decimal text,
    // currency its exact text, and byte arrays and narrow blobs their raw bytes.
    struct V {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(uint64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return FloatText(d); }
        std::string operator()(const TCurrencyValue& c) const { return CurrencyText(c.scaled); }
        std::string operator()(const TDecimalValue& d) const { return d.text; }
        std::string operator()(const TDateTimeValue& d) const {
            std::string s = DateTimeLiteral(d.value);
            // Strips the quotes of DateTimeLiteral, so 0.5 gives 1899-12-30 12:00:00.
            return s.substr(1, s.size() - 2);
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const std::u16string& s) const { return Utf16ToUtf8(s); }
        std::string operator()(const TBytes& b) const { return std::string(b.begin(), b.end()); }
        std::string operator()(const std::shared_ptr<const TBlobValue>& b) const {
            // A null blob pointer reads as empty text.
            if (!b) return {};
            return b->isWide ? Utf16ToUtf8(b->wide) : b->bytes;
        }
        std::string operator()(const TVectorValue& vec) const { return vec.text; }
    };
    return std::visit(V{}, v);
}

}  // namespace

// Inverse of Decode for whole milliseconds: 1899-12-31 12:00 gives 1.5, and 1899-12-29 06:00 gives
// -1.25; on negative days the fraction is subtracted so that Decode reads it back as a forward
// time of day.
double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    double days = static_cast<double>(DaysFromCivil(year, month, day) - kDelphiEpoch);
    double frac = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0;
    return days >= 0 ? days + frac : days - frac;
}

// 0100-01-01 00:00, which LiteralText writes as '0000-00-00 00:00:00' for date types.
double ZeroDateValue() { return EncodeDateTime(100, 1, 1); }

// Quoted date only; the time is dropped after rounding, so a value within half a millisecond of
// midnight shows the next day.
std::string DateLiteral(double dt) {
    std::string out = "'";
    AppendDate(out, Decode(dt));
    out += '\'';
    return out;
}

std::string DateTimeLiteral(double dt) {
    Decoded d = Decode(dt);
    std::string out = "'";
    AppendDate(out, d);
    out += ' ';
    AppendHms(out, d);
    // Milliseconds appear only when nonzero and always with three digits: 0.5 gives '1899-12-30
    // 12:00:00', and 5 ms past noon ends in 12:00:00.005.
    if (d.msec != 0) {
        out += '.';
        AppendDigits(out, d.msec, 3);
    }
    out += '\'';
    return out;
}

// Writes the whole value as a duration, not a time of day: hours do not wrap at 24 and the sign is
// kept, so 1.5 gives '36:00:00' and -0.25 gives '-6:00:00'.
std::string TimeLiteral(double dt) {
    int64_t ms = std::llround(dt * 86400000.0);
    std::string out = "'";
    if (ms < 0) {
        out += '-';
        ms = -ms;
    }
    // Width 1, so hours are not zero-padded.
    AppendDigits(out, ms / 3600000, 1);
    out += ':';
    AppendDigits(out, ms / 60000 % 60, 2);
    out += ':';
    AppendDigits(out, ms / 1000 % 60, 2);
    if (ms % 1000 != 0) {
        out += '.';
        AppendDigits(out, ms % 1000, 3);
    }
    out += '\'';
    return out;
}

// General format with 15 significant digits, as printf's %.15g: 0.1 gives "0.1", 1.0 gives "1" and
// 1e20 gives "1e+20".
std::string FloatText(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    return std::string(buf, r.ptr);
}

// Exact text of a value scaled by 10000, with trailing fraction zeros dropped: 12345 gives
// "1.2345", 15000 gives "1.5", 20000 gives "2" and -50 gives "-0.005".
std::string CurrencyText(int64_t scaled) {
    std::string out;
    // Negates in unsigned arithmetic so that INT64_MIN also has a magnitude.
    uint64_t a = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
    if (scaled < 0) out += '-';
    out += std::to_string(a / 10000);
    unsigned frac = static_cast<unsigned>(a % 10000);
    if (frac) {
        char f[5] = {char('0' + frac / 1000), char('0' + frac / 100 % 10),
                     char('0' + frac / 10 % 10), char('0' + frac % 10), 0};
        int n = 4;
        while (n > 0 && f[n - 1] == '0') --n;
        out += '.';
        out.append(f, n);
    }
    return out;
}

// Empty input gives an empty quoted string instead of a bare "0x"; otherwise db::appendHex adds
// the digits after the prefix.
std::string HexLiteral(std::string_view bytes) {
    if (bytes.empty()) return "''";
    std::string out = "0x";
    db::appendHex(out, bytes);
    return out;
}

// A high surrogate followed by a low one becomes one code point, so D83D DE00 gives 0x1F600; any
// unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    // Only a lower bound; non-ASCII characters take several bytes, and the string grows as needed.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Each invalid, truncated, overlong or surrogate sequence yields one U+FFFD and consumes only its
// first byte, so the bytes after it are decoded afresh.
std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t c = 0xFFFD;
        size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else if (b >= 0xC2 && b <= 0xF4) {
            // Sequence length from the lead byte: C2..DF two bytes, E0..EF three, F0..F4 four.
            size_t need = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            if (i + need <= s.size()) {
                uint32_t v = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
                bool ok = true;
                for (size_t k = 1; k < need; ++k) {
                    unsigned char t = static_cast<unsigned char>(s[i + k]);
                    if ((t & 0xC0) != 0x80) { ok = false; break; }
                    v = (v << 6) | (t & 0x3F);
                }
                // Rejects 3-byte forms below 0x800 and encoded surrogates, and 4-byte values below
                // 0x10000 or above 0x10FFFF; 2-byte forms need no check, since a lead of C2 or
                // above already gives at least 0x80.
                if (ok && ((need == 3 && v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) ||
                           (need == 4 && v >= 0x10000 && v <= 0x10FFFF) || need == 2)) {
                    c = v;
                    n = need;
                }
            }
        }
        // Code points above the BMP become a surrogate pair: 0x1F600 gives D83D DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += n;
    }
    return out;
}

// True for a byte that starts a two-byte character in the connection's AnsiCodePage; only the four
// listed code pages have such bytes here, and every other value gives false.
bool TMySQLConnection::IsLeadByte(uint8_t b) const {
    switch (AnsiCodePage) {
    case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 949:
    case 950: return b >= 0x81 && b <= 0xFE;
    default: return false;
    }
}

namespace {

// Copies the bytes of [s, e) to p up to the first one that needs an escape (with backslashes:
// NUL, LF, CR, ^Z, '"', "'" and "\\"; without them only "'"), sixteen at a time. Moves s and p
// past the copied run. The output has room for two bytes per input byte, so the whole-block stores
// never pass its end.
inline void CopyPlainRun(const unsigned char*& s, const unsigned char* e, char*& p, bool backslashes) {
#if defined(__SSE2__)
    // One broadcast register for each of the seven bytes that can need an escape; sub is byte 26.
    const __m128i sq = _mm_set1_epi8('\''), dq = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'),
                  nul = _mm_setzero_si128(), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                  sub = _mm_set1_epi8(26);
    // Each block is stored before it is tested; on a hit only the bytes before the first escape
    // count, and the rest of the store is overwritten by later writes.
    while (e - s >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
        __m128i m = _mm_cmpeq_epi8(x, sq);
        if (backslashes) {
            m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, dq), _mm_cmpeq_epi8(x, bs)));
            m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, nul), _mm_cmpeq_epi8(x, lf)));
            m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, sub)));
        }
        // movemask sets bit i for each matching byte, and ctz gives the first one: bits 0b100 give
        // k = 2.
        if (const int bits = _mm_movemask_epi8(m)) {
            const int k = __builtin_ctz(static_cast<unsigned>(bits));
            s += k;
            p += k;
            return;
        }
        s += 16;
        p += 16;
    }
#endif
    while (s < e && (backslashes ? kEscape[*s] == 0 : *s != '\'')) *p++ = static_cast<char>(*s++);
}

}  // namespace

// Reserves the worst case of two output bytes per input byte plus both quotes, writes through a
// raw pointer, then shrinks to what was written. With backslashes a'b becomes 'a\'b'; without them
// it becomes 'a''b'.
void TMySQLConnection::AppendEscapedStr(std::string& out, const char* source,
                                        size_t length) const {
    const size_t start = out.size();
    // The writes below rely on this size: p never passes start + 2*length + 2.
    out.resize(start + 2 * length + 2);
    char* p = out.data() + start;
    *p++ = '\'';
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    const auto* e = s + length;
    // The byte-at-a-time path runs only with backslashes on, a nonzero AnsiCodePage and one of the
    // three listed charsets; every other case uses the block copy below.
    const bool dbcs = NeedBackslashes && AnsiCodePage != 0 &&
                      (Charset == "euckr" || Charset == "gbk" || Charset == "sjis");
    if (dbcs) {
        const bool euckr = Charset == "euckr";
        while (s < e) {
            unsigned char c = *s++;
            // A lead byte is written with a backslash before it. For euckr the byte after it is
            // consumed here too and escaped through kEscape; for the other charsets the next byte
            // goes through the loop on its own.
            if (IsLeadByte(c)) {
                *p++ = '\\';
                *p++ = static_cast<char>(c);
                if (euckr && s < e) {
                    unsigned char t = *s++;
                    if (char x = kEscape[t]) { *p++ = '\\'; *p++ = x; }
                    else *p++ = static_cast<char>(t);
                }
                continue;
            }
            if (char x = kEscape[c]) {
                *p++ = '\\';
                *p++ = x;
            } else {
                *p++ = static_cast<char>(c);
            }
        }
    } else {
        // Runs of plain bytes are copied whole; only the bytes that need it are escaped.
        while (s < e) {
            // Stops at the first byte that needs an escape, or at e.
            CopyPlainRun(s, e, p, NeedBackslashes);
            if (s >= e) break;
            const unsigned char c = *s++;
            // With backslashes the byte has a kEscape entry; without them CopyPlainRun stops only
            // at a single quote, which is doubled.
            if (NeedBackslashes) {
                *p++ = '\\';
                *p++ = kEscape[c];
            } else {
                *p++ = '\'';
                *p++ = '\'';
            }
        }
    }
    *p++ = '\'';
    // Shrinks from the reserved worst case to the bytes actually written.
    out.resize(static_cast<size_t>(p - out.data()));
}

std::string TMySQLConnection::EscapeAndQuoteStr(const char* source, size_t length) const {
    std::string out;
    AppendEscapedStr(out, source, length);
    return out;
}

// UTF-16 counterpart: with backslashes, characters below 256 that have a kEscape entry become a
// backslash pair; without them each single quote is doubled. Characters from 256 up are never
// escaped.
std::u16string TMySQLConnection::EscapeAndQuoteWideStr(const char16_t* source,
                                                       size_t length) const {
    std::u16string out;
    // Only a lower bound; escapes grow the string.
    out.reserve(length + 2);
    out += u'\'';
    for (size_t i = 0; i < length; ++i) {
        char16_t c = source[i];
        if (NeedBackslashes) {
            if (c < 256 && kEscape[c]) {
                out += u'\\';
                out += static_cast<char16_t>(kEscape[c]);
                continue;
            }
        } else if (c == u'\'') {
            out += u'\'';
        }
        out += c;
    }
    out += u'\'';
    return out;
}

// Blobs, byte arrays, wide text and 8-bit text are escaped directly, and any other alternative
// through its AsText form; empty values give ''. Wide text is escaped in UTF-16 and then converted
// to UTF-8.
std::string TMySQLConnection::EscapeAndQuoteBlobValue(const TSqlValue& value, bool useUnicode,
                                                      bool /*sendBlobCompressed*/) const {
    // Blob compression is a driver feature the dump never asks for; blobs go out plain.
    if (auto b = std::get_if<std::shared_ptr<const TBlobValue>>(&value)) {
        const TBlobValue* blob = b->get();
        // A null pointer and an empty blob both give ''.
        if (!blob || (blob->isWide ? blob->wide.empty() : blob->bytes.empty())) return "''";
        if (blob->isWide) return Utf16ToUtf8(EscapeAndQuoteWideStr(blob->wide));
        return EscapeAndQuoteStr(blob->bytes);
    }
    if (auto a = std::get_if<TBytes>(&value)) {
        // An empty byte array also comes out as '', since AppendEscapedStr then writes just the
        // two quotes.
        return EscapeAndQuoteStr(reinterpret_cast<const char*>(a->data()), a->size());
    }
    if (auto w = std::get_if<std::u16string>(&value)) {
        if (w->empty()) return "''";
        return Utf16ToUtf8(EscapeAndQuoteWideStr(*w));
    }
    if (auto s = std::get_if<std::string>(&value)) {
        if (s->empty()) return "''";
        return EscapeAndQuoteStr(*s);
    }
    (void)useUnicode;  // 8-bit text is already the program's 8-bit form: no conversion.
    // Other alternatives use their AsText form, so true is written as 'True'.
    std::string text = AsText(value);
    if (text.empty()) return "''";
    return EscapeAndQuoteStr(text);
}

namespace {

// TO_VECTOR("...") of a vector's text form: numbers, signs, points, exponents, commas, brackets
// and blanks only; anything else would reach SQL unescaped between the quotes and is refused.
std::string VectorLiteral(std::string_view text) {
    // "[1.5,-2e3]" gives TO_VECTOR("[1.5,-2e3]"); a quote, or any letter other than e or E,
    // throws, and the message shows at most the first 40 characters.
    for (unsigned char c : text) {
        const bool ok = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' ||
                        c == 'E' || c == ',' || c == '[' || c == ']' || c == ' ' || c == '\t';
        if (!ok) throw EVariantError("Invalid vector value: " + std::string(text.substr(0, 40)));
    }
    return "TO_VECTOR(\"" + std::string(text) + "\")";
}

}  // namespace

// Checks run in a fixed order: null first, then the zero-date sentinel for date types, then
// vectors, then the switch on type. Integer and decimal text is checked because it goes into SQL
// unquoted.
std::string TMySQLConnection::LiteralText(TFieldType t, TFieldSubType sub, const TSqlValue& v,
                                          bool isNull, bool useUnicode,
                                          bool sendBlobCompressed) const {
    using F = TFieldType;
    if (isNull) return "NULL";
    if (IsDateKind(t)) {
        // Only a TDateTimeValue exactly equal to ZeroDateValue is mapped; a double alternative
        // with the same value is decoded as an ordinary date.
        if (auto d = std::get_if<TDateTimeValue>(&v); d && d->value == ZeroDateValue())
            return "'0000-00-00 00:00:00'";
    }
    const bool stringKind = t == F::ftString || t == F::ftWideString || t == F::ftMemo ||
                            t == F::ftWideMemo;
    // Vector data comes from 8-bit text, wide text or TVectorValue; any other alternative throws
    // an internal error.
    if ((stringKind && sub == TFieldSubType::Vector) || t == F::ftVector) {
        if (auto s = std::get_if<std::string>(&v)) return VectorLiteral(*s);
        if (auto s = std::get_if<std::u16string>(&v)) return VectorLiteral(Utf16ToUtf8(*s));
        if (auto s = std::get_if<TVectorValue>(&v)) return VectorLiteral(s->text);
        throw std::runtime_error("Internal error in TMySQLConnection.AppendValueToSQL.\r\n"
                                 "Invalid DataType: " + std::to_string(static_cast<int>(t)));
    }
    switch (t) {
    case F::ftString: case F::ftWideString: case F::ftMemo: case F::ftWideMemo:
        return EscapeAndQuoteBlobValue(v, useUnicode, sendBlobCompressed);
    case F::ftUnknown: case F::ftBytes: case F::ftVarBytes: case F::ftBlob:
        // useUnicode is passed as false here, but EscapeAndQuoteBlobValue does not read it, so
        // text and binary types are escaped alike.
        return EscapeAndQuoteBlobValue(v, false, sendBlobCompressed);
    case F::ftInt8: case F::ftInt16: case F::ftInt32: case F::ftInt64:
    case F::ftUInt8: case F::ftUInt16: case F::ftUInt32: case F::ftUInt64: {
        if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
        if (auto u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
        // true is -1 here, matching AsDouble, while ftBoolean below writes 1.
        if (auto b = std::get_if<bool>(&v)) return *b ? "-1" : "0";
        if (auto s = std::get_if<std::string>(&v)) {
            // Integer text is kept only when it is one: it goes into SQL unquoted.
            std::string_view sv = *s;
            // One optional sign, then at least one digit and nothing else: "+12" is returned as it
            // is, while "-" and "1.0" throw.
            size_t k = (!sv.empty() && (sv[0] == '-' || sv[0] == '+')) ? 1 : 0;
            if (k < sv.size() && std::all_of(sv.begin() + k, sv.end(),
                                             [](char c) { return c >= '0' && c <= '9'; }))
                return *s;
            ConversionError("Int64");
        }
        double d = AsDouble(v);
        // Only whole doubles pass: 3.0 gives "3", and 3.5 throws.
        if (d != std::trunc(d)) ConversionError("Int64");
        return std::to_string(static_cast<int64_t>(d));
    }
    case F::ftSingle: case F::ftFloat: case F::ftExtended:
        return FloatText(AsDouble(v));
    case F::ftCurrency: case F::ftBCD:
        // Both types go through currency scaling and are rounded to four decimals, so decimal text
        // "1.23455" gives 1.2346.
        return CurrencyText(AsCurrency(v));
    case F::ftFMTBCD: {
        std::string text;
        if (auto d = std::get_if<TDecimalValue>(&v)) text = d->text;
        else if (auto s = std::get_if<std::string>(&v)) text = *s;
        else if (auto c = std::get_if<TCurrencyValue>(&v)) text = CurrencyText(c->scaled);
        else if (auto i = std::get_if<int64_t>(&v)) text = std::to_string(*i);
        else if (auto u = std::get_if<uint64_t>(&v)) text = std::to_string(*u);
        else text = FloatText(AsDouble(v));
        // Decimal text goes into SQL unquoted: refuse anything that is not a number.
        size_t k = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        // Allows one optional sign, at most one point and at least one digit: "-.5" passes, while
        // "1.2.3", "1e5" and "" throw.
        bool dot = false, digit = false;
        for (size_t i = k; i < text.size(); ++i) {
            if (text[i] == '.' && !dot) dot = true;
            else if (text[i] >= '0' && text[i] <= '9') digit = true;
            else ConversionError("FMTBcd");
        }
        if (!digit) ConversionError("FMTBcd");
        return text;
    }
    // Date, time and timestamp values are read as doubles, so a plain number counts as days since
    // 1899-12-30.
    case F::ftDate: return DateLiteral(AsDouble(v));
    case F::ftTime: return TimeLiteral(AsDouble(v));
    case F::ftDateTime: case F::ftSQLTimeStamp: return DateTimeLiteral(AsDouble(v));
    case F::ftBoolean: {
        if (auto b = std::get_if<bool>(&v)) return *b ? "1" : "0";
        // Any nonzero number is true; text must parse completely as a number, or AsDouble throws.
        return AsDouble(v) != 0 ? "1" : "0";
    }
    default: {
        // Whatever else the driver delivers goes in as an escaped string, never as raw text.
        std::string text = AsText(v);
        if (text.empty()) return "''";
        return EscapeAndQuoteStr(text);
    }
    }
}

// Nonempty 8-bit text and narrow nonempty blobs of the listed types are escaped straight into
// builder, without the temporary string that LiteralText returns; nulls, vectors and every other
// case go through LiteralText.
void TMySQLConnection::AppendValueToSQL(std::string& builder, TFieldType dataType,
                                        TFieldSubType subType, const TSqlValue& value,
                                        bool isNull, bool useUnicode,
                                        bool sendBlobCompressed) const {
    if (!isNull && subType != TFieldSubType::Vector &&
        (dataType == TFieldType::ftBlob || dataType == TFieldType::ftBytes ||
         dataType == TFieldType::ftVarBytes || dataType == TFieldType::ftString ||
         dataType == TFieldType::ftMemo)) {
        // Large byte values: escape straight into the builder.
        if (auto s = std::get_if<std::string>(&value); s && !s->empty()) {
            AppendEscapedStr(builder, s->data(), s->size());
            return;
        }
        if (auto b = std::get_if<std::shared_ptr<const TBlobValue>>(&value);
            b && *b && !(*b)->isWide && !(*b)->bytes.empty()) {
            AppendEscapedStr(builder, (*b)->bytes.data(), (*b)->bytes.size());
            return;
        }
    }
    builder += LiteralText(dataType, subType, value, isNull, useUnicode, sendBlobCompressed);
}

void TMySQLConnection::AppendValueToSQL(std::u16string& builder, TFieldType dataType,
                                        TFieldSubType subType, const TSqlValue& value,
                                        bool isNull, bool useUnicode,
                                        bool sendBlobCompressed) const {
    // The literal is built as UTF-8 and then converted, so bytes that are not valid UTF-8 become
    // U+FFFD.
    builder += Utf8ToUtf16(
        LiteralText(dataType, subType, value, isNull, useUnicode, sendBlobCompressed));
}

// ---- identifiers ------------------------------------------------------------------------

namespace {

// MariaDB's reserved words, upper case, sorted.
const char* const kReserved[] = {
    "ACCESSIBLE", "ADD", "ALL", "ALTER", "ANALYZE", "AND", "AS", "ASC", "ASENSITIVE", "BEFORE",
    "BETWEEN", "BIGINT", "BINARY", "BLOB", "BOTH", "BY", "CALL", "CASCADE", "CASE", "CHANGE",
    "CHAR", "CHARACTER", "CHECK", "COLLATE", "COLUMN", "CONDITION", "CONSTRAINT", "CONTINUE",
    "CONVERT", "CREATE", "CROSS", "CURRENT_DATE", "CURRENT_ROLE", "CURRENT_TIME",
    "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATABASE", "DATABASES", "DAY_HOUR",
    "DAY_MICROSECOND", "DAY_MINUTE", "DAY_SECOND", "DEC", "DECIMAL", "DECLARE", "DEFAULT",
    "DELAYED", "DELETE", "DELETE_DOMAIN_ID", "DESC", "DESCRIBE", "DETERMINISTIC", "DISTINCT",
    "DISTINCTROW", "DIV", "DO_DOMAIN_IDS", "DOUBLE", "DROP", "DUAL", "EACH", "ELSE", "ELSEIF",
    "ENCLOSED", "ESCAPED", "EXCEPT", "EXISTS", "EXIT", "EXPLAIN", "FALSE", "FETCH", "FLOAT",
    "FLOAT4", "FLOAT8", "FOR", "FORCE", "FOREIGN", "FROM", "FULLTEXT", "GENERAL", "GRANT",
    "GROUP", "HAVING", "HIGH_PRIORITY", "HOUR_MICROSECOND", "HOUR_MINUTE", "HOUR_SECOND", "IF",
    "IGNORE", "IGNORE_DOMAIN_IDS", "IGNORE_SERVER_IDS", "IN", "INDEX", "INFILE", "INNER",
    "INOUT", "INSENSITIVE", "INSERT", "INT", "INT1", "INT2", "INT3", "INT4", "INT8", "INTEGER",
    "INTERSECT", "INTERVAL", "INTO", "IS", "ITERATE", "JOIN", "KEY", "KEYS", "KILL", "LEADING",
    "LEAVE", "LEFT", "LIKE", "LIMIT", "LINEAR", "LINES", "LOAD", "LOCALTIME", "LOCALTIMESTAMP",
    "LOCK", "LONG", "LONGBLOB", "LONGTEXT", "LOOP", "LOW_PRIORITY", "MASTER_HEARTBEAT_PERIOD",
    "MASTER_SSL_VERIFY_SERVER_CERT", "MATCH", "MAXVALUE", "MEDIUMBLOB", "MEDIUMINT",
    "MEDIUMTEXT", "MIDDLEINT", "MINUTE_MICROSECOND", "MINUTE_SECOND", "MOD", "MODIFIES",
    "NATURAL", "NOT", "NO_WRITE_TO_BINLOG", "NULL", "NUMERIC", "OFFSET", "ON", "OPTIMIZE",
    "OPTION", "OPTIONALLY", "OR", "ORDER", "OUT", "OUTER", "OUTFILE", "OVER", "PAGE_CHECKSUM",
    "PARSE_VCOL_EXPR", "PARTITION", "POSITION", "PRECISION", "PRIMARY", "PROCEDURE", "PURGE",
    "RANGE", "READ", "READS", "READ_WRITE", "REAL", "RECURSIVE", "REFERENCES", "REF_SYSTEM_ID",
    "REGEXP", "RELEASE", "RENAME", "REPEAT", "REPLACE", "REQUIRE", "RESIGNAL", "RESTRICT",
    "RETURN", "RETURNING", "REVOKE", "RIGHT", "RLIKE", "ROW_NUMBER", "ROWS", "SCHEMA", "SCHEMAS",
    "SECOND_MICROSECOND", "SELECT", "SENSITIVE", "SEPARATOR", "SET", "SHOW", "SIGNAL",
    "SLOW", "SMALLINT", "SPATIAL", "SPECIFIC", "SQL", "SQLEXCEPTION", "SQLSTATE", "SQLWARNING",
    "SQL_BIG_RESULT", "SQL_CALC_FOUND_ROWS", "SQL_SMALL_RESULT", "SSL", "STARTING",
    "STATS_AUTO_RECALC", "STATS_PERSISTENT", "STATS_SAMPLE_PAGES", "STRAIGHT_JOIN",
    "TABLE", "TERMINATED", "THEN", "TINYBLOB", "TINYINT", "TINYTEXT", "TO", "TRAILING",
    "TRIGGER", "TRUE", "UNDO", "UNION", "UNIQUE", "UNLOCK", "UNSIGNED", "UPDATE", "USAGE",
    "USE", "USING", "UTC_DATE", "UTC_TIME", "UTC_TIMESTAMP", "VALUES", "VARBINARY", "VARCHAR",
    "VARCHARACTER", "VARYING", "WHEN", "WHERE", "WHILE", "WINDOW", "WITH", "WRITE", "XOR",
    "YEAR_MONTH", "ZEROFILL",
};

// The three characters that can enclose a name: backtick, double quote and single quote.
bool IsQuoteChar(char c) { return c == '`' || c == '"' || c == '\''; }

// Needs at least two characters, with the same quote character first and last: "`a`" and "''"
// qualify, and a name opened with a backtick but closed with a double quote does not.
bool IsEnclosed(std::string_view s) {
    return s.size() >= 2 && IsQuoteChar(s.front()) && s.back() == s.front();
}

}  // namespace

// Uppercases ASCII letters only, then binary-searches kReserved with strcmp, so the array has to
// stay in strcmp byte order; "select" becomes "SELECT" and matches.
bool IsReservedWord(std::string_view word) {
    std::string up(word);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    auto b = std::begin(kReserved), e = std::end(kReserved);
    auto it = std::lower_bound(b, e, up, [](const char* a, const std::string& x) {
        return std::strcmp(a, x.c_str()) < 0;
    });
    return it != e && up == *it;
}

// True for an empty name, any byte other than ASCII letters, digits, _, $ or 0x80 and above, all
// digits, or a reserved word: "my_col" gives false, while "my-col", "123" and "order" give true.
bool NameNeedsQuotes(std::string_view name) {
    if (name.empty()) return true;
    bool allDigits = true;
    for (unsigned char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '$' || c >= 0x80;
        if (!ok) return true;
        if (c < '0' || c > '9') allDigits = false;
    }
    // "1e5" and the like read as numbers.
    if (allDigits) return true;
    if (name[0] >= '0' && name[0] <= '9') {
        size_t i = 0;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        // Only a leading digit run followed directly by e or E counts: "12e" and "1E5x" need
        // quotes, "12ab" does not.
        if (i < name.size() && (name[i] == 'e' || name[i] == 'E')) return true;
    }
    return IsReservedWord(name);
}

// The quoting itself is left to db::quoteIdentifier.
std::string QuoteIdentifier(std::string_view name) {
    return db::quoteIdentifier(name);
}

// Every byte at or below space, control characters included, counts as blank; an all-blank string
// gives "".
std::string TrimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

// Removes one pair of enclosing quotes and turns each doubled quote inside into one, so "`a``b`"
// gives "a`b"; a name that is not enclosed comes back unchanged.
std::string UnquoteName(std::string_view name) {
    if (!IsEnclosed(name)) return std::string(name);
    char q = name.front();
    std::string out;
    std::string_view inner = name.substr(1, name.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
    }
    return out;
}

namespace {

// Splits at dots outside quotes, keeping each part's quotes.
std::vector<std::string_view> SplitRaw(std::string_view name) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    char q = 0;
    // A quote opens only as the first character of a part, and a doubled quote inside keeps it
    // open: "`a.b`.c" gives "`a.b`" and "c", "a.b." ends with an empty part, and an unclosed quote
    // runs to the end.
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (q) {
            if (c == q) {
                if (i + 1 < name.size() && name[i + 1] == q) ++i;
                else q = 0;
            }
        } else if (IsQuoteChar(c) && i == start) {
            q = c;
        } else if (c == '.') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    // The text after the last dot is always added, so an empty name yields one empty part.
    parts.push_back(name.substr(start));
    return parts;
}

}  // namespace

// Each part loses its quotes: "`db`.`t``x`" gives "db" and "t`x".
std::vector<std::string> SplitQualifiedName(std::string_view name) {
    std::vector<std::string> out;
    for (auto p : SplitRaw(name)) out.push_back(UnquoteName(p));
    return out;
}

// Parts that are already enclosed keep their quotes as written; the others are quoted when always
// is set or NameNeedsQuotes says so. "db.order" gives db, a dot, and QuoteIdentifier("order"); an
// empty name gives "".
std::string QuoteName(std::string_view name, bool always) {
    if (name.empty()) return {};
    std::string out;
    auto parts = SplitRaw(name);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '.';
        std::string_view p = parts[i];
        if (IsEnclosed(p)) out += p;
        else if (always || NameNeedsQuotes(p)) out += QuoteIdentifier(p);
        else out += p;
    }
    return out;
}

}  // namespace orv::dump
