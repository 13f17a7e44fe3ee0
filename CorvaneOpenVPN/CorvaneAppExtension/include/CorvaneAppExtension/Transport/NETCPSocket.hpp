#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CorvaneAppExtension/Transport/NEObservedSocket.hpp"
#include "platform/netext/NWTCPConnection.hpp"

namespace corvane {

// A provider-made TCP connection: active once connected, ended by the remote
// side when disconnected; shutting down closes the sending side first.
struct NETCPSocketKind {
    using Connection = orvinta::platform::NWTCPConnection;
    using State = orvinta::platform::NWTCPConnectionState;
    static constexpr State active = State::connected;
    static constexpr State endedByRemote = State::disconnected;
    static constexpr State cancelled = State::cancelled;

    static std::optional<orvinta::platform::NWHostEndpoint> remote(const Connection& connection) {
        return connection.remoteAddress();
    }
    static void close(Connection& connection) {
        connection.writeClose();
        connection.cancel();
    }
    static std::shared_ptr<Connection> upgrade(const std::shared_ptr<Connection>& connection) {
        return Connection::initWithUpgradeForConnection(connection);
    }
    static std::string stateName(State state);
};

extern template class NEObservedSocket<NETCPSocketKind>;
using NETCPSocket = NEObservedSocket<NETCPSocketKind>;

}  // namespace corvane
