// Which copy a table of a set gets: the generic copy or a document copy of some kind with its page
// size. A table goes to a document kind only when its name says so and it has that kind's
// columns; any other table is copied whole by the generic copy (one log line tells why, when its
// name suggested a document table). One rule for the four set runs and the query-limit window's
// import.
#pragma once

#include "app/tablecopy.h"

#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Who copies: the run of set 1..4, or the query-limit window (the rules of set 1, smaller pages,
// no pdf for the ip, ot and op kinds).
enum class RouteContext { Set1, Set2, Set3, Set4, QueryLimit };

RouteContext SetContext(int set);  // 1..4

struct TableRoute {
    enum class Copy {
        Generic,   // PrepareSlaveTable + CopyTableToSlave
        Document,  // PrepareSlaveTable + CopyDocumentTable
    };
    Copy copy = Copy::Generic;
    // A generic route of a name that looks like a document table of no kind the copy knows (set 1
    // runs its single-table restore step first).
    bool unknownKind = false;
    // Why a name that suggested a document table is copied generically ("" otherwise).
    std::string note;
    ExistenceQuery existence = ExistenceQuery::Ungrouped;
    GenericLogFormat format = GenericLogFormat::A;  // generic copies
    DocumentCopyOptions document;                   // document copies
};

// The route of a table name. Character positions count characters (a Thai letter is one);
// "digits" are the decimal digits 0-9 only (a sign or a "$" prefix is no digit); the kind markers
// ("ip", "ot", "op", "ipd") and the three generic ipd names compare without regard to the case of
// ASCII letters, as the lists that feed the runs are chosen by patterns that ignore it.
// `checkDuplicate` is the main window's "skip existing records" box: set 1 overwrites a visit row
// already on the destination only when it is not ticked; the query-limit window always does.
TableRoute RouteTable(RouteContext context, std::string_view name, bool checkDuplicate = true);

// The route once the source table's columns are known: a document route whose table lacks one
// of its kind's columns (the key, the columns copied, the blobs the route copies) becomes the
// context's generic copy. Either way a name that suggested a document table and is copied
// generically gets its `note`: the kind the name suggested and the column it lacks.
TableRoute RouteTable(RouteContext context, std::string_view name, const std::vector<std::string>& sourceColumns,
                      bool checkDuplicate = true);

// A name that the rules of set 1 take for a document table: its last two characters are digits,
// or it is orv_hn_data.
bool LooksLikeDocumentTable(std::string_view name);

}  // namespace orv
