/*
 * Runs the node as a separate program and gives a test its control and event channels, along with
 * local targets to relay to. NodeFiles writes the files first, because their paths go on the
 * command line NodeProcess builds. The NodeProcess constructor forks and then blocks until the
 * node reports its port; afterwards commands go down one pipe and event lines come back through
 * the other into a list shared by waitFor and lines. The echo servers take a port from the kernel
 * and run on their own threads, which poll in 50 ms slices so that a destructor can stop and join
 * them.
 */
#pragma once

// The test node in a child process, echo servers for it to relay to, and
// the certificate files it serves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LocalBackend/TestCertificates.hpp"

namespace rushline_node::testing {

// Certificate, key, CA and authentication files in a folder of the test.
struct NodeFiles {
    std::filesystem::path folder, certificate, key, ca, auth;

    // The folder must exist already, since ofstream creates files but not directories. Each
    // temporary stream closes at the end of its statement, so the files are complete when the
    // constructor returns.
    NodeFiles(const std::filesystem::path& where, const std::string& authText) : folder(where) {
        const auto made = orvinta::tools::TestCertificates::make({"localhost", "127.0.0.1"});
        certificate = where / "node.pem";
        key = where / "node.key";
        ca = where / "ca.pem";
        auth = where / "auth";
        std::ofstream(certificate) << made.certificatePEM;
        std::ofstream(key) << made.keyPEM;
        std::ofstream(ca) << made.caPEM;
        std::ofstream(auth) << authText;
    }
};

class NodeProcess {
public:
    // `launcher` goes before the program, e.g. {"ip", "netns", "exec", NAME}.
    NodeProcess(const NodeFiles& files, std::vector<std::string> extra, std::vector<std::string> launcher = {}) {
        std::vector<std::string> words = std::move(launcher);
        for (std::string word : {std::string(RUSHLINE_TEST_NODE_PROGRAM), std::string("--cert"), files.certificate.string(),
                                 std::string("--key"), files.key.string(), std::string("--auth-file"), files.auth.string()})
            words.push_back(std::move(word));
        words.insert(words.end(), extra.begin(), extra.end());
        // The pointers refer to the strings in words, so they are collected only after the last
        // insertion; a later one could move the strings. It is all done before the fork, which
        // leaves the child little to do but exec.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int out[2], in[2];
        // Close-on-exec keeps the pipe ends out of the program, and dup2 clears the flag on the
        // two copies it needs. Otherwise the node would hold the write end of its own input and
        // could not see it close. On failure pid_ stays -1 and port_ 0.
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
        // The parent has given up the child's ends, so the node's exit shows as end of file on
        // out_ and a wait ends early instead of using up its limit.
        out_ = out[0];
        in_ = in[1];
        // The prefix has six characters, so "ready 4433" yields 4433. Without such a line within
        // 20 seconds the port stays 0, which is how a failed start shows.
        if (auto ready = waitFor("ready ", std::chrono::seconds(20))) port_ = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
    }
    ~NodeProcess() {
        // The test matters: kill with -1, the value before or after a failed fork, would signal
        // every process it may reach. The wait then reaps the child.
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
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // A control line; the node answers "ok <verb>".
    void command(const std::string& line) {
        // The write does not wait for the node; a test that depends on the effect should wait for
        // the "ok" line.
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(in_, text.data(), text.size());
    }

    // The next event line (after those already seen) that starts with `prefix`.
    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Lines that do not match are consumed as well. With "a" and "b" pending, waiting for
            // "b" and then for "a" misses the "a", so waits must follow the order of events.
            while (seen_ < lines_.size()) {
                const std::string& line = lines_[seen_++];
                if (line.rfind(prefix, 0) == 0) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(static_cast<int>(left.count()))) return std::nullopt;
        }
    }
    // Every event line so far, also those not yet returned by `waitFor`.
    const std::vector<std::string>& lines(int settleMs = 100) {
        // Each arrival restarts the settling time, so this returns once the node has been quiet
        // for settleMs. seen_ is left alone, and waitFor can still return these lines.
        while (readMore(settleMs)) {
        }
        return lines_;
    }

private:
    // True means that bytes arrived, not that a line is complete; a timeout, an error and end of
    // file all give false.
    bool readMore(int timeoutMs) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        partial_.append(buffer, static_cast<std::size_t>(n));
        // A read may end in mid-line: "ok x\nrea" yields one line and leaves "rea" in partial_ for
        // the next read to continue.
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
    std::size_t seen_ = 0;
};

// Echoes every TCP connection on a loopback port until destroyed.
class TcpEcho {
public:
    TcpEcho() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // Started last, because the thread uses listener_ as soon as it runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~TcpEcho() {
        // The join comes before the close, so that no thread polls a descriptor number the system
        // may already have given to something else.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        std::vector<std::thread> workers;
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            workers.emplace_back([this, fd] {
                char buffer[65536];
                while (!stop_) {
                    pollfd q{fd, POLLIN, 0};
                    if (::poll(&q, 1, 50) <= 0) continue;
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a
                    // vanished peer into an error instead of a SIGPIPE that would end the test
                    // program.
                    for (ssize_t sent = 0; sent < n;) {
                        const ssize_t m = ::send(fd, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                        if (m <= 0) break;
                        sent += m;
                    }
                }
                ::close(fd);
            });
        }
        // Workers use stop_ through this, so they must finish before serve returns and the object
        // can go away.
        for (auto& w : workers) w.join();
    }
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers every UDP datagram on a loopback port with the same bytes.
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
            // Large enough for any UDP payload, so no datagram is cut short.
            char buffer[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                sockaddr_storage from{};
                // recvfrom overwrites the length with the sender's address size, so it is set
                // again for each datagram.
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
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

}  // namespace rushline_node::testing
