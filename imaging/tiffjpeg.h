// JPEG decoding for the TIFF reader through libjpeg-turbo (the libjpeg API): the streams of
// new-style JPEG strips and tiles (with the shared tables of the JPEGTables tag) and the streams
// the old-style JPEG frames are built into. Errors of the library come back through
// setjmp/longjmp inside the decoder; no C++ exception ever crosses libjpeg's frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class TTiffJpegDecoder {
public:
    TTiffJpegDecoder();
    ~TTiffJpegDecoder();
    TTiffJpegDecoder(const TTiffJpegDecoder&) = delete;
    TTiffJpegDecoder& operator=(const TTiffJpegDecoder&) = delete;

    // Reads a tables-only stream (JPEGTables); the tables serve every later Decode. False when
    // the library refuses it (the tables are then those of the streams themselves).
    bool LoadTables(std::span<const uint8_t> Tables);

    // How the stored components are to be taken: as the stream's own markers say (Auto), as
    // YCbCr to be turned into RGB, or as RGB kept as it is.
    enum class TColour : uint8_t { Auto, YCbCr, RGB };

    struct TResult {
        int32_t Width = 0, Height = 0, Components = 0;  // of the stream
        int32_t Rows = 0;        // rows handed to OnRow
        bool Damaged = false;    // the library warned of corrupt or missing data
        bool Failed = false;     // the library stopped with an error (Rows says how far it got)
    };

    // Decodes one stream; each row (Width * Components bytes: grey, RGB or CMYK) goes to
    // OnRow(y, row, Width, Components) in order. OnRow returning false ends the decoding there
    // (not a failure).
    // Streams whose decoding would need more than MaxMemory bytes are refused (Failed).
    // With Target: three-component streams come out as blue, green, red when Target->Bgr, and
    // each row is decoded straight into Target->RowAt(y, width, components) (room for width *
    // components bytes), or into the decoder's own buffer where that gives null; OnRow gets the
    // row where it was written.
    struct TTarget {
        bool Bgr = false;
        std::function<uint8_t*(int32_t, int32_t, int32_t)> RowAt;
    };
    TResult Decode(std::span<const uint8_t> Data, TColour Colour,
                   const std::function<bool(int32_t, const uint8_t*, int32_t, int32_t)>& OnRow,
                   const TTarget* Target = nullptr);

    static constexpr uint64_t MaxMemory = uint64_t(512) << 20;

private:
    struct TImpl;
    std::unique_ptr<TImpl> P;
};

// Length of the JPEG stream at the start of Data (SOI to EOI inclusive), walking its marker
// segments and entropy-coded data; -1 when Data does not start with SOI or no EOI is found.
int64_t JpegStreamLength(std::span<const uint8_t> Data);
