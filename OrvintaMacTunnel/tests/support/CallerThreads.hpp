#pragma once

// The threads that have called into a scripted engine, each until it ends. A
// reader's thread that has ended reads no more, so a test waits for that
// instead of for a while.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace orvinta::tunnel::testing {

class CallerThreads {
public:
    // Counts the calling thread in, once; it stays counted until it ends.
    // The object must outlive every thread it counts (keep it forever).
    void note() {
        thread_local Seen seen;
        if (seen.has(this)) return;
        std::uint64_t serial = 0;
        {
            std::lock_guard guard(mutex_);
            serial = noted_++;
            live_.insert(serial);
        }
        seen.add(this, serial);
    }

    // Threads counted in so far; the first of them has number 0.
    std::uint64_t noted() const {
        std::lock_guard guard(mutex_);
        return noted_;
    }

    // Waits until every thread numbered below `count` has ended.
    bool waitEnded(std::uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return live_.empty() || *live_.begin() >= count; });
    }
    // Waits until every thread counted in so far has ended.
    bool waitAllEnded(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return waitEnded(noted(), limit);
    }

private:
    // One per thread: what counted it in, told when the thread ends.
    struct Seen {
        std::vector<std::pair<CallerThreads*, std::uint64_t>> by;
        bool has(const CallerThreads* threads) const {
            return std::any_of(by.begin(), by.end(), [&](const auto& entry) { return entry.first == threads; });
        }
        void add(CallerThreads* threads, std::uint64_t serial) { by.emplace_back(threads, serial); }
        ~Seen() {
            for (const auto& [threads, serial] : by) threads->ended(serial);
        }
    };

    void ended(std::uint64_t serial) {
        std::lock_guard guard(mutex_);
        live_.erase(serial);
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t noted_ = 0;
    std::set<std::uint64_t> live_;
};

}  // namespace orvinta::tunnel::testing
