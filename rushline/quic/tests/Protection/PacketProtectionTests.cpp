/*
 * Checks QUIC packet protection from key derivation up to whole packets, partly against the byte
 * vectors of RFC 9001 and partly by sealing and opening packets built here. The usual path derives
 * a secret, makes a packet AEAD and a header-protection key from it, writes a header and payload
 * with room for the tag, seals the buffer in place and opens it again. Failures come in two kinds
 * that the tests keep apart: packets that cannot be authenticated or are too short give an empty
 * result, while authenticated packets that break the protocol throw TransportError. The
 * parameterised test repeats the round trip for three cipher suites.
 */
#include "rushline/quic/PacketProtection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/PacketHeader.hpp"
#include "support/QuicHex.hpp"

namespace orvinta::rushline::quic {
namespace {

using testing::FromHex;
using testing::ToHex;

// Initial secrets for both directions derive from this one ID, so the server tests use it too,
// even where the packet's own header carries a different or empty destination ID.
const ConnectionID rfcClientDCID(FromHex("8394c8f03e515708"));

// The client's CRYPTO frame of RFC 9001, Appendix A.2.
constexpr const char* rfcClientCrypto =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c0000041301130201"
    "0000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c70"
    "6e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74"
    "d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c00024001003900320408ffffff"
    "ffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e51570806048000ffff";

// An ACK frame (02 00 00 00 00) followed by a CRYPTO frame whose length 405a is the two-byte
// varint for 90. That makes 5 + 4 + 90 = 99 bytes, with no padding.
constexpr const char* rfcServerPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a12001301"
    "00002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";

// The sealed form of the payload above: 20 header bytes, 99 of ciphertext and a 16-byte tag, 135
// in all.
constexpr const char* rfcServerPacket =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5"
    "a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4"
    "cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee";

std::string hex(const SecretBytes& secret) { return ToHex(secret.view()); }

TEST(PacketProtection, InitialSecretsAndKeysMatchTheRFCVectors) {
    const InitialSecrets secrets = DeriveInitialSecrets(rfcClientDCID);
    EXPECT_EQ(hex(secrets.client), "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
    EXPECT_EQ(hex(secrets.server), "3c1d363544c85cd2c0ab6b32a666ab4960da78f39e81119206d91afd5109689a");
    constexpr auto suite = CipherSuite::AES128GCMSHA256;
    struct Case {
        const SecretBytes* secret;
        const char* key;
        const char* iv;
        const char* hp;
    } const cases[] = {
        {&secrets.client, "1f5618da7f60945e5304e2d190aad669", "fac4e652c3ad6264f57e9f16", "9f85704d913fb1acd8452a9444998d44"},
        {&secrets.server, "cf3387e508d8f1cd226d14f0c5eb063d", "0aa97eb853db4e6a72379aeb", "c2fbb82d5170d00faf99c70f9ef5332f"},
    };
    // Key, IV and header-protection key come from the same secret and differ by label and length.
    // AES-128 takes 16 bytes for both keys, and the IV is 12 bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(hex(HKDFExpandLabel(suite, *c.secret, "quic key", 16)), c.key);
        EXPECT_EQ(hex(HKDFExpandLabel(suite, *c.secret, "quic iv", 12)), c.iv);
        EXPECT_EQ(hex(HKDFExpandLabel(suite, *c.secret, "quic hp", 16)), c.hp);
    }
}

// Builds an Initial the way the connection will: header, frames, padding
// up to the packet size, room for the tag.
std::vector<std::uint8_t> initialPlaintext(const LongHeaderFields& fields, const std::vector<std::uint8_t>& frames,
                                           std::size_t payloadLength, std::size_t& packetNumberOffset) {
    std::vector<std::uint8_t> packet;
    ByteWriter writer(packet);
    packetNumberOffset = WriteLongHeader(writer, fields);
    writer.bytes(frames);
    // payloadLength already counts the tag, so the zeros added here serve as PADDING frames (type
    // 0x00) and, in the last 16 bytes, as space for the tag. Frames longer than payloadLength
    // would be cut off by this resize.
    packet.resize(packetNumberOffset + fields.packetNumberLength + payloadLength, 0);
    return packet;
}

TEST(PacketProtection, ClientInitialIsBitExact) {
    LongHeaderFields fields;
    fields.type = PacketType::Initial;
    fields.destinationID = rfcClientDCID;
    fields.packetNumber = 2;
    fields.packetNumberLength = 4;
    // The 245-byte CRYPTO frame is padded to 1162 bytes, and the tag makes 1178. With the 18
    // header bytes before the packet number and its 4 bytes, the packet reaches 1200.
    fields.payloadLength = 1162 + aeadTagLength;
    std::size_t pnOffset = 0;
    auto packet = initialPlaintext(fields, FromHex(rfcClientCrypto), fields.payloadLength, pnOffset);
    // The low two bits of c3 hold the packet number length minus one. The Length field 449e is the
    // varint for 1182, which is the 1178 payload bytes plus the 4 of the packet number.
    ASSERT_EQ(ToHex(std::span(packet).first(22)), "c300000001088394c8f03e5157080000449e00000002");
    ASSERT_EQ(packet.size(), 1200u);

    const InitialSecrets secrets = DeriveInitialSecrets(rfcClientDCID);
    auto aead = PacketAEAD::FromSecret(CipherSuite::AES128GCMSHA256, secrets.client);
    auto hp = HeaderProtection::FromSecret(CipherSuite::AES128GCMSHA256, secrets.client);
    // ProtectPacket overwrites the buffer, so a copy is kept to compare with after opening.
    const auto plaintext = packet;
    ProtectPacket(packet, pnOffset, 2, aead, hp);
    // Header, the header-protection sample, and the tag, which covers the rest.
    EXPECT_EQ(ToHex(std::span(packet).first(22)), "c000000001088394c8f03e5157080000449e7b9aec34");
    // The sample starts four bytes after the packet number offset, 18 + 4 = 22, whatever the real
    // packet number length is, because a receiver does not know that length until the mask is
    // removed.
    EXPECT_EQ(ToHex(std::span(packet).subspan(22, 16)), "d1b1c98dd7689fb8ec11d242b123dc9b");
    EXPECT_EQ(ToHex(std::span(packet).last(16)), "e221af44860018ab0856972e194cd934");

    // The server opens it with the same secret.
    const auto header = ParsePacketHeader(packet, 0);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, PacketType::Initial);
    EXPECT_EQ(header->packetNumberOffset, pnOffset);
    auto openAead = PacketAEAD::FromSecret(CipherSuite::AES128GCMSHA256, secrets.client);
    // No earlier packet number is available to decode against, and the four bytes on the wire
    // already give 2.
    const auto opened = UnprotectPacket(packet, pnOffset, invalidPacketNumber, openAead, hp);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->packetNumber, 2);
    EXPECT_TRUE(std::equal(opened->payload.begin(), opened->payload.end(), plaintext.begin() + 22));
}

TEST(PacketProtection, ServerInitialIsBitExactBothWays) {
    LongHeaderFields fields;
    fields.type = PacketType::Initial;
    fields.sourceID = ConnectionID(FromHex("f067a5502a4262b5"));
    fields.packetNumber = 1;
    fields.packetNumberLength = 2;
    const auto payload = FromHex(rfcServerPayload);
    // 99 + 16 = 115, so initialPlaintext adds nothing beyond the tag space. The Length field then
    // reads 4075, or 117, counting the two packet number bytes.
    fields.payloadLength = payload.size() + aeadTagLength;
    std::size_t pnOffset = 0;
    auto packet = initialPlaintext(fields, payload, fields.payloadLength, pnOffset);
    ASSERT_EQ(ToHex(std::span(packet).first(20)), "c1000000010008f067a5502a4262b50040750001");

    const InitialSecrets secrets = DeriveInitialSecrets(rfcClientDCID);
    auto aead = PacketAEAD::FromSecret(CipherSuite::AES128GCMSHA256, secrets.server);
    auto hp = HeaderProtection::FromSecret(CipherSuite::AES128GCMSHA256, secrets.server);
    ProtectPacket(packet, pnOffset, 1, aead, hp);
    EXPECT_EQ(ToHex(packet), rfcServerPacket);

    // Opening starts from the published bytes rather than from the packet sealed above, so a
    // mistake shared by sealing and opening would still show.
    auto received = FromHex(rfcServerPacket);
    const auto header = ParsePacketHeader(received, 0);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->sourceID, fields.sourceID);
    const auto opened = UnprotectPacket(received, header->packetNumberOffset, 0, aead, hp);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->packetNumber, 1);
    EXPECT_EQ(ToHex(opened->payload), rfcServerPayload);
}

TEST(PacketProtection, ChaCha20ShortHeaderIsBitExact) {
    constexpr auto suite = CipherSuite::ChaCha20Poly1305SHA256;
    const SecretBytes secret(FromHex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1"));
    EXPECT_EQ(hex(HKDFExpandLabel(suite, secret, "quic key", 32)),
              "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
    EXPECT_EQ(hex(HKDFExpandLabel(suite, secret, "quic iv", 12)), "e0ced4afefa21ec8b28dc81f");
    EXPECT_EQ(hex(HKDFExpandLabel(suite, secret, "quic hp", 32)),
              "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    // The secret for the next key phase is derived from the current one, as a key update does.
    EXPECT_EQ(hex(NextTrafficSecret(suite, secret)),
              "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

    auto aead = PacketAEAD::FromSecret(suite, secret);
    auto hp = HeaderProtection::FromSecret(suite, secret);
    // In hex this is 2700bff4. Three bytes are sent, 00bff4, so the leading 27 has to be recovered
    // by the receiver.
    const PacketNumber number = 654'360'564;
    std::vector<std::uint8_t> packet;
    ByteWriter writer(packet);
    ShortHeaderFields fields;
    fields.packetNumber = number;
    fields.packetNumberLength = 3;
    const std::size_t pnOffset = WriteShortHeader(writer, fields);
    ASSERT_EQ(ToHex(packet), "4200bff4");
    writer.u8(0x01);  // PING
    // Packet number and payload together must fill the four bytes before the sample. With three
    // packet number bytes one payload byte is enough: the packet is 1 + 3 + 1 + 16 = 21 bytes and
    // the sample, bytes 5 to 20, ends exactly at its end.
    EXPECT_EQ(MinimumPayloadLength(3), 1u);
    packet.resize(packet.size() + aeadTagLength);
    ProtectPacket(packet, pnOffset, number, aead, hp);
    EXPECT_EQ(ToHex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

    // The previous number supplies the high bits missing from the three-byte encoding; a distant
    // value here would decode to another number and the nonce would not match.
    const auto opened = UnprotectPacket(packet, pnOffset, number - 1, aead, hp);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->packetNumber, number);
    EXPECT_FALSE(opened->keyPhase);
    EXPECT_EQ(ToHex(opened->payload), "01");
}

TEST(PacketProtection, RetryIntegrityTagMatchesTheRFCVector) {
    const auto retry = FromHex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
    EXPECT_TRUE(VerifyRetryIntegrity(retry, rfcClientDCID));
    // The packet is unchanged and just the ID differs in its last byte. The original destination
    // ID is not in the packet but enters the tag, which ties a Retry to the Initial it answers.
    EXPECT_FALSE(VerifyRetryIntegrity(retry, ConnectionID(FromHex("8394c8f03e515709"))));
    auto tampered = retry;
    // Byte 10 lies inside the source ID, which occupies bytes 7 to 14.
    tampered[10] ^= 1;
    EXPECT_FALSE(VerifyRetryIntegrity(tampered, rfcClientDCID));
    const auto header = ParsePacketHeader(retry, 0);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, PacketType::Retry);
    // A Retry token has no length field, so it is what remains between the source ID and the
    // 16-byte tag at the end.
    EXPECT_EQ(ToHex(header->token), "746f6b656e");
    EXPECT_EQ(ToHex(header->sourceID.view()), "f067a5502a4262b5");
}

// Carries no state of its own; it exists so that the test body can run once per suite passed in at
// the instantiation below.
class EverySuite : public ::testing::TestWithParam<CipherSuite> {};

TEST_P(EverySuite, RoundTripsAndRejectsTamperingAndKeyUpdates) {
    const CipherSuite suite = GetParam();
    SecretBytes secret(SecretLength(suite));
    // A fixed, repeatable pattern (1, 8, 15, ...) sized to the suite's hash: 32 bytes for SHA-256,
    // 48 for SHA-384.
    for (std::size_t i = 0; i < secret.size(); ++i) secret.mutableView()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto aead = PacketAEAD::FromSecret(suite, secret);
    auto hp = HeaderProtection::FromSecret(suite, secret);

    const ConnectionID dcid(FromHex("0102030405060708"));
    // Returns an unsealed packet and its packet number offset, which is 9 here: one flag byte and
    // the 8-byte ID. The 1300 payload bytes count up modulo 256, so a test can predict the value
    // at an index.
    auto build = [&](PacketNumber number, bool keyPhase) {
        std::vector<std::uint8_t> packet;
        ByteWriter writer(packet);
        ShortHeaderFields fields{dcid, number, 2, true, keyPhase};
        const std::size_t offset = WriteShortHeader(writer, fields);
        for (int i = 0; i < 1300; ++i) writer.u8(static_cast<std::uint8_t>(i));
        packet.resize(packet.size() + aeadTagLength);
        return std::pair{packet, offset};
    };

    auto [packet, offset] = build(0x1234, true);
    ProtectPacket(packet, offset, 0x1234, aead, hp);
    // Opening works in the buffer it is given, so attempts run on copies and the sealed packet
    // stays available for the damage cases below.
    auto copy = packet;
    const auto opened = UnprotectPacket(copy, offset, 0x1200, aead, hp);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->packetNumber, 0x1234);
    EXPECT_TRUE(opened->keyPhase);
    EXPECT_EQ(opened->payload.size(), 1300u);
    EXPECT_EQ(opened->payload[299], static_cast<std::uint8_t>(299));

    // Any flipped bit, in header or payload or tag, fails authentication.
    for (const std::size_t position : {std::size_t{0}, offset, offset + 5, packet.size() - 20, packet.size() - 1}) {
        auto damaged = packet;
        // The positions hit the flag byte, the packet number, the ciphertext, its last bytes
        // before the tag, and the tag. Offset + 5 also falls in the header-protection sample, so
        // that flip spoils the unmasked header as well.
        damaged[position] ^= 0x01;
        EXPECT_FALSE(UnprotectPacket(damaged, offset, 0x1200, aead, hp)) << "position " << position;
    }
    // The failures leave the key whole: the intact packet still opens, and
    // one sealed later under another packet number too.
    auto intact = packet;
    const auto reopened = UnprotectPacket(intact, offset, 0x1200, aead, hp);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->payload[1299], static_cast<std::uint8_t>(1299 & 0xff));
    auto [later, laterOffset] = build(0x1240, true);
    ProtectPacket(later, laterOffset, 0x1240, aead, hp);
    const auto laterOpened = UnprotectPacket(later, laterOffset, 0x1234, aead, hp);
    ASSERT_TRUE(laterOpened);
    EXPECT_EQ(laterOpened->packetNumber, 0x1240);

    // After a key update the old key no longer opens, the new one does; the
    // header-protection key stays.
    const SecretBytes next = NextTrafficSecret(suite, secret);
    EXPECT_EQ(next.size(), SecretLength(suite));
    EXPECT_FALSE(next == secret);
    auto nextAead = PacketAEAD::FromSecret(suite, next);
    // The key phase bit goes from true to false to mark the update, while hp is still the one made
    // from the first secret.
    auto [updated, updatedOffset] = build(0x1235, false);
    ProtectPacket(updated, updatedOffset, 0x1235, nextAead, hp);
    auto attempt = updated;
    // Unmasking is a step of its own because the key phase bit is hidden until then, and that bit
    // tells a receiver which AEAD key to try.
    const auto unmasked = RemoveHeaderProtection(attempt, updatedOffset, hp);
    ASSERT_TRUE(unmasked);
    EXPECT_FALSE(unmasked->keyPhase);
    // The attempt with the old key gets its own copy, so that it cannot disturb the buffer the new
    // key opens next.
    auto withOld = attempt;
    EXPECT_FALSE(OpenPacket(withOld, updatedOffset, *unmasked, 0x1234, aead));
    EXPECT_TRUE(OpenPacket(attempt, updatedOffset, *unmasked, 0x1234, nextAead));
}

// Covers both secret lengths, 32 and 48 bytes, and both cipher families.
INSTANTIATE_TEST_SUITE_P(Suites, EverySuite,
                         ::testing::Values(CipherSuite::AES128GCMSHA256, CipherSuite::AES256GCMSHA384,
                                           CipherSuite::ChaCha20Poly1305SHA256));

TEST(PacketProtection, ShortPacketsAndReservedBits) {
    constexpr auto suite = CipherSuite::AES128GCMSHA256;
    const InitialSecrets secrets = DeriveInitialSecrets(rfcClientDCID);
    auto aead = PacketAEAD::FromSecret(suite, secrets.client);
    auto hp = HeaderProtection::FromSecret(suite, secrets.client);

    // No room for a sample: refused when protecting, dropped when receiving.
    std::vector<std::uint8_t> tiny{0x40, 0x00, 0x01, 0x02, 0x03};
    EXPECT_THROW(ProtectPacket(tiny, 1, 0, aead, hp), std::invalid_argument);
    // One byte too short: the sample would need bytes 5 to 20, and the buffer ends at byte 19.
    tiny.resize(1 + 4 + 15);
    EXPECT_FALSE(UnprotectPacket(tiny, 1, 0, aead, hp));

    // A properly protected packet whose reserved bits are set.
    std::vector<std::uint8_t> packet;
    ByteWriter writer(packet);
    ShortHeaderFields fields;
    fields.packetNumber = 7;
    fields.packetNumberLength = 1;
    const std::size_t offset = WriteShortHeader(writer, fields);
    // The bits must be set before sealing, since the header is authenticated. Set afterwards, they
    // would make the tag fail and give an empty result instead of the error expected here.
    packet[0] |= 0x18;
    writer.bytes(std::vector<std::uint8_t>(30, 0x01));
    packet.resize(packet.size() + aeadTagLength);
    ProtectPacket(packet, offset, 7, aead, hp);
    try {
        (void)UnprotectPacket(packet, offset, 6, aead, hp);
        ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code, transport_error::protocolViolation);
    }

    // A packet without frames.
    std::vector<std::uint8_t> empty;
    ByteWriter emptyWriter(empty);
    // Four packet number bytes reach the sample without any payload, so 1 + 4 + 16 = 21 bytes is
    // long enough and the missing frames are what is refused. The reserved bits do not carry over,
    // because they were set in the other packet and not in fields.
    fields.packetNumberLength = 4;
    const std::size_t emptyOffset = WriteShortHeader(emptyWriter, fields);
    EXPECT_EQ(MinimumPayloadLength(4), 0u);
    empty.resize(empty.size() + aeadTagLength);
    ProtectPacket(empty, emptyOffset, 7, aead, hp);
    try {
        (void)UnprotectPacket(empty, emptyOffset, 6, aead, hp);
        ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code, transport_error::protocolViolation);
    }
}

TEST(PacketProtection, MovedKeysKeepWorkingAndTheSourceRefuses) {
    constexpr auto suite = CipherSuite::AES256GCMSHA384;
    // 48 bytes is the secret length for a SHA-384 suite.
    SecretBytes secret(std::size_t{48});
    auto aead = PacketAEAD::FromSecret(suite, secret);
    PacketAEAD moved = std::move(aead);
    std::vector<std::uint8_t> payload(40, 0x55);
    std::uint8_t tag[16];
    // Encrypts payload in place and writes the tag to a separate array. Open must be given the
    // same packet number and the same, here empty, associated data.
    moved.Seal(1, {}, payload, tag);
    EXPECT_TRUE(moved.Open(1, {}, payload, tag));
    EXPECT_EQ(payload[0], 0x55);
    // A moved-from object has given up its key, so sealing with it throws rather than producing
    // output.
    EXPECT_THROW(aead.Seal(1, {}, payload, tag), std::runtime_error);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace orvinta::rushline::quic
