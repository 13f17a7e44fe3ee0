/*
 * Runs an HTTP or HTTPS server inside the calling process and lets a test steer its answers.
 * start() registers the built-in routes, binds the port and starts the threads; accept() then
 * gives each connection a coroutine of its own, serve(), which enters conversation() after a TLS
 * handshake if there is one. Each request there passes through head, script lookup, body, log and
 * hold before a scripted answer or dispatch() supplies what deliver() sends, while control paths
 * go straight to control(). state.mutex guards the backend's data and the routes, controlMutex the
 * scripts, holds and log. The public methods change that same data from the caller's threads,
 * under the same two locks.
 */
#include "LocalBackend/LocalBackend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <thread>

#include "Backend.hpp"
#include "LocalBackend/TestCertificates.hpp"

namespace orvinta::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using backend::Failure;
using backend::json;

namespace {

// Makes an awaited operation return its error code as the first element instead of throwing, so a
// peer that goes away is an ordinary result in the coroutines below.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Compares header names without regard to case. The casts matter: std::tolower is undefined for a
// negative char, which bytes above 127 can be.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

using RouteKey = std::pair<std::string, std::string>;

// The pause of the accept loop after a failed accept (descriptors exhausted,
// for example), so that a condition that persists does not spin it.
constexpr auto acceptPause = std::chrono::milliseconds(50);
// Buffered bytes not yet parsed; only a line that never ends (a chunk header,
// say) reaches it, since the head has its own, smaller limit.
constexpr std::size_t maxBufferedInput = 1024 * 1024;

bool isLoopback(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

// Bytes of a request in the log.
std::size_t loggedSize(const RecordedRequest& request) {
    // Path and query are left out because they are parts of the target. The result must be the
    // same when a request enters the log and when it leaves it, or the running total in
    // loggedBytes drifts.
    std::size_t size = request.method.size() + request.target.size() + request.body.size();
    for (const auto& [name, value] : request.headers) size += name.size() + value.size();
    return size;
}

// JSON text of a control answer: bytes that are not UTF-8 (a logged body, say)
// become U+FFFD instead of failing the answer.
std::string controlText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The status and error code of a refused request. The code points at a string literal, so a
// Refusal can be copied without regard to ownership.
struct Refusal {
    int status;
    const char* code;
};

// The answer to a request the parser refused; none when the peer went away or
// fell silent, since there is nobody to answer. `startLineRead`: the parser
// took the request line (and dropped it from the buffer).
std::optional<Refusal> refusalFor(const boost::system::error_code& ec, const beast::flat_buffer& buffer, bool startLineRead) {
    // Only errors of the HTTP parser deserve an answer. Socket errors and the stream's timeout
    // belong to other categories and end the connection without one.
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
    switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::short_read: return std::nullopt;
    case http::error::header_limit: {
        const std::string_view unread(static_cast<const char*>(buffer.data().data()), buffer.size());
        // Tells a long head from a long request line. "GET / HTTP/1.1", a line break and then an
        // endless field gives 431; "GET /aaaa..." with no line break within the limit gives 414.
        // Once the parser has taken the line it is gone from the buffer, which is why the flag is
        // asked first.
        const bool lineEnded = startLineRead || unread.substr(0, LocalBackend::maxRequestHead).find('\n') != std::string_view::npos;
        return lineEnded ? Refusal{431, "request_header_fields_too_large"} : Refusal{414, "uri_too_long"};
    }
    case http::error::body_limit: return Refusal{413, "payload_too_large"};
    // Malformed input of other kinds, and also a buffer that has grown to maxBufferedInput without
    // the parser getting on.
    default: return Refusal{400, "invalid_request"};
    }
}

}  // namespace

// --- RecordedRequest and Answer ---

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // When a field is repeated, the first one wins.
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

// Finds the first item with the given name. For the query "a=1&b&c=2", "c" gives "2", "b" gives an
// empty string because it is there without a value, and "d" gives nothing.
std::optional<std::string> RecordedRequest::queryValue(std::string_view name) const {
    std::size_t at = 0;
    // After a trailing '&' the position equals the size, and one last empty item is looked at; an
    // empty query is not searched at all.
    while (at <= query.size() && !query.empty()) {
        const auto end = query.find('&', at);
        const std::string_view item(query.data() + at, (end == std::string::npos ? query.size() : end) - at);
        const auto equals = item.find('=');
        // Decoded only after the split, so that an encoded '&' or '=' inside a name or value does
        // not cut it. Without an '=' the whole item is the name.
        const auto key = backend::percentDecode(item.substr(0, equals), true);
        if (key == name) return equals == std::string_view::npos ? std::string() : backend::percentDecode(item.substr(equals + 1), true);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

// The body must already be JSON text; it is not checked here.
Answer Answer::json(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// The request_id member is present even without an id, as null:
// {"error":{"code":"forbidden","request_id":null}}.
Answer Answer::error(int status, std::string code, std::optional<std::string> requestID) {
    backend::json detail = {{"code", std::move(code)}};
    detail["request_id"] = requestID ? backend::json(*requestID) : backend::json(nullptr);
    return json(status, backend::json{{"error", detail}}.dump());
}

Answer Answer::of(Kind kind) {
    Answer answer;
    answer.kind = kind;
    return answer;
}

// For answers that are not to go through the HTTP serializer, such as a broken status line or a
// body that is cut short. deliver() ends the connection after the bytes.
Answer Answer::rawBytes(std::string bytes) {
    Answer answer = of(Kind::raw);
    answer.body = std::move(bytes);
    return answer;
}

// --- The server ---

struct LocalBackend::Impl {
    // The acceptor is built on io, so io has to be declared before it; the reverse order of
    // destruction then removes the acceptor first.
    explicit Impl(Options options) : options(std::move(options)), acceptor(io) {}

    asio::io_context io;
    Options options;
    tcp::acceptor acceptor;
    // Empty for plain HTTP. Like caPEM, it is set before the first thread starts and left alone
    // afterwards, so it is read without a lock.
    std::optional<asio::ssl::context> tls;
    std::string caPEM;
    std::vector<std::thread> threads;
    // Set by the destructor on its caller's thread and read by the coroutines on the server's
    // threads, hence atomic.
    std::atomic<bool> stopping{false};

    // Accounts, sessions, the clock and the rest of the backend's data, guarded by its own mutex.
    backend::State state;
    backend::Router builtin;
    // Searched before the built-in routes, so a handler added by the test replaces the built-in
    // one for the same method and path.
    backend::Router custom;

    // A prepared answer for one route. A positive count is used up request by request; zero or
    // less keeps the script until the scripts are cleared.
    struct Script {
        RouteKey route;
        Answer answer;
        int times;
    };
    // Guards the members from scripts to loggedBytes. Methods here take either this mutex or
    // state.mutex, not one inside the other, which keeps the two free of a lock order.
    mutable std::mutex controlMutex;
    // Notified when a request is logged or a count in held changes; waitForHeld() and
    // waitForRequests() sleep on it.
    mutable std::condition_variable changed;
    std::vector<Script> scripts;
    // Routes on which new requests have to wait.
    std::set<RouteKey> holding;
    // How many requests are waiting on each route at this moment. An entry stays, at zero, after
    // the last one has gone on.
    std::map<RouteKey, std::size_t> held;
    // Oldest first; record() drops from the front.
    std::deque<RecordedRequest> log;
    // The sum of loggedSize() over the log. Code that removes entries or clears the log has to
    // adjust it in the same locked section.
    std::size_t loggedBytes = 0;
    std::atomic<std::uint64_t> acceptFailures{0};

    void start();
    asio::awaitable<void> accept();
    asio::awaitable<void> serve(tcp::socket socket);
    template <class Stream>
    asio::awaitable<void> conversation(Stream& stream, beast::tcp_stream& lowest, bool loopbackPeer);
    template <class Stream>
    asio::awaitable<bool> deliver(Stream& stream, beast::tcp_stream& lowest, const Answer& answer, bool keepAlive);
    template <class Stream>
    asio::awaitable<void> refuse(Stream& stream, beast::tcp_stream& lowest, Refusal refusal);

    std::optional<Answer> takeScript(const RouteKey& route);
    bool testRouteServes(const RecordedRequest& request);
    asio::awaitable<void> waitWhileHeld(const RouteKey& route);
    void record(const RecordedRequest& request);
    Answer dispatch(const RecordedRequest& request);
    Answer control(const RecordedRequest& request);
    Answer failure(int status, const std::string& code);
};

// Steps that can fail, such as parsing the address, binding or making certificates, come before
// the first thread is started. An exception therefore leaves the constructor with no thread to
// join.
void LocalBackend::Impl::start() {
    backend::addAuthRoutes(builtin);
    backend::addVerificationPageRoutes(builtin);
    backend::addAccountRoutes(builtin);
    backend::addSessionRoutes(builtin);
    backend::addReadRoutes(builtin);
    backend::addAccountChangeRoutes(builtin);
    backend::addCatalogueRoutes(builtin);
    state.seed();

    tcp::endpoint endpoint(asio::ip::make_address(options.bindAddress), options.port);
    acceptor.open(endpoint.protocol());
    // Lets a fixed port be bound again soon after a previous run, while old connections are still
    // in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();

    // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1"
    // becomes "[::1]".
    std::string host = endpoint.address().is_v6() ? "[" + options.bindAddress + "]" : options.bindAddress;
    if (options.tls) {
        auto certificates = TestCertificates::make(options.certificateNames);
        caPEM = certificates.caPEM;
        tls.emplace(asio::ssl::context::tls_server);
        tls->use_certificate_chain(asio::buffer(certificates.certificatePEM));
        tls->use_private_key(asio::buffer(certificates.keyPEM), asio::ssl::context::pem);
        // The origin names the first certificate name rather than the bind address, so that a
        // client's host name check succeeds. With TLS the list of names must not be empty, since
        // front() needs an element.
        host = options.certificateNames.front();
        boost::system::error_code ec;
        // The parse fills ec before it is read. "localhost" fails to parse and stays as it is,
        // while "::1" gets its brackets.
        if (asio::ip::make_address(host, ec).is_v6() && !ec) host = "[" + host + "]";
    }
    // The port is asked of the bound socket, because port 0 in the options lets the system choose
    // one. The string is complete before the threads start, so origin() can read it without a
    // lock.
    state.origin = std::string(options.tls ? "https://" : "http://") + host + ":" + std::to_string(acceptor.local_endpoint().port());

    // Queued before the threads exist. It also gives io its first work; run() would return at once
    // if there were none.
    asio::co_spawn(io, accept(), asio::detached);
    // At least one thread, even if the options say 0 or less.
    for (int i = 0; i < std::max(1, options.threads); ++i) threads.emplace_back([this] { io.run(); });
}

asio::awaitable<void> LocalBackend::Impl::accept() {
    asio::steady_timer pause(io);
    for (;;) {
        // Each connection gets a strand of its own, so its coroutine and timers never run on two
        // threads at once, while different connections do run side by side.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple);
        if (ec) {
            // Closing the acceptor completes the wait with operation_aborted, the normal end of
            // this loop.
            if (stopping || ec == asio::error::operation_aborted) co_return;
            ++acceptFailures;
            pause.expires_after(acceptPause);
            auto [waited] = co_await pause.async_wait(tuple);
            if (stopping || waited) co_return;
            continue;
        }
        // Taken before the socket is moved: inside one call, the order in which the arguments are
        // evaluated is not fixed.
        auto executor = socket.get_executor();
        // Not awaited, so the loop goes back to accepting while this connection is served.
        asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> LocalBackend::Impl::serve(tcp::socket socket) {
    boost::system::error_code peerError;
    // Asking for the peer fails if it has already gone. Such a connection counts as not local,
    // which keeps it away from the control operations.
    const auto peer = socket.remote_endpoint(peerError);
    const bool loopbackPeer = !peerError && isLoopback(peer.address());
    if (!tls) {
        beast::tcp_stream stream(std::move(socket));
        // The same object serves as both arguments here. With TLS the second one is the TCP stream
        // under the encryption, since deadlines, shutdown and close act on that.
        co_await conversation(stream, stream, loopbackPeer);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    // Limits the handshake, so that a client that connects and then says nothing does not keep the
    // coroutine for good.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
    if (ec) co_return;
    co_await conversation(stream, beast::get_lowest_layer(stream), loopbackPeer);
}

// Serves the requests of one connection, one pass of the loop for each. The order in a pass
// matters: the script is taken before the body is read, and the log entry is made before the hold.
template <class Stream>
asio::awaitable<void> LocalBackend::Impl::conversation(Stream& stream, beast::tcp_stream& lowest, bool loopbackPeer) {
    // Lives outside the loop because a read can take in the start of the next request as well,
    // which the next pass then finds here.
    beast::flat_buffer buffer(maxBufferedInput);
    for (;;) {
        // A parser reads a single message, so each pass needs a new one.
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(maxRequestHead));
        // None while the head is read: which limit applies shows in the head,
        // and a Content-Length beyond it is refused before the body is read.
        parser.body_limit(boost::none);
        // One deadline for the idle wait on a kept connection, the head and the body together;
        // deliver() sets a new one for the answer.
        lowest.expires_after(std::chrono::seconds(120));
        {
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple);
            if (ec) {
                // An empty target means that the parser had not got past the request line.
                const auto refusal = refusalFor(ec, buffer, !parser.get().target().empty());
                if (refusal) co_await refuse(stream, lowest, *refusal);
                co_return;
            }
        }
        RecordedRequest request;
        const auto& head = parser.get();
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        // "/v1/items?a=1" splits into path "/v1/items" and query "a=1". Without a '?' the search
        // gives npos and the path is the whole target.
        const auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
        // A repeated field gives one entry for each of its values.
        for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const RouteKey route{request.method, request.path};
        // With the control interface switched off, these paths are handled like others: scripted,
        // logged and passed to dispatch().
        const bool isControl = options.controlInterface && request.path.rfind("/__control/", 0) == 0;

        // A transfer coding other than a final "chunked" leaves the body's end unknown.
        if (head.find(http::field::transfer_encoding) != head.end() && !parser.chunked()) {
            co_await refuse(stream, lowest, Refusal{400, "invalid_request"});
            co_return;
        }

        std::optional<Answer> scripted;
        // Looked up before the body, since one kind of script closes the connection at this point.
        // A counted script is used up here, even if the body is refused further down.
        if (!isControl) scripted = takeScript(route);
        if (scripted && scripted->kind == Answer::Kind::closeBeforeBody) {
            // Logged without its body, which was never read.
            record(request);
            boost::system::error_code ignored;
            lowest.socket().close(ignored);
            co_return;
        }
        // The larger limit is only for local callers of the control interface and for routes that
        // a test added itself.
        const bool largeBody = isControl ? loopbackPeer : testRouteServes(request);
        const std::uint64_t bodyLimit = largeBody ? maxTestRequestBody : maxRequestBody;
        // A declared length over the limit is refused before the body is taken from the
        // connection.
        if (const auto length = parser.content_length(); length && *length > bodyLimit) {
            co_await refuse(stream, lowest, Refusal{413, "payload_too_large"});
            co_return;
        }
        parser.body_limit(bodyLimit);  // counts a chunked body as it arrives
        {
            // Goes on with the same parser, which already holds the head.
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple);
            if (ec) {
                const auto refusal = refusalFor(ec, buffer, true);
                if (refusal) co_await refuse(stream, lowest, *refusal);
                co_return;
            }
        }
        request.body = parser.get().body();
        const bool keepAlive = parser.get().keep_alive();

        if (isControl) {
            // Control operations are open to loopback peers only. The refusal comes after the body
            // has been read, so the connection can stay in use.
            const Answer answer = loopbackPeer ? control(request) : Answer::error(403, "forbidden", std::nullopt);
            const bool open = co_await deliver(stream, lowest, answer, keepAlive);
            if (!open) co_return;
            continue;
        }
        // Before the hold, so that waitForRequests() and requests() already see a request that is
        // still waiting.
        record(request);
        co_await waitWhileHeld(route);
        if (stopping) co_return;
        // A script takes the place of the handler: dispatch() is not called, so the request
        // changes nothing in the backend's state.
        const Answer answer = scripted ? *scripted : dispatch(request);
        // The delay comes after the handler has run. The effects of the request are therefore
        // visible before the client has its answer, which is the case of a slow or lost reply.
        if (answer.delay.count() > 0) {
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor);
            timer.expires_after(answer.delay);
            co_await timer.async_wait(tuple);
        }
        const bool open = co_await deliver(stream, lowest, answer, keepAlive);
        if (!open) co_return;
    }
}

// Sends the answer; false when the connection is over.
template <class Stream>
asio::awaitable<bool> LocalBackend::Impl::deliver(Stream& stream, beast::tcp_stream& lowest, const Answer& answer, bool keepAlive) {
    // Shutdown and close may fail because the peer was faster; the connection is over either way.
    boost::system::error_code ignored;
    lowest.expires_after(std::chrono::seconds(120));
    switch (answer.kind) {
    case Answer::Kind::drop:
    // conversation() deals with a scripted answer of this kind earlier. It gets here when a route
    // handler returns it, and then acts like a drop.
    case Answer::Kind::closeBeforeBody:
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.socket().close(ignored);
        co_return false;
    case Answer::Kind::reset:
        // With a linger time of zero, close() discards unsent data and sends a TCP reset, so the
        // client sees "connection reset" instead of an orderly end.
        lowest.socket().set_option(asio::socket_base::linger(true, 0), ignored);
        lowest.socket().close(ignored);
        co_return false;
    case Answer::Kind::raw: {
        // On a TLS connection the bytes are still encrypted. The close below happens on the TCP
        // socket, without a TLS closing message.
        co_await asio::async_write(stream, asio::buffer(answer.body), tuple);
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.socket().close(ignored);
        co_return false;
    }
    case Answer::Kind::respond: break;
    }

    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(answer.status));
    {
        // Released before the first co_await. A coroutine may resume on another thread, and a
        // mutex must be unlocked by the thread that locked it. The Date header follows the
        // backend's adjustable clock.
        std::lock_guard lock(state.mutex);
        response.set(http::field::date, LocalBackend::httpDate(state.now()));
    }
    if (!answer.body.empty()) response.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : answer.headers) {
        // The answer's own headers replace the defaults, and an empty value only removes: {"Date",
        // ""} sends no Date at all. If a name occurs twice in the list, the last one remains.
        response.erase(name);
        if (!value.empty()) response.insert(name, value);
    }
    response.keep_alive(keepAlive);
    response.body() = answer.body;
    // Done after the custom headers, so that Content-Length matches the body really sent; a raw
    // answer is the way to send a false one.
    response.prepare_payload();

    if (answer.trickle.count() <= 0) {
        auto [ec, n] = co_await http::async_write(stream, response, tuple);
        // The connection stays open only if the write succeeded and the client's request allowed
        // it.
        co_return !ec && keepAlive;
    }
    // Sends the head at once, with the full Content-Length, and then the body a byte at a time: 30
    // bytes with a trickle of 100 ms take at least three seconds.
    http::response_serializer<http::string_body> serializer(response);
    {
        auto [ec, n] = co_await http::async_write_header(stream, serializer, tuple);
        if (ec) co_return false;
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (char byte : answer.body) {
        // The pause comes before each byte, the first included. The connection's deadline is not
        // renewed here, so it spans the whole body.
        timer.expires_after(answer.trickle);
        co_await timer.async_wait(tuple);
        if (stopping) co_return false;
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(&byte, 1), tuple);
        if (ec) co_return false;
    }
    co_return keepAlive;
}

// Answers a request that cannot be read on and ends the connection: stops
// sending, then reads and drops what the client still sends for a while, so
// that the close does not reset the connection before the answer was read.
template <class Stream>
asio::awaitable<void> LocalBackend::Impl::refuse(Stream& stream, beast::tcp_stream& lowest, Refusal refusal) {
    Answer answer;
    {
        // failure() draws an id from the state. The block ends the lock before the first co_await.
        std::lock_guard lock(state.mutex);
        answer = failure(refusal.status, refusal.code);
    }
    const bool open = co_await deliver(stream, lowest, answer, false);
    (void)open;  // never open: the answer says "Connection: close"
    boost::system::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The limit for the whole drain, not for each read, so a client that keeps sending cannot
    // prolong it.
    lowest.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> scratch;
    for (;;) {
        // Reads from the TCP stream even under TLS; the bytes are thrown away, so there is no need
        // to decrypt them. End of data, an error or the deadline ends the loop.
        auto [ec, n] = co_await lowest.async_read_some(asio::buffer(scratch), tuple);
        if (ec) break;
    }
    lowest.socket().close(ignored);
}

// Hands out the answer of the oldest script for the route. With script A for two requests and then
// B for one, the answers are A, A, B, and after that the routes serve again.
std::optional<Answer> LocalBackend::Impl::takeScript(const RouteKey& route) {
    std::lock_guard lock(controlMutex);
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        if (it->route != route) continue;
        // Copied first, because the next line may erase the script it comes from.
        Answer answer = it->answer;
        if (it->times > 0 && --it->times == 0) scripts.erase(it);
        return answer;
    }
    return std::nullopt;
}

// Keeps a request waiting while its route is held. It polls with a timer instead of sleeping on
// the condition variable, which would block a server thread that other connections need.
asio::awaitable<void> LocalBackend::Impl::waitWhileHeld(const RouteKey& route) {
    {
        std::lock_guard lock(controlMutex);
        if (!holding.count(route)) co_return;
        // Counted and announced under one lock, so waitForHeld() cannot miss the arrival.
        ++held[route];
        changed.notify_all();
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        {
            std::lock_guard lock(controlMutex);
            // A release is noticed at the next poll, about 5 ms later at most under normal load. A
            // route released and held again between two polls keeps its requests waiting.
            if (!holding.count(route) || stopping) {
                --held[route];
                changed.notify_all();
                co_return;
            }
        }
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(tuple);
    }
}

void LocalBackend::Impl::record(const RecordedRequest& request) {
    std::lock_guard lock(controlMutex);
    log.push_back(request);
    // Real monotonic time, which setTime() and advance() do not touch.
    log.back().receivedAt = std::chrono::steady_clock::now();
    loggedBytes += loggedSize(request);
    // Drops the oldest requests until both limits hold again. A single request larger than the
    // byte limit empties the log, itself included, and the check for an empty log then ends the
    // loop.
    while (!log.empty() && (log.size() > maxLoggedRequests || loggedBytes > maxLoggedBytes)) {
        loggedBytes -= loggedSize(log.front());
        log.pop_front();
    }
    changed.notify_all();
}

// Whether a handler the test added serves the request.
bool LocalBackend::Impl::testRouteServes(const RecordedRequest& request) {
    // route() can add handlers while the server runs, so looking into the table needs the lock.
    // The parameters found are not used.
    std::lock_guard lock(state.mutex);
    std::map<std::string, std::string> params;
    return custom.match(request.method, request.path, params) != nullptr;
}

// Makes an error answer with a fresh request id. The caller must hold state.mutex, since newID()
// works on the shared state.
Answer LocalBackend::Impl::failure(int status, const std::string& code) {
    return Answer::error(status, code, state.newID("req"));
}

// Runs the handler for a request that no script answers. The state's lock is held throughout, so
// handlers run one at a time and can use the state without locking it.
Answer LocalBackend::Impl::dispatch(const RecordedRequest& request) {
    std::lock_guard lock(state.mutex);
    backend::Call call{request, state, {}};
    try {
        const backend::Handler* handler = custom.match(request.method, request.path, call.params);
        if (!handler) handler = builtin.match(request.method, request.path, call.params);
        if (!handler) {
            // A path that exists for another method gives 405, an unknown one 404.
            const bool known = custom.knowsPath(request.path) || builtin.knowsPath(request.path);
            return failure(known ? 405 : 404, known ? "method_not_allowed" : "not_found");
        }
        const auto key = request.header("Idempotency-Key");
        // Without a key, and for GET, nothing is stored or replayed.
        if (!key || request.method == "GET") return (*handler)(call);

        // Keys are scoped to the user of the bearer token. The same key with the
        // same request gets the first answer again; with another request, an error.
        std::string scope = "anonymous";
        // "Bearer " has seven characters, and the token is what follows. A missing or unknown
        // token leaves the scope at "anonymous".
        if (auto authorization = request.header("Authorization"); authorization && authorization->rfind("Bearer ", 0) == 0) {
            if (auto token = state.accessTokens.find(authorization->substr(7)); token != state.accessTokens.end())
                scope = state.sessions.at(token->second).userID;
        }
        // The line break keeps the parts apart: a header value cannot contain one, so user "ab"
        // with key "c" does not meet user "a" with key "bc".
        const std::string slot = scope + "\n" + *key;
        // Method, target with query, and body decide whether two requests are the same; other
        // headers may differ.
        const std::string fingerprint = request.method + " " + request.target + "\n" + request.body;
        if (auto stored = state.idempotent.find(slot); stored != state.idempotent.end()) {
            if (stored->second.fingerprint != fingerprint) return failure(422, "idempotency_key_reused");
            // A copy, so the extra header marks only the replay and does not enter the stored
            // answer.
            Answer replay = stored->second.answer;
            replay.headers.emplace_back("Idempotent-Replayed", "true");
            return replay;
        }
        Answer answer;
        // A Failure becomes an answer here rather than in the outer handler, so that it can be
        // stored too: a repeated 409 then comes back with its first request id.
        try {
            answer = (*handler)(call);
        } catch (const Failure& f) {
            answer = failure(f.status, f.code);
        }
        // Answers that say the request was not taken (authentication, server errors) are not kept.
        if (answer.status < 500 && answer.status != 401 && answer.status != 403)
            state.idempotent[slot] = backend::StoredAnswer{fingerprint, answer};
        return answer;
    } catch (const Failure& f) {
        // Reached by failures of requests without a key. The lock was taken outside the try block
        // and is still held, as failure() requires.
        return failure(f.status, f.code);
    } catch (const std::exception&) {
        return failure(500, "internal_error");
    }
}

namespace {

// An order of the local provider, made at `createdAt`.
json newOrder(backend::State& state, const std::string& status, double createdAt) {
    // The amount is a string in minor units: "1999" with a minor unit of 2 means 19.99 USD. Needs
    // state.mutex, because of the id.
    return {{"id", state.newID("ord")},
            {"status", status},
            {"amount_minor", "1999"},
            {"currency", "USD"},
            {"currency_minor_unit", 2},
            {"quantity", 1},
            {"provider", "local"},
            {"environment", "local"},
            {"created_at", LocalBackend::rfc3339(createdAt)}};
}

}  // namespace

// The control interface of the executable: the same operations as the C++ API.
Answer LocalBackend::Impl::control(const RecordedRequest& request) {
    // An empty body counts as an empty object. Exceptions are off here, so bad JSON gives a
    // discarded value, which the next line turns into a 400, as it does for an array or a plain
    // number.
    const auto parsed = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Answer::error(400, "invalid_request", std::nullopt);
    const auto& body = parsed;
    // Names the route that script, hold, release and held work on; GET and "/" are assumed when
    // the members are missing.
    const auto route = [&]() -> RouteKey { return {body.value("method", "GET"), body.value("path", "/")}; };
    const auto& op = request.path;
    const auto done = [](json value = json::object()) { return Answer::json(200, controlText(value)); };
    try {
        if (op == "/__control/ca" && request.method == "GET") return Answer::json(200, json{{"pem", caPEM}}.dump());
        if (op == "/__control/device-ca" && request.method == "GET") {
            std::lock_guard lock(state.mutex);
            // Made on first demand and then kept, so that later calls, here or through
            // deviceCertificateCAPEM(), give the same authority.
            if (!state.clientCA) state.clientCA = TestClientCA::make("Orvinta Local Device CA");
            return Answer::json(200, json{{"pem", state.clientCA->caPEM}}.dump());
        }
        if (op == "/__control/time" && request.method == "POST") {
            std::lock_guard lock(state.mutex);
            // The members are applied in a fixed order: {"now": 1000, "advance": 5} freezes the
            // clock at 1005, and "system" comes last and undoes both.
            if (body.contains("now")) state.frozenAt = body["now"].get<double>();
            if (body.contains("advance")) {
                if (state.frozenAt) *state.frozenAt += body["advance"].get<double>();
                else state.offset += body["advance"].get<double>();
            }
            if (body.value("system", false)) state.frozenAt.reset(), state.offset = 0;
            return done({{"now", state.now()}});
        }
        if (op == "/__control/users" && request.method == "POST") {
            std::lock_guard lock(state.mutex);
            // A missing email or password makes at() throw before the user is stored, and the
            // request ends as a 400.
            backend::User user;
            user.id = state.newUUID();
            user.email = body.at("email").get<std::string>();
            user.password = body.at("password").get<std::string>();
            user.createdAt = state.now();
            state.users[user.id] = user;
            return done({{"id", user.id}});
        }
        if (op == "/__control/settings" && request.method == "POST") {
            std::lock_guard lock(state.mutex);
            // Only the members present change anything. They are applied one after another, so a
            // value of the wrong type further down gives a 400 but leaves the earlier ones in
            // force.
            if (body.contains("access_token_lifetime")) state.accessTokenLifetime = body["access_token_lifetime"].get<double>();
            if (body.contains("verification_required")) state.verificationRequired = body["verification_required"].get<bool>();
            if (body.contains("lease_lifetime")) state.leaseLifetime = body["lease_lifetime"].get<double>();
            if (body.contains("renewal_acknowledgement_reads"))
                state.renewalAcknowledgementReads = body["renewal_acknowledgement_reads"].get<int>();
            if (body.contains("renewal_refusal")) {
                const json& refusal = body["renewal_refusal"];
                // An explicit null lifts the refusal; leaving the member out keeps the present
                // one.
                if (refusal.is_null()) state.renewalRefusal.reset();
                else state.renewalRefusal = backend::Failure{refusal.at("status").get<int>(), refusal.value("code", "maintenance")};
            }
            return done();
        }
        if (op == "/__control/activate" && request.method == "POST") {
            std::lock_guard lock(state.mutex);
            for (auto& [id, user] : state.users) {
                // Deleted accounts are passed over, so an address that was registered again leads
                // to the live account.
                if (user.email != body.at("email").get<std::string>() || user.status == "deleted") continue;
                user.status = "active";
                user.emailVerified = true;
                return done({{"id", id}});
            }
            return Answer::error(404, "not_found", std::nullopt);
        }
        if (op == "/__control/passes" && request.method == "POST") {
            std::lock_guard lock(state.mutex);
            for (const auto& [id, user] : state.users) {
                if (user.email != body.at("email").get<std::string>() || user.status == "deleted") continue;
                json pass = {{"id", state.newID("pass")},
                             {"source", body.value("source", "purchase")},
                             {"status", body.value("status", "available")},
                             {"duration_seconds", body.value("duration_seconds", std::int64_t{30 * 86400})},
                             {"device_limit", body.value("device_limit", 5)}};
                // A purchased pass comes with its paid order, as a purchase leaves them.
                if (pass["source"] == "purchase") {
                    json order = newOrder(state, "paid", state.now());
                    pass["order_id"] = order["id"];
                    // Placed at the front of the user's orders, the same end that addOrders()
                    // uses.
                    state.orders[id].insert(state.orders[id].begin(), order);
                }
                state.passes[id].push_back(pass);
                // order_id is null for a pass from a source other than "purchase".
                return done({{"id", pass["id"]}, {"order_id", pass.value("order_id", json())}});
            }
            return Answer::error(404, "not_found", std::nullopt);
        }
        if (op == "/__control/region-probe" && request.method == "POST") {
            std::lock_guard lock(state.mutex);
            const auto region = body.at("region_code").get<std::string>();
            const auto endpoint = body.at("probe_endpoint").get<std::string>();
            // An empty endpoint removes the region's entry instead of storing an empty text.
            if (endpoint.empty()) state.probeEndpoints.erase(region);
            else state.probeEndpoints[region] = endpoint;
            return done();
        }
        if (op == "/__control/rushline-node" && request.method == "POST") {
            std::lock_guard lock(state.mutex);
            // Filled in completely before it replaces the current node, so a request that lacks a
            // required member (host, CA or DNS server) changes nothing.
            LocalBackend::RushlineNode node;
            node.endpointHost = body.at("endpoint_host").get<std::string>();
            node.endpointPort = body.value("endpoint_port", node.endpointPort);
            node.serverName = body.value("server_name", node.serverName);
            node.caPEM = body.at("ca_pem").get<std::string>();
            node.dnsServer = body.at("dns_server").get<std::string>();
            node.tunnelAddress = body.value("tunnel_address", node.tunnelAddress);
            node.environment = body.value("environment", node.environment);
            node.regionCode = body.value("region_code", node.regionCode);
            // Without an epoch from the caller, each registration gets a new one, also when the
            // other fields are the same.
            node.nodeEpoch = body.value("node_epoch", state.newUUID());
            state.rushlineNode = std::move(node);
            return done({{"issuer_public_key", state.rushlineIssuer->publicKeyText()}});
        }
        if (op == "/__control/node" && request.method == "POST") {
            const json& fields = body.at("connection");
            if (!fields.is_object()) return Answer::error(400, "invalid_request", std::nullopt);
            std::lock_guard lock(state.mutex);
            state.nodeConnections[body.at("protocol").get<std::string>()] = fields;
            return done();
        }
        if (op == "/__control/vpn-session" && request.method == "POST") {
            std::lock_guard lock(state.mutex);
            const auto session = state.vpnSessions.find(body.at("id").get<std::string>());
            if (session == state.vpnSessions.end()) return Answer::error(404, "not_found", std::nullopt);
            // The values are stored as they come, with no check that the change of state is a
            // plausible one.
            if (body.contains("status")) session->second["status"] = body["status"];
            if (body.contains("desired_state")) session->second["desired_state"] = body["desired_state"];
            return done(session->second);
        }
        if (op == "/__control/country-policy" && request.method == "POST") {
            std::lock_guard lock(state.mutex);
            // Stored as given; neither the digest nor the signature is compared here.
            state.countryPolicies[body.at("country").get<std::string>()] = {body.at("selection"), body.at("envelope")};
            return done();
        }
        if (op == "/__control/script" && request.method == "POST") {
            const auto& spec = body.value("answer", json::object());
            Answer answer;
            static const std::map<std::string, Answer::Kind> kinds = {{"respond", Answer::Kind::respond},
                                                                      {"drop", Answer::Kind::drop},
                                                                      {"reset", Answer::Kind::reset},
                                                                      {"raw", Answer::Kind::raw},
                                                                      {"close_before_body", Answer::Kind::closeBeforeBody}};
            // An unknown kind makes at() throw, which gives a 400 before a script is added.
            answer.kind = kinds.at(spec.value("kind", "respond"));
            answer.status = spec.value("status", 200);
            answer.body = spec.value("body", "");
            if (auto headers = spec.find("headers"); headers != spec.end() && headers->is_object()) {
                for (const auto& [name, value] : headers->items()) answer.headers.emplace_back(name, value.get<std::string>());
            }
            answer.delay = std::chrono::milliseconds(spec.value("delay_ms", 0));
            answer.trickle = std::chrono::milliseconds(spec.value("trickle_ms", 0));
            std::lock_guard lock(controlMutex);
            // Used once unless the request says otherwise.
            scripts.push_back(Script{route(), answer, body.value("times", 1)});
            return done();
        }
        if (op == "/__control/scripts" && request.method == "DELETE") {
            std::lock_guard lock(controlMutex);
            scripts.clear();
            return done();
        }
        if (op == "/__control/hold" && request.method == "POST") {
            std::lock_guard lock(controlMutex);
            holding.insert(route());
            return done();
        }
        if (op == "/__control/release" && request.method == "POST") {
            std::lock_guard lock(controlMutex);
            holding.erase(route());
            return done();
        }
        if (op == "/__control/held" && request.method == "POST") {
            std::lock_guard lock(controlMutex);
            return done({{"count", held[route()]}});
        }
        if (op == "/__control/requests" && request.method == "GET") {
            std::lock_guard lock(controlMutex);
            json list = json::array();
            for (const auto& r : log) {
                // Pairs in an array, not an object, so that repeated header names survive:
                // [["Accept", "a"], ["Accept", "b"]].
                json headers = json::array();
                for (const auto& [name, value] : r.headers) headers.push_back({name, value});
                list.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
            }
            return done({{"requests", list}});
        }
        if (op == "/__control/requests" && request.method == "DELETE") {
            std::lock_guard lock(controlMutex);
            log.clear();
            loggedBytes = 0;
            return done();
        }
        if (op == "/__control/stats" && request.method == "GET") return done({{"accept_failures", acceptFailures.load()}});
    } catch (const std::exception&) {
        // Missing members and values of the wrong type arrive here as exceptions from the JSON
        // library.
        return Answer::error(400, "invalid_request", std::nullopt);
    }
    // Also the answer for a known operation called with another method; there is no 405 here.
    return Answer::error(404, "not_found", std::nullopt);
}

// --- Public interface ---

LocalBackend::LocalBackend() : LocalBackend(Options{}) {}

LocalBackend::LocalBackend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->start(); }

// Stops the server. The flag is set first so that coroutines that wake up now leave, and the
// threads are joined before impl_ goes away, since they work on it.
LocalBackend::~LocalBackend() {
    impl_->stopping = true;
    // Posted so that the acceptor is closed on a server thread and not alongside its use in
    // accept(). If stop() comes first, the handler does not run and the acceptor's own destructor
    // closes it.
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    // Makes run() return without waiting for open connections; their coroutines are not carried to
    // their end.
    impl_->io.stop();
    for (auto& thread : impl_->threads) thread.join();
}

// The port really bound, also when the options asked for port 0.
std::uint16_t LocalBackend::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string LocalBackend::origin() const { return impl_->state.origin; }
const std::string& LocalBackend::caCertificatePEM() const { return impl_->caPEM; }

double LocalBackend::now() const {
    std::lock_guard lock(impl_->state.mutex);
    return impl_->state.now();
}

void LocalBackend::setTime(double epochSeconds) {
    std::lock_guard lock(impl_->state.mutex);
    // Freezes the clock: from now on only advance() or another call moves it.
    impl_->state.frozenAt = epochSeconds;
}

void LocalBackend::advance(double seconds) {
    std::lock_guard lock(impl_->state.mutex);
    // A frozen clock is moved itself; a running one gets a larger offset and keeps running. A
    // negative value goes back in time.
    if (impl_->state.frozenAt) *impl_->state.frozenAt += seconds;
    else impl_->state.offset += seconds;
}

void LocalBackend::useSystemTime() {
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.frozenAt.reset();
    impl_->state.offset = 0;
}

// Formats the date for HTTP headers, in UTC with fractions cut off: 0 gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string LocalBackend::httpDate(double epochSeconds) {
    const std::time_t t = static_cast<std::time_t>(epochSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // HTTP wants English names; strftime would take them from the process's locale.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// UTC in whole seconds: 86400.9 gives "1970-01-02T00:00:00Z". The format uses numbers only, so the
// locale plays no part.
std::string LocalBackend::rfc3339(double epochSeconds) {
    const std::time_t t = static_cast<std::time_t>(epochSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

void LocalBackend::setRushlineNode(RushlineNode node) {
    std::lock_guard lock(impl_->state.mutex);
    // An empty epoch is replaced by a new one, so setting the same node twice counts as two epochs
    // unless the caller names one.
    if (node.nodeEpoch.empty()) node.nodeEpoch = impl_->state.newUUID();
    impl_->state.rushlineNode = std::move(node);
}

std::string LocalBackend::rushlineIssuerPublicKey() const {
    std::lock_guard lock(impl_->state.mutex);
    return impl_->state.rushlineIssuer->publicKeyText();
}

void LocalBackend::onRushlineGrant(std::function<void(const std::string& token)> observer) {
    std::lock_guard lock(impl_->state.mutex);
    // There is a single observer; a later call replaces the former one.
    impl_->state.rushlineObserver = std::move(observer);
}

std::string LocalBackend::addUser(const std::string& email, const std::string& password) {
    std::lock_guard lock(impl_->state.mutex);
    backend::User user;
    user.id = impl_->state.newUUID();
    user.email = email;
    user.password = password;
    user.createdAt = impl_->state.now();
    impl_->state.users[user.id] = user;
    return user.id;
}

std::optional<std::string> LocalBackend::mailedCode(const std::string& email) const {
    std::lock_guard lock(impl_->state.mutex);
    const auto found = impl_->state.mailedCodes.find(email);
    if (found == impl_->state.mailedCodes.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> LocalBackend::userEmail(const std::string& userID) const {
    std::lock_guard lock(impl_->state.mutex);
    const auto found = impl_->state.users.find(userID);
    if (found == impl_->state.users.end()) return std::nullopt;
    return found->second.email;
}

void LocalBackend::setUserStatus(const std::string& userID, const std::string& status) {
    std::lock_guard lock(impl_->state.mutex);
    // at() throws std::out_of_range for an unknown id, which goes to the caller; activateUser()
    // does the same.
    impl_->state.users.at(userID).status = status;
}

std::optional<std::string> LocalBackend::userIDOf(const std::string& email) const {
    std::lock_guard lock(impl_->state.mutex);
    for (const auto& [id, user] : impl_->state.users)
        if (user.email == email && user.status != "deleted") return id;
    return std::nullopt;
}

void LocalBackend::activateUser(const std::string& userID) {
    std::lock_guard lock(impl_->state.mutex);
    auto& user = impl_->state.users.at(userID);
    user.status = "active";
    user.emailVerified = true;
}

std::vector<std::string> LocalBackend::addOrders(const std::string& userID, int count, const std::string& status) {
    std::lock_guard lock(impl_->state.mutex);
    auto& state = impl_->state;
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        // Each order is dated one second before the previous one: three orders at time 100 get
        // 100, 99 and 98, so their dates can be told apart.
        json order = newOrder(state, status, state.now() - i);
        ids.push_back(order["id"]);
        state.orders[userID].insert(state.orders[userID].begin(), order);
    }
    return ids;
}

// Unlike the control operation, this makes no order, even for the source "purchase"; the pass
// refers to one only if the caller gives its id.
std::string LocalBackend::addPass(const std::string& userID, const std::string& status, const std::optional<std::string>& orderID,
                                  const std::string& source, std::int64_t durationSeconds) {
    std::lock_guard lock(impl_->state.mutex);
    auto& state = impl_->state;
    json pass = {{"id", state.newID("pass")}, {"source", source}, {"status", status}, {"duration_seconds", durationSeconds}, {"device_limit", 5}};
    if (orderID) pass["order_id"] = *orderID;
    state.passes[userID].push_back(pass);
    return pass["id"];
}

// A user has one entitlement at a time, so this replaces an earlier one. Negative seconds give one
// that has already run out.
std::string LocalBackend::grantEntitlement(const std::string& userID, double seconds) {
    std::lock_guard lock(impl_->state.mutex);
    auto& state = impl_->state;
    json entitlement = {{"id", state.newID("ent")},
                        {"status", "active"},
                        {"starts_at", rfc3339(state.now())},
                        {"expires_at", rfc3339(state.now() + seconds)},
                        {"device_limit", 5},
                        {"revision", "1"}};
    state.entitlements[userID] = entitlement;
    return entitlement["id"];
}

void LocalBackend::revokeDevice(const std::string& deviceID) {
    std::lock_guard lock(impl_->state.mutex);
    for (auto& [user, devices] : impl_->state.devices) {
        for (auto& device : devices) {
            // The devices of all users are searched. A match is marked and stays in the list, so
            // deviceIDs() still returns it; an unknown id changes nothing.
            if (device["id"] != deviceID) continue;
            device["status"] = "revoked";
            device["revoked_at"] = rfc3339(impl_->state.now());
        }
    }
}

std::vector<std::string> LocalBackend::deviceIDs(const std::string& userID) const {
    std::lock_guard lock(impl_->state.mutex);
    std::vector<std::string> ids;
    auto it = impl_->state.devices.find(userID);
    if (it != impl_->state.devices.end()) {
        for (const auto& device : it->second) ids.push_back(device["id"]);
    }
    return ids;
}

void LocalBackend::publishCountryPolicy(const std::string& country, const std::string& selectionJSON,
                                        const std::string& envelopeJSON) {
    std::lock_guard lock(impl_->state.mutex);
    // A text that is not valid JSON throws to the caller, and the policy published before stays in
    // place.
    impl_->state.countryPolicies[country] = {json::parse(selectionJSON), json::parse(envelopeJSON)};
}

void LocalBackend::serveSignedCountryPolicies(const std::string& keyFile) {
    // Built before the lock is taken, since it reads a file and can throw; in that case the
    // previous signer and its policies remain in use.
    backend::CountryPolicySigner signer(keyFile.empty() ? ORVINTA_LOCAL_ROUTING_KEY_FILE : keyFile);
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.policySigner = std::move(signer);
    // Policies made so far carry the former key's id and signature, so they must be made again
    // with the new one.
    impl_->state.signedPolicies.clear();
}

void LocalBackend::setAccessTokenLifetime(double seconds) {
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.accessTokenLifetime = seconds;
}

void LocalBackend::setAcknowledgementReads(int reads) {
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.acknowledgementReads = reads;
}

void LocalBackend::setNodeConnection(const std::string& protocol, const std::string& fieldsJSON) {
    // Parsed and checked before the lock, so a bad text throws without touching the state.
    json fields = json::parse(fieldsJSON);
    if (!fields.is_object()) throw std::invalid_argument("node connection fields must be a JSON object");
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.nodeConnections[protocol] = std::move(fields);
}

std::string LocalBackend::deviceCertificateCAPEM() {
    std::lock_guard lock(impl_->state.mutex);
    if (!impl_->state.clientCA) impl_->state.clientCA = TestClientCA::make("Orvinta Local Device CA");
    return impl_->state.clientCA->caPEM;
}

void LocalBackend::setLeaseLifetime(double seconds) {
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.leaseLifetime = seconds;
}

void LocalBackend::setRenewalAcknowledgementReads(int reads) {
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.renewalAcknowledgementReads = reads;
}

void LocalBackend::setRenewalRefusal(int status, const std::string& code) {
    std::lock_guard lock(impl_->state.mutex);
    // Status 0 stands for "no refusal" and removes the one in force.
    if (status == 0) impl_->state.renewalRefusal.reset();
    else impl_->state.renewalRefusal = backend::Failure{status, code};
}

void LocalBackend::setProbeEndpoint(const std::string& regionCode, const std::string& endpoint) {
    std::lock_guard lock(impl_->state.mutex);
    if (endpoint.empty()) impl_->state.probeEndpoints.erase(regionCode);
    else impl_->state.probeEndpoints[regionCode] = endpoint;
}

// Returns false for an unknown session and changes nothing.
bool LocalBackend::setVPNSessionState(const std::string& sessionID, const std::string& status,
                                      const std::string& desiredState) {
    std::lock_guard lock(impl_->state.mutex);
    const auto session = impl_->state.vpnSessions.find(sessionID);
    if (session == impl_->state.vpnSessions.end()) return false;
    session->second["status"] = status;
    session->second["desired_state"] = desiredState;
    return true;
}

void LocalBackend::setEAPCredentialLifetime(double seconds) {
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.eapCredentialLifetime = seconds;
}

void LocalBackend::setVerificationRequired(bool required) {
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.verificationRequired = required;
}

void LocalBackend::setVerificationPage(VerificationPage page) {
    {
        // The block ends this lock before hold() or release() takes the other mutex.
        std::lock_guard lock(impl_->state.mutex);
        impl_->state.verificationPage = page;
    }
    // The silent page is made by holding its route: requests arrive and are logged but get no
    // answer. Choosing another page releases the route, also if hold() had been called for it
    // directly.
    if (page == VerificationPage::silent)
        hold("GET", "/app-verification");
    else
        release("GET", "/app-verification");
}

// Opaque to clients; carries "+", "/" and "=" so that a client that does not
// encode its query values gets it wrong.
std::string LocalBackend::cursorFor(std::size_t offset) { return "c+" + std::to_string(offset) + "/="; }

void LocalBackend::script(const std::string& method, const std::string& path, Answer answer, int times) {
    std::lock_guard lock(impl_->controlMutex);
    // Goes behind the scripts already there, which matters when several are set for one route.
    impl_->scripts.push_back(Impl::Script{{method, path}, std::move(answer), times});
}

void LocalBackend::clearScripts() {
    std::lock_guard lock(impl_->controlMutex);
    impl_->scripts.clear();
}

void LocalBackend::hold(const std::string& method, const std::string& path) {
    std::lock_guard lock(impl_->controlMutex);
    // Applies to requests that reach the hold from now on; one that is already past it is answered
    // as usual.
    impl_->holding.insert({method, path});
}

void LocalBackend::release(const std::string& method, const std::string& path) {
    std::lock_guard lock(impl_->controlMutex);
    // Lets all requests waiting on the route go on; their number falls as each of them makes its
    // next poll.
    impl_->holding.erase({method, path});
}

std::size_t LocalBackend::heldCount(const std::string& method, const std::string& path) const {
    std::lock_guard lock(impl_->controlMutex);
    // A lookup with find(), since a const method cannot let operator[] add an entry.
    auto it = impl_->held.find({method, path});
    return it == impl_->held.end() ? 0 : it->second;
}

bool LocalBackend::waitForHeld(const std::string& method, const std::string& path, std::size_t count,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->controlMutex);
    // Gives up the lock while it sleeps and checks the count again after each notification. More
    // requests than asked for also satisfy it; on timeout the result is false.
    return impl_->changed.wait_for(lock, timeout, [&] {
        auto it = impl_->held.find({method, path});
        return it != impl_->held.end() && it->second >= count;
    });
}

void LocalBackend::route(const std::string& method, const std::string& pattern, std::function<Answer(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->state.mutex);
    // The handler receives the request alone; parameters matched from the pattern are not passed
    // on. dispatch() calls it with state.mutex held.
    impl_->custom.add(method, pattern, [handler = std::move(handler)](backend::Call& call) { return handler(call.request); });
}

std::vector<RecordedRequest> LocalBackend::requests() const {
    std::lock_guard lock(impl_->controlMutex);
    // A copy, so the caller can read it while further requests are being logged.
    return {impl_->log.begin(), impl_->log.end()};
}

std::vector<RecordedRequest> LocalBackend::requests(const std::string& method, const std::string& path) const {
    std::lock_guard lock(impl_->controlMutex);
    std::vector<RecordedRequest> matching;
    for (const auto& r : impl_->log) {
        // The path is compared exactly and without the query: "/a?x=1" is found under "/a".
        if (r.method == method && r.path == path) matching.push_back(r);
    }
    return matching;
}

void LocalBackend::clearRequests() {
    std::lock_guard lock(impl_->controlMutex);
    impl_->log.clear();
    // Belongs to clearing the log; a leftover total would make record() drop new requests too
    // early.
    impl_->loggedBytes = 0;
}

bool LocalBackend::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->controlMutex);
    // Counts what the log holds now. Requests that were cleared or dropped for space no longer
    // count, so a number above maxLoggedRequests can never be reached.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

std::uint64_t LocalBackend::acceptFailures() const { return impl_->acceptFailures; }

}  // namespace orvinta::tools
