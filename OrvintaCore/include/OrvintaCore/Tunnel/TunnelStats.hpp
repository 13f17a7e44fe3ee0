#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The statistics of a running tunnel, as the extension answers "stats". The
// byte counters are decimal texts so that any unsigned 64-bit count survives
// JSON readers that keep only doubles.
struct TunnelStats {
    std::string state;
    std::optional<Date> last_handshake_at;
    std::string rx_bytes;
    std::string tx_bytes;
    std::int64_t lease_remaining_ms = 0;
    std::optional<bool> data_verified;
    std::optional<std::string> routing_mode;
    std::optional<std::string> routing_country;
    std::optional<std::string> routing_version;
    std::optional<std::int64_t> eap_credential_remaining_ms;

    TunnelStats() = default;
    TunnelStats(std::string state, std::optional<Date> lastHandshake, std::string rx, std::string tx,
                std::int64_t remainingMS, bool dataVerified, std::optional<std::int64_t> eapCredentialRemainingMS,
                std::optional<std::string> routingMode);

    // Proof that the tunnel carries data: state exactly "running", a handshake,
    // both counters readable and above 0, and data verified.
    bool verified() const;

    // A counter text as an unsigned 64-bit number: digits with at most one
    // leading "+"; "-" followed by zeros only reads as 0; anything else, or a
    // value above 2^64 - 1, is unreadable.
    static std::optional<std::uint64_t> readCounter(std::string_view text);

    bool operator==(const TunnelStats&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("state", &TunnelStats::state),
                          field("last_handshake_at", &TunnelStats::last_handshake_at),
                          field("rx_bytes", &TunnelStats::rx_bytes),
                          field("tx_bytes", &TunnelStats::tx_bytes),
                          field("lease_remaining_ms", &TunnelStats::lease_remaining_ms),
                          field("data_verified", &TunnelStats::data_verified),
                          field("routing_mode", &TunnelStats::routing_mode),
                          field("routing_country", &TunnelStats::routing_country),
                          field("routing_version", &TunnelStats::routing_version),
                          field("eap_credential_remaining_ms", &TunnelStats::eap_credential_remaining_ms)};
    }
};

}  // namespace orvinta
