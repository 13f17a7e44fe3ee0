#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCoding/JSON.hpp"

namespace corvane {

// An HTTP or HTTPS proxy pushed by the server; text form "proxyhost:8080".
struct Proxy {
    std::string address;
    std::uint16_t port = 0;

    Proxy() = default;
    Proxy(std::string address, std::uint16_t port) : address(std::move(address)), port(port) {}

    std::string rawValue() const;
    // Exactly two parts at ":" (the address may be empty); a literal IPv6 address never parses.
    static std::optional<Proxy> fromRawValue(std::string_view text);
    std::string description() const { return rawValue(); }

    bool operator==(const Proxy&) const = default;

    void encodeJSON(orvinta::JSONWriter& writer) const;
    static Proxy decodeJSON(const orvinta::JSONReader& reader);
};

}  // namespace corvane
