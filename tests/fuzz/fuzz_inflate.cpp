// InflateBuffer over hostile data with a bounded output.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imaging/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1) return 0;
    const size_t limit = (static_cast<size_t>(Data[0]) + 1) << 16;  // 64 KiB .. 16 MiB
    std::vector<uint8_t> out;
    TInflateResult r = InflateBuffer(std::span<const uint8_t>(Data + 1, Size - 1), out, limit);
    if (r.Size != out.size() || r.Size > limit) std::abort();
    return 0;
}
