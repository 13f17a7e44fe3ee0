// Answers that a server controls: body limits, interim answers, chunk framing,
// and what a refused URL says about itself.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "support/IOThread.hpp"

using namespace orvinta;
using orvinta::testing::IOThread;

namespace {

// Writes all of `bytes`; false once the peer is gone.
bool faultSendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits (at most 30 s, so the server always stops) until the peer closes.
void faultAwaitClose(int fd) {
    char scratch[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 30'000) <= 0) return;
        if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return;
    }
}

// A raw HTTP server on loopback: reads each request head and lets `answer`
// write whatever it likes on the connection, which is closed afterwards.
class FaultServer {
public:
    using Answer = std::function<void(int fd)>;

    explicit FaultServer(Answer answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error(std::string("fault server: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("fault server: no pipe");
        thread_ = std::thread([this] { serve(); });
    }

    ~FaultServer() {
        const char byte = 0;
        (void)!::write(stop_[1], &byte, 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    std::string url(const std::string& path = "/v1/answer") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return connections_; }

private:
    void serve() {
        for (;;) {
            pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0 || (entries[1].revents & POLLIN)) return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            if (readHead(fd)) answer_(fd);
            ::close(fd);
        }
    }

    static bool readHead(int fd) {
        std::string head;
        char scratch[1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
            if (n <= 0) return false;
            head.append(scratch, static_cast<std::size_t>(n));
        }
        return true;
    }

    Answer answer_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Bytes as a sequence of chunks of at most `piece` bytes, with the last chunk.
std::string chunkedBody(const std::string& body, std::size_t piece) {
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto part = std::string_view(body).substr(at, piece);
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size;
        out += part;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A body whose bytes differ from place to place, so a lost or doubled piece shows.
std::string patternedBody(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return body;
}

FaultServer::Answer answerWith(std::string bytes) {
    return [bytes = std::move(bytes)](int fd) {
        if (faultSendAll(fd, bytes)) faultAwaitClose(fd);
    };
}

// Sends the bytes and ends the stream at once (a body that runs to the end).
FaultServer::Answer answerThenClose(std::string bytes) {
    return [bytes = std::move(bytes)](int fd) { faultSendAll(fd, bytes); };
}

// Chunks of 16 KiB for as long as the client reads (and at most 256 MiB).
void endlessChunks(int fd) {
    const std::string chunk = "4000\r\n" + std::string(16384, 'e') + "\r\n";
    if (!faultSendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    for (int i = 0; i < 16384; ++i) {
        if (!faultSendAll(fd, chunk)) return;
    }
}

HTTPRequest limitedRequest(const std::string& url, std::size_t limit, std::string method = "GET") {
    HTTPRequest request;
    request.url = url;
    request.method = std::move(method);
    request.responseBodyLimit = limit;
    return request;
}

constexpr std::size_t generalLimit = HTTPRequest::defaultResponseBodyLimit;
constexpr std::size_t snapshotLimit = 3'145'728;

struct RefusedAnswerCase {
    const char* name;
    FaultServer::Answer answer;
    std::size_t limit;
    URLError::Code code;
    const char* detail;  // part of the error text
};

TEST(TransportAnswerLimits, AnswersOverTheLimitFailWithAClearErrorAndTheProcessGoesOn) {
    const std::string over = patternedBody(generalLimit + 1);
    const std::string snapshotOver = patternedBody(snapshotLimit + 1);
    const std::vector<RefusedAnswerCase> cases = {
        {"announced length of 64 GiB",
         answerWith("HTTP/1.1 200 OK\r\nContent-Length: 68719476736\r\n\r\nxxxx"), generalLimit,
         URLError::Code::dataLengthExceedsMaximum, "longer than 1048576 bytes"},
        {"announced length one byte over",
         answerWith("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(over.size()) + "\r\n\r\n" + over),
         generalLimit, URLError::Code::dataLengthExceedsMaximum, "longer than 1048576 bytes"},
        {"error answer one byte over",
         answerWith("HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(over.size()) + "\r\n\r\n" + over),
         generalLimit, URLError::Code::dataLengthExceedsMaximum, "longer than 1048576 bytes"},
        {"body to the end of the stream one byte over",
         answerThenClose("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over), generalLimit,
         URLError::Code::dataLengthExceedsMaximum, "longer than 1048576 bytes"},
        {"chunked body one byte over",
         answerWith("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(over, 65536)), generalLimit,
         URLError::Code::dataLengthExceedsMaximum, "longer than 1048576 bytes"},
        {"one chunk announced past the limit",
         answerWith("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffff\r\nxx"), generalLimit,
         URLError::Code::dataLengthExceedsMaximum, "longer than 1048576 bytes"},
        {"endless chunked body", endlessChunks, generalLimit, URLError::Code::dataLengthExceedsMaximum,
         "longer than 1048576 bytes"},
        {"snapshot one byte over after an interim answer",
         answerWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 chunkedBody(snapshotOver, 100'000)),
         snapshotLimit, URLError::Code::dataLengthExceedsMaximum, "longer than 3145728 bytes"},
        {"endless chunk extension",
         answerWith("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(200'000, 'x')), generalLimit,
         URLError::Code::badServerResponse, "chunk line"},
        {"endless trailer",
         answerWith("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(200'000, 't')),
         generalLimit, URLError::Code::badServerResponse, "trailer"},
        {"header past its limit",
         answerWith("HTTP/1.1 200 OK\r\nX-Long: " + std::string(70'000, 'h') + "\r\n\r\n"), generalLimit,
         URLError::Code::badServerResponse, ""},
    };
    IOThread io;
    URLTransport transport(io.executor(), false);
    for (const auto& c : cases) {
        FaultServer server(c.answer);
        try {
            io.run(transport.send(limitedRequest(server.url(), c.limit)));
            ADD_FAILURE() << c.name << ": the answer was taken";
        } catch (const URLError& error) {
            EXPECT_EQ(URLError::name(error.code()), URLError::name(c.code)) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.detail), std::string::npos) << c.name << ": " << error.what();
            EXPECT_FALSE(error.neverLeftMachine()) << c.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
        EXPECT_EQ(server.connections(), 1) << c.name;
    }

    // The same transport still carries an ordinary exchange.
    FaultServer fine(answerWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(io.run(transport.send(limitedRequest(fine.url(), generalLimit))).body, "ok");
}

struct TakenAnswerCase {
    const char* name;
    std::string serverBytes;
    bool closeAfter;
    std::size_t limit;
    std::string method;
    int status;
    std::string body;
};

TEST(TransportAnswerLimits, AnswersUpToTheLimitArriveWhole) {
    const std::string full = patternedBody(generalLimit);
    const std::string snapshot = patternedBody(snapshotLimit);
    const std::vector<TakenAnswerCase> cases = {
        {"announced length at the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(full.size()) + "\r\n\r\n" + full, false, generalLimit,
         "GET", 200, full},
        {"chunked body at the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(full, 4000), false, generalLimit,
         "GET", 200, full},
        {"chunked body with extensions and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n", false,
         generalLimit, "GET", 200, "abcde"},
        {"body to the end of the stream at the limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + full, true,
         generalLimit, "GET", 200, full},
        {"snapshot at its limit after interim answers",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunkedBody(snapshot, 100'000),
         false, snapshotLimit, "GET", 200, snapshot},
        {"answer to HEAD announcing 64 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 68719476736\r\n\r\n", false,
         generalLimit, "HEAD", 200, ""},
        {"no content announcing a length", "HTTP/1.1 204 No Content\r\nContent-Length: 68719476736\r\n\r\n", false,
         generalLimit, "GET", 204, ""},
    };
    IOThread io;
    URLTransport transport(io.executor(), false);
    for (const auto& c : cases) {
        FaultServer server(c.closeAfter ? answerThenClose(c.serverBytes) : answerWith(c.serverBytes));
        try {
            const auto exchange = io.run(transport.send(limitedRequest(server.url(), c.limit, c.method)));
            EXPECT_EQ(exchange.response.statusCode, c.status) << c.name;
            EXPECT_EQ(exchange.body.size(), c.body.size()) << c.name;
            EXPECT_TRUE(exchange.body == c.body) << c.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

TEST(TransportAnswerLimits, EveryRequestHasALimitByDefault) {
    IOThread io;
    URLTransport transport(io.executor(), false);
    const std::string over = patternedBody(generalLimit + 1);
    FaultServer server(answerWith("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(over.size()) + "\r\n\r\n" + over));
    HTTPRequest request;
    request.url = server.url();
    try {
        io.run(transport.send(request));
        ADD_FAILURE() << "the answer was taken";
    } catch (const URLError& error) {
        EXPECT_EQ(URLError::name(error.code()), "dataLengthExceedsMaximum");
    }
}

// --- Refused URLs ---

TEST(TransportRefusedURLs, TheErrorNamesTheReasonButNeverTheUserPart) {
    struct Case {
        const char* url;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"http://user:s3cr3t@127.0.0.1/v1/me", "unsupportedURL: credentials in URL"},
        {"https://user:s3cr3t@[::1]:443/v1/me", "unsupportedURL: credentials in URL"},
        {"http://user:s3cr3t@/v1/me", "unsupportedURL: credentials in URL"},
        {"ftp://user:s3cr3t@files.example/x", "unsupportedURL: scheme is not http or https: ftp://files.example/x"},
        {"http://user:s3cr3t@a@127.0.0.1:99999/x", "unsupportedURL: credentials in URL"},
        {"user:s3cr3t@127.0.0.1/v1/me", "unsupportedURL: no scheme"},
        // Without a user part the URL stays in the text.
        {"ftp://127.0.0.1/x", "unsupportedURL: scheme is not http or https: ftp://127.0.0.1/x"},
        {"http://127.0.0.1:99999/x", "unsupportedURL: bad port: http://127.0.0.1:99999/x"},
    };
    IOThread io;
    URLTransport transport(io.executor(), false);
    for (const auto& c : cases) {
        HTTPRequest request;
        request.url = c.url;
        try {
            io.run(transport.send(request));
            ADD_FAILURE() << c.url << ": sent";
        } catch (const URLError& error) {
            EXPECT_EQ(URLError::name(error.code()), "unsupportedURL") << c.url;
            EXPECT_EQ(std::string(error.what()), c.message) << c.url;
            EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << c.url;
        }
    }
}

}  // namespace
