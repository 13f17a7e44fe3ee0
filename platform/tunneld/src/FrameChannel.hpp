#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/ControlFrames.hpp"

namespace orvinta::tunneld {

// Frames over one connected stream socket, on the service's executor. Reads
// are awaited one frame at a time; sends are queued and written in order by
// the channel itself, so a slow peer never blocks the service.
class FrameChannel : public std::enable_shared_from_this<FrameChannel> {
public:
    // Bytes that may wait for a peer that does not read; past it the channel
    // closes.
    static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

    // Takes the socket; frames announced longer than `maxFrameBytes` are a
    // malformed stream.
    FrameChannel(boost::asio::any_io_executor executor, platform::frames::Descriptor socket,
                 std::size_t maxFrameBytes = platform::frames::kMaxFrameBytes);
    FrameChannel(const FrameChannel&) = delete;
    FrameChannel& operator=(const FrameChannel&) = delete;

    // The next frame; nothing when the peer closed between frames. Throws
    // FrameError for a malformed stream or one cut inside a frame, and
    // std::system_error for a socket error.
    boost::asio::awaitable<std::optional<platform::frames::Frame>> read();

    // Queues a frame (and descriptors to pass with it, duplicated now);
    // nothing happens once the channel is closed. A body that cannot be a
    // frame closes the channel.
    void send(const std::string& body, const std::vector<int>& descriptors = {});
    // From now on the first frame must be whole within `limit`, and every
    // later one within `limit` of its first byte; a peer that sends nothing
    // or half a frame for longer is closed (read throws FrameError). Between
    // frames a peer may be silent as long as it likes.
    void limitFrameTime(std::chrono::milliseconds limit);
    // Closes the socket; reads end and queued frames are dropped.
    void close();
    bool isOpen() const { return open_; }
    int nativeHandle() { return socket_.native_handle(); }

private:
    struct Pending {
        std::string bytes;
        std::vector<platform::frames::Descriptor> descriptors;
        std::size_t sent = 0;
    };

    boost::asio::awaitable<void> writeQueued();
    void armFrameDeadline();

    boost::asio::posix::stream_descriptor socket_;
    platform::frames::FrameReader reader_;
    std::deque<Pending> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool open_ = true;
    std::optional<std::chrono::milliseconds> frameTime_;
    boost::asio::steady_timer frameDeadline_;
    bool deadlineArmed_ = false;
    bool timedOut_ = false;
};

}  // namespace orvinta::tunneld
