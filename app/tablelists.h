// The four table lists of the main window: the tables of the source database, chosen by name
// patterns in four sets, each loaded from information_schema.tables into a client dataset with the
// columns target, table_name, table_rows and table_comment.
#pragma once

#include "platform/db/connection.h"
#include "platform/db/dataset.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

inline constexpr int kTableSetCount = 4;

// The SQL text of set 1..4, as sent (parameters :fdatabase and :ftable...).
std::string_view TableListSql(int set);

// The parameters of set 1..4 for a source database: fdatabase and the name patterns.
db::Params TableListParams(int set, const std::string& database);

// The patterns ftable..ftable33 as set 1 uses them (name, LIKE pattern).
const std::vector<std::pair<std::string, std::string>>& TableListPatterns();

// Runs the set's query on the source and returns its rows.
db::DataPacket LoadTableList(db::Connection& source, int set, const std::string& database);

// Select-all box: sets target to 1 (ticked) or 0 in every row, from the first row to the end.
void SetAllTargets(db::ClientDataSet& list, bool ticked);

}  // namespace orv
