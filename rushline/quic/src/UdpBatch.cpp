#include "UdpBatch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace orvinta::rushline::quic::detail {

namespace {

// Without GRO: many small slots; with it: fewer slots of a whole 64 KiB
// coalesced message each.
constexpr std::size_t plainSlots = 32;
constexpr std::size_t plainSlotSize = 2048;
constexpr std::size_t groSlots = 16;
constexpr std::size_t groSlotSize = 65536;
constexpr std::size_t controlSize = CMSG_SPACE(sizeof(int));

}  // namespace

ReceiveBatch::ReceiveBatch(int fd) {
    int on = 1;
    gro_ = fd >= 0 && ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    const std::size_t slots = gro_ ? groSlots : plainSlots;
    slotSize_ = gro_ ? groSlotSize : plainSlotSize;
    buffers_.reset(new std::uint8_t[slots * slotSize_]);
    messages_.resize(slots);
    iovecs_.resize(slots);
    names_.resize(slots);
    controls_.resize(slots * controlSize);
}

std::size_t ReceiveBatch::receive(int fd) {
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        iovecs_[i] = {buffers_.get() + i * slotSize_, slotSize_};
        msghdr& h = messages_[i].msg_hdr;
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
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t ReceiveBatch::segmentSize(std::size_t i) const {
    const msghdr& h = messages_[i].msg_hdr;
    if (gro_ && h.msg_controllen > 0) {
        for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0) return static_cast<std::size_t>(size);
            }
        }
    }
    return std::max<std::size_t>(messages_[i].msg_len, 1);
}

bool SameAddress(const sockaddr* a, socklen_t aLength, const sockaddr* b, socklen_t bLength) {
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
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

}  // namespace orvinta::rushline::quic::detail
