// The SQL tokenizer: token codes and texts, positions, lines and columns, stream mode against
// string mode for every block size, UTF-16 at the file boundary, shared tables across threads.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "dump/sqlparser.h"
#include "dump/sqlliterals.h"
#include "tests/dump/dump_test_util.h"

using namespace orv::dump;

namespace {

struct Tok {
    int code;
    std::string text;
};

std::vector<Tok> Lex(std::string_view text, bool omitBlank = false) {
    TMyParser p(text);
    p.OmitBlank = omitBlank;
    p.Uppered = false;
    std::vector<Tok> out;
    std::string lex;
    for (;;) {
        int c = p.GetNext(lex);
        if (c == lcEnd) break;
        out.push_back({c, lex});
        if (out.size() > 100000) break;
    }
    return out;
}

std::string Codes(const std::vector<Tok>& toks) {
    std::string s;
    for (auto& t : toks) s += std::to_string(t.code) + ":" + t.text + "|";
    return s;
}

}  // namespace

TEST(SqlTokenizer, TokenCodesAndTexts) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"select `a b` from t -- c", "148:select|-107: |-103:`a b`|-107: |117:from|-107: |-103:t|-107: |-108:-- c|"},
        {"a#b #c", "-103:a#b|-107: |-108:#c|"},
        {"END$$", "-103:END$$|"},
        {"END $$", "113:END|-107: |-103:$$|"},
        {"12.5", "-105:12.5|"},
        {"12.x", "-105:12|14:.|-103:x|"},
        {"1e5", "-105:1|-103:e5|"},
        {"--a", "-102:-|-102:-|-103:a|"},
        {"-- a", "-108:-- a|"},
        {"-- ", "-102:-|-102:-|-107: |"},
        {"--\tb\nc", "-108:--\tb|-107:\n|-103:c|"},
        {"--\nc", "-108:--|-107:\n|-103:c|"},
        {"'a\\'b' 'c''d'", "-106:a\\'b|-107: |-106:c|-106:d|"},
        {"/*/ x */y", "-108:/*/ x */|-103:y|"},
        {"/* open", "-108:/* open|"},
        {"'open", "-106:open|"},
        {"Delimiter", "1005:Delimiter|"},
        {"\"dq\" @x", "-106:dq|-107: |22:@|-103:x|"},
        {"a<=b", "-103:a|-102:<|19:=|-103:b|"},
        {"\xE0\xB8\x81\xE0\xB8\xB2 \xF0\x9F\x98\x80", "-103:\xE0\xB8\x81\xE0\xB8\xB2|-107: |-103:\xF0\x9F\x98\x80|"},
    };
    for (const auto& c : cases) EXPECT_EQ(Codes(Lex(c.input)), c.expected) << c.input;
}

TEST(SqlTokenizer, UpperedAndBaseLexer) {
    TMyParser p("select x");
    std::string lex;
    EXPECT_EQ(p.GetNext(lex), lxSELECT);
    EXPECT_EQ(lex, "SELECT");
    EXPECT_EQ(p.GetNext(lex), lcIdent);
    EXPECT_EQ(lex, "x");
    // The base lexer: both quotes are string quotes, "//" starts a comment, AND/NOT/OR keywords.
    TParser b("and \"x\" // c");
    EXPECT_EQ(b.GetNext(lex), 29);
    EXPECT_EQ(b.GetNext(lex), lcString);
    EXPECT_EQ(lex, "x");
    EXPECT_EQ(b.GetNext(lex), lcComment);
    // TMyDbParser: double quotes are names.
    TMyDbParser d("\"n\" 's'");
    EXPECT_EQ(d.GetNext(lex), lcIdent);
    EXPECT_EQ(lex, "\"n\"");
    EXPECT_EQ(d.GetNext(lex), lcString);
}

TEST(SqlTokenizer, UnknownSymbolError) {
    try {
        Lex("a\fb");
        FAIL() << "no error";
    } catch (const EParserError& e) {
        EXPECT_STREQ(e.what(), "Parser: The unknown symbol $000C  '\f'");
    }
    EXPECT_THROW(Lex(std::string("a\0b", 3)), EParserError);
}

TEST(SqlTokenizer, PositionsLinesColumnsAndBack) {
    // CR LF, lone CR and lone LF each count one line; columns count characters.
    TMyParser p("a\r\nb\rc\nd \xE0\xB8\x81\xF0\x9F\x98\x80 e");
    p.OmitBlank = false;
    std::string lex;
    std::vector<std::tuple<int64_t, int64_t, int64_t>> pos;
    for (int c; (c = p.GetNext(lex)) != lcEnd;)
        if (c != lcBlank) pos.emplace_back(p.PrevPos(), p.PrevLine(), p.PrevCol());
    ASSERT_EQ(pos.size(), 6u);
    EXPECT_EQ(pos[3], std::make_tuple(int64_t(7), int64_t(3), int64_t(0)));   // d
    EXPECT_EQ(pos[4], std::make_tuple(int64_t(9), int64_t(3), int64_t(2)));   // Thai + emoji
    EXPECT_EQ(pos[5], std::make_tuple(int64_t(13), int64_t(3), int64_t(6)));  // e: 1 + 2 + blank
    EXPECT_EQ(p.CurrPos(), 14);

    TMyParser q("x y");
    q.GetNext(lex);
    q.GetNext(lex);
    EXPECT_EQ(lex, "y");
    q.Back();
    EXPECT_EQ(q.CurrPos(), 1);  // the token began before the skipped blank
    EXPECT_EQ(q.GetNext(lex), lcIdent);
    EXPECT_EQ(lex, "y");
}

TEST(SqlTokenizer, ToLexemForms) {
    TMyParser p("select (select a from b) from c where d");
    EXPECT_EQ(p.ToLexem(lxFROM, true), lxFROM);
    std::string lex;
    p.GetNext(lex);
    EXPECT_EQ(lex, "c");
    TMyParser q("a, b; c");
    EXPECT_TRUE(q.ToLexem(";"));
    EXPECT_FALSE(q.ToLexem("zz"));
    int codes[] = {lxWHERE, lxORDER};
    TMyParser r("select (where) x order by y");
    EXPECT_EQ(r.ToLexem(codes, 1, false), lxORDER);
}

TEST(SqlTokenizer, LexemListRules) {
    TLexemList l;
    l.Add("b", 1);
    l.Add("a", 2);
    l.Sort();
    try {
        l.Add("A", 3);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "String \"A\" is already in the list");
    }
    EXPECT_EQ(l.FindLexem("B", 1), 1);
    l.Add("cc", 4);  // a change drops the index; the next lookup rebuilds it
    EXPECT_EQ(l.Code(l.FindLexem("CC", 2)), 4);
    EXPECT_EQ(l.MaxLength(), 2);
    const auto& t = LexemTables();
    EXPECT_EQ(t.sqlKeywords.Count(), 53);
    EXPECT_EQ(t.myKeywords.Count(), 53 + 29);
}

// Stream mode gives exactly the tokens, positions, lines and columns of string mode.
TEST(SqlTokenizer, StreamModeMatchesStringMode) {
    std::vector<std::string> texts = orvtest_dump::GeneratedScripts();
    // A Thai character and a 4-byte character at every offset against small blocks.
    texts.push_back("SELECT '\xE0\xB8\x81\xF0\x9F\x98\x80', `\xE0\xB8\x81` /* \xF0\x9F\x98\x80 */;\r\n");
    for (const std::string& text : texts) {
        auto want = orvtest_dump::TokenTrace(text, TEncoding::Utf8, 0);
        ASSERT_EQ(orvtest_dump::JoinedTokens(text, TEncoding::Utf8), text);
        for (size_t bs = 1; bs <= 18; ++bs) {
            size_t block = bs == 18 ? TParser::kDefaultBlockSize : bs;
            ASSERT_EQ(orvtest_dump::TokenTrace(text, TEncoding::Utf8, block), want) << "block " << block;
        }
        // The same script as UTF-16LE: the same tokens (as UTF-8) and positions.
        std::u16string w = Utf8ToUtf16(text);
        std::string bytes(reinterpret_cast<const char*>(w.data()), w.size() * 2);
        for (size_t block : {size_t(1), size_t(3), size_t(17), TParser::kDefaultBlockSize})
            ASSERT_EQ(orvtest_dump::TokenTrace(bytes, TEncoding::Utf16LE, block), want);
    }
}

TEST(SqlTokenizer, TruncatedUtf16IsAnError) {
    std::u16string w = u"SELECT 1;";
    std::string bytes(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    bytes.pop_back();
    EXPECT_THROW(orvtest_dump::TokenTrace(bytes, TEncoding::Utf16LE, 4), EParserError);
    // A high surrogate with nothing after it.
    std::string cut = "A\0\x3D\xD8";
    cut = std::string("A\0\x3D\xD8", 4);
    EXPECT_THROW(orvtest_dump::TokenTrace(cut, TEncoding::Utf16LE, 0), EParserError);
}

TEST(SqlTokenizer, NineThreadsGiveIdenticalResults) {
    std::string text;
    for (const auto& s : orvtest_dump::GeneratedScripts()) text += s;
    auto want = orvtest_dump::TokenTrace(text, TEncoding::Utf8, 0);
    std::vector<std::thread> threads;
    std::vector<int> ok(9, 0);
    for (int i = 0; i < 9; ++i)
        threads.emplace_back([&, i] {
            bool same = true;
            for (int k = 0; k < 5; ++k)
                same = same && orvtest_dump::TokenTrace(text, TEncoding::Utf8, i == 0 ? 0 : 7 + i) == want;
            ok[i] = same;
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(ok[i]) << "thread " << i;
}

// Mutated scripts (random bytes dropped, changed and inserted): string and stream mode agree,
// including on the error, and nothing hangs.
TEST(SqlTokenizer, MutatedScriptsAgreeAcrossModes) {
    std::mt19937 rng(99);
    const auto base = orvtest_dump::GeneratedScripts();
    for (int round = 0; round < 300; ++round) {
        std::string text = base[round % base.size()];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < edits && !text.empty(); ++k) {
            size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0: text.erase(at, 1 + rng() % 3); break;
            case 1: text[at] = static_cast<char>(rng()); break;
            default: text.insert(at, 1, static_cast<char>(rng())); break;
            }
        }
        auto trace = [&](size_t block) {
            try {
                return orvtest_dump::TokenTrace(text, TEncoding::Utf8, block);
            } catch (const EParserError& e) {
                // The trace up to the error is not kept; the error must be the same.
                return std::string("error: ") + e.what();
            }
        };
        std::string want = trace(0);
        ASSERT_EQ(trace(1 + rng() % 17), want) << round;
        ASSERT_EQ(trace(TParser::kDefaultBlockSize), want) << round;
    }
}
