/*
 * Splits a URL into the parts that the endpoint rules need and recognises loopback hosts. Parts
 * are copied out as strings, so the result does not depend on the caller's text staying alive.
 */
#include "Endpoint.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <charconv>

#include "OrvintaCoding/Unicode.hpp"

namespace orvinta::endpoint {

std::optional<Parts> parse(std::string_view url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return std::nullopt;
    const auto& view = *parsed;
    Parts parts;
    parts.scheme = std::string(view.scheme());
    if (view.has_authority()) parts.host = std::string(view.encoded_host());
    parts.hasPort = view.has_port();
    if (parts.hasPort) {
        const std::string_view text = view.port();
        unsigned value = 0;
        // The whole port text must be a number up to 65535. For "70000" the port stays empty while
        // hasPort is true, which lets callers tell a bad port from an absent one.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size() && value <= 65535) {
            parts.port = static_cast<std::uint16_t>(value);
        }
    }
    parts.path = std::string(view.encoded_path());
    parts.hasUserInfo = view.has_userinfo();
    parts.hasQuery = view.has_query();
    parts.hasFragment = view.has_fragment();
    return parts;
}

bool isLoopbackHost(const std::optional<std::string>& host) {
    static constexpr std::array<std::string_view, 4> loopback{"localhost", "127.0.0.1", "::1", "[::1]"};
    if (!host) return false;
    const std::string lower = text::asciiLowercased(*host);
    for (auto candidate : loopback) {
        if (lower == candidate) return true;
    }
    return false;
}

}  // namespace orvinta::endpoint
