/*
 * Pins the bytes of OpenVPN control packets and checks which inputs the serializers refuse.
 * Packets are first built and parsed without protection, which fixes the field order that the
 * tls-auth and tls-crypt tests build on. Those tests pair a client serializer with a server one
 * holding the same keys in swapped roles, so that what one side writes the other reads. The
 * protected serializers count replay ids as they write, so the order of calls decides the expected
 * bytes until a reset.
 */
#include <gtest/gtest.h>

#include "CCorvaneOpenVPNProtocol/ControlChannelSerializer.hpp"
#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "support/ProtocolTestSupport.hpp"

using namespace corvane;
using namespace corvane::testing;
using orvinta::platform::PlatformError;

namespace {

const Data zeroSid(8, 0);
const Data localSid = hex("0102030405060708");
const Data remoteSid = hex("a1a2a3a4a5a6a7a8");
// Given to the serializers as their time, so that signed bytes are the same in each run. It
// appears as 5f000000 in expected packets.
constexpr std::uint32_t fixedTime = 0x5f000000;

// Returns the message of a control channel error, or "no error" if parsing succeeds. Other
// exceptions pass through, so a failed HMAC check cannot be mistaken for a malformed packet.
std::string controlErrorOf(OpenVPN::ControlChannelSerializer& serializer, const Data& data) {
    try {
        serializer.deserialize(data, 0, std::nullopt);
    } catch (const ControlChannelError& error) {
        return error.message();
    }
    return "no error";
}

TEST(ControlPacketTest, PlainBytes) {
    // The first byte holds the opcode in its upper five bits and the key id in the lower three, so
    // 5 << 3 | 0 gives 28. One ack id makes 1 + 8 (session id) + 1 (count) + 4 + 8 (remote session
    // id) = 22 bytes; an ack has no packet id of its own.
    ControlPacket ack(0, zeroSid, {7}, zeroSid);
    EXPECT_TRUE(ack.isAck());
    EXPECT_EQ(toHex(ack.serialized()), "28000000000000000001000000070000000000000000");
    EXPECT_EQ(ack.capacity(), 22);

    ControlPacket bare(PacketCode::controlV1, 0, localSid, 9, std::nullopt);
    EXPECT_EQ(toHex(bare.serialized()), "20010203040506070800" "00000009");

    ControlPacket full(PacketCode::controlV1, 2, localSid, 3, hex("aabb"));
    full.setAckIds(std::vector<std::uint32_t>{1, 2});
    full.setAckRemoteSessionId(remoteSid);
    EXPECT_EQ(toHex(full.serialized()), "220102030405060708" "02" "0000000100000002" "a1a2a3a4a5a6a7a8" "00000003" "aabb");
    // The raw capacity leaves out the opcode and session id: count and two ids, remote session id,
    // packet id and payload make 23 of the 32 bytes.
    EXPECT_EQ(full.rawCapacity(), 1 + 8 + 8 + 4 + 2);
    EXPECT_EQ(full.description(), "{CONTROL_V1 | 2, sid: 0102030405060708, acks: {[1, 2], a1a2a3a4a5a6a7a8}, pid: 3, [2 bytes]}");
    EXPECT_EQ(ack.description(), "{ACK_V1 | 0, sid: 0000000000000000, acks: {[7], 0000000000000000}}");

    EXPECT_EQ(ControlPacket(PacketCode::hardResetClientV2, 0, zeroSid, 0, std::nullopt).serialized()[0], 0x38);
    EXPECT_EQ(packetHeaderByte(PacketCode::controlV1, 2), 0x22);
    EXPECT_EQ(description(static_cast<PacketCode>(0x2A >> 3)), "ACK_V1");
    EXPECT_EQ(description(static_cast<PacketCode>(1)), "UNKNOWN");
    EXPECT_EQ(description(PacketCode::controlWkcV1), "CONTROL_WKC_V1");
}

TEST(ControlPacketTest, PlainParsing) {
    OpenVPN::PlainSerializer plain;
    const auto packet = plain.deserialize(hex("2a" "0102030405060708" "02" "0000000100000002" "a1a2a3a4a5a6a7a8" "ffff"), 0,
                                          std::nullopt);
    EXPECT_EQ(packet->code(), PacketCode::ackV1);
    EXPECT_EQ(packet->key(), 2);
    EXPECT_EQ(*packet->ackIds(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(*packet->ackRemoteSessionId(), remoteSid);
    EXPECT_FALSE(packet->payload());

    const auto control = plain.deserialize(hex("ff" "20" "0102030405060708" "00" "00000005" "c0ffee"), 1, std::nullopt);
    EXPECT_EQ(control->code(), PacketCode::controlV1);
    EXPECT_EQ(control->packetId(), 5u);
    EXPECT_EQ(*control->payload(), hex("c0ffee"));
    EXPECT_FALSE(control->ackIds());
    // The last argument bounds the parse: 14 is 1 + 8 + 1 + 4, just past the packet id, so the
    // payload is absent rather than empty.
    const auto bounded = plain.deserialize(hex("20" "0102030405060708" "00" "00000005" "c0ffee"), 0, 14);
    EXPECT_FALSE(bounded->payload());

    struct Case {
        const char* bytes;
        const char* message;
    };
    // The message names the first field that does not fit. In the fourth row two acks need 8 bytes
    // and 6 are left; in the fifth, one byte is left for the 8-byte remote session id. An ack that
    // lists no ids is refused even though its count byte is present.
    const Case cases[] = {
        {"", "Missing opcode"},
        {"2001020304050607", "Missing sessionId"},
        {"200102030405060708", "Missing ackSize"},
        {"20010203040506070802000000010000", "Missing acks"},
        {"200102030405060708010000000100", "Missing remoteSessionId"},
        {"20010203040506070800", "Missing packetId"},
        {"28010203040506070800", "Ack packet without ids"},
        {"2001020304050607080000000", "Missing packetId"},
    };
    for (const Case& c : cases) EXPECT_EQ(controlErrorOf(plain, hex(c.bytes)), c.message) << c.bytes;
}

// The first key signs and the second verifies. The server takes them in the opposite order,
// because it must verify what the client signs.
OpenVPN::AuthSerializer clientAuth(std::string_view digest) {
    return OpenVPN::AuthSerializer(digest, *vectorKey(1), *vectorKey(3), fixedTime);
}
OpenVPN::AuthSerializer serverAuth(std::string_view digest) {
    return OpenVPN::AuthSerializer(digest, *vectorKey(3), *vectorKey(1), fixedTime);
}

TEST(ControlSerializerTest, TLSAuthBytesAndChecks) {
    auto client = clientAuth("SHA1");
    // The tls-auth layout is opcode 1, session id 8, HMAC 20 for SHA1, replay id 4 and time 4,
    // which makes 37, then the body. This reset has no acks, so its body is a zero count byte and
    // a 4-byte packet id.
    const ControlPacket reset(PacketCode::hardResetClientV2, 0, localSid, 0, std::nullopt);
    // HMAC-SHA1 over replay id, time, opcode, sid and body, from Python's hmac.
    EXPECT_EQ(toHex(client.serialize(reset)),
              "3801020304050607086cf011fa01e24006f6e6818e5c722beee0c01b75000000015f0000000000000000");
    EXPECT_EQ(client.serialize(reset).size(), 37u + 5u);
    // This is the id the next packet will take: counting starts at 1 and two packets have been
    // written.
    EXPECT_EQ(client.currentReplayId().outbound, 3u);

    auto server = serverAuth("SHA1");
    ControlPacket message(PacketCode::controlV1, 1, remoteSid, 4, hex("170303"));
    const Data wire = server.serialize(message);
    const Data again = server.serialize(message);
    const auto parsed = client.deserialize(wire, 0, std::nullopt);
    EXPECT_EQ(parsed->code(), PacketCode::controlV1);
    EXPECT_EQ(parsed->key(), 1);
    EXPECT_EQ(parsed->sessionId(), remoteSid);
    EXPECT_EQ(*parsed->payload(), hex("170303"));
    // Replay ids are authenticated but not compared: a repeat is accepted.
    EXPECT_NO_THROW(client.deserialize(wire, 0, std::nullopt));
    EXPECT_NO_THROW(client.deserialize(again, 0, std::nullopt));

    // Flipping a bit at each position in turn shows that the HMAC covers the opcode and session id
    // as well as the body. A digest error, not a parsing error, means that the HMAC is checked
    // before the content.
    for (std::size_t i = 0; i < wire.size(); ++i) {
        Data flipped = wire;
        flipped[i] ^= 0x10;
        try {
            client.deserialize(flipped, 0, std::nullopt);
            ADD_FAILURE() << "byte " << i << " accepted";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), OpenVPNErrorCodeDigestMismatch);
        }
    }
    EXPECT_EQ(controlErrorOf(client, Data(wire.begin(), wire.begin() + 36)), "Missing HMAC");
    // A packet that passes the HMAC but is malformed inside.
    EXPECT_EQ(controlErrorOf(client, server.serialize(ControlPacket(PacketCode::ackV1, 0, remoteSid, 1, std::nullopt))),
              "Ack packet without ids");

    // The replay id goes back to 1, and with the time fixed the first packet comes out byte for
    // byte the same.
    client.reset();
    EXPECT_EQ(toHex(client.serialize(reset)),
              "3801020304050607086cf011fa01e24006f6e6818e5c722beee0c01b75000000015f0000000000000000");
}

TEST(ControlSerializerTest, TLSAuthDigestLengths) {
    for (auto [digest, length] : {std::pair{"SHA1", 20}, std::pair{"SHA224", 28}, std::pair{"SHA256", 32},
                                  std::pair{"SHA384", 48}, std::pair{"SHA512", 64}}) {
        auto client = clientAuth(digest);
        auto server = serverAuth(digest);
        EXPECT_EQ(client.hmacLength(), length);
        const ControlPacket packet(PacketCode::controlV1, 0, localSid, 1, hex("01020304"));
        const Data wire = server.serialize(packet);
        EXPECT_EQ(static_cast<std::int64_t>(wire.size()), 1 + 8 + length + 8 + 1 + 4 + 4);
        EXPECT_EQ(*client.deserialize(wire, 0, std::nullopt)->payload(), hex("01020304"));
    }
}

// The keys are, in order, cipher encrypt, cipher decrypt, HMAC send and HMAC receive. The server
// swaps them within each pair, so key 0 encrypts on the client and decrypts on the server.
OpenVPN::CryptSerializer clientCrypt(std::optional<Data> wrappedKey = std::nullopt) {
    return OpenVPN::CryptSerializer(*vectorKey(0), *vectorKey(2), *vectorKey(1), *vectorKey(3), std::move(wrappedKey),
                                    fixedTime);
}
OpenVPN::CryptSerializer serverCrypt() {
    return OpenVPN::CryptSerializer(*vectorKey(2), *vectorKey(0), *vectorKey(3), *vectorKey(1), std::nullopt, fixedTime);
}

TEST(ControlSerializerTest, TLSCryptBytesAndChecks) {
    auto client = clientCrypt();
    // Unlike tls-auth, the replay id and time stand before the tag: 17 header bytes, 32 of tag,
    // then the ciphertext. The body is count 1, packet id 4 and payload 2, so 56 bytes in all.
    const ControlPacket reset(PacketCode::hardResetClientV2, 0, localSid, 0, hex("0102"));
    // Tag = HMAC-SHA256(header | body), body under AES-256-CTR with the tag as IV, from Python.
    EXPECT_EQ(toHex(client.serialize(reset)),
              "380102030405060708000000015f000000902932e00825b596554803e54cc091365bc4cba6a93f522a2a7c152d5d3d0ce605fa4c03"
              "dddbfc");
    EXPECT_EQ(client.currentReplayId().outbound, 2u);

    auto server = serverCrypt();
    ControlPacket message(PacketCode::hardResetServerV2, 0, remoteSid, 0, std::nullopt);
    message.setAckIds(std::vector<std::uint32_t>{0});
    message.setAckRemoteSessionId(localSid);
    const Data wire = server.serialize(message);
    const auto parsed = client.deserialize(wire, 0, std::nullopt);
    EXPECT_EQ(parsed->code(), PacketCode::hardResetServerV2);
    EXPECT_EQ(*parsed->ackIds(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(*parsed->ackRemoteSessionId(), localSid);

    for (std::size_t i = 0; i < wire.size(); ++i) {
        Data flipped = wire;
        flipped[i] ^= 0x04;
        EXPECT_THROW(client.deserialize(flipped, 0, std::nullopt), PlatformError) << i;
    }
    EXPECT_EQ(controlErrorOf(client, Data(wire.begin(), wire.begin() + 48)), "Missing AD+TAG");
    // Its own packets do not open with its receiving keys.
    EXPECT_THROW(client.deserialize(client.serialize(reset), 0, std::nullopt), PlatformError);
    EXPECT_THROW(client.serialize(ControlPacket(PacketCode::hardResetClientV3, 0, localSid, 0, std::nullopt)),
                 ControlChannelError);
}

TEST(ControlSerializerTest, TLSCryptV2AppendsTheWrappedKey) {
    const Data wrapped = hex("deadbeef0006");
    auto client = clientCrypt(wrapped);
    // A wrapped key makes the counter start here instead of at 1. The three packets below use it
    // up in order, so the last one carries 0f000002.
    EXPECT_EQ(client.currentReplayId().outbound, 0x0F000000u);
    const Data first = client.serialize(ControlPacket(PacketCode::hardResetClientV3, 0, localSid, 0, std::nullopt));
    EXPECT_EQ(toHex(ByteView(first.data() + 9, 4)), "0f000000");
    EXPECT_EQ(Data(first.end() - 6, first.end()), wrapped);
    const Data wkc = client.serialize(ControlPacket(PacketCode::controlWkcV1, 0, localSid, 1, std::nullopt));
    EXPECT_EQ(Data(wkc.end() - 6, wkc.end()), wrapped);
    const Data plain = client.serialize(ControlPacket(PacketCode::controlV1, 0, localSid, 2, hex("00")));
    EXPECT_EQ(plain.size(), 17u + 32u + 1u + 4u + 1u);
    EXPECT_EQ(toHex(ByteView(plain.data() + 9, 8)), "0f0000025f000000");
}

TEST(ControlSerializerTest, EarlyNegotiationFlags) {
    struct Case {
        const char* payload;
        std::optional<bool> needsKey;  // absent: the message below
        const char* message;
    };
    // The payload is a run of records: type (2 bytes), length (2) and value. Type 1 must have a
    // 2-byte value, and 0001 there sets needsWrappedKey, while type 5 is skipped by its length.
    // Three bytes are too few for a record head, and a length of 4 with 2 bytes left runs past the
    // end. When type 1 comes twice the later value counts, so 0001 then 0000 gives false.
    const Case cases[] = {
        {"000100020001", true, ""},
        {"000100020000", false, ""},
        {"000100030000 01", std::nullopt, "Invalid early negotiation flags"},
        {"00050002ffff", false, ""},
        {"000100", std::nullopt, "Truncated early negotiation"},
        {"0001000400 01", std::nullopt, "Invalid early negotiation length"},
        {"00050002ffff000100020001", true, ""},
        {"000100020001000100020000", false, ""},
    };
    auto server = serverCrypt();
    for (const Case& c : cases) {
        std::string text(c.payload);
        std::erase(text, ' ');
        auto client = clientCrypt(hex("00020002"));
        const Data wire = server.serialize(ControlPacket(PacketCode::hardResetServerV2, 0, remoteSid, 0, hex(text)));
        if (c.needsKey) {
            EXPECT_NO_THROW(client.deserialize(wire, 0, std::nullopt)) << c.payload;
            EXPECT_EQ(client.needsWrappedKey(), *c.needsKey) << c.payload;
        } else {
            EXPECT_EQ(controlErrorOf(client, wire), c.message) << c.payload;
            EXPECT_FALSE(client.needsWrappedKey());
        }
    }
    // Not looked at: without a wrapped key, another opcode, or once the key is queued.
    const Data flags = hex("000100020001");
    auto noKey = clientCrypt();
    noKey.deserialize(server.serialize(ControlPacket(PacketCode::hardResetServerV2, 0, remoteSid, 0, flags)), 0, std::nullopt);
    EXPECT_FALSE(noKey.needsWrappedKey());
    auto client = clientCrypt(hex("00020002"));
    client.deserialize(server.serialize(ControlPacket(PacketCode::controlV1, 0, remoteSid, 1, flags)), 0, std::nullopt);
    EXPECT_FALSE(client.needsWrappedKey());
    // While the key is marked as queued the same flags are ignored; once the mark is cleared, the
    // next server reset sets needsWrappedKey.
    client.setQueuedWrappedKey(true);
    client.deserialize(server.serialize(ControlPacket(PacketCode::hardResetServerV2, 0, remoteSid, 0, flags)), 0,
                       std::nullopt);
    EXPECT_FALSE(client.needsWrappedKey());
    client.setQueuedWrappedKey(false);
    client.deserialize(server.serialize(ControlPacket(PacketCode::hardResetServerV2, 0, remoteSid, 0, flags)), 0,
                       std::nullopt);
    EXPECT_TRUE(client.needsWrappedKey());
    // Moves the counter past its start, so that the check after reset proves it went back to
    // 0x0F000000 and not to 1. The timestamp survives the reset.
    client.serialize(ControlPacket(PacketCode::controlV1, 0, localSid, 0, std::nullopt));
    client.reset();
    EXPECT_FALSE(client.needsWrappedKey());
    EXPECT_FALSE(client.queuedWrappedKey());
    EXPECT_EQ(client.currentReplayId().outbound, 0x0F000000u);
    EXPECT_EQ(client.timestamp(), fixedTime);
}

TEST(ControlSerializerTest, ProtocolConstants) {
    EXPECT_EQ(toHex(ProtocolMacros::tlsPrefix()), "0000000002");
    EXPECT_EQ(toHex(ProtocolMacros::pingString()), "2a187bf3641eb4cb07ed2d0a981fc748");
    EXPECT_EQ(toHex(ProtocolMacros::occString()), "287f346bd4ef7a812d56b8d3afc5459c");
}

}  // namespace
