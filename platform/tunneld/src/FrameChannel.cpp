/*
 * Turns one stream socket into awaited reads of whole frames and an ordered queue of sends. read
 * empties the reader's buffer before it turns to the socket; send queues encoded frames that a
 * single writeQueued coroutine drains. Both sides and the frame timer share open_, which close
 * turns off for good. A shared_ptr must own the channel before send or limitFrameTime is called,
 * since the writer and the timer reach it through enable_shared_from_this.
 */
#include "FrameChannel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "tunneld/Log.hpp"

namespace orvinta::tunneld {
namespace asio = boost::asio;
namespace frames = platform::frames;

FrameChannel::FrameChannel(asio::any_io_executor executor, frames::Descriptor socket, std::size_t maxFrameBytes)
    : socket_(executor, socket.release()), reader_(maxFrameBytes), frameDeadline_(executor) {}

void FrameChannel::limitFrameTime(std::chrono::milliseconds limit) {
    frameTime_ = limit;
    armFrameDeadline();
}

// Setting a new expiry cancels the earlier wait, so one deadline counts at a time. The handler
// holds a weak pointer, so a pending deadline does not keep a dropped channel alive.
void FrameChannel::armFrameDeadline() {
    deadlineArmed_ = true;
    frameDeadline_.expires_after(*frameTime_);
    frameDeadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        const auto self = weak.lock();
        // A deadline cancelled, or moved on since this wait began, is not this one.
        if (!self || error || !self->deadlineArmed_ || asio::steady_timer::clock_type::now() < self->frameDeadline_.expiry()) {
            return;
        }
        // Set before close, so that a read woken by the closing throws FrameError instead of
        // reporting a normal end.
        self->timedOut_ = true;
        self->close();
    });
}

asio::awaitable<std::optional<frames::Frame>> FrameChannel::read() {
    for (;;) {
        if (timedOut_) throw frames::FrameError("no whole frame in time");
        if (!open_) co_return std::nullopt;
        auto frame = reader_.next();
        if (frame) {
            if (frameTime_) {
                if (reader_.midFrame()) {
                    armFrameDeadline();
                } else {
                    // cancel cannot recall a handler already queued to run; the cleared flag makes
                    // that one return without closing.
                    deadlineArmed_ = false;
                    frameDeadline_.cancel();
                }
            }
            co_return frame;
        }
        const auto status = frames::receiveInto(socket_.native_handle(), reader_);
        // The first bytes of a frame start its time and later pieces do not extend it, so a frame
        // sent byte by byte must still finish within the limit.
        if (frameTime_ && !deadlineArmed_ && reader_.midFrame()) armFrameDeadline();
        if (status == frames::ReceiveStatus::closed) {
            if (reader_.midFrame()) throw frames::FrameError("the stream ended inside a frame");
            co_return std::nullopt;
        }
        if (status == frames::ReceiveStatus::wouldBlock) {
            boost::system::error_code error;
            co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::redirect_error(asio::use_awaitable, error));
            if (timedOut_) throw frames::FrameError("no whole frame in time");
            if (error == asio::error::operation_aborted || !open_) co_return std::nullopt;
            if (error) throw std::system_error(error.value(), std::generic_category(), "wait for frames");
        }
    }
}

void FrameChannel::send(const std::string& body, const std::vector<int>& descriptors) {
    if (!open_) return;
    Pending pending;
    try {
        pending.bytes = frames::encodeFrame(body);
    } catch (const frames::FrameError& e) {
        log(LogLevel::warning, std::string("closing a connection: ") + e.what());
        close();
        return;
    }
    // The duplicates let the caller close its own descriptors once send returns, even while the
    // frame is still queued.
    for (const int fd : descriptors) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            log(LogLevel::error, "cannot duplicate a descriptor to pass");
            close();
            return;
        }
        pending.descriptors.emplace_back(copy);
    }
    // The new frame counts before the test: with 16,777,000 bytes waiting, 300 more make
    // 16,777,300, past the limit of 16,777,216, and the channel closes.
    queuedBytes_ += pending.bytes.size();
    if (queuedBytes_ > kMaxQueuedBytes) {
        log(LogLevel::warning, "closing a connection whose peer does not read");
        close();
        return;
    }
    queue_.push_back(std::move(pending));
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(socket_.get_executor(), [self = shared_from_this()]() { return self->writeQueued(); },
                       asio::detached);
    }
}

asio::awaitable<void> FrameChannel::writeQueued() {
    try {
        while (open_ && !queue_.empty()) {
            Pending& front = queue_.front();
            std::vector<int> fds;
            // Descriptors go with a frame's first bytes only. If 400 of 1,000 bytes were taken,
            // the next round starts at offset 400 with an empty list, so they are not passed
            // twice.
            if (front.sent == 0) {
                for (const auto& descriptor : front.descriptors) fds.push_back(descriptor.get());
            }
            const std::string_view rest = std::string_view(front.bytes).substr(front.sent);
            const std::size_t sent = frames::sendSome(socket_.native_handle(), rest, fds);
            if (sent == 0) {
                boost::system::error_code error;
                co_await socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                                            asio::redirect_error(asio::use_awaitable, error));
                // close may have emptied the queue during the wait, so front must not be used past
                // this point; continue fetches it afresh.
                if (error) break;
                continue;
            }
            front.sent += sent;
            if (front.sent == front.bytes.size()) {
                queuedBytes_ -= front.bytes.size();
                queue_.pop_front();
            }
        }
    } catch (const std::exception& e) {
        log(LogLevel::debug, std::string("a peer went away while frames were sent: ") + e.what());
        close();
    }
    writing_ = false;
}

// A second call does nothing. Cancelling ends the pending waits with an error, which lets a
// waiting read and writeQueued finish.
void FrameChannel::close() {
    if (!open_) return;
    open_ = false;
    queue_.clear();
    queuedBytes_ = 0;
    deadlineArmed_ = false;
    frameDeadline_.cancel();
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
}

}  // namespace orvinta::tunneld
