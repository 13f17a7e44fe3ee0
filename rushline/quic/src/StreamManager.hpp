#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ByteQueue.hpp"
#include "IntervalSet.hpp"
#include "rushline/quic/Frames.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic::detail {

// Stream IDs (RFC 9000, section 2.1): bit 0 server-initiated, bit 1 unidirectional.
constexpr bool IsClientInitiated(std::uint64_t id) { return (id & 1) == 0; }
constexpr bool IsUnidirectional(std::uint64_t id) { return (id & 2) != 0; }

// Receive-window growth: doubles while updates come faster than the
// reader's round trip allows, up to the maximum.
struct ReceiveWindow {
    std::uint64_t window = 0;
    std::uint64_t maxWindow = 0;
    std::uint64_t limit = 0;  // the limit advertised to the peer
    TimePoint lastUpdate{};
    bool updatePending = false;

    // After `consumed` bytes have been read: whether to advertise a new limit.
    bool onConsumed(std::uint64_t consumed, TimePoint now, Duration rtt);
};

// One stream's state, shared by the stream handle and the manager.
struct StreamState {
    std::uint64_t id = 0;
    bool hasSend = true;
    bool hasRecv = true;

    // Send side: bytes from sendBase (everything below is acknowledged).
    // Keeps up to 64 KiB once sent and acknowledged, so an idle stream holds little.
    ByteQueue sendBuffer{64 * 1024};
    std::uint64_t sendBase = 0;
    std::uint64_t writeOffset = 0;  // bytes the user wrote
    std::uint64_t sentOffset = 0;   // new data sent so far
    IntervalSet sendLost;           // to send again
    IntervalSet sendAcked;          // acknowledged above sendBase
    std::uint64_t sendLimit = 0;    // the peer's MAX_STREAM_DATA
    std::uint64_t blockedAt = UINT64_MAX;  // limit of the last STREAM_DATA_BLOCKED
    bool finQueued = false;
    bool finSent = false;
    bool finLost = false;
    bool finAcked = false;
    bool resetQueued = false;  // RESET_STREAM to send
    bool resetSent = false;
    bool resetAcked = false;
    std::uint64_t resetCode = 0;
    // STOP_SENDING from the peer, or cancelWrite: writes fail.
    std::optional<std::uint64_t> writeError;
    bool writeErrorRemote = false;

    // Receive side: the bytes from readOffset on that arrived in order sit
    // in `ready`; pieces beyond a gap wait in `chunks`.
    ByteQueue ready;
    std::map<std::uint64_t, std::vector<std::uint8_t>> chunks;
    // The buffer of a waiting read: bytes that arrive in order while `ready`
    // is empty go straight into it (readOffset counts them at once; the
    // connection's consumed count when the read takes them).
    std::span<std::uint8_t> offered;
    std::size_t offeredFilled = 0;
    std::uint64_t readOffset = 0;
    std::uint64_t highestReceived = 0;
    std::optional<std::uint64_t> finalSize;
    ReceiveWindow recvWindow;
    bool stopQueued = false;  // STOP_SENDING to send
    std::uint64_t stopCode = 0;
    // RESET_STREAM from the peer, or cancelRead: reads fail.
    std::optional<std::uint64_t> readError;
    bool readErrorRemote = false;

    // Deadlines of the handle (TimePoint{} none).
    TimePoint readDeadline{};
    TimePoint writeDeadline{};
    // Bumped on every change a waiter may care about.
    std::uint64_t version = 0;

    std::uint64_t bufferedUnsent() const { return writeOffset - sentOffset; }
    std::size_t readyBytes() const { return ready.size(); }
    std::uint64_t contiguousEnd() const { return readOffset + readyBytes(); }
    void clearReceived() {
        ready.clear();
        chunks.clear();
    }
    bool readable() const;
    bool sendDone() const { return !hasSend || finAcked || resetAcked; }
    bool recvDone() const;
    bool hasDataToSend() const;
};

struct StreamFrameRecord {
    std::uint64_t id;
    std::uint64_t offset;
    std::uint64_t length;
    bool fin;
};

// The connection's streams and flow control in both directions.
class StreamManager {
public:
    struct Limits {
        std::uint64_t initialStreamWindow, maxStreamWindow, initialConnectionWindow, maxConnectionWindow;
        std::uint64_t maxIncomingBidi, maxIncomingUni;
    };
    static constexpr std::uint64_t maxBufferedPerStream = 1024 * 1024;

    explicit StreamManager(Limits limits);

    // The peer's transport parameters.
    void setPeerLimits(std::uint64_t maxData, std::uint64_t bidiLocal, std::uint64_t bidiRemote, std::uint64_t uni,
                       std::uint64_t maxStreamsBidi, std::uint64_t maxStreamsUni);

    // Nothing when the peer's stream limit is reached.
    std::shared_ptr<StreamState> open(bool unidirectional);
    std::shared_ptr<StreamState> accept();
    bool hasAcceptable() const { return !acceptQueue_.empty(); }

    // Received frames; TransportError on violations.
    void onStreamFrame(const StreamFrame& frame);
    void onResetStream(const ResetStreamFrame& frame);
    void onStopSending(const StopSendingFrame& frame);
    void onMaxData(std::uint64_t maximum);
    void onMaxStreamData(std::uint64_t id, std::uint64_t maximum);
    void onMaxStreams(bool bidirectional, std::uint64_t maximum);

    // User operations (the stream belongs to this manager).
    std::size_t read(StreamState& stream, std::span<std::uint8_t> out, TimePoint now, Duration rtt);
    // A read that found nothing offers its buffer until takeOffered, which
    // gives the count of bytes that went into it and reads them as read()
    // does. The buffer must outlive the offer.
    void offer(StreamState& stream, std::span<std::uint8_t> buffer);
    std::size_t takeOffered(StreamState& stream, TimePoint now, Duration rtt);
    void write(StreamState& stream, std::span<const std::uint8_t> data);
    void finish(StreamState& stream);
    void cancelRead(StreamState& stream, std::uint64_t code);
    void cancelWrite(StreamState& stream, std::uint64_t code);

    // Frame production for a packet: control frames first, then stream data.
    // Each appends what it wrote to `records`/`control` for loss handling.
    struct ControlRecord {
        enum class Kind { MaxData, MaxStreamData, MaxStreamsBidi, MaxStreamsUni, ResetStream, StopSending,
                          DataBlocked, StreamDataBlocked, StreamsBlockedBidi, StreamsBlockedUni };
        Kind kind;
        std::uint64_t id = 0;
    };
    bool hasControlFrames() const;
    bool hasStreamData() const;
    // Writes control frames while they fit into `budget` bytes.
    void writeControlFrames(ByteWriter& out, std::size_t& budget, std::vector<ControlRecord>& written);
    // Writes stream frames while they fit; the last may omit its length when
    // `mayEndPacket` (then it takes the rest of the budget).
    void writeStreamFrames(ByteWriter& out, std::size_t& budget, std::vector<StreamFrameRecord>& written);

    void onStreamFrameAcked(const StreamFrameRecord& record);
    void onStreamFrameLost(const StreamFrameRecord& record);
    void onControlAcked(const ControlRecord& record);
    void onControlLost(const ControlRecord& record);

    std::shared_ptr<StreamState> find(std::uint64_t id) const;
    std::vector<std::shared_ptr<StreamState>> all() const;

    std::uint64_t connectionSendLimit() const { return connSendLimit_; }
    std::uint64_t connectionSent() const { return connSent_; }
    const ReceiveWindow& connectionWindow() const { return connWindow_; }

private:
    std::shared_ptr<StreamState> create(std::uint64_t id);
    std::shared_ptr<StreamState> getOrCreateRemote(std::uint64_t id, std::uint64_t frameType);
    void touched(StreamState& stream);
    // Bytes the reader took: they free connection credit (and stream credit
    // while the stream is open).
    void consumed(StreamState& stream, std::size_t bytes, TimePoint now, Duration rtt);
    // Done both ways with nothing left to send: the stream may go.
    static bool removable(const StreamState& stream);
    void maybeRemove(const std::shared_ptr<StreamState>& stream);

    Limits limits_;
    std::map<std::uint64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> acceptQueue_;
    // Round-robin position for stream data.
    std::uint64_t nextSendAfter_ = 0;

    std::uint64_t peerBidiLocal_ = 0, peerBidiRemote_ = 0, peerUni_ = 0;
    std::uint64_t nextBidi_ = 0, nextUni_ = 0;  // counts of our opened streams
    std::uint64_t maxLocalBidi_ = 0, maxLocalUni_ = 0;
    bool bidiBlockedPending_ = false, uniBlockedPending_ = false;

    // Remote streams: counts opened, limits advertised, closed counts.
    std::uint64_t remoteBidiOpened_ = 0, remoteUniOpened_ = 0;
    std::uint64_t remoteBidiLimit_ = 0, remoteUniLimit_ = 0;
    std::uint64_t remoteBidiClosed_ = 0, remoteUniClosed_ = 0;
    bool maxStreamsBidiPending_ = false, maxStreamsUniPending_ = false;

    // Connection flow control.
    std::uint64_t connSendLimit_ = 0;
    std::uint64_t connSent_ = 0;
    std::uint64_t connBlockedAt_ = UINT64_MAX;
    bool dataBlockedPending_ = false;
    ReceiveWindow connWindow_;
    std::uint64_t connReceived_ = 0;  // sum of highest offsets
    std::uint64_t connConsumed_ = 0;
};

}  // namespace orvinta::rushline::quic::detail
