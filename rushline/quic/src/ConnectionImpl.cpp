/*
 * Runs the client side of one QUIC connection over a UDP socket: handshake, packet protection,
 * loss recovery, streams, datagrams and closing. connect() sends the first flight and starts two
 * coroutines on strand_: receiveLoop passes what arrives through onDatagram, onPacket and
 * onFrames, and timerLoop runs onTimer. Both then call afterEvent, which builds and sends packets,
 * wakes the waiting user operations and sets the timer. User operations change the stream or
 * datagram queues and call afterEvent themselves. The state has no locks, so whatever touches it
 * must run on strand_. Once closed_ is set normal traffic stops, and released_ ends the loops.
 */
#include "ConnectionImpl.hpp"
#include "BulkReceiveGate.hpp"
#include "UdpBatch.hpp"

#include <netinet/in.h>

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/NewReno.hpp"
#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::quic::detail {

namespace asio = boost::asio;
namespace te = transport_error;
namespace tp = transport_parameter;
using asio::ip::udp;

namespace {

// These index spaces_, and their order matters: flushPackets walks them upwards, so coalesced
// packets go out as Initial, Handshake, then 1-RTT.
constexpr std::size_t kInitial = 0;
constexpr std::size_t kHandshake = 1;
constexpr std::size_t kApplication = 2;
// Used to encode the delay in our ACK frames, in units of 8 microseconds. It is the protocol's
// default, which the server assumes because EncodeOurParameters sets no exponent; another value
// here would have to be announced there.
constexpr std::uint64_t ourAckDelayExponent = 3;
// How far CRYPTO data may reach beyond the bytes already passed to TLS. It bounds what onCrypto
// holds while it waits for a gap to close.
constexpr std::size_t maxCryptoBuffer = 64 * 1024;
constexpr int socketBufferSize = 4 * 1024 * 1024;
// Our max_udp_payload_size, and the ceiling of path MTU discovery.
constexpr std::size_t ourMaxUDPPayloadSize = 1452;
// After the first packets of a transfer, an ACK for every tenth packet.
constexpr int steadyAckThreshold = 10;
constexpr std::uint64_t steadyAckAfter = 100;
// The server counts as streaming from 24 KB per millisecond on (about
// 200 Mbit/s); the receive loop then pauses before its reads.
constexpr Duration bulkWindow = std::chrono::milliseconds(1);
constexpr std::uint64_t bulkBytesPerWindow = 24 * 1024;
// How long a read waits for more of a streaming server's packets: a packet
// waits at most this long, well below a millisecond.
constexpr Duration bulkPause = std::chrono::microseconds(200);
// Messages per read while the server streams: what a pause gathers at
// several hundred MB/s, so that one read (and one ACK) follows each pause.
constexpr std::size_t bulkReceiveSlots = 64;

EncryptionLevel LevelOf(std::size_t space) {
    return space == kInitial ? EncryptionLevel::Initial
         : space == kHandshake ? EncryptionLevel::Handshake
                               : EncryptionLevel::Application;
}

// The cast relies on PacketNumberSpace numbering its values like the three indices above.
PacketNumberSpace SpaceEnum(std::size_t space) { return static_cast<PacketNumberSpace>(space); }

// A length of zero gives the empty ID without drawing random bytes. The length must not exceed
// ConnectionID::maxLength, the size of the local array.
ConnectionID RandomID(std::size_t length) {
    std::array<std::uint8_t, ConnectionID::maxLength> bytes{};
    if (length > 0 && RAND_bytes(bytes.data(), static_cast<int>(length)) != 1) throw Error("no random bytes");
    return ConnectionID(std::span<const std::uint8_t>(bytes.data(), length));
}

// The limits announced here must be the ones the constructor gives to StreamManager, since the
// server may use them in full. Both come from the same config fields.
std::vector<std::uint8_t> EncodeOurParameters(const ConnectionConfig& config, const ConnectionID& scid) {
    TransportParameters p;
    p.maxIdleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.maxIdleTimeout);
    p.maxUDPPayloadSize = ourMaxUDPPayloadSize;
    p.initialMaxData = config.initialConnectionReceiveWindow;
    p.initialMaxStreamDataBidiLocal = config.initialStreamReceiveWindow;
    p.initialMaxStreamDataBidiRemote = config.initialStreamReceiveWindow;
    p.initialMaxStreamDataUni = config.initialStreamReceiveWindow;
    p.initialMaxStreamsBidi = config.maxIncomingBidiStreams;
    p.initialMaxStreamsUni = config.maxIncomingUniStreams;
    p.activeConnectionIDLimit = ConnectionIDManager::activeLimit;
    p.initialSourceConnectionID = scid;
    // Without this parameter the server may not send DATAGRAM frames at all, so zero in the config
    // turns them off.
    if (config.maxDatagramFrameSize > 0) p.maxDatagramFrameSize = config.maxDatagramFrameSize;
    TransportParameterEncoding encoding;
    if (config.browserShape) {
        // The order a common browser sends its parameters in, with GREASE.
        encoding.grease = RandomGreaseTransportParameter();
        encoding.order = {tp::initialMaxStreamDataUni, tp::maxIdleTimeout,  tp::initialMaxStreamDataBidiRemote,
                          tp::maxUDPPayloadSize,       tp::initialMaxStreamsUni, tp::initialMaxStreamDataBidiLocal,
                          tp::initialMaxData,          tp::initialMaxStreamsBidi, tp::initialSourceConnectionID,
                          tp::activeConnectionIDLimit, encoding.grease->id};
        if (p.maxDatagramFrameSize) encoding.order.push_back(tp::maxDatagramFrameSize);
    }
    return EncodeTransportParameters(p, Sender::Client, encoding);
}

// The transport parameters are left out here: they contain our source ID, which the constructor
// draws first and then adds.
TLSHandshakeConfig MakeTLSConfig(const ConnectionConfig& config) {
    TLSHandshakeConfig tls;
    tls.tls = config.tls;
    tls.alpn = config.alpn;
    tls.browserShape = config.browserShape;
    tls.keyLog = config.keyLog;
    return tls;
}

}  // namespace

// `host` must be a numeric address, as make_address throws on anything else. The order of the
// members matters: those initialised from the parameter `config` must be declared before config_,
// which moves it away, while sent_, streams_ and maxPacketSize_ read config_ and must be declared
// after it.
ConnectionImpl::ConnectionImpl(asio::any_io_executor executor, std::string host, std::uint16_t port,
                               ConnectionConfig config)
    : singleThreaded_(config.singleThreadedExecutor),
      strand_(config.singleThreadedExecutor ? executor : Strand(asio::make_strand(executor))),
      socket_(strand_),
      server_(asio::ip::make_address(host), port),
      sendBatch_(!config.disableGSO),
      timer_(strand_),
      config_(std::move(config)),
      sent_(makeController()),
      streams_(StreamManager::Limits{config_.initialStreamReceiveWindow, config_.maxStreamReceiveWindow,
                                     config_.initialConnectionReceiveWindow, config_.maxConnectionReceiveWindow,
                                     config_.maxIncomingBidiStreams, config_.maxIncomingUniStreams}),
      datagramsOut_(64),
      datagramsIn_(256),
      maxPacketSize_(std::max<std::size_t>(config_.initialPacketSize, 1200)) {
    sent_.Controller().SetMaxDatagramSize(static_cast<ByteCount>(maxPacketSize_));
    scid_ = config_.zeroLengthConnectionID ? ConnectionID() : RandomID(8);
    // Later IDs must be as long as scid_, because a short header does not carry the length of its
    // destination ID and onDatagram parses it with scid_.size(). With a zero-length scid_ the
    // generator is not called.
    localIDs_.emplace(scid_, [](ConnectionID& id, StatelessResetToken& token) {
        id = RandomID(8);
        if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) throw Error("no random bytes");
    });
    // The server's own ID is not known yet, so the first packets go to a random one. The Initial
    // keys are derived from it, and originalDCID_ stays unchanged because the checks on Retry,
    // version negotiation and the transport parameters compare against it.
    originalDCID_ = RandomID(8);
    dcid_ = originalDCID_;
    auto tls = MakeTLSConfig(config_);
    tls.transportParameters = EncodeOurParameters(config_, scid_);
    tlsOwner_ = std::make_unique<TLSHandshake>(std::move(tls));
    for (std::size_t i = 0; i < spaces_.size(); ++i)
        spaces_[i].tracker.emplace(SpaceEnum(i), ReceivedPacketTracker::defaultMaxAckDelay);
    // Thinning out ACKs applies to 1-RTT data alone; the handshake spaces keep the tracker's
    // normal behaviour.
    spaces_[kApplication].tracker->SetSteadyThreshold(steadyAckThreshold, steadyAckAfter);
}

ConnectionImpl::~ConnectionImpl() = default;

// Must come before connect(), which opens a socket of its own unless one is already open. The
// descriptor has to be of the server's address family.
void ConnectionImpl::adoptSocket(int fd) { socket_.assign(server_.protocol(), fd); }

// Runs while the constructor initialises sent_, so it may read nothing but config_. A factory that
// returns null falls through to NewReno. onRetry calls it again to start with a fresh controller.
std::unique_ptr<CongestionController> ConnectionImpl::makeController() const {
    if (config_.congestionControllerFactory) {
        if (auto controller = config_.congestionControllerFactory()) return controller;
    }
    return std::make_unique<NewReno>(static_cast<ByteCount>(std::max<std::size_t>(config_.initialPacketSize, 1200)));
}

// ---- waiting -------------------------------------------------------------

asio::awaitable<void> ConnectionImpl::wait(TimePoint deadline) {
    // Suspends the caller until the deadline or the next wakeAll(), whichever comes first.
    // TimePoint{} stands for no deadline. The caller is not told which of the two it was, or
    // whether the event concerned it, so each caller checks its condition again in a loop.
    asio::steady_timer timer(strand_);
    timer.expires_at(deadline == TimePoint{} ? TimePoint::max() : deadline);
    // The set holds a pointer to a timer inside this coroutine's frame, so the entry is removed as
    // soon as the wait is over.
    waiters_.insert(&timer);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiters_.erase(&timer);
}

void ConnectionImpl::wakeAll() {
    // cancel() queues the waiters' completions instead of running them here, so no waiter changes
    // the set during the loop.
    for (auto* timer : waiters_) timer->cancel();
}

// Must follow whatever may have produced something to send, satisfied a waiter or moved a
// deadline. The flush comes first because it changes the loss and pacing deadlines that
// nextDeadline() then reads. After a close the timer belongs to the linger period that shutdown()
// set, and is left alone.
void ConnectionImpl::afterEvent() {
    const TimePoint now = Clock::now();
    if (!closed_) flush(now);
    wakeAll();
    if (closed_) return;
    // Only an earlier deadline moves the timer: moving it cancels the wait
    // and wakes the timer loop. One that moved later lets the timer fire
    // early; the loop then finds nothing due and sets it again.
    const TimePoint next = nextDeadline();
    const TimePoint armed = timer_.expiry();
    // With the timer at 50 ms, a deadline of 20 ms moves it, while one of 80 ms leaves it to fire
    // at 50. An expiry already in the past, which includes a timer not set yet, is replaced in
    // either case.
    if (next < armed || armed <= now) timer_.expires_at(next);
}

// ---- life cycle ----------------------------------------------------------

asio::awaitable<void> ConnectionImpl::connect() {
    // A connection object serves for one connection: no state is reset for a second attempt, not
    // even after a failure.
    if (started_) throw Error("connect called twice");
    started_ = true;
    startTime_ = Clock::now();
    lastReceived_ = startTime_;
    if (!socket_.is_open()) socket_.open(server_.protocol());
    // An adopted socket may be bound already and then keeps its port; otherwise the system picks
    // one.
    if (socket_.local_endpoint().port() == 0) socket_.bind(udp::endpoint(server_.protocol(), 0));
    socket_.non_blocking(true);
    // Room for bursts at high rates; the kernel caps these at its maxima.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(socketBufferSize), ignored);
    socket_.set_option(asio::socket_base::send_buffer_size(socketBufferSize), ignored);
    // Never fragmented (RFC 9000, section 14): the don't-fragment bit on, and
    // a datagram too large for the path is lost rather than split.
    if (server_.protocol() == udp::v4()) {
        // In this mode the kernel sets the don't-fragment bit but ignores its own estimate of the
        // path MTU. Probes larger than that estimate can therefore still leave the host.
        const int probe = IP_PMTUDISC_PROBE;
        ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    } else {
        const int probe = IPV6_PMTUDISC_PROBE;
        ::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
    }

    // Initial keys come from the destination ID of the first packet, so both ends can compute them
    // without an exchange. We seal with the client secret and open with the server's. onRetry
    // repeats these steps for the new ID.
    auto secrets = DeriveInitialSecrets(originalDCID_);
    spaces_[kInitial].sealer.emplace(PacketAEAD::FromSecret(CipherSuite::AES128GCMSHA256, secrets.client));
    spaces_[kInitial].sealHP.emplace(HeaderProtection::FromSecret(CipherSuite::AES128GCMSHA256, secrets.client));
    spaces_[kInitial].opener.emplace(PacketAEAD::FromSecret(CipherSuite::AES128GCMSHA256, secrets.server));
    spaces_[kInitial].openHP.emplace(HeaderProtection::FromSecret(CipherSuite::AES128GCMSHA256, secrets.server));

    try {
        // start() has to come first: driveTLS then collects the ClientHello and queues it as
        // CRYPTO data of the Initial space.
        tls().start();
        driveTLS(startTime_);
    } catch (const TransportError&) {
        // Without an error code no close packet is sent and the socket is released at once. The
        // two loops are not running yet, so none is left behind.
        fail(std::current_exception());
        throw;
    }
    // Each loop holds a reference of its own, so the object outlives the user's handles until
    // released_ ends both loops.
    auto self = shared_from_this();
    asio::co_spawn(strand_, receiveLoop(self), asio::detached);
    asio::co_spawn(strand_, timerLoop(self), asio::detached);
    // Sends the ClientHello. The wait that follows ends when driveTLS sets handshakeComplete_ or
    // when an error is stored, which includes the handshake timeout raised by onTimer.
    afterEvent();
    while (!handshakeComplete_ && !error_) co_await wait(TimePoint{});
    throwIfClosed();
}

// Reads in one of two ways. At low rates it waits in the reactor with the small batch. While the
// gate reports bulk traffic it pauses briefly and reads the socket directly with the large batch,
// and it falls back to the reactor if the pause brought nothing.
asio::awaitable<void> ConnectionImpl::receiveLoop(std::shared_ptr<ConnectionImpl> self) {
    (void)self;  // keeps the connection alive while the loop runs
    ReceiveBatch small(socket_.native_handle());
    // Made when the server first streams: a pause gathers more packets than
    // the small batch holds.
    std::optional<ReceiveBatch> large;
    BulkReceiveGate gate(bulkWindow, bulkBytesPerWindow, Clock::now());
    bool full = false;
    while (!released_) {
        // Once made, the large batch is kept, so going in and out of bulk mode does not allocate
        // again.
        if (gate.bulk() && !large) large.emplace(socket_.native_handle(), bulkReceiveSlots);
        ReceiveBatch& batch = gate.bulk() ? *large : small;
        std::size_t count = 0;
        if (full || gate.bulk()) {
            // More is likely queued (the last read filled every slot) or on
            // its way (the server is streaming): read again after the
            // handlers this read woke (a reader takes the stream bytes while
            // they are still in cache), without a trip through the reactor.
            co_await asio::post(strand_, asio::use_awaitable);
            // The handlers that ran in between may have released the connection and closed the
            // socket, so this is checked after each suspension.
            if (released_) break;
            if (!full) {
                // A streaming server's next packets gather during a short
                // pause and come in one read; a packet waits at most the pause.
                std::this_thread::sleep_for(bulkPause);
                count = batch.receive(socket_.native_handle());
                if (count == 0) gate.onEmptyPause(Clock::now());
            }
        }
        if (count == 0) {
            // The read waits in the reactor; it reads at once only after a
            // full batch.
            boost::system::error_code ec;
            count = co_await AsyncReceiveBatch(socket_, batch, asio::redirect_error(asio::use_awaitable, ec));
            if (released_) break;
            // The socket was closed, which ends the loop. After another error the loop reads
            // again.
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            // Any other error was the socket's pending one, taken by the read.
            if (count == 0) {
                full = false;
                continue;
            }
        }
        // A read that filled all slots suggests that more is queued, so the next round skips both
        // the pause and the reactor. The capacity is that of the batch in use.
        full = count == batch.capacity();
        ++stats_.receiveWakeups;
        const TimePoint now = Clock::now();
        std::uint64_t bytes = 0;
        // One read, then one answer: one ACK covers the run of packets.
        for (std::size_t i = 0; i < count && !released_; ++i) {
            if (!SameAddress(batch.source(i), batch.sourceLength(i), server_.data(),
                             static_cast<socklen_t>(server_.size()))) {
                // Never follow another address: the path stays the server's.
                ++stats_.foreignDatagramsDropped;
                continue;
            }
            // One slot can yield several datagrams. They share the receive time `now`, taken once
            // for the whole read.
            batch.forEach(i, [&](std::span<std::uint8_t> datagram, bool coalesced) {
                bytes += datagram.size();
                if (coalesced) ++stats_.coalescedDatagramsReceived;
                // This is decided for each datagram, because an earlier one in the same read may
                // have closed the connection.
                if (closed_) onDatagramWhileClosing();
                else onDatagram(datagram, now);
            });
        }
        gate.onRead(now, bytes);
        // After a close nothing more is flushed here; shutdown() has already woken the waiters and
        // set the timer.
        if (!closed_) afterEvent();
    }
}

// Waits on the one shared timer_, which afterEvent and shutdown() move from outside. Moving it
// cancels the wait with an error, and the loop then waits again for the new time.
asio::awaitable<void> ConnectionImpl::timerLoop(std::shared_ptr<ConnectionImpl> self) {
    (void)self;
    while (!released_) {
        // A new timer has the epoch as its expiry and would fire at once; it gets its first real
        // deadline here if afterEvent has not set one.
        if (timer_.expiry() == asio::steady_timer::time_point{}) timer_.expires_at(nextDeadline());
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (released_) break;
        if (ec) continue;  // re-armed
        const TimePoint now = Clock::now();
        // After a close the old deadlines no longer count. If the timer fires before lingerUntil_,
        // it is set again for the rest of the period.
        if (closed_) {
            // The closing or draining period is over.
            if (now >= lingerUntil_) release();
            else timer_.expires_at(lingerUntil_);
            continue;
        }
        onTimer(now);
        afterEvent();
        if (!closed_ && timer_.expiry() <= now) timer_.expires_at(nextDeadline());
    }
}

// The smaller of both sides' timeouts, where zero means that a side sets none. A local 30 s with a
// peer value of 0 gives 30 s, and with a peer value of 10 s it gives 10 s. If both are zero the
// result is zero, which callers must read as no idle timeout, not as one already due.
Duration ConnectionImpl::idleTimeout() const {
    Duration local = config_.maxIdleTimeout;
    Duration peer = peerParameters_ ? Duration(peerParameters_->maxIdleTimeout) : Duration::zero();
    Duration idle = local.count() == 0 ? peer : peer.count() == 0 ? local : std::min(local, peer);
    if (idle.count() == 0) return idle;
    // On a slow path a short timeout could pass before a lost packet had been probed for, so the
    // result is at least three PTO.
    return std::max(idle, 3 * sent_.RTT().PTO(true));
}

// Gives the earliest time at which something is due. A deadline added here needs a matching step
// in onTimer or the flush that clears it or moves it on; otherwise the timer loop would wake for
// it again and again. Deadlines that are not set hold TimePoint::max() and so drop out of the
// minimum.
TimePoint ConnectionImpl::nextDeadline() const {
    TimePoint next = sent_.LossDetectionTimer();
    for (const auto& space : spaces_)
        if (!space.discarded && space.tracker) next = std::min(next, space.tracker->AckDeadline());
    if (!handshakeComplete_) {
        // A handshakeTimeout of zero falls back to the idle timeout; if that is zero too, the
        // handshake has no limit.
        const Duration timeout = config_.handshakeTimeout.count() ? config_.handshakeTimeout : config_.maxIdleTimeout;
        if (timeout.count()) next = std::min(next, startTime_ + timeout);
    } else {
        const Duration idle = idleTimeout();
        if (idle.count()) next = std::min(next, lastReceived_ + idle);
        if (config_.keepAlivePeriod.count()) {
            Duration period = config_.keepAlivePeriod;
            // Half the idle timeout leaves time for the answer to arrive. With a period of 25 s
            // and an idle timeout of 30 s, the PING goes out after 15 s.
            if (idle.count()) period = std::min(period, idle / 2);
            // Counting from the later of the two times means that a PING just sent starts a new
            // period, even before its answer arrives.
            next = std::min(next, std::max(lastReceived_, lastAckElicitingSent_) + period);
        }
    }
    next = std::min(next, pacingDeadline_);
    if (mtu_) next = std::min(next, mtu_->deadline());
    next = std::min(next, app_.previousDiscardAt);
    return next;
}

// Handles whatever is due at `now` and tolerates being called early, when nothing is. It tests the
// same conditions that nextDeadline() computes, so the two must change together. Sending is left
// to the afterEvent that follows.
void ConnectionImpl::onTimer(TimePoint now) {
    if (closed_) return;
    if (!handshakeComplete_) {
        const Duration timeout = config_.handshakeTimeout.count() ? config_.handshakeTimeout : config_.maxIdleTimeout;
        if (timeout.count() && now >= startTime_ + timeout) {
            fail(std::make_exception_ptr(HandshakeTimeoutError()));
            return;
        }
    } else {
        const Duration idle = idleTimeout();
        if (idle.count() && now >= lastReceived_ + idle) {
            // The connection ends silently: without an error code fail() sends no close packet and
            // releases the socket at once.
            fail(std::make_exception_ptr(IdleTimeoutError()));
            return;
        }
        if (config_.keepAlivePeriod.count()) {
            Duration period = config_.keepAlivePeriod;
            if (idle.count()) period = std::min(period, idle / 2);
            // Sets a flag and no more; buildPacket writes the PING, or drops it if the packet
            // elicits an ACK anyway.
            if (now >= std::max(lastReceived_, lastAckElicitingSent_) + period) pingPending_ = true;
        }
    }
    // Packets from before the last key update can no longer be opened after this. The maximum
    // marks that no old keys are held.
    if (now >= app_.previousDiscardAt) {
        app_.openerPrevious.reset();
        app_.previousDiscardAt = TimePoint::max();
    }
    if (now >= pacingDeadline_) pacingDeadline_ = TimePoint::max();
    if (mtu_ && mtu_->onTimer(now)) onMTUChanged();
    if (now >= sent_.LossDetectionTimer()) {
        auto outcome = sent_.OnLossDetectionTimeout(now);
        for (const auto& packet : outcome.lost) {
            // A lost probe tells something about the packet size and nothing about data: it
            // carries just PING and PADDING. It is neither counted in packetsLost nor has frames
            // to send again.
            if (packet.mtuProbe) {
                if (mtu_ && mtu_->onProbeLost(packet.number)) onMTUChanged();
                continue;
            }
            ++stats_.packetsLost;
            onItemsLost(packet.frames, false);
            if (mtu_) mtu_->onPacketLost(packet.number, static_cast<std::size_t>(packet.bytes));
        }
        // The original packets may still arrive, so their records are kept and a late
        // acknowledgement can still be matched to its frames. Sending the probe itself is up to
        // buildPacket, which asks ProbesPending().
        if (outcome.kind == TimeoutOutcome::Kind::Probe) {
            if (mtu_) mtu_->onProbeTimeout(sent_.PTOCount());
            // Probes carry the oldest unacknowledged data again when nothing new waits.
            for (FrameHandle handle : sent_.OldestUnackedFrames(outcome.probeSpace, 2)) onItemsLost(handle, true);
        }
    }
}

// ---- receiving -----------------------------------------------------------

void ConnectionImpl::onDatagram(std::span<std::uint8_t> datagram, TimePoint now) {
    // Takes one UDP payload apart into its packets and opens them in place, so the bytes of
    // `datagram` change. Violations found further down arrive here as TransportError and turn into
    // a close with their code.
    if (closed_) return;
    stats_.bytesReceived += datagram.size();
    try {
        bool failedToOpen = false;
        bool anyProcessed = false;
        auto process = [&](const PacketHeader& header) {
            // The parsed header holds a read-only view of the packet. Opening it needs write
            // access, so the same range is cut from the datagram by its offset.
            const std::size_t start = static_cast<std::size_t>(header.packet.data() - datagram.data());
            auto packet = datagram.subspan(start, header.packet.size());
            bool failed = false;
            onPacket(header, packet, now, failed);
            failedToOpen |= failed;
            anyProcessed |= !failed;
        };
        // The top bit of the first byte tells the two header forms apart. When it is clear, the
        // packet is 1-RTT and has no length field, so nothing can follow it.
        if (!datagram.empty() && !(datagram[0] & 0x80)) {
            // A short header takes the whole datagram: nothing to split.
            const auto header = ParsePacketHeader(datagram, scid_.size());
            failedToOpen = !header;
            if (header) process(*header);
        } else {
            const auto headers = SplitCoalescedPackets(datagram, scid_.size());
            failedToOpen = headers.empty();
            for (const auto& header : headers) {
                if (closed_) return;
                process(header);
            }
        }
        if (closed_) return;
        // A stateless reset looks like a short-header packet that fails to open. The token
        // comparison is therefore made only when something failed and no packet of the datagram
        // was accepted or deliberately ignored.
        if (failedToOpen && !anyProcessed && cids_.isStatelessReset(datagram)) {
            fail(std::make_exception_ptr(StatelessResetError()));
            return;
        }
    } catch (const TransportError& error) {
        fail(std::current_exception(), error.code, error.frameType, error.reason);
    }
}

// Handles one packet in a fixed order: checks on the header, decryption, duplicate check, then
// frames. Nothing in the connection's state depends on an ordinary packet's contents until
// decryption has succeeded. failedToOpen is set where the packet might be a stateless reset; other
// unwanted packets are dropped without it.
void ConnectionImpl::onPacket(const PacketHeader& header, std::span<std::uint8_t> packet, TimePoint now,
                              bool& failedToOpen) {
    if (header.type == PacketType::VersionNegotiation) {
        // Version negotiation is not authenticated. It counts only before the first opened packet,
        // and only if it repeats both IDs of our first flight with their roles exchanged.
        if (receivedAny_ || !(header.destinationID == scid_) || !(header.sourceID == originalDCID_)) return;
        if (OffersVersion(header, quicVersion1)) return;  // must not happen; ignore
        fail(std::make_exception_ptr(VersionNegotiationError()));
        return;
    }
    if (header.type == PacketType::Retry) {
        onRetry(header, now);
        return;
    }
    // 0-RTT packets travel from client to server, so one arriving here has no use.
    if (header.type == PacketType::ZeroRTT) return;
    // Long headers must name our handshake ID exactly. Short headers may use any of our IDs that
    // is still active.
    if (header.IsLong() && !(header.destinationID == scid_)) return;
    if (!header.IsLong() && !localIDs_->isActive(header.destinationID)) {
        failedToOpen = true;  // not ours (any more): maybe a stateless reset
        return;
    }

    const std::size_t space = header.type == PacketType::Initial     ? kInitial
                            : header.type == PacketType::Handshake ? kHandshake
                                                                   : kApplication;
    SpaceState& state = spaces_[space];
    // Without keys, not yet or no longer, the packet cannot be read and is dropped. The server
    // repeats what stays unacknowledged.
    if (state.discarded || !state.opener) {
        failedToOpen = space == kApplication;
        return;
    }
    // The server chooses its ID with its first packet. After that, an Initial packet that names
    // another source does not belong to this handshake.
    if (header.type == PacketType::Initial && receivedAny_ && !(header.sourceID == dcid_)) return;

    std::optional<UnprotectedPacket> opened;
    if (space == kApplication) {
        opened = openShort(packet, header, now);
        // The count covers the whole connection and is not reset by a key update, as the limit
        // applies to all keys together.
        if (!opened && ++app_.failedOpens >= IntegrityLimit(app_.suite))
            throw TransportError(te::aeadLimitReached, "too many packets failed authentication", false);
    } else {
        opened = UnprotectPacket(packet, header.packetNumberOffset, state.tracker->LargestReceived(), *state.opener,
                                 *state.openHP);
    }
    if (!opened) {
        failedToOpen = true;
        return;
    }
    // The check needs the full packet number, known only after decryption. It must come before the
    // frames, so that a repeated packet has no effect twice.
    if (state.tracker->IsDuplicate(opened->packetNumber)) return;

    if (!receivedAny_) {
        // Set only after a packet has been opened, so that unauthenticated bytes cannot choose the
        // server's ID or shut out a Retry. From here on we send to the ID the server picked, which
        // also becomes sequence 0 of its IDs.
        receivedAny_ = true;
        if (header.IsLong()) {
            dcid_ = header.sourceID;
            cids_.setInitial(dcid_);
        }
    }
    ++stats_.packetsReceived;
    lastReceived_ = now;
    // A quarter of the smallest round trip, but at least 1 ms: a minimum RTT of 40 ms gives 10 ms,
    // one of 2 ms gives 1 ms.
    if (space == kApplication && sent_.RTT().MinRTT() > Duration::zero())
        state.tracker->SetSteadyDelay(std::max<Duration>(sent_.RTT().MinRTT() / 4, std::chrono::milliseconds(1)));
    ackElicitingSinceReceive_ = false;

    bool ackEliciting = false;
    // onRetire needs this to refuse the retirement of the very ID the packet was sent to, so it
    // must be set before the frames are handled.
    packetDestination_ = header.destinationID;
    // The packet is recorded for acknowledgement only after its frames were accepted. One that
    // breaks a rule throws here and is not acknowledged.
    onFrames(space, LevelOf(space), opened->payload, now, ackEliciting);
    if (closed_) return;
    if (!spaces_[space].discarded)
        spaces_[space].tracker->OnPacketReceived(opened->packetNumber, now, ackEliciting);
    // Gives the first key phase its lowest packet number. For later phases openShort sets it.
    if (space == kApplication && app_.firstReceivedInPhase == invalidPacketNumber)
        app_.firstReceivedInPhase = opened->packetNumber;
}

// Opens a 1-RTT packet with the keys its phase bit and number point to. The header protection key
// stays the same across key updates, so the phase bit can be read before the packet key is chosen.
// An empty result means that the packet did not authenticate, and then no key has changed.
std::optional<UnprotectedPacket> ConnectionImpl::openShort(std::span<std::uint8_t> packet, const PacketHeader& header,
                                                           TimePoint now) {
    SpaceState& state = spaces_[kApplication];
    auto unmasked = RemoveHeaderProtection(packet, header.packetNumberOffset, *state.openHP);
    if (!unmasked) return std::nullopt;
    const PacketNumber largest = state.tracker->LargestReceived();
    if (unmasked->keyPhase == app_.recvPhase) {
        return OpenPacket(packet, header.packetNumberOffset, *unmasked, largest, *state.opener);
    }
    // The single phase bit fits both the previous and the next keys, and the packet number
    // decides. If the current phase began at packet 100, a packet 97 with the other bit is a late
    // one for the previous keys, while 180 with that bit starts a new phase.
    const PacketNumber number = DecodePacketNumber(largest, unmasked->truncatedPacketNumber,
                                                   unmasked->packetNumberLength);
    if (app_.openerPrevious && number < app_.firstReceivedInPhase)
        return OpenPacket(packet, header.packetNumberOffset, *unmasked, largest, *app_.openerPrevious);
    if (!app_.openerNext) return std::nullopt;
    auto opened = OpenPacket(packet, header.packetNumberOffset, *unmasked, largest, *app_.openerNext);
    if (!opened) return std::nullopt;
    // The peer moved to the next key phase (its own update, or its answer to ours).
    if (app_.sendPhase == app_.recvPhase) {
        // Sending is still in the phase that receiving is about to leave, so the peer began this
        // update and our sending keys follow. If we began it, startKeyUpdate has already moved
        // them and this block is skipped.
        app_.sendSecret = NextTrafficSecret(app_.suite, app_.sendSecret);
        state.sealer.emplace(PacketAEAD::FromSecret(app_.suite, app_.sendSecret));
        app_.sendPhase = !app_.sendPhase;
        app_.firstSentInPhase = sent_.NextPacketNumber(PacketNumberSpace::Application);
        app_.sealedInPhase = 0;
    }
    // The openers move along by one place: current to previous, next to current. The order
    // matters, as each step empties the place the following one fills.
    app_.openerPrevious = std::move(state.opener);
    state.opener = std::move(app_.openerNext);
    // recvSecret now belongs to the phase just entered, and openerNext is derived one step beyond
    // it. The next update can then be tried without deriving keys first.
    app_.recvSecret = NextTrafficSecret(app_.suite, app_.recvSecret);
    app_.openerNext.emplace(PacketAEAD::FromSecret(app_.suite, NextTrafficSecret(app_.suite, app_.recvSecret)));
    app_.recvPhase = unmasked->keyPhase;
    app_.firstReceivedInPhase = opened->packetNumber;
    // Packets sealed before the update may still be on their way, so the old keys stay for three
    // PTO. onTimer then drops them.
    app_.previousDiscardAt = now + 3 * sent_.RTT().PTO(false);
    app_.localUpdatePending = false;
    ++stats_.keyUpdates;
    return opened;
}

// Moves our sending keys one phase ahead; the receiving keys follow in openShort when the peer
// answers. It declines unless the handshake is confirmed, no earlier update of ours is open and
// both directions are in the same phase. The phase bit could not tell two overlapping updates
// apart.
bool ConnectionImpl::startKeyUpdate() {
    if (closed_ || !handshakeConfirmed_ || !app_.ready || app_.localUpdatePending) return false;
    if (app_.sendPhase != app_.recvPhase) return false;
    // A packet of the current phase must have been acknowledged.
    if (sent_.LargestAcked(PacketNumberSpace::Application) < app_.firstSentInPhase) return false;
    app_.sendSecret = NextTrafficSecret(app_.suite, app_.sendSecret);
    spaces_[kApplication].sealer.emplace(PacketAEAD::FromSecret(app_.suite, app_.sendSecret));
    app_.sendPhase = !app_.sendPhase;
    app_.firstSentInPhase = sent_.NextPacketNumber(PacketNumberSpace::Application);
    app_.localUpdatePending = true;
    app_.sealedInPhase = 0;
    // Makes sure that a packet goes out under the new keys even when there is no data, so the peer
    // sees the new phase and answers.
    pingPending_ = true;
    return true;
}

// The flush in afterEvent sends the PING that startKeyUpdate asked for. buildPacket calls
// startKeyUpdate directly, since it already runs inside a flush.
bool ConnectionImpl::initiateKeyUpdate() {
    if (!startKeyUpdate()) return false;
    afterEvent();
    return true;
}

// Starts the first flight again with the server's token and new ID. A Retry counts once, before
// any opened packet, with a non-empty token, a changed source ID and a valid integrity tag. That
// tag is computed over our original destination ID, so it shows that the sender saw our Initial
// packet.
void ConnectionImpl::onRetry(const PacketHeader& header, TimePoint now) {
    if (receivedAny_ || retrySCID_ || header.token.empty()) return;
    if (header.sourceID == originalDCID_) return;
    if (!(header.destinationID == scid_)) return;
    if (!VerifyRetryIntegrity(header.packet, originalDCID_)) return;
    // Kept because the server must repeat this ID in its transport parameters, where
    // onPeerTransportParameters compares it.
    retrySCID_ = header.sourceID;
    retryToken_.assign(header.token.begin(), header.token.end());
    dcid_ = header.sourceID;
    // The Initial keys depend on the destination ID, which has just changed. Header protection is
    // replaced along with them.
    auto secrets = DeriveInitialSecrets(dcid_);
    SpaceState& initial = spaces_[kInitial];
    initial.sealer.emplace(PacketAEAD::FromSecret(CipherSuite::AES128GCMSHA256, secrets.client));
    initial.sealHP.emplace(HeaderProtection::FromSecret(CipherSuite::AES128GCMSHA256, secrets.client));
    initial.opener.emplace(PacketAEAD::FromSecret(CipherSuite::AES128GCMSHA256, secrets.server));
    initial.openHP.emplace(HeaderProtection::FromSecret(CipherSuite::AES128GCMSHA256, secrets.server));
    // The packets sent so far will not be answered. Their frame records go, and the whole
    // ClientHello from offset 0 is queued again, with nothing counted as acknowledged.
    for (const auto& packet : sent_.OnRetry(now)) releaseItems(packet.frames);
    initial.cryptoAcked.clear();
    initial.cryptoPending.clear();
    initial.cryptoPending.add(0, initial.cryptoOut.size());
    // The new controller starts without the history of the abandoned flight.
    installController(makeController());
}

// Decodes the frames one after another and passes each to the part that owns its state.
// ackEliciting becomes true if at least one frame asks for an acknowledgement. Frame types without
// a branch have no further effect than that.
void ConnectionImpl::onFrames(std::size_t space, EncryptionLevel level, std::span<const std::uint8_t> payload,
                              TimePoint now, bool& ackEliciting) {
    ByteReader reader(payload);
    // A CONNECTION_CLOSE closes the connection within this loop; frames behind it in the same
    // packet are then ignored.
    while (!reader.empty() && !closed_) {
        Frame frame = DecodeFrame(reader, level, peerAckDelayExponent_, config_.maxDatagramFrameSize);
        ackEliciting |= IsAckEliciting(frame);
        std::visit(
            [&](auto& f) {
                using T = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<T, AckFrame>) {
                    onAck(space, f, now);
                } else if constexpr (std::is_same_v<T, CryptoFrame>) {
                    onCrypto(space, level, f);
                } else if constexpr (std::is_same_v<T, StreamFrame>) {
                    streams_.onStreamFrame(f);
                } else if constexpr (std::is_same_v<T, ResetStreamFrame>) {
                    streams_.onResetStream(f);
                } else if constexpr (std::is_same_v<T, StopSendingFrame>) {
                    streams_.onStopSending(f);
                } else if constexpr (std::is_same_v<T, MaxDataFrame>) {
                    streams_.onMaxData(f.maximum);
                } else if constexpr (std::is_same_v<T, MaxStreamDataFrame>) {
                    streams_.onMaxStreamData(f.streamID, f.maximum);
                } else if constexpr (std::is_same_v<T, MaxStreamsFrame>) {
                    streams_.onMaxStreams(f.bidirectional, f.maximum);
                } else if constexpr (std::is_same_v<T, NewConnectionIDFrame>) {
                    cids_.onNewConnectionID(f);
                } else if constexpr (std::is_same_v<T, RetireConnectionIDFrame>) {
                    localIDs_->onRetire(f.sequenceNumber, packetDestination_);
                } else if constexpr (std::is_same_v<T, PathChallengeFrame>) {
                    // Only stored here: the flush that follows the read writes the PATH_RESPONSE.
                    pathResponses_.push_back(f.data);
                } else if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
                    // The reason is copied because the frame's bytes lie in the receive buffer,
                    // while the error lives on.
                    std::string reason(f.reason.begin(), f.reason.end());
                    if (f.application)
                        drain(std::make_exception_ptr(ApplicationError(f.errorCode, reason, true)));
                    else
                        drain(std::make_exception_ptr(TransportError(f.errorCode, reason, true, f.frameType)));
                } else if constexpr (std::is_same_v<T, HandshakeDoneFrame>) {
                    onHandshakeDone(now);
                } else if constexpr (std::is_same_v<T, DatagramFrame>) {
                    datagramsIn_.push(f.data);
                }
            },
            frame);
    }
}

// The recovery state sorts the sent packets into acknowledged and lost ones, and each kind then
// hands its frames back to their owners. Loss does not resend anything here: it refills the queues
// for the next flush.
void ConnectionImpl::onAck(std::size_t space, const AckFrame& ack, TimePoint now) {
    auto outcome = sent_.OnAckReceived(SpaceEnum(space), ack, now);
    // The acknowledgements first: a large packet lost before a large one that
    // arrived is congestion, not a path that stopped carrying the size.
    for (const auto& packet : outcome.acked) {
        if (mtu_) {
            if (packet.mtuProbe) {
                if (mtu_->onProbeAcked(packet.number)) onMTUChanged();
            } else {
                mtu_->onPacketAcked(packet.number, static_cast<std::size_t>(packet.bytes));
            }
        }
        onItemsAcked(packet.frames);
    }
    for (const auto& packet : outcome.lost) {
        if (packet.mtuProbe) {
            if (mtu_ && mtu_->onProbeLost(packet.number)) onMTUChanged();
            continue;
        }
        ++stats_.packetsLost;
        onItemsLost(packet.frames, false);
        if (mtu_) mtu_->onPacketLost(packet.number, static_cast<std::size_t>(packet.bytes));
    }
    // The peer has received one of our ACK frames. The largest number that ACK covered, stored by
    // buildPacket with the packet, goes back to the tracker.
    if (outcome.ackedAckLargest != invalidPacketNumber && spaces_[space].tracker)
        spaces_[space].tracker->OnAckAcknowledged(outcome.ackedAckLargest);
}

// Puts the CRYPTO stream of one level back in order and gives TLS the part that has become
// contiguous. cryptoInOffset is the number of bytes already delivered, and cryptoIn holds pieces
// beyond it by their offset. Frames may repeat, overlap and arrive in any order.
void ConnectionImpl::onCrypto(std::size_t space, EncryptionLevel level, const CryptoFrame& frame) {
    SpaceState& state = spaces_[space];
    const std::uint64_t end = frame.offset + frame.data.size();
    if (end <= state.cryptoInOffset) return;
    // With 1,000 bytes delivered, a frame may end at offset 66,536 at most. The subtraction cannot
    // wrap, because frames that end at or before the delivered offset have already returned.
    if (end - state.cryptoInOffset > maxCryptoBuffer)
        throw TransportError(te::cryptoBufferExceeded, "too much CRYPTO data ahead", false, frame_type::crypto);
    std::uint64_t offset = frame.offset;
    auto data = frame.data;
    // The start of the frame was delivered before: a frame at 900 with 300 bytes and 1,000
    // delivered is cut to the 200 bytes from 1,000 on.
    if (offset < state.cryptoInOffset) {
        data = data.subspan(state.cryptoInOffset - offset);
        offset = state.cryptoInOffset;
    }
    auto& slot = state.cryptoIn[offset];
    // Of two pieces at the same offset the longer one stays, so a short repeat cannot cut off data
    // already held.
    if (slot.size() < data.size()) slot.assign(data.begin(), data.end());
    std::vector<std::uint8_t> ready;
    // Takes pieces until a gap appears. With 1,000 delivered and pieces [1000, 1300) and [1200,
    // 1500), the first adds 300 bytes and moves the offset to 1,300; the second skips 100, adds
    // 200 and moves it to 1,500.
    while (!state.cryptoIn.empty() && state.cryptoIn.begin()->first <= state.cryptoInOffset) {
        auto it = state.cryptoIn.begin();
        const std::uint64_t chunkEnd = it->first + it->second.size();
        if (chunkEnd > state.cryptoInOffset) {
            const std::size_t skip = state.cryptoInOffset - it->first;
            ready.insert(ready.end(), it->second.begin() + static_cast<std::ptrdiff_t>(skip), it->second.end());
            state.cryptoInOffset = chunkEnd;
        }
        state.cryptoIn.erase(it);
    }
    if (ready.empty()) return;
    tls().handleCryptoData(level, ready);
    // The new bytes may have given TLS secrets, an answer or the end of the handshake, which
    // driveTLS collects.
    driveTLS(Clock::now());
}

// Turns a secret from TLS into packet keys for its space. Levels other than Handshake and
// Application are ignored; the Initial keys come from the connection ID instead.
void ConnectionImpl::installSecret(TrafficSecret& secret, TimePoint now) {
    const std::size_t space = secret.level == EncryptionLevel::Handshake ? kHandshake
                            : secret.level == EncryptionLevel::Application ? kApplication
                                                                           : SIZE_MAX;
    if (space == SIZE_MAX) return;
    SpaceState& state = spaces_[space];
    if (secret.direction == Direction::Write) {
        state.sealer.emplace(PacketAEAD::FromSecret(secret.suite, secret.secret));
        state.sealHP.emplace(HeaderProtection::FromSecret(secret.suite, secret.secret));
    } else {
        state.opener.emplace(PacketAEAD::FromSecret(secret.suite, secret.secret));
        state.openHP.emplace(HeaderProtection::FromSecret(secret.suite, secret.secret));
    }
    // Secrets arrive one direction at a time, so recovery is told when the second of the two is in
    // place.
    if (space == kHandshake && state.sealer && state.opener) sent_.OnHandshakeKeysAvailable(now);
    if (space == kApplication) {
        app_.suite = secret.suite;
        if (secret.direction == Direction::Write) {
            // The secrets themselves are kept for 1-RTT, because each key update derives the
            // following one from them.
            app_.sendSecret = secret.secret.copy();
        } else {
            app_.recvSecret = secret.secret.copy();
            // Prepared ahead so that openShort can try the next phase as soon as a packet shows
            // the other phase bit.
            app_.openerNext.emplace(PacketAEAD::FromSecret(secret.suite, NextTrafficSecret(secret.suite, app_.recvSecret)));
        }
        app_.ready = state.sealer && state.opener;
        stats_.cipherSuite = secret.suite;
    }
}

// Moves what TLS has produced into the connection: first the keys, then the handshake bytes, then
// the end of the handshake. It has to run after each call that may advance TLS, or its output
// would stay there unsent.
void ConnectionImpl::driveTLS(TimePoint now) {
    for (auto& secret : tls().takeSecrets()) installSecret(secret, now);
    for (std::size_t space = 0; space < spaces_.size(); ++space) {
        auto data = tls().takeCryptoData(LevelOf(space));
        if (data.empty()) continue;
        SpaceState& state = spaces_[space];
        // cryptoOut keeps all bytes of the level from offset 0, so a stream offset is also an
        // index into it. Lost ranges and the restart after a Retry are read from it again, so it
        // must not be trimmed at the front.
        const std::uint64_t start = state.cryptoOut.size();
        state.cryptoOut.insert(state.cryptoOut.end(), data.begin(), data.end());
        state.cryptoPending.add(start, state.cryptoOut.size());
    }
    if (tls().handshakeComplete() && !handshakeComplete_) {
        // The parameters are checked before handshakeComplete_ is set. If they are refused, the
        // exception closes the connection and connect() does not report success.
        onPeerTransportParameters();
        handshakeComplete_ = true;
        lastReceived_ = now;
    }
}

// Checks the server's transport parameters and then applies its limits. Until this has run,
// streams and datagrams have no permission from the peer to use.
void ConnectionImpl::onPeerTransportParameters() {
    auto params = DecodeTransportParameters(tls().peerTransportParameters(), Sender::Server);
    auto mismatch = [](const std::optional<ConnectionID>& got, const ConnectionID& want) {
        return !got || !(*got == want);
    };
    // The IDs in packet headers were exchanged before there was any authentication. TLS protects
    // the parameters, so comparing them shows that nobody altered the IDs on the way.
    if (mismatch(params.originalDestinationConnectionID, originalDCID_) ||
        mismatch(params.initialSourceConnectionID, dcid_))
        throw TransportError(te::transportParameterError, "connection IDs in the parameters do not match", false);
    // After a Retry the parameter must be there and match; without one it must be absent.
    if (retrySCID_ ? mismatch(params.retrySourceConnectionID, *retrySCID_) : params.retrySourceConnectionID.has_value())
        throw TransportError(te::transportParameterError, "retry_source_connection_id does not match", false);
    streams_.setPeerLimits(params.initialMaxData, params.initialMaxStreamDataBidiLocal,
                           params.initialMaxStreamDataBidiRemote, params.initialMaxStreamDataUni,
                           params.initialMaxStreamsBidi, params.initialMaxStreamsUni);
    sent_.RTT().SetMaxAckDelay(params.maxAckDelay);
    peerAckDelayExponent_ = params.ackDelayExponent;
    peerMaxDatagramFrameSize_ = params.maxDatagramFrameSize;
    // The peer's maximum can lower our packet size but not raise it. Larger sizes have to be
    // proven by path MTU discovery.
    if (params.maxUDPPayloadSize < maxPacketSize_) setPacketSize(static_cast<std::size_t>(params.maxUDPPayloadSize));
    if (params.statelessResetToken) cids_.setInitialResetToken(*params.statelessResetToken);
    // Comes last, since the move empties `params`.
    peerParameters_ = std::move(params);
}

// HANDSHAKE_DONE confirms the handshake, which permits dropping the Handshake keys, issuing
// further connection IDs and starting MTU discovery. A repeated frame returns early, so these
// steps run once.
void ConnectionImpl::onHandshakeDone(TimePoint now) {
    if (handshakeConfirmed_) return;
    handshakeConfirmed_ = true;
    discardSpace(kHandshake, now);
    sent_.OnHandshakeConfirmed(now);
    if (peerParameters_) localIDs_->start(peerParameters_->activeConnectionIDLimit);
    if (!config_.disablePathMTUDiscovery && peerParameters_) {
        // Discovery starts at the present size and stops at the smaller of the two sides' limits:
        // a peer maximum of 1,400 keeps it below our 1,452.
        const std::size_t ceiling = std::min<std::size_t>(ourMaxUDPPayloadSize, peerParameters_->maxUDPPayloadSize);
        mtu_.emplace(maxPacketSize_, ceiling);
    }
}

// Gives up a packet number space for good. Incoming packets for it are dropped, nothing is sent in
// it, and the frame records of its unacknowledged packets are released without resending. The
// tracker object remains, which is why nextDeadline() tests `discarded` before asking it.
void ConnectionImpl::discardSpace(std::size_t space, TimePoint now) {
    SpaceState& state = spaces_[space];
    if (state.discarded) return;
    state.discarded = true;
    state.sealer.reset();
    state.sealHP.reset();
    state.opener.reset();
    state.openHP.reset();
    state.cryptoPending.clear();
    state.cryptoIn.clear();
    for (const auto& packet : sent_.DiscardSpace(SpaceEnum(space), now)) releaseItems(packet.frames);
}

// ---- sent frames ---------------------------------------------------------

void ConnectionImpl::onItemsAcked(FrameHandle handle) {
    // Taken out first: the ring may move its slots while the items are handled.
    std::vector<SentItem>& items = handledItems_;
    // handledItems_ is one vector reused for each call, to save allocations. The handlers below
    // must therefore not lead back into onItemsAcked or onItemsLost.
    sentItems_.take(handle, items);
    for (const auto& item : items) {
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                if constexpr (std::is_same_v<T, CryptoItem>) {
                    // The range also leaves the pending set: it may have been queued again after a
                    // presumed loss, and the acknowledgement of the first copy makes the second
                    // unnecessary.
                    spaces_[i.space].cryptoAcked.add(i.offset, i.offset + i.length);
                    spaces_[i.space].cryptoPending.remove(i.offset, i.offset + i.length);
                } else if constexpr (std::is_same_v<T, StreamFrameRecord>) {
                    streams_.onStreamFrameAcked(i);
                } else if constexpr (std::is_same_v<T, StreamManager::ControlRecord>) {
                    streams_.onControlAcked(i);
                }
            },
            item);
    }
    items.clear();
}

// Hands the frames of a packet back to their owners, which queue the contents for new packets; a
// packet is not resent as it was. keepRecord is true for probe timeouts, where the packet still
// counts as outstanding, and false once it is declared lost.
void ConnectionImpl::onItemsLost(FrameHandle handle, bool keepRecord) {
    // Taken out first, or copied when the record stays: the ring may move
    // its slots while the items are handled.
    std::vector<SentItem>& items = handledItems_;
    if (keepRecord) {
        const auto* kept = sentItems_.find(handle);
        if (!kept) return;
        items.assign(kept->begin(), kept->end());
    } else {
        sentItems_.take(handle, items);
    }
    for (const auto& item : items) {
        std::visit(
            [&](const auto& i) {
                using T = std::decay_t<decltype(i)>;
                if constexpr (std::is_same_v<T, CryptoItem>) {
                    SpaceState& state = spaces_[i.space];
                    // The keys of this space are gone, so the data could not be sent any more.
                    if (state.discarded) return;
                    state.cryptoPending.add(i.offset, i.offset + i.length);
                    // Parts that arrived in another packet are taken out again. Losing [0, 1000)
                    // after [400, 600) was acknowledged leaves [0, 400) and [600, 1000) to send.
                    for (const auto& [a, b] : state.cryptoAcked.ranges()) state.cryptoPending.remove(a, b);
                } else if constexpr (std::is_same_v<T, StreamFrameRecord>) {
                    streams_.onStreamFrameLost(i);
                } else if constexpr (std::is_same_v<T, StreamManager::ControlRecord>) {
                    streams_.onControlLost(i);
                } else if constexpr (std::is_same_v<T, RetireItem>) {
                    cids_.onRetireLost(i.sequence);
                } else if constexpr (std::is_same_v<T, NewIDItem>) {
                    localIDs_->onLost(i.frame);
                }
            },
            item);
    }
    items.clear();
}

// ---- sending -------------------------------------------------------------

bool ConnectionImpl::levelWantsToSend(std::size_t space, bool congestionAllowed, TimePoint now) const {
    // The order of the tests carries the rule: ACKs and probes may go out even when the congestion
    // window or the pacer holds back, and everything after the congestionAllowed test may not.
    // flushPackets also calls this with true to learn whether something waits for the pacer.
    const SpaceState& state = spaces_[space];
    if (state.discarded || !state.sealer) return false;
    if (state.tracker->AckDue(now)) return true;
    if (sent_.ProbesPending(SpaceEnum(space)) > 0) return true;
    if (!congestionAllowed) return false;
    if (!state.cryptoPending.empty()) return true;
    if (space != kApplication) return false;
    if (!handshakeComplete_) return false;
    // Stream data before the control frames: an upload finds its answer in
    // the first stream, where the control check walks every stream.
    return pingPending_ || !pathResponses_.empty() || cids_.hasRetirements() || localIDs_->hasPending() ||
           !datagramsOut_.empty() || streams_.hasStreamData() || streams_.hasControlFrames() ||
           sent_.WantsAckEliciting(PacketNumberSpace::Application, now);
}

// Appends one protected packet of the given space to `datagram` and records it for loss recovery.
// datagramStart marks where the current datagram begins, as the buffer may hold earlier ones. It
// returns false, with the buffer as before, if there is no room or nothing to say.
bool ConnectionImpl::buildPacket(std::size_t space, std::vector<std::uint8_t>& datagram, std::size_t datagramStart,
                                 std::size_t padTo, bool congestionAllowed, TimePoint now) {
    SpaceState& state = spaces_[space];
    const PacketNumberSpace pnSpace = SpaceEnum(space);
    const PacketNumber number = sent_.NextPacketNumber(pnSpace);
    const std::size_t pnLength = PacketNumberLength(number, sent_.LargestAcked(pnSpace));
    // Room left in this datagram: with a packet size of 1,252 and 300 bytes already taken by an
    // Initial packet, 952 remain.
    const std::size_t remaining = maxPacketSize_ - (datagram.size() - datagramStart);

    LongHeaderFields longFields;
    ShortHeaderFields shortFields;
    std::size_t headerSize = 0;
    if (space == kApplication) {
        // Until the server's first packet has set an ID, cids_ is empty and the provisional one is
        // used.
        shortFields.destinationID = cids_.current().empty() && !receivedAny_ ? dcid_ : cids_.current();
        shortFields.packetNumber = number;
        shortFields.packetNumberLength = pnLength;
        shortFields.keyPhase = app_.sendPhase;
        headerSize = ShortHeaderSize(shortFields);
    } else {
        longFields.type = space == kInitial ? PacketType::Initial : PacketType::Handshake;
        longFields.destinationID = dcid_;
        longFields.sourceID = scid_;
        longFields.token = retryToken_;
        longFields.packetNumber = number;
        longFields.packetNumberLength = pnLength;
        // The real length is known only after the frames are written. The whole remaining room
        // stands in for it, as the payload cannot be larger.
        longFields.payloadLength = remaining;
        headerSize = LongHeaderSize(longFields);
    }
    // A packet needs room for at least 8 bytes of frames besides header and tag; otherwise the
    // data waits for the next datagram.
    if (remaining < headerSize + aeadTagLength + 8) return false;
    std::size_t budget = remaining - headerSize - aeadTagLength;

    // A short header goes first and the frames straight after it; a long
    // header's length field waits for the payload, which is built aside.
    const std::size_t packetStart = datagram.size();
    const bool inPlace = space == kApplication;
    std::size_t pnOffset = 0;
    if (inPlace) {
        ByteWriter writer(datagram);
        pnOffset = WriteShortHeader(writer, shortFields);
    } else {
        payload_.clear();
    }
    std::vector<std::uint8_t>& payload = inPlace ? datagram : payload_;
    const std::size_t payloadStart = payload.size();
    ByteWriter out(payload);
    std::vector<SentItem>& items = packetItems_;
    items.clear();
    bool ackEliciting = false;
    PacketNumber largestAcked = invalidPacketNumber;

    // A probe has to carry data although the window may be full, because its acknowledgement is
    // what shows whether earlier packets were lost.
    const bool probe = sent_.ProbesPending(pnSpace) > 0;
    const bool mayCarryData = congestionAllowed || probe;

    // Outside the congestion test, as ACKs are not held back by it. An ACK also rides along before
    // it is due if new packets have arrived, which saves a packet of its own later.
    if (state.tracker->HasNewPackets() || state.tracker->AckDue(now)) {
        if (auto ack = state.tracker->BuildAck(now)) {
            const std::size_t size = EncodedSize(*ack, ourAckDelayExponent);
            if (size <= budget) {
                EncodeFrame(out, *ack, ourAckDelayExponent);
                budget -= size;
                largestAcked = ack->LargestAcked();
            }
        }
    }
    if (mayCarryData) {
        // CRYPTO data.
        while (auto range = state.cryptoPending.first()) {
            const std::size_t fits = MaxCryptoDataFitting(range->first, budget);
            if (fits == 0) break;
            // Takes the front of the first pending range, as much as fits. With [0, 3000) pending
            // and room for 1,100 bytes, this writes [0, 1100) and leaves [1100, 3000) for later
            // packets.
            const std::uint64_t length = std::min<std::uint64_t>(fits, range->second - range->first);
            CryptoFrame frame{range->first, std::span<const std::uint8_t>(state.cryptoOut).subspan(range->first, length)};
            const std::size_t size = EncodedSize(frame, 0);
            if (size > budget) break;
            EncodeFrame(out, frame, 0);
            budget -= size;
            // The item lets an acknowledgement or a loss of this packet find the same byte range
            // again.
            items.push_back(CryptoItem{space, range->first, length});
            state.cryptoPending.remove(range->first, range->first + length);
            ackEliciting = true;
        }
        if (space == kApplication && handshakeComplete_) {
            // One type byte and 8 bytes of data make 9. No item is recorded, so a lost response is
            // not repeated: the peer sends a new challenge if it still wants an answer.
            while (!pathResponses_.empty() && budget >= 9) {
                EncodeFrame(out, PathResponseFrame{pathResponses_.back()}, 0);
                pathResponses_.pop_back();
                budget -= 9;
                ackEliciting = true;
            }
            for (std::uint64_t sequence : cids_.takeRetirements()) {
                RetireConnectionIDFrame frame{sequence};
                const std::size_t size = EncodedSize(frame, 0);
                if (size > budget) {
                    // takeRetirements() has emptied the queue, so a sequence that does not fit is
                    // put back for the next packet. The loss path does the same job here, as it
                    // does for the new IDs below.
                    cids_.onRetireLost(sequence);
                    continue;
                }
                EncodeFrame(out, frame, 0);
                budget -= size;
                items.push_back(RetireItem{sequence});
                ackEliciting = true;
            }
            for (const auto& frame : localIDs_->takePending()) {
                const std::size_t size = EncodedSize(frame, 0);
                if (size > budget) {
                    localIDs_->onLost(frame);
                    continue;
                }
                EncodeFrame(out, frame, 0);
                budget -= size;
                items.push_back(NewIDItem{frame});
                ackEliciting = true;
            }
            std::vector<StreamManager::ControlRecord>& control = controlRecords_;
            control.clear();
            streams_.writeControlFrames(out, budget, control);
            for (const auto& record : control) items.push_back(record);
            ackEliciting |= !control.empty();
            // Stops at the first datagram that does not fit, which keeps their order. A datagram
            // leaves the queue once written and gets no item, so its loss is final, as QUIC
            // datagrams are unreliable.
            while (const auto* datagramPayload = datagramsOut_.front()) {
                DatagramFrame frame{*datagramPayload, true};
                const std::size_t size = EncodedSize(frame, 0);
                if (size > budget) break;
                EncodeFrame(out, frame, 0);
                budget -= size;
                datagramsOut_.pop();
                ackEliciting = true;
            }
            std::vector<StreamFrameRecord>& streamFrames = streamRecords_;
            streamFrames.clear();
            // Stream data comes last and fills what the smaller frames have left.
            streams_.writeStreamFrames(out, budget, streamFrames);
            for (const auto& record : streamFrames) items.push_back(record);
            ackEliciting |= !streamFrames.empty();
            // Recovery wants this packet acknowledged. If nothing written so far asks for that,
            // the PING below will.
            if (sent_.WantsAckEliciting(pnSpace, now)) pingPending_ = true;
        }
        const bool pingHere = (space == kApplication && pingPending_) || probe;
        // A PING is written only if no other frame elicits an ACK. With data in the packet it
        // would add a byte and achieve nothing.
        if (pingHere && !ackEliciting && budget >= 1) {
            EncodeFrame(out, PingFrame{}, 0);
            budget -= 1;
            ackEliciting = true;
        }
        // Any ACK-eliciting frame does the work of the PING, so the request is settled either way.
        if (space == kApplication && ackEliciting) pingPending_ = false;
    }
    const std::size_t payloadSize = payload.size() - payloadStart;
    if (payloadSize == 0) {
        // The short header was already written in place and has to go again, or the next packet
        // would follow a stray header.
        datagram.resize(packetStart);
        return false;
    }

    // Room for the header-protection sample, and padding of Initial datagrams.
    std::size_t padding = 0;
    if (payloadSize < MinimumPayloadLength(pnLength)) padding = MinimumPayloadLength(pnLength) - payloadSize;
    const std::size_t packetSize = headerSize + payloadSize + padding + aeadTagLength;
    const std::size_t packetEnd = packetStart - datagramStart + packetSize;
    // Extends the packet so that the datagram reaches padTo: if it would end at 900 and padTo is
    // 1,200, up to 300 bytes are added, as far as the budget allows. The zero bytes are PADDING
    // frames.
    if (padTo > packetEnd) padding += std::min(budget, padTo - packetEnd);
    payload.resize(payload.size() + padding, 0);

    // The long header can be written now that the payload length is settled. Its length field
    // covers the tag as well.
    if (!inPlace) {
        ByteWriter writer(datagram);
        longFields.payloadLength = payload.size() + aeadTagLength;
        pnOffset = WriteLongHeader(writer, longFields);
        writer.bytes(payload);
    }
    // Encryption happens in place, so the space for the tag has to exist before the call.
    datagram.resize(datagram.size() + aeadTagLength);
    auto packetBytes = std::span<std::uint8_t>(datagram).subspan(packetStart);
    // Must come before the key update test that follows: an update replaces the sealer and flips
    // sendPhase, while this header already carries the old phase.
    ProtectPacket(packetBytes, pnOffset - packetStart, number, *state.sealer, *state.sealHP);
    // Move to new keys well before the suite's confidentiality limit.
    if (space == kApplication && ++app_.sealedInPhase >= ConfidentialityLimit(app_.suite) / 2) startKeyUpdate();

    SentPacket record;
    record.number = number;
    record.space = pnSpace;
    record.sentTime = now;
    record.bytes = static_cast<ByteCount>(packetBytes.size());
    record.ackEliciting = ackEliciting;
    // Packets with just an ACK do not count against the congestion window. Padding makes even such
    // a packet count.
    record.inFlight = ackEliciting || padding > 0;
    record.largestAcked = largestAcked;
    if (!items.empty()) {
        // The record keeps a handle, and the frame list itself lives in sentItems_ until the
        // packet is acknowledged, lost or released.
        record.frames = sentItems_.add(items);
    }
    sent_.OnPacketSent(record);
    ++stats_.packetsSent;
    if (ackEliciting) {
        ackElicitingSinceReceive_ = true;
        lastAckElicitingSent_ = now;
    }
    return true;
}

void ConnectionImpl::sendDatagramBytes(std::span<const std::uint8_t> bytes) {
    sendBatch_.sendAlone(socket_.native_handle(), server_.data(), static_cast<socklen_t>(server_.size()), bytes);
}

// flushPackets hands datagrams to the batch, and this sends what the batch still holds at the end.
// Without that last step the final packets of a flush would stay in memory.
void ConnectionImpl::flush(TimePoint now) {
    flushPackets(now);
    if (socket_.is_open())
        sendBatch_.send(socket_.native_handle(), server_.data(), static_cast<socklen_t>(server_.size()));
}

void ConnectionImpl::flushPackets(TimePoint now) {
    pacingDeadline_ = TimePoint::max();
    // The probe goes out first, before ordinary packets can use up the window.
    maybeSendMTUProbe(now);
    // Each round builds one datagram, so a call produces at most 256 besides a probe and cannot
    // hold the strand without end.
    for (int guard = 0; guard < 256 && !closed_; ++guard) {
        bool congestionAllowed = sent_.CanSend();
        TimePoint paced = TimePoint::max();
        if (congestionAllowed) {
            // Pacing comes in two forms: the controller names a time, or it reports an empty
            // budget, which is looked at again after 1 ms. Both block data while ACKs and probes
            // still pass.
            const TimePoint when = sent_.TimeUntilSend();
            if (when != TimePoint{} && when > now) {
                congestionAllowed = false;
                paced = when;
            } else if (!sent_.HasPacingBudget(now)) {
                congestionAllowed = false;
                paced = now + std::chrono::milliseconds(1);
            }
        }
        // All spaces are asked before anything is built, because padding belongs in the datagram's
        // last packet and `last` has to be known by then.
        std::array<bool, 3> wants{};
        std::size_t last = SIZE_MAX;
        for (std::size_t space = 0; space < 3; ++space) {
            wants[space] = levelWantsToSend(space, congestionAllowed, now);
            if (wants[space]) last = space;
        }
        // The pacer's time matters only to what waits for it: with nothing
        // to send (a download's receiver) it would only wake the timer.
        if (paced != TimePoint::max()) {
            for (std::size_t space = 0; space < 3; ++space) {
                // Finds a space that would send if the pacer allowed it. Only then is the timer
                // set for the pacer's time.
                if (!wants[space] && levelWantsToSend(space, true, now)) {
                    pacingDeadline_ = paced;
                    break;
                }
            }
        }
        if (last == SIZE_MAX) return;
        // Built in place after the datagrams the send batch holds.
        std::vector<std::uint8_t>& datagram = sendBatch_.buffer();
        const std::size_t start = datagram.size();
        bool hasInitial = false;
        bool sentHandshake = false;
        for (std::size_t space = 0; space < 3; ++space) {
            if (!wants[space]) continue;
            const bool initialInDatagram = hasInitial || space == kInitial;
            // A datagram with an Initial packet must have at least 1,200 bytes. If Initial and
            // Handshake packets share it, the Handshake packet, being the last, gets the padding.
            const std::size_t padTo = initialInDatagram && space == last ? std::max<std::size_t>(1200, config_.initialPacketSize) : 0;
            if (buildPacket(space, datagram, start, std::min(padTo, maxPacketSize_), congestionAllowed, now)) {
                hasInitial |= space == kInitial;
                sentHandshake |= space == kHandshake;
            }
        }
        // The spaces wanted to send but no packet came of it. Another round would give the same
        // result, so the loop ends here.
        if (datagram.size() == start) return;
        sendBatch_.commit(socket_.native_handle(), server_.data(), static_cast<socklen_t>(server_.size()), start);
        // The client drops its Initial keys once it sends a Handshake packet.
        if (sentHandshake && !spaces_[kInitial].discarded) discardSpace(kInitial, now);
    }
}

// ---- path MTU --------------------------------------------------------------

void ConnectionImpl::maybeSendMTUProbe(TimePoint now) {
    if (!mtu_ || closed_ || !handshakeConfirmed_ || !spaces_[kApplication].sealer) return;
    // Checking a suspected black hole cannot wait for the window: the
    // packets that fill it may be the ones the path no longer carries.
    if (!sent_.CanSend() && !mtu_->confirming()) return;
    const std::size_t size = mtu_->nextProbe(now);
    // Zero means that no probe is wanted at present.
    if (size == 0) return;
    // PING and PADDING to exactly `size` bytes, alone in its datagram.
    const PacketNumber number = sent_.NextPacketNumber(PacketNumberSpace::Application);
    const std::size_t pnLength = PacketNumberLength(number, sent_.LargestAcked(PacketNumberSpace::Application));
    ShortHeaderFields fields{cids_.current(), number, pnLength, false, app_.sendPhase};
    const std::size_t header = ShortHeaderSize(fields);
    if (size < header + aeadTagLength + MinimumPayloadLength(pnLength)) return;
    std::vector<std::uint8_t> datagram;
    datagram.reserve(size);
    ByteWriter writer(datagram);
    const std::size_t pnOffset = WriteShortHeader(writer, fields);
    datagram.push_back(0x01);  // PING; the zeros after it are PADDING
    // The zeros run to the full size, tag included: ProtectPacket puts the tag over the last of
    // them. The datagram is thus exactly as long as the size under test.
    datagram.resize(size, 0);
    ProtectPacket(datagram, pnOffset, number, *spaces_[kApplication].sealer, *spaces_[kApplication].sealHP);
    SentPacket record;
    record.number = number;
    record.space = PacketNumberSpace::Application;
    record.sentTime = now;
    record.bytes = static_cast<ByteCount>(size);
    record.ackEliciting = true;
    // The mark keeps the loss of a probe out of the normal loss handling in onAck and onTimer.
    record.mtuProbe = true;
    sent_.OnPacketSent(record);
    ++stats_.packetsSent;
    // Probes use the same keys as data and count towards the confidentiality limit. The limit
    // itself is tested at the next ordinary packet.
    ++app_.sealedInPhase;
    sendDatagramBytes(datagram);
    // If no acknowledgement has come after three PTO, the discovery can act on its own deadline,
    // which nextDeadline() includes.
    mtu_->onProbeSent(number, size, now, 3 * sent_.RTT().PTO(true));
}

void ConnectionImpl::onMTUChanged() {
    setPacketSize(mtu_->current());
    // After the size shrinks, a queued datagram may fit into no packet any more. It would block
    // the queue for good, since buildPacket stops at the first one that does not fit.
    datagramsOut_.dropLargerThan(maxDatagramPayload());
}

// The packet size and the controller's datagram size must agree, so later changes go through here
// and not straight to maxPacketSize_.
void ConnectionImpl::setPacketSize(std::size_t size) {
    maxPacketSize_ = size;
    sent_.Controller().SetMaxDatagramSize(static_cast<ByteCount>(size));
}

void ConnectionImpl::installController(std::unique_ptr<CongestionController> controller) {
    // A controller made elsewhere learns the size the packets have now.
    controller->SetMaxDatagramSize(static_cast<ByteCount>(maxPacketSize_));
    sent_.SetCongestionController(std::move(controller));
}

// ---- closing -------------------------------------------------------------

void ConnectionImpl::sendClose() {
    // Does nothing unless fail() or close() has left a close to send. The request is cleared at
    // once, so the packet is built a single time; repeats use the stored copy.
    if (!closeToSend_) return;
    const PendingClose close = *closeToSend_;
    closeToSend_.reset();
    std::vector<std::uint8_t> datagram;
    // 1-RTT when possible; before that Initial and Handshake, where an
    // application close travels as APPLICATION_ERROR (RFC 9000, section 10.2.3).
    std::vector<std::size_t> levels;
    // Before the handshake is complete the server may hold either set of keys, so the close goes
    // out at each level we can still seal, coalesced into one datagram.
    if (spaces_[kApplication].sealer && handshakeComplete_) levels = {kApplication};
    else {
        if (!spaces_[kInitial].discarded && spaces_[kInitial].sealer) levels.push_back(kInitial);
        if (!spaces_[kHandshake].discarded && spaces_[kHandshake].sealer) levels.push_back(kHandshake);
    }
    for (std::size_t space : levels) {
        SpaceState& state = spaces_[space];
        ConnectionCloseFrame frame;
        frame.application = close.application && space == kApplication;
        frame.errorCode = close.application && space != kApplication ? te::applicationError : close.code;
        frame.frameType = close.frameType;
        // The reason text goes only into a 1-RTT close; the handshake levels get an empty one. It
        // is cut to 512 bytes to keep the packet small.
        std::string reason = space == kApplication ? close.reason : std::string();
        if (reason.size() > 512) reason.resize(512);
        frame.reason = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        std::vector<std::uint8_t> payload;
        ByteWriter out(payload);
        EncodeFrame(out, frame, 0);
        const PacketNumber number = sent_.NextPacketNumber(SpaceEnum(space));
        const std::size_t pnLength = PacketNumberLength(number, sent_.LargestAcked(SpaceEnum(space)));
        if (payload.size() < MinimumPayloadLength(pnLength)) payload.resize(MinimumPayloadLength(pnLength), 0);
        const std::size_t packetStart = datagram.size();
        ByteWriter writer(datagram);
        std::size_t pnOffset = 0;
        if (space == kApplication) {
            ShortHeaderFields fields{cids_.current(), number, pnLength, false, app_.sendPhase};
            pnOffset = WriteShortHeader(writer, fields);
        } else {
            LongHeaderFields fields;
            fields.type = space == kInitial ? PacketType::Initial : PacketType::Handshake;
            fields.destinationID = dcid_;
            fields.sourceID = scid_;
            fields.token = retryToken_;
            fields.packetNumber = number;
            fields.packetNumberLength = pnLength;
            if (space == kInitial) {
                // Initial datagrams are padded to 1,200 bytes.
                const std::size_t header = LongHeaderSize(fields);
                // Zero bytes behind the close frame are PADDING and bring the Initial packet up to
                // size.
                if (header + payload.size() + aeadTagLength < 1200)
                    payload.resize(1200 - header - aeadTagLength, 0);
            }
            fields.payloadLength = payload.size() + aeadTagLength;
            pnOffset = WriteLongHeader(writer, fields);
        }
        writer.bytes(payload);
        datagram.resize(datagram.size() + aeadTagLength);
        ProtectPacket(std::span<std::uint8_t>(datagram).subspan(packetStart), pnOffset - packetStart, number,
                      *state.sealer, *state.sealHP);
    }
    if (datagram.empty()) return;
    sendDatagramBytes(datagram);
    // Kept so that onDatagramWhileClosing can answer with the same bytes, without keys or a new
    // packet number.
    closePacket_ = std::move(datagram);
}

// Ends the connection because of a local error; the first error stays and later ones are ignored.
// With a transport code the peer is told and the connection lingers. Without one, as after a
// timeout or a stateless reset, it is released at once. The error is stored before shutdown()
// wakes the waiters, so that they find it.
void ConnectionImpl::fail(std::exception_ptr error, std::optional<std::uint64_t> transportCode,
                          std::uint64_t frameType, std::string reason) {
    if (closed_) return;
    error_ = std::move(error);
    if (transportCode) closeToSend_ = PendingClose{false, *transportCode, frameType, std::move(reason)};
    shutdown(transportCode.has_value());
}

// The peer has closed. No close packet is made, so closePacket_ stays empty and nothing is
// answered during the linger period.
void ConnectionImpl::drain(std::exception_ptr error) {
    if (closed_) return;
    error_ = std::move(error);
    shutdown(true);
}

// The user's close. Before connect() there is no peer to tell, so the socket is released without
// lingering. Calling it again has no effect.
void ConnectionImpl::close(std::uint64_t code, std::string reason) {
    if (closed_) return;
    error_ = std::make_exception_ptr(ApplicationError(code, reason, false));
    if (started_) closeToSend_ = PendingClose{true, code, 0, std::move(reason)};
    shutdown(started_);
}

// The common end of fail, drain and close. The close packet goes out first, while keys and socket
// are at hand; closed_ then stops normal traffic, and the waiters wake to see it.
void ConnectionImpl::shutdown(bool linger) {
    if (socket_.is_open()) sendClose();
    closed_ = true;
    wakeAll();
    if (linger && socket_.is_open() && !released_) {
        // Three PTO, so that the peer's packets still in flight find us
        // closing (RFC 9000, section 10.2).
        lingerUntil_ = Clock::now() + 3 * sent_.RTT().PTO(true);
        // timerLoop wakes from this change, waits until lingerUntil_ and then calls release().
        timer_.expires_at(lingerUntil_);
        return;
    }
    release();
}

void ConnectionImpl::release() {
    // Set before the socket and the timer are cancelled: the loops wake from that, test this flag
    // and end, and with them go their references to the connection.
    released_ = true;
    closePacket_.clear();
    closePacket_.shrink_to_fit();
    boost::system::error_code ec;
    socket_.close(ec);
    timer_.cancel();
    wakeAll();
}

void ConnectionImpl::onDatagramWhileClosing() {
    // Draining: nothing goes out. Closing: the same close again, for the
    // 1st, 2nd, 4th, 8th ... datagram, so a peer that keeps sending cannot
    // make us send as much as it does.
    if (closePacket_.empty()) return;
    ++datagramsWhileClosing_;
    // A power of two has a single bit set: for the 4th datagram 4 & 3 is 0 and the close is sent,
    // for the 6th 6 & 5 is 4 and it is not.
    if ((datagramsWhileClosing_ & (datagramsWhileClosing_ - 1)) == 0) sendDatagramBytes(closePacket_);
}

// ---- user operations -----------------------------------------------------

asio::awaitable<Stream> ConnectionImpl::openStream(bool unidirectional) {
    // Does not wait for a free stream: at the peer's limit it throws, and the caller may try again
    // later.
    throwIfClosed();
    if (!handshakeComplete_) throw Error("the connection is not established");
    auto stream = streams_.open(unidirectional);
    if (!stream) {
        afterEvent();  // STREAMS_BLOCKED
        throw StreamLimitError();
    }
    co_return Stream(shared_from_this(), std::move(stream));
}

asio::awaitable<Stream> ConnectionImpl::acceptStream() {
    // Each wake-up tests both conditions again, since wakeAll() does not say what happened. A
    // closed connection throws even if accepted streams are still queued.
    for (;;) {
        throwIfClosed();
        if (auto stream = streams_.accept()) co_return Stream(shared_from_this(), std::move(stream));
        co_await wait(TimePoint{});
    }
}

// The order of the checks sets the meaning: a stream error comes before data, data before the end
// of the stream, and that before the connection's error. Bytes already received can thus still be
// read after the connection has closed. An empty buffer returns 0 at once, so 0 does not signal
// the end; EndOfStream does.
asio::awaitable<std::size_t> ConnectionImpl::read(std::shared_ptr<StreamState> stream, std::span<std::uint8_t> buffer) {
    if (!stream->hasRecv) throw Error("stream has no receive side");
    for (;;) {
        if (stream->readError)
            throw StreamError(static_cast<std::int64_t>(stream->id), *stream->readError, stream->readErrorRemote);
        if (buffer.empty()) co_return 0;
        const std::size_t n = streams_.read(*stream, buffer, Clock::now(), sent_.RTT().SmoothedRTT());
        if (n > 0) {
            // What was read moves the receive windows on; only a window
            // update (or a stream limit freed by a stream that ended) has
            // anything to send.
            if (streams_.hasControlFrames()) afterEvent();
            co_return n;
        }
        // The end is reached when all bytes up to the final size have been read. A FIN that
        // arrived ahead of missing data does not count yet.
        if (stream->finalSize && stream->readOffset == *stream->finalSize) throw EndOfStream();
        throwIfClosed();
        if (stream->readDeadline != TimePoint{} && Clock::now() >= stream->readDeadline) throw DeadlineExceededError();
        // While waiting, bytes that arrive in order go straight into the
        // buffer instead of through the stream's ring. The offer ends with
        // the wait, also when this frame goes without resuming (it keeps the
        // connection alive for that).
        streams_.offer(*stream, buffer);
        struct OfferEnd {
            std::shared_ptr<ConnectionImpl> connection;
            StreamState& stream;
            ~OfferEnd() { connection->streams_.takeOffered(stream, Clock::now(), connection->sent_.RTT().SmoothedRTT()); }
        };
        std::size_t direct = 0;
        {
            // The buffer belongs to the caller, so the stream must not write to it once this frame
            // is gone. The destructor withdraws the offer on every way out of the block.
            OfferEnd end{shared_from_this(), *stream};
            co_await wait(stream->readDeadline);
            direct = streams_.takeOffered(*stream, Clock::now(), sent_.RTT().SmoothedRTT());
        }
        if (stream->readError)
            throw StreamError(static_cast<std::int64_t>(stream->id), *stream->readError, stream->readErrorRemote);
        // With no direct bytes the wake-up was for something else, or the data is in the stream's
        // ring, and the loop starts over.
        if (direct > 0) {
            if (streams_.hasControlFrames()) afterEvent();
            co_return direct;
        }
    }
}

// Returns once all data has been taken into the stream's buffer, which is earlier than its
// delivery. `data` is a view, so its bytes must stay valid until the coroutine ends.
asio::awaitable<void> ConnectionImpl::write(std::shared_ptr<StreamState> stream, std::span<const std::uint8_t> data) {
    if (!stream->hasSend) throw Error("stream has no send side");
    while (!data.empty()) {
        throwIfClosed();
        if (stream->writeError)
            throw StreamError(static_cast<std::int64_t>(stream->id), *stream->writeError, stream->writeErrorRemote);
        if (stream->finQueued) throw Error("write on a closed stream");
        // The amount held for this stream, which shrinks as sendBase moves up. If it has reached
        // the maximum, the writer waits; otherwise just the free part is filled, and the loop
        // returns for the rest.
        const std::uint64_t buffered = stream->writeOffset - stream->sendBase;
        if (buffered < StreamManager::maxBufferedPerStream) {
            const std::size_t n =
                std::min<std::size_t>(data.size(), StreamManager::maxBufferedPerStream - buffered);
            streams_.write(*stream, data.first(n));
            data = data.subspan(n);
            afterEvent();
            continue;
        }
        // Tested only when the buffer is full, so a write that finds room succeeds even after its
        // deadline.
        if (stream->writeDeadline != TimePoint{} && Clock::now() >= stream->writeDeadline)
            throw DeadlineExceededError();
        co_await wait(stream->writeDeadline);
    }
}

void ConnectionImpl::finishStream(StreamState& stream) {
    // Throws on a closed connection, unlike the two cancel functions below, as the end of the data
    // could no longer be delivered.
    throwIfClosed();
    if (!stream.hasSend) return;
    streams_.finish(stream);
    afterEvent();
}

void ConnectionImpl::cancelRead(StreamState& stream, std::uint64_t code) {
    // With the connection gone there is nothing left to cancel, so this is quietly ignored.
    if (closed_) return;
    streams_.cancelRead(stream, code);
    afterEvent();
}

void ConnectionImpl::cancelWrite(StreamState& stream, std::uint64_t code) {
    if (closed_) return;
    streams_.cancelWrite(stream, code);
    afterEvent();
}

// The largest payload that fits one packet now; zero means datagrams are not usable, as both sides
// have to allow them. The value follows the packet size, so it can change during the connection.
std::size_t ConnectionImpl::maxDatagramPayload() const {
    if (!peerMaxDatagramFrameSize_ || *peerMaxDatagramFrameSize_ == 0 || config_.maxDatagramFrameSize == 0) return 0;
    ShortHeaderFields fields{cids_.current(), 0, 4, false, false};
    // Assumes a 4-byte packet number, the longest there is. With packets of 1,252 bytes, an 8-byte
    // ID and a 16-byte tag, the header takes 13 bytes and 1,223 remain for the frame.
    const std::size_t available = maxPacketSize_ - ShortHeaderSize(fields) - aeadTagLength;
    const std::size_t limit = std::min<std::size_t>(available, *peerMaxDatagramFrameSize_);
    return MaxDatagramDataFitting(limit, true);
}

void ConnectionImpl::sendDatagram(std::span<const std::uint8_t> payload) {
    throwIfClosed();
    if (!handshakeComplete_) throw Error("the connection is not established");
    const std::size_t max = maxDatagramPayload();
    // Refused here because an oversized datagram would block the queue. If the packet size drops
    // later, onMTUChanged removes those that no longer fit.
    if (payload.size() > max) throw DatagramTooLargeError(static_cast<ByteCount>(max));
    datagramsOut_.push(payload);
    afterEvent();
}

asio::awaitable<std::vector<std::uint8_t>> ConnectionImpl::receiveDatagram() {
    for (;;) {
        // The queue is looked at before the connection's state, so datagrams that came in before
        // the close can still be fetched.
        if (auto payload = datagramsIn_.pop()) co_return std::move(*payload);
        throwIfClosed();
        co_await wait(TimePoint{});
    }
}

void ConnectionImpl::setCongestionController(std::unique_ptr<CongestionController> controller) {
    // Null leaves the present controller in place.
    if (controller) installController(std::move(controller));
}

ConnectionStats ConnectionImpl::stats() const {
    // A copy of the running counters, completed with values that recovery and the send batch keep
    // themselves.
    ConnectionStats stats = stats_;
    stats.minRTT = sent_.RTT().MinRTT();
    stats.smoothedRTT = sent_.RTT().SmoothedRTT();
    stats.latestRTT = sent_.RTT().LatestRTT();
    stats.congestionWindow = sent_.Controller().GetCongestionWindow();
    stats.bytesInFlight = sent_.BytesInFlight();
    const auto& sends = sendBatch_.counters();
    stats.bytesSent = sends.bytesSent;
    stats.segmentedSends = sends.segmentedSends;
    stats.segmentedDatagramsSent = sends.segmentedDatagrams;
    stats.segmentationRefusals = sends.refusals;
    return stats;
}

std::string ConnectionImpl::localAddress() const {
    boost::system::error_code ec;
    const auto endpoint = socket_.local_endpoint(ec);
    // Gives an empty string when there is no local endpoint to report, for example after the
    // socket was closed.
    if (ec) return {};
    const auto address = endpoint.address();
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(endpoint.port());
}

std::string ConnectionImpl::remoteAddress() const {
    const auto address = server_.address();
    // The brackets separate the colons of an IPv6 address from the one before the port.
    return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(server_.port());
}

}  // namespace orvinta::rushline::quic::detail
