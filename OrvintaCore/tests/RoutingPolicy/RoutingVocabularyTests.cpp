#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Routing/RoutingEnvelope.hpp"
#include "OrvintaCore/Routing/RoutingMode.hpp"
#include "OrvintaCore/Routing/RoutingPolicy.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"
#include "PolicyFixture.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

TEST(RoutingMode, RawValuesAreExact) {
    EXPECT_EQ(routingmodes::allCases(), (std::array{RoutingMode::global, RoutingMode::smart}));
    EXPECT_EQ(fromRawValue<RoutingMode>("smart"), RoutingMode::smart);
    EXPECT_EQ(fromRawValue<RoutingMode>("Smart"), std::nullopt);
    EXPECT_EQ(JSON::encoder().encode(RoutingMode::global), "\"global\"");
    EXPECT_EQ(JSON::decoder().decode<RoutingMode>("\"smart\""), RoutingMode::smart);
    EXPECT_THROW(JSON::decoder().decode<RoutingMode>("\"Smart\""), DecodingError);
}

TEST(RoutingSelection, OptionalCountryCode) {
    const RoutingSelection selection{"dev", 7, std::string(64, 'a'), true, std::nullopt};
    const std::string encoded = JSON::encoder().encode(selection);
    EXPECT_EQ(encoded.find("direct_country_code"), std::string::npos);
    EXPECT_EQ(JSON::decoder().decode<RoutingSelection>(encoded), selection);
    const auto decoded = JSON::decoder().decode<RoutingSelection>(
        R"({"environment":"dev","version":7,"policy_sha256":"x","enabled":false,"direct_country_code":null,"other":1})");
    EXPECT_EQ(decoded.direct_country_code, std::nullopt);
    EXPECT_THROW(JSON::decoder().decode<RoutingSelection>(R"({"environment":"dev","version":7,"enabled":true})"),
                 DecodingError);
    EXPECT_NE(decoded, (RoutingSelection{"dev", 7, "x", false, "DE"}));
}

TEST(RoutingEnvelope, AllKeysRequired) {
    const RoutingEnvelope envelope{"k", "cA==", "d", "cw=="};
    EXPECT_EQ(JSON::decoder().decode<RoutingEnvelope>(JSON::encoder().encode(envelope)), envelope);
    EXPECT_THROW(JSON::decoder().decode<RoutingEnvelope>(R"({"key_id":"k","payload":"","sha256":""})"), DecodingError);
}

TEST(RoutingEnvironment, OfAnAPIOrigin) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://localhost:8080", "local"},
        {"https://localhost/", "local"},
        {"http://127.0.0.1:9000/v1", "local"},
        {"http://[::1]:8080", "local"},
        {"https://api.dev.orvinta.com", "dev"},
        {"https://API.orvinta.com:443/", "prod"},
        {"http://api.orvinta.com", "routing_mode_unsupported"},
        {"https://api.orvinta.com/v1", "routing_mode_unsupported"},
        {"https://api.orvinta.com:8443", "routing_mode_unsupported"},
        {"https://example.com", "routing_mode_unsupported"},
        {"http://localhost/?q=1", "routing_mode_unsupported"},
        {"http://localhost/#top", "routing_mode_unsupported"},
        {"http://user:pw@localhost/", "routing_mode_unsupported"},
        {"not a url", "routing_mode_unsupported"},
    };
    for (const auto& [url, expected] : cases) {
        std::string environment;
        const std::string code = problemCode([&, &url = url] { environment = RoutingPolicy::environmentFor(url); });
        EXPECT_EQ(code == "<none>" ? environment : code, expected) << url;
    }
}

class RoutingResourceLookup : public PolicyFixture {};

TEST_F(RoutingResourceLookup, RoutingFolderFirstThenTop) {
    writeResource("dev-policy", "top", true);
    EXPECT_EQ(routingresources::locate("dev-policy"), folder_ / "dev-policy.json");
    writeResource("dev-policy", "inner");
    EXPECT_EQ(routingresources::locate("dev-policy"), folder_ / "routing" / "dev-policy.json");
    EXPECT_EQ(textOf(routingresources::read(*routingresources::locate("dev-policy"))), "inner");
    EXPECT_EQ(routingresources::locate("local-policy"), std::nullopt);
}

TEST(RoutingResourcesShipped, TrustListIsInstalledBesideTheProgram) {
    // The build tree mirrors the install layout: <prefix>/share/orvinta/routing.
    const auto trust = routingresources::locate("trust");
    ASSERT_TRUE(trust.has_value());
    EXPECT_EQ(trust->parent_path().filename(), "routing");
    const auto list = JSON::decoder().decode<RoutingTrustList>(textOf(routingresources::read(*trust)));
    // No key of the service's until they are given: dev and prod fail closed.
    // The build tree trusts its own local key alone.
    EXPECT_FALSE(list.contains("dev"));
    EXPECT_FALSE(list.contains("prod"));
    EXPECT_EQ(list.size(), 1u);
}

// --- Signature parsing -------------------------------------------------------

enum class Outcome { verifies, fails, formatError };

Outcome check(const Bytes& key, const Bytes& signature, std::string_view message) {
    try {
        return policysignature::verify(key, signature, bytesOf(message)) ? Outcome::verifies : Outcome::fails;
    } catch (const SignatureFormatError&) {
        return Outcome::formatError;
    }
}

TEST(PolicySignature, StrictDERKeysAndSignatures) {
    const TestKey key("P-256");
    const TestKey other("P-256");
    const TestKey p384("P-384");
    const TestKey k1("secp256k1");
    const std::string message = "policy bytes";
    const Bytes der = key.sign(message);
    const Bytes spki = key.publicKeyDER();
    ASSERT_EQ(spki.size(), 91u);
    ASSERT_GT(key.explicitParametersDER().size(), 91u);

    Bytes trailingSignature = der;
    trailingSignature.push_back(0);
    Bytes trailingKey = spki;
    trailingKey.push_back(0);
    // The outer length in long form: same content, not the canonical encoding.
    Bytes longForm = der;
    longForm.insert(longForm.begin() + 1, 0x81);
    // r with a superfluous leading zero.
    Bytes paddedR = der;
    paddedR[1] = static_cast<std::uint8_t>(paddedR[1] + 1);
    paddedR[3] = static_cast<std::uint8_t>(paddedR[3] + 1);
    paddedR.insert(paddedR.begin() + 4, 0x00);
    Bytes truncated(der.begin(), der.end() - 1);

    const struct {
        const char* name;
        Bytes key;
        Bytes signature;
        std::string message;
        Outcome expected;
    } cases[] = {
        {"valid", spki, der, message, Outcome::verifies},
        {"other message", spki, der, "policy bytez", Outcome::fails},
        {"wrong key", other.publicKeyDER(), der, message, Outcome::fails},
        {"P-384 key", p384.publicKeyDER(), p384.sign(message), message, Outcome::formatError},
        {"secp256k1 key", k1.publicKeyDER(), k1.sign(message), message, Outcome::formatError},
        {"raw r||s", spki, rawSignature(der), message, Outcome::formatError},
        {"trailing signature byte", spki, trailingSignature, message, Outcome::formatError},
        {"long-form length", spki, longForm, message, Outcome::formatError},
        {"padded integer", spki, paddedR, message, Outcome::formatError},
        {"truncated signature", spki, truncated, message, Outcome::formatError},
        {"trailing key byte", trailingKey, der, message, Outcome::formatError},
        {"empty key", Bytes{}, der, message, Outcome::formatError},
        {"explicit curve parameters", key.explicitParametersDER(), der, message, Outcome::formatError},
        {"raw point as key", Bytes(spki.begin() + 26, spki.end()), der, message, Outcome::formatError},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.key, c.signature, c.message), c.expected) << c.name;
}

}  // namespace
