// Connection requests of the screens and of the browser control, through the
// coordinator to the real controller against the local backend, and the
// switches between the service and a personal server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/ReturnService.hpp"
#include "Profiles/Samples.hpp"
#include "support/BackendModelFixture.hpp"

namespace orvinta {
namespace {

using Property = AppModel::Property;
using State = ConnectionState;
using testing::BackendModelTest;

// This configuration brings both of its keys along, so a profile made from it can connect without
// asking for credentials.
const std::string homeWireGuard = "[Interface]\nPrivateKey = " + testing::alicePrivate +
                                  "\nAddress = 10.7.0.2/32\n[Peer]\nPublicKey = " + testing::bobPublic +
                                  "\nEndpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/0\n";
// auth-user-pass makes OpenVPN demand a user name and password, which this text does not hold. The
// test of missing credentials rests on that line.
const std::string officeOpenVPN = "client\ndev tun\nremote vpn.example.com\nauth-user-pass\n" +
                                  testing::block("ca", testing::certificatePEM);

class RequestTest : public BackendModelTest {
protected:
    // Signing in leaves its own notifications, states, log lines and requests behind. They are
    // emptied here so that the exact comparisons in the tests cover only what the test itself sets
    // off.
    void start() {
        startSignedIn();
        onMain([this] {
            observer.properties.clear();
            states.clear();
        });
        lines.clear();
        backend.clearRequests();
    }
    std::int64_t generation() {
        return onMain([this] { return model->officialGeneration(); });
    }
    // Lets every ready step of the I/O thread run.
    void settle() {
        // A fixed number of rounds rather than a condition, because callers use it before
        // asserting that something did not happen. Each round waits for its empty step, so a chain
        // of ready steps gets time to run out.
        for (int i = 0; i < 20; ++i) onMain([] {});
    }
    bool connected() {
        return eventually([this] { return model->connection()->state() == State::connected; });
    }
    std::shared_ptr<VPNModeCoordinator> coordinator() {
        return onMain([this] { return model->vpnCoordinator(); });
    }
    // Confirms the question the coordinator asks now.
    void confirm() {
        // A fatal failure in a helper leaves only the helper, so a test goes on after a question
        // that never came and fails again further down.
        ASSERT_TRUE(eventually([this] { return model->vpnCoordinator()->confirmation().has_value(); }));
        // The id is read in the same step that answers, so the answer goes to the question that is
        // open at that moment.
        onMain([this] { model->vpnCoordinator()->confirm(model->vpnCoordinator()->confirmation()->id()); });
    }
    // This is also true before a switch has begun. Call it after something has shown that the
    // switch is under way, such as an entry in personal->connected.
    bool switched() {
        return eventually([this] { return !model->vpnCoordinator()->isSwitching(); });
    }
    // Replaces the whole stored list with this one profile. The returned copy carries the same id,
    // which a test can later compare with the id of a personal stop.
    PersonalProfile storedHome() {
        const PersonalProfile home("home", homeWireGuard);
        personal->stored = {home};
        return home;
    }
    // Connects the service, answering its question when one comes, and waits
    // for a connected tunnel.
    void connectService(bool question = false) {
        // The statistics are queued ahead of the request, so the driver already has them when the
        // starting tunnel is checked.
        currentDriver()->pushStatistics(testing::provenStats());
        onMain([this] { model->connect("jp-tyo", VPNProtocol::wireguard); });
        // Pass true only when a personal tunnel has to give way. Without a question confirm()
        // waits in vain, and with an unanswered one the tunnel never gets to connected.
        if (question) confirm();
        ASSERT_TRUE(connected());
    }
};

TEST_F(RequestTest, AServiceConnectReachesAConnectedTunnelThroughTheCoordinator) {
    start();
    connectService();
    EXPECT_EQ(extension->asks, 1);
    // The idle stop first, then the attempt.
    EXPECT_EQ(lines, std::vector<std::string>{"OrvintaStop phase=authorization-cleanup status=-1 count=0 active=0 "
                                              "flag=1 domain=none code=0 problem=none"});
    // The first two states belong to the idle stop, the other five to the attempt. The whole
    // vector is compared, so a repeated or additional state fails as well.
    EXPECT_EQ(onMain([this] { return states; }),
              (std::vector<State>{State::disconnecting, State::disconnected, State::checking, State::authorizing,
                                  State::provisioning, State::connecting, State::connected}));
    EXPECT_EQ(told(), std::vector<Property>{Property::officialGeneration});
    onMain([this] {
        EXPECT_TRUE(model->connectionInUse());
        EXPECT_TRUE(model->activitySnapshot().officialIsActive());
        EXPECT_EQ(model->connection()->requestedRoutingMode(), RoutingMode::global);
        EXPECT_FALSE(model->error());
    });
    EXPECT_EQ(count("POST", "/v1/vpn-sessions"), 1u);
}

// Whether the extension is asked depends on the protocol, not on the kind of service: both IKEv2
// cases expect 0 asks, the WireGuard one expects 1.
TEST_F(RequestTest, OnlyTargetsOfTheExtensionWaitForIt) {
    const struct {
        const char* label;
        std::function<void(AppModel&)> request;
        int asks;
    } cases[] = {
        {"service over IKEv2", [](AppModel& m) { m.connect("jp-tyo", VPNProtocol::ikev2); }, 0},
        {"service over WireGuard", [](AppModel& m) { m.connect("jp-tyo", VPNProtocol::wireguard); }, 1},
        {"return service over IKEv2",
         [](AppModel& m) {
             ReturnService service;
             service.service_id = "rs1";
             service.entry_region_code = "jp-tyo";
             service.exit_region_code = "cn";
             m.connect(service, VPNProtocol::ikev2);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a run of its own, so that the generation starts at 0 and the asks of one
        // case do not count in the next.
        testing::BackendModelRun t;
        t.startSignedIn();
        // Held before the request is made. A WireGuard request then stops with the generation
        // still at 0, while an IKEv2 request must reach generation 1 although nobody releases the
        // hold.
        t.extension->hold();
        t.onMain([&] { c.request(*t.model); });
        if (c.asks > 0) {
            ASSERT_TRUE(t.eventually([&] { return t.extension->waiting == 1; }));
            EXPECT_EQ(t.onMain([&] { return t.model->officialGeneration(); }), 0);
            t.onMain([&] { t.extension->release(true); });
        }
        ASSERT_TRUE(t.eventually([&] { return t.model->officialGeneration() == 1; }));
        EXPECT_EQ(t.extension->asks, c.asks);
    }
}

TEST_F(RequestTest, AReturnServiceStartsGlobalWithItsExit) {
    start();
    // Smart is chosen first, so that the global mode seen below can only come from the return
    // service and not from the setting.
    onMain([this] { model->setRoutingMode(RoutingMode::smart); });
    ReturnService service;
    service.service_id = "rs1";
    service.entry_region_code = "jp-tyo";
    service.exit_region_code = "cn";
    onMain([&] { model->connect(service, VPNProtocol::wireguard); });
    ASSERT_TRUE(eventually([this] { return model->officialGeneration() == 1; }));
    onMain([this] {
        EXPECT_EQ(model->connection()->requestedRoutingMode(), RoutingMode::global);
        // The exit region "cn" must not turn up as a country for direct routing.
        EXPECT_FALSE(model->connection()->requestedDirectCountry());
    });
}

TEST_F(RequestTest, ARequestWhoseChecksNoLongerHoldIsDropped) {
    const struct {
        const char* label;
        std::function<void(AppModel&)> meanwhile;
        // The answer the extension gives. It is true in the account cases, so that only the
        // changed account can be what stops the request there.
        bool ready;
    } cases[] = {
        {"extension not enabled", [](AppModel&) {}, false},
        {"signed out", [](AppModel& m) { m.resetAccountState(); }, true},
        {"another user",
         [](AppModel& m) {
             // A copy that differs only in its id: a check that merely asks whether somebody is
             // signed in would let this request through.
             User other = *m.user();
             other.id = "someone-else";
             m.setUser(other);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::BackendModelRun t;
        t.startSignedIn();
        t.extension->hold();
        t.onMain([&] { t.model->connect("jp-tyo", VPNProtocol::wireguard); });
        ASSERT_TRUE(t.eventually([&] { return t.extension->waiting == 1; }));
        // The change and the release share one step, so the waiting request cannot resume before
        // the account has changed.
        t.onMain([&] {
            c.meanwhile(*t.model);
            t.extension->release(c.ready);
        });
        ASSERT_TRUE(t.eventually([&] { return t.extension->waiting == 0; }));
        // An empty wait only shows that the extension has answered. The request's remaining steps
        // need time to run before an unchanged generation means anything.
        for (int i = 0; i < 20; ++i) t.onMain([] {});
        t.onMain([&] {
            EXPECT_EQ(t.model->officialGeneration(), 0);
            EXPECT_FALSE(t.model->vpnCoordinator()->isSwitching());
            EXPECT_FALSE(t.model->error());
        });
        // Not even the idle stop ran, which an accepted service connect logs before its attempt.
        EXPECT_TRUE(t.lines.empty());
    }
}

TEST_F(RequestTest, SignedOutServiceConnectsDoNothingButPersonalOnesGoAhead) {
    // The model is made without a stored sign-in, so there is no user for the two service
    // requests.
    makeModel();
    const PersonalProfile home = storedHome();
    onMain([this] {
        model->connect("jp-tyo", VPNProtocol::wireguard);
        model->connect(ReturnService{}, VPNProtocol::wireguard);
    });
    settle();
    EXPECT_EQ(extension->asks, 0);

    onMain([&] { model->connectPersonal(home); });
    ASSERT_TRUE(eventually([&] { return personal->connected.size() == 1; }));
    // The count covers the whole test, so this one ask belongs to the personal connect.
    EXPECT_EQ(extension->asks, 1);
    ASSERT_TRUE(switched());
    EXPECT_EQ(onMain([this] { return model->personalNavigationDismissID(); }), 1);
}

TEST_F(RequestTest, APersonalProfileWithoutItsCredentialsOnlyShowsItsMessage) {
    start();
    PersonalProfile office("office", officeOpenVPN);
    onMain([&] {
        // An error set beforehand shows both that the message goes to the personal side and that
        // the model's own error is neither replaced nor cleared.
        model->setError("kept");
        model->connectPersonal(office);
    });
    settle();
    EXPECT_EQ(personal->error, PersonalVPNError::credentials().errorDescription());
    EXPECT_EQ(onMain([this] { return model->error(); }), "kept");
    // The missing credentials are noticed before the extension is asked.
    EXPECT_EQ(extension->asks, 0);
    EXPECT_TRUE(personal->connected.empty());
}

TEST_F(RequestTest, BrowserRequestsReturnOnceSubmittedOrDropped) {
    makeModel();
    int permissionAsks = 0;
    bool approved = true;
    // Counts its calls over the whole test: 0 while signed out, 1 before the extension check, 2
    // after it, and 4 once the approved request has asked twice more.
    const std::function<bool()> isAllowed = [&] {
        ++permissionAsks;
        return approved;
    };
    // Signed out: back at once, the permission not asked.
    run(model->requestBrowserOrvintaConnection("jp-tyo", VPNProtocol::wireguard, isAllowed));
    EXPECT_EQ(permissionAsks, 0);
    EXPECT_EQ(extension->asks, 0);

    signIn();
    run(model->restoreSession());
    // Approval withdrawn while the extension check waits.
    onMain([this] { extension->hold(); });
    // Started without waiting for it, since the request cannot finish until the extension is
    // released further down.
    auto pending = io.start(model->requestBrowserOrvintaConnection("jp-tyo", VPNProtocol::wireguard, isAllowed));
    ASSERT_TRUE(eventually([this] { return extension->waiting == 1; }));
    EXPECT_EQ(permissionAsks, 1);
    onMain([&] {
        approved = false;
        extension->release(true);
    });
    pending.get();
    // The second ask, made after the extension has answered, is the one that sees the withdrawn
    // approval.
    EXPECT_EQ(permissionAsks, 2);
    EXPECT_EQ(generation(), 0);

    // Approved: submitted by the time it returns.
    approved = true;
    run(model->requestBrowserOrvintaConnection("jp-tyo", VPNProtocol::wireguard, isAllowed));
    EXPECT_EQ(permissionAsks, 4);
    ASSERT_TRUE(eventually([this] { return model->officialGeneration() == 1; }));
}

TEST_F(RequestTest, SwitchingBetweenTheServiceAndAPersonalServerAsksFirst) {
    start();
    const PersonalProfile home = storedHome();
    connectService();
    // Read while connected, because the id is needed after the stop to find the session's DELETE
    // request.
    const std::string session = *onMain([this] { return model->connection()->sessionID(); });

    // Service to personal: a question, then the stop of the service.
    onMain([&] { model->connectPersonal(home); });
    confirm();
    ASSERT_TRUE(eventually([&] { return personal->connected.size() == 1; }));
    ASSERT_TRUE(switched());
    EXPECT_EQ(count("DELETE", "/v1/vpn-sessions/" + session), 1u);
    EXPECT_FALSE(currentDriver()->running());
    onMain([this] {
        EXPECT_EQ(model->connection()->state(), State::disconnected);
        EXPECT_EQ(model->personalNavigationDismissID(), 1);
        EXPECT_TRUE(model->personalActive());
        EXPECT_FALSE(model->error());
    });

    // Personal to service: a question, then the personal stop of that profile.
    connectService(true);
    // The stop names the profile that was running, not just any personal tunnel.
    EXPECT_EQ(personal->disconnects.back(), std::optional<UUID>(home.id()));
    // One for each service connect; the personal connect between them did not raise it.
    EXPECT_EQ(generation(), 2);

    // Back home from the service needs no stop of a personal tunnel: done at once.
    onMain([this] { model->vpnCoordinator()->request(VPNConnectionTarget::orVintaHome()); });
    EXPECT_TRUE(onMain([this] { return model->orVintaReturnID().has_value(); }));
    EXPECT_EQ(onMain([this] { return model->personalNavigationDismissID(); }), 2);
}

TEST_F(RequestTest, AnAnsweredNoLeavesTheRunningTunnel) {
    start();
    const PersonalProfile home = storedHome();
    connectService();
    onMain([&] { model->connectPersonal(home); });
    ASSERT_TRUE(eventually([this] { return model->vpnCoordinator()->confirmation().has_value(); }));
    onMain([this] { model->vpnCoordinator()->cancel(model->vpnCoordinator()->confirmation()->id()); });
    // Gives a wrongly continued switch the chance to show itself before its absence is asserted.
    settle();
    EXPECT_TRUE(personal->connected.empty());
    EXPECT_EQ(onMain([this] { return model->connection()->state(); }), State::connected);
}

TEST_F(RequestTest, ADisconnectOvertakesAStartingTunnel) {
    start();
    currentDriver()->startSuspends();
    onMain([this] { model->connect("jp-tyo", VPNProtocol::wireguard); });
    // Waits until the driver hangs in its start. By then the session exists, so its id can be read
    // and its deletion expected.
    ASSERT_TRUE(eventually([this] { return drivers.back()->startWaiting(); }));
    const std::string session = *onMain([this] { return model->connection()->sessionID(); });

    EXPECT_TRUE(run(coordinator()->disconnect()));
    onMain([this] {
        EXPECT_EQ(model->connection()->state(), State::disconnected);
        EXPECT_FALSE(model->connection()->sessionID());
        EXPECT_FALSE(model->connectionInUse());
        EXPECT_TRUE(model->activitySnapshot().isIdle());
        EXPECT_FALSE(model->error());
    });
    // The suspended start was ended by the disconnect and not left waiting in the driver.
    EXPECT_FALSE(currentDriver()->startWaiting());
    EXPECT_EQ(count("DELETE", "/v1/vpn-sessions/" + session), 1u);
    // Two stop lines: the switch's idle stop and the disconnect's.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("count=0 active=0 flag=1"), std::string::npos);
}

}  // namespace
}  // namespace orvinta
