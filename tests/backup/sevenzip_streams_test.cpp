// The component's streams alone: true sizes (the library seeks to the end when it opens an
// archive), reads across volumes, read errors as errors, and volume writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "backup/Archiver7z.h"
#include "backup/sevenzip_io.h"
#include "tests/backup/sevenzip_test_util.h"

using namespace sevenzip;

namespace {

std::string readAt(TMyStreamReader& r, uint64_t pos, uint32_t n, HRESULT& hr) {
    uint64_t np = 0;
    EXPECT_EQ(r.Seek(static_cast<int64_t>(pos), 0, &np), 0);
    std::string buf(n, '\0');
    uint32_t got = 12345;
    hr = r.Read(buf.data(), n, &got);
    buf.resize(got);
    return buf;
}

}  // namespace

TEST(SevenZipStreams, ReaderAnswersTheTrueSizeAndReadsAcrossVolumes) {
    const std::string dir = ztest::scratch("streams");
    const std::string a = ztest::noise(1000, 1), b = ztest::noise(700, 2), c = ztest::noise(300, 3);
    orvtest::writeFile(dir + "/s.7z.001", a);
    orvtest::writeFile(dir + "/s.7z.002", b);
    orvtest::writeFile(dir + "/s.7z.003", c);
    orvtest::writeFile(dir + "/single.7z", a);
    T7zArchiver owner;

    ComPtr<TMyStreamReader> single(new TMyStreamReader(&owner.Host(), dir + "/single.7z", true));
    uint64_t end = 0, size = 0;
    ASSERT_EQ(single->Seek(0, 2, &end), 0);
    EXPECT_EQ(end, 1000u);
    ASSERT_EQ(single->GetSize(&size), 0);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(single->Seek(-10, 2, &end), 0);
    EXPECT_EQ(end, 990u);
    EXPECT_NE(single->Seek(-2000, 1, &end), 0);  // before the start

    ComPtr<TMyStreamReader> set(new TMyStreamReader(&owner.Host(), dir + "/s.7z.001", true));
    ASSERT_EQ(set->Seek(0, 2, &end), 0);
    EXPECT_EQ(end, 2000u);
    EXPECT_TRUE(set->multivolume());
    HRESULT hr;
    EXPECT_EQ(readAt(*set, 900, 900, hr), a.substr(900) + b + c.substr(0, 100));
    EXPECT_EQ(hr, 0);
    EXPECT_EQ(readAt(*set, 1950, 100, hr), c.substr(250));  // short at the end, no error
    EXPECT_EQ(hr, 0);
    EXPECT_EQ(readAt(*set, 2000, 10, hr), "");
    EXPECT_EQ(hr, 0);

    // A volume that went away after the set was found is asked for; refusing fails the read.
    std::vector<std::string> asked;
    bool give = true;
    owner.OnOpenVolume = [&](std::string& name, bool, bool& cancel) {
        asked.push_back(name);
        if (give) name = dir + "/elsewhere.002";
        else cancel = true;
    };
    for (bool g : {true, false}) {
        SCOPED_TRACE(g ? "given" : "refused");
        give = g;
        asked.clear();
        orvtest::writeFile(dir + "/s.7z.002", b);
        ComPtr<TMyStreamReader> moved(new TMyStreamReader(&owner.Host(), dir + "/s.7z.001", true));
        ::rename((dir + "/s.7z.002").c_str(), (dir + "/elsewhere.002").c_str());
        std::string got = readAt(*moved, 1000, 100, hr);
        EXPECT_EQ(asked, std::vector<std::string>{dir + "/s.7z.002"});
        if (g) {
            EXPECT_EQ(hr, 0);
            EXPECT_EQ(got, b.substr(0, 100));
        } else {
            EXPECT_NE(hr, 0);
        }
    }
}

TEST(SevenZipStreams, ReadErrorsAreErrorsNotEmptyReads) {
    // A directory opened as a file to pack: the reader refuses it; reads of a closed stream fail.
    const std::string dir = ztest::scratch("readerr");
    ComPtr<TMyStreamReader> r(new TMyStreamReader(nullptr, dir, false));
    EXPECT_FALSE(r->isOpen());
    char buf[16];
    uint32_t got = 99;
    EXPECT_NE(r->Read(buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 0u);
    uint64_t size = 0;
    EXPECT_NE(r->GetSize(&size), 0);
    // An empty file has size 0, answered as such.
    orvtest::writeFile(dir + "/empty", "");
    ComPtr<TMyStreamReader> e(new TMyStreamReader(nullptr, dir + "/empty", false));
    EXPECT_EQ(e->GetSize(&size), 0);
    EXPECT_EQ(size, 0u);
}

TEST(SevenZipStreams, WriterSplitsIntoVolumesAndKeepsFailing) {
    const std::string dir = ztest::scratch("writer");
    std::atomic<int32_t> lastError{0};
    const std::string data = ztest::noise(250, 4);
    {
        ComPtr<TMyStreamWriter> w(new TMyStreamWriter(&lastError, dir + "/w.7z", 0, 0x20, 100, false));
        uint32_t done = 0;
        ASSERT_EQ(w->Write(data.data(), 150, &done), 0);
        EXPECT_EQ(done, 150u);
        ASSERT_EQ(w->Write(data.data() + 150, 50, &done), 0);  // ends on a volume boundary
        uint64_t pos = 0;
        ASSERT_EQ(w->Seek(10, 0, &pos), 0);  // back into the first volume
        ASSERT_EQ(w->Write("XY", 2, &done), 0);
        EXPECT_EQ(w->VolumeNames(), (std::vector<std::string>{dir + "/w.7z.001", dir + "/w.7z.002", dir + "/w.7z.003"}));
    }
    std::string expect = data.substr(0, 200);
    expect[10] = 'X';
    expect[11] = 'Y';
    EXPECT_EQ(orvtest::readFile(dir + "/w.7z.001"), expect.substr(0, 100));
    EXPECT_EQ(orvtest::readFile(dir + "/w.7z.002"), expect.substr(100, 100));
    EXPECT_EQ(orvtest::readFile(dir + "/w.7z.003"), "");
    EXPECT_EQ(lastError, 0);

    // A full disk: the write fails, and so does every later one; the error reaches the creator.
    {
        ComPtr<TMyStreamWriter> w(new TMyStreamWriter(&lastError, "/dev/full", 0, 0x20, 0, false));
        uint32_t done = 7;
        EXPECT_NE(w->Write(data.data(), 100, &done), 0);
        EXPECT_EQ(done, 0u);
        EXPECT_NE(w->Write(data.data(), 1, &done), 0);
    }
    EXPECT_EQ(lastError, ENOSPC);
    EXPECT_THROW(TMyStreamWriter(&lastError, dir + "/missing/x.7z", 0, 0x20, 0, false), E7zAbort);
    EXPECT_EQ(lastError, ENOENT);
}
