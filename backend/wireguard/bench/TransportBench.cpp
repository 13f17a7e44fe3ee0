// Transport benchmark: sealing and opening 1420-byte packets through the
// engine's transport code (counter, padding, header, replay window) and
// through the whole engine send and receive paths, beside OpenSSL's raw
// ChaCha20-Poly1305 on the same packets in the same run, on one core.
// Usage: orvinta-wireguard-bench [seconds per case]

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <vector>

#include "bench/CipherSpeed.hpp"
#include "wireguard/Crypto.hpp"
#include "wireguard/Engine.hpp"
#include "wireguard/Transport.hpp"

namespace wg = orvinta::backend::wireguard;
using Clock = std::chrono::steady_clock;

namespace {

// Inner packet size of the throughput cases; buffers for sealed raw packets add 16 bytes for the
// tag, and rates count only these 1420 bytes.
constexpr std::size_t kPacket = 1420;
// Timed seconds per throughput case. measure reads it on every pass, so main must set it before
// the first case runs.
double seconds = 2.0;

// Runs body in rounds until the time is up; body returns the packets it
// handled in the timed part. Returns Gbit/s of inner packet bytes.
double measure(const std::function<std::size_t(double& timed)>& body) {
    // The body adds to timed only the span it wants counted, so setup inside a round costs real
    // time but does not lower the rate. The limit is checked between rounds, so a case ends after
    // the round that crosses it.
    double timed = 0;
    std::size_t packets = 0;
    while (timed < seconds) packets += body(timed);
    // Example: one round of 4096 packets is 4096 * 1420 * 8 = 46,530,560 bits; if it took 0.01 s,
    // the result is about 4.65 Gbit/s.
    return packets * kPacket * 8 / timed / 1e9;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double rawSeal() {
    wg::Bytes32 key{};
    wg::crypto::randomBytes(key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once here; the init in the loop passes null for both and so changes
    // only the nonce. The key setup thus stays out of the timed part.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    std::vector<std::uint8_t> in(kPacket, 1), out(kPacket + 16);
    // Lives outside the round so that it keeps counting across rounds and no nonce repeats under
    // this key.
    std::uint64_t counter = 0;
    const double rate = measure([&](double& timed) {
        const auto start = Clock::now();
        for (int i = 0; i < 4096; ++i) {
            std::uint8_t nonce[12] = {};
            // The first four bytes stay zero and the counter fills the other eight, the nonce
            // layout that wg::crypto::seal documents (on a little-endian host).
            std::memcpy(nonce + 4, &counter, 8);
            ++counter;
            int len = 0;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
            // The update has already written all 1420 bytes, as this is a stream cipher; the final
            // call adds none but completes the tag, which can be fetched only after it.
            EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kPacket);
        }
        timed += since(start);
        return std::size_t{4096};
    });
    EVP_CIPHER_CTX_free(ctx);
    return rate;
}

double rawOpen() {
    wg::Bytes32 key{};
    wg::crypto::randomBytes(key);
    std::vector<std::uint8_t> in(kPacket, 1), sealed(kPacket + 16), out(kPacket);
    // Sealed once with counter 0, which makes the 12-byte nonce all zero; the loop below opens
    // this same packet again and again with the same zero nonce.
    wg::crypto::seal(sealed.data(), key, 0, in, {});
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    int failures = 0;
    const double rate = measure([&](double& timed) {
        const auto start = Clock::now();
        for (int i = 0; i < 4096; ++i) {
            std::uint8_t nonce[12] = {};
            int len = 0;
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
            EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(kPacket));
            // The expected tag is the 16 bytes behind the ciphertext. It must be set before the
            // final call, which compares it and returns 1 only on a match.
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kPacket);
            if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) ++failures;
        }
        timed += since(start);
        return std::size_t{4096};
    });
    EVP_CIPHER_CTX_free(ctx);
    if (failures) std::printf("raw open: %d failures\n", failures);
    return rate;
}

// Two random keys, one for each direction of a session.
struct Keys {
    wg::Bytes32 a{}, b{};
    Keys() {
        wg::crypto::randomBytes(a);
        wg::crypto::randomBytes(b);
    }
};

double transportSeal(const wg::Framing& framing) {
    Keys k;
    wg::TransportKeys keys(k.a, k.b, 1, 2);
    std::vector<std::uint8_t> packet(kPacket, 1), datagram;
    // The session and the datagram buffer outlive the rounds, so the counter runs on and the
    // buffer can be reused from packet to packet.
    return measure([&](double& timed) {
        const auto start = Clock::now();
        for (int i = 0; i < 4096; ++i) keys.seal(framing, packet, datagram);
        timed += since(start);
        return std::size_t{4096};
    });
}

double transportOpen(const wg::Framing& framing) {
    Keys k;
    // The receiver gets the same keys and indices in swapped order, so that what the sender seals
    // is what the receiver expects to open.
    wg::TransportKeys sender(k.a, k.b, 1, 2), receiver(k.b, k.a, 2, 1);
    std::vector<std::uint8_t> packet(kPacket, 1), plain;
    std::vector<std::vector<std::uint8_t>> batch(4096);
    int failures = 0;
    const double rate = measure([&](double& timed) {
        // Each round seals fresh datagrams before the timer starts. The replay window refuses a
        // counter it has seen, so a batch can be opened only once.
        for (auto& d : batch) sender.seal(framing, packet, d);
        const auto start = Clock::now();
        // The open call takes the message without its prefix: 0 bytes are skipped for plain
        // framing, 24 for the Hushveil parameters that main sets.
        const std::size_t prefix = framing.prefixSize(wg::MessageType::Transport);
        for (auto& d : batch)
            if (!receiver.open(wg::ByteView(d).subspan(prefix), plain)) ++failures;
        timed += since(start);
        return batch.size();
    });
    if (failures) std::printf("transport open: %d failures\n", failures);
    return rate;
}

// Lowercase hex, high half of each byte first, as the configuration text takes keys: byte 0xa5
// becomes "a5".
std::string hex(wg::ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Whole engine paths: an inner packet in, a datagram out (send), and a
// datagram in, an inner packet out (receive), between two engines in memory.
void enginePaths(double& sendRate, double& receiveRate) {
    const wg::Key ck = wg::crypto::generatePrivateKey(), sk = wg::crypto::generatePrivateKey();
    std::vector<std::vector<std::uint8_t>> toServer;
    // Each engine's callback needs the other engine, and one must be built first. The callbacks
    // hold these pointers by reference and read them when called, so both must be set before the
    // first send.
    wg::Engine* serverPtr = nullptr;
    wg::Engine* clientPtr = nullptr;
    const auto clientAddress = *wg::Endpoint::parse("192.0.2.2:40000");
    const auto serverAddress = *wg::Endpoint::parse("192.0.2.1:51820");
    bool capture = false;
    std::size_t sent = 0;
    std::vector<std::uint8_t> last;
    std::size_t delivered = 0;
    // Three ways for a client datagram: before capture it goes straight to the server, which lets
    // the handshake finish; with capture on it is stored while toServer has spare capacity;
    // otherwise it is copied over last, so the send case pays for one copy and no server work.
    wg::Engine client({}, [&](const wg::Endpoint&, wg::ByteView d) {
        if (capture && toServer.size() < toServer.capacity())
            toServer.emplace_back(d.begin(), d.end());
        else if (capture) {
            last.assign(d.begin(), d.end());
            ++sent;
        }
        else
            serverPtr->receive(d, clientAddress);
    }, [](wg::ByteView) {});
    wg::Engine server({}, [&](const wg::Endpoint&, wg::ByteView d) { clientPtr->receive(d, serverAddress); },
                      [&](wg::ByteView) { ++delivered; });
    serverPtr = &server;
    clientPtr = &client;
    client.set("private_key=" + hex(ck) + "\npublic_key=" + hex(wg::crypto::publicKey(sk)) + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
    server.set("private_key=" + hex(sk) + "\npublic_key=" + hex(wg::crypto::publicKey(ck)) + "\nallowed_ip=10.0.0.2/32\n");

    std::vector<std::uint8_t> packet(kPacket, 0);
    packet[0] = 0x45;
    packet[2] = kPacket >> 8;
    packet[3] = kPacket & 0xff;
    packet[12] = 10, packet[15] = 2, packet[16] = 10, packet[19] = 1;
    // Initiation and response pass through the callbacks inside this one call, so the session is
    // up when it returns. Capture must still be off, or the initiation would never reach the
    // server.
    client.send(packet);  // handshake
    capture = true;
    // Nothing has been stored yet, so the capacity is zero and the send case takes the callback's
    // overwrite branch.
    toServer.shrink_to_fit();
    sendRate = measure([&](double& timed) {
        const auto start = Clock::now();
        for (int i = 0; i < 4096; ++i) client.send(packet);
        timed += since(start);
        return std::size_t{4096};
    });
    // Spare capacity switches the callback to storing datagrams, up to a full round.
    toServer.reserve(4096);
    receiveRate = measure([&](double& timed) {
        // Clearing keeps the capacity, so the next round is stored again. The packets are sealed
        // anew because the server would drop repeated counters as replays.
        toServer.clear();
        for (int i = 0; i < 4096; ++i) client.send(packet);
        const auto start = Clock::now();
        for (auto& d : toServer) server.receive(d, clientAddress);
        timed += since(start);
        // Counts the datagrams really stored and fed to the server, not the number of sends.
        return toServer.size();
    });
    if (sent == 0) std::printf("engine send: nothing sent\n");
    if (delivered == 0) std::printf("engine receive: nothing delivered\n");
}

// Virtual time that moves only when the caller changes now. Wall time stays a fixed 18,250 days
// ahead of monotonic time, so both advance together.
class StepClock : public wg::Clock {
public:
    wg::Nanos monotonic() const override { return now; }
    wg::Nanos wall() const override { return now + std::chrono::hours(24 * 365 * 50); }
    wg::Nanos now = std::chrono::seconds(1000);
};

// A responder flooded with copies of one valid initiation: without cookies
// each costs the handshake's DH work before the timestamp check drops it;
// under load each gets a cookie reply after the MAC checks only.
void handshakeFlood(double& fullPerSecond, double& cookiePerSecond, double& handshakesPerSecond) {
    const wg::Key ck = wg::crypto::generatePrivateKey(), sk = wg::crypto::generatePrivateKey();
    // The engines keep a pointer to this clock, so it is declared before them and destroyed after
    // them.
    StepClock clock;
    wg::EngineOptions options;
    options.clock = &clock;
    // Virtual time stands still during the flood, so a low limit would soon be passed. This one is
    // far out of reach, which leaves setForceUnderLoad as the sole switch between the two measured
    // cases.
    options.handshakesPerSecondUnderLoad = 1u << 30;
    std::vector<std::uint8_t> initiation;
    std::size_t answered = 0;
    wg::Engine client(options, [&](const wg::Endpoint&, wg::ByteView d) { initiation.assign(d.begin(), d.end()); }, [](wg::ByteView) {});
    wg::Engine server(options, [&](const wg::Endpoint&, wg::ByteView) { ++answered; }, [](wg::ByteView) {});
    client.set("private_key=" + hex(ck) + "\npublic_key=" + hex(wg::crypto::publicKey(sk)) + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
    server.set("private_key=" + hex(sk) + "\npublic_key=" + hex(wg::crypto::publicKey(ck)) + "\nallowed_ip=10.0.0.2/32\n");
    std::vector<std::uint8_t> packet(60, 0);
    packet[0] = 0x45, packet[3] = 60, packet[12] = 10, packet[15] = 2, packet[16] = 10, packet[19] = 1;
    // With no session yet, this send produces the initiation, which the callback stores instead of
    // passing on.
    client.send(packet);
    const auto from = *wg::Endpoint::parse("192.0.2.2:40000");
    server.receive(initiation, from);  // the first one is answered; copies are replays
    // Messages per second of real time; the steady clock used here is separate from the virtual
    // one.
    auto rate = [&](int count) {
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) server.receive(initiation, from);
        return count / since(start);
    };
    fullPerSecond = rate(2000);
    server.setForceUnderLoad(true);
    // Drops the count from the first, genuine answer, so that the check below sees cookie replies
    // alone.
    answered = 0;
    cookiePerSecond = rate(20000);
    if (answered != 20000) std::printf("flood: %zu of 20000 got a cookie reply\n", answered);
    server.setForceUnderLoad(false);

    // Complete handshakes: the client starts a new one every REKEY_TIMEOUT
    // of virtual time, the responder answers, the client takes the response.
    wg::Engine* serverPtr = &server;
    wg::Engine* clientPtr = nullptr;
    wg::Engine pairClient(options, [&](const wg::Endpoint&, wg::ByteView d) { serverPtr->receive(d, from); }, [](wg::ByteView) {});
    wg::Engine pairServer(options, [&](const wg::Endpoint&, wg::ByteView d) { clientPtr->receive(d, *wg::Endpoint::parse("192.0.2.1:51820")); },
                          [](wg::ByteView) {});
    // The client's callback reads this pointer at call time, so its datagrams now go to pairServer
    // and not to the flooded server.
    serverPtr = &pairServer;
    clientPtr = &pairClient;
    pairClient.set("private_key=" + hex(ck) + "\npublic_key=" + hex(wg::crypto::publicKey(sk)) + "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
    pairServer.set("private_key=" + hex(sk) + "\npublic_key=" + hex(wg::crypto::publicKey(ck)) + "\nallowed_ip=10.0.0.2/32\n");
    const int rounds = 1000;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        // 200 s is beyond the 180 s after which a session is rejected, so each send has to run a
        // whole new handshake, both messages passing inside the call.
        clock.now += std::chrono::seconds(200);  // the old keys are past use
        pairClient.send(packet);
    }
    handshakesPerSecond = rounds / since(start);
    // The rate is meaningful only if the responder completed one handshake per round; a missing
    // peer entry is reported too.
    const auto c = pairServer.counters(wg::crypto::publicKey(ck));
    if (!c || c->handshakesCompleted != static_cast<std::uint64_t>(rounds)) std::printf("handshakes: not all completed\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) seconds = std::atof(argv[1]);
    // Text that is not a number is read as 0 and falls back to the default here, as do negative
    // values.
    if (seconds <= 0) seconds = 2.0;
    const wg::Framing plain;
    wg::HushveilParameters p;
    // The fourth entry of s and h applies to transport messages: a 24-byte prefix and type value
    // 8. The junk settings concern initiations and play no part in the transport cases.
    p.jc = 4, p.jmin = 40, p.jmax = 70, p.s = {16, 32, 8, 24}, p.h = {5, 6, 7, 8};
    const wg::Framing hushveil(p);

    // The raw rates are the divisors of all ratios printed below: 7 Gbit/s against a raw 10 prints
    // as 70%.
    const double rawS = rawSeal(), rawO = rawOpen();
    const double tS = transportSeal(plain), tO = transportOpen(plain);
    const double hS = transportSeal(hushveil), hO = transportOpen(hushveil);
    double eS = 0, eO = 0;
    enginePaths(eS, eO);
    std::printf("1420-byte packets, one core, %.1f s per case (Gbit/s of inner packets)\n", seconds);
    std::printf("%-36s %8s %8s\n", "", "seal", "open");
    const auto speedTool = orvinta::bench::speedToolRate("chacha20-poly1305");
    std::printf("%-36s %8.2f %8.2f   (seal and open of each packet with its tag, wall time)\n",
                "OpenSSL ChaCha20-Poly1305 (raw)", rawS, rawO);
    std::printf("%-36s %8.2f            (%s, per CPU second)\n", "speed tool's raw figure", speedTool.gbps,
                orvinta::bench::describe(speedTool).c_str());
    std::printf("the ratios below use the raw figure of the same 1420-byte packets, not the speed tool's\n");
    std::printf("%-36s %8.2f %8.2f   ratio %.0f%% / %.0f%%\n", "transport, WireGuard", tS, tO, 100 * tS / rawS, 100 * tO / rawO);
    std::printf("%-36s %8.2f %8.2f   ratio %.0f%% / %.0f%%\n", "transport, Hushveil (s4=24)", hS, hO, 100 * hS / rawS, 100 * hO / rawO);
    std::printf("%-36s %8.2f %8.2f   ratio %.0f%% / %.0f%%\n", "engine send / receive path", eS, eO, 100 * eS / rawS, 100 * eO / rawO);
    std::printf("goal: transport at least 70%% of the raw rate\n");
    double full = 0, cookie = 0, handshakes = 0;
    handshakeFlood(full, cookie, handshakes);
    std::printf("flood of initiations at one responder: %.0f/s checked with DH work, %.0f/s answered with cookie replies (%.1fx)\n",
                full, cookie, cookie / full);
    std::printf("complete handshakes, both sides on one core: %.0f/s\n", handshakes);
    return 0;
}
