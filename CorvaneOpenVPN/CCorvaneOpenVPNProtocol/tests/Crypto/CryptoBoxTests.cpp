/*
 * Checks the crypto box and the cipher objects it chooses, against fixed vectors and by passing
 * data between two boxes keyed for opposite directions. A box takes a cipher and a digest name,
 * must be configured with four keys, and then hands out an encrypter and a decrypter. Those write
 * into buffers owned by the caller and report the length through a pointer, with extra input such
 * as the IV and additional data passed in call flags. Failures in data come back as false with an
 * error code, while operations a cipher does not offer throw.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "CCorvaneOpenVPNProtocol/CryptoCiphers.hpp"
#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "support/ProtocolTestSupport.hpp"

using namespace corvane;
using namespace corvane::testing;
using orvinta::platform::PlatformError;

namespace {

// A bare 20-byte IPv4 header, whose total length field 0x0014 matches its size. Being no multiple
// of 16, it also exercises CBC padding.
const Data ipPacket = hex("4500001400000000400100000a0800010a080002");

TEST(CryptoBoxTest, PicksTheCipherObjectByLowerCasedName) {
    struct Case {
        std::optional<std::string_view> cipher;
        std::optional<std::string_view> digest;
        std::int64_t digestLength;
        std::int64_t tagLength;
    };
    // CBC reports the digest length and no tag. GCM and ChaCha20-Poly1305 report a 16-byte tag and
    // no digest, even when a digest name is given, as in the SHA1 row. CTR reports 32 for both
    // because its tag is the HMAC itself. With no cipher name, the box only signs.
    const Case cases[] = {
        {"AES-256-CBC", "SHA256", 32, 0},  {"aes-256-cbc", "sha256", 32, 0}, {"AES-128-CBC", "SHA1", 20, 0},
        {"AES-192-CBC", "SHA512", 64, 0},  {"AES-128-GCM", "SHA1", 0, 16},   {"AES-256-GCM", std::nullopt, 0, 16},
        {"CHACHA20-POLY1305", std::nullopt, 0, 16}, {"AES-256-CTR", "SHA256", 32, 32},
        {std::nullopt, "SHA384", 48, 0},
    };
    for (const Case& c : cases) {
        auto box = vectorBox(c.cipher, c.digest);
        ASSERT_NE(box, nullptr) << c.cipher.value_or("none");
        EXPECT_EQ(box->digestLength(), c.digestLength) << c.cipher.value_or("none");
        EXPECT_EQ(box->tagLength(), c.tagLength) << c.cipher.value_or("none");
    }
    auto box = vectorBox("AES-256-CBC", "SHA256");
    EXPECT_EQ(box->cipherAlgorithm(), "aes-256-cbc");
    EXPECT_EQ(box->digestAlgorithm(), "sha256");
}

TEST(CryptoBoxTest, RefusesUnsupportedCiphersWith104) {
    struct Case {
        std::optional<std::string_view> cipher;
        std::optional<std::string_view> digest;
    };
    // The rows are CBC without the digest it needs, a mode that is not supported, an unknown
    // cipher name, an impossible key size and an unknown digest.
    const Case cases[] = {{"AES-256-CBC", std::nullopt}, {"AES-128-CFB", "SHA1"}, {"BF-CBC-X", "SHA1"},
                          {"AES-999-CBC", "SHA1"},        {"AES-128-CBC", "NOSUCH"}};
    for (const Case& c : cases) {
        // The constructor accepts the bad names; they are refused on configuring, which leaves the
        // box without an encrypter. The key content plays no part, so one key fills all four
        // places.
        CryptoBox box(c.cipher, c.digest);
        std::optional<PlatformError> error;
        const auto key = vectorKey(0);
        EXPECT_FALSE(box.configureWithCipherEncKey(key.get(), key.get(), key.get(), key.get(), &error));
        EXPECT_EQ(codeOf(error), OpenVPNErrorCodeUnsupportedCipher) << c.cipher.value_or("none");
        EXPECT_EQ(error->domain(), OpenVPNErrorDomain);
        EXPECT_EQ(box.encrypter(), nullptr);
    }
}

TEST(CryptoBoxTest, CapacitiesFollowTheCipher) {
    // These are buffer sizes, not output lengths. CBC with SHA1 turns 100 bytes into 20 (HMAC) +
    // 16 (IV) + 112 (padded) = 148, well under 252.
    EXPECT_EQ(vectorBox("AES-128-CBC", "SHA1")->encrypter()->encryptionCapacityWithLength(100), 252);
    EXPECT_EQ(vectorBox("AES-256-CTR", "SHA256")->encrypter()->encryptionCapacityWithLength(100), 265);
    EXPECT_EQ(vectorBox("AES-128-GCM", std::nullopt)->encrypter()->encryptionCapacityWithLength(100), 232);
}

// HMAC only (tls-auth): the HMAC over the input, then the input unchanged.
TEST(CryptoBoxTest, HMACOnlySignsAndVerifies) {
    auto box = vectorBox(std::nullopt, "SHA256");
    const Data input = hex("00112233445566778899");
    Data out(static_cast<std::size_t>(box->encrypter()->encryptionCapacityWithLength(10)));
    std::int64_t length = 0;
    ASSERT_TRUE(box->encrypter()->encryptBytes(input.data(), 10, out.data(), &length, nullptr, nullptr));
    ASSERT_EQ(length, 42);
    // HMAC-SHA256 with the first 32 bytes of quarter 1, computed with Python's hmac.
    EXPECT_EQ(toHex(ByteView(out.data(), 32)), "156f74007616c3b41040199f7a3c6060f8930d69fb516f1a044c96b66a8aa9e7");
    EXPECT_EQ(Data(out.begin() + 32, out.begin() + 42), input);

    // The peer signs with the other HMAC slice; this box verifies with it.
    auto peer = vectorPeerBox(std::nullopt, "SHA256");
    Data signed_(42);
    ASSERT_TRUE(peer->encrypter()->encryptBytes(input.data(), 10, signed_.data(), &length, nullptr, nullptr));
    EXPECT_EQ(toHex(ByteView(signed_.data(), 32)), "b1cb106eeeb7645a0ebdc54dbe4489ecab78b2af42d3015dc9fdd92c6d3b204b");
    EXPECT_TRUE(box->decrypter()->verifyBytes(signed_.data(), 42, nullptr, nullptr));
    // Covers the 32 HMAC bytes and the 10 input bytes alike, so neither part can change unnoticed.
    for (std::size_t i = 0; i < signed_.size(); ++i) {
        Data flipped = signed_;
        flipped[i] ^= 0x01;
        std::optional<PlatformError> error;
        EXPECT_FALSE(box->decrypter()->verifyBytes(flipped.data(), 42, nullptr, &error)) << i;
        EXPECT_EQ(codeOf(error), OpenVPNErrorCodeDigestMismatch);
    }
    std::optional<PlatformError> error;
    // With 31 bytes there is not even a whole HMAC. In this mode that counts as a digest mismatch,
    // whereas CBC and CTR report a cipher operation error for short input.
    EXPECT_FALSE(box->decrypter()->verifyBytes(signed_.data(), 31, nullptr, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodeDigestMismatch);
}

// The tls-auth serializer signs in place: input at output + digest length.
TEST(CryptoBoxTest, HMACOnlySignsInPlace) {
    auto box = vectorBox(std::nullopt, "SHA256");
    Data buffer(42);
    const Data input = hex("00112233445566778899");
    // The input already lies where the output wants it, behind the 32 bytes kept for the HMAC. The
    // encrypter must therefore cope with source and target being the same memory and leave those
    // 10 bytes intact.
    std::copy(input.begin(), input.end(), buffer.begin() + 32);
    std::int64_t length = 0;
    ASSERT_TRUE(box->encrypter()->encryptBytes(buffer.data() + 32, 10, buffer.data(), &length, nullptr, nullptr));
    EXPECT_EQ(toHex(buffer), "156f74007616c3b41040199f7a3c6060f8930d69fb516f1a044c96b66a8aa9e700112233445566778899");
}

TEST(CryptoCBCTest, EncryptsLikeAnIndependentImplementation) {
    auto box = vectorBox("AES-128-CBC", "SHA1");
    auto& encrypter = *box->encrypter();
    Data out(static_cast<std::size_t>(encrypter.encryptionCapacityWithLength(20)));
    const Data iv = hex("101112131415161718191a1b1c1d1e1f");
    // The output is HMAC 20, IV 16, then ciphertext, so a preset IV has to be placed at offset 20
    // before the call. The presetIV flag keeps it from being replaced by a fresh one, which makes
    // the result repeatable: 20 + 16 + 32 = 68 bytes.
    std::copy(iv.begin(), iv.end(), out.begin() + 20);
    CryptoCallFlags flags;
    flags.presetIV = true;
    std::int64_t length = 0;
    ASSERT_TRUE(encrypter.encryptBytes(ipPacket.data(), 20, out.data(), &length, &flags, nullptr));
    out.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(toHex(out),
              "118a2698954c76729f5660d1a4a2b0ab6637cffe101112131415161718191a1b1c1d1e1faa0a547d05f4b53d46addc02b3294a36"
              "7b67696dd732bd0aa2b1396063de2a47");
}

TEST(CryptoCBCTest, SizesFreshIVsAndFailures) {
    auto box = vectorBox("AES-128-CBC", "SHA1");
    auto peer = vectorPeerBox("AES-128-CBC", "SHA1");
    Data out(200);
    std::int64_t length = 0;
    // Padding always adds at least one byte, so an empty input still gives a full block: 20 + 16 +
    // 16 = 52. An input of exactly 16 bytes grows to two blocks, giving 68.
    ASSERT_TRUE(peer->encrypter()->encryptBytes(ipPacket.data(), 0, out.data(), &length, nullptr, nullptr));
    EXPECT_EQ(length, 52);
    ASSERT_TRUE(peer->encrypter()->encryptBytes(ipPacket.data(), 16, out.data(), &length, nullptr, nullptr));
    EXPECT_EQ(length, 68);

    Data first(200), second(200);
    std::int64_t firstLength = 0, secondLength = 0;
    ASSERT_TRUE(peer->encrypter()->encryptBytes(ipPacket.data(), 20, first.data(), &firstLength, nullptr, nullptr));
    ASSERT_TRUE(peer->encrypter()->encryptBytes(ipPacket.data(), 20, second.data(), &secondLength, nullptr, nullptr));
    first.resize(static_cast<std::size_t>(firstLength));
    second.resize(static_cast<std::size_t>(secondLength));
    // Same input and keys, so only a fresh IV for each call can make the two outputs differ.
    EXPECT_NE(first, second);
    for (const Data* sealed : {&first, &second}) {
        Data plain(sealed->size());
        std::int64_t plainLength = 0;
        ASSERT_TRUE(box->decrypter()->decryptBytes(sealed->data(), firstLength, plain.data(), &plainLength, nullptr, nullptr));
        plain.resize(static_cast<std::size_t>(plainLength));
        EXPECT_EQ(plain, ipPacket);
    }

    Data plain(200);
    std::optional<PlatformError> error;
    // HMAC and IV need 36 bytes, so 35 is refused as a cipher operation error, not as a mismatch.
    EXPECT_FALSE(box->decrypter()->decryptBytes(first.data(), 35, plain.data(), &length, nullptr, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodeCipherOperation);
    Data flipped = first;
    // The last byte belongs to the ciphertext. A digest mismatch here, rather than a padding
    // failure, shows that the HMAC is checked first.
    flipped.back() ^= 0x80;
    error.reset();
    EXPECT_FALSE(box->decrypter()->decryptBytes(flipped.data(), firstLength, plain.data(), &length, nullptr, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodeDigestMismatch);
    // A box keyed for the other direction does not open it.
    error.reset();
    EXPECT_FALSE(peer->decrypter()->decryptBytes(first.data(), firstLength, plain.data(), &length, nullptr, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodeDigestMismatch);
}

TEST(CryptoCTRTest, TagIsTheCounterIVAndCoversTheAdditionalData) {
    auto box = vectorBox("AES-256-CTR", "SHA256");
    auto peer = vectorPeerBox("AES-256-CTR", "SHA256");
    const Data ad = hex("3801020304050607080000000100000001");
    const Data body = hex("0000000000010203");
    CryptoCallFlags flags;
    // The additional data is signed but not written to the output: 8 body bytes give 32 + 8 = 40.
    // The decrypting side must therefore be given the same 17 bytes again.
    flags.ad = ad.data();
    flags.adLength = 17;
    Data sealed(100);
    std::int64_t length = 0;
    ASSERT_TRUE(peer->encrypter()->encryptBytes(body.data(), 8, sealed.data(), &length, &flags, nullptr));
    ASSERT_EQ(length, 40);
    Data plain(100);
    std::int64_t plainLength = 0;
    ASSERT_TRUE(box->decrypter()->decryptBytes(sealed.data(), 40, plain.data(), &plainLength, &flags, nullptr));
    EXPECT_EQ(Data(plain.begin(), plain.begin() + plainLength), body);

    Data changedAd = ad;
    changedAd[16] ^= 1;
    CryptoCallFlags changed = flags;
    changed.ad = changedAd.data();
    std::optional<PlatformError> error;
    EXPECT_FALSE(box->decrypter()->decryptBytes(sealed.data(), 40, plain.data(), &plainLength, &changed, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodeDigestMismatch);

    // CTR has no padding, so an empty body is valid and leaves the tag alone. One byte less than
    // the tag is refused below.
    ASSERT_TRUE(peer->encrypter()->encryptBytes(body.data(), 0, sealed.data(), &length, &flags, nullptr));
    ASSERT_EQ(length, 32);
    ASSERT_TRUE(box->decrypter()->decryptBytes(sealed.data(), 32, plain.data(), &plainLength, &flags, nullptr));
    EXPECT_EQ(plainLength, 0);
    error.reset();
    EXPECT_FALSE(box->decrypter()->decryptBytes(sealed.data(), 31, plain.data(), &plainLength, &flags, &error));
    EXPECT_EQ(codeOf(error), OpenVPNErrorCodeCipherOperation);
    // Verifying without decrypting and the data path are not offered for CTR, and asking for
    // either throws instead of returning false.
    EXPECT_THROW(box->decrypter()->verifyBytes(sealed.data(), 32, &flags, nullptr), std::invalid_argument);
    EXPECT_THROW(box->encrypter()->dataPathEncrypter(), std::invalid_argument);
}


TEST(CryptoAEADTest, NonceIsPacketIdThenEightBytesOfTheHMACKey) {
    // AES-256-GCM, DATA_V2 header with peer id 0x000102 and key 2 as the AD;
    // expected tag and ciphertext from Python's cryptography (AESGCM).
    auto box = vectorBox("AES-256-GCM", std::nullopt);
    const Data header = hex("4a00010200000001");
    CryptoCallFlags flags;
    // The IV is the packet id at offset 4 of the header, and the additional data is the whole
    // 8-byte header. Both pointers refer to the same buffer, which must outlive the call. The 4
    // bytes and 8 from the HMAC key make the 12-byte nonce; the output is tag 16, then ciphertext
    // 20.
    flags.iv = header.data() + 4;
    flags.ivLength = 4;
    flags.ad = header.data();
    flags.adLength = 8;
    Data out(100);
    std::int64_t length = 0;
    ASSERT_TRUE(box->encrypter()->encryptBytes(ipPacket.data(), 20, out.data(), &length, &flags, nullptr));
    out.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(toHex(out), "30b42f24c3643da4ee168719d595b606070d5338b2414a73463ef848df0ff690c5a55910");
}

TEST(CryptoAEADTest, RefusesMalformedCallsAndWrongTags) {
    for (const char* cipher : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}) {
        auto box = vectorBox(cipher, std::nullopt);
        auto peer = vectorPeerBox(cipher, std::nullopt);
        const Data pid = hex("00000001");
        CryptoCallFlags flags;
        flags.iv = pid.data();
        flags.ivLength = 4;
        flags.ad = pid.data();
        flags.adLength = 4;
        Data sealed(100);
        std::int64_t length = 0;
        ASSERT_TRUE(peer->encrypter()->encryptBytes(ipPacket.data(), 20, sealed.data(), &length, &flags, nullptr));
        ASSERT_EQ(length, 36);
        Data plain(100);
        std::int64_t plainLength = -1;
        ASSERT_TRUE(box->decrypter()->decryptBytes(sealed.data(), 36, plain.data(), &plainLength, &flags, nullptr));
        EXPECT_EQ(Data(plain.begin(), plain.begin() + plainLength), ipPacket) << cipher;

        // One length is wrong in each pair: the IV must be exactly 4 bytes, and 3 bytes of
        // additional data are too few. The output length is set to -1 first, to show that a
        // refused call writes 0 to it.
        for (auto [ivLength, adLength] : {std::pair{3, 4}, std::pair{5, 4}, std::pair{4, 3}}) {
            CryptoCallFlags bad = flags;
            bad.ivLength = ivLength;
            bad.adLength = adLength;
            std::optional<PlatformError> error;
            plainLength = -1;
            EXPECT_FALSE(box->decrypter()->decryptBytes(sealed.data(), 36, plain.data(), &plainLength, &bad, &error));
            EXPECT_EQ(codeOf(error), OpenVPNErrorCodeCipherOperation);
            EXPECT_EQ(plainLength, 0);
        }
        // The first and last bytes of the tag, then of the ciphertext. An AEAD failure is a cipher
        // operation error, not the digest mismatch that the HMAC modes give.
        for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{35}}) {
            Data changed = sealed;
            changed[i] ^= 0x01;
            std::optional<PlatformError> error;
            EXPECT_FALSE(box->decrypter()->decryptBytes(changed.data(), 36, plain.data(), &plainLength, &flags, &error));
            EXPECT_EQ(codeOf(error), OpenVPNErrorCodeCipherOperation) << cipher << " byte " << i;
        }
        // Another packet id (nonce and AD) does not open it.
        const Data otherPid = hex("00000002");
        CryptoCallFlags other = flags;
        other.iv = otherPid.data();
        other.ad = otherPid.data();
        EXPECT_FALSE(box->decrypter()->decryptBytes(sealed.data(), 36, plain.data(), &plainLength, &other, nullptr));
        std::optional<PlatformError> error;
        EXPECT_FALSE(box->decrypter()->decryptBytes(sealed.data(), 15, plain.data(), &plainLength, &flags, &error));
        EXPECT_EQ(codeOf(error), OpenVPNErrorCodeCipherOperation);
        EXPECT_THROW(box->decrypter()->verifyBytes(sealed.data(), 36, &flags, nullptr), std::invalid_argument);
    }
}

TEST(CryptoBoxTest, OneShotHMACAndGenerator) {
    const Data secret = hex("0102");
    const Data data = hex("abcdef");
    Data out(64);
    std::int64_t length = 0;
    // Needs no configured box. The length comes from the digest, 16 for MD5 and 20 for SHA1, and
    // 64 bytes leave room for either. An unknown digest name returns false, here with no error
    // pointer to fill.
    ASSERT_TRUE(CryptoBox::hmacWithDigestName("MD5", secret.data(), 2, data.data(), 3, out.data(), &length, nullptr));
    EXPECT_EQ(length, 16);
    ASSERT_TRUE(CryptoBox::hmacWithDigestName("SHA1", secret.data(), 2, data.data(), 3, out.data(), &length, nullptr));
    EXPECT_EQ(length, 20);
    // Python: hmac.new(b"\x01\x02", b"\xab\xcd\xef", "sha1").hexdigest()
    EXPECT_EQ(toHex(ByteView(out.data(), 20)), "1e5af05bee943847b1350b0441076d5ca1331166");
    EXPECT_FALSE(CryptoBox::hmacWithDigestName("NOSUCH", secret.data(), 2, data.data(), 3, out.data(), &length, nullptr));
    // A seed of zero length is accepted too.
    EXPECT_TRUE(CryptoBox::preparePRNGWithSeed(secret.data(), 0));
    EXPECT_TRUE(CryptoBox::preparePRNGWithSeed(secret.data(), 2));
    EXPECT_NE(CryptoBox::version().find("OpenSSL"), std::string::npos);
}

}  // namespace
