// A personal WireGuard profile run by the runtime's personal start under the
// real tunnel service, against the WireGuard test node in a node namespace:
// the engine in its personal mode, the profile's settings in the kernel,
// traffic through the TUN, and the stop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"
#include "backend/Documents.hpp"
#include "support/ServiceLab.hpp"

namespace orvinta::tunnel {
namespace {

using platform::NEVPNStatus;
using platform::PropertyValue;
using namespace std::chrono_literals;
using testing::fileText;
using testing::pingFrom;
using testing::waitFor;

// Runs a personal WireGuard profile from start to stop between two namespaces: the test node
// listens in one, and the tunnel service brings up the client in the other. The fixture makes both
// key pairs, starts the node and waits until it listens. Each test then builds a profile text,
// hands it to the service through a saved configuration, waits for the connected status and looks
// at pings and resolv.conf from the service's side. The node's arguments and the profile text must
// agree on keys, port and addresses, or no handshake completes.
class PersonalWireGuardThroughService : public testing::ServiceLab {
protected:
    void SetUp() override {
        ServiceLab::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the node
        // would still be started for a skipped test.
        if (IsSkipped()) return;
        // The temporary stream is closed at the end of this statement, so the key is on disk
        // before the node is spawned.
        std::ofstream(folder_ / "node.key") << nodeKeys_.privateKey << "\n";
        lab::ProgramOptions options;
        options.argv = {WIREGUARD_TEST_NODE_PROGRAM, "--key-file", (folder_ / "node.key").string(), "--listen-port", "51820",
                        "--tun", "wgn0", "--tun-address", "10.7.0.1/24", "--peer", clientKeys_.publicKey,
                        "--allowed-ip", "10.7.0.2/32"};
        nodeLog_ = folder_ / "node.log";
        options.outputFile = nodeLog_;
        // The node runs until its standard input ends: a pipe held open.
        int control[2];
        // Close-on-exec keeps the write end out of the node; a copy there would stop its standard
        // input from ever ending.
        ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
        lab::Fd readEnd(control[0]);
        nodeControl_ = lab::Fd(control[1]);
        options.passFds = {{readEnd.get(), 0}};
        nodeProcess_.emplace(node().spawn(options));
        // Waiting for this line keeps the tunnel from starting before the node listens.
        ASSERT_TRUE(waitFor([&] { return fileText(nodeLog_).find("ready 51820") != std::string::npos; }, 10s))
            << fileText(nodeLog_);
    }

    // The extra text lands inside the [Interface] section, so it may hold only interface keys,
    // each line ended by a newline, such as "MTU = 1380\n".
    std::string profileText(const std::string& interfaceExtra) const {
        return "[Interface]\nPrivateKey = " + clientKeys_.privateKey + "\nAddress = 10.7.0.2/32\n" + interfaceExtra +
               "\n[Peer]\nPublicKey = " + nodeKeys_.publicKey + "\nEndpoint = 10.89.0.2:51820\nAllowedIPs = 0.0.0.0/0\n" +
               "PersistentKeepalive = 25\n";
    }

    // Returns once the start is requested, not once the tunnel is up; callers wait for the status
    // themselves.
    std::shared_ptr<platform::NETunnelProviderManager> startProfile(const PersonalProfile& profile) {
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(testing::kTestTunnelBundle);
        protocol.serverAddress = "WireGuard";
        protocol.providerConfiguration = PropertyValue::Dictionary{{"testDataHome", PropertyValue(dataHome().string())}};
        auto manager = save(protocol);
        const std::string bootstrap = JSON::encoder().encode(profile);
        PropertyValue::Dictionary options;
        options["test_start"] = PropertyValue(std::string("personal"));
        // The profile travels as the bytes of its JSON, as a data value rather than a string.
        options["bootstrap"] = PropertyValue(PropertyValue::Data(bootstrap.begin(), bootstrap.end()));
        manager->session()->startTunnel(options);
        return manager;
    }

    // Initialized with the fixture, so both pairs exist before SetUp uses them, and each test gets
    // new ones.
    backend::KeyPair clientKeys_ = backend::Keygen();
    backend::KeyPair nodeKeys_ = backend::Keygen();
    std::filesystem::path nodeLog_;
    lab::Fd nodeControl_;
    std::optional<lab::ChildProcess> nodeProcess_;
};

TEST_F(PersonalWireGuardThroughService, ProfileWithItsOwnDNSCarriesTrafficAndStops) {
    PersonalProfile profile("Home WireGuard", profileText("DNS = 10.7.0.53\nMTU = 1380\n"));
    profile.dns = PersonalDNS::configuration;
    auto manager = startProfile(profile);
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service().log();

    EXPECT_TRUE(pingFrom(service().network(), "10.7.0.1"))
        << service().log() << fileText(nodeLog_) << service().network().ipOutput({"rule"})
        << service().network().ipOutput({"route", "show", "table", "all"}) << node().ipOutput({"-s", "link"});
    const std::string resolv = fileText(service().resolvConf());
    EXPECT_NE(resolv.find("nameserver 10.7.0.53"), std::string::npos) << resolv;
    // The link details show that the profile's MTU reached the kernel interface.
    const auto links = service().network().ipOutput({"-d", "link", "show"});
    EXPECT_NE(links.find("mtu 1380"), std::string::npos) << links;

    manager->session()->stopTunnel();
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
    // The process may outlive the disconnected status for a moment, hence the polling.
    EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s));
    EXPECT_EQ(fileText(service().resolvConf()).find("10.7.0.53"), std::string::npos);
}

// Encrypted DNS: the build's resolver over HTTPS for every domain in place of
// the profile's servers.
TEST_F(PersonalWireGuardThroughService, EncryptedDNSReplacesTheProfilesServers) {
    PersonalProfile profile("Home WireGuard", profileText("DNS = 10.7.0.53\n"));
    profile.dns = PersonalDNS::encrypted;
    auto manager = startProfile(profile);
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service().log();
    EXPECT_TRUE(pingFrom(service().network(), "10.7.0.1"));
    const std::string resolv = fileText(service().resolvConf());
    EXPECT_EQ(resolv.find("10.7.0.53"), std::string::npos) << resolv;
    EXPECT_NE(resolv.find("nameserver 1.1.1.1"), std::string::npos) << resolv;
    manager->session()->stopTunnel();
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
}

}  // namespace
}  // namespace orvinta::tunnel
