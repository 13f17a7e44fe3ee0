// The packet-tunnel side's take-over of a start-up session through the API
// client, with the real connection rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Tunnel/TunnelStartupSession.hpp"
#include "support/TunnelFixtures.hpp"
#include "platform/Clock.hpp"
#include "support/IOThread.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using orvinta::testing::problemCode;

namespace {

const std::string adoptionAPI = "https://adoptionAPI.orvinta.com/";
constexpr double adoptionUptime = 5000;
// The Mac's wall clock runs 3 s behind the backend.
const Date capturedWall = now.addingSeconds(-3);

// Adoption sends nothing.
class NoNetwork final : public HTTPTransport {
public:
    // Counts the request, then fails as if offline. The co_return is never reached, but it makes
    // the function a coroutine, so the exception arises when the result is awaited and not at the
    // call.
    boost::asio::awaitable<HTTPExchange> send(HTTPRequest) override {
        ++sent;
        throw URLError(URLError::Code::notConnectedToInternet);
        co_return HTTPExchange{};
    }
    int sent = 0;
};

class StartupAdoption : public ::testing::Test {
protected:
    // Takes the clock that the member holds at that moment, so a test that replaces clock must
    // call this again. A new client also starts without a backend time.
    std::shared_ptr<APIClient> makeClient(AppleClientRuntime runtime = AppleClientRuntime::native) {
        return std::make_shared<APIClient>(io.executor(), adoptionAPI, std::make_shared<MemoryVault>(), transport, false,
                                           runtime, APIClientTiming{clock, nullptr});
    }

    // Pairs the backend time now with an uptime of 5000 s and a wall clock 3 s behind, so mixing
    // up the two clocks shows as a 3 s error.
    static TunnelStartupSession record(const VPNSession& session = wireguardSession()) {
        return TunnelStartupSession(adoptionAPI, session, ServerSample{now, 120}, adoptionUptime, capturedWall);
    }

    // Has three outcomes: the session when adopted, nullopt when the record is ignored, and an
    // exception when it is refused.
    std::optional<VPNSession> adopt(const TunnelStartupSession& startup, const std::string& sessionID,
                                    std::optional<std::string> selected = std::nullopt) {
        return io.run(client->adoptStartupSession(startup, sessionID, std::move(selected)));
    }

    std::string adoptCode(const TunnelStartupSession& startup, const std::string& sessionID,
                          std::optional<std::string> selected = std::nullopt) {
        return problemCode([&] { (void)adopt(startup, sessionID, std::move(selected)); });
    }

    // Shows whether the client has a backend clock: a successful adoption sets it, and a failed
    // one must leave it unset.
    std::string sampleCode() {
        return problemCode([&] { (void)io.run(client->sample()); });
    }

    orvinta::testing::IOThread io;
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(adoptionUptime, adoptionUptime, capturedWall.epochSeconds());
    std::shared_ptr<NoNetwork> transport = std::make_shared<NoNetwork>();
    // Declared after io, clock and transport, which makeClient reads while the fixture is being
    // built.
    std::shared_ptr<APIClient> client = makeClient();
};

TEST_F(StartupAdoption, FreshRecordGivesTheSessionAndTheBackendClock) {
    const TunnelStartupSession startup = record();
    clock->advance(10);
    const auto adopted = adopt(startup, startup.session().id, "wireguard");
    ASSERT_TRUE(adopted);
    EXPECT_EQ(*adopted, startup.session());

    // The backend's time of the hand-over moved on by the uptime, not the wall clock.
    clock->advance(20);
    const ServerSample sample = io.run(client->sample());
    // 10 s before the adoption plus 20 s after it give now + 30. Taken from the wall clock, which
    // lags by 3 s, it would be now + 27.
    EXPECT_EQ(sample.serverTime, now.addingSeconds(30));
    EXPECT_EQ(sample.roundTripMS, 120);
    EXPECT_EQ(transport->sent, 0);
}

TEST_F(StartupAdoption, StaleRecordOrDisagreeingClocksGiveNothing) {
    struct Case {
        const char* name;
        std::function<void(platform::ManualClock&)> change;
    };
    // A record 10.5 s old is too old, while the test above still adopts one after 10 s. In "wall
    // clock went back" the uptime gains 2 s and the wall clock loses 0.5 s, so the two disagree by
    // 2.5 s although little time has passed.
    const std::vector<Case> cases = {
        {"10.5 s later", [](auto& c) { c.advance(10.5); }},
        {"wall clock moved by 2 s", [](auto& c) { c.setWall(c.wall() + 2); }},
        {"wall clock went back", [](auto& c) { c.advance(2), c.setWall(c.wall() - 2.5); }},
        {"machine slept", [](auto& c) { c.sleep(4); }},
    };
    for (const auto& c : cases) {
        clock = std::make_shared<platform::ManualClock>(adoptionUptime, adoptionUptime, capturedWall.epochSeconds());
        client = makeClient();
        const TunnelStartupSession startup = record();
        c.change(*clock);
        EXPECT_EQ(adopt(startup, startup.session().id), std::nullopt) << c.name;
        EXPECT_EQ(sampleCode(), "server_clock_unavailable") << c.name;
    }
}

TEST_F(StartupAdoption, DecodedRecordIsJudgedByTheReceiver) {
    // Decoding checks types only: a round trip the sender would refuse arrives
    // and is not adopted, and neither is a session the native client cannot use.
    const auto recordJSON = [](const VPNSession& session, std::int64_t roundTripMS) {
        return R"({"apiURL":")" + adoptionAPI + R"(","session":)" + JSON::encoder().encode(session) +
               R"(,"serverEpochSeconds":)" + std::to_string(now.epochSeconds()) +
               R"(,"roundTripMS":)" + std::to_string(roundTripMS) + R"(,"capturedUptime":)" +
               std::to_string(adoptionUptime) + R"(,"capturedWallEpochSeconds":)" +
               std::to_string(capturedWall.epochSeconds()) + "}";
    };
    const auto slow = JSON::decoder().decode<TunnelStartupSession>(recordJSON(wireguardSession(), 30'001));
    EXPECT_EQ(adopt(slow, slow.session().id), std::nullopt);
    // 30,000 ms is the longest round trip that is still adopted.
    const auto edge = JSON::decoder().decode<TunnelStartupSession>(recordJSON(wireguardSession(), 30'000));
    EXPECT_TRUE(adopt(edge, edge.session().id));

    // An EAP session validates only for iosOnMac; the take-over judges as native
    // whatever the client's own runtime.
    client = makeClient(AppleClientRuntime::iosOnMac);
    const auto eap = JSON::decoder().decode<TunnelStartupSession>(recordJSON(ikev2EAPSession(), 50));
    EXPECT_EQ(adoptCode(eap, eap.session().id), "config_unsupported");
    // The client was replaced after the successful adoption above; the old one would still hold
    // the backend time from it.
    EXPECT_EQ(sampleCode(), "server_clock_unavailable");
}

TEST_F(StartupAdoption, SessionIsValidatedAgainAtTheRebuiltBackendTime) {
    VPNSession session = wireguardSession();
    session.lease_expires_at = now.addingSeconds(5);
    const TunnelStartupSession startup = record(session);

    // After 4.9 s the 5 s lease has 0.1 s left. After 5 s the rebuilt backend time equals the
    // lease end and the session is refused, although the record itself is still young enough to
    // adopt.
    clock->advance(4.9);
    EXPECT_TRUE(adopt(startup, session.id));

    // The first client already holds a backend time from its adoption, which would spoil the
    // sampleCode check below.
    client = makeClient();
    clock->advance(0.1);
    EXPECT_EQ(adoptCode(startup, session.id), "lease_expired");
    EXPECT_EQ(sampleCode(), "server_clock_unavailable");
}

TEST_F(StartupAdoption, AnotherOriginSessionOrProtocolIsRefused) {
    const TunnelStartupSession startup = record();
    const std::string id = startup.session().id;
    EXPECT_EQ(adoptCode(startup, "another"), "config_unsupported");
    EXPECT_EQ(adoptCode(startup, id, "openvpn"), "config_unsupported");
    // This client talks to another origin than the record names, while session ID and clock still
    // agree.
    client = std::make_shared<APIClient>(io.executor(), "https://adoptionAPI.dev.orvinta.com/",
                                         std::make_shared<MemoryVault>(), transport, false,
                                         AppleClientRuntime::native, APIClientTiming{clock, nullptr});
    EXPECT_EQ(adoptCode(startup, id), "config_unsupported");
    // Refused, not ignored, even when the record is stale.
    clock->advance(60);
    // A record 60 s old would otherwise give nullopt. The exception shows that the origin is
    // compared before the age is judged.
    EXPECT_EQ(adoptCode(startup, id), "config_unsupported");
}

}  // namespace
