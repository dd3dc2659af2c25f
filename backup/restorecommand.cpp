#include "backup/restorecommand.h"

#include <dirent.h>
#include <emmintrin.h>
#include <mysql.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <stdexcept>
#include <thread>

#include "backup/backupcommand.h"
#include "backup/restorefiles.h"
#include "backup/restorepool.h"
#include "dump/dbdump.h"
#include "dump/dbscript.h"
#include "dump/scriptprocessor.h"
#include "dump/sqlliterals.h"
#include "dump/stream.h"
#include "platform/os/os.h"

extern char** environ;

namespace orv::backup {

namespace {

void BinaryValueQuotes(std::string_view row, const std::vector<bool>& binary, int64_t base, std::vector<int64_t>& quotes);

// A dump file opened for reading whole ranges of its bytes.
class TDumpFileReader {
public:
    explicit TDumpFileReader(const std::string& path) : FFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (FFd < 0) throw dump::EStreamError("Cannot open file \"" + path + "\". " + std::strerror(errno));
    }
    ~TDumpFileReader() { ::close(FFd); }
    TDumpFileReader(const TDumpFileReader&) = delete;
    TDumpFileReader& operator=(const TDumpFileReader&) = delete;
    // Up to `size` of the file's bytes from `at` into `out`: how many, 0 at the file's end.
    size_t ReadSome(int64_t at, size_t size, char* out) const {
        for (;;) {
            const ssize_t n = ::pread(FFd, out, size, at);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) throw dump::EStreamError(std::string("Cannot read the dump file: ") + std::strerror(errno));
        }
    }
    // The file's bytes [at, at + size) into `out`; a file ending before them is an error.
    void Read(int64_t at, size_t size, std::string& out) const {
        out.resize(size);
        for (size_t got = 0; got < size;) {
            const size_t n = ReadSome(at + static_cast<int64_t>(got), size - got, out.data() + got);
            if (n == 0) throw dump::EStreamError(std::string("Cannot read the dump file: ") + std::strerror(EIO));
            got += n;
        }
    }

private:
    const int FFd;
};

// A part of a dump file read as a script: pieces of text and byte ranges of the file, in order.
class TPartStream final : public dump::TStream {
public:
    struct TPiece {
        std::string text;         // when not empty
        int64_t from = 0, to = 0;  // otherwise the file's bytes [from, to)
        int64_t size() const { return text.empty() ? to - from : static_cast<int64_t>(text.size()); }
    };
    TPartStream(const std::string& path, std::vector<TPiece> pieces) : FFile(path), FPieces(std::move(pieces)) {
        std::erase_if(FPieces, [](const TPiece& p) { return p.size() <= 0; });
        for (const TPiece& p : FPieces) {
            FStarts.push_back(FSize);
            FSize += p.size();
        }
    }
    int64_t Read(void* buffer, int64_t count) override {
        auto* out = static_cast<char*>(buffer);
        int64_t done = 0;
        while (done < count && FPos < FSize) {
            // The piece holding FPos.
            const size_t k = static_cast<size_t>(std::upper_bound(FStarts.begin(), FStarts.end(), FPos) - FStarts.begin()) - 1;
            const TPiece& p = FPieces[k];
            const int64_t at = FPos - FStarts[k];
            const int64_t want = std::min(count - done, p.size() - at);
            int64_t n = want;
            if (!p.text.empty()) {
                std::memcpy(out + done, p.text.data() + at, static_cast<size_t>(want));
            } else {
                n = static_cast<int64_t>(FFile.ReadSome(p.from + at, static_cast<size_t>(want), out + done));
                if (n == 0) break;
            }
            FPos += n;
            done += n;
        }
        return done;
    }
    void Write(const void*, int64_t) override { throw dump::EStreamError("A dump file's part is read only"); }
    int64_t GetPosition() const override { return FPos; }
    void SetPosition(int64_t position) override { FPos = std::clamp<int64_t>(position, 0, FSize); }
    int64_t GetSize() const override { return FSize; }

private:
    const TDumpFileReader FFile;
    std::vector<TPiece> FPieces;
    std::vector<int64_t> FStarts;
    int64_t FSize = 0;
    int64_t FPos = 0;
};

// The rows of a dump file go in as a few large transactions, not one commit per statement: the
// link runs with autocommit off, and a COMMIT follows every kCommitBytes of statements and the
// file's end (statements that create or change objects commit by themselves, as always). A
// file that fails still commits what ran before the failure, as a file run statement by
// statement kept it; only a lost link loses the rows since the last commit, and that ends the
// restore at the file anyway.
//
// A refused statement normally undoes itself alone. A deadlock, or the server running out of
// locks (and a lock wait under innodb_rollback_on_timeout), undoes the whole open transaction:
// then the rows since the last commit are gone, so the file fails instead of going on.
class TDumpRestorer final : public TFileRestorer {
public:
    static constexpr size_t kCommitBytes = size_t{32} << 20;

    explicit TDumpRestorer(db::Connection& c) : conn(c) { dump.SetConnection(&c); }
    void RestoreFile(const std::string& fileName, const TRefusedStatement& refused) override {
        dump::TFileStream file(fileName, dump::TFileStream::fmOpenRead);
        RestoreStream(file, refused);
    }
    bool RunsParts() const override { return true; }
    void RestorePart(const std::string& fileName, const std::string& prefix, int64_t from, int64_t to,
                     const TRefusedStatement& refused, const TFileSplit* split) override {
        if (split) return RestoreRows(fileName, prefix, from, to, refused, *split);
        std::vector<TPartStream::TPiece> pieces;
        if (!prefix.empty()) pieces.push_back({prefix});
        pieces.push_back({{}, from, to});
        TPartStream part(fileName, std::move(pieces));
        RestoreStream(part, refused);
    }

private:
    // The statements [from, to) of a split file (see SplitDumpFile): the session lines of its
    // head (`prefix`), then its INSERT statements, consecutive ones joined into one of up to a
    // MiB (and half the server's packet limit): "INSERT ... VALUES r1,r2;" and "INSERT ... VALUES
    // r3;" go as "INSERT ... VALUES r1,r2,r3;", far fewer round trips and statements for the
    // server. The split has read every statement's bounds and checked every line, so the
    // statements are taken from the file by their offsets and sent as the script run sends
    // them, each next one made while the server runs the one before; what follows each, and
    // each refusal, is the script run's (see RestoreStream). Should a joined statement be
    // refused, its own statements run one by one after it, as without the join.
    void RestoreRows(const std::string& fileName, const std::string& prefix, int64_t from, int64_t to,
                     const TRefusedStatement& refused, const TFileSplit& split) {
        const std::vector<TRowStatement>& rows = split.statements;
        const TDumpFileReader file(fileName);
        int64_t limit = int64_t{1} << 20;
        db::DataPacket p = conn.query("SELECT @@max_allowed_packet");
        if (p.rowCount() && p.value(0, 0)) limit = std::min<int64_t>(limit, std::atoll(std::string(*p.value(0, 0)).c_str()) / 2);
        size_t next = static_cast<size_t>(
            std::lower_bound(rows.begin(), rows.end(), from, [](const TRowStatement& r, int64_t at) { return r.start < at; }) -
            rows.begin());
        size_t end = next;
        while (end < rows.size() && rows[end].start < to) ++end;
        const bool binary = std::find(split.binaryColumns.begin(), split.binaryColumns.end(), true) != split.binaryColumns.end();

        // One statement read from the file: its bytes up to the next statement (its ';' and the
        // line end after it), and where a "_binary" goes before a quote of a binary column's
        // value (a '...' value of a binary column goes as _binary'...': the same bytes stored,
        // as a binary column takes a string's bytes as they are in any character set, but the
        // server need not read the value as text of the session's character set).
        struct TText {
            std::string bytes;
            std::vector<int64_t> quotes;  // offsets in `bytes`
            int64_t rows = 0, end = 0;    // offsets in `bytes` of the first row and of the ';'
        };
        auto load = [&](size_t i, TText& t) {
            const TRowStatement& r = rows[i];
            t.rows = r.rows - r.start;
            t.end = r.end - r.start;
            file.Read(r.start, static_cast<size_t>((i + 1 < rows.size() ? rows[i + 1].start : r.end + 1) - r.start), t.bytes);
            t.quotes.clear();
            if (!binary) return;
            // Its row lines, each ending in "," or (the last) ";".
            for (size_t line = static_cast<size_t>(t.rows); line < static_cast<size_t>(t.end + 1);) {
                size_t eol = t.bytes.find('\n', line);
                if (eol == std::string::npos || eol > static_cast<size_t>(t.end + 1)) eol = static_cast<size_t>(t.end + 1);
                std::string_view row(t.bytes.data() + line, eol - line);
                while (!row.empty() && row.back() == '\r') row.remove_suffix(1);
                BinaryValueQuotes(row, split.binaryColumns, static_cast<int64_t>(line), t.quotes);
                line = eol + 1;
            }
            // A statement that would pass the limit alone with them goes as it stands.
            if (Sent(t, true) > limit) t.quotes.clear();
        };
        // The bytes [a, b) of a statement, a "_binary" before each marked quote in them.
        auto append = [](std::string& out, const TText& t, int64_t a, int64_t b) {
            for (const int64_t q : t.quotes) {
                if (q < a || q >= b) continue;
                out.append(t.bytes, static_cast<size_t>(a), static_cast<size_t>(q - a));
                out += "_binary";
                a = q;
            }
            out.append(t.bytes, static_cast<size_t>(a), static_cast<size_t>(b - a));
        };
        // Makes the next joined statement into `out` (statements [first, next)); false when none
        // is left. A statement that did not fit stays in `carried` for the next one.
        TText current, carried;
        bool haveCarried = false;
        auto make = [&](std::string& out, size_t& first) {
            if (next >= end) return false;
            first = next;
            if (haveCarried) std::swap(current, carried);
            else load(next, current);
            haveCarried = false;
            out.clear();
            append(out, current, 0, current.end);
            int64_t bytes = Sent(current, true);
            while (++next < end) {
                load(next, carried);
                if (bytes + Sent(carried, false) > limit) {
                    haveCarried = true;
                    break;
                }
                // ...its rows but for the ';', then "," and the line end, the next one's rows
                out += ',';
                out.append(current.bytes, static_cast<size_t>(current.end + 1));
                append(out, carried, carried.rows, carried.end);
                bytes += Sent(carried, false);
                std::swap(current, carried);
            }
            return true;
        };

        dump::TLinkCharsetScope link(conn);
        PrepareLink();
        size_t uncommitted = 0;  // statement bytes run since the last commit
        bool open = false;       // the server held a transaction after the last statement that ran
        auto after = [&](size_t bytes) { AfterStatement(bytes, uncommitted, open); };
        // A statement's failure: a lost link raises, any other refusal is `refusedOne`'s.
        auto failed = [&](const db::Error& e, const std::function<void()>& refusedOne) {
            if (dump::IsConnectionLostError(e.code())) throw;
            FailIfTransactionUndone(e, open);
            refusedOne();
        };
        std::string sql, ahead, original;
        try {
            conn.execute("SET autocommit=0");
            // The head's session lines, one statement each, as the script run sends them.
            for (size_t at = 0; at < prefix.size();) {
                size_t eol = prefix.find('\n', at);
                if (eol == std::string::npos) eol = prefix.size();
                std::string_view line(prefix.data() + at, eol - at);
                at = eol + 1;
                if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
                if (!line.empty() && line.back() == ';') line.remove_suffix(1);
                if (line.empty()) continue;
                sql.assign(line);
                StopIfAsked();
                try {
                    conn.execute(sql);
                } catch (const db::Error& e) {
                    failed(e, [&] { refused(e.what(), sql); });
                }
                after(sql.size());
            }
            size_t first = 0, firstAhead = 0;
            for (bool more = make(sql, first); more;) {
                StopIfAsked();
                conn.send(sql);
                // The next statement is made while the server runs this one; a file that cannot
                // be read fails after this one's outcome.
                const size_t last = next;
                std::exception_ptr unread;
                try {
                    more = make(ahead, firstAhead);
                } catch (...) {
                    unread = std::current_exception();
                }
                try {
                    conn.receive();
                } catch (const db::Error& e) {
                    failed(e, [&] {
                        if (last - first > 1) return RunJoinedAlone(file, rows, first, last, refused, open);
                        file.Read(rows[first].start, static_cast<size_t>(rows[first].end - rows[first].start), original);
                        refused(e.what(), original);
                    });
                }
                after(sql.size());
                if (unread) std::rethrow_exception(unread);
                std::swap(sql, ahead);
                first = firstAhead;
            }
        } catch (...) {
            EndQuietly();
            throw;
        }
        conn.execute("COMMIT");
        conn.execute("SET autocommit=1");
    }

    // The bytes a statement sends, whole or joined to the one before (its rows and the ',' in
    // place of the ';' before them), with a "_binary" before each marked quote.
    template <class T>
    static int64_t Sent(const T& t, bool whole) {
        return t.end - (whole ? 0 : t.rows - 1) + static_cast<int64_t>(t.quotes.size()) * 7;
    }

    // What the dump component does before it runs a script: a link without a character set of
    // its own takes the database's.
    void PrepareLink() {
        if (db::sameName(conn.option(db::kOptUseUnicode), "True") || !dump::TrimBlanks(conn.option(db::kOptCharset)).empty()) return;
        const std::string cs = dump::DatabaseCharset(conn, conn.database());
        if (!cs.empty()) dump::SetLinkCharset(conn, cs);
    }

    // Runs the statements [first, end) of a refused joined statement one by one, as a run
    // without the join does: the server undid the joined statement whole, its rows are none of
    // them in.
    void RunJoinedAlone(const TDumpFileReader& file, const std::vector<TRowStatement>& rows, size_t first, size_t end,
                        const TRefusedStatement& refused, bool open) {
        std::string sql;
        for (size_t i = first; i < end; ++i) {
            StopIfAsked();
            const TRowStatement& r = rows[i];
            file.Read(r.start, static_cast<size_t>(r.end - r.start), sql);
            try {
                conn.execute(sql);
                open = InTransaction();
            } catch (const db::Error& e) {
                if (e.lostLink()) throw;
                FailIfTransactionUndone(e, open);
                refused(e.what(), sql);
            }
        }
    }

    void RestoreStream(dump::TStream& stream, const TRefusedStatement& refused) {
        size_t uncommitted = 0;  // statement bytes run since the last commit
        bool open = false;       // the server held a transaction after the last statement that ran
        dump.AfterExecute = [&](dump::TBaseScript*, const std::string& sql) {
            AfterStatement(sql.size(), uncommitted, open);
            StopIfAsked();
        };
        dump.OnError = [&](dump::TBaseScript*, const std::exception& e, const std::string& sql, dump::TErrorAction& a) {
            FailIfTransactionUndone(e, open);
            a = dump::eaContinue;
            refused(e.what(), sql);
        };
        conn.execute("SET autocommit=0");
        try {
            dump.RestoreFromStream(&stream);
        } catch (...) {
            EndQuietly();
            throw;
        }
        conn.execute("COMMIT");
        conn.execute("SET autocommit=1");
    }

    // What follows a statement of `bytes`, whether it ran or was refused: whether the server
    // holds a transaction after it, and a COMMIT once kCommitBytes of statements ran in it.
    void AfterStatement(size_t bytes, size_t& uncommitted, bool& open) {
        open = InTransaction();
        uncommitted = open ? uncommitted + bytes : 0;
        if (uncommitted >= kCommitBytes) {
            conn.execute("COMMIT");
            uncommitted = 0;
            open = false;
        }
    }

    // A refused statement whose failure undid the transaction that was open (see above) fails
    // the file.
    void FailIfTransactionUndone(const std::exception& e, bool open) {
        const auto* d = dynamic_cast<const db::Error*>(&e);
        const int code = d ? d->code() : 0;
        if (open && (code == 1205 || code == 1206 || code == 1213) && !ServerInTransaction())
            throw std::runtime_error(std::string(e.what()) + " (the server undid the rows of this file since its last commit)");
    }
    // The transaction flag of the server's last OK answer.
    bool InTransaction() const {
        unsigned int status = 0;
        if (conn.handle()) mariadb_get_infov(conn.handle(), MARIADB_CONNECTION_SERVER_STATUS, &status);
        return (status & SERVER_STATUS_IN_TRANS) != 0;
    }
    // Asks the server (an error answer does not carry the flag).
    bool ServerInTransaction() {
        db::DataPacket p = conn.query("SELECT @@in_transaction");
        return p.rowCount() && p.value(0, 0) && *p.value(0, 0) != "0";
    }
    // What ran before a failure is kept, and the link is left as it was found.
    void EndQuietly() noexcept {
        try {
            if (!conn.connected()) return;
            conn.execute("COMMIT");
            conn.execute("SET autocommit=1");
        } catch (...) {
        }
    }

    db::Connection& conn;
    dump::TDbDump dump;
};

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool endsWith(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Removes the regular files directly in `dir` and then the folder (the extraction's own).
void RemoveFolder(const std::string& dir) {
    if (dir.empty()) return;
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
        for (const auto& n : names) {
            std::string p = os::joinPath(dir, n);
            struct stat st;
            if (lstat(p.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) RemoveFolder(p);
            else unlink(p.c_str());
        }
    }
    rmdir(dir.c_str());
}

}  // namespace

std::unique_ptr<TFileRestorer> MakeDumpRestorer(db::Connection& connection) {
    return std::make_unique<TDumpRestorer>(connection);
}

void TFileRestorer::RestorePart(const std::string&, const std::string&, int64_t, int64_t, const TRefusedStatement&,
                                const TFileSplit*) {
    throw std::logic_error("this restorer runs whole files only");
}

namespace {

// Where the quote `c` that a line opened before `from` closes: the next `c` not escaped by an odd
// run of backslashes (backquotes know no escapes); npos when the line does not close it.
size_t ClosingQuote(std::string_view line, size_t from, char c) {
    for (size_t i = from;;) {
        const size_t q = line.find(c, i);
        if (q == std::string_view::npos) return q;
        size_t slashes = 0;
        if (c != '`')
            for (size_t b = q; b > i && line[b - 1] == '\\'; --b) ++slashes;
        if (slashes % 2 == 0) return q;
        i = q + 1;
    }
}

// True when a line of a dump file is whole for the server's parser and holds at most one end of a
// statement, as its last byte: every quote it opens it closes (backslash escapes inside '...' and
// "...", as the dump writer writes them and as its SQL_MODE line reads them), it opens no comment
// and ends no statement outside them but there. A line that is not, say a value holding a raw line
// break or a second statement behind the first in a file this program did not write, keeps the
// file whole.
bool LineIsWhole(std::string_view line) {
    const __m128i quote = _mm_set1_epi8('\''), dquote = _mm_set1_epi8('"'), backquote = _mm_set1_epi8('`'),
                  hash = _mm_set1_epi8('#'), slash = _mm_set1_epi8('/'), dash = _mm_set1_epi8('-'),
                  semicolon = _mm_set1_epi8(';');
    for (size_t i = 0; i < line.size();) {
        // Runs of bytes that neither open a quote nor may begin a comment or end a statement, 16 at a time.
        while (i + 16 <= line.size()) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
            const __m128i hit = _mm_or_si128(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, dquote)),
                             _mm_or_si128(_mm_cmpeq_epi8(b, backquote), _mm_cmpeq_epi8(b, hash))),
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, slash), _mm_cmpeq_epi8(b, dash)), _mm_cmpeq_epi8(b, semicolon)));
            const int mask = _mm_movemask_epi8(hit);
            if (mask) {
                i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
            i += 16;
        }
        if (i >= line.size()) break;
        const char c = line[i++];
        if (c == '\'' || c == '"' || c == '`') {
            const size_t q = ClosingQuote(line, i, c);
            if (q == std::string_view::npos) return false;
            i = q + 1;
        } else if (c == ';') {
            if (i != line.size()) return false;
        } else if (c == '#' || (i < line.size() && ((c == '/' && line[i] == '*') || (c == '-' && line[i] == '-')))) {
            return false;
        }
    }
    return true;
}

// The session lines of a dump file's head that every part repeats: only those the dump writer
// writes, so that no other setting (another SQL mode, a character set whose characters can hold
// a backslash or a quote byte) makes the server read the rows otherwise than the split did.
bool KnownSessionLine(std::string_view line) {
    static const std::set<std::string_view> known = {
        "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;",
        "/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;",
        "/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;",
        "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;",
        "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;",
        "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;",
        "/*!40103 SET TIME_ZONE='+00:00' */;",
    };
    if (known.count(line)) return true;
    constexpr std::string_view names = "/*!40101 SET NAMES ", end = " */;";
    if (line.size() <= names.size() + end.size() || line.substr(0, names.size()) != names ||
        line.substr(line.size() - end.size()) != end)
        return false;
    const std::string_view cs = line.substr(names.size(), line.size() - names.size() - end.size());
    for (const char c : cs)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    static const std::set<std::string_view> unsafe = {"big5", "cp932", "gbk", "sjis", "gb18030"};
    return !unsafe.count(cs);
}

// The offsets in `row` (a row line " (v1,...,vn)," or ending in ");") of the opening quote of each
// '...' value of a binary column (`binary`, the table's columns), added to `quotes` at `base`
// plus the offset. Nothing when the line is not exactly one value per column of the plain forms
// the dump writer writes: a quoted string, or a run of other bytes holding no quote.
void BinaryValueQuotes(std::string_view row, const std::vector<bool>& binary, int64_t base, std::vector<int64_t>& quotes) {
    if (row.size() < 3 || row.substr(0, 2) != " (") return;
    const size_t before = quotes.size();
    size_t i = 2, column = 0;
    for (;; ++column) {
        if (i >= row.size() || column >= binary.size()) break;
        if (row[i] == '\'') {
            const size_t open = i;
            const size_t q = ClosingQuote(row, i + 1, '\'');
            if (q == std::string_view::npos) break;
            i = q + 1;
            if (binary[column]) quotes.push_back(base + static_cast<int64_t>(open));
        } else {
            while (i < row.size() && row[i] != ',' && row[i] != ')' && row[i] != '\'' && row[i] != '"' && row[i] != '(') ++i;
        }
        if (i < row.size() && row[i] == ',') {
            ++i;
            continue;
        }
        if (i < row.size() && row[i] == ')' && column + 1 == binary.size() &&
            (row.substr(i + 1) == "," || row.substr(i + 1) == ";"))
            return;
        break;
    }
    quotes.resize(before);
}

}  // namespace

namespace {

// Reads a dump file line by line to tell whether, and where, it can be cut (see SplitDumpFile).
// Every line is judged by what the server would make of it: the head must hold nothing but the
// dump writer's own lines (its first line, comments, its session lines as it writes them, the
// DROP and the CREATE of the one table), the rows nothing but that table's INSERT statements, one
// row a line; the tail after the last of them is run as it stands and may hold anything but more
// rows.
class TDumpFileSplitter {
public:
    explicit TDumpFileSplitter(std::FILE* f) : FFile(f) { std::setvbuf(f, nullptr, _IOFBF, size_t{1} << 20); }
    ~TDumpFileSplitter() {
        std::free(FLine);
        std::fclose(FFile);
    }
    TDumpFileSplitter(const TDumpFileSplitter&) = delete;
    TDumpFileSplitter& operator=(const TDumpFileSplitter&) = delete;

    std::optional<TFileSplit> Split(int parts) {
        if (!Head() || !Rows() || !Bounds(parts)) return std::nullopt;
        return std::move(FSplit);
    }
    // The head alone: its session lines, and where it ends (bounds[0]).
    std::optional<TFileSplit> HeadOnly() {
        if (!Head()) return std::nullopt;
        FSplit.bounds = {FOffset};
        return std::move(FSplit);
    }

private:
    static bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
    static bool EndsWith(std::string_view s, std::string_view e) {
        return s.size() >= e.size() && s.substr(s.size() - e.size()) == e;
    }

    bool ReadLine(std::string_view& line) {
        const ssize_t n = ::getline(&FLine, &FCapacity, FFile);
        if (n <= 0) return false;
        FOffset = FNext;
        FNext += n;
        line = std::string_view(FLine, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
    }

    // A comment line of the writer's ("--" alone or "-- " and text): the server skips it to the
    // line's end, and nothing in it may end the line sooner.
    static bool CommentLine(std::string_view line) {
        return (line == "--" || StartsWith(line, "-- ")) && line.find('\r') == std::string_view::npos;
    }
    // The table's quoted name at the start of `s`, as the writer quotes it ("`a``b`"); its length,
    // 0 when `s` does not start with one.
    static size_t QuotedName(std::string_view s) {
        if (s.empty() || s[0] != '`') return 0;
        for (size_t i = 1; i < s.size(); ++i) {
            if (s[i] != '`') continue;
            if (i + 1 < s.size() && s[i + 1] == '`') {
                ++i;
                continue;
            }
            return i + 1;
        }
        return 0;
    }

    // The head: this program's first line, then, line by line and each exactly as the writer
    // writes it, comments and session lines, "DROP TABLE IF EXISTS `t`;", the CREATE TABLE of `t`
    // (its lines inside the parentheses indented, each whole, ending no statement), then comments
    // and session lines up to the first "INSERT INTO `t` VALUES". The session lines go to every
    // part; a head without its SQL mode line (NO_AUTO_VALUE_ON_ZERO: a key 0 is the value 0, not
    // the next one in the order of arrival) or without the DROP (the one-connection rerun starts
    // from a clean table) is not cut.
    bool Head() {
        std::string_view line;
        if (!ReadLine(line)) return false;
        std::string_view first = line;
        if (StartsWith(first, "\xEF\xBB\xBF")) {
            FSplit.sessionSets = "\xEF\xBB\xBF";
            first.remove_prefix(3);
        }
        if (!StartsWith(first, "-- OrvDump version") || !CommentLine(first)) return false;
        enum { BeforeCreate, InCreate, AfterCreate } state = BeforeCreate;
        std::string table;  // quoted, from the DROP
        bool sqlMode = false, key = false, innodb = false, columnsKnown = true;
        while (ReadLine(line)) {
            if (state != InCreate) {
                if (line.empty() || CommentLine(line)) continue;
                if (KnownSessionLine(line)) {
                    sqlMode |= line.find("SQL_MODE='NO_AUTO_VALUE_ON_ZERO'") != std::string_view::npos;
                    FSplit.sessionSets.append(line);
                    FSplit.sessionSets += "\r\n";
                    continue;
                }
            }
            if (state == BeforeCreate) {
                constexpr std::string_view drop = "DROP TABLE IF EXISTS ", create = "CREATE TABLE ";
                if (table.empty() && StartsWith(line, drop)) {
                    const std::string_view name = line.substr(drop.size());
                    const size_t n = QuotedName(name);
                    if (n == 0 || name.substr(n) != ";") return false;
                    table = std::string(name.substr(0, n));
                } else if (!table.empty() && line == std::string(create) + table + " (") {
                    state = InCreate;
                } else {
                    return false;
                }
            } else if (state == InCreate) {
                if (StartsWith(line, ")")) {
                    // ") ENGINE=... ;": the statement's end, its last byte.
                    if (!LineIsWhole(line) || !EndsWith(line, ";")) return false;
                    if (line.find("WITH SYSTEM VERSIONING") != std::string_view::npos) return false;
                    innodb = StartsWith(line, ") ENGINE=InnoDB ") || line == ") ENGINE=InnoDB;";
                    state = AfterCreate;
                    continue;
                }
                if (!StartsWith(line, "  ") || line.size() < 3 || line[2] == ' ' || !LineIsWhole(line) || EndsWith(line, ";"))
                    return false;
                if (line.find("WITH SYSTEM VERSIONING") != std::string_view::npos ||
                    // full-text indexes number their rows' documents in the order they arrive
                    StartsWith(line, "  FULLTEXT KEY"))
                    return false;
                if (StartsWith(line, "  PRIMARY KEY (")) key = true;
                if (StartsWith(line, "  `")) Column(line, columnsKnown);
            } else if (line == "INSERT INTO " + table + " VALUES") {
                FMarker = std::string(line);
                break;
            } else {
                return false;
            }
        }
        if (FMarker.empty() || !key || !innodb || !sqlMode) return false;
        if (!columnsKnown) FSplit.binaryColumns.clear();
        return true;
    }

    // A column line: its quoted name, then its type; whether it is a binary string.
    void Column(std::string_view line, bool& columnsKnown) {
        const size_t at = 2 + QuotedName(line.substr(2));
        std::string type;
        if (at > 2 && at < line.size() && line[at] == ' ')
            for (size_t i = at + 1; i < line.size() && line[i] != ' ' && line[i] != ',' && line[i] != '('; ++i)
                type += static_cast<char>(line[i] >= 'A' && line[i] <= 'Z' ? line[i] - 'A' + 'a' : line[i]);
        const bool sized = at + 1 + type.size() < line.size() && line[at + 1 + type.size()] == '(';
        // Columns an INSERT without a column list gives no value, or of an unknown form: the
        // values are not matched to the columns.
        if (type.empty() || line.find(" GENERATED ") != std::string_view::npos || line.find(" AS (") != std::string_view::npos ||
            line.find("INVISIBLE") != std::string_view::npos)
            columnsKnown = false;
        FSplit.binaryColumns.push_back(type == "tinyblob" || type == "blob" || type == "mediumblob" || type == "longblob" ||
                                       ((type == "binary" || type == "varbinary") && sized));
    }

    // The INSERT statements: the marker line, then rows " (...)," up to the one ending in ";";
    // then the tail, which holds no more of them.
    bool Rows() {
        std::vector<TRowStatement>& statements = FSplit.statements;
        statements.push_back({FOffset, FNext, -1});
        bool open = true;
        std::string_view line;
        while (ReadLine(line)) {
            if (open) {
                if (!StartsWith(line, " (") || !LineIsWhole(line)) return false;
                if (line.back() == ';') {
                    open = false;
                    statements.back().end = FOffset + static_cast<int64_t>(line.size()) - 1;
                } else if (line.back() != ',') {
                    return false;
                }
            } else if (line == FMarker) {
                statements.push_back({FOffset, FNext, -1});
                open = true;
            } else {
                FTail = FOffset;
                break;
            }
        }
        if (open || FTail < 0 || statements.size() < 2) return false;
        while (ReadLine(line))
            if (line == FMarker) return false;  // rows after the tail began
        FSplit.size = FNext;
        return true;
    }

    // Part starts: the first statement at or after each equal share of the rows' bytes.
    bool Bounds(int parts) {
        const std::vector<TRowStatement>& statements = FSplit.statements;
        std::vector<int64_t>& bounds = FSplit.bounds;
        bounds.push_back(statements[0].start);
        const int64_t rows = FTail - statements[0].start;
        size_t k = 1;
        for (int i = 1; i < parts; ++i) {
            const int64_t want = statements[0].start + rows * i / parts;
            while (k < statements.size() && statements[k].start < want) ++k;
            if (k >= statements.size()) break;
            if (statements[k].start > bounds.back()) bounds.push_back(statements[k].start);
        }
        if (bounds.size() < 2) return false;
        bounds.push_back(FTail);
        return true;
    }

    std::FILE* const FFile;
    char* FLine = nullptr;
    size_t FCapacity = 0;
    int64_t FOffset = 0;  // of the line read last
    int64_t FNext = 0;    // of the line after it
    int64_t FTail = -1;
    std::string FMarker;  // the INSERT line
    TFileSplit FSplit;
};

}  // namespace

std::optional<TFileSplit> SplitDumpFile(const std::string& fileName, int parts) {
    if (parts < 2) return std::nullopt;
    std::FILE* f = std::fopen(fileName.c_str(), "rb");
    if (!f) return std::nullopt;
    return TDumpFileSplitter(f).Split(parts);
}

std::optional<TFileSplit> SplitDumpFileHead(const std::string& fileName) {
    std::FILE* f = std::fopen(fileName.c_str(), "rb");
    if (!f) return std::nullopt;
    return TDumpFileSplitter(f).HeadOnly();
}

TBackupFileCheck CheckBackupFile(const std::string& fileName) {
    struct stat st;
    if (fileName.empty() || stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return TBackupFileCheck::Missing;
    if (endsWith(fileName, ".zip") || endsWith(fileName, ".7z")) return TBackupFileCheck::Accepted;
    return TBackupFileCheck::NotABackup;
}

namespace {

// Runs a program with an argument list (no shell), standard input from the null device, and
// collects its output (both streams, the first MiB). -1 when it cannot be started, or when
// `stopping` said so while it ran (it is then killed).
int RunProgram(std::vector<std::string> args, std::string& output, std::string& error,
               const std::function<bool()>& stopping = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("cannot run ") + args[0] + ": " + std::strerror(errno);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        error = std::string("cannot run ") + args[0] + ": " + std::strerror(rc);
        return -1;
    }
    char buf[4096];
    bool killed = false;
    for (;;) {
        if (stopping && !killed) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 50) == 0) {
                if (stopping()) {
                    ::kill(pid, SIGKILL);
                    killed = true;
                }
                continue;
            }
        }
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() < (1u << 20)) output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        error = "Stopped by the user";
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    error = "7z ended by a signal";
    return 255;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(pos, e - pos);
        pos = e + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        r.push_back(line);
    }
    return r;
}

// 7z's own error lines ("ERROR: ...", "Wrong password", "Can not open the file as archive", ...)
// with the reason lines that follow each up to the next blank line ("System ERROR:" is followed
// by "errno=28 : No space left on device", "ERRORS:" by "Is not archive").
std::string ErrorLines(const std::string& text, int code) {
    std::string lines;
    bool reason = false;
    for (const std::string& line : Lines(text)) {
        const std::string l = lower(line);
        const bool error = l.find("error") != std::string::npos || l.find("wrong password") != std::string::npos ||
                           l.find("can not") != std::string::npos || l.find("cannot") != std::string::npos ||
                           l.find("unexpected") != std::string::npos || l.find("dangerous") != std::string::npos;
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            reason = false;
            continue;
        }
        if (error || reason) {
            if (!lines.empty()) lines += "\n";
            lines += line;
            reason = true;
        }
    }
    if (lines.empty()) return "7z exit code " + std::to_string(code);
    // 7z's words for an archive cut short, said as the user sees it first.
    if (lower(lines).find("unexpected end of archive") != std::string::npos)
        return "the archive ends before its last volume\n" + lines;
    return lines;
}

// An entry path that would leave the output folder (7z would quietly move it inside).
bool ClimbsOut(const std::string& path) {
    if (path.empty() || path[0] == '/' || path[0] == '\\') return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t e = path.find_first_of("/\\", start);
        if (e == std::string::npos) e = path.size();
        if (path.compare(start, e - start, "..") == 0 && e - start == 2) return true;
        start = e + 1;
    }
    return false;
}

struct TListedEntry {
    std::string path;
    int64_t size = 0;
    bool sized = false;   // the listing gave its size
    bool folder = false;  // a folder, not a file
};

// An archive of many large files at its top level (a backup's dumps) is extracted by several 7z
// processes at once, each extracting and checking its share of the files by name; the restore
// begins only when all of them have ended well, as after one 7z. True when that was done; false
// with `message` empty when the archive is not of that shape (or a file did not come out as
// listed), so that one 7z extracts it all; false with 7z's message when a share failed.
bool ExtractSideBySide(const std::string& program, const std::string& archive, const std::string& folder,
                       const std::vector<TListedEntry>& listed, std::string& message, const std::function<bool()>& stopping) {
    constexpr int64_t kWorthIt = int64_t{64} << 20;  // below this one 7z is as fast
    // As many as the machine has cores, up to eight: nothing else runs meanwhile.
    const int processes = std::min(8, static_cast<int>(std::thread::hardware_concurrency()));
    if (processes < 2 || listed.size() < 2) return false;
    int64_t total = 0;
    std::set<std::string> seen;
    for (const TListedEntry& e : listed) {
        // Plain names only: printable ASCII (passed back to 7z as listed, whatever the locale),
        // not a list file ("@..."), no folder part, each once (ignoring case).
        if (e.folder || !e.sized || e.path.empty() || e.path[0] == '@' || !seen.insert(lower(e.path)).second) return false;
        for (const char c : e.path)
            if (c < 0x20 || c > 0x7e || c == '/' || c == '\\') return false;
        total += e.size;
    }
    if (total < kWorthIt) return false;
    // The largest files first, each to the share with the fewest bytes so far.
    std::vector<const TListedEntry*> order;
    for (const TListedEntry& e : listed) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(), [](const TListedEntry* a, const TListedEntry* b) { return a->size > b->size; });
    std::vector<std::vector<std::string>> shares(static_cast<size_t>(processes));
    std::vector<int64_t> bytes(static_cast<size_t>(processes), 0);
    for (const TListedEntry* e : order) {
        const size_t k = static_cast<size_t>(std::min_element(bytes.begin(), bytes.end()) - bytes.begin());
        shares[k].push_back(e->path);
        bytes[k] += e->size;
    }
    // The output folder is made first: 7z processes making it at once trip over each other.
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct TShare {
        int rc = 0;
        std::string output, error;
    };
    std::vector<TShare> results(shares.size());
    std::vector<std::thread> runs;
    for (size_t k = 0; k < shares.size(); ++k) {
        if (shares[k].empty()) continue;
        runs.emplace_back([&, k] {
            std::vector<std::string> args = {program, "x", "-y", "-bd", "-spd", "-p", "-o" + folder, "--", archive};
            args.insert(args.end(), shares[k].begin(), shares[k].end());
            results[k].rc = RunProgram(std::move(args), results[k].output, results[k].error, stopping);
        });
    }
    for (auto& t : runs) t.join();
    for (const TShare& r : results) {
        if (r.rc == 0) continue;
        message = r.rc < 0 ? r.error : ErrorLines(r.output, r.rc);
        return false;
    }
    // Every listed file came out whole.
    for (const TListedEntry& e : listed) {
        struct stat st;
        if (lstat(os::joinPath(folder, e.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != e.size)
            return false;
    }
    return true;
}

}  // namespace

bool Extract7zProgram(const std::string& program, const std::string& archive, const std::string& folder,
                      std::string& message, const std::function<bool()>& stopping) {
    // First the entry names: an archive with an entry outside its folder is not extracted.
    std::string listing, error;
    int rc = RunProgram({program, "l", "-slt", "-bd", "-spd", "-p", "--", archive}, listing, error, stopping);
    if (rc != 0) {
        message = rc < 0 ? error : ErrorLines(listing, rc);
        return false;
    }
    bool entries = false;
    std::vector<TListedEntry> listed;
    for (const std::string& line : Lines(listing)) {
        if (line == "----------") entries = true;
        if (!entries) continue;
        if (line.rfind("Path = ", 0) == 0) {
            if (ClimbsOut(line.substr(7))) {
                message = "the archive holds an entry outside its folder: " + line.substr(7);
                return false;
            }
            listed.push_back({line.substr(7)});
        } else if (!listed.empty()) {
            TListedEntry& e = listed.back();
            if (line.rfind("Size = ", 0) == 0) {
                const std::string v = line.substr(7);
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), e.size);
                e.sized = ec == std::errc() && end == v.data() + v.size();
            } else if (line == "Folder = +" || line.rfind("Attributes = D", 0) == 0) {
                e.folder = true;
            }
        }
    }
    if (ExtractSideBySide(program, archive, folder, listed, message, stopping)) return true;
    if (!message.empty()) return false;
    std::string output;
    rc = RunProgram({program, "x", "-y", "-bd", "-spd", "-p", "-o" + folder, "--", archive}, output, error, stopping);
    if (rc == 0) return true;
    message = rc < 0 ? error : ErrorLines(output, rc);
    return false;
}

std::string ArchiveReadProblem(const std::string& program, const std::string& archive) {
    std::string listing, error;
    const int rc = RunProgram({program, "l", "-slt", "-bd", "-spd", "-p", "--", archive}, listing, error);
    if (rc == 0) return {};
    return "The archive " + archive + " cannot be read: " + (rc < 0 ? error : ErrorLines(listing, rc));
}

std::vector<std::string> LoadRestoreList(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() <= 4 || lower(n.substr(n.size() - 4)) != ".sql") continue;
        struct stat st;
        if (lstat(os::joinPath(folder, n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string la = lower(a), lb = lower(b);
        return la != lb ? la < lb : a < b;
    });
    return names;
}

namespace {

// Splits a script without running it: every statement goes to BeforeExecute, none to a server.
class TSplitOnly final : public dump::TBaseScript {
    class TNoCommand final : public dump::TScriptCommand {
    public:
        bool HasConnection() const override { return true; }
        void Connect() override {}
        int64_t Execute(const std::string&) override { return 0; }
        int ErrorCode(const std::exception&) const override { return 0; }
    };

protected:
    std::unique_ptr<dump::TScriptCommand> CreateCommand() override { return std::make_unique<TNoCommand>(); }
    std::unique_ptr<dump::TBaseScriptProcessor> GetProcessor() override {
        return std::make_unique<dump::TMyScriptProcessor>(this);
    }
};

std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// What the head of a dump file makes: the kind of its first CREATE statement and, when that makes
// a table, the table's name and the tables its foreign keys refer to.
struct THead {
    TRestoreKind kind = TRestoreKind::Table;
    bool createsTable = false;  // the first CREATE is CREATE TABLE
    std::string table;          // its name (unquoted); a view's name for a view
    std::vector<std::string> references;  // a view's: the names its text holds (unquoted, last part of a qualified name)
    bool foreignKeys = false;             // a table's: it has a REFERENCES clause
    std::vector<std::string> refers;      // the tables named there (unquoted, last part of a qualified name)
    bool ours = false;                    // the file is one of this program's dumps (its first line)
};

// The next token that is neither blank nor comment.
int NextWord(dump::TMyParser& p, std::string& t) {
    for (;;) {
        const int code = p.GetNext(t);
        if (code != dump::lcBlank && code != dump::lcComment) return code;
    }
}

// A name token and its qualified parts ("db"."t" gives t); the next token is left for the caller.
std::string NameAt(dump::TMyParser& p, std::string first) {
    std::string name = dump::UnquoteName(first), t;
    for (;;) {
        const int code = NextWord(p, t);
        if (code == dump::lcEnd || t != ".") {
            if (code != dump::lcEnd) p.Back();
            return name;
        }
        if (NextWord(p, t) == dump::lcEnd) return name;
        name = dump::UnquoteName(t);
    }
}

// "[IF NOT EXISTS] name" of a CREATE: the name; false at the statement's end.
bool NameAfterIfNotExists(dump::TMyParser& p, std::string& name) {
    std::string t;
    int code = NextWord(p, t);
    if (code != dump::lcEnd && Upper(t) == "IF") {
        NextWord(p, t);
        NextWord(p, t);
        code = NextWord(p, t);
    }
    if (code == dump::lcEnd) return false;
    name = NameAt(p, t);
    return true;
}

// What one statement creates: nothing (not a CREATE statement), or the head it gives, by the first
// word after CREATE and its clauses (OR REPLACE, ALGORITHM=..., DEFINER=..., SQL SECURITY ...,
// TEMPORARY, ...) that names an object type.
std::optional<THead> CreatedHead(const std::string& sql) {
    dump::TMyParser p(sql);
    p.OmitComment = true;
    std::string t;
    if (NextWord(p, t) == dump::lcEnd || Upper(t) != "CREATE") return std::nullopt;
    THead head;
    for (int i = 0; i < 64 && NextWord(p, t) != dump::lcEnd; ++i) {
        const std::string u = Upper(t);
        if (u == "VIEW") {
            head.kind = TRestoreKind::View;
            // Its name, then every name its text holds (the views it may read).
            if (!NameAfterIfNotExists(p, head.table)) return head;
            for (int code = NextWord(p, t); code != dump::lcEnd; code = NextWord(p, t))
                if (code != dump::lcString && code != dump::lcNumber) head.references.push_back(NameAt(p, t));
            return head;
        }
        if (u == "PROCEDURE" || u == "FUNCTION" || u == "TRIGGER" || u == "EVENT") {
            head.kind = TRestoreKind::Routine;
            return head;
        }
        if (u == "DATABASE" || u == "SCHEMA" || u == "INDEX" || u == "SEQUENCE") return head;
        if (u == "TABLE") {
            head.createsTable = true;
            if (!NameAfterIfNotExists(p, head.table)) return head;
            for (int code = NextWord(p, t); code != dump::lcEnd; code = NextWord(p, t)) {
                if (code == dump::lcString || Upper(t) != "REFERENCES") continue;
                head.foreignKeys = true;
                if (NextWord(p, t) == dump::lcEnd) break;
                head.refers.push_back(NameAt(p, t));
            }
            return head;
        }
    }
    return head;
}

struct TFound {
    THead head;
};

// Reads the head of the file only (its first statements up to the first CREATE); a file that
// cannot be read or split there counts as a table file of no known table.
THead ReadDumpFileHead(const std::string& fileName) {
    // The first CREATE of a dump file stands near its start; the head is enough, and a file of
    // rows only is not read to its end for this.
    constexpr int64_t kHead = 1 << 20;
    try {
        dump::TFileStream file(fileName, dump::TFileStream::fmOpenRead);
        std::string head(static_cast<size_t>(std::min<int64_t>(file.GetSize(), kHead)), '\0');
        head.resize(static_cast<size_t>(file.Read(head.data(), static_cast<int64_t>(head.size()))));
        const bool ours = head.compare(head.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0, 18, "-- OrvDump version") == 0;
        dump::TMemoryStream stream(std::move(head));
        TSplitOnly split;
        split.BeforeExecute = [](dump::TBaseScript*, std::string& sql, bool& omit) {
            omit = true;
            if (std::optional<THead> h = CreatedHead(sql)) throw TFound{std::move(*h)};
        };
        try {
            split.ExecuteStream(&stream);
        } catch (TFound& found) {
            found.head.ours = ours;
            throw;
        }
    } catch (const TFound& found) {
        return found.head;
    } catch (const std::exception&) {
    }
    return THead{};
}

}  // namespace

TRestoreKind ClassifyDumpFile(const std::string& fileName) { return ReadDumpFileHead(fileName).kind; }

namespace {

// The views of `views` (items of `items`, with their heads) in the order they run: each after
// the views whose names its text holds, otherwise in their order; views that read one another
// in a circle (the server would refuse one of them anyway) keep their order.
std::vector<size_t> ViewOrder(const std::vector<size_t>& views, const std::vector<THead>& heads) {
    std::map<std::string, size_t> byName;
    for (size_t v : views)
        if (!heads[v].table.empty()) byName.emplace(heads[v].table, v);
    std::vector<size_t> order, left = views;
    std::set<size_t> placed;
    while (!left.empty()) {
        auto ready = std::find_if(left.begin(), left.end(), [&](size_t v) {
            for (const std::string& r : heads[v].references) {
                const auto w = byName.find(r);
                if (w != byName.end() && w->second != v && !placed.count(w->second)) return false;
            }
            return true;
        });
        if (ready == left.end()) ready = left.begin();
        order.push_back(*ready);
        placed.insert(*ready);
        left.erase(ready);
    }
    return order;
}

}  // namespace

std::vector<TRestoreItem> PlanRestore(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<TRestoreItem> items;
    std::vector<THead> heads;
    std::map<std::string, int> made;  // tables made by single-table files, with their count
    std::set<std::string> referred;   // tables a foreign key refers to
    for (const std::string& n : names) {
        heads.push_back(ReadDumpFileHead(os::joinPath(folder, n)));
        const THead& h = heads.back();
        items.push_back({n, h.kind, false});
        if (h.createsTable) ++made[h.table];
        referred.insert(h.refers.begin(), h.refers.end());
    }
    std::vector<size_t> side, tables, routines, views;
    for (size_t i = 0; i < items.size(); ++i) {
        const THead& h = heads[i];
        const std::string& n = items[i].file;
        // Our backup and the per-table dumps of mariadb-dump: NAME.sql makes the table NAME.
        const bool ownFile = h.createsTable && !h.table.empty() && n.size() == h.table.size() + 4 &&
                             n.compare(0, h.table.size(), h.table) == 0 && lower(n.substr(h.table.size())) == ".sql";
        // A table a foreign key ties to another: its DROP and CREATE wait on the other table's
        // open transaction, so its file runs beside others only when its head can go first (one
        // of this program's dumps: see TRestoreFile).
        items[i].tied = h.foreignKeys || referred.count(h.table);
        items[i].parallel = h.kind == TRestoreKind::Table && ownFile && made[h.table] == 1 && (!items[i].tied || h.ours);
        switch (h.kind) {
        case TRestoreKind::Table: (items[i].parallel ? side : tables).push_back(i); break;
        case TRestoreKind::Routine: routines.push_back(i); break;
        case TRestoreKind::View: views.push_back(i); break;
        }
    }
    std::vector<TRestoreItem> plan;
    for (const std::vector<size_t>* group : {&side, &tables, &routines})
        for (size_t i : *group) plan.push_back(items[i]);
    for (size_t i : ViewOrder(views, heads)) plan.push_back(items[i]);
    return plan;
}

std::string RefusedMessage(int refused, const std::string& logFile, const std::string& logError) {
    std::string m = "Restore ended: " + std::to_string(refused) + (refused == 1 ? " statement was" : " statements were") +
                    " refused by the server";
    if (!logError.empty()) return m + " (they could not be logged: " + logError + ")";
    if (logFile.empty()) return m + " (shown one by one, not logged)";
    return m + "; they are logged with their messages in " + logFile;
}

void TRestoreCommand::Wait() {
    if (FThread.joinable()) FThread.join();
}

void TRestoreCommand::Start(const TRestoreSettings& settings, db::Connection& myconnection1) {
    Wait();  // (the caller allows one restore at a time)
    FSettings = settings;
    if (!FSettings.restorer) FSettings.restorer = MakeDumpRestorer;
    FConnection = &myconnection1;
    FList.clear();
    FOutDir.clear();
    FStopper = std::make_unique<TCallStopper>();
    FStopper->shutdownAfterMs = 400;

    // The source's server, port, database, user and password, stating the database's own set.
    myconnection1.close();
    myconnection1.watch()->clearStopping();
    myconnection1.setParams(CopyConnectionParams(settings.source, "utf8mb4"));
    myconnection1.open();
    const std::string charset = DatabaseCharset(myconnection1, settings.source.database);
    if (!charset.empty() && charset != "utf8mb4") {
        myconnection1.close();
        myconnection1.setParams(CopyConnectionParams(settings.source, charset));
        myconnection1.open();
    }
    struct stat st;
    if (stat(settings.archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        TRestoreResult r;
        r.message = "ไม่พบไฟล์ backup";
        FSink.Finished(r);
        return;
    }
    FOutDir = MakeRunFolder(settings.tempDir, "restore-");
    db::libraryInit();
    FStopper->Add(myconnection1.watch());
    FRunning = true;
    FThread = std::thread([this] { Run(); });
}

void TRestoreCommand::Stop() {
    if (FRunning && FStopper) FStopper->Stop();
}

void TRestoreCommand::Run() {
    db::ThreadScope scope;
    FSink.ExtractStarted();
    std::string message;
    const bool ok = Extract7zProgram(FSettings.sevenZipProgram, FSettings.archive, FOutDir, message,
                                     [this] { return FStopper->Requested(); });
    FSink.ExtractDone(ok, ok ? std::string("Extract completed") : std::string(kExtractFailed) + "\n" + message);
    if (!ok || FStopper->Requested()) {
        RemoveFolder(FOutDir);
        TRestoreResult r;
        r.stopped = FStopper->Requested();
        r.message = r.stopped ? StoppedMessage({}, {}) : std::string(kExtractFailed) + ": " + FSettings.archive + ": " + message;
        FSink.Finished(r);
        FStopper->End();
        FRunning = false;
        return;
    }
    FList.clear();
    FPlan = PlanRestore(FOutDir, LoadRestoreList(FOutDir));
    for (const TRestoreItem& item : FPlan) FList.push_back(item.file);
    FSink.FilesListed(FList);
    Restore();
    RemoveFolder(FOutDir);
    FStopper->End();
    FRunning = false;
}

namespace {

// The reports of the restore's files, one at a time whichever worker makes them: to the sink,
// each refused statement also to the log with its file and the server's message; and what each
// file has come to, for the closing message of a stopped restore.
class TCommandReports final : public TRestoreReports {
public:
    TCommandReports(TRestoreSink& sink, const TRestoreSettings& settings, const std::string& folder,
                    const std::vector<std::string>& files, const TCallStopper& stopper)
        : FSink(sink), FSettings(settings), FFolder(folder), FFiles(files), FStopper(stopper),
          FState(files.size(), TFileState::Waiting) {}
    ~TCommandReports() override { CloseLog(); }

    enum class TFileState { Waiting, Running, Whole };
    void FileStarted(int index) override {
        std::lock_guard<std::mutex> lk(FLock);
        FState[static_cast<size_t>(index)] = TFileState::Running;
        FSink.RestoreFileStarted(index, Total(), FFiles[static_cast<size_t>(index)]);
    }
    void FileDone(int index) override {
        // A file that has run is not needed again: removed now, not in one go at the end.
        ::unlink(os::joinPath(FFolder, FFiles[static_cast<size_t>(index)]).c_str());
        std::lock_guard<std::mutex> lk(FLock);
        FState[static_cast<size_t>(index)] = TFileState::Whole;
        FSink.RestoreFileDone(index, ++FDone, Total());
    }
    void Refused(int index, const std::string& message, const std::string& statement) override {
        std::lock_guard<std::mutex> lk(FLock);
        ++FRefused;
        Log(FFiles[static_cast<size_t>(index)], message, statement);
        FSink.StatementRefused(FFiles[static_cast<size_t>(index)], message);
    }
    bool Stopping() const override { return FStopper.Requested(); }

    int RefusedCount() const { return FRefused; }
    TFileState State(int index) const { return FState[static_cast<size_t>(index)]; }
    // Closes the log: "" or what failed in writing it.
    const std::string& CloseLog() {
        if (FLog && std::fclose(FLog) != 0 && FLogError.empty()) FLogError = FSettings.refusedLog + ": " + std::strerror(errno);
        FLog = nullptr;
        return FLogError;
    }

private:
    int Total() const { return static_cast<int>(FFiles.size()); }
    void Log(const std::string& file, const std::string& message, const std::string& sql) {
        if (FSettings.refusedLog.empty() || !FLogError.empty()) return;
        if (!FLog) {
            const size_t slash = FSettings.refusedLog.rfind('/');
            if (slash != std::string::npos && slash > 0) MakePrivateFolder(FSettings.refusedLog.substr(0, slash));
            const int fd = ::open(FSettings.refusedLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0 || !(FLog = ::fdopen(fd, "a"))) {
                FLogError = FSettings.refusedLog + ": " + std::strerror(errno);
                if (fd >= 0) ::close(fd);
                return;
            }
            char when[32] = "";
            const std::time_t now = std::time(nullptr);
            std::tm tm{};
            if (localtime_r(&now, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
            std::fprintf(FLog, "-- Restore of %s into %s at %s\n", FSettings.archive.c_str(), FSettings.source.database.c_str(),
                         when);
        }
        const std::string text = "-- " + file + ": " + message + "\n" + sql + "\n;\n";
        if (std::fwrite(text.data(), 1, text.size(), FLog) != text.size())
            FLogError = FSettings.refusedLog + ": " + std::strerror(errno);
    }

    TRestoreSink& FSink;
    const TRestoreSettings& FSettings;
    const std::string& FFolder;
    const std::vector<std::string>& FFiles;
    const TCallStopper& FStopper;
    std::mutex FLock;  // guards what follows
    std::vector<TFileState> FState;
    int FDone = 0;
    int FRefused = 0;
    std::FILE* FLog = nullptr;
    std::string FLogError;
};

}  // namespace

std::string StoppedMessage(const std::vector<std::string>& stoppedIn, const std::vector<std::string>& whole) {
    auto list = [](const std::vector<std::string>& names) {
        std::string r;
        for (const std::string& n : names) r += (r.empty() ? "" : ", ") + n;
        return r;
    };
    std::string m = "Restore stopped by the user";
    if (!stoppedIn.empty()) m += " in " + list(stoppedIn);
    m += whole.empty() ? ". No file was restored whole." : ". Restored whole: " + list(whole) + ".";
    return m;
}

void TRestoreCommand::Restore() {
    db::Connection& conn = *FConnection;
    TRestoreResult result;
    const int total = static_cast<int>(FList.size());
    TCommandReports reports(FSink, FSettings, FOutDir, FList, *FStopper);
    std::vector<std::unique_ptr<TRestoreFile>> files;
    for (int k = 0; k < total; ++k) {
        const std::string path = os::joinPath(FOutDir, FList[static_cast<size_t>(k)]);
        struct stat st;
        files.push_back(std::make_unique<TRestoreFile>(reports, k, path, stat(path.c_str(), &st) == 0 ? st.st_size : 0));
    }
    int i = -1;
    try {
        std::unique_ptr<TFileRestorer> restorer = FSettings.restorer(conn);
        restorer->Stopping = [this] { return FStopper->Requested(); };
        conn.execute("SET FOREIGN_KEY_CHECKS=0");
        // The leading files that may run side by side go to the workers; the rest follow here.
        int first = 0;
        while (first < total && FPlan[static_cast<size_t>(first)].parallel) ++first;
        const int workers = RestoreWorkerCount(FSettings.workers);
        if (workers > 1 && first > 1) {
            // The heads of the tied tables' files first, one by one here: no DROP or CREATE of
            // theirs waits on another file's rows.
            for (int k = 0; k < first; ++k) {
                if (!FPlan[static_cast<size_t>(k)].tied) continue;
                i = k;
                files[static_cast<size_t>(k)]->RunHeadFirst(*restorer);
            }
            i = -1;
            std::vector<TRestoreFile*> side;
            for (int k = 0; k < first; ++k) side.push_back(files[static_cast<size_t>(k)].get());
            const std::vector<TRestoreJob> jobs = ScheduleRestoreJobs(side, workers, restorer->RunsParts());
            TRestorePool pool(workers, conn.params(), FStopper.get());
            if (std::optional<TRestorePool::Failure> failure = pool.Run(static_cast<int>(jobs.size()), [&](int job, db::Connection& c) {
                    std::unique_ptr<TFileRestorer> own = FSettings.restorer(c);
                    own->Stopping = [this] { return FStopper->Requested(); };
                    jobs[static_cast<size_t>(job)].file->Run(jobs[static_cast<size_t>(job)].part, *own);
                })) {
                i = failure->job >= 0 ? jobs[static_cast<size_t>(failure->job)].file->Index() : -1;
                result.lostLink = failure->lostLink;
                throw std::runtime_error(failure->message);
            }
            if (FStopper->Requested()) throw ERestoreStopped();
            for (TRestoreFile* f : side) {
                if (!f->NeedsAgain()) continue;
                i = f->Index();
                f->RunAgain(*restorer);
            }
        } else {
            first = 0;
        }
        for (i = first; i < total; ++i) {
            if (FStopper->Requested()) throw ERestoreStopped();
            files[static_cast<size_t>(i)]->Run(0, *restorer);
        }
        i = -1;
        conn.execute("SET FOREIGN_KEY_CHECKS=1");
        result.ok = reports.RefusedCount() == 0;
        result.message = kRestoreDone;
    } catch (const std::exception& e) {
        try {
            if (conn.connected() && !FStopper->Requested()) conn.execute("SET FOREIGN_KEY_CHECKS=1");
        } catch (...) {
        }
        result.ok = false;
        if (FStopper->Requested()) {
            // However it ended (between two statements, or its wait ended for it), it was stopped.
            result.stopped = true;
            std::vector<std::string> in, whole;
            for (int k = 0; k < total; ++k) {
                const TCommandReports::TFileState state = reports.State(k);
                if (state == TCommandReports::TFileState::Running) {
                    in.push_back(FList[static_cast<size_t>(k)]);
                    result.stoppedIn.push_back(k);
                } else if (state == TCommandReports::TFileState::Whole) {
                    whole.push_back(FList[static_cast<size_t>(k)]);
                }
            }
            result.message = StoppedMessage(in, whole);
        } else {
            if (const auto* d = dynamic_cast<const db::Error*>(&e)) result.lostLink = d->lostLink();
            result.failedIndex = i;
            result.message = (i >= 0 ? "Restore failed at file " + FList[static_cast<size_t>(i)] : std::string("Restore failed")) +
                             ": " + e.what();
        }
    }
    result.refused = reports.RefusedCount();
    const std::string logError = reports.CloseLog();
    if (result.refused > 0) {
        if (logError.empty()) result.refusedLog = FSettings.refusedLog;
        const std::string refused = RefusedMessage(result.refused, result.refusedLog, logError);
        result.message = result.message == kRestoreDone ? refused : result.message + "\n" + refused;
    }
    FSink.Finished(result);
}

}  // namespace orv::backup
