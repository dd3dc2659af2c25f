// The image pack's global settings: default resolution and the colour converter.
#pragma once

#include <cstdint>

struct TImageParams;

// Colour spaces handed to the colour converter.
enum TImgColorSpace : int32_t { cmsRGB = 0, cmsBGR, cmsRGB48, cmsGray8, cmsCMYK, cmsCIELab, cmsYCBCR };

// Converts Count pixels of Source (in SourceSpace) into Dest (in DestSpace). Params lets a
// converter apply the input colour profile (this one does not).
using TImgConvertColorFunction = void (*)(const void* Source, TImgColorSpace SourceSpace, void* Dest,
                                          TImgColorSpace DestSpace, int32_t Count, const TImageParams* Params);

// The built-in converter: to cmsBGR from cmsRGB, cmsRGB48, cmsGray8, cmsCMYK, cmsYCBCR and
// cmsCIELab (plain formulas, no colour management). Other pairs leave Dest unchanged.
void ImgDefaultConvertColor(const void* Source, TImgColorSpace SourceSpace, void* Dest,
                            TImgColorSpace DestSpace, int32_t Count, const TImageParams* Params);

// What the TIFF reader does with an EXIF maker note: drop it, keep its bytes, or hand it to the
// maker-note parser (which keeps the bytes here; the discard variant drops what it cannot parse).
enum TImgEXIFMakerNotesHandling : int32_t { mhDiscard = 0, mhMaintainRawOnly, mhDecode, mhDecodeOrDiscardRaw };

struct TImgGlobalSettings {
    // Resolution assumed when a file gives none (the platform's screen default).
    int32_t DefaultDpiX = 96;
    int32_t DefaultDpiY = 96;
    TImgConvertColorFunction ConvertColorFunction = &ImgDefaultConvertColor;
    TImgEXIFMakerNotesHandling EXIFMakerNotesHandling = mhMaintainRawOnly;
    uint16_t ObjectsTIFFTag = 40101;  // tag of the image pack's annotation objects
};

// The one settings object of the process (read-only after start-up).
TImgGlobalSettings& ImgGlobalSettings();
