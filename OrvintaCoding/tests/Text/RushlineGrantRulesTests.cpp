/*
 * Checks the time rule of a grant from a table of issue time, expiry and clock reading, all in
 * whole seconds, including values at the ends of the 64-bit range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "OrvintaCoding/RushlineGrantRules.hpp"

namespace {

using orvinta::rushlinegrant::timesHold;

TEST(RushlineGrantRules, TimesHoldWithinSkewAndLifetimeOnly) {
    constexpr std::int64_t now = 1'800'000'000;
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t small = std::numeric_limits<std::int64_t>::min();
    struct row {
        const char* name;
        std::int64_t issued, expires, at;
        bool holds;
    };
    // A lifetime of 600 seconds holds and 601 does not; an issue time may lead the clock by 5
    // seconds but not 6; the expiry second itself is already too late. In the widest span, expires
    // minus issued does not fit in 64 bits, and the row must still be refused.
    const row rows[] = {
        {"issued now, ten minutes", now, now + 600, now, true},
        {"eleven minutes", now, now + 601, now, false},
        {"issued five seconds ahead", now + 5, now + 600, now, true},
        {"issued six seconds ahead", now + 6, now + 600, now, false},
        {"expires this second", now - 600, now, now, false},
        {"expires next second", now - 599, now + 1, now, true},
        {"issued at its expiry", now + 1, now + 1, now, false},
        {"issued after its expiry", now + 2, now + 1, now, false},
        {"extremes: widest span", small, big, now, false},
        {"extremes: issued far ahead", big - 1, big, now, false},
        {"extremes: clock at the end", big - 10, big, big - 5, true},
        {"extremes: clock far behind", now, now + 1, small, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(timesHold(r.issued, r.expires, r.at), r.holds) << r.name;
    }
}

}  // namespace
