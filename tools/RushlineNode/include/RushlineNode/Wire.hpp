#pragma once

// The proxy messages as the node reads and writes them: varints, the TCP
// request and response of a proxied stream, UDP messages and their fragments.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rushline_node {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kTcpRequestType = 0x401;
inline constexpr std::size_t kMaxAddressLength = 2048;
inline constexpr std::size_t kMaxPaddingLength = 4096;
inline constexpr std::size_t kMaxMessageLength = 2048;

std::size_t varintLength(std::uint64_t value);
void putVarint(Bytes& out, std::uint64_t value);
// Bytes taken by the varint at `data`, 0 when it is not complete yet.
std::size_t readVarint(const std::uint8_t* data, std::size_t size, std::uint64_t& value);

std::string randomPadding(std::size_t min, std::size_t maxExclusive);

enum class Parsed { incomplete, done, invalid };

Bytes encodeTcpRequest(std::string_view address, std::string_view padding);
// On `done`, `consumed` is the length of the request (stream bytes after it
// belong to the relayed connection).
Parsed parseTcpRequest(const Bytes& buffer, std::string& address, std::size_t& consumed);

Bytes encodeTcpResponse(bool ok, std::string_view message, std::string_view padding);
Parsed parseTcpResponse(const Bytes& buffer, bool& ok, std::string& message, std::size_t& consumed);

struct UdpMessage {
    std::uint32_t sessionID = 0;
    std::uint16_t packetID = 0;
    std::uint8_t fragID = 0;
    std::uint8_t fragCount = 1;
    std::string address;
    Bytes data;

    std::size_t size() const;
    Bytes encode() const;
};

std::optional<UdpMessage> parseUdpMessage(const std::uint8_t* data, std::size_t size);

// The message itself when it fits `maxSize`, otherwise fragments of it under
// `packetID`; empty when not even an empty fragment fits.
std::vector<UdpMessage> fragmentUdpMessage(const UdpMessage& message, std::size_t maxSize, std::uint16_t packetID);

// Gathers the fragments of one packet at a time.
class Defragger {
public:
    std::optional<UdpMessage> feed(UdpMessage message);

private:
    std::uint16_t packetID_ = 0;
    std::vector<std::optional<UdpMessage>> slots_;
    std::size_t filled_ = 0;
};

// Stream bytes waiting for acknowledgement. Chunks never move once queued, so
// the QUIC library may keep pointers into them until they are acknowledged.
class SendQueue {
public:
    void push(Bytes bytes);
    // Vectors over the unsent bytes, at most `max` of them.
    std::size_t unsent(std::uint8_t** bases, std::size_t* lengths, std::size_t max) const;
    void markSent(std::uint64_t count) { sent_ += count; }
    void acknowledge(std::uint64_t upTo);
    std::uint64_t queuedEnd() const { return end_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t unacknowledged() const { return end_ - acked_; }
    bool allSent() const { return sent_ == end_; }

private:
    struct Chunk {
        std::uint64_t start;
        Bytes bytes;
    };
    std::deque<Chunk> chunks_;
    std::uint64_t end_ = 0, sent_ = 0, acked_ = 0;
};

}  // namespace rushline_node
