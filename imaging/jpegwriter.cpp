/*
 * Encodes a 24-bit bitmap as JPEG with libjpeg into a malloc'd buffer that grows, then copies the
 * result into a vector. A libjpeg error formats its message and longjmps back to the setjmp in
 * Encode; other messages are silenced. All libjpeg state lives in one calloc'd Job, so nothing
 * rests on locals across the jump, and the buffer is freed on success and failure alike.
 */
#include "imaging/jpegwriter.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// The cast holds because pub is ErrorManager's first member; this never returns to libjpeg.
extern "C" void OnJpegError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

extern "C" void OnJpegMessage(j_common_ptr, int) {}
extern "C" void OnJpegOutput(j_common_ptr) {}

// Destination in a malloc'd buffer that grows; never throws.
struct Destination {
    jpeg_destination_mgr pub;
    JOCTET* buffer = nullptr;
    size_t capacity = 0;
};

extern "C" void DestInit(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    d->capacity = 1 << 16;
    d->buffer = static_cast<JOCTET*>(std::malloc(d->capacity));
    // A failed allocation becomes a libjpeg error, reaching OnJpegError.
    if (!d->buffer) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = d->capacity;
}

// Doubles the buffer and carries on; e.g. 65536 becomes 131072, with writing resuming at byte
// 65536 and 65536 free. If realloc fails, the old block stays in d->buffer and is freed later.
extern "C" boolean DestEmpty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<Destination*>(cinfo->dest);
    size_t used = d->capacity;  // the whole buffer is full when this is called
    size_t grown = d->capacity * 2;
    auto* p = static_cast<JOCTET*>(std::realloc(d->buffer, grown));
    if (!p) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    d->buffer = p;
    d->capacity = grown;
    d->pub.next_output_byte = d->buffer + used;
    d->pub.free_in_buffer = grown - used;
    return TRUE;
}

extern "C" void DestTerm(j_compress_ptr) {}

// Zero when DestInit never ran, since calloc left buffer null.
size_t DestUsed(const Destination& d) { return d.buffer ? d.capacity - d.pub.free_in_buffer : 0; }

// Everything libjpeg touches lives in this struct, so nothing depends on locals across longjmp.
struct Job {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    Destination dest;
};

bool Encode(Job& job, const TImgBitmap& bitmap, int quality, bool grey) {
    jpeg_compress_struct& c = job.cinfo;
    // Returns false when an error jumps back here.
    if (setjmp(job.err.jump)) return false;
    jpeg_create_compress(&c);
    job.dest.pub.init_destination = DestInit;
    job.dest.pub.empty_output_buffer = DestEmpty;
    job.dest.pub.term_destination = DestTerm;
    c.dest = &job.dest.pub;
    c.image_width = static_cast<JDIMENSION>(bitmap.Width());
    c.image_height = static_cast<JDIMENSION>(bitmap.Height());
    c.input_components = 3;
    // Rows go in as 3-byte BGR; grey asks for a greyscale JPEG made from that colour input.
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    if (grey) jpeg_set_colorspace(&c, JCS_GRAYSCALE);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bitmap.Scanline(static_cast<int32_t>(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    return true;
}

}  // namespace

bool JpegEncodeBitmap(const TImgBitmap& bitmap, int32_t quality, bool grey, std::vector<uint8_t>& out,
                      std::string* error) {
    out.clear();
    if (bitmap.PixelFormat() != px24RGB || bitmap.IsEmpty()) {
        if (error) *error = "JPEG coder: the bitmap is not 24-bit colour";
        return false;
    }
    // Quality is clamped to 1..100; e.g. 0 becomes 1 and 150 becomes 100.
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    auto* job = static_cast<Job*>(std::calloc(1, sizeof(Job)));
    if (!job) {
        if (error) *error = "JPEG coder: out of memory";
        return false;
    }
    job->cinfo.err = jpeg_std_error(&job->err.pub);
    job->err.pub.error_exit = OnJpegError;
    job->err.pub.output_message = OnJpegOutput;
    job->err.pub.emit_message = OnJpegMessage;
    const bool ok = Encode(*job, bitmap, quality, grey);
    // jpeg_destroy_compress runs on both paths, after the message is taken.
    if (!ok && error) *error = job->err.message;
    jpeg_destroy_compress(&job->cinfo);
    const size_t used = DestUsed(job->dest);
    bool copied = true;
    try {
        out.assign(job->dest.buffer, job->dest.buffer + used);
    } catch (...) {
        copied = false;
    }
    std::free(job->dest.buffer);
    std::free(job);
    // bad_alloc is raised only after both blocks are freed.
    if (!copied) throw std::bad_alloc();
    return ok;
}
