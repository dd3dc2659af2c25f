// The backup log: one row of system_backup_log on the source for each backup made.
#pragma once

#include "platform/db/connection.h"

#include <string>

namespace orv {

// Writes the row of a finished backup: the next "backup_log_id", the local date and time now,
// the computer and the archive's name. Raises the server's error.
void WriteBackupLogRow(db::Connection& source, const std::string& computer, const std::string& zipFileName);

}  // namespace orv
