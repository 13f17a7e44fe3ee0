// The whole provider under the real tunnel service: a configuration saved and
// started through the client library from this (user) process, the provider
// program run by orvinta-tunneld in its namespace against Debian's OpenVPN
// server in a node namespace behind a veth link; settings in the kernel,
// traffic through the TUN, published state, the log, and the stop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "CorvaneCore/AppGroup.hpp"
#include "CorvaneManager/Keychain.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNManager/ProviderConfiguration.hpp"
#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "lab/OpenVPNServer.hpp"
#include "packet/Checksum.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/NotificationCenter.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/ServiceHarness.hpp"

using namespace corvane;
using orvinta::lab::Namespace;
using orvinta::platform::NETunnelProviderManager;
using orvinta::platform::NEVPNStatus;
using nlohmann::json;

namespace {

// The same string names the symlink that SetUp() puts in the service's providers folder and the
// bundle that goes into the saved protocol, so the two uses must change together.
constexpr const char* providerBundle = "com.orvinta.test.openvpn";
constexpr const char* appGroup = "group.com.orvinta.test";
// Must stay equal to the address SetUp() gives "node0": the server binds to it, the remotes point
// at it, and the log check for masked addresses searches for it.
constexpr const char* nodeAddress = "10.89.0.2";

// Gives an empty string for a file that can't be opened, so a wait can poll a log before it
// exists. For the same reason a check that some text is absent proves little by itself; the tests
// pair such checks with a search that must succeed.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One ICMP echo from the namespace: whether its reply came back (guarded wait).
bool pingFrom(const Namespace& ns, const std::string& address) {
    // A socket belongs to the network namespace its thread is in when it is created, so it is
    // opened inside run() and not by the caller.
    return ns.run([&] {
        orvinta::lab::Fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (!fd) return false;
        // An echo request: type 8, code 0, two zero checksum bytes, identifier 0x1234, sequence 1,
        // then 16 bytes of payload of which the last nine are zero. The checksum field has to be
        // zero while the sum is computed and is filled in afterwards.
        std::uint8_t request[24] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'o', 'r', 'v', 'i', 'n', 't', 'a'};
        const auto sum = orvinta::packet::checksum({request, sizeof request});
        // Network order, high byte first: a sum of 0xABCD puts 0xAB in byte 2 and 0xCD in byte 3.
        request[2] = static_cast<std::uint8_t>(sum >> 8);
        request[3] = static_cast<std::uint8_t>(sum);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        // The same packet goes out up to five times with about two seconds of listening after
        // each, so a lost packet doesn't fail the check, and a false answer can take some ten
        // seconds. A refused send ends the attempts at once.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (::sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return false;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < until) {
                // Waiting in slices of 200 ms brings the loop back to the deadline check even when
                // nothing arrives.
                pollfd waiting{fd.get(), POLLIN, 0};
                if (::poll(&waiting, 1, 200) <= 0) continue;
                std::uint8_t reply[2048];
                const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
                // A raw IPv4 socket delivers the IP header along with the message: 20 bytes at
                // least, plus 8 of ICMP header, makes 28.
                if (n < 28) continue;
                // The low four bits of the first byte give the header length in 32-bit words: 0x45
                // means 5 * 4 = 20, so the ICMP type is at reply[20] and the identifier at
                // reply[24] and reply[25].
                const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
                in_addr from{};
                std::memcpy(&from, reply + 12, 4);
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from, text, sizeof text);
                // A raw ICMP socket also sees other ICMP traffic of the namespace, so the source,
                // type 0 (echo reply) and the identifier must all match. The sequence isn't
                // compared: a late reply to an earlier attempt counts too.
                if (text == address && reply[header] == 0 && reply[header + 4] == 0x12 && reply[header + 5] == 0x34) return true;
            }
        }
        return false;
    });
}

// Turns a callback that never comes into an exception, which GoogleTest reports as a failure of
// that test, where a bare get() would hang the whole run. It consumes the future, so it can be
// called once for each.
template <class T>
T awaitAnswer(std::future<T>& answer) {
    if (answer.wait_for(orvinta::tunneld::testing::kServiceGuard) != std::future_status::ready) {
        throw std::runtime_error("the client library never answered");
    }
    return answer.get();
}

// Checks the condition on the caller's thread every 50 ms, then once more after the deadline, so a
// change during the last sleep still counts and even a zero limit gets one check. The limit is not
// enforced inside done(): a slow condition, such as a ping, can overrun it.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Every connection status the app is told of, in order.
class StatusRecord {
public:
    StatusRecord() {
        // The callback holds its own share of the record instead of `this`, so a notification
        // still being handled while this object is destroyed writes to live memory.
        auto seen = seen_;
        token_ = orvinta::platform::NotificationCenter::defaultCenter().addObserver(
            orvinta::platform::NEVPNStatusDidChangeNotification, std::monostate{}, std::nullopt,
            [seen](const orvinta::platform::Notification& notification) {
                if (const auto connection = notification.sender<orvinta::platform::NEVPNConnection>()) {
                    std::lock_guard guard(seen->lock);
                    // The status is read when the callback runs, not taken from the notification.
                    // After two quick changes the later status may therefore be recorded twice and
                    // the earlier one missed.
                    seen->statuses.push_back(connection->status());
                }
            });
    }
    ~StatusRecord() { orvinta::platform::NotificationCenter::defaultCenter().removeObserver(token_); }
    // A copy would hold the same token and remove the observer a second time.
    StatusRecord(const StatusRecord&) = delete;
    StatusRecord& operator=(const StatusRecord&) = delete;

    // Returns a copy made under the lock, so callers can search it while further statuses are
    // being appended.
    std::vector<NEVPNStatus> statuses() const {
        std::lock_guard guard(seen_->lock);
        return seen_->statuses;
    }
    std::size_t count(NEVPNStatus status) const {
        const auto all = statuses();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), status));
    }

private:
    // Shared between the record and its observer callback; the lock covers the vector because the
    // two may run on different threads.
    struct Seen {
        std::mutex lock;
        std::vector<NEVPNStatus> statuses;
    };
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    orvinta::platform::NotificationCenter::Token token_ = 0;
};

// Builds a fresh service, node namespace, PKI and user folders for each test. A test then calls
// startServer(), providerConfiguration() and save(), starts the tunnel through the manager's
// session and waits with waitStatus(). What happened is read from several independent places: the
// kernel of the service's namespace, the published configuration state, the provider's log and the
// service's log.
class ProviderAgainstServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp() with service_ and node_ still null. GoogleTest calls
        // TearDown() even then, so TearDown() must not touch them.
        if (const auto reason = orvinta::tunneld::testing::ServiceUnderTest::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        // Status -1 is the one result taken as "not installed"; any other exit status lets the
        // test go on.
        if (orvinta::lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
        makePKI();
        // The server accepts this one name and password. They must match the username in
        // providerConfiguration() and the password that save() stores.
        orvinta::lab::writeOpenVPNPasswordCheck(folder_ / "verify.sh", "alice", "right");

        service_ = std::make_unique<orvinta::tunneld::testing::ServiceUnderTest>();
        // The provider's symlink and the link to the node are both in place before the service
        // starts below.
        std::filesystem::create_symlink(CORVANE_TEST_OPENVPN_PROVIDER, service_->providersFolder() / providerBundle);
        node_ = std::make_unique<Namespace>();
        node_->ip({"link", "set", "lo", "up"});
        orvinta::lab::connect({&service_->network(), "up0", "10.89.0.1/24", ""}, {node_.get(), "node0", "10.89.0.2/24", ""});
        service_->start();

        groupDir_ = folder_ / "group";
        std::filesystem::create_directories(groupDir_);
        userData_ = folder_ / "user";
        std::filesystem::create_directories(userData_);
        // These point the client library and the group storage in this process at the test's own
        // socket and folders, so they are set before a test creates its first manager or keychain.
        variables_.emplace_back("ORVINTA_TUNNELD_SOCKET", service_->socketPath().string());
        variables_.emplace_back("ORVINTA_GROUP_DIR", groupDir_.string());
        variables_.emplace_back("XDG_DATA_HOME", userData_.string());
        setAppGroupServices(makePlatformAppGroupServices());
    }

    // Runs while the fixture's members still exist, so the client library lets go of its
    // connection before the service object is destroyed. The app group services are process-wide
    // and are cleared so that they don't outlast this test's folders.
    void TearDown() override {
        setAppGroupServices(nullptr);
        orvinta::platform::disconnectFromTunnelService();
    }

    void makePKI() { orvinta::lab::makeOpenVPNPKI(folder_.path()); }

    void run(const std::vector<std::string>& argv) {
        const auto result = orvinta::lab::runCommand(argv);
        ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.output;
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // An OpenVPN server on the node: `proto` udp4 or tcp-server, pushing a
    // name server and a route.
    void startServer(const std::string& proto, int port, const std::string& log = "server.log",
                     const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = orvinta::lab::openVPNServerArguments(folder_.path(), proto, nodeAddress, port);
        // OpenVPN runs user-defined scripts from script-security level 2 on, which the password
        // check needs. With "via-file" the script gets the name and password in a temporary file.
        argv.insert(argv.end(), {"--script-security", "2", "--auth-user-pass-verify", path("verify.sh"), "via-file",
                                 "--push", "dhcp-option DNS 10.96.0.53", "--push", "route 10.97.0.0 255.255.255.0"});
        // Extra options come after the basic ones and add to them: a second "--push route" gives
        // the client two routes rather than replacing the first.
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Points at the newest server's log, so failure messages after a restart print that one
        // and not the first server's.
        serverLog_ = folder_ / log;
        // A fatal assertion in a helper returns from the helper alone. A test that must not go on
        // without its server wraps the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(orvinta::lab::startOpenVPNServer(*node_, std::move(argv), serverLog_, server_))
            << fileText(serverLog_);
    }

    // Waits for the process to exit, so its port is free before another server binds it. Emptying
    // server_ makes a second call do nothing.
    void stopServer() {
        if (!server_) return;
        server_->signal(SIGTERM);
        server_->wait();
        server_.reset();
    }

    OpenVPN::ProviderConfiguration providerConfiguration(
        const std::vector<Endpoint>& remotes, std::optional<std::vector<OpenVPN::RoutingPolicy>> routingPolicies = std::nullopt) {
        OpenVPN::ConfigurationBuilder builder(false);
        // Left empty, the profile itself asks for no default route, and what the tunnel carries
        // comes from the server's pushes.
        builder.routingPolicies = routingPolicies;
        builder.ca = OpenVPN::CryptoContainer(fileText(folder_ / "ca.crt"));
        builder.clientCertificate = OpenVPN::CryptoContainer(fileText(folder_ / "client.crt"));
        builder.clientKey = OpenVPN::CryptoContainer(fileText(folder_ / "client.key"));
        builder.peerCommonName = std::string("server");
        builder.checksEKU = true;
        // The order matters: the provider moves through the remotes from first to last.
        builder.remotes = remotes;
        OpenVPN::ProviderConfiguration configuration("OpenVPN test", appGroup, builder.build());
        // Must be the name the server's password script knows, and is also the account under which
        // save() stores the password.
        configuration.username = "alice";
        configuration.shouldDebug = true;
        configuration.debugLogPath = "Logs/debug.log";
        return configuration;
    }

    // Saves the configuration with the password in the user's keychain.
    std::shared_ptr<NETunnelProviderManager> save(const OpenVPN::ProviderConfiguration& configuration,
                                                  json testSettings = json::object()) {
        const Keychain keychain(std::nullopt);
        NetworkExtensionExtra extra;
        // The protocol carries a reference to the keychain entry, not the password itself; the
        // first test later checks that "right" appears in neither the preferences nor the log.
        extra.passwordReference = keychain.set("right", "alice", "com.orvinta.test.openvpn.password");
        auto protocol = configuration.asTunnelProtocol(providerBundle, extra);
        (*protocol.providerConfiguration)["testGroupDirectory"] = groupDir_.string();
        // Test settings travel as integer entries beside "testGroupDirectory":
        // {"testReconnectionDelay", 200} becomes an entry of that name with the value 200. A value
        // that isn't a number makes get() throw.
        for (const auto& [key, value] : testSettings.items()) {
            (*protocol.providerConfiguration)[key] = orvinta::platform::PropertyValue(value.get<std::int64_t>());
        }
        auto manager = NETunnelProviderManager::create();
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription(std::string("OpenVPN test"));
        manager->setEnabled(true);
        // Saving answers through a callback; the promise turns it into something awaitAnswer() can
        // wait for with a time limit.
        std::promise<std::optional<orvinta::platform::PlatformError>> saved;
        auto answer = saved.get_future();
        manager->saveToPreferences([&saved](const auto& error) { saved.set_value(error); });
        const auto error = awaitAnswer(answer);
        // The message is evaluated on failure alone, and then the optional holds an error, so
        // reading error->what() is valid.
        EXPECT_FALSE(error) << error->what();
        return manager;
    }

    // Samples the current status, so a state that lasts less than a polling step can be missed;
    // StatusRecord is there for sequences. It also succeeds at once if the status already holds:
    // "disconnected" is true before a start has taken effect, which is why the tests of failed
    // starts wait for a line in the service's log as well.
    bool waitStatus(NETunnelProviderManager& manager, NEVPNStatus status, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return waitFor([&] { return manager.connection().status() == status; }, limit);
    }

    // Finds the interface by its kind, since its name isn't known in advance; "-d" makes ip
    // include the "linkinfo" part that holds the kind. The result is empty when no TUN exists,
    // which the tests use as proof of removal.
    std::string tunnelDevice() {
        for (const auto& link : json::parse(service_->network().ipJSON({"-d", "link", "show"}))) {
            if (link.contains("linkinfo") && link["linkinfo"].value("info_kind", "") == "tun") return link.value("ifname", "");
        }
        return {};
    }

    // Asks the configuration for the log's place, as an app would. Empty until the log exists, so
    // it can be polled from the moment of the start.
    std::string providerLog(const OpenVPN::ProviderConfiguration& configuration) {
        const auto url = configuration.urlForDebugLog();
        return url ? fileText(*url) : std::string();
    }

    // Members are destroyed in reverse order: the environment variables first, then the server
    // process, its namespace and the service, and this folder last, because the others keep files
    // in it.
    orvinta::testing::TempFolder folder_;
    std::unique_ptr<orvinta::tunneld::testing::ServiceUnderTest> service_;
    std::unique_ptr<Namespace> node_;
    std::optional<orvinta::lab::ChildProcess> server_;
    std::filesystem::path serverLog_;
    std::filesystem::path groupDir_;
    std::filesystem::path userData_;
    // A list constructs its elements in place and never moves them as it grows, so each variable
    // object stays put until the fixture ends.
    std::list<orvinta::testing::ScopedVariable> variables_;
};

// Follows one tunnel through its whole life: pushed settings in the kernel, a ping, a 4 MiB
// transfer, the published state and the log, then the stop and the removal of all of it.
TEST_F(ProviderAgainstServerTest, TunnelCarriesTrafficPublishesStateAndCleansUp) {
    startServer("udp4", 1194);
    // Taken before the start, so that the check after the stop compares with the file as it was
    // and not with an assumed content.
    const std::string originalResolv = fileText(service_->resolvConf());
    const auto configuration = providerConfiguration({Endpoint(nodeAddress, EndpointProtocol(SocketType::udp4, 1194))});
    auto manager = save(configuration);
    manager->session()->startTunnel({});
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service_->log() << fileText(serverLog_);

    // The pushed settings, as the kernel of the service's namespace shows them.
    const std::string tun = tunnelDevice();
    ASSERT_FALSE(tun.empty());
    const auto addresses = json::parse(service_->network().ipJSON({"-4", "addr", "show", "dev", tun}));
    ASSERT_EQ(addresses.size(), 1u);
    ASSERT_FALSE(addresses[0]["addr_info"].empty());
    const std::string local = addresses[0]["addr_info"][0].value("local", "");
    EXPECT_EQ(local.rfind("10.96.0.", 0), 0u) << addresses;
    EXPECT_EQ(addresses[0]["addr_info"][0].value("prefixlen", 0), 24);
    // Looks through all routing tables, so the check doesn't depend on which table the route was
    // put in.
    const auto routes = service_->network().ipOutput({"-4", "route", "show", "table", "all"});
    EXPECT_NE(routes.find("10.97.0.0/24 dev " + tun), std::string::npos) << routes;
    EXPECT_NE(fileText(service_->resolvConf()).find("nameserver 10.96.0.53"), std::string::npos);

    // ICMP through the tunnel to the server's tunnel address.
    EXPECT_TRUE(pingFrom(service_->network(), "10.96.0.1")) << fileText(serverLog_);

    // A TCP transfer to a listener on the server's tunnel address.
    constexpr std::size_t transfer = 4 << 20;
    // The socket is bound and listening before the sender starts, so the connection can't arrive
    // too early. It stays in the node's namespace wherever it is used later, so the thread below
    // can accept on it without entering that namespace.
    orvinta::lab::Fd listener = node_->run([] {
        orvinta::lab::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(5001);
        ::inet_pton(AF_INET, "10.96.0.1", &at.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd.get(), 1) != 0) {
            throw std::runtime_error("listen");
        }
        return fd;
    });
    // Receives on a second thread because 4 MiB may not fit in the socket buffers: a sender with
    // no reader would block. The result is the number of correct bytes, or 0 if nobody connected
    // or a byte was wrong.
    auto received = std::async(std::launch::async, [&] {
        pollfd waiting{listener.get(), POLLIN, 0};
        // Each wait is limited to 20 seconds. The future from std::async blocks until the thread
        // ends, so a wait without a limit could hang the test when the sender fails.
        if (::poll(&waiting, 1, 20'000) <= 0) return std::size_t{0};
        orvinta::lab::Fd peer(::accept(listener.get(), nullptr, nullptr));
        std::size_t total = 0;
        std::uint8_t buffer[65536];
        for (;;) {
            pollfd readable{peer.get(), POLLIN, 0};
            if (::poll(&readable, 1, 20'000) <= 0) break;
            const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                // Byte k of the stream must be k % 251. As 251 doesn't divide the buffer size, a
                // lost or repeated block shows: byte 65536 must be 65536 - 261 * 251 = 25, not 0.
                // `total` grows after the loop, so total + i is the position in the whole stream.
                if (buffer[i] != static_cast<std::uint8_t>((total + static_cast<std::size_t>(i)) % 251)) return std::size_t{0};
            }
            total += static_cast<std::size_t>(n);
        }
        return total;
    });
    // The socket closes when this function returns; the receiver then reads 0 bytes and leaves its
    // loop with the final total.
    const bool sent = service_->network().run([&] {
        orvinta::lab::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5001);
        ::inet_pton(AF_INET, "10.96.0.1", &to.sin_addr);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
        std::vector<std::uint8_t> data(transfer);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
        for (std::size_t done = 0; done < data.size();) {
            // send() may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a
            // broken connection into an error return, where SIGPIPE would kill the test process.
            const ssize_t n = ::send(fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(received.get(), transfer);

    // Published state: the pushed options and the byte counts, no last
    // error, the log path; and nothing secret in the suite.
    ASSERT_TRUE(waitFor([&] { return configuration.dataCount() && configuration.dataCount()->sent > transfer && configuration.dataCount()->received > 0; },
                        std::chrono::seconds(3)));
    const auto pushed = configuration.serverConfiguration();
    ASSERT_TRUE(pushed);
    ASSERT_TRUE(pushed->ipv4());
    // Ties two views together: the address published to the app is the one the kernel has on the
    // interface.
    EXPECT_EQ(pushed->ipv4()->address, local);
    EXPECT_FALSE(configuration.lastError());
    ASSERT_TRUE(configuration.urlForDebugLog());
    std::string suiteText;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(groupDir_ / "Preferences")) {
        suiteText += fileText(entry.path());
    }
    // This search must succeed, which shows that the scan really read the preferences; without it
    // the three searches for secrets below would also pass on an empty text.
    EXPECT_NE(suiteText.find("OpenVPN.ServerConfiguration"), std::string::npos);
    EXPECT_EQ(suiteText.find("right"), std::string::npos);
    EXPECT_EQ(suiteText.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(suiteText.find("auth-token"), std::string::npos);
    const std::string log = providerLog(configuration);
    EXPECT_NE(log.find("Tunnel interface is now UP"), std::string::npos) << log;
    EXPECT_NE(log.find("Session did start"), std::string::npos);
    // Masked by default: no address of the server in any line.
    EXPECT_EQ(log.find(nodeAddress), std::string::npos);
    EXPECT_EQ(log.find("right"), std::string::npos);

    manager->session()->stopTunnel();
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
    // The status can reach the app before the process has ended, so the exit is waited for
    // separately, ahead of the checks that everything is gone.
    EXPECT_TRUE(waitFor([&] { return !service_->providerPid(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(tunnelDevice().empty());
    EXPECT_EQ(fileText(service_->resolvConf()), originalResolv);
    EXPECT_EQ(service_->network().ipOutput({"-4", "route", "show", "table", "all"}).find("10.97.0.0"), std::string::npos);
    EXPECT_FALSE(configuration.lastError());
    const std::string after = providerLog(configuration);
    EXPECT_NE(after.find("Stopping tunnel..."), std::string::npos);
    EXPECT_NE(after.find("Tunnel did stop on request"), std::string::npos) << after;
}

// Remotes in order: a name whose name server never answers (the service's
// resolv.conf names an unreachable one), a TCP port with nothing listening,
// then a UDP port with nothing listening (refused writes, or the session's
// negotiation times out), then the server over TCP.
TEST_F(ProviderAgainstServerTest, StrategyMovesOverDeadRemotesToTheAnsweringOne) {
    startServer("tcp-server", 1195);
    const auto configuration = providerConfiguration({Endpoint("vpn.nothing.invalid", EndpointProtocol(SocketType::udp4, 1194)),
                                                      Endpoint(nodeAddress, EndpointProtocol(SocketType::tcp4, 1999)),
                                                      Endpoint(nodeAddress, EndpointProtocol(SocketType::udp4, 1998)),
                                                      Endpoint(nodeAddress, EndpointProtocol(SocketType::tcp4, 1195))});
    // The inner pairs of name and number become a JSON object. All three dead remotes have to be
    // given up within the 30 seconds that waitStatus() allows by default.
    auto manager = save(configuration, {{"testReconnectionDelay", 200}, {"testServerPollTimeout", 1500}, {"testDNSTimeout", 800}});
    manager->session()->startTunnel({});
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service_->log() << providerLog(configuration);
    EXPECT_TRUE(pingFrom(service_->network(), "10.96.0.1"));
    const std::string log = providerLog(configuration);
    EXPECT_NE(log.find("Exhausted endpoints, try next remote"), std::string::npos) << log;
    EXPECT_NE(log.find("DNS resolution failed!"), std::string::npos) << log;
    // Port 1195 belongs to the fourth remote alone, so this line shows which one the provider
    // reached.
    EXPECT_NE(log.find("Protocol: TCP:1195"), std::string::npos) << log;
    manager->session()->stopTunnel();
    EXPECT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
}

// A better path to the server (a route by another link) ends the session and
// the provider reconnects through the upgraded socket on the new path.
TEST_F(ProviderAgainstServerTest, BetterPathReconnectsOverTheNewLink) {
    startServer("udp4", 1194);
    // The second link exists before the start but carries no route to the server's address, so the
    // first session runs over "up0", whose /24 contains 10.89.0.2.
    orvinta::lab::connect({&service_->network(), "up1", "10.90.0.1/24", ""}, {node_.get(), "node1", "10.90.0.2/24", ""});
    const auto configuration = providerConfiguration({Endpoint(nodeAddress, EndpointProtocol(SocketType::udp4, 1194))});
    auto manager = save(configuration, {{"testReconnectionDelay", 200}});
    manager->session()->startTunnel({});
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service_->log();
    EXPECT_TRUE(pingFrom(service_->network(), "10.96.0.1"));
    // Begins after the first connection, so the start's own statuses are mostly left out and the
    // counts below concern the move to the new path.
    const StatusRecord record;

    // The route to the server moves to the new link; the default route that
    // follows it changes the path the system reports.
    service_->network().ip({"route", "add", std::string(nodeAddress) + "/32", "via", "10.90.0.2", "dev", "up1"});
    service_->network().ip({"route", "add", "default", "via", "10.90.0.2", "dev", "up1"});
    ASSERT_TRUE(waitFor([&] { return providerLog(configuration).find("Socket follows a path upgrade") != std::string::npos; },
                        std::chrono::seconds(20)))
        << providerLog(configuration);
    const std::string log = providerLog(configuration);
    EXPECT_NE(log.find("Stopping tunnel due to a new better path"), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return fileText(serverLog_).find("10.90.0.1") != std::string::npos; }, std::chrono::seconds(15)))
        << fileText(serverLog_);
    EXPECT_TRUE(waitFor([&] { return pingFrom(service_->network(), "10.96.0.1"); }, std::chrono::seconds(15)))
        << providerLog(configuration);
    // Data can pass before the new session's statuses have reached the app,
    // and the app may still read the old session's "connected" then: wait
    // for a "connected" after the reasserting.
    const auto reconnected = [&] {
        // One snapshot serves both searches, since iterators from two separate copies couldn't be
        // compared. {connected, reasserting, connected} gives true; {connected, reasserting} gives
        // false, as the second search starts at the reasserting.
        const auto statuses = record.statuses();
        const auto reasserting = std::find(statuses.begin(), statuses.end(), NEVPNStatus::reasserting);
        return reasserting != statuses.end() && std::find(reasserting, statuses.end(), NEVPNStatus::connected) != statuses.end();
    };
    // The app saw the tunnel reassert, then connected again, and never down.
    EXPECT_TRUE(waitFor(reconnected, std::chrono::seconds(15))) << providerLog(configuration);
    EXPECT_EQ(record.count(NEVPNStatus::disconnected), 0u);
    EXPECT_EQ(record.count(NEVPNStatus::disconnecting), 0u);
    manager->session()->stopTunnel();
    EXPECT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
}

// A UDP server that goes away mid-session: the session's ping timeout ends
// it, and the provider disposes of the tunnel with the published last error
// "timeout" and everything removed.
TEST_F(ProviderAgainstServerTest, ServerGoneEndsTheTunnelWithTimeout) {
    startServer("udp4", 1194);
    const std::string originalResolv = fileText(service_->resolvConf());
    const auto configuration = providerConfiguration({Endpoint(nodeAddress, EndpointProtocol(SocketType::udp4, 1194))});
    auto manager = save(configuration, {{"testReconnectionDelay", 200}});
    manager->session()->startTunnel({});
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service_->log();
    EXPECT_TRUE(pingFrom(service_->network(), "10.96.0.1"));
    stopServer();
    // The new process listens on the same port but knows nothing of the old session, so that
    // session's packets bring no answer that would keep it alive.
    startServer("udp4", 1194, "server2.log");
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected, std::chrono::seconds(40))) << providerLog(configuration);
    // An empty optional doesn't equal a value, so this also fails when no error was published.
    EXPECT_EQ(configuration.lastError(), CorvaneOpenVPNError::timeout);
    EXPECT_TRUE(waitFor([&] { return !service_->providerPid(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(tunnelDevice().empty());
    EXPECT_EQ(fileText(service_->resolvConf()), originalResolv);
    // The service keeps its own record of why the tunnel ended, apart from the published last
    // error. It names the finer cause, "pingTimeout", where the published one says timeout.
    std::promise<std::optional<orvinta::platform::PlatformError>> last;
    auto lastAnswer = last.get_future();
    manager->session()->fetchLastDisconnectError([&last](const auto& error) { last.set_value(error); });
    const auto error = awaitAnswer(lastAnswer);
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("pingTimeout"), std::string::npos) << error->what();
}

// The server restarted while the tunnel runs. Every way the session learns
// of it is a shutdown, not a reconnection: the ping timeout or a refused
// write when it was killed (a write into the gap before the restart fails on
// UDP too), its "RESTART" notice when it went down in order. So the provider
// never reasserts: it disposes of the tunnel with the mapped last error, the
// service removes the settings, and the app's next start reaches the
// restarted server and gets its new settings.
struct RestartCase {
    // Used as the suffix of the test's name, so letters and digits only, and different in each
    // case.
    const char* name;
    // Passed to OpenVPN as it stands; "tcp-server" also makes the client's remote use TCP,
    // anything else UDP.
    const char* proto;
    int signal;
    // Given to both servers, the first and the restarted one.
    std::vector<std::string> serverOptions;
    // Any one of these is accepted, because timing can decide which sign of the restart the
    // session meets first.
    std::vector<CorvaneOpenVPNError> lastErrors;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RestartCase. Without it, failures would print the raw bytes of the struct.
void PrintTo(const RestartCase& restart, std::ostream* out) { *out << restart.name; }

class ServerRestartTest : public ProviderAgainstServerTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ServerRestartTest, TunnelEndsThenTheNextStartGetsTheRestartedServersSettings) {
    const auto& restart = GetParam();
    // Converted to a string because comparing two char pointers with == would compare addresses,
    // not text.
    const bool tcp = std::string(restart.proto) == "tcp-server";
    ASSERT_NO_FATAL_FAILURE(startServer(restart.proto, 1194, "server.log", restart.serverOptions));
    const std::string originalResolv = fileText(service_->resolvConf());
    const auto configuration =
        providerConfiguration({Endpoint(nodeAddress, EndpointProtocol(tcp ? SocketType::tcp4 : SocketType::udp4, 1194))});
    auto manager = save(configuration, {{"testReconnectionDelay", 200}});
    manager->session()->startTunnel({});
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service_->log() << fileText(serverLog_);
    ASSERT_TRUE(pingFrom(service_->network(), "10.96.0.1"));
    const StatusRecord record;

    // Does the same as stopServer() but with the signal of this case. Waiting for the exit frees
    // the port before the second server binds it.
    server_->signal(restart.signal);
    server_->wait();
    server_.reset();
    std::vector<std::string> changed = restart.serverOptions;
    // The new pushes come on top of those startServer() adds itself, so the restarted server
    // pushes both routes and both name servers; the checks at the end look for the new ones, which
    // the first server never sent.
    changed.insert(changed.end(), {"--push", "route 10.98.0.0 255.255.255.0", "--push", "dhcp-option DNS 10.96.0.54"});
    ASSERT_NO_FATAL_FAILURE(startServer(restart.proto, 1194, "server2.log", changed));

    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected, std::chrono::seconds(40))) << providerLog(configuration);
    EXPECT_EQ(record.count(NEVPNStatus::reasserting), 0u);
    // Exactly one: the tunnel goes down once and isn't brought up and dropped again before the
    // app's own start.
    EXPECT_EQ(record.count(NEVPNStatus::disconnected), 1u);
    const auto lastError = configuration.lastError();
    ASSERT_TRUE(lastError) << providerLog(configuration);
    EXPECT_NE(std::find(restart.lastErrors.begin(), restart.lastErrors.end(), *lastError), restart.lastErrors.end())
        << static_cast<int>(*lastError) << "\n" << providerLog(configuration);
    std::promise<std::optional<orvinta::platform::PlatformError>> last;
    auto lastAnswer = last.get_future();
    manager->session()->fetchLastDisconnectError([&last](const auto& error) { last.set_value(error); });
    EXPECT_TRUE(awaitAnswer(lastAnswer));
    const std::string log = providerLog(configuration);
    EXPECT_NE(log.find("Tunnel did stop (error: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Tunnel is about to reconnect..."), std::string::npos) << log;
    EXPECT_TRUE(waitFor([&] { return !service_->providerPid(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(tunnelDevice().empty());
    EXPECT_EQ(fileText(service_->resolvConf()), originalResolv);

    // The app starts the tunnel again: the restarted server's settings.
    manager->session()->startTunnel({});
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << service_->log() << fileText(serverLog_);
    // The error of the first run was published before; the new start must have cleared it.
    EXPECT_FALSE(configuration.lastError());
    const std::string tun = tunnelDevice();
    ASSERT_FALSE(tun.empty());
    const auto routes = service_->network().ipOutput({"-4", "route", "show", "table", "all"});
    EXPECT_NE(routes.find("10.98.0.0/24 dev " + tun), std::string::npos) << routes;
    EXPECT_NE(fileText(service_->resolvConf()).find("nameserver 10.96.0.54"), std::string::npos);
    EXPECT_TRUE(pingFrom(service_->network(), "10.96.0.1")) << fileText(serverLog_);
    manager->session()->stopTunnel();
    EXPECT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
}

// A SIGKILL leaves the server no chance to say goodbye, so over UDP the client notices by silence
// or a refused write, and over TCP by the kernel closing the connection. With SIGTERM and
// "--explicit-exit-notify" the server announces its end. The last argument names the tests, for
// example "UDPKilled".
INSTANTIATE_TEST_SUITE_P(
    Server, ServerRestartTest,
    ::testing::Values(RestartCase{"UDPKilled", "udp4", SIGKILL, {}, {CorvaneOpenVPNError::timeout, CorvaneOpenVPNError::linkError}},
                      RestartCase{"UDPRestartNotice", "udp4", SIGTERM, {"--explicit-exit-notify", "1"},
                                  {CorvaneOpenVPNError::serverShutdown}},
                      RestartCase{"TCPKilled", "tcp-server", SIGKILL, {}, {CorvaneOpenVPNError::linkError}}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// A default route for IPv6 requested by the profile, and a server that pushes
// IPv4 only: the provider applies nothing and stops the session; the start
// fails with gatewayUnattainable, while the published last error reads
// linkError (the mapping knows no such code).
TEST_F(ProviderAgainstServerTest, UnattainableGatewayFailsTheStartAndAppliesNothing) {
    startServer("udp4", 1194);
    const std::string originalResolv = fileText(service_->resolvConf());
    const auto configuration = providerConfiguration({Endpoint(nodeAddress, EndpointProtocol(SocketType::udp4, 1194))},
                                                     std::vector<OpenVPN::RoutingPolicy>{OpenVPN::RoutingPolicy::IPv6});
    auto manager = save(configuration, {{"testReconnectionDelay", 200}});
    manager->session()->startTunnel({});
    // "disconnected" alone also holds before the start takes effect, so the service's report of
    // the failed start is required too.
    ASSERT_TRUE(waitFor([&] { return manager->connection().status() == NEVPNStatus::disconnected &&
                                     service_->log().find("failed to start") != std::string::npos; },
                        std::chrono::seconds(30)))
        << service_->log() << providerLog(configuration);
    std::promise<std::optional<orvinta::platform::PlatformError>> last;
    auto lastAnswer = last.get_future();
    manager->session()->fetchLastDisconnectError([&last](const auto& error) { last.set_value(error); });
    const auto error = awaitAnswer(lastAnswer);
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("gatewayUnattainable"), std::string::npos) << error->what();
    EXPECT_EQ(configuration.lastError(), CorvaneOpenVPNError::linkError);
    const std::string log = providerLog(configuration);
    // The session itself came up; the failure lies in the step after it, so the interface line
    // must be missing while this one is present.
    EXPECT_NE(log.find("Session did start"), std::string::npos) << log;
    EXPECT_EQ(log.find("Tunnel interface is now UP"), std::string::npos) << log;
    EXPECT_EQ(log.find("Tunnel is about to reconnect..."), std::string::npos) << log;
    EXPECT_TRUE(tunnelDevice().empty());
    EXPECT_EQ(fileText(service_->resolvConf()), originalResolv);
    EXPECT_EQ(service_->network().ipOutput({"-4", "route", "show", "table", "all"}).find("10.97.0.0"), std::string::npos);
}

// A stop while the session still waits for a server that takes the
// datagrams and never answers: the start gets no answer, the stop ends the
// tunnel as requested, without an error anywhere.
TEST_F(ProviderAgainstServerTest, StopWhileNegotiatingEndsWithoutAnError) {
    // Bound but never read: the kernel queues the datagrams and sends no "port unreachable", so
    // the client meets silence and not a refusal. The socket must live until the end of the test
    // to keep it that way.
    orvinta::lab::Fd silent = node_->run([] {
        orvinta::lab::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(1196);
        ::inet_pton(AF_INET, nodeAddress, &at.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("bind");
        return fd;
    });
    const auto configuration = providerConfiguration({Endpoint(nodeAddress, EndpointProtocol(SocketType::udp4, 1196))});
    // The poll timeout is far larger than in the test of dead remotes, so the stop arrives while
    // the first negotiation is still waiting.
    auto manager = save(configuration, {{"testReconnectionDelay", 200}, {"testServerPollTimeout", 20000}});
    manager->session()->startTunnel({});
    ASSERT_TRUE(waitFor([&] { return providerLog(configuration).find("Will connect to") != std::string::npos; },
                        std::chrono::seconds(20)))
        << service_->log();
    // The hard resets arrive and go unanswered.
    ASSERT_TRUE(waitFor([&] {
        // A poll with no wait looks at the queue without taking the datagram out, so the check can
        // be repeated.
        pollfd readable{silent.get(), POLLIN, 0};
        return ::poll(&readable, 1, 0) > 0;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(manager->connection().status(), NEVPNStatus::connecting);

    manager->session()->stopTunnel();
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected, std::chrono::seconds(10))) << providerLog(configuration);
    EXPECT_TRUE(waitFor([&] { return !service_->providerPid(); }, std::chrono::seconds(10)));
    std::promise<std::optional<orvinta::platform::PlatformError>> last;
    auto lastAnswer = last.get_future();
    manager->session()->fetchLastDisconnectError([&last](const auto& error) { last.set_value(error); });
    const auto error = awaitAnswer(lastAnswer);
    EXPECT_FALSE(error) << error->what();
    EXPECT_FALSE(configuration.lastError());
    const std::string log = providerLog(configuration);
    EXPECT_NE(log.find("Stopping tunnel..."), std::string::npos) << log;
    EXPECT_NE(log.find("Tunnel did stop on request"), std::string::npos) << log;
    EXPECT_EQ(log.find("Session did start"), std::string::npos) << log;
    // The provider's forced way out must not have been needed: the stop finished by the normal
    // path.
    EXPECT_EQ(log.find("forcing stop"), std::string::npos) << log;
    EXPECT_TRUE(tunnelDevice().empty());
}

// A start whose password reference resolves to nothing fails before any
// network activity, with the credentials error, and leaves no tunnel.
TEST_F(ProviderAgainstServerTest, UnreadablePasswordFailsTheStart) {
    auto configuration = providerConfiguration({Endpoint(nodeAddress, EndpointProtocol(SocketType::udp4, 1194))});
    // Built by hand because save() would store a working password. No server is started either, as
    // the start has to fail before one is needed.
    NetworkExtensionExtra extra;
    orvinta::platform::KeychainQuery missing;
    missing.service = "nothing";
    missing.account = "nobody";
    // The reference itself is valid, but it names an entry that this test never stores, so the
    // lookup fails when the provider starts.
    extra.passwordReference = orvinta::platform::Keychain::persistentReference(missing);
    auto protocol = configuration.asTunnelProtocol(providerBundle, extra);
    (*protocol.providerConfiguration)["testGroupDirectory"] = groupDir_.string();
    auto manager = NETunnelProviderManager::create();
    manager->setProtocolConfiguration(protocol);
    manager->setLocalizedDescription(std::string("OpenVPN test"));
    manager->setEnabled(true);
    std::promise<std::optional<orvinta::platform::PlatformError>> saved;
    auto answer = saved.get_future();
    manager->saveToPreferences([&saved](const auto& error) { saved.set_value(error); });
    // Saving succeeds with the dangling reference; the problem appears at the start.
    ASSERT_FALSE(awaitAnswer(answer));
    manager->session()->startTunnel({});
    ASSERT_TRUE(waitFor([&] { return manager->connection().status() == NEVPNStatus::disconnected &&
                                     service_->log().find("failed to start") != std::string::npos; },
                        std::chrono::seconds(20)))
        << service_->log();
    std::promise<std::optional<orvinta::platform::PlatformError>> last;
    auto lastAnswer = last.get_future();
    manager->session()->fetchLastDisconnectError([&last](const auto& error) { last.set_value(error); });
    const auto error = awaitAnswer(lastAnswer);
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("credentials"), std::string::npos) << error->what();
    EXPECT_TRUE(tunnelDevice().empty());
}

}  // namespace
