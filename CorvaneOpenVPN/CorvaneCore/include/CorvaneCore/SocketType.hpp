/*
 * Transport choices are plain enums here, and a table beside each one pairs its values with their
 * texts. The using declarations make orvinta's raw-value functions callable under this namespace's
 * name as well. The compiler does not check a table against its enum, so a new enumerator needs
 * its own pair.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "OrvintaCoding/JSON.hpp"

namespace corvane {

using orvinta::fromRawValue;
using orvinta::rawValue;

// The transport of an endpoint; IPv4-only and IPv6-only forms beside the plain ones.
enum class SocketType { udp, tcp, udp4, tcp4, udp6, tcp6 };

// The transport of the tunnel's DNS servers.
enum class DNSProtocol { plain, https, tls };
inline constexpr DNSProtocol dnsProtocolFallback = DNSProtocol::plain;

}  // namespace corvane

// Stands outside namespace corvane because a specialisation must be declared in a namespace that
// encloses the orvinta template.
template <>
struct orvinta::JSONEnumCases<corvane::SocketType> {
    static constexpr std::string_view name = "SocketType";
    static constexpr std::array cases{
        std::pair{corvane::SocketType::udp, std::string_view("UDP")},
        std::pair{corvane::SocketType::tcp, std::string_view("TCP")},
        std::pair{corvane::SocketType::udp4, std::string_view("UDP4")},
        std::pair{corvane::SocketType::tcp4, std::string_view("TCP4")},
        std::pair{corvane::SocketType::udp6, std::string_view("UDP6")},
        std::pair{corvane::SocketType::tcp6, std::string_view("TCP6")},
    };
};

template <>
struct orvinta::JSONEnumCases<corvane::DNSProtocol> {
    static constexpr std::string_view name = "DNSProtocol";
    // The array's size is deduced, so adding a pair is enough.
    static constexpr std::array cases{
        std::pair{corvane::DNSProtocol::plain, std::string_view("plain")},
        std::pair{corvane::DNSProtocol::https, std::string_view("https")},
        std::pair{corvane::DNSProtocol::tls, std::string_view("tls")},
    };
};
