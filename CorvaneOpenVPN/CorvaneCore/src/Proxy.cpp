/*
 * Converts a proxy to and from "address:port", which is also its JSON form. Text that does not
 * parse gives nullopt, which decodeJSON() turns into a decoding error.
 */
#include "CorvaneCore/Proxy.hpp"

#include "CorvaneUtils/Numbers.hpp"

namespace corvane {

std::string Proxy::rawValue() const { return address + ":" + std::to_string(port); }

std::optional<Proxy> Proxy::fromRawValue(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    const auto port = parseInteger<std::uint16_t>(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return Proxy(std::string(text.substr(0, colon)), *port);
}

void Proxy::encodeJSON(orvinta::JSONWriter& writer) const { writer.string(rawValue()); }

Proxy Proxy::decodeJSON(const orvinta::JSONReader& reader) {
    const std::string text = reader.string();
    if (auto value = fromRawValue(text)) return *value;
    reader.fail(orvinta::DecodingError::Kind::dataCorrupted, "Unparsable proxy");
}

}  // namespace corvane
