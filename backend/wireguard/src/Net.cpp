/*
 * Converts UDP endpoints between socket addresses, text and a compact byte form. fromSockaddr and
 * parse both fill the same sockaddr storage, and its family field then decides how the other
 * methods read it. Ports stay in network byte order inside the storage and are swapped only on the
 * way in from text and out through port().
 */
#include "wireguard/Net.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "packet/IPAddress.hpp"

namespace orvinta::backend::wireguard {
namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Leading zeros are refused, so "080" fails while "0" passes. Five digits at most also means
    // the number cannot overflow before the range check.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so the end pointer has to be
    // compared to refuse input such as "80a".
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Endpoint> Endpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
    Endpoint e;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&e.storage_, address, sizeof(sockaddr_in));
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&e.storage_, address, sizeof(sockaddr_in6));
        // The flow label belongs to the received packet, not to the peer's address, so it is not
        // kept.
        reinterpret_cast<sockaddr_in6*>(&e.storage_)->sin6_flowinfo = 0;
    } else {
        return std::nullopt;
    }
    return e;
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    std::string_view host;
    std::string_view portText;
    const bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        // For "[::1]:51820" the bracket closes at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        // The last colon is the separator. Text like "::1:80" therefore splits into "::1" and
        // "80", and is refused below because the IPv6 host has no brackets.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    // IPv6 only in brackets, without a zone.
    const auto address = packet::IPAddress::parse(host);
    const auto port = parsePort(portText);
    // The bracket comparison works both ways: it also refuses an IPv4 host in brackets.
    if (!address || !port || address->isV6 != bracketed || !address->zone.empty()) return std::nullopt;
    Endpoint e;
    if (address->isV6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.storage_);
        std::memcpy(&v6->sin6_addr, address->bytes.data(), 16);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(*port);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&e.storage_);
        std::memcpy(&v4->sin_addr, address->bytes.data(), 4);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(*port);
    }
    return e;
}

// Gives the length that matches the stored family, or 0 if the family is neither IPv4 nor IPv6.
socklen_t Endpoint::sockaddrLength() const {
    if (storage_.ss_family == AF_INET) return sizeof(sockaddr_in);
    if (storage_.ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

std::uint16_t Endpoint::port() const {
    if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    if (storage_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return 0;
}

// IPv6 addresses get brackets, so the result has the form that parse accepts. Any other family
// gives an empty string.
std::string Endpoint::toString() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (storage_.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buffer, sizeof buffer);
        return std::string(buffer) + ":" + std::to_string(port());
    }
    if (storage_.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buffer, sizeof buffer);
        return "[" + std::string(buffer) + "]:" + std::to_string(port());
    }
    return {};
}

std::string Endpoint::addressBytes() const {
    std::string out;
    if (storage_.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
        out.assign(reinterpret_cast<const char*>(&v4->sin_addr), 4);
        out.append(reinterpret_cast<const char*>(&v4->sin_port), 2);
    } else if (storage_.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
        out.assign(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
        out.append(reinterpret_cast<const char*>(&v6->sin6_port), 2);
    }
    return out;
}

// Compares family, address and port only; other sockaddr fields such as the flow label do not
// count.
bool Endpoint::operator==(const Endpoint& other) const {
    if (storage_.ss_family != other.storage_.ss_family) return false;
    return addressBytes() == other.addressBytes();
}

}  // namespace orvinta::backend::wireguard
