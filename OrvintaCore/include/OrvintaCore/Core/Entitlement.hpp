#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// The right to service that an activated pass grants. Identified by `id`.
struct Entitlement {
    std::string id;
    std::optional<std::string> pass_id;
    std::string status;
    Date starts_at;
    Date expires_at;
    std::int64_t device_limit = 0;
    // The backend's revision, kept as text (never a number).
    std::string revision;

    bool operator==(const Entitlement&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("id", &Entitlement::id),
                          field("pass_id", &Entitlement::pass_id),
                          field("status", &Entitlement::status),
                          field("starts_at", &Entitlement::starts_at),
                          field("expires_at", &Entitlement::expires_at),
                          field("device_limit", &Entitlement::device_limit),
                          field("revision", &Entitlement::revision)};
    }
};

// The answer of the current-entitlement read; no entitlement when the user has none.
struct CurrentEntitlement {
    std::optional<Entitlement> entitlement;
    Date server_time;

    bool operator==(const CurrentEntitlement&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("entitlement", &CurrentEntitlement::entitlement),
                          field("server_time", &CurrentEntitlement::server_time)};
    }
};

}  // namespace orvinta
