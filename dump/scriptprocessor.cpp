/*
 * Cuts an SQL script, read from a text or a stream, into statements one call at a time:
 * SplitNextStatement pulls tokens from the lexer held in FParser, follows DELIMITER commands and
 * end markers, and passes each finished statement to ExecuteStatement. ExecuteStatement either
 * records the statement's span in the owner's statement list (while populating) or expands macros,
 * runs the owner's callbacks, and then executes the statement or adds it to the owner's batch
 * buffer. The start and end positions (character, line, column, byte) live in the owner and are
 * written here as tokens are taken. TMyScriptProcessor adds the MySQL rules: it builds the MySQL
 * lexer, marks CREATE PROCEDURE, FUNCTION and TRIGGER as blocks, and tracks BEGIN, CASE and END so
 * a ";" inside a routine body does not end it. When a call returns false the lexer is freed, so
 * the next call starts again from the beginning.
 */
#include "dump/scriptprocessor.h"

#include <algorithm>
#include <cstring>

#include "dump/dbscript.h"

namespace orv::dump {

namespace {

// True for an empty string as well; every byte up to and including space counts as blank, control
// bytes included.
bool IsBlankText(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string::npos;
}

// b must already be upper case: only ASCII lower-case letters of a are folded, so "if" matches
// "IF" but "If" does not match "if".
bool EqualsNoCase(std::string_view a, const char* b) {
    size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

TBaseScriptProcessor::TBaseScriptProcessor(TBaseScript* owner) : FOwner(owner) {
    SetDelimiter(owner->Delimiter());
    // -1 means no statement has been split or replayed yet; both SplitNextStatement and
    // RunCollectedStatement turn it into 0 on their first call.
    FCurrentStatementIdx = -1;
}

TBaseScriptProcessor::~TBaseScriptProcessor() = default;

void TBaseScriptProcessor::SetDelimiter(const std::string& delimiter) {
    FCurrDelimiter = delimiter;
    FCurrDelimiterLength = static_cast<int>(delimiter.size());
    // FSemicolon gates the run skipping and the routine-body counting, and it turns off the
    // glued-delimiter check.
    FSemicolon = delimiter == ";";
    FDelimiterState = dsNone;
}

// The base class has no lexer, so CreateTextParser and CreateStreamParser throw unless a subclass
// overrides both MakeParser forms.
std::unique_ptr<TParser> TBaseScriptProcessor::MakeParser(const std::string&) {
    throw std::runtime_error("The TBaseScriptProcessor.GetParserClass function must be overriden");
}

std::unique_ptr<TParser> TBaseScriptProcessor::MakeParser(TStream*, TEncoding) {
    throw std::runtime_error("The TBaseScriptProcessor.GetParserClass function must be overriden");
}

std::unique_ptr<TParser> TBaseScriptProcessor::CreateTextParser(const std::string& text) {
    auto p = MakeParser(text);
    // Blanks are kept and case is left unchanged so that the statement text is rebuilt from the
    // tokens exactly as written.
    p->OmitBlank = false;
    p->Uppered = false;
    p->QuotedString = true;
    p->AdvancedStringParsing = true;
    return p;
}

std::unique_ptr<TParser> TBaseScriptProcessor::CreateStreamParser(TStream* stream) {
    stream->SetPosition(0);
    unsigned char bom[3] = {0, 0, 0};
    int64_t n = stream->Read(bom, 2);
    TEncoding enc = TEncoding::Ansi;
    // With FF FE the stream is left after those 2 bytes and read as UTF-16LE. With EF BB a third
    // byte is also consumed, so the lexer starts at byte 3 and reads UTF-8.
    if (n == 2 && bom[0] == 0xFF && bom[1] == 0xFE) {
        enc = TEncoding::Utf16LE;
    } else if (n == 2 && bom[0] == 0xEF && bom[1] == 0xBB) {
        // The third byte is skipped without being looked at.
        stream->Read(bom + 2, 1);
        enc = TEncoding::Utf8;
    } else {
        // No recognised mark, or fewer than 2 bytes: the stream is rewound and read as Ansi.
        stream->SetPosition(0);
    }
    auto p = MakeParser(stream, enc);
    p->SetBlockSize(StreamBlockSize);
    p->OmitBlank = false;
    p->Uppered = false;
    p->QuotedString = true;
    p->AdvancedStringParsing = true;
    return p;
}

void TBaseScriptProcessor::Init(TStream* stream) {
    FParser = CreateStreamParser(stream);
    FOwner->FStmtOffset = 0;
}

bool TBaseScriptProcessor::GetEncoding(TEncoding& encoding) const {
    // A text lexer has no stream, so the result is false even though a lexer exists.
    if (!FParser || !FParser->GetStream()) return false;
    encoding = FParser->Encoding();
    return true;
}

void TBaseScriptProcessor::FreeParser() { FParser.reset(); }

void TBaseScriptProcessor::SetProp(int, const std::string&) {
    throw std::logic_error("The TBaseScriptProcessor.SetProp function must be overriden");
}

bool TBaseScriptProcessor::GetProp(int, std::string&) {
    throw std::logic_error("The TBaseScriptProcessor.GetProp function must be overriden");
}

bool TBaseScriptProcessor::IsDelimiterToken() const {
    if (FSt.empty() || FCurrDelimiter.empty() || FSt[0] != FCurrDelimiter[0]) {
        // Only the second character of a two-character delimiter may start differently.
        if (FCurrDelimiter.size() != 2 || FSt.size() != 1) return false;
    } else if (FSt.size() == FCurrDelimiter.size() &&
               std::memcmp(FSt.data(), FCurrDelimiter.data(), FSt.size()) == 0) {
        return true;
    }
    // A two-character delimiter may arrive as two one-character tokens: for "$$", a "$" just after
    // a "$" in FPrevText counts as the delimiter.
    return FCurrDelimiter.size() == 2 && FPrevText.size() == 1 && FPrevText[0] == FCurrDelimiter[0] &&
           FSt.size() == 1 && FSt[0] == FCurrDelimiter[1];
}

bool TBaseScriptProcessor::IsInsideBlock(int statementType) { return statementType == stBlock; }

bool TBaseScriptProcessor::CanBatchStatement(const std::string& sql, int) {
    // A statement joins the batch only while the buffer plus the statement stays under 65535
    // bytes; otherwise ExecuteStatement flushes the buffer first.
    return FOwner->FBuffer.size() + sql.size() < 0xFFFF;
}

void TBaseScriptProcessor::ProcessLexem(int code, int& statementType, bool&) {
    // An unknown statement becomes a comment on its first comment, and a statement on its first
    // other token; block and delimiter types are never changed here.
    if (code == lcBlank) return;
    if (code == lcComment) {
        if (statementType == stUnknown) statementType = stComment;
    } else if (statementType == stUnknown || statementType == stComment) {
        statementType = stStatement;
    }
}

void TBaseScriptProcessor::BeforeExecuteStatement(const std::string&, int statementType, bool& omit) {
    // A statement of comments only is left out in the base rules; the MySQL override leaves omit
    // unchanged.
    if (!omit && statementType == stComment) omit = true;
}

// The byte span comes from the owner's current FStartByte/FEndByte, not from the parameters. The
// list takes ownership, and the returned pointer stays valid while the list holds the statement.
TBaseStatement* TBaseScriptProcessor::AddStatement(int statementType, bool omit, int64_t startPos,
                                                   int64_t endPos, int64_t startLine,
                                                   int64_t endLine, int64_t startOffset,
                                                   int64_t endOffset) {
    auto st = std::make_unique<TBaseStatement>();
    st->Script = FOwner;
    st->StatementType = statementType;
    st->Omit = omit;
    st->StartPos = startPos;
    st->EndPos = endPos;
    st->StartLine = startLine;
    st->EndLine = endLine;
    st->StartOffset = startOffset;
    st->EndOffset = endOffset;
    st->StartByte = FOwner->FStartByte;
    st->EndByte = FOwner->FEndByte;
    TBaseStatement* raw = st.get();
    FOwner->FStatements->push_back(std::move(st));
    return raw;
}

void TBaseScriptProcessor::ExecuteStatement(const std::string& sqlIn, int statementType,
                                            bool& omit, bool& stop,
                                            const std::vector<std::string>*) {
    stop = false;
    TBaseScript* o = FOwner;
    // While populating, only the span and flags are recorded; macros, callbacks and execution are
    // all skipped.
    if (FStatementsPopulating) {
        AddStatement(statementType, omit, o->FStartPos, o->FEndPos, o->FStartLine, o->FEndLine,
                     o->FStartOffset, o->FEndOffset);
        return;
    }
    if (sqlIn.empty()) return;
    std::string sql = o->Macros.Empty() ? sqlIn : o->Macros.Expand(sqlIn);
    // The user's callback sees the expanded text and may set omit before the processor's own
    // BeforeExecuteStatement runs.
    if (o->BeforeExecute) o->BeforeExecute(o, sql, omit);
    BeforeExecuteStatement(sql, statementType, omit);
    if (omit) return;
    try {
        // Batched statements are joined with the owner's original delimiter and CRLF, not the
        // current one: with ";" a buffer "A" followed by "B" becomes "A;\r\nB".
        if (o->UseOptimization && o->FAllowOptimization) {
            if (!CanBatchStatement(sql, statementType)) o->FlushBuffer(stop);
            if (!o->FBuffer.empty()) o->FBuffer += o->FDelimiter + "\r\n";
            o->FBuffer += sql;
        } else {
            o->ExecuteSQL(sql, stop);
        }
    } catch (...) {
        // AfterExecuteStatement also runs when execution throws, but the AfterExecute callback
        // runs only on success.
        AfterExecuteStatement(sql, statementType);
        throw;
    }
    AfterExecuteStatement(sql, statementType);
    if (o->AfterExecute) o->AfterExecute(o, sql);
}

// Replays the owner's collected list, one statement per call. Once past the end, the index is set
// back to -1 and the call returns false, so the next call starts over. The index moves on before
// execution, so a throwing statement is not repeated.
bool TBaseScriptProcessor::RunCollectedStatement() {
    auto& list = *FOwner->FStatements;
    if (FCurrentStatementIdx == -1) FCurrentStatementIdx = 0;
    if (FCurrentStatementIdx >= static_cast<int>(list.size())) {
        FCurrentStatementIdx = -1;
        return false;
    }
    TBaseStatement& st = *list[FCurrentStatementIdx];
    bool omit = st.Omit, stop = false;
    ++FCurrentStatementIdx;
    ExecuteStatement(st.SQL(), st.StatementType, omit, stop, nullptr);
    return !stop;
}

// Returns true when one statement was handed on and more may follow. It returns false at the end
// of input, on stop or on a break, and then frees the lexer.
bool TBaseScriptProcessor::SplitNextStatement() {
    TBaseScript* o = FOwner;
    // The mutex is recursive, so a handler on this thread may call back in while a statement runs.
    std::lock_guard<std::recursive_mutex> lock(o->FcsBreakMultiThread);

    // A break requested while Execute waited for this lock ends the run here.
    if (o->FAllowOptimization && o->FBreakExecution) return false;
    // A break (or new text) from a handler on this thread frees the lexer only once the
    // statement that called the handler has returned here.
    struct SplitScope {
        TBaseScript* o;
        explicit SplitScope(TBaseScript* s) : o(s) { ++o->FSplitDepth; }
        ~SplitScope() {
            // Only the outermost call finishes a pending break, so a nested call never frees the
            // lexer under the call that is still using it.
            if (--o->FSplitDepth == 0 && o->FBreakPending) o->FinishBreak();
        }
    } scope(o);
    // Collected statements with no stream are replayed from the list instead of lexed again.
    if (!FStatementsPopulating && o->FStatements && !o->FStream) return RunCollectedStatement();

    if (!FParser) {
        if (o->FStream) {
            FParser = CreateStreamParser(o->FStream);
        } else {
            std::string text = o->FSQL;
            while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
            FParser = CreateTextParser(text);
        }
        // A new lexer starts at the beginning of the input, so the statement offset starts again
        // at 0.
        o->FStmtOffset = 0;
    }
    TParser& p = *FParser;
    FSQL.clear();
    int statementType = stUnknown;
    bool omit = false;
    FDelimiterState = dsNone;
    FDelimiterCommand = false;
    std::string newDelimiter;
    FPrevText.clear();
    bool lineStart = true;
    o->FErrorOffset = 0;
    int code = lcBlank;
    o->FStartPos = p.CurrPos();
    o->FStartLine = p.CurrLine();
    o->FStartOffset = p.CurrCol();
    o->FStartByte = o->FEndByte = p.CurrBytePos();
    ResetStatementState();
    if (FCurrentStatementIdx == -1) FCurrentStatementIdx = 0;

    // FCurrentStatementIdx advances on every way out of this call, exceptions included.
    struct IndexBump {
        int& idx;
        ~IndexBump() { ++idx; }
    } bump{FCurrentStatementIdx};

    bool result = false;
    bool delimiterError = false;
    for (;;) {
        // 1. The token of the previous turn.
        if (code == lcBlank || code == lcComment) {
            // lineStart stays true while only blanks and comments follow a line break; the "/"
            // terminator check uses it.
            if (p.PrevLine() < p.CurrLine()) lineStart = true;
        } else {
            // Only a two-character delimiter looks at the token before.
            if (FCurrDelimiterLength == 2) FPrevText.assign(FSt);
            lineStart = false;
        }
        // The long middle of a statement (the rows of an INSERT) in runs, not token by token.
        if (FSemicolon && FDelimiterState == dsNone && !FSQL.empty() && CanSkipPlainText(statementType)) {
            const std::string_view run = p.SkipPlainRun("DELIMITER");
            if (!run.empty()) {
                FSQL += run;
                // Character positions end at the last character (CurrPos - 1), while FEndByte is
                // the byte just after it.
                o->FEndPos = p.CurrPos() - 1;
                o->FEndLine = p.CurrLine();
                o->FEndOffset = p.CurrCol() - 1;
                o->FEndByte = p.CurrBytePos();
            }
        }
        // 2. The next token.
        code = p.GetNextView(FSt);
        // 3. DELIMITER bookkeeping.
        if (FDelimiterState == dsDelimiter || FDelimiterState == dsBlank) {
            // A DELIMITER command needs its value on the same line.
            if (FDelimiterCommand && (code == lcEnd || (code == lcBlank && HasLineBreak(FSt)))) {
                // Reported like a refused statement; the delimiter in force stays.
                delimiterError = true;
                FDelimiterState = dsSet;
                newDelimiter.clear();
            } else if (code != lcBlank) {
                FDelimiterState = dsValue;
            }
        }
        if (FDelimiterState == dsValue && !delimiterError) {
            // The value is the text up to the next blank: "DELIMITER ;;" sets ";;". A delimiter
            // other than ";" in force also ends it ("DELIMITER ;$$" while "$$" is in force).
            if (code != lcBlank && code != lcEnd && !FSemicolon && IsDelimiterToken()) {
                FDelimiterState = dsSet;
                if (newDelimiter.empty()) {
                    // The value began with the delimiter in force, as in "DELIMITER $$" while "$$"
                    // is in force, so that delimiter stays.
                    newDelimiter = FCurrDelimiter;
                } else if (FCurrDelimiter.size() > 1 && newDelimiter.back() == FCurrDelimiter[0]) {
                    // For "DELIMITER ;$$" with "$$" split into "$","$": the first "$" was
                    // appended, giving ";$". The second "$" matches, and popping gives ";".
                    newDelimiter.pop_back();
                }
            } else if (code != lcBlank && code != lcEnd) {
                newDelimiter += FSt;
            } else if (DelimiterEndsAtBlank()) {
                // The MySQL rules end the value at the first blank or at the end; the base rules
                // keep collecting.
                FDelimiterState = dsSet;
            }
        }
        if (FDelimiterState == dsDelimiter && code == lcBlank) FDelimiterState = dsBlank;

        // 4.-6. Does the token end the statement?
        bool ends = FDelimiterState == dsSet || code == lcEnd || EndsStatement(code);
        const bool inDelimiterCommand = FDelimiterState == dsDelimiter ||
                                        FDelimiterState == dsBlank || FDelimiterState == dsValue;
        // A delimiter such as "$$" glued to a name ("END lbl$$") ends the statement, as the
        // mariadb client reads it.
        if (!ends && !inDelimiterCommand && code == lcIdent && !FSemicolon &&
            FSt.size() > FCurrDelimiter.size() && FSt[0] != '`' &&
            FSt.compare(FSt.size() - FCurrDelimiter.size(), FCurrDelimiter.size(),
                        FCurrDelimiter) == 0) {
            const size_t keep = FSt.size() - FCurrDelimiter.size();
            FSQL.append(FSt.substr(0, keep));
            const auto dchars = static_cast<int64_t>(FCurrDelimiter.size());
            o->FEndPos = p.CurrPos() - 1 - dchars;
            o->FEndLine = p.CurrLine();
            o->FEndOffset = p.CurrCol() - 1 - dchars;
            o->FEndByte = p.CurrBytePos() - dchars;
            ends = true;
        }
        // A delimiter token ends the statement unless it is a string, part of a DELIMITER command,
        // or inside an open routine body.
        if (!ends && code != lcString && !inDelimiterCommand && IsDelimiterToken() &&
            !IsInsideBlock(statementType))
            ends = true;
        // A lone "/" ends the statement only while the owner's original delimiter is in force, and
        // only when a line break or the end of input follows. Otherwise the lexer steps back and
        // "/" stays ordinary text.
        if (!ends && FSt.size() == 1 && FSt[0] == '/' && FCurrDelimiter == o->FDelimiter &&
            (SlashAnywhere() ? lineStart : p.PrevCol() == 0)) {
            std::string_view next;
            int c2 = p.GetNextView(next);
            if (c2 == lcEnd || (c2 == lcBlank && HasLineBreak(next))) {
                ends = true;
                code = c2 == lcEnd ? lcEnd : lcBlank;
                FSt = next;
            } else {
                p.Back();
                FSt = "/";
            }
        }

        if (!ends) {
            // 7. Part of the statement.
            ProcessLexem(code, statementType, omit);
            // Leading blanks move the start past themselves instead of being added, so the
            // statement text begins at its first comment or word.
            if (code == lcBlank && FSQL.empty()) {
                o->FStmtOffset = p.CurrPos();
                o->FStartLine = p.CurrLine();
                o->FStartPos = p.CurrPos();
                o->FStartOffset = p.CurrCol();
                o->FStartByte = p.CurrBytePos();
            } else {
                FSQL += FSt;
                o->FEndPos = p.CurrPos() - 1;
                o->FEndLine = p.CurrLine();
                o->FEndOffset = p.CurrCol() - 1;
                o->FEndByte = p.CurrBytePos();
            }
            continue;
        }

        // 8. The statement is complete.
        if (code != lcEnd && FDelimiterState != dsSet && FCurrDelimiter.size() > 1 &&
            !FSQL.empty() && FSQL.back() == FCurrDelimiter[0]) {
            size_t cut = FCurrDelimiter.size() - 1;
            cut = std::min(cut, FSQL.size());
            FSQL.resize(FSQL.size() - cut);
            o->FEndPos -= static_cast<int64_t>(cut);
            o->FEndOffset -= static_cast<int64_t>(cut);
            o->FEndByte -= static_cast<int64_t>(cut);
        }
        // 9. Run it.
        if (!(IsBlankText(FSQL) && !EndsStatement(code))) {
            if (FDelimiterState == dsSet) {
                // A DELIMITER command still goes through ExecuteStatement, so populating records
                // it, but it is never executed. The new delimiter takes effect only after it.
                omit = true;
                if (!newDelimiter.empty()) SetDelimiter(newDelimiter);
                FDelimiterState = dsSet;
            }
            bool stop = false;
            // The missing-value error goes to the owner's handler only when executing, and the
            // handler decides whether to stop.
            if (delimiterError && !FStatementsPopulating) {
                EScriptError e("DELIMITER must be followed by a 'delimiter' character or string");
                o->HandleStatementError(e, std::make_exception_ptr(e), FSQL, stop);
            }
            if (!stop) ExecuteStatement(FSQL, statementType, omit, stop, nullptr);
            if (stop) {
                result = false;
                break;
            }
            result = true;
        }
        // 10. The next statement starts here.
        o->FStmtOffset = p.CurrPos();
        o->FStartPos = p.CurrPos();
        o->FStartLine = p.CurrLine();
        o->FStartOffset = p.CurrCol();
        o->FStartByte = p.CurrBytePos();
        // 11.
        if (result || code == lcEnd) break;
        // An empty statement: start the next one in the same call.
        FSQL.clear();
        statementType = stUnknown;
        omit = false;
        FDelimiterState = dsNone;
        FDelimiterCommand = false;
        delimiterError = false;
        newDelimiter.clear();
        FPrevText.clear();
        ResetStatementState();
    }
    if (o->FBreakPending) result = false;
    // Freeing the lexer makes the next call build a new one from the start of the text or stream.
    if (!result) FreeParser();
    return result;
}

// ---- MySQL rules ------------------------------------------------------------------------

std::unique_ptr<TParser> TMyScriptProcessor::MakeParser(const std::string& text) {
    // A text lexer always reads UTF-8.
    return std::make_unique<TMyParser>(text, TEncoding::Utf8);
}

std::unique_ptr<TParser> TMyScriptProcessor::MakeParser(TStream* stream, TEncoding encoding) {
    return std::make_unique<TMyParser>(stream, encoding);
}

void TMyScriptProcessor::ResetStatementState() {
    FLexemNo = 1;
    FBeginCount = 0;
    FPrevCode = 0;
    FFirstCode = 0;
    FAfterOr = false;
    FOpen.clear();
    FPendingEnd = false;
    FResolvedBySemicolon = false;
}

// The word after END decides what closes. END IF, LOOP, REPEAT, WHILE and FOR close nothing that
// was pushed, and END CASE pops only a 'C'. Any other word pops the innermost construct and lowers
// FBeginCount when that construct was a BEGIN.
void TMyScriptProcessor::ResolvePendingEnd(int code) {
    if (!FPendingEnd) return;
    FPendingEnd = false;
    // END IF / END LOOP / END REPEAT / END WHILE close constructs that were never counted;
    // END CASE closes a CASE statement.
    if (code == lxLOOP || code == lxREPEAT || code == lxWHILE || code == lxFOR ||
        (code == lcIdent && (EqualsNoCase(FSt, "IF") || EqualsNoCase(FSt, "FOR"))))
        return;
    if (code == lxCASE) {
        if (!FOpen.empty() && FOpen.back() == 'C') FOpen.pop_back();
        return;
    }
    if (!FOpen.empty()) {
        if (FOpen.back() == 'B') --FBeginCount;
        FOpen.pop_back();
    }
}

bool TMyScriptProcessor::IsInsideBlock(int statementType) {
    if (statementType != stBlock) return false;
    // A delimiter other than ";" ends the statement whatever the BEGIN/END count.
    if (!FSemicolon) return false;
    // For "END;", the ";" resolves the pending END first; if that closes the last BEGIN, the ";"
    // ends the routine. FResolvedBySemicolon stops ProcessLexem from resolving the same END again.
    if (FSt == ";" && FPendingEnd) {
        ResolvePendingEnd(lxSemicolon);
        FResolvedBySemicolon = true;
    }
    return !FOpen.empty();
}

void TMyScriptProcessor::ProcessLexem(int code, int& statementType, bool&) {
    // Once a non-block statement's kind is decided (FLexemNo 3), only the DELIMITER keyword still
    // matters.
    if (FLexemNo == 3 && statementType != stBlock && code != lxDELIMITER) return;
    if (code == lcBlank || code == lcComment) return;
    if (code == lxDELIMITER && statementType != stBlock) {
        FDelimiterState = dsDelimiter;
        // Only a DELIMITER that opens the statement is a command, so only that one needs its value
        // on the same line.
        FDelimiterCommand = FLexemNo == 1;
        statementType = stDelimiter;
    }
    if (FLexemNo == 1) {
        FFirstCode = code;
        FLexemNo = 2;
        return;
    }
    if (FLexemNo == 2) {
        if (FFirstCode == lxCREATE || FFirstCode == lxALTER) {
            // After CREATE or ALTER, OR sets FAfterOr so that the REPLACE after it is passed over.
            // Any other code of 1000 or more fixes the kind; smaller codes just clear FAfterOr and
            // wait.
            if (code == 135 /* OR */) {
                FAfterOr = true;
            } else if (code >= 1000) {
                // CREATE OR REPLACE PROCEDURE: REPLACE does not decide.
                if (!(FAfterOr && code == lxREPLACE)) {
                    FLexemNo = 3;
                    // "CREATE OR REPLACE PROCEDURE p()" becomes a block at PROCEDURE, so its
                    // body's semicolons are counted instead of ending it.
                    if (code == lxPROCEDURE || code == lxFUNCTION || code == lxTRIGGER)
                        statementType = stBlock;
                }
                FAfterOr = false;
            } else {
                FAfterOr = false;
            }
        } else {
            // Any other first word fixes the kind at the second lexem.
            FLexemNo = 3;
        }
        return;
    }
    if (statementType != stBlock) return;
    // Later lexems of a routine or trigger.
    const bool afterEnd = FPendingEnd;
    if (!(FResolvedBySemicolon && code == lxSemicolon)) ResolvePendingEnd(code);
    FResolvedBySemicolon = false;
    if (code == lxBEGIN) {
        FOpen.push_back('B');
        ++FBeginCount;
    } else if (code == lxCASE && !afterEnd) {
        FOpen.push_back('C');
    } else if (code == lxEND) {
        FPendingEnd = true;
    }
    if (code != lcSymbol && !TParser::IsSymbolCode(code)) FPrevCode = code;
}

bool TMyScriptProcessor::CanBatchStatement(const std::string& sql, int statementType) {
    return TBaseScriptProcessor::CanBatchStatement(sql, statementType);
}

void TMyScriptProcessor::BeforeExecuteStatement(const std::string&, int, bool&) {
    // Statements made only of comments (the version comments of a dump header) are sent.
    // Statement text travels as the bytes read, so no connection encoding switch is needed.
}

}  // namespace orv::dump
