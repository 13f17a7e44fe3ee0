#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The connection protocol; in JSON its raw text. Declaration order is the
// order of allCases. `auto_` is the case "auto" (a keyword in C++).
enum class VPNProtocol { auto_, orvinta_hush, orvinta_rushline, wireguard, openvpn, ikev2 };

template <>
struct JSONEnumCases<VPNProtocol> {
    static constexpr std::string_view name = "VPNProtocol";
    static constexpr std::array cases{
        std::pair{VPNProtocol::auto_, std::string_view("auto")},
        std::pair{VPNProtocol::orvinta_hush, std::string_view("orvinta_hush")},
        std::pair{VPNProtocol::orvinta_rushline, std::string_view("orvinta_rushline")},
        std::pair{VPNProtocol::wireguard, std::string_view("wireguard")},
        std::pair{VPNProtocol::openvpn, std::string_view("openvpn")},
        std::pair{VPNProtocol::ikev2, std::string_view("ikev2")},
    };
};

namespace vpnprotocols {

// All six protocols in declaration order.
constexpr std::array<VPNProtocol, 6> allCases() {
    return {VPNProtocol::auto_,   VPNProtocol::orvinta_hush, VPNProtocol::orvinta_rushline,
            VPNProtocol::wireguard, VPNProtocol::openvpn,    VPNProtocol::ikev2};
}

// The protocol's identity: its raw text.
constexpr std::string_view id(VPNProtocol protocol) { return rawValue(protocol); }

// The protocol of a raw text (exact match), or nothing.
constexpr std::optional<VPNProtocol> fromRawValue(std::string_view raw) { return orvinta::fromRawValue<VPNProtocol>(raw); }

// The display name; only that of `auto_` is localised, in the language chosen now.
std::string title(VPNProtocol protocol);

}  // namespace vpnprotocols
}  // namespace orvinta
