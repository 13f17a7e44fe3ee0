#pragma once

// The country split: which of the user's IPv4 packets leave directly instead
// of through the VPN, and the direct dialer that carries them. The dialer is
// a proxy client of the packet bridge whose TCP connections and UDP flows are
// real sockets, each handed to the host's protection callback before it
// connects or binds, and every direct operation asks the session's lease
// gate, which the split also shortens to the policy's expiry.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "backend/Documents.hpp"
#include "backend/LeaseGate.hpp"
#include "backend/Manager.hpp"
#include "backend/countryrouting/Policy.hpp"
#include "rushline/proxycore/Client.hpp"

namespace orvinta::rushline::packetbridge {
class Bridge;
}

namespace orvinta::backend {

// The dial failure classes, in the order of their counters.
enum class DialFailure : std::size_t {
    policyRejected,
    protectRejected,
    timeout,
    unreachable,
    refused,
    reset,
    other,
    generationChanged,
};
inline constexpr std::size_t dialFailureClasses = 8;

// A dial or a read that ran out of time.
class DirectTimeout : public std::runtime_error {
public:
    DirectTimeout() : std::runtime_error("i/o timeout") {}
};

// A dial cut short by the closing of the dialer.
class DialCancelled : public std::runtime_error {
public:
    DialCancelled() : std::runtime_error("dial cancelled") {}
};

// The trust anchor of an environment.
using AnchorSource = std::function<std::optional<countryrouting::AnchorKey>(std::string_view environment)>;

struct DirectSocket;

// The direct dialer (the split's proxy client).
class CountryClient final : public rushline::proxycore::Client, public std::enable_shared_from_this<CountryClient> {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{8000};
        std::chrono::seconds keepAlive{30};
        std::chrono::milliseconds udpReceiveTimeout{10000};
        // Set on every direct socket when not 0 (the tunnel's own sockets).
        std::uint32_t socketMark = 0;
    };

    CountryClient(countryrouting::Policy policy, std::shared_ptr<LeaseGate> gate, std::set<std::uint32_t> pinned,
                  Protect protect, Options options);
    ~CountryClient() override;
    CountryClient(const CountryClient&) = delete;
    CountryClient& operator=(const CountryClient&) = delete;

    // Cancels every dial and closes every direct socket; always succeeds.
    void Close() override;
    // "a.b.c.d:port". Throws RoutingPolicyUnavailable for a destination that
    // may not go directly, DirectTimeout, DialCancelled or std::system_error.
    std::unique_ptr<rushline::proxycore::StreamConn> TCP(std::string_view address) override;
    std::unique_ptr<rushline::proxycore::HyUDPConn> UDP() override;

    // The address number and port of a destination text that may go
    // directly; throws RoutingPolicyUnavailable otherwise.
    std::pair<std::uint32_t, std::uint16_t> target(std::string_view address) const;
    // The same test on numbers, without allocating.
    bool allows(std::uint32_t address, std::uint16_t port) const;
    // Closes every direct socket and starts a new generation.
    void rebind();

    const countryrouting::Policy& policy() const { return policy_; }
    const std::shared_ptr<LeaseGate>& gate() const { return gate_; }
    const Protect& protect() const { return protect_; }
    std::uint64_t generation() const;
    std::uint64_t txBytes() const { return tx_.load(); }
    std::uint64_t rxBytes() const { return rx_.load(); }
    std::uint64_t failures(DialFailure kind) const { return dialFailures_[static_cast<std::size_t>(kind)].load(); }

    // Used by the direct connections and flows.
    void countTx(std::size_t bytes) { tx_.fetch_add(bytes); }
    void countRx(std::size_t bytes) { rx_.fetch_add(bytes); }
    void unregister(const std::shared_ptr<DirectSocket>& socket);
    std::chrono::milliseconds udpReceiveTimeout() const { return options_.udpReceiveTimeout; }

private:
    void count(DialFailure kind) { dialFailures_[static_cast<std::size_t>(kind)].fetch_add(1); }
    void recordDialFailure(const std::exception& error);
    // The mark and the host's protection, before the socket connects or binds.
    void socketControl(int fd);
    void connect(int fd, std::uint32_t address, std::uint16_t port);
    bool registerSocket(const std::shared_ptr<DirectSocket>& socket, std::uint64_t generation);

    const countryrouting::Policy policy_;
    const std::shared_ptr<LeaseGate> gate_;
    const std::set<std::uint32_t> pinned_;
    const Protect protect_;
    const Options options_;
    // The dial context: raised once by Close, wakes every dial.
    int cancelFd_ = -1;
    std::atomic<bool> cancelled_{false};

    mutable std::mutex mu_;
    std::uint64_t generation_ = 0;
    std::set<std::shared_ptr<DirectSocket>> sockets_;

    std::atomic<std::uint64_t> tx_{0};
    std::atomic<std::uint64_t> rx_{0};
    std::array<std::atomic<std::uint64_t>, dialFailureClasses> dialFailures_{};
};

// Reads the policy envelope through the host's descriptor without moving
// its offset; throws RoutingPolicyUnavailable.
std::string readCountryFD(int fd);

class CountrySplit {
public:
    // Nothing when the document has no routing selection. Throws Error
    // "routing_mode_unsupported", RoutingPolicyUnavailable, or the direct
    // bridge's own error.
    static std::unique_ptr<CountrySplit> create(const std::shared_ptr<LeaseGate>& gate, const Protect& protect,
                                                const StartConfig& config, const AnchorSource& anchors,
                                                CountryClient::Options options = {});
    ~CountrySplit();
    CountrySplit(const CountrySplit&) = delete;
    CountrySplit& operator=(const CountrySplit&) = delete;

    // Whether an outgoing packet goes directly.
    bool match(std::span<const std::uint8_t> packet) const;
    std::map<std::string, std::string> routingDiagnostics() const;

    rushline::packetbridge::Bridge& bridge() { return *bridge_; }
    CountryClient& client() { return *client_; }
    const CountryClient& client() const { return *client_; }

private:
    CountrySplit() = default;

    std::unique_ptr<rushline::packetbridge::Bridge> bridge_;
    std::shared_ptr<CountryClient> client_;
    std::shared_ptr<LeaseGate> gate_;
    std::set<std::uint32_t> local_;
};

}  // namespace orvinta::backend
