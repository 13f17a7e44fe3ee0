/*
 * Checks that a socket can be pinned to one network interface by index or by name, that the pin
 * can be read back, and that pinned datagrams really leave there. The plain tests use loopback and
 * look at pins and error codes. The fixture's tests build two uplinks in a network namespace,
 * capture what goes out of each, and send UDP to an address reached by the default route. The
 * calls under test return an error code that is true on failure, so ASSERT_FALSE around them means
 * success.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "platform/SocketBinding.hpp"
#include "lab/NetworkLab.hpp"

using namespace orvinta::platform;
using NetworkNamespace = orvinta::lab::Namespace;
using orvinta::lab::OutgoingCapture;
using namespace std::chrono_literals;

namespace {

// Owns the descriptor for the length of a scope. If socket() fails, fd is negative and there is
// nothing to close.
struct Socket {
    explicit Socket(int family) : fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

std::uint32_t bound(int fd) {
    // Starts from a value no test expects, so a result of 0 shows that boundInterface wrote it.
    std::uint32_t index = 12345;
    const auto error = boundInterface(fd, index);
    EXPECT_FALSE(error) << error.message();
    return index;
}

// Pins sockets that have no pin yet, which is why this test does not ask for root while the one
// that changes pins does.
TEST(SocketBinding, PinsBySystemIndexOrName) {
    const std::uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    Socket byIndex(AF_INET), byName(AF_INET6);
    ASSERT_GE(byIndex.fd, 0);
    ASSERT_GE(byName.fd, 0);
    EXPECT_EQ(bound(byIndex.fd), 0u) << "a new socket is not pinned";
    ASSERT_FALSE(bindSocketToInterface(byIndex.fd, lo));
    EXPECT_EQ(bound(byIndex.fd), lo);
    ASSERT_FALSE(bindSocketToDevice(byName.fd, "lo"));
    EXPECT_EQ(bound(byName.fd), lo);
}

TEST(SocketBinding, RepinsAndUnpins) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_RAW) to change a pin";
    const std::uint32_t lo = if_nametoindex("lo");
    Socket s(AF_INET);
    ASSERT_FALSE(bindSocketToInterface(s.fd, lo));
    // Index 0 stands for no interface and takes the pin away.
    ASSERT_FALSE(bindSocketToInterface(s.fd, 0));
    EXPECT_EQ(bound(s.fd), 0u);
    ASSERT_FALSE(bindSocketToDevice(s.fd, "lo"));
    EXPECT_EQ(bound(s.fd), lo);
    ASSERT_FALSE(bindSocketToDevice(s.fd, ""));
    EXPECT_EQ(bound(s.fd), 0u);
}

TEST(SocketBinding, ReportsTheSystemsRefusal) {
    Socket s(AF_INET);
    ASSERT_GE(s.fd, 0);
    struct Case {
        const char* what;
        int fd;
        std::uint32_t index;
        int error;
    };
    // The second row relies on standard input being open and not a socket. The third uses a valid
    // socket, so its error comes from the index: 0x80000001 is above 0x7fffffff, the largest
    // signed 32-bit value.
    const Case cases[] = {
        {"negative descriptor", -1, 1, EBADF},
        {"descriptor that is no socket", STDIN_FILENO, 1, ENOTSOCK},
        {"index beyond the kernel's range", s.fd, 0x80000001u, ENODEV},
    };
    for (const auto& c : cases) {
        const auto error = bindSocketToInterface(c.fd, c.index);
        EXPECT_EQ(error.value(), c.error) << c.what << ": " << error.message();
    }
    // This name has 11 characters and fits in IFNAMSIZ, which is 16 on Linux, but no such device
    // exists. The next has 27 and cannot fit; both must end in the same error.
    EXPECT_EQ(bindSocketToDevice(s.fd, "orv-no-such").value(), ENODEV);
    EXPECT_EQ(bindSocketToDevice(s.fd, "a-name-longer-than-ifnamsiz").value(), ENODEV);
    std::uint32_t index = 0;
    EXPECT_EQ(boundInterface(-1, index).value(), EBADF);
    EXPECT_EQ(bound(s.fd), 0u) << "failed binds leave the socket as it was";
}

TEST(SocketBinding, APinToAMissingIndexSendsNothing) {
    // The kernel takes any index without looking it up; such a socket cannot send.
    Socket s(AF_INET);
    ASSERT_GE(s.fd, 0);
    // 0x7ffffff0 still fits a signed 32-bit integer, unlike the index refused in the previous
    // test, so the pin itself succeeds.
    ASSERT_FALSE(bindSocketToInterface(s.fd, 0x7ffffff0u));
    EXPECT_EQ(bound(s.fd), 0x7ffffff0u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    // Loopback would normally accept this datagram, so the failed send is due to the pin.
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_LT(::sendto(s.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
}

class SocketBindingNamespace : public ::testing::Test {
protected:
    // A skip leaves ns null and both indexes 0, and the test body does not run.
    void SetUp() override {
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        ns = std::make_unique<NetworkNamespace>();
        ns->enter();
        // Routing prefers orvmain; only a pin sends traffic out of orvside.
        ns->addUplink("orvmain", "10.11.0.1/24", "2001:db8:11::1/64", 100);
        ns->addUplink("orvside", "10.12.0.1/24", "2001:db8:12::1/64", 200);
        // Interface numbers are per namespace, so they are looked up after entering it and
        // creating the links.
        mainIndex = if_nametoindex("orvmain");
        sideIndex = if_nametoindex("orvside");
        // An index of 0 would unpin instead of pin, and the tests would then prove nothing.
        ASSERT_NE(mainIndex, 0u);
        ASSERT_NE(sideIndex, 0u);
    }
    void TearDown() override { ns.reset(); }

    std::unique_ptr<NetworkNamespace> ns;
    std::uint32_t mainIndex = 0;
    std::uint32_t sideIndex = 0;
};

// Sends one datagram to a documentation address outside both uplinks' subnets, so an unpinned
// socket has to follow the default route. The result lets callers stop before they wait for a
// packet that never left.
bool send(int fd, int family, const std::string& payload) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(9);
        inet_pton(AF_INET, "198.51.100.7", &v4->sin_addr);
        // The length must match the family's own address type, not the larger storage that holds
        // it.
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(9);
        inet_pton(AF_INET6, "2001:db8:ffff::7", &v6->sin6_addr);
        length = sizeof *v6;
    }
    const auto sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
    EXPECT_EQ(sent, static_cast<ssize_t>(payload.size())) << std::strerror(errno);
    return sent == static_cast<ssize_t>(payload.size());
}

TEST_F(SocketBindingNamespace, PinnedDatagramsLeaveThroughTheChosenInterface) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        // Both captures are opened before anything is sent, so no datagram can slip out unseen.
        OutgoingCapture onMain(mainIndex), onSide(sideIndex);

        Socket plain(family);
        ASSERT_GE(plain.fd, 0);
        ASSERT_TRUE(send(plain.fd, family, "unpinned"));
        EXPECT_TRUE(onMain.sawUDP("unpinned", 2s)) << "the routing tables pick orvmain";

        Socket pinned(family);
        ASSERT_GE(pinned.fd, 0);
        ASSERT_FALSE(bindSocketToInterface(pinned.fd, sideIndex));
        EXPECT_EQ(bound(pinned.fd), sideIndex);
        // Reads the pin back by name as well, straight from the kernel, although it was set by
        // index. The buffer has room for the longest name with its terminator.
        char name[IFNAMSIZ] = {};
        socklen_t nameLength = sizeof name;
        ASSERT_EQ(::getsockopt(pinned.fd, SOL_SOCKET, SO_BINDTODEVICE, name, &nameLength), 0);
        EXPECT_STREQ(name, "orvside");

        ASSERT_TRUE(send(pinned.fd, family, "pinned"));
        EXPECT_TRUE(onSide.sawUDP("pinned", 2s));
        // Asked after orvside has already shown the datagram, so a short wait is enough to notice
        // a stray copy on orvmain.
        EXPECT_FALSE(onMain.sawUDP("pinned", 300ms));
    }
}

TEST_F(SocketBindingNamespace, PinByNameLeavesThroughThatInterface) {
    OutgoingCapture onSide(sideIndex);
    Socket pinned(AF_INET);
    ASSERT_FALSE(bindSocketToDevice(pinned.fd, "orvside"));
    EXPECT_EQ(bound(pinned.fd), sideIndex);
    ASSERT_TRUE(send(pinned.fd, AF_INET, "by-name"));
    EXPECT_TRUE(onSide.sawUDP("by-name", 2s));
}

}  // namespace
