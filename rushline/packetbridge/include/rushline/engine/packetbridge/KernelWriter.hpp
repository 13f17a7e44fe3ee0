#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "packet/Join.hpp"
#include "packet/Offload.hpp"
#include "platform/JoiningThread.hpp"

namespace orvinta::rushline::packetbridge {

// Hands host packets to the private stack's TUN on a thread of its own.
// Whatever was queued while the last write ran goes out in the next round,
// and with a virtio-net header the TCP segments of a flow in it are joined
// into one segmented write (packet::TunWriteJoiner): under load the rounds
// grow by themselves, while a lone packet is written at once. At most
// `capacity` packets wait; a pusher finding them all taken waits for room.
// The pushed packets' checksums must hold: a joined write leaves them to the
// kernel, which then trusts them, and the writer does not sum them again.
class kernelWriter {
public:
    // Takes one write's parts (the virtio-net header first when there is one).
    using Sink = std::function<void(std::span<const iovec>)>;

    kernelWriter(bool vnetHeader, std::size_t capacity, Sink sink);
    ~kernelWriter();
    kernelWriter(const kernelWriter&) = delete;
    kernelWriter& operator=(const kernelWriter&) = delete;

    // Queues a copy of `packet` that `edit` may change in place (it runs
    // under the queue's lock: keep it short). False once closed. A held push
    // leaves the writer asleep until release() (or until the queue is full):
    // a burst queued whole goes out in one round, for one wake.
    template <class Edit>
    bool push(std::span<const std::uint8_t> packet, Edit&& edit, bool hold = false) {
        std::unique_lock lock(mu_);
        if (pending_.size() >= capacity_ && idle_) ready_.notify_one();
        room_.wait(lock, [&] { return closed_ || pending_.size() < capacity_; });
        if (closed_) return false;
        packet::Packet copy;
        if (!spare_.empty()) {
            copy = std::move(spare_.back());
            spare_.pop_back();
        }
        copy.assign(packet.begin(), packet.end());
        edit(std::span<std::uint8_t>(copy));
        pending_.push_back(std::move(copy));
        if (idle_ && !hold) ready_.notify_one();
        return true;
    }
    // Wakes the writer for what held pushes queued.
    void release() {
        std::lock_guard lock(mu_);
        if (idle_ && !pending_.empty()) ready_.notify_one();
    }
    bool push(std::span<const std::uint8_t> packet) {
        return push(packet, [](std::span<std::uint8_t>) {});
    }

    // Writes nothing more; what still waits is dropped. Waits for the
    // thread.
    void close();

private:
    void run();
    void writeRound();

    const bool vnet_;
    const std::size_t capacity_;
    const Sink sink_;

    std::mutex mu_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::vector<packet::Packet> pending_;
    std::vector<packet::Packet> spare_;
    bool idle_ = false;
    bool closed_ = false;

    // The writer's own.
    std::vector<packet::Packet> round_;
    std::vector<std::span<const std::uint8_t>> views_;
    packet::TunWriteJoiner joiner_;

    platform::JoiningThread thread_;
};

}  // namespace orvinta::rushline::packetbridge
