// The routing resources of the build tree itself, as the programs there find
// them: the "local" environment is whole, "dev" and "prod" fail closed.
#include <gtest/gtest.h>

#include <string>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Routing/RoutingEnvelope.hpp"
#include "OrvintaCore/Routing/RoutingPolicy.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"
#include "support/RoutingSigning.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;

namespace {

std::string buildResourceText(std::string_view name) {
    const auto file = routingresources::locate(name);
    if (!file) return {};
    return orvinta::testing::textOf(routingresources::read(*file));
}

std::string bundledSplitCode(const RoutingSelection& selection, Date now) {
    return orvinta::testing::problemCode([&] { RoutingPolicy::bundled(selection, now); });
}

TEST(BuildRoutingResources, TrustListHoldsOnlyTheLocalKey) {
    const auto list = JSON::decoder().decode<RoutingTrustList>(buildResourceText("trust"));
    ASSERT_EQ(list.size(), 1u);
    const auto& local = list.at("local");
    EXPECT_EQ(local.environment, "local");
    EXPECT_TRUE(local.key_id.starts_with("local-")) << local.key_id;
    EXPECT_EQ(base64::decode(local.public_key_der).value_or(Bytes{}).size(), 91u);
}

TEST(BuildRoutingResources, LocalSplitPolicyVerifiesAndTheOthersFailClosed) {
    const auto envelope = JSON::decoder().decode<RoutingEnvelope>(buildResourceText("local-policy"));
    const auto payload = base64::decode(envelope.payload).value_or(Bytes{});
    const auto document = JSONDocument::parse(orvinta::testing::textOf(payload));
    const RoutingPolicy written = RoutingPolicy::decodeJSON(document.reader());
    const Date now = written.issued_at.addingSeconds(60);

    const RoutingSelection local{"local", written.version, envelope.sha256, true, std::nullopt};
    const RoutingPolicy verified = RoutingPolicy::bundled(local, now);
    EXPECT_EQ(verified, written);
    EXPECT_EQ(verified.protectedIPv4Routes({"10.8.0.1"}).back(), "10.8.0.1/32");

    // Signed with the build's key only: another digest pin or version is refused.
    EXPECT_EQ(bundledSplitCode({"local", written.version + 1, envelope.sha256, true, std::nullopt}, now),
              "routing_policy_unavailable");
    // The development environment ships a placeholder that no trust entry signs.
    EXPECT_FALSE(buildResourceText("dev-policy").empty());
    EXPECT_EQ(bundledSplitCode({"dev", written.version, envelope.sha256, true, std::nullopt}, now),
              "routing_policy_unavailable");
    EXPECT_EQ(bundledSplitCode({"prod", written.version, envelope.sha256, true, std::nullopt}, now),
              "routing_mode_unsupported");
}

}  // namespace
