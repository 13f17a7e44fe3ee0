/*
 * Fills the engine's start and lease-update messages from a session and a server time sample, and
 * wipes encoded messages when they are destroyed.
 */
#include "OrvintaMacTunnel/EngineMessages.hpp"

#include <openssl/crypto.h>

namespace orvinta::tunnel {

EngineStart EngineStart::make(const VPNSession& session, const Connection& connection, std::string privateKey,
                              const ServerSample& sample) {
    EngineStart start;
    start.protocol = session.protocol;
    // Moved, so this function does not leave a second copy of the key behind.
    start.private_key = std::move(privateKey);
    start.connection = connection;
    start.session_id = session.id;
    start.revision = session.revision;
    start.lease_expires_at = session.lease_expires_at;
    start.entitlement_expires_at = session.entitlement_expires_at;
    start.server_time = sample.serverTime;
    start.round_trip_ms = sample.roundTripMS;
    return start;
}

LeaseUpdate LeaseUpdate::make(const VPNSession& session, const ServerSample& sample) {
    LeaseUpdate update;
    update.session_id = session.id;
    update.revision = session.revision;
    update.lease_expires_at = session.lease_expires_at;
    update.entitlement_expires_at = session.entitlement_expires_at;
    update.server_time = sample.serverTime;
    update.round_trip_ms = sample.roundTripMS;
    return update;
}

EngineMessage::~EngineMessage() {
    // OPENSSL_cleanse is not optimised away, as a plain memset before release might be. It covers
    // the buffer's current size.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace orvinta::tunnel
