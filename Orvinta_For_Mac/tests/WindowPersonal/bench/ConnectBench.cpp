// Benchmark: a personal WireGuard profile from the start request to the
// first byte of a page fetched through the tunnel, through the
// personal-server model, beside the same start through the tunnel service's
// client alone. Real service, orvinta-tunnel and node in lab namespaces.
// Prints medians of 10; asserts no timing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "OrvintaCore/Tunnel/PersonalProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderConfiguration.hpp"
#include "PersonalLab.hpp"

namespace orvinta::testing {
namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class PersonalConnectBench : public PersonalLab {};

TEST_F(PersonalConnectBench, StartToFirstPageByte) {
    const PersonalProfile profile = imported("Bench.conf");
    io.call([&] { model->save(profile); });
    io.run(model->load());
    std::vector<double> modelled, runtime;
    for (int round = 0; round < 10; ++round) {
        auto start = std::chrono::steady_clock::now();
        io.run(model->connect(profile));
        ASSERT_EQ(fetch(), page);
        modelled.push_back(since(start));
        ASSERT_TRUE(io.run(model->disconnect(profile.id())));

        // The same through the client library alone: save, start, wait, fetch.
        start = std::chrono::steady_clock::now();
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(tunnel::testing::kTunnelBundle);
        protocol.serverAddress = profile.name;
        platform::PropertyValue::Dictionary saved;
        for (const auto& [key, value] : PersonalProviderConfiguration::values(profile.id(), AppEnvironment::local))
            saved.emplace(key, platform::PropertyValue(value));
        protocol.providerConfiguration = saved;
        auto manager = save(protocol);
        const std::string bootstrap = PersonalProviderBootstrap::encode(profile);
        manager->session()->startTunnel(platform::PropertyValue::Dictionary{
            {"bootstrap", platform::PropertyValue::Data(bootstrap.begin(), bootstrap.end())}});
        ASSERT_TRUE(waitStatus(*manager, platform::NEVPNStatus::connected));
        ASSERT_EQ(fetch(), page);
        runtime.push_back(since(start));
        manager->connection().stopVPNTunnel();
        ASSERT_TRUE(waitStatus(*manager, platform::NEVPNStatus::disconnected));
    }
    std::printf("personal WireGuard start to first page byte (incl. curl), median of 10:\n");
    std::printf("  through the personal-server model: %8.1f ms\n", median(modelled));
    std::printf("  client library alone (runtime):    %8.1f ms\n", median(runtime));
    std::printf("  ratio model / runtime:             %8.2f\n", median(modelled) / median(runtime));
}

}  // namespace
}  // namespace orvinta::testing
