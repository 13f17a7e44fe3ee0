/*
 * Checks the key derivation in stages: the PRF and the 256-byte key block against fixed hex
 * values, then an EncryptionBridge keyed from the same secrets. One fixed set of secrets and two
 * session ids feed the tests, so results can be compared byte for byte. The bridge is judged by
 * behaviour instead: what it seals must open at a peer built from the same block with its halves
 * exchanged. A cipher name the bridge does not support must surface as an exception from its
 * constructor.
 */
#include <gtest/gtest.h>

#include "CCorvaneOpenVPNProtocol/DataPath.hpp"
#include "CCorvaneOpenVPNProtocol/EncryptionBridge.hpp"
#include "support/ProtocolTestSupport.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Values wrap modulo 256 through the cast: first 0xE0 with count 32 ends exactly at 0xFF, and a
// longer run would go on from 0x00.
Data counting(std::uint8_t first, std::size_t count) {
    Data bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// The five ranges do not overlap (00-2F, 40-5F, 80-9F, C0-DF, E0-FF), so a derivation that mixed
// up two of the fields would give a different result.
OpenVPN::KeyMethod2Secrets vectorSecrets() {
    OpenVPN::KeyMethod2Secrets secrets;
    secrets.preMaster = Z(ByteView(counting(0x00, 48)));
    secrets.random1 = Z(ByteView(counting(0x40, 32)));
    secrets.random2 = Z(ByteView(counting(0x80, 32)));
    secrets.serverRandom1 = Z(ByteView(counting(0xC0, 32)));
    secrets.serverRandom2 = Z(ByteView(counting(0xE0, 32)));
    return secrets;
}

const Data localSid = hex("0102030405060708");
const Data remoteSid = hex("a1a2a3a4a5a6a7a8");

// Expected values: a separate PRF in Python (hmac/hashlib, RFC 2246 section 5).
constexpr const char* expectedKeyBlock =
    "755f52fe8155290924b6216ceab9e8aba24e3afac63ed94395c5f23b41b0d5b28b3ad4123286590120f3a7cfc78a276c393fe1649270c15149"
    "baf9ec43f819871bf9b6aa8661a674601539e7c00f52cbe2021a024080a4e44b13f3a506aa17bd345bbb579b36febd9838bd85d44eff50bc24"
    "eb06f58f133409c9b66603237fa163a6c0d0226f42eddb08f8cba9eb79ec0639f8ee688da99727f71aaa99c9c50aa5cd1c412bfbfa7b526cd4"
    "acda8cf8b092f62f22f064a5d03c54152c03878ef14a361efa3a83600f33794cdd90703905d84798413d7067e040635f021526d4d024c34697"
    "e387368ffd4b1aa0adbcb1cd07dd519b8c33bfdf179edc498f786c48";

TEST(KeyDerivationTest, MasterSecretAndKeyBlockMatchAnIndependentPRF) {
    const auto secrets = vectorSecrets();
    ZeroingData seed;
    // The order matters: the PRF takes the seed as one run of bytes, so serverRandom1 before
    // random1 would give another master secret.
    seed.appendData(*secrets.random1);
    seed.appendData(*secrets.serverRandom1);
    const auto master = OpenVPN::keyMethod2PRF("OpenVPN master secret", *secrets.preMaster, seed, 48);
    EXPECT_EQ(master->toHex(),
              "d600593bd54dbb9c15b9f421e19b8ba58b3f1c05aa21eaca49fe4fa0c3401de221ad7047f39ba6dd58eb498d73e6a6f1");
    const auto block = OpenVPN::EncryptionBridge::keyBlock(secrets, localSid, remoteSid);
    EXPECT_EQ(block->toHex(), expectedKeyBlock);
}

// The 47-byte secret is split into halves of 24 bytes, 0-23 and 23-46, with byte 23 in both, as in
// the TLS 1.0 PRF. The 40 bytes requested are two whole SHA-1 outputs but two and a half MD5
// outputs, so cutting the last block is covered too.
TEST(KeyDerivationTest, OddSecretsShareTheMiddleByte) {
    const auto secret = Z(ByteView(counting(0, 47)));
    const auto seed = Z("seed", false);
    EXPECT_EQ(OpenVPN::keyMethod2PRF("label", *secret, *seed, 40)->toHex(),
              "d3ac09c2c758a412f0701c8b70dc0c4012edf866180d9942d5d2553414e24e0668b14626b33f8eea");
}

TEST(KeyDerivationTest, SwappedSessionIdsChangeEveryKey) {
    const auto secrets = vectorSecrets();
    const auto block = OpenVPN::EncryptionBridge::keyBlock(secrets, localSid, remoteSid);
    const auto swapped = OpenVPN::EncryptionBridge::keyBlock(secrets, remoteSid, localSid);
    // The quarters are compared one by one because a difference in a single quarter would already
    // make the whole blocks unequal.
    for (int quarter = 0; quarter < 4; ++quarter) {
        EXPECT_FALSE(block->withOffset(64 * quarter, 64)->isEqualToData(swapped->withOffset(64 * quarter, 64)->view()));
    }
    EXPECT_EQ(OpenVPN::EncryptionBridge::keyBlock(secrets, localSid, remoteSid)->toHex(), block->toHex());
}

// The bridge cuts the block as client to server (0-127) and server to client
// (128-255): a box keyed with the halves swapped opens what the bridge seals.
TEST(KeyDerivationTest, BridgeKeysBothDirectionsFromTheBlock) {
    for (const char* cipher : {"AES-128-CBC", "AES-256-GCM", "CHACHA20-POLY1305"}) {
        const auto secrets = vectorSecrets();
        OpenVPN::EncryptionBridge client(cipher, "SHA1", secrets, localSid, remoteSid);
        const auto block = OpenVPN::EncryptionBridge::keyBlock(secrets, localSid, remoteSid);
        // The peer's block is bytes 128-255 followed by 0-127, so its sending keys are the
        // client's receiving keys and the reverse.
        ZeroingData swapped(block->withOffset(128, 128)->view());
        swapped.appendData(*block->withOffset(0, 128));
        OpenVPN::EncryptionBridge server(cipher, "SHA1", swapped);

        DataPath clientPath(client.box().encrypter()->dataPathEncrypter(), client.box().decrypter()->dataPathDecrypter(),
                            DataPathNoPeerId, FramingDisabled, AlgorithmDisabled, 10, true);
        DataPath serverPath(server.box().encrypter()->dataPathEncrypter(), server.box().decrypter()->dataPathDecrypter(),
                            DataPathNoPeerId, FramingDisabled, AlgorithmDisabled, 10, true);
        const std::vector<Data> packets{hex("450000140000000040010000"), hex("4500")};
        auto wire = clientPath.encryptPackets(packets, 0, nullptr);
        ASSERT_TRUE(wire);
        auto opened = serverPath.decryptPackets(*wire, nullptr, nullptr);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, packets) << cipher;
        // The client's own packets do not open under its receiving keys.
        auto reflected = clientPath.decryptPackets(*wire, nullptr, nullptr);
        // A failed authentication drops the packet without failing the batch, so the result is
        // present but empty, and the count of 2 covers both packets.
        ASSERT_TRUE(reflected);
        EXPECT_TRUE(reflected->empty());
        EXPECT_EQ(clientPath.dropCounts().authentication, 2u);
    }
}

TEST(KeyDerivationTest, UnknownCipherFailsTheBridge) {
    EXPECT_THROW(OpenVPN::EncryptionBridge("AES-128-OFB", "SHA1", vectorSecrets(), localSid, remoteSid),
                 orvinta::platform::PlatformError);
    EXPECT_TRUE(OpenVPN::prepareRandomNumberGenerator(64));
}

}  // namespace
