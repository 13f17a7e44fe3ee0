/*
 * Hands queued packets to a sink from one thread of its own, a whole queue at a time. The loop
 * swaps the pending packets out under the mutex, writes them with the mutex released, then keeps
 * their storage for reuse. close() drops what is still pending and wakes the waiters on both
 * conditions.
 */
#include "rushline/engine/packetbridge/KernelWriter.hpp"

#include <pthread.h>

#include <utility>

namespace orvinta::rushline::packetbridge {

kernelWriter::kernelWriter(bool vnetHeader, std::size_t capacity, Sink sink)
    : vnet_(vnetHeader), capacity_(capacity == 0 ? 1 : capacity), sink_(std::move(sink)) {
    pending_.reserve(capacity_);
    round_.reserve(capacity_);
    spare_.reserve(capacity_);
    views_.reserve(capacity_);
    thread_ = platform::JoiningThread([this] { run(); });
}

kernelWriter::~kernelWriter() { close(); }

void kernelWriter::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        pending_.clear();
        ready_.notify_all();
        room_.notify_all();
    }
    // Outside the lock, because run() needs mu_ to see closed_ and return.
    thread_.release();
}

void kernelWriter::run() {
    pthread_setname_np(pthread_self(), "rb-kwriter");
    std::unique_lock lock(mu_);
    for (;;) {
        idle_ = true;
        ready_.wait(lock, [&] { return closed_ || !pending_.empty(); });
        idle_ = false;
        if (closed_) return;
        // round_ is empty here, so the swap empties pending_ and both keep their reserved
        // capacity.
        round_.swap(pending_);
        room_.notify_all();
        lock.unlock();
        writeRound();
        lock.lock();
        // The packets' storage serves the next pushes, a queue's worth of it.
        for (auto& p : round_)
            if (spare_.size() < capacity_) spare_.push_back(std::move(p));
        round_.clear();
    }
}

void kernelWriter::writeRound() {
    if (!vnet_) {
        for (auto& p : round_) {
            const iovec part{p.data(), p.size()};
            sink_({&part, 1});
        }
        return;
    }
    views_.clear();
    for (const auto& p : round_) views_.emplace_back(p);
    // The views point into round_, which run() leaves untouched until the last write is done.
    joiner_.plan(views_, true);
    for (std::size_t i = 0; i < joiner_.writes(); ++i) sink_(joiner_.write(i));
}

}  // namespace orvinta::rushline::packetbridge
