/*
 * Builds IPv4 and IPv6 routes, filling in a default for an omitted mask or prefix length, and
 * formats routes and settings as text.
 */
#include "CorvaneCore/IPSettings.hpp"

#include "CorvaneCore/CoreConfiguration.hpp"

namespace corvane {

// Without a mask the route covers a single address. In the initialisers these names mean the
// parameters, some of which are moved from and must not be read afterwards.
IPv4Settings::Route::Route(std::string destination, std::optional<std::string> mask, std::optional<std::string> gateway)
    : destination(std::move(destination)), mask(mask.value_or("255.255.255.255")), gateway(std::move(gateway)) {}

std::string IPv4Settings::Route::description() const {
    return "{" + destination + "/" + mask + " " + gateway.value_or("*") + "}";
}

std::string IPv4Settings::description() const {
    return "addr " + address + " netmask " + addressMask + " gw " + defaultGateway;
}

IPv6Settings::Route::Route(std::string destination, std::optional<std::uint8_t> prefixLength,
                           std::optional<std::string> gateway)
    : destination(std::move(destination)), prefixLength(prefixLength.value_or(3)), gateway(std::move(gateway)) {}

std::string IPv6Settings::Route::description() const {
    // Destination and gateway go through masked(); "*" stands for no gateway.
    return "{" + masked(destination) + "/" + std::to_string(prefixLength) + " " + (gateway ? masked(*gateway) : "*") +
           "}";
}

std::string IPv6Settings::description() const {
    return "addr " + address + "/" + std::to_string(addressPrefixLength) + " gw " + defaultGateway;
}

}  // namespace corvane
