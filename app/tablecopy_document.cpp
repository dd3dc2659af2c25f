// The paged copy of document tables.
#include "app/copysession.h"
#include "app/dbtables.h"
#include "app/tablecopy.h"
#include "app/tablecopy_rows.h"

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>

namespace orv {

using namespace copydetail;

namespace {

// An integer's text in one form: sign kept, leading zeros (ZEROFILL) dropped.
std::string NormalInteger(std::string_view s) {
    std::string sign;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        if (s[0] == '-') sign = "-";
        s.remove_prefix(1);
    }
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    if (s == "0") sign.clear();
    return sign + std::string(s);
}

// One statement for the source's row count and its unique keys' columns: the rows "SHOW KEYS"
// gives for them (Non_unique, Key_name, Column_name, Null), each key's columns together in key
// order, and then a row of the count alone.
std::string CountAndUniqueKeysSql(db::Connection& conn, const std::string& tableName) {
    db::Params p;
    p.set("ftable", tableName);
    return conn.bindParams(
        "SELECT NON_UNIQUE AS `Non_unique`, INDEX_NAME AS `Key_name`, COLUMN_NAME AS `Column_name`, "
        "NULLABLE AS `Null`, SEQ_IN_INDEX AS seq, NULL AS cc FROM information_schema.STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :ftable AND NON_UNIQUE = 0 "
        "UNION ALL SELECT NULL, NULL, NULL, NULL, NULL, count(*) FROM " + QuoteIdent(tableName) +
            " ORDER BY cc, `Key_name`, seq",
        p);
}

// The answer of CountAndUniqueKeysSql: the keys' rows, and the count in `count`.
db::DataPacket CountAndUniqueKeys(const db::DataPacket& answer, int64_t& count) {
    std::vector<db::FieldInfo> fields;
    for (const char* name : {"Non_unique", "Key_name", "Column_name", "Null"}) {
        db::FieldInfo f;
        f.name = name;
        fields.push_back(f);
    }
    db::DataPacket keys(fields);
    count = 0;
    for (size_t r = 0; r < answer.rowCount() && answer.fieldCount() >= 6; ++r) {
        if (answer.value(r, 5)) {
            count = ToInt64(db::toValue(answer.value(r, 5)));
            continue;
        }
        const db::ValueView row[4] = {answer.value(r, 0), answer.value(r, 1), answer.value(r, 2), answer.value(r, 3)};
        keys.appendRow(std::span<const db::ValueView>(row, 4));
    }
    return keys;
}

[[noreturn]] void NoField(const std::string& name) {
    throw db::Error(db::kErrNoField, "HY000", "Field '" + name + "' not found");
}

// One document table being copied: its statements and what it needs of both servers.
class DocumentCopy {
public:
    DocumentCopy(TSqlRoutines& routines, TableCopySink& sink, const std::string& tableName,
                 const DocumentCopyOptions& options)
        : routines_(routines),
          sink_(sink),
          src_(routines.DbConnection1()),
          dst_(routines.DbConnection2()),
          name_(tableName),
          quoted_(QuoteIdent(tableName)),
          options_(options),
          info_(KindInfo(options.kind)),
          blobs_(options.blobs.empty() ? info_.blobs : options.blobs),
          ipd_(options.kind == DocumentKind::Ipd) {}

    DocumentCopyResult run();

private:
    void pump() { os::pump(routines_.pump()); }
    db::DataPacket readPage(uint64_t offset, size_t size);
    void lookupPage(const db::DataPacket& page);
    void copyRow(const db::DataPacket& page, size_t row);
    // The blob's value and the field it was read from.
    db::Value sourceBlob(const db::DataPacket& page, size_t row, const std::string& column, const std::string& key,
                         db::FieldInfo& field);
    // A key value of the source as a lookup parameter.
    void setKeyParam(db::Params& params, const std::string& name, const db::FieldInfo& field, const std::string& key);
    bool pdfGuarded(const std::string& column) const { return options_.guardPdf && column == "pdf" && !ipd_; }
    db::PreparedStatement& statement(const std::string& sql);

    TSqlRoutines& routines_;
    TableCopySink& sink_;
    db::Connection& src_;
    db::Connection& dst_;
    std::string name_;
    std::string quoted_;
    DocumentCopyOptions options_;
    const DocumentKindInfo& info_;
    std::vector<std::string> blobs_;
    bool ipd_;

    bool HasSourceColumn(std::string_view name) const {
        for (const auto& c : srcColumns_)
            if (db::sameName(c, name)) return true;
        return false;
    }

    std::vector<std::string> srcColumns_;
    std::vector<db::FieldInfo> srcFields_;
    std::vector<db::FieldInfo> dstFields_;
    RangeKey key_;               // set when pages can be read by key range
    std::string pageColumns_;    // select list of a page
    std::optional<db::Value> lastKey_;
    bool pageLookup_ = false;                  // integer keys on both sides: one lookup per page
    std::unordered_set<std::string> present_;  // keys of the page the destination has
    std::string kindColumns_;                  // the kind's columns the source has
    db::DataPacket details_;                   // their values for the page's rows to write
    std::map<std::string, size_t> detailRow_;
    std::map<std::string, std::unique_ptr<db::PreparedStatement>> statements_;
    DocumentCopyResult result_;
};

db::PreparedStatement& DocumentCopy::statement(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return *it->second;
    auto stmt = std::make_unique<db::PreparedStatement>(dst_.prepare(sql));
    return *statements_.emplace(sql, std::move(stmt)).first->second;
}

db::DataPacket DocumentCopy::readPage(uint64_t offset, size_t size) {
    std::string sql = "SELECT " + pageColumns_ + " FROM " + quoted_;
    if (key_.usable()) {
        // Key order, continuing after the last key read: every page starts where the last ended
        // whatever changed on the source in between, and no earlier row is read again.
        sql += KeyIndexHint(key_);
        if (lastKey_) sql += RangeWhere(key_);
        sql += KeyOrder(key_) + " LIMIT " + std::to_string(size);
        if (!lastKey_) return src_.query(sql);
        db::ValueView v = db::toView(*lastKey_);
        return src_.query(sql, RangeParams(key_, std::span<const db::ValueView>(&v, 1)));
    }
    sql += " ORDER BY " + QuoteIdent(info_.keyColumn) + " LIMIT " + std::to_string(offset) + "," + std::to_string(size);
    return src_.query(sql);
}

void DocumentCopy::setKeyParam(db::Params& params, const std::string& name, const db::FieldInfo& field,
                               const std::string& key) {
    db::ValueForm form = db::valueFormFor(src_, field);
    if (form.placeholder != "?")  // text in its column's own set
        params.setText(name, key, src_.charsetOfCollation(field.charsetNr));
    else
        params.set(name, key, form.kind == db::BindKind::Binary ? db::ParamKind::Binary : db::ParamKind::String);
}

db::Value DocumentCopy::sourceBlob(const db::DataPacket& page, size_t row, const std::string& column,
                                   const std::string& key, db::FieldInfo& field) {
    if (!key_.usable()) {
        int c = page.fieldIndex(column);
        if (c < 0) NoField(column);
        field = page.fields()[static_cast<size_t>(c)];
        return db::toValue(page.value(row, static_cast<size_t>(c)));
    }
    db::Params p;
    SetKeyParam(p, "fkey", key_, 0, key);
    db::DataPacket b = src_.query(
        "SELECT " + QuoteIdent(column) + " FROM " + quoted_ + " WHERE " + QuoteIdent(info_.keyColumn) + " = :fkey", p);
    if (!b.fields().empty()) field = b.fields()[0];
    if (b.rowCount() == 0) return std::nullopt;  // gone from the source meanwhile
    return db::toValue(b.value(0, 0));
}

// Which keys of the page the destination already has, in one query.
void DocumentCopy::lookupPage(const db::DataPacket& page) {
    present_.clear();
    int keyCol = page.fieldIndex(info_.keyColumn);
    if (keyCol < 0 || page.rowCount() == 0) return;
    db::Params params;
    std::string list;
    for (size_t r = 0; r < page.rowCount(); ++r) {
        db::ValueView v = page.value(r, static_cast<size_t>(keyCol));
        if (!v) continue;
        std::string name = "fk" + std::to_string(r);
        params.set(name, std::string(*v), db::ParamKind::Integer);
        list += (list.empty() ? ":" : ",:") + name;
    }
    if (list.empty()) return;
    const std::string k = QuoteIdent(info_.keyColumn);
    db::DataPacket found = dst_.query("SELECT " + k + " FROM " + quoted_ + " WHERE " + k + " IN (" + list + ")", params);
    for (size_t r = 0; r < found.rowCount(); ++r)
        if (auto v = found.value(r, 0)) present_.insert(NormalInteger(*v));

    // The columns of the rows to write, read only for them: a page of rows the destination has
    // costs the source no row reads at all.
    details_ = db::DataPacket();
    detailRow_.clear();
    bool overwrite = options_.kind == DocumentKind::Visit && options_.overwriteExisting;
    db::Params wanted;
    std::string wantedList;
    for (size_t r = 0; r < page.rowCount(); ++r) {
        db::ValueView v = page.value(r, static_cast<size_t>(keyCol));
        if (!v || (!overwrite && present_.count(NormalInteger(*v)))) continue;
        std::string name = "fk" + std::to_string(r);
        wanted.set(name, std::string(*v), db::ParamKind::Integer);
        wantedList += (wantedList.empty() ? ":" : ",:") + name;
    }
    if (wantedList.empty()) return;
    details_ = src_.query("SELECT " + kindColumns_ + " FROM " + quoted_ + " WHERE " + k + " IN (" + wantedList + ")",
                          wanted);
    int dk = details_.fieldIndex(info_.keyColumn);
    for (size_t r = 0; dk >= 0 && r < details_.rowCount(); ++r)
        if (auto v = details_.value(r, static_cast<size_t>(dk))) detailRow_[NormalInteger(*v)] = r;
}

void DocumentCopy::copyRow(const db::DataPacket& keys, size_t keyRow) {
    const db::DataPacket* pagePtr = &keys;
    size_t row = keyRow;
    int keyCol = keys.fieldIndex(info_.keyColumn);
    if (keyCol < 0) NoField(info_.keyColumn);
    db::ValueView keyView = keys.value(keyRow, static_cast<size_t>(keyCol));
    std::string key = keyView ? std::string(*keyView) : std::string();

    const db::FieldInfo& keyField = keys.fields()[static_cast<size_t>(keyCol)];
    bool exists;
    if (pageLookup_) {
        exists = present_.count(NormalInteger(key)) > 0;
    } else {
        db::Params lookup;
        setKeyParam(lookup, info_.paramName, keyField, key);
        exists = dst_.query("SELECT 1 FROM " + quoted_ + info_.whereClause + " LIMIT 1", lookup).rowCount() > 0;
    }
    if (options_.kind == DocumentKind::Visit) pump();

    bool overwrite = exists && options_.kind == DocumentKind::Visit && options_.overwriteExisting;
    if (exists && !overwrite) {
        ++result_.skipped;
        return;
    }
    if (pageLookup_) {
        // The page held the keys only; the row's columns were read for the rows to write.
        auto it = detailRow_.find(NormalInteger(key));
        if (it == detailRow_.end()) {
            ++result_.skipped;  // gone from the source meanwhile
            return;
        }
        pagePtr = &details_;
        row = it->second;
    }
    const db::DataPacket& page = *pagePtr;

    std::vector<std::string> columns;
    std::vector<db::ValueView> values;
    std::vector<db::ValueForm> forms;
    for (const auto& c : info_.columns) {
        int i = page.fieldIndex(c);
        // An older hn table may lack spclty (the tool adds it later): such a column is left out.
        if (i < 0 && options_.kind == DocumentKind::Hn && !HasSourceColumn(c)) continue;
        if (i < 0) NoField(c);
        columns.push_back(c);
        values.push_back(page.value(row, static_cast<size_t>(i)));
        forms.push_back(db::valueFormFor(src_, page.fields()[static_cast<size_t>(i)]));
    }
    if (ipd_) pump();

    std::vector<db::Value> blobValues;
    blobValues.reserve(blobs_.size());
    std::vector<std::string> blobColumns;
    std::vector<db::ValueForm> blobForms;
    for (const auto& b : blobs_) {
        db::FieldInfo field;
        field.type = db::kTypeLongBlob;
        field.flags = db::kFlagBlob | db::kFlagBinary;
        field.charsetNr = db::kCharsetBinary;
        if (ipd_) {
            // The ipd kind copies its pdf as a value, NULL and empty included, when the source has one.
            if (!HasSourceColumn(b)) continue;
            blobValues.push_back(sourceBlob(page, row, b, key, field));
            blobColumns.push_back(b);
            blobForms.push_back(db::valueFormFor(src_, field));
            continue;
        }
        db::Value v;
        if (pdfGuarded(b)) {
            try {
                v = sourceBlob(page, row, b, key, field);
            } catch (const db::Error& e) {
                // A lost link ends the copy before the row is written: the row stays missing on
                // the destination and the next run copies it whole.
                if (e.linkError()) throw;
                ++result_.pdfFailed;
                sink_.log("    " + name_ + ": pdf not copied, " + info_.keyColumn + " = " + key + ": " + e.what());
                continue;  // the column keeps the value it had
            } catch (const std::exception& e) {
                ++result_.pdfFailed;
                sink_.log("    " + name_ + ": pdf not copied, " + info_.keyColumn + " = " + key + ": " + e.what());
                continue;  // the column keeps the value it had
            }
        } else {
            v = sourceBlob(page, row, b, key, field);
        }
        if (!v || v->empty()) continue;  // an empty blob leaves the destination column as it is
        blobValues.push_back(std::move(v));
        blobColumns.push_back(b);
        blobForms.push_back(db::valueFormFor(src_, field));
    }
    for (size_t i = 0; i < blobColumns.size(); ++i) {
        columns.push_back(blobColumns[i]);
        values.push_back(db::toView(blobValues[i]));
        forms.push_back(blobForms[i]);
    }

    std::string sql;
    if (!overwrite) {
        sql = "INSERT INTO " + quoted_ + " (";
        for (size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + QuoteIdent(columns[i]);
        sql += ") VALUES (";
        for (size_t i = 0; i < columns.size(); ++i) sql += (i ? "," : "") + forms[i].placeholder;
        sql += ")";
    } else {
        sql = "UPDATE " + quoted_ + " SET ";
        for (size_t i = 0; i < columns.size(); ++i)
            sql += (i ? "," : "") + QuoteIdent(columns[i]) + "=" + forms[i].placeholder;
        sql += " WHERE " + QuoteIdent(info_.keyColumn) + " = " + db::valueFormFor(src_, keyField).placeholder + " LIMIT 1";
    }
    db::PreparedStatement& s = statement(sql);
    for (size_t i = 0; i < columns.size(); ++i) s.bind(i, values[i], forms[i].kind);
    if (overwrite) s.bind(columns.size(), keyView, db::valueFormFor(src_, keyField).kind);
    s.execute();
    if (overwrite)
        ++result_.overwritten;
    else
        ++result_.inserted;
    if (options_.kind == DocumentKind::Visit) pump();
}

DocumentCopyResult DocumentCopy::run() {
    const DocumentKind kind = options_.kind;
    const size_t size = ipd_ ? 1 : static_cast<size_t>(std::max(options_.pageSize, 1));
    sink_.tableName(name_);
    uint64_t offset = 0;
    if (kind == DocumentKind::Ip || kind == DocumentKind::Ipd) pump();

    int64_t pages = 0;
    // The destination's columns are asked for while the source counts its rows and, in the same
    // statement, shows its unique keys (CountAndUniqueKeys).
    auto [counted, destShape] = QueryBoth(ipd_ ? nullptr : &src_, ipd_ ? std::string() : CountAndUniqueKeysSql(src_, name_),
                                          &dst_, "select * from " + quoted_ + " limit 0");
    dstFields_ = destShape.fields();
    std::optional<db::DataPacket> uniqueKeys;
    if (!ipd_) {
        int64_t count = 0;
        uniqueKeys = CountAndUniqueKeys(counted, count);
        // Half to the even neighbour, as the rounding of the original does.
        pages = static_cast<int64_t>(std::nearbyint(static_cast<double>(count) / static_cast<double>(size) + 1.0));
    }

    // The source's columns, and the types of the kind's columns among them.
    if (options_.sourceColumns) {
        srcColumns_ = *options_.sourceColumns;
    } else {
        db::DataPacket shown = src_.query("SHOW COLUMNS FROM " + quoted_);
        int fieldCol = shown.fieldIndex("Field");
        for (size_t r = 0; fieldCol >= 0 && r < shown.rowCount(); ++r)
            if (auto v = shown.value(r, static_cast<size_t>(fieldCol))) srcColumns_.emplace_back(*v);
    }
    std::string kindColumns;
    for (const auto& c : info_.columns)
        if (HasSourceColumn(c)) kindColumns += (kindColumns.empty() ? "" : ",") + QuoteIdent(c);
    // Without its key column the page query itself fails with the server's error.
    if (!kindColumns.empty() && HasSourceColumn(info_.keyColumn)) {
        if (options_.sourceFields) {
            // The same fields as a query of the kind's columns gives, named as it names them.
            for (const auto& c : info_.columns) {
                if (!HasSourceColumn(c)) continue;
                int i = FieldIndex(*options_.sourceFields, c);
                if (i < 0) NoField(c);
                srcFields_.push_back((*options_.sourceFields)[static_cast<size_t>(i)]);
                srcFields_.back().name = c;
            }
        } else {
            srcFields_ = src_.query("SELECT " + kindColumns + " FROM " + quoted_ + " LIMIT 0").fields();
        }
    }
    key_ = uniqueKeys ? FindRangeKey(src_, *uniqueKeys, srcFields_, info_.keyColumn)
                      : FindRangeKey(src_, quoted_, srcFields_, info_.keyColumn);
    uniqueKeys.reset();
    if (key_.usable() && key_.kinds[0] == db::ParamKind::Integer) {
        int d = FieldIndex(dstFields_, info_.keyColumn);
        pageLookup_ = d >= 0 && dstFields_[static_cast<size_t>(d)].isInteger();
    }
    kindColumns_ = kindColumns;
    if (pageLookup_) {
        pageColumns_ = QuoteIdent(info_.keyColumn);  // an index-only read of the page's keys
    } else if (key_.usable()) {
        pageColumns_ = kindColumns;
    } else if (ipd_) {
        for (const auto& c : info_.columns) pageColumns_ += (pageColumns_.empty() ? "" : ",") + QuoteIdent(c);
        if (HasSourceColumn("pdf")) pageColumns_ += ",`pdf`";
    } else {
        pageColumns_ = "*";
    }

    // Pages read by key: a page shorter than asked for held the last key the source had; the
    // pages the count still gives are then known to be empty and are not read.
    bool exhausted = false;
    for (int64_t page = 1; ipd_ || page <= pages; ++page) {
        std::string text = "select * from " + name_ + " " + " limit " + std::to_string(offset) + "," + std::to_string(size);
        if (kind == DocumentKind::Visit || kind == DocumentKind::Ot || kind == DocumentKind::Op) pump();
        if (!ipd_) sink_.pageText(text);
        db::DataPacket rows = exhausted ? db::DataPacket() : readPage(offset, size);
        if (!ipd_ && key_.usable() && rows.rowCount() < size) exhausted = true;
        if (ipd_) {
            if (rows.rowCount() == 0) break;  // the table is exhausted
            sink_.pageText(text);
            sink_.log(text);
        }
        ++result_.pages;
        sink_.progressMax(static_cast<int64_t>(rows.rowCount()));
        sink_.progressPosition(0);
        sink_.rowText("0");
        int64_t position = 0;
        if (pageLookup_) lookupPage(rows);
        for (size_t r = 0; r < rows.rowCount(); ++r) {
            sink_.progressPosition(++position);
            copyRow(rows, r);
            ++result_.rowsRead;
            if (options_.rowPositionInLabel) sink_.rowText(std::to_string(position));
        }
        if (key_.usable() && rows.rowCount() > 0) {
            int k = rows.fieldIndex(info_.keyColumn);
            lastKey_ = db::toValue(rows.value(rows.rowCount() - 1, static_cast<size_t>(k)));
        }
        offset += size;
    }
    if (result_.pdfFailed > 0) sink_.log("    " + name_ + ": " + std::to_string(result_.pdfFailed) + " pdf not copied");
    return result_;
}

}  // namespace

DocumentCopyResult TableCopyEngine::CopyDocumentTable(const std::string& tableName, const DocumentCopyOptions& options) {
    CopySession session(&routines_.DbConnection1(), routines_.DbConnection2());
    DocumentCopy copy(routines_, sink_, tableName, options);
    return copy.run();
}

}  // namespace orv
