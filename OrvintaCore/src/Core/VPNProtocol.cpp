/*
 * Maps a protocol value to its display title, sending just the automatic choice through L10n::text
 * and giving the other names as fixed strings.
 */
#include "OrvintaCore/Core/VPNProtocol.hpp"

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::vpnprotocols {

std::string title(VPNProtocol protocol) {
    switch (protocol) {
    case VPNProtocol::auto_: return L10n::text("自动 · 优先 Hushveil");
    case VPNProtocol::orvinta_hush: return "Hushveil";
    case VPNProtocol::orvinta_rushline: return "Rushline";
    case VPNProtocol::wireguard: return "WireGuard";
    case VPNProtocol::openvpn: return "OpenVPN";
    case VPNProtocol::ikev2: return "IKEv2";
    }
    // A value that matches no case falls back to its raw value.
    return std::string(rawValue(protocol));
}

}  // namespace orvinta::vpnprotocols
