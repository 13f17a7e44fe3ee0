/*
 * Runs an IKEv2 tunnel end to end: the service under test sits in one network namespace, a
 * responder in another, and the NEVPN client library drives the service over its socket. The
 * fixture links the namespaces; begin() then starts the responder before the service, because the
 * service is given the responder's CA. A test saves a configuration through the shared manager,
 * starts the shared connection and polls its status. Results are checked from several sides: the
 * library's status and last error, routes, rules and traffic in the namespaces, and the answers of
 * the client's charon over VICI.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvintaCoding/Base64.hpp"
#include "TempFolder.hpp"
#include "tunneld/ViciClient.hpp"
#include "platform/netext/IKEv2IdentityStore.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NEVPNProtocolIKEv2.hpp"
#include "platform/netext/NEVPNSharedManager.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/IKEv2Responder.hpp"
#include "support/ServiceHarness.hpp"

namespace orvinta::tunneld::testing {
namespace {

using nlohmann::json;
using platform::NEVPNStatus;
using namespace std::chrono_literals;

constexpr const char* kInsideAddress = "198.51.100.1";

// Gives a missing error the text "none", so a test can compare with that word and have a failed
// expectation print the domain, code and message.
std::string errorText(const std::optional<platform::PlatformError>& error) {
    if (!error) return "none";
    return error->domain() + " " + std::to_string(error->code()) + " " + error->what();
}

// Turns a call that reports through a handler into a blocking one. The call receives the handler
// to pass on; its argument, an error or nothing, becomes the return value.
template <class Call>
std::optional<platform::PlatformError> completion(Call call) {
    std::promise<std::optional<platform::PlatformError>> done;
    auto answer = done.get_future();
    call([&done](const std::optional<platform::PlatformError>& error) { done.set_value(error); });
    // The limit makes a silent service fail the test with an exception where a plain get() would
    // block for ever.
    if (answer.wait_for(kServiceGuard) != std::future_status::ready) throw std::runtime_error("no answer from the client");
    return answer.get();
}

// Waits for the shared connection to reach the status.
bool reaches(NEVPNStatus status, std::chrono::seconds within = std::chrono::seconds(40)) {
    const auto connection = platform::NEVPNManager::shared()->sharedConnection();
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (connection->status() == status) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline catches a change that came during the final 50 ms sleep.
    return connection->status() == status;
}

// Fetches why the last connection ended. An empty result means it ended without an error, as the
// tests expect after a plain stop.
std::optional<platform::PlatformError> lastError() {
    std::promise<std::optional<platform::PlatformError>> done;
    auto answer = done.get_future();
    platform::NEVPNManager::shared()->sharedConnection()->fetchLastDisconnectError(
        [&done](const std::optional<platform::PlatformError>& error) { done.set_value(error); });
    return answer.get();
}

// When the fetch delivers no values, the map comes back empty; counter() then reads each key as 0
// and the expectation on it fails in the ordinary way.
std::map<std::string, std::string> statistics() {
    std::promise<std::map<std::string, std::string>> done;
    auto answer = done.get_future();
    platform::NEVPNManager::shared()->sharedConnection()->fetchStatistics(
        [&done](const auto& values, const auto&) { done.set_value(values.value_or(std::map<std::string, std::string>{})); });
    return answer.get();
}

// A missing key counts as 0, while a value that does not start with a number makes std::stoull
// throw.
std::uint64_t counter(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto found = values.find(key);
    return found == values.end() ? 0 : std::stoull(found->second);
}

// One command to a charon over our own VICI client.
vici::Section viciCommand(const std::filesystem::path& socket, const std::string& name, vici::Section message = {},
                          const std::string& stream = {}, std::vector<vici::Section>* streamed = nullptr) {
    // Each command gets its own io_context and client, so nothing carries over from one command to
    // the next.
    boost::asio::io_context io;
    vici::Client client(io.get_executor(), socket);
    // Nothing runs yet: the coroutine is only queued here. With a stream name and a vector, the
    // sections streamed before the final reply are gathered in the vector, which must outlive
    // io.run().
    auto result = boost::asio::co_spawn(io, client.command(name, std::move(message), std::chrono::seconds(10), stream, streamed),
                                        boost::asio::use_future);
    // Runs the coroutine on this thread and returns once no work is left, so the future is ready
    // by the next line. get() rethrows whatever the command threw.
    io.run();
    return result.get();
}

// SetUp only prepares the link. Each test calls begin() itself, so that it can choose the
// responder's options, and must do so before it uses the responder or saves a configuration.
class IKEv2Tunnel : public ::testing::Test {
protected:
    void SetUp() override {
        auto reason = ServiceUnderTest::unavailableReason();
        if (reason.empty()) reason = IKEv2Responder::unavailableReason();
        // GTEST_SKIP returns from this function, leaving service empty. The test body is then not
        // run, but TearDown still is.
        if (!reason.empty()) GTEST_SKIP() << reason;
        service.emplace();
        lab::connect({&service->network(), "up0", "192.0.2.1/24", ""}, {&node, "nd0", "192.0.2.2/24", ""});
        node.ip({"link", "set", "lo", "up"});
        // A /32 on loopback gives the node an address to answer on that belongs to no link.
        // Loopback is brought up first.
        node.ip({"addr", "add", std::string(kInsideAddress) + "/32", "dev", "lo"});
        platform::setTunnelServiceRequestTimeout(std::chrono::seconds(30));
    }

    void TearDown() override {
        platform::disconnectFromTunnelService();
        // The logs are printed only for a failed test. The check on service covers a SetUp that
        // ended before creating it, and responder is checked apart because begin() may not have
        // run.
        if (::testing::Test::HasFailure() && service) {
            std::cerr << "---- service log ----\n" << service->log() << "\n";
            if (const auto text = readText(service->stateFolder() / "ikev2" / "charon.log")) std::cerr << "---- charon ----\n" << *text;
            if (responder) {
                if (const auto text = readText(responder->folder() / "charon.log")) std::cerr << "---- responder ----\n" << *text;
            }
        }
    }

    // A file that cannot be opened gives nullopt, which differs from an empty file. TearDown skips
    // such a log, and the tests that read resolv.conf turn it into an empty string.
    static std::optional<std::string> readText(const std::filesystem::path& file) {
        std::ifstream in(file);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The responder with these options, the service trusting its CA.
    void begin(IKEv2ResponderOptions options = {}) {
        // The responder has to exist first, because its CA certificate is written to the trust
        // folder below.
        responder.emplace(node, std::move(options));
        std::filesystem::create_directories(trust.path() / "ca");
        // The temporary stream is closed at the end of this statement, so the certificate is
        // complete on disk before the service starts.
        std::ofstream(trust.path() / "ca" / "server-ca.pem") << responder->serverCAPEM();
        // The arguments must be set before start(). The short detection and retransmission values
        // let a vanished responder be noticed well within the 40 seconds that reaches() waits.
        service->setExtraArguments({"--ikev2-trust", (trust.path() / "ca").string(), "--ikev2-dpd-seconds", "2",
                                    "--ikev2-retransmit-tries", "2", "--ikev2-retransmit-timeout", "1"});
        service->start();
        socketVariable.emplace("ORVINTA_TUNNELD_SOCKET", service->socketPath().string());
        platform::disconnectFromTunnelService();
    }

    // Holds what the certificate and EAP configurations have in common; the caller adds the
    // authentication fields. The MTU of 1280 is the value the certificate test later looks for on
    // ipsec0.
    static platform::NEVPNProtocolIKEv2 baseProtocol() {
        platform::NEVPNProtocolIKEv2 p;
        p.serverAddress = "192.0.2.2";
        p.remoteIdentifier = "vpn.test";
        p.localIdentifier = "CN=device-1";
        p.deadPeerDetectionRate = 3;
        p.enablePFS = true;
        p.enableRevocationCheck = true;
        p.certificateType = 2;
        p.ikeSecurityAssociationParameters = {6, 3, 19, std::nullopt};
        p.childSecurityAssociationParameters = {6, 3, 19, std::nullopt};
        p.mtu = 1280;
        p.includeAllNetworks = true;
        p.excludeLocalNetworks = true;
        p.enforceRoutes = true;
        return p;
    }

    // A certificate configuration with a freshly imported device identity.
    platform::NEVPNProtocolIKEv2 certificateProtocol() {
        // Needs begin() to have run, since the certificate is issued by the responder. Each call
        // issues and imports a device identity under the same two labels.
        const auto device = responder->issueDevice("device-1");
        auto p = baseProtocol();
        p.authenticationMethod = 1;
        p.identityReference = platform::ikev2identity::importIdentity(device.privateKeyPEM, device.certificatePEM,
                                                                      "test.ikev2.session-1", "test.device-key");
        return p;
    }

    // Loads before saving, then writes the configuration through the shared manager. The ASSERT
    // macros return only from this function, so after a failure here the calling test still runs
    // on.
    void save(const platform::NEVPNProtocolIKEv2& protocol, bool enabled = true) {
        const auto manager = platform::NEVPNManager::shared();
        ASSERT_EQ(errorText(completion([&](auto done) { manager->loadFromPreferences(done); })), "none");
        manager->setProtocolConfiguration(protocol.dictionary());
        manager->setLocalizedDescription("Orvinta IKEv2");
        manager->setEnabled(enabled);
        ASSERT_EQ(errorText(completion([&](auto done) { manager->saveToPreferences(done); })), "none");
    }

    // ping's output (it may fail).
    std::string ping(int count) {
        // Sends one packet every 0.2 seconds from the service's namespace and waits up to 2
        // seconds for replies. The exit status is dropped, so callers look for text such as "5
        // received" in the output.
        lab::ProgramOptions program;
        program.argv = {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", kInsideAddress};
        return service->network().runProgram(program).output;
    }

    std::filesystem::path charonSocket() const { return service->stateFolder() / "ikev2" / "charon.vici"; }

    // Optional because it is created in SetUp, and only when the machine can run the tests.
    std::optional<ServiceUnderTest> service;
    lab::Namespace node;
    // Declared after node, so it is destroyed before the namespace it runs in.
    std::optional<IKEv2Responder> responder;
    orvinta::testing::TempFolder trust;
    // Holds the environment variable that names the service's socket. As the last member it is
    // destroyed first, while the service object still exists.
    std::optional<orvinta::testing::ScopedVariable> socketVariable;
};

// A byte count sent from the client namespace to a listener in the node's,
// which answers with the count it read.
std::uint64_t tcpTransfer(lab::Namespace& client, lab::Namespace& node, std::size_t bytes) {
    // Tells the client side that the listener is up, so that its connect() is not refused for
    // coming too early.
    std::promise<void> listening;
    auto ready = listening.get_future();
    std::uint64_t received = 0;
    // The listener gets its own thread because both ends must run at once, each inside its own
    // namespace. The main thread does the client's part.
    std::thread server([&] {
        node.run([&] {
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(5001);
            ::inet_pton(AF_INET, kInsideAddress, &address.sin_addr);
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(listener, 1);
            // Set only after listen(): from here the kernel queues a connection even if accept()
            // has not been reached.
            listening.set_value();
            // The limit of 20 seconds also applies to accept(), so when the client never connects
            // this thread still ends and join() returns.
            timeval limit{20, 0};
            ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer >= 0) {
                ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                char buffer[65536];
                ssize_t n;
                while ((n = ::read(peer, buffer, sizeof buffer)) > 0) received += static_cast<std::uint64_t>(n);
                // Sent as decimal text: 2 MiB is answered with "2097152". Up to 20 digits can
                // occur, which fits the client's 31 usable bytes.
                const std::string answer = std::to_string(received);
                (void)::write(peer, answer.data(), answer.size());
                ::close(peer);
            }
            ::close(listener);
        });
    });
    ready.wait();
    // Stays 0 when the connection or the answer fails, so the caller's comparison with the byte
    // count fails too.
    std::uint64_t echoed = 0;
    client.run([&] {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{20, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5001);
        ::inet_pton(AF_INET, kInsideAddress, &address.sin_addr);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string block(65536, 'x');
            std::size_t sent = 0;
            while (sent < bytes) {
                // A write may take less than it was offered, so the loop counts what was accepted.
                // For 2 MiB that is 32 writes of 65536 bytes if each is taken whole, and the
                // minimum keeps the last one from going past the total.
                const ssize_t n = ::write(socket, block.data(), std::min(block.size(), bytes - sent));
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(socket, SHUT_WR);
            // The preceding SHUT_WR ends the server's read loop and makes it answer. Without it
            // both sides would sit in read() until their time limits.
            char answer[32] = {};
            const ssize_t n = ::read(socket, answer, sizeof answer - 1);
            if (n > 0) echoed = std::stoull(std::string(answer, static_cast<std::size_t>(n)));
        }
        ::close(socket);
    });
    server.join();
    return echoed;
}

TEST_F(IKEv2Tunnel, CertificateTunnelCarriesTrafficAndLeavesNothingBehind) {
    begin();
    save(certificateProtocol());
    const auto connection = platform::NEVPNManager::shared()->sharedConnection();
    ASSERT_NO_THROW(connection->startVPNTunnel());
    // The status must have left disconnected by the time the start call returns. Tests that start
    // and then wait for disconnected rely on this, or their wait would end at once.
    EXPECT_NE(connection->status(), NEVPNStatus::disconnected);
    ASSERT_TRUE(reaches(NEVPNStatus::connected)) << "status " << static_cast<int>(connection->status()) << " "
                                                 << errorText(lastError());
    EXPECT_TRUE(connection->connectedDate().has_value());

    // Virtual IP from the pool, routes through the tunnel's table, the
    // server's DNS.
    const auto addresses = service->network().ipOutput({"-4", "addr", "show", "dev", "ipsec0"});
    EXPECT_NE(addresses.find("10.99.0."), std::string::npos) << addresses;
    const auto routes = service->network().ipOutput({"route", "show", "table", "20522"});
    EXPECT_NE(routes.find("default dev ipsec0"), std::string::npos) << routes;
    EXPECT_NE(readText(service->resolvConf()).value_or("").find("10.99.0.53"), std::string::npos);
    EXPECT_NE(service->network().ipOutput({"link", "show", "ipsec0"}).find("mtu 1280"), std::string::npos);

    const auto pinged = ping(5);
    EXPECT_NE(pinged.find("5 received"), std::string::npos) << pinged;
    EXPECT_EQ(tcpTransfer(service->network(), node, 2 * 1024 * 1024), 2u * 1024 * 1024);
    const auto counters = statistics();
    // The payload alone is exactly 2 MiB, so the strict comparison needs the headers and the pings
    // to be counted as well.
    EXPECT_GT(counter(counters, "txBytes"), 2u * 1024 * 1024);
    EXPECT_GT(counter(counters, "rxBytes"), 0u);
    EXPECT_EQ(counter(counters, "childSAs"), 1u);
    EXPECT_EQ(counters.at("state"), "ESTABLISHED");
    EXPECT_NE(responder->listSAs().find("ESTABLISHED"), std::string::npos);

    connection->stopVPNTunnel();
    ASSERT_TRUE(reaches(NEVPNStatus::disconnected));
    EXPECT_EQ(errorText(lastError()), "none");
    // No SA on either side, no route, rule, key or connection left.
    EXPECT_EQ(responder->listSAs().find("ESTABLISHED"), std::string::npos);
    std::vector<vici::Section> sas;
    // The SAs arrive as streamed list-sa sections and not in the final reply, so an empty vector
    // means that charon holds none.
    viciCommand(charonSocket(), "list-sas", {}, "list-sa", &sas);
    EXPECT_TRUE(sas.empty());
    const auto keys = viciCommand(charonSocket(), "get-keys");
    // Tells a reply without the list from one with an empty list, and keeps the next line from
    // dereferencing null.
    ASSERT_NE(keys.items("keys"), nullptr);
    EXPECT_TRUE(keys.items("keys")->empty());
    const auto conns = viciCommand(charonSocket(), "get-conns");
    ASSERT_NE(conns.items("conns"), nullptr);
    EXPECT_TRUE(conns.items("conns")->empty());
    EXPECT_EQ(service->network().ipOutput({"route", "show", "table", "20522"}), "");
    EXPECT_EQ(service->network().ipOutput({"rule", "show"}).find("20522"), std::string::npos);
    // With the tunnel down the inside address must not answer, which also shows that the earlier
    // pings went through the tunnel.
    EXPECT_EQ(ping(1).find("1 received"), std::string::npos);
    EXPECT_EQ(readText(service->resolvConf()).value_or("").find("10.99.0.53"), std::string::npos);

    // The same configuration connects again.
    connection->startVPNTunnel();
    ASSERT_TRUE(reaches(NEVPNStatus::connected));
    EXPECT_NE(ping(2).find("2 received"), std::string::npos);
    connection->stopVPNTunnel();
    EXPECT_TRUE(reaches(NEVPNStatus::disconnected));
}

// The child SA's inbound SPI as the client's charon lists it.
std::string childSPI(const std::filesystem::path& socket) {
    // Walks from each streamed section to its IKE SAs and on to their children, and returns the
    // first child in state INSTALLED. Children in other states, such as one being replaced by a
    // rekey, are passed over. The result is empty when no child is installed.
    std::vector<vici::Section> sas;
    viciCommand(socket, "list-sas", {}, "list-sa", &sas);
    for (const auto& sa : sas) {
        for (const auto& ike : sa.elements) {
            const auto* children = ike.section.child("child-sas");
            if (children == nullptr) continue;
            for (const auto& child : children->elements) {
                if (child.section.text("state") == "INSTALLED") return child.section.text("spi-in");
            }
        }
    }
    return {};
}

TEST_F(IKEv2Tunnel, RekeyingWhileTrafficFlowsLosesNothing) {
    begin();
    save(certificateProtocol());
    const auto connection = platform::NEVPNManager::shared()->sharedConnection();
    connection->startVPNTunnel();
    ASSERT_TRUE(reaches(NEVPNStatus::connected)) << errorText(lastError());
    const auto before = childSPI(charonSocket());
    ASSERT_FALSE(before.empty());

    std::string pinged;
    // 25 pings at 0.2 second intervals take about 4.8 seconds to send. The rekey comes after about
    // 1.5 seconds, near the eighth ping, so traffic flows before, during and after it. The text
    // may be read only after join().
    std::thread traffic([&] { pinged = ping(25); });
    // Pings in flight when the rekey comes: ping tells its replies only at its end.
    std::this_thread::sleep_for(1500ms);
    const auto rekey = responder->swanctl({"--rekey", "--child", "net"});
    // An EXPECT, because an ASSERT would return while the traffic thread is still joinable, and
    // its destructor would then end the whole process.
    EXPECT_EQ(rekey.status, 0) << rekey.output;
    traffic.join();
    EXPECT_NE(pinged.find("25 received"), std::string::npos) << pinged;
    const auto after = childSPI(charonSocket());
    EXPECT_FALSE(after.empty());
    // A new inbound SPI proves that the child SA was really replaced; the ping result alone would
    // also pass if no rekey had taken place.
    EXPECT_NE(after, before);
    EXPECT_EQ(connection->status(), NEVPNStatus::connected);
    // The replaced SA must not be counted beside its successor.
    EXPECT_EQ(counter(statistics(), "childSAs"), 1u);
    connection->stopVPNTunnel();
    EXPECT_TRUE(reaches(NEVPNStatus::disconnected));
}

TEST_F(IKEv2Tunnel, AResponderThatGoesAwayEndsTheTunnelWithAnError) {
    begin();
    save(certificateProtocol());
    const auto connection = platform::NEVPNManager::shared()->sharedConnection();
    connection->startVPNTunnel();
    ASSERT_TRUE(reaches(NEVPNStatus::connected)) << errorText(lastError());
    // The responder vanishes without a stop from the client, so the tunnel can end only through
    // the client side noticing the silence.
    responder->kill();
    // Dead-peer detection every 2 s, two retransmissions.
    ASSERT_TRUE(reaches(NEVPNStatus::disconnected, std::chrono::seconds(40)));
    // Unlike a requested stop, which leaves "none", a lost peer must leave an error, and routes
    // and rules must be gone just the same.
    const auto error = lastError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "NEVPNConnectionErrorDomain");
    EXPECT_EQ(service->network().ipOutput({"route", "show", "table", "20522"}), "");
    EXPECT_EQ(service->network().ipOutput({"rule", "show"}).find("20522"), std::string::npos);
}

class IKEv2EAPTunnel : public IKEv2Tunnel {
protected:
    void SetUp() override {
        IKEv2Tunnel::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check begin()
        // would go on to use a service that was never created.
        if (IsSkipped()) return;
        IKEv2ResponderOptions options;
        options.clientAuth = "eap-mschapv2";
        options.eapUsers = {{"orvinta-user", "right password"}};
        begin(options);
    }

    // An EAP-only configuration whose password the service keeps.
    void saveEAP(const std::string& password) {
        // Saves in two steps: first the configuration with only a reference to the password,
        // through the library, then the same configuration again over a raw connection together
        // with the password.
        auto p = baseProtocol();
        p.authenticationMethod = 0;
        p.useExtendedAuthentication = true;
        p.username = "orvinta-user";
        // Replaces the certificate subject from baseProtocol(), since the client identifies itself
        // by its user name here.
        p.localIdentifier = "orvinta-user";
        p.passwordReference = std::vector<std::uint8_t>{1, 2, 3, 4};
        save(p);
        const auto raw = service->connect();
        // The stored configuration is read back and sent unchanged, so the second save adds only
        // the secret.
        const auto loaded = raw->request({{"op", "loadVPN"}});
        // An object with one entry, from the encoded reference to the encoded password. The
        // reference bytes 1, 2, 3, 4 become the key "AQIDBA==".
        const json secrets = {{base64::encode(*p.passwordReference), base64::encode(password)}};
        const auto saved = raw->request({{"op", "saveVPN"}, {"configuration", loaded["configuration"]}, {"secrets", secrets}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
        // The status events of that save reach the library before this answer.
        const auto manager = platform::NEVPNManager::shared();
        ASSERT_EQ(errorText(completion([&](auto done) { manager->loadFromPreferences(done); })), "none");
    }
};

TEST_F(IKEv2EAPTunnel, TheRightPasswordConnectsAndAWrongOneIsRefused) {
    const auto connection = platform::NEVPNManager::shared()->sharedConnection();
    saveEAP("wrong password");
    connection->startVPNTunnel();
    // Waits for the refused attempt to finish. It works because the start has already moved the
    // status away from disconnected.
    ASSERT_TRUE(reaches(NEVPNStatus::disconnected));
    auto error = lastError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "NEVPNConnectionErrorDomain");
    EXPECT_EQ(error->code(), 8) << error->what();
    EXPECT_EQ(service->network().ipOutput({"route", "show", "table", "20522"}), "");

    // Saves under the same reference bytes, so this password has to take the place of the wrong
    // one for the connection to succeed.
    saveEAP("right password");
    connection->startVPNTunnel();
    ASSERT_TRUE(reaches(NEVPNStatus::connected)) << errorText(lastError());
    EXPECT_NE(ping(3).find("3 received"), std::string::npos);
    connection->stopVPNTunnel();
    ASSERT_TRUE(reaches(NEVPNStatus::disconnected));
    const auto shared = viciCommand(charonSocket(), "get-shared");
    ASSERT_NE(shared.items("keys"), nullptr);
    EXPECT_TRUE(shared.items("keys")->empty()) << "the EAP secret stays loaded";
}

TEST_F(IKEv2Tunnel, StartsTheServiceCannotMakeAreRefused) {
    begin();
    const auto raw = service->connect();
    // Asks the service directly, without the client library, so the code checked is the service's
    // own answer. Gives 0 for a start that was accepted and -1 for an error without a code.
    const auto refusedCode = [&] {
        const auto reply = raw->request({{"op", "startVPN"}});
        return reply.value("ok", false) ? 0 : reply["error"].value("code", -1);
    };
    EXPECT_EQ(refusedCode(), 1) << "nothing saved";
    auto p = certificateProtocol();
    save(p, false);
    EXPECT_EQ(refusedCode(), 2) << "not enabled";
    // This case and the next two each copy p and spoil a single field, so a refusal can be put
    // down to that field.
    auto noServer = p;
    noServer.serverAddress.reset();
    save(noServer);
    EXPECT_EQ(refusedCode(), 1) << "no server";
    auto noIdentity = p;
    noIdentity.identityReference = std::vector<std::uint8_t>{9, 9, 9};
    save(noIdentity);
    EXPECT_EQ(refusedCode(), 1) << "an identity the service does not hold";
    auto weak = p;
    weak.ikeSecurityAssociationParameters.encryptionAlgorithm = 1;
    save(weak);
    EXPECT_EQ(refusedCode(), 1) << "DES";

    // A second import under the same key label; deleting the key by its label
    // takes both identities' keys, and a start then finds no identity.
    const auto device = responder->issueDevice("device-2");
    const auto second = platform::ikev2identity::importIdentity(device.privateKeyPEM, device.certificatePEM,
                                                                "test.ikev2.session-2", "test.device-key");
    // The shared key label must not make the two imports share one reference.
    EXPECT_NE(second, *p.identityReference);
    EXPECT_EQ(platform::ikev2identity::deleteKey("test.device-key"), 2);
    // The first deletion reported both keys, so a second finds none and returns 0 without an
    // error.
    EXPECT_EQ(platform::ikev2identity::deleteKey("test.device-key"), 0);
    save(p);
    EXPECT_EQ(refusedCode(), 1) << "the key is gone";
    // The item stored under its own label outlasts the deletion of its key, and only the one from
    // the first import carries this label.
    EXPECT_EQ(platform::ikev2identity::deleteItems("test.ikev2.session-1"), 1);
    // The certificate is a valid one, so the exception comes from the key text, which is not PEM.
    EXPECT_THROW(platform::ikev2identity::importIdentity("not a key", device.certificatePEM, "x", "y"), platform::PlatformError);

    // The identity file is root's alone and holds the key only there.
    struct stat info {};
    ASSERT_EQ(::stat((service->stateFolder() / "ikev2-identities.json").c_str(), &info), 0);
    // The mask drops the file type bits and keeps the nine permission bits; 0600 is read and write
    // for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orvinta::tunneld::testing
