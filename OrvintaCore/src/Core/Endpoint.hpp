#pragma once

// Parsed parts of an endpoint URL, shared by the environment and deployment rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta::endpoint {

struct Parts {
    std::string scheme;           // as written
    std::optional<std::string> host;  // as written (IPv6 with brackets); none without authority
    bool hasPort = false;
    std::optional<std::uint16_t> port;  // none when absent, empty or out of range
    std::string path;             // as written
    bool hasUserInfo = false;
    bool hasQuery = false;
    bool hasFragment = false;
};

// Nothing for text that is not a URI reference.
std::optional<Parts> parse(std::string_view url);

bool isLoopbackHost(const std::optional<std::string>& host);

}  // namespace orvinta::endpoint
