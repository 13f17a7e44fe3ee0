/*
 * Supplies the traits that let NEObservedSocket drive a UDP session, mapping the template's
 * generic steps onto the session's own states and calls. The template reads the constants to
 * interpret state changes and calls the static functions, so nothing here holds state.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CorvaneAppExtension/Transport/NEObservedSocket.hpp"
#include "platform/netext/NWUDPSession.hpp"

namespace corvane {

// A provider-made UDP session: active once ready, ended by the remote side
// when failed.
struct NEUDPSocketKind {
    using Connection = orvinta::platform::NWUDPSession;
    using State = orvinta::platform::NWUDPSessionState;
    static constexpr State active = State::ready;
    static constexpr State endedByRemote = State::failed;
    static constexpr State cancelled = State::cancelled;

    static std::optional<orvinta::platform::NWHostEndpoint> remote(const Connection& session) {
        return session.resolvedEndpoint();
    }
    // Cancelling is the only step, as no sending side is closed first.
    static void close(Connection& session) { session.cancel(); }
    static std::shared_ptr<Connection> upgrade(const std::shared_ptr<Connection>& session) {
        return Connection::initWithUpgradeForSession(session);
    }
    static std::string stateName(State state);
};

// Includers do not instantiate the template implicitly; they link against one explicit
// instantiation.
extern template class NEObservedSocket<NEUDPSocketKind>;
using NEUDPSocket = NEObservedSocket<NEUDPSocketKind>;

}  // namespace corvane
