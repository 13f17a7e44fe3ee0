/*
 * Takes over a Unix socket path and answers connections on it from a single thread. The
 * constructor probes, unlinks, binds, narrows the mode and listens before it starts acceptLoop,
 * which gives each connection to serve and then closes it. serve passes the decoded request to the
 * handler and waits on a ReplyBox shared with the reply function, so an answer may come from
 * another thread or too late. The loop, the retry pause and the reply wait all watch stopping_,
 * which the destructor sets before it joins the thread.
 */
#include "BrowserSocketServer.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvinta {
namespace {

using BrowserWire::Invalid;
using BrowserWire::Transport;

std::string systemFailure(const char* call, int error) { return std::string(call) + ": " + std::strerror(error); }

// The one reply of a request, from whichever thread gives it first.
struct ReplyBox {
    std::mutex mutex;
    std::condition_variable ready;
    // Empty until a reply or the end of the wait fills it. Once it holds a value, even an empty
    // string, later replies are dropped.
    std::optional<BrowserWire::Bytes> payload;
};

}  // namespace

BrowserSocketServer::BrowserSocketServer(std::string environment, Handler handler)
    : BrowserSocketServer(BrowserWire::socketPath(environment), environment, std::move(handler), Limits{}) {}

BrowserSocketServer::BrowserSocketServer(std::filesystem::path path, std::string environment, Handler handler,
                                         Limits limits)
    : path_(std::move(path)), environment_(std::move(environment)), handler_(std::move(handler)), limits_(limits) {
    // Built first, so that a path that does not fit throws while there is no descriptor to close.
    const sockaddr_un target = BrowserWire::socketAddress(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw Transport(systemFailure("socket", errno));
    // No destructor runs for a constructor that throws, so the descriptor is closed here. The auto
    // parameter keeps the thrown type, Invalid or Transport.
    const auto fail = [this](auto error) {
        ::close(fd_);
        fd_ = -1;
        throw error;
    };
    // A live server answers a connect; a stale file refuses it.
    if (const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
        const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
        ::close(probe);
        if (live) fail(Transport("another server listens on " + path_.native()));
    }
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0) {
        // lstat does not follow a symbolic link, so a link at the path is refused as a non-socket
        // instead of being unlinked.
        if (status.st_uid != ::getuid() || !S_ISSOCK(status.st_mode)) {
            fail(Invalid("the path is not this user's socket: " + path_.native()));
        }
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail(Transport(systemFailure("unlink", errno)));
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        fail(Transport(systemFailure("bind", errno)));
    }
    // Connects are refused until listen, so the mode is narrowed before a client can get in.
    if (::chmod(path_.c_str(), 0600) != 0) fail(Transport(systemFailure("chmod", errno)));
    if (::listen(fd_, 4) != 0) fail(Transport(systemFailure("listen", errno)));
    thread_ = std::thread([this] { acceptLoop(); });
}

BrowserSocketServer::~BrowserSocketServer() {
    {
        // Set under the mutex so that the change cannot fall between pause's check and its sleep,
        // where the notification would be lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Wakes a blocked accept (it then fails with EINVAL).
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

bool BrowserSocketServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void BrowserSocketServer::acceptLoop() {
    while (!stopping_) {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) continue;
            // Out of descriptors, an aborted connection, memory: the listener
            // is still good, so try again shortly rather than go silent.
            if (!pause(limits_.acceptRetry)) break;
            continue;
        }
        serve(connection);
        ::close(connection);
    }
}

void BrowserSocketServer::serve(int connection) {
    // Set before the first read, as a silent client would otherwise hold up the one thread that
    // serves connections.
    BrowserWire::setTimeouts(connection, static_cast<int>(limits_.io.count()));
    const auto peer = BrowserWire::peerUser(connection);
    if (!peer || *peer != ::getuid()) return;
    BrowserWire::Request request;
    try {
        request = BrowserWire::decodeRequest(BrowserWire::readFrame(connection), environment_);
    } catch (const std::exception&) {
        // A bad client only sees its connection closed.
        return;
    }

    const auto box = std::make_shared<ReplyBox>();
    try {
        handler_(request, [box](BrowserWire::Bytes payload) {
            {
                std::lock_guard lock(box->mutex);
                if (box->payload) return;
                box->payload = std::move(payload);
            }
            box->ready.notify_all();
        });
    } catch (const std::exception&) {
    }
    BrowserWire::Bytes payload;
    {
        std::unique_lock lock(box->mutex);
        const auto deadline = std::chrono::steady_clock::now() + limits_.handler;
        // Waits in slices of 50 ms because the destructor notifies wake_, not this box; a stop is
        // noticed at the next slice.
        while (!box->payload && !stopping_ && std::chrono::steady_clock::now() < deadline) {
            box->ready.wait_for(lock, std::chrono::milliseconds(50));
        }
        if (box->payload) {
            payload = std::move(*box->payload);
        } else {
            // Stops a late answer from being taken for a later request's.
            box->payload.emplace();
        }
    }
    // A wait that timed out or was stopped leaves the payload empty, and writeFrame would refuse
    // an empty frame.
    if (payload.empty()) payload = BrowserWire::encodeResponse(request, std::string("client_unavailable"), std::nullopt);
    try {
        BrowserWire::writeFrame(connection, payload);
    } catch (const std::exception&) {
        // The client went away.
    }
}

}  // namespace orvinta
