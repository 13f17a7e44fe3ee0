/*
 * Keeps a queue in a circular vector: head_ marks the oldest element, size_ counts the elements,
 * and positions wrap modulo the capacity. PushBack doubles the storage when it is full, and
 * nothing shrinks it again. PopFront and the accessors check no bounds, so callers must test Empty
 * or Size first.
 */
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace orvinta::rushline::proxycore::congestion {

// A double-ended queue on one ring of storage that doubles when full.
template <typename T>
class RingBuffer {
public:
    // Zero becomes one because the modulo needs a non-zero capacity and doubling zero would stay
    // zero.
    explicit RingBuffer(std::size_t initialCapacity = 256) : storage_(initialCapacity > 0 ? initialCapacity : 1) {}

    bool Empty() const { return size_ == 0; }
    std::size_t Size() const { return size_; }
    std::size_t Capacity() const { return storage_.size(); }

    void PushBack(T value) {
        if (size_ == storage_.size()) grow();
        storage_[(head_ + size_) % storage_.size()] = std::move(value);
        ++size_;
    }
    void PopFront() {
        // Overwriting the slot drops what the element held, since the storage itself stays
        // allocated.
        storage_[head_] = T{};
        head_ = (head_ + 1) % storage_.size();
        --size_;
    }
    void Clear() {
        for (std::size_t i = 0; i < size_; ++i) storage_[(head_ + i) % storage_.size()] = T{};
        head_ = 0;
        size_ = 0;
    }

    T& Front() { return storage_[head_]; }
    const T& Front() const { return storage_[head_]; }
    T& Back() { return storage_[(head_ + size_ - 1) % storage_.size()]; }
    const T& Back() const { return storage_[(head_ + size_ - 1) % storage_.size()]; }
    T& operator[](std::size_t offset) { return storage_[(head_ + offset) % storage_.size()]; }
    const T& operator[](std::size_t offset) const { return storage_[(head_ + offset) % storage_.size()]; }

private:
    void grow() {
        std::vector<T> larger(storage_.size() * 2);
        // Moving in queue order undoes the wrap: with capacity 4 and head_ 3, slots 3, 0, 1, 2
        // become 0, 1, 2, 3, hence head_ returns to 0.
        for (std::size_t i = 0; i < size_; ++i) larger[i] = std::move(storage_[(head_ + i) % storage_.size()]);
        storage_ = std::move(larger);
        head_ = 0;
    }

    std::vector<T> storage_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace orvinta::rushline::proxycore::congestion
