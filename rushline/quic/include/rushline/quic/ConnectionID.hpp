#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace orvinta::rushline::quic {

// A connection ID of 0 to 20 bytes (QUIC version 1), held inline.
class ConnectionID {
public:
    static constexpr std::size_t maxLength = 20;

    ConnectionID() = default;
    // Longer than maxLength is a programming error (std::invalid_argument).
    explicit ConnectionID(std::span<const std::uint8_t> bytes) {
        if (bytes.size() > maxLength) throw std::invalid_argument("connection ID longer than 20 bytes");
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
        length_ = static_cast<std::uint8_t>(bytes.size());
    }

    std::span<const std::uint8_t> view() const { return {bytes_.data(), length_}; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }

    friend bool operator==(const ConnectionID& a, const ConnectionID& b) {
        return a.length_ == b.length_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.length_, b.bytes_.begin());
    }

private:
    std::array<std::uint8_t, maxLength> bytes_{};
    std::uint8_t length_ = 0;
};

// The 16-byte token that authenticates a stateless reset.
using StatelessResetToken = std::array<std::uint8_t, 16>;

}  // namespace orvinta::rushline::quic
