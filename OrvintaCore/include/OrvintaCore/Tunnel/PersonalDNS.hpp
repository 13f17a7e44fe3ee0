#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// Which DNS servers a personal tunnel uses. Coded as its raw text; raw values
// via rawValue() and fromRawValue<PersonalDNS>() (exact, case-sensitive).
enum class PersonalDNS {
    // The extension's encrypted DNS (default of a new profile).
    encrypted,
    // The DNS servers written in the profile file.
    configuration,
};

template <>
struct JSONEnumCases<PersonalDNS> {
    static constexpr std::string_view name = "PersonalDNS";
    static constexpr std::array cases{
        std::pair{PersonalDNS::encrypted, std::string_view("encrypted")},
        std::pair{PersonalDNS::configuration, std::string_view("configuration")},
    };
};

}  // namespace orvinta
