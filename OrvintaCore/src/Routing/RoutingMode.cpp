/*
 * Lists the routing modes and gives each a localized title.
 */
#include "OrvintaCore/Routing/RoutingMode.hpp"

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::routingmodes {

std::array<RoutingMode, 2> allCases() { return {RoutingMode::global, RoutingMode::smart}; }

std::string title(RoutingMode mode) {
    switch (mode) {
        case RoutingMode::global:
            return L10n::text("全局 VPN");
        case RoutingMode::smart:
            return L10n::text("智能分流");
    }
    // A value outside the two cases gets an empty title.
    return {};
}

}  // namespace orvinta::routingmodes
