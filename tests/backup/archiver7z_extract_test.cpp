// Extract: chosen entries by index or name, overwriting, flat extraction, renaming, cancel;
// and the component's string list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "backup/Archiver7z.h"
#include "tests/backup/sevenzip_test_util.h"

namespace {

// lstat counts a dangling link as existing.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

class Archiver7zExtract : public ::testing::Test {
protected:
    void SetUp() override {
        dir = ztest::scratch("extract");
        ztest::mkdirs(dir + "/src/sub");
        // The 2000000-byte noise file makes it plain when a selection wrongly includes
        // sub/three.sql.
        files = {{"one.sql", "1111"}, {"sub/Two.sql", "2222"}, {"sub/three.sql", ztest::noise(2000000, 8)}};
        T7zArchiver a;
        a.SZFileName = dir + "/a.7z";
        a.AddRootDir = dir + "/src";
        for (auto& [n, d] : files) {
            orvtest::writeFile(dir + "/src/" + n, d);
            a.Files.AddString(dir + "/src/" + n);
        }
        ASSERT_EQ(a.Add(), 0);
        T7zArchiver l;
        l.SZFileName = a.SZFileName;
        ASSERT_EQ(l.List(), 3);
        // Entry paths in archive order; indexOf maps a path to its position there, or -1 when it
        // is absent.
        names = l.Files.WStrings;  // entry order of the archive
    }
    int indexOf(const std::string& n) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == n) return static_cast<int>(i);
        return -1;
    }
    std::string dir;
    std::map<std::string, std::string> files;
    std::vector<std::string> names;
};

}  // namespace

TEST_F(Archiver7zExtract, ChosenEntriesByIndexOrByNameIgnoringCase) {
    T7zArchiver a;
    a.SZFileName = dir + "/a.7z";
    // Lookup by name ignores case and gives -1 for a name the archive lacks.
    EXPECT_EQ(a.GetIndexByFilename("SUB/two.SQL"), indexOf("sub/Two.sql"));
    EXPECT_EQ(a.GetIndexByFilename("nothing"), -1);

    a.ExtrBaseDir = dir + "/out";
    // Files may hold decimal indexes and entry names mixed; a name is matched without regard to
    // case, like the lookup above.
    a.Files.AddString(std::to_string(indexOf("one.sql")));
    a.Files.AddString("SUB/TWO.sql");
    int64_t pre = -1;
    a.OnPreProgress = [&](T7zArchiver*, int64_t m) { pre = m; };
    EXPECT_EQ(a.Extract(false), 0);
    // 8 is the total of the two chosen entries, 4 + 4 bytes, not the size of the whole archive.
    EXPECT_EQ(pre, 8);
    EXPECT_EQ(orvtest::readFile(dir + "/out/one.sql"), "1111");
    EXPECT_EQ(orvtest::readFile(dir + "/out/sub/Two.sql"), "2222");
    EXPECT_FALSE(exists(dir + "/out/sub/three.sql"));

    struct Bad {
        std::string entry;
    } bad[] = {{"3"}, {"-1"}, {"no such.sql"}};
    for (const auto& b : bad) {
        T7zArchiver e;
        std::vector<std::string> msgs;
        e.OnMessage = [&](T7zArchiver*, int32_t c, const std::string& m, const std::string& f) {
            msgs.push_back(std::to_string(c) + " " + m + "|" + f);
        };
        e.SZFileName = dir + "/a.7z";
        e.ExtrBaseDir = dir + "/bad";
        e.Files.AddString(b.entry);
        EXPECT_EQ(e.Extract(false), -1) << b.entry;
        EXPECT_EQ(msgs, std::vector<std::string>{"5 Index out of Range|"}) << b.entry;
    }
    // A refused selection does not create the output folder.
    EXPECT_FALSE(exists(dir + "/bad"));
}

TEST_F(Archiver7zExtract, ExistingTargetsAreKeptUnlessOverwriteIsAllowed) {
    const std::string out = dir + "/out";
    ztest::mkdirs(out);
    orvtest::writeFile(out + "/one.sql", "mine");
    struct Case {
        std::string label;
        bool option, handlerAllows;
        std::string expected;
    } cases[] = {
        {"kept", false, false, "mine"},
        {"handler allows", false, true, "1111"},
        {"option", true, false, "1111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        orvtest::writeFile(out + "/one.sql", "mine");
        T7zArchiver a;
        a.SZFileName = dir + "/a.7z";
        a.ExtrBaseDir = out;
        if (c.option) a.ExtractOptions = {ExtractOverwrite};
        std::vector<std::string> asked;
        a.OnExtractOverwrite = [&](T7zArchiver*, const std::string& f, bool& ok) {
            asked.push_back(f);
            ok = c.handlerAllows;
        };
        EXPECT_EQ(a.Extract(false), 0);
        EXPECT_EQ(orvtest::readFile(out + "/one.sql"), c.expected);
        // Without the option the handler must be asked about the full target path.
        if (!c.option) {
            EXPECT_NE(std::find(asked.begin(), asked.end(), out + "/one.sql"), asked.end());
        }
    }
}

TEST_F(Archiver7zExtract, FlatAndRenamedTargets) {
    T7zArchiver a;
    a.SZFileName = dir + "/a.7z";
    a.ExtrBaseDir = dir + "/flat";
    // ExtractNoPath drops the folders, so sub/Two.sql lands as flat/Two.sql.
    a.ExtractOptions = {ExtractNoPath};
    EXPECT_EQ(a.Extract(false), 0);
    EXPECT_EQ(orvtest::readFile(dir + "/flat/Two.sql"), "2222");
    EXPECT_EQ(orvtest::readFile(dir + "/flat/three.sql"), files["sub/three.sql"]);

    T7zArchiver r;
    r.SZFileName = dir + "/a.7z";
    r.ExtrBaseDir = dir + "/ren";
    // The handler receives the target name and may replace it; here it sets a full path for one
    // entry only.
    r.OnSetExtractName = [&](T7zArchiver*, uint32_t i, std::string& n) {
        if (static_cast<int>(i) == indexOf("one.sql")) n = dir + "/ren/renamed.sql";
    };
    EXPECT_EQ(r.Extract(false), 0);
    EXPECT_EQ(orvtest::readFile(dir + "/ren/renamed.sql"), "1111");
    EXPECT_FALSE(exists(dir + "/ren/one.sql"));
}

TEST_F(Archiver7zExtract, CancelStopsTheExtraction) {
    T7zArchiver a;
    a.SZFileName = dir + "/a.7z";
    a.ExtrBaseDir = dir + "/c";
    // Cancelling from the per-file callback stops the run with ErrCode k7zUserCanceled.
    a.OnExtractfile = [](T7zArchiver* s, const std::string&, int64_t) { s->Cancel(); };
    EXPECT_NE(a.Extract(false), 0);
    EXPECT_EQ(a.ErrCode, k7zUserCanceled);
    a.OnExtractfile = nullptr;  // the flag was cleared at the end
    a.ExtrBaseDir = dir + "/d";
    // The same object extracts successfully afterwards.
    EXPECT_EQ(a.Extract(false), 0);
}

TEST(WideStringList, RemoveStringIgnoresCaseAndMovesTheLastEntryIn) {
    TWideStringList_ l;
    // Removing from an empty list does nothing.
    l.RemoveString("x");
    EXPECT_EQ(l.Count(), 0u);
    for (const char* s : {"a.sql", "ไทย.SQL", "c.sql", "d.sql"}) l.AddString(s);
    l.RemoveString("missing");
    EXPECT_EQ(l.Count(), 4u);
    // Removal ignores case and moves the last entry into the freed slot: a.sql at 0 is replaced by
    // d.sql, leaving d, ไทย, c.
    l.RemoveString("A.SQL");
    EXPECT_EQ(l.WStrings, (std::vector<std::string>{"d.sql", "ไทย.SQL", "c.sql"}));
    // Only the Latin part of this name differs in case, and c.sql, now last, moves into the freed
    // slot.
    l.RemoveString("ไทย.sql");
    EXPECT_EQ(l.WStrings, (std::vector<std::string>{"d.sql", "c.sql"}));
}
