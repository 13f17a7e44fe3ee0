#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace orvinta::rushline::quic::detail {

// Bytes added at the back and taken from the front of a ring that grows in
// powers of two: taking never moves bytes. A queue that runs empty keeps its
// storage for the next bytes up to the capacity it was given, and gives back
// more.
class ByteQueue {
public:
    explicit ByteQueue(std::size_t keptCapacity = SIZE_MAX) : keptCapacity_(keptCapacity) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

    // The bytes from `offset` on (at most size()) that lie in one piece:
    // all of them, or those up to where the ring wraps.
    std::span<const std::uint8_t> contiguousFrom(std::size_t offset) const {
        if (offset >= size_) return {};
        const std::size_t start = (head_ + offset) & (capacity_ - 1);
        return {bytes_.get() + start, std::min(size_ - offset, capacity_ - start)};
    }

    void append(std::span<const std::uint8_t> data) {
        if (data.empty()) return;
        reserve(size_ + data.size());
        const std::size_t tail = (head_ + size_) & (capacity_ - 1);
        const std::size_t first = std::min(data.size(), capacity_ - tail);
        std::memcpy(bytes_.get() + tail, data.data(), first);
        if (first < data.size()) std::memcpy(bytes_.get(), data.data() + first, data.size() - first);
        size_ += data.size();
    }

    // Copies the first bytes into `out` (as many as fit); the count copied.
    std::size_t copyFront(std::span<std::uint8_t> out) const {
        const std::size_t n = std::min(out.size(), size_);
        if (n == 0) return 0;
        const auto first = contiguousFrom(0);
        const std::size_t a = std::min(n, first.size());
        std::memcpy(out.data(), first.data(), a);
        if (n > a) std::memcpy(out.data() + a, bytes_.get(), n - a);
        return n;
    }

    // Drops the first n bytes (at most size()).
    void consume(std::size_t n) {
        size_ -= n;
        head_ = size_ == 0 ? 0 : (head_ + n) & (capacity_ - 1);
        if (size_ == 0 && capacity_ > keptCapacity_) release();
    }

    void clear() {
        size_ = 0;
        head_ = 0;
        if (capacity_ > keptCapacity_) release();
    }

private:
    void reserve(std::size_t wanted) {
        if (wanted <= capacity_) return;
        std::size_t grown = std::max<std::size_t>(capacity_, minimumCapacity);
        while (grown < wanted) grown *= 2;
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);  // not zeroed: every byte read was written
        copyFront(std::span<std::uint8_t>(bigger.get(), size_));
        bytes_ = std::move(bigger);
        capacity_ = grown;
        head_ = 0;
    }
    void release() {
        bytes_.reset();
        capacity_ = 0;
    }

    static constexpr std::size_t minimumCapacity = 64;

    std::size_t keptCapacity_;
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;  // 0 or a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace orvinta::rushline::quic::detail
