/*
 * Holds the pieces shared by VPN implementations: status names, delay conversion and typed access
 * to the values in a notification's userInfo, plus a mock that plays through connection states
 * without a real tunnel. Setters and getters meet at the same key and must agree on the stored
 * type, as the getters match it exactly. The mock changes its members first and then posts them
 * through the default notification center, with a timer standing in for the time a real connection
 * takes.
 */
#include "CorvaneManager/VPN.hpp"

#include <any>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

using orvinta::platform::Notification;
using orvinta::platform::NotificationCenter;

std::string_view rawValue(VPNStatus status) {
    switch (status) {
    case VPNStatus::connected: return "connected";
    case VPNStatus::connecting: return "connecting";
    case VPNStatus::disconnected: return "disconnected";
    case VPNStatus::disconnecting: return "disconnecting";
    }
    // Reached only by a value outside the enumeration, for instance one made by a cast.
    return "disconnected";
}

// Compares against rawValue, so the two stay inverse to each other. The match is exact:
// "connected" is found, "Connected" gives nullopt.
std::optional<VPNStatus> vpnStatusFromRawValue(std::string_view text) {
    for (const auto status : {VPNStatus::connected, VPNStatus::connecting, VPNStatus::disconnected, VPNStatus::disconnecting}) {
        if (rawValue(status) == text) return status;
    }
    return std::nullopt;
}

// Five seconds give 5000000000. The value must not be negative, because the cast would wrap it to
// a huge number, and large products wrap as well. never yields 0, which a timer takes as no delay
// at all.
std::uint64_t DispatchTimeInterval::nanosecondsValue() const {
    const auto v = static_cast<std::uint64_t>(value);
    switch (unit) {
    case Unit::seconds: return v * 1000000000ULL;
    case Unit::milliseconds: return v * 1000000ULL;
    case Unit::microseconds: return v * 1000ULL;
    case Unit::nanoseconds: return v;
    case Unit::never: return 0;
    }
    return 0;
}

namespace {

// The pointer form of any_cast gives null on a type mismatch instead of throwing, so a missing key
// and a wrong type end in the same logic_error naming the accessor. The reference points into the
// notification and lasts only as long as that entry.
template <class T>
const T& entry(const Notification& notification, const char* key, const char* accessor) {
    const auto found = notification.userInfo.find(key);
    const T* value = found == notification.userInfo.end() ? nullptr : std::any_cast<T>(&found->second);
    if (!value) throw std::logic_error(std::string("Notification has no ") + accessor);
    return *value;
}

}  // namespace

// A missing identifier is a normal case and gives nullopt, while a value of another type still
// throws through entry. connectionDate works the same way.
std::optional<std::string> vpnBundleIdentifier(const Notification& notification) {
    const auto found = notification.userInfo.find(VPNNotification::bundleIdentifierKey);
    if (found == notification.userInfo.end()) return std::nullopt;
    return entry<std::string>(notification, VPNNotification::bundleIdentifierKey, "vpnBundleIdentifier");
}

// Passing nullopt erases the key, so a reused notification does not keep an old identifier.
void setVPNBundleIdentifier(Notification& notification, std::optional<std::string> identifier) {
    if (identifier) {
        notification.userInfo[VPNNotification::bundleIdentifierKey] = std::move(*identifier);
    } else {
        notification.userInfo.erase(VPNNotification::bundleIdentifierKey);
    }
}

bool vpnIsEnabled(const Notification& notification) {
    return entry<bool>(notification, VPNNotification::isEnabledKey, "vpnIsEnabled");
}
void setVPNIsEnabled(Notification& notification, bool isEnabled) { notification.userInfo[VPNNotification::isEnabledKey] = isEnabled; }

// Throws when the key is absent, as in the reinstall notifications, so check the notification's
// name before calling this.
VPNStatus vpnStatus(const Notification& notification) {
    return entry<VPNStatus>(notification, VPNNotification::statusKey, "vpnStatus");
}
void setVPNStatus(Notification& notification, VPNStatus status) { notification.userInfo[VPNNotification::statusKey] = status; }

std::exception_ptr vpnError(const Notification& notification) {
    return entry<std::exception_ptr>(notification, VPNNotification::errorKey, "vpnError");
}
void setVPNError(Notification& notification, std::exception_ptr error) { notification.userInfo[VPNNotification::errorKey] = error; }

std::optional<std::chrono::system_clock::time_point> connectionDate(const Notification& notification) {
    const auto found = notification.userInfo.find(VPNNotification::connectionDateKey);
    if (found == notification.userInfo.end()) return std::nullopt;
    return entry<std::chrono::system_clock::time_point>(notification, VPNNotification::connectionDateKey, "connectionDate");
}

void setConnectionDate(Notification& notification, std::optional<std::chrono::system_clock::time_point> date) {
    if (date) {
        notification.userInfo[VPNNotification::connectionDateKey] = *date;
    } else {
        notification.userInfo.erase(VPNNotification::connectionDateKey);
    }
}

// The delay is converted once: 2 seconds are kept as 2000000000 nanoseconds.
MockVPN::MockVPN(std::int64_t delaySeconds)
    : delayNanoseconds_(DispatchTimeInterval::seconds(delaySeconds).nanosecondsValue()) {}

boost::asio::awaitable<void> MockVPN::wait() {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::nanoseconds(delayNanoseconds_));
    // The error is dropped, so a cancelled timer just ends the wait early and the caller goes on
    // to its next state.
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

void MockVPN::notifyStatus() {
    Notification notification{VPNNotification::didChangeStatus, {}, {}};
    setVPNBundleIdentifier(notification, tunnelBundleIdentifier_);
    setVPNIsEnabled(notification, isEnabled_);
    setVPNStatus(notification, vpnStatus_);
    NotificationCenter::defaultCenter().post(notification);
}

void MockVPN::notifyReinstall(bool isEnabled) {
    Notification notification{VPNNotification::didReinstall, {}, {}};
    setVPNBundleIdentifier(notification, tunnelBundleIdentifier_);
    setVPNIsEnabled(notification, isEnabled);
    NotificationCenter::defaultCenter().post(notification);
}

boost::asio::awaitable<void> MockVPN::prepare() { co_return; }

// Ends in disconnected even if the mock was connected, with no disconnecting step and no delay.
// Observers get the reinstall first, then the status.
boost::asio::awaitable<void> MockVPN::install(std::string tunnelBundleIdentifier, const Configuration&, std::optional<Extra>) {
    tunnelBundleIdentifier_ = std::move(tunnelBundleIdentifier);
    isEnabled_ = true;
    notifyReinstall(true);
    vpnStatus_ = VPNStatus::disconnected;
    notifyStatus();
    co_return;
}

// From connected this posts disconnecting, connecting and connected with two waits; from any other
// state it posts the last two with one wait. The caller's interval is ignored in favour of the
// delay given to the constructor.
boost::asio::awaitable<void> MockVPN::reconnect(DispatchTimeInterval) {
    if (vpnStatus_ == VPNStatus::connected) {
        vpnStatus_ = VPNStatus::disconnecting;
        notifyStatus();
        co_await wait();
    }
    vpnStatus_ = VPNStatus::connecting;
    notifyStatus();
    co_await wait();
    vpnStatus_ = VPNStatus::connected;
    notifyStatus();
}

// Does not go through install, which would reset the status to disconnected. A connected mock
// therefore still passes through disconnecting.
boost::asio::awaitable<void> MockVPN::reconnect(std::string tunnelBundleIdentifier, const Configuration&,
                                                std::optional<Extra>, DispatchTimeInterval after) {
    tunnelBundleIdentifier_ = std::move(tunnelBundleIdentifier);
    isEnabled_ = true;
    notifyReinstall(true);
    co_await reconnect(after);
}

boost::asio::awaitable<void> MockVPN::disconnect() {
    // When already disconnected, nothing is posted and isEnabled_ keeps its value, so a profile
    // that was installed but never connected stays enabled.
    if (vpnStatus_ == VPNStatus::disconnected) co_return;
    vpnStatus_ = VPNStatus::disconnecting;
    notifyStatus();
    co_await wait();
    vpnStatus_ = VPNStatus::disconnected;
    notifyStatus();
    isEnabled_ = false;
    notifyReinstall(false);
}

// Unlike disconnect, this posts both notifications at once and in every state, without the
// disconnecting step.
boost::asio::awaitable<void> MockVPN::uninstall() {
    vpnStatus_ = VPNStatus::disconnected;
    notifyStatus();
    isEnabled_ = false;
    notifyReinstall(false);
    co_return;
}

}  // namespace corvane
