#pragma once

// A packet-tunnel provider that records what the runtime asks of it, and an
// io_context on a thread of its own for running the runtime's strand.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "OrvintaMacTunnel/TunnelRuntimeProvider.hpp"

namespace orvinta::tunnel::testing {

class IOThread {
public:
    IOThread() : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
    ~IOThread() {
        work_.reset();
        context_.stop();
        thread_.join();
    }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs the coroutine to its end and gives back its result.
    template <class T>
    T run(boost::asio::awaitable<T> body) {
        return boost::asio::co_spawn(context_, std::move(body), boost::asio::use_future).get();
    }
    void run(boost::asio::awaitable<void> body) {
        boost::asio::co_spawn(context_, std::move(body), boost::asio::use_future).get();
    }

    // Waits until the thread has run what was posted before and every timer
    // due within `span` from now: timers fire in the order of their expiry.
    void settle(std::chrono::microseconds span) {
        std::promise<void> settled;
        boost::asio::post(context_, [&] {
            auto timer = std::make_shared<boost::asio::steady_timer>(context_, span);
            timer->async_wait([timer, &settled](const boost::system::error_code&) { settled.set_value(); });
        });
        settled.get_future().wait();
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

class RecordingProvider : public TunnelRuntimeProvider {
public:
    std::shared_ptr<platform::NEPacketTunnelFlow> flow;

    std::optional<platform::NETunnelProviderProtocol> protocol;
    bool reassertingValue = false;

    std::optional<platform::NETunnelProviderProtocol> protocolConfiguration() const override { return protocol; }
    std::shared_ptr<platform::NEPacketTunnelFlow> packetFlow() const override { return flow; }
    bool reasserting() const override { return reassertingValue; }

    void setTunnelNetworkSettings(std::optional<platform::NEPacketTunnelNetworkSettings> settings,
                                  platform::NEPacketTunnelProvider::ErrorCompletion completion) override {
        std::lock_guard guard(mutex);
        appliedSettings.push_back(std::move(settings));
        if (holdSettings) {
            heldCompletions.push_back(std::move(completion));
            changed.notify_all();
            return;
        }
        std::thread([completion = std::move(completion)] { completion(std::nullopt); }).detach();
        changed.notify_all();
    }

    void cancelTunnelWithError(std::optional<platform::PlatformError> error) override {
        std::lock_guard guard(mutex);
        cancellations.push_back(std::move(error));
        changed.notify_all();
    }

    boost::asio::awaitable<void> stopOpenVPN() override {
        std::lock_guard guard(mutex);
        ++openVPNStops;
        co_return;
    }

    boost::asio::awaitable<void> startOpenVPN(Connection connection, std::string) override {
        std::lock_guard guard(mutex);
        openVPNStarts.push_back(std::move(connection));
        co_return;
    }

    boost::asio::awaitable<void> startPersonalOpenVPN(PersonalProfile) override {
        std::lock_guard guard(mutex);
        ++personalOpenVPNStarts;
        co_return;
    }

    std::optional<std::pair<std::uint64_t, std::uint64_t>> openVPNDataCount() const override { return dataCount; }

    void setCountryPipe(std::shared_ptr<CountryRoutingPipe> pipe) override {
        std::lock_guard guard(mutex);
        installedPipe = std::move(pipe);
    }

    void clearCountryPipe() override {
        std::lock_guard guard(mutex);
        ++pipeClears;
        installedPipe.reset();
    }

    // Waits until the predicate holds (true) or two seconds have passed.
    bool waitFor(const std::function<bool()>& predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(2), predicate);
    }

    // Answers the settings requests held so far.
    void releaseSettings() {
        std::vector<platform::NEPacketTunnelProvider::ErrorCompletion> held;
        {
            std::lock_guard guard(mutex);
            held.swap(heldCompletions);
            holdSettings = false;
        }
        for (auto& completion : held) completion(std::nullopt);
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool holdSettings = false;
    std::vector<platform::NEPacketTunnelProvider::ErrorCompletion> heldCompletions;
    std::vector<std::optional<platform::NEPacketTunnelNetworkSettings>> appliedSettings;
    std::vector<std::optional<platform::PlatformError>> cancellations;
    int openVPNStops = 0;
    std::vector<Connection> openVPNStarts;
    int personalOpenVPNStarts = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> dataCount;
    std::shared_ptr<CountryRoutingPipe> installedPipe;
    int pipeClears = 0;
};

}  // namespace orvinta::tunnel::testing
