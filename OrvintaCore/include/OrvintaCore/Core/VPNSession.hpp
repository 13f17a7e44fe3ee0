#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/Connection.hpp"
#include "OrvintaCore/Core/ReturnService.hpp"

namespace orvinta {

// The backend's VPN session with its lease and revision. Identified by `id`.
struct VPNSession {
    std::string id;
    std::string device_id;
    std::string entitlement_id;
    std::string node_id;
    // Raw text of the session's protocol; any word decodes.
    std::string protocol;
    std::string status;
    std::string desired_state;
    std::string revision;
    std::string applied_revision;
    Date lease_expires_at;
    Date entitlement_expires_at;
    std::optional<Connection> connection;
    std::optional<ReturnSessionPath> return_path;

    bool operator==(const VPNSession&) const = default;

    // The node has taken up the session as it now stands: desired state
    // "authorized", status "ready" or "observed_connected", the revision applied
    // (same text) and a connection present.
    bool acknowledged() const {
        return desired_state == "authorized" && (status == "ready" || status == "observed_connected") &&
               revision == applied_revision && connection.has_value();
    }

    static constexpr auto codingFields() {
        return std::tuple{field("id", &VPNSession::id),
                          field("device_id", &VPNSession::device_id),
                          field("entitlement_id", &VPNSession::entitlement_id),
                          field("node_id", &VPNSession::node_id),
                          field("protocol", &VPNSession::protocol),
                          field("status", &VPNSession::status),
                          field("desired_state", &VPNSession::desired_state),
                          field("revision", &VPNSession::revision),
                          field("applied_revision", &VPNSession::applied_revision),
                          field("lease_expires_at", &VPNSession::lease_expires_at),
                          field("entitlement_expires_at", &VPNSession::entitlement_expires_at),
                          field("connection", &VPNSession::connection),
                          field("return_path", &VPNSession::return_path)};
    }
};

}  // namespace orvinta
