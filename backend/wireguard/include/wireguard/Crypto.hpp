#pragma once

// The primitives of the WireGuard protocol over OpenSSL 3: X25519,
// ChaCha20-Poly1305 and its extended-nonce form, BLAKE2s-256 with its keyed
// and HMAC forms, and the protocol's HKDF.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace orvinta::backend::wireguard {

using Bytes32 = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;
using ByteView = std::span<const std::uint8_t>;

// A 32-byte key that wipes itself.
struct Key : Bytes32 {
    Key() : Bytes32{} {}
    Key(const Bytes32& bytes) : Bytes32(bytes) {}  // NOLINT: implicit on purpose
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key();
    bool isZero() const;
};

namespace crypto {

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

void randomBytes(std::span<std::uint8_t> out);
void wipe(void* data, std::size_t size);
// Compares in time independent of the contents.
bool equal(ByteView a, ByteView b);

// X25519 (RFC 7748).
Key generatePrivateKey();
Key publicKey(const Key& privateKey);
// False when the result is all zero (a low-order point).
bool x25519(Key& shared, const Key& privateKey, const Bytes32& peerPublic);

// BLAKE2s-256 over the concatenation of the parts.
Bytes32 hash(std::initializer_list<ByteView> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac16 mac(ByteView key, ByteView data);
// HMAC over BLAKE2s-256.
Bytes32 hmac(ByteView key, std::initializer_list<ByteView> parts);
// The protocol's KDF_n: out.size() is 1, 2 or 3.
void kdf(std::span<Key> out, ByteView chainingKey, ByteView input);

// One-shot ChaCha20-Poly1305 (RFC 8439) with the protocol's 96-bit nonce
// made of four zero bytes and the little-endian counter. out holds
// plaintext.size() + 16 bytes on seal, ciphertext.size() - 16 on open.
void seal(std::uint8_t* out, const Bytes32& key, std::uint64_t counter, ByteView plaintext, ByteView aad);
bool open(std::uint8_t* out, const Bytes32& key, std::uint64_t counter, ByteView ciphertext, ByteView aad);

// The same with a full 96-bit nonce (for known-answer tests).
void sealNonce(std::uint8_t* out, const Bytes32& key, const std::array<std::uint8_t, 12>& nonce, ByteView plaintext, ByteView aad);
bool openNonce(std::uint8_t* out, const Bytes32& key, const std::array<std::uint8_t, 12>& nonce, ByteView ciphertext, ByteView aad);

// HChaCha20 and XChaCha20-Poly1305 with a 24-byte nonce.
Bytes32 hchacha20(const Bytes32& key, const std::array<std::uint8_t, 16>& nonce);
void xseal(std::uint8_t* out, const Bytes32& key, const std::array<std::uint8_t, kXNonceSize>& nonce, ByteView plaintext, ByteView aad);
bool xopen(std::uint8_t* out, const Bytes32& key, const std::array<std::uint8_t, kXNonceSize>& nonce, ByteView ciphertext, ByteView aad);

// A ChaCha20-Poly1305 key with its cipher context kept between packets.
// Not safe for concurrent use.
class AeadKey {
public:
    explicit AeadKey(const Bytes32& key);
    ~AeadKey();
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;

    void seal(std::uint8_t* out, std::uint64_t counter, ByteView plaintext, ByteView aad = {});
    bool open(std::uint8_t* out, std::uint64_t counter, ByteView ciphertext, ByteView aad = {});

private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace crypto
}  // namespace orvinta::backend::wireguard
