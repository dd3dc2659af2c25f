/*
 * Seals and opens passwords with a libsodium secretbox under one per-user key. The key is read
 * from its file on first use and cached in key_. protect() creates the file when it is missing,
 * whereas unprotect() only reads an existing key, so opening a value never writes anything to
 * disk. Every problem opening a sealed value, including a bad or missing key file, comes back from
 * unprotect() as nullopt rather than an exception.
 */
#include "platform/ini/protectedpassword.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orv::ini {

namespace {

// sodium_init may be called many times; a negative result is the only failure.
void ensureSodium() {
    if (sodium_init() < 0) throw TProtectError("libsodium cannot be initialised");
}

// Builds each prefix up to a '/' and then the full folder, as private 0700 folders, accepting any
// that already exist.
void makeFolders(const std::string& dir) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw TProtectError("cannot create folder " + part + ": " + std::strerror(errno));
    }
}

// Succeeds only when the file holds exactly n bytes: a shorter file ends with a read of 0, and a
// longer one fails the final one-byte read that must hit end of file.
bool readExact(int fd, unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    unsigned char extra;
    return ::read(fd, &extra, 1) == 0;
}

}  // namespace

TPasswordProtector::TPasswordProtector(std::string keyFile) : keyFile_(std::move(keyFile)) {}

bool TPasswordProtector::isProtected(std::string_view stored) {
    return stored.substr(0, kProtectedMarker.size()) == kProtectedMarker;
}

bool TPasswordProtector::loadKey(bool create) {
    // A key is loaded at most once per protector; later calls reuse key_.
    if (key_.size() == crypto_secretbox_KEYBYTES) return true;
    ensureSodium();
    // O_NOFOLLOW makes a symlink at the key path fail to open, and that error is reported by the
    // fd < 0 branch below.
    int fd = ::open(keyFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        auto slash = keyFile_.rfind('/');
        // The slash > 0 check skips folder creation for a key that sits directly in "/".
        if (slash != std::string::npos && slash > 0) makeFolders(keyFile_.substr(0, slash));
        std::string tmp = keyFile_ + ".XXXXXX";
        int tfd = ::mkstemp(tmp.data());
        if (tfd < 0) throw TProtectError("cannot create the password key " + keyFile_ + ": " + std::strerror(errno));
        unsigned char k[crypto_secretbox_KEYBYTES];
        randombytes_buf(k, sizeof k);
        bool ok = ::fchmod(tfd, 0600) == 0 && ::write(tfd, k, sizeof k) == static_cast<ssize_t>(sizeof k) &&
                  ::fsync(tfd) == 0;
        ::close(tfd);
        sodium_memzero(k, sizeof k);
        // link() refuses to replace a key another process made meanwhile; then that key is used.
        if (!ok || (::link(tmp.c_str(), keyFile_.c_str()) != 0 && errno != EEXIST)) {
            int err = errno;
            ::unlink(tmp.c_str());
            throw TProtectError("cannot write the password key " + keyFile_ + ": " + std::strerror(err));
        }
        ::unlink(tmp.c_str());
        // The key is always reopened from its final path, so a new key passes the same ownership
        // and mode checks as an existing one.
        fd = ::open(keyFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw TProtectError("cannot open the password key " + keyFile_ + ": " + std::strerror(errno));
    }
    struct stat st{};
    // The file must be regular, owned by the effective user, and carry no group or other
    // permission bits; otherwise loading throws.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        throw TProtectError("the password key " + keyFile_ + " must be a regular file of this user with mode 0600");
    }
    unsigned char k[crypto_secretbox_KEYBYTES];
    bool ok = readExact(fd, k, sizeof k);
    ::close(fd);
    if (!ok) throw TProtectError("the password key " + keyFile_ + " is damaged");
    key_.assign(reinterpret_cast<char*>(k), sizeof k);
    sodium_memzero(k, sizeof k);
    return true;
}

std::string TPasswordProtector::protect(std::string_view clear) {
    loadKey(true);
    // The box holds the nonce and then the MAC plus ciphertext; e.g. an 8-byte password needs 24 +
    // 16 + 8 = 48 bytes, which encode to 64 Base64 characters.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
    unsigned char* nonce = box.data();
    // A fresh random nonce per call means sealing the same password twice gives different stored
    // text.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(clear.data()),
                          clear.size(), nonce, reinterpret_cast<const unsigned char*>(key_.data()));
    std::string b64(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the terminating NUL, so the string is cut back to the
    // encoded characters.
    b64.resize(std::strlen(b64.c_str()));
    return std::string(kProtectedMarker) + b64;
}

std::optional<std::string> TPasswordProtector::unprotect(std::string_view stored) {
    // Text without the marker is returned unchanged, with no key needed.
    if (!isProtected(stored)) return std::string(stored);
    try {
        if (!loadKey(false)) return std::nullopt;
    } catch (const TProtectError&) {
        return std::nullopt;
    }
    std::string_view b64 = stored.substr(kProtectedMarker.size());
    // Decoded data is never longer than its Base64 text, so b64.size() bytes are enough.
    std::vector<unsigned char> box(b64.size());
    size_t len = 0;
    // With no characters to ignore and no end pointer, any non-Base64 character or trailing junk
    // makes decoding fail.
    if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Anything shorter than nonce plus MAC cannot be a sealed value.
    if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    std::string clear(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    // The MAC check fails for altered data or a different key, which gives nullopt rather than
    // garbage.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()), box.data() + crypto_secretbox_NONCEBYTES,
                                   len - crypto_secretbox_NONCEBYTES, box.data(),
                                   reinterpret_cast<const unsigned char*>(key_.data())) != 0)
        return std::nullopt;
    return clear;
}

}  // namespace orv::ini
