/*
 * Pumps packets from a blocking read call to an asynchronous consumer, with one detached thread
 * for each reader. The thread gathers a batch, spawns its delivery on the given executor and waits
 * for that delivery to end before it reads again, so a slow consumer holds back reading. Reader,
 * thread and delivery tasks share one state object, which lives until the last of them lets go.
 * Cancelling ends the wait for a delivery at once, but a read that blocks must return by itself
 * before the thread can leave.
 */
#include "OrvintaMacTunnel/BlockingPacketReader.hpp"

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace orvinta::tunnel {

namespace asio = boost::asio;

struct BlockingPacketReader::Worker {
    Worker(asio::any_io_executor executor_, std::ptrdiff_t bufferSize_, Read read_, ReadReady ready_, Limits limits_,
           Deliver deliver_)
        : executor(std::move(executor_)),
          bufferSize(bufferSize_),
          read(std::move(read_)),
          ready(std::move(ready_)),
          limits(limits_),
          deliver(std::move(deliver_)) {}

    asio::any_io_executor executor;
    const std::ptrdiff_t bufferSize;
    Read read;
    ReadReady ready;
    const Limits limits;
    Deliver deliver;
    mutable std::mutex mutex;
    mutable std::condition_variable condition;
    // From here down the members are read and written under the mutex; those above are set once at
    // construction.
    bool cancelled = false;
    bool finished = false;
    bool delivering = false;
    std::shared_ptr<asio::cancellation_signal> delivery;
};

namespace {

using Worker = BlockingPacketReader::Worker;

// One delivery, unless the reader or the task was cancelled first.
asio::awaitable<void> deliveryTask(std::shared_ptr<Worker> worker, BlockingPacketReader::Batch batch) {
    // Both checks are needed: cancel() sets the flag first and posts the signal later, so a task
    // that starts in between sees only the flag. A skipped batch is dropped.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    bool skip = state.cancelled() != asio::cancellation_type::none;
    {
        std::lock_guard guard(worker->mutex);
        skip = skip || worker->cancelled;
    }
    if (skip) co_return;
    asio::awaitable<void> delivery = worker->deliver(std::move(batch));
    co_await std::move(delivery);
}

// Hands one batch to a delivery task and waits until it has ended or the
// reader was cancelled; answers whether it was cancelled.
bool handOver(const std::shared_ptr<Worker>& worker, BlockingPacketReader::Batch batch) {
    std::unique_lock lock(worker->mutex);
    if (worker->cancelled) return true;
    worker->delivering = true;
    auto signal = std::make_shared<asio::cancellation_signal>();
    worker->delivery = signal;
    // The handler holds the signal, which keeps its slot valid even after a cancelled handOver has
    // let go of it. A delivery that throws counts as ended, and reading goes on.
    asio::co_spawn(
        worker->executor, deliveryTask(worker, std::move(batch)),
        asio::bind_cancellation_slot(signal->slot(), [worker, signal](const std::exception_ptr&) {
            std::lock_guard guard(worker->mutex);
            worker->delivering = false;
            worker->condition.notify_all();
        }));
    // Waiting releases the mutex, which the task and its handler both need. After a cancel this
    // returns while the delivery may still be running.
    worker->condition.wait(lock, [&] { return !worker->delivering || worker->cancelled; });
    worker->delivery.reset();
    return worker->cancelled;
}

// Zero is not an end. With a buffer of 2048 bytes, -1 and 2049 end the loop, while 2048 is a full
// packet.
bool endCount(const Worker& worker, std::int64_t count) { return count < 0 || count > worker.bufferSize; }

void runLoop(const std::shared_ptr<Worker>& worker) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(worker->bufferSize), 0);
    const auto capacity = static_cast<std::size_t>(worker->bufferSize);
    const std::size_t mostPackets = std::max<std::size_t>(worker->limits.packets, 1);
    const std::size_t mostBytes = worker->limits.bytes;
    // A ready packet that did not fit the last batch.
    std::optional<BlockingPacketReader::Packet> carried;
    for (;;) {
        {
            std::lock_guard guard(worker->mutex);
            if (worker->cancelled) break;
        }
        BlockingPacketReader::Batch batch;
        if (carried) {
            batch.push_back(std::move(*carried));
            carried.reset();
        } else {
            const std::int64_t count = worker->read(buffer.data(), capacity);
            if (endCount(*worker, count)) break;
            if (count == 0) continue;
            batch.emplace_back(buffer.begin(), buffer.begin() + count);
        }
        std::size_t bytes = batch.front().size();
        bool ending = false;
        // Just the first packet of a batch may block. The byte condition also keeps the
        // subtraction below from wrapping around.
        while (worker->ready && batch.size() < mostPackets && bytes < mostBytes) {
            const std::int64_t count = worker->ready(buffer.data(), capacity);
            if (count == 0) break;
            if (endCount(*worker, count)) {
                ending = true;
                break;
            }
            BlockingPacketReader::Packet packet(buffer.begin(), buffer.begin() + count);
            // With a limit of 4000 bytes, two packets of 1500 leave 1000, so a third of 1500 is
            // carried over and opens the next batch. A first packet above the limit goes out
            // alone.
            if (static_cast<std::size_t>(count) > mostBytes - bytes) {
                carried = std::move(packet);
                break;
            }
            bytes += packet.size();
            batch.push_back(std::move(packet));
        }
        // Packets gathered before the source ended are still delivered before the loop stops.
        if (handOver(worker, std::move(batch)) || ending) break;
    }
    std::lock_guard guard(worker->mutex);
    worker->finished = true;
    worker->condition.notify_all();
}

}  // namespace

// Without a ready call, each batch holds exactly one packet.
BlockingPacketReader::BlockingPacketReader(asio::any_io_executor executor, std::ptrdiff_t bufferSize, Read read,
                                           Deliver deliver)
    : BlockingPacketReader(std::move(executor), bufferSize, std::move(read), nullptr, Limits{}, std::move(deliver)) {}

BlockingPacketReader::BlockingPacketReader(asio::any_io_executor executor, std::ptrdiff_t bufferSize, Read read,
                                           ReadReady ready, Limits limits, Deliver deliver) {
    if (bufferSize <= 0) {
        std::fputs("BlockingPacketReader: buffer size must be positive\n", stderr);
        std::abort();
    }
    worker_ = std::make_shared<Worker>(std::move(executor), bufferSize, std::move(read), std::move(ready), limits,
                                       std::move(deliver));
    // The thread owns the worker and not the reader, so the reader can be destroyed while a read
    // still blocks.
    std::thread thread([worker = worker_] {
        ::pthread_setname_np(::pthread_self(), "packet-reader");
        runLoop(worker);
    });
    thread.detach();
}

BlockingPacketReader::~BlockingPacketReader() { cancel(); }

void BlockingPacketReader::cancel() {
    std::shared_ptr<asio::cancellation_signal> delivery;
    {
        std::lock_guard guard(worker_->mutex);
        worker_->cancelled = true;
        worker_->condition.notify_all();
        // Copied under the lock because handOver resets the member as soon as it wakes.
        delivery = worker_->delivery;
    }
    // A cancellation signal is emitted on the executor the task runs on.
    if (delivery) asio::post(worker_->executor, [delivery] { delivery->emit(asio::cancellation_type::terminal); });
}

bool BlockingPacketReader::finished() const {
    std::lock_guard guard(worker_->mutex);
    return worker_->finished;
}

// False means the thread was still in its loop at the timeout. True does not promise that a
// cancelled delivery has ended.
bool BlockingPacketReader::waitFinished(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(worker_->mutex);
    return worker_->condition.wait_for(lock, timeout, [&] { return worker_->finished; });
}

}  // namespace orvinta::tunnel
