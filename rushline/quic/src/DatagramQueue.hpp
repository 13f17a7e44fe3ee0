#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace orvinta::rushline::quic::detail {

// A bounded FIFO of datagram payloads; a full queue drops the oldest, as
// datagrams are unreliable anyway.
class DatagramQueue {
public:
    explicit DatagramQueue(std::size_t capacity) : capacity_(capacity) {}

    void push(std::span<const std::uint8_t> payload) {
        if (queue_.size() >= capacity_) {
            queue_.pop_front();
            ++dropped_;
        }
        queue_.emplace_back(payload.begin(), payload.end());
    }
    std::optional<std::vector<std::uint8_t>> pop() {
        if (queue_.empty()) return std::nullopt;
        auto front = std::move(queue_.front());
        queue_.pop_front();
        return front;
    }
    const std::vector<std::uint8_t>* front() const { return queue_.empty() ? nullptr : &queue_.front(); }
    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    std::uint64_t dropped() const { return dropped_; }
    void clear() { queue_.clear(); }
    // After the packet size fell: what no packet can carry any more.
    void dropLargerThan(std::size_t size) {
        const auto before = queue_.size();
        std::erase_if(queue_, [size](const std::vector<std::uint8_t>& d) { return d.size() > size; });
        dropped_ += before - queue_.size();
    }

private:
    std::size_t capacity_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::uint64_t dropped_ = 0;
};

}  // namespace orvinta::rushline::quic::detail
