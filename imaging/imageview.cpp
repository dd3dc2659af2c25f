/*
 * Places a layer on a PDF page and builds a single-image viewer's layer list, whose layer 0 is
 * refreshed from the I/O object's bitmap on every call.
 */
#include "imaging/imageview.h"

void TImgLayer::DrawToPDF(TImgPDFBuilder& builder, int32_t margin, TImageParams& params,
                          TProgressRec& progress) const {
    builder.AddImage(PixelsToPoints(PosX + margin), PixelsToPoints(PosY + margin), PixelsToPoints(DrawnWidth()),
                     PixelsToPoints(DrawnHeight()), Bitmap, Rotate, Opacity, params, progress);
}

TImageView::TImageView() = default;

TImgLayer& TImageView::AddLayer() {
    layers_.push_back(std::make_unique<TImgLayer>());
    return *layers_.back();
}

std::vector<const TImgLayer*> TImageView::Layers() {
    // base_ is rewritten on each call, so the pointer it returns stays valid; alpha is reset first
    // so an old mask cannot outlive an image that has none.
    base_.Bitmap.Assign(IO.Bitmap);
    base_.Bitmap.AlphaChannel.reset();
    if (IO.Bitmap.AlphaChannel) base_.Bitmap.AlphaChannel = std::make_unique<TImgMask>(*IO.Bitmap.AlphaChannel);
    std::vector<const TImgLayer*> out{&base_};
    for (auto& l : layers_) out.push_back(l.get());
    return out;
}
