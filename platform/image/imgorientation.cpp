/*
 * Rebuilds a bitmap in its upright orientation by fetching, for each output pixel, the matching
 * stored pixel through SourceOf. It then turns the bitmap's alpha channel, and a separate mask if
 * one is given, the same way. The result is built in a fresh bitmap and moved over the input only
 * after its allocation succeeds. Values 5 to 8 swap width and height.
 */
#include "platform/image/imgorientation.h"

#include <cstring>

namespace {

// Source pixel of display pixel (x, y) for an image stored w x h.
inline void SourceOf(int32_t o, int32_t w, int32_t h, int32_t x, int32_t y, int32_t& sx, int32_t& sy) {
    // Example for case 6 with w=4, h=3: the output is 3 wide and 4 tall, and display (0,0) reads
    // source (0,2), so the stored bottom-left becomes the top-left.
    switch (o) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: sx = x; sy = y; break;
    }
}

}  // namespace

void ImgAdjustOrientation(TImgBitmap& Bitmap, TImgMask* Mask, int32_t Orientation) {
    // Value 1, any value outside 2..8 and an empty bitmap all return with nothing changed.
    if (Orientation < 2 || Orientation > 8 || Bitmap.IsEmpty()) return;
    const int32_t w = Bitmap.Width(), h = Bitmap.Height();
    const bool swap = Orientation >= 5;
    const int32_t nw = swap ? h : w, nh = swap ? w : h;
    TImgBitmap out;
    // If allocation fails, the bitmap and the mask are left as they were.
    if (!out.Allocate(nw, nh, Bitmap.PixelFormat())) return;
    out.Palette = Bitmap.Palette;
    const int32_t bits = Bitmap.BitCount();
    const size_t bp = static_cast<size_t>(bits / 8);
    for (int32_t y = 0; y < nh; ++y) {
        uint8_t* d = out.Scanline(y);
        for (int32_t x = 0; x < nw; ++x) {
            int32_t sx, sy;
            SourceOf(Orientation, w, h, x, y, sx, sy);
            const uint8_t* s = Bitmap.Scanline(sy);
            if (bits == 1) {
                // 1-bit pixels are packed most significant bit first; for sx=10 the byte is s[1]
                // and the bit is 7-2=5. Only set bits are OR-ed into the output.
                if ((s[sx >> 3] >> (7 - (sx & 7))) & 1) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            } else {
                std::memcpy(d + static_cast<size_t>(x) * bp, s + static_cast<size_t>(sx) * bp, bp);
            }
        }
    }
    out.Access = Bitmap.Access;
    // The alpha travels with the pixels: the bitmap's own channel and the caller's mask.
    auto turn = [&](TImgMask& m) {
        // A mask whose size differs from the stored bitmap is left unturned, since SourceOf's
        // coordinates assume w x h.
        if (m.Width() != w || m.Height() != h) return;
        TImgMask t;
        if (!t.AllocateBits(nw, nh)) return;
        for (int32_t y = 0; y < nh; ++y) {
            uint8_t* d = t.Scanline(y);
            for (int32_t x = 0; x < nw; ++x) {
                int32_t sx, sy;
                SourceOf(Orientation, w, h, x, y, sx, sy);
                d[x] = m.Scanline(sy)[sx];
            }
        }
        t.Full = m.Full;
        m = std::move(t);
    };
    // The alpha channel moves into the new bitmap before turning, so it ends up with the output.
    out.AlphaChannel = std::move(Bitmap.AlphaChannel);
    if (out.AlphaChannel) turn(*out.AlphaChannel);
    Bitmap = std::move(out);
    // When Mask is the bitmap's own channel it has already been turned, and this check keeps it
    // from being turned a second time.
    if (Mask && Mask != Bitmap.AlphaChannel.get()) turn(*Mask);
}
