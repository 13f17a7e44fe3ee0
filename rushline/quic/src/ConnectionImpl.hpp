#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "BatchReceive.hpp"
#include "ConnectionIDManager.hpp"
#include "DatagramQueue.hpp"
#include "IntervalSet.hpp"
#include "PathMTU.hpp"
#include "SentItemsRing.hpp"
#include "StreamManager.hpp"
#include "UdpBatch.hpp"
#include "rushline/quic/Connection.hpp"
#include "rushline/quic/PacketHeader.hpp"
#include "rushline/quic/PacketProtection.hpp"
#include "rushline/quic/ReceivedPacketTracker.hpp"
#include "rushline/quic/SentPacketHandler.hpp"
#include "rushline/quic/TLSHandshake.hpp"
#include "rushline/quic/TransportParameters.hpp"

namespace orvinta::rushline::quic::detail {

struct CryptoItem {
    std::size_t space;
    std::uint64_t offset;
    std::uint64_t length;
};
struct RetireItem {
    std::uint64_t sequence;
};
struct NewIDItem {
    NewConnectionIDFrame frame;
};
using SentItem = std::variant<CryptoItem, StreamFrameRecord, StreamManager::ControlRecord, RetireItem, NewIDItem>;

// One packet-number space: keys, CRYPTO streams and received packets.
struct SpaceState {
    std::optional<PacketAEAD> sealer;
    std::optional<HeaderProtection> sealHP;
    std::optional<PacketAEAD> opener;
    std::optional<HeaderProtection> openHP;
    std::vector<std::uint8_t> cryptoOut;  // every CRYPTO byte we produced
    IntervalSet cryptoPending;            // to send (again)
    IntervalSet cryptoAcked;
    std::uint64_t cryptoInOffset = 0;
    std::map<std::uint64_t, std::vector<std::uint8_t>> cryptoIn;
    std::optional<ReceivedPacketTracker> tracker;
    bool discarded = false;
};

// Key phases of the 1-RTT keys (RFC 9001, section 6).
struct ApplicationKeys {
    CipherSuite suite = CipherSuite::AES128GCMSHA256;
    SecretBytes sendSecret;
    SecretBytes recvSecret;
    bool sendPhase = false;
    bool recvPhase = false;
    std::optional<PacketAEAD> openerNext;
    std::optional<PacketAEAD> openerPrevious;
    TimePoint previousDiscardAt = TimePoint::max();
    PacketNumber firstSentInPhase = 0;
    PacketNumber firstReceivedInPhase = invalidPacketNumber;
    bool localUpdatePending = false;
    bool ready = false;
    // Packets sealed under the current send key, and packets that failed to
    // open under any 1-RTT key (RFC 9001, section 6.6).
    std::uint64_t sealedInPhase = 0;
    std::uint64_t failedOpens = 0;
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
public:
    // A strand over the executor, or the executor itself when one thread runs it.
    using Strand = boost::asio::any_io_executor;

    ConnectionImpl(boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
                   ConnectionConfig config);
    ~ConnectionImpl();

    Strand& strand() { return strand_; }
    // Operations awaited from a coroutine on this executor may run in it.
    bool runsInline(const boost::asio::any_io_executor& caller) const { return singleThreaded_ && caller == strand_; }

    // Before connect(): the UDP socket to use instead of one of our own.
    void adoptSocket(int fd);

    // All of these run on the strand.
    boost::asio::awaitable<void> connect();
    boost::asio::awaitable<Stream> openStream(bool unidirectional);
    boost::asio::awaitable<Stream> acceptStream();
    boost::asio::awaitable<std::size_t> read(std::shared_ptr<StreamState> stream, std::span<std::uint8_t> buffer);
    boost::asio::awaitable<void> write(std::shared_ptr<StreamState> stream, std::span<const std::uint8_t> data);
    void finishStream(StreamState& stream);
    void cancelRead(StreamState& stream, std::uint64_t code);
    void cancelWrite(StreamState& stream, std::uint64_t code);
    void deadlineChanged() { wakeAll(); }

    // Awaitable forms of the plain operations, for running them on the strand.
    boost::asio::awaitable<void> finishAsync(std::shared_ptr<StreamState> stream) {
        finishStream(*stream);
        co_return;
    }
    boost::asio::awaitable<void> cancelReadAsync(std::shared_ptr<StreamState> stream, std::uint64_t code) {
        cancelRead(*stream, code);
        co_return;
    }
    boost::asio::awaitable<void> cancelWriteAsync(std::shared_ptr<StreamState> stream, std::uint64_t code) {
        cancelWrite(*stream, code);
        co_return;
    }
    boost::asio::awaitable<void> sendDatagramAsync(std::span<const std::uint8_t> payload) {
        sendDatagram(payload);
        co_return;
    }
    boost::asio::awaitable<void> closeAsync(std::uint64_t code, std::string reason) {
        close(code, std::move(reason));
        co_return;
    }
    boost::asio::awaitable<void> setCongestionControllerAsync(std::shared_ptr<std::unique_ptr<CongestionController>> c) {
        setCongestionController(std::move(*c));
        co_return;
    }
    boost::asio::awaitable<bool> initiateKeyUpdateAsync() { co_return initiateKeyUpdate(); }
    boost::asio::awaitable<ConnectionStats> statsAsync() { co_return stats(); }
    boost::asio::awaitable<std::size_t> maxDatagramPayloadAsync() { co_return maxDatagramPayload(); }
    boost::asio::awaitable<ConnectionInfo> infoAsync() {
        co_return ConnectionInfo{localAddress(), remoteAddress(), maxPacketSize_, handshakeComplete_,
                                 mtu_ && (mtu_->searching() || mtu_->confirming())};
    }
    void sendDatagram(std::span<const std::uint8_t> payload);
    boost::asio::awaitable<std::vector<std::uint8_t>> receiveDatagram();
    std::size_t maxDatagramPayload() const;
    void close(std::uint64_t code, std::string reason);
    void setCongestionController(std::unique_ptr<CongestionController> controller);
    void installController(std::unique_ptr<CongestionController> controller);
    void setPacketSize(std::size_t size);
    bool initiateKeyUpdate();
    ConnectionStats stats() const;
    std::string localAddress() const;
    std::string remoteAddress() const;
    std::size_t maxPacketSize() const { return maxPacketSize_; }
    bool handshakeComplete() const { return handshakeComplete_; }
    void throwIfClosed() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::unique_ptr<CongestionController> makeController() const;
    boost::asio::awaitable<void> receiveLoop(std::shared_ptr<ConnectionImpl> self);
    boost::asio::awaitable<void> timerLoop(std::shared_ptr<ConnectionImpl> self);
    boost::asio::awaitable<void> wait(TimePoint deadline);
    void wakeAll();
    void afterEvent();

    // Receiving.
    void onDatagram(std::span<std::uint8_t> datagram, TimePoint now);
    void onPacket(const PacketHeader& header, std::span<std::uint8_t> packet, TimePoint now, bool& failedToOpen);
    void onRetry(const PacketHeader& header, TimePoint now);
    bool startKeyUpdate();
    std::optional<UnprotectedPacket> openShort(std::span<std::uint8_t> packet, const PacketHeader& header,
                                               TimePoint now);
    void onFrames(std::size_t space, EncryptionLevel level, std::span<const std::uint8_t> payload, TimePoint now,
                  bool& ackEliciting);
    void onAck(std::size_t space, const AckFrame& ack, TimePoint now);
    void onCrypto(std::size_t space, EncryptionLevel level, const CryptoFrame& frame);
    void driveTLS(TimePoint now);
    void installSecret(TrafficSecret& secret, TimePoint now);
    void onPeerTransportParameters();
    void onHandshakeDone(TimePoint now);
    void discardSpace(std::size_t space, TimePoint now);
    void onTimer(TimePoint now);
    TimePoint nextDeadline() const;

    // Sent-frame bookkeeping.
    void onItemsAcked(FrameHandle handle);
    void onItemsLost(FrameHandle handle, bool keepRecord);
    void releaseItems(FrameHandle handle) { sentItems_.release(handle); }

    // Sending.
    void flush(TimePoint now);
    void flushPackets(TimePoint now);
    bool levelWantsToSend(std::size_t space, bool congestionAllowed, TimePoint now) const;
    // Appends a packet to the datagram that begins at datagramStart.
    bool buildPacket(std::size_t space, std::vector<std::uint8_t>& datagram, std::size_t datagramStart,
                     std::size_t padTo, bool congestionAllowed, TimePoint now);
    void sendClose();
    void maybeSendMTUProbe(TimePoint now);
    void onMTUChanged();
    // Sends at once (after what is queued).
    void sendDatagramBytes(std::span<const std::uint8_t> bytes);

    // Ending.
    // With a transport code: CONNECTION_CLOSE, then the closing period;
    // without: released at once (timeouts, stateless reset).
    void fail(std::exception_ptr error, std::optional<std::uint64_t> transportCode = std::nullopt,
              std::uint64_t frameType = 0, std::string reason = {});
    // The peer closed: the draining period.
    void drain(std::exception_ptr error);
    void shutdown(bool linger);
    void release();
    void onDatagramWhileClosing();
    Duration idleTimeout() const;

    bool singleThreaded_;
    Strand strand_;
    UdpSocket socket_;
    boost::asio::ip::udp::endpoint server_;
    SendBatch sendBatch_;
    boost::asio::steady_timer timer_;
    std::set<boost::asio::steady_timer*> waiters_;
    ConnectionConfig config_;

    std::unique_ptr<TLSHandshake> tlsOwner_;
    TLSHandshake& tls() { return *tlsOwner_; }
    SentPacketHandler sent_;
    std::array<SpaceState, 3> spaces_;
    ApplicationKeys app_;
    StreamManager streams_;
    ConnectionIDManager cids_;
    std::optional<LocalConnectionIDs> localIDs_;
    ConnectionID packetDestination_;  // of the packet whose frames are being read
    DatagramQueue datagramsOut_;
    DatagramQueue datagramsIn_;
    // What each packet in flight carried; the two vectors are reused: the
    // items of the packet being built, those of one acked or lost.
    SentItemsRing<SentItem> sentItems_;
    std::vector<SentItem> packetItems_;
    std::vector<SentItem> handledItems_;
    // Buffers of the packet being built, kept for the next one (datagrams
    // are built in the send batch's own buffer).
    std::vector<std::uint8_t> payload_;
    std::vector<StreamManager::ControlRecord> controlRecords_;
    std::vector<StreamFrameRecord> streamRecords_;

    ConnectionID scid_;
    ConnectionID dcid_;
    ConnectionID originalDCID_;
    std::optional<ConnectionID> retrySCID_;
    std::vector<std::uint8_t> retryToken_;
    bool receivedAny_ = false;
    bool started_ = false;
    bool handshakeComplete_ = false;
    bool handshakeConfirmed_ = false;
    std::optional<TransportParameters> peerParameters_;
    std::uint64_t peerAckDelayExponent_ = 3;
    std::optional<std::uint64_t> peerMaxDatagramFrameSize_;
    std::size_t maxPacketSize_;
    std::optional<PathMTUSearch> mtu_;
    std::vector<std::array<std::uint8_t, 8>> pathResponses_;
    std::vector<std::uint64_t> retirePending_;
    bool pingPending_ = false;

    TimePoint startTime_{};
    TimePoint lastReceived_{};
    TimePoint lastAckElicitingSent_{};
    bool ackElicitingSinceReceive_ = false;
    TimePoint pacingDeadline_ = TimePoint::max();

    // Closing.
    std::exception_ptr error_;
    struct PendingClose {
        bool application = false;
        std::uint64_t code = 0;
        std::uint64_t frameType = 0;
        std::string reason;
    };
    std::optional<PendingClose> closeToSend_;
    // Closed for the user and the protocol; the socket may still linger in
    // the closing or draining period (RFC 9000, section 10.2) until
    // lingerUntil_, then the connection is released.
    bool closed_ = false;
    bool released_ = false;
    TimePoint lingerUntil_ = TimePoint::max();
    // The datagram with our CONNECTION_CLOSE, sent again while closing;
    // empty while draining.
    std::vector<std::uint8_t> closePacket_;
    std::uint64_t datagramsWhileClosing_ = 0;

    ConnectionStats stats_;
};

}  // namespace orvinta::rushline::quic::detail
