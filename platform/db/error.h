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
    // The message text alone (what() gives the same).
    std::string message() const { return what(); }
    bool linkError() const noexcept { return isLinkError(code_); }

private:
    int code_;
    std::string sqlState_;
};

}  // namespace db
