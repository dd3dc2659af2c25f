// Script runner: executes an SQL script (lines of text or a stream) statement by statement on a
// connection, with an error event that decides what follows a failed statement, positions of
// the statement being run, and a break that another thread may request between statements.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dump/scriptprocessor.h"
#include "dump/stream.h"

#include "platform/db/connection.h"

namespace orv::dump {

enum TErrorAction : uint8_t { eaAbort = 0, eaFail = 1, eaException = 2, eaContinue = 3 };

// The silent abort: passes through the runner unchanged, never shown.
class EAbort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

class TBaseScript;

// A macro: "&Name" in a statement stands for Value while the macro is active.
struct TMacro {
    std::string Name;
    std::string Value;
    bool Active = true;
};

// The macro list of a runner. Names compare without regard to ASCII case; "&Name" is replaced
// only outside strings, quoted names and comments, and only when a macro of that name exists.
class TMacros {
public:
    TMacro& Add(const std::string& name, const std::string& value = {});
    TMacro* FindMacro(std::string_view name);
    // Raises "Macro <name> not found" when absent.
    TMacro& MacroByName(std::string_view name);
    bool Empty() const { return FItems.empty(); }
    size_t Count() const { return FItems.size(); }
    void Clear() { FItems.clear(); }
    const std::vector<TMacro>& Items() const { return FItems; }
    std::string Expand(const std::string& sql) const;

private:
    std::vector<TMacro> FItems;
};

// The `:name` parameters found in a statement (outside strings, quoted names and comments), in
// order of first appearance.
std::vector<std::string> ScanParamNames(const std::string& sql);

// A transaction on a connection (START TRANSACTION, COMMIT, ROLLBACK).
class TDbTransaction {
public:
    explicit TDbTransaction(db::Connection* connection = nullptr) : FConnection(connection) {}
    db::Connection* Connection() const { return FConnection; }
    void SetConnection(db::Connection* connection) { FConnection = connection; }
    void StartTransaction();
    void Commit();
    void Rollback();
    bool Active() const { return FActive; }

private:
    db::Connection* FConnection;
    bool FActive = false;
};

using TBeforeStatementExecuteEvent =
    std::function<void(TBaseScript* sender, std::string& sql, bool& omit)>;
using TAfterStatementExecuteEvent = std::function<void(TBaseScript* sender, const std::string& sql)>;
using TOnErrorEvent = std::function<void(TBaseScript* sender, const std::exception& e,
                                         const std::string& sql, TErrorAction& action)>;
using TNotifyEvent = std::function<void(TBaseScript* sender)>;

// What the runner needs of the command that sends statements.
class TScriptCommand {
public:
    virtual ~TScriptCommand() = default;
    // Whether a connection is there to use.
    virtual bool HasConnection() const = 0;
    // Opens the connection for this use when it is closed.
    virtual void Connect() = 0;
    // Releases that use (the connection stays open).
    virtual void Disconnect() {}
    // Sends one statement exactly as given; returns the rows affected. Throws on an error.
    virtual int64_t Execute(const std::string& sql) = 0;
    // The same with `:name` parameters bound (the default refuses parameters).
    virtual int64_t Execute(const std::string& sql, const db::Params& params) {
        if (!params.empty()) throw std::runtime_error("Parameters are not supported by this command");
        return Execute(sql);
    }
    // The command's debug flag: statements are written to the error stream before they run.
    bool Debug = false;
    bool AutoCommit = false;
    // The server's (or client library's) error number of an exception this command raised; 0
    // when it carries none.
    virtual int ErrorCode(const std::exception& e) const = 0;
};

// One collected statement.
class TBaseStatement {
public:
    TBaseScript* Script = nullptr;
    bool Omit = false;
    int StatementType = 0;
    int64_t StartPos = 0, EndPos = 0, StartLine = 0, EndLine = 0, StartOffset = 0, EndOffset = 0;
    // Byte span of the text in the script.
    int64_t StartByte = 0, EndByte = 0;
    // The statement's text, taken again from the runner's script.
    std::string SQL() const;
    // The statement's own parameters (made on first read from its text, values from the
    // runner's parameters where they have one, else NULL).
    db::Params& Params();
    // Runs this one statement (with its parameters, when they were read).
    void Execute();

private:
    std::unique_ptr<db::Params> FParams;
};

class TBaseScript {
public:
    TBaseScript();
    virtual ~TBaseScript();
    TBaseScript(const TBaseScript&) = delete;
    TBaseScript& operator=(const TBaseScript&) = delete;

    // The script text. Assigning the same text leaves the runner untouched; another text breaks
    // a run and drops the collected statements.
    const std::string& SQL() const { return FSQL; }
    void SetSQL(const std::string& text);

    bool Debug = false;
    const std::string& Delimiter() const { return FDelimiter; }
    void SetDelimiter(const std::string& d);
    bool NoPreconnect = false;
    bool UseOptimization = false;
    bool AutoCommit = false;
    bool ScanParams = true;

    // Macros expanded in every statement before it runs (none by default).
    TMacros Macros;
    TMacro* FindMacro(std::string_view name) { return Macros.FindMacro(name); }
    TMacro& MacroByName(std::string_view name) { return Macros.MacroByName(name); }
    // Parameter values for `:name` markers; used while ScanParams is on and a value is set.
    db::Params& Params() { return FParams; }
    // The transaction the statements run in (not owned; none by default).
    TDbTransaction* Transaction = nullptr;

    TBeforeStatementExecuteEvent BeforeExecute;
    TNotifyEvent OnExecute;
    TAfterStatementExecuteEvent AfterExecute;
    TOnErrorEvent OnError;

    // Copies the script text, Debug and Delimiter (and, between TDbScripts, the connection).
    virtual void AssignTo(TBaseScript& dest) const;

    void Execute();
    bool ExecuteNext();
    void ExecuteStream(TStream* stream);
    void ExecuteFile(const std::string& fileName);
    void BreakExec();
    void CheckProcessor();

    int64_t ErrorOffset() const { return FErrorOffset; }
    int32_t RowsAffected() const { return FRowsAffected; }
    int CurrentStatementIndex() const { return FProcessor ? FProcessor->CurrentStatementIdx() : -1; }
    int64_t StartPos() const { return FStartPos; }
    int64_t EndPos() const { return FEndPos; }
    int64_t StartLine() const { return FStartLine; }
    int64_t EndLine() const { return FEndLine; }
    int64_t StartOffset() const { return FStartOffset; }
    int64_t EndOffset() const { return FEndOffset; }
    TStream* Stream() const { return FStream; }
    // Collected statements (collected on first use; none are executed then).
    std::vector<std::unique_ptr<TBaseStatement>>& Statements();
    bool HasStatements() const { return FStatements != nullptr; }
    TBaseScriptProcessor* Processor() const { return FProcessor.get(); }
    TScriptCommand* Command() const { return FCommand.get(); }

    // Attaching and detaching a stream (for the dump restore).
    void OpenStream(TStream* stream);
    void CloseStream();

protected:
    virtual std::unique_ptr<TBaseScriptProcessor> GetProcessor();  // makes the splitter
    virtual const char* ProcessorClassName() const;
    virtual std::unique_ptr<TScriptCommand> CreateCommand();
    virtual void UpdateErrorOffset() { FErrorOffset = FStmtOffset; }
    void SetProcessor(std::unique_ptr<TBaseScriptProcessor> p);
    // Called (with a created command) before the first use of FCommand.
    TScriptCommand* UsedCommand();

private:
    friend class TBaseScriptProcessor;
    friend class TMyScriptProcessor;
    friend class TBaseStatement;

    void ExecuteSQL(const std::string& sql, bool& stop);
    // OnError and the answer's effect for a failed statement (or a script error).
    void HandleStatementError(const std::exception& e, std::exception_ptr error,
                              const std::string& sql, bool& stop);
    void FlushBuffer(bool& stop);
    void SQLChanged();

    std::unique_ptr<TBaseScriptProcessor> FProcessor;
    std::string FSQL;
    bool FSQLActual = true;
    TStream* FStream = nullptr;
    std::unique_ptr<TScriptCommand> FCommand;
    int64_t FErrorOffset = 0;
    int64_t FStartPos = 0, FEndPos = 0, FStartLine = 0, FEndLine = 0, FStartOffset = 0,
            FEndOffset = 0;
    int64_t FStartByte = 0, FEndByte = 0;
    int64_t FStmtOffset = 0;
    std::string FDelimiter = ";";
    std::unique_ptr<std::vector<std::unique_ptr<TBaseStatement>>> FStatements;
    bool FAllowOptimization = false;
    std::string FBuffer;
    std::atomic<bool> FBreakExecution{false};
    // Splits running on the runner's thread (guarded by FcsBreakMultiThread), and a break
    // requested from inside one.
    int FSplitDepth = 0;
    bool FBreakPending = false;
    void FinishBreak();
    std::recursive_mutex FcsBreakMultiThread;
    int32_t FRowsAffected = 0;
    db::Params FParams;
    bool FDesignCreate = false;
    friend struct TBaseScriptUtils;
};

// The runner on a data-access connection.
class TDbScript : public TBaseScript {
public:
    TDbScript() = default;
    explicit TDbScript(db::Connection* connection) { SetConnection(connection); }
    db::Connection* Connection() const { return FConnection; }
    void SetConnection(db::Connection* connection);
    void AssignTo(TBaseScript& dest) const override;
    // Provider options (name=value) applied to a new splitter; the MySQL splitter takes none.
    std::vector<std::string> SpecificOptions;

protected:
    std::unique_ptr<TScriptCommand> CreateCommand() override;
    std::unique_ptr<TBaseScriptProcessor> GetProcessor() override;
    const char* ProcessorClassName() const override { return "TMyScriptProcessor"; }

private:
    db::Connection* FConnection = nullptr;
};

// Client errors after which the connection is gone: the run ends with the error.
bool IsConnectionLostError(int code);

// Utilities used by the dump component.
struct TBaseScriptUtils {
    static void Open(TBaseScript* script, TStream* stream) { script->OpenStream(stream); }
    static void Close(TBaseScript* script) { script->CloseStream(); }
    static void SetDesignCreate(TBaseScript* script, bool value) { script->FDesignCreate = value; }
    static bool GetDesignCreate(const TBaseScript* script) { return script->FDesignCreate; }
    static void SetCommand(TBaseScript* script, std::unique_ptr<TScriptCommand> command) {
        script->FCommand = std::move(command);
    }
    static TScriptCommand* GetCommand(TBaseScript* script) { return script->UsedCommand(); }
    // The connection the runner's statements use (nullptr for a runner without one).
    static db::Connection* UsedConnection(const TBaseScript* script);
    static TDbTransaction* UsedTransaction(const TBaseScript* script) { return script->Transaction; }
    static TDbTransaction* GetTransaction(const TBaseScript* script) { return script->Transaction; }
    static void SetTransaction(TBaseScript* script, TDbTransaction* t) { script->Transaction = t; }
};

}  // namespace orv::dump
