/*
 * Reads and writes endpoints as text, "address:type:port", and protocols as "type:port". The raw
 * forms are also the JSON forms, while description() hides the address when masking is on.
 * Endpoint parsing works from the right, because an IPv6 address contains colons itself. A string
 * that does not parse gives nullopt; the JSON decoders then differ, as a protocol falls back to a
 * default and an endpoint reports an error.
 */
#include "CorvaneCore/Endpoint.hpp"

#include <arpa/inet.h>

#include <vector>

#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneUtils/Numbers.hpp"
#include "OrvintaCoding/Unicode.hpp"

namespace corvane {

namespace text = orvinta::text;

namespace {

// Keeps empty parts, so "a::b" gives three and an empty text gives one. Callers can therefore
// count parts to check the shape.
std::vector<std::string_view> splitAtColons(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

// "$" also matches before one line terminator that ends the text.
std::string_view withoutFinalTerminator(std::string_view text) {
    // A carriage return and line feed count as one terminator, so both go together.
    if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
    std::size_t pos = 0;
    std::size_t last = 0;
    char32_t c = 0;
    // Decodes from the front because the last character may take several bytes; last ends up at
    // its first byte. Only one terminator is removed, so a text ending in two line feeds keeps one
    // and fails the later space test.
    while (pos < text.size()) {
        last = pos;
        c = text::decodeUTF8(text, pos);
    }
    if (!text.empty() && text::isLineBreak(c)) return text.substr(0, last);
    return text;
}

bool containsRegexSpace(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (text::isWhiteSpace(text::decodeUTF8(text, pos))) return true;
    }
    return false;
}

bool allRegexDigits(std::string_view text) {
    // The pattern asks for at least one digit, so an empty port is refused.
    if (text.empty()) return false;
    for (std::size_t pos = 0; pos < text.size();) {
        if (!text::isDecimalDigit(text::decodeUTF8(text, pos))) return false;
    }
    return true;
}

}  // namespace

std::string EndpointProtocol::rawValue() const {
    return std::string(corvane::rawValue(socketType)) + ":" + std::to_string(port);
}

std::optional<EndpointProtocol> EndpointProtocol::fromRawValue(std::string_view text) {
    const auto parts = splitAtColons(text);
    // Exactly one colon is allowed, so a full endpoint such as "host:UDP:1194" is refused here.
    if (parts.size() != 2) return std::nullopt;
    const auto type = corvane::fromRawValue<SocketType>(parts[0]);
    const auto port = parseInteger<std::uint16_t>(parts[1]);
    if (!type || !port) return std::nullopt;
    return EndpointProtocol(*type, *port);
}

void EndpointProtocol::encodeJSON(orvinta::JSONWriter& writer) const { writer.string(rawValue()); }

EndpointProtocol EndpointProtocol::decodeJSON(const orvinta::JSONReader& reader) {
    if (auto value = fromRawValue(reader.string())) return *value;
    // An unreadable protocol does not fail the decoding of the object around it; UDP on port 1198
    // takes its place.
    return EndpointProtocol(SocketType::udp, 1198);
}

std::string Endpoint::rawValue() const { return address + ":" + proto.rawValue(); }

// Equivalent to matching "^([^\s]+):(UDP[46]?|TCP[46]?):(\d+)$": the address is
// everything before the last two colon-separated parts.
std::optional<Endpoint> Endpoint::fromRawValue(std::string_view text) {
    const std::string_view body = withoutFinalTerminator(text);
    if (containsRegexSpace(body)) return std::nullopt;
    const std::size_t portColon = body.rfind(':');
    // Refusing position 0 also keeps portColon - 1 below from wrapping around.
    if (portColon == std::string_view::npos || portColon == 0) return std::nullopt;
    const std::string_view digits = body.substr(portColon + 1);
    if (!allRegexDigits(digits)) return std::nullopt;
    // For "2001:db8::1:UDP:1194" this finds the colon before "UDP", which leaves "2001:db8::1" as
    // the address. Position 0 would mean an empty address and is refused.
    const std::size_t typeColon = body.rfind(':', portColon - 1);
    if (typeColon == std::string_view::npos || typeColon == 0) return std::nullopt;
    const auto type = corvane::fromRawValue<SocketType>(body.substr(typeColon + 1, portColon - typeColon - 1));
    if (!type) return std::nullopt;
    const auto port = parseInteger<std::uint16_t>(digits);
    if (!port) return std::nullopt;
    return Endpoint(std::string(body.substr(0, typeColon)), EndpointProtocol(*type, *port));
}

std::string Endpoint::description() const { return masked(address) + ":" + proto.rawValue(); }

bool Endpoint::isIPv4() const {
    in_addr out{};
    return inet_pton(AF_INET, address.c_str(), &out) == 1;
}

bool Endpoint::isIPv6() const {
    in6_addr out{};
    return inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

// length counts random bytes, which are written as hex in front of the host name as an extra
// label. Literal addresses come back unchanged, since a prefix would make them invalid.
Endpoint Endpoint::withRandomPrefixLength(int length) const {
    if (isIPv4() || isIPv6()) return *this;
    const Data prefix = SecureRandom::data(length);
    return Endpoint(toHex(prefix) + "." + address, proto);
}

void Endpoint::encodeJSON(orvinta::JSONWriter& writer) const { writer.string(rawValue()); }

Endpoint Endpoint::decodeJSON(const orvinta::JSONReader& reader) {
    const std::string text = reader.string();
    if (auto value = fromRawValue(text)) return *value;
    // No return follows, so this relies on fail() not coming back.
    reader.fail(orvinta::DecodingError::Kind::dataCorrupted, "Unparsable endpoint");
}

}  // namespace corvane
