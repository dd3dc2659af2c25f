// Inflating a whole zlib-format (Deflate) strip or tile (libdeflate, with zlib for damaged data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/image/imgbitmap.h"

// A failure of zlib itself (initialisation, an unexpected result): carries zlib's code.
class EInflateError : public std::runtime_error {
public:
    EInflateError(int ZlibCode, const std::string& Message)
        : std::runtime_error(Message), ZlibCode(ZlibCode) {}
    int ZlibCode;
};

enum class TInflateStatus : uint8_t {
    Complete,      // the stream ended properly
    Truncated,     // corrupt or truncated data: Result holds the bytes inflated up to the fault
    LimitReached,  // MaxSize bytes were produced before the stream ended; Result holds them
};

struct TInflateResult {
    size_t Size = 0;
    TInflateStatus Status = TInflateStatus::Truncated;
};

// Inflates Data into Result (replaced; sized to exactly the bytes produced). InitialSize 0 lets
// the routine choose. At most MaxSize bytes are produced (the caller's expected block size), so a
// hostile stream cannot make it allocate more. Raises EInflateError with the message "Error" only
// for zlib initialisation failures and unexpected results; Result is then empty.
TInflateResult InflateBuffer(std::span<const uint8_t> Data, std::vector<uint8_t>& Result,
                             size_t MaxSize, size_t InitialSize = 0);
// The same into a buffer whose new bytes are left unset until inflated into (no clearing pass).
TInflateResult InflateBuffer(std::span<const uint8_t> Data, TUnsetBytes& Result, size_t MaxSize,
                             size_t InitialSize = 0);
// Inflates Data straight into Out in one call, when the stream is whole and inflates to exactly
// Size bytes: true then. False for anything else (damaged or cut data, a shorter or longer
// stream); Out's bytes are then unspecified and the caller goes the InflateBuffer way.
bool InflateExact(std::span<const uint8_t> Data, uint8_t* Out, size_t Size);
