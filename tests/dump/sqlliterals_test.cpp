// Value literals, identifier rules and the clause helpers (no server; the server round trip is
// in script_server_test.cpp).
#include <gtest/gtest.h>

#include <mysql.h>

#include <clocale>
#include <random>

#include "dump/sqlliterals.h"
#include "dump/sqlparser.h"

using namespace orv::dump;

namespace {

// Renders one value through a fresh default connection with all three flags false; the NULL check
// further down shows that the first flag set to true turns any value into NULL instead.
std::string Lit(TFieldType t, TSqlValue v, TFieldSubType sub = TFieldSubType::None) {
    TMySQLConnection c;
    std::string s;
    c.AppendValueToSQL(s, t, sub, v, false, false, false);
    return s;
}

}  // namespace

TEST(SqlLiterals, Escaping) {
    TMySQLConnection c;
    // Backslashes are on by default (the next line turns them off), so each of quote, backslash,
    // CR, LF, NUL, 0x1A and double quote gets its backslash form. The explicit length of 8 keeps
    // the embedded NUL in the input.
    EXPECT_EQ(c.EscapeAndQuoteStr(std::string("'\\\r\n\0\x1a\"x", 8)), "'\\'\\\\\\r\\n\\0\\Z\\\"x'");
    c.NeedBackslashes = false;
    // Without backslashes only the single quote is doubled, and CR, LF and NUL pass through raw.
    // The expected value also needs an explicit length, 8, because it holds a NUL.
    EXPECT_EQ(c.EscapeAndQuoteStr(std::string("'\\\r\n\0", 5)), std::string("'''\\\r\n\0'", 8));
    // The UTF-16 form follows the same mode rule as the byte form.
    EXPECT_EQ(c.EscapeAndQuoteWideStr(u"a'b"), u"'a''b'");
    c.NeedBackslashes = true;
    // A non-ASCII character passes unchanged while quote and backslash are still escaped.
    EXPECT_EQ(c.EscapeAndQuoteWideStr(u"\u0E01'\\"), u"'\u0E01\\'\\\\'");
    // Empty string and empty blob.
    EXPECT_EQ(Lit(TFieldType::ftString, std::string()), "''");
    // An empty blob renders as the empty string literal, like an empty string, not as an empty hex
    // literal.
    EXPECT_EQ(Lit(TFieldType::ftBlob, std::make_shared<const TBlobValue>()), "''");
    // Hex digits come out in upper case after a 0x prefix, one pair per byte, the NUL included.
    EXPECT_EQ(HexLiteral(std::string("\x00\xff", 2)), "0x00FF");
    // Empty input gives '' rather than a bare 0x.
    EXPECT_EQ(HexLiteral(""), "''");
    // A Far-East code page with euckr: lead byte escaped, the trail byte through the table.
    TMySQLConnection k;
    k.Charset = "euckr";
    k.AnsiCodePage = 949;
    // The expected text puts a backslash before the 0xB0 byte and another before the quote that
    // follows it.
    EXPECT_EQ(k.EscapeAndQuoteStr("\xB0'"), "'\\\xB0\\''");
}

// Long values escaped in runs: every length and alignment around the sixteen-byte blocks, with
// the bytes that need escapes sparse, dense and at block edges, against Connector/C's own
// mysql_real_escape_string; without backslashes only the quote is doubled.
TEST(SqlLiterals, EscapingRunsMatchTheClientLibrary) {
    // The client library's escaper is the reference. With latin1 it escapes byte by byte, without
    // multibyte character rules.
    MYSQL* m = mysql_init(nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mysql_options(m, MYSQL_SET_CHARSET_NAME, "latin1"), 0);
    // The fixed seed makes every run identical, so the index printed on failure reproduces the
    // case.
    std::mt19937 rnd(7);
    const std::string special("\0\n\r\x1a\"'\\", 7);
    TMySQLConnection c, plain;
    plain.NeedBackslashes = false;
    for (int i = 0; i < 4000; ++i) {
        // The first 100 rounds take lengths 0 to 99 in order, and the rest take random lengths up
        // to 699.
        const size_t len = i < 100 ? static_cast<size_t>(i) : rnd() % 700;
        const unsigned density = 1 + rnd() % 64;  // one byte in `density` needs an escape
        std::string v(len, 'a');
        // A byte is drawn from the special set with chance 1/density; otherwise it is a random
        // byte, which may itself happen to be special.
        for (char& ch : v) ch = rnd() % density == 0 ? special[rnd() % special.size()] : static_cast<char>(rnd());
        std::string want(2 * len + 1, '\0');
        // 2*len+1 is the worst-case output size that mysql_real_escape_string requires. The string
        // is then cut to the length it returns.
        want.resize(mysql_real_escape_string(m, want.data(), v.data(), static_cast<unsigned long>(len)));
        std::string got = "xyz";  // appended after what the output already holds
        // Starting from "xyz" checks that AppendEscapedStr keeps the existing text and adds the
        // surrounding quotes itself.
        c.AppendEscapedStr(got, v.data(), len);
        ASSERT_EQ(got, "xyz'" + want + "'") << i;
        std::string doubled;
        for (char ch : v) doubled += ch == '\'' ? std::string("''") : std::string(1, ch);
        ASSERT_EQ(plain.EscapeAndQuoteStr(v), "'" + doubled + "'") << i;
    }
    mysql_close(m);
}

TEST(SqlLiterals, ValuesByDataType) {
    using F = TFieldType;
    // The value ZeroDateValue returns renders as an all-zero datetime for ftDate and ftDateTime,
    // but as 0100-01-01 for ftSQLTimeStamp.
    const double zero = ZeroDateValue();
    struct Case {
        std::string got, want;
    } cases[] = {
        {Lit(F::ftDateTime, TDateTimeValue{EncodeDateTime(2024, 2, 29, 23, 59, 58, 250)}), "'2024-02-29 23:59:58.250'"},
        {Lit(F::ftDateTime, TDateTimeValue{EncodeDateTime(2024, 2, 29, 1, 2, 3, 5)}), "'2024-02-29 01:02:03.005'"},
        {Lit(F::ftDateTime, TDateTimeValue{EncodeDateTime(1850, 7, 1, 6)}), "'1850-07-01 06:00:00'"},
        // Before 1899-12-30 a time that rounds up to midnight is the start of the next day.
        {Lit(F::ftDateTime, TDateTimeValue{-1 - 86399.9996 / 86400}), "'1899-12-30 00:00:00'"},
        {Lit(F::ftDateTime, TDateTimeValue{-10 - 86399.9996 / 86400}), "'1899-12-21 00:00:00'"},
        {Lit(F::ftDateTime, TDateTimeValue{-0.9999999999}), "'1899-12-31 00:00:00'"},
        {Lit(F::ftDateTime, TDateTimeValue{2 + 86399.9996 / 86400}), "'1900-01-02 00:00:00'"},
        {Lit(F::ftDate, TDateTimeValue{EncodeDateTime(2024, 12, 31, 13)}), "'2024-12-31'"},
        {Lit(F::ftTime, 1.5 / 24), "'1:30:00'"},
        {Lit(F::ftTime, 26.0 / 24 + 5.007 / 86400), "'26:00:05.007'"},
        {Lit(F::ftTime, -0.5 / 24), "'-0:30:00'"},
        {Lit(F::ftDate, TDateTimeValue{zero}), "'0000-00-00 00:00:00'"},
        {Lit(F::ftDateTime, TDateTimeValue{zero}), "'0000-00-00 00:00:00'"},
        {Lit(F::ftSQLTimeStamp, TDateTimeValue{zero}), "'0100-01-01 00:00:00'"},
        {Lit(F::ftFloat, 0.1), "0.1"},
        {Lit(F::ftFloat, 1.0 / 3), "0.333333333333333"},
        {Lit(F::ftCurrency, TCurrencyValue{-12345}), "-1.2345"},
        {Lit(F::ftBCD, TDecimalValue{"2.50005"}), "2.5"},
        {Lit(F::ftFMTBCD, TDecimalValue{"-1234567890123456789.5"}), "-1234567890123456789.5"},
        {Lit(F::ftUInt64, uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {Lit(F::ftInt32, int64_t(-7)), "-7"},
        {Lit(F::ftBoolean, true), "1"},
        {Lit(F::ftString, std::string("[3]"), TFieldSubType::Vector), "TO_VECTOR(\"[3]\")"},
        {Lit(F::ftVector, TVectorValue{"[1,2]"}), "TO_VECTOR(\"[1,2]\")"},
        {Lit(F::ftWideString, std::u16string(u"\u0E01'")), "'\xE0\xB8\x81\\''"},
    };
    // Fractions are printed to milliseconds, so 2 + 86399.9996/86400 (day 2 at 23:59:59.9996)
    // rounds to the next midnight, 1900-01-02. Times may pass 24 hours (26:00:05.007) and take a
    // leading minus sign.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    TMySQLConnection conn;
    std::string s;
    // With the first flag true the value is ignored and NULL is written.
    conn.AppendValueToSQL(s, F::ftInt32, TFieldSubType::None, int64_t(1), true, false, false);
    EXPECT_EQ(s, "NULL");
    // A vector field given an integer is refused with std::runtime_error.
    EXPECT_THROW(Lit(F::ftVector, int64_t(1)), std::runtime_error);
    // Every value that reaches SQL is escaped or refused: vector text that is not numbers, and
    // the catch-all type.
    EXPECT_EQ(Lit(F::ftVector, TVectorValue{"[1.5e-3, -2]"}), "TO_VECTOR(\"[1.5e-3, -2]\")");
    // Vector text is checked before it goes between double quotes. Digits, exponent, signs, commas
    // and spaces pass, as the line above shows, while a double quote or parenthesis is refused.
    EXPECT_THROW(Lit(F::ftVector, TVectorValue{"[1]\"), (SELECT 1"}), EVariantError);
    EXPECT_THROW(Lit(F::ftString, std::string("a\"b"), TFieldSubType::Vector), EVariantError);
    // The catch-all type goes through the same quote escaping as strings, so the embedded quote
    // gets a backslash.
    EXPECT_EQ(Lit(F::ftOther, std::string("x'); DROP TABLE t; --")), "'x\\'); DROP TABLE t; --'");
    EXPECT_EQ(Lit(F::ftOther, std::string()), "''");
    // Text that would go into SQL unquoted must be a number.
    EXPECT_THROW(Lit(F::ftInt64, std::string("1; DROP TABLE t")), EVariantError);
    EXPECT_THROW(Lit(F::ftFMTBCD, TDecimalValue{"1) OR (1"}), EVariantError);
}

TEST(SqlLiterals, FloatIgnoresTheLocale) {
    // Passing nullptr only queries the current locale. The result is copied because a later
    // setlocale call may overwrite the buffer it points to.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = old ? old : "C";
    // Both locales use a decimal comma. If neither is installed, this part is skipped and only the
    // check after the restore runs.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
        EXPECT_EQ(Lit(TFieldType::ftFloat, 2.5), "2.5");
    }
    // Restoring the locale keeps the change from leaking into later tests in the same process.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(Lit(TFieldType::ftFloat, 2.5), "2.5");
}

TEST(SqlLiterals, IdentifierRules) {
    struct Case {
        const char* name;
        bool needs;
        const char* quoted;
    } cases[] = {
        {"visit", false, "visit"},       {"select", true, "`select`"},   {"my table", true, "`my table`"},
        {"a`b", true, "`a``b`"},         {"123", true, "`123`"},         {"1e5", true, "`1e5`"},
        {"t1", false, "t1"},             {"\xE0\xB8\x81", false, "\xE0\xB8\x81"}, {"", true, ""},
    };
    for (const auto& c : cases) {
        // Reserved words, spaces, backticks and names that start with a digit (such as 123 and
        // 1e5) need quotes, while multibyte UTF-8 letters do not. The empty name needs quotes, yet
        // QuoteName returns it empty.
        EXPECT_EQ(NameNeedsQuotes(c.name), c.needs) << c.name;
        EXPECT_EQ(QuoteName(c.name, false), c.quoted) << c.name;
    }
    // A dotted name is split and each part quoted only if it needs it.
    EXPECT_EQ(QuoteName("db.order", false), "db.`order`");
    // With the flag true every part is quoted, and an already quoted part keeps its inner dot
    // rather than being split on it.
    EXPECT_EQ(QuoteName("`x.y`", true), "`x.y`");
    EXPECT_EQ(QuoteName("a.b", true), "`a`.`b`");
    // Splitting respects backticks and turns a doubled backtick back into one.
    EXPECT_EQ(SplitQualifiedName("`d.b`.`t``x`"), (std::vector<std::string>{"d.b", "t`x"}));
    // Double-quoted names are unquoted too, with a doubled inner double quote reduced to one.
    EXPECT_EQ(UnquoteName("\"a\"\"b\""), "a\"b");
}

TEST(SqlClauses, ReadAndReplace) {
    const std::string q = "SELECT a, (SELECT b FROM c WHERE d) FROM t x WHERE x.id = 1 ORDER BY a DESC LIMIT 5";
    // The FROM and WHERE inside the parenthesised subquery are skipped, so only the outer clauses
    // are read.
    EXPECT_EQ(GetFromClause(q), "t x");
    EXPECT_EQ(GetWhereClause(q), "x.id = 1");
    EXPECT_EQ(GetOrderByClause(q), "a DESC");
    // The existing condition is wrapped in parentheses before AND, so an OR in it keeps its
    // meaning.
    EXPECT_EQ(AddWhereCondition(q, "x.k = 2"),
              "SELECT a, (SELECT b FROM c WHERE d) FROM t x WHERE (x.id = 1) AND x.k = 2 ORDER BY a DESC LIMIT 5");
    // Without a WHERE clause one is appended on a new line after CR LF.
    EXPECT_EQ(AddWhereCondition("SELECT * FROM t", "a = 1"), "SELECT * FROM t\r\nWHERE a = 1");
    EXPECT_EQ(SetWhereClause(q, ""), "SELECT a, (SELECT b FROM c WHERE d) FROM t x ORDER BY a DESC LIMIT 5");
    // A new WHERE goes before LIMIT, and an empty one removes the clause.
    EXPECT_EQ(SetWhereClause("SELECT * FROM t LIMIT 1", "b = 2"), "SELECT * FROM t WHERE b = 2 LIMIT 1");
    // Semicolons in the order list become commas.
    EXPECT_EQ(SetOrderByClause("SELECT * FROM t", "a;b"), "SELECT * FROM t ORDER BY a,b");
    EXPECT_EQ(SetOrderByClause(q, "b"), "SELECT a, (SELECT b FROM c WHERE d) FROM t x WHERE x.id = 1 ORDER BY b LIMIT 5");
    int64_t s, e;
    bool w, c;
    // For this UPDATE both returned positions are -1.
    InsertWhereCondition("UPDATE t SET a = 1", s, e, w, c);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(e, -1);
}
