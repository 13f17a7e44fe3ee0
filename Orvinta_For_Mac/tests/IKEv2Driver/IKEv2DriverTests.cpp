/*
 * Runs the IKEv2 driver end to end against a tunnel service and a responder in a lab network,
 * while an in-memory server plays the backend's session endpoints. A test sets the server's
 * session, builds the driver, starts it with a matching bootstrap, and then checks the system's
 * VPN status, real pings and the driver's own state. Driver work runs on the I/O thread, which the
 * test enters through run and call; the phases the driver logs are gathered under a mutex to show
 * how far it got. Tests are skipped where the service or the responder cannot run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/IKEv2TunnelDriver.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "TempFolder.hpp"
#include "support/TunnelFixtures.hpp"
#include "platform/Clock.hpp"
#include "platform/MainBundle.hpp"
#include "platform/netext/NEVPNSharedManager.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/IKEv2Responder.hpp"
#include "support/IOThread.hpp"
#include "support/ServiceHarness.hpp"

namespace orvinta::testing {
namespace {

namespace harness = tunneld::testing;
using platform::NEVPNStatus;
using platform::PropertyValue;
using namespace std::chrono_literals;

constexpr const char* kInsideAddress = harness::IKEv2Stand::insideAddress;
// Lease and expiry times are offsets from this moment. The server reports it unchanged however
// long a test runs, so a lease of 600 always looks 600 seconds long when the time is sampled.
constexpr double kServerEpoch = 1.8e9;

// The session endpoints of the backend, held by the test: reads give the
// session as it stands, a renewal extends the lease and may be held back.
class SessionServer final : public APIClient {
public:
    SessionServer(boost::asio::any_io_executor executor)
        : APIClient(executor, "http://127.0.0.1:9/", std::make_shared<MemoryVault>(),
                    std::make_shared<URLTransport>(executor, false), false, AppleClientRuntime::native),
          executor_(executor) {}

    boost::asio::awaitable<std::string> getBody(std::string path) override {
        // The order of these entries matters: one test uses positions in the list to tell reads
        // made before a restart from later ones.
        reads.push_back(path);
        co_return JSON::encoder().encode(session);
    }
    boost::asio::awaitable<void> mutateEncoded(std::string path, std::string body, std::string method,
                                               AnswerDecoder decode) override {
        renewals.push_back(method + " " + path + " " + body);
        if (holdRenewal) {
            // The timer never expires by itself, so the renewal waits until a test cancels it. The
            // cancellation arrives as a result rather than an exception, which lets the coroutine
            // go on and send its answer.
            gate = std::make_shared<boost::asio::steady_timer>(executor_, boost::asio::steady_timer::time_point::max());
            // This copy keeps the timer alive during the wait even if a later held renewal
            // replaces the member.
            const auto held = gate;
            // Only the test opens it: a stop's cancellation does not.
            (void)co_await held->async_wait(boost::asio::bind_cancellation_slot(
                boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
        }
        // Read after the wait, so a test can choose the answer while the renewal is held.
        VPNSession renewed = answer.value_or(session);
        renewed.lease_expires_at = Date::fromEpochSeconds(kServerEpoch + 600);
        // A renewal raises the revision by one, from "7" to "8" for instance, and reports it as
        // applied already. The revision must be a number, or stoi throws.
        renewed.revision = std::to_string(std::stoi(renewed.revision) + 1);
        renewed.applied_revision = renewed.revision;
        // An answer set by the test is not stored; otherwise a late reply for the first session
        // would replace the second one that the server now holds.
        if (!answer) session = renewed;
        decode(JSON::encoder().encode(renewed));
    }
    boost::asio::awaitable<ServerSample> sample() override { co_return ServerSample{Date::fromEpochSeconds(kServerEpoch), 0}; }

    VPNSession session;
    // The session a held renewal answers with (the earlier tunnel's).
    std::optional<VPNSession> answer;
    bool holdRenewal = false;
    // Null until a renewal is first held, so a test can wait for it to be set as the sign that a
    // renewal is under way.
    std::shared_ptr<boost::asio::steady_timer> gate;
    std::vector<std::string> reads;
    std::vector<std::string> renewals;

private:
    boost::asio::any_io_executor executor_;
};

class IKEv2Driver : public ::testing::Test {
protected:
    void SetUp() override {
        auto reason = harness::ServiceUnderTest::unavailableReason();
        if (reason.empty()) reason = harness::IKEv2Responder::unavailableReason();
        // A skip leaves SetUp at once but TearDown still runs, which is why it checks the driver
        // and the stand before using them.
        if (!reason.empty()) GTEST_SKIP() << reason;
        platform::mainbundle::setInfoDictionaryForTesting(PropertyValue::Dictionary{
            {"OrvintaEnvironment", "local"}, {"OrvintaAPIURL", "http://127.0.0.1:9/"},
            {"OrvintaAppBundleID", "com.orvinta.test"}, {"CFBundleVersion", "7"}});
        AppConfiguration::resetDeploymentForTesting();
        stand.emplace();
        stand->start();
        platform::setTunnelServiceRequestTimeout(std::chrono::seconds(30));
        server = std::make_shared<SessionServer>(io.executor());

    }
    void TearDown() override {
        // The driver stops while the stand is still up, and before the logs are printed, so a
        // failed test's output includes the phases of the stop.
        if (driver) io.run(driver->stop());
        driver.reset();
        if (::testing::Test::HasFailure() && stand) {
            std::cerr << "---- phases ----\n";
            for (const auto& line : phases) std::cerr << line << "\n";
            stand->dumpLogs(std::cerr);
        }
        platform::disconnectFromTunnelService();
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
    }

    // A certificate session for the responder, its lease ending `lease` seconds
    // after the server's time.
    VPNSession session(const std::string& id, double lease) const {
        VPNSession s = fixture::ikev2CertificateSession();
        s.id = id;
        s.lease_expires_at = Date::fromEpochSeconds(kServerEpoch + lease);
        // The entitlement and the certificate outlast every lease used here: with a lease of 600
        // the limits fall at 600, 3600 and 86400 seconds. The lease is therefore what sets the
        // driver's deadline.
        s.entitlement_expires_at = Date::fromEpochSeconds(kServerEpoch + 86400);
        s.connection->endpoint_host = "192.0.2.2";
        s.connection->server_name = "vpn.test";
        // Has to equal the name the device certificate was issued for in device().
        s.connection->local_id = "ov-" + id + ".vpn.invalid";
        s.connection->client_certificate_pem = device(id).certificatePEM;
        s.connection->certificate_expires_at = Date::fromEpochSeconds(kServerEpoch + 3600);
        s.connection->dns_servers = {"10.99.0.53"};
        return s;
    }
    TunnelBootstrap bootstrap(const std::string& id) const {
        TunnelBootstrap b;
        b.sessionID = id;
        b.apiURL = "http://127.0.0.1:9/";
        // Comes from the same stored identity as the session's certificate, so key and certificate
        // match for a given id.
        b.privateKey = device(id).privateKeyPEM;
        b.selectedProtocol = "ikev2";
        return b;
    }

    void makeDriver() {
        IKEv2TunnelDriver::Dependencies d;
        d.mainExecutor = io.executor();
        // Whatever address is asked for, the driver gets the one server that the test controls and
        // inspects.
        d.makeAPIClient = [this](const std::string&) { return server; };
        d.dnsProbe = [this](std::string target) -> boost::asio::awaitable<DNSProbeResult> {
            // No query is sent: the target is recorded and a fixed result returned. Its 45 and 29
            // are what the statistics later show as received and sent bytes, and its current time
            // makes the proof fresh.
            probed.push_back(target);
            co_return DNSProbeResult{Date::fromEpochSeconds(platform::systemClock().wall()), 45, 29};
        };
        d.preferences = platform::PreferenceStore::atPath(folder.path() / "preferences.plist");
        // Short intervals let the driver's repeated work happen many times within the tests' waits
        // of 5 to 15 seconds.
        d.limits.stopPoll = 100ms;
        d.limits.cycle = 200ms;
        d.limits.acknowledgementPoll = 100ms;
        d.phaseLog = [this](const std::string& line) {
            // Lines can arrive from the I/O thread while the test thread is counting phases.
            std::lock_guard guard(mutex);
            phases.push_back(line);
        };
        d.log = [this](const std::string& line) {
            std::lock_guard guard(mutex);
            phases.push_back(line);
        };
        driver = IKEv2TunnelDriver::create(std::move(d));
    }

    int count(const std::string& phase) {
        std::lock_guard guard(mutex);
        int n = 0;
        // The space after the name makes the match exact: "renew" does not count a line for
        // "renew-response".
        for (const auto& line : phases) n += line.find("phase=" + phase + " ") != std::string::npos;
        return n;
    }
    NEVPNStatus status() { return platform::NEVPNManager::shared()->connection().status(); }
    std::string ping(int times) {
        lab::ProgramOptions program;
        program.argv = {"ping", "-c", std::to_string(times), "-i", "0.2", "-W", "2", kInsideAddress};
        // Runs inside the service's network, so the ping follows the routes that the tunnel sets
        // there.
        return stand->service->network().runProgram(program).output;
    }

    TempFolder folder;
    std::optional<harness::IKEv2Stand> stand;
    // One device identity per session, issued by the CA the responder trusts.
    const harness::DeviceIdentity& device(const std::string& id) const {
        auto& identity = devices[id];
        // The lookup inserts an empty entry for a new id, and the empty certificate marks it as
        // not yet issued. Later calls return the same identity; issuing anew would give the
        // session and the bootstrap different keys. Filling the map from a const method is why it
        // is mutable.
        if (identity.certificatePEM.empty()) identity = stand->responder->issueDevice("ov-" + id + ".vpn.invalid");
        return identity;
    }
    mutable std::map<std::string, harness::DeviceIdentity> devices;
    // Declared before the server and the driver, which use its executor, so it is destroyed after
    // them.
    IOThread io;
    std::shared_ptr<SessionServer> server;
    std::shared_ptr<IKEv2TunnelDriver> driver;
    std::vector<std::string> probed;
    std::mutex mutex;
    std::vector<std::string> phases;
};

TEST_F(IKEv2Driver, ConnectsWithTheDeviceCertificateReportsStatisticsAndCleansUp) {
    server->session = session("session-1", 600);
    makeDriver();
    io.run(driver->start(bootstrap("session-1")));
    EXPECT_EQ(status(), NEVPNStatus::connected);
    EXPECT_EQ(count("connected"), 1);
    {
        // The start's phases, each first seen in this order.
        const std::vector<std::string> wanted{"start-begin",       "previous-stop-ready", "session-validated",
                                              "identity-ready",    "preferences-saved",   "preferences-loaded",
                                              "start-request",     "connected"};
        // A phase is added the first time a line starts with it, so repeats do no harm, but a
        // missing phase or a wrong order makes the lists differ.
        std::vector<std::string> seen;
        std::lock_guard guard(mutex);
        for (const auto& line : phases)
            for (const auto& phase : wanted)
                if (line.rfind("Orvinta ikev2: phase=" + phase + " ", 0) == 0 &&
                    std::find(seen.begin(), seen.end(), phase) == seen.end())
                    seen.push_back(phase);
        EXPECT_EQ(seen, wanted);
    }
    // The space before the 0 matters: "100% packet loss" also contains "0% packet loss".
    EXPECT_NE(ping(3).find(" 0% packet loss"), std::string::npos) << "traffic goes through the tunnel";
    EXPECT_NE(stand->responder->listSAs().find("ESTABLISHED"), std::string::npos);

    const TunnelStats first = io.run(driver->statistics());
    EXPECT_EQ(first.state, "running");
    EXPECT_EQ(first.rx_bytes, "45");
    EXPECT_EQ(first.tx_bytes, "29");
    EXPECT_TRUE(first.data_verified);
    EXPECT_TRUE(first.last_handshake_at.has_value());
    // With a lease of 600 seconds the bounds leave up to 100 seconds for the start, yet require
    // the reported time to be at least one second short of the full lease.
    EXPECT_GT(first.lease_remaining_ms, 500000);
    EXPECT_LE(first.lease_remaining_ms, 599000);
    (void)io.run(driver->statistics());
    EXPECT_EQ(probed, std::vector<std::string>{"10.99.0.53"}) << "a fresh proof is reused";

    EXPECT_TRUE(io.run(driver->stop()));
    EXPECT_EQ(status(), NEVPNStatus::disconnected);
    // A stop does more than disconnect: the configuration is disabled, the bootstrap forgotten,
    // the responder's association closed and the route withdrawn.
    EXPECT_FALSE(platform::NEVPNManager::shared()->isEnabled());
    EXPECT_FALSE(driver->bootstrap().has_value());
    EXPECT_EQ(stand->responder->listSAs().find("ESTABLISHED"), std::string::npos) << stand->responder->listSAs();
    EXPECT_EQ(ping(1).find(" 0% packet loss"), std::string::npos) << "no route through the tunnel is left";
    EXPECT_EQ(io.run(driver->statistics()).state, "expired");
    EXPECT_TRUE(io.run(driver->stop())) << "a released configuration stops again";
}

TEST_F(IKEv2Driver, RenewsTheLeaseBeforeItEnds) {
    // A lease of 70 seconds must be renewed within the 10-second wait below, so while about 60
    // seconds of it remain.
    server->session = session("session-1", 70);
    makeDriver();
    io.run(driver->start(bootstrap("session-1")));
    ASSERT_TRUE(io.eventually([&] { return count("renew-deadline-updated") == 1; }, 10s));
    EXPECT_EQ(server->renewals, std::vector<std::string>{"POST /v1/vpn-sessions/session-1/renew {\"expected_revision\":\"7\"}"});
    EXPECT_EQ(io.call([&] { return driver->current()->revision; }), "8");
    // The deadline is on the local continuous clock. The first lease could never put it more than
    // 70 seconds away, so over 590 proves that the renewed lease was applied.
    const double left = io.call([&] { return *driver->deadline() - platform::systemClock().continuous(); });
    EXPECT_GT(left, 590) << "the renewed lease's end, less the margin";
    EXPECT_GT(io.run(driver->statistics()).lease_remaining_ms, 590000);
    EXPECT_EQ(status(), NEVPNStatus::connected);
}

// A renewal answered after the tunnel was restarted belongs to the earlier
// session: the later one keeps its session, its deadline and its tunnel.
TEST_F(IKEv2Driver, ARenewalAnsweredForAnEarlierSessionLeavesTheLaterOneRunning) {
    server->session = session("session-1", 70);
    server->holdRenewal = true;
    makeDriver();
    io.run(driver->start(bootstrap("session-1")));
    // From here the first session's upkeep is suspended inside its renewal, and the restart below
    // happens around it.
    ASSERT_TRUE(io.eventually([&] { return server->gate != nullptr; }, 10s));
    const VPNSession earlier = server->session;

    // Renewals of the second session must not be held, as that would replace the gate this test
    // still has to open.
    server->holdRenewal = false;
    // Both values change in one call on the I/O thread, so no request handled there sees the new
    // session without the prepared answer.
    io.call([&] {
        server->answer = earlier;
        server->session = session("session-2", 600);
    });
    // There is no stop in between: the driver itself has to end the first tunnel before it brings
    // up the second.
    io.run(driver->start(bootstrap("session-2")));
    ASSERT_EQ(status(), NEVPNStatus::connected);
    const double deadline = io.call([&] { return *driver->deadline(); });

    // Releases a reply that carries session-1, revision 8 and a fresh lease of 600 seconds.
    // Applied by mistake, it would change the current session and move the deadline noted above.
    io.call([&] { server->gate->cancel(); });
    ASSERT_TRUE(io.eventually([&] { return count("renew-response") == 1; }, 5s));
    // Two more reads of the later session by its own upkeep: a whole pass of
    // it after the answer, on the executor the earlier one runs on.
    const auto readsOf = [&](const std::string& id, std::size_t from) {
        return std::count(server->reads.begin() + static_cast<std::ptrdiff_t>(from), server->reads.end(),
                          "/v1/vpn-sessions/" + id);
    };
    // Taken after the late answer was logged, so only reads that follow it are counted.
    const std::size_t answeredAt = io.call([&] { return server->reads.size(); });
    ASSERT_TRUE(io.eventually([&] { return readsOf("session-2", answeredAt) >= 2; }, 10s));
    // The earlier upkeep was held in its renewal from before the later start.
    const std::size_t laterStart = io.call([&] {
        const auto& reads = server->reads;
        // The index of the first read for the second session; the wait above guarantees that there
        // is one.
        return static_cast<std::size_t>(std::find(reads.begin(), reads.end(), "/v1/vpn-sessions/session-2") - reads.begin());
    });
    EXPECT_EQ(io.call([&] { return readsOf("session-1", laterStart); }), 0) << "the earlier session is not read again";
    EXPECT_EQ(count("renew-deadline-updated"), 0);
    EXPECT_EQ(io.call([&] { return driver->current()->id; }), "session-2");
    EXPECT_EQ(io.call([&] { return *driver->deadline(); }), deadline);
    EXPECT_EQ(status(), NEVPNStatus::connected);
    EXPECT_EQ(io.run(driver->statistics()).state, "running");
}

// The lease ends on the local deadline: the tunnel is told to stop.
TEST_F(IKEv2Driver, ALeaseThatRunsOutStopsTheTunnel) {
    server->session = session("session-1", 10);
    // With the renewal held the lease cannot be extended, so 10 seconds after the server's time it
    // ends, within the 15-second wait.
    server->holdRenewal = true;
    makeDriver();
    io.run(driver->start(bootstrap("session-1")));
    ASSERT_TRUE(io.eventually([&] { return status() == NEVPNStatus::disconnected; }, 15s));
    EXPECT_EQ(io.run(driver->statistics()).state, "expired");
    // Only the test can wake a held renewal, so it is released here. The gate is null if no
    // renewal had begun.
    io.call([&] { if (server->gate) server->gate->cancel(); });
}

// The system tunnel driver hands "ikev2" to the driver it made itself.
TEST_F(IKEv2Driver, TheSystemTunnelDriverRunsIKEv2ThroughItsOwnDriver) {
    server->session = session("session-1", 600);
    SystemTunnelDriver::Dependencies d;
    d.mainExecutor = io.executor();
    d.makeAPIClient = [this](const std::string&) { return server; };
    // Approval completes at once, so the start does not wait for a user.
    d.extensionApproval = []() -> boost::asio::awaitable<void> { co_return; };
    const auto system = SystemTunnelDriver::create(std::move(d));
    io.run(system->start(bootstrap("session-1")));
    EXPECT_TRUE(system->nativeIKEv2());
    EXPECT_EQ(status(), NEVPNStatus::connected);
    // The fixture's own driver is never made here and TearDown has nothing to stop, so the test
    // must stop the tunnel itself.
    EXPECT_TRUE(io.run(system->stop()));
    EXPECT_EQ(status(), NEVPNStatus::disconnected);
}

}  // namespace
}  // namespace orvinta::testing
