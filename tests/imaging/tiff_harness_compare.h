// Reading with our reader and comparing with libtiff's samples after the reader's mapping
// (inversion by photometric, BGR order, palette, grey scaling).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/tiffread.h"
#include "tiff_harness.h"

namespace tiffharness {

// Everything one call of ReadTiffImage fills: the bitmap, the params (the frame index goes in,
// flags such as TIFF_FrameIncomplete come out), the alpha mask, Count, and the Abort flag that
// progress points at.
struct OurFrame {
    TImgBitmap Bitmap;
    TImageParams Params;
    std::unique_ptr<TImgMask> Mask;
    int32_t Count = 0;
    bool Abort = false;
};

// Reads frame Index from an in-memory copy of the file. It is returned on the heap so that
// progress.Aborting, which points at f->Abort, stays valid however the caller moves the pointer.
inline std::unique_ptr<OurFrame> ReadOurs(const std::vector<uint8_t>& File, int32_t Index, bool Native = false,
                                          TTiffReadOptions Options = {}) {
    auto f = std::make_unique<OurFrame>();
    f->Params.TIFF_ImageIndex = Index;
    f->Params.NativePixelFormat = Native;
    TProgressRec progress;
    progress.Aborting = &f->Abort;
    TImgMemoryView stream(File.data(), File.size());
    // With Options.Preview set, no bitmap is passed, so Bitmap stays as constructed and only
    // Params, Count and Mask show the result.
    ReadTiffImage(Options.Preview ? nullptr : &f->Bitmap, stream, f->Count, f->Params, progress, f->Mask, Options);
    return f;
}

// Reads the whole file in 64 KiB chunks. A file that cannot be opened gives the same empty vector
// as an empty file.
inline std::vector<uint8_t> ReadBytes(const std::string& Path) {
    std::vector<uint8_t> out;
    FILE* fp = fopen(Path.c_str(), "rb");
    if (!fp) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(fp);
    return out;
}

// Sample k of pixel (x, y). 8-bit samples are single bytes and 16-bit ones are copied in host
// order; any other depth is read bit by bit, most significant bit first. For example, with Bps 4
// and idx 3 the bits run from 12 to 15, which is the low nibble of byte 1. Callers must keep x, y
// and k inside the frame.
inline uint32_t SampleAt(const Frame& f, uint32_t x, uint32_t y, uint32_t k) {
    const uint8_t* row = &f.Samples[y * f.RowBytes];
    size_t idx = size_t(x) * f.Spp + k;
    if (f.Bps == 8) return row[idx];
    if (f.Bps == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * idx, 2);
        return v;
    }
    uint32_t v = 0;
    size_t bit = idx * f.Bps;
    for (uint32_t b = 0; b < f.Bps; ++b) v = (v << 1) | ((row[(bit + b) >> 3] >> (7 - ((bit + b) & 7))) & 1u);
    return v;
}

// Compares our bitmap with libtiff's frame; returns a description of the first difference or "".
inline std::string CompareFrame(const Frame& f, const OurFrame& o) {
    const TImgBitmap& b = o.Bitmap;
    // The abort flag is checked before the size, so a reader that gave up is reported as such and
    // not as a size mismatch.
    if (o.Abort) return "our reader set the abort flag";
    if (uint32_t(b.Width()) != f.Width || uint32_t(b.Height()) != f.Height) return "size differs";
    // Photometric 0 (WhiteIsZero) and 1 (BlackIsZero) are the only kinds compared as grey; palette
    // and RGB take the branches below.
    const bool grey = f.Photometric == 0 || f.Photometric == 1;
    auto fail = [&](uint32_t x, uint32_t y, const char* what) {
        return std::string(what) + " differs at " + std::to_string(x) + "," + std::to_string(y);
    };
    // Bilevel frames must come out as px1g with 1 meaning white. A BlackIsZero sample therefore
    // matches as it is, and a WhiteIsZero sample is flipped with XOR before the comparison.
    if (f.Spp == 1 && f.Bps == 1 && grey) {
        if (b.PixelFormat() != px1g) return "not px1g";
        for (uint32_t y = 0; y < f.Height; ++y)
            for (uint32_t x = 0; x < f.Width; ++x) {
                uint32_t s = SampleAt(f, x, y, 0);
                uint32_t white = f.Photometric == 0 ? (s ^ 1) : s;
                // Bit x of our row, most significant bit first, the same packing SampleAt reads.
                uint32_t ours = (b.Scanline(int32_t(y))[x >> 3] >> (7 - (x & 7))) & 1u;
                if (white != ours) return fail(x, y, "bit");
            }
        return {};
    }
    for (uint32_t y = 0; y < f.Height; ++y)
        for (uint32_t x = 0; x < f.Width; ++x) {
            const uint8_t* line = b.Scanline(int32_t(y));
            uint8_t eb = 0, eg = 0, er = 0;
            if (grey) {
                uint32_t s = SampleAt(f, x, y, 0);
                // px16g is compared with the unscaled sample, inverted against 65535 for
                // WhiteIsZero. This suits only 16-bit frames, since no Bps scaling is applied on
                // this path.
                if (b.PixelFormat() == px16g) {
                    uint16_t v;
                    std::memcpy(&v, line + 2 * size_t(x), 2);
                    if (v != (f.Photometric == 0 ? 65535 - s : s)) return fail(x, y, "grey16");
                    continue;
                }
                // Short samples are stretched to the full 8-bit range: ×17 takes a 4-bit 15 to
                // 255, ×85 takes a 2-bit 3 to 255, and 16-bit samples keep their high byte.
                if (f.Bps == 4) s *= 17;
                if (f.Bps == 2) s *= 85;
                if (f.Bps == 16) s >>= 8;
                if (f.Photometric == 0) s = 255 - s;
                eb = eg = er = uint8_t(s);
                // Alpha is checked only for 8-bit grey plus alpha. Our mask must then hold exactly
                // the second sample, and a missing mask counts as a difference.
                if (f.Spp == 2 && f.Bps == 8 &&
                    (!o.Mask || o.Mask->GetPixel(int32_t(x), int32_t(y)) != SampleAt(f, x, y, 1)))
                    return fail(x, y, "alpha");
                // An 8-bit grey bitmap holds one byte per pixel; any other format falls through to
                // the px24RGB check with the grey value in all three channels.
                if (b.PixelFormat() == px8g) {
                    if (line[x] != eb) return fail(x, y, "grey");
                    continue;
                }
            } else if (f.Photometric == 3) {
                // Palette frames: a px8p bitmap must keep the index and carry libtiff's 16-bit map
                // entries cut to their high byte. Otherwise the expanded colour is expected.
                uint32_t i = SampleAt(f, x, y, 0);
                if (b.PixelFormat() == px8p) {
                    if (line[x] != i) return fail(x, y, "index");
                    TRGB e = b.Palette[i];
                    if (e.r != f.Red[i] >> 8 || e.g != f.Green[i] >> 8 || e.b != f.Blue[i] >> 8)
                        return fail(x, y, "palette entry");
                    continue;
                }
                er = uint8_t(f.Red[i] >> 8);
                eg = uint8_t(f.Green[i] >> 8);
                eb = uint8_t(f.Blue[i] >> 8);
            } else if (f.Bps == 16) {
                // 48-bit output must hold each 16-bit sample exactly, in R, G, B order and host
                // byte order. Other outputs get the high byte of each sample.
                if (b.PixelFormat() == px48RGB) {
                    for (uint32_t k = 0; k < 3; ++k) {
                        uint16_t v;
                        std::memcpy(&v, line + 6 * size_t(x) + 2 * k, 2);
                        if (v != SampleAt(f, x, y, k)) return fail(x, y, "rgb48");
                    }
                    continue;
                }
                er = uint8_t(SampleAt(f, x, y, 0) >> 8);
                eg = uint8_t(SampleAt(f, x, y, 1) >> 8);
                eb = uint8_t(SampleAt(f, x, y, 2) >> 8);
            } else {
                // The 8-bit RGB samples are used as they are. A fourth sample is taken as alpha
                // and must equal the mask.
                er = uint8_t(SampleAt(f, x, y, 0));
                eg = uint8_t(SampleAt(f, x, y, 1));
                eb = uint8_t(SampleAt(f, x, y, 2));
                if (f.Spp == 4 && f.Bps == 8) {
                    if (!o.Mask || o.Mask->GetPixel(int32_t(x), int32_t(y)) != SampleAt(f, x, y, 3))
                        return fail(x, y, "alpha");
                }
            }
            // Every path that did not continue ends here: the bitmap must be px24RGB, stored as B,
            // G, R.
            if (b.PixelFormat() != px24RGB) return "not px24RGB";
            const uint8_t* p = line + 3 * size_t(x);
            if (p[0] != eb || p[1] != eg || p[2] != er) return fail(x, y, "colour");
        }
    return {};
}

}  // namespace tiffharness
