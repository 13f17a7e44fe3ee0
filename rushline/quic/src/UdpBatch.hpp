#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvinta::rushline::quic::detail {

// Batched UDP receive: one recvmmsg fills several messages; with UDP GRO
// on, one message may hold several datagrams of one segment size, each
// taken apart again by forEach.
class ReceiveBatch {
public:
    // Turns GRO on where the kernel has it; sizes the buffers to match.
    // slots: the messages one read takes (0: a default for the GRO state).
    explicit ReceiveBatch(int fd, std::size_t slots = 0);

    // Reads what is queued without blocking: the count of messages (0 when
    // nothing is queued or on an error; *error then gets errno).
    std::size_t receive(int fd, int* error = nullptr);
    std::size_t capacity() const { return messages_.size(); }
    bool gro() const { return gro_; }

    // The sender's address of message i.
    const sockaddr* source(std::size_t i) const { return reinterpret_cast<const sockaddr*>(&names_[i]); }
    socklen_t sourceLength(std::size_t i) const { return messages_[i].msg_hdr.msg_namelen; }

    // Calls f(span, coalesced) for each datagram of message i; coalesced
    // when the message held more than one.
    template <typename F>
    void forEach(std::size_t i, F&& f) {
        const std::size_t length = messages_[i].msg_len;
        if (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) return;  // longer than any packet we take
        std::uint8_t* base = buffers_.get() + i * slotSize_;
        const std::size_t segment = segmentSize(i);
        const bool coalesced = length > segment;
        for (std::size_t offset = 0; offset < length; offset += segment)
            f(std::span<std::uint8_t>(base + offset, std::min(segment, length - offset)), coalesced);
    }

private:
    std::size_t segmentSize(std::size_t i) const;

    bool gro_ = false;
    std::size_t slotSize_;
    std::unique_ptr<std::uint8_t[]> buffers_;  // not zeroed: pages come as the kernel fills them
    std::vector<mmsghdr> messages_;
    std::vector<iovec> iovecs_;
    std::vector<sockaddr_storage> names_;
    std::vector<std::uint8_t> controls_;
};

// Batched UDP send: a train of datagrams of one size to one peer goes out
// in one sendmsg with UDP_SEGMENT (GSO; the last may be shorter). When the
// kernel refuses GSO the train goes one datagram per call and GSO stays
// off. A full socket buffer loses the datagrams, as the network would.
// A datagram may be built in place at the end of the train's buffer and
// then committed, which spares the copy that add makes.
class SendBatch {
public:
    struct Counters {
        std::uint64_t bytesSent = 0;
        std::uint64_t segmentedSends = 0;  // sendmsg calls that carried a train
        std::uint64_t segmentedDatagrams = 0;
        std::uint64_t refusals = 0;  // trains the kernel would not segment
    };

    explicit SendBatch(bool gso) : gso_(gso) {}

    // Queues a copy of the datagram; the train goes first when the datagram
    // cannot join it.
    void add(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> datagram);
    // The buffer to build the next datagram in, after the queued ones: the
    // bytes from `start` (its size before building) on are the datagram that
    // commit queues, as add would. Nothing else may send in between.
    std::vector<std::uint8_t>& buffer() { return train_; }
    void commit(int fd, const sockaddr* to, socklen_t toLength, std::size_t start);
    // Sends what is queued.
    void send(int fd, const sockaddr* to, socklen_t toLength);
    // Sends what is queued, then this datagram on its own.
    void sendAlone(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> datagram);

    bool gso() const { return gso_; }
    const Counters& counters() const { return counters_; }

private:
    // Sends the queued datagrams, the first `end` bytes of the buffer, and
    // drops them from it.
    void sendQueued(int fd, const sockaddr* to, socklen_t toLength, std::size_t end);
    void sendEach(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> train);
    void sendOne(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> datagram);

    bool gso_;
    std::vector<std::uint8_t> train_;
    std::size_t segment_ = 0;
    std::size_t count_ = 0;
    Counters counters_;
};

// True when the address is the endpoint's (family, address and port).
bool SameAddress(const sockaddr* a, socklen_t aLength, const sockaddr* b, socklen_t bLength);

}  // namespace orvinta::rushline::quic::detail
