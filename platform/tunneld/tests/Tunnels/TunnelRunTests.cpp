// Tunnel runs: the provider process from start to exit, its control channel,
// status, messages and the rule of one tunnel at a time.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <gtest/gtest.h>
#include <thread>

#include "OrvintaCoding/Base64.hpp"
#include "support/ServiceHarness.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::testing::ServiceClient;
using orvinta::tunneld::testing::ServiceUnderTest;
using orvinta::tunneld::testing::providerConfiguration;

constexpr int runDisconnected = 1, runConnecting = 2, runConnected = 3, runReasserting = 4, runDisconnecting = 5;

class TunnelRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = ServiceUnderTest::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        service = std::make_unique<ServiceUnderTest>();
        service->start();
        client = service->connect();
        ASSERT_EQ(client->request({{"op", "subscribe"}})["ok"], true);
    }

    std::string save(const std::string& description, json protocolFlags = json::object()) {
        json configuration = providerConfiguration(description);
        for (const auto& [key, value] : protocolFlags.items()) configuration["protocolConfiguration"][key] = value;
        const json reply = client->request({{"op", "save"}, {"configuration", configuration}});
        EXPECT_EQ(reply.value("ok", false), true) << reply;
        const std::string identifier = reply["configuration"].value("identifier", "");
        // The save's own announcements, so later waits see only the run's.
        client->waitStatus(identifier, runDisconnected);
        client->waitEvent([](const json& e) { return e["event"] == "configuration"; });
        return identifier;
    }

    // Starts it and waits until it is connected.
    void startConnected(const std::string& identifier, json options = json::object()) {
        const json reply = client->request({{"op", "start"}, {"identifier", identifier}, {"options", options}});
        ASSERT_EQ(reply.value("ok", false), true) << reply;
        client->waitStatus(identifier, runConnecting);
        client->waitStatus(identifier, runConnected);
    }

    json message(const std::string& identifier, const std::string& text, ServiceClient* through = nullptr) {
        ServiceClient& channel = through ? *through : *client;
        return channel.request({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(text)}});
    }

    std::string messageText(const std::string& identifier, const std::string& text) {
        const json reply = message(identifier, text);
        const auto data = orvinta::base64::decode(reply.value("data", ""));
        EXPECT_TRUE(data) << reply;
        return data ? std::string(data->begin(), data->end()) : std::string();
    }

    bool linkExists(const std::string& name) {
        return orvinta::lab::runCommand({"ip", "-n", service->network().name(), "link", "show", "dev", name}).status == 0;
    }

    std::unique_ptr<ServiceUnderTest> service;
    std::unique_ptr<ServiceClient> client;
};

TEST_F(TunnelRunTest, StartHandsOverTheTunnelAndStopTakesItAway) {
    const std::string identifier = save("run");
    startConnected(identifier);
    const json status = client->request({{"op", "status"}, {"identifier", identifier}});
    EXPECT_EQ(status["status"], runConnected);
    ASSERT_TRUE(status.contains("connectedDate")) << status;
    EXPECT_EQ(status["connectedDate"].get<std::string>().back(), 'Z');
    EXPECT_FALSE(status.contains("lastDisconnectError"));

    const std::string tun = messageText(identifier, "tun");
    EXPECT_EQ(tun.rfind("orvtun", 0), 0u) << tun;
    EXPECT_TRUE(linkExists(tun));
    EXPECT_EQ(messageText(identifier, "mark"), "20306 20522");
    EXPECT_EQ(messageText(identifier, "echo:hello"), "hello");
    const json silent = message(identifier, "noreply");
    EXPECT_EQ(silent["ok"], true);
    EXPECT_FALSE(silent.contains("data"));

    // A second start of the running one is accepted and changes nothing.
    const auto provider = service->providerPid();
    EXPECT_EQ(client->request({{"op", "start"}, {"identifier", identifier}})["ok"], true);
    EXPECT_EQ(service->providerPid(), provider);
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}})["status"], runConnected);

    EXPECT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, runDisconnecting);
    const json down = client->waitStatus(identifier, runDisconnected);
    EXPECT_FALSE(down.contains("lastDisconnectError")) << down;
    EXPECT_FALSE(down.contains("connectedDate")) << down;
    EXPECT_FALSE(linkExists(tun));
    EXPECT_FALSE(service->providerPid());
    EXPECT_EQ(message(identifier, "echo:late")["error"]["code"], 3);
}

TEST_F(TunnelRunTest, AProviderThatEndsOnItsOwnLeavesTheReasonBehind) {
    struct Case {
        const char* name;
        json options;
        const char* trigger;  // a message, or nothing
        std::string domain;
        int code;             // 0: no error expected
        bool askedToStop;     // the provider got a stop with reason providerFailed
    };
    const Case cases[] = {
        {"crash", json::object(), "crash", "NEVPNErrorDomain", 3, false},
        {"exit without a word", json::object(), "exit", "NEVPNErrorDomain", 3, false},
        {"cancel with an error", json::object(), "cancel", "TestDomain", 7, true},
        {"cancel without an error", json::object(), "cancel-plain", "", 0, true},
        {"garbage frame", json::object(), "garbage", "NEVPNErrorDomain", 3, true},
        {"start error", {{"startError", {{"boolean", true}}}}, nullptr, "TestDomain", 5, false},
        {"not JSON after start", {{"garbage", {{"text", "json"}}}}, nullptr, "NEVPNErrorDomain", 3, true},
        {"unknown op after start", {{"garbage", {{"text", "op"}}}}, nullptr, "NEVPNErrorDomain", 3, true},
        {"oversized frame after start", {{"garbage", {{"text", "oversize"}}}}, nullptr, "NEVPNErrorDomain", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string identifier = save(c.name);
        // A provider that fails at once may be gone before its pid could be
        // read: what it logged from here on is this run's.
        const std::size_t logBefore = service->log().size();
        ASSERT_EQ(client->request({{"op", "start"}, {"identifier", identifier}, {"options", c.options}})["ok"], true);
        client->waitStatus(identifier, runConnecting);
        if (c.trigger) {
            client->waitStatus(identifier, runConnected);
            client->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string(c.trigger))}});
        }
        const json down = client->waitStatus(identifier, runDisconnected);
        if (c.code == 0) {
            EXPECT_FALSE(down.contains("lastDisconnectError")) << down;
        } else {
            ASSERT_TRUE(down.contains("lastDisconnectError")) << down;
            EXPECT_EQ(down["lastDisconnectError"]["domain"], c.domain) << down;
            EXPECT_EQ(down["lastDisconnectError"]["code"], c.code) << down;
        }
        const json status = client->request({{"op", "status"}, {"identifier", identifier}});
        EXPECT_EQ(status["status"], runDisconnected);
        EXPECT_EQ(status.contains("lastDisconnectError"), c.code != 0) << status;
        const std::string runLog = service->log().substr(logBefore);
        static const std::regex stopLine("(^|\n)scripted-provider [0-9]+: stop 2\n");
        EXPECT_EQ(std::regex_search(runLog, stopLine), c.askedToStop) << runLog;
        EXPECT_FALSE(service->providerPid());
        // The service goes on: the next start of the same one works.
        startConnected(identifier);
        ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
        const json again = client->waitStatus(identifier, runDisconnected);
        EXPECT_FALSE(again.contains("lastDisconnectError")) << again;
    }
}

TEST_F(TunnelRunTest, StartingAnotherConfigurationStopsTheRunningOneFirst) {
    const std::string first = save("first");
    const std::string second = save("second");
    startConnected(first);
    const auto firstProvider = service->providerPid();
    ASSERT_TRUE(firstProvider);

    ASSERT_EQ(client->request({{"op", "start"}, {"identifier", second}})["ok"], true);
    // In this order: the first goes down, then the second comes up.
    std::vector<std::pair<std::string, int>> seen;
    while (seen.empty() || seen.back() != std::pair<std::string, int>{second, runConnected}) {
        const json event = client->waitEvent([](const json& e) { return e["event"] == "status"; });
        seen.emplace_back(event["configuration"], event["status"]);
    }
    const std::vector<std::pair<std::string, int>> expected = {
        {first, runDisconnecting}, {first, runDisconnected}, {second, runConnecting}, {second, runConnected}};
    EXPECT_EQ(seen, expected);
    EXPECT_NE(service->providerPid(), firstProvider);
    EXPECT_EQ(::kill(*firstProvider, 0), -1) << "the first provider is gone";
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", first}})["status"], runDisconnected);
    EXPECT_EQ(messageText(second, "echo:second"), "second");
    EXPECT_EQ(message(first, "echo:first")["error"]["code"], 3);
}

TEST_F(TunnelRunTest, ErrorReportsOfAnyFormAreLoggedAndTheChannelIsStillRead) {
    const std::string identifier = save("error reports");
    startConnected(identifier);
    for (const char* error : {R"({"domain":"D","code":1,"message":"bad stop"})", R"({"message":5})",
                              R"({"message":{"nested":true}})", R"("just text")", "null"}) {
        SCOPED_TRACE(error);
        EXPECT_EQ(messageText(identifier, std::string("report:") + error), "reported");
        EXPECT_EQ(messageText(identifier, "echo:still read"), "still read");
    }
    EXPECT_NE(service->log().find("reports an error: bad stop"), std::string::npos) << service->log();
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}})["status"], runConnected);
}

// The largest start an application makes: a 3 MiB country policy (6 MiB as
// the hexadecimal text of a data value) beside its bootstrap.
TEST_F(TunnelRunTest, AStartCarryingTheLargestCountryPolicyReachesTheProvider) {
    const std::string identifier = save("smart routing");
    const json options = {{"country_rules", {{"data", std::string(2 * 3 * 1024 * 1024, 'a')}}},
                          {"bootstrap", {{"data", std::string(2 * 64 * 1024, 'b')}}}};
    startConnected(identifier, options);
    EXPECT_EQ(messageText(identifier, "echo:alive"), "alive");
}

// A provider's keychain items stay in its run: gone once it has exited,
// however it ended.
TEST_F(TunnelRunTest, TheKeychainItemsOfARunGoWithItsProvider) {
    struct Case {
        const char* name;
        std::function<void(const std::string& identifier, pid_t provider)> end;
    };
    const Case cases[] = {
        {"killed", [](const std::string&, pid_t provider) { ::kill(provider, SIGKILL); }},
        {"crashed", [this](const std::string& identifier, pid_t) {
             client->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("crash"))}});
         }},
        {"stopped", [this](const std::string& identifier, pid_t) { client->request({{"op", "stop"}, {"identifier", identifier}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string identifier = save(c.name);
        startConnected(identifier);
        const std::filesystem::path item = messageText(identifier, "keychain");
        ASSERT_TRUE(std::filesystem::exists(item)) << item;
        const auto provider = service->providerPid();
        ASSERT_TRUE(provider);
        c.end(identifier, *provider);
        client->waitStatus(identifier, runDisconnected);
        const bool left = std::filesystem::exists(item);
        std::error_code ignored;
        std::filesystem::remove(item, ignored);
        EXPECT_FALSE(left) << item << " outlived its provider";
    }
}

TEST_F(TunnelRunTest, ReassertingShowsInTheStatus) {
    const std::string identifier = save("reasserting");
    startConnected(identifier);
    EXPECT_EQ(messageText(identifier, "reassert:1"), "ok");
    client->waitStatus(identifier, runReasserting);
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}})["status"], runReasserting);
    EXPECT_EQ(messageText(identifier, "reassert:0"), "ok");
    client->waitStatus(identifier, runConnected);
}

TEST_F(TunnelRunTest, PendingMessagesEndWithTheRunAndDepartedClientsHurtNoOne) {
    const std::string identifier = save("messages");
    startConnected(identifier);
    // A client that asks and goes away before the answer.
    {
        auto leaving = service->connect();
        leaving->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("echo:gone"))}});
        leaving->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("hold"))}});
        leaving->send({{"op", "start"}, {"identifier", identifier}});
    }
    EXPECT_EQ(messageText(identifier, "echo:still here"), "still here");

    // A message the provider never answers fails when the provider goes.
    const auto held = client->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("hold"))}});
    EXPECT_EQ(messageText(identifier, "echo:after hold"), "after hold");
    message(identifier, "crash");
    const json failed = client->reply(held);
    EXPECT_EQ(failed["ok"], false) << failed;
    EXPECT_EQ(failed["error"]["code"], 3) << failed;
    client->waitStatus(identifier, runDisconnected);
}

TEST_F(TunnelRunTest, RemovingARunningConfigurationStopsItFirst) {
    const std::string identifier = save("removed");
    startConnected(identifier);
    const std::string tun = messageText(identifier, "tun");
    const json removed = client->request({{"op", "remove"}, {"identifier", identifier}});
    EXPECT_EQ(removed["ok"], true) << removed;
    EXPECT_FALSE(service->providerPid()) << "the reply comes after the provider is gone";
    EXPECT_FALSE(linkExists(tun));
    client->waitStatus(identifier, 0);
    EXPECT_EQ(client->request({{"op", "loadAll"}})["configurations"], json::array());
}

TEST_F(TunnelRunTest, AProviderThatIgnoresTheStopIsKilledAfterTheGrace) {
    const std::string identifier = save("stubborn");
    startConnected(identifier, {{"ignoreStop", {{"boolean", true}}}});
    const auto provider = service->providerPid();
    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, runDisconnecting);
    // The grace is ten seconds; the guard of the wait is longer.
    const json down = client->waitStatus(identifier, runDisconnected);
    EXPECT_FALSE(down.contains("lastDisconnectError")) << down;
    EXPECT_EQ(::kill(*provider, 0), -1);
    EXPECT_NE(service->log().find("did not stop in time"), std::string::npos);
}

TEST_F(TunnelRunTest, TheServiceStopsItsTunnelWhenItStopsAndTakesItWithItWhenKilled) {
    const std::string identifier = save("service ends");
    startConnected(identifier);
    auto provider = service->providerPid();
    ASSERT_TRUE(provider);
    EXPECT_EQ(service->stop(), 0) << service->log();
    EXPECT_EQ(::kill(*provider, 0), -1) << "the provider outlived the service";
    EXPECT_NE(service->log().find("stopping tunnel " + identifier + " (reason 0)"), std::string::npos) << service->log();

    service->start();
    client = service->connect();
    client->request({{"op", "subscribe"}});
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}})["status"], runDisconnected);
    startConnected(identifier);
    provider = service->providerPid();
    const std::string tun = messageText(identifier, "tun");
    service->kill();
    // Killed with the service: nothing of the run stays.
    for (int i = 0; i < 3000 && ::kill(*provider, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(::kill(*provider, 0), -1);
    EXPECT_FALSE(linkExists(tun));
}

}  // namespace
