/*
 * Holds a tunnel's state and counters, and judges whether a running tunnel has shown traffic in
 * both directions.
 */
#include "OrvintaCore/Tunnel/TunnelStats.hpp"

#include <utility>

#include "OrvintaCoding/TextRules.hpp"

namespace orvinta {

TunnelStats::TunnelStats(std::string state, std::optional<Date> lastHandshake, std::string rx, std::string tx,
                         std::int64_t remainingMS, bool dataVerified,
                         std::optional<std::int64_t> eapCredentialRemainingMS, std::optional<std::string> routingMode)
    : state(std::move(state)),
      last_handshake_at(lastHandshake),
      rx_bytes(std::move(rx)),
      tx_bytes(std::move(tx)),
      lease_remaining_ms(remainingMS),
      data_verified(dataVerified),
      routing_mode(std::move(routingMode)),
      eap_credential_remaining_ms(eapCredentialRemainingMS) {}

// Byte counts are kept as text; text that is not an unsigned number gives no value.
std::optional<std::uint64_t> TunnelStats::readCounter(std::string_view text) { return text::parseUnsigned(text); }

// Needs every sign at once: rx "512" with tx "0" is false, as is an unreadable counter or an unset
// data_verified.
bool TunnelStats::verified() const {
    if (state != "running") return false;
    if (!last_handshake_at) return false;
    const auto rx = readCounter(rx_bytes);
    if (!rx || *rx == 0) return false;
    const auto tx = readCounter(tx_bytes);
    if (!tx || *tx == 0) return false;
    return data_verified.value_or(false);
}

}  // namespace orvinta
