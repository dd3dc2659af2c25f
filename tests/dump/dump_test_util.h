// Helpers shared by the tokenizer and splitter tests: generated scripts and token traces.
#pragma once

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dump/sqlparser.h"
#include "dump/stream.h"

namespace orvtest_dump {

// Scripts made of every kind of token, line break and multi-byte character, from a fixed seed.
inline std::vector<std::string> GeneratedScripts() {
    static const char* pieces[] = {
        "SELECT", "select", "FROM", "Delimiter", "BEGIN", "END", "CASE", "create", "procedure",
        "`a``b`", "`\xE0\xB8\x81\xE0\xB8\xB2`", "\"dq\\\"x\"", "'it''s'", "'a\\'b\\\\'",
        "'line\r\nbreak\rand\nmore'", "'\xF0\x9F\x98\x80\xE0\xB8\x81'", "'\\\r\n'", "12.5", "7",
        "1e5", "-- comment", "# hash", "/* block\r\n */", "/*/ odd */", "/*!40101 SET x=1 */",
        ";", ";;", "$$", "//", "/", "(", ")", ",", ".", "=", "@", "<", ">", "-", "--x", "+", "*",
        "name$1", "a#b", "\xE0\xB8\x81\xE0\xB8\xB2\xE0\xB8\xA3", "\xF0\x9F\x98\x80", "_x", ":p",
        "?", "!", "%", "&", "|", "~", "{", "}", "[", "]", "^", "\\"};
    static const char* blanks[] = {" ", "  ", "\t", "\r\n", "\n", "\r", "\r\n\r\n", " \n "};
    std::vector<std::string> out;
    std::mt19937 rng(20261216);
    for (int s = 0; s < 12; ++s) {
        std::string text;
        int n = 40 + static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            const char* p = pieces[rng() % (sizeof pieces / sizeof *pieces)];
            text += p;
            // A line comment must be followed by a line break.
            if (p[0] == '-' && p[1] == '-' && p[2] == ' ') text += "\n";
            else if (p[0] == '#') text += "\r\n";
            else text += blanks[rng() % (sizeof blanks / sizeof *blanks)];
        }
        out.push_back(text);
    }
    // Unterminated forms at the very end.
    out.push_back("SELECT 'open\r\nstring");
    out.push_back("SELECT 1 /* open comment");
    out.push_back("SELECT `open name");
    return out;
}

// One line per token: code, text, previous/current position, line and column.
inline std::string TokenTrace(const std::string& bytes, orv::dump::TEncoding enc, size_t blockSize) {
    using namespace orv::dump;
    std::unique_ptr<TParser> p;
    TMemoryStream stream(bytes);
    if (blockSize == 0) {
        p = std::make_unique<TMyParser>(bytes, enc);
    } else {
        p = std::make_unique<TMyParser>(&stream, enc);
        p->SetBlockSize(blockSize);
    }
    p->OmitBlank = false;
    p->Uppered = false;
    p->QuotedString = true;
    p->AdvancedStringParsing = true;
    std::ostringstream out;
    std::string lex;
    for (;;) {
        int c = p->GetNext(lex);
        out << c << '\t' << lex << '\t' << p->PrevPos() << ',' << p->PrevLine() << ','
            << p->PrevCol() << '\t' << p->CurrPos() << ',' << p->CurrLine() << ',' << p->CurrCol()
            << '\n';
        if (c == lcEnd) break;
    }
    return out.str();
}

// The token texts joined again (quotes kept).
inline std::string JoinedTokens(const std::string& bytes, orv::dump::TEncoding enc) {
    using namespace orv::dump;
    TMyParser p(bytes, enc);
    p.OmitBlank = false;
    p.Uppered = false;
    p.QuotedString = true;
    p.AdvancedStringParsing = true;
    std::string out, lex;
    while (p.GetNext(lex) != lcEnd) out += lex;
    return out;
}

}  // namespace orvtest_dump
