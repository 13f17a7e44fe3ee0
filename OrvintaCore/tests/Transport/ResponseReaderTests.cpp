/*
 * Feeds raw HTTP answers to HTTPResponseReader in pieces of chosen sizes and checks that chunked
 * trailers parse the same however the bytes are split, and that a malformed trailer ends in an
 * exception or an incomplete answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "OrvintaCore/API/HTTPResponseReader.hpp"

namespace {

using orvinta::HTTPResponseReader;

// Feeds the answer in pieces of the given size; true when it completed.
bool feed(HTTPResponseReader& reader, std::string_view bytes, std::size_t piece) {
    while (!bytes.empty()) {
        const auto part = bytes.substr(0, piece);
        bytes.remove_prefix(part.size());
        if (reader.received(part)) return true;
    }
    // Reached only when no piece completed the answer; the result is then what the reader makes of
    // the end of input.
    return reader.ended();
}

TEST(ResponseReaderChunks, AFinalChunkWithTrailersReadsTheSameInAnyPieces) {
    const std::string answer =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-Trailer: yes\r\n\r\n";
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, answer.size()}) {
        HTTPResponseReader reader(1024, false);
        ASSERT_TRUE(feed(reader, answer, piece)) << piece;
        EXPECT_EQ(reader.take().body, "hello") << piece;
    }
}

TEST(ResponseReaderChunks, AMalformedTrailerByteByByteIsAnErrorNotACrash) {
    // A server's bytes once found to stop the parser on a failed assertion.
    static constexpr char raw[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n!\0\0/1.1 302 Found\r\n";
    // The explicit length keeps the two NUL bytes, where a plain C string would stop at the first,
    // and drops only the terminator.
    const std::string answer(raw, sizeof raw - 1);
    HTTPResponseReader reader(1024, false);
    bool threw = false;
    try {
        EXPECT_FALSE(feed(reader, answer, 1));
    } catch (const std::exception&) {
        threw = true;
    }
    EXPECT_TRUE(threw || !reader.complete());
}

}  // namespace
