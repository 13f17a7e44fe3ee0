#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "BrowserWire.hpp"

namespace orvinta {

// The running application's end of the browser channel: a Unix stream socket
// of this user on which each connection carries one request frame and one
// reply frame. Connections are served strictly one at a time, in the order
// accepted, on a thread of the server's own.
class BrowserSocketServer {
public:
    // Gives the reply payload once; later calls are dropped. May be called
    // from any thread.
    using Reply = std::function<void(BrowserWire::Bytes)>;
    // Called on the server's thread with a validated request; answers through
    // the reply, at once or later.
    using Handler = std::function<void(BrowserWire::Request, Reply)>;

    struct Limits {
        // Every read and write on an accepted connection.
        std::chrono::seconds io{BrowserWire::ioTimeoutSeconds};
        // How long one request's handler is awaited before the client is told
        // "client_unavailable" and the next connection is served: inside the
        // relay's own 40 s, whose clock started before this one, so that the
        // answer still reaches it.
        std::chrono::milliseconds handler{std::chrono::seconds(BrowserWire::ioTimeoutSeconds - 2)};
        // The pause after a failed accept (no descriptors, aborted connection).
        std::chrono::milliseconds acceptRetry{100};
    };

    // Listens on the environment's socket path. Throws BrowserWire::Invalid
    // (path too long, something not this user's socket at the path) or
    // BrowserWire::Transport (a system call failed, another server listens).
    BrowserSocketServer(std::string environment, Handler handler);
    BrowserSocketServer(std::filesystem::path path, std::string environment, Handler handler, Limits limits);
    // Ends the accept loop and closes the listening socket; the socket file
    // stays where it is.
    ~BrowserSocketServer();
    BrowserSocketServer(const BrowserSocketServer&) = delete;
    BrowserSocketServer& operator=(const BrowserSocketServer&) = delete;

    int fd() const { return fd_; }
    const std::string& environment() const { return environment_; }
    const std::filesystem::path& path() const { return path_; }

private:
    void acceptLoop();
    void serve(int connection);
    // False once stopping.
    bool pause(std::chrono::milliseconds duration);

    std::filesystem::path path_;
    std::string environment_;
    Handler handler_;
    Limits limits_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace orvinta
