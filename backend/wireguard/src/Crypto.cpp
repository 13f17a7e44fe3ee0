/*
 * Provides the cryptographic primitives on top of OpenSSL: BLAKE2s hashing and MACs, key
 * derivation, X25519 and ChaCha20-Poly1305, plus an HChaCha20 written out here for the long-nonce
 * variant. Sealing and opening all end in sealWith and openWith, which need a context that
 * keyContext has keyed. The free functions build such a context per call, while AeadKey keeps one
 * for each direction. Library failures mostly throw through fail, whereas input that may simply be
 * bad, such as a forged message or an unusable peer key, is answered with false.
 */
#include "wireguard/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace orvinta::backend::wireguard {

// Clears the bytes of temporaries and locals as well, so a secret held in a Key needs no wipe of
// its own on return or on a throw.
Key::~Key() { crypto::wipe(data(), size()); }

// Combines all bytes without leaving early, so the running time does not tell where the first
// non-zero byte sits.
bool Key::isZero() const {
    std::uint8_t acc = 0;
    for (auto b : *this) acc |= b;
    return acc == 0;
}

namespace crypto {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("wireguard crypto: ") + what); }

const EVP_MD* blake2s() {
    // Fetched once and kept for the life of the process. A failed fetch is remembered as null, so
    // later calls throw too.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!md) fail("BLAKE2S-256 unavailable");
    return md;
}

EVP_MAC* macAlgorithm(const char* name) {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
    if (!m) fail("MAC unavailable");
    return m;
}

EVP_MAC* blake2sMac() {
    // macAlgorithm throws inside the initialiser, which leaves the static uninitialised, so the
    // next call tries the fetch again.
    static EVP_MAC* m = macAlgorithm("BLAKE2SMAC");
    return m;
}

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* m = macAlgorithm("HMAC");
    return m;
}

const EVP_CIPHER* chachaPoly() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c) fail("ChaCha20-Poly1305 unavailable");
    return c;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherCtx() {
        if (!ctx) fail("out of memory");
    }
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

// Four zero bytes followed by the counter in little-endian order: counter 258 gives nonce[4] = 2
// and nonce[5] = 1. A counter must not be used twice for sealing under one key, since a repeated
// nonce breaks ChaCha20-Poly1305.
std::array<std::uint8_t, 12> counterNonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

// The cipher context is already keyed; only the nonce changes.
void sealWith(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce, ByteView plaintext, ByteView aad) {
    int len = 0;
    // Null cipher and key keep what keyContext set, while the new nonce starts a fresh message.
    // This is what lets one context serve many messages.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) fail("seal init");
    // A null output marks the bytes as associated data. They must go in before any plaintext, and
    // in the same order when opening.
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) fail("seal aad");
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        fail("seal");
    // The final step adds no bytes for this cipher but completes the tag, which can only be
    // fetched afterwards. It lands right behind the ciphertext, so out needs room for
    // plaintext.size() + kTagSize bytes.
    if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) != 1) fail("seal final");
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + plaintext.size()) != 1)
        fail("seal tag");
}

// Every failure is reported as false, never thrown. The plaintext is written to out before the tag
// has been compared, so a caller must discard out when the result is false.
bool openWith(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce, ByteView ciphertext, ByteView aad) {
    if (ciphertext.size() < kTagSize) return false;
    const std::size_t bodySize = ciphertext.size() - kTagSize;
    std::uint8_t tag[kTagSize];
    // The control call below takes a non-const pointer, hence a copy of the tag.
    std::memcpy(tag, ciphertext.data() + bodySize, kTagSize);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
    if (bodySize > 0 && EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(bodySize)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1) return false;
    std::uint8_t scratch[16];
    // The tag is compared here, so it has to be set before this call. No plaintext comes out at
    // this point; scratch only gives OpenSSL a valid place to write.
    return EVP_DecryptFinal_ex(ctx, scratch, &len) == 1;
}

// Sets cipher, key and direction but no nonce; sealWith and openWith supply that per message.
void keyContext(EVP_CIPHER_CTX* ctx, const Bytes32& key, bool encrypt) {
    if (EVP_CipherInit_ex(ctx, chachaPoly(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) fail("cipher key");
}

// Builds the word byte by byte, least significant first, so the result does not depend on the
// host's byte order.
std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void store32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// n must stay within 1 to 31, because a shift by 32 is undefined; the quarter round uses 16, 12, 8
// and 7.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarterRound(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = rotl(d, 16);
    c += d; b ^= c; b = rotl(b, 12);
    a += b; d ^= a; d = rotl(d, 8);
    c += d; b ^= c; b = rotl(b, 7);
}

// The caller owns the returned key and must free it.
EVP_PKEY* x25519Private(const Key& privateKey) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
    if (!pkey) fail("X25519 private key");
    return pkey;
}

}  // namespace

void randomBytes(std::span<std::uint8_t> out) {
    if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fail("random");
}

// Unlike a plain memset, OPENSSL_cleanse is not dropped by the optimiser when the memory is not
// read again.
void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// The comparison time depends on the length but not on where the contents differ, which makes it
// fit for tags and MACs.
bool equal(ByteView a, ByteView b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Key generatePrivateKey() {
    Key k;
    randomBytes(k);
    // Clamps the scalar as X25519 expects: the low three bits are cleared, the top bit is cleared
    // and the one below it set. A first byte of 255 becomes 248; a last byte of 255 becomes 127,
    // and one of 0 becomes 64.
    k[0] &= 248;
    k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
    return k;
}

Key publicKey(const Key& privateKey) {
    EVP_PKEY* pkey = x25519Private(privateKey);
    Key pub;
    std::size_t len = pub.size();
    const int ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
    // Freed before the result is examined, so the throw below does not leak it.
    EVP_PKEY_free(pkey);
    if (ok != 1 || len != pub.size()) fail("X25519 public key");
    return pub;
}

// False means the peer's public key was unusable or led to a zero secret, and shared is then
// wiped. An own private key that cannot be loaded throws instead.
bool x25519(Key& shared, const Key& privateKey, const Bytes32& peerPublic) {
    EVP_PKEY* mine = x25519Private(privateKey);
    EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
    EVP_PKEY_CTX* ctx = theirs ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
    std::size_t len = shared.size();
    // OpenSSL refuses an all-zero result itself; that is the answer we want.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
                    EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == shared.size();
    // These calls accept null, so one path cleans up whichever step failed.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(theirs);
    EVP_PKEY_free(mine);
    if (!ok || shared.isZero()) {
        wipe(shared.data(), shared.size());
        return false;
    }
    return true;
}

Bytes32 hash(std::initializer_list<ByteView> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, blake2s(), nullptr) != 1) fail("hash init");
    // The parts are hashed as one stream with no separators: {"ab", "c"} and {"a", "bc"} give the
    // same result. Callers have to keep the boundaries unambiguous themselves.
    for (auto part : parts)
        if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) fail("hash");
    Bytes32 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) fail("hash final");
    EVP_MD_CTX_free(ctx);
    return out;
}

Mac16 mac(ByteView key, ByteView data) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
    if (!ctx) fail("mac init");
    // BLAKE2s mixes the output length into its state, so this is not the first half of a 32-byte
    // MAC.
    std::size_t size = 16;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    Mac16 out{};
    std::size_t len = 0;
    const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    (data.empty() || EVP_MAC_update(ctx, data.data(), data.size()) == 1) &&
                    EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
    EVP_MAC_CTX_free(ctx);
    if (!ok) fail("mac");
    return out;
}

// The HMAC construction over BLAKE2s, which gives other results than the keyed BLAKE2s mode used
// by mac. Both sides of an exchange must use the same one.
Bytes32 hmac(ByteView key, std::initializer_list<ByteView> parts) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmacAlgorithm());
    if (!ctx) fail("hmac init");
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
    for (auto part : parts)
        if (ok && !part.empty()) ok = EVP_MAC_update(ctx, part.data(), part.size()) == 1;
    Bytes32 out{};
    std::size_t len = 0;
    ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
    EVP_MAC_CTX_free(ctx);
    if (!ok) fail("hmac");
    return out;
}

// Extracts a secret from both inputs, then expands it in a chain: output 1 is HMAC(secret, 1),
// output 2 is HMAC(secret, output 1 then 2), and so on up to three. Asking for fewer outputs
// yields the same leading ones. The inputs are read only for the extraction, before out is
// written, so out may overlap them.
void kdf(std::span<Key> out, ByteView chainingKey, ByteView input) {
    if (out.empty() || out.size() > 3) fail("kdf arity");
    Key secret = hmac(chainingKey, {input});
    Key previous;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
        if (i == 0)
            previous = hmac(secret, {ByteView(&counter, 1)});
        else
            previous = hmac(secret, {ByteView(previous), ByteView(&counter, 1)});
        out[i] = previous;
    }
}

// Keys a new context on every call, which suits keys used once; AeadKey spares that cost for keys
// used on many messages.
void sealNonce(std::uint8_t* out, const Bytes32& key, const std::array<std::uint8_t, 12>& nonce, ByteView plaintext,
               ByteView aad) {
    CipherCtx c;
    keyContext(c.ctx, key, true);
    sealWith(c.ctx, out, nonce.data(), plaintext, aad);
}

bool openNonce(std::uint8_t* out, const Bytes32& key, const std::array<std::uint8_t, 12>& nonce, ByteView ciphertext,
               ByteView aad) {
    CipherCtx c;
    keyContext(c.ctx, key, false);
    return openWith(c.ctx, out, nonce.data(), ciphertext, aad);
}

void seal(std::uint8_t* out, const Bytes32& key, std::uint64_t counter, ByteView plaintext, ByteView aad) {
    sealNonce(out, key, counterNonce(counter), plaintext, aad);
}

bool open(std::uint8_t* out, const Bytes32& key, std::uint64_t counter, ByteView ciphertext, ByteView aad) {
    return openNonce(out, key, counterNonce(counter), ciphertext, aad);
}

// Derives a 32-byte subkey from a key and the first 16 bytes of a long nonce.
Bytes32 hchacha20(const Bytes32& key, const std::array<std::uint8_t, 16>& nonce) {
    std::uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) s[4 + i] = load32(key.data() + 4 * i);
    for (int i = 0; i < 4; ++i) s[12 + i] = load32(nonce.data() + 4 * i);
    // Each pass does four column and four diagonal quarter rounds, so ten passes make the 20
    // rounds of ChaCha20.
    for (int round = 0; round < 10; ++round) {
        quarterRound(s[0], s[4], s[8], s[12]);
        quarterRound(s[1], s[5], s[9], s[13]);
        quarterRound(s[2], s[6], s[10], s[14]);
        quarterRound(s[3], s[7], s[11], s[15]);
        quarterRound(s[0], s[5], s[10], s[15]);
        quarterRound(s[1], s[6], s[11], s[12]);
        quarterRound(s[2], s[7], s[8], s[13]);
        quarterRound(s[3], s[4], s[9], s[14]);
    }
    // The result is words 0 to 3 and 12 to 15, without adding the input state back as the ordinary
    // ChaCha20 block function does.
    Bytes32 out{};
    for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, s[i]);
    for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, s[12 + i]);
    wipe(s, sizeof s);
    return out;
}

namespace {
// The first 16 bytes go into the subkey, and the last 8 follow four zero bytes in the 12-byte
// nonce.
void splitXNonce(const std::array<std::uint8_t, kXNonceSize>& nonce, std::array<std::uint8_t, 16>& head,
                 std::array<std::uint8_t, 12>& tail) {
    std::memcpy(head.data(), nonce.data(), 16);
    tail.fill(0);
    std::memcpy(tail.data() + 4, nonce.data() + 16, 8);
}
}  // namespace

void xseal(std::uint8_t* out, const Bytes32& key, const std::array<std::uint8_t, kXNonceSize>& nonce, ByteView plaintext,
           ByteView aad) {
    std::array<std::uint8_t, 16> head{};
    std::array<std::uint8_t, 12> tail{};
    splitXNonce(nonce, head, tail);
    // A Key rather than plain Bytes32, so the subkey is cleared on return. xopen must derive it in
    // exactly the same way.
    Key subkey = hchacha20(key, head);
    sealNonce(out, subkey, tail, plaintext, aad);
}

bool xopen(std::uint8_t* out, const Bytes32& key, const std::array<std::uint8_t, kXNonceSize>& nonce, ByteView ciphertext,
           ByteView aad) {
    std::array<std::uint8_t, 16> head{};
    std::array<std::uint8_t, 12> tail{};
    splitXNonce(nonce, head, tail);
    Key subkey = hchacha20(key, head);
    return openNonce(out, subkey, tail, ciphertext, aad);
}

// Separate contexts, because the direction is fixed when keying. Each call changes its context, so
// two seals, or two opens, on one AeadKey must not run at the same time.
struct AeadKey::Contexts {
    CipherCtx encrypt;
    CipherCtx decrypt;
};

AeadKey::AeadKey(const Bytes32& key) : contexts_(std::make_unique<Contexts>()) {
    keyContext(contexts_->encrypt.ctx, key, true);
    keyContext(contexts_->decrypt.ctx, key, false);
}

// Defined here because unique_ptr needs the complete Contexts type to delete it.
AeadKey::~AeadKey() = default;

void AeadKey::seal(std::uint8_t* out, std::uint64_t counter, ByteView plaintext, ByteView aad) {
    const auto nonce = counterNonce(counter);
    sealWith(contexts_->encrypt.ctx, out, nonce.data(), plaintext, aad);
}

// A refused message does not spoil the context: the next call sets a new nonce and starts afresh.
bool AeadKey::open(std::uint8_t* out, std::uint64_t counter, ByteView ciphertext, ByteView aad) {
    const auto nonce = counterNonce(counter);
    return openWith(contexts_->decrypt.ctx, out, nonce.data(), ciphertext, aad);
}

}  // namespace crypto
}  // namespace orvinta::backend::wireguard
