// Sleep and wake: logind's PrepareForSleep on a private system bus, played by
// the test, reaches the provider.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "OrvintaCoding/Base64.hpp"
#include "support/ServiceHarness.hpp"
#include "support/SystemBus.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::testing::PrivateSystemBus;
using orvinta::tunneld::testing::ServiceClient;
using orvinta::tunneld::testing::ServiceUnderTest;
using orvinta::tunneld::testing::providerConfiguration;

// The test's stand-in for logind on that bus.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0) {
            throw std::runtime_error("cannot connect to the private bus");
        }
        if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) throw std::runtime_error("cannot own the logind name");
    }
    ~FakeLogind() { sd_bus_flush_close_unref(bus_); }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    void prepareForSleep(bool sleeping) {
        ASSERT_GE(sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                                     static_cast<int>(sleeping)),
                  0);
        ASSERT_GE(sd_bus_flush(bus_), 0);
    }

private:
    sd_bus* bus_ = nullptr;
};

class SleepTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = ServiceUnderTest::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (const auto reason = PrivateSystemBus::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        service = std::make_unique<ServiceUnderTest>();
    }

    void startWith(const std::vector<std::string>& environment) {
        service->start(environment);
        client = service->connect();
        client->request({{"op", "subscribe"}});
    }

    std::string startTunnel(bool disconnectOnSleep) {
        json configuration = providerConfiguration("sleepy");
        configuration["protocolConfiguration"]["disconnectOnSleep"] = disconnectOnSleep;
        const std::string identifier = client->request({{"op", "save"}, {"configuration", configuration}})["configuration"]["identifier"];
        client->waitStatus(identifier, 1);
        EXPECT_EQ(client->request({{"op", "start"}, {"identifier", identifier}})["ok"], true);
        client->waitStatus(identifier, 3);
        return identifier;
    }

    std::string providerLog(const std::string& identifier) {
        const json reply = client->request({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("log"))}});
        const auto data = orvinta::base64::decode(reply.value("data", ""));
        return data ? std::string(data->begin(), data->end()) : std::string();
    }

    // Asks the provider until its log holds the line; the bus and the
    // client socket are two paths, so the signal may come second.
    bool providerLogs(const std::string& identifier, const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + orvinta::tunneld::testing::kServiceGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (providerLog(identifier).find(line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<ServiceUnderTest> service;
    std::unique_ptr<ServiceClient> client;
};

TEST_F(SleepTest, PrepareForSleepReachesTheProviderOnceLogindIsThere) {
    PrivateSystemBus bus;
    startWith({"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    EXPECT_NE(service->log().find("logind is not on the system bus"), std::string::npos) << service->log();
    const std::string identifier = startTunnel(false);

    FakeLogind logind(bus.address());
    logind.prepareForSleep(true);
    EXPECT_TRUE(providerLogs(identifier, "sleep")) << providerLog(identifier);
    logind.prepareForSleep(false);
    EXPECT_TRUE(providerLogs(identifier, "wake")) << providerLog(identifier);
    EXPECT_EQ(providerLog(identifier), "start\nsleep\nwake\n");
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}})["status"], 3);
}

TEST_F(SleepTest, DisconnectOnSleepStopsTheTunnel) {
    PrivateSystemBus bus;
    FakeLogind logind(bus.address());
    startWith({"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    EXPECT_EQ(service->log().find("logind is not on the system bus"), std::string::npos);
    const std::string identifier = startTunnel(true);
    logind.prepareForSleep(true);
    client->waitStatus(identifier, 5);
    const json down = client->waitStatus(identifier, 1);
    EXPECT_FALSE(down.contains("lastDisconnectError")) << down;
    EXPECT_NE(service->log().find("stopping tunnel " + identifier + " (reason 15)"), std::string::npos);
}

TEST_F(SleepTest, WithoutASystemBusTheServiceSaysSoOnceAndServes) {
    startWith({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/orvinta-test-bus"});
    const std::string identifier = startTunnel(false);
    const std::string log = service->log();
    const auto first = log.find("no system bus");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("no system bus", first + 1), std::string::npos) << log;
    EXPECT_EQ(providerLog(identifier), "start\n");
}

}  // namespace
