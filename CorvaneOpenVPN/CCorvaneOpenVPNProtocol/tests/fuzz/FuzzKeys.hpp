#pragma once

// Fixed keys of the fuzzers: a client side and the server side that mirrors it.

#include <memory>
#include <optional>
#include <string_view>

#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CorvaneCore/ZeroingData.hpp"

namespace corvane::fuzzing {

inline std::shared_ptr<ZeroingData> key(int quarter) {
    Data bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(quarter * 64 + i * 5 + 1);
    return Z(ByteView(bytes));
}

// The client's box (server = false) or the server's (keys swapped).
inline std::unique_ptr<CryptoBox> box(std::optional<std::string_view> cipher, std::optional<std::string_view> digest,
                                      bool server) {
    auto result = std::make_unique<CryptoBox>(cipher, digest);
    const auto ce = key(0), he = key(1), cd = key(2), hd = key(3);
    const bool ok = server ? result->configureWithCipherEncKey(cd.get(), ce.get(), hd.get(), he.get(), nullptr)
                           : result->configureWithCipherEncKey(ce.get(), cd.get(), he.get(), hd.get(), nullptr);
    if (!ok) __builtin_trap();
    return result;
}

}  // namespace corvane::fuzzing
