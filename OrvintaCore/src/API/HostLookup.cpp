/*
 * Resolves a host name with c-ares on an Asio executor, without blocking a thread. c-ares reports
 * which sockets it wants watched; Asio waits on them and hands each readiness, and each time-out,
 * back to c-ares until it delivers the answer. `make` prepares the channel, `resolve` starts the
 * query and suspends, and `cancel` ends it early. All of it shares one `State` without a lock, so
 * calls and handlers must not run at the same time. `finished` is never reset, so one object
 * serves one look-up.
 */
#include "HostLookup.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace orvinta::detail {

namespace asio = boost::asio;

struct HostLookup::State : std::enable_shared_from_this<HostLookup::State> {
    // The want flags hold what c-ares last asked for, the pending flags whether an Asio wait is
    // outstanding. Keeping them apart prevents two waits for the same direction.
    struct Watch {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        bool wantRead = false;
        bool wantWrite = false;
        bool readPending = false;
        bool writePending = false;
    };

    explicit State(asio::any_io_executor ex) : executor(ex), timer(ex), done(ex) {}

    asio::any_io_executor executor;
    ares_channel channel = nullptr;
    std::map<int, Watch> watches;
    asio::steady_timer timer;   // c-ares' own time-outs
    asio::steady_timer done;    // cancelled when the answer is in
    bool finished = false;
    bool destroying = false;
    Result result;

    // Ends the look-up with `status` when its own machinery fails (no memory,
    // a descriptor that cannot be watched). The handlers and c-ares callbacks
    // below run inside io_context::run() or c-ares: nothing may leave them.
    void abandon(int status) noexcept {
        // The first outcome stands. A later failure must not overwrite a result that the waiting
        // coroutine may already be reading.
        if (finished) return;
        result.status = status;
        // Drops endpoints from a half-copied answer; the name servers stay in the result.
        result.endpoints.clear();
        finished = true;
        try {
            if (!destroying) done.cancel();
        } catch (...) {
        }
    }

    template <class F>
    void guarded(F&& work) noexcept {
        try {
            work();
        } catch (const std::bad_alloc&) {
            abandon(ARES_ENOMEM);
        } catch (...) {
            abandon(ARES_ECONNREFUSED);
        }
    }

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<State*>(data);
        self->guarded([&] { self->socketState(fd, readable, writable); });
    }

    void socketState(ares_socket_t fd, int readable, int writable) {
        // During destruction `arm` could not work, since shared_from_this throws once the last
        // owner is gone.
        if (destroying) return;
        // Neither direction wanted means c-ares is done with this socket. It must be let go now,
        // as the same number may soon stand for a new socket.
        if (!readable && !writable) {
            auto it = watches.find(fd);
            if (it != watches.end()) {
                forget(it->second);
                watches.erase(it);
            }
            return;
        }
        auto& watch = watches[fd];
        if (!watch.descriptor) watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(executor, fd);
        watch.wantRead = readable != 0;
        watch.wantWrite = writable != 0;
        arm(fd);
    }

    // Stops watching without closing: the descriptor belongs to c-ares.
    static void forget(Watch& watch) {
        // The pending waits are cancelled first and their handlers run with an error; releasing
        // then keeps Asio from closing a socket that c-ares will close itself.
        if (!watch.descriptor) return;
        boost::system::error_code ignored;
        watch.descriptor->cancel(ignored);
        (void)watch.descriptor->release();
    }

    static void onAnswer(void* data, int status, int, struct ares_addrinfo* info) {
        auto* self = static_cast<State*>(data);
        // After `abandon` the query may still be running inside c-ares. Its late answer is only
        // freed, because the callback owns `info`.
        if (self->finished) {  // abandoned before
            if (info) ares_freeaddrinfo(info);
            return;
        }
        self->guarded([&] { self->answer(status, info); });
        if (info) ares_freeaddrinfo(info);
        // Set before the wake-up below, since the coroutine checks this flag and not the timer's
        // outcome.
        self->finished = true;
        if (!self->destroying) self->guarded([&] { self->done.cancel(); });
    }

    void answer(int status, const struct ares_addrinfo* info) {
        result.status = status;
        if (status == ARES_SUCCESS && info) {
            for (auto* node = info->nodes; node; node = node->ai_next) {
                if (node->ai_family == AF_INET) {
                    auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
                    asio::ip::address_v4::bytes_type bytes;
                    std::memcpy(bytes.data(), &sin->sin_addr, 4);
                    // Address bytes are already in network order, as Asio expects them, but the
                    // port must be converted: the bytes 01 BB become 443.
                    result.endpoints.emplace_back(asio::ip::address_v4(bytes), ntohs(sin->sin_port));
                } else if (node->ai_family == AF_INET6) {
                    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
                    asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
                    // The scope is kept because a link-local address cannot be reached without its
                    // interface.
                    result.endpoints.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id),
                                                  ntohs(sin6->sin6_port));
                }
            }
        }
    }

    void arm(int fd) {
        auto it = watches.find(fd);
        if (it == watches.end()) return;
        auto& watch = it->second;
        // Each handler holds a reference, so the state outlives every wait it has started.
        auto self = shared_from_this();
        // An Asio wait fires once, so `ready` calls this again after each event; the pending flag
        // stops a second wait when c-ares repeats its request.
        if (watch.wantRead && !watch.readPending) {
            watch.readPending = true;
            watch.descriptor->async_wait(asio::posix::stream_descriptor::wait_read, [self, fd](boost::system::error_code ec) {
                self->guarded([&] { self->ready(fd, true, ec); });
            });
        }
        if (watch.wantWrite && !watch.writePending) {
            watch.writePending = true;
            watch.descriptor->async_wait(asio::posix::stream_descriptor::wait_write, [self, fd](boost::system::error_code ec) {
                self->guarded([&] { self->ready(fd, false, ec); });
            });
        }
    }

    void ready(int fd, bool read, boost::system::error_code ec) {
        auto it = watches.find(fd);
        // Cleared even on an error, or this direction could never be armed again.
        if (it != watches.end()) (read ? it->second.readPending : it->second.writePending) = false;
        if (ec || destroying || it == watches.end()) return;
        // May call back into `socketState` and erase this watch, so `it` must not be used
        // afterwards; `arm` looks the descriptor up again.
        ares_process_fd(channel, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        arm(fd);
        scheduleTimeout();
    }

    void scheduleTimeout() {
        if (finished || destroying) return;
        timeval tv{};
        // A null return means that no query is waiting for a time-out.
        if (!ares_timeout(channel, nullptr, &tv)) return;
        // Setting a new expiry cancels the previous wait, whose handler then returns on its error,
        // so only one time-out is live.
        timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
        auto self = shared_from_this();
        timer.async_wait([self](boost::system::error_code ec) {
            if (ec || self->destroying) return;
            self->guarded([&] {
                // With no socket given, c-ares handles only expired queries, by trying again or
                // giving up.
                ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                self->scheduleTimeout();
            });
        });
    }

    ~State() {
        // The order matters: the flag silences the callbacks that ares_destroy triggers for open
        // queries, and the descriptors are released before c-ares closes the sockets. The members
        // those callbacks touch still exist while this body runs.
        destroying = true;
        for (auto& [fd, watch] : watches) forget(watch);
        watches.clear();
        if (channel) ares_destroy(channel);
    }
};

std::shared_ptr<HostLookup> HostLookup::make(asio::any_io_executor executor, const std::vector<std::string>& nameServers) {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    auto state = std::make_shared<State>(executor);
    ares_options options{};
    options.sock_state_cb = &State::onSocketState;
    // c-ares holds a bare pointer. It stays valid because the channel is destroyed in the
    // destructor of this same state.
    options.sock_state_cb_data = state.get();
    if (ares_init_options(&state->channel, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
        // Keeps the destructor from destroying a channel that was never set up.
        state->channel = nullptr;
        throw std::runtime_error("c-ares channel could not be created");
    }
    // An empty list leaves the servers that c-ares took from the system's configuration.
    if (!nameServers.empty()) {
        std::string csv;
        for (const auto& server : nameServers) csv += (csv.empty() ? "" : ",") + server;
        if (ares_set_servers_ports_csv(state->channel, csv.c_str()) != ARES_SUCCESS)
            throw std::invalid_argument("bad name server list: " + csv);
    }
    // Reads back the servers actually in use, so that the result can name them whichever way they
    // were chosen.
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(state->channel, &servers) == ARES_SUCCESS) {
        for (auto* node = servers; node; node = node->next) {
            if (node->family == AF_INET) {
                asio::ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), &node->addr.addr4, 4);
                state->result.nameServers.emplace_back(asio::ip::address_v4(bytes));
            } else if (node->family == AF_INET6) {
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &node->addr.addr6, 16);
                state->result.nameServers.emplace_back(asio::ip::address_v6(bytes));
            }
        }
        ares_free_data(servers);
    }
    return std::shared_ptr<HostLookup>(new HostLookup(std::move(state)));
}

HostLookup::~HostLookup() = default;

asio::awaitable<HostLookup::Result> HostLookup::resolve(std::string host, std::uint16_t port) {
    // This copy keeps the state alive while the coroutine is suspended, even if the HostLookup
    // goes away.
    auto state = state_;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    // A timer that never expires serves as a signal: cancelling it wakes the coroutine.
    state->done.expires_at(asio::steady_timer::time_point::max());
    // The answer can arrive inside this call, for instance for a numeric address. `finished` is
    // then already set and the loop below is skipped.
    ares_getaddrinfo(state->channel, host.c_str(), service.c_str(), &hints, &State::onAnswer, state.get());
    state->scheduleTimeout();
    while (!state->finished) {
        // The cancelled wait comes back as a value, not an exception, since here it is the normal
        // wake-up.
        co_await state->done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Otherwise a pending time-out would hold the state until it expired.
    state->timer.cancel();
    co_return state->result;
}

void HostLookup::cancel() {
    // c-ares answers the open query with a cancelled status through `onAnswer`, so `resolve`
    // returns normally with that status and no endpoints.
    if (!state_->finished && state_->channel) ares_cancel(state_->channel);
}

}  // namespace orvinta::detail
