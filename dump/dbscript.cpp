#include "dump/dbscript.h"

#include <climits>
#include <stdexcept>

#include "platform/db/connection.h"
#include "platform/db/error.h"
#include "platform/os/os.h"

namespace orv::dump {

namespace {

std::string TrimControl(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

[[noreturn]] void NoConnection() { throw std::runtime_error("Connection is not defined"); }

}  // namespace

bool IsConnectionLostError(int code) {
    switch (code) {
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
    case 2055:  // lost connection (extended)
    case 2020:  // packet larger than the client's limit
    case 1153:  // packet larger than max_allowed_packet
    case db::kErrNotConnected:
        return true;
    default:
        return false;
    }
}

// ---- TBaseStatement ---------------------------------------------------------------------

std::string TBaseStatement::SQL() const {
    const std::string& text = Script->FSQL;
    if (StartByte < 0 || EndByte < StartByte || static_cast<size_t>(EndByte) > text.size())
        return {};
    return text.substr(static_cast<size_t>(StartByte), static_cast<size_t>(EndByte - StartByte));
}

void TBaseStatement::Execute() {
    Script->CheckProcessor();
    bool omit = Omit, stop = false;
    Script->FProcessor->ExecuteStatement(SQL(), StatementType, omit, stop, nullptr);
}

// ---- TBaseScript ------------------------------------------------------------------------

TBaseScript::TBaseScript() = default;

TBaseScript::~TBaseScript() = default;

void TBaseScript::SetSQL(const std::string& text) {
    if (text == FSQL) return;
    FSQL = text;
    SQLChanged();
}

void TBaseScript::AssignTo(TBaseScript& dest) const {
    dest.SetSQL(FSQL);
    dest.Debug = Debug;
    dest.SetDelimiter(FDelimiter);
}

void TBaseScript::SQLChanged() {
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
    if (FStream) throw std::runtime_error("A stream is already attached to the script");
    FStream = stream;
}

void TBaseScript::CloseStream() {
    std::lock_guard<std::recursive_mutex> lock(FcsBreakMultiThread);
    if (FProcessor) FProcessor->FreeParser();
    FStream = nullptr;
}

void TBaseScript::Execute() {
    FBreakExecution = false;
    CheckProcessor();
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
    TFileStream file(fileName, TFileStream::fmOpenRead);
    ExecuteStream(&file);
}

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

void TBaseScript::FinishBreak() {
    FBreakPending = false;
    if (FProcessor) FProcessor->FreeParser();
    FStmtOffset = 0;
    FStartPos = 0;
    FStartLine = 0;
    FEndPos = 0;
    FEndLine = 0;
}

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
    try {
        int64_t n = cmd->Execute(sql);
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
    UpdateErrorOffset();
    TErrorAction action = eaException;
    if (OnError) OnError(this, e, TrimControl(sql), action);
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
    sql.swap(FBuffer);
    ExecuteSQL(sql, stop);
}

// ---- TDbScript --------------------------------------------------------------------------

namespace {

// The command of a TDbScript: sends each statement as it was read.
class TDbSQL : public TScriptCommand {
public:
    explicit TDbSQL(db::Connection* const* connection) : FConnection(connection) {}
    bool HasConnection() const override { return *FConnection != nullptr; }
    void Connect() override {
        if (!(*FConnection)->connected()) (*FConnection)->open();
    }
    int64_t Execute(const std::string& sql) override {
        uint64_t n = (*FConnection)->execute(sql);
        return n == UINT64_MAX ? 0 : static_cast<int64_t>(n);
    }
    int ErrorCode(const std::exception& e) const override {
        if (auto* d = dynamic_cast<const db::Error*>(&e)) return d->code();
        return 0;
    }

private:
    db::Connection* const* FConnection;
};

}  // namespace

void TDbScript::SetConnection(db::Connection* connection) { FConnection = connection; }

void TDbScript::AssignTo(TBaseScript& dest) const {
    if (auto* d = dynamic_cast<TDbScript*>(&dest)) d->SetConnection(FConnection);
    TBaseScript::AssignTo(dest);
}

std::unique_ptr<TScriptCommand> TDbScript::CreateCommand() {
    return std::make_unique<TDbSQL>(&FConnection);
}

std::unique_ptr<TBaseScriptProcessor> TDbScript::GetProcessor() {
    if (!FConnection) NoConnection();
    return std::make_unique<TMyScriptProcessor>(this);
}

}  // namespace orv::dump
