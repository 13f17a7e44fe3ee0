// The provider's OpenVPN starts under the real tunnel service against
// Debian's OpenVPN server in a node namespace: a service session built from
// its connection parameters and a personal profile with credentials, each
// started through the client library, carrying traffic, and stopped.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/Connection.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"
#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "lab/OpenVPNServer.hpp"
#include "platform/Keychain.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/ServiceHarness.hpp"
#include "support/ServiceLab.hpp"

namespace orvinta::tunnel {
namespace {

using lab::Namespace;
using nlohmann::json;
using platform::NEVPNStatus;
using platform::PropertyValue;
using namespace std::chrono_literals;
using testing::fileText;
using testing::pingFrom;
using testing::waitFor;

constexpr const char* nodeAddress = "10.89.0.2";

class OpenVPNThroughService : public testing::ServiceLab {
protected:
    void SetUp() override {
        ServiceLab::SetUp();
        if (IsSkipped()) return;
        if (lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
        makePKI();
        lab::writeOpenVPNPasswordCheck(folder_ / "verify.sh", "alice", "right");
    }

    void makePKI() { lab::makeOpenVPNPKI(folder_.path(), "vpn.test"); }

    // The server pushes a name server and a route; with `withPassword` it
    // asks for alice's password.
    void startServer(const std::string& proto, int port, bool withPassword) {
        std::vector<std::string> argv = lab::openVPNServerArguments(folder_.path(), proto, nodeAddress, port);
        argv.insert(argv.end(), {"--push", "dhcp-option DNS 10.96.0.53", "--push", "route 10.97.0.0 255.255.255.0"});
        if (withPassword) {
            argv.insert(argv.end(), {"--script-security", "2", "--auth-user-pass-verify", path("verify.sh"), "via-file"});
        } else {
            argv.insert(argv.end(), {"--verify-client-cert", "require"});
        }
        serverLog_ = folder_ / "server.log";
        ASSERT_TRUE(lab::startOpenVPNServer(node(), std::move(argv), serverLog_, server_)) << fileText(serverLog_);
    }

    std::shared_ptr<platform::NETunnelProviderManager> saveConfiguration() {
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(testing::kTestTunnelBundle);
        protocol.serverAddress = "OpenVPN";
        protocol.providerConfiguration = PropertyValue::Dictionary{{"testDataHome", PropertyValue(dataHome().string())}};
        return save(protocol);
    }

    void startWith(platform::NETunnelProviderManager& manager, const std::string& mode, const std::string& bootstrap) {
        PropertyValue::Dictionary options;
        options["test_start"] = PropertyValue(mode);
        options["bootstrap"] = PropertyValue(PropertyValue::Data(bootstrap.begin(), bootstrap.end()));
        manager.session()->startTunnel(options);
    }

    // Whether anything under the folder holds the text.
    static bool anyFileHolds(const std::filesystem::path& folder, const std::string& text) {
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
            if (entry.is_regular_file() && fileText(entry.path()).find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    std::optional<lab::ChildProcess> server_;
    std::filesystem::path serverLog_;
};

// A service session: the connection's parameters make the configuration
// (TCP chosen by the transport, the server name checked against the
// certificate, pushed routes taken and pushed DNS ignored for the session's).
TEST_F(OpenVPNThroughService, ServiceSessionCarriesTrafficWithTheSessionsSettings) {
    startServer("tcp-server", 1195, false);
    Connection connection;
    connection.protocol = "openvpn";
    connection.endpoint_host = nodeAddress;
    connection.endpoint_port = 1195;
    connection.transport = "tcp";
    connection.mtu = 1400;
    connection.dns_servers = {"10.96.0.54"};
    connection.ca_certificate_pem = fileText(folder_ / "ca.crt");
    connection.client_certificate_pem = fileText(folder_ / "client.crt");
    connection.server_name = "vpn.test";
    const json bootstrap = {{"connection", json::parse(JSON::encoder().encode(connection))},
                            {"private_key", fileText(folder_ / "client.key")}};
    auto manager = saveConfiguration();
    startWith(*manager, "openvpn", bootstrap.dump());
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service().log() << fileText(serverLog_);

    EXPECT_TRUE(pingFrom(service().network(), "10.96.0.1")) << fileText(serverLog_);
    const auto routes = service().network().ipOutput({"-4", "route", "show", "table", "all"});
    EXPECT_NE(routes.find("10.97.0.0/24"), std::string::npos) << routes;
    const std::string resolv = fileText(service().resolvConf());
    EXPECT_NE(resolv.find("nameserver 10.96.0.54"), std::string::npos) << resolv;
    EXPECT_EQ(resolv.find("10.96.0.53"), std::string::npos) << resolv;
    EXPECT_NE(fileText(serverLog_).find("TCP"), std::string::npos);
    // The client key never reaches the shared group files.
    EXPECT_FALSE(anyFileHolds(dataHome() / "Preferences", "PRIVATE KEY"));

    manager->session()->stopTunnel();
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
    EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s));
    EXPECT_FALSE(lastError(*manager));
    EXPECT_EQ(service().network().ipOutput({"-4", "route", "show", "table", "all"}).find("10.97.0.0"), std::string::npos);
}

// A name the server's certificate does not carry: the session is refused
// and the start fails; the service reports the tunnel disconnected.
TEST_F(OpenVPNThroughService, ServiceSessionWithTheWrongServerNameFails) {
    startServer("udp4", 1194, false);
    Connection connection;
    connection.protocol = "openvpn";
    connection.endpoint_host = nodeAddress;
    connection.endpoint_port = 1194;
    connection.mtu = 1400;
    connection.ca_certificate_pem = fileText(folder_ / "ca.crt");
    connection.client_certificate_pem = fileText(folder_ / "client.crt");
    connection.server_name = "other.test";
    const json bootstrap = {{"connection", json::parse(JSON::encoder().encode(connection))},
                            {"private_key", fileText(folder_ / "client.key")}};
    auto manager = saveConfiguration();
    startWith(*manager, "openvpn", bootstrap.dump());
    ASSERT_TRUE(waitFor([&] { return manager->connection().status() == NEVPNStatus::connecting; }, 10s));
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected, 60s)) << service().log();
    EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s));
    // The base class's error reaches the app sanitized.
    const auto error = lastError(*manager);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.orvinta.tunnel");
    EXPECT_EQ(problemCode(error), "tunnel_unavailable");
}

// A personal profile with credentials: the password goes to the keychain
// item of the extension for the run and is gone after the stop; the pushed
// routes and DNS are ignored, the profile's DNS is used.
TEST_F(OpenVPNThroughService, PersonalProfileWithCredentialsRunsAndCleansUp) {
    startServer("udp4", 1194, true);
    std::string text = "client\ndev tun\nproto udp\nremote " + std::string(nodeAddress) + " 1194\n" +
                       "verify-x509-name server name\nauth-user-pass\ndhcp-option DNS 10.96.0.55\n" +
                       "<ca>\n" + fileText(folder_ / "ca.crt") + "</ca>\n" + "<cert>\n" + fileText(folder_ / "client.crt") +
                       "</cert>\n<key>\n" + fileText(folder_ / "client.key") + "</key>\n";
    PersonalProfile profile("Home", text);
    profile.dns = PersonalDNS::configuration;
    profile.username = "alice";
    profile.password = "right";
    auto manager = saveConfiguration();
    startWith(*manager, "personal", JSON::encoder().encode(profile));
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service().log() << fileText(serverLog_);

    EXPECT_TRUE(pingFrom(service().network(), "10.96.0.1")) << fileText(serverLog_);
    const auto routes = service().network().ipOutput({"-4", "route", "show", "table", "all"});
    EXPECT_EQ(routes.find("10.97.0.0/24"), std::string::npos) << routes;
    const std::string resolv = fileText(service().resolvConf());
    EXPECT_NE(resolv.find("nameserver 10.96.0.55"), std::string::npos) << resolv;
    EXPECT_EQ(resolv.find("10.96.0.53"), std::string::npos) << resolv;

    // One password item of the extension's service holds the password; no
    // other file of the run does.
    const auto keychain = dataHome() / "orvinta" / "keychain";
    ASSERT_TRUE(std::filesystem::exists(keychain));
    EXPECT_TRUE(anyFileHolds(keychain, "right"));
    EXPECT_FALSE(anyFileHolds(dataHome() / "Preferences", "right"));
    EXPECT_EQ(service().log().find("right"), std::string::npos);

    manager->session()->stopTunnel();
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
    EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s));
    EXPECT_FALSE(anyFileHolds(keychain, "right"));
}

// A wrong password: the server refuses, the start fails, the item goes with
// the stop that follows the failed start.
TEST_F(OpenVPNThroughService, PersonalProfileWithAWrongPasswordFailsAndLeavesNoItem) {
    startServer("udp4", 1194, true);
    std::string text = "client\ndev tun\nproto udp\nremote " + std::string(nodeAddress) + " 1194\n" +
                       "verify-x509-name server name\nauth-user-pass\n" + "<ca>\n" + fileText(folder_ / "ca.crt") +
                       "</ca>\n" + "<cert>\n" + fileText(folder_ / "client.crt") + "</cert>\n<key>\n" +
                       fileText(folder_ / "client.key") + "</key>\n";
    PersonalProfile profile("Home", text);
    profile.username = "alice";
    profile.password = "wrong";
    auto manager = saveConfiguration();
    startWith(*manager, "personal", JSON::encoder().encode(profile));
    ASSERT_TRUE(waitFor([&] { return manager->connection().status() == NEVPNStatus::connecting; }, 10s));
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected, 90s)) << service().log();
    EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s));
    EXPECT_FALSE(anyFileHolds(dataHome() / "orvinta" / "keychain", "wrong"));
    const auto error = lastError(*manager);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.orvinta.tunnel");
    EXPECT_EQ(problemCode(error), "tunnel_unavailable");
}

}  // namespace
}  // namespace orvinta::tunnel
