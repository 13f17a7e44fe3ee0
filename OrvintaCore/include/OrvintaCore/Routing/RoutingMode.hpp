#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// How traffic is routed: all through the tunnel, or the chosen direct
// country's traffic through the physical network and the rest through the
// tunnel. Raw values via rawValue() and fromRawValue<RoutingMode>() (exact,
// case-sensitive); coded in JSON as the raw value.
enum class RoutingMode { global, smart };

template <>
struct JSONEnumCases<RoutingMode> {
    static constexpr std::string_view name = "RoutingMode";
    static constexpr std::array cases{
        std::pair{RoutingMode::global, std::string_view("global")},
        std::pair{RoutingMode::smart, std::string_view("smart")},
    };
};

namespace routingmodes {

// global, smart.
std::array<RoutingMode, 2> allCases();

// The mode's name in the user's language.
std::string title(RoutingMode mode);

}  // namespace routingmodes
}  // namespace orvinta
