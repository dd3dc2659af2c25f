#include "app/imageclear.h"

#include "app/dbtables.h"

#include "platform/os/sha256.h"

#include <stdexcept>

namespace orv {

JudgedImage JudgeImageBytes(std::string_view image) { return {image.size(), os::sha256Hex(image)}; }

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
