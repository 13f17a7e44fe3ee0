// The client protocol of orvinta-tunneld, against the service run in a
// namespace of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OrvintaCoding/TextRules.hpp"
#include "support/ServiceHarness.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::testing::ServiceClient;
using orvinta::tunneld::testing::ServiceUnderTest;
using orvinta::tunneld::testing::providerConfiguration;

// Every test works on a service of its own, and the first one relies on that service holding no
// configurations yet: it expects exactly two after two saves.
class ProtocolTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp, so a skipped test leaves `service` null. That is harmless
    // because GoogleTest does not run a test body after a skip in SetUp.
    void SetUp() override {
        if (const auto reason = ServiceUnderTest::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        service = std::make_unique<ServiceUnderTest>();
        service->start();
    }

    // Returns the identifier the service assigned, since the request carries none. The check is an
    // EXPECT because the ASSERT macros only compile in functions that return void.
    std::string saveNew(ServiceClient& client, const std::string& description) {
        const json reply = client.request({{"op", "save"}, {"configuration", providerConfiguration(description)}});
        EXPECT_EQ(reply.value("ok", false), true) << reply;
        return reply["configuration"].value("identifier", "");
    }

    std::unique_ptr<ServiceUnderTest> service;
};

TEST_F(ProtocolTest, SavesLoadsAndRemovesInSaveOrderWithEvents) {
    // The watcher has a connection of its own and subscribes before the first save. Subscribing
    // later could miss the announcements that the waits below depend on.
    auto watcher = service->connect();
    ASSERT_EQ(watcher->request({{"op", "subscribe"}})["ok"], true);
    auto client = service->connect();

    const std::string first = saveNew(*client, "first");
    const std::string second = saveNew(*client, "second");
    EXPECT_TRUE(orvinta::text::isUUID(first)) << first;
    EXPECT_NE(first, second);
    // A saved configuration is disconnected, and the save is announced.
    EXPECT_EQ(watcher->waitStatus(first, 1)["configuration"], first);
    watcher->waitEvent([](const json& e) { return e["event"] == "configuration"; });

    // Saving under an identifier that exists replaces that entry. The list must still hold two
    // entries with the renamed one in front, so an update neither adds a third entry nor moves the
    // old one to the end.
    json changed = providerConfiguration("first, renamed");
    changed["identifier"] = first;
    const json saved = client->request({{"op", "save"}, {"configuration", changed}});
    EXPECT_EQ(saved["configuration"]["identifier"], first);

    json all = client->request({{"op", "loadAll"}});
    ASSERT_EQ(all["configurations"].size(), 2u) << all;
    EXPECT_EQ(all["configurations"][0]["identifier"], first);
    EXPECT_EQ(all["configurations"][0]["localizedDescription"], "first, renamed");
    EXPECT_EQ(all["configurations"][1]["identifier"], second);

    // This one was saved but never started, so it is disconnected and the reply has no
    // connectedDate key at all.
    const json status = client->request({{"op", "status"}, {"identifier", second}});
    EXPECT_EQ(status["status"], 1);
    EXPECT_FALSE(status.contains("connectedDate"));

    EXPECT_EQ(client->request({{"op", "remove"}, {"identifier", first}})["ok"], true);
    // Removal looks different from the two sides: subscribers get a status event with 0, while
    // asking for the status of the removed identifier afterwards is an error with code 6.
    EXPECT_EQ(watcher->waitStatus(first, 0)["status"], 0);
    all = client->request({{"op", "loadAll"}});
    ASSERT_EQ(all["configurations"].size(), 1u);
    EXPECT_EQ(all["configurations"][0]["identifier"], second);
    const json gone = client->request({{"op", "status"}, {"identifier", first}});
    EXPECT_EQ(gone["ok"], false);
    EXPECT_EQ(gone["error"]["code"], 6);
}

TEST_F(ProtocolTest, KeepsConfigurationsAndTheVPNRecordAcrossARestart) {
    std::string identifier;
    {
        // The inner scope closes this client before the service is stopped. Only `identifier` is
        // carried over to the second half.
        auto client = service->connect();
        // The wait for the "vpn" status further down reads events, which this connection receives
        // only after subscribing.
        client->request({{"op", "subscribe"}});
        identifier = saveNew(*client, "kept");
        // "vpn" is a fixed identifier for the single VPN record. Without a record it still
        // answers, with status 0, whereas an unknown UUID is refused with code 6.
        EXPECT_EQ(client->request({{"op", "status"}, {"identifier", "vpn"}})["status"], 0);
        // The doubled braces matter: nlohmann::json reads a list of key and value pairs as an
        // object, so `protocolConfiguration` and `remoteIdentifier` each become objects.
        const json record = {{"localizedDescription", "IKEv2"}, {"protocolConfiguration", {{"remoteIdentifier", {{"text", "vpn"}}}}}};
        const json saved = client->request({{"op", "saveVPN"}, {"configuration", record}});
        EXPECT_EQ(saved["configuration"], record);
        client->waitStatus("vpn", 1);
        EXPECT_EQ(client->request({{"op", "status"}, {"identifier", "vpn"}})["status"], 1);
    }
    // The service has to end with exit status 0 before it is started again; its log is printed if
    // it does not. The same harness object is restarted, so what the second half loads was kept
    // across the stop.
    EXPECT_EQ(service->stop(), 0) << service->log();
    service->start();
    auto client = service->connect();
    const json all = client->request({{"op", "loadAll"}});
    ASSERT_EQ(all["configurations"].size(), 1u);
    EXPECT_EQ(all["configurations"][0]["identifier"], identifier);
    const json vpn = client->request({{"op", "loadVPN"}});
    EXPECT_EQ(vpn["configuration"]["localizedDescription"], "IKEv2");
    EXPECT_EQ(client->request({{"op", "removeVPN"}})["ok"], true);
    // With the record gone, loadVPN leaves the "configuration" key out, and the status falls back
    // from 1 to 0.
    EXPECT_FALSE(client->request({{"op", "loadVPN"}}).contains("configuration"));
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", "vpn"}})["status"], 0);
}

TEST_F(ProtocolTest, RefusesRequestsItCannotServe) {
    auto client = service->connect();
    // The four saves here all have to succeed. A disabled configuration, one whose provider is
    // absent and one whose bundle is a path can each be stored, and are refused only when started.
    const std::string saved = saveNew(*client, "saved");
    json disabled = providerConfiguration("off", false);
    const std::string off = client->request({{"op", "save"}, {"configuration", disabled}})["configuration"]["identifier"];
    json lost = providerConfiguration("no such provider", true, "com.orvinta.test.absent");
    const std::string absent = client->request({{"op", "save"}, {"configuration", lost}})["configuration"]["identifier"];
    json escaping = providerConfiguration("escaping", true, "../../bin/sh");
    const std::string escape = client->request({{"op", "save"}, {"configuration", escaping}})["configuration"]["identifier"];
    // A well-formed UUID that nothing was saved under, so code 6 in its cases comes from the
    // lookup and not from the form of the identifier.
    const std::string unknown = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

    struct Case {
        const char* name;
        json request;
        int code;
    };
    const Case cases[] = {
        {"unknown op", {{"op", "launch"}}, 1},
        {"start of a disabled one", {{"op", "start"}, {"identifier", off}}, 2},
        {"start without a provider program", {{"op", "start"}, {"identifier", absent}}, 1},
        {"bundle that is a path", {{"op", "start"}, {"identifier", escape}}, 1},
        {"start of an unknown one", {{"op", "start"}, {"identifier", unknown}}, 6},
        {"start without identifier", {{"op", "start"}}, 1},
        {"options not an object", {{"op", "start"}, {"identifier", saved}, {"options", 3}}, 1},
        {"message to a stopped one", {{"op", "message"}, {"identifier", saved}, {"data", "cGluZw=="}}, 3},
        {"message data not Base64", {{"op", "message"}, {"identifier", saved}, {"data", "??"}}, 1},
        {"save without configuration", {{"op", "save"}}, 1},
        {"save of a bad one", {{"op", "save"}, {"configuration", {{"isEnabled", true}}}}, 1},
        {"remove of an unknown one", {{"op", "remove"}, {"identifier", unknown}}, 6},
        {"status of a non-UUID", {{"op", "status"}, {"identifier", "../1000.json"}}, 6},
    };
    for (const auto& c : cases) {
        const json reply = client->request(c.request);
        // The defaults given to value() are the failing ones: a reply without "ok" counts as true
        // and one without a code counts as 0, so a missing key cannot pass the check.
        EXPECT_EQ(reply.value("ok", true), false) << c.name << ": " << reply;
        EXPECT_EQ(reply["error"].value("domain", ""), "NEVPNErrorDomain") << c.name;
        EXPECT_EQ(reply["error"].value("code", 0), c.code) << c.name << ": " << reply;
    }
    // A refused start leaves the configuration disconnected.
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", off}})["status"], 1);
    // Several of the requests above were starts, and none of them may have left a provider process
    // behind.
    EXPECT_FALSE(service->providerPid()) << "no provider may run";
}

TEST_F(ProtocolTest, AnswersOrClosesOnBadInputAndKeepsServingOthers) {
    // This connection stays open through all the cases and is asked after each one, which shows
    // that one client's bad input does not disturb another.
    auto bystander = service->connect();
    ASSERT_EQ(bystander->request({{"op", "subscribe"}})["ok"], true);

    const auto frame = [](std::string_view body) { return orvinta::platform::frames::encodeFrame(body); };
    // Builds the four length bytes by hand, highest byte first, so that a case can announce a
    // length its body does not have. For example, header(100) gives 0, 0, 0, 100, and the
    // truncated case follows it with only 7 bytes.
    const auto header = [](std::uint32_t length) {
        return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                           static_cast<char>(length)};
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool closes;         // the service closes the connection
        bool disconnect;     // the client goes away after sending
        // The id the error reply must repeat. It is empty where the request could not be parsed or
        // has no id, and then the reply must have no "id" key either. The invalid UTF-8 case
        // contains an id, but the body fails as a whole.
        std::optional<int> replyID;
    };
    // Only a bad length ends the connection: zero, or one byte over the limit. A complete frame
    // with a wrong body gets an error reply with code 1, and the connection goes on.
    const Case cases[] = {
        {"announced length over the request limit", header(orvinta::platform::frames::kMaxRequestBytes + 1) + "{}", true, false,
         std::nullopt},
        {"empty frame", header(0), true, false, std::nullopt},
        {"not JSON", frame("{\"id\":1,"), false, false, std::nullopt},
        {"JSON but no object", frame("[1,2,3]"), false, false, std::nullopt},
        {"invalid UTF-8", frame("{\"id\":4,\"op\":\"\xff\xfe\"}"), false, false, std::nullopt},
        {"no id", frame("{\"op\":\"loadAll\"}"), false, false, std::nullopt},
        {"no op", frame("{\"id\":7}"), false, false, 7},
        {"op not a text", frame("{\"id\":8,\"op\":8}"), false, false, 8},
        {"unknown op", frame("{\"id\":9,\"op\":\"reboot\"}"), false, false, 9},
        {"truncated frame, then gone", header(100) + "{\"id\":1", false, true, std::nullopt},
        {"request, then gone at once", frame("{\"id\":11,\"op\":\"loadAll\"}"), false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = service->connect();
        client->sendRaw(c.bytes);
        if (c.disconnect) {
            // Destroying the client closes its socket with the request unfinished or the reply
            // unread. No reply can be checked here, so the bystander's request below is what shows
            // the service survived.
            client.reset();
        } else if (c.closes) {
            EXPECT_FALSE(client->nextFrame()) << "the connection stays open";
        } else {
            const auto reply = client->nextFrame();
            ASSERT_TRUE(reply) << "the connection was closed";
            EXPECT_EQ(reply->value("ok", true), false) << *reply;
            EXPECT_EQ((*reply)["error"].value("code", 0), 1) << *reply;
            if (c.replyID) {
                EXPECT_EQ(reply->value("id", 0), *c.replyID);
            } else {
                EXPECT_FALSE(reply->contains("id"));
            }
            // The connection still serves.
            EXPECT_EQ(client->request({{"op", "loadAll"}}).value("ok", false), true);
        }
        // Others are served all along.
        EXPECT_EQ(bystander->request({{"op", "loadAll"}}).value("ok", false), true);
    }
    // A request of the largest size is read whole and answered.
    auto big = service->connect();
    std::string body = "{\"id\":1,\"op\":\"loadAll\",\"pad\":\"";
    // The padding fills the body to exactly the limit. The opening text is 30 bytes and the
    // closing quote and brace are 2, so limit - 32 bytes of 'x' are added. Together with the limit
    // + 1 case this fixes the limit as inclusive.
    body.append(orvinta::platform::frames::kMaxRequestBytes - body.size() - 2, 'x');
    body += "\"}";
    big->sendRaw(frame(body));
    const auto reply = big->nextFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("ok", false), true);
}

}  // namespace
