// libFuzzer target: ReadTiffImage over memory, every frame (up to a few), bitmaps capped; JPEG
// frames and metadata blocks go through the same reads.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/tiffread.h"

namespace {
// Frames larger than this are read as parameters only, so a run stays within its memory cap.
constexpr int64_t kMaxPixels = int64_t(1) << 22;

void ReadFrame(const uint8_t* data, size_t size, int32_t index, bool native) {
    TImgMemoryView stream(data, size);
    TImageParams params;
    params.TIFF_ImageIndex = index;
    params.NativePixelFormat = native;
    params.GetMetaData = !native;  // IPTC and XMP blocks on every other run
    bool abort = false;
    TProgressRec progress;
    progress.Aborting = &abort;
    std::unique_ptr<TImgMask> mask;
    int32_t count = 0;
    TTiffReadOptions preview;
    preview.Preview = true;
    ReadTiffImage(nullptr, stream, count, params, progress, mask, preview);
    if (abort || int64_t(params.Width) * int64_t(params.Height) > kMaxPixels) return;
    // Tiles and strips as large as the whole image are allowed; very large tiles are not.
    stream.Seek(0);
    TImgBitmap bitmap;
    ReadTiffImage(&bitmap, stream, count, params, progress, mask);
    if (!bitmap.IsEmpty()) {
        volatile uint8_t sink = bitmap.Scanline(bitmap.Height() - 1)[bitmap.RowLen() - 1];
        (void)sink;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TImgMemoryView stream(data, size);
    int32_t frames = TiffEnumImages(stream);
    for (int32_t i = 0; i < frames && i < 3; ++i) ReadFrame(data, size, i, (size & 1) != 0);
    if (frames == 0) ReadFrame(data, size, 0, false);
    return 0;
}
