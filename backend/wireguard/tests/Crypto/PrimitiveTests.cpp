// Known answers: RFC 7748 (X25519), RFC 8439 (ChaCha20-Poly1305), RFC 7693
// (BLAKE2s), the XChaCha20 draft (HChaCha20, XChaCha20-Poly1305), and values
// of the keyed MAC, HMAC and KDF taken from Python's hashlib/hmac.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wireguard/Crypto.hpp"
#include "support/Harness.hpp"

namespace {

namespace wg = orvinta::backend::wireguard;
using wgtest::hex;

// Takes two digits per byte, so "0700" gives 07 00. A leftover odd digit is ignored, and a pair
// that does not start with a hex digit makes stoi throw.
std::vector<std::uint8_t> unhex(const std::string& s) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// The string must hold at most 64 digits, since the copy is not bounded by the key's size. Shorter
// input leaves zeros at the end.
wg::Bytes32 key32(const std::string& s) {
    wg::Bytes32 k{};
    const auto v = unhex(s);
    std::copy(v.begin(), v.end(), k.begin());
    return k;
}

// Counts up from start: sequence(0x80) is 80, 81 and so on to 9f. The cast wraps values past 255
// back to 0.
wg::Bytes32 sequence(std::uint8_t start) {
    wg::Bytes32 k{};
    for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(start + i);
    return k;
}

// At 114 bytes the text fills one 64-byte ChaCha20 block and part of a second, so both the step to
// the next block and a partial block are covered.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

// The view does not own the characters. A literal passed here becomes a temporary string that
// lives until the end of the full expression, so the view may be used inside a call but not stored
// from one.
wg::ByteView bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(WireGuardX25519, Rfc7748Vectors) {
    wg::Key shared;
    // This scalar is not clamped: its first byte a5 has low bits set and its last byte c4 has the
    // top bit set. The expected result comes out only if x25519 clamps the scalar itself.
    ASSERT_TRUE(wg::crypto::x25519(shared, key32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                                   key32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
    EXPECT_EQ(hex(shared), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    const wg::Key alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const wg::Key bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(hex(wg::crypto::publicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(wg::crypto::publicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    wg::Key ab, ba;
    // Each side combines its own private key with the other's public key. Checking one result
    // against the published secret and then both against each other covers the two directions.
    ASSERT_TRUE(wg::crypto::x25519(ab, alice, wg::crypto::publicKey(bob)));
    ASSERT_TRUE(wg::crypto::x25519(ba, bob, wg::crypto::publicKey(alice)));
    EXPECT_EQ(hex(ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(hex(ab), hex(ba));
}

// The u-coordinates 0 and 1 are points of low order. A clamped scalar is a multiple of 8, so the
// product is all zeros whatever the private key is, which is why random keys will do here. x25519
// must report this as false, and callers must then not use the output.
TEST(WireGuardX25519, LowOrderPointGivesNoSecret) {
    wg::Key shared;
    EXPECT_FALSE(wg::crypto::x25519(shared, wg::crypto::generatePrivateKey(), wg::Bytes32{}));
    wg::Bytes32 one{};
    one[0] = 1;
    EXPECT_FALSE(wg::crypto::x25519(shared, wg::crypto::generatePrivateKey(), one));
}

TEST(WireGuardChaChaPoly, Rfc8439AeadVector) {
    const wg::Bytes32 key = sequence(0x80);
    std::array<std::uint8_t, 12> nonce{};
    // The 12 bytes are the 4-byte constant 07 00 00 00 followed by the 8-byte IV 40 to 47.
    const auto n = unhex("070000004041424344454647");
    std::copy(n.begin(), n.end(), nonce.begin());
    const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
    // The sealed form is the ciphertext, as long as the plaintext, with the 16-byte tag appended.
    // The last line of the expected hex below is that tag.
    std::vector<std::uint8_t> sealed(kSunscreen.size() + 16);
    wg::crypto::sealNonce(sealed.data(), key, nonce, bytes(kSunscreen), aad);
    EXPECT_EQ(hex(sealed),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
              "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
              "86cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
    std::vector<std::uint8_t> opened(kSunscreen.size());
    ASSERT_TRUE(wg::crypto::openNonce(opened.data(), key, nonce, sealed, aad));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);

    // Any flipped bit of the ciphertext, the tag or the AAD fails.
    for (std::size_t at : {std::size_t{0}, sealed.size() - 1}) {
        // A fresh copy on each pass keeps the damage to one bit: first in the ciphertext, then in
        // the tag.
        auto broken = sealed;
        broken[at] ^= 1;
        EXPECT_FALSE(wg::crypto::openNonce(opened.data(), key, nonce, broken, aad));
    }
    auto badAad = aad;
    badAad[0] ^= 1;
    EXPECT_FALSE(wg::crypto::openNonce(opened.data(), key, nonce, sealed, badAad));
}

TEST(WireGuardChaChaPoly, CounterNonceAndReusedContextAgreeWithOneShot) {
    const wg::Bytes32 key = sequence(7);
    // One context serves all the seals and opens in the loop, so state left over from an earlier
    // call would show up as a mismatch with the one-shot functions.
    wg::crypto::AeadKey reused(key);
    for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}}) {
        std::array<std::uint8_t, 12> nonce{};
        // The nonce is four zero bytes and then the counter in little-endian order. The third
        // counter has eight different bytes, giving 08 07 06 05 04 03 02 01, so a wrong byte order
        // cannot go unnoticed as it would with 0.
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        std::vector<std::uint8_t> a(kSunscreen.size() + 16), b(a.size()), c(a.size());
        wg::crypto::sealNonce(a.data(), key, nonce, bytes(kSunscreen), {});
        wg::crypto::seal(b.data(), key, counter, bytes(kSunscreen), {});
        reused.seal(c.data(), counter, bytes(kSunscreen));
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, c);
        std::vector<std::uint8_t> plain(kSunscreen.size());
        EXPECT_TRUE(reused.open(plain.data(), counter, c));
        // The counter is not part of the sealed bytes, so a receiver that uses the wrong one
        // learns of it only through the failed tag.
        EXPECT_FALSE(reused.open(plain.data(), counter + 1, c));
    }
    // An empty plaintext still carries a tag that authenticates.
    std::uint8_t tag[16];
    // With no plaintext the output is the tag alone, so 16 bytes are enough. Opening it yields
    // zero bytes, which lets the same array stand in as the output pointer. The second open
    // differs only in the last letter of the AAD.
    wg::crypto::seal(tag, key, 3, {}, bytes("aad"));
    EXPECT_TRUE(wg::crypto::open(tag, key, 3, wg::ByteView(tag, 16), bytes("aad")));
    EXPECT_FALSE(wg::crypto::open(tag, key, 3, wg::ByteView(tag, 16), bytes("aae")));
}

TEST(WireGuardXChaChaPoly, DraftVectors) {
    std::array<std::uint8_t, 16> hnonce{};
    const auto hn = unhex("000000090000004a0000000031415927");
    std::copy(hn.begin(), hn.end(), hnonce.begin());
    // HChaCha20 is checked alone first, because XChaCha20-Poly1305 derives its subkey with it. If
    // both checks fail, look here before the AEAD.
    EXPECT_EQ(hex(wg::crypto::hchacha20(sequence(0), hnonce)),
              "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

    std::array<std::uint8_t, 24> nonce{};
    for (int i = 0; i < 24; ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
    const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
    std::vector<std::uint8_t> sealed(kSunscreen.size() + 16);
    wg::crypto::xseal(sealed.data(), sequence(0x80), nonce, bytes(kSunscreen), aad);
    EXPECT_EQ(hex(sealed),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c"
              "216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c"
              "68b13b52e"
              "c0875924c1c7987947deafd8780acf49");
    std::vector<std::uint8_t> opened(kSunscreen.size());
    EXPECT_TRUE(wg::crypto::xopen(opened.data(), sequence(0x80), nonce, sealed, aad));
    // The last 8 nonce bytes go into the inner cipher and not into the HChaCha20 step. Flipping a
    // bit here shows that this part of the 24-byte nonce is used as well.
    nonce[23] ^= 1;
    EXPECT_FALSE(wg::crypto::xopen(opened.data(), sequence(0x80), nonce, sealed, aad));
}

TEST(WireGuardBlake2s, HashMacHmacAndKdf) {
    // RFC 7693 appendix B.
    EXPECT_EQ(hex(wg::crypto::hash({bytes("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // Parts are hashed as one message.
    EXPECT_EQ(hex(wg::crypto::hash({bytes("a"), {}, bytes("bc")})), hex(wg::crypto::hash({bytes("abc")})));

    // 64 bytes is exactly one BLAKE2s block, a length at which buffering mistakes at the block
    // boundary tend to show.
    std::vector<std::uint8_t> data(64);
    for (int i = 0; i < 64; ++i) data[i] = static_cast<std::uint8_t>(i);
    const wg::Bytes32 key = sequence(0);
    // hashlib.blake2s(data, digest_size=16, key=key)
    EXPECT_EQ(hex(wg::crypto::mac(key, data)), "f1efa90d2547036841ecd3627fafbc36");
    // hmac.new(key, data, hashlib.blake2s)
    EXPECT_EQ(hex(wg::crypto::hmac(key, {data})), "3b35e945d05ac982850451ac8b6cdfffb98e56f50b95272fab665de081691056");

    wg::Key out[3];
    wg::crypto::kdf(out, key, data);
    EXPECT_EQ(hex(out[0]), "bc05131190475a0e03911461f35ce59c5288e95ff348e0e8fec25766c1c07304");
    EXPECT_EQ(hex(out[1]), "ebd19f930b7ef19fe71c5bacf8947298e29879f72e43c15a0ec6367d86a82e3d");
    EXPECT_EQ(hex(out[2]), "21a851fc413db878d18ff521583c179168ac375270126e641017a926ca8b4d13");
    // Asking for fewer outputs must not change the earlier ones: each output depends only on the
    // key, the input and the output before it.
    wg::Key two[2];
    wg::crypto::kdf(two, key, data);
    EXPECT_EQ(hex(two[1]), hex(out[1]));
}

// These are the starting chaining key and hash of the WireGuard handshake. The second hash takes
// the first as input, so a mistake in the construction string spoils both. Peers must agree on
// them byte for byte, or no handshake completes.
TEST(WireGuardBlake2s, ProtocolInitialValues) {
    const auto ck = wg::crypto::hash({bytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
    EXPECT_EQ(hex(ck), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
    EXPECT_EQ(hex(wg::crypto::hash({ck, bytes("WireGuard v1 zx2c4 Jason@zx2c4.com")})),
              "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(WireGuardKeys, GeneratedPrivateKeysAreClampedAndWiped) {
    const wg::Key k = wg::crypto::generatePrivateKey();
    // Clamping clears the low three bits of the first byte, clears the top bit of the last byte
    // and sets the bit below it.
    EXPECT_EQ(k[0] & 7, 0);
    EXPECT_EQ(k[31] & 0x80, 0);
    EXPECT_EQ(k[31] & 0x40, 0x40);
    // Raw storage outlives the key placed in it, so its bytes can be inspected after the explicit
    // destructor call.
    alignas(wg::Key) unsigned char storage[sizeof(wg::Key)];
    // sequence(1) holds the values 1 to 32 and no zero, so every zero byte found afterwards must
    // come from the wipe.
    auto* key = new (storage) wg::Key(sequence(1));
    key->~Key();
    EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char c) { return c == 0; }));
}

}  // namespace
