/*
 * Wraps the MySQL C client: one-time library setup, quoting and escaping, named-parameter
 * substitution into SQL text, plain and streamed queries, and prepared statements that split large
 * values into long data. Every blocking call opens a CallScope on the connection's CallWatch,
 * which records how long a call has waited and the link's socket and server thread id. That lets
 * killQuery and shutdownLink act on a call that is in progress. A Connection must be opened before
 * any other call. After a link error or a user stop it is marked lost, and later calls fail at
 * once until open() runs again. StreamingResult and PreparedStatement keep a pointer to their
 * Connection and use its watch and its lost state.
 */
#include "platform/db/connection.h"

#include <mysql.h>
#include <errmsg.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace db {

// ---------------------------------------------------------------- library and threads

void libraryInit() {
    static std::once_flag once;
    static int rc = 0;
    // The init result is kept, so every later call fails again in the same way if the first init
    // failed, without retrying.
    std::call_once(once, [] { rc = mysql_library_init(0, nullptr, nullptr); });
    if (rc != 0) throw Error(CR_UNKNOWN_ERROR, "HY000", "MySQL client library could not be initialised");
}

// Frees the client library's state for the calling thread.
void threadEnd() { mysql_thread_end(); }

// ---------------------------------------------------------------- quoting and escaping

std::string quoteIdentifier(std::string_view name) {
    // Wraps the name in backquotes and doubles each backquote inside it, so a`b becomes `a``b`.
    std::string out;
    out.reserve(name.size() + 2);
    out += '`';
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

// With noBackslashEscapes only single quotes are doubled (O'Neil becomes O''Neil). Otherwise each
// special byte gets a backslash form (O'Neil becomes O\'Neil, NUL becomes \0, ctrl-Z becomes \Z).
// The reserve allows for about one escape per eight bytes.
std::string escapeString(std::string_view bytes, bool noBackslashEscapes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8 + 2);
    for (char c : bytes) {
        if (noBackslashEscapes) {
            if (c == '\'') out += '\'';
            out += c;
            continue;
        }
        switch (c) {
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '\032': out += "\\Z"; break;
        default: out += c;
        }
    }
    return out;
}

// A null value becomes the bare keyword NULL; any other value becomes a quoted, escaped literal.
std::string stringLiteral(ValueView value, bool noBackslashEscapes) {
    if (!value) return "NULL";
    return "'" + escapeString(*value, noBackslashEscapes) + "'";
}

// Puts a backslash before backslash, underscore and percent, so "50%_x" becomes "50\%\_x" and
// matches literally in LIKE. The result is a pattern, not a literal, and still has to be escaped
// or bound.
std::string likeEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '_' || c == '%') out += '\\';
        out += c;
    }
    return out;
}

// ---------------------------------------------------------------- parameters

Params& Params::set(std::string name, Value value, ParamKind kind) {
    // A name that is already present (by sameName) has its value and kind replaced in place and
    // keeps its position; a new name is appended.
    for (auto& p : params_)
        if (sameName(p.first, name)) {
            p.second = Param{std::move(value), kind};
            return *this;
        }
    params_.emplace_back(std::move(name), Param{std::move(value), kind});
    return *this;
}

Params& Params::setInt(std::string name, long long value) {
    // Stored as decimal text and marked Integer, so bindParams puts it into the SQL unquoted.
    return set(std::move(name), std::to_string(value), ParamKind::Integer);
}

Params& Params::setKey(std::string name, std::string_view key) {
    // Text that isIntegerText accepts goes in unquoted: "42" gives 42, "007" gives 007, and "0x1"
    // gives '0x1'.
    return set(std::move(name), std::string(key), isIntegerText(key) ? ParamKind::Integer : ParamKind::String);
}

Params& Params::setNull(std::string name) { return set(std::move(name), std::nullopt); }

Params& Params::setText(std::string name, Value value, std::string charset) {
    set(name, std::move(value), ParamKind::Binary);
    // Finds the entry that set just stored, new or replaced, to attach the charset. name was
    // passed to set by copy, so it is still valid here.
    for (auto& p : params_)
        if (sameName(p.first, name)) p.second.charset = std::move(charset);
    return *this;
}

// The pointer points into params_, and a later set that appends a name can invalidate it.
const Param* Params::find(std::string_view name) const {
    for (const auto& p : params_)
        if (sameName(p.first, name)) return &p.second;
    return nullptr;
}

// Accepts one optional sign followed by at least one digit. "", "-" and "1.5" fail. Length is not
// limited, so "99999999999999999999" passes.
bool isIntegerText(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

namespace {

// Any byte of 0x80 or above counts, so UTF-8 letters can be part of a parameter name.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Copies the library's field description into owned strings, so a FieldInfo stays valid after the
// MYSQL_RES is freed.
FieldInfo toFieldInfo(const MYSQL_FIELD& f) {
    FieldInfo fi;
    fi.name.assign(f.name ? f.name : "", f.name_length);
    fi.orgName.assign(f.org_name ? f.org_name : "", f.org_name_length);
    fi.table.assign(f.table ? f.table : "", f.table_length);
    fi.orgTable.assign(f.org_table ? f.org_table : "", f.org_table_length);
    fi.database.assign(f.db ? f.db : "", f.db_length);
    fi.type = static_cast<int>(f.type);
    fi.flags = f.flags;
    fi.charsetNr = f.charsetnr;
    fi.length = f.length;
    fi.decimals = f.decimals;
    return fi;
}

std::vector<FieldInfo> fieldsOf(MYSQL_RES* res) {
    std::vector<FieldInfo> out;
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* f = mysql_fetch_fields(res);
    out.reserve(n);
    for (unsigned i = 0; i < n; ++i) out.push_back(toFieldInfo(f[i]));
    return out;
}

}  // namespace

// Scans the SQL once. Quoted spans and comments are copied unchanged, so a ":name" inside them is
// never replaced. Each ":name" outside them is replaced by its parameter's value in SQL form.
std::string Connection::bindParams(std::string_view sql, const Params& params) const {
    std::string out;
    out.reserve(sql.size() + 64);
    size_t i = 0, n = sql.size();
    while (i < n) {
        char c = sql[i];
        // In '...' and "..." a backslash skips the next byte, while in `...` it is plain. A
        // doubled delimiter ('' or ``) stays inside the span.
        if (c == '\'' || c == '"' || c == '`') {
            size_t j = i + 1;
            while (j < n) {
                if (sql[j] == '\\' && c != '`' && j + 1 < n) { j += 2; continue; }
                if (sql[j] == c) {
                    if (j + 1 < n && sql[j + 1] == c) { j += 2; continue; }
                    break;
                }
                ++j;
            }
            // Steps past the closing delimiter. An unterminated span is copied up to the end of
            // the text.
            j = j < n ? j + 1 : n;
            out.append(sql.substr(i, j - i));
            i = j;
            continue;
        }
        // "# ..." and "-- ..." (two dashes and a blank or control character) run to the line end.
        const bool dashComment = c == '-' && i + 1 < n && sql[i + 1] == '-' &&
                                 (i + 2 >= n || static_cast<unsigned char>(sql[i + 2]) <= ' ');
        if (c == '#' || dashComment) {
            size_t j = sql.find('\n', i);
            j = j == std::string_view::npos ? n : j;
            out.append(sql.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            size_t j = sql.find("*/", i + 2);
            j = j == std::string_view::npos ? n : j + 2;
            out.append(sql.substr(i, j - i));
            i = j;
            continue;
        }
        // A colon right after a colon does not start a marker, so "x::y" is copied as it is.
        // Digits are name characters, so ":30" outside quotes is a marker.
        if (c == ':' && i + 1 < n && isNameChar(sql[i + 1]) && (i == 0 || sql[i - 1] != ':')) {
            size_t j = i + 1;
            while (j < n && isNameChar(sql[j])) ++j;
            std::string_view name = sql.substr(i + 1, j - i - 1);
            // The longest parameter name that the marker starts with.
            const Param* best = nullptr;
            size_t bestLen = 0;
            for (const auto& [pname, p] : params.items()) {
                // Keeps the longest parameter name that is a prefix of the marker. Only an exact
                // match is accepted below: with a parameter "id", the marker ":idx" gives bestLen
                // 2 against 3 and throws.
                if (pname.size() > name.size() || pname.size() <= bestLen) continue;
                if (!sameName(name.substr(0, pname.size()), pname)) continue;
                best = &p;
                bestLen = pname.size();
            }
            if (!best || bestLen != name.size())
                throw Error(kErrParameter, "HY000", "Parameter '" + std::string(name) + "' not found");
            if (!best->value) {
                out += "NULL";
            } else if (best->kind == ParamKind::Integer) {
                // Integer values are checked again before being inlined unquoted, so text such as
                // "1 OR 1" is refused.
                if (!isIntegerText(*best->value))
                    throw Error(kErrParameter, "HY000",
                                "Parameter '" + std::string(name) + "' is not an integer");
                out += *best->value;
            } else if (best->kind == ParamKind::Binary) {
                // The charset is spliced into the SQL as an introducer (for example _utf8mb4
                // X'...'), so only lower-case letters, digits and underscore are accepted in it.
                if (!best->charset.empty()) {
                    for (char ch : best->charset)
                        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'))
                            throw Error(kErrParameter, "HY000", "Parameter '" + std::string(name) + "' has a bad character set");
                    out += "_" + best->charset + " ";
                }
                out += "X'";
                appendHex(out, *best->value);
                out += '\'';
            } else {
                // Any other kind becomes a quoted literal escaped by the connection, using the
                // link's escaping when it is open.
                out += literal(toView(best->value));
            }
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// ---------------------------------------------------------------- call watch

int64_t CallWatch::nowMs() {
    using namespace std::chrono;
    // The +1 keeps the value above zero, because a since_ of 0 means that no call is waiting.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

int64_t CallWatch::waitingMs() const {
    const int64_t since = since_.load(std::memory_order_acquire);
    // Returns 0 when no call is waiting and at least 1 while one is, even within the first
    // millisecond.
    return since ? std::max<int64_t>(nowMs() - since, 1) : 0;
}

std::string CallWatch::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

// Takes the same mutex as killQuery and shutdownLink, so they never see an fd from one link paired
// with the thread id of another.
void CallWatch::opened(int fd, unsigned long threadId, const ConnectionParams& params) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    threadId_ = threadId;
    params_ = params;
    address_ = params.host + ":" + std::to_string(params.port);
}

// Clearing the fd and the thread id makes killQuery return an empty function and makes
// shutdownLink do nothing from now on.
void CallWatch::closing() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    threadId_ = 0;
}

// Copies the link's parameters and server thread id under the lock. It returns a function that
// opens a second connection with the given timeouts and no keep-alive, and sends KILL QUERY for
// that id. The function returns false on any exception. With no open link the result is an empty
// std::function.
std::function<bool()> CallWatch::killQuery(unsigned timeoutSeconds) const {
    ConnectionParams p;
    unsigned long id = 0;
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0 || threadId_ == 0) return {};
        p = params_;
        id = threadId_;
    }
    p.connectTimeoutSeconds = timeoutSeconds;
    p.readTimeoutSeconds = timeoutSeconds;
    p.writeTimeoutSeconds = timeoutSeconds;
    p.keepAliveIdleSeconds = 0;
    return [p = std::move(p), id] {
        try {
            Connection killer(p);
            killer.open();
            killer.execute("KILL QUERY " + std::to_string(id));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
}

// Shutting the socket in both directions makes a blocked read or write on the link fail at once.
// Holding the lock keeps close() from clearing the fd while this runs.
void CallWatch::shutdownLink() const {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

CallScope::CallScope(CallWatch& w) : w_(w) {
    // Scopes nest (execute opens one and then run opens another). Only the outermost scope counts
    // a call and stamps the start time, so waitingMs measures the whole outer call.
    if (w_.depth_++ == 0) {
        w_.calls_.fetch_add(1, std::memory_order_acq_rel);
        w_.since_.store(CallWatch::nowMs(), std::memory_order_release);
    }
}

CallScope::~CallScope() {
    // Only the outermost scope clears since_, which marks the watch idle again.
    if (--w_.depth_ == 0) w_.since_.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------- connection

Connection::Connection() { libraryInit(); }
Connection::Connection(ConnectionParams params) : params_(std::move(params)) { libraryInit(); }
// The destructor closes any open link, which also clears the watch's socket and thread id.
Connection::~Connection() { close(); }

// A missing option and an option set to "" both give an empty string.
std::string Connection::option(const std::string& name) const {
    for (const auto& [k, v] : params_.options)
        if (sameName(k, name)) return v;
    return {};
}

// Only lost-link errors get the server's role and address attached. An empty host gives an empty
// address.
Error Connection::named(Error e) const {
    if (e.lostLink()) e.setServer(params_.role, params_.host.empty() ? std::string() : address());
    return e;
}

void Connection::markLost(const std::string& why) const {
    // The first reason is kept, so the message names the failure that lost the link and not a
    // later one.
    if (!lost_) lostReason_ = why;
    lost_ = true;
}

void Connection::raiseNotConnected() const {
    throw named(Error(kErrNotConnected, "08003",
                      mysql_ && lost_ ? "not connected since the link was lost (" + lostReason_ + ")"
                                      : std::string("Not connected")));
}

// The order of checks matters. A closed or lost link is reported first. Next comes a user stop, so
// a call that failed because of the stop reports the stop and not the library's error. Only then
// comes the library's own error.
void Connection::raise() const {
    if (!mysql_ || lost_) raiseNotConnected();
    raiseStopped();
    unsigned code = mysql_errno(mysql_);
    const char* state = mysql_sqlstate(mysql_);
    const char* msg = mysql_error(mysql_);
    Error e(static_cast<int>(code), state ? state : "HY000", msg && *msg ? msg : "Unknown MySQL error");
    // After a link error the connection is unusable: later calls fail at once instead of
    // waiting on the link again.
    if (e.linkError()) markLost(e.reason());
    throw named(std::move(e));
}

void Connection::raiseStopped() const {
    if (!watch_->stopping()) return;
    // After a stop the connection counts as lost, so a half-finished exchange is not reused.
    lost_ = true;
    throw Error(kErrStopped, "HY000", "Stopped by the user");
}

void Connection::requireOpen() const {
    if (!mysql_ || lost_) raiseNotConnected();
}

void Connection::open() {
    // Reopening drops any previous handle first, and that also resets lost_ and rawResults_.
    close();
    libraryInit();
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw Error(CR_OUT_OF_MEMORY, "HY001", "MySQL client out of memory");
    unsigned timeout = params_.connectTimeoutSeconds;
    // The connect timeout is always set, while read and write timeouts are set only when nonzero
    // and otherwise left at the library's default.
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (params_.readTimeoutSeconds) {
        unsigned t = params_.readTimeoutSeconds;
        mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
    }
    if (params_.writeTimeoutSeconds) {
        unsigned t = params_.writeTimeoutSeconds;
        mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
    }
    unsigned long maxPacket = params_.maxAllowedPacket;
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
    // TCP is forced, and LOAD DATA LOCAL is turned off for this link.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    unsigned localInfile = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);

    const bool unicode = sameName(option(kOptUseUnicode), "True");
    // With "USE UNICODE" set to True the charset option is ignored, so utf8mb4 is used.
    const std::string named = unicode ? std::string() : option(kOptCharset);
    // Statements (and names) travel as utf8mb4 unless a set is named; without "USE UNICODE" the
    // results are then left unconverted below.
    const std::string charset = named.empty() ? "utf8mb4" : named;
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());

    const char* db = params_.database.empty() ? nullptr : params_.database.c_str();
    // The connect counts as a waiting call, so it shows in waitingMs and can be stopped through
    // the watch.
    CallScope waiting(*watch_);
    if (!connectStoppable(m, db)) {
        // The error is read before mysql_close frees the handle. A stop inside connectStoppable
        // has already closed the handle and thrown.
        unsigned code = mysql_errno(m);
        std::string state = mysql_sqlstate(m);
        std::string msg = mysql_error(m);
        mysql_close(m);
        // The local string named hides the member function here, so this-> is needed.
        throw this->named(Error(static_cast<int>(code), state, msg));
    }
    // The per-link caches and flags are reset only after a successful connect.
    mysql_ = m;
    lost_ = false;
    lostReason_.clear();
    rawResults_ = false;
    serverMaxPacket_ = 0;
    collationSets_.clear();
    setKeepAlive();
    // The watch learns the socket and thread id only now, so killQuery and shutdownLink cannot
    // reach a link that is still connecting.
    watch_->opened(static_cast<int>(mysql_get_socket(m)), mysql_thread_id(m), params_);
    try {
        // The handshake's set is not trusted: a server may have ignored it.
        if (mysql_set_character_set(m, charset.c_str()) != 0) raise();
        // Results are left unconverted only when neither "USE UNICODE" nor a charset option was
        // given.
        if (!unicode && named.empty()) {
            run("SET character_set_results = NULL");
            rawResults_ = true;
        }
    } catch (...) {
        // Any failure after connecting closes the link again, so open() leaves the connection
        // either fully set up or closed.
        close();
        throw;
    }
}

// The connect runs in the client library's non-blocking mode, its waits in short slices, so that
// a command stopped while its server has not answered yet ends at once instead of after the
// connect timeout. The link then works as any other (blocking calls with their timeouts).
bool Connection::connectStoppable(st_mysql* m, const char* db) {
    mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
    MYSQL* ret = nullptr;
    int status = mysql_real_connect_start(&ret, m, params_.host.c_str(), params_.user.c_str(),
                                          params_.password.c_str(), db, params_.port, nullptr, 0);
    using Clock = std::chrono::steady_clock;
    // Each round waits for what the library asked for (socket read, write, exception, or its own
    // timeout) and then hands the events that happened back to mysql_real_connect_cont.
    while (status) {
        const bool timed = status & MYSQL_WAIT_TIMEOUT;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(timed ? mysql_get_timeout_value_ms(m) : 0);
        pollfd pfd{static_cast<int>(mysql_get_socket(m)), 0, 0};
        if (status & MYSQL_WAIT_READ) pfd.events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE) pfd.events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT) pfd.events |= POLLPRI;
        int ready = 0;
        for (;;) {
            if (watch_->stopping()) {
                mysql_close(m);
                throw Error(kErrStopped, "HY000", "Stopped by the user");
            }
            // Waits in slices of at most 50 ms, so a stop is noticed within about 50 ms even while
            // the server is silent.
            int slice = 50;
            if (timed) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                // When the library's deadline passes, MYSQL_WAIT_TIMEOUT is reported to it so that
                // it can fail or retry the step.
                if (left <= 0) {
                    ready = MYSQL_WAIT_TIMEOUT;
                    break;
                }
                slice = static_cast<int>(std::min<int64_t>(left, slice));
            }
            const int rc = ::poll(&pfd, 1, slice);
            // A poll error other than EINTR is passed on as an exception event; EINTR just starts
            // another slice.
            if (rc < 0 && errno != EINTR) {
                ready = MYSQL_WAIT_EXCEPT;
                break;
            }
            if (rc > 0) {
                // A hangup or error counts as both readable and writable, so the library sees the
                // failure on whichever it was waiting for.
                if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
                if (pfd.revents & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
                if (pfd.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
                // Only the events the library waits for, plus exceptions, are passed on. Other
                // events keep the loop polling.
                ready &= status | MYSQL_WAIT_EXCEPT;
                if (ready) break;
            }
        }
        status = mysql_real_connect_cont(&ret, m, ready);
    }
    return ret != nullptr;
}

// After idleSeconds of silence it sends probes every 10 s and gives up after 6, so a dead peer is
// noticed after about idle + 60 s (120 s for an idle of 60). An idle of 0 leaves keep-alive off.
void Connection::setKeepAlive() noexcept {
    if (!mysql_ || params_.keepAliveIdleSeconds == 0) return;
    int fd = static_cast<int>(mysql_get_socket(mysql_));
    if (fd < 0) return;
    int on = 1, idle = static_cast<int>(params_.keepAliveIdleSeconds), interval = 10, count = 6;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

unsigned long Connection::serverMaxAllowedPacket() {
    requireOpen();
    // Queried once per open link, since open() clears the cache. A missing, zero or unparsable
    // value falls back to 1 MiB.
    if (serverMaxPacket_ == 0) {
        DataPacket p = query("SELECT @@max_allowed_packet");
        ValueView v = p.rowCount() ? p.value(0, 0) : ValueView();
        unsigned long n = v ? std::strtoul(std::string(*v).c_str(), nullptr, 10) : 0;
        serverMaxPacket_ = n ? n : 1024 * 1024;
    }
    return serverMaxPacket_;
}

std::string Connection::charsetOfCollation(unsigned collation) {
    requireOpen();
    if (collation == kCharsetBinary) return "binary";
    // The map is loaded once per open link from information_schema. Rows with a NULL column are
    // skipped, and an id not listed gives an empty string.
    if (collationSets_.empty()) {
        DataPacket p = query("SELECT ID, CHARACTER_SET_NAME FROM information_schema.COLLATIONS");
        for (size_t r = 0; r < p.rowCount(); ++r) {
            ValueView id = p.value(r, 0), set = p.value(r, 1);
            if (id && set) collationSets_[static_cast<unsigned>(std::strtoul(std::string(*id).c_str(), nullptr, 10))] = *set;
        }
        collationSets_[kCharsetBinary] = "binary";
    }
    auto it = collationSets_.find(collation);
    return it == collationSets_.end() ? std::string() : it->second;
}

void Connection::close() noexcept {
    if (mysql_) {
        // The watch forgets the socket before it is closed, so shutdownLink cannot act on a closed
        // descriptor or a reused one.
        watch_->closing();
        mysql_close(mysql_);
        mysql_ = nullptr;
    }
    // Resetting lost_ makes later calls report plain "Not connected" instead of the lost-link
    // reason.
    lost_ = false;
    rawResults_ = false;
}

// Only sends the statement. The caller must read its results (as execute and query do) before the
// link accepts another command.
void Connection::run(std::string_view sql) {
    requireOpen();
    CallScope waiting(*watch_);
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) raise();
}

uint64_t Connection::execute(std::string_view sql) {
    CallScope waiting(*watch_);
    run(sql);
    uint64_t affected = 0;
    // Walks every result of a multi-statement text, freeing any rows. The count returned is the
    // affected rows of the last statement that produced no rows. mysql_next_result gives 0 for
    // more results, -1 at the end and a positive value on error.
    for (;;) {
        MYSQL_RES* res = mysql_store_result(mysql_);
        if (res) {
            mysql_free_result(res);
        } else if (mysql_field_count(mysql_) != 0) {
            raise();
        } else {
            affected = mysql_affected_rows(mysql_);
        }
        int more = mysql_next_result(mysql_);
        if (more > 0) raise();
        if (more < 0) break;
    }
    return affected;
}

uint64_t Connection::execute(std::string_view sql, const Params& params) {
    return execute(bindParams(sql, params));
}

// Reads only the statement's first result, through readResult.
DataPacket Connection::query(std::string_view sql) {
    CallScope waiting(*watch_);
    run(sql);
    return readResult();
}

// send and receive split one query into two steps. Nothing else may go over the link between them.
void Connection::send(std::string_view sql) {
    requireOpen();
    CallScope waiting(*watch_);
    if (mysql_send_query(mysql_, sql.data(), sql.size()) != 0) raise();
}

DataPacket Connection::receive() {
    requireOpen();
    CallScope waiting(*watch_);
    if (mysql_read_query_result(mysql_) != 0) raise();
    return readResult();
}

// Rows are fetched from the server only as next() asks for them. The link stays busy until the
// StreamingResult is released or has read every row.
StreamingResult Connection::receiveStreaming() {
    requireOpen();
    CallScope waiting(*watch_);
    if (mysql_read_query_result(mysql_) != 0) raise();
    MYSQL_RES* res = mysql_use_result(mysql_);
    if (!res && mysql_field_count(mysql_) != 0) raise();
    return StreamingResult(this, res);
}

DataPacket Connection::readResult() {
    // Unbuffered, so rows come straight off the link. A statement without result columns gives an
    // empty DataPacket, and one with columns but no result handle is an error.
    MYSQL_RES* res = mysql_use_result(mysql_);
    if (!res) {
        if (mysql_field_count(mysql_) != 0) raise();
        return DataPacket();
    }
    DataPacket packet(fieldsOf(res));
    try {
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            unsigned long* lengths = mysql_fetch_lengths(res);
            packet.appendRow(row, lengths);
        }
        // mysql_fetch_row returns null both at the end and on failure, so the error number tells
        // the two apart. The result is freed on every path.
        if (mysql_errno(mysql_) != 0) raise();
    } catch (...) {
        mysql_free_result(res);
        throw;
    }
    mysql_free_result(res);
    return packet;
}

DataPacket Connection::query(std::string_view sql, const Params& params) {
    return query(bindParams(sql, params));
}

StreamingResult Connection::openStreaming(std::string_view sql) {
    CallScope waiting(*watch_);
    run(sql);
    MYSQL_RES* res = mysql_use_result(mysql_);
    if (!res && mysql_field_count(mysql_) != 0) raise();
    return StreamingResult(this, res);
}

PreparedStatement Connection::prepare(std::string_view sql) {
    requireOpen();
    CallScope waiting(*watch_);
    // Errors from prepare live on the statement handle, not the connection, so they are read from
    // it before the handle is closed.
    MYSQL_STMT* st = mysql_stmt_init(mysql_);
    if (!st) raise();
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
        Error e(static_cast<int>(mysql_stmt_errno(st)), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
        if (e.linkError()) markLost(e.reason());
        mysql_stmt_close(st);
        throw named(std::move(e));
    }
    return PreparedStatement(this, st);
}

std::string Connection::escape(std::string_view bytes) const {
    // Without a link it falls back to escapeString in its default mode. With a link the library
    // escapes for the link's charset, and 2n+1 bytes is the size its output can reach.
    if (!mysql_) return escapeString(bytes);
    std::string out(bytes.size() * 2 + 1, '\0');
    unsigned long n = mysql_real_escape_string(mysql_, out.data(), bytes.data(), bytes.size());
    out.resize(n);
    return out;
}

std::string Connection::literal(ValueView value) const {
    if (!value) return "NULL";
    return "'" + escape(*value) + "'";
}

uint64_t Connection::affectedRows() const { requireOpen(); return mysql_affected_rows(mysql_); }
uint64_t Connection::lastInsertId() const { requireOpen(); return mysql_insert_id(mysql_); }
unsigned Connection::warningCount() const { requireOpen(); return mysql_warning_count(mysql_); }
std::string Connection::info() const {
    requireOpen();
    const char* s = mysql_info(mysql_);
    return s ? s : "";
}
std::string Connection::serverVersion() const { requireOpen(); return mysql_get_server_info(mysql_); }
unsigned long Connection::serverVersionNumber() const { requireOpen(); return mysql_get_server_version(mysql_); }
// The server version number is major*10000 + minor*100 + patch, so 80036 gives 8 and 100611 gives
// 10.
int Connection::serverMajorVersion() const { return static_cast<int>(serverVersionNumber() / 10000); }
std::string Connection::clientVersion() { return mysql_get_client_info(); }
std::string Connection::characterSetName() const { requireOpen(); return mysql_character_set_name(mysql_); }
bool Connection::noBackslashEscapes() const {
    requireOpen();
    // Reads the status flags of the server's last reply.
    return (mysql_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

// BIT, binary-flagged, binary-charset and geometry columns bind as raw binary. Numeric, temporal
// and other non-text columns keep the default form. Text columns with a known charset bind as
// binary wrapped in CONVERT, for example "CONVERT(? USING latin1)", so the bytes are read in the
// column's set and not the link's. The set name is spliced into SQL, so only [a-z0-9_] names
// qualify; others use the link's set.
ValueForm valueFormFor(Connection& conn, const FieldInfo& field) {
    ValueForm form;
    if (field.isBit()) {
        form.kind = BindKind::Binary;
        return form;
    }
    if (field.isNumeric() || field.isTemporal() || !(field.isString() || field.isBlob())) return form;
    if (field.isBinary() || field.charsetNr == kCharsetBinary || field.type == kTypeGeometry) {
        form.kind = BindKind::Binary;
        return form;
    }
    std::string set = conn.charsetOfCollation(field.charsetNr);
    bool plain = !set.empty();
    for (char c : set) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!plain || set == "binary") return form;  // unknown: the link's own set
    form.kind = BindKind::Binary;
    form.placeholder = "CONVERT(? USING " + set + ")";
    return form;
}

// ---------------------------------------------------------------- streaming

StreamingResult::StreamingResult(Connection* conn, st_mysql_res* res) : conn_(conn), res_(res) {
    // The field list is copied once, so every next() can size its row without asking the library
    // again.
    if (res_) fields_ = fieldsOf(res_);
}

StreamingResult::StreamingResult(StreamingResult&& o) noexcept
    : conn_(o.conn_), res_(o.res_), fields_(std::move(o.fields_)), rows_(o.rows_) {
    // Clearing the source's handle leaves only one object to free the result.
    o.res_ = nullptr;
}

StreamingResult& StreamingResult::operator=(StreamingResult&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = o.conn_;
        res_ = o.res_;
        fields_ = std::move(o.fields_);
        rows_ = o.rows_;
        o.res_ = nullptr;
    }
    return *this;
}

StreamingResult::~StreamingResult() { release(); }

void StreamingResult::release() noexcept {
    if (res_) {
        // Freeing an unbuffered result reads from the server, so the free counts as a waiting call
        // and can be stopped.
        CallScope waiting(*conn_->watch_);
        mysql_free_result(res_);  // reads and drops the rest of the rows
        res_ = nullptr;
    }
}

bool StreamingResult::next(std::vector<ValueView>& row) {
    if (!res_) return false;
    CallScope waiting(*conn_->watch_);
    // The views filled in below point into the library's row buffer and are valid only until the
    // next fetch or release.
    MYSQL_ROW r = mysql_fetch_row(res_);
    if (!r) {
        bool failed = conn_->handle() && mysql_errno(conn_->handle()) != 0;
        if (failed) {
            Error e(static_cast<int>(mysql_errno(conn_->handle())), mysql_sqlstate(conn_->handle()),
                    mysql_error(conn_->handle()));
            if (e.linkError()) conn_->markLost(e.reason());
            // The result is freed before throwing, and a user stop takes precedence over the
            // library's error.
            release();
            conn_->raiseStopped();
            throw conn_->named(std::move(e));
        }
        // After the last row the result is released, so later calls return false without touching
        // the link.
        release();
        return false;
    }
    unsigned long* len = mysql_fetch_lengths(res_);
    row.resize(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i)
        row[i] = r[i] ? ValueView(std::string_view(r[i], len[i])) : ValueView();
    ++rows_;
    return true;
}

// ---------------------------------------------------------------- prepared statements

PreparedStatement::PreparedStatement(Connection* conn, st_mysql_stmt* stmt) : conn_(conn), stmt_(stmt) {
    // One value slot, one reference slot and one kind per placeholder; every kind starts as Text.
    paramCount_ = mysql_stmt_param_count(stmt_);
    values_.resize(paramCount_);
    refs_.resize(paramCount_);
    kinds_.resize(paramCount_, BindKind::Text);
}

PreparedStatement::PreparedStatement(PreparedStatement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), needsReset_(o.needsReset_), paramCount_(o.paramCount_), values_(std::move(o.values_)),
      refs_(std::move(o.refs_)), kinds_(std::move(o.kinds_)), matched_(o.matched_) {
    o.stmt_ = nullptr;
}

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& o) noexcept {
    if (this != &o) {
        // Any statement this object already holds is closed before the other one's is taken over.
        if (stmt_) mysql_stmt_close(stmt_);
        conn_ = o.conn_;
        stmt_ = o.stmt_;
        needsReset_ = o.needsReset_;
        paramCount_ = o.paramCount_;
        values_ = std::move(o.values_);
        refs_ = std::move(o.refs_);
        kinds_ = std::move(o.kinds_);
        matched_ = o.matched_;
        o.stmt_ = nullptr;
    }
    return *this;
}

PreparedStatement::~PreparedStatement() {
    if (stmt_) mysql_stmt_close(stmt_);
}

void PreparedStatement::fail() {
    // Marks the statement for a reset before the next execution, then reports a user stop in
    // preference to the statement's own error.
    needsReset_ = true;
    conn_->raiseStopped();
    Error e(static_cast<int>(mysql_stmt_errno(stmt_)), mysql_stmt_sqlstate(stmt_), mysql_stmt_error(stmt_));
    if (e.linkError()) conn_->markLost(e.reason());
    throw conn_->named(std::move(e));
}

void PreparedStatement::bind(size_t index, ValueView value, BindKind kind) {
    if (index >= paramCount_) throw Error(kErrParameter, "HY000", "Parameter index out of range");
    values_[index] = toValue(value);
    refs_[index].reset();
    kinds_[index] = kind;
}

// Keeps only a view of the bytes, so the caller's buffer must stay alive until execute().
void PreparedStatement::bindRef(size_t index, std::string_view bytes, BindKind kind) {
    if (index >= paramCount_) throw Error(kErrParameter, "HY000", "Parameter index out of range");
    values_[index].reset();
    refs_[index] = bytes;
    kinds_[index] = kind;
}

uint64_t PreparedStatement::execute() {
    if (!stmt_) throw Error(kErrState, "HY000", "Statement is closed");
    if (!conn_->connected()) conn_->raiseNotConnected();
    CallScope waiting(*conn_->watch_);
    if (needsReset_) {
        // A failed execution leaves its long data (and the server's error about it) with the
        // statement until it is reset.
        if (mysql_stmt_reset(stmt_)) fail();
        needsReset_ = false;
    }
    // One execution packet must stay within the server's max_allowed_packet: values travel
    // inline while they fit, the rest as long data in chunks that fit too.
    const unsigned long serverMax = conn_->serverMaxAllowedPacket();
    // Budget example: serverMax 1 MiB (1048576) with 3 parameters gives an overhead of 1024 + 48 =
    // 1072 and an inline budget of 1047504. When serverMax is at most twice the overhead, half of
    // serverMax is used instead.
    const size_t overhead = 1024 + 16 * paramCount_;
    size_t inlineBudget = serverMax > overhead * 2 ? serverMax - overhead : serverMax / 2;
    const size_t chunk = std::max<size_t>(std::min<size_t>(kChunkSize, serverMax / 2), 1);
    std::vector<MYSQL_BIND> binds(paramCount_);
    std::vector<unsigned long> lengths(paramCount_);
    std::vector<char> asLongData(paramCount_, 0);
    std::vector<ValueView> values(paramCount_);
    // A referenced buffer takes precedence over an owned value in the same slot.
    for (size_t i = 0; i < paramCount_; ++i) values[i] = refs_[i] ? refs_[i] : toView(values_[i]);
    std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
    for (size_t i = 0; i < paramCount_; ++i) {
        MYSQL_BIND& b = binds[i];
        if (!values[i]) {
            b.buffer_type = MYSQL_TYPE_NULL;
            continue;
        }
        b.buffer_type = kinds_[i] == BindKind::Binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        size_t n = values[i]->size();
        // Each inline value uses its size plus 9 bytes of the budget, first come first served.
        // With a budget of 100, values of 60 and 50 bytes put the first inline (31 left) and send
        // the second as long data. Empty values always go inline.
        if (n > 0 && (n > chunk || n + 9 > inlineBudget)) {
            asLongData[i] = 1;
            b.buffer = nullptr;  // sent below with mysql_stmt_send_long_data
            lengths[i] = 0;
        } else {
            inlineBudget -= n + 9;
            b.buffer = const_cast<char*>(values[i]->data());
            lengths[i] = n;
        }
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
    }
    if (paramCount_ && mysql_stmt_bind_param(stmt_, binds.data())) fail();
    for (size_t i = 0; i < paramCount_; ++i) {
        if (!asLongData[i]) continue;
        const std::string_view v = *values[i];
        if (v.empty()) continue;
        for (size_t off = 0; off < v.size(); off += chunk) {
            size_t n = std::min(chunk, v.size() - off);
            if (mysql_stmt_send_long_data(stmt_, static_cast<unsigned>(i), v.data() + off, n)) fail();
        }
    }
    if (mysql_stmt_execute(stmt_)) fail();
    // Any rows the statement returns are fetched and dropped, so the link is free for the next
    // command.
    if (mysql_stmt_field_count(stmt_) > 0) {
        mysql_stmt_store_result(stmt_);
        mysql_stmt_free_result(stmt_);
    }
    uint64_t affected = mysql_stmt_affected_rows(stmt_);
    matched_ = affected;
    // For an UPDATE, mysql_info reports "Rows matched: N" (13 characters before N). An UPDATE that
    // matches 3 rows but changes none returns 0 while matched_ is 3. Without that text, matched_
    // equals affected.
    if (const char* info = mysql_info(conn_->handle())) {
        if (const char* p = std::strstr(info, "Rows matched:")) matched_ = std::strtoull(p + 13, nullptr, 10);
    }
    return affected;
}

// A moved-from statement has no handle and reports 0.
uint64_t PreparedStatement::lastInsertId() const { return stmt_ ? mysql_stmt_insert_id(stmt_) : 0; }

}  // namespace db
