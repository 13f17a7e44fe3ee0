/*
 * Moves IP packets between a TUN descriptor and the flow's callers. A reader thread takes queued
 * read requests in order and answers each with a batch of packets and their families, while writes
 * run on the calling thread and go straight to the descriptor. The thread and the flow object
 * share State through a shared_ptr, so the descriptors stay open as long as either still uses
 * them. Closing sets a flag, wakes the thread wherever it waits and drops the requests still
 * queued.
 */
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include "packet/Join.hpp"
#include "packet/Offload.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"

namespace orvinta::platform {

std::int32_t packetFamily(const std::vector<std::uint8_t>& packet) {
    // The version is the high four bits of the first byte: 0x60 >> 4 is 6, hence IPv6. Anything
    // else, an empty packet included, counts as IPv4.
    return !packet.empty() && (packet[0] >> 4) == 6 ? kPacketFamilyIPv6 : kPacketFamilyIPv4;
}

// lock guards requests and closed; the counters are atomic because they are read without it. The
// descriptors, batchSize and vnetHeader are set before the reader thread starts and must not
// change afterwards, since they are read unlocked.
struct NEPacketTunnelFlow::State {
    int fd = -1;
    int wakeFd = -1;
    std::size_t batchSize = kDefaultBatchSize;
    bool vnetHeader = false;  // IFF_VNET_HDR: a virtio-net header before each packet
    std::atomic<std::uint64_t> droppedReads{0};
    std::mutex lock;
    std::condition_variable changed;
    std::deque<ReadCompletion> requests;
    bool closed = false;
    std::atomic<std::uint64_t> droppedWrites{0};
    std::atomic<std::uint64_t> joinedPackets{0};

    // The descriptors are closed here and not in close(), because the reader may still be in poll
    // or read when close() returns, and a closed number could be reused under it.
    ~State() {
        if (fd >= 0) ::close(fd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // Waits for the descriptor to become readable; false once closed.
    bool waitReadable() {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            // Waits without a time limit; close() ends the wait by writing to wakeFd. Nothing here
            // drains that eventfd, so later polls return at once too.
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return false;
            {
                std::lock_guard guard(lock);
                if (closed) return false;
            }
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            if ((fds[0].revents & POLLIN) != 0) return true;
        }
    }

    // Every packet ready now, up to the batch size; empty when none was.
    // Sets `failed` when the descriptor is broken.
    std::vector<Packet> readReady(bool& failed) {
        std::vector<Packet> packets;
        // One buffer per thread, so the reader thread and a caller of readReadyPackets do not
        // overwrite each other. It has room for the largest packet plus the virtio header.
        static thread_local std::vector<std::uint8_t> buffer(kMaxPacketBytes + sizeof(packet::VirtioHeader));
        while (packets.size() < batchSize) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // EAGAIN just means the device has no more packets now. On any other error the
                // packets read so far are still returned, together with failed.
                if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
                break;
            }
            if (n == 0) {
                failed = true;
                break;
            }
            if (!vnetHeader) {
                packets.emplace_back(buffer.begin(), buffer.begin() + n);
            } else {
                const std::size_t at = packets.size();
                // One read may hold a merged packet that splits into several, so a batch can
                // exceed batchSize: with a size of 8 and 7 packets held, a read that splits into
                // 10 returns 17. The resize trims the vector to what was made; a read that made
                // none counts as one dropped read.
                const std::size_t made = packet::split({buffer.data(), static_cast<std::size_t>(n)}, packets, at);
                packets.resize(at + made);
                if (made == 0) ++droppedReads;
            }
        }
        return packets;
    }

    // Serves one request per batch. The request stays queued while the thread reads and is taken
    // out only once packets are there, so close() can still discard it; packets read by then are
    // discarded with it.
    void run() {
        for (;;) {
            ReadCompletion completion;
            {
                std::unique_lock guard(lock);
                changed.wait(guard, [&] { return closed || !requests.empty(); });
                if (closed) return;
            }
            std::vector<Packet> packets;
            bool failed = false;
            // Under load the next packets are already queued: read first and
            // poll only when there were none.
            while (packets.empty() && !failed) {
                packets = readReady(failed);
                if (packets.empty() && !failed && !waitReadable()) return;
            }
            if (packets.empty()) return;
            {
                std::lock_guard guard(lock);
                if (closed) return;
                completion = std::move(requests.front());
                requests.pop_front();
            }
            std::vector<std::int32_t> protocols;
            protocols.reserve(packets.size());
            for (const auto& packet : packets) protocols.push_back(packetFamily(packet));
            // Called without the lock, so the completion may itself call readPackets or close().
            // After a read failure the packets already read are delivered first, then the thread
            // ends.
            completion(std::move(packets), std::move(protocols));
            if (failed) return;
        }
    }
};

NEPacketTunnelFlow::NEPacketTunnelFlow(int tunDescriptor, std::size_t batchSize) : state_(std::make_shared<State>()) {
    // State owns the descriptor from here on, so a throw further down closes it as well.
    state_->fd = tunDescriptor;
    // With a size of 0 readReady would never read, and run() would spin on a readable descriptor.
    state_->batchSize = batchSize == 0 ? 1 : batchSize;
    ifreq request{};
    state_->vnetHeader = ::ioctl(tunDescriptor, TUNGETIFF, &request) == 0 && (request.ifr_flags & IFF_VNET_HDR) != 0;
    const int flags = ::fcntl(tunDescriptor, F_GETFL);
    // readReady reads until EAGAIN. On a blocking descriptor that last read would hang where
    // wakeFd cannot reach it.
    if (flags < 0 || ::fcntl(tunDescriptor, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "TUN descriptor");
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    reader_ = JoiningThread([state = state_] {
        pthread_setname_np(pthread_self(), "tun-reader");
        state->run();
    });
}

NEPacketTunnelFlow::~NEPacketTunnelFlow() {
    close();
    reader_.release();
}

void NEPacketTunnelFlow::close() {
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) return;
        state_->closed = true;
        // Completions still queued are destroyed without being called, and readPackets drops those
        // that come after the close in the same way.
        state_->requests.clear();
    }
    // The reader waits either for a request or in poll, so both the condition variable and the
    // eventfd are signalled.
    state_->changed.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->wakeFd, &one, sizeof one);
}

void NEPacketTunnelFlow::readPackets(ReadCompletion completion) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) return;
        state_->requests.push_back(std::move(completion));
    }
    state_->changed.notify_all();
}

// Reads on the caller's thread, past the request queue; a packet goes to whichever reader gets it
// first. On a closed flow the result is empty and failed stays as it was.
std::vector<NEPacketTunnelFlow::Packet> NEPacketTunnelFlow::readReadyPackets(bool& failed) {
    if (isClosed()) return {};
    return state_->readReady(failed);
}

// The caller owns both duplicates and gets either both or {-1, -1}. They share the originals' open
// files, so O_NONBLOCK holds for them and the write in close() shows on the wake duplicate too.
std::pair<int, int> NEPacketTunnelFlow::duplicateDescriptors() const {
    std::lock_guard guard(state_->lock);
    if (state_->closed) return {-1, -1};
    const int tun = ::fcntl(state_->fd, F_DUPFD_CLOEXEC, 0);
    if (tun < 0) return {-1, -1};
    const int wake = ::fcntl(state_->wakeFd, F_DUPFD_CLOEXEC, 0);
    if (wake < 0) {
        ::close(tun);
        return {-1, -1};
    }
    return {tun, wake};
}

std::size_t NEPacketTunnelFlow::batchSize() const { return state_->batchSize; }

bool NEPacketTunnelFlow::isClosed() const {
    std::lock_guard guard(state_->lock);
    return state_->closed;
}

bool NEPacketTunnelFlow::writePackets(const std::vector<Packet>& packets, const std::vector<std::int32_t>& protocols) {
    std::uint64_t dropped = 0;
    thread_local std::vector<std::span<const std::uint8_t>> accepted;
    accepted.clear();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& packet = packets[i];
        // A packet without an entry in protocols gets -1, matches no family and is dropped: two
        // packets with one protocol lose the second.
        const std::int32_t family = i < protocols.size() ? protocols[i] : -1;
        const unsigned version = packet.empty() ? 0 : packet[0] >> 4;
        const bool matches = (family == kPacketFamilyIPv4 && version == 4) || (family == kPacketFamilyIPv6 && version == 6);
        if (!matches || packet.size() > kMaxPacketBytes) {
            ++dropped;
            continue;
        }
        accepted.push_back(packet);
    }
    const auto writeParts = [this](const iovec* parts, int count) {
        ssize_t n;
        do {
            n = ::writev(state_->fd, parts, count);
        } while (n < 0 && errno == EINTR);
        return n;
    };
    if (!state_->vnetHeader) {
        for (const auto& packet : accepted) {
            const iovec part{const_cast<std::uint8_t*>(packet.data()), packet.size()};
            // The descriptor does not block, so a write the device cannot take now is counted as a
            // drop and not retried. A short write counts the same.
            if (writeParts(&part, 1) != static_cast<ssize_t>(packet.size())) ++dropped;
        }
    } else {
        // Runs of a flow's segments go in as one write each.
        thread_local packet::TunWriteJoiner joiner;
        joiner.plan(accepted);
        std::uint64_t joined = 0;
        for (std::size_t i = 0; i < joiner.writes(); ++i) {
            const auto parts = joiner.write(i);
            const std::size_t count = joiner.packetsOf(i);
            // A joined write succeeds or fails as a whole: a failed run of 5 adds 5 to dropped, a
            // good one adds 5 to joined. A run of one packet is not counted as joined.
            if (writeParts(parts.data(), static_cast<int>(parts.size())) != static_cast<ssize_t>(joiner.bytesOf(i)))
                dropped += count;
            else if (count > 1)
                joined += count;
        }
        if (joined != 0) state_->joinedPackets += joined;
    }
    if (dropped != 0) state_->droppedWrites += dropped;
    return dropped == 0;
}

std::uint64_t NEPacketTunnelFlow::droppedWrites() const { return state_->droppedWrites.load(); }

std::uint64_t NEPacketTunnelFlow::droppedReads() const { return state_->droppedReads.load(); }

std::uint64_t NEPacketTunnelFlow::joinedPackets() const { return state_->joinedPackets.load(); }

unsigned enableTunOffloads(int tunDescriptor) { return packet::enableOffloads(tunDescriptor); }

}  // namespace orvinta::platform
