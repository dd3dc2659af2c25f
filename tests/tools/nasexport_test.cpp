// The export to network storage against the real server, with a temporary folder standing in for
// the share: files byte-equal to the blobs (md5sum against the server's MD5), paths recorded, the
// TIFF cleared only once the file holds the row's bytes, unsafe patient numbers and colliding
// files left alone, a second run that changes nothing, a missing share, a full disk, a lost link.
#include "tools/nasexport.h"

#include "app/messages.h"
#include "tests/app/start_testenv.h"
#include "tests/tools/tools_testutil.h"

#include <sys/resource.h>
#include <csignal>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

using namespace toolstest;

namespace {

struct RecordingSink : orv::tools::NasExportSink {
    std::vector<std::string> logs;
    int64_t lastDone = 0, lastTotal = 0;
    void log(const std::string& line) override { logs.push_back(line); }
    void progress(int64_t done, int64_t total) override {
        lastDone = done;
        lastTotal = total;
    }
    size_t countContaining(const std::string& part) const {
        size_t n = 0;
        for (auto& l : logs) n += l.find(part) != std::string::npos;
        return n;
    }
};

// A document database on one server, the connection as the user opens it (USE UNICODE unticked
// unless asked), an empty folder standing in for the share.
struct ExportEnv {
    orvtest::ServerAddress server;
    std::string db, share;
    db::Connection conn;
    RecordingSink sink;
    wintest::Boxes boxes;
    std::function<void()> onPump;

    explicit ExportEnv(orvtest::ServerAddress s) : server(std::move(s)) {}
    bool start(bool unicode = false) {
        if (!server.present()) return false;
        db = orvtest::createDatabase(server, "nas", "tis620");
        conn.setParams(orvtest::paramsFor(server, db, unicode));
        conn.open();
        share = orvtest::tempDir() + "/" + orvtest::uniqueName("share");
        ::mkdir(share.c_str(), 0755);
        return true;
    }
    ~ExportEnv() {
        conn.close();
        if (!db.empty()) orvtest::dropDatabase(server, db);
    }
    std::string sql(const std::string& q) { return orvtest::mariadb(server, q, db).out; }
    std::unique_ptr<orv::tools::TNasExport> engine(const std::string& table) {
        return std::make_unique<orv::tools::TNasExport>(conn, table, sink, [this] {
            if (onPump) onPump();
        });
    }
    orv::tools::NasExportResult exportTable(const std::string& table, bool clear) {
        auto e = engine(table);
        e->LoadRows();
        return e->Export({share, clear, "2026-01-02"});
    }
    void addRow(const std::string& table, long long key, const std::string& hn, const db::Value& image,
                const db::Value& pdf = std::nullopt) {
        sql("INSERT INTO `" + table + "` (hn_data_id, year_en, hn, count_page) VALUES (" + std::to_string(key) +
            ", '2017', " + (hn == "<null>" ? std::string("NULL") : "'" + hn + "'") + ", 1)");
        PutBlobs(conn, table, "hn_data_id", key, image, pdf);
    }
};

#define EXPORT_ENV(env, address, ...)        \
    ExportEnv env(address);                  \
    ORV_REQUIRE_SERVER(env.server);          \
    ORV_REQUIRE_PEER("tiffcp");              \
    ORV_REQUIRE_PEER("ppm2tiff");            \
    ASSERT_TRUE(env.start(__VA_ARGS__))

}  // namespace

TEST(NasExportFileName, FromTheTableCharacters) {
    struct Case {
        const char* table;
        const char* hn;
        const char* name;
    } cases[] = {
        {"orv_hn_2017", "123", "123x00.tif"},  // characters 8-9 "20" are a number
        {"orv_hn_data", "123", "123xdat.tif"},
        {"orv_hn_9x", "7", "7x9x.tif"},
        {"orv_hn", "7", "7x.tif"},
        {"orv_hn_a/b", "7", "7xa/b.tif"},  // not one safe name: the export keeps such rows
    };
    for (const Case& c : cases) EXPECT_EQ(orv::tools::ExportFileName(c.table, c.hn), c.name) << c.table;
}

// What a user meets first: the box unticked, USE UNICODE unticked.
TEST(NasExport, DefaultsWriteFilesRecordPathsAndKeepTheTiff) {
    EXPORT_ENV(env, orvtest::sourceServer());
    const std::string t = "orv_hn_2017";
    env.sql(HnTableSql(t));
    const std::string a = ScanTiff(3, 1, 1700, 2200), b = ScanTiff(1, 2), c = ScanTiff(1, 3);
    env.addRow(t, 1, "123", a);
    env.addRow(t, 2, "456", b, std::string("%PDF-old"));
    env.addRow(t, 3, "123", c);  // the same patient again: the same file name, other bytes
    env.addRow(t, 4, "..", c);
    env.addRow(t, 5, "a/b", c);
    env.addRow(t, 6, "", c);
    env.addRow(t, 7, "<null>", c);
    env.addRow(t, 8, "789", std::nullopt);  // nothing scanned
    const std::string imagesBefore = env.sql("SELECT hn_data_id, MD5(image) FROM `" + t + "` ORDER BY 1");

    auto r = env.exportTable(t, false);
    EXPECT_EQ(r.rows, 8);
    EXPECT_EQ(r.exported, 2);
    EXPECT_EQ(r.cleared, 0);
    EXPECT_EQ(r.kept, 6);  // rows 3 to 8
    EXPECT_EQ(env.sink.lastDone, 8);
    EXPECT_EQ(env.sink.lastTotal, 8);

    // The column was added; the files hold exactly the blobs.
    EXPECT_NE(env.sql("SHOW COLUMNS FROM `" + t + "` LIKE 'path_image'"), "");
    const std::string f1 = env.share + "/123/123x00.tif", f2 = env.share + "/456/456x00.tif";
    EXPECT_EQ(Md5File(f1), Trim(env.sql("SELECT MD5(image) FROM `" + t + "` WHERE hn_data_id = 1")));
    EXPECT_EQ(Md5File(f2), Trim(env.sql("SELECT MD5(image) FROM `" + t + "` WHERE hn_data_id = 2")));
    EXPECT_EQ(orvtest::readFile(f1), a);
    EXPECT_EQ(env.sql("SELECT hn_data_id, path_image FROM `" + t + "` ORDER BY 1"),
              "1\t" + f1 + "\n2\t" + f2 + "\n3\tNULL\n4\tNULL\n5\tNULL\n6\tNULL\n7\tNULL\n8\tNULL\n");
    // Nothing was created outside the patients' folders of the safe rows.
    EXPECT_EQ(orvtest::run({"sh", "-c", "cd '" + env.share + "' && find . -mindepth 1 | sort"}).out,
              "./123\n./123/123x00.tif\n./456\n./456/456x00.tif\n");
    EXPECT_FALSE(Exists(env.share + "/a"));

    // Unticked: every image as it was. The patient's first row without a PDF got one (three pages
    // of 612 x 792 points from 1700 x 2200 frames at 200 dpi), dated; the other row's PDF stays.
    EXPECT_EQ(env.sql("SELECT hn_data_id, MD5(image) FROM `" + t + "` ORDER BY 1"), imagesBefore);
    EXPECT_EQ(env.sql("SELECT hn_data_id, date_regis, pdf IS NULL FROM `" + t + "` WHERE hn_data_id <= 3 ORDER BY 1"),
              "1\t2026-01-02\t0\n2\tNULL\t0\n3\tNULL\t1\n");
    EXPECT_EQ(Trim(env.sql("SELECT pdf FROM `" + t + "` WHERE hn_data_id = 2")), "%PDF-old");
    {
        ORV_REQUIRE_PEER("qpdf");
        ORV_REQUIRE_PEER("pdfinfo");
        const std::string pdf = orvtest::tempDir() + "/" + orvtest::uniqueName("stored") + ".pdf";
        orvtest::writeFile(pdf, std::string(*env.conn.query("SELECT pdf FROM `" + t + "` WHERE hn_data_id = 1").value(0, 0)));
        EXPECT_EQ(orvtest::run({"qpdf", "--check", pdf}).exitCode, 0);
        // pdfinfo's lines with their blanks squeezed.
        auto info = orvtest::run({"sh", "-c", "pdfinfo -f 1 -l 3 '" + pdf + "' | tr -s ' '"});
        for (const char* line : {"Pages: 3\n", "Page 1 size: 612 x 792", "Page 2 size: 612 x 792", "Page 3 size: 612 x 792"})
            EXPECT_NE(info.out.find(line), std::string::npos) << info.out;
    }

    // Each kept row says why, once.
    EXPECT_EQ(env.sink.countContaining("kept: "), 6u);
    EXPECT_EQ(env.sink.countContaining("already exists with other content"), 1u);
    EXPECT_EQ(env.sink.countContaining("gives no safe file name"), 4u);
    EXPECT_EQ(env.sink.countContaining("123x00.tif-->" + f1), 1u);
    ASSERT_EQ(env.boxes.messages.size(), 1u);
    EXPECT_EQ(env.boxes.messages[0].rfind("success..", 0), 0u);
    EXPECT_TRUE(env.boxes.errors.empty());

    // A second export changes nothing: rows, files.
    const std::string rowsBefore = Digest(env.server, env.db, t, "hn_data_id", "path_image, date_regis");
    struct stat st1 {};
    ::stat(f1.c_str(), &st1);
    auto again = env.exportTable(t, false);
    EXPECT_EQ(again.pdfsStored, 0);
    EXPECT_EQ(Digest(env.server, env.db, t, "hn_data_id", "path_image, date_regis"), rowsBefore);
    struct stat st2 {};
    ::stat(f1.c_str(), &st2);
    EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
    EXPECT_EQ(st1.st_ino, st2.st_ino);
    EXPECT_EQ(orvtest::readFile(f1), a);
}

// Ticked, on the tis620 server that ignores the handshake: the TIFF is cleared only where the file
// holds the row's bytes; the same patient in a second yearly table meets the first table's file.
TEST(NasExport, ClearingOnlyWhereTheFileHoldsTheRow) {
    EXPORT_ENV(env, orvtest::tisServer());
    env.sql(HnTableSql("orv_hn_2017"));
    env.sql(HnTableSql("orv_hn_2018"));
    const std::string a = ScanTiff(2, 11), b = ScanTiff(1, 12);
    env.addRow("orv_hn_2017", 1, "555", a);
    env.addRow("orv_hn_2018", 1, "555", b);  // also ...x00.tif: the name comes from characters 8-9
    env.addRow("orv_hn_2018", 2, "556", b);

    const std::string b18 = Trim(env.sql("SELECT MD5(image) FROM orv_hn_2018 WHERE hn_data_id = 1"));
    auto r1 = env.exportTable("orv_hn_2017", true);
    EXPECT_EQ(r1.cleared, 1);
    auto r2 = env.exportTable("orv_hn_2018", true);
    EXPECT_EQ(r2.exported, 1);
    EXPECT_EQ(r2.kept, 1);
    const std::string f = env.share + "/555/555x00.tif";
    EXPECT_EQ(orvtest::readFile(f), a);
    EXPECT_EQ(env.sql("SELECT hn_data_id, image IS NULL, path_image FROM orv_hn_2017"), "1\t1\t" + f + "\n");
    // The second table's row of 555 is not recorded against the first table's file, and keeps its TIFF.
    EXPECT_EQ(env.sql("SELECT hn_data_id, MD5(image), path_image FROM orv_hn_2018 ORDER BY 1"),
              "1\t" + b18 + "\tNULL\n2\tNULL\t" + env.share + "/556/556x00.tif\n");
    EXPECT_EQ(Md5File(env.share + "/556/556x00.tif"), b18);
    // The cleared row's PDF was made from its TIFF before the TIFF went.
    EXPECT_EQ(env.sql("SELECT pdf IS NOT NULL, date_regis FROM orv_hn_2017"), "1\t2026-01-02\n");
    // A second run: nothing more happens.
    const std::string before = Digest(env.server, env.db, "orv_hn_2018", "hn_data_id", "path_image");
    env.exportTable("orv_hn_2018", true);
    EXPECT_EQ(Digest(env.server, env.db, "orv_hn_2018", "hn_data_id", "path_image"), before);
}

TEST(NasExport, AMissingShareStopsWithAMessageAndTouchesNothing) {
    EXPORT_ENV(env, orvtest::sourceServer());
    env.sql(HnTableSql("orv_hn_data"));
    env.addRow("orv_hn_data", 1, "123", ScanTiff(1, 4));
    const std::string before = Digest(env.server, env.db, "orv_hn_data", "hn_data_id", "date_regis");
    for (std::string folder : {env.share + "/not_mounted", std::string(""), std::string("relative/dir")}) {
        auto e = env.engine("orv_hn_data");
        e->LoadRows();
        try {
            e->Export({folder, true, "2026-01-02"});
            ADD_FAILURE() << "no error for '" << folder << "'";
        } catch (const os::Error& err) {
            EXPECT_NE(std::string(err.what()).find("export folder"), std::string::npos) << err.what();
        }
        EXPECT_EQ(Digest(env.server, env.db, "orv_hn_data", "hn_data_id", "date_regis, path_image"),
                  Trim(before) + "\tNULL\n");
    }
    EXPECT_FALSE(Exists(env.share + "/not_mounted"));
    EXPECT_FALSE(Exists("relative"));
}

// A TIFF with no readable page: no PDF, the row's date and blobs unchanged, and the export goes on
// with the next patient. An empty table ends at once, without a message.
TEST(NasExport, UndecodableTiffChangesNothingAndTheExportGoesOn) {
    EXPORT_ENV(env, orvtest::sourceServer());
    env.sql(HnTableSql("orv_hn_data"));
    const std::string junk = "II*\0not a tiff at all";
    env.addRow("orv_hn_data", 1, "100", junk);
    env.addRow("orv_hn_data", 2, "200", ScanTiff(1, 5));
    auto r = env.exportTable("orv_hn_data", false);
    EXPECT_EQ(r.pdfsStored, 1);
    EXPECT_EQ(env.sql("SELECT hn_data_id, pdf IS NULL, date_regis FROM orv_hn_data ORDER BY 1"),
              "1\t1\tNULL\n2\t0\t2026-01-02\n");
    EXPECT_EQ(env.sink.countContaining("no PDF for 100"), 1u);
    // Its bytes are still a document of the row: the file holds them.
    EXPECT_EQ(orvtest::readFile(env.share + "/100/100xdat.tif"), junk);

    env.sql(HnTableSql("orv_hn_empty"));
    env.boxes.messages.clear();
    auto empty = env.exportTable("orv_hn_empty", true);
    EXPECT_EQ(empty.rows, 0);
    EXPECT_FALSE(empty.optimized);
    EXPECT_TRUE(env.boxes.messages.empty());
}

// A refused ALTER: its error is shown, and reading the rows then fails with the server's error.
TEST(NasExport, ARefusedAlterIsShownAndTheLoadingFails) {
    EXPORT_ENV(env, orvtest::sourceServer());
    env.sql(HnTableSql("orv_hn_base"));
    env.sql("CREATE VIEW orv_hn_view AS SELECT * FROM orv_hn_base");
    auto e = env.engine("orv_hn_view");
    EXPECT_THROW(e->LoadRows(), db::Error);
    ASSERT_EQ(env.boxes.errors.size(), 1u);
    EXPECT_NE(env.boxes.errors[0].find("orv_hn_view"), std::string::npos) << env.boxes.errors[0];
    EXPECT_FALSE(e->loaded());
}

// A full disk (the file-size limit stands in for it), filled by the share's file or by the PDF's
// spill in the working folder: the export stops at that row with the error naming the file or
// the patient and the working folder; no partial file, the row keeps everything (its TIFF above
// all, while its PDF is not stored), the row after it, whose file the other threads may have
// written, is not recorded; a second run after space is back finishes.
TEST(NasExport, AFullDiskStopsTheExportWithoutAPartialFile) {
    const std::string small = ScanTiff(1, 6), big = ScanTiff(4, 7, 1200, 1600);
    ASSERT_GT(big.size(), small.size() + 4096);
    struct Case {
        const char* what;
        bool bigHasPdf;  // no PDF to make for row 2: its file is the first to meet the full disk
        const char* message;
    } cases[] = {{"the share's file", true, "2xdat.tif"}, {"the PDF's spill", false, "the PDF of patient 2 from row 2 in the working folder"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPORT_ENV(env, orvtest::sourceServer());
        env.sql(HnTableSql("orv_hn_data"));
        env.addRow("orv_hn_data", 1, "1", small);
        env.addRow("orv_hn_data", 2, "2", big, c.bigHasPdf ? db::Value(std::string("%PDF-1.4 stored before")) : db::Value());
        env.addRow("orv_hn_data", 3, "3", small);  // its file fits: written or not, it is not recorded
        const std::string before = env.sql("SELECT hn_data_id, MD5(image), MD5(pdf) FROM orv_hn_data WHERE hn_data_id = 2");
        auto e = env.engine("orv_hn_data");
        e->LoadRows();
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = old;
        lim.rlim_cur = rlim_t(small.size() + 1024);
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::string failure;
        try {
            e->Export({env.share, true, "2026-01-02"});
        } catch (const os::Error& err) {
            failure = err.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
        EXPECT_FALSE(Exists(env.share + "/2/2xdat.tif"));
        EXPECT_EQ(env.sql("SELECT hn_data_id, image IS NULL, path_image IS NULL, pdf IS NULL FROM orv_hn_data ORDER BY 1"),
                  "1\t1\t0\t0\n2\t0\t1\t" + std::string(c.bigHasPdf ? "0" : "1") + "\n3\t0\t1\t" +
                      Trim(env.sql("SELECT pdf IS NULL FROM orv_hn_data WHERE hn_data_id = 3")) + "\n");
        EXPECT_EQ(env.sql("SELECT hn_data_id, MD5(image), MD5(pdf) FROM orv_hn_data WHERE hn_data_id = 2"), before);

        auto again = env.exportTable("orv_hn_data", true);
        EXPECT_EQ(again.exported, 2);
        // Row 2's PDF: the one stored before, or made now from its TIFF.
        EXPECT_EQ(env.sql("SELECT pdf = '%PDF-1.4 stored before' FROM orv_hn_data WHERE hn_data_id = 2"),
                  c.bigHasPdf ? "1\n" : "0\n");
        EXPECT_EQ(orvtest::readFile(env.share + "/2/2xdat.tif"), big);
        EXPECT_EQ(orvtest::readFile(env.share + "/3/3xdat.tif"), small);
        EXPECT_EQ(env.sql("SELECT COUNT(*) FROM orv_hn_data WHERE image IS NULL AND path_image IS NOT NULL AND pdf IS NOT NULL"),
                  "3\n");
    }
}

// The link lost midway: the export stops with the server's error, and a second run on a new link
// records the files already written (same bytes) and finishes the rest.
TEST(NasExport, ALinkLostMidwayAndASecondRun) {
    EXPORT_ENV(env, orvtest::sourceServer());
    env.sql(HnTableSql("orv_hn_data"));
    for (int k = 1; k <= 4; ++k) env.addRow("orv_hn_data", k, "p" + std::to_string(k), ScanTiff(1, 20 + k));
    const std::string images = env.sql("SELECT hn_data_id, MD5(image) FROM orv_hn_data ORDER BY 1");
    auto e = env.engine("orv_hn_data");
    e->LoadRows();
    int pumps = 0;
    const std::string conn = std::string(env.conn.query("SELECT CONNECTION_ID()").value(0, 0).value_or(""));
    env.onPump = [&] {
        if (++pumps == 3) orvtest::mariadb(env.server, "KILL CONNECTION " + conn, env.db);
    };
    EXPECT_THROW(e->Export({env.share, false, "2026-01-02"}), db::Error);
    env.onPump = {};
    env.conn.open();
    // Files are recorded in groups after one sync: the group under way was written, not recorded.
    EXPECT_EQ(env.sql("SELECT COUNT(*) FROM orv_hn_data WHERE path_image IS NOT NULL"), "0\n");
    EXPECT_TRUE(Exists(env.share + "/p2/p2xdat.tif"));
    auto again = env.exportTable("orv_hn_data", false);
    EXPECT_EQ(again.exported, 4);
    EXPECT_EQ(again.kept, 0);
    for (int k = 1; k <= 4; ++k) {
        const std::string p = "p" + std::to_string(k);
        EXPECT_EQ(Md5File(env.share + "/" + p + "/" + p + "xdat.tif"),
                  Trim(env.sql("SELECT MD5(image) FROM orv_hn_data WHERE hn_data_id = " + std::to_string(k))));
    }
    EXPECT_EQ(env.sql("SELECT hn_data_id, MD5(image) FROM orv_hn_data ORDER BY 1"), images);
}

// Thai text in the share's folder name and in the patient number, with USE UNICODE unticked and
// ticked, on both kinds of server: the files are named in UTF-8, and path_image holds the path as
// tis620 text (the server's own conversion of the UTF-8 path).
TEST(NasExport, ThaiFolderAndPatientNumberInEveryConnectionMode) {
    for (const auto& server : {orvtest::sourceServer(), orvtest::tisServer()})
        for (bool unicode : {false, true}) {
            SCOPED_TRACE(server.name + (unicode ? " unicode" : " plain"));
            EXPORT_ENV(env, server, unicode);
            const std::string share = env.share + "/แชร์ เอกสาร";
            ASSERT_EQ(::mkdir(share.c_str(), 0755), 0);
            env.sql(HnTableSql("orv_hn_2567"));
            env.sql("SET NAMES utf8mb4; INSERT INTO orv_hn_2567 (hn_data_id, hn) VALUES (1, 'ทดสอบ1'), (2, 'ทดสอบ1')");
            const std::string a = ScanTiff(1, 60), b = ScanTiff(1, 61);
            PutBlobs(env.conn, "orv_hn_2567", "hn_data_id", 1, a, std::nullopt);
            PutBlobs(env.conn, "orv_hn_2567", "hn_data_id", 2, b, std::nullopt);
            auto e = env.engine("orv_hn_2567");
            e->LoadRows();
            auto r = e->Export({share, true, "2026-01-02"});
            EXPECT_EQ(r.exported, 1);
            EXPECT_EQ(r.kept, 1);  // the patient's second row meets the first row's file
            EXPECT_EQ(r.pdfsStored, 1);
            const std::string file = share + "/ทดสอบ1/ทดสอบ1x00.tif";
            EXPECT_EQ(orvtest::readFile(file), a);
            std::string hex;
            for (unsigned char c : file) {
                const char* d = "0123456789ABCDEF";
                hex += d[c >> 4];
                hex += d[c & 15];
            }
            EXPECT_EQ(env.sql("SELECT hn_data_id, path_image = CONVERT(_utf8mb4 X'" + hex +
                              "' USING tis620), HEX(path_image) = HEX(CONVERT(_utf8mb4 X'" + hex +
                              "' USING tis620)), image IS NULL, pdf IS NULL FROM orv_hn_2567 ORDER BY 1"),
                      "1\t1\t1\t1\t0\n2\tNULL\tNULL\t0\t1\n");
            // A second run: nothing changes.
            const std::string before = Digest(env.server, env.db, "orv_hn_2567", "hn_data_id", "HEX(path_image)");
            auto e2 = env.engine("orv_hn_2567");
            e2->LoadRows();
            e2->Export({share, true, "2026-01-02"});
            EXPECT_EQ(Digest(env.server, env.db, "orv_hn_2567", "hn_data_id", "HEX(path_image)"), before);
        }
}

// Another station between the file's sync and the row's record. A patient's first row, whose
// TIFF goes only while its PDF is there (the PDF the export stored, or one found there), keeps
// its TIFF and records no path when the station stored a new scan or replaced, emptied, set NULL
// or changed a byte of that PDF: MD5 of image and pdf per key are what the station left. A later
// row of the patient, whose TIFF goes on its file alone, keeps a new scan too. One log line each;
// the other rows are recorded and cleared. A first row whose PDF is an empty blob has none: it
// gets one, and its TIFF goes while that one is there.
TEST(NasExport, ARowChangedAfterTheFileWasWrittenIsKept) {
    EXPORT_ENV(env, orvtest::sourceServer());
    const std::string t = "orv_hn_2019";
    env.sql(HnTableSql(t));
    const std::string scan = ScanTiff(2, 21), newScan = ScanTiff(2, 22);
    const std::string scanFile = orvtest::tempDir() + "/" + orvtest::uniqueName("scan") + ".tif",
                      newScanFile = orvtest::tempDir() + "/" + orvtest::uniqueName("scan") + ".tif";
    orvtest::writeFile(scanFile, scan);
    orvtest::writeFile(newScanFile, newScan);
    const std::string foundPdf = OurPdfOf(scanFile, imPDF_G3FAX2D);
    const std::vector<RowChange> changes = ChangesAfterTheProof(newScan, OurPdfOf(newScanFile, imPDF_G3FAX2D));
    // Keys 1 .. n + 2: PDFs the export stores; keys 11 .. n + 12: PDFs found in the rows. The
    // first and the last of each run are not changed. Key 30: the first patient's later row.
    const long n = long(changes.size());
    std::map<long, const RowChange*> plan;
    for (long base : {0L, 10L}) {
        for (long k = base + 1; k <= base + n + 2; ++k)
            env.addRow(t, k, std::to_string(700 + k), scan, base ? db::Value(foundPdf) : db::Value());
        for (long i = 0; i < n; ++i) plan[base + 2 + i] = &changes[size_t(i)];
    }
    env.addRow(t, 30, "701", scan);
    plan[30] = &changes[0];  // a new scan
    env.addRow(t, 40, "740", scan, std::string());
    db::Connection station;
    station.setParams(orvtest::paramsFor(env.server, env.db));
    station.open();
    auto e = env.engine(t);
    e->LoadRows();
    std::map<std::string, std::string> changed;  // key: its line after the station's change
    e->beforeClear = [&](const std::string& key) {
        const long k = std::stol(key);
        if (plan.count(k)) changed[key] = ChangeRow(station, t, "hn_data_id", k, *plan[k]);
    };
    auto r = e->Export({env.share, true, "2026-01-02"});
    EXPECT_EQ(r.exported, 5);  // keys 1, n + 2, 11, n + 12, 40
    EXPECT_EQ(r.cleared, 5);
    EXPECT_EQ(r.kept, 2 * n + 1);
    EXPECT_EQ(r.pdfsStored, n + 3);
    EXPECT_EQ(changed.size(), size_t(2 * n + 1));
    std::istringstream now(Digest(env.server, env.db, t, "hn_data_id", "path_image IS NULL, LENGTH(pdf) > 1000"));
    std::string line;
    while (std::getline(now, line)) {
        const std::string key = line.substr(0, line.find('\t'));
        SCOPED_TRACE("key " + key);
        if (changed.count(key)) {
            EXPECT_EQ(line.substr(0, changed[key].size() + 2), changed[key] + "\t1") << "kept, no path recorded";
            const std::string why = key == "30" ? "tif changed since it was read, kept" : "tif or pdf changed since they were read, kept";
            EXPECT_EQ(env.sink.countContaining("row " + key + ": " + why), 1u);
        } else {
            const size_t pdfColumn = line.find('\t', key.size() + 1);
            EXPECT_EQ(line.substr(0, pdfColumn), key + "\tNULL");
            EXPECT_EQ(line.substr(line.size() - 4), "\t0\t1") << "recorded with a PDF of the scan";
        }
    }
    EXPECT_EQ(Trim(env.sql("SELECT MD5(pdf) FROM `" + t + "` WHERE hn_data_id = 11")), Md5Of(foundPdf));
    EXPECT_EQ(orvtest::readFile(env.share + "/701/701x00.tif"), scan);
    EXPECT_EQ(orvtest::readFile(env.share + "/740/740x00.tif"), scan);
}

// Another station between the reading of a patient's first row and the storing of its PDF: a new
// scan there gets no PDF of the old one, keeps its TIFF and records no path; a PDF it stored
// there stays, and the TIFF goes while that PDF is there. A first row whose PDF is an empty blob
// gets one.
TEST(NasExport, ARowChangedBeforeItsPdfIsStoredGetsNoneOfTheOldScan) {
    EXPORT_ENV(env, orvtest::sourceServer());
    const std::string t = "orv_hn_2020";
    env.sql(HnTableSql(t));
    const std::string scan = ScanTiff(1, 31), newScan = ScanTiff(1, 32);
    const std::string theirs = "%PDF-1.4 stored by another station";
    for (long long k = 1; k <= 3; ++k) env.addRow(t, k, "80" + std::to_string(k), scan, k == 3 ? db::Value("") : db::Value());
    db::Connection station;
    station.setParams(orvtest::paramsFor(env.server, env.db));
    station.open();
    auto e = env.engine(t);
    e->LoadRows();
    e->beforePdfStored = [&](const std::string& key) {
        if (key == "1") PutBlobs(station, t, "hn_data_id", 1, newScan, std::nullopt);
        if (key == "2") PutBlobs(station, t, "hn_data_id", 2, scan, theirs);
    };
    auto r = e->Export({env.share, true, "2026-01-02"});
    EXPECT_EQ(r.pdfsStored, 1);  // key 3
    EXPECT_EQ(r.cleared, 2);
    EXPECT_EQ(r.kept, 1);
    EXPECT_EQ(env.sql("SELECT hn_data_id, MD5(image), MD5(pdf), path_image IS NULL, date_regis FROM `" + t +
                      "` WHERE hn_data_id < 3 ORDER BY 1"),
              "1\t" + Md5Of(newScan) + "\tNULL\t1\tNULL\n2\tNULL\t" + Md5Of(theirs) + "\t0\tNULL\n");
    EXPECT_EQ(env.sink.countContaining("row 1: tif or pdf changed since they were read, kept"), 1u);
    EXPECT_EQ(env.sql("SELECT image IS NULL, LENGTH(pdf) > 100, LEFT(pdf, 5), path_image IS NULL FROM `" + t +
                      "` WHERE hn_data_id = 3"),
              "1\t1\t%PDF-\t0\n");
}

// Several files at once, and rows recorded while later ones are still read: one file thread with
// one sync at the end, and eight threads syncing every two files, give the same share (the first
// row of a file name makes it, a later row of other bytes meets it and keeps its TIFF, one of the
// same bytes records it), the same rows and the same kept rows, and both keep the row a second
// writer changes between its file's sync and its record.
TEST(NasExport, OneFileAtATimeAndEightAtOnceGiveTheSameShareAndRows) {
    EXPORT_ENV(env, orvtest::tisServer());
    std::vector<std::string> scans, md5;
    for (int i = 0; i < 6; ++i) {
        scans.push_back(ScanTiff(1 + i % 2, 80 + i));
        const std::string f = orvtest::tempDir() + "/" + orvtest::uniqueName("scan") + ".tif";
        orvtest::writeFile(f, scans.back());
        md5.push_back(Md5File(f));
    }
    const int kNew = 5;  // what the second writer stores into row 8
    struct Row {
        const char* hn;
        int scan;  // -1: no image
    } rows[] = {{"501", 0}, {"502", 1}, {"501", 2}, {"503", 3}, {"502", 1}, {"../x", 0}, {"504", -1},
                {"505", 4}, {"503", 3}, {"506", 2}, {"501", 0}, {"507", 1}, {"508", 3}, {"505", 0}};
    db::Connection station;
    station.setParams(orvtest::paramsFor(env.server, env.db));
    station.open();
    struct Run {
        std::string share, rows, log;
        orv::tools::NasExportResult result;
    };
    auto runWith = [&](int files, size_t group) {
        Run r;
        env.sql("DROP TABLE IF EXISTS orv_hn_2019");
        env.sql(HnTableSql("orv_hn_2019"));
        for (size_t k = 0; k < std::size(rows); ++k)
            env.addRow("orv_hn_2019", long(k + 1), rows[k].hn,
                       rows[k].scan < 0 ? db::Value() : db::Value(scans[size_t(rows[k].scan)]));
        const std::string share = env.share + "/" + std::to_string(files);
        EXPECT_EQ(::mkdir(share.c_str(), 0755), 0);
        auto e = env.engine("orv_hn_2019");
        e->filesAtOnce = files;
        e->syncGroupRows = group;
        e->beforeClear = [&](const std::string& key) {
            // A new scan with its own PDF, so that no later row of 505 makes one again.
            if (key == "8") PutBlobs(station, "orv_hn_2019", "hn_data_id", 8, scans[kNew], std::string("%PDF-1.4 station"));
        };
        env.sink.logs.clear();
        e->LoadRows();
        r.result = e->Export({share, true, "2026-01-02"});
        r.share = orvtest::run({"sh", "-c", "cd '" + share + "' && find . -type f -exec md5sum {} + | sort -k 2"}).out;
        r.rows = env.sql("SELECT hn_data_id, IFNULL(MD5(image), '-'), pdf IS NOT NULL, IFNULL(REPLACE(path_image, '" +
                         share + "/', ''), '-') FROM orv_hn_2019 ORDER BY 1");
        std::vector<std::string> lines = env.sink.logs;
        std::sort(lines.begin(), lines.end());  // each stage logs the rows it keeps as it finds them
        for (auto& l : lines)
            for (size_t at; (at = l.find(share)) != std::string::npos;) l.erase(at, share.size());
        for (auto& l : lines) r.log += l + "\n";
        return r;
    };
    const Run one = runWith(1, 256), eight = runWith(8, 2);
    EXPECT_EQ(one.share, eight.share);
    EXPECT_EQ(one.rows, eight.rows);
    EXPECT_EQ(one.log, eight.log);
    EXPECT_EQ(eight.result.rows, 14);
    EXPECT_EQ(eight.result.exported, 9);
    EXPECT_EQ(eight.result.cleared, 9);
    EXPECT_EQ(eight.result.kept, 5);  // rows 3 and 14 (other bytes), 6 (no safe name), 7 (no TIFF), 8 (changed)
    EXPECT_EQ(eight.share, md5[0] + "  ./501/501x00.tif\n" + md5[1] + "  ./502/502x00.tif\n" + md5[3] +
                               "  ./503/503x00.tif\n" + md5[4] + "  ./505/505x00.tif\n" + md5[2] + "  ./506/506x00.tif\n" +
                               md5[1] + "  ./507/507x00.tif\n" + md5[3] + "  ./508/508x00.tif\n");
    // Cleared rows hold their path and no TIFF; each patient's first row got its PDF first.
    auto cleared = [](int k, const char* hn, bool pdf) {
        return std::to_string(k) + "\t-\t" + (pdf ? "1" : "0") + "\t" + hn + "/" + hn + "x00.tif\n";
    };
    auto kept = [&](int k, const std::string& m, bool pdf) {
        return std::to_string(k) + "\t" + m + "\t" + (pdf ? "1" : "0") + "\t-\n";
    };
    EXPECT_EQ(eight.rows, cleared(1, "501", true) + cleared(2, "502", true) + kept(3, md5[2], false) +
                              cleared(4, "503", true) + cleared(5, "502", false) + kept(6, md5[0], false) +
                              "7\t-\t0\t-\n" + kept(8, md5[kNew], true) + cleared(9, "503", false) +
                              cleared(10, "506", true) + cleared(11, "501", false) + cleared(12, "507", true) +
                              cleared(13, "508", true) + kept(14, md5[0], false));
}
