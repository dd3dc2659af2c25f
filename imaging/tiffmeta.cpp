// TIFF metadata: the blocks kept as stored (IPTC, XMP, Photoshop, annotations, ICC), the
// descriptive tags of the frame, and the EXIF, GPS and interoperability values. Nothing here
// fails a read: a missing tag or directory gives its default, a block past the file is ignored.
#include <algorithm>
#include <cmath>

#include "imaging/tiffread.h"
#include "platform/image/imgsettings.h"

namespace {

// Reads one value of the tag and clamps it to the int32 range, so a LONG stored as 0xFFFFFFFF
// (4294967295 once read) becomes INT32_MAX instead of wrapping to -1. The default is returned only
// when the tag is absent; an index past the tag's count gives 0.
int32_t Int(const TImgTIFFIFDReader& d, uint16_t tag, int64_t idx, int64_t def) {
    return static_cast<int32_t>(std::clamp<int64_t>(d.ReadInteger(tag, idx, def), INT32_MIN, INT32_MAX));
}

// 8-bit text to UTF-16, one code unit per byte.
std::u16string Widen(const uint8_t* p, size_t n) {
    std::u16string s;
    // The output has exactly one unit per input byte, so n is its final length. Bytes 128..255
    // become U+0080..U+00FF, and zero bytes are kept.
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(p[i]));
    return s;
}

}  // namespace

std::string GpsVersionToText(const std::vector<uint8_t>& Bytes) {
    const std::vector<uint8_t> v = Bytes.empty() ? std::vector<uint8_t>{2, 2, 0, 0} : Bytes;
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += '.';
        s += std::to_string(v[i]);
    }
    return s;
}

// The inverse of GpsVersionToText. It splits at dots and reads only the digits of each piece, so
// "1.300.x" gives {1,255,0,0} and "2.3" gives {2,3,0,0}. The result is always cut or padded to
// four bytes, and an empty text gives {0,0,0,0}.
std::vector<uint8_t> TextToGpsVersion(const std::string& Text) {
    std::vector<uint8_t> out;
    size_t start = 0;
    // The <= lets an empty last piece through, so "2." yields {2,0} before the padding.
    while (start <= Text.size()) {
        size_t dot = Text.find('.', start);
        std::string piece = Text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        int v = 0;
        for (char ch : piece)
            if (ch >= '0' && ch <= '9') v = std::min(v * 10 + (ch - '0'), 255);
        out.push_back(static_cast<uint8_t>(v));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    out.resize(4, 0);
    return out;
}

// Copies raw blocks of the main directory into the params. IPTC and XMP are read only when
// metadata is asked for. The Photoshop blocks are always overwritten, and are empty when their tag
// is absent. Annotations, the pack's annotation block and the ICC profile are assigned only when
// their tag exists, so otherwise the earlier values stay.
void TTIFFReaderContext::ReadMetadataBlocks() {
    const TImgTIFFIFDReader& m = *MainIFD;
    TImageParams& p = *RefParams;
    if (p.GetMetaData) {
        p.IPTC_Info = m.ReadBlock(33723);
        p.XMP_Info.clear();
        int32_t t = m.FindTAG(700);
        // XMP is taken only from an entry of type 1 or 7 with a positive count; any other entry
        // leaves XMP_Info empty.
        if (t >= 0 && m.GetDataNum(t) > 0 && (m.GetDataType(t) == 1 || m.GetDataType(t) == 7)) {
            std::vector<uint8_t> x = m.ReadBlock(700);
            p.XMP_Info.assign(x.begin(), x.end());
        }
    }
    p.TIFF_PhotoshopImageResources = m.ReadBlock(34377);
    p.TIFF_PhotoshopImageSourceData = m.ReadBlock(37724);
    if (m.FindTAG(32932) >= 0) p.ImagingAnnot = m.ReadBlock(32932);
    // The tag number of the pack's own annotation block comes from the global settings, not from a
    // fixed constant.
    const uint16_t objects = ImgGlobalSettings().ObjectsTIFFTag;
    if (m.FindTAG(objects) >= 0) p.PackAnnot = m.ReadBlock(objects);
    if (m.FindTAG(34675) >= 0) p.InputICCProfile = m.ReadBlock(34675);
}

// Must run after HandBackParams, which sets TIFF_ImageDescription, and after ReadTags, which sets
// Orientation and Software. It then fills the EXIF directory's fields from tables, the user
// comment, the maker note, the GPS values and the interop values. Each absent tag gives the
// default shown next to it.
void TTIFFReaderContext::ReadExifValues() {
    const TImgTIFFIFDReader& m = *MainIFD;
    const TImgTIFFIFDReader& e = *ExifIFD;
    TImageParams& p = *RefParams;

    // Descriptive values of the frame.
    p.EXIF_ImageDescription = p.TIFF_ImageDescription;
    p.EXIF_Make = m.ReadString(271, true);
    p.EXIF_Model = m.ReadString(272, true);
    p.EXIF_DateTime = m.ReadString(306, true);
    p.EXIF_Orientation = Orientation;
    p.EXIF_Software = Software;
    p.EXIF_XPRating = Int(m, 18246, 0, -1);
    p.EXIF_XPTitle = m.ReadWideString(40091);
    p.EXIF_XPComment = m.ReadWideString(40092);
    p.EXIF_XPAuthor = m.ReadWideString(40093);
    p.EXIF_XPKeywords = m.ReadWideString(40094);
    p.EXIF_XPSubject = m.ReadWideString(40095);
    p.EXIF_Artist = m.ReadString(315, true);
    // -1 stays when the tag is absent. The Lab conversion in tifflab.cpp uses a white only when
    // both values are positive and sum below 1, and uses D50 otherwise.
    for (int i = 0; i < 2; ++i) p.EXIF_WhitePoint[i] = m.ReadRational(318, i, -1);
    p.EXIF_YCbCrPositioning = Int(m, 531, 0, -1);
    for (int i = 0; i < 6; ++i) p.EXIF_PrimaryChromaticities[i] = m.ReadRational(319, i, -1);
    for (int i = 0; i < 3; ++i) p.EXIF_YCbCrCoefficients[i] = m.ReadRational(529, i, -1);
    for (int i = 0; i < 6; ++i) p.EXIF_ReferenceBlackWhite[i] = m.ReadRational(532, i, -1);
    p.EXIF_Copyright = m.ReadString(33432, true);
    for (int i = 0; i < 4; ++i) p.EXIF_SubjectArea[i] = Int(m, 37396, i, -1);

    // EXIF directory.
    struct TextTag { uint16_t tag; std::string TImageParams::*field; };
    // Each entry pairs a tag with a member pointer. Every listed field is assigned on each call,
    // so an absent tag resets a stale value to an empty string.
    static const TextTag texts[] = {
        {36864, &TImageParams::EXIF_ExifVersion},        {36867, &TImageParams::EXIF_DateTimeOriginal},
        {36868, &TImageParams::EXIF_DateTimeDigitized},  {37520, &TImageParams::EXIF_SubsecTime},
        {37521, &TImageParams::EXIF_SubsecTimeOriginal}, {37522, &TImageParams::EXIF_SubsecTimeDigitized},
        {40960, &TImageParams::EXIF_FlashPixVersion},    {40964, &TImageParams::EXIF_RelatedSoundFile},
        {42016, &TImageParams::EXIF_ImageUniqueID},      {42032, &TImageParams::EXIF_CameraOwnerName},
        {42033, &TImageParams::EXIF_BodySerialNumber},   {42035, &TImageParams::EXIF_LensMake},
        {42036, &TImageParams::EXIF_LensModel},          {42037, &TImageParams::EXIF_LensSerialNumber},
    };
    // truncToEZ cuts each value at its first NUL byte.
    for (const TextTag& t : texts) p.*t.field = e.ReadString(t.tag, true);
    struct IntTag { uint16_t tag; int32_t TImageParams::*field; int64_t def; };
    static const IntTag ints[] = {
        {34850, &TImageParams::EXIF_ExposureProgram, -1},    {37383, &TImageParams::EXIF_MeteringMode, -1},
        {37384, &TImageParams::EXIF_LightSource, -1},        {37385, &TImageParams::EXIF_Flash, -1},
        {40961, &TImageParams::EXIF_ColorSpace, -1},         {40962, &TImageParams::EXIF_ExifImageWidth, 0},
        {40963, &TImageParams::EXIF_ExifImageHeight, 0},     {41488, &TImageParams::EXIF_FocalPlaneResolutionUnit, -1},
        {41495, &TImageParams::EXIF_SensingMethod, -1},      {41728, &TImageParams::EXIF_FileSource, -1},
        {41729, &TImageParams::EXIF_SceneType, -1},          {41986, &TImageParams::EXIF_ExposureMode, -1},
        {41987, &TImageParams::EXIF_WhiteBalance, -1},       {41989, &TImageParams::EXIF_FocalLengthIn35mmFilm, -1},
        {41990, &TImageParams::EXIF_SceneCaptureType, -1},   {41991, &TImageParams::EXIF_GainControl, -1},
        {41992, &TImageParams::EXIF_Contrast, -1},           {41993, &TImageParams::EXIF_Saturation, -1},
        {41994, &TImageParams::EXIF_Sharpness, -1},          {41996, &TImageParams::EXIF_SubjectDistanceRange, -1},
    };
    // Defaults come from the table: 0 for the EXIF width and height, -1 for the rest.
    for (const IntTag& t : ints) p.*t.field = Int(e, t.tag, 0, t.def);
    // A tag holding a single value gives 0 for index 1, because an index past the count reads as 0
    // rather than the default.
    p.EXIF_ISOSpeedRatings[0] = Int(e, 34855, 0, 0);
    p.EXIF_ISOSpeedRatings[1] = Int(e, 34855, 1, 0);
    p.EXIF_SubjectLocationX = Int(e, 41492, 0, -1);
    p.EXIF_SubjectLocationY = Int(e, 41492, 1, -1);
    struct RatTag { uint16_t tag; double TImageParams::*field; double def; };
    static const RatTag rats[] = {
        {33434, &TImageParams::EXIF_ExposureTime, -1},          {33437, &TImageParams::EXIF_FNumber, -1},
        {37122, &TImageParams::EXIF_CompressedBitsPerPixel, 0}, {37377, &TImageParams::EXIF_ShutterSpeedValue, -1},
        {37378, &TImageParams::EXIF_ApertureValue, -1},         {37379, &TImageParams::EXIF_BrightnessValue, -1000},
        {37380, &TImageParams::EXIF_ExposureBiasValue, -1000},  {37381, &TImageParams::EXIF_MaxApertureValue, -1000},
        {37382, &TImageParams::EXIF_SubjectDistance, -1},       {37386, &TImageParams::EXIF_FocalLength, -1},
        {41486, &TImageParams::EXIF_FocalPlaneXResolution, -1}, {41487, &TImageParams::EXIF_FocalPlaneYResolution, -1},
        {41493, &TImageParams::EXIF_ExposureIndex, -1},         {41988, &TImageParams::EXIF_DigitalZoomRatio, -1},
        {42240, &TImageParams::EXIF_Gamma, -1},
    };
    // Rationals are divided with a zero denominator taken as 1, so 5/0 reads as 5.
    for (const RatTag& t : rats) p.*t.field = e.ReadRational(t.tag, 0, t.def);

    // UserComment: an 8-byte character code, then the text.
    {
        std::vector<uint8_t> u = e.ReadBlock(37510);
        // This default code, with an empty comment, stays when the block is 8 bytes or shorter.
        p.EXIF_UserCommentCode = std::string("UNICODE\0", 8);
        p.EXIF_UserComment.clear();
        if (u.size() > 8) {
            const std::string code(u.begin(), u.begin() + 8);
            const size_t n = u.size() - 8;
            p.EXIF_UserCommentCode = code;
            if (code == std::string("UNICODE\0", 8)) {
                // The text is taken as UTF-16 with the low byte first, whatever the file's byte
                // order. An odd last byte becomes a unit with a zero high byte, so the bytes 'H',0
                // give "H".
                for (size_t i = 0; i < n; i += 2)
                    p.EXIF_UserComment.push_back(
                        static_cast<char16_t>(u[8 + i] | (i + 1 < n ? u[9 + i] << 8 : 0)));
            } else if (code == std::string("ASCII\0\0\0", 8) || code == std::string("JIS\0\0\0\0\0", 8) ||
                       code == std::string(8, '\0')) {
                // These codes have their bytes widened one unit per byte. JIS bytes get no further
                // decoding.
                p.EXIF_UserComment = Widen(u.data() + 8, n);
            } else {
                // An unknown code leaves the whole block, its 8 code bytes included, as the text,
                // and reports the code as eight zero bytes.
                p.EXIF_UserCommentCode = std::string(8, '\0');
                p.EXIF_UserComment = Widen(u.data(), u.size());
            }
        }
    }
    // MakerNote: kept as the bytes stored, unless told to drop it.
    {
        p.EXIF_MakerNote.clear();
        // The directory's byte order is kept with the note so that its bytes can be parsed later.
        p.EXIF_MakerNoteLittleEndian = e.LittleEndian;
        const TImgEXIFMakerNotesHandling h = ImgGlobalSettings().EXIFMakerNotesHandling;
        // In the two discard modes the block is not read at all, so EXIF_MakerNote stays empty.
        if (h != mhDiscard && h != mhDecodeOrDiscardRaw) {
            std::vector<uint8_t> note = e.ReadBlock(37500);
            // In raw-only mode a note of 0 or 1 byte is dropped.
            if (!(h == mhMaintainRawOnly && note.size() <= 1)) p.EXIF_MakerNote = std::move(note);
        }
    }

    // GPS directory, only when the frame has one.
    const TImgTIFFIFDReader& g = *GpsIFD;
    // When the frame has no GPS entries, the GPS fields are not touched and keep whatever they
    // held.
    if (g.NumTags > 0) {
        p.EXIF_GPSVersionID = GpsVersionToText(g.ReadRawDataAsArrayOfByte(0));
        // The reference letter is at refTag and the three values at refTag + 1. Degrees are read
        // as a signed rational, minutes and seconds as unsigned ones, and each defaults to 0.
        auto dms = [&](uint16_t refTag, std::string& ref, double& d, double& mi, double& se) {
            ref = g.ReadString(refTag, true);
            d = g.ReadRational(uint16_t(refTag + 1), 0, 0);
            mi = g.ReadURational(uint16_t(refTag + 1), 1, 0);
            se = g.ReadURational(uint16_t(refTag + 1), 2, 0);
        };
        dms(1, p.EXIF_GPSLatitudeRef, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds);
        dms(3, p.EXIF_GPSLongitudeRef, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes,
            p.EXIF_GPSLongitudeSeconds);
        // The altitude reference is kept as decimal text, so an absent tag gives "0".
        p.EXIF_GPSAltitudeRef = std::to_string(g.ReadInteger(5, 0, 0));
        p.EXIF_GPSAltitude = g.ReadRational(6, 0, 0);
        p.EXIF_GPSTimeStampHour = g.ReadRational(7, 0, 0);
        p.EXIF_GPSTimeStampMinute = g.ReadRational(7, 1, 0);
        p.EXIF_GPSTimeStampSecond = g.ReadRational(7, 2, 0);
        p.EXIF_GPSSatellites = g.ReadString(8, true);
        p.EXIF_GPSStatus = g.ReadString(9, true);
        // A text reference at refTag with its single rational value at refTag + 1.
        auto refValue = [&](uint16_t refTag, std::string& ref, double& v) {
            ref = g.ReadString(refTag, true);
            v = g.ReadRational(uint16_t(refTag + 1), 0, 0);
        };
        refValue(10, p.EXIF_GPSMeasureMode, p.EXIF_GPSDOP);
        refValue(12, p.EXIF_GPSSpeedRef, p.EXIF_GPSSpeed);
        refValue(14, p.EXIF_GPSTrackRef, p.EXIF_GPSTrack);
        refValue(16, p.EXIF_GPSImgDirectionRef, p.EXIF_GPSImgDirection);
        p.EXIF_GPSMapDatum = g.ReadString(18, true);
        dms(19, p.EXIF_GPSDestLatitudeRef, p.EXIF_GPSDestLatitudeDegrees, p.EXIF_GPSDestLatitudeMinutes,
            p.EXIF_GPSDestLatitudeSeconds);
        dms(21, p.EXIF_GPSDestLongitudeRef, p.EXIF_GPSDestLongitudeDegrees, p.EXIF_GPSDestLongitudeMinutes,
            p.EXIF_GPSDestLongitudeSeconds);
        refValue(23, p.EXIF_GPSDestBearingRef, p.EXIF_GPSDestBearing);
        refValue(25, p.EXIF_GPSDestDistanceRef, p.EXIF_GPSDestDistance);
        p.EXIF_GPSDateStamp = g.ReadString(29, true);
    }

    // Interoperability directory (empty values without one).
    p.EXIF_InteropIndex = InteropIFD->ReadString(1, true);
    // Both values are empty strings when the EXIF directory has no interop pointer, since the
    // interop reader then holds no entries.
    p.EXIF_InteropVersion = InteropIFD->ReadString(2, true);
}
