// The TIFF-to-PDF tool under faults: the search, the conversion of every row and the clearing of
// the TIFFs the PDFs cover, on tab 1, with one fault per run on the source's link or a full disk
// under the working folder. A failed run leaves each row's TIFF and PDF as they were or as the
// fault-free run makes them, and a TIFF is gone only where the row holds the PDF made of it.
#include "platform/os/os.h"
#include "tests/soak/soak.h"
#include "tests/tools/tools_testutil.h"
#include "tools/tif2pdf.h"

#include <filesystem>

namespace {

using orvtest::FaultProxy;
using orv::tools::Tif2PdfTab;

struct QuietSink : orv::tools::Tif2PdfSink {
    void log(Tif2PdfTab, const std::string&) override {}
    void progress(Tif2PdfTab, int64_t, int64_t) override {}
    void page(Tif2PdfTab, const db::DataPacket&) override {}
    bool confirm(const std::string&) override { return true; }
    void message(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> messages;
};

const char* kTable = "orv_hn_2017";

// Per key: the TIFF's MD5 and the PDF's, the PDF's dates and document ID left out (they differ from run to run).
std::string StateSql() {
    return std::string("SELECT hn_data_id, MD5(image), MD5(REGEXP_REPLACE(pdf, 'D:[0-9]{14}|<[0-9A-Fa-f]{32}>', '')) FROM `") + kTable +
           "` ORDER BY 1";
}

struct Tif2PdfScenario : soak::Scenario {
    orvtest::ServerAddress server = orvtest::sourceServer();
    std::string db, root;
    std::unique_ptr<FaultProxy> link;
    std::vector<std::string> tiffs;
    std::string before, good;

    bool start() {
        if (!server.present()) return false;
        db = orvtest::createDatabase(server, "soakt2p", "tis620");
        link = std::make_unique<FaultProxy>(server);
        if (!link->start()) return false;
        links = {{"source", link.get()}};
        root = orvtest::tempDir() + "/" + orvtest::uniqueName("soakt2proot");
        std::filesystem::create_directories(root);
        for (int k = 1; k <= 6; ++k) tiffs.push_back(toolstest::ScanTiff(1 + k % 3, 40 + k));
        return true;
    }
    ~Tif2PdfScenario() override {
        if (!db.empty()) orvtest::dropDatabase(server, db);
    }
    // Six scans, a row that is no TIFF, a row without one.
    void reset() override {
        db::Connection c(orvtest::paramsFor(server, db));
        c.open();
        c.execute(std::string("DROP TABLE IF EXISTS `") + kTable + "`");
        c.execute(std::string("CREATE TABLE `") + kTable + "` (`hn_data_id` int(11) NOT NULL, `year_en` varchar(4), `hn` varchar(12),"
                  " `date_regis` date, `birthday` date, `count_page` int(5), `image` longblob, `pdf` longblob,"
                  " `spclty` varchar(5), PRIMARY KEY (`hn_data_id`)) ENGINE=MyISAM DEFAULT CHARSET=tis620");
        for (int k = 1; k <= 8; ++k) {
            c.execute(std::string("INSERT INTO `") + kTable + "` (hn_data_id, year_en, hn, count_page) VALUES (" +
                      std::to_string(k) + ", '2017', '" + std::to_string(1000 + k) + "', 1)");
            db::Value image = k <= 6 ? db::Value(tiffs[size_t(k - 1)]) : k == 7 ? db::Value(std::string("GIF89a")) : std::nullopt;
            toolstest::PutBlobs(c, kTable, "hn_data_id", k, image, std::nullopt);
        }
        if (before.empty()) before = soak::sql(server, db, StateSql());
    }
    soak::Attempt run() override {
        std::vector<std::string> errors;
        os::setErrorDisplay([&](const std::string& m) { errors.push_back(m); });
        QuietSink sink;
        soak::Attempt a = soak::guarded([&] {
            db::Connection c(soak::linkParams(*this, link->address(), db)), other;
            c.open();
            TSqlRoutines routines(c, other);
            orv::tools::TTif2Pdf engine(routines, sink);
            engine.workRoot = root;
            engine.Search(Tif2PdfTab::Hn, kTable, 3);
            if (!engine.Convert(Tif2PdfTab::Hn, kTable, 3)) throw std::runtime_error("the conversion did not run");
            if (!engine.Clear(Tif2PdfTab::Hn, kTable, 3)) throw std::runtime_error("the clearing did not run");
        });
        os::setErrorDisplay({});
        if (a.ok && !errors.empty()) return {false, errors.front()};
        return a;
    }
    std::string outcome() override { return soak::sql(server, db, StateSql()); }
    void learn() override {
        good = outcome();
        EXPECT_NE(good, before);
    }
    // Each TIFF and each PDF as it was or as the fault-free run leaves it; a TIFF cleared only
    // beside the PDF the fault-free run made of it.
    std::string damage() override {
        auto b = orvtest::lines(before), g = orvtest::lines(good), n = orvtest::lines(outcome());
        if (n.size() != b.size()) return "rows added or removed";
        std::string out;
        for (size_t i = 0; i < n.size(); ++i) {
            auto col = [](const std::string& line, int c) {
                size_t at = 0;
                for (int j = 0; j < c; ++j) at = line.find('\t', at) + 1;
                return line.substr(at, line.find('\t', at) - at);
            };
            for (int c : {1, 2})
                if (col(n[i], c) != col(b[i], c) && col(n[i], c) != col(g[i], c))
                    out += "row " + col(n[i], 0) + " column " + std::to_string(c) + " changed; ";
            if (col(n[i], 1) == "NULL" && col(b[i], 1) != "NULL" && col(n[i], 2) != col(g[i], 2))
                out += "row " + col(n[i], 0) + ": TIFF cleared without its PDF; ";
        }
        return out;
    }
    uint64_t diskBytes() override { return 200000; }
};

TEST(Tif2PdfSoak, EveryFaultLeavesEachRowAsItWasOrDoneAndASecondRunCompletes) {
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("ppm2tiff");
    Tif2PdfScenario sc;
    ORV_REQUIRE_SERVER(sc.server);
    ASSERT_TRUE(sc.start());
    soak::runSoak("TIFF-to-PDF convert and clear", sc, 3);
}

}  // namespace
