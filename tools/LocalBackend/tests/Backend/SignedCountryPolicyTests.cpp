// Country policies the backend signs itself with the build's local key.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"
#include "support/Client.hpp"

using namespace orvinta::tools;
using nlohmann::json;
using orvinta::tools::testing::Client;

namespace {

// Tests country policies over HTTP with a fixed clock, signing turned on and a user already signed
// in. A selection states a policy's version and digest, and the snapshot is the envelope holding
// the payload and signature; signedPayload ties the two together and verifies the signature with
// the key from the trust list. The tests go through the directory, the daily renewal and a
// published replacement, and a separate one without the fixture covers a missing key file.
class SignedCountryPolicies : public ::testing::Test {
protected:
    SignedCountryPolicies() {
        // The build's own routing resources, which this program does not find by its place.
        orvinta::routingresources::setDataFolderForTesting(std::filesystem::path(ORVINTA_BUILD_DATA_DIR));
        // The tests compute expected issue times from this instant, so changing it means changing
        // 1'800'000'000 and 1'800'086'400 below.
        backend.setTime(1'800'000'000);
        backend.serveSignedCountryPolicies();
        // Three days, 259200 s, set before the login that issues the token. The renewal test moves
        // the clock on by 86400 s and keeps using that token.
        backend.setAccessTokenLifetime(3 * 86400.0);
        backend.addUser("ada@example.com", "pw");
        token = client.login("ada@example.com", "pw")["access_token"];
    }

    // Undoes the constructor's override, so tests that run later in the same program do not
    // inherit the folder.
    ~SignedCountryPolicies() override { orvinta::routingresources::setDataFolderForTesting(std::nullopt); }

    json selection(const std::string& country) {
        return client.get("/v1/routing-policy/country?country=" + country, token).json();
    }
    json snapshot(const std::string& country) {
        return client.get("/v1/routing-policy/country/snapshot?country=" + country, token).json();
    }

    LocalBackend backend;
    // Declared after the backend because it reads the backend's origin when built; it is also
    // destroyed first, while the backend still exists.
    Client client{backend};
    std::string token;
};

// The envelope's payload, checked against its digest and the selection.
json signedPayload(const json& selection, const json& envelope) {
    // Both answers state the digest, so equal values show that the envelope belongs to this
    // selection.
    EXPECT_EQ(envelope["sha256"], selection["policy_sha256"]);
    const auto payload = orvinta::base64::decode(envelope["payload"].get<std::string>()).value();
    const auto signature = orvinta::base64::decode(envelope["signature"].get<std::string>()).value();
    const auto trustFile = orvinta::routingresources::locate("trust");
    // A fatal assertion needs a void function, so the failure is recorded by hand and the payload
    // is still returned to the caller.
    if (!trustFile) {
        ADD_FAILURE() << "no trust list in " << ORVINTA_BUILD_DATA_DIR;
        return json::parse(payload);
    }
    const auto trust = json::parse(orvinta::routingresources::read(*trustFile));
    EXPECT_EQ(envelope["key_id"], trust["local"]["key_id"]);
    const auto key = orvinta::base64::decode(trust["local"]["public_key_der"].get<std::string>()).value();
    // The signature covers the decoded payload bytes, not their base64 text.
    EXPECT_TRUE(orvinta::policysignature::verify(key, signature, payload));
    return json::parse(payload);
}

TEST_F(SignedCountryPolicies, EveryListedCountryHasAPolicySignedWithTheBuildsKey) {
    // Held in a variable because a range-for over a member of a temporary JSON value could outlive
    // that value.
    const json directory = client.get("/v1/routing-policy/countries", token).json();
    EXPECT_EQ(directory["environment"], "local");
    std::set<std::string> countries;
    for (const auto& item : directory["items"]) {
        const std::string country = item["direct_country_code"];
        SCOPED_TRACE(country);
        countries.insert(country);
        EXPECT_EQ(selection(country), item);
        const json policy = signedPayload(item, snapshot(country));
        EXPECT_EQ(policy["environment"], "local");
        EXPECT_EQ(policy["direct_country_code"], country);
        EXPECT_EQ(policy["version"], item["version"]);
        EXPECT_EQ(policy["issued_at"], LocalBackend::rfc3339(1'800'000'000));
    }
    // Comparing sets makes the order of the directory irrelevant, while a missing or extra country
    // still fails. FR, outside the set, must give 404.
    EXPECT_EQ(countries, (std::set<std::string>{"CN", "DE", "JP", "US"}));
    EXPECT_EQ(client.get("/v1/routing-policy/country?country=FR", token).status, 404);
}

TEST_F(SignedCountryPolicies, APolicyIsKeptForADayThenMadeAfreshWithAHigherVersion) {
    const json first = selection("JP");
    // Tests both sides of the limit: at 86399 s the selection is unchanged, and one second later,
    // at 86400 s, the version must be higher and the issue time 1'800'000'000 + 86400.
    backend.advance(86399);
    EXPECT_EQ(selection("JP"), first);
    backend.advance(1);
    const json renewed = selection("JP");
    EXPECT_GT(renewed["version"].get<std::uint64_t>(), first["version"].get<std::uint64_t>());
    EXPECT_EQ(signedPayload(renewed, snapshot("JP"))["issued_at"], LocalBackend::rfc3339(1'800'086'400));
}

TEST_F(SignedCountryPolicies, APublishedPolicyTakesThePlaceOfTheBackendsOwn) {
    const json published = {{"environment", "local"}, {"direct_country_code", "DE"}, {"version", 7}};
    // The two texts are small stand-alone JSON values without a signature, so they are compared
    // directly and signedPayload is not used.
    backend.publishCountryPolicy("DE", published.dump(), R"({"key_id":"k"})");
    EXPECT_EQ(selection("DE"), published);
    EXPECT_EQ(snapshot("DE"), json({{"key_id", "k"}}));
    // Counting catches a directory that lists both the published policy and the backend's own for
    // DE.
    std::size_t listed = 0;
    const json directory = client.get("/v1/routing-policy/countries", token).json();
    for (const auto& item : directory["items"]) {
        if (item["direct_country_code"] == "DE") {
            ++listed;
            EXPECT_EQ(item, published);
        }
    }
    EXPECT_EQ(listed, 1u);
}

// Uses its own backend because the fixture's constructor has already turned signing on.
TEST(SignedCountryPolicyKey, AMissingKeyFileIsRefused) {
    LocalBackend backend;
    EXPECT_THROW(backend.serveSignedCountryPolicies("/nonexistent/signing-key.pem"), std::runtime_error);
}

}  // namespace
