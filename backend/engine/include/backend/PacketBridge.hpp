#pragma once

// The in-memory tunnel device that stands where a TUN device would: the host
// pushes packets for the engine to encrypt and reads the packets the engine
// decrypted. Two bounded queues decouple the host's threads from the engine's
// (the host's of four engine batches, so that the host's next read fits while
// the engine encrypts, the engine's of one); every packet is checked against
// the tunnel's addresses and routes in both directions, and nothing moves once
// the lease gate closes. The engine's writes wait for room: what the host has
// not read yet holds the engine back, and the datagrams behind it wait in the
// kernel's socket buffer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "backend/IPAddress.hpp"

namespace orvinta::backend {

class LeaseGate;
struct StartConfig;

// Host-side packet codes, as the C interface returns them.
namespace packetcode {
inline constexpr int queued = 0;
inline constexpr int unknownHandle = -1;
inline constexpr int notRunning = -2;
inline constexpr int invalid = -3;
inline constexpr int bufferTooSmall = -4;
inline constexpr int queueFull = -5;
inline constexpr int noDevice = -6;
}  // namespace packetcode

// What the engine sees of the device failing.
enum class DeviceError { none, closed, shortBuffer, invalidPacket };

enum class DeviceEvent { up };

// How long a receiver that finds its queue empty keeps polling before it
// sleeps. The budget adapts: it grows while polls find packets and shrinks
// while they run out, so an idle queue soon costs a single short poll per
// wait.
class SpinBudget {
public:
    static constexpr std::chrono::nanoseconds floor{std::chrono::microseconds(2)};
    static constexpr std::chrono::nanoseconds ceiling{std::chrono::microseconds(100)};
    std::chrono::nanoseconds current() const { return std::chrono::nanoseconds(budget_.load(std::memory_order_relaxed)); }
    void paid();
    void wasted();

private:
    std::atomic<std::int64_t> budget_{std::chrono::nanoseconds(std::chrono::microseconds(20)).count()};
};

// A bounded packet queue with a close signal; the receive side can wait, and
// so can a sender of copies. Senders wake a receiver only when one sleeps; a
// receiver polls briefly before it sleeps, and wakes a waiting sender once it
// has taken the queue down to half.
class PacketQueue {
public:
    explicit PacketQueue(std::size_t capacity) : capacity_(capacity) {}
    enum class Offer { queued, full, closed };
    Offer offer(std::vector<std::uint8_t> packet);
    // A packet, or nothing when the queue closed (or, with a timeout, when it ran out).
    std::optional<std::vector<std::uint8_t>> take(std::optional<std::chrono::nanoseconds> timeout, bool& closed);
    // Waits for a packet (or the close), then moves up to `most` waiting
    // packets into `out`.
    void takeSome(std::vector<std::vector<std::uint8_t>>& out, std::size_t most, bool& closed);
    void close();
    // Receivers asleep now, waiting for a packet or the close.
    int sleepers();
    // Packet storage is handed back after use and reused for later offers,
    // so that moving packets allocates nothing.
    std::vector<std::uint8_t> spare();
    void recycle(std::vector<std::uint8_t> buffer);
    void recycle(std::vector<std::vector<std::uint8_t>>& buffers);
    // Copies the packets in under one hold of the lock, waking the receiver
    // once; `queued` tells how many went in before the queue was full.
    Offer offerCopies(std::span<const std::span<const std::uint8_t>> packets, std::size_t& queued);
    // The same, but a full queue is waited on until the receiver has taken it
    // down to half, as often as needed, for `most` in all (then `full`). While
    // waits are off (waitForRoom(false)) the packets that do not fit are
    // dropped instead (they count as queued).
    Offer offerCopiesWaiting(std::span<const std::span<const std::uint8_t>> packets, std::size_t& queued,
                             std::chrono::nanoseconds most);
    // Turning waits off releases the senders waiting now.
    void waitForRoom(bool on);
    // Senders waiting for room now.
    int roomWaiters();

private:
    // Polls until a packet is there or the queue closes, at most `most`;
    // false when the time ran out.
    bool poll(std::chrono::nanoseconds most);
    void queueCopy(std::span<const std::uint8_t> packet);
    // How many sleepers `queued` new packets wake (under the lock).
    int toWake(std::size_t queued);
    void published(int wake);
    void leaveWait();
    // Whether a sender waiting for room is to be woken now (under the lock).
    bool roomMade();

    std::vector<std::vector<std::uint8_t>> spares_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<std::uint8_t>> packets_;
    std::size_t capacity_;
    bool closed_ = false;
    // Receivers asleep on `ready_` (changed and read under the lock).
    int sleepers_ = 0;
    // Wake-ups sent to sleepers that have not yet left the wait.
    int signalled_ = 0;
    // Senders waiting for room, whether they were woken since they began to
    // wait, and whether they may wait at all.
    std::condition_variable room_;
    int roomWaiters_ = 0;
    bool roomSignalled_ = false;
    bool roomWaits_ = true;
    // The queue's length and close as the polling receiver sees them.
    std::atomic<std::size_t> waiting_{0};
    std::atomic<bool> shut_{false};
    SpinBudget spin_;
};

class PacketBridge {
public:
    static constexpr std::size_t queueCapacity = 64;
    // Packets the host may push ahead of the engine.
    static constexpr std::size_t inputCapacity = 4 * queueCapacity;
    // Packets the engine may write ahead of the host's reader; a write that
    // finds no room waits for it.
    static constexpr std::size_t outputCapacity = queueCapacity;
    // How long a write waits for room before it looks at the lease gate again.
    static constexpr std::chrono::milliseconds writeWaitSlice{100};

    // Takes the MTU, tunnel addresses and routes of a validated start document.
    PacketBridge(std::shared_ptr<LeaseGate> gate, const StartConfig& config);
    PacketBridge(std::shared_ptr<LeaseGate> gate, int mtu, std::vector<IPAddress> local, std::vector<IPPrefix> routes);
    ~PacketBridge();

    // Host side.
    int push(std::span<const std::uint8_t> packet);
    // Pushes packets in order until one is refused, waking the engine once:
    // the number queued, or the code of the first packet when it is refused.
    int pushBatch(std::span<const std::span<const std::uint8_t>> packets);
    int readPacket(std::span<std::uint8_t> buffer, std::chrono::nanoseconds timeout);
    // Host readers asleep in readPacket now.
    int hostReadersAsleep() { return output_.sleepers(); }

    // Engine side (the TUN operations). Read waits for a host packet and
    // delivers it with those queued behind it, up to one per buffer, each at
    // `offset` in its buffer with its length in sizes[i].
    struct Result {
        std::size_t count = 0;
        DeviceError error = DeviceError::none;
    };
    Result Read(std::span<std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes, std::ptrdiff_t offset);
    // Waits while the host's queue is full, until the host's reader has made
    // room, the bridge closes or the lease gate does (then closed), or waits
    // are turned off (then the packets that do not fit are dropped).
    Result Write(std::span<const std::span<const std::uint8_t>> buffers, std::ptrdiff_t offset);
    // On by default; off while the engine's writers must not wait for the
    // host (whose reader may be waiting for the caller).
    void waitForRoom(bool on) { output_.waitForRoom(on); }
    // Engine writes waiting for room now.
    int writersWaiting() { return output_.roomWaiters(); }
    int MTU() const { return mtu_; }
    // Packets per Read: a batch is encrypted and sent together.
    static constexpr int BatchSize() { return static_cast<int>(queueCapacity); }
    // The device-up event once, then nothing (closed).
    std::optional<DeviceEvent> nextEvent();
    void Close();

    const std::shared_ptr<LeaseGate>& gate() const { return gate_; }

    // Offers a packet to the host's output queue as it is, without waiting
    // (the country routing device's own paths check it first); refused while
    // the queue is full.
    PacketQueue::Offer deliver(std::vector<std::uint8_t> packet) { return output_.offer(std::move(packet)); }

    enum class Direction { outbound, inbound };
    bool validPacket(std::span<const std::uint8_t> packet, Direction direction) const;

private:
    std::shared_ptr<LeaseGate> gate_;
    int mtu_;
    std::vector<IPAddress> local_;
    std::vector<IPPrefix> routes_;
    PacketQueue input_{inputCapacity};
    PacketQueue output_{outputCapacity};
    std::mutex eventMutex_;
    bool eventPending_ = true;
    bool closed_ = false;
    std::once_flag closeOnce_;
};

}  // namespace orvinta::backend
