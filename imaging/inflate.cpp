// InflateBuffer: a whole zlib stream into a new buffer, bounded by the caller's limit. A stream
// that ends within the limit is inflated by libdeflate in one call; every other case (damaged
// or cut data, a stream longer than the limit) goes through zlib, which keeps what it produced.
#include "imaging/inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <limits>

namespace {

struct TZStream {
    z_stream Z{};
    bool Open = false;
    ~TZStream() {
        if (Open) inflateEnd(&Z);
    }
};

struct TDeflateFree {
    void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* Decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, TDeflateFree> d(libdeflate_alloc_decompressor());
    return d.get();
}

// The whole stream in one call when it ends within MaxSize; false (Result empty) otherwise.
template <class TBuffer>
bool InflateWhole(std::span<const uint8_t> Data, TBuffer& Result, size_t MaxSize) {
    libdeflate_decompressor* d = Decompressor();
    if (!d || Data.empty()) return false;
    // Deflate cannot expand more than about 1032 to 1; a larger limit is not allocated.
    const size_t bound = Data.size() > (SIZE_MAX - 65536) / 1032 ? SIZE_MAX : Data.size() * 1032 + 65536;
    const size_t room = std::min(MaxSize, bound);
    try {
        Result.resize(room);
    } catch (const std::bad_alloc&) {
        Result.clear();
        return false;
    }
    size_t inUsed = 0, produced = 0;
    libdeflate_result rc =
        libdeflate_zlib_decompress_ex(d, Data.data(), Data.size(), Result.data(), room, &inUsed, &produced);
    if (rc != LIBDEFLATE_SUCCESS) {
        Result.clear();
        return false;
    }
    Result.resize(produced);
    if (produced < room / 2) Result.shrink_to_fit();
    return true;
}

template <class TBuffer>
TInflateResult InflateInto(std::span<const uint8_t> Data, TBuffer& Result, size_t MaxSize, size_t InitialSize) {
    Result.clear();
    TInflateResult r;
    if (InflateWhole(Data, Result, MaxSize)) {
        r.Size = Result.size();
        r.Status = TInflateStatus::Complete;
        return r;
    }
    // Growth step: the input size rounded up to a multiple of 256; the buffer also at least
    // doubles each time so that a highly compressed block needs few reallocations.
    const size_t step = std::max<size_t>(256, (Data.size() + 255) / 256 * 256);
    size_t size = std::min(InitialSize ? InitialSize : step, MaxSize);

    TZStream zs;
    int rc = inflateInit(&zs.Z);
    if (rc < 0) throw EInflateError(rc, "Error");
    zs.Open = true;

    try {
        Result.resize(size);
        size_t produced = 0;
        // zlib counts in uInt: feed the input in pieces when it is larger.
        const uint8_t* in = Data.data();
        size_t inLeft = Data.size();
        constexpr size_t MaxChunk = std::numeric_limits<uInt>::max();
        // The next piece of input once zlib has taken the previous one.
        auto feedInput = [&] {
            if (zs.Z.avail_in == 0 && inLeft > 0) {
                size_t n = std::min(inLeft, MaxChunk);
                zs.Z.next_in = const_cast<Bytef*>(in);
                zs.Z.avail_in = static_cast<uInt>(n);
                in += n;
                inLeft -= n;
            }
        };
        for (;;) {
            if (produced == Result.size()) {
                if (Result.size() >= MaxSize) {
                    // Full at the limit: the stream may still end here (its checksum left).
                    uint8_t probe;
                    zs.Z.next_out = &probe;
                    zs.Z.avail_out = 1;
                    feedInput();
                    rc = inflate(&zs.Z, Z_NO_FLUSH);
                    if (zs.Z.avail_out == 0) r.Status = TInflateStatus::LimitReached;
                    else if (rc == Z_STREAM_END) r.Status = TInflateStatus::Complete;
                    else r.Status = TInflateStatus::Truncated;
                    break;
                }
                size_t grow = std::max(step, Result.size());
                size_t next = Result.size() + std::min(grow, MaxSize - Result.size());
                Result.resize(next);
            }
            feedInput();
            const size_t room = std::min(Result.size() - produced, MaxChunk);
            zs.Z.next_out = Result.data() + produced;
            zs.Z.avail_out = static_cast<uInt>(room);
            const uInt inBefore = zs.Z.avail_in;
            rc = inflate(&zs.Z, Z_NO_FLUSH);
            const size_t out = room - zs.Z.avail_out;
            produced += out;
            if (rc == Z_BUF_ERROR && out == 0 && zs.Z.avail_in == inBefore && room > 0 &&
                (inBefore > 0 || inLeft == 0)) {
                r.Status = TInflateStatus::Truncated;  // no progress possible
                break;
            }
            if (rc == Z_STREAM_END) {
                r.Status = TInflateStatus::Complete;
                break;
            }
            if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) {
                r.Status = TInflateStatus::Truncated;
                break;
            }
            if (rc == Z_BUF_ERROR) continue;  // output full: grow and go on
            if (rc < 0) throw EInflateError(rc, "Error");
            // Z_OK: the output is full, or more input is needed.
            if (produced < Result.size() && zs.Z.avail_in == 0 && inLeft == 0) {
                r.Status = TInflateStatus::Truncated;
                break;
            }
        }
        rc = inflateEnd(&zs.Z);
        zs.Open = false;
        if (rc < 0) throw EInflateError(rc, "Error");
        Result.resize(produced);
        Result.shrink_to_fit();
        r.Size = produced;
        return r;
    } catch (...) {
        TBuffer().swap(Result);
        throw;
    }
}

}  // namespace

bool InflateExact(std::span<const uint8_t> Data, uint8_t* Out, size_t Size) {
    libdeflate_decompressor* d = Decompressor();
    if (!d || Data.empty() || Size == 0) return false;
    size_t inUsed = 0, produced = 0;
    return libdeflate_zlib_decompress_ex(d, Data.data(), Data.size(), Out, Size, &inUsed, &produced) ==
               LIBDEFLATE_SUCCESS &&
           produced == Size;
}

TInflateResult InflateBuffer(std::span<const uint8_t> Data, std::vector<uint8_t>& Result, size_t MaxSize,
                             size_t InitialSize) {
    return InflateInto(Data, Result, MaxSize, InitialSize);
}

TInflateResult InflateBuffer(std::span<const uint8_t> Data, TUnsetBytes& Result, size_t MaxSize, size_t InitialSize) {
    return InflateInto(Data, Result, MaxSize, InitialSize);
}
