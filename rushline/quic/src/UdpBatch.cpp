/*
 * Moves UDP datagrams in batches to save system calls. On receive, the slots are set up afresh
 * before each recvmmsg, and the kernel's control message then tells where a coalesced message is
 * to be split. On send, datagrams gather in one contiguous buffer until one cannot join or the
 * caller sends, and the buffer goes out as a segmented train. If the kernel refuses segmentation,
 * the same bytes are resent one datagram at a time and the batch stays in that mode.
 */
#include "UdpBatch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_GRO
// The Linux option numbers, for building with headers that don't have them.
#define UDP_GRO 104
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace orvinta::rushline::quic::detail {

namespace {

// Without GRO: many small slots; with it: fewer slots of a whole 64 KiB
// coalesced message each.
constexpr std::size_t plainSlots = 32;
// A longer datagram is cut off by the kernel and flagged MSG_TRUNC, and forEach then skips it.
constexpr std::size_t plainSlotSize = 2048;
constexpr std::size_t groSlots = 16;
constexpr std::size_t groSlotSize = 65536;
// Room for one control message holding an int, the form in which the segment size arrives.
constexpr std::size_t controlSize = CMSG_SPACE(sizeof(int));
// The kernel takes up to 64 segments and one UDP length's worth of bytes.
constexpr std::size_t maxSegments = 64;
// Usually reached before the segment count: 54 datagrams of 1,200 bytes make 64,800, and a 55th
// would make 66,000.
constexpr std::size_t maxTrainBytes = 65000;

}  // namespace

ReceiveBatch::ReceiveBatch(int fd, std::size_t slots) {
    int on = 1;
    // A negative descriptor or a kernel that refuses the option just leaves GRO off; neither is an
    // error.
    gro_ = fd >= 0 && ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    if (slots == 0) slots = gro_ ? groSlots : plainSlots;
    slotSize_ = gro_ ? groSlotSize : plainSlotSize;
    // The defaults come to 1 MiB with GRO (16 * 65,536) and 64 KiB without (32 * 2,048).
    buffers_.reset(new std::uint8_t[slots * slotSize_]);
    messages_.resize(slots);
    iovecs_.resize(slots);
    names_.resize(slots);
    controls_.resize(slots * controlSize);
}

std::size_t ReceiveBatch::receive(int fd, int* error) {
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        iovecs_[i] = {buffers_.get() + i * slotSize_, slotSize_};
        msghdr& h = messages_[i].msg_hdr;
        // The kernel overwrites the address length, control length and flags with its results, so
        // headers from the last read can't be used again as they are.
        h = {};
        h.msg_name = &names_[i];
        h.msg_namelen = sizeof names_[i];
        h.msg_iov = &iovecs_[i];
        h.msg_iovlen = 1;
        if (gro_) {
            h.msg_control = controls_.data() + i * controlSize;
            h.msg_controllen = controlSize;
        }
        messages_[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd, messages_.data(), static_cast<unsigned>(messages_.size()), MSG_DONTWAIT, nullptr);
    // An empty queue also ends here, with EAGAIN. On success *error is left untouched.
    if (n < 0 && error) *error = errno;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Relies on the headers and control bytes of the latest receive, so call it before the next one.
std::size_t ReceiveBatch::segmentSize(std::size_t i) const {
    const msghdr& h = messages_[i].msg_hdr;
    if (gro_ && h.msg_controllen > 0) {
        for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                // Copied out because control data need not be aligned for an int.
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0) return static_cast<std::size_t>(size);
            }
        }
    }
    // Without a segment size the whole message is one datagram. At least 1 is returned because
    // forEach steps by this amount.
    return std::max<std::size_t>(messages_[i].msg_len, 1);
}

void SendBatch::add(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) return;
    // With GSO off there is nothing to gather, so the caller's bytes are sent without a copy.
    if (!gso_ && count_ == 0) {
        sendOne(fd, to, toLength, datagram);
        return;
    }
    const std::size_t start = train_.size();
    train_.insert(train_.end(), datagram.begin(), datagram.end());
    commit(fd, to, toLength, start);
}

// Queued datagrams go to the descriptor and address given in this call, not the ones they were
// queued with, so call send before changing peer.
void SendBatch::commit(int fd, const sockaddr* to, socklen_t toLength, std::size_t start) {
    // Nothing was built after `start`, so there is nothing to queue.
    if (train_.size() <= start) return;
    const std::size_t size = train_.size() - start;
    // A train ends after a shorter datagram, and cannot take a larger one.
    const bool joins = gso_ && count_ > 0 && size <= segment_ && start == count_ * segment_ && count_ < maxSegments &&
                       train_.size() <= maxTrainBytes;
    // With three datagrams of 1,200 bytes queued and one of 1,300 built, start is 3,600: those
    // bytes are sent and erased, and the 1,300 become the front of a new train.
    if (count_ > 0 && !joins) sendQueued(fd, to, toLength, start);  // the datagram is now the buffer's first
    // Tested again because the send just above may have turned GSO off.
    if (!gso_) {
        sendOne(fd, to, toLength, train_);
        train_.clear();
        return;
    }
    // The first datagram sets the segment size for the whole train.
    if (count_ == 0) segment_ = size;
    ++count_;
}

void SendBatch::send(int fd, const sockaddr* to, socklen_t toLength) { sendQueued(fd, to, toLength, train_.size()); }

// `end` leaves out a datagram already built behind the queued ones; it stays in the buffer and
// moves to the front.
void SendBatch::sendQueued(int fd, const sockaddr* to, socklen_t toLength, std::size_t end) {
    if (count_ == 0) return;
    const auto queued = std::span<const std::uint8_t>(train_).first(end);
    if (count_ == 1) {
        sendOne(fd, to, toLength, queued);
    } else {
        iovec iov{const_cast<std::uint8_t*>(queued.data()), queued.size()};
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr h{};
        h.msg_name = const_cast<sockaddr*>(to);
        h.msg_namelen = toLength;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits 16 bits, since a train of two or more is held to 65,000 bytes.
        const auto size = static_cast<std::uint16_t>(segment_);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
        if (::sendmsg(fd, &h, MSG_DONTWAIT) >= 0) {
            counters_.bytesSent += queued.size();
            ++counters_.segmentedSends;
            counters_.segmentedDatagrams += count_;
        } else if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
            // No GSO for this socket or device.
            ++counters_.refusals;
            // Set before the train is resent and never set back, so later datagrams don't try GSO
            // again.
            gso_ = false;
            sendEach(fd, to, toLength, queued);
        }
    }
    // Reached whatever the result, so on any other error, such as a full socket buffer, the train
    // is dropped and not counted.
    train_.erase(train_.begin(), train_.begin() + static_cast<std::ptrdiff_t>(end));
    count_ = 0;
}

// The queued datagrams go first, which keeps the sending order.
void SendBatch::sendAlone(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> datagram) {
    send(fd, to, toLength);
    sendOne(fd, to, toLength, datagram);
}

void SendBatch::sendEach(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> train) {
    // Cuts where the kernel would have: 1,200, 1,200 and 800 bytes for a train of 3,200, the last
    // piece being what remains.
    for (std::size_t offset = 0; offset < train.size(); offset += segment_)
        sendOne(fd, to, toLength, train.subspan(offset, std::min(segment_, train.size() - offset)));
}

void SendBatch::sendOne(int fd, const sockaddr* to, socklen_t toLength, std::span<const std::uint8_t> datagram) {
    if (::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, to, toLength) >= 0)
        counters_.bytesSent += datagram.size();
}

bool SameAddress(const sockaddr* a, socklen_t aLength, const sockaddr* b, socklen_t bLength) {
    // The lengths are checked before each cast, so no field beyond a short address is read.
    if (aLength < sizeof(sa_family_t) || bLength < sizeof(sa_family_t) || a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
        if (aLength < sizeof(sockaddr_in) || bLength < sizeof(sockaddr_in)) return false;
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        if (aLength < sizeof(sockaddr_in6) || bLength < sizeof(sockaddr_in6)) return false;
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        // The scope is compared too, as the same link-local address on two interfaces means two
        // different peers.
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

}  // namespace orvinta::rushline::quic::detail
