// Helpers of the tools tests: scanned TIFF documents made at test time by libtiff's own tools
// (ppm2tiff, tiffcp), a document database on a test server, and per-key digests taken by the
// server itself.
#pragma once

#include "platform/db/connection.h"
#include "tests/support/dbparams.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

}  // namespace toolstest
