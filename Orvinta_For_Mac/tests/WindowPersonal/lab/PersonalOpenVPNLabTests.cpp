/*
 * Runs a personal OpenVPN profile end to end through the model, without the window. The fixture
 * layers the model on the OpenVPN lab: it swaps in a test info dictionary, resets the deployment
 * and creates the model on the I/O thread, and teardown undoes this before the base lab goes down.
 * The test puts a dead remote ahead of the working one, then saves, loads, connects, fetches a
 * page and disconnects.
 */
#include <gtest/gtest.h>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/PersonalServerModel.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "platform/MainBundle.hpp"
#include "support/EndToEndOpenVPN.hpp"
#include "support/IOThread.hpp"

namespace orvinta::testing {
namespace {

using namespace std::chrono_literals;

// The model with an OpenVPN profile that asks for a password and names two
// remotes, of which the first never answers.
class PersonalOpenVPNLab : public tunnel::testing::OpenVPNEndToEndLab {
protected:
    void SetUp() override {
        OpenVPNEndToEndLab::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the
        // setup would go on without a lab.
        if (IsSkipped()) return;
        service().network().addUplink("wan0", "10.92.0.2/24", "fd92::2/64", 100);
        platform::mainbundle::setInfoDictionaryForTesting(platform::PropertyValue::Dictionary{
            {"OrvintaEnvironment", "local"},
            {"OrvintaAPIURL", "http://127.0.0.1:9/"},
            {"OrvintaAppBundleID", "com.orvinta"},
            {"CFBundleVersion", "7"}});
        AppConfiguration::resetDeploymentForTesting();
        PersonalServerModel::Dependencies d;
        d.mainExecutor = io.executor();
        d.vault = vault;
        d.extensionApproval = []() -> boost::asio::awaitable<void> { co_return; };
        model = io.call([&] { return PersonalServerModel::create(d); });
    }
    void TearDown() override {
        // The model is null when SetUp was skipped, as TearDown still runs then; otherwise it is
        // released on the thread that created it.
        if (model) io.call([&] { model.reset(); });
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
        OpenVPNEndToEndLab::TearDown();
    }

    // Declared first and so destroyed last, after the vault and the model that uses its executor.
    IOThread io;
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::shared_ptr<PersonalServerModel> model;
};

TEST_F(PersonalOpenVPNLab, APasswordProfileGetsThroughItsSecondRemote) {
    const std::string password = "lab-pass-7f3e91";
    tunnel::testing::OpenVPNNodeOptions options;
    options.password = std::make_pair(std::string("ada"), password);
    startOpenVPNNode(options);
    serveWebPage("through the second remote\n");
    const PersonalProfile node = personalProfile();
    // The first remote: an address on the node's link where nothing listens.
    std::string text = node.source();
    const std::string remote = "remote " + std::string(tunnel::testing::kNodeAddress);
    text.replace(text.find(remote), 0, "remote 10.89.0.77 1194\nserver-poll-timeout 4\n");
    PersonalProfile profile("Office", text);
    profile.dns = PersonalDNS::configuration;
    // The new profile is built from a name and text alone, so the credentials are carried over by
    // hand.
    profile.username = node.username;
    profile.password = node.password;
    EXPECT_EQ(PersonalServerModel::startWaitLimit(profile).count(), 50);
    io.call([&] { model->save(profile); });
    io.run(model->load());

    io.run(model->connect(profile));
    EXPECT_EQ(fetchThroughTunnel(std::string("http://") + tunnel::testing::kNodeTunnelAddress + ":8080/index.html"),
              "through the second remote\n")
        << logs();
    // Checked after the fetch because the tunnel counts as connected once data has come back
    // through it.
    EXPECT_TRUE(io.eventually([&] { return model->state() == ConnectionState::connected; }, 15s)) << logs();
    EXPECT_EQ(service().log().find(password), std::string::npos) << "the password is never logged";
    EXPECT_TRUE(io.run(model->disconnect(profile.id())));
    // Searched again to cover what the disconnect added to the log.
    EXPECT_EQ(service().log().find(password), std::string::npos);
}

}  // namespace
}  // namespace orvinta::testing
