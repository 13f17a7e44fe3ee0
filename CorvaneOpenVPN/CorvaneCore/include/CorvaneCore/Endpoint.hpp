#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneCore/SocketType.hpp"
#include "OrvintaCoding/JSON.hpp"

namespace corvane {

// A transport and a port; text form "UDP:1194".
struct EndpointProtocol {
    SocketType socketType = SocketType::udp;
    std::uint16_t port = 0;

    EndpointProtocol() = default;
    EndpointProtocol(SocketType socketType, std::uint16_t port) : socketType(socketType), port(port) {}

    std::string rawValue() const;
    // Exactly two parts at ":": a socket-type text and a decimal port (0 to 65535).
    static std::optional<EndpointProtocol> fromRawValue(std::string_view text);
    std::string description() const { return rawValue(); }

    bool operator==(const EndpointProtocol&) const = default;

    // A JSON string; a string that does not parse reads as UDP:1198.
    void encodeJSON(orvinta::JSONWriter& writer) const;
    static EndpointProtocol decodeJSON(const orvinta::JSONReader& reader);
};

// A server: a host name or a literal address with its protocol; text form
// "server:UDP:1194" or "2001:db8::1:TCP6:443".
struct Endpoint {
    std::string address;
    EndpointProtocol proto;

    Endpoint() = default;
    Endpoint(std::string address, EndpointProtocol proto) : address(std::move(address)), proto(proto) {}

    std::string rawValue() const;
    static std::optional<Endpoint> fromRawValue(std::string_view text);
    // The address is "<masked>" while private data is masked.
    std::string description() const;

    bool isIPv4() const;
    bool isIPv6() const;
    bool isHostname() const { return !isIPv4() && !isIPv6(); }

    // The same endpoint for a literal address; for a host name, `length` random
    // bytes as hexadecimal, a "." and the name. Throws the random generator's error.
    Endpoint withRandomPrefixLength(int length) const;

    bool operator==(const Endpoint&) const = default;

    // A JSON string; a text that does not parse fails the decode.
    void encodeJSON(orvinta::JSONWriter& writer) const;
    static Endpoint decodeJSON(const orvinta::JSONReader& reader);
};

}  // namespace corvane

template <>
struct std::hash<corvane::EndpointProtocol> {
    std::size_t operator()(const corvane::EndpointProtocol& value) const noexcept {
        return std::hash<std::string>()(value.rawValue());
    }
};
template <>
struct std::hash<corvane::Endpoint> {
    std::size_t operator()(const corvane::Endpoint& value) const noexcept {
        return std::hash<std::string>()(value.rawValue());
    }
};
