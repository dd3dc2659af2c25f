/*
 * Implements the table-name rules and the two table-creation texts. CharStarts splits a name into
 * character offsets, and NameLength, NameMid and NameRight count positions through it. The ip, ot
 * and op rules read the fifth and sixth characters and the last two characters through those
 * helpers, so a UTF-8 name and a single-byte name are measured the same way. ClassifyTable tries
 * the fixed names, then the three generic ipd names, before the broader prefix and pattern rules,
 * so the first rule that matches decides the family. The create texts are built from fixed clause
 * lists around the quoted table name.
 */
#include "app/dbtables.h"

#include "platform/db/connection.h"

#include <array>
#include <vector>

namespace orv {
namespace {

// Byte offsets of the characters of a name: code points when it is valid UTF-8, else bytes.
std::vector<std::size_t> CharStarts(std::string_view s) {
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    bool utf8 = true;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx
        // three, 11110xxx four; a stray continuation byte or any other lead gives 0.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A bad lead byte or a sequence that runs past the end switches the whole name to byte
        // counting.
        if (len == 0 || i + len > s.size()) {
            utf8 = false;
            break;
        }
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) utf8 = false;
        if (!utf8) break;
        starts.push_back(i);
        i += len;
    }
    // The code-point offsets gathered so far are thrown away, so one name is never measured half
    // one way and half the other: "ab" followed by 0xFF gives {0, 1, 2}.
    if (!utf8) {
        starts.clear();
        for (std::size_t k = 0; k < s.size(); ++k) starts.push_back(k);
    }
    return starts;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
    // An empty string is not all digits, so a name too short to have two last characters fails
    // MonthlyRule.
    if (s.empty()) return false;
    for (char c : s)
        if (!IsDigit(c)) return false;
    return true;
}

bool MonthlyRule(std::string_view name, std::string_view pair) {
    // "orv_ip2023_05": characters 5 and 6 are "ip" and the last two are "05", so it matches the ip
    // rule.
    return NameMid(name, 5, 2) == pair && NameLength(name) >= 2 && AllDigits(NameRight(name, 2));
}

}  // namespace

std::size_t NameLength(std::string_view name) { return CharStarts(name).size(); }

std::string NameMid(std::string_view name, std::size_t pos, std::size_t count) {
    if (pos < 1) pos = 1;
    auto starts = CharStarts(name);
    std::size_t first = pos - 1;
    // A start past the end of the name, or a zero count, gives an empty string.
    if (first >= starts.size() || count == 0) return {};
    std::size_t last = first + count;  // one past the last character
    std::size_t begin = starts[first];
    // A count that runs past the end is cut at the name's end: NameMid("orv_ip", 5, 10) gives
    // "ip".
    std::size_t end = last >= starts.size() ? name.size() : starts[last];
    return std::string(name.substr(begin, end - begin));
}

std::string NameRight(std::string_view name, std::size_t count) {
    auto starts = CharStarts(name);
    if (count >= starts.size()) return std::string(name);
    // The suffix starts at the offset of the count-th character from the end: "orv_ip2301" with
    // count 2 starts at offset 8, giving "01".
    return std::string(name.substr(starts[starts.size() - count]));
}

bool IsHnTableName(std::string_view name) { return name.starts_with("orv_hn"); }

bool IsVisitTableName(std::string_view name) {
    // "orv_" + yyyy + "_" + mm: eleven ASCII characters.
    return name.size() == 11 && name.starts_with("orv_") && AllDigits(name.substr(4, 4)) && name[8] == '_' &&
           AllDigits(name.substr(9, 2));
}

bool IsIpTableName(std::string_view name) { return MonthlyRule(name, "ip"); }
bool IsOtTableName(std::string_view name) { return MonthlyRule(name, "ot"); }
bool IsOpTableName(std::string_view name) { return MonthlyRule(name, "op"); }
bool IsIpdTableName(std::string_view name) { return name.starts_with("orv_ipd"); }

bool IsGenericIpdTableName(std::string_view name) {
    return name == kIpdCategoryTable || name == kIpdAuditTable || name == kIpdDoctorOrderStatTable;
}

TableFamily ClassifyTable(std::string_view name) {
    if (name == kVisitRegisterTable) return TableFamily::VisitRegister;
    if (name == kSerialTable) return TableFamily::Serial;
    if (name == kBackupLogTable) return TableFamily::BackupLog;
    // Tested before IsIpdTableName because all three names also begin "orv_ipd".
    if (IsGenericIpdTableName(name)) return TableFamily::GenericIpd;
    // Ipd comes before Ip: an "orv_ipd..." name ending in two digits also has "ip" as its fifth
    // and sixth characters.
    if (IsIpdTableName(name)) return TableFamily::Ipd;
    if (IsHnTableName(name)) return TableFamily::Hn;
    if (IsVisitTableName(name)) return TableFamily::Visit;
    if (IsIpTableName(name)) return TableFamily::Ip;
    if (IsOtTableName(name)) return TableFamily::Ot;
    if (IsOpTableName(name)) return TableFamily::Op;
    return TableFamily::Other;
}

std::string QuoteIdent(std::string_view name) {
    return db::quoteIdentifier(name);
}

std::string HnTableCreateSql(std::string_view tableName) {
    static constexpr std::array<std::string_view, 11> kClauses = {
        "`hn_data_id` int(11) NOT NULL,",
        "`year_en` varchar(4) DEFAULT NULL,",
        "`hn` varchar(12) DEFAULT NULL,",
        "`date_regis` date DEFAULT NULL,",
        "`birthday` date DEFAULT NULL,",
        "`count_page` int(5) DEFAULT NULL,",
        "`image` longblob,",
        "`pdf` longblob,",
        "`spclty` varchar(5) DEFAULT NULL,",
        "PRIMARY KEY (`hn_data_id`),",
        "KEY `hn` (`hn`)",
    };
    // Each clause gets one space on each side.
    std::string sql = "CREATE TABLE " + QuoteIdent(tableName) + " ( ";
    for (auto c : kClauses) {
        sql += ' ';
        sql += c;
        sql += ' ';
    }
    sql += ") ENGINE=MyISAM DEFAULT CHARSET=tis620 ";
    return sql;
}

std::string VisitTableCreateSql(std::string_view tableName) {
    struct Clause {
        std::string_view text;
        // The number of spaces appended after the clause, so the assembled text comes out exactly
        // as the fixed layout.
        std::size_t trailing;
    };
    static constexpr std::array<Clause, 12> kClauses = {{
        {"`year_month_id` int(11) NOT NULL,", 1},
        {"`year_en` varchar(4) DEFAULT NULL,", 0},
        {"`month` varchar(2) DEFAULT NULL,", 1},
        {"`hn` varchar(12) DEFAULT NULL,", 3},
        {"`vn` varchar(25) DEFAULT NULL,", 3},
        {"`spclty` varchar(5) DEFAULT NULL,", 0},
        {"`count_page` int(5) DEFAULT NULL,", 0},
        {"`image` longblob DEFAULT NULL,", 1},
        {"`pdf` longblob DEFAULT NULL,", 3},
        {"PRIMARY KEY (`year_month_id`),", 1},
        {"KEY `vn` (`vn`,`spclty`,`hn`),", 1},
        {"KEY `hn` (`hn`)", 16},
    }};
    std::string sql = "CREATE TABLE " + QuoteIdent(tableName) + " ( ";
    for (const auto& c : kClauses) {
        // Each clause is preceded by two spaces and followed by its own run of trailing spaces.
        sql += "  ";
        sql += c.text;
        sql.append(c.trailing, ' ');
    }
    sql += ") ENGINE=MyISAM DEFAULT CHARSET=tis620 ";
    return sql;
}

}  // namespace orv
