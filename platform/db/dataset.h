// The client dataset (an in-memory table loaded from a data packet, with a change log) and the
// provider that applies a change log to a server table.
#pragma once

#include "platform/db/connection.h"
#include "platform/db/field.h"
#include "platform/db/packet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace db {

enum class DataSetState { Inactive, Browse, Edit, Insert, SetKey };

// Collation number of utf8mb4 (utf8mb4_general_ci): the set of the program's own text.
inline constexpr unsigned kUtf8Text = 45;

// One pending change of the log.
struct Change {
    enum class Kind { Insert, Update, Delete };
    Kind kind = Kind::Insert;
    std::vector<Value> oldValues;  // Update/Delete: the row as loaded
    std::vector<Value> newValues;  // Insert/Update: the row as posted
    std::vector<bool> assigned;    // Insert: fields given a value; Update: fields changed
    // Insert/Update: the collation number of the set each new value is in; 0 means the set its
    // field reports (the set of the result the dataset was loaded from).
    std::vector<unsigned> newSets;
};

// A change log (the dataset's `Delta`): its fields and changes in the order they were made.
struct Delta {
    std::vector<FieldInfo> fields;
    std::vector<Change> changes;
    size_t size() const { return changes.size(); }
    bool empty() const { return changes.empty(); }
    // The sub-log of the given change indexes (in that order).
    Delta subset(const std::vector<size_t>& indexes) const;
};

class ClientDataSet {
public:
    ClientDataSet() = default;
    explicit ClientDataSet(DataPacket packet) { setData(std::move(packet)); }

    // Loads a packet (the dataset becomes active, on its first row, with an empty change log).
    void setData(DataPacket packet);
    // The current rows (changes applied) as a packet.
    DataPacket data() const;
    void close();  // Inactive, no rows
    bool active() const { return state_ != DataSetState::Inactive; }
    DataSetState state() const { return state_; }
    // Set-key state (for lookups); cancel() returns to browsing.
    void setKey();

    // Fields.
    const std::vector<FieldInfo>& fields() const { return fields_; }
    size_t fieldCount() const { return fields_.size(); }
    int fieldIndex(std::string_view name) const;      // -1 when absent (case-insensitive)
    size_t fieldByName(std::string_view name) const;  // raises db::Error(kErrNoField)

    // Navigation over the current rows.
    size_t recordCount() const { return recs_.size(); }
    bool isEmpty() const { return recs_.empty(); }
    size_t recNo() const { return cur_; }  // 0-based; == recordCount() past the end
    bool eof() const { return cur_ >= recs_.size(); }
    bool bof() const { return bof_; }
    void first();
    void next();
    void prior();
    void last();
    void moveTo(size_t index);

    // Values of the current record (of the record being edited/inserted while in Edit/Insert).
    ValueView value(size_t field) const;
    ValueView value(std::string_view name) const { return value(fieldByName(name)); }
    bool isNull(std::string_view name) const { return !value(name).has_value(); }

    // Editing. append() adds an empty record at the end (Insert state); edit() starts editing
    // the current record; setValue() needs Edit, Insert or SetKey; post() stores it and logs the
    // change; cancel() drops it. deleteRecord() deletes the current record and logs it.
    void append();
    void insert() { append(); }
    void edit();
    // `valueSet` is the collation number of the set the value is in (a value read from another
    // result: that result's field's charsetNr; UTF-8 text of the program: kUtf8Text); 0 means
    // the set this field reports.
    void setValue(size_t field, Value value, unsigned valueSet = 0);
    void setValue(std::string_view name, Value value, unsigned valueSet = 0) {
        setValue(fieldByName(name), std::move(value), valueSet);
    }
    void post();
    void cancel();
    void deleteRecord();

    // The change log.
    Delta delta() const;
    size_t changeCount() const { return log_.size(); }
    // Accepts the log into the rows (the log becomes empty, the rows stay as they are).
    void mergeChangeLog();
    // Drops the log and restores the rows as they were loaded.
    void cancelUpdates();

private:
    struct Rec {
        size_t base = static_cast<size_t>(-1);  // row of loaded_ while unchanged
        std::vector<Value> values;               // own values once changed (or inserted)
        bool own = false;
        std::vector<Value> original;  // as loaded, kept once the record has a pending update
        int logIndex = -1;            // pending change of this record, -1 when none
        bool inserted = false;        // its pending change is an insert
    };
    ValueView recValue(const Rec& r, size_t field) const;
    std::vector<Value> recValues(const Rec& r) const;
    void requireActive() const;
    void requireBrowse() const;
    void removeLogEntry(int index);

    std::vector<FieldInfo> fields_;
    std::vector<Rec> recs_;
    std::vector<Change> log_;
    DataSetState state_ = DataSetState::Inactive;
    size_t cur_ = 0;
    bool bof_ = true;
    std::vector<Value> buffer_;   // the record being edited, inserted or used as a key
    std::vector<bool> touched_;   // fields assigned in the buffer
    std::vector<unsigned> bufferSets_;  // the set of each assigned value (0: the field's)
    DataPacket loaded_;           // rows as loaded; records refer to them until changed
};

// How UPDATE and DELETE find their row.
enum class UpdateMode {
    WhereKeyOnly,  // the primary-key fields (from the select's metadata)
    WhereAll,      // every non-blob field, compared NULL-safely with its old value
};

struct ChangeOutcome {
    bool ok = false;
    int errorCode = 0;        // db::Error::code() when it failed
    std::string sqlState;
    std::string message;
    uint64_t rowsAffected = 0;
};

struct ApplyResult {
    int errorCount = 0;
    std::vector<ChangeOutcome> outcomes;  // one per change, in log order
    std::vector<size_t> failedIndexes() const;
};

// Applies a change log to the server table that `selectText` reads (for example
// "select * from t limit 0"): the select is run once to learn the table, the columns and the key.
// Inserts name only the assigned fields; updates set only the changed fields; values travel as
// prepared-statement parameters (text columns as text, binary columns, blobs and BIT as bytes,
// long values in chunks). An UPDATE or DELETE that matches no row fails with
// kErrRecordNotFound. A failing change is recorded and the next one is tried; errors outside
// the changes (the select fails, the connection is lost) raise db::Error.
class Provider {
public:
    explicit Provider(Connection& connection) : conn_(connection) {}
    ApplyResult applyUpdates(const Delta& delta, std::string_view selectText, UpdateMode mode);

private:
    Connection& conn_;
};

}  // namespace db
