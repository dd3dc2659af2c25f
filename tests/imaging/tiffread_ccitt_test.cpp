// CCITT frames of either photometric kind: our bitmap equals libtiff's reading of the same file,
// Compression 2 included (BlackIsZero modified-Huffman pages are inverted like Group 3 and 4).
#include <gtest/gtest.h>

#include "imaging/tiffccitt.h"
#include "tests/support/testenv.h"
#include "tiff_harness_compare.h"

using namespace tiffharness;

namespace {

// Encodes the seed's packed rows of ceil(Width / 8) bytes. Compression 2 codes each row on its
// own; otherwise every row goes through one Group 4 encoder state, which carries the previous row
// as reference. A last call with an empty row and width 0 closes the Group 4 stream.
std::vector<uint8_t> Encode(const Seed& s, uint16_t compression) {
    TImgMemoryStream out;
    TCcittEncoderState state;
    bool abort = false;
    const size_t row = (s.Width + 7) / 8;
    for (uint32_t y = 0; y < s.Height; ++y) {
        std::span<const uint8_t> r(&s.Samples[y * row], row);
        if (compression == 2) CcittEncodeMHBuffer(r, s.Width, out, abort, TFillOrder::MsbFirst);
        else CcittEncodeG4(r, s.Width, out, state, abort, TFillOrder::MsbFirst);
    }
    if (compression == 4) CcittEncodeG4({}, 0, out, state, abort, TFillOrder::MsbFirst);
    // A set abort flag means the encoder gave up, and the strip would then not be the whole page.
    EXPECT_FALSE(abort);
    return out.Bytes;
}

// A width of 211 (26 full bytes and 3 bits) leaves the last byte of each row partly used, and all
// four compression and photometric pairs are checked.
TEST(TiffCcitt, BothPhotometricKindsLikeLibtiff) {
    const Seed s = BilevelSeed(211, 97);
    for (uint16_t compression : {uint16_t(2), uint16_t(4)})
        for (uint16_t photometric : {uint16_t(0), uint16_t(1)}) {
            SCOPED_TRACE("compression " + std::to_string(compression) + " photometric " + std::to_string(photometric));
            std::string path = orvtest::tempDir() + "/ccitt_" + std::to_string(compression) + "_" +
                               std::to_string(photometric) + ".tif";
            // T4Options 0: the strip holds exactly what Encode produced.
            ASSERT_TRUE(WriteRawStrip(path, s.Width, s.Height, compression, 0, photometric, Encode(s, compression)));
            std::vector<Frame> ref = ReadFrames(path);
            ASSERT_EQ(ref.size(), 1u);
            ASSERT_TRUE(ref[0].Ok);
            auto ours = ReadOurs(ReadBytes(path), 0);
            EXPECT_EQ(CompareFrame(ref[0], *ours), "");
            EXPECT_FALSE(ours->Params.TIFF_FrameIncomplete);
            // WhiteIsZero keeps the coded white as 1 bits; BlackIsZero shows the coded black as white.
            const size_t row = (s.Width + 7) / 8;
            // Only the first 8 pixels of row 0 are checked here, against the seed's bits rather
            // than libtiff's reading.
            uint8_t first = ours->Bitmap.Scanline(0)[0];
            uint8_t coded = s.Samples[0];
            EXPECT_EQ(first, photometric == 0 ? uint8_t(~coded) : coded);
            (void)row;
        }
}

TEST(TiffCcitt, TruncatedGroup4StripIsIncomplete) {
    const Seed s = BilevelSeed(211, 97);
    std::vector<uint8_t> g4 = Encode(s, 4);
    // Keeping the first third of the Group 4 bytes drops the later rows; row 0 stays decodable.
    g4.resize(g4.size() / 3);
    std::string path = orvtest::tempDir() + "/ccitt_cut.tif";
    ASSERT_TRUE(WriteRawStrip(path, s.Width, s.Height, 4, 0, 0, g4));
    auto ours = ReadOurs(ReadBytes(path), 0);
    EXPECT_FALSE(ours->Abort);  // the rows that were there are kept
    EXPECT_TRUE(ours->Params.TIFF_FrameIncomplete);
    // The file is WhiteIsZero, so the decoded first byte is the inverse of the coded one, as in
    // the complete case.
    EXPECT_EQ(ours->Bitmap.Scanline(0)[0], uint8_t(~s.Samples[0]));
}

}  // namespace
