#pragma once

// The client's own state. Touched only on its strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "OrvintaCore/API/APIClient.hpp"

namespace orvinta {

namespace apiclient {

// The cancellation error of the client's own waits.
inline boost::system::system_error cancellationError() {
    return boost::system::system_error(boost::asio::error::operation_aborted);
}

// A one-shot signal that coroutines on one strand can wait for.
class Event {
public:
    explicit Event(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    bool isSet() const { return set_; }
    void set() {
        set_ = true;
        timer_.cancel();
    }
    // Returns once set; fails with the cancellation error when the waiting
    // coroutine is cancelled first.
    boost::asio::awaitable<void> wait() {
        if (set_) co_return;
        boost::system::error_code ignored;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        if (!set_) throw cancellationError();
    }

private:
    boost::asio::steady_timer timer_;
    bool set_ = false;
};

// The refresh running in this process; its callers wait for `finished`.
struct RefreshTask {
    explicit RefreshTask(const boost::asio::any_io_executor& executor, std::int64_t generation)
        : finished(executor), generation(generation) {}

    Event finished;
    std::optional<NativeSession> session;
    std::exception_ptr error;
    boost::asio::cancellation_signal cancel;
    // Set by clearSession; a task cancelled before it began never runs.
    bool cancelled = false;
    std::int64_t generation;
    // The starter stopped waiting (it was cancelled): the task clears itself.
    bool starterGone = false;
};

// The latest reading of the server's clock.
struct ServerClockReading {
    Date server;
    double uptime = 0;
    std::int64_t rtt = 0;
};

}  // namespace apiclient

struct APIClient::State {
    explicit State(boost::asio::strand<boost::asio::any_io_executor> strand) : strand(std::move(strand)) {}

    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::string baseURL;
    std::string origin;
    std::string baseHost;
    AppleClientRuntime runtime = AppleClientRuntime::native;
    std::shared_ptr<Vault> vault;
    std::shared_ptr<HTTPTransport> transport;
    bool credentialRefreshAllowed = false;
    std::shared_ptr<const platform::Clock> clock;
    std::shared_ptr<Sleeper> sleeper;

    std::shared_ptr<apiclient::RefreshTask> refreshTask;
    std::int64_t refreshGeneration = 0;
    bool loginInProgress = false;
    std::optional<apiclient::ServerClockReading> serverClock;

    Date now() const { return Date::fromEpochSeconds(clock->wall()); }
};

}  // namespace orvinta
