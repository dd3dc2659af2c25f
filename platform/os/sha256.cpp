/*
 * Computes SHA-256 through libcrypto's EVP interface. A Sha256 owns one digest context, set up in
 * its constructor. update may be called any number of times, and finish then yields the 32 bytes.
 * sha256Hex runs one object over a single buffer and spells the result as lowercase hex.
 */
#include "platform/os/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace os {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        // Freed here because a constructor that throws never runs the destructor.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::runtime_error("libcrypto cannot start a SHA-256 digest");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("libcrypto cannot compute a SHA-256 digest");
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    // A digest length other than 32 is treated as a failure too.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) != 1 || n != out.size())
        throw std::runtime_error("libcrypto cannot finish a SHA-256 digest");
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t c : h.finish()) {
        // High nibble first, so the byte 0x3c becomes "3c".
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace os
