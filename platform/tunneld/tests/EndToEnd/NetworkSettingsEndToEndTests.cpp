// The provider's network settings as the kernel of the service's namespace
// shows them, from start to stop, crash and a killed service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "OrvintaCoding/Base64.hpp"
#include "Packets.hpp"
#include "packet/Checksum.hpp"
#include "support/ServiceHarness.hpp"
#include "support/SystemBus.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::testing::kEchoProvider;
using orvinta::tunneld::testing::kScriptedProvider;
using orvinta::tunneld::testing::ServiceClient;
using orvinta::tunneld::testing::ServiceUnderTest;
using orvinta::tunneld::testing::providerConfiguration;

constexpr const char* endToEndSettings = R"({
  "tunnelRemoteAddress": "203.0.113.9",
  "ipv4Settings": {"addresses": ["10.77.0.2"], "subnetMasks": ["255.255.255.0"],
                   "includedRoutes": [{"destinationAddress": "198.51.100.0", "destinationSubnetMask": "255.255.255.0"}],
                   "excludedRoutes": [{"destinationAddress": "198.51.100.128", "destinationSubnetMask": "255.255.255.128"}]},
  "ipv6Settings": {"addresses": ["fd77::2"], "networkPrefixLengths": [64],
                   "includedRoutes": [{"destinationAddress": "2001:db8:77::", "destinationNetworkPrefixLength": 48}]},
  "dnsSettings": {"servers": ["10.77.0.53"], "searchDomains": ["tunnel.example"]},
  "mtu": 1380
})";

// A file that cannot be opened reads as an empty string, so a missing resolv.conf and an empty one
// compare equal.
std::string endToEndRead(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Gives a test its own service, a subscribed client and the text of resolv.conf from before the
// service ran. The usual path is startWithSettings, then expectApplied, then some end of the
// tunnel, then expectGone. The numeric statuses in the tests are 1 disconnected, 3 connected, 4
// reasserting and 5 on the way down.
class NetworkSettingsEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = ServiceUnderTest::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        service = std::make_unique<ServiceUnderTest>();
        // Read before the service starts, so that it is a baseline the service has not touched;
        // expectGone and expectFlowing compare with it. prepareService follows, as the last chance
        // to change how the service will run.
        originalResolvConf = endToEndRead(service->resolvConf());
        prepareService();
        service->start(serviceEnvironment());
        connectClient();
    }

    // SetUp calls these two hooks on the finished object, so a derived fixture's override runs:
    // ResolvedEndToEndTest adds the bus address here, and UnprivilegedProviderTest switches the
    // provider's user in prepareService.
    virtual std::vector<std::string> serviceEnvironment() { return {}; }
    virtual void prepareService() {}

    // Tests call this again after they restart the service, because the old connection and its
    // subscription belonged to the process that is gone.
    void connectClient() {
        client = service->connect();
        ASSERT_EQ(client->request({{"op", "subscribe"}})["ok"], true);
    }

    // Each flag is written into protocolConfiguration and replaces a default of the same name:
    // {"includeAllNetworks": true} sets that one key and leaves the others. The wait for status 1
    // makes sure that the saved configuration is known as disconnected before a test starts it.
    std::string save(json protocolFlags = json::object(), const std::string& bundle = kEchoProvider) {
        json configuration = providerConfiguration("settings", true, bundle);
        for (const auto& [key, value] : protocolFlags.items()) configuration["protocolConfiguration"][key] = value;
        const std::string identifier = client->request({{"op", "save"}, {"configuration", configuration}})["configuration"]["identifier"];
        client->waitStatus(identifier, 1);
        return identifier;
    }

    // Starts a provider that asks for the settings before it reports its
    // start, so that they hold once the tunnel is connected.
    std::string startWithSettings(const std::string& bundle = kEchoProvider, const std::string& settings = endToEndSettings,
                                  json protocolFlags = json::object()) {
        const std::string identifier = save(std::move(protocolFlags), bundle);
        // The settings travel as JSON text inside a string option, so the provider receives them
        // exactly as the test wrote them.
        const json options = {{"settings", {{"text", settings}}}};
        EXPECT_EQ(client->request({{"op", "start"}, {"identifier", identifier}, {"options", options}})["ok"], true);
        client->waitStatus(identifier, 3);
        // Kept for the checks that follow, which need the name after the device has gone; a later
        // start overwrites it.
        tun = tunnelDevice();
        return identifier;
    }

    // The name of the one TUN device in the service's namespace.
    std::string tunnelDevice() {
        // Found by kind and not by a fixed name. The -d flag is what makes ip print linkinfo,
        // where info_kind tells a TUN from other links.
        std::vector<std::string> names;
        for (const auto& link : ipJSON({"-d", "link", "show"})) {
            if (link.contains("linkinfo") && link["linkinfo"].value("info_kind", "") == "tun") names.push_back(link.value("ifname", ""));
        }
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. With no device the name comes back empty; with several, the first is
        // used and the test has already failed.
        EXPECT_EQ(names.size(), 1u) << "TUN devices: " << json(names);
        return names.empty() ? std::string() : names.front();
    }

    // Sends a message to the provider and waits for its answer, with base64 around both
    // directions. A reply without data and one that does not decode both give an empty string, so
    // a test that expects text fails on either.
    std::string text(const std::string& identifier, const std::string& message) {
        const json reply = client->request({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(message)}});
        const auto data = orvinta::base64::decode(reply.value("data", ""));
        return data ? std::string(data->begin(), data->end()) : std::string();
    }

    json ipJSON(std::vector<std::string> arguments) { return json::parse(service->network().ipJSON(std::move(arguments))); }

    // Picks the service's rules out of the kernel's own. The table number alone is not enough: the
    // rule for marked traffic points to table main, so it is recognised by its priority, 10520.
    json rules(const char* family) {
        json ours = json::array();
        for (const auto& rule : ipJSON({family, "rule", "show"})) {
            if (rule.value("table", "") == "20522" || rule.value("priority", 0) == 10520) ours.push_back(rule);
        }
        return ours;
    }

    // The routes of the tunnel's table; none when the kernel has no such table.
    json tableRoutes(const char* family) {
        // Runs ip directly because the exit status is needed: a failed listing becomes an empty
        // array, which lets the same comparison serve for a table that is empty and one that does
        // not exist.
        const auto shown = orvinta::lab::runCommand({"ip", "-n", service->network().name(), "-j", family, "route", "show", "table", "20522"});
        if (shown.status != 0) return json::array();
        return json::parse(shown.output);
    }

    // Every trace of the settings, for the before/after comparisons.
    std::string traces() {
        // One string makes the before and after comparison a single check, covering both address
        // families and resolv.conf.
        std::string all = rules("-4").dump() + rules("-6").dump() + tableRoutes("-4").dump() + tableRoutes("-6").dump();
        return all + endToEndRead(service->resolvConf());
    }

    // Checks that the kernel and resolv.conf show endToEndSettings. It looks at the device named
    // in tun, so startWithSettings has to come first.
    void expectApplied() {
        const json addresses = ipJSON({"addr", "show", "dev", tun});
        ASSERT_EQ(addresses.size(), 1u);
        EXPECT_EQ(addresses[0]["mtu"], 1380);
        std::set<std::string> local;
        for (const auto& info : addresses[0]["addr_info"]) local.insert(info.value("local", "") + "/" + std::to_string(info.value("prefixlen", 0)));
        EXPECT_TRUE(local.count("10.77.0.2/24")) << addresses;
        EXPECT_TRUE(local.count("fd77::2/64")) << addresses;

        std::set<std::string> routes;
        for (const auto& route : tableRoutes("-4")) routes.insert(route.value("type", "unicast") + " " + route.value("dst", "") + " " + route.value("dev", ""));
        for (const auto& route : tableRoutes("-6")) routes.insert(route.value("type", "unicast") + " " + route.value("dst", "") + " " + route.value("dev", ""));
        EXPECT_TRUE(routes.count("unicast 198.51.100.0/24 " + tun)) << tableRoutes("-4");
        EXPECT_TRUE(routes.count("throw 198.51.100.128/25 ")) << tableRoutes("-4");
        EXPECT_TRUE(routes.count("unicast 2001:db8:77::/48 " + tun)) << tableRoutes("-6");

        for (const char* family : {"-4", "-6"}) {
            bool tunnelRule = false, markedRule = false;
            for (const auto& rule : rules(family)) {
                // The two rules work as a pair: packets without the mark 0x4f52 look in the
                // tunnel's table, and packets with it go by main. Without the second check a
                // marked socket could still be caught by the tunnel's routes unnoticed.
                if (rule.value("table", "") == "20522" && rule.contains("not") && rule.value("fwmark", "") == "0x4f52") tunnelRule = true;
                if (rule.value("table", "") == "main" && rule.value("fwmark", "") == "0x4f52") markedRule = true;
            }
            EXPECT_TRUE(tunnelRule) << family << " " << rules(family);
            EXPECT_TRUE(markedRule) << family << " " << rules(family);
        }
        const std::string resolv = endToEndRead(service->resolvConf());
        EXPECT_NE(resolv.find("nameserver 10.77.0.53"), std::string::npos) << resolv;
        EXPECT_NE(resolv.find("tunnel.example"), std::string::npos) << resolv;
    }

    // The counterpart of expectApplied for a tunnel that has ended: no rules, no table, the old
    // resolv.conf and no device. The last check relies on ip failing for an unknown device, so tun
    // must still hold the name from the last start.
    void expectGone() {
        EXPECT_EQ(rules("-4"), json::array());
        EXPECT_EQ(rules("-6"), json::array());
        EXPECT_EQ(tableRoutes("-4"), json::array());
        EXPECT_EQ(tableRoutes("-6"), json::array());
        EXPECT_EQ(endToEndRead(service->resolvConf()), originalResolvConf);
        EXPECT_NE(orvinta::lab::runCommand({"ip", "-n", service->network().name(), "link", "show", "dev", tun}).status, 0)
            << "the TUN is still there";
    }

    std::unique_ptr<ServiceUnderTest> service;
    std::unique_ptr<ServiceClient> client;
    std::string originalResolvConf;
    std::string tun;
};

TEST_F(NetworkSettingsEndToEndTest, SettingsShowInTheKernelAndGoAtStop) {
    const std::string before = traces();
    const std::string identifier = startWithSettings();
    // An answered message shows that the provider itself is running, before the kernel's state is
    // examined.
    EXPECT_EQ(text(identifier, "ping"), "pong");
    expectApplied();
    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, 1);
    expectGone();
    EXPECT_EQ(traces(), before);
}

// A crash has to clean up as fully as a stop, with error code 3 left in the status event.
TEST_F(NetworkSettingsEndToEndTest, SettingsGoWhenTheProviderCrashes) {
    const std::string identifier = startWithSettings();
    expectApplied();
    // Sent without waiting for a reply, as the provider dies on this message; the status event
    // tells when the run is over.
    client->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("crash"))}});
    const json down = client->waitStatus(identifier, 1);
    EXPECT_EQ(down["lastDisconnectError"]["code"], 3) << down;
    expectGone();
}

TEST_F(NetworkSettingsEndToEndTest, SettingsGoWhenTheProviderIsKilled) {
    const std::string identifier = startWithSettings();
    expectApplied();
    const auto provider = service->providerPid();
    ASSERT_TRUE(provider);
    // SIGKILL cannot be caught, so the provider has no chance to clean up, and what expectGone
    // finds removed was removed without its help.
    ASSERT_EQ(::kill(*provider, SIGKILL), 0);
    const json down = client->waitStatus(identifier, 1);
    EXPECT_EQ(down["lastDisconnectError"]["code"], 3) << down;
    expectGone();
}

// DNS over HTTPS has no resolver here that takes its URL: the servers serve
// as plain DNS, and what was not applied is logged, answered to the provider
// and shown in the status while the tunnel runs.
TEST_F(NetworkSettingsEndToEndTest, EncryptedDNSTheResolverCannotTakeIsReported) {
    json settings = json::parse(endToEndSettings);
    settings["dnsSettings"]["dnsProtocol"] = "https";
    settings["dnsSettings"]["serverURL"] = "https://dns.tunnel.example/dns-query";
    // The scripted provider is used because it takes a "settings:" message later on, which lets
    // the test change the settings while the tunnel runs.
    const std::string identifier = startWithSettings(kScriptedProvider, settings.dump());
    const std::string note = "DNS over HTTPS (https://dns.tunnel.example/dns-query)";
    const json status = client->request({{"op", "status"}, {"identifier", identifier}});
    ASSERT_TRUE(status.contains("settingsNotApplied")) << status;
    ASSERT_EQ(status["settingsNotApplied"].size(), 1u) << status;
    EXPECT_NE(status["settingsNotApplied"][0].get<std::string>().find(note), std::string::npos) << status;
    EXPECT_NE(endToEndRead(service->resolvConf()).find("nameserver 10.77.0.53"), std::string::npos);
    EXPECT_NE(service->log().find(note), std::string::npos) << service->log();

    // The provider's own request gets the same answer; plain DNS gets none.
    const std::string answer = text(identifier, "settings:" + settings.dump());
    // rfind with position 0 tests for a prefix: the answer has to begin with "applied", as the
    // servers do work as plain DNS, and name what was left out on its second line.
    EXPECT_EQ(answer.rfind("applied\nnot applied: ", 0), 0u) << answer;
    EXPECT_NE(answer.find(note), std::string::npos) << answer;
    EXPECT_EQ(text(identifier, std::string("settings:") + endToEndSettings), "applied");
    // The tunnel stays connected, so waiting for status 3 alone could match an event from before
    // the change; the event must also lack settingsNotApplied.
    const json pushed = client->waitEvent([&](const json& event) {
        return event.value("event", "") == "status" && event.value("configuration", "") == identifier &&
               event.value("status", 0) == 3 && !event.contains("settingsNotApplied");
    });
    EXPECT_FALSE(pushed.empty());
    EXPECT_FALSE(client->request({{"op", "status"}, {"identifier", identifier}}).contains("settingsNotApplied"));

    // Brings the note back before the stop, so that its absence from the final status shows that
    // it ended with the run.
    text(identifier, "settings:" + settings.dump());
    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    const json down = client->waitStatus(identifier, 1);
    EXPECT_FALSE(down.contains("settingsNotApplied")) << down;
}

TEST_F(NetworkSettingsEndToEndTest, ARestartedServiceRemovesWhatAKilledOneLeft) {
    const std::string identifier = startWithSettings();
    expectApplied();
    service->kill();
    // The provider died with the service; its settings stayed behind.
    EXPECT_FALSE(rules("-4").empty());
    EXPECT_NE(endToEndRead(service->resolvConf()), originalResolvConf);
    service->start();
    connectClient();
    // Nothing is waited for between the new connection and this check, so the leftovers must be
    // gone by the time the service has answered the subscription. tun still names the killed run's
    // device here, as the next start comes later.
    expectGone();
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}})["status"], 1);
    // And it runs the next tunnel as before.
    startWithSettings();
    expectApplied();
}

// The scripted provider sends settings that a real provider's coder would
// not let out.
TEST_F(NetworkSettingsEndToEndTest, BadSettingsAreRefusedToTheProvider) {
    const std::string identifier = startWithSettings(kScriptedProvider);
    // The provider's own log shows the order: it started, then its settings were applied without
    // an error.
    EXPECT_EQ(text(identifier, "log"), "start\nsettingsApplied:ok\n");
    // 300 does not fit an octet, so the JSON is well formed but the address is not. The answer
    // must be neither "applied" nor empty: the provider is to be told why. The next message fails
    // earlier, with a number where an object belongs.
    const std::string refused = text(identifier, R"(settings:{"tunnelRemoteAddress":"x","ipv4Settings":{"addresses":["10.0.0.300"],"subnetMasks":["255.255.255.0"]}})");
    EXPECT_NE(refused, "applied");
    EXPECT_FALSE(refused.empty());
    const std::string malformed = text(identifier, R"(settings:{"ipv4Settings":7})");
    EXPECT_NE(malformed, "applied");
    // The earlier settings hold, and the run goes on.
    expectApplied();
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}})["status"], 3);
    // Cleared settings take everything away while the run goes on.
    EXPECT_EQ(text(identifier, "settings:null"), "applied");
    // null withdraws the settings without a stop: the table is empty and resolv.conf is back as it
    // was.
    EXPECT_EQ(tableRoutes("-4"), json::array());
    EXPECT_EQ(endToEndRead(service->resolvConf()), originalResolvConf);
}

// One ICMP or ICMPv6 echo from the service's namespace: whether the reply
// with the same payload came back from that address (guarded wait).
bool endToEndPing(orvinta::lab::Namespace& ns, int family, const std::string& address, const std::string& payload) {
    return ns.run([&] {
        // A raw socket bound to the ICMP protocol lets the test build the echo itself. It is
        // created inside ns.run, which ties it to the service's namespace and therefore to the
        // rules and routes under test.
        orvinta::lab::Fd fd(::socket(family, SOCK_RAW | SOCK_CLOEXEC, family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6)));
        if (!fd) throw std::runtime_error("raw socket");
        namespace packets = orvinta::testing::packets;
        // The kernel fills in an ICMPv6 checksum, not an ICMP one.
        auto request = packets::echoRequestBody(family == AF_INET6, 0x4f, 1, payload);
        // The checksum belongs at byte offset 2 of the ICMP message and is computed over the
        // message as built so far, so this has to be the last change to it.
        if (family == AF_INET) packets::put16(request, 2, orvinta::packet::checksum(request));
        sockaddr_storage target{};
        socklen_t targetLength = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
            v4->sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
            targetLength = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
            v6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
            targetLength = sizeof(sockaddr_in6);
        }
        // A failed send is an ordinary "no answer", for instance when no route leads to the
        // target, and not an error of the test.
        if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&target), targetLength) < 0) return false;
        // A raw socket also receives ICMP messages that have nothing to do with this request, so
        // the loop reads on until the right reply comes. The limit of ten seconds holds for each
        // wait, not for the whole loop, so it starts again after an unrelated message.
        for (;;) {
            pollfd waiting{fd.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 10'000) <= 0) return false;
            unsigned char reply[2048];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) return false;
            // A raw IPv4 socket reads the IP header too; the ICMPv6 one only the message.
            const packets::Bytes received(reply, reply + n);
            // The ICMPv6 message arrives without its IP header, so it is wrapped in a made-up one
            // (58 is ICMPv6) and the same parser can serve both families. The sender is taken from
            // recvfrom, so the made-up addresses do not reach the comparison below.
            const auto echo = family == AF_INET ? packets::echoIn(received) : packets::echoIn(packets::ipv6Packet("::", "::", 58, received));
            if (!echo || !echo->reply) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
            } else {
                ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
            }
            // Address and payload both have to match, so a late reply to another ping does not
            // count; a mismatch leads to another wait.
            if (text == address && echo->data == payload) return true;
        }
    });
}

TEST_F(NetworkSettingsEndToEndTest, APingRoutedIntoTheTunnelIsAnsweredByTheProvider) {
    const std::string identifier = startWithSettings();
    EXPECT_TRUE(endToEndPing(service->network(), AF_INET, "198.51.100.7", "through the tunnel"));
    EXPECT_TRUE(endToEndPing(service->network(), AF_INET6, "2001:db8:77::7", "through the tunnel, v6"));
    // After the stop the route into the tunnel is gone and nothing answers.
    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, 1);
    EXPECT_FALSE(endToEndPing(service->network(), AF_INET, "198.51.100.7", "after the stop"));
}

// A peer namespace behind a veth link, the service's namespace routing to it
// by default, for what reaches it and what does not.
class TunnelTrafficTest : public NetworkSettingsEndToEndTest {
protected:
    void SetUp() override {
        NetworkSettingsEndToEndTest::SetUp();
        // GTEST_SKIP in the base's SetUp returns from that function alone, so without this check
        // the lines below would use a service that was not created.
        if (IsSkipped()) return;
        orvinta::lab::connect({&service->network(), "up0", "10.88.0.1/24", ""}, {&peer, "peer0", "10.88.0.2/24", ""});
        // Gives main a route for everything through the peer. A packet that gets around the tunnel
        // then has somewhere to go, and a failed send can be put down to the service's rules and
        // not to a missing route.
        service->network().ip({"route", "add", "default", "via", "10.88.0.2"});
        // A socket stays in the network namespace it was created in, so peerReceived can read from
        // this one without entering the peer's namespace again.
        peerSocket = peer.run([] {
            orvinta::lab::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(4999);
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
            return fd;
        });
    }

    // Sends a datagram from the service's namespace to the peer: 0, or the
    // errno of the send.
    int sendToPeer(std::optional<std::uint32_t> mark, const std::string& payload) {
        // The mark is set before the send because the kernel uses it when it chooses the route. A
        // send that meets a blackhole route fails with EINVAL, which is how the tests tell a
        // blocked datagram from one that left.
        return service->network().run([&] {
            orvinta::lab::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (mark) ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &*mark, sizeof *mark);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(4999);
            ::inet_pton(AF_INET, "10.88.0.2", &address.sin_addr);
            const ssize_t sent = ::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
            return sent < 0 ? errno : 0;
        });
    }

    // The next datagram the peer got (guarded, never a measure).
    std::string peerReceived() {
        // Gives an empty string if nothing comes within ten seconds. Datagrams are read in the
        // order they arrived, one per call, so one that leaked earlier would be returned in place
        // of the one a test expects.
        pollfd waiting{peerSocket.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 10'000) <= 0) return {};
        char buffer[256];
        const ssize_t n = ::recv(peerSocket.get(), buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    // An unmarked datagram from the service's namespace to any address: 0,
    // or the errno of the send.
    int sendUnmarked(const std::string& to, const std::string& payload) {
        // Like sendToPeer without a mark, but to an address of the test's choice, so that it can
        // aim at the tunnel's own routes.
        return service->network().run([&] {
            orvinta::lab::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(4999);
            ::inet_pton(AF_INET, to.c_str(), &address.sin_addr);
            const ssize_t sent = ::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
            return sent < 0 ? errno : 0;
        });
    }

    // Asks the kernel which device it would use for the peer, without sending a packet. With a
    // mark the lookup follows the rule for marked traffic.
    std::string routeDevice(std::optional<std::uint32_t> mark) {
        std::vector<std::string> arguments = {"route", "get", "10.88.0.2"};
        if (mark) arguments.insert(arguments.end(), {"mark", std::to_string(*mark)});
        const json route = ipJSON(arguments);
        return route.empty() ? std::string() : route[0].value("dev", "");
    }

    orvinta::lab::Namespace peer;
    orvinta::lab::Fd peerSocket;
};

TEST_F(TunnelTrafficTest, MarkedSocketsReachThePeerWhileTheRestGoesIntoTheTunnel) {
    json configuration = json::parse(endToEndSettings);
    configuration["ipv4Settings"]["includedRoutes"] = json::array({{{"destinationAddress", "0.0.0.0"}, {"destinationSubnetMask", "0.0.0.0"}}});
    const std::string identifier = startWithSettings(kEchoProvider, configuration.dump());

    EXPECT_EQ(routeDevice(std::nullopt), tun);
    EXPECT_EQ(routeDevice(0x4f52), "up0");
    EXPECT_EQ(sendToPeer(0x4f52, "marked"), 0);
    EXPECT_EQ(peerReceived(), "marked");
    // The provider's own session carries the mark.
    EXPECT_EQ(text(identifier, "udp 10.88.0.2 4999 from the provider"), "sent");
    EXPECT_EQ(peerReceived(), "from the provider");
}

TEST_F(TunnelTrafficTest, WithIncludeAllNetworksNothingLeavesWhileReasserting) {
    const std::string identifier = startWithSettings(kEchoProvider, endToEndSettings, {{"includeAllNetworks", true}});
    // Connected: the tunnel's routes go into the TUN; the peer's address is
    // none of them, and with all networks included it does not go by main.
    EXPECT_EQ(sendUnmarked("198.51.100.7", "into the tunnel"), 0);
    EXPECT_EQ(sendToPeer(std::nullopt, "outside the tunnel's routes"), EINVAL);

    // Reasserting until the provider is told otherwise (the hour only keeps
    // its own timer out of the test).
    EXPECT_EQ(text(identifier, "reassert:3600000"), "reasserting");
    client->waitStatus(identifier, 4);
    EXPECT_EQ(sendToPeer(std::nullopt, "leaked"), EINVAL) << "an unmarked send must hit the blackhole";
    // The provider's own marked sockets still get out.
    EXPECT_EQ(sendToPeer(0x4f52, "marked while reasserting"), 0);
    EXPECT_EQ(peerReceived(), "marked while reasserting");
    EXPECT_EQ(text(identifier, "udp 10.88.0.2 4999 the provider while reasserting"), "sent");
    EXPECT_EQ(peerReceived(), "the provider while reasserting");

    EXPECT_EQ(text(identifier, "reassert:off"), "settled");
    // Status 3 again: the tunnel's routes must carry traffic as before, while the peer stays out
    // of reach for unmarked sockets.
    client->waitStatus(identifier, 3);
    EXPECT_EQ(sendUnmarked("198.51.100.7", "after"), 0);
    EXPECT_EQ(sendToPeer(std::nullopt, "after, outside the tunnel's routes"), EINVAL);
}

}  // namespace

namespace {

TEST_F(TunnelTrafficTest, ExcludeLocalNetworksKeepsTheLocalSubnetOutOfTheTunnel) {
    json configuration = json::parse(endToEndSettings);
    configuration["ipv4Settings"]["includedRoutes"] = json::array({{{"destinationAddress", "0.0.0.0"}, {"destinationSubnetMask", "0.0.0.0"}}});
    // Combines a default route into the tunnel with includeAllNetworks, the strictest case, so
    // that the exception for the local subnet has both of them to overcome.
    startWithSettings(kEchoProvider, configuration.dump(), {{"includeAllNetworks", true}, {"excludeLocalNetworks", true}});

    // The peer sits on the subnet of up0: it is reached directly, unmarked.
    EXPECT_EQ(routeDevice(std::nullopt), "up0");
    EXPECT_EQ(sendToPeer(std::nullopt, "on the local network"), 0);
    EXPECT_EQ(peerReceived(), "on the local network");
    // Beyond the local subnet everything goes into the tunnel.
    const json beyond = ipJSON({"route", "get", "192.0.2.80"});
    ASSERT_FALSE(beyond.empty());
    EXPECT_EQ(beyond[0].value("dev", ""), tun);
}

}  // namespace

namespace {

using orvinta::tunneld::testing::PrivateSystemBus;
using orvinta::tunneld::testing::StandInResolved;

// With resolved in the service's namespace (the stand-in on a test bus) the
// tunnel's DNS goes to the TUN's link there, and resolv.conf stays as it is.
class ResolvedEndToEndTest : public NetworkSettingsEndToEndTest {
protected:
    void SetUp() override {
        if (const auto reason = PrivateSystemBus::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        bus = std::make_unique<PrivateSystemBus>();
        NetworkSettingsEndToEndTest::SetUp();
        if (IsSkipped()) return;
        resolved = std::make_unique<StandInResolved>(*bus, service->network());
    }

    // The address is the bus's own, so the service talks to the test's bus and not to the
    // machine's. A restart has to pass it again.
    std::vector<std::string> serviceEnvironment() override { return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()}; }

    std::unique_ptr<PrivateSystemBus> bus;
    std::unique_ptr<StandInResolved> resolved;
};

TEST_F(ResolvedEndToEndTest, TheTunnelsDNSGoesToItsLinkAndIsRevertedAtStopAndAfterAKilledService) {
    const std::string identifier = startWithSettings();
    // Read while the TUN exists, since the calls are recorded by interface index and the index
    // cannot be looked up after the stop.
    const std::string link = std::to_string(service->network().interfaceIndex(tun));
    EXPECT_EQ(resolved->calls(), (std::vector<std::string>{"SetLinkDNS " + link + " 10.77.0.53",
                                                           "SetLinkDomains " + link + " ~.:route tunnel.example:search",
                                                           "SetLinkDefaultRoute " + link + " yes"}));
    EXPECT_EQ(endToEndRead(service->resolvConf()), originalResolvConf);
    resolved->clear();
    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, 1);
    EXPECT_EQ(resolved->calls(), std::vector<std::string>{"RevertLink " + link});

    // A killed service leaves the link set; its next start reverts it.
    startWithSettings();
    const std::string second = std::to_string(service->network().interfaceIndex(tun));
    // Drops the calls of the start, so that the empty list after the kill shows that the dying
    // service sent nothing, and the revert after the restart stands alone.
    resolved->clear();
    service->kill();
    EXPECT_TRUE(resolved->calls().empty());
    service->start(serviceEnvironment());
    connectClient();
    EXPECT_EQ(resolved->calls(), std::vector<std::string>{"RevertLink " + second});
    EXPECT_EQ(endToEndRead(service->resolvConf()), originalResolvConf);
}

}  // namespace

namespace {

// Fail closed: a tunnel with all networks included that ends without the
// user's stop leaves the machine's traffic blocked until the user stops it or
// starts another.
class KillSwitchTest : public TunnelTrafficTest {
protected:
    // Fails closed by default through includeAllNetworks. Tests pass other flags to get the same
    // start without it, for comparison.
    std::string startFailClosed(const std::string& bundle, json protocolFlags = {{"includeAllNetworks", true}}) {
        return startWithSettings(bundle, endToEndSettings, std::move(protocolFlags));
    }

    // An unmarked datagram to the peer is dropped here: the marked one sent
    // after it is the first the peer gets on the same link.
    void expectBlocked(const std::string& what) {
        SCOPED_TRACE(what);
        // Tries both kinds of destination: the peer, which the tunnel's routes do not cover, and
        // an address inside them. A block that covered just one of the two would leave a way out.
        EXPECT_EQ(sendToPeer(std::nullopt, "leak: " + what), EINVAL);
        EXPECT_EQ(sendUnmarked("198.51.100.7", "leak into the tunnel's routes: " + what), EINVAL);
        // Shows that the link itself still works, so the refusals above come from the block. It
        // also serves as a marker: had the first datagram leaked, peerReceived would return it in
        // place of this one.
        ASSERT_EQ(sendToPeer(0x4f52, "marker: " + what), 0);
        EXPECT_EQ(peerReceived(), "marker: " + what);
        const std::string resolv = endToEndRead(service->resolvConf());
        // While blocked, resolv.conf names 100::1 and neither of the two servers below. The
        // newline in the pattern keeps a longer address such as 100::10 from matching.
        EXPECT_NE(resolv.find("nameserver 100::1\n"), std::string::npos) << resolv;
        EXPECT_EQ(resolv.find("nameserver 192.0.2.53"), std::string::npos) << resolv;
        EXPECT_EQ(resolv.find("nameserver 10.77.0.53"), std::string::npos) << resolv;
    }

    void expectFlowing(const std::string& what) {
        SCOPED_TRACE(what);
        // The peer's queue is read in order, so this also catches a datagram that slipped out
        // earlier: it would arrive here first and not match.
        EXPECT_EQ(sendToPeer(std::nullopt, "flows: " + what), 0);
        EXPECT_EQ(peerReceived(), "flows: " + what);
        EXPECT_EQ(endToEndRead(service->resolvConf()), originalResolvConf);
        EXPECT_EQ(rules("-4"), json::array());
        EXPECT_EQ(tableRoutes("-6"), json::array());
    }

    // The status event that reports the configuration disconnected.
    json waitDisconnected(const std::string& identifier) { return client->waitStatus(identifier, 1); }

    void userStop(const std::string& identifier) {
        ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
        // The configuration is disconnected before and after the stop, so status 1 alone does not
        // show the release; the event that counts is the one without blockingTraffic. Returning
        // before it would let expectFlowing run too early.
        const json released = client->waitEvent([&](const json& event) {
            return event.value("event", "") == "status" && event.value("configuration", "") == identifier &&
                   event.value("status", 0) == 1 && !event.contains("blockingTraffic");
        });
        EXPECT_FALSE(released.empty());
        EXPECT_FALSE(client->request({{"op", "status"}, {"identifier", identifier}}).contains("blockingTraffic"));
    }
};

TEST_F(KillSwitchTest, EveryEndButTheUsersStopKeepsTrafficBlocked) {
    // A case is a way for the tunnel to end without the user: which provider to run and how to
    // bring about the end once it is connected.
    struct Case {
        const char* what;
        const char* bundle;
        std::function<void(const std::string& identifier)> end;
    };
    const std::vector<Case> cases = {
        {"the provider is killed", kEchoProvider,
         [&](const std::string&) {
             const auto provider = service->providerPid();
             ASSERT_TRUE(provider);
             // A fatal assertion in a lambda returns from the lambda alone, so the loop goes on to
             // waitDisconnected even if the kill failed.
             ASSERT_EQ(::kill(*provider, SIGKILL), 0);
         }},
        {"the provider crashes", kEchoProvider,
         [&](const std::string& identifier) {
             client->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("crash"))}});
         }},
        {"a stop the user never asked for comes from the provider's side", kScriptedProvider,
         [&](const std::string& identifier) {
             client->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("cancel-plain"))}});
         }},
        {"the provider gives up and exits, as when the server stopped answering", kScriptedProvider,
         [&](const std::string& identifier) {
             client->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("exit"))}});
         }},
    };
    // The cases share one service, so each has to finish with the user's stop and flowing traffic;
    // otherwise the next would start from a block it did not cause.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string identifier = startFailClosed(c.bundle);
        c.end(identifier);
        const json down = waitDisconnected(identifier);
        EXPECT_EQ(down.value("blockingTraffic", false), true) << down;
        // Asks again in a separate request, so the block is shown to be part of the stored status
        // and not just of the event.
        EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}}).value("blockingTraffic", false), true);
        expectBlocked(c.what);
        userStop(identifier);
        expectFlowing(c.what);
    }
}

TEST_F(KillSwitchTest, AFailedStartKeepsTrafficBlocked) {
    // Saves and starts by hand, because startWithSettings waits for status 3, which this run does
    // not reach.
    const std::string identifier = save({{"includeAllNetworks", true}}, kScriptedProvider);
    // Both options together make the failure come late: the provider is given settings to ask for
    // and then told to refuse its start. Code 5 is the provider's own error, unlike the 3 of a
    // killed one.
    const json options = {{"settings", {{"text", endToEndSettings}}}, {"startError", {{"boolean", true}}}};
    EXPECT_EQ(client->request({{"op", "start"}, {"identifier", identifier}, {"options", options}})["ok"], true);
    const json down = waitDisconnected(identifier);
    EXPECT_EQ(down.value("blockingTraffic", false), true) << down;
    EXPECT_EQ(down["lastDisconnectError"]["code"], 5) << down;
    expectBlocked("failed start");
    userStop(identifier);
    expectFlowing("failed start");
}

TEST_F(KillSwitchTest, TheNextStartReplacesTheBlock) {
    const std::string blocked = startFailClosed(kEchoProvider);
    const auto provider = service->providerPid();
    ASSERT_TRUE(provider);
    ASSERT_EQ(::kill(*provider, SIGKILL), 0);
    EXPECT_EQ(waitDisconnected(blocked).value("blockingTraffic", false), true);
    expectBlocked("before the next start");

    // Another fail-closed tunnel takes the block over; once it runs, its
    // routes work and the rest stays blocked.
    const std::string next = startFailClosed(kEchoProvider);
    // The block belongs to one configuration at a time: once the next tunnel has taken over, the
    // first one's status no longer mentions it.
    EXPECT_FALSE(client->request({{"op", "status"}, {"identifier", blocked}}).contains("blockingTraffic"));
    // The same two destinations as in expectBlocked, now with different results: the tunnel's own
    // routes work again, and the peer outside them is still refused.
    EXPECT_EQ(sendUnmarked("198.51.100.7", "into the next tunnel"), 0);
    EXPECT_EQ(sendToPeer(std::nullopt, "outside the next tunnel"), EINVAL);
    EXPECT_NE(endToEndRead(service->resolvConf()).find("nameserver 10.77.0.53"), std::string::npos);
    // Its user's stop lets everything out, the user's own DNS back.
    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", next}})["ok"], true);
    waitDisconnected(next);
    expectFlowing("after the next tunnel's stop");

    // A tunnel that does not fail closed replaces a block too.
    const std::string again = startFailClosed(kEchoProvider);
    ASSERT_EQ(::kill(*service->providerPid(), SIGKILL), 0);
    EXPECT_EQ(waitDisconnected(again).value("blockingTraffic", false), true);
    // Passing an empty object leaves includeAllNetworks out, so this start has to lift the block
    // without putting another in its place; the peer is then reachable beside the tunnel.
    const std::string open = startFailClosed(kEchoProvider, json::object());
    EXPECT_FALSE(client->request({{"op", "status"}, {"identifier", again}}).contains("blockingTraffic"));
    EXPECT_EQ(sendToPeer(std::nullopt, "beside the open tunnel"), 0);
    EXPECT_EQ(peerReceived(), "beside the open tunnel");
    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", open}})["ok"], true);
    waitDisconnected(open);
    expectFlowing("after the open tunnel's stop");
}

TEST_F(KillSwitchTest, WithoutIncludeAllNetworksAnEndBlocksNothing) {
    // enforceRoutes is included to show that it does not bring a block with it.
    for (const json& flags : {json::object(), json{{"enforceRoutes", true}}}) {
        SCOPED_TRACE(flags.dump());
        const std::string identifier = startFailClosed(kEchoProvider, flags);
        ASSERT_EQ(::kill(*service->providerPid(), SIGKILL), 0);
        const json down = waitDisconnected(identifier);
        EXPECT_FALSE(down.contains("blockingTraffic")) << down;
        expectFlowing("after the provider was killed");
    }
}

TEST_F(KillSwitchTest, AKilledServiceLeavesTrafficBlockedAndItsRestartKeepsIt) {
    const std::string identifier = startFailClosed(kEchoProvider);
    service->kill();
    // The provider dies with the service and the TUN with both (guarded
    // wait): the blackhole under the TUN's routes holds.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until ip reports the device as unknown. The checks after it are about the time without
    // a TUN; made sooner, a send to the tunnel's routes could still succeed into the old device.
    // The assertion bounds the wait at 30 seconds.
    while (orvinta::lab::runCommand({"ip", "-n", service->network().name(), "link", "show", "dev", tun}).status == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the TUN outlived the service";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sendToPeer(std::nullopt, "leak with no service"), EINVAL);
    // The kernel drops a device's routes along with the device, so this address is no longer
    // covered by the TUN and falls through to the blackhole.
    EXPECT_EQ(sendUnmarked("198.51.100.7", "leak with no service"), EINVAL);
    ASSERT_EQ(sendToPeer(0x4f52, "marker with no service"), 0);
    EXPECT_EQ(peerReceived(), "marker with no service");

    service->start();
    connectClient();
    // The new service has to know from what the old one left behind that this configuration holds
    // the block; the client tells it nothing but the identifier.
    const json status = client->request({{"op", "status"}, {"identifier", identifier}});
    EXPECT_EQ(status["status"], 1) << status;
    EXPECT_EQ(status.value("blockingTraffic", false), true) << status;
    expectBlocked("after the restart");
    userStop(identifier);
    expectFlowing("after the restart");
}

// The user's stop of a tunnel already on its way down for another reason
// still lets the traffic out once it is down.
TEST_F(KillSwitchTest, TheUsersStopWinsOverAStopUnderWay) {
    const std::string identifier = save({{"includeAllNetworks", true}}, kScriptedProvider);
    // ignoreStop keeps the provider running after it was asked to go, which holds the tunnel in
    // status 5 long enough for the user's stop to arrive in between.
    const json options = {{"settings", {{"text", endToEndSettings}}}, {"ignoreStop", {{"boolean", true}}}};
    ASSERT_EQ(client->request({{"op", "start"}, {"identifier", identifier}, {"options", options}})["ok"], true);
    client->waitStatus(identifier, 3);
    client->send({{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("cancel-plain"))}});
    client->waitStatus(identifier, 5);
    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    const auto provider = service->providerPid();
    ASSERT_TRUE(provider);
    // Ends the run that ignoreStop was holding open. Killing the provider would normally leave a
    // block, as in the cases above, so its absence shows that the user's stop was remembered.
    ASSERT_EQ(::kill(*provider, SIGKILL), 0);
    const json down = waitDisconnected(identifier);
    EXPECT_FALSE(down.contains("blockingTraffic")) << down;
    expectFlowing("after the user's stop of a stopping tunnel");
}

// The service's own SIGTERM (a stop or restart of the unit) is not the
// user's stop either.
TEST_F(KillSwitchTest, AStoppedServiceLeavesTrafficBlockedToo) {
    const std::string identifier = startFailClosed(kEchoProvider);
    // An orderly exit with status 0, in contrast to kill() in the test before; the block has to
    // survive both.
    EXPECT_EQ(service->stop(), 0);
    expectBlocked("after the service stopped");
    service->start();
    connectClient();
    EXPECT_EQ(client->request({{"op", "status"}, {"identifier", identifier}}).value("blockingTraffic", false), true);
    expectBlocked("after the service's restart");
    userStop(identifier);
    expectFlowing("after the service's restart");
}

}  // namespace

namespace {

// A provider parses what comes from the internet: it runs as a user of its
// own with CAP_NET_ADMIN alone (for SO_MARK) and no_new_privs.
class UnprivilegedProviderTest : public TunnelTrafficTest {
protected:
    // SetUp calls this after the service object is made and before it starts, so the first
    // provider already runs as the other user.
    void prepareService() override { service->runProvidersUnprivileged(); }

    // The value of a line of /proc/<pid>/status.
    static std::string statusLine(pid_t pid, const std::string& name) {
        // Tells a missing line from an empty one: "(none)" for a name that is not there, an empty
        // string for a line without a value, as Groups has when there are none. For
        // "NoNewPrivs:\t1" the search starts behind the colon, skips the tab and returns "1".
        std::istringstream status(orvinta::tunneld::testing::procFile(pid, "status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind(name + ":", 0) == 0) {
                const auto value = line.find_first_not_of(" \t", name.size() + 1);
                return value == std::string::npos ? std::string() : line.substr(value);
            }
        return "(none)";
    }
};

TEST_F(UnprivilegedProviderTest, TheProviderRunsAsItsOwnUserWithTheMarkCapabilityAlone) {
    json configuration = json::parse(endToEndSettings);
    configuration["ipv4Settings"]["includedRoutes"] = json::array({{{"destinationAddress", "0.0.0.0"}, {"destinationSubnetMask", "0.0.0.0"}}});
    const std::string identifier = startWithSettings(kEchoProvider, configuration.dump(), {{"includeAllNetworks", true}});
    const auto provider = service->providerPid();
    ASSERT_TRUE(provider);
    const std::string id = std::to_string(ServiceUnderTest::kProviderUID);
    // The kernel lists four ids on this line: real, effective, saved and file system. All have to
    // be the provider's, as a saved id of root would let the process switch back.
    EXPECT_EQ(statusLine(*provider, "Uid"), id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_EQ(statusLine(*provider, "Gid"), id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_EQ(statusLine(*provider, "Groups"), "");
    // The mask is hexadecimal with one bit set, bit 12, which is CAP_NET_ADMIN. The bounding set
    // is checked as well, because it limits what the process could gain by running another
    // program.
    const std::string netAdminOnly = "0000000000001000";
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"}) EXPECT_EQ(statusLine(*provider, set), netAdminOnly) << set;
    EXPECT_EQ(statusLine(*provider, "NoNewPrivs"), "1");

    // Its run's folder is its own (TMPDIR and HOME), and goes with the run.
    std::vector<std::filesystem::path> runFolders;
    for (const auto& entry : std::filesystem::directory_iterator(service->stateFolder()))
        if (entry.path().filename().string().rfind("provider-tmp.", 0) == 0) runFolders.push_back(entry.path());
    ASSERT_EQ(runFolders.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(runFolders[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ServiceUnderTest::kProviderUID);
    // The mask 07777 takes in the set-id and sticky bits too, so the folder must be open to its
    // owner and have none of them.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const std::string environment = orvinta::tunneld::testing::procFile(*provider, "environ");
    // Entries in environ are separated by zero bytes. Searching with one on either side matches a
    // whole entry, so a longer path that merely begins with the folder's name does not pass.
    for (const char* variable : {"TMPDIR=", "HOME="})
        EXPECT_NE(environment.find(std::string(1, '\0') + variable + runFolders[0].string() + std::string(1, '\0')), std::string::npos)
            << variable;

    // It still does its work: packets through the TUN, its own marked socket
    // out to the peer.
    EXPECT_TRUE(endToEndPing(service->network(), AF_INET, "198.51.100.7", "to the unprivileged provider"));
    // Sending with the mark needs the one capability the provider kept, and the peer is reachable
    // by the mark alone here, as the settings route everything else into the tunnel.
    EXPECT_EQ(text(identifier, "udp 10.88.0.2 4999 from the unprivileged provider"), "sent");
    EXPECT_EQ(peerReceived(), "from the unprivileged provider");

    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, 1);
    EXPECT_FALSE(std::filesystem::exists(runFolders[0]));
}

TEST_F(UnprivilegedProviderTest, WithoutItsUserNoProviderStarts) {
    service->kill();
    // The arguments take effect at the next start, so the running service has to go first.
    service->setExtraArguments({"--provider-user", "orvinta-no-such-user"});
    service->start();
    connectClient();
    const std::string identifier = save();
    const json refused = client->request({{"op", "start"}, {"identifier", identifier}});
    EXPECT_EQ(refused["ok"], false) << refused;
    // The start is refused in the reply itself, with the missing user's name in the message, and
    // no provider process may exist afterwards.
    EXPECT_EQ(refused["error"]["code"], 3) << refused;
    EXPECT_NE(refused["error"].value("message", "").find("orvinta-no-such-user"), std::string::npos) << refused;
    EXPECT_FALSE(service->providerPid());
}

}  // namespace
