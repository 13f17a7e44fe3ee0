// The provider as the system drives it over the control channel: the size
// rule of provider messages, cancellations without a country pipe, a stop
// without a start, and the hooks of the OpenVPN base.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneAppExtension/NETunnelInterface.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/PacketTunnelProvider.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "platform/netext/ControlFrames.hpp"
#include "platform/netext/NEVPNError.hpp"

namespace orvinta::tunnel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The service's end of the control socket, with the provider served on a
// thread of its own.
class ProviderChannel : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        service_ = pair[0];
        provider_ = std::make_shared<PacketTunnelProvider>();
        served_ = std::async(std::launch::async, [provider = provider_, end = pair[1]] {
            return platform::NEProvider::serve(provider, end);
        });
    }

    void TearDown() override {
        if (service_ >= 0) ::close(service_);
        if (served_.valid()) served_.wait();
    }

    void send(const json& message, std::vector<int> descriptors = {}) {
        platform::frames::writeFrame(service_, message.dump(), descriptors);
    }

    // The next frame from the provider (nothing within 10 s fails the test).
    json next() {
        for (;;) {
            if (auto frame = reader_.next()) return json::parse(frame->body);
            pollfd pfd{service_, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0) {
                ADD_FAILURE() << "no frame from the provider";
                return json::object();
            }
            if (platform::frames::receiveInto(service_, reader_) == platform::frames::ReceiveStatus::closed) {
                if (auto frame = reader_.next()) return json::parse(frame->body);
                return json{{"closed", true}};
            }
        }
    }

    // A start the runtime refuses (no saved configuration of this build):
    // the provider has its host and flow afterwards.
    void failedStart() {
        int tun[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, tun), 0);
        tunPeer_ = tun[0];
        send({{"op", "start"}, {"interface", "orvtun9"}}, {tun[1]});
        ::close(tun[1]);
        const auto started = next();
        ASSERT_EQ(started.value("op", ""), "started") << started;
        ASSERT_TRUE(started.contains("error")) << started;
        EXPECT_EQ(started["error"]["domain"], TunnelProviderError::domain) << started;
    }

    void message(std::int64_t id, const std::vector<std::uint8_t>& data) {
        send({{"op", "message"}, {"id", id}, {"data", base64::encode(data)}});
    }

    int service_ = -1;
    int tunPeer_ = -1;
    platform::frames::FrameReader reader_;
    std::shared_ptr<PacketTunnelProvider> provider_;
    std::future<int> served_;
};

// Longer than 65,536 bytes: no answer, at once and without the runtime.
TEST_F(ProviderChannel, OverlongMessagesGetNoReply) {
    failedStart();
    message(1, std::vector<std::uint8_t>(65537, '{'));
    EXPECT_EQ(next(), json({{"op", "messageReply"}, {"id", 1}}));
    // The runtime has no session: the credentials path fails and gets no
    // answer either, for the longest message it takes and the empty one.
    message(2, std::vector<std::uint8_t>(65536, ' '));
    EXPECT_EQ(next(), json({{"op", "messageReply"}, {"id", 2}}));
    message(3, {});
    EXPECT_EQ(next(), json({{"op", "messageReply"}, {"id", 3}}));
}

TEST(ProviderMessages, WorkRunsWithoutACompletionAndLongOnesAnswerAtOnce) {
    auto provider = std::make_shared<PacketTunnelProvider>();
    bool answered = false;
    std::optional<std::vector<std::uint8_t>> reply{std::vector<std::uint8_t>{1}};
    provider->handleAppMessage(std::vector<std::uint8_t>(65537, 'x'), [&](auto bytes) {
        answered = true;
        reply = std::move(bytes);
    });
    // Answered before the call returned: no task was involved.
    EXPECT_TRUE(answered);
    EXPECT_FALSE(reply);
    provider->handleAppMessage(std::vector<std::uint8_t>{'s', 't', 'a', 't', 's'}, nullptr);
    provider->handleAppMessage(std::vector<std::uint8_t>{'{', '}'}, nullptr);
    // The two tasks hold the provider and its runtime until they are done;
    // both go once the work has run (and before the process ends).
    const std::weak_ptr<PacketTunnelProvider> weakProvider = provider;
    const std::weak_ptr<TunnelRuntime> weakRuntime = provider->runtime();
    provider.reset();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((!weakProvider.expired() || !weakRuntime.expired()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weakProvider.expired());
    EXPECT_TRUE(weakRuntime.expired());
}

// Threads of this process with the given name.
int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// The OpenVPN session's queues get their threads when an OpenVPN start uses
// them: a provider that has not run one (a WireGuard tunnel) has neither.
TEST(ProviderThreads, NoOpenVPNQueueRunsBeforeAnOpenVPNStart) {
    const std::string names[] = {"openvpn-queue", "envpn.lifecycle"};
    int before[2];
    for (int i = 0; i < 2; ++i) before[i] = threadsNamed(names[i]);
    auto provider = std::make_shared<PacketTunnelProvider>();
    std::promise<void> stopped;
    provider->stopTunnel(platform::NEProviderStopReason::userInitiated, [&stopped] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(threadsNamed(names[i]), before[i]) << names[i];
}

TEST(ProviderStop, WithoutAStartStopsTheIdleRuntimeThenCompletes) {
    auto provider = std::make_shared<PacketTunnelProvider>();
    const auto generation = provider->runtime()->generation;
    std::promise<void> stopped;
    provider->stopTunnel(platform::NEProviderStopReason::userInitiated, [&stopped] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(provider->runtime()->generation, generation + 1);
    EXPECT_TRUE(provider->runtime()->stopped);
}

// A start that fails in the runtime: the completion gets the sanitized error
// once, and the failed start has stopped the runtime.
TEST(ProviderStart, AFailedStartCompletesOnceWithATunnelError) {
    auto provider = std::make_shared<PacketTunnelProvider>();
    const auto generation = provider->runtime()->generation;
    std::promise<std::optional<platform::PlatformError>> completed;
    int calls = 0;
    platform::PropertyValue::Dictionary options;
    options["bootstrap"] = platform::PropertyValue(std::string("as text, not data"));
    provider->startTunnel(options, [&](std::optional<platform::PlatformError> error) {
        if (++calls == 1) completed.set_value(std::move(error));
    });
    auto outcome = completed.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const auto error = outcome.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), TunnelProviderError::domain);
    EXPECT_TRUE(error->userInfo().contains(std::string(TunnelProviderError::problemCodeKey)));
    std::promise<void> stopped;
    provider->stopTunnel(platform::NEProviderStopReason::userInitiated, [&stopped] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(calls, 1);
    EXPECT_GE(provider->runtime()->generation, generation + 1);
}

// Without a country pipe a cancellation reaches the system: errors of the
// tunnel error domain as they are, others sanitized, none as none.
TEST_F(ProviderChannel, CancellationsWithoutAPipeReachTheSystemSanitized) {
    failedStart();
    const auto leaseExpired = TunnelProviderError::sanitized(APIProblem::local("lease_expired"));
    provider_->cancelTunnelWithError(leaseExpired);
    auto cancel = next();
    ASSERT_EQ(cancel.value("op", ""), "cancel") << cancel;
    EXPECT_EQ(cancel["error"]["domain"], TunnelProviderError::domain);
    EXPECT_EQ(cancel["error"]["code"], leaseExpired.code());
    EXPECT_NE(cancel.dump().find("lease_expired"), std::string::npos) << cancel;

    // An error of the OpenVPN base, in a domain of its own.
    provider_->cancelTunnelWithError(platform::PlatformError("CorvaneOpenVPNError", 4, "link failed at 10.0.0.1"));
    cancel = next();
    EXPECT_EQ(cancel["error"]["domain"], TunnelProviderError::domain);
    EXPECT_EQ(cancel["error"]["code"], static_cast<std::int64_t>(TunnelProviderError::Code::unavailable));
    EXPECT_EQ(cancel.dump().find("10.0.0.1"), std::string::npos) << cancel;

    provider_->cancelTunnelWithError(std::nullopt);
    EXPECT_EQ(next(), json({{"op", "cancel"}}));
}

TEST_F(ProviderChannel, WithoutAPipeTheHooksAreTheBaseClassOnes) {
    failedStart();
    platform::NEPacketTunnelNetworkSettings settings("192.0.2.7");
    settings.ipv4Settings = platform::NEIPv4Settings({"10.0.0.2"}, {"255.255.255.0"});
    settings.mtu = 1380;
    EXPECT_EQ(provider_->prepareNetworkSettings(settings), settings);
    const auto tunnel = provider_->packetTunnelInterface();
    ASSERT_TRUE(tunnel);
    EXPECT_NE(std::dynamic_pointer_cast<corvane::NETunnelInterface>(tunnel), nullptr);
    EXPECT_FALSE(provider_->exitsProcessOnMacStop());
    // The saved configuration while no OpenVPN session is being built.
    EXPECT_FALSE(provider_->protocolConfiguration());
    EXPECT_NE(provider_->packetFlow(), nullptr);
}

}  // namespace
}  // namespace orvinta::tunnel
