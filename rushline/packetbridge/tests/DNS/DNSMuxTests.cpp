/*
 * Drives the DNS mux with whole IPv4 packets and checks whether it leaves a packet, drops it, or
 * sends the query on and queues a reply packet for the host. A fake bridge supplies the upstream
 * server, the outbound queue, the DNS slots and the counters, and query names such as
 * silent.example or len1253.example choose how that server behaves. Where the 10 s limits matter,
 * time comes from a clock moved by hand, while replies arrive in real time and have to be awaited.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "rushline/engine/Errors.hpp"
#include "rushline/engine/packetbridge/DNSMux.hpp"
#include "support/DNSFixtures.hpp"

namespace orvinta::rushline::packetbridge {
namespace {

using namespace std::chrono_literals;
using testing::FakeDNSBridge;
using testing::dnsQuery;
using testing::udpPacket;

// Reads two bytes, high byte first as on the wire; at + 1 must lie inside b, since nothing checks
// it here.
std::uint16_t at16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// A clock the test moves by hand.
struct VirtualClock {
    // Nanoseconds, starting at 1000 s. The counter is shared by pointer, so a clock already handed
    // out sees later advances and stays usable even after this struct is gone.
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
    dnsMux::Clock clock() const {
        return [now = now] { return now->load(); };
    }
    void advance(std::chrono::nanoseconds d) { now->fetch_add(d.count()); }
};

// Waits until the condition holds or 5 s have passed.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class DNSMuxTest : public ::testing::Test {
protected:
    // bridge and time stand before mux because it is built from them; members are destroyed in
    // reverse order, so the mux goes while both still exist.
    FakeDNSBridge bridge;
    VirtualClock time;
    dnsMux mux{bridge, time.clock()};

    // Sends one query and gives the host's reply packet.
    std::optional<std::vector<std::uint8_t>> ask(std::uint16_t id, const std::string& name, std::uint16_t type = 1) {
        const auto packet = udpPacket(dnsQuery(id, name, type));
        EXPECT_TRUE(mux.tryDNS(packet));
        return bridge.nextOutbound();
    }
};

TEST_F(DNSMuxTest, AnswersThroughTheProxySessionUnderFreshIDs) {
    const auto reply = ask(0x1234, "www.example.com");
    ASSERT_TRUE(reply);
    const auto& p = *reply;
    // Offsets count from the IPv4 header: 20 bytes of it, 8 of UDP, then the DNS message at 28.
    // Its answer count, 6 bytes in, is therefore at 34.
    ASSERT_GE(p.size(), 28u + 12u);
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(at16(p, 2), p.size());
    EXPECT_EQ(at16(p, 6), 0);  // no flags, no offset
    EXPECT_EQ(p[8], 64);
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 12, p.begin() + 16), (std::vector<std::uint8_t>{198, 51, 100, 53}));
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 16, p.begin() + 20), (std::vector<std::uint8_t>{10, 8, 0, 2}));
    EXPECT_EQ(at16(p, 20), 53);
    EXPECT_EQ(at16(p, 22), 40000);
    EXPECT_EQ(at16(p, 24), p.size() - 20);
    EXPECT_TRUE(testing::ipv4ChecksumOK(p));
    EXPECT_TRUE(testing::udpChecksumOK(p));
    EXPECT_NE(at16(p, 26), 0);
    EXPECT_EQ(at16(p, 28), 0x1234);      // the host's id is restored
    EXPECT_EQ(at16(p, 30), 0x81A0);      // the answer's flags pass unchanged
    EXPECT_EQ(at16(p, 34), 1);           // one answer record
    EXPECT_EQ(std::vector<std::uint8_t>(p.end() - 4, p.end()), (std::vector<std::uint8_t>{192, 0, 2, 1}));

    // Two queries under the host's same id travel under two ids of our own.
    ASSERT_TRUE(ask(0x1234, "two.example.com"));
    const auto ids = bridge.server.queryIDs();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(bridge.counter(counterUDPStarted), 2u);
    EXPECT_EQ(bridge.counter(counterDataReceived), 2u);
    EXPECT_EQ(bridge.counter(counterBudgetRejected), 0u);
    // Answered queries are no longer pending, but their ids stay in the recent set, which keeps
    // them from being drawn again too soon.
    EXPECT_EQ(mux.pendingCount(), 0u);
    EXPECT_EQ(mux.recentCount(), 2u);
    // One upstream session carries every query.
    EXPECT_EQ(bridge.tracked(), 1u);
    EXPECT_EQ(bridge.dnsSlotsInUse.load(), 1);
}

TEST_F(DNSMuxTest, RepliesAbove1252BytesComeBackTruncated) {
    const auto whole = ask(0x0101, "len1252.example");
    ASSERT_TRUE(whole);
    // 1252 bytes is the largest message passed on whole; with 28 bytes of headers the packet has
    // 1280.
    EXPECT_EQ(whole->size(), 28u + 1252u);
    EXPECT_EQ(at16(*whole, 30) & dnsFlagTruncated, 0);

    const auto query = dnsQuery(0x0202, "len1253.example");
    for (const char* name : {"len1253.example", "len4000.example"}) {
        SCOPED_TRACE(name);
        const auto q = dnsQuery(0x0202, name);
        const auto reply = ask(0x0202, name);
        ASSERT_TRUE(reply);
        const std::vector<std::uint8_t> m(reply->begin() + 28, reply->end());
        // Header, the query's question and nothing more.
        ASSERT_EQ(m.size(), q.size());
        EXPECT_EQ(at16(m, 0), 0x0202);
        // 0x81A0 gains the truncated bit 0x0200 and loses the authentic-data bit 0x0020, which
        // gives 0x8380.
        EXPECT_EQ(at16(m, 2), (0x81A0 | dnsFlagTruncated) & ~dnsFlagAuthenticData);
        EXPECT_EQ(at16(m, 4), 1);
        EXPECT_EQ(at16(m, 6), 0);
        EXPECT_EQ(at16(m, 8), 0);
        EXPECT_EQ(at16(m, 10), 0);
        EXPECT_TRUE(std::equal(m.begin() + 12, m.end(), q.begin() + 12));
        EXPECT_TRUE(testing::udpChecksumOK(*reply));
    }
    EXPECT_EQ(bridge.counter(counterDataReceived), 3u);
}

// True means the mux has consumed the packet, even if it then drops it; false leaves the packet to
// the caller. Bad queries to the DNS address and port are consumed, while TCP, fragments, header
// options or another destination are not.
TEST_F(DNSMuxTest, PacketsThatAreNotTakenOrAreDropped) {
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> packet;
        bool taken;
    };
    const auto query = [] { return udpPacket(dnsQuery(7, "example.com")); };
    // Builds a case from a valid query and one change. With refresh the checksums are made right
    // again, so that a wrong sum cannot hide the effect of the changed field; the checksum cases
    // turn it off to keep their wrong sum.
    const auto changed = [query](std::function<void(std::vector<std::uint8_t>&)> change, bool refresh = true) {
        return [=] {
            auto p = query();
            change(p);
            if (refresh) testing::refreshChecksums(p);
            return p;
        };
    };
    const std::vector<Case> cases = {
        {"response flag", [] { return udpPacket(dnsQuery(7, "example.com", 1, 0x8100)); }, true},
        {"two questions", [] { return udpPacket(dnsQuery(7, "example.com", 1, 0x0100, 2)); }, true},
        {"opcode 4", [] { return udpPacket(dnsQuery(7, "example.com", 1, 0x2100)); }, true},
        {"no question", [] { return udpPacket(dnsQuery(7, "example.com", 1, 0x0100, 0)); }, true},
        {"wrong IPv4 checksum", changed([](auto& p) { p[10] ^= 1; }, false), true},
        {"wrong UDP checksum", changed([](auto& p) { p[27] ^= 1; }, false), true},
        {"TTL 0", changed([](auto& p) { p[8] = 0; }), true},
        {"UDP length 19", changed([](auto& p) { p[24] = 0, p[25] = 19; }), true},
        {"UDP length beyond the total", changed([](auto& p) { p[25] = static_cast<std::uint8_t>(p[25] + 1); }), true},
        {"total length beyond the packet",
         changed([](auto& p) { p[3] = static_cast<std::uint8_t>(p[3] + 1); }), true},
        {"question cut short", changed([](auto& p) {
             // Both length fields shrink with the packet, so only the question is too short.
             // Writing just the low byte works while the packet is below 256 bytes.
             p.resize(p.size() - 3);
             p[2] = 0, p[3] = static_cast<std::uint8_t>(p.size());
             p[24] = 0, p[25] = static_cast<std::uint8_t>(p.size() - 20);
         }), true},
        {"header options", changed([](auto& p) {
             // Four one-byte no-operation options make the header 24 bytes long, or six words,
             // hence 0x46 and a total length 4 higher.
             p.insert(p.begin() + 20, {1, 1, 1, 1});
             p[0] = 0x46;
             p[3] = static_cast<std::uint8_t>(p[3] + 4);
         }), false},
        {"IPv6", changed([](auto& p) { p[0] = 0x60; }, false), false},
        {"TCP", changed([](auto& p) { p[9] = 6; }, false), false},
        {"more fragments", changed([](auto& p) { p[6] = 0x20; }), false},
        {"fragment offset", changed([](auto& p) { p[7] = 1; }), false},
        {"another address", [] { return udpPacket(dnsQuery(7, "example.com"), {198, 51, 100, 54}); }, false},
        {"port 5353", [] { return udpPacket(dnsQuery(7, "example.com"), {198, 51, 100, 53}, 5353); }, false},
        {"27 bytes", [query] { auto p = query(); p.resize(27); return p; }, false},
    };
    std::uint64_t started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mux.tryDNS(c.packet()), c.taken);
        // A taken packet counts as started even when it is dropped; one that is left alone does
        // not.
        started += c.taken ? 1 : 0;
        EXPECT_EQ(bridge.counter(counterUDPStarted), started);
    }
    // The drops come before a session is opened, so nothing reaches the server or the host.
    EXPECT_FALSE(mux.hasSession());
    EXPECT_EQ(bridge.server.queries(), 0u);
    EXPECT_EQ(bridge.outboundQueued(), 0u);
    for (std::size_t i = 0; i < bridge.counters.size(); ++i) {
        if (i != counterUDPStarted) {
            EXPECT_EQ(bridge.counter(i), 0u) << "counter " << i;
        }
    }

    // A checksum of 0 means none was sent, and the query is answered.
    auto unsummed = query();
    unsummed[26] = unsummed[27] = 0;
    EXPECT_TRUE(mux.tryDNS(unsummed));
    ASSERT_TRUE(bridge.nextOutbound());
}

TEST_F(DNSMuxTest, NotPermittedDestinationsAreNotTaken) {
    bridge.allowed = std::set<std::string>{"198.51.100.99:53"};
    EXPECT_FALSE(mux.tryDNS(udpPacket(dnsQuery(7, "example.com"))));
    EXPECT_EQ(bridge.counter(counterUDPStarted), 0u);
}

TEST_F(DNSMuxTest, UnmatchedRepliesLeaveTheQueryPendingUntilItExpires) {
    for (const char* name : {"wrongid.example", "wrongtype.example", "wrongclass.example", "foreign.example"}) {
        SCOPED_TRACE(name);
        const std::size_t before = bridge.server.queries();
        ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(9, name))));
        // Each query must reach the server before the next is sent. The clock stands still
        // meanwhile, so all four expire together.
        ASSERT_TRUE(eventually([&] { return bridge.server.queries() == before + 1; }));
    }
    EXPECT_FALSE(bridge.nextOutbound(300ms));
    EXPECT_EQ(mux.pendingCount(), 4u);
    EXPECT_EQ(bridge.counter(counterDataReceived), 0u);

    // At 9999 ms the queries are still pending and at 10000 ms they are gone: a query whose age
    // equals the limit has expired.
    time.advance(9999ms);
    EXPECT_EQ(mux.pendingCount(), 4u);
    time.advance(1ms);
    EXPECT_EQ(mux.pendingCount(), 0u);
    // The ids stay out of use for 10 s after the expiry.
    EXPECT_EQ(mux.recentCount(), 4u);
    time.advance(10001ms);
    EXPECT_EQ(mux.recentCount(), 0u);

    // A name that differs only in letter case matches.
    const auto reply = ask(0x0A0A, "upper.example");
    ASSERT_TRUE(reply);
    EXPECT_EQ(at16(*reply, 28), 0x0A0A);
}

TEST_F(DNSMuxTest, ALateReplyAfterExpiryIsIgnored) {
    // The reply is in flight when the query's 10 s end; it must not reach the host.
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(3, "silent.example"))));
    time.advance(10s);
    EXPECT_EQ(mux.pendingCount(), 0u);
    EXPECT_FALSE(bridge.nextOutbound(200ms));
}

TEST_F(DNSMuxTest, The65thPendingQueryIsDropped) {
    // These queries get no answer and the clock does not move, so each one keeps its pending
    // place.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(static_cast<std::uint16_t>(i), "silent.example"))));
    EXPECT_EQ(mux.pendingCount(), 64u);
    EXPECT_EQ(bridge.counter(counterBudgetRejected), 0u);
    // The 65th query is still taken and counted as started, but it is refused for budget and not
    // sent: the server sees 64 queries while the started counter shows 65.
    EXPECT_TRUE(mux.tryDNS(udpPacket(dnsQuery(64, "www.example"))));
    EXPECT_EQ(bridge.counter(counterBudgetRejected), 1u);
    EXPECT_EQ(mux.pendingCount(), 64u);
    EXPECT_TRUE(eventually([&] { return bridge.server.queries() == 64u; }));
    EXPECT_EQ(bridge.counter(counterUDPStarted), 65u);
}

TEST_F(DNSMuxTest, At1024IDsUsedWithinTenSecondsQueriesAreDropped) {
    // Each query is answered before the next goes out, so the limit on pending queries plays no
    // part and only the 1024 remembered ids can cause the refusal.
    for (int i = 0; i < 1024; ++i) {
        const auto reply = ask(static_cast<std::uint16_t>(i), "www.example");
        ASSERT_TRUE(reply) << i;
    }
    EXPECT_EQ(mux.recentCount(), 1024u);
    EXPECT_TRUE(mux.tryDNS(udpPacket(dnsQuery(5000, "www.example"))));
    EXPECT_EQ(bridge.counter(counterBudgetRejected), 1u);
    EXPECT_EQ(mux.pendingCount(), 0u);
    // Once they are older than 10 s the ids are free again.
    time.advance(10001ms);
    ASSERT_TRUE(ask(5001, "www.example"));
    EXPECT_EQ(mux.recentCount(), 1u);
}

TEST_F(DNSMuxTest, QueriesFromManyThreadsEachGetTheirOwnReply) {
    // 4 threads of 12 make 48 queries, below both the 64 that may be pending and the 64 packets
    // that fill the outbound queue, so a missing reply is a real loss.
    constexpr int threads = 4;
    constexpr int each = 12;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < each; ++i) {
                // Ids run from 0 to 11, 100 to 111 and so on up to 311, without overlap between
                // threads. The source port 41000 + id then ties a reply to its query.
                const auto id = static_cast<std::uint16_t>(t * 100 + i);
                mux.tryDNS(udpPacket(dnsQuery(id, "t" + std::to_string(id) + ".example"), {198, 51, 100, 53}, 53,
                                     static_cast<std::uint16_t>(41000 + id)));
            }
        });
    }
    for (auto& s : senders) s.join();
    std::set<std::uint16_t> seen;
    for (int n = 0; n < threads * each; ++n) {
        const auto reply = bridge.nextOutbound();
        ASSERT_TRUE(reply) << n;
        const std::uint16_t id = at16(*reply, 28);
        // The reply goes back to the port of the query with that id, for the name it asked.
        EXPECT_EQ(at16(*reply, 22), 41000 + id);
        const std::string label = "t" + std::to_string(id);
        // The question's name starts at 40, behind 28 bytes of packet headers and 12 of DNS
        // header: first the label's length, then its letters from 41.
        EXPECT_EQ((*reply)[40], label.size());
        EXPECT_TRUE(std::equal(label.begin(), label.end(), reply->begin() + 41));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * each));
    EXPECT_EQ(bridge.counter(counterDataReceived), static_cast<std::uint64_t>(threads * each));
}

TEST(DNSMux, IDsUsedWithinTenSecondsAreNotDrawnAgain) {
    FakeDNSBridge bridge;
    VirtualClock time;
    std::atomic<int> draws{0};
    // This source gives the id 0x4242 on each draw, so a second query finds no free id until the
    // first has aged out.
    dnsMux mux(bridge, time.clock(), [&](std::span<std::uint8_t> out) {
        ++draws;
        out[0] = 0x42, out[1] = 0x42;
        return true;
    });
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(1, "www.example"))));
    ASSERT_TRUE(bridge.nextOutbound());
    EXPECT_EQ(bridge.server.queryIDs(), std::vector<std::uint16_t>{0x4242});
    // Answered, yet the id stays in recent: 32 draws, then the query is dropped.
    draws = 0;
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(2, "www.example"))));
    EXPECT_EQ(draws.load(), 32);
    EXPECT_EQ(bridge.counter(counterBudgetRejected), 1u);
    time.advance(10001ms);
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(3, "www.example"))));
    ASSERT_TRUE(bridge.nextOutbound());
    EXPECT_EQ(bridge.counter(counterDataReceived), 2u);
}

TEST(DNSMux, AFailingRandomSourceDropsSilently) {
    FakeDNSBridge bridge;
    // False reports that no random bytes were had. The packet is still taken, but the query is
    // neither sent nor kept, and neither failure counter moves.
    dnsMux mux(bridge, {}, [](std::span<std::uint8_t>) { return false; });
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(1, "www.example"))));
    EXPECT_EQ(mux.pendingCount(), 0u);
    EXPECT_EQ(bridge.counter(counterBudgetRejected), 0u);
    EXPECT_EQ(bridge.counter(counterUDPSendFailed), 0u);
    EXPECT_EQ(bridge.server.queries(), 0u);
}

TEST(DNSMux, UpstreamSessionFailures) {
    FakeDNSBridge bridge;
    dnsMux mux(bridge);
    bridge.openFails = true;
    // A failed open has to give its DNS slot back, or later queries would find none free.
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(1, "www.example"))));
    EXPECT_EQ(bridge.counter(counterUDPSendFailed), 1u);
    EXPECT_EQ(bridge.dnsSlotsInUse.load(), 0);  // the slot was given back
    EXPECT_FALSE(mux.hasSession());

    // No DNS slot: counted as a budget shortage.
    bridge.openFails = false;
    // One slot in use is enough for the fake to refuse another session; the counter tells this
    // case from a failed open.
    bridge.dnsSlotsInUse = 1;
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(2, "www.example"))));
    EXPECT_EQ(bridge.counter(counterBudgetRejected), 1u);
    bridge.dnsSlotsInUse = 0;

    // A session that ends forgets its queries; the next query opens another.
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(3, "silent.example"))));
    EXPECT_EQ(mux.pendingCount(), 1u);
    bridge.closeFlows();
    // The mux may notice the end a little later, so the test waits here. The checks that follow do
    // not wait: pending queries, the slot and the tracking must be cleared by the time hasSession
    // turns false.
    EXPECT_TRUE(eventually([&] { return !mux.hasSession(); }));
    EXPECT_EQ(mux.pendingCount(), 0u);
    EXPECT_EQ(bridge.dnsSlotsInUse.load(), 0);
    EXPECT_EQ(bridge.tracked(), 0u);
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(4, "www.example"))));
    const auto reply = bridge.nextOutbound();
    ASSERT_TRUE(reply);
    EXPECT_EQ(at16(*reply, 28), 4);
    EXPECT_EQ(bridge.tracked(), 1u);
}

TEST(DNSMux, ClosedBridgeTakesButDoesNotServe) {
    FakeDNSBridge bridge;
    dnsMux mux(bridge);
    // With the bridge ended, tryDNS still returns true, but it opens no session and sends nothing.
    bridge.ended = true;
    EXPECT_TRUE(mux.tryDNS(udpPacket(dnsQuery(1, "www.example"))));
    EXPECT_FALSE(mux.hasSession());
    EXPECT_EQ(bridge.server.queries(), 0u);
}

TEST(DNSMux, AFullOutboundQueueCountsTheReply) {
    FakeDNSBridge bridge;
    dnsMux mux(bridge);
    // 64 one-byte packets fill the queue, so the reply finds no room.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(bridge.queueOutbound({0x45}));
    ASSERT_TRUE(mux.tryDNS(udpPacket(dnsQuery(1, "www.example"))));
    EXPECT_TRUE(eventually([&] { return bridge.counter(counterBudgetRejected) == 1u; }));
    // Read once, right after the rejection was seen, so the reply must be counted as received
    // before the attempt to queue it.
    EXPECT_EQ(bridge.counter(counterDataReceived), 1u);
}

TEST(DNSMux, ConfigureSessionDNS) {
    FakeDNSBridge bridge;
    // The list covers another port, loopback, unspecified, multicast and link-local addresses,
    // IPv6 with and without brackets, leading zeros in address or port, missing parts, a leading
    // space and the empty string.
    for (const char* bad : {"9.9.9.9:5353", "127.0.0.1:53", "[2001:db8::1]:53", "2001:db8::1:53", "0.0.0.0:53",
                            "224.0.0.251:53", "169.254.1.1:53", "9.9.9.09:53", "9.9.9.9:053", "9.9.9.9", "9.9.9:53",
                            " 9.9.9.9:53", ""}) {
        SCOPED_TRACE(bad);
        try {
            ConfigureSessionDNS(bridge, bad);
            ADD_FAILURE() << "accepted";
        } catch (const RushlineError& e) {
            EXPECT_EQ(e.Code, "rushline_invalid_session_dns");
        }
    }
    ConfigureSessionDNS(bridge, "9.9.9.9:53");
    EXPECT_EQ(bridge.dnsTarget, "9.9.9.9:53");
    // Once the bridge is frozen, even a well-formed target is refused, with a code of its own, and
    // the earlier target stays in place.
    bridge.frozen = true;
    try {
        ConfigureSessionDNS(bridge, "9.9.9.10:53");
        ADD_FAILURE() << "accepted";
    } catch (const RushlineError& e) {
        EXPECT_EQ(e.Code, "rushline_configuration_frozen");
    }
    EXPECT_EQ(bridge.dnsTarget, "9.9.9.9:53");
}

}  // namespace
}  // namespace orvinta::rushline::packetbridge
