#pragma once

#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// What the backend announces about a session's EAP credentials. Both keys are required.
struct IKEv2EAPMetadata {
    std::string username;
    // End of the EAP credentials' validity.
    Date expires_at;

    bool operator==(const IKEv2EAPMetadata&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("username", &IKEv2EAPMetadata::username),
                          field("expires_at", &IKEv2EAPMetadata::expires_at)};
    }
};

}  // namespace orvinta
