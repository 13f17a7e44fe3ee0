#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rushline/quic/ConnectionID.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// Transport parameter identifiers (RFC 9000, section 18.2; RFC 9221).
namespace transport_parameter {
inline constexpr std::uint64_t originalDestinationConnectionID = 0x00;
inline constexpr std::uint64_t maxIdleTimeout = 0x01;
inline constexpr std::uint64_t statelessResetToken = 0x02;
inline constexpr std::uint64_t maxUDPPayloadSize = 0x03;
inline constexpr std::uint64_t initialMaxData = 0x04;
inline constexpr std::uint64_t initialMaxStreamDataBidiLocal = 0x05;
inline constexpr std::uint64_t initialMaxStreamDataBidiRemote = 0x06;
inline constexpr std::uint64_t initialMaxStreamDataUni = 0x07;
inline constexpr std::uint64_t initialMaxStreamsBidi = 0x08;
inline constexpr std::uint64_t initialMaxStreamsUni = 0x09;
inline constexpr std::uint64_t ackDelayExponent = 0x0a;
inline constexpr std::uint64_t maxAckDelay = 0x0b;
inline constexpr std::uint64_t disableActiveMigration = 0x0c;
inline constexpr std::uint64_t preferredAddress = 0x0d;
inline constexpr std::uint64_t activeConnectionIDLimit = 0x0e;
inline constexpr std::uint64_t initialSourceConnectionID = 0x0f;
inline constexpr std::uint64_t retrySourceConnectionID = 0x10;
inline constexpr std::uint64_t maxDatagramFrameSize = 0x20;
}  // namespace transport_parameter

// Reserved identifiers of the form 31 * N + 27.
constexpr bool IsGreaseTransportParameter(std::uint64_t id) { return id >= 27 && (id - 27) % 31 == 0; }

struct PreferredAddress {
    std::array<std::uint8_t, 4> ipv4Address{};
    std::uint16_t ipv4Port = 0;
    std::array<std::uint8_t, 16> ipv6Address{};
    std::uint16_t ipv6Port = 0;
    ConnectionID connectionID;
    StatelessResetToken statelessResetToken{};
    bool operator==(const PreferredAddress&) const = default;
};

// One side's transport parameters; absent ones hold their defaults.
struct TransportParameters {
    std::optional<ConnectionID> originalDestinationConnectionID;
    // Zero: no idle timeout.
    std::chrono::milliseconds maxIdleTimeout{0};
    std::optional<StatelessResetToken> statelessResetToken;
    std::uint64_t maxUDPPayloadSize = 65'527;
    std::uint64_t initialMaxData = 0;
    std::uint64_t initialMaxStreamDataBidiLocal = 0;
    std::uint64_t initialMaxStreamDataBidiRemote = 0;
    std::uint64_t initialMaxStreamDataUni = 0;
    std::uint64_t initialMaxStreamsBidi = 0;
    std::uint64_t initialMaxStreamsUni = 0;
    std::uint64_t ackDelayExponent = 3;
    std::chrono::milliseconds maxAckDelay{25};
    bool disableActiveMigration = false;
    std::optional<PreferredAddress> preferredAddress;
    std::uint64_t activeConnectionIDLimit = 2;
    std::optional<ConnectionID> initialSourceConnectionID;
    std::optional<ConnectionID> retrySourceConnectionID;
    // Absent: the peer takes no DATAGRAM frames.
    std::optional<std::uint64_t> maxDatagramFrameSize;

    bool operator==(const TransportParameters&) const = default;
};

enum class Sender { Client, Server };

// A GREASE parameter to send: a reserved identifier and any value.
struct GreaseTransportParameter {
    std::uint64_t id = 27;
    std::vector<std::uint8_t> value;
};

struct TransportParameterEncoding {
    // Parameters named here go first, in this order; a number named here is
    // written even when it holds its default, an absent ID, token, address
    // or datagram size, or a clear disable_active_migration, is not. The
    // rest follow in ascending order of identifier where they differ from
    // their defaults.
    std::vector<std::uint64_t> order;
    // Written where its identifier stands in order, else last.
    std::optional<GreaseTransportParameter> grease;
};

// A GREASE parameter with a random reserved identifier and 0 to 16 random bytes.
GreaseTransportParameter RandomGreaseTransportParameter();

// Encodes the parameters a side sends. Parameters the sender may not send
// (server-only ones from a client), an order naming an unknown identifier
// or naming one twice, and a non-reserved GREASE identifier are a
// programming error (std::invalid_argument).
std::vector<std::uint8_t> EncodeTransportParameters(const TransportParameters& parameters, Sender sender,
                                                    const TransportParameterEncoding& encoding = {});

// Decodes the peer's parameters. Everything RFC 9000 forbids is a
// TransportError TRANSPORT_PARAMETER_ERROR: a truncated or over-long value,
// a parameter sent twice, a value out of range, a server-only parameter
// from a client, a missing initial_source_connection_id (and, from a
// server, original_destination_connection_id). Unknown and GREASE
// parameters are skipped.
TransportParameters DecodeTransportParameters(std::span<const std::uint8_t> encoded, Sender sender);

}  // namespace orvinta::rushline::quic
