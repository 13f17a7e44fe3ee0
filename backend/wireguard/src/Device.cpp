/*
 * Connects the engine to UDP sockets and to the packet device. Each socket gets a receiver thread
 * that passes datagrams to the engine, whose packets are written to the device; another thread
 * reads the device and has the engine send through the bind, and a third ticks the engine.
 * StdNetBind keeps its sockets in a shared state under a mutex, and closing waits until no receive
 * call is running before the descriptors go. Device guards start, rebinding and shutdown with
 * control_, and joins threads while holding it, so those threads must not call anything that takes
 * it. A closed Device cannot be started again.
 */
#include "wireguard/Device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

namespace orvinta::backend::wireguard {
namespace {

// The code, not the message, is what the receiver threads test to know that they should end.
Failure closedFailure() { return {kClosed, "bind is closed"}; }

// Reads errno, so it must be called before anything else can overwrite it.
Failure systemFailure(const char* what) { return {"socket_failed", std::string(what) + ": " + std::strerror(errno)}; }

// Binds to the wildcard address, as the zeroed structure leaves the address part empty. On failure
// it returns -1 with errno intact, which StdNetBind::open uses to recognise a taken port.
int openSocket(int family, std::uint16_t port, std::uint16_t& boundPort) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        length = sizeof *a;
    } else {
        // Without this the IPv6 socket could also claim IPv4 traffic, and binding it to the port
        // the IPv4 socket holds would collide.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        // close may change errno, and the caller needs the reason bind failed.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    // Asks the kernel for the port, since a requested 0 has now become a real number.
    length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
}

// Socket buffers large enough for the bursts of a batch at full rate.
constexpr int kSocketBuffer = 4 << 20;
// Datagrams taken per recvmmsg, and the room for one (a GRO buffer holds up
// to 64 KiB of segments). Under load every message comes full, and the pages
// stay resident: four hold about three batches of the receiver's.
constexpr std::size_t kReceiveMessages = 4;
constexpr std::size_t kReceiveRoom = 65536;
// Segments per UDP GSO send, as the kernel allows.
constexpr std::size_t kMaxSegments = 64;
// Often the tighter limit: of 1400-byte datagrams 46 fit (64400 bytes) while 47 would need 65800,
// well before 64 segments are reached.
constexpr std::size_t kMaxGsoBytes = 65000;

void setBuffers(int fd) {
    // The FORCE options may exceed the system-wide limit but need privileges; the plain ones work
    // for anyone and are capped. If both fail, the socket keeps its default buffers.
    for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
            ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
}

// What one receiving socket has taken in and not yet handed out: recvmmsg
// fills whole messages, GRO may have joined several datagrams of one sender
// into one message; they leave one by one into the caller's buffers.
struct ReceiveState {
    // One datagram inside storage; message is the index of its sender in endpoints.
    struct Segment {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t message;
    };
    // Left uninitialised: pages are touched only as datagrams arrive.
    std::unique_ptr<std::uint8_t[]> storage{new std::uint8_t[kReceiveMessages * kReceiveRoom]};
    std::array<sockaddr_storage, kReceiveMessages> from{};
    std::array<Endpoint, kReceiveMessages> endpoints{};
    // Room for one int per message, the segment size reported by GRO.
    std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kReceiveMessages> control{};
    std::vector<Segment> pending;
    // The first pending segment not yet handed out. fill resets it together with pending, so drain
    // must have emptied the list before fill runs again.
    std::size_t next = 0;

    // Waits for the socket (at most its receive timeout), then takes in what
    // it has; false when nothing came.
    bool fill(int fd, bool& failed) {
        // Built anew for each call, because the kernel overwrites the name and control lengths and
        // the flags.
        std::array<mmsghdr, kReceiveMessages> messages{};
        std::array<iovec, kReceiveMessages> vectors{};
        for (std::size_t i = 0; i < kReceiveMessages; ++i) {
            vectors[i] = {storage.get() + i * kReceiveRoom, kReceiveRoom};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
            messages[i].msg_hdr.msg_control = control[i].data();
            messages[i].msg_hdr.msg_controllen = control[i].size();
        }
        // Blocks for the first message only, then takes whatever else is already there.
        const int n = ::recvmmsg(fd, messages.data(), kReceiveMessages, MSG_WAITFORONE, nullptr);
        if (n < 0) {
            // A timeout or a signal merely means that nothing came, so the caller can look for a
            // close and wait again.
            failed = errno != EAGAIN && errno != EINTR;
            return false;
        }
        pending.clear();
        next = 0;
        for (int i = 0; i < n; ++i) {
            const auto& header = messages[static_cast<std::size_t>(i)].msg_hdr;
            // A message that did not fit is dropped whole, as its tail is lost.
            if (header.msg_flags & MSG_TRUNC) continue;
            auto endpoint = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&from[static_cast<std::size_t>(i)]),
                                                   header.msg_namelen);
            if (!endpoint) continue;
            endpoints[static_cast<std::size_t>(i)] = *endpoint;
            const std::uint32_t total = messages[static_cast<std::size_t>(i)].msg_len;
            // Without a GRO note the whole message counts as one datagram.
            std::uint32_t segment = total;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    // A size of zero is ignored, because the loop below would never advance with
                    // it.
                    if (size > 0) segment = static_cast<std::uint32_t>(size);
                }
            }
            const std::uint32_t base = static_cast<std::uint32_t>(static_cast<std::size_t>(i) * kReceiveRoom);
            // Cuts a joined message back into datagrams, the last possibly shorter: 3000 bytes
            // with segment 1400 give 1400, 1400 and 200. A message of length zero adds nothing.
            for (std::uint32_t at = 0; at < total; at += segment)
                pending.push_back({base + at, std::min(segment, total - at), static_cast<std::uint32_t>(i)});
        }
        return true;
    }

    // Hands out what is pending, as views of the storage (which the next
    // fill overwrites).
    std::size_t drain(std::span<ByteView> datagrams, std::span<Endpoint> out) {
        // What exceeds the smaller of the two spans stays pending for the next call.
        const std::size_t room = std::min(datagrams.size(), out.size());
        std::size_t count = 0;
        while (count < room && next < pending.size()) {
            const Segment& s = pending[next++];
            datagrams[count] = ByteView(storage.get() + s.offset, s.length);
            out[count] = endpoints[s.message];
            ++count;
        }
        return count;
    }
};

}  // namespace

// The receiver closures share ownership of this, so it outlives the bind if they do. The mutex
// guards the descriptors, open, receiving and mark; gso is atomic because sendBatch reads and
// clears it without the lock.
struct StdNetBind::State {
    std::mutex mutex;
    std::condition_variable idle;
    int fd4 = -1;
    int fd6 = -1;
    bool open = false;
    unsigned receiving = 0;
    std::uint32_t mark = 0;
    std::atomic<bool> gso{true};

    IOResult receive(int fd, ReceiveState& state, std::span<ByteView> datagrams, std::span<Endpoint> endpoints) {
        if (datagrams.empty() || endpoints.empty()) return {0, Failure{"short_buffer", "no receive buffer"}};
        {
            // Testing open and counting up happen under one lock, so a close either turns this
            // call away or waits for it to finish.
            std::lock_guard lock(mutex);
            if (!open) return {0, closedFailure()};
            ++receiving;
        }
        IOResult result;
        for (;;) {
            // Datagrams left from an earlier fill go out first, without a system call and even if
            // a close has begun.
            if (const std::size_t n = state.drain(datagrams, endpoints); n > 0) {
                result.count = n;
                break;
            }
            {
                std::lock_guard lock(mutex);
                if (!open) {
                    result.failure = closedFailure();
                    break;
                }
            }
            // The receive timeout wakes the wait now and then to notice a close.
            bool failed = false;
            if (state.fill(fd, failed)) continue;
            if (failed) {
                result.failure = systemFailure("recvmmsg");
                break;
            }
        }
        std::lock_guard lock(mutex);
        // close waits for this count to reach zero, so every way out of the loop has to pass here.
        --receiving;
        idle.notify_all();
        return result;
    }

    // Sends a batch to one address: runs of datagrams of one size (the last
    // of a run may be shorter) leave as one UDP GSO send where the kernel
    // takes it, and all of them in one sendmmsg.
    std::optional<Failure> sendBatch(int fd, std::span<const ByteView> datagrams, const Endpoint& to) {
        // Kept per thread so that their capacity is reused and a steady stream of batches does not
        // allocate each time.
        thread_local std::vector<iovec> vectors;
        thread_local std::vector<mmsghdr> messages;
        thread_local std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> controls;
        // Sized for the worst case up front: the message headers hold pointers into vectors and
        // controls, so neither may grow while the headers are being built.
        vectors.resize(datagrams.size());
        messages.clear();
        controls.resize(datagrams.size());
        const bool segmenting = gso.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < datagrams.size();) {
            const std::size_t size = datagrams[i].size();
            std::size_t j = i;
            std::size_t bytes = 0;
            if (segmenting && size > 0) {
                // Sizes 1400, 1400, 600, 1400 become two messages: the first three together,
                // closed by the short one, then the last alone. Only the final segment may be
                // shorter, because the kernel cuts the joined bytes at a fixed size.
                while (j < datagrams.size() && j - i < kMaxSegments && bytes + datagrams[j].size() <= kMaxGsoBytes &&
                       datagrams[j].size() == size) {
                    bytes += datagrams[j].size();
                    ++j;
                }
                // A shorter datagram may close the run.
                if (j < datagrams.size() && j - i < kMaxSegments && datagrams[j].size() < size && datagrams[j].size() > 0 &&
                    bytes + datagrams[j].size() <= kMaxGsoBytes)
                    ++j;
            } else {
                j = i + 1;
            }
            for (std::size_t k = i; k < j; ++k)
                vectors[k] = {const_cast<std::uint8_t*>(datagrams[k].data()), datagrams[k].size()};
            mmsghdr m{};
            m.msg_hdr.msg_name = const_cast<sockaddr*>(to.sockaddrPointer());
            m.msg_hdr.msg_namelen = to.sockaddrLength();
            m.msg_hdr.msg_iov = &vectors[i];
            m.msg_hdr.msg_iovlen = j - i;
            // A lone datagram carries no segment note and goes out as an ordinary message.
            if (j - i > 1) {
                auto& control = controls[messages.size()];
                control.fill(0);
                m.msg_hdr.msg_control = control.data();
                m.msg_hdr.msg_controllen = control.size();
                cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(size);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            messages.push_back(m);
            i = j;
        }
        // sendmmsg may accept only some of the messages, so the loop resumes after those already
        // taken.
        for (std::size_t done = 0; done < messages.size();) {
            const int n = ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(messages.size() - done), 0);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A path that cannot segment (EIO) or a kernel without UDP GSO:
            // send the rest one datagram per message from now on.
            if (segmenting && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
                // Applies to both sockets and is not switched back on. The nested call reads the
                // new value, so it cannot come through here again.
                gso = false;
                std::size_t first = 0;
                // Counts datagrams, not messages: if the messages hold 3, 1 and 2 and two of them
                // went out, sending resumes at index 4, and nothing is sent twice.
                for (std::size_t k = 0; k < done; ++k) first += messages[k].msg_hdr.msg_iovlen;
                return sendBatch(fd, datagrams.subspan(first), to);
            }
            return systemFailure("sendmmsg");
        }
        return std::nullopt;
    }
};

StdNetBind::StdNetBind() : state_(std::make_shared<State>()) {}

StdNetBind::~StdNetBind() { close(); }

// Replaces any sockets already open. IPv4 is required, while a missing IPv6 socket is tolerated
// and leaves fd6 at -1.
OpenResult StdNetBind::open(std::uint16_t port) {
    close();
    OpenResult result;
    int fd4 = -1, fd6 = -1;
    std::uint16_t bound = 0;
    // With port 0 both families get the same ephemeral port; retry when the
    // IPv6 side finds it taken.
    for (int attempt = 0; attempt < 10; ++attempt) {
        fd4 = openSocket(AF_INET, port, bound);
        if (fd4 < 0) {
            result.failure = systemFailure("bind IPv4");
            return result;
        }
        std::uint16_t bound6 = 0;
        // Asks for the port the IPv4 socket actually got, not the one requested, so that both
        // families share a number.
        fd6 = openSocket(AF_INET6, bound, bound6);
        // Another attempt helps only when the port was left to the kernel; with a fixed port a
        // clash on IPv6 ends the loop with IPv4 alone.
        if (fd6 >= 0 || errno != EADDRINUSE || port != 0) break;
        ::close(fd4);
        fd4 = -1;
    }
    if (fd4 < 0) {
        result.failure = systemFailure("bind");
        return result;
    }
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        state->fd4 = fd4;
        state->fd6 = fd6;
        state->open = true;
        for (int fd : {fd4, fd6})
            if (fd >= 0 && state->mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &state->mark, sizeof state->mark);
    }
    for (int fd : {fd4, fd6}) {
        if (fd < 0) continue;
        setBuffers(fd);
        // Wakes a blocked receive after 100 ms, which bounds how long an idle receiver can hold up
        // a close.
        const timeval wake{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
        // Datagrams of one sender may come joined (GRO); split on receive.
        const int on = 1;
        ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
        // Each socket has its own store, owned by its closure. One receiver must therefore not be
        // called from two threads at once, and the views it returns last only until its next call.
        auto receiveState = std::make_shared<ReceiveState>();
        result.receivers.push_back([state, fd, receiveState](std::span<ByteView> datagrams, std::span<Endpoint> endpoints) {
            return state->receive(fd, *receiveState, datagrams, endpoints);
        });
    }
    result.port = bound;
    return result;
}

// Does nothing when already closed, so open and the destructor can call it freely.
std::optional<Failure> StdNetBind::close() {
    std::unique_lock lock(state_->mutex);
    if (!state_->open) return std::nullopt;
    // Cleared before the wait, which releases the mutex: no new receive can enter while the
    // running ones finish. Closing a descriptor earlier could leave a receiver reading from a
    // reused number.
    state_->open = false;
    // Receivers notice within one receive timeout; the sockets close after.
    state_->idle.wait(lock, [&] { return state_->receiving == 0; });
    for (int* fd : {&state_->fd4, &state_->fd6}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    return std::nullopt;
}

std::optional<Failure> StdNetBind::send(std::span<const ByteView> datagrams, const Endpoint& to) {
    int fd = -1;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->open) return closedFailure();
        fd = to.isV6() ? state_->fd6 : state_->fd4;
    }
    if (fd < 0) return Failure{"address_family", "no socket for the endpoint's address family"};
    // A single datagram skips the message vectors; an empty batch goes on to sendBatch, which
    // sends nothing and reports success.
    if (datagrams.size() == 1) {
        if (::sendto(fd, datagrams[0].data(), datagrams[0].size(), 0, to.sockaddrPointer(), to.sockaddrLength()) < 0)
            return systemFailure("sendto");
        return std::nullopt;
    }
    return state_->sendBatch(fd, datagrams, to);
}

std::optional<Endpoint> StdNetBind::parseEndpoint(std::string_view text) const { return Endpoint::parse(text); }

std::optional<Failure> StdNetBind::setMark(std::uint32_t mark) {
    std::lock_guard lock(state_->mutex);
    // Remembered even when no socket is open, so that open can apply it to the sockets it creates.
    state_->mark = mark;
    for (int fd : {state_->fd4, state_->fd6})
        if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return systemFailure("SO_MARK");
    return std::nullopt;
}

// The descriptor still belongs to the bind: the caller must not close it, and it is good only
// until the bind closes.
std::optional<int> StdNetBind::ipv4Socket() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->open || state_->fd4 < 0) return std::nullopt;
    return state_->fd4;
}

std::optional<int> StdNetBind::ipv6Socket() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->open || state_->fd6 < 0) return std::nullopt;
    return state_->fd6;
}

Device::Device(EngineOptions options, std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind)
    : tun_(std::move(tun)), bind_(std::move(bind)) {
    // Both callbacks capture this, so the Device must stay at one address while the engine exists.
    // They discard the results, so a failed send or write is treated like a lost packet.
    engine_ = std::make_unique<Engine>(
        std::move(options),
        Engine::SendDatagrams([this](const Endpoint& to, std::span<const ByteView> datagrams) {
            (void)bind_->send(datagrams, to);
        }),
        Engine::DeliverPackets([this](std::span<const ByteView> packets) { (void)tun_->write(packets, 0); }));
}

Device::~Device() { close(); }

ConfigResult Device::ipcSet(std::string_view text) {
    auto result = engine_->set(text);
    std::lock_guard lock(control_);
    // While the device is down the mark stays in the engine, and openBind reads it from there. If
    // the bind refuses the mark, the call reports failure although the engine has already taken
    // the other settings.
    if (result.ok && up_ && engine_->fwmark() != appliedMark_) {
        appliedMark_ = engine_->fwmark();
        if (auto failure = bind_->setMark(appliedMark_)) return {false, "fwmark: " + failure->message};
    }
    return result;
}

std::string Device::ipcGet() const { return engine_->get(); }

// Needs control_ held and the previous receivers joined. After a failure the caller runs closeBind
// to return to a clean start.
std::optional<Failure> Device::openBind() {
    appliedMark_ = engine_->fwmark();
    if (appliedMark_) (void)bind_->setMark(appliedMark_);
    OpenResult opened = bind_->open(engine_->listenPort());
    if (opened.failure) return opened.failure;
    // The read-back shows the port actually bound; a rebind asks for it again.
    if (opened.port != engine_->listenPort()) (void)engine_->set("listen_port=" + std::to_string(opened.port) + "\n");
    // StdNetBind::open has applied the stored mark already; this also covers a bind that can only
    // mark sockets that exist.
    if (appliedMark_) (void)bind_->setMark(appliedMark_);
    for (auto& receive : opened.receivers) {
        receivers_.emplace_back([this, receive = std::move(receive)] {
            // A batch of datagrams per call, decrypted straight from the
            // bind's storage under one hold of the engine and handed to the
            // packet device together.
            constexpr std::size_t batch = 64;
            std::vector<Endpoint> endpoints(batch);
            std::vector<ByteView> datagrams(batch);
            for (;;) {
                const IOResult r = receive(datagrams, endpoints);
                // A closed bind is the only way out of this loop. Other failures may pass, and the
                // pause keeps a lasting one from spinning the thread.
                if (r.failure && r.failure->code == kClosed) return;
                if (r.failure) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                // The views point into the bind's storage, so the engine must be done with them
                // when this returns; the next receive overwrites them.
                engine_->receiveDatagrams(std::span(datagrams).first(r.count), std::span(endpoints).first(r.count));
            }
        });
    }
    return std::nullopt;
}

// The order matters: the packet device first stops making writers wait, then the bind closes so
// that receive reports kClosed, and only then are the threads joined. A receiver stuck in a device
// write would otherwise never reach its next receive and the join would hang. It must not run on a
// receiver thread, which would join itself.
void Device::closeBind() {
    // A receiver may be waiting in the packet device for room.
    tun_->waitForRoom(false);
    (void)bind_->close();
    for (auto& t : receivers_) t.join();
    receivers_.clear();
    tun_->waitForRoom(true);
}

std::optional<Failure> Device::up() {
    std::lock_guard lock(control_);
    if (closed_) return Failure{kClosed, "device is closed"};
    // A second call succeeds without starting further threads.
    if (up_) return std::nullopt;
    (void)tun_->takeEvent();
    if (auto failure = openBind()) {
        closeBind();
        return failure;
    }
    up_ = true;
    tunReader_ = std::thread([this] {
        // Read once when the thread starts, so the buffers do not follow a later MTU change. 1420
        // stands in when the device reports none, which makes each buffer 1420 + 64 = 1484 bytes.
        const std::size_t mtu = tun_->mtu() > 0 ? static_cast<std::size_t>(tun_->mtu()) : 1420;
        const std::size_t batch = std::max<std::size_t>(1, tun_->batchSize());
        std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(mtu + 64));
        // These spans point into storage, which must not be resized from here on.
        std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
        std::vector<std::size_t> sizes(batch);
        std::vector<ByteView> views(batch);
        while (!stopping_) {
            const IOResult r = tun_->read(buffers, sizes, 0);
            // Only a closed device ends the thread here; after another failure the packets counted
            // in r.count are still sent and the loop reads again.
            if (r.failure && r.failure->code == kClosed) return;
            for (std::size_t i = 0; i < r.count; ++i) views[i] = ByteView(storage[i].data(), sizes[i]);
            // Encrypted together: the datagrams leave in one batched send.
            engine_->sendPackets(std::span(views).first(r.count));
        }
    });
    timer_ = std::thread([this] {
        // stopping_ is looked at once per round, so shutdown waits for at most one tick and one 20
        // ms sleep.
        while (!stopping_) {
            engine_->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    return std::nullopt;
}

// Swaps the sockets and receiver threads while the device reader and the timer keep running; what
// the engine sends in between fails and is dropped. If reopening fails up_ stays true, so a later
// call can try again.
std::optional<Failure> Device::bindUpdate() {
    std::lock_guard lock(control_);
    if (closed_) return Failure{kClosed, "device is closed"};
    closeBind();
    if (!up_) return std::nullopt;
    if (auto failure = openBind()) {
        closeBind();
        return failure;
    }
    return std::nullopt;
}

void Device::close() {
    std::lock_guard lock(control_);
    if (closed_) return;
    // Set before any teardown and never cleared, so repeated calls, including the one from the
    // destructor, return at once.
    closed_ = true;
    stopping_ = true;
    // Closed before the joins because the reader may be blocked in a read, where it cannot see
    // stopping_.
    tun_->close();
    closeBind();
    // Neither thread exists if the device was never brought up, hence the joinable tests.
    if (tunReader_.joinable()) tunReader_.join();
    if (timer_.joinable()) timer_.join();
    up_ = false;
}

}  // namespace orvinta::backend::wireguard
