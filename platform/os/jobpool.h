// Threads that run jobs in the order they are handed in, while the caller goes on with its own
// work and collects the jobs in the same order (so that what it writes, logs and leaves after a
// failure is what one job after the other would give). A job is any type with the fields
// `bool done` and `std::exception_ptr error`, which the pool sets once the job has run.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace os {

template <typename Job>
class JobPool {
public:
    // What the pool does with jobs not yet begun when it is destroyed: run them too (so no job
    // handed in is left half done, and none runs after the destructor has returned), or drop them.
    enum class AtEnd { RunQueued, DropQueued };

    JobPool(int threads, std::function<void(Job&)> run, AtEnd atEnd) : run_(std::move(run)), atEnd_(atEnd) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    ~JobPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            if (atEnd_ == AtEnd::DropQueued) queue_.clear();
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    size_t size() const { return threads_.size(); }

    void Submit(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(job);
        }
        wake_.notify_one();
    }
    // Waits until the job has run; its results are then the caller's to read.
    void Wait(const Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return job.done; });
    }
    bool Done(const Job& job) {
        std::lock_guard<std::mutex> lock(mutex_);
        return job.done;
    }

private:
    void Work() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            std::exception_ptr error;
            try {
                run_(*job);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job->error = error;
                job->done = true;
            }
            done_.notify_all();
        }
    }

    const std::function<void(Job&)> run_;
    const AtEnd atEnd_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stop_ = false;
};

}  // namespace os
