// A read-only grid model over rows of a data packet: the chosen columns (all when none are
// named), texts decoded from UTF-8, binary blobs shown as a placeholder with their size.
#pragma once

#include "platform/db/packet.h"

namespace db {
class Connection;
}

#include <QAbstractTableModel>

#include <string>
#include <vector>

namespace orv {

class TDataSetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TDataSetModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Shows these rows; `columns` names the columns to show, in order (empty: every column).
    // `blobLength` marks columns that hold a blob's length instead of its bytes.
    void setPacket(db::DataPacket packet, const std::vector<std::string>& columns = {},
                   std::vector<bool> blobLength = {});
    void clear();
    // The character set of each column's bytes ("tis620", "utf8mb4", ...; "" or unknown: UTF-8).
    void setCharsets(std::vector<std::string> charsets);
    const db::DataPacket& packet() const { return packet_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The text of one cell as the grid shows it.
    static QString CellText(const db::FieldInfo& field, db::ValueView value, const std::string& charset = {});
    // Cell (row, column) of a result read on `conn`, decoded by its column's character set (the
    // column's own when values travel as stored bytes, utf8mb4 under "USE UNICODE").
    static QString CellText(db::Connection& conn, const db::DataPacket& rows, size_t row, size_t column);

private:
    db::DataPacket packet_;
    std::vector<size_t> shown_;
    std::vector<bool> blobLength_;
    std::vector<std::string> charsets_;
};

}  // namespace orv
