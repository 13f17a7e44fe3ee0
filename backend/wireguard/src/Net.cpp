#include "wireguard/Net.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace orvinta::backend::wireguard {
namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
        reinterpret_cast<sockaddr_in6*>(&e.storage_)->sin6_flowinfo = 0;
    } else {
        return std::nullopt;
    }
    return e;
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    Endpoint e;
    std::string host;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.storage_);
        if (host.find('%') != std::string::npos || inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1)
            return std::nullopt;
        const auto port = parsePort(portText);
        if (!port) return std::nullopt;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(*port);
        return e;
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&e.storage_);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    const auto port = parsePort(text.substr(colon + 1));
    if (!port) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
    return e;
}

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

bool Endpoint::operator==(const Endpoint& other) const {
    if (storage_.ss_family != other.storage_.ss_family) return false;
    return addressBytes() == other.addressBytes();
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, slash));
    const auto lengthText = text.substr(slash + 1);
    Prefix p;
    if (inet_pton(AF_INET, host.c_str(), p.address.data()) == 1) {
        p.v6 = false;
    } else if (host.find('%') == std::string::npos && inet_pton(AF_INET6, host.c_str(), p.address.data()) == 1) {
        p.v6 = true;
    } else {
        return std::nullopt;
    }
    unsigned length = 0;
    if (lengthText.empty() || lengthText.size() > 3 || (lengthText.size() > 1 && lengthText[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (ec != std::errc{} || end != lengthText.data() + lengthText.size() || length > (p.v6 ? 128u : 32u))
        return std::nullopt;
    p.length = static_cast<std::uint8_t>(length);
    const unsigned bytes = p.v6 ? 16 : 4;
    for (unsigned i = 0; i < bytes; ++i) {
        const int keep = static_cast<int>(length) - static_cast<int>(8 * i);
        if (keep <= 0)
            p.address[i] = 0;
        else if (keep < 8)
            p.address[i] &= static_cast<std::uint8_t>(0xff << (8 - keep));
    }
    return p;
}

std::string Prefix::toString() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(length);
}

bool Prefix::contains(bool isV6, std::span<const std::uint8_t> addr) const {
    if (isV6 != v6 || addr.size() != (v6 ? 16u : 4u)) return false;
    unsigned bits = length;
    for (unsigned i = 0; bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
        if ((addr[i] & mask) != address[i]) return false;
        bits -= take;
    }
    return true;
}

}  // namespace orvinta::backend::wireguard
