/*
 * Presents a client dataset of tables as a five-column Qt grid. reload copies each record's
 * target, table_name, table_rows and table_comment fields into a cached vector, and data answers
 * from that cache rather than from the dataset. Edits flow the other way: setData moves the
 * dataset to the row, edits and posts, then refreshes the cached row through rowChanged, which
 * rebuilds everything when the dataset's current record no longer matches. Each reload emits
 * footerChanged with the number of rows whose target holds a value, and set 1 keeps the two count
 * columns read-only.
 */
#include "ui/tablelistmodel.h"

#include "app/rowcount.h"
#include "platform/os/os.h"

#include <QStringDecoder>

namespace orv {

namespace {

// Reads a field of the dataset's current record by name; a field the dataset lacks gives an empty
// value, so readCurrent still builds a row from a dataset without, for example, table_comment.
db::Value fieldValue(const db::ClientDataSet& list, const char* name) {
    int f = list.fieldIndex(name);
    if (f < 0) return std::nullopt;
    return db::toValue(list.value(size_t(f)));
}

// Names and counts arrive in the connection's character set: UTF-8 normally, TIS-620 from a
// server that forces its own (Thai) character set on the link.
QVariant display(const db::Value& v) {
    // An empty value shows as a blank cell, not as an empty string.
    if (!v) return {};
    QByteArray bytes = QByteArray::fromStdString(*v);
    // UTF-8 is tried first; only when it reports an error are the same bytes decoded again as
    // TIS-620, and if that codec is unavailable the UTF-8 text, with its replacement characters,
    // is shown.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError()) return text;
    QStringDecoder thai("TIS-620");
    if (thai.isValid()) return QString(thai(bytes));
    return text;
}

}  // namespace

TTableListModel::TTableListModel(int set, db::ClientDataSet& list, QObject* parent)
    : QAbstractTableModel(parent), set_(set), list_(list) {
    // The cache is filled at once, so the model already has rows before any view is attached.
    reload();
}

TTableListModel::Row TTableListModel::readCurrent() const {
    return {fieldValue(list_, "target"), fieldValue(list_, "table_name"), fieldValue(list_, "table_rows"),
            fieldValue(list_, "table_comment")};
}

void TTableListModel::reload() {
    beginResetModel();
    rows_.clear();
    // An inactive dataset leaves the model empty; the reset still runs so attached views drop
    // their old rows.
    if (list_.active()) {
        db::DataPacket p = list_.data();
        // Field positions are looked up once per reload; a field missing from the packet gives -1,
        // which the lambda turns into an empty value for every row.
        int ft = p.fieldIndex("target"), fn = p.fieldIndex("table_name"), fr = p.fieldIndex("table_rows"),
            fc = p.fieldIndex("table_comment");
        auto at = [&](size_t r, int f) { return f < 0 ? db::Value() : db::toValue(p.value(r, size_t(f))); };
        rows_.reserve(p.rowCount());
        for (size_t r = 0; r < p.rowCount(); ++r) rows_.push_back({at(r, ft), at(r, fn), at(r, fr), at(r, fc)});
    }
    endResetModel();
    // Emitted after the reset so listeners read the count of the rows just loaded.
    emit footerChanged(targetCount());
}

void TTableListModel::rowChanged(int row) {
    // The cached row is patched only while the dataset still sits on that same record, because
    // readCurrent reads whichever record is current; an out-of-range row, a cursor past the end or
    // one on another record rebuilds the whole cache.
    if (row < 0 || row >= int(rows_.size()) || list_.eof() || int(list_.recNo()) != row) {
        reload();
        return;
    }
    rows_[size_t(row)] = readCurrent();
    // The whole row is announced, since its colours depend on the count columns too.
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

int TTableListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int TTableListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

int TTableListModel::targetCount() const {
    int n = 0;
    for (const Row& r : rows_)
        if (r.target) ++n;
    return n;
}

QVariant TTableListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const Row& r = rows_[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        switch (index.column()) {
        // The number comes from the view row, not from any dataset field: row 0 shows "1".
        case ColRowNumber: return RowNumberText(index.row());
        // The target column shows only its check box, never text.
        case ColTarget: return {};
        case ColTableName: return display(r.tableName);
        case ColTableRows: return display(r.tableRows);
        case ColTableComment: return display(r.tableComment);
        }
        return {};
    case Qt::CheckStateRole:
        // Only the exact value "1" counts as ticked; an empty value, "0" or any other text shows
        // unticked.
        if (index.column() == ColTarget) return r.target && *r.target == "1" ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::BackgroundRole:
        // Both colours are picked from the row's table_rows and table_comment pair and apply to
        // every column of the row.
        return WindowsColour(RowCountColours(db::toView(r.tableRows), db::toView(r.tableComment)).background);
    case Qt::ForegroundRole:
        return WindowsColour(RowCountColours(db::toView(r.tableRows), db::toView(r.tableComment)).text);
    }
    return {};
}

bool TTableListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // flags decides editability: the row-number and table-name columns always refuse, and under
    // set 1 so do the two count columns.
    if (!index.isValid() || index.row() >= int(rows_.size()) || !(flags(index) & (Qt::ItemIsEditable | Qt::ItemIsUserCheckable)))
        return false;
    // While a command walks the lists (it pumps messages), the rows stay as they are.
    if (os::BusyGuard::busy()) return false;
    const char* field = nullptr;
    db::Value v;
    // A tick is stored as "1" and an untick as "0", the same text data reads back.
    if (index.column() == ColTarget && role == Qt::CheckStateRole) {
        field = "target";
        v = std::string(value.toInt() == Qt::Checked ? "1" : "0");
    } else if (role == Qt::EditRole && (index.column() == ColTableRows || index.column() == ColTableComment)) {
        field = index.column() == ColTableRows ? "table_rows" : "table_comment";
        QString s = value.toString();
        // Clearing a cell stores an empty value rather than an empty string.
        if (!s.isEmpty()) v = s.toStdString();
    } else {
        return false;
    }
    // The dataset cursor must be on the row before edit, so the posted value lands in the shown
    // record; rowChanged then rereads that record, so the cache shows what the dataset actually
    // holds after the post.
    list_.moveTo(size_t(index.row()));
    list_.edit();
    list_.setValue(field, v);
    list_.post();
    rowChanged(index.row());
    return true;
}

Qt::ItemFlags TTableListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    switch (index.column()) {
    case ColRowNumber: return Qt::ItemIsEnabled;  // neither editable nor focusable
    case ColTarget: return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    case ColTableName: return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    default:
        // Set 1 leaves the count columns selectable but not editable.
        if (set_ == 1) return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
    }
}

QVariant TTableListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Vertical) return {};
    switch (section) {
    case ColRowNumber: return QStringLiteral("ลำดับ");
    case ColTarget: return QStringLiteral("target");
    case ColTableName: return QStringLiteral("table_name");
    case ColTableRows: return QStringLiteral("master");
    // Only set 1 captions the last column differently from the other sets.
    case ColTableComment: return set_ == 1 ? QStringLiteral("f") : QStringLiteral("slave");
    }
    return {};
}

}  // namespace orv
