// libFuzzer target: a server's bytes as URLTransport reads them (status line,
// header fields, interim answers, bodies by length, by chunks or to the end of
// the stream). Byte 0 picks the body limit and whether the request was a HEAD,
// byte 1 the size of the pieces in which the rest arrives. Besides crashes and
// foreign exceptions, findings are: a body over its limit, a body for a HEAD
// request, an interim answer taken as the answer, and an answer that depends
// on how the bytes were split.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvintaCore/API/HTTPResponseReader.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"

using namespace orvinta;

namespace {

struct ReadOutcome {
    bool complete = false;
    HTTPExchange exchange;
    std::string error;

    bool operator==(const ReadOutcome& other) const {
        return complete == other.complete && error == other.error &&
               exchange.response.statusCode == other.exchange.response.statusCode &&
               exchange.response.headers == other.exchange.response.headers && exchange.body == other.exchange.body;
    }
};

ReadOutcome readAnswer(std::string_view bytes, std::size_t limit, bool head, std::size_t piece) {
    ReadOutcome outcome;
    HTTPResponseReader reader(limit, head);
    try {
        bool done = false;
        while (!bytes.empty() && !done) {
            const auto part = bytes.substr(0, piece);
            bytes.remove_prefix(part.size());
            done = reader.received(part);
        }
        if (!done) done = reader.ended();
        if (done != reader.complete()) std::abort();
        if (done) {
            outcome.complete = true;
            outcome.exchange = reader.take();
        }
    } catch (const URLError& error) {
        if (error.code() != URLError::Code::badServerResponse &&
            error.code() != URLError::Code::dataLengthExceedsMaximum)
            std::abort();
        outcome.error = URLError::name(error.code());
    } catch (const APIProblem& problem) {
        if (problem.code != "invalid_response" || problem.status != 0) std::abort();
        outcome.error = problem.code;
    }
    return outcome;
}

constexpr std::array<std::size_t, 8> bodyLimits = {0, 1, 5, 64, 1024, 65536, 1024 * 1024, 3'145'728};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool head = (data[0] & 1) != 0;
    const std::size_t limit = bodyLimits[(data[0] >> 1) % bodyLimits.size()];
    const std::size_t piece = 1 + data[1];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    const ReadOutcome whole = readAnswer(bytes, limit, head, bytes.size() + 1);
    if (whole.complete) {
        const int status = whole.exchange.response.statusCode;
        if (whole.exchange.body.size() > limit) std::abort();
        if (head && !whole.exchange.body.empty()) std::abort();
        if (status >= 100 && status < 200 && status != 101) std::abort();
    }
    // Below the header limit (which bounds the unparsed bytes), an answer taken
    // must be the same however its bytes arrive. Bytes that make no answer may
    // fail differently: a broken header that is not yet complete is refused at
    // once when it comes whole, and only at its end when it comes in pieces.
    if (bytes.size() <= HTTPResponseReader::headerLimit) {
        const ReadOutcome pieces = readAnswer(bytes, limit, head, piece);
        if ((whole.complete || pieces.complete) && !(pieces == whole)) std::abort();
    }
    return 0;
}
