/*
 * Takes one imported profile through save, load, connect, disconnect and a second connect,
 * checking both what the model reports and whether the page really arrives.
 */
#include <gtest/gtest.h>

#include "OrvintaCore/Core/L10n.hpp"
#include "PersonalLab.hpp"

namespace orvinta::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(PersonalLab, AnImportedWireGuardFileCarriesAPageAndStopsClean) {
    PersonalProfile profile = imported("Home.conf");
    profile.dns = PersonalDNS::configuration;
    io.call([&] { model->save(profile); });
    io.run(model->load());

    io.run(model->connect(profile));
    EXPECT_EQ(fetch(), page) << service().log();
    // The statistics monitor sees the verified traffic.
    EXPECT_TRUE(io.eventually([&] { return model->state() == ConnectionState::connected; }, 10s)) << service().log();
    // Read on the I/O thread, where the model does its work, so the values cannot change halfway
    // through the checks.
    io.call([&] {
        EXPECT_EQ(model->active(), profile.id());
        EXPECT_EQ(model->statusText(), L10n::text("已连接"));
    });
    const auto official = io.run(model->officialTunnelSignature());
    EXPECT_FALSE(official.signature) << "the personal tunnel is not the service's";

    EXPECT_TRUE(io.run(model->disconnect(profile.id())));
    io.call([&] {
        EXPECT_FALSE(model->active());
        EXPECT_EQ(model->state(), ConnectionState::disconnected);
    });
    EXPECT_EQ(fetch(), "") << "nothing reaches the node once the tunnel is down";

    // Started again, the one configuration is reused.
    io.run(model->connect(profile));
    EXPECT_EQ(fetch(), page);
    EXPECT_TRUE(io.run(model->disconnect(profile.id())));
}

}  // namespace
}  // namespace orvinta::testing
