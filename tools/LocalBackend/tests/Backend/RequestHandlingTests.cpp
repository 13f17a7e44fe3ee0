// How the backend treats requests it cannot or should not take: malformed
// HTTP, bodies over the limit, a log that would grow without end, bytes that
// are not UTF-8, and control requests from outside loopback.

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "support/Client.hpp"
#include "support/RawHTTP.hpp"

using namespace orvinta::tools;
using orvinta::tools::testing::Client;
using orvinta::tools::testing::RawReply;
using orvinta::tools::testing::rawExchange;

namespace {

// Sends an in-process backend requests over real sockets, mostly as raw bytes, since an ordinary
// HTTP client would not produce many of them. Malformed requests come from a table and must each
// get an error and a closed connection. Further tests go to the edges of the body limits and of
// the request log, whose contents are read both from C++ and through the control interface. The
// last test checks which peers may use that interface and runs inside a network namespace set up
// by a helper. Sizes are mostly derived from the constants of LocalBackend, so the tests follow
// when a limit changes.
struct MalformedRequestCase {
    const char* name;
    std::string bytes;
    int status;
    // Expected in the field error.code of the JSON body, beside the HTTP status.
    const char* code;
};

// The chunks are appended as they are, without any framing, so that a case can write sizes and
// endings that are wrong.
std::string chunkedPost(const std::string& chunks) {
    return "POST /v1/devices HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Chunk sizes are written in hexadecimal in HTTP: 255 becomes "ff". The buffer has ample room for
// the 16 digits of a 64-bit size.
std::string hexSize(std::size_t size) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", size);
    return text;
}

std::vector<MalformedRequestCase> malformedRequestCases() {
    // Longer than the head limit by itself, so the request is too large wherever it is put. In a
    // header field it must give 431 and in the request target 414.
    const std::string big(LocalBackend::maxRequestHead + 100, 'a');
    const std::size_t limit = LocalBackend::maxRequestBody;
    // One such chunk is within the limit, but two are over it: a limit of 1000 gives 501 and 501,
    // together 1002. This catches a check that looks at each chunk and not at the sum.
    const std::string half(limit / 2 + 1, 'x');
    // The chunk header that never ends is a 1.5 MiB extension without a line end. The backend has
    // to give up on it instead of collecting bytes until the line is complete.
    return {
        {"header field beyond the head limit", "GET /v1/me HTTP/1.1\r\nHost: b\r\nX-Big: " + big + "\r\n\r\n", 431,
         "request_header_fields_too_large"},
        {"request target beyond the head limit", "GET /" + big + " HTTP/1.1\r\nHost: b\r\n\r\n", 414, "uri_too_long"},
        {"Content-Length that is not a number", "POST /v1/devices HTTP/1.1\r\nHost: b\r\nContent-Length: 12x\r\n\r\n", 400,
         "invalid_request"},
        {"two different Content-Length values",
         "POST /v1/devices HTTP/1.1\r\nHost: b\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, "invalid_request"},
        {"Content-Length beside chunked",
         "POST /v1/devices HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", 400,
         "invalid_request"},
        {"a transfer coding other than chunked",
         "POST /v1/devices HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n{}", 400, "invalid_request"},
        {"a request line that is not HTTP", "\x01\x02 nonsense\r\n\r\n", 400, "invalid_request"},
        {"chunk size that is not hexadecimal", chunkedPost("zz\r\n{}\r\n0\r\n\r\n"), 400, "invalid_request"},
        {"chunk size beyond 64 bits", chunkedPost("1ffffffffffffffff\r\n{}\r\n0\r\n\r\n"), 400, "invalid_request"},
        {"chunk header that never ends", chunkedPost("2;" + std::string(1536 * 1024, 'e')), 400, "invalid_request"},
        {"Content-Length beyond the body limit",
         "POST /v1/devices HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n" +
             std::string(limit + 1, 'x'),
         413, "payload_too_large"},
        {"one chunk beyond the body limit", chunkedPost(hexSize(limit + 1) + "\r\n" + std::string(limit + 1, 'x') + "\r\n0\r\n\r\n"),
         413, "payload_too_large"},
        {"chunks that together pass the body limit",
         chunkedPost(hexSize(half.size()) + "\r\n" + half + "\r\n" + hexSize(half.size()) + "\r\n" + half + "\r\n0\r\n\r\n"), 413,
         "payload_too_large"},
    };
}

TEST(BackendMalformedHTTP, EachMalformedRequestIsAnsweredAndItsConnectionClosed) {
    LocalBackend backend;
    // All cases share one backend, so damage done by one request would show in those after it.
    for (const auto& c : malformedRequestCases()) {
        SCOPED_TRACE(c.name);
        const RawReply reply = rawExchange(c.bytes, backend.port());
        EXPECT_EQ(reply.status, c.status) << reply.text.substr(0, 200);
        EXPECT_EQ(reply.header("Connection"), "close");
        // With exceptions turned off, a body that is not JSON gives a discarded value. The next
        // line turns that into an empty code, so the case fails with its name and the loop goes
        // on.
        const auto body = nlohmann::json::parse(reply.body(), nullptr, false);
        EXPECT_EQ(body.is_object() ? body["error"].value("code", "") : "", c.code);
        EXPECT_TRUE(reply.closed);
    }
    // None of them reached the routes, and the backend still serves.
    EXPECT_TRUE(backend.requests().empty());
    const RawReply fine = rawExchange("GET /v1/auth/verification HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", backend.port());
    EXPECT_EQ(fine.status, 200);
}

// The body limit depends on the route: one registered by the test takes up to maxTestRequestBody,
// a built-in one up to maxRequestBody. Both are tried one byte above their limit.
TEST(BackendRequestLimits, TheTestsOwnRoutesTakeTheLargerLimitAndACloseBeforeTheBodyReadsNone) {
    LocalBackend backend;
    // Answers with the size it received instead of the body, which proves that the whole body
    // arrived and keeps the reply short.
    backend.route("POST", "/v1/mirror", [](const RecordedRequest& r) { return Answer::json(200, std::to_string(r.body.size())); });
    const auto post = [&](const std::string& path, std::size_t size) {
        return rawExchange("POST " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(size) + "\r\n\r\n" + std::string(size, 'm'),
                           backend.port());
    };
    const RawReply mirrored = post("/v1/mirror", LocalBackend::maxTestRequestBody);
    EXPECT_EQ(mirrored.status, 200);
    EXPECT_EQ(mirrored.body(), std::to_string(LocalBackend::maxTestRequestBody));
    EXPECT_EQ(post("/v1/mirror", LocalBackend::maxTestRequestBody + 1).status, 413);
    EXPECT_EQ(post("/v1/devices", LocalBackend::maxRequestBody + 1).status, 413);  // a built-in route

    // The script closes the connection before the body, whatever its announced size.
    backend.script("POST", "/v1/upload", Answer::of(Answer::Kind::closeBeforeBody));
    // Announces 64 MiB but sends none of it. A backend that waited for the body before it acted on
    // the script would not close the connection here.
    const RawReply closed = rawExchange(
        "POST /v1/upload HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(64 * 1024 * 1024) + "\r\n\r\n", backend.port());
    EXPECT_TRUE(closed.closed);
    EXPECT_EQ(closed.text, "");
    // The request is logged even though its body was not read and no answer was sent.
    EXPECT_EQ(backend.requests("POST", "/v1/upload").size(), 1u);
}

// The limit itself is still allowed, which the test above does not show for built-in paths. The
// second half sends a control request with a payload of almost 3 MiB.
TEST(BackendRequestLimits, ABodyOfExactlyTheLimitIsReadAndControlRequestsMayCarryASnapshot) {
    LocalBackend::Options options;
    options.controlInterface = true;
    LocalBackend backend(options);
    const std::string body(LocalBackend::maxRequestBody, 'x');
    const RawReply atLimit = rawExchange("POST /v1/unknown HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body,
                                         backend.port());
    // The path is unknown, so 404 means that the body was accepted and the request reached the
    // routes; a body refused for its size would give 413.
    EXPECT_EQ(atLimit.status, 404);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].body.size(), LocalBackend::maxRequestBody);

    // A country snapshot of the largest size a client takes, published through the control interface.
    Client client(backend);
    // The 64 bytes leave room for the JSON around the payload. Written compactly that is 27 bytes,
    // so the envelope has 3145664 + 27 = 3145691 bytes, just below 3 MiB.
    const nlohmann::json envelope = {{"key_id", "k"}, {"payload", std::string(3 * 1024 * 1024 - 64, 'A')}};
    const nlohmann::json selection = {{"environment", "local"}, {"direct_country_code", "DE"}, {"version", 1}};
    const auto published = client.post("/__control/country-policy", {{"country", "DE"}, {"selection", selection}, {"envelope", envelope}});
    EXPECT_EQ(published.status, 200);
    ASSERT_EQ(client.post("/__control/users", {{"email", "di@example.com"}, {"password", "pw"}}).status, 200);
    const std::string token = client.login("di@example.com", "pw")["access_token"];
    // Compared as a whole, so a payload that was cut short or changed on the way would be noticed.
    EXPECT_EQ(client.get("/v1/routing-policy/country/snapshot?country=DE", token).json(), envelope);
}

// The log is bounded in two ways, by the number of requests and by their bytes. Each bound is
// passed on its own, and the oldest requests must be the ones that go.
TEST(BackendRequestLog, KeepsTheNewestRequestsWithinItsCountAndSize) {
    LocalBackend backend;
    // More requests than the log keeps, pipelined on one connection.
    const std::size_t extra = 3;
    std::string pipelined;
    for (std::size_t i = 0; i < LocalBackend::maxLoggedRequests + extra; ++i) {
        // The last request asks for the connection to be closed, so the exchange ends once the
        // pipelined requests have been answered.
        const bool last = i + 1 == LocalBackend::maxLoggedRequests + extra;
        pipelined += "GET /v1/unknown?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: b\r\n" + (last ? "Connection: close\r\n" : "") + "\r\n";
    }
    const RawReply replies = rawExchange(pipelined, backend.port());
    EXPECT_TRUE(replies.closed);
    auto log = backend.requests();
    ASSERT_EQ(log.size(), LocalBackend::maxLoggedRequests);
    // Requests are numbered from 0. With 3 too many, numbers 0, 1 and 2 are dropped and n=3 is the
    // oldest left.
    EXPECT_EQ(log.front().query, "n=" + std::to_string(extra));
    EXPECT_EQ(log.back().query, "n=" + std::to_string(LocalBackend::maxLoggedRequests + extra - 1));

    // Large bodies: the log drops the oldest to stay within its size.
    backend.clearRequests();
    const std::string body(LocalBackend::maxRequestBody, 'y');
    // Four bodies more than fit: if the size held 8 of them, 12 would be sent. The total is then
    // over the limit by bytes, whatever the count.
    const std::size_t count = LocalBackend::maxLoggedBytes / body.size() + 4;
    for (std::size_t i = 0; i < count; ++i) {
        const RawReply reply = rawExchange("POST /v1/unknown?n=" + std::to_string(i) +
                                               " HTTP/1.1\r\nHost: b\r\nConnection: close\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body,
                                           backend.port());
        ASSERT_EQ(reply.status, 404);
    }
    log = backend.requests();
    std::size_t bodyBytes = 0;
    for (const auto& request : log) bodyBytes += request.body.size();
    EXPECT_LE(bodyBytes, LocalBackend::maxLoggedBytes);
    EXPECT_LT(log.size(), count);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().query, "n=" + std::to_string(count - 1));
    // The log may hold one body fewer than would fit by body size alone: with room for 8, at least
    // 7 must remain. This fails a log that empties itself when it is full.
    EXPECT_GE(log.size(), LocalBackend::maxLoggedBytes / body.size() - 1);  // dropped only what it had to
}

// JSON text has to be UTF-8, and nlohmann::json by default throws when it writes a string that is
// not. One logged request with such bytes must not make the listing fail, so they are replaced
// there and kept unchanged in the C++ log.
TEST(BackendRequestLog, BytesThatAreNotUTF8DoNotBreakTheControlListing) {
    LocalBackend::Options options;
    options.controlInterface = true;
    LocalBackend backend(options);
    // The bytes FF and FE occur nowhere in UTF-8, while the brace after them is valid and must
    // survive. In the header, E9 would begin a sequence of three bytes that the line end cuts off.
    const std::string body = "\xff\xfe{";
    const RawReply sent = rawExchange("POST /v1/unknown HTTP/1.1\r\nHost: b\r\nConnection: close\r\nX-Note: caf\xe9\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body,
                                      backend.port());
    EXPECT_EQ(sent.status, 404);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].body, body);  // the C++ log keeps the bytes as they came

    Client client(backend);
    const auto listing = client.get("/__control/requests");
    ASSERT_EQ(listing.status, 200) << listing.body;
    const auto requests = listing.json()["requests"];
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"], "\xEF\xBF\xBD\xEF\xBF\xBD{");  // each invalid byte became U+FFFD
    // Headers are listed as pairs of name and value. The loop looks for the name, so their order
    // does not matter, and a missing header leaves this false.
    bool sawNote = false;
    for (const auto& header : requests[0]["headers"]) {
        if (header[0] == "X-Note") sawNote = header[1] == "caf\xEF\xBF\xBD";
    }
    EXPECT_TRUE(sawNote);
    // Later requests are listed too.
    EXPECT_EQ(client.get("/v1/auth/verification").status, 200);
    // The two are the POST and the GET just above. The listing requests themselves are not in the
    // log, or the count would be higher.
    EXPECT_EQ(client.get("/__control/requests").json()["requests"].size(), 2u);
}

// --- Control requests from outside loopback (a network namespace of the test's own) ---

// Runs `body` on a thread in a new network namespace with loopback up and the
// address 198.51.100.7 on it as well; false when namespaces cannot be made here.
bool inNamespaceWithOuterAddress(const std::function<void()>& body, std::string& why) {
    std::atomic<bool> ran{false};
    // unshare moves just the calling thread to the new namespace, so it is done on a thread of its
    // own and the rest of the test process keeps its network. Sockets and threads that the body
    // creates from here on belong to the new namespace.
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("cannot make a network namespace (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
            return;
        }
        // Carries no traffic; the interface ioctls below need some socket to be called on.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        ::ioctl(fd, SIOCGIFFLAGS, &request);
        // Loopback starts out down in a new namespace. The flags were read first so that setting
        // this one keeps the others.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        const bool up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ifreq alias{};
        std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
        auto& address = reinterpret_cast<sockaddr_in&>(alias.ifr_addr);
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "198.51.100.7", &address.sin_addr);
        const bool added = up && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
        ::close(fd);
        if (!added) {
            why = std::string("cannot set up loopback in the namespace: ") + std::strerror(errno);
            return;
        }
        // Set before the body runs, so it says that the namespace was ready and nothing about the
        // outcome of the checks.
        ran = true;
        body();
    });
    // The body and the error text are used by reference, so the thread must have ended before this
    // function returns.
    thread.join();
    return ran;
}

// For each peer, a read and a change are tried through the control interface, then a login through
// the public API. The login shows whether the change really took effect, apart from the status
// that was returned.
TEST(BackendControlPeers, OnlyLoopbackPeersReachTheControlInterface) {
    std::string why;
    const bool ran = inNamespaceWithOuterAddress(
        [] {
            struct Peer {
                // An empty source leaves the choice of the sender's address to the system, which
                // suits the loopback targets.
                std::string bindAddress, target, source;
                bool loopback;
            };
            const std::vector<Peer> peers = {
                {"0.0.0.0", "198.51.100.7", "198.51.100.7", false},
                {"0.0.0.0", "127.0.0.1", "", true},
                {"::", "::ffff:198.51.100.7", "::ffff:198.51.100.7", false},
                {"::", "::ffff:127.0.0.1", "", true},  // an IPv4 loopback peer of a dual-stack listener
                {"::", "::1", "", true},
            };
            for (const auto& peer : peers) {
                SCOPED_TRACE(peer.bindAddress + " from " + (peer.source.empty() ? peer.target : peer.source));
                LocalBackend::Options options;
                options.bindAddress = peer.bindAddress;
                options.controlInterface = true;
                // A new backend for each peer starts without users. With a shared one, a user
                // added by a loopback peer would let the login of a later, refused peer succeed.
                LocalBackend backend(options);
                // The head given by the caller ends after the request line, and the remaining
                // fields are added here. Content-Length is sent for an empty body too, as 0.
                const auto send = [&](const std::string& head, const std::string& body = "") {
                    return rawExchange(head + "Host: b\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\n\r\n" + body,
                                       backend.port(), peer.target, peer.source);
                };
                const RawReply listing = send("GET /__control/requests HTTP/1.1\r\n");
                EXPECT_EQ(listing.status, peer.loopback ? 200 : 403);
                const RawReply added = send("POST /__control/users HTTP/1.1\r\n", R"({"email":"ed@example.com","password":"pw"})");
                EXPECT_EQ(added.status, peer.loopback ? 200 : 403);
                if (!peer.loopback) {
                    EXPECT_NE(added.body().find("\"forbidden\""), std::string::npos) << added.body();
                }
                // The API itself answers everyone; the user exists only when the control request was taken.
                const RawReply login = send("POST /v1/auth/login HTTP/1.1\r\n",
                                            R"({"email":"ed@example.com","password":"pw","client_kind":"native"})");
                EXPECT_EQ(login.status, peer.loopback ? 200 : 401);
            }
        },
        why);
    // Making a namespace needs a privilege that many machines do not give to tests, so its lack
    // skips the test with the reason.
    if (!ran) GTEST_SKIP() << why;
}

}  // namespace
