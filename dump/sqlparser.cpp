/*
 * Turns SQL text into tokens, byte by byte, from either one in-memory string or a stream read in
 * blocks. TLexemList holds keywords or symbols with their codes and answers case-folded lookups
 * through per-length and single-byte indexes that are built lazily. LexemTables builds the shared
 * lists once, and every parser points into them. TParser keeps a window of bytes in FBuf, tracks
 * line and character counters as tokens are consumed, and drops consumed bytes of a stream through
 * Compact. TSQLParser and TMyParser swap in their own tables and change the comment, letter and
 * string rules. Each scan saves the previous position, so Back can undo exactly one token.
 */
#include "dump/sqlparser.h"

#include "dump/sqlliterals.h"
#include "platform/db/connection.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orv::dump {

namespace {

// Folds only the ASCII letters a-z; bytes above 127 stay as they are, so multi-byte UTF-8 names
// are never folded.
inline unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Compares with the ASCII letters folded to upper case, byte by byte.
int FoldedCompare(std::string_view a, std::string_view b) {
    // When the common prefix matches, the shorter text sorts first: "AS" against "ASC" gives -1.
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = Upper(static_cast<unsigned char>(a[i]));
        unsigned char y = Upper(static_cast<unsigned char>(b[i]));
        // Bytes are compared unsigned, so bytes above 127 sort after every ASCII character.
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The keyword an identifier spells, as its index in the list, or -1. Quoted names and names
// that start with a non-ASCII byte are never keywords.
int KeywordIndex(const TLexemList* keywords, std::string_view lexem) {
    // ScanToken returns quoted names as lcIdent with their quotes kept; refusing a lead backquote
    // or double quote keeps a name such as `SELECT` from becoming a keyword.
    if (!keywords || lexem.empty() || static_cast<unsigned char>(lexem[0]) >= 0x80 || lexem[0] == '`' ||
        lexem[0] == '"')
        return -1;
    // FindLexem folds the case itself and searches only among the items of the same length.
    return keywords->FindLexem(lexem.data(), lexem.size());
}

// Index of the first byte in [p, n) that is a, b, c or e; n when none. Sixteen bytes are
// compared at a time, so the long literals of a dump are crossed at memory speed.
size_t FindStop4(const char* d, size_t p, size_t n, char a, char b, char c, char e) {
#if defined(__SSE2__)
    // Each of the four stop bytes is copied into all 16 lanes, so one compare tests 16 input bytes
    // against it.
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c),
                  ve = _mm_set1_epi8(e);
    // Returns a 16-bit mask in which bit k is set when byte at+k equals any of the four stop
    // bytes.
    auto hits = [&](size_t at) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)),
                                              _mm_or_si128(_mm_cmpeq_epi8(x, vc), _mm_cmpeq_epi8(x, ve))));
    };
    // Two masks are joined into one 32-bit value so that a single ctz finds the first hit in both
    // halves: lo = 0 with bit 3 of hi set gives p + 19.
    for (; p + 32 <= n; p += 32) {
        const unsigned lo = static_cast<unsigned>(hits(p)), hi = static_cast<unsigned>(hits(p + 16));
        if (lo | hi) return p + static_cast<size_t>(__builtin_ctzll(lo | (static_cast<uint64_t>(hi) << 16)));
    }
    // One more 16-byte step when it still fits inside n; the last 0-15 bytes go to the byte loop,
    // so no load reads past n.
    if (p + 16 <= n) {
        if (const int m = hits(p)) return p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
        p += 16;
    }
#endif
    while (p < n && d[p] != a && d[p] != b && d[p] != c && d[p] != e) ++p;
    return p;
}

// Index of the first byte in [p, n) that may need the token path inside a statement's plain
// text: a control byte (tab and line breaks included), a quote of any kind, ";", "/", "-", "#",
// the first byte of the comment opener, or w0/w1 (the first letter of the word the caller watches
// for); n when none.
size_t FindPlainStop(const char* d, size_t p, size_t n, char c0, char w0, char w1) {
#if defined(__SSE2__)
    // ctl holds 0x1F because SSE2 has no unsigned byte compare; the max trick below tests "at most
    // 0x1F" instead.
    const __m128i ctl = _mm_set1_epi8(0x1F), sq = _mm_set1_epi8('\''), dq = _mm_set1_epi8('"'),
                  bq = _mm_set1_epi8('`'), sc = _mm_set1_epi8(';'), sl = _mm_set1_epi8('/'),
                  mi = _mm_set1_epi8('-'), ha = _mm_set1_epi8('#'), vc0 = _mm_set1_epi8(c0),
                  vw0 = _mm_set1_epi8(w0), vw1 = _mm_set1_epi8(w1);
    for (; p + 16 <= n; p += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + p));
        // max(x, 0x1F) equals 0x1F exactly when x is 0x1F or below as an unsigned byte, which
        // covers tab, CR, LF and the other control bytes.
        __m128i m = _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl);  // x <= 0x1F
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, sq), _mm_cmpeq_epi8(x, dq)));
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, bq), _mm_cmpeq_epi8(x, sc)));
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, sl), _mm_cmpeq_epi8(x, mi)));
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, ha), _mm_cmpeq_epi8(x, vc0)));
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(x, vw0), _mm_cmpeq_epi8(x, vw1)));
        // The lowest set bit is the first stop byte in these 16.
        if (const int bits = _mm_movemask_epi8(m))
            return p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    }
#endif
    // Handles the tail, and the whole range where SSE2 is absent, with the same set of stop bytes
    // as the vector path.
    for (; p < n; ++p) {
        const char x = d[p];
        if (static_cast<unsigned char>(x) <= 0x1F || x == '\'' || x == '"' || x == '`' || x == ';' ||
            x == '/' || x == '-' || x == '#' || x == c0 || x == w0 || x == w1)
            break;
    }
    return p;
}

}  // namespace

// ---- TLexemList -------------------------------------------------------------------------

TLexemList::~TLexemList() { delete FIndexes.load(); }

// Every change to the items calls this first, so the next lookup rebuilds the indexes from the
// current items.
void TLexemList::ClearIndexes() {
    std::lock_guard<std::mutex> g(FLock);
    delete FIndexes.exchange(nullptr);
}

// In a sorted list the item goes to its case-folded place, and a duplicate that differs only in
// ASCII case throws; an unsorted list appends without checking for duplicates.
void TLexemList::Add(std::string_view text, int code) {
    ClearIndexes();
    if (FSorted) {
        auto it = std::lower_bound(FItems.begin(), FItems.end(), text,
                                   [](const Item& a, std::string_view t) {
                                       return FoldedCompare(a.text, t) < 0;
                                   });
        if (it != FItems.end() && FoldedCompare(it->text, text) == 0)
            throw std::runtime_error("String \"" + std::string(text) + "\" is already in the list");
        FItems.insert(it, Item{std::string(text), code});
    } else {
        FItems.push_back(Item{std::string(text), code});
    }
}

// The sort is stable, so items that fold equal keep their order of addition; afterwards FSorted
// makes Add keep that order.
void TLexemList::Sort() {
    ClearIndexes();
    std::stable_sort(FItems.begin(), FItems.end(), [](const Item& a, const Item& b) {
        return FoldedCompare(a.text, b.text) < 0;
    });
    FSorted = true;
}

// Copies the items and the sorted flag but not the indexes, which are rebuilt from the new items
// on the next lookup.
void TLexemList::Assign(const TLexemList& other) {
    ClearIndexes();
    FItems = other.FItems;
    FSorted = other.FSorted;
}

// Double-checked: the acquire load is the lock-free fast path, and the second check under the lock
// stops two threads from both building.
void TLexemList::BuildIndexes() const {
    if (FIndexes.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(FLock);
    if (FIndexes.load(std::memory_order_relaxed)) return;
    auto* idx = new Indexes;
    size_t maxLen = 0;
    for (const auto& it : FItems) maxLen = std::max(maxLen, it.text.size());
    // One slot per length from 0 to the longest text, so a length indexes its slot directly; slot
    // k lists the items of length k in list order, which stays sorted when the list is sorted.
    idx->slots.resize(maxLen + 1);
    for (size_t i = 0; i < FItems.size(); ++i)
        idx->slots[FItems[i].text.size()].push_back(static_cast<int>(i));
    // -1 marks a byte that has no single-character item.
    for (int& e : idx->charEntry) e = -1;
    for (size_t i = 0; i < FItems.size(); ++i) {
        const std::string& t = FItems[i].text;
        if (t.size() != 1) continue;
        // A one-byte item is stored under its upper-case byte and, for letters, under the
        // lower-case byte too, so FindChar needs no folding; a later item with the same byte
        // replaces an earlier one.
        unsigned char u = Upper(static_cast<unsigned char>(t[0]));
        idx->charEntry[u] = static_cast<int>(i);
        if (u >= 'A' && u <= 'Z') idx->charEntry[u + 32] = static_cast<int>(i);
    }
    // FMaxLength is written before the release store, so any thread that sees the indexes also
    // sees this value.
    FMaxLength = static_cast<int>(idx->slots.size()) - 1;
    FIndexes.store(idx, std::memory_order_release);
}

// FMaxLength is set only by BuildIndexes, so the indexes are built first.
int TLexemList::MaxLength() const {
    BuildIndexes();
    return FMaxLength;
}

// Returns null for a length beyond the longest item or one that no item has, which lets FindLexem
// give up before folding anything.
const std::vector<int>* TLexemList::GetIndex(size_t length) const {
    Indexes* idx = FIndexes.load(std::memory_order_acquire);
    if (!idx) {
        BuildIndexes();
        idx = FIndexes.load(std::memory_order_acquire);
    }
    if (length >= idx->slots.size() || idx->slots[length].empty()) return nullptr;
    return &idx->slots[length];
}

// A direct table read: the item index for this byte, or -1.
int TLexemList::FindChar(unsigned char ch) const {
    Indexes* idx = FIndexes.load(std::memory_order_acquire);
    if (!idx) {
        BuildIndexes();
        idx = FIndexes.load(std::memory_order_acquire);
    }
    return idx->charEntry[ch];
}

// A one-byte lexem goes through the byte table; longer ones are folded to upper case and
// binary-searched in the slot of their length, which is only correct when the list is sorted.
int TLexemList::FindLexem(const char* text, size_t length) const {
    if (length == 1) return FindChar(static_cast<unsigned char>(text[0]));
    const std::vector<int>* slot = GetIndex(length);
    if (!slot) return -1;
    // A 64-byte buffer on the stack holds keyword-sized lexems; longer ones are folded into a heap
    // string.
    char stackBuf[64];
    std::string heap;
    char* up = stackBuf;
    if (length > sizeof stackBuf) {
        heap.resize(length);
        up = heap.data();
    }
    for (size_t i = 0; i < length; ++i)
        up[i] = static_cast<char>(Upper(static_cast<unsigned char>(text[i])));
    std::string_view key(up, length);
    size_t lo = 0, hi = slot->size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        // Example: "select" is folded to "SELECT" and searched among the six-byte items such as
        // DELETE, INSERT and SELECT.
        int c = FoldedCompare(FItems[(*slot)[mid]].text, key);
        if (c == 0) return (*slot)[mid];
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return -1;
}

// A linear search; the position found is the clause order that CompareClauseLexems compares.
int TClauseList::IndexOf(int code) const {
    auto it = std::find(FItems.begin(), FItems.end(), code);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

// ---- shared tables ----------------------------------------------------------------------

namespace {

// Allocates the whole table set once; the caller keeps it for the life of the program.
TLexemTables* BuildTables() {
    auto* t = new TLexemTables;
    // There are 28 punctuation bytes, each given its position plus one as its code: "(" is the 8th
    // byte, so its code is 8.
    static const char kBaseSymbols[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`";
    for (int i = 0; i < 28; ++i) t->baseSymbols.Add(std::string_view(&kBaseSymbols[i], 1), i + 1);
    t->baseSymbols.Sort();
    t->baseKeywords.Add("AND", 29);
    t->baseKeywords.Add("NOT", 30);
    t->baseKeywords.Add("OR", 31);
    t->baseKeywords.Sort();

    // These codes repeat the base codes for the same bytes, so a symbol code means the same byte
    // in both tables.
    const std::pair<const char*, int> sqlSymbols[] = {{"(", 8},  {")", 9},  {"*", 10}, {",", 12},
                                                      {".", 14}, {"/", 15}, {":", 16}, {";", 17},
                                                      {"=", 19}, {"?", 21}, {"@", 22}};
    for (auto& s : sqlSymbols) t->sqlSymbols.Add(s.first, s.second);
    t->sqlSymbols.Sort();

    const std::pair<const char*, int> sqlKeywords[] = {
        {"ALL", 100},       {"AND", 101},       {"AS", 102},        {"ASC", 103},
        {"BEGIN", 104},     {"BY", 105},        {"CASE", 106},      {"COMMIT", 107},
        {"DELETE", 109},    {"DESC", 110},      {"DISTINCT", 111},  {"ELSE", 112},
        {"END", 113},       {"EXECUTE", 114},   {"FETCH", 115},     {"FOR", 116},
        {"FROM", 117},      {"FULL", 118},      {"GROUP", 119},     {"HAVING", 120},
        {"INNER", 121},     {"INSERT", 122},    {"INTO", 124},      {"IS", 125},
        {"JOIN", 126},      {"LEFT", 127},      {"LIMIT", 128},     {"LOCK", 129},
        {"MINUS", 130},     {"NOT", 131},       {"OFFSET", 132},    {"ON", 133},
        {"OR", 135},        {"ORDER", 136},     {"OUTER", 138},     {"RELEASE", 143},
        {"RETURNING", 144}, {"RIGHT", 145},     {"ROLLBACK", 146},  {"SAVEPOINT", 147},
        {"SELECT", 148},    {"SET", 149},       {"THEN", 150},      {"TO", 151},
        {"TRANSACTION", 152}, {"UNION", 153},   {"UPDATE", 154},    {"WHEN", 155},
        {"WHERE", 156},     {"WITH", 157},      {"VALUES", 158},    {"CONFLICT", 163},
        {"FIRST", 164}};
    for (auto& k : sqlKeywords) t->sqlKeywords.Add(k.first, k.second);
    t->sqlKeywords.Sort();
    // The order added is the clause order: WHERE, GROUP, HAVING, UNION, MINUS, ORDER.
    for (int c : {lxWHERE, lxGROUP, lxHAVING, lxUNION, lxMINUS, lxORDER}) t->sqlClauses.Add(c);

    // Starts as a copy of the SQL keywords, with the sorted flag set; Add on a sorted list throws
    // on a duplicate, so no word added below may already be among the SQL keywords.
    t->myKeywords.Assign(t->sqlKeywords);
    const std::pair<const char*, int> myKeywords[] = {
        {"ALTER", 1000},     {"CHARSET", 1001},     {"COLUMNS", 1002},     {"CREATE", 1003},
        {"CROSS", 1004},     {"DELIMITER", 1005},   {"DESCRIBE", 1006},    {"DISTINCTROW", 1007},
        {"ENGINES", 1008},   {"EXPLAIN", 1009},     {"FORCE", 1010},       {"FUNCTION", 1011},
        {"HANDLER", 1012},   {"IGNORE", 1013},      {"NATURAL", 1014},     {"PRIVILEGES", 1015},
        {"PROCEDURE", 1016}, {"PROCESSLIST", 1017}, {"REPLACE", 1018},     {"SHOW", 1019},
        {"SLAVE", 1020},     {"STATUS", 1021},      {"STRAIGHT_JOIN", 1022}, {"TRIGGER", 1023},
        {"USE", 1024},       {"LOOP", 1025},        {"REPEAT", 1026},      {"WHILE", 1027},
        {"USING", 1028}};
    for (auto& k : myKeywords) t->myKeywords.Add(k.first, k.second);
    t->myKeywords.Sort();
    // The MySQL clause order, used by CompareClauseLexems.
    for (int c : {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxLIMIT, lxPROCEDURE, lxFOR, lxLOCK})
        t->myClauses.Add(c);

    // Indexes are built here, before any lexer sees the tables: afterwards they are read-only.
    for (const TLexemList* l : {&t->baseSymbols, &t->baseKeywords, &t->sqlSymbols,
                                &t->sqlKeywords, &t->myKeywords})
        l->BuildIndexes();
    return t;
}

}  // namespace

// A function-local static, so the tables are built once even under concurrent first calls, and are
// never rebuilt.
const TLexemTables& LexemTables() {
    static const std::unique_ptr<TLexemTables> tables(BuildTables());
    return *tables;
}

// ---- TParser ----------------------------------------------------------------------------

TParser::TParser(std::string_view text, TEncoding encoding) : FEncoding(encoding) {
    // Text given as a string_view is already 8-bit, so UTF-16LE is changed to UTF-8 here; UTF-16
    // is converted only when read from a stream, and CountChars then counts UTF-8 characters.
    if (encoding == TEncoding::Utf16LE) FEncoding = TEncoding::Utf8;
    FBuf.assign(text);
    FEof = true;
    TParser::InitParser();
}

// Reading starts at the stream's current position; a negative size means the rest of the stream,
// and never less than zero.
TParser::TParser(TStream* stream, TEncoding encoding, int64_t size)
    : FEof(false), FStream(stream), FEncoding(encoding) {
    FStartStreamPosition = stream->GetPosition();
    FStreamLeft = size < 0 ? std::max<int64_t>(0, stream->GetSize() - FStartStreamPosition) : size;
    FTmpBuffer.resize(kDefaultBlockSize);
    TParser::InitParser();
}

TParser::~TParser() = default;

void TParser::SetBlockSize(size_t bytes) {
    // The upper bound keeps each read within FTmpBuffer, which is sized once to the default block
    // size.
    FBlockSize = std::clamp<size_t>(bytes, 1, kDefaultBlockSize);
}

void TParser::InitParser() {
    const auto& t = LexemTables();
    FSymbolLexems = &t.baseSymbols;
    FKeywordLexems = &t.baseKeywords;
    FClauses = nullptr;
    CommentBegin = "/*";
    CommentEnd = "*/";
    DecSeparator = '.';  // the classic locale's separator
    OmitBlank = true;
    Uppered = true;
    QuotedString = false;
    BuildCharClasses();
    ToBegin();
}

// The order of the tests decides the class: blanks first, then letters, digits and symbols, and
// ccOther for the rest. FQuote is 1 for a string quote, 2 for a name quote and 0 otherwise.
void TParser::BuildCharClasses() {
    for (int c = 0; c < 256; ++c) {
        auto ch = static_cast<unsigned char>(c);
        unsigned char cls = ccOther;
        if (c == 9 || c == 10 || c == 13 || c == 32) cls = ccBlank;
        else if (IsAlpha(ch)) cls = ccAlpha;
        else if (IsNumber(ch)) cls = ccDigit;
        else if (IsSymbol(ch)) cls = ccSymbol;
        FClass[c] = cls;
        FQuote[c] = IsStringQuote(ch) ? 1 : IsIdentQuote(ch) ? 2 : 0;
    }
}

// Printable ASCII punctuation plus 127; "_" (95) is left out and is a letter to IsAlpha.
bool TParser::IsSymbol(unsigned char c) const {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 94) || c == 96 ||
           (c >= 123 && c <= 127);
}

// Letters, "_" and every byte from 128 up count as letters, so UTF-8 names scan as a single
// identifier.
bool TParser::IsAlpha(unsigned char c) const {
    return !(c <= 64 || (c >= 91 && c <= 94) || c == 96 || (c >= 123 && c <= 127));
}

// The base dialect's line comment is "//".
bool TParser::IsInlineComment(size_t pos) { return At(pos) == '/' && At(pos + 1) == '/'; }

// Detaches any stream; from here on the parser reads only this text.
void TParser::SetText(std::string_view text) {
    FStream = nullptr;
    FBuf.assign(text);
    FEof = true;
    ToBegin();
}

// Resets positions, counters and the current token; for a stream the buffered bytes and their base
// offset are dropped too.
void TParser::ToBegin() {
    FPos = FOldPos = 0;
    FCur = FPrev = Mark{};
    FPrevPrevChr = 0;
    FLexemStart = FLexemEnd = 0;
    FToken = lcBlank;
    FLexem.clear();
    if (FStream) {
        FBuf.clear();
        FBase = 0;
    }
}

// Reads blocks until pos lies inside the buffer or the input ends; returns whether a byte exists
// at pos.
bool TParser::Fill(size_t pos) {
    while (pos >= FBuf.size() && !FEof) ReadBlock();
    return pos < FBuf.size();
}

// Reads at most one block and never more than the bytes left; a read of zero or less marks the
// end, and ending with half a UTF-16 character raises EParserError.
void TParser::ReadBlock() {
    int64_t want = std::min<int64_t>(static_cast<int64_t>(FBlockSize), FStreamLeft);
    int64_t got = want > 0 ? FStream->Read(FTmpBuffer.data(), want) : 0;
    if (got <= 0) {
        FEof = true;
        if (!FUtf16Carry.empty())
            throw EParserError("Truncated UTF-16 text: the stream ends inside a character");
        return;
    }
    FStreamLeft -= got;
    // 8-bit text is appended as it is.
    if (FEncoding != TEncoding::Utf16LE) {
        FBuf.append(FTmpBuffer.data(), static_cast<size_t>(got));
        return;
    }
    // UTF-16LE at the file boundary: turned into UTF-8 as it is read.
    std::string raw = FUtf16Carry;
    raw.append(FTmpBuffer.data(), static_cast<size_t>(got));
    FUtf16Carry.clear();
    // An odd trailing byte is not decoded here; it waits in the carry for the next block.
    size_t n = raw.size() & ~size_t(1);
    size_t i = 0;
    for (; i < n; i += 2) {
        uint32_t u = static_cast<unsigned char>(raw[i]) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(raw[i + 1])) << 8);
        // A high surrogate needs the next unit; when that unit is not in this block yet, decoding
        // stops and both bytes go into the carry.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 4 > n) break;  // the low half comes with the next block
            uint32_t lo = static_cast<unsigned char>(raw[i + 2]) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(raw[i + 3])) << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else {
                // A high surrogate not followed by a low one becomes U+FFFD, and the next unit is
                // decoded on its own in the next round.
                u = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low surrogate with no high one before it becomes U+FFFD.
            u = 0xFFFD;
        }
        AppendUtf8(FBuf, u);
    }
    // Keeps the undecoded bytes (an odd byte, or a high surrogate waiting for its pair) for the
    // next block.
    FUtf16Carry.assign(raw, i, std::string::npos);
}

// Works only on streams, and only when the current token starts at least 64 KiB in and in the back
// half of the buffer; FBase keeps the absolute offset of FBuf[0]. Views into FBuf from earlier
// tokens become invalid.
void TParser::Compact() {
    // Drops the bytes before the token that starts now; keeps the window bounded by the
    // longest token plus a block.
    if (!FStream || FOldPos < 65536 || FOldPos < FBuf.size() / 2) return;
    FBuf.erase(0, FOldPos);
    FBase += FOldPos;
    FPos -= FOldPos;
    FOldPos = 0;
}

// Ansi counts bytes. Otherwise it counts UTF-16 code units in UTF-8 text: each non-continuation
// byte is one, and a four-byte lead adds one more. "aé😀" is 7 bytes and counts 4.
int64_t TParser::CountChars(size_t from, size_t to) const {
    if (FEncoding == TEncoding::Ansi) return static_cast<int64_t>(to - from);
    int64_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(FBuf.data());
    size_t i = from;
#if defined(__SSE2__)
    // Every byte but a continuation byte (0x80-0xBF) starts a character; a 4-byte one counts two.
    // Per-byte counts kept in 8-bit lanes (a compare's -1 subtracted adds one), summed every
    // 255 blocks before a lane can overflow.
    const __m128i notCont = _mm_set1_epi8(-65), four = _mm_set1_epi8(-17), zero = _mm_setzero_si128();
    while (i + 16 <= to) {
        __m128i starts = zero, fours = zero;
        // Each lane grows by at most one per block, so 255 blocks is the most an 8-bit lane can
        // count before it overflows.
        for (int blocks = 0; blocks < 255 && i + 16 <= to; ++blocks, i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            // not a continuation byte: below 0x80 or from 0xC0 (signed: at least -64)
            starts = _mm_sub_epi8(starts, _mm_cmpgt_epi8(x, notCont));
            fours = _mm_sub_epi8(fours, _mm_and_si128(_mm_cmpgt_epi8(x, four), _mm_cmplt_epi8(x, zero)));
        }
        // sad against zero adds each group of eight lanes into a 64-bit half, and both halves of
        // both counts are then added to n.
        const __m128i sum = _mm_add_epi64(_mm_sad_epu8(starts, zero), _mm_sad_epu8(fours, zero));
        n += _mm_cvtsi128_si64(sum) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum));
    }
#endif
    for (; i < to; ++i) {
        unsigned char b = p[i];
        // The same rule as the vector path, one byte at a time.
        n += ((b & 0xC0) != 0x80) + (b >= 0xF0);
    }
    return n;
}

// CR counts a line, and LF counts one only when no CR comes just before it, so CRLF counts once;
// FScanLineEnd is the byte after the break.
void TParser::CountLineBreak(size_t pos, unsigned char ch) {
    if (ch == '\r') {
        ++FScanLines;
    } else if (ch == '\n') {
        if (!(pos > 0 && FBuf[pos - 1] == '\r')) ++FScanLines;
    } else {
        return;
    }
    FScanLineEnd = pos + 1;
    FScanHasLineBreak = true;
}

// Applies the line breaks counted during the scan: lineStart becomes the character index just
// after the last break, counted from FPos to FScanLineEnd. Then chr moves forward by the
// characters up to `to`.
void TParser::Advance(size_t to) {
    if (FScanHasLineBreak) {
        FCur.line += FScanLines;
        FCur.lineStart = FCur.chr + CountChars(FPos, FScanLineEnd);
    }
    FCur.chr += CountChars(FPos, to);
    FPos = to;
    FScanLines = 0;
    FScanHasLineBreak = false;
}

// False for an empty s, so an empty comment opener never matches.
bool TParser::StartsWith(size_t pos, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (At(pos + i) != static_cast<unsigned char>(s[i]) || !Has(pos + i)) return false;
    return !s.empty();
}

// Finds the closing quote with no escapes, counting CR and LF along the way; LF is passed twice
// because FindStop4 always takes four bytes.
void TParser::ScanToQuote(char quote) {
    size_t p = FPos + 1;
    while (Has(p)) {
        p = FindStop4(FBuf.data(), p, FBuf.size(), quote, '\r', '\n', '\n');
        // The window is used up; the loop condition reads another block or ends the scan.
        if (p >= FBuf.size()) continue;
        unsigned char c = static_cast<unsigned char>(FBuf[p]);
        if (c == static_cast<unsigned char>(quote)) break;
        CountLineBreak(p, c);
        ++p;
    }
    FPos = p;  // on the closing quote, or at the end
}

// Without advanced parsing and without a stream, this plain search does not call CountLineBreak.
void TParser::ScanQuotedString(char quote) {
    if (AdvancedStringParsing || FStream) {
        ScanToQuote(quote);
        return;
    }
    size_t p = FPos + 1;
    while (Has(p) && FBuf[p] != quote) ++p;
    FPos = p;
}

int TParser::ScanToken() {
    // 1. The start of the token.
    FPrevPrevChr = FPrev.chr;
    FPrev = FCur;
    FOldPos = FPos;
    // Compact may move FBuf, so any earlier view into the buffer is invalid from this point.
    if (FStream && FOldPos >= 65536) Compact();
    FScanLines = 0;
    FScanHasLineBreak = false;
    FLexemStart = FLexemEnd = FPos;

    for (;;) {
        size_t start = FPos;
        // 2. The end.
        if (!Has(FPos)) return lcEnd;
        // 3. Blanks.
        unsigned char c = static_cast<unsigned char>(FBuf[FPos]);
        // Line breaks inside a blank run are counted, and the whole run becomes one lcBlank token
        // when OmitBlank is off.
        if (FClass[c] == ccBlank) {
            size_t p = FPos;
            while (Has(p)) {
                unsigned char b = static_cast<unsigned char>(FBuf[p]);
                if (FClass[b] != ccBlank) break;
                if (b == '\r' || b == '\n') CountLineBreak(p, b);
                ++p;
            }
            Advance(p);
            if (!OmitBlank) {
                FLexemStart = start;
                FLexemEnd = p;
                return lcBlank;
            }
            if (!Has(FPos)) return lcEnd;
            start = FPos;
            c = static_cast<unsigned char>(FBuf[FPos]);
        }
        // 4.-6. Comments.
        bool comment = false;
        // A line comment runs up to the line break but not over it, so the break is counted by the
        // blank run that follows.
        if (!OmitInlineComment && (c == '#' || c == '-' || c == '/') && IsInlineComment(FPos)) {
            size_t p = FPos;
            while (Has(p) && FBuf[p] != '\r' && FBuf[p] != '\n') ++p;
            Advance(p);
            comment = true;
        } else if (!CommentBegin.empty() && c == static_cast<unsigned char>(CommentBegin[0]) &&
                   StartsWith(FPos, CommentBegin)) {
            // A block comment with no closer runs to the end of the text.
            size_t p = FPos + CommentBegin.size();
            const unsigned char e0 = static_cast<unsigned char>(CommentEnd[0]);
            for (;;) {
                if (!Has(p)) break;
                unsigned char b = static_cast<unsigned char>(FBuf[p]);
                if (b == e0 && StartsWith(p, CommentEnd)) {
                    p += CommentEnd.size();
                    break;
                }
                if (b == '\r' || b == '\n') CountLineBreak(p, b);
                ++p;
            }
            Advance(p);
            comment = true;
        }
        // A skipped comment restarts the loop, so the token that follows gets its own start.
        if (comment) {
            if (OmitComment) continue;
            FLexemStart = start;
            FLexemEnd = FPos;
            return lcComment;
        }
        // Quoting forms of other dialects (strings).
        if (FAlternativeQuoting && (c == 'q' || c == 'Q') && At(FPos + 1) == '\'' && Has(FPos + 2)) {
            // q'X...X' quoting: "[", "(", "{" and "<" close with their partner, and any other byte
            // closes with itself; without QuotedString, q'[it's]' gives the lexem "it's".
            const unsigned char open = At(FPos + 2);
            const unsigned char close = open == '[' ? ']' : open == '(' ? ')' : open == '{' ? '}' : open == '<' ? '>' : open;
            size_t p = FPos + 3;
            while (Has(p) && !(static_cast<unsigned char>(FBuf[p]) == close && At(p + 1) == '\'')) {
                unsigned char b = static_cast<unsigned char>(FBuf[p]);
                if (b == '\r' || b == '\n') CountLineBreak(p, b);
                ++p;
            }
            const bool closed = Has(p);
            // An unclosed form runs to the end of the text, and the lexem takes all of the rest.
            const size_t end = closed ? p + 2 : p;
            Advance(end);
            FLexemStart = QuotedString ? start : start + 3;
            FLexemEnd = QuotedString || !closed ? end : p;
            return lcString;
        }
        // $tag$...$tag$ quoting: the tag holds letters, digits and "_", and "$$" is the empty tag.
        // A "$" that is not followed by a closing "$" goes on to the other rules.
        if (FDollarQuoting && c == '$') {
            size_t t = FPos + 1;
            while (Has(t)) {
                unsigned char b = static_cast<unsigned char>(FBuf[t]);
                if (!((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_')) break;
                ++t;
            }
            if (At(t) == '$' && Has(t)) {
                const std::string tag(FBuf.data() + FPos, t + 1 - FPos);
                size_t p = t + 1;
                while (Has(p) && !StartsWith(p, tag)) {
                    unsigned char b = static_cast<unsigned char>(FBuf[p]);
                    if (b == '\r' || b == '\n') CountLineBreak(p, b);
                    ++p;
                }
                const bool closed = Has(p);
                const size_t end = closed ? p + tag.size() : p;
                Advance(end);
                FLexemStart = QuotedString ? start : start + tag.size();
                FLexemEnd = QuotedString || !closed ? end : p;
                return lcString;
            }
        }
        // 7. Identifier.
        unsigned char cls = FClass[c];
        // Letters, digits and "$" continue a name; since bytes from 128 up are letters, UTF-8
        // names stay whole.
        if (cls == ccAlpha) {
            size_t p = FPos + 1;
            while (Has(p)) {
                unsigned char b = static_cast<unsigned char>(FBuf[p]);
                if (FClass[b] != ccAlpha && FClass[b] != ccDigit && b != '$') break;
                ++p;
            }
            Advance(p);
            FLexemStart = start;
            FLexemEnd = p;
            return lcIdent;
        }
        // 8. Number.
        if (cls == ccDigit) {
            // Digits with an optional separator followed by at least one digit; "1." gives the
            // number "1" and then a symbol, and "1e5" gives "1" and the identifier "e5".
            size_t p = FPos + 1;
            while (Has(p) && FClass[static_cast<unsigned char>(FBuf[p])] == ccDigit) ++p;
            if (At(p) == static_cast<unsigned char>(DecSeparator) && Has(p) &&
                FClass[At(p + 1)] == ccDigit && Has(p + 1)) {
                p += 2;
                while (Has(p) && FClass[static_cast<unsigned char>(FBuf[p])] == ccDigit) ++p;
            }
            Advance(p);
            FLexemStart = start;
            FLexemEnd = p;
            return lcNumber;
        }
        // 9. Unknown character.
        if (cls != ccSymbol) {
            // Bytes that fall in no class, such as NUL or other control bytes, stop the scan with
            // an error that names the byte.
            std::string code = "00";
            const char byte = static_cast<char>(c);
            db::appendHex(code, std::string_view(&byte, 1));
            throw EParserError("Parser: The unknown symbol $" + code + "  '" +
                               std::string(1, static_cast<char>(c)) + "'");
        }
        // 10.-11. Strings and quoted names.
        const bool str = FQuote[c] == 1;
        // ScanQuotedString leaves FPos on the closing quote, or at the end when the quote is not
        // closed; strings lose their quotes unless QuotedString is on, while quoted names always
        // keep theirs.
        if (FQuote[c]) {
            ScanQuotedString(static_cast<char>(c));
            size_t close = FPos;
            bool closed = Has(close);
            size_t end = closed ? close + 1 : close;
            // Advance counts characters from FPos, so FPos goes back to the token start; the
            // breaks inside were already recorded in the scan state.
            FPos = start;
            Advance(end);
            if (str && !QuotedString) {
                FLexemStart = start + 1;
                FLexemEnd = closed ? close : end;
            } else {
                FLexemStart = start;
                FLexemEnd = end;
            }
            return str ? lcString : lcIdent;
        }
        // 12. Symbols.
        Advance(FPos + 1);
        FLexemStart = start;
        FLexemEnd = FPos;
        // A byte with no entry in the current symbol list, such as "+" for the SQL lists, becomes
        // the generic lcSymbol.
        int idx = FSymbolLexems->FindChar(c);
        return idx >= 0 ? FSymbolLexems->Code(idx) : lcSymbol;
    }
}

// Takes a run of ordinary statement text as a single lexem, without building tokens, and stops
// before anything the token path must see: comment openers, ";", "/", "-", "#" at the start of a
// name, the stop word, unclosed quotes and unknown bytes. Returns an empty view when nothing is
// taken.
std::string_view TParser::SkipPlainRun(std::string_view stopWord, size_t maxBytes) {
    if (FAlternativeQuoting || FDollarQuoting || !Has(FPos)) return {};
    if (FStream && FPos >= 65536) {
        FOldPos = FPos;
        Compact();
    }
    const size_t start = FPos;
    const size_t limit = start + maxBytes;
    FScanLines = 0;
    FScanHasLineBreak = false;
    const char c0 = CommentBegin.empty() ? ';' : CommentBegin[0];
    // w0 and w1 are the upper- and lower-case first letter of the stop word; an empty stop word
    // uses ";", which stops the run anyway.
    const char w0 = stopWord.empty() ? ';' : static_cast<char>(Upper(static_cast<unsigned char>(stopWord[0])));
    const char w1 = stopWord.empty() ? ';' : static_cast<char>(std::tolower(static_cast<unsigned char>(w0)));
    auto inName = [&](unsigned char b) { return FClass[b] == ccAlpha || FClass[b] == ccDigit || b == '$'; };
    size_t p = start;
    while (p < limit) {
        // The search is capped by both the buffer end and the byte limit; reaching the buffer end
        // reads more through Has.
        p = FindPlainStop(FBuf.data(), p, std::min(FBuf.size(), limit), c0, w0, w1);
        if (p >= FBuf.size()) {
            if (!Has(p)) break;
            continue;
        }
        // The run never goes past maxBytes from its start.
        if (p >= limit) break;
        const unsigned char c = static_cast<unsigned char>(FBuf[p]);
        const unsigned char cls = FClass[c];
        // Comments, "/" lines and the delimiter go through the token path. A run ends only
        // where a token ends.
        if (c == ';' || c == '/' || c == '-' || c == static_cast<unsigned char>(c0) ||
            (c == '#' && cls != ccAlpha))
            break;
        // Line breaks are counted here and applied by the single Advance at the end.
        if (c == '\r' || c == '\n') {
            CountLineBreak(p, c);
            ++p;
        } else if (cls == ccBlank) {
            ++p;
        } else if (FQuote[c]) {
            // A string or quoted name goes whole, or not at all when the text ends inside it.
            const int64_t lines = FScanLines;
            // The scan state is saved because ScanQuotedString counts breaks; if the quote is not
            // closed, the run stops before it and those counts must be undone.
            const size_t lineEnd = FScanLineEnd;
            const bool hadBreak = FScanHasLineBreak;
            // ScanQuotedString starts from FPos, so FPos points at the quote for the call and then
            // goes back to the run start.
            FPos = p;
            ScanQuotedString(static_cast<char>(c));
            const size_t close = FPos;
            FPos = start;
            // An unclosed string or name is left to the token path, and the run ends just before
            // it.
            if (!Has(close)) {
                FScanLines = lines;
                FScanLineEnd = lineEnd;
                FScanHasLineBreak = hadBreak;
                break;
            }
            p = close + 1;
        } else if (cls == ccAlpha) {
            // Inside a name (a letter or "$" before it, or digits that follow one) the name goes
            // on; "#" is a letter of names to the SQL lexers. A name that starts here may be the
            // watched word, and a "#" that starts one opens a comment.
            size_t q = p;
            while (q > start && FClass[static_cast<unsigned char>(FBuf[q - 1])] == ccDigit) --q;
            // The name goes on when the byte before any digits here is a letter or "$": in "xfrom"
            // the "f" follows "x", so with stop word FROM the run does not stop there.
            const bool inside = q > start && inName(static_cast<unsigned char>(FBuf[q - 1])) &&
                                FClass[static_cast<unsigned char>(FBuf[q - 1])] != ccDigit;
            // In the MySQL dialect a "#" that begins a name opens a comment.
            if (!inside && c == '#') break;
            size_t e = p + 1;
            while (Has(e) && inName(static_cast<unsigned char>(FBuf[e]))) ++e;
            // The whole name is compared, so "FROMAGE" does not match the stop word FROM.
            if (!inside && FoldedCompare(std::string_view(FBuf.data() + p, e - p), stopWord) == 0) break;
            p = e;
        } else if (cls == ccDigit) {
            ++p;
        } else if (cls == ccSymbol) {
            ++p;
        } else {
            // Unknown bytes end the run; ScanToken raises the error for them.
            break;
        }
    }
    // When nothing was taken, the parser state stays as it was.
    if (p == start) return {};
    // Records the run like a token, so Back returns to its start.
    FPrevPrevChr = FPrev.chr;
    FPrev = FCur;
    FOldPos = start;
    FPos = start;
    Advance(p);
    FLexemStart = start;
    FLexemEnd = p;
    return std::string_view(FBuf.data() + start, p - start);
}

// A view into FBuf that lasts only until the next scan, which may compact or grow the buffer.
std::string_view TParser::LexemBytes() const {
    return std::string_view(FBuf.data() + FLexemStart, FLexemEnd - FLexemStart);
}

// Copies the lexem into FLexem; an identifier found in the keyword list takes the keyword's code
// and, when Uppered is on, upper-case text.
int TParser::GetNextToken() {
    int code = ScanToken();
    FToken = code;
    FLexem.assign(FBuf.data() + FLexemStart, FLexemEnd - FLexemStart);
    if (!OmitKeywords && code == lcIdent && FKeywordLexems) {
        int idx = FKeywordLexems->FindLexem(FLexem.data(), FLexem.size());
        if (idx >= 0) {
            code = FKeywordLexems->Code(idx);
            FToken = code;
            if (Uppered)
                for (char& ch : FLexem) ch = static_cast<char>(Upper(static_cast<unsigned char>(ch)));
        }
    }
    return code;
}

// Unlike GetNextToken, this leaves FLexem empty and uses KeywordIndex, so quoted names and names
// with a non-ASCII lead byte are never keywords.
int TParser::GetNext(std::string& lexem) {
    // The text goes straight into the caller's string (no second copy of a long token).
    int code = ScanToken();
    FToken = code;
    lexem.assign(FBuf.data() + FLexemStart, FLexemEnd - FLexemStart);
    if (!OmitKeywords && code == lcIdent) {
        int idx = KeywordIndex(FKeywordLexems, lexem);
        if (idx >= 0) {
            code = FKeywordLexems->Code(idx);
            FToken = code;
            if (Uppered)
                for (char& ch : lexem) ch = static_cast<char>(Upper(static_cast<unsigned char>(ch)));
        }
    }
    FLexem.clear();
    return code;
}

// The view points into FBuf, or into FLexem when an upper-cased keyword was copied there; either
// way it is valid only until the next scan.
int TParser::GetNextView(std::string_view& lexem) {
    int code = ScanToken();
    FToken = code;
    lexem = std::string_view(FBuf.data() + FLexemStart, FLexemEnd - FLexemStart);
    if (!OmitKeywords && code == lcIdent) {
        int idx = KeywordIndex(FKeywordLexems, lexem);
        if (idx >= 0) {
            code = FKeywordLexems->Code(idx);
            FToken = code;
            if (Uppered) {
                FLexem.assign(lexem);
                for (char& ch : FLexem) ch = static_cast<char>(Upper(static_cast<unsigned char>(ch)));
                lexem = FLexem;
            }
        }
    }
    return code;
}

// Scans one token with the keyword lookup turned off, then restores the caller's setting.
int TParser::GetNextLexem(std::string& lexem) {
    bool old = OmitKeywords;
    OmitKeywords = true;
    int code = GetNext(lexem);
    OmitKeywords = old;
    return code;
}

// Goes back one token; FPrev and FOldPos are not moved, so a second Back lands on the same place,
// and FToken and FLexem keep the later token.
void TParser::Back() {
    FPos = FOldPos;
    FCur = FPrev;
}

// Returns 0 at the end of the text. With skipSubQueries on, brackets are counted and code matches
// only outside them, so in "(SELECT ...) WHERE" only the outer WHERE is found.
int TParser::ToLexem(int code, bool skipSubQueries) {
    int depth = 0;
    for (;;) {
        int c = GetNextToken();
        if (c == lcEnd) return 0;
        if (skipSubQueries) {
            if (c == lxLeftBracket) ++depth;
            else if (c == lxRightBracket) --depth;
            else if (c == code && depth <= 0) return c;
        } else if (c == code) {
            return c;
        }
    }
}

// high is the last index to check, so codes[0..high] are searched. A right bracket that closes
// past the starting level ends the search when isNestedQuery is on, and codes match only at depth
// 0.
int TParser::ToLexem(const int* codes, int high, bool isNestedQuery) {
    int depth = 0;
    for (;;) {
        int c = GetNextToken();
        if (c == lcEnd) return c;
        if (c == lxLeftBracket) {
            ++depth;
        } else if (c == lxRightBracket) {
            if (--depth < 0 && isNestedQuery) return c;
        } else if (depth == 0) {
            for (int i = 0; i <= high; ++i)
                if (codes[i] == c) return c;
        }
    }
}

// Keywords are not looked up, and strings and comments never match; the text is compared with
// ASCII case folded and the result is kept in FDesiredLexemFound.
bool TParser::ToLexem(std::string_view text) {
    FDesiredLexem.assign(text);
    for (char& ch : FDesiredLexem) ch = static_cast<char>(Upper(static_cast<unsigned char>(ch)));
    FDesiredLexemFound = false;
    std::string lex;
    for (;;) {
        int c = GetNextLexem(lex);
        if (c == lcEnd) return false;
        if ((c == lcIdent || c == lcNumber || c == lcSymbol || IsSymbolCode(c)) &&
            FoldedCompare(lex, FDesiredLexem) == 0) {
            FDesiredLexemFound = true;
            return true;
        }
    }
}

// A linear search; an empty string means no symbol has this code.
std::string TParser::GetSymbolByCode(int code) const {
    for (int i = 0; i < FSymbolLexems->Count(); ++i)
        if (FSymbolLexems->Code(i) == code) return FSymbolLexems->Text(i);
    return {};
}

// ---- TSQLParser / TMyParser -------------------------------------------------------------

void TSQLParser::InitParser() {
    // Starts from the base setup, then switches to the SQL tables and clause list.
    TParser::InitParser();
    const auto& t = LexemTables();
    FKeywordLexems = &t.sqlKeywords;
    FSymbolLexems = &t.sqlSymbols;
    FClauses = &t.sqlClauses;
    DecSeparator = '.';
}

// "#" and "$" also lie in IsSymbol's range; BuildCharClasses asks IsAlpha first, so where this
// override is the one called, "#temp" and "a$b" are identifiers.
bool TSQLParser::IsAlpha(unsigned char ch) const {
    return TParser::IsAlpha(ch) || ch == '#' || ch == '$';
}

// The standard "--" line comment, with no blank required after it.
bool TSQLParser::IsInlineComment(size_t pos) { return At(pos) == '-' && At(pos + 1) == '-'; }

bool TSQLParser::IsClauseLexem(int code) const { return FClauses && FClauses->IndexOf(code) >= 0; }

// Gives -2 when there is no clause list or either code is not a clause; otherwise gives the order
// of the two. With the MySQL list, WHERE (0) against ORDER (3) gives -1.
int TSQLParser::CompareClauseLexems(int code1, int code2) const {
    if (!FClauses) return -2;
    int i1 = FClauses->IndexOf(code1), i2 = FClauses->IndexOf(code2);
    if (i1 < 0 || i2 < 0) return -2;
    if (i1 == i2) return 0;
    return i2 < i1 ? 1 : -1;
}

// The words that can begin or qualify a join.
bool TSQLParser::IsJoinLexem(int code) const {
    return code == lxFULL || code == lxINNER || code == lxJOIN || code == lxLEFT ||
           code == lxOUTER || code == lxRIGHT;
}

// Uses the MySQL keywords and clauses on top of the SQL symbols and letter rules.
void TMyParser::InitParser() {
    TSQLParser::InitParser();
    const auto& t = LexemTables();
    FKeywordLexems = &t.myKeywords;
    FClauses = &t.myClauses;
    CommentBegin = "/*";
    CommentEnd = "*/";
}

// "#" always opens a line comment.
bool TMyParser::IsInlineComment(size_t pos) {
    unsigned char c = At(pos);
    if (c == '#') return true;
    if (c != '-' || At(pos + 1) != '-') return false;
    // As the server reads it: "--" and then a blank, a tab, a line break or another control
    // character.
    const unsigned char b = At(pos + 2);
    // "--" needs a blank or control byte after it, as the server requires, and then one more byte
    // must exist after that.
    return (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\v' || b == '\f' ||
            (b > 0 && b < 0x20) || b == 0x7F) &&
           Has(pos + 3);
}

// For ' and " a backslash escapes the next byte, the quote included. A doubled quote ends the
// string, so 'a''b' scans as the two strings a and b. Line breaks are always counted here.
void TMyParser::ScanQuotedString(char quote) {
    const unsigned char q = static_cast<unsigned char>(quote);
    if (q == '`') {
        // A backslash escapes nothing inside a quoted name (`a\` is the name a\).
        ScanToQuote(quote);
        return;
    }
    size_t p = FPos + 1;
    for (;;) {
        if (!Has(p)) break;
        // Plain bytes of the window are crossed in one run.
        p = FindStop4(FBuf.data(), p, FBuf.size(), quote, '\\', '\r', '\n');
        if (p >= FBuf.size()) continue;
        unsigned char b = static_cast<unsigned char>(FBuf[p]);
        if (b == q) break;
        if (b == '\\') {
            ++p;
            // A backslash as the last byte of the text leaves the string unclosed.
            if (!Has(p)) break;
            unsigned char e = static_cast<unsigned char>(FBuf[p]);
            // An escaped line break is still a line for the counters.
            if (e == '\r' || e == '\n') CountLineBreak(p, e);
            ++p;
            continue;
        }
        // At this point b can only be CR or LF.
        CountLineBreak(p, b);
        ++p;
    }
    FPos = p;
}

}  // namespace orv::dump
