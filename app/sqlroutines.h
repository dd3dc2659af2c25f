// Shared SQL routines of the main window: run a statement or read a whole result, read one
// value, apply a change log, draw the next number of a named counter, convert quotes, copy a
// record between datasets, and small string and file helpers. Plain C++ (no Qt).
#pragma once

#include "platform/db/connection.h"
#include "platform/db/dataset.h"
#include "platform/os/os.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Every double quote becomes a single quote, then every "^^" a double quote.
std::string FixQuotes(std::string_view text);
// True when the text, upper-cased and trimmed, starts with UPDATE, DROP, CREATE, ALTER, DELETE or
// INSERT (a plain prefix test): such a text is executed, every other text is a query.
bool IsCommandText(std::string_view text);
// The last n characters (UTF-8 characters, not bytes); the whole text when n >= its length.
std::string RightPart(std::string_view text, int n);
// True when the text is a 32-bit signed integer: optional sign and decimal digits, or a hex
// number with "$" or "0x" prefix. Raises nothing.
bool IsInteger(std::string_view text);
// The user's private temporary folder with a trailing "/", "" when it cannot be had.
std::string GetTempDirectory();
// Deletes every file matching the mask (folder + glob on the last piece, for example
// dir + "*.sql"). False when nothing matched or a deletion failed (it stops there); true when
// all matching files were deleted or only folders matched.
bool DeleteFilesByMask(const std::string& mask);
// Copies the current record of `source` into the record that `dest` is editing or inserting,
// field by field by name: a source field that `dest` lacks is skipped; NULL stays NULL; the
// bytes are copied as they are, marked with the character set their source field reports, so
// that applying the change log keeps or converts them from that set (auto-increment values
// included, so a table copied again meets its existing keys). Raises db::Error "Dataset not in edit or insert mode" when `dest` is not in
// Edit, Insert or SetKey; a value an integer or float field cannot take raises a conversion error.
void CopyRecordFields(const db::ClientDataSet& source, db::ClientDataSet& dest);

// The routines on the two connections: DbConnection1 (source, "master") and DbConnection2
// (destination, "slave"). The main window owns the connections and one TSqlRoutines; engines
// receive it. Every server failure is raised as db::Error, except the change-log routines, which
// count failed changes.
class TSqlRoutines {
public:
    TSqlRoutines(db::Connection& master, db::Connection& slave, os::Pump pump = {});

    db::Connection& DbConnection1() const { return *master_; }
    db::Connection& DbConnection2() const { return *slave_; }
    void setPump(os::Pump pump) { pump_ = std::move(pump); }
    // Puts the routines on other connections (a command's worker runs on its own).
    void rebind(db::Connection& master, db::Connection& slave) {
        master_ = &master;
        slave_ = &slave;
    }
    const os::Pump& pump() const { return pump_; }

    // A command (see IsCommandText) is executed and gives std::nullopt; any other text gives
    // the whole result. The text passes FixQuotes; no :name markers are interpreted.
    std::optional<db::DataPacket> OpenMasterQuery(const std::string& sql);
    std::optional<db::DataPacket> OpenSlaveQuery(const std::string& sql);
    // First field of the first row, std::nullopt (Null) when there is no row (or it is NULL).
    db::Value MasterScalar(const std::string& sql);
    db::Value SlaveScalar(const std::string& sql);
    // Applies a change log to the table that the select text reads: first with a key-only
    // WHERE; when some changes failed, only those are applied again with an all-fields WHERE.
    // Returns the failures of the last pass; raises only errors outside the changes. The session
    // keeps the keys it is given meanwhile (NO_AUTO_VALUE_ON_ZERO: a key 0 stays 0), and a value
    // is written in the set it is in (CopyRecordFields marks values copied from another result).
    int32_t ApplyDeltaToMaster(const db::Delta& delta, const std::string& selectText);
    int32_t ApplyDeltaToSlave(const db::Delta& delta, const std::string& selectText);
    // Next value of the named counter of table `serial` (1 for a new counter or a NULL value),
    // under LOCK TABLES serial WRITE; the lock is released on every path.
    int32_t NextMasterSerial(const std::string& name);
    int32_t NextSlaveSerial(const std::string& name);

    // The same on any connection (the twins call these).
    std::optional<db::DataPacket> OpenQuery(db::Connection& conn, const std::string& sql);
    db::Value Scalar(db::Connection& conn, const std::string& sql);
    int32_t ApplyDelta(db::Connection& conn, const db::Delta& delta, const std::string& selectText);
    static int32_t NextSerial(db::Connection& conn, const std::string& name);

private:
    db::Connection* master_;
    db::Connection* slave_;
    os::Pump pump_;
};
