// The connection against the real servers: connect errors, metadata and exact values, :name
// parameters, prepared writes with chunked blobs, streaming reads, worker threads.
#include "platform/db/connection.h"
#include "tests/platform/db_testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using orvtest::ServerAddress;

// Each case must throw db::Error with an accepted code, end within 8 seconds, leave the connection
// closed, and make a later query throw.
TEST(DbConnection, ConnectFailuresCarryTheErrorNumberAndNoPassword) {
    ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    struct Case {
        const char* what;
        db::ConnectionParams params;
        // More than one number is accepted where the same failure may be reported under different
        // client codes.
        std::vector<int> codes;
    };
    db::ConnectionParams wrongPassword = dbtest::paramsFor(s);
    wrongPassword.password = "not-the-password-4711";
    db::ConnectionParams unknownDb = dbtest::paramsFor(s, "orv_no_such_database_here");
    db::ConnectionParams closedPort = dbtest::paramsFor(s);
    closedPort.port = 1;  // nothing listens there
    db::ConnectionParams unroutable = dbtest::paramsFor(s);
    unroutable.host = "10.255.255.1";  // no answer: only the timeout ends the attempt
    // One second keeps the unanswered attempt well inside the 8-second bound checked below.
    unroutable.connectTimeoutSeconds = 1;
    const Case cases[] = {
        {"wrong password", wrongPassword, {1045}},
        {"unknown database", unknownDb, {1049}},
        {"closed port", closedPort, {2002, 2003}},
        {"unreachable host", unroutable, {2002, 2003, 2013}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db::Connection conn(c.params);
        auto t0 = std::chrono::steady_clock::now();
        try {
            conn.open();
            // Reached only if open() did not throw.
            ADD_FAILURE() << "connected";
        } catch (const db::Error& e) {
            EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), e.code()), c.codes.end()) << e.code() << " " << e.what();
            // The message must not contain the password the case connected with.
            EXPECT_EQ(std::string(e.what()).find(c.params.password), std::string::npos);
            // A five-character SQLSTATE is required even for failures that never reached a server.
            EXPECT_EQ(e.sqlState().size(), 5u);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
        EXPECT_FALSE(conn.connected());
        // Querying after a failed open must throw rather than use a dead handle.
        EXPECT_THROW(conn.query("select 1"), db::Error);
    }
}

// A host that takes the TCP connection but never answers: the connect timeout ends the wait.
TEST(DbConnection, SilentServerIsGivenUpAfterTheConnectTimeout) {
    // Port 0 in the zeroed address lets the kernel pick a free port; getsockname then reads it
    // back.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);  // the kernel accepts; nobody ever writes
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    db::ConnectionParams p;
    p.host = "127.0.0.1";
    p.port = ntohs(addr.sin_port);
    p.user = "nobody";
    // With a one-second timeout, the attempt must end well under the 5-second bound below.
    p.connectTimeoutSeconds = 1;
    db::Connection c(p);
    auto t0 = std::chrono::steady_clock::now();
    try {
        c.open();
        ADD_FAILURE() << "connected";
    } catch (const db::Error& e) {
        // Here the TCP connect succeeds, so the failure code is 2013 rather than the
        // refused-connection codes of the previous test.
        EXPECT_EQ(e.code(), 2013) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    close(fd);
}

TEST(DbConnection, MetadataAndValuesAreTheServersOwnBytes) {
    ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    std::string dbn = orvtest::createDatabase(s, "dbmeta");
    // The empty sql_mode lets edge values such as the zero date be stored as written. The row
    // covers the largest unsigned 64-bit value, a leap-day datetime with microseconds, a 20-digit
    // decimal, a BIT(12), '' next to NULL, and binary data with a 0x00 byte.
    orvtest::mariadb(s,
                     "SET sql_mode='';"
                     "CREATE TABLE t (id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, big BIGINT UNSIGNED,"
                     " d DATE, dt6 DATETIME(6), dec30 DECIMAL(30,10), bits BIT(12), txt VARCHAR(20),"
                     " bl LONGBLOB, tx TEXT, bin VARBINARY(8), f DOUBLE, y YEAR) CHARSET=utf8mb4;"
                     "INSERT INTO t VALUES (7, 18446744073709551615, '0000-00-00', '2024-02-29 23:59:59.000001',"
                     " -12345678901234567890.0123456789, b'101000000101', '', X'00FF', NULL, X'0001', 0.1, 2024);",
                     dbn);
    for (bool unicode : {false, true}) {
        SCOPED_TRACE(unicode ? "unicode" : "plain");
        db::Connection c(dbtest::paramsFor(s, dbn, unicode));
        c.open();
        db::DataPacket p = c.query("select * from t");
        ASSERT_EQ(p.fieldCount(), 12u);
        ASSERT_EQ(p.rowCount(), 1u);
        const auto& f = p.fields();
        EXPECT_TRUE(f[0].isAutoIncrement());
        EXPECT_TRUE(f[0].isPrimaryKey());
        EXPECT_TRUE(f[0].isUnsigned());
        EXPECT_EQ(f[0].orgTable, "t");
        EXPECT_EQ(f[1].type, db::kTypeLongLong);
        EXPECT_EQ(f[4].type, db::kTypeNewDecimal);
        EXPECT_EQ(f[4].decimals, 10u);
        EXPECT_TRUE(f[5].isBit());
        EXPECT_TRUE(f[7].isBlob());
        EXPECT_TRUE(f[7].isBinary());
        EXPECT_TRUE(f[8].isBlob());
        EXPECT_FALSE(f[8].isBinary());
        EXPECT_TRUE(f[9].isBinary());
        EXPECT_FALSE(f[6].isBinary());
        // The lookup ignores case: "DT6" finds column dt6 at index 3.
        EXPECT_EQ(p.fieldIndex("DT6"), 3);
        // Wide and exact values stay as the server's text, with no conversion through a numeric
        // type.
        EXPECT_EQ(*p.value(0, 1), "18446744073709551615");
        EXPECT_EQ(*p.value(0, 2), "0000-00-00");
        EXPECT_EQ(*p.value(0, 3), "2024-02-29 23:59:59.000001");
        EXPECT_EQ(*p.value(0, 4), "-12345678901234567890.0123456789");
        // BIT(12) b'101000000101' is 0xA05, which arrives as two big-endian bytes 0x0A 0x05.
        EXPECT_EQ(*p.value(0, 5), std::string("\x0A\x05", 2));
        EXPECT_EQ(p.value(0, 6), db::ValueView(""));  // empty, not NULL
        EXPECT_EQ(*p.value(0, 7), std::string("\x00\xFF", 2));
        EXPECT_FALSE(p.value(0, 8).has_value());  // NULL
        // The DOUBLE arrives as the server's text "0.1", not a longer expansion of the binary
        // value.
        EXPECT_EQ(*p.value(0, 10), "0.1");
        EXPECT_EQ(*p.value(0, 11), "2024");
    }
    orvtest::dropDatabase(s, dbn);
}

// The names f, fname, fn, fnull and fbin share a prefix, and each placeholder must bind its
// longest matching name. `:F` matching "f" shows that matching ignores case.
TEST(DbConnection, NamedParametersLongestNameWinsAndValuesAreEscaped) {
    ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    db::Connection c(dbtest::paramsFor(s));
    c.open();
    db::Params p;
    p.set("f", "short").set("fname", "it's a \\ \"test\"\n").setInt("fn", -42).setNull("fnull");
    // Binary kind carries the NUL and quote bytes intact, as hex 0027FF shows.
    p.set("fbin", std::string("\x00\x27\xFF", 3), db::ParamKind::Binary);
    db::DataPacket r = c.query(
        "select :fname, :f, :fn, :fnull, hex(:fbin), ':f' as `:f`, 1 -- :nothing\n /* :nothing */ , :F", p);
    ASSERT_EQ(r.fieldCount(), 8u);
    EXPECT_EQ(r.fields()[5].name, ":f");
    EXPECT_EQ(*r.value(0, 0), "it's a \\ \"test\"\n");
    EXPECT_EQ(*r.value(0, 1), "short");
    EXPECT_EQ(*r.value(0, 2), "-42");
    EXPECT_FALSE(r.value(0, 3).has_value());
    EXPECT_EQ(*r.value(0, 4), "0027FF");
    EXPECT_EQ(*r.value(0, 5), ":f");
    EXPECT_EQ(*r.value(0, 7), "short");
    try {
        // A placeholder with no value throws kErrParameter.
        c.query("select :missing", p);
        ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.code(), db::kErrParameter);
    }
    db::Params bad;
    // Integer kind with non-numeric text throws instead of being pasted into the SQL.
    bad.set("n", "1 or 1=1", db::ParamKind::Integer);
    EXPECT_THROW(c.query("select :n", bad), db::Error);
    // Server errors carry the server's number.
    try {
        c.query("select * from no_such_db_xyz.t");
        ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.code(), 1146);
        EXPECT_EQ(e.sqlState(), "42S02");
    }
    EXPECT_NO_THROW(c.query("select 1"));  // the connection is still usable
}

TEST(DbConnection, QuotingAndEscaping) {
    EXPECT_EQ(db::quoteIdentifier("a`b"), "`a``b`");
    EXPECT_EQ(db::quoteIdentifier("orv_hn"), "`orv_hn`");
    EXPECT_EQ(db::stringLiteral(std::nullopt), "NULL");
    EXPECT_EQ(db::stringLiteral("o'k\\"), "'o\\'k\\\\'");
    EXPECT_EQ(db::stringLiteral("o'k\\", true), "'o''k\\'");
    EXPECT_EQ(db::likeEscape("orv_hn%\\"), "orv\\_hn\\%\\\\");
    ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    db::Connection c(dbtest::paramsFor(s));
    c.open();
    std::string nasty = dbtest::allBytes();
    // literal() escapes for the connection's current mode. 'x' LIKE '\_' gives 0 because the
    // escaped underscore matches only a literal underscore.
    db::DataPacket r = c.query("select " + c.literal(nasty) + ", " + c.literal(std::string_view("x")) +
                               " like '" + db::likeEscape("_") + "'");
    EXPECT_EQ(*r.value(0, 0), nasty);
    EXPECT_EQ(*r.value(0, 1), "0");
    // The mode switch is made by a plain statement, and noBackslashEscapes() must follow it, so
    // the next literal() uses the quote-doubling form.
    c.execute("SET SESSION sql_mode='NO_BACKSLASH_ESCAPES'");
    EXPECT_TRUE(c.noBackslashEscapes());
    r = c.query("select " + c.literal(nasty));
    EXPECT_EQ(*r.value(0, 0), nasty);
}

TEST(DbConnection, PreparedWriteSendsLongBlobsInChunksExactly) {
    ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    ORV_REQUIRE_PEER("md5sum");
    std::string dbn = orvtest::createDatabase(s, "dbstmt");
    orvtest::mariadb(s, "CREATE TABLE t (id INT PRIMARY KEY, b LONGBLOB, note VARCHAR(10))", dbn);
    db::Connection c(dbtest::paramsFor(s, dbn));
    c.open();
    std::string big;
    // The value is three chunks plus 12345 bytes, so the last piece is partial. The varying
    // (i*7919)%256 bytes make any misplaced chunk change the MD5.
    for (size_t i = 0; big.size() < 3 * db::PreparedStatement::kChunkSize + 12345; ++i)
        big += static_cast<char>((i * 7919) % 256);
    db::PreparedStatement st = c.prepare("INSERT INTO t (id, b, note) VALUES (?, ?, ?)");
    ASSERT_EQ(st.paramCount(), 3u);
    // The same statement twice: the long data of the first row must not leak into the second.
    st.bind(0, "1");
    st.bind(1, big, db::BindKind::Binary);
    // nullopt binds SQL NULL, while "" binds an empty string: row 2 has ISNULL 0 and an empty
    // note.
    st.bind(2, std::nullopt);
    EXPECT_EQ(st.execute(), 1u);
    st.bind(0, "2");
    st.bind(1, "small", db::BindKind::Binary);
    st.bind(2, "");
    EXPECT_EQ(st.execute(), 1u);
    // md5sum's output starts with the 32 hex digits of the digest, which are compared with the
    // server's MD5().
    std::string md5 = orvtest::run({"md5sum"}, big).out.substr(0, 32);
    auto r = orvtest::mariadb(s, "SELECT id, LENGTH(b), MD5(b), ISNULL(note), note FROM t ORDER BY id", dbn);
    EXPECT_EQ(r.out, "1\t" + std::to_string(big.size()) + "\t" + md5 + "\t1\tNULL\n2\t5\t" +
                         orvtest::run({"md5sum"}, "small").out.substr(0, 32) + "\t0\t\n");
    db::DataPacket back = c.query("select b from t where id=1");
    EXPECT_EQ(*back.value(0, 0), big);
    // Bound by reference, the caller's bytes go as they are, in pieces; a copy bound later
    // replaces the reference.
    st.bind(0, "3");
    // Bound by reference, `big` must stay alive and unchanged until execute() has sent it.
    st.bindRef(1, big);
    st.bind(2, "ref");
    EXPECT_EQ(st.execute(), 1u);
    st.bind(0, "4");
    st.bind(1, "copy", db::BindKind::Binary);
    // Index 2 was not rebound, so row 4 keeps note "ref": bindings persist across executes.
    EXPECT_EQ(st.execute(), 1u);
    EXPECT_EQ(orvtest::mariadb(s, "SELECT id, LENGTH(b), MD5(b), note FROM t WHERE id >= 3 ORDER BY id", dbn).out,
              "3\t" + std::to_string(big.size()) + "\t" + md5 + "\tref\n4\t4\t" +
                  orvtest::run({"md5sum"}, "copy").out.substr(0, 32) + "\tref\n");
    // UPDATE reports matched rows even when nothing changes.
    db::PreparedStatement up = c.prepare("UPDATE t SET note=? WHERE id=?");
    up.bind(0, "");
    up.bind(1, "2");
    // execute() counts changed rows, which is 0 because note is already '', while matchedRows()
    // still counts 1.
    EXPECT_EQ(up.execute(), 0u);
    EXPECT_EQ(up.matchedRows(), 1u);
    // A duplicate key is the server's 1062.
    st.bind(0, "2");
    try {
        st.execute();
        ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
        EXPECT_EQ(e.code(), 1062);
        EXPECT_EQ(e.sqlState(), "23000");
    }
    orvtest::dropDatabase(s, dbn);
}

TEST(DbConnection, StreamingReadsRowByRowAndExecuteCountsRows) {
    ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    std::string dbn = orvtest::createDatabase(s, "dbstream");
    db::Connection c(dbtest::paramsFor(s, dbn));
    c.open();
    // execute() returns affected rows: 0 for DDL, 3 for the insert, 2 for the update.
    EXPECT_EQ(c.execute("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))"), 0u);
    EXPECT_EQ(c.execute("INSERT INTO t VALUES (1,'a'),(2,NULL),(3,'')"), 3u);
    EXPECT_EQ(c.execute("UPDATE t SET v='z' WHERE id>1"), 2u);
    {
        db::StreamingResult r = c.openStreaming("select id, v from t order by id");
        ASSERT_EQ(r.fields().size(), 2u);
        std::vector<db::ValueView> row;
        std::string seen;
        while (r.next(row)) seen += std::string(*row[0]) + "=" + std::string(row[1].value_or("NULL")) + ";";
        EXPECT_EQ(seen, "1=a;2=z;3=z;");
        EXPECT_EQ(r.rowsRead(), 3u);
    }
    {
        // Left half-read: the rest is dropped and the connection works again.
        db::StreamingResult r = c.openStreaming("select id from t order by id");
        std::vector<db::ValueView> row;
        // Only the first row is read before the result is destroyed at the end of the block.
        ASSERT_TRUE(r.next(row));
    }
    // This query succeeds only if the unread rows were drained when the result was destroyed.
    EXPECT_EQ(*c.query("select count(*) from t").value(0, 0), "3");
    orvtest::dropDatabase(s, dbn);
}

TEST(DbConnection, WorkerThreadsUseTheirOwnConnections) {
    ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    // The library is initialised once before any thread starts. Each thread then opens its
    // connection inside its own ThreadScope.
    db::libraryInit();
    std::vector<std::thread> threads;
    std::vector<std::string> ids(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            db::ThreadScope scope;
            db::Connection c(dbtest::paramsFor(s));
            c.open();
            ids[i] = std::string(*c.query("select connection_id()").value(0, 0));
        });
    for (auto& t : threads) t.join();
    std::sort(ids.begin(), ids.end());
    // After sorting, unique() returns end() only when no two connection ids are equal, that is,
    // when there were four separate sessions.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

namespace {

// A row beyond the client's packet limit fails with an error; nothing is cut short. (Writes are
// bounded by the server's own limit, which answers with its error.)
TEST(DbConnection, PacketLimitFailsLoudlyNeverTruncates) {
    ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    std::string dbn = orvtest::createDatabase(s, "dbpacket");
    orvtest::mariadb(s, "CREATE TABLE t (id INT PRIMARY KEY, b LONGBLOB); INSERT INTO t VALUES (1, REPEAT('x', 3000000));", dbn);
    db::ConnectionParams p = dbtest::paramsFor(s, dbn);
    // 1 << 20 is 1,048,576 bytes, below the 3,000,000-byte value.
    p.maxAllowedPacket = 1 << 20;
    db::Connection small(p);
    small.open();
    try {
        small.query("select b from t");
        ADD_FAILURE() << "a 3 MB row came through a 1 MB limit";
    } catch (const db::Error& e) {
        // Either code counts, as long as the query fails instead of returning a shortened value.
        EXPECT_TRUE(e.code() == 2020 || e.code() == 2013) << e.code() << " " << e.what();
    }
    // The default limit reads it whole.
    db::Connection big(dbtest::paramsFor(s, dbn));
    big.open();
    // With the default limit, the full 3,000,000 bytes arrive.
    EXPECT_EQ(big.query("select b from t").value(0, 0)->size(), 3000000u);
        orvtest::dropDatabase(s, dbn);
}

}  // namespace
