/*
 * Implements seek, read and write for the two in-memory streams. A read copies at most what
 * remains after the position, and the owning stream grows when a write goes past its end.
 */
#include "platform/image/imgstream.h"

#include <algorithm>
#include <cstring>

void TImgMemoryView::Seek(int64_t Pos) { FPos = static_cast<size_t>(std::clamp<int64_t>(Pos, 0, Size())); }

size_t TImgMemoryView::Read(void* Buffer, size_t Count) {
    // Seek's clamp keeps FPos at or below FSize, so the subtraction cannot wrap.
    size_t n = std::min(Count, FSize - FPos);
    if (n) std::memcpy(Buffer, FData + FPos, n);
    FPos += n;
    return n;
}

void TImgMemoryStream::Seek(int64_t Pos) { FPos = static_cast<size_t>(std::clamp<int64_t>(Pos, 0, Size())); }

size_t TImgMemoryStream::Read(void* Buffer, size_t Count) {
    size_t n = std::min(Count, Bytes.size() - FPos);
    if (n) std::memcpy(Buffer, Bytes.data() + FPos, n);
    FPos += n;
    return n;
}

size_t TImgMemoryStream::Write(const void* Buffer, size_t Count) {
    if (!Count) return 0;
    // A write inside the stream overwrites; one past its end resizes first, filling any gap with
    // zero bytes.
    if (FPos + Count > Bytes.size()) Bytes.resize(FPos + Count);
    std::memcpy(Bytes.data() + FPos, Buffer, Count);
    FPos += Count;
    return Count;
}
