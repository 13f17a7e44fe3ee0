/*
 * Turns addresses and prefixes from text to raw network-order bytes and back, and classifies and
 * matches them. An IPv4 address uses the first four bytes and an IPv6 address all sixteen; isV6
 * decides which, so code reading the bytes has to look at it first. IPPrefix::parse() leans on
 * IPAddress::parse() and then checks the length against the family found. The loopback, multicast
 * and link-local tests look through an IPv4-mapped IPv6 address to the IPv4 one inside, while
 * prefix matching keeps the two families apart.
 */
#include "packet/IPAddress.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace orvinta::packet {
namespace {

constexpr std::size_t kMaxAddressText = 64;

// The prefix length, or -1 when the text is not in the given form.
int lengthValue(std::string_view text, IPPrefix::Length form) {
    std::string_view digits = text;
    bool negative = false;
    // In this form "+24" is 24 and "-0" is 0, but "-8" is refused below.
    if (form == IPPrefix::Length::integer && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return -1;
    // "0" passes here, "024" does not.
    if (form == IPPrefix::Length::decimal && digits.size() > 1 && digits.front() == '0') return -1;
    int value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        // Past 128 no length is valid: stop counting before it can overflow.
        if (value <= 128) value = value * 10 + (c - '0');
    }
    if (negative) return value == 0 ? 0 : -1;
    // Can be too long, up to 128 * 10 + 9 = 1289, so the caller has to check the range.
    return value;
}

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
    // The system's parser reads C strings: text after a NUL would go unread.
    if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) return std::nullopt;
    IPAddress address;
    std::string plain(text);
    if (const auto percent = plain.find('%'); percent != std::string::npos) {
        address.zone = plain.substr(percent + 1);
        plain.resize(percent);
        if (address.zone.empty()) return std::nullopt;
    }
    if (address.zone.empty() && inet_pton(AF_INET, plain.c_str(), address.bytes.data()) == 1) return address;
    if (inet_pton(AF_INET6, plain.c_str(), address.bytes.data()) == 1) {
        address.isV6 = true;
        return address;
    }
    return std::nullopt;
}

IPAddress IPAddress::v4(std::span<const std::uint8_t, 4> raw) {
    IPAddress address;
    std::copy(raw.begin(), raw.end(), address.bytes.begin());
    return address;
}

IPAddress IPAddress::v6(std::span<const std::uint8_t, 16> raw) {
    IPAddress address;
    address.isV6 = true;
    std::copy(raw.begin(), raw.end(), address.bytes.begin());
    return address;
}

bool IPAddress::is4In6() const {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return isV6 && std::memcmp(bytes.data(), prefix, sizeof prefix) == 0;
}

std::string IPAddress::text() const {
    char buffer[64];
    if (!isV6) {
        std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return buffer;
    }
    std::string out;
    if (is4In6()) {
        std::snprintf(buffer, sizeof buffer, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        out = buffer;
    } else {
        std::uint16_t words[8];
        for (int i = 0; i < 8; ++i) words[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        // The longest run of two or more zero words (the first of equal runs) becomes "::".
        int bestStart = -1, bestLength = 1;
        for (int i = 0; i < 8;) {
            if (words[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && words[j] == 0) ++j;
            // Starting from a length of 1 leaves a lone zero word written as "0"; the strict
            // comparison keeps the first of equal runs.
            if (j - i > bestLength) {
                bestStart = i;
                bestLength = j - i;
            }
            i = j;
        }
        for (int i = 0; i < 8; ++i) {
            if (i == bestStart) {
                out += "::";
                // The loop's own ++i takes the last word of the run.
                i += bestLength - 1;
                continue;
            }
            // After "::" no further colon is due: 2001:db8:0:0:0:0:0:1 has its run at words 2 to 6
            // and comes out as 2001:db8::1.
            if (!out.empty() && out.back() != ':') out += ':';
            std::snprintf(buffer, sizeof buffer, "%x", words[i]);
            out += buffer;
        }
    }
    if (!zone.empty()) out += "%" + zone;
    return out;
}

bool IPAddress::isUnspecified() const {
    return std::all_of(bytes.begin(), bytes.begin() + (isV6 ? 16 : 4), [](std::uint8_t b) { return b == 0; });
}

bool IPAddress::isLoopback() const {
    if (!isV6) return bytes[0] == 127;
    if (is4In6()) return bytes[12] == 127;
    return std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) && bytes[15] == 1;
}

bool IPAddress::isMulticast() const {
    if (!isV6) return (bytes[0] & 0xf0) == 0xe0;
    if (is4In6()) return (bytes[12] & 0xf0) == 0xe0;
    return bytes[0] == 0xff;
}

bool IPAddress::isLinkLocalUnicast() const {
    if (!isV6) return bytes[0] == 169 && bytes[1] == 254;
    if (is4In6()) return bytes[12] == 169 && bytes[13] == 254;
    // fe80::/10: the second byte may run from 0x80 to 0xbf.
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view text, Length length) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
    auto address = IPAddress::parse(text.substr(0, slash));
    if (!address || !address->zone.empty()) return std::nullopt;
    const int bits = lengthValue(text.substr(slash + 1), length);
    if (bits < 0 || bits > address->bitLength()) return std::nullopt;
    return IPPrefix{std::move(*address), bits};
}

std::string IPPrefix::text() const { return address.text() + "/" + std::to_string(bits); }

IPPrefix IPPrefix::masked() const {
    IPPrefix out = *this;
    for (int i = 0; i < 16; ++i) {
        const int keep = std::clamp(bits - 8 * i, 0, 8);
        // For a /20 the bytes keep 8, 8, 4 and then 0 bits; 0xff00 >> 4 is 0x0ff0, whose low byte
        // is the mask 0xf0.
        out.address.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00u >> keep);
    }
    if (!out.address.isV6) std::fill(out.address.bytes.begin() + 4, out.address.bytes.end(), 0);
    return out;
}

// Compares the leading `bits` bits, masking both sides, so host bits set in the prefix make no
// difference and a /0 holds every address of its family. `bits` must not exceed the family's
// length, which parse() ensures, as the loop runs on it alone.
bool IPPrefix::contains(std::span<const std::uint8_t> raw, bool isV6) const {
    if (isV6 != address.isV6 || raw.size() < (isV6 ? 16u : 4u)) return false;
    int remaining = bits;
    for (std::size_t i = 0; remaining > 0; ++i, remaining -= 8) {
        const auto mask = static_cast<std::uint8_t>(0xff00u >> std::min(remaining, 8));
        if ((raw[i] & mask) != (address.bytes[i] & mask)) return false;
    }
    return true;
}

bool IPPrefix::contains(const IPAddress& other) const { return contains(other.raw(), other.isV6); }

}  // namespace orvinta::packet
