#pragma once

// The framing of the tunnel service's sockets (app ↔ service, service ↔
// provider): a 4-byte big-endian length, then that many bytes of one JSON
// object in UTF-8. A frame may carry file descriptors (SCM_RIGHTS); the sender
// passes them with the frame's first byte and waits for an answer before it
// passes more, so the reader gives them to the first frame that completes
// after they arrived.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/OwnedDescriptor.hpp"

namespace orvinta::platform::frames {

// The largest request an application sends: a start whose options carry a
// country policy of up to 3 MiB (6 MiB as the hexadecimal text of a data
// value) and its bootstrap document.
inline constexpr std::size_t kMaxRequestBytes = 6 * 1024 * 1024 + 512 * 1024;
// The largest frame of any kind: the start frame to a provider carries the
// start request's options, the configuration and its secrets.
inline constexpr std::size_t kMaxFrameBytes = 7 * 1024 * 1024;
inline constexpr std::size_t kHeaderBytes = 4;
// At most this many descriptors ride on one frame.
inline constexpr std::size_t kMaxDescriptors = 4;

// A malformed stream: a length over the limit, an empty frame, descriptors
// beyond the limit. The connection cannot be trusted after it.
class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Descriptor = OwnedDescriptor;

struct Frame {
    std::string body;
    std::vector<Descriptor> descriptors;
};

// The header and body of one frame. Throws FrameError for an empty body or one
// over kMaxFrameBytes.
std::string encodeFrame(std::string_view body);

// Collects the bytes and descriptors read from a stream and hands out whole
// frames.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxFrameBytes = kMaxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

    void append(const char* data, std::size_t size);
    void addDescriptor(Descriptor descriptor);
    // The next whole frame, or nothing yet. Throws FrameError when the stream
    // announces a length over the reader's limit or zero.
    std::optional<Frame> next();
    // Bytes of a frame begun and not finished (a stream that ends here was cut).
    bool midFrame() const { return buffer_.size() > consumed_; }

private:
    std::size_t maxFrameBytes_;
    std::string buffer_;
    std::size_t consumed_ = 0;
    std::vector<Descriptor> descriptors_;
};

enum class ReceiveStatus { data, wouldBlock, closed };

// One recvmsg(2) on a stream socket into the reader, descriptors included
// (received with close-on-exec). Throws std::system_error for a socket error
// and FrameError for more descriptors than allowed (they are closed).
ReceiveStatus receiveInto(int socket, FrameReader& reader);

// Writes the whole frame, blocking (EINTR and EAGAIN are waited out with
// poll), passing the descriptors with its first byte. Throws std::system_error
// when the peer is gone or the socket fails, FrameError for a bad body.
void writeFrame(int socket, std::string_view body, const std::vector<int>& descriptors = {});

// Sends as much of `bytes` as the socket takes now without blocking, the
// descriptors with the first byte (only when nothing was sent yet). Returns the
// count sent (0 when it would block). Throws std::system_error.
std::size_t sendSome(int socket, std::string_view bytes, const std::vector<int>& descriptors = {});

}  // namespace orvinta::platform::frames
