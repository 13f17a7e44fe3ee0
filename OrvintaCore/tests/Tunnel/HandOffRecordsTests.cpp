/*
 * Checks the JSON form and the rules of the records that hand a session over to the tunnel. They
 * nest: a TunnelStartupSession holds session and clock values, TunnelBootstrap may carry it along
 * with routing, and ProviderBootstrap joins that bootstrap to credentials. ProviderCredentials
 * carries later credentials for one session id. Encoded text is compared byte for byte, so sorted
 * keys, slashes written as \/ and omitted empty optionals are part of what is tested. Malformed
 * JSON raises DecodingError, while a readable record that breaks a rule gives a problem code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "JSONTesting.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/ProviderCredentials.hpp"
#include "OrvintaCore/Tunnel/TunnelBootstrap.hpp"
#include "OrvintaCore/Tunnel/TunnelStartupSession.hpp"
#include "support/TunnelFixtures.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using orvinta::testing::problemCode;

namespace {

const std::string api = "https://api.orvinta.com/";
constexpr double capturedUptime = 5000;

using orvinta::testing::decode;
using orvinta::testing::encode;

// The wall clock is set 3 seconds behind the server time, so the two cannot be mistaken for each
// other; 120 is the round trip of the sample.
TunnelStartupSession startup(const VPNSession& session = wireguardSession()) {
    return TunnelStartupSession(api, session, ServerSample{now, 120}, capturedUptime, now.addingSeconds(-3));
}

// Keys are in sorted order at both levels because tests below expect this exact text back from
// encode. Reordering them would break those comparisons.
const std::string credentialsJSON =
    R"({"access_expires_at":"2027-01-15T09:00:00Z","access_token":"tok","expires_at":"2027-02-15T08:00:00Z",)"
    R"("session_id":"sess","user":{"created_at":"2026-01-01T00:00:00Z","email":"a@example.com",)"
    R"("email_verified":true,"id":"u1","status":"active"}})";

}  // namespace

TEST(RoutingSelection, CodesTheCountryCodeOnlyWhenPresent) {
    // The version is 2^64-1, the largest unsigned 64-bit value. It has to survive exactly, which a
    // detour through double would not allow.
    const RoutingSelection selection{"prod", 18446744073709551615ULL, std::string(64, 'a'), true, std::nullopt};
    const std::string json = encode(selection);
    EXPECT_EQ(json, R"({"enabled":true,"environment":"prod","policy_sha256":")" + std::string(64, 'a') +
                        R"(","version":18446744073709551615})");
    EXPECT_EQ(decode<RoutingSelection>(json), selection);
    // An explicit null reads like a missing country code, and the unknown key is ignored.
    const auto withNull = decode<RoutingSelection>(
        R"({"enabled":false,"environment":"dev","policy_sha256":"x","version":3,"direct_country_code":null,"extra":1})");
    EXPECT_FALSE(withNull.direct_country_code);
    EXPECT_EQ(decode<RoutingSelection>(
                  R"({"enabled":false,"environment":"dev","policy_sha256":"x","version":3,"direct_country_code":"CN"})")
                  .direct_country_code,
              "CN");
    EXPECT_THROW(decode<RoutingSelection>(R"({"enabled":false,"environment":"dev","policy_sha256":"x","version":-1})"),
                 DecodingError);
    EXPECT_THROW(decode<RoutingSelection>(R"({"environment":"dev","policy_sha256":"x","version":1})"), DecodingError);
}

TEST(TunnelBootstrap, CodesSixKeysAndNeverTheCountryRules) {
    TunnelBootstrap bare("s1", "", api, {}, {}, {}, Bytes{1, 2, 3});
    EXPECT_EQ(encode(bare), R"({"apiURL":"https:\/\/api.orvinta.com\/","privateKey":"","sessionID":"s1"})");
    // The country rules are given on one side only, yet the text is the same: they stay in memory
    // and are not handed over as JSON.
    EXPECT_EQ(encode(bare), encode(TunnelBootstrap("s1", "", api, {}, {}, {})));

    // Sets all optional parts, so that the six keys are all written and the rules are the one
    // thing lost on the way.
    const TunnelBootstrap full("s1", "key", api, std::string("wireguard"), startup(),
                               RoutingSelection{"prod", 4, "d", true, std::string("CN")}, Bytes{9});
    const std::string json = encode(full);
    const auto decoded = decode<TunnelBootstrap>(json);
    EXPECT_TRUE(decoded.preparedCountryRules.empty());
    EXPECT_EQ(decoded.selectedProtocol, "wireguard");
    EXPECT_EQ(decoded.routing, full.routing);
    EXPECT_EQ(decoded.startupSession, full.startupSession);
    EXPECT_EQ(encode(decoded), json);

    // Plain slashes are accepted on input but written back escaped; the null and the unknown key
    // disappear.
    const auto extra = decode<TunnelBootstrap>(
        R"({"apiURL":"https://api.orvinta.com/","privateKey":"k","sessionID":"s1","selectedProtocol":null,"future":1})");
    EXPECT_FALSE(extra.selectedProtocol);
    EXPECT_EQ(encode(extra), R"({"apiURL":"https:\/\/api.orvinta.com\/","privateKey":"k","sessionID":"s1"})");

    // Each text has a single fault. An optional part may be missing or null, but once present it
    // must decode completely, as the partial routing and startupSession rows show.
    for (const char* text : {
             R"({"apiURL":"https://a/","privateKey":"k","sessionID":null})",
             R"({"apiURL":"https://a/","privateKey":"k","sessionId":"s1"})",
             R"({"apiURL":"https://a/","sessionID":"s1"})",
             R"({"apiURL":"not a url","privateKey":"k","sessionID":"s1"})",
             R"({"apiURL":"","privateKey":"k","sessionID":"s1"})",
             R"({"apiURL":"https://a/","privateKey":"k","sessionID":"s1","selectedProtocol":3})",
             R"({"apiURL":"https://a/","privateKey":"k","sessionID":"s1","routing":{"environment":"dev"}})",
             R"({"apiURL":"https://a/","privateKey":"k","sessionID":"s1","startupSession":{"apiURL":"https://a/"}})",
         }) {
        EXPECT_THROW(decode<TunnelBootstrap>(text), DecodingError) << text;
    }
}

TEST(ProviderRecords, StartRecordAndCredentialsMessageCoding) {
    const std::string bootstrap = R"({"apiURL":"https:\/\/api.orvinta.com\/","privateKey":"k","sessionID":"s1"})";
    const std::string record = R"({"bootstrap":)" + bootstrap + R"(,"credentials":)" + credentialsJSON + "}";
    const auto without = decode<ProviderBootstrap>(record);
    const auto withNull = decode<ProviderBootstrap>(R"({"bootstrap":)" + bootstrap + R"(,"credentials":)" +
                                                    credentialsJSON + R"(,"rushLineCredentials":null})");
    EXPECT_FALSE(without.rushLineCredentials);
    EXPECT_FALSE(withNull.rushLineCredentials);
    // Holds byte for byte because the null member is left out when writing and record already has
    // sorted keys.
    EXPECT_EQ(encode(withNull), record);

    const std::string rush = R"({"dns_target":"10.8.0.1:53","grant":"a.b","issuer_public_key":"k","server_ca":"ca"})";
    const auto with = decode<ProviderBootstrap>(R"({"bootstrap":)" + bootstrap + R"(,"credentials":)" +
                                                credentialsJSON + R"(,"rushLineCredentials":)" + rush + "}");
    ASSERT_TRUE(with.rushLineCredentials);
    EXPECT_EQ(with.rushLineCredentials->dns_target, "10.8.0.1:53");
    EXPECT_THROW(decode<ProviderBootstrap>(R"({"bootstrap":)" + bootstrap + "}"), DecodingError);
    EXPECT_THROW(decode<ProviderBootstrap>(R"({"bootstrap":)" + bootstrap + R"(,"credentials":)" + credentialsJSON +
                                           R"(,"rushLineCredentials":{"grant":"a.b"}})"),
                 DecodingError);

    // Key order does not matter on input, and the unknown key is dropped; the output below has
    // credentials first.
    const auto message = decode<ProviderCredentials>(R"({"sessionID":"s1","credentials":)" + credentialsJSON +
                                                     R"(,"unknown":true})");
    EXPECT_EQ(message.sessionID, "s1");
    EXPECT_EQ(message.credentials.user.id, "u1");
    EXPECT_EQ(encode(message), R"({"credentials":)" + credentialsJSON + R"(,"sessionID":"s1"})");
    EXPECT_THROW(decode<ProviderCredentials>(R"({"sessionId":"s1","credentials":)" + credentialsJSON + "}"),
                 DecodingError);
}

TEST(ProviderRecords, StartOptionLimitIsMeasuredOnTheEncodedText) {
    ProviderBootstrap record;
    record.bootstrap = TunnelBootstrap("s1", "", api, {}, startup(), {});
    record.credentials = decode<AccessCredentials>(credentialsJSON);
    // Measured with an empty key, so the rest of the limit can be filled by the key alone.
    const std::size_t base = encode(record).size();
    // Each "/" of the key is written as two bytes.
    record.bootstrap.privateKey = std::string((ProviderBootstrap::maximumBytes - base) / 2, '/');
    // With 101 bytes left, 50 slashes take 100 and the "k" takes the last one. The key then has 51
    // characters, which shows that the limit counts encoded bytes.
    if ((ProviderBootstrap::maximumBytes - base) % 2 == 1) record.bootstrap.privateKey += "k";
    const std::string option = encode(record);
    // The next step relies on the record being exactly full, so that one more character goes over
    // the limit.
    ASSERT_EQ(option.size(), ProviderBootstrap::maximumBytes);
    EXPECT_EQ(ProviderBootstrap::decodeStartOption(option).bootstrap.privateKey, record.bootstrap.privateKey);
    record.bootstrap.privateKey += "k";
    EXPECT_EQ(problemCode([&] { (void)ProviderBootstrap::decodeStartOption(encode(record)); }),
              "credential_refresh_required");
    // A missing option gives the same code as an oversized one, but a present option with missing
    // members is a DecodingError.
    EXPECT_EQ(problemCode([] { (void)ProviderBootstrap::decodeStartOption(std::nullopt); }),
              "credential_refresh_required");
    EXPECT_THROW((void)ProviderBootstrap::decodeStartOption(std::string("{}")), DecodingError);
}

TEST(ProviderRecords, SavedConfigurationAndMessageScope) {
    ProviderBootstrap record;
    record.bootstrap = TunnelBootstrap("s1", "", api, {}, startup(), {});
    EXPECT_EQ(problemCode([&] { record.checkSavedConfiguration(api, "s1"); }), "<none>");
    EXPECT_EQ(problemCode([&] { record.checkSavedConfiguration("https://api.dev.orvinta.com/", "s1"); }),
              "config_unsupported");
    // Session ids are compared by exact case here.
    EXPECT_EQ(problemCode([&] { record.checkSavedConfiguration(api, "S1"); }), "config_unsupported");
    // URL and id still match, so the missing startup session is what asks for fresh credentials.
    record.bootstrap.startupSession.reset();
    EXPECT_EQ(problemCode([&] { record.checkSavedConfiguration(api, "s1"); }), "credential_refresh_required");

    ProviderCredentials message;
    message.sessionID = "s1";
    EXPECT_EQ(problemCode([&] { message.checkScope(std::string("s1")); }), "<none>");
    EXPECT_EQ(problemCode([&] { message.checkScope(std::string("s2")); }), "credential_scope_invalid");
    // No session id to compare with means that there is no tunnel, which is told apart from a
    // foreign session.
    EXPECT_EQ(problemCode([&] { message.checkScope(std::nullopt); }), "tunnel_unavailable");
}

TEST(ProviderRecords, CredentialsAnswerMustSayOK) {
    EXPECT_EQ(problemCode([] { ProviderCredentials::checkAnswer(ProviderCredentials::acceptedAnswer); }), "<none>");
    // Only an object whose ok is the JSON value true counts; 1 and "true" are not converted. Text
    // that is no JSON at all raises DecodingError instead.
    for (const char* answer : {R"({"ok":false})", R"({"ok":1})", R"({})", R"([true])", R"(true)", R"({"ok":"true"})"}) {
        EXPECT_EQ(problemCode([&] { ProviderCredentials::checkAnswer(answer); }), "credential_scope_invalid") << answer;
    }
    EXPECT_THROW(ProviderCredentials::checkAnswer("ok"), DecodingError);
}

TEST(TunnelStartupSession, BuildingValidatesSessionAndClockValues) {
    const VPNSession session = wireguardSession();
    // The defaults form a valid record, so each call states just the value under test. Round trips
    // from 0 to 30000 pass, and uptime has to be finite and not negative.
    const auto build = [&](std::int64_t roundTrip, double uptime, double wall = now.epochSeconds(),
                           const VPNSession& s = wireguardSession()) {
        return problemCode(
            [&] { (void)TunnelStartupSession(api, s, ServerSample{now, roundTrip}, uptime, Date::fromEpochSeconds(wall)); });
    };
    EXPECT_EQ(build(30000, 1), "<none>");
    EXPECT_EQ(build(30001, 1), "config_unsupported");
    EXPECT_EQ(build(-1, 1), "config_unsupported");
    EXPECT_EQ(build(0, 0), "<none>");
    EXPECT_EQ(build(0, -1), "config_unsupported");
    EXPECT_EQ(build(0, std::numeric_limits<double>::infinity()), "config_unsupported");
    EXPECT_EQ(build(0, std::nan("")), "config_unsupported");
    EXPECT_EQ(build(0, 1, std::numeric_limits<double>::infinity()), "config_unsupported");
    // The EAP fixture is refused with the code it also gets from validate on the native runtime.
    EXPECT_EQ(build(0, 1, now.epochSeconds(), ikev2EAPSession()), "config_unsupported");
    VPNSession expired = wireguardSession();
    expired.lease_expires_at = now;
    EXPECT_EQ(build(0, 1, now.epochSeconds(), expired), "lease_expired");

    // -0.0 is not below zero and is accepted, but has to be stored as plain zero. Since -0.0 ==
    // 0.0 holds, signbit is needed to see the difference.
    const TunnelStartupSession negativeZero(api, session, ServerSample{now, 0}, -0.0, now);
    EXPECT_FALSE(std::signbit(negativeZero.capturedUptime()));
}

TEST(TunnelStartupSession, KeepsFractionsThroughJSON) {
    // 0.625 and the half second in the wall time are exact in binary, whereas 1234.5678 is not, so
    // the encoder must write enough digits to restore the same double.
    const TunnelStartupSession record(api, wireguardSession(), ServerSample{now.addingSeconds(0.625), 87}, 1234.5678,
                                      Date::fromEpochSeconds(1.7999999995e9));
    const std::string json = encode(record);
    const auto decoded = decode<TunnelStartupSession>(json);
    EXPECT_EQ(decoded, record);
    EXPECT_EQ(decoded.serverEpochSeconds(), now.epochSeconds() + 0.625);
    EXPECT_EQ(decoded.capturedUptime(), 1234.5678);
    // Encoding the decoded record again must give identical text, so repeated hand-overs do not
    // drift.
    EXPECT_EQ(encode(decoded), json);
    EXPECT_THROW(decode<TunnelStartupSession>(R"({"apiURL":"https://a/"})"), DecodingError);
}

