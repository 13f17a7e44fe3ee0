/*
 * Gives out TCP connections and UDP sessions that share one I/O thread per factory, with
 * Boost.Asio for waiting and plain Linux calls for routes and datagram batches. A socket is made,
 * tracked by the factory's shared state and started; resolving, connecting, queued transfers and
 * state changes then run as handlers on that thread, so the fields marked for it need no lock. Two
 * paths leave the thread: a caller may send datagrams directly while it holds sendLock_, and a
 * session may be read on another executor through a duplicate descriptor. When the path monitor
 * reports a change, the live sockets compare the interface and source address they use with what
 * the kernel would choose now. Shutdown depends on order: monitor, sockets, then the work guard
 * that keeps the loop running.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/JoiningThread.hpp"
#include "platform/PathMonitor.hpp"
#include "platform/netext/NWSocketFactory.hpp"
#include "platform/netext/NWTCPConnection.hpp"
#include "platform/netext/NWUDPSession.hpp"

namespace orvinta::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

PlatformError posixError(int code) {
    return PlatformError(NSPOSIXErrorDomain, code, std::strerror(code));
}

// An end of stream has an Asio category of its own, so without its line it would fall through to
// EIO. Errors of other categories have no errno value to pass on; they become EIO and keep just
// their text.
PlatformError posixError(const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) return posixError(ECANCELED);
    if (error == asio::error::eof) return posixError(ECONNRESET);
    if (error.category() == boost::system::system_category()) return posixError(error.value());
    return PlatformError(NSPOSIXErrorDomain, EIO, error.message());
}

// Where the kernel would send a packet to an address: the interface (0 when
// there is no such route, or it has no device) and the source address it
// would pick.
struct PathRoute {
    unsigned interface = 0;
    std::optional<asio::ip::address> source;
};

// A socket that left through `interface` from `source` has a better path when
// the route now leaves through another interface, or would pick another
// source address (the socket's own may be gone). A new gateway alone does
// not count: the socket's packets follow it.
bool betterThan(const PathRoute& now, unsigned interface, const std::optional<asio::ip::address>& source) {
    if (now.interface == 0) return false;
    return now.interface != interface || (now.source && source && *now.source != *source);
}

// The route for a socket with this mark.
PathRoute routeTo(const asio::ip::address& to, std::uint32_t mark) {
    // Asks the kernel through a netlink socket opened for this one question, and blocks the
    // calling thread for the answer. Each failure ends in a result with interface 0, which
    // betterThan takes as nothing better.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return {};
    struct {
        nlmsghdr header;
        rtmsg route;
        // Room for both attributes at their largest: 4 + 16 bytes for an IPv6 destination and 4 +
        // 4 for the mark make 28 of the 64.
        char attributes[64];
    } request{};
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    // The length covers the two headers at first and grows with each attribute added: 16 + 12 =
    // 28, then 36 with an IPv4 destination (4 + 4) and 44 with a mark too.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    const auto add = [&](unsigned short type, const void* data, std::size_t size) {
        // The attribute starts at the aligned end of what the message holds so far, so nlmsg_len
        // serves as the write position as well.
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    };
    if (to.is_v4()) {
        const auto bytes = to.to_v4().to_bytes();
        request.route.rtm_family = AF_INET;
        // A full-length prefix asks about this one host rather than a network; 128 does the same
        // for IPv6.
        request.route.rtm_dst_len = 32;
        add(RTA_DST, bytes.data(), bytes.size());
    } else {
        const auto bytes = to.to_v6().to_bytes();
        request.route.rtm_family = AF_INET6;
        request.route.rtm_dst_len = 128;
        add(RTA_DST, bytes.data(), bytes.size());
    }
    // Policy rules may send marked packets through another table, so the question must carry the
    // mark the socket has.
    if (mark != 0) add(RTA_MARK, &mark, sizeof mark);
    PathRoute found;
    if (::send(fd, &request, request.header.nlmsg_len, 0) == static_cast<ssize_t>(request.header.nlmsg_len)) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        auto* header = reinterpret_cast<nlmsghdr*>(answer);
        // Unsigned, as the header's length it is compared with.
        unsigned left = n > 0 ? static_cast<unsigned>(n) : 0u;
        // The answer may be an error message instead of a route; it is skipped here, and the
        // result stays empty.
        for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type != RTM_NEWROUTE) continue;
            auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
            // Unreachable, blackhole and prohibit routes are answers too, but no packet leaves
            // through them, so they count as no route.
            if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) continue;
            int attributesLeft = static_cast<int>(RTM_PAYLOAD(header));
            for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLeft);
                 attribute = RTA_NEXT(attribute, attributesLeft)) {
                // The payload size is checked before the copy, and memcpy is used because the data
                // is raw bytes in the answer.
                if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof found.interface) {
                    std::memcpy(&found.interface, RTA_DATA(attribute), sizeof found.interface);
                } else if (attribute->rta_type == RTA_PREFSRC && RTA_PAYLOAD(attribute) == 4) {
                    // The preferred source has no family of its own in the attribute; its size
                    // tells IPv4 (4 bytes) from IPv6 (16).
                    asio::ip::address_v4::bytes_type bytes;
                    std::memcpy(bytes.data(), RTA_DATA(attribute), bytes.size());
                    found.source = asio::ip::address_v4(bytes);
                } else if (attribute->rta_type == RTA_PREFSRC && RTA_PAYLOAD(attribute) == 16) {
                    asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), RTA_DATA(attribute), bytes.size());
                    found.source = asio::ip::address_v6(bytes);
                }
            }
        }
    }
    ::close(fd);
    return found;
}

NWHostEndpoint hostEndpoint(const asio::ip::address& address, unsigned short port) {
    return {address.to_string(), std::to_string(port)};
}

// Socket buffers for bursts at full rate: a batch of the tunnel's packets
// goes out at once, and a server's answers arrive as fast while the I/O
// thread may not run. The forced size (root) passes the system's maximum.
constexpr int kDatagramBuffer = 4 << 20;

// Tries the forced option first and the plain one, which the system's maximum limits, when that is
// refused. The result of the plain one is ignored: the socket also works with smaller buffers,
// just with less room for bursts.
void setDatagramBuffers(int fd) {
    for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (::setsockopt(fd, SOL_SOCKET, forced, &kDatagramBuffer, sizeof kDatagramBuffer) != 0)
            (void)::setsockopt(fd, SOL_SOCKET, plain, &kDatagramBuffer, sizeof kDatagramBuffer);
    }
}

// Datagrams of one size in a row (the last perhaps shorter) go out as one
// message with UDP segmentation: the stack, and the receiving side's too
// when it is on this machine, runs once for them. Off for good once a
// socket refuses it.
std::atomic<bool> segmentedSends{true};
// Two limits apply to one segmented message, and the first one reached ends the run. With
// 1400-byte datagrams it is the byte limit, at 46 of them (64400 bytes); with 1000-byte datagrams
// it is the count, at 64 (64000 bytes).
constexpr std::size_t kMostSegments = 64;
constexpr std::size_t kMostSegmentedBytes = 65000;

// The datagrams of one message from `from` on: how many, with `segment`
// set to their size when there are more than one.
std::size_t segmentRun(const std::vector<std::vector<std::uint8_t>>& datagrams, std::size_t from, std::uint16_t& segment) {
    // The first datagram sets the segment size for the run. Sizes 1200, 1200, 800, 1200 give a run
    // of 3 with segment 1200, and the fourth datagram starts the next run.
    const std::size_t size = datagrams[from].size();
    std::size_t count = 1;
    std::size_t bytes = size;
    segment = 0;
    // An empty datagram goes out as a message of its own, since it cannot be a segment of a longer
    // payload.
    if (!segmentedSends.load(std::memory_order_relaxed) || size == 0) return 1;
    while (from + count < datagrams.size() && count < kMostSegments) {
        const std::size_t next = datagrams[from + count].size();
        // The kernel cuts the joined payload every `segment` bytes, so a larger datagram would be
        // split in the wrong place and an empty one would vanish.
        if (next == 0 || next > size || bytes + next > kMostSegmentedBytes) break;
        bytes += next;
        ++count;
        // A shorter datagram can only be the tail: anything after it would be cut at the wrong
        // offset.
        if (next < size) break;
    }
    if (count > 1) segment = static_cast<std::uint16_t>(size);
    return count;
}

// One sendmmsg of datagrams[from...] on a connected socket: how many
// datagrams went, or -1 with errno.
int sendDatagrams(int fd, std::vector<std::vector<std::uint8_t>>& datagrams, std::size_t from) {
    // One message of the batch: a run of consecutive datagrams and the control data that tells the
    // kernel their segment size. The control bytes live here because the message header merely
    // points at them.
    struct Message {
        std::size_t first = 0;
        std::size_t count = 0;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    // Kept per thread to reuse their memory between calls. Both the I/O thread and callers'
    // threads send, so a plain static would be shared between them.
    thread_local std::vector<mmsghdr> messages;
    thread_local std::vector<iovec> vectors;
    thread_local std::vector<Message> runs;
    for (;;) {
        // `from` must be below the number of datagrams, as both callers make sure in their loops.
        // One call takes UIO_MAXIOV datagrams at most; the callers come back for the rest with
        // `from` moved on.
        const std::size_t count = std::min<std::size_t>(datagrams.size() - from, UIO_MAXIOV);
        vectors.resize(count);
        runs.clear();
        for (std::size_t i = 0; i < count; ++i) {
            auto& datagram = datagrams[from + i];
            vectors[i] = {datagram.data(), datagram.size()};
        }
        for (std::size_t i = 0; i < count;) {
            std::uint16_t segment = 0;
            Message run;
            run.first = i;
            // segmentRun looks at the whole vector and may reach past this batch, where there are
            // no iovecs. A run cut down to one datagram here goes out as a plain message without
            // control data.
            run.count = std::min(segmentRun(datagrams, from + i, segment), count - i);
            if (run.count > 1) {
                cmsghdr* header = reinterpret_cast<cmsghdr*>(run.control);
                header->cmsg_level = SOL_UDP;
                header->cmsg_type = UDP_SEGMENT;
                header->cmsg_len = CMSG_LEN(sizeof segment);
                std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
            }
            runs.push_back(run);
            i += run.count;
        }
        // Built only after `runs` has stopped growing: a push_back may move its elements and would
        // leave the control pointers dangling.
        messages.assign(runs.size(), mmsghdr{});
        for (std::size_t m = 0; m < runs.size(); ++m) {
            auto& header = messages[m].msg_hdr;
            // The iovecs of a run are neighbours, so a pointer to the first and a count describe
            // it, and the kernel reads them as one payload.
            header.msg_iov = &vectors[runs[m].first];
            header.msg_iovlen = runs[m].count;
            if (runs[m].count > 1) {
                header.msg_control = runs[m].control;
                header.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
            }
        }
        const int n = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), MSG_DONTWAIT);
        // sendmmsg returns an error only if the first message failed; a failure further on shows
        // as a smaller count and comes up first in the next call. So the front run is the one
        // refused, and since nothing was sent the loop can build the same datagrams again.
        if (n < 0 && runs.front().count > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
            // The socket's path cannot segment: plain messages from now on.
            segmentedSends.store(false, std::memory_order_relaxed);
            continue;
        }
        if (n <= 0) return n;
        // The kernel counts messages while the callers count datagrams. With runs of 3 and 1 and n
        // = 1, the result is 3.
        std::size_t sent = 0;
        for (int m = 0; m < n; ++m) sent += runs[static_cast<std::size_t>(m)].count;
        return static_cast<int>(sent);
    }
}

// Observers of one kind of change, told on the I/O thread.
template <class Value>
class ObserverList {
public:
    using Observer = std::function<void(Value)>;

    // The observer is held by shared_ptr so that notify can copy the list cheaply and an observer
    // that removes itself while running is not destroyed under its own call.
    void add(std::uint64_t token, Observer observer) {
        std::lock_guard guard(lock_);
        entries_.emplace_back(token, std::make_shared<Observer>(std::move(observer)));
    }
    // Tells whether the token was in this list, which SocketObservers uses to decide whether to
    // look in the other one. It does not wait for a call already running on the I/O thread.
    bool remove(std::uint64_t token) {
        std::lock_guard guard(lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == token) {
                entries_.erase(it);
                return true;
            }
        }
        return false;
    }
    bool has(std::uint64_t token) {
        std::lock_guard guard(lock_);
        for (const auto& entry : entries_)
            if (entry.first == token) return true;
        return false;
    }
    // Calls the observers from a copy with the lock released, because they may add or remove
    // observers themselves. One added during the round is not told in that round.
    void notify(Value value) {
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> copy;
        {
            std::lock_guard guard(lock_);
            copy = entries_;
        }
        // The token is looked up again before each call, so an observer removed by an earlier one
        // in the same round is skipped.
        for (const auto& [token, observer] : copy)
            if (has(token)) (*observer)(value);
    }
    // One observer, if still there.
    void notifyOne(std::uint64_t token, Value value) {
        std::shared_ptr<Observer> observer;
        {
            std::lock_guard guard(lock_);
            for (const auto& entry : entries_)
                if (entry.first == token) observer = entry.second;
        }
        if (observer) (*observer)(value);
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> entries_;
};

// What both kinds of socket share: the better-path check.
class ProviderSocket {
public:
    virtual ~ProviderSocket() = default;
    // On the I/O thread, after the path changed.
    virtual void checkPath() = 0;
    virtual void cancel() = 0;
};

}  // namespace

// State that the factory, its thread function and its sockets hold together, so the I/O context
// lasts as long as a socket that uses it, even after the factory object is gone. `mark` is set
// before the thread starts and not written afterwards, so it is read without a lock.
struct NWSocketFactory::Shared : std::enable_shared_from_this<NWSocketFactory::Shared> {
    std::uint32_t mark = 0;
    asio::io_context io;
    // Keeps io.run() from returning while no socket has work. The factory's destructor resets it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    JoiningThread thread;
    std::unique_ptr<PathMonitor> pathMonitor;
    // Guards `sockets`.
    std::mutex lock;
    // Weak, so that tracking a socket does not keep it alive after its user lets go of it.
    std::vector<std::weak_ptr<ProviderSocket>> sockets;
    // One counter for all sockets of the factory and both kinds of observer. No token is in two
    // lists, which SocketObservers::remove relies on.
    std::atomic<std::uint64_t> nextToken{1};

    bool onIOThread() const { return thread.isCurrent(); }

    void track(const std::shared_ptr<ProviderSocket>& socket) {
        std::lock_guard guard(lock);
        // Entries of sockets that are gone are dropped here, so the list does not grow with each
        // socket ever made.
        std::erase_if(sockets, [](const auto& weak) { return weak.expired(); });
        sockets.push_back(socket);
    }

    // Takes strong references under the lock and returns them, so the caller can call into the
    // sockets after the lock is released and none of them disappears meanwhile.
    std::vector<std::shared_ptr<ProviderSocket>> live() {
        std::vector<std::shared_ptr<ProviderSocket>> result;
        std::lock_guard guard(lock);
        for (const auto& weak : sockets)
            if (auto socket = weak.lock()) result.push_back(std::move(socket));
        return result;
    }

    // Comes from the path monitor's callback. The checks are posted because checkPath reads fields
    // that belong to the I/O thread.
    void pathChanged() {
        asio::post(io, [self = shared_from_this()] {
            for (const auto& socket : self->live()) socket->checkPath();
        });
    }

    std::shared_ptr<NWTCPConnection> makeTCP(const NWHostEndpoint& endpoint);
    std::shared_ptr<NWUDPSession> makeUDP(const NWHostEndpoint& endpoint, const std::optional<NWHostEndpoint>& local);
};

namespace {

using Shared = NWSocketFactory::Shared;

// The address of a numeric host, or nothing for a name.
std::optional<asio::ip::address> numericAddress(const std::string& host) {
    // The overload with an error code makes a host name an ordinary result instead of an
    // exception. Both IPv4 and IPv6 text is accepted.
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error) return std::nullopt;
    return address;
}

// Takes digits only, with no sign or space. Five digits at most keep the value below 100000, so it
// cannot overflow before the range check: "65535" passes and "70000" does not. "0" is valid here,
// and a UDP session's local port uses it.
std::optional<unsigned short> portNumber(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

// The state and better-path observers of one socket, with the tokens of
// the factory they share.
template <class State>
struct SocketObservers {
    ObserverList<State> states;
    ObserverList<bool> paths;

    // With reportInitial the observer is told the state it is in, on the I/O
    // thread.
    template <class Socket>
    std::uint64_t addState(const std::shared_ptr<Socket>& socket, std::function<void(State)> observer, bool reportInitial) {
        Shared& shared = *socket->shared();
        const auto token = shared.nextToken++;
        // Registered before the state is reported, so no change falls between the two. The price
        // is that an observer may hear the same state twice: once from a change that comes in
        // between and once from the report.
        states.add(token, std::move(observer));
        if (reportInitial) {
            // The report reads the state when it runs, on the thread that makes the state changes,
            // so it cannot deliver an outdated one. Holding `socket` keeps `this`, a member of it,
            // alive until then.
            auto report = [socket, this, token] { states.notifyOne(token, socket->state()); };
            if (shared.onIOThread()) {
                // On the I/O thread the observer is called before addState returns, so before the
                // caller has its token.
                report();
            } else {
                asio::post(shared.io, std::move(report));
            }
        }
        return token;
    }
    // Gives no initial report; the observer hears of the next change, and hasBetterPath() tells
    // the present value.
    std::uint64_t addPath(Shared& shared, std::function<void(bool)> observer) {
        const auto token = shared.nextToken++;
        paths.add(token, std::move(observer));
        return token;
    }
    void remove(std::uint64_t token) {
        // The token does not say which kind of observer it belongs to, so the second list is tried
        // when the first does not have it.
        if (!states.remove(token)) paths.remove(token);
    }
};

// What a TCP connection and a UDP session share: the start that resolves the
// host and connects, the state and its observers, the better-path check,
// cancelling and closing. `Derived` brings its state's names (kStarting, kOpen;
// both enums have `cancelled`), connectTo(endpoint), fail(error),
// failPending(error) for the transfers still waiting, and pathSource().
template <class Derived, class Interface, class Protocol>
class SocketBody : public Interface, public ProviderSocket {
public:
    using State = std::remove_cvref_t<decltype(std::declval<const Interface&>().state())>;
    using typename Interface::BetterPathObserver;
    using typename Interface::ObserverToken;
    using typename Interface::StateObserver;

    SocketBody(std::shared_ptr<Shared> shared, NWHostEndpoint endpoint)
        : shared_(std::move(shared)), endpoint_(std::move(endpoint)), socket_(shared_->io), resolver_(shared_->io) {}

    std::shared_ptr<Shared> shared() const { return shared_; }

    // Separate from the constructor because self() needs the shared_ptr that owns the object,
    // which exists only after make_shared is done.
    void start() {
        asio::post(shared_->io, [self = self()] {
            self->setState(Derived::kStarting);
            const auto port = portNumber(self->endpoint_.port);
            if (!port) return self->fail(posixError(EINVAL));
            // A numeric host goes straight to connecting; the resolver is for names.
            if (const auto address = numericAddress(self->endpoint_.hostname)) return self->connectTo({*address, *port});
            self->resolver_.async_resolve(
                self->endpoint_.hostname, self->endpoint_.port,
                [self](const boost::system::error_code& error, const typename Protocol::resolver::results_type& results) {
                    // A result may already be queued when cancelNow cancels the resolver. Without
                    // this check a cancelled socket would be opened after all.
                    if (self->state() == State::cancelled) return;
                    if (error || results.empty()) return self->fail(posixError(EHOSTUNREACH));
                    self->connectTo(results.begin()->endpoint());
                });
        });
    }

    // This and the getters below read atomics, or a field fixed at construction, so they can be
    // called from any thread without a lock.
    State state() const override { return state_.load(); }
    bool hasBetterPath() const override { return betterPath_.load(); }
    const NWHostEndpoint& endpoint() const override { return endpoint_; }
    // Is -1 until the socket is opened and again once it is closed. The socket keeps ownership of
    // the descriptor.
    int socketDescriptor() const override { return descriptor_.load(); }

    ObserverToken addStateObserver(StateObserver observer, bool reportInitial) override {
        return observers_.addState(self(), std::move(observer), reportInitial);
    }
    ObserverToken addBetterPathObserver(BetterPathObserver observer) override {
        return observers_.addPath(*shared_, std::move(observer));
    }
    void removeObserver(ObserverToken token) override { observers_.remove(token); }

    // Returns before anything is cancelled: the work happens on the I/O thread, behind the
    // handlers already posted there.
    void cancel() override {
        asio::post(shared_->io, [self = self()] { self->cancelNow(); });
    }

    void checkPath() override {
        // Without an interface noted at connecting there is nothing to compare with, so such a
        // socket is not reported to have a better path.
        if (state() != Derived::kOpen || interface_ == 0 || !remoteIP_) return;
        const auto source = derived().pathSource();
        const bool better = betterThan(routeTo(*remoteIP_, shared_->mark), interface_, source);
        // The exchange gives the previous value, so observers hear only of flips. They are told of
        // both directions: a better path that disappears again is reported as false.
        if (betterPath_.exchange(better) != better) observers_.paths.notify(better);
    }

protected:
    std::shared_ptr<Derived> self() { return std::static_pointer_cast<Derived>(this->shared_from_this()); }
    Derived& derived() { return static_cast<Derived&>(*this); }

    // Called on the I/O thread. Setting the state it already has tells nobody.
    void setState(State state) {
        if (state_.exchange(state) == state) return;
        observers_.states.notify(state);
    }

    // Opens the socket for `to` with the factory's mark; false (after
    // failing) when that did not work.
    bool openFor(const typename Protocol::endpoint& to) {
        boost::system::error_code error;
        socket_.open(to.protocol(), error);
        // The comma runs fail() first and then makes the function return false, so the caller has
        // only to return.
        if (error) return derived().fail(posixError(error)), false;
        if constexpr (std::is_same_v<Protocol, udp>) socket_.non_blocking(true, error);
        const int fd = socket_.native_handle();
        // Published before the socket is connected, so the number alone does not mean that it can
        // send; sendMultipleDatagrams checks the state as well.
        descriptor_ = fd;
        if constexpr (std::is_same_v<Protocol, udp>) setDatagramBuffers(fd);
        // The mark goes on before bind and connect, since connect already looks up the route and
        // picks the source address by it. If the kernel refuses the mark the socket fails rather
        // than going out unmarked.
        const std::uint32_t mark = shared_->mark;
        if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
            return derived().fail(posixError(errno)), false;
        return true;
    }

    // The route the socket's packets take now, for the better-path check.
    void noteRoute(const asio::ip::address& to) {
        // The later checks compare against this moment: the interface is not updated afterwards,
        // whatever the route does.
        remoteIP_ = to;
        interface_ = routeTo(to, shared_->mark).interface;
    }

    // Closes the socket, fails what waits and takes the end state.
    void end(const PlatformError& error, State ended) {
        // The socket is closed first, so the completions called next cannot find an open
        // descriptor. They run while state() still gives the previous state; the state observers
        // come last.
        closeSocket();
        derived().failPending(error);
        setState(ended);
    }

    void cancelNow() {
        // A second cancel does nothing, while a socket that has failed still moves to cancelled.
        // It calls end() and not fail(), so a TCP connection's error() is left as it was.
        if (state() == State::cancelled) return;
        resolver_.cancel();
        end(posixError(ECANCELED), State::cancelled);
    }

    void closeSocket() {
        // sendMultipleDatagrams holds this lock while it uses the descriptor on another thread.
        // Without it the number could be closed, and given to some other file, in the middle of a
        // send.
        std::lock_guard guard(sendLock_);
        boost::system::error_code ignored;
        socket_.close(ignored);
        derived().closeHeld();
        descriptor_ = -1;
    }

    // A socket the derived class holds outside the I/O thread's reactor.
    void closeHeld() {}

    // Declared before socket_ and resolver_, which are built on its I/O context: it is initialised
    // before them and released after them.
    std::shared_ptr<Shared> shared_;
    NWHostEndpoint endpoint_;
    typename Protocol::socket socket_;
    typename Protocol::resolver resolver_;
    std::atomic<State> state_{State::invalid};
    std::atomic<bool> betterPath_{false};
    std::atomic<int> descriptor_{-1};
    // Held while a caller's thread sends on the socket, and while it closes.
    std::mutex sendLock_;
    // Guards what the derived classes show to other threads: the addresses and, for TCP, the
    // error.
    mutable std::mutex lock_;
    SocketObservers<State> observers_;
    // I/O thread only.
    std::optional<asio::ip::address> remoteIP_;
    unsigned interface_ = 0;
};

// Reads and writes wait in two queues, and one operation of each kind is in flight at a time, so
// data and completions keep the order of the calls. Calls made before the connection is up wait in
// the queues, and connecting starts them.
class TCPConnection final : public SocketBody<TCPConnection, NWTCPConnection, tcp> {
public:
    static constexpr auto kStarting = NWTCPConnectionState::connecting;
    static constexpr auto kOpen = NWTCPConnectionState::connected;

    using SocketBody::SocketBody;

    // Becomes false when the peer ends its stream, although the state stays connected and writes
    // may still go out.
    bool isViable() const override { return state() == NWTCPConnectionState::connected && !ended_.load(); }
    std::optional<NWHostEndpoint> remoteAddress() const override {
        std::lock_guard guard(lock_);
        return remote_;
    }
    std::optional<NWHostEndpoint> localAddress() const override {
        std::lock_guard guard(lock_);
        return local_;
    }
    std::optional<PlatformError> error() const override {
        std::lock_guard guard(lock_);
        return error_;
    }

    void readMinimumLength(std::size_t minimum, std::size_t maximum, ReadCompletion completion) override {
        asio::post(shared_->io, [self = self(), minimum, maximum, completion = std::move(completion)]() mutable {
            // The minimum is raised to 1 and the maximum to the minimum, so (0, 0) becomes (1, 1).
            // A minimum of 0 would let the read complete at once without data.
            self->reads_.push_back({std::max<std::size_t>(1, minimum), std::max(maximum, std::max<std::size_t>(1, minimum)),
                                    std::move(completion)});
            self->pumpReads();
        });
    }

    void write(Bytes data, WriteCompletion completion) override {
        asio::post(shared_->io, [self = self(), data = std::move(data), completion = std::move(completion)]() mutable {
            self->writes_.push_back({std::move(data), std::move(completion)});
            self->pumpWrites();
        });
    }

    // Closes only the sending direction, after the writes queued so far; reads go on.
    void writeClose() override {
        asio::post(shared_->io, [self = self()] {
            self->closeAfterWrites_ = true;
            self->pumpWrites();
        });
    }

private:
    friend SocketBody;

    struct Read {
        std::size_t minimum;
        std::size_t maximum;
        ReadCompletion completion;
    };
    struct Write {
        // Owned by the queue entry, because async_write sends from this memory until it completes.
        // Adding to the end of a deque does not move the front element.
        Bytes data;
        WriteCompletion completion;
    };

    // The local address the connection has, for the better-path check.
    std::optional<asio::ip::address> pathSource() {
        std::lock_guard guard(lock_);
        if (!local_) return std::nullopt;
        return numericAddress(local_->hostname);
    }

    void connectTo(const tcp::endpoint& to) {
        if (!openFor(to)) return;
        noteRoute(to.address());
        socket_.async_connect(to, [self = self()](const boost::system::error_code& connectError) {
            // Cancelling closes the socket, which ends the connect with an error. Without this
            // check that error would turn the cancelled state into disconnected.
            if (self->state() == NWTCPConnectionState::cancelled) return;
            if (connectError) return self->fail(posixError(connectError));
            boost::system::error_code ignored;
            const auto remote = self->socket_.remote_endpoint(ignored);
            const auto local = self->socket_.local_endpoint(ignored);
            {
                // Stored before the state changes, so an observer told of `connected` can already
                // read both addresses.
                std::lock_guard guard(self->lock_);
                self->remote_ = hostEndpoint(remote.address(), remote.port());
                self->local_ = hostEndpoint(local.address(), local.port());
            }
            self->setState(NWTCPConnectionState::connected);
            self->pumpReads();
            self->pumpWrites();
        });
    }

    void fail(const PlatformError& error) {
        {
            std::lock_guard guard(lock_);
            // The first error stays. It is recorded before end() so that a state observer can read
            // it.
            if (!error_) error_ = error;
        }
        end(error, NWTCPConnectionState::disconnected);
    }

    void failPending(const PlatformError& error) {
        // The queues are emptied before any completion runs. The handlers of operations still in
        // flight then find them empty and return, so no completion is called twice.
        auto reads = std::move(reads_);
        auto writes = std::move(writes_);
        reads_.clear();
        writes_.clear();
        for (auto& read : reads)
            if (read.completion) read.completion(std::nullopt, error);
        for (auto& write : writes)
            if (write.completion) write.completion(error);
    }

    bool open() const {
        const auto current = state();
        return current == NWTCPConnectionState::connected;
    }

    void pumpReads() {
        if (reading_ || reads_.empty()) return;
        if (atEnd_) {
            // The stream ended: every read gets no data and no error.
            auto read = std::move(reads_.front());
            reads_.pop_front();
            if (read.completion) read.completion(std::nullopt, std::nullopt);
            // Calls itself until the queue is empty, so all the waiting reads learn of the end at
            // once.
            return pumpReads();
        }
        if (!open()) return;
        reading_ = true;
        // One buffer serves all reads, because only one is in flight. It is sized to the read's
        // maximum, and that is also what limits how much async_read takes.
        readBuffer_.resize(reads_.front().maximum);
        // Completes once the minimum has arrived, with whatever came along up to the maximum: for
        // 4 and 100, an arrival of 10 bytes completes the read with 10.
        asio::async_read(socket_, asio::buffer(readBuffer_), asio::transfer_at_least(reads_.front().minimum),
                         [self = self()](const boost::system::error_code& error, std::size_t n) {
                             self->reading_ = false;
                             if (self->reads_.empty() || self->state() == NWTCPConnectionState::cancelled) return;
                             // The read is still at the front of the queue here, so failPending
                             // gives it the error. An end of stream is no failure and goes on
                             // below.
                             if (error && error != asio::error::eof) return self->fail(posixError(error));
                             auto read = std::move(self->reads_.front());
                             self->reads_.pop_front();
                             if (error == asio::error::eof) {
                                 self->atEnd_ = true;
                                 self->ended_ = true;
                             }
                             // The stream may end with fewer bytes than the minimum. Those bytes
                             // are delivered as data without an error, and the next read is the
                             // one that reports the end. With no bytes at all this read reports
                             // it.
                             if (n > 0 || !error) {
                                 Bytes data(self->readBuffer_.begin(), self->readBuffer_.begin() + static_cast<long>(n));
                                 if (read.completion) read.completion(std::move(data), std::nullopt);
                             } else if (read.completion) {
                                 read.completion(std::nullopt, std::nullopt);
                             }
                             self->pumpReads();
                         });
    }

    void pumpWrites() {
        if (writing_ || !open()) return;
        if (writes_.empty()) {
            // Reached with no write left, so the peer gets all queued data before the end of the
            // stream. sendClosed_ keeps the shutdown to one.
            if (closeAfterWrites_ && !sendClosed_) {
                sendClosed_ = true;
                boost::system::error_code ignored;
                socket_.shutdown(tcp::socket::shutdown_send, ignored);
            }
            return;
        }
        writing_ = true;
        asio::async_write(socket_, asio::buffer(writes_.front().data),
                          [self = self()](const boost::system::error_code& error, std::size_t) {
                              self->writing_ = false;
                              if (self->writes_.empty() || self->state() == NWTCPConnectionState::cancelled) return;
                              // As with reads, the failed write is still queued, and failPending
                              // completes it with the error.
                              if (error) return self->fail(posixError(error));
                              auto done = std::move(self->writes_.front());
                              self->writes_.pop_front();
                              if (done.completion) done.completion(std::nullopt);
                              self->pumpWrites();
                          });
    }

    // Says the same as atEnd_, but as an atomic, for isViable() on other threads.
    std::atomic<bool> ended_{false};
    std::optional<NWHostEndpoint> remote_;
    std::optional<NWHostEndpoint> local_;
    std::optional<PlatformError> error_;
    // I/O thread only.
    std::deque<Read> reads_;
    std::deque<Write> writes_;
    Bytes readBuffer_;
    bool reading_ = false;
    bool writing_ = false;
    bool atEnd_ = false;
    bool closeAfterWrites_ = false;
    bool sendClosed_ = false;
};

// Room for a batch of datagrams of up to 64 KiB each, left uninitialised: a
// slot's pages become resident only as far as the datagrams received into it
// reach.
struct DatagramSlots {
    static constexpr std::size_t kDatagramBytes = 65536;
    std::unique_ptr<std::uint8_t[]> buffers;
    std::size_t count = 0;
};

// What a batch tells its caller: wait for more, read again at once, or stop after an error.
enum class Receipt { drained, full, failed };

// One batch of up to `count` datagrams from the socket to the handler (a
// receive error goes there too): full when there may be more.
Receipt receiveBatch(int fd, std::size_t count, DatagramSlots& slots, const NWUDPSession::ReadHandler& handler) {
    if (slots.count != count) {
        // Plain new leaves the bytes uninitialised; make_unique would write zeros and so touch
        // each page. A count of 64 reserves 4 MiB. The memory is kept until the count changes.
        slots.buffers.reset(new std::uint8_t[count * DatagramSlots::kDatagramBytes]);
        slots.count = count;
    }
    std::vector<mmsghdr> messages(count);
    std::vector<iovec> vectors(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A slot of 65536 bytes is larger than the largest UDP payload that the 16-bit length
        // field allows, so no datagram is cut off.
        vectors[i] = {slots.buffers.get() + i * DatagramSlots::kDatagramBytes, DatagramSlots::kDatagramBytes};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int received;
    do {
        received = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Receipt::drained;
        // errno is taken before the handler runs, which may change it.
        const auto error = posixError(errno);
        if (handler) handler(std::nullopt, error);
        return Receipt::failed;
    }
    std::vector<NWUDPSession::Bytes> datagrams;
    datagrams.reserve(static_cast<std::size_t>(received));
    for (int i = 0; i < received; ++i) {
        const auto* start = slots.buffers.get() + static_cast<std::size_t>(i) * DatagramSlots::kDatagramBytes;
        // The datagrams are copied out at their real length, so the slots are free for the next
        // batch as soon as this returns.
        datagrams.emplace_back(start, start + messages[static_cast<std::size_t>(i)].msg_len);
    }
    if (handler) handler(std::move(datagrams), std::nullopt);
    // A batch that is not full means the socket ran empty. With a count of 32, 31 datagrams give
    // drained and 32 give full, even if no more are waiting; the next call then finds that out.
    return static_cast<std::size_t>(received) < count ? Receipt::drained : Receipt::full;
}

// A connected UDP socket with two ways to send and two to receive. Writes queue on the I/O thread,
// or go out directly from a caller's thread while that queue is empty. Reads happen on the I/O
// thread, or on another executor through a QueueReader, and then the socket itself is taken out of
// the I/O thread's reactor.
class UDPSession final : public SocketBody<UDPSession, NWUDPSession, udp> {
public:
    static constexpr auto kStarting = NWUDPSessionState::preparing;
    static constexpr auto kOpen = NWUDPSessionState::ready;

    UDPSession(std::shared_ptr<Shared> shared, NWHostEndpoint endpoint, std::optional<NWHostEndpoint> local)
        : SocketBody(std::move(shared), std::move(endpoint)), local_(std::move(local)) {}
    // Gone before it ended: the reader on another queue stops too.
    ~UDPSession() override { stopQueueReader(); }

    // Fixed at construction, so it needs no lock. A session made as an upgrade binds to it again.
    const std::optional<NWHostEndpoint>& localEndpoint() const { return local_; }

    bool isViable() const override { return state() == NWUDPSessionState::ready; }
    std::optional<NWHostEndpoint> resolvedEndpoint() const override {
        std::lock_guard guard(lock_);
        return resolved_;
    }

    void setReadHandler(ReadHandler handler, std::size_t maxDatagrams) override {
        // An empty executor means reading on the I/O thread.
        setReadHandler(std::move(handler), maxDatagrams, asio::any_io_executor());
    }

    void setReadHandler(ReadHandler handler, std::size_t maxDatagrams, asio::any_io_executor readOn) override {
        asio::post(shared_->io, [self = self(), handler = std::move(handler), maxDatagrams, readOn = std::move(readOn)]() mutable {
            // The old reader stops by a handler on its own queue, so it may still deliver a batch
            // to the old handler after this.
            self->stopQueueReader();
            self->readHandler_ = std::move(handler);
            // With 0, a batch would get 0 of 0 datagrams and count as full, and the reading would
            // repeat without end.
            self->maxDatagrams_ = std::max<std::size_t>(1, maxDatagrams);
            self->readOn_ = std::move(readOn);
            self->waitForDatagrams();
        });
    }

    void writeDatagram(Bytes datagram, WriteCompletion completion) override {
        std::vector<Bytes> datagrams;
        datagrams.push_back(std::move(datagram));
        writeMultipleDatagrams(std::move(datagrams), std::move(completion));
    }

    void writeMultipleDatagrams(std::vector<Bytes> datagrams, WriteCompletion completion) override {
        enqueue({std::move(datagrams), 0, std::move(completion)});
    }

    void sendMultipleDatagrams(std::vector<Bytes> datagrams, WriteCompletion completion) override {
        // The I/O thread goes through the queue, like every other write made there.
        if (shared_->onIOThread()) return writeMultipleDatagrams(std::move(datagrams), std::move(completion));
        std::unique_lock guard(sendLock_);
        const int fd = descriptor_.load();
        // Sending at once is allowed only if nothing is queued, or these datagrams would overtake
        // earlier ones. The lock keeps the descriptor open until the loop below is done.
        if (queuedWrites_.load(std::memory_order_acquire) != 0 || state() != NWUDPSessionState::ready || fd < 0) {
            guard.unlock();
            return writeMultipleDatagrams(std::move(datagrams), std::move(completion));
        }
        std::size_t sent = 0;
        int failure = 0;
        while (sent < datagrams.size()) {
            const int n = sendDatagrams(fd, datagrams, sent);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // A full socket is no failure; the code below hands the rest over. After a real
                // error the remaining datagrams are dropped and the completion gets that error,
                // though earlier ones may have gone out.
                if (errno != EAGAIN && errno != EWOULDBLOCK) failure = errno;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (failure == 0 && sent < datagrams.size()) {
            // The socket is full: the rest waits on the I/O thread, and so
            // does every write after it until it is out.
            enqueue({std::move(datagrams), sent, std::move(completion)});
            return;
        }
        // Released before the completion runs, which may send again; the mutex is not recursive.
        guard.unlock();
        if (completion) completion(failure != 0 ? std::optional(posixError(failure)) : std::nullopt);
    }

private:
    friend SocketBody;

    struct Write {
        std::vector<Bytes> datagrams;
        // How many datagrams are out, and so the index of the next one to send.
        std::size_t sent;
        WriteCompletion completion;
    };

    // To the I/O thread, behind the writes already waiting there.
    void enqueue(Write write) {
        // Raised before the post, so that a direct send started after this call returns already
        // sees the write and does not pass it.
        queuedWrites_.fetch_add(1, std::memory_order_acq_rel);
        asio::post(shared_->io, [self = self(), write = std::move(write)]() mutable {
            // A datagram write does not wait for the session to become ready, as a TCP write waits
            // for its connection: before that, and after the end, it gets ENOTCONN.
            if (self->state() != NWUDPSessionState::ready) {
                self->finished(std::move(write), posixError(ENOTCONN));
                return;
            }
            self->writes_.push_back(std::move(write));
            self->pumpWrites();
        });
    }

    // A write leaves the queue: done or failed.
    void finished(Write write, std::optional<PlatformError> error) {
        // Matches the one increment in enqueue. A write must come through here exactly once,
        // whether sent, failed or refused; a missed call would keep direct sends off for the rest
        // of the session.
        queuedWrites_.fetch_sub(1, std::memory_order_acq_rel);
        if (write.completion) write.completion(std::move(error));
    }

    // The address the session is bound to, for the better-path check.
    std::optional<asio::ip::address> pathSource() const { return sourceIP_; }

    void connectTo(const udp::endpoint& to) {
        if (!openFor(to)) return;
        boost::system::error_code error;
        if (local_) {
            const auto address = numericAddress(local_->hostname);
            // An empty local port becomes 0, which lets the kernel pick one. The local host must
            // be numeric, as it is not resolved.
            const auto port = portNumber(local_->port.empty() ? "0" : local_->port);
            if (!address || !port) return fail(posixError(EINVAL));
            socket_.bind({*address, *port}, error);
            if (error) return fail(posixError(error));
        }
        // Connecting a UDP socket sends nothing. It fixes the peer, so sends need no address and
        // datagrams from others are not received, and it completes at once, without a handler.
        socket_.connect(to, error);
        if (error) return fail(posixError(error));
        noteRoute(to.address());
        // Read after the connect, because that is when the kernel picks a source address for a
        // socket that was not bound to one.
        if (const auto bound = socket_.local_endpoint(error); !error) sourceIP_ = bound.address();
        {
            std::lock_guard guard(lock_);
            resolved_ = hostEndpoint(to.address(), to.port());
        }
        setState(NWUDPSessionState::ready);
        // A read handler set before the session was ready could not start reading then; it starts
        // here.
        waitForDatagrams();
    }

    // A session has no error of its own to record (NWUDPSession has no
    // error property): the failure reaches the waiting writes and the state's
    // observers.
    void fail(const PlatformError& error) { end(error, NWUDPSessionState::failed); }

    // The session ends: the waiting writes fail, and a reader on another
    // queue closes its copy of the socket.
    void failPending(const PlatformError& error) {
        // The reader has its own copy of the descriptor, so closing the session's does not stop
        // it.
        stopQueueReader();
        auto writes = std::move(writes_);
        writes_.clear();
        for (auto& write : writes) finished(std::move(write), error);
    }

    // Reads the socket on another queue through a copy of its descriptor,
    // which it closes there when stopped or once the session is not ready.
    struct QueueReader : std::enable_shared_from_this<QueueReader> {
        // The stream descriptor owns the copy from here on. The fields have no lock, so the queue
        // has to run its handlers one at a time.
        QueueReader(const asio::any_io_executor& queue, int copy) : queue(queue), socket(queue, copy) {}

        asio::any_io_executor queue;
        asio::posix::stream_descriptor socket;
        // Weak, so that reading does not keep the session alive once its user has let go of it.
        std::weak_ptr<UDPSession> session;
        ReadHandler handler;
        std::size_t maxDatagrams = 1;
        DatagramSlots slots;
        bool stopped = false;

        void read() {
            if (stopped) return;
            // Held through the whole batch, so the session cannot be destroyed while its handler
            // runs. If this turns out to be the last reference, the session is destroyed on this
            // queue.
            const auto owner = session.lock();
            if (!owner || owner->state() != NWUDPSessionState::ready) return stop();
            switch (receiveBatch(socket.native_handle(), maxDatagrams, slots, handler)) {
                case Receipt::full:
                    // The queue's other work first; no wait armed (a system call).
                    asio::post(queue, [self = shared_from_this()] { self->read(); });
                    return;
                case Receipt::drained:
                    if (stopped) return;
                    socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                      [self = shared_from_this()](const boost::system::error_code& error) {
                                          // Closing the descriptor ends the wait with an error.
                                          // Nothing is armed again then, and the last reference to
                                          // the reader can go.
                                          if (!error) self->read();
                                      });
                    return;
                case Receipt::failed: return stop();
            }
        }

        // Runs on the reader's queue, where the descriptor object is used. It may come a second
        // time, and closing again has no effect.
        void stop() {
            stopped = true;
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    };

    void stopQueueReader() {
        if (!queueReader_) return;
        auto reader = std::move(queueReader_);
        queueReader_.reset();
        // Copied out first, because the lambda takes the reader and may do so before the other
        // argument is read.
        const auto queue = reader->queue;
        asio::post(queue, [reader = std::move(reader)] { reader->stop(); });
    }

    void waitForDatagrams() {
        // Called whenever one of these conditions may have become true: a new handler, the ready
        // state, the end of a wait. `waiting_` keeps it to one wait at a time.
        if (waiting_ || !readHandler_ || state() != NWUDPSessionState::ready) return;
        if (readOn_) {
            if (queueReader_) return;
            // Out of this thread's reactor while another queue reads: its
            // registration (edge-triggered, for reading too) would wake this
            // thread for every datagram that comes.
            holdOutsideReactor();
            // The copy refers to the same open socket, so it receives the session's datagrams, yet
            // either descriptor can be closed without closing the other.
            const int copy = ::fcntl(held_ >= 0 ? held_ : socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) {
                auto reader = std::make_shared<QueueReader>(readOn_, copy);
                // The fields are filled in before the first read is posted; from then on they
                // belong to the other queue.
                reader->session = self();
                reader->handler = readHandler_;
                reader->maxDatagrams = maxDatagrams_;
                queueReader_ = reader;
                asio::post(readOn_, [reader] { reader->read(); });
                return;
            }
            // No descriptor to spare: read here.
            readOn_ = asio::any_io_executor();
        }
        // An earlier reader may have left the socket outside the reactor, where Asio cannot wait
        // on it.
        if (!backInReactor()) return fail(posixError(EBADF));
        waiting_ = true;
        // Waits for readiness instead of receiving, so that receiveBatch can take many datagrams
        // with one call.
        socket_.async_wait(udp::socket::wait_read, [self = self()](const boost::system::error_code& error) {
            self->waiting_ = false;
            if (error || self->state() != NWUDPSessionState::ready) return;
            self->receiveReady();
            self->waitForDatagrams();
        });
    }

    // Every datagram ready now, in batches of up to maxDatagrams_.
    void receiveReady() {
        // The condition does all the work: each pass reads and delivers one batch, until one comes
        // back not full.
        while (receiveBatch(socket_.native_handle(), maxDatagrams_, slots_, readHandler_) == Receipt::full &&
               state() == NWUDPSessionState::ready) {
        }
    }

    void pumpWrites() {
        while (!writes_.empty() && !writeWaiting_) {
            auto& write = writes_.front();
            while (write.sent < write.datagrams.size()) {
                // descriptor_ stays the same number whether Asio owns the socket or held_ does.
                // sendLock_ is not needed, because the socket is closed on this same thread.
                const int sent = sendDatagrams(descriptor_.load(), write.datagrams, write.sent);
                if (sent < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        // The write stays at the front with its progress in `sent`. The return
                        // must follow directly: waitWritable can fail the session, which empties
                        // the queue and leaves `write` dangling.
                        waitWritable();
                        return;
                    }
                    const auto error = posixError(errno);
                    auto done = std::move(writes_.front());
                    // An error ends this write only, and the outer loop goes on with the next.
                    // `write` dangles from here on, hence the break and the fresh look at the
                    // front below.
                    writes_.pop_front();
                    finished(std::move(done), error);
                    break;
                }
                write.sent += static_cast<std::size_t>(sent);
            }
            // A write without datagrams also ends up here and completes without an error.
            if (!writes_.empty() && writes_.front().sent >= writes_.front().datagrams.size()) {
                auto done = std::move(writes_.front());
                writes_.pop_front();
                finished(std::move(done), std::nullopt);
            }
        }
    }

    // Until the socket has room again; with the socket out of the reactor,
    // through a copy of its descriptor that is there only for the wait.
    void waitWritable() {
        writeWaiting_ = true;
        const auto resume = [self = self()](const boost::system::error_code& error) {
            self->writeWaiting_ = false;
            // Aborted when the socket left the reactor: the writes go on.
            if (self->state() != NWUDPSessionState::ready || (error && error != asio::error::operation_aborted)) return;
            self->pumpWrites();
        };
        if (socket_.is_open()) return socket_.async_wait(udp::socket::wait_write, resume);
        // The handler below holds the waiter, which keeps it alive until the wait is over.
        auto waiter = std::make_shared<asio::posix::stream_descriptor>(shared_->io);
        boost::system::error_code error;
        const int copy = ::fcntl(held_, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) waiter->assign(copy, error);
        if (copy < 0 || error) {
            // When assign failed the waiter does not own the copy, so it has to be closed by hand.
            if (copy >= 0) ::close(copy);
            writeWaiting_ = false;
            return fail(posixError(EBADF));
        }
        waiter->async_wait(asio::posix::stream_descriptor::wait_write,
                           [waiter, resume](const boost::system::error_code& failed) {
                               boost::system::error_code ignored;
                               // Closed before resuming, since pumpWrites may start another wait
                               // with a copy of its own.
                               waiter->close(ignored);
                               resume(failed);
                           });
    }

    // Takes the socket out of the reactor, keeping its descriptor.
    void holdOutsideReactor() {
        // Does nothing when the socket is out already. If a step below fails the socket stays with
        // Asio, and the caller copies its native handle instead.
        if (held_ >= 0 || !socket_.is_open()) return;
        boost::system::error_code error;
        const auto local = socket_.local_endpoint(error);
        if (error) return;
        // Kept because backInReactor needs the protocol to assign the descriptor again.
        protocol_ = local.protocol();
        // Ends the waits still pending on the socket as aborted and gives up the descriptor
        // without closing it, so from here closeHeld has to close it.
        const int fd = socket_.release(error);
        if (error) return;
        held_ = fd;
        // A wait for room ended with the release; the writes go on.
        if (!writes_.empty() && !writeWaiting_) asio::post(shared_->io, [self = self()] { self->pumpWrites(); });
    }

    // Back in the reactor for a read here; false when that failed.
    bool backInReactor() {
        if (held_ < 0) return socket_.is_open();
        boost::system::error_code error;
        socket_.assign(protocol_, held_, error);
        if (error) return false;
        // Cleared only once socket_ owns the descriptor. After a failed assign it stays set, and
        // closeHeld closes it when the session fails.
        held_ = -1;
        return true;
    }

    // Takes the place of the empty one in SocketBody, which calls it through derived(). Closing
    // socket_ does not reach a descriptor that was released.
    void closeHeld() {
        if (held_ >= 0) ::close(held_);
        held_ = -1;
    }

    // The address asked for, not the one in use; that is sourceIP_.
    std::optional<NWHostEndpoint> local_;
    std::optional<NWHostEndpoint> resolved_;
    // I/O thread only.
    int held_ = -1;  // the socket's descriptor while it is out of the reactor
    udp protocol_ = udp::v4();
    std::optional<asio::ip::address> sourceIP_;
    ReadHandler readHandler_;
    std::size_t maxDatagrams_ = 1;
    // For reads on the I/O thread. A QueueReader has slots of its own, because it fills them on
    // another thread.
    DatagramSlots slots_;
    asio::any_io_executor readOn_;  // reads go there when set
    std::shared_ptr<QueueReader> queueReader_;
    std::deque<Write> writes_;
    bool waiting_ = false;
    bool writeWaiting_ = false;
    // Writes handed to the I/O thread and not yet done: while there are any,
    // a caller's datagrams queue behind them instead of going out at once.
    std::atomic<std::size_t> queuedWrites_{0};
};

}  // namespace

std::shared_ptr<NWTCPConnection> NWSocketFactory::Shared::makeTCP(const NWHostEndpoint& endpoint) {
    auto connection = std::make_shared<TCPConnection>(shared_from_this(), endpoint);
    // Tracked before it starts, so a path change or the factory's shutdown reaches the connection
    // from its first step.
    track(connection);
    connection->start();
    return connection;
}

std::shared_ptr<NWUDPSession> NWSocketFactory::Shared::makeUDP(const NWHostEndpoint& endpoint,
                                                              const std::optional<NWHostEndpoint>& local) {
    auto session = std::make_shared<UDPSession>(shared_from_this(), endpoint, local);
    track(session);
    session->start();
    return session;
}

NWSocketFactory::NWSocketFactory(std::uint32_t mark, std::unique_ptr<PathMonitor> pathMonitor)
    : shared_(std::make_shared<Shared>()) {
    shared_->mark = mark;
    // The function holds its own reference, so the I/O context exists until run() has returned.
    shared_->thread = JoiningThread([shared = shared_] {
        pthread_setname_np(pthread_self(), "provider-io");
        shared->io.run();
    });
    shared_->pathMonitor = pathMonitor ? std::move(pathMonitor) : makePathMonitor();
    // A plain pointer, because the monitor is a member of Shared: a shared_ptr in its callback
    // would form a cycle and keep both alive. The destructor cancels the monitor before it gives
    // up its reference.
    Shared* raw = shared_.get();
    shared_->pathMonitor->start([raw](const NetworkPath&) { raw->pathChanged(); }, "provider-paths");
}

NWSocketFactory::~NWSocketFactory() {
    // The order matters. The monitor goes first, so it starts no more path checks; then the
    // cancels are posted; then the guard goes, and run() returns when the work left is done.
    // Without the guard earlier, an idle loop could return before the cancels were posted, and
    // they would not run.
    shared_->pathMonitor->cancel();
    for (const auto& socket : shared_->live()) socket->cancel();
    shared_->work.reset();
    shared_->thread.release();
}

std::uint32_t NWSocketFactory::mark() const { return shared_->mark; }

std::shared_ptr<NWTCPConnection> NWSocketFactory::createTCPConnectionToEndpoint(const NWHostEndpoint& endpoint) {
    return shared_->makeTCP(endpoint);
}

std::shared_ptr<NWUDPSession> NWSocketFactory::createUDPSessionToEndpoint(const NWHostEndpoint& endpoint,
                                                                         const std::optional<NWHostEndpoint>& localEndpoint) {
    return shared_->makeUDP(endpoint, localEndpoint);
}

std::shared_ptr<NWTCPConnection> NWTCPConnection::initWithUpgradeForConnection(
    const std::shared_ptr<NWTCPConnection>& connection) {
    // A null connection or one of another class gives nullptr. Otherwise a new connection to the
    // same endpoint starts on the same factory state, with its mark and thread, and the old one is
    // left as it is.
    const auto* own = dynamic_cast<const TCPConnection*>(connection.get());
    if (own == nullptr) return nullptr;
    return own->shared()->makeTCP(connection->endpoint());
}

std::shared_ptr<NWUDPSession> NWUDPSession::initWithUpgradeForSession(const std::shared_ptr<NWUDPSession>& session) {
    const auto* own = dynamic_cast<const UDPSession*>(session.get());
    if (own == nullptr) return nullptr;
    // Passes on the local endpoint that was asked for, so the new session binds as the old one
    // did, or not at all if there was none.
    return own->shared()->makeUDP(session->endpoint(), own->localEndpoint());
}

}  // namespace orvinta::platform
