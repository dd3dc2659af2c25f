// Every bad archive of tests/corpus/7z: its error code and a failing result, nothing written
// outside the target folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "backup/Archiver7z.h"
#include "tests/backup/sevenzip_test_util.h"

// The table and the corpus folder are checked against each other: every corpus file needs exactly
// one row, and every row's archive is then listed, extracted and tested from a fresh copy.
TEST(Archiver7zCorpus, EveryBadArchiveFailsWithItsCode) {
    struct Expect {
        // listResult is what List returns (-1 when the archive does not open), listCode is ErrCode
        // after List, and extractCode is ErrCode after a failing Extract.
        int32_t listResult, listCode, extractCode;
        std::string outside;  // a path the extraction must not create
    };
    const std::map<std::string, Expect> table = {
        {"climb.7z", {2, 0, k7zCouldNotCreateFile, "orv_7z_corpus_evil.txt"}},
        {"absolute.7z", {1, 0, k7zCouldNotCreateFile, "/tmp/orv_7z_corpus_victim.txt"}},
        {"truncated.7z", {-1, k7zFileNotFound, k7zFileNotFound, ""}},
        {"damaged_crc.7z", {1, 0, k7zCRCError, ""}},
        {"bogus_elf.exe", {-1, k7zNotSFX, k7zNotSFX, ""}},
        {"zip_named.7z", {-1, k7zFileNotFound, k7zFileNotFound, ""}},
    };
    const std::string corpus = std::string(ORV_SOURCE_DIR) + "/tests/corpus/7z";
    std::set<std::string> seen;
    DIR* d = opendir(corpus.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Skipping only the directory links and README.md means any other file added to the corpus
        // without a row fails the count check below.
        if (n != "." && n != ".." && n != "README.md") seen.insert(n);
    }
    closedir(d);
    for (const auto& n : seen) EXPECT_EQ(table.count(n), 1u) << "corpus file without expectation: " << n;

    const std::string work = ztest::scratch("corpus");
    for (const auto& [name, x] : table) {
        SCOPED_TRACE(name);
        // A copy, so that the names a file would climb to lie inside our scratch folder.
        const std::string base = work + "/" + orvtest::uniqueName("c");
        // The copy and its output folder sit two levels below base, and a relative outside path in
        // the table is resolved against base.
        ztest::mkdirs(base + "/a/b");
        const std::string arc = base + "/a/b/" + name;
        orvtest::writeFile(arc, orvtest::readFile(corpus + "/" + name));
        T7zArchiver l;
        l.SZFileName = arc;
        EXPECT_EQ(l.List(), x.listResult);
        EXPECT_EQ(l.ErrCode, x.listCode);
        // A fresh archiver for each mode keeps ErrCode and messages from the extraction out of the
        // test run.
        for (bool test : {false, true}) {
            T7zArchiver a;
            a.SZFileName = arc;
            a.ExtrBaseDir = base + "/a/b/out";
            const int32_t r = a.Extract(test);
            // A name refused only when its file is created cannot fail in test mode, so that one
            // case expects success there; every other row must fail in both modes with the same
            // code.
            if (test && x.extractCode == k7zCouldNotCreateFile) {
                EXPECT_EQ(r, 0) << "testing writes nothing, so a hostile name is no failure";
            } else {
                EXPECT_NE(r, 0) << (test ? "test" : "extract");
                EXPECT_EQ(a.ErrCode, x.extractCode);
            }
        }
        if (!x.outside.empty()) {
            // lstat is used so that even a dangling link at the outside path counts as written.
            std::string p = x.outside[0] == '/' ? x.outside : base + "/" + x.outside;
            struct stat st;
            EXPECT_NE(::lstat(p.c_str(), &st), 0) << p;
        }
    }
}

TEST(Archiver7zCorpus, MutatedArchivesAndStubsNeverCrashOrClaimSuccessWrongly) {
    // Deterministic mutations of a small self-extracting file: our ELF walk and the streams
    // must stay in bounds whatever the header says (run under the sanitizer builds too).
    const std::string dir = ztest::scratch("mutate");
    orvtest::writeFile(dir + "/d.sql", ztest::noise(3000, 21));
    T7zArchiver maker;
    maker.SZFileName = dir + "/base.7z";
    maker.Files.AddString(dir + "/d.sql");
    ASSERT_EQ(maker.Add(), 0);
    const std::string arc = orvtest::readFile(maker.SZFileName);
    const std::string stub = orvtest::readFile(k7zSfxModulePath);
    // Xorshift with a fixed nonzero seed gives the same 300 rounds on every run; a zero seed would
    // stay zero forever.
    uint32_t x = 12345;
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int round = 0; round < 300; ++round) {
        // The stub's first 4096 bytes, 4096 zero bytes, then the archive form the file whose
        // header bytes are mutated.
        std::string exe = stub.substr(0, 4096) + std::string(4096, '\0') + arc;
        // rnd() % 48 keeps the six writes within bytes 16 to 63, past the identification bytes.
        for (int k = 0; k < 6; ++k) exe[16 + rnd() % 48] = static_cast<char>(rnd());  // ELF header fields
        const std::string p = dir + "/m.exe";
        orvtest::writeFile(p, exe);
        T7zArchiver a;
        // An accepted offset must leave room for a 7z signature, which is six bytes long, before
        // the end of the file.
        if (a.SFXCheck(p)) {
            EXPECT_GE(a.SFXOffset, 0);
            EXPECT_LE(a.SFXOffset + 6, static_cast<int64_t>(exe.size()));
        }
        std::string bad = arc;
        // The archive is never empty here because Add succeeded, so the modulo is well defined.
        for (int k = 0; k < 4; ++k) bad[rnd() % bad.size()] = static_cast<char>(rnd());
        orvtest::writeFile(dir + "/m.7z", bad);
        T7zArchiver l;
        l.SZFileName = dir + "/m.7z";
        l.ExtrBaseDir = dir + "/out";
        l.ExtractOptions = {ExtractOverwrite};
        int32_t n = l.List();
        int32_t r = l.Extract(true);
        // A failed listing must also make the test run return -1, and a zero result is accepted
        // only with ErrCode at success.
        if (n < 0) {
            EXPECT_EQ(r, -1);
        }
        if (r == 0) {
            EXPECT_EQ(l.ErrCode, k7zSuccess);
        }
    }
}
