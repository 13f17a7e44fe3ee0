// The API client's country-routing fetches against the local backend over real
// HTTP, with policies signed by a key made for the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"
#include "PolicyFixture.hpp"
#include "platform/Clock.hpp"
#include "support/BackendSignIn.hpp"
#include "support/IOThread.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using namespace orvinta::testing;
using orvinta::tools::LocalBackend;

namespace {

// Lies inside the window that payloadJSON writes, 1 to 20 December 2026, and sets both the
// backend's time and the client's manual clock, so expiry plays no part in these tests.
const Date serverTime = at("2026-12-15T00:00:00Z");

std::string payloadJSON(const std::string& country, std::uint64_t version) {
    return R"({"format":"orvinta-country-ipv4-v2","environment":"local","direct_country_code":")" + country +
           R"(","version":)" + std::to_string(version) +
           R"(,"issued_at":"2026-12-01T00:00:00Z","expires_at":"2026-12-20T00:00:00Z","source_sha256":")" +
           std::string(64, 'b') +
           R"(","direct_ipv4_ranges":[[16777216,16777471],[16777984,16778239]],"dns":"tunnel","ipv6":"block",)"
           R"("attribution":"IP Geolocation by DB-IP","attribution_url":"https://db-ip.com"})";
}

class ClientRouting : public PolicyFixture {
protected:
    // The members are already constructed when this runs. The client finds the session because it
    // shares the vault that the sign-in result is stored in.
    void SetUp() override {
        PolicyFixture::SetUp();
        backend.setTime(serverTime.epochSeconds());
        backend.addUser("ada@example.com", "secret");
        storeSignedIn(*vault, io.run(signIn(*transport, backend.origin(), "ada@example.com", "secret")));
        // Drops the sign-in traffic, so request counts and indexes in the tests start at the first
        // routing call.
        backend.clearRequests();
    }

    // Publishes the country's policy at `version`, signed with `key`.
    RoutingSelection publish(const std::string& country, std::uint64_t version, const TestKey& key) {
        const std::string payload = payloadJSON(country, version);
        const RoutingEnvelope signedEnvelope = envelope(payload, key);
        // Pins the digest of the very envelope published beside it. With a foreign key the digest
        // and version still agree, which leaves the signature as the reason for a refusal.
        const RoutingSelection selection{"local", version, signedEnvelope.sha256, true, country};
        backend.publishCountryPolicy(country, JSON::encoder().encode(selection), envelopeJSON(signedEnvelope));
        return selection;
    }

    std::string fetchCode(const std::string& country) {
        return problemCode([&] { io.run(client->countryRouting(country, 0)); });
    }

    std::optional<CountryRoutingPolicy::Floor> floor(const std::string& country) const {
        // Reads the vault directly instead of asking the client, so the tests see what was really
        // stored. No entry means that no policy has been accepted for the country.
        const auto stored = vault->read(CountryRoutingPolicy::floorKey("local", country));
        if (!stored) return std::nullopt;
        return JSON::decoder().decode<CountryRoutingPolicy::Floor>(textOf(*stored));
    }

    LocalBackend backend;
    // Must stay declared before the transport and the client: members are initialised in
    // declaration order, and both take this executor.
    IOThread io;
    std::shared_ptr<URLTransport> transport = std::make_shared<URLTransport>(io.executor(), false);
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    // The client's clocks agree with the backend's.
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(1000, 1000, serverTime.epochSeconds());
    std::shared_ptr<APIClient> client =
        std::make_shared<APIClient>(io.executor(), backend.origin(), vault, transport, true,
                                    AppleClientRuntime::native, APIClientTiming{clock, nullptr});
};

TEST_F(ClientRouting, FetchesVerifiesAndMovesTheFloor) {
    const RoutingSelection selection = publish("DE", firstVersion + 3, key_);
    const VerifiedCountryRouting routing = io.run(client->countryRouting("DE", firstVersion));

    EXPECT_EQ(routing.selection, selection);
    // 16777226 is inside the first range. 16777472 is one past its inclusive end, 16777471, and
    // below the second range's start, 16777984.
    EXPECT_TRUE(routing.policy.contains(16777216 + 10));
    EXPECT_FALSE(routing.policy.contains(16777472));
    // The floor holds the digest as well as the version, so a different document under the same
    // version can be told apart later.
    EXPECT_EQ(floor("DE"), (CountryRoutingPolicy::Floor{firstVersion + 3, selection.policy_sha256}));
    // The envelope bytes handed to the tunnel verify there again.
    EXPECT_EQ(VerifiedCountryRouting::prepared(routing.envelope, selection, serverTime, firstVersion).policy,
              routing.policy);

    // Taken before the last fetch of this test, which may add requests of its own. The selection
    // must be asked for first, then the snapshot.
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/routing-policy/country?country=DE");
    EXPECT_EQ(requests[1].target, "/v1/routing-policy/country/snapshot?country=DE");
    const auto session = io.run(client->storedSession());
    for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer " + session->access_token);

    // The caller's minimum holds even where the floor would allow the version.
    EXPECT_EQ(problemCode([&] { io.run(client->countryRouting("DE", firstVersion + 4)); }), "routing_policy_unavailable");
}

TEST_F(ClientRouting, RefusesPoliciesOfOtherKeysRollbacksAndInvalidCodes) {
    const RoutingSelection first = publish("DE", firstVersion + 3, key_);
    ASSERT_EQ(fetchCode("DE"), "<none>");

    // Same curve as the trusted key and a version above the floor, so neither the key type nor the
    // rollback rule can explain the refusal.
    const TestKey stranger("P-256");
    publish("DE", firstVersion + 4, stranger);
    EXPECT_EQ(fetchCode("DE"), "routing_policy_unavailable");
    // Signed by the trusted key and above firstVersion, so it is the floor of firstVersion + 3
    // that stops it.
    publish("DE", firstVersion + 2, key_);  // an older version than the one accepted
    EXPECT_EQ(fetchCode("DE"), "routing_policy_unavailable");
    // Neither refusal may touch the floor. Had the stranger's version been recorded, the genuine
    // policy would be locked out as a rollback.
    EXPECT_EQ(floor("DE"), (CountryRoutingPolicy::Floor{firstVersion + 3, first.policy_sha256}));

    // Emptied so that the check below proves both bad codes were refused before a request went
    // out.
    backend.clearRequests();
    EXPECT_EQ(fetchCode("ZZ"), "routing_country_unavailable");
    EXPECT_EQ(fetchCode("de"), "routing_country_unavailable");
    EXPECT_TRUE(backend.requests().empty());
    // A well-formed code does reach the backend, so this comes after the check for no requests.
    EXPECT_EQ(fetchCode("FR"), "not_found");  // nothing published
}

TEST_F(ClientRouting, ShippedTrustListTrustsNoKey) {
    publish("DE", firstVersion + 3, key_);
    // Removes the fixture's data folder override, and with it the trust list that names the test
    // key.
    routingresources::setDataFolderForTesting(std::nullopt);
    EXPECT_EQ(fetchCode("DE"), "routing_policy_unavailable");
    EXPECT_EQ(floor("DE"), std::nullopt);
}

TEST_F(ClientRouting, ListsTheDirectoryCountriesSorted) {
    // Nothing published: an empty directory is refused, not read as no countries.
    EXPECT_EQ(problemCode([&] { io.run(client->routingCountries()); }), "routing_policy_unavailable");

    publish("JP", firstVersion, key_);
    publish("DE", firstVersion + 1, key_);
    publish("US", firstVersion + 2, key_);
    EXPECT_EQ(io.run(client->routingCountries()), (std::vector<std::string>{"DE", "JP", "US"}));
    // The refused call at the top also sent a request, hence two entries, with the successful one
    // at index 1.
    const auto listed = backend.requests("GET", "/v1/routing-policy/countries");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[1].header("Authorization"));

    publish("CN", firstVersion - 1, key_);  // one item below the lowest version spoils the whole directory
    EXPECT_EQ(problemCode([&] { io.run(client->routingCountries()); }), "routing_policy_unavailable");
}

TEST(ClientRoutingOrigin, OriginOfNoEnvironmentIsRefusedFirst) {
    IOThread io;
    auto transport = std::make_shared<URLTransport>(io.executor(), false);
    // Signed out, too: a request would fail for want of a session instead.
    auto client = std::make_shared<APIClient>(io.executor(), "https://api.example.net",
                                              std::make_shared<MemoryVault>(), transport, true,
                                              AppleClientRuntime::native);
    // A missing session would give another code, so this one shows that the origin is checked
    // first.
    EXPECT_EQ(problemCode([&] { io.run(client->routingCountries()); }), "routing_mode_unsupported");
    EXPECT_EQ(problemCode([&] { io.run(client->countryRouting("DE", 0)); }), "routing_mode_unsupported");
}

}  // namespace
