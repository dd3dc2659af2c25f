// Helpers of the tools tests: scanned TIFF documents made at test time by libtiff's own tools
// (ppm2tiff, tiffcp), a document database on a test server, and per-key digests taken by the
// server itself.
#pragma once

#include "imaging/imageio.h"
#include "platform/db/connection.h"
#include "tests/support/dbparams.h"
#include "tests/support/testenv.h"
#include "tests/support/tifffixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace toolstest {

// A bilevel page of w x h pixels as a PBM file: stripes whose width follows `seed`, so every seed
// gives other bytes.
inline std::string PbmPage(int w, int h, int seed) {
    std::string s = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    const int rowLen = (w + 7) / 8;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < rowLen; ++x)
            s.push_back(char(((x + y / (4 + seed % 7) + seed) % 5 == 0) ? 0xFF : (y % (9 + seed) == 0 ? 0x81 : 0)));
    return s;
}

// A multi-page Group 4 TIFF of `pages` pages at `dpi`, made by ppm2tiff and tiffcp; its bytes.
inline std::string ScanTiff(int pages, int seed, int w = 320, int h = 400, int dpi = 200) {
    const std::string dir = orvtest::tempDir();
    std::vector<std::string> argv = {"tiffcp", "-c", "g4"};
    for (int p = 0; p < pages; ++p) {
        const std::string base = dir + "/" + orvtest::uniqueName("page");
        orvtest::writeFile(base + ".pbm", PbmPage(w, h, seed * 31 + p));
        auto r = orvtest::run({"ppm2tiff", "-c", "g4", "-R", std::to_string(dpi), base + ".pbm", base + ".tif"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        argv.push_back(base + ".tif");
    }
    const std::string out = dir + "/" + orvtest::uniqueName("scan") + ".tif";
    argv.push_back(out);
    auto r = orvtest::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return orvtest::readFile(out);
}

// The hn layout of the scanning system (without path_image).
inline std::string HnTableSql(const std::string& name) {
    return "CREATE TABLE `" + name +
           "` (`hn_data_id` int(11) NOT NULL, `year_en` varchar(4) DEFAULT NULL, `hn` varchar(12) DEFAULT NULL,"
           " `date_regis` date DEFAULT NULL, `birthday` date DEFAULT NULL, `count_page` int(5) DEFAULT NULL,"
           " `image` longblob, `pdf` longblob, `spclty` varchar(5) DEFAULT NULL, PRIMARY KEY (`hn_data_id`),"
           " KEY `hn` (`hn`)) ENGINE=MyISAM DEFAULT CHARSET=tis620";
}

// Writes one row's blobs through a prepared statement (bytes as they are; NULL for nullopt).
inline void PutBlobs(db::Connection& c, const std::string& table, const std::string& keyColumn, long long key,
                     const db::Value& image, const db::Value& pdf) {
    auto st = c.prepare("UPDATE `" + table + "` SET image = ?, pdf = ? WHERE `" + keyColumn + "` = ?");
    st.bind(0, db::toView(image), db::BindKind::Binary);
    st.bind(1, db::toView(pdf), db::BindKind::Binary);
    st.bind(2, std::to_string(key));
    st.execute();
}

// Per key: MD5 of image, of pdf, and the other columns named, as the server itself reports them.
inline std::string Digest(const orvtest::ServerAddress& s, const std::string& db, const std::string& table,
                          const std::string& key, const std::string& more = "") {
    return orvtest::mariadb(s, "SELECT `" + key + "`, MD5(image), MD5(pdf)" + (more.empty() ? "" : ", " + more) +
                                   " FROM `" + table + "` ORDER BY 1",
                            db)
        .out;
}

inline std::string Md5File(const std::string& path) {
    auto r = orvtest::run({"md5sum", path});
    return r.out.substr(0, 32);
}

inline std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// What another station may do to a row between the proof and the clearing; each must keep the
// row's TIFF: a new scan stored, the PDF replaced by another scan's, emptied, set NULL, or (the
// last) of the same length with one byte changed.
struct RowChange {
    std::string what;
    std::function<void(db::Value& image, db::Value& pdf)> apply;
};
inline std::vector<RowChange> ChangesAfterTheProof(const std::string& otherTiff, const std::string& otherPdf) {
    return {
        {"a new scan", [=](db::Value& image, db::Value&) { image = otherTiff; }},
        {"the pdf replaced by another scan's", [=](db::Value&, db::Value& pdf) { pdf = otherPdf; }},
        {"the pdf emptied", [](db::Value&, db::Value& pdf) { pdf = std::string(); }},
        {"the pdf set NULL", [](db::Value&, db::Value& pdf) { pdf = std::nullopt; }},
        {"a pdf of the same length, one byte other",
         [](db::Value&, db::Value& pdf) { (*pdf)[pdf->size() / 2] = char((*pdf)[pdf->size() / 2] ^ 0x20); }},
    };
}

// MD5 of a value as md5sum gives it ("NULL" for NULL), to set beside the server's MD5 columns.
inline std::string Md5Of(const db::Value& v) {
    if (!v) return "NULL";
    const std::string path = orvtest::tempDir() + "/" + orvtest::uniqueName("md5") + ".bin";
    orvtest::writeFile(path, *v);
    return Md5File(path);
}

// Makes `change` to one row as another station would, on its own connection; returns the row's
// MD5 of image and pdf afterwards ("key\timage\tpdf").
inline std::string ChangeRow(db::Connection& station, const std::string& table, const std::string& keyColumn, long long key,
                             const RowChange& change) {
    db::DataPacket row = station.query("SELECT image, pdf FROM `" + table + "` WHERE `" + keyColumn + "` = " +
                                       std::to_string(key));
    EXPECT_EQ(row.rowCount(), 1u);
    db::Value image = db::toValue(row.value(0, 0)), pdf = db::toValue(row.value(0, 1));
    change.apply(image, pdf);
    PutBlobs(station, table, keyColumn, key, image, pdf);
    return std::to_string(key) + "\t" + Md5Of(image) + "\t" + Md5Of(pdf);
}

// One row of the table of cases every clearing path runs: a TIFF and a PDF, and whether the PDF
// shows the TIFF's pictures (so the TIFF may go).
struct CoverCase {
    std::string what, tiff, pdf;
    bool covers = false;
};

// Our writer's PDF of a TIFF file, every page coded as `compression` asks.
inline std::string OurPdfOf(const std::string& tiffPath, TImgPDFCompression compression, int quality = 0) {
    TImageMIO mio;
    EXPECT_GT(mio.LoadFromFileTIFF(tiffPath), 0) << tiffPath;
    for (int32_t i = 0; i < mio.ParamsCount(); ++i) {
        mio.Params(i).PDF_Compression = compression;
        mio.Params(i).SetPDF_PaperSize(psAuto);  // the tool's pages: each the size of its frame
        if (quality) mio.Params(i).JPEG_Quality = quality;
    }
    TImgPDFMemoryOutput out;
    mio.SaveToStreamPDF(out);
    return out.Data;
}

inline std::string Tiff2PdfOf(const std::string& tiffPath, const std::vector<std::string>& options = {}) {
    std::string pdf = tiffPath + ".t2p" + std::to_string(options.size()) + ".pdf";
    std::vector<std::string> argv = {"tiff2pdf"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", pdf, tiffPath});
    tifffix::Run(argv);
    return orvtest::readFile(pdf);
}

// Two-page scans (both pages of one size, as two A4 sheets are) with PDFs of our writer and of
// tiff2pdf that show them, and PDFs of the same sizes that show something else.
inline std::vector<CoverCase> CoverCases(const std::string& tag) {
    using tifffix::Page;
    const std::vector<Page> scan = {{240, 160, false, 1}, {240, 160, false, 2}};
    const std::vector<Page> other = {{240, 160, false, 11}, {240, 160, false, 12}};
    const std::vector<Page> swapped = {scan[1], scan[0]};
    const std::vector<Page> blank = {{240, 160, false, 1, true}, {240, 160, false, 2, true}};
    const std::vector<Page> colour = {{120, 90, true, 1, false, true}, {120, 90, true, 2, false, true}};
    const std::vector<Page> otherScene = {{120, 90, true, 5, false, true}, {120, 90, true, 6, false, true}};
    const std::string s = tifffix::Make(tag + "_scan", scan, "g4");
    const std::string c = tifffix::Make(tag + "_colour", colour, "lzw");
    const std::string tiff = orvtest::readFile(s), colourTiff = orvtest::readFile(c);
    return {
        {"ours, fax pages", tiff, OurPdfOf(s, imPDF_G3FAX2D), true},
        {"tiff2pdf, G4 passed through", tiff, Tiff2PdfOf(s), true},
        {"tiff2pdf -z", tiff, Tiff2PdfOf(s, {"-z"}), true},
        {"ours, colour JPEG quality 50", colourTiff, OurPdfOf(c, imPDF_JPEG, 50), true},
        {"tiff2pdf -j, colour", colourTiff, Tiff2PdfOf(c, {"-j"}), true},
        {"other pages of the same sizes", tiff, OurPdfOf(tifffix::Make(tag + "_other", other, "g4"), imPDF_G3FAX2D), false},
        {"the right pages swapped", tiff, Tiff2PdfOf(tifffix::Make(tag + "_swapped", swapped, "g4")), false},
        {"blank pages of the same size", tiff, Tiff2PdfOf(tifffix::Make(tag + "_blank", blank, "g4")), false},
        {"colour of another scene", colourTiff, Tiff2PdfOf(tifffix::Make(tag + "_scene", otherScene, "lzw"), {"-j"}), false},
        {"one page too few", tiff, OurPdfOf(tifffix::Make(tag + "_one", {scan[0]}, "g4"), imPDF_G4FAX), false},
    };
}

}  // namespace toolstest
