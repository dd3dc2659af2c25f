// The date-range visit copy through its engine on the real servers: the search and its exclusion
// list, the copy of visits with several documents, Thai texts and awkward keys, a second copy,
// the overwrite rule, open ranges and refused table names.
#include "app/daterange.h"
#include "tests/app/tablecopy_testutil.h"

#include <gtest/gtest.h>

namespace {

const char* const kSource = R"SQL(
CREATE TABLE orv_visit_opd (
  visit_opd_id int NOT NULL PRIMARY KEY, vn varchar(25), hn varchar(12), spclty varchar(5), vstdate date,
  staff varchar(50), year varchar(4), month varchar(2), scan_date datetime, count_page int, last_update datetime,
  table_name varchar(50), computer varchar(100)) DEFAULT CHARSET=tis620;
CREATE TABLE serial (name varchar(50) NOT NULL PRIMARY KEY, serial_no int) DEFAULT CHARSET=tis620;
CREATE TABLE orv_2024_01 (
  year_month_id int NOT NULL PRIMARY KEY, year_en varchar(4), month varchar(2), hn varchar(12), vn varchar(25),
  spclty varchar(5), count_page int, image longblob, pdf longblob, KEY vn (vn, spclty, hn)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
CREATE TABLE orv_2024_02 LIKE orv_2024_01;
INSERT INTO orv_visit_opd VALUES
  (1, '6701010001', '0000101', 'อายุร', '2024-01-01', 'สมชาย', '2024', '01', '2024-01-01 09:00:00', 3, '2024-01-01 09:00:00', 'orv_2024_01', 'pc1'),
  (2, 'AB0002', '0000102', '01', '2024-01-15', 'a', '2024', '01', NULL, 1, NULL, 'orv_2024_01', 'pc1'),
  (3, '67''03', 'it''s', '02', '2024-01-31', 'b', '2024', '01', NULL, 1, NULL, 'orv_2024_01', 'pc2'),
  (4, '6701010004', '0000104', NULL, '2024-01-20', 'c', '2024', '01', NULL, 1, NULL, 'orv_2024_01', 'pc2'),
  (5, '6702010001', '0000105', '01', '2024-02-01', 'd', '2024', '02', NULL, 1, NULL, 'orv_2024_02', 'pc1'),
  (6, '6701310009', '0000106', '01', '2024-01-10', 'e', '2024', '1/', NULL, 1, NULL, 'x', 'pc1');
INSERT INTO orv_2024_01 VALUES
  (11, '2024', '01', '0000101', '6701010001', 'อายุร', 1, 'tiff-11', 'pdf-11'),
  (12, '2024', '01', '0000101', '6701010001', 'อายุร', 1, REPEAT('t', 3000000), REPEAT('p', 2000000)),
  (13, '2024', '01', '0000101', '6701010001', 'อายุร', 1, NULL, 'pdf-13'),
  (21, '2024', '01', '0000102', 'AB0002', '01', 1, '', 'pdf-21'),
  (31, '2024', '01', 'it''s', '67''03', '02', 1, 'tiff-31', NULL),
  (41, '2024', '01', '0000104', '6701010004', NULL, 1, 'tiff-41', 'pdf-41'),
  (99, '2024', '01', '0000999', 'other', '01', 1, 'x', 'y');
INSERT INTO orv_2024_02 VALUES (51, '2024', '02', '0000105', '6702010001', '01', 1, 'tiff-51', 'pdf-51');
)SQL";

struct RangeEnv : copytest::ServerPair {
    std::unique_ptr<orv::TDateRangeCopy> copy;
    bool start(const std::string& prefix, bool unicode = false) {
        if (!openPair(prefix, unicode, kSource)) return false;
        copy = std::make_unique<orv::TDateRangeCopy>(*routines, sink, dstDb);
        return true;
    }
    static std::vector<std::string> vns(const db::DataPacket& p) {
        std::vector<std::string> out;
        int c = p.fieldIndex("vn");
        for (size_t r = 0; r < p.rowCount(); ++r) out.emplace_back(p.value(r, size_t(c)).value_or("NULL"));
        std::sort(out.begin(), out.end());
        return out;
    }
};

#define RANGE_ENV(env, prefix, ...)           \
    RangeEnv env;                             \
    ORV_REQUIRE_SERVER(env.srcServer);        \
    ORV_REQUIRE_SERVER(env.dstServer);        \
    ASSERT_TRUE(env.start(prefix __VA_OPT__(, ) __VA_ARGS__))

const std::vector<std::string> kJanuary = {"67'03", "6701010001", "6701010004", "6701310009", "AB0002"};

TEST(DateRangeCopy, AMonthOfVisitsArrivesWithEveryDocumentAndASecondCopyChangesNothing) {
    RANGE_ENV(env, "range_month");  // the dialog's defaults: USE UNICODE unticked
    env.onDst("CREATE TABLE serial (name varchar(50) NOT NULL PRIMARY KEY, serial_no int);"
              "INSERT INTO serial VALUES ('visit_opd_id', 100);");
    // An empty destination without even the register: with "only missing" every visit of the
    // range is listed, keys starting with letters included, and nothing is excluded.
    orv::VisitSearchResult found = env.copy->Search({"2024-01-01", "2024-01-31"}, true);
    EXPECT_EQ(found.exclusionLines, std::vector<std::string>{"0"});
    EXPECT_EQ(RangeEnv::vns(found.visits), kJanuary);

    orv::VisitCopyResult r = env.copy->Copy(found.visits, true);
    EXPECT_EQ(r.visits, 5);
    EXPECT_EQ(r.documentsInserted, 6);  // every document of a visit with three, no other visit's
    EXPECT_EQ(r.visitsInserted, 4);
    EXPECT_EQ(r.refusedNames, 1);  // month "1/" makes no table name
    ASSERT_FALSE(env.sink.logs.empty());
    EXPECT_NE(env.sink.logs[0].find("'1/'"), std::string::npos);
    const std::string docs = "SELECT year_month_id, hn, vn, spclty, MD5(image), MD5(pdf) FROM orv_2024_01 "
                             "WHERE year_month_id <> 99 ORDER BY 1";
    // Blobs that were empty on the source stay NULL on the destination.
    EXPECT_EQ(env.onDst(docs), env.onSrc("SELECT year_month_id, hn, vn, spclty, MD5(NULLIF(image,'')), MD5(pdf) "
                                         "FROM orv_2024_01 WHERE year_month_id <> 99 ORDER BY 1"));
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM orv_2024_01 WHERE year_month_id = 99"), "0\n");
    // New visits numbered by the destination's counter, Thai texts intact.
    EXPECT_EQ(env.onDst("SELECT visit_opd_id, vn, spclty, staff FROM orv_visit_opd ORDER BY visit_opd_id"),
              "101\t6701010001\tอายุร\tสมชาย\n102\tAB0002\t01\ta\n103\t67'03\t02\tb\n104\t6701010004\tNULL\tc\n");
    EXPECT_EQ(env.onDst("SELECT serial_no FROM serial"), "104\n");

    // Searched again: the visits now on the destination are excluded (the NULL spclty too).
    found = env.copy->Search({"2024-01-01", "2024-01-31"}, true);
    EXPECT_EQ(found.exclusionLines.size(), 4u);
    EXPECT_EQ(found.exclusionLines[0].rfind("\"67010100010000101", 0), 0u);  // Thai spclty as the link gives it
    EXPECT_EQ(found.exclusionLines[1].front(), ',');
    EXPECT_EQ(RangeEnv::vns(found.visits), std::vector<std::string>{"6701310009"});
    found = env.copy->Search({"2024-01-01", "2024-01-31"}, false);
    EXPECT_EQ(found.visits.rowCount(), 5u);
    std::string before = env.onDst(docs) + env.onDst("SELECT * FROM orv_visit_opd ORDER BY 1");
    r = env.copy->Copy(found.visits, true);
    EXPECT_EQ(r.documentsSkipped, 6);
    EXPECT_EQ(r.visitsInserted, 0);
    EXPECT_EQ(env.onDst(docs) + env.onDst("SELECT * FROM orv_visit_opd ORDER BY 1"), before);
}

TEST(DateRangeCopy, ExistingDocumentsAreOverwrittenOnlyWhenNotSkipped) {
    RANGE_ENV(env, "range_over", true);
    orv::VisitSearchResult found = env.copy->Search({"2024-01-01", "2024-01-01"}, false);
    ASSERT_EQ(found.visits.rowCount(), 1u);
    env.copy->Copy(found.visits, true);
    env.onDst("UPDATE orv_2024_01 SET pdf = 'changed', count_page = 7 WHERE year_month_id = 12;"
              "UPDATE orv_2024_01 SET pdf = 'kept' WHERE year_month_id = 11;");
    env.onSrc("UPDATE orv_2024_01 SET pdf = '' WHERE year_month_id = 11;");
    env.copy->Copy(found.visits, true);
    EXPECT_EQ(env.onDst("SELECT count_page, LEFT(pdf, 7) FROM orv_2024_01 WHERE year_month_id = 12"), "7\tchanged\n");
    orv::VisitCopyResult r = env.copy->Copy(found.visits, false);
    EXPECT_EQ(r.documentsOverwritten, 3);
    EXPECT_EQ(env.onDst("SELECT count_page, MD5(pdf) = MD5(REPEAT('p', 2000000)) FROM orv_2024_01 WHERE year_month_id = 12"),
              "1\t1\n");
    // An empty source pdf leaves the destination's as it was.
    EXPECT_EQ(env.onDst("SELECT pdf FROM orv_2024_01 WHERE year_month_id = 11"), "kept\n");
}

// A key the destination gives to another visit's document: in both overwrite settings that
// document is left as it is, the visit's own is not counted as skipped, the collision is logged,
// and the visit row waits for a document that reached the destination.
TEST(DateRangeCopy, AKeyHeldByAnotherVisitsDocumentIsLeftAlone) {
    RANGE_ENV(env, "range_collide");
    env.onDst("CREATE TABLE orv_2024_01 (year_month_id int NOT NULL PRIMARY KEY, year_en varchar(4), month varchar(2),"
              " hn varchar(12), vn varchar(25), spclty varchar(5), count_page int, image longblob, pdf longblob,"
              " KEY vn (vn, spclty, hn)) ENGINE=MyISAM DEFAULT CHARSET=tis620");
    // Key 21 (visit AB0002's only document) and key 11 (the first of visit 6701010001's three)
    // hold other patients' documents on the destination.
    env.onDst("INSERT INTO orv_2024_01 VALUES (21, '2024', '01', '0000777', 'OTHER1', '01', 1, 'their-tiff', 'their-pdf'),"
              " (11, '2024', '01', '0000888', 'OTHER2', '03', 2, 'tiff-888', 'pdf-888')");
    const std::string theirs = "SELECT year_month_id, hn, vn, spclty, count_page, MD5(image), MD5(pdf) FROM orv_2024_01 "
                               "WHERE year_month_id IN (11, 21) ORDER BY 1";
    const std::string before = env.onDst(theirs);
    orv::VisitSearchResult found = env.copy->Search({"2024-01-01", "2024-01-15"}, false);
    ASSERT_EQ(RangeEnv::vns(found.visits), (std::vector<std::string>{"6701010001", "6701310009", "AB0002"}));
    const struct {
        bool skipExisting;
        int64_t inserted, overwritten, skipped;
    } runs[] = {{true, 2, 0, 0}, {false, 0, 2, 0}, {true, 0, 0, 2}};  // keys 12 and 13 only
    for (const auto& run : runs) {
        SCOPED_TRACE(run.skipExisting ? "skip existing" : "overwrite");
        env.sink.logs.clear();
        orv::VisitCopyResult r = env.copy->Copy(found.visits, run.skipExisting);
        EXPECT_EQ(r.documentsCollided, 2);
        EXPECT_EQ(r.documentsInserted, run.inserted);
        EXPECT_EQ(r.documentsOverwritten, run.overwritten);
        EXPECT_EQ(r.documentsSkipped, run.skipped);
        EXPECT_EQ(env.onDst(theirs), before);
        int lines = 0;
        for (const std::string& l : env.sink.logs)
            if (l.find("is held on the destination by the document of visit") != std::string::npos) ++lines;
        EXPECT_EQ(lines, 2);
    }
    // Visit 6701010001 arrived with its other two documents; AB0002, whose only document could
    // not be placed, has no visit row (a later search lists it again).
    EXPECT_EQ(env.onDst("SELECT year_month_id, vn FROM orv_2024_01 WHERE year_month_id IN (12, 13) ORDER BY 1"),
              "12\t6701010001\n13\t6701010001\n");
    EXPECT_EQ(env.onDst("SELECT vn FROM orv_visit_opd ORDER BY vn"), "6701010001\n");
}

TEST(DateRangeCopy, AClearedDateIsNoBoundOnItsSide) {
    RANGE_ENV(env, "range_open");
    struct Case {
        orv::VisitDateRange range;
        size_t visits;
    } cases[] = {{{"", "2024-01-15"}, 3}, {{"2024-01-20", ""}, 3}, {{"", ""}, 6}, {{"2024-02-02", "2024-03-01"}, 0}};
    for (const auto& c : cases) {
        auto found = env.copy->Search(c.range, true);
        EXPECT_EQ(found.visits.rowCount(), c.visits) << c.range.first << ".." << c.range.last;
    }
}

TEST(DateRangeCopy, AMissingMonthlyTableOnTheSourceStopsTheCopyAtThatVisit) {
    RANGE_ENV(env, "range_missing");
    auto found = env.copy->Search({"2024-02-01", "2024-02-01"}, false);
    env.onSrc("DROP TABLE orv_2024_02");
    EXPECT_THROW(env.copy->Copy(found.visits, true), db::Error);
    // A monthly table missing on the destination is made from the source's text first.
    found = env.copy->Search({"2024-01-15", "2024-01-15"}, false);
    env.copy->Copy(found.visits, true);
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM orv_2024_01"), "1\n");
}

}  // namespace

// The destination's link lost between the documents of a visit: that visit gets no visit row,
// so the next search of the visits the destination lacks lists it again, and its copy brings the
// rest of its documents and then its visit row.
TEST(DateRangeCopy, ACopyStoppedWithinAVisitLeavesNoVisitRowAndTheNextSearchCompletesIt) {
    RANGE_ENV(env, "range_stopped");
    auto found = env.copy->Search({"2024-01-01", "2024-01-01"}, true);
    ASSERT_EQ(RangeEnv::vns(found.visits), std::vector<std::string>{"6701010001"});  // three documents
    const std::string id(env.dst.query("SELECT CONNECTION_ID()").value(0, 0).value_or(""));
    int pumps = 0;
    // One pump before the visit, two before each document: the fourth comes before the second.
    env.routines->setPump([&] {
        if (++pumps == 4) orvtest::mariadb(env.dstServer, "KILL CONNECTION " + id);
    });
    EXPECT_THROW(env.copy->Copy(found.visits, true), db::Error);
    env.routines->setPump({});
    EXPECT_EQ(env.onDst("SELECT year_month_id FROM orv_2024_01"), "11\n");
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM orv_visit_opd"), "0\n");

    env.dst.open();
    found = env.copy->Search({"2024-01-01", "2024-01-01"}, true);
    ASSERT_EQ(RangeEnv::vns(found.visits), std::vector<std::string>{"6701010001"});
    orv::VisitCopyResult r = env.copy->Copy(found.visits, true);
    EXPECT_EQ(r.documentsSkipped, 1);
    EXPECT_EQ(r.documentsInserted, 2);
    EXPECT_EQ(r.visitsInserted, 1);
    EXPECT_EQ(env.onDst("SELECT year_month_id, MD5(image), MD5(pdf) FROM orv_2024_01 ORDER BY 1"),
              env.onSrc("SELECT year_month_id, MD5(NULLIF(image, '')), MD5(pdf) FROM orv_2024_01 WHERE vn = '6701010001' ORDER BY 1"));
    EXPECT_EQ(env.onDst("SELECT vn FROM orv_visit_opd"), "6701010001\n");
}
