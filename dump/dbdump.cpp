/*
 * Backs up a database through a processor object and restores SQL scripts over the same
 * connection. Backups pick or rebuild the processor in InternalBackup and always bracket the run
 * with BeginConnection and EndConnection. Restores build a script object, open the connection,
 * save the link's character settings in a TLinkCharsetScope and only then let
 * PrepareRestoreConnection change them, so they are put back when the restore ends. Provider
 * options are kept as "name=value" lines in TSpecificOptions and are pushed into the processor
 * whenever a new processor is set or the lines changed since the last push.
 */
#include "dump/dbdump.h"

#include <mysql.h>

#include <cstring>
#include <stdexcept>

#include "dump/sqlliterals.h"
#include "platform/db/connection.h"
#include "platform/db/error.h"

namespace orv::dump {

namespace {

// An option name without the provider prefix.
std::string BareOptionName(std::string_view name) {
    // Strips the prefix only when something follows it and case-insensitively: "MySQL.HexBlob" and
    // "mysql.HexBlob" both give "HexBlob", while "MySQL." alone stays as it is.
    std::string n = TrimBlanks(name);
    if (n.size() > 6 && db::sameName(std::string_view(n).substr(0, 6), "MySQL.")) n.erase(0, 6);
    return n;
}

// Every line, the last one included, ends in CRLF; the buffer is reserved up front from the summed
// lengths plus two per line, and an empty list gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const auto& l : lines) n += l.size() + 2;
    std::string text;
    text.reserve(n);
    for (const auto& l : lines) {
        text += l;
        text += "\r\n";
    }
    return text;
}

// Accepts CR, LF or CRLF as a break, with CRLF counted once, so "a\r\n\nb" gives "a", "", "b"; a
// break at the very end adds no empty line, but a final line without a break is kept.
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

}  // namespace

void SetLinkCharset(db::Connection& connection, const std::string& charset) {
    // Refuses with kErrNotConnected before touching the client library, which needs a live handle.
    if (!connection.handle()) throw db::Error("Not connected", db::kErrNotConnected);
    // A wait on the server like any statement's: a stopped command ends it.
    db::CallScope waiting(*connection.watch());
    // A nonzero result means the server refused the set; the connection reports the failure
    // through raise.
    if (mysql_set_character_set(connection.handle(), charset.c_str()) != 0) connection.raise();
}

TLinkCharsetScope::TLinkCharsetScope(db::Connection& c) : FConn(c) {
    // Saves the four session values in one row, read back by column index 0 to 3 in the
    // destructor, and the client-side set name separately.
    FSaved = c.query("SELECT @@character_set_client, @@character_set_results, @@collation_connection, @@time_zone");
    FClient = c.characterSetName();
}

TLinkCharsetScope::~TLinkCharsetScope() {
    try {
        // A closed link has no session to restore, so nothing is done.
        if (!FConn.connected()) return;
        // The client set goes back first, because setting it also changes the client, results and
        // collation variables; the SET below then overwrites those with the saved values.
        SetLinkCharset(FConn, FClient);
        auto v = [&](size_t i) {
            auto x = FSaved.value(0, i);
            // A saved NULL is written back as NULL rather than as a quoted empty string.
            return x ? "'" + db::escapeString(*x) + "'" : std::string("NULL");
        };
        FConn.execute("SET character_set_client=" + v(0) + ", character_set_results=" + v(1) +
                      ", collation_connection=" + v(2) + ", time_zone=" + v(3));
    } catch (...) {
    }
}

// An empty name, a schema that does not exist or a NULL default all give an empty string, which
// callers read as "leave the link alone".
std::string DatabaseCharset(db::Connection& connection, const std::string& database) {
    if (database.empty()) return {};
    db::DataPacket p = connection.query(
        "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
        db::escapeString(database) + "'");
    if (!p.rowCount() || !p.value(0, 0)) return {};
    return std::string(*p.value(0, 0));
}

const std::vector<TDumpOptionInfo>& MyDumpOptions() {
    // Each entry holds the bare option name, the processor property it sets, whether it is a
    // boolean, and the text used when the option's value is blank.
    static const std::vector<TDumpOptionInfo> options = {
        {"AddLock", prAddLock, true, "False"},
        {"DisableKeys", prDisableKeys, true, "False"},
        {"HexBlob", prHexBlob, true, "False"},
        {"UseExtSyntax", prUseExtSyntax, true, "True"},
        {"UseDelayedIns", prUseDelayedIns, true, "False"},
        {"CommitBatchSize", prCommitBatchSize, false, "0"},
        {"InsertBatchSize", prInsertBatchSize, false, "16"},
        {"InsertType", prInsertType, false, "_itInsert"},
        {"BackupTables", prBackupTables, true, "False"},
        {"BackupViews", prBackupViews, true, "False"},
        {"BackupData", prBackupData, true, "True"},
        {"BackupTriggers", prBackupTriggers, true, "False"},
        {"BackupStoredProcs", prBackupStoredProcs, true, "False"},
        {"WriteBOM", prWriteBOM, true, "True"},
    };
    return options;
}

// ---- TSpecificOptions ---------------------------------------------------------------------

void TSpecificOptions::SetValue(const std::string& name, const std::string& value) {
    // Keys are compared without the provider prefix and case-insensitively, so "MySQL.HexBlob"
    // replaces an existing "hexblob" line; the line is rewritten with the name as given here.
    const std::string bare = BareOptionName(name);
    for (auto& line : FLines) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && db::sameName(BareOptionName(line.substr(0, eq)), bare)) {
            line = name + "=" + value;
            // Marked changed even when the value is the same, so the next connection pushes the
            // options again.
            FChanged = true;
            return;
        }
    }
    FLines.push_back(name + "=" + value);
    FChanged = true;
}

// Returns the first matching line's value; a missing option and an empty value both give an empty
// string.
std::string TSpecificOptions::Value(const std::string& name) const {
    const std::string bare = BareOptionName(name);
    for (const auto& line : FLines) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && db::sameName(BareOptionName(line.substr(0, eq)), bare))
            return line.substr(eq + 1);
    }
    return {};
}

void TSpecificOptions::SetLines(const std::vector<std::string>& lines) {
    FLines = lines;
    FChanged = true;
}

// ---- TBaseDump ----------------------------------------------------------------------------

TBaseDump::TBaseDump() : FOptions(std::make_unique<TBaseDumpOptions>()) {}

TBaseDump::~TBaseDump() = default;

void TBaseDump::SetSQL(const std::vector<std::string>& lines) {
    // Assigns only when the lines differ, skipping a needless copy.
    if (lines != FSQL) FSQL = lines;
}

std::string TBaseDump::NormalizedTableName(size_t i) const {
    const std::string& name = FTables.at(i);
    const bool quote = Options().QuoteNames;
    // at throws for an index outside the table list; a qualified name goes through QuoteName as a
    // whole, and a plain one is quoted when QuoteNames is set or the name needs it.
    if (i < FTableQualified.size() && FTableQualified[i]) return orv::dump::QuoteName(name, quote);
    return quote || NameNeedsQuotes(name) ? QuoteIdentifier(name) : name;
}

std::string TBaseDump::GetTableNames() const {
    throw std::logic_error("The TBaseDump.GetTableNames function must be overriden");
}

void TBaseDump::SetTableNames_(const std::string&) {
    throw std::logic_error("The TBaseDump.SetTableNames procedure must be overriden");
}

std::unique_ptr<TBaseDumpProcessor> TBaseDump::GetProcessorClass() {
    throw std::logic_error("The TBaseDump.GetProcessorClass function must be overriden");
}

const char* TBaseDump::ProcessorClassName() const { return ""; }

void TBaseDump::SetProcessor(std::unique_ptr<TBaseDumpProcessor> processor) {
    if (processor.get() != FProcessor.get()) FProcessor = std::move(processor);
}

std::string TBaseDump::GetHeaderText() { return {}; }

std::unique_ptr<TBaseScript> TBaseDump::CreateScript() { return std::make_unique<TBaseScript>(); }

void TBaseDump::BeginConnection() {
    if (!FConnection) throw std::runtime_error("Connection is not defined");
    if (!FConnection->connected()) FConnection->open();
}

void TBaseDump::AssignTo(TBaseDump& dest) const {
    dest.FTables = FTables;
    dest.FTableQualified = FTableQualified;
    dest.FConnection = FConnection;
    dest.SetSQL(FSQL);
    dest.Debug = Debug;
    dest.FOptions->Assign(*FOptions);
}

void TBaseDump::InternalBackup(const std::string& query) {
    BeginConnection();
    try {
        // The processor is rebuilt when there is none or when the class name it was built for no
        // longer matches ProcessorClassName.
        if (!FProcessor || FProcessorClass != ProcessorClassName()) {
            // Resetting first makes the derived SetProcessor see a new pointer, so TDbDump pushes
            // its provider options into the fresh processor.
            FProcessor.reset();
            SetProcessor(GetProcessorClass());
            FProcessorClass = ProcessorClassName();
        }
        FProcessor->RunBackup(query);
    } catch (...) {
        EndConnection();
        throw;
    }
    EndConnection();
}

void TBaseDump::Backup() {
    FStream = nullptr;
    InternalBackup({});
}

void TBaseDump::BackupToStream(TStream* stream, const std::string& query) {
    FStream = stream;
    try {
        InternalBackup(query);
    } catch (...) {
        // The stream is forgotten on both paths, so the caller's stream is never kept past this
        // call.
        FStream = nullptr;
        throw;
    }
    FStream = nullptr;
}

void TBaseDump::BackupToFile(const std::string& fileName, const std::string& query) {
    TFileStream file(fileName, TFileStream::fmCreate);
    BackupToStream(&file, query);
    file.Close();  // a full disk shows here at the latest
}

void TBaseDump::BackupQuery(const std::string& query) {
    // A blank query is rejected before any table list is touched.
    if (TrimBlanks(query).empty()) throw db::Error("No SQL statement provided");
    std::vector<std::string> tables;
    std::vector<bool> qualified;
    // The table list is moved aside for the run so only the query drives the backup, and swapped
    // back afterwards whether or not the backup throws.
    tables.swap(FTables);
    qualified.swap(FTableQualified);
    try {
        FStream = nullptr;
        InternalBackup(query);
    } catch (...) {
        FTables.swap(tables);
        FTableQualified.swap(qualified);
        throw;
    }
    FTables.swap(tables);
    FTableQualified.swap(qualified);
}

void TBaseDump::RunScriptLines(bool progressEveryStatement) {
    std::unique_ptr<TBaseScript> script = CreateScript();
    script->Debug = Debug;
    const std::string text = JoinLines(FSQL);
    script->SetSQL(text);
    script->OnError = OnError;
    script->AfterExecute = AfterExecute;
    // The connection must be open before the scope below queries its session values.
    BeginConnection();
    TLinkCharsetScope link(*Connection());
    // Runs after the scope has saved the settings, so any character set change it makes is undone
    // when the scope ends.
    PrepareRestoreConnection();
    const double length = static_cast<double>(text.size());
    while (script->ExecuteNext()) {
        // Percent comes from the next statement's start within the joined text: 500 of 2000
        // characters gives 25. Empty text reports 0 only when every statement is asked to report.
        if (OnRestoreProgress && (length > 0 || progressEveryStatement))
            OnRestoreProgress(this, length > 0 ? static_cast<int>(static_cast<double>(script->StartPos()) / length * 100) : 0);
    }
}

void TBaseDump::Restore() {
    // With no lines there is nothing to run and the connection is not opened.
    if (FSQL.empty()) return;
    RunScriptLines(false);
}

void TBaseDump::RestoreFromStream(TStream* stream) {
    std::unique_ptr<TBaseScript> script = CreateScript();
    script->Debug = Debug;
    script->OnError = OnError;
    script->AfterExecute = AfterExecute;
    BeginConnection();
    TLinkCharsetScope link(*Connection());
    PrepareRestoreConnection();
    // Same setup order as RunScriptLines, but the script reads straight from the stream instead of
    // from FSQL.
    TBaseScriptUtils::Open(script.get(), stream);
    try {
        // The size for progress: the bytes after the byte-order mark.
        const int64_t start = stream->GetPosition();
        // Peeks three bytes and seeks back, so the processor still sees the mark itself.
        unsigned char mark[3] = {0, 0, 0};
        const int64_t got = stream->Read(mark, 3);
        stream->SetPosition(start);
        int64_t size = stream->GetSize() - start;
        // A UTF-16LE mark takes 2 bytes off the size and a UTF-8 mark 3.
        if (got >= 2 && mark[0] == 0xFF && mark[1] == 0xFE) size -= 2;
        else if (got == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) size -= 3;
        script->CheckProcessor();
        script->Processor()->Init(stream);
        TEncoding enc = TEncoding::Ansi;
        // For UTF-16LE the size is halved, one unit per two bytes: a 1002-byte file with an FF FE
        // mark counts 1000 bytes, then 500.
        if (script->Processor()->GetEncoding(enc) && enc == TEncoding::Utf16LE) size /= 2;
        int last = -1;
        while (script->ExecuteNext()) {
            if (OnRestoreProgress && size > 0) {
                last = static_cast<int>(static_cast<double>(script->StartPos()) / static_cast<double>(size) * 100);
                OnRestoreProgress(this, last);
            }
        }
        // The closing 100 is sent only when the last statement did not already report it and the
        // script stopped exactly at the end.
        if (OnRestoreProgress && size > 0 && last != 100 && script->StartPos() == size) OnRestoreProgress(this, 100);
    } catch (...) {
        TBaseScriptUtils::Close(script.get());
        throw;
    }
    TBaseScriptUtils::Close(script.get());
}

void TBaseDump::RestoreFromFile(const std::string& fileName) {
    TFileStream file(fileName, TFileStream::fmOpenRead);
    RestoreFromStream(&file);
}

void TBaseDump::RestoreFromFile(const std::string& fileName, TEncoding encoding) {
    std::string data;
    {
        TFileStream file(fileName, TFileStream::fmOpenRead);
        data.resize(static_cast<size_t>(file.GetSize()));
        int64_t got = file.Read(data.data(), static_cast<int64_t>(data.size()));
        // A short read trims the buffer to what was actually read; a failed read leaves it empty.
        data.resize(static_cast<size_t>(got > 0 ? got : 0));
    }
    std::string text;
    if (encoding == TEncoding::Utf16LE) {
        // Skips an FF FE mark, then joins byte pairs low byte first; an odd last byte is dropped.
        size_t from = data.size() >= 2 && data[0] == '\xFF' && data[1] == '\xFE' ? 2 : 0;
        std::u16string w;
        w.reserve((data.size() - from) / 2);
        for (size_t i = from; i + 1 < data.size(); i += 2)
            w += static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                       (static_cast<unsigned char>(data[i + 1]) << 8));
        text = Utf16ToUtf8(w);
    } else if (encoding == TEncoding::Utf8 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        // Only UTF-8 drops its three-byte mark; any other encoding keeps the bytes as they are.
        text = data.substr(3);
    } else {
        text = std::move(data);
    }
    FSQL = SplitLines(text);
    // The file's lines replace FSQL, and every statement reports progress even when the joined
    // text is empty.
    if (!FSQL.empty()) RunScriptLines(true);
}

// ---- TDbDump ------------------------------------------------------------------------------

TDbDump::TDbDump() = default;

std::unique_ptr<TBaseDumpProcessor> TDbDump::GetProcessorClass() {
    // Without a connection no processor is built.
    if (!Connection()) throw db::Error("Connection is not defined");
    return std::make_unique<TCustomMyDumpProcessor>(this);
}

void TDbDump::SetProcessor(std::unique_ptr<TBaseDumpProcessor> processor) {
    const bool changed = processor.get() != Processor();
    TBaseDump::SetProcessor(std::move(processor));
    // Only a genuinely new, non-null processor gets the provider options.
    if (changed && Processor()) PushSpecificOptions();
}

void TDbDump::PushSpecificOptions() {
    // The provider's options belong to its own writer.
    auto* p = dynamic_cast<TCustomMyDumpProcessor*>(Processor());
    if (!p) return;
    for (const auto& o : MyDumpOptions()) {
        // A blank value takes the table's default, so v is never empty below and v[0] is safe.
        std::string v = TrimBlanks(SpecificOptions.Value(o.name));
        if (v.empty()) v = o.defaultValue;
        if (o.isBoolean) {
            // "True" in any case, "1" and "-1" count as true; anything else is false.
            p->SetProp(o.prop, db::sameName(v, "True") || v == "1" || db::sameName(v, "-1"));
        } else if (o.prop == prInsertType) {
            int t = _itInsert;
            // Names are accepted with or without the leading underscore, or as 0, 1, 2:
            // "itReplaceInto", "_itReplaceInto" and "2" give the same value.
            std::string n = v[0] == '_' ? v.substr(1) : v;
            if (db::sameName(n, "itInsert") || n == "0") t = _itInsert;
            else if (db::sameName(n, "itInsertIgnore") || n == "1") t = _itInsertIgnore;
            else if (db::sameName(n, "itReplaceInto") || n == "2") t = _itReplaceInto;
            else throw std::invalid_argument("Invalid value of InsertType: " + v);
            p->SetProp(o.prop, static_cast<int32_t>(t));
        } else {
            // Non-boolean options must be integer text, so "16" passes while "16k" throws naming
            // the option.
            if (!db::isIntegerText(v)) throw std::invalid_argument("Invalid value of " + std::string(o.name) + ": " + v);
            p->SetProp(o.prop, static_cast<int32_t>(std::stol(v)));
        }
    }
}

void TDbDump::BeginConnection() {
    TBaseDump::BeginConnection();
    // Pushes only when the lines changed since the last push and a processor exists; MarkPushed
    // then stops later connections from pushing the same lines again.
    if (SpecificOptions.Changed() && Processor()) {
        PushSpecificOptions();
        SpecificOptions.MarkPushed();
    }
}

void TDbDump::PrepareRestoreConnection() {
    db::Connection& c = *Connection();
    // A link set to Unicode or given an explicit character set is left as configured.
    if (db::sameName(c.option(db::kOptUseUnicode), "True") || !TrimBlanks(c.option(db::kOptCharset)).empty()) return;
    // A link without a set of its own takes the database's, as the backup did.
    std::string cs = DatabaseCharset(c, c.database());
    if (!cs.empty()) SetLinkCharset(c, cs);
}

std::string TDbDump::GetTableNames() const {
    std::string out;
    for (size_t i = 0; i < FTables.size(); ++i) {
        if (i) out += ";";
        const std::string& n = FTables[i];
        // Unlike NormalizedTableName, the QuoteNames option is ignored here: qualified names use
        // QuoteName without forced quotes, and plain ones are quoted only when they need it.
        if (i < FTableQualified.size() && FTableQualified[i]) out += orv::dump::QuoteName(n, false);
        else out += NameNeedsQuotes(n) ? QuoteIdentifier(n) : n;
    }
    return out;
}

void TDbDump::SetTableNames_(const std::string& value) {
    FTables.clear();
    FTableQualified.clear();
    const std::string text = TrimBlanks(value);
    size_t start = 0;
    // Running to i == size flushes the last piece; commas and semicolons both separate, so "db.t1;
    // t2," gives qualified "db.t1" and plain "t2", and empty pieces are skipped.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',' && text[i] != ';') continue;
        std::string piece = TrimBlanks(std::string_view(text).substr(start, i - start));
        start = i + 1;
        if (piece.empty()) continue;
        std::vector<std::string> parts = SplitQualifiedName(piece);
        if (parts.size() >= 2) {
            // Only the first two parts are kept, joined by a dot and marked qualified.
            FTables.push_back(parts[0] + "." + parts[1]);
            FTableQualified.push_back(true);
        } else {
            std::string n = parts.empty() ? UnquoteName(piece) : parts[0];
            if (n.empty()) continue;
            FTables.push_back(n);
            FTableQualified.push_back(false);
        }
    }
}

std::unique_ptr<TBaseScript> TDbDump::CreateScript() {
    auto s = std::make_unique<TDbScript>();
    s->SetConnection(Connection());
    return s;
}

std::string TDbDump::GetHeaderText() {
    db::Connection* c = Connection();
    // The Now hook, when set, replaces the clock, and the version texts, when set, replace what
    // the connection reports, so the header can be fixed.
    std::time_t t = Now ? Now() : std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    // The server version is asked for only on an open connection; otherwise it is left blank.
    const std::string server = !ServerVersionText.empty() ? ServerVersionText : (c && c->connected() ? c->serverVersion() : "");
    const std::string client = !ClientVersionText.empty() ? ClientVersionText : db::Connection::clientVersion();
    std::string h;
    h += "-- OrvDump version: 1.0\r\n";
    h += "-- MySQL server version: " + server + "\r\n";
    h += "-- MySQL client version: " + client + "\r\n";
    h += std::string("-- Script date ") + date + "\r\n";
    h += "-- " + std::string(70, '-') + " \r\n";
    h += "-- Server: " + (c ? c->server() : std::string()) + "\r\n";
    h += "-- Database: " + (c ? c->database() : std::string()) + "\r\n";
    h += "\r\n";
    return h;
}

void TDbDump::AssignTo(TBaseDump& dest) const {
    TBaseDump::AssignTo(dest);
    if (auto* d = dynamic_cast<TDbDump*>(&dest)) {
        // SetLines marks the copy as changed, so its options are pushed into its processor on its
        // next connection.
        d->SpecificOptions.SetLines(SpecificOptions.Lines());
    }
}

}  // namespace orv::dump
