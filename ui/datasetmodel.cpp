/*
 * Presents a db::DataPacket as a flat table. setPacket chooses which packet fields appear and in
 * what order, and shown_ maps each view column to a packet field. data() turns each cell into text
 * through CellText, using the per-column character set given by setCharsets. Every change resets
 * the whole model.
 */
#include "ui/datasetmodel.h"

#include "platform/db/connection.h"

namespace orv {

void TDataSetModel::setPacket(db::DataPacket packet, const std::vector<std::string>& columns,
                              std::vector<bool> blobLength) {
    beginResetModel();
    packet_ = std::move(packet);
    blobLength_ = std::move(blobLength);
    shown_.clear();
    // Names the packet does not know are skipped, so the view can have fewer columns than
    // requested: {"a","zz"} with no field "zz" shows one column.
    if (columns.empty()) {
        for (size_t i = 0; i < packet_.fieldCount(); ++i) shown_.push_back(i);
    } else {
        for (const auto& c : columns)
            if (int i = packet_.fieldIndex(c); i >= 0) shown_.push_back(static_cast<size_t>(i));
    }
    endResetModel();
}

// An empty packet with no column names and no blob flags leaves zero rows and zero columns.
void TDataSetModel::clear() { setPacket(db::DataPacket()); }

void TDataSetModel::setCharsets(std::vector<std::string> charsets) {
    beginResetModel();
    charsets_ = std::move(charsets);
    endResetModel();
}

int TDataSetModel::rowCount(const QModelIndex& parent) const {
    // Only the invalid root index has children, which keeps the model a flat table.
    return parent.isValid() ? 0 : static_cast<int>(packet_.rowCount());
}

int TDataSetModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QString TDataSetModel::CellText(const db::FieldInfo& field, db::ValueView value, const std::string& charset) {
    // A null value shows as empty text.
    if (!value) return {};
    if (field.isBlob() && field.isBinary()) return QString("(BLOB %1 bytes)").arg(qulonglong(value->size()));
    if (charset == "tis620") {
        // TIS-620: ASCII below 0x80, Thai letters 0xA1..0xFB at U+0E01..U+0E5B.
        QString out;
        out.reserve(qsizetype(value->size()));
        // Each byte maps on its own: 0xA1 + 0x0D60 gives 0x0E01. Bytes 0x80..0xA0 and those above
        // 0xFB become the replacement character U+FFFD.
        for (unsigned char c : *value)
            out += c < 0x80 ? QChar(c) : (c >= 0xA1 && c <= 0xFB) ? QChar(char16_t(c + 0x0D60)) : QChar(0xFFFD);
        return out;
    }
    if (charset == "latin1") return QString::fromLatin1(value->data(), static_cast<qsizetype>(value->size()));
    // Any other charset name, including the empty one, decodes as UTF-8.
    return QString::fromUtf8(value->data(), static_cast<qsizetype>(value->size()));
}

QString TDataSetModel::CellText(db::Connection& conn, const db::DataPacket& rows, size_t row, size_t column) {
    const db::FieldInfo& f = rows.fields()[column];
    db::ValueView v = rows.value(row, column);
    // The charset name comes from the connection's lookup of the column's collation number.
    return v ? CellText(f, v, conn.charsetOfCollation(f.charsetNr)) : QString();
}

QVariant TDataSetModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || size_t(index.column()) >= shown_.size() ||
        size_t(index.row()) >= packet_.rowCount())
        return {};
    // shown_ turns the view column into a packet field index. blobLength_ and charsets_ are
    // indexed by packet field, and a vector shorter than the field count means no blob flag and
    // UTF-8 decoding.
    size_t c = shown_[size_t(index.column())];
    db::ValueView v = packet_.value(size_t(index.row()), c);
    if (c < blobLength_.size() && blobLength_[c]) return v ? QString("(BLOB %1 bytes)").arg(QString::fromUtf8(v->data(), qsizetype(v->size()))) : QString();
    return CellText(packet_.fields()[c], v, c < charsets_.size() ? charsets_[c] : std::string());
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    // Row headers count from 1.
    if (orientation == Qt::Vertical) return section + 1;
    if (size_t(section) >= shown_.size()) return {};
    return QString::fromStdString(packet_.fields()[shown_[size_t(section)]].name);
}

}  // namespace orv
