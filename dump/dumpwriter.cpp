/*
 * Writes a database backup as SQL text, either as lines added to the owner's SQL list or as bytes
 * written to the owner's stream. TBaseDumpProcessor gives the generic path: RunBackup checks the
 * query, writes the header and the opening settings, dumps the objects, then writes the closing
 * settings, with one INSERT per row through AddLine. TCustomMyDumpProcessor overrides most steps
 * for MySQL. It fixes the link's character set, time zone and output encoding, then dumps stored
 * routines, then tables and views (structure and data), then triggers. The charset state it shares
 * (FCharset, FStructureCharset, FLinkCharset, FEncoding) is set in its RunBackup, so every dump
 * step depends on that call running first.
 */
#include "dump/dumpwriter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "dump/dbdump.h"
#include "dump/sqlparser.h"
#include "dump/sqlliterals.h"
#include "platform/db/connection.h"
#include "platform/db/error.h"

namespace orv::dump {

namespace {

// Lowercases ASCII letters only; other bytes, including multibyte UTF-8, pass through unchanged,
// e.g. "UTF8MB4" becomes "utf8mb4".
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Every case-insensitive comparison of charset, table and routine names in this file goes through
// here, so they all follow db::sameName's rule.
bool SameText(std::string_view a, std::string_view b) { return db::sameName(a, b); }

// A literal of an exact text for a statement of ours (names in catalogue queries).
std::string TextLiteral(std::string_view s) { return "'" + db::escapeString(s) + "'"; }

// An empty value is written as the empty string literal, since a 0x prefix with no digits carries
// no bytes.
void AppendHex(std::string& out, std::string_view bytes) {
    if (bytes.empty()) {
        out += "''";
        return;
    }
    out += "0x";
    db::appendHex(out, bytes);
}

// UTF-8 text to UTF-16LE bytes.
void AppendUtf16Le(std::string& out, std::string_view utf8) {
    // Each UTF-16 code unit becomes two bytes, low byte first, so 'A' (0x0041) gives 0x41 0x00 and
    // a surrogate pair gives four bytes; out grows by exactly twice the unit count.
    std::u16string w = Utf8ToUtf16(utf8);
    const size_t start = out.size();
    out.resize(start + 2 * w.size());
    char* p = out.data() + start;
    for (char16_t c : w) {
        *p++ = static_cast<char>(c & 0xFF);
        *p++ = static_cast<char>(c >> 8);
    }
}

// The split of a possibly qualified name: database part ("" when none) and object part, both
// unquoted. For a name that begins with a backquote, the point right after the first closing
// backquote counts.
void SplitName(const std::string& name, std::string& database, std::string& object) {
    // With two or more parts only the first two count; with one part the database stays empty,
    // e.g. "`db`.`t`" gives database "db" and object "t", and "`t`" gives "" and "t".
    std::vector<std::string> parts = SplitQualifiedName(name);
    if (parts.size() >= 2) {
        database = parts[0];
        object = parts[1];
    } else {
        database.clear();
        object = parts.empty() ? UnquoteName(name) : parts[0];
    }
}

// Integer and decimal types whose server text is written unquoted; FLOAT and DOUBLE are left out
// here and go through AppendExactDouble instead.
bool IsNumericType(int type) {
    switch (type) {
    case db::kTypeDecimal: case db::kTypeTiny: case db::kTypeShort: case db::kTypeLong:
    case db::kTypeLongLong: case db::kTypeInt24: case db::kTypeYear: case db::kTypeNewDecimal:
        return true;
    default:
        return false;
    }
}

// Date and time types, written as the server's text in single quotes without escaping.
bool IsTemporalType(int type) {
    switch (type) {
    case db::kTypeTimestamp: case db::kTypeDate: case db::kTypeTime: case db::kTypeDateTime:
    case db::kTypeNewDate:
        return true;
    default:
        return false;
    }
}

// The shortest decimal text that reads back to the same double (every bit kept).
bool AppendExactDouble(std::string& out, std::string_view serverText) {
    // The whole text must parse as a double, otherwise false is returned and the caller writes the
    // server text as it came. to_chars without a precision gives the shortest text that reads back
    // to the same value.
    double v = 0;
    auto [ptr, ec] = std::from_chars(serverText.data(), serverText.data() + serverText.size(), v);
    if (ec != std::errc() || ptr != serverText.data() + serverText.size()) return false;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    if (r.ec != std::errc()) return false;
    out.append(buf, r.ptr);
    return true;
}

}  // namespace

// ---- TBaseDumpProcessor -------------------------------------------------------------------

TBaseDumpProcessor::TBaseDumpProcessor(TBaseDump* owner) : FOwner(owner) {}

TBaseDumpProcessor::~TBaseDumpProcessor() = default;

// Every catalogue and data query goes through here, so a dump started without a connection fails
// with a logic_error at its first query.
db::Connection& TBaseDumpProcessor::Conn() const {
    db::Connection* c = FOwner->Connection();
    if (!c) throw std::logic_error("Connection is not defined");
    return *c;
}

// Writes straight to the owner's stream, so callers only reach it when a stream is attached.
void TBaseDumpProcessor::WriteRaw(std::string_view bytes) {
    FOwner->Stream()->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// To a stream each line goes out with a CRLF ending; into the SQL list it is stored without one.
void TBaseDumpProcessor::AddLine(const std::string& line) {
    if (FOwner->Stream()) {
        std::string b = line;
        b += "\r\n";
        WriteRaw(b);
    } else {
        FOwner->SQL().push_back(line);
    }
}

void TBaseDumpProcessor::AddLines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) AddLine(l);
}

// Splits on CR, LF or a CRLF pair, and a pair counts as one break. For example "a\r\nb\n\nc" gives
// "a", "b", "" and "c". A trailing break adds no empty last line, and empty text adds nothing.
void TBaseDumpProcessor::AddText(std::string_view text) {
    size_t start = 0;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            AddLine(std::string(text.substr(start, i - start)));
            if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
            ++i;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < n) AddLine(std::string(text.substr(start)));
}

// The header text is only written when the GenerateHeader option is on.
void TBaseDumpProcessor::WriteHeader() {
    if (FOwner->Options().GenerateHeader) AddText(FOwner->GetHeaderText());
}

// Progress is reported only when the owner has a handler attached.
void TBaseDumpProcessor::DoBackupProgress(const std::string& objectName, int objectNum,
                                          int objectCount, int percent) {
    if (FOwner->OnBackupProgress) FOwner->OnBackupProgress(FOwner, objectName, objectNum, objectCount, percent);
}

// A query dump names a single table, so a non-empty query is refused when two or more table names
// are listed; zero or one is accepted.
void TBaseDumpProcessor::CheckQuery(const std::string& query) {
    if (!query.empty() && FOwner->TableNameList().size() > 1)
        throw std::runtime_error("To execute BackupQuery TableNames must have not more than one table");
}

// The order is fixed: the opening settings must come before any object, and the closing settings
// must restore them after the last one. The SQL list is cleared even when the output goes to a
// stream.
void TBaseDumpProcessor::RunBackup(const std::string& query) {
    const std::string q = TrimBlanks(query);
    CheckQuery(q);
    FOwner->SQL().clear();
    WriteHeader();
    WriteHeaderSettings();
    DumpObjects(q);
    WriteFooterSettings();
}

// An empty name is returned as it is, not quoted.
std::string TBaseDumpProcessor::QuoteName(const std::string& name) {
    if (name.empty()) return name;
    return orv::dump::QuoteName(name, FOwner->Options().QuoteNames);
}

std::string TBaseDumpProcessor::NormalizeName(size_t index) const {
    return FOwner->NormalizedTableName(index);
}

// A query gives one object with an empty table name. Otherwise the listed names are used, or, with
// no list, the rows of SHOW FULL TABLES whose type is "BASE TABLE", so views are skipped. Object
// numbers start at 1.
void TBaseDumpProcessor::DumpObjects(const std::string& query) {
    if (!query.empty()) {
        DumpTableData({}, query, 1, 1);
        return;
    }
    std::vector<std::string> names;
    if (!FOwner->TableNameList().empty()) {
        for (size_t i = 0; i < FOwner->TableNameList().size(); ++i) names.push_back(NormalizeName(i));
    } else {
        db::DataPacket p = Conn().query("SHOW FULL TABLES");
        for (size_t r = 0; r < p.rowCount(); ++r) {
            auto type = p.value(r, 1);
            if (type && *type == "BASE TABLE") names.push_back(QuoteName(std::string(*p.value(r, 0))));
        }
    }
    const int n = static_cast<int>(names.size());
    for (int i = 0; i < n; ++i) DumpTableData(names[static_cast<size_t>(i)], {}, i + 1, n);
}

void TBaseDumpProcessor::DumpTableData(const std::string& tableName, const std::string& query,
                                       int objectNum, int objectCount) {
    // For a query dump the target table is found from the result fields' original tables. Fields
    // without one, such as expressions, are ignored, and "\x01" marks that two different tables
    // were seen. Finding no table or two tables raises an error.
    db::DataPacket p = Conn().query(query.empty() ? "SELECT * FROM " + tableName : query);
    std::string name = tableName;
    if (!query.empty()) {
        std::string table;
        for (const auto& f : p.fields()) {
            if (f.orgTable.empty()) continue;
            if (table.empty()) table = f.orgTable;
            else if (table != f.orgTable) table = "\x01";
        }
        if (table.empty() || table == "\x01") throw std::runtime_error("Query must contain one table");
        name = QuoteName(table);
    }
    AddLine("");
    // AddDrop empties the table with DELETE FROM here; it does not drop it.
    if (FOwner->Options().AddDrop) AddLine("DELETE FROM " + name + ";");
    std::string columns;
    // A query dump always gets a column list, since its columns need not be all of the table's, in
    // table order.
    if (FOwner->Options().CompleteInsert || !query.empty()) {
        for (size_t i = 0; i < p.fieldCount(); ++i) {
            if (i) columns += ", ";
            columns += QuoteName(p.fields()[i].name);
        }
        columns = "(" + columns + ")";
    }
    const size_t rows = p.rowCount();
    for (size_t r = 0; r < rows; ++r) {
        std::string line = "INSERT INTO " + name + columns + " VALUES (";
        for (size_t i = 0; i < p.fieldCount(); ++i) {
            if (i) line += ", ";
            line += FieldValueToSQL(p.fields()[i], p.value(r, i));
        }
        line += ");";
        AddLine(line);
        // Percent is (r+1)*100/rows: with 3 rows it reports 33, 66 and 100. Rows is at least 1
        // inside the loop, so there is no division by zero.
        DoBackupProgress(name, objectNum, objectCount, static_cast<int>((r + 1) * 100 / rows));
    }
}

// NULL becomes the keyword, and numeric non-binary values are written as they are. Everything else
// is single-quoted with inner quotes doubled, e.g. O'Brien becomes 'O''Brien'. Backslashes are not
// escaped here.
std::string TBaseDumpProcessor::FieldValueToSQL(const db::FieldInfo& field, db::ValueView value) {
    if (!value) return "NULL";
    if (field.isNumeric() && !field.isBinary()) return std::string(*value);
    std::string out = "'";
    for (char c : *value) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

// The base processor has no properties; a subclass that uses properties must override both SetProp
// and GetProp.
void TBaseDumpProcessor::SetProp(int, const TPropValue&) {
    throw std::logic_error("The TBaseDumpProcessor.SetProp function must be overriden");
}

bool TBaseDumpProcessor::GetProp(int, TPropValue&) {
    throw std::logic_error("The TBaseDumpProcessor.GetProp function must be overriden");
}

// ---- TCustomMyDumpProcessor ---------------------------------------------------------------

TCustomMyDumpProcessor::TCustomMyDumpProcessor(TBaseDump* owner) : TBaseDumpProcessor(owner) {}

// Both helpers accept either a bool or an int32 variant: a non-zero int reads as true and a bool
// reads as 1 or 0. Any other alternative makes std::get throw. InsertBatchSize is given in KiB and
// stored in bytes, so 64 becomes 65536. An InsertType outside the enum range or an unknown
// property raises EDumpAssertion.
void TCustomMyDumpProcessor::SetProp(int prop, const TPropValue& value) {
    auto b = [&] { return std::holds_alternative<bool>(value) ? std::get<bool>(value) : std::get<int32_t>(value) != 0; };
    auto i = [&] { return std::holds_alternative<int32_t>(value) ? std::get<int32_t>(value) : (std::get<bool>(value) ? 1 : 0); };
    switch (prop) {
    case prBackupTables: FBackupTables = b(); break;
    case prBackupViews: FBackupViews = b(); break;
    case prBackupData: FBackupData = b(); break;
    case prBackupTriggers: FBackupTriggers = b(); break;
    case prBackupStoredProcs: FBackupStoredProcs = b(); break;
    case prAddLock: FAddLock = b(); break;
    case prDisableKeys: FDisableKeys = b(); break;
    case prHexBlob: FHexBlob = b(); break;
    case prUseExtSyntax: FUseExtSyntax = b(); break;
    case prUseDelayedIns: FUseDelayedIns = b(); break;
    case prCommitBatchSize: FCommitBatchSize = i(); break;
    case prInsertType: {
        int t = i();
        if (t < _itInsert || t > _itReplaceInto) throw EDumpAssertion("InsertType " + std::to_string(t));
        FInsertType = static_cast<_TMyInsertType>(t);
        break;
    }
    case prFieldsAsString: FFieldsAsString = b(); break;
    case prInsertBatchSize: FInsertBatchSize = i() * 1024; break;
    case prWriteBOM: FWriteBOM = b(); break;
    default: throw EDumpAssertion(std::to_string(prop));
    }
}

// Mirrors SetProp. InsertBatchSize is returned in KiB again, so 65536 reads back as 64. The
// function either returns true or throws.
bool TCustomMyDumpProcessor::GetProp(int prop, TPropValue& value) {
    switch (prop) {
    case prBackupTables: value = FBackupTables; break;
    case prBackupViews: value = FBackupViews; break;
    case prBackupData: value = FBackupData; break;
    case prBackupTriggers: value = FBackupTriggers; break;
    case prBackupStoredProcs: value = FBackupStoredProcs; break;
    case prAddLock: value = FAddLock; break;
    case prDisableKeys: value = FDisableKeys; break;
    case prHexBlob: value = FHexBlob; break;
    case prUseExtSyntax: value = FUseExtSyntax; break;
    case prUseDelayedIns: value = FUseDelayedIns; break;
    case prCommitBatchSize: value = FCommitBatchSize; break;
    case prInsertType: value = static_cast<int32_t>(FInsertType); break;
    case prFieldsAsString: value = FFieldsAsString; break;
    case prInsertBatchSize: value = static_cast<int32_t>(FInsertBatchSize / 1024); break;
    case prWriteBOM: value = FWriteBOM; break;
    default: throw EDumpAssertion(std::to_string(prop));
    }
    return true;
}

// Without a stream the line goes into the SQL list. In UTF-16 mode the line is converted and ended
// with CR and LF as UTF-16LE units; otherwise its bytes get a plain CRLF. FLineBuf is reused so
// each line does not need a new allocation.
void TCustomMyDumpProcessor::AddLine(const std::string& line) {
    if (!FOwner->Stream()) {
        FOwner->SQL().push_back(line);
        return;
    }
    FLineBuf.clear();
    if (FEncoding == TEncoding::Utf16LE) {
        AppendUtf16Le(FLineBuf, line);
        FLineBuf.append("\r\0\n\0", 4);
    } else {
        FLineBuf = line;
        FLineBuf += "\r\n";
    }
    WriteRaw(FLineBuf);
}

// The line is taken by mutable reference: in the byte encodings CRLF is appended to the caller's
// buffer, written in one call, then cut off again, so FRow comes back unchanged without being
// copied.
void TCustomMyDumpProcessor::AddAnsiLine(std::string& line) {
    if (!FOwner->Stream()) {
        FOwner->SQL().push_back(line);
        return;
    }
    if (FEncoding == TEncoding::Utf16LE) {
        FLineBuf.clear();
        AppendUtf16Le(FLineBuf, line);
        FLineBuf.append("\r\0\n\0", 4);
        WriteRaw(FLineBuf);
    } else {
        // One write per row: the line end goes on the builder for the call.
        line.append("\r\n");
        WriteRaw(line);
        line.resize(line.size() - 2);
    }
}

void TCustomMyDumpProcessor::AddStructureText(const std::string& text) {
    // In a file the text keeps the server's own line breaks (a routine body comes back byte for
    // byte); in the SQL lines it is split into lines.
    if (FOwner->Stream()) AddLine(text);
    else AddText(text);
}

namespace {

// Only non-empty names made of letters, digits and underscores are accepted, because these names
// are put unquoted into SET statements; any other name keeps the text as first read.
bool IsCharsetName(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
    });
}

}  // namespace

// The session stays empty unless the result has the character_set_client and collation_connection
// columns, has a row, both names pass IsCharsetName, and the dump is not UTF-16. When the object's
// client set already equals the link's set, the first read is kept. Otherwise the results set is
// switched to the object's client set, e.g. a view made under latin1 is re-read as latin1 bytes,
// and the link's set is restored afterwards.
db::DataPacket TCustomMyDumpProcessor::ShowCreateInOwnSession(const std::string& showCreate, TObjectSession& session) {
    db::Connection& c = Conn();
    db::DataPacket p = c.query(showCreate);
    session = {};
    // fieldIndex gives a negative index when the column is absent, as it is for server versions
    // without these columns.
    const int ci = p.fieldIndex("character_set_client"), li = p.fieldIndex("collation_connection");
    // A UTF-16 dump holds the text as UTF-8 turned into UTF-16: it keeps the text as read.
    if (FEncoding == TEncoding::Utf16LE || ci < 0 || li < 0 || p.rowCount() == 0) return p;
    // A NULL value reads as empty and then fails IsCharsetName, so that object keeps the first
    // read.
    std::string client(p.value(0, static_cast<size_t>(ci)).value_or(""));
    std::string collation(p.value(0, static_cast<size_t>(li)).value_or(""));
    if (!IsCharsetName(client) || !IsCharsetName(collation)) return p;
    session = {Lower(client), Lower(collation)};
    if (SameText(session.client, FLinkCharset)) return p;
    // Read again with the results in the object's own client set: its text as it was written.
    c.execute("SET character_set_results = " + session.client);
    try {
        p = c.query(showCreate);
    } catch (...) {
        // A failure while restoring is swallowed so that the original query error is the one
        // rethrown; the link's set is still restored whenever possible.
        try {
            c.execute("SET character_set_results = " + FLinkCharset);
        } catch (...) {
        }
        throw;
    }
    // Restores the results set to the link's set, so later reads come back in the set the dump
    // writes.
    c.execute("SET character_set_results = " + FLinkCharset);
    return p;
}

void TCustomMyDumpProcessor::BeginObjectSession(const TObjectSession& session) {
    if (session.client.empty()) return;
    AddLine("/*!50003 SET @OLD_OBJECT_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT, "
            "@OLD_OBJECT_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS, "
            "@OLD_OBJECT_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;");
    AddLine("/*!50003 SET CHARACTER_SET_CLIENT=" + session.client + ", CHARACTER_SET_RESULTS=" + session.client +
            ", COLLATION_CONNECTION=" + session.collation + " */;");
}

// Restores the settings saved by BeginObjectSession; it must be paired with it for the same
// session.
void TCustomMyDumpProcessor::EndObjectSession(const TObjectSession& session) {
    if (session.client.empty()) return;
    AddLine("/*!50003 SET CHARACTER_SET_CLIENT=@OLD_OBJECT_CHARACTER_SET_CLIENT, "
            "CHARACTER_SET_RESULTS=@OLD_OBJECT_CHARACTER_SET_RESULTS, "
            "COLLATION_CONNECTION=@OLD_OBJECT_COLLATION_CONNECTION */;");
}

// Skips an empty set and the set already in use. FLinkCharset is only updated after SetLinkCharset
// succeeds, so a failed switch leaves the recorded set as it was.
void TCustomMyDumpProcessor::UseCharset(const std::string& charset) {
    if (charset.empty() || SameText(charset, FLinkCharset)) return;
    SetLinkCharset(Conn(), charset);
    FLinkCharset = charset;
}

// The name is returned untouched when no separate structure set is in use or when it is pure
// ASCII. Otherwise the server converts it from utf8mb4 into the data's set. The second column is
// "1" only when converting back gives the same bytes, so a name that cannot be written in that set
// raises an error instead of being mangled.
std::string TCustomMyDumpProcessor::NameInDataCharset(const std::string& name) {
    const bool ascii = std::all_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (FStructureCharset.empty() || ascii) return name;
    // The link is in the data's set here: the converted name comes back as that set's bytes.
    const std::string utf8 = "CAST(" + HexLiteral(name) + " AS CHAR CHARACTER SET utf8mb4)";
    // FCharset is put unquoted after USING, so it must consist only of letters, digits and
    // underscores.
    if (!std::all_of(FCharset.begin(), FCharset.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }))
        throw std::runtime_error("Unknown character set " + FCharset);
    const std::string converted = "CONVERT(" + utf8 + " USING " + FCharset + ")";
    db::DataPacket p = Conn().query("SELECT " + converted + ", HEX(CONVERT(" + converted +
                                    " USING utf8mb4)) = HEX(" + utf8 + ")");
    if (!p.rowCount() || !p.value(0, 0) || p.value(0, 1).value_or("0") != "1")
        throw std::runtime_error("The name " + name + " cannot be written in the character set " + FCharset);
    return std::string(*p.value(0, 0));
}

// The database comes from the connection, or else from SELECT DATABASE(). The dump's set is
// utf8mb4 for a Unicode link, otherwise the connection's charset option, the database's default
// set, or finally utf8mb4. FLinkCharset is cleared so the first UseCharset always applies its set.
void TCustomMyDumpProcessor::RunBackup(const std::string& query) {
    db::Connection& c = Conn();
    // The link's character set, stated explicitly; the link is set back afterwards.
    TLinkCharsetScope link(c);
    FDatabase = c.database();
    if (FDatabase.empty()) {
        db::DataPacket d = c.query("SELECT DATABASE()");
        if (d.rowCount() && d.value(0, 0)) FDatabase = std::string(*d.value(0, 0));
    }
    // The Unicode flag is read from the connection option's text, compared with "True".
    FUseUnicode = SameText(c.option(db::kOptUseUnicode), "True");
    std::string cs = FUseUnicode ? std::string("utf8mb4") : Lower(TrimBlanks(c.option(db::kOptCharset)));
    if (cs.empty()) cs = Lower(DatabaseCharset(c, FDatabase));
    if (cs.empty()) cs = "utf8mb4";
    FLinkCharset.clear();
    try {
        UseCharset(cs);
        // TIMESTAMP values as UTC text: the same instants wherever the script is restored.
        c.execute("SET time_zone = '+00:00'");
        // FCharset is read back from the connection after the switch, so it names the set the link
        // actually uses.
        FCharset = Lower(c.characterSetName());
        // The literal writer is rebuilt for each run, so nothing from an earlier run's server or
        // set carries over.
        FLiterals = TMySQLConnection{};
        FLiterals.ServerMajorVersion = c.serverMajorVersion();
        FLiterals.Charset = FCharset;
        // The script's SQL_MODE line turns NO_BACKSLASH_ESCAPES off wherever it is restored, so
        // the rows are written with backslash escapes whatever the source's mode.
        FLiterals.NeedBackslashes = true;

        // Without a stream the encoding stays Ansi, since the lines go into the SQL list. With a
        // stream, a Unicode link gives UTF-16LE with the FF FE BOM, and any set whose name
        // contains "utf8" gives UTF-8 with the EF BB BF BOM, each only when WriteBOM is on.
        FEncoding = TEncoding::Ansi;
        if (FOwner->Stream()) {
            if (FUseUnicode) {
                FEncoding = TEncoding::Utf16LE;
                if (FWriteBOM) WriteRaw("\xFF\xFE");
            } else if (FCharset.find("utf8") != std::string::npos) {
                FEncoding = TEncoding::Utf8;
                if (FWriteBOM) WriteRaw("\xEF\xBB\xBF");
            }
        }
        // Structure (SHOW CREATE, names) travels as utf8mb4; where the data's set is another,
        // the script switches around the structure statements.
        FStructureCharset = (FEncoding == TEncoding::Utf16LE || FCharset == "utf8mb4") ? "" : "utf8mb4";
        TBaseDumpProcessor::RunBackup(query);
    } catch (...) {
        // The row buffer, which can grow large, is released on both the error path and the normal
        // path.
        FRow.clear();
        FRow.shrink_to_fit();
        throw;
    }
    FRow.clear();
    FRow.shrink_to_fit();
}

// The client, results and collation settings are saved and SET NAMES issued only when a set is
// known. Foreign key checks, SQL mode and time zone are changed only when tables, data or views
// are dumped. NO_AUTO_VALUE_ON_ZERO keeps an explicit 0 in an auto-increment column, and the
// +00:00 zone matches the zone the TIMESTAMP rows were read in.
void TCustomMyDumpProcessor::WriteHeaderSettings() {
    if (!FCharset.empty()) {
        AddLine("/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;");
        AddLine("/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;");
        AddLine("/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;");
        AddLine("/*!40101 SET NAMES " + FCharset + " */;");
    }
    if (FBackupTables || FBackupData || FBackupViews) {
        AddLine("/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;");
        AddLine("/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;");
        AddLine("/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;");
        AddLine("/*!40103 SET TIME_ZONE='+00:00' */;");
    }
}

// Restores what WriteHeaderSettings saved, under the same conditions, so each saved variable is
// restored only when it was set.
void TCustomMyDumpProcessor::WriteFooterSettings() {
    if (FBackupTables || FBackupData || FBackupViews) {
        AddLine("/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;");
        AddLine("/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;");
        AddLine("/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;");
    }
    if (!FCharset.empty()) {
        AddLine("/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;");
        AddLine("/*!40101 SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS */;");
        AddLine("/*!40101 SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION */;");
    }
}

// The link switches to utf8mb4 for structure when the data's set differs from it, and otherwise
// stays in the data's set. The script gets its own SET NAMES only in the first case. EndStructure
// reverses both steps, so the two calls must be paired around every structure section.
void TCustomMyDumpProcessor::BeginStructure() {
    UseCharset(FStructureCharset.empty() ? FCharset : FStructureCharset);
    if (!FStructureCharset.empty()) AddLine("/*!40101 SET NAMES " + FStructureCharset + " */;");
}

void TCustomMyDumpProcessor::EndStructure() {
    if (!FStructureCharset.empty()) AddLine("/*!40101 SET NAMES " + FCharset + " */;");
    UseCharset(FCharset);
}

// Nothing is written unless GenerateHeader is on; the title is framed by two "-- " lines and
// followed by a blank line.
void TCustomMyDumpProcessor::WriteComment(const std::string& title) {
    if (!FOwner->Options().GenerateHeader) return;
    AddLine("-- ");
    AddLine(title);
    AddLine("-- ");
    AddLine("");
}

// Routines come first and triggers last, after the tables they belong to and after their rows, so
// restoring the rows does not fire them. The table-type cache is reset for each run.
void TCustomMyDumpProcessor::DumpObjects(const std::string& query) {
    FTableTypesLoaded = false;
    FTableTypes.clear();
    if (FBackupStoredProcs) DumpStoredProcs();
    if (FBackupTables || FBackupData || FBackupViews) DumpTables(query);
    if (FBackupTriggers) DumpTriggers();
}

// Caches each object's name with whether its type is VIEW; IsViewTable reads this list until it is
// cleared.
void TCustomMyDumpProcessor::LoadTableTypes(const std::string& database) {
    FTableTypes.clear();
    FTableTypesLoaded = true;
    db::DataPacket p = Conn().query("SHOW FULL TABLES FROM " + QuoteIdentifier(database));
    for (size_t r = 0; r < p.rowCount(); ++r) {
        auto n = p.value(r, 0);
        auto t = p.value(r, 1);
        if (n) FTableTypes.emplace_back(std::string(*n), t && *t == "VIEW");
    }
}

// For a table in another database a single SHOW FULL TABLES query filtered on that name is run.
// Otherwise the cached list is loaded once and matched by name. A name that is not found counts as
// a table, not a view.
bool TCustomMyDumpProcessor::IsViewTable(const std::string& name) {
    if (name.empty()) return false;
    std::string database, object;
    SplitName(name, database, object);
    if (!database.empty() && database != FDatabase) {
        db::DataPacket p = Conn().query("SHOW FULL TABLES FROM " + QuoteIdentifier(database) +
                                        " WHERE " + QuoteIdentifier("Tables_in_" + database) +
                                        " = " + TextLiteral(object));
        return p.rowCount() && p.value(0, 1) && *p.value(0, 1) == "VIEW";
    }
    if (!FTableTypesLoaded) LoadTableTypes(FDatabase);
    for (const auto& [n, view] : FTableTypes)
        if (SameText(n, object) || n == object) return view;
    return false;
}

// A name in the dump's own database, or with no database, is returned unchanged. Otherwise both
// parts are backquoted. The first occurrence of `object` in the CREATE text is replaced too, e.g.
// "CREATE TABLE `t` (" with database other becomes "CREATE TABLE `other`.`t` (".
std::string TCustomMyDumpProcessor::QualifiedName(const std::string& name, std::string* createText) const {
    std::string database, object;
    SplitName(name, database, object);
    if (database.empty() || database == FDatabase) return name;
    const std::string table = "`" + object + "`";
    const std::string qualified = "`" + database + "`." + table;
    if (createText) {
        size_t at = createText->find(table);
        if (at != std::string::npos) createText->replace(at, table.size(), qualified);
    }
    return qualified;
}

// For a query, its result metadata is read without rows by adding the condition 0=1. The first
// field with an original table gives the name, qualified when it lies in another database.
void TCustomMyDumpProcessor::DumpTables(const std::string& query) {
    FRow.clear();
    FRow.reserve(8193);
    if (!query.empty()) {
        // The table the query reads, from the metadata of the query with "0=1" added.
        db::DataPacket meta = Conn().query(AddWhereCondition(query, "0=1"));
        std::string name;
        for (const auto& f : meta.fields())
            if (!f.orgTable.empty()) {
                name = f.database.empty() || f.database == FDatabase
                           ? QuoteName(f.orgTable)
                           : QuoteName(QuoteIdentifier(f.database) + "." + QuoteIdentifier(f.orgTable));
                break;
            }
        DumpTable(query, name, 0, 1, IsViewTable(name));
        return;
    }
    std::vector<TEntry> entries;
    if (!FOwner->TableNameList().empty()) {
        for (size_t i = 0; i < FOwner->TableNameList().size(); ++i) {
            TEntry e;
            e.name = NormalizeName(i);
            entries.push_back(std::move(e));
        }
    } else {
        LoadTableTypes(FDatabase);
        for (const auto& [n, view] : FTableTypes) entries.push_back(TEntry{QuoteName(n), view});
    }
    // Whether each entry is a view is worked out again here, so a listed name is sorted correctly
    // whichever way it was given.
    for (auto& e : entries) e.isView = IsViewTable(e.name);
    std::vector<const TEntry*> tables, views;
    for (const auto& e : entries) (e.isView ? views : tables).push_back(&e);
    // All tables are dumped before any view, so on restore a view's CREATE finds the tables it
    // reads. Object numbers here start at 0.
    if (FBackupTables || FBackupData) {
        const int n = static_cast<int>(tables.size());
        for (int i = 0; i < n; ++i) {
            DoBackupProgress(tables[i]->name, i, n, 0);
            DumpTable({}, tables[i]->name, i, n, false);
        }
    }
    if (FBackupViews) {
        const int n = static_cast<int>(views.size());
        for (int i = 0; i < n; ++i) {
            DoBackupProgress(views[i]->name, i, n, 0);
            DumpTable({}, views[i]->name, i, n, true);
        }
    }
    FTableTypesLoaded = false;
}

// Reads each column's name, type, Extra and Collation. An Extra containing generated, virtual,
// persistent or stored marks a column that is left out of the SELECT and the INSERTs, and a type
// starting with "float" marks a FLOAT column. The set is the collation's prefix before its first
// '_', e.g. latin1_swedish_ci gives latin1. When it differs from the dump's set the column travels
// as raw bytes; a binary or empty collation gives none.
std::vector<TCustomMyDumpProcessor::TColumn> TCustomMyDumpProcessor::Columns(const std::string& tableName) {
    std::vector<TColumn> cols;
    db::DataPacket p = Conn().query("SHOW FULL COLUMNS FROM " + tableName);
    int fi = p.fieldIndex("Field"), ti = p.fieldIndex("Type"), ei = p.fieldIndex("Extra"),
        ci = p.fieldIndex("Collation");
    for (size_t r = 0; r < p.rowCount(); ++r) {
        TColumn c;
        c.name = std::string(p.value(r, static_cast<size_t>(fi)).value_or(""));
        std::string type = Lower(std::string(p.value(r, static_cast<size_t>(ti)).value_or("")));
        std::string extra = Lower(std::string(p.value(r, static_cast<size_t>(ei)).value_or("")));
        c.generated = extra.find("generated") != std::string::npos ||
                      extra.find("virtual") != std::string::npos ||
                      extra.find("persistent") != std::string::npos ||
                      extra.find("stored") != std::string::npos;
        c.invisible = extra.find("invisible") != std::string::npos;
        c.isFloat = type.rfind("float", 0) == 0;
        auto coll = ci >= 0 ? p.value(r, static_cast<size_t>(ci)) : db::ValueView();
        if (coll && !coll->empty() && *coll != "binary") {
            std::string cs(coll->substr(0, coll->find('_')));
            // A text column in another set than the dump's travels as its own bytes.
            if (!SameText(cs, FCharset)) c.ownCharset = Lower(cs);
        }
        cols.push_back(std::move(c));
    }
    return cols;
}

// Combines the insert type with the delayed flag; an insert type outside the enum's values reaches
// the throw after the switch.
std::string TCustomMyDumpProcessor::InsertVerb() const {
    switch (FInsertType) {
    case _itInsert: return FUseDelayedIns ? "INSERT DELAYED INTO " : "INSERT INTO ";
    case _itInsertIgnore: return FUseDelayedIns ? "INSERT DELAYED IGNORE INTO " : "INSERT IGNORE INTO ";
    case _itReplaceInto: return FUseDelayedIns ? "REPLACE DELAYED INTO " : "REPLACE INTO ";
    }
    throw EDumpAssertion("InsertType");
}

// The checks run in order, so the first that applies wins. NULL comes first. A column with its own
// set is written as an introducer over hex, e.g. _latin1 followed by the hex of its bytes; its
// SELECT read the column AS BINARY. BIT and GEOMETRY values are always hex. Binary values are hex
// when HexBlob is on or the output is Unicode, where raw bytes would not survive the conversion.
// The remaining cases are integers, decimals, floats, dates and escaped text.
void TCustomMyDumpProcessor::AppendFieldValue(std::string& out, const db::FieldInfo& field,
                                              db::ValueView value, const TColumn* column) const {
    if (!value) {
        out += "NULL";
        return;
    }
    const std::string_view v = *value;
    const int type = field.type;
    const bool floatColumn = column && column->isFloat;
    if (column && !column->ownCharset.empty()) {
        out += '_';
        out += column->ownCharset;
        out += ' ';
        AppendHex(out, v);
        return;
    }
    if (type == db::kTypeBit || type == db::kTypeGeometry) {
        AppendHex(out, v);
        return;
    }
    if (field.isBinary() && (FHexBlob || FEncoding == TEncoding::Utf16LE || FUseUnicode)) {
        AppendHex(out, v);
        return;
    }
    if (IsNumericType(type)) {
        out += v;
        return;
    }
    if (type == db::kTypeFloat || type == db::kTypeDouble || floatColumn) {
        if (!AppendExactDouble(out, v)) out += v;
        return;
    }
    if (IsTemporalType(type)) {
        out += '\'';
        out += v;
        out += '\'';
        return;
    }
    FLiterals.AppendEscapedStr(out, v.data(), v.size());
}

// Reads information_schema's row estimate, scoped to DATABASE() when the name has no database
// part. A NULL value, such as a view's, or unparseable text gives 0. A database error gives 0 as
// well, unless the link is lost, in which case it is rethrown.
uint64_t TCustomMyDumpProcessor::EstimatedRows(const std::string& tableName) {
    std::string database, object;
    SplitName(tableName, database, object);
    try {
        db::DataPacket p = Conn().query("SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                                        (database.empty() ? std::string("DATABASE()") : TextLiteral(database)) +
                                        " AND TABLE_NAME = " + TextLiteral(object));
        if (p.rowCount() && p.value(0, 0)) {
            const std::string v(*p.value(0, 0));
            uint64_t n = 0;
            if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) return n;
        }
    } catch (const db::Error& e) {
        if (e.lostLink()) throw;
    }
    return 0;
}

// Structure is written only for a named object whose kind (table or view) is being backed up.
// Views are read in their own session, tables plainly. The CREATE text is column 1 of the first
// row, rewritten by QualifiedName for another database.
void TCustomMyDumpProcessor::DumpTable(const std::string& query, const std::string& tableName,
                                       int objectNum, int objectCount, bool isView) {
    db::Connection& c = Conn();
    const TBaseDumpOptions& opt = FOwner->Options();
    std::string name = tableName;
    if (!tableName.empty() && ((FBackupTables && !isView) || (FBackupViews && isView))) {
        BeginStructure();
        TObjectSession session;
        db::DataPacket p = isView ? ShowCreateInOwnSession("SHOW CREATE VIEW " + tableName, session)
                                  : c.query("SHOW CREATE TABLE " + tableName);
        std::string create = p.rowCount() && p.fieldCount() > 1 ? std::string(p.value(0, 1).value_or("")) : std::string();
        name = QualifiedName(tableName, &create);
        WriteComment("-- Table structure for table " + name);
        if (opt.AddDrop) AddLine((isView ? "DROP VIEW IF EXISTS " : "DROP TABLE IF EXISTS ") + name + ";");
        BeginObjectSession(session);
        AddStructureText(create + ";");
        EndObjectSession(session);
        AddLine("");
        EndStructure();
        DoBackupProgress(tableName, objectNum, objectCount, 0);
    } else {
        name = QualifiedName(tableName, nullptr);
    }
    // Views have no rows of their own to dump.
    if (isView || !FBackupData) return;

    // The data part is written and read in the data's set, its table name too.
    name = NameInDataCharset(name);
    WriteComment("-- Dumping data for table " + name);
    // A table is truncated only when its structure was not written, since a dumped structure
    // already drops and recreates it empty.
    const bool truncate = opt.AddDrop && !FBackupTables && !name.empty();
    if (truncate) AddLine("TRUNCATE TABLE " + name + ";");

    uint64_t rowCount = 0;
    std::vector<TColumn> cols;
    std::string select;
    if (query.empty()) {
        // The server's estimate of the rows serves the progress alone: counting them would read
        // the whole table once more before its rows are read. Whether the table has rows at all
        // is told by the first row of the SELECT below.
        rowCount = EstimatedRows(tableName);
        // Generated columns are skipped. FLOAT columns are cast to DOUBLE so AppendExactDouble
        // gets every bit, and own-set columns are cast to BINARY to get their raw bytes. For
        // example columns a (int), f (float) and g (generated) give SELECT `a`, CAST(`f` AS
        // DOUBLE) AS `f` FROM the table. A table with no listed columns gets *.
        cols = Columns(name);
        select = "SELECT ";
        bool first = true;
        for (const auto& col : cols) {
            if (col.generated) continue;
            if (!first) select += ", ";
            first = false;
            const std::string q = QuoteIdentifier(col.name);
            if (col.isFloat) select += "CAST(" + q + " AS DOUBLE) AS " + q;
            else if (!col.ownCharset.empty()) select += "CAST(" + q + " AS BINARY) AS " + q;
            else select += q;
        }
        if (first) select += "*";
        select += " FROM " + name;
    } else {
        // For a query the exact count is taken through a subquery; stoull throws when the value is
        // not a number.
        db::DataPacket p = c.query("SELECT COUNT(*) FROM (" + query + ") AS `q`");
        rowCount = p.rowCount() && p.value(0, 0) ? std::stoull(std::string(*p.value(0, 0))) : 0;
        select = query;
    }
    DoBackupProgress(tableName, objectNum, objectCount, 0);

    db::StreamingResult rs = c.openStreaming(select);
    std::vector<db::ValueView> row;
    // The first fetch decides whether a table has any rows; a query dump writes its lock and key
    // lines even when it returns none.
    bool more = rs.next(row);
    if (!query.empty() || more) {
        // LOCK TABLES is only written when delayed inserts are off.
        const bool lock = FAddLock && !FUseDelayedIns;
        if (lock) AddLine("LOCK TABLES " + name + " WRITE;");
        if (FDisableKeys) AddLine("/*!40000 ALTER TABLE " + name + " DISABLE KEYS */;");

        // A table with generated or invisible columns gets its INSERTs with the column list: a
        // column-less INSERT means every visible column, nothing more, nothing less.
        bool namedColumns = false;
        for (const auto& col : cols) namedColumns |= col.generated || col.invisible;
        // The non-generated columns follow the SELECT's column order, so field i maps to colOf[i];
        // a query dump has no columns, so it gets nullptr.
        std::vector<const TColumn*> colOf;
        for (const auto& col : cols)
            if (!col.generated) colOf.push_back(&col);

        const auto& fields = rs.fields();
        std::string head = InsertVerb() + name;
        if (opt.CompleteInsert || !query.empty() || namedColumns) {
            head += "(";
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i) head += ", ";
                head += QuoteName(fields[i].name);
            }
            head += ")";
        }
        head += " VALUES";

        uint64_t recNo = 0;
        uint64_t length = 0;
        bool statementOpen = false;
        // The estimate can be 0 or wrong, so percent is capped at 99 until the loop ends. For
        // example an estimate of 200 gives 25 at row 50, and an estimate of 10 reaches 99 at row
        // 10. The 100 is reported only after the last row.
        const uint64_t total = query.empty() ? rowCount : std::max<uint64_t>(rowCount, 1);
        while (more) {
            ++recNo;
            int percent = static_cast<int>(std::min<uint64_t>(recNo * 100 / std::max<uint64_t>(total, 1), 99));
            FRow.clear();
            FRow += " (";
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i) FRow += ',';
                AppendFieldValue(FRow, fields[i], row[i], i < colOf.size() ? colOf[i] : nullptr);
            }
            FRow += ')';
            // Extended syntax opens a statement with the head line and counts its size plus CRLF.
            // The next row is fetched first, so the last row ends with ';'. A statement also ends
            // once its length passes FInsertBatchSize minus twice this row's size. For example,
            // with 64 KiB, a 30-byte head and 100-byte rows, the 641st row ends it.
            if (FUseExtSyntax) {
                if (!statementOpen) {
                    // With a commit batch size, each extended statement gets its own BEGIN and
                    // COMMIT, whatever its row count.
                    if (FCommitBatchSize > 0) AddLine("BEGIN;");
                    AddLine(head);
                    length = head.size() + 2;
                    statementOpen = true;
                }
                more = rs.next(row);
                length += FRow.size() + 2;
                const bool end = !more || static_cast<int64_t>(length) >
                                              static_cast<int64_t>(FInsertBatchSize) - 2 * static_cast<int64_t>(FRow.size());
                FRow += end ? ';' : ',';
                if (end) statementOpen = false;
                AddAnsiLine(FRow);
                if (end && FCommitBatchSize > 0) AddLine("COMMIT;");
            } else {
                // With batch size N, BEGIN comes before rows 1, N+1 and so on, and COMMIT after
                // every Nth row and after the last. For example N=100 and 250 rows give commits
                // after rows 100, 200 and 250.
                const bool batchStart = FCommitBatchSize > 0 && (recNo - 1) % static_cast<uint64_t>(FCommitBatchSize) == 0;
                if (batchStart) AddLine("BEGIN;");
                FRow.insert(0, head);
                FRow += ';';
                AddAnsiLine(FRow);
                more = rs.next(row);
                if (FCommitBatchSize > 0 && (recNo % static_cast<uint64_t>(FCommitBatchSize) == 0 || !more))
                    AddLine("COMMIT;");
            }
            DoBackupProgress(tableName, objectNum, objectCount, percent);
        }
        // Keys are enabled and the tables unlocked in the reverse of the order they were set.
        if (FDisableKeys) AddLine("/*!40000 ALTER TABLE " + name + " ENABLE KEYS */;");
        if (lock) AddLine("UNLOCK TABLES;");
        AddLine("");
    } else if (truncate) {
        AddLine("");
    }
    DoBackupProgress(tableName, objectNum, objectCount, 100);
}

// Routines are listed by name, then by type descending, so a procedure comes before a function of
// the same name. When a list of stored procedures is set, only names matching it are dumped, but
// progress counts over the full list. An empty text from SHOW CREATE raises an error instead of
// writing an empty routine.
void TCustomMyDumpProcessor::DumpStoredProcs() {
    db::Connection& c = Conn();
    BeginStructure();
    // Every routine with its type: a procedure and a function may share a name.
    db::DataPacket list = c.query(
        "SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " +
        TextLiteral(FDatabase) + " ORDER BY ROUTINE_NAME, ROUTINE_TYPE DESC");
    const int n = static_cast<int>(list.rowCount());
    for (int i = 0; i < n; ++i) {
        const std::string bare(list.value(static_cast<size_t>(i), 0).value_or(""));
        const std::string type(list.value(static_cast<size_t>(i), 1).value_or(""));
        if (!FOwner->FStoredProcs.empty()) {
            bool listed = false;
            for (const auto& s : FOwner->FStoredProcs) listed |= SameText(s, bare);
            if (!listed) continue;
        }
        const std::string name = QuoteName(bare);
        DoBackupProgress(name, i, n, 0);
        TObjectSession session;
        db::DataPacket p = ShowCreateInOwnSession("SHOW CREATE " + type + " " + QuoteIdentifier(bare), session);
        std::string text = p.rowCount() && p.fieldCount() > 2 ? std::string(p.value(0, 2).value_or("")) : "";
        if (text.empty())
            throw db::Error("The text of " + type + " " + name + " could not be read (missing privilege?)");
        WriteComment("-- StoredProc " + name);
        // The routine is made under its own SQL mode, as it was.
        const std::string mode(p.value(0, 1).value_or(""));
        BeginObjectSession(session);
        AddLine("/*!50003 SET @OLD_ROUTINE_SQL_MODE=@@SQL_MODE, SQL_MODE=" + TextLiteral(mode) + " */;");
        // The $$ delimiter keeps the semicolons inside the routine body from splitting the
        // statement when the script is run; the script switches back to ';' afterwards.
        AddLine("DELIMITER $$");
        if (FOwner->Options().AddDrop) AddLine("DROP " + type + " IF EXISTS " + name + " $$");
        AddStructureText(text + " $$");
        AddLine("DELIMITER ;");
        AddLine("/*!50003 SET SQL_MODE=@OLD_ROUTINE_SQL_MODE */;");
        EndObjectSession(session);
        AddLine("");
        AddLine("");
    }
    EndStructure();
}

// One SHOW CREATE TRIGGER per trigger, and no rows means nothing is written. The SQL mode is taken
// from the first row. A trigger is dropped first only when tables are not backed up, since a
// recreated table has no triggers. Each text ends with the $$ delimiter.
void TCustomMyDumpProcessor::DumpTriggerBlock(const std::string& database, const std::string& triggerName) {
    TObjectSession session;
    db::DataPacket p = ShowCreateInOwnSession("SHOW CREATE TRIGGER " +
                                                  (database.empty() ? std::string() : QuoteIdentifier(database) + ".") +
                                                  QuoteIdentifier(triggerName),
                                              session);
    if (p.rowCount() == 0) return;
    // The trigger is made under its own session and SQL mode, as it was.
    BeginObjectSession(session);
    AddLine("/*!50003 SET @OLD_TRIGGER_SQL_MODE=@@SQL_MODE, SQL_MODE=" +
            TextLiteral(p.value(0, 1).value_or("")) + " */;");
    AddLine("DELIMITER $$");
    for (size_t r = 0; r < p.rowCount(); ++r) {
        const std::string name(p.value(r, 0).value_or(""));
        WriteComment("-- Trigger " + name);
        if (FOwner->Options().AddDrop && !FBackupTables)
            AddLine("DROP TRIGGER IF EXISTS " + QuoteName(name) + " $$");
        AddStructureText(std::string(p.value(r, 2).value_or("")) + " $$");
        AddLine("");
    }
    AddLine("DELIMITER ;");
    AddLine("/*!50003 SET SQL_MODE=@OLD_TRIGGER_SQL_MODE */;");
    EndObjectSession(session);
    AddLine("");
}

// Without a table list, every trigger of the database is dumped, ordered by table and action order
// so each table's triggers are recreated in their firing order. With a list, each listed table's
// triggers are found by a LIKE on its escaped name.
void TCustomMyDumpProcessor::DumpTriggers() {
    db::Connection& c = Conn();
    BeginStructure();
    if (FOwner->TableNameList().empty()) {
        db::DataPacket list = c.query("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " +
                                      TextLiteral(FDatabase) + " ORDER BY EVENT_OBJECT_TABLE, ACTION_ORDER");
        const int n = static_cast<int>(list.rowCount());
        for (int i = 0; i < n; ++i) {
            const std::string name(list.value(static_cast<size_t>(i), 0).value_or(""));
            DoBackupProgress(name, i, n, 0);
            DumpTriggerBlock({}, name);
        }
    } else {
        const auto& tables = FOwner->TableNameList();
        const int n = static_cast<int>(tables.size());
        for (int i = 0; i < n; ++i) {
            std::string database, table;
            SplitName(NormalizeName(static_cast<size_t>(i)), database, table);
            DoBackupProgress(table, i, n, 0);
            // An exact, escaped pattern: "a_b" must not match "axb".
            db::DataPacket list = c.query("SHOW TRIGGERS" +
                                          (database.empty() ? std::string() : " FROM " + QuoteIdentifier(database)) +
                                          " LIKE " + TextLiteral(db::likeEscape(table)));
            for (size_t r = 0; r < list.rowCount(); ++r)
                DumpTriggerBlock(database, std::string(list.value(r, 0).value_or("")));
        }
    }
    EndStructure();
}

}  // namespace orv::dump
