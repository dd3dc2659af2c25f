// Helpers of the data-access tests: connections to the test servers.
#pragma once

#include "platform/db/connection.h"
#include "tests/support/dbparams.h"
#include "tests/support/testenv.h"

#include <string>

namespace dbtest {

using orvtest::paramsFor;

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
