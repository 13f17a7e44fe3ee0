#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/JoiningThread.hpp"
#include "rushline/engine/client/Clock.hpp"
#include "rushline/engine/contract/Grant.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"
#include "rushline/proxycore/Client.hpp"
#include "rushline/proxycore/ConnFactory.hpp"

namespace orvinta::rushline::client {

inline constexpr std::uint64_t boundedFlowLimit = 128;
inline constexpr std::uint64_t defaultFlowLimit = 30;
inline constexpr std::string_view boundedFlowProfile = "bounded-v1";

// True when the socket is now kept out of the tunnel.
using SocketProtector = std::function<bool(int fd)>;

// What a grant source is given with each call: a deadline on the continuous
// clock and whether the renewal was cancelled meanwhile.
struct SourceContext {
    std::chrono::nanoseconds Deadline{0};
    std::function<bool()> Cancelled;
};

// Gives the next grant token, or throws.
using GrantSource = std::function<std::string(const SourceContext& context, const contract::Grant& current)>;

// One proxy connection authenticated with a verified grant; closes itself
// when the grant expires.
class Client final : public proxycore::Client, public packetbridge::SessionFlowLimiter {
public:
    // Verifies the token, connects and authenticates. A null factory means
    // the proxy core's default. Throws RushlineError "rushline_invalid_grant",
    // "rushline_invalid_ca" or "rushline_handshake_failed".
    static std::shared_ptr<Client> newWithFactory(std::string_view token, std::span<const std::uint8_t> issuerKey,
                                                  std::string_view serverCA,
                                                  std::shared_ptr<proxycore::ConnFactory> factory,
                                                  std::shared_ptr<Clock> clock = systemClock());
    // Wraps a connected proxy client; the expiry timer runs from `expiry`
    // (continuous clock).
    Client(std::unique_ptr<proxycore::Client> proxy, contract::Grant grant, std::uint64_t flowLimit,
           std::chrono::nanoseconds expiry, std::shared_ptr<Clock> clock);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Close() override;
    std::unique_ptr<proxycore::StreamConn> TCP(std::string_view address) override;
    std::unique_ptr<proxycore::HyUDPConn> UDP() override;
    std::uint64_t SessionFlowLimit() override { return flowLimit_; }

    const contract::Grant& Grant() const { return grant_; }
    // When the grant runs out, on the continuous clock.
    std::chrono::nanoseconds expiry() const { return expiry_; }
    bool closed() const;

private:
    const contract::Grant grant_;
    const std::uint64_t flowLimit_;
    const std::chrono::nanoseconds expiry_;
    // The connection and its closing, held by the expiry timer as well.
    struct State;
    const std::shared_ptr<State> state_;
    platform::JoiningThread timer_;
};

// Keeps a current Client: renews it from the grant source before its grant
// expires and ends itself when no usable successor comes in time.
class Managed final : public proxycore::Client, public packetbridge::SessionFlowLimiter {
public:
    // Builds a Client from a token; newWithFactory unless a test puts its own.
    using Builder = std::function<std::shared_ptr<rushline::client::Client>(std::string_view token)>;

    // Throws RushlineError "rushline_invalid_renewal_window", the grant
    // source's error or the first client's.
    static std::shared_ptr<Managed> newManaged(std::span<const std::uint8_t> issuerKey, std::string_view serverCA,
                                               GrantSource source, std::chrono::nanoseconds window,
                                               std::shared_ptr<proxycore::ConnFactory> factory,
                                               std::shared_ptr<Clock> clock = systemClock());
    // Throws "rushline_socket_protection_required" without a protector.
    static std::shared_ptr<Managed> NewManagedProtected(std::span<const std::uint8_t> issuerKey,
                                                        std::string_view serverCA, GrantSource source,
                                                        std::chrono::nanoseconds window, SocketProtector protector,
                                                        std::shared_ptr<Clock> clock = systemClock());
    static std::shared_ptr<Managed> withBuilder(std::span<const std::uint8_t> issuerKey, GrantSource source,
                                                std::chrono::nanoseconds window, Builder builder,
                                                std::shared_ptr<Clock> clock);
    ~Managed() override;
    Managed(const Managed&) = delete;
    Managed& operator=(const Managed&) = delete;

    void Close() override;
    std::unique_ptr<proxycore::StreamConn> TCP(std::string_view address) override;
    std::unique_ptr<proxycore::HyUDPConn> UDP() override;
    std::uint64_t SessionFlowLimit() override { return flowLimit_; }

    std::uint64_t Revision();
    // Wakes the renewal; at most one wake stays pending.
    void Refresh();
    // Whether the renewal task has ended, waiting up to the timeout.
    bool Done(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

private:
    Managed(std::array<std::uint8_t, 32> issuer, GrantSource source, std::chrono::nanoseconds window, Builder builder,
            std::shared_ptr<Clock> clock, std::shared_ptr<rushline::client::Client> first);

    // What the renewal works on: held by its thread, so that the renewal may
    // drop the last reference to the managed client.
    struct State;
    const std::shared_ptr<State> state_;
    const std::uint64_t flowLimit_;
    platform::JoiningThread renewal_;
};

// The datagram sockets of a protected Rushline connection: each is handed to
// the protector before it is bound.
class protectedFactory final : public proxycore::ConnFactory {
public:
    explicit protectedFactory(SocketProtector protector) : protector_(std::move(protector)) {}
    // Throws RushlineError "rushline_socket_protection_required" or
    // "rushline_invalid_transport_address".
    proxycore::DatagramSocket New(const proxycore::NetworkAddress& server) override;

private:
    SocketProtector protector_;
};

}  // namespace orvinta::rushline::client
