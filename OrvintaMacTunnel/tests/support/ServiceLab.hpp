#pragma once

// The real tunnel service in a namespace of its own with the provider
// programs installed, a node namespace behind a veth link (10.89.0.1 on the
// service's side, 10.89.0.2 on the node's), and the client library of this
// process pointed at the service. Needs root; skips otherwise.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "packet/Checksum.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/ServiceHarness.hpp"

namespace orvinta::tunnel::testing {

// The test program's bundle identifier, and orvinta-tunnel's in the tests.
inline constexpr const char* kTestTunnelBundle = "com.orvinta.test.tunnel";
inline constexpr const char* kTunnelBundle = "com.orvinta.tunnel";

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// One ICMP echo from the namespace: whether its reply came back (a few tries).
inline bool pingFrom(const lab::Namespace& ns, const std::string& address) {
    return ns.run([&] {
        lab::Fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (!fd) return false;
        std::uint8_t request[24] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'o', 'r', 'v', 'i', 'n', 't', 'a'};
        const auto sum = orvinta::packet::checksum({request, sizeof request});
        request[2] = static_cast<std::uint8_t>(sum >> 8);
        request[3] = static_cast<std::uint8_t>(sum);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (::sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return false;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < until) {
                pollfd waiting{fd.get(), POLLIN, 0};
                if (::poll(&waiting, 1, 200) <= 0) continue;
                std::uint8_t reply[2048];
                const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
                if (n < 28) continue;
                const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
                in_addr from{};
                std::memcpy(&from, reply + 12, 4);
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from, text, sizeof text);
                if (text == address && reply[header] == 0 && reply[header + 4] == 0x12 && reply[header + 5] == 0x34) return true;
            }
        }
        return false;
    });
}

class ServiceLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = tunneld::testing::ServiceUnderTest::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        service_ = std::make_unique<tunneld::testing::ServiceUnderTest>();
        std::filesystem::create_symlink(ORVINTA_TEST_TUNNEL_PROVIDER, service_->providersFolder() / kTestTunnelBundle);
        std::filesystem::create_symlink(ORVINTA_TUNNEL_PROGRAM, service_->providersFolder() / kTunnelBundle);
        node_ = std::make_unique<lab::Namespace>();
        node_->ip({"link", "set", "lo", "up"});
        lab::connect({&service_->network(), "up0", "10.89.0.1/24", ""}, {node_.get(), "node0", "10.89.0.2/24", ""});
        prepareService(*service_);
        service_->start();

        dataHome_ = folder_ / "data";
        std::filesystem::create_directories(dataHome_);
        userData_ = folder_ / "user";
        std::filesystem::create_directories(userData_);
        variables_.emplace_back("ORVINTA_TUNNELD_SOCKET", service_->socketPath().string());
        variables_.emplace_back("ORVINTA_GROUP_DIR", dataHome_.string());
        variables_.emplace_back("XDG_DATA_HOME", userData_.string());
    }

    void TearDown() override { platform::disconnectFromTunnelService(); }

    // Before the service starts (its options, how its providers run).
    virtual void prepareService(tunneld::testing::ServiceUnderTest&) {}

    void run(const std::vector<std::string>& argv) {
        const auto result = lab::runCommand(argv);
        ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.output;
    }

    std::shared_ptr<platform::NETunnelProviderManager> save(const platform::NETunnelProviderProtocol& protocol) {
        auto manager = platform::NETunnelProviderManager::create();
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription(std::string("Orvinta test"));
        manager->setEnabled(true);
        std::promise<std::optional<platform::PlatformError>> saved;
        auto answer = saved.get_future();
        manager->saveToPreferences([&saved](const auto& error) { saved.set_value(error); });
        if (answer.wait_for(tunneld::testing::kServiceGuard) != std::future_status::ready) {
            throw std::runtime_error("the client library never answered");
        }
        const auto error = answer.get();
        EXPECT_FALSE(error) << error->what();
        return manager;
    }

    bool waitStatus(platform::NETunnelProviderManager& manager, platform::NEVPNStatus status,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
        return waitFor([&] { return manager.connection().status() == status; }, limit);
    }

    // A provider message through the client library; the reply, or nothing.
    std::optional<std::vector<std::uint8_t>> message(platform::NETunnelProviderManager& manager, const std::string& text) {
        std::promise<std::optional<std::vector<std::uint8_t>>> replied;
        auto answer = replied.get_future();
        manager.session()->sendProviderMessage(std::vector<std::uint8_t>(text.begin(), text.end()),
                                               [&replied](std::optional<std::vector<std::uint8_t>> reply) {
                                                   replied.set_value(std::move(reply));
                                               });
        if (answer.wait_for(tunneld::testing::kServiceGuard) != std::future_status::ready) {
            throw std::runtime_error("no answer to the provider message");
        }
        return answer.get();
    }

    // The error the tunnel last went down with, as the app reads it.
    std::optional<platform::PlatformError> lastError(platform::NETunnelProviderManager& manager) {
        std::promise<std::optional<platform::PlatformError>> fetched;
        auto answer = fetched.get_future();
        manager.session()->fetchLastDisconnectError(
            [&fetched](std::optional<platform::PlatformError> error) { fetched.set_value(std::move(error)); });
        if (answer.wait_for(tunneld::testing::kServiceGuard) != std::future_status::ready) {
            throw std::runtime_error("no answer for the last error");
        }
        return answer.get();
    }
    // The problem code a tunnel error carries ("" for none).
    static std::string problemCode(const std::optional<platform::PlatformError>& error) {
        if (!error) return "";
        const auto found = error->userInfo().find("OrvintaProblemCode");
        return found == error->userInfo().end() ? "" : found->second;
    }

    tunneld::testing::ServiceUnderTest& service() { return *service_; }
    lab::Namespace& node() { return *node_; }
    // The provider's stand-in for the user's data, group and temporary folders.
    const std::filesystem::path& dataHome() const { return dataHome_; }

    orvinta::testing::TempFolder folder_;
    std::unique_ptr<tunneld::testing::ServiceUnderTest> service_;
    std::unique_ptr<lab::Namespace> node_;
    std::filesystem::path dataHome_;
    std::filesystem::path userData_;
    std::list<orvinta::testing::ScopedVariable> variables_;
};

}  // namespace orvinta::tunnel::testing
