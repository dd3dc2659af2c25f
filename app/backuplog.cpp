/*
 * Records each finished backup as one row of system_backup_log on the source connection, numbered
 * with the next backup_log_id serial and stamped with the local date and time as text.
 */
#include "app/backuplog.h"

#include "app/clocktext.h"
#include "app/sqlroutines.h"

namespace orv {

void WriteBackupLogRow(db::Connection& source, const std::string& computer, const std::string& zipFileName) {
    const int32_t id = TSqlRoutines::NextSerial(source, "backup_log_id");
    db::Params p;
    p.setInt("fid", id);
    p.set("fdatetime", DateTimeText());
    p.set("fcomputer", computer);
    p.set("ffilename", zipFileName);
    source.execute("insert into system_backup_log (backup_log_id, backup_datetime, backup_computer, "
                   "backup_filename) values (:fid, :fdatetime, :fcomputer, :ffilename)",
                   p);
}

}  // namespace orv
