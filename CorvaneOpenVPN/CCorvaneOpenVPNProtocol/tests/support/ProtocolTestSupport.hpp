#pragma once

// Shared fixtures of the crypto and packet tests. The expected bytes in the
// tests were computed outside this code (Python's hmac, hashlib and
// cryptography modules) from the inputs defined here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CorvaneCore/ZeroingData.hpp"
#include "CorvaneUtils/Data.hpp"

namespace corvane::testing {

inline Data hex(std::string_view text) { return dataFromHex(text); }

inline std::shared_ptr<ZeroingData> zhex(std::string_view text) { return Z(ByteView(dataFromHex(text))); }

// The 256-byte key block of the vectors: byte i is (13 i + 7) mod 256.
inline Data vectorKeyBlock() {
    Data block(256);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>((i * 13 + 7) & 0xFF);
    return block;
}

// Quarter q (0 to 3) of the vector key block: cipher enc, HMAC enc, cipher dec, HMAC dec.
inline std::shared_ptr<ZeroingData> vectorKey(int quarter) {
    const Data block = vectorKeyBlock();
    return Z(block.data() + 64 * quarter, 64);
}

// A box for the names keyed with the vector key block as a client would be.
inline std::unique_ptr<CryptoBox> vectorBox(std::optional<std::string_view> cipher,
                                            std::optional<std::string_view> digest) {
    auto box = std::make_unique<CryptoBox>(cipher, digest);
    std::optional<orvinta::platform::PlatformError> error;
    const auto ce = vectorKey(0), he = vectorKey(1), cd = vectorKey(2), hd = vectorKey(3);
    if (!box->configureWithCipherEncKey(ce.get(), cd.get(), he.get(), hd.get(), &error)) return nullptr;
    return box;
}

// The same keys with the directions swapped: the server's side.
inline std::unique_ptr<CryptoBox> vectorPeerBox(std::optional<std::string_view> cipher,
                                                std::optional<std::string_view> digest) {
    auto box = std::make_unique<CryptoBox>(cipher, digest);
    std::optional<orvinta::platform::PlatformError> error;
    const auto ce = vectorKey(0), he = vectorKey(1), cd = vectorKey(2), hd = vectorKey(3);
    if (!box->configureWithCipherEncKey(cd.get(), ce.get(), hd.get(), he.get(), &error)) return nullptr;
    return box;
}

// The code of an error that must be present.
inline std::int64_t codeOf(const std::optional<orvinta::platform::PlatformError>& error) {
    return error ? error->code() : -1;
}

}  // namespace corvane::testing
