// Personal WireGuard tunnels: their document, configuration lines and their
// life in the manager.

#include <OrvintaCoding/Base64.hpp>
#include <gtest/gtest.h>

#include "backend/DeviceAssembly.hpp"
#include "backend/Error.hpp"
#include "backend/Manager.hpp"
#include "backend/Personal.hpp"
#include "support/EngineFixtures.hpp"

namespace orvinta::backend {
namespace {

using nlohmann::json;
using testing::personalDocument;

// Turns the result of a call into one string, so success and failure can be compared in the same
// table: "ok", or the code and message, as in "invalid_handle: Unknown engine handle". Only Error
// is caught; an exception of another type leaves the helper and fails the test.
std::string personalOutcome(const std::function<void()>& body) {
    try {
        body();
        return "ok";
    } catch (const Error& error) {
        return error.code() + ": " + error.message();
    }
}

TEST(PersonalDocument, RulesInTheirOrder) {
    // Each call edits a fresh copy of the valid document, so a case differs from it by its own
    // change alone and the cases cannot affect each other.
    const auto edit = [](std::function<void(json&)> change) {
        json d = personalDocument();
        change(d);
        return d.dump();
    };
    const std::string unsupported = "invalid_config: Unsupported personal tunnel configuration";
    // 32 bytes encode to 43 Base64 characters and one "=", so psk.substr(0, 43) below cuts off
    // just the padding. 31 bytes also encode to 44 characters, so that case is wrong in its
    // decoded size and not in its text length.
    const std::string psk = base64::encode(std::string(32, '\x07'));
    struct Case {
        const char* name;
        std::string document;
        std::string outcome;
    };
    const Case cases[] = {
        {"the profile as imported", personalDocument().dump(), "ok"},
        {"keepalive off", edit([](json& d) { d["persistent_keepalive"] = 0; }), "ok"},
        {"keepalive absent", edit([](json& d) { d.erase("persistent_keepalive"); }), "ok"},
        {"keepalive largest", edit([](json& d) { d["persistent_keepalive"] = 65535; }), "ok"},
        {"keepalive 65536", edit([](json& d) { d["persistent_keepalive"] = 65536; }), unsupported},
        {"keepalive -1", edit([](json& d) { d["persistent_keepalive"] = -1; }), unsupported},
        {"native TUN before any other rule",
         edit([](json& d) {
             // Both keys are broken as well, yet the outcome must be the unsupported message.
             // "Invalid preshared key" here would mean the key check had moved ahead of the mode
             // check.
             d["mode"] = "native_tun";
             d["preshared_key"] = "bad";
             d["private_key"] = "bad";
         }),
         unsupported},
        {"Hushveil", edit([](json& d) { d["protocol"] = "orvinta_hush"; }), unsupported},
        {"device name", edit([](json& d) { d["tun_name"] = "utun3"; }), unsupported},
        {"preshared key", edit([&](json& d) { d["preshared_key"] = psk; }), "ok"},
        {"all-zero preshared key", edit([](json& d) { d["preshared_key"] = base64::encode(std::string(32, '\0')); }), "ok"},
        {"preshared key without padding", edit([&](json& d) { d["preshared_key"] = psk.substr(0, 43); }),
         "invalid_config: Invalid preshared key"},
        {"preshared key of 31 bytes", edit([](json& d) { d["preshared_key"] = base64::encode(std::string(31, 'a')); }),
         "invalid_config: Invalid preshared key"},
        {"undeclared member", edit([](json& d) { d["lease_expires_at"] = "2026-01-01T00:00:00Z"; }),
         "invalid_config: Invalid personal configuration"},
        {"not an object", "[]", "invalid_config: Invalid personal configuration"},
        {"start rules apply", edit([](json& d) { d["connection"]["mtu"] = 100; }),
         "invalid_config: Invalid connection or protocol"},
        {"tun_fd passes validation", edit([](json& d) {
             d["mode"] = "tun_fd";
             d["tun_fd"] = 4;
         }),
         "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(personalOutcome([&] { (void)ParsePersonal(c.document); }), c.outcome) << c.name;
}

TEST(PersonalDocument, ConfigurationLinesDifferOnlyInKeepaliveAndPresharedKey) {
    // The personal document takes its key and connection from this same start document, so the two
    // texts can be compared as a whole. They match with a personal keepalive of 25.
    const std::string service = configuration("192.0.2.1:51820", testing::startConfig(testing::startDocument()));
    json doc = personalDocument();
    EXPECT_EQ(personalConfiguration("192.0.2.1:51820", ParsePersonal(doc.dump())), service);

    // Zero must be written out as a line of its own, not left out, and must replace the 25 instead
    // of being added beside it.
    doc["persistent_keepalive"] = 0;
    const std::string off = personalConfiguration("192.0.2.1:51820", ParsePersonal(doc.dump()));
    EXPECT_NE(off.find("\npersistent_keepalive_interval=0\n"), std::string::npos);
    EXPECT_EQ(off.find("persistent_keepalive_interval=25"), std::string::npos);

    // The document carries the key as Base64, while the configuration line carries it as hex: 32
    // bytes of 0xab become "ab" 32 times, 64 digits.
    doc["preshared_key"] = base64::encode(std::string(32, '\xab'));
    const std::string withKey = personalConfiguration("192.0.2.1:51820", ParsePersonal(doc.dump()));
    std::string keyHex;
    for (int i = 0; i < 32; ++i) keyHex += "ab";
    EXPECT_TRUE(withKey.ends_with("allowed_ip=0.0.0.0/0\npreshared_key=" + keyHex + "\n")) << withKey;
    // Equal first and last positions mean the key occurs once. Both searches would also agree on
    // npos, but the check above has already shown that the line is there.
    EXPECT_EQ(withKey.find("preshared_key="), withKey.rfind("preshared_key="));
}

// Runs a real Manager on a virtual clock, a scheduler run by hand and scripted engines. The tests
// change the clock and the script after construction and the manager sees it, because that state
// is shared.
class PersonalManagerTest : public ::testing::Test {
protected:
    testing::VirtualClock clock;
    std::shared_ptr<testing::EngineScript> script = std::make_shared<testing::EngineScript>();
    std::shared_ptr<testing::ManualScheduler> scheduler = std::make_shared<testing::ManualScheduler>();
    // Stays the last member: members are initialised in declaration order, and this initialiser
    // reads the three above.
    Manager manager{clock.function(), std::make_shared<testing::ScriptedAssembly>(script), scheduler};

    // The document goes through ParsePersonal first, so an outcome seen here can come from parsing
    // or from the manager. No socket protection is handed over, which the tun_fd case below
    // depends on.
    std::uint64_t startPersonal(const json& document = personalDocument()) {
        return manager.StartPersonal({}, ParsePersonal(document.dump()));
    }
};

TEST_F(PersonalManagerTest, RunsWithoutALeaseUntilStoppedAndGoesAtTheNextPersonalStart) {
    const std::uint64_t handle = startPersonal();
    EXPECT_EQ(handle, 1u);
    EXPECT_EQ(scheduler->pending(), 0u);  // no expiry check
    // The line comes from ScriptedAssembly::configText, so it shows the resolved endpoint reaching
    // the engine, not the real configuration format.
    EXPECT_EQ(script->lastConfigText, "endpoint=192.0.2.1:51820\n");
    // Thirty days is far beyond the 61 second lease of the service fixture. The engine still runs,
    // and its lease and session fields stay at zero or empty.
    clock.advance(std::chrono::hours(24 * 30));
    Stats stats = manager.GetStats(handle);
    EXPECT_EQ(stats.state, "running");
    EXPECT_EQ(stats.lease_remaining_ms, 0);
    EXPECT_EQ(stats.session_id, "");
    EXPECT_EQ(stats.revision, "");
    EXPECT_EQ(personalOutcome([&] { manager.UpdateLease(handle, testing::startConfig(testing::startDocument()).lease); }),
              "session_conflict: Personal engines do not accept service leases");
    const auto packet = testing::ipv4Packet({10, 7, 0, 2}, {10, 7, 0, 1});
    EXPECT_EQ(manager.PushPacket(handle, packet), packetcode::queued);

    // A service engine beside it stays after the next personal start.
    const std::uint64_t service = manager.start({}, testing::startConfig(testing::startDocument()));
    // Stopping leaves the handle known: it reports "stopped" and refuses packets with notRunning
    // until the next personal start removes it.
    manager.Stop(handle);
    manager.Stop(service);
    EXPECT_EQ(manager.GetStats(handle).state, "stopped");
    EXPECT_EQ(manager.PushPacket(handle, packet), packetcode::notRunning);
    // Service and personal engines share one handle sequence: 1 was personal, 2 the service, so
    // this is 3. Only the stopped personal engine is forgotten; the stopped service engine can
    // still be queried.
    const std::uint64_t next = startPersonal();
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(personalOutcome([&] { manager.GetStats(handle); }), "invalid_handle: Unknown engine handle");
    EXPECT_EQ(manager.GetStats(service).state, "stopped");
    EXPECT_EQ(manager.GetStats(next).state, "running");
}

TEST_F(PersonalManagerTest, StartFailuresInTheirOrder) {
    // ParsePersonal accepts this document, as the table above shows, so the refusal comes from the
    // manager.
    json tun = personalDocument();
    tun["mode"] = "tun_fd";
    tun["tun_fd"] = 4;
    EXPECT_EQ(personalOutcome([&] { startPersonal(tun); }),
              "socket_protect_required: Personal Android tunnels require socket protection");
    // One fault is switched on at a time and cleared before the next, so each outcome has a single
    // cause.
    script->failIpcSet = true;
    EXPECT_EQ(personalOutcome([&] { startPersonal(); }),
              "engine_config_failed: Personal WireGuard configuration rejected");
    script->failIpcSet = false;
    script->failUp = true;
    EXPECT_EQ(personalOutcome([&] { startPersonal(); }), "engine_start_failed: Personal WireGuard transport failed");
    // A rejected configuration and a failed Up each close their engine once. The tun_fd refusal
    // before them adds no close.
    EXPECT_EQ(script->closes, 2);
    script->failUp = false;
    script->failResolve = true;
    EXPECT_EQ(personalOutcome([&] { startPersonal(); }), "endpoint_unavailable: Endpoint host could not be resolved");
    script->failResolve = false;
    *clock.nanos = clockUnavailable;
    EXPECT_EQ(personalOutcome([&] { startPersonal(); }), "clock_unavailable: Clock unavailable");
    *clock.nanos = 1'000'000'000'000;
    // Five starts have failed by now, yet the first success still gets handle 1.
    EXPECT_EQ(startPersonal(), 1u);  // failed starts issue no handle
}

}  // namespace
}  // namespace orvinta::backend
