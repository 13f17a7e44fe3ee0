// orvinta-tunnel's provider as a provider program for the tests (bundle
// identifier com.orvinta.test.tunnel), with a way around the runtime's start
// dispatch: the start option "test_start" (text) picks the start directly.
//   "personal": "bootstrap" is the personal profile's JSON, run by the
//               runtime's personal start;
//   "openvpn":  "bootstrap" is {"connection": ..., "private_key": ...}, run by
//               the provider's OpenVPN start as the runtime's service start
//               would;
//   "rushline": "bootstrap" is the service start record of a Rushline
//               session, run by the runtime's Rushline start against the
//               saved configuration's "api_url" whatever the build's
//               environment owns (Rushline grants need a "dev" or "prod"
//               build, whose own backend a test cannot reach);
//   absent:     the provider's own start.
// The provider configuration's "testDataHome" names the folder that stands
// in for the user's data, group and temporary folders, which the service does
// not pass on.

#include <cstdlib>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "CorvaneCore/AppGroup.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"
#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/PacketTunnelProvider.hpp"
#include "OrvintaMacTunnel/ServiceStacks.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "platform/netext/NEProvider.hpp"

namespace asio = boost::asio;
using namespace orvinta;
using namespace orvinta::tunnel;

namespace {

class TestTunnelProvider final : public PacketTunnelProvider {
public:
    void startTunnel(std::optional<StartOptions> options, ErrorCompletion completionHandler) override {
        if (const auto protocol = protocolConfiguration(); protocol && protocol->providerConfiguration) {
            const auto found = protocol->providerConfiguration->find("testDataHome");
            if (found != protocol->providerConfiguration->end() && found->second.text()) {
                const std::string home = *found->second.text();
                ::setenv("XDG_DATA_HOME", home.c_str(), 1);
                ::setenv("ORVINTA_GROUP_DIR", home.c_str(), 1);
                ::setenv("TMPDIR", home.c_str(), 1);
            }
        }
        corvane::setAppGroupServices(corvane::makePlatformAppGroupServices());
        std::string mode;
        std::string bootstrap;
        if (options) {
            if (const auto found = options->find("test_start"); found != options->end() && found->second.text()) {
                mode = *found->second.text();
            }
            if (const auto found = options->find("bootstrap"); found != options->end() && found->second.data()) {
                bootstrap.assign(found->second.data()->begin(), found->second.data()->end());
            }
        }
        if (mode.empty()) return PacketTunnelProvider::startTunnel(std::move(options), std::move(completionHandler));
        exportSocketMark();
        auto self = std::static_pointer_cast<TestTunnelProvider>(shared_from_this());
        asio::co_spawn(taskExecutor(), run(self, mode, bootstrap, std::move(completionHandler)), asio::detached);
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<TestTunnelProvider> self, std::string mode, std::string bootstrap,
                                     ErrorCompletion completion) {
        const auto runtime = self->runtime();
        std::exception_ptr error;
        try {
            if (mode == "personal") {
                PersonalProfile profile = JSON::decoder().decode<PersonalProfile>(bootstrap);
                asio::awaitable<void> starting = runtime->startPersonal(self, std::move(profile));
                co_await std::move(starting);
            } else if (mode == "rushline") {
                asio::awaitable<void> starting =
                    asio::co_spawn(runtime->strand(), startRushline(self, bootstrap), asio::use_awaitable);
                co_await std::move(starting);
            } else {
                const auto document = nlohmann::json::parse(bootstrap);
                const auto connection = JSON::decoder().decode<Connection>(document.at("connection").dump());
                const std::string key = document.at("private_key").get<std::string>();
                auto serviceStart = [](std::shared_ptr<TestTunnelProvider> self, Connection connection,
                                       std::string key) -> asio::awaitable<void> {
                    const auto runtime = self->runtime();
                    runtime->generation += 1;
                    runtime->provider = self;
                    runtime->stopped = false;
                    runtime->mode = RunMode::certificateRun();
                    co_await self->startOpenVPN(std::move(connection), std::move(key));
                };
                asio::awaitable<void> starting =
                    asio::co_spawn(runtime->strand(), serviceStart(self, connection, key), asio::use_awaitable);
                co_await std::move(starting);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            completion(std::nullopt);
            co_return;
        }
        const bool absorbed = co_await runtime->absorbStartFailure(error);
        completion(absorbed ? std::nullopt : std::optional<platform::PlatformError>(TunnelProviderError::sanitized(error)));
    }

    // The service start's steps before the Rushline dispatch: the backend
    // client with the handed-over credentials, the start-up session adopted,
    // the engine's start data prepared for the build's environment.
    static asio::awaitable<void> startRushline(std::shared_ptr<TestTunnelProvider> self, std::string bootstrap) {
        const auto runtime = self->runtime();
        const ProviderBootstrap record = JSON::decoder().decode<ProviderBootstrap>(bootstrap);
        std::string apiURL;
        if (const auto protocol = self->protocolConfiguration(); protocol && protocol->providerConfiguration) {
            const auto found = protocol->providerConfiguration->find("api_url");
            if (found != protocol->providerConfiguration->end() && found->second.text()) apiURL = *found->second.text();
        }
        if (apiURL.empty() || !record.bootstrap.startupSession) throw APIProblem::local("config_unsupported");
        const auto executor = runtime->strand().get_inner_executor();
        auto transport = std::make_shared<URLTransport>(executor, true, [] {});
        auto api = std::make_shared<APIClient>(executor, apiURL, std::make_shared<MemoryVault>(), transport, false,
                                               AppleClientRuntime::native);
        asio::awaitable<void> install = api->installAccessCredentials(record.credentials);
        co_await std::move(install);
        asio::awaitable<std::optional<VPNSession>> adopt = api->adoptStartupSession(
            *record.bootstrap.startupSession, record.bootstrap.sessionID, record.bootstrap.selectedProtocol);
        const std::optional<VPNSession> session = co_await std::move(adopt);
        if (!session) throw APIProblem::local("credential_refresh_required");
        asio::awaitable<ServerSample> sampling = api->sample();
        const ServerSample sample = co_await std::move(sampling);
        std::string prepared =
            record.preparedRushlineData(*session, sample, rawValue(AppConfiguration::deployment().environment()));
        runtime->generation += 1;
        asio::awaitable<void> rush = runtime->startRushline(self, api, *session, runtime->generation, std::move(prepared));
        co_await std::move(rush);
    }
};

}  // namespace

int main() {
    useServiceStacks();
    platform::NEProvider::setPrincipalClass([] { return std::make_shared<TestTunnelProvider>(); });
    platform::NEProvider::startSystemExtensionMode();
}
