/*
 * Tests BrowserSocketServer and the BrowserWire client functions against each other over a real
 * Unix socket. A request passes from relay(), or from a raw connection that can misbehave, through
 * the server to a handler, whose Reply sends the answer back. The server takes one connection at a
 * time, so the tests watch what a bad, silent or slow party does to the next client. Forked
 * children stand in where another user or a lowered descriptor limit is needed, with pipes to keep
 * both processes in step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TempFolder.hpp"
#include "browser/BrowserSocketServer.hpp"

namespace orvinta {
namespace {

using namespace std::chrono_literals;
using BrowserWire::Invalid;
using BrowserWire::Transport;

const std::string statusRequest =
    R"({"v":1,"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","environment":"local","command":"status"})";

// A socket bound at the path and closed again: what a crashed server leaves.
void leaveStaleSocket(const std::filesystem::path& path) {
    // Closing a bound socket leaves its file behind, and nothing listens on it any more. The
    // function returns void because ASSERT macros need that.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = BrowserWire::socketAddress(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

class BrowserServer : public ::testing::Test {
protected:
    // Without a handler, one is used that counts requests and answers at once. path and limits are
    // read at this call, so a test must change them before it.
    std::unique_ptr<BrowserSocketServer> start(BrowserSocketServer::Handler handler = nullptr) {
        if (!handler) handler = [this](BrowserWire::Request request, BrowserSocketServer::Reply reply) {
            ++handled;
            reply(BrowserWire::encodeResponse(request, std::nullopt, nlohmann::ordered_json{{"state", "disconnected"}}));
        };
        return std::make_unique<BrowserSocketServer>(path, "local", std::move(handler), limits);
    }
    nlohmann::json ask(const std::string& payload = statusRequest) {
        return nlohmann::json::parse(BrowserWire::relay(payload, path));
    }
    // Connects without the relay's checks: what a raw client would do.
    int connectRaw() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = BrowserWire::socketAddress(path);
        // Gives -1 rather than failing the test, because a forked child calls this too and reports
        // through its exit status.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        // Bounds later reads, so that a server that neither answers nor closes fails the test
        // instead of hanging it.
        BrowserWire::setTimeouts(fd, 10);
        return fd;
    }
    // True when the server closed the connection without a byte.
    static bool closedWithoutReply(int fd) {
        // A close with the request unread comes as a reset.
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);
        // Any other read error, such as a time-out, counts as not closed. errno is used before the
        // close below, which could change it.
        const bool closed = got == 0 || (got < 0 && errno == ECONNRESET);
        ::close(fd);
        return closed;
    }

    testing::TempFolder folder;
    std::filesystem::path path = folder / ".orvinta-browser-local.sock";
    // Short enough to wait out in a test. The io limit of 1 s sets the times expected for a silent
    // client.
    BrowserSocketServer::Limits limits{.io = 1s, .handler = 2s, .acceptRetry = 20ms};
    std::atomic<int> handled{0};
};

TEST_F(BrowserServer, AnswersARequestOnAPrivateSocket) {
    const auto server = start();
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const nlohmann::json reply = ask();
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["snapshot"]["state"], "disconnected");
}

TEST_F(BrowserServer, BadClientsAreClosedWithoutReplyAndTheNextIsServed) {
    const auto server = start();
    const std::vector<std::string> sends = {
        std::string("\x05\x00\x00", 3),                                     // a short length
        std::string("\x20\x00\x00\x00{\"v\":1", 10),                         // a short payload
        std::string("\x00\x00\x00\x00", 4),                                 // length 0
        std::string("\x01\x00\x01\x00", 4),                                 // length 65,537
        BrowserWire::Bytes("\x02\x00\x00\x00{}", 6),                        // missing fields
        std::string("\x0e\x00\x00\x00", 4) + R"({"v":1,"x":""})",            // an extra key
    };
    for (const std::string& bytes : sends) {
        const int fd = connectRaw();
        ASSERT_GE(fd, 0);
        // The shutdown that follows ends the input while the read side stays open, so the server
        // sees a short frame as cut off at once, without waiting for its io limit.
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closedWithoutReply(fd)) << bytes.size() << " bytes";
    }
    EXPECT_EQ(ask()["ok"], true);
    // Just the valid request was handled, so none of the bad ones got as far as the handler.
    EXPECT_EQ(handled, 1);
}

TEST_F(BrowserServer, AnotherUsersConnectionIsDropped) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const auto server = start();
    // Let the other user reach the socket, so that the peer check decides.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Exit codes
        // tell the failures apart: 2 here, 3 for no connection, 1 for a connection not closed as
        // expected.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = connectRaw();
        if (fd < 0) ::_exit(3);
        // The server may close before the request is written, and the write then fails. That is no
        // failure of the test: the read below decides.
        try {
            BrowserWire::writeFrame(fd, statusRequest);
        } catch (...) {
        }
        ::_exit(closedWithoutReply(fd) ? 0 : 1);
    }
    int code = -1;
    ASSERT_EQ(::waitpid(child, &code, 0), child);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
    // The server and its handler run in the parent, so this count covers the child's request too.
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(ask()["ok"], true);
}

TEST_F(BrowserServer, TheRelaySendsNothingToAServerOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Another user's listener at a path the relay is pointed at.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    const std::filesystem::path theirs = folder / "theirs";
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const std::filesystem::path socket = theirs / ".orvinta-browser-local.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = BrowserWire::socketAddress(socket);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(socket.c_str(), 0666) != 0 || ::listen(listener, 4) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) ::_exit(4);
        BrowserWire::setTimeouts(fd, 10);
        // Not a byte of the request may come.
        ::_exit(closedWithoutReply(fd) ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child listens. As the parent has closed its own write end, a child that dies
    // early gives 0 here instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // The child exits with 0 only if it accepted this connection and then saw it close without a
    // byte.
    EXPECT_THROW(BrowserWire::relay(statusRequest, socket), Transport);
    int code = -1;
    ASSERT_EQ(::waitpid(child, &code, 0), child);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << code;
}

TEST_F(BrowserServer, AStaleSocketIsReplacedAndWhatIsNotOursStays) {
    leaveStaleSocket(path);
    { const auto server = start(); EXPECT_EQ(ask()["ok"], true); }

    struct Foreign {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::filesystem::path target = folder / "target";
    std::ofstream(target) << "x";
    const Foreign foreign[] = {
        {"a regular file", [](const std::filesystem::path& at) { std::ofstream(at) << "keep"; }},
        {"a symbolic link", [&](const std::filesystem::path& at) { std::filesystem::create_symlink(target, at); }},
        {"a dangling link", [&](const std::filesystem::path& at) { std::filesystem::create_symlink(folder / "nothing", at); }},
        {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
        {"another user's socket",
         [](const std::filesystem::path& at) {
             leaveStaleSocket(at);
             ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Foreign& f : foreign) {
        SCOPED_TRACE(f.what);
        // Giving a socket to another user needs root. The string_view compares the text, where two
        // char pointers would compare addresses.
        if (std::string_view(f.what) == "another user's socket" && ::getuid() != 0) continue;
        // For a link this removes the link itself and not the target, which the check after the
        // loop still needs.
        std::filesystem::remove_all(path);
        f.make(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        EXPECT_THROW(start(), Invalid);
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // The same inode shows that the entry was neither replaced nor removed and made again.
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // Still "x", so nothing was written through the symbolic link.
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "x");
}

TEST_F(BrowserServer, ASecondServerRefusesAndTheFirstGoesOn) {
    const auto first = start();
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    // Transport here, against Invalid for an entry that is not ours: a live server is told apart
    // from a wrong path.
    EXPECT_THROW(start(), Transport);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ask()["ok"], true);
}

TEST_F(BrowserServer, APathTooLongIsInvalid) {
    // On Linux a Unix socket path has room for 108 bytes, so this name of 110 is too long in any
    // folder.
    path = folder / std::string(110, 'p');
    EXPECT_THROW(start(), Invalid);
    EXPECT_THROW(ask(), Invalid);
}

TEST_F(BrowserServer, AHundredClientsAtOnceAreServedOneAtATime) {
    std::atomic<int> inside{0}, most{0};
    // The handler returns before the answer is ready, so its thread takes copies of request and
    // reply. The counters are used by reference, and the reply comes last, after the thread has
    // finished with them.
    const auto server = start([&](BrowserWire::Request request, BrowserSocketServer::Reply reply) {
        // Answered from another thread, later: the server must still wait.
        std::thread([&, request, reply] {
            const int now = ++inside;
            most = std::max(most.load(), now);
            std::this_thread::sleep_for(1ms);
            // Must come before the reply, which lets the server take the next client. Counted down
            // afterwards, inside could reach 2 with no two requests overlapping.
            --inside;
            reply(BrowserWire::encodeResponse(request, std::nullopt, std::nullopt));
        }).detach();
    });
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 100; ++i) {
        clients.emplace_back([&, i] {
            // Room for 36 characters and the closing zero. Client 7 gets an id ending in
            // 000000000007, so a reply sent to the wrong client is not counted.
            char id[37];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            const std::string payload = std::string(R"({"v":1,"id":")") + id +
                                        R"(","environment":"local","command":"status"})";
            try {
                if (nlohmann::json::parse(BrowserWire::relay(payload, path))["id"] == id) ++answered;
            } catch (const std::exception&) {
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(most, 1);
}

TEST_F(BrowserServer, ASilentClientHoldsTheNextOnlyUntilItsTimeOut) {
    const auto server = start();
    const int silent = connectRaw();
    ASSERT_GE(silent, 0);
    // The listener takes connections in the order they came: the silent one
    // is first whether or not it has been taken yet.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ask()["ok"], true);
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The silent client's second may have begun before the clock was read, so the test asks for
    // 800 ms and not the full 1 s.
    EXPECT_GE(waited, 800ms);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(closedWithoutReply(silent));
}

TEST_F(BrowserServer, AStuckHandlerAnswersClientUnavailableAndALateReplyIsDropped) {
    limits.handler = 300ms;
    // Declared before the server, so it outlives it. The mutex is needed because the handler and
    // the test may use it from different threads.
    BrowserSocketServer::Reply held;
    std::mutex mutex;
    const auto server = start([&](BrowserWire::Request request, BrowserSocketServer::Reply reply) {
        std::lock_guard lock(mutex);
        if (!held) {
            // The first request is left unanswered, so the server has to reply itself after 300
            // ms. Later requests find held set and are answered normally.
            held = reply;
            return;
        }
        reply(BrowserWire::encodeResponse(request, std::nullopt, std::nullopt));
    });
    const nlohmann::json first = ask();
    EXPECT_EQ(first["ok"], false);
    EXPECT_EQ(first["error"], "client_unavailable");
    {
        std::lock_guard lock(mutex);
        // The first client already has its reply. This one must not reach the next client either,
        // which the request below checks.
        held("late");
    }
    const nlohmann::json second = ask();
    EXPECT_EQ(second["ok"], true);
}

TEST_F(BrowserServer, AcceptFailuresAreRetriedNotTheEnd) {
    // In a child: while the second request is handled its descriptors run
    // out (no number below 3 is free), so the accepts after it fail with
    // EMFILE until they come back half a second later.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // The descriptor limit applies to a whole process, so lowering it here would also affect the
    // test program.
    const pid_t child = ::fork();
    if (child == 0) {
        // The parent's end going away ends the child too.
        ::close(ready[0]);
        ::close(done[1]);
        std::mutex mutex;
        std::condition_variable changed;
        int requests = 0;
        bool limited = false;
        rlimit original{};
        ::getrlimit(RLIMIT_NOFILE, &original);
        try {
            BrowserSocketServer server(path, "local", [&](BrowserWire::Request request, BrowserSocketServer::Reply reply) {
                std::unique_lock lock(mutex);
                if (++requests == 2) {
                    changed.notify_all();
                    // Holds the second request open until the limit is down, so that no later
                    // connection can be accepted before then. Its own socket is already open and
                    // can still carry the reply.
                    changed.wait(lock, [&] { return limited; });
                }
                reply(BrowserWire::encodeResponse(request, std::nullopt, std::nullopt));
            }, limits);
            (void)!::write(ready[1], "s", 1);
            {
                std::unique_lock lock(mutex);
                if (!changed.wait_for(lock, 10s, [&] { return requests == 2; })) ::_exit(2);
                rlimit none = original;
                // Lowers the soft limit alone; the hard limit stays, so the original can be
                // restored without privileges.
                none.rlim_cur = 3;
                ::setrlimit(RLIMIT_NOFILE, &none);
                limited = true;
            }
            changed.notify_all();
            (void)!::write(ready[1], "r", 1);
            std::this_thread::sleep_for(500ms);
            ::setrlimit(RLIMIT_NOFILE, &original);
            // Keeps the server alive until the parent has its third answer. End of file, if the
            // parent is gone, ends the wait as well.
            char byte;
            (void)!::read(done[0], &byte, 1);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    // Once the child's server listens, the first two are served at once.
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 's');
    EXPECT_EQ(ask()["ok"], true);
    EXPECT_EQ(ask()["ok"], true);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'r');
    // Sent during the outage: the connection waits in the listen queue until descriptors are back
    // and an accept, retried every 20 ms, succeeds. A server that gave up on the first error would
    // not answer.
    const int fd = BrowserWire::connectChecked(path);
    BrowserWire::setTimeouts(fd, 10);
    BrowserWire::writeFrame(fd, statusRequest);
    EXPECT_EQ(nlohmann::json::parse(BrowserWire::readFrame(fd))["ok"], true);
    ::close(fd);
    (void)!::write(done[1], "d", 1);
    int code = -1;
    ASSERT_EQ(::waitpid(child, &code, 0), child);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);
    for (const int end : {ready[0], done[1]}) ::close(end);
}

}  // namespace
}  // namespace orvinta
