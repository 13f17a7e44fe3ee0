/*
 * Exercises DataPath from packet to wire and back, mostly through a client and a server path with
 * matching keys. Outgoing packets get their MSS clamped, are framed, sealed under a rising packet
 * id and given a header; incoming ones go through header, authentication, replay and framing
 * checks. The tests separate two kinds of failure: packets that are dropped and counted while the
 * batch goes on, and errors that make the whole call return nothing. Packet ids and the replay
 * window live in the path, so the order of calls on one path decides the results.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "CCorvaneOpenVPNProtocol/DataPath.hpp"
#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CorvaneCore/Log.hpp"
#include "packet/Checksum.hpp"
#include "support/ProtocolTestSupport.hpp"

using namespace corvane;
using namespace corvane::testing;
using orvinta::platform::PlatformError;

namespace {

// A bare 20-byte IPv4 header whose total length field, 0x0014, matches its size; there is no
// payload.
const Data ipPacket = hex("4500001400000000400100000a0800010a080002");

// Members are destroyed in reverse order, so the paths go before the boxes their encrypters and
// decrypters were taken from. Keep the boxes declared first.
struct Pair {
    std::unique_ptr<CryptoBox> clientBox;
    std::unique_ptr<CryptoBox> serverBox;
    std::unique_ptr<DataPath> client;
    std::unique_ptr<DataPath> server;
};

// A client data path keyed with the vector keys and the server's peer of it.
// The server's framing may differ, to look at the framed bytes.
Pair makePair(std::optional<std::string_view> cipher, std::optional<std::string_view> digest, std::uint32_t peerId,
              int framing, int serverFraming = FramingDisabled) {
    Pair pair;
    pair.clientBox = vectorBox(cipher, digest);
    pair.serverBox = vectorPeerBox(cipher, digest);
    pair.client = std::make_unique<DataPath>(pair.clientBox->encrypter()->dataPathEncrypter(),
                                             pair.clientBox->decrypter()->dataPathDecrypter(), peerId, framing,
                                             AlgorithmDisabled, 200, true);
    pair.server = std::make_unique<DataPath>(pair.serverBox->encrypter()->dataPathEncrypter(),
                                             pair.serverBox->decrypter()->dataPathDecrypter(), peerId, serverFraming,
                                             AlgorithmDisabled, 200, true);
    return pair;
}

// EXPECT is used because ASSERT needs a function returning void; after a failure the caller
// receives an empty batch and the error text is in the test output.
std::vector<Data> sealed(DataPath& path, const std::vector<Data>& packets, std::uint8_t key = 0) {
    std::optional<PlatformError> error;
    auto wire = path.encryptPackets(packets, key, &error);
    EXPECT_TRUE(wire) << (error ? error->what() : "");
    return wire.value_or(std::vector<Data>{});
}

std::vector<Data> opened(DataPath& path, const std::vector<Data>& packets, bool* keepAlive = nullptr) {
    std::optional<PlatformError> error;
    auto plain = path.decryptPackets(packets, keepAlive, &error);
    EXPECT_TRUE(plain) << (error ? error->what() : "");
    return plain.value_or(std::vector<Data>{});
}

// The first byte holds the opcode in its upper five bits and the key id in the lower three: 0x30
// is opcode 6 with key 0, 0x31 opcode 6 with key 1, and 0x4a opcode 9 with key 2. Opcode 9 is
// followed by the three-byte peer id, here 000102; in both forms the four-byte packet id comes
// next and starts at 1.
TEST(DataPathTest, WireLayoutOfAEADPackets) {
    auto v1 = makePair("AES-256-GCM", std::nullopt, DataPathNoPeerId, FramingDisabled);
    EXPECT_EQ(toHex(ByteView(sealed(*v1.client, {ipPacket})[0].data(), 5)), "3000000001");

    // Whole packet against Python's AESGCM: key = quarter 0, nonce = 00000001 + quarter 1 [0, 8), AD = 8 header bytes.
    auto v2 = makePair("AES-256-GCM", std::nullopt, 0x000102, FramingDisabled);
    EXPECT_EQ(toHex(sealed(*v2.client, {ipPacket}, 2)[0]),
              "4a0001020000000130b42f24c3643da4ee168719d595b606070d5338b2414a73463ef848df0ff690c5a55910");

    auto chacha = makePair("CHACHA20-POLY1305", std::nullopt, DataPathNoPeerId, FramingDisabled);
    EXPECT_EQ(toHex(sealed(*chacha.client, {ipPacket}, 1)[0]),
              "3100000001de5f7bedccf2bd4e652d2587c80f20736356ea4aaee51dafd5245fe96806bd289e9b5b16");
}

// The client opens these, so they are sealed with the server's sending keys. The GCM packet
// carries packet id 7 in clear after the opcode. The CBC packet is one opcode byte, a 32-byte
// HMAC, the 16-byte IV a0 to af and 32 bytes of ciphertext.
TEST(DataPathTest, OpensPacketsSealedByAnIndependentImplementation) {
    struct Case {
        const char* cipher;
        std::optional<std::string_view> digest;
        const char* wire;
    };
    const Case cases[] = {
        {"AES-128-GCM", std::nullopt,
         "3000000007f43f9488cc626691976926d2b2dc22430409c7743f433e3aefcd51c40e6a3aafdd2928ea"},
        {"AES-256-CBC", "SHA256",
         "30b53a7a2616b30e08ec17637485063c2d61962bcda42db8e09fada2d3a7f2e114a0a1a2a3a4a5a6a7a8a9aaabacadaeafbdae9c2ca5d5"
         "3fa940b7a306cf7a79b55fbe3900de069b505a9ee65b9525a176"},
    };
    for (const Case& c : cases) {
        auto pair = makePair(c.cipher, c.digest, DataPathNoPeerId, FramingDisabled);
        EXPECT_EQ(opened(*pair.client, {hex(c.wire)}), std::vector<Data>{ipPacket}) << c.cipher;
        // The same packet again is a replay.
        EXPECT_TRUE(opened(*pair.client, {hex(c.wire)}).empty());
        EXPECT_EQ(pair.client->dropCounts().replay, 1u);
    }
}

TEST(DataPathTest, RoundTripsEveryCipherAndPeerIdForm) {
    const std::pair<const char*, std::optional<std::string_view>> ciphers[] = {
        {"AES-128-GCM", std::nullopt}, {"AES-192-GCM", std::nullopt},   {"AES-256-GCM", std::nullopt},
        {"CHACHA20-POLY1305", std::nullopt}, {"AES-128-CBC", "SHA1"},  {"AES-192-CBC", "SHA224"},
        {"AES-256-CBC", "SHA256"},       {"AES-256-CBC", "SHA512"},
    };
    // The sizes cover a header-only packet, one near a usual MTU, a single byte, and 16 bytes,
    // which is exactly one AES block and so an edge for CBC padding.
    std::vector<Data> packets{ipPacket, Data(1420, 0x5A), Data(1, 0x45), Data(16, 0x00)};
    for (const auto& [cipher, digest] : ciphers) {
        for (std::uint32_t peerId : {DataPathNoPeerId, 0u, 0x123456u}) {
            for (int framing : {FramingDisabled, FramingCompLZO, FramingCompress, FramingCompressV2}) {
                auto pair = makePair(cipher, digest, peerId, framing, framing);
                const auto wire = sealed(*pair.client, packets, 3);
                ASSERT_EQ(wire.size(), packets.size());
                // Peer id 0 is a real id and selects opcode 9; DataPathNoPeerId alone selects
                // opcode 6.
                EXPECT_EQ(wire[0][0] >> 3, peerId == DataPathNoPeerId ? 6 : 9);
                EXPECT_EQ(wire[0][0] & 7, 3);
                EXPECT_EQ(opened(*pair.server, wire), packets) << cipher << " " << peerId << " " << framing;
            }
        }
    }
}

// An empty payload gives 1 opcode byte, 4 packet id bytes and a 16-byte tag, 21 in all. One byte
// less, or no bytes, is counted as malformed before decryption is of use.
TEST(DataPathTest, ShortestAEADPackets) {
    auto pair = makePair("AES-256-GCM", std::nullopt, DataPathNoPeerId, FramingDisabled);
    const auto wire = sealed(*pair.server, {Data{}});
    ASSERT_EQ(wire[0].size(), 21u);
    EXPECT_EQ(opened(*pair.client, wire), std::vector<Data>{Data{}});
    const Data shorter(wire[0].begin(), wire[0].end() - 1);
    EXPECT_TRUE(opened(*pair.client, {shorter, Data{}}).empty());
    EXPECT_EQ(pair.client->dropCounts().malformed, 2u);
}

TEST(DataPathTest, FirstBytesOutsideV2AreReadAsV1) {
    auto pair = makePair("AES-256-GCM", std::nullopt, DataPathNoPeerId, FramingDisabled);
    auto wire = sealed(*pair.server, {ipPacket, ipPacket, ipPacket});
    wire[0][0] = 0x00;  // V1 layout: the opcode byte is outside the AD
    // 0x47 is opcode 8 with key id 7, next to the V2 opcode 9 but not equal to it, so the packet
    // is still read as V1.
    wire[1][0] = 0x47;
    // 0x4F is opcode 9, so the three bytes after it are taken as the peer id. They are the leading
    // 00 00 00 of packet id 3, and peer id 0 does not match a path that has none.
    wire[2][0] = 0x4F;  // read as V2: a foreign peer id, dropped
    EXPECT_EQ(opened(*pair.client, wire), (std::vector<Data>{ipPacket, ipPacket}));
    EXPECT_EQ(pair.client->dropCounts().peerId, 1u);
}

// Unauthenticated failures are dropped and counted; the batch goes on.
TEST(DataPathTest, ForgedPacketsInABatchAreDroppedAndCounted) {
    for (const auto& [cipher, digest] : {std::pair<const char*, std::optional<std::string_view>>{"AES-256-GCM", std::nullopt},
                                         {"AES-256-CBC", "SHA256"}}) {
        auto pair = makePair(cipher, digest, DataPathNoPeerId, FramingDisabled);
        auto wire = sealed(*pair.server, {hex("4501"), hex("4502"), hex("4503")});
        Data forged = wire[1];
        forged.back() ^= 0x01;
        // The intact wire[1] comes last, after a forged copy with the same packet id. It still
        // opens, which holds only if an id enters the replay window after authentication. The 60
        // bytes of 0x30 probe the same rule under GCM: their packet id reads as 0x30303030, and
        // recording it would push wire[2] out of the window.
        std::vector<Data> batch{wire[0], forged, Data(60, 0x30), Data{0x30}, wire[2], wire[1]};
        std::optional<PlatformError> error;
        auto plain = pair.client->decryptPackets(batch, nullptr, &error);
        ASSERT_TRUE(plain) << cipher;
        EXPECT_FALSE(error);
        // Results keep the order of arrival, not the order of packet ids: 4503 comes before 4502.
        EXPECT_EQ(*plain, (std::vector<Data>{hex("4501"), hex("4503"), hex("4502")})) << cipher;
        EXPECT_EQ(pair.client->dropCounts().authentication, 2u) << cipher;
        EXPECT_EQ(pair.client->dropCounts().malformed, 1u) << cipher;
        EXPECT_EQ(pair.client->dropCounts().total(), 3u);
    }
}

TEST(DataPathTest, ForeignPeerIds) {
    // GCM: refused before decryption, dropped.
    auto gcm = makePair("AES-256-GCM", std::nullopt, 0x000001, FramingDisabled);
    auto gcmOther = makePair("AES-256-GCM", std::nullopt, 0x000002, FramingDisabled);
    const auto gcmWire = sealed(*gcmOther.server, {ipPacket});
    EXPECT_TRUE(opened(*gcm.client, gcmWire).empty());
    EXPECT_EQ(gcm.client->dropCounts().peerId, 1u);

    // CBC: the HMAC is valid, the peer id is checked after it and fails the batch.
    auto cbc = makePair("AES-128-CBC", "SHA1", 0x000001, FramingDisabled);
    auto cbcOther = makePair("AES-128-CBC", "SHA1", 0x000002, FramingDisabled);
    const auto cbcWire = sealed(*cbcOther.server, {ipPacket});
    std::optional<PlatformError> error;
    EXPECT_FALSE(cbc.client->decryptPackets(cbcWire, nullptr, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodePeerIdMismatch);
    // A failed batch leaves the path usable.
    EXPECT_EQ(opened(*cbc.client, sealed(*cbc.server, {ipPacket})), std::vector<Data>{ipPacket});
}

// isReplayedPacketId both tests an id and records it, so repeating a call changes its answer. Id 0
// is refused outright. The window reaches 96 back from the highest id seen: after 200, id 104 is
// accepted once while 103 is too old.
TEST(DataPathTest, ReplayWindow) {
    ReplayProtector window;
    EXPECT_TRUE(window.isReplayedPacketId(0));
    EXPECT_FALSE(window.isReplayedPacketId(200));
    EXPECT_FALSE(window.isReplayedPacketId(104));
    EXPECT_TRUE(window.isReplayedPacketId(104));
    EXPECT_TRUE(window.isReplayedPacketId(103));
    EXPECT_TRUE(window.isReplayedPacketId(200));
    EXPECT_FALSE(window.isReplayedPacketId(199));

    ReplayProtector jump;
    for (std::uint32_t id = 1; id <= 5; ++id) EXPECT_FALSE(jump.isReplayedPacketId(id));
    // A jump far beyond the window must discard the old marks: afterwards 904 (1000 - 96) is new,
    // 903 is too old, and so is 5, although it had been accepted before.
    EXPECT_FALSE(jump.isReplayedPacketId(1000));
    EXPECT_FALSE(jump.isReplayedPacketId(904));
    EXPECT_TRUE(jump.isReplayedPacketId(903));
    EXPECT_TRUE(jump.isReplayedPacketId(5));

    // Out of order within the window, each id once.
    ReplayProtector shuffled;
    for (std::uint32_t id : {10u, 8u, 9u, 40u, 12u, 11u, 130u, 35u}) EXPECT_FALSE(shuffled.isReplayedPacketId(id)) << id;
    // With 130 as the highest id, 40 and 35 are refused because they were seen, and 10, 8 and 33
    // because they lie more than 96 back; 33 had not been seen at all. Id 34 is exactly 96 back
    // and still passes below.
    for (std::uint32_t id : {10u, 8u, 40u, 130u, 35u, 33u}) EXPECT_TRUE(shuffled.isReplayedPacketId(id)) << id;
    EXPECT_FALSE(shuffled.isReplayedPacketId(34));
}

// The payload must match exactly: one changed bit or one extra byte makes it an ordinary packet
// that is delivered. The real ping sets the flag and is left out of the output.
TEST(DataPathTest, PingPayloadIsAKeepAlive) {
    auto pair = makePair("AES-256-GCM", std::nullopt, DataPathNoPeerId, FramingCompressV2, FramingCompressV2);
    const Data ping(dataPathPingPayload().begin(), dataPathPingPayload().end());
    Data almost = ping;
    almost[15] ^= 1;
    Data longer = ping;
    longer.push_back(0);
    bool keepAlive = false;
    const auto plain = opened(*pair.client, sealed(*pair.server, {ping, almost, longer}), &keepAlive);
    EXPECT_TRUE(keepAlive);
    EXPECT_EQ(plain, (std::vector<Data>{almost, longer}));
    // The flag is cleared here so that a true left from the first batch cannot hide what the
    // second one does.
    keepAlive = false;
    opened(*pair.client, sealed(*pair.server, {ipPacket}), &keepAlive);
    EXPECT_FALSE(keepAlive);
}

TEST(DataPathTest, CompressionFramingBytes) {
    // Sent by the client under the framing, read by a server without framing.
    struct Case {
        int framing;
        const char* packet;
        const char* framed;
    };
    // V2 leaves a packet alone unless its first byte is 0x50, which would look like a header; that
    // one gets 50 00 in front. FramingCompress puts fb in place of the first byte and moves that
    // byte to the end, so 45000014aabb becomes fb 000014aabb 45. FramingCompLZO puts fa in front
    // and moves nothing.
    const Case cases[] = {
        {FramingCompressV2, "50112233", "500050112233"},
        {FramingCompressV2, "45000014", "45000014"},
        {FramingCompress, "45000014aabb", "fb000014aabb45"},
        {FramingCompLZO, "45000014", "fa45000014"},
        {FramingDisabled, "50000014", "50000014"},
    };
    for (const Case& c : cases) {
        auto pair = makePair("AES-128-GCM", std::nullopt, DataPathNoPeerId, c.framing);
        EXPECT_EQ(opened(*pair.server, sealed(*pair.client, {hex(c.packet)})), std::vector<Data>{hex(c.framed)})
            << c.packet;
    }
}

TEST(DataPathTest, ReceivedFramingHeaders) {
    // Framed bytes sent by a server without framing, read by the client under the framing.
    struct Case {
        int framing;
        const char* framed;
        std::optional<const char*> packet;  // absent: error 303
    };
    // Under V2 framing, 50 must be followed by 00: 500145 and a lone 50 are errors. The same path
    // also takes the older fa and fb headers, restoring fb00001445 to 45000014. The byte 66 is an
    // error under CompLZO but plain data under V2. An empty payload fails FramingCompress, which
    // needs a header byte, while a lone fa leaves a valid empty packet.
    const Case cases[] = {
        {FramingCompressV2, "500045", "45"},    {FramingCompressV2, "500145", std::nullopt},
        {FramingCompressV2, "50", std::nullopt}, {FramingCompressV2, "fa4500", "4500"},
        {FramingCompressV2, "fb00001445", "45000014"}, {FramingCompressV2, "6660000000", "6660000000"},
        {FramingCompLZO, "660102", std::nullopt},
        {FramingCompressV2, "4500", "4500"},    {FramingCompLZO, "500045", "500045"},
        {FramingCompLZO, "fa", ""},             {FramingCompress, "fb000014aabb45", "45000014aabb"},
        {FramingCompress, "", std::nullopt},    {FramingDisabled, "fa4500", "fa4500"},
        {FramingDisabled, "", ""},
    };
    for (const char* cipher : {"AES-256-GCM", "AES-256-CBC"}) {
        for (const Case& c : cases) {
            auto pair = makePair(cipher, "SHA256", DataPathNoPeerId, c.framing);
            std::optional<PlatformError> error;
            auto plain = pair.client->decryptPackets(sealed(*pair.server, {hex(c.framed)}), nullptr, &error);
            if (c.packet) {
                ASSERT_TRUE(plain) << c.framed;
                EXPECT_EQ(*plain, std::vector<Data>{hex(*c.packet)}) << c.framed;
            } else {
                // A bad framing header is found after authentication, so it fails the call instead
                // of being dropped and counted as forged packets are.
                EXPECT_FALSE(plain) << c.framed;
                EXPECT_EQ(codeOf(error), OpenVPNErrorCodeDataPayload) << c.framed;
            }
        }
    }
}

TEST(DataPathTest, PacketIdLimits) {
    auto pair = makePair("AES-256-GCM", std::nullopt, DataPathNoPeerId, FramingDisabled);
    // Being one past the limit makes the next seal fail rather than wrap to a used id.
    pair.client->setOutPacketIdForTesting(pair.client->maxPacketId() + 1);
    std::optional<PlatformError> error;
    EXPECT_FALSE(pair.client->encryptPackets({ipPacket}, 0, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodePacketIdExhausted);

    // The limit is lowered on the client alone, so the server can still seal ids 1 to 3. Id 3 then
    // exceeds the receiver's limit of 2 and fails the whole batch, including the two packets
    // before it.
    pair.client->setMaxPacketIdForTesting(2);
    const auto wire = sealed(*pair.server, {hex("01"), hex("02"), hex("03")});
    error.reset();
    EXPECT_FALSE(pair.client->decryptPackets(wire, nullptr, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodePacketIdExhausted);
}

// A sealer that fails on packet id 3.
class FailingSealer final : public DataPathEncrypter {
public:
    std::int64_t encryptionCapacityWithLength(std::int64_t length) const override { return 2 * length + 64; }
    // Copies the payload with no framing and ignores the assemble block; the destination needs
    // room for payloadLength bytes, which the capacity above covers.
    void assembleDataPacketWithBlock(const DataPathAssembleBlock*, std::uint32_t, const std::uint8_t* payload,
                                     std::int64_t payloadLength, std::uint8_t* dest, std::int64_t* length) override {
        std::memcpy(dest, payload, static_cast<std::size_t>(payloadLength));
        *length = payloadLength;
    }
    std::optional<Data> encryptedDataPacketWithKey(std::uint8_t, std::uint32_t packetId, const std::uint8_t*,
                                                   std::int64_t, CryptoErrorOut error) override {
        // The id is recorded before the failure check, so the failing attempt shows up in the list
        // too.
        ids.push_back(packetId);
        if (packetId == 3) {
            if (error) error->emplace(OpenVPNErrorWithCode(OpenVPNErrorCodeCipherOperation));
            return std::nullopt;
        }
        return Data{static_cast<std::uint8_t>(packetId)};
    }
    std::vector<std::uint32_t> ids;
};

// The first batch stops at its third packet, having used ids 1, 2 and 3, and the next call goes on
// with 4. Starting again at 1 would repeat a GCM nonce, which is built from the packet id, under
// the same key.
TEST(DataPathTest, AFailedSealConsumesItsIds) {
    auto sealer = std::make_shared<FailingSealer>();
    auto box = vectorBox("AES-256-GCM", std::nullopt);
    DataPath path(sealer, box->decrypter()->dataPathDecrypter(), DataPathNoPeerId, FramingDisabled, AlgorithmDisabled,
                  10, true);
    std::optional<PlatformError> error;
    EXPECT_FALSE(path.encryptPackets({ipPacket, ipPacket, ipPacket, ipPacket}, 0, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodeCipherOperation);
    auto next = path.encryptPackets({ipPacket}, 0, &error);
    ASSERT_TRUE(next);
    EXPECT_EQ(sealer->ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

// IPv4 + TCP SYN with the given options, checksum filled in.
Data synPacket(const Data& options, bool syn = true) {
    const std::size_t tcpLength = 20 + options.size();
    Data packet(20 + tcpLength, 0);
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<std::uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = 6;
    const Data addresses = hex("0a0000010a000002");
    std::copy(addresses.begin(), addresses.end(), packet.begin() + 12);
    std::uint8_t* tcp = packet.data() + 20;
    tcp[0] = 0xC0;
    tcp[1] = 0x01;
    tcp[3] = 80;
    tcp[12] = static_cast<std::uint8_t>((tcpLength / 4) << 4);
    tcp[13] = syn ? 0x02 : 0x10;
    tcp[14] = 0xFF;
    std::copy(options.begin(), options.end(), tcp + 20);
    return packet;
}

// The TCP checksum of an IPv4 packet with a 20-byte header: 0 when it holds.
std::uint16_t tcpChecksum(const Data& packet) {
    const ByteView bytes(packet.data(), packet.size());
    return orvinta::packet::transportChecksum(bytes.subspan(12, 4), bytes.subspan(16, 4), 6, bytes.subspan(20));
}

// Bytes 36 and 37 are the TCP checksum field, offset 16 after the 20-byte IP header. They must be
// zero while the sum is taken, or the old value would be counted in.
Data withChecksum(Data packet) {
    packet[36] = 0;
    packet[37] = 0;
    const std::uint16_t checksum = tcpChecksum(packet);
    packet[36] = static_cast<std::uint8_t>(checksum >> 8);
    packet[37] = static_cast<std::uint8_t>(checksum);
    return packet;
}

TEST(DataPathTest, ClampsTheMSSOfOutgoingSyns) {
    auto pair = makePair("AES-256-GCM", std::nullopt, DataPathNoPeerId, FramingDisabled);
    // MSS 1460, SACK permitted, timestamps, NOP, window scale: a Linux SYN.
    const Data syn = withChecksum(synPacket(hex("020405b40402080a00001234000000000103030a")));
    const Data original = syn;
    const auto received = opened(*pair.server, sealed(*pair.client, {syn}));
    ASSERT_EQ(received.size(), 1u);
    // Clamping must work on a copy: the caller's packet keeps its 1460.
    EXPECT_EQ(syn, original);
    // The MSS value sits in the first option, at offset 40. 0x05b4 (1460) comes out as 0x04e2
    // (1250), and the checksum below must still hold after the change.
    EXPECT_EQ(toHex(ByteView(received[0].data() + 40, 4)), "020404e2");
    EXPECT_EQ(tcpChecksum(received[0]), 0);

    struct Untouched {
        const char* what;
        Data packet;
    };
    Data ipv6 = syn;
    ipv6[0] = 0x65;
    // Clamping lowers a value above 1250 and does not raise a smaller one. It also leaves alone
    // packets without the SYN flag, packets whose version nibble is not 4, and an MSS option this
    // close to the end, although that one announces 1460.
    const Untouched untouched[] = {
        {"MSS 1250", withChecksum(synPacket(hex("020404e20402080a00001234000000000103030a")))},
        {"MSS 1000", withChecksum(synPacket(hex("020403e80402080a00001234000000000103030a")))},
        {"no SYN", withChecksum(synPacket(hex("020405b40402080a00001234000000000103030a"), false))},
        {"IPv6", ipv6},
        // The MSS option starts 12 bytes before the end of the packet.
        {"near the end", withChecksum(synPacket(hex("020405b40101030307010101")))},
    };
    for (const Untouched& u : untouched) {
        EXPECT_EQ(opened(*pair.server, sealed(*pair.client, {u.packet})), std::vector<Data>{u.packet}) << u.what;
    }
}

}  // namespace

namespace {

class CapturingLog final : public LogDestination {
public:
    CapturingLog() : LogDestination(LogLevel::warning) {}
    void write(const LogEntry& entry) override { messages.emplace_back(entry.message); }
    std::vector<std::string> messages;
};

TEST(DataPathTest, DropsAreLoggedAtMostOncePerInterval) {
    auto log = std::make_shared<CapturingLog>();
    // The name before :: is looked up among namespaces and types, so the local variable log does
    // not hide the log namespace here.
    log::addDestination(log);
    // The clock is declared before the pair and so outlives the path that is given its address.
    orvinta::platform::ManualClock clock;
    auto pair = makePair("AES-256-GCM", std::nullopt, DataPathNoPeerId, FramingDisabled);
    pair.client->setDropLogClock(&clock);
    const std::vector<Data> forged{Data(40, 0x30), Data(40, 0x31)};
    // The first drops are logged at once. The next two batches fall inside the interval and add 4
    // to the unreported count without a message.
    opened(*pair.client, forged);
    opened(*pair.client, forged);
    clock.advance(9);
    opened(*pair.client, forged);
    ASSERT_EQ(log->messages.size(), 1u);
    EXPECT_EQ(log->messages[0], "Data: Dropped 2 packets that failed their checks (malformed 0, authentication 2, peer id 0 in all)");
    clock.advance(1);
    // The interval is over at exactly 10, after advancing by 9 and 1. The message reports the 5
    // drops since the last one (2 + 2 + 1), while the figures in brackets run from the start: 6
    // authentication failures and 1 malformed.
    opened(*pair.client, {Data(3, 0x30)});
    ASSERT_EQ(log->messages.size(), 2u);
    EXPECT_EQ(log->messages[1], "Data: Dropped 5 packets that failed their checks (malformed 1, authentication 6, peer id 0 in all)");
    // Replays are dropped silently.
    clock.advance(20);
    const auto wire = sealed(*pair.server, {ipPacket});
    opened(*pair.client, wire);
    opened(*pair.client, wire);
    EXPECT_EQ(pair.client->dropCounts().replay, 1u);
    EXPECT_EQ(log->messages.size(), 2u);
    log::removeDestination(log);
}

}  // namespace
