/*
 * Checks how lease and start documents are parsed, refused, digested and compared, and that
 * generated keys match. Valid JSON comes from leaseJSON, which wireguardStart extends and
 * hushStart extends again; tests edit a copy, dump it to text and hand it to ParseLease or
 * ParseStart. The outcome helper turns the result into one string, so the tables can compare error
 * code and message together. Because the base documents must stay valid on their own, a change to
 * one of them affects the tables and the digest and size checks built on it.
 */
#include "backend/Documents.hpp"

#include <OrvintaCoding/TextRules.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "backend/Error.hpp"

namespace orvinta::backend {
namespace {

using nlohmann::json;

// Generated once per run and then reused, so a document built later carries the same private key.
// The "same keys" case relies on this: it puts this pair's public key into a document whose
// private key came from an earlier call.
const KeyPair& clientKeys() {
    static const KeyPair keys = Keygen();
    return keys;
}
const KeyPair& serverKeys() {
    static const KeyPair keys = Keygen();
    return keys;
}

// The baseline lease runs 300 s from the server time and the entitlement 3600 s, so the lease end
// is the nearer bound until a case moves one of them.
json leaseJSON() {
    return {{"session_id", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"},
            {"revision", "5"},
            {"server_time", "2026-12-15T10:00:00Z"},
            {"lease_expires_at", "2026-12-15T10:05:00Z"},
            {"entitlement_expires_at", "2026-12-15T11:00:00Z"},
            {"round_trip_ms", 120}};
}

// Lease members and connection settings share one top-level object. The default routes cover both
// address families, so a case that replaces only the DNS server does not trip the route check by
// accident.
json wireguardStart() {
    json doc = leaseJSON();
    doc["mode"] = "packet_bridge";
    doc["protocol"] = "wireguard";
    doc["private_key"] = clientKeys().privateKey;
    doc["connection"] = {{"protocol", "wireguard"},
                         {"endpoint_host", "node-1.example.net"},
                         {"endpoint_port", 51820},
                         {"server_public_key", serverKeys().publicKey},
                         {"tunnel_addresses", {"10.7.0.2/32", "fd00:7::2/128"}},
                         {"allowed_ips", {"0.0.0.0/0", "::/0"}},
                         {"dns_servers", {"10.7.0.1"}},
                         {"mtu", 1420}};
    return doc;
}

// The digest in hushStart is computed from this same text, so editing the parameters here keeps
// the two in step.
std::string hushParameters() { return "jc=4\njmin=40\njmax=70\ns1=20\ns2=30\ns3=0\ns4=0\nh1=5\nh2=6\nh3=7\nh4=8\n"; }

// The protocol is named at the top level and again inside the connection, and both must change
// together. The config version and generation likewise appear in both selection and engine_config,
// and the parser compares them.
json hushStart() {
    json doc = wireguardStart();
    doc["protocol"] = "orvinta_hush";
    auto& c = doc["connection"];
    c["protocol"] = "orvinta_hush";
    c["transport"] = "udp";
    // The engine versions come from hushEngineVersion() rather than a literal, so the base
    // document stays valid when the engine version changes.
    c["selection"] = {{"engine", "amneziawg"},
                      {"client_engine_version", std::string(hushEngineVersion())},
                      {"node_engine_version", std::string(hushEngineVersion())},
                      {"config_version", "orvinta-awg-v1"},
                      {"config_generation", "7"}};
    c["engine_config"] = {{"config_id", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"},
                          {"config_version", "orvinta-awg-v1"},
                          {"config_generation", "7"},
                          {"parameters_sha256", text::sha256Hex(hushParameters())},
                          {"parameters_text", hushParameters()}};
    return doc;
}

// The code and message of the refusal, or "ok".
std::string outcome(const std::function<void()>& body) {
    // Only Error is turned into text. Any other exception leaves this function and fails the
    // running test instead of passing for a refusal.
    try {
        body();
        return "ok";
    } catch (const Error& error) {
        return error.code() + ": " + error.message();
    }
}

std::string startOutcome(const json& doc) {
    return outcome([&] { (void)ParseStart(doc.dump()); });
}

// The usable time is the earlier of lease end and entitlement end, minus server time, minus the
// round trip, minus a further 1000 ms. It must be above zero and at most 600 s.
TEST(LeaseDocuments, DurationIsTheConservativeReading) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string outcome;
        std::int64_t durationMs;
    };
    // A 2000 ms lease with a 1000 ms round trip leaves 2000 - 1000 - 1000 = 0 and is refused; a
    // round trip of 999 leaves 1 ms. The "offset +01:00" time is the same instant as the baseline,
    // so it is refused for its spelling alone.
    const Case cases[] = {
        {"round trip leaves nothing",
         [](json& l) {
             l["lease_expires_at"] = "2026-12-15T10:00:02Z";
             l["round_trip_ms"] = 1000;
         },
         "lease_expired: No conservative lease time remains", 0},
        {"round trip leaves 1 ms",
         [](json& l) {
             l["lease_expires_at"] = "2026-12-15T10:00:02Z";
             l["round_trip_ms"] = 999;
         },
         "ok", 1},
        {"entitlement bounds the lease",
         [](json& l) { l["entitlement_expires_at"] = "2026-12-15T10:01:00Z"; }, "ok", 60'000 - 120 - 1000},
        {"exactly 600 s",
         [](json& l) {
             // 601 s minus the fixed second is exactly 600 s, the largest duration accepted.
             l["lease_expires_at"] = "2026-12-15T10:10:01Z";
             l["round_trip_ms"] = 0;
         },
         "ok", 600'000},
        {"601 s",
         [](json& l) {
             // One second more gives 601 s, and the lease is refused outright rather than
             // shortened to the bound.
             l["lease_expires_at"] = "2026-12-15T10:10:02Z";
             l["round_trip_ms"] = 0;
         },
         "invalid_lease: Lease exceeds the client safety bound", 0},
        {"offset +01:00", [](json& l) { l["server_time"] = "2026-12-15T11:00:00+01:00"; },
         "invalid_lease: Invalid lease identity or clock sample", 0},
        {"round trip 30001", [](json& l) { l["round_trip_ms"] = 30001; },
         "invalid_lease: Invalid lease identity or clock sample", 0},
        {"round trip -1", [](json& l) { l["round_trip_ms"] = -1; },
         "invalid_lease: Invalid lease identity or clock sample", 0},
        {"revision 05", [](json& l) { l["revision"] = "05"; }, "invalid_lease: Invalid lease identity or clock sample",
         0},
        {"no server time", [](json& l) { l.erase("server_time"); },
         "invalid_lease: Invalid lease identity or clock sample", 0},
        {"unknown member", [](json& l) { l["extra"] = 1; }, "invalid_lease: Invalid lease JSON", 0},
        {"string round trip", [](json& l) { l["round_trip_ms"] = "120"; }, "invalid_lease: Invalid lease JSON", 0},
    };
    for (const auto& c : cases) {
        // A fresh document per case keeps one edit from leaking into the next.
        json doc = leaseJSON();
        c.edit(doc);
        std::int64_t ms = 0;
        EXPECT_EQ(outcome([&] {
                      ms = std::chrono::duration_cast<std::chrono::milliseconds>(leaseDuration(ParseLease(doc.dump())))
                               .count();
                  }),
                  c.outcome)
            << c.name;
        // A refused case leaves ms at its initial 0, so the duration is compared only where the
        // lease was accepted.
        if (c.outcome == "ok") {
            EXPECT_EQ(ms, c.durationMs) << c.name;
        }
    }
    EXPECT_EQ(outcome([] { (void)ParseLease(std::string(4097, ' ')); }), "invalid_lease: Invalid lease JSON");
}

TEST(StartDocuments, ValidDocumentsOfBothProtocolsParse) {
    EXPECT_EQ(startOutcome(wireguardStart()), "ok");
    EXPECT_EQ(startOutcome(hushStart()), "ok");
    const auto config = ParseStart(wireguardStart().dump());
    EXPECT_EQ(config.connection.endpoint_port, 51820);
    EXPECT_EQ(config.lease.revision, "5");
}

TEST(StartDocuments, EveryRuleRefusesWithItsCodeAndMessage) {
    struct Case {
        const char* name;
        std::function<json()> make;
        std::string outcome;
    };
    // The returned lambda copies edit because the parameter is gone once wg returns. The document
    // is built when make() runs, so each case starts from an unedited base.
    const auto wg = [](std::function<void(json&)> edit) {
        return [edit] {
            json d = wireguardStart();
            edit(d);
            return d;
        };
    };
    // Same scheme on the Hush base. In the "07" case only engine_config changes while selection
    // keeps "7": the two are equal as numbers, yet the document is refused.
    const auto hush = [](std::function<void(json&)> edit) {
        return [edit] {
            json d = hushStart();
            edit(d);
            return d;
        };
    };
    // 63 characters is the longest label accepted; the "label 64" case appends one more. Lambdas
    // that use this string capture it by reference, so it has to outlive the table.
    const std::string label63(63, 'a');
    // Each entry starts from a valid document and expects one exact code and message. In "endpoint
    // NUL" the explicit length 17 matters: without it the string would stop at the NUL and leave a
    // plain IPv4 address. Some entries need a second edit to reach their rule, such as setting a
    // mode before testing its fields.
    const Case cases[] = {
        {"unknown key deep", wg([](json& d) { d["connection"]["eap"] = {{"username", "u"}, {"x", 1}}; }),
         "invalid_config: Invalid bounded configuration JSON"},
        {"router fd", wg([](json& d) { d["router_fd"] = 3; }), "invalid_config: Unexpected router descriptor"},
        {"routing with packet bridge",
         wg([](json& d) {
             d["routing"] = {{"environment", "prod"}, {"direct_country_code", "DE"}, {"version", 2026111502},
                             {"policy_sha256", std::string(64, 'a')}, {"policy_fd", 3}};
         }),
         "routing_mode_unsupported: Invalid country selection"},
        {"routing ZZ",
         wg([](json& d) {
             // Routing is refused in packet_bridge mode with the same message, so the mode and
             // descriptor are set first to leave the country code as the reason.
             d["mode"] = "tun_fd";
             d["tun_fd"] = 4;
             d["routing"] = {{"environment", "prod"}, {"direct_country_code", "ZZ"}, {"version", 2026111502},
                             {"policy_sha256", std::string(64, 'a')}, {"policy_fd", 3}};
         }),
         "routing_mode_unsupported: Invalid country selection"},
        {"routing old version",
         wg([](json& d) {
             d["mode"] = "tun_fd";
             d["tun_fd"] = 4;
             // 2026111502 is accepted in the digest test below with the same country, so one less
             // sits just under the lowest version allowed.
             d["routing"] = {{"environment", "prod"}, {"direct_country_code", "DE"}, {"version", 2026111501},
                             {"policy_sha256", std::string(64, 'a')}, {"policy_fd", 3}};
         }),
         "routing_mode_unsupported: Invalid country selection"},
        {"tun_fd without descriptor", wg([](json& d) { d["mode"] = "tun_fd"; }),
         "invalid_config: A valid platform TUN descriptor is required"},
        {"native name", wg([](json& d) {
             d["mode"] = "native_tun";
             d["tun_name"] = "9tun";
         }),
         "invalid_config: Invalid native TUN name"},
        {"bridge with fd", wg([](json& d) { d["tun_fd"] = 3; }), "invalid_config: Unexpected TUN fields"},
        {"mode", wg([](json& d) { d["mode"] = "kernel"; }), "invalid_config: Unsupported TUN mode"},
        {"protocol", wg([](json& d) { d["protocol"] = "openvpn"; }),
         "protocol_unavailable: This protocol has no implemented client adapter"},
        {"zero key", wg([](json& d) { d["private_key"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }),
         "invalid_key: Invalid private key"},
        {"unpadded key",
         wg([](json& d) { d["private_key"] = d["private_key"].get<std::string>().substr(0, 43); }),
         "invalid_key: Invalid private key"},
        {"mtu 575", wg([](json& d) { d["connection"]["mtu"] = 575; }), "invalid_config: Invalid connection or protocol"},
        {"mtu 9001", wg([](json& d) { d["connection"]["mtu"] = 9001; }),
         "invalid_config: Invalid connection or protocol"},
        {"mtu absent", wg([](json& d) { d["connection"].erase("mtu"); }),
         "invalid_config: Invalid connection or protocol"},
        {"port 0", wg([](json& d) { d["connection"]["endpoint_port"] = 0; }),
         "invalid_config: Invalid connection or protocol"},
        {"port 65536", wg([](json& d) { d["connection"]["endpoint_port"] = 65536; }),
         "invalid_config: Invalid connection or protocol"},
        {"same keys", wg([](json& d) { d["connection"]["server_public_key"] = clientKeys().publicKey; }),
         "invalid_config: Client and server keys must differ"},
        {"endpoint 0.0.0.0", wg([](json& d) { d["connection"]["endpoint_host"] = "0.0.0.0"; }),
         "invalid_endpoint: Invalid endpoint address"},
        {"endpoint zone", wg([](json& d) { d["connection"]["endpoint_host"] = "fe80::1%eth0"; }),
         "invalid_endpoint: Invalid endpoint address"},
        {"endpoint NUL", wg([](json& d) { d["connection"]["endpoint_host"] = std::string("198.51.100.7\0junk", 17); }),
         "invalid_endpoint: Invalid endpoint hostname"},
        {"endpoint ..", wg([](json& d) { d["connection"]["endpoint_host"] = "node..example"; }),
         "invalid_endpoint: Invalid endpoint hostname"},
        {"endpoint -.", wg([](json& d) { d["connection"]["endpoint_host"] = "node-.x"; }),
         "invalid_endpoint: Invalid endpoint hostname"},
        {"endpoint label 64", wg([&](json& d) { d["connection"]["endpoint_host"] = label63 + "a.example"; }),
         "invalid_endpoint: Invalid endpoint label"},
        {"endpoint 254", wg([&](json& d) {
             // Three labels of 63, one of 62 and three dots make 189 + 62 + 3 = 254. Every label
             // is within its own limit, so only the total length can be at fault.
             d["connection"]["endpoint_host"] = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
         }),
         "invalid_endpoint: Invalid endpoint hostname"},
        {"three addresses",
         wg([](json& d) { d["connection"]["tunnel_addresses"] = {"10.7.0.2/32", "10.7.0.3/32", "10.7.0.4/32"}; }),
         "invalid_config: Invalid tunnel address, route or DNS count"},
        {"address /24", wg([](json& d) { d["connection"]["tunnel_addresses"] = {"10.7.0.2/24"}; }),
         "invalid_config: Tunnel addresses must be unique host prefixes"},
        {"route unmasked", wg([](json& d) { d["connection"]["allowed_ips"] = {"10.0.0.1/8"}; }),
         "invalid_config: Routes must be unique canonical prefixes"},
        {"route twice", wg([](json& d) { d["connection"]["allowed_ips"] = {"10.0.0.0/8", "10.0.0.0/8"}; }),
         "invalid_config: Routes must be unique canonical prefixes"},
        {"dns not canonical", wg([](json& d) { d["connection"]["dns_servers"] = {"10.0.0.053"}; }),
         "invalid_config: Invalid DNS address"},
        {"dns multicast", wg([](json& d) { d["connection"]["dns_servers"] = {"ff02::1"}; }),
         "invalid_config: Invalid DNS address"},
        {"dns outside routes", wg([](json& d) { d["connection"]["allowed_ips"] = {"10.0.0.0/8"};
                                                 d["connection"]["dns_servers"] = {"192.168.0.1"}; }),
         "invalid_config: DNS address is outside tunnel routes"},
        {"certificate field", wg([](json& d) { d["connection"]["server_name"] = "node"; }),
         "invalid_config: Certificate protocol fields are not accepted"},
        {"wireguard transport", wg([](json& d) { d["connection"]["transport"] = "udp"; }),
         "invalid_config: WireGuard transport field is not accepted"},
        {"wireguard hush fields", wg([](json& d) { d["connection"]["selection"] = json::object(); }),
         "invalid_config: WireGuard does not accept Hush fields"},
        {"hush over tcp", hush([](json& d) { d["connection"]["transport"] = "tcp"; }),
         "invalid_config: Hush requires UDP transport"},
        {"hush generations 7 and 07", hush([](json& d) { d["connection"]["engine_config"]["config_generation"] = "07"; }),
         "protocol_incompatible: Unsupported or mismatched Hush engine configuration"},
        {"hush engine version", hush([](json& d) { d["connection"]["selection"]["node_engine_version"] = "x"; }),
         "protocol_incompatible: Unsupported or mismatched Hush engine configuration"},
        {"hush digest", hush([](json& d) { d["connection"]["engine_config"]["parameters_sha256"] = std::string(64, '0'); }),
         "config_unsupported: Invalid Hush parameter set or digest"},
    };
    for (const auto& c : cases) EXPECT_EQ(startOutcome(c.make()), c.outcome) << c.name;

    json big = wireguardStart();
    // The empty member is added before measuring, so its name, quotes and comma are already
    // counted. Each x then adds exactly one byte, as it needs no escaping.
    big["connection"]["local_id"] = "";
    const std::string text = big.dump();
    big["connection"]["local_id"] = std::string(startDocumentLimit - text.size(), 'x');
    EXPECT_EQ(big.dump().size(), startDocumentLimit);
    EXPECT_EQ(startOutcome(big), "ok");
    // One byte over the limit gives the same message as malformed JSON, so callers cannot tell the
    // two apart by the error.
    big["connection"]["local_id"] = std::string(startDocumentLimit - text.size() + 1, 'x');
    EXPECT_EQ(startOutcome(big), "invalid_config: Invalid bounded configuration JSON");
}

// The type of revision depends on format: "orvinta-hy2-v1" wants a canonical decimal string, while
// "orvinta-hy2-poc-v1" wants a number.
TEST(StartDocuments, RushlineGrantRecordIsDecodedStrictly) {
    json grant = {{"format", "orvinta-hy2-v1"}, {"revision", "7"}, {"issued_at", 1}, {"max_connections", 1}};
    json doc = wireguardStart();
    doc["connection"]["rushline"] = grant;
    EXPECT_EQ(startOutcome(doc), "ok");
    // "007" has the right type but a leading zero, and 7 is a number; this format refuses both.
    for (const auto& revision : {json("007"), json(7)}) {
        doc["connection"]["rushline"]["revision"] = revision;
        EXPECT_EQ(startOutcome(doc), "invalid_config: Invalid bounded configuration JSON") << revision.dump();
    }
    // Restores the valid grant, so the next refusal comes from the new format meeting the string
    // "7" and not from the loop's last edit.
    doc["connection"]["rushline"] = grant;
    doc["connection"]["rushline"]["format"] = "orvinta-hy2-poc-v1";
    EXPECT_EQ(startOutcome(doc), "invalid_config: Invalid bounded configuration JSON");
    doc["connection"]["rushline"]["revision"] = 7;
    EXPECT_EQ(startOutcome(doc), "ok");
    // Unknown members are refused under this format too.
    doc["connection"]["rushline"]["extra"] = true;
    EXPECT_EQ(startOutcome(doc), "invalid_config: Invalid bounded configuration JSON");
}

TEST(StartDocuments, DigestCoversExactlyTheIdentity) {
    const auto digest = [](const json& d) { return configDigest(ParseStart(d.dump())); };
    json base = wireguardStart();
    json other = base;
    // Revision and clock sample may differ between two documents for one configuration, so they
    // must stay out of the digest.
    other["revision"] = "6";
    other["server_time"] = "2026-12-15T10:00:01Z";
    EXPECT_EQ(digest(base), digest(other));

    json tunFD = base;
    // Switching from packet_bridge to tun_fd and adding a descriptor leaves the digest unchanged:
    // how the tunnel is attached is not part of it.
    tunFD["mode"] = "tun_fd";
    tunFD["tun_fd"] = 5;
    EXPECT_EQ(digest(base), digest(tunFD));
    json routed = tunFD;
    routed["routing"] = {{"environment", "prod"}, {"direct_country_code", "DE"}, {"version", 2026111502},
                         {"policy_sha256", std::string(64, 'a')}, {"policy_fd", 3}};
    json routedOtherFD = routed;
    // The routing selection counts towards the digest but its descriptor number does not: 3 and 9
    // give the same result, while leaving out routing altogether gives another.
    routedOtherFD["routing"]["policy_fd"] = 9;
    EXPECT_EQ(digest(routed), digest(routedOtherFD));
    EXPECT_NE(digest(routed), digest(tunFD));

    json dns = base;
    // The new server still lies inside the allowed routes, so the document parses and only the
    // digest differs.
    dns["connection"]["dns_servers"] = {"10.7.0.9"};
    EXPECT_NE(digest(base), digest(dns));
    json ignored = base;
    // Adding local_id changes the digest even though the protocol stays wireguard.
    ignored["connection"]["local_id"] = "laptop";
    EXPECT_NE(digest(base), digest(ignored));
}

TEST(StartDocuments, SameLeaseComparesInstantsNotSpelling) {
    auto a = ParseLease(leaseJSON().dump());
    json shifted = leaseJSON();
    // ".000Z" names the same instant as the original text, so comparing the strings would wrongly
    // report a different lease.
    shifted["lease_expires_at"] = "2026-12-15T10:05:00.000Z";
    // Server time and round trip belong to a single reading of the lease, and sameLease ignores
    // both.
    shifted["server_time"] = "2026-12-15T10:00:30Z";
    shifted["round_trip_ms"] = 5;
    EXPECT_TRUE(sameLease(a, ParseLease(shifted.dump())));
    // Half a second is a real difference, so fractions must survive parsing and not be rounded
    // away.
    shifted["entitlement_expires_at"] = "2026-12-15T11:00:00.5Z";
    EXPECT_FALSE(sameLease(a, ParseLease(shifted.dump())));
}

TEST(Keys, KeygenGivesAMatchingPair) {
    const auto pair = Keygen();
    // 32 key bytes take 44 base64 characters, counting the one padding sign.
    EXPECT_EQ(pair.privateKey.size(), 44u);
    EXPECT_EQ(pair.publicKey.size(), 44u);
    // Derives the public key again from the private one. This alone would miss a mistake shared by
    // Keygen and publicKeyOf, which is why a published pair is checked as well.
    EXPECT_EQ(publicKeyOf(pair.privateKey), pair.publicKey);
    EXPECT_NE(Keygen().privateKey, pair.privateKey);
    // RFC 7748, section 6.1: Alice's key pair.
    EXPECT_EQ(publicKeyOf("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
}

}  // namespace
}  // namespace orvinta::backend
