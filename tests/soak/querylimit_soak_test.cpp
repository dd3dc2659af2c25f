// The query-limit window's import under faults: one table after another, as a user imports them
// (a visit table, always overwritten; in-patient and other-document tables, without their pdf; a
// master table with digits in its name, a keyless log, every column type with the values an old
// non-strict server let in), into a destination that already holds some of them; one fault per
// run on the source's or the destination's link, or the working folder's disk full while a
// table's CREATE TABLE text is kept. A failed run leaves only rows the destination had or the
// fault-free run gives, and a second run completes the import.
#include "app/querytransfer.h"
#include "tests/soak/soak.h"

namespace {

using orvtest::FaultProxy;

const std::vector<std::string> kImported = {"orv_2024_01", "orv_ip_2024_01", "orv_ot_2024_01", "icd10",
                                            "keyless_log", "all_types",      "drug_list",      "ข้อมูลแพทย์"};

// Beside the families of tables: a master table whose name ends in digits, and scans big enough
// that a fault meets a document in the middle.
const char* const kSourceExtra = R"SQL(
SET NAMES utf8mb4;
CREATE TABLE `icd10` (`code` varchar(10) NOT NULL, `name` varchar(200), `name_th` varchar(200), PRIMARY KEY (`code`))
  ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `icd10` SELECT CONCAT(CHAR(65 + seq % 26), LPAD(seq, 3, '0')), CONCAT('disease ', seq), CONCAT('โรค ', seq)
  FROM seq_1_to_400;
INSERT INTO `orv_2024_01` SELECT 100 + seq, '2024', '01', CONCAT('00002', seq), CONCAT('6701', seq), 'อายุร', seq % 4,
  CONCAT('II*', seq, REPEAT(SHA2(seq, 512), 200 + 40 * seq)), IF(seq % 3 = 0, NULL, CONCAT('%PDF-', REPEAT(MD5(seq), 900)))
  FROM seq_1_to_12;
)SQL";

// What an earlier import left on the destination: a visit row since changed there, a master
// table in part with one row of its own, one of the keyless log's rows.
const char* const kDestination = R"SQL(
SET NAMES utf8mb4;
CREATE TABLE `orv_2024_01` (`year_month_id` int(11) NOT NULL, `year_en` varchar(4) DEFAULT NULL, `month` varchar(2) DEFAULT NULL,
  `hn` varchar(12) DEFAULT NULL, `vn` varchar(25) DEFAULT NULL, `spclty` varchar(5) DEFAULT NULL, `count_page` int(5) DEFAULT NULL,
  `image` longblob DEFAULT NULL, `pdf` longblob DEFAULT NULL, PRIMARY KEY (`year_month_id`), KEY `vn` (`vn`,`spclty`,`hn`),
  KEY `hn` (`hn`)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `orv_2024_01` VALUES (2, '2024', '01', '0000124', '670105080002', '01', 9, 'changed here', 'changed pdf');
CREATE TABLE `drug_list` (`drug_id` int(11) NOT NULL AUTO_INCREMENT, `drug_name` varchar(100),
  `price` decimal(10,2), PRIMARY KEY (`drug_id`)) ENGINE=InnoDB DEFAULT CHARSET=tis620;
INSERT INTO `drug_list` VALUES (1, 'พาราเซตามอล', 1.50), (9, 'ยาแก้ไอ ของที่นี่', 2.00);
CREATE TABLE `keyless_log` (`at` datetime, `message` varchar(200)) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO `keyless_log` VALUES ('2024-01-01 00:00:00', 'เริ่ม');
)SQL";

struct NullSink : orv::TableCopySink {
    void tableName(const std::string&) override {}
    void pageText(const std::string&) override {}
    void rowText(const std::string&) override {}
    void progressMax(int64_t) override {}
    void progressPosition(int64_t) override {}
    void log(const std::string&) override {}
};

struct QueryImportScenario : soak::Scenario {
    orvtest::ServerAddress srcServer = orvtest::sourceServer(), dstServer = orvtest::destServer();
    std::string srcDb, dstDb;
    std::unique_ptr<FaultProxy> srcLink, dstLink;
    soak::RowsByTable allowed;  // the destination's rows before any run and after the fault-free one

    bool start() {
        if (!srcServer.present() || !dstServer.present()) return false;
        srcDb = orvtest::createDatabase(srcServer, "soakql", "tis620");
        dstDb = orvtest::createDatabase(dstServer, "soakql", "tis620");
        orvtest::mariadb(srcServer, orvtest::readFile(orvtest::fixturePath("schema_orv_families.sql")) + kSourceExtra, srcDb);
        srcLink = std::make_unique<FaultProxy>(srcServer);
        dstLink = std::make_unique<FaultProxy>(dstServer);
        if (!srcLink->start() || !dstLink->start()) return false;
        links = {{"source", srcLink.get()}, {"destination", dstLink.get()}};
        return true;
    }
    ~QueryImportScenario() override {
        if (!srcDb.empty()) orvtest::dropDatabase(srcServer, srcDb);
        if (!dstDb.empty()) orvtest::dropDatabase(dstServer, dstDb);
    }
    void reset() override {
        orvtest::mariadb(dstServer, "DROP DATABASE IF EXISTS `" + dstDb + "`; CREATE DATABASE `" + dstDb + "` CHARACTER SET tis620");
        orvtest::mariadb(dstServer, kDestination, dstDb);
        if (allowed.empty()) allowed = soak::rowsByTable(dstServer, dstDb);
    }
    soak::Attempt run() override {
        return soak::guarded([&] {
            db::Connection s(soak::linkParams(*this, srcLink->address(), srcDb));
            db::Connection d(soak::linkParams(*this, dstLink->address(), dstDb));
            s.open();
            d.open();
            TSqlRoutines routines(s, d);
            NullSink sink;
            orv::TQueryTransfer q(routines, sink, srcDb, dstDb);
            for (const auto& t : kImported) q.Import(t);
        });
    }
    std::string outcome() override { return soak::tablesState(dstServer, dstDb); }
    void learn() override {
        soak::unite(allowed, soak::rowsByTable(dstServer, dstDb));
        EXPECT_EQ(soak::baseTables(dstServer, dstDb).size(), kImported.size());
    }
    std::string damage() override { return soak::rowsBeyond(dstServer, dstDb, allowed); }
    uint64_t diskBytes() override { return soak::largestCreateText(srcServer, srcDb, kImported); }
};

TEST(QueryImportSoak, EveryFaultFailsCleanlyOrImportsAllAndASecondRunCompletes) {
    QueryImportScenario sc;
    ORV_REQUIRE_SERVER(sc.srcServer);
    ORV_REQUIRE_SERVER(sc.dstServer);
    ASSERT_TRUE(sc.start());
    soak::runSoak("query-limit import", sc, 3);
}

}  // namespace
