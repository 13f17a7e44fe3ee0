/*
 * Gives each test a WireGuard node with a web page behind it and a PersonalServerModel with an
 * in-memory vault, run on one I/O thread. The keys come first, since both the node and the
 * client's file are made from them. A test then calls imported(), saves, loads and connects
 * through `io`, and fetch() shows whether traffic crosses the tunnel.
 */
#pragma once

// The personal-server model against the real tunnel service with
// orvinta-tunnel and a WireGuard test node in the lab namespaces.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/PersonalServerModel.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Tunnel/PersonalProfileStore.hpp"
#include "PersonalFileImport.hpp"
#include "platform/MainBundle.hpp"
#include "support/EndToEndLab.hpp"
#include "support/IOThread.hpp"

namespace orvinta::testing {

class PersonalLab : public tunnel::testing::EndToEndLab {
protected:
    static constexpr const char* page = "through the personal tunnel\n";

    void SetUp() override {
        EndToEndLab::SetUp();
        // A skip in the base returns from the base's SetUp alone, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        service().network().addUplink("wan0", "10.92.0.2/24", "fd92::2/64", 100);
        // This process is the application whose extension is orvinta-tunnel.
        platform::mainbundle::setInfoDictionaryForTesting(platform::PropertyValue::Dictionary{
            {"OrvintaEnvironment", "local"},
            {"OrvintaAPIURL", "http://127.0.0.1:9/"},
            {"OrvintaAppBundleID", "com.orvinta"},
            {"CFBundleVersion", "7"}});
        // The reset follows the change of dictionary both here and in TearDown, and here it
        // precedes the model's creation.
        AppConfiguration::resetDeploymentForTesting();
        keys = newNodeKeys();
        startWireGuardNode(keys);
        serveWebPage(page);
        PersonalServerModel::Dependencies d;
        d.mainExecutor = io.executor();
        d.vault = vault;
        // Completes at once, so connecting does not wait for a user's approval.
        d.extensionApproval = []() -> boost::asio::awaitable<void> { co_return; };
        model = io.call([&] { return PersonalServerModel::create(d); });
    }
    void TearDown() override {
        // Null after a skipped SetUp. Otherwise it is released on the I/O thread, where it was
        // created.
        if (model) io.call([&] { model.reset(); });
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
        EndToEndLab::TearDown();
    }

    std::string wireGuardText() const {
        return "[Interface]\nPrivateKey = " + keys.clientPrivate + "\nAddress = 10.64.0.2/32\nDNS = 10.64.0.1\n\n[Peer]\nPublicKey = " +
               keys.nodePublic + "\nEndpoint = " + tunnel::testing::kNodeAddress + ":" +
               std::to_string(tunnel::testing::kWireGuardPort) + "\nAllowedIPs = 0.0.0.0/0\n";
    }
    // The file as the import sheet reads it, then the profile as it builds it.
    PersonalProfile imported(const std::string& name) {
        const auto path = folder_ / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is read.
        std::ofstream(path) << wireGuardText();
        const ui::PersonalFileRead read = ui::readPersonalFile(path.string());
        EXPECT_TRUE(read.text) << read.error;
        return PersonalProfile(read.suggestedName, read.text.value_or(""));
    }
    std::string fetch() { return fetchThroughTunnel(std::string("http://") + tunnel::testing::kNodeTunnelAddress + ":8080/index.html"); }

    tunnel::testing::NodeKeys keys;
    IOThread io;
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::shared_ptr<PersonalServerModel> model;
};

}  // namespace orvinta::testing
