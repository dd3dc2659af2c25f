// Errors of the data-access layer: the server's (or the client library's) error number,
// SQLSTATE and message travel together.
#pragma once

#include <stdexcept>
#include <string>

namespace db {

// Error numbers used by this layer for failures that are not the server's nor Connector/C's.
enum ClientErrorCode : int {
    kErrNotConnected = 9001,      // a statement on a closed connection
    kErrParameter = 9002,         // a :name parameter without a value, or a bad index
    kErrNotEditing = 9003,        // "Dataset not in edit or insert mode"
    kErrConversion = 9004,        // a value the destination field type cannot take
    kErrNoField = 9005,           // a field name that the dataset does not have
    kErrRecordNotFound = 9006,    // an UPDATE/DELETE of the change log that matched no row
    kErrNoKey = 9007,             // a key-only WHERE on a table without key fields
    kErrState = 9008,             // a dataset call in a state that does not allow it
    kErrStopped = 9009,           // a call ended because the user stopped the command
};

// A failure of the link itself (the server gone away, the connection lost or killed, a read or
// write that timed out, a statement on a closed connection), as opposed to the server refusing
// one statement: the connection is unusable afterwards.
inline bool isLinkError(int code) noexcept {
    switch (code) {
        case 2006:  // server has gone away
        case 2013:  // lost connection during query (also a read or write timeout)
        case 2055:  // lost connection (extended)
        case 2002:  // cannot connect (socket)
        case 2003:  // cannot connect (TCP)
        case 1053:  // server shutdown in progress
        case 1152:  // aborted connection
        case 1927:  // connection killed
        case kErrNotConnected:
        case kErrStopped:  // the link is given up as a lost one would be
            return true;
        default:
            return false;
    }
}

class Error : public std::runtime_error {
public:
    Error(int code, std::string sqlState, const std::string& message)
        : std::runtime_error(message), code_(code), sqlState_(std::move(sqlState)) {}
    explicit Error(const std::string& message, int code = 0)
        : std::runtime_error(message), code_(code), sqlState_("HY000") {}

    // The server's error number (1045, 1062, ...), Connector/C's (2002, 2013, ...) or one of
    // ClientErrorCode; 0 when nothing better is known.
    int code() const noexcept { return code_; }
    // Five-character SQLSTATE ("23000", "HY000", ...).
    const std::string& sqlState() const noexcept { return sqlState_; }
    // The whole text (what() gives the same): for a lost link it names the server and the step.
    std::string message() const { return what(); }
    // The server's (or the client library's) own text alone.
    std::string reason() const { return std::runtime_error::what(); }
    bool linkError() const noexcept { return isLinkError(code_); }
    // A link that failed under a command, not one the user stopped.
    bool lostLink() const noexcept { return linkError() && code_ != kErrStopped; }

    // The server a lost link belongs to, as the user knows it: its role ("source",
    // "destination"; may be empty) and "host:port". Set by the connection that lost it.
    const std::string& role() const noexcept { return role_; }
    const std::string& address() const noexcept { return address_; }
    // What was being done when the link failed ("copying the table orv_hn_01"); "" when unsaid.
    const std::string& step() const noexcept { return step_; }
    bool named() const noexcept { return named_; }
    void setServer(std::string role, std::string address) {
        role_ = std::move(role);
        address_ = std::move(address);
        named_ = true;
        compose();
    }
    // The same error saying what was being done; an error that already says it, or that names
    // no server, is returned as it is.
    Error withStep(const std::string& step) const {
        Error e(*this);
        if (e.step_.empty() && e.named_) {
            e.step_ = step;
            e.compose();
        }
        return e;
    }

    // "The link to the destination server 127.0.0.2:3306 failed while copying the table
    // orv_hn_01: Lost connection to server during query"
    const char* what() const noexcept override { return text_.empty() ? std::runtime_error::what() : text_.c_str(); }

private:
    void compose() {
        text_ = "The link to the " + (role_.empty() ? std::string() : role_ + " ") + "server" +
                (address_.empty() ? std::string() : " " + address_) + " failed" +
                (step_.empty() ? std::string() : " while " + step_) + ": " + std::runtime_error::what();
    }
    int code_;
    std::string sqlState_;
    std::string role_, address_, step_, text_;
    bool named_ = false;
};

// Runs `body`; a lost link it raises without saying what was being done is raised again with
// `step` (the innermost step wins).
template <typename F>
decltype(auto) inStep(const std::string& step, F&& body) {
    try {
        return body();
    } catch (const Error& e) {
        if (e.lostLink() && e.step().empty() && e.named()) throw e.withStep(step);
        throw;
    }
}

}  // namespace db
