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
};
