/*
 * Allocates, resizes and copies bitmap and alpha-mask buffers, applying the dimension and byte
 * limits to every allocation. A bitmap's row length comes from its format's bit count, so
 * ImgBitsPerPixel drives sizing in AllocateBytes and Crop, and a format it gives 0 for cannot be
 * allocated. Each allocator empties its object before checking limits, so a refused or failed
 * allocation leaves it empty.
 */
#include "platform/image/imgbitmap.h"

#include <algorithm>
#include <cstring>
#include <new>

int32_t ImgBitsPerPixel(TImgPixelFormat Format) {
    switch (Format) {
        case px1g: return 1;
        case px8p:
        case px8g: return 8;
        case px16g: return 16;
        case px24RGB: return 24;
        case px32f:
        case pxCMYK: return 32;
        case px48RGB: return 48;
        default: return 0;
    }
}

bool TImgMask::AllocateBits(int32_t Width, int32_t Height) {
    Bits.clear();
    FWidth = FHeight = 0;
    if (Width <= 0 || Height <= 0 || Width > TImgBitmap::MaxDimension || Height > TImgBitmap::MaxDimension)
        return false;
    // Computed in 64 bits, since 2^20 x 2^20 overflows 32; e.g. 32768 x 32768 is exactly MaxBytes
    // and passes, while 32769 x 32768 is refused.
    uint64_t n = uint64_t(Width) * uint64_t(Height);
    if (n > TImgBitmap::MaxBytes) return false;
    try {
        Bits.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    FWidth = Width;
    FHeight = Height;
    return true;
}

bool TImgMask::Resize(int32_t Width, int32_t Height) {
    if (Width == FWidth && Height == FHeight) return true;
    // The new mask is built aside, so a failed allocation leaves this one as it was.
    TImgMask n;
    if (!n.AllocateBits(Width, Height)) return false;
    // Filling with 255 makes the grown area opaque before the overlap is copied over it.
    n.Fill(255);
    int32_t w = std::min(Width, FWidth), h = std::min(Height, FHeight);
    for (int32_t y = 0; y < h; ++y) std::memcpy(n.Scanline(y), Scanline(y), static_cast<size_t>(w));
    n.Full = Full;
    *this = std::move(n);
    return true;
}

void TImgMask::Fill(uint8_t Value) { std::fill(Bits.begin(), Bits.end(), Value); }

void TImgMask::SetPixel(int32_t X, int32_t Y, uint8_t Value) {
    if (X < 0 || Y < 0 || X >= FWidth || Y >= FHeight) return;
    Bits[static_cast<size_t>(Y) * static_cast<size_t>(FWidth) + static_cast<size_t>(X)] = Value;
}

uint8_t TImgMask::GetPixel(int32_t X, int32_t Y) const {
    if (X < 0 || Y < 0 || X >= FWidth || Y >= FHeight) return 0;
    return Bits[static_cast<size_t>(Y) * static_cast<size_t>(FWidth) + static_cast<size_t>(X)];
}

bool TImgBitmap::Allocate(int32_t Width, int32_t Height, TImgPixelFormat Format, uint8_t FillByte) {
    return AllocateBytes(Width, Height, Format, &FillByte);
}

bool TImgBitmap::AllocateUnfilled(int32_t Width, int32_t Height, TImgPixelFormat Format) {
    return AllocateBytes(Width, Height, Format, nullptr);
}

bool TImgBitmap::AllocateBytes(int32_t Width, int32_t Height, TImgPixelFormat Format, const uint8_t* FillByte) {
    FreeImage();
    int32_t bpp = ImgBitsPerPixel(Format);
    if (bpp == 0 || Width <= 0 || Height <= 0 || Width > MaxDimension || Height > MaxDimension) return false;
    // Rows round up to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes in px1g and 30 bytes in
    // px24RGB.
    uint64_t rowLen = (uint64_t(Width) * uint64_t(bpp) + 7) / 8;
    uint64_t total = rowLen * uint64_t(Height);
    if (total > MaxBytes) return false;
    try {
        if (FillByte) Bits.assign(static_cast<size_t>(total), *FillByte);
        else Bits.resize(static_cast<size_t>(total));
        // FreeImage emptied the palette, so only px8p gets one.
        if (Format == px8p) Palette.assign(256, TRGB{});
    } catch (const std::bad_alloc&) {
        FreeImage();
        return false;
    }
    FWidth = Width;
    FHeight = Height;
    FRowLen = static_cast<size_t>(rowLen);
    FFormat = Format;
    return true;
}

void TImgBitmap::FreeImage() {
    Bits.clear();
    // shrink_to_fit gives back the buffer's memory rather than only setting its size to 0.
    Bits.shrink_to_fit();
    Palette.clear();
    FWidth = FHeight = 0;
    FRowLen = 0;
    FFormat = ienull;
}

void TImgBitmap::Crop(int32_t Width, int32_t Height) {
    Width = std::clamp(Width, 0, FWidth);
    Height = std::clamp(Height, 0, FHeight);
    if (Width == FWidth && Height == FHeight) return;
    // Clamping means Crop never grows the bitmap; cutting either side to 0 frees it.
    if (Width == 0 || Height == 0) {
        FreeImage();
        return;
    }
    size_t newRow = (static_cast<size_t>(Width) * static_cast<size_t>(BitCount()) + 7) / 8;
    decltype(Bits) n(newRow * static_cast<size_t>(Height));
    for (int32_t y = 0; y < Height; ++y) std::memcpy(n.data() + newRow * static_cast<size_t>(y), Scanline(y), newRow);
    // Only px1g can end a row mid-byte; e.g. Width 10 gives Width & 7 = 2 and keep = 0xC0, keeping
    // the two pixels still in the last byte.
    if (FFormat == px1g && (Width & 7)) {
        // Clear the padding bits past the new width.
        uint8_t keep = static_cast<uint8_t>(0xFF << (8 - (Width & 7)));
        for (int32_t y = 0; y < Height; ++y) n[newRow * static_cast<size_t>(y) + newRow - 1] &= keep;
    }
    Bits = std::move(n);
    FWidth = Width;
    FHeight = Height;
    FRowLen = newRow;
}

void TImgBitmap::Fill(uint8_t Value) { std::fill(Bits.begin(), Bits.end(), Value); }

void TImgBitmap::Assign(const TImgBitmap& Source) {
    Bits = Source.Bits;
    FWidth = Source.FWidth;
    FHeight = Source.FHeight;
    FRowLen = Source.FRowLen;
    FFormat = Source.FFormat;
    Palette = Source.Palette;
    // The mask is copied into a new object, so the two bitmaps never share one.
    AlphaChannel.reset(Source.AlphaChannel ? new TImgMask(*Source.AlphaChannel) : nullptr);
}
