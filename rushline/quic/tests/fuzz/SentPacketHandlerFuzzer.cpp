// Feeds random sends, ACK frames, timer expiries and key discards into
// SentPacketHandler and checks it against a plain model: bytes in flight are
// never negative and always the sum of the outstanding in-flight packets, no
// packet is both acknowledged and lost, and the controller hears of each
// in-flight packet once at most.
#include <cstddef>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "rushline/quic/Errors.hpp"
#include "rushline/quic/NewReno.hpp"
#include "rushline/quic/SentPacketHandler.hpp"

using namespace orvinta::rushline::quic;

namespace {

#define CHECK(condition)                                                          \
    do {                                                                          \
        if (!(condition)) {                                                       \
            std::fprintf(stderr, "check failed, line %d: %s\n", __LINE__, #condition); \
            std::abort();                                                         \
        }                                                                         \
    } while (false)

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool More() const { return offset_ < size_; }
    // Yields 0 once the input is used up, so an operation that began near the end still completes;
    // the main loop stops through More.
    std::uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    // Big-endian: the bytes 0x01 0x02 give 258. Bytes past the end count as zero in the low
    // positions.
    std::uint64_t Number(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | Byte();
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// A controller that checks what recovery tells it.
class CheckingController : public CongestionControllerEx {
public:
    void SetRTTStatsProvider(const RTTStats&) override {}
    TimePoint TimeUntilSend(ByteCount) const override { return TimePoint{}; }
    bool HasPacingBudget(TimePoint) const override { return true; }
    // One largestSent_ and one set serve all packet number spaces, so the numbers reported here
    // have to rise across spaces, not only within each one.
    void OnPacketSent(TimePoint, ByteCount bytesInFlight, PacketNumber number, ByteCount, bool) override {
        CHECK(bytesInFlight >= 0);
        CHECK(number > largestSent_);
        largestSent_ = number;
        unresolved_.insert(number);
    }
    bool CanSend(ByteCount bytesInFlight) const override { return bytesInFlight < 100'000; }
    void MaybeExitSlowStart() override {}
    // An extended controller must get its results through OnCongestionEventEx alone, so either
    // per-packet callback aborts the run.
    void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override { CHECK(false); }
    void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override { CHECK(false); }
    void OnRetransmissionTimeout(bool) override {}
    void SetMaxDatagramSize(ByteCount) override {}
    bool InSlowStart() const override { return false; }
    bool InRecovery() const override { return false; }
    ByteCount GetCongestionWindow() const override { return 100'000; }
    void OnCongestionEventEx(ByteCount priorInFlight, TimePoint, std::span<const AckedPacketInfo> acked,
                             std::span<const LostPacketInfo> lost) override {
        CHECK(priorInFlight >= 0);
        CHECK(!acked.empty() || !lost.empty());
        // erase returns 1 only for a number that was sent and not yet resolved, so this catches
        // repeats, packets both acknowledged and lost, and packets never reported as sent.
        for (const auto& packet : acked) CHECK(unresolved_.erase(packet.number) == 1);
        for (const auto& packet : lost) CHECK(unresolved_.erase(packet.number) == 1);
    }

private:
    PacketNumber largestSent_ = invalidPacketNumber;
    // Numbers leave only through OnCongestionEventEx. Packets dropped with a space or by a Retry
    // stay here, so a non-empty set at the end is no error.
    std::set<PacketNumber> unresolved_;
};

// Dropped marks packets handed back by DiscardSpace or OnRetry, which are neither acknowledged nor
// lost.
enum class State { Outstanding, Acked, Lost, Dropped };

struct ModelPacket {
    SentPacket packet;
    State state = State::Outstanding;
};

struct Model {
    std::map<PacketNumber, ModelPacket> spaces[packetNumberSpaceCount];
    bool discarded[packetNumberSpaceCount] = {};

    // Moves a packet from Outstanding to its final state. Entries are never erased, so a second
    // report of the same packet finds the old state and aborts.
    void Resolve(const SentPacket& packet, State state) {
        auto& entry = spaces[SpaceIndex(packet.space)];
        const auto found = entry.find(packet.number);
        CHECK(found != entry.end());
        // Acknowledged, lost or dropped once, never two of them.
        CHECK(found->second.state == State::Outstanding);
        CHECK(found->second.packet.bytes == packet.bytes);
        found->second.state = state;
    }

    // Summed afresh from the packets each time, so it cannot drift along with the handler's
    // running count. Outstanding packets that are not in flight add nothing.
    ByteCount InFlight() const {
        ByteCount sum = 0;
        for (const auto& space : spaces)
            for (const auto& [number, entry] : space)
                if (entry.state == State::Outstanding && entry.packet.inFlight) sum += entry.packet.bytes;
        return sum;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const bool extended = input.Byte() & 1;
    NewReno* reno = nullptr;
    std::unique_ptr<CongestionController> controller;
    if (extended) {
        controller = std::make_unique<CheckingController>();
    } else {
        auto owned = std::make_unique<NewReno>();
        // The handler takes ownership of the controller below; this pointer only observes it and
        // stays null in extended mode, which turns off the window check at the end of the loop.
        reno = owned.get();
        controller = std::move(owned);
    }
    SentPacketHandler handler(std::move(controller));
    Model model;
    TimePoint now = TimePoint{} + std::chrono::hours(1);

    while (input.More()) {
        // Each round reads at least these two bytes, so the loop ends. Sends take three of the
        // nine cases and ACKs two, to keep packets available for the other operations.
        const std::uint8_t op = input.Byte();
        const auto space = static_cast<PacketNumberSpace>(input.Byte() % packetNumberSpaceCount);
        const std::size_t index = SpaceIndex(space);
        switch (op % 9) {
            case 0:
            case 1:
            case 2: {
                SentPacket packet;
                packet.space = space;
                packet.number = handler.NextPacketNumber(space);
                const std::uint8_t flags = input.Byte();
                packet.ackEliciting = flags & 1;
                // An ack-eliciting packet always counts as in flight. The second flag adds packets
                // that are in flight without eliciting an ACK, as PADDING makes them; with neither
                // flag the packet stays out of the byte count.
                packet.inFlight = packet.ackEliciting || (flags & 2);
                packet.bytes = static_cast<ByteCount>(input.Number(2) % 1600);
                packet.largestAcked = (flags & 4) ? static_cast<PacketNumber>(input.Byte()) : invalidPacketNumber;
                now += std::chrono::microseconds(16 * input.Number(2));  // up to about 1 s
                packet.sentTime = now;
                try {
                    // Checked both ways: a send that is accepted must be in a live space, and one
                    // refused with invalid_argument must be in a discarded one. The model records
                    // the packet only after acceptance.
                    handler.OnPacketSent(packet);
                    CHECK(!model.discarded[index]);
                    model.spaces[index][packet.number] = {packet, State::Outstanding};
                } catch (const std::invalid_argument&) {
                    CHECK(model.discarded[index]);
                }
                break;
            }
            case 3:
            case 4: {
                AckFrame ack;
                const std::uint8_t shape = input.Byte();
                const int rangeCount = 1 + shape % 4;
                // Mostly near the packets sent, sometimes anywhere.
                PacketNumber next = handler.NextPacketNumber(space) - 1 - static_cast<PacketNumber>(input.Byte() % 8);
                // The mask keeps the number below 2^62, the bound QUIC sets for packet numbers.
                if (shape & 0x80) next = static_cast<PacketNumber>(input.Number(8) & ((std::uint64_t{1} << 62) - 1));
                // Ranges run from high to low. From next = 10 with length 3 the range is {7, 10};
                // next is then at most 5, leaving 6 unacknowledged. Flag 0x40 puts smallest above
                // largest whenever length is not 0, giving a malformed range. If next starts below
                // zero, the ACK has no ranges at all.
                for (int i = 0; i < rangeCount && next >= 0; ++i) {
                    const PacketNumber length = input.Byte() % 6;
                    const PacketNumber smallest = (shape & 0x40) ? next + length : std::max<PacketNumber>(0, next - length);
                    ack.ranges.push_back({smallest, next});
                    next = smallest - 2 - static_cast<PacketNumber>(input.Byte() % 4);
                }
                ack.ackDelay = std::chrono::microseconds(input.Number(2));
                now += std::chrono::microseconds(input.Number(2));
                // A rejected ACK must leave the bytes in flight untouched, which the catch block
                // compares against this value.
                const ByteCount before = handler.BytesInFlight();
                try {
                    const AckOutcome outcome = handler.OnAckReceived(space, ack, now);
                    PacketNumber previous = invalidPacketNumber;
                    for (const auto& packet : outcome.acked) {
                        // Acknowledged packets must come in strictly ascending order, and each
                        // must be covered by the ACK just received.
                        CHECK(packet.space == space && ack.AcksPacket(packet.number) && packet.number > previous);
                        previous = packet.number;
                        model.Resolve(packet, State::Acked);
                    }
                    for (const auto& packet : outcome.lost) {
                        // A packet can be declared lost here only if a later one in its space has
                        // been acknowledged.
                        CHECK(packet.space == space && packet.number < handler.LargestAcked(space));
                        model.Resolve(packet, State::Lost);
                    }
                } catch (const TransportError&) {
                    CHECK(handler.BytesInFlight() == before);
                }
                break;
            }
            case 5: {
                const TimePoint timer = handler.LossDetectionTimer();
                // Follow the timer, but no further than a connection can live.
                if (timer != TimePoint::max() && timer > now) now = std::min(timer, now + std::chrono::hours(1));
                const TimeoutOutcome outcome = handler.OnLossDetectionTimeout(now);
                for (const auto& packet : outcome.lost) model.Resolve(packet, State::Lost);
                if (outcome.kind == TimeoutOutcome::Kind::LossDetected) CHECK(!outcome.lost.empty());
                break;
            }
            case 6:
                now += std::chrono::milliseconds(input.Byte());
                break;
            case 7:
                // The Application space is never discarded; its turn goes to the handshake events
                // instead, which may come repeatedly and in either order.
                if (space == PacketNumberSpace::Application) {
                    if (input.Byte() & 1)
                        handler.OnHandshakeConfirmed(now);
                    else
                        handler.OnHandshakeKeysAvailable(now);
                } else {
                    // The same space can be discarded again later; that call must not return
                    // packets already resolved, or Resolve aborts.
                    for (const auto& packet : handler.DiscardSpace(space, now)) model.Resolve(packet, State::Dropped);
                    model.discarded[index] = true;
                }
                break;
            case 8:
                // Unlike a discard, a Retry leaves the spaces open, so discarded is not set and
                // later sends must still be accepted.
                for (const auto& packet : handler.OnRetry(now)) model.Resolve(packet, State::Dropped);
                break;
        }

        CHECK(handler.BytesInFlight() >= 0);
        CHECK(handler.BytesInFlight() == model.InFlight());
        for (std::size_t s = 0; s < packetNumberSpaceCount; ++s) {
            std::size_t outstanding = 0;
            // Counts packets that are not in flight too, so it checks the handler's bookkeeping
            // where the byte sum cannot.
            for (const auto& [number, entry] : model.spaces[s]) outstanding += entry.state == State::Outstanding;
            CHECK(handler.OutstandingPackets(static_cast<PacketNumberSpace>(s)) == outstanding);
            CHECK(handler.ProbesPending(static_cast<PacketNumberSpace>(s)) >= 0);
        }
        CHECK(handler.PTOCount() >= 0);
        if (reno) CHECK(reno->GetCongestionWindow() >= NewReno::MinimumWindow(reno->MaxDatagramSize()));
    }
    return 0;
}
