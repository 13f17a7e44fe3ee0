/*
 * Runs a small DNS server on its own thread and starts the process's resolver where it sees that
 * server's resolv.conf and hosts file. The first call of shared builds this in a fixed order,
 * ending with one resolution from a thread with private mounts. After that setAnswer stores
 * entries, the server thread looks them up and counts queries in answer, and resolveAndWait
 * collects what the resolver delivers. One lock guards entries and counts; the list of delayed
 * replies belongs to the server thread alone.
 */
#include "ResolverLab.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"

namespace corvane::testing {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string readName(const std::uint8_t* packet, std::size_t length, std::size_t& offset) {
    std::string name;
    while (offset < length) {
        const std::uint8_t size = packet[offset++];
        if (size == 0) return name;
        // A length above 63 covers compression pointers, whose top two bits are set; the second
        // test keeps the copy inside the packet.
        if (size > 63 || offset + size > length) break;
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < size; ++i) name += static_cast<char>(std::tolower(packet[offset + i]));
        offset += size;
    }
    throw std::runtime_error("bad question");
}

void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

struct ResolverLab::Impl {
    orvinta::lab::Namespace ns;
    orvinta::testing::TempFolder files;
    int socket = -1;
    std::atomic<bool> stopping{false};
    std::thread server;
    mutable std::mutex lock;
    std::map<std::string, NameAnswer> answers;
    std::map<std::string, int> counts;
    asio::io_context* callbacks = nullptr;

    struct Reply {
        Clock::time_point due;
        sockaddr_in to;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Reply> delayed;

    ~Impl() {
        // The thread must be joined before the descriptor is closed, or serve could poll a closed
        // or reused number. It notices the flag within about one 50 ms poll.
        stopping = true;
        if (server.joinable()) server.join();
        if (socket >= 0) close(socket);
    }

    // The reply to one query, or nothing to stay silent.
    std::optional<std::vector<std::uint8_t>> answer(const std::uint8_t* query, std::size_t length,
                                                    std::chrono::milliseconds& delay) {
        if (length < 12) return std::nullopt;
        std::size_t offset = 12;
        const std::string name = readName(query, length, offset);
        if (offset + 4 > length) return std::nullopt;
        const unsigned type = (query[offset] << 8) | query[offset + 1];
        const std::size_t questionEnd = offset + 4;

        NameAnswer entry;
        {
            // The query is counted before the entry is examined, so silent and unknown names count
            // too. The entry is copied out because setAnswer may replace it once the lock is
            // released.
            std::lock_guard guard(lock);
            ++counts[name];
            auto it = answers.find(name);
            if (it == answers.end()) {
                entry.nxdomain = true;
            } else {
                entry = it->second;
            }
        }
        if (entry.silent) return std::nullopt;
        delay = entry.delay;

        std::vector<std::string> addresses;
        // 1 is A and 28 is AAAA. Another type, or a family without addresses, gives an empty
        // answer with rcode 0: the name exists but has no such record.
        if (!entry.nxdomain) addresses = type == 1 ? entry.ipv4 : type == 28 ? entry.ipv6 : std::vector<std::string>{};
        std::vector<std::uint8_t> out(query, query + 4);
        out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // QR, RD echoed
        out[3] = static_cast<std::uint8_t>(0x80 | (entry.nxdomain ? 3 : 0));  // RA, rcode
        put16(out, 1);
        put16(out, static_cast<unsigned>(addresses.size()));
        put16(out, 0);
        put16(out, 0);
        // Copied from the raw query, so the client gets its own upper and lower case back although
        // the lookup used lower case.
        out.insert(out.end(), query + 12, query + questionEnd);
        for (const auto& address : addresses) {
            // A compression pointer: the top two bits mark it and the rest is 12, where the
            // question's name starts. Type, class IN and a 32-bit lifetime of 60 seconds, written
            // as two halves, follow.
            put16(out, 0xc00c);
            put16(out, type);
            put16(out, 1);
            put16(out, 0);
            put16(out, 60);
            std::uint8_t bytes[16];
            const bool v4 = type == 1;
            if (inet_pton(v4 ? AF_INET : AF_INET6, address.c_str(), bytes) != 1)
                throw std::runtime_error("bad lab address " + address);
            put16(out, v4 ? 4 : 16);
            out.insert(out.end(), bytes, bytes + (v4 ? 4 : 16));
        }
        return out;
    }

    void serve() {
        while (!stopping) {
            int waitMs = 50;
            const auto now = Clock::now();
            for (auto it = delayed.begin(); it != delayed.end();) {
                if (it->due <= now) {
                    sendto(socket, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<sockaddr*>(&it->to),
                           sizeof it->to);
                    it = delayed.erase(it);
                } else {
                    // The cast cuts off fractions and the added 1 rounds up: 20.7 ms becomes 21,
                    // and 0.4 ms becomes 1 instead of a zero wait that would spin.
                    waitMs = std::min<int>(waitMs, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                        it->due - now).count()) + 1);
                    ++it;
                }
            }
            pollfd fd{socket, POLLIN, 0};
            if (poll(&fd, 1, waitMs) <= 0) continue;
            std::uint8_t packet[1500];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const auto received =
                recvfrom(socket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (received <= 0) continue;
            // An exception leaving a thread's function ends the process, so a malformed packet is
            // dropped here and the loop goes on.
            try {
                std::chrono::milliseconds delay{0};
                auto reply = answer(packet, static_cast<std::size_t>(received), delay);
                if (!reply) continue;
                if (delay.count() > 0) {
                    // Held back in a list rather than slept on, so other queries are answered
                    // meanwhile and may overtake this one.
                    delayed.push_back({Clock::now() + delay, from, std::move(*reply)});
                } else {
                    sendto(socket, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                }
            } catch (const std::exception&) {
            }
        }
    }
};

ResolverLab* ResolverLab::shared(std::string& reason) {
    static std::string failure;
    // A static initialiser runs once even with concurrent callers. A failure is kept too: later
    // calls get the same null and reason without a second attempt.
    static ResolverLab* lab = []() -> ResolverLab* {
        failure = orvinta::lab::unavailableReason();
        if (!failure.empty()) return nullptr;
        try {
            auto impl = std::make_unique<Impl>();
            impl->ns.ip({"link", "set", "lo", "up"});
            // Unmarked sockets find 127/8 unreachable; marked ones take the local table.
            impl->ns.ip({"rule", "del", "priority", "0"});
            impl->ns.ip({"rule", "add", "priority", "1000", "lookup", "local"});
            // The literal must equal socketMark: a marked packet skips this rule and goes on to
            // the local table at 1000.
            impl->ns.ip({"rule", "add", "priority", "10", "not", "fwmark", "0x77", "lookup", "77"});
            impl->ns.ip({"route", "add", "unreachable", "127.0.0.0/8", "table", "77"});
            // The source check of arriving packets looks up with their mark too.
            impl->ns.exec({"sysctl", "-q", "-w", "net.ipv4.conf.all.src_valid_mark=1"});
            DNSResolver::setSocketMark(socketMark);
            {
                std::ofstream(impl->files / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n";
                std::ofstream(impl->files / "hosts") << "127.0.0.1 localhost\n10.9.9.9 fromhosts.lab.test\n";
            }
            impl->socket = impl->ns.run([] {
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const std::uint32_t mark = socketMark;
                // Replies go to 127/8 as well, so without the mark they would meet the unreachable
                // route.
                if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(53);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                    throw std::runtime_error(std::string("name server bind: ") + std::strerror(errno));
                return fd;
            });
            impl->server = std::thread([raw = impl.get()] { raw->serve(); });

            impl->callbacks = new asio::io_context(1);
            std::thread([context = impl->callbacks] {
                // Without the guard run() would return as soon as no handler was waiting, and
                // later completions would not run.
                auto guard = asio::make_work_guard(*context);
                context->run();
            }).detach();

            // The resolver's thread starts on the first resolution and keeps
            // the namespaces of the thread that started it.
            const auto resolv = (impl->files / "resolv.conf").string();
            const auto hosts = (impl->files / "hosts").string();
            const auto queue = impl->callbacks->get_executor();
            impl->ns.run([&] {
                if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare mount namespace failed");
                // The new mount namespace inherits shared propagation, so without this the binds
                // below could show up in the mounts outside it.
                if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    throw std::runtime_error("private mounts failed");
                if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
                    mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
                    throw std::runtime_error(std::string("bind mount failed: ") + std::strerror(errno));
                std::mutex m;
                std::condition_variable cv;
                bool done = false;
                // A name, not a literal: a literal never reaches the resolver's thread.
                DNSResolver::resolve("fromhosts.lab.test", 5000, queue, [&](DNSResolver::Result) {
                    std::lock_guard guard(m);
                    done = true;
                    cv.notify_all();
                });
                std::unique_lock guard(m);
                if (!cv.wait_for(guard, std::chrono::seconds(10), [&] { return done; }))
                    throw std::runtime_error("resolver did not start");
            });
            static ResolverLab* made = new ResolverLab(std::move(impl));
            // The namespace goes at exit; the resolver's thread stays in it.
            std::atexit([] { delete made; });
            return made;
        } catch (const std::exception& error) {
            failure = std::string("resolver lab: ") + error.what();
            return nullptr;
        }
    }();
    reason = failure;
    return lab;
}

ResolverLab::ResolverLab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResolverLab::~ResolverLab() = default;

void ResolverLab::setAnswer(const std::string& name, NameAnswer answer) {
    std::lock_guard guard(impl_->lock);
    impl_->answers[name] = std::move(answer);
}

// Counts packets, not resolutions: a lookup that asks for both A and AAAA adds 2, and a retry adds
// more.
int ResolverLab::queryCount(const std::string& name) const {
    std::lock_guard guard(impl_->lock);
    auto it = impl_->counts.find(name);
    return it == impl_->counts.end() ? 0 : it->second;
}

asio::any_io_executor ResolverLab::queue() const { return impl_->callbacks->get_executor(); }

// Must not be called on the lab's queue: it blocks until a handler posted there has run, and the
// queue has one thread.
ResolveRun resolveAndWait(ResolverLab& lab, const std::string& name, int timeoutMs, std::chrono::milliseconds settle) {
    // Held by shared_ptr, because a late outcome can run the handler after the function has
    // returned.
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        ResolveRun run;
        Clock::time_point start = Clock::now();
    };
    auto shared = std::make_shared<Shared>();
    std::thread::id queueThread;
    {
        // The queue's one thread, to tell whether the handler ran on it.
        std::promise<std::thread::id> id;
        auto future = id.get_future();
        asio::post(lab.queue(), [&id] { id.set_value(std::this_thread::get_id()); });
        queueThread = future.get();
    }
    DNSResolver::resolve(name, timeoutMs, lab.queue(), [shared, queueThread](DNSResolver::Result result) {
        std::lock_guard guard(shared->lock);
        if (shared->run.outcomes.empty())
            shared->run.elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shared->start);
        if (std::this_thread::get_id() != queueThread) shared->run.onQueue = false;
        shared->run.outcomes.push_back(std::move(result));
        shared->changed.notify_all();
    });
    std::unique_lock guard(shared->lock);
    // Running out of time does not throw: outcomes stays empty and elapsed zero, so the caller has
    // to check for that.
    shared->changed.wait_for(guard, std::chrono::seconds(10), [&] { return !shared->run.outcomes.empty(); });
    guard.unlock();
    // The lock is released during this wait so that the handler can add a further outcome; two
    // entries then show that completion was delivered twice.
    std::this_thread::sleep_for(settle);
    guard.lock();
    return shared->run;
}

}  // namespace corvane::testing
