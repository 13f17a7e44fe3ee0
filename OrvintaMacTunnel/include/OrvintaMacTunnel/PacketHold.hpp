#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orvinta::tunnel {

// Feeds packets, in order, to an engine queue that may be full. What a full
// queue does not take waits here and is offered again a little later instead
// of being dropped; whoever hands in a batch learns when all of it went, so a
// reader can stop reading its source meanwhile (the kernel then holds the
// senders back). Safe from any thread; the retries run on the executor.
class PacketHold : public std::enable_shared_from_this<PacketHold> {
public:
    using Packet = std::vector<std::uint8_t>;

    enum class Status {
        // Every packet offered was taken (or skipped as the offer saw fit).
        room,
        // The queue is full: `consumed` packets went, the rest waits.
        full,
        // The queue refused the packet after the `consumed` ones for good: the
        // rest of its batch is dropped (its batch ends with false), later
        // batches still go.
        refused,
        // The queue is gone: nothing more is offered.
        failed,
    };
    struct Offered {
        std::size_t consumed = 0;
        Status status = Status::room;
    };
    // Offers the waiting packets from the oldest on, as many in one call as
    // it likes; taken and skipped packets count as consumed. Called without
    // the hold's lock, never twice at once.
    using Offer = std::function<Offered(std::span<const Packet> waiting)>;
    // Once the batch has gone into the queue (true), or when the queue failed
    // or the hold was cancelled with it waiting (false).
    using Done = std::function<void(bool taken)>;

    // The engine empties its queue in a few hundred microseconds.
    static constexpr std::chrono::microseconds kDefaultRetry{50};

    // `limit` bounds the packets waiting at once: a batch that does not fit
    // is refused whole (add() answers false and `done` is not called).
    static std::shared_ptr<PacketHold> create(boost::asio::any_io_executor executor, Offer offer, std::size_t limit,
                                              std::chrono::microseconds retry = kDefaultRetry);
    PacketHold(const PacketHold&) = delete;
    PacketHold& operator=(const PacketHold&) = delete;
    ~PacketHold();

    // Offers the batch behind whatever still waits; `done` may run before
    // add() returns. False when the batch does not fit or the hold ended.
    bool add(std::vector<Packet> batch, Done done);

    // Packets waiting for room now.
    std::size_t waiting() const;
    // Drops what waits (its batches end with false) and refuses later batches.
    void cancel();

private:
    PacketHold(boost::asio::any_io_executor executor, Offer offer, std::size_t limit, std::chrono::microseconds retry);

    struct Batch {
        std::uint64_t end = 0;  // sequence number after its last packet
        Done done;
    };

    // Offers until the queue is full or nothing waits; one caller at a time.
    void drain();
    // With the lock held.
    void armRetry();
    // The front batch, from its first unconsumed packet on, is dropped.
    void dropRefusedBatch(std::vector<Done>& dropped);
    std::vector<Done> finishedBatches();

    const Offer offer_;
    const std::size_t limit_;
    const std::chrono::microseconds retry_;

    mutable std::mutex lock_;
    boost::asio::steady_timer timer_;
    std::deque<Packet> waiting_;
    std::deque<Batch> batches_;
    std::uint64_t added_ = 0;     // packets handed in so far
    std::uint64_t consumed_ = 0;  // packets the queue took or skipped
    bool draining_ = false;
    bool retryArmed_ = false;
    bool ended_ = false;
    // The drainer's own: what it offers now, from `offered_` on.
    std::vector<Packet> front_;
    std::size_t offered_ = 0;
};

}  // namespace orvinta::tunnel
