// Add: item lists, entry names, failures of the inputs and the output, volumes and the
// self-extracting form; judged by the 7z program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>

#include "backup/Archiver7z.h"
#include "tests/backup/sevenzip_test_util.h"

namespace {

// Lists the archive with the 7z program's technical listing and collects every entry's Path; a
// failed listing is reported but still returns the entries that were parsed.
std::set<std::string> judgedPaths(const std::string& archive) {
    ztest::SltListing l = ztest::listSlt(archive);
    EXPECT_EQ(l.exitCode, 0) << archive;
    std::set<std::string> r;
    for (auto& e : l.entries) r.insert(e["Path"]);
    return r;
}

// Returns -1 when stat fails, so a missing volume never matches an expected size.
int64_t fileSize(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// Both an empty item list and a list naming only a missing file give error k7zNoFilesToAdd. The
// file already at SZFileName stays untouched and no volume is written.
TEST(Archiver7zAddOptions, NothingToAddGivesErrorTenAndLeavesTheOldArchive) {
    const std::string dir = ztest::scratch("nothing");
    for (bool withMissing : {false, true}) {
        T7zArchiver a;
        std::vector<std::pair<int32_t, std::string>> msgs;
        a.OnMessage = [&](T7zArchiver*, int32_t c, const std::string& m, const std::string& f) {
            msgs.push_back({c, m + "|" + f});
        };
        a.SZFileName = dir + "/empty.7z";
        orvtest::writeFile(a.SZFileName, "old archive");
        // A missing file counts as nothing to add: there is still exactly one message, and its
        // file part is empty.
        if (withMissing) a.Files.AddString(dir + "/missing.sql");
        EXPECT_EQ(a.Add(), -1);
        EXPECT_EQ(a.ErrCode, k7zNoFilesToAdd);
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].first, k7zNoFilesToAdd);
        EXPECT_EQ(msgs[0].second, "No files to add|");
        EXPECT_EQ(orvtest::readFile(a.SZFileName), "old archive");
        EXPECT_TRUE(a.NamesOfVolumesWritten().empty());
    }
    // Nothing new is left in the folder, so the failed Add creates no temporary file.
    EXPECT_EQ(ztest::dirEntries(dir), std::set<std::string>{"empty.7z"});
}

TEST(Archiver7zAddOptions, EntryNamesFollowRootDriveAndFolderRules) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("names");
    ztest::mkdirs(dir + "/Src/sub");
    ztest::mkdirs(dir + "/other");
    orvtest::writeFile(dir + "/Src/a.sql", "a");
    orvtest::writeFile(dir + "/Src/sub/b.sql", "b");
    orvtest::writeFile(dir + "/other/c.sql", "c");
    // c.sql lies outside AddRootDir, so under the default options it is stored under its full path
    // with the leading slash removed.
    const std::string outsideName = (dir + "/other/c.sql").substr(1);  // the path without its root

    // Each case pairs add options and an optional rename with the set of entry paths the 7z
    // program must list.
    struct Case {
        std::string label;
        AddOpts opts;
        bool rename;
        std::set<std::string> expected;
    } cases[] = {
        {"root ignoring case", {}, false, {"a.sql", "sub/b.sql", outsideName}},
        {"file names only", {AddStoreOnlyFilename}, false, {"a.sql", "b.sql", "c.sql"}},
        {"renamed by the event", {}, true, {"a.sql", "sub/b.sql", "renamed.sql"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        T7zArchiver a;
        a.SZFileName = dir + "/" + orvtest::uniqueName("n") + ".7z";
        a.AddRootDir = dir + "/SRC";  // differs in case from the folder on disk
        a.AddOptions = c.opts;
        a.Files.AddString(dir + "/Src/a.sql");
        a.Files.AddString(dir + "/Src/sub/b.sql");
        a.Files.AddString(dir + "/other/c.sql");
        // OnSetAddName receives the item's index and may rewrite the stored name; index 2 is
        // c.sql, the third item added.
        if (c.rename)
            a.OnSetAddName = [](T7zArchiver*, uint32_t i, std::string& n) {
                if (i == 2) n = "renamed.sql";
            };
        ASSERT_EQ(a.Add(), 0);
        EXPECT_EQ(judgedPaths(a.SZFileName), c.expected);
        // After Add, AddRootDir reads back in upper-case ASCII, so Add rewrites the property the
        // caller set.
        EXPECT_EQ(a.AddRootDir, ztest::upperAscii(dir + "/SRC"));
    }
}

// A mask adds the folder d and its subfolder d/e as entries, plus the files that match. Without
// AddRecurseDirs only files directly in d match; with it, d/e/z.sql matches too, and "*.*" also
// takes y.txt.
TEST(Archiver7zAddOptions, MasksAddTheFolderAndMatchingFiles) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("masks");
    ztest::mkdirs(dir + "/root/d/e");
    orvtest::writeFile(dir + "/root/d/x.sql", "x");
    orvtest::writeFile(dir + "/root/d/y.txt", "y");
    orvtest::writeFile(dir + "/root/d/e/z.sql", "z");
    struct Case {
        std::string mask;
        AddOpts opts;
        std::set<std::string> expected;
    } cases[] = {
        {"/root/d/*.sql", {}, {"d", "d/e", "d/x.sql"}},
        {"/root/d/*.sql", {AddRecurseDirs}, {"d", "d/e", "d/x.sql", "d/e/z.sql"}},
        {"/root/d/*.*", {AddRecurseDirs}, {"d", "d/e", "d/x.sql", "d/y.txt", "d/e/z.sql"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        T7zArchiver a;
        a.SZFileName = dir + "/" + orvtest::uniqueName("m") + ".7z";
        a.AddRootDir = dir + "/root";
        a.AddOptions = c.opts;
        a.Files.AddString(dir + c.mask);
        ASSERT_EQ(a.Add(), 0);
        EXPECT_EQ(judgedPaths(a.SZFileName), c.expected);
        EXPECT_EQ(ztest::sevenZip({"t", a.SZFileName}).exitCode, 0);
    }
}

TEST(Archiver7zAddOptions, InputsThatCannotBeReadFailTheAddNamingTheFile) {
    const std::string dir = ztest::scratch("badinput");
    orvtest::writeFile(dir + "/a.sql", "aaaa");
    orvtest::writeFile(dir + "/gone.sql", "will be deleted");
    const std::string old = dir + "/old.7z";
    orvtest::writeFile(old, "the earlier archive");
    // Collects each OnMessage call, so every case can check that exactly one message named the
    // failing file.
    struct Seen {
        std::vector<ztest::Message> msgs;
        void attach(T7zArchiver& a) {
            a.OnMessage = [this](T7zArchiver*, int32_t c, const std::string& m, const std::string& f) {
                msgs.push_back({c, m, f});
            };
        }
    };
    {
        // Removed after the item list was built: never stored as an empty entry.
        T7zArchiver a;
        Seen seen;
        seen.attach(a);
        a.SZFileName = old;
        a.Files.AddString(dir + "/a.sql");
        a.Files.AddString(dir + "/gone.sql");
        // OnPreProgress runs after the item list is built and before any file is read. Deleting
        // gone.sql there makes it vanish between listing and reading.
        a.OnPreProgress = [&](T7zArchiver*, int64_t) { ::unlink((dir + "/gone.sql").c_str()); };
        EXPECT_NE(a.Add(), 0);
        EXPECT_EQ(a.LastError, ENOENT);
        EXPECT_EQ(a.ErrCode, k7zCouldNotReadFile);
        ASSERT_EQ(seen.msgs.size(), 1u);
        EXPECT_EQ(seen.msgs[0].code, k7zCouldNotReadFile);
        EXPECT_EQ(seen.msgs[0].file, dir + "/gone.sql");
        // The message text is a fixed prefix followed by strerror of the errno that is also kept
        // in LastError.
        EXPECT_EQ(seen.msgs[0].text, std::string("Could not read file: ") + std::strerror(ENOENT));
        EXPECT_EQ(orvtest::readFile(old), "the earlier archive");
    }
    {
        // A FIFO with a writer waiting on it: refused before anything is written, whether named
        // itself or met by a mask; the writer is never served.
        ASSERT_EQ(::mkfifo((dir + "/pipe.sql").c_str(), 0600), 0);
        // Opening a FIFO for writing blocks until a reader opens it, so opened stays false for as
        // long as nothing reads the pipe.
        std::atomic<bool> opened{false};
        std::thread writer([&] {
            int fd = ::open((dir + "/pipe.sql").c_str(), O_WRONLY);
            opened = true;
            if (fd >= 0) ::close(fd);
        });
        // The pipe is named directly in one run and reached through the mask in the other; in both
        // runs a.sql is listed first and is readable.
        for (const std::string& item : {dir + "/pipe.sql", dir + "/*.sql"}) {
            SCOPED_TRACE(item);
            T7zArchiver a;
            Seen seen;
            seen.attach(a);
            a.SZFileName = old;
            a.AddRootDir = dir;
            a.Files.AddString(dir + "/a.sql");
            a.Files.AddString(item);
            EXPECT_EQ(a.Add(), -1);
            EXPECT_EQ(a.ErrCode, k7zCouldNotReadFile);
            ASSERT_EQ(seen.msgs.size(), 1u);
            EXPECT_EQ(seen.msgs[0].file, dir + "/pipe.sql");
            // The FIFO is refused by file type, with "not a regular file" as the reason, before
            // the archive is touched.
            EXPECT_EQ(seen.msgs[0].text, "Could not read file: not a regular file");
            EXPECT_EQ(orvtest::readFile(old), "the earlier archive");
        }
        // The writer is still blocked in open, which shows that Add never opened the pipe for
        // reading.
        EXPECT_FALSE(opened);
        // A non-blocking read open succeeds at once and releases the writer's open, so the join
        // cannot hang.
        int fd = ::open((dir + "/pipe.sql").c_str(), O_RDONLY | O_NONBLOCK);  // let the writer go
        writer.join();
        ::close(fd);
        ::unlink((dir + "/pipe.sql").c_str());
    }
    {
        // A file that opens and then fails to read (a runtime-PM attribute of the kernel
        // answers EIO): the library must not store it truncated.
        const std::string eio = "/sys/devices/system/cpu/power/autosuspend_delay_ms";
        std::string probe;
        try {
            probe = orvtest::readFile(eio);
        } catch (...) {
        }
        // The case runs only where the attribute exists, passes access for reading, and reading it
        // yields nothing (readFile threw or returned empty); elsewhere the block is skipped.
        if (::access(eio.c_str(), R_OK) == 0 && probe.empty()) {
            T7zArchiver a;
            Seen seen;
            seen.attach(a);
            a.SZFileName = old;
            a.Files.AddString(dir + "/a.sql");
            a.Files.AddString(eio);
            EXPECT_NE(a.Add(), 0);
            // The read error EIO reaches LastError, so the file is rejected rather than stored
            // short.
            EXPECT_EQ(a.LastError, EIO);
            EXPECT_EQ(a.ErrCode, k7zCouldNotReadFile);
            ASSERT_FALSE(seen.msgs.empty());
            EXPECT_EQ(seen.msgs[0].file, eio);
            EXPECT_EQ(orvtest::readFile(old), "the earlier archive");
        }
    }
    // Only a.sql and old.7z remain: gone.sql was deleted, the pipe was unlinked, and no failed Add
    // left a temporary file.
    EXPECT_EQ(ztest::dirEntries(dir), (std::set<std::string>{"a.sql", "old.7z"}));  // no temporary left
}

TEST(Archiver7zAddOptions, AFailedAddLeavesTheEarlierArchiveByteForByte) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("badoutput");
    // 300000 bytes of noise go past the 100000-byte limit of the first case, so that write must
    // fail partway.
    orvtest::writeFile(dir + "/a.sql", ztest::noise(300000, 4));
    orvtest::writeFile(dir + "/b.sql", "b");
    T7zArchiver good;
    good.SZFileName = dir + "/backup.7z";
    good.AddRootDir = dir;
    good.Files.AddString(dir + "/b.sql");
    ASSERT_EQ(good.Add(), 0);
    struct stat st;
    ASSERT_EQ(::stat(good.SZFileName.c_str(), &st), 0);
    // The mode bits of a new archive are checked to be exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // archives hold patient data
    const std::string before = orvtest::readFile(good.SZFileName);

    // arrange installs handlers before Add, and add runs it and returns its result. A code of -1
    // means no error code is checked, because the handler case ends in an exception.
    struct Case {
        const char* what;
        int32_t code;
        std::function<void(T7zArchiver&)> arrange;
        std::function<int32_t(T7zArchiver&)> add;
    } cases[] = {
        {"disk full (file size limit)", k7zCouldNotWriteArchive, [](T7zArchiver&) {},
         [](T7zArchiver& a) {
             // The limit object lives only while this lambda runs, so it covers just this Add
             // call; writing past 100000 bytes fails with EFBIG.
             ztest::FileSizeLimit limit(100000);
             return a.Add();
         }},
        {"cancelled", k7zUserCanceled,
         [](T7zArchiver& a) {
             // Cancels as soon as any archive bytes are reported written, so the cancel happens
             // partway through the output.
             a.OnProgress = [](T7zArchiver* s, const std::string&, int64_t arc, int64_t) {
                 if (arc > 0) s->Cancel();
             };
         },
         [](T7zArchiver& a) { return a.Add(); }},
        {"handler raised", -1,
         [](T7zArchiver& a) {
             a.OnAddfile = [](T7zArchiver*, const std::string&, int64_t) { throw std::runtime_error("stop"); };
         },
         [](T7zArchiver& a) {
             // The exception is checked here, and the lambda returns 1 so that the shared
             // EXPECT_NE on the result still holds.
             EXPECT_THROW(a.Add(), std::runtime_error);
             return 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        T7zArchiver a;
        std::vector<ztest::Message> msgs;
        a.OnMessage = [&](T7zArchiver*, int32_t code, const std::string& m, const std::string& f) {
            msgs.push_back({code, m, f});
        };
        a.SZFileName = good.SZFileName;
        a.AddRootDir = dir;
        a.Files.AddString(dir + "/a.sql");
        a.Files.AddString(dir + "/b.sql");
        c.arrange(a);
        EXPECT_NE(c.add(a), 0);
        if (c.code >= 0) {
            EXPECT_EQ(a.ErrCode, c.code);
            ASSERT_FALSE(msgs.empty());
            EXPECT_EQ(msgs.back().code, c.code);
            if (c.code == k7zCouldNotWriteArchive) {
                EXPECT_EQ(msgs.back().file, good.SZFileName);
                EXPECT_EQ(a.LastError, EFBIG);
            }
        }
        // Whatever the failure, the earlier archive is byte for byte the same, still passes 7z t,
        // and no temporary file is left beside it.
        EXPECT_EQ(orvtest::readFile(good.SZFileName), before);
        EXPECT_EQ(ztest::sevenZip({"t", good.SZFileName}).exitCode, 0);
        EXPECT_EQ(ztest::dirEntries(dir), (std::set<std::string>{"a.sql", "b.sql", "backup.7z"}));
    }

    {
        T7zArchiver a;
        // The parent folders do not exist, so the output file cannot be created.
        a.SZFileName = dir + "/no/such/folder/a.7z";  // cannot be created: the silent abort
        a.Files.AddString(dir + "/a.sql");
        // This failure throws E7zAbort rather than returning -1, yet ErrCode and LastError are
        // still set.
        EXPECT_THROW(a.Add(), E7zAbort);
        EXPECT_EQ(a.LastError, ENOENT);
        EXPECT_EQ(a.ErrCode, k7zCouldNotWriteArchive);
    }
    {
        // Something of that name that is not a file (here a FIFO) is never replaced.
        ASSERT_EQ(::mkfifo((dir + "/fifo.7z").c_str(), 0600), 0);
        T7zArchiver a;
        a.SZFileName = dir + "/fifo.7z";
        a.Files.AddString(dir + "/a.sql");
        EXPECT_THROW(a.Add(), E7zAbort);
        EXPECT_EQ(a.ErrCode, k7zCouldNotWriteArchive);
        // lstat checks the entry itself: it is still a FIFO, so it was neither replaced nor
        // followed.
        ASSERT_EQ(::lstat((dir + "/fifo.7z").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

// Method, solid, password and header-encryption settings, as the 7z program reads them back.
TEST(Archiver7zAddOptions, CompressionAndPasswordSettingsReachTheArchive) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("settings");
    std::string text;
    // 3000 nearly identical SQL lines give compressible text, so the chosen method shows in the
    // listing.
    for (int i = 0; i < 3000; ++i) text += "INSERT INTO t VALUES (" + std::to_string(i) + ",'ward');\n";
    orvtest::writeFile(dir + "/a.sql", text);
    orvtest::writeFile(dir + "/b.sql", "b\n");
    struct Case {
        const char* name;
        TCompressType type;
        TCompressStrength strength;
        AddOpts options;
        std::string password;
        // Only a prefix is compared, since 7z appends parameters such as the dictionary size.
        const char* method;  // the start of the entry's method as 7z shows it
        const char* solid;
    } cases[] = {
        // PPMd sets no "s": the library's default, solid, applies.
        {"ppmd", TCompressType::PPMD, TCompressStrength::NORMAL, {}, "", "PPMD:o10", "+"},
        {"solid", TCompressType::LZMA, TCompressStrength::FAST, {AddSolid}, "", "LZMA2", "+"},
        {"password", TCompressType::LZMA, TCompressStrength::SAVE, {}, "s\xC3\xA9" "cret", "Copy 7zAES", "-"},
        {"hidden", TCompressType::LZMA, TCompressStrength::SAVE, {AddEncryptFilename}, "s\xC3\xA9" "cret", "Copy 7zAES",
         "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        T7zArchiver a;
        a.SZFileName = dir + "/" + c.name + ".7z";
        a.LZMACompressType = c.type;
        a.LZMACompressStrength = c.strength;
        a.AddOptions = c.options;
        a.Password = c.password;
        a.AddRootDir = dir;
        a.Files.AddString(dir + "/a.sql");
        a.Files.AddString(dir + "/b.sql");
        ASSERT_EQ(a.Add(), 0);
        // AddEncryptFilename also encrypts the headers, so even the entry names need the password.
        const bool hidden = c.options.count(AddEncryptFilename) != 0;
        std::vector<std::string> pw;
        if (!c.password.empty()) pw.push_back("-p" + c.password);
        if (hidden) {
            // With encrypted headers, listing with a wrong password fails outright.
            EXPECT_NE(ztest::listSlt(a.SZFileName, {"-pwrong"}).exitCode, 0);
        }
        ztest::SltListing l = ztest::listSlt(a.SZFileName, pw);
        ASSERT_EQ(l.exitCode, 0);
        EXPECT_EQ(l.archive["Solid"], c.solid);
        ASSERT_EQ(l.entries.size(), 2u);
        for (auto& e : l.entries) {
            // rfind with a position of 0 matches only at the start, so this is a prefix test.
            EXPECT_EQ(e["Method"].rfind(c.method, 0), 0u) << e["Method"];
            EXPECT_EQ(e["Encrypted"], c.password.empty() ? "-" : "+");
        }
        // Builds the argument list "t", then any password option, then the archive, for the 7z
        // program's test command.
        auto t = pw;
        t.insert(t.begin(), "t");
        t.push_back(a.SZFileName);
        EXPECT_EQ(ztest::sevenZip(t).exitCode, 0);

        // Our own reading needs the password exactly when the archive has one.
        T7zArchiver x;
        x.SZFileName = a.SZFileName;
        x.Password = c.password;
        x.ExtrBaseDir = dir + "/out_" + c.name;
        EXPECT_EQ(x.List(), 2);
        EXPECT_EQ(x.Extract(false), 0);
        EXPECT_EQ(orvtest::readFile(x.ExtrBaseDir + "/a.sql"), text);
        if (!c.password.empty()) {
            T7zArchiver n;
            n.SZFileName = a.SZFileName;
            n.Password = "wrong";
            n.ExtrBaseDir = dir + "/wrong_" + c.name;
            // A wrong password on hidden headers makes List fail with k7zFileNotFound. Otherwise
            // the names still list, and only extraction fails with a data or CRC error.
            if (hidden) {
                EXPECT_EQ(n.List(), -1);
                EXPECT_EQ(n.ErrCode, k7zFileNotFound);
            } else {
                EXPECT_EQ(n.List(), 2);
                EXPECT_NE(n.Extract(false), 0);
                EXPECT_TRUE(n.ErrCode == k7zDataError || n.ErrCode == k7zCRCError) << n.ErrCode;
            }
        }
    }
}

TEST(Archiver7zAddOptions, AddingAgainReplacesTheArchive) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("again");
    orvtest::writeFile(dir + "/one.sql", "1");
    orvtest::writeFile(dir + "/two.sql", "2");
    T7zArchiver a;
    a.SZFileName = dir + "/a.7z";
    a.AddRootDir = dir;
    a.Files.AddString(dir + "/one.sql");
    a.Files.AddString(dir + "/two.sql");
    ASSERT_EQ(a.Add(), 0);
    // With only two.sql left in the list, the second Add writes a fresh archive rather than
    // updating the first.
    a.Files.Clear();
    a.Files.AddString(dir + "/two.sql");
    ASSERT_EQ(a.Add(), 0);
    EXPECT_EQ(judgedPaths(a.SZFileName), std::set<std::string>{"two.sql"});
}

TEST(Archiver7zAddOptions, VolumesAreASetThe7zProgramReads) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("vols");
    const std::string data = ztest::noise(250000, 9);
    orvtest::writeFile(dir + "/big.sql", data);
    orvtest::writeFile(dir + "/small.sql", "small");
    // Each call makes a new archiver; a volume size of 0 writes a single file, as the "one.7z"
    // call below relies on.
    auto add = [&](const std::string& name, int32_t volumeSize) {
        T7zArchiver a;
        a.SZFileName = dir + "/" + name;
        a.AddRootDir = dir;
        a.SetVolumeSize(volumeSize);
        a.Files.AddString(dir + "/big.sql");
        a.Files.AddString(dir + "/small.sql");
        EXPECT_EQ(a.Add(), 0);
        return a.NamesOfVolumesWritten();
    };
    // About 250005 bytes of stored data in 100000-byte volumes give three files: two full ones,
    // and .003 with the rest plus the headers.
    std::vector<std::string> names = add("v.7z", 100000);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], dir + "/v.7z.001");
    EXPECT_EQ(names[2], dir + "/v.7z.003");
    EXPECT_EQ(fileSize(names[0]), 100000);
    EXPECT_EQ(fileSize(names[1]), 100000);
    // 7z t and 7z x given only the first volume find the rest of the set by name.
    EXPECT_EQ(ztest::sevenZip({"t", names[0]}).exitCode, 0);
    ASSERT_EQ(ztest::sevenZip({"x", names[0], "-o" + dir + "/x", "-y"}).exitCode, 0);
    EXPECT_EQ(orvtest::readFile(dir + "/x/big.sql"), data);

    // We read the set back ourselves.
    T7zArchiver r;
    r.SZFileName = names[0];
    EXPECT_EQ(r.List(), 2);
    r.ExtrBaseDir = dir + "/ours";
    EXPECT_EQ(r.Extract(false), 0);
    EXPECT_EQ(orvtest::readFile(dir + "/ours/big.sql"), data);

    // An archive of exactly the volume size leaves one more, empty, volume; the set still reads.
    const std::vector<std::string> single = add("one.7z", 0);
    const int64_t whole = fileSize(single[0]);
    names = add("exact.7z", static_cast<int32_t>(whole));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(fileSize(names[0]), whole);
    // The second volume exists with 0 bytes, and both 7z and our List still read the set.
    EXPECT_EQ(fileSize(names[1]), 0);
    EXPECT_EQ(ztest::sevenZip({"t", names[0]}).exitCode, 0);
    T7zArchiver e;
    e.SZFileName = names[0];
    EXPECT_EQ(e.List(), 2);
}

TEST(Archiver7zAddOptions, SelfExtractingArchiveRunsAndConvertsBothWays) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("sfx");
    // Thai text at the end of the data checks that non-ASCII bytes survive the round trip.
    const std::string data = ztest::noise(20000, 12) + "ไทย";
    orvtest::writeFile(dir + "/dump.sql", data);
    T7zArchiver a;
    a.SZFileName = dir + "/backup.7z";
    a.AddRootDir = dir;
    a.Files.AddString(dir + "/dump.sql");
    a.SetSFXCreate(true);
    ASSERT_TRUE(a.SFXCreate());
    // Choosing the self-extracting form sets SFXOffset to the size of the stub module before
    // anything is written.
    EXPECT_EQ(a.SFXOffset, fileSize(k7zSfxModulePath));
    ASSERT_EQ(a.Add(), 0);
    // Add changes SZFileName's extension from .7z to .exe.
    EXPECT_EQ(a.SZFileName, dir + "/backup.exe");
    EXPECT_EQ(ztest::sevenZip({"t", a.SZFileName}).exitCode, 0);
    // The stub itself extracts the archive.
    ztest::mkdirs(dir + "/run");
    // The archive is run from an empty folder with -y, so dump.sql appears there only if the stub
    // extracts it.
    orvtest::CommandResult ran = orvtest::run({"sh", "-c", "cd '" + dir + "/run' && '" + a.SZFileName + "' -y"});
    EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
    EXPECT_EQ(orvtest::readFile(dir + "/run/dump.sql"), data);

    // A second self-extracting Add onto the existing file cannot copy the stub: error 9.
    T7zArchiver b;
    b.SZFileName = dir + "/backup.7z";
    b.Files.AddString(dir + "/dump.sql");
    b.SetSFXCreate(true);
    // b aims at the same backup.exe that a already wrote; the existing file gives EEXIST and error
    // k7zCouldNotCreateSFX.
    EXPECT_EQ(b.Add(), -1);
    EXPECT_EQ(b.ErrCode, k7zCouldNotCreateSFX);
    EXPECT_EQ(b.LastError, EEXIST);

    // Our List finds the archive inside; ConvertSFXto7z cuts the stub off.
    T7zArchiver l;
    l.SZFileName = a.SZFileName;
    EXPECT_EQ(l.List(), 1);
    EXPECT_TRUE(l.IsSFX);
    // Converting backup.exe writes the archive without its stub as backup.7z in the same folder.
    EXPECT_TRUE(l.ConvertSFXto7z(a.SZFileName));
    EXPECT_EQ(ztest::sevenZip({"t", dir + "/backup.7z"}).exitCode, 0);
    // Converting the plain archive onto itself is refused; it is not truncated.
    const std::string plain = orvtest::readFile(dir + "/backup.7z");
    // Converting a plain archive onto its own name is refused with EINVAL, and the file is left
    // unchanged.
    EXPECT_FALSE(l.ConvertSFXto7z(dir + "/backup.7z"));
    EXPECT_EQ(l.LastError, EINVAL);
    EXPECT_EQ(orvtest::readFile(dir + "/backup.7z"), plain);
    ::unlink(a.SZFileName.c_str());
    // backup.exe was removed above, so the stub can be written again; a second call fails because
    // the .exe now exists.
    EXPECT_TRUE(l.Convert7ztoSFX(dir + "/backup.7z"));
    EXPECT_EQ(ztest::sevenZip({"t", dir + "/backup.exe"}).exitCode, 0);
    EXPECT_FALSE(l.Convert7ztoSFX(dir + "/backup.7z"));  // the .exe exists now
    EXPECT_EQ(l.ErrCode, k7zSFXModuleError);
}

// Counts the OnAddfile and OnProgress calls; foreign counts the calls made on any thread other
// than the one that called Add.
TEST(Archiver7zAddOptions, CompressionEventsArriveOnTheCallersThread) {
    ORV_REQUIRE_PEER("7z");
    const std::string dir = ztest::scratch("threads");
    std::string text;
    // About 1.5 MB of SQL text plus 1 MB of noise, so the solid LZMA2 run reports progress several
    // times.
    for (int i = 0; text.size() < 1500000; ++i) text += "INSERT INTO t VALUES (" + std::to_string(i * 7919 % 100003) + ");\n";
    orvtest::writeFile(dir + "/t1.sql", text);
    orvtest::writeFile(dir + "/t2.sql", ztest::noise(1000000, 1));
    T7zArchiver a;
    a.SZFileName = dir + "/c.7z";
    a.AddRootDir = dir;
    a.LZMACompressStrength = TCompressStrength::NORMAL;
    a.AddOptions = {AddSolid};
    a.Files.AddString(dir + "/t1.sql");
    a.Files.AddString(dir + "/t2.sql");
    const std::thread::id me = std::this_thread::get_id();
    int events = 0, foreign = 0;
    auto note = [&] {
        ++events;
        if (std::this_thread::get_id() != me) ++foreign;
    };
    a.OnAddfile = [&](T7zArchiver*, const std::string&, int64_t) { note(); };
    a.OnProgress = [&](T7zArchiver*, const std::string&, int64_t, int64_t) { note(); };
    ASSERT_EQ(a.Add(), 0);
    EXPECT_GT(events, 2);
    EXPECT_EQ(foreign, 0);
    ztest::SltListing l = ztest::listSlt(a.SZFileName);
    EXPECT_EQ(l.archive["Solid"], "+");
    EXPECT_NE(l.archive["Method"].find("LZMA2"), std::string::npos);
    EXPECT_EQ(ztest::sevenZip({"t", a.SZFileName}).exitCode, 0);
}

TEST(Archiver7zAddOptions, CancelAndRaisingHandlersEndTheAdd) {
    const std::string dir = ztest::scratch("cancel");
    // 3 MB of noise makes sure progress is reported before the work ends, so the cancel lands
    // mid-Add.
    orvtest::writeFile(dir + "/a.sql", ztest::noise(3000000, 2));
    T7zArchiver a;
    a.SZFileName = dir + "/a.7z";
    a.Files.AddString(dir + "/a.sql");
    std::vector<std::string> cancelled;
    a.OnMessage = [&](T7zArchiver*, int32_t c, const std::string&, const std::string& f) {
        if (c == k7zUserCanceled) cancelled.push_back(f);
    };
    a.OnProgress = [&](T7zArchiver* s, const std::string& f, int64_t, int64_t) {
        // Cancels on the first progress report that names a file; the cancel message then carries
        // that file's path.
        if (!f.empty()) s->Cancel();
    };
    EXPECT_NE(a.Add(), 0);
    EXPECT_EQ(a.ErrCode, k7zUserCanceled);
    ASSERT_FALSE(cancelled.empty());
    EXPECT_EQ(cancelled[0], dir + "/a.sql");

    // The flag is cleared at the end: the next Add runs through.
    a.OnProgress = nullptr;
    EXPECT_EQ(a.Add(), 0);

    // An exception of a handler stops the library's work and reaches the caller.
    a.OnAddfile = [](T7zArchiver*, const std::string&, int64_t) { throw std::runtime_error("handler failed"); };
    // A try/catch is used instead of EXPECT_THROW so that the handler's own message can be
    // compared.
    try {
        a.Add();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handler failed");
    }
    a.OnAddfile = nullptr;
    // With the throwing handler cleared, the same archiver adds again, so the exception left no
    // state behind.
    EXPECT_EQ(a.Add(), 0);
}

TEST(Archiver7zAddOptions, SelfExtractingVolumesKeepTheStubInTheFirstVolume) {
    const std::string dir = ztest::scratch("sfxvol");
    const std::string data = ztest::noise(700000, 13);
    orvtest::writeFile(dir + "/big.sql", data);
    const int64_t stub = fileSize(k7zSfxModulePath);
    T7zArchiver a;
    a.SZFileName = dir + "/s.7z";
    a.AddRootDir = dir;
    a.Files.AddString(dir + "/big.sql");
    a.SetVolumeSize(1000);  // below the stub: raised when the stub is chosen
    a.SetSFXCreate(true);
    // The raised size equals the stub's size plus 7 bytes, and the first volume is written at
    // exactly that size.
    EXPECT_EQ(a.VolumeSize(), stub + 7);
    ASSERT_EQ(a.Add(), 0);
    const std::vector<std::string> names = a.NamesOfVolumesWritten();
    ASSERT_EQ(names.size(), 3u);
    // The first volume takes the .exe name, and the following ones append .002 onward to it.
    EXPECT_EQ(names[0], dir + "/s.exe");
    EXPECT_EQ(names[1], dir + "/s.exe.002");
    EXPECT_EQ(fileSize(names[0]), stub + 7);
    // The first volume starts with the ELF magic, so the stub leads the set.
    EXPECT_EQ(orvtest::readFile(names[0]).substr(0, 4), "\x7f" "ELF");

    T7zArchiver r;
    r.SZFileName = names[0];
    EXPECT_EQ(r.List(), 1);
    // List finds the archive right after the stub: SFXOffset equals the stub's size.
    EXPECT_EQ(r.SFXOffset, stub);
    r.ExtrBaseDir = dir + "/out";
    EXPECT_EQ(r.Extract(false), 0);
    EXPECT_EQ(orvtest::readFile(dir + "/out/big.sql"), data);
}

TEST(Archiver7zAddOptions, AHandlerMayListWhileCompressionRuns) {
    // The window's progress handler processes messages, so a listing may start inside it.
    const std::string dir = ztest::scratch("nested");
    orvtest::writeFile(dir + "/small.sql", "small");
    T7zArchiver other;
    other.SZFileName = dir + "/small.7z";
    other.Files.AddString(dir + "/small.sql");
    ASSERT_EQ(other.Add(), 0);

    orvtest::writeFile(dir + "/t.sql", ztest::noise(1500000, 3) + std::string(1500000, 'x'));
    T7zArchiver a;
    a.SZFileName = dir + "/t.7z";
    a.LZMACompressStrength = TCompressStrength::FAST;
    a.Files.AddString(dir + "/t.sql");
    int listed = 0, nestedOk = 0;
    a.OnProgress = [&](T7zArchiver* self, const std::string&, int64_t, int64_t) {
        // Lists on calls 0, 4, 8, and so on, so the count is ceil(listed / 4): for example, listed
        // = 9 gives calls 0, 4 and 8, which is 3 = (9 + 3) / 4.
        if (listed++ % 4 != 0) return;
        // The archiver's own SZFileName is switched for the nested List and then restored; the
        // outer Add still completes t.7z.
        self->SZFileName = dir + "/small.7z";  // the same component lists another archive
        if (self->List() == 1) ++nestedOk;
        self->SZFileName = dir + "/t.7z";
    };
    ASSERT_EQ(a.Add(), 0);
    EXPECT_GT(nestedOk, 0);
    EXPECT_EQ(nestedOk, (listed + 3) / 4);
    T7zArchiver check;
    check.SZFileName = dir + "/t.7z";
    check.ExtrBaseDir = dir + "/out";
    EXPECT_EQ(check.Extract(false), 0);
    // With no AddRootDir the entry keeps its full path without the leading slash, so it extracts
    // under out followed by dir.
    EXPECT_EQ(orvtest::readFile(dir + "/out" + dir + "/t.sql").size(), 3000000u);
}
