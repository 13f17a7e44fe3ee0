// Feeds server-flight bytes into a fresh client handshake. Input: records of
// [level (low two bits)][length, 16-bit big-endian][CRYPTO bytes].

#include <cstddef>
#include <cstdint>
#include <span>

#include "rushline/quic/Errors.hpp"
#include "rushline/quic/TLSHandshake.hpp"

using namespace orvinta::rushline::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TLSHandshakeConfig config;
    config.tls.ServerName = "node.example";
    // Accept any certificate so the input can reach the messages after it.
    config.tls.InsecureSkipVerify = true;
    config.transportParameters = {0x04, 0x04, 0x80, 0x10, 0x00, 0x00};
    TLSHandshake client(std::move(config));
    client.start();
    std::span<const std::uint8_t> input(data, size);
    try {
        while (input.size() >= 3) {
            const auto level = static_cast<EncryptionLevel>(input[0] & 0x03);
            const std::size_t length = std::min<std::size_t>((std::size_t{input[1]} << 8) | input[2], input.size() - 3);
            client.handleCryptoData(level, input.subspan(3, length));
            input = input.subspan(3 + length);
            (void)client.takeCryptoData(EncryptionLevel::Handshake);
            (void)client.takeSecrets();
        }
    } catch (const TransportError& error) {
        if (error.code == 0) __builtin_trap();
    } catch (const Error&) {
    }
    return 0;
}
