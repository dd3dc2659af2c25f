// A MySQL/MariaDB connection over MariaDB Connector/C: RAII handle, buffered and streaming
// queries, `:name` parameters, prepared writes with blobs in chunks, quoting and escaping.
//
// Character sets: every connection states its set after connecting (SET NAMES), because a
// server started with --skip-character-set-client-handshake ignores the handshake's. The
// provider options follow the connection dialog:
//   "MySQL.UseUnicode" = "True"  -> utf8mb4 both ways ("MySQL.Charset" = "utf8" is then read as
//                                   utf8mb4, because MariaDB's utf8 drops 4-byte characters);
//   "MySQL.Charset" = X alone    -> character set X both ways (SET NAMES X);
//   neither                      -> statements travel as utf8mb4, and results are not converted
//                                   (character_set_results = NULL): a value arrives as the bytes
//                                   stored, and each result column reports its own character set
//                                   (FieldInfo::charsetNr). Names, SHOW CREATE TABLE and the
//                                   catalogue arrive as UTF-8 either way.
//
// Every connection asks for max_allowed_packet = 1 GiB; a row or value beyond the server's limit
// fails with the server's error, it is never truncated. Prepared writes keep every packet within
// the server's own max_allowed_packet.
//
// A server that stops answering without closing the link (network gone, process stopped) ends
// the waiting call after the read or write timeout with a link error (isLinkError); TCP keepalive
// is on, so a peer host that is gone is noticed on an idle link too.
//
// Threads: one connection belongs to one thread at a time. libraryInit() runs
// mysql_library_init once (the constructor calls it too); a worker thread that used
// connections calls threadEnd() (or holds a ThreadScope) before it ends.
#pragma once

#include "platform/db/error.h"
#include "platform/db/field.h"
#include "platform/db/packet.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;
struct st_mysql_res;
struct st_mysql_stmt;

namespace db {

// mysql_library_init, once per process (std::call_once). Throws db::Error when it fails.
void libraryInit();
// mysql_thread_end for the calling thread.
void threadEnd();
// RAII: calls threadEnd() when a worker thread's scope ends.
struct ThreadScope {
    ThreadScope() { libraryInit(); }
    ~ThreadScope() { threadEnd(); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
};

// Identifier quoting: `name` with inner backticks doubled.
std::string quoteIdentifier(std::string_view name);
// Escapes a value for use inside '...' without a connection. With noBackslashEscapes only ' is
// doubled; otherwise \0 \n \r \\ ' " and Ctrl-Z get backslash escapes.
std::string escapeString(std::string_view bytes, bool noBackslashEscapes = false);
// Appends the bytes as upper-case hexadecimal digits, two per byte (the body of X'..' and 0x..).
// Inline, so that the plain tokenizer can use it without the client library.
inline void appendHex(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    char* p = out.data() + start;
    for (unsigned char c : bytes) {
        *p++ = digits[c >> 4];
        *p++ = digits[c & 15];
    }
}
// 'escaped' or NULL.
std::string stringLiteral(ValueView value, bool noBackslashEscapes = false);
// Escapes \, _ and % for a LIKE pattern that must match this exact text (escape char '\').
std::string likeEscape(std::string_view text);
// True for the text of a whole number: an optional + or - and at least one decimal digit.
bool isIntegerText(std::string_view s);

// Provider option names.
inline constexpr const char* kOptCharset = "MySQL.Charset";
inline constexpr const char* kOptUseUnicode = "MySQL.UseUnicode";

struct ConnectionParams {
    std::string providerName = "MySQL";
    // How the user knows the server ("source", "destination"): a lost link's error names it
    // with host and port. A connection keeps its role when given settings without one.
    std::string role;
    std::string host;              // "server"
    unsigned port = 3306;
    std::string database;
    std::string user;
    std::string password;          // never logged nor put in an error message
    std::map<std::string, std::string> options;  // provider options (kOptCharset, ...)
    unsigned connectTimeoutSeconds = 10;  // TCP connect; also the handshake's read timeout
    // A read or write that waits this long for the server fails (2013). Long enough for a large
    // statement or a 1 GiB value on a slow link (the wait is per network read, not per value),
    // short enough that a vanished server ends the command within minutes. 0 = no timeout.
    unsigned readTimeoutSeconds = 600;
    unsigned writeTimeoutSeconds = 600;
    // TCP keepalive: first probe after this many idle seconds, then 6 probes 10 s apart. 0 = off.
    unsigned keepAliveIdleSeconds = 60;
    unsigned long maxAllowedPacket = 1UL << 30;  // the client's packet limit (1 GiB)
};

// How a :name parameter's value is written into the statement.
enum class ParamKind {
    String,   // '...' escaped for the connection (also for numbers and dates given as text)
    Integer,  // the text as it is; must be an optional sign and decimal digits
    Binary,   // X'hex' (no character-set conversion)
};

struct Param {
    Value value;
    ParamKind kind = ParamKind::String;
    // Binary only: the character set the bytes are text in; the literal is then written
    // _charset X'hex', a string of that set (compared under the column's own collation).
    std::string charset;
};

// Named parameters for `:name` markers. When names overlap (":f" and ":fname"), the longest
// name that matches at a marker wins. Markers inside '...', "...", `...` and comments are
// left alone; a marker with no value raises db::Error(kErrParameter).
class Params {
public:
    Params& set(std::string name, Value value, ParamKind kind = ParamKind::String);
    Params& setInt(std::string name, long long value);
    Params& setNull(std::string name);
    // A key value as text: an integer's text travels as an integer, anything else as a string.
    Params& setKey(std::string name, std::string_view key);
    // Text as the bytes it has in `charset` (for a value read in its column's own set).
    Params& setText(std::string name, Value value, std::string charset);
    const Param* find(std::string_view name) const;  // ASCII case-insensitive
    bool empty() const { return params_.empty(); }
    const std::vector<std::pair<std::string, Param>>& items() const { return params_; }

private:
    std::vector<std::pair<std::string, Param>> params_;
};

class Connection;

// What a connection is waiting for, readable from any thread, and the means to end that wait
// from another thread. A connection marks every call that waits on its server (connect, a
// statement, a row fetch, a prepared execution); a watcher reads how long the call has waited,
// and a command being stopped ends it with KILL QUERY from a second connection of the same server
// or, when the server does not answer that either, by shutting the link's socket down (the call
// then fails at once with a link error).
class CallWatch {
public:
    // Milliseconds since the call now waiting began (steady clock); 0 while no call waits.
    int64_t waitingMs() const;
    // Counts the calls begun; tells one wait from the next.
    uint64_t calls() const { return calls_.load(std::memory_order_acquire); }
    // "host:port" of the server.
    std::string address() const;

    // KILL QUERY of the session open now, to be sent from any thread on a connection of its own
    // that gives up after `timeoutSeconds` (connect and read): it names that session even when
    // the connection has been shut or closed since. Sending it returns false when the server
    // could not be told (no answer, refused); empty when no session is open.
    std::function<bool()> killQuery(unsigned timeoutSeconds) const;
    // Shuts the link's socket down (both ways): a call waiting on it returns at once with a link
    // error, and the connection is unusable afterwards. Nothing when the connection is closed.
    void shutdownLink() const;
    // Marks the command as stopped by the user, before its wait is ended: from now on a call of
    // this connection that fails (the killed statement, the shut link) raises the link error
    // kErrStopped and leaves the connection unusable, so every engine ends as on a lost link
    // instead of counting the interrupted statement as one refused row.
    void markStopping() noexcept { stopping_.store(true, std::memory_order_release); }
    bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
    // For the next command on the same connection, once the stopped one has ended.
    void clearStopping() noexcept { stopping_.store(false, std::memory_order_release); }

private:
    friend class Connection;
    friend class CallScope;
    void opened(int fd, unsigned long threadId, const ConnectionParams& params);
    void closing();
    static int64_t nowMs();
    std::atomic<int64_t> since_{0};
    std::atomic<uint64_t> calls_{0};
    std::atomic<bool> stopping_{false};
    int depth_ = 0;  // owner thread only
    mutable std::mutex mutex_;
    int fd_ = -1;
    unsigned long threadId_ = 0;
    ConnectionParams params_;  // of the open link (for the second connection)
    std::string address_;
};

// Marks a call that waits on the server for the watch (nested calls count once).
class CallScope {
public:
    explicit CallScope(CallWatch& w);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallWatch& w_;
};

// Row-by-row reading of a result without holding it (mysql_use_result): for bounded-memory
// copies. While it is open the connection runs nothing else; destroying it discards the rest
// of the result. It must not outlive its connection (close or destroy it first).
class StreamingResult {
public:
    StreamingResult(StreamingResult&& other) noexcept;
    StreamingResult& operator=(StreamingResult&& other) noexcept;
    ~StreamingResult();

    const std::vector<FieldInfo>& fields() const { return fields_; }
    // Fetches the next row into `row` (views valid until the next call); false at the end.
    // A transport error raises db::Error.
    bool next(std::vector<ValueView>& row);
    // Number of rows fetched so far.
    uint64_t rowsRead() const { return rows_; }

private:
    friend class Connection;
    StreamingResult(Connection* conn, st_mysql_res* res);
    void release() noexcept;
    Connection* conn_ = nullptr;
    st_mysql_res* res_ = nullptr;
    std::vector<FieldInfo> fields_;
    uint64_t rows_ = 0;
};

// Kind of a value bound to a prepared statement.
enum class BindKind {
    Text,    // MYSQL_TYPE_STRING: converted from the connection's character set
    Binary,  // MYSQL_TYPE_BLOB: bytes as they are (blobs, BIT, binary strings)
};

// A prepared write (INSERT/UPDATE/DELETE with ? markers). Values longer than the chunk size are
// sent with mysql_stmt_send_long_data in chunks.
//
// A statement whose execution failed is reset (mysql_stmt_reset) before it runs again, so a
// refusal of one value (one longer than the server's max_allowed_packet, say) does not stay
// with the statement. The values of one execution travel inline while they fit in the server's
// max_allowed_packet; the others go as long data.
class PreparedStatement {
public:
    static constexpr size_t kChunkSize = 1 << 20;

    PreparedStatement(PreparedStatement&& other) noexcept;
    PreparedStatement& operator=(PreparedStatement&& other) noexcept;
    ~PreparedStatement();

    size_t paramCount() const { return paramCount_; }
    // Binds parameter i (0-based). The bytes are copied.
    void bind(size_t index, ValueView value, BindKind kind = BindKind::Text);
    // Binds parameter i to the caller's bytes, without a copy: they must stay as they are until
    // the last execute() with this binding has returned. A value longer than kChunkSize goes to
    // the server in pieces of that size, so neither this program nor the client library holds
    // it a second time.
    void bindRef(size_t index, std::string_view bytes, BindKind kind = BindKind::Binary);
    void bindNull(size_t index) { bind(index, std::nullopt); }
    // Executes with the bound values; returns the affected rows. Raises db::Error.
    uint64_t execute();
    // "Rows matched" of the last UPDATE (from the server's info text), else affected rows.
    uint64_t matchedRows() const { return matched_; }
    uint64_t lastInsertId() const;

private:
    friend class Connection;
    PreparedStatement(Connection* conn, st_mysql_stmt* stmt);
    [[noreturn]] void fail();
    Connection* conn_ = nullptr;
    st_mysql_stmt* stmt_ = nullptr;
    bool needsReset_ = false;
    size_t paramCount_ = 0;
    std::vector<Value> values_;
    std::vector<ValueView> refs_;  // the caller's bytes of a bindRef, else nullopt
    std::vector<BindKind> kinds_;
    uint64_t matched_ = 0;
};

// How a value read from a result column is written through a prepared statement so that the
// server keeps its bytes (the destination column has the value's set) or converts them from the
// set they are in (another set): text travels as bytes marked with its character set
// ("CONVERT(? USING tis620)"); binary strings, blobs and BIT as bytes; numbers and dates as text.
// A value the destination column cannot hold is then refused by the server (in strict mode),
// never stored re-encoded.
struct ValueForm {
    BindKind kind = BindKind::Text;
    std::string placeholder = "?";
};

// The form for values of `field`; the collation number is resolved on `conn`.
ValueForm valueFormFor(Connection& conn, const FieldInfo& field);

class Connection {
public:
    Connection();
    explicit Connection(ConnectionParams params);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Settings; they take effect at the next open().
    ConnectionParams& params() { return params_; }
    const ConnectionParams& params() const { return params_; }
    void setParams(ConnectionParams params) {
        if (params.role.empty()) params.role = params_.role;
        params_ = std::move(params);
    }
    void setRole(std::string role) { params_.role = std::move(role); }
    const std::string& role() const { return params_.role; }
    // "host:port" of the server.
    std::string address() const { return params_.host + ":" + std::to_string(params_.port); }
    void setOption(const std::string& name, const std::string& value) { params_.options[name] = value; }
    std::string option(const std::string& name) const;  // "" when unset
    const std::string& server() const { return params_.host; }
    const std::string& database() const { return params_.database; }

    // Connects (closing first when open). Raises db::Error with the server's or client's number
    // (1045 wrong password, 1049 unknown database, 2002/2003/2005 unreachable host, ...).
    void open();
    void close() noexcept;
    // False when closed, and after a link error (see isLinkError): a lost link is not used again
    // until open() connects anew.
    bool connected() const { return mysql_ != nullptr && !lost_; }

    // Runs one statement that returns no rows (a result, if any, is read and dropped); returns
    // the affected rows.
    uint64_t execute(std::string_view sql);
    uint64_t execute(std::string_view sql, const Params& params);
    // Runs a query and reads its whole result (fields and rows).
    DataPacket query(std::string_view sql);
    DataPacket query(std::string_view sql, const Params& params);
    // Runs a query and reads its result row by row (see StreamingResult).
    StreamingResult openStreaming(std::string_view sql);
    // The same in two steps, so that two servers work on their queries at once: send() hands
    // the statement to the server without waiting; receive() or receiveStreaming() then waits
    // for its result. Between the two the connection runs nothing else.
    void send(std::string_view sql);
    DataPacket receive();
    StreamingResult receiveStreaming();
    // Prepares a statement with ? markers.
    PreparedStatement prepare(std::string_view sql);

    // Replaces the :name markers with literals for this connection (see Params).
    std::string bindParams(std::string_view sql, const Params& params) const;
    // Escaping for this connection (honours NO_BACKSLASH_ESCAPES).
    std::string escape(std::string_view bytes) const;
    std::string literal(ValueView value) const;  // 'escaped' or NULL
    static std::string quoteName(std::string_view name) { return quoteIdentifier(name); }

    uint64_t affectedRows() const;
    uint64_t lastInsertId() const;
    unsigned warningCount() const;
    std::string info() const;  // mysql_info of the last statement, "" when none

    std::string serverVersion() const;          // e.g. "10.11.6-MariaDB-0+deb12u1"
    unsigned long serverVersionNumber() const;  // e.g. 101106
    int serverMajorVersion() const;             // e.g. 10
    static std::string clientVersion();         // Connector/C's version text
    std::string characterSetName() const;       // the client-side character set of the link
    bool noBackslashEscapes() const;
    // True when results are not converted: values arrive in their columns' own character sets.
    bool rawResults() const { return mysql_ && rawResults_; }
    // The server's max_allowed_packet (read once per open()).
    unsigned long serverMaxAllowedPacket();
    // The character set name of a collation number as this server knows it ("tis620" for 18,
    // "utf8mb4" for 45, "binary" for 63), "" for a number it does not know. Read once per open().
    std::string charsetOfCollation(unsigned collation);

    // What this connection waits for, for a watcher or a stopper on another thread; the same
    // object for the connection's whole life (across open and close).
    const std::shared_ptr<CallWatch>& watch() const { return watch_; }

    // The Connector/C handle, for code that needs more than this class (nullptr when closed).
    st_mysql* handle() const { return mysql_; }

    // Raises the current error of the handle as db::Error.
    [[noreturn]] void raise() const;
    // Raises kErrStopped (the connection given up) when the user stopped the command.
    void raiseStopped() const;

private:
    friend class PreparedStatement;
    friend class StreamingResult;
    void requireOpen() const;
    // A lost link's error names this connection's server; other errors pass as they are.
    Error named(Error e) const;
    [[noreturn]] void raiseNotConnected() const;
    void markLost(const std::string& why) const;
    void run(std::string_view sql);
    DataPacket readResult();
    void setKeepAlive() noexcept;
    bool connectStoppable(st_mysql* m, const char* db);
    ConnectionParams params_;
    st_mysql* mysql_ = nullptr;
    mutable bool lost_ = false;
    mutable std::string lostReason_;  // the server's text when the link was lost
    bool rawResults_ = false;
    unsigned long serverMaxPacket_ = 0;
    std::map<unsigned, std::string> collationSets_;
    std::shared_ptr<CallWatch> watch_ = std::make_shared<CallWatch>();
};

}  // namespace db
