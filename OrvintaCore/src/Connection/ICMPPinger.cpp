/*
 * Measures round-trip times to a numeric IP address by sending ICMP echo requests and timing the
 * matching replies. measure() hands the waiting coroutine to a Workers service belonging to its
 * execution context, which starts a thread that prepares a socket in socketLoop and exchanges
 * packets in runLoop; the result is then posted back to the coroutine's executor. One shared
 * PingCancellation carries a stop from the caller or from context shutdown to that thread. An
 * unusable address, a failed socket setup and cancellation all yield an empty list, not an error.
 */
#include "OrvintaCore/Connection/ICMPPinger.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "OrvintaCore/Core/Cancellation.hpp"
#include "packet/Checksum.hpp"
#include "platform/Clock.hpp"

namespace asio = boost::asio;

namespace orvinta::ICMPPinger {
namespace {

constexpr std::int64_t millisecond = 1'000'000;
// The five requests fall due 0, 200, 400, 600 and 800 ms after the start.
constexpr std::int64_t sendInterval = 200 * millisecond;
constexpr std::int64_t replyLimit = 1500 * millisecond;
// The fifth request is due at 800 ms (4 × 200) and gets the full reply limit, which makes 2300 ms.
// The 800 is written out, so it has to change along with sendInterval or requestCount.
constexpr std::int64_t drainDeadline = 800 * millisecond + replyLimit;
constexpr int requestCount = 5;
// Bounds how long one pass waits, and with it the delay before a due request or a stop is noticed.
constexpr int waitMilliseconds = 25;
constexpr std::size_t receiveBufferSize = 2048;

constexpr std::uint8_t echoRequestV4 = 8, echoReplyV4 = 0;
constexpr std::uint8_t echoRequestV6 = 128, echoReplyV6 = 129;

// Whole nanoseconds let the schedule and the limits be compared as integers.
std::int64_t nanoseconds(const platform::Clock& clock) { return std::llround(clock.uptime() * 1e9); }

// Reads two bytes without a bounds check; the caller must ensure that offset + 1 lies inside the
// span.
std::uint16_t readBigEndian16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

void writeBigEndian16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// One ICMP datagram socket towards one destination; closes on destruction.
class DatagramSocket final : public EchoSocket {
public:
    // Takes ownership of the descriptor. The address bytes are already in network order and are
    // copied unchanged; any family other than IPv4 is treated as IPv6.
    DatagramSocket(int descriptor, const Address& destination) : descriptor_(descriptor) {
        if (destination.family == Address::Family::ipv4) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            std::memcpy(&address.sin_addr, destination.bytes.data(), 4);
            std::memcpy(&destinationAddress_, &address, sizeof address);
            destinationLength_ = sizeof address;
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            std::memcpy(&address.sin6_addr, destination.bytes.data(), 16);
            std::memcpy(&destinationAddress_, &address, sizeof address);
            destinationLength_ = sizeof address;
        }
    }
    // A copy would close the same descriptor twice.
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;
    ~DatagramSocket() override { ::close(descriptor_); }

    long send(std::span<const std::uint8_t> datagram) override {
        return ::sendto(descriptor_, datagram.data(), datagram.size(), 0,
                        reinterpret_cast<const sockaddr*>(&destinationAddress_), destinationLength_);
    }

    Readiness waitReadable(int milliseconds) override {
        pollfd entry{descriptor_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, milliseconds);
        // A signal is kept apart from real failures so that runLoop can simply make another pass.
        if (ready < 0) return errno == EINTR ? Readiness::interrupted : Readiness::failed;
        if (ready == 0) return Readiness::timedOut;
        // Error flags outrank POLLIN: a socket that has data and an error at once counts as
        // broken.
        if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) return Readiness::broken;
        return Readiness::readable;
    }

    // The sender is filled in even when recvfrom fails, so the caller must check the returned
    // count before using it.
    long receive(std::span<std::uint8_t> buffer, Address& sender) override {
        std::array<std::uint8_t, 128> from{};
        socklen_t fromLength = from.size();
        const long received = ::recvfrom(descriptor_, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(from.data()), &fromLength);
        sender = senderAddress(from, fromLength);
        return received;
    }

private:
    static Address senderAddress(const std::array<std::uint8_t, 128>& from, socklen_t length) {
        Address sender;
        sa_family_t family = 0;
        // The kernel's length is checked before the family and again before the full structure is
        // read, so a short address leaves the sender at its default. Copying with memcpy avoids
        // alignment trouble with the byte array.
        if (length >= sizeof family) std::memcpy(&family, from.data(), sizeof family);
        if (family == AF_INET && length >= sizeof(sockaddr_in)) {
            sockaddr_in address;
            std::memcpy(&address, from.data(), sizeof address);
            sender.family = Address::Family::ipv4;
            std::memcpy(sender.bytes.data(), &address.sin_addr, 4);
        } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
            sockaddr_in6 address;
            std::memcpy(&address, from.data(), sizeof address);
            sender.family = Address::Family::ipv6;
            std::memcpy(sender.bytes.data(), &address.sin6_addr, 16);
        }
        return sender;
    }

    int descriptor_;
    sockaddr_storage destinationAddress_{};
    socklen_t destinationLength_ = 0;
};

// The kernel stamps the socket's local port into every request as the echo
// identifier, so the socket is bound with the identifier as its port. Returns
// the identifier the kernel actually uses.
std::optional<std::uint16_t> bindIdentifier(int descriptor, bool ipv6) {
    constexpr int attempts = 16;
    // Any bind error, not just a port in use, leads to another draw, and after 16 failures there
    // is no identifier.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::uint16_t identifier = drawIdentifier();
        int bound = -1;
        if (ipv6) {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_port = htons(identifier);
            local.sin6_addr = in6addr_any;
            bound = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        } else {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(identifier);
            local.sin_addr.s_addr = htonl(INADDR_ANY);
            bound = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        }
        if (bound != 0) continue;  // identifier in use by another ping socket: draw again

        sockaddr_storage local{};
        socklen_t length = sizeof local;
        // The socket is bound at this point, so if its port can't be read back the drawn number is
        // used.
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) return identifier;
        const std::uint16_t port = ipv6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        return port != 0 ? port : identifier;
    }
    return std::nullopt;
}

// Runs on a worker thread and blocks it for the whole measurement. Each setup step that fails
// returns an empty list, which the caller cannot tell from a host that never answered.
std::vector<double> socketLoop(const std::string& host, const PingCancellation& cancellation,
                               const platform::Clock& clock) {
    if (cancellation.isStopped()) return {};
    const auto destination = parseAddress(host);
    if (!destination) return {};
    const bool ipv6 = destination->family == Address::Family::ipv6;

    const int descriptor =
        ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    if (descriptor < 0) return {};
    // Takes over the descriptor straight after the check, so the early returns below close it.
    DatagramSocket socket(descriptor, *destination);
    // A socket reported as readable may turn out to have nothing to read; without O_NONBLOCK the
    // receive could then hang and miss both deadline and cancellation.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) return {};

    const auto identifier = bindIdentifier(descriptor, ipv6);
    if (!identifier) return {};
    // All requests of a measurement share this payload, and parseReply compares it with what comes
    // back.
    const Payload payload = makePayload();
    return runLoop(socket, *destination, *identifier, payload, cancellation, clock);
}

// Where a measurement's result goes once its worker has ended.
class Completion {
public:
    virtual ~Completion() = default;
    // Resumes the waiting coroutine on its own executor with the result.
    virtual void complete(std::vector<double> result) = 0;
};

// Hides the handler's concrete type behind Completion, so that Worker can store any handler.
template <class Handler>
class HandlerCompletion final : public Completion {
public:
    // While the worker thread holds the handler, the context has no pending operation for it; the
    // work guard keeps the context from running out of work and returning early.
    explicit HandlerCompletion(Handler handler)
        : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

    void complete(std::vector<double> result) override {
        // The executor is taken out first because the guard is moved into the posted function.
        auto executor = work_.get_executor();
        asio::post(executor, [handler = std::move(handler_), work = std::move(work_),
                              result = std::move(result)]() mutable {
            // Removes the stop callback before the coroutine goes on, so that a later cancellation
            // no longer reaches this finished measurement.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            work.reset();
            std::move(handler)(std::move(result));
        });
    }

private:
    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// The worker threads of the measurements of one execution context. The
// context's destruction stops every worker that still runs and waits for it,
// so that no worker outlives the context it hands its result to; the waiting
// coroutines of those measurements are then destroyed with the context's other
// pending work, never resumed.
class Workers final : public asio::execution_context::service {
public:
    // Asio finds a service by this object, which gives one Workers instance per execution context.
    static asio::execution_context::id id;

    explicit Workers(asio::execution_context& context) : asio::execution_context::service(context) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs the socket loop on a thread of its own and completes with its result
    // (empty when no thread can be started).
    void start(std::string host, std::shared_ptr<PingCancellation> cancellation,
               std::unique_ptr<Completion> completion) {
        // Declared outside the locked block so the threads can be joined after the mutex is
        // released. Finished workers stay listed until the next start() or the shutdown collects
        // them.
        std::list<std::shared_ptr<Worker>> ended;
        {
            std::lock_guard lock(mutex_);
            reap(ended);
            // Once the context is going away nothing may be resumed any more:
            // the completion is dropped.
            if (!shutDown_) launch(std::move(host), std::move(cancellation), std::move(completion));
        }
        // Hardly waits: ended is the last thing a worker sets, so only the end of its thread
        // function can remain.
        for (auto& worker : ended) worker->thread.join();
    }

private:
    // Shared by the list and the thread's own function. The mutex guards completion and ended once
    // the thread runs; host and cancellation are set before it starts and not reassigned.
    struct Worker {
        std::string host;
        std::shared_ptr<PingCancellation> cancellation;
        // None once the result was handed on.
        std::unique_ptr<Completion> completion;
        std::thread thread;
        bool ended = false;
    };

    // Under the lock.
    void launch(std::string host, std::shared_ptr<PingCancellation> cancellation,
                std::unique_ptr<Completion> completion) {
        auto worker = std::make_shared<Worker>();
        worker->host = std::move(host);
        worker->cancellation = std::move(cancellation);
        worker->completion = std::move(completion);
        try {
            // The thread may finish measuring at once, but run() needs the mutex that start()
            // still holds, so the worker is in the list before ended can be set.
            worker->thread = std::thread([this, worker] { run(*worker); });
        } catch (const std::system_error&) {
            // There is no thread to join, so the worker is not listed and the caller gets an empty
            // result.
            worker->completion->complete({});
            return;
        }
        workers_.push_back(std::move(worker));
    }

    void run(Worker& worker) {
        // Measured without the lock, so that measurements can run side by side and shutdown can
        // reach the stop flag.
        auto result = socketLoop(worker.host, *worker.cancellation, platform::systemClock());
        std::lock_guard lock(mutex_);
        // Testing and completing under one lock keeps shutdown from slipping in between, so the
        // post happens while the context still exists. After shutdown the completion is left in
        // place for shutdown() to destroy.
        if (!shutDown_) {
            worker.completion->complete(std::move(result));
            worker.completion.reset();
        }
        worker.ended = true;
    }

    // Moves the workers that have ended into `ended`, to be joined unlocked.
    void reap(std::list<std::shared_ptr<Worker>>& ended) {
        for (auto worker = workers_.begin(); worker != workers_.end();) {
            // The iterator advances before the splice; afterwards the node belongs to the other
            // list, and stepping from it would continue there.
            const auto current = worker++;
            if ((*current)->ended) ended.splice(ended.end(), workers_, current);
        }
    }

    // Sets the flag and stops the workers under the lock, but joins them outside it: run() takes
    // the same mutex to finish, so joining while holding it would deadlock.
    void shutdown() override {
        std::list<std::shared_ptr<Worker>> all;
        {
            std::lock_guard lock(mutex_);
            shutDown_ = true;
            for (const auto& worker : workers_) worker->cancellation->stop();
            // Emptying the list here leaves the joins working on a private copy.
            all.swap(workers_);
        }
        for (auto& worker : all) worker->thread.join();
        // Drops the completions of the workers stopped here, on this thread.
        all.clear();
    }

    std::mutex mutex_;
    bool shutDown_ = false;
    std::list<std::shared_ptr<Worker>> workers_;
};

asio::execution_context::id Workers::id;

// Bridges the coroutine and the worker thread. Cancelling only raises the stop flag; the coroutine
// resumes when the worker has noticed it and completed.
asio::awaitable<std::vector<double>> measureOnWorker(std::string host) {
    auto cancellation = std::make_shared<PingCancellation>();
    const auto state = co_await asio::this_coro::cancellation_state;
    // A cancellation from before the slot is connected would not be delivered again, so it is
    // carried into the flag here and socketLoop returns at once.
    if (state.cancelled() != asio::cancellation_type::none) cancellation->stop();

    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::vector<double>)>(
        [](auto handler, std::string host, std::shared_ptr<PingCancellation> cancellation) {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            // The callback shares ownership of the flag, so it stays valid whichever of worker and
            // coroutine ends first.
            if (slot.is_connected()) slot.assign([cancellation](asio::cancellation_type) { cancellation->stop(); });

            // Executor and service are looked up before the handler is moved into its completion.
            const auto executor = asio::get_associated_executor(handler);
            auto& workers = asio::use_service<Workers>(asio::query(executor, asio::execution::context));
            workers.start(std::move(host), std::move(cancellation),
                          std::make_unique<HandlerCompletion<Handler>>(std::move(handler)));
        },
        asio::use_awaitable, std::move(host), std::move(cancellation));
}

}  // namespace

// Accepts numeric addresses only; host names are not resolved and give no result.
std::optional<Address> parseAddress(std::string_view host) {
    // inet_pton stops at the first NUL, so without this test a valid address followed by NUL and
    // other text would be accepted.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(host);
    Address address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
        address.family = Address::Family::ipv4;
        return address;
    }
    if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
        address.family = Address::Family::ipv6;
        return address;
    }
    return std::nullopt;
}

std::uint16_t checksum(std::span<const std::uint8_t> bytes) { return packet::checksum(bytes); }

// Families must agree first. For IPv4 only the first four bytes are compared, as the rest of the
// array is not part of the address. A sender without a family never matches.
bool sourceMatches(const Address& sender, const Address& destination) {
    if (sender.family != destination.family) return false;
    switch (destination.family) {
        case Address::Family::ipv4:
            return std::equal(sender.bytes.begin(), sender.bytes.begin() + 4, destination.bytes.begin());
        case Address::Family::ipv6:
            return sender.bytes == destination.bytes;
        case Address::Family::none:
            return false;
    }
    return false;
}

// Returns the sequence number only if size, type, code, identifier, payload and, for IPv4,
// checksum all fit. The checks run in an order that keeps later reads within the datagram.
std::optional<std::uint16_t> parseReply(std::span<const std::uint8_t> datagram, std::uint16_t identifier,
                                        const Payload& payload, bool ipv6) {
    std::size_t headerLength = 0;
    // The IPv4 header may or may not be in front of the message. A bare echo reply starts with
    // type 0, so a first half-byte of 4 can only be a header. For 0x45, the low half gives 5
    // words, and the message starts at byte 20.
    if (!ipv6 && !datagram.empty() && (datagram[0] >> 4) == 4) {
        if (datagram.size() < 20) return std::nullopt;
        const std::size_t words = datagram[0] & 0x0F;
        // Fewer than five words is no valid IPv4 header, and byte 9 is its protocol field, where 1
        // stands for ICMP.
        if (words < 5 || datagram[9] != 1) return std::nullopt;
        headerLength = 4 * words;
    }
    // Demands the exact size: anything truncated or padded is dropped, and the fixed offsets read
    // below are known to exist.
    if (datagram.size() != headerLength + 8 + payload.size()) return std::nullopt;

    const auto message = datagram.subspan(headerLength);
    if (message[0] != (ipv6 ? echoReplyV6 : echoReplyV4) || message[1] != 0) return std::nullopt;
    if (readBigEndian16(message, 4) != identifier) return std::nullopt;
    // Tells apart replies meant for another measurement that happens to use the same identifier.
    if (!std::equal(payload.begin(), payload.end(), message.begin() + 8)) return std::nullopt;
    // Summing a message together with its own checksum field gives zero when it is intact. The
    // ICMPv6 checksum also covers the IP addresses, which are not part of this data, so it is not
    // tested here.
    if (!ipv6 && checksum(message) != 0) return std::nullopt;
    return readBigEndian16(message, 6);
}

// Lays out type, code, checksum, identifier and sequence in eight bytes, followed by the payload.
// Sequence 3 is stored as the bytes 0 and 3.
Request echoRequest(bool ipv6, std::uint16_t identifier, std::uint16_t sequence, const Payload& payload) {
    Request request{};
    request[0] = ipv6 ? echoRequestV6 : echoRequestV4;
    request[1] = 0;
    writeBigEndian16(request, 4, identifier);
    writeBigEndian16(request, 6, sequence);
    std::copy(payload.begin(), payload.end(), request.begin() + 8);
    // Comes last because the sum covers the whole message and its own field must still be zero.
    // For IPv6 the field stays zero, since the kernel fills it in.
    if (!ipv6) writeBigEndian16(request, 2, checksum(request));
    return request;
}

// Gives 1 to 65535. Zero is left out because binding to port 0 would let the kernel choose the
// port.
std::uint16_t drawIdentifier() {
    static thread_local std::random_device source;
    std::uniform_int_distribution<std::uint32_t> draw(0, 65534);
    return static_cast<std::uint16_t>(draw(source) + 1);
}

// Builds a random UUID in upper-case text form, so that replies can be tied to one measurement.
Payload makePayload() {
    static thread_local std::random_device source;
    std::array<std::uint8_t, 16> uuid{};
    for (std::size_t index = 0; index < uuid.size(); index += 4) {
        const std::uint32_t word = source();
        for (std::size_t part = 0; part < 4; ++part) uuid[index + part] = static_cast<std::uint8_t>(word >> (8 * part));
    }
    // The version and variant bits replace random ones: 0xB7 in byte 6 becomes 0x47, and 0xD5 in
    // byte 8 becomes 0x95.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant

    Payload payload{};
    // 36 characters plus the terminating NUL, which is not copied into the payload.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid[0],
                  uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                  uuid[12], uuid[13], uuid[14], uuid[15]);
    std::memcpy(payload.data(), text, 36);
    return payload;
}

// Each pass sends at most one due request, waits briefly and handles at most one datagram. Times
// are listed in order of arrival, which need not be the order of sending.
std::vector<double> runLoop(EchoSocket& socket, const Address& destination, std::uint16_t identifier,
                            const Payload& payload, const PingCancellation& cancellation,
                            const platform::Clock& clock) {
    const bool ipv6 = destination.family == Address::Family::ipv6;
    const std::int64_t start = nanoseconds(clock);
    std::map<std::uint16_t, std::int64_t> sent;
    std::set<std::uint16_t> answered;
    std::vector<double> roundTrips;
    int next = 0;

    if (!cancellation.isStopped()) {
        std::array<std::uint8_t, receiveBufferSize> buffer;
        while (true) {
            const std::int64_t passTime = nanoseconds(clock);
            // Due times count from the start, so a slow pass does not push later requests back. If
            // request 1 is only reached at 450 ms, request 2 is due as well and goes out on the
            // next pass.
            if (next < requestCount && passTime >= start + next * sendInterval) {
                const auto sequence = static_cast<std::uint16_t>(next);
                const Request request = echoRequest(ipv6, identifier, sequence, payload);
                const std::int64_t sendTime = nanoseconds(clock);
                // A request that could not be sent in full is not recorded and not repeated; next
                // still moves on, so the loop is sure to reach its end.
                if (socket.send(request) == static_cast<long>(request.size())) sent[sequence] = sendTime;
                ++next;
            }
            if (next == requestCount) {
                // Compared with what was really sent: with one failed send, four replies are
                // enough to finish early. If no send succeeded, both counts are zero and the loop
                // ends without waiting.
                if (answered.size() == sent.size()) break;
                if (passTime >= start + drainDeadline) break;
            }

            // Timeouts and interruptions fall through to the stop check and the next pass; only
            // failed or broken ends the loop, keeping the times gathered so far.
            const auto readiness = socket.waitReadable(waitMilliseconds);
            if (readiness == EchoSocket::Readiness::failed || readiness == EchoSocket::Readiness::broken) break;
            if (readiness == EchoSocket::Readiness::readable) {
                buffer.fill(0);
                Address sender;
                const long received = socket.receive(buffer, sender);
                // Read before the reply is parsed, so that parsing does not add to the measured
                // time.
                const std::int64_t receiveTime = nanoseconds(clock);
                if (received >= 1 && sourceMatches(sender, destination)) {
                    const auto length = std::min(static_cast<std::size_t>(received), buffer.size());
                    const auto sequence =
                        parseReply(std::span<const std::uint8_t>(buffer.data(), length), identifier, payload, ipv6);
                    // A sequence number that was never sent is ignored, as are duplicates and
                    // replies more than 1500 ms after their request.
                    const auto request = sequence ? sent.find(*sequence) : sent.end();
                    if (request != sent.end() && !answered.contains(*sequence) && receiveTime >= request->second &&
                        receiveTime - request->second <= replyLimit) {
                        answered.insert(*sequence);
                        // Converts to milliseconds: 12,500,000 ns becomes 12.5.
                        roundTrips.push_back(static_cast<double>(receiveTime - request->second) / 1e6);
                        if (cancellation.isStopped()) break;
                        continue;
                    }
                }
            }
            if (cancellation.isStopped()) break;
        }
    }
    // Partial results are discarded on cancellation, even if the stop came after the last reply.
    if (cancellation.isStopped()) return {};
    // Holds between zero and five times, one for each request answered in time.
    return roundTrips;
}

asio::awaitable<std::vector<double>> measure(std::string host) {
    // A cancelled caller gets an empty list, not the cancellation error.
    return withoutCancellationThrow(measureOnWorker(std::move(host)));
}

}  // namespace orvinta::ICMPPinger
