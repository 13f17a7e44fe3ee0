/*
 * Carries selected IPv4 TCP and UDP flows over ordinary kernel sockets outside the tunnel, for
 * destinations that a verified country policy admits. CountrySplit::create checks the policy
 * envelope against an anchor key, puts a routing deadline on the lease gate, and gives a
 * CountryClient to the packet bridge as its direct dialer. CountrySplit::match decides from the
 * headers whether a packet may take this path, and the client repeats the same test when a
 * destination is dialled or sent to. Sockets are registered with the client before they are handed
 * out, so rebind and Close can shut them all. A generation number, noted before dialling and
 * compared under the lock at registration, keeps a socket begun before a rebind from outliving it.
 */
#include "backend/CountrySplit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OrvintaCoding/JSON.hpp>

#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>
#include <vector>

#include "backend/Error.hpp"
#include "backend/IPAddress.hpp"
#include "backend/RoutingStart.hpp"
#include "backend/vpnmodel/Checks.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::backend {

namespace proxycore = rushline::proxycore;

// One direct socket. Closing it shuts it down, which wakes every thread
// blocked on it; the descriptor itself goes with the last reference, so it
// is never reused while a read or write may still use it.
struct DirectSocket {
    explicit DirectSocket(int descriptor) : fd(descriptor) {}
    ~DirectSocket() { ::close(fd); }
    DirectSocket(const DirectSocket&) = delete;
    DirectSocket& operator=(const DirectSocket&) = delete;
    void shut() {
        // The exchange lets one caller through, however many threads close the socket at once. The
        // flag is set before the shutdown, so a thread woken by the shutdown already sees closed
        // as true and can tell a local close from other outcomes.
        if (!closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
    }
    const int fd;
    std::atomic<bool> closed{false};
};

namespace {

// Keeps the raw errno as the code value, which recordDialFailure later switches on to pick a
// failure class.
[[noreturn]] void systemFailure(int error) { throw std::system_error(error, std::generic_category()); }

// Addresses and ports are held in host byte order everywhere else here and are turned into network
// order only at this point. Passing 0 for both gives the wildcard address with a port chosen by
// the kernel, which UDP uses for its bind.
sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(address);
    out.sin_port = htons(port);
    return out;
}

// The highest byte is the first octet, so 0x7F000001 begins with 127. Receive uses this form to
// name the sender of a datagram.
std::string addressText(std::uint32_t address, std::uint16_t port) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
           std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255) + ':' + std::to_string(port);
}

proxycore::NetworkAddress socketName(int fd, bool peer) {
    proxycore::NetworkAddress out;
    out.length = sizeof out.storage;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length);
    // A failed lookup, such as asking for the peer of a socket that is no longer connected, gives
    // an empty address instead of an exception.
    if (result != 0) out = {};
    return out;
}

// A socket timeout until the time point; none for TimePoint{}.
void setTimeout(int fd, int option, rushline::quic::TimePoint deadline) {
    // A zeroed timeval tells the kernel to wait without limit. That is right for the empty time
    // point, but a deadline already past must not turn into it, so the remaining time is raised to
    // at least one microsecond. With 1,500,000 microseconds left the fields become 1 second and
    // 500,000 microseconds.
    timeval value{};
    if (deadline != rushline::quic::TimePoint{}) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - rushline::quic::Clock::now());
        if (left.count() < 1) left = std::chrono::microseconds(1);
        value.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
        value.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    }
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// A blocking TCP stream over a registered DirectSocket. Expiry of a deadline shows up as EAGAIN
// from the kernel and leaves as DirectTimeout, while a gate that no longer holds ends the stream
// with ClosedError.
class CountryConn final : public proxycore::StreamConn {
public:
    CountryConn(std::shared_ptr<DirectSocket> socket, std::shared_ptr<CountryClient> client)
        : socket_(std::move(socket)), gate_(client->gate()), client_(std::move(client)) {}
    ~CountryConn() override { Close(); }

    std::size_t Read(std::span<std::uint8_t> buffer) override {
        if (!gate_->valid()) throw proxycore::ClosedError();
        ssize_t n = 0;
        do {
            // The socket was put back into blocking mode after the dial, so EAGAIN here means that
            // the receive timeout ran out, not that the caller should poll.
            n = ::recv(socket_->fd, buffer.data(), buffer.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) throw DirectTimeout();
            systemFailure(errno);
        }
        if (n == 0) throw rushline::quic::EndOfStream();
        // The gate may lapse while recv is blocked. Checking it again drops bytes that came in
        // after that, and they are not counted either.
        if (!gate_->valid()) throw proxycore::ClosedError();
        client_->countRx(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }

    void Write(std::span<const std::uint8_t> bytes) override {
        if (!gate_->valid() || socket_->closed) throw proxycore::ClosedError();
        std::size_t sent = 0;
        // send may take only part of the data, so the loop goes on from the first unsent byte.
        // MSG_NOSIGNAL makes a broken connection return an error instead of raising SIGPIPE, which
        // would by default end the process.
        while (sent < bytes.size()) {
            const ssize_t n = ::send(socket_->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                // errno is saved first because the counting call could overwrite it. The bytes the
                // kernel accepted before the failure are still counted: if 3,000 of 5,000 bytes
                // went out, 3,000 are recorded.
                const int error = errno;
                client_->countTx(sent);
                if (error == EAGAIN || error == EWOULDBLOCK) throw DirectTimeout();
                systemFailure(error);
            }
            sent += static_cast<std::size_t>(n);
        }
        client_->countTx(sent);
    }

    // May be called repeatedly, and the destructor relies on that: erasing a socket that is not
    // registered does nothing, and shut acts only once. The descriptor stays open until the last
    // reference to the DirectSocket is gone.
    void Close() override {
        client_->unregister(socket_);
        socket_->shut();
    }

    proxycore::NetworkAddress LocalAddr() const override { return socketName(socket_->fd, false); }
    proxycore::NetworkAddress RemoteAddr() const override { return socketName(socket_->fd, true); }
    void SetDeadline(rushline::quic::TimePoint deadline) override {
        SetReadDeadline(deadline);
        SetWriteDeadline(deadline);
    }
    void SetReadDeadline(rushline::quic::TimePoint deadline) override { setTimeout(socket_->fd, SO_RCVTIMEO, deadline); }
    void SetWriteDeadline(rushline::quic::TimePoint deadline) override { setTimeout(socket_->fd, SO_SNDTIMEO, deadline); }

private:
    std::shared_ptr<DirectSocket> socket_;
    // Declared before client_ because members are initialised in declaration order: the
    // constructor reads the gate from its client argument before moving that argument away.
    std::shared_ptr<LeaseGate> gate_;
    // Shared ownership keeps the client, with its lock and registry, alive until the destructor
    // has run Close, which still needs both.
    std::shared_ptr<CountryClient> client_;
};

// A UDP socket tied to a single peer. The first Send that passes the policy fixes the address and
// port, and Receive passes on only datagrams from that same pair, so nothing is delivered before
// the first Send.
class CountryUDP final : public proxycore::HyUDPConn {
public:
    CountryUDP(std::shared_ptr<DirectSocket> socket, std::shared_ptr<CountryClient> client)
        : socket_(std::move(socket)), client_(std::move(client)) {}
    ~CountryUDP() override { Close(); }

    void Send(std::span<const std::uint8_t> payload, std::string_view address) override {
        const auto destination = client_->target(address);
        if (socket_->closed) throw proxycore::ClosedError();
        {
            std::lock_guard lock(mutex_);
            // The port is part of the comparison, so the same host on another port is refused as
            // well. The peer is recorded before sendto runs and stays fixed even when that call
            // fails.
            if (peer_ && *peer_ != destination) throw RoutingPolicyUnavailable();
            peer_ = destination;
        }
        const sockaddr_in to = socketAddress(destination.first, destination.second);
        ssize_t n = 0;
        do {
            n = ::sendto(socket_->fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
        } while (n < 0 && errno == EINTR);
        if (n < 0) systemFailure(errno);
        client_->countTx(static_cast<std::size_t>(n));
    }

    proxycore::UDPDatagram Receive() override {
        const auto& gate = client_->gate();
        for (;;) {
            if (!gate->valid()) throw proxycore::ClosedError();
            waitReadable(std::chrono::steady_clock::now() + client_->udpReceiveTimeout());
            // The UDP length field has 16 bits, so a buffer of 65,535 bytes holds any datagram
            // without cutting it short.
            std::vector<std::uint8_t> buffer(65535);
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // A socket that poll reported as readable can still have nothing to give, for instance
            // when the kernel drops a datagram with a bad checksum. MSG_DONTWAIT turns that into
            // EAGAIN and another round instead of a block that the timeout could not end.
            const ssize_t n = ::recvfrom(socket_->fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            // Tested before the result, since a shutdown can make recvfrom return zero or an
            // error. Either way the caller should see the end of the stream, not an empty datagram
            // or a system error.
            if (socket_->closed) throw rushline::quic::EndOfStream();
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                systemFailure(errno);
            }
            if (fromLength < sizeof from || from.sin_family != AF_INET) continue;
            const std::pair<std::uint32_t, std::uint16_t> source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
            {
                std::lock_guard lock(mutex_);
                if (!peer_ || *peer_ != source) continue;
            }
            if (!gate->valid()) throw proxycore::ClosedError();
            client_->countRx(static_cast<std::size_t>(n));
            // Zero is a valid size here: an empty datagram is delivered as an empty payload,
            // whereas zero from recv on the TCP side means the peer has finished.
            buffer.resize(static_cast<std::size_t>(n));
            return {std::move(buffer), addressText(source.first, source.second)};
        }
    }

    void Close() override {
        client_->unregister(socket_);
        socket_->shut();
    }

private:
    // Waits in short slices so that a close is seen soon even where a
    // shutdown does not wake the wait.
    void waitReadable(std::chrono::steady_clock::time_point deadline) const {
        for (;;) {
            if (socket_->closed) throw rushline::quic::EndOfStream();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw DirectTimeout();
            pollfd ready{socket_->fd, POLLIN, 0};
            // With 450 ms left the waits are 200, 200 and about 50 ms, so a close is noticed
            // within roughly 200 ms. The remaining time is cut to whole milliseconds, so less than
            // one counts as expired. Error conditions also make poll return a positive number, and
            // the following recvfrom then reports them.
            const int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200)));
            if (n < 0 && errno != EINTR) systemFailure(errno);
            if (n > 0) return;
        }
    }

    std::shared_ptr<DirectSocket> socket_;
    std::shared_ptr<CountryClient> client_;
    std::mutex mutex_;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> peer_;
};

// Accepts digits only. The limit of five characters keeps the value at 99999 or below, so the
// arithmetic cannot overflow before the range check. "65536" is refused, "00080" gives 80, and "0"
// passes here but is turned down later by allows.
std::optional<std::uint16_t> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which end to clamp to. INT64_MAX plus 1 stays INT64_MAX.
std::int64_t clampedSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

}  // namespace

// --- The direct dialer ----------------------------------------------------------

CountryClient::CountryClient(countryrouting::Policy policy, std::shared_ptr<LeaseGate> gate,
                             std::set<std::uint32_t> pinned, Protect protect, Options options)
    : policy_(std::move(policy)), gate_(std::move(gate)), pinned_(std::move(pinned)), protect_(std::move(protect)),
      options_(options), cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (cancelFd_ < 0) systemFailure(errno);
}

CountryClient::~CountryClient() { ::close(cancelFd_); }

std::uint64_t CountryClient::generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

// The single rule for the direct path, shared by match for packets and target for dials, so both
// agree on a destination as long as the gate holds. Port 53 and the pinned addresses, which create
// fills with the tunnel's DNS servers, stay off this path even when the policy covers them.
bool CountryClient::allows(std::uint32_t address, std::uint16_t port) const {
    return port != 0 && port != 53 && !pinned_.contains(address) && policy_.Contains(address) && gate_->valid();
}

// Turns "address:port" into host-order numbers and applies the policy. The split is at the last
// colon. A host name, an IPv6 address, a bad port and a refused destination all end in the same
// exception, so callers cannot tell them apart.
std::pair<std::uint32_t, std::uint16_t> CountryClient::target(std::string_view text) const {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) throw RoutingPolicyUnavailable();
    const auto address = IPAddress::parse(text.substr(0, colon));
    const auto port = portNumber(text.substr(colon + 1));
    if (!address || address->isV6 || !port) throw RoutingPolicyUnavailable();
    const std::uint32_t number = countryrouting::Number(*address);
    if (!allows(number, *port)) throw RoutingPolicyUnavailable();
    return {number, *port};
}

// Has to run before the socket is connected or bound, so that its traffic is marked and protected
// from the first packet. A refusal by the callback is counted right here, because
// recordDialFailure passes over RoutingPolicyUnavailable and would otherwise leave it out.
void CountryClient::socketControl(int fd) {
    if (options_.socketMark != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &options_.socketMark, sizeof options_.socketMark) != 0) {
        systemFailure(errno);
    }
    if (!protect_ || !gate_->valid()) throw RoutingPolicyUnavailable();
    if (!protect_(fd)) {
        count(DialFailure::protectRejected);
        throw RoutingPolicyUnavailable();
    }
}

// Expects a non-blocking socket. The wait covers both the socket and cancelFd_, so Close can end a
// dial at once instead of leaving it to run to its timeout.
void CountryClient::connect(int fd, std::uint32_t address, std::uint16_t port) {
    const sockaddr_in to = socketAddress(address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return;
    if (errno != EINPROGRESS) systemFailure(errno);
    const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
    for (;;) {
        if (cancelled_) throw DialCancelled();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw DirectTimeout();
        pollfd ready[2] = {{fd, POLLOUT, 0}, {cancelFd_, POLLIN, 0}};
        const int n = ::poll(ready, 2, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            systemFailure(errno);
        }
        // Looked at before the socket itself, so cancellation wins when both become ready
        // together.
        if ((ready[1].revents & POLLIN) != 0) throw DialCancelled();
        // Any event ends the wait, because a refused connection may report an error or hang-up
        // flag. Only SO_ERROR tells success from failure: 0 means connected, and any other value
        // is the errno of the attempt.
        if (ready[0].revents != 0) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) systemFailure(errno);
            if (error != 0) systemFailure(error);
            return;
        }
    }
}

// Sorts a failed dial into one counter. Policy refusals are left out because the places that raise
// them do their own counting where it applies. An error of no known kind is searched for a nested
// cause and counted by that: an unlisted exception wrapping ECONNREFUSED counts as refused. With
// nothing nested, rethrow_if_nested simply returns and the result is "other".
void CountryClient::recordDialFailure(const std::exception& error) {
    if (dynamic_cast<const RoutingPolicyUnavailable*>(&error) != nullptr) return;
    if (dynamic_cast<const DirectTimeout*>(&error) != nullptr) return count(DialFailure::timeout);
    if (dynamic_cast<const DialCancelled*>(&error) != nullptr) return count(DialFailure::generationChanged);
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        switch (system->code().value()) {
        case ETIMEDOUT: return count(DialFailure::timeout);
        case ENETUNREACH:
        case EHOSTUNREACH: return count(DialFailure::unreachable);
        case ECONNREFUSED: return count(DialFailure::refused);
        case ECONNRESET: return count(DialFailure::reset);
        default: break;
        }
    }
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        return recordDialFailure(inner);
    } catch (...) {
    }
    count(DialFailure::other);
}

// The comparison and the insertion share one lock with the increment and swap in rebind. A socket
// therefore either gets in beforehand and is shut with the old set, or arrives afterwards and is
// refused. If a dial noted generation 4 and a rebind made it 5, this returns false and the caller
// drops the socket.
bool CountryClient::registerSocket(const std::shared_ptr<DirectSocket>& socket, std::uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation != generation_ || cancelled_ || !gate_->valid()) return false;
    sockets_.insert(socket);
    return true;
}

void CountryClient::unregister(const std::shared_ptr<DirectSocket>& socket) {
    std::lock_guard lock(mu_);
    sockets_.erase(socket);
}

std::unique_ptr<proxycore::StreamConn> CountryClient::TCP(std::string_view address) {
    std::pair<std::uint32_t, std::uint16_t> destination;
    try {
        destination = target(address);
    } catch (...) {
        count(DialFailure::policyRejected);
        throw;
    }
    // Noted before the socket exists, so a rebind at any moment during the dial is caught at
    // registration. Reading it after connect would let a socket from the old network slip through.
    const std::uint64_t noted = generation();
    std::shared_ptr<DirectSocket> socket;
    try {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) systemFailure(errno);
        // Ownership passes to DirectSocket straight away, so each later throw closes the
        // descriptor.
        socket = std::make_shared<DirectSocket>(fd);
        socketControl(fd);
        const int on = 1;
        // The same value serves as the idle time before the first probe and as the gap between
        // probes. The results of these options are not checked, so the dial goes on if the kernel
        // refuses them.
        const int seconds = static_cast<int>(options_.keepAlive.count());
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
        connect(fd, destination.first, destination.second);
        // Non-blocking mode was needed only for the cancellable connect. CountryConn depends on
        // blocking calls with kernel timeouts, so the flag is cleared before the socket is handed
        // over.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) systemFailure(errno);
    } catch (const std::exception& error) {
        recordDialFailure(error);
        throw;
    }
    // A gate that lapsed during the dial is not counted as a dial failure. When registration
    // itself refuses, the dial is recorded as generationChanged.
    if (gate_->valid()) {
        if (registerSocket(socket, noted)) return std::make_unique<CountryConn>(std::move(socket), shared_from_this());
        count(DialFailure::generationChanged);
    }
    throw RoutingPolicyUnavailable();
}

// No destination is known yet, so only the gate is checked here. The policy is applied to each
// Send through target.
std::unique_ptr<proxycore::HyUDPConn> CountryClient::UDP() {
    if (!gate_->valid()) throw RoutingPolicyUnavailable();
    const std::uint64_t noted = generation();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) systemFailure(errno);
    auto socket = std::make_shared<DirectSocket>(fd);
    socketControl(fd);
    const sockaddr_in any = socketAddress(0, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) systemFailure(errno);
    if (!registerSocket(socket, noted)) throw RoutingPolicyUnavailable();
    return std::make_unique<CountryUDP>(std::move(socket), shared_from_this());
}

// Drops the sockets of the old network while the client goes on accepting new dials. The set is
// swapped out under the lock and shut after releasing it, so woken threads that call unregister
// are not held up by the shutdowns.
void CountryClient::rebind() {
    std::set<std::shared_ptr<DirectSocket>> old;
    {
        std::lock_guard lock(mu_);
        ++generation_;
        old.swap(sockets_);
    }
    for (const auto& socket : old) socket->shut();
}

void CountryClient::Close() {
    // The flag is set before the eventfd is written, so a woken dial finds both. Nothing reads the
    // eventfd, which therefore stays readable and also stops dials that reach their wait later.
    // The rebind that follows shuts the sockets already registered.
    if (!cancelled_.exchange(true)) {
        const std::uint64_t one = 1;
        (void)!::write(cancelFd_, &one, sizeof one);
    }
    rebind();
}

// --- The policy file ------------------------------------------------------------

std::string readCountryFD(int fd) {
    // Works on a duplicate, so the caller's descriptor stays open. The two share one file offset,
    // which is why the content is read with pread: it starts at 0 and leaves that offset where it
    // was.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw RoutingPolicyUnavailable();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{copy};
    struct stat status {};
    // The size is bounded before any memory is taken, and pipes or devices are refused because
    // their size says nothing about their content.
    if (::fstat(copy, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
        status.st_size > static_cast<off_t>(countryrouting::maximumEnvelopeBytes)) {
        throw RoutingPolicyUnavailable();
    }
    std::string data(static_cast<std::size_t>(status.st_size), '\0');
    ssize_t n = 0;
    do {
        n = ::pread(copy, data.data(), data.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A file that shrank after fstat gives fewer bytes than expected, such as 900 of 1,000, and is
    // refused rather than passed on in part.
    if (n < 0 || static_cast<std::size_t>(n) != data.size()) throw RoutingPolicyUnavailable();
    return data;
}

// --- The split ------------------------------------------------------------------

std::unique_ptr<CountrySplit> CountrySplit::create(const std::shared_ptr<LeaseGate>& gate, const Protect& protect,
                                                   const StartConfig& config, const AnchorSource& anchors,
                                                   CountryClient::Options options) {
    // A null result is no error: it means that no country routing was asked for. Every refusal
    // after this point is an exception.
    if (!config.routing) return nullptr;
    if (config.mode != "packet_bridge" || !protect) {
        throw Error("routing_mode_unsupported", "Country forwarding requires the Android protected adapter");
    }
    const CountrySelection& selection = *config.routing;
    const Lease& lease = config.lease;
    // The range is checked before the cast, so a large number cannot be cut down to some unrelated
    // descriptor.
    if (selection.policy_fd < 0 || selection.policy_fd > INT_MAX) throw RoutingPolicyUnavailable();
    const std::string envelope = readCountryFD(static_cast<int>(selection.policy_fd));
    const auto anchor = anchors ? anchors(selection.environment) : std::nullopt;
    if (!anchor) throw RoutingPolicyUnavailable();
    auto verified = countryrouting::Verify(envelope, anchor->publicKey, anchor->keyID, selection.environment,
                                           selection.direct_country_code, lease.server_time, selection.version);
    if (!verified.error.empty()) throw RoutingPolicyUnavailable();

    // Verification shows that the envelope is valid, but not that it is the one the configuration
    // chose. The envelope is therefore decoded again, strictly and within the size limit, and its
    // digest and version must match the selection.
    std::string digest;
    const auto failure = vpnmodel::DecodeStrictBounded(
        envelope,
        [&](const JSONReader& reader) {
            if (const auto sha = reader.member("sha256"); sha && !sha->isNull()) digest = sha->string();
        },
        countryrouting::maximumEnvelopeBytes);
    if (failure || digest != selection.policy_sha256 || verified.policy.version != selection.version) {
        throw RoutingPolicyUnavailable();
    }
    // Milliseconds become nanoseconds, so 40 ms is 40,000,000. The policy must outlast the round
    // trip, otherwise it could have expired by the time the answer arrived.
    const std::int64_t roundTrip = lease.round_trip_ms * 1'000'000;
    const std::int64_t validity = nanosecondsBetween(verified.policy.expiresAt, lease.server_time);
    if (validity <= roundTrip) throw RoutingPolicyUnavailable();

    // The routing deadline: the start time the gate's deadline implies, plus
    // the policy's remaining validity as the server saw it, less the round trip.
    const GateState* state = gate->state();
    if (state == nullptr) throw RoutingPolicyUnavailable();
    // In seconds for ease: a gate deadline of 1000 and a lease of 600 give a start at 400. With
    // 300 of validity and a round trip of 1 the routing deadline is 699. The clamped sums keep
    // extreme values from wrapping round, and the floor of 1 keeps the deadline above zero.
    const std::int64_t startedAt = clampedSum(state->deadline, -leaseDuration(lease).count());
    gate->setRoutingDeadline(std::max<std::int64_t>(1, clampedSum(startedAt, validity - roundTrip)));

    std::set<std::uint32_t> pinned;
    for (const auto& text : config.connection.dns_servers) {
        const auto address = IPAddress::parse(text);
        if (!address || address->isV6) throw RoutingPolicyUnavailable();
        pinned.insert(countryrouting::Number(*address));
    }
    std::unique_ptr<CountrySplit> split(new CountrySplit());
    split->gate_ = gate;
    split->client_ = std::make_shared<CountryClient>(std::move(verified.policy), gate, std::move(pinned), protect, options);
    try {
        split->bridge_ = rushline::packetbridge::Bridge::NewCountryDirect(split->client_, selection.environment,
                                                                          static_cast<unsigned>(config.connection.mtu));
    } catch (...) {
        // The split's destructor closes only the bridge, which does not exist yet on this path, so
        // the client has to be closed by hand.
        split->client_->Close();
        throw;
    }
    for (const auto& text : config.connection.tunnel_addresses) {
        const auto prefix = IPPrefix::parse(text);
        if (!prefix || prefix->address.isV6) {
            // The destructor closes the bridge again while the exception unwinds, so closing it
            // twice has to be harmless.
            split->bridge_->Close();
            throw RoutingPolicyUnavailable();
        }
        split->local_.insert(countryrouting::Number(prefix->address));
    }
    return split;
}

CountrySplit::~CountrySplit() {
    if (bridge_) bridge_->Close();
}

// False means that the packet does not belong on the direct path. The tests run in an order that
// proves each byte present before it is read, and malformed or unusual packets fail instead of
// being guessed at. The stated total length must equal the packet size: bytes 0x00 0x3C demand
// exactly 60.
bool CountrySplit::match(std::span<const std::uint8_t> packet) const {
    const std::size_t length = packet.size();
    if (length < 20 || (packet[0] >> 4) != 4 || (std::size_t{packet[2]} << 8 | packet[3]) != length) return false;
    const unsigned fragment = unsigned{packet[6]} << 8 | packet[7];
    // 0x2000 is the more-fragments flag and 0x1fff masks the fragment offset. Later fragments
    // carry no ports, so no part of a fragmented packet is matched. The don't-fragment bit,
    // 0x4000, does not matter.
    if ((fragment & 0x2000) != 0 || (fragment & 0x1fff) != 0) return false;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24. Eight more
    // bytes cover a full UDP header and the ports of a TCP one.
    const std::size_t header = (packet[0] & 0x0f) * 4u;
    if (header < 20 || length < header + 8) return false;
    // Protocol 6 is TCP and 17 is UDP.
    if (packet[9] != 6 && packet[9] != 17) return false;
    const auto number = [&](std::size_t at) {
        return std::uint32_t{packet[at]} << 24 | std::uint32_t{packet[at + 1]} << 16 | std::uint32_t{packet[at + 2]} << 8 |
               std::uint32_t{packet[at + 3]};
    };
    // Offset 12 is the source address, which must be one of this tunnel's own addresses, and
    // offset 16 below is the destination.
    if (!local_.contains(number(12))) return false;
    // The destination port follows the source port, so with a 20-byte header it is in bytes 22 and
    // 23: 0x01 0xBB is 443.
    const auto port = static_cast<std::uint16_t>(packet[header + 2] << 8 | packet[header + 3]);
    return client_->allows(number(16), port);
}

std::map<std::string, std::string> CountrySplit::routingDiagnostics() const {
    // The numbers are positions in the bridge's counter table, so both sides must change together
    // or a key will report some other figure.
    static constexpr std::pair<std::string_view, std::size_t> counters[] = {
        {"tcp_started", 0},   {"tcp_open_failed", 1}, {"budget_rejected", 6},   {"tcp_budget_rejected", 12},
        {"flows_active", 15}, {"udp_active", 16},     {"tcp_waited", 17},       {"tcp_wait_expired", 18},
        {"tcp_waiting", 19},  {"tcp_pending_dropped", 20},
    };
    static constexpr std::pair<std::string_view, DialFailure> classes[] = {
        {"dial_policy_rejected", DialFailure::policyRejected},
        {"socket_protect_rejected", DialFailure::protectRejected},
        {"dial_timeout", DialFailure::timeout},
        {"dial_unreachable", DialFailure::unreachable},
        {"dial_refused", DialFailure::refused},
        {"dial_reset", DialFailure::reset},
        {"dial_other", DialFailure::other},
        {"dial_generation_changed", DialFailure::generationChanged},
    };
    std::map<std::string, std::string> out;
    // Counters are read one after another while traffic may be running, so the map is not a
    // snapshot of a single moment.
    for (const auto& [key, index] : counters) out.emplace(key, std::to_string(bridge_->Counter(index)));
    for (const auto& [key, kind] : classes) out.emplace(key, std::to_string(client_->failures(kind)));
    return out;
}

}  // namespace orvinta::backend
