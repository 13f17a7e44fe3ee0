/*
 * Checks the records exchanged when a VPN session is requested, granted and reported, along with
 * the small value types beside them. The connection fixtures nest one another: the grant and EAP
 * texts go into the full connection, and the minimal connection goes into the session. Edits by
 * dotted path can therefore damage one inner member and show where the error is reported. Other
 * tests leave decoding aside and check equality, the acknowledgement rule, which keys a request
 * writes, and the mapping between protocol values and their texts.
 */
#include <gtest/gtest.h>

#include "OrvintaCore/Connection/AppleClientRuntime.hpp"
#include "OrvintaCore/Connection/IKEv2EAPMetadata.hpp"
#include "OrvintaCore/Core/Connection.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Core/Page.hpp"
#include "OrvintaCore/Core/ReturnService.hpp"
#include "OrvintaCore/Core/SessionCreate.hpp"
#include "OrvintaCore/Core/VPNProtocol.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/RushlineGrant.hpp"
#include "Records/RecordTesting.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using namespace orvinta::testing;
using Kind = DecodingError::Kind;

namespace {

// Times are whole epoch seconds here, not RFC3339 texts as in the other fixtures; this grant lasts
// 300 seconds. The revision is a text although it holds digits.
const std::string grant =
    R"({"account_id":"a0000000-0000-4000-8000-000000000001","client_engine":"rush-client-v1",)"
    R"("device_id":"d0000000-0000-4000-8000-000000000002","endpoint":"203.0.113.9:443","environment":"prod",)"
    R"("expires_at":1772366700,"format":"orvinta-hy2-v1","issued_at":1772366400,"max_connections":1,)"
    R"("node_engine":"hysteria-fb25dc8-sessionJSON-v1","node_epoch":"e0000000-0000-4000-8000-000000000003",)"
    R"("node_id":"n0000000-0000-4000-8000-000000000004","protocol":"orvinta_rushline","region_code":"jp-tyo",)"
    R"("revision":"7","server_name":"n1.example","session_id":"s0000000-0000-4000-8000-000000000005"})";

const std::string eap = R"({"expires_at":"2026-03-01T13:00:00Z","username":"ov-eap-prod-x.vpn.invalid"})";

// Every optional field present, keys sorted.
const std::string fullConnection =
    R"({"allowed_ips":["0.0.0.0\/0"],"authentication_method":"eap-mschapv2","ca_certificate_pem":"CA",)"
    R"("certificate_expires_at":"2026-06-01T00:00:00Z","client_certificate_pem":"CERT","dns_servers":["10.8.0.1"],)"
    R"("eap":)" + eap + R"(,"endpoint_host":"203.0.113.9","endpoint_port":443,)"
    R"("engine_config":{"config_generation":"3","config_id":"cfg1","config_version":"orvinta-awg-v1",)"
    R"("parameters_sha256":"ab12","parameters_text":"Jc = 4\nJmin = 40"},"local_id":"mac-1","mtu":1280,)"
    R"("protocol":"orvinta_hush","rushline":)" + grant + R"(,)"
    R"("selection":{"client_engine_version":"c1","config_generation":"3","config_version":"orvinta-awg-v1",)"
    R"("engine":"awg","node_engine_version":"n1"},"server_name":"n1.example","server_public_key":"pk=",)"
    R"("server_trust":"pinned","transport":"udp","tunnel_addresses":["10.8.0.2\/32"]})";

// Holds no optional key. The three address lists are empty but present, because null or absent
// doesn't mean the same as an empty list.
const std::string minimalConnection =
    R"({"allowed_ips":[],"dns_servers":[],"endpoint_host":"node.example","endpoint_port":51820,"mtu":1420,)"
    R"("protocol":"wireguard","tunnel_addresses":[]})";

const std::string returnPath = R"({"entry_region_code":"jp-tyo","exit_region_code":"cn-sha","route_id":"rt1",)"
                               R"("service_id":"svc1","version_id":"v2"})";

// Revision and applied revision match, and the state is authorized and ready, so this session
// counts as acknowledged. The table for that rule starts from it and spoils one condition at a
// time.
const std::string sessionJSON = R"({"applied_revision":"7","connection":)" + minimalConnection +
                            R"(,"desired_state":"authorized","device_id":"d1",)"
                            R"("entitlement_expires_at":"2026-03-31T12:00:00Z","entitlement_id":"e1","id":"s1",)"
                            R"("lease_expires_at":"2026-03-01T12:10:00Z","node_id":"n1","protocol":"wireguard",)"
                            R"("return_path":)" + returnPath + R"(,"revision":"7","status":"ready"})";

}  // namespace

TEST(ConnectionRecords, RoundTripWithSortedKeys) {
    expectRoundTrip<Connection>(fullConnection);
    expectRoundTrip<Connection>(minimalConnection);
    expectRoundTrip<RushlineGrant>(grant);
    expectRoundTrip<IKEv2EAPMetadata>(eap);
    expectRoundTrip<VPNSession>(sessionJSON);
    // Removes both nested objects, so a session without a connection must encode with no trace of
    // either key.
    expectRoundTrip<VPNSession>(without(without(sessionJSON, "connection"), "return_path"));
    expectRoundTrip<Page<ReturnService>>(
        R"({"items":[{"entry_node_id":"n9","entry_region_code":"jp-tyo","exit_region_code":"cn-sha",)"
        R"("name":"Home","route_id":"rt1","service_id":"svc1","version_id":"v2"}],"server_time":"2026-03-01T12:00:00Z"})");

    const auto connection = decode<Connection>(fullConnection);
    // Asserted, not just expected, because the next lines dereference the optional.
    ASSERT_TRUE(connection.rushline);
    EXPECT_EQ(connection.rushline->max_connections, 1u);
    EXPECT_EQ(connection.rushline->issued_at, 1772366400);
    EXPECT_EQ(connection.rushline->node_epoch, "e0000000-0000-4000-8000-000000000003");
    ASSERT_TRUE(connection.eap);
    // 13:00:00Z is 3600 seconds after 1772366400, which gives 1772370000. The braces follow member
    // order, username first, which isn't the order of the keys in the text.
    EXPECT_EQ(*connection.eap, (IKEv2EAPMetadata{"ov-eap-prod-x.vpn.invalid", at(1772370000)}));
    // Inside the raw string of the fixture, \n is two characters that JSON decodes to one line
    // break. In this ordinary literal the compiler makes the break.
    EXPECT_EQ(connection.engine_config->parameters_text, "Jc = 4\nJmin = 40");
    EXPECT_EQ(connection.allowed_ips, std::vector<std::string>{"0.0.0.0/0"});

    // A protocol word outside the six still decodes: these fields are texts.
    EXPECT_EQ(decode<Connection>(with(minimalConnection, "protocol", R"("quic9")")).protocol, "quic9");
    // The session's protocol is a plain text and keeps its case, so "WireGuard" passes here
    // although the VPNProtocol decoder accepts just the lower-case word.
    EXPECT_EQ(decode<VPNSession>(with(sessionJSON, "protocol", R"("WireGuard")")).protocol, "WireGuard");
}

TEST(ConnectionRecords, OptionalMembersAndFailures) {
    // Absent and null leave the member empty in the same way, so a sender may use either.
    EXPECT_FALSE(decode<Connection>(minimalConnection).rushline);
    EXPECT_FALSE(decode<Connection>(with(minimalConnection, "rushline", "null")).rushline);
    EXPECT_FALSE(decode<Connection>(with(minimalConnection, "eap", "null")).eap);
    // An out-of-range port and an empty address list are not the coder's concern.
    EXPECT_EQ(decode<Connection>(with(minimalConnection, "endpoint_port", "70000")).endpoint_port, 70000);

    // The kind separates two sorts of bad number. A text where a number belongs is a type
    // mismatch, while -1 and 4294967296 are numbers that don't fit an unsigned 32-bit member and
    // count as corrupted data. A key missing from a nested object is reported at that object, so
    // the path is rushline and not rushline.max_connections.
    expectRefused<Connection>({
        {"no mtu", without(minimalConnection, "mtu"), Kind::keyNotFound, ""},
        {"mtu as text", with(minimalConnection, "mtu", R"("1420")"), Kind::typeMismatch, "mtu"},
        {"null tunnel_addresses", with(minimalConnection, "tunnel_addresses", "null"), Kind::valueNotFound,
         "tunnel_addresses"},
        {"dns server not a text", with(minimalConnection, "dns_servers", "[1]"), Kind::typeMismatch,
         "dns_servers.Index 0"},
        {"grant without max_connections", without(fullConnection, "rushline.max_connections"), Kind::keyNotFound,
         "rushline"},
        {"grant with negative max_connections", with(fullConnection, "rushline.max_connections", "-1"),
         Kind::dataCorrupted, "rushline.max_connections"},
        {"grant with max_connections past 32 bits", with(fullConnection, "rushline.max_connections", "4294967296"),
         Kind::dataCorrupted, "rushline.max_connections"},
        {"grant with issued_at as text", with(fullConnection, "rushline.issued_at", R"("1772366400")"),
         Kind::typeMismatch, "rushline.issued_at"},
        {"grant with revision as a number", with(fullConnection, "rushline.revision", "7"), Kind::typeMismatch,
         "rushline.revision"},
        {"eap without username", without(fullConnection, "eap.username"), Kind::keyNotFound, "eap"},
        {"eap expiry malformed", with(fullConnection, "eap.expires_at", R"("soon")"), Kind::dataCorrupted,
         "eap.expires_at", "Invalid RFC3339 timestamp"},
        {"selection incomplete", without(fullConnection, "selection.config_generation"), Kind::keyNotFound,
         "selection"},
        {"engine_config incomplete", without(fullConnection, "engine_config.parameters_sha256"), Kind::keyNotFound,
         "engine_config"},
    });
    // Errors inside the nested objects carry the outer key as their path: dropping connection.mtu
    // is reported at connection.
    expectRefused<VPNSession>({
        {"no applied_revision", without(sessionJSON, "applied_revision"), Kind::keyNotFound, ""},
        {"revision as a number", with(sessionJSON, "revision", "7"), Kind::typeMismatch, "revision"},
        {"bad connection", without(sessionJSON, "connection.mtu"), Kind::keyNotFound, "connection"},
        {"return path incomplete", without(sessionJSON, "return_path.exit_region_code"), Kind::keyNotFound, "return_path"},
    });

    // 4294967295 is the largest value that fits 32 bits, one below the refused 4294967296, so the
    // two rows fix the limit from both sides.
    const auto grantMax = decode<RushlineGrant>(with(grant, "max_connections", "4294967295"));
    EXPECT_EQ(grantMax.max_connections, 4294967295u);
    // The lowest 64-bit value must survive reading. The coder sets no lower bound on the time of
    // issue.
    const auto early = decode<RushlineGrant>(with(grant, "issued_at", "-9223372036854775808"));
    EXPECT_EQ(early.issued_at, std::numeric_limits<std::int64_t>::min());
}

// Changes one key at a time and expects inequality, so a member left out of the comparison fails
// under its own name. The two lists cover the 17 keys of the fixture; a new grant member has to be
// added here, or its absence from the comparison goes unnoticed.
TEST(ConnectionRecords, GrantEqualityCoversEveryField) {
    const auto base = decode<RushlineGrant>(grant);
    EXPECT_EQ(base, decode<RushlineGrant>(grant));
    for (const char* key : {"format", "protocol", "environment", "client_engine", "node_engine", "account_id",
                            "device_id", "session_id", "node_id", "node_epoch", "region_code", "endpoint",
                            "server_name", "revision"}) {
        EXPECT_NE(base, decode<RushlineGrant>(with(grant, key, R"("other")"))) << key;
    }
    // Numeric members need a numeric replacement, or decoding would fail before the comparison.
    // The value 2 differs from all three originals, including the connection count of 1.
    for (const char* key : {"issued_at", "expires_at", "max_connections"}) {
        EXPECT_NE(base, decode<RushlineGrant>(with(grant, key, "2"))) << key;
    }
}

TEST(VPNSessionRecords, Acknowledged) {
    struct Case {
        const char* name;
        const char* desired;
        const char* status;
        const char* revision;
        const char* applied;
        bool connection;
        bool expected;
    };
    // Acknowledged means authorized, ready or observed_connected, equal revisions and a connection
    // present. Revisions are compared as texts: 7 and 07 are the same number but give false. The
    // words must match exactly too, so Ready and connected both fail.
    const Case cases[] = {
        {"ready", "authorized", "ready", "7", "7", true, true},
        {"observed connected", "authorized", "observed_connected", "12", "12", true, true},
        {"revisions equal only as numbers", "authorized", "ready", "7", "07", true, false},
        {"revision not applied yet", "authorized", "ready", "8", "7", true, false},
        {"no connection", "authorized", "ready", "7", "7", false, false},
        {"desired state in other case", "Authorized", "ready", "7", "7", true, false},
        {"desired state revoked", "revoked", "ready", "7", "7", true, false},
        {"status pending", "authorized", "pending", "7", "7", true, false},
        {"status in other case", "authorized", "Ready", "7", "7", true, false},
        {"status connected", "authorized", "connected", "7", "7", true, false},
    };
    const auto base = decode<VPNSession>(sessionJSON);
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's changes, above all the dropped connection,
        // from reaching the next.
        VPNSession s = base;
        s.desired_state = c.desired;
        s.status = c.status;
        s.revision = c.revision;
        s.applied_revision = c.applied;
        if (!c.connection) s.connection.reset();
        EXPECT_EQ(s.acknowledged(), c.expected) << c.name;
    }
}

TEST(SessionCreateRecords, EncodesOnlyWhatIsGiven) {
    const Capability capability{"apple-ikev2-eap", "apple-ikev2-eap-v1", {"orvinta-ikev2-eap-v1"}};
    // The .9 must be cut off: the expected text says 12:00:00Z, and rounding would give 12:00:01Z.
    const NodeMeasurement measured{"n1", 12.5, at(1772366400.9)};
    // Without a round-trip time the rtt_ms key is left out of the measurement instead of being
    // written as null.
    const NodeMeasurement unmeasured{"n2", std::nullopt, at(1772366400)};

    struct Case {
        const char* name;
        SessionCreate request;
        std::string expected;
        bool capabilitySet;
    };
    // The trailing constructor arguments are positional: measurements, service id, engine version,
    // exit region. The service capability isn't among them; it appears once a service id is given,
    // and an engine version or exit region alone doesn't bring it in. An empty measurement list is
    // written as [], whereas std::nullopt leaves the key out.
    const Case cases[] = {
        {"protocol only", SessionCreate("d1", "jp-tyo", ClientAuth{"wireguard"}),
         R"({"client_auth":{"protocol":"wireguard"},"device_id":"d1","region_code":"jp-tyo"})", false},
        {"service without exit region",
         SessionCreate("d1", "jp-tyo", ClientAuth{"wireguard"}, std::nullopt, "svc1"),
         R"({"client_auth":{"protocol":"wireguard"},"device_id":"d1","region_code":"jp-tyo",)"
         R"("service_capability":"orvinta-return-path-v1","service_id":"svc1"})",
         true},
        {"engine version and exit region without a service",
         SessionCreate("d1", "jp-tyo", ClientAuth{"wireguard"}, std::nullopt, std::nullopt, "c1", "cn-sha"),
         R"({"client_auth":{"protocol":"wireguard"},"device_id":"d1","region_code":"jp-tyo",)"
         R"("service_client_engine_version":"c1","service_exit_region_code":"cn-sha"})",
         false},
        {"everything",
         SessionCreate("d1", "jp-tyo",
                       ClientAuth{"ikev2", "pub", capability, "-----BEGIN CSR-----", "eap-mschapv2", "ios-on-mac"},
                       std::vector<NodeMeasurement>{measured, unmeasured}, "svc1", "c1", "cn-sha"),
         R"({"client_auth":{"authentication_method":"eap-mschapv2","capability":{"engine":"apple-ikev2-eap",)"
         R"("engine_version":"apple-ikev2-eap-v1","supported_config_versions":["orvinta-ikev2-eap-v1"]},)"
         R"("csr_pem":"-----BEGIN CSR-----","protocol":"ikev2","public_key":"pub","runtime":"ios-on-mac"},)"
         R"("device_id":"d1","node_measurements":[{"node_id":"n1","observed_at":"2026-03-01T12:00:00Z","rtt_ms":12.5},)"
         R"({"node_id":"n2","observed_at":"2026-03-01T12:00:00Z"}],"region_code":"jp-tyo",)"
         R"("service_capability":"orvinta-return-path-v1","service_client_engine_version":"c1",)"
         R"("service_exit_region_code":"cn-sha","service_id":"svc1"})",
         true},
        {"empty measurement list", SessionCreate("d1", "jp-tyo", ClientAuth{"wireguard"}, std::vector<NodeMeasurement>{}),
         R"({"client_auth":{"protocol":"wireguard"},"device_id":"d1","node_measurements":[],"region_code":"jp-tyo"})",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.request), c.expected) << c.name;
        // Reads the derived value from the request itself, so the accessor and the encoded text
        // are held to the same rule.
        EXPECT_EQ(c.request.service_capability().has_value(), c.capabilitySet) << c.name;
    }
}

TEST(SessionCreateRecords, MeasurementRoundTrip) {
    // A fraction of a second is accepted on reading and dropped on writing, so 12:00:00.5Z comes
    // back as 12:00:00Z. For that reason the expected text isn't the input.
    const auto unmeasured = decode<NodeMeasurement>(R"({"node_id":"n2","observed_at":"2026-03-01T12:00:00.5Z"})");
    EXPECT_FALSE(unmeasured.rtt_ms);
    EXPECT_EQ(encode(unmeasured), R"({"node_id":"n2","observed_at":"2026-03-01T12:00:00Z"})");
    // A whole number is accepted for the fractional member: 40 reads as 40.0, while the text "40"
    // is refused below.
    EXPECT_EQ(decode<NodeMeasurement>(R"({"node_id":"n","observed_at":"2026-03-01T12:00:00Z","rtt_ms":40})").rtt_ms,
              40.0);
    expectRefused<NodeMeasurement>({
        {"rtt as text", R"({"node_id":"n","observed_at":"2026-03-01T12:00:00Z","rtt_ms":"40"})", Kind::typeMismatch,
         "rtt_ms"},
        {"no observed_at", R"({"node_id":"n"})", Kind::keyNotFound, ""},
    });
}

TEST(VPNProtocolValues, RawValuesTitlesAndDecoding) {
    // The title of the automatic choice is translated text, so the language is pinned until the
    // test ends.
    const fixture::SourceLanguage sourceLanguage;
    struct Case {
        VPNProtocol protocol;
        const char* raw;
        const char* title;
    };
    // Row order matters: the loop compares row i with element i of allCases(), so a protocol that
    // is moved or added there needs the same change here.
    const Case cases[] = {
        {VPNProtocol::auto_, "auto", "自动 · 优先 Hushveil"},
        {VPNProtocol::orvinta_hush, "orvinta_hush", "Hushveil"},
        {VPNProtocol::orvinta_rushline, "orvinta_rushline", "Rushline"},
        {VPNProtocol::wireguard, "wireguard", "WireGuard"},
        {VPNProtocol::openvpn, "openvpn", "OpenVPN"},
        {VPNProtocol::ikev2, "ikev2", "IKEv2"},
    };
    const auto all = vpnprotocols::allCases();
    // Must stop the test on a mismatch, since the loop runs to all.size() and a longer list would
    // index past the end of the table.
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(all[i], c.protocol) << c.raw;
        EXPECT_EQ(rawValue(c.protocol), c.raw);
        EXPECT_EQ(vpnprotocols::id(c.protocol), c.raw);
        EXPECT_EQ(vpnprotocols::title(c.protocol), c.title);
        // Going from text to value and back through each function shows that the mapping is the
        // same in both directions; the JSON form is the raw text in quotes.
        EXPECT_EQ(vpnprotocols::fromRawValue(c.raw), c.protocol);
        EXPECT_EQ(encode(c.protocol), std::string("\"") + c.raw + "\"");
        EXPECT_EQ(decode<VPNProtocol>(std::string("\"") + c.raw + "\""), c.protocol);
    }
    // Near misses: wrong case, an empty text, a trailing space and a word taken from a title.
    // Matching is exact, with no trimming or case folding.
    for (const char* raw : {"OpenVPN", "Auto", "", "ikev2 ", "hushveil"}) {
        EXPECT_FALSE(vpnprotocols::fromRawValue(raw)) << raw;
    }

    // An unknown word is a text of the right type with a bad value, so the data counts as
    // corrupted. The number 3 below has the wrong type, and its path gives its place in the list.
    auto error = decodeError<VPNProtocol>(R"("OpenVPN")");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::dataCorrupted);
    error = decodeError<std::vector<VPNProtocol>>(R"(["wireguard",3])");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::typeMismatch);
    EXPECT_EQ(error->pathText(), "Index 1");
}

TEST(EmptyBodyRecord, WritesEmptyObjectReadsAnyDocument) {
    EXPECT_EQ(encode(EmptyBody{}), "{}");
    // The content of the reply is ignored, even when it is a list, a null or a bare number, so a
    // body that isn't an object doesn't cause a failure.
    for (const char* body : {"{}", "[]", R"({"a":[1,{"b":null}],"c":"x"})", "null", "3", R"("text")"}) {
        EXPECT_NO_THROW(decode<EmptyBody>(body)) << body;
    }
    // The text must still parse as JSON; ignoring the content doesn't extend to broken syntax.
    const auto error = decodeError<EmptyBody>("not json");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::dataCorrupted);
}

TEST(AppleClientRuntimeValues, HeaderValue) {
    // The native runtime yields no value at all, not an empty text, so a caller can tell that
    // there is nothing to send.
    EXPECT_EQ(appleclientruntimes::headerValue(AppleClientRuntime::native), std::nullopt);
    EXPECT_EQ(appleclientruntimes::headerValue(AppleClientRuntime::iosOnMac), "ios-on-mac");
}
