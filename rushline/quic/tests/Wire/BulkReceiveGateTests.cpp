#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "../../src/BulkReceiveGate.hpp"

namespace orvinta::rushline::quic::detail {
namespace {

using namespace std::chrono_literals;

constexpr Duration window = 1ms;
constexpr std::uint64_t bytesPerWindow = 24 * 1024;

// Reads of a fixed size at a fixed interval for a while; whether the gate
// held reads back at any point, and at the end.
struct Shape {
    const char* name;
    Duration readEvery;
    std::uint64_t bytesPerRead;
    Duration lasting;
    bool bulkAtEnd;
    bool bulkEver;
};

class BulkReceiveGateShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(BulkReceiveGateShapes, HoldsReadsOnlyWhileTheServerStreams) {
    const Shape& shape = GetParam();
    const TimePoint start{};
    BulkReceiveGate gate(window, bytesPerWindow, start);
    bool ever = false;
    for (TimePoint now = start + shape.readEvery; now <= start + shape.lasting; now += shape.readEvery) {
        gate.onRead(now, shape.bytesPerRead);
        ever |= gate.bulk();
    }
    EXPECT_EQ(gate.bulk(), shape.bulkAtEnd);
    EXPECT_EQ(ever, shape.bulkEver);
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, BulkReceiveGateShapes,
    ::testing::Values(
        // A bulk download: 14 packets of 1,350 bytes per 200 microseconds (94 MB/s).
        Shape{"download", 200us, 14 * 1350, 50ms, true, true},
        // The same rate in single packets: no read needs to be large.
        Shape{"download_packet_by_packet", 14us, 1350, 50ms, true, true},
        // Just below the rate (20 KB per millisecond).
        Shape{"below_the_rate", 100us, 2048, 50ms, false, false},
        // The ACKs a long upload brings back: 55,000 small packets a second.
        Shape{"upload_acks", 18us, 50, 50ms, false, false},
        // Interactive: a keystroke echo or a voice frame every 20 ms.
        Shape{"interactive", 20ms, 200, 2000ms, false, false},
        // A web page's responses: 30 KB in one read every 10 ms.
        Shape{"bursts", 10ms, 30 * 1024, 2000ms, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BulkReceiveGate, EndsWhenTheStreamStopsOrAPauseFindsNothing) {
    const TimePoint start{};
    // A stream, then a silence of a second: the read after it ends the bulk state.
    BulkReceiveGate gate(window, bytesPerWindow, start);
    TimePoint now = start;
    for (int i = 0; i < 20; ++i) gate.onRead(now += 200us, 14 * 1350);
    ASSERT_TRUE(gate.bulk());
    gate.onRead(now += 1s, 1350);
    EXPECT_FALSE(gate.bulk());

    // A pause that finds nothing ends it at once, and the stream must show
    // its rate over a whole window again.
    for (int i = 0; i < 20; ++i) gate.onRead(now += 200us, 14 * 1350);
    ASSERT_TRUE(gate.bulk());
    gate.onEmptyPause(now += 200us);
    EXPECT_FALSE(gate.bulk());
    gate.onRead(now += 200us, 14 * 1350);
    EXPECT_FALSE(gate.bulk());
    for (int i = 0; i < 5; ++i) gate.onRead(now += 200us, 14 * 1350);
    EXPECT_TRUE(gate.bulk());
}

}  // namespace
}  // namespace orvinta::rushline::quic::detail
