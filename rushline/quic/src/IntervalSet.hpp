/*
 * Keeps a set of byte offsets as sorted ranges that never touch, in a map from start to end.
 * Inserts absorb neighbours and removals cut or split them, so a lookup by offset needs just one
 * map entry, the last one starting at or before it.
 */
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

namespace orvinta::rushline::quic::detail {

// Disjoint half-open byte ranges [start, end), merged on insert.
class IntervalSet {
public:
    void add(std::uint64_t start, std::uint64_t end) {
        if (start >= end) return;
        auto it = ranges_.upper_bound(start);
        if (it != ranges_.begin()) {
            // This predecessor is the last range starting at or before start. It merges even when
            // it only touches: [0, 5) followed by add(5, 8) becomes [0, 8).
            auto prev = std::prev(it);
            if (prev->second >= start) {
                start = prev->first;
                end = std::max(end, prev->second);
                it = ranges_.erase(prev);
            }
        }
        while (it != ranges_.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = ranges_.erase(it);
        }
        ranges_.emplace(start, end);
    }

    void remove(std::uint64_t start, std::uint64_t end) {
        if (start >= end) return;
        auto it = ranges_.upper_bound(start);
        if (it != ranges_.begin()) --it;
        while (it != ranges_.end() && it->first < end) {
            const auto [s, e] = *it;
            if (e <= start) {
                ++it;
                continue;
            }
            // Erases the range, then puts back what sticks out: remove(3, 5) on [0, 10) leaves [0,
            // 3) and [5, 10). Map inserts keep `it` valid.
            it = ranges_.erase(it);
            if (s < start) ranges_.emplace(s, start);
            if (e > end) {
                ranges_.emplace(end, e);
                break;
            }
        }
    }

    // Removes everything below `offset`.
    void trimBelow(std::uint64_t offset) { remove(0, offset); }

    bool empty() const { return ranges_.empty(); }
    void clear() { ranges_.clear(); }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first() const {
        if (ranges_.empty()) return std::nullopt;
        return *ranges_.begin();
    }
    // The end of the range that starts at or covers `offset`, or offset itself.
    std::uint64_t contiguousEnd(std::uint64_t offset) const {
        auto it = ranges_.upper_bound(offset);
        if (it == ranges_.begin()) return offset;
        --it;
        return it->second > offset ? it->second : offset;
    }
    // One lookup is enough because touching ranges are merged. An empty request such as
    // contains(5, 5) is true even for an empty set.
    bool contains(std::uint64_t start, std::uint64_t end) const { return contiguousEnd(start) >= end; }

    const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; }

private:
    std::map<std::uint64_t, std::uint64_t> ranges_;
};

}  // namespace orvinta::rushline::quic::detail
