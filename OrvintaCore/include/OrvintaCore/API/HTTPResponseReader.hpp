#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "OrvintaCore/API/HTTPTransport.hpp"

namespace orvinta {

// Reads one HTTP/1.1 answer from the bytes a server sends, in the pieces in
// which they arrive: status line, header fields and a body delimited by its
// length, by chunks or by the end of the stream. Interim answers (1xx other
// than 101) are passed over. Holds at most `headerLimit` unparsed bytes and a
// body of at most the given limit: a longer body is refused when its length is
// announced, and otherwise as soon as the limit is passed.
//
// Failures: APIProblem "invalid_response" when the bytes do not begin like
// HTTP; URLError dataLengthExceedsMaximum for a body over the limit; URLError
// badServerResponse for anything else that breaks HTTP/1.1.
class HTTPResponseReader {
public:
    // The longest header, chunk line or trailer.
    static constexpr std::size_t headerLimit = 64 * 1024;

    // `bodiless`: the answer to a HEAD request, which has no body whatever its
    // header fields say.
    HTTPResponseReader(std::size_t bodyLimit, bool bodiless);
    ~HTTPResponseReader();
    HTTPResponseReader(const HTTPResponseReader&) = delete;
    HTTPResponseReader& operator=(const HTTPResponseReader&) = delete;

    // Takes the next bytes from the server; true once the answer is complete.
    // Bytes after the answer are ignored.
    bool received(std::string_view bytes);
    // The server ended the stream: true when that completes the answer (a body
    // that runs to the end of the stream), false when the answer was cut short.
    bool ended();
    bool complete() const;
    // The complete answer; only once.
    HTTPExchange take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvinta
