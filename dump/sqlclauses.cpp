// Clause helpers over a SELECT text: find, read and replace the FROM, WHERE and ORDER BY parts.
#include <algorithm>

#include "dump/sqlliterals.h"
#include "dump/sqlparser.h"

namespace orv::dump {

namespace {

constexpr int lxBY = 105;

// A token of the text with its byte span.
struct Tok {
    int code;
    // Byte offsets into the text, end exclusive; a string token has begin equal to end.
    int64_t begin, end;
    int depth;  // parenthesis depth before the token
};

// The tokens of the text after its first WITH/SELECT at depth 0 (after WITH: from its SELECT);
// blanks dropped, comments kept unless omitted. Empty when there is no SELECT.
std::vector<Tok> SelectTokens(std::string_view sql, bool omitComments, bool& found) {
    // Upper-casing makes keyword codes match whatever the case in the text.
    TMyParser p(sql);
    p.OmitBlank = true;
    p.OmitComment = omitComments;
    p.Uppered = true;
    std::vector<Tok> all;
    std::string lex;
    int depth = 0;
    for (;;) {
        int c = p.GetNext(lex);
        if (c == lcEnd) break;
        // With blanks skipped a token begins where its text begins: after them.
        int64_t end = p.CurrBytePos();
        int64_t begin = end - static_cast<int64_t>(lex.size());
        if (c == lcString) begin = end;  // strings: only the end matters here
        all.push_back({c, begin, end, depth});
        // A "(" is stored at the depth outside it and a ")" at the depth inside it.
        if (c == lxLeftBracket) ++depth;
        else if (c == lxRightBracket) --depth;
    }
    found = false;
    size_t i = 0;
    for (; i < all.size(); ++i)
        if (all[i].depth == 0 && (all[i].code == lxSELECT || all[i].code == lxWITH)) break;
    // For "WITH c AS (SELECT 1) SELECT * FROM c" the inner SELECT sits at depth 1, so the tokens
    // start at the second SELECT.
    if (i < all.size() && all[i].code == lxWITH)
        for (; i < all.size(); ++i)
            if (all[i].depth == 0 && all[i].code == lxSELECT) break;
    if (i >= all.size()) return {};
    found = true;
    return std::vector<Tok>(all.begin() + static_cast<long>(i), all.end());
}

const TClauseList& Clauses() { return LexemTables().myClauses; }

// Index of the first token at depth 0 from `from` whose code is in the clause list and not
// earlier in it than `after` (any clause when after is 0); tokens.size() when none.
size_t NextClause(const std::vector<Tok>& t, size_t from, int afterCode) {
    const TClauseList& cl = Clauses();
    // -1 lets any clause end the search, while a real code lets only clauses listed after it end
    // the search.
    int afterIdx = afterCode ? cl.IndexOf(afterCode) : -1;
    for (size_t i = from; i < t.size(); ++i) {
        if (t[i].depth != 0) continue;
        int idx = cl.IndexOf(t[i].code);
        if (idx < 0) continue;
        // ORDER and GROUP count as clauses only when BY follows them.
        if (t[i].code == lxORDER && !(i + 1 < t.size() && t[i + 1].code == lxBY)) continue;
        if (t[i].code == lxGROUP && !(i + 1 < t.size() && t[i + 1].code == lxBY)) continue;
        if (idx > afterIdx) return i;
    }
    return t.size();
}

size_t Find(const std::vector<Tok>& t, int code) {
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i].depth == 0 && t[i].code == code) {
            // A lone ORDER or GROUP without BY is passed over and the search goes on.
            if ((code == lxORDER || code == lxGROUP) && !(i + 1 < t.size() && t[i + 1].code == lxBY))
                continue;
            return i;
        }
    return t.size();
}

int64_t Start(const std::vector<Tok>& t, size_t i, std::string_view sql) {
    // A missing token means the end of the text, so a last clause runs to the end.
    return i < t.size() ? t[i].begin : static_cast<int64_t>(sql.size());
}

}  // namespace

std::string GetClauseText(std::string_view sql, int clauseCode, bool omitComments) {
    bool found;
    auto t = SelectTokens(sql, omitComments, found);
    size_t k = Find(t, clauseCode);
    if (k >= t.size()) return {};
    int64_t b = t[k].end;
    // FROM text ends at the next clause of any kind: "SELECT a FROM t WHERE x=1" gives "t". Other
    // clauses end only at a clause listed after them.
    size_t e = NextClause(t, k + 1, clauseCode == lxFROM ? 0 : clauseCode);
    return TrimBlanks(sql.substr(static_cast<size_t>(b), static_cast<size_t>(Start(t, e, sql) - b)));
}

std::string GetFromClause(std::string_view sql, bool omitComments) {
    return GetClauseText(sql, lxFROM, omitComments);
}

std::string GetWhereClause(std::string_view sql, bool omitComments) {
    return GetClauseText(sql, lxWHERE, omitComments);
}

std::string GetOrderByClause(std::string_view sql, bool omitComments) {
    bool found;
    auto t = SelectTokens(sql, omitComments, found);
    size_t k = Find(t, lxORDER);
    // No ORDER, or ORDER as the last token, gives an empty result.
    if (k + 1 >= t.size()) return {};
    int64_t b = t[k + 1].end;
    size_t e = NextClause(t, k + 2, lxORDER);
    // OFFSET at depth 0 also ends the ORDER BY text.
    for (size_t i = k + 2; i < e; ++i)
        if (t[i].depth == 0 && t[i].code == lxOFFSET) {
            e = i;
            break;
        }
    return TrimBlanks(sql.substr(static_cast<size_t>(b), static_cast<size_t>(Start(t, e, sql) - b)));
}

// Gives the span that holds the WHERE condition. Without a WHERE, it gives an empty span where one
// must go: at the first clause after FROM that is listed after WHERE, else at the end. Without a
// SELECT, both positions are -1.
void InsertWhereCondition(std::string_view sql, int64_t& startPos, int64_t& endPos, bool& hasWhere,
                          bool& commentBefore) {
    bool found;
    auto t = SelectTokens(sql, false, found);
    hasWhere = false;
    commentBefore = false;
    if (!found) {
        startPos = endPos = -1;
        return;
    }
    size_t w = Find(t, lxWHERE);
    size_t e;
    if (w < t.size()) {
        hasWhere = true;
        startPos = t[w].end;
        e = NextClause(t, w + 1, lxWHERE);
        endPos = Start(t, e, sql);
    } else {
        size_t f = Find(t, lxFROM);
        // With no FROM, the search starts at the first token.
        e = NextClause(t, f < t.size() ? f + 1 : 0, lxWHERE);
        startPos = endPos = Start(t, e, sql);
    }
    // AddWhereCondition puts a line break before the added text when a comment precedes the
    // insertion point.
    commentBefore = e > 0 && e - 1 < t.size() && t[e - 1].code == lcComment;
}

// "SELECT * FROM t WHERE a=1 ORDER BY b" with "b>2" gives "SELECT * FROM t WHERE (a=1) AND b>2
// ORDER BY b". Without a WHERE, "\r\nWHERE b>2" is added after the trimmed text before ORDER.
std::string AddWhereCondition(std::string_view sql, std::string_view condition) {
    if (TrimBlanks(condition).empty()) return std::string(sql);
    int64_t s, e;
    bool hasWhere, comment;
    InsertWhereCondition(sql, s, e, hasWhere, comment);
    if (s < 0) return std::string(sql);
    std::string before(sql.substr(0, static_cast<size_t>(s)));
    std::string old(sql.substr(static_cast<size_t>(s), static_cast<size_t>(e - s)));
    std::string after(sql.substr(static_cast<size_t>(e)));
    std::string tail = after.empty() ? std::string() : " " + after;
    if (hasWhere)
        return before + " (" + TrimBlanks(old) + (comment ? "\r\n) AND " : ") AND ") + std::string(condition) + tail;
    std::string head = TrimBlanks(before) == before ? before : before.substr(0, before.find_last_not_of(" \t\r\n") + 1);
    return head + (comment ? "\r\n" : "") + "\r\nWHERE " + std::string(condition) + tail;
}

namespace {

// A blank value removes the keyword and its clause; any other value replaces the clause text or
// inserts a new clause. A text with no SELECT is returned unchanged.
std::string SetClause(std::string_view sql, std::string_view value, int code, const char* keyword) {
    bool found;
    auto t = SelectTokens(sql, false, found);
    if (!found) return std::string(sql);
    size_t k = Find(t, code);
    std::string v(value);
    if (k < t.size()) {
        // ORDER BY is two tokens, so the value starts after BY.
        size_t kwEnd = code == lxORDER ? k + 1 : k;
        size_t e = NextClause(t, kwEnd + 1, code);
        int64_t end = Start(t, e, sql);
        std::string after(sql.substr(static_cast<size_t>(end)));
        if (TrimBlanks(v).empty()) {
            std::string before(sql.substr(0, static_cast<size_t>(t[k].begin)));
            return TrimBlanks(before) + (after.empty() ? "" : " " + after);
        }
        std::string before(sql.substr(0, static_cast<size_t>(t[kwEnd].end)));
        return before + " " + v + (after.empty() ? "" : " " + after);
    }
    if (TrimBlanks(v).empty()) return std::string(sql);
    // A new WHERE goes after FROM's clause, and a new ORDER BY at the first fitting clause after
    // the first token, or at the end.
    size_t from = code == lxWHERE ? Find(t, lxFROM) : 0;
    size_t e = NextClause(t, from < t.size() ? from + 1 : 0, code);
    int64_t at = Start(t, e, sql);
    std::string before(sql.substr(0, static_cast<size_t>(at)));
    std::string after(sql.substr(static_cast<size_t>(at)));
    while (!before.empty() && static_cast<unsigned char>(before.back()) <= ' ') before.pop_back();
    // A multi-line text gets the new keyword on its own line.
    std::string lead = before.find('\r') != std::string::npos ? "\r\n " : "";
    return before + lead + " " + keyword + " " + v + (after.empty() ? "" : " " + after);
}

}  // namespace

std::string SetWhereClause(std::string_view sql, std::string_view condition) {
    return SetClause(sql, condition, lxWHERE, "WHERE");
}

std::string SetOrderByClause(std::string_view sql, std::string_view orderBy) {
    std::string v(orderBy);
    // Semicolons become commas: "a;b" is set as "ORDER BY a,b".
    std::replace(v.begin(), v.end(), ';', ',');
    return SetClause(sql, v, lxORDER, "ORDER BY");
}

}  // namespace orv::dump
