/*
 * Validates configuration text: bounded JSON objects, keys, identifiers, decimals, DNS servers and
 * Hush parameter sets. DecodeStrictBounded limits the size, finds where the outer object closes,
 * passes the parsed document to the caller's callback and only then looks at what follows it. The
 * decimal checks and the Hush check share parseCanonical, so a number has one accepted spelling in
 * each of them. Failures come back as message text or false, and an empty optional means success.
 * Nothing is kept between calls.
 */
#include "backend/vpnmodel/Checks.hpp"

#include <OrvintaCoding/Base64.hpp>
#include <OrvintaCoding/JSON.hpp>
#include <OrvintaCoding/TextRules.hpp>
#include <OrvintaCoding/Unicode.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>

#include "backend/IPAddress.hpp"

namespace orvinta::backend::vpnmodel {
namespace {

// Upper bound of 4194304 bytes on the limit a caller may pass, so a caller cannot switch the size
// check off with a huge value.
constexpr std::size_t maximumLimit = 4 * 1024 * 1024;

// The four white space characters that JSON allows. The same test is used before and after the
// object, so other control characters count as data.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON object that starts at `start`, or npos when it never
// closes (the parser then reports the malformed text itself).
std::size_t objectEnd(std::string_view data, std::size_t start) {
    // Braces and brackets share one counter, so a mismatched pair such as {] also ends the scan;
    // the parser is left to reject it. In {"a":"}"} x the brace at index 6 is inside a string and
    // is passed over, the one at index 8 brings depth to 0, and 9 is returned.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = start; i < data.size(); ++i) {
        const char c = data[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

// from_chars refuses empty text, a plus sign, leading space and overflow, and the end check
// refuses trailing characters. Printing the value again catches what is left: "007" parses to 7,
// prints as "7" and is refused, as is "-0" for signed types.
template <class T>
std::optional<T> parseCanonical(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (std::to_string(value) != text) return std::nullopt;
    return value;
}

// The accepted keys, in the order in which ValidateHushParameters writes its canonical text.
// Changing the order changes that output.
constexpr std::array<std::string_view, 11> hushKeys{"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4"};

}  // namespace

// Returns nullopt on success, otherwise the reason. The callback reports its own refusals by
// throwing DecodingError; other exceptions pass through to the caller.
std::optional<std::string> DecodeStrictBounded(std::string_view data, const std::function<void(const JSONReader&)>& decode,
                                               std::size_t limit) {
    if (limit < 1 || limit > maximumLimit || data.size() > limit) return "expected bounded JSON object";
    const auto first = std::find_if_not(data.begin(), data.end(), isSpace);
    if (first == data.end() || *first != '{') return "expected bounded JSON object";
    const auto start = static_cast<std::size_t>(first - data.begin());
    const auto end = objectEnd(data, start);
    try {
        const auto document = JSONDocument::parse(data.substr(start, end == std::string_view::npos ? data.size() : end - start));
        decode(document.reader());
    } catch (const DecodingError& error) {
        return std::string(error.what());
    }
    const auto rest = data.substr(end);
    // Runs after decode, so the callback may already have stored values when this fails; callers
    // must drop them on an error. For {} {} the object ends at 2 and the second brace is found in
    // the rest.
    if (!std::all_of(rest.begin(), rest.end(), isSpace)) return "multiple JSON values";
    return std::nullopt;
}

bool ValidatePublicKey(std::string_view key) {
    const auto bytes = base64::decode(key);
    // Encoding the bytes again must give the same text, which leaves a single accepted spelling
    // for each 32-byte key.
    if (!bytes || bytes->size() != 32 || base64::encode(*bytes) != key) return false;
    return std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
}

bool UUID(std::string_view value) { return orvinta::text::isUUID(value); }

bool PositiveDecimal(std::string_view decimal) {
    // Signed parsing lets "-5" through to the comparison, which then refuses it together with "0".
    // The largest accepted value is 9223372036854775807.
    const auto value = parseCanonical<std::int64_t>(decimal);
    return value && *value > 0;
}

bool CanonicalUint32(std::string_view decimal) { return parseCanonical<std::uint32_t>(decimal).has_value(); }

std::optional<std::string> ValidateDNSRoutes(const std::vector<std::string>& servers, const std::vector<std::string>& routes) {
    if (servers.empty() || servers.size() > 4) return "invalid DNS count";
    std::vector<IPPrefix> prefixes;
    for (const auto& route : routes) {
        // A route that does not parse is skipped here, not reported; it just cannot cover a
        // server. With no usable route the first well-formed server fails as outside the routes.
        if (auto prefix = IPPrefix::parse(route)) prefixes.push_back(*prefix);
    }
    std::vector<IPAddress> seen;
    for (const auto& server : servers) {
        const auto address = IPAddress::parse(server);
        // Comparing with the printed address refuses alternative spellings of the same address.
        // The search in seen refuses a server listed twice.
        if (!address || address->text() != server || !address->zone.empty() || address->is4In6() ||
            address->isUnspecified() || address->isLoopback() || address->isMulticast() ||
            address->isLinkLocalUnicast() || std::find(seen.begin(), seen.end(), *address) != seen.end()) {
            return "invalid DNS address";
        }
        seen.push_back(*address);
        if (std::none_of(prefixes.begin(), prefixes.end(), [&](const IPPrefix& p) { return p.contains(*address); })) {
            return "DNS address is outside tunnel routes";
        }
    }
    return std::nullopt;
}

HushCheck ValidateHushParameters(std::string_view parameters, std::string_view digest) {
    if (parameters.empty() || parameters.size() > 65536 || !orvinta::text::isValidUTF8(parameters) || parameters.find('\r') != std::string_view::npos ||
        parameters.find('\0') != std::string_view::npos) {
        return {{}, "invalid parameter text"};
    }
    // The digest covers the text exactly as received, including line order and a final newline, so
    // it must be compared before anything is normalised.
    if (orvinta::text::sha256Hex(parameters) != digest) return {{}, "parameter digest mismatch"};

    std::string_view body = parameters;
    // Only one final newline is dropped. A second one leaves an empty twelfth line and fails the
    // count below.
    if (body.ends_with('\n')) body.remove_suffix(1);
    std::vector<std::string_view> lines;
    for (std::size_t from = 0;;) {
        const auto newline = body.find('\n', from);
        lines.push_back(body.substr(from, newline == std::string_view::npos ? std::string_view::npos : newline - from));
        if (newline == std::string_view::npos) break;
        from = newline + 1;
    }
    // Eleven lines, each with a known key and no repeats, mean that every key is present. The
    // lookups with at() further down depend on this.
    if (lines.size() != hushKeys.size()) return {{}, "parameter set must contain all 11 keys"};

    std::map<std::string_view, std::uint32_t> values;
    for (const auto line : lines) {
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || line.find('=', equals + 1) != std::string_view::npos) {
            return {{}, "invalid parameter assignment"};
        }
        const auto key = line.substr(0, equals);
        if (std::find(hushKeys.begin(), hushKeys.end(), key) == hushKeys.end()) return {{}, "unknown parameter"};
        if (values.contains(key)) return {{}, "duplicate parameter"};
        const auto value = parseCanonical<std::uint32_t>(line.substr(equals + 1));
        if (!value) return {{}, "parameters must be canonical uint32 decimals"};
        values.emplace(key, *value);
    }

    const auto v = [&](std::string_view key) { return values.at(key); };
    // Together these keep both jmin and jmax within 1 to 1280, since jmin is not above jmax.
    if (v("jc") < 1 || v("jc") > 12 || v("jmin") < 1 || v("jmax") > 1280 || v("jmin") > v("jmax")) {
        return {{}, "invalid junk parameters"};
    }
    for (const auto key : {"s1", "s2", "s3", "s4"}) {
        if (v(key) > 128) return {{}, "invalid padding size"};
    }
    // Both values are at most 128 by now, so the sums cannot wrap. For example s1=0 and s2=56 both
    // give 148 and are refused; s1=20 and s2=30 give 168 and 122 and pass.
    if (v("s1") + 148 == v("s2") + 92) return {{}, "handshake message sizes collide"};
    std::vector<std::uint32_t> headers;
    for (const auto key : {"h1", "h2", "h3", "h4"}) {
        if (v(key) < 5 || std::find(headers.begin(), headers.end(), v(key)) != headers.end()) {
            return {{}, "invalid or repeated message header"};
        }
        headers.push_back(v(key));
    }

    std::string canonical;
    // Built from the parsed numbers in hushKeys order, so the input order and a missing final
    // newline leave no trace in the result.
    for (const auto key : hushKeys) canonical += std::string(key) + "=" + std::to_string(v(key)) + "\n";
    return {std::move(canonical), std::nullopt};
}

}  // namespace orvinta::backend::vpnmodel
