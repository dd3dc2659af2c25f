/*
 * Decodes JPEG-compressed TIFF strips or tiles through libjpeg and measures how long a JPEG stream
 * is. Each decoder owns one decompress object for its whole life. LoadTables reads a tables-only
 * stream, and those tables stay in the object for later Decode calls on abbreviated data. Each
 * libjpeg error longjmps back to the setjmp armed by the running method, which aborts the
 * decompression and reports failure. Decode passes each row to OnRow, decoding into Target's
 * buffer when RowAt supplies one and into an internal row buffer otherwise.
 */
#include "imaging/tiffjpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

namespace {

// pub is the first member, so cinfo->err can be cast back to the whole ErrorManager to reach jump.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

extern "C" void OnTiffJpegError(j_common_ptr cinfo) {
    // Control never returns to libjpeg; it resumes at the setjmp armed most recently, in the
    // constructor, LoadTables or Decode.
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings (level -1) are counted, trace messages dropped; nothing is printed.
extern "C" void OnTiffJpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0) ++cinfo->err->num_warnings;
}

extern "C" void OnTiffJpegOutput(j_common_ptr) {}

}  // namespace

struct TTiffJpegDecoder::TImpl {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    bool created = false;
    std::vector<uint8_t> row;
};

TTiffJpegDecoder::TTiffJpegDecoder() : P(new TImpl) {
    P->cinfo.err = jpeg_std_error(&P->err.pub);
    P->err.pub.error_exit = OnTiffJpegError;
    P->err.pub.emit_message = OnTiffJpegMessage;
    P->err.pub.output_message = OnTiffJpegOutput;
    if (setjmp(P->err.jump)) return;  // creation failed: every Decode fails
    jpeg_create_decompress(&P->cinfo);
    // Caps libjpeg's own allocations at MaxMemory.
    P->cinfo.mem->max_memory_to_use = static_cast<long>(MaxMemory);
    P->created = true;
}

TTiffJpegDecoder::~TTiffJpegDecoder() {
    if (P->created) jpeg_destroy_decompress(&P->cinfo);
}

bool TTiffJpegDecoder::LoadTables(std::span<const uint8_t> Tables) {
    if (!P->created || Tables.empty()) return false;
    jpeg_decompress_struct& c = P->cinfo;
    if (setjmp(P->err.jump)) {
        jpeg_abort_decompress(&c);
        return false;
    }
    jpeg_mem_src(&c, Tables.data(), static_cast<unsigned long>(Tables.size()));
    // FALSE makes a stream holding only tables acceptable, so JPEG_HEADER_TABLES_ONLY counts as
    // success.
    int r = jpeg_read_header(&c, FALSE);
    jpeg_abort_decompress(&c);  // keeps the tables read
    return r == JPEG_HEADER_TABLES_ONLY || r == JPEG_HEADER_OK;
}

TTiffJpegDecoder::TResult TTiffJpegDecoder::Decode(std::span<const uint8_t> Data, TColour Colour,
                                                   const std::function<bool(int32_t, const uint8_t*, int32_t, int32_t)>& OnRow,
                                                   const TTarget* Target) {
    TResult res;
    // Input shorter than 4 bytes is rejected before libjpeg sees it.
    if (!P->created || Data.size() < 4) {
        res.Failed = true;
        return res;
    }
    jpeg_decompress_struct& c = P->cinfo;
    // Written after setjmp and read after a longjmp: kept in memory, not in registers.
    volatile int32_t rows = 0;
    volatile bool stopped = false;
    P->err.pub.num_warnings = 0;
    if (setjmp(P->err.jump)) {
        jpeg_abort_decompress(&c);
        res.Rows = rows;
        res.Failed = true;
        res.Damaged = true;
        return res;
    }
    jpeg_mem_src(&c, Data.data(), static_cast<unsigned long>(Data.size()));
    if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) {
        jpeg_abort_decompress(&c);
        res.Failed = true;
        return res;
    }
    res.Width = static_cast<int32_t>(c.image_width);
    res.Height = static_cast<int32_t>(c.image_height);
    res.Components = c.num_components;
    if (c.num_components == 3) {
        // The colour space from the TIFF tags overrides libjpeg's guess; any other Colour keeps
        // the guess.
        if (Colour == TColour::YCbCr) c.jpeg_color_space = JCS_YCbCr;
        else if (Colour == TColour::RGB) c.jpeg_color_space = JCS_RGB;
        c.out_color_space = Target && Target->Bgr ? JCS_EXT_BGR : JCS_RGB;
    } else if (c.num_components == 1) {
        c.out_color_space = JCS_GRAYSCALE;
    } else if (c.num_components == 4) {
        c.out_color_space = JCS_CMYK;
    } else {
        jpeg_abort_decompress(&c);
        res.Failed = true;
        return res;
    }
    // A multi-scan stream keeps the coefficients of the whole image.
    const uint64_t pixels = uint64_t(c.image_width) * uint64_t(c.image_height) * uint64_t(c.num_components);
    // For 4000x3000 with 3 components, pixels is 36,000,000, and the doubled 72,000,000 is
    // compared against MaxMemory.
    if (jpeg_has_multiple_scans(&c) && pixels * 2 > MaxMemory) {
        jpeg_abort_decompress(&c);
        res.Failed = true;
        return res;
    }
    jpeg_start_decompress(&c);
    const size_t rowBytes = size_t(c.output_width) * size_t(c.output_components);
    // The buffer only grows and is reused across calls.
    if (P->row.size() < rowBytes) P->row.resize(rowBytes);
    res.Components = c.output_components;
    while (c.output_scanline < c.output_height) {
        const int32_t y = rows;
        uint8_t* own = Target && Target->RowAt
                           ? Target->RowAt(y, static_cast<int32_t>(c.output_width), c.output_components)
                           : nullptr;
        JSAMPROW line = own ? own : P->row.data();
        // A short read ends the loop, and res.Rows then reports fewer rows than the height.
        if (jpeg_read_scanlines(&c, &line, 1) != 1) break;
        rows = y + 1;
        if (!OnRow(y, line, static_cast<int32_t>(c.output_width), c.output_components)) {
            stopped = true;
            break;
        }
    }
    res.Rows = rows;
    res.Damaged = P->err.pub.num_warnings > 0;
    // jpeg_finish_decompress needs every scanline read, so a stopped or short decode is aborted
    // instead.
    if (stopped || c.output_scanline < c.output_height) jpeg_abort_decompress(&c);
    else jpeg_finish_decompress(&c);
    // Warnings raised while finishing also mark the result damaged.
    res.Damaged = res.Damaged || P->err.pub.num_warnings > 0;
    return res;
}

// Returns the byte count from SOI through EOI, or -1 if the markers are malformed or the data ends
// first; FF D8 FF D9 gives 4.
int64_t JpegStreamLength(std::span<const uint8_t> Data) {
    const size_t n = Data.size();
    if (n < 4 || Data[0] != 0xFF || Data[1] != 0xD8) return -1;
    size_t p = 2;
    while (p + 1 < n) {
        if (Data[p] != 0xFF) return -1;
        while (p + 1 < n && Data[p + 1] == 0xFF) ++p;  // fill bytes
        if (p + 1 >= n) return -1;
        const uint8_t m = Data[p + 1];
        p += 2;
        if (m == 0xD9) return static_cast<int64_t>(p);
        // These are standalone markers without a length field.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // no payload
        if (p + 2 > n) return -1;
        // The big-endian length includes its own two bytes, so values below 2 are invalid.
        const size_t len = size_t(Data[p]) << 8 | Data[p + 1];
        if (len < 2 || p + len > n) return -1;
        p += len;
        if (m != 0xDA) continue;
        // Entropy-coded data up to the next marker that is neither a stuffed 0 nor a restart.
        while (p + 1 < n) {
            // Stuffed FF 00, restart markers and FF fill bytes are stepped over one byte at a
            // time; the next real marker is left at p for the outer loop.
            if (Data[p] == 0xFF && Data[p + 1] != 0 && !(Data[p + 1] >= 0xD0 && Data[p + 1] <= 0xD7) &&
                Data[p + 1] != 0xFF)
                break;
            ++p;
        }
    }
    return -1;
}
