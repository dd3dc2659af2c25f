// Whether a PDF proves to cover a multi-frame TIFF: the one rule every clearing of a TIFF blob
// uses before it drops the blob (the TIFF-to-PDF tool, the export, the in-patient clearing).
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct PdfCoverVerdict {
    bool covers = false;
    std::string reason;  // a short English text for the log line ("covered" when it covers)
};

// The PDF covers the TIFF when it is non-empty, opens in libqpdf without recovery and without a
// warning (the whole file read and its streams decoded where libqpdf can), has as many pages as
// the TIFF has frames, each page's one image has its frame's width and height, and every frame
// of the TIFF decodes whole (none refused, none flagged incomplete). A TIFF without a frame is
// never covered.
PdfCoverVerdict PdfCoversTiff(std::span<const uint8_t> tiff, std::span<const uint8_t> pdf);
