#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PathMonitor.hpp"

namespace orvinta {

// An available interface of a path, as the binding weighs it.
struct PhysicalInterfaceCandidate {
    std::int64_t index = 0;
    platform::InterfaceType type = platform::InterfaceType::other;
    bool inUse = false;  // the path uses an interface of this type

    bool operator==(const PhysicalInterfaceCandidate&) const = default;
};

// One candidate per available interface of the path, in the path's order.
std::vector<PhysicalInterfaceCandidate> physicalInterfaceCandidates(const platform::NetworkPath& path);

// The first in-use Wi-Fi, cellular or wired candidate with an index in
// 1...UINT32_MAX; none when the path is not satisfied or none qualifies.
std::optional<std::uint32_t> selectPhysicalInterface(platform::PathStatus status,
                                                     const std::vector<PhysicalInterfaceCandidate>& candidates);

// The chosen interface and the counters, all under one lock.
class PhysicalSocketBindingState {
public:
    // Records the interface chosen for a new path (0 counts as none); true when
    // the held index changed. Nothing changes once stopped.
    bool recordInterface(std::optional<std::uint32_t> index);
    // Pins the socket to the held index and reads the pin back.
    bool bindIPv4(int socket);
    bool isReady() const;
    // Drops the index for good; counters stay.
    void stop();
    std::map<std::string, std::string> diagnostics() const;

private:
    mutable std::mutex lock_;
    std::optional<std::uint32_t> index_;
    bool stopped_ = false;
    std::uint64_t bound_ = 0;
    std::uint64_t rejected_ = 0;
    std::uint64_t changes_ = 0;
};

// Keeps the index of the physical interface in use (Wi-Fi, cellular or wired
// Ethernet) while a tunnel holds the default route, and pins sockets that must
// bypass the tunnel to it.
class CountryDirectSocketBinding : public std::enable_shared_from_this<CountryDirectSocketBinding> {
public:
    using ChangeHandler = std::function<void()>;
    // Sleeps for the duration; a cancelled wait ends with the cancellation error.
    using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

    // Names the monitor's thread.
    static constexpr std::string_view monitorLabel = "com.orvinta.country-physical-path";

    // Starts watching the path. Without a sleep, waits run on the continuous
    // clock (CLOCK_BOOTTIME).
    static std::shared_ptr<CountryDirectSocketBinding> create(
        std::unique_ptr<platform::PathMonitor> monitor = platform::makePathMonitor(), Sleep sleep = {});

    CountryDirectSocketBinding(const CountryDirectSocketBinding&) = delete;
    CountryDirectSocketBinding& operator=(const CountryDirectSocketBinding&) = delete;
    ~CountryDirectSocketBinding();

    // Returns once an interface is known: up to 50 checks 100 ms apart, then
    // APIProblem "network_unavailable". A cancelled wait ends with
    // boost::system::system_error(boost::asio::error::operation_aborted).
    boost::asio::awaitable<void> prepare();

    // Replaces the handler told of every change of the chosen interface. It
    // runs on the monitor's thread with no lock held.
    void setChangeHandler(ChangeHandler handler);

    // Pins a socket to the chosen interface; false when there is none, the
    // binding is stopped or the system refuses. The pin is socket-wide, so an
    // IPv6 socket is pinned the same way.
    bool bindIPv4(int socket);

    // "direct_socket_bound", "direct_socket_rejected", "direct_interface_changes"
    // and "direct_physical_ready".
    std::map<std::string, std::string> diagnostics() const;

    // Ends the binding for good; may be called more than once.
    void stop();

private:
    CountryDirectSocketBinding(std::unique_ptr<platform::PathMonitor> monitor, Sleep sleep);
    void pathUpdate(const platform::NetworkPath& path);

    std::unique_ptr<platform::PathMonitor> monitor_;
    PhysicalSocketBindingState state_;
    std::mutex handlerLock_;
    ChangeHandler changeHandler_;
    Sleep sleep_;
};

}  // namespace orvinta
