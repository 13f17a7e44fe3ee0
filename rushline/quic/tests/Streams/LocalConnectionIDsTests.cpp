/*
 * Checks how LocalConnectionIDs issues our connection IDs, replaces retired ones and queues the
 * frames that announce them. CountingIDs plugs in a generator whose nth call makes ID n, so an
 * ID's bytes equal its sequence number and a check can name the ID it expects. start takes the
 * peer's limit and comes first; after that takePending empties the queue, so a later hasPending
 * speaks only of newer events.
 */
#include <gtest/gtest.h>

#include "../../src/ConnectionIDManager.hpp"
#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::quic::detail {
namespace {

ConnectionID IDOf(std::uint8_t n) {
    const std::uint8_t bytes[8] = {n, n, n, n, n, n, n, n};
    return ConnectionID(std::span<const std::uint8_t>(bytes, 8));
}

// IDs 1, 2, 3 ... in the order they are made; ID 0 is the handshake's.
LocalConnectionIDs CountingIDs(std::uint8_t& made) {
    // The generator holds a reference to made, so the caller's counter must outlive the returned
    // object.
    return LocalConnectionIDs(IDOf(0), [&made](ConnectionID& id, StatelessResetToken& token) {
        ++made;
        id = IDOf(made);
        token.fill(made);
    });
}

TEST(QuicLocalConnectionIDs, IssueUpToTheLimitAndReplaceEachRetiredOne) {
    std::uint8_t made = 0;
    auto ids = CountingIDs(made);
    ids.start(8);  // the peer takes 8, we issue 4
    EXPECT_EQ(ids.activeCount(), LocalConnectionIDs::issueLimit);
    auto frames = ids.takePending();
    // The handshake's ID counts among the four active ones but needs no frame, which leaves
    // sequences 1 to 3.
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].sequenceNumber, i + 1);
        EXPECT_TRUE(frames[i].connectionID == IDOf(static_cast<std::uint8_t>(i + 1)));
        EXPECT_EQ(frames[i].retirePriorTo, 0u);
    }
    EXPECT_TRUE(ids.isActive(IDOf(0)));
    EXPECT_TRUE(ids.isActive(IDOf(3)));

    // Retiring sequence 0 in a packet sent to ID 2: a fresh ID, sequence 4, takes its place.
    ids.onRetire(0, IDOf(2));
    EXPECT_FALSE(ids.isActive(IDOf(0)));
    frames = ids.takePending();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sequenceNumber, 4u);
    EXPECT_TRUE(ids.isActive(IDOf(4)));
    EXPECT_EQ(ids.activeCount(), 4u);
    // Retiring it twice changes nothing.
    ids.onRetire(0, IDOf(2));
    EXPECT_FALSE(ids.hasPending());

    // A lost NEW_CONNECTION_ID goes again, unless its ID was retired meanwhile.
    ids.onLost(frames[0]);
    EXPECT_TRUE(ids.hasPending());
    ids.takePending();
    ids.onRetire(4, IDOf(1));
    // Takes the frame for the ID that replaced 4, so anything pending after onLost could only be
    // the stale frame.
    ids.takePending();
    NewConnectionIDFrame stale = frames[0];
    ids.onLost(stale);
    EXPECT_FALSE(ids.hasPending());
}

TEST(QuicLocalConnectionIDs, RetiringAnUnknownSequenceOrThePacketsOwnIDIsAProtocolViolation) {
    std::uint8_t made = 0;
    auto ids = CountingIDs(made);
    ids.start(2);
    EXPECT_EQ(ids.activeCount(), 2u);
    // With a limit of 2 the sequences are 0 and 1: 2 was never issued, and 1 is the ID its own
    // packet was sent to.
    for (auto [sequence, destination] : {std::pair{std::uint64_t{2}, IDOf(0)}, std::pair{std::uint64_t{1}, IDOf(1)}}) {
        try {
            ids.onRetire(sequence, destination);
            ADD_FAILURE() << "sequence " << sequence << " retired";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code, transport_error::protocolViolation);
        }
    }
}

TEST(QuicLocalConnectionIDs, AZeroLengthIDIssuesNothing) {
    std::uint8_t made = 0;
    LocalConnectionIDs ids(ConnectionID(), [&made](ConnectionID&, StatelessResetToken&) { ++made; });
    ids.start(8);
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(ids.hasPending());
    EXPECT_TRUE(ids.isActive(ConnectionID()));
}

}  // namespace
}  // namespace orvinta::rushline::quic::detail
