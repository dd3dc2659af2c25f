// Bad and hostile inputs: each gives its error code, message and result, never success.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/Archiver7z.h"
#include "tests/backup/sevenzip_test_util.h"

namespace {

// Holds the code, text and file of one OnMessage call.
struct Message {
    int32_t code;
    std::string text, file;
};

struct Recorder {
    std::vector<Message> messages;
    void attach(T7zArchiver& a) {
        // The callback captures this, so the Recorder must still exist whenever the archiver
        // reports; each test keeps both inside one loop body.
        a.OnMessage = [this](T7zArchiver*, int32_t c, const std::string& m, const std::string& f) {
            messages.push_back({c, m, f});
        };
    }
    // Linear search through the recorded messages; it only tells whether some message had the
    // code, not how many did.
    bool has(int32_t code) const {
        for (auto& m : messages)
            if (m.code == code) return true;
        return false;
    }
};

// Stored archive made by us from the given files (name -> data), entry names as given.
std::string makeArchive(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                        const std::function<void(uint32_t, std::string&)>& rename = {}) {
    ztest::mkdirs(dir + "/src");
    T7zArchiver a;
    a.SZFileName = dir + "/a.7z";
    // With AddRootDir set, entries are stored relative to src, so names such as "a.sql" carry no
    // scratch path.
    a.AddRootDir = dir + "/src";
    for (auto& [n, d] : files) {
        orvtest::writeFile(dir + "/src/" + n, d);
        a.Files.AddString(dir + "/src/" + n);
    }
    // The rename callback is captured by reference, which holds because Add runs before this
    // function returns; i is the file's position in Files.
    if (rename) a.OnSetAddName = [&](T7zArchiver*, uint32_t i, std::string& name) { rename(i, name); };
    // EXPECT rather than ASSERT because the function returns a value; after a failed Add the path
    // is returned anyway.
    EXPECT_EQ(a.Add(), 0);
    return a.SZFileName;
}

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(Archiver7zErrors, ArchivesThatCannotBeOpenedListAndExtractAsErrors) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("errors");
    std::string good = makeArchive(dir + "/g", {{"a.sql", ztest::noise(50000, 1)}, {"b.sql", "b"}});
    std::string whole = orvtest::readFile(good);
    // Half the bytes keep the start intact but lose everything behind it.
    orvtest::writeFile(dir + "/truncated.7z", whole.substr(0, whole.size() / 2));
    // Dropping the last 20 bytes cuts into the tail, where the start header points for the
    // archive's header.
    orvtest::writeFile(dir + "/headless.7z", whole.substr(0, whole.size() - 20));
    orvtest::writeFile(dir + "/text.7z", "this is not an archive\n");
    orvtest::writeFile(dir + "/zero.7z", "");
    orvtest::writeFile(dir + "/x.txt", "x");
    // A real zip made by the 7z program; it must still be refused as a 7z archive.
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + dir + "' && 7z a -tzip z.zip x.txt >/dev/null"}).exitCode, 0);
    // The bare stub under a .exe name is looked into as a self-extracting file, so it fails with
    // k7zNotSFX rather than not found.
    ASSERT_EQ(orvtest::run({"cp", k7zSfxModulePath, dir + "/plain.exe"}).exitCode, 0);

    struct Case {
        std::string file;
        int32_t code;
    } cases[] = {
        {"missing.7z", k7zFileNotFound},   {"truncated.7z", k7zFileNotFound}, {"headless.7z", k7zFileNotFound},
        {"text.7z", k7zFileNotFound},      {"zero.7z", k7zFileNotFound},      {"z.zip", k7zFileNotFound},
        {"plain.exe", k7zNotSFX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // op 0 lists, op 1 extracts and op 2 tests; every operation must report exactly one
        // message, carrying the code, its ErrorText and the archive name.
        for (int op = 0; op < 3; ++op) {
            T7zArchiver a;
            Recorder r;
            r.attach(a);
            a.SZFileName = dir + "/" + c.file;
            a.ExtrBaseDir = dir + "/out";
            int32_t res = op == 0 ? a.List() : a.Extract(op == 2);
            EXPECT_EQ(res, -1);
            EXPECT_EQ(a.ErrCode, c.code);
            ASSERT_EQ(r.messages.size(), 1u);
            EXPECT_EQ(r.messages[0].code, c.code);
            EXPECT_EQ(r.messages[0].text, T7zArchiver::ErrorText(c.code));
            EXPECT_EQ(r.messages[0].file, a.SZFileName);
            if (op == 0) {
                // A failed List leaves NumberOfFiles at -1 and Files empty.
                EXPECT_EQ(a.NumberOfFiles, -1);
                EXPECT_EQ(a.Files.Count(), 0u);
            }
        }
    }
    // No operation on any of these files created the output folder.
    EXPECT_FALSE(exists(dir + "/out"));
    EXPECT_STREQ(T7zArchiver::ErrorText(k7zFileNotFound), "File not found");
    EXPECT_STREQ(T7zArchiver::ErrorText(k7zNotSFX), "File is not an 7z SFX archive");
}

TEST(Archiver7zErrors, DamagedEntryReportsCrcErrorAndTheExtractionFails) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("damage");
    const std::string first = ztest::noise(40000, 5);
    std::string arc = makeArchive(dir, {{"first.sql", first}, {"second.sql", "fine\n"}});
    std::string bytes = orvtest::readFile(arc);
    // Stored data starts behind the 32-byte start header: the first entry's bytes lie there.
    ASSERT_EQ(bytes.compare(32, 64, first.substr(0, 64)), 0);
    // Byte 1032 lies 1000 bytes into first.sql's 40000 stored bytes, so only that entry's CRC can
    // fail; XOR with a nonzero value always changes the byte.
    bytes[32 + 1000] ^= 0x5A;
    orvtest::writeFile(arc, bytes);
    EXPECT_NE(ztest::sevenZip({"t", arc}).exitCode, 0);  // the judge agrees the archive is damaged

    for (bool test : {false, true}) {
        SCOPED_TRACE(test ? "test" : "extract");
        T7zArchiver a;
        Recorder r;
        r.attach(a);
        a.SZFileName = arc;
        a.ExtrBaseDir = dir + (test ? "/t" : "/x");
        EXPECT_NE(a.Extract(test), 0);
        EXPECT_EQ(a.ErrCode, k7zCRCError);  // not undone by the good entry behind it
        ASSERT_TRUE(r.has(k7zCRCError));
        for (auto& m : r.messages)
            if (m.code == k7zCRCError) {
                EXPECT_EQ(m.text, "CRC Error");
                // The file reported for the CRC error is the entry path in test mode and the
                // target path under ExtrBaseDir in extract mode.
                EXPECT_EQ(m.file, test ? std::string("first.sql") : a.ExtrBaseDir + "/first.sql");
            }
        if (!test) {
            // Extraction goes on past the bad entry, so the second file is still written whole.
            EXPECT_EQ(orvtest::readFile(a.ExtrBaseDir + "/second.sql"), "fine\n");
        }
    }

    // The same damage in a compressed solid archive is a data or CRC error, never success.
    ztest::mkdirs(dir + "/s");
    orvtest::writeFile(dir + "/s/big.txt", std::string(200000, 'q') + ztest::noise(1000, 2));
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + dir + "/s' && 7z a ../solid.7z big.txt >/dev/null"}).exitCode, 0);
    std::string solid = orvtest::readFile(dir + "/solid.7z");
    // Byte 40 is just behind the 32-byte start header, at the start of the compressed stream.
    solid[40] ^= 0x01;
    orvtest::writeFile(dir + "/solid.7z", solid);
    T7zArchiver a;
    a.SZFileName = dir + "/solid.7z";
    a.ExtrBaseDir = dir + "/sx";
    EXPECT_NE(a.Extract(false), 0);
    // Which of the two codes appears depends on where decoding notices the flip, so both are
    // accepted.
    EXPECT_TRUE(a.ErrCode == k7zDataError || a.ErrCode == k7zCRCError) << a.ErrCode;
}

// A stored archive whose coder id is changed to one no codec has (the plain header's CRCs
// made to match): the entry reports "Unsupported Method", as the 7z program does.
TEST(Archiver7zErrors, UnknownCoderReportsUnsupportedMethod) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("method");
    ztest::mkdirs(dir + "/src");
    orvtest::writeFile(dir + "/src/data.bin", ztest::noise(3000, 9));
    // -mx0 stores the data and -mhc=off leaves the header uncompressed, so its folder record can
    // be found as plain bytes.
    ASSERT_EQ(orvtest::run({"sh", "-c", "cd '" + dir + "/src' && 7z a -mx0 -mhc=off ../m.7z data.bin >/dev/null"})
                  .exitCode,
              0);
    std::string b = orvtest::readFile(dir + "/m.7z");
    // Reads eight little-endian bytes at the given offset.
    auto le64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
        return v;
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    // The start header holds the next header's offset relative to byte 32 at 12, and its size at
    // 20; an offset of 3000, for example, gives h = 3032.
    const size_t h = 32 + le64(12), size = le64(20);
    ASSERT_LE(h + size, b.size());
    // Folder info: kFolder, one folder, not external, one coder, id size 1, id 0 (Copy).
    const size_t at = b.find(std::string("\x0B\x01\x00\x01\x01\x00", 6), h);
    // The pattern must lie inside the header, not in the stored data before it.
    ASSERT_LT(at, h + size);
    // Index 5 of the pattern is the coder id byte.
    b[at + 5] = 0x7E;
    // The header CRC at 28 is written first because the start header's own CRC at 8 covers bytes
    // 12 to 31, which include it.
    put32(28, ztest::crc32Of(b.substr(h, size)));
    put32(8, ztest::crc32Of(b.substr(12, 20)));
    orvtest::writeFile(dir + "/m.7z", b);
    // The 7z program must fail with the same message, so the edit is known to be right before our
    // archiver is judged.
    auto judge = ztest::sevenZip({"t", dir + "/m.7z"});
    ASSERT_NE(judge.exitCode, 0);
    ASSERT_NE((judge.out + judge.err).find("Unsupported Method"), std::string::npos) << judge.out << judge.err;

    for (bool test : {false, true}) {
        SCOPED_TRACE(test ? "test" : "extract");
        T7zArchiver a;
        Recorder r;
        r.attach(a);
        a.SZFileName = dir + "/m.7z";
        a.ExtrBaseDir = dir + "/out";
        // Listing still finds the one entry, because the coder is only needed to decode it.
        EXPECT_EQ(a.List(), 1);
        EXPECT_NE(a.Extract(test), 0);
        EXPECT_EQ(a.ErrCode, k7zUnsupportedMethod);
        ASSERT_TRUE(r.has(k7zUnsupportedMethod));
        for (auto& m : r.messages)
            if (m.code == k7zUnsupportedMethod) {
                EXPECT_EQ(m.text, "Unsupported Method");
                // The library asks to test, not extract, an entry it cannot decode: its path.
                EXPECT_EQ(m.file, "data.bin");
            }
    }
    struct stat st;
    // Nothing was written for the entry that could not be decoded.
    EXPECT_NE(::lstat((dir + "/out/data.bin").c_str(), &st), 0);
}

TEST(Archiver7zErrors, EntriesThatLeaveTheTargetFolderAreRefused) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("climb");
    std::string arc = makeArchive(dir + "/c", {{"ok.txt", "ok"}, {"evil.txt", "evil"}},
                                  [](uint32_t i, std::string& n) {
                                      // Index 1 is evil.txt, the second file added.
                                      if (i == 1) n = "../../evil.txt";
                                  });
    ztest::SltListing l = ztest::listSlt(arc);
    ASSERT_EQ(l.exitCode, 0);
    bool climbing = false;
    // The 7z program's own listing must show the climbing name, so the refusal below cannot come
    // from a rename that never happened.
    for (auto& e : l.entries) climbing |= e["Path"] == "../../evil.txt";
    ASSERT_TRUE(climbing) << "the fixture must hold the climbing name";

    // An absolute entry, as `7z a -spf` stores it.
    ztest::mkdirs(dir + "/abs");
    orvtest::writeFile(dir + "/abs/victim.txt", "original");
    // -spf stores the full path; the source is removed afterwards, so any file found there later
    // was written by the extraction.
    ASSERT_EQ(ztest::sevenZip({"a", "-spf", dir + "/abs.7z", dir + "/abs/victim.txt"}).exitCode, 0);
    ::unlink((dir + "/abs/victim.txt").c_str());

    struct Case {
        std::string archive, outside;
    } cases[] = {{arc, dir + "/evil.txt"}, {dir + "/abs.7z", dir + "/abs/victim.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        T7zArchiver a;
        Recorder r;
        r.attach(a);
        a.SZFileName = c.archive;
        a.ExtrBaseDir = dir + "/c/out/deep";
        // Overwrite is allowed so that the refusal cannot come from the check for existing
        // targets.
        a.ExtractOptions = {ExtractOverwrite};
        EXPECT_NE(a.Extract(false), 0);
        EXPECT_EQ(a.ErrCode, k7zCouldNotCreateFile);
        EXPECT_TRUE(r.has(k7zCouldNotCreateFile));
        EXPECT_FALSE(exists(c.outside));
        EXPECT_FALSE(exists(dir + "/c/out/evil.txt"));
    }
}
