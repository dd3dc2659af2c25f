// A TCP relay on a free loopback port in front of a server, for tests whose link must fail at a
// chosen byte: the engine under test connects to the proxy's address instead of the server's.
//
// One fault is armed at a time. Bytes are counted per direction over every connection the proxy
// carries, from the moment the fault is armed; the byte at the fault's offset is the first one
// not forwarded. What happens to the connection that carries it:
//   Reset  both sides get a TCP reset;
//   Close  both sides get an orderly close (FIN);
//   Stall  nothing more moves either way, and the sockets stay open (past any read timeout),
//          until release(), or until one side closes its end (the other side is then reset);
//   Delay  nothing moves for `delay`, then the connection goes on as if nothing happened.
// A fault fires once; connections opened after it pass untouched. stallNow() stalls every
// connection at once, and every new one, until release().
//
// A fault drawn from a seed (draw()) names the seed in describe(), so a failing soak run can be
// replayed. With several connections at once (worker threads) the byte at an offset depends on
// how the connections interleave, so a replay hits the same kind and direction near the same
// point of the command, not always the same statement.
#pragma once

#include "tests/support/testenv.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvtest {

enum class FaultKind { None, Reset, Close, Stall, Delay };
enum class FaultDirection { ToServer, ToClient };

const char* faultKindName(FaultKind kind);

struct Fault {
    FaultKind kind = FaultKind::None;
    FaultDirection direction = FaultDirection::ToClient;
    uint64_t offset = 0;                      // bytes of that direction before the fault
    std::chrono::milliseconds delay{0};       // Delay only
    uint64_t seed = 0;                        // the seed it was drawn from (0: set by hand)

    // "seed 42: reset to the client at byte 1234"
    std::string describe() const;
};

// What a seeded draw may choose from.
struct FaultPlan {
    std::vector<FaultKind> kinds = {FaultKind::Reset, FaultKind::Close, FaultKind::Stall, FaultKind::Delay};
    uint64_t bytesToServer = 0;   // the fault-free run's traffic: offsets are drawn below these
    uint64_t bytesToClient = 0;
    std::chrono::milliseconds maxDelay{1500};
};

class FaultProxy {
public:
    explicit FaultProxy(ServerAddress upstream);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // Listens on a free 127.0.0.1 port and starts relaying. False, with error(), when it cannot.
    bool start();
    // The upstream server's address with the proxy's host and port.
    ServerAddress address() const;
    const std::string& error() const { return error_; }

    // Arms one fault (replacing any armed one) and restarts the byte counts.
    void arm(const Fault& fault);
    void disarm();
    // Stalls every open connection and every new one until release().
    void stallNow();
    // Ends stallNow() and lets stalled connections go on.
    void release();
    // Resets every open connection (as a link lost under all of them at once).
    void resetAll();

    bool fired() const;
    // Bytes counted per direction since the last arm() (or start()).
    uint64_t bytes(FaultDirection direction) const;
    // Connections accepted since start().
    unsigned connections() const;

    // A fault from `seed`: kind, direction and offset uniformly from the plan (a direction with
    // no traffic in the plan is not drawn).
    static Fault draw(uint64_t seed, const FaultPlan& plan);

    struct State;

private:
    ServerAddress upstream_;
    std::string error_;
    unsigned listenPort_ = 0;
    std::unique_ptr<State> state_;
};

// The seed of the first soak run: ORV_SOAK_SEED when set, otherwise drawn from the clock.
uint64_t soakBaseSeed();
// The number of soak runs per command: ORV_SOAK_RUNS when set, otherwise `fallback`.
int soakRuns(int fallback);

}  // namespace orvtest
