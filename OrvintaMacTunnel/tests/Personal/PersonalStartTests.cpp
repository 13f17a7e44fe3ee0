// The runtime's personal start with a scripted tunnel engine and a recording
// provider: OpenVPN profiles go to the provider, WireGuard profiles to the
// engine's personal start before their settings, and a stop or a bad engine
// reply ends the start.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "support/ProviderFixtures.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel {
namespace {

using testing::IOThread;
using testing::RecordingProvider;
using namespace std::chrono_literals;

// The scripted engine: the reply of the personal start is set by the test;
// the start documents and stopped handles are recorded.
std::mutex scriptLock;
std::string personalReply;
std::vector<std::string> personalStarts;
std::vector<std::uint64_t> stoppedHandles;
std::atomic<int> otherStarts{0};

char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}
char* scriptedPersonalStart(const char* data, std::size_t size) {
    std::lock_guard guard(scriptLock);
    personalStarts.emplace_back(data, size);
    return copyText(personalReply);
}
char* scriptedStart(const char*, std::size_t, ov_protect_socket_fn, void*) {
    ++otherStarts;
    return copyText(R"({"ok":false,"error":{"code":"engine_error","message":"not here"}})");
}
char* scriptedStop(std::uint64_t handle) {
    std::lock_guard guard(scriptLock);
    stoppedHandles.push_back(handle);
    return copyText(R"({"ok":true})");
}
std::int32_t scriptedRead(std::uint64_t, std::uint8_t*, std::size_t, std::int32_t timeout) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 20)));
    return 0;
}
std::int32_t scriptedPush(std::uint64_t, const std::uint8_t*, std::size_t) { return 0; }
std::int32_t scriptedPushBatch(std::uint64_t, const std::uint8_t* const*, const std::size_t*, std::size_t count) {
    return static_cast<std::int32_t>(count);
}
void scriptedFree(char* text) { std::free(text); }

const EngineFunctions& scriptedEngine() {
    static const EngineFunctions functions = [] {
        EngineFunctions f = EngineFunctions::linked();
        f.startPersonal = &scriptedPersonalStart;
        f.start = &scriptedStart;
        f.stop = &scriptedStop;
        f.readPacket = &scriptedRead;
        f.pushPacket = &scriptedPush;
        f.pushPackets = &scriptedPushBatch;
        f.freeString = &scriptedFree;
        return f;
    }();
    return functions;
}

const std::string clientPrivate = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string nodePublic = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

std::string wireGuardText(const std::string& interfaceExtra = "DNS = 10.7.0.53\n") {
    return "[Interface]\nPrivateKey = " + clientPrivate + "\nAddress = 10.7.0.2/32\n" + interfaceExtra +
           "\n[Peer]\nPublicKey = " + nodePublic + "\nEndpoint = 192.0.2.10:51820\nAllowedIPs = 0.0.0.0/0\n" +
           "PersistentKeepalive = 15\n";
}

std::string failureOf(std::future<void>& started) {
    if (started.wait_for(10s) != std::future_status::ready) return "still running";
    try {
        started.get();
        return "";
    } catch (const APIProblem& problem) {
        return problem.code;
    } catch (const std::exception& error) {
        return isCancellation(error) ? "cancelled" : error.what();
    }
}

class PersonalStart : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard guard(scriptLock);
        personalReply = R"({"ok":true,"handle":"7"})";
        personalStarts.clear();
        stoppedHandles.clear();
        otherStarts = 0;
        runtime = TunnelRuntime::create(io.executor(), scriptedEngine());
        provider = std::make_shared<RecordingProvider>();
    }
    void TearDown() override { io.run(runtime->stop()); }

    std::future<void> start(PersonalProfile profile) {
        return boost::asio::co_spawn(io.executor(), runtime->startPersonal(provider, std::move(profile)),
                                     boost::asio::use_future);
    }
    // A field of the runtime, read on its strand.
    template <class F>
    auto onStrand(F read) {
        return boost::asio::post(runtime->strand(), boost::asio::use_future([this, read] { return read(*runtime); })).get();
    }

    IOThread io;
    std::shared_ptr<TunnelRuntime> runtime;
    std::shared_ptr<RecordingProvider> provider;
};

TEST_F(PersonalStart, OpenVPNProfileGoesToTheProviderAndNeverTouchesTheEngine) {
    auto profile = testing::personalOpenVPNProfile("remote vpn.example.com\n", testing::clientCertificateBlocks());
    auto started = start(profile);
    EXPECT_EQ(failureOf(started), "");
    EXPECT_EQ(provider->personalOpenVPNStarts, 1);
    EXPECT_TRUE(personalStarts.empty());
    EXPECT_EQ(otherStarts, 0);
    EXPECT_TRUE(onStrand([](TunnelRuntime& r) { return r.mode == RunMode::certificateRun(true) && !r.stopped && !r.starting; }));
    EXPECT_TRUE(onStrand([](TunnelRuntime& r) { return r.certificateHandshake.has_value() && !r.handle && !r.leaseRenewal().running() && !r.rushline().running(); }));
    io.run(runtime->stop());
    EXPECT_EQ(provider->openVPNStops, 1);
    EXPECT_FALSE(onStrand([](TunnelRuntime& r) { return r.mode != RunMode(); }));
}

TEST_F(PersonalStart, InvalidProfileFailsBeforeAnythingChanges) {
    // Credentials are required and missing.
    auto profile = testing::personalOpenVPNProfile("remote vpn.example.com\nauth-user-pass\n");
    const auto generation = onStrand([](TunnelRuntime& r) { return r.generation; });
    auto started = start(profile);
    EXPECT_NE(failureOf(started), "");
    EXPECT_EQ(provider->personalOpenVPNStarts, 0);
    EXPECT_EQ(onStrand([](TunnelRuntime& r) { return r.generation; }), generation);
    EXPECT_TRUE(onStrand([](TunnelRuntime& r) { return r.stopped && !r.mode.personal() && !r.starting; }));
}

// The engine runs before the settings are applied; packets flow only after.
TEST_F(PersonalStart, WireGuardStartsTheEngineThenAppliesTheProfilesSettings) {
    PersonalProfile profile("Home", wireGuardText());
    profile.dns = PersonalDNS::configuration;
    provider->holdSettings = true;
    auto started = start(profile);
    ASSERT_TRUE(provider->waitFor([&] { return !provider->appliedSettings.empty(); }));
    {
        std::lock_guard guard(scriptLock);
        ASSERT_EQ(personalStarts.size(), 1u);
        const auto document = nlohmann::json::parse(personalStarts[0]);
        EXPECT_EQ(document["mode"], "packet_bridge");
        EXPECT_EQ(document["protocol"], "wireguard");
        EXPECT_EQ(document["private_key"], clientPrivate);
        EXPECT_EQ(document["persistent_keepalive"], 15);
        EXPECT_EQ(document["connection"]["endpoint_host"], "192.0.2.10");
        EXPECT_EQ(document["connection"]["server_public_key"], nodePublic);
    }
    EXPECT_FALSE(onStrand([](TunnelRuntime& r) { return r.reader != nullptr; }));
    provider->releaseSettings();
    EXPECT_EQ(failureOf(started), "");
    EXPECT_EQ(onStrand([](TunnelRuntime& r) { return r.handle; }), std::optional<std::uint64_t>(7));
    EXPECT_TRUE(onStrand([](TunnelRuntime& r) { return r.reader != nullptr && r.mode == RunMode::personalRun(); }));
    EXPECT_FALSE(onStrand([](TunnelRuntime& r) { return r.starting || r.leaseRenewal().running() || r.rushline().running(); }));
    // The profile's own DNS server.
    std::lock_guard guard(provider->mutex);
    ASSERT_TRUE(provider->appliedSettings[0] && provider->appliedSettings[0]->dnsSettings);
    EXPECT_EQ(provider->appliedSettings[0]->dnsSettings->servers, std::vector<std::string>{"10.7.0.53"});
    EXPECT_EQ(provider->appliedSettings[0]->dnsSettings->dnsProtocol, platform::NEDNSProtocol::cleartext);
}

TEST_F(PersonalStart, EncryptedDNSMatchesEveryDomainThroughTheResolver) {
    PersonalProfile profile("Home", wireGuardText());
    profile.dns = PersonalDNS::encrypted;
    auto started = start(profile);
    EXPECT_EQ(failureOf(started), "");
    std::lock_guard guard(provider->mutex);
    ASSERT_EQ(provider->appliedSettings.size(), 1u);
    const auto& dns = provider->appliedSettings[0]->dnsSettings;
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->dnsProtocol, platform::NEDNSProtocol::https);
    EXPECT_EQ(dns->servers, (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
    EXPECT_EQ(dns->serverURL, "https://cloudflare-dns.com/dns-query");
    EXPECT_EQ(dns->matchDomains, std::vector<std::string>{""});
}

TEST_F(PersonalStart, StopWhileTheSettingsAreAppliedCancelsTheStart) {
    PersonalProfile profile("Home", wireGuardText());
    provider->holdSettings = true;
    auto started = start(profile);
    ASSERT_TRUE(provider->waitFor([&] { return !provider->appliedSettings.empty(); }));
    io.run(runtime->stop());
    provider->releaseSettings();
    EXPECT_EQ(failureOf(started), "cancelled");
    EXPECT_FALSE(onStrand([](TunnelRuntime& r) { return r.reader != nullptr || r.handle.has_value(); }));
    std::lock_guard guard(scriptLock);
    EXPECT_EQ(stoppedHandles, std::vector<std::uint64_t>{7});
}

TEST_F(PersonalStart, EngineRepliesWithoutAUsableHandle) {
    struct Case {
        const char* reply;
        const char* code;
    };
    const Case cases[] = {
        {R"({"ok":true,"handle":7})", "engine_unavailable"},
        {R"({"ok":true,"handle":"x7"})", "engine_unavailable"},
        {R"({"ok":true})", "engine_unavailable"},
        {R"({"ok":false,"error":{"code":"invalid_config","message":"bad key"}})", "invalid_config"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard guard(scriptLock);
            personalReply = c.reply;
        }
        auto started = start(PersonalProfile("Home", wireGuardText()));
        EXPECT_EQ(failureOf(started), c.code) << c.reply;
        EXPECT_FALSE(onStrand([](TunnelRuntime& r) { return r.handle.has_value() || r.starting; })) << c.reply;
        std::lock_guard guard(provider->mutex);
        EXPECT_TRUE(provider->appliedSettings.empty()) << c.reply;
    }
}

}  // namespace
}  // namespace orvinta::tunnel
