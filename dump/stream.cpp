/*
 * Implements an in-memory stream and a stdio file stream behind shared read, write, seek and size
 * calls. Memory reads stop at the data end, while memory writes past it grow the buffer. File
 * failures raise EStreamError naming the path, and Close surfaces write errors that the destructor
 * would drop.
 */
#include "dump/stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orv::dump {

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || FPos >= GetSize()) return 0;
    // Copies what remains, e.g. size 10, position 8, count 5 gives 2 bytes.
    int64_t n = std::min(count, GetSize() - FPos);
    std::memcpy(buffer, FData.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return n;
}

void TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return;
    size_t end = static_cast<size_t>(FPos + count);
    if (end > FData.size()) FData.resize(end);
    std::memcpy(FData.data() + FPos, buffer, static_cast<size_t>(count));
    FPos += count;
}

void TMemoryStream::SetPosition(int64_t position) {
    // Only negative positions are rejected: past the end, reads return 0 and writes extend the
    // data.
    if (position < 0) throw EStreamError("Stream position out of range");
    FPos = position;
}

TFileStream::TFileStream(const std::string& path, Mode mode) : FPath(path) {
    FFile = std::fopen(path.c_str(), mode == fmCreate ? "wb" : "rb");
    if (!FFile)
        throw EStreamError("Cannot " + std::string(mode == fmCreate ? "create" : "open") +
                           " file \"" + path + "\". " + std::strerror(errno));
}

TFileStream::~TFileStream() {
    if (FFile) std::fclose(FFile);
}

void TFileStream::Close() {
    if (!FFile) return;
    // Flushing first surfaces buffered write errors; fclose still runs, and nulling FFile stops
    // the destructor closing it twice.
    bool bad = std::fflush(FFile) != 0 || std::ferror(FFile);
    bad = std::fclose(FFile) != 0 || bad;
    FFile = nullptr;
    if (bad) throw EStreamError("Cannot write file \"" + FPath + "\"");
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    size_t n = std::fread(buffer, 1, static_cast<size_t>(count), FFile);
    // A short read without an error means end of file.
    if (n == 0 && std::ferror(FFile)) throw EStreamError("Cannot read file \"" + FPath + "\"");
    return static_cast<int64_t>(n);
}

void TFileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return;
    if (std::fwrite(buffer, 1, static_cast<size_t>(count), FFile) != static_cast<size_t>(count))
        throw EStreamError("Cannot write file \"" + FPath + "\". " + std::strerror(errno));
}

int64_t TFileStream::GetPosition() const { return ftello(FFile); }

void TFileStream::SetPosition(int64_t position) {
    if (fseeko(FFile, position, SEEK_SET) != 0) throw EStreamError("Cannot seek in \"" + FPath + "\"");
}

int64_t TFileStream::GetSize() const {
    // Flushing lets fstat count bytes still held in the stdio buffer.
    std::fflush(FFile);
    struct stat st {};
    if (fstat(fileno(FFile), &st) != 0) return 0;
    return st.st_size;
}

}  // namespace orv::dump
