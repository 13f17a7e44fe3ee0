// The whole chain for OpenVPN: the local backend's OpenVPN session or a
// personal .ovpn profile, the tunnel service with orvinta-tunnel, the
// provider's OpenVPN layer and Debian's openvpn server with a web server
// behind it, all in lab namespaces; then the failure paths of a running
// service session (credentials pushed by the app, renewals refused, the
// server gone).

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Tunnel/ProviderCredentials.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "support/EndToEndOpenVPN.hpp"

namespace orvinta::tunnel {
namespace {
namespace openvpn_e2e {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NEVPNStatus;
using testing::fileText;
using testing::kNodeTunnelAddress;
using testing::OpenVPNNodeOptions;
using testing::statsCount;
using testing::waitFor;

const std::string pageURL = std::string("http://") + kNodeTunnelAddress + ":8080/index.html";
constexpr const char* page = "orvinta openvpn end to end\n";

// A service session of the node, started as the connection controller
// starts it, and connected.
class OpenVPNServiceLab : public testing::OpenVPNEndToEndLab {
protected:
    // The node over the transport, the page behind it and a connected tunnel
    // of a new session; nothing when it did not come up (the failure is
    // recorded).
    std::shared_ptr<platform::NETunnelProviderManager> connect(const OpenVPNNodeOptions& options,
                                                               const std::string& transport) {
        startOpenVPNNode(options);
        if (HasFatalFailure()) return nullptr;
        serveWebPage(page);
        nameOpenVPNNode(transport);
        auto [opened, key] = lab().openOpenVPN();
        session_ = opened.session;
        auto manager = saveServiceConfiguration(session_.id);
        if (!startServiceSession(*manager, session_, key)) {
            const auto error = lastError(*manager);
            ADD_FAILURE() << "the tunnel never came up: " << (error ? error->what() : "no error") << "\n" << logs();
            return nullptr;
        }
        return manager;
    }

    // Stops the tunnel as the app does and checks that nothing of it is left.
    void stopAndCheckGone(platform::NETunnelProviderManager& manager) {
        manager.session()->stopTunnel();
        ASSERT_TRUE(waitStatus(manager, NEVPNStatus::disconnected)) << logs();
        expectGone(manager);
    }

    // The provider gone, the pushed route removed, no way to the node's side.
    void expectGone(platform::NETunnelProviderManager&) {
        EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s)) << logs();
        EXPECT_TRUE(waitFor([&] { return routes().find("10.65.0.0/24") == std::string::npos; }, 10s)) << routes();
        EXPECT_EQ(fetchThroughTunnel(pageURL, 2), "") << "a way to the node's tunnel side is left\n" << routes();
    }

    std::string sessionPath() const { return "/v1/vpn-sessions/" + session_.id; }

    VPNSession session_;
};

struct TransportCase {
    const char* name;
    const char* proto;
    const char* transport;
    int port;
};

const TransportCase transports[] = {
    {"UDP", "udp4", "udp", 1194},
    {"TCP", "tcp-server", "tcp", 1195},
};

std::string transportName(const ::testing::TestParamInfo<TransportCase>& info) { return info.param.name; }
void PrintTo(const TransportCase& row, std::ostream* out) { *out << row.name; }

class OpenVPNServiceSession : public OpenVPNServiceLab, public ::testing::WithParamInterface<TransportCase> {};

// A page from the node's side through the TUN, the statistics of the
// published data count over provider messages, the pushed route while the
// tunnel runs, and nothing left after the stop.
TEST_P(OpenVPNServiceSession, APageComesThroughTheTunnelAndStatsCountIt) {
    const TransportCase& row = GetParam();
    auto manager = connect({row.proto, row.port, std::nullopt}, row.transport);
    ASSERT_TRUE(manager);

    EXPECT_EQ(fetchThroughTunnel(pageURL), page) << logs();
    EXPECT_NE(routes().find("10.65.0.0/24"), std::string::npos) << routes();
    const std::string dnsLine = std::string("nameserver ") + kNodeTunnelAddress;
    EXPECT_NE(fileText(service().resolvConf()).find(dnsLine), std::string::npos) << fileText(service().resolvConf());
    const std::string transportInLog = row.transport == std::string("tcp") ? "TCP" : "UDP";
    EXPECT_NE(fileText(serverLog()).find(transportInLog), std::string::npos) << fileText(serverLog());

    // The data count is published every half second.
    json last;
    EXPECT_TRUE(waitAsking(
        *manager,
        [&] {
            last = stats(*manager);
            return statsCount(last, "rx_bytes") > std::string(page).size() && last.value("data_verified", false);
        },
        20s))
        << last.dump() << logs();
    EXPECT_EQ(last.value("state", ""), "running") << last.dump();
    EXPECT_EQ(last.value("routing_mode", ""), "global") << last.dump();
    EXPECT_GT(statsCount(last, "tx_bytes"), 0u) << last.dump();
    EXPECT_TRUE(last.contains("last_handshake_at")) << last.dump();
    // The session's lease of 600 s, counted down.
    EXPECT_GT(last.value("lease_remaining_ms", 0), 500000) << last.dump();
    EXPECT_LE(last.value("lease_remaining_ms", 0), 600000) << last.dump();

    stopAndCheckGone(*manager);
    { const auto left = lastError(*manager); EXPECT_FALSE(left) << left->what(); }
    EXPECT_EQ(fileText(service().resolvConf()).find(dnsLine), std::string::npos) << fileText(service().resolvConf());
}

// The server goes away in the middle of the session (and comes back): the
// provider does not reconnect a lost link by itself, so the tunnel ends, its
// error reaches the app's status and nothing of it is left.
TEST_P(OpenVPNServiceSession, EndsWithAnErrorWhenTheServerGoesAway) {
    const TransportCase& row = GetParam();
    auto manager = connect({row.proto, row.port, std::nullopt}, row.transport);
    ASSERT_TRUE(manager);
    ASSERT_EQ(fetchThroughTunnel(pageURL), page) << logs();

    stopOpenVPNNode();
    startOpenVPNNode(node_options_);
    ASSERT_FALSE(HasFatalFailure());
    // UDP notices at the pushed ping timeout (10 s), TCP at once.
    ASSERT_TRUE(waitAsking(*manager, [&] { return manager->connection().status() == NEVPNStatus::disconnected; }, 60s))
        << logs();
    const auto error = lastError(*manager);
    ASSERT_TRUE(error) << logs();
    EXPECT_EQ(error->domain(), "com.orvinta.tunnel");
    EXPECT_EQ(problemCode(error), "tunnel_unavailable") << error->what();
    expectGone(*manager);
}

INSTANTIATE_TEST_SUITE_P(Transports, OpenVPNServiceSession, ::testing::ValuesIn(transports), transportName);

// Credentials the application pushes while the tunnel runs, after it has
// rotated its access token (which ends the old one).
struct CredentialsCase {
    const char* name;
    bool forThisSession;
};

const CredentialsCase credentialCases[] = {
    // Taken up: the tunnel's next backend reads carry the new token and it
    // stays up.
    {"ForThisSession", true},
    // Refused without a reply: the tunnel keeps the old token, which the
    // backend no longer takes; the API client, which may not refresh inside
    // the tunnel, ends it asking for a credential refresh.
    {"ForAnotherSession", false},
};

void PrintTo(const CredentialsCase& row, std::ostream* out) { *out << row.name; }

class OpenVPNPushedCredentials : public OpenVPNServiceLab, public ::testing::WithParamInterface<CredentialsCase> {};

TEST_P(OpenVPNPushedCredentials, ReachTheRunningSessionOnlyWhenTheyAreItsOwn) {
    const CredentialsCase& row = GetParam();
    lab().signIn();
    auto manager = connect({}, "udp");
    ASSERT_TRUE(manager);

    // The lease upkeep reads the session every 5 s: rotate and push right
    // after one read, well before the next.
    const auto reads = [&] { return backend().requests("GET", sessionPath()).size(); };
    (void)stats(*manager);
    const std::size_t before = reads();
    ASSERT_TRUE(waitFor([&] { return reads() > before; }, 8s)) << logs();
    const AccessCredentials fresh = lab().refresh();
    ProviderCredentials pushed{row.forThisSession ? session_.id : std::string("00000000-0000-4000-8000-000000000000"),
                               fresh};
    const auto reply = message(*manager, JSON::encoder().encode(pushed));

    const std::size_t afterPush = reads();
    if (row.forThisSession) {
        ASSERT_TRUE(reply) << logs();
        EXPECT_EQ(std::string(reply->begin(), reply->end()), ProviderCredentials::acceptedAnswer);
        // Two more reads, both with the new token, and the tunnel still up.
        ASSERT_TRUE(waitAsking(*manager, [&] { return reads() >= afterPush + 2; }, 30s)) << logs();
        const auto sent = backend().requests("GET", sessionPath());
        for (std::size_t i = afterPush; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].header("Authorization").value_or(""), "Bearer " + fresh.access_token) << i;
        }
        EXPECT_EQ(manager->connection().status(), NEVPNStatus::connected) << logs();
        EXPECT_EQ(fetchThroughTunnel(pageURL), page) << logs();
        stopAndCheckGone(*manager);
        { const auto left = lastError(*manager); EXPECT_FALSE(left) << left->what(); }
    } else {
        EXPECT_FALSE(reply) << std::string(reply->begin(), reply->end());
        ASSERT_TRUE(waitAsking(*manager, [&] { return manager->connection().status() == NEVPNStatus::disconnected; }, 30s))
            << logs();
        const auto error = lastError(*manager);
        ASSERT_TRUE(error) << logs();
        EXPECT_EQ(error->domain(), "com.orvinta.tunnel");
        EXPECT_EQ(problemCode(error), "credential_refresh_required") << error->what();
        expectGone(*manager);
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, OpenVPNPushedCredentials, ::testing::ValuesIn(credentialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A session that starts with a short lease is renewed at once; the renewed
// lease moves the deadline that the app's statistics count down to.
TEST_F(OpenVPNServiceLab, ARenewalMovesTheDeadlineTheAppSees) {
    backend().setLeaseLifetime(70);
    startOpenVPNNode({});
    ASSERT_FALSE(HasFatalFailure());
    serveWebPage(page);
    nameOpenVPNNode("udp");
    auto [opened, key] = lab().openOpenVPN();
    session_ = opened.session;
    // Renewals get the usual lease.
    backend().setLeaseLifetime(600);
    backend().hold("POST", sessionPath() + "/renew");
    auto manager = saveServiceConfiguration(session_.id);
    ASSERT_TRUE(startServiceSession(*manager, session_, key)) << logs();

    ASSERT_TRUE(backend().waitForHeld("POST", sessionPath() + "/renew", 1, 20s)) << logs();
    const json before = stats(*manager);
    EXPECT_LE(before.value("lease_remaining_ms", 0), 70000) << before.dump();
    EXPECT_GT(before.value("lease_remaining_ms", 0), 0) << before.dump();
    backend().release("POST", sessionPath() + "/renew");
    json after;
    EXPECT_TRUE(waitAsking(
        *manager,
        [&] {
            after = stats(*manager);
            return after.value("lease_remaining_ms", 0) > 500000;
        },
        20s))
        << after.dump() << logs();
    EXPECT_EQ(after.value("state", ""), "running") << after.dump();
    EXPECT_EQ(backend().requests("POST", sessionPath() + "/renew").size(), 1u);
    EXPECT_EQ(fetchThroughTunnel(pageURL), page) << logs();

    stopAndCheckGone(*manager);
    { const auto left = lastError(*manager); EXPECT_FALSE(left) << left->what(); }
}

// The backend's answer to every renewal of a session whose lease is short
// enough to be renewed at once.
struct RenewalCase {
    const char* name;
    int status;
    const char* code;
    // The code the app's status reports; empty: the tunnel stays up.
    const char* ends;
};

const RenewalCase renewalCases[] = {
    {"EntitlementGone", 403, "entitlement_required", "entitlement_required"},
    // The API client may not refresh inside the tunnel.
    {"SignedOut", 401, "unauthenticated", "credential_refresh_required"},
    {"LeaseOver", 409, "lease_expired", "lease_expired"},
    // Not fatal: retried at the next cycle while the lease lasts.
    {"BackendTrouble", 500, "internal_error", ""},
};

void PrintTo(const RenewalCase& row, std::ostream* out) { *out << row.name; }

class OpenVPNRenewalRefused : public OpenVPNServiceLab, public ::testing::WithParamInterface<RenewalCase> {};

TEST_P(OpenVPNRenewalRefused, EndsTheTunnelWithTheBackendsErrorWhenItIsFatal) {
    const RenewalCase& row = GetParam();
    // Below the 75 s before the lease end at which renewals begin.
    backend().setLeaseLifetime(70);
    startOpenVPNNode({});
    ASSERT_FALSE(HasFatalFailure());
    serveWebPage(page);
    nameOpenVPNNode("udp");
    auto [opened, key] = lab().openOpenVPN();
    session_ = opened.session;
    backend().script("POST", sessionPath() + "/renew", tools::Answer::error(row.status, row.code), -1);
    auto manager = saveServiceConfiguration(session_.id);
    ASSERT_TRUE(startServiceSession(*manager, session_, key)) << logs();

    const auto renewals = [&] { return backend().requests("POST", sessionPath() + "/renew").size(); };
    if (std::string(row.ends).empty()) {
        ASSERT_TRUE(waitAsking(*manager, [&] { return renewals() >= 2; }, 30s)) << logs();
        EXPECT_EQ(manager->connection().status(), NEVPNStatus::connected) << logs();
        EXPECT_EQ(fetchThroughTunnel(pageURL), page) << logs();
        stopAndCheckGone(*manager);
        { const auto left = lastError(*manager); EXPECT_FALSE(left) << left->what(); }
        return;
    }
    ASSERT_TRUE(waitAsking(*manager, [&] { return manager->connection().status() == NEVPNStatus::disconnected; }, 30s))
        << logs();
    EXPECT_EQ(renewals(), 1u) << "a fatal refusal is not retried";
    const auto error = lastError(*manager);
    ASSERT_TRUE(error) << logs();
    EXPECT_EQ(error->domain(), "com.orvinta.tunnel");
    EXPECT_EQ(problemCode(error), row.ends) << error->what();
    expectGone(*manager);
}

INSTANTIATE_TEST_SUITE_P(Answers, OpenVPNRenewalRefused, ::testing::ValuesIn(renewalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether any file under the folder holds the text.
bool anyFileHolds(const std::filesystem::path& folder, const std::string& text) {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file() && fileText(entry.path()).find(text) != std::string::npos) return true;
    }
    return false;
}

// The keychain of the user the tests run as, where no item of a provider's
// may land.
std::filesystem::path userKeychain() {
    const passwd* user = ::getpwuid(::getuid());
    return std::filesystem::path(user && user->pw_dir ? user->pw_dir : "/") / ".local" / "share" / "orvinta" / "keychain";
}

// A provider keeps its keychain items in its run's private folder under the
// service's state folder.
bool providerRunHolds(const std::filesystem::path& stateFolder, const std::string& text) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stateFolder, error)) {
        if (entry.path().filename().string().rfind("provider-tmp.", 0) == 0 && anyFileHolds(entry.path(), text)) {
            return true;
        }
    }
    return false;
}

struct PersonalCase {
    const char* name;
    bool password;
};

const PersonalCase personalCases[] = {
    {"CertificateOnly", false},
    {"WithPassword", true},
};

// The profile the app imported, saved and started as its driver does: the
// page comes through, statistics come from the OpenVPN layer without a lease,
// and the stop leaves nothing (the password's keychain item included). The
// cases run one after the other in one test: every personal start clears
// the keychain items of the service, and the provider's keychain is the
// user's own.
class OpenVPNPersonalProfile : public testing::OpenVPNEndToEndLab {
protected:
    void run(const PersonalCase& row) {
        OpenVPNNodeOptions options;
        const std::string password = "pw-" + UUID::random().uuidString();
        if (row.password) options.password = std::make_pair(std::string("alice"), password);
        stopOpenVPNNode();
        startOpenVPNNode(options);
        ASSERT_FALSE(HasFatalFailure());
        // On the node's TUN address, which stays the same across the node's restarts.
        if (!served_) serveWebPage(page);
        served_ = true;
        const PersonalProfile profile = personalProfile();
        auto manager = savePersonalConfiguration(profile);
        startPersonal(*manager, profile);
        ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected, 60s)) << logs();

        EXPECT_EQ(fetchThroughTunnel(pageURL), page) << logs();
        json last;
        EXPECT_TRUE(waitFor(
            [&] {
                last = stats(*manager);
                return statsCount(last, "rx_bytes") > std::string(page).size() && last.value("data_verified", false);
            },
            20s))
            << last.dump() << logs();
        EXPECT_EQ(last.value("state", ""), "running") << last.dump();
        EXPECT_EQ(last.value("lease_remaining_ms", -1), 0) << last.dump();
        EXPECT_TRUE(last.contains("last_handshake_at")) << last.dump();
        // The profile's own routes only: the pushed one is ignored.
        EXPECT_EQ(routes().find("10.65.0.0/24"), std::string::npos) << routes();
        // The password lives in the provider's keychain item while the tunnel runs.
        if (row.password) {
            EXPECT_TRUE(providerRunHolds(service().stateFolder(), password)) << service().stateFolder();
            EXPECT_FALSE(anyFileHolds(userKeychain(), password)) << userKeychain();
        }

        manager->session()->stopTunnel();
        ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected)) << logs();
        EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s)) << logs();
        { const auto left = lastError(*manager); EXPECT_FALSE(left) << left->what(); }
        EXPECT_EQ(fetchThroughTunnel(pageURL, 2), "") << routes();
        if (row.password) {
            EXPECT_FALSE(providerRunHolds(service().stateFolder(), password));
            EXPECT_FALSE(anyFileHolds(userKeychain(), password));
            EXPECT_EQ(service().log().find(password), std::string::npos);
        }
    }

    bool served_ = false;
};

TEST_F(OpenVPNPersonalProfile, RunsFromTheSavedConfigurationAndStops) {
    for (const PersonalCase& row : personalCases) {
        SCOPED_TRACE(row.name);
        run(row);
        if (HasFatalFailure()) return;
    }
}

}  // namespace openvpn_e2e
}  // namespace
}  // namespace orvinta::tunnel
