#include "app/rowcount.h"

#include <charconv>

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

void RefreshRowCounts(db::Connection& master, db::Connection& slave, db::ClientDataSet& list,
                      const TRowCountHooks& hooks) {
    if (list.isEmpty()) return;
    auto pump = [&] {
        if (hooks.pump) hooks.pump();
    };
    // One look at the destination's catalogue serves every row: an exact, case-sensitive name
    // match (a LIKE pattern would take "_" and "%" in a name as wildcards).
    pump();
    std::set<std::string> slaveTables =
        db::inStep("reading the destination's table list", [&] { return DatabaseTableNames(slave); });
    size_t nameField = list.fieldByName("table_name");
    size_t rowsField = list.fieldByName("table_rows");
    size_t commentField = list.fieldByName("table_comment");
    list.first();
    while (!list.eof()) {
        std::string t(list.value(nameField).value_or(std::string_view()));
        bool exists = slaveTables.count(t) > 0;
        pump();
        const std::string step = "counting the rows of " + t;
        db::Value masterCount = db::inStep(step, [&] { return CountRows(master, t); });
        db::Value slaveCount;
        if (exists) {
            pump();
            slaveCount = db::inStep(step, [&] { return CountRows(slave, t); });
        }
        list.edit();
        list.setValue(rowsField, masterCount);
        if (exists) list.setValue(commentField, slaveCount);
        list.post();
        if (hooks.rowChanged) hooks.rowChanged(list.recNo());
        list.next();
    }
}

}  // namespace orv
