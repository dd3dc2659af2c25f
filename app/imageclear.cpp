#include "app/imageclear.h"

#include "app/dbtables.h"

#include <sodium.h>

#include <stdexcept>

namespace orv {

JudgedImage JudgeImageBytes(std::string_view image) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(image.data()), image.size());
    static const char* const hex = "0123456789abcdef";
    JudgedImage j;
    j.length = image.size();
    j.sha256.reserve(2 * sizeof digest);
    for (unsigned char c : digest) {
        j.sha256 += hex[c >> 4];
        j.sha256 += hex[c & 15];
    }
    return j;
}

bool ClearJudgedImage(db::Connection& conn, const ImageClearing& clearing, const JudgedImage& judged) {
    std::string set = clearing.set;
    if (clearing.clearImage) set += (set.empty() ? "" : ", ") + std::string("image = NULL");
    if (set.empty()) throw std::logic_error("ClearJudgedImage: nothing to write");
    db::Params params = clearing.params;
    params.setInt("fjudged_length", static_cast<long long>(judged.length));
    params.set("fjudged_sha256", judged.sha256);
    const uint64_t written = conn.execute("UPDATE " + QuoteIdent(clearing.table) + " SET " + set + " WHERE (" +
                                              clearing.where +
                                              ") AND LENGTH(image) = :fjudged_length"
                                              " AND SHA2(image, 256) = :fjudged_sha256",
                                          params);
    return written > 0;
}

}  // namespace orv
