#pragma once

#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace orvinta::platform {

// A thread owned by one object. Released (destroyed, reassigned or
// release()d), it asks its body to stop and waits for it to end.
//
// Released from its own thread (the body dropped the last reference to its
// owner), it cannot wait for itself: it asks the body to stop and lets the
// thread run to its end on its own. So a body uses only what it holds:
// capture a shared state, never the owner's `this`.
class JoiningThread {
public:
    JoiningThread() noexcept = default;

    // Runs body(std::stop_token) or body() on a new thread.
    template <class Body, class = std::enable_if_t<!std::is_same_v<std::decay_t<Body>, JoiningThread>>>
    explicit JoiningThread(Body&& body) : thread_(std::forward<Body>(body)) {}

    JoiningThread(JoiningThread&&) noexcept = default;
    JoiningThread& operator=(JoiningThread&& other) noexcept {
        if (this != &other) {
            release();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;
    ~JoiningThread() { release(); }

    // Asks the body to stop, then waits for it (from the thread itself: lets
    // it finish on its own). Does nothing once released.
    void release() noexcept {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        if (isCurrent()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    void requestStop() noexcept { thread_.request_stop(); }
    std::stop_token stopToken() const noexcept { return thread_.get_stop_token(); }
    // Whether the caller runs on this thread.
    bool isCurrent() const noexcept { return thread_.get_id() == std::this_thread::get_id(); }
    bool running() const noexcept { return thread_.joinable(); }

private:
    std::jthread thread_;
};

}  // namespace orvinta::platform
