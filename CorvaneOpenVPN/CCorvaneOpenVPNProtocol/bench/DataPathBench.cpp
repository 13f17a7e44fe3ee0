// Data-path benchmark: encrypt and decrypt of 1,420-byte packets per cipher on
// one core, through DataPath (framing, packet ids, replay window, one wire
// buffer per packet) and, in the same run, OpenSSL's EVP doing only the
// cipher work of the same packets with reused contexts (the raw rate).
// The two are measured in alternating short rounds and the best round of each
// is kept, so that load from other processes hits both alike.
// Usage: corvane-datapath-bench [seconds per measurement round] [rounds]

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CCorvaneOpenVPNProtocol/DataPath.hpp"
#include "bench/CipherSpeed.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t packetSize = 1420;
constexpr std::size_t batchSize = 64;

// Both settings are written by main before the first measurement and only read after that. The
// value is a lower bound for each measured loop, so a full run takes several times as long.
double seconds = 0.5;
int rounds = 5;

// Runs `batch` (which handles `perCall` packets) for the configured time; gives packets per second.
double rate(std::size_t perCall, const std::function<void()>& batch) {
    // Three untimed calls let caches and buffers settle, so that first-use costs stay out of the
    // figure.
    for (int i = 0; i < 3; ++i) batch();
    std::size_t packets = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The clock is read once per eight batches, that is after 8 * 64 = 512 packets, which keeps
    // the cost of reading it small. The test comes last, so at least one pass is measured however
    // short the configured time.
    do {
        for (int i = 0; i < 8; ++i) batch();
        packets += 8 * perCall;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return packets / elapsed;
}

// Builds a fixed 64-byte key, so client and server can derive the same keys without a handshake.
// The sum is cut to one byte: quarter 0 starts at 1 and quarter 3 at 193, which wraps to 0 at
// index 21 (192 + 63 + 1 = 256).
std::shared_ptr<ZeroingData> key(int quarter) {
    Data bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(quarter * 64 + i * 3 + 1);
    return Z(ByteView(bytes));
}

// Keys one end of the tunnel. The server gets the same four keys with the encrypt and decrypt
// places swapped, so what it seals with quarters 2 and 3 opens in the client, and the client's
// quarters 0 and 1 open in the server. A cipher that cannot be keyed ends the whole run.
std::unique_ptr<CryptoBox> box(std::optional<std::string_view> cipher, std::optional<std::string_view> digest,
                               bool server) {
    auto result = std::make_unique<CryptoBox>(cipher, digest);
    const auto ce = key(0), he = key(1), cd = key(2), hd = key(3);
    const bool ok = server ? result->configureWithCipherEncKey(cd.get(), ce.get(), hd.get(), he.get(), nullptr)
                           : result->configureWithCipherEncKey(ce.get(), cd.get(), he.get(), hd.get(), nullptr);
    if (!ok) {
        std::fprintf(stderr, "cannot key %s\n", std::string(cipher.value_or("none")).c_str());
        std::exit(1);
    }
    return result;
}

// Packets per second for each direction, not bits; print does the conversion.
struct Figures {
    double encrypt;
    double decrypt;
};

// Measures encryption on the client and decryption of packets sealed by the server, since the
// client cannot open its own packets: its two directions use different keys.
Figures dataPathRates(std::optional<std::string_view> cipher, std::optional<std::string_view> digest) {
    auto clientBox = box(cipher, digest, false);
    auto serverBox = box(cipher, digest, true);
    DataPath client(clientBox->encrypter()->dataPathEncrypter(), clientBox->decrypter()->dataPathDecrypter(), 0x000001,
                    FramingDisabled, AlgorithmDisabled, 200, true);
    DataPath server(serverBox->encrypter()->dataPathEncrypter(), serverBox->decrypter()->dataPathDecrypter(), 0x000001,
                    FramingDisabled, AlgorithmDisabled, 200, true);
    std::vector<Data> packets(batchSize, Data(packetSize, 0));
    for (auto& packet : packets) {
        packet[0] = 0x45;
        for (std::size_t i = 1; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
    }
    Figures figures{};
    figures.encrypt = rate(batchSize, [&] {
        auto wire = client.encryptPackets(packets, 0, nullptr);
        // A failed or short batch would count as very fast work, so it stops the program instead
        // of entering the rate.
        if (!wire || wire->size() != batchSize) std::abort();
    });
    // Fresh packet ids for every decrypted batch (the replay window is on):
    // seal a stock, time only its decryption, repeat.
    constexpr std::size_t stock = 256;
    // One stock holds 256 * 64 = 16,384 sealed packets, about 23 MB of payload. Starting next at
    // stock makes the first pass through the loop fill it.
    std::vector<std::vector<Data>> sealed(stock);
    std::size_t next = stock;
    double decryptTime = 0;
    std::size_t decrypted = 0;
    while (decryptTime < seconds) {
        if (next == stock) {
            // The same server object seals every refill, so its packet ids carry on from the last
            // stock instead of repeating ones the client has already seen.
            for (auto& batch : sealed) batch = *server.encryptPackets(packets, 0, nullptr);
            next = 0;
        }
        // The clock starts after any refill and stops before the result is checked, so only
        // decryption is counted and the loop's wall time is longer than the configured time.
        const auto start = Clock::now();
        auto plain = client.decryptPackets(sealed[next++], nullptr, nullptr);
        decryptTime += std::chrono::duration<double>(Clock::now() - start).count();
        if (!plain || plain->size() != batchSize) std::abort();
        decrypted += batchSize;
    }
    figures.decrypt = decrypted / decryptTime;
    return figures;
}

// OpenSSL alone: the same AEAD calls on one reused context per direction.
Figures rawAEAD(const char* name) {
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(name);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    const auto k = key(0);
    // The key is set up once per direction. Later calls pass a null cipher and key and -1 for the
    // direction, which keeps all three and changes only the IV.
    EVP_CipherInit(enc, cipher, k->bytes(), nullptr, 1);
    EVP_CipherInit(dec, cipher, k->bytes(), nullptr, 0);
    std::uint8_t iv[12] = {};
    std::uint8_t ad[8] = {0x48, 0, 0, 1, 0, 0, 0, 1};
    Data in(packetSize, 0x45), out(packetSize + 16), back(packetSize);
    std::uint8_t tag[16];
    int len = 0;
    auto seal = [&](std::uint32_t id) {
        // The counter is copied in host byte order. It only has to differ from packet to packet,
        // as nothing here is sent; the other eight nonce bytes stay zero.
        std::memcpy(iv, &id, 4);
        EVP_CipherInit(enc, nullptr, nullptr, iv, -1);
        // A null output pointer marks the bytes as additional authenticated data, which must go in
        // before the plaintext.
        EVP_CipherUpdate(enc, nullptr, &len, ad, 8);
        EVP_CipherUpdate(enc, out.data(), &len, in.data(), static_cast<int>(in.size()));
        // Final adds no bytes in these modes but completes the tag, so the tag can be read only
        // after it.
        EVP_CipherFinal_ex(enc, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    };
    std::uint32_t id = 0;
    Figures figures{};
    figures.encrypt = rate(batchSize, [&] {
        for (std::size_t i = 0; i < batchSize; ++i) seal(++id);
    });
    // Leaves one packet and its tag, sealed under counter 1, in the shared buffers. The decrypt
    // loop opens that packet again and again, which works because no replay check exists at this
    // level.
    seal(1);
    figures.decrypt = rate(batchSize, [&] {
        for (std::size_t i = 0; i < batchSize; ++i) {
            std::uint32_t one = 1;
            std::memcpy(iv, &one, 4);
            EVP_CipherInit(dec, nullptr, nullptr, iv, -1);
            // The expected tag has to be in place before Final, which does the comparison and
            // returns something other than 1 on a mismatch.
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
            EVP_CipherUpdate(dec, nullptr, &len, ad, 8);
            EVP_CipherUpdate(dec, back.data(), &len, out.data(), static_cast<int>(in.size()));
            if (EVP_CipherFinal_ex(dec, back.data() + len, &len) != 1) std::abort();
        }
    });
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    return figures;
}

// OpenSSL alone: AES-256-CBC with a random IV and HMAC-SHA256 over IV and ciphertext.
Figures rawCBC() {
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("aes-256-cbc");
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    const auto k = key(0);
    const auto h = key(1);
    EVP_CipherInit(enc, cipher, k->bytes(), nullptr, 1);
    EVP_CipherInit(dec, cipher, k->bytes(), nullptr, 0);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* macCtx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                            OSSL_PARAM_construct_end()};
    EVP_MAC_init(macCtx, h->bytes(), 32, params);
    // The output holds the HMAC at 0, the IV at 32 and the ciphertext from 48. The 1,424 input
    // bytes are a multiple of 16, so padding adds a whole block and the ciphertext is 1,440 bytes.
    Data in(packetSize + 4, 0x45), out(32 + 16 + packetSize + 32), back(packetSize + 32);
    int len = 0, fin = 0;
    std::size_t macLen = 0;
    int sealedLength = 0;
    auto seal = [&] {
        RAND_bytes(out.data() + 32, 16);
        EVP_CipherInit(enc, nullptr, nullptr, out.data() + 32, -1);
        EVP_CipherUpdate(enc, out.data() + 48, &len, in.data(), static_cast<int>(in.size()));
        EVP_CipherFinal_ex(enc, out.data() + 48 + len, &fin);
        sealedLength = len + fin;
        // A null key restarts the MAC with the key and digest set above, so no packet pays for
        // keying.
        EVP_MAC_init(macCtx, nullptr, 0, nullptr);
        // The MAC covers IV and ciphertext, 16 + 1,440 = 1,456 bytes, and so has to follow the
        // encryption.
        EVP_MAC_update(macCtx, out.data() + 32, static_cast<std::size_t>(16 + sealedLength));
        EVP_MAC_final(macCtx, out.data(), &macLen, 32);
    };
    Figures figures{};
    figures.encrypt = rate(batchSize, [&] {
        for (std::size_t i = 0; i < batchSize; ++i) seal();
    });
    seal();
    std::uint8_t check[32];
    figures.decrypt = rate(batchSize, [&] {
        for (std::size_t i = 0; i < batchSize; ++i) {
            EVP_MAC_init(macCtx, nullptr, 0, nullptr);
            EVP_MAC_update(macCtx, out.data() + 32, static_cast<std::size_t>(16 + sealedLength));
            EVP_MAC_final(macCtx, check, &macLen, 32);
            // The HMAC is checked before anything is decrypted, with a comparison whose time does
            // not depend on where the bytes differ.
            if (CRYPTO_memcmp(check, out.data(), 32) != 0) std::abort();
            EVP_CipherInit(dec, nullptr, nullptr, out.data() + 32, -1);
            EVP_CipherUpdate(dec, back.data(), &len, out.data() + 48, sealedLength);
            if (EVP_CipherFinal_ex(dec, back.data() + len, &fin) != 1) std::abort();
        }
    });
    EVP_MAC_CTX_free(macCtx);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    return figures;
}

// Bits count the 1,420 payload bytes only, without tags, IVs or framing: 1,000,000 packets per
// second print as 11.36 Gbit/s.
void print(const char* name, const char* direction, double ours, double raw) {
    const double bits = 8.0 * packetSize;
    std::printf("%-26s %-8s data path %9.0f pkt/s %6.2f Gbit/s | OpenSSL raw %9.0f pkt/s %6.2f Gbit/s | ratio %5.1f %%\n",
                name, direction, ours, ours * bits / 1e9, raw, raw * bits / 1e9, 100.0 * ours / raw);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) seconds = std::atof(argv[1]);
    // Text that is not a number parses as 0 and is raised to 1, so every case runs at least once.
    if (argc > 2) rounds = std::max(1, std::atoi(argv[2]));
    std::printf("OpenVPN data path, %zu-byte packets, batches of %zu, one core, best of %d rounds, %s\n", packetSize,
                batchSize, rounds, CryptoBox::version().c_str());
    struct Case {
        const char* label;
        std::optional<std::string_view> cipher;
        std::optional<std::string_view> digest;
        std::function<Figures()> raw;
        const char* speedToolCipher;
    };
    const Case cases[] = {
        {"AES-256-GCM", "AES-256-GCM", std::nullopt, [] { return rawAEAD("aes-256-gcm"); }, "aes-256-gcm"},
        {"CHACHA20-POLY1305", "CHACHA20-POLY1305", std::nullopt, [] { return rawAEAD("chacha20-poly1305"); }, "chacha20-poly1305"},
        {"AES-256-CBC+HMAC-SHA256", "AES-256-CBC", "SHA256", [] { return rawCBC(); }, "aes-256-cbc"},
    };
    for (const Case& c : cases) {
        Figures raw{}, ours{};
        for (int round = 0; round < rounds; ++round) {
            const Figures r = c.raw();
            const Figures o = dataPathRates(c.cipher, c.digest);
            // Each direction keeps its own maximum, so the encrypt and decrypt figures of one row
            // may come from different rounds.
            raw.encrypt = std::max(raw.encrypt, r.encrypt);
            raw.decrypt = std::max(raw.decrypt, r.decrypt);
            ours.encrypt = std::max(ours.encrypt, o.encrypt);
            ours.decrypt = std::max(ours.decrypt, o.decrypt);
        }
        print(c.label, "encrypt", ours.encrypt, raw.encrypt);
        print(c.label, "decrypt", ours.decrypt, raw.decrypt);
        const auto speedTool = orvinta::bench::speedToolRate(c.speedToolCipher);
        const double rawGbps = raw.encrypt * 8.0 * packetSize / 1e9;
        // A speed tool rate that is not positive prints a share of 0.00 instead of dividing by it.
        std::printf("%-26s speed tool %s (cipher only), per CPU second; raw encrypt above is %.2f of it\n", "",
                    orvinta::bench::describe(speedTool).c_str(), speedTool.gbps > 0 ? rawGbps / speedTool.gbps : 0.0);
    }
    std::printf("the ratios use OpenSSL raw: the same packets with reused contexts, not the speed tool's figure\n");
    return 0;
}
