#pragma once

// Private helpers of the API client.

#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/Date.hpp"

namespace orvinta::apiclient {

Bytes toBytes(std::string_view text);
std::string toText(const Bytes& bytes);
bool isUTF8(const Bytes& bytes);

// Each byte of the SHA-256 digest as two lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
// A random (version 4) UUID in canonical upper-case text.
std::string randomUUID();

// An IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" (English names, zone GMT or UTC).
std::optional<Date> parseHTTPDate(std::string_view text);

// The parts of an absolute URL that the client looks at; none when the text
// is not an absolute URL.
struct URLParts {
    std::string scheme;
    bool hasHost = false;
    std::string host;  // as written; an IP literal without its brackets
    bool hasUserInfo = false;
    bool hasQuery = false;
    bool hasFragment = false;
};
std::optional<URLParts> parseAbsoluteURL(std::string_view text);

// Removes every "/" at the beginning and the end.
std::string trimSlashes(std::string_view text);

}  // namespace orvinta::apiclient
