#include "wireguard/Device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

namespace orvinta::backend::wireguard {
namespace {

Failure closedFailure() { return {kClosed, "bind is closed"}; }

Failure systemFailure(const char* what) { return {"socket_failed", std::string(what) + ": " + std::strerror(errno)}; }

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
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
}

}  // namespace

struct StdNetBind::State {
    std::mutex mutex;
    std::condition_variable idle;
    int fd4 = -1;
    int fd6 = -1;
    bool open = false;
    unsigned receiving = 0;
    std::uint32_t mark = 0;

    IOResult receive(int fd, std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                     std::span<Endpoint> endpoints) {
        {
            std::lock_guard lock(mutex);
            if (!open) return {0, closedFailure()};
            ++receiving;
        }
        IOResult result;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (!open) {
                    result.failure = closedFailure();
                    break;
                }
            }
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) {
                result.failure = systemFailure("poll");
                break;
            }
            if (ready <= 0) continue;
            if (buffers.empty() || sizes.empty() || endpoints.empty()) {
                result.failure = Failure{"short_buffer", "no receive buffer"};
                break;
            }
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const auto n = ::recvfrom(fd, buffers[0].data(), buffers[0].size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                result.failure = systemFailure("recvfrom");
                break;
            }
            auto endpoint = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from), length);
            if (!endpoint) continue;
            sizes[0] = static_cast<std::size_t>(n);
            endpoints[0] = *endpoint;
            result.count = 1;
            break;
        }
        std::lock_guard lock(mutex);
        --receiving;
        idle.notify_all();
        return result;
    }
};

StdNetBind::StdNetBind() : state_(std::make_shared<State>()) {}

StdNetBind::~StdNetBind() { close(); }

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
        fd6 = openSocket(AF_INET6, bound, bound6);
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
        result.receivers.push_back([state, fd](std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                                               std::span<Endpoint> endpoints) { return state->receive(fd, buffers, sizes, endpoints); });
    }
    result.port = bound;
    return result;
}

std::optional<Failure> StdNetBind::close() {
    std::unique_lock lock(state_->mutex);
    if (!state_->open) return std::nullopt;
    state_->open = false;
    // Receivers notice within one poll interval; the sockets close after.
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
    for (const auto& d : datagrams)
        if (::sendto(fd, d.data(), d.size(), 0, to.sockaddrPointer(), to.sockaddrLength()) < 0) return systemFailure("sendto");
    return std::nullopt;
}

std::optional<Endpoint> StdNetBind::parseEndpoint(std::string_view text) const { return Endpoint::parse(text); }

std::optional<Failure> StdNetBind::setMark(std::uint32_t mark) {
    std::lock_guard lock(state_->mutex);
    state_->mark = mark;
    for (int fd : {state_->fd4, state_->fd6})
        if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return systemFailure("SO_MARK");
    return std::nullopt;
}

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
    engine_ = std::make_unique<Engine>(
        std::move(options),
        [this](const Endpoint& to, ByteView datagram) {
            const ByteView one[] = {datagram};
            (void)bind_->send(one, to);
        },
        [this](ByteView packet) {
            const std::span<const std::uint8_t> one[] = {packet};
            (void)tun_->write(one, 0);
        });
}

Device::~Device() { close(); }

ConfigResult Device::ipcSet(std::string_view text) {
    auto result = engine_->set(text);
    std::lock_guard lock(control_);
    if (result.ok && up_ && engine_->fwmark() != appliedMark_) {
        appliedMark_ = engine_->fwmark();
        if (auto failure = bind_->setMark(appliedMark_)) return {false, "fwmark: " + failure->message};
    }
    return result;
}

std::string Device::ipcGet() const { return engine_->get(); }

std::optional<Failure> Device::openBind() {
    appliedMark_ = engine_->fwmark();
    if (appliedMark_) (void)bind_->setMark(appliedMark_);
    OpenResult opened = bind_->open(engine_->listenPort());
    if (opened.failure) return opened.failure;
    // The read-back shows the port actually bound; a rebind asks for it again.
    if (opened.port != engine_->listenPort()) (void)engine_->set("listen_port=" + std::to_string(opened.port) + "\n");
    if (appliedMark_) (void)bind_->setMark(appliedMark_);
    for (auto& receive : opened.receivers) {
        receivers_.emplace_back([this, receive = std::move(receive)] {
            std::vector<std::uint8_t> buffer(65536);
            const std::span<std::uint8_t> buffers[] = {buffer};
            std::size_t sizes[1] = {0};
            Endpoint endpoints[1];
            for (;;) {
                const IOResult r = receive(buffers, sizes, endpoints);
                if (r.failure && r.failure->code == kClosed) return;
                if (r.failure) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                for (std::size_t i = 0; i < r.count; ++i) engine_->receive(ByteView(buffer.data(), sizes[i]), endpoints[i]);
            }
        });
    }
    return std::nullopt;
}

void Device::closeBind() {
    (void)bind_->close();
    for (auto& t : receivers_) t.join();
    receivers_.clear();
}

std::optional<Failure> Device::up() {
    std::lock_guard lock(control_);
    if (closed_) return Failure{kClosed, "device is closed"};
    if (up_) return std::nullopt;
    (void)tun_->takeEvent();
    if (auto failure = openBind()) {
        closeBind();
        return failure;
    }
    up_ = true;
    tunReader_ = std::thread([this] {
        const std::size_t mtu = tun_->mtu() > 0 ? static_cast<std::size_t>(tun_->mtu()) : 1420;
        std::vector<std::uint8_t> buffer(mtu + 64);
        const std::span<std::uint8_t> buffers[] = {buffer};
        std::size_t sizes[1] = {0};
        while (!stopping_) {
            const IOResult r = tun_->read(buffers, sizes, 0);
            if (r.failure && r.failure->code == kClosed) return;
            for (std::size_t i = 0; i < r.count; ++i) engine_->send(ByteView(buffer.data(), sizes[i]));
        }
    });
    timer_ = std::thread([this] {
        while (!stopping_) {
            engine_->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    return std::nullopt;
}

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
    closed_ = true;
    stopping_ = true;
    tun_->close();
    closeBind();
    if (tunReader_.joinable()) tunReader_.join();
    if (timer_.joinable()) timer_.join();
    up_ = false;
}

}  // namespace orvinta::backend::wireguard
