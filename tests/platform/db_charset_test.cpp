// Byte-exactness across servers and character-set modes: Thai text in a tis620 column and a blob
// of all 256 byte values, read with this layer from one server and written back with the
// provider to another, compared by the server itself (HEX()).
#include "platform/db/connection.h"
#include "platform/db/dataset.h"
#include "tests/platform/db_testutil.h"

#include <gtest/gtest.h>

namespace {

using orvtest::ServerAddress;

struct Route {
    const char* name;
    ServerAddress (*from)();
    ServerAddress (*to)();
};

const Route kRoutes[] = {
    {"default_to_default", orvtest::sourceServer, orvtest::destServer},
    {"default_to_tis620", orvtest::sourceServer, orvtest::tisServer},
    {"tis620_to_default", orvtest::tisServer, orvtest::sourceServer},
    {"tis620_to_tis620", orvtest::tisServer, orvtest::tisServer},
};

const char* kTable =
    "CREATE TABLE t (id INT PRIMARY KEY, thai VARCHAR(40) CHARACTER SET tis620, "
    "note TEXT CHARACTER SET tis620, b BLOB, vb VARBINARY(300)) ";

TEST(DbCharset, ThaiTextAndAllBytesSurviveEveryRouteAndMode) {
    for (const Route& route : kRoutes) {
        for (bool unicode : {false, true}) {
            SCOPED_TRACE(std::string(route.name) + (unicode ? " unicode" : " plain"));
            ServerAddress from = route.from(), to = route.to();
            ORV_REQUIRE_SERVER(from);
            ORV_REQUIRE_SERVER(to);
            std::string dbFrom = orvtest::createDatabase(from, "dbcs_from");
            std::string dbTo = orvtest::createDatabase(to, "dbcs_to");
            const std::string thai = dbtest::hex(dbtest::thaiTis620());
            const std::string bytes = dbtest::hex(dbtest::allBytes());
            orvtest::mariadb(from, std::string(kTable) + "; INSERT INTO t VALUES (1, X'" + thai + "', X'" + thai +
                                       "', X'" + bytes + "', X'" + bytes + "');", dbFrom);
            orvtest::mariadb(to, kTable, dbTo);

            db::Connection src(dbtest::paramsFor(from, dbFrom, unicode));
            db::Connection dst(dbtest::paramsFor(to, dbTo, unicode));
            src.open();
            dst.open();
            db::ClientDataSet in(src.query("select * from t"));
            ASSERT_EQ(in.recordCount(), 1u);
            EXPECT_EQ(*in.value("b"), dbtest::allBytes());
            if (!unicode && from.name != "tis620") EXPECT_EQ(*in.value("thai"), dbtest::thaiTis620());
            db::ClientDataSet out(dst.query("select * from t limit 0"));
            out.append();
            for (size_t i = 0; i < in.fieldCount(); ++i) out.setValue(in.fields()[i].name, db::toValue(in.value(i)));
            out.post();
            db::Provider provider(dst);
            db::ApplyResult r = provider.applyUpdates(out.delta(), "select * from t limit 0", db::UpdateMode::WhereKeyOnly);
            ASSERT_EQ(r.errorCount, 0) << (r.outcomes.empty() ? "" : r.outcomes[0].message);

            auto check = orvtest::mariadb(to, "SELECT HEX(thai), HEX(note), HEX(b), HEX(vb) FROM t", dbTo);
            EXPECT_EQ(check.out, thai + "\t" + thai + "\t" + bytes + "\t" + bytes + "\n");
            orvtest::dropDatabase(from, dbFrom);
            orvtest::dropDatabase(to, dbTo);
        }
    }
}

// Without "USE UNICODE" no SET NAMES is sent: the session keeps what the handshake gave.
TEST(DbCharset, PlainConnectionSendsNoSetNamesAndUnicodeMeansUtf8mb4) {
    ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    db::Connection plain(dbtest::paramsFor(s));
    plain.open();
    db::DataPacket p = plain.query("select @@character_set_client, @@character_set_results");
    EXPECT_EQ(*p.value(0, 0), "binary");
    db::Connection uni(dbtest::paramsFor(s, {}, true));
    uni.open();
    db::DataPacket u = uni.query("select @@character_set_client, @@character_set_connection, @@character_set_results");
    EXPECT_EQ(*u.value(0, 0), "utf8mb4");
    EXPECT_EQ(*u.value(0, 1), "utf8mb4");
    EXPECT_EQ(*u.value(0, 2), "utf8mb4");
    // A 4-byte character survives a utf8mb4 connection.
    db::DataPacket e = uni.query("select hex(convert(_utf8mb4 X'F09F9880' using utf8mb4)), X'F09F9880'");
    EXPECT_EQ(*e.value(0, 1), "\xF0\x9F\x98\x80");
}

}  // namespace
