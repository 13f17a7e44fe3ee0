#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace corvane {

// Reads the name (SSID) of the Wi-Fi network the machine is on, from
// NetworkManager over the system bus; no Wi-Fi, no NetworkManager or a name
// withheld all read as none.
class InterfaceObserver {
public:
    // Posted on the default notification centre, without sender or user
    // information, when one Wi-Fi network follows another between two checks.
    static constexpr const char* didDetectWifiChange = "InterfaceObserverDidDetectWifiChange";

    using SSIDSource = std::function<std::optional<std::string>()>;

    // Calls the completion at once, on the caller's thread.
    static void fetchCurrentSSID(const std::function<void(std::optional<std::string>)>& completionHandler);
    // Replaces where SSIDs are read from (nullptr: NetworkManager again).
    static void setSSIDSource(SSIDSource source);

    InterfaceObserver();
    ~InterfaceObserver();

    // Checks at once and then every 2 seconds on `queue`.
    void start(const boost::asio::any_io_executor& queue);
    void stop();

    const std::optional<std::string>& lastWifiName() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvane
