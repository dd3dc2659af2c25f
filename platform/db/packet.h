// A data packet: the whole result of a query with its field metadata, held compactly (one
// length-prefixed byte block per row). Values are the server's exact bytes.
#pragma once

#include "platform/db/field.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace db {

class DataPacket {
public:
    DataPacket() = default;
    explicit DataPacket(std::vector<FieldInfo> fields);
    DataPacket(const DataPacket& other);
    DataPacket& operator=(const DataPacket& other);
    DataPacket(DataPacket&&) noexcept = default;
    DataPacket& operator=(DataPacket&&) noexcept = default;

    const std::vector<FieldInfo>& fields() const { return fields_; }
    size_t fieldCount() const { return fields_.size(); }
    size_t rowCount() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    // Index of the field with this name (ASCII case-insensitive), or -1.
    int fieldIndex(std::string_view name) const;

    // The value at (row, col); the view lives as long as the packet. Throws db::Error on a bad
    // index.
    ValueView value(size_t row, size_t col) const;
    // All values of one row.
    std::vector<ValueView> row(size_t row) const;

    // Builders: append one row of fieldCount() values.
    void appendRow(std::span<const ValueView> values);
    void appendRow(std::span<const Value> values);
    // The same from parallel arrays as Connector/C gives them (nullptr = NULL).
    void appendRow(const char* const* data, const unsigned long* lengths);

    // Bytes held for the rows (for memory accounting).
    size_t byteSize() const { return bytes_; }

private:
    char* reserve(size_t n);
    std::vector<FieldInfo> fields_;
    std::vector<const char*> rows_;               // start of each row's block
    std::vector<std::unique_ptr<char[]>> blocks_;  // storage
    size_t blockFree_ = 0;
    char* blockPos_ = nullptr;
    size_t bytes_ = 0;
};

}  // namespace db
