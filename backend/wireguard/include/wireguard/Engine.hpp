#pragma once

// The WireGuard protocol engine without I/O: configured by the userspace
// configuration text ("set" lines in, "get" lines out), fed with received
// datagrams and with inner packets to send, and driven by tick() on an
// injected clock. Datagrams to send and decrypted packets leave through the
// two callbacks, never while the engine's lock is held. Thread-safe.
//
// The Hushveil engine is the same engine built with the Hushveil framing: it
// also accepts the keys jc, jmin, jmax, s1..s4 and h1..h4.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wireguard/Crypto.hpp"
#include "wireguard/Framing.hpp"
#include "wireguard/Net.hpp"

namespace orvinta::backend::wireguard {

using Nanos = std::chrono::nanoseconds;

// Monotonic time for the timers and wall time for timestamps and the last
// handshake.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Nanos monotonic() const = 0;
    virtual Nanos wall() const = 0;
};

class SystemClock final : public Clock {
public:
    Nanos monotonic() const override;
    Nanos wall() const override;
};

// The protocol's timing constants.
namespace timing {
inline constexpr Nanos kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr Nanos kRejectAfterTime = std::chrono::seconds(180);
inline constexpr Nanos kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr Nanos kRekeyTimeout = std::chrono::seconds(5);
inline constexpr Nanos kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr Nanos kCookieSecretLifetime = std::chrono::seconds(120);
inline constexpr Nanos kMaxJitter = std::chrono::milliseconds(333);
}  // namespace timing

enum class Flavor { WireGuard, Hushveil };

struct EngineOptions {
    Flavor flavor = Flavor::WireGuard;
    const Clock* clock = nullptr;  // the system clock when null
    // Handshake messages per second above which the engine is under load
    // and asks for cookies.
    unsigned handshakesPerSecondUnderLoad = 200;
    std::size_t stagedPacketsPerPeer = 128;
#if ORVINTA_WIREGUARD_KEYLOG
    // Test builds only: receives key-log lines for packet dissectors.
    std::function<void(const std::string& line)> keyLog;
#endif
};

struct ConfigResult {
    bool ok = true;
    std::string error;  // names the line and key, never a value
};

struct PeerCounters {
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    Nanos lastHandshake{0};  // wall time, 0 when none
    std::uint64_t handshakesCompleted = 0;
    unsigned keypairs = 0;  // sessions held: current, previous, next
};

class Engine {
public:
    using SendDatagram = std::function<void(const Endpoint& to, ByteView datagram)>;
    using DeliverPacket = std::function<void(ByteView packet)>;

    // Batched output: the datagrams of one call that go to the same endpoint
    // in a row come together, and so do the decrypted packets.
    using SendDatagrams = std::function<void(const Endpoint& to, std::span<const ByteView> datagrams)>;
    using DeliverPackets = std::function<void(std::span<const ByteView> packets)>;

    Engine(EngineOptions options, SendDatagram send, DeliverPacket deliver);
    Engine(EngineOptions options, SendDatagrams send, DeliverPackets deliver);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Applies "set" lines (key=value, each ending in a line feed); all or
    // nothing.
    ConfigResult set(std::string_view text);
    // The "get" lines: interface, then one block per peer with counters.
    std::string get() const;

    std::uint16_t listenPort() const;
    std::uint32_t fwmark() const;

    // A datagram from the network.
    void receive(ByteView datagram, const Endpoint& from);
    // An inner IP packet from the tunnel device.
    void send(ByteView packet);
    // The same for a batch, under one hold of the engine's lock; the output
    // of the whole batch leaves together.
    void receiveDatagrams(std::span<const ByteView> datagrams, std::span<const Endpoint> from);
    void sendPackets(std::span<const ByteView> packets);
    // Runs the timers that are due.
    void tick();

    // Makes the engine answer every handshake message without a valid
    // cookie with a cookie reply (as when under load).
    void setForceUnderLoad(bool on);

    std::optional<PeerCounters> counters(const Bytes32& peerPublicKey) const;
    Bytes32 publicKey() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvinta::backend::wireguard
