// IKEv2 EAP user names, the password rule, the credential check and the
// renewal check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Connection/IKEv2EAP.hpp"
#include "support/TunnelFixtures.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using orvinta::testing::problemCode;

namespace {

// One UUID in both cases. The builder must turn the upper-case form into the lower-case one, while
// the inverse must refuse upper case.
const std::string lowerID = "5e55a0b1-00ab-4000-8000-0000000000aa";
const std::string upperID = "5E55A0B1-00AB-4000-8000-0000000000AA";

// 32 bytes whose base64url text ends in "A": the canonical form.
const std::string goodPassword = std::string(42, 'A') + "A";

}  // namespace

// A user name is the environment and the lower-cased session UUID between a fixed prefix and
// suffix. A session ID that is not a UUID gives no name at all instead of an odd one.
TEST(IKEv2EAPNames, UserNameAndItsInverse) {
    EXPECT_EQ(IKEv2EAP::username(AppEnvironment::prod, upperID), "ov-eap-prod-" + lowerID + ".vpn.invalid");
    EXPECT_EQ(IKEv2EAP::username(AppEnvironment::local, lowerID), "ov-eap-local-" + lowerID + ".vpn.invalid");
    EXPECT_EQ(IKEv2EAP::username(AppEnvironment::dev, "session-1"), std::nullopt);

    struct Case {
        std::string name;
        std::string username;
        std::optional<std::string> sessionID;
    };
    // The inverse is asked for the dev environment throughout and accepts just what the builder
    // would write. "prefix then suffix" leaves an empty ID between two matching ends, and "prefix
    // only" is shorter than both ends together, so lengths matter before the middle is cut out.
    const std::vector<Case> cases{
        {"own environment", "ov-eap-dev-" + lowerID + ".vpn.invalid", lowerID},
        {"other environment", "ov-eap-prod-" + lowerID + ".vpn.invalid", std::nullopt},
        {"upper-case UUID", "ov-eap-dev-" + upperID + ".vpn.invalid", std::nullopt},
        {"no suffix", "ov-eap-dev-" + lowerID, std::nullopt},
        {"prefix then suffix", "ov-eap-dev-.vpn.invalid", std::nullopt},
        {"prefix only", "ov-eap-dev-", std::nullopt},
        {"not a UUID", "ov-eap-dev-session-1.vpn.invalid", std::nullopt},
        {"extra text", "ov-eap-dev-" + lowerID + "x.vpn.invalid", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(IKEv2EAP::sessionID(c.username, AppEnvironment::dev), c.sessionID) << c.name;
}

TEST(IKEv2EAPNames, RuntimeAndRequestConstants) {
    // Runtime and protocol must both match; either one alone is not enough.
    EXPECT_TRUE(appleclientruntimes::usesIKEv2EAP(AppleClientRuntime::iosOnMac, "ikev2"));
    EXPECT_FALSE(appleclientruntimes::usesIKEv2EAP(AppleClientRuntime::native, "ikev2"));
    EXPECT_FALSE(appleclientruntimes::usesIKEv2EAP(AppleClientRuntime::iosOnMac, "wireguard"));
    EXPECT_EQ(appleclientruntimes::current, AppleClientRuntime::native);

    // Compared as whole text, so this also fixes the order of the keys and the absence of spaces.
    EXPECT_EQ(JSON::encoder().encode(IKEv2EAP::clientAuth()),
              R"({"authentication_method":"eap-mschapv2","capability":{"engine":"apple-ikev2-eap",)"
              R"("engine_version":"apple-ikev2-eap-v1","supported_config_versions":["orvinta-ikev2-eap-v1"]},)"
              R"("protocol":"ikev2","runtime":"ios-on-mac"})");
}

TEST(IKEv2EAPPassword, Rule) {
    struct Case {
        std::string name;
        std::string password;
        bool canonical;
    };
    // 43 characters carry 43 * 6 = 258 bits, two more than 32 bytes need, and those two must be
    // zero. "A" has the value 0 and passes; "B" has the value 1, sets a spare bit and fails. The
    // rows from "plus" on are 43 bytes long, so their length cannot be what refuses them.
    const std::vector<Case> cases{
        {"canonical", goodPassword, true},
        {"url-safe characters", std::string(20, '-') + std::string(22, '_') + "A", true},
        {"stray bits in the last character", std::string(42, 'A') + "B", false},
        {"42 characters", std::string(42, 'A'), false},
        {"44 characters", std::string(44, 'A'), false},
        {"plus", "+" + std::string(41, 'A') + "A", false},
        {"slash", std::string(20, 'A') + "/" + std::string(21, 'A') + "A", false},
        {"padding", std::string(42, 'A') + "=", false},
        {"non-ASCII", std::string(40, 'A') + "\xc3\xa9" + "A", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isCanonicalEAPPassword(c.password), c.canonical) << c.name;
}

TEST(IKEv2EAPCredentialCheck, Cases) {
    const IKEv2EAPMetadata metadata{"ov-eap-dev-" + lowerID + ".vpn.invalid", now.addingSeconds(1800)};
    struct Case {
        std::string name;
        IKEv2EAPCredentials credentials;
        Date serverTime;
        bool valid;
    };
    // An empty user name stands for the announced one, so each row states only the field it
    // changes.
    const auto credentials = [&](Date expiresAt, std::string username = "", std::string password = goodPassword) {
        return IKEv2EAPCredentials{username.empty() ? metadata.username : username, std::move(password), expiresAt};
    };
    const Date expiry = metadata.expires_at;
    // The expiry must equal the announced one, so the rows on remaining time move the server time
    // instead. Zero seconds left already counts as expired. The upper bound is 3600 s with a
    // fraction tolerated: 3600.5 passes and 3601 fails.
    const std::vector<Case> cases{
        {"announced and fresh", credentials(expiry), now, true},
        {"other user name", credentials(expiry, "ov-eap-dev-x.vpn.invalid"), now, false},
        {"other expiry", credentials(expiry.addingSeconds(1)), now, false},
        {"expires at the server time", credentials(expiry), expiry, false},
        {"3600 s left", credentials(expiry), expiry.addingSeconds(-3600), true},
        {"3600.5 s left", credentials(expiry), expiry.addingSeconds(-3600.5), true},
        {"3601 s left", credentials(expiry), expiry.addingSeconds(-3601), false},
        {"bad password", credentials(expiry, "", std::string(42, 'A') + "B"), now, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(problemCode([&] { c.credentials.validate(metadata, c.serverTime); }),
                  c.valid ? "<none>" : "config_unsupported")
            << c.name;
    }
}

TEST(IKEv2EAPRenewal, KeepsTheEAPIdentity) {
    const VPNSession previous = ikev2EAPSession();
    const IKEv2EAPMetadata metadata = *previous.connection->eap;
    const auto renewal = [&](VPNSession renewed) {
        return problemCode(
            [&] { IKEv2EAP::validateRenewal(renewed, metadata, now, AppleClientRuntime::iosOnMac); });
    };
    VPNSession renewed = previous;
    // The revision may move on in a renewal; the EAP identity may not.
    renewed.revision = renewed.applied_revision = "8";
    EXPECT_EQ(renewal(renewed), "<none>");

    VPNSession laterExpiry = renewed;
    // The renewed expiry must equal the earlier one; even a later, still unexpired one counts as a
    // different credential.
    laterExpiry.connection->eap->expires_at = metadata.expires_at.addingSeconds(60);
    EXPECT_EQ(renewal(laterExpiry), "config_unsupported");

    // Validation itself refuses a session without EAP metadata; so does the check.
    VPNSession withoutEAP = renewed;
    withoutEAP.connection->eap.reset();
    EXPECT_EQ(renewal(withoutEAP), "config_unsupported");

    // The session validation's own problem passes unchanged.
    VPNSession expired = renewed;
    // A lease that ends exactly at the server time counts as over.
    expired.lease_expires_at = now;
    EXPECT_EQ(renewal(expired), "lease_expired");
    // The same session passed above for iosOnMac, so the runtime alone causes this refusal.
    EXPECT_EQ(problemCode([&] { IKEv2EAP::validateRenewal(renewed, metadata, now, AppleClientRuntime::native); }),
              "config_unsupported");
}
