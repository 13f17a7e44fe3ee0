#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <vector>

#include "rushline/quic/CongestionController.hpp"
#include "rushline/quic/RTTStats.hpp"

namespace orvinta::rushline::proxycore::congestion::linkmodel {

using quic::ByteCount;
using quic::Duration;
using quic::PacketNumber;
using quic::TimePoint;

// Whether the link drops the packet with this sequence number (0, 1, ...),
// sent at this time after the start of the run.
using LossPattern = std::function<bool(std::uint64_t sequence, Duration sinceStart)>;

LossPattern NoLoss();
// Drops packets n-1, 2n-1, ...
LossPattern EveryNth(std::uint64_t n);
// Drops each packet with the probability, from a seeded generator.
LossPattern RandomLoss(double probability, std::uint64_t seed);
// Drops everything sent in [from, to) after the start.
LossPattern DropDuring(Duration from, Duration to);
// Drops when either pattern does.
LossPattern Either(LossPattern first, LossPattern second);

// One bottleneck with a drop-tail queue, fixed propagation delay, a loss
// pattern and a receiver that acknowledges the way a QUIC peer does.
struct LinkConfig {
    // Bottleneck rate in bytes per second.
    std::int64_t bandwidth = 1'250'000;
    // Propagation round trip, half each way; queueing comes on top.
    Duration rtt = std::chrono::milliseconds(50);
    // Bytes the bottleneck queue holds; 0 means one bandwidth-delay product.
    ByteCount queueBytes = 0;
    LossPattern loss;
    ByteCount packetSize = 1'280;
    // The receiver acks every n-th packet, or after maxAckDelay.
    int ackEvery = 2;
    Duration maxAckDelay = std::chrono::milliseconds(25);
    // Above zero: acks leave the receiver only at multiples of this
    // interval (ack aggregation on the return path).
    Duration ackBatchInterval{0};
    // Set: the application offers data at this rate (bytes per second);
    // otherwise it always has data.
    std::optional<std::int64_t> applicationRate;
};

struct LinkStats {
    std::uint64_t packetsSent = 0;
    std::uint64_t packetsDelivered = 0;
    std::uint64_t packetsAcked = 0;
    std::uint64_t packetsDeclaredLost = 0;
    std::uint64_t droppedByQueue = 0;
    std::uint64_t droppedByPattern = 0;
    std::uint64_t ackEvents = 0;
    ByteCount bytesSent = 0;
    ByteCount bytesDelivered = 0;
    ByteCount maxQueueBytes = 0;
};

// Drives one congestion controller on virtual time: sends whenever the
// controller allows, passes each acknowledgement (with the packets it
// acks and the ones it shows lost) to OnCongestionEventEx, and keeps the
// RTT estimates the connection would.
class LinkSimulation {
public:
    static constexpr TimePoint startTime = TimePoint{} + std::chrono::seconds(1000);

    LinkSimulation(LinkConfig config, quic::CongestionControllerEx& controller);

    void RunFor(Duration duration);
    // Runs until the predicate holds after an event, at most limit; true when it held.
    bool RunUntil(const std::function<bool()>& predicate, Duration limit);

    // Called after each congestion event with the event time.
    std::function<void(TimePoint)> onCongestionEvent;

    TimePoint Now() const { return now_; }
    Duration Elapsed() const { return now_ - startTime; }
    const quic::RTTStats& RTT() const { return rtt_; }
    const LinkStats& Stats() const { return stats_; }
    const LinkConfig& Config() const { return config_; }
    ByteCount BytesInFlight() const { return bytesInFlight_; }
    // Bytes per second delivered to the receiver so far.
    double Goodput() const;
    // Bytes waiting at the bottleneck at this moment.
    ByteCount QueuedBytes() const;
    // Bytes delivered in [from, to) after the start.
    ByteCount DeliveredBetween(Duration from, Duration to) const;
    // Bytes sent into the link in [from, to) after the start.
    ByteCount SentBetween(Duration from, Duration to) const;

private:
    enum class EventType { Arrival, AckTimer, AckSend, AckArrival };
    struct Event {
        TimePoint time;
        std::uint64_t order;
        EventType type;
        std::uint64_t value;
        bool operator>(const Event& other) const {
            return time != other.time ? time > other.time : order > other.order;
        }
    };
    struct Outstanding {
        TimePoint sentTime;
        ByteCount bytes;
    };
    struct Ack {
        std::vector<std::pair<PacketNumber, TimePoint>> packets;
        Duration ackDelay;
    };

    void schedule(TimePoint time, EventType type, std::uint64_t value);
    void step(TimePoint limit);
    void trySend();
    std::optional<TimePoint> nextSendTime() const;
    std::optional<TimePoint> nextLossTime() const;
    void onArrival(PacketNumber number);
    void sendAck();
    void onAckArrival(std::uint64_t ackIndex);
    void detectLosses(std::vector<quic::LostPacketInfo>& lost);
    Duration lossDelay() const;
    Duration probeTimeout() const;
    void deliver(std::vector<quic::AckedPacketInfo>& acked, std::vector<quic::LostPacketInfo>& lost);

    LinkConfig config_;
    quic::CongestionControllerEx& controller_;
    quic::RTTStats rtt_;
    TimePoint now_ = startTime;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
    std::uint64_t eventOrder_ = 0;

    // Sender.
    PacketNumber nextPacket_ = 0;
    std::map<PacketNumber, Outstanding> outstanding_;
    PacketNumber largestAcked_ = quic::invalidPacketNumber;
    ByteCount bytesInFlight_ = 0;
    double applicationBytes_ = 0;
    TimePoint applicationUpdated_ = startTime;

    // Bottleneck.
    TimePoint linkFreeAt_ = startTime;

    // Receiver.
    std::vector<std::pair<PacketNumber, TimePoint>> unackedAtReceiver_;
    std::uint64_t ackTimerGeneration_ = 0;
    bool ackSendScheduled_ = false;
    std::vector<Ack> acks_;

    std::vector<std::pair<Duration, ByteCount>> deliveries_;
    std::vector<std::pair<Duration, ByteCount>> sends_;
    LinkStats stats_;
};

}  // namespace orvinta::rushline::proxycore::congestion::linkmodel
