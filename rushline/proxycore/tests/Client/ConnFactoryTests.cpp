/*
 * Checks the sockets made by the default connection factory, and the parsing and printing of
 * network addresses. The sockets are inspected through system calls, so the tests need no network
 * peer, only loopback address parsing and both IP families.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "rushline/proxycore/ConnFactory.hpp"

using namespace orvinta::rushline::proxycore;

TEST(ProxyConnFactory, OpensAnUnconnectedSocketOnAnEphemeralPortOfTheServersFamily) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        const auto server = NetworkAddress::FromIPPort(ip, 443);
        ASSERT_TRUE(server);
        udpConnFactory factory;
        DatagramSocket socket = factory.New(*server);
        ASSERT_TRUE(socket.valid());
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ASSERT_EQ(getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
        EXPECT_EQ(local.ss_family, server->family());
        const auto port = local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                                     : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port;
        // Nonzero means the socket is already bound. Comparing with zero needs no byte order
        // conversion.
        EXPECT_NE(port, 0);
        sockaddr_storage peer{};
        // getsockname overwrote the length with the size it stored, so it is reset.
        length = sizeof peer;
        // getpeername fails on a socket that has no peer, which is the wanted result.
        EXPECT_NE(getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &length), 0) << "connected";
        EXPECT_TRUE(fcntl(socket.fd(), F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(fcntl(socket.fd(), F_GETFL) & O_NONBLOCK);
    }
}

TEST(ProxyConnFactory, AddressText) {
    EXPECT_EQ(NetworkAddress::FromIPPort("192.0.2.7", 8443)->String(), "192.0.2.7:8443");
    EXPECT_EQ(NetworkAddress::FromIPPort("2001:db8::1", 443)->String(), "[2001:db8::1]:443");
    // Only literal addresses parse: host names are not resolved, and brackets belong to the
    // printed IPv6 form alone.
    EXPECT_FALSE(NetworkAddress::FromIPPort("example.com", 443));
    EXPECT_FALSE(NetworkAddress::FromIPPort("[::1]", 443));
}
