/*
 * Drives a ControlChannel from both sides of its traffic and checks what it returns, queues, logs
 * and throws. Inbound packets go through enqueueInboundPacket, which releases them in id order and
 * holds early ones within fixed limits; outbound messages are cut by enqueueOutboundPackets, sent
 * by writeOutboundPackets and retired by readAcks. The server is played by a second serializer,
 * which makes the bytes given to readInboundPacket or parses what the channel wrote. A channel
 * needs reset(true) before it can queue or acknowledge, because that call gives it a session id.
 * Time comes from a clock the fixture owns, so resend intervals are tested without waiting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "CorvaneOpenVPNProtocol/ControlChannel.hpp"
#include "support/LogLines.hpp"

namespace corvane::OpenVPN {
namespace {

// Eight bytes, the same length as the id the channel makes for itself.
const Data serverSid = dataFromHex("a1a2a3a4a5a6a7a8");

// A channel over the plain serializer with a clock the test moves.
struct PlainChannel {
    // The clock captures this, so the object must stay where it was built: a copied or moved one
    // would still read the old object's now. The tests keep it as a local and take references to
    // its channel.
    PlainChannel() : channel(std::make_shared<PlainSerializer>(), [this] { return now; }) {
        // Order matters here: reset(true) clears the remote session id, so setting that id first
        // would lose it.
        channel.reset(true);
        channel.setRemoteSessionId(serverSid);
    }
    // With the default payload such a packet weighs 33 in the inbound queue: 1 for the payload and
    // 32 fixed.
    ControlPacket fromServer(std::uint32_t id, std::size_t payloadLength = 1) const {
        return ControlPacket(PacketCode::controlV1, 0, serverSid, id, Data(payloadLength, 0x42));
    }
    // In seconds. Declared before the channel, so it already has its value when the channel is
    // constructed with the clock that reads it.
    double now = 100.0;
    ControlChannel channel;
};

// Runs the call and gives back the kind of OpenVPNError it threw, with its text if asked for. If
// nothing is thrown the failure is recorded at once, so the returned native is just a filler. An
// exception of another type passes through and fails the test in gtest itself.
OpenVPNError::Case thrownCase(const std::function<void()>& call, std::string* message = nullptr) {
    try {
        call();
    } catch (const OpenVPNError& error) {
        if (message) *message = error.message();
        return error.kind();
    }
    ADD_FAILURE() << "no OpenVPNError thrown";
    return OpenVPNError::Case::native;
}

// Keeps the order of the packets, so a comparison against a list checks sequence as well as
// content.
std::vector<std::uint32_t> ids(const std::vector<ControlPacket>& packets) {
    std::vector<std::uint32_t> out;
    for (const auto& packet : packets) out.push_back(packet.packetId());
    return out;
}

// The window is 1024 ids wide and starts at the id due next. With 5 due it covers 5 to 1028, so
// 1028 is held and 1029 is refused.
TEST(ControlChannelInbound, ReleasesInOrderAndBoundsTheWindow) {
    PlainChannel f;
    auto& channel = f.channel;
    for (std::uint32_t id = 0; id < 5; ++id) EXPECT_EQ(ids(channel.enqueueInboundPacket(f.fromServer(id))),
                                                       std::vector<std::uint32_t>{id});
    // The counter names the id due next, not the last one received. The window sums below count
    // from this 5, hence the assert.
    ASSERT_EQ(channel.currentPacketId().inbound, 5u);

    // Ahead of its turn: held, nothing released.
    EXPECT_TRUE(channel.enqueueInboundPacket(f.fromServer(7)).empty());
    // Arrives after 7 but has to be released before it, so the queue cannot simply work in order
    // of arrival.
    EXPECT_TRUE(channel.enqueueInboundPacket(f.fromServer(6)).empty());
    EXPECT_TRUE(channel.enqueueInboundPacket(f.fromServer(9)).empty());
    // The last id inside the window is held; one past it is refused.
    EXPECT_TRUE(channel.enqueueInboundPacket(f.fromServer(5 + 1023)).empty());
    std::string message;
    EXPECT_EQ(thrownCase([&] { channel.enqueueInboundPacket(f.fromServer(5 + 1024)); }, &message),
              OpenVPNError::Case::controlChannel);
    EXPECT_EQ(message, "Control receive window exceeded");
    // The four are 6, 7, 9 and 1028. The refused 1029 was not added before the throw.
    EXPECT_EQ(channel.inboundQueue().size(), 4u);
    // An old packet changes nothing.
    EXPECT_TRUE(channel.enqueueInboundPacket(f.fromServer(4)).empty());
    // An id below the one due is dropped without an error, since a peer may resend what it has not
    // yet seen acknowledged. The counter does not move back.
    EXPECT_EQ(channel.currentPacketId().inbound, 5u);

    // 5 releases 6 and 7 with it; 9 waits for 8.
    EXPECT_EQ(ids(channel.enqueueInboundPacket(f.fromServer(5))), (std::vector<std::uint32_t>{5, 6, 7}));
    EXPECT_EQ(channel.currentPacketId().inbound, 8u);
    EXPECT_EQ(ids(channel.inboundQueue()), (std::vector<std::uint32_t>{9, 1028}));
    // Each held packet is charged its payload plus a fixed 32, so empty packets are not free
    // either. Two packets of one byte make 66, and releasing 9 takes its 33 off again.
    EXPECT_EQ(channel.inboundQueuedBytes(), 2 * (1 + 32));
    EXPECT_EQ(ids(channel.enqueueInboundPacket(f.fromServer(8))), (std::vector<std::uint32_t>{8, 9}));
    EXPECT_EQ(channel.inboundQueuedBytes(), 1 + 32);
}

// A packet is checked for its id, size, kind and session whether or not it is due, and a refusal
// leaves the queue and the counter as they were.
TEST(ControlChannelInbound, RefusesWhatCannotBeHeld) {
    PlainChannel f;
    auto& channel = f.channel;
    std::string message;
    // The id that marks acknowledgements, and oversized payloads, even when due.
    EXPECT_EQ(thrownCase([&] { channel.enqueueInboundPacket(f.fromServer(0xFFFFFFFF)); }, &message),
              OpenVPNError::Case::controlChannel);
    EXPECT_EQ(message, "Control receive window exceeded");
    // Id 0 is due and would be handed straight on, so the size limit is shown to hold for packets
    // that never wait in the queue.
    EXPECT_EQ(thrownCase([&] { channel.enqueueInboundPacket(f.fromServer(0, 65536)); }, &message),
              OpenVPNError::Case::controlChannel);
    EXPECT_EQ(message, "Control receive window exceeded");
    // 65535 is the largest payload taken. Id 0 is still accepted here because the refused packet
    // with the same id did not advance the counter.
    EXPECT_EQ(channel.enqueueInboundPacket(f.fromServer(0, 65535)).size(), 1u);

    // Acknowledgements and packets of another session are never queued.
    EXPECT_EQ(thrownCase([&] {
                  // This ack carries the right server session id and still gives sessionMismatch,
                  // so that case also stands for a packet of the wrong kind.
                  channel.enqueueInboundPacket(ControlPacket(0, serverSid, {1}, *channel.sessionId()));
              }),
              OpenVPNError::Case::sessionMismatch);
    EXPECT_EQ(thrownCase([&] {
                  channel.enqueueInboundPacket(
                      ControlPacket(PacketCode::controlV1, 0, dataFromHex("0000000000000001"), 1, Data{1}));
              }),
              OpenVPNError::Case::sessionMismatch);
    EXPECT_TRUE(channel.inboundQueue().empty());
    // Just the 65535 byte packet was counted, which moved the due id from 0 to 1.
    EXPECT_EQ(channel.currentPacketId().inbound, 1u);
}

// Resending is normal on a lossy link. If each copy were charged, repeats of one early packet
// could fill the queue on their own.
TEST(ControlChannelInbound, DuplicateIsHeldAndWeighedOnce) {
    PlainChannel f;
    ControlPacket withAcks = f.fromServer(3, 10);
    withAcks.setAckIds(std::vector<std::uint32_t>{1, 2});
    withAcks.setAckRemoteSessionId(*f.channel.sessionId());
    // Payload 10, acknowledgement data 8 and the fixed 32 make 50.
    EXPECT_EQ(ControlChannel::weight(withAcks), 10 + 8 + 32);
    EXPECT_TRUE(f.channel.enqueueInboundPacket(withAcks).empty());
    // The second copy is dropped without a throw and without weight. Charged twice, the total
    // below would be 100.
    EXPECT_TRUE(f.channel.enqueueInboundPacket(withAcks).empty());
    EXPECT_EQ(f.channel.inboundQueue().size(), 1u);
    EXPECT_EQ(f.channel.inboundQueuedBytes(), 50);
}

// At most 256 packets are held, however small they are. Id 0 stays missing until the end, so
// nothing is released while the queue fills.
TEST(ControlChannelInbound, QueueCountBound) {
    PlainChannel f;
    auto& channel = f.channel;
    for (std::uint32_t id = 1; id <= 255; ++id) ASSERT_TRUE(channel.enqueueInboundPacket(f.fromServer(id)).empty());
    // 255 held: one more is still taken.
    EXPECT_TRUE(channel.enqueueInboundPacket(f.fromServer(256)).empty());
    ASSERT_EQ(channel.inboundQueue().size(), 256u);
    std::string message;
    // Id 300 lies well inside the window of 0 to 1023 and its payload is empty, so the count is
    // the one limit that can refuse it.
    EXPECT_EQ(thrownCase([&] { channel.enqueueInboundPacket(f.fromServer(300, 0)); }, &message),
              OpenVPNError::Case::controlChannel);
    EXPECT_EQ(message, "Control receive queue full");
    EXPECT_EQ(channel.inboundQueue().size(), 256u);
    // The packet that is due still goes through and drains the queue.
    EXPECT_EQ(channel.enqueueInboundPacket(f.fromServer(0)).size(), 257u);
    EXPECT_TRUE(channel.inboundQueue().empty());
    EXPECT_EQ(channel.inboundQueuedBytes(), 0);
}

// The total weight of held packets is limited to 1048576. Seventeen packets of 60032 weigh
// 1020544, and an eighteenth would bring that to 1080576.
TEST(ControlChannelInbound, QueueWeightBound) {
    PlainChannel f;
    auto& channel = f.channel;
    for (std::uint32_t id = 1; id <= 17; ++id) {
        ASSERT_TRUE(channel.enqueueInboundPacket(f.fromServer(id, 60000)).empty());
    }
    EXPECT_EQ(channel.inboundQueuedBytes(), 17 * 60032);
    std::string message;
    EXPECT_EQ(thrownCase([&] { channel.enqueueInboundPacket(f.fromServer(18, 60000)); }, &message),
              OpenVPNError::Case::controlChannel);
    EXPECT_EQ(message, "Control receive queue full");
    // The weight is tested before the packet is added, so the refused one leaves no charge behind.
    EXPECT_EQ(channel.inboundQueuedBytes(), 17 * 60032);
    // A smaller packet that fits below the limit is still held.
    EXPECT_TRUE(channel.enqueueInboundPacket(f.fromServer(18, 1048576 - 17 * 60032 - 32)).empty());
    EXPECT_EQ(channel.inboundQueuedBytes(), 1048576);
}

// Two channels cover the two situations a packet can meet: fresh has no remote session id yet,
// while known expects serverSid.
TEST(ControlChannelValidation, AcceptanceRules) {
    ControlChannel fresh(std::make_shared<PlainSerializer>());
    fresh.reset(true);
    PlainChannel known;

    const Data otherSid = dataFromHex("0102030405060708");
    using C = OpenVPNError::Case;
    // One row is one call of validateInboundPacket together with its expected outcome.
    struct Case {
        const char* name;
        // Picks the channel: true for the one that knows serverSid, false for the fresh one.
        bool remoteKnown;
        ControlPacket packet;
        // Id of the key in use. A packet for another key is refused, unless it is a soft reset for
        // nextKey.
        std::uint8_t key;
        // Whether a server hard reset may open the session at this point. It matters while the
        // remote session id is unknown, and then the reset must also have packet id 0.
        bool welcome;
        // Id a soft reset may introduce. Empty when no such change of key is expected.
        std::optional<std::uint8_t> nextKey;
        // Empty when the packet must be accepted.
        std::optional<C> expected;
        const char* message;
    };
    // Some rows fix the order of the checks. The data opcode meets a channel without a session and
    // still gives controlChannel, so the opcode is looked at before the session. A control packet
    // for key 2 fails with badKey although nextKey is 2, because a soft reset has to come first.
    const std::vector<Case> cases = {
        {"first server reset", false, ControlPacket(PacketCode::hardResetServerV2, 0, otherSid, 0, std::nullopt), 0,
         true, std::nullopt, std::nullopt, ""},
        {"server reset not welcome", false,
         ControlPacket(PacketCode::hardResetServerV2, 0, otherSid, 0, std::nullopt), 0, false, std::nullopt,
         C::missingSessionId, ""},
        {"server reset with id 1 before session", false,
         ControlPacket(PacketCode::hardResetServerV2, 0, otherSid, 1, std::nullopt), 0, true, std::nullopt,
         C::missingSessionId, ""},
        {"control before session", false, ControlPacket(PacketCode::controlV1, 0, otherSid, 0, Data{1}), 0, true,
         std::nullopt, C::missingSessionId, ""},
        {"ack before session", false, ControlPacket(0, otherSid, {0}, Data(8, 0)), 0, true, std::nullopt,
         C::missingSessionId, ""},
        {"client opcode", true, ControlPacket(PacketCode::hardResetClientV2, 0, serverSid, 0, std::nullopt), 0,
         true, std::nullopt, C::controlChannel, "Unexpected control opcode"},
        {"data opcode", false, ControlPacket(PacketCode::dataV2, 0, serverSid, 0, std::nullopt), 0, true,
         std::nullopt, C::controlChannel, "Unexpected control opcode"},
        {"other session", true, ControlPacket(PacketCode::controlV1, 0, otherSid, 1, Data{1}), 0, false,
         std::nullopt, C::sessionMismatch, ""},
        {"soft reset not first", true, ControlPacket(PacketCode::softResetV1, 1, serverSid, 4, std::nullopt), 1,
         false, std::nullopt, C::controlChannel, "Reset without initial packet ID"},
        {"repeated server reset not first", true,
         ControlPacket(PacketCode::hardResetServerV2, 0, serverSid, 2, std::nullopt), 0, true, std::nullopt,
         C::controlChannel, "Reset without initial packet ID"},
        {"soft reset of next key", true, ControlPacket(PacketCode::softResetV1, 2, serverSid, 0, std::nullopt), 1,
         false, 2, std::nullopt, ""},
        {"control with next key", true, ControlPacket(PacketCode::controlV1, 2, serverSid, 0, Data{1}), 1, false,
         2, C::badKey, ""},
        {"soft reset without next key", true, ControlPacket(PacketCode::softResetV1, 2, serverSid, 0, std::nullopt),
         1, false, std::nullopt, C::badKey, ""},
        {"control of current key", true, ControlPacket(PacketCode::controlV1, 1, serverSid, 7, Data{1}), 1, false,
         2, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Validation is called through a const reference: it judges a packet and records nothing,
        // which lets the rows share two channels in any order.
        const ControlChannel& channel = c.remoteKnown ? known.channel : fresh;
        auto call = [&] { channel.validateInboundPacket(c.packet, c.key, c.welcome, c.nextKey); };
        if (!c.expected) {
            EXPECT_NO_THROW(call());
            continue;
        }
        std::string message;
        EXPECT_EQ(thrownCase(call, &message), *c.expected);
        // The text is compared too. Session and key errors carry none, so their rows expect an
        // empty string.
        EXPECT_EQ(message, c.message);
    }
}

// 2500 bytes at a limit of 1000 become payloads of 1000, 1000 and 500. Ids run on from one message
// to the next.
TEST(ControlChannelOutbound, CutsMessagesIntoNumberedPackets) {
    PlainChannel f;
    auto& channel = f.channel;
    const Data message(2500, 0x17);
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, message, 1000);
    // An empty message still makes one packet. Resets are queued this way and need an id of their
    // own to be acknowledged.
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, ByteView{}, 1000);
    const auto& queued = channel.outboundQueue();
    ASSERT_EQ(queued.size(), 4u);
    const std::vector<std::size_t> sizes{1000, 1000, 500, 0};
    Data joined;
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].packetId(), i);
        EXPECT_EQ(queued[i].sessionId(), *channel.sessionId());
        // The payload of the fourth packet is present but empty, which is different from having
        // none.
        ASSERT_TRUE(queued[i].payload());
        EXPECT_EQ(queued[i].payload()->size(), sizes[i]);
        // The first three packets are the first message. The fourth belongs to the empty one and
        // has nothing to add.
        if (i < 3) joined.insert(joined.end(), queued[i].payload()->begin(), queued[i].payload()->end());
    }
    EXPECT_EQ(joined, message);
    EXPECT_EQ(channel.currentPacketId().outbound, 4u);
}

// Packets stay queued after sending and go out again once 0.1 s has passed since their own last
// send, until they are acknowledged. The send time is kept for each packet, not for the queue as a
// whole.
TEST(ControlChannelOutbound, ResendsUnacknowledgedAfterTheInterval) {
    PlainChannel f;
    auto& channel = f.channel;
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, Data(10, 1), 1000);
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, Data(10, 2), 1000);

    PlainSerializer server;
    const auto first = channel.writeOutboundPackets();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(server.deserialize(first[1], 0, std::nullopt)->packetId(), 1u);
    // Ids enter pendingAcks when their packets are written, so this has to be checked after the
    // write.
    EXPECT_EQ(channel.pendingAcks(), (std::set<std::uint32_t>{0, 1}));
    // The clock reads 100.05, half the interval after the first send.
    f.now += 0.05;
    EXPECT_TRUE(channel.writeOutboundPackets().empty());
    // A packet queued meanwhile goes out at once, alone.
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, Data(10, 3), 1000);
    EXPECT_EQ(channel.writeOutboundPackets().size(), 1u);
    // The clock now reads 100.11, so the first two were sent 0.11 s ago and the third 0.06 s ago.
    // The step stays clear of an exact 0.1, where rounding of doubles could decide either way.
    f.now += 0.06;
    // 0.1 s since the first two were sent: both again, the third still waits.
    const auto again = channel.writeOutboundPackets();
    ASSERT_EQ(again.size(), 2u);
    // The bytes are the same as before, packet id included, which lets the receiver recognise a
    // repeat of something it already has.
    EXPECT_EQ(again[0], first[0]);

    // Acknowledged packets are never sent again; unknown ids are ignored.
    channel.readAcks({0, 2, 77}, *channel.sessionId());
    EXPECT_EQ(ids(channel.outboundQueue()), std::vector<std::uint32_t>{1});
    EXPECT_EQ(channel.pendingAcks(), std::set<std::uint32_t>{1});
    // Long past the interval, yet one packet is written: id 1 is all that is left.
    f.now += 1;
    EXPECT_EQ(channel.writeOutboundPackets().size(), 1u);
}

TEST(ControlChannelAcks, AcksOfAnotherSessionChangeNothing) {
    PlainChannel f;
    auto& channel = f.channel;
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, Data(4, 1), 1000);
    // Needed so that id 0 is pending. Without a write pendingAcks would be empty and the check
    // after the refusal would prove nothing.
    channel.writeOutboundPackets();
    // Must exist before the call whose log lines it is to catch.
    testing::LogLines log;
    const Data other = dataFromHex("0011223344556677");
    EXPECT_EQ(thrownCase([&] { channel.readAcks({0}, other); }), OpenVPNError::Case::sessionMismatch);
    // The id received stands first and the channel's own id second.
    EXPECT_TRUE(log.contains(LogLevel::error, "Control: Ack session mismatch (0011223344556677 != " +
                                                  toHex(*channel.sessionId()) + ")"));
    // The session is compared before an ack is applied, so packet 0 remains queued and pending.
    EXPECT_EQ(channel.outboundQueue().size(), 1u);
    EXPECT_EQ(channel.pendingAcks().size(), 1u);

    // The same ack arriving inside a packet from the server is applied by the read.
    PlainSerializer server;
    ControlPacket reply(PacketCode::controlV1, 0, serverSid, 0, Data{9});
    reply.setAckIds(std::vector<std::uint32_t>{0});
    reply.setAckRemoteSessionId(*channel.sessionId());
    // Parses the bytes, applies the acks they carry and returns the packet for the caller to
    // enqueue. The validator argument is optional and left out here.
    const ControlPacket read = channel.readInboundPacket(server.serialize(reply), 0);
    EXPECT_EQ(read.packetId(), 0u);
    EXPECT_TRUE(channel.outboundQueue().empty());
    EXPECT_TRUE(channel.pendingAcks().empty());

    // A standalone ack is written once and never queued.
    const Data ack = channel.writeAcks(0, {0}, serverSid);
    const auto parsed = server.deserialize(ack, 0, std::nullopt);
    EXPECT_EQ(parsed->code(), PacketCode::ackV1);
    EXPECT_EQ(*parsed->ackIds(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(*parsed->ackRemoteSessionId(), serverSid);
    // The packet is signed with the channel's own session id, while the acknowledged one is the
    // server's. Swapped, the peer would refuse both.
    EXPECT_EQ(parsed->sessionId(), *channel.sessionId());
    EXPECT_TRUE(channel.outboundQueue().empty());
}

TEST(ControlChannelRead, RefusalsAreLoggedAndLeaveTheChannel) {
    PlainChannel f;
    auto& channel = f.channel;
    testing::LogLines log;
    std::string message;
    // The limit applies to the raw bytes, before parsing. 0x20 is the first byte of a control
    // packet with key 0, so it is the length that gets this input refused.
    EXPECT_EQ(thrownCase([&] { channel.readInboundPacket(Data(65536, 0x20), 0); }, &message),
              OpenVPNError::Case::controlChannel);
    EXPECT_EQ(message, "Oversized control packet");
    // The expected line is built from what() of an equal error, so it follows whatever format that
    // class uses.
    EXPECT_TRUE(log.contains(LogLevel::error, "Control: Channel failure " + std::string(OpenVPNError::controlChannel("Oversized control packet").what())));
    // Malformed bytes give the serializer's defect as a channel error.
    EXPECT_EQ(thrownCase([&] { channel.readInboundPacket(Data{0x20, 1, 2}, 0); }),
              OpenVPNError::Case::controlChannel);

    // A validator refusal stops the packet before its acks are applied.
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, Data(4, 1), 1000);
    // Key 3, while the validator below is told that key 0 is in use and no next key exists.
    ControlPacket reply(PacketCode::controlV1, 3, serverSid, 0, Data{9});
    reply.setAckIds(std::vector<std::uint32_t>{0});
    reply.setAckRemoteSessionId(*channel.sessionId());
    const Data bytes = PlainSerializer().serialize(reply);
    EXPECT_EQ(thrownCase([&] {
                  // The validator runs after parsing and before the acks take effect, and what it
                  // throws reaches the caller unchanged.
                  channel.readInboundPacket(bytes, 0, [&](const ControlPacket& packet) {
                      channel.validateInboundPacket(packet, 0, false, std::nullopt);
                  });
              }),
              OpenVPNError::Case::badKey);
    // Packet 0 is still queued. Had its ack been applied first, a refused packet could have ended
    // the resending of a message the server never got.
    EXPECT_EQ(channel.outboundQueue().size(), 1u);
}

// Both ends use the same 256 bytes in opposite directions, so what one signs with its send key the
// other checks with its receive key.
TEST(ControlChannelRead, ForgedTLSAuthPacketIsANativeError) {
    const Data keyBytes = SecureRandom::data(256);
    const StaticKey clientKey(keyBytes, StaticKey::Direction::client);
    const StaticKey serverKey(keyBytes, StaticKey::Direction::server);
    ControlChannel channel(std::make_shared<AuthSerializer>("SHA256", *clientKey.hmacSendKey(),
                                                            *clientKey.hmacReceiveKey()));
    channel.reset(true);
    AuthSerializer server("SHA256", *serverKey.hmacSendKey(), *serverKey.hmacReceiveKey());
    Data bytes = server.serialize(ControlPacket(PacketCode::hardResetServerV2, 0, serverSid, 0, std::nullopt));
    // A good packet is read first. It shows that the two key sets match, so the failure below
    // comes from the changed byte.
    EXPECT_EQ(channel.readInboundPacket(bytes, 0).code(), PacketCode::hardResetServerV2);
    bytes = server.serialize(ControlPacket(PacketCode::controlV1, 0, serverSid, 1, Data{1, 2, 3}));
    // The last byte is payload. Flipping one bit leaves the packet well formed but no longer
    // matching its HMAC.
    bytes.back() ^= 1;
    try {
        channel.readInboundPacket(bytes, 0);
        ADD_FAILURE() << "forged packet accepted";
    } catch (const OpenVPNError& error) {
        // A failed HMAC gives native, whereas malformed plain bytes give controlChannel.
        EXPECT_EQ(error.kind(), OpenVPNError::Case::native);
    }
}

// reset(false) clears queues, counters and buffers but stays in the session. reset(true) also
// draws a new session id and forgets the server's.
TEST(ControlChannelReset, NewSessionOrSoftReset) {
    PlainChannel f;
    auto& channel = f.channel;
    const Data firstId = *channel.sessionId();
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, Data(4, 1), 1000);
    channel.writeOutboundPackets();
    // Packet 2 is held and packet 0 released, so the queue, its weight and the due id all differ
    // from their starting values before the reset.
    channel.enqueueInboundPacket(f.fromServer(2));
    channel.enqueueInboundPacket(f.fromServer(0));
    // A mark inside the buffer, to show that its contents are zeroed and not just its length
    // restored.
    channel.plainBuffer().mutableBytes()[10] = 7;
    channel.dataCount().inbound = 99;

    channel.reset(false);
    EXPECT_EQ(*channel.sessionId(), firstId);
    EXPECT_EQ(*channel.remoteSessionId(), serverSid);
    EXPECT_TRUE(channel.outboundQueue().empty() && channel.inboundQueue().empty() && channel.pendingAcks().empty());
    EXPECT_EQ(channel.currentPacketId().pair(), std::make_pair(0u, 0u));
    EXPECT_EQ(channel.inboundQueuedBytes(), 0);
    EXPECT_EQ(channel.plainBuffer().count(), ControlChannel::plainBufferLength);
    EXPECT_EQ(channel.plainBuffer().bytes()[10], 0);
    EXPECT_EQ(channel.dataCount().inbound, 0);

    channel.reset(true);
    // The new id is random over eight bytes, so an accidental match is not a practical concern.
    EXPECT_NE(*channel.sessionId(), firstId);
    EXPECT_EQ(channel.sessionId()->size(), 8u);
    EXPECT_FALSE(channel.remoteSessionId());
}

// The replay id of a tls-crypt packet: the 4 bytes after opcode and session id.
std::uint32_t wrapReplayId(const Data& wire) {
    return (std::uint32_t{wire[9]} << 24) | (std::uint32_t{wire[10]} << 16) | (std::uint32_t{wire[11]} << 8) | wire[12];
}

// A tls-crypt packet has two numbers: the channel's packet id inside and the wrap's replay id
// outside. The wrap keeps its keys across a soft reset, so a replay id used twice would look like
// a replayed packet to the peer.
TEST(ControlChannelReset, SoftResetContinuesTheWrapReplayIds) {
    const StaticKey clientKey(SecureRandom::data(256), StaticKey::Direction::client);
    ControlChannel channel(std::make_shared<CryptSerializer>(*clientKey.cipherEncryptKey(),
                                                             *clientKey.cipherDecryptKey(), *clientKey.hmacSendKey(),
                                                             *clientKey.hmacReceiveKey(), std::nullopt));
    channel.reset(true);
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, Data(4, 1), 1000);
    channel.enqueueOutboundPackets(PacketCode::controlV1, 0, Data(4, 2), 1000);
    auto wire = channel.writeOutboundPackets();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wrapReplayId(wire[0]), 1u);
    EXPECT_EQ(wrapReplayId(wire[1]), 2u);
    // A soft reset starts the channel's packet ids over, not the wrap's.
    channel.reset(false);
    // Queued with key 1 and no payload, giving a single packet.
    channel.enqueueOutboundPackets(PacketCode::softResetV1, 1, Data{}, 1000);
    wire = channel.writeOutboundPackets();
    ASSERT_EQ(wire.size(), 1u);
    // The wrap goes on from 2 to 3 while the packet inside has id 0 again.
    EXPECT_EQ(wrapReplayId(wire[0]), 3u);
    EXPECT_EQ(channel.outboundQueue().front().packetId(), 0u);
    // A new session starts both over.
    channel.reset(true);
    channel.enqueueOutboundPackets(PacketCode::hardResetClientV2, 0, Data{}, 1000);
    wire = channel.writeOutboundPackets();
    EXPECT_EQ(wrapReplayId(wire[0]), 1u);
}

// Queueing without a session id ends the process, whereas writing or reading acks in the same
// state throws an error the caller can handle.
TEST(ControlChannelDeath, QueueingWithoutSessionIdStops) {
    ControlChannel channel(std::make_shared<PlainSerializer>());
    // The call runs in a child process, so the channel in this one is untouched and can be used
    // for the two checks that follow. The parentheses are escaped because the text is a regular
    // expression.
    EXPECT_DEATH(channel.enqueueOutboundPackets(PacketCode::controlV1, 0, Data{1}, 1000),
                 "Missing sessionId, do reset\\(forNewSession: true\\) first");
    EXPECT_EQ(thrownCase([&] { channel.writeAcks(0, {0}, serverSid); }), OpenVPNError::Case::missingSessionId);
    EXPECT_EQ(thrownCase([&] { channel.readAcks({0}, serverSid); }), OpenVPNError::Case::missingSessionId);
}

// Acks normally go out as plain, unqueued packets. When the server asks for the wrapped key, the
// first one is sent as controlWkcV1 with the key attached and is treated as a reliable packet.
// Later acks are plain again.
TEST(ControlChannelCryptV2, FirstAckCarriesTheWrappedKey) {
    const Data keyBytes = SecureRandom::data(256);
    const StaticKey clientKey(keyBytes, StaticKey::Direction::client);
    const StaticKey serverKey(keyBytes, StaticKey::Direction::server);
    const Data wrappedKey = Data(100, 0x5a);
    ControlChannel channel(std::make_shared<CryptSerializer>(*clientKey.cipherEncryptKey(),
                                                             *clientKey.cipherDecryptKey(), *clientKey.hmacSendKey(),
                                                             *clientKey.hmacReceiveKey(), wrappedKey));
    channel.reset(true);
    // The server end is given no wrapped key, since the client is the one that sends it.
    CryptSerializer server(*serverKey.cipherEncryptKey(), *serverKey.cipherDecryptKey(), *serverKey.hmacSendKey(),
                           *serverKey.hmacReceiveKey(), std::nullopt);
    // Early negotiation: flags TLV asking for the key again.
    const Data reset = server.serialize(ControlPacket(PacketCode::hardResetServerV2, 0, serverSid, 0,
                                                      Data{0x00, 0x01, 0x00, 0x02, 0x00, 0x01}));
    // Reading this reset is what makes the serializer report needsWrappedKey, so it must come
    // before the first ack is written.
    channel.readInboundPacket(reset, 0);
    channel.setRemoteSessionId(serverSid);
    // The cast is valid because this channel was built with a CryptSerializer. The reference is to
    // the channel's own object, so it shows later changes.
    auto& crypt = static_cast<CryptSerializer&>(channel.serializer());
    ASSERT_TRUE(crypt.needsWrappedKey());

    const Data first = channel.writeAcks(0, {0}, serverSid);
    EXPECT_EQ(first[0] >> 3, static_cast<int>(PacketCode::controlWkcV1));
    // The wrapped key is the last 100 bytes as given, appended after the encrypted part.
    EXPECT_EQ(Data(first.end() - 100, first.end()), wrappedKey);
    EXPECT_TRUE(crypt.queuedWrappedKey());
    // Unlike a plain ack it is queued and takes packet id 0, so it is sent again if lost.
    // Otherwise the server might never receive the key.
    ASSERT_EQ(channel.outboundQueue().size(), 1u);
    EXPECT_EQ(channel.outboundQueue()[0].code(), PacketCode::controlWkcV1);
    EXPECT_EQ(channel.outboundQueue()[0].packetId(), 0u);
    EXPECT_EQ(channel.currentPacketId().outbound, 1u);
    // Already pending, because writeAcks both queued the packet and sent it.
    EXPECT_EQ(channel.pendingAcks(), std::set<std::uint32_t>{0});

    // Once the wrapped key has been queued the next ack is a plain ackV1, and the queue does not
    // grow.
    const Data second = channel.writeAcks(0, {1}, serverSid);
    EXPECT_EQ(second[0] >> 3, static_cast<int>(PacketCode::ackV1));
    EXPECT_EQ(channel.outboundQueue().size(), 1u);
}

// One builder is reused throughout. Each assignment replaces the wrap, and the serializer type
// must follow it.
TEST(ControlChannelSerializerChoice, FollowsTheWrap) {
    ConfigurationBuilder builder(false);
    // A dynamic_cast on the pointer gives null for another type, so these checks test the class
    // really created.
    EXPECT_NE(dynamic_cast<PlainSerializer*>(ControlChannel::makeSerializer(builder.build()).get()), nullptr);

    const StaticKey key(SecureRandom::data(256), StaticKey::Direction::client);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, key);
    EXPECT_NE(dynamic_cast<AuthSerializer*>(ControlChannel::makeSerializer(builder.build()).get()), nullptr);
    // SHA-512 gives 64 bytes. The length shows that the configured digest reaches the serializer.
    builder.digest = Digest::sha512;
    auto auth = ControlChannel::makeSerializer(builder.build());
    EXPECT_EQ(static_cast<AuthSerializer&>(*auth).hmacLength(), 64);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, key);
    auto crypt = ControlChannel::makeSerializer(builder.build());
    ASSERT_NE(dynamic_cast<CryptSerializer*>(crypt.get()), nullptr);
    // Plain tls-crypt has no client key to send. Only the v2 strategy below passes one on.
    EXPECT_FALSE(static_cast<CryptSerializer&>(*crypt).wrappedClientKey());
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::cryptV2, key, Data(40, 1));
    auto v2 = ControlChannel::makeSerializer(builder.build());
    EXPECT_EQ(*static_cast<CryptSerializer&>(*v2).wrappedClientKey(), Data(40, 1));

    // Version 2 without its wrapped key could not be used, so it is refused when the serializer is
    // made, with an error that names the option at fault.
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::cryptV2, key);
    try {
        ControlChannel::makeSerializer(builder.build());
        ADD_FAILURE() << "v2 wrap without client key accepted";
    } catch (const ConfigurationError& error) {
        EXPECT_EQ(error.kind(), ConfigurationError::Case::malformed);
        EXPECT_EQ(error.option(), "tls-crypt-v2");
    }
}

}  // namespace
}  // namespace corvane::OpenVPN
