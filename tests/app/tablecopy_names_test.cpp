// Table families and name rules, the layouts the program creates, and the fixed texts of the
// table-copy engine.
#include "app/dbtables.h"
#include "app/tablecopy.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

namespace {

using orv::TableFamily;

TEST(TableNames, FamiliesByName) {
    struct Case {
        const char* name;
        TableFamily family;
    };
    const Case cases[] = {
        {"orv_hn_data", TableFamily::Hn},
        {"orv_hn", TableFamily::Hn},
        {"orv_hn it's`x", TableFamily::Hn},
        {"orv_2024_01", TableFamily::Visit},
        {"orv_2567_12", TableFamily::Visit},
        {"orv_2024_1", TableFamily::Other},     // month not two digits
        {"orv_2024_011", TableFamily::Other},   // one character too many, last two "11"
        {"orv_ip_2024_01", TableFamily::Ip},
        {"orv_ip01", TableFamily::Ip},
        {"orv_ip_2024_0a", TableFamily::Other},
        {"orv_ot_2024_01", TableFamily::Ot},
        {"orv_op_2024_01", TableFamily::Op},
        {"orv_xx_2024_01", TableFamily::Other},  // ends in digits, unknown pair
        {"orv_ipd_2024", TableFamily::Ipd},
        {"orv_ipd", TableFamily::Ipd},
        {"orv_ipd_category", TableFamily::GenericIpd},
        {"orv_ipd_audit", TableFamily::GenericIpd},
        {"orv_ipd_doctor_order_stat", TableFamily::GenericIpd},
        {"orv_visit_opd", TableFamily::VisitRegister},
        {"serial", TableFamily::Serial},
        {"system_backup_log", TableFamily::BackupLog},
        {"drug_list", TableFamily::Other},
        {"ข้อมูลแพทย์", TableFamily::Other},
        {"_", TableFamily::Other},
        {"", TableFamily::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(orv::ClassifyTable(c.name), c.family) << c.name;
}

// NameLength, NameMid and NameRight count UTF-8 characters when the name decodes as UTF-8, and
// bytes when it does not, as the two halves below check.
TEST(TableNames, CharacterPositionsCountCharacters) {
    // Thai letters are three bytes in UTF-8 but one character each.
    const std::string thai = "ยาip_01";  // ย า i p _ 0 1
    // Two Thai letters of three bytes each plus five ASCII characters make 11 bytes but 7
    // characters.
    EXPECT_EQ(orv::NameLength(thai), 7u);
    // Positions start at 1: position 2 with length 2 takes the second Thai letter and the
    // following 'i'.
    EXPECT_EQ(orv::NameMid(thai, 2, 2), "าi");
    EXPECT_EQ(orv::NameRight(thai, 2), "01");
    // In "orvxipyy01" characters 5 and 6 are "ip", the same 1-based counting on a plain ASCII
    // name.
    EXPECT_EQ(orv::NameMid("orvxipyy01", 5, 2), "ip");
    // Four Thai letters put "ip" at characters 5 and 6, although at bytes 13 and 14, so a true
    // result shows the check counts characters.
    EXPECT_TRUE(orv::IsIpTableName("ตาราip01"));   // fifth and sixth characters, not bytes
    // Asking for more characters than the name has returns the whole name instead of failing.
    EXPECT_EQ(orv::NameRight("ab", 5), "ab");
    // A start past the end returns an empty string.
    EXPECT_EQ(orv::NameMid("abc", 4, 2), "");
    // A name that is not UTF-8 (tis620 bytes) counts bytes.
    const std::string tis = "\xB5\xD2\xC3\xD2ip_01";
    // The four bytes do not decode as UTF-8, so the length is 4 + 5 = 9 bytes.
    EXPECT_EQ(orv::NameLength(tis), 9u);
    // In byte counting "ip" starts right after the four leading bytes, at position 5.
    EXPECT_EQ(orv::NameMid(tis, 5, 2), "ip");
}

TEST(TableNames, QuotedIdentifiers) {
    EXPECT_EQ(orv::QuoteIdent("plain"), "`plain`");
    // An embedded backtick is doubled so the name stays one identifier, while quotes of either
    // kind pass through unchanged.
    EXPECT_EQ(orv::QuoteIdent("a`b"), "`a``b`");
    EXPECT_EQ(orv::QuoteIdent("it's \"x\""), "`it's \"x\"`");
}

TEST(TableNames, LayoutsByteForByte) {
    // The text is compared literally, double spaces and trailing space included, so any change of
    // whitespace or column text fails here.
    EXPECT_EQ(orv::HnTableCreateSql("orv_hn_data"),
              "CREATE TABLE `orv_hn_data` (  `hn_data_id` int(11) NOT NULL,  `year_en` varchar(4) DEFAULT NULL,  "
              "`hn` varchar(12) DEFAULT NULL,  `date_regis` date DEFAULT NULL,  `birthday` date DEFAULT NULL,  "
              "`count_page` int(5) DEFAULT NULL,  `image` longblob,  `pdf` longblob,  `spclty` varchar(5) DEFAULT "
              "NULL,  PRIMARY KEY (`hn_data_id`),  KEY `hn` (`hn`) ) ENGINE=MyISAM DEFAULT CHARSET=tis620 ");
    // The uneven runs of spaces are part of the expected text and must be kept exactly.
    EXPECT_EQ(orv::VisitTableCreateSql("orv_2024_01"),
              "CREATE TABLE `orv_2024_01` (   `year_month_id` int(11) NOT NULL,   `year_en` varchar(4) DEFAULT "
              "NULL,  `month` varchar(2) DEFAULT NULL,   `hn` varchar(12) DEFAULT NULL,     `vn` varchar(25) "
              "DEFAULT NULL,     `spclty` varchar(5) DEFAULT NULL,  `count_page` int(5) DEFAULT NULL,  `image` "
              "longblob DEFAULT NULL,   `pdf` longblob DEFAULT NULL,     PRIMARY KEY (`year_month_id`),   KEY "
              "`vn` (`vn`,`spclty`,`hn`),   KEY `hn` (`hn`)                ) ENGINE=MyISAM DEFAULT CHARSET=tis620 ");
    // A name with a backtick stays one identifier.
    EXPECT_EQ(orv::HnTableCreateSql("orv_hn`x").substr(0, 25), "CREATE TABLE `orv_hn``x` ");
}

TEST(TableNames, LayoutsRunOnTheServer) {
    auto server = orvtest::destServer();
    ORV_REQUIRE_SERVER(server);
    std::string dbName = orvtest::createDatabase(server, "copy_layouts");
    // Both statements go to the client in one call; the first table's name holds a space, a quote
    // and a backtick, so the server accepts only correctly quoted identifiers.
    orvtest::mariadb(server, orv::HnTableCreateSql("orv_hn it's`x") + ";" + orv::VisitTableCreateSql("orv_2024_01"),
                     dbName);
    auto out = orvtest::mariadb(server,
                                "SELECT TABLE_NAME, ENGINE, TABLE_COLLATION, IFNULL(AUTO_INCREMENT, 'none') FROM "
                                "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME;"
                                "SELECT TABLE_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM "
                                "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() GROUP BY TABLE_NAME "
                                "ORDER BY TABLE_NAME;",
                                dbName)
                   .out;
    // The client prints tab-separated rows; "none" means neither layout has an AUTO_INCREMENT
    // counter, and the column lists must keep the order of the create statements.
    EXPECT_EQ(out,
              "orv_2024_01\tMyISAM\ttis620_thai_ci\tnone\n"
              "orv_hn it's`x\tMyISAM\ttis620_thai_ci\tnone\n"
              "orv_2024_01\tyear_month_id,year_en,month,hn,vn,spclty,count_page,image,pdf\n"
              "orv_hn it's`x\thn_data_id,year_en,hn,date_regis,birthday,count_page,image,pdf,spclty\n");
    // The EXPECT checks above do not stop the test, so the database is dropped even when they
    // fail.
    orvtest::dropDatabase(server, dbName);
}

TEST(TableCopyTexts, GenericLogLines) {
    using orv::GenericLogFormat;
    // With the same name, a one-digit counter gets two spaces after the name and a two-digit
    // counter one, so both lines are the same length up to the count.
    EXPECT_EQ(orv::GenericLogLine(GenericLogFormat::A, 1, "drug_list", 1000),
              "1._นำเข้า drug_list  จำนวน ->   1000 Record. ");
    EXPECT_EQ(orv::GenericLogLine(GenericLogFormat::A, 12, "drug_list", 1001),
              "12._นำเข้า drug_list จำนวน ->   1001 Record. ");
    EXPECT_EQ(orv::GenericLogLine(GenericLogFormat::A, 2, "my table", 5), "2._นำเข้า my table  จำนวน ->   5 Record. ");
    // Format B leaves out the table name, so the name passed here never appears.
    EXPECT_EQ(orv::GenericLogLine(GenericLogFormat::B, 3, "ignored", 1001),
              "3._____นำเข้า จำนวน ---> ทั้งหมด --->  1001 Record. ");
}

TEST(TableCopyTexts, ExistenceQueries) {
    // The two texts differ only by the trailing group by; :fdest_database and :ftable_name stay in
    // the text as named parameters for the caller to bind.
    EXPECT_EQ(orv::ExistenceSql(orv::ExistenceQuery::Grouped),
              "SELECT if(count(*)>0,1,0) as cc  FROM information_schema.tables  WHERE table_schema =:fdest_database  "
              "and table_name =:ftable_name  group by table_name ");
    EXPECT_EQ(orv::ExistenceSql(orv::ExistenceQuery::Ungrouped),
              "SELECT if(count(*)>0,1,0) as cc  FROM information_schema.tables  WHERE table_schema =:fdest_database  "
              "and table_name =:ftable_name ");
}

}  // namespace
