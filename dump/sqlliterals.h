// MySQL value literals: escaping, quoting, date/time and number texts, hex literals and the
// identifier rules (quoting, splitting, "needs quotes").
//
// Text is bytes: 8-bit strings are passed through unchanged (the program's 8-bit code page is
// UTF-8 or the connection's own bytes), wide (UTF-16) text is converted to UTF-8 only where a
// wide value meets an 8-bit builder.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::dump {

// The driver's data types of a value (only those the literal rules tell apart).
enum class TFieldType : int {
    ftUnknown = 0,
    ftString, ftWideString, ftMemo, ftWideMemo,
    ftBytes, ftVarBytes, ftBlob,
    ftInt8, ftInt16, ftInt32, ftInt64, ftUInt8, ftUInt16, ftUInt32, ftUInt64,
    ftSingle, ftFloat, ftExtended, ftCurrency,
    ftBCD, ftFMTBCD,
    ftDate, ftTime, ftDateTime, ftSQLTimeStamp,
    ftBoolean,
    ftVector,
    ftOther,
};

// Sub-type marker: only the vector marker matters.
enum class TFieldSubType : int { None = 0, Vector = 1 };

// Days since 1899-12-30, the time of day as the fraction.
struct TDateTimeValue { double value = 0; };
// A currency value: the amount times 10000.
struct TCurrencyValue { int64_t scaled = 0; };
// A decimal number as text ("-12.3400"), for the BCD kinds.
struct TDecimalValue { std::string text; };
// A blob object: its bytes, or its wide text when it holds wide text.
struct TBlobValue {
    bool isWide = false;
    std::string bytes;
    std::u16string wide;
};
// A vector object with its own text.
struct TVectorValue { std::string text; };

using TBytes = std::vector<uint8_t>;

using TSqlValue = std::variant<std::monostate, bool, int64_t, uint64_t, double, TCurrencyValue,
                               TDecimalValue, TDateTimeValue, std::string, std::u16string, TBytes,
                               std::shared_ptr<const TBlobValue>, TVectorValue>;

// Raised for a value that cannot become the kind its data type asks for.
class EVariantError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The date-time that the driver hands out for a MySQL zero date: 0100-01-01 00:00:00.
double ZeroDateValue();
// Encodes a calendar date and time of day as days since 1899-12-30.
double EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int msec = 0);

// Literal texts of date/time values (with the quotes).
std::string DateLiteral(double dt);
std::string DateTimeLiteral(double dt);
std::string TimeLiteral(double dt);
// A float in its general form with up to 15 significant digits, "." as decimal separator.
std::string FloatText(double v);
// A currency amount (scaled by 10000) as its shortest decimal text.
std::string CurrencyText(int64_t scaled);
// "0x" + upper-case hexadecimal, or "''" when empty.
std::string HexLiteral(std::string_view bytes);

// UTF-16 <-> UTF-8 at the edges of the program (unpaired surrogates become U+FFFD).
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);
// Appends the UTF-8 bytes of one code point (at most U+10FFFF; the caller replaces surrogates).
// Inline, so that the lexer (also built on its own for the thread checks) needs no more of this library.
inline void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The connection state the literal rules read, with the routines themselves.
class TMySQLConnection {
public:
    int ServerMajorVersion = 10;
    // On unless the server runs with NO_BACKSLASH_ESCAPES.
    bool NeedBackslashes = true;
    // The character set in use ("utf8mb4", "euckr", "gbk", "sjis", ...).
    std::string Charset;
    // The system's ANSI code page when it is a double-byte one (932, 936, 949, 950); 0 otherwise
    // (always 0 on Linux, where the 8-bit text is UTF-8).
    int AnsiCodePage = 0;

    void AppendValueToSQL(std::string& builder, TFieldType dataType, TFieldSubType subType,
                          const TSqlValue& value, bool isNull, bool useUnicode,
                          bool sendBlobCompressed) const;
    void AppendValueToSQL(std::u16string& builder, TFieldType dataType, TFieldSubType subType,
                          const TSqlValue& value, bool isNull, bool useUnicode,
                          bool sendBlobCompressed) const;

    std::string EscapeAndQuoteStr(const char* source, size_t length) const;
    std::string EscapeAndQuoteStr(std::string_view source) const {
        return EscapeAndQuoteStr(source.data(), source.size());
    }
    // Appends the escaped and quoted literal to out (no temporary for large values).
    void AppendEscapedStr(std::string& out, const char* source, size_t length) const;

    std::u16string EscapeAndQuoteWideStr(const char16_t* source, size_t length) const;
    std::u16string EscapeAndQuoteWideStr(std::u16string_view source) const {
        return EscapeAndQuoteWideStr(source.data(), source.size());
    }

    std::string EscapeAndQuoteBlobValue(const TSqlValue& value, bool useUnicode,
                                        bool sendBlobCompressed) const;

private:
    // The literal as 8-bit text (UTF-8); the wide overload converts it.
    std::string LiteralText(TFieldType dataType, TFieldSubType subType, const TSqlValue& value,
                            bool isNull, bool useUnicode, bool sendBlobCompressed) const;
    bool IsLeadByte(uint8_t b) const;
};

// Identifier rules. A name needs quotes when it is empty, holds a character other than ASCII
// letters, digits, "_", "$" and bytes above 127, consists only of digits, or is a reserved word.
bool NameNeedsQuotes(std::string_view name);
// Backquotes around the name, inner backquotes doubled.
std::string QuoteIdentifier(std::string_view name);
// Quotes a possibly qualified name part by part when `always` is on or a part needs quotes; a
// part already enclosed in backquotes, double quotes or single quotes is kept as it is.
std::string QuoteName(std::string_view name, bool always);
// Removes one level of quotes (backquotes, double or single quotes; doubled inner quotes undone).
std::string UnquoteName(std::string_view name);
// Splits "db.table" (parts possibly quoted, dots inside quotes kept) into unquoted parts.
std::vector<std::string> SplitQualifiedName(std::string_view name);
// True for MariaDB reserved words (ASCII case ignored).
bool IsReservedWord(std::string_view word);

// The text without the blanks and control characters (bytes up to 32) at either end.
std::string TrimBlanks(std::string_view s);

}  // namespace orv::dump
