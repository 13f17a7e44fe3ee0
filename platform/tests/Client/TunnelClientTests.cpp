/*
 * Drives the tunnel manager client against a scripted service on a socket in a temporary folder,
 * and checks both what callers get back and what went over the wire. A test typically saves a
 * manager, then makes the peer answer, stay silent, refuse, push an event or drop the connection,
 * and waits for the result through a future or a notification log. Notifications without a queue
 * arrive on another thread, so what they record is locked and waits on it are bounded. The
 * client's connection and time limit outlive a single test, which is why the fixture resets them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFolder.hpp"
#include "support/TunnelServicePeer.hpp"
#include "platform/Keychain.hpp"
#include "platform/PlatformError.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NEVPNSharedManager.hpp"
#include "platform/netext/NotificationCenter.hpp"
#include "platform/netext/TunnelServiceClient.hpp"

using namespace orvinta;
using platform::NETunnelProviderManager;
using platform::NEVPNStatus;
using json = nlohmann::json;

namespace {

using TunnelManagers = std::vector<std::shared_ptr<NETunnelProviderManager>>;

// Waits for a client answer; the bound only keeps a hanging client from
// hanging the whole test program.
template <class T>
T awaitClientAnswer(std::future<T>& answer) {
    // Throws on a timeout because get() would block without limit. The exception fails the running
    // test and lets the next one start.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("the client never answered");
    return answer.get();
}

// Turns the callback form into a blocking call. The calling thread sleeps until the completion has
// run, so this must not be called from the thread that delivers completions. An empty result means
// success.
std::optional<platform::PlatformError> saveTunnelManager(NETunnelProviderManager& manager) {
    std::promise<std::optional<platform::PlatformError>> done;
    auto answer = done.get_future();
    manager.saveToPreferences([&done](const auto& error) { done.set_value(error); });
    return awaitClientAnswer(answer);
}

// Reads the saved settings back into this same manager, replacing what it holds;
// loadAllTunnelManagers makes new objects instead.
std::optional<platform::PlatformError> reloadTunnelManager(NETunnelProviderManager& manager) {
    std::promise<std::optional<platform::PlatformError>> done;
    auto answer = done.get_future();
    manager.loadFromPreferences([&done](const auto& error) { done.set_value(error); });
    return awaitClientAnswer(answer);
}

std::optional<platform::PlatformError> removeTunnelManager(NETunnelProviderManager& manager) {
    std::promise<std::optional<platform::PlatformError>> done;
    auto answer = done.get_future();
    manager.removeFromPreferences([&done](const auto& error) { done.set_value(error); });
    return awaitClientAnswer(answer);
}

// The completion has two arguments and a promise holds one value, so both are copied into a pair.
// The copied pointers keep the managers alive after the callback returns.
std::pair<TunnelManagers, std::optional<platform::PlatformError>> loadAllTunnelManagers() {
    std::promise<std::pair<TunnelManagers, std::optional<platform::PlatformError>>> done;
    auto answer = done.get_future();
    NETunnelProviderManager::loadAllFromPreferences(
        [&done](const auto& managers, const auto& error) { done.set_value({managers, error}); });
    return awaitClientAnswer(answer);
}

// Gives domain and code as one text, such as "NEVPNErrorDomain 5", so that a failed comparison
// prints both. The message is left out and is checked separately where it matters.
std::string describeVPNError(const std::optional<platform::PlatformError>& error) {
    if (!error) return "none";
    return error->domain() + " " + std::to_string(error->code());
}

// What an observer saw: the sender's address and the sender's status at the
// moment of delivery.
struct SeenVPNNotification {
    // Kept for comparing addresses; it does not keep the sender alive.
    const void* sender;
    NEVPNStatus status;
    // Tells whether a delivery came on the test's own thread or on another one.
    std::thread::id thread;
};

// Collects deliveries from whichever thread runs the observer while the test thread waits. The
// mutex guards the list, and readers get a copy, so a later delivery cannot disturb a test that is
// going through it.
class VPNNotificationLog {
public:
    void add(SeenVPNNotification seen) {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        changed_.notify_all();
    }
    // Returns once at least this many deliveries were recorded, or false after 30 seconds. More
    // than asked for also passes, so a test that needs an exact number checks the size of seen()
    // afterwards. Entries that came before the call count too.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= count; });
    }
    std::vector<SeenVPNNotification> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenVPNNotification> seen_;
};

// Removes an observer when the test ends, whatever happens.
class ScopedVPNObserver {
public:
    explicit ScopedVPNObserver(platform::NotificationCenter::Token token) : token_(token) {}
    ~ScopedVPNObserver() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
    // A copy would carry the same token and take the observer away as soon as either of the two
    // objects died.
    ScopedVPNObserver(const ScopedVPNObserver&) = delete;
    ScopedVPNObserver& operator=(const ScopedVPNObserver&) = delete;
    platform::NotificationCenter::Token token() const { return token_; }

private:
    platform::NotificationCenter::Token token_;
};

// Records deliveries of the status notification in the log. The callback keeps a reference to the
// log, so the log has to be declared before the returned observer: locals die in reverse order,
// and the observer is then removed first. Without a filter, notifications from different senders
// are recorded.
ScopedVPNObserver observeVPNStatus(VPNNotificationLog& log, platform::NotificationCenter::SenderFilter filter = {},
                                   std::optional<boost::asio::any_io_executor> queue = std::nullopt) {
    // The type can be neither copied nor moved; returning it works because the object is built
    // directly in the caller's variable.
    return ScopedVPNObserver(platform::NotificationCenter::defaultCenter().addObserver(
        platform::NEVPNStatusDidChangeNotification, filter, std::move(queue),
        [&log](const platform::Notification& notification) {
            const auto connection = notification.sender<platform::NEVPNConnection>();
            // The status is read inside the callback, not later by the test, so the log shows
            // whether the session had already changed when its notification was delivered. A
            // missing sender is recorded as invalid.
            log.add({connection.get(), connection ? connection->status() : NEVPNStatus::invalid,
                     std::this_thread::get_id()});
        }));
}

// Gives each test its own service, socket and data folder. The members are declared in the order
// they depend on each other: the folder, the path in it, the environment variables that use both,
// and the peer, which the constructor body starts last.
class TunnelClient : public ::testing::Test {
protected:
    TunnelClient() {
        // Members are set up before this body runs, so the socket variable already names the new
        // path. A connection left from an earlier test is dropped here, and the next call has to
        // connect to this test's peer.
        platform::disconnectFromTunnelService();
        peer.emplace(socketPath);
    }
    ~TunnelClient() override {
        // Runs before the members are destroyed, so the client lets go while the peer is still
        // there and does not see this as a service that went away.
        platform::disconnectFromTunnelService();
        // One test shortens the limit to 200 ms; putting it back here covers a test that stops
        // early as well.
        platform::setTunnelServiceRequestTimeout(std::chrono::seconds(60));
    }

    // A manager with every setting filled in.
    static std::shared_ptr<NETunnelProviderManager> fullManager(std::optional<std::vector<std::uint8_t>> reference) {
        auto manager = NETunnelProviderManager::create();
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = "com.orvinta.test.tunnel";
        protocol.providerConfiguration = platform::PropertyValue::Dictionary{
            {"session_id", "s-1"},
            {"port", 443},
            {"blob", platform::PropertyValue::Data{0, 1, 255}},
            {"nested", platform::PropertyValue::Array{true, 1.5}}};
        protocol.serverAddress = "Orvinta";
        protocol.username = "user@example.com";
        protocol.passwordReference = std::move(reference);
        protocol.disconnectOnSleep = true;
        protocol.includeAllNetworks = true;
        protocol.excludeLocalNetworks = true;
        protocol.enforceRoutes = true;
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("Orvinta");
        manager->setEnabled(true);
        manager->setOnDemandEnabled(true);
        manager->setOnDemandRules({platform::PropertyValue::Dictionary{{"action", "connect"}}});
        return manager;
    }

    // Saves a full manager without a password reference. The result is checked with EXPECT because
    // ASSERT needs a function that returns void; after a failed save the manager is still
    // returned, without the identifier that callers go on to read.
    std::shared_ptr<NETunnelProviderManager> savedManager(bool enabled = true) {
        auto manager = fullManager(std::nullopt);
        manager->setEnabled(enabled);
        EXPECT_EQ(describeVPNError(saveTunnelManager(*manager)), "none");
        return manager;
    }

    orvinta::testing::TempFolder folder;
    std::filesystem::path socketPath = folder / "tunneld.sock";
    // Set for the life of the fixture, this is how the client finds the peer's socket.
    orvinta::testing::ScopedVariable socketVariable{"ORVINTA_TUNNELD_SOCKET", socketPath.string()};
    orvinta::testing::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    std::optional<orvinta::testing::TunnelServicePeer> peer;
};

TEST_F(TunnelClient, SavedConfigurationsComeBackWithEverySetting) {
    const platform::KeychainQuery item{"com.orvinta.openvpn", "user@example.com", std::nullopt, true};
    ASSERT_TRUE(platform::Keychain::standard().add(item, {platform::KeychainItem{{'h', 'u', 'n', 't'}, {}}.data, {}}).ok());
    // The reference is an opaque handle to the stored item. It goes into the protocol in place of
    // the password.
    const auto reference = platform::Keychain::persistentReference(item);
    auto first = fullManager(reference);
    EXPECT_EQ(first->connection().status(), NEVPNStatus::invalid) << "never saved";

    ASSERT_EQ(describeVPNError(saveTunnelManager(*first)), "none");
    ASSERT_TRUE(first->identifier());
    EXPECT_EQ(first->connection().status(), NEVPNStatus::disconnected);

    // The password behind the reference travels beside the configuration,
    // and only there.
    const auto saves = peer->requestsOf("save");
    ASSERT_EQ(saves.size(), 1u);
    std::string referenceText = saves[0]["configuration"]["protocolConfiguration"]["passwordReference"];
    // The key is the reference as it is written in the configuration, and the value is the four
    // password bytes in base64. That lets the service match a secret to the configuration that
    // needs it.
    EXPECT_EQ(saves[0]["secrets"], (json{{referenceText, "aHVudA=="}}));
    // Searches the whole configuration as text, so the password would be found in whatever field
    // it had slipped into.
    EXPECT_EQ(saves[0]["configuration"].dump().find("aHVudA=="), std::string::npos);

    auto second = NETunnelProviderManager::create();
    second->setLocalizedDescription("Second");
    ASSERT_EQ(describeVPNError(saveTunnelManager(*second)), "none");

    const auto [loaded, error] = loadAllTunnelManagers();
    ASSERT_EQ(describeVPNError(error), "none");
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_NE(loaded[0], first) << "every load hands out new objects";
    // The list comes back in the order of saving: first at index 0, second at index 1.
    EXPECT_EQ(loaded[0]->identifier(), first->identifier());
    EXPECT_EQ(loaded[0]->protocolConfiguration(), first->protocolConfiguration());
    EXPECT_EQ(loaded[0]->localizedDescription(), "Orvinta");
    EXPECT_TRUE(loaded[0]->isEnabled());
    EXPECT_TRUE(loaded[0]->isOnDemandEnabled());
    EXPECT_EQ(loaded[0]->onDemandRules(), first->onDemandRules());
    EXPECT_EQ(loaded[0]->connection().status(), NEVPNStatus::disconnected);
    // The session leads back to the very manager that owns it, not to another object for the same
    // configuration.
    EXPECT_EQ(loaded[0]->session()->manager(), loaded[0]);
    EXPECT_EQ(loaded[1]->identifier(), second->identifier());
    // A manager saved without a protocol comes back without one, rather than with an empty
    // protocol.
    EXPECT_EQ(loaded[1]->protocolConfiguration(), std::nullopt);
    EXPECT_FALSE(loaded[1]->isEnabled());

    // Saving again keeps the identifier and replaces the settings.
    loaded[1]->setLocalizedDescription("Renamed");
    ASSERT_EQ(describeVPNError(saveTunnelManager(*loaded[1])), "none");
    // The rename was saved through another object, so second learns of it by reloading. The count
    // of two below shows that the save replaced the record and did not add one.
    ASSERT_EQ(describeVPNError(reloadTunnelManager(*second)), "none");
    EXPECT_EQ(second->localizedDescription(), "Renamed");
    EXPECT_EQ(peer->configurations().size(), 2u);
}

// A status that comes along with a list, reload or save answer is the
// manager's at once; only an answer without one makes the client ask for it.
// The service reports "connected" when asked, the answers carry "connecting".
TEST_F(TunnelClient, AStatusThatComesWithAnAnswerIsTakenWithoutAskingForIt) {
    const auto saved = savedManager();
    const std::string identifier = *saved->identifier();
    const json configuration = peer->configurations().at(0);
    // Sets what the peer answers when asked, here 3 for connected. The overridden answers carry 2
    // for connecting, so the status a manager ends up with tells which of the two sources was
    // used.
    peer->setStatus(identifier, {{"status", 3}});
    const json carried = {{"status", 2}};
    struct Case {
        const char* op;
        bool carries;
    };
    for (const Case& c : {Case{"loadAll", true}, Case{"loadAll", false}, Case{"reload", true}, Case{"reload", false},
                          Case{"save", true}, Case{"save", false}}) {
        SCOPED_TRACE(std::string(c.op) + (c.carries ? " with a status" : " without one"));
        // A reload goes over the wire as the same operation as a full load, so both are overridden
        // and counted under "loadAll".
        const std::string op = std::string(c.op) == "reload" ? "loadAll" : c.op;
        if (c.carries) {
            peer->override(op, [&](const json& request) -> std::optional<json> {
                // The request's id is echoed because the client pairs an answer with its call by
                // that number.
                json reply{{"id", request.value("id", 0)}, {"ok", true}};
                if (op == "save") {
                    reply["configuration"] = configuration;
                    reply["status"] = carried;
                } else {
                    reply["configurations"] = json::array({configuration});
                    // A list answer keys its statuses by configuration identifier; a save answer
                    // concerns one configuration and has a single status instead.
                    reply["statuses"] = {{identifier, carried}};
                }
                return reply;
            });
        }
        // Taken as a baseline because the peer's list keeps growing: savedManager and the refresh
        // that ends each round may have asked for a status too.
        const std::size_t asked = peer->requestsOf("status").size();
        std::shared_ptr<NETunnelProviderManager> manager;
        if (op == "save") {
            manager = saved;
            ASSERT_EQ(describeVPNError(saveTunnelManager(*manager)), "none");
        } else if (std::string(c.op) == "reload") {
            manager = saved;
            ASSERT_EQ(describeVPNError(reloadTunnelManager(*manager)), "none");
        } else {
            const auto [loaded, error] = loadAllTunnelManagers();
            ASSERT_EQ(describeVPNError(error), "none");
            ASSERT_EQ(loaded.size(), 1u);
            manager = loaded[0];
        }
        EXPECT_EQ(manager->connection().status(), c.carries ? NEVPNStatus::connecting : NEVPNStatus::connected);
        // With a carried status the difference is 0; without one it is exactly 1, so the client
        // neither skips the question nor repeats it.
        EXPECT_EQ(peer->requestsOf("status").size() - asked, c.carries ? 0u : 1u);
        // Must come before the refresh below. That refresh loads through "loadAll", and with the
        // override still in place it would take the carried status again instead of the peer's
        // own.
        peer->clearOverride(op);
        // Back to the service's own reading for the next case.
        ASSERT_EQ(describeVPNError(reloadTunnelManager(*saved)), "none");
    }
}

TEST_F(TunnelClient, AReferenceThatDoesNotResolveIsSavedWithoutASecret) {
    // Nothing was added to the keychain for this query. The reference made from it is well formed
    // but leads nowhere, whereas the bytes 1, 2, 3 of the second row are no reference at all.
    const platform::KeychainQuery missing{"com.orvinta.openvpn", "nobody", std::string("group"), false};
    const struct {
        const char* name;
        std::vector<std::uint8_t> reference;
    } cases[] = {
        {"no such item", platform::Keychain::persistentReference(missing)},
        {"not a reference", {1, 2, 3}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto manager = fullManager(row.reference);
        ASSERT_EQ(describeVPNError(saveTunnelManager(*manager)), "none");
        const auto save = peer->requestsOf("save").back();
        // The key is left out entirely when there is nothing to send. A reference that cannot be
        // resolved is not an error, so the save succeeds.
        EXPECT_FALSE(save.contains("secrets"));
        const auto [loaded, error] = loadAllTunnelManagers();
        ASSERT_FALSE(loaded.empty());
        // Each round adds a configuration, so the last one loaded is the one just saved. Its
        // reference survives unchanged even though it led to no password.
        EXPECT_EQ(loaded.back()->protocolConfiguration()->passwordReference, row.reference);
    }
}

TEST_F(TunnelClient, CallsFailInsteadOfHangingWhenTheServiceIsGone) {
    const auto unavailable = "NEVPNErrorDomain 5";

    // Gone in the middle of a call: the answer never comes.
    for (const std::string op : {"loadAll", "save"}) {
        SCOPED_TRACE(op);
        // Answering with nothing keeps the request open, so the call is certain to be unfinished
        // when the connection drops.
        peer->override(op, [](const json&) { return std::nullopt; });
        std::promise<std::optional<platform::PlatformError>> done;
        auto answer = done.get_future();
        if (op == "loadAll") {
            NETunnelProviderManager::loadAllFromPreferences(
                [&done](const auto&, const auto& error) { done.set_value(error); });
        } else {
            // The manager is a temporary that the caller gives up at the end of this statement;
            // the completion must still run when the connection is lost.
            NETunnelProviderManager::create()->saveToPreferences([&done](const auto& error) { done.set_value(error); });
        }
        // Waits until the peer has the request. Dropping the clients earlier could hit the call
        // before it was sent, which is a different case from losing the answer.
        ASSERT_TRUE(peer->waitForRequests(op));
        peer->dropClients();
        EXPECT_EQ(describeVPNError(awaitClientAnswer(answer)), unavailable);
        peer->clearOverride(op);
    }

    // Back again: the next call connects afresh.
    const auto [managers, error] = loadAllTunnelManagers();
    EXPECT_EQ(describeVPNError(error), "none");

    // Nobody listening at all.
    platform::disconnectFromTunnelService();
    // Destroys the service itself, so that connecting fails rather than an open connection
    // breaking. The caller sees the same error code for both.
    peer.reset();
    const auto [none, refused] = loadAllTunnelManagers();
    EXPECT_EQ(describeVPNError(refused), unavailable);
    EXPECT_TRUE(none.empty());
}

// A service that refuses the connection says why before it closes it; the
// calls on that connection fail with its words.
TEST_F(TunnelClient, ARefusedConnectionFailsItsCallsWithTheServicesReason) {
    peer->override("loadAll", [](const json&) { return std::nullopt; });
    std::promise<std::optional<platform::PlatformError>> done;
    auto answer = done.get_future();
    NETunnelProviderManager::loadAllFromPreferences([&done](const auto&, const auto& error) { done.set_value(error); });
    ASSERT_TRUE(peer->waitForRequests("loadAll"));
    // This message has no id, so it answers no particular call; the client is expected to keep its
    // text as the reason for the connection ending. It has to be sent before the clients are
    // dropped.
    peer->sendToAll({{"ok", false},
                     {"error", {{"domain", "NEVPNErrorDomain"}, {"code", 5}, {"message", "permission denied: not a member"}}}});
    peer->dropClients();
    const auto error = awaitClientAnswer(answer);
    ASSERT_TRUE(error);
    EXPECT_EQ(describeVPNError(error), "NEVPNErrorDomain 5");
    // The code is the same as for any lost service, so only the text shows that the service's own
    // reason came through.
    EXPECT_NE(std::string(error->what()).find("permission denied: not a member"), std::string::npos) << error->what();
    peer->clearOverride("loadAll");

    // The next connection is judged afresh.
    const auto [managers, again] = loadAllTunnelManagers();
    EXPECT_EQ(describeVPNError(again), "none");
}

TEST_F(TunnelClient, AnAnswerAfterTheTimeOutIsDropped) {
    const auto saved = savedManager();
    // Short enough for the silent call to time out quickly. It also applies to the load at the end
    // of the test, which the peer has to answer within it.
    platform::setTunnelServiceRequestTimeout(std::chrono::milliseconds(200));
    peer->override("loadAll", [](const json&) { return std::nullopt; });
    std::atomic<int> calls{0};
    std::promise<std::optional<platform::PlatformError>> done;
    auto answer = done.get_future();
    NETunnelProviderManager::loadAllFromPreferences([&](const auto&, const auto& error) {
        // Setting a promise twice throws, so just the first call sets it. The counter still
        // records a second call, and the end of the test checks that there was none.
        if (calls++ == 0) done.set_value(error);
    });
    const auto timedOut = awaitClientAnswer(answer);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(describeVPNError(timedOut), "NEVPNErrorDomain 5");
    EXPECT_NE(std::string(timedOut->what()).find("in time"), std::string::npos) << timedOut->what();

    // The late answer says there is nothing; the next call must neither take
    // it for its own nor call the first handler again.
    const auto held = peer->requestsOf("loadAll").back();
    peer->sendToAll({{"id", held["id"]}, {"ok", true}, {"configurations", json::array()}});
    peer->clearOverride("loadAll");
    const auto [managers, error] = loadAllTunnelManagers();
    EXPECT_EQ(describeVPNError(error), "none");
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_EQ(managers[0]->identifier(), saved->identifier());
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(TunnelClient, StatusEventsReachObserversAfterTheSessionChanged) {
    const auto saved = savedManager();
    const auto identifier = *saved->identifier();
    // The copy is a second object for the same configuration, so one status event concerns two
    // sessions.
    const auto [copies, error] = loadAllTunnelManagers();
    ASSERT_EQ(copies.size(), 1u);
    const auto copy = copies[0];

    VPNNotificationLog any, filtered, queued, removedLog;
    const auto anyObserver = observeVPNStatus(any);
    const auto filteredObserver = observeVPNStatus(filtered, &copy->connection());
    boost::asio::io_context testQueue;
    // Keeps the context from running out of work. Without it run_one() would return at once on an
    // empty queue and leave the context stopped, and the loop below would spin without ever
    // running a handler.
    auto keepQueue = boost::asio::make_work_guard(testQueue);
    const auto queuedObserver = observeVPNStatus(queued, {}, testQueue.get_executor());
    {
        const auto removed = observeVPNStatus(removedLog);
        // Removed by hand here and again by the destructor at the closing brace, so removing a
        // token twice has to be harmless. Its log must stay empty to the end.
        platform::NotificationCenter::defaultCenter().removeObserver(removed.token());
    }

    const auto push = [&](int status) {
        peer->pushEvent({{"event", "status"},
                         {"configuration", identifier},
                         {"status", status},
                         {"connectedDate", "2026-12-15T16:00:00.250Z"}});
    };
    push(3);
    push(3);  // no change: no notification
    push(1);
    // Three events are pushed but just two change anything, and each change is announced by both
    // sessions: 2 changes times 2 managers gives 4 notifications.
    ASSERT_TRUE(any.waitFor(4));
    while (queued.seen().size() < 4) testQueue.run_one();

    const auto seen = any.seen();
    ASSERT_EQ(seen.size(), 4u);
    // The order of the two sessions within one change is not fixed, so the senders are compared as
    // a set.
    const std::set<const void*> senders{seen[0].sender, seen[1].sender};
    EXPECT_EQ(senders, (std::set<const void*>{&saved->connection(), &copy->connection()}));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].status, i < 2 ? NEVPNStatus::connected : NEVPNStatus::disconnected)
            << "the session changed before its notification";
        // Without a queue, an observer runs on a thread of the client's and not on the one that
        // registered it.
        EXPECT_NE(seen[i].thread, std::this_thread::get_id());
    }
    const auto onlyCopy = filtered.seen();
    ASSERT_EQ(onlyCopy.size(), 2u);
    EXPECT_EQ(onlyCopy[0].sender, &copy->connection());
    EXPECT_EQ(onlyCopy[1].sender, &copy->connection());
    // These handlers ran inside run_one() above, so they must carry the test's own thread.
    for (const auto& delivery : queued.seen()) EXPECT_EQ(delivery.thread, std::this_thread::get_id());
    EXPECT_TRUE(removedLog.seen().empty());
    // The last event had a date as well, but its status was disconnected; the date counts for
    // nothing then.
    EXPECT_EQ(copy->connection().connectedDate(), std::nullopt) << "no connected date once disconnected";
}

TEST_F(TunnelClient, TheConnectedDateAndConfigurationChangesAreAnnounced) {
    const auto saved = savedManager();
    VPNNotificationLog status;
    const auto statusObserver = observeVPNStatus(status, &saved->connection());
    peer->pushEvent({{"event", "status"},
                     {"configuration", *saved->identifier()},
                     {"status", 3},
                     {"connectedDate", "2026-12-15T16:00:00.250Z"}});
    ASSERT_TRUE(status.waitFor(1));
    // The seconds are the event's time read as UTC, and the 250 milliseconds are its .250
    // fraction. This shows that the fraction is kept and that no local time zone is applied.
    EXPECT_EQ(saved->connection().connectedDate(),
              std::chrono::system_clock::from_time_t(1797350400) + std::chrono::milliseconds(250));

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<platform::NEVPNManager>> senders;
    const ScopedVPNObserver configurationObserver(platform::NotificationCenter::defaultCenter().addObserver(
        platform::NEVPNConfigurationChangeNotification, {}, std::nullopt,
        [&](const platform::Notification& notification) {
            std::lock_guard lock(mutex);
            senders.push_back(notification.sender<platform::NEVPNManager>());
            changed.notify_all();
        }));
    peer->pushEvent({{"event", "configuration"}});
    std::unique_lock lock(mutex);
    // The predicate looks at senders already recorded before it sleeps, so an event that arrived
    // ahead of the lock is not missed. Other managers still alive may announce the change as well,
    // hence a search instead of a look at the first entry.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::find(senders.begin(), senders.end(), std::static_pointer_cast<platform::NEVPNManager>(saved)) !=
               senders.end();
    }));
}

TEST_F(TunnelClient, TheClientConnectsAgainWhenTheServiceRestarts) {
    const auto saved = savedManager();
    VPNNotificationLog status;
    const auto statusObserver = observeVPNStatus(status, &saved->connection());
    peer->pushEvent({{"event", "status"}, {"configuration", *saved->identifier()}, {"status", 3}});
    ASSERT_TRUE(status.waitFor(1));

    // The tunnel went down with the service; nobody calls the client.
    peer->setStatus(*saved->identifier(), {{"status", 1}});
    peer->dropClients();
    ASSERT_TRUE(status.waitFor(2));
    EXPECT_EQ(status.seen()[1].status, NEVPNStatus::disconnected);
    // One connection from the start and one made after the drop. A higher number would mean that
    // the client connected more often than needed.
    EXPECT_EQ(peer->connectionsAccepted(), 2u);
    EXPECT_TRUE(peer->waitForSubscribers(1)) << "events come again after the new connection";
}

// A start on the test thread waits for the service's verdict, so each refusal is thrown by the
// call itself. The client checks two conditions on its own first: the manager must be saved (code
// 1) and enabled (code 2). Both stop the call before a request is sent.
TEST_F(TunnelClient, StartIsRefusedOrSentWithItsOptions) {
    const platform::PropertyValue::Dictionary options{{"bootstrap", platform::PropertyValue::Data{'{', '}'}}};
    const auto refusedStart = [](const json& request) -> std::optional<json> {
        return json{{"id", request["id"]},
                    {"ok", false},
                    {"error", {{"domain", "NEVPNErrorDomain"}, {"code", 3}, {"message", "no provider"}}}};
    };
    const struct {
        const char* name;
        bool saved;
        bool enabled;
        bool refused;
        std::string outcome;
        std::size_t requests;
    } cases[] = {
        {"never saved", false, true, false, "NEVPNErrorDomain 1", 0},
        {"not enabled", true, false, false, "NEVPNErrorDomain 2", 0},
        {"refused by the service", true, true, true, "NEVPNErrorDomain 3", 1},
        {"accepted", true, true, false, "none", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Requests add up over the rows, so each row looks at the growth: 0 when the client
        // refuses by itself, 1 when the service is asked.
        const auto before = peer->requestsOf("start").size();
        // An unsaved manager from fullManager is enabled, so the first row can fail for no other
        // reason than never having been saved.
        auto manager = row.saved ? savedManager(row.enabled) : fullManager(std::nullopt);
        if (row.refused) {
            peer->override("start", refusedStart);
        } else {
            peer->clearOverride("start");
        }
        std::optional<platform::PlatformError> outcome;
        try {
            manager->connection().startTunnel(options);
        } catch (const platform::PlatformError& error) {
            outcome = error;
        }
        EXPECT_EQ(describeVPNError(outcome), row.outcome);
        const auto starts = peer->requestsOf("start");
        ASSERT_EQ(starts.size() - before, row.requests);
        if (row.requests == 0) continue;
        EXPECT_EQ(starts.back()["identifier"], *manager->identifier());
        // Bytes inside the options travel as hexadecimal text in an object with a "data" key: '{'
        // is 7b and '}' is 7d. Provider messages send their bytes as base64 instead.
        EXPECT_EQ(starts.back()["options"], (json{{"bootstrap", {{"data", "7b7d"}}}}));
        if (row.refused) {
            EXPECT_STREQ(outcome->what(), "no provider");
        }
    }
}

TEST_F(TunnelClient, AStartFromACompletionHandlerReportsARefusalLater) {
    const auto saved = savedManager();
    peer->override("start", [](const json& request) -> std::optional<json> {
        return json{{"id", request["id"]},
                    {"ok", false},
                    {"error", {{"domain", "NEVPNErrorDomain"}, {"code", 3}, {"message", "no provider"}}}};
    });
    VPNNotificationLog status;
    const auto statusObserver = observeVPNStatus(status, &saved->connection());
    std::promise<std::string> started;
    auto startAnswer = started.get_future();
    // In a completion handler the start does not wait for the answer, so it returns normally even
    // though the peer refuses. The refusal shows up afterwards as a status change and as the last
    // disconnect error.
    saved->loadFromPreferences([&](const auto&) {
        try {
            saved->connection().startVPNTunnel();
            started.set_value("returned");
        } catch (const std::exception& error) {
            started.set_value(error.what());
        }
    });
    EXPECT_EQ(awaitClientAnswer(startAnswer), "returned");
    // Waits for the announced change first; asking for the last error before it could come ahead
    // of the refusal.
    ASSERT_TRUE(status.waitFor(1));
    std::promise<std::optional<platform::PlatformError>> fetched;
    auto lastError = fetched.get_future();
    saved->connection().fetchLastDisconnectError([&](const auto& error) { fetched.set_value(error); });
    EXPECT_EQ(describeVPNError(awaitClientAnswer(lastError)), "NEVPNErrorDomain 3");
}

// An answer with data, one without and a refusal are told apart on the wire, but the handler gets
// an empty response for the last two. A caller cannot learn from it which of them happened.
TEST_F(TunnelClient, ProviderMessagesAndTheirAnswers) {
    const auto saved = savedManager();
    const struct {
        const char* name;
        std::optional<json> answer;
        std::optional<std::vector<std::uint8_t>> received;
    } cases[] = {
        {"answered", json{{"data", "c3RhdHM="}}, std::vector<std::uint8_t>{'s', 't', 'a', 't', 's'}},
        {"no data", json::object(), std::nullopt},
        {"refused", std::nullopt, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        peer->override("message", [&row](const json& request) -> std::optional<json> {
            if (!row.answer)
                return json{{"id", request["id"]},
                            {"ok", false},
                            {"error", {{"domain", "NEVPNErrorDomain"}, {"code", 3}, {"message", "not running"}}}};
            json reply = *row.answer;
            reply["id"] = request["id"];
            reply["ok"] = true;
            return reply;
        });
        std::promise<std::optional<std::vector<std::uint8_t>>> done;
        auto answer = done.get_future();
        saved->connection().sendProviderMessage({'s', 't', 'a', 't', 's'},
                                                [&done](const auto& response) { done.set_value(response); });
        EXPECT_EQ(awaitClientAnswer(answer), row.received);
        // The five bytes go out as base64, the same text that the first row sends back as its
        // answer.
        EXPECT_EQ(peer->requestsOf("message").back()["data"], "c3RhdHM=");
    }

    // Messages that cannot be sent fail at once.
    const auto sendFailure = [](NETunnelProviderManager& manager) {
        try {
            manager.connection().sendProviderMessage({1}, [](const auto&) {});
        } catch (const platform::PlatformError& error) {
            return describeVPNError(error);
        }
        return std::string("sent");
    };
    EXPECT_EQ(sendFailure(*NETunnelProviderManager::create()), "NEVPNErrorDomain 1");
    platform::disconnectFromTunnelService();
    // With the peer gone there is nothing to connect to, and the saved manager's message fails
    // with code 5 instead of the code 1 of a manager that was never saved.
    peer.reset();
    EXPECT_EQ(sendFailure(*saved), "NEVPNErrorDomain 5");
}

TEST_F(TunnelClient, RemovedConfigurationsReadInvalid) {
    const auto saved = savedManager();
    const auto [copies, error] = loadAllTunnelManagers();
    ASSERT_EQ(copies.size(), 1u);
    VPNNotificationLog status;
    const auto statusObserver = observeVPNStatus(status, &copies[0]->connection());

    ASSERT_EQ(describeVPNError(removeTunnelManager(*saved)), "none");
    EXPECT_EQ(saved->identifier(), std::nullopt);
    EXPECT_EQ(saved->connection().status(), NEVPNStatus::invalid);
    // The copy took no part in the removal and hears of it through a status change to invalid. The
    // object that did the removing has already lost its identifier by then.
    ASSERT_TRUE(status.waitFor(1));
    EXPECT_EQ(copies[0]->connection().status(), NEVPNStatus::invalid);
    EXPECT_TRUE(peer->configurations().empty());

    // The copy refers to a configuration that no longer exists, so reloading and removing it give
    // the same error as a manager that was never saved.
    EXPECT_EQ(describeVPNError(reloadTunnelManager(*copies[0])), "NEVPNErrorDomain 1");
    EXPECT_EQ(describeVPNError(removeTunnelManager(*copies[0])), "NEVPNErrorDomain 1");
    EXPECT_EQ(describeVPNError(removeTunnelManager(*saved)), "NEVPNErrorDomain 1") << "nothing saved any more";
}

TEST_F(TunnelClient, TheAwaitableReloadResumesOnTheCallersExecutor) {
    const auto saved = savedManager();
    const auto [copies, error] = loadAllTunnelManagers();
    ASSERT_EQ(describeVPNError(removeTunnelManager(*saved)), "none");

    boost::asio::io_context callerContext;
    std::map<std::string, std::string> outcomes;
    std::vector<std::thread::id> threads;
    // The name and the manager are parameters by value, so each coroutine has its own. What the
    // lambda captures belongs to the lambda object, which therefore has to live until run() has
    // finished.
    auto reload = [&](std::string name, std::shared_ptr<platform::NEVPNManager> manager) -> boost::asio::awaitable<void> {
        try {
            co_await manager->loadFromPreferences();
            outcomes[name] = "loaded";
        } catch (const platform::PlatformError& failure) {
            outcomes[name] = describeVPNError(failure);
        }
        threads.push_back(std::this_thread::get_id());
    };
    // Saved after the removal, so this one exists on the service while copies[0] does not: one
    // reload succeeds and the other throws.
    const auto kept = savedManager();
    boost::asio::co_spawn(callerContext, reload("kept", kept), boost::asio::detached);
    boost::asio::co_spawn(callerContext, reload("removed", copies[0]), boost::asio::detached);
    // Runs both coroutines on this thread until they finish. The client works on other threads, so
    // the two equal thread ids below prove that each reload came back to the caller's executor. It
    // is also why the records need no lock.
    callerContext.run();
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"kept", "loaded"}, {"removed", "NEVPNErrorDomain 1"}}));
    EXPECT_EQ(threads, (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
}

TEST_F(TunnelClient, TheSharedVPNRecord) {
    const auto shared = platform::NEVPNManager::shared();
    EXPECT_EQ(shared, platform::NEVPNManager::shared());
    // Takes a pointer to a member function, so loading, saving and removing share one way of
    // waiting for the completion.
    const auto call = [&](auto operation) {
        std::promise<std::optional<platform::PlatformError>> done;
        auto answer = done.get_future();
        ((*shared).*operation)([&done](const auto& error) { done.set_value(error); });
        return describeVPNError(awaitClientAnswer(answer));
    };
    const auto start = [&] {
        try {
            shared->connection().startVPNTunnel();
        } catch (const platform::PlatformError& error) {
            return describeVPNError(error);
        }
        return std::string("started");
    };
    using Operation = void (platform::NEVPNSharedManager::*)(platform::NEVPNCompletion);
    // Naming the pointer type picks the overload that takes a completion; the manager also has an
    // awaitable form of loading.
    const Operation load = &platform::NEVPNSharedManager::loadFromPreferences;
    const Operation save = &platform::NEVPNSharedManager::saveToPreferences;
    const Operation remove = &platform::NEVPNSharedManager::removeFromPreferences;

    // Loading with nothing saved is not an error. The record just reads as not saved, and a start
    // fails with code 1.
    ASSERT_EQ(call(load), "none");
    EXPECT_FALSE(shared->isSaved());
    EXPECT_EQ(start(), "NEVPNErrorDomain 1");

    const platform::PropertyValue::Dictionary ikev2{{"remoteIdentifier", "vpn.example.com"}, {"useExtendedAuthentication", false}};
    shared->setProtocolConfiguration(ikev2);
    shared->setLocalizedDescription("Orvinta IKEv2");
    shared->setEnabled(false);
    ASSERT_EQ(call(save), "none");
    EXPECT_EQ(start(), "NEVPNErrorDomain 2");
    shared->setEnabled(true);
    shared->setProtocolConfiguration(std::nullopt);
    ASSERT_EQ(call(save), "none");
    // Changes the object without saving it. The load that follows must discard this and bring back
    // the empty protocol saved just before.
    shared->setProtocolConfiguration(ikev2);
    ASSERT_EQ(call(load), "none");
    EXPECT_TRUE(shared->isSaved());
    EXPECT_EQ(shared->protocolConfiguration(), std::nullopt) << "the saved record came back";
    EXPECT_EQ(shared->localizedDescription(), "Orvinta IKEv2");
    // The service's answer is held back until the status has been read.
    peer->override("startVPN", [](const json&) { return std::nullopt; });
    // Unlike a tunnel start, this one returns before the service has answered, even on the test
    // thread. A refusal can therefore not be thrown and shows in the status instead.
    EXPECT_EQ(start(), "started");
    EXPECT_EQ(shared->connection().status(), NEVPNStatus::connecting) << "connecting as soon as it is asked";
    ASSERT_TRUE(peer->waitForRequests("startVPN"));
    // The service refuses the start: the status falls back with its error.
    const auto held = peer->requestsOf("startVPN").back();
    peer->clearOverride("startVPN");
    // Answers the held request by its id. The override is cleared first, but that does not answer
    // a request that already arrived.
    peer->sendToAll({{"id", held["id"]},
                     {"ok", false},
                     {"error", {{"domain", "NEVPNErrorDomain"}, {"code", 6}, {"message", "unknown operation"}}}});
    // No observer is registered yet, so the status is polled: up to 200 rounds of 10 ms, about two
    // seconds. The check after the loop fails if the status has not fallen back by then.
    for (int i = 0; i < 200 && shared->connection().status() != NEVPNStatus::disconnected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shared->connection().status(), NEVPNStatus::disconnected);

    VPNNotificationLog status;
    const auto statusObserver = observeVPNStatus(status, &shared->connection());
    // Events for the shared record use the fixed identifier "vpn" where a tunnel configuration has
    // its own.
    peer->pushEvent({{"event", "status"}, {"configuration", "vpn"}, {"status", 2}});
    ASSERT_TRUE(status.waitFor(1));
    EXPECT_EQ(status.seen()[0].status, NEVPNStatus::connecting);

    ASSERT_EQ(call(remove), "none");
    EXPECT_EQ(shared->connection().status(), NEVPNStatus::invalid);
    ASSERT_EQ(call(load), "none");
    EXPECT_FALSE(shared->isSaved());
}

}  // namespace

TEST_F(TunnelClient, TheAwaitableReloadKeepsItsManagerAlive) {
    // Each reload is the only owner of a manager just saved: the manager must
    // live until the reload has finished.
    boost::asio::io_context callerContext;
    std::vector<std::string> outcomes;
    // Receives the exception of a finished coroutine, or null when there was none, and notes the
    // outcome. An exception of another type is not caught here and would leave run().
    auto record = [&](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
            outcomes.push_back("loaded");
        } catch (const platform::PlatformError& error) {
            outcomes.push_back(describeVPNError(error));
        }
    };
    for (int round = 0; round < 3; ++round) {
        // The manager returned by savedManager() is a temporary and dies at the end of this
        // statement, while the coroutine does not start before run(). The awaitable itself has to
        // hold the manager until then.
        auto reload = savedManager()->loadFromPreferences();
        boost::asio::co_spawn(callerContext, std::move(reload), record);
    }
    std::shared_ptr<platform::NEVPNManager> neverSaved = NETunnelProviderManager::create();
    boost::asio::co_spawn(callerContext, neverSaved->loadFromPreferences(), record);
    // Gives up the last pointer outside the coroutine before it has started.
    neverSaved.reset();
    callerContext.run();
    // Three saved managers and one never saved. Reloading the latter succeeds, unlike reloading
    // one whose configuration was removed.
    EXPECT_EQ(outcomes, std::vector<std::string>(4, "loaded"));
}

TEST_F(TunnelClient, StatusChangesAreAnnouncedWhenNoManagerIsHeld) {
    // Loaded, saved and dropped: the process holds no manager of it.
    const auto identifier = *savedManager()->identifier();
    VPNNotificationLog any;
    std::vector<std::optional<std::string>> descriptions;
    std::mutex descriptionsMutex;
    const ScopedVPNObserver observer(platform::NotificationCenter::defaultCenter().addObserver(
        platform::NEVPNStatusDidChangeNotification, {}, std::nullopt, [&](const platform::Notification& notification) {
            const auto session = notification.sender<platform::NETunnelProviderSession>();
            const auto manager = session ? session->manager() : nullptr;
            {
                std::lock_guard lock(descriptionsMutex);
                descriptions.push_back(manager ? manager->localizedDescription() : std::nullopt);
            }
            // Comes after the description is stored, so once waitFor(3) returns, the three
            // descriptions are there as well.
            any.add({session.get(), session ? session->status() : NEVPNStatus::invalid, std::this_thread::get_id()});
        }));
    for (const int status : {2, 3, 3}) peer->pushEvent({{"event", "status"}, {"configuration", identifier}, {"status", status}});
    // Statuses 2 and 3 give one notification each and the repeated 3 gives none, so two are
    // expected before the disconnect is pushed.
    ASSERT_TRUE(any.waitFor(2));
    peer->pushEvent({{"event", "status"}, {"configuration", identifier}, {"status", 1}});
    ASSERT_TRUE(any.waitFor(3));
    const auto seen = any.seen();
    ASSERT_EQ(seen.size(), 3u) << "a repeated status is announced once";
    EXPECT_EQ(seen[0].status, NEVPNStatus::connecting);
    EXPECT_EQ(seen[1].status, NEVPNStatus::connected);
    EXPECT_EQ(seen[2].status, NEVPNStatus::disconnected);
    EXPECT_EQ(seen[0].sender, seen[2].sender) << "one manager stands for the configuration";
    std::lock_guard lock(descriptionsMutex);
    EXPECT_EQ(descriptions, std::vector<std::optional<std::string>>(3, std::string("Orvinta")))
        << "the sender's manager carries the saved settings";
}
