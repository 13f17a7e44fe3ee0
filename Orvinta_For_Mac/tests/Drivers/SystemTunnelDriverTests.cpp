/*
 * Runs SystemTunnelDriver against a tunnel service and a backend controlled by the test, through
 * detection, statistics, stop and start. DriverLab supplies the shared parts: the IO thread,
 * backend, credential vault, scripted IKEv2 driver and recorded stop lines. A test saves or starts
 * configurations, runs the driver's coroutines on the IO thread, and then compares the stop lines,
 * the messages the extension received and the configurations loaded again from the service.
 * takeLines empties the record, so it is called after the step whose lines are wanted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <mutex>
#include <variant>
#include <nlohmann/json.hpp>

#include "DriverLab.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/ProviderCredentials.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "platform/netext/NotificationCenter.hpp"
#include "support/TunnelFixtures.hpp"
#include "lab/NetworkLab.hpp"

namespace orvinta::testing {
namespace {

using nlohmann::json;

// The extension's answer to "stats" in most scenarios here. Its byte counters are texts, so the
// tests compare them with "10" and "20" rather than with numbers.
const std::string statsReply =
    R"({"state":"running","last_handshake_at":"2027-01-15T08:00:00Z","rx_bytes":"10","tx_bytes":"20",)"
    R"("lease_remaining_ms":5000,"data_verified":true})";

// Reduces a failure to one comparable text: the code of an APIProblem, "none" for a null pointer,
// or "other: " followed by the message. Callers can match that prefix when the message comes from
// a library.
std::string problemCode(const std::exception_ptr& error) {
    if (const auto problem = problemIn(error)) return problem->code;
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// Runs the work to its end and returns its exception, or null if it succeeded. The value of a
// successful run is discarded, so this suits calls that are expected to fail.
template <class T>
std::exception_ptr failureOf(IOThread& io, boost::asio::awaitable<T> work) {
    try {
        io.run(std::move(work));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The service's tagged data values are hexadecimal.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    // Two digits make one byte, so "7b" becomes 123, the character "{". The condition i + 1 < size
    // leaves out an unpaired last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Searching backwards from position 0 can match just at the start of a line. A prefix that ends
// inside a phase name also matches longer names: "phase=packet-release" would match
// "phase=packet-released" too.
bool containsLine(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; });
}

using SystemTunnelDriverAgainstService = DriverLab;

// A tunnel of an earlier run is found, measured with a credential rotation,
// and stopped with every other configuration of this build, while a
// personal server's running tunnel and another build's are left alone.
TEST_F(SystemTunnelDriverAgainstService, AdoptsMeasuresAndStopsTheTunnelOfAnEarlierRun) {
    const std::string origin = backend.origin();
    const auto personal = serviceConfiguration("vs_personal", origin, {{"personal_profile_id", "p-1"}});
    // The two foreign configurations are saved before the running one, so detection has to pass
    // over them instead of taking the first it finds.
    save(personal);
    const auto otherBuild = serviceConfiguration("vs_other", origin, {}, "com.other.app.tunnel");
    save(otherBuild);
    const auto running = serviceConfiguration("vs_earlier", origin);
    // Its provider answers the stop once the barrier's discovery has reported,
    // so the discovery sees it still running: the cached and the found copy.
    const auto stopAnswered = folder / "stop-answered";
    // The "{*" entry answers the credentials, which arrive as a JSON object, while "stats" answers
    // the plain statistics message.
    auto options = answering({{"stats", statsReply}, {"{*", R"({"ok":true})"}});
    options["holdStopUntil"] = stopAnswered.string();
    startSaved(running, options);
    // This configuration belongs to the build but does not run. It shows that a stop also disables
    // own configurations that were not the detected one.
    const auto idleOwned = serviceConfiguration("vs_idle", origin);
    save(idleOwned);

    const auto driver = makeDriver();
    EXPECT_TRUE(io.run(driver->detectRunningTunnel()));
    ASSERT_TRUE(driver->manager());
    EXPECT_EQ(driver->manager()->identifier(), running->identifier());
    // The generation rises with a detection even when nothing is found: the detection test below
    // reads 3 after three of them.
    EXPECT_EQ(driver->credentialGeneration(), 1);
    EXPECT_EQ(ikev2->detections, 1);

    // A fresh driver knows no token: the credentials go first.
    const TunnelStats first = io.run(driver->statistics());
    EXPECT_EQ(clientsMade, 1);
    EXPECT_EQ(first.rx_bytes, "10");
    EXPECT_EQ(driver->lastAccessToken(), signedIn.access_token);
    const TunnelStats second = io.run(driver->statistics());
    EXPECT_EQ(second.tx_bytes, "20");
    const auto messages = received(*running);
    // Two measurements give three messages: the first sends the credentials and then "stats", and
    // the second sends just "stats" because the token has not changed.
    ASSERT_EQ(messages.size(), 3u);
    const json credentials = json::parse(messages[0]);
    EXPECT_EQ(credentials["sessionID"], "vs_earlier");
    EXPECT_EQ(credentials["credentials"]["access_token"], signedIn.access_token);
    // The extension receives the access token alone; the refresh token is not part of what the app
    // sends.
    EXPECT_FALSE(credentials["credentials"].contains("refresh_token"));
    EXPECT_EQ(messages[1], "stats");
    EXPECT_EQ(messages[2], "stats") << "an unchanged token sends statistics only";
    // Discards what was recorded so far, so that the first line checked below is the first line of
    // the stop.
    takeLines();

    // The stop blocks this thread, so another one has to watch for the discovery line and then
    // create the file that the extension waits for. After the deadline it creates the file anyway,
    // so a missing line ends in failed checks instead of a stop that is held back.
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + harness::kServiceGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lines are written while this thread reads them, hence the lock. Its scope
                // ends before the sleep so that the writer is not held up.
                std::lock_guard guard(linesMutex);
                if (containsLine(this->lines, "OrvintaStop phase=packet-discovered")) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ofstream(stopAnswered).put('\n');
    });
    EXPECT_TRUE(io.run(driver->stop()));
    releaser.join();
    const auto lines = takeLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "OrvintaStop phase=begin status=-1 count=-1 active=-1 flag=-1 domain=none code=0 problem=none");
    EXPECT_EQ(lines[1], "OrvintaStop phase=ikev2-result status=-1 count=-1 active=-1 flag=1 domain=none code=0 problem=none");
    // The status field carries the number of the NEVPNStatus value: 3 is connected, and the 1 in
    // later tests is disconnected.
    EXPECT_EQ(lines[2], "OrvintaStop phase=packet-stop-request status=3 count=-1 active=-1 flag=1 domain=none code=0 problem=none")
        << "the cached configuration is asked first";
    // The count of 3 is the cached copy of the running configuration, the copy found by the
    // discovery, and the idle one. The two copies of the running tunnel make active=2.
    EXPECT_TRUE(containsLine(lines, "OrvintaStop phase=packet-discovered status=-1 count=3 active=2"));
    EXPECT_TRUE(containsLine(lines, "OrvintaStop phase=packet-released"));
    EXPECT_EQ(lines.back(), "OrvintaStop phase=result status=-1 count=-1 active=-1 flag=1 domain=none code=0 problem=none");
    // The space after the phase name keeps the closing "packet-released" line out of the count,
    // which leaves one line for the running and one for the idle configuration.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.rfind("OrvintaStop phase=packet-release ", 0) == 0; }),
              2)
        << "both owned configurations of the last discovery are released";

    // The configurations are loaded again so that the checks see what was really saved, and keyed
    // by identifier so that they do not depend on the order of the list.
    std::map<std::string, std::shared_ptr<NETunnelProviderManager>> after;
    for (const auto& manager : loadAll()) after[*manager->identifier()] = manager;
    EXPECT_FALSE(after.at(*running->identifier())->isEnabled());
    EXPECT_FALSE(after.at(*idleOwned->identifier())->isEnabled());
    EXPECT_TRUE(after.at(*otherBuild->identifier())->isEnabled());
    EXPECT_TRUE(after.at(*personal->identifier())->isEnabled());
    EXPECT_EQ(after.at(*running->identifier())->connection().status(), NEVPNStatus::disconnected);
}

TEST_F(SystemTunnelDriverAgainstService, APersonalServersRunningTunnelIsNeverStopped) {
    const auto personal = serviceConfiguration("vs_personal", backend.origin(), {{"personal_profile_id", "p-1"}});
    startSaved(personal, {});
    const auto driver = makeDriver();
    // A personal tunnel is neither reported nor kept as the manager, which leaves the following
    // stop without a cached configuration to ask.
    EXPECT_FALSE(io.run(driver->detectRunningTunnel()));
    EXPECT_FALSE(driver->manager());
    // The stop still succeeds, because nothing of this build runs and the scripted IKEv2 driver
    // reports success. The foreign tunnel does not count as a failure.
    EXPECT_TRUE(io.run(driver->stop()));
    EXPECT_FALSE(containsLine(takeLines(), "OrvintaStop phase=packet-stop-request"));
    const auto after = loadAll();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0]->isEnabled());
    EXPECT_EQ(after[0]->connection().status(), NEVPNStatus::connected);
}

TEST_F(SystemTunnelDriverAgainstService, DetectionAnswersOnlyForAConnectedOrConnectingServiceTunnel) {
    const auto driver = makeDriver();
    EXPECT_FALSE(io.run(driver->detectRunningTunnel())) << "nothing saved";
    EXPECT_FALSE(driver->manager());

    const auto saved = serviceConfiguration("vs_saved", backend.origin());
    save(saved);
    EXPECT_FALSE(io.run(driver->detectRunningTunnel())) << "disconnected";
    ASSERT_TRUE(driver->manager()) << "the configuration is kept all the same";
    EXPECT_EQ(driver->manager()->identifier(), saved->identifier());

    // From here the IKEv2 driver reports a tunnel, which makes detection answer true although the
    // saved packet configuration is still disconnected.
    ikev2->running = true;
    EXPECT_TRUE(io.run(driver->detectRunningTunnel()));
    EXPECT_TRUE(driver->nativeIKEv2());
    EXPECT_EQ(driver->credentialGeneration(), 3);
    const TunnelStats native = io.run(driver->statistics());
    EXPECT_EQ(native.rx_bytes, "7");
    EXPECT_EQ(ikev2->statisticsCalls, 1) << "the IKEv2 driver measures its own tunnel";
    // Native statistics go around the credentials step, so no API client is built for them.
    EXPECT_EQ(clientsMade, 0);
}

// Replies of the extension that statistics refuses, each on a tunnel of its own.
TEST_F(SystemTunnelDriverAgainstService, StatisticsRefusesRepliesThatAreNotAcceptance) {
    // In the answers a text is the reply, null is a reply without data, and false means that no
    // reply comes, which leaves the driver to run into its timeout.
    const struct {
        const char* label;
        json answers;
        const char* expected;
        // The token is remembered once the extension has accepted the credentials. A failure in
        // the statistics after that does not take it back, so the last two rows expect it to be
        // set.
        bool tokenTaken;
    } cases[] = {
        {"credentials refused", {{"stats", statsReply}, {"{*", R"({"ok":false})"}}, "credential_scope_invalid", false},
        {"ok holds a text", {{"stats", statsReply}, {"{*", R"({"ok":"true"})"}}, "credential_scope_invalid", false},
        {"a member that is no boolean", {{"stats", statsReply}, {"{*", R"({"ok":true,"x":1})"}}, "credential_scope_invalid",
         false},
        {"credentials reply without data", {{"stats", statsReply}, {"{*", nullptr}}, "tunnel_unavailable", false},
        {"credentials never answered", {{"stats", statsReply}, {"{*", false}}, "tunnel_response_timeout", false},
        {"stats without data", {{"stats", nullptr}, {"{*", R"({"ok":true})"}}, "tunnel_unavailable", true},
        {"stats not statistics", {{"stats", R"({"state":1})"}, {"{*", R"({"ok":true})"}}, "other: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto manager = serviceConfiguration("vs_stats", backend.origin());
        startSaved(manager, answering(c.answers));
        const auto driver = makeDriver();
        ASSERT_TRUE(io.run(driver->detectRunningTunnel()));
        const std::string code = problemCode(failureOf(io, driver->statistics()));
        // Just the beginning is compared, because the row that expects "other: " ends in a parser
        // message whose wording does not matter here.
        EXPECT_EQ(code.substr(0, std::string(c.expected).size()), c.expected) << code;
        EXPECT_EQ(driver->lastAccessToken().has_value(), c.tokenTaken);
        // Without the removal the next row's detection could find this still running tunnel
        // instead of its own.
        remove(manager);
    }
}

// While the sign-in is renewed the heartbeat keeps the extension's
// statistics alive; a stop in that time ends the request without credentials.
TEST_F(SystemTunnelDriverAgainstService, TheHeartbeatAsksForStatisticsWhileTheSignInRenews) {
    // The short lifetime has to be set before the sign-in, since it applies to the tokens handed
    // out then. It makes the driver renew the sign-in before it measures.
    backend.setAccessTokenLifetime(10);
    signedIn = io.run(signIn(*transport, backend.origin(), "ada@example.com", "secret"));
    storeSignedIn(*vault, signedIn);
    const auto manager = serviceConfiguration("vs_beat", backend.origin());
    startSaved(manager, answering({{"stats", statsReply}, {"{*", R"({"ok":true})"}}));
    auto d = dependencies();
    // A short interval lets several heartbeats pass while the refresh is held, without a long wait
    // in the test.
    d.limits.heartbeat = std::chrono::milliseconds(100);
    const auto driver = SystemTunnelDriver::create(d);
    ASSERT_TRUE(io.run(driver->detectRunningTunnel()));

    // The hold is placed before the measurement starts; otherwise the refresh could be answered
    // before a heartbeat was due.
    backend.hold("POST", "/v1/auth/refresh");
    auto measured = io.start(driver->statistics());
    ASSERT_TRUE(backend.waitForHeld("POST", "/v1/auth/refresh", 1));
    const auto deadline = std::chrono::steady_clock::now() + harness::kServiceGuard;
    // Waits for two messages while the refresh is still held. They must be heartbeats, because the
    // renewed credentials do not exist yet.
    while (received(*manager).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    backend.release("POST", "/v1/auth/refresh");
    EXPECT_EQ(measured.get().rx_bytes, "10");
    const auto messages = received(*manager);
    ASSERT_GE(messages.size(), 4u);
    // Counts the "stats" messages in front of the credentials. With three beats there are five
    // messages: beats at 0 to 2, the credentials at 3 and the real measurement at 4.
    std::size_t beats = 0;
    while (beats < messages.size() && messages[beats] == "stats") ++beats;
    EXPECT_GE(beats, 2u) << "beats while the refresh waits";
    ASSERT_EQ(messages.size(), beats + 2);
    EXPECT_EQ(json::parse(messages[beats])["credentials"]["access_token"], driver->lastAccessToken());
    EXPECT_NE(driver->lastAccessToken(), signedIn.access_token) << "the renewed token went over";
    EXPECT_EQ(messages.back(), "stats");

    // The renewal above left a fresh token, so a new short-lived sign-in is needed to make the
    // driver refresh again.
    backend.setAccessTokenLifetime(10);
    signedIn = io.run(signIn(*transport, backend.origin(), "ada@example.com", "secret"));
    storeSignedIn(*vault, signedIn);
    backend.hold("POST", "/v1/auth/refresh");
    auto interrupted = io.start(driver->statistics());
    ASSERT_TRUE(backend.waitForHeld("POST", "/v1/auth/refresh", 1));
    // The token is noted while the refresh is held, so the comparison at the end shows whether the
    // interrupted request still handed one over.
    const auto tokenBefore = driver->lastAccessToken();
    // The stop has to finish before the refresh is released. The renewal then returns to a request
    // whose generation is out of date, and it ends as cancelled instead of sending credentials.
    EXPECT_TRUE(io.run(driver->stop()));
    backend.release("POST", "/v1/auth/refresh");
    std::exception_ptr failure;
    try {
        interrupted.get();
    } catch (...) {
        failure = std::current_exception();
    }
    EXPECT_TRUE(isCancellation(failure)) << problemCode(failure) << ": the stop moved the generation";
    EXPECT_EQ(driver->lastAccessToken(), tokenBefore) << "no credentials after the stop";
}

TEST_F(SystemTunnelDriverAgainstService, OnlyTheFirstNamedDNSServerIsProbed) {
    // Three servers are named so that probing the whole list, or the last entry, would give a
    // different record than the single address expected below.
    const std::string withServers = R"({"state":"running","rx_bytes":"1","tx_bytes":"2","lease_remaining_ms":0,)"
                                    R"("_rush_dns_servers":["10.64.0.1","10.64.0.2","10.64.0.3"]})";
    const auto manager = serviceConfiguration("vs_dns", backend.origin());
    startSaved(manager, answering({{"stats", withServers}, {"{*", R"({"ok":true})"}}));
    const auto driver = makeDriver();
    ASSERT_TRUE(io.run(driver->detectRunningTunnel()));
    const TunnelStats stats = io.run(driver->statistics());
    EXPECT_EQ(stats.rx_bytes, "1");
    EXPECT_EQ(probed, std::vector<std::string>{"10.64.0.1"});
}

TEST_F(SystemTunnelDriverAgainstService, StatisticsWithoutATunnelBuildsNoClient) {
    const auto driver = makeDriver();
    // Without a manager the call fails before it needs an API client.
    EXPECT_EQ(problemCode(failureOf(io, driver->statistics())), "tunnel_unavailable");
    const auto saved = serviceConfiguration("vs_down", backend.origin());
    save(saved);
    ASSERT_FALSE(io.run(driver->detectRunningTunnel()));
    EXPECT_EQ(problemCode(failureOf(io, driver->statistics())), "tunnel_unavailable")
        << "a configuration that is not connected takes no message";
    // The count covers both calls: the one without a manager added nothing, and the one with a
    // disconnected configuration built its client before the message failed.
    EXPECT_EQ(clientsMade, 1) << "the refresh ran before the message was due";
}

TEST_F(SystemTunnelDriverAgainstService, AStopThatTheTunnelIgnoresTimesOutAndKeepsItEnabled) {
    const auto stubborn = serviceConfiguration("vs_stubborn", backend.origin());
    // The extension keeps running when asked to stop, so the driver's wait has to end by its own
    // limit.
    startSaved(stubborn, {{"ignoreStop", true}});
    const auto driver = makeDriver();
    ASSERT_TRUE(io.run(driver->detectRunningTunnel()));
    EXPECT_FALSE(io.run(driver->stop()));
    const auto lines = takeLines();
    // One saved configuration gives count=2 and active=2, since the cached copy and the copy found
    // by the discovery are both counted and both still run.
    EXPECT_TRUE(containsLine(lines, "OrvintaStop phase=packet-stop-timeout status=-1 count=2 active=2 flag=-1"));
    EXPECT_EQ(lines.back(), "OrvintaStop phase=result status=-1 count=-1 active=-1 flag=0 domain=none code=0 problem=none");
    const auto after = loadAll();
    ASSERT_EQ(after.size(), 1u);
    // A configuration is disabled after its tunnel has ended. When the wait times out that step is
    // not reached, so it stays enabled.
    EXPECT_TRUE(after[0]->isEnabled());
}

TEST_F(SystemTunnelDriverAgainstService, AStopWithNothingSavedAnswersTheIKEv2Answer) {
    for (const bool ikev2Answer : {true, false}) {
        // With nothing saved the packet part has nothing to fail on, so the IKEv2 driver's answer
        // decides the result in both rounds.
        ikev2->stopAnswer = ikev2Answer;
        const auto driver = makeDriver();
        EXPECT_EQ(io.run(driver->stop()), ikev2Answer);
        const std::string flag = ikev2Answer ? "1" : "0";
        // Comparing the whole list fixes the order of the steps and shows that discovery and
        // release write their lines even when the count is 0. It also relies on takeLines emptying
        // the record between the rounds.
        EXPECT_EQ(takeLines(),
                  (std::vector<std::string>{
                      "OrvintaStop phase=begin status=-1 count=-1 active=-1 flag=-1 domain=none code=0 problem=none",
                      "OrvintaStop phase=ikev2-result status=-1 count=-1 active=-1 flag=" + flag +
                          " domain=none code=0 problem=none",
                      "OrvintaStop phase=packet-discovered status=-1 count=0 active=0 flag=-1 domain=none code=0 problem=none",
                      "OrvintaStop phase=packet-released status=-1 count=0 active=0 flag=-1 domain=none code=0 problem=none",
                      "OrvintaStop phase=result status=-1 count=-1 active=-1 flag=" + flag +
                          " domain=none code=0 problem=none"}));
    }
}

// Connecting stops three times in a row. A stop right after one that left
// nothing running answers at once, as long as it covers no more than that
// one did and nothing may have changed since.
TEST_F(SystemTunnelDriverAgainstService, AStopRightAfterOneThatLeftNothingRunningAnswersAtOnce) {
    auto d = dependencies();
    // The test moves this clock by hand, so a slow run cannot let the remembered stop expire
    // between two calls.
    d.clock = clock;
    const auto driver = SystemTunnelDriver::create(d);
    // "asked" when the stop went to the service (and to the IKEv2 driver),
    // "settled" when it answered at once.
    const auto run = [&](bool forUser, bool answer = true) {
        const int before = ikev2->stops;
        EXPECT_EQ(io.run(forUser ? driver->stopForUser() : driver->stop()), answer);
        const auto lines = takeLines();
        const bool settled = containsLine(lines, "OrvintaStop phase=settled");
        // Both signs have to agree: a stop that asks raises the IKEv2 count by one and writes no
        // settled line, and a settled one does the opposite. A mixture returns "neither" and fails
        // the comparison.
        if (ikev2->stops == before + 1 && !settled) return "asked";
        if (ikev2->stops == before && settled && lines.back().find("phase=result") != std::string::npos)
            return "settled";
        return "neither";
    };
    const std::string asked = "asked", settled = "settled";

    // A failed stop settles nothing.
    ikev2->stopAnswer = false;
    // The second argument is the expected answer of the stop. This one fails, so the next stop has
    // to ask again even though nothing changed in between.
    EXPECT_EQ(run(false, false), asked);
    ikev2->stopAnswer = true;
    EXPECT_EQ(run(false), asked);
    EXPECT_EQ(run(false), settled);
    // A stop that lifted no block does not answer for the user's, which
    // answers for both.
    EXPECT_EQ(run(true), asked);
    // The user's stop before this one also covers the block, so it answers for a plain stop and,
    // in the line below, for another one by the user.
    EXPECT_EQ(run(false), settled);
    EXPECT_EQ(run(true), settled);

    // A configuration saved meanwhile: the service tells of it, and the next
    // stop asks again and finds it.
    std::promise<void> told;
    // The observer is added before the save so that the notification cannot be missed.
    const auto token = platform::NotificationCenter::defaultCenter().addObserver(
        platform::NEVPNConfigurationChangeNotification, std::monostate{}, io.executor(),
        [&told, once = std::make_shared<std::once_flag>()](const auto&) {
            // The notification may arrive more than once, and setting the promise a second time
            // would throw.
            std::call_once(*once, [&] { told.set_value(); });
        });
    save(serviceConfiguration("vs_late", backend.origin()));
    // The next stop must not run before the change has been announced, or it could still answer
    // from the earlier result.
    EXPECT_EQ(told.get_future().wait_for(harness::kServiceGuard), std::future_status::ready);
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(run(false), asked);
    EXPECT_FALSE(loadAll().at(0)->isEnabled());

    // A detection, or the time running out.
    (void)io.run(driver->detectRunningTunnel());
    // A detection discards the remembered stop even when it finds no running tunnel, so the driver
    // asks the service again.
    EXPECT_EQ(run(false), asked);
    EXPECT_EQ(run(false), settled);
    // Advancing the clock by 1.0 is enough for the remembered stop to expire, although nothing
    // else has changed.
    clock->advance(1.0);
    EXPECT_EQ(run(false), asked);
    EXPECT_EQ(run(false), settled);

    // A tunnel started outside the driver is told of, and the next stop ends it.
    const auto elsewhere = serviceConfiguration("vs_elsewhere", backend.origin());
    startSaved(elsewhere, {});
    // A fatal assertion inside a helper ends just that helper, so the test has to look for it and
    // return by itself.
    if (HasFatalFailure()) return;
    EXPECT_EQ(run(false), asked);
    EXPECT_TRUE(waitStatus(*elsewhere, NEVPNStatus::disconnected));
}

TEST_F(SystemTunnelDriverAgainstService, ADisconnectedButEnabledConfigurationIsOnlyDisabled) {
    const auto saved = serviceConfiguration("vs_quiet", backend.origin());
    save(saved);
    const auto driver = makeDriver();
    EXPECT_TRUE(io.run(driver->stop()));
    const auto lines = takeLines();
    // The stop request is sent even though status=1 says disconnected. The release line that
    // follows carries the same status, and the configuration ends up disabled.
    EXPECT_TRUE(containsLine(lines, "OrvintaStop phase=packet-stop-request status=1 count=-1 active=-1 flag=1"));
    EXPECT_TRUE(containsLine(lines, "OrvintaStop phase=packet-release status=1 count=-1 active=-1 flag=1"));
    EXPECT_FALSE(loadAll().at(0)->isEnabled());
}

// A fail-closed tunnel that ended by itself leaves the service's block: the
// routes and rules that drop everything, the resolver pointed nowhere. The
// stops of a failure leave it; the user's stop lifts it and returns once the
// service reports it gone.
TEST_F(SystemTunnelDriverAgainstService, OnlyTheUsersStopLiftsTheBlockOfATunnelThatEndedByItself) {
    // Captures the network state as one text: rules and routes for IPv4 and IPv6, then the
    // resolver file. Two equal texts mean that nothing in these places changed.
    const auto kernel = [&] {
        std::string all;
        for (const auto* family : {"-4", "-6"}) {
            for (const auto* what : {"rule", "route"}) {
                std::vector<std::string> argv{"ip", "-n", service->network().name(), family, what, "show"};
                // Without "table all" the command shows just the main table, and routes kept in
                // another table would be missed.
                if (std::string(what) == "route") argv.insert(argv.end(), {"table", "all"});
                const auto shown = lab::runCommand(argv);
                all += shown.output;
            }
        }
        std::ifstream resolv(service->resolvConf(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(resolv), {});
        return all;
    };
    // Taken before a tunnel starts, this is the state that the user's stop has to restore at the
    // end.
    const std::string before = kernel();
    const std::string settings = R"({"tunnelRemoteAddress": "203.0.113.9",
        "ipv4Settings": {"addresses": ["10.77.0.2"], "subnetMasks": ["255.255.255.0"],
                         "includedRoutes": [{"destinationAddress": "0.0.0.0", "destinationSubnetMask": "0.0.0.0"}]},
        "dnsSettings": {"servers": ["10.77.0.53"]}, "mtu": 1380})";
    const auto failClosed = serviceConfiguration("vs_blocked", backend.origin());
    auto protocol = *failClosed->protocolConfiguration();
    // This flag makes the tunnel fail-closed: when it ends by itself the traffic stays blocked
    // instead of returning to the normal routes.
    protocol.includeAllNetworks = true;
    failClosed->setProtocolConfiguration(protocol);
    startSaved(failClosed, {{"settings", settings}});
    if (HasFatalFailure()) return;
    const std::string running = kernel();
    ASSERT_NE(running, before) << "the tunnel's settings are in place";

    // The tunnel ends without the user's stop.
    const std::string cancel = "cancel-plain";
    failClosed->session()->sendProviderMessage(std::vector<std::uint8_t>(cancel.begin(), cancel.end()),
                                               [](const auto&) {});
    ASSERT_TRUE(waitStatus(*failClosed, NEVPNStatus::disconnected));
    const auto deadline = std::chrono::steady_clock::now() + harness::kServiceGuard;
    // The disconnected status and the blocking flag are reported separately, so the flag is polled
    // for after the status has arrived.
    while (!failClosed->connection().isBlockingTraffic() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(failClosed->connection().isBlockingTraffic());
    const std::string blocked = kernel();
    EXPECT_NE(blocked, before);
    EXPECT_EQ(blocked.find("nameserver 10.77.0.53"), std::string::npos) << blocked;

    // The stop a failure makes keeps everything blocked.
    const auto driver = makeDriver();
    EXPECT_TRUE(io.run(driver->stop()));
    EXPECT_FALSE(containsLine(takeLines(), "OrvintaStop phase=packet-lift-block"));
    ASSERT_EQ(loadAll().size(), 1u);
    EXPECT_TRUE(loadAll().at(0)->connection().isBlockingTraffic());
    // The snapshot equals the one taken before the stop, so the driver's success here means that
    // nothing runs, not that traffic flows again.
    EXPECT_EQ(kernel(), blocked);

    // The user's stop reaches the service although nothing runs.
    EXPECT_TRUE(io.run(driver->stopForUser()));
    const auto lines = takeLines();
    // The begin line carries flag=1 for the user's stop, where a plain stop writes -1.
    EXPECT_EQ(lines.front(), "OrvintaStop phase=begin status=-1 count=-1 active=-1 flag=1 domain=none code=0 problem=none");
    EXPECT_TRUE(containsLine(lines, "OrvintaStop phase=packet-lift-block status=1 count=-1 active=-1 flag=1"));
    EXPECT_EQ(lines.back(), "OrvintaStop phase=result status=-1 count=-1 active=-1 flag=1 domain=none code=0 problem=none");
    // Both stops reached the IKEv2 driver. The plain one lifted no block, so its result could not
    // answer for the user's.
    EXPECT_EQ(ikev2->stops, 2);
    const auto after = loadAll();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0]->connection().isBlockingTraffic());
    EXPECT_FALSE(after[0]->isEnabled());
    // Rules, routes and resolver match the first snapshot, so nothing of the tunnel or its block
    // is left behind.
    EXPECT_EQ(kernel(), before);
}

// The packet tunnel's start: configuration saved, session read back, start
// options handed to the extension, status followed until connected.
TEST_F(SystemTunnelDriverAgainstService, StartsThePacketTunnelWithItsStartOptions) {
    VPNSession session = fixture::wireguardSession();
    session.id = "vs_start";
    backend.route("GET", "/v1/vpn-sessions/{id}", [session](const tools::RecordedRequest& request) {
        // Another session ID gets a 404, so the start can succeed just when the driver asks for
        // the session named in the bootstrap.
        if (request.path != "/v1/vpn-sessions/" + session.id) return tools::Answer::error(404, "not_found");
        return tools::Answer::json(200, JSON::encoder().encode(session));
    });
    // Two own configurations exist before the start. The first is to be reused under its
    // identifier, and the second has to keep its old content.
    const auto leftOver = serviceConfiguration("vs_old", backend.origin());
    save(leftOver);
    const auto second = serviceConfiguration("vs_older", backend.origin());
    save(second);

    struct Announced {
        std::mutex mutex;
        std::vector<NEVPNStatus> statuses;
    };
    // Shared: a delivery on the client's thread may still run after the observer is removed.
    const auto seen = std::make_shared<Announced>();
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto token = center.addObserver(platform::NEVPNStatusDidChangeNotification, std::monostate{}, std::nullopt,
                                          [seen](const platform::Notification& notification) {
                                              const auto sender = notification.sender<platform::NEVPNConnection>();
                                              std::lock_guard guard(seen->mutex);
                                              if (sender) seen->statuses.push_back(sender->status());
                                          });
    const auto driver = makeDriver();
    TunnelBootstrap bootstrap("vs_start", "private-key", backend.origin(), std::string("wireguard"), std::nullopt,
                              std::nullopt);
    io.run(driver->start(bootstrap));
    center.removeObserver(token);
    {
        std::lock_guard guard(seen->mutex);
        const std::vector<NEVPNStatus>& announced = seen->statuses;
        // The search for connected starts at the position of connecting, which checks the order
        // and allows other statuses in between. If connecting is missing, both checks fail.
        const auto connecting = std::find(announced.begin(), announced.end(), NEVPNStatus::connecting);
        EXPECT_NE(connecting, announced.end());
        EXPECT_NE(std::find(connecting, announced.end(), NEVPNStatus::connected), announced.end())
            << "connecting, then connected";
    }
    EXPECT_FALSE(driver->nativeIKEv2());
    EXPECT_EQ(driver->lastAccessToken(), signedIn.access_token);
    EXPECT_EQ(driver->diagnosticSequence(), 3) << "list, save and reload";
    ASSERT_TRUE(driver->manager());
    EXPECT_EQ(driver->manager()->identifier(), leftOver->identifier()) << "the first own configuration is reused";
    EXPECT_EQ(driver->manager()->connection().status(), NEVPNStatus::connected);

    const auto saved = loadAll();
    ASSERT_EQ(saved.size(), 2u);
    const auto protocol = saved[0]->protocolConfiguration();
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->providerBundleIdentifier, std::string(driverExtensionID));
    EXPECT_EQ(protocol->serverAddress, std::string("Orvinta"));
    EXPECT_TRUE(protocol->includeAllNetworks && protocol->excludeLocalNetworks && protocol->enforceRoutes);
    // The whole dictionary is compared, so entries left from the reused configuration or an
    // additional one, such as a token, would fail the test.
    EXPECT_EQ(protocol->providerConfiguration,
              (PropertyValue::Dictionary{
                  {"session_id", "vs_start"}, {"api_url", backend.origin()}, {"environment", "local"}}));
    EXPECT_EQ(saved[0]->localizedDescription(), std::string("Orvinta"));
    EXPECT_FALSE(saved[0]->isOnDemandEnabled());
    EXPECT_EQ(saved[1]->protocolConfiguration()->providerConfiguration->at("session_id"), PropertyValue("vs_older"))
        << "a second own configuration is left as it was";

    // The extension is asked for the options it was given, so the checks below cover what arrived
    // and not just what the driver meant to send.
    const json options = json::parse(*ask(*driver->manager(), "options"));
    ASSERT_TRUE(options.contains("bootstrap"));
    EXPECT_FALSE(options.contains("country_rules")) << "global routing";
    EXPECT_EQ(options.size(), 1u);
    // A binary value travels as an object whose single key is "data" and whose value is
    // hexadecimal text, hence the decoding through fromHex.
    ASSERT_EQ(options["bootstrap"].begin().key(), "data");
    const ProviderBootstrap provider =
        JSON::decoder().decode<ProviderBootstrap>(fromHex(options["bootstrap"].begin().value().get<std::string>()));
    EXPECT_EQ(provider.bootstrap.sessionID, "vs_start");
    EXPECT_EQ(provider.bootstrap.privateKey, "private-key");
    EXPECT_FALSE(provider.bootstrap.routing);
    // The session that the driver read from the backend travels with the start record.
    ASSERT_TRUE(provider.bootstrap.startupSession);
    EXPECT_EQ(provider.bootstrap.startupSession->session().id, "vs_start");
    EXPECT_EQ(provider.credentials.access_token, signedIn.access_token);
    EXPECT_FALSE(provider.rushLineCredentials);
    // A WireGuard start must not ask the backend for Rushline credentials, which fits the empty
    // field above.
    EXPECT_TRUE(backend.requests("POST", "/v1/vpn-sessions/vs_start/rushline-credentials").empty());
}

TEST_F(SystemTunnelDriverAgainstService, ASessionOfAnotherProtocolFailsAfterTheConfigurationWasSaved) {
    // The backend answers with an OpenVPN session while the bootstrap below asks for WireGuard.
    // This mismatch shows up once the session is read.
    VPNSession session = fixture::openvpnSession();
    session.id = "vs_mixed";
    backend.route("GET", "/v1/vpn-sessions/{id}", [session](const tools::RecordedRequest&) {
        return tools::Answer::json(200, JSON::encoder().encode(session));
    });
    const auto driver = makeDriver();
    TunnelBootstrap bootstrap("vs_mixed", "", backend.origin(), std::string("wireguard"), std::nullopt, std::nullopt);
    EXPECT_EQ(problemCode(failureOf(io, driver->start(bootstrap))), "config_unsupported");
    const auto saved = loadAll();
    ASSERT_EQ(saved.size(), 1u);
    // The configuration is saved and enabled before the session is read, so it remains after this
    // failure. No start follows it, and no token is remembered.
    EXPECT_TRUE(saved[0]->isEnabled());
    EXPECT_EQ(saved[0]->connection().status(), NEVPNStatus::disconnected) << "no tunnel was asked for";
    EXPECT_FALSE(driver->lastAccessToken());
}

// Smart routing without prepared rules: the policy is fetched and verified,
// and its envelope travels as "country_rules".
TEST_F(SystemTunnelDriverAgainstService, ASmartRoutingStartCarriesTheVerifiedPolicy) {
    backend.serveSignedCountryPolicies();
    VPNSession session = fixture::wireguardSession();
    session.id = "vs_smart";
    backend.route("GET", "/v1/vpn-sessions/{id}", [session](const tools::RecordedRequest&) {
        return tools::Answer::json(200, JSON::encoder().encode(session));
    });
    // A second client fetches the same policy directly, which gives the test the selection to
    // start with and the envelope to expect.
    const auto api = std::make_shared<APIClient>(io.executor(), backend.origin(), vault, transport, true,
                                                  AppleClientRuntime::native, APIClientTiming{clock, nullptr});
    const VerifiedCountryRouting served = io.run(api->countryRouting("DE", 0));

    const auto driver = makeDriver();
    TunnelBootstrap stale("vs_smart", "", backend.origin(), std::string("wireguard"), std::nullopt, served.selection);
    // A digest of 64 zeros has the right length but differs from the served one, so the refusal
    // comes from the comparison and not from the format.
    stale.routing->policy_sha256 = std::string(64, '0');
    EXPECT_EQ(problemCode(failureOf(io, driver->start(stale))), "routing_policy_unavailable")
        << "the same version with another digest";

    TunnelBootstrap bootstrap("vs_smart", "", backend.origin(), std::string("wireguard"), std::nullopt, served.selection);
    io.run(driver->start(bootstrap));
    const json options = json::parse(*ask(*driver->manager(), "options"));
    ASSERT_TRUE(options.contains("country_rules"));
    const std::string envelope = fromHex(options["country_rules"]["data"].get<std::string>());
    // The envelope must arrive byte for byte as it was served; a document that was decoded and
    // encoded again could differ.
    EXPECT_EQ(envelope, std::string(served.envelope.begin(), served.envelope.end()));
    const ProviderBootstrap provider =
        JSON::decoder().decode<ProviderBootstrap>(fromHex(options["bootstrap"]["data"].get<std::string>()));
    EXPECT_EQ(provider.bootstrap.routing, served.selection);
    // The rules travel in "country_rules" alone, so the start record's own list stays empty.
    EXPECT_TRUE(provider.bootstrap.preparedCountryRules.empty());
}

// A Rushline session gets its credentials before the sign-in; without a
// selected protocol the start record then refuses them.
TEST_F(SystemTunnelDriverAgainstService, ARushlineSessionWithoutASelectedProtocolFetchesCredentialsThenStops) {
    VPNSession session = fixture::rushlineSession();
    backend.route("GET", "/v1/vpn-sessions/{id}", [session](const tools::RecordedRequest&) {
        return tools::Answer::json(200, JSON::encoder().encode(session));
    });
    const fixture::Ed25519Key key;
    const RushlineCredentials credentials = fixture::rushlineCredentials(session, key);
    backend.route("POST", "/v1/vpn-sessions/{id}/rushline-credentials", [credentials](const tools::RecordedRequest&) {
        return tools::Answer::json(200, JSON::encoder().encode(credentials));
    });
    const auto driver = makeDriver();
    // The first nullopt is the protocol. The session itself is a Rushline one, so the driver still
    // fetches its credentials before the start record refuses them.
    TunnelBootstrap bootstrap(session.id, "", backend.origin(), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(problemCode(failureOf(io, driver->start(bootstrap))), "credential_refresh_required");
    const auto posted = backend.requests("POST", "/v1/vpn-sessions/" + session.id + "/rushline-credentials");
    // Exactly one request with an empty JSON object shows that the failure came after the
    // credentials were fetched and that the driver did not try again.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, "{}");
    EXPECT_FALSE(driver->lastAccessToken()) << "no tunnel was asked for";
    // A manager exists because the configuration step came first, but its tunnel was not started.
    EXPECT_EQ(driver->manager()->connection().status(), NEVPNStatus::disconnected);
}

TEST_F(SystemTunnelDriverAgainstService, IKEv2NeverTouchesThePacketTunnelConfigurations) {
    const auto driver = makeDriver();
    TunnelBootstrap bootstrap("vs_ike", "", backend.origin(), std::string("ikev2"), std::nullopt, std::nullopt);
    io.run(driver->start(bootstrap));
    EXPECT_EQ(ikev2->started, std::vector<std::string>{"vs_ike"});
    EXPECT_TRUE(driver->nativeIKEv2());
    // A packet tunnel start reaches 3 here by listing, saving and reloading. Zero means that an
    // IKEv2 start took none of these steps, and the empty list below agrees.
    EXPECT_EQ(driver->diagnosticSequence(), 0);
    EXPECT_TRUE(loadAll().empty());
}

}  // namespace
}  // namespace orvinta::testing
