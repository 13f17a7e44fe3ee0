/*
 * Builds the message text of the QUIC exception types and stores the codes behind it in their
 * fields. Both close errors go through one formatter, while the datagram and stream errors put
 * their text together in place.
 */
#include "rushline/quic/Errors.hpp"

#include <cstdio>

namespace orvinta::rushline::quic {

namespace {

// The # flag adds 0x to nonzero values only: 256 gives 0x100, 0 gives plain 0. The longest result,
// 18 characters and the terminator, fits the buffer.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
    return text;
}

std::string closeText(const char* kind, std::uint64_t code, const std::string& reason, bool remote) {
    std::string text = std::string(remote ? "peer closed with " : "closed with ") + kind + " error " + hex(code);
    if (!reason.empty()) text += ": " + reason;
    return text;
}

}  // namespace

// The base is initialised first, so closeText reads reason_ before the member takes it by move.
TransportError::TransportError(std::uint64_t code_, std::string reason_, bool remote_, std::uint64_t frameType_)
    : Error(closeText("transport", code_, reason_, remote_)),
      code(code_),
      frameType(frameType_),
      reason(std::move(reason_)),
      remote(remote_) {}

ApplicationError::ApplicationError(std::uint64_t code_, std::string reason_, bool remote_)
    : Error(closeText("application", code_, reason_, remote_)), code(code_), reason(std::move(reason_)), remote(remote_) {}

DatagramTooLargeError::DatagramTooLargeError(ByteCount maxPayload_)
    : Error("DATAGRAM frame too large (at most " + std::to_string(maxPayload_) + " bytes)"), maxPayload(maxPayload_) {}

// The code is printed in decimal here, unlike the hex of closeText.
StreamError::StreamError(std::int64_t streamID_, std::uint64_t code_, bool remote_)
    : Error((remote_ ? "stream " + std::to_string(streamID_) + " canceled by remote with error code "
                     : "stream " + std::to_string(streamID_) + " canceled by local with error code ") +
            std::to_string(code_)),
      streamID(streamID_),
      code(code_),
      remote(remote_) {}

}  // namespace orvinta::rushline::quic
