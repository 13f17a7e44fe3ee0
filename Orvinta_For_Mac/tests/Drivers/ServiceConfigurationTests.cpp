/*
 * Checks which saved tunnel configurations SystemTunnelDriver takes for its own and how it
 * prepares one before a start. The tests build managers in memory with withProtocol, pass them to
 * isServiceManager or configureServiceManager, and read the chosen manager and its protocol back.
 * The fixture sets the build's deployment through static state before a test and resets it
 * afterwards, so the expected bundle identifier, address and environment are valid while the
 * fixture lives.
 */
#include <gtest/gtest.h>

#include "DriverLab.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta::testing {
namespace {

class ServiceConfiguration : public ::testing::Test {
protected:
    ServiceConfiguration() { useDriverBuild("http://127.0.0.1:18080"); }
    // The info dictionary and the deployment are static and outlive the fixture. Leaving either
    // one set would carry this build's values into the next test of the process.
    ~ServiceConfiguration() override {
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
    }

    // Both arguments are optional so that a missing value and an empty one stay distinct: nullopt
    // leaves the field unset, while an empty dictionary is a configuration without entries.
    static std::shared_ptr<NETunnelProviderManager> withProtocol(std::optional<std::string> bundle,
                                                                 std::optional<PropertyValue::Dictionary> configuration) {
        auto manager = NETunnelProviderManager::create();
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::move(bundle);
        protocol.providerConfiguration = std::move(configuration);
        manager->setProtocolConfiguration(protocol);
        return manager;
    }
    std::shared_ptr<SystemTunnelDriver> driver() {
        // An executor and a scripted IKEv2 driver are enough here, because the tests call just the
        // synchronous configuration methods and run no coroutine.
        SystemTunnelDriver::Dependencies d;
        d.mainExecutor = io.executor();
        d.ikev2 = std::make_shared<ScriptedIKEv2>();
        return SystemTunnelDriver::create(std::move(d));
    }

    IOThread io;
};

TEST_F(ServiceConfiguration, OnlyThisBuildsConfigurationWithoutAPersonalProfileIsTheServices) {
    const PropertyValue::Dictionary own{{"session_id", "vs_1"}, {"api_url", "http://127.0.0.1:18080"}, {"environment", "local"}};
    PropertyValue::Dictionary personal = own;
    personal.emplace("personal_profile_id", "p-1");
    PropertyValue::Dictionary dev = own;
    // The environment key already exists in the copy, so emplace would keep "local" and make this
    // case equal to the accepted one.
    dev.insert_or_assign("environment", "dev");
    // A matching bundle identifier is enough when the provider configuration is missing or empty.
    // A personal profile entry or a different environment turns the answer to false, although the
    // identifier still matches.
    const struct {
        const char* label;
        std::shared_ptr<NETunnelProviderManager> manager;
        bool service;
    } cases[] = {
        {"as the driver writes it", withProtocol(driverExtensionID, own), true},
        {"an empty provider configuration", withProtocol(driverExtensionID, PropertyValue::Dictionary{}), true},
        {"no provider configuration", withProtocol(driverExtensionID, std::nullopt), true},
        {"a personal server's", withProtocol(driverExtensionID, personal), false},
        {"another environment's", withProtocol(driverExtensionID, dev), false},
        {"another extension's", withProtocol("com.other.tunnel", own), false},
        {"no bundle identifier", withProtocol(std::nullopt, own), false},
        {"no protocol at all", NETunnelProviderManager::create(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SystemTunnelDriver::isServiceManager(*c.manager), c.service);
    }
}

TEST_F(ServiceConfiguration, ARoutingSelectionTheBuildCannotRunLeavesTheManagerUntouched) {
    const RoutingSelection good{"local", 3, std::string(64, 'a'), true, std::string("DE")};
    // Copies the good selection before changing it, so a row breaks one field and the rows after
    // it start from the same baseline.
    const auto with = [&](auto change) {
        RoutingSelection selection = good;
        change(selection);
        return selection;
    };
    const struct {
        const char* label;
        std::optional<std::string> protocol;
        RoutingSelection selection;
        bool accepted;
    } cases[] = {
        {"a country protocol", std::string("orvinta_rushline"), good, true},
        {"openvpn", std::string("openvpn"), good, true},
        {"another environment", std::string("wireguard"), with([](RoutingSelection& s) { s.environment = "prod"; }), false},
        {"no protocol", std::nullopt, good, false},
        {"ikev2", std::string("ikev2"), good, false},
        {"ZZ", std::string("wireguard"), with([](RoutingSelection& s) { s.direct_country_code = "ZZ"; }), false},
        {"lower case", std::string("wireguard"), with([](RoutingSelection& s) { s.direct_country_code = "de"; }), false},
        {"no country", std::string("wireguard"), with([](RoutingSelection& s) { s.direct_country_code.reset(); }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new driver for each row is needed, since the manager kept from an accepted row would
        // fail the check that a refused one leaves none.
        const auto subject = driver();
        TunnelBootstrap bootstrap("vs_r", "", "http://127.0.0.1:18080", c.protocol, std::nullopt, c.selection);
        if (c.accepted) {
            subject->configureServiceManager(bootstrap, ManagerList{});
            EXPECT_TRUE(subject->manager());
        } else {
            try {
                subject->configureServiceManager(bootstrap, ManagerList{});
                // ADD_FAILURE records the failure without throwing, so the manager check below
                // still runs after a call that wrongly returned.
                ADD_FAILURE() << "accepted";
            } catch (const APIProblem& problem) {
                EXPECT_EQ(problem.code, "routing_mode_unsupported");
            }
            // With the same empty list an accepted bootstrap ends with a manager, so a null one
            // shows that the refusal came before any was assigned.
            EXPECT_FALSE(subject->manager());
        }
    }
}

TEST_F(ServiceConfiguration, TheFirstOwnConfigurationGetsAFreshProtocol) {
    const auto personal = withProtocol(driverExtensionID, PropertyValue::Dictionary{{"personal_profile_id", "p"}});
    const auto first = withProtocol(driverExtensionID, std::nullopt);
    first->setOnDemandEnabled(true);
    const auto second = withProtocol(driverExtensionID, std::nullopt);
    // The protocol is copied out, marked and set back. The marker would survive if the driver
    // edited the existing protocol, and disappears when it builds a new one.
    auto oldProtocol = *first->protocolConfiguration();
    oldProtocol.username = "left over";
    first->setProtocolConfiguration(oldProtocol);

    const auto subject = driver();
    TunnelBootstrap bootstrap("vs_new", "", "http://127.0.0.1:18080", std::string("wireguard"), std::nullopt,
                              std::nullopt);
    // The order of the list matters: the personal configuration comes first and is skipped, then
    // the first own one is taken although another follows.
    subject->configureServiceManager(bootstrap, ManagerList{{personal, first, second}});
    EXPECT_EQ(subject->manager(), first);
    const auto protocol = first->protocolConfiguration();
    EXPECT_FALSE(protocol->username) << "replaced, not edited";
    EXPECT_TRUE(first->isEnabled());
    EXPECT_FALSE(first->isOnDemandEnabled());
    EXPECT_FALSE(second->protocolConfiguration()->providerConfiguration) << "a second own configuration is not touched";
}

}  // namespace
}  // namespace orvinta::testing
