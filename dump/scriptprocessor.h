// Script statement splitter: cuts an SQL script into statements through the MySQL lexer,
// follows DELIMITER commands, keeps routine and trigger bodies whole, and hands each statement
// to its runner (TBaseScript) for execution or for its statement list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dump/sqlparser.h"

namespace orv::dump {

class TBaseScript;
class TBaseStatement;

enum TDelimiterState : uint8_t { dsNone = 0, dsDelimiter = 1, dsBlank = 2, dsValue = 3, dsSet = 4 };

// Statement types.
constexpr int stUnknown = 0;
constexpr int stDelimiter = 1;
constexpr int stComment = 2;
constexpr int stStatement = 3;
constexpr int stBlock = 0x8000;

// Raised for a script that cannot be split (a DELIMITER command without a value).
class EScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TBaseScriptProcessor {
public:
    explicit TBaseScriptProcessor(TBaseScript* owner);
    virtual ~TBaseScriptProcessor();
    TBaseScriptProcessor(const TBaseScriptProcessor&) = delete;
    TBaseScriptProcessor& operator=(const TBaseScriptProcessor&) = delete;

    // Makes the lexer over the stream (encoding by byte-order mark), leaving the stream after it.
    void Init(TStream* stream);
    // The encoding of the lexer's stream; false when there is no lexer or it reads a text.
    bool GetEncoding(TEncoding& encoding) const;

    virtual bool SplitNextStatement();
    virtual void ExecuteStatement(const std::string& sql, int statementType, bool& omit,
                                  bool& stop, const std::vector<std::string>* params);
    virtual void FreeParser();
    // Provider settings by property code: the MySQL splitter has none, so every code is refused.
    virtual void SetProp(int prop, const std::string& value);
    virtual bool GetProp(int prop, std::string& value);

    std::unique_ptr<TParser> CreateTextParser(const std::string& text);
    std::unique_ptr<TParser> CreateStreamParser(TStream* stream);

    void SetDelimiter(const std::string& delimiter);
    const std::string& CurrDelimiter() const { return FCurrDelimiter; }
    int CurrentStatementIdx() const { return FCurrentStatementIdx; }
    void SetCurrentStatementIdx(int idx) { FCurrentStatementIdx = idx; }
    bool StatementsPopulating() const { return FStatementsPopulating; }
    void SetStatementsPopulating(bool v) { FStatementsPopulating = v; }
    TParser* Parser() const { return FParser.get(); }

    // Bytes per block for stream lexers made from now on (tests; default 65536).
    size_t StreamBlockSize = TParser::kDefaultBlockSize;

protected:
    virtual std::unique_ptr<TParser> MakeParser(const std::string& text);
    virtual std::unique_ptr<TParser> MakeParser(TStream* stream, TEncoding encoding);
    virtual TBaseStatement* AddStatement(int statementType, bool omit, int64_t startPos,
                                         int64_t endPos, int64_t startLine, int64_t endLine,
                                         int64_t startOffset, int64_t endOffset);
    virtual void ResetStatementState() {}
    virtual void ProcessLexem(int code, int& statementType, bool& omit);
    virtual bool EndsStatement(int /*code*/) { return false; }
    virtual bool IsInsideBlock(int statementType);
    virtual bool CanBatchStatement(const std::string& sql, int statementType);
    virtual bool DelimiterEndsAtBlank() { return false; }
    virtual bool SlashAnywhere() { return false; }
    // Whether the tokens still to come in this statement matter only for where it ends (the word
    // DELIMITER excepted), so runs of them may be passed at once.
    virtual bool CanSkipPlainText(int /*statementType*/) const { return false; }
    virtual void BeforeExecuteStatement(const std::string& sql, int statementType, bool& omit);
    virtual void AfterExecuteStatement(const std::string& /*sql*/, int /*statementType*/) {}

    bool IsDelimiterToken() const;
    bool RunCollectedStatement();

    TBaseScript* FOwner;
    std::unique_ptr<TParser> FParser;
    std::unique_ptr<TParser> FSQLParser;
    std::string FCurrDelimiter;
    int FCurrDelimiterLength = 0;
    bool FSemicolon = true;  // the delimiter in force is ";"

    TDelimiterState FDelimiterState = dsNone;
    std::string_view FSt;  // the token just read: a view into the lexer's window
    std::string FPrevText;  // last token that was neither blank nor comment
    int FCurrentStatementIdx = -1;
    bool FStatementsPopulating = false;
    std::string FSQL;
    // The DELIMITER keyword opened the statement (a command, not a word inside one).
    bool FDelimiterCommand = false;
};

class TMyScriptProcessor : public TBaseScriptProcessor {
public:
    using TBaseScriptProcessor::TBaseScriptProcessor;

protected:
    std::unique_ptr<TParser> MakeParser(const std::string& text) override;
    std::unique_ptr<TParser> MakeParser(TStream* stream, TEncoding encoding) override;
    void ResetStatementState() override;
    void ProcessLexem(int code, int& statementType, bool& omit) override;
    bool IsInsideBlock(int statementType) override;
    bool CanBatchStatement(const std::string& sql, int statementType) override;
    bool DelimiterEndsAtBlank() override { return true; }
    bool CanSkipPlainText(int statementType) const override {
        return FLexemNo == 3 && statementType != stBlock;
    }
    void BeforeExecuteStatement(const std::string& sql, int statementType, bool& omit) override;

private:
    // Routine bodies under ";": the open BEGIN and CASE constructs, and an END whose meaning
    // (END IF, END LOOP, END CASE, or the end of the innermost BEGIN/CASE) is known only from
    // the word after it.
    void ResolvePendingEnd(int code);

    int FFirstCode = 0;
    int FPrevCode = 0;
    int FLexemNo = 1;
    int FBeginCount = 0;
    bool FAfterOr = false;      // CREATE OR REPLACE: REPLACE does not decide the kind
    std::vector<char> FOpen;    // 'B' BEGIN, 'C' CASE
    bool FPendingEnd = false;
    bool FResolvedBySemicolon = false;
};

}  // namespace orv::dump
