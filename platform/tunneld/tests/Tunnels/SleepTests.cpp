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

namespace {

using nlohmann::json;
using orvinta::tunneld::testing::ServiceClient;
using orvinta::tunneld::testing::ServiceUnderTest;
using orvinta::tunneld::testing::providerConfiguration;

// A dbus-daemon of the test's own, configured as a system bus that lets
// everyone own any name.
class PrivateSystemBus {
public:
    PrivateSystemBus() {
        const auto config = folder_ / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><listen>unix:path="
                              << (folder_ / "bus.sock").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow receive_sender=\"*\"/><allow send_type=\"signal\"/></policy></busconfig>\n";
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(output[1], 1);
            const std::string flag = "--config-file=" + config.string();
            ::execlp("dbus-daemon", "dbus-daemon", flag.c_str(), "--nofork", "--nopidfile", "--print-address", nullptr);
            ::_exit(127);
        }
        ::close(output[1]);
        char c;
        while (::read(output[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(output[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    }
    ~PrivateSystemBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    const std::string& address() const { return address_; }

private:
    orvinta::testing::TempFolder folder_;
    pid_t pid_ = -1;
    std::string address_;
};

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
        if (orvinta::lab::runCommand({"dbus-daemon", "--version"}).status != 0) GTEST_SKIP() << "dbus-daemon is not installed";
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
