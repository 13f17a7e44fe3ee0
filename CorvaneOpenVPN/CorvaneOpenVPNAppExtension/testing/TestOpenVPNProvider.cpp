// The OpenVPN provider as a provider program for the tests (bundle
// identifier com.orvinta.test.openvpn). Before the kit's start it takes a
// few test settings from the provider configuration: "testGroupDirectory"
// (the application group's folder, which the service does not pass on; it
// also serves as the temporary folder),
// "testReconnectionDelay", "testSocketTimeout", "testDNSTimeout" and
// "testServerPollTimeout".

#include <cstdlib>

#include "CorvaneCore/AppGroup.hpp"
#include "CorvaneOpenVPNAppExtension/OpenVPNTunnelProvider.hpp"
#include "platform/netext/NEProvider.hpp"

using namespace corvane;
using orvinta::platform::NEProvider;

namespace {

class TestOpenVPNProvider final : public OpenVPNTunnelProvider {
public:
    void startTunnel(std::optional<StartOptions> options, ErrorCompletion completionHandler) override {
        if (const auto protocol = protocolConfiguration(); protocol && protocol->providerConfiguration) {
            const auto& settings = *protocol->providerConfiguration;
            const auto integer = [&](const char* key) -> std::optional<int> {
                const auto found = settings.find(key);
                if (found == settings.end() || !found->second.integer()) return std::nullopt;
                return static_cast<int>(*found->second.integer());
            };
            if (const auto found = settings.find("testGroupDirectory"); found != settings.end() && found->second.text()) {
                ::setenv("ORVINTA_GROUP_DIR", found->second.text()->c_str(), 1);
                // Providers of tests that run side by side keep their caches apart.
                ::setenv("TMPDIR", found->second.text()->c_str(), 1);
            }
            if (const auto value = integer("testReconnectionDelay")) reconnectionDelay = *value;
            if (const auto value = integer("testSocketTimeout")) socketTimeout = *value;
            if (const auto value = integer("testDNSTimeout")) dnsTimeout = *value;
            if (const auto value = integer("testServerPollTimeout")) serverPollTimeout = *value / 1000.0;
        }
        setAppGroupServices(makePlatformAppGroupServices());
        dataCountInterval = 500;
        maxLogSize = 8 << 20;
        appVersion = "test";
        OpenVPNTunnelProvider::startTunnel(std::move(options), std::move(completionHandler));
    }
};

}  // namespace

int main() {
    NEProvider::setPrincipalClass([] { return std::make_shared<TestOpenVPNProvider>(); });
    NEProvider::startSystemExtensionMode();
}
