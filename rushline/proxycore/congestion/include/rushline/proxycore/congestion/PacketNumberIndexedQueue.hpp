/*
 * Stores values by packet number in a ring, where a number's slot is its distance from
 * firstPacket_, so lookup needs no search. Emplace appends at the back and fills skipped numbers
 * with absent entries. Remove blanks one slot and RemoveUpTo pops whole slots; trimming then keeps
 * a present entry at the front of any non-empty queue. presentEntries_ counts filled slots, while
 * the ring's size includes the holes.
 */
#pragma once

#include <cstddef>
#include <utility>

#include "rushline/proxycore/congestion/RingBuffer.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::proxycore::congestion {

// Entries keyed by increasing packet numbers, with holes for numbers that
// carry nothing; removing the oldest entries trims the front.
template <typename T>
class packetNumberIndexedQueue {
public:
    using PacketNumber = quic::PacketNumber;

    bool IsEmpty() const { return presentEntries_ == 0; }
    std::size_t NumberOfPresentEntries() const { return presentEntries_; }
    std::size_t EntrySlotsUsed() const { return entries_.Size(); }
    std::size_t Capacity() const { return entries_.Capacity(); }

    // Only numbers above the last one are accepted.
    bool Emplace(PacketNumber number, T value) {
        if (number < 0) return false;
        if (entries_.Empty()) {
            firstPacket_ = number;
        } else {
            const PacketNumber last = LastPacket();
            if (number <= last) return false;
            // Holes keep the slot arithmetic valid: storing 8 after 5 first pushes absent entries
            // for 6 and 7.
            for (PacketNumber hole = last + 1; hole < number; ++hole) entries_.PushBack(Entry{});
        }
        entries_.PushBack(Entry{true, std::move(value)});
        ++presentEntries_;
        return true;
    }

    T* GetEntry(PacketNumber number) {
        Entry* entry = find(number);
        // The pointer aims into the ring's storage, so copy what is needed before the next Emplace
        // or removal.
        return entry != nullptr && entry->present ? &entry->value : nullptr;
    }
    const T* GetEntry(PacketNumber number) const {
        return const_cast<packetNumberIndexedQueue*>(this)->GetEntry(number);
    }

    bool Remove(PacketNumber number) {
        Entry* entry = find(number);
        if (entry == nullptr || !entry->present) return false;
        *entry = Entry{};
        --presentEntries_;
        // A hole in the middle keeps its slot until everything before it has gone.
        if (number == firstPacket_) trimFront();
        return true;
    }

    // Drops every entry below number.
    void RemoveUpTo(PacketNumber number) {
        while (!entries_.Empty() && firstPacket_ < number) {
            // Holes were never counted, so only a present entry lowers the count.
            if (entries_.Front().present) --presentEntries_;
            entries_.PopFront();
            ++firstPacket_;
        }
        trimFront();
    }

    PacketNumber FirstPacket() const { return entries_.Empty() ? quic::invalidPacketNumber : firstPacket_; }
    PacketNumber LastPacket() const {
        return entries_.Empty() ? quic::invalidPacketNumber
                                : firstPacket_ + static_cast<PacketNumber>(entries_.Size()) - 1;
    }

private:
    struct Entry {
        bool present = false;
        T value{};
    };

    Entry* find(PacketNumber number) {
        if (entries_.Empty() || number < firstPacket_ || number > LastPacket()) return nullptr;
        return &entries_[static_cast<std::size_t>(number - firstPacket_)];
    }
    void trimFront() {
        while (!entries_.Empty() && !entries_.Front().present) {
            entries_.PopFront();
            ++firstPacket_;
        }
        // Once empty, the queue takes its next start from Emplace, which then accepts any
        // non-negative number, even one below those held before.
        if (entries_.Empty()) firstPacket_ = 0;
    }

    RingBuffer<Entry> entries_{256};
    PacketNumber firstPacket_ = 0;
    std::size_t presentEntries_ = 0;
};

}  // namespace orvinta::rushline::proxycore::congestion
