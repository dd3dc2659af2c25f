// SQL tokenizer: the generic lexer TParser, the SQL lexer TSQLParser and the MySQL lexers
// TMyParser and TMyDbParser, with the shared keyword and symbol tables.
//
// Text is bytes. A lexer reads a string or a stream and returns token texts as the exact bytes
// of the input; it never re-encodes. Positions, lines and columns count characters: one per
// byte for ANSI text, one per UTF-16 code unit for UTF-8 text (a 4-byte sequence counts two).
// A UTF-16LE stream is turned into UTF-8 as it is read (the only conversion, at the file
// boundary).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dump/stream.h"

namespace orv::dump {

// Token codes.
constexpr int lcEnd = 0;
constexpr int lxLeftBracket = 8, lxRightBracket = 9, lxSemicolon = 17, lxSlash = 15;
constexpr int lcSymbol = -102;
constexpr int lcIdent = -103;
constexpr int lcNumber = -105;
constexpr int lcString = -106;
constexpr int lcBlank = -107;
constexpr int lcComment = -108;
// SQL keywords used by name.
constexpr int lxALL = 100, lxBEGIN = 104, lxCASE = 106, lxDISTINCT = 111, lxEND = 113,
              lxFOR = 116, lxFROM = 117, lxFULL = 118, lxGROUP = 119, lxHAVING = 120,
              lxINNER = 121, lxJOIN = 126, lxLEFT = 127, lxLIMIT = 128, lxLOCK = 129,
              lxMINUS = 130, lxOFFSET = 132, lxORDER = 136, lxOUTER = 138, lxRIGHT = 145,
              lxSELECT = 148, lxUNION = 153, lxWHERE = 156, lxWITH = 157;
// MySQL keywords used by name.
constexpr int lxALTER = 1000, lxCHARSET = 1001, lxCREATE = 1003, lxDELIMITER = 1005,
              lxFUNCTION = 1011, lxPROCEDURE = 1016, lxREPLACE = 1018, lxTRIGGER = 1023,
              lxLOOP = 1025, lxREPEAT = 1026, lxWHILE = 1027;

enum class TEncoding { Ansi, Utf8, Utf16LE };

// Raised for bad input: unknown characters, truncated UTF-16 text, lost stored blocks.
class EParserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A sorted list of (text, code) pairs with a per-length index for lookups. The shared tables
// are built once and never change afterwards; their indexes are built before they are shared,
// so readers take no lock.
class TLexemList {
public:
    TLexemList() = default;
    ~TLexemList();
    TLexemList(const TLexemList&) = delete;
    TLexemList& operator=(const TLexemList&) = delete;

    void Add(std::string_view text, int code);
    void Sort();
    void Assign(const TLexemList& other);
    int Count() const { return static_cast<int>(FItems.size()); }
    const std::string& Text(int i) const { return FItems[i].text; }
    int Code(int i) const { return FItems[i].code; }
    int MaxLength() const;

    // Entry numbers whose text has this length, in list order; null when none.
    const std::vector<int>* GetIndex(size_t length) const;
    // Entry number of the text (ASCII letters compared without case), or -1.
    int FindLexem(const char* text, size_t length) const;
    // The same for a one-character text, by table.
    int FindChar(unsigned char ch) const;
    // Builds the length index now (done before a table is shared).
    void BuildIndexes() const;

private:
    struct Item {
        std::string text;
        int code;
    };
    struct Indexes {
        std::vector<std::vector<int>> slots;
        int charEntry[256];  // entry number of each one-character text, -1 when none
    };
    void ClearIndexes();

    std::vector<Item> FItems;
    bool FSorted = false;
    mutable std::atomic<Indexes*> FIndexes{nullptr};
    mutable int FMaxLength = 0;
    mutable std::mutex FLock;
};

// A list of clause codes in clause order.
class TClauseList {
public:
    int Get(int i) const { return FItems[i]; }
    void Put(int i, int code) { FItems[i] = code; }
    void Add(int code) { FItems.push_back(code); }
    int IndexOf(int code) const;
    int Count() const { return static_cast<int>(FItems.size()); }

private:
    std::vector<int> FItems;
};

// The shared tables of the process.
struct TLexemTables {
    TLexemList baseSymbols, baseKeywords, sqlSymbols, sqlKeywords, myKeywords;
    TClauseList sqlClauses, myClauses;
};
const TLexemTables& LexemTables();

class TParser {
public:
    // A lexer over a copy of the text (ANSI: one character per byte; UTF-8 otherwise).
    explicit TParser(std::string_view text, TEncoding encoding = TEncoding::Utf8);
    // A lexer over the stream from its current position; size -1 reads to the end.
    TParser(TStream* stream, TEncoding encoding, int64_t size = -1);
    virtual ~TParser();
    TParser(const TParser&) = delete;
    TParser& operator=(const TParser&) = delete;

    // Settings.
    bool OmitBlank = true;
    bool OmitComment = false;
    bool OmitInlineComment = false;
    bool Uppered = true;
    bool QuotedString = false;
    bool AdvancedStringParsing = false;
    bool OmitKeywords = false;
    // Two quoting forms of other SQL dialects, off for every lexer of this system:
    // q'<d>...<d>' (brackets pair: q'[...]', q'(...)', q'{...}', q'<...>') and $tag$...$tag$.
    bool FAlternativeQuoting = false;
    bool FDollarQuoting = false;
    char DecSeparator = '.';
    std::string CommentBegin = "/*";
    std::string CommentEnd = "*/";

    void SetText(std::string_view text);
    void ToBegin();
    TStream* GetStream() const { return FStream; }
    TEncoding Encoding() const { return FEncoding; }
    // Bytes read per block in stream mode (65536 by default; smaller values for tests).
    void SetBlockSize(size_t bytes);
    static constexpr size_t kDefaultBlockSize = 65536;

    int GetNext(std::string& lexem);
    // The same with the text as a view into the window, valid until the next read.
    int GetNextView(std::string_view& lexem);
    int GetNextToken();
    int GetNextLexem(std::string& lexem);
    // Moves over a run of a statement's text in one step: names other than stopWord (compared
    // without case), numbers, blanks, strings and quoted names, and symbols other than ";", "/",
    // "-", "#" and the comment opener's first byte. Stops before the first byte that needs the
    // token path, at the end of the text, or about maxBytes on. Returns the bytes passed (a view
    // into the window, valid until the next read); empty when the next token needs the token
    // path. Positions and lines move as if the run had been read token by token.
    std::string_view SkipPlainRun(std::string_view stopWord, size_t maxBytes = 65536);
    void Back();
    int ToLexem(int code, bool skipSubQueries = false);
    int ToLexem(const int* codes, int high, bool isNestedQuery);
    bool ToLexem(std::string_view text);

    int Token() const { return FToken; }
    // Text of the last token read by GetNextToken (GetNext hands it to its caller instead).
    const std::string& Lexem() const { return FLexem; }
    // Byte span of the last token in the window (valid until the next read).
    std::string_view LexemBytes() const;

    int64_t CurrPos() const { return FCur.chr; }
    int64_t PrevPos() const { return FPrev.chr; }
    int64_t PrevPrevPos() const { return FPrevPrevChr; }
    int64_t CurrLine() const { return FCur.line; }
    int64_t PrevLine() const { return FPrev.line; }
    int64_t CurrCol() const { return FCur.chr - FCur.lineStart; }
    int64_t PrevCol() const { return FPrev.chr - FPrev.lineStart; }
    // Absolute byte offset (in the lexer's text) of the next byte, and of the last token's start.
    int64_t CurrBytePos() const { return static_cast<int64_t>(FBase + FPos); }
    int64_t PrevBytePos() const { return static_cast<int64_t>(FBase + FOldPos); }

    static bool IsSymbolCode(int code) { return code >= 1 && code <= 28; }
    std::string GetSymbolByCode(int code) const;

    // Clause list of the SQL lexers (empty for the base lexer).
    const TClauseList* Clauses() const { return FClauses; }

protected:
    virtual void InitParser();
    virtual bool IsSymbol(unsigned char ch) const;
    virtual bool IsAlpha(unsigned char ch) const;
    virtual bool IsNumber(unsigned char ch) const { return ch >= '0' && ch <= '9'; }
    virtual bool IsStringQuote(unsigned char ch) const { return ch == '"' || ch == '\''; }
    virtual bool IsIdentQuote(unsigned char) const { return false; }
    virtual bool IsInlineComment(size_t pos);
    // Moves the read position onto the closing quote (or the end), counting lines.
    virtual void ScanToQuote(char quote);
    virtual void ScanQuotedString(char quote);

    // Rebuilds the character classes from the virtual tests (call at the end of InitParser).
    void BuildCharClasses();

    // Window access for the scanners: the byte at pos (0 beyond the end), reading more
    // blocks as needed.
    bool Has(size_t pos) {
        return pos < FBuf.size() || (!FEof && Fill(pos));
    }
    unsigned char At(size_t pos) { return Has(pos) ? static_cast<unsigned char>(FBuf[pos]) : 0; }
    void CountLineBreak(size_t pos, unsigned char ch);

    const TLexemList* FSymbolLexems = nullptr;
    const TLexemList* FKeywordLexems = nullptr;
    const TClauseList* FClauses = nullptr;

    std::string FBuf;  // window: the whole text, or the bytes from a token start onwards
    bool FEof = true;
    size_t FPos = 0;     // read position, byte index into FBuf
    size_t FOldPos = 0;  // byte index where the last token began
    // Lines seen while scanning the current token.
    int64_t FScanLines = 0;
    size_t FScanLineEnd = 0;  // byte index just after the last line break scanned
    bool FScanHasLineBreak = false;

private:
    struct Mark {
        int64_t chr = 0, line = 0, lineStart = 0;
    };
    enum CharClass : unsigned char { ccOther = 0, ccBlank = 1, ccAlpha = 2, ccDigit = 3,
                                     ccSymbol = 4 };

    int ScanToken();
    bool Fill(size_t pos);
    void ReadBlock();
    void Compact();
    int64_t CountChars(size_t from, size_t to) const;
    void Advance(size_t to);  // moves FCur over the bytes [FPos, to) with their line breaks
    bool StartsWith(size_t pos, const std::string& s);

    size_t FBase = 0;       // absolute byte offset of FBuf[0]
    TStream* FStream = nullptr;
    TEncoding FEncoding = TEncoding::Utf8;
    int64_t FStartStreamPosition = 0;
    int64_t FStreamLeft = 0;  // bytes still to read
    size_t FBlockSize = kDefaultBlockSize;
    std::vector<char> FTmpBuffer;
    std::string FUtf16Carry;  // odd byte or high surrogate held back between blocks

    unsigned char FClass[256] = {};
    unsigned char FQuote[256] = {};  // 1 string quote, 2 name quote
    bool FInlineHash = false;  // cached: does IsInlineComment care about '#'
    // Positions.
    Mark FCur, FPrev;
    int64_t FPrevPrevChr = 0;
    size_t FLexemStart = 0, FLexemEnd = 0;
    int FToken = lcBlank;
    std::string FLexem;
    std::string FDesiredLexem;
    bool FDesiredLexemFound = false;
};

class TSQLParser : public TParser {
public:
    explicit TSQLParser(std::string_view text, TEncoding encoding = TEncoding::Utf8)
        : TParser(text, encoding) { InitParser(); }
    TSQLParser(TStream* stream, TEncoding encoding, int64_t size = -1)
        : TParser(stream, encoding, size) { InitParser(); }

    bool IsClauseLexem(int code) const;
    int CompareClauseLexems(int code1, int code2) const;
    virtual bool IsJoinLexem(int code) const;
    virtual bool IsMacroAllowed(int code) const { return code != lcString; }
    virtual bool IsSelectModifier(int code) const { return code == lxALL || code == lxDISTINCT; }
    virtual bool IsNumericMacroNameAllowed() const { return false; }
    virtual bool IsFunctionOrConst(std::string_view upperedName) const {
        return upperedName == "NULL";
    }
    virtual bool IsQuasiColumn(std::string_view) const { return false; }

protected:
    struct NoInit {};
    TSQLParser(NoInit, std::string_view text, TEncoding e) : TParser(text, e) {}
    TSQLParser(NoInit, TStream* s, TEncoding e, int64_t size) : TParser(s, e, size) {}
    void InitParser() override;
    bool IsAlpha(unsigned char ch) const override;
    bool IsStringQuote(unsigned char ch) const override { return ch == '\''; }
    bool IsIdentQuote(unsigned char ch) const override { return ch == '"'; }
    bool IsInlineComment(size_t pos) override;
};

class TMyParser : public TSQLParser {
public:
    explicit TMyParser(std::string_view text, TEncoding encoding = TEncoding::Utf8)
        : TSQLParser(NoInit{}, text, encoding) { InitParser(); }
    TMyParser(TStream* stream, TEncoding encoding, int64_t size = -1)
        : TSQLParser(NoInit{}, stream, encoding, size) { InitParser(); }

protected:
    TMyParser(NoInit n, std::string_view text, TEncoding e) : TSQLParser(n, text, e) {}
    TMyParser(NoInit n, TStream* s, TEncoding e, int64_t size) : TSQLParser(n, s, e, size) {}
    void InitParser() override;
    bool IsStringQuote(unsigned char ch) const override { return ch == '\'' || ch == '"'; }
    bool IsIdentQuote(unsigned char ch) const override { return ch == '`'; }
    bool IsInlineComment(size_t pos) override;
    void ScanQuotedString(char quote) override;
};

// The MySQL provider's own lexer: single-quoted strings, names in double quotes or backquotes.
class TMyDbParser : public TMyParser {
public:
    explicit TMyDbParser(std::string_view text, TEncoding encoding = TEncoding::Utf8)
        : TMyParser(NoInit{}, text, encoding) { InitParser(); }
    TMyDbParser(TStream* stream, TEncoding encoding, int64_t size = -1)
        : TMyParser(NoInit{}, stream, encoding, size) { InitParser(); }

protected:
    bool IsStringQuote(unsigned char ch) const override { return ch == '\''; }
    bool IsIdentQuote(unsigned char ch) const override { return ch == '"' || ch == '`'; }
};

// Clause helpers over a SELECT text (MySQL lexer rules). Positions are byte offsets.
std::string GetClauseText(std::string_view sql, int clauseCode, bool omitComments = true);
std::string GetFromClause(std::string_view sql, bool omitComments = true);
std::string GetWhereClause(std::string_view sql, bool omitComments = true);
std::string GetOrderByClause(std::string_view sql, bool omitComments = true);
// Where a condition goes: startPos/endPos of the existing condition, or both at the insertion
// point when there is no WHERE clause; both -1 when the text has no SELECT.
void InsertWhereCondition(std::string_view sql, int64_t& startPos, int64_t& endPos,
                          bool& hasWhere, bool& commentBefore);
std::string AddWhereCondition(std::string_view sql, std::string_view condition);
std::string SetWhereClause(std::string_view sql, std::string_view condition);
std::string SetOrderByClause(std::string_view sql, std::string_view orderBy);

}  // namespace orv::dump
