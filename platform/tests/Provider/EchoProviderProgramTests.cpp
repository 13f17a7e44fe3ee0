/*
 * Runs the echo provider as a child process and checks it from the service's side, with JSON
 * frames on a Unix socket and packets on a second socket pair. Each test gets a fresh child from
 * SetUp, then usually calls start(), whose settings exchange must finish before messages or
 * packets are sent. Frames come in through next(); message() waits for one reply and keeps what
 * arrives before it in pending_. TearDown kills and reaps the child unless the test has already
 * reaped it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/netext/ControlFrames.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"
#include "support/Packets.hpp"

using nlohmann::json;
using namespace orvinta::platform;
namespace packets = orvinta::testing::packets;

namespace {

// Base64 with padding, taking three bytes at a time as one 24-bit group and writing it as four
// 6-bit digits. "pong" gives "cG9u" for "pon" and "Zw==" for the lone "g".
std::string echoProgramBase64(const std::string& text) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::size_t left = text.size() - i;
        // The casts keep bytes above 0x7f from being sign-extended over the other bytes of the
        // group.
        const unsigned group = (static_cast<unsigned char>(text[i]) << 16) |
                               (left > 1 ? static_cast<unsigned char>(text[i + 1]) << 8 : 0) |
                               (left > 2 ? static_cast<unsigned char>(text[i + 2]) : 0);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

// The echo provider program run as the service runs it: control socket on
// descriptor 3, a clean environment; a SOCK_SEQPACKET pair stands in for
// the TUN device.
class EchoProviderProgram : public ::testing::Test {
protected:
    void SetUp() override {
        int control[2];
        // Close-on-exec keeps stray copies out of the child. If the child held the service end
        // too, closing it here would not look like an end of the channel.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
        int tun[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, tun), 0);
        service_ = control[0];
        tun_ = tun[0];
        tunForProvider_ = tun[1];
        // Never descriptor 3 itself: dup2 onto itself would keep close-on-exec.
        const int childEnd = ::fcntl(control[1], F_DUPFD_CLOEXEC, 10);
        ::close(control[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 makes descriptor 3 without close-on-exec, so that copy survives into the program
        // while childEnd itself is closed there.
        posix_spawn_file_actions_adddup2(&actions, childEnd, 3);
        char program[] = ORVINTA_TEST_ECHO_PROVIDER;
        char* argv[] = {program, nullptr};
        char* envp[] = {nullptr};
        ASSERT_EQ(::posix_spawn(&child_, program, &actions, nullptr, argv, envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(childEnd);
    }

    void TearDown() override {
        if (service_ >= 0) ::close(service_);
        // A test that has reaped the child sets child_ to -1. Passing that on to kill would signal
        // every process the user may signal, so the check must stay.
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        ::close(tun_);
        ::close(tunForProvider_);
    }

    void send(const json& message, std::vector<int> descriptors = {}) {
        frames::writeFrame(service_, message.dump(), descriptors);
    }

    // Hands out a buffered frame first and reads the socket only when none is complete, since one
    // read may bring several frames or part of one. Five seconds of silence records a failure and
    // gives an empty object; a closed channel gives {"closed": true}.
    json next() {
        for (;;) {
            if (auto frame = reader_.next()) return json::parse(frame->body);
            pollfd pfd{service_, POLLIN, 0};
            if (::poll(&pfd, 1, 5000) <= 0) {
                ADD_FAILURE() << "no frame from the echo provider";
                return json::object();
            }
            if (frames::receiveInto(service_, reader_) == frames::ReceiveStatus::closed) return json{{"closed", true}};
        }
    }

    // Sends text as an app message and returns the reply's data still in Base64, or "" when the
    // reply has none. Frames that come before the reply go to pending_ in arrival order.
    std::string message(std::int64_t id, const std::string& text) {
        send({{"op", "message"}, {"id", id}, {"data", echoProgramBase64(text)}});
        for (;;) {
            const auto answer = next();
            if (answer.value("op", "") == "messageReply" || answer.contains("closed")) {
                // A closed channel carries no id, so the default -1 fails the comparison and the
                // loss shows up here.
                EXPECT_EQ(answer.value("id", -1), id);
                const auto data = answer.value("data", "");
                return data;
            }
            pending_.push_back(answer);
        }
    }

    // Starts with these settings; answers the settings request.
    void start(const NEPacketTunnelNetworkSettings& settings) {
        // The settings travel as encoded text inside a start option, and the provider is expected
        // to ask for exactly those. The frame carries a copy of the TUN descriptor; the fixture
        // still closes its own.
        send({{"op", "start"},
              {"options", {{"settings", {{"text", encodeNetworkSettings(settings)}}}}},
              {"interface", "orvtun0"},
              {"mark", 0}},
             {tunForProvider_});
        const auto request = next();
        ASSERT_EQ(request.value("op", ""), "settings") << request;
        EXPECT_EQ(decodeNetworkSettings(request["settings"].dump()), settings);
        send({{"op", "settingsApplied"}, {"id", request["id"]}});
        EXPECT_EQ(next(), json({{"op", "started"}}));
    }

    static NEPacketTunnelNetworkSettings echoSettings() {
        NEPacketTunnelNetworkSettings settings("192.0.2.9");
        settings.ipv4Settings = NEIPv4Settings({"10.99.0.2"}, {"255.255.255.0"});
        settings.ipv6Settings = NEIPv6Settings({"fd99::2"}, {64});
        settings.mtu = 1400;
        return settings;
    }

    int service_ = -1;
    int tun_ = -1;
    int tunForProvider_ = -1;
    pid_t child_ = -1;
    frames::FrameReader reader_;
    std::vector<json> pending_;
};

TEST_F(EchoProviderProgram, AppliesItsSettingsAndEchoesBothFamilies) {
    start(echoSettings());
    const auto v4 = packets::ipv4Packet("10.99.0.2", "10.99.0.1", 1, packets::echoRequestBody(false, 3, 1, "v4"));
    const auto v6 = packets::ipv6Packet("fd99::2", "fd99::1", 58, packets::echoRequestBody(true, 3, 2, "v6"));
    // The UDP packet goes first, so if it were echoed it would be the first thing read back and
    // fail the echo check below.
    const auto udp = packets::ipv4Packet("10.99.0.2", "10.99.0.1", 17, packets::udpBody(1, 2, "not echoed"));
    for (const auto* packet : {&udp, &v4, &v6}) ASSERT_EQ(::send(tun_, packet->data(), packet->size(), 0), static_cast<ssize_t>(packet->size()));
    std::vector<packets::EchoMessage> replies;
    while (replies.size() < 2) {
        pollfd pfd{tun_, POLLIN, 0};
        ASSERT_GT(::poll(&pfd, 1, 5000), 0) << "replies so far: " << replies.size();
        packets::Bytes packet(65536);
        const ssize_t n = ::recv(tun_, packet.data(), packet.size(), 0);
        ASSERT_GT(n, 0);
        packet.resize(static_cast<std::size_t>(n));
        const auto echo = packets::echoIn(packet);
        ASSERT_TRUE(echo.has_value()) << "only echo replies come back";
        EXPECT_TRUE(echo->reply);
        // Addresses swapped.
        if (echo->v6) {
            // The expected reply is the request with the addresses exchanged and the ICMPv6 type
            // changed from 128 to 129, the echo reply.
            EXPECT_EQ(packet, packets::ipv6Packet("fd99::1", "fd99::2", 58, [] {
                          auto body = packets::echoRequestBody(true, 3, 2, "v6");
                          body[0] = 129;
                          return body;
                      }()));
        } else {
            EXPECT_EQ(packet, packets::ipv4Packet("10.99.0.1", "10.99.0.2", 1, [] {
                          auto body = packets::echoRequestBody(false, 3, 1, "v4");
                          body[0] = 0;
                          return body;
                      }()));
        }
        replies.push_back(*echo);
    }
    EXPECT_EQ(replies[0].data, "v4");
    EXPECT_EQ(replies[1].data, "v6");
}

TEST_F(EchoProviderProgram, AnswersMessagesReassertsAndStops) {
    start(echoSettings());
    EXPECT_EQ(message(1, "ping"), echoProgramBase64("pong"));
    EXPECT_EQ(message(2, "reassert"), echoProgramBase64("reasserting"));
    EXPECT_EQ(message(3, "reassert:off"), echoProgramBase64("settled"));
    // Both notices were met on the way to replies 2 and 3, so the provider must have sent the
    // second before answering "reassert:off".
    EXPECT_EQ(pending_, (std::vector<json>{{{"op", "reasserting"}, {"value", true}}, {{"op", "reasserting"}, {"value", false}}}));
    EXPECT_EQ(message(4, "what"), "");

    send({{"op", "stop"}, {"reason", 1}});
    EXPECT_EQ(next(), json({{"op", "stopped"}}));
    int status = 0;
    ASSERT_EQ(::waitpid(child_, &status, 0), child_);
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(EchoProviderProgram, SendsADatagramFromAProviderSessionWhenAsked) {
    start(echoSettings());
    const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = std::to_string(ntohs(address.sin_port));
    EXPECT_EQ(message(1, "udp 127.0.0.1 " + port + " out of band"), echoProgramBase64("sent"));
    pollfd pfd{listener, POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 5000), 0);
    char buffer[64];
    const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
    // recv gives -1 on failure, which as a size would be huge; it is taken as 0.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "out of band");
    ::close(listener);
    // Eight Base64 digits hold exactly the six bytes of "error ", so the rest of the message is
    // left free.
    EXPECT_EQ(message(2, "udp 127.0.0.1 notaport x").substr(0, 8), echoProgramBase64("error ").substr(0, 8));
}

TEST_F(EchoProviderProgram, CrashesWhenTold) {
    start(echoSettings());
    send({{"op", "message"}, {"id", 1}, {"data", echoProgramBase64("crash")}});
    int status = 0;
    ASSERT_EQ(::waitpid(child_, &status, 0), child_);
    child_ = -1;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // The end of the channel is visible because SetUp closed the parent's copy of the child's end.
    EXPECT_EQ(next(), json({{"closed", true}}));
}

TEST_F(EchoProviderProgram, RefusesSettingsThatDoNotDecode) {
    // The option is tagged properly but its text does not decode. The failure comes back in
    // "started", with no settings request before it.
    send({{"op", "start"}, {"options", {{"settings", {{"text", "{not settings"}}}}}}, {tunForProvider_});
    const auto answer = next();
    EXPECT_EQ(answer.value("op", ""), "started");
    EXPECT_EQ(answer["error"]["domain"], "NEVPNErrorDomain");
}

}  // namespace
