// Test-only libtiff harness: the oracle our TIFF reader is compared with. It writes the seed
// images, decodes any TIFF into plain samples, and reads raw strips. Linked into the tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tiffharness {

// A frame as libtiff decodes it: samples interleaved per pixel (planar frames are interleaved
// here), rows of RowBytes = ceil(Width * Spp * Bps / 8) bytes, 16-bit samples in host order.
struct Frame {
    uint32_t Width = 0, Height = 0;
    uint16_t Spp = 1, Bps = 1, Photometric = 0, Planar = 1, Compression = 1, FillOrder = 1;
    size_t RowBytes = 0;
    std::vector<uint8_t> Samples;
    std::vector<uint16_t> Red, Green, Blue;  // colour map, when present
    bool Ok = false;
};

// Every frame of the file (empty when libtiff cannot open it).
std::vector<Frame> ReadFrames(const std::string& Path);

// Frame 0 through libtiff's RGBA interface (its own colour conversions): ABGR words, top row
// first; empty when libtiff refuses it.
std::vector<uint32_t> ReadRgba(const std::string& Path, uint32_t& Width, uint32_t& Height);

// A seed image to write uncompressed.
struct Seed {
    uint32_t Width = 0, Height = 0;
    uint16_t Spp = 1, Bps = 1, Photometric = 1;
    std::vector<uint8_t> Samples;              // interleaved rows of ceil(W * Spp * Bps / 8) bytes
    std::vector<uint16_t> Red, Green, Blue;    // palette images
    // When set: the ExtraSamples values (else one unassociated alpha for 2 and 4 samples), the
    // SampleFormat, and the YCbCr subsampling (Samples then hold the data units).
    std::vector<uint16_t> Extra;
    uint16_t SampleFormat = 1;
    uint16_t SubH = 0, SubV = 0;
    std::vector<float> WhitePoint;  // the WhitePoint tag's chromaticity x, y, when set
};

// Writes Seed as an uncompressed, single-strip TIFF. False on failure.
bool WriteSeed(const std::string& Path, const Seed& S);

// Writes an arbitrary bilevel image as one strip of already-compressed data with the given
// compression and options (the stream of an encoder under test wrapped as a strip).
bool WriteRawStrip(const std::string& Path, uint32_t Width, uint32_t Height, uint16_t Compression,
                   uint32_t T4Options, uint16_t Photometric, const std::vector<uint8_t>& Data);

// Raw (still compressed) bytes of one strip of frame 0.
std::vector<uint8_t> ReadRawStrip(const std::string& Path, uint32_t Strip);

// The seed images the fixtures are made from (deterministic patterns).
Seed BilevelSeed(uint32_t Width, uint32_t Height);
Seed GreySeed(uint32_t Width, uint32_t Height, uint16_t Bps);
Seed PaletteSeed(uint32_t Width, uint32_t Height, uint16_t Bps = 8);
Seed GreyAlphaSeed(uint32_t Width, uint32_t Height);
Seed RgbSeed(uint32_t Width, uint32_t Height, uint16_t Spp, uint16_t Bps = 8);

}  // namespace tiffharness
