#pragma once

// How messages sit in datagrams: plain WireGuard, or with the Hushveil
// changes (junk before initiations, replaced type fields, random prefixes).
// The protocol code builds messages with the type field of the framing and
// computes its MACs over them; the framing adds and strips the prefixes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvinta::backend::wireguard {

enum class MessageType : std::uint8_t { Initiation = 0, Response = 1, CookieReply = 2, Transport = 3 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + 16;

// The eleven Hushveil values; the defaults are plain WireGuard.
struct HushveilParameters {
    std::uint32_t jc = 0;
    std::uint32_t jmin = 0;
    std::uint32_t jmax = 0;
    std::array<std::uint32_t, 4> s{0, 0, 0, 0};
    std::array<std::uint32_t, 4> h{1, 2, 3, 4};

    bool operator==(const HushveilParameters&) const = default;
    bool plain() const { return *this == HushveilParameters{}; }
};

struct Classified {
    MessageType type;
    std::span<const std::uint8_t> message;  // without the prefix
};

class Framing {
public:
    Framing() = default;
    explicit Framing(const HushveilParameters& parameters) : parameters_(parameters) {}

    const HushveilParameters& parameters() const { return parameters_; }
    std::uint32_t typeField(MessageType type) const { return parameters_.h[static_cast<int>(type)]; }
    std::size_t prefixSize(MessageType type) const { return parameters_.s[static_cast<int>(type)]; }

    // Sorts a received datagram by length and type field; nothing else is
    // looked at, so anything unclassified can be dropped before any crypto.
    std::optional<Classified> classify(std::span<const std::uint8_t> datagram) const;

    // Fills the random prefix in front of a message written at
    // datagram[prefixSize(type)...].
    void fillPrefix(MessageType type, std::span<std::uint8_t> datagram) const;

    // The junk datagrams to send before an initiation (none for WireGuard).
    std::vector<std::vector<std::uint8_t>> junk() const;

private:
    HushveilParameters parameters_;
};

}  // namespace orvinta::backend::wireguard
