#include "backup/restorepool.h"

#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace orv::backup {

int RestoreWorkerCount(int wanted) {
    int n = wanted > 0 ? wanted : static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(n, 1, 9);
}

std::optional<TRestorePool::Failure> TRestorePool::Run(int count, const TJob& job) {
    FNext = 0;
    FStopped = false;
    FFailure.reset();
    FLinks.clear();
    FNumbers = 0;
    db::libraryInit();
    const int n = std::min(FWorkers, std::max(count, 0));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) threads.emplace_back([this, count, &job] { Worker(count, job); });
    for (auto& t : threads) t.join();
    return FFailure;
}

void TRestorePool::Worker(int count, const TJob& job) {
    db::ThreadScope scope;
    int self;
    {
        std::lock_guard<std::mutex> lk(FLock);
        self = FNumbers++;
    }
    int current = -1;
    try {
        db::Connection conn(FParams);
        if (FStopper) FStopper->Add(conn.watch());
        conn.open();
        {
            std::lock_guard<std::mutex> lk(FLock);
            if (!FStopped) FLinks[self] = {static_cast<int>(mysql_get_socket(conn.handle())), mysql_thread_id(conn.handle())};
        }
        try {
            conn.execute("SET FOREIGN_KEY_CHECKS=0");
            while (!FStopped && !(FStopper && FStopper->Requested())) {
                current = FNext++;
                if (current >= count) break;
                job(current, conn);
                current = -1;
            }
        } catch (...) {
            // The link is forgotten before the connection closes its socket.
            std::lock_guard<std::mutex> lk(FLock);
            FLinks.erase(self);
            throw;
        }
        std::lock_guard<std::mutex> lk(FLock);
        FLinks.erase(self);
    } catch (const ERestoreStopped& e) {
        Fail(current, e.what(), self, false, false);
    } catch (const db::Error& e) {
        Fail(current, e.what(), self, e.lostLink(), e.code() != db::kErrStopped);
    } catch (const std::exception& e) {
        Fail(current, e.what(), self);
    } catch (...) {
        Fail(current, "unknown error", self);
    }
}

void TRestorePool::Fail(int job, const std::string& message, int self, bool lostLink, bool cut) {
    {
        std::lock_guard<std::mutex> lk(FLock);
        if (FFailure) return;  // a consequence of the first failure
        FFailure = Failure{job, message, lostLink};
        FStopped = true;
    }
    if (cut) CutLinks(self);
}

void TRestorePool::CutLinks(int self) {
    std::vector<unsigned long> ids;
    {
        // Under the lock: a worker forgets its link before its socket is closed.
        std::lock_guard<std::mutex> lk(FLock);
        for (const auto& [worker, link] : FLinks) {
            if (worker == self) continue;
            if (link.socket >= 0) ::shutdown(link.socket, SHUT_RDWR);
            if (link.id) ids.push_back(link.id);
        }
    }
    if (ids.empty()) return;
    // The server ends what those links were running (a statement waiting for a lock or in a
    // SLEEP goes on there after its client has gone).
    try {
        db::ConnectionParams p = FParams;
        p.connectTimeoutSeconds = 5;
        p.readTimeoutSeconds = 10;
        p.writeTimeoutSeconds = 10;
        db::Connection killer(p);
        killer.open();
        for (unsigned long id : ids) {
            try {
                killer.execute("KILL CONNECTION " + std::to_string(id));
            } catch (const db::Error&) {
                // gone already
            }
        }
    } catch (const std::exception&) {
        // The server cannot be reached: the cut sockets have ended the workers' waits.
    }
}

}  // namespace orv::backup
