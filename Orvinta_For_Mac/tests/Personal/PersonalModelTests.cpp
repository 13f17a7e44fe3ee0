// The personal-server model against a stand-in tunnel service that answers
// in time, late or never, and pushes the tunnel's status as a test scripts it.

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/PersonalServerModel.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "TempFolder.hpp"
#include "TunnelServicePeer.hpp"
#include "platform/MainBundle.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/IOThread.hpp"
#include "support/Sleepers.hpp"

namespace orvinta {
namespace {

using json = nlohmann::json;
using platform::NETunnelProviderManager;
using platform::PropertyValue;
using namespace std::chrono_literals;

// StartMonitorAndStopThroughTheService searches the saved configuration for this private key, so a
// change here must be repeated there or that check would pass without testing anything.
const char* const wireGuardText =
    "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nAddress = 10.0.0.2/24\n"
    "DNS = 10.0.0.1\n[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
    "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n";

// Turns an exception into a short word that tables can compare. The order of the handlers matters:
// system_error derives from std::exception, so the general handler has to stay last or a
// cancellation would be reported as "other: ...".
std::string problemCode(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        return problem.code;
    } catch (const boost::system::system_error& failure) {
        return failure.code() == boost::asio::error::operation_aborted ? "cancelled" : "system";
    } catch (const std::exception& other) {
        return std::string("other: ") + other.what();
    }
}

// Blocks until the coroutine behind the future has ended. get() uses the future up, so each one
// can be asked for its outcome once.
template <class T>
std::string outcomeOf(std::future<T>& future) {
    try {
        future.get();
        return "ok";
    } catch (...) {
        return problemCode(std::current_exception());
    }
}

// The calls as coroutines that own their arguments.
boost::asio::awaitable<void> listOnce(std::shared_ptr<PersonalServerModel> model) {
    co_await model->loadManagers("test");
}
// With save set the manager is written through the service's "save" request. Without it the
// configurations are read again through "loadAll", which is why the table test holds a different
// operation for each.
boost::asio::awaitable<void> writeOnce(std::shared_ptr<PersonalServerModel> model,
                                       std::shared_ptr<NETunnelProviderManager> manager, bool save) {
    co_await model->preferences(manager, save, "test");
}
boost::asio::awaitable<void> statsOnce(std::shared_ptr<PersonalServerModel> model,
                                       std::shared_ptr<NETunnelProviderManager> manager) {
    co_await model->readStats(manager->session());
}

// The model lives on the IO thread, so tests reach its state through io.call, io.run or
// io.eventually and not directly. The peer plays the tunnel service on a socket in a temporary
// folder: an override replaces its answer to one operation, and pushStatus moves a tunnel to
// another state. A test therefore scripts the service, starts a call on the model and then looks
// at the requests received and the state left behind.
class PersonalModel : public ::testing::Test {
protected:
    // The bundle values come first, then the reset, so that the deployment is worked out from
    // them. The bundle ID and the environment have to agree with the configurations that
    // savedPersonal builds, which carry "com.orvinta.test.tunnel" and "local". The client is
    // disconnected before the new peer starts, so no connection from an earlier test is carried
    // along.
    void SetUp() override {
        platform::mainbundle::setInfoDictionaryForTesting(
            PropertyValue::Dictionary{{"OrvintaEnvironment", "local"},
                                      {"OrvintaAPIURL", "http://127.0.0.1:9"},
                                      {"OrvintaAppBundleID", "com.orvinta.test"},
                                      {"CFBundleVersion", "7"}});
        AppConfiguration::resetDeploymentForTesting();
        platform::disconnectFromTunnelService();
        peer.emplace(socketPath);
    }
    // The answer threads call pushStatus, which uses the peer, so they are joined before it is
    // destroyed. Leaving one joinable would also end the whole process when the vector is
    // destroyed.
    void TearDown() override {
        for (auto& thread : answers) thread.join();
        platform::disconnectFromTunnelService();
        peer.reset();
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
    }

    // The model is created on the IO thread, the same one its main executor runs on. io.call hands
    // back the result, so it has finished with the local dependencies by the time they go out of
    // scope.
    std::shared_ptr<PersonalServerModel> makeModel(PersonalServerModel::Limits limits = shortLimits(),
                                                   std::shared_ptr<Sleeper> sleeper = nullptr) {
        PersonalServerModel::Dependencies d;
        d.mainExecutor = io.executor();
        d.sleeper = std::move(sleeper);
        d.vault = vault;
        d.extensionApproval = []() -> boost::asio::awaitable<void> { co_return; };
        d.limits = limits;
        return io.call([&] { return PersonalServerModel::create(d); });
    }
    // The rows of EveryCallEndsWithTheAnswerOrTheTimeout repeat these list, reread, save and stats
    // values as the expected pause lengths, so both places change together.
    static PersonalServerModel::Limits shortLimits() {
        PersonalServerModel::Limits limits;
        limits.list = 400ms;
        limits.reread = 400ms;
        limits.save = 800ms;
        limits.stats = 400ms;
        limits.monitorPause = 100ms;
        limits.poll = 20ms;
        return limits;
    }

    // Holds every request of `op` until answerHeld, which answers each with
    // the in-memory service's answer made by `reply`.
    void holdAnswers(const std::string& op, std::function<json(const json& request)> reply) {
        // Returning nullopt leaves the request unanswered, which is what makes the caller wait.
        // The request is kept whole because the later answer needs its id.
        peer->override(op, [this, reply](const json& request) -> std::optional<json> {
            std::lock_guard guard(answersMutex);
            heldAnswers.emplace_back(request, reply);
            return std::nullopt;
        });
    }
    // The list is swapped out under the lock and answered after it is released, so building and
    // sending an answer cannot block an override that needs the same mutex. The swap also empties
    // the list, so a second call does not answer the same request twice.
    void answerHeld() {
        std::vector<std::pair<json, std::function<json(const json&)>>> due;
        {
            std::lock_guard guard(answersMutex);
            due.swap(heldAnswers);
        }
        for (const auto& [request, reply] : due) {
            json answer = reply(request);
            // The answer goes to every connection, and the echoed id is what ties it to its
            // request.
            answer["id"] = request["id"];
            answer["ok"] = true;
            peer->sendToAll(answer);
        }
    }
    static json emptyList(const json&) { return json{{"configurations", json::array()}}; }
    // A configuration that already has an identifier keeps it. A new one gets a fixed identifier,
    // so this reply suits tests that create at most one configuration.
    static json savedAs(const json& request) {
        json configuration = request.at("configuration");
        if (!configuration.contains("identifier")) configuration["identifier"] = "00000000-0000-4000-8000-000000000001";
        return json{{"configuration", configuration}};
    }

    // A personal configuration of this build, saved through the service.
    std::shared_ptr<NETunnelProviderManager> savedPersonal(const std::string& profileID) {
        auto manager = NETunnelProviderManager::create();
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = "com.orvinta.test.tunnel";
        // The profile ID is what makes this configuration a personal one. The service's own
        // configurations in OfficialDiscoveryReportsOnlyTheServiceTunnel have the same provider
        // and environment but lack this entry.
        protocol.providerConfiguration =
            PropertyValue::Dictionary{{"personal_profile_id", profileID}, {"environment", "local"}};
        manager->setProtocolConfiguration(protocol);
        manager->setEnabled(true);
        std::promise<void> done;
        manager->saveToPreferences([&done](const auto&) { done.set_value(); });
        // The callback writes to a local promise by reference, so the function must not return
        // before it has run. Waiting also means that callers can read the identifier straight
        // away.
        done.get_future().wait();
        return manager;
    }
    // The stored status is changed before the event goes out, so a client that reacts to the event
    // by asking for the status gets the new one. The numbers are those of NEVPNStatus: 1 is
    // disconnected, 2 connecting, 3 connected and 5 disconnecting.
    void pushStatus(const std::string& identifier, int status) {
        peer->setStatus(identifier, json{{"status", status}});
        peer->pushEvent({{"event", "status"}, {"configuration", identifier}, {"status", status}});
    }
    std::vector<std::shared_ptr<NETunnelProviderManager>> loaded() {
        std::promise<std::vector<std::shared_ptr<NETunnelProviderManager>>> done;
        NETunnelProviderManager::loadAllFromPreferences([&done](const auto& managers, const auto&) { done.set_value(managers); });
        return done.get_future().get();
    }
    // Gives an empty string when the model has no manager or the manager has no identifier yet.
    std::string identifierOf(const std::shared_ptr<PersonalServerModel>& model) {
        return io.call([&] { return model->manager() ? model->manager()->identifier().value_or("") : std::string(); });
    }

    testing::TempFolder folder;
    std::filesystem::path socketPath = folder / "tunneld.sock";
    // Members are initialised in the order they are declared, so the folder and the path have to
    // stay above this line. The variable is then set before SetUp starts the peer on the same
    // path.
    testing::ScopedVariable socketVariable{"ORVINTA_TUNNELD_SOCKET", socketPath.string()};
    std::optional<testing::TunnelServicePeer> peer;
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::mutex answersMutex;
    // Threads started by the "start" and "stop" overrides to push a status after the request has
    // been answered.
    std::vector<std::thread> answers;
    std::vector<std::pair<json, std::function<json(const json&)>>> heldAnswers;
    // Declared last and so destroyed first, while the peer, the vault and the held answers that
    // its work may refer to still exist.
    testing::IOThread io;
};

TEST_F(PersonalModel, EveryCallEndsWithTheAnswerOrTheTimeout) {
    // The time-outs are pauses that wait until the test ends them: an answer
    // given while they wait is in time, one given after they ended is late.
    enum class Call { list, save, reread, stats };
    enum class Answer { inTime, late, never };
    const struct {
        const char* name;
        Call call;
        Answer answer;
        std::chrono::milliseconds limit;
        const char* outcome;
    } rows[] = {
        {"list in time", Call::list, Answer::inTime, 400ms, "ok"},
        {"list late", Call::list, Answer::late, 400ms, "tunnel_response_timeout"},
        {"list never", Call::list, Answer::never, 400ms, "tunnel_response_timeout"},
        {"save in time", Call::save, Answer::inTime, 800ms, "ok"},
        {"save late", Call::save, Answer::late, 800ms, "tunnel_response_timeout"},
        {"save never", Call::save, Answer::never, 800ms, "tunnel_response_timeout"},
        {"reread in time", Call::reread, Answer::inTime, 400ms, "ok"},
        {"reread late", Call::reread, Answer::late, 400ms, "tunnel_response_timeout"},
        {"reread never", Call::reread, Answer::never, 400ms, "tunnel_response_timeout"},
        {"stats in time", Call::stats, Answer::inTime, 400ms, "ok"},
        {"stats late", Call::stats, Answer::late, 400ms, "tunnel_response_timeout"},
        {"stats never", Call::stats, Answer::never, 400ms, "tunnel_response_timeout"},
    };
    // One sleeper serves all the rows, so pauses add up over the test and each row compares
    // against the count it began with.
    const auto sleeper = std::make_shared<testing::SteppingSleeper>(std::make_shared<platform::ManualClock>());
    const auto model = makeModel(shortLimits(), sleeper);
    const auto saved = savedPersonal("5D3C0C9E-2F0B-4C55-9C59-3B9E8B2C4A11");
    // The stats rows send a message through this manager's session, so its tunnel is reported as
    // connected beforehand.
    pushStatus(*saved->identifier(), 3);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Overrides outlast the row that set them. Without this the "loadAll" held for the list
        // rows would still swallow requests during the save rows.
        peer->clearOverride("loadAll");
        peer->clearOverride("save");
        peer->clearOverride("message");
        sleeper->hold();
        const std::size_t pausesBefore = sleeper->count();
        std::future<void> call;
        switch (row.call) {
            case Call::list:
                holdAnswers("loadAll", emptyList);
                call = io.start(listOnce(model));
                break;
            case Call::save:
                holdAnswers("save", savedAs);
                call = io.start(writeOnce(model, saved, true));
                break;
            case Call::reread:
                // The list is built when the answer is sent and holds what the service really has,
                // so the reread finds the saved manager. The empty list used for the list rows
                // would not contain it.
                holdAnswers("loadAll", [this](const json&) { return json{{"configurations", peer->configurations()}}; });
                call = io.start(writeOnce(model, saved, false));
                break;
            case Call::stats:
                holdAnswers("message", [](const json&) {
                    const std::string stats = R"({"state":"running","rx_bytes":"10","tx_bytes":"20","lease_remaining_ms":0})";
                    return json{{"data", base64::encode(std::vector<std::uint8_t>(stats.begin(), stats.end()))}};
                });
                call = io.start(statsOnce(model, saved));
                break;
        }
        // The request is out and its time-out waits.
        ASSERT_TRUE(io.eventually([&] {
            std::lock_guard guard(answersMutex);
            // Both conditions are needed. Answering before the request arrived would answer
            // nothing, and releasing before the time-out is held would leave nothing to end.
            return !heldAnswers.empty() && sleeper->held() == 1;
        }));
        // Late and never look the same up to here: the time-out ends while the request is still
        // open. They part further down, where only the late row gets its answer.
        if (row.answer == Answer::inTime)
            answerHeld();
        else
            sleeper->release();
        EXPECT_EQ(outcomeOf(call), row.outcome);
        sleeper->release();
        const auto pauses = sleeper->pauses();
        ASSERT_EQ(pauses.size(), pausesBefore + 1) << "one pause: the time-out";
        EXPECT_EQ(pauses.back(), row.limit) << "no call waits past its limit";
        // A save that is never answered leaves its write pending for the rest of the test. That
        // row is the last of the saves for this reason: a save row added after it would start with
        // that write still out.
        if (row.call == Call::save) {
            // A save's write stays pending until the service answers, however late.
            EXPECT_EQ(io.call([&] { return model->pendingPreferenceWrites().size(); }), row.answer == Answer::inTime ? 0u : 1u);
        }
        if (row.answer == Answer::late) answerHeld();
        if (row.call == Call::save && row.answer == Answer::late)
            EXPECT_TRUE(io.eventually([&] { return model->pendingPreferenceWrites().empty(); }, 2s));
        std::lock_guard guard(answersMutex);
        // Drops what the never rows left behind. Otherwise the next row would find a held request
        // at once and go on before its own had arrived.
        heldAnswers.clear();
    }
}

TEST_F(PersonalModel, ACancelledWaitEndsAtOnceAndStatsThatDoNotDecodeAreUnavailable) {
    const auto model = makeModel();
    holdAnswers("loadAll", emptyList);
    boost::asio::cancellation_signal signal;
    auto waiting = io.start(listOnce(model), &signal);
    // The request has to be out before the cancellation, so that a wait in progress is cut short
    // and not a call that has yet to begin.
    ASSERT_TRUE(peer->waitForRequests("loadAll"));
    const auto begun = std::chrono::steady_clock::now();
    io.cancel(signal);
    EXPECT_EQ(outcomeOf(waiting), "cancelled");
    // The list time-out is 400 ms, so an end within 300 ms can only come from the cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 300ms);

    const auto saved = savedPersonal("5D3C0C9E-2F0B-4C55-9C59-3B9E8B2C4A11");
    pushStatus(*saved->identifier(), 3);
    // The replies are an answer with no data field, data that is not JSON, and JSON that lacks the
    // state and gives a number where the valid replies elsewhere use a string. All of them are
    // well-formed answers with "ok" set, so the failure must come from reading the stats.
    for (const char* reply : {"", "not json", R"({"rx_bytes": 5})"}) {
        SCOPED_TRACE(reply);
        const std::string text = reply;
        // The text is captured by value because the override stays installed after this round's
        // local string is gone.
        peer->override("message", [text](const json& request) -> std::optional<json> {
            json answer{{"id", request["id"]}, {"ok", true}};
            if (!text.empty()) answer["data"] = base64::encode(std::vector<std::uint8_t>(text.begin(), text.end()));
            return answer;
        });
        auto stats = io.start(statsOnce(model, saved));
        EXPECT_EQ(outcomeOf(stats), "tunnel_unavailable");
    }
}

TEST_F(PersonalModel, LoadAdoptsTheLivePersonalConfigurationAndRecordsATimedOutRead) {
    const PersonalProfile stored("Home", wireGuardText);
    PersonalProfileStore(vault).save(stored);
    const auto model = makeModel();
    const auto idle = savedPersonal("11111111-1111-4111-8111-111111111111");
    const auto running = savedPersonal(stored.id().uuidString());
    pushStatus(*running->identifier(), 3);

    io.run(model->load());
    // Loading twice must leave the same picture as loading once: one profile in the list and the
    // running tunnel adopted.
    io.run(model->load());
    io.call([&] {
        EXPECT_EQ(model->profiles().size(), 1u);
        EXPECT_TRUE(model->observing());
        ASSERT_TRUE(model->manager());
        EXPECT_EQ(model->manager()->identifier(), running->identifier()) << "the live one of two";
        EXPECT_EQ(model->active(), stored.id());
        EXPECT_EQ(model->state(), ConnectionState::connecting) << "no verified traffic yet";
        EXPECT_TRUE(model->monitoring());
        EXPECT_EQ(model->activeProtocolTitle(), "WireGuard");
    });

    // The tunnel goes down: the status notification alone settles the model.
    pushStatus(*running->identifier(), 1);
    EXPECT_TRUE(io.eventually([&] { return !model->active() && !model->monitoring(); }));
    EXPECT_EQ(io.call([&] { return model->state(); }), ConnectionState::disconnected);

    // These requests are never answered, so the load that follows ends by its 400 ms list limit.
    // It does not throw, and the time-out is found in the diagnostic instead.
    holdAnswers("loadAll", emptyList);
    PersonalProfileStore(vault).save(PersonalProfile("Office", wireGuardText));
    io.run(model->load());
    io.call([&] {
        EXPECT_EQ(model->lastOwnershipDiagnostic(), "personal-load:tunnel_response_timeout");
        EXPECT_EQ(model->profiles().size(), 2u) << "the profiles are read before the service";
    });
}

TEST_F(PersonalModel, StartMonitorAndStopThroughTheService) {
    PersonalProfile profile("Home", wireGuardText);
    PersonalProfileStore(vault).save(profile);
    const auto model = makeModel();
    io.run(model->load());

    // The service starts the tunnel when asked: connecting, then connected.
    peer->override("start", [this](const json& request) -> std::optional<json> {
        const std::string identifier = request["identifier"];
        std::lock_guard guard(answersMutex);
        // The pushes come from a separate thread because the override has to return first for the
        // start request to be answered. With 50 ms before each, the model sees the answer, then
        // connecting, then connected.
        answers.emplace_back([this, identifier] {
            std::this_thread::sleep_for(50ms);
            pushStatus(identifier, 2);
            std::this_thread::sleep_for(50ms);
            pushStatus(identifier, 3);
        });
        return json{{"id", request["id"]}, {"ok", true}};
    });
    // Atomic because the test changes it while the override may be reading it for the monitor.
    std::atomic<bool> verified{false};
    peer->override("message", [&verified](const json& request) -> std::optional<json> {
        // Both replies say "running". They differ in the handshake, the counters and
        // data_verified, so the test shows that a running tunnel alone does not count as
        // connected.
        const std::string stats = verified ? R"({"state":"running","last_handshake_at":"2026-12-16T10:00:00Z",)"
                                             R"("rx_bytes":"100","tx_bytes":"200","lease_remaining_ms":0,"data_verified":true})"
                                           : R"({"state":"running","rx_bytes":"0","tx_bytes":"0","lease_remaining_ms":0})";
        return json{{"id", request["id"]},
                    {"ok", true},
                    {"data", base64::encode(std::vector<std::uint8_t>(stats.begin(), stats.end()))}};
    });
    io.run(model->connect(profile));
    const auto starts = peer->requestsOf("start");
    ASSERT_EQ(starts.size(), 1u);
    const auto saves = peer->requestsOf("save");
    ASSERT_FALSE(saves.empty());
    // The last save is the one that matters, as connecting may write the configuration more than
    // once.
    const json saved = saves.back()["configuration"];
    EXPECT_NE(saved["protocolConfiguration"]["providerConfiguration"].dump().find(profile.id().uuidString()), std::string::npos);
    EXPECT_EQ(saved["localizedDescription"], "Orvinta · Home");
    EXPECT_EQ(saved.dump().find("AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="), std::string::npos)
        << "the private key travels only in the start option";
    io.call([&] {
        EXPECT_EQ(model->active(), profile.id());
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(model->statusText(), L10n::text("隧道已建立，等待握手"));
    });

    // A second start while one runs is refused at once.
    auto second = io.start(model->connect(profile));
    EXPECT_EQ(outcomeOf(second), "tunnel_stop_pending");

    verified = true;
    EXPECT_TRUE(io.eventually([&] { return model->state() == ConnectionState::connected; }));
    // Verification is not kept once gained: the monitor asks again after its 100 ms pause, and a
    // reply without verified data takes the model back to connecting.
    verified = false;
    EXPECT_TRUE(io.eventually([&] { return model->state() == ConnectionState::connecting && !model->verified(); }));

    // The running profile can be neither saved nor deleted.
    io.call([&] {
        // save refuses by throwing, whereas deleteProfile returns normally and leaves the profile
        // in place. That is why the second one is checked through the store.
        try {
            model->save(profile);
            ADD_FAILURE() << "saved while running";
        } catch (const APIProblem& problem) {
            EXPECT_EQ(problem.code, "device_busy");
        }
    });
    io.run(model->deleteProfile(profile.id()));
    EXPECT_EQ(PersonalProfileStore(vault).all().size(), 1u);

    // A stop naming another profile leaves the tunnel running.
    EXPECT_FALSE(io.run(model->disconnect(UUID::random())));
    io.call([&] {
        EXPECT_EQ(model->error(), L10n::text("当前连接已变化，请重新选择。"));
        EXPECT_EQ(model->active(), profile.id());
    });
    EXPECT_TRUE(peer->requestsOf("stop").empty());

    // The stop is answered at once, but the tunnel is reported down only 150 ms later. disconnect
    // has to wait for that status, because the model is expected to be inactive as soon as it
    // returns true.
    peer->override("stop", [this](const json& request) -> std::optional<json> {
        const std::string identifier = request["identifier"];
        std::lock_guard guard(answersMutex);
        answers.emplace_back([this, identifier] {
            pushStatus(identifier, 5);
            std::this_thread::sleep_for(150ms);
            pushStatus(identifier, 1);
        });
        return json{{"id", request["id"]}, {"ok", true}};
    });
    EXPECT_TRUE(io.run(model->disconnect(profile.id())));
    io.call([&] {
        EXPECT_FALSE(model->active());
        EXPECT_EQ(model->state(), ConnectionState::disconnected);
        EXPECT_FALSE(model->monitoring());
    });

    // The next start reuses the one personal configuration.
    const std::string first = identifierOf(model);
    PersonalProfile other("Office", wireGuardText);
    PersonalProfileStore(vault).save(other);
    // The "start" override is still installed, so this tunnel also comes up by itself. Switching
    // profiles rewrites the existing configuration, so the identifier stays the same and the
    // service still holds just one.
    io.run(model->connect(other));
    EXPECT_EQ(identifierOf(model), first);
    EXPECT_EQ(peer->configurations().size(), 1u);
}

TEST_F(PersonalModel, AStartWhoseSaveTimesOutStaysPendingUntilTheServiceAnswers) {
    PersonalProfile profile("Home", wireGuardText);
    PersonalProfileStore(vault).save(profile);
    auto limits = shortLimits();
    limits.save = 300ms;
    const auto model = makeModel(limits);
    io.run(model->load());
    // Held only after the first load, so the save made by connect is the one that gets stuck.
    holdAnswers("save", savedAs);

    auto start = io.start(model->connect(profile));
    EXPECT_EQ(outcomeOf(start), "tunnel_response_timeout");
    io.call([&] {
        EXPECT_EQ(model->active(), profile.id()) << "the write may still land";
        EXPECT_EQ(model->state(), ConnectionState::connecting);
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(model->pendingPreferenceWrites().size(), 1u);
    });
    EXPECT_FALSE(io.run(model->disconnect(profile.id()))) << "a stop cannot be confirmed while the write is out";

    // Once the late answer arrives the status is read again: nothing runs.
    answerHeld();
    // The start had already failed with the time-out, so the late answer completes the write
    // without any tunnel coming up. Only then can the model let go of the profile it had kept as
    // active.
    EXPECT_TRUE(io.eventually([&] { return model->pendingPreferenceWrites().empty() && !model->active(); }, 3s));
    EXPECT_EQ(io.call([&] { return model->state(); }), ConnectionState::disconnected);
}

// An OpenVPN profile with `remotes` remote lines and the given poll time-out.
std::string openVPNText(int remotes, int poll) {
    std::ifstream file(ORVINTA_OPENVPN_SAMPLE);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string lines;
    for (int i = 0; i < remotes; ++i) lines += "remote 192.0.2." + std::to_string(i + 1) + " 1194\n";
    lines += "server-poll-timeout " + std::to_string(poll) + "\n";
    // The sample must contain exactly this line. If it did not, find would return npos and replace
    // would throw std::out_of_range.
    const auto at = text.find("remote vpn.example.com\n");
    return text.replace(at, std::string("remote vpn.example.com\n").size(), lines);
}

// WireGuard gets a fixed 15 s here, while OpenVPN depends on the remotes and the poll time-out.
// The result is bounded: 20 remotes at 20 s would be 400 s of polling alone, yet the wait is 180
// s. One remote at 4 s still gets 40 s.
TEST_F(PersonalModel, StartWaitLimits) {
    const struct {
        const char* name;
        std::string text;
        std::int64_t seconds;
    } rows[] = {
        {"wireguard", wireGuardText, 15},
        {"openvpn 2 remotes, 10 s", openVPNText(2, 10), 62},
        {"openvpn 20 remotes, 20 s", openVPNText(20, 20), 180},
        {"openvpn 1 remote, 4 s", openVPNText(1, 4), 40},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PersonalServerModel::startWaitLimit(PersonalProfile("x", row.text)).count(), row.seconds) << row.name;
}

TEST_F(PersonalModel, OfficialDiscoveryReportsOnlyTheServiceTunnel) {
    const auto model = makeModel();
    EXPECT_FALSE(io.run(model->officialTunnelSignature()).signature) << "nothing saved";

    const auto personal = savedPersonal("5D3C0C9E-2F0B-4C55-9C59-3B9E8B2C4A11");
    pushStatus(*personal->identifier(), 3);
    EXPECT_TRUE(peer->waitForRequests("status"));
    // The next check expects nothing to be found, and it would also pass if the tunnel had not
    // come up yet. Waiting until a freshly loaded manager reports it as connected rules that out.
    ASSERT_TRUE(io.eventually([&] {
        for (const auto& m : loaded())
            if (m->identifier() == personal->identifier() && m->connection().status() == platform::NEVPNStatus::connected)
                return true;
        return false;
    })) << "the personal tunnel runs";
    const auto onlyPersonal = io.run(model->officialTunnelSignature());
    EXPECT_FALSE(onlyPersonal.signature) << "a running personal tunnel is never the service's";

    // Builds the service's own kind of configuration: like savedPersonal, but with an optional
    // session ID and no personal profile ID.
    const auto service = [](std::optional<std::string> session) {
        auto manager = NETunnelProviderManager::create();
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = "com.orvinta.test.tunnel";
        PropertyValue::Dictionary configuration{{"environment", "local"}};
        if (session) configuration.emplace("session_id", *session);
        protocol.providerConfiguration = configuration;
        manager->setProtocolConfiguration(protocol);
        manager->setEnabled(true);
        std::promise<void> done;
        manager->saveToPreferences([&done](const auto&) { done.set_value(); });
        done.get_future().wait();
        return manager;
    };
    // The signature joins the word "packet", the session ID or "unknown", and the connection time
    // in seconds since 1970. The date pushed below comes to 1800000000.0, so it has to change
    // together with these strings.
    const struct {
        const char* name;
        std::optional<std::string> session;
        const char* signature;
    } rows[] = {
        {"with a session", std::string("sess-42"), "packet:sess-42:1800000000.0"},
        {"without one", std::nullopt, "packet:unknown:1800000000.0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto manager = service(row.session);
        // The connection date is put in both the stored status and the event, so the client gets
        // the same value whichever of them it uses.
        peer->setStatus(*manager->identifier(), json{{"status", 3}, {"connectedDate", "2027-01-15T08:00:00Z"}});
        peer->pushEvent({{"event", "status"},
                         {"configuration", *manager->identifier()},
                         {"status", 3},
                         {"connectedDate", "2027-01-15T08:00:00Z"}});
        ASSERT_TRUE(io.eventually([&] {
            for (const auto& m : loaded()) if (m->identifier() == manager->identifier() && m->connection().status() == platform::NEVPNStatus::connected) return true;
            return false;
        }));
        // The personal tunnel from above is still connected during these rows, so discovery has to
        // pick the service's tunnel out of two running ones.
        const auto found = io.run(model->officialTunnelSignature());
        EXPECT_EQ(found.sessionID, row.session);
        EXPECT_EQ(found.signature, row.signature);
        // Takes the tunnel down and removes it, so that the second row cannot find the first row's
        // session.
        pushStatus(*manager->identifier(), 1);
        std::promise<void> removed;
        manager->removeFromPreferences([&removed](const auto&) { removed.set_value(); });
        removed.get_future().wait();
    }
}

}  // namespace
}  // namespace orvinta
