// Byte streams read by the tokenizer and written by the dump: a small seekable interface with
// a file and a memory implementation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace orv::dump {

class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to count bytes; returns the number read (0 at the end).
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    // Writes all count bytes or throws.
    virtual void Write(const void* buffer, int64_t count) = 0;
    virtual int64_t GetPosition() const = 0;
    virtual void SetPosition(int64_t position) = 0;
    virtual int64_t GetSize() const = 0;
};

// The stream over a string it owns.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string data) : FData(std::move(data)) {}
    int64_t Read(void* buffer, int64_t count) override;
    void Write(const void* buffer, int64_t count) override;
    int64_t GetPosition() const override { return FPos; }
    void SetPosition(int64_t position) override;
    int64_t GetSize() const override { return static_cast<int64_t>(FData.size()); }
    const std::string& Data() const { return FData; }

private:
    std::string FData;
    int64_t FPos = 0;
};

// A file opened for reading (fmOpenRead) or created for writing (fmCreate).
class TFileStream : public TStream {
public:
    enum Mode { fmOpenRead, fmCreate };
    TFileStream(const std::string& path, Mode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    int64_t Read(void* buffer, int64_t count) override;
    void Write(const void* buffer, int64_t count) override;
    int64_t GetPosition() const override;
    void SetPosition(int64_t position) override;
    int64_t GetSize() const override;
    // Flushes and closes; throws when the data could not be written.
    void Close();

private:
    std::FILE* FFile = nullptr;
    std::string FPath;
};

}  // namespace orv::dump
