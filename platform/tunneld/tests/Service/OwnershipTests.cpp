// Who may see and drive a configuration, and where its secrets may go.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "OrvintaCoding/Base64.hpp"
#include "tunneld/ProviderProcess.hpp"
#include "support/ServiceHarness.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::testing::ServiceClient;
using orvinta::tunneld::testing::ServiceUnderTest;
using orvinta::tunneld::testing::providerConfiguration;

// Hands each test a service that is already running, as no test here needs extra arguments.
class OwnershipTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, which would otherwise use a null service.
        if (const auto reason = ServiceUnderTest::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        service = std::make_unique<ServiceUnderTest>();
        service->start();
    }

    std::unique_ptr<ServiceUnderTest> service;
};

TEST_F(OwnershipTest, AnotherUIDCannotSeeOrDriveAConfigurationItDidNotSave) {
    auto owner = service->connect();
    // Subscribed before the tunnel starts, so that its status changes can reach this connection.
    owner->request({{"op", "subscribe"}});
    // The identifier is taken from the reply, and the other user is given it below: knowing it
    // must not be enough to gain access.
    const std::string identifier =
        owner->request({{"op", "save"}, {"configuration", providerConfiguration("root's")}})["configuration"]["identifier"];
    ASSERT_EQ(owner->request({{"op", "start"}, {"identifier", identifier}})["ok"], true);
    owner->waitStatus(identifier, 3);
    // Kept to show at the end that the same process is still running.
    const auto provider = service->providerPid();
    ASSERT_TRUE(provider);

    const auto result = service->asOtherUser([&](ServiceClient& other) {
        json answers = json::object();
        other.request({{"op", "subscribe"}});
        answers["loadAll"] = other.request({{"op", "loadAll"}});
        // The operations that would disturb the tunnel are really sent, so root's checks
        // afterwards prove that they had no effect.
        for (const char* op : {"status", "start", "stop", "remove"}) {
            answers[op] = other.request({{"op", op}, {"identifier", identifier}});
        }
        answers["message"] = other.request({{"op", "message"}, {"identifier", identifier}, {"data", "ZWNobzpoaQ=="}});
        // A complete, valid configuration that differs from root's only in what it says, sent
        // under root's identifier to try to replace it.
        json takeover = providerConfiguration("taken over");
        takeover["identifier"] = identifier;
        answers["save"] = other.request({{"op", "save"}, {"configuration", takeover}});
        // The first event this subscriber sees is about its own save, none
        // about root's tunnel.
        answers["firstEvent"] = *other.nextFrame();
        return answers.dump();
    });
    // Stops here on failure, since the output would then not be the JSON parsed next.
    ASSERT_EQ(result.status, 0) << result.output;
    const json answers = json::parse(result.output);
    EXPECT_EQ(answers["loadAll"]["configurations"], json::array());
    EXPECT_EQ(answers["loadAll"]["statuses"], json::object()) << "no status of root's tunnel comes along";
    // All five get the same error code.
    for (const char* op : {"status", "start", "stop", "remove", "message"}) {
        EXPECT_EQ(answers[op]["ok"], false) << op << ": " << answers[op];
        EXPECT_EQ(answers[op]["error"]["code"], 6) << op << ": " << answers[op];
    }
    const std::string theirs = answers["save"]["configuration"]["identifier"];
    EXPECT_NE(theirs, identifier) << "a save under another's identifier makes a configuration of its own";
    EXPECT_EQ(answers["save"]["status"], json({{"status", 1}})) << "the status of its own configuration comes along";
    EXPECT_EQ(answers["firstEvent"]["configuration"], theirs) << answers["firstEvent"];

    // Root's configuration runs on, unchanged; root also sees the other's.
    const json status = owner->request({{"op", "status"}, {"identifier", identifier}});
    EXPECT_EQ(status["status"], 3);
    // The same process id means that the provider was neither stopped nor restarted.
    EXPECT_EQ(service->providerPid(), provider);
    const json all = owner->request({{"op", "loadAll"}});
    // The list holds only the caller's own configurations, even for root. Root reaches the other
    // user's by its identifier, as the status request below shows.
    ASSERT_EQ(all["configurations"].size(), 1u);
    EXPECT_EQ(all["configurations"][0]["localizedDescription"], "root's");
    ASSERT_EQ(all["statuses"].size(), 1u) << all;
    EXPECT_EQ(all["statuses"][identifier]["status"], 3) << all;
    EXPECT_EQ(owner->request({{"op", "status"}, {"identifier", theirs}})["status"], 1);

    // The other uid drives its own configuration.
    const auto own = service->asOtherUser([&](ServiceClient& other) {
        // A second connection, made after the first has ended: ownership goes with the uid, not
        // with the connection that saved.
        return other.request({{"op", "status"}, {"identifier", theirs}}).dump();
    });
    EXPECT_EQ(json::parse(own.output)["status"], 1) << own.output;
}

TEST_F(OwnershipTest, SecretsReachTheProviderOnlyOverItsControlSocket) {
    // A distinctive text, so that finding it anywhere below can only mean a leak.
    const std::string secret = "tunneld-secret-7c41e9a2";
    const std::string secretBase64 = orvinta::base64::encode(secret);
    // The key under which the secret is filed; the configuration carries this reference and never
    // the secret itself.
    const std::string reference = orvinta::base64::encode(std::string("keychain-ref-1"));
    auto client = service->connect();
    client->request({{"op", "subscribe"}});
    json configuration = providerConfiguration("with a password");
    configuration["protocolConfiguration"]["passwordReference"] = reference;
    // Secrets travel beside the configuration, as an object from reference to base64 text.
    const json saved = client->request(
        {{"op", "save"}, {"configuration", configuration}, {"secrets", {{reference, secretBase64}}}});
    ASSERT_EQ(saved["ok"], true) << saved;
    EXPECT_FALSE(saved.dump().find(secretBase64) != std::string::npos) << "a reply does not hand secrets back";
    const std::string identifier = saved["configuration"]["identifier"];
    ASSERT_EQ(client->request({{"op", "start"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, 3);

    // Asks the scripted provider which secrets it holds. This proves that they arrived, without
    // which the searches below would show nothing.
    const json handed = client->request(
        {{"op", "message"}, {"identifier", identifier}, {"data", orvinta::base64::encode(std::string("secrets"))}});
    const auto data = orvinta::base64::decode(handed.value("data", ""));
    ASSERT_TRUE(data) << handed;
    EXPECT_EQ(json::parse(std::string(data->begin(), data->end())), json({{reference, secretBase64}}));

    const auto provider = service->providerPid();
    ASSERT_TRUE(provider);
    // Looks for both forms, since a leak could carry the secret either as it is or in base64.
    const auto holds = [&](const std::string& bytes) {
        return bytes.find(secret) != std::string::npos || bytes.find(secretBase64) != std::string::npos;
    };
    // Command line and environment are checked for the service as well as for the provider.
    for (const pid_t pid : {service->pid(), *provider}) {
        for (const char* file : {"cmdline", "environ"}) {
            EXPECT_FALSE(holds(orvinta::tunneld::testing::procFile(pid, file))) << pid << " " << file;
        }
    }
    // The provider's environment is clean (PATH, a private TMPDIR of this
    // run and the saving user's own group folder) and its only argument its
    // name.
    const std::string seen = orvinta::tunneld::testing::procFile(*provider, "environ");
    // Variables in environ are separated by NUL bytes. The leading NUL ties the match to the start
    // of a name, which works because PATH comes first.
    const std::string tmpKey = std::string(1, '\0') + "TMPDIR=";
    const auto tmpAt = seen.find(tmpKey);
    ASSERT_NE(tmpAt, std::string::npos) << seen;
    // The value runs from behind the key to the next NUL. PATH and its NUL take 66 bytes, so the
    // match is at 65, the search for the end starts at 66 and the value at 65 + 8 = 73.
    const std::filesystem::path temporary = seen.substr(tmpAt + tmpKey.size(), seen.find('\0', tmpAt + 1) - tmpAt - tmpKey.size());
    EXPECT_EQ(temporary.parent_path(), service->stateFolder());
    struct stat temporaryInfo {};
    // lstat does not follow links, so a symbolic link to a folder would fail the next check.
    ASSERT_EQ(::lstat(temporary.c_str(), &temporaryInfo), 0) << temporary;
    EXPECT_TRUE(S_ISDIR(temporaryInfo.st_mode));
    EXPECT_EQ(temporaryInfo.st_mode & 0777, 0700u);
    // The length is given because the text holds a NUL, at which the constructor would otherwise
    // stop: 65 characters and the NUL make 66.
    std::string environment("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\0", 66);
    environment += "TMPDIR=" + temporary.string() + std::string(1, '\0');
    environment += "XDG_DATA_HOME=" + temporary.string() + std::string(1, '\0');
    // These two are expected only if the user who saved, here the one running the test, has a
    // group folder.
    if (const auto group = orvinta::tunneld::groupFolderOf(::getuid())) {
        environment += "ORVINTA_GROUP_DIR=" + group->path.string() + std::string(1, '\0');
        environment += "ORVINTA_GROUP_OWNER=" + std::to_string(group->uid) + ":" + std::to_string(group->gid) +
                       std::string(1, '\0');
    }
    // Compares every byte, so an additional variable or another order fails too.
    EXPECT_EQ(seen, environment);
    EXPECT_EQ(orvinta::tunneld::testing::procFile(*provider, "cmdline"),
              std::string(orvinta::tunneld::testing::kScriptedProvider) + std::string(1, '\0'));

    struct stat folder {};
    ASSERT_EQ(::stat(service->stateFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(service->stateFolder())) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        // No permission bit for group or others on anything in the folder. A symbolic link would
        // fail as well, since lstat reports its mode as 0777.
        EXPECT_EQ(info.st_mode & 0077, 0u) << entry.path() << " is open to others";
        ++files;
    }
    // Keeps the loop from passing because it found nothing to look at.
    EXPECT_GT(files, 0);

    ASSERT_EQ(client->request({{"op", "stop"}, {"identifier", identifier}})["ok"], true);
    client->waitStatus(identifier, 1);
    // The run's TMPDIR goes once its provider has exited.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The status can change before the provider has exited, so the folder is polled for up to ten
    // seconds.
    while (std::filesystem::exists(temporary) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(temporary));
    // Read after the stop, so that it covers the whole run.
    const std::string log = service->log();
    // Also shows that the log has content, so the search for the secret means something.
    EXPECT_NE(log.find(identifier), std::string::npos) << "the log names the configuration";
    EXPECT_FALSE(holds(log)) << log;
}

}  // namespace
