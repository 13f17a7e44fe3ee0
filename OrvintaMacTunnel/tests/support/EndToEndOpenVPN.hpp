#pragma once

// The end-to-end lab for OpenVPN: Debian's openvpn server in the node
// namespace with its TUN at 10.64.0.1/24 (where the lab's web server
// listens), the local backend's OpenVPN sessions pointed at it, and the
// personal-profile configuration the application's driver saves.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/AppEnvironment.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderConfiguration.hpp"
#include "lab/NetworkLab.hpp"
#include "lab/OpenVPNServer.hpp"
#include "support/EndToEndLab.hpp"

namespace orvinta::tunnel::testing {

// The name in the node's server certificate, which service sessions check.
inline constexpr const char* kOpenVPNServerName = "vpn.test";

struct OpenVPNNodeOptions {
    std::string proto = "udp4";  // or "tcp-server"
    int port = 1194;
    // Clients must also log in with this user name and password.
    std::optional<std::pair<std::string, std::string>> password;
    // The server's socket buffers (--sndbuf, --rcvbuf), bytes; 0 leaves the
    // system's default. A production server that carries many clients raises
    // them to the system's maximum (4 MiB on these machines): with the default
    // (208 KiB) a single-threaded server that misses a few milliseconds of CPU
    // drops a whole burst of a client's datagrams at its socket.
    int socketBuffers = 4 << 20;
};

class OpenVPNEndToEndLab : public EndToEndLab {
protected:
    void SetUp() override {
        EndToEndLab::SetUp();
        if (IsSkipped()) return;
        if (lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
        lab::makeOpenVPNPKI(folder_.path(), kOpenVPNServerName);
    }

    void TearDown() override {
        stopOpenVPNNode();
        EndToEndLab::TearDown();
    }

    std::filesystem::path serverLog() const { return folder_ / "openvpn.log"; }
    // What a failing wait shows: the service's and the server's logs.
    std::string logs() const { return service_->log() + "\n--- openvpn ---\n" + fileText(serverLog()); }

    // The server in the node namespace; it accepts clients of the lab's CA and
    // of the backend's device CA (the service sessions' certificates).
    void startOpenVPNNode(const OpenVPNNodeOptions& options) {
        node_options_ = options;
        {
            std::ofstream bundle(folder_ / "clients-ca.crt");
            bundle << fileText(folder_ / "ca.crt") << backend().deviceCertificateCAPEM();
        }
        std::vector<std::string> argv =
            lab::openVPNServerArguments(folder_.path(), options.proto, kNodeAddress, options.port, "10.64.0.0");
        for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == "--ca") argv[i + 1] = (folder_ / "clients-ca.crt").string();
        }
        argv.insert(argv.end(), {"--push", "route 10.65.0.0 255.255.255.0"});
        if (options.socketBuffers > 0) {
            const auto bytes = std::to_string(options.socketBuffers);
            argv.insert(argv.end(), {"--sndbuf", bytes, "--rcvbuf", bytes});
        }
        if (options.password) {
            lab::writeOpenVPNPasswordCheck(folder_ / "verify.sh", options.password->first, options.password->second);
            argv.insert(argv.end(),
                        {"--script-security", "2", "--auth-user-pass-verify", (folder_ / "verify.sh").string(), "via-file"});
        }
        ASSERT_TRUE(lab::startOpenVPNServer(node(), std::move(argv), serverLog(), server_))
            << fileText(serverLog());
    }

    void stopOpenVPNNode() {
        if (!server_) return;
        server_->signal(SIGTERM);
        server_->wait();
        server_.reset();
    }

    // New OpenVPN sessions of the backend name the node.
    void nameOpenVPNNode(const std::string& transport) {
        backend().setNodeConnection("openvpn", nlohmann::json{{"endpoint_host", kNodeAddress},
                                                               {"endpoint_port", node_options_.port},
                                                               {"transport", transport},
                                                               {"server_name", kOpenVPNServerName},
                                                               {"ca_certificate_pem", fileText(folder_ / "ca.crt")},
                                                               {"dns_servers", nlohmann::json::array({kNodeTunnelAddress})}}
                                                   .dump());
    }

    // Starts the session's tunnel as the connection controller does and
    // waits until it is connected. The start-up session in the start options
    // is taken over only within 10 s of its capture; on a loaded machine the
    // provider can come up later than that, and such a start (it fails with
    // "credential_refresh_required" no sooner than 10 s after the capture) is
    // made again with a fresh capture, a few times at most.
    bool startServiceSession(platform::NETunnelProviderManager& manager, const VPNSession& session,
                             const std::string& privateKey) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto captured = std::chrono::steady_clock::now();
            startService(manager, lab().bootstrapFor(session, std::nullopt, privateKey));
            bool left = false;
            const bool settled = waitFor(
                [&] {
                    const auto status = manager.connection().status();
                    left = left || status != platform::NEVPNStatus::disconnected;
                    return status == platform::NEVPNStatus::connected ||
                           (left && status == platform::NEVPNStatus::disconnected);
                },
                std::chrono::seconds(60));
            if (manager.connection().status() == platform::NEVPNStatus::connected) return true;
            if (!settled || std::chrono::steady_clock::now() - captured < std::chrono::seconds(10)) return false;
            if (problemCode(lastError(manager)) != "credential_refresh_required") return false;
        }
        return false;
    }

    // A personal .ovpn profile for the node, with the lab's client
    // certificate (and the password the node asks for, if any).
    PersonalProfile personalProfile() const {
        std::string text = "client\ndev tun\nproto " + std::string(node_options_.proto == "udp4" ? "udp" : "tcp") +
                           "\nremote " + kNodeAddress + " " + std::to_string(node_options_.port) +
                           "\nverify-x509-name server name\ndhcp-option DNS " + kNodeTunnelAddress + "\n";
        if (node_options_.password) text += "auth-user-pass\n";
        text += "<ca>\n" + fileText(folder_ / "ca.crt") + "</ca>\n<cert>\n" + fileText(folder_ / "client.crt") +
                "</cert>\n<key>\n" + fileText(folder_ / "client.key") + "</key>\n";
        PersonalProfile profile("Home", text);
        profile.dns = PersonalDNS::configuration;
        if (node_options_.password) {
            profile.username = node_options_.password->first;
            profile.password = node_options_.password->second;
        }
        return profile;
    }

    // The configuration that the application's driver saves for a personal
    // profile, for orvinta-tunnel.
    std::shared_ptr<platform::NETunnelProviderManager> savePersonalConfiguration(const PersonalProfile& profile) {
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(kTunnelBundle);
        protocol.serverAddress = profile.name;
        platform::PropertyValue::Dictionary configuration;
        for (const auto& [key, value] : PersonalProviderConfiguration::values(profile.id(), AppEnvironment::local)) {
            configuration[key] = platform::PropertyValue(value);
        }
        protocol.providerConfiguration = configuration;
        return save(protocol);
    }

    static void startPersonal(platform::NETunnelProviderManager& manager, const PersonalProfile& profile) {
        const std::string bootstrap = PersonalProviderBootstrap::encode(profile);
        platform::PropertyValue::Dictionary options;
        options["bootstrap"] = platform::PropertyValue(platform::PropertyValue::Data(bootstrap.begin(), bootstrap.end()));
        manager.session()->startTunnel(options);
    }

    // The "stats" reply as JSON; null when there was none or it is no JSON.
    nlohmann::json stats(platform::NETunnelProviderManager& manager) {
        const auto reply = message(manager, "stats");
        if (!reply) return nullptr;
        return nlohmann::json::parse(std::string(reply->begin(), reply->end()), nullptr, false);
    }

    // Waits as the application does: asking for "stats" every second or so,
    // which keeps the tunnel from ending for want of its application.
    bool waitAsking(platform::NETunnelProviderManager& manager, const std::function<bool()>& done,
                    std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            if (manager.connection().status() == platform::NEVPNStatus::connected) (void)message(manager, "stats");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return done();
    }

    // The service namespace's routes (all tables).
    std::string routes() { return service().network().ipOutput({"route", "show", "table", "all"}); }

    std::optional<lab::ChildProcess> server_;
    OpenVPNNodeOptions node_options_;
};

// A byte counter of a "stats" reply (0 when absent or no number).
inline std::uint64_t statsCount(const nlohmann::json& stats, const char* key) {
    if (!stats.is_object() || !stats.contains(key) || !stats[key].is_string()) return 0;
    try {
        return std::stoull(stats[key].get<std::string>());
    } catch (...) {
        return 0;
    }
}

}  // namespace orvinta::tunnel::testing
