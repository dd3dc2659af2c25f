// The image pack's viewers, as far as the document tools use them: they hold images and their
// I/O objects only, no widget. A single-image viewer (TImageView) holds one frame with its
// parameters and its layers; a multi-frame viewer (TImageMView) holds the frames of a file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/imageio.h"

// One layer of a single-image viewer: a bitmap placed at (PosX, PosY) pixels from the top-left
// corner of the first layer, drawn Width x Height pixels (0: the bitmap's own size), turned by
// Rotate degrees counter-clockwise, with an opacity of 0..1.
class TImgLayer {
public:
    TImgBitmap Bitmap;
    int32_t PosX = 0, PosY = 0;
    int32_t Width = 0, Height = 0;
    double Rotate = 0;
    double Opacity = 1.0;
    bool Visible = true;
    bool IsMask = false;

    int32_t DrawnWidth() const { return Width > 0 ? Width : Bitmap.Width(); }
    int32_t DrawnHeight() const { return Height > 0 ? Height : Bitmap.Height(); }
    // Draws the layer on the builder's current page, `margin` pixels in from the page's corner;
    // pixels become points at the writer's 110 pixels per inch.
    void DrawToPDF(TImgPDFBuilder& builder, int32_t margin, TImageParams& params, TProgressRec& progress) const;
};

class TImageView {
public:
    TImageView();
    TImageView(const TImageView&) = delete;
    TImageView& operator=(const TImageView&) = delete;

    // The I/O object works on layer 0's bitmap (the image) and on the viewer's parameters.
    TImageIO IO;
    TImageParams& Params() { return IO.Params; }
    TImgBitmap& Bitmap() { return IO.Bitmap; }

    // Layer 0 is the image itself; AddLayer appends one above it.
    int32_t LayersCount() const { return static_cast<int32_t>(layers_.size()) + 1; }
    TImgLayer& AddLayer();
    // Every layer, the image first (its bitmap a copy of the current image).
    std::vector<const TImgLayer*> Layers();

private:
    TImgLayer base_;
    std::vector<std::unique_ptr<TImgLayer>> layers_;
};

class TImageMView {
public:
    TImageMIO MIO;
    int32_t ImageCount() const { return MIO.ImageCount(); }
};
