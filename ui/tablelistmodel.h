// The grid model of one table list: row number, the target tick, table name, source count and
// destination count over the set's client dataset, coloured by the row-count comparison.
#pragma once

#include "platform/db/dataset.h"

#include <QAbstractTableModel>
#include <QColor>

#include <vector>

namespace orv {

class TTableListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColRowNumber = 0, ColTarget, ColTableName, ColTableRows, ColTableComment, ColumnCount };

    // set: 1..4 (set 1 keeps its count columns read-only and captions the last one "f").
    TTableListModel(int set, db::ClientDataSet& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The footer: the count of target values (the number of listed tables).
    int targetCount() const;

    // The dataset was reloaded or walked: show it anew.
    void reload();
    // One row got new values.
    void rowChanged(int row);

    db::ClientDataSet& list() { return list_; }

    // Text of the row-number column: the record index + 1.
    static QString RowNumberText(int recordIndex) { return QString::number(recordIndex + 1); }
    static QColor WindowsColour(uint32_t value) {
        return QColor(int(value & 0xff), int((value >> 8) & 0xff), int((value >> 16) & 0xff));
    }

signals:
    void footerChanged(int count);

private:
    struct Row {
        db::Value target, tableName, tableRows, tableComment;
    };
    Row readCurrent() const;
    int set_;
    db::ClientDataSet& list_;
    std::vector<Row> rows_;  // what the grid shows; refreshed by reload() and rowChanged()
};

}  // namespace orv
