#include "backup/callstopper.h"

#include <chrono>

namespace orv::backup {

void TCallStopper::End() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(FMutex);
        FEnding = true;
        t = std::move(FThread);
    }
    FWake.notify_all();
    if (t.joinable()) t.join();
}

void TCallStopper::Add(std::shared_ptr<db::CallWatch> watch) {
    if (!watch) return;
    std::lock_guard<std::mutex> lk(FMutex);
    if (Requested()) watch->markStopping();
    FWatches.push_back(std::move(watch));
}

void TCallStopper::Stop() {
    std::lock_guard<std::mutex> lk(FMutex);
    if (FRequested.exchange(true, std::memory_order_acq_rel)) return;
    for (const auto& w : FWatches) w->markStopping();
    if (!FEnding) FThread = std::thread([this] { Loop(); });
}

void TCallStopper::Loop() {
    using Clock = std::chrono::steady_clock;
    struct State {
        uint64_t call = 0;
        Clock::time_point killed;
        bool shut = false;
    };
    std::vector<State> states;
    std::vector<std::thread> killers;
    std::unique_lock<std::mutex> lk(FMutex);
    while (!FEnding) {
        states.resize(FWatches.size());
        for (size_t i = 0; i < FWatches.size(); ++i) {
            const std::shared_ptr<db::CallWatch>& watch = FWatches[i];
            State& st = states[i];
            if (watch->waitingMs() <= graceMs) continue;
            const uint64_t call = watch->calls();
            if (call != st.call) {
                st = {call, Clock::now(), false};
                // The session is named here, before the link can be shut: a killer thread that
                // starts late on a loaded machine, after the command has closed its connection,
                // still ends the statement the server runs.
                if (auto kill = watch->killQuery(1))
                    killers.emplace_back([kill = std::move(kill)] {
                        db::ThreadScope scope;
                        kill();
                    });
            } else if (!st.shut && Clock::now() - st.killed > std::chrono::milliseconds(shutdownAfterMs)) {
                // The server did not end the statement (it does not answer): the link goes.
                watch->shutdownLink();
                st.shut = true;
            }
        }
        FWake.wait_for(lk, std::chrono::milliseconds(20));
    }
    lk.unlock();
    for (auto& k : killers) k.join();
}

}  // namespace orv::backup
