// Whether a PDF shows the pictures of a multi-frame TIFF, page by page: the one proof every
// clearing of a TIFF blob makes before it drops the blob (the TIFF-to-PDF tool, the in-patient
// clearing).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "imaging/pdfwriter.h"
#include "imaging/tiffread.h"

struct PdfCoverVerdict {
    bool covers = false;
    std::string reason;  // a short English text for the log line ("covered" when it covers)
};

// The largest mean absolute difference per sample (0..255) between a JPEG page and its TIFF
// frame, over any 8 x 8 block of the page and over the whole page, for the page still to show
// the frame. Measured on colour scans of text on noisy paper with a stamp: a JPEG of the scan
// at quality 25 stays below 33 per block and 15 per page (quality 50: 23 and 11), while another
// scan, the same layout with other writing, or a blank sheet of the same size goes past 110 in
// its worst block (past 26 per page). Quality 10 (63 per block) no longer proves the page.
constexpr double kJpegBlockBound = 48.0;
constexpr double kJpegPageBound = 16.0;

// The largest mean difference per sample, frame less page with its sign, over any 3 x 3 window of
// pixels of a JPEG page (red, green and blue summed): a local change its quantisation does not
// explain. JPEG's errors around an edge go both ways and cancel within such a window; a mark
// erased or a line drawn does not. Measured on colour and grey scans (360 x 270) of written
// lines of strokes 1 to 3 pixels wide on noisy paper with a red stamp, ours and tiff2pdf -j
// alike: quality 95 stays below 7, 75 below 12, 50 below 20, 25 below 29 (quality 10: 42 to 46,
// refused); the same scan with a 3 x 3 decimal point erased reaches 59 to 67 at every quality,
// and with a dark rule one pixel high drawn across it 66 to 79. A rule is seen when it is more
// than 120 levels darker than the paper, a dot of 3 x 3 when it differs by more than 40.
constexpr double kJpegLocalBound = 40.0;

// The PDF shows the TIFF when:
// - first, cheaply: the PDF is non-empty and opens in libqpdf without recovery and without a
//   warning (read as a viewer reads it: its last incremental update, its object streams), it has
//   as many pages as the TIFF has frames, and every page passes the viewer's checks listed in
//   pdfcover.cpp: its one image, of its frame's width and height, fills the page's visible area
//   (the CropBox clipped to the MediaBox, /Rotate and /UserUnit applied) upright, and nothing
//   hides, covers or changes it (annotations, optional content, graphics state, masks, other
//   paint, a colour space whose samples a viewer shows otherwise);
// - then, frame by frame (each frame and each page decoded once): the frame decodes whole, and
//   the page's image, decoded as the PDF declares it (no filter, FlateDecode, LZWDecode,
//   RunLengthDecode, CCITTFaxDecode with its K, Columns, Rows, BlackIs1 and EncodedByteAlign,
//   or DCTDecode; DeviceGray or DeviceRGB, or CalGray, CalRGB or ICCBased of 1 or 3
//   components whose colorimetry is the screen's, with its Decode array), shows the frame's
//   pixels: exactly for every lossless page, within kJpegBlockBound, kJpegPageBound and
//   kJpegLocalBound for a JPEG page.
//   Page rows are compared as they are decoded (no page is held whole); a plain fax frame (one
//   bit per pixel, Group 3 or 4, in strips that lie whole in the file) is compared with a fax
//   page row by row as the positions where the colour changes, decoded straight from its strips,
//   and goes through the reader into a bitmap only when that does not prove or refute the page.
//   A fax page that holds such a frame's one strip byte for byte (bits turned for a strip stored
//   least significant bit first), under exactly the parameters the strip implies, is proven by
//   decoding the strip once, whole, to the frame's rows. A plain colour frame (8-bit RGB in LZW
//   strips, with or without the horizontal predictor) is decoded row by row beside its page.
// A page whose image uses another filter or colour space, a soft, colour-key or stencil mask, or
// is an image mask, or whose content paints anything but the image, does not show its frame; nor
// does a page of a transparent frame (a viewer blends it with the paper). A TIFF without a frame
// is never covered.
PdfCoverVerdict PdfShowsTiffFrames(std::span<const uint8_t> tiff, std::span<const uint8_t> pdf);

// The page image that carries a frame's stored strip (CCITT Group 3 or 4, or a new-style JPEG
// stream with its tables put in) unchanged, when that image shows `frame` (the frame as the
// reader decoded it, whole) as the proof above judges a page: its fax parameters (K, BlackIs1,
// EncodedByteAlign) or JPEG colour space are those of the strip, and its data decodes as the
// proof decodes it and matches the frame. False (and `out` unusable) when the strip cannot be
// carried so; the frame is then coded from its pixels.
bool PdfStoredImageForFrame(const TTiffStoredStrip& strip, const TImgBitmap& frame, TImgPDFStoredImage& out);
