#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The identity under which this installation is registered for one user and
// one API origin, as kept in the vault.
struct DeviceIdentity {
    std::string userID;
    std::string deviceID;
    // The build label of the build that registered or last stored it.
    std::string build;
    // The API base URL without leading or trailing "/"; absent in identities
    // that older builds stored.
    std::optional<std::string> apiOrigin;

    bool operator==(const DeviceIdentity&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("userID", &DeviceIdentity::userID), field("deviceID", &DeviceIdentity::deviceID),
                          field("build", &DeviceIdentity::build), field("apiOrigin", &DeviceIdentity::apiOrigin)};
    }
};

}  // namespace orvinta
