// Helpers of the table-copy tests: a source and a destination database on the two test servers,
// the engine over them, and a sink that records what a window would have been shown.
#pragma once

#include "app/dbtables.h"
#include "app/sqlroutines.h"
#include "app/tablecopy.h"
#include "platform/db/connection.h"
#include "tests/support/dbparams.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace copytest {

struct RecordingSink : orv::TableCopySink {
    std::vector<std::string> events;
    std::vector<std::string> logs;
    void tableName(const std::string& t) override { events.push_back("table:" + t); }
    void pageText(const std::string& t) override { events.push_back("page:" + t); }
    void rowText(const std::string& t) override { events.push_back("row:" + t); }
    void progressMax(int64_t m) override { events.push_back("max:" + std::to_string(m)); }
    void progressPosition(int64_t p) override { events.push_back("pos:" + std::to_string(p)); }
    void log(const std::string& line) override {
        events.push_back("log:" + line);
        logs.push_back(line);
    }
    // Events of one kind ("page:", "log:", ...), prefix stripped.
    std::vector<std::string> only(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
    size_t count(const std::string& event) const {
        size_t n = 0;
        for (const auto& e : events) n += e == event;
        return n;
    }
};

inline db::ConnectionParams paramsFor(const orvtest::ServerAddress& s, const std::string& database) {
    db::ConnectionParams p = orvtest::paramsFor(s, database);
    p.options[db::kOptUseUnicode] = "True";
    return p;
}

// A fresh tis620 database on each server, both connections open with the given parameters, the
// shared routines over them and a recording sink; the databases are dropped at the end.
struct ServerPair {
    using ParamsOf = std::function<db::ConnectionParams(const orvtest::ServerAddress&, const std::string&)>;
    orvtest::ServerAddress srcServer = orvtest::sourceServer();
    orvtest::ServerAddress dstServer = orvtest::destServer();
    std::string srcDb, dstDb;
    db::Connection src, dst;
    RecordingSink sink;
    std::unique_ptr<TSqlRoutines> routines;

    // False when a server is missing. `sourceSql` is run on the source database first.
    bool openPair(const std::string& prefix, const ParamsOf& params, const std::string& sourceSql = {},
                  os::Pump pump = {}) {
        if (!srcServer.present() || !dstServer.present()) return false;
        srcDb = orvtest::createDatabase(srcServer, prefix, "tis620");
        dstDb = orvtest::createDatabase(dstServer, prefix, "tis620");
        if (!sourceSql.empty()) orvtest::mariadb(srcServer, sourceSql, srcDb);
        src.setParams(params(srcServer, srcDb));
        dst.setParams(params(dstServer, dstDb));
        src.open();
        dst.open();
        routines = std::make_unique<TSqlRoutines>(src, dst, std::move(pump));
        return true;
    }
    // The dialog's connections, USE UNICODE ticked or not.
    bool openPair(const std::string& prefix, bool unicode, const std::string& sourceSql = {}) {
        return openPair(
            prefix, [unicode](const orvtest::ServerAddress& s, const std::string& db) { return orvtest::paramsFor(s, db, unicode); },
            sourceSql);
    }
    ~ServerPair() {
        src.close();
        dst.close();
        if (!srcDb.empty()) orvtest::dropDatabase(srcServer, srcDb);
        if (!dstDb.empty()) orvtest::dropDatabase(dstServer, dstDb);
    }

    // SQL through the real client on either side.
    std::string onSrc(const std::string& sql) { return orvtest::mariadb(srcServer, sql, srcDb).out; }
    std::string onDst(const std::string& sql) { return orvtest::mariadb(dstServer, sql, dstDb).out; }
};

// The pair with the copy engine; the pump records "pump" in the sink and then runs `onPump` when
// one is set.
struct CopyEnv : ServerPair {
    std::function<void()> onPump;
    std::unique_ptr<orv::TableCopyEngine> engine;

    bool start(const std::string& prefix, orv::CopyLimits limits = {}) {
        if (!openPair(prefix, copytest::paramsFor, {}, [this] {
                sink.events.push_back("pump");
                if (onPump) onPump();
            }))
            return false;
        engine = std::make_unique<orv::TableCopyEngine>(*routines, sink, limits);
        return true;
    }

    void loadFixture() {
        std::string sql = orvtest::readFile(orvtest::fixturePath("schema_orv_families.sql"));
        orvtest::mariadb(srcServer, sql, srcDb);
    }
    // CHECKSUM TABLE of a table on one side (the number alone).
    static std::string checksumOf(const std::string& out) {
        auto tab = out.rfind('\t');
        std::string v = tab == std::string::npos ? out : out.substr(tab + 1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }
    std::string srcChecksum(const std::string& table) {
        return checksumOf(onSrc("CHECKSUM TABLE " + orv::QuoteIdent(table) + " EXTENDED"));
    }
    std::string dstChecksum(const std::string& table) {
        return checksumOf(onDst("CHECKSUM TABLE " + orv::QuoteIdent(table) + " EXTENDED"));
    }

    // Prepare and copy one table the way set 1 does for an ordinary table.
    orv::GenericCopyResult copyGeneric(const std::string& table, int& counter,
                                       orv::GenericLogFormat format = orv::GenericLogFormat::A) {
        engine->PrepareSlaveTable(table, dstDb, orv::ExistenceQuery::Ungrouped);
        return engine->CopyTableToSlave(table, format, counter);
    }
};

#define COPY_ENV(env, prefix, ...)                                                   \
    ::copytest::CopyEnv env;                                                         \
    ORV_REQUIRE_SERVER(env.srcServer);                                               \
    ORV_REQUIRE_SERVER(env.dstServer);                                               \
    ASSERT_TRUE(env.start(prefix __VA_OPT__(, ) __VA_ARGS__))

}  // namespace copytest
