// Helpers of the data-access tests: connections to the test servers.
#pragma once

#include "platform/db/connection.h"
#include "tests/support/testenv.h"

#include <string>

namespace dbtest {

inline db::ConnectionParams paramsFor(const orvtest::ServerAddress& s, const std::string& database = {},
                                      bool unicode = false) {
    db::ConnectionParams p;
    p.host = s.host;
    p.port = s.port;
    p.user = s.user;
    p.password = s.password;
    p.database = database;
    if (unicode) {
        p.options[db::kOptCharset] = "utf8";
        p.options[db::kOptUseUnicode] = "True";
    }
    return p;
}

inline std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string allBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

// "ภาษาไทย ทดสอบ" in TIS-620.
inline std::string thaiTis620() {
    return std::string("\xC0\xD2\xC9\xD2\xE4\xB7\xC2\x20\xB7\xB4\xCA\xCD\xBA");
}

}  // namespace dbtest
