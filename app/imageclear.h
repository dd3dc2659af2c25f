// Compare-and-clear of a document row's TIFF blob `image`: the one statement every path that
// drops a TIFF runs (the TIFF-to-PDF tool, the in-patient clearing, the export's record and
// clear). Besides the row's key it holds the proof that the row still has both documents that
// were judged: the TIFF's bytes and, where a PDF was judged to keep the pictures, the PDF's bytes
// (each by its length and SHA-256, compared on the server). A scan another station stored into
// the row after it was read, or a PDF emptied, set NULL or replaced meanwhile, leaves the row as
// it is.
#pragma once

#include "platform/db/connection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The end of the log line of a row whose TIFF changed between the judgement and the clearing.
inline constexpr const char* kChangedSinceRead = "changed since it was read, kept";
// The same for a row whose TIFF or PDF changed (the statements that hold both).
inline constexpr const char* kDocumentsChangedSinceRead = "tif or pdf changed since they were read, kept";

// The bytes of a blob as they were judged. Made from the very buffer the judgement looked at.
struct JudgedBytes {
    uint64_t length = 0;
    std::string sha256;  // lowercase hexadecimal
};
JudgedBytes JudgeBytes(std::string_view bytes);

// One clearing: `where` names the row (its key and whatever else must still hold, with :markers
// bound in `params`); `set` holds further "column = :marker" pieces written by the same statement
// (may be empty; it never writes `pdf`); `clearImage` false writes only those, under the same
// proof. `pdf`: the PDF the row must still hold, byte for byte (absent only where no PDF is part
// of the reason the TIFF may go).
struct ImageClearing {
    std::string table;  // the table's name as it stands (quoted here)
    std::string where;
    db::Params params;
    std::string set;
    bool clearImage = true;
    std::optional<JudgedBytes> pdf;
};

// Runs the statement. True when the row still held the judged bytes and was written; false when
// it no longer does (changed, emptied or gone): nothing is written then. Raises db::Error.
bool ClearJudgedImage(db::Connection& conn, const ImageClearing& clearing, const JudgedBytes& image);

}  // namespace orv
