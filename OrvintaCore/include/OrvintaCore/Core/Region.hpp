#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// A region the user can pick. Identified by `code`. The two camel-case fields
// are coded under snake-case keys.
struct Region {
    std::string code;
    std::string name;
    bool available = false;
    // Protocol raw values usable in the region.
    std::vector<std::string> available_protocols;
    std::optional<std::string> countryCode;
    // Protocol raw value → reason code ("protocol_approval_required", ...).
    std::optional<std::map<std::string, std::string>> unavailableReasons;

    bool operator==(const Region&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("code", &Region::code),
                          field("name", &Region::name),
                          field("available", &Region::available),
                          field("available_protocols", &Region::available_protocols),
                          field("country_code", &Region::countryCode),
                          field("unavailable_reasons", &Region::unavailableReasons)};
    }
};

}  // namespace orvinta
