/*
 * Runs SQL scripts against a database connection, and provides macro expansion, parameter-name
 * scanning and transaction statements. TBaseScript::Execute gets a processor (TDbScript supplies
 * TMyScriptProcessor) and connects the command unless NoPreconnect is set. It then calls
 * ExecuteNext until SplitNextStatement returns false or a break is requested, and sends any
 * buffered text last. Statement text reaches the TScriptCommand through ExecuteSQL, where failures
 * go to OnError unless the error code marks a lost link. BreakExec and the parser release share
 * one recursive mutex, so a break from another thread waits for the running statement.
 */
#include "dump/dbscript.h"

#include <climits>
#include <iostream>
#include <stdexcept>

#include "dump/sqlliterals.h"
#include "platform/db/connection.h"
#include "platform/db/error.h"
#include "platform/os/os.h"

namespace orv::dump {

namespace {

// Shared by Execute, ExecuteSQL and GetProcessor when no connection is set.
[[noreturn]] void NoConnection() { throw std::runtime_error("Connection is not defined"); }

}  // namespace

// Codes after which ExecuteSQL rethrows instead of calling OnError, so the whole run ends on them.
bool IsConnectionLostError(int code) {
    switch (code) {
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2055:  // lost connection (extended)
    case 2020:  // packet larger than the client's limit
    case 1153:  // packet larger than max_allowed_packet
    case db::kErrNotConnected:
    case db::kErrStopped:  // the user stopped the command: the link is given up
        return true;
    default:
        return false;
    }
}

// ---- macros, parameters, transactions ----------------------------------------------------

namespace {

// Bytes at or above 0x80 count as name starts, so a UTF-8 name with non-ASCII letters can follow
// '&' or ':'.
bool IsNameStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

// Calls f(code, text) for every token of the text, blanks and comments included.
template <typename F>
void ForEachToken(const std::string& sql, F&& f) {
    // Blanks are kept and case is left alone, so appending every lexeme in order rebuilds the
    // text, which Expand relies on.
    TMyParser p(sql, TEncoding::Utf8);
    p.OmitBlank = false;
    p.Uppered = false;
    p.QuotedString = true;
    p.AdvancedStringParsing = true;
    std::string lex;
    for (int code = p.GetNext(lex); code != lcEnd; code = p.GetNext(lex)) f(code, lex);
}

}  // namespace

// A macro with a matching name (by db::sameName) gets the new value and keeps its Active flag; a
// new one starts active.
TMacro& TMacros::Add(const std::string& name, const std::string& value) {
    if (TMacro* m = FindMacro(name)) {
        m->Value = value;
        return *m;
    }
    FItems.push_back(TMacro{name, value, true});
    return FItems.back();
}

TMacro* TMacros::FindMacro(std::string_view name) {
    for (auto& m : FItems)
        if (db::sameName(m.Name, name)) return &m;
    return nullptr;
}

TMacro& TMacros::MacroByName(std::string_view name) {
    if (TMacro* m = FindMacro(name)) return *m;
    throw std::runtime_error("Macro " + std::string(name) + " not found");
}

// Replaces '&name' with the value of an active macro; the name must be the token right after a
// separate '&' token, so a blank, comment or string after '&' leaves it as written. Example: with
// macro T = users, 'SELECT * FROM &T' becomes 'SELECT * FROM users'; an unknown or inactive T
// leaves '&T'.
std::string TMacros::Expand(const std::string& sql) const {
    std::string out;
    out.reserve(sql.size());
    bool amp = false;
    ForEachToken(sql, [&](int code, const std::string& lex) {
        if (amp) {
            amp = false;
            if (code != lcBlank && code != lcComment && code != lcString && !lex.empty() &&
                IsNameStart(static_cast<unsigned char>(lex[0]))) {
                for (const auto& m : FItems)
                    if (m.Active && db::sameName(m.Name, lex)) {
                        // The '&' was appended with the previous token, so it is the last
                        // character of out.
                        out.pop_back();  // the "&"
                        out += m.Value;
                        return;
                    }
            }
        }
        if (lex == "&") amp = true;
        out += lex;
    });
    return out;
}

// Collects ':name' parameter names in first-seen order without duplicates; digits may start a
// name, so ':1' counts. Example: ':x AND :y OR :x' gives x, y, while 'a::int' gives nothing.
std::vector<std::string> ScanParamNames(const std::string& sql) {
    std::vector<std::string> names;
    bool colon = false;
    std::string prev;
    ForEachToken(sql, [&](int code, const std::string& lex) {
        if (colon && code != lcBlank && code != lcComment && code != lcString && !lex.empty() &&
            (IsNameStart(static_cast<unsigned char>(lex[0])) || (lex[0] >= '0' && lex[0] <= '9'))) {
            bool seen = false;
            for (const auto& n : names) seen |= db::sameName(n, lex);
            if (!seen) names.push_back(lex);
        }
        // ":=" and "::" are operators, not markers.
        colon = lex == ":" && prev != ":";
        prev = lex;
    });
    return names;
}

// Opens a closed link first; Commit and Rollback do not, and FActive changes only after the server
// statement succeeds.
void TDbTransaction::StartTransaction() {
    if (!FConnection) throw std::runtime_error("Connection is not defined");
    if (!FConnection->connected()) FConnection->open();
    FConnection->execute("START TRANSACTION");
    FActive = true;
}

void TDbTransaction::Commit() {
    if (!FConnection) throw std::runtime_error("Connection is not defined");
    FConnection->execute("COMMIT");
    FActive = false;
}

void TDbTransaction::Rollback() {
    if (!FConnection) throw std::runtime_error("Connection is not defined");
    FConnection->execute("ROLLBACK");
    FActive = false;
}

// The TDbScript's own connection wins; otherwise the Transaction's, or null.
db::Connection* TBaseScriptUtils::UsedConnection(const TBaseScript* script) {
    if (auto* d = dynamic_cast<const TDbScript*>(script); d && d->Connection()) return d->Connection();
    return script->Transaction ? script->Transaction->Connection() : nullptr;
}

// ---- TBaseStatement ---------------------------------------------------------------------

std::string TBaseStatement::SQL() const {
    // Offsets that are negative, reversed or past the end of the current text give an empty
    // statement instead of throwing.
    const std::string& text = Script->FSQL;
    if (StartByte < 0 || EndByte < StartByte || static_cast<size_t>(EndByte) > text.size())
        return {};
    return text.substr(static_cast<size_t>(StartByte), static_cast<size_t>(EndByte - StartByte));
}

// Built once on first use: each name in the statement takes the script's value and kind, or null
// when the script has none. Later edits stay with this statement.
db::Params& TBaseStatement::Params() {
    if (!FParams) {
        FParams = std::make_unique<db::Params>();
        for (const auto& name : ScanParamNames(SQL())) {
            const db::Param* p = Script->FParams.find(name);
            if (p) FParams->set(name, p->value, p->kind);
            else FParams->setNull(name);
        }
    }
    return *FParams;
}

// Without statement parameters the runner's own values are used as they are.
void TBaseStatement::Execute() {
    Script->CheckProcessor();
    bool omit = Omit, stop = false;
    if (!FParams) {
        Script->FProcessor->ExecuteStatement(SQL(), StatementType, omit, stop, nullptr);
        return;
    }
    // The statement's parameter values go into the runner's for this one run.
    db::Params saved = Script->FParams;
    for (const auto& [name, p] : FParams->items()) Script->FParams.set(name, p.value, p.kind);
    try {
        Script->FProcessor->ExecuteStatement(SQL(), StatementType, omit, stop, nullptr);
    } catch (...) {
        Script->FParams = std::move(saved);
        throw;
    }
    Script->FParams = std::move(saved);
}

// ---- TBaseScript ------------------------------------------------------------------------

TBaseScript::TBaseScript() = default;

TBaseScript::~TBaseScript() = default;

void TBaseScript::SetSQL(const std::string& text) {
    // Equal text keeps the parsed statements and the running position.
    if (text == FSQL) return;
    FSQL = text;
    SQLChanged();
}

void TBaseScript::AssignTo(TBaseScript& dest) const {
    dest.SetSQL(FSQL);
    dest.Debug = Debug;
    dest.Macros = Macros;
    dest.SetDelimiter(FDelimiter);
}

void TBaseScript::SQLChanged() {
    // Any change breaks a running execution and drops the statement list, so Statements() parses
    // again.
    BreakExec();
    FStatements.reset();
    FSQLActual = true;
}

void TBaseScript::SetDelimiter(const std::string& d) {
    FDelimiter = d;
    if (FProcessor) FProcessor->SetDelimiter(d);
}

std::unique_ptr<TBaseScriptProcessor> TBaseScript::GetProcessor() {
    throw std::runtime_error("The TBaseScript.GetProcessorClass function must be overriden");
}

const char* TBaseScript::ProcessorClassName() const { return ""; }

std::unique_ptr<TScriptCommand> TBaseScript::CreateCommand() { return nullptr; }

TScriptCommand* TBaseScript::UsedCommand() {
    if (!FCommand) FCommand = CreateCommand();
    return FCommand.get();
}

void TBaseScript::SetProcessor(std::unique_ptr<TBaseScriptProcessor> p) {
    if (p.get() == FProcessor.get()) return;
    FProcessor = std::move(p);
}

void TBaseScript::CheckProcessor() {
    if (!FProcessor) SetProcessor(GetProcessor());
}

void TBaseScript::OpenStream(TStream* stream) {
    // One stream at a time; ExecuteStream detaches it on every path.
    if (FStream) throw std::runtime_error("A stream is already attached to the script");
    FStream = stream;
}

void TBaseScript::CloseStream() {
    // Same lock as BreakExec, so the parser is not freed while a break is being handled.
    std::lock_guard<std::recursive_mutex> lock(FcsBreakMultiThread);
    if (FProcessor) FProcessor->FreeParser();
    FStream = nullptr;
}

void TBaseScript::Execute() {
    FBreakExecution = false;
    CheckProcessor();
    // While Statements() collects statements nothing is sent, so no command or connection is
    // needed.
    const bool populating = FProcessor->StatementsPopulating();
    TScriptCommand* cmd = nullptr;
    if (!populating) {
        cmd = UsedCommand();
        if (!cmd || !cmd->HasConnection()) NoConnection();
        if (!NoPreconnect) cmd->Connect();
    }
    FAllowOptimization = true;
    FRowsAffected = 0;
    FProcessor->SetDelimiter(FDelimiter);
    FProcessor->SetCurrentStatementIdx(-1);
    // Runs on success and on failure: frees the parser and disconnects what was connected above.
    auto cleanup = [&] {
        FAllowOptimization = false;
        {
            std::lock_guard<std::recursive_mutex> lock(FcsBreakMultiThread);
            if (FProcessor) FProcessor->FreeParser();
        }
        if (cmd && !NoPreconnect) cmd->Disconnect();
    };
    try {
        while (!FBreakExecution && ExecuteNext()) {
        }
        // Text left in the buffer is sent only when the run was not broken.
        if (!FBreakExecution) {
            bool stop = false;
            FlushBuffer(stop);
        }
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

bool TBaseScript::ExecuteNext() {
    CheckProcessor();
    // False ends the loop in Execute.
    return FProcessor->SplitNextStatement();
}

void TBaseScript::ExecuteStream(TStream* stream) {
    OpenStream(stream);
    try {
        Execute();
    } catch (...) {
        CloseStream();
        throw;
    }
    CloseStream();
}

void TBaseScript::ExecuteFile(const std::string& fileName) {
    // The file closes when this returns, after ExecuteStream has detached it.
    TFileStream file(fileName, TFileStream::fmOpenRead);
    ExecuteStream(&file);
}

// The flag is set before taking the lock, so a loop on another thread sees it at its next check.
void TBaseScript::BreakExec() {
    FBreakExecution = true;
    std::lock_guard<std::recursive_mutex> lock(FcsBreakMultiThread);
    // Another thread waits above until the running statement is done. On the runner's own
    // thread (a handler inside the statement) the lexer is still in use: the split frees it
    // when the statement returns.
    if (FSplitDepth > 0) {
        FBreakPending = true;
        return;
    }
    FinishBreak();
}

// Resets the position fields so the next Execute starts from the beginning.
void TBaseScript::FinishBreak() {
    FBreakPending = false;
    if (FProcessor) FProcessor->FreeParser();
    FStmtOffset = 0;
    FStartPos = 0;
    FStartLine = 0;
    FEndPos = 0;
    FEndLine = 0;
}

// Filled by a run of Execute with the processor in populating mode; the mode is switched off on
// both paths.
std::vector<std::unique_ptr<TBaseStatement>>& TBaseScript::Statements() {
    if (!FStatements) {
        CheckProcessor();
        FStatements = std::make_unique<std::vector<std::unique_ptr<TBaseStatement>>>();
        FProcessor->SetStatementsPopulating(true);
        try {
            Execute();
        } catch (...) {
            FProcessor->SetStatementsPopulating(false);
            throw;
        }
        FProcessor->SetStatementsPopulating(false);
    }
    return *FStatements;
}

void TBaseScript::ExecuteSQL(const std::string& sql, bool& stop) {
    stop = false;
    TScriptCommand* cmd = UsedCommand();
    if (!cmd || !cmd->HasConnection()) NoConnection();
    if (OnExecute) OnExecute(this);
    cmd->Debug = Debug;
    cmd->AutoCommit = AutoCommit;
    try {
        // Parameters are passed only when ScanParams is on and some exist. A negative count, or
        // one above INT32_MAX, is not added to FRowsAffected.
        int64_t n = ScanParams && !FParams.empty() ? cmd->Execute(sql, FParams) : cmd->Execute(sql);
        if (n > 0 && n <= INT32_MAX) FRowsAffected += static_cast<int32_t>(n);
    } catch (const EAbort&) {
        throw;
    } catch (const std::exception& e) {
        // A lost connection ends the run: every further statement would fail the same way.
        if (IsConnectionLostError(cmd->ErrorCode(e))) throw;
        HandleStatementError(e, std::current_exception(), sql, stop);
    }
}

void TBaseScript::HandleStatementError(const std::exception& e, std::exception_ptr error,
                                       const std::string& sql, bool& stop) {
    // Without a handler the action stays eaException: the error is displayed and the run goes on.
    // eaAbort stops only through stop, and eaFail rethrows the original exception.
    UpdateErrorOffset();
    TErrorAction action = eaException;
    if (OnError) OnError(this, e, TrimBlanks(sql), action);
    switch (action) {
    case eaAbort:
        stop = true;
        return;
    case eaFail:
        std::rethrow_exception(error);
    case eaException:
        os::showError(e.what());
        return;
    case eaContinue:
        return;
    }
}

void TBaseScript::FlushBuffer(bool& stop) {
    stop = false;
    if (FBuffer.empty()) return;
    std::string sql;
    // Swapped out before running, so the buffer is empty even when ExecuteSQL throws.
    sql.swap(FBuffer);
    ExecuteSQL(sql, stop);
}

// ---- TDbScript --------------------------------------------------------------------------

namespace {

// The command of a TDbScript: sends each statement as it was read.
class TDbSQL : public TScriptCommand {
public:
    // Keeps the address of the script's pointer, so a later TDbScript::SetConnection reaches a
    // command that already exists.
    explicit TDbSQL(db::Connection* const* connection) : FConnection(connection) {}
    bool HasConnection() const override { return *FConnection != nullptr; }
    void Connect() override {
        if (!(*FConnection)->connected()) (*FConnection)->open();
    }
    int64_t Execute(const std::string& sql) override {
        if (Debug) std::clog << sql << std::endl;
        uint64_t n = (*FConnection)->execute(sql);
        // UINT64_MAX from execute is reported as 0 rows.
        return n == UINT64_MAX ? 0 : static_cast<int64_t>(n);
    }
    int64_t Execute(const std::string& sql, const db::Params& params) override {
        if (Debug) std::clog << sql << std::endl;
        uint64_t n = (*FConnection)->execute(sql, params);
        return n == UINT64_MAX ? 0 : static_cast<int64_t>(n);
    }
    int ErrorCode(const std::exception& e) const override {
        // Only db::Error carries a code; any other exception gives 0.
        if (auto* d = dynamic_cast<const db::Error*>(&e)) return d->code();
        return 0;
    }

private:
    db::Connection* const* FConnection;
};

}  // namespace

void TDbScript::SetConnection(db::Connection* connection) { FConnection = connection; }

void TDbScript::AssignTo(TBaseScript& dest) const {
    // The connection and specific options are copied only into another TDbScript; the base fields
    // are copied for any target.
    if (auto* d = dynamic_cast<TDbScript*>(&dest)) {
        d->SetConnection(FConnection);
        d->SpecificOptions = SpecificOptions;
    }
    TBaseScript::AssignTo(dest);
}

std::unique_ptr<TScriptCommand> TDbScript::CreateCommand() {
    return std::make_unique<TDbSQL>(&FConnection);
}

std::unique_ptr<TBaseScriptProcessor> TDbScript::GetProcessor() {
    // Fails before a processor is made when no connection is set.
    if (!FConnection) NoConnection();
    return std::make_unique<TMyScriptProcessor>(this);
}

}  // namespace orv::dump
