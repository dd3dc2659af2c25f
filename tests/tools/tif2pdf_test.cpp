// The TIFF-to-PDF tool's engine on the real server, with TIFFs made at test time by libtiff's
// tools and the PDFs judged by qpdf and poppler: conversion of every compression, damaged and
// refused frames, clearing by the covering rule, the search's preparation and walk, refusals, a
// lost link, a full disk, a second run, and the working folder left empty.
#include "tools/tif2pdf.h"

#include "app/messages.h"
#include "imaging/pdfcover.h"
#include "imaging/pdfwriter.h"
#include "tests/support/tifffixtures.h"
#include "tests/tools/tools_testutil.h"

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

using namespace toolstest;
using orv::tools::Tif2PdfTab;

namespace {

namespace fs = std::filesystem;

struct RecordingSink : orv::tools::Tif2PdfSink {
    std::map<Tif2PdfTab, std::vector<std::string>> logs;
    std::vector<std::string> messages, questions;
    bool answer = true;
    db::DataPacket grid;
    int64_t position = 0, maximum = 0;
    void log(Tif2PdfTab tab, const std::string& line) override { logs[tab].push_back(line); }
    void progress(Tif2PdfTab, int64_t p, int64_t m) override {
        position = p;
        maximum = m;
    }
    void page(Tif2PdfTab, const db::DataPacket& rows) override { grid = rows; }
    bool confirm(const std::string& q) override {
        questions.push_back(q);
        return answer;
    }
    void message(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> linesStarting(Tif2PdfTab tab, const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& l : logs[tab])
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

struct Env {
    orvtest::ServerAddress server;
    std::string db, root;
    db::Connection conn, other;
    TSqlRoutines routines{conn, other};
    RecordingSink sink;
    std::vector<std::string> errors;
    std::function<void()> onPump;
    std::unique_ptr<orv::tools::TTif2Pdf> engine;

    explicit Env(orvtest::ServerAddress s) : server(std::move(s)) {}
    bool start(bool unicode = false) {
        if (!server.present()) return false;
        db = orvtest::createDatabase(server, "t2p", "tis620");
        conn.setParams(orvtest::paramsFor(server, db, unicode));
        conn.open();
        root = orvtest::tempDir() + "/" + orvtest::uniqueName("t2proot");
        fs::create_directories(root);
        os::setErrorDisplay([this](const std::string& m) { errors.push_back(m); });
        engine = std::make_unique<orv::tools::TTif2Pdf>(routines, sink, [this] {
            if (onPump) onPump();
        });
        engine->workRoot = root;
        return true;
    }
    ~Env() {
        os::setErrorDisplay({});
        conn.close();
        if (!db.empty()) orvtest::dropDatabase(server, db);
    }
    std::string sql(const std::string& q) { return orvtest::mariadb(server, q, db).out; }
    size_t rootEntries() const {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(root)) n += !e.path().empty();
        return n;
    }
    // The blob of a row read back through the server (as hex, decoded here).
    db::Value blob(const std::string& table, const std::string& key, long long k, const std::string& column) {
        std::string hex = Trim(sql("SELECT IF(`" + column + "` IS NULL, 'NULL', HEX(`" + column + "`)) FROM `" + table +
                                   "` WHERE `" + key + "` = " + std::to_string(k)));
        if (hex == "NULL") return std::nullopt;
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }
};

#define T2P_ENV(env, address, ...)                                                                   \
    Env env(address);                                                                                \
    ORV_REQUIRE_SERVER(env.server);                                                                  \
    for (const char* peer : {"tiffcp", "ppm2tiff", "tiffset", "tiffinfo", "qpdf", "pdfimages", "pdftoppm"}) \
        ORV_REQUIRE_PEER(peer);                                                                      \
    ASSERT_TRUE(env.start(__VA_ARGS__))

void AddHnRow(Env& env, const std::string& table, long long key, const db::Value& image, const db::Value& pdf = std::nullopt) {
    env.sql("INSERT INTO `" + table + "` (hn_data_id, year_en, hn, count_page) VALUES (" + std::to_string(key) +
            ", '2017', 'HN" + std::to_string(key) + "', 1)");
    PutBlobs(env.conn, table, "hn_data_id", key, image, pdf);
}

void AddVisitRow(Env& env, const std::string& table, long long key, const db::Value& image, const db::Value& pdf) {
    env.sql("INSERT INTO `" + table + "` (year_month_id, year_en, month, hn) VALUES (" + std::to_string(key) +
            ", '2017', '01', 'HN" + std::to_string(key) + "')");
    PutBlobs(env.conn, table, "year_month_id", key, image, pdf);
}

struct Pgm {
    int width = 0, height = 0;
    std::string samples;
};
// A binary PGM file: its size and samples.
Pgm ReadPgm(const std::string& data) {
    Pgm p;
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> p.width >> p.height >> maxval;
    in.get();
    p.samples = data.substr(static_cast<size_t>(in.tellg()));
    return p;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// pdfimages -list rows: "page width height color enc".
std::vector<std::string> ImageList(const std::string& pdf) {
    auto r = orvtest::run({"pdfimages", "-list", pdf});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> rows;
    std::istringstream in(r.out);
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
        std::istringstream f(line);
        std::string page, num, type, w, h, color, comp, bpc, enc;
        if (n >= 2 && f >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc)
            rows.push_back(page + " " + w + "x" + h + " " + color + " " + enc);
    }
    return rows;
}

// pdfinfo's page sizes in points, "w x h" per page.
std::vector<std::string> PageSizes(const std::string& pdf) {
    auto r = orvtest::run({"pdfinfo", "-f", "1", "-l", "999", pdf});
    std::vector<std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Page", 0) != 0 || line.find("size:") == std::string::npos) continue;
        std::istringstream f(line.substr(line.find("size:") + 5));
        double w = 0, h = 0;
        std::string x;
        f >> w >> x >> h;
        out.push_back(std::to_string(int(w)) + " x " + std::to_string(int(h)));
    }
    return out;
}

// Page k of the PDF rendered at four times the writer's 110 pixels per inch shows every frame
// pixel's colour at the centre of its block; pixels on an edge between colours are left out, where
// the renderer's scaling may take a neighbour's colour. `inverted`: the page shows the pattern's
// negative (a BlackIsZero file).
void ExpectBilevelRenderEqual(const std::string& pdf, int page, const tifffix::Page& p, bool inverted = false) {
    const std::string out = orvtest::tempDir() + "/" + orvtest::uniqueName("render");
    auto r = orvtest::run({"pdftoppm", "-f", std::to_string(page), "-l", std::to_string(page), "-gray", "-r", "440",
                           "-aa", "no", "-aaVector", "no", "-singlefile", pdf, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Pgm img = ReadPgm(orvtest::readFile(out + ".pgm"));
    ASSERT_GT(img.width, 0);
    size_t differ = 0, compared = 0;
    for (int y = 1; y + 1 < p.height; ++y)
        for (int x = 1; x + 1 < p.width; ++x) {
            const bool ink = tifffix::Ink(p, x, y) != inverted;
            bool edge = false;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) edge = edge || (tifffix::Ink(p, x + i, y + j) != inverted) != ink;
            if (edge) continue;
            const int dx = static_cast<int>((x + 0.5) * img.width / p.width);
            const int dy = static_cast<int>((y + 0.5) * img.height / p.height);
            const bool black = static_cast<uint8_t>(img.samples[static_cast<size_t>(dy) * img.width + dx]) < 128;
            ++compared;
            differ += black != ink;
        }
    EXPECT_GT(compared, size_t(p.width) * p.height / 3);
    EXPECT_EQ(differ, 0u) << "page " << page << ": " << differ << " pixels differ";
}

std::string Tiff(const std::string& name, const std::vector<tifffix::Page>& pages, const std::string& compression) {
    return orvtest::readFile(tifffix::Make(name, pages, compression));
}

const std::vector<tifffix::Page> kScan = {{320, 200, false, 1}, {200, 320, false, 2}, {320, 200, false, 3}};

// What a user meets first: tab 1, the default page size 3, USE UNICODE unticked.
TEST(Tif2PdfConvert, EveryRowConvertsOnceAndThePeersAgree) {
    T2P_ENV(env, orvtest::sourceServer());
    const std::string t = "orv_hn_2017";
    env.engine->Search(Tif2PdfTab::Hn, t, 3);  // creates the table with the hn layout
    ASSERT_NE(env.sql("SHOW TABLES LIKE 'orv_hn_2017'"), "");
    struct Good {
        long long key;
        std::vector<tifffix::Page> pages;
        std::string compression, enc;
    };
    const std::vector<Good> good = {
        {1, kScan, "g4", "ccitt"},
        {2, {kScan[0], kScan[1]}, "g3:2d", "ccitt"},
        {3, {kScan[2]}, "g3", "ccitt"},
        {4, {{150, 100, false, 4}}, "lzw", "ccitt"},
        {5, {kScan[1], kScan[0]}, "zip", "ccitt"},
        {6, {{130, 90, false, 6}}, "packbits", "ccitt"},
        {7, {{64, 48, true, 7}, {40, 60, true, 8}}, "lzw", "jpeg"},
    };
    for (const Good& g : good) AddHnRow(env, t, g.key, Tiff("conv" + std::to_string(g.key), g.pages, g.compression));
    const std::string damagedPath = tifffix::Make("conv_damaged", kScan, "g4");
    tifffix::DamageFrame(damagedPath, 1);
    AddHnRow(env, t, 8, orvtest::readFile(damagedPath), std::string("%PDF-1.4 kept"));
    const std::string refusedPath = tifffix::Make("conv_refused", kScan, "g4");
    tifffix::RefuseFrame(refusedPath, 2);
    AddHnRow(env, t, 9, orvtest::readFile(refusedPath));
    AddHnRow(env, t, 10, std::string("GIF89a not a tiff"));
    AddHnRow(env, t, 11, std::string());
    AddHnRow(env, t, 12, std::nullopt);
    env.engine->Search(Tif2PdfTab::Hn, t, 3);
    env.sink.logs.clear();

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        env.sink.logs.clear();
        auto counts = env.engine->Convert(Tif2PdfTab::Hn, t, 3);
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->rows, 12);  // every row once, none twice
        EXPECT_EQ(counts->converted, 7);
        EXPECT_EQ(counts->failed, 5);
        EXPECT_EQ(env.sink.questions.back(), "ยืนยันการปรับปรุง ?");
        EXPECT_EQ(env.sink.messages.back(), "Update Success..");
        // 12 rows, page size 3: offsets 9, 6, 3, 0.
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Hn, " x = ").size(), 4u + 2u);  // and the closing search's
        auto pages = env.sink.linesStarting(Tif2PdfTab::Hn, "1._____");
        ASSERT_FALSE(pages.empty());
        EXPECT_EQ(pages[0], "1._____ปรับปรุง จำนวน ---> 3 ---> เริ่มจาก record =  9 ");
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Hn, "4._____ปรับปรุง").size(), 1u);
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Hn, "ตารางแบบ orv_hn_xxxxx").size(), 12u);
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Hn, "key 8: pdf kept as it was, frame 2 of 3 is incomplete").size(), 1u);
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Hn, "key 9: pdf kept as it was, frame 3 of 3 is refused").size(), 1u);
        EXPECT_EQ(env.rootEntries(), 0u) << "the working folder is left behind";

        for (const Good& g : good) {
            SCOPED_TRACE("key " + std::to_string(g.key));
            db::Value pdf = env.blob(t, "hn_data_id", g.key, "pdf");
            ASSERT_TRUE(pdf);
            const std::string path = orvtest::tempDir() + "/" + orvtest::uniqueName("row") + ".pdf";
            orvtest::writeFile(path, *pdf);
            auto check = orvtest::run({"qpdf", "--check", path});
            EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
            std::vector<std::string> want, sizes;
            for (size_t k = 0; k < g.pages.size(); ++k) {
                const auto& p = g.pages[k];
                want.push_back(std::to_string(k + 1) + " " + std::to_string(p.width) + "x" + std::to_string(p.height) +
                               (p.colour ? " rgb " : " gray ") + g.enc);
                sizes.push_back(std::to_string(PixelsToPoints(p.width)) + " x " + std::to_string(PixelsToPoints(p.height)));
            }
            EXPECT_EQ(ImageList(path), want);
            EXPECT_EQ(PageSizes(path), sizes);
            for (size_t k = 0; k < g.pages.size(); ++k)
                if (!g.pages[k].colour) ExpectBilevelRenderEqual(path, int(k) + 1, g.pages[k]);
        }
        EXPECT_EQ(env.blob(t, "hn_data_id", 8, "pdf"), db::Value("%PDF-1.4 kept"));
        for (long long k : {9, 10, 11, 12}) EXPECT_EQ(env.blob(t, "hn_data_id", k, "pdf"), std::nullopt) << k;
    }
}

// Colour scans stored as JPEG inside the TIFF, one frame per page.
TEST(Tif2PdfConvert, JpegScansConvertToJpegPages) {
    T2P_ENV(env, orvtest::sourceServer());
    const std::string t = "orv_hn_2018";
    env.engine->Search(Tif2PdfTab::Hn, t, 3);
    const std::vector<tifffix::Page> pages = {{64, 48, true, 7}, {40, 60, true, 8}};
    AddHnRow(env, t, 1, Tiff("conv_jpeg", pages, "jpeg"));
    env.engine->Search(Tif2PdfTab::Hn, t, 3);
    auto counts = env.engine->Convert(Tif2PdfTab::Hn, t, 3);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->converted, 1);
    EXPECT_EQ(counts->failed, 0);
    db::Value pdf = env.blob(t, "hn_data_id", 1, "pdf");
    ASSERT_TRUE(pdf);
    const std::string path = orvtest::tempDir() + "/" + orvtest::uniqueName("jpeg") + ".pdf";
    orvtest::writeFile(path, *pdf);
    auto check = orvtest::run({"qpdf", "--check", path});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(ImageList(path), (std::vector<std::string>{"1 64x48 rgb jpeg", "2 40x60 rgb jpeg"}));
}

// Mean absolute difference per sample between page 1 rendered at the writer's 110 pixels per
// inch and the PPM picture the TIFF was made from, sampled at each pixel's centre.
double RenderedColourDifference(const std::string& pdf, const std::string& ppm) {
    const std::string out = orvtest::tempDir() + "/" + orvtest::uniqueName("render");
    auto r = orvtest::run({"pdftoppm", "-f", "1", "-l", "1", "-r", "110", "-singlefile", pdf, out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Pgm img = ReadPgm(orvtest::readFile(out + ".ppm"));
    Pgm src = ReadPgm(ppm);
    if (img.width <= 0 || src.width <= 0) return 255;
    double sum = 0;
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            const int dx = std::min(img.width - 1, static_cast<int>((x + 0.5) * img.width / src.width));
            const int dy = std::min(img.height - 1, static_cast<int>((y + 0.5) * img.height / src.height));
            for (int c = 0; c < 3; ++c)
                sum += std::abs(int(uint8_t(img.samples[(size_t(dy) * img.width + dx) * 3 + c])) -
                                int(uint8_t(src.samples[(size_t(y) * src.width + x) * 3 + c])));
        }
    return sum / (3.0 * src.width * src.height);
}

// A frame stored as one CCITT or JPEG strip goes into its page with the strip's own code and the
// fax parameters that read it; a frame of several strips is coded from its pixels. libtiff's
// tiffcp makes each file (one page, from a PBM or PPM through ppm2tiff -c none, then tiffcp with
// the arguments below; tiffset turns one into BlackIsZero); poppler, qpdf and the proof judge.
TEST(Tif2PdfConvert, StoredFramesGoIntoTheirPagesAsStored) {
    for (const char* peer : {"ppm2tiff", "tiffcp", "tiffset", "tiffinfo", "qpdf", "pdfimages", "pdftoppm"})
        ORV_REQUIRE_PEER(peer);
    struct Case {
        const char* what;
        std::vector<std::string> tiffcp;
        bool colour, stored, blackIsZero;
        const char* parms;  // the K entry the page's fax parameters hold (bilevel)
    } cases[] = {
        {"G4", {"-c", "g4"}, false, true, false, "/K -1"},
        {"G3 1-D", {"-c", "g3:1d"}, false, true, false, "/K 0"},
        {"G3 2-D", {"-c", "g3:2d"}, false, true, false, "/K "},
        {"G3 2-D, fill bits", {"-c", "g3:2d:fill"}, false, true, false, "/K "},
        {"G4, least significant bit first", {"-c", "g4", "-f", "lsb2msb"}, false, true, false, "/K -1"},
        {"G4, BlackIsZero", {"-c", "g4"}, false, true, true, "/K -1"},
        {"G4 in strips of 16 rows", {"-c", "g4", "-r", "16"}, false, false, false, "/K 1"},
        {"JPEG YCbCr", {"-c", "jpeg"}, true, true, false, ""},
        {"JPEG RGB", {"-c", "jpeg:r"}, true, true, false, ""},
        {"JPEG in strips of 16 rows", {"-c", "jpeg", "-r", "16"}, true, false, false, ""},
    };
    const std::string dir = orvtest::tempDir();
    const tifffix::Page bilevel{880, 330, false, 5}, colour{320, 240, true, 6, false, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tifffix::Page& page = c.colour ? colour : bilevel;
        const std::string base = dir + "/" + orvtest::uniqueName("stored");
        const std::string picture = c.colour ? tifffix::PpmBytes(page) : tifffix::PbmBytes(page);
        orvtest::writeFile(base + (c.colour ? ".ppm" : ".pbm"), picture);
        tifffix::Run({"ppm2tiff", "-c", "none", base + (c.colour ? ".ppm" : ".pbm"), base + "_raw.tif"});
        std::vector<std::string> cp = {"tiffcp", "-r", "100000"};
        cp.insert(cp.end(), c.tiffcp.begin(), c.tiffcp.end());
        cp.push_back(base + "_raw.tif");
        cp.push_back(base + ".tif");
        tifffix::Run(cp);
        if (c.blackIsZero) tifffix::Run({"tiffset", "-s", "262", "1", base + ".tif"});
        const std::string tiff = orvtest::readFile(base + ".tif");

        orv::tools::TiffPdfResult r = orv::tools::ConvertTiffToPdf(Bytes(tiff), dir);
        ASSERT_TRUE(r.ok) << r.failure;
        const std::string pdf = base + ".pdf";
        orvtest::writeFile(pdf, r.pdf);
        auto check = orvtest::run({"qpdf", "--check", pdf});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        EXPECT_EQ(ImageList(pdf), std::vector<std::string>{"1 " + std::to_string(page.width) + "x" +
                                                           std::to_string(page.height) +
                                                           (c.colour ? " rgb jpeg" : " gray ccitt")});
        EXPECT_TRUE(PdfShowsTiffFrames(Bytes(tiff), Bytes(r.pdf)).covers);

        // The strip's bytes (for JPEG its entropy-coded part and the headers after the tables;
        // bit-reversed for FillOrder 2) are in the page as they are in the file.
        const auto strips = tifffix::FirstStrips(base + ".tif");
        ASSERT_EQ(strips.size(), 1u);
        std::string strip = tiff.substr(static_cast<size_t>(strips[0].first), static_cast<size_t>(strips[0].second));
        if (c.colour) strip = strip.substr(2);
        if (c.tiffcp.size() > 2 && c.tiffcp[2] == "-f")
            for (char& b : strip) {
                uint8_t v = static_cast<uint8_t>(b), o = 0;
                for (int i = 0; i < 8; ++i) o = static_cast<uint8_t>(o | (((v >> i) & 1) << (7 - i)));
                b = static_cast<char>(o);
            }
        EXPECT_EQ(r.pdf.find(strip) != std::string::npos, c.stored);
        if (!c.colour) {
            EXPECT_NE(r.pdf.find(std::string(c.parms)), std::string::npos) << c.parms;
            EXPECT_NE(r.pdf.find(c.blackIsZero ? "/BlackIs1 true" : c.stored ? "/BlackIs1 false" : "/BlackIs1 true"),
                      std::string::npos);
            // BlackIsZero: the code's white runs are shown black, so the page is the negative.
            ExpectBilevelRenderEqual(pdf, 1, page, c.blackIsZero);
        } else {
            // A stored JPEG holds the file's quality; a re-coded one quality 50.
            EXPECT_LT(RenderedColourDifference(pdf, picture), 12.0);
        }
    }

    // The proof still refuses a stored page that shows another picture, or its own picture with
    // the sense of black turned.
    const std::string a = Tiff("stored_a", {bilevel}, "g4"), b = Tiff("stored_b", {{880, 330, false, 9}}, "g4");
    orv::tools::TiffPdfResult pa = orv::tools::ConvertTiffToPdf(Bytes(a), dir);
    ASSERT_TRUE(pa.ok);
    EXPECT_FALSE(PdfShowsTiffFrames(Bytes(b), Bytes(pa.pdf)).covers);
    std::string turned = pa.pdf;
    const size_t at = turned.find("/BlackIs1 false");
    ASSERT_NE(at, std::string::npos);
    turned.replace(at, 15, "/BlackIs1 true ");
    EXPECT_FALSE(PdfShowsTiffFrames(Bytes(a), Bytes(turned)).covers);
}

TEST(Tif2PdfClear, KeepsEveryRowWhosePdfDoesNotCoverItsTiff) {
    T2P_ENV(env, orvtest::sourceServer());
    ORV_REQUIRE_PEER("tiff2pdf");
    const std::string t = "orv_2017_01";
    env.engine->Search(Tif2PdfTab::Visit, t, 5);  // creates the visit table
    const std::string tiffPath = tifffix::Make("clear_scan", kScan, "g4");
    const std::string tiff = orvtest::readFile(tiffPath);
    auto ours = orv::tools::ConvertTiffToPdf(Bytes(tiff), {});
    ASSERT_TRUE(ours.ok) << ours.failure;
    auto shortPdf = orv::tools::ConvertTiffToPdf(Bytes(Tiff("clear_short", {kScan[0], kScan[1]}, "g4")), {});
    tifffix::Run({"tiff2pdf", "-o", tiffPath + ".pdf", tiffPath});
    const std::string peer = orvtest::readFile(tiffPath + ".pdf");
    const std::string damagedPath = tifffix::Make("clear_damaged", kScan, "g4");
    tifffix::DamageFrame(damagedPath, 2);
    AddVisitRow(env, t, 1, tiff, ours.pdf);                              // covered
    AddVisitRow(env, t, 2, tiff, shortPdf.pdf);                          // one page too few
    AddVisitRow(env, t, 3, tiff, std::string());                         // empty
    AddVisitRow(env, t, 4, tiff, std::string("%PDF-1.4 not really"));   // not a PDF
    AddVisitRow(env, t, 5, orvtest::readFile(damagedPath), ours.pdf);    // its TIFF has a damaged frame
    AddVisitRow(env, t, 6, tiff, std::nullopt);                          // no PDF
    AddVisitRow(env, t, 7, tiff, peer);                                  // covered by tiff2pdf's
    env.engine->Search(Tif2PdfTab::Visit, t, 5);
    const std::string before = Digest(env.server, env.db, t, "year_month_id");

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        env.sink.logs.clear();
        auto counts = env.engine->Clear(Tif2PdfTab::Visit, t, 5);
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->cleared, run == 1 ? 2 : 0);
        EXPECT_EQ(counts->kept, 4);
        EXPECT_EQ(env.sink.messages.back(), "Edit Success..");
        // 7 rows, page size 5: offsets 2 and 0.
        auto pass = env.sink.linesStarting(Tif2PdfTab::Visit, " x = ");
        ASSERT_GE(pass.size(), 2u);
        EXPECT_EQ(pass[0], " x = 0.......2");
        EXPECT_EQ(pass[1], " x = 1.......0");
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Visit, "1._____แก้ไข จำนวน ---> 5 ---> เริ่มจาก record =  2 ").size(), 1u);
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Visit, "key 2: tif kept, pdf has 2 pages, tiff has 3 frames").size(), 1u);
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Visit, "key 3: tif kept, pdf is empty").size(), 1u);
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Visit, "key 4: tif kept, pdf does not open").size(), 1u);
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Visit, "key 5: tif kept, tiff frame 3 of 3 is incomplete").size(), 1u);
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Visit, "tif cleared: ").back(),
                  "tif cleared: " + std::to_string(run == 1 ? 2 : 0) + " rows, tif kept (pdf does not cover it): 4 rows");
    }
    // Covered rows lost image and kept pdf byte for byte; every other row is untouched.
    std::istringstream was(before), now(Digest(env.server, env.db, t, "year_month_id"));
    std::string a, b;
    while (std::getline(was, a) && std::getline(now, b)) {
        const bool covered = a.rfind("1\t", 0) == 0 || a.rfind("7\t", 0) == 0;
        if (!covered) {
            EXPECT_EQ(a, b);
            continue;
        }
        auto tab1 = a.find('\t'), tab2 = a.find('\t', tab1 + 1);
        EXPECT_EQ(b.substr(tab1, 6), "\tNULL\t") << b;
        EXPECT_EQ(b.substr(b.find('\t', tab1 + 1)), a.substr(tab2)) << "the pdf changed";
    }
}

// The shared table of cases through both tabs: a TIFF goes only where its PDF shows its
// pictures; MD5 of image and pdf per key before and after.
TEST(Tif2PdfClear, BothTabsClearOnlyWhereThePdfShowsTheTiffsPictures) {
    T2P_ENV(env, orvtest::sourceServer());
    ORV_REQUIRE_PEER("tiff2pdf");
    const std::vector<CoverCase> cases = CoverCases("t2p_cases");
    for (Tif2PdfTab tab : {Tif2PdfTab::Hn, Tif2PdfTab::Visit}) {
        SCOPED_TRACE(tab == Tif2PdfTab::Hn ? "tab 1" : "tab 2");
        const std::string t = tab == Tif2PdfTab::Hn ? "orv_hn_2017" : "orv_2017_03";
        const std::string key = tab == Tif2PdfTab::Hn ? "hn_data_id" : "year_month_id";
        env.engine->Search(tab, t, 5);  // creates the table
        for (size_t i = 0; i < cases.size(); ++i)
            (tab == Tif2PdfTab::Hn ? AddHnRow : AddVisitRow)(env, t, long(i + 1), cases[i].tiff, cases[i].pdf);
        env.engine->Search(tab, t, 5);
        const std::string before = Digest(env.server, env.db, t, key);
        auto counts = env.engine->Clear(tab, t, 5);
        ASSERT_TRUE(counts);
        std::istringstream was(before), now(Digest(env.server, env.db, t, key));
        std::string a, b;
        for (size_t i = 0; i < cases.size() && std::getline(was, a) && std::getline(now, b); ++i) {
            SCOPED_TRACE(cases[i].what);
            const size_t tab1 = a.find('\t'), tab2 = a.find('\t', tab1 + 1);
            if (cases[i].covers) {
                EXPECT_EQ(b.substr(tab1, 6), "\tNULL\t") << b;
                EXPECT_EQ(b.substr(b.find('\t', tab1 + 1)), a.substr(tab2)) << "the pdf changed";
            } else {
                EXPECT_EQ(a, b);
            }
        }
        int64_t covering = 0;
        for (const CoverCase& c : cases) covering += c.covers;
        EXPECT_EQ(counts->cleared, covering);
        EXPECT_EQ(counts->kept, int64_t(cases.size()) - covering);
    }
}

// Another station between the proof and the clearing, on both tabs: a row whose TIFF or PDF it
// changed (a new scan; the PDF replaced, emptied, set NULL, or of the same length with other
// bytes) keeps its TIFF, with MD5 of image and pdf per key as the station left them and one log
// line each; the other rows are cleared, their PDFs unchanged, and the run goes on.
TEST(Tif2PdfClear, ARowChangedAfterTheProofIsKeptOnBothTabs) {
    T2P_ENV(env, orvtest::sourceServer());
    const std::string tiff = orvtest::readFile(tifffix::Make("second_writer", kScan, "g4"));
    const std::string newScan = orvtest::readFile(tifffix::Make("second_writer_new", {kScan[1], kScan[0]}, "g4"));
    auto pdf = orv::tools::ConvertTiffToPdf(Bytes(tiff), {}), otherPdf = orv::tools::ConvertTiffToPdf(Bytes(newScan), {});
    ASSERT_TRUE(pdf.ok && otherPdf.ok) << pdf.failure << otherPdf.failure;
    const std::vector<RowChange> changes = ChangesAfterTheProof(newScan, otherPdf.pdf);
    db::Connection station;
    station.setParams(orvtest::paramsFor(env.server, env.db));
    station.open();
    for (Tif2PdfTab tab : {Tif2PdfTab::Hn, Tif2PdfTab::Visit}) {
        SCOPED_TRACE(tab == Tif2PdfTab::Hn ? "tab 1" : "tab 2");
        const std::string t = tab == Tif2PdfTab::Hn ? "orv_hn_2019" : "orv_2017_04";
        const std::string keyColumn = tab == Tif2PdfTab::Hn ? "hn_data_id" : "year_month_id";
        env.engine->Search(tab, t, 5);  // creates the table
        // Keys 2 .. changes + 1 are changed; the first and the last are not.
        const long rows = long(changes.size()) + 2;
        for (long k = 1; k <= rows; ++k) (tab == Tif2PdfTab::Hn ? AddHnRow : AddVisitRow)(env, t, k, tiff, pdf.pdf);
        env.engine->Search(tab, t, 5);
        const std::string before = Digest(env.server, env.db, t, keyColumn);
        std::map<std::string, std::string> changed;  // key: its line after the station's change
        env.engine->beforeClear = [&](const std::string& key) {
            const long k = std::stol(key);
            if (k >= 2 && k < rows) changed[key] = ChangeRow(station, t, keyColumn, k, changes[size_t(k - 2)]);
        };
        auto counts = env.engine->Clear(tab, t, 5);
        env.engine->beforeClear = {};
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->cleared, 2);
        EXPECT_EQ(counts->changed, int64_t(changes.size()));
        EXPECT_EQ(counts->kept, int64_t(changes.size()));
        std::istringstream was(before), now(Digest(env.server, env.db, t, keyColumn));
        std::string a, b;
        for (long k = 1; k <= rows && std::getline(was, a) && std::getline(now, b); ++k) {
            const std::string key = std::to_string(k);
            if (changed.count(key)) {
                SCOPED_TRACE(changes[size_t(k - 2)].what);
                EXPECT_EQ(b, changed[key]);
                EXPECT_EQ(env.sink.linesStarting(tab, "key " + key + ": tif or pdf changed since they were read, kept").size(),
                          1u);
            } else {
                const size_t tab1 = a.find('\t'), tab2 = a.find('\t', tab1 + 1);
                EXPECT_EQ(b, key + "\tNULL" + a.substr(tab2)) << "key " << key;
            }
        }
        EXPECT_EQ(changed.size(), changes.size());
    }
}

// Another station between a row's read and the storing of its new PDF: the row keeps what the
// station left (a new scan; its PDF replaced, emptied, set NULL, or of the same length with other
// bytes), MD5 of image and pdf per key, one log line each; the other rows get their PDF.
TEST(Tif2PdfConvert, ARowChangedBeforeItsPdfIsStoredKeepsWhatTheStationLeft) {
    T2P_ENV(env, orvtest::sourceServer());
    const std::string t = "orv_2017_05";
    env.engine->Search(Tif2PdfTab::Visit, t, 5);
    const std::string tiff = orvtest::readFile(tifffix::Make("store_writer", kScan, "g4"));
    const std::string newScan = orvtest::readFile(tifffix::Make("store_writer_new", {kScan[2]}, "g4"));
    auto pdf = orv::tools::ConvertTiffToPdf(Bytes(tiff), {}), otherPdf = orv::tools::ConvertTiffToPdf(Bytes(newScan), {});
    ASSERT_TRUE(pdf.ok && otherPdf.ok) << pdf.failure << otherPdf.failure;
    const std::vector<RowChange> changes = ChangesAfterTheProof(newScan, otherPdf.pdf);
    // Every row holds an earlier PDF of its scan; keys 2 .. n + 1 are changed.
    const long rows = long(changes.size()) + 2;
    for (long k = 1; k <= rows; ++k) AddVisitRow(env, t, k, tiff, pdf.pdf);
    AddVisitRow(env, t, rows + 1, tiff, std::nullopt);  // none yet
    env.engine->Search(Tif2PdfTab::Visit, t, 5);
    const std::string before = Digest(env.server, env.db, t, "year_month_id");
    db::Connection station;
    station.setParams(orvtest::paramsFor(env.server, env.db));
    station.open();
    std::map<std::string, std::string> changed;  // key: its line after the station's change
    env.engine->beforeStore = [&](const std::string& key) {
        const long k = std::stol(key);
        if (k >= 2 && k < rows) changed[key] = ChangeRow(station, t, "year_month_id", k, changes[size_t(k - 2)]);
    };
    auto counts = env.engine->Convert(Tif2PdfTab::Visit, t, 5);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->converted, 3);
    EXPECT_EQ(counts->changed, int64_t(changes.size()));
    ASSERT_EQ(changed.size(), changes.size());
    std::istringstream was(before), now(Digest(env.server, env.db, t, "year_month_id"));
    std::string a, b;
    for (long k = 1; k <= rows + 1 && std::getline(was, a) && std::getline(now, b); ++k) {
        const std::string key = std::to_string(k);
        if (changed.count(key)) {
            SCOPED_TRACE(changes[size_t(k - 2)].what);
            EXPECT_EQ(b, changed[key]);
            EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Visit,
                                             "key " + key + ": pdf not stored, tif or pdf changed since they were read, kept")
                          .size(),
                      1u);
        } else {
            // The scan as it was, and a PDF of it (stored anew: each of our PDFs has its own ID).
            EXPECT_EQ(b.substr(0, b.rfind('\t')), a.substr(0, a.rfind('\t'))) << "key " << key;
            EXPECT_NE(b.substr(b.rfind('\t')), a.substr(a.rfind('\t'))) << "key " << key;
            EXPECT_NE(b.substr(b.rfind('\t')), "\tNULL") << "key " << key;
        }
    }
}

TEST(Tif2PdfSearch, PreparesTheTableCountsAndWalks) {
    T2P_ENV(env, orvtest::sourceServer());
    // An hn table without spclty gains it, once; a visit table without it does not.
    env.sql("CREATE TABLE orv_hn_old (hn_data_id int NOT NULL PRIMARY KEY, hn varchar(12), image longblob, pdf longblob)");
    env.sql("CREATE TABLE orv_2016_12 (year_month_id int NOT NULL PRIMARY KEY, hn varchar(12), image longblob, pdf longblob)");
    for (int i = 1; i <= 25; ++i) env.sql("INSERT INTO orv_hn_old (hn_data_id, hn) VALUES (" + std::to_string(100 - i) + ", 'h')");
    for (int i = 1; i <= 12; ++i) env.sql("INSERT INTO orv_2016_12 (year_month_id) VALUES (" + std::to_string(i) + ")");
    env.engine->LoadTableLists();
    EXPECT_EQ(env.engine->tableList(Tif2PdfTab::Hn).rowCount(), 1u);
    EXPECT_EQ(env.engine->tableList(Tif2PdfTab::Visit).rowCount(), 1u);

    env.engine->Search(Tif2PdfTab::Hn, "orv_hn_old", 3);
    EXPECT_EQ(Trim(env.sql("SELECT CONCAT(COLUMN_TYPE, ' ', IS_NULLABLE) FROM information_schema.columns WHERE "
                           "table_schema = DATABASE() AND table_name = 'orv_hn_old' AND column_name = 'spclty'")),
              "varchar(5) YES");
    EXPECT_EQ(env.sink.logs[Tif2PdfTab::Hn],
              (std::vector<std::string>{" x = 0.......15", "1._____ตรวจพบ จำนวน ---> 3 ---> เริ่มจาก record =  15 ",
                                        " x = 1.......5", "2._____ตรวจพบ จำนวน ---> 3 ---> เริ่มจาก record =  5 ",
                                        " x = 2.......0", "3._____ตรวจพบ จำนวน ---> 3 ---> เริ่มจาก record =  0 "}));
    ASSERT_EQ(env.sink.grid.rowCount(), 3u);  // the first rows by key
    EXPECT_EQ(env.sink.grid.value(0, 0), db::ValueView("75"));
    EXPECT_EQ(env.sink.grid.value(0, size_t(env.sink.grid.fieldIndex("tif_image"))), db::ValueView("N"));
    const std::string layout = env.sql("SHOW CREATE TABLE orv_hn_old");
    env.engine->Search(Tif2PdfTab::Hn, "orv_hn_old", 3);
    EXPECT_EQ(env.sql("SHOW CREATE TABLE orv_hn_old"), layout);
    EXPECT_TRUE(env.errors.empty());

    env.sink.logs.clear();
    env.engine->Search(Tif2PdfTab::Visit, "orv_2016_12", 5);
    EXPECT_EQ(Trim(env.sql("SHOW COLUMNS FROM orv_2016_12 LIKE 'spclty'")), "");
    EXPECT_EQ(env.sink.logs[Tif2PdfTab::Visit],
              (std::vector<std::string>{" x = 0.......12", " x = 1.......7", " x = 2.......2", " x = 3.......0"}));
    EXPECT_EQ(env.sink.grid.rowCount(), 5u);

    // An empty table: one pass at 0, no page line, an empty grid. A name with a wildcard and
    // quotes is one exact identifier: it is created, not matched against orv_hn_old.
    for (const std::string name : {std::string("orv_hn_ol_"), std::string("orv_hn_`q'\"")}) {
        SCOPED_TRACE(name);
        env.sink.logs.clear();
        env.engine->Search(Tif2PdfTab::Hn, name, 3);
        EXPECT_EQ(env.sink.logs[Tif2PdfTab::Hn], (std::vector<std::string>{" x = 0.......0"}));
        EXPECT_EQ(env.sink.grid.rowCount(), 0u);
        EXPECT_EQ(Trim(env.sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                               "BINARY table_name = '" + db::escapeString(name) + "'")),
                  "1");
    }
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
    // An empty name does nothing.
    env.sink.logs.clear();
    env.engine->Search(Tif2PdfTab::Hn, "", 3);
    EXPECT_TRUE(env.sink.logs.empty());
}

TEST(Tif2PdfCommands, RefusedStartsChangeNothing) {
    T2P_ENV(env, orvtest::sourceServer());
    const std::string t = "orv_hn_2018";
    env.sql(HnTableSql(t));
    AddHnRow(env, t, 1, Tiff("refuse", {kScan[0]}, "g4"));
    const std::string before = Digest(env.server, env.db, t, "hn_data_id");
    // No search yet: nothing, no question.
    EXPECT_FALSE(env.engine->Convert(Tif2PdfTab::Hn, t, 3));
    EXPECT_TRUE(env.sink.questions.empty());
    env.engine->Search(Tif2PdfTab::Hn, t, 3);
    // Cancel.
    env.sink.answer = false;
    EXPECT_FALSE(env.engine->Convert(Tif2PdfTab::Hn, t, 3));
    EXPECT_FALSE(env.engine->Clear(Tif2PdfTab::Hn, t, 3));
    env.sink.answer = true;
    // Another command running.
    {
        os::BusyGuard other("set run");
        EXPECT_FALSE(env.engine->Convert(Tif2PdfTab::Hn, t, 3));
        EXPECT_EQ(env.sink.messages.back(), "Another command is running: set run");
    }
    // Page size 0: the offset never moves, F + 2 passes over empty pages, nothing converted.
    env.sink.logs.clear();
    auto counts = env.engine->Convert(Tif2PdfTab::Hn, t, 0);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->rows, 0);
    EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Hn, " x = ").size(), 3u + 1u);  // F = 1: passes 0..2, then the search
    EXPECT_EQ(Digest(env.server, env.db, t, "hn_data_id"), before);
    // A table that is not there.
    EXPECT_THROW(env.engine->Convert(Tif2PdfTab::Hn, "orv_hn_none", 3), std::runtime_error);
    EXPECT_EQ(env.rootEntries(), 0u);
}

TEST(Tif2PdfCommands, ALostLinkOrAFullDiskEndsTheCommandAndKeepsWhatWasDone) {
    T2P_ENV(env, orvtest::sourceServer());
    const std::string t = "orv_hn_2019";
    env.sql(HnTableSql(t));
    for (int k = 1; k <= 4; ++k) AddHnRow(env, t, k, Tiff("lost" + std::to_string(k), {kScan[0], kScan[1]}, "g4"));
    env.engine->Search(Tif2PdfTab::Hn, t, 10);

    // The link is killed after the second row's PDF is stored.
    const std::string id(*env.conn.query("SELECT CONNECTION_ID()").value(0, 0));
    int stored = 0;
    env.onPump = [&] {
        if (Trim(env.sql("SELECT COUNT(*) FROM `" + t + "` WHERE pdf IS NOT NULL")) == "2" && stored++ == 0)
            env.sql("KILL CONNECTION " + id);
    };
    EXPECT_THROW(env.engine->Convert(Tif2PdfTab::Hn, t, 10), db::Error);
    env.onPump = nullptr;
    EXPECT_EQ(Trim(env.sql("SELECT COUNT(*) FROM `" + t + "` WHERE pdf IS NOT NULL")), "2");
    EXPECT_EQ(env.rootEntries(), 0u);
    EXPECT_FALSE(env.engine->running());
    EXPECT_FALSE(os::BusyGuard::busy());

    // A full disk while a page's image is kept aside: the row's PDF is not stored.
    env.conn.open();
    env.sql("UPDATE `" + t + "` SET pdf = NULL");
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit l = saved;
    l.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
    bool threw = false;
    try {
        env.engine->Convert(Tif2PdfTab::Hn, t, 10);
    } catch (const std::exception&) {
        threw = true;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_TRUE(threw);
    EXPECT_EQ(Trim(env.sql("SELECT COUNT(*) FROM `" + t + "` WHERE pdf IS NOT NULL")), "0");
    EXPECT_EQ(env.rootEntries(), 0u);

    // A second run afterwards converts everything.
    auto counts = env.engine->Convert(Tif2PdfTab::Hn, t, 10);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->converted, 4);
}

// The pool's size changes nothing: one worker and eight give the same documents byte for byte,
// the same log, and a link lost after the second stored row leaves the same rows converted.
// Every document has an identifier of its own (a random GUID in the trailer) and the time it was
// made: the bytes with both turned to zeros are what two conversions of one TIFF share.
db::Value WithoutStamps(db::Value pdf) {
    if (!pdf) return pdf;
    for (auto [mark, end] : {std::pair<const char*, char>{"/ID [", ']'}, {"Date (D:", ')'}})
        for (size_t at = pdf->find(mark); at != std::string::npos; at = pdf->find(mark, at + 1))
            for (size_t i = at + std::strlen(mark); i < pdf->size() && (*pdf)[i] != end; ++i) (*pdf)[i] = '0';
    return pdf;
}

TEST(Tif2PdfCommands, OneWorkerAndEightGiveTheSameRows) {
    T2P_ENV(env, orvtest::sourceServer());
    const std::string t = "orv_hn_2020";
    env.sql(HnTableSql(t));
    const std::string refused = tifffix::Make("pool_refused", kScan, "g4");
    tifffix::RefuseFrame(refused, 1);
    const std::string damaged = tifffix::Make("pool_damaged", kScan, "g3:2d");
    tifffix::DamageFrame(damaged, 2);
    AddHnRow(env, t, 1, Tiff("pool1", kScan, "g4"));
    AddHnRow(env, t, 2, Tiff("pool2", {kScan[1], kScan[0]}, "g3:2d"));
    AddHnRow(env, t, 3, orvtest::readFile(refused));
    AddHnRow(env, t, 4, Tiff("pool4", {{64, 48, true, 7}, {40, 60, true, 8}}, "jpeg"));
    AddHnRow(env, t, 5, orvtest::readFile(damaged), std::string("%PDF-1.4 kept"));
    AddHnRow(env, t, 6, Tiff("pool6", {{150, 100, false, 4}, kScan[2]}, "lzw"));
    AddHnRow(env, t, 7, Tiff("pool7", {{64, 48, true, 3}}, "zip"));
    AddHnRow(env, t, 8, Tiff("pool8", {kScan[2]}, "g3"));
    const std::string reset = "UPDATE `" + t + "` SET pdf = IF(hn_data_id = 5, '%PDF-1.4 kept', NULL)";
    env.engine->Search(Tif2PdfTab::Hn, t, 3);

    struct Run {
        std::vector<std::string> log;
        std::vector<db::Value> pdfs;
        std::string lostLeft;  // keys converted when the link was lost
    };
    auto runWith = [&](int workers) {
        Run r;
        env.engine->workers = workers;
        env.sql(reset);
        env.sink.logs.clear();
        auto counts = env.engine->Convert(Tif2PdfTab::Hn, t, 3);
        EXPECT_TRUE(counts);
        if (counts) {
            EXPECT_EQ(counts->converted, 6);
            EXPECT_EQ(counts->failed, 2);
        }
        r.log = env.sink.logs[Tif2PdfTab::Hn];
        for (long long k = 1; k <= 8; ++k) r.pdfs.push_back(env.blob(t, "hn_data_id", k, "pdf"));

        env.sql(reset);
        const std::string id(*env.conn.query("SELECT CONNECTION_ID()").value(0, 0));
        bool killed = false;
        env.onPump = [&] {
            if (!killed && Trim(env.sql("SELECT COUNT(*) FROM `" + t + "` WHERE pdf LIKE '%PDF-1.%' AND hn_data_id <> 5")) == "2") {
                killed = true;
                env.sql("KILL CONNECTION " + id);
            }
        };
        EXPECT_THROW(env.engine->Convert(Tif2PdfTab::Hn, t, 3), db::Error);
        env.onPump = nullptr;
        r.lostLeft = Trim(env.sql("SELECT GROUP_CONCAT(hn_data_id ORDER BY hn_data_id) FROM `" + t +
                                  "` WHERE pdf IS NOT NULL AND hn_data_id <> 5"));
        env.conn.open();
        EXPECT_EQ(env.rootEntries(), 0u);
        return r;
    };
    const Run one = runWith(1), eight = runWith(8);
    EXPECT_EQ(one.log, eight.log);
    ASSERT_EQ(one.pdfs.size(), eight.pdfs.size());
    for (size_t k = 0; k < one.pdfs.size(); ++k)
        EXPECT_TRUE(WithoutStamps(one.pdfs[k]) == WithoutStamps(eight.pdfs[k])) << "key " << k + 1;
    EXPECT_EQ(one.pdfs[2], std::nullopt);                       // the refused frame: nothing stored
    EXPECT_EQ(one.pdfs[4], db::Value("%PDF-1.4 kept"));         // the damaged one: its PDF kept
    EXPECT_EQ(one.lostLeft, "6,7");  // the walk's first page holds keys 6, 7 and 8
    EXPECT_EQ(one.lostLeft, eight.lostLeft);
}

// A scan of 200 A4 pages at 150 dpi, made by libtiff's tools (four pages, joined fifty times by
// tiffcp), converted through the server: the stored document is byte for byte the one the tool
// stored before its memory was made flat in the scan's length (sha256sum of the bytes with the
// identifier and the date zeroed, recorded from that build), and poppler lists its 200 pages.
TEST(Tif2PdfConvert, ALongScanGivesTheSameDocumentAsBefore) {
    T2P_ENV(env, orvtest::sourceServer());
    ORV_REQUIRE_PEER("sha256sum");
    const std::string t = "orv_hn_2021";
    env.sql(HnTableSql(t));
    const std::string four = tifffix::Make("long4", {{1240, 1754, false, 41}, {1240, 1754, false, 42},
                                                     {1754, 1240, false, 43}, {1240, 1754, false, 44}},
                                           "g4");
    const std::string scan = orvtest::tempDir() + "/" + orvtest::uniqueName("long200") + ".tif";
    std::vector<std::string> cp = {"tiffcp", "-c", "g4"};
    for (int i = 0; i < 50; ++i) cp.push_back(four);
    cp.push_back(scan);
    tifffix::Run(cp);
    const std::string tiff = orvtest::readFile(scan);
    AddHnRow(env, t, 1, tiff);
    env.engine->Search(Tif2PdfTab::Hn, t, 3);
    auto counts = env.engine->Convert(Tif2PdfTab::Hn, t, 3);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->converted, 1);
    db::Value pdf = env.blob(t, "hn_data_id", 1, "pdf");
    ASSERT_TRUE(pdf);
    const std::string path = orvtest::tempDir() + "/" + orvtest::uniqueName("long") + ".pdf";
    orvtest::writeFile(path, *pdf);
    orvtest::writeFile(path + ".zeroed", *WithoutStamps(pdf));
    auto sum = orvtest::run({"sha256sum", path + ".zeroed"});
    EXPECT_EQ(sum.out.substr(0, 64), "b888eed95676066b6e1370ee892d914d1106cd9c504a5472152cc29ebf3944d1");
    EXPECT_EQ(pdf->size(), 5831111u);
    const auto images = ImageList(path);
    ASSERT_EQ(images.size(), 200u);
    EXPECT_EQ(images[2], "3 1754x1240 gray ccitt");
    EXPECT_EQ(images[199], "200 1240x1754 gray ccitt");
}

}  // namespace

namespace {

// Both boxes and the tis620 server that ignores the handshake: a row converts, then clears.
TEST(Tif2PdfServers, ConvertThenClearOnEveryKindOfServer) {
    struct Case {
        const char* what;
        orvtest::ServerAddress server;
        bool unicode;
    } cases[] = {{"USE UNICODE ticked", orvtest::sourceServer(), true},
                 {"tis620, handshake ignored", orvtest::tisServer(), false},
                 {"tis620, USE UNICODE ticked", orvtest::tisServer(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        T2P_ENV(env, c.server, c.unicode);
        const std::string t = "orv_hn_2020";
        env.sql(HnTableSql(t));
        AddHnRow(env, t, 1, Tiff("servers", kScan, "g4"));
        env.engine->Search(Tif2PdfTab::Hn, t, 3);
        ASSERT_TRUE(env.engine->Convert(Tif2PdfTab::Hn, t, 3));
        const std::string afterConvert = Digest(env.server, env.db, t, "hn_data_id");
        auto counts = env.engine->Clear(Tif2PdfTab::Hn, t, 3);
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->cleared, 1);
        const std::string afterClear = Digest(env.server, env.db, t, "hn_data_id");
        EXPECT_EQ(afterClear.substr(afterClear.rfind('\t')), afterConvert.substr(afterConvert.rfind('\t')));
        EXPECT_NE(afterClear.find("1\tNULL\t"), std::string::npos) << afterClear;
    }
}

}  // namespace

namespace {

// Tab 1 with a table whose name does not begin "orv_hn" works by year_month_id; a key without a
// unique index is walked by offset in key order; either way every row is converted once.
TEST(Tif2PdfConvert, KeyRuleAndTheWalkWithoutAUniqueKey) {
    T2P_ENV(env, orvtest::sourceServer());
    struct Case {
        std::string table, create, key, kind;
    } cases[] = {
        {"orv_2017_05", "CREATE TABLE orv_2017_05 (year_month_id int NOT NULL PRIMARY KEY, hn varchar(12), image longblob, pdf longblob)",
         "year_month_id", "ตารางแบบ orv_xxxxx"},
        {"orv_hn_nokey", "CREATE TABLE orv_hn_nokey (hn_data_id int NOT NULL, hn varchar(12), image longblob, pdf longblob, KEY (hn_data_id))",
         "hn_data_id", "ตารางแบบ orv_hn_xxxxx"},
    };
    const std::string tiff = Tiff("keyrule", {kScan[0]}, "g4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        env.sql(c.create);
        for (int k = 1; k <= 7; ++k) {
            env.sql("INSERT INTO " + c.table + " (" + c.key + ", hn) VALUES (" + std::to_string(k * 3) + ", 'h')");
            PutBlobs(env.conn, c.table, c.key, k * 3, tiff, std::nullopt);
        }
        env.engine->Search(Tif2PdfTab::Hn, c.table, 3);
        env.sink.logs.clear();
        auto counts = env.engine->Convert(Tif2PdfTab::Hn, c.table, 3);
        ASSERT_TRUE(counts);
        EXPECT_EQ(counts->rows, 7);
        EXPECT_EQ(counts->converted, 7);
        EXPECT_EQ(env.sink.linesStarting(Tif2PdfTab::Hn, c.kind).size(), 7u);
        EXPECT_EQ(Trim(env.sql("SELECT COUNT(*) FROM " + c.table + " WHERE pdf IS NOT NULL")), "7");
    }
}

}  // namespace
