// Ends the waits of a command the user stopped, on connections of the command's own threads:
// every connection is marked stopping (a call that fails from then on ends its engine as a lost
// link would), a call still waiting after a short grace gets KILL QUERY from a connection of its
// own, and its link is shut down when the server does not end it either (a stalled server).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/db/connection.h"

namespace orv::backup {

class TCallStopper {
public:
    TCallStopper() = default;
    ~TCallStopper() { End(); }
    TCallStopper(const TCallStopper&) = delete;
    TCallStopper& operator=(const TCallStopper&) = delete;

    // A connection of the command (any thread, any time; one added after Stop is stopped too).
    void Add(std::shared_ptr<db::CallWatch> watch);
    // Starts ending the waits (once; later calls do nothing).
    void Stop();
    bool Requested() const { return FRequested.load(std::memory_order_acquire); }
    // The command has ended: the stopper's thread ends too (and is joined); a later Stop only
    // marks the connections.
    void End();

    // A call that ends by itself within this time is left to end.
    int64_t graceMs = 200;
    // A call still waiting this long after its KILL QUERY has its link shut down.
    int64_t shutdownAfterMs = 300;

private:
    void Loop();

    std::mutex FMutex;
    std::condition_variable FWake;
    std::vector<std::shared_ptr<db::CallWatch>> FWatches;
    std::atomic<bool> FRequested{false};
    bool FEnding = false;
    std::thread FThread;
};

}  // namespace orv::backup
