/*
 * Carries the backend's answer on human verification under its two JSON keys; the fields are
 * independent, so `required` can be true while `challenge_url` is empty.
 */
#pragma once

#include <string>

#include "OrvintaCore/Core/JSON.hpp"

namespace orvinta {

// The backend's human-verification policy for sign-in and registration.
struct AuthVerificationPolicy {
    bool required = false;
    std::string challenge_url;

    bool operator==(const AuthVerificationPolicy&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("required", &AuthVerificationPolicy::required),
                          field("challenge_url", &AuthVerificationPolicy::challenge_url)};
    }
};

}  // namespace orvinta
