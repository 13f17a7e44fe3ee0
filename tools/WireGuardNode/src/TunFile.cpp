/*
 * Opens a Linux TUN device and carries packets between it and the read and write calls of a
 * WireGuard engine. With offload, read() cuts each kernel frame into packets and may hand them out
 * over several calls, while write() passes its packets on together to be joined; without it, one
 * system call carries one packet. close() sets a flag and writes to an eventfd that a waiting
 * read() polls beside the device.
 */
#include "WireGuardNode/TunFile.hpp"

#include "WireGuardNode/Offload.hpp"

// glibc's net/if.h before any linux/ header, so that the two agree.
#include <net/if.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wireguard_node {

namespace wg = orvinta::backend::wireguard;

int openTunDevice(const std::string& name, bool offload) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    // The request was zeroed and at most 15 bytes are copied, so the name stays terminated; a
    // longer one is cut.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0 || (offload && orvinta::packet::enableOffloads(fd, false) == 0)) {
        // close() may change errno, and the caller should see why the setup failed.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

TunFile::TunFile(int fd, int mtu, bool offload, std::size_t batch)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), mtu_(mtu), batch_(batch == 0 ? 1 : batch),
      offload_(offload), frame_(offload ? 65536 + kVnetHeaderSize : 0) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// The object owns the descriptor it was given. A read() in another thread must have returned
// before this runs, as both descriptors go away right after the wake-up.
TunFile::~TunFile() {
    close();
    ::close(fd_);
    ::close(wake_);
}

wg::IOResult TunFile::read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                           std::size_t offset) {
    const std::size_t most = std::min(buffers.size(), sizes.size());
    if (most == 0) return {0, wg::Failure{"short_buffer", "no buffer"}};
    for (;;) {
        if (closed_.load()) return {0, wg::Failure{wg::kClosed, "device closed"}};
        std::size_t count = 0;
        if (offload_) {
            // Packets cut from the frames the kernel gave, then more frames.
            while (count < most) {
                // What a call has no room for stays in pending_. With room for 2 packets and a
                // frame cut into 5, three calls give 2, 2 and then 1, if no further frame is
                // waiting. next_ and pendingCount_ are used here without a lock, so one thread
                // reads at a time.
                if (next_ < pendingCount_) {
                    const auto& packet = pending_[next_++];
                    const auto& buffer = buffers[count];
                    // A packet too large for the buffer is dropped: next_ has moved on, but count
                    // has not, so the buffer serves the next packet.
                    if (offset > buffer.size() || packet.size() > buffer.size() - offset) continue;
                    std::memcpy(buffer.data() + offset, packet.data(), packet.size());
                    sizes[count++] = packet.size();
                    continue;
                }
                pendingCount_ = 0;
                next_ = 0;
                const auto n = ::read(fd_, frame_.data(), frame_.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    // The device is drained for now. What was gathered is returned, and only an
                    // empty-handed call goes on to poll.
                    if (errno == EAGAIN) break;
                    return {count, wg::Failure{wg::kClosed, std::strerror(errno)}};
                }
                pendingCount_ =
                    orvinta::packet::split({frame_.data(), static_cast<std::size_t>(n)}, pending_);
            }
            if (count > 0) return {count, std::nullopt};
        }
        while (!offload_ && count < most) {
            const auto& buffer = buffers[count];
            if (offset >= buffer.size()) return {count, wg::Failure{"short_buffer", "offset beyond the buffer"}};
            const auto n = ::read(fd_, buffer.data() + offset, buffer.size() - offset);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) break;
                return {count, wg::Failure{wg::kClosed, std::strerror(errno)}};
            }
            if (n == 0) continue;
            sizes[count++] = static_cast<std::size_t>(n);
        }
        if (count > 0) return {count, std::nullopt};
        // Waits without a time limit for a packet or for close(). Either way the loop starts
        // again, and closed_ is checked before the next read.
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return {0, wg::Failure{wg::kClosed, std::strerror(errno)}};
    }
}

wg::IOResult TunFile::write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) {
    if (closed_.load()) return {0, wg::Failure{wg::kClosed, "device closed"}};
    if (offload_) {
        // Kept per thread, so the list's memory is reused from call to call without being shared
        // between writers.
        thread_local std::vector<std::span<const std::uint8_t>> packets;
        packets.clear();
        for (const auto& buffer : buffers) {
            if (offset > buffer.size()) break;
            packets.push_back(buffer.subspan(offset));
        }
        writeCoalesced(fd_, packets);
        return {buffers.size(), std::nullopt};
    }
    std::size_t count = 0;
    for (const auto& buffer : buffers) {
        if (offset > buffer.size()) return {count, wg::Failure{"invalid_packet", "offset beyond the buffer"}};
        // A full device queue drops the packet, as a real link would.
        while (::write(fd_, buffer.data() + offset, buffer.size() - offset) < 0 && errno == EINTR) {
        }
        ++count;
    }
    return {count, std::nullopt};
}

std::optional<wg::TunEvent> TunFile::takeEvent() {
    // The exchange lets only the first call report Up; later calls find nothing.
    if (eventTaken_.exchange(true)) return std::nullopt;
    return wg::TunEvent::Up;
}

void TunFile::close() {
    // Only the first call writes to the eventfd. Its count is not read back here, so it stays
    // readable and wakes each later poll too.
    if (closed_.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

}  // namespace wireguard_node
