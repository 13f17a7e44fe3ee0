// End-to-end benchmark of a service engine through the C interface: packets
// pushed with ov_push_packet are encrypted, sent over UDP on loopback to a
// responder (our WireGuard device over an echoing packet device), echoed,
// decrypted and read back with ov_read_packet. Printed beside OpenSSL's raw
// ChaCha20-Poly1305 seal rate of the same packets in the same run.
// Usage: orvinta-engine-bench [seconds] [wireguard|orvinta_hush]

#include <OrvintaCoding/Base64.hpp>
#include <bench/CipherSpeed.hpp>
#include <OrvintaCoding/TextRules.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/Documents.hpp"
#include "backend/ov_engine.h"
#include "wireguard/Device.hpp"

namespace wg = orvinta::backend::wireguard;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Runs both ends of a tunnel in one process: a responder device over an echoing packet queue, and
// a client engine started through the C interface with a document that points at the responder's
// loopback port. After a warm-up that waits for the first echo, one thread pushes the same packet
// over and over while the main thread counts what comes back. Once both ends are shut down, the
// cipher alone is timed for comparison. Keys, addresses and parameter text have to agree between
// the responder's settings and the client's document, or no echo returns.
constexpr std::size_t kPacket = 1420;
// Both ends get this same text, the responder in its settings and the client in its document. The
// final newline matters, since "public_key=" is appended directly after it.
const char* const kHush = "jc=4\njmin=40\njmax=70\ns1=20\ns2=30\ns3=0\ns4=0\nh1=5\nh2=6\nh3=7\nh4=8\n";

// Turns the base64 keys into the hex form that ipcSet takes. The decoded value is dereferenced
// unchecked, so the text must be valid base64.
std::string hexOf(const std::string& base64Text) {
    const auto bytes = orvinta::base64::decode(base64Text);
    std::string out;
    // Two digits and the terminating zero; "%02x" keeps leading zeros, so byte 10 becomes "0a".
    char d[3];
    for (const auto b : *bytes) {
        std::snprintf(d, sizeof d, "%02x", b);
        out += d;
    }
    return out;
}

// Packets written by the responder's engine come back out of read() with
// their addresses swapped.
class EchoTun final : public wg::TunDevice {
public:
    // Blocks until a packet or the closing arrives and hands over one packet per call, in line
    // with batchSize(). The first buffer must have room for the offset plus the packet.
    wg::IOResult read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                      std::size_t offset) override {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // Checked before the queue, so packets still waiting at the time of closing are discarded.
        if (closed_) return {0, wg::Failure{wg::kClosed, "closed"}};
        auto packet = std::move(queue_.front());
        queue_.pop_front();
        std::memcpy(buffers[0].data() + offset, packet.data(), packet.size());
        sizes[0] = packet.size();
        return {1, std::nullopt};
    }
    wg::IOResult write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) override {
        std::lock_guard lock(mutex_);
        for (const auto& b : buffers) {
            std::vector<std::uint8_t> packet(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
            if (packet.size() >= 20) std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);
            // Beyond 1,024 waiting packets new ones are dropped, yet the full count is still
            // returned, so the responder sees no error and memory stays bounded.
            if (queue_.size() < 1024) queue_.push_back(std::move(packet));
        }
        ready_.notify_one();
        return {buffers.size(), std::nullopt};
    }
    int mtu() const override { return 1420; }
    std::size_t batchSize() const override { return 1; }
    std::optional<wg::TunEvent> takeEvent() override { return std::nullopt; }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Wakes any blocked read() so that it can return the closed failure.
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool closed_ = false;
};

// Seals one packet-sized buffer again and again on the calling thread and returns payload gigabits
// per second, without counting the tag.
double rawSealGbps(double seconds) {
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once; the per-packet init passes null for both and changes only the
    // nonce.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
    std::vector<std::uint8_t> in(kPacket, 1), out(kPacket + 16);
    std::uint64_t counter = 0;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        for (int i = 0; i < 1024; ++i, ++counter) {
            std::uint8_t nonce[12] = {};
            // Four zero bytes and then the counter, so each seal under this key has its own nonce.
            std::memcpy(nonce + 4, &counter, 8);
            int len = 0;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
            EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
            // The 16-byte tag goes right behind the ciphertext, which is why the output buffer is
            // 16 bytes longer than the input.
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kPacket);
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    // 1,000,000 packets of 1,420 bytes in one second are 11.36 Gbit/s.
    return static_cast<double>(counter) * kPacket * 8 / std::chrono::duration<double>(Clock::now() - start).count() / 1e9;
}

// Takes over a reply of the C interface: the text is copied before the string is freed, and a null
// reply becomes an empty text.
std::string take(char* reply) {
    std::string text = reply != nullptr ? reply : "";
    ov_free_string(reply);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::string protocol = argc > 2 ? argv[2] : "wireguard";
    const auto client = orvinta::backend::Keygen();
    const auto server = orvinta::backend::Keygen();
    const bool hush = protocol == "orvinta_hush";

    wg::EngineOptions options;
    options.flavor = hush ? wg::Flavor::Hushveil : wg::Flavor::WireGuard;
    wg::Device responder(options, std::make_shared<EchoTun>(), std::make_shared<wg::StdNetBind>());
    // Device settings come first, because in WireGuard's configuration format "public_key" opens a
    // peer section and the lines after it belong to that peer. Port 0 lets the system pick a free
    // port.
    const auto set = responder.ipcSet("private_key=" + hexOf(server.privateKey) + "\nlisten_port=0\n" + (hush ? kHush : "") +
                                      "public_key=" + hexOf(client.publicKey) + "\nallowed_ip=10.7.0.2/32\n");
    // up() runs only if the settings were accepted, and it returns a value on failure, not on
    // success.
    if (!set.ok || responder.up()) {
        std::fprintf(stderr, "responder failed: %s\n", set.error.c_str());
        return 1;
    }
    // Read back after up(), when the socket is bound and the chosen port is known; 12 is the
    // length of "listen_port=".
    const std::string get = responder.ipcGet();
    const auto at = get.find("listen_port=");
    const int port = std::atoi(get.c_str() + at + 12);

    nlohmann::json doc = {{"mode", "packet_bridge"},
                          {"protocol", protocol},
                          {"private_key", client.privateKey},
                          {"session_id", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"},
                          {"revision", "1"},
                          {"server_time", "2026-12-15T10:00:00Z"},
                          {"lease_expires_at", "2026-12-15T10:09:00Z"},
                          {"entitlement_expires_at", "2026-12-15T11:00:00Z"},
                          {"round_trip_ms", 0},
                          {"connection",
                           {{"protocol", protocol},
                            {"endpoint_host", "127.0.0.1"},
                            {"endpoint_port", port},
                            {"server_public_key", server.publicKey},
                            {"tunnel_addresses", {"10.7.0.2/32"}},
                            {"allowed_ips", {"0.0.0.0/0"}},
                            {"dns_servers", {"10.7.0.1"}},
                            {"mtu", 1420}}}};
    if (hush) {
        auto& c = doc["connection"];
        c["transport"] = "udp";
        // Both ends run the engine built into this program, so one version text serves as client
        // and node version. Config version and generation appear in the selection and in
        // engine_config and are kept alike.
        const std::string version(orvinta::backend::hushEngineVersion());
        c["selection"] = {{"engine", "amneziawg"},          {"client_engine_version", version},
                          {"node_engine_version", version}, {"config_version", "orvinta-awg-v1"},
                          {"config_generation", "7"}};
        c["engine_config"] = {{"config_id", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"},
                              {"config_version", "orvinta-awg-v1"},
                              {"config_generation", "7"},
                              {"parameters_sha256", orvinta::text::sha256Hex(kHush)},
                              {"parameters_text", kHush}};
    }
    const std::string text = doc.dump();
    const std::string reply = take(ov_start(text.data(), text.size(), nullptr, nullptr));
    if (reply.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "start failed: %s\n", reply.c_str());
        return 1;
    }
    // The handle is a quoted number in the reply: 10 characters are skipped for the key and the
    // opening quote, and stoull stops at the closing quote, so "handle":"7" gives 7.
    const std::uint64_t handle = std::stoull(reply.substr(reply.find("\"handle\":\"") + 10));

    // A UDP packet over IPv4 that fills the MTU exactly; its length 1420 is stored as 0x05 0x8c.
    std::vector<std::uint8_t> packet(kPacket, 0x5a);
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(kPacket >> 8);
    packet[3] = static_cast<std::uint8_t>(kPacket & 0xff);
    packet[8] = 64;
    packet[9] = 17;
    const std::uint8_t local[4] = {10, 7, 0, 2}, remote[4] = {10, 7, 0, 1};
    std::memcpy(&packet[12], local, 4);
    std::memcpy(&packet[16], remote, 4);

    // Warm up: the handshake completes on the first packets.
    std::vector<std::uint8_t> buffer(65535);
    bool echoed = false;
    // A fresh packet goes out in each pass, so a lost one doesn't end the warm-up. At 200 ms per
    // read, 50 passes give up after about 10 s.
    for (int i = 0; i < 50 && !echoed; ++i) {
        ov_push_packet(handle, packet.data(), packet.size());
        echoed = ov_read_packet(handle, buffer.data(), buffer.size(), 200) > 0;
    }
    if (!echoed) {
        std::fprintf(stderr, "no echo\n");
        return 1;
    }
    // Empties the path until 50 ms pass without a packet, so late warm-up echoes aren't counted as
    // measured ones.
    while (ov_read_packet(handle, buffer.data(), buffer.size(), 50) > 0) {
    }

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> pushed{0}, full{0};
    std::thread pusher([&] {
        while (!stop.load()) {
            const int code = ov_push_packet(handle, packet.data(), packet.size());
            // Here 0 means accepted, unlike the batch push of the packet bridge, where the country
            // benchmark treats 0 as refused.
            if (code == 0) {
                pushed.fetch_add(1);
            } else {
                full.fetch_add(1);
                std::this_thread::yield();
            }
        }
    });
    std::uint64_t received = 0;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        // The 100 ms limit keeps the loop checking the clock even when no echo arrives. Packets
        // still on their way at the end don't count.
        if (ov_read_packet(handle, buffer.data(), buffer.size(), 100) > 0) ++received;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    // The pusher has to end before ov_stop, so that no push uses the handle while it is being
    // stopped or afterwards.
    pusher.join();
    take(ov_stop(handle));
    responder.close();

    // Each echoed packet counts once although it was sealed and opened twice, once in each
    // direction. 500,000 packets in 2 s give 2.84 Gbit/s.
    const double e2e = static_cast<double>(received) * kPacket * 8 / elapsed / 1e9;
    // Measured only after the engine and the responder are shut down, so they don't compete for
    // the CPU.
    const double raw = rawSealGbps(seconds);
    std::printf("%s, %zu-byte packets, ov_push_packet -> engine -> UDP loopback -> responder -> engine -> ov_read_packet\n",
                protocol.c_str(), kPacket);
    std::printf("  echoed      %10.3f Gbit/s (%llu packets in %.2f s; %llu pushed, %llu pushes refused by a full queue)\n",
                e2e, static_cast<unsigned long long>(received), elapsed, static_cast<unsigned long long>(pushed.load()),
                static_cast<unsigned long long>(full.load()));
    std::printf("  raw AEAD    %10.3f Gbit/s (OpenSSL ChaCha20-Poly1305 seal, one core)\n", raw);
    const auto speedTool = orvinta::bench::speedToolRate("chacha20-poly1305");
    std::printf("  speed tool  %10.3f Gbit/s (%s, per CPU second)\n", speedTool.gbps, orvinta::bench::describe(speedTool).c_str());
    // With 2.84 Gbit/s echoed and 11.36 Gbit/s raw the ratio is 25.0 %. A speed tool rate of 0
    // prints as 0.0 instead of dividing by zero.
    std::printf("  ratio       %10.1f %% of the raw AEAD figure above (%.1f %% of the speed tool's)\n", 100.0 * e2e / raw,
                speedTool.gbps > 0 ? 100.0 * e2e / speedTool.gbps : 0.0);
    return 0;
}
