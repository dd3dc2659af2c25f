// The dump component: writes a MySQL/MariaDB database (or some of its tables) as an SQL script
// and runs such a script back.
//
// Use:
//     db::Connection conn(params);             // opened by the component when closed
//     orv::dump::TDbDump dump;
//     dump.SetConnection(&conn);
//     dump.SpecificOptions.SetValue("BackupTables", "True");   // see the option list below
//     dump.Options().QuoteNames = true;
//     dump.SetTableNames("a;b");                 // text: split at "," and ";", trimmed, unquoted
//     dump.SetTableNameList({"a,b", " x "});     // list: each name exactly as given
//     dump.OnBackupProgress = [](TBaseDump*, const std::string& object, int num, int count,
//                                int percent) { ... };
//     dump.BackupToFile("/path/t.sql");          // or BackupToStream(&stream), Backup() into SQL(),
//                                                // BackupQuery("SELECT ...") into SQL()
//     dump.RestoreFromFile("/path/t.sql");       // or RestoreFromStream(&stream), Restore() of SQL()
//     dump.OnError = [](TBaseScript*, const std::exception& e, const std::string& sql,
//                       TErrorAction& action) { action = eaContinue; };
//
// Specific options (name=value, an optional "MySQL." prefix, case ignored), defaults in brackets:
// AddLock [False], DisableKeys [False], HexBlob [False], UseExtSyntax [True], UseDelayedIns
// [False], CommitBatchSize [0], InsertBatchSize [16, KiB], InsertType [_itInsert |
// _itInsertIgnore | _itReplaceInto], BackupTables [False], BackupViews [False], BackupData
// [True], BackupTriggers [False], BackupStoredProcs [False], WriteBOM [True].
// Options(): GenerateHeader [true], AddDrop [true], QuoteNames [false], CompleteInsert [false].
//
// Character sets: a backup and a restore state the connection's character set explicitly: the
// connection's own when its options give one ("MySQL.UseUnicode" = utf8mb4, else
// "MySQL.Charset"), otherwise the database's default set; the backup sets the link back to what
// it was afterwards. The script carries the matching SET NAMES block, so the `mariadb` client
// restores it identically. Files: UTF-16LE for a Unicode connection, UTF-8 for a utf8 set, the
// set's own bytes otherwise; WriteBOM adds FF FE or EF BB BF.
//
// Errors: a server or driver error during a backup propagates (the file keeps what was written
// and is closed); a failing statement of a restore goes to OnError (TErrorAction, see
// dump/dbscript.h); without a handler the error display shows it and the restore goes on. A lost
// connection ends a restore with its error.
//
// Threads: one component per thread; events run on the calling thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dump/dbscript.h"
#include "dump/dumpwriter.h"
#include "dump/sqlparser.h"
#include "dump/stream.h"
#include "platform/db/packet.h"

namespace db {
class Connection;
}

namespace orv::dump {

class TBaseDump;

using TBaseBackupProgressEvent = std::function<void(TBaseDump* sender, const std::string& objectName,
                                                    int objectNum, int objectCount, int percent)>;
using TBaseRestoreProgressEvent = std::function<void(TBaseDump* sender, int percent)>;

class TBaseDumpOptions {
public:
    bool GenerateHeader = true;
    bool AddDrop = true;
    bool QuoteNames = false;
    bool CompleteInsert = false;
    void Assign(const TBaseDumpOptions& other) { *this = other; }
};

// Name=value lines bound to the MySQL provider.
class TSpecificOptions {
public:
    // Sets (or, with an empty value... still sets) one option; a "MySQL." prefix is accepted.
    void SetValue(const std::string& name, const std::string& value);
    // The value given for an option, or "" when the lines do not name it.
    std::string Value(const std::string& name) const;
    const std::vector<std::string>& Lines() const { return FLines; }
    void SetLines(const std::vector<std::string>& lines);
    void Clear() { SetLines({}); }
    bool Changed() const { return FChanged; }
    void MarkPushed() { FChanged = false; }
    void MarkChanged() { FChanged = true; }

private:
    std::vector<std::string> FLines;
    bool FChanged = true;
};

class TBaseDump {
public:
    TBaseDump();
    virtual ~TBaseDump();
    TBaseDump(const TBaseDump&) = delete;
    TBaseDump& operator=(const TBaseDump&) = delete;

    // The tables, kept unquoted. Empty: every table (and view) of the connection's database.
    std::string TableNames() const { return GetTableNames(); }
    void SetTableNames(const std::string& value) { SetTableNames_(value); }
    // Program callers: each name exactly as given (no splitting, trimming or unquoting).
    void SetTableNameList(const std::vector<std::string>& names) {
        FTables = names;
        FTableQualified.assign(names.size(), false);
    }
    const std::vector<std::string>& TableNameList() const { return FTables; }

    // The script lines (no line ends stored).
    std::vector<std::string>& SQL() { return FSQL; }
    const std::vector<std::string>& SQL() const { return FSQL; }
    void SetSQL(const std::vector<std::string>& lines);

    bool Debug = false;
    TBaseBackupProgressEvent OnBackupProgress;
    TBaseRestoreProgressEvent OnRestoreProgress;
    TOnErrorEvent OnError;
    // A restore's statement has been run (also one the server refused and OnError let pass).
    TAfterStatementExecuteEvent AfterExecute;

    db::Connection* Connection() const { return FConnection; }
    void SetConnection(db::Connection* connection) { FConnection = connection; }
    TBaseDumpOptions& Options() { return *FOptions; }
    const TBaseDumpOptions& Options() const { return *FOptions; }

    // Backup into the SQL lines (cleared first).
    void Backup();
    // Backup to the stream at its position (the SQL lines are cleared too). A non-empty Query
    // needs a table list of at most one name.
    void BackupToStream(TStream* stream, const std::string& query = {});
    // Creates (replaces) the file, backs up into it and closes it whatever happens.
    void BackupToFile(const std::string& fileName, const std::string& query = {});
    // The rows of one SELECT into the SQL lines ("No SQL statement provided" when blank).
    void BackupQuery(const std::string& query);

    // Runs the SQL lines.
    void Restore();
    // Runs a script from the stream's position (encoding by byte-order mark).
    void RestoreFromStream(TStream* stream);
    void RestoreFromFile(const std::string& fileName);
    // Loads the file into the SQL lines in the given encoding, then runs them as Restore does.
    void RestoreFromFile(const std::string& fileName, TEncoding encoding);

    // Copies TableNames, Connection, SQL, Debug and the options.
    virtual void AssignTo(TBaseDump& dest) const;

    TStream* Stream() const { return FStream; }
    TBaseDumpProcessor* Processor() const { return FProcessor.get(); }
    // The writer's class: a new writer is made when the current one is of another kind.
    virtual std::unique_ptr<TBaseDumpProcessor> GetProcessorClass();
    virtual const char* ProcessorClassName() const;
    virtual void SetProcessor(std::unique_ptr<TBaseDumpProcessor> processor);
    virtual std::string GetHeaderText();

    // Table i of the list as written in the script: quoted when QuoteNames is on or the name
    // needs quotes; a "db.table" name of the text setter is quoted part by part.
    std::string NormalizedTableName(size_t i) const;

    // Triggers and routines to dump by name (nothing fills them: all are taken).
    std::vector<std::string> FTriggers, FStoredProcs;

protected:
    virtual std::string GetTableNames() const;
    virtual void SetTableNames_(const std::string& value);
    virtual std::unique_ptr<TBaseScript> CreateScript();
    virtual void BeginConnection();
    virtual void EndConnection() {}
    // Sets the connection's character set for a restore (see TDbDump).
    virtual void PrepareRestoreConnection() {}

    std::vector<std::string> FTables;
    std::vector<bool> FTableQualified;  // "db.table" from the text setter

private:
    void InternalBackup(const std::string& query);
    void RunScriptLines(bool progressEveryStatement);

    std::unique_ptr<TBaseDumpProcessor> FProcessor;
    std::string FProcessorClass;
    db::Connection* FConnection = nullptr;
    std::vector<std::string> FSQL;
    TStream* FStream = nullptr;
    std::unique_ptr<TBaseDumpOptions> FOptions;
};

class TDbDump : public TBaseDump {
public:
    TDbDump();
    TSpecificOptions SpecificOptions;

    std::unique_ptr<TBaseDumpProcessor> GetProcessorClass() override;
    const char* ProcessorClassName() const override { return "TCustomMyDumpProcessor"; }
    void SetProcessor(std::unique_ptr<TBaseDumpProcessor> processor) override;
    std::string GetHeaderText() override;
    void AssignTo(TBaseDump& dest) const override;

    // Header inputs, replaceable for reproducible files: the clock and the version texts.
    std::function<std::time_t()> Now;
    std::string ServerVersionText;  // "" = the connection's
    std::string ClientVersionText;  // "" = the client library's

    // Pushes every specific option into the writer by its property code.
    void PushSpecificOptions();

protected:
    std::string GetTableNames() const override;
    void SetTableNames_(const std::string& value) override;
    std::unique_ptr<TBaseScript> CreateScript() override;
    void BeginConnection() override;
    void PrepareRestoreConnection() override;
};

// The fourteen options of the MySQL provider, in order, with their property codes.
struct TDumpOptionInfo {
    const char* name;
    int prop;
    bool isBoolean;
    const char* defaultValue;
};
const std::vector<TDumpOptionInfo>& MyDumpOptions();

// States the character set of a link explicitly (mysql_set_character_set: SET NAMES and the
// client's own escaping). Raises db::Error.
void SetLinkCharset(db::Connection& connection, const std::string& charset);
// Saves the link's character set and the session's character-set and time-zone variables; sets
// them back when the scope ends (also when the statements in between changed them).
class TLinkCharsetScope {
public:
    explicit TLinkCharsetScope(db::Connection& connection);
    ~TLinkCharsetScope();
    TLinkCharsetScope(const TLinkCharsetScope&) = delete;
    TLinkCharsetScope& operator=(const TLinkCharsetScope&) = delete;

private:
    db::Connection& FConn;
    db::DataPacket FSaved;
    std::string FClient;
};

// The default character set of a database ("" when the database is unknown).
std::string DatabaseCharset(db::Connection& connection, const std::string& database);

}  // namespace orv::dump
