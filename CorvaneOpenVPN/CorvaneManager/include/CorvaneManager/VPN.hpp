/*
 * Defines an abstract VPN interface, the notification names and entries that go with it, and a
 * mock implementation. Operations are coroutines without a result value; state travels separately,
 * in platform notifications whose entries are written by the set functions and read by their
 * counterparts. DispatchTimeInterval carries the delay given to reconnect.
 */
#pragma once

// The kit's way to install, start, restart, stop and remove a VPN
// configuration of the system and to follow it through notifications.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "CorvaneManager/NetworkExtensionConfiguration.hpp"
#include "platform/netext/NotificationCenter.hpp"

namespace corvane {

enum class VPNStatus { connected, connecting, disconnected, disconnecting };

// A status added to the enum needs its text here and in vpnStatusFromRawValue, which is the way
// back.
std::string_view rawValue(VPNStatus status);
// Exactly the four texts; nothing for any other.
std::optional<VPNStatus> vpnStatusFromRawValue(std::string_view text);

// A dispatch time interval.
struct DispatchTimeInterval {
    enum class Unit { seconds, milliseconds, microseconds, nanoseconds, never };
    // These defaults make a default-constructed interval the same as never().
    Unit unit = Unit::never;
    // Counted in `unit` and not normalised: seconds(2) and milliseconds(2000) hold different
    // fields for the same length, 2,000,000,000 ns. The largest whole number of seconds that fits
    // 64 unsigned bits of nanoseconds is 18,446,744,073.
    std::int64_t value = 0;

    static DispatchTimeInterval seconds(std::int64_t value) { return {Unit::seconds, value}; }
    static DispatchTimeInterval milliseconds(std::int64_t value) { return {Unit::milliseconds, value}; }
    static DispatchTimeInterval microseconds(std::int64_t value) { return {Unit::microseconds, value}; }
    static DispatchTimeInterval nanoseconds(std::int64_t value) { return {Unit::nanoseconds, value}; }
    // Its nanosecond value is 0, just like that of seconds(0), so code that must tell "never" from
    // "no delay" has to look at the unit.
    static DispatchTimeInterval never() { return {Unit::never, 0}; }

    // 0 for never; defined for non-negative values that fit.
    std::uint64_t nanosecondsValue() const;
};

namespace VPNNotification {
// These are plain character pointers, so == between two of them compares addresses; compare them
// as strings.
inline constexpr const char* didReinstall = "VPNDidReinstall";
inline constexpr const char* didChangeStatus = "VPNDidChangeStatus";
inline constexpr const char* didFail = "VPNDidFail";

// Each entry's reader and setter must agree on both the key and the stored type, or the read
// throws.
inline constexpr const char* bundleIdentifierKey = "BundleIdentifier";
inline constexpr const char* isEnabledKey = "IsEnabled";
inline constexpr const char* statusKey = "Status";
inline constexpr const char* errorKey = "Error";
inline constexpr const char* connectionDateKey = "ConnectionDate";
}  // namespace VPNNotification

// The entries of a kit notification. Reading an entry that is missing or of
// another type throws std::logic_error ("Notification has no vpnStatus").
std::optional<std::string> vpnBundleIdentifier(const orvinta::platform::Notification& notification);
void setVPNBundleIdentifier(orvinta::platform::Notification& notification, std::optional<std::string> identifier);
bool vpnIsEnabled(const orvinta::platform::Notification& notification);
void setVPNIsEnabled(orvinta::platform::Notification& notification, bool isEnabled);
VPNStatus vpnStatus(const orvinta::platform::Notification& notification);
void setVPNStatus(orvinta::platform::Notification& notification, VPNStatus status);
// The error is examined by passing it to std::rethrow_exception, which requires a non-null
// pointer.
std::exception_ptr vpnError(const orvinta::platform::Notification& notification);
void setVPNError(orvinta::platform::Notification& notification, std::exception_ptr error);
std::optional<std::chrono::system_clock::time_point> connectionDate(const orvinta::platform::Notification& notification);
void setConnectionDate(orvinta::platform::Notification& notification,
                       std::optional<std::chrono::system_clock::time_point> date);

class VPN {
public:
    using Configuration = NetworkExtensionConfiguration;
    using Extra = NetworkExtensionExtra;

    // Virtual so that deleting an implementation through a VPN pointer runs its own destructor.
    virtual ~VPN() = default;
    virtual boost::asio::awaitable<void> prepare() = 0;
    // The identifier and extra are taken by value and live in the coroutine's frame. The
    // configuration is only a reference, so it must outlive the whole awaited operation, not just
    // the call.
    virtual boost::asio::awaitable<void> install(std::string tunnelBundleIdentifier, const Configuration& configuration,
                                                 std::optional<Extra> extra) = 0;
    virtual boost::asio::awaitable<void> reconnect(DispatchTimeInterval after) = 0;
    virtual boost::asio::awaitable<void> reconnect(std::string tunnelBundleIdentifier, const Configuration& configuration,
                                                   std::optional<Extra> extra, DispatchTimeInterval after) = 0;
    virtual boost::asio::awaitable<void> disconnect() = 0;
    virtual boost::asio::awaitable<void> uninstall() = 0;
};

// Simulates installation and status changes; posts the kit notifications.
class MockVPN final : public VPN {
public:
    explicit MockVPN(std::int64_t delaySeconds);

    // The getters read plain members without a lock, so they must not run at the same time as a
    // coroutine that changes the state.
    bool isEnabled() const { return isEnabled_; }
    VPNStatus vpnStatus() const { return vpnStatus_; }
    std::uint64_t delayNanoseconds() const { return delayNanoseconds_; }

    boost::asio::awaitable<void> prepare() override;
    boost::asio::awaitable<void> install(std::string tunnelBundleIdentifier, const Configuration& configuration,
                                         std::optional<Extra> extra) override;
    boost::asio::awaitable<void> reconnect(DispatchTimeInterval after) override;
    boost::asio::awaitable<void> reconnect(std::string tunnelBundleIdentifier, const Configuration& configuration,
                                           std::optional<Extra> extra, DispatchTimeInterval after) override;
    boost::asio::awaitable<void> disconnect() override;
    boost::asio::awaitable<void> uninstall() override;

private:
    boost::asio::awaitable<void> wait();
    void notifyStatus();
    void notifyReinstall(bool isEnabled);

    std::optional<std::string> tunnelBundleIdentifier_;
    bool isEnabled_ = false;
    VPNStatus vpnStatus_ = VPNStatus::disconnected;
    // Fixed at construction; a const member also means that one MockVPN cannot be assigned to
    // another.
    const std::uint64_t delayNanoseconds_;
};

}  // namespace corvane
