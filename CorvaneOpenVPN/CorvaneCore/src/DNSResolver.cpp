/*
 * Turns host names into address records with c-ares and hands the outcome to a completion handler
 * on the caller's executor. A literal address is answered without a query; other names go one at a
 * time through a single worker thread that blocks until c-ares answers. A timer on the caller's
 * executor races that worker, and the shared PendingOutcome lets just one of them reach the
 * handler. When the timer wins, it cancels the Host, whose eventfd wakes the worker from poll() so
 * that the next name can start.
 */
#include "CorvaneCore/DNSResolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "CorvaneUtils/Schedule.hpp"
#include "ResolverChannel.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Zero means no mark. The value is loaded at the start of each resolution, so a change does not
// affect one already running.
std::atomic<std::uint32_t> socketMark{0};
std::atomic<detail::ResolverChannelHook> channelHook{nullptr};

// The mark travels in the pointer value itself, so data must not be dereferenced. A nonzero return
// makes c-ares give up on the socket, so no query goes out unmarked when setsockopt() fails.
int markSocket(ares_socket_t socket, int, void* data) {
    const auto mark = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));
    return setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : -1;
}

// Holds the caller's handler until an outcome is delivered.
struct PendingOutcome {
    std::mutex lock;
    DNSResolver::CompletionHandler handler;
    // Lets the worker and the timer skip needless work without locking. It is only a hint: take()
    // decides, under the lock, who gets the handler.
    std::atomic<bool> isFull{true};

    explicit PendingOutcome(DNSResolver::CompletionHandler h) : handler(std::move(h)) {}

    // The first caller gets the handler and leaves null behind, so a second caller finds nothing
    // to call.
    DNSResolver::CompletionHandler take() {
        std::lock_guard guard(lock);
        isFull.store(false);
        return std::exchange(handler, nullptr);
    }
};

// One name being resolved; cancel() makes a running (or not yet started)
// resolution return early.
class Host {
public:
    // A failed eventfd() leaves wake_ negative, which resolveAddresses() treats as a failed
    // look-up.
    explicit Host(std::string name) : name_(std::move(name)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Host() {
        if (wake_ >= 0) close(wake_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void cancel() {
        // The flag is set before the wake-up, so a worker roused from poll() finds it at the top
        // of its loop. Nothing reads the eventfd, so it stays readable and a cancel sent just
        // before poll() is not lost.
        cancelled_.store(true);
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
        }
    }

    // The socket addresses of the name, in the name service's order, or
    // nothing when it gave no list (no such name, a failure, cancelled).
    std::optional<std::vector<std::vector<std::uint8_t>>> resolveAddresses();

private:
    struct Answer {
        bool done = false;
        int status = ARES_ENOTFOUND;
        std::vector<std::vector<std::uint8_t>> addresses;
    };

    // c-ares calls this once for the query, also on failure or cancellation. The socket addresses
    // are copied out as raw bytes because the list is freed before returning.
    static void onAnswer(void* data, int status, int, ares_addrinfo* info) {
        auto* answer = static_cast<Answer*>(data);
        answer->done = true;
        answer->status = status;
        if (status == ARES_SUCCESS && info) {
            for (auto* node = info->nodes; node; node = node->ai_next) {
                if (!node->ai_addr || node->ai_addrlen == 0) continue;
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(node->ai_addr);
                answer->addresses.emplace_back(bytes, bytes + node->ai_addrlen);
            }
        }
        if (info) ares_freeaddrinfo(info);
    }

    std::string name_;
    int wake_;
    std::atomic<bool> cancelled_{false};
};

std::optional<std::vector<std::vector<std::uint8_t>>> Host::resolveAddresses() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    // A name cancelled while it was queued ends here without a query. Without the eventfd,
    // cancel() could not interrupt poll(), so no look-up is tried.
    if (cancelled_.load() || wake_ < 0) return std::nullopt;
    ares_channel channel = nullptr;
    ares_options options{};
    if (ares_init_options(&channel, &options, 0) != ARES_SUCCESS) return std::nullopt;
    if (const auto hook = channelHook.load()) hook(channel);
    if (const std::uint32_t mark = socketMark.load()) {
        // Before the socket is connected, so that its route is looked up with the mark.
        ares_set_socket_configure_callback(channel, &markSocket,
                                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(mark)));
    }

    // onAnswer writes to this local through a raw pointer, so the loop below may be left only once
    // done is set. c-ares can also answer inside ares_getaddrinfo(), and then the loop is skipped.
    Answer answer;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(channel, name_.c_str(), nullptr, &hints, &Host::onAnswer, &answer);

    bool cancelSent = false;
    while (!answer.done) {
        if (cancelled_.load() && !cancelSent) {
            cancelSent = true;
            // Makes c-ares finish the query through onAnswer with a failure status, which sets
            // done and ends the loop.
            ares_cancel(channel);
            continue;
        }
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        // One slot more than c-ares can fill, for the wake-up descriptor.
        pollfd fds[ARES_GETSOCK_MAXNUM + 1];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
            if (events) fds[count++] = {sockets[i], events, 0};
        }
        // Placed after the c-ares sockets and left out of count, so the loop that serves those
        // sockets does not touch it.
        fds[count] = {wake_, POLLIN, 0};
        // Caps each wait at one second; ares_timeout() returns a shorter wait when a query is due
        // for a retry sooner.
        timeval limit{1, 0};
        timeval wait{};
        const timeval* next = ares_timeout(channel, &limit, &wait);
        // Microseconds are rounded up: 2500 become 3 ms. Rounding down would wake poll() just
        // before the retry is due and make the loop spin.
        const int timeoutMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
        const int ready = poll(fds, count + 1, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            ares_cancel(channel);
            continue;
        }
        // With no socket ready, or after a signal, c-ares is still called so that it can handle
        // expired timeouts and resend queries.
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents) continue;
            // Errors and hang-ups count as readable, so c-ares reads the socket and discovers the
            // failure itself.
            const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (fds[i].revents & POLLOUT) != 0;
            ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    ares_destroy(channel);
    if (answer.status != ARES_SUCCESS) return std::nullopt;
    return std::move(answer.addresses);
}

// The resolver's one serial queue: a thread of its own, started on first
// use and kept for the life of the process.
asio::io_context& workQueue() {
    // The context is never deleted, so the detached thread can go on using it while static objects
    // are destroyed at exit.
    static asio::io_context* context = [] {
        auto* created = new asio::io_context(1);
        std::thread([created] {
            pthread_setname_np(pthread_self(), "DNSResolver");
            // Keeps run() from returning when the queue is empty; otherwise names posted later
            // would not be resolved.
            auto guard = asio::make_work_guard(*created);
            created->run();
        }).detach();
        return created;
    }();
    return *context;
}

// Addresses that cannot be turned into numeric text are skipped. A failed look-up and a list with
// no usable address both become a failure, so a successful result holds at least one record.
DNSResolver::Result recordsFrom(const std::optional<std::vector<std::vector<std::uint8_t>>>& addresses) {
    if (!addresses) return CorvaneCoreError::dnsResolver(DNSError::failure);
    std::vector<DNSRecord> records;
    for (const auto& address : *addresses) {
        sockaddr_storage storage{};
        if (address.size() > sizeof storage) continue;
        std::memcpy(&storage, address.data(), address.size());
        char text[1025] = {};
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(address.size()), text,
                        sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        // The family is told by size: an IPv4 sockaddr_in takes 16 bytes, an IPv6 sockaddr_in6 28,
        // and only these two are requested families.
        records.emplace_back(std::string(text, strnlen(text, sizeof text)), address.size() != sizeof(sockaddr_in));
    }
    if (records.empty()) return CorvaneCoreError::dnsResolver(DNSError::failure);
    return records;
}

void deliver(const std::shared_ptr<PendingOutcome>& pending, DNSResolver::Result outcome) {
    if (auto handler = pending->take()) handler(std::move(outcome));
}

// The record of a literal IPv4 or IPv6 address, in its standard text form.
std::optional<DNSRecord> literalRecord(const std::string& host) {
    std::uint8_t bytes[16];
    char text[INET6_ADDRSTRLEN] = {};
    for (const int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, host.c_str(), bytes) == 1 && inet_ntop(family, bytes, text, sizeof text)) {
            return DNSRecord(text, family == AF_INET6);
        }
    }
    return std::nullopt;
}

}  // namespace

// The timeout runs from this call, not from the start of the query, so time spent queued behind
// other names counts. The handler is posted or scheduled on queue, not called from inside this
// function.
void DNSResolver::resolve(const std::string& hostname, int timeoutMs, const asio::any_io_executor& queue,
                          CompletionHandler completionHandler) {
    auto pending = std::make_shared<PendingOutcome>(std::move(completionHandler));
    // A literal address is its own answer: no query leaves, and nothing waits
    // behind the look-ups of other names.
    if (auto literal = literalRecord(hostname)) {
        asio::post(queue, [pending, record = std::move(*literal)] {
            deliver(pending, std::vector<DNSRecord>{record});
        });
        return;
    }
    auto host = std::make_shared<Host>(hostname);

    asio::post(workQueue(), [pending, host, queue] {
        auto addresses = host->resolveAddresses();
        // The timer has already answered, so the late result is dropped here.
        if (!pending->isFull.load()) return;
        asio::post(queue, [pending, outcome = recordsFrom(addresses)]() mutable { deliver(pending, std::move(outcome)); });
    });

    schedule(queue, std::chrono::milliseconds(timeoutMs), [pending, host] {
        if (!pending->isFull.load()) return;
        // Frees the worker thread for the next name; the handler is answered right away and does
        // not wait for it to stop.
        host->cancel();
        deliver(pending, CorvaneCoreError::dnsResolver(DNSError::timeout));
    });
}

void DNSResolver::setSocketMark(std::uint32_t mark) { socketMark.store(mark); }

void detail::setResolverChannelHook(ResolverChannelHook hook) { channelHook.store(hook); }

std::string DNSResolver::stringFromIPv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::optional<std::uint32_t> DNSResolver::ipv4FromString(std::string_view text) {
    // inet_pton() needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    in_addr parsed{};
    if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
    return ntohl(parsed.s_addr);
}

}  // namespace corvane
