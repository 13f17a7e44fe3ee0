// The country routing device with real packets: the user's own country
// leaves directly through the country-direct bridge, the rest goes to
// channel 1, the VPN's packets come back through channel 1, and a rebind
// reopens every direct flow.
#include "CountryLab.hpp"

namespace orvinta::backend::countrytest {
namespace {

using namespace std::chrono_literals;

// Checks the device end to end with real sockets in separate network namespaces. Sockets in the
// client namespace play the user, echo servers in the host namespace play the country's side, and
// the VPN's side is judged by the destinations it saw. Most tests let CountryLab start the device
// and move the packets; the others start it in a bare namespace and push and read by hand, so
// queued packets stay where they are. Channel 0 faces the system and channel 1 the VPN, and a push
// answers 0 or a negative refusal code. Deadlines are reached by advancing the fixture's clock,
// not by sleeping.
class CountryDevice : public ::testing::Test {
protected:
    void SetUp() override { COUNTRY_NEEDS_LAB(); }
    // The signer has to stay declared above the fixture: members are built in declaration order,
    // and the fixture's initializer uses it. GoogleTest makes a new object for each test, so
    // handles start again at 1 every time.
    PolicySigner signer;
    CountryManagerFixture fixture{signer};
};

TEST_F(CountryDevice, CountryTrafficLeavesDirectlyAndTheRestGoesToTheVPN) {
    SignedStart doc(signer);
    CountryLab lab(fixture.manager, doc.text());
    ASSERT_EQ(lab.startReply.dump(), R"({"handle":"1","ok":true})");
    // The servers are made inside the host namespace because a socket belongs to the namespace it
    // was opened in. They are returned as pointers so that they go on listening after run has
    // ended, and they must exist before the client dials.
    auto tcp = lab.host.run([] { return std::make_unique<TCPEcho>("1.0.0.10", 7000); });
    auto udp = lab.host.run([] { return std::make_unique<UDPEcho>("1.0.0.10", 7001); });

    const std::string answer = lab.client.run([] {
        const int fd = dial("1.0.0.10", 7000);
        // A failed dial comes back as a negated error number, so the text compared below shows the
        // cause instead of an empty answer.
        if (fd < 0) return std::string("dial failed ") + std::to_string(-fd);
        std::string got = echo(fd, "hello, country");
        close(fd);
        return got;
    });
    EXPECT_EQ(answer, "hello, country");
    EXPECT_EQ(tcp->accepted.load(), 1);

    const std::string datagram = lab.client.run([] {
        const int fd = dial("1.0.0.10", 7001, SOCK_DGRAM);
        std::string got;
        // A datagram may be lost, for instance while the first flow is being set up, so it is sent
        // up to five times until an echo arrives.
        for (int attempt = 0; attempt < 5 && got.empty(); ++attempt) {
            send(fd, "ping", 4, 0);
            char buf[64];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
        }
        close(fd);
        return got;
    });
    EXPECT_EQ(datagram, "ping");

    // Outside the country: channel 1 carries it, no direct socket opens.
    lab.client.run([] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto to = endpoint("8.8.4.4", 9);
        sendto(fd, "away", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        close(fd);
    });
    // The packet crosses the device asynchronously, so its arrival is polled for. The check for
    // the country address comes after it, when the earlier echoes have long been routed.
    EXPECT_TRUE(eventually([&] { return lab.vpnSawDestination("8.8.4.4"); }));
    EXPECT_FALSE(lab.vpnSawDestination("1.0.0.10"));

    const json stats = lab.stats();
    EXPECT_EQ(stats["routing_country"], "DE");
    // The two payloads make 14 bytes for "hello, country" plus 4 for "ping", so 18. It is a lower
    // bound because a repeated ping adds 4 more. The counters travel as decimal strings and need
    // converting before they can be compared.
    EXPECT_GE(std::stoull(stats["direct_tx_bytes"].get<std::string>()), 18u);
    EXPECT_GE(std::stoull(stats["direct_rx_bytes"].get<std::string>()), 18u);
    // This 18 is the number of diagnostic entries and has nothing to do with the byte count above.
    // A counter added or removed changes it here and in the routing start test at the end.
    EXPECT_EQ(stats["direct_diagnostics"].size(), 18u);
    EXPECT_EQ(stats["direct_diagnostics"]["tcp_started"], "1");
    EXPECT_EQ(stats["direct_diagnostics"]["dial_policy_rejected"], "0");
    EXPECT_EQ(stats["state"], "running");
    // These stay at zero although the "away" datagram did go to the VPN side: packets handed over
    // through channel 1 are not counted here, and without a handshake the time stays null.
    EXPECT_EQ(stats["rx_bytes"], "0");
    EXPECT_EQ(stats["tx_bytes"], "0");
    EXPECT_TRUE(stats["last_handshake_at"].is_null());
    // Exactly 60 s can be expected because the engine clock has not been advanced since the start.
    // Unlike the byte counters, this value is a number and not a string.
    EXPECT_EQ(stats["lease_remaining_ms"], 60'000);
}

TEST_F(CountryDevice, PacketsThatMustNotGoDirectlyReachChannelOne) {
    SignedStart doc(signer);
    CountryLab lab(fixture.manager, doc.text());
    ASSERT_TRUE(lab.startReply.value("ok", false)) << lab.startReply.dump();
    // The direct flag is the expected route. Each case has a destination of its own, since the VPN
    // side is asked by address and a shared one would mix up two cases.
    struct Case {
        const char* name;
        PacketShape shape;
        bool direct;
    };
    const std::vector<Case> cases = {
        {"ICMP to a country address", {.protocol = 1, .destination = "1.0.0.20"}, false},
        {"TCP to port 53 of a country address", {.protocol = 6, .destination = "1.0.0.21", .destinationPort = 53}, false},
        {"UDP to the tunnel's DNS server in the country", {.destination = "1.0.0.53", .destinationPort = 9999}, false},
        {"UDP with more fragments", {.destination = "1.0.0.22", .fragment = 0x2000}, false},
        {"UDP fragment with an offset", {.destination = "1.0.0.23", .fragment = 0x0010}, false},
        {"UDP to a gap between the ranges", {.destination = "1.0.1.7"}, false},
        {"UDP to port 0", {.destination = "1.0.0.24", .destinationPort = 0}, false},
        {"UDP with only don't-fragment", {.destination = "1.0.2.30", .fragment = 0x4000}, true},
        {"UDP to the first address of a range", {.destination = "1.0.0.0"}, true},
        {"UDP to the last address of a range", {.destination = "1.0.2.255"}, true},
    };
    for (const auto& c : cases) {
        const auto packet = ipv4Packet(c.shape);
        // A push answers 0 for either route, so the result says only that the packet was taken;
        // where it went is checked after the marker.
        EXPECT_EQ(countryPush(fixture.manager, lab.handle, 0, packet.data(), packet.size()), 0) << c.name;
    }
    // One more to the VPN, sent last: once it is there, everything before it was decided.
    const auto marker = ipv4Packet({.destination = "9.9.9.9"});
    ASSERT_EQ(countryPush(fixture.manager, lab.handle, 0, marker.data(), marker.size()), 0);
    ASSERT_TRUE(eventually([&] { return lab.vpnSawDestination("9.9.9.9"); }));
    // The marker makes the negative half meaningful: a direct case counts as absent from the VPN
    // only once a packet sent after it has arrived there.
    for (const auto& c : cases) EXPECT_EQ(lab.vpnSawDestination(c.shape.destination), !c.direct) << c.name;
    // An IPv6 packet is refused on channel 0 and reaches neither path.
    std::vector<std::uint8_t> v6(48, 0);
    // The first byte sets version 6 and byte 5 the low half of the payload length: a 40-byte
    // header plus 8 gives the 48 bytes of the buffer, so the length is consistent and the version
    // is what differs.
    v6[0] = 0x60;
    v6[5] = 8;
    EXPECT_EQ(countryPush(fixture.manager, lab.handle, 0, v6.data(), v6.size()), -3);
}

TEST_F(CountryDevice, ChannelOneDeliversTheVPNsPacketsToTheSystem) {
    SignedStart doc(signer);
    CountryLab lab(fixture.manager, doc.text());
    ASSERT_TRUE(lab.startReply.value("ok", false)) << lab.startReply.dump();
    // The socket is bound in the client namespace before the packet is pushed, or the datagram
    // would find no receiver. It keeps that namespace when used from outside run, and its time-out
    // keeps a lost packet from blocking the test.
    const int fd = lab.client.run([] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setTimeouts(s, 3);
        const auto at = endpoint("10.77.0.2", 5353);
        bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        return s;
    });
    // A reply from far away, as the VPN would hand it over (UDP checksum 0).
    auto packet = ipv4Packet({.source = "8.8.4.4", .destination = "10.77.0.2", .sourcePort = 53, .destinationPort = 5353,
                              .payload = 5});
    // Offset 28 is the 20-byte IPv4 header plus the 8-byte UDP header. The payload can be filled
    // in after the packet is built because the IPv4 checksum covers the header alone and a UDP
    // checksum of 0 means none was computed.
    std::memcpy(packet.data() + 28, "reply", 5);
    EXPECT_EQ(countryPush(fixture.manager, lab.handle, 1, packet.data(), packet.size()), 0);
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A failed recv gives -1, which must not become a length; it is turned into an empty string
    // and fails the comparison.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "reply");
    close(fd);
    // Not for the tunnel address: refused.
    const auto stray = ipv4Packet({.source = "8.8.4.4", .destination = "10.77.0.9"});
    EXPECT_EQ(countryPush(fixture.manager, lab.handle, 1, stray.data(), stray.size()), -3);
}

TEST_F(CountryDevice, RebindClosesEveryDirectFlowAndNewFlowsWork) {
    SignedStart doc(signer);
    CountryLab lab(fixture.manager, doc.text());
    ASSERT_TRUE(lab.startReply.value("ok", false)) << lab.startReply.dump();
    auto tcp = lab.host.run([] { return std::make_unique<TCPEcho>("1.0.0.10", 7000); });
    auto udp = lab.host.run([] { return std::make_unique<UDPEcho>("1.0.0.10", 7001); });

    const int stream = lab.client.run([] { return dial("1.0.0.10", 7000); });
    ASSERT_GE(stream, 0);
    EXPECT_EQ(echo(stream, "before"), "before");
    const int datagrams = lab.client.run([] { return dial("1.0.0.10", 7001, SOCK_DGRAM); });
    // Sends the text up to eight times, waiting at most 500 ms for each answer, so a silent path
    // takes about 4 s to give up. The answer must equal the text: a late echo of "one" left in the
    // socket from an earlier attempt must not pass as the answer to "two".
    const auto exchange = [&](const char* text) {
        char buf[64];
        for (int attempt = 0; attempt < 8; ++attempt) {
            send(datagrams, text, std::strlen(text), 0);
            timeval tv{0, 500'000};
            setsockopt(datagrams, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ssize_t n = recv(datagrams, buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == text) return true;
        }
        return false;
    };
    ASSERT_TRUE(exchange("one"));
    // The source ports the server has seen so far, kept from before the rebind to be compared with
    // the port of the next flow.
    const auto firstPorts = udp->ports();

    // Command 4 is the rebind. It carries no payload, and the device goes on under the same
    // handle.
    EXPECT_EQ(replyText(countryCommand(fixture.manager, lab.handle, 4, nullptr, 0)), R"({"ok":true})");

    // The open connection ends (end of stream or reset, not a time-out).
    char buf[16];
    const ssize_t n = recv(stream, buf, sizeof buf, 0);
    // Saved at once, because later calls may overwrite errno. EAGAIN is what a receive time-out
    // reports, and it would mean that the connection was left hanging instead of closed.
    const int error = errno;
    EXPECT_TRUE(n == 0 || (n < 0 && error != EAGAIN)) << n << " " << error;
    close(stream);
    // The host side has to see the end as well, which shows that the direct connection was closed
    // and not just the client's half.
    EXPECT_TRUE(eventually([&] { return tcp->ended.load() == 1; }));

    // New flows get new direct sockets.
    const std::string again = lab.client.run([] {
        const int fd = dial("1.0.0.10", 7000);
        std::string got = fd < 0 ? "dial failed" : echo(fd, "after");
        if (fd >= 0) close(fd);
        return got;
    });
    EXPECT_EQ(again, "after");
    EXPECT_EQ(tcp->accepted.load(), 2);
    ASSERT_TRUE(exchange("two"));
    // The client still uses the same UDP socket, so a different source port at the server can only
    // come from a newly opened direct socket.
    EXPECT_NE(udp->ports().back(), firstPorts.back());
    close(datagrams);
    EXPECT_EQ(lab.stats()["direct_diagnostics"]["tcp_started"], "2");
}

TEST_F(CountryDevice, DialFailuresAreCountedByClass) {
    SignedStart doc(signer);
    CountryLab lab(fixture.manager, doc.text());
    ASSERT_TRUE(lab.startReply.value("ok", false)) << lab.startReply.dump();
    lab.client.run([] {
        // Nobody listens on 1.0.0.11; 1.0.0.200 has no route in the host namespace.
        for (const char* address : {"1.0.0.11", "1.0.0.200"}) {
            // The dial's result is not checked, since the client's connection and the direct one
            // behind it are separate; the failure is read from the counters instead.
            const int fd = dial(address, 7000);
            if (fd >= 0) close(fd);
        }
    });
    const auto diagnostics = [&] { return lab.stats()["direct_diagnostics"]; };
    EXPECT_TRUE(eventually([&] {
        const auto d = diagnostics();
        // Each failed dial is counted twice, once under its class and once in the total: 1 refused
        // plus 1 unreachable gives 2 failed opens. The counters are polled because the failures
        // are reported asynchronously.
        return d["dial_refused"] == "1" && d["dial_unreachable"] == "1" && d["tcp_open_failed"] == "2";
    })) << diagnostics().dump();
    EXPECT_EQ(diagnostics()["dial_other"], "0");
}

TEST_F(CountryDevice, ProtectionThatFailsStopsEveryDirectConnection) {
    SignedStart doc(signer);
    // protectNone replaces the lab's usual callback and refuses each socket. The start itself
    // still succeeds; the refusal takes effect when a direct connection is opened.
    CountryLab lab(fixture.manager, doc.text(), protectNone);
    ASSERT_TRUE(lab.startReply.value("ok", false)) << lab.startReply.dump();
    auto tcp = lab.host.run([] { return std::make_unique<TCPEcho>("1.0.0.10", 7000); });
    lab.client.run([] {
        for (int i = 0; i < 2; ++i) {
            const int fd = dial("1.0.0.10", 7000);
            // The client's connection may or may not come up, so a byte is tried if it does. In
            // both cases the server must not see a connection.
            if (fd >= 0) {
                echo(fd, "x");
                close(fd);
            }
        }
    });
    EXPECT_TRUE(eventually([&] { return lab.stats()["direct_diagnostics"]["socket_protect_rejected"] == "2"; }))
        << lab.stats().dump();
    // The server is listening at this address, so zero accepted connections comes from the refused
    // protection and not from a missing peer.
    EXPECT_EQ(tcp->accepted.load(), 0);
}

TEST_F(CountryDevice, QueuesAndChannelRules) {
    SignedStart doc(signer);
    const std::string text = doc.text();
    // No pumps of a test here: the host namespace only runs the device.
    lab::Namespace host;
    const json reply = host.run([&] { return replyOf(countryStart(fixture.manager, text.data(), text.size(), protectAll, nullptr)); });
    ASSERT_EQ(reply.dump(), R"({"handle":"1","ok":true})");
    Manager& m = fixture.manager;
    std::vector<std::uint8_t> buffer(65535);
    // With a time-out of 0 an empty queue answers 0 at once, which is not an error.
    EXPECT_EQ(countryRead(m, 1, 0, buffer.data(), buffer.size(), 0), 0);
    EXPECT_EQ(countryRead(m, 1, 1, buffer.data(), buffer.size(), 0), 0);
    // The capacity is judged before the queue: a buffer of 1399 bytes is refused with -4 although
    // there is nothing to read.
    EXPECT_EQ(countryRead(m, 1, 0, buffer.data(), 1399, 0), -4);
    EXPECT_EQ(countryRead(m, 1, 1, buffer.data(), 1399, 0), -4);
    const auto inbound = ipv4Packet({.source = "8.8.4.4", .destination = "10.77.0.2"});
    // Nothing drains the queue here, so 64 packets fill it and the 65th gets -5. Packets pushed on
    // channel 1 come out on channel 0; reading one of them frees one place, and the next push is
    // taken again.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(countryPush(m, 1, 1, inbound.data(), inbound.size()), 0) << i;
    EXPECT_EQ(countryPush(m, 1, 1, inbound.data(), inbound.size()), -5);
    EXPECT_EQ(countryRead(m, 1, 0, buffer.data(), buffer.size(), 0), static_cast<int>(inbound.size()));
    EXPECT_EQ(countryPush(m, 1, 1, inbound.data(), inbound.size()), 0);

    // A service handle is no country device.
    auto script = std::make_shared<testing::EngineScript>();
    Manager service(fixture.clock.function(), std::make_shared<testing::ScriptedAssembly>(script), fixture.scheduler);
    const auto serviceHandle = service.start({}, ParseStart(testing::startDocument().dump()));
    // The handle exists in this manager but belongs to another kind of engine, hence -6 and not
    // the -1 of an unknown handle.
    EXPECT_EQ(countryPush(service, serviceHandle, 1, inbound.data(), inbound.size()), -6);
    EXPECT_EQ(countryRead(service, serviceHandle, 1, buffer.data(), buffer.size(), 0), -6);

    // Command 0 stops the device. The handle stays known afterwards: pushes and reads answer -2
    // for a closed gate, and command 1 still returns the statistics, with no lease time left.
    EXPECT_EQ(replyText(countryCommand(m, 1, 0, nullptr, 0)), R"({"ok":true})");
    EXPECT_EQ(countryPush(m, 1, 0, inbound.data(), inbound.size()), -2);
    EXPECT_EQ(countryPush(m, 1, 1, inbound.data(), inbound.size()), -2);
    EXPECT_EQ(countryRead(m, 1, 1, buffer.data(), buffer.size(), 0), -2);
    const json stopped = replyOf(countryCommand(m, 1, 1, nullptr, 0));
    EXPECT_EQ(stopped["state"], "stopped");
    EXPECT_EQ(stopped["routing_country"], "DE");
    EXPECT_EQ(stopped["lease_remaining_ms"], 0);
    // The statistics reply keeps its declared order.
    const std::string order = replyText(countryCommand(m, 1, 1, nullptr, 0));
    std::size_t last = 0;
    // The raw reply is searched, since a parsed object need not keep the order. The quotes belong
    // to each key: without them "rx_bytes" would already be found inside "direct_rx_bytes".
    for (const char* key : {"\"ok\"", "\"direct_diagnostics\"", "\"routing_country\"", "\"direct_tx_bytes\"",
                            "\"direct_rx_bytes\"", "\"state\"", "\"session_id\"", "\"revision\"", "\"last_handshake_at\"",
                            "\"rx_bytes\"", "\"tx_bytes\"", "\"lease_remaining_ms\""}) {
        const auto at = order.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        // Positions are compared plus one, so that last can start at 0 and still be below any
        // position found.
        EXPECT_GT(at + 1, last) << key;
        last = at + 1;
    }
}

TEST_F(CountryDevice, ThePolicysExpiryClosesTheGateOnTheEngineClock) {
    // A policy valid for 30 s more, a lease for 60 s, a round trip of 2 s.
    SignedStart doc(signer, policyPayload(policyVersion, 30));
    // The round trip is taken off the policy's remaining time: 30 s less 2 s closes the gate at 28
    // s, well before the lease ends.
    doc.document["round_trip_ms"] = 2000;
    const std::string text = doc.text();
    lab::Namespace host;
    const json reply = host.run([&] { return replyOf(countryStart(fixture.manager, text.data(), text.size(), protectAll, nullptr)); });
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    const auto packet = ipv4Packet({.destination = "9.9.9.9"});
    // One millisecond before the deadline a push is still accepted; at exactly 28,000 ms it gets
    // -2, so the deadline itself already counts as expired. The state then reads "expired" and not
    // "stopped".
    fixture.clock.advance(27'999ms);
    EXPECT_EQ(countryPush(fixture.manager, 1, 0, packet.data(), packet.size()), 0);
    fixture.clock.advance(1ms);
    EXPECT_EQ(countryPush(fixture.manager, 1, 0, packet.data(), packet.size()), -2);
    EXPECT_EQ(replyOf(countryCommand(fixture.manager, 1, 1, nullptr, 0))["state"], "expired");
}

TEST_F(CountryDevice, LeaseUpdateMovesTheDeadline) {
    SignedStart doc(signer);
    const std::string text = doc.text();
    lab::Namespace host;
    ASSERT_TRUE(host.run([&] {
        return replyOf(countryStart(fixture.manager, text.data(), text.size(), protectAll, nullptr)).value("ok", false);
    }));
    // The new lease ends 91 s after its server time (121 less 30) and the round trip is 0, yet
    // 90,000 ms are expected below: one second is held back as a margin.
    const json lease = {{"session_id", sessionID},  {"revision", "6"},        {"server_time", at(30)},
                        {"lease_expires_at", at(121)}, {"entitlement_expires_at", at(3600)}, {"round_trip_ms", 0}};
    const std::string leaseText = lease.dump();
    // Moves the engine clock to the moment the new lease gives as its server time. Half of the
    // first 60 s lease is used up by then, so the device is still running when command 2 arrives.
    fixture.clock.advance(30s);
    EXPECT_EQ(replyText(countryCommand(fixture.manager, 1, 2, leaseText.data(), leaseText.size())), R"({"ok":true})");
    EXPECT_EQ(replyOf(countryCommand(fixture.manager, 1, 1, nullptr, 0))["lease_remaining_ms"], 90'000);
    EXPECT_EQ(replyOf(countryCommand(fixture.manager, 1, 1, nullptr, 0))["revision"], "6");
}

}  // namespace
}  // namespace orvinta::backend::countrytest

namespace orvinta::backend::countrytest {
namespace {

// This test does not use the CountryDevice class, so it has to call the lab macro and build the
// signer and the fixture itself.
TEST(CountryRoutingStart, OnTheServiceManagerTheFactoryRefusesOtherModes) {
    COUNTRY_NEEDS_LAB();
    PolicySigner signer;
    CountryManagerFixture fixture(signer);
    SignedStart doc(signer);
    json other = doc.document;
    other["mode"] = "tun_fd";
    // The two descriptors differ, which satisfies the descriptor rule, so the refusal comes from
    // the factory and not from validation.
    other["tun_fd"] = 3;
    other["router_fd"] = 4;
    const std::string otherText = other.dump();
    // The routing start leaves the mode to the device factory.
    EXPECT_EQ(replyText(routingStart(fixture.manager, otherText.data(), otherText.size(), protectAll, nullptr)),
              R"({"error":{"code":"routing_mode_unsupported","message":"Android router required"},"ok":false})");
    lab::Namespace host;
    const std::string text = doc.text();
    // The handle is 1 even though a start was refused just before: a failed start uses up no
    // handle.
    EXPECT_EQ(host.run([&] { return replyText(routingStart(fixture.manager, text.data(), text.size(), protectAll, nullptr)); }),
              R"({"handle":"1","ok":true})");
    const Stats stats = fixture.manager.GetStats(1);
    EXPECT_EQ(stats.state, "running");
    EXPECT_EQ(stats.routing_country, "DE");
    EXPECT_EQ(stats.direct_diagnostics.size(), 18u);
    // The same session cannot start a second device while the first runs.
    EXPECT_EQ(host.run([&] { return replyOf(routingStart(fixture.manager, text.data(), text.size(), protectAll, nullptr)); })
                  ["error"]["code"],
              "session_active");
    // Stopped here while the namespace still exists, because host is declared after the fixture
    // and so is destroyed before it.
    fixture.manager.Stop(1);
}

}  // namespace
}  // namespace orvinta::backend::countrytest
