/*
 * Sorts a column's protocol type code into families (blob, integer, temporal, string) and compares
 * field names ignoring ASCII case; each predicate reads only the type code and, for blobs, the
 * flag bits.
 */
#include "platform/db/field.h"

namespace db {

bool FieldInfo::isBlob() const {
    switch (type) {
    case kTypeTinyBlob: case kTypeMediumBlob: case kTypeLongBlob: case kTypeBlob:
    case kTypeJson: case kTypeGeometry:
        return true;
    default:
        // Any other type carrying the BLOB flag counts as a blob, except the three
        // character-string types, which stay strings.
        return (flags & kFlagBlob) != 0 && type != kTypeVarString && type != kTypeString &&
               type != kTypeVarchar;
    }
}

bool FieldInfo::isInteger() const {
    switch (type) {
    case kTypeTiny: case kTypeShort: case kTypeInt24: case kTypeLong: case kTypeLongLong:
    case kTypeYear:
        return true;
    default:
        return false;
    }
}

bool FieldInfo::isTemporal() const {
    switch (type) {
    case kTypeDate: case kTypeTime: case kTypeDateTime: case kTypeTimestamp: case kTypeNewDate:
        return true;
    default:
        return false;
    }
}

bool FieldInfo::isString() const {
    return type == kTypeVarchar || type == kTypeVarString || type == kTypeString ||
           type == kTypeEnum || type == kTypeSet;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        // Only A-Z are folded, by adding 32; other bytes, UTF-8 included, must match exactly, so
        // "Id" equals "iD".
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

}  // namespace db
