/*
 * Builds and runs one UPDATE from the caller's set pieces, the caller's where clause in
 * parentheses, and the length and SHA-256 conditions for the image and, when one was judged, the
 * PDF. It reports whether any row was written.
 */
#include "app/imageclear.h"

#include "app/dbtables.h"

#include "platform/os/sha256.h"

#include <stdexcept>

namespace orv {

JudgedBytes JudgeBytes(std::string_view bytes) { return {bytes.size(), os::sha256Hex(bytes)}; }

bool ClearJudgedImage(db::Connection& conn, const ImageClearing& clearing, const JudgedBytes& image) {
    std::string set = clearing.set;
    // The comma goes in only when the caller's set already holds a piece.
    if (clearing.clearImage) set += (set.empty() ? "" : ", ") + std::string("image = NULL");
    // With clearImage false and an empty set there is nothing to write, so no statement is run.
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
    // Zero affected rows means the row failed the proof or no longer exists.
    return written > 0;
}

}  // namespace orv
