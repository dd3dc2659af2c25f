/*
 * Builds the queries that list a source database's tables from information_schema, in four sets
 * chosen by the numbers 1 to 4. Each set's SQL names the parameter :fdatabase and some :ftableN
 * parameters; TableListParams binds the schema and the LIKE patterns that set uses, and
 * LoadTableList runs the pair on the source. Each result row carries a target flag, the table
 * name, its table_rows count and a constant 0 as comment; SetAllTargets rewrites the flag across a
 * loaded list.
 */
#include "app/tablelists.h"

#include <stdexcept>

namespace orv {

namespace {

// Set 1 lists tables matching none of :ftable through :ftable33, set 2 only those matching
// :ftable, set 3 those matching any of :ftable1 to :ftable32 except :ftable8, and set 4 those
// matching :ftable1 or :ftable2. The target column is 1 on every row, because the WHERE clause
// admits only rows whose table_schema equals :fdatabase, so it is never null.
const char* const kSql[kTableSetCount] = {
    "select * from (  select if(table_schema is not null,1,0)as target,table_name,table_rows, 0 as ta"
    "ble_comment  from information_schema.tables  where table_schema =:fdatabase  and (table_name not"
    " like:ftable  and   table_name not like:ftable1  and   table_name not like:ftable2  and   table_"
    "name not like:ftable3  and   table_name not like:ftable4  and   table_name not like:ftable5  and"
    "   table_name not like:ftable6  and   table_name not like:ftable7  and   table_name not like:fta"
    "ble8  and   table_name not like:ftable9  and   table_name not like:ftable10  and   table_name no"
    "t like:ftable11  and   table_name not like:ftable12  and   table_name not like:ftable13  and   t"
    "able_name not like:ftable14  and   table_name not like:ftable15  and   table_name not like:ftabl"
    "e16  and   table_name not like:ftable17  and   table_name not like:ftable18  and   table_name no"
    "t like:ftable19  and   table_name not like:ftable20  and   table_name not like:ftable21  and   t"
    "able_name not like:ftable22  and   table_name not like:ftable23  and   table_name not like:ftabl"
    "e24  and   table_name not like:ftable25  and   table_name not like:ftable26  and   table_name no"
    "t like:ftable27  and   table_name not like:ftable28  and   table_name not like:ftable29  and   t"
    "able_name not like:ftable30  and   table_name not like:ftable31  and   table_name not like:ftabl"
    "e32  and   table_name not like:ftable33  ) )as tableall",
    "select * from (  select if(table_schema is not null,1,0)as target,table_name,table_rows, 0 as ta"
    "ble_comment  from information_schema.tables  where table_schema =:fdatabase  and table_name like"
    ":ftable )as tableall",
    "select * from (  select if(table_schema is not null,1,0)as target,table_name,table_rows, 0 as ta"
    "ble_comment  from information_schema.tables  where table_schema =:fdatabase  and (       table_n"
    "ame like:ftable1  or   table_name like:ftable2  or   table_name like:ftable3  or   table_name li"
    "ke:ftable4  or   table_name like:ftable5  or   table_name like:ftable6  or   table_name like:fta"
    "ble7  or   table_name like:ftable9  or   table_name like:ftable10  or   table_name like:ftable11"
    "  or   table_name like:ftable12  or   table_name like:ftable13  or   table_name like:ftable14  o"
    "r   table_name like:ftable15  or   table_name like:ftable16  or   table_name like:ftable17  or  "
    " table_name like:ftable18  or   table_name like:ftable19  or   table_name like:ftable20  or   ta"
    "ble_name like:ftable21  or   table_name like:ftable22  or   table_name like:ftable23  or   table"
    "_name like:ftable24  or   table_name like:ftable25  or   table_name like:ftable26  or   table_na"
    "me like:ftable27  or   table_name like:ftable28  or   table_name like:ftable29  or   table_name "
    "like:ftable30  or   table_name like:ftable31  or   table_name like:ftable32  ) )as tableall",
    "select * from (  select if(table_schema is not null,1,0)as target,table_name,table_rows, 0 as ta"
    "ble_comment  from information_schema.tables  where table_schema =:fdatabase  and (       table_n"
    "ame like:ftable1  or   table_name like:ftable2  ) )as tableall",
};

}  // namespace

const std::vector<std::pair<std::string, std::string>>& TableListPatterns() {
    // In LIKE, % matches any run of characters and _ any single one, so the underscores here are
    // wildcards too; "orv__" matches any five-character name starting with orv. The static list is
    // built once, on the first call.
    static const std::vector<std::pair<std::string, std::string>> patterns = {
        {"ftable", "orv_hn%"},
        {"ftable1", "orv_bsa%"},
        {"ftable2", "orv_check%"},
        {"ftable3", "orv_connect%"},
        {"ftable4", "orv_cover%"},
        {"ftable5", "orv_cycle%"},
        {"ftable6", "orv_depart%"},
        {"ftable7", "orv_document%"},
        {"ftable8", "orv_ipd%"},
        {"ftable9", "orv_medication%"},
        {"ftable10", "orv_mon%"},
        {"ftable11", "orv_op%"},
        {"ftable12", "orv_other%"},
        {"ftable13", "orv_patch%"},
        {"ftable14", "orv_patient%"},
        {"ftable15", "orv_short%"},
        {"ftable16", "orv_s%"},
        {"ftable17", "orv_user%"},
        {"ftable18", "orv_visit%"},
        {"ftable19", "orv_ward%"},
        {"ftable20", "orv_year%"},
        {"ftable21", "doctor%"},
        {"ftable22", "medication_reconciliation%"},
        {"ftable23", "officer_group%"},
        {"ftable24", "opd%"},
        {"ftable25", "provider%"},
        {"ftable26", "replicate%"},
        {"ftable27", "reporttemplate%"},
        {"ftable28", "serial%"},
        {"ftable29", "system_backup_log%"},
        {"ftable30", "orv_finger%"},
        {"ftable31", "orv_ipt%"},
        {"ftable32", "orv__"},
        {"ftable33", "orv_p%"},
    };
    return patterns;
}

std::string_view TableListSql(int set) {
    // Sets are numbered from 1 while kSql is indexed from 0; a number outside 1..kTableSetCount
    // throws std::out_of_range before the array is read.
    if (set < 1 || set > kTableSetCount) throw std::out_of_range("table set " + std::to_string(set));
    return kSql[set - 1];
}

db::Params TableListParams(int set, const std::string& database) {
    if (set < 1 || set > kTableSetCount) throw std::out_of_range("table set " + std::to_string(set));
    db::Params p;
    p.set("fdatabase", database);
    // Only the names the chosen set's SQL uses are bound: set 2 binds ftable alone, set 3 every
    // name but ftable, ftable8 and ftable33, and set 4 none in this loop.
    for (const auto& [name, pattern] : TableListPatterns()) {
        if (set == 2 && name != "ftable") continue;
        if (set == 3 && (name == "ftable" || name == "ftable8" || name == "ftable33")) continue;
        if (set == 4) continue;
        // For set 3, ftable32 is bound to "orv_p%" rather than its listed pattern.
        p.set(name, set == 3 && name == "ftable32" ? std::string("orv_p%") : pattern);
    }
    // Set 4 binds both of its parameters to the same pattern.
    if (set == 4) {
        p.set("ftable1", std::string("orv_ipd%"));
        p.set("ftable2", std::string("orv_ipd%"));
    }
    return p;
}

db::DataPacket LoadTableList(db::Connection& source, int set, const std::string& database) {
    return source.query(TableListSql(set), TableListParams(set, database));
}

void SetAllTargets(db::ClientDataSet& list, bool ticked) {
    // Walks from the first row to eof, editing and posting each row with the flag as the text 1 or
    // 0, so the cursor ends past the last row; an empty list is left unchanged.
    list.first();
    size_t target = list.fieldByName("target");
    while (!list.eof()) {
        list.edit();
        list.setValue(target, std::string(ticked ? "1" : "0"));
        list.post();
        list.next();
    }
}

}  // namespace orv
