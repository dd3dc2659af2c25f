// List and Extract of archives the real 7z program made: default LZMA2 solid, stored, a folder
// with an empty file, volumes and a self-extracting file. Our listing must agree with
// `7z l -slt` (names, sizes, CRCs, attributes, times) and extraction must give the sources back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <map>

#include "backup/Archiver7z.h"
#include "tests/backup/sevenzip_test_util.h"

namespace {

struct Listed {
    std::string name;
    int64_t index, size, packed, attr, crc;
    std::string method;
    TDateTime time;
};

// 7-Zip's way of showing attributes: Windows letters, then the Unix mode when it is there.
std::string attribText(uint32_t a) {
    static const char letters[] = "RHS8DAdNTsLCOIEV";
    std::string s;
    for (int i = 0; i < 15; ++i)
        if (a & (1u << i)) s += letters[i];
    if (a & 0x8000u) {
        uint32_t m = a >> 16;
        std::string u = "----------";
        u[0] = ((m & 0170000) == 0040000) ? 'd' : ((m & 0170000) == 0120000 ? 'l' : '-');
        const char* rwx = "rwxrwxrwx";
        for (int i = 0; i < 9; ++i)
            if (m & (1u << (8 - i))) u[1 + i] = rwx[i];
        s += " " + u;
    }
    return s;
}

// "2026-12-16 06:25:21.8703466" (UTC under TZ=UTC) to seconds since 1970.
double parseTime(const std::string& t) {
    struct tm tmv = {};
    if (!strptime(t.c_str(), "%Y-%m-%d %H:%M:%S", &tmv)) return -1;
    double frac = 0;
    auto dot = t.find('.');
    if (dot != std::string::npos) frac = std::stod("0" + t.substr(dot));
    return static_cast<double>(timegm(&tmv)) + frac;
}

class Archiver7zList : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // A folder tree: a sub-folder, an empty file, a Thai name, text and incompressible data.
    void makeTree() {
        dir = ztest::scratch("list");
        src = dir + "/data";
        ztest::mkdirs(src + "/sub");
        files = {{"data/a.txt", std::string(5000, 'a') + "end\n"},
                 {"data/empty.txt", ""},
                 {"data/sub/ไฟล์ไทย.sql", "SELECT 'ไทย';\n"},
                 {"data/sub/noise.bin", ztest::noise(250000, 11)}};
        for (auto& [n, d] : files) orvtest::writeFile(dir + "/" + n, d);
        ::chmod((dir + "/data/a.txt").c_str(), 0640);
    }

    std::vector<Listed> listOurs(T7zArchiver& a, const std::string& archive, int32_t& result) {
        std::vector<Listed> out;
        a.SZFileName = archive;
        a.OnListfile = [&](T7zArchiver*, const std::string& n, int64_t i, int64_t u, int64_t p, int64_t at,
                           int64_t c, const std::string& m, TDateTime t) { out.push_back({n, i, u, p, at, c, m, t}); };
        result = a.List();
        return out;
    }

    void expectSameAsJudge(const std::string& archive) {
        SCOPED_TRACE(archive);
        ztest::SltListing judge = ztest::listSlt(archive);
        ASSERT_EQ(judge.exitCode, 0);
        T7zArchiver a;
        int32_t n = 0;
        std::vector<Listed> ours = listOurs(a, archive, n);
        ASSERT_EQ(n, static_cast<int32_t>(judge.entries.size()));
        ASSERT_EQ(ours.size(), judge.entries.size());
        EXPECT_EQ(a.NumberOfFiles, n);
        ASSERT_EQ(a.Files.Count(), static_cast<uint32_t>(n));
        for (std::size_t i = 0; i < ours.size(); ++i) {
            ztest::Record& j = judge.entries[i];
            const Listed& o = ours[i];
            SCOPED_TRACE(j["Path"]);
            bool folder = j["Attributes"].rfind("D", 0) == 0;
            EXPECT_EQ(o.name, j["Path"]);
            EXPECT_EQ(a.Files[i], folder ? j["Path"] + "/" : j["Path"]);
            EXPECT_EQ(o.index, static_cast<int64_t>(i));
            EXPECT_EQ(std::to_string(o.size), j["Size"]);
            EXPECT_EQ(std::to_string(o.packed), j["Packed Size"].empty() ? "0" : j["Packed Size"]);
            EXPECT_EQ(attribText(static_cast<uint32_t>(o.attr)), j["Attributes"]);
            char crc[16];
            snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(o.crc));
            EXPECT_EQ(j["CRC"].empty() ? std::string("00000000") : j["CRC"], crc);
            EXPECT_EQ(o.method, (folder || o.size == 0) ? std::string("None") : j["Method"]);
            EXPECT_NEAR((o.time - 25569.0) * 86400.0, parseTime(j["Modified"]), 1e-4);
        }
    }

    void expectExtractsSources(const std::string& archive) {
        SCOPED_TRACE(archive);
        T7zArchiver a;
        a.SZFileName = archive;
        a.ExtrBaseDir = dir + "/out_" + orvtest::uniqueName("x");
        std::vector<std::string> extracted;
        a.OnExtractfile = [&](T7zArchiver*, const std::string& n, int64_t) { extracted.push_back(n); };
        ASSERT_EQ(a.Extract(false), 0);
        EXPECT_EQ(a.ErrCode, 0);
        for (auto& [n, d] : files) EXPECT_EQ(orvtest::readFile(a.ExtrBaseDir + "/" + n), d) << n;
        struct stat st;
        ASSERT_EQ(::stat((a.ExtrBaseDir + "/data/sub").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_EQ(::stat((a.ExtrBaseDir + "/data/a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        struct stat orig;
        ASSERT_EQ(::stat((dir + "/data/a.txt").c_str(), &orig), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, orig.st_mtim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec / 100, orig.st_mtim.tv_nsec / 100);
        EXPECT_FALSE(extracted.empty());
        // Test mode writes nothing and passes.
        T7zArchiver t;
        t.SZFileName = archive;
        t.ExtrBaseDir = dir + "/never";
        EXPECT_EQ(t.Extract(true), 0);
        EXPECT_FALSE(orvtest::run({"test", "-e", dir + "/never"}).exitCode == 0);
    }

    std::string dir, src;
    std::map<std::string, std::string> files;
};

}  // namespace

TEST_F(Archiver7zList, ArchivesOfThe7zProgramListAndExtractAsItShowsThem) {
    ORV_REQUIRE_PEER("7z");
    makeTree();
    struct Case {
        std::string name;
        std::vector<std::string> switches;
        std::string opened;
    } cases[] = {
        {"lzma2.7z", {}, "lzma2.7z"},
        {"stored.7z", {"-mx0"}, "stored.7z"},
        {"vol.7z", {"-mx0", "-v100k"}, "vol.7z.001"},
        {"sfx.exe", {"-sfx"}, "sfx.exe"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"a"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        args.push_back(dir + "/" + c.name);
        args.push_back(src);
        ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + dir + "' && LC_ALL=C.UTF-8 7z a " +
                                                [&] {
                                                    std::string s;
                                                    for (auto& w : c.switches) s += w + " ";
                                                    return s;
                                                }() + c.name + " data >/dev/null"})
                      .exitCode,
                  0)
            << c.name;
        expectSameAsJudge(dir + "/" + c.opened);
        expectExtractsSources(dir + "/" + c.opened);
    }
    EXPECT_TRUE(orvtest::run({"test", "-e", dir + "/vol.7z.003"}).exitCode == 0);  // a real volume set
    // The self-extracting file's archive starts right behind the stub's ELF image.
    T7zArchiver s;
    struct stat stub;
    ASSERT_EQ(::stat(k7zSfxModulePath, &stub), 0);
    EXPECT_TRUE(s.SFXCheck(dir + "/sfx.exe"));
    EXPECT_TRUE(s.IsSFX);
    EXPECT_EQ(s.SFXOffset, stub.st_size);
    EXPECT_FALSE(s.SFXCheck(dir + "/lzma2.7z"));  // only ".exe" names are looked into
}

// A volume set the 7z program split: the last volume beside the first is found without asking;
// volumes kept elsewhere are asked for through the program's dialog ("Select last volume", then
// "Select volume" for one still missing), and a refused dialog fails the listing.
TEST_F(Archiver7zList, AVolumeSetNotAllBesideItsFirstVolumeIsAskedForThroughTheDialog) {
    ORV_REQUIRE_PEER("7z");
    makeTree();
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + dir + "' && LC_ALL=C.UTF-8 7z a -mx0 -v100k vol.7z data >/dev/null"})
                  .exitCode,
              0);
    ASSERT_EQ(orvtest::run({"test", "-e", dir + "/vol.7z.003"}).exitCode, 0);
    ASSERT_NE(orvtest::run({"test", "-e", dir + "/vol.7z.004"}).exitCode, 0);
    const std::string first = dir + "/vol.7z.001", other = dir + "/other";
    ztest::mkdirs(other);
    const int32_t entries = static_cast<int32_t>(ztest::listSlt(first).entries.size());

    struct Asked {
        std::string title, name;
        bool operator==(const Asked&) const = default;
    };
    std::vector<Asked> asked;
    std::vector<std::string> answers;  // one per question; none left: refused
    T7zArchiver::OnBrowseForFile = [&](const std::string& title, std::string& name) {
        asked.push_back({title, name});
        if (answers.empty()) return false;
        name = answers.front();
        answers.erase(answers.begin());
        return true;
    };
    struct Reset {
        ~Reset() { T7zArchiver::OnBrowseForFile = nullptr; }
    } reset;
    auto list = [&](int32_t& n) {
        T7zArchiver a;
        listOurs(a, first, n);
        return a.ErrCode;
    };
    int32_t n = 0;

    // All beside the first: nothing is asked.
    list(n);
    EXPECT_EQ(n, entries);
    EXPECT_TRUE(asked.empty());

    // The last two volumes elsewhere: the user points at the last, the middle one is found beside it.
    for (const char* v : {"/vol.7z.002", "/vol.7z.003"})
        ASSERT_EQ(::rename((dir + v).c_str(), (other + v).c_str()), 0);
    answers = {other + "/vol.7z.003"};
    list(n);
    EXPECT_EQ(n, entries);
    EXPECT_EQ(asked, (std::vector<Asked>{{"Select last volume", first}}));
    answers = {other + "/vol.7z.003", other + "/vol.7z.003"};  // the extraction, then its test
    expectExtractsSources(first);

    // A chosen name of another set is asked again; the refused dialog fails the listing.
    asked.clear();
    answers = {other + "/else.7z.003"};
    EXPECT_EQ(list(n), 1);  // "File not found": the archive did not open
    EXPECT_EQ(n, -1);
    EXPECT_EQ(asked, (std::vector<Asked>{{"Select last volume", first}, {"Select last volume", first}}));

    // Only the middle volume elsewhere: the last is chosen beside the first, the middle asked for.
    ASSERT_EQ(::rename((other + "/vol.7z.003").c_str(), (dir + "/vol.7z.003").c_str()), 0);
    asked.clear();
    answers = {dir + "/vol.7z.003", other + "/vol.7z.002"};
    list(n);
    EXPECT_EQ(n, entries);
    EXPECT_EQ(asked, (std::vector<Asked>{{"Select last volume", first}, {"Select volume", dir + "/vol.7z.002"}}));
}
