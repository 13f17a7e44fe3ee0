#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Tunnel/RawTextHash.hpp"

namespace orvinta {

// Where the one VPN connection stands. The raw text is the form in which a
// state leaves the core.
enum class ConnectionState {
    disconnected,
    checking,
    authorizing,
    provisioning,
    connecting,
    connected,
    disconnecting,
    reconnecting,
    expired,
    failed,
};

template <>
struct JSONEnumCases<ConnectionState> {
    static constexpr std::string_view name = "ConnectionState";
    static constexpr std::array cases{
        std::pair{ConnectionState::disconnected, std::string_view("disconnected")},
        std::pair{ConnectionState::checking, std::string_view("checking")},
        std::pair{ConnectionState::authorizing, std::string_view("authorizing")},
        std::pair{ConnectionState::provisioning, std::string_view("provisioning")},
        std::pair{ConnectionState::connecting, std::string_view("connecting")},
        std::pair{ConnectionState::connected, std::string_view("connected")},
        std::pair{ConnectionState::disconnecting, std::string_view("disconnecting")},
        std::pair{ConnectionState::reconnecting, std::string_view("reconnecting")},
        std::pair{ConnectionState::expired, std::string_view("expired")},
        std::pair{ConnectionState::failed, std::string_view("failed")},
    };
};

namespace connectionstates {

// The state of an exact raw text, or nothing.
constexpr std::optional<ConnectionState> fromRawValue(std::string_view raw) {
    return orvinta::fromRawValue<ConnectionState>(raw);
}

// The source text of the state's title.
std::string_view titleSource(ConnectionState state);

// The title in the language chosen now; looked up on every call.
std::string title(ConnectionState state);

}  // namespace connectionstates
}  // namespace orvinta

template <>
struct std::hash<orvinta::ConnectionState> : orvinta::RawTextHash<orvinta::ConnectionState> {};
