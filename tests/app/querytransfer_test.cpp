// The query-limit window: its preview against what the mariadb client prints, names that are not
// one table of the source, a destination without the table, the import's pages, overwrite rule
// and pdf-less kinds, and the window's openers and guard.
#include "ui/query_transfer_u.h"
#include "app/querytransfer.h"
#include "ui/start_u.h"
#include "tests/app/start_testenv.h"
#include "tests/app/tablecopy_testutil.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <sstream>

namespace {

// Source fixture for every test here. In drug, names are NULL when seq % 3 = 0. Pic is NULL for
// even seq, while an odd seq gets seq bytes (seq 21 gives 21 bytes). Note is empty when seq % 5 =
// 0, and the price seq / 4 is stored to two places, so seq 21 gives 5.25. The orv_2024_01 table
// has 12 rows, orv_ip_2024_01 has 5, and orv_hn_data has 1.
const char* const kTables = R"SQL(
CREATE TABLE drug (id int PRIMARY KEY, name varchar(50), price decimal(8,2), note text, pic blob) DEFAULT CHARSET=tis620;
INSERT INTO drug SELECT seq, IF(seq % 3 = 0, NULL, CONCAT('ยา ', seq)), seq / 4, REPEAT('ก', seq % 5),
  IF(seq % 2 = 0, NULL, REPEAT(CHAR(seq), seq)) FROM seq_1_to_40;
CREATE TABLE orv_2024_01 (year_month_id int NOT NULL PRIMARY KEY, year_en varchar(4), month varchar(2), hn varchar(12),
  vn varchar(25), spclty varchar(5), count_page int, image longblob, pdf longblob) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO orv_2024_01 SELECT seq, '2024', '01', CONCAT('hn', seq), CONCAT('vn', seq), 'อายุร', 1, CONCAT('tif', seq),
  CONCAT('pdf', seq) FROM seq_1_to_12;
CREATE TABLE orv_ip_2024_01 (year_month_id int NOT NULL PRIMARY KEY, year_en varchar(4), month varchar(2), hn varchar(12),
  an varchar(12), category_id int, spclty varchar(5), count_page int, image longblob, pdf longblob) ENGINE=MyISAM DEFAULT CHARSET=tis620;
INSERT INTO orv_ip_2024_01 SELECT seq, '2024', '01', 'hn', 'an', 1, '01', 1, CONCAT('tif', seq), CONCAT('pdf', seq) FROM seq_1_to_5;
CREATE TABLE orv_hn_data (hn_data_id int NOT NULL PRIMARY KEY, hn varchar(12)) DEFAULT CHARSET=tis620;
INSERT INTO orv_hn_data VALUES (1, 'x');
)SQL";

// Pairs the two servers from ServerPair with a TQueryTransfer over them; q stays null until start
// succeeds.
struct Env : copytest::ServerPair {
    std::unique_ptr<orv::TQueryTransfer> q;
    bool start(const std::string& prefix, bool unicode) {
        // q is built only after openPair has loaded kTables, so it is never made over a
        // half-opened pair.
        if (!openPair(prefix, unicode, kTables)) return false;
        q = std::make_unique<orv::TQueryTransfer>(*routines, sink, srcDb, dstDb);
        return true;
    }
};

// Because ASSERT_TRUE returns from the enclosing function on failure, this macro only fits void
// test bodies. It also checks both servers before start runs.
#define QT_ENV(env, prefix, unicode)    \
    Env env;                            \
    ORV_REQUIRE_SERVER(env.srcServer);  \
    ORV_REQUIRE_SERVER(env.dstServer);  \
    ASSERT_TRUE(env.start(prefix, unicode))

// The grid's text of a preview, one line per row, tab-separated, NULL as the client prints it.
std::string GridText(const orv::PreviewRows& p) {
    // The packet's blobLength goes to the model so blob cells render the same placeholder text the
    // window's grid would show.
    orv::TDataSetModel m;
    m.setPacket(p.rows, {}, p.blobLength);
    std::string out;
    for (int r = 0; r < m.rowCount(); ++r) {
        for (int c = 0; c < m.columnCount(); ++c) {
            // NULL comes from the packet's value, not the model's text. That keeps SQL NULL apart
            // from an empty string, such as drug's note for seq 5 (5 % 5 = 0).
            bool null = !p.rows.value(size_t(r), size_t(c));
            out += (c ? "\t" : "") + (null ? std::string("NULL") : m.data(m.index(r, c)).toString().toStdString());
        }
        out += "\n";
    }
    return out;
}

class QueryPreviewModes : public ::testing::TestWithParam<bool> {};

TEST_P(QueryPreviewModes, Limit20Comma10ShowsWhatTheClientPrintsWithBlobsAsPlaceholders) {
    QT_ENV(env, "ql_preview", GetParam());
    env.onDst("CREATE TABLE drug (id int PRIMARY KEY, name varchar(50), price decimal(8,2), note text, pic blob)"
              " DEFAULT CHARSET=tis620; INSERT INTO drug VALUES (21, 'ปลายทาง', 1, '', NULL);");
    // Offset 20 and count 10 select ids 21 to 30. The client query renders pic as "(BLOB n
    // bytes)", so id 21 must show "(BLOB 21 bytes)" to match.
    orv::QueryPreview p = env.q->Preview("drug", 20, 10);
    const std::string client = env.onSrc(
        "SELECT id, name, price, note, IF(pic IS NULL, NULL, CONCAT('(BLOB ', LENGTH(pic), ' bytes)')) FROM drug LIMIT 20,10");
    EXPECT_EQ(p.source.rows.rowCount(), 10u);
    EXPECT_EQ(GridText(p.source), client);
    ASSERT_TRUE(p.destinationHasTable);
    // The destination's one row sits at position 0, so offset 0 brings it back, with price 1
    // printed as 1.00, then an empty note and NULL pic.
    EXPECT_EQ(p.destination.rows.rowCount(), 0u);  // its one row is not in this range
    EXPECT_EQ(GridText(env.q->Preview("drug", 0, 10).destination), "21\tปลายทาง\t1.00\t\tNULL\n");

    // A negative offset or count throws, while a count of 0 is accepted and returns no rows.
    EXPECT_THROW(env.q->Preview("drug", -1, 10), db::Error);
    EXPECT_THROW(env.q->Preview("drug", 0, -5), db::Error);
    EXPECT_EQ(env.q->Preview("drug", 0, 0).source.rows.rowCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(UnicodeUntickedAndTicked, QueryPreviewModes, ::testing::Values(false, true));

TEST(QueryTransfer, ANameThatIsNotOneSourceTableIsRefusedAndChangesNothing) {
    QT_ENV(env, "ql_names", false);
    // These grant-table checksums must be unchanged after every refused name, proving no injected
    // statement reached the destination.
    auto mysqlSums = [&] {
        return orvtest::mariadb(env.dstServer, "CHECKSUM TABLE mysql.global_priv, mysql.db, mysql.tables_priv EXTENDED").out;
    };
    const std::string before = mysqlSums();
    env.onDst("CREATE TABLE drug (id int); INSERT INTO drug VALUES (1);");
    // The names cover a system table, quote and backtick injections, an added LIMIT clause, a case
    // change and a trailing space. Each must be refused by both Preview and Import, with no table
    // of that name created.
    for (const char* name : {"mysql.global_priv", "drug`; DROP TABLE drug; --", "drug' OR '1'='1", "drug\" or \"1",
                             "drug limit 1", "DRUG", "drug "}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(env.q->Preview(name, 0, 10), db::Error);
        EXPECT_FALSE(orv::HasTableExactly(env.dst, env.dstDb, name));
        EXPECT_THROW(env.q->Import(name), db::Error);
    }
    EXPECT_EQ(mysqlSums(), before);
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM drug"), "1\n");
    EXPECT_EQ(env.onDst("SHOW TABLES"), "drug\n");
}

TEST(QueryTransfer, ImportCopiesByTheWindowsPagesAndOverwritesVisitRows) {
    QT_ENV(env, "ql_import", false);
    env.q->Import("orv_2024_01");
    env.onDst("UPDATE orv_2024_01 SET hn = 'changed', pdf = 'old' WHERE year_month_id IN (3, 11)");
    env.sink.events.clear();
    // The second import must overwrite rows 3 and 11, which the UPDATE changed on the destination.
    orv::QueryImportResult r = env.q->Import("orv_2024_01");
    EXPECT_TRUE(r.document);
    // With pages of 5, the 12 rows need three pages: 0,5 then 5,5 then 10,5.
    EXPECT_EQ(env.sink.only("page:"),
              (std::vector<std::string>{"select * from orv_2024_01  limit 0,5", "select * from orv_2024_01  limit 5,5",
                                        "select * from orv_2024_01  limit 10,5"}));
    EXPECT_EQ(env.sink.logs.front(), "start....orv_2024_01");
    EXPECT_EQ(env.onDst("SELECT COUNT(*) FROM orv_2024_01 WHERE hn = 'changed' OR pdf = 'old'"), "0\n");
    // Row positions restart per page. Pages one and two each reach 5 and the last reaches 2, so
    // "row:12" never appears.
    EXPECT_EQ(env.sink.count("row:12"), 0u);
    EXPECT_EQ(env.sink.count("row:5"), 2u);  // the position after every row of a page

    // An ip table: its image only, and the rows that went in without their pdf named.
    env.sink.logs.clear();
    // For an ip table only image is copied, so all five rows land with a NULL pdf and are listed
    // by id.
    r = env.q->Import("orv_ip_2024_01");
    EXPECT_EQ(r.withoutPdf, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(env.onDst("SELECT COUNT(*), SUM(pdf IS NULL), SUM(image = CONCAT('tif', year_month_id)) FROM orv_ip_2024_01"),
              "5\t5\t5\n");
    // The first log line is the start line and the second is the note listing the rows without
    // pdf.
    ASSERT_EQ(env.sink.logs.size(), 2u);
    EXPECT_EQ(env.sink.logs[1], "    orv_ip_2024_01: 5 rows copied without their pdf (a later set run will not add it), "
                                "year_month_id: 1 2 3 4 5");
    // A generic table gets the counter 1; orv_hn_data, of no kind by the rules of set 1, is
    // copied whole, with the line that says why.
    env.sink.logs.clear();
    env.q->Import("drug");
    // Drug has 40 rows, and as a generic table it is logged with counter 1.
    EXPECT_EQ(env.sink.logs[1], "1._นำเข้า drug  จำนวน ->   40 Record. ");
    env.sink.logs.clear();
    env.q->Import("orv_hn_data");
    // CHECKSUM prints the qualified table name before the tab, and that name differs between the
    // two databases, so only the checksum part is compared.
    auto sum = [](const std::string& out) { return out.substr(out.find('\t')); };
    EXPECT_EQ(sum(env.onDst("CHECKSUM TABLE orv_hn_data EXTENDED")), sum(env.onSrc("CHECKSUM TABLE orv_hn_data EXTENDED")));
    EXPECT_NE(env.onDst("SELECT COUNT(*) FROM orv_hn_data"), "0\n");
    ASSERT_GE(env.sink.logs.size(), 2u);
    EXPECT_EQ(env.sink.logs[1], "    orv_hn_data: named like a document table of no known kind; copied as an ordinary table");
}

class QueryWindow : public ::testing::Test {
protected:
    void SetUp() override {
        wintest::qtApp();
        wintest::privateHome();
    }
    wintest::Boxes boxes;
};

TEST_F(QueryWindow, OpenersPreviewAMissingDestinationTableAndTheImportGuard) {
    auto src = orvtest::sourceServer();
    auto dst = orvtest::destServer();
    ORV_REQUIRE_SERVER(src);
    ORV_REQUIRE_SERVER(dst);
    std::string sdb = orvtest::createDatabase(src, "qlwin", "tis620");
    std::string ddb = orvtest::createDatabase(dst, "qlwin", "tis620");
    orvtest::mariadb(src, kTables, sdb);
    orvtest::mariadb(dst, "CREATE TABLE drug (id int PRIMARY KEY, name varchar(50)); INSERT INTO drug VALUES (1, 'd');", ddb);
    Tstart_f w;
    // Before any connection there is no table list, so the query window does not open.
    w.query1->trigger();  // no list yet: nothing opens
    EXPECT_EQ(query_transfer_f, nullptr);
    wintest::DialogDriver driver({[&](Tconnect_f* d) {
        wintest::fill(d, src, sdb, dst, ddb);
        d->cxButton1->click();
    }});
    w.ConnectionClick();
    ASSERT_TRUE(boxes.messages.empty()) << boxes.all();
    // Stopping the driver's poll keeps it from acting on the query window that opens next.
    driver.poll.stop();

    std::vector<std::string> seen;
    // The callback is queued before the trigger at 521. Since query_transfer_f is already freed
    // when that trigger returns, the callback must run while the window is open, driving it from
    // inside.
    QTimer::singleShot(0, [&] {
        Tquery_transfer_f* q = query_transfer_f;
        if (!q) return;
        seen.push_back(q->windowTitle().toStdString());
        seen.push_back(q->table_name->text().toStdString());
        q->table_name->setText("drug");
        q->cxButton1->click();
        // The destination's drug table has one row.
        seen.push_back(std::to_string(q->DBGrid2->model()->rowCount()));
        q->table_name->setText("orv_2024_01");  // the destination has no such table
        q->sql_limit1->setValue(-3);
        q->cxButton1->click();
        // Records source rows, destination rows and the destination status after asking for a
        // table the destination lacks.
        seen.push_back(std::to_string(q->DBGrid1->model()->rowCount()) + "/" +
                       std::to_string(q->DBGrid2->model()->rowCount()) + "/" + q->slave_state->text().toStdString());
        {
            // While this guard is held, the import refuses with the "Set 1 is still running" box,
            // so the SHOW TABLES just after finds nothing. The guard is released when the block
            // ends.
            os::BusyGuard running("cxButton_1");  // the import waits for a running command
            q->cxButton3->click();
        }
        seen.push_back(orvtest::mariadb(orvtest::destServer(), "SHOW TABLES LIKE 'orv\\_2024\\_01'", ddb).out);
        // With the guard gone, this click really imports, and the memo's first line is the
        // import's start log.
        q->cxButton3->click();
        q->WaitForCommand();
        seen.push_back(q->cxMemo1->toPlainText().split('\n').front().toStdString());
        // Closes the window, which lets the trigger at 521 return.
        q->cxButton2->click();
    });
    w.query1->trigger();
    EXPECT_EQ(query_transfer_f, nullptr);  // freed when it closed
    ASSERT_EQ(seen.size(), 6u) << boxes.all();
    EXPECT_EQ(seen[0], "query_transfer_f");
    EXPECT_FALSE(seen[1].empty());  // the current table of set 1
    EXPECT_EQ(seen[2], "1");
    EXPECT_EQ(seen[3], "10/0/The destination has no table orv_2024_01.");  // the offset field stays at 0
    EXPECT_EQ(seen[4], "");
    EXPECT_EQ(seen[5], "start....orv_2024_01");
    ASSERT_EQ(boxes.messages.size(), 1u) << boxes.all();
    EXPECT_EQ(boxes.messages[0], "Set 1 is still running: the import waits until it has ended.");
    EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
    // All 12 source rows reached the destination through the window's import.
    EXPECT_EQ(orvtest::mariadb(dst, "SELECT COUNT(*) FROM orv_2024_01", ddb).out, "12\n");
    orvtest::dropDatabase(src, sdb);
    orvtest::dropDatabase(dst, ddb);
}

}  // namespace
