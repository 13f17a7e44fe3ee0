#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "rushline/quic/SentPacket.hpp"

namespace orvinta::rushline::quic::detail {

// What each sent packet carried, by handle. Handles are given out in
// increasing order and mostly released oldest first, so the live ones sit in
// a ring from the oldest on and a handle's slot is its distance from it: no
// hashing, and no allocation once the slots' vectors have their storage.
// Handle 0 is never given: it stands for a packet with nothing to track.
template <typename Item>
class SentItemsRing {
public:
    // Moves `items` in under a new handle; `items` is left empty, with the
    // storage of a slot released before, for the next packet to fill.
    FrameHandle add(std::vector<Item>& items) {
        if (count_ == slots_.size()) grow();
        Slot& slot = slots_[(head_ + count_) & (slots_.size() - 1)];
        slot.items.swap(items);
        items.clear();
        slot.live = true;
        ++count_;
        ++live_;
        return first_ + count_ - 1;
    }

    // The items under `handle`; null when it was released or never given.
    std::vector<Item>* find(FrameHandle handle) {
        Slot* slot = slotOf(handle);
        return slot && slot->live ? &slot->items : nullptr;
    }

    // Moves the items under `handle` into `out` (left empty when there are
    // none) and releases the handle.
    void take(FrameHandle handle, std::vector<Item>& out) {
        out.clear();
        Slot* slot = slotOf(handle);
        if (!slot || !slot->live) return;
        slot->items.swap(out);
        drop(*slot);
    }

    void release(FrameHandle handle) {
        Slot* slot = slotOf(handle);
        if (slot && slot->live) drop(*slot);
    }

    // Handles live.
    std::size_t size() const { return live_; }
    // Handles from the oldest live one to the newest, what the ring holds.
    std::size_t span() const { return count_; }

private:
    struct Slot {
        std::vector<Item> items;
        bool live = false;
    };

    Slot* slotOf(FrameHandle handle) {
        if (handle < first_ || handle - first_ >= count_) return nullptr;
        return &slots_[(head_ + static_cast<std::size_t>(handle - first_)) & (slots_.size() - 1)];
    }

    void drop(Slot& slot) {
        slot.items.clear();
        slot.live = false;
        --live_;
        // The oldest released ones leave the ring.
        while (count_ > 0 && !slots_[head_].live) {
            head_ = (head_ + 1) & (slots_.size() - 1);
            --count_;
            ++first_;
        }
    }

    void grow() {
        std::vector<Slot> bigger(slots_.empty() ? minimumSlots : 2 * slots_.size());
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    static constexpr std::size_t minimumSlots = 64;

    std::vector<Slot> slots_;  // empty or a power of two
    std::size_t head_ = 0;     // the slot of handle first_
    std::size_t count_ = 0;    // slots from head_ on, live or released behind a live one
    std::size_t live_ = 0;
    FrameHandle first_ = 1;
};

}  // namespace orvinta::rushline::quic::detail
