/*
 * Drives dialTCP and the connection it returns over a fake QUIC stream with scripted input. The
 * fake records its calls, written bytes and deadlines in a log owned by the test, so the order of
 * operations can be checked even after a failed dial has destroyed the stream. The cases cover the
 * waiting dial, the dial with a timeout, FastOpen with its delayed answer, and failures while
 * opening or reading. They pin which exception type reaches the caller and when the stream is
 * closed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/TCPConn.hpp"
#include "rushline/quic/Bytes.hpp"
#include "support/ByteStreams.hpp"

using namespace orvinta::rushline::proxycore;
using namespace orvinta::rushline::proxycore::testing;
namespace quic = orvinta::rushline::quic;

namespace {

// What the stream saw, kept by the test after the stream is gone.
struct StreamLog {
    // Holds the calls in order, with the code appended for cancellations, so tests can look at the
    // last entries.
    std::vector<std::string> calls;
    std::vector<std::uint8_t> written;
    // Holds every value passed to SetDeadline, including one that clears the deadline, so its size
    // tells whether clearing took place.
    std::vector<quic::TimePoint> deadlines;
};

class FakeQuicStream : public quicStream {
public:
    FakeQuicStream(std::vector<std::uint8_t> incoming, StreamLog& log) : reader_(std::move(incoming), 5), log_(log) {}

    std::int64_t StreamID() const override { return 4; }
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        log_.calls.push_back("read");
        // A set error wins over the scripted bytes, and the call is logged before it is thrown.
        if (readError) std::rethrow_exception(readError);
        return reader_.Read(buffer);
    }
    void Write(std::span<const std::uint8_t> bytes) override {
        log_.calls.push_back("write");
        log_.written.insert(log_.written.end(), bytes.begin(), bytes.end());
    }
    void Close() override { log_.calls.push_back("close"); }
    void CancelRead(std::uint64_t code) override { log_.calls.push_back("cancelRead " + std::to_string(code)); }
    void CancelWrite(std::uint64_t code) override { log_.calls.push_back("cancelWrite " + std::to_string(code)); }
    void SetDeadline(quic::TimePoint deadline) override {
        log_.calls.push_back("deadline");
        log_.deadlines.push_back(deadline);
    }
    void SetReadDeadline(quic::TimePoint) override { log_.calls.push_back("readDeadline"); }
    void SetWriteDeadline(quic::TimePoint) override { log_.calls.push_back("writeDeadline"); }

    // Null means that reads are served from the script.
    std::exception_ptr readError;

private:
    ScriptedReader reader_;
    // A reference, so the log must be declared before the connection that uses it and outlive it.
    StreamLog& log_;
};


std::function<std::unique_ptr<quicStream>()> opener(std::vector<std::uint8_t> incoming, StreamLog& log,
                                                    std::exception_ptr readError = nullptr) {
    // The bytes are copied into the closure and again into each stream, but the log is captured by
    // reference and must outlive the opener.
    return [incoming, &log, readError] {
        auto stream = std::make_unique<FakeQuicStream>(incoming, log);
        stream->readError = readError;
        return stream;
    };
}

// The defaults select the plain waiting dial, with neither FastOpen nor a deadline.
tcpDialOptions options(bool fastOpen = false, std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0)) {
    tcpDialOptions o;
    o.FastOpen = fastOpen;
    o.TCPRequestTimeout = timeout;
    o.LocalAddr = *NetworkAddress::FromIPPort("10.0.0.2", 50000);
    o.RemoteAddr = *NetworkAddress::FromIPPort("192.0.2.1", 443);
    return o;
}

// Reads until EndOfStream, the normal end of the script. Other exceptions pass through and fail
// the test.
std::string readAll(StreamConn& conn) {
    std::string out;
    std::uint8_t buffer[64];
    try {
        for (;;) {
            const std::size_t n = conn.Read(buffer);
            out.append(reinterpret_cast<const char*>(buffer), n);
        }
    } catch (const quic::EndOfStream&) {
    }
    return out;
}

}  // namespace

TEST(ProxyTCPConn, EstablishedAfterThePositiveResponse) {
    StreamLog log;
    auto conn = dialTCP(opener(tcpResponseBytes(0, "", 2, "hello"), log), "example.com:80", options());
    EXPECT_TRUE(conn->Established);
    EXPECT_EQ(log.written[0], 0x44);
    EXPECT_EQ(conn->RemoteAddr().String(), "192.0.2.1:443");
    EXPECT_EQ(conn->LocalAddr().String(), "10.0.0.2:50000");
    // The payload follows the response in the same input, so this also shows that parsing the
    // response takes no bytes beyond it.
    EXPECT_EQ(readAll(*conn), "hello");
    conn->Close();
    // Compares the last two calls only: the read side must be cancelled before the close.
    EXPECT_EQ(std::vector<std::string>(log.calls.end() - 2, log.calls.end()),
              (std::vector<std::string>{"cancelRead 0", "close"}));
}

TEST(ProxyTCPConn, RefusalClosesTheStreamAndIsADialError) {
    // Runs both branches of dialTCP, since the answer is read directly in one and through
    // exchangeTCPRequest in the other.
    for (const bool withTimeout : {false, true}) {
        StreamLog log;
        try {
            dialTCP(opener(tcpResponseBytes(1, "blocked", 2), log), "a:1",
                    options(false, withTimeout ? std::chrono::seconds(5) : std::chrono::seconds(0)));
            ADD_FAILURE() << "connected";
        } catch (const DialError& e) {
            EXPECT_STREQ(e.what(), "dial error: blocked");
        }
        EXPECT_EQ(log.calls.back(), "close");
        if (withTimeout) {
            // Clearing would add a second entry, so a size of one means the deadline was set and
            // then left in place.
            EXPECT_EQ(log.deadlines.size(), 1u) << "deadline cleared only after a positive response";
        }
    }
}

TEST(ProxyTCPConn, FastOpenReturnsBeforeTheResponseAndRefusesOnFirstRead) {
    StreamLog log;
    auto conn = dialTCP(opener(tcpResponseBytes(2, "no route", 2), log), "a:1", options(true));
    EXPECT_FALSE(conn->Established);
    // The request has been written by now, but the answer must not have been read.
    EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "read"), 0) << "waited for the node";
    const std::vector<std::uint8_t> early{'G', 'E', 'T'};
    // Writing is allowed before the answer is known; only Read looks at it.
    EXPECT_NO_THROW(conn->Write(early));
    std::uint8_t buffer[16];
    // The second attempt must get the stored refusal, not an end of stream or a misparsed
    // response.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            conn->Read(buffer);
            ADD_FAILURE() << "read after a refusal";
        } catch (const DialError& e) {
            EXPECT_EQ(e.Message, "no route");
        }
    }
    // Unlike a refused waiting dial, the caller already owns this connection and must close it.
    EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "close"), 0) << "left open for the caller";

    StreamLog ok;
    auto accepted = dialTCP(opener(tcpResponseBytes(0, "", 2, "data"), ok), "a:1", options(true));
    EXPECT_EQ(readAll(*accepted), "data");
    // Checked after reading, because the first Read is what turns the flag to true.
    EXPECT_TRUE(accepted->Established);
}

// The answer is read after dialTCP has returned, outside its catch block, so the stream's own
// error type comes through instead of ClosedError.
TEST(ProxyTCPConn, FastOpenReadErrorsComeBackUnwrapped) {
    StreamLog log;
    auto conn = dialTCP(opener({}, log, std::make_exception_ptr(quic::StreamError(4, 7, true))), "a:1", options(true));
    std::uint8_t buffer[4];
    EXPECT_THROW(conn->Read(buffer), quic::StreamError);
}

TEST(ProxyTCPConn, PassedDeadlineIsAClosedConnection) {
    StreamLog log;
    // Taken before the dial, which makes it a lower bound: the deadline is computed from a later
    // or equal time plus 3s.
    const auto before = quic::Clock::now();
    try {
        // The fake throws the deadline error on the first read, so the test does not wait three
        // seconds.
        dialTCP(opener({}, log, std::make_exception_ptr(quic::DeadlineExceededError())), "a:1",
                options(false, std::chrono::seconds(3)));
        ADD_FAILURE() << "connected";
    } catch (const ClosedError& e) {
        // The wrapper must keep its cause, so callers can tell a timeout from other closures.
        EXPECT_TRUE(errorIs<quic::DeadlineExceededError>(e));
    }
    ASSERT_EQ(log.deadlines.size(), 1u);
    EXPECT_GE(log.deadlines[0], before + std::chrono::seconds(3));
    EXPECT_EQ(log.calls.back(), "close");
}

// Here the opener itself throws, so dialTCP has no stream to close. A stream limit error keeps its
// type, while an application error arrives inside ClosedError with the cause still findable.
TEST(ProxyTCPConn, OpenFailures) {
    // Builds an opener that throws the given error instead of returning a stream.
    const auto fails = [](std::exception_ptr error) {
        return [error]() -> std::unique_ptr<quicStream> { std::rethrow_exception(error); };
    };
    EXPECT_THROW(dialTCP(fails(std::make_exception_ptr(quic::StreamLimitError())), "a:1", options()),
                 quic::StreamLimitError);
    try {
        dialTCP(fails(std::make_exception_ptr(quic::ApplicationError(0x100, "", true))), "a:1", options());
        ADD_FAILURE() << "connected";
    } catch (const ClosedError& e) {
        EXPECT_TRUE(errorIs<quic::ApplicationError>(e));
    }
}
