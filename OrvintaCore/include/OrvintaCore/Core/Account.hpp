#pragma once

#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The account holder. Identified by `id`.
struct User {
    std::string id;
    std::string email;
    std::string status;
    bool email_verified = false;
    Date created_at;

    bool operator==(const User&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("id", &User::id), field("email", &User::email), field("status", &User::status),
                          field("email_verified", &User::email_verified), field("created_at", &User::created_at)};
    }
};

// A sign-in session as issued to a native client, with both tokens.
struct NativeSession {
    std::string client_kind;
    User user;
    std::string session_id;
    std::string access_token;
    std::string refresh_token;
    Date access_expires_at;
    Date expires_at;

    bool operator==(const NativeSession&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("client_kind", &NativeSession::client_kind),
                          field("user", &NativeSession::user),
                          field("session_id", &NativeSession::session_id),
                          field("access_token", &NativeSession::access_token),
                          field("refresh_token", &NativeSession::refresh_token),
                          field("access_expires_at", &NativeSession::access_expires_at),
                          field("expires_at", &NativeSession::expires_at)};
    }
};

// The part of a session that may leave the application: no client kind and no
// refresh token, so its holder can call the backend but never renew the token.
struct AccessCredentials {
    User user;
    std::string session_id;
    std::string access_token;
    Date access_expires_at;
    Date expires_at;

    AccessCredentials() = default;
    explicit AccessCredentials(const NativeSession& session)
        : user(session.user),
          session_id(session.session_id),
          access_token(session.access_token),
          access_expires_at(session.access_expires_at),
          expires_at(session.expires_at) {}

    bool operator==(const AccessCredentials&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("user", &AccessCredentials::user), field("session_id", &AccessCredentials::session_id),
                          field("access_token", &AccessCredentials::access_token),
                          field("access_expires_at", &AccessCredentials::access_expires_at),
                          field("expires_at", &AccessCredentials::expires_at)};
    }
};

}  // namespace orvinta
