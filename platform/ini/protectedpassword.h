// Protected passwords: the settings file never holds a password in the clear. A protected value is
// the marker followed by Base64 of (nonce || secretbox ciphertext), sealed with a random 32-byte
// per-user key kept in a 0600 file. A value without the marker is a clear password.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::ini {

inline constexpr std::string_view kProtectedMarker = "{orv-sb1}";

class TProtectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TPasswordProtector {
public:
    // keyFile: the per-user key; created (mode 0600, folder 0700) at the first protect.
    explicit TPasswordProtector(std::string keyFile);

    static bool isProtected(std::string_view stored);

    // Seals a clear password. Throws TProtectError when the key cannot be made or read.
    std::string protect(std::string_view clear);

    // A clear value comes back as it stands; a protected value that opens gives the password;
    // one that does not (tampered, another user's key, no key) gives nullopt.
    std::optional<std::string> unprotect(std::string_view stored);

    const std::string& keyFile() const { return keyFile_; }

private:
    bool loadKey(bool create);
    std::string keyFile_;
    std::string key_;  // 32 bytes once loaded
};

}  // namespace orv::ini
