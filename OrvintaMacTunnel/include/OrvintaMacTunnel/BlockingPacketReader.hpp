#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvinta::tunnel {

// Pulls packets out of a blocking read on a thread of its own and hands them
// to an asynchronous delivery in batches, one batch in flight: the next read
// waits until the previous delivery has ended or the reader was cancelled.
// With a ready read, a batch is the blocking read's packet and the ones that
// are there already, in order, within the limits; without one, one packet.
class BlockingPacketReader {
public:
    using Packet = std::vector<std::uint8_t>;
    using Batch = std::vector<Packet>;
    // Called on the reader thread: a packet's length (at most the capacity),
    // 0 for no packet yet (the call waits itself), anything else ends the reader.
    using Read = std::function<std::int64_t(std::uint8_t* buffer, std::size_t capacity)>;
    // As Read, but never waits: 0 when no packet is there now. Called on the
    // reader thread after a packet, until the batch is full; an end count
    // ends the reader once the batch so far has been delivered.
    using ReadReady = Read;
    // A batch holds at most `packets` packets and `bytes` bytes; a packet
    // longer than `bytes` goes alone. A ready packet past the byte limit
    // opens the next batch.
    struct Limits {
        std::size_t packets = 1;
        std::size_t bytes = SIZE_MAX;
    };
    // Runs as a task of its own on the executor, cancelled by cancel(); the
    // batch is never empty.
    using Deliver = std::function<boost::asio::awaitable<void>(Batch batch)>;

    // The thread's name ends in "packet-reader". A size of 0 or less stops the
    // process.
    BlockingPacketReader(boost::asio::any_io_executor executor, std::ptrdiff_t bufferSize, Read read, Deliver deliver);
    BlockingPacketReader(boost::asio::any_io_executor executor, std::ptrdiff_t bufferSize, Read read, ReadReady ready,
                         Limits limits, Deliver deliver);
    BlockingPacketReader(const BlockingPacketReader&) = delete;
    BlockingPacketReader& operator=(const BlockingPacketReader&) = delete;
    // As cancel(); the thread ends after its read in progress returns.
    ~BlockingPacketReader();

    // Ends the loop and cancels the delivery in progress. Safe from any thread,
    // more than once.
    void cancel();

    // Whether the reader thread's loop has ended.
    bool finished() const;
    // Waits until it has (true) or the time is up (false).
    bool waitFinished(std::chrono::milliseconds timeout) const;

    struct Worker;

private:
    std::shared_ptr<Worker> worker_;
};

}  // namespace orvinta::tunnel
