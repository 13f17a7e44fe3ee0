#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The environment a build belongs to. Raw values via rawValue() and
// fromRawValue<AppEnvironment>() (exact, case-sensitive).
enum class AppEnvironment { local, dev, prod };

template <>
struct JSONEnumCases<AppEnvironment> {
    static constexpr std::string_view name = "AppEnvironment";
    static constexpr std::array cases{
        std::pair{AppEnvironment::local, std::string_view("local")},
        std::pair{AppEnvironment::dev, std::string_view("dev")},
        std::pair{AppEnvironment::prod, std::string_view("prod")},
    };
};

namespace appenvironments {

// local, dev, prod.
std::array<AppEnvironment, 3> allCases();

// Whether the URL is an API origin of the environment: for local any loopback
// host ("localhost", "127.0.0.1", "::1", "[::1]" after lower-casing); for dev
// and prod exactly https on the environment's API host, port absent or 443,
// path "" or "/". Text that is no URL is owned by none.
bool owns(AppEnvironment environment, std::string_view url);

// The origin of the service's web pages, ending in "/".
std::string webOrigin(AppEnvironment environment);

}  // namespace appenvironments
}  // namespace orvinta
