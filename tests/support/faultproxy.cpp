/*
 * A loopback TCP relay between clients and one upstream IPv4 server, run on its own thread, that
 * can inject one scripted fault per arm: a reset, a half-close, a stall or a pause. The fault
 * fires once a chosen direction has carried a chosen number of bytes. start() opens a listener on
 * a kernel-chosen loopback port and launches run(), which polls a wake eventfd, the listener and
 * both sockets of each Pair, moving one buffered chunk per direction at a time. All State sits
 * under one mutex; the public calls change it under the lock and poke the eventfd so the poll loop
 * rebuilds its set.
 */
#include "tests/support/faultproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <thread>

namespace orvtest {

using Clock = std::chrono::steady_clock;

const char* faultKindName(FaultKind kind) {
    switch (kind) {
    case FaultKind::None: return "none";
    case FaultKind::Reset: return "reset";
    case FaultKind::Close: return "close";
    case FaultKind::Stall: return "stall";
    case FaultKind::Delay: return "delay";
    }
    return "?";
}

// Example: seed 7, a 25 ms delay toward the server at byte 300 reads "seed 7: delay 25 ms to the
// server at byte 300"; for None the text stops after the kind.
std::string Fault::describe() const {
    std::string s = "seed " + std::to_string(seed) + ": " + faultKindName(kind);
    if (kind == FaultKind::None) return s;
    if (kind == FaultKind::Delay) s += " " + std::to_string(delay.count()) + " ms";
    s += direction == FaultDirection::ToServer ? " to the server" : " to the client";
    s += " at byte " + std::to_string(offset);
    return s;
}

namespace {

// A linger of zero makes close send an RST rather than a FIN, so the peer sees a reset instead of
// an orderly end.
void resetSocket(int fd) {
    if (fd < 0) return;
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// ToServer is direction 0, client to server, so a fault's direction indexes count[] and the Pair
// arrays.
int dirIndex(FaultDirection d) { return d == FaultDirection::ToServer ? 0 : 1; }

// One relayed connection. Direction 0 runs client -> server, direction 1 server -> client;
// fd[0] is the client's socket, fd[1] the server's.
struct Pair {
    int fd[2] = {-1, -1};
    // buf[d] holds at most one received chunk not yet sent on, and pos[d] is how much of it has
    // been sent.
    std::string buf[2];
    size_t pos[2] = {0, 0};
    bool eof[2] = {false, false};       // the direction's source has ended
    bool shut[2] = {false, false};      // the direction's destination was shut for writing
    bool stalled = false;
    bool closing = false;               // after a Close fault: reads discarded until both ends close
    bool gone[2] = {false, false};      // closing: that socket has ended
    Clock::time_point pausedUntil{};
    bool dead = false;

    int src(int d) const { return fd[d]; }
    int dst(int d) const { return fd[1 - d]; }
    bool pending(int d) const { return pos[d] < buf[d].size(); }
    // Setting dead lets the loop drop the pair from the list after the current pass.
    void reset() {
        resetSocket(fd[0]);
        resetSocket(fd[1]);
        fd[0] = fd[1] = -1;
        dead = true;
    }
};

}  // namespace

struct FaultProxy::State {
    std::mutex mu;
    int listener = -1;
    int wake = -1;
    bool stop = false;
    std::thread loop;
    std::list<Pair> pairs;
    Fault fault;
    // count[] holds the bytes read per direction since the last arm, summed over all pairs, and
    // the armed offset is measured against it.
    bool armed = false;
    bool fired = false;
    bool stallAll = false;
    bool resetRequested = false;
    uint64_t count[2] = {0, 0};
    unsigned accepted = 0;
    sockaddr_in upstream{};

    // The eventfd write wakes poll so the loop sees the changed state; a failed write is ignored.
    void poke() {
        uint64_t one = 1;
        ssize_t r = write(wake, &one, sizeof one);
        (void)r;
    }

    // Only the pair whose read reached the offset is hit, and fired stays set until the next arm,
    // so one arm fires at most once.
    void fire(Pair& p) {
        fired = true;
        switch (fault.kind) {
        case FaultKind::None: break;
        case FaultKind::Reset: p.reset(); break;
        // Both peers get an end of stream mid-exchange and buffered data is dropped; afterwards
        // the pair only drains reads until each side closes.
        case FaultKind::Close:
            shutdown(p.fd[0], SHUT_WR);
            shutdown(p.fd[1], SHUT_WR);
            p.buf[0].clear();
            p.buf[1].clear();
            p.pos[0] = p.pos[1] = 0;
            p.closing = true;
            break;
        case FaultKind::Stall: p.stalled = true; break;
        case FaultKind::Delay: p.pausedUntil = Clock::now() + fault.delay; break;
        }
    }

    void acceptOne() {
        int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted;
        // The upstream connect is blocking and only then switched to non-blocking; if it fails,
        // the client is reset so it sees the link refused.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
            resetSocket(s);
            resetSocket(c);
            return;
        }
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Pair p;
        p.fd[0] = c;
        p.fd[1] = s;
        // A connection accepted while stallNow is in force starts stalled.
        p.stalled = stallAll;
        pairs.push_back(std::move(p));
    }

    // Moves what one direction of a pair can move now; false when the pair has ended.
    void pump(Pair& p, int d, short srcEvents, short dstEvents) {
        // Stalled, closing and paused pairs move nothing here; run() deals with them separately.
        if (p.dead || p.stalled || p.closing || p.pausedUntil > Clock::now()) return;
        // The pending chunk is sent before any new read, so at most 64 KiB per direction is held
        // in the proxy.
        if (p.pending(d) && (dstEvents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = send(p.dst(d), p.buf[d].data() + p.pos[d], p.buf[d].size() - p.pos[d], MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EINTR) return p.reset();
            if (w > 0) p.pos[d] += static_cast<size_t>(w);
            if (!p.pending(d)) {
                p.buf[d].clear();
                p.pos[d] = 0;
            }
        }
        if (!p.pending(d) && !p.eof[d] && (srcEvents & (POLLIN | POLLERR | POLLHUP))) {
            bool mine = armed && !fired && dirIndex(fault.direction) == d;
            // The fault fires before the byte at the offset is read; offset 0 fires on the first
            // readable event, before any byte passes.
            if (mine && count[d] >= fault.offset) {
                fire(p);
                return;
            }
            size_t want = 65536;
            // Reads are capped so the count lands on the offset exactly: offset 300 with 250
            // counted reads at most 50, and the next readable event fires.
            if (mine) want = static_cast<size_t>(std::min<uint64_t>(want, fault.offset - count[d]));
            char tmp[65536];
            ssize_t r = recv(p.src(d), tmp, want, 0);
            if (r > 0) {
                p.buf[d].assign(tmp, static_cast<size_t>(r));
                p.pos[d] = 0;
                count[d] += static_cast<uint64_t>(r);
            } else if (r == 0) {
                p.eof[d] = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                return p.reset();
            }
        }
        // The source's end is forwarded only after its buffer is flushed, so no data is lost
        // behind the FIN.
        if (p.eof[d] && !p.pending(d) && !p.shut[d]) {
            shutdown(p.dst(d), SHUT_WR);
            p.shut[d] = true;
        }
        // Once both directions are shut, the pair is closed normally rather than reset.
        if (p.shut[0] && p.shut[1]) {
            close(p.fd[0]);
            close(p.fd[1]);
            p.fd[0] = p.fd[1] = -1;
            p.dead = true;
        }
    }

    // Data read from either side is discarded; a side is gone after end of stream or a hard error.
    void drainClosing(Pair& p, const short revents[2]) {
        for (int i = 0; i < 2; ++i) {
            if (p.gone[i] || !(revents[i] & (POLLIN | POLLERR | POLLHUP))) continue;
            char tmp[65536];
            ssize_t r = recv(p.fd[i], tmp, sizeof tmp, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) p.gone[i] = true;
        }
        if (p.gone[0] && p.gone[1]) {
            close(p.fd[0]);
            close(p.fd[1]);
            p.fd[0] = p.fd[1] = -1;
            p.dead = true;
        }
    }

    void run() {
        std::vector<pollfd> fds;
        std::vector<Pair*> owners;
        for (;;) {
            // -1 waits without limit; a paused pair sets the timeout to its remaining pause plus 1
            // ms so the loop wakes after it.
            int timeoutMs = -1;
            fds.clear();
            owners.clear();
            {
                std::lock_guard<std::mutex> lock(mu);
                if (stop) return;
                fds.push_back({wake, POLLIN, 0});
                fds.push_back({listener, POLLIN, 0});
                Clock::time_point now = Clock::now();
                for (Pair& p : pairs) {
                    short ev[2] = {0, 0};
                    if (p.stalled) {
                        // Stalled pairs poll only for hang-ups, so nothing moves but a peer giving
                        // up is still noticed.
                        ev[0] = ev[1] = POLLRDHUP;
                    } else if (p.pausedUntil > now) {
                        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.pausedUntil - now).count() + 1;
                        timeoutMs = timeoutMs < 0 ? static_cast<int>(ms) : std::min(timeoutMs, static_cast<int>(ms));
                    } else if (p.closing) {
                        for (int i = 0; i < 2; ++i) ev[i] = p.gone[i] ? 0 : POLLIN;
                    } else {
                        for (int d = 0; d < 2; ++d) {
                            // A pending chunk in direction d waits for its destination fd[1-d] to
                            // be writable; otherwise the source fd[d] is polled for reads.
                            if (p.pending(d)) ev[1 - d] |= POLLOUT;
                            else if (!p.eof[d]) ev[d] |= POLLIN;
                        }
                    }
                    for (int i = 0; i < 2; ++i) {
                        fds.push_back({p.fd[i], ev[i], 0});
                        owners.push_back(&p);
                    }
                }
            }
            // The mutex is released during poll so public calls can change state; each one pokes
            // wake to end the wait.
            int n = poll(fds.data(), fds.size(), timeoutMs);
            if (n < 0 && errno != EINTR) return;
            std::lock_guard<std::mutex> lock(mu);
            if (stop) return;
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                ssize_t r = read(wake, &v, sizeof v);
                (void)r;
            }
            // resetAll is carried out here, on the loop thread, so sockets are closed only by the
            // thread that polls them.
            if (resetRequested) {
                for (Pair& p : pairs) p.reset();
                resetRequested = false;
            }
            // Pairs seen by this poll come two entries each, in list order.
            for (size_t i = 2; i + 1 < fds.size(); i += 2) {
                Pair& p = *owners[i - 2];
                if (p.dead) continue;
                short rev[2] = {fds[i].revents, fds[i + 1].revents};
                if (p.stalled) {
                    // One side gave up on the stalled link: the other side loses it too.
                    if ((rev[0] | rev[1]) & (POLLRDHUP | POLLHUP | POLLERR)) p.reset();
                    continue;
                }
                if (p.pausedUntil > Clock::now()) continue;
                if (p.closing) {
                    drainClosing(p, rev);
                    continue;
                }
                pump(p, 0, rev[0], rev[1]);
                pump(p, 1, rev[1], rev[0]);
            }
            // Dead pairs go only after the pass and new pairs are accepted last, so owners stays
            // aligned with the pairs this poll saw; the std::list keeps those pointers valid.
            pairs.remove_if([](const Pair& p) { return p.dead; });
            if (fds[1].revents & POLLIN) acceptOne();
        }
    }
};

FaultProxy::FaultProxy(ServerAddress upstream) : upstream_(std::move(upstream)), state_(std::make_unique<State>()) {}

// stop is set under the lock and the loop is woken and joined before any socket closes, so the
// loop never touches a closed descriptor.
FaultProxy::~FaultProxy() {
    if (state_->loop.joinable()) {
        {
            std::lock_guard<std::mutex> lock(state_->mu);
            state_->stop = true;
        }
        state_->poke();
        state_->loop.join();
    }
    for (Pair& p : state_->pairs) p.reset();
    if (state_->listener >= 0) close(state_->listener);
    if (state_->wake >= 0) close(state_->wake);
}

bool FaultProxy::start() {
    State& s = *state_;
    s.upstream.sin_family = AF_INET;
    s.upstream.sin_port = htons(static_cast<uint16_t>(upstream_.port));
    // Only IPv4 literals and "localhost" are accepted; no name lookup is done.
    if (inet_pton(AF_INET, upstream_.host == "localhost" ? "127.0.0.1" : upstream_.host.c_str(), &s.upstream.sin_addr) != 1) {
        error_ = "not an IPv4 address: " + upstream_.host;
        return false;
    }
    s.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free loopback port, read back with getsockname.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s.wake < 0 || s.listener < 0 || bind(s.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s.listener, 64) != 0 || getsockname(s.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error_ = std::string("cannot listen on loopback: ") + strerror(errno);
        return false;
    }
    upstream_.name += " (through the fault proxy)";
    listenPort_ = ntohs(a.sin_port);
    // The thread holds a reference to State, which stays alive in state_ until the destructor has
    // joined it.
    s.loop = std::thread([&s] { s.run(); });
    return true;
}

ServerAddress FaultProxy::address() const {
    ServerAddress a = upstream_;
    a.host = "127.0.0.1";
    a.port = listenPort_;
    return a;
}

// Arming clears the counts and fired, so the offset counts from this call; a None fault leaves
// armed false and the proxy relays plainly.
void FaultProxy::arm(const Fault& fault) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->fault = fault;
    state_->armed = fault.kind != FaultKind::None;
    state_->fired = false;
    state_->count[0] = state_->count[1] = 0;
    state_->poke();
}

void FaultProxy::disarm() { arm(Fault{}); }

void FaultProxy::stallNow() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stallAll = true;
    for (Pair& p : state_->pairs) p.stalled = true;
    state_->poke();
}

void FaultProxy::release() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stallAll = false;
    for (Pair& p : state_->pairs) p.stalled = false;
    state_->poke();
}

void FaultProxy::resetAll() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->resetRequested = true;
    state_->poke();
}

bool FaultProxy::fired() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->fired;
}

uint64_t FaultProxy::bytes(FaultDirection direction) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->count[dirIndex(direction)];
}

unsigned FaultProxy::connections() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->accepted;
}

// The same seed and plan always give the same fault; an empty kind list or zero bytes in both
// directions gives None.
Fault FaultProxy::draw(uint64_t seed, const FaultPlan& plan) {
    std::mt19937_64 gen(seed);
    Fault f;
    f.seed = seed;
    if (plan.kinds.empty() || (plan.bytesToServer == 0 && plan.bytesToClient == 0)) return f;
    f.kind = plan.kinds[gen() % plan.kinds.size()];
    // When only one direction has a byte count, that direction is chosen; otherwise one random bit
    // decides. The offset falls below that direction's count, and the delay is 1 to maxDelay ms,
    // with maxDelay taken as at least 1.
    bool toServer = plan.bytesToClient == 0 || (plan.bytesToServer != 0 && (gen() & 1) == 0);
    f.direction = toServer ? FaultDirection::ToServer : FaultDirection::ToClient;
    f.offset = gen() % (toServer ? plan.bytesToServer : plan.bytesToClient);
    long long maxMs = std::max<long long>(plan.maxDelay.count(), 1);
    f.delay = std::chrono::milliseconds(1 + static_cast<long long>(gen() % static_cast<uint64_t>(maxMs)));
    return f;
}

uint64_t soakBaseSeed() {
    if (const char* s = std::getenv("ORV_SOAK_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
    // Without ORV_SOAK_SEED, the seed comes from the steady clock, reduced below one billion.
    return static_cast<uint64_t>(Clock::now().time_since_epoch().count()) % 1000000000ULL;
}

// ORV_SOAK_RUNS overrides the fallback only when it parses to a positive number.
int soakRuns(int fallback) {
    if (const char* s = std::getenv("ORV_SOAK_RUNS"); s && *s) {
        int n = std::atoi(s);
        if (n > 0) return n;
    }
    return fallback;
}

}  // namespace orvtest
