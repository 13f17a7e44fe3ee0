#include "OrvintaCore/Tunnel/IPPrefix.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {
namespace {

[[noreturn]] void unsupported() { throw APIProblem::local("config_unsupported"); }

// A decimal integer with an optional leading sign, as a plain integer parse reads it.
bool parseInteger(std::string_view text, int& value) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    long long magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        // Too long for any integer: certainly out of every prefix range.
        value = -1;
        return true;
    }
    if (magnitude > 1000) magnitude = 1000;
    value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

template <std::size_t N>
bool addressBytes(const std::string& address, bool ipv6, std::array<std::uint8_t, N>& out) {
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), out.data()) == 1;
}

template <std::size_t N>
bool samePrefixBits(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b, int bits) {
    const int limit = std::min(bits, static_cast<int>(N * 8));
    for (int bit = 0; bit < limit; ++bit) {
        const std::size_t byte = static_cast<std::size_t>(bit / 8);
        const int mask = 0x80 >> (bit % 8);
        if ((a[byte] & mask) != (b[byte] & mask)) return false;
    }
    return true;
}

}  // namespace

IPPrefix::IPPrefix(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) unsupported();
    const std::string address(text.substr(0, slash));
    // The address parser reads C strings: an embedded NUL would cut the text short.
    if (address.find('\0') != std::string::npos) unsupported();
    int bits = 0;
    if (!parseInteger(text.substr(slash + 1), bits)) unsupported();

    std::array<std::uint8_t, 16> buffer{};
    if (inet_pton(AF_INET, address.c_str(), buffer.data()) == 1 && bits >= 0 && bits <= 32) {
        ipv6_ = false;
    } else if (inet_pton(AF_INET6, address.c_str(), buffer.data()) == 1 && bits >= 0 && bits <= 128) {
        ipv6_ = true;
    } else {
        unsupported();
    }
    address_ = address;
    bits_ = bits;
}

bool IPPrefix::contains(const IPPrefix& other) const {
    if (ipv6_ != other.ipv6_) return false;
    if (ipv6_) {
        std::array<std::uint8_t, 16> mine{}, theirs{};
        if (!addressBytes(address_, true, mine) || !addressBytes(other.address_, true, theirs)) return false;
        return samePrefixBits(mine, theirs, bits_);
    }
    std::array<std::uint8_t, 4> mine{}, theirs{};
    if (!addressBytes(address_, false, mine) || !addressBytes(other.address_, false, theirs)) return false;
    return samePrefixBits(mine, theirs, bits_);
}

std::string IPPrefix::mask() const {
    const int bits = bits_ > 32 ? 32 : bits_;
    const std::uint32_t value = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
           std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

}  // namespace orvinta
