// The table copy in every connection mode: "USE UNICODE" unticked or ticked on each side, onto a
// default server and onto a tis620 server that ignores the client's handshake character set.
// Every cell copies the same source (tests/fixtures/copy_modes_source.sql) in list order, with the
// two sessions on different time zones, and is judged by the servers themselves: SHOW CREATE
// TABLE, CHECKSUM TABLE, MD5 of blobs, the rows as the mariadb client prints them; then a second
// copy must add and change nothing.
#include "tests/app/tablecopy_testutil.h"

#include "app/copysession.h"

#include <regex>

namespace {

using orvtest::ServerAddress;

struct Cell {
    bool srcUnicode;
    bool dstUnicode;
    ServerAddress (*dest)();
};

std::string Label(const Cell& c) {
    return std::string("source ") + (c.srcUnicode ? "ticked" : "unticked") + ", destination " +
           (c.dstUnicode ? "ticked" : "unticked") + " on " + c.dest().name;
}

// What the client prints after the first tab of a one-row answer (SHOW CREATE TABLE, CHECKSUM).
std::string SecondColumn(const std::string& out) {
    auto tab = out.find('\t');
    std::string v = tab == std::string::npos ? out : out.substr(tab + 1);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

struct Side {
    ServerAddress server;
    std::string db;
    std::string sql(const std::string& text) const {
        return orvtest::mariadb(server, "SET NAMES utf8mb4; SET time_zone = '+00:00'; " + text, db).out;
    }
    std::string showCreate(const std::string& table) const {
        std::string text = SecondColumn(sql("SHOW CREATE TABLE " + orv::QuoteIdent(table)));
        return std::regex_replace(text, std::regex(" AUTO_INCREMENT=[0-9]+"), "");
    }
    std::string checksum(const std::string& table) const {
        return SecondColumn(sql("CHECKSUM TABLE " + orv::QuoteIdent(table) + " EXTENDED"));
    }
    std::string rows(const std::string& table) const {
        return sql("SELECT * FROM " + orv::QuoteIdent(table) + " ORDER BY 1");
    }
};

const char* kDocumentTable = "orv_ot_6601";
const char* kNarrowTable = "narrow";

TEST(TableCopyModes, EveryBoxAndServerKeepsEveryByteKeyAndInstant) {
    Side source{orvtest::sourceServer(), {}};
    ORV_REQUIRE_SERVER(source.server);
    ORV_REQUIRE_SERVER(orvtest::destServer());
    ORV_REQUIRE_SERVER(orvtest::tisServer());
    source.db = orvtest::createDatabase(source.server, "modes_src");
    orvtest::mariadb(source.server, orvtest::readFile(orvtest::fixturePath("copy_modes_source.sql")), source.db);
    std::vector<std::string> tables;
    {
        std::string out = source.sql(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() ORDER BY table_name");
        for (size_t b = 0, e; b < out.size(); b = e + 1) {
            e = out.find('\n', b);
            if (e == std::string::npos) e = out.size();
            if (e > b) tables.push_back(out.substr(b, e - b));
        }
    }
    ASSERT_EQ(tables.size(), 14u);
    // The FK child comes before its parent.
    ASSERT_LT(std::find(tables.begin(), tables.end(), "ref_a_child"), std::find(tables.begin(), tables.end(), "ref_b_parent"));
    ASSERT_EQ(tables.back(), "เอกสาร_สแกน");

    const Cell cells[] = {
        {false, false, orvtest::destServer}, {false, true, orvtest::destServer},
        {true, false, orvtest::destServer},  {true, true, orvtest::destServer},
        {false, false, orvtest::tisServer},  {false, true, orvtest::tisServer},
        {true, false, orvtest::tisServer},   {true, true, orvtest::tisServer},
    };
    for (const Cell& cell : cells) {
        SCOPED_TRACE(Label(cell));
        Side dest{cell.dest(), {}};
        dest.db = orvtest::createDatabase(dest.server, "modes_dst", dest.server.name == "tis620" ? "tis620" : "utf8mb4");
        // The destination's own table for `narrow` holds tis620 only.
        dest.sql("CREATE TABLE narrow (id INT PRIMARY KEY, t VARCHAR(40) CHARACTER SET tis620) ENGINE=InnoDB");

        db::Connection src(orvtest::paramsFor(source.server, source.db, cell.srcUnicode));
        db::Connection dst(orvtest::paramsFor(dest.server, dest.db, cell.dstUnicode));
        src.open();
        dst.open();
        // Servers on different clocks.
        src.execute("SET time_zone = '+07:00'");
        dst.execute("SET time_zone = '-05:00'");
        const std::string dstModeBefore(*dst.query("SELECT @@SESSION.sql_mode").value(0, 0));

        copytest::RecordingSink sink;
        TSqlRoutines routines(src, dst);
        orv::TableCopyEngine engine(routines, sink);
        std::map<std::string, orv::GenericCopyResult> results;
        auto copyAll = [&] {
            int counter = 0;
            for (const auto& t : tables) {
                engine.PrepareSlaveTable(t, dest.db, orv::ExistenceQuery::Ungrouped);
                if (t == kDocumentTable) {
                    orv::DocumentCopyOptions o;
                    o.kind = orv::DocumentKind::Ot;
                    engine.CopyDocumentTable(t, o);
                } else {
                    results[t] = engine.CopyTableToSlave(t, orv::GenericLogFormat::A, counter);
                }
            }
        };
        ASSERT_NO_THROW(copyAll());

        for (const auto& t : tables) {
            SCOPED_TRACE(t);
            if (t == kNarrowTable) continue;
            EXPECT_EQ(dest.showCreate(t), source.showCreate(t));
            EXPECT_EQ(dest.rows(t), source.rows(t));
            EXPECT_EQ(dest.checksum(t), source.checksum(t));
            if (t != kDocumentTable) {
                EXPECT_EQ(results[t].refused, 0) << results[t].firstRefusal;
            }
        }
        const std::string blobMd5 = "SELECT id, MD5(b), MD5(vb), MD5(tb) FROM blobs ORDER BY id";
        EXPECT_EQ(dest.sql(blobMd5), source.sql(blobMd5));
        const std::string docMd5 = "SELECT other_year_month_id, MD5(image), MD5(pdf) FROM orv_ot_6601 ORDER BY 1";
        EXPECT_EQ(dest.sql(docMd5), source.sql(docMd5));
        EXPECT_EQ(dest.sql("SELECT id, label FROM key_zero WHERE id = 0"), "0\tzero\n");

        // The emoji cannot be held by the destination's tis620 column: refused, counted, logged;
        // the Thai text is converted, byte for byte.
        EXPECT_EQ(results[kNarrowTable].refused, 1);
        EXPECT_NE(results[kNarrowTable].firstRefusal.find("Incorrect string value"), std::string::npos)
            << results[kNarrowTable].firstRefusal;
        EXPECT_EQ(dest.sql("SELECT id, HEX(t) FROM narrow ORDER BY id"), "1\tE4B7C2\n3\t6F6B\n");
        int refusalLines = 0, generatedLines = 0;
        for (const auto& line : sink.logs) {
            refusalLines += line.find("refused") != std::string::npos;
            if (line.find("gen: generated columns") != std::string::npos) {
                ++generatedLines;
                EXPECT_NE(line.find("b, c"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(refusalLines, 1);
        EXPECT_EQ(generatedLines, 1);

        // Both sessions are back as they were.
        db::DataPacket d = dst.query("SELECT @@SESSION.time_zone, @@SESSION.foreign_key_checks, @@SESSION.sql_mode");
        EXPECT_EQ(*d.value(0, 0), "-05:00");
        EXPECT_EQ(*d.value(0, 1), "1");
        EXPECT_EQ(*d.value(0, 2), dstModeBefore);
        EXPECT_EQ(*src.query("SELECT @@SESSION.time_zone").value(0, 0), "+07:00");

        // A second copy adds and changes nothing.
        std::map<std::string, std::string> before;
        for (const auto& t : tables) before[t] = dest.checksum(t) + "/" + dest.sql("SELECT COUNT(*) FROM " + orv::QuoteIdent(t));
        ASSERT_NO_THROW(copyAll());
        for (const auto& t : tables) {
            EXPECT_EQ(dest.checksum(t) + "/" + dest.sql("SELECT COUNT(*) FROM " + orv::QuoteIdent(t)), before[t]) << t;
            if (t == kDocumentTable) continue;
            // The servers' digests find every row there and equal (the emoji row of `narrow` is
            // still missing and refused once more).
            EXPECT_EQ(results[t].differing, 0) << t;
            EXPECT_EQ(results[t].present, results[t].rowsRead - (t == kNarrowTable ? 1 : 0)) << t;
        }

        src.close();
        dst.close();
        orvtest::dropDatabase(dest.server, dest.db);
    }
    orvtest::dropDatabase(source.server, source.db);
}

}  // namespace

namespace {

// A copy that fails still puts both sessions back: the source's time zone, the destination's
// time zone, sql_mode and reference checks.
TEST(TableCopySessions, AFailedCopyPutsBothSessionsBack) {
    COPY_ENV(env, "modes_fail");
    env.src.execute("SET time_zone = '+07:00'");
    env.dst.execute("SET time_zone = '-05:00', sql_mode = 'NO_ZERO_DATE', foreign_key_checks = 1");
    int counter = 0;
    EXPECT_THROW(env.engine->CopyTableToSlave("no_such_table", orv::GenericLogFormat::A, counter), db::Error);
    EXPECT_THROW(env.engine->PrepareSlaveTable("no_such_table", env.dstDb, orv::ExistenceQuery::Grouped), db::Error);
    orv::DocumentCopyOptions o;
    EXPECT_THROW(env.engine->CopyDocumentTable("no_such_table", o), db::Error);
    EXPECT_EQ(std::string(*env.src.query("SELECT @@SESSION.time_zone").value(0, 0)), "+07:00");
    db::DataPacket d = env.dst.query("SELECT @@SESSION.time_zone, @@SESSION.sql_mode, @@SESSION.foreign_key_checks");
    EXPECT_EQ(std::string(*d.value(0, 0)), "-05:00");
    EXPECT_EQ(std::string(*d.value(0, 1)), "NO_ZERO_DATE");
    EXPECT_EQ(std::string(*d.value(0, 2)), "1");
}

}  // namespace

namespace {

// A value an old server let in arrives only where the destination's column holds it as it is:
// into a column of another definition it is refused and counted, nothing is stored altered, the
// other rows arrive, and the session is strict again afterwards.
TEST(TableCopySessions, ALenientValueIsRefusedWhereTheDestinationWouldAlterIt) {
    COPY_ENV(env, "modes_lenient");
    env.onSrc("SET sql_mode = 'ALLOW_INVALID_DATES';"
              "CREATE TABLE lv (id INT PRIMARY KEY, e ENUM('a','b','c'), f FLOAT(10,3), d DATE) ENGINE=InnoDB;"
              "INSERT INTO lv VALUES (1, 'zz', 1, NULL), (2, 'c', 1, NULL), (3, 'a', 9999999.999, NULL),"
              " (4, 'a', 1, '2024-02-30'), (5, 'b', 2, '2024-01-02');");
    // The destination's own table: fewer ENUM members, a narrower FLOAT, a DATETIME for the date.
    env.onDst("CREATE TABLE lv (id INT PRIMARY KEY, e ENUM('a','b'), f FLOAT(5,2), d DATETIME) ENGINE=InnoDB;");
    const std::string modeBefore(*env.dst.query("SELECT @@SESSION.sql_mode").value(0, 0));
    int counter = 0;
    orv::GenericCopyResult r = env.copyGeneric("lv", counter);
    // Row 1 ('' is '' in both ENUMs) arrives; 'c', 10000000 and the invalid date would change.
    EXPECT_EQ(r.refused, 3);
    EXPECT_NE(r.firstRefusal.find("would not hold the source's value"), std::string::npos) << r.firstRefusal;
    EXPECT_EQ(env.onDst("SELECT id, HEX(e), f, d FROM lv ORDER BY id"),
              "1\t\t1.00\tNULL\n5\t62\t2.00\t2024-01-02 00:00:00\n");
    EXPECT_EQ(std::string(*env.dst.query("SELECT @@SESSION.sql_mode").value(0, 0)), modeBefore);
}

}  // namespace

namespace {

// Sessions nest: while one is held (a set run holds one for all its tables), the sessions of the
// copies inside it send no statement, a copy inside it leaves it as it is, and when it ends both
// connections are as the user left them.
TEST(TableCopySessions, ASessionHeldAroundCopiesCostsThemNoStatementAndIsPutBack) {
    COPY_ENV(env, "modes_nested");
    env.onSrc("CREATE TABLE nest (id INT PRIMARY KEY, t TIMESTAMP NULL) ENGINE=InnoDB;"
              "INSERT INTO nest VALUES (1, '2024-01-01 00:00:00'), (2, NULL);");
    env.src.execute("SET time_zone = '+07:00'");
    env.dst.execute("SET time_zone = '-05:00', sql_mode = 'NO_ZERO_DATE', foreign_key_checks = 1");
    auto questions = [](db::Connection& c) {
        return std::stoll(std::string(*c.query("SHOW SESSION STATUS LIKE 'Questions'").value(0, 1)));
    };
    auto destSession = [&] {
        db::DataPacket d = env.dst.query("SELECT @@SESSION.time_zone, @@SESSION.foreign_key_checks");
        return std::string(*d.value(0, 0)) + " " + std::string(*d.value(0, 1));
    };
    {
        orv::CopySession held(&env.src, env.dst);
        EXPECT_EQ(destSession(), "+00:00 0");
        const long long src0 = questions(env.src), dst0 = questions(env.dst);
        {
            orv::CopySession inner(&env.src, env.dst);
            orv::CopySessionOptions keysOnly;
            keysOnly.utc = keysOnly.strict = keysOnly.noForeignKeyChecks = false;
            orv::CopySession deltaSession(nullptr, env.dst, keysOnly);
        }
        // Only the two status questions themselves.
        EXPECT_EQ(questions(env.src) - src0, 1);
        EXPECT_EQ(questions(env.dst) - dst0, 1);
        int counter = 0;
        EXPECT_EQ(env.copyGeneric("nest", counter).rowsRead, 2);
        EXPECT_EQ(destSession(), "+00:00 0");
    }
    EXPECT_EQ(std::string(*env.src.query("SELECT @@SESSION.time_zone").value(0, 0)), "+07:00");
    db::DataPacket d = env.dst.query("SELECT @@SESSION.time_zone, @@SESSION.sql_mode, @@SESSION.foreign_key_checks");
    EXPECT_EQ(std::string(*d.value(0, 0)), "-05:00");
    EXPECT_EQ(std::string(*d.value(0, 1)), "NO_ZERO_DATE");
    EXPECT_EQ(std::string(*d.value(0, 2)), "1");
    EXPECT_EQ(env.onDst("SELECT id, UNIX_TIMESTAMP(t) FROM nest ORDER BY id"), "1\t1704067200\n2\tNULL\n");
}

}  // namespace
