// The scanning system's tables as this program sees them: the families and their name rules, the
// quoting of a table name for SQL, and the two layouts that the program itself creates.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// Families of tables, by name. A name may match more than one rule (an "orv_ipd..." table whose
// fifth and sixth characters are "ip" and that ends in two digits is also an ip table); the
// callers apply the rules in their own order.
enum class TableFamily {
    Hn,             // begins "orv_hn"; key hn_data_id
    Visit,          // "orv_" + four-digit year + "_" + two-digit month; key year_month_id
    Ip,             // fifth and sixth characters "ip", last two characters digits; key year_month_id
    Ot,             // fifth and sixth characters "ot", last two characters digits; key other_year_month_id
    Op,             // fifth and sixth characters "op", last two characters digits; key year_month_id
    Ipd,            // begins "orv_ipd" (and is none of the three generic ipd tables); key year_month_id
    GenericIpd,     // orv_ipd_category, orv_ipd_audit, orv_ipd_doctor_order_stat
    VisitRegister,  // orv_visit_opd
    Serial,         // serial
    BackupLog,      // system_backup_log
    Other,          // master data and the rest
};

inline constexpr std::string_view kVisitRegisterTable = "orv_visit_opd";
inline constexpr std::string_view kSerialTable = "serial";
inline constexpr std::string_view kBackupLogTable = "system_backup_log";
inline constexpr std::string_view kHnDataTable = "orv_hn_data";
inline constexpr std::string_view kIpdCategoryTable = "orv_ipd_category";
inline constexpr std::string_view kIpdAuditTable = "orv_ipd_audit";
inline constexpr std::string_view kIpdDoctorOrderStatTable = "orv_ipd_doctor_order_stat";

// Character positions count characters, not bytes: a name that is valid UTF-8 is counted in code
// points, any other name (a single-byte character set such as tis620) in bytes.
std::size_t NameLength(std::string_view name);
// `count` characters from the 1-based character position `pos` (fewer at the end of the name).
std::string NameMid(std::string_view name, std::size_t pos, std::size_t count);
// The last `count` characters (the whole name when it is shorter).
std::string NameRight(std::string_view name, std::size_t count);

bool IsHnTableName(std::string_view name);
bool IsVisitTableName(std::string_view name);
bool IsIpTableName(std::string_view name);
bool IsOtTableName(std::string_view name);
bool IsOpTableName(std::string_view name);
bool IsIpdTableName(std::string_view name);         // begins "orv_ipd", whatever follows
bool IsGenericIpdTableName(std::string_view name);  // one of the three generic ipd tables

// The first family whose rule the name matches, in the order: the fixed names, the generic ipd
// tables, ipd, hn, visit, ip, ot, op, other.
TableFamily ClassifyTable(std::string_view name);

// A table name as an SQL identifier: between backticks, inner backticks doubled.
std::string QuoteIdent(std::string_view name);

// The texts that create a missing hn or visit table, byte for byte.
std::string HnTableCreateSql(std::string_view tableName);
std::string VisitTableCreateSql(std::string_view tableName);

}  // namespace orv
