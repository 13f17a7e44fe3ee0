#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// One signed policy version chosen by the service.
struct RoutingSelection {
    // "local", "dev" or "prod".
    std::string environment;
    std::uint64_t version = 0;
    // SHA-256 of the policy payload as 64 lower-case hexadecimal digits.
    std::string policy_sha256;
    bool enabled = false;
    // Two-letter code of the country whose traffic goes direct (country policies only).
    std::optional<std::string> direct_country_code;

    bool operator==(const RoutingSelection&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("environment", &RoutingSelection::environment),
                          field("version", &RoutingSelection::version),
                          field("policy_sha256", &RoutingSelection::policy_sha256),
                          field("enabled", &RoutingSelection::enabled),
                          field("direct_country_code", &RoutingSelection::direct_country_code)};
    }
};

}  // namespace orvinta
