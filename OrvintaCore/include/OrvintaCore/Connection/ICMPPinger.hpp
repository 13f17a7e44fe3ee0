#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta {

namespace platform {
class Clock;
}

// Shared between a waiting measurement and the worker running its socket loop:
// set once when the measurement's caller is cancelled, never cleared.
class PingCancellation {
public:
    void stop() {
        std::lock_guard lock(lock_);
        stopped_ = true;
    }
    bool isStopped() const {
        std::lock_guard lock(lock_);
        return stopped_;
    }

private:
    mutable std::mutex lock_;
    bool stopped_ = false;
};

// Round trips to one node over ICMP / ICMPv6 echo, through the unprivileged
// datagram ("ping") sockets of the kernel.
namespace ICMPPinger {

// Sends five echo requests, 200 ms apart, to a numeric IPv4 or IPv6 address
// (no brackets, no zone) and returns the round trips in milliseconds of the
// accepted replies, in order of acceptance. Never fails: a host that is not a
// numeric address, a socket that cannot be made (ping sockets not allowed by
// net.ipv4.ping_group_range), no reply, or cancellation of the caller all give
// an empty list. The socket work runs on a thread of its own; the caller's
// executor is only resumed with the result. Ends within about 2.3 s, or within
// about 25 ms of a cancellation (terminal cancellation of the awaiting
// coroutine). The destruction of the caller's execution context stops that
// thread and waits for it; the measurement then never resumes its caller.
boost::asio::awaitable<std::vector<double>> measure(std::string host);

// ---- The pieces of the socket loop, public so tests can drive them. ----

inline constexpr std::size_t requestSize = 64;
inline constexpr std::size_t payloadSize = 56;
using Payload = std::array<std::uint8_t, payloadSize>;
using Request = std::array<std::uint8_t, requestSize>;

struct Address {
    enum class Family { none, ipv4, ipv6 };
    Family family = Family::none;
    // The address in network order: the first 4 bytes for IPv4.
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const Address&) const = default;
};

// A numeric IPv4 address, else a numeric IPv6 address; nothing otherwise.
std::optional<Address> parseAddress(std::string_view host);

// The Internet checksum (RFC 1071) of the bytes; 0xFFFF for no bytes.
std::uint16_t checksum(std::span<const std::uint8_t> bytes);

// Whether a datagram's sender is the destination: same family and address.
bool sourceMatches(const Address& sender, const Address& destination);

// The sequence number of a datagram that is a well-formed echo reply to this
// call (identifier and payload), with or without a leading IPv4 header.
std::optional<std::uint16_t> parseReply(std::span<const std::uint8_t> datagram, std::uint16_t identifier,
                                        const Payload& payload, bool ipv6);

// Echo request `sequence`; for IPv4 with its checksum, for IPv6 with 0 there.
Request echoRequest(bool ipv6, std::uint16_t identifier, std::uint16_t sequence, const Payload& payload);

// A fresh random identifier in 1...65535.
std::uint16_t drawIdentifier();
// A fresh random UUID in upper-case text followed by 20 zero bytes.
Payload makePayload();

// The loop's view of one non-blocking ICMP datagram socket.
class EchoSocket {
public:
    enum class Readiness { readable, timedOut, interrupted, failed, broken };

    virtual ~EchoSocket() = default;
    // Sends one datagram to the destination; the bytes sent, or -1.
    virtual long send(std::span<const std::uint8_t> datagram) = 0;
    // Waits up to `milliseconds` for a datagram to read. `broken` is an error,
    // hang-up or invalid-descriptor condition on the socket.
    virtual Readiness waitReadable(int milliseconds) = 0;
    // Receives one datagram into the buffer; the bytes received (at most the
    // buffer's size) or -1, and the sender.
    virtual long receive(std::span<std::uint8_t> buffer, Address& sender) = 0;
};

// Sends the five requests and collects the replies, timed on the clock's
// uptime. Returns the accepted round trips; empty when `cancellation` was set.
std::vector<double> runLoop(EchoSocket& socket, const Address& destination, std::uint16_t identifier,
                            const Payload& payload, const PingCancellation& cancellation,
                            const platform::Clock& clock);

}  // namespace ICMPPinger
}  // namespace orvinta
