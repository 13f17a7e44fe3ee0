// Per-packet cost of the country routing device beside the plain in-memory
// device, in one run:
// - the outbound decision (the split's match) for packets that go to the VPN,
//   packets that go directly and packets turned away early (ICMP);
// - forwarding: packets pushed on the system side and taken off the VPN side
//   (push -> outbound pump -> decision -> VPN queue -> read), against the
//   plain device (push -> the engine's batched read) and the plain device read
//   one packet per call, as the country device's VPN side is read.
// The forwarded packets are bound outside the policy's country, so no direct
// socket is ever opened; every packet stays in memory.
// Usage: orvinta-country-bench [seconds]

#include <OrvintaCoding/Base64.hpp>
#include <OrvintaCoding/Date.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/CountryDevice.hpp"
#include "backend/CountrySplit.hpp"
#include "backend/Documents.hpp"
#include "backend/IPAddress.hpp"
#include "backend/LeaseGate.hpp"
#include "backend/PacketBridge.hpp"
#include "backend/ov_engine.h"

namespace backend = orvinta::backend;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Builds a signed country policy and a matching start document, hands the policy over through an
// unlinked temporary file and measures with both. decide() times the bare match call of a split,
// while forward() sets a pushing thread against a reading loop, once for each device and way of
// reading. main() first checks that the sample packets fall on the expected side of the policy, so
// the printed decision figures belong to the path they name. Policy, document and packets share
// the constants here and the "local" environment, so these have to change together.
constexpr std::size_t kPacket = 1400;
constexpr std::int64_t kServerEpoch = 1'796'000'000;
constexpr std::uint64_t kPolicyVersion = 2'026'120'100;
constexpr const char* kKeyID = "routing-local-v1";

// CPU seconds of the whole process, summed over its threads, so a difference of two calls also
// covers the pusher and any pump threads, not just the caller.
double processCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are added separately and need no carry: 1 s + 1 s and 700,000 us +
    // 600,000 us give 2 + 1.3 = 3.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Times in the policy and the document are offsets in seconds from one fixed epoch, so their order
// stays the same whenever the benchmark runs.
std::string at(std::int64_t offset) {
    return orvinta::rfc3339::format(orvinta::Date::fromEpochSeconds(static_cast<double>(kServerEpoch + offset)));
}

std::uint32_t ip(const char* text) { return backend::countryrouting::Number(*backend::IPAddress::parse(text)); }

// High half of the byte first, in lower case: 0x3f becomes "3f".
std::string hex(const unsigned char* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A signed policy of one country with many ranges, as real ones have.
struct Policy {
    // Initialised before the constructor body runs, which exports its public half and signs with
    // it.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
    std::vector<std::uint8_t> der;
    std::string envelope;

    Policy() {
        unsigned char* out = nullptr;
        // With a null output pointer OpenSSL allocates the buffer itself, so it is copied into der
        // and then released with OPENSSL_free.
        const int length = i2d_PUBKEY(key.get(), &out);
        der.assign(out, out + length);
        OPENSSL_free(out);
        // 1.0.0.0/24 and 2,000 ranges of 256 addresses in 2.0.0.0 onwards.
        json ranges = json::array({json::array({ip("1.0.0.0"), ip("1.0.0.255")})});
        for (std::uint32_t i = 0; i < 2000; ++i) {
            const std::uint32_t first = ip("2.0.0.0") + i * 512;
            ranges.push_back(json::array({first, first + 255}));
        }
        // Serialised once and kept as text: the digest, the signature and the base64 field must
        // all cover these very bytes, and a second dump after a change would no longer match.
        const std::string payload = json{{"format", "orvinta-country-ipv4-v2"},
                                         {"environment", "local"},
                                         {"direct_country_code", "DE"},
                                         {"version", kPolicyVersion},
                                         {"issued_at", at(-3600)},
                                         {"expires_at", at(7 * 86400)},
                                         {"source_sha256", std::string(64, 'a')},
                                         {"direct_ipv4_ranges", ranges},
                                         {"dns", "tunnel"},
                                         {"ipv6", "block"},
                                         {"attribution", "IP Geolocation by DB-IP"},
                                         {"attribution_url", ORVINTA_COUNTRY_ATTRIBUTION_URL}}
                                        .dump();
        unsigned char digest[32];
        SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                            &EVP_PKEY_CTX_free);
        EVP_PKEY_sign_init(context.get());
        std::size_t size = 0;
        // A null output only asks for the largest possible signature size, which the buffer is
        // then made to fit.
        EVP_PKEY_sign(context.get(), nullptr, &size, digest, sizeof digest);
        std::vector<std::uint8_t> signature(size);
        EVP_PKEY_sign(context.get(), signature.data(), &size, digest, sizeof digest);
        // An ECDSA signature in DER form varies in length. The second call stores the real size,
        // for example 71 of at most 72 bytes, and the unused tail must not reach the envelope.
        signature.resize(size);
        envelope = json{{"key_id", kKeyID},
                        {"payload", orvinta::base64::encode(payload)},
                        {"sha256", hex(digest, 32)},
                        {"signature", orvinta::base64::encode(signature)}}
                       .dump();
    }

    backend::AnchorSource anchors() const {
        // The returned function owns a copy of the key bytes, so it stays valid even after this
        // Policy is gone.
        const auto copy = der;
        return [copy](std::string_view environment) -> std::optional<backend::countryrouting::AnchorKey> {
            if (environment != "local") return std::nullopt;
            return backend::countryrouting::AnchorKey{{copy.begin(), copy.end()}, kKeyID};
        };
    }
};

// Environment, country and version repeat the payload's values, and the digest is taken from the
// envelope itself, so the selection names exactly the policy behind the descriptor. That
// descriptor is passed as a plain number and must stay open while the document is in use.
std::string routingDocument(int policyFD, const std::string& envelope) {
    return json{{"mode", "packet_bridge"},
                {"protocol", "openvpn"},
                {"session_id", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"},
                {"revision", "1"},
                {"server_time", at(0)},
                {"lease_expires_at", at(540)},
                {"entitlement_expires_at", at(3600)},
                {"round_trip_ms", 0},
                {"connection",
                 {{"mtu", kPacket},
                  {"tunnel_addresses", {"10.77.0.2/32"}},
                  {"dns_servers", {"1.0.0.53"}},
                  {"allowed_ips", {"0.0.0.0/0"}}}},
                {"routing",
                 {{"environment", "local"},
                  {"direct_country_code", "DE"},
                  {"version", kPolicyVersion},
                  {"policy_sha256", json::parse(envelope)["sha256"]},
                  {"policy_fd", policyFD}}}}
        .dump();
}

// A 20-byte IPv4 header without options, followed by the two ports. The size must be at least 24,
// since bytes 20 to 23 are written unconditionally; the rest keeps the 0x5a filler.
std::vector<std::uint8_t> packet(std::uint8_t protocol, const char* destination, std::uint16_t port, std::size_t size) {
    std::vector<std::uint8_t> p(size, 0x5a);
    p[0] = 0x45;
    p[1] = 0;
    // Total length, high byte first: 1400 is stored as 0x05 0x78.
    p[2] = static_cast<std::uint8_t>(size >> 8);
    p[3] = static_cast<std::uint8_t>(size);
    // Clears the flags and the fragment offset, which the filler would otherwise set, making the
    // packet look like a fragment.
    p[6] = p[7] = 0;
    p[8] = 64;
    p[9] = protocol;
    const std::uint32_t from = ip("10.77.0.2"), to = ip(destination);
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = static_cast<std::uint8_t>(from >> (24 - 8 * i));
        p[16 + i] = static_cast<std::uint8_t>(to >> (24 - 8 * i));
    }
    // Source port 40000 (0x9c40), then the destination port in network order.
    p[20] = 0x9c;
    p[21] = 0x40;
    p[22] = static_cast<std::uint8_t>(port >> 8);
    p[23] = static_cast<std::uint8_t>(port);
    return p;
}

struct DecisionFigure {
    // Wall time, not CPU time, divided by the number of match calls.
    double nanosPerPacket = 0;
    // Packets that match sent directly, summed over all rounds; main() uses it to check the path.
    std::uint64_t matched = 0;
};

// Runs on the calling thread alone. Summing the answers keeps each call's result in use, so the
// compiler can't drop the work being timed.
DecisionFigure decide(const backend::CountrySplit& split, const std::vector<std::vector<std::uint8_t>>& packets,
                      double duration) {
    std::uint64_t count = 0, matched = 0;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < duration) {
        // The clock is read once per 256 rounds, so its cost is spread over 1,024 match calls for
        // four packets, or 256 for the single ICMP packet.
        for (int round = 0; round < 256; ++round) {
            for (const auto& p : packets) matched += split.match(p) ? 1 : 0;
            count += packets.size();
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    return {took * 1e9 / static_cast<double>(count), matched};
}

struct ForwardFigure {
    double packetsPerSecond = 0;
    // CPU time of all threads per packet read, so it includes refused pushes and the yields after
    // them.
    double cpuNanosPerPacket = 0;
    // Counts push calls, not packets: one refused batch of 32 adds 1.
    std::uint64_t refused = 0;
};

// One pusher (batches of 32, retried while the queue is full) and one
// reader; `read` takes one or more packets and answers how many.
template <class Push, class Read>
ForwardFigure forward(const std::vector<std::uint8_t>& one, double duration, Push push, Read read) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> refused{0};
    std::thread pusher([&] {
        // All 32 spans point at the same packet, so the pusher copies nothing itself, and the
        // packet must outlive the thread.
        std::vector<std::span<const std::uint8_t>> batch(32, std::span<const std::uint8_t>(one));
        while (!stop.load(std::memory_order_relaxed)) {
            const int code = push(std::span<const std::span<const std::uint8_t>>(batch));
            // Here a result of zero or less means that nothing was taken. The yield gives the
            // reader a chance to make room before the next try.
            if (code <= 0) {
                refused.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::yield();
            }
        }
    });
    std::uint64_t got = 0;
    const double cpuBefore = processCpu();
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < duration) got += read();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Taken while the pusher is still running, so the CPU time and the wall time cover nearly the
    // same stretch.
    const double cpu = processCpu() - cpuBefore;
    // The pusher is stopped only after the last read has returned, so a waiting read still has a
    // producer. The join has to come before the return because the thread refers to locals of this
    // function.
    stop = true;
    pusher.join();
    // 3,000,000 packets in 2 s with 3 s of CPU give 1.5 Mpackets/s and 1,000 ns per packet.
    // Without a single packet the CPU figure is 0 instead of a division by zero.
    return {static_cast<double>(got) / took, got > 0 ? cpu * 1e9 / static_cast<double>(got) : 0, refused.load()};
}

}  // namespace

int main(int argc, char** argv) {
    // The three decision loops share one duration and each of the three forwarding runs takes a
    // full one, so the default of 2 s means about 8 s of measuring.
    const double duration = argc > 1 ? std::atof(argv[1]) : 2.0;
    Policy policy;
    char name[] = "/tmp/orvinta-country-bench-XXXXXX";
    // The name is removed right after the write, but the open descriptor keeps the contents
    // readable. It is closed only at the end because two splits are created from the same
    // document.
    const int fd = ::mkstemp(name);
    if (fd < 0 || ::write(fd, policy.envelope.data(), policy.envelope.size()) != static_cast<ssize_t>(policy.envelope.size())) {
        std::fprintf(stderr, "cannot write the policy file\n");
        return 1;
    }
    ::unlink(name);
    backend::StartConfig config;
    if (!backend::DecodeStart(routingDocument(fd, policy.envelope), config)) {
        std::fprintf(stderr, "bad routing document\n");
        return 1;
    }
    // Each call makes a separate gate with a deadline 540 s ahead on the engine's continuous
    // clock, so no part works on the gate state of another.
    const auto makeGate = [] {
        auto gate = std::make_shared<backend::LeaseGate>([] { return ov_continuous_nanos(); });
        gate->replace(nullptr, backend::GateState{false, ov_continuous_nanos() + std::int64_t{540} * 1'000'000'000, true});
        return gate;
    };
    // Accepts each descriptor without doing anything to it.
    const backend::Protect protect = [](int) { return true; };

    // The decision.
    auto gate = makeGate();
    auto split = backend::CountrySplit::create(gate, protect, config, policy.anchors());
    if (!split) {
        std::fprintf(stderr, "no split\n");
        return 1;
    }
    const std::vector<std::vector<std::uint8_t>> toVPN = {packet(17, "8.8.8.8", 443, kPacket), packet(6, "9.9.9.9", 443, kPacket),
                                                          packet(17, "2.0.1.10", 443, kPacket), packet(6, "2.15.160.1", 80, kPacket)};
    const std::vector<std::vector<std::uint8_t>> direct = {packet(17, "1.0.0.10", 443, kPacket), packet(6, "2.0.0.10", 443, kPacket),
                                                           packet(17, "2.7.208.200", 443, kPacket), packet(6, "2.15.158.1", 80, kPacket)};
    // The address lies in a direct range, so only the protocol can keep this packet from matching.
    const std::vector<std::vector<std::uint8_t>> icmp = {packet(1, "1.0.0.10", 0, kPacket)};
    const double decideFor = duration / 3;
    const auto vpnDecision = decide(*split, toVPN, decideFor);
    const auto directDecision = decide(*split, direct, decideFor);
    const auto icmpDecision = decide(*split, icmp, decideFor);
    // A single match among the VPN or ICMP packets ends the run, while the direct set only has to
    // match at least once.
    if (vpnDecision.matched != 0 || icmpDecision.matched != 0 || directDecision.matched == 0) {
        std::fprintf(stderr, "the decision took the wrong path\n");
        return 1;
    }
    // No split exists while the plain device is measured, and only the device's own one in the
    // last run.
    split.reset();

    const std::vector<std::uint8_t> one = toVPN[0];
    std::vector<std::uint8_t> buffer(65535);

    // The plain device: host push, the engine's batched read.
    ForwardFigure plainBatched, plainSingle, country;
    {
        backend::PacketBridge plain(makeGate(), config);
        // One full-size buffer for each packet a batched read can return; the spans below point
        // into this storage, so it must not be resized.
        std::vector<std::vector<std::uint8_t>> storage(backend::PacketBridge::BatchSize(), std::vector<std::uint8_t>(65535));
        std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
        std::vector<std::size_t> sizes(storage.size());
        plainBatched = forward(
            one, duration, [&](auto batch) { return plain.pushBatch(batch); },
            [&]() -> std::uint64_t { return plain.Read(buffers, sizes, 0).count; });
        // A list of one buffer limits each Read to one packet, and the sizes are cut to the same
        // length.
        std::span<std::uint8_t> first[1] = {buffers[0]};
        // Runs on the same bridge as the batched part, so packets still queued from there may be
        // the first ones read here.
        plainSingle = forward(
            one, duration, [&](auto batch) { return plain.pushBatch(batch); },
            [&]() -> std::uint64_t { return plain.Read(first, std::span(sizes).first(1), 0).count; });
        plain.Close();
    }
    // The country device: push on the system side, read the VPN side.
    {
        // The split and the device must be given the same gate, so it is made once and passed to
        // both.
        auto deviceGate = makeGate();
        auto deviceSplit = backend::CountrySplit::create(deviceGate, protect, config, policy.anchors());
        backend::CountryPacketDevice device(config, std::move(deviceSplit), deviceGate, protect);
        device.Up();
        const auto system = device.systemDevice();
        const auto vpn = device.vpnDevice();
        // A read that waits 100 ms in vain counts as zero packets and lets the loop look at the
        // clock again.
        country = forward(
            one, duration, [&](auto batch) { return system->pushBatch(batch); },
            [&]() -> std::uint64_t { return vpn->readPacket(buffer, 100ms) > 0 ? 1 : 0; });
        device.Close();
    }
    ::close(fd);

    std::printf("country routing device, %zu-byte IPv4 packets, policy of 2,001 ranges, %.1f s per part\n", kPacket, duration);
    std::printf("  decision, to the VPN       %8.1f ns per packet\n", vpnDecision.nanosPerPacket);
    std::printf("  decision, direct           %8.1f ns per packet\n", directDecision.nanosPerPacket);
    std::printf("  decision, ICMP             %8.1f ns per packet\n", icmpDecision.nanosPerPacket);
    const auto line = [](const char* label, const ForwardFigure& f) {
        std::printf("  %-26s %8.3f Mpackets/s, %7.0f ns CPU per packet (%llu pushes refused by a full queue)\n", label,
                    f.packetsPerSecond / 1e6, f.cpuNanosPerPacket, static_cast<unsigned long long>(f.refused));
    };
    line("plain device, batch read", plainBatched);
    line("plain device, one per read", plainSingle);
    line("country device to the VPN", country);
    // A run that read nothing has a CPU figure of 0 and can't serve as divisor. With 900 ns for
    // the country device and 600 ns for single reads the first ratio is 1.50.
    if (plainSingle.cpuNanosPerPacket > 0 && plainBatched.cpuNanosPerPacket > 0) {
        std::printf("  ratio                      %8.2f x the CPU per packet of the plain device read one per call, %.2f x batched\n",
                    country.cpuNanosPerPacket / plainSingle.cpuNanosPerPacket,
                    country.cpuNanosPerPacket / plainBatched.cpuNanosPerPacket);
    }
    return 0;
}
