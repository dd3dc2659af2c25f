// The image pack's per-frame parameter object: what a reader hands back about a frame and the
// settings a writer reads. A default-constructed object is a "freshly reset" one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/imgbitmap.h"

enum TImgByteOrder : int32_t { imLittleEndian = 0, imBigEndian };

enum TImgTIFFCompression : int32_t {
    imTIFF_UNKNOWN = 0,
    imTIFF_UNCOMPRESSED,
    imTIFF_CCITT1D,
    imTIFF_G3FAX1D,
    imTIFF_G3FAX2D,
    imTIFF_G4FAX,
    imTIFF_LZW,
    imTIFF_OLDJPEG,
    imTIFF_JPEG,
    imTIFF_PACKBITS,
    imTIFF_ZIP,
    imTIFF_DEFLATE
};

enum TImgTIFFPhotometric : int32_t {
    imTIFF_WHITEISZERO = 0,
    imTIFF_BLACKISZERO,
    imTIFF_RGB,
    imTIFF_RGBPALETTE,
    imTIFF_TRANSPMASK,
    imTIFF_CMYK,
    imTIFF_YCBCR,
    imTIFF_CIELAB
};

enum TImgPDFCompression : int32_t {
    imPDF_UNCOMPRESSED = 0,
    imPDF_RLE = 1,
    imPDF_G4FAX = 2,
    imPDF_G3FAX2D = 3,
    imPDF_JPEG = 4,
    imPDF_LZW = 5
};

enum TImgPDFPaperSize : int32_t {
    psA0 = 0, psA1, psA2, psA3, psA4, psA5, psA6, psB5, psLetter, psLegal, psLedger, psTabloid, psAuto,
    psUnknown
};

enum TImgPageLayout : int32_t { plPortrait = 0, plLandscape = 1 };

// PDF_ImageOptions bits.
enum TImgPDFImageOption : uint32_t { pioShrinkOnly = 1u << 0, pioCentered = 1u << 1 };

enum TImgJPEGColorSpace : int32_t { imJPEG_GRAYLEV = 0, imJPEG_YCbCr, imJPEG_RGB, imJPEG_CMYK, imJPEG_YCbCrK };

struct TImageParams {
    // --- frame selection (in) ---
    int32_t ImageIndex = 0;       // frame of a multi-frame source (I/O objects)
    int32_t TIFF_ImageIndex = 0;  // wanted frame, from 0
    int32_t TIFF_SubIndex = -1;   // wanted SubIFD, -1 for none
    int32_t TIFF_GetTile = -1;    // one tile to load, -1 for the whole image
    bool GetMetaData = false;     // read IPTC and XMP
    bool NativePixelFormat = false;  // keep the file's own pixel format where one exists
    bool TIFF_Normalize32fImages = false;
    bool TIFF_EnableAdjustOrientation = false;

    // --- frame description (out) ---
    int32_t ImageCount = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t OriginalWidth = 0;
    int32_t OriginalHeight = 0;
    int32_t DpiX = 96;
    int32_t DpiY = 96;
    int32_t BitsPerSample = 8;
    int32_t SamplesPerPixel = 3;
    std::vector<TRGB> ColorMap;
    int32_t ColorMapCount() const { return static_cast<int32_t>(ColorMap.size()); }

    bool TIFF_BigTIFF = false;
    TImgByteOrder TIFF_ByteOrder = imLittleEndian;
    int32_t TIFF_Orientation = 1;
    TImgTIFFCompression TIFF_Compression = imTIFF_UNCOMPRESSED;
    TImgTIFFPhotometric TIFF_PhotometInterpret = imTIFF_RGB;
    int32_t TIFF_PlanarConf = 1;
    std::string TIFF_DocumentName;     // 8-bit text as stored
    std::string TIFF_ImageDescription;
    std::string TIFF_PageName;
    int32_t TIFF_PageNumber = 0;
    int32_t TIFF_PageCount = 0;
    int32_t TIFF_FillOrder = 1;
    int32_t TIFF_NewSubfileType = 0;
    int32_t TIFF_XPos = 0;
    int32_t TIFF_YPos = 0;
    std::vector<uint8_t> TIFF_PhotoshopImageResources;
    std::vector<uint8_t> TIFF_PhotoshopImageSourceData;
    // Set by the TIFF reader when the frame was decoded only in part (corrupt or truncated data,
    // a row that ended early, an LZW code past the table): the bitmap holds what could be read.
    // Cleared at the start of every read. A frame of which nothing could be decoded sets the
    // progress record's abort flag instead.
    bool TIFF_FrameIncomplete = false;

    bool EXIF_HasEXIFData = false;
    int32_t EXIF_ResolutionUnit = 2;
    double EXIF_XResolution = 0;
    double EXIF_YResolution = 0;

    // --- metadata (out): the descriptive tags, the EXIF, GPS and interoperability values, and
    // the blocks kept as the bytes stored (no colour management, no parsing) ---
    std::string EXIF_Make, EXIF_Model, EXIF_DateTime, EXIF_Software, EXIF_Artist, EXIF_Copyright, EXIF_ImageDescription;  // 8-bit texts as stored
    int32_t EXIF_Orientation = 1;
    int32_t EXIF_XPRating = -1;
    std::u16string EXIF_XPTitle, EXIF_XPComment, EXIF_XPAuthor, EXIF_XPKeywords, EXIF_XPSubject;
    double EXIF_WhitePoint[2] = {-1, -1};
    int32_t EXIF_YCbCrPositioning = -1;
    double EXIF_PrimaryChromaticities[6] = {-1, -1, -1, -1, -1, -1};
    double EXIF_YCbCrCoefficients[3] = {-1, -1, -1};
    double EXIF_ReferenceBlackWhite[6] = {-1, -1, -1, -1, -1, -1};
    int32_t EXIF_SubjectArea[4] = {-1, -1, -1, -1};
    std::string EXIF_ExifVersion, EXIF_DateTimeOriginal, EXIF_DateTimeDigitized, EXIF_SubsecTime, EXIF_SubsecTimeOriginal, EXIF_SubsecTimeDigitized, EXIF_FlashPixVersion, EXIF_RelatedSoundFile, EXIF_ImageUniqueID, EXIF_CameraOwnerName, EXIF_BodySerialNumber, EXIF_LensMake, EXIF_LensModel, EXIF_LensSerialNumber;
    int32_t EXIF_ExposureProgram = -1, EXIF_MeteringMode = -1, EXIF_LightSource = -1, EXIF_Flash = -1, EXIF_ColorSpace = -1, EXIF_FocalPlaneResolutionUnit = -1, EXIF_SensingMethod = -1, EXIF_FileSource = -1, EXIF_SceneType = -1, EXIF_ExposureMode = -1, EXIF_WhiteBalance = -1, EXIF_FocalLengthIn35mmFilm = -1, EXIF_SceneCaptureType = -1, EXIF_GainControl = -1, EXIF_Contrast = -1, EXIF_Saturation = -1, EXIF_Sharpness = -1, EXIF_SubjectDistanceRange = -1, EXIF_SubjectLocationX = -1, EXIF_SubjectLocationY = -1;
    int32_t EXIF_ISOSpeedRatings[2] = {0, 0};
    int32_t EXIF_ExifImageWidth = 0, EXIF_ExifImageHeight = 0;
    double EXIF_ExposureTime = -1, EXIF_FNumber = -1, EXIF_ShutterSpeedValue = -1, EXIF_ApertureValue = -1, EXIF_SubjectDistance = -1, EXIF_FocalLength = -1, EXIF_FocalPlaneXResolution = -1, EXIF_FocalPlaneYResolution = -1, EXIF_ExposureIndex = -1, EXIF_DigitalZoomRatio = -1, EXIF_Gamma = -1;
    double EXIF_CompressedBitsPerPixel = 0, EXIF_BrightnessValue = -1000, EXIF_ExposureBiasValue = -1000,
           EXIF_MaxApertureValue = -1000;
    std::string EXIF_UserCommentCode = std::string("UNICODE\0", 8);  // the 8-byte character code
    std::u16string EXIF_UserComment;
    // The maker-note block as stored, with the byte order of the EXIF directory it came from.
    std::vector<uint8_t> EXIF_MakerNote;
    bool EXIF_MakerNoteLittleEndian = true;
    // GPS values (left as they are when the frame has no GPS directory).
    std::string EXIF_GPSVersionID, EXIF_GPSLatitudeRef, EXIF_GPSLongitudeRef, EXIF_GPSAltitudeRef, EXIF_GPSSatellites, EXIF_GPSStatus, EXIF_GPSMeasureMode, EXIF_GPSSpeedRef, EXIF_GPSTrackRef, EXIF_GPSImgDirectionRef, EXIF_GPSMapDatum, EXIF_GPSDestLatitudeRef, EXIF_GPSDestLongitudeRef, EXIF_GPSDestBearingRef, EXIF_GPSDestDistanceRef, EXIF_GPSDateStamp;
    double EXIF_GPSLatitudeDegrees = 0, EXIF_GPSLatitudeMinutes = 0, EXIF_GPSLatitudeSeconds = 0, EXIF_GPSLongitudeDegrees = 0, EXIF_GPSLongitudeMinutes = 0, EXIF_GPSLongitudeSeconds = 0, EXIF_GPSDestLatitudeDegrees = 0, EXIF_GPSDestLatitudeMinutes = 0, EXIF_GPSDestLatitudeSeconds = 0, EXIF_GPSDestLongitudeDegrees = 0, EXIF_GPSDestLongitudeMinutes = 0, EXIF_GPSDestLongitudeSeconds = 0, EXIF_GPSAltitude = 0, EXIF_GPSTimeStampHour = 0, EXIF_GPSTimeStampMinute = 0, EXIF_GPSTimeStampSecond = 0, EXIF_GPSDOP = 0, EXIF_GPSSpeed = 0, EXIF_GPSTrack = 0, EXIF_GPSImgDirection = 0, EXIF_GPSDestBearing = 0, EXIF_GPSDestDistance = 0;
    std::string EXIF_InteropIndex, EXIF_InteropVersion;
    std::vector<uint8_t> IPTC_Info;        // IPTC block (tag 33723), read when GetMetaData is set
    std::string XMP_Info;                  // XMP packet (tag 700), read when GetMetaData is set
    std::vector<uint8_t> ImagingAnnot;     // imaging annotations (tag 32932)
    std::vector<uint8_t> PackAnnot;        // the image pack's annotation objects (ObjectsTIFFTag)
    std::vector<uint8_t> InputICCProfile;  // ICC profile (tag 34675); kept when the frame has none

    // --- PDF writer settings (in) ---
    int32_t PDF_PaperWidth = 595;   // points; below 1: size the page from the bitmap
    int32_t PDF_PaperHeight = 842;
    int32_t PDF_PageMargin = 0;
    uint32_t PDF_ImageOptions = 0;  // TImgPDFImageOption bits
    TImgPDFCompression PDF_Compression = imPDF_G4FAX;
    std::string PDF_Title;          // UTF-8; the PDF writer converts to the ANSI code page
    std::string PDF_Author;
    std::string PDF_Subject;
    std::string PDF_Keywords;
    std::string PDF_Creator;
    std::string PDF_Producer;

    // --- JPEG coder settings (in) ---
    int32_t JPEG_Quality = 80;
    TImgJPEGColorSpace JPEG_ColorSpace = imJPEG_YCbCr;

    // PDF_PaperSize property: setting it stores the paper table's size (psAuto: 0 x 0; a value
    // outside the table: 0 x 0) into PDF_PaperWidth/PDF_PaperHeight.
    void SetPDF_PaperSize(TImgPDFPaperSize Size);
    // The table row whose size equals PDF_PaperWidth x PDF_PaperHeight (0 x 0: psAuto), else psUnknown.
    TImgPDFPaperSize PDF_PaperSize() const;

    // Back to the defaults of a freshly reset object.
    void Reset() { *this = TImageParams(); }
    bool operator==(const TImageParams&) const = default;
};
