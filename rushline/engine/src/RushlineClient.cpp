/*
 * Opens a proxy connection for a signed grant and replaces it before that grant runs out. Client
 * is one connection: newWithFactory verifies the token, builds the config and handshakes, and a
 * timer thread closes the connection at the expiry. Managed holds the current Client, and its
 * renewal thread asks the GrantSource for a successor token, checks it, connects a fresh Client
 * and swaps it in under a mutex. Each thread shares a State with its owner through a shared_ptr.
 * protectedFactory makes the UDP sockets and shows each one to the host's callback before binding
 * it.
 */
#include "rushline/engine/client/RushlineClient.hpp"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "rushline/engine/Errors.hpp"
#include "rushline/proxycore/Config.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/ProxyClient.hpp"

namespace orvinta::rushline::client {
namespace {

using namespace std::chrono_literals;

// Both bounds are inclusive: withBuilder takes 100 ms and 60 s, but refuses 99 ms and 61 s.
constexpr auto minWindow = std::chrono::nanoseconds(100ms);
constexpr auto maxWindow = std::chrono::nanoseconds(60s);
// Floor for the wait between renewals. Without it a window longer than the grant's remaining life
// would give a deadline in the past and a loop that never sleeps.
constexpr auto minRenewalWait = std::chrono::nanoseconds(100ms);
constexpr auto retryPause = std::chrono::nanoseconds(200ms);
// Cap on the time a GrantSource gets for one token. A shorter window wins: 1 s stays 1 s, while 60
// s becomes 3 s.
constexpr auto maxSourceTime = std::chrono::nanoseconds(3s);

// Every certificate of the PEM text, as DER.
std::vector<proxycore::DERCertificate> certificatePool(std::string_view pem) {
    std::vector<proxycore::DERCertificate> pool;
    // The BIO reads the caller's text in place and makes no copy, so `pem` must stay valid until
    // the loop is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return pool;
    for (;;) {
        // Null means the end of the text or a block that does not parse. Either one ends the loop,
        // and the certificates read so far are kept.
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        unsigned char* der = nullptr;
        // With `der` null, i2d_X509 allocates the buffer itself, which is why it is released with
        // OPENSSL_free below.
        const int length = i2d_X509(cert, &der);
        if (length > 0) pool.emplace_back(der, der + length);
        OPENSSL_free(der);
        X509_free(cert);
    }
    // Running off the end of the PEM text leaves an error in this thread's OpenSSL queue. It is
    // cleared so that a later OpenSSL call is not blamed for it.
    ERR_clear_error();
    return pool;
}

std::optional<proxycore::NetworkAddress> endpointAddress(std::string_view endpoint) {
    // The last colon splits host and port, since an IPv6 host has colons of its own: "[::1]:443"
    // gives "[::1]" and "443", and the brackets are then removed.
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = endpoint.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const std::string_view digits = endpoint.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it cannot overflow. "70000" passes here
    // and is refused by the range check after the loop.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return proxycore::NetworkAddress::FromIPPort(host, static_cast<std::uint16_t>(port));
}

// The identity of a session's grants: a successor must keep all of it.
bool sameSession(const contract::Grant& a, const contract::Grant& b) {
    // Revision and expiry are left out because a successor has to differ in them; attempt()
    // compares those two itself.
    return a.Environment == b.Environment && a.AccountID == b.AccountID && a.DeviceID == b.DeviceID &&
           a.SessionID == b.SessionID && a.NodeID == b.NodeID && a.NodeEpoch == b.NodeEpoch && a.Region == b.Region &&
           a.Endpoint == b.Endpoint && a.ServerName == b.ServerName;
}

}  // namespace

// Client.

std::shared_ptr<Client> Client::newWithFactory(std::string_view token, std::span<const std::uint8_t> issuerKey,
                                               std::string_view serverCA,
                                               std::shared_ptr<proxycore::ConnFactory> factory,
                                               std::shared_ptr<Clock> clock) {
    // Verification comes first and throws on a bad token, so the endpoint and server name used
    // below come from a grant that the issuer key has confirmed.
    const contract::Grant grant = contract::Verify(issuerKey, token, clock->unixSeconds());
    auto pool = certificatePool(serverCA);
    if (pool.empty()) throw RushlineError("rushline_invalid_ca");
    const auto server = endpointAddress(grant.Endpoint);
    if (!server) throw RushlineError("rushline_invalid_transport_address");

    auto config = std::make_shared<proxycore::Config>();
    config->ConnFactory = std::move(factory);
    config->ServerAddr = *server;
    config->Auth = std::string(token);
    config->TLSConfig.ServerName = grant.ServerName;
    config->TLSConfig.RootCAs = std::move(pool);
    // Windows start at 256 KiB per stream and 1 MiB per connection and may double. At either size
    // four full streams fill the connection's window: 4 x 262,144 = 1,048,576.
    config->QUICConfig.InitialStreamReceiveWindow = 262'144;
    config->QUICConfig.MaxStreamReceiveWindow = 524'288;
    config->QUICConfig.InitialConnectionReceiveWindow = 1'048'576;
    config->QUICConfig.MaxConnectionReceiveWindow = 2'097'152;
    // Three keep-alives, at 3, 6 and 9 s, fit into the idle limit, so a quiet connection is not
    // dropped for one lost packet.
    config->QUICConfig.MaxIdleTimeout = 10s;
    config->QUICConfig.KeepAlivePeriod = 3s;
    config->CongestionConfig.Type = "bbr";
    config->FastOpen = false;
    config->TCPRequestTimeout = 5s;
    config->MaxUDPSessions = 16;
    config->UDPReceiveQueue = 32;
    config->OrvintaBoundedUDP = grant.IsSession();

    proxycore::NewClientResult made;
    try {
        made = proxycore::NewClient(config);
    } catch (...) {
        // Whatever the connection attempt threw, the caller sees this single code.
        throw RushlineError("rushline_handshake_failed");
    }
    // The handshake may have outlasted the grant.
    const std::int64_t left = grant.ExpiresAt - clock->unixSeconds();
    // The connection is already open here, so it is closed before the throw.
    if (left <= 0) {
        made.Client->Close();
        throw RushlineError(errInvalidGrant);
    }
    // The limit follows the profile the node announced in the handshake; any other answer gets the
    // default.
    const std::uint64_t limit =
        made.Info.OrvintaFlowProfile == boundedFlowProfile ? boundedFlowLimit : defaultFlowLimit;
    // The remaining seconds become a point on the continuous() clock, which the timer and the
    // renewal compare with from here on. With 60 s left, the expiry is continuous() + 60 s. Moving
    // `clock` in the same call is fine: make_shared takes references, so the move happens only
    // after the expiry has been computed.
    return std::make_shared<Client>(std::move(made.Client), grant, limit,
                                    clock->continuous() + std::chrono::seconds(left), std::move(clock));
}

// Shared by the Client and its timer thread, so it lives until both have let go of it.
struct Client::State {
    State(std::unique_ptr<proxycore::Client> connection, std::shared_ptr<Clock> timeSource)
        : proxy(std::move(connection)), clock(std::move(timeSource)) {}

    void close() {
        // Callers and the timer may close at the same time. One of them does the work, and the
        // others return once it is finished.
        std::call_once(closeOnce, [this] {
            closed = true;
            {
                // The flag changes under the mutex the timer waits with; otherwise the notify
                // could fall between its check and its sleep and be lost.
                std::lock_guard lock(timerMu);
                stopTimer = true;
            }
            timerCv.notify_all();
            // An exception leaving call_once would count as a call that never happened, and the
            // next close() would run all of this again.
            try {
                proxy->Close();
            } catch (const std::exception&) {
            }
        });
    }

    // Closes the connection at the expiry, unless closed before.
    void timer(std::chrono::nanoseconds expiry) {
        std::unique_lock lock(timerMu);
        const bool stopped = clock->waitUntil(lock, timerCv, expiry, [this] { return stopTimer; });
        // close() locks timerMu itself, so calling it with the lock still held would deadlock this
        // thread.
        lock.unlock();
        if (!stopped) close();
    }

    const std::unique_ptr<proxycore::Client> proxy;
    const std::shared_ptr<Clock> clock;
    std::once_flag closeOnce;
    std::atomic<bool> closed{false};
    std::mutex timerMu;
    std::condition_variable timerCv;
    bool stopTimer = false;
};

Client::Client(std::unique_ptr<proxycore::Client> proxy, contract::Grant grant, std::uint64_t flowLimit,
               std::chrono::nanoseconds expiry, std::shared_ptr<Clock> clock)
    : grant_(std::move(grant)), flowLimit_(flowLimit), expiry_(expiry),
      state_(std::make_shared<State>(std::move(proxy), std::move(clock))) {
    timer_ = platform::JoiningThread([state = state_, expiry] { state->timer(expiry); });
}

Client::~Client() {
    // Closing first wakes the timer thread, so it does not sleep on until the expiry.
    Close();
    timer_.release();
}

void Client::Close() { state_->close(); }

bool Client::closed() const { return state_->closed.load(); }

std::unique_ptr<proxycore::StreamConn> Client::TCP(std::string_view address) { return state_->proxy->TCP(address); }

std::unique_ptr<proxycore::HyUDPConn> Client::UDP() { return state_->proxy->UDP(); }

// Managed.

std::shared_ptr<Managed> Managed::newManaged(std::span<const std::uint8_t> issuerKey, std::string_view serverCA,
                                             GrantSource source, std::chrono::nanoseconds window,
                                             std::shared_ptr<proxycore::ConnFactory> factory,
                                             std::shared_ptr<Clock> clock) {
    // The builder runs again for each renewal, long after this call has returned, so it keeps its
    // own copies of the key and the CA text instead of the caller's views.
    std::vector<std::uint8_t> key(issuerKey.begin(), issuerKey.end());
    Builder builder = [key, ca = std::string(serverCA), factory, clock](std::string_view token) {
        return rushline::client::Client::newWithFactory(token, key, ca, factory, clock);
    };
    return withBuilder(issuerKey, std::move(source), window, std::move(builder), std::move(clock));
}

std::shared_ptr<Managed> Managed::NewManagedProtected(std::span<const std::uint8_t> issuerKey,
                                                      std::string_view serverCA, GrantSource source,
                                                      std::chrono::nanoseconds window, SocketProtector protector,
                                                      std::shared_ptr<Clock> clock) {
    if (!protector) throw RushlineError("rushline_socket_protection_required");
    return newManaged(issuerKey, serverCA, std::move(source), window,
                      std::make_shared<protectedFactory>(std::move(protector)), std::move(clock));
}

std::shared_ptr<Managed> Managed::withBuilder(std::span<const std::uint8_t> issuerKey, GrantSource source,
                                              std::chrono::nanoseconds window, Builder builder,
                                              std::shared_ptr<Clock> clock) {
    // Window and key are checked before the source is asked, so a wrong setup costs no token and
    // no connection.
    if (window < minWindow || window > maxWindow) throw RushlineError("rushline_invalid_renewal_window");
    std::array<std::uint8_t, 32> issuer{};
    // Copies at most 32 bytes, whatever the key's length; a key of another length is refused on
    // the next line.
    std::copy_n(issuerKey.begin(), std::min(issuerKey.size(), issuer.size()), issuer.begin());
    if (issuerKey.size() != issuer.size()) throw RushlineError(errInvalidGrant);
    // The first token: the renewal context is not cancelled yet.
    SourceContext context{clock->continuous() + std::min(window, maxSourceTime), [] { return false; }};
    // The empty Grant tells the source that there is no connection yet; renewals pass the grant in
    // use. Exceptions from the source or the builder reach the caller here, whereas attempt()
    // turns them into a retry.
    const std::string token = source(context, contract::Grant{});
    auto first = builder(token);
    return std::shared_ptr<Managed>(
        new Managed(issuer, std::move(source), window, std::move(builder), std::move(clock), std::move(first)));
}

struct Managed::State {
    State(std::array<std::uint8_t, 32> issuerKey, GrantSource grantSource, std::chrono::nanoseconds renewalWindow,
          Builder clientBuilder, std::shared_ptr<Clock> timeSource, std::shared_ptr<rushline::client::Client> first)
        : issuer(issuerKey), source(std::move(grantSource)), window(renewalWindow), builder(std::move(clientBuilder)),
          clock(std::move(timeSource)), flowLimit(first->SessionFlowLimit()), current(std::move(first)) {}

    // Waits until the deadline; false once cancelled.
    bool pause(std::chrono::nanoseconds deadline) {
        std::unique_lock lock(waitMu);
        return !clock->waitUntil(lock, waitCv, deadline, [this] { return cancelled; });
    }

    void renew() {
        for (;;) {
            std::shared_ptr<rushline::client::Client> held;
            {
                std::lock_guard lock(mu);
                if (closed) break;
                held = current;
            }
            // Renewal starts one window before the expiry. With 300 s left and a window of 60 s it
            // waits 240 s; with 50 s left it waits only the 100 ms floor.
            const auto deadline = std::max(held->expiry() - window, clock->continuous() + minRenewalWait);
            {
                std::unique_lock lock(waitMu);
                clock->waitUntil(lock, waitCv, deadline, [this] { return cancelled || refresh; });
                if (cancelled) break;
                // Cleared before the attempt, so a Refresh() that arrives during the attempt stays
                // pending and starts another one.
                refresh = false;
            }
            if (attempt()) continue;
            // A failed attempt is harmless while the held grant is still valid. Once that has run
            // out, the whole Managed closes and the renewal ends.
            if (clock->continuous() >= held->expiry()) {
                close();
                break;
            }
            // A Refresh() does not shorten this pause, only a close does; the request is picked up
            // by the next wait.
            if (!pause(clock->continuous() + retryPause)) break;
        }
        {
            std::lock_guard lock(doneMu);
            done = true;
        }
        doneCv.notify_all();
    }

    bool attempt() {
        std::shared_ptr<rushline::client::Client> held;
        {
            std::lock_guard lock(mu);
            held = current;
        }
        const contract::Grant grant = held->Grant();
        std::string token;
        try {
            SourceContext context{clock->continuous() + std::min(window, maxSourceTime), [this] {
                                      // The source calls this back while it works, so attempt()
                                      // must run without waitMu held.
                                      std::lock_guard lock(waitMu);
                                      return cancelled;
                                  }};
            token = source(context, grant);
        } catch (const std::exception&) {
            return false;
        }
        contract::Grant next;
        try {
            // Verified here as well as in the builder, so that a stale or foreign grant is turned
            // down without opening a connection.
            next = contract::Verify(issuer, token, clock->unixSeconds());
        } catch (const std::exception&) {
            return false;
        }
        // An older or unrelated grant never replaces the one in use.
        if (!sameSession(next, grant) || next.Revision <= grant.Revision || next.ExpiresAt <= grant.ExpiresAt)
            return false;
        std::shared_ptr<rushline::client::Client> fresh;
        try {
            fresh = builder(token);
        } catch (const std::exception&) {
            return false;
        }
        // flowLimit is fixed by the first connection and handed out by Managed, so a successor
        // that offers fewer flows cannot keep that promise and is closed.
        if (fresh->SessionFlowLimit() < flowLimit) {
            fresh->Close();
            return false;
        }
        std::shared_ptr<rushline::client::Client> old;
        {
            // A close() may have come while the builder was connecting. The fresh client then
            // takes the place of the old one and is closed below, so no connection outlives the
            // Managed.
            std::lock_guard lock(mu);
            if (closed) {
                old = std::move(fresh);
            } else {
                old = std::exchange(current, std::move(fresh));
            }
        }
        // Closed outside mu, so live() and Revision() do not wait for it.
        old->Close();
        return true;
    }

    void close() {
        std::shared_ptr<rushline::client::Client> held;
        {
            std::lock_guard lock(mu);
            if (closed) return;
            closed = true;
            held = current;
        }
        {
            // mu has been released by now. The two mutexes are taken one after the other and never
            // nested, which rules out a deadlock over their order.
            std::lock_guard lock(waitMu);
            cancelled = true;
        }
        waitCv.notify_all();
        held->Close();
    }

    std::shared_ptr<rushline::client::Client> live() {
        std::lock_guard lock(mu);
        if (closed) throw proxycore::ClosedError();
        return current;
    }

    const std::array<std::uint8_t, 32> issuer;
    const GrantSource source;
    const std::chrono::nanoseconds window;
    const Builder builder;
    const std::shared_ptr<Clock> clock;
    const std::uint64_t flowLimit;

    // Guards `current` and `closed`, which have to be read and changed together.
    std::mutex mu;
    std::shared_ptr<rushline::client::Client> current;
    bool closed = false;

    // The renewal's wake-ups: cancellation and the one pending refresh.
    std::mutex waitMu;
    std::condition_variable waitCv;
    bool cancelled = false;
    bool refresh = false;

    // Set when the renewal loop has ended, which can be later than `closed`: a running attempt
    // finishes first.
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;
};

Managed::Managed(std::array<std::uint8_t, 32> issuer, GrantSource source, std::chrono::nanoseconds window,
                 Builder builder, std::shared_ptr<Clock> clock, std::shared_ptr<rushline::client::Client> first)
    : state_(std::make_shared<State>(issuer, std::move(source), window, std::move(builder), std::move(clock),
                                     std::move(first))),
      flowLimit_(state_->flowLimit) {
    renewal_ = platform::JoiningThread([state = state_] { state->renew(); });
}

Managed::~Managed() {
    Close();
    renewal_.release();
}

void Managed::Close() { state_->close(); }

std::unique_ptr<proxycore::StreamConn> Managed::TCP(std::string_view address) {
    // The shared_ptr from live() keeps this client in existence for the length of the call, even
    // if a renewal swaps it out meanwhile. After a close, live() throws ClosedError.
    return state_->live()->TCP(address);
}

std::unique_ptr<proxycore::HyUDPConn> Managed::UDP() { return state_->live()->UDP(); }

std::uint64_t Managed::Revision() {
    // Reads `current` directly instead of through live(), so the last revision can still be read
    // after a close.
    std::lock_guard lock(state_->mu);
    return state_->current->Grant().Revision;
}

void Managed::Refresh() {
    {
        std::lock_guard lock(state_->waitMu);
        // A flag and not a counter: several calls before the renewal thread wakes lead to one
        // attempt.
        state_->refresh = true;
    }
    state_->waitCv.notify_all();
}

bool Managed::Done(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->doneMu);
    return state_->doneCv.wait_for(lock, timeout, [this] { return state_->done; });
}

// protectedFactory.

proxycore::DatagramSocket protectedFactory::New(const proxycore::NetworkAddress& server) {
    if (!protector_) throw RushlineError("rushline_socket_protection_required");
    const int family = server.family();
    if ((family != AF_INET && family != AF_INET6) || server.length == 0)
        throw RushlineError("rushline_invalid_transport_address");
    bool v4 = family == AF_INET;
    if (!v4) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&server.storage);
        v4 = IN6_IS_ADDR_V4MAPPED(&a->sin6_addr);
    }
    proxycore::DatagramSocket socket(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "rushline_socket_protection_required");
    // The host sees the descriptor before it is bound or has sent anything, and a refusal ends the
    // connection attempt.
    if (!protector_(socket.fd())) throw RushlineError("rushline_socket_protection_required");
    // Address and port stay zero, so bind takes any local address and lets the kernel choose the
    // port.
    sockaddr_storage local{};
    socklen_t length = 0;
    if (v4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);
        a->sin_family = AF_INET;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);
        a->sin6_family = AF_INET6;
        length = sizeof *a;
    }
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), length) != 0)
        throw std::system_error(errno, std::generic_category(), "datagram socket bind");
    return socket;
}

}  // namespace orvinta::rushline::client
