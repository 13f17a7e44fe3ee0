#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rushline/engine/packetbridge/DNSMessage.hpp"
#include "rushline/proxycore/HyUDPConn.hpp"

namespace orvinta::rushline::packetbridge {

// The resolver that a bridge intercepts unless the session names its own.
inline constexpr std::string_view defaultResolverAddress = "1.1.1.1";

// Bridge counters that DNS interception raises.
inline constexpr std::size_t counterUDPStarted = 2;
inline constexpr std::size_t counterUDPSendFailed = 3;
inline constexpr std::size_t counterDataReceived = 4;
inline constexpr std::size_t counterBudgetRejected = 6;

inline constexpr std::size_t maxDNSPending = 64;
inline constexpr std::size_t maxDNSRecent = 1024;
inline constexpr std::int64_t dnsQueryLifetimeNanos = 10'000'000'000;
inline constexpr int dnsIDDraws = 32;
inline constexpr std::size_t minDNSReply = 12;
inline constexpr std::size_t maxDNSReply = 65507;
inline constexpr std::size_t maxWholeDNSReply = 1252;
inline constexpr std::size_t truncatedDNSReplyBuffer = 512;
inline constexpr std::uint8_t dnsReplyTTL = 64;

// What the DNS multiplexer needs of its packet bridge.
class dnsBridge {
public:
    virtual ~dnsBridge() = default;
    // The bridge's lifetime has ended (it was closed).
    virtual bool lifetimeEnded() = 0;
    // Under the bridge's lock: the destination text is the DNS target and the
    // allow-list permits it.
    virtual bool interceptsDNS(std::string_view destination) = 0;
    virtual void count(std::size_t counter) = 0;
    // The slot of the upstream session, and its return.
    virtual bool admitDNS() = 0;
    virtual void doneDNS() = 0;
    // A UDP session of the bridge's proxy client; throws on failure.
    virtual std::unique_ptr<proxycore::HyUDPConn> openUDP() = 0;
    // Adds the session to the bridge's flows, which its Close closes; on a
    // closed bridge closes it at once and answers false. untrack closes it
    // and removes it.
    virtual bool track(const std::shared_ptr<proxycore::HyUDPConn>& conn) = 0;
    virtual void untrack(const std::shared_ptr<proxycore::HyUDPConn>& conn) = 0;
    // Puts a packet for the host on the outbound queue; false when it is full.
    virtual bool queueOutbound(std::vector<std::uint8_t> packet) = 0;
    // Stores the DNS target while the bridge is configurable; false when it
    // is started, closed or of another environment.
    virtual bool storeSessionDNSTarget(std::string target) = 0;
};

// Sets the bridge's DNS target to a public IPv4 address on port 53, written
// in canonical dotted form. Throws RushlineError
// "rushline_invalid_session_dns" or "rushline_configuration_frozen".
void ConfigureSessionDNS(dnsBridge& bridge, std::string_view target);

// Answers the host's DNS queries to the bridge's DNS target over one shared
// proxy UDP session, under fresh message ids. Callable from many threads.
class dnsMux {
public:
    // Nanoseconds of a monotonic clock.
    using Clock = std::function<std::int64_t()>;
    // Fills the bytes from a secure source; false when it fails.
    using Random = std::function<bool(std::span<std::uint8_t>)>;

    // Without a clock CLOCK_MONOTONIC, without a random source OpenSSL's.
    explicit dnsMux(dnsBridge& bridge, Clock clock = {}, Random random = {});
    // Closes the upstream session and waits for its reply task, which ends
    // with untrack and doneDNS: the owner holds none of the locks those take.
    ~dnsMux();
    dnsMux(const dnsMux&) = delete;
    dnsMux& operator=(const dnsMux&) = delete;

    // Takes the host packet when it is an IPv4 UDP packet to the DNS target;
    // a taken packet never goes to the stack, answered or not.
    bool tryDNS(std::span<const std::uint8_t> packet);

    // The queries waiting for their reply and the ids in use or used within
    // the last 10 s, after the expired queries have gone.
    std::size_t pendingCount();
    std::size_t recentCount();
    bool hasSession();

private:
    struct query {
        std::vector<std::uint8_t> packet;
        std::uint16_t originalID = 0;
        dnsQuestion question;
        std::int64_t deadline = 0;
    };

    void submit(std::span<const std::uint8_t> packet, const std::string& destination, const dnsQuestion& question);
    void receive(std::shared_ptr<proxycore::HyUDPConn> conn, std::string destination);
    void dnsReply(const std::vector<std::uint8_t>& queryPacket, std::span<const std::uint8_t> message);
    void expireLocked(std::int64_t now);

    dnsBridge& b_;
    Clock clock_;
    Random random_;

    std::mutex mu_;
    std::shared_ptr<proxycore::HyUDPConn> conn_;
    std::map<std::uint16_t, query> pending_;
    std::map<std::uint16_t, std::int64_t> recent_;
    // The reply task of the current session; the one before it is joined
    // when the next session opens.
    std::jthread task_;
};

}  // namespace orvinta::rushline::packetbridge
