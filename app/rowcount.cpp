#include "app/rowcount.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <vector>

namespace orv {

namespace {

std::optional<long long> asInteger(std::string_view s) {
    long long v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

bool SameCount(db::ValueView a, db::ValueView b) {
    if (!a || !b) return !a && !b;
    auto x = asInteger(*a), y = asInteger(*b);
    if (x && y) return *x == *y;
    return *a == *b;
}

TRowColours RowCountColours(db::ValueView tableRows, db::ValueView tableComment) {
    if (SameCount(tableRows, tableComment)) return {kColourEqualBackground, kColourEqualText};
    return {kColourDifferBackground, kColourDifferText};
}

std::set<std::string> DatabaseTableNames(db::Connection& connection) {
    db::DataPacket p = connection.query("select table_name from information_schema.tables where table_schema = database()");
    std::set<std::string> names;
    for (size_t r = 0; r < p.rowCount(); ++r)
        if (auto v = p.value(r, 0)) names.emplace(*v);
    return names;
}

db::Value CountRows(db::Connection& connection, const std::string& table) {
    db::DataPacket p = connection.query("select count(*)as cc from " + db::quoteIdentifier(table) + " ");
    if (p.rowCount() == 0) return std::nullopt;
    return db::toValue(p.value(0, 0));
}

namespace {

constexpr size_t kTablesPerStatement = 100;

// "SELECT 0, COUNT(*) FROM `a` UNION ALL SELECT 1, COUNT(*) FROM `b` ...": one answer for a
// chunk of tables, each count labelled by its place in the chunk.
std::string CountsSql(const std::vector<std::string>& tables) {
    std::string sql;
    for (size_t i = 0; i < tables.size(); ++i)
        sql += (i ? " UNION ALL " : "") + std::string("SELECT ") + std::to_string(i) + ", COUNT(*) FROM " +
               db::quoteIdentifier(tables[i]);
    return sql;
}

// The counts of one server's tables, a chunk per statement. A chunk the server refuses (a table
// dropped meanwhile fails the whole UNION) is counted table by table, so that the others still
// count; each table that fails keeps its error. A lost link raises at once.
class ServerCounts {
public:
    ServerCounts(db::Connection& conn, std::vector<std::string> tables) : conn_(conn), tables_(std::move(tables)) {
        counts_.resize(tables_.size());
        errors_.resize(tables_.size());
    }
    bool done() const { return next_ >= tables_.size(); }
    std::string step() const {
        const size_t n = std::min(kTablesPerStatement, tables_.size() - next_);
        return "counting the rows of " + tables_[next_] +
               (n > 1 ? " and the next " + std::to_string(n - 1) + " tables" : std::string());
    }
    void send() {
        const size_t n = std::min(kTablesPerStatement, tables_.size() - next_);
        chunk_.assign(tables_.begin() + static_cast<std::ptrdiff_t>(next_),
                      tables_.begin() + static_cast<std::ptrdiff_t>(next_ + n));
        conn_.send(CountsSql(chunk_));
    }
    void receive() {
        try {
            db::DataPacket p = conn_.receive();
            for (size_t r = 0; r < p.rowCount(); ++r) {
                const db::Value at = db::toValue(p.value(r, 0));
                const size_t i = at ? std::strtoul(at->c_str(), nullptr, 10) : chunk_.size();
                if (i < chunk_.size()) counts_[next_ + i] = db::toValue(p.value(r, 1));
            }
        } catch (const db::Error& e) {
            if (e.linkError()) throw;
            for (size_t i = 0; i < chunk_.size(); ++i) {
                try {
                    counts_[next_ + i] = CountRows(conn_, chunk_[i]);
                } catch (const db::Error& one) {
                    if (one.linkError()) throw;
                    errors_[next_ + i] = std::make_exception_ptr(one);
                }
            }
        }
        next_ += chunk_.size();
    }
    // Reads and drops an answer sent for, so that the connection is ready for its next statement.
    void drain() noexcept {
        try {
            conn_.receive();
        } catch (...) {
        }
    }
    const db::Value& count(size_t i) const { return counts_[i]; }
    const std::exception_ptr& error(size_t i) const { return errors_[i]; }

private:
    db::Connection& conn_;
    std::vector<std::string> tables_;
    std::vector<std::string> chunk_;
    std::vector<db::Value> counts_;
    std::vector<std::exception_ptr> errors_;
    size_t next_ = 0;
};

}  // namespace

void RefreshRowCounts(db::Connection& master, db::Connection& slave, db::ClientDataSet& list,
                      const TRowCountHooks& hooks) {
    if (list.isEmpty()) return;
    auto pump = [&] {
        if (hooks.pump) hooks.pump();
    };
    size_t nameField = list.fieldByName("table_name");
    size_t rowsField = list.fieldByName("table_rows");
    size_t commentField = list.fieldByName("table_comment");
    std::vector<std::string> names;
    for (list.first(); !list.eof(); list.next()) names.emplace_back(list.value(nameField).value_or(std::string_view()));

    // The source counts its first chunk of tables while the destination says which tables it
    // has: one look at its catalogue serves every row, an exact, case-sensitive name match (a
    // LIKE pattern would take "_" and "%" in a name as wildcards).
    // (One connection for both servers answers one statement at a time.)
    const bool apart = &master != &slave;
    ServerCounts masterCounts(master, names);
    pump();
    const std::string firstStep = masterCounts.step();
    if (apart) db::inStep(firstStep, [&] { masterCounts.send(); });
    std::set<std::string> slaveTables;
    try {
        slaveTables = db::inStep("reading the destination's table list", [&] { return DatabaseTableNames(slave); });
    } catch (...) {
        if (apart) masterCounts.drain();
        throw;
    }
    if (apart) db::inStep(firstStep, [&] { masterCounts.receive(); });

    std::vector<std::string> onSlave;
    std::vector<size_t> slaveIndex;  // of each row in onSlave, or npos
    for (const std::string& t : names) {
        const bool exists = slaveTables.count(t) > 0;
        slaveIndex.push_back(exists ? onSlave.size() : std::string::npos);
        if (exists) onSlave.push_back(t);
    }

    // Then both servers count at once, a chunk of tables per statement each.
    ServerCounts slaveCounts(slave, onSlave);
    while (!masterCounts.done() || !slaveCounts.done()) {
        pump();
        ServerCounts* a = masterCounts.done() ? nullptr : &masterCounts;
        ServerCounts* b = slaveCounts.done() ? nullptr : &slaveCounts;
        const std::string stepA = a ? a->step() : std::string(), stepB = b ? b->step() : std::string();
        if (a && !apart) {
            db::inStep(stepA, [&] { a->send(); });
            db::inStep(stepA, [&] { a->receive(); });
            a = nullptr;
        }
        if (a) db::inStep(stepA, [&] { a->send(); });
        try {
            if (b) db::inStep(stepB, [&] { b->send(); });
        } catch (...) {
            if (a) a->drain();
            throw;
        }
        try {
            if (a) db::inStep(stepA, [&] { a->receive(); });
        } catch (...) {
            if (b) b->drain();
            throw;
        }
        if (b) db::inStep(stepB, [&] { b->receive(); });
    }

    // The rows, in list order; a table whose count failed keeps its row as it was, and the first
    // such failure is raised once the others have their counts.
    std::exception_ptr failure;
    list.first();
    for (size_t i = 0; i < names.size() && !list.eof(); ++i, list.next()) {
        const size_t j = slaveIndex[i];
        std::exception_ptr error = masterCounts.error(i);
        if (!error && j != std::string::npos) error = slaveCounts.error(j);
        if (error) {
            if (!failure) failure = error;
            continue;
        }
        list.edit();
        list.setValue(rowsField, masterCounts.count(i));
        if (j != std::string::npos) list.setValue(commentField, slaveCounts.count(j));
        list.post();
        if (hooks.rowChanged) hooks.rowChanged(list.recNo());
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace orv
