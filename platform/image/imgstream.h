// Byte streams the image readers and writers work on. Reads are bounds-checked: a read past the
// end returns fewer bytes, never more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class TImgStream {
public:
    virtual ~TImgStream() = default;
    virtual int64_t Size() const = 0;
    virtual int64_t Position() const = 0;
    // Moves to Pos (clamped to 0..Size()).
    virtual void Seek(int64_t Pos) = 0;
    // Reads up to Count bytes at the position and advances; returns the bytes read.
    virtual size_t Read(void* Buffer, size_t Count) = 0;
    // Writes Count bytes at the position (growing the stream); returns the bytes written.
    virtual size_t Write(const void* Buffer, size_t Count) = 0;
    // The whole stream as one block of memory, when it is held in memory (null otherwise);
    // readers use it to decode blocks in place instead of copying them.
    virtual const uint8_t* Memory() const { return nullptr; }
};

// Read-only view of memory the caller keeps alive (TIFF blobs, fuzz inputs).
class TImgMemoryView final : public TImgStream {
public:
    TImgMemoryView(const void* Data, size_t Size) : FData(static_cast<const uint8_t*>(Data)), FSize(Size) {}
    int64_t Size() const override { return static_cast<int64_t>(FSize); }
    int64_t Position() const override { return static_cast<int64_t>(FPos); }
    void Seek(int64_t Pos) override;
    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void*, size_t) override { return 0; }
    const uint8_t* Memory() const override { return FData; }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FPos = 0;
};

// Growable in-memory stream that owns its bytes.
class TImgMemoryStream final : public TImgStream {
public:
    TImgMemoryStream() = default;
    explicit TImgMemoryStream(std::vector<uint8_t> Data) : Bytes(std::move(Data)) {}
    int64_t Size() const override { return static_cast<int64_t>(Bytes.size()); }
    int64_t Position() const override { return static_cast<int64_t>(FPos); }
    void Seek(int64_t Pos) override;
    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void* Buffer, size_t Count) override;
    const uint8_t* Memory() const override { return Bytes.data(); }

    std::vector<uint8_t> Bytes;

private:
    size_t FPos = 0;
};
