#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "netstack/PrivateStack.hpp"

namespace orvinta::platform {

class NEPacketTunnelProvider;

// Why the system stops a provider (Apple's raw values).
enum class NEProviderStopReason : long {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superceded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
};

// The provider process's side of the tunnel service.
//
// The service starts the provider program with one end of a control socket
// as descriptor 3. The program names its provider class, then hands the
// process over:
//
//     int main() {
//         NEProvider::setPrincipalClass([] { return std::make_shared<MyProvider>(); });
//         NEProvider::startSystemExtensionMode();
//     }
//
// The service's requests (start, stop, sleep, wake, application messages)
// reach the provider on a provider queue thread of this layer, one at a time;
// answers to the provider's own requests (network settings) come on another.
class NEProvider {
public:
    using Factory = std::function<std::shared_ptr<NEPacketTunnelProvider>()>;

    // The descriptor the control socket arrives on.
    static constexpr int kControlDescriptor = 3;

    static void setPrincipalClass(Factory factory);

    // True when descriptor 3 is what the service hands over: a Unix stream
    // socket. A provider program started by hand has none, and its
    // own first descriptor would take the number.
    static bool hasControlDescriptor();

    // Serves the control socket on descriptor 3 with a provider from the
    // principal class until the service stops it or goes away, then ends the
    // process (status 0 after a stop, 1 when the control socket failed or no
    // principal class was set, 2 without a control socket).
    [[noreturn]] static void startSystemExtensionMode();

    // Serves one control socket with this provider on the calling thread,
    // until the stop completion was sent (returns 0) or the socket failed or
    // closed (the provider is stopped with reason none first; returns 1). The
    // socket is closed on return. What startSystemExtensionMode runs; tests
    // drive it over a socketpair.
    static int serve(std::shared_ptr<NEPacketTunnelProvider> provider, int controlSocket);

    // The secret the service handed over with the start for this persistent
    // keychain reference (a configuration's passwordReference), or nothing.
    // The keychain access of a provider looks persistent references up here:
    // in the provider process the saved secrets come only with the start.
    static std::optional<std::vector<std::uint8_t>> secretForPersistentReference(std::span<const std::uint8_t> reference);

    // A private network stack that the service makes for this run, for a
    // packet bridge in a provider without CAP_SYS_ADMIN. One request at a
    // time; blocks until the service answers (from any thread but the one
    // serving the control socket). Throws netstack::StackError: the
    // service's fault, or nic when no control socket is served, the service
    // refused, went away or did not answer within kStackAnswerTime.
    static netstack::PrivateStack privateStack(unsigned mtu, bool allowLoopback);
    static constexpr std::chrono::seconds kStackAnswerTime{20};
};

}  // namespace orvinta::platform
