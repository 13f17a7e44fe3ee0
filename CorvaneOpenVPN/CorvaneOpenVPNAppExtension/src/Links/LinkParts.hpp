#pragma once

// What the TCP and the UDP link share: how a platform error reaches a
// completion, and how the remote end is told.

#include <exception>
#include <optional>
#include <string>

#include "platform/PlatformError.hpp"
#include "platform/netext/NWEndpoint.hpp"

namespace corvane::links {

inline std::exception_ptr asException(const std::optional<orvinta::platform::PlatformError>& error) {
    return error ? std::make_exception_ptr(*error) : nullptr;
}

// The remote host, when the connection has one.
inline std::optional<std::string> remoteHost(const std::optional<orvinta::platform::NWHostEndpoint>& remote) {
    if (!remote) return std::nullopt;
    return remote->hostname;
}

// "<protocol>:<port>" of the remote end, when the connection has one.
inline std::optional<std::string> remoteProtocol(const char* protocol,
                                                 const std::optional<orvinta::platform::NWHostEndpoint>& remote) {
    if (!remote) return std::nullopt;
    return std::string(protocol) + ":" + remote->port;
}

}  // namespace corvane::links
