// Name-server answers to the resolver's look-ups of a remote's host name:
// c-ares parses them and the resolver turns the addresses into records.
// The channel's sockets are ours: every query is answered at once from the
// input, a run of 16-bit-length-prefixed answer bodies, one per query in
// turn (the last one again when they run out). A body holds the answer's
// flags (2 bytes) and its answer, authority and additional counts (2 bytes
// each), then the records; the header's id and the question are the query's.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../../src/ResolverChannel.hpp"
#include "CorvaneCore/DNSResolver.hpp"

using namespace corvane;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The answers of one look-up and the sockets its channel made.
struct Exchange {
    std::vector<Bytes> bodies;
    std::size_t next = 0;
    struct Socket {
        int peer = -1;
        sockaddr_storage server{};
        socklen_t serverLength = 0;
    };
    std::map<ares_socket_t, Socket> sockets;
};

std::mutex inputLock;
std::shared_ptr<Exchange> pendingExchange;
// The channel of the running look-up; the resolver makes one at a time.
std::shared_ptr<Exchange> activeExchange;

// The query's question section: its name and the type and class after it.
std::optional<std::size_t> questionEnd(const Bytes& query) {
    std::size_t at = 12;
    while (at < query.size()) {
        const std::uint8_t length = query[at];
        if (length == 0) return at + 1 + 4 <= query.size() ? std::optional(at + 1 + 4) : std::nullopt;
        if ((length & 0xC0) != 0) return std::nullopt;
        at += 1 + length;
    }
    return std::nullopt;
}

Bytes answerTo(const Bytes& query, const Bytes& body) {
    Bytes answer(query.begin(), query.begin() + 2);
    for (std::size_t i = 0; i < 8; ++i) answer.push_back(i < body.size() ? body[i] : 0);
    answer[2] |= 0x80;  // a response
    // One question, the query's.
    answer.insert(answer.begin() + 4, {0x00, 0x01});
    const auto end = questionEnd(query);
    if (end) answer.insert(answer.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(*end));
    if (body.size() > 8) answer.insert(answer.end(), body.begin() + 8, body.end());
    return answer;
}

ares_socket_t openSocket(int domain, int type, int, void* data) {
    auto* exchange = static_cast<Exchange*>(data);
    if ((type & SOCK_STREAM) == SOCK_STREAM || (domain != AF_INET && domain != AF_INET6)) {
        errno = EAFNOSUPPORT;
        return ARES_SOCKET_BAD;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return ARES_SOCKET_BAD;
    exchange->sockets[pair[0]].peer = pair[1];
    return pair[0];
}

int closeSocket(ares_socket_t fd, void* data) {
    auto* exchange = static_cast<Exchange*>(data);
    if (const auto found = exchange->sockets.find(fd); found != exchange->sockets.end()) {
        ::close(found->second.peer);
        exchange->sockets.erase(found);
    }
    return ::close(fd);
}

int connectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void* data) {
    auto& socket = static_cast<Exchange*>(data)->sockets[fd];
    socket.serverLength = std::min<socklen_t>(length, sizeof socket.server);
    std::memcpy(&socket.server, address, socket.serverLength);
    return 0;
}

ares_ssize_t sendQuery(ares_socket_t fd, const iovec* parts, int count, void* data) {
    auto* exchange = static_cast<Exchange*>(data);
    Bytes query;
    for (int i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const std::uint8_t*>(parts[i].iov_base);
        query.insert(query.end(), bytes, bytes + parts[i].iov_len);
    }
    if (query.size() >= 12 && !exchange->bodies.empty()) {
        const Bytes& body = exchange->bodies[std::min(exchange->next, exchange->bodies.size() - 1)];
        ++exchange->next;
        const Bytes answer = answerTo(query, body);
        [[maybe_unused]] const auto sent = ::send(exchange->sockets[fd].peer, answer.data(), answer.size(), 0);
    }
    return static_cast<ares_ssize_t>(query.size());
}

ares_ssize_t receiveAnswer(ares_socket_t fd, void* buffer, size_t length, int flags, sockaddr* from,
                           ares_socklen_t* fromLength, void* data) {
    auto& socket = static_cast<Exchange*>(data)->sockets[fd];
    const auto received = ::recv(fd, buffer, length, flags);
    if (received >= 0 && from && fromLength) {
        const socklen_t copied = std::min<socklen_t>(*fromLength, socket.serverLength);
        std::memcpy(from, &socket.server, copied);
        *fromLength = socket.serverLength;
    }
    return received;
}

const ares_socket_functions functions{openSocket, closeSocket, connectSocket, receiveAnswer, sendQuery};

void giveSockets(ares_channel channel) {
    std::lock_guard guard(inputLock);
    activeExchange = std::move(pendingExchange);
    if (!activeExchange) activeExchange = std::make_shared<Exchange>();
    ares_set_socket_functions(channel, &functions, activeExchange.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool hooked = [] {
        detail::setResolverChannelHook(&giveSockets);
        return true;
    }();
    (void)hooked;

    auto exchange = std::make_shared<Exchange>();
    std::size_t at = 0;
    while (at + 2 <= size && exchange->bodies.size() < 16) {
        const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const std::size_t end = std::min(size, at + length);
        exchange->bodies.emplace_back(data + at, data + end);
        at = end;
    }
    if (exchange->bodies.empty()) return 0;
    {
        std::lock_guard guard(inputLock);
        pendingExchange = exchange;
    }

    boost::asio::io_context io;
    std::optional<DNSResolver::Result> outcome;
    int outcomes = 0;
    DNSResolver::resolve("remote.fuzz.invalid", 20000, io.get_executor(), [&](DNSResolver::Result result) {
        ++outcomes;
        outcome = std::move(result);
    });
    while (!outcome) io.run_one();
    if (const auto* records = std::get_if<std::vector<DNSRecord>>(&*outcome)) {
        // Every record is an address in numeric form.
        if (records->empty()) __builtin_trap();
        for (const auto& record : *records) {
            if (record.address.empty() || record.address.find('\0') != std::string::npos) __builtin_trap();
        }
    }
    if (outcomes != 1) __builtin_trap();
    return 0;
}
