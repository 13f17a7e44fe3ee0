/*
 * Runs the model's operations for starting, stopping and discovering tunnels against a scripted
 * set of personal servers, which hands out prepared tunnel signatures and records the calls it
 * gets. A stop looks for a service tunnel, reloads the personal servers and looks again; if what
 * runs has changed, it throws before touching anything. Otherwise it disconnects the personal
 * tunnel, then stops the controller, then looks a last time to decide its answer. The coordinator
 * tests run the same steps through a requested switch. Log lines show whether the controller's
 * stop was reached.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "OrvintaCore/Connection/VPNModeSwitchError.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "support/ModelFixture.hpp"

namespace orvinta {
namespace {

using Property = AppModel::Property;
using testing::ModelFixture;

// Keys of the X25519 test vectors.
const std::string wireGuardText =
    "[Interface]\nPrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\nAddress = 10.7.0.2/32\n"
    "[Peer]\nPublicKey = 3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\nEndpoint = vpn.example.com:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";
// Logged when the controller is asked to stop while it has nothing running. Finding it in the log
// proves that the stop got as far as the controller; an empty log proves that it ended earlier.
const std::string idleStopLine =
    "OrvintaStop phase=authorization-cleanup status=-1 count=0 active=0 flag=1 domain=none code=0 problem=none";

// Service starts ask whether there is a user, so an id is enough here.
User signedInUser() {
    User user;
    user.id = "u1";
    return user;
}

class ConnectionOperationsTest : public ModelFixture {};

// An idle stop still goes through its steps: one reload, one disconnect call that names no
// profile, and the controller's stop. The identity was absent and stays absent, so observers hear
// nothing.
TEST_F(ConnectionOperationsTest, StoppingWithNothingRunningSucceeds) {
    AppModel& model = makeModel();
    EXPECT_TRUE(run(model.stopActiveTunnel()));
    EXPECT_EQ(lines_, std::vector<std::string>{idleStopLine});
    EXPECT_EQ(personal_->loads, 1);
    EXPECT_EQ(personal_->disconnects, std::vector<std::optional<UUID>>{std::nullopt});
    EXPECT_FALSE(model.unrestoredOfficialIdentity());
    EXPECT_TRUE(observer_.properties.empty());
}

TEST_F(ConnectionOperationsTest, AForeignServiceTunnelSurvivesTheStop) {
    AppModel& model = makeModel();
    // The entries are used up one per discovery. The refresh takes the first; the stop takes the
    // second and third, which agree, so it goes on; the fourth is read after the controller's
    // stop.
    personal_->signatures = {{std::nullopt, "packet:s0:100"},
                             {std::nullopt, "packet:s0:100"},
                             {std::nullopt, "packet:s0:100"},
                             {std::nullopt, "packet:s0:200"}};
    run(model.refreshOfficialIdentity());
    EXPECT_EQ(model.unrestoredOfficialIdentity(), "packet:s0:100");
    EXPECT_TRUE(model.connectionInUse());
    EXPECT_TRUE(model.activitySnapshot().officialIsActive());

    // The answer is false because the last discovery still finds a tunnel. Success means that
    // nothing is left running, not merely that the steps were carried out.
    EXPECT_FALSE(run(model.stopActiveTunnel()));
    // The controller had nothing to stop; the system still holds the tunnel,
    // now under its newest signature.
    EXPECT_EQ(lines_, std::vector<std::string>{idleStopLine});
    EXPECT_EQ(model.unrestoredOfficialIdentity(), "packet:s0:200");
    EXPECT_EQ(personal_->signatureReads, 4);
}

// The refresh and the stop's first discovery both read 100, the second discovery reads 200. A
// different signature means a different tunnel from the one the stop was asked to end, so it
// throws before the controller is stopped. The identity has already moved to the new signature by
// then.
TEST_F(ConnectionOperationsTest, ANewSignatureBetweenTheTwoDiscoveriesIsAChange) {
    AppModel& model = makeModel();
    personal_->signatures = {{std::nullopt, "packet:s0:100"}, {std::nullopt, "packet:s0:100"},
                             {std::nullopt, "packet:s0:200"}};
    run(model.refreshOfficialIdentity());
    EXPECT_THROW(run(model.stopActiveTunnel()), VPNModeSwitchError);
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(model.unrestoredOfficialIdentity(), "packet:s0:200");
}

TEST_F(ConnectionOperationsTest, StopEndsEarlyWhenThePersonalTunnelStays) {
    const UUID running = UUID::random();
    personal_->activeProfile = running;
    personal_->generationCount = 3;
    personal_->disconnectAnswer = false;
    AppModel& model = makeModel();
    EXPECT_FALSE(run(model.stopActiveTunnel()));
    // The disconnect names the profile seen running. When it answers false, the stop answers false
    // as well and leaves the controller alone, hence the empty log.
    EXPECT_EQ(personal_->disconnects, std::vector<std::optional<UUID>>{running});
    EXPECT_TRUE(lines_.empty());
}

// The change is made inside the reload, between the stop's two looks at what runs. In the first
// row the profile stays the same and only its generation goes up, so comparing profiles alone
// would miss the restart.
TEST_F(ConnectionOperationsTest, StopFailsWhenWhatRunsChangesDuringTheReload) {
    const struct {
        const char* label;
        std::function<void(testing::ScriptedPersonalServers&)> change;
    } cases[] = {
        {"personal tunnel restarted", [](testing::ScriptedPersonalServers& p) { ++p.generationCount; }},
        {"personal tunnel appeared", [](testing::ScriptedPersonalServers& p) { p.activeProfile = UUID::random(); }},
        {"service tunnel appeared",
         [](testing::ScriptedPersonalServers& p) { p.signatures = {{std::nullopt, "packet:x:1"}}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new script for each row, so a generation or signature set by the row before can't
        // cause this row's failure.
        personal_ = std::make_shared<testing::ScriptedPersonalServers>();
        personal_->activeProfile = UUID::random();
        // A plain pointer is captured on purpose. The callback is stored in the object it changes,
        // so capturing the shared pointer would make that object own itself and never be freed.
        auto* personal = personal_.get();
        personal_->onLoad = [personal, &c] { c.change(*personal); };
        if (model_) model_->removeObserver(&observer_);
        AppModel& model = makeModel();
        try {
            run(model.stopActiveTunnel());
            ADD_FAILURE() << "no failure";
        } catch (const VPNModeSwitchError& failure) {
            EXPECT_EQ(failure.value(), VPNModeSwitchError::changedConnection);
        }
        // The failure has to come before any disconnect, so that a tunnel the user didn't choose
        // to end keeps running.
        EXPECT_TRUE(personal_->disconnects.empty());
    }
}

// A discovery that fails is not the same as one that finds nothing. The error goes to the caller,
// the known identity is kept, and the stop disconnects nothing on such uncertain ground.
TEST_F(ConnectionOperationsTest, AFailedDiscoveryEndsTheStopAndKeepsTheIdentity) {
    AppModel& model = makeModel();
    model.setUnrestoredOfficialIdentity("packet:s0:1");
    personal_->signatureFailure = std::make_exception_ptr(APIProblem::local("tunnel_response_timeout"));
    EXPECT_THROW(run(model.stopActiveTunnel()), APIProblem);
    EXPECT_THROW(run(model.refreshOfficialIdentity()), APIProblem);
    EXPECT_EQ(model.unrestoredOfficialIdentity(), "packet:s0:1");
    EXPECT_TRUE(personal_->disconnects.empty());
}

TEST_F(ConnectionOperationsTest, DiscoveryTracksTheNewestSignatureUntilNoneIsFound) {
    AppModel& model = makeModel();
    // Three discoveries, three changes: signature 1, then 2 for the same session, then none. The
    // identity follows the signature, so the same session under a new signature is still
    // announced.
    personal_->signatures = {{"s1", "packet:s1:1"}, {"s1", "packet:s1:2"}, {std::nullopt, std::nullopt}};
    run(model.refreshOfficialIdentity());
    EXPECT_EQ(model.unrestoredOfficialIdentity(), "packet:s1:1");
    run(model.refreshOfficialIdentity());
    EXPECT_EQ(model.unrestoredOfficialIdentity(), "packet:s1:2");
    run(model.refreshOfficialIdentity());
    EXPECT_FALSE(model.unrestoredOfficialIdentity());
    EXPECT_EQ(observer_.properties, std::vector<Property>(3, Property::unrestoredOfficialIdentity));
    // With no session known, an empty session id must not count as a match for the absent one.
    EXPECT_FALSE(model.officialSessionMatches(""));
    EXPECT_FALSE(model.officialSessionMatches("s1"));
}

// Both kinds of service target are refused without a user. The generation stays 0 and the
// controller disconnected, so the check comes before the start has any effect.
TEST_F(ConnectionOperationsTest, ServiceStartsNeedASignedInUser) {
    AppModel& model = makeModel();
    for (const VPNConnectionTarget& target :
         {VPNConnectionTarget::orVinta("jp", VPNProtocol::auto_),
          VPNConnectionTarget::returnService("r1", "jp", "cn", VPNProtocol::wireguard)}) {
        try {
            run(model.startTarget(target));
            ADD_FAILURE() << "no failure";
        } catch (const APIProblem& problem) {
            EXPECT_EQ(problem, APIProblem::local("device_revoked"));
        }
    }
    EXPECT_EQ(model.officialGeneration(), 0);
    EXPECT_EQ(model.connection()->state(), ConnectionState::disconnected);
}

// An ordinary service start passes on the model's mode and country, and the country goes along
// even in global mode. A return service ignores both settings: with smart and "CN" set on the
// model it still asks for global and no country.
TEST_F(ConnectionOperationsTest, ServiceStartsPassTheRoutingChoice) {
    const struct {
        const char* label;
        RoutingMode mode;
        VPNConnectionTarget target;
        RoutingMode requested;
        std::optional<std::string> direct;
    } cases[] = {
        {"smart service", RoutingMode::smart, VPNConnectionTarget::orVinta("jp", VPNProtocol::auto_),
         RoutingMode::smart, "CN"},
        {"global service keeps the country", RoutingMode::global,
         VPNConnectionTarget::orVinta("jp", VPNProtocol::auto_), RoutingMode::global, "CN"},
        {"return service is always global", RoutingMode::smart,
         VPNConnectionTarget::returnService("r1", "jp", "cn", VPNProtocol::wireguard), RoutingMode::global,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (model_) model_->removeObserver(&observer_);
        AppModel& model = makeModel();
        model.setUser(signedInUser());
        model.setRoutingMode(c.mode);
        model.setDirectRoutingCountry("CN");
        // Setting the user, mode and country has notified already. Clearing here leaves just what
        // the start itself announces.
        observer_.properties.clear();
        // The start returns at once; the attempt itself is left unrun.
        boost::asio::io_context local;
        // The start runs on a context of its own, so it can be driven to its end without running
        // work that waits on the fixture's context. The flag is set in the completion handler,
        // which shows that the start finished and, by the empty error, that it didn't throw.
        bool done = false;
        boost::asio::co_spawn(local, model.startTarget(c.target), [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            done = true;
        });
        local.run();
        EXPECT_TRUE(done);
        // A new model is built for each row, so the count begins at 0 and one start makes it 1.
        EXPECT_EQ(model.officialGeneration(), 1);
        EXPECT_EQ(observer_.properties, std::vector<Property>{Property::officialGeneration});
        EXPECT_NE(model.connection()->state(), ConnectionState::disconnected);
        EXPECT_EQ(model.connection()->requestedRoutingMode(), c.requested);
        EXPECT_EQ(model.connection()->requestedDirectCountry(), c.direct);
    }
}

TEST_F(ConnectionOperationsTest, PersonalStartsTheStoredProfile) {
    const PersonalProfile profile("home", wireGuardText);
    personal_->stored = {profile};
    AppModel& model = makeModel();
    try {
        // An id that is not among the stored profiles is refused as invalid, before any connect
        // call is made.
        run(model.startTarget(VPNConnectionTarget::personal(UUID::random())));
        ADD_FAILURE() << "no failure";
    } catch (const PersonalVPNError& failure) {
        EXPECT_EQ(failure.kind(), PersonalVPNError::Kind::invalid);
    }
    EXPECT_TRUE(personal_->connected.empty());

    run(model.startTarget(VPNConnectionTarget::personal(profile.id())));
    EXPECT_EQ(personal_->connected, std::vector<UUID>{profile.id()});
    EXPECT_TRUE(model.personalActive());

    // A failure from the personal servers reaches the caller as it is.
    personal_->connectFailure = std::make_exception_ptr(APIProblem::local("system_approval_pending"));
    EXPECT_THROW(run(model.startTarget(VPNConnectionTarget::personal(profile.id()))), APIProblem);
    // Going to the home target starts no tunnel: it succeeds without a user and leaves the
    // generation at 0.
    run(model.startTarget(VPNConnectionTarget::orVintaHome()));
    EXPECT_EQ(model.officialGeneration(), 0);
}

// Service targets move no token. A personal target raises the dismiss count; the home target
// raises it too and then sets a new return id. One personal and two home switches therefore give a
// count of 3 and five notifications, with the count before the id each time.
TEST_F(ConnectionOperationsTest, CompletedSwitchesMoveTheNavigationTokens) {
    AppModel& model = makeModel();
    model.switchCompleted(VPNConnectionTarget::orVinta("jp", VPNProtocol::auto_));
    model.switchCompleted(VPNConnectionTarget::returnService("r", "jp", "cn", VPNProtocol::auto_));
    EXPECT_TRUE(observer_.properties.empty());

    model.switchCompleted(VPNConnectionTarget::personal(UUID::random()));
    EXPECT_EQ(model.personalNavigationDismissID(), 1);
    model.switchCompleted(VPNConnectionTarget::orVintaHome());
    const std::optional<UUID> first = model.orVintaReturnID();
    ASSERT_TRUE(first);
    model.switchCompleted(VPNConnectionTarget::orVintaHome());
    // The id has to be new for each return home. Setting an equal one would not notify, and a
    // second return would go unnoticed.
    EXPECT_NE(model.orVintaReturnID(), first);
    EXPECT_EQ(model.personalNavigationDismissID(), 3);
    EXPECT_EQ(observer_.properties,
              (std::vector<Property>{Property::personalNavigationDismissID, Property::personalNavigationDismissID,
                                     Property::orVintaReturnID, Property::personalNavigationDismissID,
                                     Property::orVintaReturnID}));
}

// Known errors show their own text. Any other exception gets the general failure text, so its
// internal message never reaches the user.
TEST_F(ConnectionOperationsTest, FailedSwitchesShowTableTexts) {
    const struct {
        const char* label;
        std::exception_ptr error;
        std::string expected;
    } cases[] = {
        {"stop pending", std::make_exception_ptr(VPNModeSwitchError(VPNModeSwitchError::stopPending)),
         APIProblem::local("tunnel_stop_pending").errorDescription()},
        {"changed connection", std::make_exception_ptr(VPNModeSwitchError(VPNModeSwitchError::changedConnection)),
         L10n::text("当前连接已变化，请重新选择。")},
        {"problem", std::make_exception_ptr(APIProblem::local("device_revoked")),
         APIProblem::local("device_revoked").errorDescription()},
        {"personal error", std::make_exception_ptr(PersonalVPNError::invalid()),
         PersonalVPNError::invalid().errorDescription()},
        {"raw exception", std::make_exception_ptr(std::runtime_error("secret detail")),
         APIProblem::local("unexpected_failure").errorDescription()},
    };
    AppModel& model = makeModel();
    model.setBusy(true);
    model.setNotice("kept");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for each row, so a text left by the row before can't satisfy the check.
        model.setError(std::nullopt);
        model.switchFailed(c.error);
        EXPECT_EQ(model.error(), c.expected);
        EXPECT_NE(model.error(), "secret detail");
    }
    // The two switch errors must be told apart by their texts. The checks after it show that a
    // failed switch replaces the error alone and leaves the busy flag and the notice as they were.
    EXPECT_NE(cases[0].expected, cases[1].expected);
    EXPECT_TRUE(model.busy());
    EXPECT_EQ(model.notice(), "kept");
}

// The snapshot is what a later look is compared with to see whether the connection changed. Its
// service token therefore has to differ after a new start or with another controller, even if the
// discovered identity is the same.
TEST_F(ConnectionOperationsTest, SnapshotTokenChangesWithEachServiceStart) {
    AppModel& model = makeModel();
    EXPECT_TRUE(model.activitySnapshot().isIdle());
    model.setUnrestoredOfficialIdentity("native:orvinta:local:x:5");
    const VPNActivitySnapshot before = model.activitySnapshot();
    ASSERT_TRUE(before.official());
    // The token holds the generation, 0 here, followed by the identity. Just this part is searched
    // for, because the token also depends on the controller.
    EXPECT_NE(before.official()->find(":0:native:orvinta:local:x:5"), std::string::npos);
    model.incrementOfficialGeneration();
    EXPECT_NE(model.activitySnapshot(), before);
    EXPECT_EQ(model.activitySnapshot(), model.activitySnapshot());

    const VPNActivitySnapshot oneController = model.activitySnapshot();
    model.setConnection(makeController());
    EXPECT_NE(model.activitySnapshot().official(), oneController.official());

    personal_->activeProfile = UUID::random();
    personal_->generationCount = 4;
    EXPECT_EQ(model.activitySnapshot().personalGeneration(), 4);
    // The scripted generation is still 4, but without an active profile it doesn't count and the
    // snapshot reports 0.
    personal_->activeProfile.reset();
    EXPECT_EQ(model.activitySnapshot().personalGeneration(), 0);
}

TEST_F(ConnectionOperationsTest, CoordinatorSwitchesToAPersonalServerThroughTheModel) {
    const PersonalProfile profile("home", wireGuardText);
    personal_->stored = {profile};
    AppModel& model = makeModel();
    const std::shared_ptr<VPNModeCoordinator> coordinator = model.vpnCoordinator();
    // The model hands out one coordinator. A second one would not know of a question or switch
    // pending in the first.
    EXPECT_EQ(model.vpnCoordinator(), coordinator);

    coordinator->request(VPNConnectionTarget::personal(profile.id()));
    // A context that has run out of work stays stopped until it is restarted, and running it would
    // then return at once. The ten seconds are an upper limit; the run ends sooner when no work is
    // left.
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    EXPECT_EQ(personal_->connected, std::vector<UUID>{profile.id()});
    // The switch stops first, even with nothing running, and then connects the stored profile.
    // Completing it raises the dismiss count to 1.
    EXPECT_EQ(lines_, std::vector<std::string>{idleStopLine});
    EXPECT_EQ(model.personalNavigationDismissID(), 1);
    EXPECT_FALSE(model.error());
}

TEST_F(ConnectionOperationsTest, AServiceStartWhileAQuestionWaitsChangesTheConnection) {
    // An active personal tunnel makes the request for a service ask first instead of switching at
    // once.
    personal_->activeProfile = UUID::random();
    AppModel& model = makeModel();
    model.setUser(signedInUser());
    const std::shared_ptr<VPNModeCoordinator> coordinator = model.vpnCoordinator();
    coordinator->request(VPNConnectionTarget::orVinta("jp", VPNProtocol::auto_));
    ASSERT_TRUE(coordinator->confirmation());
    const UUID question = coordinator->confirmation()->id();

    // A start that bypasses the question; its attempt is left unrun.
    boost::asio::io_context local;
    boost::asio::co_spawn(local, model.startTarget(VPNConnectionTarget::orVinta("us", VPNProtocol::auto_)),
                          [](std::exception_ptr) {});
    local.run();
    // This start moved the generation from 0 to 1 after the question was put, so the question now
    // describes a connection that no longer exists.
    EXPECT_EQ(model.officialGeneration(), 1);

    // Confirming compares the connection with the one the question was asked about. They differ,
    // so the user is told to choose again and the personal tunnel is not disconnected.
    coordinator->confirm(question);
    EXPECT_EQ(model.error(), L10n::text("当前连接已变化，请重新选择。"));
    EXPECT_TRUE(personal_->disconnects.empty());
}

TEST_F(ConnectionOperationsTest, ACoordinatorOutlivingItsModelDoesNothing) {
    AppModel& model = makeModel();
    // Holding the coordinator must not keep the model alive or leave it reaching into a destroyed
    // one. After the model is gone, a request ends without a reload or a connect call.
    const std::shared_ptr<VPNModeCoordinator> coordinator = model.vpnCoordinator();
    model.removeObserver(&observer_);
    model_.reset();
    coordinator->request(VPNConnectionTarget::personal(UUID::random()));
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(personal_->connected.empty());
    EXPECT_EQ(personal_->loads, 0);
}

}  // namespace
}  // namespace orvinta
