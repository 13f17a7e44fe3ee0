/*
 * Checks the rules for a Rushline connection in three layers. The grant inside the connection is
 * compared with the session, the connection and the server time; signed credentials are then
 * compared with that grant and turned into the engine's start text; last, a provider record hands
 * out that text only for the session it names. The tables start from valid fixtures and spoil them
 * row by row, and the problem code tells the layers apart: config_unsupported for the grant,
 * credential_scope_invalid for the credentials, credential_refresh_required for the record.
 */
#include <gtest/gtest.h>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/RushlineCredentials.hpp"
#include "OrvintaCore/Tunnel/RushlineGrant.hpp"
#include "support/TunnelFixtures.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using orvinta::testing::problemCode;

namespace {

using Change = std::function<void(VPNSession&, Connection&, RushlineGrant&)>;

// Builds a fresh session for each call, so rows cannot affect each other. The change gets the
// session plus references into its connection and grant. Resetting c.rushline ends the life of the
// object behind the grant reference, so a change that does so must not use that reference
// afterwards.
std::string validated(const Change& change, Date serverTime = now) {
    VPNSession session = rushlineSession();
    change(session, *session.connection, *session.connection->rushline);
    return problemCode([&] { RushlineGrant::validate(session, serverTime); });
}

const auto seconds = [](Date date) { return static_cast<std::int64_t>(date.epochSeconds()); };

}  // namespace

TEST(RushlineGrant, ChecksTheGrantAgainstSessionAndConnection) {
    const std::int64_t t = seconds(now);
    struct Row {
        const char* name;
        Change change;
        const char* expected;
    };
    // Where both sides are changed alike, as for revisions "007", "+7" and "0", equality holds and
    // the refusal must come from the revision's own form. The CA rows pad with line feeds to hit a
    // size exactly: 12,000 bytes pass and 12,001 fail. The padding count is unsigned, so the
    // fixture's certificate must be shorter than 12,000 bytes.
    const Row rows[] = {
        {"fixture", [](auto&, auto&, auto&) {}, "<none>"},
        {"no grant", [](auto&, Connection& c, auto&) { c.rushline.reset(); }, "config_unsupported"},
        {"other format", [](auto&, auto&, RushlineGrant& g) { g.format = "orvinta-hy2-v2"; }, "config_unsupported"},
        {"other protocol", [](auto&, auto&, RushlineGrant& g) { g.protocol = "wireguard"; }, "config_unsupported"},
        {"environment dev", [](auto&, auto&, RushlineGrant& g) { g.environment = "dev"; }, "<none>"},
        {"environment local", [](auto&, auto&, RushlineGrant& g) { g.environment = "local"; }, "config_unsupported"},
        {"other client engine", [](auto&, auto&, RushlineGrant& g) { g.client_engine += "x"; }, "config_unsupported"},
        {"other node engine", [](auto&, auto&, RushlineGrant& g) { g.node_engine = "hysteria-v2"; },
         "config_unsupported"},
        {"other session", [](auto&, auto&, RushlineGrant& g) { g.session_id = "5e55a0b1-0000-4000-8000-0000000000ab"; },
         "config_unsupported"},
        {"session id in other case", [](auto&, auto&, RushlineGrant& g) { g.session_id = "5E55A0B1-0000-4000-8000-0000000000AA"; },
         "config_unsupported"},
        {"other device", [](auto&, auto&, RushlineGrant& g) { g.device_id = "d0000000-0000-4000-8000-000000000009"; },
         "config_unsupported"},
        {"other node", [](VPNSession& s, auto&, auto&) { s.node_id = "c0000000-0000-4000-8000-000000000009"; },
         "config_unsupported"},
        {"other revision", [](auto&, auto&, RushlineGrant& g) { g.revision = "8"; }, "config_unsupported"},
        {"revision 007 on both sides",
         [](VPNSession& s, auto&, RushlineGrant& g) { s.revision = s.applied_revision = g.revision = "007"; },
         "config_unsupported"},
        {"revision +7 on both sides",
         [](VPNSession& s, auto&, RushlineGrant& g) { s.revision = s.applied_revision = g.revision = "+7"; },
         "config_unsupported"},
        {"revision 0 on both sides",
         [](VPNSession& s, auto&, RushlineGrant& g) { s.revision = s.applied_revision = g.revision = "0"; },
         "config_unsupported"},
        {"max connections 2", [](auto&, auto&, RushlineGrant& g) { g.max_connections = 2; }, "config_unsupported"},
        {"node epoch no uuid", [](auto&, auto&, RushlineGrant& g) { g.node_epoch = "epoch-1"; }, "config_unsupported"},
        {"account no uuid", [](auto&, auto&, RushlineGrant& g) { g.account_id = "user-1"; }, "config_unsupported"},
        {"issued now + 5",
         [t](auto&, auto&, RushlineGrant& g) {
             // An issue time may lie at most 5 s ahead of the server. The expiry is set too,
             // giving a lifetime of 200 - 5 = 195 s, so the lifetime cannot decide this row or the
             // next.
             g.issued_at = t + 5;
             g.expires_at = t + 200;
         },
         "<none>"},
        {"issued now + 6",
         [t](auto&, auto&, RushlineGrant& g) {
             g.issued_at = t + 6;
             g.expires_at = t + 200;
         },
         "config_unsupported"},
        {"expires now", [t](auto&, auto&, RushlineGrant& g) { g.expires_at = t; }, "config_unsupported"},
        {"lifetime 600",
         [t](auto&, auto&, RushlineGrant& g) {
             // The lifetime runs from issue to expiry, not from now: 100 + 500 = 600 s is the
             // longest accepted, and 101 + 500 = 601 s in the next row is refused.
             g.issued_at = t - 100;
             g.expires_at = t + 500;
         },
         "<none>"},
        {"lifetime 601",
         [t](auto&, auto&, RushlineGrant& g) {
             // The row after this one takes the smallest 64-bit issue time, where expires_at -
             // issued_at does not fit in 64 bits. A difference that wrapped to a negative number
             // would slip under the upper bound.
             g.issued_at = t - 101;
             g.expires_at = t + 500;
         },
         "config_unsupported"},
        {"issued long ago",
         [t](auto&, auto&, RushlineGrant& g) { g.issued_at = std::numeric_limits<std::int64_t>::min(); (void)t; },
         "config_unsupported"},
        {"expires at lease end",
         [](VPNSession& s, auto&, RushlineGrant& g) { s.lease_expires_at = Date::fromEpochSeconds(double(g.expires_at)); },
         "<none>"},
        {"expires a second after lease end",
         [](VPNSession& s, auto&, RushlineGrant& g) {
             // A grant may end together with the lease, as in the row before, but not outlive it
             // by even one second.
             s.lease_expires_at = Date::fromEpochSeconds(double(g.expires_at - 1));
         },
         "config_unsupported"},
        {"endpoint differs", [](auto&, auto&, RushlineGrant& g) { g.endpoint = "203.0.113.9:8443"; },
         "config_unsupported"},
        {"server name differs", [](auto&, auto&, RushlineGrant& g) { g.server_name = "node-2.rush.example"; },
         "config_unsupported"},
        {"server name absent", [](auto&, Connection& c, auto&) { c.server_name.reset(); }, "config_unsupported"},
        {"host name endpoint",
         [](auto&, Connection& c, RushlineGrant& g) {
             // The host is renamed on both sides, so a differing host does not explain the
             // refusal: a host name itself is not accepted here.
             c.endpoint_host = "node.example";
             g.endpoint = "node.example:443";
         },
         "config_unsupported"},
        {"mtu 1420", [](auto&, Connection& c, auto&) { c.mtu = 1420; }, "config_unsupported"},
        {"tcp", [](auto&, Connection& c, auto&) { c.transport = "tcp"; }, "config_unsupported"},
        {"allowed ips with ::/0", [](auto&, Connection& c, auto&) { c.allowed_ips = {"0.0.0.0/0", "::/0"}; },
         "config_unsupported"},
        {"two tunnel addresses", [](auto&, Connection& c, auto&) { c.tunnel_addresses = {"10.8.0.2/32", "10.8.0.3/32"}; },
         "config_unsupported"},
        {"tunnel address /24", [](auto&, Connection& c, auto&) { c.tunnel_addresses = {"10.8.0.2/24"}; },
         "config_unsupported"},
        {"ipv6 dns",
         [](auto&, Connection& c, auto&) {
             c.dns_servers = {"2001:db8::53"};
             c.allowed_ips = {"0.0.0.0/0"};
         },
         "config_unsupported"},
        {"CA of 99 bytes", [](auto&, Connection& c, auto&) { c.ca_certificate_pem = std::string(99, 'A'); },
         "config_unsupported"},
        {"CA of 12,000 bytes",
         [](auto&, Connection& c, auto&) { c.ca_certificate_pem->append(12000 - c.ca_certificate_pem->size(), '\n'); },
         "<none>"},
        {"CA of 12,001 bytes",
         [](auto&, Connection& c, auto&) { c.ca_certificate_pem->append(12001 - c.ca_certificate_pem->size(), '\n'); },
         "config_unsupported"},
        {"CA not a certificate", [](auto&, Connection& c, auto&) { c.ca_certificate_pem = std::string(200, 'A'); },
         "config_unsupported"},
        {"with client certificate", [](auto&, Connection& c, auto&) { c.client_certificate_pem = "x"; },
         "config_unsupported"},
        {"with server key", [](auto&, Connection& c, auto&) { c.server_public_key = "k"; }, "config_unsupported"},
        {"with server trust", [](auto&, Connection& c, auto&) { c.server_trust = "system"; }, "config_unsupported"},
    };
    for (const auto& row : rows) EXPECT_EQ(validated(row.change), row.expected) << row.name;
}

TEST(RushlineGrant, ServerTimeCountsInWholeSecondsTowardZero) {
    const std::int64_t t = seconds(now);
    // Exactly at the 5 s limit when the server time is t. At now + 0.9 the time still counts as t,
    // so the grant passes; at now - 0.1 it counts as t - 1, the issue time is 6 s ahead and the
    // grant is refused.
    const Change issuedAhead = [t](auto&, auto&, RushlineGrant& g) {
        g.issued_at = t + 5;
        g.expires_at = t + 200;
    };
    EXPECT_EQ(validated(issuedAhead, now.addingSeconds(0.9)), "<none>");
    EXPECT_EQ(validated(issuedAhead, now.addingSeconds(-0.1)), "config_unsupported");
    // Rounding 0.9 s up would make the server time t + 1 and the grant expired; dropping the
    // fraction leaves one second.
    const Change expiresNext = [t](auto&, auto&, RushlineGrant& g) { g.expires_at = t + 1; };
    EXPECT_EQ(validated(expiresNext, now.addingSeconds(0.9)), "<none>");
}

TEST(RushlineGrant, ConnectionValidationRunsTheGrantCheckForRushline) {
    VPNSession session = rushlineSession();
    // The table above refuses this same change, so the general connection validation must report
    // it too and not skip the grant.
    session.connection->rushline->max_connections = 2;
    EXPECT_EQ(problemCode([&] { (void)ConnectionValidation::validate(session, now, AppleClientRuntime::native); }),
              "config_unsupported");
}

// Holds a key, a session and credentials that match both. Tests either spoil a copy of good or
// edit session after good was made, which leaves the credentials signed for the older grant. The
// helpers read session as it is at the time of the call.
class RushlineCredentialsTest : public ::testing::Test {
protected:
    std::string start(const RushlineCredentials& credentials, std::string_view user = rushlineUser,
                      std::string_view environment = "prod") {
        return credentials.bootstrap(session, user, environment, now);
    }
    std::string code(const RushlineCredentials& credentials, std::string_view user = rushlineUser,
                     std::string_view environment = "prod") {
        return problemCode([&] { (void)start(credentials, user, environment); });
    }
    std::string grantJSON() const { return JSON::encoder().encode(*session.connection->rushline); }

    Ed25519Key key;
    VPNSession session = rushlineSession();
    // Must stay behind key and session: members are initialised in declaration order, and this one
    // is built from both.
    RushlineCredentials good = rushlineCredentials(session, key);
};

TEST_F(RushlineCredentialsTest, WritesTheEngineStartText) {
    const std::string text = start(good);
    const JSONDocument document = JSONDocument::parse(text);
    const JSONReader root = document.reader();
    // Comparing the whole key list also catches an extra key, which the single lookups below would
    // miss.
    EXPECT_EQ(root.keys(), (std::vector<std::string>{"dns_target", "expected_environment", "expected_runtime", "grant",
                                                     "issuer_public_key", "server_ca"}));
    EXPECT_EQ(root.required("grant").string(), good.grant);
    EXPECT_EQ(root.required("issuer_public_key").string(), good.issuer_public_key);
    EXPECT_EQ(root.required("server_ca").string(), good.server_ca);
    EXPECT_EQ(root.required("dns_target").string(), "10.8.0.1:53");
    EXPECT_EQ(root.required("expected_environment").string(), "prod");
    EXPECT_EQ(root.required("expected_runtime").string(), "apple");
    // Compact, with "/" escaped as the platform serialiser writes it.
    EXPECT_EQ(text.find(": "), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("-----END CERTIFICATE-----\\n"), std::string::npos);
    // at - 1 cannot wrap, since the text is a JSON object and starts with "{", so no slash stands
    // at position 0.
    for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1)) {
        ASSERT_EQ(text[at - 1], '\\') << at;
    }

    // Trailing "=" on both token parts is accepted.
    RushlineCredentials padded = good;
    const std::string payload = good.grant.substr(0, good.grant.find('.'));
    // The outer % 4 turns a padding of 4 into 0 when the length is already a multiple of 4. A
    // 64-byte signature takes 86 characters, and 86 + 2 = 88 completes its last group.
    padded.grant = payload + std::string((4 - payload.size() % 4) % 4, '=') + good.grant.substr(payload.size()) + "==";
    EXPECT_EQ(code(padded), "<none>");
}

TEST_F(RushlineCredentialsTest, RefusesCredentialsOfAnotherScope) {
    struct Row {
        const char* name;
        std::function<void(RushlineCredentials&)> change;
        const char* user;
        const char* environment;
        const char* expected;
    };
    const Ed25519Key other;
    // Taken from the untouched session, so the token signed by the other key holds the right grant
    // and only its signature is wrong.
    const std::string json = grantJSON();
    const Row rows[] = {
        {"other environment", [](auto&) {}, rushlineUser.data(), "dev", "credential_scope_invalid"},
        {"other user", [](auto&) {}, "a0000000-0000-4000-8000-000000000009", "prod", "credential_scope_invalid"},
        {"dns port 5353", [](RushlineCredentials& c) { c.dns_target = "10.8.0.1:5353"; }, rushlineUser.data(), "prod",
         "credential_scope_invalid"},
        {"other CA", [](RushlineCredentials& c) { c.server_ca += "\n"; }, rushlineUser.data(), "prod",
         "credential_scope_invalid"},
        {"padded issuer key", [](RushlineCredentials& c) { c.issuer_public_key += "="; }, rushlineUser.data(), "prod",
         "credential_scope_invalid"},
        {"issuer key in url alphabet",
         [](RushlineCredentials& c) {
             for (char& ch : c.issuer_public_key) {
                 if (ch == '+') ch = '-';
                 if (ch == '/') ch = '_';
             }
             // The key's text may hold neither "+" nor "/", in which case the loop changes
             // nothing. The forced leading "-" makes sure that the row has a character outside the
             // standard alphabet.
             c.issuer_public_key = "-" + c.issuer_public_key.substr(1);
         },
         rushlineUser.data(), "prod", "credential_scope_invalid"},
        {"signed by another key", [&](RushlineCredentials& c) { c.grant = mintToken(json, other); },
         rushlineUser.data(), "prod", "credential_scope_invalid"},
        {"three parts", [](RushlineCredentials& c) { c.grant += ".x"; }, rushlineUser.data(), "prod",
         "credential_scope_invalid"},
        {"one part", [](RushlineCredentials& c) { c.grant = c.grant.substr(0, c.grant.find('.')); },
         rushlineUser.data(), "prod", "credential_scope_invalid"},
        {"signature cut short", [](RushlineCredentials& c) { c.grant.resize(c.grant.size() - 4); },
         rushlineUser.data(), "prod", "credential_scope_invalid"},
        {"token with white space", [](RushlineCredentials& c) { c.grant.insert(10, " "); }, rushlineUser.data(), "prod",
         "credential_scope_invalid"},
        {"good signature over a changed grant",
         [&](RushlineCredentials& c) {
             // A valid signature is not enough: the signed grant must also equal the one in the
             // connection, which keeps its old region code.
             RushlineGrant changed = *session.connection->rushline;
             changed.region_code = "sg-sin";
             c.grant = mintToken(JSON::encoder().encode(changed), key);
         },
         rushlineUser.data(), "prod", "credential_scope_invalid"},
    };
    for (const auto& row : rows) {
        RushlineCredentials credentials = good;
        row.change(credentials);
        EXPECT_EQ(code(credentials, row.user, row.environment), row.expected) << row.name;
    }
}

TEST_F(RushlineCredentialsTest, GrantCheckComesFirstAndDecodingErrorsPassThrough) {
    const VPNSession original = session;
    // good was signed for the grant as it was, so two things are now wrong: the connection limit
    // and the mismatch with the token. Getting config_unsupported shows that the grant check runs
    // first.
    session.connection->rushline->max_connections = 3;
    EXPECT_EQ(code(good), "config_unsupported");
    session = original;

    RushlineCredentials malformed = good;
    // Signed with the right key, so the signature is not at fault; the grant merely lacks its
    // other fields. The check below calls start directly, because it expects a DecodingError and
    // not a problem with a code.
    malformed.grant = mintToken(R"({"format":"orvinta-hy2-v1"})", key);
    EXPECT_THROW((void)start(malformed), DecodingError);
}

TEST_F(RushlineCredentialsTest, TokenAndStartTextSizeLimits) {
    // Unknown keys are ignored by the grant decoding, so a padded grant still
    // matches the connection's grant.
    const auto tokenOfSize = [&](std::size_t target) -> std::string {
        const std::string json = grantJSON();
        for (std::size_t pad = 0; pad < 9000; ++pad) {
            const std::string padded = json.substr(0, json.size() - 1) + R"(,"zz_pad":")" + std::string(pad, 'p') + "\"}";
            // Unpadded base64url of n bytes has ceil(4n / 3) characters; the
            // signature part has 86 plus up to two "=".
            const std::size_t payloadLength = (padded.size() * 4 + 2) / 3;
            // Unpadded base64url never has a length of 1 modulo 4, so the payload alone cannot
            // reach every target; the optional "=" of the signature fill the gaps. A payload of
            // 6077 bytes gives 8103 characters, and 8103 + 1 + 86 + 2 = 8192. One byte more gives
            // 8193.
            for (std::size_t signaturePadding = 0; signaturePadding <= 2; ++signaturePadding) {
                if (payloadLength + 1 + 86 + signaturePadding == target) {
                    return mintToken(padded, key, static_cast<int>(signaturePadding));
                }
            }
        }
        return {};
    };
    RushlineCredentials credentials = good;
    credentials.grant = tokenOfSize(8192);
    ASSERT_EQ(credentials.grant.size(), 8192u);
    EXPECT_EQ(code(credentials), "<none>");
    credentials.grant = tokenOfSize(8193);
    // An unreachable target gives an empty token, which could be refused below for quite another
    // reason than its size, so the size is asserted first.
    ASSERT_EQ(credentials.grant.size(), 8193u);
    EXPECT_EQ(code(credentials), "credential_scope_invalid");

    // Line feeds are escaped in the start text: a 12,000-byte CA padded with
    // blank lines passes the grant check but not the start text limit.
    session.connection->ca_certificate_pem->append(12000 - session.connection->ca_certificate_pem->size(), '\n');
    // Made again after the certificate grew, so the credentials still match the connection and the
    // refusal comes from the start text's length. Each line feed takes two characters there.
    RushlineCredentials large = rushlineCredentials(session, key);
    EXPECT_EQ(code(large), "config_unsupported");
}

TEST(ProviderBootstrap, RushlineDataOnlyForTheRushlineSessionItNames) {
    const Ed25519Key key;
    const VPNSession session = rushlineSession();
    ProviderBootstrap record;
    record.bootstrap = TunnelBootstrap(session.id, "", "https://api.orvinta.com/", std::string("orvinta_rushline"), {},
                                       {});
    record.credentials.user.id = std::string(rushlineUser);
    record.rushLineCredentials = rushlineCredentials(session, key);
    const ServerSample sample{now, 40};

    const std::string text = record.preparedRushlineData(session, sample, "prod");
    // The user comes from the record's stored credentials and the server time from the sample, so
    // the result must equal a direct call with the same values.
    EXPECT_EQ(text, record.rushLineCredentials->bootstrap(session, rushlineUser, "prod", now));
    EXPECT_EQ(problemCode([&] { (void)record.preparedRushlineData(session, sample, "dev"); }),
              "credential_scope_invalid");

    // Works on copies of the record and the session, so each refusal below has a single cause.
    const auto refused = [&](const std::function<void(ProviderBootstrap&, VPNSession&)>& change) {
        ProviderBootstrap changed = record;
        VPNSession other = session;
        change(changed, other);
        return problemCode([&] { (void)changed.preparedRushlineData(other, sample, "prod"); });
    };
    EXPECT_EQ(refused([](ProviderBootstrap& r, VPNSession&) { r.bootstrap.selectedProtocol.reset(); }),
              "credential_refresh_required");
    EXPECT_EQ(refused([](ProviderBootstrap& r, VPNSession&) { r.bootstrap.selectedProtocol = "wireguard"; }),
              "credential_refresh_required");
    EXPECT_EQ(refused([](ProviderBootstrap&, VPNSession& s) { s.protocol = "wireguard"; }),
              "credential_refresh_required");
    EXPECT_EQ(refused([](ProviderBootstrap& r, VPNSession&) { r.rushLineCredentials.reset(); }),
              "credential_refresh_required");
    EXPECT_EQ(refused([](ProviderBootstrap& r, VPNSession&) {
                  // The record's session ID must match in letter case too. The cast to unsigned
                  // char is needed because toupper is undefined for negative values other than
                  // EOF.
                  for (char& c : r.bootstrap.sessionID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              }),
              "credential_refresh_required");
}
