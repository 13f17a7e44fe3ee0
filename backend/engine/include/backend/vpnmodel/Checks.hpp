#pragma once

// The engine's shared checks on configuration input: strict bounded decoding
// of every JSON document that crosses the C interface, and the validators for
// keys, identifiers, numbers, DNS servers and the Hushveil parameter set.
// Pure functions; a failure is a fixed text that the caller wraps in its own
// engine error.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinta {
class JSONReader;
}

namespace orvinta::backend::vpnmodel {

// Decodes one JSON object of at most `limit` bytes (1 .. 4 MiB) through
// `decode`, which reads the record and refuses undeclared keys at every depth
// (see StrictObject). Nothing but white space may follow the object. Returns
// the failure text, or nothing on success.
std::optional<std::string> DecodeStrictBounded(std::string_view data, const std::function<void(const JSONReader&)>& decode,
                                               std::size_t limit);

// A 32-byte key, not all zero, in canonical padded standard Base64.
bool ValidatePublicKey(std::string_view text);
// 8-4-4-4-12 hexadecimal digits in either case.
bool UUID(std::string_view text);
// A canonical decimal of a signed 64-bit value above 0.
bool PositiveDecimal(std::string_view text);
// A canonical decimal of an unsigned 32-bit value.
bool CanonicalUint32(std::string_view text);

// 1 to 4 canonical, distinct, routable unicast DNS servers, each inside one of
// the route prefixes. Returns the failure text.
std::optional<std::string> ValidateDNSRoutes(const std::vector<std::string>& servers, const std::vector<std::string>& routes);

// Checks the eleven-line Hushveil parameter text against its lower-case
// hexadecimal SHA-256 digest and the parameter rules. Gives the canonical text
// (keys in table order) or the failure text.
struct HushCheck {
    std::string canonical;
    std::optional<std::string> error;
};
HushCheck ValidateHushParameters(std::string_view text, std::string_view digest);

}  // namespace orvinta::backend::vpnmodel
