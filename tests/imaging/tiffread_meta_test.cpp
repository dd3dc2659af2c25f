// Metadata of a frame: descriptive tags set with tiffset and read back as tiffinfo prints them;
// EXIF, GPS and interoperability directories built by hand, checked against what tiffdump prints
// of them; the blocks kept as stored, and blocks that point past the file ignored.
#include <gtest/gtest.h>

#include <regex>

#include "platform/image/imgsettings.h"
#include "tests/support/testenv.h"
#include "tiff_harness_builder.h"
#include "tiff_harness_compare.h"

using namespace tiffharness;

namespace {

// Joins a file name onto the test temp directory; the fixed name means every run overwrites the
// same file.
std::string Temp(const std::string& name) { return orvtest::tempDir() + "/" + name; }

// The value tiffinfo prints after "  <label>: ".
std::string InfoValue(const std::string& info, const std::string& label) {
    std::smatch m;
    if (std::regex_search(info, m, std::regex("\\n\\s*" + label + ": ([^\\n]*)"))) return m[1];
    return "<none>";
}

TEST(TiffMetadata, DescriptiveTagsAsTiffinfoPrintsThem) {
    ORV_REQUIRE_PEER("tiffset");
    ORV_REQUIRE_PEER("tiffinfo");
    std::string path = Temp("meta_tiffset.tif");
    // A 20 x 10 8-bit grey seed; tiffset then edits this file in place, one tag per call.
    ASSERT_TRUE(WriteSeed(path, GreySeed(20, 10, 8)));
    const std::vector<std::pair<std::string, std::string>> set = {
        {"271", "Scanner Maker"}, {"272", "Model 9"},   {"305", "Scan Station 2.1"}, {"306", "2024:02:29 13:45:00"},
        {"315", "Nurse Ward 3"},  {"33432", "(c) Hospital"}, {"270", "Referral letter"}, {"269", "HN 12345"},
        {"285", "page one"},      {"296", "3"},          {"282", "118.11"},           {"283", "47.5"},
    };
    for (const auto& [tag, value] : set) {
        // Each call rewrites the same file, so a later tag sees the earlier ones already stored; a
        // failure reports which tag and tiffset's error text.
        auto r = orvtest::run({"tiffset", "-s", tag, value, path});
        ASSERT_EQ(r.exitCode, 0) << tag << ": " << r.err;
    }
    auto info = orvtest::run({"tiffinfo", path});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    // Our reader runs on the file as tiffset left it, and each field below must equal the text
    // tiffinfo printed, so both readers have to agree on every tag.
    auto o = ReadOurs(ReadBytes(path), 0);
    ASSERT_FALSE(o->Abort);
    const TImageParams& p = o->Params;
    EXPECT_EQ(p.EXIF_Make, InfoValue(info.out, "Make"));
    EXPECT_EQ(p.EXIF_Model, InfoValue(info.out, "Model"));
    EXPECT_EQ(p.EXIF_Software, InfoValue(info.out, "Software"));
    EXPECT_EQ(p.EXIF_DateTime, InfoValue(info.out, "DateTime"));
    EXPECT_EQ(p.EXIF_Artist, InfoValue(info.out, "Artist"));
    EXPECT_EQ(p.EXIF_Copyright, InfoValue(info.out, "Copyright"));
    EXPECT_EQ(p.EXIF_ImageDescription, InfoValue(info.out, "ImageDescription"));
    EXPECT_EQ(p.TIFF_DocumentName, InfoValue(info.out, "DocumentName"));
    EXPECT_EQ(p.TIFF_PageName, InfoValue(info.out, "PageName"));
    // "Resolution: 118.11, 47.5 pixels/cm": our values are per inch.
    std::smatch m;
    std::string res = InfoValue(info.out, "Resolution");
    ASSERT_TRUE(std::regex_match(res, m, std::regex("([0-9.]+), ([0-9.]+) pixels/cm"))) << res;
    // Centimetre values are scaled by 2.54: 118.11 pixels/cm gives 299.9994 per inch, within the
    // 1e-3 tolerance.
    EXPECT_NEAR(p.EXIF_XResolution, std::stod(m[1]) * 2.54, 1e-3);
    EXPECT_NEAR(p.EXIF_YResolution, std::stod(m[2]) * 2.54, 1e-3);
    // The integer DPI is the rounded per-inch value: 299.9994 rounds to 300, and 47.5 x 2.54 =
    // 120.65 rounds to 121.
    EXPECT_EQ(p.DpiX, 300);
    EXPECT_EQ(p.DpiY, 121);
    // The stored unit (3, centimetres, as the pixels/cm text above shows) is kept as read,
    // although the resolutions are reported per inch.
    EXPECT_EQ(p.EXIF_ResolutionUnit, 3);
}

// A frame with EXIF, GPS and interoperability directories and metadata blocks.
struct MetaFile {
    // The finished file after pointer patching; the three offsets let tiffdump -o print each
    // sub-directory on its own.
    std::vector<uint8_t> Bytes;
    // Zero until BuildMetaFile copies them from the first layout pass.
    uint64_t Exif = 0, Gps = 0, Interop = 0;
};

// Builds the file in two passes: the first Build assigns each directory an Offset, the pointer
// tags are then given those offsets through RawField, and the second Build writes the final bytes.
// The patched pointers are right only if the second pass lays the directories out at the same
// offsets. le picks the byte order; makerNotePastEnd points the maker note far beyond the file.
MetaFile BuildMetaFile(bool le, bool makerNotePastEnd) {
    TiffBuilder b(le);
    // Four pixel bytes for the 2 x 2 8-bit grey frame.
    uint64_t at = b.Blob({1, 2, 3, 4});
    auto& main = b.NewIfd();
    b.Image(main, 2, 2, 8, 1, 1, 1, at, 4);
    // Adds an entry whose count is exactly the string length and whose data are the bytes as
    // given, with no terminator added as Ascii does; embedded NULs survive because callers build
    // the std::string with an explicit length.
    auto bytes = [&](TiffBuilder::Ifd& d, uint16_t tag, uint16_t type, const std::string& s) {
        TiffBuilder::Entry e;
        e.Tag = tag;
        e.Type = type;
        e.Count = s.size();
        e.Data.assign(s.begin(), s.end());
        d.Entries.push_back(e);
    };
    b.Ascii(main, 271, "Cam Maker");
    // Stored as a byte block; it is only handed back when GetMetaData is set, as the end of the
    // first test checks.
    bytes(main, 700, 1, "<x:xmpmeta>ward 7</x:xmpmeta>");
    // The explicit length 9 keeps every byte, including the NUL; the GetMetaData read later
    // expects exactly 9 bytes back.
    bytes(main, 33723, 7, std::string("\x1c\x02\x05\x00\x04" "Scan", 9));
    // The length 20 keeps the NUL and the two bytes after it, which are compared byte for byte
    // later.
    bytes(main, 34675, 7, std::string("ICC-profile-bytes\0\x01\x02", 20));
    bytes(main, 32932, 1, "annotation");
    // Pointer tags start as 0 and are filled in after the first Build, once the EXIF and GPS
    // directories have offsets.
    b.Long(main, 34665, {0});
    b.Long(main, 34853, {0});
    // Ending the chain here keeps the EXIF, GPS and interoperability directories out of the frame
    // chain; they are reached only through the pointer tags.
    main.Next = 0;
    auto& exif = b.NewIfd();
    // 1/125 gives an exposure time of 0.008; the next line gives an f-number of 28/10 = 2.8.
    b.Rational(exif, 33434, 1, 125);
    b.Rational(exif, 33437, 28, 10);
    // Two ISO values, checked later against tiffdump's text "200 400".
    b.Short(exif, 34855, {200, 400});
    b.Ascii(exif, 36867, "2023:11:05 08:30:00");
    b.Put(exif, 37379, 10, {});  // placeholder replaced below (signed rational)
    exif.Entries.back().Count = 1;
    exif.Entries.back().Data = le ? std::vector<uint8_t>{0xF6, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0}
                                  : std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xF6, 0, 0, 0, 4};  // -10/4
    // An 8-byte character-code field followed by the text; the reader splits them into
    // EXIF_UserCommentCode and EXIF_UserComment ("Word").
    bytes(exif, 37510, 7, std::string("ASCII\0\0\0Word", 12));
    bytes(exif, 37500, 7, std::string("MAKERNOTE-0123456789", 20));
    // RawField overrides the stored offset of the 20 bytes, so the maker note points about 2 GB
    // past a file of a few hundred bytes.
    if (makerNotePastEnd) exif.Entries.back().RawField = 0x7FFFFF00;
    b.Long(exif, 40962, {4000});
    // The interoperability pointer, patched after the first Build like the two in the main
    // directory.
    b.Long(exif, 40965, {0});
    exif.Next = 0;
    auto& gps = b.NewIfd();
    b.Put(gps, 0, 1, {2, 3, 0, 0});
    b.Ascii(gps, 1, "N");
    gps.Entries.push_back({});
    gps.Entries.back().Tag = 2;
    gps.Entries.back().Type = 5;
    gps.Entries.back().Count = 3;
    // Three rationals 13/1, 45/1 and 3030/100 (degrees, minutes, seconds = 30.3), each 32-bit
    // value written low byte first for little-endian and high byte first otherwise.
    for (auto [n, d] : std::vector<std::pair<uint32_t, uint32_t>>{{13, 1}, {45, 1}, {3030, 100}})
        for (uint32_t v : {n, d})
            for (int i = 0; i < 4; ++i) gps.Entries.back().Data.push_back(uint8_t(le ? v >> (8 * i) : v >> (8 * (3 - i))));
    b.Ascii(gps, 21, "");  // placeholder: replaced by "E" below
    // Replaces the data with "E" plus its terminator, and the count with 2 to match.
    gps.Entries.back().Data = {'E', 0};
    gps.Entries.back().Count = 2;
    // An altitude of 1234/10 = 123.4.
    b.Rational(gps, 6, 1234, 10);
    // The altitude reference is one byte of value 1; the reader reports it as the text "1".
    b.Put(gps, 5, 1, {1});
    b.Ascii(gps, 29, "2024:01:02");
    gps.Next = 0;
    auto& interop = b.NewIfd();
    b.Ascii(interop, 1, "R98");
    // Stored as undefined bytes with no terminator, so the reader must take exactly the four
    // counted bytes.
    bytes(interop, 2, 7, "0100");
    interop.Next = 0;
    // First pass: only needed to assign each directory's Offset.
    b.Build();
    MetaFile f;
    f.Exif = b.Ifds[1].Offset;
    f.Gps = b.Ifds[2].Offset;
    f.Interop = b.Ifds[3].Offset;
    // Points the main directory's EXIF and GPS tags at the offsets from the first pass.
    for (auto& e : b.Ifds[0].Entries) {
        if (e.Tag == 34665) e.RawField = f.Exif;
        if (e.Tag == 34853) e.RawField = f.Gps;
    }
    for (auto& e : b.Ifds[1].Entries)
        if (e.Tag == 40965) e.RawField = f.Interop;
    // Second pass: the final bytes with every pointer filled in.
    f.Bytes = b.Build();
    return f;
}

// The value tiffdump prints for a tag of the directory at offset: "<tag> (0x..) TYPE (n) count<values>".
std::string DumpValue(const std::string& dump, uint16_t tag) {
    std::smatch m;
    if (std::regex_search(dump, m, std::regex("(^|\\n)\\S*\\s*\\(" + std::to_string(tag) + "\\)[^<]*<([^>]*)>")))
        return m[2];
    if (std::regex_search(dump, m, std::regex("(^|\\n)" + std::to_string(tag) + " \\(0x[0-9a-f]+\\)[^<]*<([^>]*)>")))
        return m[2];
    return "<none>";
}

TEST(TiffMetadata, ExifGpsAndInteropAsTiffdumpPrintsThem) {
    ORV_REQUIRE_PEER("tiffdump");
    // Every check runs once per byte order; the temp file is overwritten on each pass.
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "LE" : "BE");
        MetaFile f = BuildMetaFile(le, false);
        std::string path = Temp("meta_exif.tif");
        orvtest::writeFile(path, std::string(f.Bytes.begin(), f.Bytes.end()));
        auto exif = orvtest::run({"tiffdump", "-o", std::to_string(f.Exif), path});
        auto gps = orvtest::run({"tiffdump", "-o", std::to_string(f.Gps), path});
        auto interop = orvtest::run({"tiffdump", "-o", std::to_string(f.Interop), path});
        ASSERT_EQ(exif.exitCode, 0) << exif.err;
        auto o = ReadOurs(f.Bytes, 0);
        ASSERT_FALSE(o->Abort);
        const TImageParams& p = o->Params;
        EXPECT_TRUE(p.EXIF_HasEXIFData);
        // Rationals are compared as tiffdump prints them, within 1e-6.
        EXPECT_NEAR(p.EXIF_ExposureTime, std::stod(DumpValue(exif.out, 33434)), 1e-6);
        EXPECT_NEAR(p.EXIF_FNumber, std::stod(DumpValue(exif.out, 33437)), 1e-6);
        EXPECT_NEAR(p.EXIF_BrightnessValue, std::stod(DumpValue(exif.out, 37379)), 1e-6);
        EXPECT_EQ(std::to_string(p.EXIF_ISOSpeedRatings[0]) + " " + std::to_string(p.EXIF_ISOSpeedRatings[1]),
                  DumpValue(exif.out, 34855));
        EXPECT_EQ(std::to_string(p.EXIF_ExifImageWidth), DumpValue(exif.out, 40962));
        // The first 19 characters are the "YYYY:MM:DD HH:MM:SS" date, so anything the dump adds
        // after it is ignored.
        EXPECT_EQ(p.EXIF_DateTimeOriginal, DumpValue(exif.out, 36867).substr(0, 19));
        // The explicit length keeps the three NULs of the 8-byte code.
        EXPECT_EQ(p.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
        EXPECT_EQ(p.EXIF_UserComment, u"Word");
        EXPECT_EQ(std::string(p.EXIF_MakerNote.begin(), p.EXIF_MakerNote.end()), "MAKERNOTE-0123456789");
        // The maker note's byte order follows the file's header.
        EXPECT_EQ(p.EXIF_MakerNoteLittleEndian, le);
        // Defaults of tags the directory lacks.
        EXPECT_EQ(p.EXIF_Flash, -1);
        EXPECT_EQ(p.EXIF_ExposureBiasValue, -1000);
        EXPECT_EQ(p.EXIF_CompressedBitsPerPixel, 0);
        // GPS.
        EXPECT_EQ(p.EXIF_GPSVersionID, "2.3.0.0");
        // Also confirms the version bytes reached the file as built.
        EXPECT_EQ(DumpValue(gps.out, 0), "0x2 0x3 00 00");
        EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
        // tiffdump prints the three rationals separated by spaces; they are read back as degrees,
        // minutes and seconds.
        std::istringstream lat(DumpValue(gps.out, 2));
        double d, mi, se;
        lat >> d >> mi >> se;
        EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, d);
        EXPECT_EQ(p.EXIF_GPSLatitudeMinutes, mi);
        EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds, se, 1e-6);
        EXPECT_EQ(p.EXIF_GPSDestLongitudeRef, "E");
        // No tag in the GPS directory gives this reference, so it stays empty.
        EXPECT_EQ(p.EXIF_GPSDestLatitudeRef, "");
        EXPECT_NEAR(p.EXIF_GPSAltitude, std::stod(DumpValue(gps.out, 6)), 1e-6);
        EXPECT_EQ(p.EXIF_GPSAltitudeRef, "1");
        EXPECT_EQ(p.EXIF_GPSDateStamp, "2024:01:02");
        // Interoperability.
        EXPECT_EQ(p.EXIF_InteropIndex, "R98");
        EXPECT_EQ(p.EXIF_InteropVersion, "0100");
        // Blocks kept as stored; IPTC and XMP only when asked for.
        EXPECT_EQ(std::string(p.InputICCProfile.begin(), p.InputICCProfile.end()),
                  std::string("ICC-profile-bytes\0\x01\x02", 20));
        EXPECT_EQ(std::string(p.ImagingAnnot.begin(), p.ImagingAnnot.end()), "annotation");
        // A default read does not fill IPTC or XMP; the read below asks for them.
        EXPECT_TRUE(p.IPTC_Info.empty());
        EXPECT_TRUE(p.XMP_Info.empty());
        // A second read calls ReadTiffImage directly so that GetMetaData is set on the parameters
        // before the call.
        auto withMeta = std::make_unique<OurFrame>();
        withMeta->Params.GetMetaData = true;
        TProgressRec pr;
        pr.Aborting = &withMeta->Abort;
        TImgMemoryView v(f.Bytes.data(), f.Bytes.size());
        ReadTiffImage(&withMeta->Bitmap, v, withMeta->Count, withMeta->Params, pr, withMeta->Mask);
        EXPECT_EQ(withMeta->Params.XMP_Info, "<x:xmpmeta>ward 7</x:xmpmeta>");
        // The IPTC block comes back with all 9 stored bytes.
        EXPECT_EQ(withMeta->Params.IPTC_Info.size(), 9u);
    }
}

TEST(TiffMetadata, BlocksPastTheFileAndHandlingRules) {
    // A maker note pointing past the end of the file is ignored; the frame reads as before.
    MetaFile f = BuildMetaFile(true, true);
    auto o = ReadOurs(f.Bytes, 0);
    ASSERT_FALSE(o->Abort);
    // The pointer past the end is dropped, while the other EXIF fields and the pixels are still
    // read.
    EXPECT_TRUE(o->Params.EXIF_MakerNote.empty());
    EXPECT_EQ(o->Params.EXIF_UserComment, u"Word");
    // In the 24-bit row, byte 3 is the first channel of the second pixel of row 1, the stored
    // value 4.
    EXPECT_EQ(o->Bitmap.Scanline(1)[3], 4);
    // Told to discard maker notes: nothing is kept.
    TImgGlobalSettings& g = ImgGlobalSettings();
    // The setting is global, so the old value is saved and restored; only EXPECT comes between, so
    // the restore always runs.
    const TImgEXIFMakerNotesHandling was = g.EXIFMakerNotesHandling;
    g.EXIFMakerNotesHandling = mhDiscard;
    // Read from the big-endian file this time.
    EXPECT_TRUE(ReadOurs(BuildMetaFile(false, false).Bytes, 0)->Params.EXIF_MakerNote.empty());
    g.EXIFMakerNotesHandling = was;
    // Without EXIF and GPS directories: the defaults, and GPS values left as they were.
    TiffBuilder b(true);
    uint64_t at = b.Blob({1, 2, 3, 4});
    b.Image(b.NewIfd(), 2, 2, 8, 1, 1, 1, at, 4);
    auto plain = std::make_unique<OurFrame>();
    // Set before the read; with no GPS directory the reader leaves GPS fields as they were.
    plain->Params.EXIF_GPSLatitudeRef = "kept";
    TProgressRec pr;
    pr.Aborting = &plain->Abort;
    std::vector<uint8_t> file = b.Build();
    TImgMemoryView v(file.data(), file.size());
    ReadTiffImage(&plain->Bitmap, v, plain->Count, plain->Params, pr, plain->Mask);
    const TImageParams& p = plain->Params;
    EXPECT_FALSE(p.EXIF_HasEXIFData);
    EXPECT_EQ(p.EXIF_GPSLatitudeRef, "kept");
    EXPECT_EQ(p.EXIF_ExposureTime, -1);
    // Rational tags take -1 or -1000 when absent, as for the exposure time and aperture here, and
    // integer tags take 0.
    EXPECT_EQ(p.EXIF_MaxApertureValue, -1000);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 0);
    EXPECT_EQ(p.EXIF_ExifImageHeight, 0);
    // With no EXIF directory the comment code defaults to "UNICODE" padded with a NUL to 8 bytes.
    EXPECT_EQ(p.EXIF_UserCommentCode, std::string("UNICODE\0", 8));
    EXPECT_TRUE(p.EXIF_UserComment.empty());
    // GPS version text and back.
    EXPECT_EQ(GpsVersionToText({}), "2.2.0.0");
    // Missing parts are padded with zeros to four bytes, and parts past the fourth are dropped.
    EXPECT_EQ(TextToGpsVersion("2.3"), (std::vector<uint8_t>{2, 3, 0, 0}));
    EXPECT_EQ(TextToGpsVersion("1.2.3.4.5"), (std::vector<uint8_t>{1, 2, 3, 4}));
}

}  // namespace
