/*
 * Runs URLTransport against a local HTTP server, a local name server and fresh network namespaces,
 * and checks the exchange that comes back or the URLError code that is thrown. A typical test
 * scripts or holds an answer on the backend, sends a request, then compares the result with what
 * the backend recorded. io.run blocks until an exchange has finished, while io.start returns a
 * future for tests that must act while the exchange is still pending. Some tests change state of
 * the whole process, namely the SIGPIPE disposition and SSL_CERT_FILE, and put it back before they
 * end.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "LocalBackend/LocalBackend.hpp"
#include "LocalBackend/TestNameServer.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "support/IOThread.hpp"
#include "support/ThrownProblem.hpp"

namespace orvinta {
// GoogleTest finds this by argument-dependent look-up, so it has to stay in the namespace of
// URLError. Failed comparisons then show the code's name instead of a bare number.
void PrintTo(URLError::Code code, std::ostream* out) { *out << URLError::name(code); }
}  // namespace orvinta

using namespace orvinta;
using namespace std::chrono_literals;
using orvinta::testing::IOThread;
using tools::Answer;
using tools::LocalBackend;
using tools::TestNameServer;
using Code = URLError::Code;

namespace {

HTTPRequest get(const std::string& url) {
    HTTPRequest request;
    request.url = url;
    return request;
}

// Fields of URLTransportLimits not set here keep their defaults. The arguments share one type, so
// swapping idle and resource would compile and quietly change which limit a test exercises.
URLTransportLimits limits(std::chrono::milliseconds idle, std::chrono::milliseconds resource,
                          std::chrono::milliseconds retry = 100ms) {
    URLTransportLimits l;
    l.idle = idle;
    l.resource = resource;
    l.connectivityRetry = retry;
    return l;
}

// The code of the URLError that `run` throws; fails the test when it throws nothing or something else.
template <class F>
std::optional<Code> urlErrorOf(F&& run) {
    // An exception that is not derived from std::exception is not caught here and passes on to the
    // caller.
    try {
        run();
    } catch (const URLError& error) {
        return error.code();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error";
    return std::nullopt;
}

// Shared set-up for tests that talk plain HTTP to a local backend. Member order matters: transport
// takes its executor from io while it is initialised, and on destruction it goes before backend
// and io.
class TransportTest : public ::testing::Test {
protected:
    HTTPExchange send(URLTransport& transport, HTTPRequest request) { return io.run(transport.send(std::move(request))); }
    HTTPExchange send(HTTPRequest request) { return send(transport, std::move(request)); }
    // When urlErrorOf returns nothing it has already failed the test, so Code::unknown only gives
    // the caller a value to go on with.
    Code failure(URLTransport& transport, HTTPRequest request) {
        return urlErrorOf([&] { send(transport, std::move(request)); }).value_or(Code::unknown);
    }

    IOThread io;
    LocalBackend backend;
    // The false makes an exchange fail at once when there is no network; the TransportNoNetwork
    // tests pass true to have it wait instead.
    URLTransport transport{io.executor(), false};
};

TEST_F(TransportTest, SendsTheRequestAsGivenAndNothingElse) {
    backend.script("POST", "/v1/echo", Answer::json(201, R"({"ok":true})"));
    // The %2B must arrive still encoded. A transport that decoded and rebuilt the query would send
    // a plus sign, and the target check below would fail.
    HTTPRequest request = get(backend.origin() + "/v1/echo?a=1&b=%2B");
    request.method = "POST";
    request.body = R"({"x":1})";
    request.setHeader("Accept", "application/json");
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Authorization", "Bearer t0k");
    request.setHeader("Idempotency-Key", "A5B3C6D0-0000-4000-8000-000000000000");

    const auto exchange = send(request);
    EXPECT_EQ(exchange.response.statusCode, 201);
    EXPECT_EQ(exchange.body, R"({"ok":true})");
    EXPECT_EQ(exchange.response.header("content-type"), "application/json");
    EXPECT_TRUE(exchange.response.header("Date"));

    const auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/echo?a=1&b=%2B");
    EXPECT_EQ(seen[0].body, R"({"x":1})");
    // The whole list is compared, order included, so an added header such as a User-Agent fails
    // the test as surely as a missing one. The length of 7 is that of the body {"x":1}.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:" + std::to_string(backend.port())},
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer t0k"},
        {"Idempotency-Key", "A5B3C6D0-0000-4000-8000-000000000000"},
        {"Content-Length", "7"},
    };
    EXPECT_EQ(seen[0].headers, expected);
}

TEST_F(TransportTest, RequestWithoutBodyCarriesNoLengthAndCookiesAreNeverSent) {
    Answer withCookie = Answer::json(200, "{}");
    withCookie.headers = {{"Set-Cookie", "session=abc; Path=/"}};
    backend.script("GET", "/v1/cookie", withCookie);
    send(get(backend.origin() + "/v1/cookie"));
    // The second request is the one that matters for cookies: it would carry session=abc if the
    // transport had kept the Set-Cookie of the first answer.
    send(get(backend.origin() + "/v1/cookie"));

    const auto seen = backend.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_FALSE(r.header("Cookie"));
        EXPECT_FALSE(r.header("Content-Length"));
        EXPECT_FALSE(r.header("Content-Type"));
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(TransportTest, RedirectIsTheAnswer) {
    Answer redirect = Answer::json(302, "");
    redirect.headers = {{"Location", backend.origin() + "/v1/elsewhere"}};
    backend.script("GET", "/v1/start", redirect);

    const auto exchange = send(get(backend.origin() + "/v1/start"));
    EXPECT_EQ(exchange.response.statusCode, 302);
    EXPECT_EQ(exchange.response.header("Location"), backend.origin() + "/v1/elsewhere");
    // A later request on the same transport comes after anything the
    // redirect could have set off.
    backend.script("GET", "/v1/after", Answer::json(200, "{}"));
    EXPECT_EQ(send(get(backend.origin() + "/v1/after")).response.statusCode, 200);
    const auto seen = backend.requests();
    // A followed redirect would show up here as a third recorded request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/start");
    EXPECT_EQ(seen[1].target, "/v1/after");
    EXPECT_TRUE(backend.requests("GET", "/v1/elsewhere").empty());
}

// An error status is a normal result for the transport. A URLError thrown for 401, 500 or 503
// would leave send and fail the test.
TEST_F(TransportTest, EveryStatusComesBackWithItsBody) {
    const std::vector<std::pair<int, std::string>> cases = {
        {204, ""}, {401, R"({"error":{"code":"unauthenticated"}})"}, {500, "<html>oops</html>"}, {503, ""}};
    for (const auto& [status, body] : cases) {
        backend.script("GET", "/v1/status", Answer::json(status, body));
        const auto exchange = send(get(backend.origin() + "/v1/status"));
        EXPECT_EQ(exchange.response.statusCode, status);
        EXPECT_EQ(exchange.body, body) << status;
    }
}

TEST_F(TransportTest, LargeBodiesPassIntact) {
    // The two sizes are 3145728 and 3145729 bytes, so both a round block size and one byte past it
    // are covered.
    for (std::size_t size : {std::size_t(3 * 1024 * 1024), std::size_t(3 * 1024 * 1024 + 1)}) {
        std::string body(size, '\0');
        // With i * 131 alone the pattern would repeat every 256 bytes; the i / 7 term stretches
        // that to 896. A block lost or moved by 4096 bytes therefore changes the content, since
        // 4096 is no multiple of 896. Index 7, for example, gives 917 + 1 = 918, which is 150
        // after the mask.
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        backend.route("POST", "/v1/mirror", [](const tools::RecordedRequest& r) { return Answer::json(200, r.body); });
        HTTPRequest request = get(backend.origin() + "/v1/mirror");
        request.method = "POST";
        request.body = body;
        request.responseBodyLimit = size;  // the largest answer taken, exactly
        const auto exchange = send(request);
        EXPECT_EQ(backend.requests().back().body.size(), size);
        ASSERT_EQ(exchange.body.size(), size);
        // EXPECT_TRUE on the comparison keeps a failure from printing two bodies of 3 MiB, which
        // EXPECT_EQ would do.
        EXPECT_TRUE(exchange.body == body);
    }
}

TEST_F(TransportTest, IdleLimitEndsASilentExchange) {
    // The resource limit of 10 s lies far above the 3 s checked below, so only the idle limit of
    // 300 ms can explain an end in time.
    URLTransport quick(io.executor(), false, {}, std::nullopt, limits(300ms, 10s));
    backend.hold("GET", "/v1/slow");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(quick, get(backend.origin() + "/v1/slow")), Code::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    backend.release("GET", "/v1/slow");
}

TEST_F(TransportTest, WholeExchangeLimitEndsATrickle) {
    // Each byte comes well within the idle limit, but the whole answer takes too long.
    URLTransport quick(io.executor(), false, {}, std::nullopt, limits(1s, 700ms));
    // Forty bytes at 50 ms each need about 2 s, well past the 700 ms allowed for the whole
    // exchange, while each gap stays far below the idle limit of 1 s.
    Answer trickle = Answer::json(200, std::string(40, 'x'));
    trickle.trickle = 50ms;
    backend.script("GET", "/v1/trickle", trickle);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(quick, get(backend.origin() + "/v1/trickle")), Code::timedOut);
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the exchange was not cut off early. The upper one lies below the
    // 2 s of the full trickle, so the limit and not the end of the answer stopped it.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 1800ms);
}

TEST_F(TransportTest, RequestTimeoutShortensTheIdleLimit) {
    backend.hold("GET", "/v1/slow");
    HTTPRequest request = get(backend.origin() + "/v1/slow");
    // The shared transport has default limits, so the request's own 0.3 s is what has to end the
    // exchange within the 3 s checked below.
    request.timeoutSeconds = 0.3;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(transport, request), Code::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    backend.release("GET", "/v1/slow");
}

TEST_F(TransportTest, BrokenAnswersAreTransportFailures) {
    struct Case {
        const char* name;
        Answer answer;
        Code code;
    };
    // An answer that stops early counts as a lost connection: "cut short" promises 100 bytes and
    // delivers 9. A complete header that cannot be parsed counts as a bad server response.
    const std::vector<Case> cases = {
        {"dropped", Answer::of(Answer::Kind::drop), Code::networkConnectionLost},
        {"reset", Answer::of(Answer::Kind::reset), Code::networkConnectionLost},
        {"cut short", Answer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"), Code::networkConnectionLost},
        {"bad length", Answer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"), Code::badServerResponse},
        {"bad status line", Answer::rawBytes("HTTP/1.1 2x0 OK\r\n\r\n"), Code::badServerResponse},
    };
    for (const auto& c : cases) {
        backend.script("GET", "/v1/broken", c.answer);
        const auto code = failure(transport, get(backend.origin() + "/v1/broken"));
        EXPECT_EQ(code, c.code) << c.name << ": " << URLError::name(code);
        // The backend was reached in each case, so the code must not claim that the request never
        // left the machine.
        EXPECT_FALSE(URLError(code).neverLeftMachine()) << c.name;
    }
}

// Unlike the malformed HTTP in the cases above, which gives a URLError, bytes that do not start as
// HTTP at all surface as an APIProblem.
TEST_F(TransportTest, AnAnswerThatIsNotHTTPIsAnInvalidResponse) {
    backend.script("GET", "/v1/garbage", Answer::rawBytes("SSH-2.0-OpenSSH\r\n"));
    EXPECT_EQ(orvinta::testing::problemOf([&] { send(get(backend.origin() + "/v1/garbage")); }),
              APIProblem::local("invalid_response"));
}

TEST_F(TransportTest, URLsThatCannotBeSentAreRefusedBeforeAnyConnection) {
    // In order: a scheme other than http or https, an empty host, user information before the
    // host, a port above 65535, and text with no scheme.
    for (const char* url : {"ftp://127.0.0.1/x", "http:///v1/me", "http://user@127.0.0.1/", "http://127.0.0.1:99999/", "nonsense"}) {
        EXPECT_EQ(failure(transport, get(url)), Code::unsupportedURL) << url;
    }
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(TransportTest, ConnectionRefusedIsNotANetworkAbsence) {
    // Binding to port 0 lets the system choose a free port. Once the acceptor is closed nothing
    // listens there, so a connection to it is refused.
    boost::asio::ip::tcp::acceptor closed(io.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    const auto code = failure(transport, get("http://127.0.0.1:" + std::to_string(port) + "/v1/me"));
    EXPECT_EQ(code, Code::cannotConnectToHost);
    // A refusal is an answer from the host, so it must not be reported like a missing network,
    // even though no request was delivered.
    EXPECT_FALSE(URLError(code).neverLeftMachine());
}

TEST_F(TransportTest, ManyExchangesRunAtOnce) {
    constexpr int count = 8;
    backend.hold("GET", "/v1/who");
    // The answer repeats the n of its own request, so the check at the end notices if two
    // concurrent exchanges swap answers. Each URL must carry n, because the optional is
    // dereferenced unchecked.
    backend.route("GET", "/v1/who", [](const tools::RecordedRequest& r) { return Answer::json(200, *r.queryValue("n")); });
    std::vector<std::future<HTTPExchange>> pending;
    for (int i = 0; i < count; ++i) pending.push_back(io.start(transport.send(get(backend.origin() + "/v1/who?n=" + std::to_string(i)))));
    // All of them reach the server while none has been answered.
    ASSERT_TRUE(backend.waitForHeld("GET", "/v1/who", count));
    backend.release("GET", "/v1/who");
    for (int i = 0; i < count; ++i) EXPECT_EQ(pending[i].get().body, std::to_string(i));
}

TEST_F(TransportTest, CancellationEndsAWaitingExchange) {
    backend.hold("GET", "/v1/slow");
    // The signal must outlive the exchange that is bound to it, which is why it is declared before
    // the future.
    boost::asio::cancellation_signal signal;
    auto pending = io.start(transport.send(get(backend.origin() + "/v1/slow")), &signal);
    // Cancelling only after the backend holds the request makes sure the exchange is waiting for
    // its answer, not still connecting.
    ASSERT_TRUE(backend.waitForHeld("GET", "/v1/slow", 1));
    io.cancel(signal);
    // Checking for readiness first turns an ignored cancellation into a failure; get() alone would
    // block for as long as the exchange did.
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(urlErrorOf([&] { pending.get(); }), Code::cancelled);
    backend.release("GET", "/v1/slow");
}

TEST_F(TransportTest, ConnectionDroppedWhileTheBodyIsWrittenDoesNotRaiseSIGPIPE) {
    // With the default disposition a SIGPIPE would end this test program.
    struct sigaction previous;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    // If SIGPIPE were already ignored in this process, the test could not show that the transport
    // copes by itself. The old disposition is saved for the restore at the end.
    sigaction(SIGPIPE, &fallback, &previous);
    backend.script("POST", "/v1/upload", Answer::of(Answer::Kind::closeBeforeBody));
    HTTPRequest request = get(backend.origin() + "/v1/upload");
    request.method = "POST";
    // 64 MiB is far more than socket buffers usually take, so the transport is still writing when
    // the server closes the connection.
    request.body = std::string(64 * 1024 * 1024, 'u');
    EXPECT_EQ(failure(transport, request), Code::networkConnectionLost);
    sigaction(SIGPIPE, &previous, nullptr);
}

// --- Name look-up ---

class NameLookupTest : public TransportTest {
protected:
    TestNameServer dns;
    // dns is declared first because its address is needed here. The empty braces before the
    // address keep the default limits, and the last argument names the servers to ask instead of
    // the system's.
    URLTransport resolving{io.executor(), false, {}, std::nullopt, {}, {dns.address()}};
};

TEST_F(NameLookupTest, LookupFailuresAreToldApart) {
    struct Case {
        const char* name;
        TestNameServer::Reply reply;
        Code code;
    };
    // Only a definite "no such name" becomes cannotFindHost. A server that fails, refuses or has
    // no address for the name leaves the question open and gives dnsLookupFailed.
    const std::vector<Case> cases = {
        {"missing.test", TestNameServer::Reply::nameError, Code::cannotFindHost},
        {"broken.test", TestNameServer::Reply::serverFailure, Code::dnsLookupFailed},
        {"refused.test", TestNameServer::Reply::refused, Code::dnsLookupFailed},
        {"empty.test", TestNameServer::Reply::noData, Code::dnsLookupFailed},
    };
    for (const auto& c : cases) {
        dns.reply(c.name, c.reply);
        const auto code = failure(resolving, get(std::string("http://") + c.name + ":" + std::to_string(backend.port()) + "/v1/me"));
        EXPECT_EQ(code, c.code) << c.name << ": " << URLError::name(code);
        // No address was found, so no connection was opened and the request cannot have reached a
        // server.
        EXPECT_TRUE(URLError(code).neverLeftMachine()) << c.name;
    }
    // Shows that the test name server was really asked, so the failures do not come from some
    // other resolver.
    EXPECT_GT(dns.queryCount(), 0u);
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(NameLookupTest, ANameThatResolvesIsUsedWithItsHostHeader) {
    dns.answer("api.test", {"127.0.0.1"});
    backend.script("GET", "/v1/me", Answer::json(200, "{}"));
    const std::string authority = "api.test:" + std::to_string(backend.port());
    EXPECT_EQ(send(resolving, get("http://" + authority + "/v1/me")).response.statusCode, 200);
    EXPECT_EQ(backend.requests().at(0).header("Host"), authority);
}

TEST_F(NameLookupTest, CancellationEndsAPendingLookup) {
    dns.reply("silent.test", TestNameServer::Reply::silence);
    boost::asio::cancellation_signal signal;
    auto pending = io.start(resolving.send(get("http://silent.test/v1/me")), &signal);
    // The lookup is pending once the name server has the query.
    for (int i = 0; i < 500 && dns.queryCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The loop above gives up after 500 rounds of 10 ms, about 5 s; this check makes that a
    // failure instead of cancelling a look-up that never began.
    ASSERT_GE(dns.queryCount(), 1u);
    io.cancel(signal);
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(urlErrorOf([&] { pending.get(); }), Code::cancelled);
}

// --- TLS ---

TEST(TransportTLS, CertificatesAndNamesAreVerified) {
    IOThread io;
    LocalBackend::Options options;
    options.tls = true;
    options.certificateNames = {"localhost", "127.0.0.2"};
    LocalBackend backend(options);
    backend.script("GET", "/v1/me", Answer::json(200, "{}"), -1);
    const auto port = std::to_string(backend.port());
    // This transport gets the backend's CA as its anchor, while the one below has none and falls
    // back on the system's trust store.
    URLTransport trusting(io.executor(), false, {}, backend.caCertificatePEM());
    URLTransport plain(io.executor(), false);

    EXPECT_EQ(io.run(trusting.send(get("https://localhost:" + port + "/v1/me"))).response.statusCode, 200);
    // 127.0.0.1 is not among the certificate's names.
    EXPECT_EQ(urlErrorOf([&] { io.run(trusting.send(get("https://127.0.0.1:" + port + "/v1/me"))); }),
              Code::serverCertificateUntrusted);
    // Without the test CA nothing vouches for the certificate.
    EXPECT_EQ(urlErrorOf([&] { io.run(plain.send(get("https://localhost:" + port + "/v1/me"))); }),
              Code::serverCertificateUntrusted);
    // Only the trusted exchange got as far as a request. The two others ended in the handshake,
    // before any HTTP was sent.
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(TransportTLS, AnIPAddressNameIsCheckedAgainstTheAddressEntries) {
    IOThread io;
    LocalBackend::Options options;
    options.tls = true;
    // With an address as the only name, success depends on matching the host against the
    // certificate's IP entries; there is no host name to match.
    options.certificateNames = {"127.0.0.1"};
    LocalBackend backend(options);
    backend.script("GET", "/v1/me", Answer::json(200, "{}"));
    URLTransport trusting(io.executor(), false, {}, backend.caCertificatePEM());
    EXPECT_EQ(io.run(trusting.send(get(backend.origin() + "/v1/me"))).response.statusCode, 200);
}

// The server answers the TLS greeting with something that is not TLS. That is told apart from a
// certificate that was received but not trusted.
TEST(TransportTLS, HTTPSToAPlainServerFailsTheSecureConnection) {
    IOThread io;
    LocalBackend backend;
    URLTransport transport(io.executor(), false);
    EXPECT_EQ(urlErrorOf([&] { io.run(transport.send(get("https://127.0.0.1:" + std::to_string(backend.port()) + "/v1/me"))); }),
              Code::secureConnectionFailed);
}

// Transports without an anchor share the system's trust store: the bundle
// that OpenSSL's default path (here SSL_CERT_FILE) names at a transport's
// first https exchange, read again once that bundle was replaced or the path
// changed.
TEST(TransportTLS, TheSystemTrustStoreFollowsItsBundle) {
    IOThread io;
    LocalBackend::Options options;
    options.tls = true;
    options.certificateNames = {"localhost"};
    // The test relies on the two backends having different CAs: a bundle with the CA of one must
    // not make the other trusted.
    LocalBackend first(options);
    LocalBackend second(options);
    first.script("GET", "/v1/me", Answer::json(200, "{}"), -1);
    second.script("GET", "/v1/me", Answer::json(200, "{}"), -1);

    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, which afterwards holds
    // the name of the new folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvinta-trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    const char* before = std::getenv("SSL_CERT_FILE");
    // The value is copied at once, because a later setenv may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    // Done in a destructor so that the environment and the folder are also tidied when an ASSERT
    // returns early. A variable that was unset before is unset again, not left empty.
    struct Restore {
        std::filesystem::path folder;
        std::optional<std::string> kept;
        ~Restore() {
            if (kept) ::setenv("SSL_CERT_FILE", kept->c_str(), 1);
            else ::unsetenv("SSL_CERT_FILE");
            // The overload with an error code reports failure without throwing, which matters
            // inside a destructor.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } restore{folder, kept};
    // A bundle written beside the path and moved over it, as packages do.
    const auto install = [&](const std::filesystem::path& path, const std::string& pem) {
        const auto temp = folder / "incoming.pem";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the rename makes the file visible under its final name.
        std::ofstream(temp) << pem;
        std::filesystem::rename(temp, path);
    };
    // What a transport made now makes of each backend: trusted, or the
    // certificate untrusted.
    const auto trusted = [&](LocalBackend& backend) {
        // A new transport for each check has to look at the system store again, which is where a
        // changed bundle must be noticed.
        URLTransport transport(io.executor(), false);
        const auto url = "https://localhost:" + std::to_string(backend.port()) + "/v1/me";
        try {
            return io.run(transport.send(get(url))).response.statusCode == 200;
        } catch (const URLError& error) {
            // Any other URLError code fails the test here, so a false result stands for an
            // untrusted certificate and not for, say, a refused connection.
            EXPECT_EQ(error.code(), Code::serverCertificateUntrusted);
            return false;
        }
    };

    const auto bundle = folder / "bundle.pem";
    const auto other = folder / "other.pem";
    install(bundle, first.caCertificatePEM());
    install(other, second.caCertificatePEM());
    // change is applied before the check; first and second tell whether the backend of that name
    // should then be trusted.
    struct Case {
        const char* what;
        std::function<void()> change;
        bool first;
        bool second;
    };
    // The cases build on one another and must run in this order: each starts from the variable and
    // files that the one before left behind. "The same bundle again" changes nothing and so covers
    // a store that has already been read.
    const std::vector<Case> cases = {
        {"the bundle as named", [&] { ::setenv("SSL_CERT_FILE", bundle.c_str(), 1); }, true, false},
        {"the same bundle again", [] {}, true, false},
        {"the bundle replaced", [&] { install(bundle, second.caCertificatePEM()); }, false, true},
        {"the bundle replaced by the first again", [&] { install(bundle, first.caCertificatePEM()); }, true, false},
        {"another bundle named", [&] { ::setenv("SSL_CERT_FILE", other.c_str(), 1); }, false, true},
        {"a bundle that is not there", [&] { ::setenv("SSL_CERT_FILE", (folder / "none.pem").c_str(), 1); }, false,
         false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        entry.change();
        EXPECT_EQ(trusted(first), entry.first);
        EXPECT_EQ(trusted(second), entry.second);
    }

    // A transport made while another bundle was named reads the store only
    // when it first needs TLS: one that never does never reads it.
    ::setenv("SSL_CERT_FILE", other.c_str(), 1);
    // At this point bundle.pem holds the first backend's CA and other.pem the second's. Had the
    // constructor read the store, it would trust only the second backend and the exchange below
    // would fail.
    URLTransport early(io.executor(), false);
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    EXPECT_EQ(io.run(early.send(get("https://localhost:" + std::to_string(first.port()) + "/v1/me"))).response.statusCode,
              200);
}

TEST(TransportTLS, ABadTrustAnchorIsRefusedAtConstruction) {
    IOThread io;
    EXPECT_THROW(URLTransport(io.executor(), false, {}, std::string("not a certificate")), std::invalid_argument);
}

// --- No network (a network namespace of its own, loopback down) ---

// Runs `body` on a thread inside a fresh network namespace; false when the
// machine does not allow one.
bool inFreshNetwork(const std::function<void()>& body, std::string& why) {
    // These locals are captured by reference, and are read only after join() has ended the thread
    // that writes them.
    std::atomic<bool> made{false};
    std::string error;
    std::thread thread([&] {
        // unshare moves only the calling thread, so the rest of the test program keeps its
        // network. Threads started from here inherit the new namespace, which is why each body
        // creates its own IOThread and backend.
        if (unshare(CLONE_NEWNET) != 0) {
            error = std::strerror(errno);
            return;
        }
        made = true;
        body();
    });
    thread.join();
    // Filled in on success too, but it has meaning only when false is returned.
    why = "cannot make a network namespace (needs CAP_SYS_ADMIN): " + error;
    return made;
}

// Must run on the thread that is inside the fresh namespace, since the socket, and so the
// interface it changes, belongs to the namespace of the caller.
void loopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ioctl(fd, SIOCGIFFLAGS, &request);
    // The current flags are read first and IFF_UP is added to them, because the set call replaces
    // the whole flag word.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) ADD_FAILURE() << "cannot bring loopback up: " << std::strerror(errno);
    close(fd);
}

TEST(TransportNoNetwork, FailsAtOnceWhenNotWaiting) {
    std::string why;
    const bool ran = inFreshNetwork(
        [] {
            IOThread io;
            LocalBackend backend;  // bound, but unreachable while loopback is down
            std::atomic<int> waits{0};
            URLTransport transport(io.executor(), false, [&] { ++waits; });
            // One URL has a literal address and the other a name that needs a look-up; both have
            // to end in the same code, whichever step meets the missing network.
            for (const auto& url : std::vector<std::string>{backend.origin() + "/v1/me", "http://api.example.test/v1/me"}) {
                const auto started = std::chrono::steady_clock::now();
                const auto code = urlErrorOf([&] { io.run(transport.send(get(url))); });
                EXPECT_EQ(code, Code::notConnectedToInternet) << url;
                // code is tested first because urlErrorOf returns nothing when no URLError was
                // thrown.
                EXPECT_TRUE(code && URLError(*code).neverLeftMachine());
                EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
            }
            EXPECT_EQ(waits, 0);
        },
        why);
    // The skip is issued here, not in the body, since the body never runs when the namespace could
    // not be made.
    if (!ran) GTEST_SKIP() << why;
}

TEST(TransportNoNetwork, WaitsUntilTheResourceLimit) {
    std::string why;
    const bool ran = inFreshNetwork(
        [] {
            IOThread io;
            LocalBackend backend;
            std::atomic<int> waits{0};
            // The resource limit of 800 ms must end the wait, as the idle limit of 5 s is far off.
            // A retry every 100 ms leaves room for several attempts.
            URLTransport transport(io.executor(), true, [&] { ++waits; }, std::nullopt, limits(5s, 800ms, 100ms));
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(urlErrorOf([&] { io.run(transport.send(get(backend.origin() + "/v1/me"))); }), Code::timedOut);
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_GE(took, 700ms);
            EXPECT_LT(took, 3s);
            // The callback reports the start of waiting, not each attempt, so it is called once
            // however many retries there were.
            EXPECT_EQ(waits, 1);
            EXPECT_TRUE(backend.requests().empty());
        },
        why);
    if (!ran) GTEST_SKIP() << why;
}

TEST(TransportNoNetwork, AWaitingExchangeGoesOnWhenTheNetworkComes) {
    std::string why;
    const bool ran = inFreshNetwork(
        [] {
            IOThread io;
            LocalBackend backend;
            backend.script("GET", "/v1/me", Answer::json(200, R"({"here":true})"));
            std::atomic<int> waits{0};
            URLTransport transport(io.executor(), true, [&] { ++waits; }, std::nullopt, limits(5s, 10s, 50ms));
            auto pending = io.start(transport.send(get(backend.origin() + "/v1/me")));
            // Polls for up to 300 rounds of 10 ms, about 3 s, so that loopback comes up only after
            // the exchange has begun to wait.
            for (int i = 0; i < 300 && waits == 0; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(waits, 1);
            // Confirms that the exchange is still pending, so the later success is due to the
            // network coming up.
            EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
            loopbackUp();
            // The 3 s allowed are less than the 10 s resource limit, so the exchange must go on
            // through its 50 ms retries.
            ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
            EXPECT_EQ(pending.get().body, R"({"here":true})");
            // Going on after the wait does not call the callback again.
            EXPECT_EQ(waits, 1);
        },
        why);
    if (!ran) GTEST_SKIP() << why;
}

}  // namespace
