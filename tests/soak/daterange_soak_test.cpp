// The date-range visit copy under faults: the search of two months' visits not yet on the
// destination and the copy of the visits found, with their documents, as the user runs them; one
// fault per run on the source's or the destination's link, or the working folder's disk full
// while a monthly table's CREATE TABLE text is kept. A failed run leaves only rows the fault-free
// run gives (a document row whole or not at all) and no visit row whose documents are not all
// there, so the next search lists the visit again and its copy completes it.
#include "app/daterange.h"
#include "tests/app/tablecopy_testutil.h"
#include "tests/soak/soak.h"

namespace {

using orvtest::FaultProxy;

// Two months of visits on a tis620 source, MyISAM as the hospitals' are: a visit with three
// documents, Thai and quoted keys, a NULL spclty, a visit without documents, one already on the
// destination and one whose only document's key the destination gives another visit.
const char* const kSource = R"SQL(
SET @all256 = UNHEX('000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F808182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9FA0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF');
CREATE TABLE `orv_visit_opd` (
  `visit_opd_id` int(11) NOT NULL, `vn` varchar(25), `hn` varchar(12), `spclty` varchar(5),
  `vstdate` date, `staff` varchar(30), `year` varchar(4), `month` varchar(2), `scan_date` datetime,
  `count_page` int(5), `last_update` datetime, `table_name` varchar(30), `computer` varchar(50),
  PRIMARY KEY (`visit_opd_id`)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
CREATE TABLE `serial` (`name` varchar(30) NOT NULL, `serial_no` int(11), PRIMARY KEY (`name`)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `serial` VALUES ('visit_opd_id', 7);
CREATE TABLE `orv_2024_01` (`year_month_id` int(11) NOT NULL, `year_en` varchar(4) DEFAULT NULL, `month` varchar(2) DEFAULT NULL,
  `hn` varchar(12) DEFAULT NULL, `vn` varchar(25) DEFAULT NULL, `spclty` varchar(5) DEFAULT NULL, `count_page` int(5) DEFAULT NULL,
  `image` longblob DEFAULT NULL, `pdf` longblob DEFAULT NULL, PRIMARY KEY (`year_month_id`), KEY `vn` (`vn`,`spclty`,`hn`),
  KEY `hn` (`hn`)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
CREATE TABLE `orv_2024_02` LIKE `orv_2024_01`;
INSERT INTO `orv_visit_opd` VALUES
  (1, '670105080001', '0000123', 'อายุร', '2024-01-05', 'สมชาย', '2024', '01', '2024-01-05 09:00:00', 5, '2024-01-05 09:10:00', 'orv_2024_01', 'scan-01'),
  (2, '670105080002', '0000124', '01', '2024-01-05', NULL, '2024', '01', NULL, 1, NULL, 'orv_2024_01', NULL),
  (3, '67''03', 'it''s', '02', '2024-01-31', 'ก', '2024', '01', '0000-00-00 00:00:00', 2, NULL, 'orv_2024_01', 'pc2'),
  (4, '670201000004', '0000126', NULL, '2024-02-01', 'b', '2024', '02', NULL, 2, NULL, 'orv_2024_02', 'pc1'),
  (5, '670210000005', '0000127', '03', '2024-02-10', 'c', '2024', '02', NULL, 1, NULL, 'orv_2024_02', 'pc1'),
  (6, '670115000006', '0000128', '01', '2024-01-15', 'd', '2024', '01', NULL, 1, NULL, 'orv_2024_01', 'pc1'),
  (7, '670116000007', '0000129', '01', '2024-01-16', 'e', '2024', '01', NULL, 0, NULL, 'orv_2024_01', 'pc1');
INSERT INTO `orv_2024_01` VALUES
  (1, '2024', '01', '0000123', '670105080001', 'อายุร', 2, CONCAT('II*-1', REPEAT(@all256, 160)), CONCAT('%PDF-1', REPEAT(@all256, 90))),
  (2, '2024', '01', '0000123', '670105080001', 'อายุร', 2, CONCAT('II*-2', REPEAT(@all256, 150)), NULL),
  (3, '2024', '01', '0000123', '670105080001', 'อายุร', 1, '', CONCAT('%PDF-3', REPEAT(@all256, 70))),
  (4, '2024', '01', '0000124', '670105080002', '01', 1, NULL, CONCAT('%PDF-4', REPEAT(@all256, 120))),
  (5, '2024', '01', 'it''s', '67''03', '02', 1, CONCAT('II*-5', REPEAT(@all256, 100)), ''),
  (6, '2024', '01', 'it''s', '67''03', '02', 1, CONCAT('II*-6', REPEAT(@all256, 60)), CONCAT('%PDF-6', @all256)),
  (7, '2024', '01', '0000128', '670115000006', '01', 1, 'tiff-7', 'pdf-7');
INSERT INTO `orv_2024_02` VALUES
  (1, '2024', '02', '0000126', '670201000004', NULL, 1, CONCAT('II*-21', REPEAT(@all256, 130)), CONCAT('%PDF-21', @all256)),
  (2, '2024', '02', '0000126', '670201000004', NULL, 1, CONCAT('II*-22', REPEAT(@all256, 40)), NULL),
  (3, '2024', '02', '0000127', '670210000005', '03', 1, 'tiff-23', 'pdf-23');
)SQL";

// The destination as a second station left it: its counter, the visit already copied, and the
// key of visit 5's only document held by another visit's document.
const char* const kDestination = R"SQL(
CREATE TABLE `serial` (`name` varchar(30) NOT NULL, `serial_no` int(11), PRIMARY KEY (`name`)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `serial` VALUES ('visit_opd_id', 500);
CREATE TABLE `orv_visit_opd` (
  `visit_opd_id` int(11) NOT NULL, `vn` varchar(25), `hn` varchar(12), `spclty` varchar(5),
  `vstdate` date, `staff` varchar(30), `year` varchar(4), `month` varchar(2), `scan_date` datetime,
  `count_page` int(5), `last_update` datetime, `table_name` varchar(30), `computer` varchar(50),
  PRIMARY KEY (`visit_opd_id`)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `orv_visit_opd` VALUES (77, '670115000006', '0000128', '01', '2024-01-15', 'd', '2024', '01', NULL, 1, NULL, 'orv_2024_01', 'pc1');
CREATE TABLE `orv_2024_01` (`year_month_id` int(11) NOT NULL, `year_en` varchar(4) DEFAULT NULL, `month` varchar(2) DEFAULT NULL,
  `hn` varchar(12) DEFAULT NULL, `vn` varchar(25) DEFAULT NULL, `spclty` varchar(5) DEFAULT NULL, `count_page` int(5) DEFAULT NULL,
  `image` longblob DEFAULT NULL, `pdf` longblob DEFAULT NULL, PRIMARY KEY (`year_month_id`), KEY `vn` (`vn`,`spclty`,`hn`),
  KEY `hn` (`hn`)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `orv_2024_01` VALUES (7, '2024', '01', '0000128', '670115000006', '01', 1, 'tiff-7', 'pdf-7');
CREATE TABLE `orv_2024_02` LIKE `orv_2024_01`;
INSERT INTO `orv_2024_02` VALUES (3, '2024', '02', '0000999', 'OTHER', '01', 4, 'their-tiff', 'their-pdf');
)SQL";

const std::set<std::string> kRegister = {"orv_visit_opd", "serial"};

// Each visit row of the destination, without the number its counter gave it, with the digest of
// its documents in its monthly table (the two of this source).
std::string VisitsWithDocuments(const orvtest::ServerAddress& s, const std::string& db) {
    return soak::sql(s, db,
                     "SELECT v.vn, v.hn, v.spclty, v.vstdate, v.staff, v.year, v.month, v.scan_date, v.count_page, v.last_update,"
                     " v.table_name, v.computer, (SELECT MD5(GROUP_CONCAT(CONCAT_WS('|', d.year_month_id, MD5(d.image), MD5(d.pdf),"
                     " d.count_page) ORDER BY d.year_month_id)) FROM (SELECT * FROM orv_2024_01 UNION ALL SELECT * FROM orv_2024_02) d"
                     " WHERE d.month <=> v.month AND d.vn <=> v.vn AND d.hn <=> v.hn AND d.spclty <=> v.spclty)"
                     " FROM orv_visit_opd v ORDER BY v.vn, v.hn, v.spclty");
}

// "" when the visit numbers are distinct and none is past the counter, and the visit copied
// before kept its number.
std::string Numbering(const orvtest::ServerAddress& s, const std::string& db) {
    std::string got = soak::sql(s, db,
                                "SELECT COUNT(DISTINCT visit_opd_id) = COUNT(*), MAX(visit_opd_id) <= (SELECT serial_no FROM serial"
                                " WHERE name = 'visit_opd_id'), SUM(visit_opd_id = 77 AND vn = '670115000006') FROM orv_visit_opd");
    return got == "1\t1\t1\n" ? "" : "visit numbers not drawn from the counter: " + got;
}

struct NullSink : orv::TableCopySink {
    void tableName(const std::string&) override {}
    void pageText(const std::string&) override {}
    void rowText(const std::string&) override {}
    void progressMax(int64_t) override {}
    void progressPosition(int64_t) override {}
    void log(const std::string&) override {}
};

struct DateRangeScenario : soak::Scenario {
    orvtest::ServerAddress srcServer = orvtest::sourceServer(), dstServer = orvtest::destServer();
    std::string srcDb, dstDb;
    std::unique_ptr<FaultProxy> srcLink, dstLink;
    soak::RowsByTable allowed;  // the rows of the destination before any run and after the fault-free one
    std::string goodVisits;

    bool start() {
        if (!srcServer.present() || !dstServer.present()) return false;
        srcDb = orvtest::createDatabase(srcServer, "soakrange", "tis620");
        dstDb = orvtest::createDatabase(dstServer, "soakrange", "tis620");
        orvtest::mariadb(srcServer, kSource, srcDb);
        srcLink = std::make_unique<FaultProxy>(srcServer);
        dstLink = std::make_unique<FaultProxy>(dstServer);
        if (!srcLink->start() || !dstLink->start()) return false;
        links = {{"source", srcLink.get()}, {"destination", dstLink.get()}};
        return true;
    }
    ~DateRangeScenario() override {
        if (!srcDb.empty()) orvtest::dropDatabase(srcServer, srcDb);
        if (!dstDb.empty()) orvtest::dropDatabase(dstServer, dstDb);
    }
    void reset() override {
        orvtest::mariadb(dstServer, "DROP DATABASE IF EXISTS `" + dstDb + "`; CREATE DATABASE `" + dstDb + "` CHARACTER SET tis620");
        orvtest::mariadb(dstServer, kDestination, dstDb);
        if (allowed.empty()) allowed = soak::rowsByTable(dstServer, dstDb);
    }
    // The search of January and February, only the visits the destination lacks, and the copy
    // of the visits found, existing documents skipped: the tab's defaults.
    soak::Attempt run() override {
        return soak::guarded([&] {
            db::Connection s(soak::linkParams(*this, srcLink->address(), srcDb));
            db::Connection d(soak::linkParams(*this, dstLink->address(), dstDb));
            s.open();
            d.open();
            TSqlRoutines routines(s, d);
            NullSink sink;
            orv::TDateRangeCopy copy(routines, sink, dstDb);
            orv::VisitSearchResult found = copy.Search({"2024-01-01", "2024-02-29"}, true);
            copy.Copy(found.visits, true);
        });
    }
    std::string outcome() override {
        return soak::tablesState(dstServer, dstDb, kRegister) + "--\n" + VisitsWithDocuments(dstServer, dstDb) + "--\n" +
               Numbering(dstServer, dstDb);
    }
    void learn() override {
        soak::unite(allowed, soak::rowsByTable(dstServer, dstDb));
        goodVisits = VisitsWithDocuments(dstServer, dstDb);
        EXPECT_EQ(orvtest::lines(goodVisits).size(), 5u) << goodVisits;  // visits 1, 2, 3, 4 copied, 6 there before
    }
    // Every document row is one the destination had or the fault-free run gives, and every visit
    // row stands with exactly the documents the fault-free run gives it.
    std::string damage() override {
        std::string out = soak::rowsBeyond(dstServer, dstDb, allowed, kRegister) + Numbering(dstServer, dstDb);
        const auto good = orvtest::lines(goodVisits);
        for (const auto& v : orvtest::lines(VisitsWithDocuments(dstServer, dstDb)))
            if (std::find(good.begin(), good.end(), v) == good.end())
                out += "a visit row without all its documents: " + v.substr(0, v.find('\t')) + "; ";
        return out;
    }
    uint64_t diskBytes() override {
        return soak::largestCreateText(srcServer, srcDb, {"orv_2024_01", "orv_2024_02", "orv_visit_opd", "serial"});
    }
};

TEST(DateRangeSoak, EveryFaultFailsCleanlyOrCopiesAllAndASecondRunCompletes) {
    DateRangeScenario sc;
    ORV_REQUIRE_SERVER(sc.srcServer);
    ORV_REQUIRE_SERVER(sc.dstServer);
    ASSERT_TRUE(sc.start());
    soak::runSoak("date-range copy", sc, 3);
}

}  // namespace
