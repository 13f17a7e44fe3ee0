// The provider's start checks and error mapping, without a tunnel service.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "CorvaneCore/AppGroup.hpp"
#include "CorvaneOpenVPNAppExtension/OpenVPNTunnelProvider.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"

using namespace corvane;
using orvinta::platform::NETunnelProviderProtocol;
using orvinta::platform::PlatformError;

namespace {

// Checks how a tunnel provider answers a start it has to refuse, which settings it begins with,
// when its queue's thread appears and how lastErrorCode sorts exceptions into error codes. The
// subclass returns the protocol given to its constructor, so a start reads test data. start()
// turns the provider's completion into a return value, and threadsNamed() counts threads through
// /proc, which ties the queue test to Linux. The app group services are shared by the whole
// process, so the test that installs its own takes them out again at its end.
class ConfiguredProvider final : public OpenVPNTunnelProvider {
public:
    explicit ConfiguredProvider(std::optional<NETunnelProviderProtocol> protocol) : protocol_(std::move(protocol)) {}
    std::optional<NETunnelProviderProtocol> protocolConfiguration() const override { return protocol_; }
    bool exitsProcessOnMacStop() const override { return false; }

private:
    std::optional<NETunnelProviderProtocol> protocol_;
};

// Threads of this process, or those with the given name.
int threadsNamed(const std::optional<std::string>& name = std::nullopt) {
    // The kernel cuts a thread's name in comm to 15 characters; "openvpn-queue" has 13, so the
    // full name can be compared.
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // Without a name the condition is true before comm is read, so the thread counts whatever
        // it is called. With one, a thread that ended after the listing fails the read and is left
        // out.
        if (!name || (std::getline(comm, line) && line == *name)) ++count;
    }
    return count;
}

// Waits for the completion, so a test sees the outcome as a plain value: an error, or nothing for
// a start that succeeded.
std::optional<PlatformError> start(OpenVPNTunnelProvider& provider) {
    std::promise<std::optional<PlatformError>> done;
    auto answer = done.get_future();
    // The completion holds the promise by reference, so it has to run before this function
    // returns. It may run once at most: a second set_value would throw.
    provider.startTunnel(std::nullopt, [&done](std::optional<PlatformError> error) { done.set_value(error); });
    // An ASSERT can't stand here, because it returns without a value and this function has one to
    // return.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return answer.get();
}

TEST(ProviderStart, IncompleteConfigurationsFailWithTheMissingPart) {
    auto suite = std::make_shared<MemoryUserDefaults>();
    // Hands out the same in-memory store for whatever suite name is asked, and offers no container
    // directory.
    struct Services : AppGroupServices {
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<UserDefaults> suite(std::string_view) override { return defaults; }
        std::optional<std::filesystem::path> containerURL(std::string_view) override { return std::nullopt; }
    };
    auto services = std::make_shared<Services>();
    // The test keeps its own pointer to the store, so it can look afterwards at what the provider
    // wrote.
    services->defaults = suite;
    setAppGroupServices(services);

    NETunnelProviderProtocol noServer;
    // The dictionary is empty but present, which leaves the server address as the part that is
    // missing.
    noServer.providerConfiguration = orvinta::platform::PropertyValue::Dictionary{};
    NETunnelProviderProtocol noConfiguration;
    noConfiguration.serverAddress = "vpn.example:1194";
    NETunnelProviderProtocol undecodable = noConfiguration;
    // Both parts are present here, so the presence checks pass and the start fails later, on a
    // title that is a number. That is why its error must come from another domain than
    // ConfigurationError.
    undecodable.providerConfiguration = orvinta::platform::PropertyValue::Dictionary{{"title", orvinta::platform::PropertyValue(3)}};
    const struct {
        std::optional<NETunnelProviderProtocol> protocol;
        std::string message;
    } cases[] = {
        {std::nullopt, "ConfigurationError.parameter(protocolConfiguration)"},
        {noServer, "ConfigurationError.parameter(protocolConfiguration.serverAddress)"},
        {noConfiguration, "ConfigurationError.parameter(protocolConfiguration.providerConfiguration)"},
    };
    for (const auto& c : cases) {
        auto provider = std::make_shared<ConfiguredProvider>(c.protocol);
        const auto error = start(*provider);
        // The lines below read through the optional, so the test has to stop here if the start
        // gave no error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), OpenVPNTunnelProvider::ConfigurationError::domain);
        EXPECT_EQ(error->code(), static_cast<int>(OpenVPNTunnelProvider::ConfigurationError::Case::parameter));
        EXPECT_EQ(std::string(error->what()), c.message);
        // A refused start must not leave a session behind.
        EXPECT_FALSE(provider->session());
    }
    auto provider = std::make_shared<ConfiguredProvider>(undecodable);
    const auto error = start(*provider);
    ASSERT_TRUE(error);
    EXPECT_NE(error->domain(), OpenVPNTunnelProvider::ConfigurationError::domain);
    // Nothing was published by a start that never read its configuration.
    EXPECT_FALSE(suite->object(OpenVPNLastErrorKey));
    EXPECT_FALSE(suite->object(OpenVPNLogPathKey));

    // A stop without a session completes at once.
    bool stopped = false;
    // The flag is read right after the call with no waiting, so this passes only if the completion
    // runs inside stopTunnel itself.
    provider->stopTunnel(orvinta::platform::NEProviderStopReason::userInitiated, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    // Removes the services for the whole process, so that later tests don't write into this test's
    // store.
    setAppGroupServices(nullptr);
}

TEST(ProviderStart, DefaultSettings) {
    // No start is needed: the values are read from a provider that was just built.
    auto provider = std::make_shared<ConfiguredProvider>(std::nullopt);
    EXPECT_EQ(provider->logSeparator, "--- EOF ---");
    EXPECT_EQ(provider->maxLogSize, 20000);
    EXPECT_EQ(provider->debugLogLevel, LogLevel::debug);
    EXPECT_EQ(provider->dnsTimeout, 3000);
    EXPECT_EQ(provider->socketTimeout, 5000);
    EXPECT_EQ(provider->shutdownTimeout, 2000);
    EXPECT_EQ(provider->reconnectionDelay, 1000);
    EXPECT_EQ(provider->maxLinkFailures, 3);
    EXPECT_EQ(provider->serverPollTimeout, 10.0);
    EXPECT_EQ(provider->dataCountInterval, 0);
    EXPECT_EQ(provider->fallbackDNSServers.size(), 4u);
    EXPECT_FALSE(provider->appVersion);
    const auto caches = provider->cachesURL();
    // Asking twice must give the same path, not a new directory for each call.
    EXPECT_EQ(caches, provider->cachesURL());
    // The mask drops the set-id and sticky bits and leaves the nine access bits. They must equal
    // owner_all, 0700, so the directory exists and neither group nor others can enter it.
    EXPECT_EQ(std::filesystem::status(caches).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// The tunnel queue's thread starts with the queue's first use, once: a
// provider that never runs a session (the tunnel's other protocols) has none.
TEST(ProviderQueue, ItsThreadStartsWithItsFirstUse) {
    // Taken as a baseline, since other threads of that name may already be running in this
    // process.
    const int before = threadsNamed("openvpn-queue");
    const int threads = threadsNamed();
    auto provider = std::make_shared<ConfiguredProvider>(std::nullopt);
    EXPECT_EQ(threadsNamed(), threads);
    // The second pass shows that the thread is reused: with a baseline of 0 the count is 1 after
    // both uses, not 2.
    for (int use = 0; use < 2; ++use) {
        std::promise<void> ran;
        boost::asio::post(provider->tunnelQueue(), [&ran] { ran.set_value(); });
        // Once the handler has run, the thread surely exists and can be counted. The wait also
        // keeps the promise alive for the handler, which refers to it.
        ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(threadsNamed("openvpn-queue"), before + 1) << use;
    }
}

TEST(LastErrorCode, MappingOfTheLayersErrors) {
    using E = CorvaneOpenVPNError;
    const auto native = [](std::int64_t code) { return std::make_exception_ptr(PlatformError("CorvaneOpenVPN", code)); };
    // An empty code means that the error has no counterpart. Code 208 has none although 207 and
    // 210 do, and 211 maps in the CorvaneOpenVPN domain but not in "Other", so domain and number
    // both count. A CorvaneOpenVPNFailure gives nothing even though it carries a code itself, and
    // a null pointer has to be accepted as well.
    const struct {
        std::exception_ptr error;
        std::optional<E> code;
    } cases[] = {
        {native(101), E::encryptionInitialization}, {native(104), E::encryptionInitialization},
        {native(102), E::encryptionData},           {native(103), E::encryptionData},
        {native(201), E::tlsInitialization},        {native(207), E::tlsInitialization},
        {native(208), std::nullopt},                {native(210), E::tlsHandshake},
        {native(211), E::tlsServerVerification},    {native(213), E::tlsServerVerification},
        {native(301), E::unexpectedReply},          {native(302), E::unexpectedReply},
        {native(303), E::serverCompression},        {native(999), std::nullopt},
        {std::make_exception_ptr(PlatformError("Other", 211)), std::nullopt},
        {std::make_exception_ptr(OpenVPNError::native(OpenVPNErrorCode(212))), E::tlsServerVerification},
        {std::make_exception_ptr(OpenVPNError::negotiationTimeout()), E::timeout},
        {std::make_exception_ptr(OpenVPNError::pingTimeout()), E::timeout},
        {std::make_exception_ptr(OpenVPNError::staleSession()), E::timeout},
        {std::make_exception_ptr(OpenVPNError::badCredentials()), E::authentication},
        {std::make_exception_ptr(OpenVPNError::failedLinkWrite()), E::linkError},
        {std::make_exception_ptr(OpenVPNError::serverCompression()), E::serverCompression},
        {std::make_exception_ptr(OpenVPNError::noRouting()), E::routing},
        {std::make_exception_ptr(OpenVPNError::serverShutdown()), E::serverShutdown},
        {std::make_exception_ptr(OpenVPNError::badKey()), E::unexpectedReply},
        {std::make_exception_ptr(OpenVPNError::malformedPushReply()), E::unexpectedReply},
        {std::make_exception_ptr(CorvaneOpenVPNFailure(E::networkChanged)), std::nullopt},
        {std::make_exception_ptr(std::runtime_error("other")), std::nullopt},
        {nullptr, std::nullopt},
    };
    // The index is printed because the entries have no names: "case 6" is the one for 208.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lastErrorCode(cases[i].error), cases[i].code) << "case " << i;
}

}  // namespace
