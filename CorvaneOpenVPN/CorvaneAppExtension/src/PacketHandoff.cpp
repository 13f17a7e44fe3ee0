/*
 * Passes batches of packets from a producer thread to a handler on an executor, and holds the
 * producer back when too many wait. push adds to one pending list under the lock and posts run
 * only if none is scheduled; run swaps the list out, calls the handler without the lock and posts
 * itself again if more came in. So handler calls do not overlap, even on a pool. After close, push
 * returns false, but what is pending is still handled.
 */
#include "CorvaneAppExtension/PacketHandoff.hpp"

#include <chrono>
#include <iterator>

#include <boost/asio/post.hpp>

namespace corvane {

std::shared_ptr<PacketHandoff> PacketHandoff::create(boost::asio::any_io_executor queue, Handler handler,
                                                     std::size_t maxPending) {
    return std::shared_ptr<PacketHandoff>(new PacketHandoff(std::move(queue), std::move(handler), maxPending));
}

PacketHandoff::PacketHandoff(boost::asio::any_io_executor queue, Handler handler, std::size_t maxPending)
    : queue_(std::move(queue)), handler_(std::move(handler)), maxPending_(maxPending == 0 ? 1 : maxPending) {}

bool PacketHandoff::push(std::vector<Data> batch, const std::function<bool()>& wanted) {
    std::unique_lock guard(lock_);
    // An empty list takes a batch of any size, else one larger than the bound would wait forever:
    // with a bound of 4, nine packets go in at once and a tenth then waits.
    while (!closed_ && !pending_.empty() && pending_.size() + batch.size() > maxPending_) {
        // Timed, so that a queue that stopped running cannot hold the producer
        // once `wanted` knows the packets have nowhere to go.
        if (room_.wait_for(guard, std::chrono::milliseconds(20)) == std::cv_status::timeout && wanted && !wanted())
            return false;
    }
    if (closed_) return false;
    if (batch.empty()) return true;
    if (pending_.empty()) {
        pending_ = std::move(batch);
    } else {
        pending_.insert(pending_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
    if (scheduled_) return true;
    scheduled_ = true;
    guard.unlock();
    boost::asio::post(queue_, [self = shared_from_this()] { self->run(); });
    return true;
}

void PacketHandoff::run() {
    std::vector<Data> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(pending_);
    }
    room_.notify_one();
    handler_(std::move(taken));
    {
        std::lock_guard guard(lock_);
        if (pending_.empty()) {
            // Cleared under the lock that found the list empty, so a concurrent push is either
            // seen here or posts its own run.
            scheduled_ = false;
            return;
        }
    }
    // Posted again rather than looped: the queue's other work gets its turn.
    boost::asio::post(queue_, [self = shared_from_this()] { self->run(); });
}

void PacketHandoff::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    room_.notify_all();
}

std::size_t PacketHandoff::pending() const {
    std::lock_guard guard(lock_);
    return pending_.size();
}

}  // namespace corvane
