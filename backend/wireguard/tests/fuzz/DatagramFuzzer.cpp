// Received datagrams, for each message type, with and without the Hushveil
// framing. The first byte picks the framing and whether mac1 is fixed up so
// that the input reaches the handshake code behind the MAC check.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "wireguard/Crypto.hpp"
#include "wireguard/Engine.hpp"

namespace {

namespace wg = orvinta::backend::wireguard;

std::string hex(wg::ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Built once per process with random keys and shared by every input, so the engines carry their
// state from one input to the next.
struct Setup {
    wg::Key serverKey = wg::crypto::generatePrivateKey();
    wg::Key clientKey = wg::crypto::generatePrivateKey();
    wg::Bytes32 mac1Key{};
    std::unique_ptr<wg::Engine> engines[2];
    wg::Endpoint from = *wg::Endpoint::parse("192.0.2.2:40000");

    Setup() {
        const auto serverPublic = wg::crypto::publicKey(serverKey);
        // The WireGuard label counts as eight bytes, without the terminating NUL; hashed together
        // with the server's public key it gives the key that mac1 is computed with.
        const char label[] = "mac1----";
        mac1Key = wg::crypto::hash({wg::ByteView(reinterpret_cast<const std::uint8_t*>(label), 8), serverPublic});
        for (int i = 0; i < 2; ++i) {
            wg::EngineOptions o;
            o.flavor = i ? wg::Flavor::Hushveil : wg::Flavor::WireGuard;
            engines[i] = std::make_unique<wg::Engine>(o, [](const wg::Endpoint&, wg::ByteView) {}, [](wg::ByteView) {});
            std::string text = "private_key=" + hex(serverKey) + "\nlisten_port=51820\n";
            // The values s1=8 and s2=4 are the prefix lengths that the mac1 step below relies on,
            // so the two places must change together.
            if (i) text += "jc=2\njmin=10\njmax=20\ns1=8\ns2=4\ns3=2\ns4=6\nh1=11\nh2=12\nh3=13\nh4=14\n";
            text += "public_key=" + hex(wg::crypto::publicKey(clientKey)) + "\nallowed_ip=10.0.0.2/32\n";
            engines[i]->set(text);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    if (size < 1) return 0;
    const bool hushveil = data[0] & 1;
    const bool fixMac1 = data[0] & 2;
    const bool underLoad = data[0] & 4;
    std::vector<std::uint8_t> datagram(data + 1, data + size);
    if (fixMac1) {
        // Message sizes of both framings: initiation and response.
        const std::size_t prefix = hushveil ? (datagram.size() == 148 + 8 ? 8 : 4) : 0;
        // Without framing the sizes are 148 and 92; with Hushveil 156 bytes is 148 + 8 and 96
        // bytes is 92 + 4.
        if (datagram.size() == 148 + prefix || datagram.size() == 92 + prefix) {
            // mac1 and mac2 take the last 16 bytes each, so in a plain initiation of 148 bytes
            // mac1 starts at 116 and covers bytes 0 to 115. A framing prefix is left out of the
            // sum.
            const std::size_t mac1At = datagram.size() - 32;
            const auto mac = wg::crypto::mac(setup.mac1Key, wg::ByteView(datagram.data() + prefix, mac1At - prefix));
            std::memcpy(datagram.data() + mac1At, mac.data(), mac.size());
        }
    }
    auto& engine = *setup.engines[hushveil ? 1 : 0];
    // Set again for each input, because the engine outlives it.
    engine.setForceUnderLoad(underLoad);
    engine.receive(datagram, setup.from);
    engine.tick();
    return 0;
}
