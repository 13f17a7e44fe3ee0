// The service started by socket activation, and what its provider inherits.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "support/ServiceHarness.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::testing::ServiceUnderTest;
using orvinta::tunneld::testing::providerConfiguration;

// Where each open descriptor of a process points, by number.
std::map<int, std::string> activationDescriptors(pid_t pid) {
    std::map<int, std::string> result;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        char target[PATH_MAX] = {};
        const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
        result[std::stoi(entry.path().filename().string())] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    }
    return result;
}

TEST(ActivationTests, ServesOnTheHandedSocketAndTheProviderInheritsOnlyItsOwn) {
    if (const auto reason = ServiceUnderTest::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    ServiceUnderTest service;
    service.startSocketActivated();
    EXPECT_FALSE(std::filesystem::exists(service.socketPath().parent_path() / "never-made.sock"));
    auto client = service.connect();
    client->request({{"op", "subscribe"}});
    const std::string identifier =
        client->request({{"op", "save"}, {"configuration", providerConfiguration("activated")}})["configuration"]["identifier"];
    ASSERT_EQ(client->request({{"op", "start"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, 3);

    const auto provider = service.providerPid();
    ASSERT_TRUE(provider);
    // Standard input and output on /dev/null, standard error shared with the
    // service, the control socket as 3 and the TUN it was handed; not the
    // listening socket nor anything else of the service.
    const auto fds = activationDescriptors(*provider);
    ASSERT_EQ(fds.size(), 5u);
    EXPECT_EQ(fds.at(0), "/dev/null");
    EXPECT_EQ(fds.at(1), "/dev/null");
    EXPECT_EQ(fds.at(2), activationDescriptors(service.pid()).at(2));
    EXPECT_EQ(fds.at(3).rfind("socket:", 0), 0u) << fds.at(3);
    EXPECT_EQ(fds.at(4), "/dev/net/tun");

    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, 1);
    EXPECT_EQ(service.stop(), 0) << service.log();
    EXPECT_TRUE(std::filesystem::exists(service.socketPath())) << "a handed socket is systemd's to remove";
}

}  // namespace
