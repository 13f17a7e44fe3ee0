#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "tunneld/RunNetwork.hpp"
#include "tunneld/ServiceOptions.hpp"

namespace orvinta::tunneld {

// The tunnel service: the client socket, the saved configurations, the one
// running tunnel and its provider process. Everything it holds lives on one
// strand of the io_context; its entry points may be called from any thread.
class TunnelService {
public:
    TunnelService(boost::asio::io_context& io, ServiceOptions options, NetworkBackend network);
    ~TunnelService();
    TunnelService(const TunnelService&) = delete;
    TunnelService& operator=(const TunnelService&) = delete;

    // Removes what a killed run left behind, reads the saved configurations
    // and starts serving on the socket. Throws when the socket cannot be had.
    void start();
    // logind's PrepareForSleep: true before the machine sleeps, false after
    // it woke.
    void prepareForSleep(bool sleeping);
    // Stops a running tunnel (its provider gets the stop grace), closes the
    // socket and every connection, then calls `done` on the strand.
    void shutdown(std::function<void()> done);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvinta::tunneld
