/*
 * Drives a StreamManager with hand-made frames and checks what the application reads, what goes
 * back to the peer and which errors are thrown. Data enters through onStreamFrame, accept hands
 * over the stream, and bytes leave through read or through a buffer lent with offer and settled by
 * takeOffered. For sending, open, write and finish queue work that Drain turns into decoded frames
 * and records, which tests feed back as acknowledged or lost. The manager is the client side: its
 * own streams have even IDs and the peer's have odd ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "../../src/StreamManager.hpp"
#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::quic::detail {
namespace {

using namespace std::chrono_literals;
namespace te = transport_error;

// Frames covering [0, total): random lengths, some reaching back over the
// bytes before them, some sent twice; then mostly in order with local swaps,
// like a path that reorders a little.
struct Piece {
    std::size_t offset, length;
};
// duplicateOneIn is the one field that may be zero. The others are used as divisors of a remainder
// without a check, so they must be at least 1.
struct PieceShape {
    std::size_t maxLength, maxBack;
    unsigned duplicateOneIn;  // 0: none sent twice
    unsigned swapOneIn, swapReach;
};
// Each step adds a piece that begins at or before at and ends at the new at, so the pieces leave
// no gap whatever the random numbers are. With at 1000, length 200 and back 50, the piece is {950,
// 250} and at moves on to 1200.
std::vector<Piece> shuffledPieces(std::size_t total, const PieceShape& shape, std::mt19937& random) {
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < total;) {
        const std::size_t length = std::min<std::size_t>(total - at, 1 + random() % shape.maxLength);
        // Capped at at, because at - back is unsigned and would wrap for a piece near the start of
        // the stream.
        const std::size_t back = std::min<std::size_t>(at, random() % 4 == 0 ? random() % shape.maxBack : 0);
        pieces.push_back({at - back, length + back});
        if (shape.duplicateOneIn != 0 && random() % shape.duplicateOneIn == 0) pieces.push_back(pieces.back());
        at += length;
    }
    // Writing the bound as i + 1 keeps an empty vector out of the loop, where size() - 1 would
    // wrap. The partner lies 1 to swapReach places ahead, clamped to the last piece, and a piece
    // moved forward can be moved again when i reaches it.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
        if (random() % shape.swapOneIn == 0)
            std::swap(pieces[i], pieces[std::min(pieces.size() - 1, i + 1 + random() % shape.swapReach)]);
    return pieces;
}

// A stream may receive 1000 bytes (first number) and the whole connection 1500 (third). The last
// two let the peer open two bidirectional and three unidirectional streams. Several tests step
// just past these values, so changing one changes what they prove.
StreamManager::Limits SmallLimits() { return {1000, 4000, 1500, 6000, 2, 3}; }

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t v = 1) { return std::vector<std::uint8_t>(n, v); }

// Writes everything the manager sends into decoded frames.
struct Sent {
    std::vector<Frame> frames;
    // A STREAM frame holds a view of its data and not a copy, so the encoded bytes have to live as
    // long as the decoded frames.
    std::vector<std::uint8_t> storage;
    std::vector<StreamFrameRecord> streamRecords;
    std::vector<StreamManager::ControlRecord> control;
};

// Control frames are written first and stream data gets what is left of the same budget. A block
// that the manager meets while writing stream data is therefore looked for in the next Drain, as
// the blocked-frame test does.
Sent Drain(StreamManager& m, std::size_t budget = 1200) {
    Sent sent;
    ByteWriter out(sent.storage);
    std::size_t left = budget;
    m.writeControlFrames(out, left, sent.control);
    m.writeStreamFrames(out, left, sent.streamRecords);
    ByteReader reader(sent.storage);
    while (!reader.empty()) sent.frames.push_back(DecodeFrame(reader, EncryptionLevel::Application, 3, 0));
    return sent;
}

TEST(QuicStreamManager, ReceiveViolationsCloseTheConnectionWithTheirCodes) {
    struct Case {
        const char* name;
        std::function<void(StreamManager&)> act;
        std::uint64_t code;
    };
    const auto data = Bytes(10);
    const std::vector<Case> cases = {
        {"beyond the stream window", [&](StreamManager& m) {
             // One byte more than the stream's window of 1000, while still inside the connection's
             // 1500.
             auto big = Bytes(1001);
             m.onStreamFrame(StreamFrame{1, 0, big, false});
         }, te::flowControlError},
        {"beyond the connection window over two streams", [&](StreamManager& m) {
             // Each stream stays under its own 1000, but together they reach 1600 and pass the
             // connection's 1500.
             auto chunk = Bytes(800);
             m.onStreamFrame(StreamFrame{1, 0, chunk, false});
             m.onStreamFrame(StreamFrame{5, 0, chunk, false});
         }, te::flowControlError},
        {"data past the final size", [&](StreamManager& m) {
             // The FIN fixes the final size at 10, so a byte at offset 10 already lies beyond it.
             m.onStreamFrame(StreamFrame{1, 0, data, true});
             m.onStreamFrame(StreamFrame{1, 10, data, false});
         }, te::finalSizeError},
        {"a smaller final size than received", [&](StreamManager& m) {
             // Ten bytes have arrived, so a FIN that puts the end at 5 contradicts data already
             // received.
             m.onStreamFrame(StreamFrame{1, 0, data, false});
             m.onStreamFrame(StreamFrame{1, 0, std::span<const std::uint8_t>(data).first(5), true});
         }, te::finalSizeError},
        {"reset with another final size", [&](StreamManager& m) {
             // Here the FIN has set the size to 10 and the reset claims 11; a reset has to agree
             // with it exactly.
             m.onStreamFrame(StreamFrame{1, 0, data, true});
             m.onResetStream(ResetStreamFrame{1, 0, 11});
         }, te::finalSizeError},
        {"more streams than allowed", [&](StreamManager& m) { m.onStreamFrame(StreamFrame{9, 0, data, false}); },
         te::streamLimitError},
        {"a stream of ours never opened", [&](StreamManager& m) { m.onStreamFrame(StreamFrame{0, 0, data, false}); },
         te::streamStateError},
        {"STREAM on our send-only stream", [&](StreamManager& m) {
             // open needs stream credit from the peer, so the limits come first. The first
             // unidirectional stream we open has ID 2, and the peer may not send on it.
             m.setPeerLimits(10000, 10000, 10000, 10000, 10, 10);
             ASSERT_TRUE(m.open(true));
             m.onStreamFrame(StreamFrame{2, 0, data, false});
         }, te::streamStateError},
        {"STOP_SENDING on a receive-only stream", [&](StreamManager& m) { m.onStopSending(StopSendingFrame{3, 0}); },
         te::streamStateError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager for each case, so that windows, stream counts and final sizes left by
        // one case cannot cause the error in the next.
        StreamManager m(SmallLimits());
        try {
            c.act(m);
            ADD_FAILURE() << "no error";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code, c.code);
        }
    }
}

TEST(QuicStreamManager, OutOfOrderAndDuplicateDataIsReadOnceInOrderThenEndOfStream) {
    StreamManager m(SmallLimits());
    std::vector<std::uint8_t> all(30);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    auto part = [&](std::size_t from, std::size_t n) { return std::span<const std::uint8_t>(all).subspan(from, n); };
    // The FIN arrives before most of the data: the final size is known to be 30 while bytes 0 to
    // 19 are still missing.
    m.onStreamFrame(StreamFrame{1, 20, part(20, 10), true});
    m.onStreamFrame(StreamFrame{1, 5, part(5, 10), false});
    // The stream can be accepted although none of its bytes can be read yet.
    auto stream = m.accept();
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> out(64);
    EXPECT_EQ(m.read(*stream, out, Clock::now(), 1ms), 0u);  // the gap at 0 holds it back
    m.onStreamFrame(StreamFrame{1, 0, part(0, 8), false});     // overlaps what came before
    // Bytes 12 to 21 overlap both [5, 15) and [20, 30) and close the last gap, so all 30 bytes
    // come out in one read.
    m.onStreamFrame(StreamFrame{1, 12, part(12, 10), false});
    const std::size_t n = m.read(*stream, out, Clock::now(), 1ms);
    ASSERT_EQ(n, 30u);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), out.begin()));
    EXPECT_TRUE(stream->finalSize && stream->readOffset == *stream->finalSize);
    EXPECT_TRUE(stream->recvDone());
}

TEST(QuicStreamManager, ShuffledOverlappingFramesAndPartialReadsGiveBackEveryByteOnce) {
    // Frames of random sizes (some overlapping their neighbours, some sent
    // twice) arrive in a shuffled order, while reads of random sizes take the
    // bytes out; the reader sees the stream exactly as sent, to the FIN.
    constexpr std::size_t total = 300000;
    // Windows as large as the whole stream keep flow control out of this test: no frame can pass
    // the limit, however late the reads come.
    StreamManager m(StreamManager::Limits{total, total, total, total, 2, 3});
    std::vector<std::uint8_t> all(total);
    std::mt19937 random(7);
    for (auto& b : all) b = static_cast<std::uint8_t>(random());
    // Pieces add 1 to 3000 new bytes, a quarter of them may reach back up to 499 more, about one
    // in ten is sent twice, and about one in three positions is swapped with a piece up to 8
    // places ahead.
    const auto pieces = shuffledPieces(total, {3000, 500, 10, 3, 8}, random);
    std::vector<std::uint8_t> got;
    std::shared_ptr<StreamState> stream;
    std::vector<std::uint8_t> buffer(100000);
    auto readSome = [&] {
        if (!stream) stream = m.accept();
        if (!stream) return;
        const std::size_t want = 1 + random() % buffer.size();
        const std::size_t n = m.read(*stream, std::span(buffer).first(want), Clock::now(), 1ms);
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    };
    for (const auto& piece : pieces) {
        // Only the last piece and its duplicates end at total. Swaps can bring them forward, so
        // the FIN may arrive ahead of other data.
        const bool fin = piece.offset + piece.length == total;
        m.onStreamFrame(StreamFrame{1, piece.offset, std::span<const std::uint8_t>(all).subspan(piece.offset, piece.length), fin});
        if (random() % 20 == 0) readSome();
    }
    // All pieces are in by now, so every read must return something. The assertion ends a loop
    // that would otherwise spin forever on a lost byte.
    while (got.size() < total) {
        const std::size_t before = got.size();
        readSome();
        ASSERT_GT(got.size(), before) << "stuck at " << before;
    }
    EXPECT_TRUE(got == all);
    EXPECT_TRUE(stream->recvDone());
    // After the end of the stream a read returns 0 and gives no byte a second time.
    EXPECT_EQ(m.read(*stream, buffer, Clock::now(), 1ms), 0u);
}

TEST(QuicStreamManager, ShuffledFramesIntoOfferedAndRingBuffersGiveBackEveryByteOnceInOrder) {
    // As above, but a read that finds nothing offers its buffer and takes
    // what went straight into it after a few more frames; in-order bytes
    // beyond the offer, and pieces behind a gap, go through the ring.
    constexpr std::size_t total = 200000;
    StreamManager m(StreamManager::Limits{total, total, total, total, 2, 3});
    std::vector<std::uint8_t> all(total);
    std::mt19937 random(11);
    for (auto& b : all) b = static_cast<std::uint8_t>(random());
    const auto pieces = shuffledPieces(total, {2000, 300, 0, 4, 5}, random);
    std::vector<std::uint8_t> got;
    std::shared_ptr<StreamState> stream;
    std::vector<std::uint8_t> buffer(50000);
    std::size_t offeredSize = 0, takenDirect = 0;
    bool offering = false;
    auto readSome = [&] {
        if (!stream) stream = m.accept();
        if (!stream) return;
        // While an offer is open the manager may write into buffer, so the offer has to be settled
        // before buffer serves a plain read. Bytes that went straight in lie at its front, and if
        // there are any, this turn ends there.
        if (offering) {
            const std::size_t n = m.takeOffered(*stream, Clock::now(), 1ms);
            ASSERT_LE(n, offeredSize);
            takenDirect += n;
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            offering = false;
            if (n > 0) return;
        }
        const std::size_t want = 1 + random() % buffer.size();
        const std::size_t n = m.read(*stream, std::span(buffer).first(want), Clock::now(), 1ms);
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == 0) {
            offeredSize = want;
            // From here until takeOffered, buffer must stay alive and untouched.
            m.offer(*stream, std::span(buffer).first(want));
            offering = true;
        }
    };
    for (const auto& [offset, length] : pieces) {
        const bool fin = offset + length == total;
        m.onStreamFrame(StreamFrame{1, offset, std::span<const std::uint8_t>(all).subspan(offset, length), fin});
        if (random() % 3 == 0) readSome();
    }
    while (got.size() < total) {
        const std::size_t before = got.size();
        readSome();
        if (got.size() == before) readSome();
        ASSERT_GT(got.size(), before) << "stuck at " << before;
    }
    EXPECT_TRUE(got == all);
    // These two bounds show that both paths really ran: some bytes went directly into an offer,
    // and some came through the ring.
    EXPECT_GT(takenDirect, 0u);
    EXPECT_LT(takenDirect, total);
    EXPECT_TRUE(stream->recvDone());
}

TEST(QuicStreamManager, BytesInAnOfferedBufferFreeConnectionCreditEvenAfterAResetOrCancel) {
    // The connection's credit comes back for every byte received, whether
    // read through the ring, taken from an offered buffer, or dropped by a
    // reset or a cancelled read; the next MAX_DATA says so.
    struct Case {
        const char* name;
        std::function<void(StreamManager&, StreamState&)> between;  // after the offer filled, before the take
    };
    const std::vector<Case> cases = {
        {"plain take", [](StreamManager&, StreamState&) {}},
        {"peer reset", [](StreamManager& m, StreamState&) { m.onResetStream(ResetStreamFrame{1, 5, 900}); }},
        {"read cancelled", [](StreamManager& m, StreamState& s) { m.cancelRead(s, 9); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamManager m({1000, 1000, 1000, 1000, 2, 3});
        m.onStreamFrame(StreamFrame{1, 0, Bytes(100), false});
        auto stream = m.accept();
        ASSERT_TRUE(stream);
        std::vector<std::uint8_t> out(1000);
        // Reading all 100 bytes empties the ring, without which the offer below would take
        // nothing.
        ASSERT_EQ(m.read(*stream, out, Clock::now(), 1ms), 100u);
        m.offer(*stream, std::span(out).first(300));
        auto more = Bytes(500, 7);
        m.onStreamFrame(StreamFrame{1, 100, more, false});
        // readOffset advances as soon as bytes land in the offer, before takeOffered is called:
        // 100 read plus 300 placed is 400, and the remaining 200 of the 500 wait in the ring.
        EXPECT_EQ(stream->readOffset, 400u);  // 300 went into the offer
        EXPECT_EQ(stream->readyBytes(), 200u);
        EXPECT_EQ(out[0], 7);
        EXPECT_EQ(out[299], 7);
        c.between(m, *stream);
        // The 300 bytes are already in the caller's buffer, so they are reported even if the
        // stream was reset or cancelled in between.
        const std::size_t taken = m.takeOffered(*stream, Clock::now(), 1ms);
        EXPECT_EQ(taken, 300u);
        EXPECT_EQ(m.takeOffered(*stream, Clock::now(), 1ms), 0u);  // taken once
        // A reset or cancel drops the 200 bytes in the ring, so only the plain case can still read
        // them.
        if (!stream->readError) ASSERT_EQ(m.read(*stream, out, Clock::now(), 1ms), 200u);
        // Everything received (or reset to 900) counts: half the window is
        // used, so the connection advertises consumed + window.
        const std::uint64_t consumed = stream->finalSize ? *stream->finalSize : 600;
        // The plain and cancelled cases have used 100 + 300 + 200 = 600 bytes and expect a maximum
        // of 1600. The reset counts up to its final size of 900, although only 600 bytes arrived,
        // and expects 1900.
        const auto sent = Drain(m);
        std::optional<std::uint64_t> maxData;
        for (const auto& f : sent.frames)
            if (auto* md = std::get_if<MaxDataFrame>(&f)) maxData = md->maximum;
        ASSERT_TRUE(maxData);
        EXPECT_EQ(*maxData, consumed + 1000);
    }
}

TEST(QuicStreamManager, AnOfferTakesOnlyInOrderBytesWhileTheRingIsEmpty) {
    StreamManager m({10000, 10000, 10000, 10000, 2, 3});
    std::vector<std::uint8_t> all(300);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    auto part = [&](std::size_t from, std::size_t n) { return std::span<const std::uint8_t>(all).subspan(from, n); };
    m.onStreamFrame(StreamFrame{1, 0, part(0, 10), false});
    auto stream = m.accept();
    // The fill value 0xee marks places that were never written; out[130] is checked against it
    // below.
    std::vector<std::uint8_t> out(1000, 0xee);
    // Bytes already in the ring: no offer.
    m.offer(*stream, out);
    // These bytes are next in order, yet they must not go into the offer, because bytes 0 to 9 are
    // still unread in the ring and have to come out first.
    m.onStreamFrame(StreamFrame{1, 10, part(10, 10), false});
    EXPECT_EQ(m.takeOffered(*stream, Clock::now(), 1ms), 0u);
    ASSERT_EQ(m.read(*stream, out, Clock::now(), 1ms), 20u);
    // Behind a gap: kept aside; the gap's bytes go to the offer, what waited goes to the ring.
    m.offer(*stream, std::span(out).subspan(100, 50));
    m.onStreamFrame(StreamFrame{1, 40, part(40, 20), false});
    EXPECT_EQ(stream->offeredFilled, 0u);
    // Bytes 20 to 49 close the gap and go into the offer, including 40 to 49, which were already
    // held aside. Bytes 50 to 59 move to the ring even though the offer has room for 20 more,
    // hence 30 taken and 10 read.
    m.onStreamFrame(StreamFrame{1, 20, part(20, 30), false});
    EXPECT_EQ(m.takeOffered(*stream, Clock::now(), 1ms), 30u);
    EXPECT_TRUE(std::equal(out.begin() + 100, out.begin() + 130, all.begin() + 20));
    EXPECT_EQ(out[130], 0xee);
    ASSERT_EQ(m.read(*stream, out, Clock::now(), 1ms), 10u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, all.begin() + 50));
}

TEST(QuicStreamManager, ReadingHalfTheWindowAdvertisesMoreAndGrowsAFastReader) {
    StreamManager m({1000, 4000, 10000, 20000, 2, 3});
    auto chunk = Bytes(600);
    m.onStreamFrame(StreamFrame{1, 0, chunk, false});
    auto stream = m.accept();
    std::vector<std::uint8_t> out(600);
    // Times are passed in, so t0 and t0 + 5ms with an RTT of 10ms make the reader look fast
    // without any sleeping.
    const TimePoint t0 = Clock::now();
    // Reading 600 of a 1000 byte window passes the half that triggers an update, and the new
    // maximum is 600 + 1000.
    ASSERT_EQ(m.read(*stream, out, t0, 10ms), 600u);
    auto sent = Drain(m);
    bool streamUpdate = false;
    for (const auto& f : sent.frames)
        if (auto* msd = std::get_if<MaxStreamDataFrame>(&f)) {
            streamUpdate = true;
            EXPECT_EQ(msd->streamID, 1u);
            EXPECT_EQ(msd->maximum, 1600u);  // read offset + window
        }
    EXPECT_TRUE(streamUpdate);
    // The next update comes within a few RTTs: the window doubles.
    m.onStreamFrame(StreamFrame{1, 600, Bytes(1000), false});
    // The frame used up the credit to offset 1600, and this read brings the read offset to 1200.
    // With the window doubled from 1000 to 2000, the limit becomes 3200.
    ASSERT_EQ(m.read(*stream, std::span<std::uint8_t>(out.data(), 600), t0 + 5ms, 10ms), 600u);
    EXPECT_EQ(stream->recvWindow.window, 2000u);
    EXPECT_EQ(stream->recvWindow.limit, 1200u + 2000u);
}

TEST(QuicStreamManager, SendingStopsAtThePeersLimitsWithBlockedFramesAndResumesOnCredit) {
    StreamManager m(SmallLimits());
    // Two limits apply to the stream opened here: 300 bytes for the stream and 500 for the
    // connection. The smaller one stops the first Drain.
    m.setPeerLimits(/*maxData*/ 500, 0, /*bidiRemote*/ 300, 0, 4, 0);
    auto stream = m.open(false);
    ASSERT_TRUE(stream);
    auto data = Bytes(1000);
    m.write(*stream, data);
    auto first = Drain(m);
    ASSERT_EQ(first.streamRecords.size(), 1u);
    EXPECT_EQ(first.streamRecords[0].length, 300u);
    auto second = Drain(m);
    bool blocked = false;
    for (const auto& f : second.frames) blocked |= std::holds_alternative<StreamDataBlockedFrame>(f);
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(second.streamRecords.empty());
    // The stream may now go to 2000, but 300 of the connection's 500 are spent, so only 200 more
    // can leave.
    m.onMaxStreamData(0, 2000);
    auto third = Drain(m);
    ASSERT_EQ(third.streamRecords.size(), 1u);
    EXPECT_EQ(third.streamRecords[0].length, 200u);  // the connection's 500 now limits
    auto fourth = Drain(m);
    bool dataBlocked = false;
    for (const auto& f : fourth.frames) dataBlocked |= std::holds_alternative<DataBlockedFrame>(f);
    EXPECT_TRUE(dataBlocked);
}

TEST(QuicStreamManager, LostDataGoesAgainExceptWhatWasAcknowledgedAndFinFollowsTheLastByte) {
    StreamManager m(SmallLimits());
    m.setPeerLimits(100000, 0, 100000, 0, 4, 0);
    auto stream = m.open(false);
    auto data = Bytes(2000);
    m.write(*stream, data);
    m.finish(*stream);
    std::vector<StreamFrameRecord> records;
    // The budget of 800 also has to hold the frame headers, so 2000 bytes need three frames, and
    // the FIN travels with the last of them.
    for (int i = 0; i < 3; ++i) {
        auto sent = Drain(m, 800);
        records.insert(records.end(), sent.streamRecords.begin(), sent.streamRecords.end());
    }
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records.back().fin);
    m.onStreamFrameAcked(records[1]);
    m.onStreamFrameLost(records[0]);
    m.onStreamFrameLost(records[1]);  // acknowledged meanwhile: nothing to resend
    m.onStreamFrameLost(records[2]);
    // The budget would hold all 2000 bytes at once. Two frames come out because the acknowledged
    // middle range separates the lost ones, and the FIN goes again since the frame that carried it
    // was lost.
    auto again = Drain(m, 5000);
    ASSERT_EQ(again.streamRecords.size(), 2u);
    EXPECT_EQ(again.streamRecords[0].offset, records[0].offset);
    EXPECT_EQ(again.streamRecords[0].length, records[0].length);
    EXPECT_EQ(again.streamRecords[1].offset, records[2].offset);
    EXPECT_TRUE(again.streamRecords[1].fin);
    // With the middle range acknowledged earlier, these two complete the stream, so the send
    // buffer can let go of everything.
    for (const auto& r : again.streamRecords) m.onStreamFrameAcked(r);
    EXPECT_TRUE(stream->finAcked);
    EXPECT_TRUE(stream->sendBuffer.empty());
}

TEST(QuicStreamManager, StopSendingIsAnsweredWithResetAndClosedRemoteStreamsMakeRoom) {
    StreamManager m(SmallLimits());
    m.setPeerLimits(100000, 100000, 100000, 100000, 4, 4);
    auto stream = m.open(false);
    auto data = Bytes(100);
    m.write(*stream, data);
    // The 100 bytes must really be sent before the stop arrives, since the reset reports them as
    // its final size.
    Drain(m);
    m.onStopSending(StopSendingFrame{0, 7});
    auto sent = Drain(m);
    bool reset = false;
    for (const auto& f : sent.frames)
        if (auto* r = std::get_if<ResetStreamFrame>(&f)) {
            reset = true;
            EXPECT_EQ(r->errorCode, 7u);
            EXPECT_EQ(r->finalSize, 100u);
        }
    EXPECT_TRUE(reset);
    EXPECT_TRUE(stream->writeError && *stream->writeError == 7u && stream->writeErrorRemote);

    // Three incoming unidirectional streams allowed; finishing one raises the limit.
    for (std::uint64_t id : {3u, 7u, 11u}) m.onStreamFrame(StreamFrame{id, 0, data, true});
    // Stream 15 would be the peer's fourth unidirectional one. The refusal must leave the manager
    // usable, because the same frame is accepted at the end of the test.
    EXPECT_THROW(m.onStreamFrame(StreamFrame{15, 0, data, false}), TransportError);
    auto first = m.accept();
    std::vector<std::uint8_t> out(200);
    // Reading up to the FIN finishes a receive-only stream, and that frees its place for a new
    // one.
    ASSERT_EQ(m.read(*first, out, Clock::now(), 1ms), 100u);
    auto more = Drain(m);
    bool maxStreams = false;
    for (const auto& f : more.frames)
        if (auto* ms = std::get_if<MaxStreamsFrame>(&f)) {
            // The maximum counts all streams ever allowed and not those open now, so one finished
            // stream turns 3 into 4.
            maxStreams = !ms->bidirectional && ms->maximum == 4;
        }
    EXPECT_TRUE(maxStreams);
    EXPECT_NO_THROW(m.onStreamFrame(StreamFrame{15, 0, data, false}));
}

TEST(QuicStreamManager, OpeningPastThePeersLimitFailsAndAsksWithStreamsBlocked) {
    StreamManager m(SmallLimits());
    // Two bidirectional streams are allowed and no unidirectional one, so the third open(false)
    // and the first open(true) both fail.
    m.setPeerLimits(1000, 1000, 1000, 1000, 2, 0);
    EXPECT_TRUE(m.open(false));
    EXPECT_TRUE(m.open(false));
    EXPECT_FALSE(m.open(false));
    EXPECT_FALSE(m.open(true));
    auto sent = Drain(m);
    int blocked = 0;
    for (const auto& f : sent.frames) blocked += std::holds_alternative<StreamsBlockedFrame>(f);
    // One STREAMS_BLOCKED for each direction that was refused.
    EXPECT_EQ(blocked, 2);
    m.onMaxStreams(true, 3);
    auto third = m.open(false);
    ASSERT_TRUE(third);
    // The refused open used up no ID: our bidirectional streams are numbered 0, 4, 8.
    EXPECT_EQ(third->id, 8u);
}

}  // namespace
}  // namespace orvinta::rushline::quic::detail
