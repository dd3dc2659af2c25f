// The image pack's I/O objects over the TIFF reader and the PDF writer: a single-image object
// (one frame, a page-by-page PDF file) and a multi-frame object (every frame of a TIFF file,
// written as one PDF with a page per frame). They hold images only; no widget.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/pdfwriter.h"
#include "platform/image/imgbitmap.h"
#include "platform/image/imgparams.h"
#include "platform/image/imgprogress.h"
#include "platform/image/imgstream.h"

struct TTiffChainIndex;

// The parameters of frame `index` of the TIFF at `start` in `stream` (its size, samples, ...),
// read from its directory without decoding a pixel; false when the reader refuses the frame.
// `chain` (may be null) spares the walk of the IFD chain for every frame of one file.
bool TiffFrameParameters(TImgStream& stream, int64_t start, int32_t index, TTiffChainIndex* chain, TImageParams& params);

// Reads a whole file; throws EImgPDFIOError-like errors as std::runtime_error with the path.
std::vector<uint8_t> ImgReadWholeFile(const std::string& path);

class TImageIO {
public:
    TImageIO();
    ~TImageIO();
    TImageIO(const TImageIO&) = delete;
    TImageIO& operator=(const TImageIO&) = delete;

    // Decodes frame Params.ImageIndex of a TIFF file (or stream) into Bitmap and fills Params
    // from the file. False, with Aborting set and the bitmap emptied, when the frame cannot be
    // decoded (no TIFF, no such frame, an unsupported layout).
    bool LoadFromFileTIFF(const std::string& fileName);
    bool LoadFromStreamTIFF(TImgStream& stream);

    // Page-by-page PDF file: CreatePDFFile creates the file (replacing an existing one) and a
    // builder; each SaveToPDF adds the current image as a page with the current parameters;
    // ClosePDFFile writes the document (the parameters' six texts, the current time), frees the
    // builder and closes the file.
    void CreatePDFFile(const std::string& fileName);
    void SaveToPDF();
    void ClosePDFFile();
    bool PDFFileOpen() const { return static_cast<bool>(pdfBuilder_); }

    // The current image as a one-page PDF file, in one call.
    void SaveToFilePDF(const std::string& fileName);
    void SaveToStreamPDF(TImgPDFOutput& out);

    TImgBitmap Bitmap;
    TImageParams Params;
    bool Aborting = false;

    // Applied to every builder this object makes (tests set a clock, a document ID, a spill folder).
    std::function<void(TImgPDFBuilder&)> OnNewBuilder;

private:
    std::unique_ptr<TImgPDFBuilder> NewBuilder() const;
    std::unique_ptr<TImgPDFBuilder> pdfBuilder_;
    std::unique_ptr<TImgPDFFileOutput> pdfFile_;
};

class TImageMIO {
public:
    TImageMIO();
    ~TImageMIO();
    TImageMIO(const TImageMIO&) = delete;
    TImageMIO& operator=(const TImageMIO&) = delete;

    // Decodes every frame of a TIFF file in order, replacing what the object held, and returns
    // the number of frames loaded (0 for an empty file or one that is not a TIFF). A frame that
    // cannot be decoded does not stop the load: it is left out and its index in the file is
    // listed in FailedFrames(). A frame decoded only in part is loaded, with its
    // Params(i).TIFF_FrameIncomplete set. Params(i).ImageIndex is the loaded frame's index in the
    // file, so the loaded frames keep the file's order with the failed ones missing.
    // Frames are no longer loaded once the bitmaps held would pass MaxHeldBytes in all: those
    // count as failed too.
    int32_t LoadFromFileTIFF(const std::string& fileName);
    int32_t LoadFromStreamTIFF(TImgStream& stream);

    // What the last load found: the frames the file holds, and the file indices of those not
    // loaded. IsWhole(): no frame failed and none was decoded only in part.
    int32_t FileFrameCount() const { return fileFrames_; }
    const std::vector<int32_t>& FailedFrames() const { return failed_; }
    bool IsWhole() const;

    uint64_t MaxHeldBytes = uint64_t(2) << 30;  // bitmaps and alpha held in all

    int32_t ParamsCount() const { return static_cast<int32_t>(params_.size()); }
    // A frame's own parameters (frames whose parameters are equal but for their index share one
    // object until one of them is asked for here).
    TImageParams& Params(int32_t index);
    int32_t ImageCount() const { return static_cast<int32_t>(bitmaps_.size()); }
    TImgBitmap& Image(int32_t index) { return *bitmaps_.at(static_cast<size_t>(index)); }
    // Appends a frame (a copy of the bitmap, alpha channel included) with its parameters.
    void AppendImage(const TImgBitmap& bitmap, const TImageParams& params);
    void Clear();

    // Copies frame 0's compression settings (not its PDF settings) to every other frame.
    void DuplicateCompressionInfo();

    // Every frame as one page, in frame order, with that frame's parameters; the texts come from
    // frame 0. With SaveSelectedOnly only the frames listed in SelectedFrames are written, in
    // frame order (indexes out of range and repeats ignored). Nothing is written, and no file is
    // created, when there is no frame to write.
    void SaveToFilePDF(const std::string& fileName);
    void SaveToStreamPDF(TImgPDFOutput& out);

    std::function<void(TImgPDFBuilder&)> OnNewBuilder;
    std::vector<int32_t> SelectedFrames;
    bool SaveSelectedOnly = false;

private:
    std::vector<size_t> FramesToSave() const;
    std::vector<std::unique_ptr<TImgBitmap>> bitmaps_;
    // Per frame: its parameters, shared with the frames before it while they are equal but for
    // ImageIndex and TIFF_ImageIndex, and those two indexes of its own.
    std::vector<std::shared_ptr<TImageParams>> params_;
    struct FrameIndex {
        int32_t Image, Tiff;
    };
    std::vector<FrameIndex> index_;
    int32_t fileFrames_ = 0;
    std::vector<int32_t> failed_;
};
