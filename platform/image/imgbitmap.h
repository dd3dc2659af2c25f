// The image pack's bitmap, alpha mask, colour triple and pixel formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// Pixel formats written by the TIFF reader and read by the PDF writer.
//   px1g     1 bit per pixel, most significant bit first, 1 = white, 0 = black
//   px8p     1 byte per pixel, index into Palette
//   px8g     1 byte grey, 0 = black
//   px16g    16-bit grey (host order), 0 = black
//   px24RGB  3 bytes per pixel: blue, green, red
//   px32f    one 32-bit float per pixel
//   pxCMYK   4 bytes per pixel: C, M, Y, K, each stored as 255 minus the ink value
//   px48RGB  three 16-bit values (host order) per pixel: red, green, blue
enum TImgPixelFormat : int32_t { ienull = 0, px1g, px8p, px8g, px16g, px24RGB, px32f, pxCMYK, px48RGB };

// An allocator that leaves bytes made by resize() unset (a bitmap's rows are written before
// they are read; filling them first would touch every byte twice).
template <class T>
struct TDefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = TDefaultInitAllocator<U>;
    };
    TDefaultInitAllocator() = default;
    template <class U>
    TDefaultInitAllocator(const TDefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* P) noexcept {
        ::new (static_cast<void*>(P)) U;
    }
    template <class U, class... TArgs>
    void construct(U* P, TArgs&&... Args) {
        ::new (static_cast<void*>(P)) U(std::forward<TArgs>(Args)...);
    }
};

// Bytes that resize() leaves unset.
using TUnsetBytes = std::vector<uint8_t, TDefaultInitAllocator<uint8_t>>;

// Bits per pixel of a format (0 for ienull).
int32_t ImgBitsPerPixel(TImgPixelFormat Format);

// The image pack's colour triple (palette entries, colour-map entries).
struct TRGB {
    uint8_t b = 0;
    uint8_t g = 0;
    uint8_t r = 0;
    bool operator==(const TRGB&) const = default;
};

// 8-bit alpha mask, 255 = opaque. Rows are Width bytes, top row first.
class TImgMask {
public:
    // Allocates Width x Height bytes (contents undefined until Fill). False when the size is 0
    // in one dimension beyond the limits or the allocation fails.
    bool AllocateBits(int32_t Width, int32_t Height);
    // Changes the size keeping the overlapping pixels; new pixels are 255.
    bool Resize(int32_t Width, int32_t Height);
    void Fill(uint8_t Value);
    void SetPixel(int32_t X, int32_t Y, uint8_t Value);   // ignored outside the mask
    uint8_t GetPixel(int32_t X, int32_t Y) const;          // 0 outside the mask
    uint8_t* Scanline(int32_t Y) { return Bits.data() + static_cast<size_t>(Y) * static_cast<size_t>(FWidth); }
    const uint8_t* Scanline(int32_t Y) const { return Bits.data() + static_cast<size_t>(Y) * static_cast<size_t>(FWidth); }
    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    bool IsEmpty() const { return FWidth == 0 || FHeight == 0; }

    // True while the mask is known to be entirely opaque.
    bool Full = true;

private:
    std::vector<uint8_t> Bits;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
};

// Access mode hint of a bitmap while a decoder fills it (kept for callers; no effect on storage).
enum TImgBitmapAccess : int32_t { iebaReadWrite = 0, iebaWriteOnly };

// Bitmap with scanline access, top row first. Rows are RowLen() bytes: ceil(Width * bpp / 8).
class TImgBitmap {
public:
    // Largest pixel buffer a bitmap will allocate (hostile input must not exhaust memory).
    static constexpr uint64_t MaxBytes = uint64_t(1) << 30;
    static constexpr int32_t MaxDimension = 1 << 20;

    // Allocates Width x Height in Format, every byte set to FillByte (0 by default); the palette
    // is emptied (px8p gets 256 black entries). False (bitmap left empty) when a size is not
    // 1..MaxDimension, the buffer would pass MaxBytes, or memory runs out.
    bool Allocate(int32_t Width, int32_t Height, TImgPixelFormat Format, uint8_t FillByte = 0);
    // As Allocate, but the rows are left unset: the caller writes every row before it is read.
    bool AllocateUnfilled(int32_t Width, int32_t Height, TImgPixelFormat Format);
    void FreeImage();
    // Cuts the bitmap to Width x Height (both at most the current size), keeping the top-left.
    void Crop(int32_t Width, int32_t Height);
    void Fill(uint8_t Value);  // every byte of every row
    void Assign(const TImgBitmap& Source);

    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    TImgPixelFormat PixelFormat() const { return FFormat; }
    int32_t BitCount() const { return ImgBitsPerPixel(FFormat); }
    size_t RowLen() const { return FRowLen; }
    bool IsEmpty() const { return FWidth == 0 || FHeight == 0; }
    size_t ByteSize() const { return Bits.size(); }

    uint8_t* Scanline(int32_t Y) { return Bits.data() + static_cast<size_t>(Y) * FRowLen; }
    const uint8_t* Scanline(int32_t Y) const { return Bits.data() + static_cast<size_t>(Y) * FRowLen; }

    // Palette of px8p bitmaps.
    std::vector<TRGB> Palette;

    // Optional alpha channel (same size, 255 = opaque); the PDF writer adds a soft mask for it.
    std::unique_ptr<TImgMask> AlphaChannel;
    bool HasAlphaChannel() const { return AlphaChannel && !AlphaChannel->IsEmpty(); }

    TImgBitmapAccess Access = iebaReadWrite;

private:
    bool AllocateBytes(int32_t Width, int32_t Height, TImgPixelFormat Format, const uint8_t* FillByte);
    TUnsetBytes Bits;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    size_t FRowLen = 0;
    TImgPixelFormat FFormat = ienull;
};
