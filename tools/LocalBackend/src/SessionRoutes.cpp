/*
 * Serves the VPN session endpoints: create, read, close, renew and hand out credentials. Creation
 * checks the device, entitlement and region, builds a connection suited to the protocol, and
 * stores the session beside a separate record of its owner. The other routes find the session
 * through that owner record and edit the stored JSON in place, so a later read sees the change. A
 * per-session read counter can delay the moment when the applied revision catches up with the
 * current one.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "Backend.hpp"

namespace orvinta::tools::backend {
namespace {

// Used for the unsigned fallback grant below. The session's own lease length comes from
// state.leaseLifetime, so changing one does not change the other.
constexpr double leaseSeconds = 600;
constexpr double certificateSeconds = 86400;
constexpr const char* hushEngine = ORVINTA_LOCAL_HUSH_ENGINE;
constexpr const char* hushConfigVersion = "orvinta-awg-v1";
constexpr const char* hushConfigID = "3f6c2a8e-1b4d-4e7a-9c5f-0d2b8e6a4c17";
constexpr const char* hushParameters =
    "jc=4\njmin=40\njmax=70\ns1=15\ns2=18\ns3=20\ns4=10\n"
    "h1=1234567891\nh2=2345678902\nh3=3456789013\nh4=4012345678\n";

// Writes the high half of each byte first, so 0xA7 becomes "a7" and a SHA-256 digest becomes 64
// characters.
std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Builds the connection for sessions that use neither a certificate nor EAP. A Rushline session
// gets this form too when no node is configured, and it then has no "rushline" member, which the
// renew and credential routes test for.
json connectionFor(const std::string& protocol, const std::string& nodeID) {
    json connection = {{"protocol", protocol},
                       {"endpoint_host", "127.0.0.1"},
                       {"endpoint_port", 51820},
                       {"tunnel_addresses", {"10.64.0.2/32"}},
                       {"allowed_ips", {"0.0.0.0/0", "::/0"}},
                       {"dns_servers", {"10.64.0.1"}},
                       {"mtu", 1420}};
    // WireGuard and Hushveil name their node by its key, the others by name.
    if (protocol == "wireguard" || protocol == "orvinta_hush")
        connection["server_public_key"] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    else
        connection["server_name"] = nodeID + ".local";
    if (protocol == "orvinta_hush") {
        connection["transport"] = "udp";
        connection["selection"] = {{"engine", "amneziawg"},
                                   {"client_engine_version", hushEngine},
                                   {"node_engine_version", hushEngine},
                                   {"config_version", hushConfigVersion},
                                   {"config_generation", "1"}};
        connection["engine_config"] = {{"config_id", hushConfigID},
                                       {"config_version", hushConfigVersion},
                                       {"config_generation", "1"},
                                       {"parameters_sha256", sha256Hex(hushParameters)},
                                       {"parameters_text", hushParameters}};
    }
    return connection;
}

// A Hushveil session needs a client that runs the node's engine and config version.
void requireHushCapability(const json& auth) {
    // A missing capability, another engine or version, and a version list without the node's
    // config version all end in the same 409. The is_array test comes before the search, so a
    // scalar or an object is refused without being searched.
    auto capability = auth.find("capability");
    if (capability == auth.end() || !capability->is_object()) throw Failure{409, "protocol_incompatible"};
    const json versions = capability->value("supported_config_versions", json::array());
    if (capability->value("engine", "") != "amneziawg" || capability->value("engine_version", "") != hushEngine ||
        !versions.is_array() || std::find(versions.begin(), versions.end(), hushConfigVersion) == versions.end())
        throw Failure{409, "protocol_incompatible"};
}

// An OpenVPN or IKEv2 connection that authenticates with a certificate issued
// for the device's request.
// The identity of a certificate session's client: "ov-<id in lower case>.vpn.invalid".
std::string certificateLocalID(const std::string& sessionID) {
    std::string lowered = sessionID;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "ov-" + lowered + ".vpn.invalid";
}

// The expiry written here must be the one the certificate was issued with, so the caller passes
// the same value to both. OpenVPN gets port 1194 and any other protocol 4500.
json certificateConnectionFor(const std::string& protocol, const std::string& sessionID, const std::string& nodeID,
                              const std::string& caPEM, const std::string& clientPEM, double expiresAt) {
    return {{"protocol", protocol},
            {"endpoint_host", "127.0.0.1"},
            {"endpoint_port", protocol == "openvpn" ? 1194 : 4500},
            {"tunnel_addresses", {"10.64.0.2/32"}},
            {"allowed_ips", {"0.0.0.0/0", "::/0"}},
            {"dns_servers", {"10.64.0.1"}},
            {"mtu", 1400},
            {"transport", "udp"},
            {"server_name", nodeID + ".local"},
            {"local_id", certificateLocalID(sessionID)},
            {"ca_certificate_pem", caPEM},
            {"client_certificate_pem", clientPEM},
            {"certificate_expires_at", LocalBackend::rfc3339(expiresAt)}};
}

// An IKEv2 connection that authenticates with a session-bound EAP credential.
json eapConnectionFor(const std::string& sessionID, const std::string& nodeID, double expiresAt) {
    const std::string username = "ov-eap-local-" + sessionID + ".vpn.invalid";
    return {{"protocol", "ikev2"},
            {"endpoint_host", "127.0.0.1"},
            {"endpoint_port", 4500},
            {"tunnel_addresses", {"10.64.0.2/32"}},
            {"allowed_ips", {"0.0.0.0/0", "::/0"}},
            {"dns_servers", {"10.64.0.1"}},
            {"mtu", 1400},
            {"transport", "udp"},
            {"server_name", nodeID + ".local"},
            {"server_trust", "system"},
            {"local_id", username},
            {"authentication_method", "eap-mschapv2"},
            {"eap", {{"username", username}, {"expires_at", LocalBackend::rfc3339(expiresAt)}}}};
}

// Until its node takes it up, a session's applied revision lags behind.
void holdUnacknowledged(json& session) {
    session["status"] = "provisioning";
    session["applied_revision"] = "0";
}

void acknowledge(json& session) {
    session["status"] = "ready";
    session["applied_revision"] = session["revision"];
}

// Authenticates first, so a caller without a valid token gets 401 before any lookup. An unknown id
// and another user's session both give the same 404, so the answer does not reveal that the
// session exists. The result refers to the stored session, and edits through it persist.
json& ownedSession(Call& call) {
    const std::string userID = call.session().userID;
    auto owner = call.state.vpnSessions.find(call.params["id"]);
    if (owner == call.state.vpnSessions.end() || call.state.vpnSessionOwners[call.params["id"]] != userID)
        throw Failure{404, "not_found"};
    return owner->second;
}

}  // namespace

void addSessionRoutes(Router& router) {
    router.add("POST", "/v1/vpn-sessions", [](Call& call) {
        const std::string userID = call.session().userID;
        auto& state = call.state;
        const json body = call.body();
        const auto deviceID = call.text(body, "device_id");
        const auto regionCode = call.text(body, "region_code");
        auto auth = body.find("client_auth");
        if (auth == body.end() || !auth->is_object()) throw Failure{400, "invalid_request"};
        const auto protocol = call.text(*auth, "protocol");

        // The checks run in a fixed order that decides which error a client sees: revoked or
        // unknown device, then entitlement, region and, for Hushveil, capability. Nothing is
        // stored until they have passed.
        bool deviceKnown = false;
        for (const auto& device : state.devices[userID]) {
            if (device["id"] != deviceID) continue;
            if (device["status"] == "revoked") throw Failure{403, "device_revoked"};
            deviceKnown = true;
        }
        if (!deviceKnown) throw Failure{404, "not_found"};
        const auto& entitlement = state.entitlements[userID];
        // Both times are in the same text form, so comparing strings compares times. With >=, an
        // entitlement that ends in the current second already counts as ended.
        if (!entitlement || LocalBackend::rfc3339(state.now()) >= (*entitlement)["expires_at"].get<std::string>())
            throw Failure{403, "entitlement_required"};
        bool regionKnown = false;
        for (const auto& region : state.regions) regionKnown |= region["code"] == regionCode && region["available"] == true;
        if (!regionKnown) throw Failure{409, "no_capacity"};

        // True only when a node is configured; otherwise the protocol falls through to the generic
        // connection and a node name made from the region, such as "node_us-sjc_1".
        const bool rushline = protocol == "orvinta_rushline" && state.rushlineNode.has_value();
        const std::string nodeID = rushline ? state.rushlineNodeID : "node_" + regionCode + "_1";
        auto method = auth->find("authentication_method");
        const bool eap = method != auth->end() && *method == "eap-mschapv2";
        const bool certificate = protocol == "openvpn" || (protocol == "ikev2" && !eap);
        if (protocol == "orvinta_hush") requireHushCapability(*auth);
        // Filled in the certificate branch, which otherwise throws, so the dereference further
        // down is reached only with a value.
        std::optional<std::string> clientCertificate;
        // A day, or the lease when the entitlement ends sooner (the texts compare in time order).
        const double certificateExpiry =
            LocalBackend::rfc3339(state.now() + certificateSeconds) <= (*entitlement)["expires_at"].get<std::string>()
                ? state.now() + certificateSeconds
                : state.now() + state.leaseLifetime;
        // UUIDs, as the tunnel engine requires of a lease.
        const std::string sessionID = state.newUUID();
        if (certificate) {
            auto request = auth->find("csr_pem");
            if (request == auth->end() || !request->is_string()) throw Failure{400, "invalid_request"};
            // Made on first use and kept in the state, so later certificates come from the same CA
            // and verify against the same CA certificate.
            if (!state.clientCA) state.clientCA = TestClientCA::make("Orvinta Local Device CA");
            // An IKEv2 responder takes the client's identity only when its
            // certificate names it.
            std::vector<std::string> names;
            // This must be the same string that the connection carries as "local_id", so both come
            // from certificateLocalID.
            if (protocol == "ikev2") names.push_back(certificateLocalID(sessionID));
            clientCertificate =
                state.clientCA->issue(request->get<std::string>(), deviceID, state.now() - 60, certificateExpiry, names);
            // An empty result means the request could not be parsed or its signature did not
            // verify, which is the client's error.
            if (!clientCertificate) throw Failure{400, "invalid_request"};
        }
        json connection = eap ? eapConnectionFor(sessionID, nodeID, state.now() + state.eapCredentialLifetime)
                          : certificate ? certificateConnectionFor(protocol, sessionID, nodeID, state.clientCA->caPEM,
                                                                   *clientCertificate, certificateExpiry)
                                        : connectionFor(protocol, nodeID);
        // Configured values override the defaults by JSON merge patch: objects merge key by key,
        // arrays are replaced whole, and a null removes the key. For a Rushline session with a
        // node, the result is replaced again below.
        if (const auto node = state.nodeConnections.find(protocol); node != state.nodeConnections.end())
            connection.merge_patch(node->second);
        json session = {{"id", sessionID},
                        {"device_id", deviceID},
                        {"entitlement_id", (*entitlement)["id"]},
                        {"node_id", nodeID},
                        {"protocol", protocol},
                        {"status", "ready"},
                        {"desired_state", "authorized"},
                        {"revision", "1"},
                        {"applied_revision", "1"},
                        {"lease_expires_at", LocalBackend::rfc3339(state.now() + state.leaseLifetime)},
                        {"entitlement_expires_at", (*entitlement)["expires_at"]},
                        {"connection", connection}};
        // A Rushline grant names the session's revision and lease, so it is made last.
        if (rushline) session["connection"] = rushlineConnection(state, session, userID);
        // The count is how many reads still show the session as pending. With 2, the first and
        // second GET return "provisioning" and the third returns "ready". The 201 answer already
        // shows the held state.
        if (state.acknowledgementReads != 0) {
            holdUnacknowledged(session);
            state.unacknowledgedReads[sessionID] = state.acknowledgementReads;
        }
        if (auto service = body.find("service_id"); service != body.end() && service->is_string()) {
            // These ids stay in place when the requested service is not listed, so an unknown
            // service_id still gets a return path instead of an error.
            json route = "5d3f1a2b-6c7e-4f80-9a1b-2c3d4e5f6a7b";
            json version = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b";
            for (const auto& listed : state.returnServices) {
                if (listed["service_id"] != *service) continue;
                route = listed["route_id"];
                version = listed["version_id"];
            }
            session["return_path"] = {{"service_id", *service},
                                      {"route_id", route},
                                      {"version_id", version},
                                      {"entry_region_code", regionCode},
                                      {"exit_region_code", body.value("service_exit_region_code", "cn-sha")}};
        }
        // Both maps must be written together: ownedSession finds the session in one and compares
        // the owner from the other.
        state.vpnSessions[session["id"]] = session;
        state.vpnSessionOwners[session["id"]] = userID;
        return ok(session, 201);
    });

    router.add("GET", "/v1/vpn-sessions/{id}", [](Call& call) {
        json& session = ownedSession(call);
        // A closed session has desired_state "revoked", so a read cannot bring it back to "ready"
        // even while a count is left.
        if (auto pending = call.state.unacknowledgedReads.find(session["id"].get<std::string>());
            pending != call.state.unacknowledgedReads.end() && session["desired_state"] == "authorized") {
            // Zero is tested before the decrement, so the read that takes the count from 1 to 0
            // still reports the old state. A negative count would match neither branch and hold
            // the session for good.
            if (pending->second == 0) {
                acknowledge(session);
                call.state.unacknowledgedReads.erase(pending);
            } else if (pending->second > 0) {
                --pending->second;
            }
        }
        return ok(session);
    });

    // The session is marked and its lease ended now, but it stays in the map, so later reads still
    // find it as closed.
    router.add("DELETE", "/v1/vpn-sessions/{id}", [](Call& call) {
        json& session = ownedSession(call);
        session["status"] = "closed";
        session["desired_state"] = "revoked";
        session["lease_expires_at"] = LocalBackend::rfc3339(call.state.now());
        return ok(session);
    });

    // Tests run from session to request: a closed session, then a configured refusal, then a stale
    // revision. The revision works as an optimistic lock: renewing with "1" moves it to "2", and
    // repeating the same request then gives 409.
    router.add("POST", "/v1/vpn-sessions/{id}/renew", [](Call& call) {
        json& session = ownedSession(call);
        const json body = call.body();
        if (session["status"] == "closed") throw Failure{409, "conflict"};
        if (call.state.renewalRefusal) throw *call.state.renewalRefusal;
        if (call.text(body, "expected_revision") != session["revision"]) throw Failure{409, "conflict"};
        const auto next = std::to_string(std::stoll(session["revision"].get<std::string>()) + 1);
        session["revision"] = next;
        session["lease_expires_at"] = LocalBackend::rfc3339(call.state.now() + call.state.leaseLifetime);
        // With a count set, "applied_revision" keeps its old value until enough reads have passed,
        // while "status" is left as it was. Otherwise the new revision counts as applied at once.
        if (call.state.renewalAcknowledgementReads != 0) {
            call.state.unacknowledgedReads[session["id"].get<std::string>()] = call.state.renewalAcknowledgementReads;
        } else {
            session["applied_revision"] = next;
        }
        // The grant carries the revision, issue time and expiry, so it is rebuilt after those
        // fields have changed. Doing this earlier would put the old revision and lease into the
        // new grant.
        if (session["connection"].contains("rushline") && call.state.rushlineNode)
            session["connection"] = rushlineConnection(call.state, session, call.state.vpnSessionOwners[session["id"]]);
        return ok(session);
    });

    router.add("POST", "/v1/vpn-sessions/{id}/ikev2-credentials", [](Call& call) {
        json& session = ownedSession(call);
        // Each call makes a new password and does not record it in the session; the expiry follows
        // the current lease.
        return ok({{"username", "eap-" + session["id"].get<std::string>()},
                   {"password", call.state.newToken("eap")},
                   {"expires_at", session["lease_expires_at"]}});
    });

    router.add("POST", "/v1/vpn-sessions/{id}/rushline-credentials", [](Call& call) {
        json& session = ownedSession(call);
        // Signs the grant stored with the session instead of making a new one. Its issue time and
        // expiry therefore date from creation or the last renewal, and since Ed25519 signatures
        // are deterministic, repeated calls in between return the same token.
        if (session["connection"].contains("rushline") && call.state.rushlineIssuer) {
            const json& connection = session["connection"];
            const std::string token = rushlineToken(call.state, connection["rushline"]);
            if (call.state.rushlineObserver) call.state.rushlineObserver(token);
            return ok({{"grant", token},
                       {"issuer_public_key", call.state.rushlineIssuer->publicKeyText()},
                       {"server_ca", connection["ca_certificate_pem"]},
                       {"dns_target", connection["dns_servers"][0].get<std::string>() + ":53"}});
        }
        // Without a Rushline connection or an issuer, the grant is returned as a plain JSON object
        // with mostly fixed values, not as a signed string, and expires 600 seconds from now.
        const auto now = static_cast<std::int64_t>(call.state.now());
        json grant = {{"format", "rushline-grant-v1"},
                      {"protocol", "orvinta_rushline"},
                      {"environment", "local"},
                      {"client_engine", "rushline"},
                      {"node_engine", "rushline"},
                      {"account_id", call.state.vpnSessionOwners[session["id"]]},
                      {"device_id", session["device_id"]},
                      {"session_id", session["id"]},
                      {"node_id", session["node_id"]},
                      {"node_epoch", "1"},
                      {"region_code", "us-sjc"},
                      {"endpoint", "127.0.0.1:4433"},
                      {"server_name", "node.local"},
                      {"revision", session["revision"]},
                      {"issued_at", now},
                      {"expires_at", now + static_cast<std::int64_t>(leaseSeconds)},
                      {"max_connections", 4}};
        return ok({{"grant", grant}, {"issuer_public_key", "local-issuer"}, {"server_ca", ""}, {"dns_target", "10.64.0.1"}});
    });
}

}  // namespace orvinta::tools::backend
