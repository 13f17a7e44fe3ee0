// The protocol's timers on virtual time.

#include <gtest/gtest.h>

#include "support/Harness.hpp"
#include "wireguard/Framing.hpp"

namespace {

using namespace wgtest;

// Pairs each logged initiation with the time stored at the same index. The vector must be at least
// as long as the log, so tests that use it have to pump through TimedPair and not through the
// network directly.
std::vector<wg::Nanos> initiationTimes(const Network& net, const Node& from, const std::vector<wg::Nanos>& at) {
    std::vector<wg::Nanos> out;
    for (std::size_t i = 0; i < net.log.size(); ++i)
        if (net.log[i].from == from.address && net.log[i].bytes.size() == wg::kInitiationSize) out.push_back(at[i]);
    return out;
}

// Records the virtual time of each datagram as it is logged.
struct TimedPair : Pair {
    // Runs parallel to net.log, with entry i holding the time of datagram i.
    std::vector<wg::Nanos> times;
    // Moves time in steps of 100 ms and ticks both engines at each step, so a timer fires up to
    // 100 ms late. A total that is no multiple of the step is rounded up: 250 ms runs 300 ms.
    void run(wg::Nanos total) {
        for (wg::Nanos t{0}; t < total; t += 100ms) {
            net.clock.advance(100ms);
            client.engine->tick();
            server.engine->tick();
            pumpTimed();
        }
    }
    void pumpTimed() {
        const std::size_t before = net.log.size();
        net.pump();
        // Whatever this pump added to the log gets the current time. If the log grew from 4 to 7
        // entries, three equal times are appended.
        times.resize(times.size() + (net.log.size() - before), net.clock.monotonic());
    }
    void sendFromClient(std::size_t size = 60) {
        client.engine->send(ipv4("10.0.0.2", "10.0.0.1", size));
        pumpTimed();
    }
};

TEST(WireGuardTimers, HandshakeRetriesWithJitterThenGivesUp) {
    TimedPair pair;
    pair.net.drop = [](const Datagram& d) { return d.bytes.size() == wg::kInitiationSize; };
    pair.sendFromClient();
    // Eighteen attempts have 17 gaps of at most 5.433 s, about 92 s in all, so 120 s reaches well
    // past the point of giving up.
    pair.run(120s);
    const auto times = initiationTimes(pair.net, pair.client, pair.times);
    // REKEY_ATTEMPT_TIME / REKEY_TIMEOUT attempts, 5 s plus up to 333 ms apart
    ASSERT_EQ(times.size(), 18u);
    bool jittered = false;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const auto gap = times[i] - times[i - 1];
        EXPECT_GE(gap, 5s);
        EXPECT_LE(gap, 5s + 333ms + 100ms);
        // Rounding to the 100 ms step can stretch a 5 s gap to 5.1 s by itself, so just a longer
        // gap proves that jitter was added.
        if (gap > 5s + 100ms) jittered = true;
    }
    EXPECT_TRUE(jittered);
    // After giving up the staged packet is gone: a working network later
    // delivers only the new packet.
    pair.net.drop = nullptr;
    // The size of 77 tells this packet from the abandoned one, which had the default 60 bytes.
    pair.sendFromClient(77);
    ASSERT_EQ(pair.server.delivered.size(), 1u);
    EXPECT_EQ(pair.server.delivered[0].size(), 77u);
}

TEST(WireGuardTimers, RetryAfterDroppedInitiationsDeliversStagedPackets) {
    TimedPair pair;
    int dropped = 0;
    pair.net.drop = [&](const Datagram& d) { return d.bytes.size() == wg::kInitiationSize && dropped++ < 2; };
    pair.sendFromClient();
    pair.sendFromClient();
    // The third attempt comes at most 10.9 s after the first, so it falls inside the 16 s. It is
    // answered, which stops further retries.
    pair.run(16s);
    EXPECT_EQ(initiationTimes(pair.net, pair.client, pair.times).size(), 3u);
    EXPECT_EQ(pair.server.delivered.size(), 2u);
}

TEST(WireGuardTimers, RekeyAfterTimeOnlyByTheInitiator) {
    TimedPair pair;
    pair.sendFromClient();
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2"));
    pair.pumpTimed();
    pair.run(119s);
    // At 119 s the keys are one second short of the 120 s rekey age, so this packet goes out on
    // them without a new initiation.
    pair.sendFromClient();
    EXPECT_EQ(initiationTimes(pair.net, pair.client, pair.times).size(), 1u);
    pair.run(1s);
    // The server sending on old keys does not start a handshake.
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2"));
    pair.pumpTimed();
    EXPECT_EQ(pair.net.countSentBy(pair.server, wg::kInitiationSize), 0u);
    // The keys are now 120 s old and the client began the session, so its next packet starts a
    // second handshake. The age alone did not: the rekey is triggered by sending.
    pair.sendFromClient();
    EXPECT_EQ(initiationTimes(pair.net, pair.client, pair.times).size(), 2u);
    EXPECT_EQ(pair.server.engine->counters(pair.client.publicKey)->handshakesCompleted, 2u);
}

TEST(WireGuardTimers, RejectAfterTimeStopsOldKeys) {
    TimedPair pair;
    pair.sendFromClient();
    const std::size_t delivered = pair.server.delivered.size();
    // No handshake can complete from now on.
    pair.net.drop = [](const Datagram& d) { return d.bytes.size() == wg::kInitiationSize; };
    pair.run(180s);
    // Taken after the 180 s have passed, so the loop looks just at what the send at that age
    // produces.
    const std::size_t logged = pair.net.log.size();
    pair.sendFromClient();
    for (std::size_t i = logged; i < pair.net.log.size(); ++i)
        EXPECT_EQ(pair.net.log[i].bytes.size(), wg::kInitiationSize) << "no transport on keys 180 s old";
    EXPECT_EQ(pair.server.delivered.size(), delivered);
}

TEST(WireGuardTimers, KeepalivesPassiveAndPersistent) {
    TimedPair pair;
    pair.sendFromClient();
    const std::size_t logged = pair.net.log.size();
    // The server got data and sends nothing: a keepalive 10 s later.
    pair.run(11s);
    std::size_t keepalives = 0;
    // A keepalive is a transport message with an empty payload: 16 bytes of header and 16 of tag.
    // The sender's address separates the server's keepalives from the client's.
    for (std::size_t i = logged; i < pair.net.log.size(); ++i)
        if (pair.net.log[i].from == pair.server.address && pair.net.log[i].bytes.size() == 32) ++keepalives;
    EXPECT_EQ(keepalives, 1u);
    EXPECT_TRUE(pair.server.delivered.size() == 1 && pair.client.delivered.empty());

    // A persistent keepalive of 25 s from the client.
    pair.client.engine->set("public_key=" + hex(pair.server.publicKey) + "\npersistent_keepalive_interval=25\n");
    const std::size_t start = pair.net.log.size();
    pair.run(60s);
    std::vector<wg::Nanos> sent;
    for (std::size_t i = start; i < pair.net.log.size(); ++i)
        if (pair.net.log[i].from == pair.client.address && pair.net.log[i].bytes.size() == 32) sent.push_back(pair.times[i]);
    // A third keepalive would need 75 s, so 60 s leaves room for two. Their distance can be
    // compared exactly, as 25 s is a whole number of 100 ms steps.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1] - sent[0], 25s);
}

TEST(WireGuardTimers, NewHandshakeWhenDataGetsNoAnswer) {
    TimedPair pair;
    // The server hears the client's initiations and nothing else.
    pair.net.drop = [&](const Datagram& d) { return d.to == pair.server.address && d.bytes.size() != wg::kInitiationSize; };
    pair.sendFromClient();
    pair.run(14s);
    EXPECT_EQ(initiationTimes(pair.net, pair.client, pair.times).size(), 1u);
    // The client waits 15 s for an answer to its data, the 10 s keepalive time plus the 5 s
    // handshake timeout. The server never received the data, so it has no reason to send a
    // keepalive that would stop this timer.
    pair.run(1s);
    EXPECT_EQ(initiationTimes(pair.net, pair.client, pair.times).size(), 2u);
}

TEST(WireGuardTimers, SessionExpiresAfterThreeRejectTimes) {
    TimedPair pair;
    pair.sendFromClient();
    // Three times the 180 s reject time is 540 s. One second earlier both sides still hold the
    // keypair, although it is far too old to carry data.
    pair.run(539s);
    EXPECT_EQ(pair.client.engine->counters(pair.server.publicKey)->keypairs, 1u);
    EXPECT_EQ(pair.server.engine->counters(pair.client.publicKey)->keypairs, 1u);
    pair.run(1s);
    EXPECT_EQ(pair.client.engine->counters(pair.server.publicKey)->keypairs, 0u);
    EXPECT_EQ(pair.server.engine->counters(pair.client.publicKey)->keypairs, 0u);
    pair.sendFromClient();
    // With no keypair left the client has to start again, and the packet is delivered over the new
    // session.
    EXPECT_EQ(initiationTimes(pair.net, pair.client, pair.times).size(), 2u);
    EXPECT_EQ(pair.server.delivered.size(), 2u);
}

TEST(WireGuardTimers, PreviousKeysStillOpenPacketsInFlightAfterRekey) {
    TimedPair pair;
    pair.sendFromClient();
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2"));
    // Hold one server packet on the old keys.
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2", 99));
    // Copied and removed before the pump, so the client has not seen this packet and cannot refuse
    // it later as a replay.
    auto held = pair.net.queue.back();
    pair.net.queue.pop_back();
    pair.pumpTimed();
    // The age of 121 s is chosen to lie between two limits: past 120 s, so the next send rekeys,
    // and under 180 s, so the old keys may still open the held packet.
    pair.run(121s);
    pair.sendFromClient();  // rekeys
    EXPECT_EQ(pair.client.engine->counters(pair.server.publicKey)->handshakesCompleted, 2u);
    pair.net.inject(held.from, held.to, held.bytes);
    pair.pumpTimed();
    // The size of 99 identifies the held packet, which the client could open just with the keys
    // from before the rekey.
    EXPECT_EQ(pair.client.delivered.back().size(), 99u);
}

}  // namespace
