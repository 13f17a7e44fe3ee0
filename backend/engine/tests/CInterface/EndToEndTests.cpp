// ov_start's engines against the independent Python responder over UDP on
// loopback: packets pushed through the C interface reach the peer and its
// answers come back through ov_read_packet, for WireGuard and Hushveil.

#include <OrvintaCoding/Base64.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "backend/ov_engine.h"
#include "support/EngineFixtures.hpp"
#include "PipedChild.hpp"

namespace orvinta::backend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string hexOfBase64(const std::string& text) {
    std::string out;
    char digits[3];
    const auto bytes = base64::decode(text);
    for (const auto b : *bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char digits[3];
    for (const auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string reply(char* text) {
    std::string copy = text != nullptr ? text : "";
    ov_free_string(text);
    return copy;
}

// The sockets the host was asked to protect, with their local ports.
struct Protected {
    std::mutex mutex;
    std::vector<int> ports;
};

std::int32_t protectAndRecord(std::int32_t fd, void* context) {
    auto* seen = static_cast<Protected*>(context);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    std::lock_guard lock(seen->mutex);
    seen->ports.push_back(port);
    return 1;
}

class EngineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system(ORVINTA_TEST_PYTHON " -c 'import cryptography' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3-cryptography is not installed";
    }

    // Starts the Python responder with the server key of the fixtures.
    std::unique_ptr<orvinta::testing::PipedChild> startPeer(const std::string& hushveil = {}) {
        std::vector<std::string> argv = {ORVINTA_TEST_PYTHON, ENGINE_PYTHON_PEER, "--private-key",
                                         hexOfBase64(testing::serverKeys().privateKey), "--peer-public",
                                         hexOfBase64(testing::clientKeys().publicKey), "--seconds", "60"};
        if (!hushveil.empty()) argv.insert(argv.end(), {"--hushveil", hushveil});
        auto peer = std::make_unique<orvinta::testing::PipedChild>(argv);
        const auto line = peer->waitFor("PORT ", 30s);
        EXPECT_TRUE(line) << "the Python peer did not start";
        if (line) port_ = std::stoi(line->substr(5));
        return peer;
    }

    json toPeer(json document) const {
        document["connection"]["endpoint_host"] = "127.0.0.1";
        document["connection"]["endpoint_port"] = port_;
        return document;
    }

    std::uint64_t start(const json& document, Protected* seen = nullptr) {
        const std::string text = document.dump();
        const std::string answer =
            reply(ov_start(text.data(), text.size(), seen != nullptr ? protectAndRecord : nullptr, seen));
        std::smatch match;
        EXPECT_TRUE(std::regex_match(answer, match, std::regex(R"re(^\{"handle":"([0-9]+)","ok":true\}$)re"))) << answer;
        return match.empty() ? 0 : std::stoull(match[1]);
    }

    // Pushes a packet to 10.7.0.1 and waits for its echo.
    void roundTrip(std::uint64_t handle, orvinta::testing::PipedChild& peer, std::uint8_t fill) {
        auto packet = testing::ipv4Packet({10, 7, 0, 2}, {10, 7, 0, 1}, 120);
        std::fill(packet.begin() + 28, packet.end(), fill);
        ASSERT_EQ(ov_push_packet(handle, packet.data(), packet.size()), 0);
        std::vector<std::uint8_t> buffer(2000);
        int length = 0;
        for (int i = 0; i < 50 && length == 0; ++i) length = ov_read_packet(handle, buffer.data(), buffer.size(), 200);
        ASSERT_EQ(length, static_cast<int>(packet.size())) << "no echo from the Python peer";
        buffer.resize(static_cast<std::size_t>(length));
        auto expected = packet;
        std::swap_ranges(expected.begin() + 12, expected.begin() + 16, expected.begin() + 16);
        EXPECT_EQ(buffer, expected);
        const auto line = peer.waitFor("DATA", 15s);
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->ends_with(hexOf(packet))) << *line;
    }

    int port_ = 0;
};

TEST_F(EngineEndToEnd, WireGuardPacketsBothWaysAndARebindReopensTheSocket) {
    auto peer = startPeer();
    Protected seen;
    const std::uint64_t handle = start(toPeer(testing::startDocument()), &seen);
    ASSERT_NE(handle, 0u);
    std::size_t opened = 0;
    {
        std::lock_guard lock(seen.mutex);
        opened = seen.ports.size();
    }
    ASSERT_GE(opened, 1u);
    roundTrip(handle, *peer, 0x11);
    EXPECT_TRUE(std::find(peer->lines.begin(), peer->lines.end(), "RESPONSE_SENT") != peer->lines.end());

    const std::string stats = reply(ov_stats(handle));
    EXPECT_TRUE(std::regex_search(stats, std::regex(R"re("last_handshake_at":"20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\.[0-9]+)?Z","rx_bytes":"[1-9][0-9]*","tx_bytes":"[1-9][0-9]*")re")))
        << stats;

    // The rebind protects freshly opened sockets and traffic goes on.
    EXPECT_EQ(reply(ov_rebind(handle)), R"({"ok":true})");
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.ports.size(), 2 * opened);
    }
    roundTrip(handle, *peer, 0x22);
    EXPECT_EQ(reply(ov_stop(handle)), R"({"ok":true})");
}

// After traffic, a started engine with a host reader waiting on it costs the
// process next to no CPU time: its threads sleep rather than poll.
TEST_F(EngineEndToEnd, AnIdleTunnelUsesNoProcessor) {
    auto peer = startPeer();
    json document = testing::startDocument();
    document["session_id"] = "6f1c2a9e-3b4d-4e5f-8a7b-00000000e2e4";
    const std::uint64_t handle = start(toPeer(document));
    ASSERT_NE(handle, 0u);
    for (std::uint8_t fill = 1; fill <= 10; ++fill) roundTrip(handle, *peer, fill);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(2000);
        while (!stop && ov_read_packet(handle, buffer.data(), buffer.size(), 100) >= 0) {
        }
    });
    // The reader starts waiting; the C interface tells of no sleeping
    // reader, and the second's processor time is only measured in real time.
    std::this_thread::sleep_for(200ms);
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    const double spent = processCpuSeconds() - before;
    stop = true;
    reply(ov_stop(handle));
    reader.join();
    EXPECT_LT(spent, 0.1);
}

TEST_F(EngineEndToEnd, HushveilPacketsBothWays) {
    auto peer = startPeer("4,40,70,20,30,0,0,5,6,7,8");
    json document = testing::hushStartDocument(testing::hushTestParameters);
    document["session_id"] = "6f1c2a9e-3b4d-4e5f-8a7b-00000000e2e2";  // a session of its own in this process
    const std::uint64_t handle = start(toPeer(document));
    ASSERT_NE(handle, 0u);
    roundTrip(handle, *peer, 0x33);
    // Four junk datagrams of 40 to 70 bytes came before the initiation.
    const auto junk = std::find_if(peer->lines.begin(), peer->lines.end(), [](const std::string& l) { return l.starts_with("JUNK "); });
    ASSERT_NE(junk, peer->lines.end());
    EXPECT_TRUE(junk->starts_with("JUNK 4 ")) << *junk;
    reply(ov_stop(handle));
}

TEST_F(EngineEndToEnd, NothingMovesAfterTheLeaseDeadline) {
    auto peer = startPeer();
    // A 4 s lease leaves the engine 3 s from when it read the document, which
    // is before ov_start returned.
    const std::uint64_t handle = start(toPeer(testing::startDocument("6f1c2a9e-3b4d-4e5f-8a7b-00000000e2e3", "1", 4)));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NE(handle, 0u);
    roundTrip(handle, *peer, 0x44);
    // The C interface's lease runs on the machine's continuous clock, which no
    // test can move.
    std::this_thread::sleep_until(started + 3100ms);
    const auto packet = testing::ipv4Packet({10, 7, 0, 2}, {10, 7, 0, 1}, 120);
    EXPECT_EQ(ov_push_packet(handle, packet.data(), packet.size()), -2);
    std::vector<std::uint8_t> buffer(2000);
    EXPECT_EQ(ov_read_packet(handle, buffer.data(), buffer.size(), 0), -2);
    // The expiry check finishes the engine within about a second.
    std::string stats;
    for (int i = 0; i < 30 && !stats.starts_with(R"({"ok":true,"state":"expired")"); ++i) {
        std::this_thread::sleep_for(100ms);
        stats = reply(ov_stats(handle));
    }
    EXPECT_TRUE(stats.starts_with(R"({"ok":true,"state":"expired")")) << stats;
    EXPECT_TRUE(stats.ends_with(R"("lease_remaining_ms":0})")) << stats;
    EXPECT_EQ(reply(ov_rebind(handle)), R"({"error":{"code":"lease_expired","message":"Engine is not active"},"ok":false})");
    // The peer saw the one packet from before the deadline and no other.
    peer->closeInput();
    ASSERT_TRUE(peer->waitFor("DONE", 30s));
    EXPECT_EQ(std::count_if(peer->lines.begin(), peer->lines.end(), [](const std::string& l) { return l.starts_with("DATA "); }), 1);
}

}  // namespace
}  // namespace orvinta::backend
