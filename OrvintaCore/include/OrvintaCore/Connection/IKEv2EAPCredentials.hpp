#pragma once

#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Connection/IKEv2EAPMetadata.hpp"

namespace orvinta {

// The backend's answer to the EAP credentials request. Decoded only; all keys
// are required. `password` is a secret: never log or show it.
struct IKEv2EAPCredentials {
    std::string username;
    std::string password;
    Date expires_at;

    // The credentials are the announced ones (same user name and expiry), still
    // valid at the server time for less than 3601 s, with a canonical password.
    // Fails with APIProblem (status 0) "config_unsupported".
    void validate(const IKEv2EAPMetadata& metadata, Date serverTime) const;

    static constexpr auto codingFields() {
        return std::tuple{field("username", &IKEv2EAPCredentials::username),
                          field("password", &IKEv2EAPCredentials::password),
                          field("expires_at", &IKEv2EAPCredentials::expires_at)};
    }
};

}  // namespace orvinta
