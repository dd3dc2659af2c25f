// The paged copy of document tables, against the two real servers.
#include "tests/app/tablecopy_testutil.h"

#include <gtest/gtest.h>

namespace {

using copytest::CopyEnv;
using orv::DocumentKind;
using orv::DocumentCopyOptions;

// One line per row, in key order: the kind's columns in hex, then the MD5 of each blob. `exact`
// blobs compare as they are; the others compare an empty blob as NULL (an empty source blob
// leaves the destination column unset).
std::string Rows(CopyEnv& env, bool source, const std::string& table, DocumentKind kind,
                 const std::vector<std::string>& blobs, bool exact = false) {
    const auto& info = orv::KindInfo(kind);
    std::string sql = "SELECT CONCAT_WS('|'";
    for (const auto& c : info.columns) sql += ", IFNULL(HEX(" + orv::QuoteIdent(c) + "), 'N')";
    for (const auto& b : blobs)
        sql += exact ? ", IFNULL(MD5(" + b + "), 'N')" : ", IFNULL(MD5(NULLIF(" + b + ", '')), 'N')";
    sql += ") FROM " + orv::QuoteIdent(table) + " ORDER BY " + info.keyColumn;
    return source ? env.onSrc(sql) : env.onDst(sql);
}

DocumentCopyOptions Options(DocumentKind kind, int pageSize, bool guardPdf = false) {
    DocumentCopyOptions o;
    o.kind = kind;
    o.pageSize = pageSize;
    o.guardPdf = guardPdf;
    return o;
}

TEST(DocumentCopy, EveryKindArrivesIntactAndASecondCopyChangesNothing) {
    COPY_ENV(env, "copy_docs");
    env.loadFixture();
    struct Case {
        const char* table;
        DocumentKind kind;
        int pageSize;
        std::vector<std::string> blobsCopied, blobsLeftOut;
        int64_t rows;
    };
    const Case cases[] = {
        {"orv_2024_01", DocumentKind::Visit, 2, {"pdf"}, {"image"}, 5},
        {"orv_2024_02", DocumentKind::Visit, 50, {"pdf"}, {"image"}, 0},  // empty: one empty page
        {"orv_ip_2024_01", DocumentKind::Ip, 2, {"image", "pdf"}, {}, 3},
        {"orv_ot_2024_01", DocumentKind::Ot, 2, {"image", "pdf"}, {}, 3},
        {"orv_op_2024_01", DocumentKind::Op, 1, {"image", "pdf"}, {}, 2},
        {"orv_hn_data", DocumentKind::Hn, 3, {"image", "pdf"}, {}, 4},
        {"orv_hn it's`x", DocumentKind::Hn, 3, {"image", "pdf"}, {}, 1},
        {"orv_ipd_2024", DocumentKind::Ipd, 1, {}, {"image"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        env.engine->PrepareSlaveTable(c.table, env.dstDb, orv::ExistenceQuery::Grouped);
        auto r = env.engine->CopyDocumentTable(c.table, Options(c.kind, c.pageSize, true));
        EXPECT_EQ(r.inserted, c.rows);
        EXPECT_EQ(r.pdfFailed, 0);
        if (c.kind == DocumentKind::Ipd) {
            // The pdf is copied as a value: NULL and empty arrive as they are.
            EXPECT_EQ(Rows(env, false, c.table, c.kind, {"pdf"}, true), Rows(env, true, c.table, c.kind, {"pdf"}, true));
        } else {
            EXPECT_EQ(Rows(env, false, c.table, c.kind, c.blobsCopied), Rows(env, true, c.table, c.kind, c.blobsCopied));
        }
        for (const auto& b : c.blobsLeftOut)
            EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM " + orv::QuoteIdent(c.table) + " WHERE " + b + " IS NOT NULL"),
                      "0\n");
        // Where the copied columns are all the table has, the tables are equal outright.
        if (std::string(c.table) == "orv_op_2024_01" || std::string(c.table) == "orv_hn it's`x") {
            EXPECT_EQ(env.dstChecksum(c.table), env.srcChecksum(c.table));
        }

        std::string before = env.dstChecksum(c.table);
        auto again = env.engine->CopyDocumentTable(c.table, Options(c.kind, c.pageSize, true));
        EXPECT_EQ(again.inserted, 0);
        EXPECT_EQ(again.skipped, c.rows);
        EXPECT_EQ(env.dstChecksum(c.table), before);
    }
    // Thai text in tis620 columns and all 256 byte values, on the server.
    const std::string thai = "SELECT HEX(hn), HEX(spclty), MD5(NULLIF(image, '')), HEX(pdf) FROM orv_hn_data "
                             "WHERE hn_data_id IN (1, 3)";
    EXPECT_EQ(env.onDst(thai), env.onSrc(thai));
    // An empty image with a pdf set: the row arrives with its pdf only.
    EXPECT_EQ(env.onDst("SELECT IFNULL(image, 'null'), pdf FROM orv_hn_data WHERE hn_data_id = 3"), "null\tpdf only\n");
}

// An older hn table without spclty is copied with the columns it has; a destination table in
// the new layout keeps spclty NULL.
TEST(DocumentCopy, AnOldHnTableWithoutSpcltyIsCopiedWithTheColumnsItHas) {
    COPY_ENV(env, "copy_hnold");
    env.loadFixture();
    env.engine->PrepareSlaveTable("orv_hn_old", env.dstDb, orv::ExistenceQuery::Grouped);
    auto r = env.engine->CopyDocumentTable("orv_hn_old", Options(DocumentKind::Hn, 3));
    EXPECT_EQ(r.inserted, 2);
    EXPECT_EQ(env.dstChecksum("orv_hn_old"), env.srcChecksum("orv_hn_old"));
    std::string once = env.dstChecksum("orv_hn_old");
    EXPECT_EQ(env.engine->CopyDocumentTable("orv_hn_old", Options(DocumentKind::Hn, 3)).skipped, 2);
    EXPECT_EQ(env.dstChecksum("orv_hn_old"), once);

    env.onDst(orv::HnTableCreateSql("orv_hn_old2"));
    env.onSrc("CREATE TABLE orv_hn_old2 LIKE orv_hn_old; INSERT INTO orv_hn_old2 SELECT * FROM orv_hn_old");
    env.engine->CopyDocumentTable("orv_hn_old2", Options(DocumentKind::Hn, 3));
    const std::string cols = "SELECT hn_data_id, HEX(hn), MD5(image), MD5(pdf) FROM ";
    EXPECT_EQ(env.onDst(cols + "orv_hn_old2 ORDER BY 1"), env.onSrc(cols + "orv_hn_old ORDER BY 1"));
    EXPECT_EQ(env.onDst("SELECT COUNT(spclty) FROM orv_hn_old2"), "0\n");
}

TEST(DocumentCopy, RecordedLabelsProgressLogAndPumpsPerKind) {
    COPY_ENV(env, "copy_docevents");
    env.loadFixture();
    for (const char* t : {"orv_2024_01", "orv_ip_2024_01", "orv_ot_2024_01", "orv_op_2024_01", "orv_hn_data",
                          "orv_ipd_2024"})
        env.engine->PrepareSlaveTable(t, env.dstDb, orv::ExistenceQuery::Grouped);
    env.onDst("INSERT INTO orv_2024_01 (year_month_id) VALUES (2)");

    // Visit: 5 rows in pages of 2: round(3.5) = 4 pages, the last one empty; row 2 is already there.
    env.sink.events.clear();
    env.engine->CopyDocumentTable("orv_2024_01", Options(DocumentKind::Visit, 2, true));
    const std::string p = "page:select * from orv_2024_01  limit ";
    EXPECT_EQ(env.sink.events,
              (std::vector<std::string>{"table:orv_2024_01",
                                        "pump", p + "0,2", "max:2", "pos:0", "row:0",
                                        "pos:1", "pump", "pump",  // inserted: after the lookup and after the post
                                        "pos:2", "pump",          // already there: after the lookup only
                                        "pump", p + "2,2", "max:2", "pos:0", "row:0", "pos:1", "pump", "pump",
                                        "pos:2", "pump", "pump",
                                        "pump", p + "4,2", "max:1", "pos:0", "row:0", "pos:1", "pump", "pump",
                                        "pump", p + "6,2", "max:0", "pos:0", "row:0"}));

    // ip: one pump at the start of the table; 3 rows in pages of 2 give round(2.5) = 2 pages.
    env.sink.events.clear();
    env.engine->CopyDocumentTable("orv_ip_2024_01", Options(DocumentKind::Ip, 2, true));
    const std::string ip = "page:select * from orv_ip_2024_01  limit ";
    EXPECT_EQ(env.sink.events,
              (std::vector<std::string>{"table:orv_ip_2024_01", "pump", ip + "0,2", "max:2", "pos:0", "row:0",
                                        "pos:1", "pos:2", ip + "2,2", "max:1", "pos:0", "row:0", "pos:1"}));

    // op: a pump at the start of each page; 2 rows in pages of 1 give 3 pages, the last one empty.
    env.sink.events.clear();
    env.engine->CopyDocumentTable("orv_op_2024_01", Options(DocumentKind::Op, 1, true));
    const std::string op = "page:select * from orv_op_2024_01  limit ";
    EXPECT_EQ(env.sink.events,
              (std::vector<std::string>{"table:orv_op_2024_01", "pump", op + "0,1", "max:1", "pos:0", "row:0",
                                        "pos:1", "pump", op + "1,1", "max:1", "pos:0", "row:0", "pos:1", "pump",
                                        op + "2,1", "max:0", "pos:0", "row:0"}));

    // ot: a pump at the start of each page; the query-limit window shows the row position.
    env.sink.events.clear();
    auto ot = Options(DocumentKind::Ot, 10, true);
    ot.rowPositionInLabel = true;
    env.engine->CopyDocumentTable("orv_ot_2024_01", ot);
    EXPECT_EQ(env.sink.events,
              (std::vector<std::string>{"table:orv_ot_2024_01", "pump", "page:select * from orv_ot_2024_01  limit 0,10",
                                        "max:3", "pos:0", "row:0", "pos:1", "row:1", "pos:2", "row:2", "pos:3",
                                        "row:3"}));

    // hn: no pumps at all; pages of 3 over 4 rows: round(2.33) = 2.
    env.sink.events.clear();
    env.engine->CopyDocumentTable("orv_hn_data", Options(DocumentKind::Hn, 3));
    const std::string hn = "page:select * from orv_hn_data  limit ";
    EXPECT_EQ(env.sink.events,
              (std::vector<std::string>{"table:orv_hn_data", hn + "0,3", "max:3", "pos:0", "row:0", "pos:1", "pos:2",
                                        "pos:3", hn + "3,3", "max:1", "pos:0", "row:0", "pos:1"}));

    // ipd: every row gets its log line; a pump at the start and one per inserted row.
    env.onDst("INSERT INTO orv_ipd_2024 (year_month_id) VALUES (2)");
    env.sink.events.clear();
    env.engine->CopyDocumentTable("orv_ipd_2024", Options(DocumentKind::Ipd, 1));
    const std::string q = "select * from orv_ipd_2024  limit ";
    EXPECT_EQ(env.sink.events,
              (std::vector<std::string>{"table:orv_ipd_2024", "pump",
                                        "page:" + q + "0,1", "log:" + q + "0,1", "max:1", "pos:0", "row:0", "pos:1",
                                        "pump",
                                        "page:" + q + "1,1", "log:" + q + "1,1", "max:1", "pos:0", "row:0", "pos:1",
                                        "page:" + q + "2,1", "log:" + q + "2,1", "max:1", "pos:0", "row:0", "pos:1",
                                        "pump"}));
}

TEST(DocumentCopy, VisitRowsAreOverwrittenOnlyWhenAllowed) {
    COPY_ENV(env, "copy_overwrite");
    env.loadFixture();
    env.engine->PrepareSlaveTable("orv_2024_01", env.dstDb, orv::ExistenceQuery::Grouped);
    env.onDst("INSERT INTO orv_2024_01 VALUES (1, '1999', '12', 'old-hn', 'old-vn', 'x', 9, 'dest image', "
              "REPEAT('old pdf, longer than the new one ', 1000)),"
              "(3, '1999', '12', 'old-hn', 'old-vn', 'x', 9, 'dest image', 'keep me')");
    const std::string keep = env.onDst("SELECT * FROM orv_2024_01 ORDER BY year_month_id");

    auto r = env.engine->CopyDocumentTable("orv_2024_01", Options(DocumentKind::Visit, 50, true));
    EXPECT_EQ(r.inserted, 3);
    EXPECT_EQ(r.skipped, 2);
    EXPECT_EQ(env.onDst("SELECT * FROM orv_2024_01 WHERE year_month_id IN (1, 3) ORDER BY year_month_id"), keep);

    auto o = Options(DocumentKind::Visit, 50, true);
    o.overwriteExisting = true;
    r = env.engine->CopyDocumentTable("orv_2024_01", o);
    EXPECT_EQ(r.overwritten, 5);
    // Columns are the source's; row 1's pdf is replaced by the (shorter) source pdf, row 3's empty
    // source pdf keeps the destination's; the image is never touched.
    EXPECT_EQ(Rows(env, false, "orv_2024_01", DocumentKind::Visit, {}),
              Rows(env, true, "orv_2024_01", DocumentKind::Visit, {}));
    EXPECT_EQ(env.onDst("SELECT LENGTH(pdf), MD5(pdf) FROM orv_2024_01 WHERE year_month_id = 1"),
              env.onSrc("SELECT LENGTH(pdf), MD5(pdf) FROM orv_2024_01 WHERE year_month_id = 1"));
    EXPECT_EQ(env.onDst("SELECT year_month_id, IFNULL(pdf, 'null'), IFNULL(image, 'null') FROM orv_2024_01 "
                        "WHERE year_month_id IN (3, 8) ORDER BY 1"),
              "3\tkeep me\tdest image\n8\tpdf-8\tnull\n");
    EXPECT_EQ(env.onDst("SELECT image FROM orv_2024_01 WHERE year_month_id = 1"), "dest image\n");
    // Overwriting again changes nothing.
    std::string once = env.dstChecksum("orv_2024_01");
    env.engine->CopyDocumentTable("orv_2024_01", o);
    EXPECT_EQ(env.dstChecksum("orv_2024_01"), once);
}

TEST(DocumentCopy, PagesCoverTheCountPlusOneRoundedHalfToEven) {
    COPY_ENV(env, "copy_pages");
    for (int rows : {120, 125, 175}) {
        std::string t = "orv_2023_" + std::to_string(rows % 100);
        SCOPED_TRACE(t);
        env.onSrc(orv::VisitTableCreateSql(t) + "; INSERT INTO " + t +
                  " (year_month_id, hn, pdf) SELECT seq * 3, seq, CONCAT('pdf', seq) FROM seq_1_to_" +
                  std::to_string(rows));
        env.engine->PrepareSlaveTable(t, env.dstDb, orv::ExistenceQuery::Grouped);
        env.sink.events.clear();
        auto r = env.engine->CopyDocumentTable(t, Options(DocumentKind::Visit, 50));
        std::vector<std::string> expected;
        int pages = rows == 120 ? 3 : 4;
        for (int i = 0; i < pages; ++i) expected.push_back("select * from " + t + "  limit " + std::to_string(i * 50) + ",50");
        EXPECT_EQ(env.sink.only("page:"), expected);
        EXPECT_EQ(r.inserted, rows);
        EXPECT_EQ(env.dstChecksum(t), env.srcChecksum(t));
    }
}

// Rows removed from the source between pages cannot make the copy skip the rows after them.
TEST(DocumentCopy, ASourceChangingBetweenPagesSkipsNoRow) {
    // The key the pages follow is a single-column unique key on the kind's key column, whichever
    // index holds it: the primary key, another unique key beside a primary key of two columns
    // that it begins, or a unique key on a table without a primary key.
    const std::string columns = "year_month_id int NOT NULL, year_en varchar(4), month varchar(2), hn varchar(12) "
                                "NOT NULL DEFAULT '', vn varchar(25), spclty varchar(5), count_page int, pdf longblob";
    struct Case {
        const char* name;
        std::string create;
    };
    const Case cases[] = {
        {"primary key", orv::VisitTableCreateSql("orv_2022_01")},
        {"unique key beside a two-column primary key",
         "CREATE TABLE orv_2022_01 (" + columns + ", PRIMARY KEY (year_month_id, hn), UNIQUE KEY one (year_month_id))"},
        {"unique key, no primary key", "CREATE TABLE orv_2022_01 (" + columns + ", UNIQUE KEY one (year_month_id))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        COPY_ENV(env, "copy_stable");
        env.onSrc(c.create + "; INSERT INTO orv_2022_01 (year_month_id, pdf) SELECT seq, seq FROM seq_1_to_12");
        env.engine->PrepareSlaveTable("orv_2022_01", env.dstDb, orv::ExistenceQuery::Grouped);
        int pagePumps = 0;
        env.onPump = [&] {
            // The visit kind pumps at each page start and twice per row: after page 1, drop rows 1-4.
            if (env.sink.events.size() >= 2 && env.sink.events[env.sink.events.size() - 2].rfind("pos:", 0) != 0 &&
                ++pagePumps == 2)
                env.onSrc("DELETE FROM orv_2022_01 WHERE year_month_id <= 4");
        };
        auto r = env.engine->CopyDocumentTable("orv_2022_01", Options(DocumentKind::Visit, 4));
        EXPECT_EQ(r.inserted, 12);
        EXPECT_EQ(env.onDst("SELECT COUNT(*), SUM(year_month_id) FROM orv_2022_01"), "12\t78\n");
    }
}

// A source without a unique key on the kind's key column is read whole rows per page, in key order.
TEST(DocumentCopy, ASourceWithoutAUniqueKeyIsReadInKeyOrder) {
    COPY_ENV(env, "copy_nokey");
    env.onSrc("CREATE TABLE orv_op_2021_01 (year_month_id int, year_en varchar(4), month varchar(2), hn varchar(12),"
              " vn varchar(25), spclty varchar(5), staff_create varchar(30), staff_last varchar(30), last_update "
              "datetime, count_page int, image longblob, pdf longblob, KEY (year_month_id)) ENGINE=MyISAM;"
              "INSERT INTO orv_op_2021_01 (year_month_id, hn, image, pdf) SELECT 100 - seq, seq, REPEAT('i', seq),"
              " IF(seq % 2, REPEAT('p', seq), NULL) FROM seq_1_to_30");
    env.engine->PrepareSlaveTable("orv_op_2021_01", env.dstDb, orv::ExistenceQuery::Grouped);
    auto r = env.engine->CopyDocumentTable("orv_op_2021_01", Options(DocumentKind::Op, 7));
    EXPECT_EQ(r.inserted, 30);
    EXPECT_EQ(env.dstChecksum("orv_op_2021_01"), env.srcChecksum("orv_op_2021_01"));
}

// The ipd copy runs until the table is exhausted, whatever the listed row count said.
TEST(DocumentCopy, IpdGoesOnUntilTheTableIsExhausted) {
    COPY_ENV(env, "copy_ipd");
    env.onSrc("CREATE TABLE orv_ipd_x (year_month_id int PRIMARY KEY, year_en varchar(4), month varchar(2),"
              " hn varchar(12), an varchar(12), category_id int, spclty varchar(5), count_page int, image longblob)"
              " ENGINE=InnoDB; INSERT INTO orv_ipd_x (year_month_id, hn, image) SELECT seq, seq, 'tif' FROM seq_1_to_7;"
              "ANALYZE TABLE orv_ipd_x");
    env.engine->PrepareSlaveTable("orv_ipd_x", env.dstDb, orv::ExistenceQuery::Grouped);
    auto r = env.engine->CopyDocumentTable("orv_ipd_x", Options(DocumentKind::Ipd, 1));
    EXPECT_EQ(r.inserted, 7);
    EXPECT_EQ(env.sink.logs.size(), 7u);
    // No pdf column on the source: none is written; the image is never copied by this kind.
    EXPECT_EQ(env.onDst("SELECT COUNT(*), COUNT(image) FROM orv_ipd_x"), "7\t0\n");
}

// A pdf that cannot be read is logged and counted under the guard and the row is written
// without it; without the guard, or for an image, the copy stops with the server's error.
TEST(DocumentCopy, AFailedPdfCopyIsLoggedAndCountedAndAFailedImageStopsTheCopy) {
    COPY_ENV(env, "copy_guard");
    env.loadFixture();
    for (const char* t : {"orv_2024_01", "orv_ip_2024_01", "orv_hn_data"})
        env.engine->PrepareSlaveTable(t, env.dstDb, orv::ExistenceQuery::Grouped);
    // A source user who may read every column but the pdf (and, for the ip table, the image).
    std::string user = orvtest::uniqueName("copy_guard");
    env.onSrc("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw';"
              "GRANT SELECT (year_month_id, year_en, month, hn, vn, spclty, count_page, image) ON orv_2024_01 TO '" +
              user + "'@'%';"
              "GRANT SELECT (year_month_id, year_en, month, hn, an, category_id, spclty, count_page, pdf) ON "
              "orv_ip_2024_01 TO '" + user + "'@'%';"
              "GRANT SELECT (hn_data_id, year_en, hn, date_regis, birthday, count_page, spclty, image) ON "
              "orv_hn_data TO '" + user + "'@'%'");
    auto params = copytest::paramsFor(env.srcServer, env.srcDb);
    params.user = user;
    params.password = "pw";
    db::Connection limited(params);
    limited.open();
    TSqlRoutines routines(limited, env.dst);
    copytest::RecordingSink sink;
    orv::TableCopyEngine engine(routines, sink);

    auto r = engine.CopyDocumentTable("orv_2024_01", Options(DocumentKind::Visit, 50, true));
    EXPECT_EQ(r.inserted, 5);
    EXPECT_EQ(r.pdfFailed, 5);
    ASSERT_EQ(sink.logs.size(), 6u);
    EXPECT_EQ(sink.logs[0].substr(0, 50), "    orv_2024_01: pdf not copied, year_month_id = 1");
    EXPECT_NE(sink.logs[0].find("command denied"), std::string::npos) << sink.logs[0];
    EXPECT_EQ(sink.logs[5], "    orv_2024_01: 5 pdf not copied");
    EXPECT_EQ(env.onDst("SELECT COUNT(*), COUNT(pdf) FROM orv_2024_01"), "5\t0\n");

    EXPECT_THROW(engine.CopyDocumentTable("orv_ip_2024_01", Options(DocumentKind::Ip, 3, true)), db::Error);
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM orv_ip_2024_01"), "0\n");
    EXPECT_THROW(engine.CopyDocumentTable("orv_hn_data", Options(DocumentKind::Hn, 3, false)), db::Error);
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM orv_hn_data"), "0\n");
    limited.close();
    env.onSrc("DROP USER '" + user + "'@'%'");
}

TEST(DocumentCopy, TheQueryLimitWindowCopiesOnlyTheImage) {
    COPY_ENV(env, "copy_imageonly");
    env.loadFixture();
    env.engine->PrepareSlaveTable("orv_ot_2024_01", env.dstDb, orv::ExistenceQuery::Grouped);
    auto o = Options(DocumentKind::Ot, 10, true);
    o.blobs = {"image"};
    env.engine->CopyDocumentTable("orv_ot_2024_01", o);
    EXPECT_EQ(Rows(env, false, "orv_ot_2024_01", DocumentKind::Ot, {"image"}),
              Rows(env, true, "orv_ot_2024_01", DocumentKind::Ot, {"image"}));
    EXPECT_EQ(env.onDst("SELECT COUNT(pdf) FROM orv_ot_2024_01"), "0\n");
}

TEST(DocumentCopy, A64MiBDocumentArrivesByteExact) {
    COPY_ENV(env, "copy_bigdoc");
    env.onSrc(orv::HnTableCreateSql("orv_hn_big") +
              "; INSERT INTO orv_hn_big (hn_data_id, image, pdf) VALUES (1, REPEAT(UNHEX(MD5('x')), 4 << 20), 'p')");
    env.engine->PrepareSlaveTable("orv_hn_big", env.dstDb, orv::ExistenceQuery::Grouped);
    env.engine->CopyDocumentTable("orv_hn_big", Options(DocumentKind::Hn, 3));
    EXPECT_EQ(env.onDst("SELECT LENGTH(image), MD5(image), pdf FROM orv_hn_big"),
              env.onSrc("SELECT LENGTH(image), MD5(image), pdf FROM orv_hn_big"));
}

}  // namespace
