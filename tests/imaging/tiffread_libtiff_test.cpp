// Our TIFF reader against libtiff on files made by tiffcp and fax2tiff from small seed images,
// pairwise over compression, strips / tiles, byte order, BigTIFF, fill order and planar layout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "tiff_harness_compare.h"

using namespace tiffharness;

namespace {

struct Kind {
    std::string Name;
    Seed Image;
};

// Built once; tests pick kinds by index (0 is bilevel; 0, 1, 4, 5 feed the multi-page file), so
// reordering changes those tests.
const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"bilevel", BilevelSeed(301, 203)},   {"grey8", GreySeed(157, 91, 8)},
        {"grey4", GreySeed(157, 91, 4)},      {"grey16", GreySeed(67, 45, 16)},
        {"palette", PaletteSeed(133, 77)},    {"rgb", RgbSeed(121, 83, 3)},
        {"rgba", RgbSeed(75, 53, 4)},         {"rgb16", RgbSeed(51, 37, 3, 16)},
        {"rgba16", RgbSeed(43, 29, 4, 16)},   {"palette4", PaletteSeed(61, 33, 4)},
        {"greyalpha", GreyAlphaSeed(59, 41)},
    };
    return kinds;
}

// The seed is written only if no file is at the path, so a seed already in the temp directory is
// reused as it is.
std::string SeedPath(const Kind& k) {
    std::string p = orvtest::tempDir() + "/seed_" + k.Name + ".tif";
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
        EXPECT_TRUE(WriteSeed(p, k.Image)) << p;
    }
    return p;
}

// Layout variants, chosen so that every pair of layout, byte order, BigTIFF, fill order and
// planar configuration meets at least once per compression.
struct Variant {
    std::string Name;
    std::vector<std::string> Args;
    bool Planar = false;
};

// Variants with "-p separate" are marked Planar so that seeds tiffcp cannot split are skipped.
const std::vector<Variant> kVariants = {
    {"strip_le", {"-r", "100000", "-L"}},
    {"strips_be", {"-r", "7", "-B"}},
    {"tiles_le_big", {"-t", "-w", "48", "-l", "32", "-L", "-8"}},
    {"strips_be_big_lsb", {"-r", "5", "-B", "-8", "-f", "lsb2msb"}},
    {"tiles_be_lsb", {"-t", "-w", "32", "-l", "16", "-B", "-f", "lsb2msb"}},
    {"strip_le_big_lsb_planar", {"-r", "100000", "-L", "-8", "-f", "lsb2msb", "-p", "separate"}, true},
    {"strips_le_planar", {"-r", "9", "-L", "-p", "separate"}, true},
    {"strips_be_planar_big", {"-r", "13", "-B", "-8", "-p", "separate"}, true},
};

const std::vector<std::string> kCompressions = {"none", "g3:1d", "g3:2d", "g3:1d:fill", "g4",
                                                "lzw",  "lzw:2", "zip",   "zip:2",      "packbits"};

// Fax codes apply only to the bilevel kind, and the ":2" forms only to non-bilevel kinds of 8 or
// more bits; grey4 with lzw:2 is left out, rgb16 with zip:2 kept, and the rest apply to every
// kind.
bool Applies(const Kind& k, const std::string& c) {
    bool bilevel = k.Name == "bilevel";
    if (c.rfind("g3", 0) == 0 || c == "g4") return bilevel;
    if (c.find(":2") != std::string::npos) return !bilevel && k.Image.Bps >= 8;
    return true;
}

// libtiff must give expectFrames frames that all decoded; our reader then reads each with native
// off and on, and must report the same frame count, a complete frame and no difference from
// libtiff.
void CheckFile(const std::string& path, size_t expectFrames) {
    std::vector<Frame> ref = ReadFrames(path);
    ASSERT_EQ(ref.size(), expectFrames) << "libtiff frames of " << path;
    std::vector<uint8_t> bytes = ReadBytes(path);
    for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_TRUE(ref[i].Ok) << "libtiff could not decode frame " << i;
        for (bool native : {false, true}) {
            auto ours = ReadOurs(bytes, int32_t(i), native);
            EXPECT_EQ(ours->Count, int32_t(expectFrames));
            EXPECT_FALSE(ours->Params.TIFF_FrameIncomplete) << "frame " << i;
            std::string diff = CompareFrame(ref[i], *ours);
            EXPECT_EQ(diff, "") << "frame " << i << (native ? " native" : "");
        }
    }
}

// The parameter is an index into Kinds() and a compression string.
class TiffcpFixtures : public ::testing::TestWithParam<std::tuple<size_t, std::string>> {};

TEST_P(TiffcpFixtures, DecodesLikeLibtiff) {
    ORV_REQUIRE_PEER("tiffcp");
    const Kind& kind = Kinds()[std::get<0>(GetParam())];
    const std::string comp = std::get<1>(GetParam());
    std::string seed = SeedPath(kind);
    bool multiSample = kind.Image.Spp > 1;
    for (const Variant& v : kVariants) {
        // tiffcp splits planes of 8-bit samples only.
        if (v.Planar && (!multiSample || kind.Image.Bps != 8)) continue;
        SCOPED_TRACE(kind.Name + " " + comp + " " + v.Name);
        // The path holds kind, compression and variant, so no two runs share a file.
        std::string out = orvtest::tempDir() + "/" + kind.Name + "_" + comp + "_" + v.Name + ".tif";
        std::vector<std::string> argv = {"tiffcp", "-c", comp};
        argv.insert(argv.end(), v.Args.begin(), v.Args.end());
        argv.push_back(seed);
        argv.push_back(out);
        auto r = orvtest::run(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        CheckFile(out, 1);
    }
}

// gtest names allow no ':', so bilevel with g3:1d:fill becomes "bilevel_g3_1d_fill".
std::string ParamName(const ::testing::TestParamInfo<TiffcpFixtures::ParamType>& info) {
    std::string c = std::get<1>(info.param);
    for (char& ch : c)
        if (ch == ':') ch = '_';
    return Kinds()[std::get<0>(info.param)].Name + "_" + c;
}

// One parameter for each kind and compression that Applies accepts.
std::vector<TiffcpFixtures::ParamType> Combinations() {
    std::vector<TiffcpFixtures::ParamType> out;
    for (size_t k = 0; k < Kinds().size(); ++k)
        for (const std::string& c : kCompressions)
            if (Applies(Kinds()[k], c)) out.emplace_back(k, c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(All, TiffcpFixtures, ::testing::ValuesIn(Combinations()), ParamName);

TEST(TiffcpMultiPage, EveryFrameAndTheFrameCount) {
    ORV_REQUIRE_PEER("tiffcp");
    // Four pages of different kinds and compressions in one file, in both byte orders.
    std::vector<std::string> parts;
    const char* comps[] = {"g4", "lzw", "zip", "packbits"};
    // Kinds 0, 1, 4 and 5 are bilevel (which g4 needs), grey8, palette and rgb.
    const size_t kinds[] = {0, 1, 4, 5};
    for (int i = 0; i < 4; ++i) {
        std::string p = orvtest::tempDir() + "/mp_part" + std::to_string(i) + ".tif";
        auto r = orvtest::run({"tiffcp", "-c", comps[i], SeedPath(Kinds()[kinds[i]]), p});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        parts.push_back(p);
    }
    for (const char* order : {"-L", "-B"}) {
        std::string out = orvtest::tempDir() + "/multipage" + order + ".tif";
        std::vector<std::string> argv = {"tiffcp", order};
        argv.insert(argv.end(), parts.begin(), parts.end());
        argv.push_back(out);
        auto r = orvtest::run(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        CheckFile(out, 4);
        std::vector<uint8_t> bytes = ReadBytes(out);
        TImgMemoryView view(bytes.data(), bytes.size());
        // TiffEnumImages on the bytes must count the same four frames.
        EXPECT_EQ(TiffEnumImages(view), 4);
        // A frame beyond the chain: the count, no pixels, no abort.
        auto beyond = ReadOurs(bytes, 5);
        EXPECT_EQ(beyond->Count, 4);
        EXPECT_FALSE(beyond->Abort);
        EXPECT_TRUE(beyond->Bitmap.IsEmpty());
    }
}

// fax2tiff turns raw fax data (here: the strip of a tiffcp Group 3 file) into TIFF/F files in its
// own encodings: 2-D EOL-aligned LSB-first by default, Group 4, 1-D, unaligned, MSB-first.
TEST(Fax2tiffFixtures, DecodeLikeLibtiff) {
    ORV_REQUIRE_PEER("tiffcp");
    ORV_REQUIRE_PEER("fax2tiff");
    const Kind& bilevel = Kinds()[0];
    std::string g3 = orvtest::tempDir() + "/fax_src.tif";
    // One strip of up to 100000 rows holds the whole 203-row page, so strip 0 is the complete raw
    // fax data.
    auto r = orvtest::run({"tiffcp", "-c", "g3:1d", "-r", "100000", SeedPath(bilevel), g3});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<uint8_t> raw = ReadRawStrip(g3, 0);
    ASSERT_FALSE(raw.empty());
    std::string rawPath = orvtest::tempDir() + "/fax_src.g3";
    orvtest::writeFile(rawPath, std::string(raw.begin(), raw.end()));
    const std::vector<std::vector<std::string>> outputs = {
        {}, {"-8"}, {"-5"}, {"-p"}, {"-m"}, {"-5", "-p", "-m"}, {"-z"}, {"-r", "16"}, {"-8", "-m", "-r", "50"}};
    int n = 0;
    for (const auto& opts : outputs) {
        std::string out = orvtest::tempDir() + "/fax_out" + std::to_string(n++) + ".tif";
        std::vector<std::string> argv = {"fax2tiff", "-M", "-X", std::to_string(bilevel.Image.Width), "-o", out};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back(rawPath);
        SCOPED_TRACE(out);
        auto fr = orvtest::run(argv);
        ASSERT_EQ(fr.exitCode, 0) << fr.err;
        // fax2tiff must not print "bad" to stderr even when its exit code is 0.
        EXPECT_EQ(fr.err.find("bad"), std::string::npos) << fr.err;
        CheckFile(out, 1);
        // The page itself is the seed (fax2tiff keeps white as 0).
        auto ours = ReadOurs(ReadBytes(out), 0);
        ASSERT_EQ(ours->Bitmap.Height(), int32_t(bilevel.Image.Height));
        // 301 pixels need 38 bytes a row, and the last byte holds 5 pixels, so only its top five
        // bits (0xF8) are compared; our bytes are inverted before the comparison.
        size_t row = (bilevel.Image.Width + 7) / 8;
        for (uint32_t y = 0; y < bilevel.Image.Height; ++y)
            for (size_t i = 0; i < row; ++i)
                ASSERT_EQ(uint8_t(~ours->Bitmap.Scanline(int32_t(y))[i]) & (i + 1 == row ? 0xF8 : 0xFF),
                          bilevel.Image.Samples[y * row + i] & (i + 1 == row ? 0xF8 : 0xFF))
                    << "row " << y;
    }
}

}  // namespace
