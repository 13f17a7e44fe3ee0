/*
 * Checks the logic that turns successive VPN status readings into waiting, connected or failed
 * with a reason. A startup is built from a start time and a duration, and each reading brings its
 * own time and lease deadline, so the tests need no clock. Between readings the object remembers
 * whether progress was seen, which changes what a later disconnected status means. The remaining
 * tests cover how results compare and how failures convert to text and back.
 */
#include "OrvintaCore/Connection/NativeVPNStartup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace orvinta;
using Status = NativeVPNStartup::Status;
using Failure = NativeVPNStartup::Failure;
using Result = NativeVPNStartup::Result;

namespace {

// In seconds. With the 20-second duration the time-out falls at 1020, and the usual lease deadline
// of the table at 1060.
constexpr double start = 1000;

TEST(NativeVPNStartup, TimeoutIsTheStartPlusTheDuration) {
    const NativeVPNStartup startup(start, std::chrono::seconds(20));
    EXPECT_DOUBLE_EQ(startup.timeout(), 1020);
    EXPECT_FALSE(startup.observedProgress());
}

TEST(NativeVPNStartup, ReadingsInTurn) {
    // The readings of a row go to the same startup, so an expected result can depend on the
    // readings before it. An empty lease means that no deadline is known.
    struct Reading {
        Status status;
        double at;
        std::optional<double> lease;
        Result expected;
    };
    // Forty seconds past the time-out, so the lease plays no part in rows that read up to 1020.
    const double lease = start + 60;
    // Both deadlines are inclusive: a connected reading at 1019.999 succeeds, while one at exactly
    // 1020 has timed out. The lease is judged first, so a reading at 1030 with a lease until 1010
    // reports the lease although the time-out has passed as well.
    const struct {
        std::string name;
        std::vector<Reading> readings;
        // Connecting and reasserting set this, connected does not. A connecting reading that fails
        // because of its lease does not count either, as the last two rows show.
        bool progress;
    } cases[] = {
        {"disconnected before any progress waits",
         {{Status::disconnected, start, lease, Result::waiting()}, {Status::connected, start + 3, lease,
                                                                     Result::connected()}},
         false},
        {"disconnected after connecting fails",
         {{Status::connecting, start, lease, Result::waiting()},
          {Status::disconnected, start + 1, lease, Result::failed(Failure::disconnected)}},
         true},
        {"reasserting counts as progress",
         {{Status::reasserting, start, lease, Result::waiting()},
          {Status::disconnected, start + 1, lease, Result::failed(Failure::disconnected)}},
         true},
        {"invalid fails", {{Status::invalid, start, lease, Result::failed(Failure::invalid)}}, false},
        {"disconnecting fails", {{Status::disconnecting, start, lease, Result::failed(Failure::disconnecting)}},
         false},
        {"connected at the lease deadline: the lease expired",
         {{Status::connected, lease, lease, Result::failed(Failure::leaseExpired)}}, false},
        {"connected at the time-out: timed out",
         {{Status::connected, start + 20, lease, Result::failed(Failure::timedOut)}}, false},
        {"just before the time-out still connects",
         {{Status::connected, start + 19.999, lease, Result::connected()}}, false},
        {"no lease deadline: expired whatever the status",
         {{Status::connected, start, std::nullopt, Result::failed(Failure::leaseExpired)},
          {Status::connecting, start, std::nullopt, Result::failed(Failure::leaseExpired)}},
         false},
        {"the lease wins over the time-out",
         {{Status::connecting, start + 30, start + 10, Result::failed(Failure::leaseExpired)}}, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new object for each row, because progress seen in one row would turn a later
        // disconnected reading from waiting into a failure.
        NativeVPNStartup startup(start, std::chrono::seconds(20));
        for (const auto& reading : row.readings)
            EXPECT_EQ(startup.observe(reading.status, reading.at, reading.lease), reading.expected);
        EXPECT_EQ(startup.observedProgress(), row.progress);
    }
}

// Two failures are equal only if their reasons match, and a result that did not fail carries no
// reason.
TEST(NativeVPNStartup, ResultsCompareByKindAndFailure) {
    EXPECT_EQ(Result::failed(Failure::invalid), Result::failed(Failure::invalid));
    EXPECT_NE(Result::failed(Failure::invalid), Result::failed(Failure::timedOut));
    EXPECT_NE(Result::waiting(), Result::connected());
    EXPECT_EQ(Result::failed(Failure::timedOut).failure(), Failure::timedOut);
    EXPECT_EQ(Result::connected().failure(), std::nullopt);
}

TEST(NativeVPNStartup, FailureTexts) {
    const std::pair<Failure, std::string> texts[] = {{Failure::invalid, "invalid"},
                                                     {Failure::disconnected, "disconnected"},
                                                     {Failure::disconnecting, "disconnecting"},
                                                     {Failure::timedOut, "timedOut"},
                                                     {Failure::leaseExpired, "leaseExpired"}};
    for (const auto& [failure, name] : texts) {
        EXPECT_EQ(text(failure), name);
        EXPECT_EQ(nativeVPNStartupFailure(name), failure);
    }
    // The lookup wants the exact text: it neither ignores case nor trims the trailing space.
    for (const char* other : {"timedout", "", "Invalid", "leaseExpired "})
        EXPECT_EQ(nativeVPNStartupFailure(other), std::nullopt) << other;
}

}  // namespace
