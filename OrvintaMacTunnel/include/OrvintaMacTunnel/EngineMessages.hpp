#pragma once

// The documents the runtime writes for the tunnel engine and the small
// request bodies it sends to the backend while a tunnel runs. All encode with
// the shared JSON encoder (sorted keys, dates in whole seconds with "Z").

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/Core/Connection.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"

namespace orvinta::tunnel {

// Input limits of the engine's entry points.
inline constexpr std::size_t kEngineStartLimit = 131072;
inline constexpr std::size_t kLeaseUpdateLimit = 4096;

// The start of a WireGuard or Hushveil tunnel (ov_start).
struct EngineStart {
    std::string mode = "packet_bridge";
    std::string protocol;
    std::string private_key;
    Connection connection;
    std::string session_id;
    std::string revision;
    Date lease_expires_at;
    Date entitlement_expires_at;
    Date server_time;
    std::int64_t round_trip_ms = 0;

    // From the session in force, its connection and the server sample.
    static EngineStart make(const VPNSession& session, const Connection& connection, std::string privateKey,
                            const ServerSample& sample);

    static constexpr auto codingFields() {
        return std::tuple{field("mode", &EngineStart::mode),
                          field("protocol", &EngineStart::protocol),
                          field("private_key", &EngineStart::private_key),
                          field("connection", &EngineStart::connection),
                          field("session_id", &EngineStart::session_id),
                          field("revision", &EngineStart::revision),
                          field("lease_expires_at", &EngineStart::lease_expires_at),
                          field("entitlement_expires_at", &EngineStart::entitlement_expires_at),
                          field("server_time", &EngineStart::server_time),
                          field("round_trip_ms", &EngineStart::round_trip_ms)};
    }
};

// A renewed lease for a running tunnel (ov_update_lease, country command 2).
struct LeaseUpdate {
    std::string session_id;
    std::string revision;
    Date lease_expires_at;
    Date entitlement_expires_at;
    Date server_time;
    std::int64_t round_trip_ms = 0;

    static LeaseUpdate make(const VPNSession& session, const ServerSample& sample);

    static constexpr auto codingFields() {
        return std::tuple{field("session_id", &LeaseUpdate::session_id),
                          field("revision", &LeaseUpdate::revision),
                          field("lease_expires_at", &LeaseUpdate::lease_expires_at),
                          field("entitlement_expires_at", &LeaseUpdate::entitlement_expires_at),
                          field("server_time", &LeaseUpdate::server_time),
                          field("round_trip_ms", &LeaseUpdate::round_trip_ms)};
    }
};

// The start of a personal WireGuard tunnel (ov_start_personal).
struct PersonalStart {
    std::string mode = "packet_bridge";
    std::string protocol = "wireguard";
    std::string private_key;
    std::optional<std::string> preshared_key;
    std::int64_t persistent_keepalive = 0;
    Connection connection;

    static constexpr auto codingFields() {
        return std::tuple{field("mode", &PersonalStart::mode),
                          field("protocol", &PersonalStart::protocol),
                          field("private_key", &PersonalStart::private_key),
                          field("preshared_key", &PersonalStart::preshared_key),
                          field("persistent_keepalive", &PersonalStart::persistent_keepalive),
                          field("connection", &PersonalStart::connection)};
    }
};

// The body of a renewal request: the revision the backend is expected to hold.
struct RenewBody {
    std::string expected_revision;

    static constexpr auto codingFields() { return std::tuple{field("expected_revision", &RenewBody::expected_revision)}; }
};

// A message encoded once for one call; the bytes of key-bearing messages are
// zeroed when it goes.
class EngineMessage {
public:
    explicit EngineMessage(std::string bytes) : bytes_(std::move(bytes)) {}
    EngineMessage(const EngineMessage&) = delete;
    EngineMessage& operator=(const EngineMessage&) = delete;
    ~EngineMessage();

    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    const std::string& text() const { return bytes_; }

private:
    std::string bytes_;
};

template <class Message>
EngineMessage encodeEngineMessage(const Message& message) {
    return EngineMessage(JSON::encoder().encode(message));
}

}  // namespace orvinta::tunnel
