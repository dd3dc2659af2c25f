// The image pack's progress record: a callback with its sender, counters, scale factors and a
// pointer to the caller's abort flag. Readers and writers report failure by setting *Aborting.
#pragma once

#include <cstdint>
#include <functional>

using TImgProgressEvent = std::function<void(void* Sender, int32_t Percent)>;

struct TProgressRec {
    TImgProgressEvent fOnProgress;  // may be empty
    void* Sender = nullptr;
    int32_t val = 0;       // counter (rows or blocks done)
    int32_t tot = 0;       // total, when the caller uses it
    double per1 = 0;       // percent per row
    double per2 = 0;       // percent per strip or tile
    int32_t lastPercent = -1;
    bool* Aborting = nullptr;  // the caller's abort flag; may be null (then nothing is flagged)

    void SetAbort() const { if (Aborting) *Aborting = true; }
    bool IsAborting() const { return Aborting && *Aborting; }
};
