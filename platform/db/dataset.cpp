/*
 * Keeps an in-memory table whose unchanged records refer to rows of the loaded packet by index,
 * while edited or inserted records hold their own values, together with a log of pending Insert,
 * Update and Delete changes that each record points into through its logIndex. Edits go through a
 * buffer: append, edit or setKey fill it, setValue writes into it, and post folds it into the
 * record and the log, so setValue and post only work after one of those three. delta hands the log
 * to Provider::applyUpdates, which reads the table's metadata once, maps delta fields to table
 * columns, and runs one prepared statement per change, recording an outcome for each.
 */
#include "platform/db/dataset.h"

#include <errmsg.h>

#include <algorithm>

namespace db {

// Out-of-range indexes are skipped and repeated ones repeat the change: with three changes,
// indexes {2, 0, 9} give changes[2] then changes[0].
Delta Delta::subset(const std::vector<size_t>& indexes) const {
    Delta d;
    d.fields = fields;
    for (size_t i : indexes)
        if (i < changes.size()) d.changes.push_back(changes[i]);
    return d;
}

// applyUpdates pushes one outcome per change in log order, so these positions are change indexes
// that can be passed to Delta::subset.
std::vector<size_t> ApplyResult::failedIndexes() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < outcomes.size(); ++i)
        if (!outcomes[i].ok) out.push_back(i);
    return out;
}

// ---------------------------------------------------------------- client dataset

void ClientDataSet::setData(DataPacket packet) {
    loaded_ = std::move(packet);
    fields_ = loaded_.fields();
    recs_.clear();
    recs_.resize(loaded_.rowCount());
    // Every record starts as a plain reference to its packet row, with no own values and no log
    // entry.
    for (size_t i = 0; i < recs_.size(); ++i) recs_[i].base = i;
    log_.clear();
    buffer_.clear();
    touched_.clear();
    state_ = DataSetState::Browse;
    cur_ = 0;
    bof_ = true;
}

// Replacing the whole object resets every member to its default, including state Inactive.
void ClientDataSet::close() {
    *this = ClientDataSet();
}

ValueView ClientDataSet::recValue(const Rec& r, size_t field) const {
    // Callers check the field index against fields_ before calling.
    if (r.own) return toView(r.values[field]);
    return loaded_.value(r.base, field);
}

std::vector<Value> ClientDataSet::recValues(const Rec& r) const {
    if (r.own) return r.values;
    std::vector<Value> out;
    out.reserve(fields_.size());
    for (auto& v : loaded_.row(r.base)) out.push_back(toValue(v));
    return out;
}

// Records are copied in their current order, so deleted rows are absent and inserted ones follow
// the loaded rows.
DataPacket ClientDataSet::data() const {
    DataPacket p(fields_);
    for (const auto& r : recs_) {
        if (r.own) {
            p.appendRow(std::span<const Value>(r.values));
        } else {
            auto row = loaded_.row(r.base);
            p.appendRow(std::span<const ValueView>(row));
        }
    }
    return p;
}

void ClientDataSet::requireActive() const {
    if (state_ == DataSetState::Inactive) throw Error(kErrState, "HY000", "Cannot perform this operation on a closed dataset");
}

void ClientDataSet::requireBrowse() const {
    requireActive();
    if (state_ != DataSetState::Browse)
        throw Error(kErrState, "HY000", "Dataset is in edit or insert mode");
}

void ClientDataSet::setKey() {
    requireBrowse();
    buffer_.assign(fields_.size(), std::nullopt);
    touched_.assign(fields_.size(), false);
    bufferSets_.assign(fields_.size(), 0);
    state_ = DataSetState::SetKey;
}

int ClientDataSet::fieldIndex(std::string_view name) const {
    for (size_t i = 0; i < fields_.size(); ++i)
        if (sameName(fields_[i].name, name)) return static_cast<int>(i);
    return -1;
}

size_t ClientDataSet::fieldByName(std::string_view name) const {
    int i = fieldIndex(name);
    if (i < 0) throw Error(kErrNoField, "HY000", "Field '" + std::string(name) + "' not found");
    return static_cast<size_t>(i);
}

// cur_ may equal the record count, which is the past-the-end (eof) position.
void ClientDataSet::first() { requireBrowse(); cur_ = 0; bof_ = true; }
void ClientDataSet::next() {
    requireBrowse();
    if (cur_ < recs_.size()) ++cur_;
    bof_ = false;
}
void ClientDataSet::prior() {
    requireBrowse();
    // At the first record prior does not move but sets bof_.
    if (cur_ > 0) --cur_; else bof_ = true;
}
void ClientDataSet::last() { requireBrowse(); cur_ = recs_.empty() ? 0 : recs_.size() - 1; bof_ = false; }
void ClientDataSet::moveTo(size_t index) {
    requireBrowse();
    // Clamped to the end position: moveTo(10) with 3 records leaves cur_ at 3, where eof() is
    // true.
    cur_ = std::min(index, recs_.size());
    bof_ = false;
}

ValueView ClientDataSet::value(size_t field) const {
    requireActive();
    if (field >= fields_.size()) throw Error(kErrNoField, "HY000", "Field index out of range");
    // Outside Browse, reads show the unposted buffer, so a value set but not yet posted is already
    // visible.
    if (state_ != DataSetState::Browse) return toView(buffer_[field]);
    if (cur_ >= recs_.size()) return std::nullopt;
    return recValue(recs_[cur_], field);
}

void ClientDataSet::append() {
    requireBrowse();
    buffer_.assign(fields_.size(), std::nullopt);
    touched_.assign(fields_.size(), false);
    bufferSets_.assign(fields_.size(), 0);
    state_ = DataSetState::Insert;
}

void ClientDataSet::edit() {
    requireBrowse();
    if (cur_ >= recs_.size()) throw Error(kErrState, "HY000", "Cannot edit: the dataset has no current record");
    // The buffer starts as the record's full values, so fields not set keep their current values.
    buffer_ = recValues(recs_[cur_]);
    touched_.assign(fields_.size(), false);
    bufferSets_.assign(fields_.size(), 0);
    state_ = DataSetState::Edit;
}

void ClientDataSet::setValue(size_t field, Value value, unsigned valueSet) {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert && state_ != DataSetState::SetKey)
        throw Error(kErrNotEditing, "HY000", "Dataset not in edit or insert mode");
    if (field >= fields_.size()) throw Error(kErrNoField, "HY000", "Field index out of range");
    buffer_[field] = std::move(value);
    touched_[field] = true;
    // A set equal to the field's own is stored as 0: with charsetNr 45, valueSet 45 stores 0 and
    // valueSet 63 stores 63.
    bufferSets_[field] = valueSet == fields_[field].charsetNr ? 0 : valueSet;
}

void ClientDataSet::post() {
    // The inserted record owns its values and points at its new Insert entry at the end of the
    // log.
    if (state_ == DataSetState::Insert) {
        Rec r;
        r.own = true;
        r.inserted = true;
        Change c;
        c.kind = Change::Kind::Insert;
        c.newValues = buffer_;
        r.values = std::move(buffer_);
        c.assigned = touched_;
        c.newSets = bufferSets_;
        log_.push_back(std::move(c));
        r.logIndex = static_cast<int>(log_.size() - 1);
        recs_.push_back(std::move(r));
        cur_ = recs_.size() - 1;
    } else if (state_ == DataSetState::Edit) {
        Rec& r = recs_[cur_];
        // For a record with a pending update this is its saved original; otherwise it is its
        // current values, which still match the loaded row.
        std::vector<Value> old = r.logIndex >= 0 && !r.inserted ? r.original : recValues(r);
        // Editing an inserted record rewrites its pending Insert in place, and assigned only ever
        // gains fields, so it stays one Insert.
        if (r.inserted) {
            Change& c = log_[r.logIndex];
            c.newValues = buffer_;
            for (size_t i = 0; i < touched_.size(); ++i) {
                c.assigned[i] = c.assigned[i] || touched_[i];
                if (touched_[i]) c.newSets[i] = bufferSets_[i];
            }
        } else {
            // Fields are compared with the values as loaded, so changing a field back to its
            // loaded value drops it from assigned.
            std::vector<bool> changed(fields_.size());
            bool any = false;
            for (size_t i = 0; i < fields_.size(); ++i) {
                changed[i] = buffer_[i] != old[i];
                any = any || changed[i];
            }
            // An existing Update is rewritten in place; if every field was reverted, assigned
            // becomes all false and applyUpdates then counts the change as done without running
            // SQL.
            if (r.logIndex >= 0) {
                Change& c = log_[r.logIndex];
                c.newValues = buffer_;
                c.assigned = changed;
                for (size_t i = 0; i < touched_.size(); ++i)
                    if (touched_[i]) c.newSets[i] = bufferSets_[i];
            } else if (any) {
                Change c;
                c.kind = Change::Kind::Update;
                c.oldValues = old;
                c.newValues = buffer_;
                c.assigned = changed;
                c.newSets = bufferSets_;
                log_.push_back(std::move(c));
                r.original = old;
                r.logIndex = static_cast<int>(log_.size() - 1);
            }
        }
        // The record takes the buffer's values even when nothing changed and no entry was logged.
        r.values = std::move(buffer_);
        r.own = true;
    } else if (state_ == DataSetState::SetKey) {
        // nothing to store
    } else {
        throw Error(kErrNotEditing, "HY000", "Dataset not in edit or insert mode");
    }
    buffer_.clear();
    touched_.clear();
    bufferSets_.clear();
    state_ = DataSetState::Browse;
}

void ClientDataSet::cancel() {
    // Browse is not rejected, so cancel while browsing only clears the already empty buffer.
    if (state_ == DataSetState::Inactive) return;
    buffer_.clear();
    touched_.clear();
    bufferSets_.clear();
    state_ = DataSetState::Browse;
}

// Later records' logIndex values shift down to keep pointing at their entries: erasing entry 1
// turns a logIndex of 3 into 2.
void ClientDataSet::removeLogEntry(int index) {
    log_.erase(log_.begin() + index);
    for (auto& r : recs_)
        if (r.logIndex > index) --r.logIndex;
}

void ClientDataSet::deleteRecord() {
    requireBrowse();
    if (cur_ >= recs_.size()) throw Error(kErrState, "HY000", "Cannot delete: the dataset has no current record");
    Rec& r = recs_[cur_];
    // A deleted insert never reaches the server: its Insert entry is simply dropped.
    if (r.inserted) {
        removeLogEntry(r.logIndex);
    } else {
        Change c;
        c.kind = Change::Kind::Delete;
        // A pending Update is replaced by the Delete, which uses the loaded values so its WHERE
        // matches the row on the server.
        if (r.logIndex >= 0) {
            c.oldValues = r.original;
            int idx = r.logIndex;
            r.logIndex = -1;
            removeLogEntry(idx);
        } else {
            c.oldValues = recValues(r);
        }
        // The Delete goes to the end of the log, after every earlier change.
        log_.push_back(std::move(c));
    }
    recs_.erase(recs_.begin() + static_cast<long>(cur_));
    // cur_ keeps its index and so lands on the following record, or on the end position.
    if (cur_ > recs_.size()) cur_ = recs_.size();
}

Delta ClientDataSet::delta() const {
    Delta d;
    d.fields = fields_;
    d.changes = log_;
    return d;
}

void ClientDataSet::mergeChangeLog() {
    requireBrowse();
    // The current rows become the new loaded packet, which empties the log while keeping the rows
    // and the position, clamped to the new count.
    DataPacket now = data();
    size_t pos = cur_;
    setData(std::move(now));
    cur_ = std::min(pos, recs_.size());
}

void ClientDataSet::cancelUpdates() {
    requireActive();
    // Any open buffer is dropped first; loaded_ has not changed since the last setData, so
    // reloading it restores the rows and clears the log.
    cancel();
    DataPacket again = std::move(loaded_);
    setData(std::move(again));
}

// ---------------------------------------------------------------- provider

namespace {

// Ties one delta field to its table column and to how that column's values are bound.
struct Column {
    size_t deltaIndex;
    std::string name;  // column name in the table
    bool key;
    bool blob;
    BindKind bind;
    std::string placeholder;  // of values in the set the field reports
};

}  // namespace

ApplyResult Provider::applyUpdates(const Delta& delta, std::string_view selectText, UpdateMode mode) {
    ApplyResult result;
    // An empty log returns with no outcomes and never runs the select.
    if (delta.empty()) return result;
    DataPacket meta = conn_.query(selectText);
    std::string table, database;
    // The first field with a source table decides the table; fields of any other table are skipped
    // when columns are matched.
    for (const auto& f : meta.fields())
        if (!f.orgTable.empty()) {
            table = f.orgTable;
            database = f.database;
            break;
        }
    if (table.empty()) throw Error(kErrState, "HY000", "Unable to resolve to the table of the select text");
    std::vector<Column> cols;
    // A delta field matches by alias or by column name, first match only; an unmatched field gets
    // no Column and is never written or compared.
    for (size_t i = 0; i < delta.fields.size(); ++i) {
        for (const auto& f : meta.fields()) {
            if (f.orgName.empty() || f.orgTable != table) continue;
            if (!sameName(f.name, delta.fields[i].name) && !sameName(f.orgName, delta.fields[i].name)) continue;
            BindKind bind = f.isBinary() || f.isBit() || (f.isBlob() && f.charsetNr == kCharsetBinary)
                                ? BindKind::Binary : BindKind::Text;
            if (f.isNumeric() || f.isTemporal()) bind = BindKind::Text;
            // BIT is set after the numeric/temporal rule so it stays Binary even if it also counts
            // as numeric.
            if (f.isBit()) bind = BindKind::Binary;
            std::string placeholder = "?";
            // Text values are in the set their own field reports (the set of the result they
            // came from): the server keeps or converts them from it.
            const FieldInfo& vf = delta.fields[i];
            // Text columns take their placeholder and bind kind from the set the delta field
            // reports.
            if (bind == BindKind::Text && !vf.isNumeric() && !vf.isTemporal()) {
                ValueForm form = valueFormFor(conn_, vf);
                bind = form.kind;
                placeholder = form.placeholder;
            }
            cols.push_back({i, f.orgName, f.isPrimaryKey(), f.isBlob(), bind, placeholder});
            break;
        }
    }
    std::string qtable = database.empty() ? quoteIdentifier(table) : quoteIdentifier(database) + "." + quoteIdentifier(table);

    for (const Change& c : delta.changes) {
        ChangeOutcome out;
        try {
            std::string sql;
            std::vector<std::pair<ValueView, BindKind>> binds;
            // A new value in another set than its field reports (copied from another result).
            auto newMark = [&](const Column& col) {
                // A change without an entry here, such as a Delete, counts as set 0 and uses the
                // column's own form.
                unsigned set = col.deltaIndex < c.newSets.size() ? c.newSets[col.deltaIndex] : 0;
                FieldInfo f = delta.fields[col.deltaIndex];
                if (set == 0 || f.isNumeric() || f.isTemporal() || f.isBit()) return std::pair(col.placeholder, col.bind);
                f.charsetNr = set;
                // The copied field keeps its binary flag only when the value's set is binary.
                if (set != kCharsetBinary) f.flags &= ~static_cast<unsigned>(kFlagBinary);
                ValueForm form = valueFormFor(conn_, f);
                return std::pair(form.placeholder, form.kind);
            };
            auto where = [&] {
                std::string w;
                for (const auto& col : cols) {
                    // WhereKeyOnly keeps key columns; WhereAll keeps every non-blob column. With
                    // <=> a NULL old value still matches a NULL column.
                    if (mode == UpdateMode::WhereKeyOnly ? !col.key : col.blob) continue;
                    w += w.empty() ? " WHERE " : " AND ";
                    w += quoteIdentifier(col.name) + " <=> " + col.placeholder;
                    binds.emplace_back(toView(c.oldValues[col.deltaIndex]), col.bind);
                }
                // Raised inside the try, so it fails only this change.
                if (w.empty())
                    throw Error(kErrNoKey, "HY000", "Unable to find record. No key specified");
                return w;
            };
            if (c.kind == Change::Kind::Insert) {
                std::string names, marks;
                for (const auto& col : cols) {
                    // An insert names only the fields assigned a value.
                    if (!c.assigned[col.deltaIndex]) continue;
                    if (!names.empty()) { names += ","; marks += ","; }
                    names += quoteIdentifier(col.name);
                    auto [mark, kind] = newMark(col);
                    marks += mark;
                    binds.emplace_back(toView(c.newValues[col.deltaIndex]), kind);
                }
                sql = "INSERT INTO " + qtable + " (" + names + ") VALUES (" + marks + ")";
            } else if (c.kind == Change::Kind::Update) {
                std::string set;
                for (const auto& col : cols) {
                    if (!c.assigned[col.deltaIndex]) continue;
                    set += set.empty() ? "" : ",";
                    auto [mark, kind] = newMark(col);
                    set += quoteIdentifier(col.name) + " = " + mark;
                    binds.emplace_back(toView(c.newValues[col.deltaIndex]), kind);
                }
                // An update with no changed mapped column counts as succeeded without a statement.
                if (set.empty()) {
                    out.ok = true;
                    result.outcomes.push_back(out);
                    continue;
                }
                // where() runs after the SET loop, so its old-value binds follow the SET binds,
                // matching the order of the placeholders in the text.
                sql = "UPDATE " + qtable + " SET " + set + where() + " LIMIT 1";
            } else {
                sql = "DELETE FROM " + qtable + where() + " LIMIT 1";
            }
            PreparedStatement st = conn_.prepare(sql);
            for (size_t i = 0; i < binds.size(); ++i) st.bind(i, binds[i].first, binds[i].second);
            out.rowsAffected = st.execute();
            // An UPDATE that writes identical values affects 0 rows but still matches 1, so
            // updates check matched rows.
            uint64_t hit = c.kind == Change::Kind::Update ? st.matchedRows() : out.rowsAffected;
            if (c.kind != Change::Kind::Insert && hit == 0)
                throw Error(kErrRecordNotFound, "HY000", "Record not found or changed by another user");
            out.ok = true;
        } catch (const Error& e) {
            // Link errors propagate and abandon the remaining changes and the outcomes gathered so
            // far.
            if (e.linkError()) throw;
            out.ok = false;
            out.errorCode = e.code();
            out.sqlState = e.sqlState();
            out.message = e.what();
            ++result.errorCount;
        }
        result.outcomes.push_back(std::move(out));
    }
    return result;
}

}  // namespace db
