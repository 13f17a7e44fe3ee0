#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/PlatformError.hpp"
#include "platform/netext/NWEndpoint.hpp"
#include "platform/netext/NWSocketFactory.hpp"
#include "platform/netext/NWTCPConnection.hpp"

namespace orvinta::platform {

enum class NWUDPSessionState : long {
    invalid = 0,
    waiting = 1,  // no route to the endpoint yet
    preparing = 2,
    ready = 3,
    failed = 4,
    cancelled = 5,
};

// A UDP flow a provider opens outside its tunnel (made through
// NEPacketTunnelProvider::createUDPSessionToEndpoint): a socket connected to
// one endpoint. Threads as for NWTCPConnection.
class NWUDPSession : public std::enable_shared_from_this<NWUDPSession> {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ObserverToken = std::uint64_t;
    using StateObserver = std::function<void(NWUDPSessionState)>;
    using BetterPathObserver = std::function<void(bool hasBetterPath)>;
    using ReadHandler = std::function<void(std::optional<std::vector<Bytes>> datagrams, std::optional<PlatformError> error)>;
    using WriteCompletion = std::function<void(std::optional<PlatformError> error)>;

    static std::shared_ptr<NWUDPSession> initWithUpgradeForSession(const std::shared_ptr<NWUDPSession>& session);

    virtual ~NWUDPSession() = default;

    virtual NWUDPSessionState state() const = 0;
    virtual bool isViable() const = 0;
    virtual bool hasBetterPath() const = 0;
    virtual const NWHostEndpoint& endpoint() const = 0;
    // The address the session sends to, once ready.
    virtual std::optional<NWHostEndpoint> resolvedEndpoint() const = 0;

    virtual ObserverToken addStateObserver(StateObserver observer, bool reportInitial) = 0;
    virtual ObserverToken addBetterPathObserver(BetterPathObserver observer) = 0;
    virtual void removeObserver(ObserverToken token) = 0;

    // From now on every batch of up to `maxDatagrams` datagrams received goes
    // to the handler (on the I/O thread); a receive error goes there too.
    // A later call replaces the handler.
    virtual void setReadHandler(ReadHandler handler, std::size_t maxDatagrams) = 0;
    // The same, but the socket is waited on and read on `readOn` (its context
    // on one thread at a time), and the handler runs there: a batch wakes that
    // thread only. Reads there end once the session has ended.
    virtual void setReadHandler(ReadHandler handler, std::size_t maxDatagrams, boost::asio::any_io_executor readOn) = 0;
    virtual void writeDatagram(Bytes datagram, WriteCompletion completion) = 0;
    virtual void writeMultipleDatagrams(std::vector<Bytes> datagrams, WriteCompletion completion) = 0;
    // As writeMultipleDatagrams, but from another thread than the I/O thread,
    // with no earlier write still waiting, the datagrams go to the socket on
    // the calling thread; when it takes them all (or refuses them) the
    // completion runs there before the call returns. What the socket has no
    // room for waits on the I/O thread, with every later write behind it.
    virtual void sendMultipleDatagrams(std::vector<Bytes> datagrams, WriteCompletion completion) = 0;
    virtual void cancel() = 0;

    virtual int socketDescriptor() const = 0;

protected:
    NWUDPSession() = default;
};

}  // namespace orvinta::platform
