/*
 * Runs the client's TCP request exchange against a scripted stream that logs its calls, so the
 * order of steps is checked along with the result. On success the exchange sets a deadline, writes
 * the request, reads the response and clears the deadline. A refusal comes back as a result, while
 * stream errors are thrown to the caller unchanged. wrapTCPError is checked separately for how it
 * sorts such errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/TCPRequestExchange.hpp"
#include "rushline/quic/Bytes.hpp"
#include "support/ByteStreams.hpp"

using namespace orvinta::rushline::proxycore;
using namespace orvinta::rushline::proxycore::testing;
namespace quic = orvinta::rushline::quic;

namespace {

class ScriptedStream : public requestStream {
public:
    explicit ScriptedStream(std::vector<std::uint8_t> response) : reader_(std::move(response)) {}

    std::size_t Read(std::span<std::uint8_t> buffer) override {
        events.push_back("read");
        return reader_.Read(buffer);
    }
    // assign replaces earlier bytes, so only the latest write is kept, while events still lists
    // each one.
    void Write(std::span<const std::uint8_t> bytes) override {
        events.push_back("write");
        written.assign(bytes.begin(), bytes.end());
    }
    void SetDeadline(quic::TimePoint deadline) override {
        // The zero TimePoint is the value that clears a deadline, so failClear breaks just that
        // call, before anything is recorded.
        if (failClear && deadline == quic::TimePoint{}) throw quic::StreamError(0, 0, false);
        deadlines.push_back(deadline);
        events.push_back("deadline");
    }

    std::vector<quic::TimePoint> deadlines;
    std::vector<std::string> events;
    std::vector<std::uint8_t> written;
    bool failClear = false;

private:
    ScriptedReader reader_;
};


// An hour past the epoch keeps now and the deadlines derived from it distinct from the zero
// TimePoint.
const quic::TimePoint now = quic::TimePoint{} + std::chrono::hours(1);

}  // namespace

TEST(ProxyTCPRequestExchange, DeadlineCoversTheExchangeAndIsClearedOnSuccess) {
    ScriptedStream stream(tcpResponseBytes(0, ""));
    EXPECT_TRUE(exchangeTCPRequest(stream, "example.com:443", std::chrono::seconds(5), now).ok);
    ASSERT_EQ(stream.deadlines.size(), 2u);
    EXPECT_EQ(stream.deadlines[0], now + std::chrono::seconds(5));
    EXPECT_EQ(stream.deadlines[1], quic::TimePoint{});
    EXPECT_EQ(stream.events.front(), "deadline");
    EXPECT_EQ(stream.events[1], "write");
    EXPECT_EQ(stream.events.back(), "deadline");
    // First byte of the request type 0x401 as a two-byte varint.
    EXPECT_EQ(stream.written[0], 0x44);
}

TEST(ProxyTCPRequestExchange, RefusalKeepsTheDeadlineAndFailuresPassThrough) {
    ScriptedStream refused(tcpResponseBytes(3, "blocked"));
    const TCPResponse result = exchangeTCPRequest(refused, "a:1", std::chrono::seconds(1), now);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "blocked");
    // One entry means that the deadline was set but not cleared after the refusal.
    EXPECT_EQ(refused.deadlines.size(), 1u);

    ScriptedStream clearFails(tcpResponseBytes(0, ""));
    clearFails.failClear = true;
    EXPECT_THROW(exchangeTCPRequest(clearFails, "a:1", std::chrono::seconds(1), now), quic::StreamError);

    ScriptedStream silent({});
    EXPECT_THROW(exchangeTCPRequest(silent, "a:1", std::chrono::seconds(1), now), quic::EndOfStream);
}

TEST(ProxyTCPRequestExchange, StreamLimitStaysOtherErrorsBecomeClosed) {
    EXPECT_THROW(std::rethrow_exception(wrapTCPError(std::make_exception_ptr(quic::StreamLimitError()))),
                 quic::StreamLimitError);
    try {
        std::rethrow_exception(wrapTCPError(std::make_exception_ptr(quic::DeadlineExceededError())));
        ADD_FAILURE() << "not thrown";
    } catch (const ClosedError& e) {
        EXPECT_STREQ(e.what(), "connection closed: deadline exceeded");
        // The cause stays reachable inside ClosedError, so a caller can still recognise a timeout.
        EXPECT_TRUE(errorIs<quic::DeadlineExceededError>(e));
    }
    // A null exception pointer stays null, so no error is made out of a success.
    EXPECT_FALSE(wrapTCPError(nullptr));
}
