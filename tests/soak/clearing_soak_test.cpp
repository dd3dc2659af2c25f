// The in-patient TIFF clearing under faults: rows whose PDF covers their TIFF (tiff2pdf's PDFs of
// tiffcp's TIFFs) and rows whose PDF does not, on both servers; one fault per run on either link.
// A failed run may have cleared some of what the fault-free run clears and nothing else; and a
// row another writer changes while the clearing walks is never emptied on a proof of its old bytes.
#include "app/messages.h"
#include "app/tiffclearing.h"
#include "tests/app/tablecopy_testutil.h"
#include "tests/soak/soak.h"
#include "tests/tools/tools_testutil.h"

#include <random>

namespace {

using orvtest::FaultProxy;

std::string Tiff2Pdf(const std::string& tiff) {
    const std::string base = orvtest::tempDir() + "/" + orvtest::uniqueName("t2p");
    orvtest::writeFile(base + ".tif", tiff);
    auto r = orvtest::run({"tiff2pdf", "-o", base + ".pdf", base + ".tif"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return orvtest::readFile(base + ".pdf");
}

const char* kTable = "orv_ipd_2024_01";

std::string IpdTableSql() {
    return std::string("CREATE TABLE `") + kTable +
           "` (`year_month_id` int(11) NOT NULL PRIMARY KEY, `year_en` varchar(4), `month` varchar(2),"
           " `hn` varchar(12), `an` varchar(12), `category_id` int, `spclty` varchar(5), `count_page` int,"
           " `image` longblob, `pdf` longblob) ENGINE=MyISAM DEFAULT CHARSET=tis620";
}

// Per key: MD5 of image and pdf, and the other columns.
std::string StateSql() {
    return std::string("SELECT year_month_id, MD5(image), MD5(pdf), hn, an, count_page FROM `") + kTable + "` ORDER BY 1";
}

struct Blobs {
    std::string two = toolstest::ScanTiff(2, 1), one = toolstest::ScanTiff(1, 2), other = toolstest::ScanTiff(2, 3, 300, 380);
    std::string pdfTwo = Tiff2Pdf(two), pdfOne = Tiff2Pdf(one), pdfOther = Tiff2Pdf(other);
};

struct ClearingScenario : soak::Scenario {
    orvtest::ServerAddress srcServer = orvtest::sourceServer(), dstServer = orvtest::destServer();
    std::string srcDb, dstDb;
    std::unique_ptr<FaultProxy> srcLink, dstLink;
    Blobs blobs;
    std::string srcBefore, dstBefore, srcGood, dstGood;
    size_t keyPage = 4;
    std::function<void(int pump)> onPump;

    bool start() {
        if (!srcServer.present() || !dstServer.present()) return false;
        srcDb = orvtest::createDatabase(srcServer, "soakclr", "tis620");
        dstDb = orvtest::createDatabase(dstServer, "soakclr", "tis620");
        srcLink = std::make_unique<FaultProxy>(srcServer);
        dstLink = std::make_unique<FaultProxy>(dstServer);
        if (!srcLink->start() || !dstLink->start()) return false;
        links = {{"source", srcLink.get()}, {"destination", dstLink.get()}};
        orv::setMessageDisplay([](const std::string&) {});
        return true;
    }
    ~ClearingScenario() override {
        orv::setMessageDisplay({});
        if (!srcDb.empty()) orvtest::dropDatabase(srcServer, srcDb);
        if (!dstDb.empty()) orvtest::dropDatabase(dstServer, dstDb);
    }
    // Twelve keys: covered on both, covered only on one side, a PDF of other frames, a PDF that
    // is none, another patient's destination row, a row cleared before.
    void reset() override {
        db::Connection s(orvtest::paramsFor(srcServer, srcDb)), d(orvtest::paramsFor(dstServer, dstDb));
        s.open();
        d.open();
        for (db::Connection* c : {&s, &d}) {
            c->execute(std::string("DROP TABLE IF EXISTS `") + kTable + "`");
            c->execute(IpdTableSql());
        }
        auto row = [&](db::Connection& c, int key, const std::string& hn, const db::Value& image, const db::Value& pdf) {
            c.execute(std::string("INSERT INTO `") + kTable + "` (year_month_id, year_en, month, hn, an, category_id, spclty, count_page)"
                      " VALUES (" + std::to_string(key) + ", '2024', '01', '" + hn + "', 'A" + std::to_string(key) + "', 1, '01', 2)");
            toolstest::PutBlobs(c, kTable, "year_month_id", key, image, pdf);
        };
        const Blobs& b = blobs;
        for (int k = 1; k <= 12; ++k) {
            std::string hn = std::to_string(100 + k);
            switch (k % 6) {
            case 0: row(s, k, hn, b.two, b.pdfTwo); row(d, k, hn, b.two, b.pdfTwo); break;
            case 1: row(s, k, hn, b.two, std::nullopt); row(d, k, hn, b.two, b.pdfTwo); break;
            case 2: row(s, k, hn, b.two, b.pdfOther); row(d, k, hn, b.one, b.pdfOne); break;
            case 3: row(s, k, hn, b.one, b.pdfOne); row(d, k, "999", b.two, b.pdfTwo); break;
            case 4: row(s, k, hn, b.two, std::string("not a pdf")); break;
            case 5: row(s, k, hn, std::nullopt, b.pdfTwo); row(d, k, hn, b.one, b.pdfOne); break;
            }
        }
        if (srcBefore.empty()) {
            srcBefore = soak::sql(srcServer, srcDb, StateSql());
            dstBefore = soak::sql(dstServer, dstDb, StateSql());
        }
    }
    soak::Attempt run() override {
        return soak::guarded([&] {
            db::Connection s(soak::linkParams(*this, srcLink->address(), srcDb));
            db::Connection d(soak::linkParams(*this, dstLink->address(), dstDb));
            s.open();
            d.open();
            int pumps = 0;
            TSqlRoutines routines(s, d, [&] {
                if (onPump) onPump(++pumps);
            });
            copytest::RecordingSink sink;
            orv::TInpatientTiffClearing engine(routines, sink, dstDb);
            engine.keyPageSize = keyPage;
            engine.ClearTable(kTable);
        });
    }
    std::string outcome() override {
        return soak::sql(srcServer, srcDb, StateSql()) + "--\n" + soak::sql(dstServer, dstDb, StateSql());
    }
    void learn() override {
        srcGood = soak::sql(srcServer, srcDb, StateSql());
        dstGood = soak::sql(dstServer, dstDb, StateSql());
        EXPECT_NE(srcGood, srcBefore) << "the fault-free run clears something on the source";
        EXPECT_NE(dstGood, dstBefore) << "the fault-free run clears something on the destination";
    }
    // Each row is as it was or as the fault-free run leaves it.
    static std::string rowsBetween(const std::string& before, const std::string& good, const std::string& now,
                                   const std::string& side) {
        auto b = orvtest::lines(before), g = orvtest::lines(good), n = orvtest::lines(now);
        if (n.size() != b.size() || g.size() != b.size()) return side + ": rows added or removed; ";
        std::string out;
        for (size_t i = 0; i < n.size(); ++i)
            if (n[i] != b[i] && n[i] != g[i]) out += side + " row " + n[i].substr(0, n[i].find('\t')) + " changed; ";
        return out;
    }
    std::string damage() override {
        return rowsBetween(srcBefore, srcGood, soak::sql(srcServer, srcDb, StateSql()), "source") +
               rowsBetween(dstBefore, dstGood, soak::sql(dstServer, dstDb, StateSql()), "destination");
    }
};

TEST(ClearingSoak, EveryFaultClearsOnlyWhatIsProvenAndASecondRunCompletes) {
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("ppm2tiff");
    ORV_REQUIRE_PEER("tiff2pdf");
    ClearingScenario sc;
    ORV_REQUIRE_SERVER(sc.srcServer);
    ORV_REQUIRE_SERVER(sc.dstServer);
    ASSERT_TRUE(sc.start());
    soak::runSoak("in-patient clearing", sc, 3);
}

// Another writer changes a covered row (on the source or the destination) at a moment of the walk
// drawn from the seed: a new TIFF, or the row's own TIFF written back with its PDF replaced by
// another scan's, emptied or set NULL. That row ends with the TIFF the writer left, whatever the
// clearing had judged of the row before: the clearing statement holds the proof of both
// documents judged. (A PDF changed in one byte may still show the pages, the byte being one a
// viewer does not read, so a proof made after that change may rightly clear the row: that change
// is made between the proof and the clearing by the engines' tests.)
TEST(ClearingSoak, ARowAnotherWriterChangesIsNeverCleared) {
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("ppm2tiff");
    ORV_REQUIRE_PEER("tiff2pdf");
    ClearingScenario sc;
    ORV_REQUIRE_SERVER(sc.srcServer);
    ORV_REQUIRE_SERVER(sc.dstServer);
    ASSERT_TRUE(sc.start());
    sc.keyPage = 12;  // the keys read ahead of the rows they are judged by
    const std::string fresh = toolstest::ScanTiff(2, 77);
    std::vector<toolstest::RowChange> changes = toolstest::ChangesAfterTheProof(fresh, sc.blobs.pdfOther);
    changes.pop_back();  // the one-byte change
    const uint64_t base = orvtest::soakBaseSeed();
    int pumps = 0;
    sc.reset();
    sc.onPump = [&](int n) { pumps = n; };
    ASSERT_TRUE(sc.run().ok);
    ASSERT_GT(pumps, 1);
    const int runs = orvtest::soakRuns(3);
    int changedBeforeItsClear = 0;
    for (int i = 0; i < runs; ++i) {
        const uint64_t seed = base + uint64_t(i);
        std::mt19937_64 gen(seed);
        const int at = 1 + int(gen() % uint64_t(pumps));
        const bool onSource = gen() & 1;
        const int key = onSource ? (gen() & 1 ? 6 : 3) : (gen() & 1 ? 6 : 1);  // rows the clearing empties
        const toolstest::RowChange& change = changes[size_t(gen() % changes.size())];
        // The row's documents as reset() writes them, changed.
        const bool one = onSource && key == 3;
        db::Value image = one ? sc.blobs.one : sc.blobs.two, pdf = one ? sc.blobs.pdfOne : sc.blobs.pdfTwo;
        change.apply(image, pdf);
        const std::string want = toolstest::Md5Of(image) + "\n";
        SCOPED_TRACE("seed " + std::to_string(seed) + ": row " + std::to_string(key) + " of the " +
                     (onSource ? "source" : "destination") + " rewritten at pump " + std::to_string(at) + ", " +
                     change.what);
        sc.reset();
        bool written = false;
        sc.onPump = [&](int n) {
            if (n != at) return;
            db::Connection w(orvtest::paramsFor(onSource ? sc.srcServer : sc.dstServer, onSource ? sc.srcDb : sc.dstDb));
            w.open();
            toolstest::PutBlobs(w, kTable, "year_month_id", key, image, pdf);
            written = true;
        };
        soak::Attempt a = sc.run();
        sc.onPump = {};
        ASSERT_TRUE(a.ok) << a.message;
        ASSERT_TRUE(written);
        const auto& server = onSource ? sc.srcServer : sc.dstServer;
        const auto& dbName = onSource ? sc.srcDb : sc.dstDb;
        const std::string stored = soak::sql(server, dbName, std::string("SELECT MD5(image) FROM `") + kTable +
                                                                 "` WHERE year_month_id = " + std::to_string(key));
        EXPECT_EQ(stored, want) << "the TIFF was cleared on a proof of documents the row no longer held";
        changedBeforeItsClear += stored == want;
    }
    std::printf("soak | clearing with another writer | runs %d | the rewritten row kept %d |\n", runs, changedBeforeItsClear);
}

}  // namespace
