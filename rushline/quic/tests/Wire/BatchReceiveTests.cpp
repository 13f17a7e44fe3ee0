#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "../../src/BatchReceive.hpp"

namespace orvinta::rushline::quic::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Outcome {
    boost::system::error_code ec;
    std::size_t count = 0;
};

// A receiving UdpSocket on loopback and a plain socket that sends to it.
class BatchReceive : public ::testing::Test {
protected:
    void SetUp() override {
        socket_.open(asio::ip::udp::v4());
        socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        socket_.non_blocking(true);
        to_ = socket_.local_endpoint();
        sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sender_, 0);
    }
    void TearDown() override {
        if (sender_ >= 0) ::close(sender_);
    }

    void send(std::size_t count, std::uint8_t seed = 0) {
        for (std::size_t i = 0; i < count; ++i) {
            std::vector<std::uint8_t> datagram(100, static_cast<std::uint8_t>(seed + i));
            ASSERT_EQ(::sendto(sender_, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(to_.data()), static_cast<socklen_t>(to_.size())),
                      static_cast<ssize_t>(datagram.size()));
        }
    }

    // Starts one operation; the outcome once the context ran it.
    std::optional<Outcome>& start(ReceiveBatch& batch) {
        outcome_.reset();
        AsyncReceiveBatch(socket_, batch, [this](boost::system::error_code ec, std::size_t count) {
            outcome_ = Outcome{ec, count};
        });
        return outcome_;
    }

    // Runs the context until the operation completed or a second passed.
    std::optional<Outcome>& finish() {
        for (int i = 0; i < 100 && !outcome_; ++i) {
            io_.restart();
            io_.run_for(10ms);
        }
        return outcome_;
    }

    // The first byte of each message: which datagram it was.
    static std::vector<std::uint8_t> seeds(ReceiveBatch& batch, std::size_t count) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < count; ++i)
            batch.forEach(i, [&](std::span<std::uint8_t> datagram, bool) { out.push_back(datagram[0]); });
        return out;
    }

    asio::io_context io_{1};
    UdpSocket socket_{io_};
    asio::ip::udp::endpoint to_;
    int sender_ = -1;
    std::optional<Outcome> outcome_;
};

TEST_F(BatchReceive, TakesWhatIsQueuedAndWaitsForWhatComesLater) {
    ReceiveBatch batch(-1);
    // Queued before the operation starts.
    send(3, 10);
    start(batch);
    ASSERT_TRUE(finish().has_value());
    EXPECT_FALSE(outcome_->ec);
    ASSERT_EQ(outcome_->count, 3u);
    EXPECT_EQ(seeds(batch, 3), (std::vector<std::uint8_t>{10, 11, 12}));

    // That read drained the socket, so the next operation waits in the
    // reactor without reading first; a datagram sent while it waits, and
    // one sent while nothing waits, each complete an operation.
    start(batch);
    io_.restart();
    io_.run_for(20ms);
    EXPECT_FALSE(outcome_.has_value());
    send(1, 20);
    ASSERT_TRUE(finish().has_value());
    ASSERT_EQ(outcome_->count, 1u);
    EXPECT_EQ(seeds(batch, 1), (std::vector<std::uint8_t>{20}));
    send(2, 30);
    start(batch);
    ASSERT_TRUE(finish().has_value());
    ASSERT_EQ(outcome_->count, 2u);
    EXPECT_EQ(seeds(batch, 2), (std::vector<std::uint8_t>{30, 31}));
}

TEST_F(BatchReceive, AfterAFullBatchTheNextOperationReadsAtOnce) {
    ReceiveBatch batch(-1);
    const std::size_t capacity = batch.capacity();
    // The operation waits in the reactor, so the datagrams' readiness is
    // taken by the reactor's wait and no later one comes.
    start(batch);
    send(capacity + 5, 0);
    ASSERT_TRUE(finish().has_value());
    ASSERT_EQ(outcome_->count, capacity);
    // No further datagram comes to wake the reactor: the rest must be read
    // because the last batch was full.
    start(batch);
    ASSERT_TRUE(finish().has_value());
    ASSERT_EQ(outcome_->count, 5u);
    EXPECT_EQ(seeds(batch, 5)[0], static_cast<std::uint8_t>(capacity));
}

TEST_F(BatchReceive, ClosingTheSocketEndsAWaitingOperation) {
    ReceiveBatch batch(-1);
    start(batch);
    io_.restart();
    io_.run_for(10ms);
    EXPECT_FALSE(outcome_.has_value());
    socket_.close();
    ASSERT_TRUE(finish().has_value());
    EXPECT_EQ(outcome_->ec, asio::error::operation_aborted);
    EXPECT_EQ(outcome_->count, 0u);
    // On a closed socket an operation fails at once.
    start(batch);
    ASSERT_TRUE(finish().has_value());
    EXPECT_EQ(outcome_->ec, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace orvinta::rushline::quic::detail
