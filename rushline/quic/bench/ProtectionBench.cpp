// Packet protection benchmark: protect + unprotect of 1,350-byte short-header
// packets per cipher suite (AEAD and header protection, in place), beside
// OpenSSL's raw EVP AEAD seal + open of the same payload with the same cipher
// in the same run. The two alternate in five short rounds and the best round
// of each counts, so that load from elsewhere on the machine hits both alike.
// Usage: rushline-quic-protection-bench [seconds per case]
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/CipherSpeed.hpp"
#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/PacketHeader.hpp"
#include "rushline/quic/PacketProtection.hpp"

using namespace orvinta::rushline::quic;
using BenchClock = std::chrono::steady_clock;

namespace {

// OpenSSL's allocations, counted to show that the packet path makes none.
std::uint64_t allocations = 0;
// Handed to OpenSSL by main, so only OpenSSL's own allocations pass through here; those of
// std::vector and operator new are not counted.
void* countingMalloc(std::size_t size, const char*, int) {
    ++allocations;
    return std::malloc(size);
}
// A resize counts as one allocation, whether or not the block moves.
void* countingRealloc(void* pointer, std::size_t size, const char*, int) {
    ++allocations;
    return std::realloc(pointer, size);
}
void plainFree(void* pointer, const char*, int) { std::free(pointer); }

// The key set-up does allocate: proof that the counting works.
std::uint64_t setupAllocations = 0;

constexpr std::size_t packetBytes = 1350;
double secondsPerCase = 1.0;

struct Suite {
    CipherSuite suite;
    const char* name;
    const EVP_CIPHER* (*cipher)();
};

// One pair is a protect and an unprotect of the same packet, or a seal and an open in raw().
struct Rate {
    double pairsPerSecond = 0;
    double allocationsPerPair = 0;
};

// Runs the step in batches and divides by the time that really passed. Needs secondsPerCase above
// zero, which main ensures: otherwise the loop would not run and both divisions would have a zero
// count or time.
template <typename Step>
Rate measure(Step&& step) {
    // Warm up, then run in batches until the time is up.
    for (int i = 0; i < 1000; ++i) step();
    // Read after the warm-up, so that what OpenSSL allocates once on first use is not charged to
    // the packets.
    const std::uint64_t allocationsBefore = allocations;
    std::uint64_t count = 0;
    const auto start = BenchClock::now();
    const auto end = start + std::chrono::duration<double>(secondsPerCase);
    auto now = start;
    while (now < end) {
        // The clock is read once per 256 steps, which keeps its cost out of the figure. The last
        // batch may run past the end, so the rate uses now - start rather than the time asked for.
        for (int i = 0; i < 256; ++i) step();
        count += 256;
        now = BenchClock::now();
    }
    return {static_cast<double>(count) / std::chrono::duration<double>(now - start).count(),
            static_cast<double>(allocations - allocationsBefore) / static_cast<double>(count)};
}

// Builds fresh keys and a fresh packet on each call, outside the timed part, then times protect
// and unprotect on one buffer. Exits the program if any packet failed to open, since a rate that
// includes failures would mean nothing.
Rate ours(const Suite& s) {
    SecretBytes secret(SecretLength(s.suite));
    for (std::size_t i = 0; i < secret.size(); ++i) secret.mutableView()[i] = static_cast<std::uint8_t>(i + 1);
    // Taken after the secret is built, so that the difference covers just the two key objects.
    const std::uint64_t before = allocations;
    auto aead = PacketAEAD::FromSecret(s.suite, secret);
    auto hp = HeaderProtection::FromSecret(s.suite, secret);
    setupAllocations = allocations - before;
    std::vector<std::uint8_t> packet;
    ByteWriter writer(packet);
    const std::uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ShortHeaderFields fields;
    fields.destinationID = ConnectionID(id);
    fields.packetNumberLength = 2;
    // The offset is where the packet number starts. With one flags byte and an 8-byte connection
    // ID that is 9, and the 2-byte number brings the header to 11 bytes, the headerLength used in
    // raw().
    const std::size_t offset = WriteShortHeader(writer, fields);
    packet.resize(packetBytes, 0x5a);
    PacketNumber number = 0;
    bool ok = true;
    const Rate rate = measure([&] {
        // The header is written anew for each packet, as a sender does.
        packet[0] = 0x41;
        // Only the low 16 bits travel, high byte first: number 70000 (0x11170) is written as 0x11
        // 0x70. The receiving side needs a recent number to restore the rest, hence number - 1 in
        // the unprotect call.
        packet[offset] = static_cast<std::uint8_t>(number >> 8);
        packet[offset + 1] = static_cast<std::uint8_t>(number);
        ProtectPacket(packet, offset, number, aead, hp);
        ok &= UnprotectPacket(packet, offset, number - 1, aead, hp).has_value();
        ++number;
    });
    if (!ok) {
        std::fprintf(stderr, "%s: a packet did not open\n", s.name);
        std::exit(1);
    }
    return rate;
}

// The yardstick for ours(): same packet size, cipher and measure() loop, but no header protection
// or packet number decoding, so the ratio shows what those and the wrapping code add.
Rate raw(const Suite& s) {
    // Large enough for all three ciphers; AES-128 reads just the first 16 bytes.
    std::uint8_t key[32] = {1, 2, 3};
    std::uint8_t nonce[12] = {};
    std::uint8_t tag[16];
    std::vector<std::uint8_t> packet(packetBytes, 0x5a);
    const std::size_t headerLength = 11;
    // 1350 - 11 - 16 = 1323 bytes are encrypted, leaving room for the tag in the packet's size
    // although the tag itself is kept apart in `tag`.
    const int payloadLength = static_cast<int>(packetBytes - headerLength - 16);
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    // The cipher and key are set once here. Inside the loop only the nonce is passed, so the key
    // schedule is not computed again per packet.
    EVP_EncryptInit_ex(seal, s.cipher(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(open, s.cipher(), nullptr, key, nullptr);
    std::uint64_t number = 0;
    bool ok = true;
    const Rate rate = measure([&] {
        int n = 0;
        // The counter fills the last 8 of the 12 nonce bytes, so each packet has its own nonce and
        // seal and open share it.
        std::memcpy(nonce + 4, &number, 8);
        std::uint8_t* payload = packet.data() + headerLength;
        EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce);
        // A null output pointer makes this additional authenticated data: the header is covered by
        // the tag but not encrypted.
        EVP_EncryptUpdate(seal, nullptr, &n, packet.data(), static_cast<int>(headerLength));
        EVP_EncryptUpdate(seal, payload, &n, payload, payloadLength);
        EVP_EncryptFinal_ex(seal, payload + payloadLength, &n);
        EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(open, nullptr, &n, packet.data(), static_cast<int>(headerLength));
        EVP_DecryptUpdate(open, payload, &n, payload, payloadLength);
        // The expected tag must be set before the final call, which compares it and returns 1 only
        // on a match.
        EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        ok &= EVP_DecryptFinal_ex(open, payload + payloadLength, &n) == 1;
        ++number;
    });
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    if (!ok) {
        std::fprintf(stderr, "%s: raw open failed\n", s.name);
        std::exit(1);
    }
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before anything makes OpenSSL allocate, because OpenSSL refuses to change its
    // memory functions after its first allocation.
    if (CRYPTO_set_mem_functions(countingMalloc, countingRealloc, plainFree) != 1) {
        std::fprintf(stderr, "cannot count OpenSSL's allocations\n");
        return 1;
    }
    // atof gives 0 for text that is not a number, so such an argument falls back to one second
    // like zero or a negative one.
    if (argc > 1) secondsPerCase = std::atof(argv[1]);
    if (secondsPerCase <= 0) secondsPerCase = 1.0;
    constexpr int rounds = 5;
    const double total = secondsPerCase;
    // Each of the five rounds gets a fifth: 1.0 s per case becomes 0.2 s for ours() and another
    // 0.2 s for raw() per round.
    secondsPerCase = total / rounds;
    const Suite suites[] = {
        {CipherSuite::AES128GCMSHA256, "AES-128-GCM", EVP_aes_128_gcm},
        {CipherSuite::AES256GCMSHA384, "AES-256-GCM", EVP_aes_256_gcm},
        {CipherSuite::ChaCha20Poly1305SHA256, "ChaCha20-Poly1305", EVP_chacha20_poly1305},
    };
    // Matched to `suites` by position through `index`, so both lists must keep the same order and
    // length.
    const char* speedToolCiphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-poly1305"};
    std::printf("protect + unprotect of %zu-byte packets, %.1f s per case, one core\n", packetBytes, total);
    std::printf("%-18s %14s %10s %14s %10s %7s %12s %12s\n", "cipher", "ours pkt/s", "Gbit/s", "raw EVP pkt/s", "Gbit/s",
                "ratio", "allocs/pkt", "speed tool");
    std::size_t index = 0;
    for (const auto& s : suites) {
        double mine = 0;
        double base = 0;
        double allocationsPerPair = 0;
        for (int round = 0; round < rounds; ++round) {
            const Rate ourRate = ours(s);
            mine = std::max(mine, ourRate.pairsPerSecond);
            // The highest of the rounds, unlike the best-round rates, so an allocation in any one
            // round still shows.
            allocationsPerPair = std::max(allocationsPerPair, ourRate.allocationsPerPair);
            base = std::max(base, raw(s).pairsPerSecond);
        }
        // One million pairs per second gives 1e6 * 1350 * 8 / 1e9 = 10.8 Gbit/s.
        auto gbit = [](double pairs) { return pairs * packetBytes * 8 / 1e9; };
        const auto speedTool = orvinta::bench::speedToolRate(speedToolCiphers[index++]);
        std::printf("%-18s %14.0f %10.2f %14.0f %10.2f %7.3f %12.3f %12.2f\n", s.name, mine, gbit(mine), base, gbit(base),
                    mine / base, allocationsPerPair, speedTool.gbps);
    }
    std::printf("(Gbit/s count each packet once for its protect and unprotect; the ratio is ours against raw EVP of the same\n"
                " packets; speed tool: openssl speed -evp's encrypt-only rate of %zu-byte buffers, Gbit/s per CPU second)\n",
                orvinta::bench::kSpeedToolBuffer);
    std::printf("(OpenSSL allocations of one key set-up, for comparison: %llu)\n",
                static_cast<unsigned long long>(setupAllocations));
    return 0;
}
