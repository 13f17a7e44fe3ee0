#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/PathMonitor.hpp"
#include "platform/netext/NWEndpoint.hpp"

namespace orvinta::platform {

class NWTCPConnection;
class NWUDPSession;

// What the provider's connections share: one I/O thread on which their
// sockets work (non-blocking), the mark (SO_MARK) every socket carries so that
// the tunnel's routing rules let it leave outside the tunnel, and the path
// monitor that tells when a connection has a better path (the route the
// kernel would now pick for its endpoint, looked up with the mark, leaves by
// another interface than the connection's).
//
// The provider makes one; tests may make their own.
class NWSocketFactory {
public:
    // `pathMonitor` null: a monitor over rtnetlink in the calling thread's
    // network namespace, started with the factory.
    explicit NWSocketFactory(std::uint32_t mark, std::unique_ptr<PathMonitor> pathMonitor = nullptr);
    NWSocketFactory(const NWSocketFactory&) = delete;
    NWSocketFactory& operator=(const NWSocketFactory&) = delete;
    // Cancels every connection still open and ends the I/O thread.
    ~NWSocketFactory();

    std::uint32_t mark() const;

    std::shared_ptr<NWTCPConnection> createTCPConnectionToEndpoint(const NWHostEndpoint& endpoint);
    std::shared_ptr<NWUDPSession> createUDPSessionToEndpoint(const NWHostEndpoint& endpoint,
                                                             const std::optional<NWHostEndpoint>& localEndpoint = {});

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace orvinta::platform
