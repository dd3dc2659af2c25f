// SHA-256 through libcrypto's EVP, which uses the CPU's SHA instructions where it has them
// (several times the speed of a portable implementation on a 1 MB scan). Thread-safe: every call
// has its own context.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace os {

// An incremental digest, for bytes that arrive in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // The digest of everything given; the object is then spent.
    std::array<uint8_t, 32> finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

// The digest of the bytes as 64 lowercase hexadecimal digits (what the server's SHA2(x, 256)
// returns).
std::string sha256Hex(std::string_view bytes);

}  // namespace os
