// TIFF and BigTIFF reader: header, IFD chain, tags, and the decoding of one frame into a bitmap.
//
// Failures are reported only through the progress record's abort flag (a frame of which nothing
// can be decoded) and TImageParams::TIFF_FrameIncomplete (a frame decoded in part); the reader
// shows no message and raises nothing of its own. Stream and allocation exceptions pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/imgbitmap.h"
#include "platform/image/imgparams.h"
#include "platform/image/imgprogress.h"
#include "platform/image/imgstream.h"

// Limits applied to hostile files before anything is allocated.
namespace tiffcaps {
constexpr int64_t MaxFrames = 65536;          // IFDs walked in one chain
constexpr int64_t MaxEntries = 65536;         // entries of one directory
constexpr int64_t MaxDimension = 1 << 20;     // image width / height
constexpr int64_t MaxArrayItems = 1 << 24;    // strip / tile offset arrays
constexpr int64_t MaxBlockBytes = int64_t(1) << 30;  // one strip or tile, raw or decoded
constexpr int64_t MaxMetadataBytes = int64_t(64) << 20;  // one metadata block (ICC, XMP, IPTC, ...)
}  // namespace tiffcaps

// The frames of one chain as the first walk found them: the offset of every counted IFD. A
// caller that reads the frames of a file one after another passes the same index to each read,
// so the chain is walked once, not once per frame.
struct TTiffChainIndex {
    bool Walked = false;
    int64_t StreamBase = 0;
    std::vector<uint64_t> Offsets;
};

// One directory of a TIFF file.
class TImgTIFFIFDReader {
public:
    TImgTIFFIFDReader() = default;
    ~TImgTIFFIFDReader() { Clear(); }
    TImgTIFFIFDReader(const TImgTIFFIFDReader&) = delete;
    TImgTIFFIFDReader& operator=(const TImgTIFFIFDReader&) = delete;

    void Clear();
    void Assign(const TImgTIFFIFDReader& Source);

    // Walks the chain from Offset, keeps the entries of IFD number ImageIndex, counts the frames.
    // With a walked Chain the IFD is read at its recorded offset without a walk; an unwalked one
    // is filled by this walk. An IFD counts as a frame when at least one of its entries lies
    // inside the file (so the count agrees with what the frame reads find).
    bool ReadIFD(int32_t ImageIndex, uint64_t Offset, int32_t& ImageCount, TTiffChainIndex* Chain = nullptr);
    // Reads one classic directory (12-byte entries) at Offset, as an EXIF/GPS/interop IFD.
    bool ReadClassicIFDAt(uint64_t Offset);

    int32_t FindTAG(uint16_t tagID) const;
    int64_t GetDataNum(int32_t tagIndex) const;
    int32_t GetDataType(int32_t tagIndex) const;
    uint64_t GetDataPos(int32_t tagIndex) const;
    uint64_t GetDataLengthInBytes(int32_t tagIndex) const;
    uint64_t GetItem(int32_t tagIndex, int64_t dataIndex) const;

    int64_t ReadInteger(uint16_t tagID, int64_t idx, int64_t def) const;
    double ReadRational(uint16_t tagID, int64_t idx, double defaultValue) const;
    double ReadURational(uint16_t tagID, int64_t idx, double defaultValue) const;
    int64_t ReadArrayIntegers(std::vector<int64_t>& ar, uint16_t tagID) const;
    std::vector<uint8_t> ReadRawData(uint16_t tagID) const;   // empty when absent/oversized
    std::vector<uint8_t> ReadRawDataAsArrayOfByte(uint16_t tagID) const;
    // The entry's data as a metadata block: empty when the tag is absent, when any of the data
    // lies past the end of the stream, or when it is larger than tiffcaps::MaxMetadataBytes.
    std::vector<uint8_t> ReadBlock(uint16_t tagID) const;
    std::string ReadString(uint16_t tagID, bool truncToEZ) const;
    std::u16string ReadWideString(uint16_t tagID) const;

    bool LittleEndian = true;
    TImgStream* Stream = nullptr;  // not owned
    std::vector<uint8_t> IFD;      // classic entries, 12 bytes each
    std::vector<uint8_t> BigIFD;   // BigTIFF entries, 20 bytes each
    int32_t NumTags = 0;
    int64_t StreamBase = 0;
    bool IsBigTIFF = false;
    int32_t DataPosSize = 4;

private:
    // Whether the entries at FSortedFor (NumTags of them when checked) are in ascending tag order.
    mutable const uint8_t* FSortedFor = nullptr;
    mutable int32_t FSortedCount = -1;
    mutable bool FSorted = false;
    const uint8_t* Entry(int32_t tagIndex) const;
    bool ReadEntries(uint64_t Offset, bool Classic, int32_t ImageIndex, int32_t& ImageCount, bool Walk,
                     std::vector<uint64_t>* Record = nullptr);
    void SwapEntries();
};

// A frame's coded data as the file holds it, when the frame is one strip of CCITT Group 3 or 4
// or new-style JPEG data: what another file needs to carry the frame's code unchanged. Filled by
// a read that asks for it (TTiffReadOptions::Stored), before the frame is decoded; whether the
// frame then decodes whole is the read's own result.
struct TTiffStoredStrip {
    bool Present = false;  // one strip, its byte count inside the file, and one of those codes
    uint16_t Compression = 1, Photometric = 0, Orientation = 1;
    int32_t T4Options = 0, FillOrder = 1, SamplesPerPixel = 1, BitsPerSample = 1;
    int32_t Width = 0, Height = 0;
    std::vector<uint8_t> Data;        // the strip's bytes
    std::vector<uint8_t> JPEGTables;  // new-style JPEG: the tables shared by the strips
};

// Options of one ReadTiffImage call.
struct TTiffReadOptions {
    bool Preview = false;        // header, tags and parameters only
    bool TranslateBase = false;  // stream position at entry is the stream base
    bool IgnoreAlpha = false;    // never produce an alpha mask
    bool IsExifThumb = false;    // embedded thumbnail: size 0 accepted, above 1024 refused
    bool IsEXIFData = false;     // the data is an EXIF block
    const uint8_t* ProvidedHeader = nullptr;  // 8-byte classic header replacing the stream's
    TTiffChainIndex* Chain = nullptr;  // shared by the reads of one file's frames (may be null)
    TTiffStoredStrip* Stored = nullptr;  // receives the frame's stored strip (may be null)
};

// State of one ReadTiffImage call.
class TTIFFReaderContext {
public:
    TTIFFReaderContext();
    ~TTIFFReaderContext();

    void ReadStream(TImgBitmap* Bitmap, TImgStream& Stream, int32_t& ImageCount, TImageParams& ImageParams,
                    TProgressRec& Progress, std::unique_ptr<TImgMask>& AlphaChannel,
                    const TTiffReadOptions& Options);

    std::unique_ptr<TImgTIFFIFDReader> MainIFD, ExifIFD, GpsIFD, InteropIFD;

    int32_t ImageWidth = 0, ImageHeight = 0, SamplesPerPixel = 1, BitsPerSample = 1, RowsPerStrip = 0;
    int32_t TileWidth = -1, TileLength = -1;
    uint16_t PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1,
             SampleFormat = 1;
    std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
    int64_t StripOffsets_Num = 0, StripByteCounts_Num = 0, TileOffsets_Num = 0, TileByteCounts_Num = 0;
    std::vector<TRGB> ColorMap;
    int32_t ColorMap_Num = 0;
    struct TTransferTriple { uint16_t v[3]; };
    std::vector<TTransferTriple> TransferFunction;
    int32_t Transferfunction_Num = 0;
    int32_t Predictor = 1;
    std::vector<uint8_t> JPEGTables;
    int32_t JPEGTablesSize = 0;
    int32_t T4Options = 0, T6Options = 0, FillOrder = 1;
    std::string Software;
    int32_t YCbCrSubSampling[2] = {2, 2};
    int32_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0, JPEGRestartInterval = 0;
    int32_t JPEGLosslessPredictors[7] = {}, JPEGPointTransforms[7] = {}, JPEGQTables[7] = {},
            JPEGDCTables[7] = {}, JPEGACTables[7] = {};
    bool LittleEndian = true;
    TImageParams* RefParams = nullptr;
    TImgMask* AlphaChannel = nullptr;
    bool IgnoreAlpha = false;
    int32_t ExtraSamples = 0, ExtraSamplesCount = 0;
    int32_t ExtraSamplesVal[10] = {};
    void* jpgDecompressor = nullptr;  // kept by the JPEG frame decoder between blocks

    // Used by the frame decoder.
    TImgBitmap* Bitmap = nullptr;
    TImgStream* Stream = nullptr;
    TProgressRec* Progress = nullptr;
    TTiffReadOptions Opts;

private:
    bool ReadTiffHeader(uint64_t& FirstIFD);
    bool ReadBitsPerSample();
    void ReadColorMap();
    void ReadExtraSamples();
    void ReadTransferFunction();
    void ReadTags();
    void HandBackParams(int32_t ImageCount);
    void ReadMetadataBlocks();
    void ReadExifValues();
    void ReadResolution();
    void KeepStoredStrip(TTiffStoredStrip& Out) const;
};

// Reads frame ImageParams.TIFF_ImageIndex of the TIFF at Stream's position into Bitmap (none for
// parameters only; then Options.Preview must be true). ImageCount := the frames in the chain.
void ReadTiffImage(TImgBitmap* Bitmap, TImgStream& Stream, int32_t& ImageCount, TImageParams& ImageParams,
                   TProgressRec& Progress, std::unique_ptr<TImgMask>& AlphaChannel,
                   const TTiffReadOptions& Options = {});

// GPS version bytes as text ("2.2.0.0" for none), and back (4 bytes, NUL-padded).
std::string GpsVersionToText(const std::vector<uint8_t>& Bytes);
std::vector<uint8_t> TextToGpsVersion(const std::string& Text);

// Frame count of the TIFF at Stream's position (0 when it is no TIFF); no pixel is decoded.
int32_t TiffEnumImages(TImgStream& Stream);
