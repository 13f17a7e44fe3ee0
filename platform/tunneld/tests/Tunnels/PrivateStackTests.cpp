// The private network stacks the service makes for its providers' packet
// bridges: what a request may ask for, and stacks handed over to a provider
// that runs without the right to make a namespace.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "OrvintaCoding/Base64.hpp"
#include "support/ServiceHarness.hpp"
#include "tunneld/ProviderMessage.hpp"
#include "tunneld/ProviderStacks.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::ProviderMalformed;
using orvinta::tunneld::ProviderStackRequest;
using orvinta::tunneld::testing::ServiceClient;
using orvinta::tunneld::testing::ServiceUnderTest;
using orvinta::tunneld::testing::providerConfiguration;

struct StackRequestCase {
    const char* name;
    const char* body;
    std::size_t held;  // stacks the run holds already
    // "malformed" (the provider is not trusted further), "refused" or "made".
    const char* outcome;
};

TEST(StackRequest, OnlyAnMTUInRangeAndTheLoopbackChoiceUpToTheRunsLimit) {
    const StackRequestCase cases[] = {
        {"smallest MTU", R"({"op":"stack","id":1,"mtu":576,"loopback":false})", 0, "made"},
        {"largest MTU", R"({"op":"stack","id":1,"mtu":9000,"loopback":true})", 1, "made"},
        {"MTU too small", R"({"op":"stack","id":1,"mtu":575,"loopback":false})", 0, "refused"},
        {"MTU too large", R"({"op":"stack","id":1,"mtu":9001,"loopback":false})", 0, "refused"},
        {"MTU zero", R"({"op":"stack","id":1,"mtu":0,"loopback":false})", 0, "refused"},
        {"MTU negative", R"({"op":"stack","id":1,"mtu":-1280,"loopback":false})", 0, "refused"},
        {"MTU that wraps", R"({"op":"stack","id":1,"mtu":18446744073709551615,"loopback":false})", 0, "refused"},
        {"a third stack", R"({"op":"stack","id":1,"mtu":1280,"loopback":false})", 2, "refused"},
        {"far over the limit", R"({"op":"stack","id":1,"mtu":1280,"loopback":false})", 50, "refused"},
        {"MTU as text", R"({"op":"stack","id":1,"mtu":"1280","loopback":false})", 0, "malformed"},
        {"MTU with a fraction", R"({"op":"stack","id":1,"mtu":1280.5,"loopback":false})", 0, "malformed"},
        {"no MTU", R"({"op":"stack","id":1,"loopback":false})", 0, "malformed"},
        {"loopback as a number", R"({"op":"stack","id":1,"mtu":1280,"loopback":1})", 0, "malformed"},
        {"no loopback", R"({"op":"stack","id":1,"mtu":1280})", 0, "malformed"},
        {"no id", R"({"op":"stack","mtu":1280,"loopback":false})", 0, "malformed"},
        {"a path", R"({"op":"stack","id":1,"mtu":1280,"loopback":false,"path":"/proc/1/ns/net"})", 0, "malformed"},
        {"an interface", R"({"op":"stack","id":1,"mtu":1280,"loopback":false,"interface":"eth0"})", 0, "malformed"},
        {"a namespace", R"({"op":"stack","id":1,"mtu":1280,"loopback":false,"namespace":"host"})", 0, "malformed"},
    };
    for (const auto& c : cases) {
        const auto message = orvinta::tunneld::decodeProviderMessage(c.body);
        std::string outcome;
        if (std::holds_alternative<ProviderMalformed>(message)) {
            outcome = "malformed";
        } else if (const auto* request = std::get_if<ProviderStackRequest>(&message)) {
            outcome = orvinta::tunneld::stackRequestRefusal(*request, c.held) ? "refused" : "made";
        } else {
            outcome = "another message";
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

// The scripted provider as the service's default user, with CAP_NET_ADMIN
// alone: it cannot make a namespace, the service makes its stacks.
class ProviderStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = ServiceUnderTest::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        service = std::make_unique<ServiceUnderTest>();
        service->runProvidersUnprivileged();
        service->start();
        client = service->connect();
        ASSERT_EQ(client->request({{"op", "subscribe"}})["ok"], true);
        const json saved = client->request({{"op", "save"}, {"configuration", providerConfiguration("stacks")}});
        ASSERT_EQ(saved.value("ok", false), true) << saved;
        identifier = saved["configuration"].value("identifier", "");
        ASSERT_EQ(client->request({{"op", "start"}, {"identifier", identifier}})["ok"], true);
        client->waitStatus(identifier, 3);
    }

    std::string ask(const std::string& text) {
        const json reply =
            client->request({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(text)}});
        const auto data = orvinta::base64::decode(reply.value("data", ""));
        EXPECT_TRUE(data) << reply;
        return data ? std::string(data->begin(), data->end()) : std::string();
    }

    bool serviceHasLink(const std::string& name) {
        return orvinta::lab::runCommand({"ip", "-n", service->network().name(), "link", "show", "dev", name}).status == 0;
    }

    std::unique_ptr<ServiceUnderTest> service;
    std::unique_ptr<ServiceClient> client;
    std::string identifier;
};

TEST_F(ProviderStackTest, TheServiceHandsOverTwoStacksAtMostAndAClosedOneMakesRoom) {
    // With IPv6 from 1280 on; the TUN in a namespace of the stack's own.
    EXPECT_EQ(ask("stack:1280"), "tun=rb0 ipv6=1 listening") << service->log();
    EXPECT_FALSE(serviceHasLink("rb0"));
    EXPECT_EQ(ask("stack:1000"), "tun=rb0 ipv6=0 listening") << service->log();
    EXPECT_EQ(ask("stack:1280"), "error:nic") << "a third while two are held";
    EXPECT_NE(service->log().find("2 stacks at most"), std::string::npos) << service->log();
    EXPECT_EQ(ask("unstack"), "closed");
    EXPECT_EQ(ask("stack:1500"), "tun=rb0 ipv6=1 listening") << "the closed one no longer counts\n" << service->log();
    EXPECT_EQ(ask("stack:9001"), "error:nic");
    EXPECT_NE(service->log().find("an MTU of 9001"), std::string::npos) << service->log();
    // A refusal costs the provider its request, not the run.
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}})["status"], 3);
}

}  // namespace
