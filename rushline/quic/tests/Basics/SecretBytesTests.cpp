/*
 * Checks that SecretBytes gives up its bytes on a move, duplicates them on a copy and compares by
 * content.
 */
#include "rushline/quic/SecretBytes.hpp"

#include <gtest/gtest.h>

#include <array>

namespace orvinta::rushline::quic {
namespace {

TEST(SecretBytes, MoveLeavesTheSourceEmptyAndCopyIsDeep) {
    const std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
    SecretBytes a(raw);
    SecretBytes b = a.copy();
    b.mutableView()[0] = 9;
    EXPECT_EQ(a.view()[0], 1);
    EXPECT_FALSE(a == b);

    SecretBytes c = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c.view()[3], 4);
    // Undoes the earlier change to 9, so b again matches the bytes c took over.
    b.mutableView()[0] = 1;
    EXPECT_TRUE(b == c);
    c = SecretBytes(std::size_t{2});
    EXPECT_EQ(c.size(), 2u);
    EXPECT_FALSE(b == c);
}

}  // namespace
}  // namespace orvinta::rushline::quic
