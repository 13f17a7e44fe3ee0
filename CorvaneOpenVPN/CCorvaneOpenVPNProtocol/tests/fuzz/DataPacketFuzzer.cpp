// Data packets as a server could send them, per cipher and framing. The first
// byte picks cipher, framing and peer id, and whether the rest is raw wire
// bytes (split into packets at each 0xFF 0x00 pair) or plaintexts that the
// server's keys seal, so that the framing parser is reached too.

#include <cstdint>
#include <optional>
#include <vector>

#include "CCorvaneOpenVPNProtocol/DataPath.hpp"
#include "FuzzKeys.hpp"

using namespace corvane;

namespace {

struct Side {
    std::unique_ptr<CryptoBox> box;
    std::unique_ptr<DataPath> path;
};

Side side(std::optional<std::string_view> cipher, std::optional<std::string_view> digest, bool server,
          std::uint32_t peerId, int framing) {
    Side s;
    s.box = fuzzing::box(cipher, digest, server);
    s.path = std::make_unique<DataPath>(s.box->encrypter()->dataPathEncrypter(), s.box->decrypter()->dataPathDecrypter(),
                                        peerId, framing, AlgorithmDisabled, 16, true);
    return s;
}

std::vector<Data> split(const std::uint8_t* data, std::size_t size) {
    std::vector<Data> packets(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0x00) {
            packets.emplace_back();
            ++i;
            continue;
        }
        packets.back().push_back(data[i]);
    }
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> ciphers[] = {
        {"AES-128-GCM", std::nullopt}, {"AES-256-GCM", std::nullopt}, {"CHACHA20-POLY1305", std::nullopt},
        {"AES-128-CBC", "SHA1"},       {"AES-256-CBC", "SHA256"},     {"AES-256-CBC", "SHA512"},
    };
    const std::uint8_t mode = data[0];
    const auto& [cipher, digest] = ciphers[(mode & 0x07) % 6];
    const int framing = (mode >> 3) & 0x03;
    const std::uint32_t peerId = (mode & 0x20) ? 0x000102 : DataPathNoPeerId;
    const bool sealedByServer = (mode & 0x40) != 0;

    Side client = side(cipher, digest, false, peerId, framing);
    std::vector<Data> packets = split(data + 1, size - 1);
    if (sealedByServer) {
        Side server = side(cipher, digest, true, peerId, FramingDisabled);
        auto wire = server.path->encryptPackets(packets, 0, nullptr);
        if (!wire) __builtin_trap();
        packets = std::move(*wire);
    }
    bool keepAlive = false;
    std::optional<orvinta::platform::PlatformError> error;
    const auto plain = client.path->decryptPackets(packets, &keepAlive, &error);
    if (!plain && !error) __builtin_trap();
    if (plain && plain->size() + client.path->dropCounts().total() > packets.size()) __builtin_trap();
    // What the client sends under its framing, the server (same framing) reads
    // back; tunnel packets are never empty.
    std::vector<Data> outgoing;
    if (plain) {
        for (const Data& packet : *plain) {
            if (!packet.empty()) outgoing.push_back(packet);
        }
    }
    if (!outgoing.empty()) {
        Side server = side(cipher, digest, true, peerId, framing);
        auto wire = client.path->encryptPackets(outgoing, 1, nullptr);
        if (!wire) __builtin_trap();
        auto back = server.path->decryptPackets(*wire, nullptr, nullptr);
        if (!back) __builtin_trap();
    }
    return 0;
}
