/*
 * Chooses the confirmation text by target: a personal server, the return home, or otherwise a
 * connection to Orvinta.
 */
#include "OrvintaCore/Connection/VPNSwitchConfirmation.hpp"

namespace orvinta {

std::string_view VPNSwitchConfirmation::messageKey() const {
    if (target_.as<VPNConnectionTarget::Personal>()) return "将先断开当前 VPN，再连接所选服务器。";
    if (target_.as<VPNConnectionTarget::OrVintaHome>()) return "将断开当前 VPN 并返回 Orvinta。";
    return "将先断开当前 VPN，再连接 Orvinta。";
}

}  // namespace orvinta
