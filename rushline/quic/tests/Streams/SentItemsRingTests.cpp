#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "../../src/SentItemsRing.hpp"

namespace orvinta::rushline::quic::detail {
namespace {

struct RingRun {
    std::size_t inFlight;  // handles live at most before one is released
    int oldestFirstPercent;
    int keptPercent;  // released handles that are looked up once before
};

// Random adds and releases against a map of what each handle must hold: each
// live handle finds exactly its items, across wraps and growth with an old
// handle still live; released and never-given handles find nothing; take
// hands the items over once; the ring holds no more than the handles from
// the oldest live one on. Items say their handle and place, so one found
// in the wrong slot, or a slot's old contents showing through, fails.
TEST(QuicSentItemsRing, HandlesFindTheirOwnItemsUntilReleasedWhateverTheOrder) {
    for (const RingRun run : {RingRun{3, 100, 0}, RingRun{50, 90, 10}, RingRun{200, 50, 30}, RingRun{700, 0, 50}}) {
        SCOPED_TRACE(testing::Message() << "in flight " << run.inFlight << ", oldest first " << run.oldestFirstPercent << "%");
        std::mt19937 random(11);
        auto percent = [&] { return std::uniform_int_distribution<int>(0, 99)(random); };
        SentItemsRing<long> ring;
        std::map<FrameHandle, std::vector<long>> expected;
        std::vector<long> scratch;
        FrameHandle last = 0;
        for (int step = 0; step < 20000; ++step) {
            if (expected.size() < run.inFlight && percent() < 60) {
                scratch.clear();
                const int count = std::uniform_int_distribution<int>(0, 4)(random);
                for (int i = 0; i < count; ++i) scratch.push_back(static_cast<long>(last + 1) * 10 + i);
                std::vector<long> copy = scratch;
                const FrameHandle handle = ring.add(scratch);
                ASSERT_EQ(handle, last + 1);
                ASSERT_TRUE(scratch.empty());
                last = handle;
                expected[handle] = copy;
            } else if (!expected.empty()) {
                auto it = expected.begin();
                if (percent() >= run.oldestFirstPercent)
                    std::advance(it, std::uniform_int_distribution<std::size_t>(0, expected.size() - 1)(random));
                const FrameHandle handle = it->first;
                if (percent() < run.keptPercent) {
                    const auto* kept = ring.find(handle);
                    ASSERT_NE(kept, nullptr);
                    ASSERT_EQ(*kept, it->second);
                }
                if (percent() < 50) {
                    std::vector<long> taken{-1};
                    ring.take(handle, taken);
                    ASSERT_EQ(taken, it->second);
                } else {
                    ring.release(handle);
                }
                expected.erase(it);
                ASSERT_EQ(ring.find(handle), nullptr);
                std::vector<long> again{-1};
                ring.take(handle, again);
                ASSERT_TRUE(again.empty());
                ring.release(handle);  // twice: nothing happens
            }
            ASSERT_EQ(ring.size(), expected.size());
            // Released handles leave as soon as none older is live.
            ASSERT_EQ(ring.span(), expected.empty() ? 0 : last - expected.begin()->first + 1);
            if (step % 97 == 0) {
                for (const auto& [handle, items] : expected) {
                    const auto* found = ring.find(handle);
                    ASSERT_NE(found, nullptr) << "handle " << handle;
                    ASSERT_EQ(*found, items) << "handle " << handle;
                }
                for (FrameHandle handle : {FrameHandle{0}, last + 1, last + 1000})
                    ASSERT_EQ(ring.find(handle), nullptr) << "handle " << handle;
            }
        }
    }
}

}  // namespace
}  // namespace orvinta::rushline::quic::detail
