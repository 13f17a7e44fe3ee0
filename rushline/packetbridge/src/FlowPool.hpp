#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/JoiningThread.hpp"

namespace orvinta::rushline::packetbridge {

// Runs the bridge's flow tasks on threads it owns and reuses: a task goes to
// an idle worker, else to a new one while fewer than the limit run, else it
// waits in order for the next free worker. close() runs what is queued and
// joins every worker.
class flowPool {
public:
    flowPool() = default;
    flowPool(const flowPool&) = delete;
    flowPool& operator=(const flowPool&) = delete;
    ~flowPool() { close(); }

    void post(std::function<void()> task, std::size_t limit) {
        std::lock_guard lock(shared_->mu);
        shared_->queue.push_back(std::move(task));
        if (shared_->queue.size() > shared_->idle && workers_.size() < limit) {
            workers_.emplace_back([shared = shared_] { shared->work(); });
        } else {
            shared_->cv.notify_one();
        }
    }

    void close() {
        std::vector<platform::JoiningThread> workers;
        {
            std::lock_guard lock(shared_->mu);
            shared_->closing = true;
            workers.swap(workers_);
        }
        shared_->cv.notify_all();
        workers.clear();
    }

    std::size_t workers() const {
        std::lock_guard lock(shared_->mu);
        return workers_.size();
    }

private:
    struct Shared {
        void work() {
            std::unique_lock lock(mu);
            for (;;) {
                ++idle;
                cv.wait(lock, [&] { return closing || !queue.empty(); });
                --idle;
                if (queue.empty()) return;
                auto task = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                task();
                task = nullptr;
                lock.lock();
            }
        }

        mutable std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> queue;
        std::size_t idle = 0;
        bool closing = false;
    };

    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::vector<platform::JoiningThread> workers_;  // under shared_->mu
};

}  // namespace orvinta::rushline::packetbridge
