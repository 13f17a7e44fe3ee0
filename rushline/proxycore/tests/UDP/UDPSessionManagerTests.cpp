/*
 * Runs a udpSessionManager over an in-memory FakeDatagramConn to check session ids, the limit on
 * open sessions, receive queues, shutdown and sending. The manager's loop takes pushed datagrams
 * on its own thread, finds the session by id, joins fragments and queues the result for that
 * session's Receive. Because of that thread, waitUntilDrained is used where a test needs the loop
 * to have handled what was pushed. Sends go the other way and are read back from the fake.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/FragUDPMessage.hpp"
#include "rushline/proxycore/UDPSessionManager.hpp"
#include "support/FakeDatagramConn.hpp"

using namespace orvinta::rushline::proxycore;
using namespace orvinta::rushline::proxycore::testing;
namespace quic = orvinta::rushline::quic;

namespace {

class ProxyUDPSessions : public ::testing::Test {
protected:
    void start(std::optional<std::int64_t> limit = std::nullopt, std::optional<std::int64_t> queue = std::nullopt) {
        conn = std::make_shared<FakeDatagramConn>();
        manager = newUDPSessionManager(std::make_shared<udpIOImpl>(conn), limit, queue);
    }

    void TearDown() override {
        // Closing comes first because it wakes a loop blocked in ReceiveDatagram, before the
        // manager is destroyed. After a test that calls this by hand, gtest's own call only closes
        // a closed connection and resets an empty pointer.
        if (conn) conn->close();
        manager.reset();
    }

    // The session identifier that a session's Send puts on the wire.
    std::uint32_t idOf(HyUDPConn& session) {
        const std::uint8_t byte = 1;
        session.Send(std::span(&byte, 1), "h:1");
        const auto sent = conn->sentDatagrams();
        return ParseUDPMessage(sent.back()).SessionID;
    }

    std::shared_ptr<FakeDatagramConn> conn;
    std::unique_ptr<udpSessionManager> manager;
};

// A manager at its limit refuses with the same text as one whose connection has closed, and with
// no underlying error in Err.
void expectConnectionClosed(udpSessionManager& manager) {
    try {
        manager.NewUDP();
        ADD_FAILURE() << "opened";
    } catch (const ClosedError& e) {
        EXPECT_STREQ(e.what(), "connection closed");
        EXPECT_FALSE(e.Err);
    }
}

}  // namespace

TEST_F(ProxyUDPSessions, IdentifiersCountFromOneAndAreNeverReused) {
    start();
    auto first = manager->NewUDP();
    auto second = manager->NewUDP();
    EXPECT_EQ(idOf(*first), 1u);
    EXPECT_EQ(idOf(*second), 2u);
    second->Close();
    auto third = manager->NewUDP();
    EXPECT_EQ(idOf(*third), 3u);
}

TEST_F(ProxyUDPSessions, LimitCountsOpenSessions) {
    start(16);
    std::vector<std::unique_ptr<HyUDPConn>> sessions;
    for (int i = 0; i < 16; ++i) sessions.push_back(manager->NewUDP());
    expectConnectionClosed(*manager);
    sessions[3]->Close();
    sessions[3]->Close();  // twice is harmless and frees one place only
    EXPECT_NO_THROW(sessions.push_back(manager->NewUDP()));
    // Had the second Close given back another place, this open would succeed.
    expectConnectionClosed(*manager);
    sessions.pop_back();  // dropping a session closes it
    EXPECT_NO_THROW(sessions.push_back(manager->NewUDP()));
}

TEST_F(ProxyUDPSessions, NoLimitAtZeroOrBelow) {
    for (const std::int64_t limit : {0, -1}) {
        start(limit);
        std::vector<std::unique_ptr<HyUDPConn>> sessions;
        for (int i = 0; i < 300; ++i) sessions.push_back(manager->NewUDP());
        sessions.clear();
        TearDown();
    }
}

TEST_F(ProxyUDPSessions, ReceivesItsOwnMessagesAndReassemblesFragments) {
    start();
    auto session = manager->NewUDP();
    const std::vector<std::uint8_t> other{9, 9};
    const std::vector<std::uint8_t> payload{1, 2, 3};
    conn->push(encode(makeMessage(2, other)));  // unknown session
    // These six bytes end inside the 8-byte fixed header; the loop has to drop them and go on to
    // the next datagram.
    conn->push({0, 0, 0, 1, 0, 0});             // malformed
    conn->push(encode(makeMessage(1, payload, "8.8.8.8:53")));
    const std::vector<std::uint8_t> big(100, 0xab);
    const UDPMessage whole = makeMessage(1, big, "[::1]:443", 42);
    // The address makes an 18-byte header, so 60 - 18 = 42 payload bytes fit: 100 = 42 + 42 + 16.
    const auto fragments = FragUDPMessage(whole, 60);
    ASSERT_EQ(fragments.size(), 3u);
    conn->push(encode(fragments[1]));
    conn->push(encode(fragments[2]));
    conn->push(encode(fragments[0]));

    const UDPDatagram first = session->Receive();
    EXPECT_EQ(first.Data, payload);
    EXPECT_EQ(first.Addr, "8.8.8.8:53");
    const UDPDatagram second = session->Receive();
    EXPECT_EQ(second.Data, big);
    EXPECT_EQ(second.Addr, "[::1]:443");
}

TEST_F(ProxyUDPSessions, FullQueueDropsAndZeroQueueMeans1024) {
    for (const std::int64_t queue : {3, 0}) {
        start(std::nullopt, queue);
        auto session = manager->NewUDP();
        const std::size_t capacity = queue > 0 ? static_cast<std::size_t>(queue) : 1024;
        for (std::size_t i = 0; i < capacity + 5; ++i) {
            // The index is sent in two bytes, low byte first, because it runs up to 1028, past
            // what one byte holds.
            const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
            conn->push(encode(makeMessage(1, payload)));
        }
        // Every push has to be handled before the first Receive. A Receive that freed a place
        // early would let a later datagram in and raise the count.
        conn->waitUntilDrained();
        conn->close();
        std::size_t received = 0;
        try {
            for (;;) {
                const UDPDatagram datagram = session->Receive();
                EXPECT_EQ(datagram.Data[0] | (datagram.Data[1] << 8), static_cast<int>(received)) << "kept the first ones";
                ++received;
            }
        } catch (const quic::EndOfStream&) {
        }
        EXPECT_EQ(received, capacity);
        session.reset();
        TearDown();
    }
}

TEST_F(ProxyUDPSessions, ConnectionCloseEndsWaitingReceiversAndRefusesNewSessions) {
    start();
    auto session = manager->NewUDP();
    auto waiting = std::async(std::launch::async, [&] { return session->Receive(); });
    // This waits for the manager's loop only. The async Receive may not have begun yet, and has to
    // end with EndOfStream either way.
    conn->waitUntilDrained();
    conn->close();
    EXPECT_THROW(waiting.get(), quic::EndOfStream);
    manager.reset();  // the loop has ended
    const std::uint8_t byte = 0;
    // The session outlives its manager here, and Send has to pass on the ApplicationError with
    // which the closed fake refuses datagrams.
    EXPECT_THROW(session->Send(std::span(&byte, 1), "h:1"), quic::ApplicationError);
}

TEST_F(ProxyUDPSessions, NewUDPFailsAfterTheLoopEnded) {
    start();
    conn->close();
    // The loop's clean-up runs on its own thread; NewUDP either sees it or
    // opens a session that the clean-up then ends.
    for (;;) {
        try {
            auto session = manager->NewUDP();
            // Receive blocks until the clean-up ends this session, so a round waits for the
            // clean-up instead of spinning, and a later NewUDP is then refused.
            EXPECT_THROW(session->Receive(), quic::EndOfStream);
        } catch (const ClosedError& e) {
            EXPECT_STREQ(e.what(), "connection closed");
            break;
        }
    }
}

TEST_F(ProxyUDPSessions, LocalCloseEndsReceiveAfterQueuedMessages) {
    start();
    auto session = manager->NewUDP();
    const std::vector<std::uint8_t> payload{7};
    conn->push(encode(makeMessage(1, payload)));
    // The message has to be queued before Close, or it would be dropped like the later one.
    conn->waitUntilDrained();
    session->Close();
    EXPECT_EQ(session->Receive().Data, payload);
    EXPECT_THROW(session->Receive(), quic::EndOfStream);
    conn->push(encode(makeMessage(1, payload)));  // after the close: dropped
    conn->waitUntilDrained();
    EXPECT_THROW(session->Receive(), quic::EndOfStream);
}

TEST_F(ProxyUDPSessions, SendFragmentsWhenTheDatagramIsTooLarge) {
    start();
    auto session = manager->NewUDP();
    const std::vector<std::uint8_t> payload(1300, 0x5a);
    // Whole, the message would take 18 + 1300 = 1318 bytes, above the fake's 1200-byte maxPayload,
    // so it goes as two fragments.
    session->Send(payload, "1.2.3.4:5");
    const auto sent = conn->sentDatagrams();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 1200u);
    EXPECT_EQ(sent[1].size(), 18u + 118u);
    const UDPMessage a = ParseUDPMessage(sent[0]);
    const UDPMessage b = ParseUDPMessage(sent[1]);
    // Fragments share a non-zero packet id by which the receiver gathers them; the whole message
    // further down keeps id 0.
    EXPECT_NE(a.PacketID, 0);
    EXPECT_EQ(a.PacketID, b.PacketID);
    EXPECT_EQ(a.FragID, 0);
    EXPECT_EQ(b.FragID, 1);
    EXPECT_EQ(a.FragCount, 2);
    EXPECT_EQ(a.Data.size(), 1182u);
    EXPECT_EQ(b.Data.size(), 118u);

    // A message that fits goes whole.
    session->Send(std::span(payload).first(100), "1.2.3.4:5");
    const UDPMessage small = ParseUDPMessage(conn->sentDatagrams().back());
    EXPECT_EQ(small.PacketID, 0);
    EXPECT_EQ(small.FragCount, 1);
}

TEST_F(ProxyUDPSessions, SendDropsWhatCannotGoAndReturnsOtherErrors) {
    start();
    auto session = manager->NewUDP();
    // Larger than the 4,096-byte send buffer: dropped, success.
    const std::vector<std::uint8_t> huge(4096, 1);
    EXPECT_NO_THROW(session->Send(huge, "1.2.3.4:5"));
    // No room for payload in any fragment: dropped, success.
    conn->maxPayload = 10;
    // A limit of 10 is less than the 18-byte header alone.
    EXPECT_NO_THROW(session->Send(std::span(huge).first(100), "1.2.3.4:5"));
    EXPECT_TRUE(conn->sentDatagrams().empty());
    // Any other error comes back.
    conn->maxPayload = 1200;
    conn->sendError = std::make_exception_ptr(quic::StatelessResetError());
    // The fake checks sendError before the size, so this message of 18 + 10 = 28 bytes fails
    // although it would fit.
    EXPECT_THROW(session->Send(std::span(huge).first(10), "1.2.3.4:5"), quic::StatelessResetError);
}
