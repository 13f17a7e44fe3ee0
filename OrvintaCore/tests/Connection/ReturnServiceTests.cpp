// Return-service discovery against the local backend, the engine labels, the
// choice of the mainland destination and the session's return-path check.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Connection/ReturnServiceDiscovery.hpp"
#include "SignedInBackend.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using orvinta::testing::problemOf;
using orvinta::testing::SignedInBackend;
using orvinta::tools::Answer;
using orvinta::tools::LocalBackend;

namespace {

// The service the local backend lists.
const std::string seededService = "0b7e6a52-8f0c-4c1e-9d3a-5b2f7e1c4a90";
// Well formed but not the seeded one, for scripted answers that must be told apart from the
// backend's own.
const std::string otherService = "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// The defaults make a usable item, so a test can spoil a single field. To change a later one, the
// arguments before it have to be written out. The values are inserted without escaping and must
// not contain quotes or backslashes.
std::string serviceJSON(const std::string& serviceID, const std::string& entryNode = "c4a1e2f3-7b6d-4c5e-8f9a-0b1c2d3e4f50",
                        const std::string& routeID = "5d3f1a2b-6c7e-4f80-9a1b-2c3d4e5f6a7b",
                        const std::string& entryRegion = "us-sjc", const std::string& exitRegion = "cn-sha") {
    return R"({"service_id":")" + serviceID + R"(","name":"Path","route_id":")" + routeID +
           R"(","version_id":"9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b","entry_node_id":")" + entryNode +
           R"(","entry_region_code":")" + entryRegion + R"(","exit_region_code":")" + exitRegion + R"("})";
}

// Wraps finished JSON objects in a page; the comma goes before each item except the first, and an
// empty list gives an empty items array.
Answer pageOf(const std::vector<std::string>& items) {
    std::string body = R"({"items":[)";
    for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
    return Answer::json(200, body + R"(],"server_time":")" + LocalBackend::rfc3339(SignedInBackend::serverEpoch) + R"("})");
}

// All discoveries of a test go to one signed-in backend. What the tests assert is the returned
// pairs together with the requests that the backend recorded for the listing.
class ReturnServiceDiscovery : public ::testing::Test {
protected:
    using Pairs = std::vector<std::pair<VPNProtocol, ReturnService>>;

    Pairs discover(VPNProtocol preference, std::optional<std::string> serviceID = std::nullopt,
                   AppleClientRuntime runtime = AppleClientRuntime::native) {
        // A new client for each call, with the runtime under test. It has to stay alive until
        // run() returns, because the coroutine is handed the client itself and not an owning
        // pointer.
        auto client = fixture.client(runtime);
        return fixture.io.run(returnservice::discover(*client, preference, std::move(serviceID)));
    }
    // Returns everything recorded since the last clearRequests(), not just the requests of the
    // latest discovery.
    std::vector<tools::RecordedRequest> requests() { return fixture.backend.requests("GET", "/v1/return-services"); }

    SignedInBackend fixture;
};

}  // namespace

TEST_F(ReturnServiceDiscovery, AutoAsksForHushveilThenWireGuard) {
    const Pairs pairs = discover(VPNProtocol::auto_);

    ASSERT_EQ(pairs.size(), 2u);  // the one listed service, once per protocol
    EXPECT_EQ(pairs[0].first, VPNProtocol::orvinta_hush);
    EXPECT_EQ(pairs[1].first, VPNProtocol::wireguard);
    EXPECT_EQ(pairs[0].second, pairs[1].second);
    EXPECT_EQ(pairs[0].second.service_id, seededService);
    // The identity joins the service identifier, the entry region and the exit region with colons.
    EXPECT_EQ(pairs[0].second.id(), seededService + ":us-sjc:cn-sha");
    EXPECT_TRUE(pairs[0].second.hasEntryPoint());

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    // The whole query is compared, so this fixes the order of the parameters and also that no
    // service_id is sent when none was asked for.
    EXPECT_EQ(sent[0].query, "capability=orvinta-return-path-v1&protocol=orvinta_hush&client_engine_version=" +
                                 std::string(BuildInfo::hushEngine));
    EXPECT_EQ(sent[1].query, "capability=orvinta-return-path-v1&protocol=wireguard&client_engine_version=" +
                                 std::string(BuildInfo::wireGuardEngine));
    EXPECT_TRUE(sent[0].header("Authorization").has_value());
}

TEST_F(ReturnServiceDiscovery, EngineLabelFollowsTheProtocolAndRuntime) {
    struct Case {
        VPNProtocol preference;
        AppleClientRuntime runtime;
        std::string engine;
    };
    // A concrete preference leads to a single request, unlike auto. The ikev2 preference appears
    // twice because its label depends on the runtime.
    const std::vector<Case> cases{
        {VPNProtocol::openvpn, AppleClientRuntime::native, "apple-openvpn-adapter-v1"},
        {VPNProtocol::ikev2, AppleClientRuntime::native, "apple-native-ikev2-adapter-v1"},
        {VPNProtocol::ikev2, AppleClientRuntime::iosOnMac, "apple-ikev2-eap-v1"},
    };
    for (const auto& c : cases) {
        // Without this, the second row would also see the request of the first and find two
        // instead of one.
        fixture.backend.clearRequests();
        EXPECT_EQ(discover(c.preference, std::nullopt, c.runtime).size(), 1u) << c.engine;
        const auto sent = requests();
        ASSERT_EQ(sent.size(), 1u) << c.engine;
        EXPECT_EQ(sent[0].queryValue("client_engine_version"), c.engine);
        EXPECT_EQ(sent[0].queryValue("protocol"), std::string(rawValue(c.preference)));
    }
}

// Discovery answers with an empty list here and does not throw, although asking for the engine
// label of the same protocol is an error, as the label table below shows.
TEST_F(ReturnServiceDiscovery, RushlineIsNeverAsked) {
    EXPECT_TRUE(discover(VPNProtocol::orvinta_rushline).empty());
    EXPECT_TRUE(requests().empty());
}

TEST_F(ReturnServiceDiscovery, ServiceIdentifierIsCheckedAndSentLast) {
    // The identifier becomes part of the query string, where an & would begin another parameter.
    // It is therefore refused locally, before a request is sent.
    EXPECT_EQ(problemOf([&] { discover(VPNProtocol::wireguard, "not-a-uuid&x=1"); }),
              APIProblem::local("invalid_request"));
    EXPECT_TRUE(requests().empty());

    const Pairs pairs = discover(VPNProtocol::wireguard, seededService);
    ASSERT_EQ(pairs.size(), 1u);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    // The identifier follows the usual three parameters, whose order does not change.
    EXPECT_EQ(sent[0].query, "capability=orvinta-return-path-v1&protocol=wireguard&client_engine_version=" +
                                 std::string(BuildInfo::wireGuardEngine) + "&service_id=" + seededService);

    // An answer that lists another service than the one asked for.
    fixture.backend.script("GET", "/v1/return-services", pageOf({serviceJSON(otherService)}));
    EXPECT_EQ(problemOf([&] { discover(VPNProtocol::wireguard, seededService); }),
              APIProblem::local("invalid_response"));
}

TEST_F(ReturnServiceDiscovery, OneUnusableItemFailsTheWholeDiscovery) {
    // Each row spoils one field of an otherwise usable item, so the failure can only come from
    // that field. The nil entry node is a well-formed UUID and is refused all the same.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"nil entry node", serviceJSON(otherService, "00000000-0000-0000-0000-000000000000")},
        {"entry node not a UUID", serviceJSON(otherService, "node_us-sjc_1")},
        {"service not a UUID", serviceJSON("rs_1")},
        {"route not a UUID", serviceJSON(otherService, "c4a1e2f3-7b6d-4c5e-8f9a-0b1c2d3e4f50", "route_1")},
        {"empty entry region", serviceJSON(otherService, "c4a1e2f3-7b6d-4c5e-8f9a-0b1c2d3e4f50",
                                           "5d3f1a2b-6c7e-4f80-9a1b-2c3d4e5f6a7b", "")},
        {"empty exit region", serviceJSON(otherService, "c4a1e2f3-7b6d-4c5e-8f9a-0b1c2d3e4f50",
                                          "5d3f1a2b-6c7e-4f80-9a1b-2c3d4e5f6a7b", "us-sjc", "")},
    };
    for (const auto& [name, item] : bad) {
        // A good first page, then the bad item on the second protocol's page.
        fixture.backend.script("GET", "/v1/return-services", pageOf({serviceJSON(otherService)}));
        // The bad item comes after a good one, and the first page was good as well. Neither is
        // returned: a single unusable item discards everything found so far.
        fixture.backend.script("GET", "/v1/return-services", pageOf({serviceJSON(otherService), item}));
        EXPECT_EQ(problemOf([&] { discover(VPNProtocol::auto_); }), APIProblem::local("invalid_response")) << name;
    }
}

TEST_F(ReturnServiceDiscovery, EmptyPageGoesOnAndFailuresPassUnchanged) {
    // Only the first request, the one for orvinta_hush, gets this empty page. The second is
    // answered from the backend's own listing, which gives the single WireGuard pair.
    fixture.backend.script("GET", "/v1/return-services", pageOf({}));
    const Pairs pairs = discover(VPNProtocol::auto_);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, VPNProtocol::wireguard);

    fixture.backend.clearRequests();
    // A failure is treated differently from an empty page: it ends the discovery, and the
    // backend's status and code reach the caller without being replaced by a local problem.
    fixture.backend.script("GET", "/v1/return-services", Answer::error(503, "service_unavailable"));
    const auto problem = problemOf([&] { discover(VPNProtocol::auto_); });
    // Must stop the test if nothing was thrown, since the next lines dereference the problem.
    ASSERT_TRUE(problem) << "discovery succeeded";
    EXPECT_EQ(problem->status, 503);
    EXPECT_EQ(problem->code, "service_unavailable");
    EXPECT_EQ(requests().size(), 1u);  // the second protocol is not asked
}

// The label lookup knows concrete protocols only. Preference auto has no label of its own, because
// discovery first splits it into the protocols it asks for. In this table the runtime matters for
// ikev2 alone; orvinta_hush gets the same label on both.
TEST(ReturnServiceEngine, LabelTable) {
    using R = AppleClientRuntime;
    struct Case {
        VPNProtocol protocol;
        R runtime;
        std::string expected;  // empty: "protocol_incompatible"
    };
    const std::vector<Case> cases{
        {VPNProtocol::auto_, R::native, ""},
        {VPNProtocol::auto_, R::iosOnMac, ""},
        {VPNProtocol::orvinta_rushline, R::native, ""},
        {VPNProtocol::orvinta_rushline, R::iosOnMac, ""},
        {VPNProtocol::orvinta_hush, R::native, std::string(BuildInfo::hushEngine)},
        {VPNProtocol::orvinta_hush, R::iosOnMac, std::string(BuildInfo::hushEngine)},
        {VPNProtocol::wireguard, R::iosOnMac, std::string(BuildInfo::wireGuardEngine)},
        {VPNProtocol::openvpn, R::iosOnMac, "apple-openvpn-adapter-v1"},
        {VPNProtocol::ikev2, R::iosOnMac, "apple-ikev2-eap-v1"},
        {VPNProtocol::ikev2, R::native, "apple-native-ikev2-adapter-v1"},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(rawValue(c.protocol)) + "/" + std::to_string(static_cast<int>(c.runtime));
        // An empty expectation marks a combination that must throw, so no label in the table can
        // itself be empty.
        if (c.expected.empty()) {
            EXPECT_EQ(problemOf([&] { ReturnService::engine(c.protocol, c.runtime); }),
                      APIProblem::local("protocol_incompatible"))
                << label;
        } else {
            EXPECT_EQ(ReturnService::engine(c.protocol, c.runtime), c.expected) << label;
        }
    }
    // 25 characters ending in a 12-hex-digit revision.
    const std::string_view wireGuard = BuildInfo::wireGuardEngine;
    // Stops the test on a wrong length, because substr(13) throws for a text shorter than 13
    // characters. With 25 characters it leaves the last 12.
    ASSERT_EQ(wireGuard.size(), 25u);
    EXPECT_EQ(wireGuard.substr(13).find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

// An entry point takes a node that is a UUID other than nil, and both regions not empty.
// Upper-case hex digits are accepted.
TEST(ReturnServiceRecord, EntryPoint) {
    const auto service = [](std::string node, std::string entry, std::string exit) {
        // The first four values are plain letters and the good case still passes, so they are not
        // judged here. Discovery is stricter and refuses a route that is not a UUID.
        return ReturnService{"s", "n", "r", "v", std::move(node), std::move(entry), std::move(exit)};
    };
    const std::string node = "C4A1E2F3-7B6D-4C5E-8F9A-0B1C2D3E4F50";
    EXPECT_TRUE(service(node, "us-sjc", "cn-sha").hasEntryPoint());
    EXPECT_FALSE(service("node-1", "us-sjc", "cn-sha").hasEntryPoint());
    EXPECT_FALSE(service("00000000-0000-0000-0000-000000000000", "us-sjc", "cn-sha").hasEntryPoint());
    EXPECT_FALSE(service(node, "", "cn-sha").hasEntryPoint());
    EXPECT_FALSE(service(node, "us-sjc", "").hasEntryPoint());
}

TEST(ReturnServiceRecord, MainlandDestination) {
    // The regions list "wireguard" and nothing else, which makes them ineligible for the openvpn
    // preference used below.
    const auto region = [](std::string code) { return Region{std::move(code), "R", true, {"wireguard"}, {}, {}}; };
    const ReturnService noEntry{"a", "A", "r", "v", "00000000-0000-0000-0000-000000000000", "us-sjc", "cn-sha"};
    const ReturnService first{"b", "B", "r", "v", "c4a1e2f3-7b6d-4c5e-8f9a-0b1c2d3e4f50", "us-sjc", "us-lax"};
    const ReturnService second{"c", "C", "r", "v", "d4a1e2f3-7b6d-4c5e-8f9a-0b1c2d3e4f50", "us-sjc", "cn-sha"};
    // The order matters, because the first service with an entry point is chosen. The nil node at
    // the front checks that unusable services are passed over.
    const std::vector<ReturnService> services{noEntry, first, second};

    // The exit region is not compared with "cn".
    EXPECT_EQ(ReturnService::mainlandDestination(services, {region("us-sjc")}, VPNProtocol::wireguard), first);
    // Once an eligible region "cn" is available, no service is chosen, however many are usable.
    EXPECT_EQ(ReturnService::mainlandDestination(services, {region("us-sjc"), region("cn")}, VPNProtocol::wireguard),
              std::nullopt);
    // "cn" that is not eligible for the preference does not count.
    EXPECT_EQ(ReturnService::mainlandDestination(services, {region("cn")}, VPNProtocol::openvpn), first);
    // No fallback: if the only service lacks an entry point, there is no destination.
    EXPECT_EQ(ReturnService::mainlandDestination({noEntry}, {region("us-sjc")}, VPNProtocol::wireguard), std::nullopt);
}

TEST(ReturnSessionPathCheck, Cases) {
    // The service here is not a UUID and the check still passes, so it is merely compared with the
    // one given. Route and version, in contrast, must be UUIDs.
    const ReturnSessionPath path{"svc", "5d3f1a2b-6c7e-4f80-9a1b-2c3d4e5f6a7b", "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b",
                                 "us-sjc", "cn-sha"};
    struct Case {
        std::string name;
        ReturnSessionPath path;
        // Required in effect: when it is empty the check fails, it does not skip the comparison.
        std::optional<std::string> serviceID;
        std::string entry;
        // Optional in the real sense: when it is empty, the exit is not compared. The path's own
        // exit region must still not be empty, which the last row checks.
        std::optional<std::string> exit;
        bool ready;
    };
    // Changes a copy, so the good path stays intact for the other rows. Each spoiled path then
    // differs from it in a single field.
    auto with = [&](auto change) {
        ReturnSessionPath changed = path;
        change(changed);
        return changed;
    };
    const std::vector<Case> cases{
        {"all given and equal", path, "svc", "us-sjc", "cn-sha", true},
        {"no exit given", path, "svc", "us-sjc", std::nullopt, true},
        {"no service given", path, std::nullopt, "us-sjc", "cn-sha", false},
        {"other service", path, "svc2", "us-sjc", "cn-sha", false},
        {"other entry", path, "svc", "jp-tyo", "cn-sha", false},
        {"other exit", path, "svc", "us-sjc", "cn-bjs", false},
        {"route not a UUID", with([](auto& p) { p.route_id = "route_1"; }), "svc", "us-sjc", std::nullopt, false},
        {"version not a UUID", with([](auto& p) { p.version_id = "v1"; }), "svc", "us-sjc", std::nullopt, false},
        {"empty exit region", with([](auto& p) { p.exit_region_code = ""; }), "svc", "us-sjc", std::nullopt, false},
    };
    for (const auto& c : cases) {
        if (c.ready) {
            EXPECT_NO_THROW(c.path.validate(c.serviceID, c.entry, c.exit)) << c.name;
        } else {
            // Every failing row expects the same problem, so a caller cannot tell from it which
            // field was wrong.
            EXPECT_EQ(problemOf([&] { c.path.validate(c.serviceID, c.entry, c.exit); }),
                      APIProblem::local("return_path_not_ready"))
                << c.name;
        }
    }
}
