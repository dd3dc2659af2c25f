// Byte-exactness across servers and character-set modes: Thai text in a tis620 column and a blob
// of all 256 byte values, read with this layer from one server and written back with the
// provider to another, compared by the server itself (HEX()).
#include "platform/db/connection.h"
#include "platform/db/dataset.h"
#include "tests/platform/db_testutil.h"

#include <gtest/gtest.h>

namespace {

using orvtest::ServerAddress;

// One copy direction: `from` supplies the server that is read with the connection layer, `to` the
// server the provider writes to, and `name` labels the run in the trace.
struct Route {
    const char* name;
    ServerAddress (*from)();
    ServerAddress (*to)();
};

// Covers each pairing of the default and tis620 servers as source and destination. The last route
// reads and writes the same server, but under two databases created from different prefixes.
const Route kRoutes[] = {
    {"default_to_default", orvtest::sourceServer, orvtest::destServer},
    {"default_to_tis620", orvtest::sourceServer, orvtest::tisServer},
    {"tis620_to_default", orvtest::tisServer, orvtest::sourceServer},
    {"tis620_to_tis620", orvtest::tisServer, orvtest::tisServer},
};

// Two text kinds (VARCHAR, TEXT) in tis620 and two binary kinds (BLOB, VARBINARY) check each
// storage path. VARBINARY(300) is wide enough for the 256-byte value.
const char* kTable =
    "CREATE TABLE t (id INT PRIMARY KEY, thai VARCHAR(40) CHARACTER SET tis620, "
    "note TEXT CHARACTER SET tis620, b BLOB, vb VARBINARY(300)) ";

// Four routes times two modes gives eight runs, each with its own fresh pair of databases.
TEST(DbCharset, ThaiTextAndAllBytesSurviveEveryRouteAndMode) {
    for (const Route& route : kRoutes) {
        for (bool unicode : {false, true}) {
            SCOPED_TRACE(std::string(route.name) + (unicode ? " unicode" : " plain"));
            ServerAddress from = route.from(), to = route.to();
            ORV_REQUIRE_SERVER(from);
            ORV_REQUIRE_SERVER(to);
            std::string dbFrom = orvtest::createDatabase(from, "dbcs_from");
            std::string dbTo = orvtest::createDatabase(to, "dbcs_to");
            // Both values go in as X'..' hex literals, so the source rows hold exact bytes
            // whatever the client character set, and the same hex strings serve as the expected
            // HEX() output.
            const std::string thai = dbtest::hex(dbtest::thaiTis620());
            const std::string bytes = dbtest::hex(dbtest::allBytes());
            orvtest::mariadb(from, std::string(kTable) + "; INSERT INTO t VALUES (1, X'" + thai + "', X'" + thai +
                                       "', X'" + bytes + "', X'" + bytes + "');", dbFrom);
            // The destination gets only the empty table, so the single posted row is all that
            // applyUpdates writes.
            orvtest::mariadb(to, kTable, dbTo);

            db::Connection src(dbtest::paramsFor(from, dbFrom, unicode));
            db::Connection dst(dbtest::paramsFor(to, dbTo, unicode));
            src.open();
            dst.open();
            db::ClientDataSet in(src.query("select * from t"));
            ASSERT_EQ(in.recordCount(), 1u);
            // The blob must come back byte for byte in both modes.
            EXPECT_EQ(*in.value("b"), dbtest::allBytes());
            // Raw TIS-620 bytes are expected only in plain mode from a server whose name is not
            // "tis620"; in the other runs the Thai column is checked only by the HEX() comparison
            // at the end.
            if (!unicode && from.name != "tis620") EXPECT_EQ(*in.value("thai"), dbtest::thaiTis620());
            // `limit 0` yields the destination's field metadata with no rows, so the appended
            // record is the delta's only change.
            db::ClientDataSet out(dst.query("select * from t limit 0"));
            out.append();
            // Values are copied by field name, so this relies on both tables having the same
            // column names.
            for (size_t i = 0; i < in.fieldCount(); ++i) out.setValue(in.fields()[i].name, db::toValue(in.value(i)));
            out.post();
            db::Provider provider(dst);
            db::ApplyResult r = provider.applyUpdates(out.delta(), "select * from t limit 0", db::UpdateMode::WhereKeyOnly);
            // On failure, the first outcome's message is printed to show the server's reason.
            ASSERT_EQ(r.errorCount, 0) << (r.outcomes.empty() ? "" : r.outcomes[0].message);

            // The server compares through HEX(), so no client-side conversion can hide a changed
            // byte. The mariadb output is tab-separated with a trailing newline.
            auto check = orvtest::mariadb(to, "SELECT HEX(thai), HEX(note), HEX(b), HEX(vb) FROM t", dbTo);
            EXPECT_EQ(check.out, thai + "\t" + thai + "\t" + bytes + "\t" + bytes + "\n");
            orvtest::dropDatabase(from, dbFrom);
            orvtest::dropDatabase(to, dbTo);
        }
    }
}

// Each connection states its set after connecting, also on a server that ignores the handshake's:
// ticked, utf8mb4 both ways; unticked, statements as utf8mb4 and results unconverted, each column
// reporting its own set, while names and SHOW CREATE TABLE still arrive as UTF-8.
TEST(DbCharset, EveryConnectionStatesItsSetWhateverTheServerDefaults) {
    // The same checks run against a default-charset server and a tis620 server.
    for (ServerAddress s : {orvtest::sourceServer(), orvtest::tisServer()}) {
        SCOPED_TRACE(s.name);
        ORV_REQUIRE_SERVER(s);
        // The database itself defaults to tis620, so unqualified text columns would be tis620 too.
        std::string dbName = orvtest::createDatabase(s, "dbcs_state", "tis620");
        // "ชาย" in TIS-620; the Thai table and column names arrive as UTF-8.
        orvtest::mariadb(s, "SET NAMES utf8mb4; CREATE TABLE `ตาราง` (`ชื่อ` VARCHAR(10) CHARACTER SET tis620, "
                            "e ENUM('ชาย','หญิง') CHARACTER SET tis620 DEFAULT 'ชาย', u VARCHAR(10) CHARACTER SET utf8mb4); "
                            "INSERT INTO `ตาราง` VALUES (X'AAD2C2', 'ชาย', '😀');", dbName);
        for (bool unicode : {false, true}) {
            SCOPED_TRACE(unicode ? "ticked" : "unticked");
            db::Connection c(dbtest::paramsFor(s, dbName, unicode));
            c.open();
            db::DataPacket sets = c.query("select @@character_set_client, @@character_set_connection, "
                                          "ifnull(@@character_set_results, 'NULL')");
            // Client and connection sets are utf8mb4 in both modes. Only the results setting
            // differs: utf8mb4 when ticked, NULL (no result conversion) when unticked.
            EXPECT_EQ(*sets.value(0, 0), "utf8mb4");
            EXPECT_EQ(*sets.value(0, 1), "utf8mb4");
            EXPECT_EQ(*sets.value(0, 2), unicode ? "utf8mb4" : "NULL");
            // rawResults() is true exactly when results are left unconverted.
            EXPECT_EQ(c.rawResults(), !unicode);

            db::DataPacket row = c.query("select * from `ตาราง`");
            ASSERT_EQ(row.rowCount(), 1u);
            EXPECT_EQ(row.fields()[0].name, "ชื่อ");
            // Unticked, the stored bytes AA D2 C2 arrive as inserted. Ticked, the server converts
            // them to UTF-8.
            EXPECT_EQ(*row.value(0, 0), unicode ? std::string("ชาย") : std::string("\xAA\xD2\xC2"));
            // charsetNr is mapped through the connection's collation table. Unticked, it reports
            // the column's own tis620; ticked, it reports the converted set.
            EXPECT_EQ(c.charsetOfCollation(row.fields()[0].charsetNr), unicode ? "utf8mb4" : "tis620");
            // A utf8mb4 column gives the same UTF-8 text in both modes.
            EXPECT_EQ(*row.value(0, 2), "😀");
            EXPECT_EQ(c.charsetOfCollation(row.fields()[2].charsetNr), "utf8mb4");

            // Column 1 holds the statement text. The ENUM members and default are tis620 column
            // text, yet they must appear here as UTF-8 in both modes.
            db::DataPacket create = c.query("show create table `ตาราง`");
            std::string text(*create.value(0, 1));
            EXPECT_NE(text.find("enum('ชาย','หญิง')"), std::string::npos) << text;
            EXPECT_NE(text.find("DEFAULT 'ชาย'"), std::string::npos) << text;
        }
        orvtest::dropDatabase(s, dbName);
    }
}

}  // namespace
