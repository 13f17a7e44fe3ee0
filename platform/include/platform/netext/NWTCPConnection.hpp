#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PlatformError.hpp"
#include "platform/netext/NWEndpoint.hpp"
#include "platform/netext/NWSocketFactory.hpp"

namespace orvinta::platform {

// The domain of the errors that carry an errno value as their code.
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

enum class NWTCPConnectionState : long {
    invalid = 0,
    connecting = 1,
    waiting = 2,  // no route to the endpoint yet
    connected = 3,
    disconnected = 4,
    cancelled = 5,
};

// A TCP connection a provider opens outside its tunnel (made through
// NEPacketTunnelProvider::createTCPConnectionToEndpoint). It connects at once.
//
// Observers are told of changes on the provider's I/O thread; read and write
// completions run there too. Every member may be called from any thread.
class NWTCPConnection : public std::enable_shared_from_this<NWTCPConnection> {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ObserverToken = std::uint64_t;
    using StateObserver = std::function<void(NWTCPConnectionState)>;
    using BetterPathObserver = std::function<void(bool hasBetterPath)>;
    using ReadCompletion = std::function<void(std::optional<Bytes> data, std::optional<PlatformError> error)>;
    using WriteCompletion = std::function<void(std::optional<PlatformError> error)>;

    // A new connection to the same endpoint, through the same provider, for
    // when this one has a better path.
    static std::shared_ptr<NWTCPConnection> initWithUpgradeForConnection(const std::shared_ptr<NWTCPConnection>& connection);

    virtual ~NWTCPConnection() = default;

    virtual NWTCPConnectionState state() const = 0;
    // Connected and not at its end.
    virtual bool isViable() const = 0;
    virtual bool hasBetterPath() const = 0;
    virtual const NWHostEndpoint& endpoint() const = 0;
    // The address it reached and its own, once connected.
    virtual std::optional<NWHostEndpoint> remoteAddress() const = 0;
    virtual std::optional<NWHostEndpoint> localAddress() const = 0;
    // Why it disconnected (NSPOSIXErrorDomain, errno), if it did.
    virtual std::optional<PlatformError> error() const = 0;

    // Called with each new state, on the I/O thread; with `reportInitial`,
    // first with the state at the time of the call (before any later change).
    virtual ObserverToken addStateObserver(StateObserver observer, bool reportInitial) = 0;
    virtual ObserverToken addBetterPathObserver(BetterPathObserver observer) = 0;
    // No call to that observer begins after this returns (one already begun
    // on the I/O thread may still finish).
    virtual void removeObserver(ObserverToken token) = 0;

    // Reads at least `minimum` and at most `maximum` bytes. The stream's end
    // gives no data and no error (data that came before it is delivered
    // first). Reads are answered in the order they were asked.
    virtual void readMinimumLength(std::size_t minimum, std::size_t maximum, ReadCompletion completion) = 0;
    void readLength(std::size_t length, ReadCompletion completion) {
        readMinimumLength(length, length, std::move(completion));
    }
    // Writes all of `data`; writes go out in the order they were asked.
    virtual void write(Bytes data, WriteCompletion completion) = 0;
    // Ends the sending side once the writes asked before have gone.
    virtual void writeClose() = 0;
    // Closes the connection; state cancelled. Pending reads and writes fail.
    virtual void cancel() = 0;

    // The socket, for diagnostics and tests (-1 before it exists or after it closed).
    virtual int socketDescriptor() const = 0;

protected:
    NWTCPConnection() = default;
};

}  // namespace orvinta::platform
