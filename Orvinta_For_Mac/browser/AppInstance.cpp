/*
 * Decides with a file lock which process is the application and uses a Unix socket to reach the
 * one that is. A claim either takes the lock or sends one byte to the holder, whose listening
 * thread calls the raise callback and echoes the byte. The kernel drops the lock when its holder
 * dies, so a crash leaves no lock behind, only a socket file that the next listener removes.
 */
#include "AppInstance.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BrowserWire.hpp"

namespace orvinta {
namespace {

constexpr char raiseByte = 'r';

// Counts as done only when the same byte comes back; a failed connect, a timeout or a closed
// connection all read as no answer, and claim may try again.
bool askToRaise(const std::filesystem::path& socket) {
    int fd = -1;
    try {
        fd = BrowserWire::connectChecked(socket);
    } catch (const std::exception&) {
        return false;
    }
    BrowserWire::setTimeouts(fd, 5);
    char answer = 0;
    const bool done = ::send(fd, &raiseByte, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &answer, 1, 0) == 1;
    ::close(fd);
    return done && answer == raiseByte;
}

}  // namespace

AppInstance::Claim AppInstance::claim(const std::filesystem::path& folder, std::string_view environment,
                                      std::chrono::milliseconds wait) {
    // The environment is part of both names, so "x" gives ".orvinta-app-x.lock" and
    // ".orvinta-app-x.sock", and applications of different environments do not block each other.
    const std::string name = ".orvinta-app-" + std::string(environment);
    const std::filesystem::path lockPath = folder / (name + ".lock");
    const std::filesystem::path socket = folder / (name + ".sock");
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the lock held after this process ends.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without a usable lock there is no way to tell: run as the first.
    if (lock < 0) return {Outcome::first, std::unique_ptr<AppInstance>(new AppInstance(-1, socket))};
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        return {Outcome::first, std::unique_ptr<AppInstance>(new AppInstance(lock, socket))};
    }
    ::close(lock);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Asks before looking at the clock, so even a wait of zero makes one attempt. The retries
    // cover a holder that has the lock but has not reached listen yet.
    for (;;) {
        if (askToRaise(socket)) return {Outcome::handedOver, nullptr};
        if (std::chrono::steady_clock::now() >= deadline) return {Outcome::failed, nullptr};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The flag is set before the shutdown wakes accept, so the loop sees it and ends. The descriptor
// is closed only after the join, as its number could otherwise be reused while the thread still
// works with it. The lock is released last.
AppInstance::~AppInstance() {
    if (thread_.joinable()) {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (lock_ >= 0) ::close(lock_);
}

// Needs the lock and works once: after a failure past the socket call fd_ stays set, so a later
// call also returns false.
bool AppInstance::listen(std::function<void()> raise) {
    if (lock_ < 0 || fd_ >= 0) return false;
    raise_ = std::move(raise);
    sockaddr_un address{};
    try {
        address = BrowserWire::socketAddress(socket_);
    } catch (const std::exception&) {
        return false;
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Holding the lock, whatever socket is at the path is a stale one of ours
    // or not ours at all.
    struct stat status {};
    // bind fails on an existing path, so an old socket must go first. lstat does not follow a
    // link, and anything that is not this user's own socket is left in place.
    if (::lstat(socket_.c_str(), &status) == 0) {
        if (status.st_uid != ::getuid() || !S_ISSOCK(status.st_mode) || ::unlink(socket_.c_str()) != 0) return false;
    }
    // The mode is narrowed before listen, so no connection can be made while the wider one
    // applies.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_.c_str(), 0600) != 0 || ::listen(fd_, 4) != 0) {
        return false;
    }
    thread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void AppInstance::acceptLoop() {
    while (!stopping_) {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // Keeps a lasting failure, such as no free descriptors, from turning the loop into a
            // busy spin.
            if (errno != EINTR && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        BrowserWire::setTimeouts(connection, 5);
        const auto peer = BrowserWire::peerUser(connection);
        char asked = 0;
        // Serves the same user only. The echo follows the callback, so the later start is told of
        // success after raise_ has returned.
        if (peer && *peer == ::getuid() && ::recv(connection, &asked, 1, 0) == 1 && asked == raiseByte) {
            if (raise_) raise_();
            (void)::send(connection, &raiseByte, 1, MSG_NOSIGNAL);
        }
        ::close(connection);
    }
}

}  // namespace orvinta
