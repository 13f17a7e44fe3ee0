/*
 * Checks how FragUDPMessage cuts a UDPMessage into fragments that fit a size limit, and how
 * Defragger.Feed joins them again. A Defragger gathers one packet at a time: Feed returns nothing
 * until the last missing fragment arrives, and a different packet id or fragment count makes it
 * start over. Payloads are counting bytes, so a lost or misplaced piece shows when the joined data
 * is compared. Fragments only view the payload, which has to stay alive until they are joined.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "rushline/proxycore/Defragger.hpp"
#include "rushline/proxycore/FragUDPMessage.hpp"
#include "support/FakeDatagramConn.hpp"

using namespace orvinta::rushline::proxycore;
using namespace orvinta::rushline::proxycore::testing;

namespace {

std::vector<std::uint8_t> counting(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    // The values wrap to 0 after 255, so byte i holds i modulo 256.
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

std::vector<std::uint8_t> dataOf(const UDPMessage& message) { return {message.Data.begin(), message.Data.end()}; }

}  // namespace

TEST(ProxyFragUDPMessage, SplitsAtTheHeaderOfTheAddress) {
    const auto payload = counting(1300);
    const UDPMessage message = makeMessage(5, payload, "1.2.3.4:5", 0x1234);
    // The header takes 8 + 1 + 9 = 18 bytes with this address, which leaves 1200 - 18 = 1182
    // payload bytes for the first fragment and 1300 - 1182 = 118 for the second.
    const auto fragments = FragUDPMessage(message, 1200);
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_EQ(fragments[0].Data.size(), 1182u);
    EXPECT_EQ(fragments[1].Data.size(), 118u);
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        EXPECT_EQ(fragments[i].FragID, i);
        EXPECT_EQ(fragments[i].FragCount, 2);
        EXPECT_EQ(fragments[i].PacketID, 0x1234);
        EXPECT_EQ(fragments[i].SessionID, 5u);
        EXPECT_EQ(fragments[i].Addr, "1.2.3.4:5");
        EXPECT_LE(fragments[i].Size(), 1200u);
    }
    EXPECT_EQ(fragments[0].Size(), 1200u);
    // Views into the one payload, in order.
    EXPECT_EQ(fragments[0].Data.data(), payload.data());
    EXPECT_EQ(fragments[1].Data.data(), payload.data() + 1182);
}

TEST(ProxyFragUDPMessage, FittingTooSmallAndTooManyFragments) {
    const auto payload = counting(100);
    const UDPMessage message = makeMessage(1, payload, "a:1");  // header 8 + 1 + 3 = 12
    ASSERT_EQ(message.Size(), 112u);

    const auto fits = FragUDPMessage(message, 112);
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_EQ(fits[0].FragCount, 1);
    EXPECT_EQ(fits[0].Data.data(), payload.data());

    // With the 12-byte header a limit of 111 leaves room for 99 bytes, so the 100th needs a second
    // fragment. A limit of 13 leaves one byte each, hence 100 fragments.
    EXPECT_EQ(FragUDPMessage(message, 111).size(), 2u);
    EXPECT_TRUE(FragUDPMessage(message, 12).empty()) << "no room for payload";
    EXPECT_TRUE(FragUDPMessage(message, 0).empty());
    EXPECT_EQ(FragUDPMessage(message, 13).size(), 100u);

    const auto large = counting(256);
    // The fragment count travels in one byte, so 255 is the most that works; one more has to give
    // an empty result and not a wrapped count.
    EXPECT_EQ(FragUDPMessage(makeMessage(1, large, "a:1"), 13).size(), 0u) << "256 fragments do not fit a byte";
    EXPECT_EQ(FragUDPMessage(makeMessage(1, std::span(large).first(255), "a:1"), 13).size(), 255u);
}

TEST(ProxyDefragger, WholeMessagesPassAndFragmentsJoinInAnyOrder) {
    const auto payload = counting(50);
    Defragger defragger;
    // Counts 0 and 1 both mean an unfragmented message, which Feed returns at once.
    for (const std::uint8_t count : {std::uint8_t{0}, std::uint8_t{1}}) {
        const auto whole = defragger.Feed(makeMessage(1, payload, "x:1", 0, 0, count));
        ASSERT_TRUE(whole);
        EXPECT_EQ(dataOf(*whole), payload);
    }

    // The limit less the 12-byte header leaves 18 bytes per fragment: 50 = 18 + 18 + 14.
    const auto parts = FragUDPMessage(makeMessage(1, payload, "x:1", 77), 30);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_FALSE(defragger.Feed(parts[2]));
    EXPECT_FALSE(defragger.Feed(parts[0]));
    EXPECT_FALSE(defragger.Feed(parts[0])) << "duplicate";
    const auto joined = defragger.Feed(parts[1]);
    ASSERT_TRUE(joined);
    EXPECT_EQ(dataOf(*joined), payload);
    EXPECT_EQ(joined->FragID, 0);
    EXPECT_EQ(joined->FragCount, 1);
    EXPECT_EQ(joined->PacketID, 77);
    EXPECT_EQ(joined->Addr, "x:1");
    EXPECT_FALSE(defragger.Feed(parts[1])) << "a completed packet's fragments are duplicates";
}

TEST(ProxyDefragger, AnotherPacketDiscardsThePartlyGatheredOne) {
    const auto first = counting(36);
    const auto second = counting(35);
    const auto a = FragUDPMessage(makeMessage(1, first, "x:1", 1), 30);
    // Both packets split in two (18 + 18 and 18 + 17), so their counts agree and only the packet
    // id tells them apart.
    const auto b = FragUDPMessage(makeMessage(1, second, "x:1", 2), 30);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    Defragger defragger;
    EXPECT_FALSE(defragger.Feed(a[1]));
    EXPECT_FALSE(defragger.Feed(b[0]));
    EXPECT_FALSE(defragger.Feed(a[0])) << "packet 1 restarted: its fragment 1 is gone";
    EXPECT_FALSE(defragger.Feed(b[1])) << "packet 2 was discarded in turn";
    // b[1] began packet 2 afresh; a repeated fragment 0 completes it.
    const auto joined = defragger.Feed(b[0]);
    ASSERT_TRUE(joined);
    EXPECT_EQ(dataOf(*joined), second);
}

TEST(ProxyDefragger, DropsOutOfRangeFragmentsAndRestartsOnACountMismatch) {
    const auto payload = counting(10);
    Defragger defragger;
    // With a count of 3 the valid ids are 0 to 2, so id 3 is just past the end.
    EXPECT_FALSE(defragger.Feed(makeMessage(1, payload, "x:1", 9, 3, 3)));
    EXPECT_FALSE(defragger.Feed(makeMessage(1, payload, "x:1", 9, 200, 3)));
    EXPECT_FALSE(defragger.Feed(makeMessage(1, payload, "x:1", 9, 0, 2)));
    // Same packet id, different count: starts over with three slots.
    EXPECT_FALSE(defragger.Feed(makeMessage(1, payload, "x:1", 9, 1, 3)));
    EXPECT_FALSE(defragger.Feed(makeMessage(1, payload, "x:1", 9, 0, 3)));
    const auto joined = defragger.Feed(makeMessage(1, payload, "x:1", 9, 2, 3));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->Data.size(), 30u);
}

TEST(ProxyDefragger, JoinedPayloadOutlivesTheFragments) {
    Defragger defragger;
    std::optional<UDPMessage> joined;
    {
        // The payload dies with this block, so the joined message has to keep its own bytes alive.
        // At a limit of 20 the fragments carry 8 + 8 + 4 bytes, and only the third Feed gives
        // joined a value.
        const auto payload = counting(20);
        for (const auto& part : FragUDPMessage(makeMessage(1, payload, "x:1", 3), 20)) joined = defragger.Feed(part);
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(dataOf(*joined), counting(20));
}
