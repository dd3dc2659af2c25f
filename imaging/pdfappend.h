// The image pack's external PDF engine: appending the pages of one PDF file to another, over
// libqpdf. The destination is rewritten into a temporary file in its own folder and renamed
// over it only when the whole file was written; image and content streams are copied as they
// are (never decoded or recompressed). A source or destination that does not open cleanly
// (recovery needed, a warning) leaves the destination byte for byte.
#pragma once

#include <string>

// Appends the pages of `source` selected by `pageRange` ("" = every page; else 1-based page
// numbers and ranges such as "1-3,5", in the order given) into `destination` before its page
// `insertIndex` (0-based; -1 or past the end = after its last page). True when the destination
// was rewritten with the new pages; false, with `error` (when given) telling why, when nothing
// changed. The destination keeps its file mode.
bool AppendPdfFile(const std::string& destination, const std::string& source, const std::string& pageRange,
                   int insertIndex, std::string* error = nullptr);
