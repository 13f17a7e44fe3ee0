/*
 * Sends HTTP/1.1 requests over plain TCP or TLS, without reusing connections. send() puts an
 * Exchange on a strand of its own and awaits run(), which checks the URL and headers, starts the
 * overall time limit and calls attempt(), again if it may wait for a network. attempt() looks up
 * the host, connects, does any TLS handshake and passes the stream to talk(), which writes the
 * request and feeds the answer to the reader. Cancellation and the time limit set a flag and abort
 * the pending step; checkStopped() turns the flag into the error. Exchanges share settings and TLS
 * context through Impl.
 */
#include "OrvintaCore/API/URLTransport.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "HostLookup.hpp"
#include "OrvintaCore/API/HTTPResponseReader.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Code = URLError::Code;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so each step
// can sort its own failures.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Target {
    bool tls = false;
    std::string host;        // without brackets
    std::string hostHeader;  // as it goes into "Host"
    std::uint16_t port = 0;
    std::string target;      // path and query
    // Set when the host is a numeric address. The look-up is then skipped and the certificate is
    // checked against the address instead of a name.
    std::optional<asio::ip::address> literal;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The URL for an error text: without its user part, which may hold a password.
std::string withoutUserPart(std::string_view url, std::size_t schemeEnd) {
    const auto authorityStart = schemeEnd + 3;
    const auto authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    const auto at = url.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < authorityStart) return std::string(url);
    return std::string(url.substr(0, authorityStart)) + std::string(url.substr(at + 1));
}

// Splits by hand into scheme, authority and the rest, and throws unsupportedURL for whatever it
// does not accept. The parts go into the request as they stand, with no percent-encoding or
// decoding, so the checks here decide what reaches the wire.
Target parseURL(std::string_view url) {
    const auto schemeEnd = url.find("://");
    // Without a scheme there is no telling the user part, so the URL stays out.
    if (schemeEnd == std::string_view::npos) throw URLError(Code::unsupportedURL, "no scheme");
    const auto bad = [&](const char* why) {
        return URLError(Code::unsupportedURL, std::string(why) + ": " + withoutUserPart(url, schemeEnd));
    };
    const auto scheme = lower(url.substr(0, schemeEnd));
    Target t;
    if (scheme == "https") t.tls = true;
    else if (scheme != "http") throw bad("scheme is not http or https");
    auto rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, authorityEnd);
    // The rest keeps its leading '/', '?' or '#', which the steps below use to tell path, query
    // and fragment apart.
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) throw URLError(Code::unsupportedURL, "credentials in URL");

    std::string_view hostPart;
    std::string_view portPart;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw bad("unterminated address");
        hostPart = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw bad("bad authority");
            portPart = after.substr(1);
        }
    } else {
        // Without brackets the first colon ends the host, so an IPv6 address must be bracketed:
        // "2001:db8::1" would give the host "2001" and fail with a bad port.
        const auto colon = authority.find(':');
        hostPart = authority.substr(0, colon);
        if (colon != std::string_view::npos) portPart = authority.substr(colon + 1);
    }
    if (hostPart.empty()) throw bad("no host");
    t.host = std::string(hostPart);
    t.port = t.tls ? 443 : 80;
    if (!portPart.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
        // The whole text must be digits and the value 1 to 65535: "80x" stops early, and 70000
        // fits an unsigned but not a port.
        if (ec != std::errc{} || end != portPart.data() + portPart.size() || value == 0 || value > 65535)
            throw bad("bad port");
        t.port = static_cast<std::uint16_t>(value);
    }
    boost::system::error_code ec;
    // A host that does not parse as an address is taken for a name, except in brackets, where an
    // address is required.
    auto address = asio::ip::make_address(t.host, ec);
    if (!ec) t.literal = address;
    else if (authority.front() == '[') throw bad("bad address");
    // The host is written into the request head, where a space or line break would end the field
    // or start a new one.
    for (char c : t.host) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '\\') throw bad("bad host");
    }
    t.hostHeader = authority.front() == '[' ? "[" + t.host + "]" : t.host;
    if (!portPart.empty() && t.port != (t.tls ? 443 : 80)) t.hostHeader += ":" + std::to_string(t.port);

    const auto fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    // The request line needs a path that starts with '/', so "?q=1" becomes "/?q=1" and an empty
    // rest becomes "/". The fragment is not sent.
    t.target = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
    for (char c : t.target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw bad("bad character in path");
    }
    return t;
}

// Accepts the characters of an HTTP token. buildRequest() uses it for the method too, which
// follows the same rule.
bool validFieldName(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Values are written as they are, so a line break inside one would begin another header line.
bool validFieldValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Whether the routing table has a way to `address` (a UDP connect sends nothing).
bool routable(const asio::ip::address& address) {
    const int family = address.is_v4() ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // If the probe itself cannot be made, the address counts as routable, so a lack of descriptors
    // is not reported as a missing network.
    if (fd < 0) return true;
    int rc;
    if (address.is_v4()) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(53);
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(&sin.sin_addr, bytes.data(), 4);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    } else {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(53);
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(&sin6.sin6_addr, bytes.data(), 16);
        // A link-local IPv6 address has a route only together with its interface, which the scope
        // ID names.
        sin6.sin6_scope_id = address.to_v6().scope_id();
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    }
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Only these three errors say that there is no way out. Another failure counts as routable, so
    // the original look-up error is reported.
    return rc == 0 || (error != ENETUNREACH && error != ENETDOWN && error != EADDRNOTAVAIL);
}

// A network is there when some name server and some address outside this
// machine can be reached.
bool networkAvailable(const std::vector<asio::ip::address>& nameServers) {
    // One probe for each address family; a route for either is enough, so a machine with IPv6
    // alone counts as connected.
    static const auto probes = std::vector{asio::ip::make_address("198.51.100.1"), asio::ip::make_address("2001:db8::1")};
    const bool outside = std::any_of(probes.begin(), probes.end(), routable);
    // An empty list says nothing against the network, so the outside probes then decide alone.
    const bool servers = nameServers.empty() || std::any_of(nameServers.begin(), nameServers.end(), routable);
    return outside && servers;
}

// The same three conditions that routable() looks for, here as the error codes of a failed
// connect.
bool noNetwork(const boost::system::error_code& ec) {
    return ec == asio::error::network_unreachable || ec == asio::error::network_down ||
           ec == boost::system::errc::address_not_available;
}

// The forms in which a connection closed by the peer shows up, including a TLS stream cut off
// without its closing message. talk() accepts them as the end of an answer if the reader agrees.
bool connectionLost(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::not_connected || ec == asio::error::shut_down;
}

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

// The system's trust store (OpenSSL's default file and folder), read once and
// shared by every transport without an anchor of its own: reading the bundle
// parses each of its certificates, tens of milliseconds on the thread that
// makes the transport. Read again when the bundle's path, the folder's path
// or the bundle file itself changed. Answers a reference of the caller's.
X509_STORE* systemTrustStore() {
    struct Source {
        std::string file;
        std::string folder;
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};

        bool operator==(const Source& other) const {
            return file == other.file && folder == other.folder && present == other.present &&
                   device == other.device && inode == other.inode && size == other.size &&
                   modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
        }
    };
    // OpenSSL lets environment variables replace its built-in paths, so these are asked first.
    const auto setting = [](const char* variable, const char* fallback) {
        const char* value = std::getenv(variable);
        return std::string(value ? value : fallback);
    };
    Source now;
    now.file = setting(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    now.folder = setting(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    struct stat found {};
    // When the file is not there, `present` stays false and the numbers stay zero, so its later
    // appearance counts as a change and causes a new read.
    if (::stat(now.file.c_str(), &found) == 0) {
        now.present = true;
        now.device = found.st_dev;
        now.inode = found.st_ino;
        now.size = found.st_size;
        now.modified = found.st_mtim;
    }
    static std::mutex mutex;
    static X509_STORE* store = nullptr;
    static Source read;
    std::lock_guard lock(mutex);
    if (!store || !(now == read)) {
        X509_STORE* fresh = X509_STORE_new();
        if (!fresh) throw std::bad_alloc();
        X509_STORE_set_default_paths(fresh);
        // Loading may leave entries in this thread's OpenSSL error queue, which a later TLS call
        // could take for its own failure.
        ERR_clear_error();
        // Gives up this function's own reference. TLS contexts that were given the old store hold
        // theirs and keep it alive.
        if (store) X509_STORE_free(store);
        store = fresh;
        read = std::move(now);
    }
    // Taken while the lock is held; otherwise another thread could replace and free the store
    // before the caller owns a reference.
    X509_STORE_up_ref(store);
    return store;
}

}  // namespace

// Held by shared_ptr from the transport and from its exchanges, so an exchange under way can
// outlive the transport that started it.
struct URLTransport::Impl {
    Impl(asio::any_io_executor executor, bool waitForConnectivity, std::function<void()> onConnectivityWait,
         const std::optional<std::string>& anchorPEM, Limits limits, std::vector<std::string> nameServers)
        : executor(std::move(executor)),
          waitForConnectivity(waitForConnectivity),
          onConnectivityWait(std::move(onConnectivityWait)),
          anchorPEM(anchorPEM),
          limits(limits),
          nameServers(std::move(nameServers)) {
        // A bad anchor is refused here, not at the first https exchange.
        if (anchorPEM) (void)tls();
    }

    // The TLS context, made by the first https exchange: a transport that
    // only speaks plain HTTP never reads the trust store nor loads OpenSSL's
    // TLS methods.
    asio::ssl::context& tls() {
        // Exchanges run on separate strands and may get here at the same time. If makeTLS()
        // throws, the flag stays unset and the next call tries again.
        std::call_once(tlsMade, [this] { tlsContext.emplace(makeTLS()); });
        return *tlsContext;
    }

    asio::ssl::context makeTLS() const {
        asio::ssl::context made(asio::ssl::context::tls_client);
        // An anchor goes into a store of this transport's own; without one
        // the shared system store serves.
        if (anchorPEM) {
            // Loads the system's certificates into this context's private store, so the anchor is
            // trusted in addition to them and not in their place.
            made.set_default_verify_paths();
        } else {
            // The context takes over the reference that systemTrustStore() returns, so it is not
            // freed here. Adding an anchor to this store would change the trust of the other
            // transports that share it.
            SSL_CTX_set_cert_store(made.native_handle(), systemTrustStore());
        }
        made.set_verify_mode(asio::ssl::verify_peer);
        SSL_CTX_set_min_proto_version(made.native_handle(), TLS1_2_VERSION);
        if (anchorPEM) addAnchors(made, *anchorPEM);
        return made;
    }

    static void addAnchors(asio::ssl::context& context, const std::string& pem) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
        // Borrowed from the context, so it must not be freed here.
        X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
        int added = 0;
        // Reads certificates until no further one is found, so the text may hold several. The
        // store keeps its own reference, hence the X509_free() of this one.
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
            ++added;
        }
        // The failed read that ends the loop leaves an error in the queue even when the text was
        // fine.
        ERR_clear_error();
        if (added == 0) throw std::invalid_argument("trust anchor holds no PEM certificate");
    }

    asio::any_io_executor executor;
    bool waitForConnectivity;
    std::function<void()> onConnectivityWait;
    std::optional<std::string> anchorPEM;
    std::once_flag tlsMade;
    std::optional<asio::ssl::context> tlsContext;
    Limits limits;
    std::vector<std::string> nameServers;
};

namespace {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// One exchange: look-up, connect, handshake, write, read. Runs on its own strand.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(std::shared_ptr<URLTransport::Impl> impl, HTTPRequest request)
        : impl_(std::move(impl)),
          strand_(asio::make_strand(impl_->executor)),
          request_(std::move(request)),
          waitTimer_(strand_),
          resourceTimer_(strand_) {
        idle_ = impl_->limits.idle;
        // A request can shorten the idle limit but not extend it: 0.5 becomes 500 ms if the
        // transport's limit is longer. Zero or a negative value leaves the limit as it is.
        if (request_.timeoutSeconds > 0) {
            const auto asked = std::chrono::milliseconds(static_cast<std::int64_t>(request_.timeoutSeconds * 1000));
            idle_ = std::min(idle_, asked);
        }
    }

    const asio::any_io_executor& strand() const { return strand_; }

    // Has to run on the strand, as nothing else guards the members. The flag is set before
    // abort(), so the resumed step finds the reason for its failure.
    void cancel() noexcept {
        cancelled_ = true;
        abort();
    }

    asio::awaitable<HTTPExchange> run() {
        auto self = shared_from_this();
        const Target target = parseURL(request_.url);
        buildRequest(target);
        // The limit spans all attempts and the waits between them, so it is set once, before the
        // loop.
        deadline_ = Clock::now() + impl_->limits.resource;
        resourceTimer_.expires_at(deadline_);
        // The handler owns a reference to the exchange, which would keep it alive up to the limit.
        // StopTimer therefore cancels the timer on every way out, and the cancelled handler
        // returns at once.
        resourceTimer_.async_wait([self](boost::system::error_code ec) {
            if (ec) return;
            self->timedOut_ = true;
            self->abort();
        });
        struct StopTimer {
            asio::steady_timer& timer;
            ~StopTimer() {
                try {
                    timer.cancel();
                } catch (...) {
                }
            }
        } stop{resourceTimer_};

        bool reported = false;
        for (;;) {
            checkStopped();
            // A flag carries the decision out of the catch block, where co_await is not allowed.
            bool waitForNetwork = false;
            try {
                co_return co_await attempt(target);
            } catch (const URLError& error) {
                // Just a missing network is worth waiting for, and only if the transport was told
                // to wait. Other failures go straight to the caller.
                if (error.code() != Code::notConnectedToInternet || !impl_->waitForConnectivity || stopped()) throw;
                waitForNetwork = true;
            }
            if (waitForNetwork) {
                // The callback is told once per exchange, however many attempts follow.
                if (!reported) {
                    reported = true;
                    if (impl_->onConnectivityWait) impl_->onConnectivityWait();
                }
                const auto left = deadline_ - Clock::now();
                // With 500 ms left and a longer retry interval, the wait is 500 ms. The clamp to
                // zero covers a deadline that has just passed.
                waitTimer_.expires_after(std::min<Clock::duration>(impl_->limits.connectivityRetry, std::max(left, Clock::duration::zero())));
                co_await waitTimer_.async_wait(tuple);
                checkStopped();
                // The clock is asked as well, because the resource timer's handler may still be
                // queued behind this coroutine.
                if (Clock::now() >= deadline_) throw URLError(Code::timedOut, "no network within the resource limit");
            }
        }
    }

private:
    bool stopped() const { return cancelled_ || timedOut_; }

    void checkStopped() const {
        // Cancellation comes first, so it is the reported reason when both flags are set.
        if (cancelled_) throw URLError(Code::cancelled);
        if (timedOut_) throw URLError(Code::timedOut, "resource limit reached");
    }

    // The flags are asked first: after abort() the error code tells just that the operation broke
    // off, not whether the caller or the time limit was behind it.
    [[noreturn]] void fail(Code code, const boost::system::error_code& ec) const {
        checkStopped();
        if (ec == beast::error::timeout) throw URLError(Code::timedOut, "no data within the idle limit");
        if (ec == asio::error::operation_aborted) throw URLError(Code::cancelled);
        throw URLError(code, describe(ec));
    }

    // Ends whatever the exchange waits for. Runs in completion handlers, so it
    // never throws.
    void abort() noexcept {
        try {
            if (lookup_) lookup_->cancel();
            // lowest_ points at the socket in use, so one close ends a pending connect, handshake,
            // write or read. It is null before the first connect of an attempt.
            if (lowest_) lowest_->close();
            waitTimer_.cancel();
        } catch (...) {
        }
    }

    // The time the next step may take: with an idle limit of 30 s and 10 s left overall it is 10
    // s. Throws when nothing is left, so no step begins after the deadline.
    Clock::duration nextWait() const {
        const auto left = deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) throw URLError(Code::timedOut, "resource limit reached");
        return std::min<Clock::duration>(idle_, left);
    }

    void buildRequest(const Target& target) {
        message_ = {};
        message_.version(11);
        if (request_.method.empty() || !validFieldName(request_.method))
            throw std::invalid_argument("bad HTTP method: " + request_.method);
        message_.method_string(request_.method);
        message_.target(target.target);
        message_.set(http::field::host, target.hostHeader);
        for (const auto& [name, value] : request_.headers) {
            if (!validFieldName(name) || !validFieldValue(value)) throw std::invalid_argument("bad header field: " + name);
            const auto lowered = lower(name);
            // Host and length are set by this method, and a second version from the caller could
            // contradict how the message is framed.
            if (lowered == "host" || lowered == "content-length" || lowered == "transfer-encoding" || lowered == "connection")
                continue;
            // insert() keeps repeated names, where set() would leave the last value alone.
            message_.insert(name, value);
        }
        // No body means no Content-Length field, while a body that is present but empty sends a
        // length of 0.
        if (request_.body) {
            message_.body() = *request_.body;
            message_.content_length(request_.body->size());
        }
    }

    asio::awaitable<HTTPExchange> attempt(const Target& target) {
        // Clears what an earlier attempt left behind. lowest_ points into one of these streams, so
        // it must become null before the first suspension lets abort() run.
        lookup_.reset();
        tls_.reset();
        tcp_.reset();
        lowest_ = nullptr;

        std::vector<tcp::endpoint> endpoints;
        if (target.literal) {
            endpoints.emplace_back(*target.literal, target.port);
        } else {
            // Kept in a member so that abort() can reach it while the look-up is pending.
            lookup_ = detail::HostLookup::make(strand_, impl_->nameServers);
            auto result = co_await lookup_->resolve(target.host, target.port);
            lookup_.reset();
            // Comes before the status is read: a look-up ended by the time limit also reports
            // ARES_ECANCELLED and would pass for a cancellation by the caller.
            checkStopped();
            if (result.status != ARES_SUCCESS) {
                const std::string detail = std::string(ares_strerror(result.status)) + ": " + target.host;
                if (result.status == ARES_ECANCELLED || result.status == ARES_EDESTRUCTION) throw URLError(Code::cancelled);
                // Asked before the DNS codes are sorted, since a look-up fails without a network
                // too, and run() retries for this code alone.
                if (!networkAvailable(result.nameServers)) throw URLError(Code::notConnectedToInternet, detail);
                if (result.status == ARES_ENOTFOUND || result.status == ARES_ENONAME || result.status == ARES_EBADNAME)
                    throw URLError(Code::cannotFindHost, detail);
                throw URLError(Code::dnsLookupFailed, detail);
            }
            if (result.endpoints.empty()) throw URLError(Code::dnsLookupFailed, "no address: " + target.host);
            endpoints = std::move(result.endpoints);
        }

        // Connect to the addresses in turn. Only when every one of them says
        // there is no network is the failure "not connected".
        boost::system::error_code connectError;
        bool onlyNoNetwork = true;
        bool connected = false;
        for (const auto& endpoint : endpoints) {
            // Each address gets a new stream, and lowest_ has to follow it, as emplace() destroys
            // the one before.
            tcp_.emplace(strand_);
            lowest_ = &*tcp_;
            tcp_->expires_after(nextWait());
            auto [ec] = co_await tcp_->async_connect(endpoint, tuple);
            if (!ec) {
                connected = true;
                break;
            }
            checkStopped();
            // A timeout ends the attempt here, while other connect errors move on to the next
            // address.
            if (ec == beast::error::timeout) throw URLError(Code::timedOut, "connect: no answer within the idle limit");
            connectError = ec;
            if (!noNetwork(ec)) onlyNoNetwork = false;
        }
        if (!connected) {
            if (onlyNoNetwork) throw URLError(Code::notConnectedToInternet, describe(connectError));
            throw URLError(Code::cannotConnectToHost, describe(connectError));
        }
        boost::system::error_code ignored;
        // Sends small writes without delay. A failure costs speed and not correctness, so its code
        // is ignored.
        tcp_->socket().set_option(tcp::no_delay(true), ignored);

        if (!target.tls) co_return co_await talk(*tcp_);

        // The connected socket moves into the TLS stream. lowest_ must be pointed at its new
        // place, because tcp_ is then destroyed.
        tls_.emplace(std::move(*tcp_), impl_->tls());
        tcp_.reset();
        lowest_ = &beast::get_lowest_layer(*tls_);
        SSL* ssl = tls_->native_handle();
        // The expected identity has to be set before the handshake, which checks the certificate
        // against it. An address is matched as an address and no server name is sent, since that
        // extension carries DNS names only.
        if (target.literal) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, target.host.c_str());
            // Refuses wildcards that cover part of a label, such as "w*.example.com";
            // "*.example.com" still matches.
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl, target.host.c_str());
        }
        lowest_->expires_after(nextWait());
        auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, tuple);
        if (ec) {
            checkStopped();
            if (ec == beast::error::timeout) throw URLError(Code::timedOut, "handshake: no answer within the idle limit");
            // Tells a refused certificate from other handshake failures, which may leave the
            // verify result at X509_V_OK.
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                throw URLError(Code::serverCertificateUntrusted, X509_verify_cert_error_string(verify));
            throw URLError(Code::secureConnectionFailed, describe(ec));
        }
        co_return co_await talk(*tls_);
    }

    template <class Stream>
    asio::awaitable<HTTPExchange> talk(Stream& stream) {
        http::request_serializer<http::string_body> serializer(message_);
        while (!serializer.is_done()) {
            // Armed anew for each partial write, and below for each read, so the idle limit
            // measures a lack of progress and not the length of the whole transfer.
            lowest_->expires_after(nextWait());
            auto [ec, n] = co_await http::async_write_some(stream, serializer, tuple);
            if (ec) fail(Code::networkConnectionLost, ec);
        }

        // The reader has to know about HEAD, because such an answer may announce a length without
        // sending a body.
        HTTPResponseReader reader(request_.responseBodyLimit, lower(request_.method) == "head");
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            lowest_->expires_after(nextWait());
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple);
            // Bytes are handed over before the error is looked at, as a read may deliver both at
            // once.
            if (n > 0 && reader.received(std::string_view(chunk.data(), n))) break;
            if (!ec) continue;
            // A peer's close is a normal end if the reader considers the answer ended; otherwise
            // the connection was lost on the way.
            if (connectionLost(ec) && reader.ended()) break;
            fail(Code::networkConnectionLost, ec);
        }
        HTTPExchange exchange = reader.take();
        // The connection serves one request and is not kept for a later one.
        lowest_->close();
        co_return exchange;
    }

    std::shared_ptr<URLTransport::Impl> impl_;
    asio::any_io_executor strand_;
    HTTPRequest request_;
    http::request<http::string_body> message_;
    std::chrono::milliseconds idle_;
    Clock::time_point deadline_;
    asio::steady_timer waitTimer_;
    asio::steady_timer resourceTimer_;
    std::shared_ptr<detail::HostLookup> lookup_;
    std::optional<beast::tcp_stream> tcp_;
    std::optional<TLSStream> tls_;
    // Does not own what it points at: the stream inside tcp_, or the one inside tls_ once the
    // handshake begins.
    beast::tcp_stream* lowest_ = nullptr;
    // Both flags are written in handlers on the strand, where run() also reads them, so they need
    // no lock.
    bool cancelled_ = false;
    bool timedOut_ = false;
};

}  // namespace

URLTransport::URLTransport(asio::any_io_executor executor, bool waitForConnectivity, std::function<void()> onConnectivityWait,
                           std::optional<std::string> extraTrustAnchorPEM, Limits limits, std::vector<std::string> nameServers)
    : impl_(std::make_shared<Impl>(std::move(executor), waitForConnectivity, std::move(onConnectivityWait),
                                   extraTrustAnchorPEM, limits, std::move(nameServers))) {}

URLTransport::~URLTransport() = default;

asio::awaitable<HTTPExchange> URLTransport::send(HTTPRequest request) {
    auto exchange = std::make_shared<Exchange>(impl_, std::move(request));
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    // Removes the handler on every way out, so a later signal on the caller's slot does not run
    // code left by this send.
    struct Detach {
        asio::cancellation_slot slot;
        ~Detach() {
            if (slot.is_connected()) slot.clear();
        }
    } detach{slot};
    if (slot.is_connected()) {
        // The weak pointer keeps the handler from extending the exchange's life, and the post
        // moves cancel() to the strand, since the signal may come from a different thread.
        slot.assign([weak = std::weak_ptr<Exchange>(exchange), strand = exchange->strand()](asio::cancellation_type) {
            // Runs inside whatever emits the signal: nothing may leave it. Should
            // the post fail, the resource limit still ends the exchange.
            try {
                asio::post(strand, [weak] {
                    if (auto alive = weak.lock()) alive->cancel();
                });
            } catch (...) {
            }
        });
    }
    // A signal that came before the handler was installed does not reach it, so the state is asked
    // once more before the exchange starts.
    if (state.cancelled() != asio::cancellation_type::none) throw URLError(Code::cancelled);
    // The exchange handles cancellation itself (above), so its own operations
    // are not tied to the caller's slot.
    co_return co_await asio::co_spawn(exchange->strand(), exchange->run(),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace orvinta
