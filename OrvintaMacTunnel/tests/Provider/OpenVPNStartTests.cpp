// OpenVPN inside the extension without a server: the configurations built
// from a session and a personal profile, the reply box, the watchdog, a stop
// or a cancellation during the wait, and the personal password item.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

#include "CorvaneOpenVPNManager/ProviderConfiguration.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaMacTunnel/PacketTunnelProvider.hpp"
#include "TempFolder.hpp"
#include "platform/Keychain.hpp"
#include "platform/MainBundle.hpp"
#include "support/ProviderFixtures.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel {
namespace {

namespace asio = boost::asio;
namespace OpenVPN = corvane::OpenVPN;
using testing::IOThread;
using namespace std::chrono_literals;

std::string problemCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        return problem.code;
    } catch (const std::exception& other) {
        return isCancellation(other) ? "cancelled" : std::string("other: ") + other.what();
    }
}

Connection openVPNConnection() {
    Connection connection;
    connection.protocol = "openvpn";
    connection.endpoint_host = "vpn-1.example.net";
    connection.endpoint_port = 1194;
    connection.mtu = 1400;
    connection.dns_servers = {"10.8.0.1"};
    connection.ca_certificate_pem = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
    connection.client_certificate_pem = "-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----\n";
    connection.server_name = "vpn-1.example.net";
    return connection;
}

TEST(OpenVPNStartReply, FirstOutcomeWinsAndResumesOnce) {
    const auto failure = std::make_exception_ptr(APIProblem::local("handshake_timeout"));
    // Outcome before the waiter: the waiter is resumed at once with it.
    {
        OpenVPNStartReply reply;
        reply.resolve(failure);
        reply.resolve(nullptr);
        std::vector<std::exception_ptr> resumed;
        reply.attach([&](std::exception_ptr outcome) { resumed.push_back(outcome); });
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0], failure);
        EXPECT_FALSE(reply.isPending());
    }
    // Waiter first: resumed by the first outcome only.
    {
        OpenVPNStartReply reply;
        std::vector<std::exception_ptr> resumed;
        reply.attach([&](std::exception_ptr outcome) { resumed.push_back(outcome); });
        EXPECT_TRUE(reply.isPending());
        EXPECT_TRUE(resumed.empty());
        reply.resolve(nullptr);
        reply.resolve(failure);
        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0], nullptr);
    }
}

TEST(OpenVPNServiceConfiguration, IsBuiltFromTheConnection) {
    const std::string key = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n";
    const auto configuration = OpenVPNInExtension::serviceConfiguration(openVPNConnection(), key);
    ASSERT_TRUE(configuration.remotes());
    ASSERT_EQ(configuration.remotes()->size(), 1u);
    EXPECT_EQ(configuration.remotes()->at(0).address, "vpn-1.example.net");
    EXPECT_EQ(configuration.remotes()->at(0).proto.port, 1194);
    EXPECT_EQ(configuration.remotes()->at(0).proto.socketType, corvane::SocketType::udp);
    EXPECT_EQ(configuration.cipher(), OpenVPN::Cipher::aes256gcm);
    EXPECT_EQ(configuration.dataCiphers(), (std::vector{OpenVPN::Cipher::aes256gcm, OpenVPN::Cipher::aes128gcm}));
    EXPECT_EQ(configuration.digest(), OpenVPN::Digest::sha256);
    EXPECT_EQ(configuration.tlsSecurityLevel(), 2);
    EXPECT_EQ(configuration.keepAliveInterval(), 10.0);
    EXPECT_EQ(configuration.keepAliveTimeout(), 40.0);
    EXPECT_EQ(configuration.checksEKU(), true);
    EXPECT_EQ(configuration.checksSANHost(), true);
    EXPECT_EQ(configuration.sanHost(), "vpn-1.example.net");
    EXPECT_FALSE(configuration.peerCommonName());
    EXPECT_EQ(configuration.mtu(), 1400);
    EXPECT_EQ(configuration.authUserPass(), false);
    EXPECT_EQ(configuration.dnsServers(), std::vector<std::string>{"10.8.0.1"});
    EXPECT_EQ(configuration.routingPolicies(), (std::vector{OpenVPN::RoutingPolicy::IPv4, OpenVPN::RoutingPolicy::IPv6}));
    EXPECT_EQ(configuration.noPullMask(), std::vector{OpenVPN::PullMask::dns});
    ASSERT_TRUE(configuration.clientKey());
    EXPECT_EQ(configuration.clientKey()->pem, key);
    EXPECT_EQ(configuration.ca()->pem, *openVPNConnection().ca_certificate_pem);
    // Unset stays unset: no fallbacks.
    EXPECT_FALSE(configuration.compressionFraming());
    EXPECT_FALSE(configuration.tlsWrap());
}

TEST(OpenVPNServiceConfiguration, TransportAndPortRules) {
    struct Case {
        std::optional<std::string> transport;
        std::int64_t port;
        std::optional<corvane::SocketType> socket;  // nothing: refused
    };
    const Case cases[] = {
        {"tcp", 443, corvane::SocketType::tcp},  {"TCP", 443, corvane::SocketType::udp},
        {std::nullopt, 1194, corvane::SocketType::udp}, {"udp", 65535, corvane::SocketType::udp},
        {"udp", 0, corvane::SocketType::udp},    {"udp", 65536, std::nullopt},
        {"udp", -1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto connection = openVPNConnection();
        connection.transport = c.transport;
        connection.endpoint_port = c.port;
        if (!c.socket) {
            EXPECT_THROW(OpenVPNInExtension::serviceConfiguration(connection, "k"), APIProblem) << c.port;
            continue;
        }
        const auto configuration = OpenVPNInExtension::serviceConfiguration(connection, "k");
        EXPECT_EQ(configuration.remotes()->at(0).proto.socketType, *c.socket) << c.transport.value_or("none");
        EXPECT_EQ(configuration.remotes()->at(0).proto.port, c.port);
    }
    for (auto strip : {&Connection::ca_certificate_pem, &Connection::client_certificate_pem, &Connection::server_name}) {
        auto connection = openVPNConnection();
        (connection.*strip).reset();
        try {
            (void)OpenVPNInExtension::serviceConfiguration(connection, "k");
            ADD_FAILURE() << "accepted";
        } catch (const APIProblem& problem) {
            EXPECT_EQ(problem.code, "config_unsupported");
            EXPECT_EQ(problem.status, 0);
        }
    }
}

TEST(OpenVPNPersonalConfiguration, PeerNameDNSAndDefaults) {
    PersonalOpenVPN summary;
    summary.peerName = "server.example";
    summary.dnsServers = {"10.9.0.53"};
    summary.needsCredentials = true;
    OpenVPN::ConfigurationBuilder parsedBuilder(false);
    parsedBuilder.remotes = std::vector<corvane::Endpoint>{corvane::Endpoint("server.example", {corvane::SocketType::udp, 1194})};
    parsedBuilder.renegotiatesAfter = 3600;
    const auto bare = parsedBuilder.build();

    // A host name, encrypted DNS, nothing set by the profile.
    auto configuration = OpenVPNInExtension::personalConfiguration(bare, summary, PersonalDNS::encrypted);
    EXPECT_EQ(configuration.checksSANHost(), true);
    EXPECT_EQ(configuration.sanHost(), "server.example");
    EXPECT_FALSE(configuration.peerCommonName());
    EXPECT_EQ(configuration.cipher(), OpenVPN::Cipher::aes256gcm);
    EXPECT_EQ(configuration.dataCiphers(), (std::vector{OpenVPN::Cipher::aes256gcm, OpenVPN::Cipher::aes128gcm}));
    EXPECT_EQ(configuration.digest(), OpenVPN::Digest::sha256);
    EXPECT_EQ(configuration.authUserPass(), true);
    EXPECT_EQ(configuration.dnsProtocol(), corvane::DNSProtocol::https);
    EXPECT_EQ(configuration.dnsServers(), (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
    ASSERT_TRUE(configuration.dnsHTTPSURL());
    EXPECT_EQ(configuration.dnsHTTPSURL()->absoluteString(), "https://cloudflare-dns.com/dns-query");
    EXPECT_EQ(configuration.noPullMask(),
              (std::vector{OpenVPN::PullMask::dns, OpenVPN::PullMask::routes, OpenVPN::PullMask::proxy}));
    EXPECT_EQ(configuration.mtu(), 1420);
    EXPECT_EQ(configuration.tlsSecurityLevel(), 2);
    EXPECT_EQ(configuration.keepAliveInterval(), 10.0);
    EXPECT_EQ(configuration.keepAliveTimeout(), 40.0);
    // What the profile set and the table leaves alone stays.
    EXPECT_EQ(configuration.renegotiatesAfter(), 3600.0);
    EXPECT_EQ(configuration.remotes(), bare.remotes());

    // A certificate name, the profile's DNS, the profile's ciphers.
    summary.commonName = true;
    summary.needsCredentials = false;
    parsedBuilder.cipher = OpenVPN::Cipher::aes128cbc;
    parsedBuilder.dataCiphers = std::vector{OpenVPN::Cipher::aes128cbc};
    parsedBuilder.digest = OpenVPN::Digest::sha512;
    configuration = OpenVPNInExtension::personalConfiguration(parsedBuilder.build(), summary, PersonalDNS::configuration);
    EXPECT_EQ(configuration.checksSANHost(), false);
    EXPECT_FALSE(configuration.sanHost());
    EXPECT_EQ(configuration.peerCommonName(), "server.example");
    EXPECT_EQ(configuration.cipher(), OpenVPN::Cipher::aes128cbc);
    EXPECT_EQ(configuration.dataCiphers(), std::vector{OpenVPN::Cipher::aes128cbc});
    EXPECT_EQ(configuration.digest(), OpenVPN::Digest::sha512);
    EXPECT_EQ(configuration.authUserPass(), false);
    EXPECT_EQ(configuration.dnsProtocol(), corvane::DNSProtocol::plain);
    EXPECT_EQ(configuration.dnsServers(), std::vector<std::string>{"10.9.0.53"});
    EXPECT_FALSE(configuration.dnsHTTPSURL());
}

TEST(OpenVPNPersonalConfiguration, WatchdogGrowsWithRemotesUpToThreeMinutes) {
    EXPECT_EQ(OpenVPNInExtension::personalWatchdog(2, 10), 62s);
    EXPECT_EQ(OpenVPNInExtension::personalWatchdog(1, 120), 156s);
    EXPECT_EQ(OpenVPNInExtension::personalWatchdog(10, 10), 180s);
    EXPECT_EQ(OpenVPNInExtension::personalWatchdog(0, 10), 30s);
    EXPECT_EQ(OpenVPNInExtension::personalPasswordService(), "com.orvinta.personal.openvpn");
    EXPECT_EQ(OpenVPNInExtension::lifecycleQueueLabel(), "com.orvinta.openvpn.lifecycle");
}

class OpenVPNStart : public ::testing::Test {
protected:
    void SetUp() override {
        platform::PropertyValue::Dictionary info;
        info["OrvintaAppBundleID"] = platform::PropertyValue("com.orvinta.test");
        info["OrvintaAppGroup"] = platform::PropertyValue("group.com.orvinta.test");
        platform::mainbundle::setInfoDictionaryForTesting(info);
        provider = std::make_shared<PacketTunnelProvider>();
        provider->watchdogSleeper = sleeper;
    }
    void TearDown() override { platform::mainbundle::setInfoDictionaryForTesting(std::nullopt); }

    // Runs the start on its own task with a signal that can cancel it.
    std::future<void> begin(asio::awaitable<void> start) {
        return asio::co_spawn(io.executor(), std::move(start),
                              asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    }
    void cancel() {
        asio::post(io.executor(), [this] { signal.emit(asio::cancellation_type::terminal); });
    }
    static std::exception_ptr outcome(std::future<void>& started) {
        if (started.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the start never ended";
            return nullptr;
        }
        try {
            started.get();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    IOThread io;
    asio::cancellation_signal signal;
    std::shared_ptr<testing::ManualSleeper> sleeper = std::make_shared<testing::ManualSleeper>();
    std::shared_ptr<PacketTunnelProvider> provider;
};

TEST_F(OpenVPNStart, RefusedConnectionFailsBeforeTheBaseAndStillSetsThePollTimeout) {
    provider->serverPollTimeout = 3.0;
    auto connection = openVPNConnection();
    connection.endpoint_port = 65536;
    auto started = begin(provider->startOpenVPN(connection, "KEY"));
    EXPECT_EQ(problemCode(outcome(started)), "config_unsupported");
    EXPECT_EQ(provider->serverPollTimeout, 10.0);
    EXPECT_FALSE(provider->vpnConfiguration());
    EXPECT_FALSE(provider->protocolConfiguration());
    EXPECT_TRUE(sleeper->requests().empty());
}

// The watchdog fires first: the start fails with "handshake_timeout", the
// transient protocol stays until the stop, which clears it.
TEST_F(OpenVPNStart, WatchdogEndsTheWaitAndStopClearsTheTransientProtocol) {
    auto started = begin(provider->startOpenVPN(openVPNConnection(), "KEY"));
    ASSERT_TRUE(sleeper->waitForRequests(1));
    EXPECT_EQ(sleeper->requests().at(0), 20s);
    sleeper->fireAll();
    EXPECT_EQ(problemCode(outcome(started)), "handshake_timeout");
    EXPECT_FALSE(provider->hasPendingOpenVPNStart());
    EXPECT_EQ(provider->dataCountInterval, 500);

    const auto protocol = provider->protocolConfiguration();
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->providerBundleIdentifier, "com.orvinta.test.tunnel");
    EXPECT_EQ(protocol->serverAddress, "vpn-1.example.net:1194");
    EXPECT_TRUE(protocol->includeAllNetworks);
    EXPECT_TRUE(protocol->excludeLocalNetworks);
    EXPECT_TRUE(protocol->enforceRoutes);
    EXPECT_FALSE(protocol->passwordReference);
    const auto configuration = provider->vpnConfiguration();
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->title(), "Orvinta");
    EXPECT_EQ(configuration->appGroup(), "group.com.orvinta.test");
    EXPECT_TRUE(configuration->masksPrivateData);
    EXPECT_FALSE(configuration->shouldDebug);
    EXPECT_EQ(corvane::OpenVPN::ProviderConfiguration::fromTunnelProtocol(*protocol), *configuration);

    io.run(provider->stopOpenVPN());
    EXPECT_FALSE(provider->vpnConfiguration());
    EXPECT_FALSE(provider->protocolConfiguration());
}

TEST_F(OpenVPNStart, StopDuringTheWaitFailsTheStartWithACancellation) {
    auto started = begin(provider->startOpenVPN(openVPNConnection(), "KEY"));
    ASSERT_TRUE(sleeper->waitForRequests(1));
    EXPECT_TRUE(provider->hasPendingOpenVPNStart());
    io.run(provider->stopOpenVPN());
    EXPECT_EQ(problemCode(outcome(started)), "cancelled");
    EXPECT_FALSE(provider->hasPendingOpenVPNStart());
    // The watchdog was cancelled with the wait: firing it now changes nothing.
    EXPECT_TRUE(sleeper->waitForInterrupted(1));
}

TEST_F(OpenVPNStart, CancelledTaskFailsTheStartWithACancellation) {
    auto started = begin(provider->startOpenVPN(openVPNConnection(), "KEY"));
    ASSERT_TRUE(sleeper->waitForRequests(1));
    cancel();
    EXPECT_EQ(problemCode(outcome(started)), "cancelled");
    EXPECT_FALSE(provider->hasPendingOpenVPNStart());
    io.run(provider->stopOpenVPN());
}

class PersonalOpenVPNStart : public OpenVPNStart {
protected:
    void SetUp() override {
        OpenVPNStart::SetUp();
        data_.emplace("XDG_DATA_HOME", folder_.path().string());
    }
    platform::KeychainQuery itemOf(const std::string& account) const {
        platform::KeychainQuery item;
        item.service = "com.orvinta.personal.openvpn";
        item.account = account;
        return item;
    }

    orvinta::testing::TempFolder folder_;
    std::optional<orvinta::testing::ScopedVariable> data_;
};

// A profile that asks for credentials: earlier items of the service go, the
// password gets an item of its own that the protocol references, and the
// stop deletes it.
TEST_F(PersonalOpenVPNStart, PasswordLivesInOneKeychainItemUntilTheStop) {
    const auto store = platform::Keychain::standard();
    ASSERT_TRUE(store.add(itemOf("stale-1"), {std::vector<std::uint8_t>{'o', 'l', 'd'}, std::nullopt}).ok());
    ASSERT_TRUE(store.add(itemOf("stale-2"), {std::vector<std::uint8_t>{'o', 'l', 'd'}, std::nullopt}).ok());

    auto profile = testing::personalOpenVPNProfile("remote vpn.example.com 1194\nremote vpn2.example.com 1195\n"
                                                   "server-poll-timeout 7\nauth-user-pass\n");
    profile.username = "alice";
    profile.password = "s3cret-pass";
    profile.dns = PersonalDNS::configuration;
    auto started = begin(provider->startPersonalOpenVPN(profile));
    ASSERT_TRUE(sleeper->waitForRequests(1));
    EXPECT_EQ(sleeper->requests().at(0), 30s + 2 * (7s + 6s));
    EXPECT_EQ(provider->serverPollTimeout, 7.0);

    EXPECT_EQ(store.read(itemOf("stale-1")).status, platform::KeychainStatus::itemNotFound);
    EXPECT_EQ(store.read(itemOf("stale-2")).status, platform::KeychainStatus::itemNotFound);
    const auto account = provider->personalPasswordAccount();
    ASSERT_TRUE(account);
    const auto item = store.read(itemOf(*account));
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(std::string(item.item->data.begin(), item.item->data.end()), "s3cret-pass");
    EXPECT_EQ(item.item->accessible, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);

    const auto protocol = provider->protocolConfiguration();
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->username, "alice");
    EXPECT_EQ(protocol->passwordReference, platform::Keychain::persistentReference(itemOf(*account)));
    EXPECT_TRUE(protocol->includeAllNetworks);
    EXPECT_FALSE(protocol->excludeLocalNetworks);
    EXPECT_TRUE(protocol->enforceRoutes);
    // The password is in the keychain only, never in the saved configuration.
    const auto configuration = provider->vpnConfiguration();
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->title(), "Orvinta Personal");
    EXPECT_EQ(configuration->configuration().authUserPass(), true);
    EXPECT_EQ(JSON::encoder().encode(*configuration).find("s3cret-pass"), std::string::npos);

    io.run(provider->stopOpenVPN());
    EXPECT_EQ(problemCode(outcome(started)), "cancelled");
    EXPECT_EQ(store.read(itemOf(*account)).status, platform::KeychainStatus::itemNotFound);
    EXPECT_FALSE(provider->personalPasswordAccount());
    EXPECT_FALSE(provider->protocolConfiguration());
}

TEST_F(PersonalOpenVPNStart, WithoutCredentialsEarlierItemsStillGo) {
    const auto store = platform::Keychain::standard();
    ASSERT_TRUE(store.add(itemOf("stale"), {std::vector<std::uint8_t>{'o', 'l', 'd'}, std::nullopt}).ok());
    auto started = begin(provider->startPersonalOpenVPN(
        testing::personalOpenVPNProfile("remote vpn.example.com\n", testing::clientCertificateBlocks())));
    ASSERT_TRUE(sleeper->waitForRequests(1));
    EXPECT_EQ(sleeper->requests().at(0), 30s + 1 * (10s + 6s));
    EXPECT_EQ(store.read(itemOf("stale")).status, platform::KeychainStatus::itemNotFound);
    EXPECT_FALSE(provider->personalPasswordAccount());
    EXPECT_FALSE(provider->protocolConfiguration()->passwordReference);
    sleeper->fireAll();
    EXPECT_EQ(problemCode(outcome(started)), "handshake_timeout");
    io.run(provider->stopOpenVPN());
}

TEST_F(PersonalOpenVPNStart, KeychainRefusalIsKeychainUnavailable) {
    // The store's folder cannot be made: a file stands where it would be.
    std::filesystem::create_directories(folder_.path() / "orvinta");
    { std::ofstream(folder_.path() / "orvinta" / "keychain") << "x"; }
    auto profile = testing::personalOpenVPNProfile("remote vpn.example.com\nauth-user-pass\n");
    profile.username = "alice";
    profile.password = "pw";
    auto started = begin(provider->startPersonalOpenVPN(profile));
    EXPECT_EQ(problemCode(outcome(started)), "keychain_unavailable");
    EXPECT_TRUE(sleeper->requests().empty());
    EXPECT_FALSE(provider->personalPasswordAccount());
}

}  // namespace
}  // namespace orvinta::tunnel
