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
#include <atomic>
#include <thread>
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
    if (out.empty())
        for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
            if (i >= a.size() || i >= b.size() || a[i] != b[i]) {
                out += "  line " + std::to_string(i) + ": - " + (i < a.size() ? a[i] : "") + " + " + (i < b.size() ? b[i] : "") + "\n";
                break;
            }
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
        if ((i + 1) % 10 == 0 && i + 1 < runs) {
            std::printf("after %d: %s\n", i + 1, table(command, t).c_str());
            std::fflush(stdout);
        }
    }
    std::printf("%s\n", table(command, t).c_str());
    for (auto& f : t.findings) std::printf("soak finding | %s | %s\n", command.c_str(), f.c_str());
    std::fflush(stdout);
    return t;
}

// Connection parameters of a command's link with the scenario's timeouts.
inline db::ConnectionParams linkParams(unsigned timeoutSeconds, const orvtest::ServerAddress& s, const std::string& db) {
    db::ConnectionParams p = orvtest::paramsFor(s, db);
    p.connectTimeoutSeconds = timeoutSeconds;
    p.readTimeoutSeconds = timeoutSeconds;
    p.writeTimeoutSeconds = timeoutSeconds;
    return p;
}
inline db::ConnectionParams linkParams(const Scenario& sc, const orvtest::ServerAddress& s, const std::string& db) {
    return linkParams(sc.timeoutSeconds, s, db);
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

// `into` grown to hold `more` too: each row as many times as the one of the two holding it most.
inline void unite(RowsByTable& into, const RowsByTable& more) {
    for (const auto& [table, rows] : more) {
        auto& have = into[table];
        for (auto it = rows.begin(); it != rows.end(); it = rows.upper_bound(*it)) {
            const size_t want = rows.count(*it), got = have.count(*it);
            for (size_t i = got; i < want; ++i) have.insert(*it);
        }
    }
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

// The largest CREATE TABLE text of these tables: what a copy keeps of each in the working folder,
// so a disk limit drawn below it fills the disk at that step.
inline uint64_t largestCreateText(const orvtest::ServerAddress& s, const std::string& db, const std::vector<std::string>& tables) {
    db::Connection c(orvtest::paramsFor(s, db));
    c.open();
    uint64_t biggest = 0;
    for (const auto& t : tables) {
        db::DataPacket p = c.query("SHOW CREATE TABLE " + ident(t));
        if (p.rowCount() > 0 && p.value(0, 1)) biggest = std::max<uint64_t>(biggest, p.value(0, 1)->size());
    }
    return biggest;
}

// Another writer on a table of `rows` rows whose values add up to 100 per row, changing it while a
// command reads it: values moved between two rows, rows moved to a new key (a delete and an
// insert), and on a transactional table a row copied to a new key and the old one deleted in one
// transaction. Every statement (every transaction) keeps the count and the sum, so any state the
// table really had has both; a reader that mixes two moments of the table sees other figures.
class ConcurrentWriter {
public:
    ConcurrentWriter(orvtest::ServerAddress server, std::string db, std::string table, int rows, bool transactional,
                     uint64_t seed)
        : server_(std::move(server)), db_(std::move(db)), table_(std::move(table)), rows_(rows),
          transactional_(transactional), seed_(seed) {}
    ~ConcurrentWriter() { stop(); }

    static void create(const orvtest::ServerAddress& s, const std::string& db, const std::string& table, int rows,
                       const std::string& engine) {
        sql(s, db, "DROP TABLE IF EXISTS " + ident(table) + "; CREATE TABLE " + ident(table) +
                       " (id int PRIMARY KEY, v int NOT NULL, pad varchar(200)) ENGINE=" + engine + "; INSERT INTO " +
                       ident(table) + " SELECT seq, 100, REPEAT(CHAR(65 + seq % 26), 150) FROM seq_1_to_" +
                       std::to_string(rows));
    }
    // "" when the table holds `rows` rows adding up to 100 per row.
    static std::string check(const orvtest::ServerAddress& s, const std::string& db, const std::string& table, int rows) {
        std::string got = sql(s, db, "SELECT COUNT(*), SUM(v) FROM " + ident(table));
        std::string want = std::to_string(rows) + "\t" + std::to_string(100LL * rows) + "\n";
        return got == want ? std::string() : table + " holds a state it never had: count and sum " + got;
    }

    void start() {
        stop_ = false;
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int statements() const { return statements_; }
    const std::string& error() const { return error_; }

private:
    void loop() {
        db::ThreadScope scope;
        try {
            db::Connection c(orvtest::paramsFor(server_, db_));
            c.open();
            std::mt19937_64 gen(seed_);
            std::vector<long long> ids;
            for (int i = 1; i <= rows_; ++i) ids.push_back(i);
            long long next = rows_ + 1;
            const std::string t = ident(table_);
            while (!stop_ && statements_ < 200000) {
                const size_t a = gen() % ids.size(), b = gen() % ids.size();
                switch (gen() % (transactional_ ? 3 : 2)) {
                case 0:
                    if (a == b) break;
                    c.execute("UPDATE " + t + " SET v = v + IF(id = " + std::to_string(ids[a]) + ", -7, 7) WHERE id IN (" +
                              std::to_string(ids[a]) + ", " + std::to_string(ids[b]) + ")");
                    break;
                case 1:
                    c.execute("UPDATE " + t + " SET id = " + std::to_string(next) + " WHERE id = " + std::to_string(ids[a]));
                    ids[a] = next++;
                    break;
                case 2:
                    c.execute("START TRANSACTION");
                    c.execute("INSERT INTO " + t + " SELECT " + std::to_string(next) + ", v, pad FROM " + t + " WHERE id = " +
                              std::to_string(ids[a]));
                    c.execute("DELETE FROM " + t + " WHERE id = " + std::to_string(ids[a]));
                    c.execute("COMMIT");
                    ids[a] = next++;
                    break;
                }
                ++statements_;
            }
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }

    orvtest::ServerAddress server_;
    std::string db_, table_;
    int rows_;
    bool transactional_;
    uint64_t seed_;
    std::atomic<bool> stop_{false};
    std::atomic<int> statements_{0};
    std::string error_;
    std::thread thread_;
};

}  // namespace soak
