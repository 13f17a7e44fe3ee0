#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rushline/quic/CongestionController.hpp"
#include "rushline/quic/TLSHandshake.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// The settings of one client connection.
struct ConnectionConfig {
    TLSConfig tls;
    std::vector<std::string> alpn{"h3"};

    // Receive windows: a stream's and the connection's start at the initial
    // size and grow up to the maximum while the reader keeps up.
    std::uint64_t initialStreamReceiveWindow = 512 * 1024;
    std::uint64_t maxStreamReceiveWindow = 6 * 1024 * 1024;
    std::uint64_t initialConnectionReceiveWindow = 768 * 1024;
    std::uint64_t maxConnectionReceiveWindow = 15 * 1024 * 1024;

    // Zero: the peer's idle timeout alone (none when it gives none either).
    Duration maxIdleTimeout = std::chrono::seconds(30);
    // Zero: no keep-alive PINGs.
    Duration keepAlivePeriod{0};
    // Zero: the idle timeout.
    Duration handshakeTimeout{0};

    // UDP payload size of the first flight and of every packet while path MTU
    // discovery is off. With discovery on, probes raise it once the handshake
    // is confirmed, up to what the path, the peer's max_udp_payload_size and
    // our own limit (maxUDPPayloadSize) carry.
    std::size_t initialPacketSize = 1200;
    bool disablePathMTUDiscovery = true;

    // RFC 9221 datagrams: our max_datagram_frame_size; 0 turns datagrams off.
    std::uint64_t maxDatagramFrameSize = 1200;

    // Send runs of equal-sized datagrams as one UDP GSO write (UDP_SEGMENT)
    // where the kernel takes it; off: one datagram per call.
    bool disableGSO = false;

    // The executor's context is run by one thread and no other: the
    // connection's handlers then need no strand, and an operation awaited
    // from a coroutine on that same executor runs in it at once instead of
    // through a spawned one. Wrong (a data race) for a context run by several
    // threads.
    bool singleThreadedExecutor = false;

    // Streams the server may open towards us.
    std::uint64_t maxIncomingBidiStreams = 0;
    std::uint64_t maxIncomingUniStreams = 100;

    // Our source connection ID is empty (the server then has no ID to route by).
    bool zeroLengthConnectionID = false;
    // Shape the first flight like a common browser's.
    bool browserShape = true;

    // The connection's congestion controller; absent = NewReno.
    std::function<std::unique_ptr<CongestionController>()> congestionControllerFactory;

    // Tests only: the TLS key log.
    std::function<void(std::string_view line)> keyLog;
};

struct ConnectionStats {
    Duration minRTT{0};
    Duration smoothedRTT{0};
    Duration latestRTT{0};
    ByteCount congestionWindow = 0;
    ByteCount bytesInFlight = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t packetsSent = 0;
    std::uint64_t packetsReceived = 0;
    std::uint64_t packetsLost = 0;
    // Datagrams from any address other than the server's, dropped.
    std::uint64_t foreignDatagramsDropped = 0;
    // Datagrams that came in a run of several in one read (UDP GRO).
    std::uint64_t coalescedDatagramsReceived = 0;
    // Reads of the socket that found datagrams (each one a batch).
    std::uint64_t receiveWakeups = 0;
    // UDP GSO: writes that carried several datagrams, the datagrams in them,
    // and trains the kernel refused (GSO is off from the first refusal on).
    std::uint64_t segmentedSends = 0;
    std::uint64_t segmentedDatagramsSent = 0;
    std::uint64_t segmentationRefusals = 0;
    // Key updates completed, by either side.
    std::uint64_t keyUpdates = 0;
    std::optional<CipherSuite> cipherSuite;
};

struct ConnectionInfo {
    std::string localAddress;
    std::string remoteAddress;
    // Our packet size bounded by the peer's max_udp_payload_size.
    std::size_t maxPacketSize = 0;
    bool handshakeComplete = false;
    // Path MTU discovery is still probing for a larger size, or checking
    // whether the path still carries the current one.
    bool pathMTUSearching = false;
};

namespace detail {
class ConnectionImpl;
struct StreamState;
}  // namespace detail

// One QUIC stream. Operations run on the connection's strand; a copy refers
// to the same stream. Every operation of a dead connection throws the
// connection's error.
class Stream {
public:
    Stream() = default;

    std::int64_t id() const;
    bool valid() const { return state_ != nullptr; }

    // Some bytes (at least one) into `buffer`; EndOfStream after the FIN;
    // StreamError after a reset by the peer or a local cancel.
    boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buffer);
    // All of `data`, waiting while the send buffer is full; StreamError after
    // STOP_SENDING or a local cancel.
    boost::asio::awaitable<void> write(std::span<const std::uint8_t> data);
    // Ends the send side (FIN after the buffered data).
    boost::asio::awaitable<void> close();
    // STOP_SENDING / RESET_STREAM with an application error code.
    boost::asio::awaitable<void> cancelRead(std::uint64_t code);
    boost::asio::awaitable<void> cancelWrite(std::uint64_t code);

    // Absolute deadlines; TimePoint{} clears. A waiting operation that passes
    // its deadline throws DeadlineExceededError and changes nothing.
    void setDeadline(TimePoint deadline);
    void setReadDeadline(TimePoint deadline);
    void setWriteDeadline(TimePoint deadline);

private:
    friend class detail::ConnectionImpl;
    Stream(std::shared_ptr<detail::ConnectionImpl> connection, std::shared_ptr<detail::StreamState> state)
        : connection_(std::move(connection)), state_(std::move(state)) {}

    std::shared_ptr<detail::ConnectionImpl> connection_;
    std::shared_ptr<detail::StreamState> state_;
};

// A QUIC version 1 client connection over its own UDP socket. The server's
// address is the only one it talks to: datagrams from anywhere else are
// dropped and counted, and the connection never moves to another path.
class Connection {
public:
    // host: an IP address literal; port: the server's UDP port. socketFd: an
    // open UDP socket of the server's address family to use instead of one of
    // its own (bound or not); the connection owns it from the call on, and
    // closes it also when the constructor throws.
    Connection(boost::asio::any_io_executor executor, std::string host, std::uint16_t port, ConnectionConfig config,
               int socketFd = -1);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs the handshake; throws the connection's error (HandshakeTimeoutError,
    // VersionNegotiationError, TransportError for TLS failures, ...).
    boost::asio::awaitable<void> connect();

    // A new bidirectional (or unidirectional) stream; StreamLimitError when
    // the peer allows no more.
    boost::asio::awaitable<Stream> openStream();
    boost::asio::awaitable<Stream> openUniStream();
    // The next stream the server opened.
    boost::asio::awaitable<Stream> acceptStream();

    // RFC 9221 datagrams. sendDatagram throws DatagramTooLargeError (with the
    // largest payload that fits now) when the payload does not fit.
    boost::asio::awaitable<void> sendDatagram(std::span<const std::uint8_t> payload);
    boost::asio::awaitable<std::vector<std::uint8_t>> receiveDatagram();
    // The largest datagram payload that fits now; 0 when the peer takes none.
    boost::asio::awaitable<std::size_t> maxDatagramPayload();

    // CONNECTION_CLOSE with an application error code; later operations
    // throw ApplicationError(code, reason, remote false). Idempotent.
    boost::asio::awaitable<void> close(std::uint64_t code, std::string reason);

    // Replaces the congestion controller (NewReno by default).
    boost::asio::awaitable<void> setCongestionController(std::unique_ptr<CongestionController> controller);
    // Starts a key update of our own; false while one is not allowed (before
    // the handshake is confirmed, or before the last update has finished).
    boost::asio::awaitable<bool> initiateKeyUpdate();

    boost::asio::awaitable<ConnectionStats> stats();
    boost::asio::awaitable<ConnectionInfo> info();

private:
    std::shared_ptr<detail::ConnectionImpl> impl_;
};

}  // namespace orvinta::rushline::quic
