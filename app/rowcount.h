// Row-count comparison of a table list: the exact row count of every listed table on the source
// ("master") and on the destination ("slave"), and the colours the grids give a row.
#pragma once

#include "platform/db/connection.h"
#include "platform/db/dataset.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace orv {

// Windows colour values (lowest byte red, then green, then blue).
inline constexpr uint32_t kColourDifferBackground = 255;       // pure red
inline constexpr uint32_t kColourDifferText = 16777215;        // white
inline constexpr uint32_t kColourEqualBackground = 15780518;   // light sky blue
inline constexpr uint32_t kColourEqualText = 0;                // black

struct TRowColours {
    uint32_t background;
    uint32_t text;
};

// True when the two counts are equal as values (numbers compared as numbers, NULL only equal to
// NULL).
bool SameCount(db::ValueView tableRows, db::ValueView tableComment);
TRowColours RowCountColours(db::ValueView tableRows, db::ValueView tableComment);

// The names of the tables of the connection's current database, exactly as the server spells them.
std::set<std::string> DatabaseTableNames(db::Connection& connection);

// "select count(*)as cc from `t` " on the connection; the count as text.
db::Value CountRows(db::Connection& connection, const std::string& table);

struct TRowCountHooks {
    std::function<void()> pump;                 // before every statement: keeps the window alive
    std::function<void(size_t row)> rowChanged;  // after a row got its counts
};

// The refresh of one list: for every row from the first, table_rows := the source count and,
// when the destination has a table of exactly that name, table_comment := its count; a table
// missing on the destination keeps its table_comment. An error stops the walk at that row (rows
// refreshed before keep their counts) and is raised.
void RefreshRowCounts(db::Connection& master, db::Connection& slave, db::ClientDataSet& list,
                      const TRowCountHooks& hooks = {});

}  // namespace orv
