// Our engine as initiator against an independent responder in Python, over
// UDP on loopback.

#include <gtest/gtest.h>

#include <sstream>

#include "support/Harness.hpp"
#include "support/UdpRunner.hpp"

namespace {

using namespace wgtest;

// serverKey belongs to the Python process and clientKey to our engine in both directions of the
// handshake. GoogleTest builds a new fixture for each test, so keys are not shared between tests.
struct WireGuardPythonInterop : ::testing::Test {
    wg::Key serverKey = wg::crypto::generatePrivateKey();
    wg::Key clientKey = wg::crypto::generatePrivateKey();

    void SetUp() override {
        // A missing interpreter and a missing module both give a nonzero status. A skip in SetUp
        // keeps the test body from running.
        if (std::system(ORVINTA_TEST_PYTHON " -c 'import cryptography' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3-cryptography is not installed";
    }

    // Starts the peer, points the engine at its port, sends two packets and reads the peer's
    // output up to DONE into seen for the caller to inspect. A failed ASSERT returns from here
    // alone, so the caller may find seen empty.
    void exchange(wg::Flavor flavor, const std::string& hushveilLines, const std::string& hushveilArgument, bool cookie,
                  std::vector<std::string>& seen) {
        std::vector<std::string> argv = {ORVINTA_TEST_PYTHON, WG_PYTHON_PEER, "--private-key", hex(serverKey), "--peer-public",
                                         hex(wg::crypto::publicKey(clientKey))};
        if (!hushveilArgument.empty()) argv.insert(argv.end(), {"--hushveil", hushveilArgument});
        if (cookie) argv.push_back("--cookie");
        Child peer(argv);
        const auto portLine = peer.waitFor("PORT ", 30s);
        ASSERT_TRUE(portLine) << "the Python peer did not start";
        // Drops the five characters of the prefix: "PORT 41000" becomes "41000".
        const std::string port = portLine->substr(5);

        wg::EngineOptions options;
        options.flavor = flavor;
        UdpRunner runner(options);
        // The Hushveil lines are interface keys and so must stand before public_key, which starts
        // the peer's section.
        const auto result = runner.engine().set("private_key=" + hex(clientKey) + "\nlisten_port=0\nreplace_peers=true\n" +
                                                hushveilLines + "public_key=" + hex(wg::crypto::publicKey(serverKey)) +
                                                "\nendpoint=127.0.0.1:" + port + "\nallowed_ip=0.0.0.0/0\n");
        ASSERT_TRUE(result.ok) << result.error;

        // 333 is not a multiple of 16, so the zero padding WireGuard adds to transport data has to
        // be cut off again for the packet and its echo to compare equal.
        const Buffer packet = ipv4("10.0.0.2", "10.0.0.1", 333, 0x5a);
        // There is no session yet: this packet starts the handshake and must be held until the
        // keys exist.
        runner.engine().send(packet);
        // With a cookie the first initiation gets no response, and WireGuard waits about five
        // seconds before it tries again, so the plain limit would be too short.
        const auto echo = runner.waitDelivered(1, cookie ? 12s : 5s);
        ASSERT_TRUE(echo) << "no echo from the Python peer";
        EXPECT_EQ(*echo, ipv4("10.0.0.1", "10.0.0.2", 333, 0x5a));

        // A second packet both ways on the same keys.
        runner.engine().send(ipv4("10.0.0.2", "10.0.0.1", 40));
        ASSERT_TRUE(runner.waitDelivered(2, 5s));
        // The end of its input tells the peer to finish; DONE must then arrive, and the lines
        // before it are collected on the way.
        peer.closeInput();
        ASSERT_TRUE(peer.waitFor("DONE", 30s, &seen));
        const std::string expected = "DATA 0 " + hex(packet);
        EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end());
        // The second packet is looked up by its number alone; its bytes are not compared.
        EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](const std::string& l) { return l.rfind("DATA 1 ", 0) == 0; }),
                  seen.end());
    }
};

// The Python peer initiates; our engine is the responder.
void respond(WireGuardPythonInterop& t, wg::Flavor flavor, const std::string& hushveilLines, const std::string& hushveilArgument) {
    wg::EngineOptions options;
    options.flavor = flavor;
    // The engine has to be listening and configured before the peer is started below, because the
    // peer sends its initiation on its own. No endpoint is set for it, so the engine replies to
    // the address the initiation came from.
    UdpRunner runner(options);
    // Here the "server key" is the Python initiator's and the client key ours.
    const auto result = runner.engine().set("private_key=" + hex(t.clientKey) + "\nlisten_port=" + std::to_string(runner.port()) +
                                            "\n" + hushveilLines + "public_key=" + hex(wg::crypto::publicKey(t.serverKey)) +
                                            "\nallowed_ip=10.0.0.2/32\n");
    ASSERT_TRUE(result.ok) << result.error;
    std::vector<std::string> argv = {ORVINTA_TEST_PYTHON, WG_PYTHON_PEER, "--private-key", hex(t.serverKey), "--peer-public",
                                     hex(wg::crypto::publicKey(t.clientKey)), "--initiate", "127.0.0.1:" + std::to_string(runner.port())};
    if (!hushveilArgument.empty()) argv.insert(argv.end(), {"--hushveil", hushveilArgument});
    Child peer(argv);
    std::vector<std::string> seen;
    // On failure the last line the peer printed goes into the message, if there was one.
    ASSERT_TRUE(peer.waitFor("RESPONSE_OK", 30s, &seen)) << (seen.empty() ? "" : seen.back());
    const auto packet = runner.waitDelivered(1, 5s);
    ASSERT_TRUE(packet);
    // The size and fill byte have to match the packet that the Python script sends.
    EXPECT_EQ(*packet, ipv4("10.0.0.2", "10.0.0.1", 200, 0x77));
    const Buffer reply = ipv4("10.0.0.1", "10.0.0.2", 120, 0x33);
    runner.engine().send(reply);
    ASSERT_TRUE(peer.waitFor("DATA 0 " + hex(reply), 15s, &seen));
    peer.closeInput();
}

TEST_F(WireGuardPythonInterop, OurResponderAgainstTheIndependentInitiator) {
    respond(*this, wg::Flavor::WireGuard, {}, {});
    // The second string repeats the values of the first in the same order, jc, jmin, jmax, s1 to
    // s4, h1 to h4. Both sides must agree, so a change to one needs the same change in the other.
    respond(*this, wg::Flavor::Hushveil, "jc=2\njmin=5\njmax=9\ns1=40\ns2=3\ns3=0\ns4=5\nh1=77\nh2=88\nh3=99\nh4=111\n",
            "2,5,9,40,3,0,5,77,88,99,111");
}

TEST_F(WireGuardPythonInterop, WireGuardHandshakeAndTransportBothWays) {
    std::vector<std::string> seen;
    exchange(wg::Flavor::WireGuard, {}, {}, false, seen);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "RESPONSE_SENT"), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "BAD_MAC1"), seen.end());
    // Plain WireGuard sends no junk ahead of the handshake, so the peer must have counted none.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "JUNK 0"), seen.end());
}

TEST_F(WireGuardPythonInterop, HushveilHandshakeAndTransportBothWays) {
    std::vector<std::string> seen;
    // The four paddings and four headers all differ, so a mix-up between message types would break
    // the exchange.
    exchange(wg::Flavor::Hushveil, "jc=5\njmin=30\njmax=90\ns1=17\ns2=33\ns3=11\ns4=23\nh1=123456\nh2=234567\nh3=345678\nh4=456789\n",
             "5,30,90,17,33,11,23,123456,234567,345678,456789", false, seen);
    // The peer saw five junk datagrams of 30 to 90 bytes before the initiation.
    const auto junk = std::find_if(seen.begin(), seen.end(), [](const std::string& l) { return l.rfind("JUNK ", 0) == 0; });
    ASSERT_NE(junk, seen.end());
    // The prefix is cut off, leaving the count followed by the sizes: "JUNK 2 31 88" would read as
    // count 2, sizes 31 and 88.
    std::istringstream words(junk->substr(5));
    int count = 0;
    words >> count;
    EXPECT_EQ(count, 5);
    for (int size; words >> size;) {
        EXPECT_GE(size, 30);
        EXPECT_LE(size, 90);
    }
}

TEST_F(WireGuardPythonInterop, CookieReplyFromTheIndependentPeerIsUsed) {
    std::vector<std::string> seen;
    exchange(wg::Flavor::WireGuard, {}, {}, true, seen);
    const auto cookie = std::find(seen.begin(), seen.end(), "COOKIE_SENT");
    const auto mac2 = std::find(seen.begin(), seen.end(), "MAC2_OK");
    ASSERT_NE(cookie, seen.end());
    ASSERT_NE(mac2, seen.end());
    // Both iterators point into the same vector, so the smaller one is the line printed earlier:
    // the valid mac2 has to follow the cookie.
    EXPECT_LT(cookie, mac2);
}

}  // namespace
