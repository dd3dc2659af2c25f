// The fault soak: a command run many times, each time with one fault on one of its links (the
// fault proxy) or on its working folder's disk (a file-size limit), judged against the same
// command's fault-free outcome; then run once more without the fault, which must complete it.
//
// ORV_SOAK_RUNS sets the number of runs per command (a few by default), ORV_SOAK_SEED the seed
// of the first run (run i uses seed + i). Every failing check names the run's fault and seed.
// Each soak prints one line of its table at the end: command, runs, faults by kind, outcomes.
#pragma once

#include "platform/db/connection.h"
#include "tests/support/dbparams.h"
#include "tests/support/faultproxy.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace soak {

using orvtest::Fault;
using orvtest::FaultKind;
using orvtest::FaultProxy;

// What a command said: success, or the message of its failure.
struct Attempt {
    bool ok = false;
    std::string message;
};

// A file-size limit on this process for the length of a scope (the working folder's disk
// filling up at `bytes`): writes past it fail with EFBIG instead of raising SIGXFSZ.
struct DiskLimit {
    rlimit old{};
    explicit DiskLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit r{bytes, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~DiskLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
    DiskLimit(const DiskLimit&) = delete;
    DiskLimit& operator=(const DiskLimit&) = delete;
};

// One command under soak.
struct Scenario {
    virtual ~Scenario() = default;
    // The links the command's connections go through, by the name of the server behind them.
    std::vector<std::pair<std::string, FaultProxy*>> links;
    // The read and write timeout of the command's connections: short in a run with a fault, so
    // a stalled link ends the run soon; long in the others, which a loaded machine must not fail.
    unsigned timeoutSeconds = 60;
    // Puts everything back as it was before the first run (a fresh destination, the source's rows).
    virtual void reset() = 0;
    // Runs the command once; whatever it raises is its failure.
    virtual Attempt run() = 0;
    // What the command left, in a form two runs can be compared by.
    virtual std::string outcome() = 0;
    // After the fault-free run: notes what the judges of later runs compare with.
    virtual void learn() {}
    // After a failed run: what it broke that the fault-free run would not have ("" when nothing).
    virtual std::string damage() { return {}; }
    // The largest file the fault-free run wrote (0: the command writes no files).
    virtual uint64_t diskBytes() { return 0; }
};

struct Tally {
    int runs = 0;
    std::map<std::string, int> kinds;
    int fired = 0;
    int succeededEqual = 0;
    int failedClean = 0;
    int completed = 0;
    std::vector<std::string> findings;
};

inline std::string table(const std::string& command, const Tally& t) {
    std::string kinds;
    for (auto& [k, n] : t.kinds) kinds += (kinds.empty() ? "" : ", ") + k + " " + std::to_string(n);
    return "soak | " + command + " | runs " + std::to_string(t.runs) + " | " + kinds + " | fired " +
           std::to_string(t.fired) + " | succeeded equal " + std::to_string(t.succeededEqual) + " | failed cleanly " +
           std::to_string(t.failedClean) + " | then completed " + std::to_string(t.completed) + " |";
}

// The lines of `a` not in `b` and those of `b` not in `a`.
inline std::string lineDiff(const std::string& want, const std::string& got) {
    std::vector<std::string> a = orvtest::lines(want), b = orvtest::lines(got);
    std::string out;
    for (auto& l : a)
        if (std::find(b.begin(), b.end(), l) == b.end()) out += "  - " + l + "\n";
    for (auto& l : b)
        if (std::find(a.begin(), a.end(), l) == a.end()) out += "  + " + l + "\n";
    return out;
}

inline Attempt guarded(const std::function<void()>& body) {
    try {
        body();
        return {true, {}};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

// Runs the soak of one command: the fault-free run, then `runs` runs with one fault each.
inline Tally runSoak(const std::string& command, Scenario& sc, int defaultRuns) {
    Tally t;
    const int runs = orvtest::soakRuns(defaultRuns);
    const uint64_t base = orvtest::soakBaseSeed();
    std::printf("soak %s: %d runs from seed %llu (ORV_SOAK_SEED=%llu replays them)\n", command.c_str(), runs,
                static_cast<unsigned long long>(base), static_cast<unsigned long long>(base));

    sc.reset();
    for (auto& l : sc.links) l.second->arm(Fault{});
    Attempt clean = sc.run();
    EXPECT_TRUE(clean.ok) << command << " without a fault: " << clean.message;
    if (!clean.ok) return t;
    const std::string expected = sc.outcome();
    sc.learn();
    std::vector<orvtest::FaultPlan> plans;
    for (auto& l : sc.links) {
        orvtest::FaultPlan p;
        p.bytesToServer = l.second->bytes(orvtest::FaultDirection::ToServer);
        p.bytesToClient = l.second->bytes(orvtest::FaultDirection::ToClient);
        plans.push_back(p);
    }
    const uint64_t disk = sc.diskBytes();

    for (int i = 0; i < runs; ++i) {
        const uint64_t seed = base + static_cast<uint64_t>(i);
        std::mt19937_64 pick(seed ^ 0x9E3779B97F4A7C15ULL);
        const size_t choices = sc.links.size() + (disk > 0 ? 1 : 0);
        const size_t which = static_cast<size_t>(pick() % choices);
        Fault fault;
        std::string where, kind;
        uint64_t diskLimit = 0;
        if (which < sc.links.size()) {
            fault = FaultProxy::draw(seed, plans[which]);
            where = sc.links[which].first;
            kind = orvtest::faultKindName(fault.kind);
        } else {
            diskLimit = 1 + pick() % disk;
            where = "disk";
            kind = "disk full";
        }
        const std::string what = "run " + std::to_string(i) + ", " +
                                 (diskLimit ? "seed " + std::to_string(seed) + ": the disk full at " + std::to_string(diskLimit) + " bytes"
                                            : fault.describe() + " on the " + where + " link");
        SCOPED_TRACE(command + " " + what);
        ++t.runs;
        ++t.kinds[kind];

        sc.reset();
        for (auto& l : sc.links) l.second->arm(Fault{});
        if (which < sc.links.size()) sc.links[which].second->arm(fault);
        Attempt a;
        sc.timeoutSeconds = 2;
        if (diskLimit) {
            DiskLimit limit(diskLimit);
            a = sc.run();
        } else {
            a = sc.run();
        }
        bool fired = diskLimit > 0 || (which < sc.links.size() && sc.links[which].second->fired());
        t.fired += fired;
        for (auto& l : sc.links) {
            l.second->release();
            l.second->arm(Fault{});
        }
        if (a.ok) {
            std::string got = sc.outcome();
            EXPECT_TRUE(got == expected) << "reported success with another result:\n" << lineDiff(expected, got);
            if (got == expected) ++t.succeededEqual;
            else t.findings.push_back(what + ": success with another result");
        } else {
            EXPECT_FALSE(a.message.empty()) << "a failure without a message";
            std::string d = sc.damage();
            EXPECT_EQ(d, "") << "the failed run (" << a.message << ") left damage";
            if (d.empty() && !a.message.empty()) ++t.failedClean;
            else t.findings.push_back(what + ": " + d);
        }
        sc.timeoutSeconds = 60;
        Attempt second = sc.run();
        EXPECT_TRUE(second.ok) << "the second run failed: " << second.message;
        if (second.ok) {
            std::string got = sc.outcome();
            EXPECT_TRUE(got == expected) << "the second run gave another result:\n" << lineDiff(expected, got);
            if (got == expected) ++t.completed;
            else t.findings.push_back(what + ": the second run gave another result");
        } else {
            t.findings.push_back(what + ": the second run failed: " + second.message);
        }
    }
    std::printf("%s\n", table(command, t).c_str());
    for (auto& f : t.findings) std::printf("soak finding | %s | %s\n", command.c_str(), f.c_str());
    std::fflush(stdout);
    return t;
}

// Connection parameters of a command's link with the scenario's timeouts.
inline db::ConnectionParams linkParams(const Scenario& sc, const orvtest::ServerAddress& s, const std::string& db) {
    db::ConnectionParams p = orvtest::paramsFor(s, db);
    p.connectTimeoutSeconds = sc.timeoutSeconds;
    p.readTimeoutSeconds = sc.timeoutSeconds;
    p.writeTimeoutSeconds = sc.timeoutSeconds;
    return p;
}

// SQL through the real client; the output as it stands.
inline std::string sql(const orvtest::ServerAddress& s, const std::string& db, const std::string& text) {
    return orvtest::mariadb(s, "SET NAMES utf8mb4; " + text, db).out;
}

inline std::string ident(const std::string& name) { return db::quoteIdentifier(name); }
inline std::string literal(const std::string& text) { return db::stringLiteral(db::ValueView(text)); }

// Every base table of a database with its CHECKSUM TABLE EXTENDED and row count, every view by
// name: one line each, in name order.
inline std::string tablesState(const orvtest::ServerAddress& s, const std::string& db,
                               const std::set<std::string>& skip = {}) {
    std::string names = sql(s, db, "SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = DATABASE() "
                                   "ORDER BY table_name");
    std::string script;
    for (const auto& line : orvtest::lines(names)) {
        std::string name = line.substr(0, line.find('\t'));
        if (skip.count(name)) continue;
        std::string q = ident(name);
        if (line.substr(line.find('\t') + 1) == "VIEW") continue;
        script += "CHECKSUM TABLE " + q + " EXTENDED; SELECT COUNT(*) FROM " + q + ";";
    }
    if (script.empty()) return names;
    // CHECKSUM TABLE names each table with its database: two databases compare by their tables.
    std::string sums;
    for (const auto& line : orvtest::lines(sql(s, db, script)))
        sums += (line.rfind(db + ".", 0) == 0 ? line.substr(db.size() + 1) : line) + "\n";
    return names + sums;
}

// The rows of one table as a multiset of their hex images, for "every row the destination holds
// is a row the fault-free run gave".
inline std::multiset<std::string> rowImages(const orvtest::ServerAddress& s, const std::string& db, const std::string& table) {
    std::string cols = sql(s, db, "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                                  "table_name = " + literal(table) + " ORDER BY ordinal_position");
    std::string list;
    for (const auto& c : orvtest::lines(cols)) list += (list.empty() ? "" : ",") + ("COALESCE(HEX(" + ident(c) + "),'-')");
    std::multiset<std::string> out;
    if (list.empty()) return out;
    for (const auto& r : orvtest::lines(sql(s, db, "SELECT MD5(CONCAT_WS('|'," + list + ")) FROM " + ident(table)))) out.insert(r);
    return out;
}

// The base tables of a database.
inline std::vector<std::string> baseTables(const orvtest::ServerAddress& s, const std::string& db) {
    return orvtest::lines(sql(s, db, "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                                     "table_type = 'BASE TABLE'"));
}

// The rows of every base table, for rowsBeyond().
using RowsByTable = std::map<std::string, std::multiset<std::string>>;
inline RowsByTable rowsByTable(const orvtest::ServerAddress& s, const std::string& db) {
    RowsByTable out;
    for (const auto& t : baseTables(s, db)) out[t] = rowImages(s, db, t);
    return out;
}

// What a database holds beyond `good` (the fault-free outcome): tables it does not have, rows it
// does not have (a row cut short, a document row without its blob), rows twice that it has once.
// "" when every row is a row of `good`.
inline std::string rowsBeyond(const orvtest::ServerAddress& s, const std::string& db, const RowsByTable& good,
                              const std::set<std::string>& skip = {}) {
    std::string out;
    for (const auto& t : baseTables(s, db)) {
        if (skip.count(t)) continue;
        auto it = good.find(t);
        if (it == good.end()) {
            out += t + ": a table the fault-free run does not make; ";
            continue;
        }
        auto rows = rowImages(s, db, t);
        if (!std::includes(it->second.begin(), it->second.end(), rows.begin(), rows.end()))
            out += t + ": rows the fault-free run does not give; ";
    }
    return out;
}

}  // namespace soak
