// Dump writers: turn the objects of a database (stored routines, tables with their rows, views,
// triggers) into an SQL script that recreates them.
//
// TBaseDumpProcessor is the generic writer for any SQL server (DELETE + one INSERT per row);
// TCustomMyDumpProcessor is the MySQL/MariaDB writer the dump component uses. Both write through
// their owner (TBaseDump, dump/dbdump.h): to its target stream when one is set, else into its SQL
// lines. Callers normally use the component, not a writer.
//
// The MySQL script: header comments, the SET NAMES block (the connection's character set, always
// stated), the FOREIGN_KEY_CHECKS / SQL_MODE lines, routines ("DELIMITER $$" blocks), tables
// (DROP, CREATE, then batched INSERTs of at most InsertBatchSize bytes), views, triggers, and the
// footer that restores the saved settings.
//
// Values are written losslessly: numbers and dates as the server's own text; FLOAT and DOUBLE as
// the shortest text that reads back to the same bits; BIT and geometry always as hexadecimal;
// binary strings and blobs as hexadecimal when HexBlob is on or the file is UTF-16, else as
// escaped bytes; text escaped with backslash escapes (the script's own SQL_MODE line turns
// NO_BACKSLASH_ESCAPES off for its restore). Rows are streamed from the server one at a time:
// memory stays near the longest row plus one statement's head.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dump/sqlliterals.h"
#include "dump/sqlparser.h"
#include "platform/db/field.h"

namespace db {
class Connection;
class DataPacket;
}

namespace orv::dump {

class TBaseDump;

// Property codes of the writer options (SetProp / GetProp).
enum TDumpProp : int {
    prFieldsAsString = 36,
    prWriteBOM = 103,
    prBackupTables = 104,
    prBackupViews = 105,
    prBackupData = 106,
    prAddLock = 107,
    prDisableKeys = 108,
    prHexBlob = 109,
    prUseExtSyntax = 110,
    prUseDelayedIns = 111,
    prCommitBatchSize = 112,
    prInsertType = 113,
    prBackupTriggers = 115,
    prBackupStoredProcs = 116,
    prInsertBatchSize = 117,
};

enum _TMyInsertType : int { _itInsert = 0, _itInsertIgnore = 1, _itReplaceInto = 2 };

// The value of one property: Booleans and integers.
using TPropValue = std::variant<bool, int32_t>;

// Raised for a property code the writer does not know (an internal error: the code in decimal).
class EDumpAssertion : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class TBaseDumpProcessor {
public:
    explicit TBaseDumpProcessor(TBaseDump* owner);
    virtual ~TBaseDumpProcessor();
    TBaseDumpProcessor(const TBaseDumpProcessor&) = delete;
    TBaseDumpProcessor& operator=(const TBaseDumpProcessor&) = delete;

    // One line of command text (UTF-8): to the stream with CR LF, or into the SQL lines.
    virtual void AddLine(const std::string& line);
    // The whole dump; Query is empty for tables, or one SELECT.
    virtual void RunBackup(const std::string& query);
    virtual void CheckQuery(const std::string& query);
    virtual void WriteHeaderSettings() {}
    virtual void WriteFooterSettings() {}
    virtual void DumpObjects(const std::string& query);
    virtual void DumpTableData(const std::string& tableName, const std::string& query,
                               int objectNum, int objectCount);
    // The generic literal of one value of a field.
    virtual std::string FieldValueToSQL(const db::FieldInfo& field, db::ValueView value);
    // Name in backquotes when QuoteNames is on or the name needs them; "" stays "".
    virtual std::string QuoteName(const std::string& name);
    virtual void SetProp(int prop, const TPropValue& value);
    virtual bool GetProp(int prop, TPropValue& value);

    void AddLines(const std::vector<std::string>& lines);
    // Splits at CR LF, CR or LF; a final break adds no empty line.
    void AddText(std::string_view text);
    void WriteHeader();
    void DoBackupProgress(const std::string& objectName, int objectNum, int objectCount, int percent);

protected:
    db::Connection& Conn() const;
    // A table name from TableNames (kept unquoted) as written in the script.
    std::string NormalizeName(size_t index) const;
    // Bytes to the stream (the caller knows the stream is set).
    void WriteRaw(std::string_view bytes);

    TBaseDump* FOwner;
};

class TCustomMyDumpProcessor : public TBaseDumpProcessor {
public:
    explicit TCustomMyDumpProcessor(TBaseDump* owner);

    void AddLine(const std::string& line) override;
    void RunBackup(const std::string& query) override;
    void WriteHeaderSettings() override;
    void WriteFooterSettings() override;
    void DumpObjects(const std::string& query) override;
    void SetProp(int prop, const TPropValue& value) override;
    bool GetProp(int prop, TPropValue& value) override;

    // The state of the last backup (for tests and callers that report it).
    bool UseUnicode() const { return FUseUnicode; }
    const std::string& Charset() const { return FCharset; }
    TEncoding Encoding() const { return FEncoding; }

protected:
    // Row text (8-bit): raw bytes to the stream (UTF-8 decoded to UTF-16 in a UTF-16 dump).
    void AddAnsiLine(std::string& line);

private:
    struct TEntry {
        std::string name;  // as written in the script
        bool isView = false;
    };
    struct TColumn {
        std::string name;
        bool generated = false;
        bool invisible = false;  // left out of SELECT * and of a column-less INSERT
        bool isFloat = false;  // FLOAT: read as DOUBLE so that every bit arrives
        std::string ownCharset;  // a text column of another set: read and written as its bytes
    };

    void DumpTables(const std::string& query);
    void DumpTable(const std::string& query, const std::string& tableName, int objectNum,
                   int objectCount, bool isView);
    void DumpStoredProcs();
    void DumpTriggers();
    void DumpTriggerBlock(const std::string& database, const std::string& triggerName);
    void WriteComment(const std::string& title);
    // Table types of the database: name -> is a view (by its table type).
    void LoadTableTypes(const std::string& database);
    bool IsViewTable(const std::string& name);
    // Qualified names of another database: backquoted "db"."table", and the CREATE text's name.
    std::string QualifiedName(const std::string& name, std::string* createText) const;
    // The server's estimate of a table's rows (TABLE_ROWS; 0 when it has none), for the progress.
    uint64_t EstimatedRows(const std::string& tableName);
    std::vector<TColumn> Columns(const std::string& tableName);
    void AppendFieldValue(std::string& out, const db::FieldInfo& field, db::ValueView value,
                          const TColumn* column) const;
    std::string InsertVerb() const;
    // Structure text travels as utf8mb4; in a dump whose data set is another one, the script
    // switches its SET NAMES around the structure statements.
    void BeginStructure();
    void EndStructure();
    void UseCharset(const std::string& charset);
    // A name (UTF-8, as the structure reads it) in the bytes of the data's set, for the data part
    // of a dump whose data set is another one; a name that set cannot hold fails the backup.
    std::string NameInDataCharset(const std::string& name);
    void AddStructureText(const std::string& text);
    // A view, trigger or routine is written with the session it was created under, as the
    // server reports it (SHOW CREATE's character_set_client and collation_connection): its text
    // is read in that client set, so that its bytes are the ones it was created with, and the
    // script states that session around its CREATE statement and sets the earlier one back.
    struct TObjectSession {
        std::string client, collation;  // both "" when the text stays as read
    };
    db::DataPacket ShowCreateInOwnSession(const std::string& showCreate, TObjectSession& session);
    void BeginObjectSession(const TObjectSession& session);
    void EndObjectSession(const TObjectSession& session);

    bool FUseUnicode = false;
    std::string FCharset;
    std::string FStructureCharset;  // "" when the structure needs no switch
    std::string FLinkCharset;       // the set the link uses now
    std::string FDatabase;
    TMySQLConnection FLiterals;
    std::vector<std::pair<std::string, bool>> FTableTypes;  // name, isView
    bool FTableTypesLoaded = false;
    std::string FRow;  // reusable row builder
    std::string FLineBuf;

    bool FBackupTables = false;
    bool FBackupViews = false;
    bool FBackupData = true;
    bool FBackupTriggers = false;
    bool FBackupStoredProcs = false;
    bool FAddLock = false;
    bool FDisableKeys = false;
    bool FHexBlob = false;
    bool FUseExtSyntax = true;
    bool FUseDelayedIns = false;
    int32_t FCommitBatchSize = 0;
    _TMyInsertType FInsertType = _itInsert;
    bool FFieldsAsString = false;
    int32_t FInsertBatchSize = 16384;
    bool FWriteBOM = true;
    TEncoding FEncoding = TEncoding::Ansi;
};

}  // namespace orv::dump
