// The fault proxy of the test support against the real server and the real client library: what
// passes untouched, and what each fault does to a connection in either direction.
#include "tests/support/faultproxy.h"
#include "tests/platform/db_testutil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using orvtest::Fault;
using orvtest::FaultDirection;
using orvtest::FaultKind;
using orvtest::FaultProxy;
using Clock = std::chrono::steady_clock;

constexpr const char* kBigQuery = "SELECT 1, REPEAT('orv', 400000)";

db::ConnectionParams proxied(const FaultProxy& proxy) {
    db::ConnectionParams p = dbtest::paramsFor(proxy.address());
    p.readTimeoutSeconds = 2;
    p.writeTimeoutSeconds = 2;
    return p;
}

// The 1.2 MB answer arrived whole and unchanged.
void expectBigAnswer(db::Connection& conn) {
    static const std::string expected = [] {
        std::string s;
        for (int i = 0; i < 400000; ++i) s += "orv";
        return s;
    }();
    db::DataPacket r = conn.query(kBigQuery);
    ASSERT_EQ(r.rowCount(), 1u);
    EXPECT_TRUE(*r.value(0, 1) == expected) << "the answer changed on its way (" << r.value(0, 1)->size() << " bytes)";
}

TEST(FaultProxy, RelaysEveryByteAndCountsEachDirection) {
    orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    FaultProxy proxy(s);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    db::Connection conn(proxied(proxy));
    conn.open();
    proxy.arm(Fault{});
    expectBigAnswer(conn);
    EXPECT_GT(proxy.bytes(FaultDirection::ToClient), 1200000u);
    // One COM_QUERY packet: a 4-byte header, the command byte, the statement.
    EXPECT_EQ(proxy.bytes(FaultDirection::ToServer), 5 + std::string_view(kBigQuery).size());
    EXPECT_FALSE(proxy.fired());
    db::Connection second(proxied(proxy));
    second.open();
    EXPECT_EQ(std::string(*second.query("SELECT 41 + 1").value(0, 0)), "42");
    EXPECT_EQ(proxy.connections(), 2u);
}

// Each fault, in each direction, in the middle of a statement: the link faults end the statement
// with a link error within the read timeout (and a little), a delay only slows it down. After
// the fault the proxy lets a new connection through untouched.
TEST(FaultProxy, EachFaultInEachDirection) {
    orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    struct Case {
        FaultKind kind;
        FaultDirection direction;
        uint64_t offset;
    };
    const Case cases[] = {
        {FaultKind::Reset, FaultDirection::ToClient, 600000}, {FaultKind::Reset, FaultDirection::ToServer, 0},
        {FaultKind::Close, FaultDirection::ToClient, 600000}, {FaultKind::Close, FaultDirection::ToServer, 7},
        {FaultKind::Stall, FaultDirection::ToClient, 600000}, {FaultKind::Stall, FaultDirection::ToServer, 3},
        {FaultKind::Delay, FaultDirection::ToClient, 600000}, {FaultKind::Delay, FaultDirection::ToServer, 5},
    };
    for (const Case& c : cases) {
        Fault f;
        f.kind = c.kind;
        f.direction = c.direction;
        f.offset = c.offset;
        f.delay = std::chrono::milliseconds(700);
        SCOPED_TRACE(f.describe());
        FaultProxy proxy(s);
        ASSERT_TRUE(proxy.start()) << proxy.error();
        db::Connection conn(proxied(proxy));
        conn.open();
        proxy.arm(f);
        auto t0 = Clock::now();
        if (c.kind == FaultKind::Delay) {
            expectBigAnswer(conn);
            EXPECT_GE(Clock::now() - t0, f.delay);
        } else {
            try {
                conn.query(kBigQuery);
                ADD_FAILURE() << "the statement succeeded";
            } catch (const db::Error& e) {
                EXPECT_TRUE(e.linkError()) << e.code() << " " << e.what();
            }
            // Connector/C tries a read up to three times before it gives up.
            EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3 * 2 + 5));
        }
        EXPECT_TRUE(proxy.fired());
        db::Connection after(proxied(proxy));
        after.open();
        expectBigAnswer(after);
    }
}

// stallNow stalls the open connections and the new ones alike; release lets them go on.
TEST(FaultProxy, StallNowUntilRelease) {
    orvtest::ServerAddress s = orvtest::sourceServer();
    ORV_REQUIRE_SERVER(s);
    FaultProxy proxy(s);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    db::Connection open(proxied(proxy));
    open.open();
    db::Connection waiting(proxied(proxy));
    waiting.open();
    proxy.stallNow();
    try {
        open.query("SELECT 1");
        ADD_FAILURE() << "a stalled link answered";
    } catch (const db::Error& e) {
        EXPECT_TRUE(e.linkError()) << e.code() << " " << e.what();
    }
    db::ConnectionParams p = proxied(proxy);
    p.connectTimeoutSeconds = 2;
    db::Connection late(p);
    EXPECT_THROW(late.open(), db::Error);
    proxy.release();
    EXPECT_EQ(std::string(*waiting.query("SELECT 'still here'").value(0, 0)), "still here");
    db::Connection fresh(proxied(proxy));
    fresh.open();
    EXPECT_EQ(std::string(*fresh.query("SELECT 2").value(0, 0)), "2");
}

TEST(FaultProxy, ASeedDrawsTheSameFaultWithinThePlan) {
    orvtest::FaultPlan plan;
    plan.bytesToServer = 0;
    plan.bytesToClient = 5000;
    for (uint64_t seed = 1; seed < 200; ++seed) {
        Fault a = FaultProxy::draw(seed, plan);
        Fault b = FaultProxy::draw(seed, plan);
        EXPECT_EQ(a.describe(), b.describe());
        EXPECT_EQ(a.direction, FaultDirection::ToClient);
        EXPECT_LT(a.offset, 5000u);
        EXPECT_NE(a.kind, FaultKind::None);
    }
    plan.bytesToClient = 0;
    EXPECT_EQ(FaultProxy::draw(7, plan).kind, FaultKind::None);
}

}  // namespace
