#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

struct VPNSession;

// The service's signed statement that one device of one account may open one
// Rushline proxy session to one node. Every key is required.
struct RushlineGrant {
    std::string format;
    std::string protocol;
    std::string environment;
    std::string client_engine;
    std::string node_engine;
    std::string account_id;
    std::string device_id;
    std::string session_id;
    std::string node_id;
    std::string node_epoch;
    std::string region_code;
    // The node's address, ":" and port.
    std::string endpoint;
    std::string server_name;
    // Session revision in decimal digits.
    std::string revision;
    // Seconds since 1970.
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    std::uint32_t max_connections = 0;

    bool operator==(const RushlineGrant&) const = default;

    // Checks the grant in the session's connection against the session and the
    // connection's own parameters at the server time. Fails with APIProblem
    // "config_unsupported" (status 0).
    static void validate(const VPNSession& session, Date serverTime);

    static constexpr auto codingFields() {
        return std::tuple{field("format", &RushlineGrant::format),
                          field("protocol", &RushlineGrant::protocol),
                          field("environment", &RushlineGrant::environment),
                          field("client_engine", &RushlineGrant::client_engine),
                          field("node_engine", &RushlineGrant::node_engine),
                          field("account_id", &RushlineGrant::account_id),
                          field("device_id", &RushlineGrant::device_id),
                          field("session_id", &RushlineGrant::session_id),
                          field("node_id", &RushlineGrant::node_id),
                          field("node_epoch", &RushlineGrant::node_epoch),
                          field("region_code", &RushlineGrant::region_code),
                          field("endpoint", &RushlineGrant::endpoint),
                          field("server_name", &RushlineGrant::server_name),
                          field("revision", &RushlineGrant::revision),
                          field("issued_at", &RushlineGrant::issued_at),
                          field("expires_at", &RushlineGrant::expires_at),
                          field("max_connections", &RushlineGrant::max_connections)};
    }
};

}  // namespace orvinta
