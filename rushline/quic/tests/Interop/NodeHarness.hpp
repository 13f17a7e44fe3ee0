/*
 * Supplies the pieces an interop test puts together: temporary certificate and auth files, a child
 * process started with them, loopback echo servers as relay targets, and coroutines that speak the
 * protocol over a Connection. A NodeFiles object must exist before the NodeProcess that reads it
 * and outlive it, because its destructor deletes the folder. Inside RunClient a test connects,
 * calls Authenticate, then OpenTcp for each relayed stream. Commands go to the node's standard
 * input, and waitFor scans its standard output strictly forward, so waits must follow the order in
 * which the node prints.
 */
#pragma once

// The Rushline test node in a child process, echo servers for it to relay
// to, and the HTTP/3 authentication our connection needs before the node
// serves streams and datagrams.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LocalBackend/TestCertificates.hpp"
#include "rushline/quic/Connection.hpp"
#include "RushlineNode/Wire.hpp"
#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::quic::interop {

// Joins the base64 lines between the first BEGIN and END markers, since the decoder takes one
// unbroken run. Text after that END is not read, and a body the decoder rejects gives an empty
// vector.
inline std::vector<std::uint8_t> PemToDer(const std::string& pem) {
    std::string body;
    std::string line;
    std::istringstream in(pem);
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("-----BEGIN", 0) == 0) inside = true;
        else if (line.rfind("-----END", 0) == 0) break;
        else if (inside) body += line;
    }
    std::vector<std::uint8_t> der(body.size());
    const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(body.data()),
                                  static_cast<int>(body.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts '=' padding as decoded zero bytes, so one byte comes off for each
    // trailing '='. A body of 8 characters ending in "==" gives n = 6 and is cut to its 4 real
    // bytes.
    std::size_t size = static_cast<std::size_t>(n);
    for (auto it = body.rbegin(); it != body.rend() && *it == '='; ++it) --size;
    der.resize(size);
    return der;
}

struct NodeFiles {
    std::filesystem::path folder;
    std::vector<std::uint8_t> caDER;

    explicit NodeFiles(const std::string& authText) {
        char pattern[] = "/tmp/quic-interop-XXXXXX";
        folder = ::mkdtemp(pattern);
        const auto made = orvinta::tools::TestCertificates::make({"localhost", "127.0.0.1"});
        // Each temporary stream is flushed and closed at the end of its statement, so the files
        // are complete before a NodeProcess can open them.
        std::ofstream(folder / "node.pem") << made.certificatePEM;
        std::ofstream(folder / "node.key") << made.keyPEM;
        std::ofstream(folder / "auth") << authText;
        caDER = PemToDer(made.caPEM);
    }
    ~NodeFiles() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

class NodeProcess {
public:
    // Runs launcher, program, file options and extra words as one command line, then waits up to
    // 20 seconds for the "ready " line. If a pipe, the fork or the exec fails, or the line does
    // not come, port() stays 0; callers check that before they connect.
    NodeProcess(const NodeFiles& files, std::vector<std::string> extra, std::vector<std::string> launcher = {}) {
        std::vector<std::string> words = std::move(launcher);
        for (std::string word : {std::string(RUSHLINE_TEST_NODE_PROGRAM), std::string("--cert"),
                                 (files.folder / "node.pem").string(), std::string("--key"),
                                 (files.folder / "node.key").string(), std::string("--auth-file"),
                                 (files.folder / "auth").string()})
            words.push_back(std::move(word));
        words.insert(words.end(), extra.begin(), extra.end());
        // The pointers lead into the strings held by words, so words must not change between here
        // and the exec.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // O_CLOEXEC keeps these descriptors out of other child processes. dup2 makes copies
        // without the flag, so the node keeps its ends as standard input and output.
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(in[0], STDIN_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (auto ready = waitFor("ready ", std::chrono::seconds(20)))
            port_ = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
    }
    ~NodeProcess() {
        // With no child pid_ is -1, and kill(-1) would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    void command(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(in_, text.data(), text.size());
    }
    // Returns the next unread line that starts with the prefix. Lines it passes over are used up,
    // so a later call cannot find them. It gives nullopt at the deadline, and sooner if the node's
    // output ends.
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (seen_ < lines_.size()) {
                const std::string& line = lines_[seen_++];
                if (line.rfind(prefix, 0) == 0) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(static_cast<int>(left.count()))) return std::nullopt;
        }
    }

private:
    // Waits for one chunk of output and splits it into lines. False means a timeout, an error or
    // the end of the output.
    bool readMore(int timeoutMs) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        partial_.append(buffer, static_cast<std::size_t>(n));
        // A chunk may hold several lines or part of one. "rea" followed by "dy 4433\n" becomes one
        // line, because the unfinished tail stays in partial_ until its newline comes.
        for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    std::uint16_t port_ = 0;
    std::string partial_;
    std::vector<std::string> lines_;
    // Index in lines_ of the first line waitFor has not looked at yet.
    std::size_t seen_ = 0;
};

// A TCP socket listening on an ephemeral loopback port, which goes to `port`.
inline int ListenOnLoopback(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    // The address was bound with port 0, so the kernel chose one; getsockname reads it back.
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// Echoes TCP connections (one thread each) on a loopback port.
class TcpEcho {
public:
    TcpEcho() {
        listener_ = ListenOnLoopback(128, port_);
        thread_ = std::thread([this] {
            for (;;) {
                // Blocks until a client connects. The destructor's shutdown makes this call fail,
                // which ends the thread so that join() can return.
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([fd] {
                    char buffer[65536];
                    for (;;) {
                        const ssize_t n = ::read(fd, buffer, sizeof buffer);
                        if (n <= 0) break;
                        // A write may take less than it was given, so the rest is offered again
                        // until the whole chunk has gone back.
                        for (ssize_t done = 0; done < n;) {
                            const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
                            if (w <= 0) break;
                            done += w;
                        }
                    }
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~TcpEcho() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Echoes UDP datagrams on a loopback port.
class UdpEcho {
public:
    UdpEcho() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            char buffer[65536];
            while (!stop_) {
                // The 50 ms limit lets the loop look at stop_ even when nothing arrives. The
                // destructor joins before it closes fd_, so the thread does not poll a closed
                // descriptor.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n > 0) ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The HTTP/3 authentication request: a control stream with empty SETTINGS
// and one POST /auth whose header block is QPACK without the dynamic table
// and without Huffman coding.
inline void AppendString(std::vector<std::uint8_t>& out, std::uint8_t firstBits, int prefixBits, std::string_view text) {
    // Lengths below max fit in the prefix; others fill it with ones and continue in groups of 7
    // bits, lowest first. With a 3-bit prefix, length 13 becomes 0x20 | 7 = 0x27 and then 13 - 7 =
    // 6. With 7 bits, length 300 becomes 0x7f, 0xad, 0x01.
    const std::uint64_t max = (1u << prefixBits) - 1;
    std::uint64_t length = text.size();
    if (length < max) {
        out.push_back(static_cast<std::uint8_t>(firstBits | length));
    } else {
        out.push_back(static_cast<std::uint8_t>(firstBits | max));
        length -= max;
        while (length >= 128) {
            out.push_back(static_cast<std::uint8_t>(0x80 | (length & 0x7f)));
            length >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(length));
    }
    out.insert(out.end(), text.begin(), text.end());
}

inline std::vector<std::uint8_t> AuthRequestHeaders(const std::string& auth) {
    // These two zero bytes are the QPACK prefix: no dynamic table entries are needed to decode the
    // block.
    std::vector<std::uint8_t> block{0x00, 0x00};
    block.push_back(0xc0 | 20);  // :method POST (static 20)
    block.push_back(0xc0 | 23);  // :scheme https (static 23)
    block.push_back(0x50 | 0);  // :authority (static 0) with a literal value
    AppendString(block, 0x00, 7, "hysteria");
    block.push_back(0x50 | 1);  // :path (static 1)
    AppendString(block, 0x00, 7, "/auth");
    // Literal names: 001N H=0 and a 3-bit length prefix.
    AppendString(block, 0x20, 3, "hysteria-auth");
    AppendString(block, 0x00, 7, auth);
    AppendString(block, 0x20, 3, "hysteria-cc-rx");
    AppendString(block, 0x00, 7, "0");
    std::vector<std::uint8_t> frame;
    frame.push_back(0x01);
    // The frame length is a QUIC varint of up to 8 bytes. With a 14-character secret the block has
    // 69 bytes, more than the 63 a one-byte varint holds, so the length cannot be assumed to take
    // one byte.
    std::array<std::uint8_t, 8> len{};
    const std::size_t n = varint::write(len, block.size());
    frame.insert(frame.end(), len.begin(), len.begin() + static_cast<std::ptrdiff_t>(n));
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

// Control stream and POST /auth; the node reports the outcome on its output.
inline boost::asio::awaitable<Stream> Authenticate(Connection& connection, const std::string& auth) {
    Stream control = co_await connection.openUniStream();
    const std::vector<std::uint8_t> settings{0x00, 0x04, 0x00};
    co_await control.write(settings);
    Stream request = co_await connection.openStream();
    const auto headers = AuthRequestHeaders(auth);
    co_await request.write(headers);
    co_await request.close();
    // The control stream goes back to the caller because HTTP/3 wants it open as long as the
    // connection. The response is not read here, so a caller that depends on the outcome waits for
    // the node's line.
    co_return control;
}

// A proxied TCP stream to `target`: the request, then the node's answer.
inline boost::asio::awaitable<Stream> OpenTcp(Connection& connection, const std::string& target) {
    Stream stream = co_await connection.openStream();
    const auto request = rushline_node::encodeTcpRequest(target, "");
    co_await stream.write(request);
    rushline_node::Bytes response;
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        // Reads one byte at a time and parses again after each, so bytes the target sends right
        // behind the response stay in the stream for the caller.
        const std::size_t n = co_await stream.read(std::span<std::uint8_t>(buffer.data(), 1));
        response.insert(response.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        bool ok = false;
        std::string message;
        std::size_t consumed = 0;
        const auto parsed = rushline_node::parseTcpResponse(response, ok, message, consumed);
        if (parsed == rushline_node::Parsed::invalid) throw std::runtime_error("bad TCP response");
        if (parsed == rushline_node::Parsed::done) {
            if (!ok) throw std::runtime_error("refused: " + message);
            break;
        }
    }
    co_return stream;
}

// The step of 7 repeats after 256 bytes, so i >> 9 adds one more for each 512. With seed 3 the
// data starts 3, 10, 17, and byte 512 is 4 instead of 3, which makes a block that is lost or
// swapped show up in a comparison.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    return data;
}

// Runs one coroutine on a fresh io_context until it finishes.
template <typename F>
auto RunClient(F&& body) {
    boost::asio::io_context io(1);  // run by this thread alone, as the proxy client's
    // A coroutine lambda reaches its captures through the lambda object, so body has to live until
    // run() returns, as it does here. run() also finishes detached work left on the context. get()
    // then hands over the result or rethrows what the coroutine threw.
    auto future = boost::asio::co_spawn(io, body(io.get_executor()), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace orvinta::rushline::quic::interop
