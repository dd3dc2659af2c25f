// Connection parameters for the test servers, for tests that link the data-access layer.
#pragma once

#include "platform/db/connection.h"
#include "tests/support/testenv.h"

#include <string>

namespace orvtest {

// `unicode` ticks "USE UNICODE" (the options "MySQL.Charset" = "utf8", "MySQL.UseUnicode" = "True").
inline db::ConnectionParams paramsFor(const ServerAddress& s, const std::string& database = {},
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

}  // namespace orvtest
