// The tool windows' grids show a tis620 column's Thai as Thai, with and without "USE UNICODE",
// on a server whose default set is tis620 and on one that ignores the client's handshake.
#include "ui/export_tif_to_nas_u.h"
#include "ui/tool_tif_2_pdf_u.h"

#include "tests/app/start_testenv.h"
#include "tests/tools/tools_testutil.h"

#include <QComboBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>

using namespace toolstest;

// Four cells: the source server and the tis620 server, each with USE UNICODE unticked and ticked.
TEST(ToolGrids, ThaiOfATis620ColumnIsShownAsThaiInEveryConnectionMode) {
    struct Cell {
        const char* name;
        orvtest::ServerAddress server;
        bool unicode;
    } cells[] = {{"default server, unticked", orvtest::sourceServer(), false},
                 {"default server, USE UNICODE", orvtest::sourceServer(), true},
                 {"tis620 server, unticked", orvtest::tisServer(), false},
                 {"tis620 server, USE UNICODE", orvtest::tisServer(), true}};
    // The expected patient number, inserted after SET NAMES utf8mb4 so that the server converts it
    // from UTF-8 into the tis620 database's table.
    const QString thai = QString::fromUtf8("ทดสอบไทย");
    for (const Cell& c : cells) {
        // Names the cell in every failure reported inside this pass.
        SCOPED_TRACE(c.name);
        ORV_REQUIRE_SERVER(c.server);
        wintest::qtApp();
        wintest::privateHome();
        // Boxes are collected per cell, so an error box from one cell is not blamed on another.
        wintest::Boxes boxes;
        const std::string db = orvtest::createDatabase(c.server, "grid", "tis620");
        orvtest::mariadb(c.server,
                         HnTableSql("orv_hn_2567") + ";SET NAMES utf8mb4;"
                         "INSERT INTO orv_hn_2567 (hn_data_id, year_en, hn, count_page, image) "
                         "VALUES (1, '2567', 'ทดสอบไทย', 1, 'x')",
                         db);
        {
            // The main form lives only inside this block, so its connection is closed before the
            // database is dropped.
            Tstart_f main;
            // The unicode flag of the cell decides whether the connection opens with USE UNICODE.
            main.DbConnection1.setParams(orvtest::paramsFor(c.server, db, c.unicode));
            main.DbConnection1.open();

            Ttool_tif_2_pdf_f tool(main.routines);
            tool.show();
            // Choosing the first table and clicking the button fills the tool's grid, whose column
            // 3 shows the patient number.
            tool.table_select->setCurrentIndex(0);
            tool.cxButton2->click();
            ASSERT_EQ(tool.orv_hn_2017_xx_cds->rowCount(), 1);
            EXPECT_EQ(tool.orv_hn_2017_xx_cds->item(0, 3)->text(), thai);

            Texport_tif_to_nas_f nas;
            nas.ftable_name = "orv_hn_2567";
            nas.show();
            ASSERT_TRUE(QTest::qWaitFor([&] { return nas.engine() && nas.engine()->loaded(); }, 5000));
            ASSERT_EQ(nas.DbQuery_load->rowCount(), 1);
            // The export window's grid shows the same patient number in column 1.
            EXPECT_EQ(nas.DbQuery_load->item(0, 1)->text(), thai);
        }
        // No cell may show an error box.
        EXPECT_TRUE(boxes.errors.empty()) << boxes.all();
        orvtest::dropDatabase(c.server, db);
    }
}
