#pragma once

#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace corvane::OpenVPN {

// The user's name and password for an "auth-user-pass" server. Never logged.
struct Credentials {
    std::string username;
    std::string password;

    Credentials() = default;
    Credentials(std::string username, std::string password)
        : username(std::move(username)), password(std::move(password)) {}

    bool operator==(const Credentials&) const = default;
    static constexpr auto codingFields() {
        using orvinta::field;
        return std::tuple{field("username", &Credentials::username), field("password", &Credentials::password)};
    }
};

}  // namespace corvane::OpenVPN
