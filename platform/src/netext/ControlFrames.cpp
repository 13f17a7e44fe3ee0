/*
 * Moves length-prefixed frames, with file descriptors beside them, over a Unix socket. writeFrame
 * puts a four-byte big-endian size before the body and pushes the bytes through sendSome, waiting
 * in poll whenever the socket is full. On the other side receiveInto makes one read and hands
 * descriptors and bytes to a FrameReader. The caller then takes frames with next() until it
 * returns nothing, since one read may bring several frames or only part of one. A full or closed
 * socket is reported by return value, while broken framing and system failures throw.
 */
#include "platform/netext/ControlFrames.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvinta::platform::frames {

std::string encodeFrame(std::string_view body) {
    if (body.empty()) throw FrameError("empty frame");
    if (body.size() > kMaxFrameBytes) throw FrameError("frame of " + std::to_string(body.size()) + " bytes is over the limit");
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(kHeaderBytes + body.size());
    // Highest byte first, as next() expects: a body of 300 bytes gets the header 00 00 01 2C.
    frame.push_back(static_cast<char>(size >> 24));
    frame.push_back(static_cast<char>(size >> 16));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size));
    frame.append(body);
    return frame;
}

void FrameReader::append(const char* data, std::size_t size) {
    // Drop what earlier frames used before the buffer grows again.
    if (consumed_ > 0 && consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > 64 * 1024) {
        // Erasing moves the unread tail to the front, so it waits until more than 65536 used bytes
        // have piled up.
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    buffer_.append(data, size);
}

void FrameReader::addDescriptor(Descriptor descriptor) {
    if (descriptors_.size() >= kMaxDescriptors) throw FrameError("too many descriptors");
    descriptors_.push_back(std::move(descriptor));
}

std::optional<Frame> FrameReader::next() {
    // Cannot wrap below zero, because consumed_ moves only past frames that lie wholly in the
    // buffer.
    const std::size_t available = buffer_.size() - consumed_;
    if (available < kHeaderBytes) return std::nullopt;
    const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
    // The bytes are read as unsigned, so 0x80 and above do not sign-extend into the higher bits.
    const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (size == 0) throw FrameError("empty frame");
    // Checked before waiting for the body, so an oversized announcement fails on its header alone.
    // consumed_ stays put, so a further call throws again.
    if (size > maxFrameBytes_) throw FrameError("announced frame of " + std::to_string(size) + " bytes is over the limit");
    if (available < kHeaderBytes + size) return std::nullopt;
    Frame frame;
    frame.body.assign(buffer_, consumed_ + kHeaderBytes, size);
    // Every descriptor gathered so far goes out with this frame. The clear is needed because a
    // moved-from vector has no guaranteed content.
    frame.descriptors = std::move(descriptors_);
    descriptors_.clear();
    consumed_ += kHeaderBytes + size;
    return frame;
}

ReceiveStatus receiveInto(int socket, FrameReader& reader) {
    char data[16 * 1024];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
    for (;;) {
        iovec vector{data, sizeof data};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // recvmsg overwrites the lengths in message, which is why it is built anew for each retry.
        const ssize_t received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveStatus::wouldBlock;
            throw std::system_error(errno, std::generic_category(), "recvmsg");
        }
        // Take every passed descriptor into ownership first, so none leaks.
        std::vector<Descriptor> passed;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            // The payload length without its header, in ints: 12 bytes make 3 descriptors.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                // Copied bytewise, since CMSG_DATA need not be aligned for an int.
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                passed.emplace_back(fd);
            }
        }
        if ((message.msg_flags & MSG_CTRUNC) != 0) throw FrameError("descriptors cut off");
        // Descriptors go in before the bytes, so they are there when next() completes the frame.
        for (auto& descriptor : passed) reader.addDescriptor(std::move(descriptor));
        if (received == 0) return ReceiveStatus::closed;
        reader.append(data, static_cast<std::size_t>(received));
        return ReceiveStatus::data;
    }
}

std::size_t sendSome(int socket, std::string_view bytes, const std::vector<int>& descriptors) {
    if (descriptors.size() > kMaxDescriptors) throw FrameError("too many descriptors");
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (!descriptors.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        // Zero means that nothing was taken, descriptors included, so the caller may repeat the
        // same call.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw std::system_error(errno, std::generic_category(), "sendmsg");
    }
}

void writeFrame(int socket, std::string_view body, const std::vector<int>& descriptors) {
    const std::string frame = encodeFrame(body);
    std::string_view rest = frame;
    bool first = true;
    while (!rest.empty()) {
        // Descriptors ride with the first bytes that are accepted. Sending them again with the
        // rest would deliver duplicates.
        const std::size_t sent = sendSome(socket, rest, first ? descriptors : std::vector<int>{});
        if (sent > 0) {
            first = false;
            rest.remove_prefix(sent);
            continue;
        }
        // Blocks without a time limit until the socket can take more; an interrupted wait just
        // tries the send again.
        pollfd waiting{socket, POLLOUT, 0};
        if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
}

}  // namespace orvinta::platform::frames
