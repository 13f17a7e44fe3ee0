/*
 * Assembles one HTTP answer from bytes that arrive in pieces of any size. The caller feeds
 * `received` until it returns true, calls `ended` when the peer closes the connection, and then
 * takes the result once with `take`. Bytes not yet parsed wait in a buffer, which the Beast parser
 * drains as far as it can after each piece. Input that is not HTTP raises an APIProblem, while a
 * broken or oversized answer raises a URLError.
 */
#include "OrvintaCore/API/HTTPResponseReader.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {

namespace beast = boost::beast;
namespace http = beast::http;
using Code = URLError::Code;

namespace {

constexpr std::string_view httpPrefix = "HTTP/";

}  // namespace

struct HTTPResponseReader::State {
    State(std::size_t bodyLimit, bool bodiless) : bodyLimit(bodyLimit), bodiless(bodiless) { fresh(); }

    std::size_t bodyLimit;
    bool bodiless;
    bool prefixChecked = false;
    bool complete = false;
    bool taken = false;
    beast::flat_buffer unparsed;
    std::optional<http::response_parser<http::string_body>> parser;

    // A Beast parser handles a single message, so each interim answer needs a new one, with all
    // its settings applied again.
    void fresh() {
        parser.emplace();
        // Lets one `put` go on from the header into the body instead of stopping after the header.
        parser->eager(true);
        parser->header_limit(static_cast<std::uint32_t>(headerLimit));
        parser->body_limit(static_cast<std::uint64_t>(bodyLimit));
        // The message then ends with its header, even if a Content-Length announces a body that
        // will not come.
        if (bodiless) parser->skip(true);
    }

    std::string_view pending() const {
        return {static_cast<const char*>(unparsed.data().data()), unparsed.size()};
    }

    // The answer must at least begin like HTTP; anything else is not an HTTP answer.
    void checkPrefix() {
        const auto head = pending().substr(0, httpPrefix.size());
        // Compares only as many characters as are there, so "HTT" passes for now and "SSH" fails
        // at once.
        if (head != httpPrefix.substr(0, head.size())) throw APIProblem::local("invalid_response");
        if (head.size() == httpPrefix.size()) prefixChecked = true;
    }

    URLError failure(const boost::system::error_code& ec) const {
        if (ec == http::error::body_limit)
            return URLError(Code::dataLengthExceedsMaximum,
                            "answer body longer than " + std::to_string(bodyLimit) + " bytes");
        return URLError(Code::badServerResponse, ec.message());
    }

    void parse() {
        while (!complete && unparsed.size() > 0) {
            // Beast 1.81 asserts when it reads a final chunk line again with
            // fewer than five bytes at hand. Whatever a chunked body still
            // holds is at least that long ("0\r\n\r\n"), so waiting loses nothing.
            if (parser->is_header_done() && parser->chunked() && unparsed.size() < 5) break;
            boost::system::error_code ec;
            const std::size_t used = parser->put(unparsed.data(), ec);
            // Consumed before the error is looked at: on need_more the parser may have used part
            // of the data, and that part must not be fed to it twice.
            unparsed.consume(used);
            if (ec == http::error::need_more) break;
            if (ec) throw failure(ec);
            if (parser->is_done()) {
                const unsigned status = parser->get().result_int();
                // 100 Continue and its kind precede the real answer, which may already be in the
                // buffer, so the loop goes on. 101 is final, because after it the connection no
                // longer speaks HTTP/1.
                if (status >= 100 && status < 200 && status != 101) {
                    fresh();  // an interim answer; the real one follows
                    continue;
                }
                complete = true;
            } else if (used == 0) {
                // No progress without an error means more bytes are needed; going round again
                // would never end.
                break;
            }
        }
        // The parser bounds the header itself, but not a chunk line or the trailer.
        if (!complete && unparsed.size() > headerLimit)
            throw URLError(Code::badServerResponse, "chunk line or trailer longer than " +
                                                        std::to_string(headerLimit) + " bytes");
    }
};

HTTPResponseReader::HTTPResponseReader(std::size_t bodyLimit, bool bodiless)
    : state_(std::make_unique<State>(bodyLimit, bodiless)) {}

HTTPResponseReader::~HTTPResponseReader() = default;

bool HTTPResponseReader::received(std::string_view bytes) {
    auto& s = *state_;
    // Once the answer is complete, further bytes are dropped.
    if (s.complete || bytes.empty()) return s.complete;
    const auto room = s.unparsed.prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    s.unparsed.commit(bytes.size());
    if (!s.prefixChecked) {
        // Fewer than five bytes cannot settle the prefix yet; they stay buffered for the next
        // call.
        if (s.unparsed.size() < httpPrefix.size()) return false;
        s.checkPrefix();
    }
    s.parse();
    return s.complete;
}

bool HTTPResponseReader::ended() {
    auto& s = *state_;
    if (s.complete) return true;
    if (!s.prefixChecked) {
        if (s.unparsed.size() == 0) return false;
        s.checkPrefix();
        return false;  // a beginning of HTTP and nothing more
    }
    // An answer with neither a length nor chunks ends where the connection ends, so the close
    // completes it. For the other kinds a close at this point means the answer was cut short, and
    // the result stays false.
    if (s.parser->is_header_done() && s.parser->need_eof()) {
        boost::system::error_code ec;
        s.parser->put_eof(ec);
        if (!ec) s.complete = true;
    }
    return s.complete;
}

bool HTTPResponseReader::complete() const { return state_->complete; }

HTTPExchange HTTPResponseReader::take() {
    auto& s = *state_;
    // The message is moved out below, so a second call would find nothing left.
    if (!s.complete || s.taken) throw std::logic_error("no complete HTTP answer to take");
    s.taken = true;
    auto message = s.parser->release();
    HTTPExchange exchange;
    exchange.response.statusCode = static_cast<int>(message.result_int());
    // Repeated fields such as Set-Cookie stay separate entries.
    for (const auto& field : message)
        exchange.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    exchange.body = std::move(message.body());
    return exchange;
}

}  // namespace orvinta
