#include "app/imageclear.h"

#include "app/dbtables.h"

#include <sodium.h>

#include <stdexcept>

namespace orv {

JudgedBytes JudgeBytes(std::string_view bytes) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char* const hex = "0123456789abcdef";
    JudgedBytes j;
    j.length = bytes.size();
    j.sha256.reserve(2 * sizeof digest);
    for (unsigned char c : digest) {
        j.sha256 += hex[c >> 4];
        j.sha256 += hex[c & 15];
    }
    return j;
}

bool ClearJudgedImage(db::Connection& conn, const ImageClearing& clearing, const JudgedBytes& image) {
    std::string set = clearing.set;
    if (clearing.clearImage) set += (set.empty() ? "" : ", ") + std::string("image = NULL");
    if (set.empty()) throw std::logic_error("ClearJudgedImage: nothing to write");
    db::Params params = clearing.params;
    // A NULL blob fails both comparisons (NULL is not true), so a row emptied to NULL is kept too.
    params.setInt("fjudged_length", static_cast<long long>(image.length));
    params.set("fjudged_sha256", image.sha256);
    std::string proof = " AND LENGTH(image) = :fjudged_length AND SHA2(image, 256) = :fjudged_sha256";
    if (clearing.pdf) {
        params.setInt("fjudged_pdf_length", static_cast<long long>(clearing.pdf->length));
        params.set("fjudged_pdf_sha256", clearing.pdf->sha256);
        proof += " AND LENGTH(pdf) = :fjudged_pdf_length AND SHA2(pdf, 256) = :fjudged_pdf_sha256";
    }
    const uint64_t written =
        conn.execute("UPDATE " + QuoteIdent(clearing.table) + " SET " + set + " WHERE (" + clearing.where + ")" + proof,
                     params);
    return written > 0;
}

}  // namespace orv
