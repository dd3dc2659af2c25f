// Values and field metadata. A value is the server's exact bytes (text protocol form), with NULL
// distinct from the empty string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db {

using Value = std::optional<std::string>;          // std::nullopt is SQL NULL
using ValueView = std::optional<std::string_view>;  // a view into a row held elsewhere

inline Value toValue(ValueView v) { return v ? Value(std::string(*v)) : Value(); }
inline ValueView toView(const Value& v) { return v ? ValueView(std::string_view(*v)) : ValueView(); }

// MySQL column type codes, as the protocol sends them.
enum FieldType : int {
    kTypeDecimal = 0, kTypeTiny = 1, kTypeShort = 2, kTypeLong = 3, kTypeFloat = 4,
    kTypeDouble = 5, kTypeNull = 6, kTypeTimestamp = 7, kTypeLongLong = 8, kTypeInt24 = 9,
    kTypeDate = 10, kTypeTime = 11, kTypeDateTime = 12, kTypeYear = 13, kTypeNewDate = 14,
    kTypeVarchar = 15, kTypeBit = 16, kTypeJson = 245, kTypeNewDecimal = 246, kTypeEnum = 247,
    kTypeSet = 248, kTypeTinyBlob = 249, kTypeMediumBlob = 250, kTypeLongBlob = 251,
    kTypeBlob = 252, kTypeVarString = 253, kTypeString = 254, kTypeGeometry = 255,
};

// Column flags, as the protocol sends them.
enum FieldFlag : unsigned {
    kFlagNotNull = 1, kFlagPrimaryKey = 2, kFlagUniqueKey = 4, kFlagMultipleKey = 8,
    kFlagBlob = 16, kFlagUnsigned = 32, kFlagZeroFill = 64, kFlagBinary = 128, kFlagEnum = 256,
    kFlagAutoIncrement = 512, kFlagTimestamp = 1024, kFlagSet = 2048, kFlagNoDefault = 4096,
    kFlagNum = 32768,
};

constexpr unsigned kCharsetBinary = 63;

struct FieldInfo {
    std::string name;       // the column's name in the result (alias)
    std::string orgName;    // the column's name in its table ("" for expressions)
    std::string table;      // table alias
    std::string orgTable;   // the table's real name ("" for expressions)
    std::string database;   // the table's database
    int type = kTypeVarString;   // FieldType
    unsigned flags = 0;          // FieldFlag bits
    // Collation number of the column as the server sends it. A connection opened without a
    // character set receives results unconverted, and the server then reports 63 (binary) for
    // every column: tell binary data by isBinary() (the BINARY flag), not by this number alone.
    unsigned charsetNr = 0;
    unsigned long length = 0;    // declared display length in bytes
    unsigned decimals = 0;

    bool isAutoIncrement() const { return flags & kFlagAutoIncrement; }
    bool isPrimaryKey() const { return flags & kFlagPrimaryKey; }
    bool isUnsigned() const { return flags & kFlagUnsigned; }
    bool isNotNull() const { return flags & kFlagNotNull; }
    // Binary data: BLOB/BINARY/VARBINARY columns and binary strings (the BINARY flag on a
    // string or blob type; numbers and dates carry the flag too but are not binary data).
    bool isBinary() const {
        return (flags & kFlagBinary) && charsetNr == kCharsetBinary && (isBlob() || isString());
    }
    bool isBlob() const;     // BLOB/TEXT family (TINY/MEDIUM/LONG and plain), JSON, GEOMETRY
    bool isBit() const { return type == kTypeBit; }
    bool isInteger() const;  // TINY, SHORT, INT24, LONG, LONGLONG, YEAR
    bool isFloat() const { return type == kTypeFloat || type == kTypeDouble; }
    bool isDecimal() const { return type == kTypeDecimal || type == kTypeNewDecimal; }
    bool isNumeric() const { return isInteger() || isFloat() || isDecimal(); }
    bool isTemporal() const;  // DATE, TIME, DATETIME, TIMESTAMP, NEWDATE
    bool isString() const;    // CHAR/VARCHAR/ENUM/SET (not blobs)
};

// Case-insensitive ASCII comparison used for field names.
bool sameName(std::string_view a, std::string_view b);

}  // namespace db
