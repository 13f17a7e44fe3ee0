/*
 * Runs ConnectionValidation on fixture sessions that pass on a fitting runtime, alters them row by
 * row and compares the resulting problem code. The table tests hand their rows to run, which
 * builds a new session per row, applies the change and calls validate at the fixture time now.
 * validateDNS and hushParameters are also called directly with text input. The code matters as
 * much as the refusal: lease_expired stands for lease, status, acknowledgement and protocol
 * mismatch, protocol_incompatible for the hush transport, engine selection and configuration
 * identity, and config_unsupported for the remaining refusals here.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "support/TunnelFixtures.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using orvinta::testing::problemCode;
using Runtime = AppleClientRuntime;

namespace {

// One table row: a starting session, an alteration and the code that must result. A row that
// breaks two rules does not show which one refused it, so some changes below adjust further fields
// to keep the others satisfied.
struct Case {
    std::string name;
    // A factory instead of a value, so each row starts from a new session and no change leaks into
    // the next row.
    std::function<VPNSession()> session;
    // Receives the session and the connection held inside it, so edits through either reference
    // reach validate.
    std::function<void(VPNSession&, Connection&)> change;
    std::string expected;  // "<none>" when it passes
    // Rows that leave this out run as native; EAP rows have to name iosOnMac to get past the
    // runtime check.
    Runtime runtime = Runtime::native;
};

// The trace puts the row's name next to a failed expectation. ASSERT_TRUE returns from this
// function, so a row that should pass but yields no result also skips the rows after it.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VPNSession session = c.session();
        // The fixture has to carry a connection, because it is dereferenced here.
        c.change(session, *session.connection);
        std::optional<Connection> result;
        EXPECT_EQ(problemCode([&] { result = ConnectionValidation::validate(session, now, c.runtime); }), c.expected);
        if (c.expected == "<none>") {
            ASSERT_TRUE(result);
            // validate must hand back the connection as it was given, with no field normalised or
            // filled in.
            EXPECT_EQ(*result, *session.connection);
        }
    }
}

// Builds the host for the length limit. With "e" and a two-byte combining accent as the unit, 253
// repeats make 759 bytes and 506 code points, yet the host passes: the limit of 253 counts
// characters as a reader sees them.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Holds the function, not a session made by it, so that run can call it anew for each row.
const auto wg = wireguardSession;

}  // namespace

// The refusals in the tables below carry meaning because the unchanged fixtures pass here.
TEST(ConnectionValidation, EveryProtocolFixturePasses) {
    for (const auto& make : {wireguardSession, hushSession, openvpnSession, ikev2CertificateSession, rushlineSession}) {
        const VPNSession session = make();
        EXPECT_EQ(problemCode([&] { (void)ConnectionValidation::validate(session, now, Runtime::native); }), "<none>")
            << session.protocol;
    }
    // Checked apart from the loop because the EAP fixture passes on iosOnMac and is refused on
    // native.
    const VPNSession eap = ikev2EAPSession();
    EXPECT_EQ(problemCode([&] { (void)ConnectionValidation::validate(eap, now, Runtime::iosOnMac); }), "<none>");
}

TEST(ConnectionValidation, LeaseAndCommonParameters) {
    // Limits are tried from both sides: MTU 575 and 9001 fail while 576 and 9000 pass, and port
    // 65536 fails while 65535 passes. A lease must end after now and may end together with the
    // entitlement, but not one second later. Literals such as "node\xC2\xA0" "1" are split because
    // a hex escape swallows the hex digits that follow it, so the 1 would otherwise become part of
    // the escape.
    run({
        {"not acknowledged", wg, [](VPNSession& s, Connection&) { s.applied_revision = "6"; }, "lease_expired"},
        {"status closed", wg, [](VPNSession& s, Connection&) { s.status = "closed"; }, "lease_expired"},
        {"observed connected", wg, [](VPNSession& s, Connection&) { s.status = "observed_connected"; }, "<none>"},
        {"lease ends now", wg, [](VPNSession& s, Connection&) { s.lease_expires_at = now; }, "lease_expired"},
        {"lease ends at entitlement end", wg,
         [](VPNSession& s, Connection&) { s.lease_expires_at = s.entitlement_expires_at; }, "<none>"},
        {"lease after entitlement", wg,
         [](VPNSession& s, Connection&) { s.lease_expires_at = s.entitlement_expires_at.addingSeconds(1); },
         "lease_expired"},
        {"protocol differs", wg, [](VPNSession&, Connection& c) { c.protocol = "openvpn"; }, "lease_expired"},
        {"unknown protocol", wg,
         [](VPNSession& s, Connection& c) {
             // Both sides change together. If only one did, the row would end in lease_expired
             // like the mismatch row above and say nothing about unknown protocols.
             s.protocol = "auto";
             c.protocol = "auto";
         },
         "config_unsupported"},
        {"host 253 characters", wg, [](VPNSession&, Connection& c) { c.endpoint_host = std::string(253, 'a'); },
         "<none>"},
        {"host 254 characters", wg, [](VPNSession&, Connection& c) { c.endpoint_host = std::string(254, 'a'); },
         "config_unsupported"},
        {"host of 253 clusters in 506 bytes", wg,
         [](VPNSession&, Connection& c) { c.endpoint_host = repeated("e\xCC\x81", 253); }, "<none>"},
        {"empty host", wg, [](VPNSession&, Connection& c) { c.endpoint_host = ""; }, "config_unsupported"},
        {"host with tab", wg, [](VPNSession&, Connection& c) { c.endpoint_host = "node\t1"; }, "config_unsupported"},
        {"host with no-break space", wg, [](VPNSession&, Connection& c) { c.endpoint_host = "node\xC2\xA0" "1"; },
         "config_unsupported"},
        {"host with line separator", wg, [](VPNSession&, Connection& c) { c.endpoint_host = "a\xE2\x80\xA8" "b"; },
         "config_unsupported"},
        {"port 0", wg, [](VPNSession&, Connection& c) { c.endpoint_port = 0; }, "config_unsupported"},
        {"port 65536", wg, [](VPNSession&, Connection& c) { c.endpoint_port = 65536; }, "config_unsupported"},
        {"port 65535", wg, [](VPNSession&, Connection& c) { c.endpoint_port = 65535; }, "<none>"},
        {"mtu 575", wg, [](VPNSession&, Connection& c) { c.mtu = 575; }, "config_unsupported"},
        {"mtu 576", wg, [](VPNSession&, Connection& c) { c.mtu = 576; }, "<none>"},
        {"mtu 9000", wg, [](VPNSession&, Connection& c) { c.mtu = 9000; }, "<none>"},
        {"mtu 9001", wg, [](VPNSession&, Connection& c) { c.mtu = 9001; }, "config_unsupported"},
        {"no tunnel address", wg, [](VPNSession&, Connection& c) { c.tunnel_addresses.clear(); },
         "config_unsupported"},
        {"no allowed ip", wg, [](VPNSession&, Connection& c) { c.allowed_ips.clear(); }, "config_unsupported"},
        {"no dns", wg, [](VPNSession&, Connection& c) { c.dns_servers.clear(); }, "config_unsupported"},
        {"bad tunnel address", wg, [](VPNSession&, Connection& c) { c.tunnel_addresses.push_back("10.8.0.3"); },
         "config_unsupported"},
        {"bad route", wg, [](VPNSession&, Connection& c) { c.allowed_ips.push_back("0.0.0.0/33"); },
         "config_unsupported"},
        {"grant on another protocol", wg,
         [](VPNSession&, Connection& c) { c.rushline = rushlineSession().connection->rushline; },
         "config_unsupported"},
        {"server trust on wireguard", wg, [](VPNSession&, Connection& c) { c.server_trust = "system"; },
         "config_unsupported"},
        {"unknown authentication", wg, [](VPNSession&, Connection& c) { c.authentication_method = "psk"; },
         "config_unsupported"},
        {"eap without method", wg,
         [](VPNSession&, Connection& c) { c.eap = IKEv2EAPMetadata{"x", now.addingSeconds(60)}; },
         "config_unsupported"},
    });
}

TEST(ConnectionValidation, DNSPlacement) {
    // Returns the problem code as text, not a truth value. Servers come first and routes second.
    const auto ok = [](std::vector<std::string> servers, std::vector<std::string> routes) {
        return problemCode([&] { ConnectionValidation::validateDNS(servers, routes); });
    };
    EXPECT_EQ(ok({"10.0.0.53"}, {"10.0.0.0/8"}), "<none>");
    // Each server needs a route of its own family: the IPv6 address is covered by the second
    // route, not the first.
    EXPECT_EQ(ok({"2001:db8::53"}, {"10.0.0.0/8", "2001:db8::/32"}), "<none>");
    EXPECT_EQ(ok({"1.1.1.1", "8.8.8.8", "9.9.9.9", "10.0.0.1"}, {"0.0.0.0/0"}), "<none>");
    for (const char* reserved : {"127.0.0.1", "::1", "fe80::1", "0.0.0.0", "169.254.1.1", "224.0.0.251", "ff02::1",
                                 "::", "::ffff:10.0.0.1"}) {
        EXPECT_EQ(ok({reserved}, {"0.0.0.0/0", "::/0"}), "config_unsupported") << reserved;
    }
    EXPECT_EQ(ok({"8.8.8.8"}, {"10.0.0.0/8"}), "config_unsupported");
    // Five distinct, routed servers, so the count is the only difference from the passing list of
    // four.
    EXPECT_EQ(ok({"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"}, {"0.0.0.0/0"}), "config_unsupported");
    EXPECT_EQ(ok({"1.1.1.1", "1.1.1.1"}, {"0.0.0.0/0"}), "config_unsupported");
    EXPECT_EQ(ok({}, {"0.0.0.0/0"}), "config_unsupported");
    EXPECT_EQ(ok({"1.1.1.1"}, {}), "config_unsupported");
    // A server is a bare address; the prefix form belongs to routes.
    EXPECT_EQ(ok({"1.1.1.1/32"}, {"0.0.0.0/0"}), "config_unsupported");
    EXPECT_EQ(ok({"dns.example"}, {"0.0.0.0/0"}), "config_unsupported");
    // The first route already covers the server, yet the unreadable second one still refuses the
    // whole input.
    EXPECT_EQ(ok({"1.1.1.1"}, {"0.0.0.0/0", "bad"}), "config_unsupported");
}

TEST(ConnectionValidation, KeyBranch) {
    const auto hush = hushSession;
    // The 33-byte key is filled with ones, so its length is at fault, while the zero key has the
    // right length and fails for its content. In the hush rows, a broken key or digest gives
    // config_unsupported, but a selection or engine configuration that does not fit gives
    // protocol_incompatible.
    run({
        {"wireguard zero key", wg,
         [](VPNSession&, Connection& c) { c.server_public_key = base64::encode(Bytes(32, 0)); }, "config_unsupported"},
        {"wireguard 33-byte key", wg,
         [](VPNSession&, Connection& c) { c.server_public_key = base64::encode(Bytes(33, 1)); }, "config_unsupported"},
        {"wireguard key with line break", wg,
         [](VPNSession&, Connection& c) { c.server_public_key = c.server_public_key->insert(4, "\n"); },
         "config_unsupported"},
        {"wireguard without key", wg, [](VPNSession&, Connection& c) { c.server_public_key.reset(); },
         "config_unsupported"},
        {"wireguard with transport", wg, [](VPNSession&, Connection& c) { c.transport = "udp"; },
         "config_unsupported"},
        {"wireguard with selection", wg, [](VPNSession&, Connection& c) { c.selection = hushSession().connection->selection; },
         "config_unsupported"},
        {"hush without selection", hush, [](VPNSession&, Connection& c) { c.selection.reset(); },
         "protocol_incompatible"},
        {"hush over tcp", hush, [](VPNSession&, Connection& c) { c.transport = "tcp"; }, "protocol_incompatible"},
        {"hush other engine", hush, [](VPNSession&, Connection& c) { c.selection->engine = "wireguard"; },
         "protocol_incompatible"},
        {"hush other engine label", hush,
         [](VPNSession&, Connection& c) { c.selection->node_engine_version = "amneziawg-3.0.2"; },
         "protocol_incompatible"},
        {"hush other config version", hush,
         [](VPNSession&, Connection& c) { c.engine_config->config_version = "orvinta-awg-v2"; },
         "protocol_incompatible"},
        {"hush generations differ", hush, [](VPNSession&, Connection& c) { c.selection->config_generation = "43"; },
         "protocol_incompatible"},
        {"hush config id no uuid", hush, [](VPNSession&, Connection& c) { c.engine_config->config_id = "cfg-1"; },
         "protocol_incompatible"},
        {"hush generation 0", hush,
         [](VPNSession&, Connection& c) {
             // Both generations move together, so they still agree and the value 0 itself is
             // refused. A mere difference has its own row above.
             c.engine_config->config_generation = "0";
             c.selection->config_generation = "0";
         },
         "protocol_incompatible"},
        {"hush generation not a number", hush,
         [](VPNSession&, Connection& c) {
             // Again changed on both sides, so that the refusal comes from the text not being a
             // number.
             c.engine_config->config_generation = "4x";
             c.selection->config_generation = "4x";
         },
         "protocol_incompatible"},
        {"hush wrong digest", hush,
         [](VPNSession&, Connection& c) { c.engine_config->parameters_sha256 = std::string(64, '0'); },
         "config_unsupported"},
        {"hush zero key", hush,
         [](VPNSession&, Connection& c) { c.server_public_key = base64::encode(Bytes(32, 0)); }, "config_unsupported"},
    });
}

// A parameter set is text of key=value lines, checked for its form, for the range of each value
// and for relations between values.
TEST(ConnectionValidation, HushParameterSets) {
    // The digest is computed from the very text under test, so it matches in each row and a
    // refusal comes from the content.
    const auto check = [](const std::string& text) {
        return problemCode([&] { ConnectionValidation::hushParameters(text, sha256Hex(text)); });
    };
    const std::string good = hushParameterText();
    EXPECT_EQ(check(good), "<none>");
    // Edits the first match only, and from must occur in the fixture text: otherwise find gives
    // npos and replace throws std::out_of_range. A change to hushParameterText can therefore break
    // rows here.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Row {
        std::string name;
        std::string text;
        const char* expected;
    };
    // One trailing line feed may be present or absent, two are refused. The NUL row passes an
    // explicit length of 5, since a plain literal would end before the NUL. 18446744073709551616
    // is 2^64, one above the 64-bit range. With s1=20 and s2=76, 20 + 148 and 76 + 92 both give
    // 168, a forbidden match. The h values run from 5 to 2^32-1 and must differ from each other.
    // Renaming s4 to s3 repeats one key and also leaves s4 missing.
    const Row rows[] = {
        {"without trailing line feed", good.substr(0, good.size() - 1), "<none>"},
        {"two trailing line feeds", good + "\n", "config_unsupported"},
        {"carriage returns", replaced("\njmin", "\r\njmin"), "config_unsupported"},
        {"NUL", replaced("jc=4", std::string("jc=4\0", 5)), "config_unsupported"},
        {"empty", "", "config_unsupported"},
        {"missing key", replaced("s4=0\n", ""), "config_unsupported"},
        {"repeated key", replaced("s4=0", "s3=0"), "config_unsupported"},
        {"unknown key", replaced("s4=0", "s5=0"), "config_unsupported"},
        {"upper-case key", replaced("jc=4", "Jc=4"), "config_unsupported"},
        {"blanks around =", replaced("jc=4", "jc = 4"), "config_unsupported"},
        {"two =", replaced("jc=4", "jc=4=4"), "config_unsupported"},
        {"no =", replaced("jc=4", "jc4"), "config_unsupported"},
        {"empty value", replaced("s3=0", "s3="), "config_unsupported"},
        {"signed value", replaced("jmin=40", "jmin=+5"), "config_unsupported"},
        {"leading zeros", replaced("jmin=40", "jmin=0040"), "<none>"},
        {"value over 64 bits", replaced("s3=0", "s3=18446744073709551616"), "config_unsupported"},
        {"jc 0", replaced("jc=4", "jc=0"), "config_unsupported"},
        {"jc 12", replaced("jc=4", "jc=12"), "<none>"},
        {"jc 13", replaced("jc=4", "jc=13"), "config_unsupported"},
        {"jmin 0", replaced("jmin=40", "jmin=0"), "config_unsupported"},
        {"jmax below jmin", replaced("jmax=70", "jmax=39"), "config_unsupported"},
        {"jmax equals jmin", replaced("jmax=70", "jmax=40"), "<none>"},
        {"jmax 1281", replaced("jmax=70", "jmax=1281"), "config_unsupported"},
        {"s4 129", replaced("s4=0", "s4=129"), "config_unsupported"},
        {"s1 + 148 equals s2 + 92", replaced("s1=10\ns2=20", "s1=20\ns2=76"), "config_unsupported"},
        {"h1 4", replaced("h1=1234567", "h1=4"), "config_unsupported"},
        {"h1 5", replaced("h1=1234567", "h1=5"), "<none>"},
        {"h4 2^32", replaced("h4=4234567", "h4=4294967296"), "config_unsupported"},
        {"h4 2^32-1", replaced("h4=4234567", "h4=4294967295"), "<none>"},
        {"h1 equals h3", replaced("h1=1234567", "h1=3234567"), "config_unsupported"},
        {"over 65536 bytes", good + std::string(65536, '#'), "config_unsupported"},
    };
    for (const auto& row : rows) EXPECT_EQ(check(row.text), row.expected) << row.name;

    // The upper-case digest names the same hash, but the comparison is by exact text and expects
    // lower case.
    EXPECT_EQ(problemCode([&] {
                  std::string upper = sha256Hex(good);
                  // The cast to unsigned char is needed because std::toupper is undefined for
                  // negative char values.
                  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  ConnectionValidation::hushParameters(good, upper);
              }),
              "config_unsupported");
}

TEST(ConnectionValidation, CertificateBranch) {
    const auto ovpn = openvpnSession;
    const auto ike = ikev2CertificateSession;
    // The iOS runtime row changes nothing, so the runtime alone turns a passing IKEv2 certificate
    // session into a refused one. server_trust may be absent for IKEv2 but must not be set for
    // OpenVPN. A client certificate has to expire after now and no later than the entitlement,
    // whose exact end still passes.
    run({
        {"openvpn over tcp", ovpn, [](VPNSession&, Connection& c) { c.transport = "tcp"; }, "<none>"},
        {"openvpn without transport", ovpn, [](VPNSession&, Connection& c) { c.transport.reset(); },
         "config_unsupported"},
        {"openvpn over quic", ovpn, [](VPNSession&, Connection& c) { c.transport = "quic"; }, "config_unsupported"},
        {"openvpn with server trust", ovpn, [](VPNSession&, Connection& c) { c.server_trust = "system"; },
         "config_unsupported"},
        {"ikev2 over tcp", ike, [](VPNSession&, Connection& c) { c.transport = "tcp"; }, "config_unsupported"},
        {"ikev2 with other trust", ike, [](VPNSession&, Connection& c) { c.server_trust = "pinned"; },
         "config_unsupported"},
        {"ikev2 without trust", ike, [](VPNSession&, Connection& c) { c.server_trust.reset(); }, "<none>"},
        {"ikev2 certificate on iOS runtime", ike, [](VPNSession&, Connection&) {}, "config_unsupported",
         Runtime::iosOnMac},
        {"no CA", ovpn, [](VPNSession&, Connection& c) { c.ca_certificate_pem.reset(); }, "config_unsupported"},
        {"no client certificate", ovpn, [](VPNSession&, Connection& c) { c.client_certificate_pem.reset(); },
         "config_unsupported"},
        {"server name missing", ovpn, [](VPNSession&, Connection& c) { c.server_name.reset(); },
         "config_unsupported"},
        {"server name with quote", ovpn, [](VPNSession&, Connection& c) { c.server_name = "a\"b"; },
         "config_unsupported"},
        {"server name with backslash", ovpn, [](VPNSession&, Connection& c) { c.server_name = "a\\b"; },
         "config_unsupported"},
        {"server name with blank", ovpn, [](VPNSession&, Connection& c) { c.server_name = "a b"; },
         "config_unsupported"},
        {"upper-case session id", ovpn,
         [](VPNSession& s, Connection&) {
             // local_id is left as the fixture wrote it, so this row passes only if the match
             // between session id and local_id ignores case.
             for (char& ch : s.id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         },
         "<none>"},
        {"local id of another session", ovpn,
         [](VPNSession&, Connection& c) { c.local_id = "ov-00000000-0000-4000-8000-000000000000.vpn.invalid"; },
         "config_unsupported"},
        {"certificate expires now", ovpn, [](VPNSession&, Connection& c) { c.certificate_expires_at = now; },
         "config_unsupported"},
        {"certificate outlives entitlement", ovpn,
         [](VPNSession& s, Connection& c) { c.certificate_expires_at = s.entitlement_expires_at.addingSeconds(1); },
         "config_unsupported"},
        {"certificate ends with entitlement", ovpn,
         [](VPNSession& s, Connection& c) { c.certificate_expires_at = s.entitlement_expires_at; }, "<none>"},
        {"with selection", ovpn, [](VPNSession&, Connection& c) { c.selection = hushSession().connection->selection; },
         "config_unsupported"},
        {"CA not a certificate", ovpn,
         [](VPNSession&, Connection& c) {
             // A proper frame around valid Base64: AAAA decodes to three zero bytes, which are no
             // certificate.
             c.ca_certificate_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
         },
         "config_unsupported"},
        {"client certificate of another label", ovpn,
         [](VPNSession&, Connection& c) {
             std::string pem = *c.client_certificate_pem;
             // 17 is the length of "BEGIN CERTIFICATE". Only the opening label changes, so it also
             // disagrees with the END line.
             pem.replace(pem.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CRL");
             c.client_certificate_pem = pem;
         },
         "config_unsupported"},
    });
}

TEST(ConnectionValidation, EAPBranch) {
    const auto eap = ikev2EAPSession;
    const auto ios = Runtime::iosOnMac;
    // Apart from the first, the rows name ios. On native the unchanged fixture is already refused
    // with config_unsupported, so a row without ios would seem to succeed whatever its change did.
    run({
        {"eap on native runtime", eap, [](VPNSession&, Connection&) {}, "config_unsupported"},
        {"eap name of prod", eap,
         [](VPNSession& s, Connection& c) {
             // The user name is built from environment and session id, and local_id has to equal
             // it. Both are set, so the row tests the environment part alone.
             c.eap->username = "ov-eap-prod-" + s.id + ".vpn.invalid";
             c.local_id = c.eap->username;
         },
         "<none>", ios},
        {"eap name of another environment", eap,
         [](VPNSession& s, Connection& c) {
             // Same shape as the prod row, with local_id following again, so the unknown
             // environment is what gets refused.
             c.eap->username = "ov-eap-staging-" + s.id + ".vpn.invalid";
             c.local_id = c.eap->username;
         },
         "config_unsupported", ios},
        {"local id differs from user name", eap, [](VPNSession&, Connection& c) { c.local_id = "someone"; },
         "config_unsupported", ios},
        {"no server trust", eap, [](VPNSession&, Connection& c) { c.server_trust.reset(); }, "config_unsupported",
         ios},
        {"no eap", eap, [](VPNSession&, Connection& c) { c.eap.reset(); }, "config_unsupported", ios},
        {"port 500", eap, [](VPNSession&, Connection& c) { c.endpoint_port = 500; }, "<none>", ios},
        {"port 4501", eap, [](VPNSession&, Connection& c) { c.endpoint_port = 4501; }, "config_unsupported", ios},
        {"tcp", eap, [](VPNSession&, Connection& c) { c.transport = "tcp"; }, "config_unsupported", ios},
        {"with client certificate", eap, [](VPNSession&, Connection& c) { c.client_certificate_pem = "x"; },
         "config_unsupported", ios},
        {"with server key", eap,
         [](VPNSession&, Connection& c) { c.server_public_key = base64::encode(Bytes(32, 1)); },
         "config_unsupported", ios},
        {"credential expires now", eap, [](VPNSession&, Connection& c) { c.eap->expires_at = now; },
         "config_unsupported", ios},
        {"credential before lease end", eap,
         [](VPNSession& s, Connection& c) { c.eap->expires_at = s.lease_expires_at.addingSeconds(-1); },
         "config_unsupported", ios},
        {"credential at lease end", eap,
         [](VPNSession& s, Connection& c) { c.eap->expires_at = s.lease_expires_at; }, "<none>", ios},
        {"credential 3601 s ahead", eap,
         [](VPNSession& s, Connection& c) {
             // The lease is cut to 60 seconds so that the credential still outlives it. What is
             // left to refuse is a lifetime one second over an hour.
             s.lease_expires_at = now.addingSeconds(60);
             c.eap->expires_at = now.addingSeconds(3601);
         },
         "config_unsupported", ios},
        {"session id no uuid", eap,
         [](VPNSession& s, Connection& c) {
             // User name and local_id follow the new id, which keeps them consistent and leaves
             // the id's form as the fault.
             s.id = "session-1";
             c.eap->username = "ov-eap-dev-session-1.vpn.invalid";
             c.local_id = c.eap->username;
         },
         "config_unsupported", ios},
        {"eap on openvpn", eap,
         [](VPNSession& s, Connection& c) {
             // The protocol changes on both sides to avoid lease_expired, and server_trust is
             // cleared because OpenVPN refuses it by itself.
             s.protocol = "openvpn";
             c.protocol = "openvpn";
             c.server_trust.reset();
         },
         "config_unsupported", ios},
    });
}
