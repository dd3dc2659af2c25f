// Compare-and-clear of a document row's TIFF blob `image`: the one statement every path that
// drops a TIFF runs (the TIFF-to-PDF tool, the in-patient clearing, the export's record and
// clear). Besides the row's key it holds the proof that the row still has the very bytes that
// were judged (their length and SHA-256, compared on the server), so a scan another station
// stored into the row after it was read and judged is never cleared.
#pragma once

#include "platform/db/connection.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

// The end of the log line of a row whose TIFF changed between the judgement and the clearing.
inline constexpr const char* kChangedSinceRead = "changed since it was read, kept";

// The bytes of a row's `image` as they were judged.
struct JudgedImage {
    uint64_t length = 0;
    std::string sha256;  // lowercase hexadecimal
};
JudgedImage JudgeImageBytes(std::string_view image);

// One clearing: `where` names the row (its key and whatever else must still hold, with :markers
// bound in `params`); `set` holds further "column = :marker" pieces written by the same statement
// (may be empty); `clearImage` false writes only those, under the same proof.
struct ImageClearing {
    std::string table;  // the table's name as it stands (quoted here)
    std::string where;
    db::Params params;
    std::string set;
    bool clearImage = true;
};

// Runs the statement. True when the row still held the judged bytes and was written; false when
// it no longer does (changed, emptied or gone): nothing is written then. Raises db::Error.
bool ClearJudgedImage(db::Connection& conn, const ImageClearing& clearing, const JudgedImage& judged);

}  // namespace orv
