#pragma once

#include <boost/asio/awaitable.hpp>

#include "OrvintaCore/Tunnel/TunnelBootstrap.hpp"
#include "OrvintaCore/Tunnel/TunnelStats.hpp"

namespace orvinta {

// How the connection controller drives the system tunnel. Implemented by the
// application (one driver for the packet-tunnel process, one for the system's
// IKEv2 client); the controller holds one for its whole life and calls it only
// from its main executor, one operation at a time. No operation may call back
// into the controller.
class TunnelDriver {
public:
    virtual ~TunnelDriver() = default;

    // Starts the system tunnel for the bootstrap; returns once it runs. Fails
    // with an error (as a rule an APIProblem) that the attempt reports.
    virtual boost::asio::awaitable<void> start(TunnelBootstrap bootstrap) = 0;
    // Stops this application's tunnel. Never fails: true once no tunnel of the
    // application runs (also when none ran), false while the system is still
    // stopping it.
    virtual boost::asio::awaitable<bool> stop() = 0;
    // The user's stop: as stop(), and what an ended tunnel still holds
    // against the machine's traffic (its fail-closed block) goes too. Every
    // other stop leaves such a block in place.
    virtual boost::asio::awaitable<bool> stopForUser() { return stop(); }
    // The running tunnel's statistics, read from it now; fails when none can
    // be had.
    virtual boost::asio::awaitable<TunnelStats> statistics() = 0;
    // Whether this application's service tunnel is connected or connecting.
    virtual boost::asio::awaitable<bool> detectRunningTunnel() = 0;
};

}  // namespace orvinta
