/*
 * Stores a query result as one block per row, each value written in text-protocol form: a NULL
 * tag, or a length header followed by the raw bytes. Builders size the row, take that many bytes
 * from reserve(), write it and record its start; readers decode forward from that start. All
 * blocks live as long as the packet.
 */
#include "platform/db/packet.h"

#include "platform/db/error.h"

#include <cstring>

namespace db {

namespace {

constexpr unsigned char kNullTag = 0xFB;
constexpr size_t kBlockSize = 1 << 20;       // small rows share blocks of this size
constexpr size_t kOwnBlockFrom = 256 << 10;  // rows from this size get a block of their own

size_t headerSize(size_t len) {
    // Lengths 0..250 fit in the tag byte itself, because 251 is the NULL tag and 252..254 announce
    // 2-, 3- or 8-byte little-endian lengths; e.g. 300 takes 3 bytes: 0xFC, 0x2C, 0x01.
    if (len < 251) return 1;
    if (len < (1u << 16)) return 3;
    if (len < (1u << 24)) return 4;
    return 9;
}

char* putHeader(char* p, size_t len) {
    if (len < 251) {
        *p++ = static_cast<char>(len);
    } else if (len < (1u << 16)) {
        *p++ = static_cast<char>(0xFC);
        for (int i = 0; i < 2; ++i) *p++ = static_cast<char>(len >> (8 * i));
    } else if (len < (1u << 24)) {
        *p++ = static_cast<char>(0xFD);
        for (int i = 0; i < 3; ++i) *p++ = static_cast<char>(len >> (8 * i));
    } else {
        *p++ = static_cast<char>(0xFE);
        for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(static_cast<uint64_t>(len) >> (8 * i));
    }
    return p;
}

// Reads one value at p; advances p.
ValueView getValue(const char*& p) {
    unsigned char tag = static_cast<unsigned char>(*p++);
    if (tag == kNullTag) return std::nullopt;
    uint64_t len = tag;
    int extra = 0;
    if (tag == 0xFC) extra = 2;
    else if (tag == 0xFD) extra = 3;
    else if (tag == 0xFE) extra = 8;
    if (extra) {
        len = 0;
        for (int i = 0; i < extra; ++i)
            len |= static_cast<uint64_t>(static_cast<unsigned char>(*p++)) << (8 * i);
    }
    // The view points straight into the row's block; no bytes are copied.
    std::string_view v(p, static_cast<size_t>(len));
    p += len;
    return v;
}

}  // namespace

DataPacket::DataPacket(std::vector<FieldInfo> fields) : fields_(std::move(fields)) {}

// Rows are re-encoded rather than copying rows_, whose pointers lead into the other packet's
// blocks.
DataPacket::DataPacket(const DataPacket& other) : fields_(other.fields_) {
    rows_.reserve(other.rows_.size());
    for (size_t r = 0; r < other.rowCount(); ++r) {
        auto vals = other.row(r);
        appendRow(std::span<const ValueView>(vals));
    }
}

DataPacket& DataPacket::operator=(const DataPacket& other) {
    if (this != &other) {
        // Building the copy first leaves *this untouched if copying throws.
        DataPacket copy(other);
        *this = std::move(copy);
    }
    return *this;
}

int DataPacket::fieldIndex(std::string_view name) const {
    for (size_t i = 0; i < fields_.size(); ++i)
        if (sameName(fields_[i].name, name)) return static_cast<int>(i);
    return -1;
}

ValueView DataPacket::value(size_t row, size_t col) const {
    if (row >= rows_.size() || col >= fields_.size())
        throw Error(kErrState, "HY000", "Data packet index out of range");
    const char* p = rows_[row];
    // Each earlier value is decoded and discarded, so the cost grows with the column number; row()
    // decodes a whole row in one pass.
    for (size_t c = 0; c < col; ++c) getValue(p);
    return getValue(p);
}

std::vector<ValueView> DataPacket::row(size_t row) const {
    if (row >= rows_.size()) throw Error(kErrState, "HY000", "Data packet index out of range");
    std::vector<ValueView> out;
    out.reserve(fields_.size());
    const char* p = rows_[row];
    for (size_t c = 0; c < fields_.size(); ++c) out.push_back(getValue(p));
    return out;
}

char* DataPacket::reserve(size_t n) {
    // A large row gets an exact-sized block and leaves blockPos_ where it was, so later small rows
    // keep filling the current shared block.
    if (n >= kOwnBlockFrom) {
        blocks_.emplace_back(new char[n]);
        bytes_ += n;
        return blocks_.back().get();
    }
    // When the row does not fit, the rest of the shared block is abandoned and a new 1 MiB one
    // started; bytes_ counts whole blocks, not bytes used.
    if (n > blockFree_) {
        blocks_.emplace_back(new char[kBlockSize]);
        blockPos_ = blocks_.back().get();
        blockFree_ = kBlockSize;
        bytes_ += kBlockSize;
    }
    char* p = blockPos_;
    blockPos_ += n;
    blockFree_ -= n;
    return p;
}

void DataPacket::appendRow(std::span<const ValueView> values) {
    if (values.size() != fields_.size())
        throw Error(kErrState, "HY000", "Row has the wrong number of values");
    size_t n = 0;
    for (const auto& v : values) n += v ? headerSize(v->size()) + v->size() : 1;
    // A row with no fields still takes one byte, so reserve() allocates and returns a real address
    // for it.
    if (n == 0) n = 1;
    char* start = reserve(n);
    char* p = start;
    for (const auto& v : values) {
        if (!v) {
            *p++ = static_cast<char>(kNullTag);
        } else {
            p = putHeader(p, v->size());
            if (!v->empty()) std::memcpy(p, v->data(), v->size());
            p += v->size();
        }
    }
    rows_.push_back(start);
}

void DataPacket::appendRow(std::span<const Value> values) {
    std::vector<ValueView> views;
    views.reserve(values.size());
    for (const auto& v : values) views.push_back(toView(v));
    appendRow(std::span<const ValueView>(views));
}

// Precondition: both arrays hold fieldCount() entries, which cannot be checked here; lengths[i] is
// not read where data[i] is null.
void DataPacket::appendRow(const char* const* data, const unsigned long* lengths) {
    size_t nf = fields_.size();
    size_t n = 0;
    for (size_t i = 0; i < nf; ++i) n += data[i] ? headerSize(lengths[i]) + lengths[i] : 1;
    if (n == 0) n = 1;
    char* start = reserve(n);
    char* p = start;
    for (size_t i = 0; i < nf; ++i) {
        if (!data[i]) {
            *p++ = static_cast<char>(kNullTag);
        } else {
            p = putHeader(p, lengths[i]);
            if (lengths[i]) std::memcpy(p, data[i], lengths[i]);
            p += lengths[i];
        }
    }
    rows_.push_back(start);
}

}  // namespace db
