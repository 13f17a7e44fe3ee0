#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "rushline/proxycore/HeaderMap.hpp"

namespace orvinta::rushline::proxycore {

// The HTTP/3 side of the authentication request on the client's streams:
// the control and QPACK streams and one request stream. The owner moves the
// bytes between it and the QUIC streams.
class http3AuthExchange {
public:
    struct Write {
        std::int64_t streamID = -1;
        std::vector<std::uint8_t> bytes;
        bool fin = false;
    };

    // Submits POST https://hysteria/auth with the authentication headers
    // (lower-case names). Throws ProtocolError on an HTTP/3 failure.
    http3AuthExchange(std::int64_t controlID, std::int64_t encoderID, std::int64_t decoderID,
                      std::int64_t requestID, std::string_view auth, std::uint64_t rx);
    ~http3AuthExchange();
    http3AuthExchange(const http3AuthExchange&) = delete;
    http3AuthExchange& operator=(const http3AuthExchange&) = delete;

    // Everything HTTP/3 has to send now, in order.
    std::vector<Write> TakeWrites();
    // Bytes of the request stream (fin at its end); true once the final
    // response headers are in. Throws ProtocolError on malformed input and
    // when the stream ends before them.
    bool FeedResponse(std::span<const std::uint8_t> bytes, bool fin);

    std::int64_t Status() const;
    const HeaderMap& Header() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace orvinta::rushline::proxycore
