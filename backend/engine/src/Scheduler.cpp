/*
 * Runs delayed tasks one at a time on a single thread. schedule files a task under its due time,
 * and run sleeps until the earliest entry is due or an earlier one arrives. mutex_ guards the task
 * list and is released while a task runs, so a task may itself call schedule or cancel.
 */
#include "backend/Scheduler.hpp"

#include <algorithm>

namespace orvinta::backend {

ThreadScheduler::ThreadScheduler() : thread_([this](const std::stop_token& stop) { run(stop); }) {}

ThreadScheduler::~ThreadScheduler() {
    thread_.request_stop();
    changed_.notify_all();
}

Scheduler::Id ThreadScheduler::schedule(std::chrono::nanoseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    const Id id = ++next_;
    // A negative delay counts as zero, so the task is due at once.
    tasks_.emplace(std::chrono::steady_clock::now() + std::max(delay, std::chrono::nanoseconds(0)), Task{id, std::move(task)});
    changed_.notify_all();
    return id;
}

// A task already taken out by run is no longer found, so cancel neither stops it nor waits for it.
void ThreadScheduler::cancel(Id id) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& entry) { return entry.second.id == id; });
    if (found != tasks_.end()) tasks_.erase(found);
}

void ThreadScheduler::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (tasks_.empty()) {
            changed_.wait(lock, stop, [&] { return !tasks_.empty(); });
            continue;
        }
        // Copied, because cancel may erase the entry while the wait has the mutex released.
        const auto due = tasks_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            changed_.wait_until(lock, stop, due, [&] { return tasks_.empty() || tasks_.begin()->first < due; });
            continue;
        }
        auto task = std::move(tasks_.begin()->second.run);
        tasks_.erase(tasks_.begin());
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace orvinta::backend
