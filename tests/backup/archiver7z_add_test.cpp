// Add, judged by the real 7z program: our archives pass `7z t`, list with our names, sizes and
// CRCs, and extract byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "backup/Archiver7z.h"
#include "tests/backup/sevenzip_test_util.h"

using ztest::crc32Of;

namespace {

struct Source {
    std::string name;
    std::string data;
};

std::vector<Source> backupLikeFiles() {
    return {
        {"patient.sql", "INSERT INTO patient VALUES (1,'x');\n"},
        {"ผู้ป่วย_ไทย.sql", "-- ข้อมูลภาษาไทย\n" + ztest::noise(70000, 3)},
        {"empty.sql", ""},
        {"blob.sql", ztest::noise(300000, 7)},
    };
}

std::string writeSources(const std::string& dir, const std::vector<Source>& files) {
    for (const auto& f : files) orvtest::writeFile(dir + "/" + f.name, f.data);
    return dir;
}

}  // namespace

TEST(Archiver7zAdd, SystemSettingsMakeAStoredNonSolidArchiveThe7zProgramAccepts) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("add");
    const std::string src = writeSources(dir + "/src", {});
    ztest::mkdirs(src);
    auto files = backupLikeFiles();
    writeSources(src, files);

    T7zArchiver a;
    std::vector<std::string> added;
    int64_t maxProgress = -1, lastArc = 0;
    a.OnPreProgress = [&](T7zArchiver*, int64_t m) { maxProgress = m; };
    a.OnAddfile = [&](T7zArchiver*, const std::string& n, int64_t) {
        if (added.empty() || added.back() != n) added.push_back(n);
    };
    a.OnProgress = [&](T7zArchiver*, const std::string&, int64_t arc, int64_t) { lastArc = arc; };
    a.SZFileName = dir + "/backup.7z";
    a.SetVolumeSize(0);
    a.AddRootDir = src;
    for (const auto& f : files) a.Files.AddString(src + "/" + f.name);
    ASSERT_EQ(a.Add(), 0);
    EXPECT_EQ(a.NamesOfVolumesWritten(), std::vector<std::string>{dir + "/backup.7z"});
    int64_t total = 0;
    for (const auto& f : files) total += static_cast<int64_t>(f.data.size());
    EXPECT_EQ(maxProgress, total);
    EXPECT_EQ(lastArc, total);
    EXPECT_FALSE(added.empty());

    EXPECT_EQ(ztest::sevenZip({"t", dir + "/backup.7z"}).exitCode, 0);
    ztest::SltListing l = ztest::listSlt(dir + "/backup.7z");
    ASSERT_EQ(l.exitCode, 0);
    EXPECT_EQ(l.archive["Type"], "7z");
    EXPECT_EQ(l.archive["Method"], "Copy");
    EXPECT_EQ(l.archive["Solid"], "-");
    EXPECT_EQ(l.archive.count("Volumes"), 0u);
    ASSERT_EQ(l.entries.size(), files.size());
    std::map<std::string, ztest::Record> byName;
    for (auto& e : l.entries) byName[e["Path"]] = e;
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(byName.count(f.name), 1u);  // the file name alone, at the root
        ztest::Record& e = byName[f.name];
        EXPECT_EQ(e["Size"], std::to_string(f.data.size()));
        if (f.data.empty()) {
            EXPECT_EQ(e["CRC"], "");
        } else {
            char crc[16];
            snprintf(crc, sizeof crc, "%08X", crc32Of(f.data));
            EXPECT_EQ(e["CRC"], crc);
            EXPECT_EQ(e["Method"], "Copy");
        }
    }

    const std::string out = dir + "/x";
    ASSERT_EQ(ztest::sevenZip({"x", dir + "/backup.7z", "-o" + out, "-y"}).exitCode, 0);
    for (const auto& f : files) EXPECT_EQ(orvtest::readFile(out + "/" + f.name), f.data) << f.name;
}
