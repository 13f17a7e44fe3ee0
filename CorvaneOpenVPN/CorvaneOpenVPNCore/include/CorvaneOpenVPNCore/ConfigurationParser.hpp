#pragma once

// The parser of OpenVPN option text: profile text read as a client, and the
// option lists that a server pushes. Each line is tried against a fixed table
// of anchored directive matchers (written by hand: no regular-expression engine
// runs over outside text); lines that match nothing are ignored. Inline blocks
// (<ca>...</ca> and so on) are collected, and after the last line the recorded
// values are checked and assembled into a Configuration.
//
// Reentrant: every parse keeps its state to itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneCore/URL.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"

namespace corvane::OpenVPN {

namespace ConfigurationParser {

// The flags of "redirect-gateway".
enum class RedirectGateway { def1, noIPv4, ipv6, local, autolocal, blockLocal, bypassDHCP, bypassDNS };

struct Result {
    // The profile's location as the caller gave it.
    std::optional<URL> url;
    Configuration configuration;
    // The handled lines, when asked for.
    std::optional<std::vector<std::string>> strippedLines;
    // A problem that did not stop the parse ("comp-lzo" without LZO support).
    std::optional<ConfigurationError> warning;
};

// Reads the file (UTF-8, or UTF-16 with a byte-order mark) and parses it as a
// client. Throws std::system_error when it cannot be read, std::runtime_error
// when its text encoding cannot be determined, else as parsedFromContents.
Result parsedFromURL(const std::filesystem::path& path, const std::optional<std::string>& passphrase,
                     bool returnsStripped);
// Splits profile text into lines (splitLines) and parses them as a client.
Result parsedFromContents(std::string_view contents, const std::optional<std::string>& passphrase,
                          const std::optional<URL>& originalURL, bool returnsStripped);
// Parses the lines as given. Throws ConfigurationError.
Result parsedFromLines(const std::vector<std::string>& lines, bool isClient,
                       const std::optional<std::string>& passphrase, const std::optional<URL>& originalURL,
                       bool returnsStripped);

// Profile text as lines: split at every line terminator, trimmed, every
// white-space character made one space, empty lines dropped.
std::vector<std::string> splitLines(std::string_view contents);

// Text safe to log: every "auth-token" option (at the start of the text, of
// a line or after a comma) keeps only its directive word, whatever its value.
std::string maskingAuthTokens(std::string_view text);

}  // namespace ConfigurationParser

std::optional<ConfigurationParser::RedirectGateway> redirectGatewayFromRawValue(std::string_view text);

}  // namespace corvane::OpenVPN
