#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvinta::backend {

// Runs delayed tasks. A task runs no earlier than its delay (and, on a
// working machine, soon after it); a task cancelled before it starts never runs.
class Scheduler {
public:
    using Id = std::uint64_t;
    virtual ~Scheduler() = default;
    virtual Id schedule(std::chrono::nanoseconds delay, std::function<void()> task) = 0;
    virtual void cancel(Id id) = 0;
};

// One timer thread; tasks run on it, one at a time, outside its lock.
class ThreadScheduler final : public Scheduler {
public:
    ThreadScheduler();
    ~ThreadScheduler() override;
    Id schedule(std::chrono::nanoseconds delay, std::function<void()> task) override;
    void cancel(Id id) override;

private:
    void run(const std::stop_token& stop);

    struct Task {
        Id id;
        std::function<void()> run;
    };
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::multimap<std::chrono::steady_clock::time_point, Task> tasks_;
    Id next_ = 0;
    std::jthread thread_;
};

}  // namespace orvinta::backend
