// Smart routing connects against the local backend: the country policy is
// fetched and verified against a trust list made for the test before anything
// else happens, and travels to the tunnel with the bootstrap.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "ControllerFixture.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "support/RoutingSigning.hpp"

using namespace orvinta;
using namespace orvinta::testing;
using Stage = ConnectionTimingStage;
using State = ConnectionState;

namespace {

constexpr std::uint64_t version = CountryRoutingPolicy::minimumVersion + 1;

// A policy in force at the fixture's server time (2027-01-15).
std::string payloadJSON(const std::string& country) {
    return R"({"format":"orvinta-country-ipv4-v2","environment":"local","direct_country_code":")" + country +
           R"(","version":)" + std::to_string(version) +
           R"(,"issued_at":"2027-01-10T00:00:00Z","expires_at":"2027-01-30T00:00:00Z","source_sha256":")" +
           std::string(64, 'b') + R"(","direct_ipv4_ranges":[[16777216,16777471]],"dns":"tunnel","ipv6":"block",)"
           R"("attribution":"IP Geolocation by DB-IP","attribution_url":"https://db-ip.com"})";
}

// Passes everything to the vault it wraps and tells of every write.
class WriteWatchingVault final : public Vault {
public:
    WriteWatchingVault(std::shared_ptr<Vault> inner, std::function<void(const std::string& key)> onWrite)
        : inner_(std::move(inner)), onWrite_(std::move(onWrite)) {}

    std::optional<Bytes> read(const std::string& key) const override { return inner_->read(key); }
    void write(const std::optional<Bytes>& data, const std::string& key) override {
        onWrite_(key);
        inner_->write(data, key);
    }
    void update(const std::string& key, const Transform& transform) override {
        onWrite_(key);
        inner_->update(key, transform);
    }

private:
    std::shared_ptr<Vault> inner_;
    std::function<void(const std::string& key)> onWrite_;
};

class SmartRouting : public ControllerTest {
protected:
    SmartRouting() { data_.writeTrust(trusted_); }

    // Publishes the country's policy signed with `signer`.
    RoutingSelection publish(const std::string& country, const TestKey& signer) {
        const std::string payload = payloadJSON(country);
        const RoutingEnvelope envelope = signedEnvelope(payload, signer);
        const RoutingSelection selection{"local", version, envelope.sha256, true, country};
        backend.publishCountryPolicy(country, JSON::encoder().encode(selection), envelopeJSON(envelope));
        return selection;
    }

    void connectSmart() {
        connect("jp-tyo", VPNProtocol::wireguard, std::nullopt, std::nullopt, RoutingMode::smart, "CN");
    }

    RoutingDataFolder data_;
    TestKey trusted_{"P-256"};
};

}  // namespace

TEST_F(SmartRouting, ConnectsWithTheVerifiedPolicy) {
    start();
    const RoutingSelection selection = publish("CN", trusted_);
    driver->pushStatistics(provenStats());
    connectSmart();
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }))
        << diagnostic();

    const auto reported = stages();
    ASSERT_GE(reported.size(), 4u);
    EXPECT_EQ(std::vector<Stage>(reported.begin(), reported.begin() + 4),
              (std::vector<Stage>{Stage::attempt, Stage::rulesBegin, Stage::rulesReady, Stage::stopBegin}));
    const auto line = requestLine();
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line[0], "GET /v1/routing-policy/country?country=CN");
    EXPECT_EQ(line[1], "GET /v1/routing-policy/country/snapshot?country=CN");
    EXPECT_EQ(onMain([&] { return controller->activeRoutingMode(); }), RoutingMode::smart);

    // The tunnel gets the selection and rules that verify there again.
    const auto bootstraps = driver->bootstraps();
    ASSERT_EQ(bootstraps.size(), 1u);
    EXPECT_EQ(bootstraps[0].routing, selection);
    const auto prepared = VerifiedCountryRouting::prepared(bootstraps[0].preparedCountryRules, selection,
                                                           Date::fromEpochSeconds(serverEpoch), CountryRoutingPolicy::minimumVersion);
    EXPECT_TRUE(prepared.policy.contains(16777216 + 10));
    EXPECT_FALSE(prepared.policy.contains(16777472));
}

TEST_F(SmartRouting, APolicySignedByAnotherKeyEndsTheAttempt) {
    start();
    const TestKey stranger("P-256");
    publish("CN", stranger);
    connectSmart();
    ASSERT_TRUE(settled());

    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(failureCode(), "routing_policy_unavailable");
    EXPECT_EQ(stages(), (std::vector<Stage>{Stage::attempt, Stage::rulesBegin}));
    EXPECT_EQ(count("GET", "/v1/entitlements/current"), 0u);
    EXPECT_EQ(count("POST", "/v1/vpn-sessions"), 0u);
    EXPECT_FALSE(pendingText());
    EXPECT_EQ(driver->count("start"), 0u);
}

TEST_F(SmartRouting, ThePolicyIsFetchedThroughTheAPIClient) {
    start();
    publish("CN", trusted_);
    // A controller on a strand of its own, over a client of the same sign-in
    // whose vault tells where the policy's rollback floor is written: the
    // client's own operations never run on the controller's strand.
    const auto mainStrand = boost::asio::make_strand(io.io());
    const std::string floorKey = CountryRoutingPolicy::floorKey("local", "CN");
    int floorWrites = 0;
    int floorWritesOnMain = 0;
    auto watched = std::make_shared<WriteWatchingVault>(vault, [&](const std::string& key) {
        if (key != floorKey) return;
        ++floorWrites;
        if (mainStrand.running_in_this_thread()) ++floorWritesOnMain;
    });
    auto client = std::make_shared<APIClient>(io.executor(), backend.origin(), watched,
                                              std::make_shared<URLTransport>(io.executor(), false), true,
                                              AppleClientRuntime::native, APIClientTiming{clock, nullptr});
    ConnectionControllerEnvironment environment;
    environment.clock = clock;
    environment.sleeper = sleeper;
    controller = std::make_shared<ConnectionController>(mainStrand, client, driver, environment);
    // The attempt ends right after the policy, at the first stop.
    driver->stopAnswers(false);
    boost::asio::post(mainStrand, [&] {
        controller->connect("jp-tyo", VPNProtocol::wireguard, std::nullopt, std::nullopt, RoutingMode::smart, "CN");
    });
    ASSERT_TRUE(eventually([&] { return controller->state() == State::failed; })) << diagnostic();

    EXPECT_EQ(failureCode(), "tunnel_stop_pending");
    EXPECT_EQ(onMain([&] { return floorWrites; }), 1);
    EXPECT_EQ(onMain([&] { return floorWritesOnMain; }), 0);
}

namespace {

// No test-made trust: the build's own trust list, whose "local" entry is the
// public half of the key the build made for the local backend.
class SmartRoutingWithTheBuildsKey : public ControllerTest {
protected:
    SmartRoutingWithTheBuildsKey() { backend.serveSignedCountryPolicies(); }
};

}  // namespace

TEST_F(SmartRoutingWithTheBuildsKey, ConnectsWithThePolicyTheLocalBackendSigned) {
    start();
    driver->pushStatistics(provenStats());
    connect("jp-tyo", VPNProtocol::wireguard, std::nullopt, std::nullopt, RoutingMode::smart, "DE");
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }))
        << diagnostic();
    EXPECT_EQ(onMain([&] { return controller->activeRoutingMode(); }), RoutingMode::smart);

    const auto line = requestLine();
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line[0], "GET /v1/routing-policy/country?country=DE");
    EXPECT_EQ(line[1], "GET /v1/routing-policy/country/snapshot?country=DE");
    const auto bootstraps = driver->bootstraps();
    ASSERT_EQ(bootstraps.size(), 1u);
    const RoutingSelection& selection = bootstraps[0].routing.value();
    EXPECT_EQ(selection.environment, "local");
    EXPECT_EQ(selection.direct_country_code, "DE");
    EXPECT_GE(selection.version, CountryRoutingPolicy::minimumVersion);
    const auto prepared = VerifiedCountryRouting::prepared(bootstraps[0].preparedCountryRules, selection,
                                                           Date::fromEpochSeconds(serverEpoch),
                                                           CountryRoutingPolicy::minimumVersion);
    EXPECT_TRUE(prepared.policy.contains(33'554'432));   // 2.0.0.0
    EXPECT_FALSE(prepared.policy.contains(16'777'216));  // 1.0.0.0, the CN range
}

TEST_F(SmartRoutingWithTheBuildsKey, ACountryTheBackendHasNoPolicyForEndsTheAttempt) {
    start();
    connect("jp-tyo", VPNProtocol::wireguard, std::nullopt, std::nullopt, RoutingMode::smart, "FR");
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(failureCode(), "not_found");
    EXPECT_EQ(count("GET", "/v1/routing-policy/country/snapshot"), 0u);
    EXPECT_EQ(count("POST", "/v1/vpn-sessions"), 0u);
    EXPECT_EQ(driver->count("start"), 0u);
}
