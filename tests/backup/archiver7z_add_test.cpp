// Add, judged by the real 7z program: our archives pass `7z t`, list with our names, sizes and
// CRCs, and extract byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backup/Archiver7z.h"
#include "tests/backup/sevenzip_test_util.h"

using ztest::crc32Of;

namespace {

struct Source {
    std::string name;
    std::string data;
};

// Covers a plain name, a Thai file name, an empty file and 300000 bytes of noise.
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
    // OnPreProgress receives the total to be read, which must equal the sum of the file sizes.
    a.OnPreProgress = [&](T7zArchiver*, int64_t m) { maxProgress = m; };
    a.OnAddfile = [&](T7zArchiver*, const std::string& n, int64_t) {
        // Only a change of name is recorded, so repeated calls for the same file count once.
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
        // Each entry is stored under its file name alone, because every file lies directly in
        // AddRootDir.
        ASSERT_EQ(byName.count(f.name), 1u);  // the file name alone, at the root
        ztest::Record& e = byName[f.name];
        EXPECT_EQ(e["Size"], std::to_string(f.data.size()));
        if (f.data.empty()) {
            // An empty file shows no CRC at all in the listing.
            EXPECT_EQ(e["CRC"], "");
        } else {
            char crc[16];
            // The CRC is formatted as eight uppercase hex digits, the way the 7z listing shows it.
            snprintf(crc, sizeof crc, "%08X", crc32Of(f.data));
            EXPECT_EQ(e["CRC"], crc);
            EXPECT_EQ(e["Method"], "Copy");
        }
    }

    const std::string out = dir + "/x";
    ASSERT_EQ(ztest::sevenZip({"x", dir + "/backup.7z", "-o" + out, "-y"}).exitCode, 0);
    for (const auto& f : files) EXPECT_EQ(orvtest::readFile(out + "/" + f.name), f.data) << f.name;
}

// Files still being written while Add packs them: each entry holds the file whole, up to where
// its writer finished it (a file made only after Add started, and an empty one, included), and a
// file its writer gives up fails the Add, the earlier archive left byte for byte.
TEST(Archiver7zAdd, FilesStillBeingWrittenArePackedWholeAndOneGivenUpFailsTheAdd) {
    ORV_REQUIRE_PEER("7z");
    // Simulates writers: Grows tells the archiver which paths are still being written, and Wait
    // sleeps up to 5 ms or until notified, then returns the path's current state; set changes a
    // state and wakes every waiter.
    struct Feed final : T7zGrowingFiles {
        std::mutex m;
        std::condition_variable cv;
        std::map<std::string, State> state;
        std::set<std::string> readEarly;  // asked about while it was still growing
        bool Grows(const std::string& path, int64_t& expected) override {
            std::lock_guard<std::mutex> lk(m);
            expected = 1000;
            return state.count(path) != 0;
        }
        State Wait(const std::string& path, std::string& reason) override {
            std::unique_lock<std::mutex> lk(m);
            cv.wait_for(lk, std::chrono::milliseconds(5));
            const State s = state[path];
            // insert().second is true only the first time a path is seen growing, so the writer
            // waiting on cv is woken once for a.sql.
            if (s == Growing && readEarly.insert(path).second) cv.notify_all();
            if (s == Abandoned) reason = "its writer gave up";
            return s;
        }
        void set(const std::string& path, State s) {
            std::lock_guard<std::mutex> lk(m);
            state[path] = s;
            cv.notify_all();
        }
    };
    const std::string dir = ztest::scratch("growing");
    const std::string src = dir + "/src";
    ztest::mkdirs(src);
    // a.sql grows in pieces, b.sql and c.sql are created only at the end, and d.sql is complete
    // from the start and not in the feed.
    const std::string a = src + "/a.sql", late = src + "/b.sql", empty = src + "/c.sql", whole = src + "/d.sql";
    const std::string aData = ztest::noise(1'500'000, 11), wholeData = ztest::noise(5000, 12);
    orvtest::writeFile(whole, wholeData);
    auto append = [](const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "ab");
        ASSERT_TRUE(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };

    struct Case {
        const char* what;
        bool givenUp;
    } cases[] = {{"every file finished", false}, {"a.sql given up halfway", true}};
    std::string earlier;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the files left by the previous case and starts a.sql empty, so every run begins
        // from the same state.
        for (const std::string& f : {a, late, empty}) ::unlink(f.c_str());
        orvtest::writeFile(a, "");
        Feed feed;
        for (const std::string& f : {a, late, empty}) feed.set(f, T7zGrowingFiles::Growing);
        std::thread writer([&] {
            // a.sql in four pieces, the archive reading between them; b.sql made only at the end.
            for (int piece = 0; piece < 4; ++piece) {
                // In the given-up case, after two pieces (750000 bytes) a.sql is marked Abandoned,
                // and b.sql and c.sql are never created.
                if (c.givenUp && piece == 2) {
                    feed.set(a, T7zGrowingFiles::Abandoned);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                if (piece == 3) {
                    // The last piece only once the archive has read a.sql while it grew (on a
                    // loaded machine its thread may not have come so far in the sleeps above).
                    std::unique_lock<std::mutex> lk(feed.m);
                    feed.cv.wait_for(lk, std::chrono::seconds(30), [&] { return feed.readEarly.count(a) > 0; });
                }
                // Four pieces of 375000 bytes make up the full 1500000 bytes of aData.
                append(a, aData.substr(piece * 375'000, 375'000));
            }
            feed.set(a, T7zGrowingFiles::Finished);
            orvtest::writeFile(late, "late");
            feed.set(late, T7zGrowingFiles::Finished);
            orvtest::writeFile(empty, "");
            feed.set(empty, T7zGrowingFiles::Finished);
        });
        T7zArchiver z;
        std::string failedFile;
        z.OnMessage = [&](T7zArchiver*, int32_t, const std::string&, const std::string& f) { failedFile = f; };
        z.SZFileName = dir + "/backup.7z";
        z.SetVolumeSize(0);
        z.AddRootDir = src;
        z.GrowingFiles = &feed;
        for (const std::string& f : {a, late, empty, whole}) z.Files.AddString(f);
        const int32_t r = z.Add();
        // The writer is joined only after Add returns, since Add waits on its progress through the
        // feed.
        writer.join();
        if (c.givenUp) {
            EXPECT_NE(r, 0);
            EXPECT_EQ(z.ErrCode, k7zCouldNotReadFile);
            EXPECT_EQ(failedFile, a);
            // Cases run in order, so earlier holds the archive written by the "every file
            // finished" case.
            EXPECT_TRUE(orvtest::readFile(dir + "/backup.7z") == earlier) << "the earlier archive stays byte for byte";
            // x is the extraction folder left by the first case.
            EXPECT_EQ(ztest::dirEntries(dir), (std::set<std::string>{"backup.7z", "src", "x"})) << "no temporary file left";
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(feed.readEarly.count(a), 1u) << "a.sql was read while it grew";
        EXPECT_EQ(ztest::sevenZip({"t", dir + "/backup.7z"}).exitCode, 0);
        ztest::SltListing l = ztest::listSlt(dir + "/backup.7z");
        ASSERT_EQ(l.exitCode, 0);
        std::map<std::string, std::string> sizes;
        for (auto& e : l.entries) sizes[e["Path"]] = e["Size"];
        // Each entry is as large as its writer finished it: the whole a.sql, "late" for b.sql, 0
        // for c.sql, and d.sql unchanged.
        EXPECT_EQ(sizes, (std::map<std::string, std::string>{{"a.sql", std::to_string(aData.size())},
                                                             {"b.sql", "4"},
                                                             {"c.sql", "0"},
                                                             {"d.sql", std::to_string(wholeData.size())}}));
        const std::string out = dir + "/x";
        ASSERT_EQ(ztest::sevenZip({"x", dir + "/backup.7z", "-o" + out, "-y"}).exitCode, 0);
        EXPECT_TRUE(orvtest::readFile(out + "/a.sql") == aData) << "a.sql extracts byte for byte";
        EXPECT_EQ(orvtest::readFile(out + "/b.sql"), "late");
        EXPECT_EQ(orvtest::readFile(out + "/d.sql"), wholeData);
        // Saved for the given-up case, which must leave this archive byte for byte.
        earlier = orvtest::readFile(dir + "/backup.7z");
    }
}
