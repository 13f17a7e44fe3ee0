// The runtime's start against the local backend: the checks of the options
// and the saved configuration, the take-over of the session, the routing
// decision and the dispatch to the engine or the provider's OpenVPN.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "support/RuntimeFixtures.hpp"
#include "support/StartLab.hpp"

namespace orvinta::tunnel {
namespace {

using testing::bytesOf;
using testing::IOThread;
using testing::RecordingProvider;
using testing::StartLab;
using Bytes = std::vector<std::uint8_t>;

// An engine whose start answers a scripted reply (the linked engine when
// none is set) and counts its calls.
std::atomic<int> scriptedStarts{0};
// Kept at file scope because the engine's start is a plain function pointer and cannot carry state
// of its own. A test sets the reply before the start that is to receive it.
std::string scriptedReply;
std::string lastStartDocument;

// Copies the terminating zero as well, hence size + 1. The caller takes ownership of the block,
// which comes from malloc as is usual for a C interface.
char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The call is counted and its document kept before the reply is chosen, so both are recorded for
// the linked engine too. The document comes with a length and is copied by it, without relying on
// a terminating zero.
char* scriptedStart(const char* document, std::size_t length, ov_protect_socket_fn protect, void* context) {
    ++scriptedStarts;
    lastStartDocument.assign(document, length);
    if (scriptedReply.empty()) return ov_start(document, length, protect, context);
    return copyText(scriptedReply);
}

// The table is built once and lives until the process ends, so the reference stays valid. Start is
// the one entry replaced. A handle from an unscripted start therefore belongs to the linked
// engine, and the other entries can work with it.
const EngineFunctions& startEngine() {
    static const EngineFunctions functions = [] {
        EngineFunctions f = EngineFunctions::linked();
        f.start = &scriptedStart;
        return f;
    }();
    return functions;
}

// A provider whose OpenVPN start can be held until released, or fail.
class OpenVPNProvider : public RecordingProvider {
public:
    // The call is recorded before it is held or fails, so a test can wait for openVPNStarts to
    // grow and know that the start has got this far.
    boost::asio::awaitable<void> startOpenVPN(Connection connection, std::string key) override {
        {
            // The block ends the lock before the first co_await. Held across a suspension, the
            // mutex would stay locked while other work runs, and the coroutine might resume on
            // another thread, which must not unlock it.
            std::lock_guard guard(mutex);
            openVPNStarts.push_back(connection);
            privateKeys.push_back(key);
            changed.notify_all();
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Polls with a timer instead of blocking, so the executor stays free to run a stop during
        // the hold. When nothing is held the loop is skipped entirely.
        while (holdOpenVPN) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (openVPNFailure) throw APIProblem::local(*openVPNFailure);
    }

    // Waits up to 20 s: the start goes through the API client's strand and
    // the engine, which take long on a loaded machine.
    bool eventually(const std::function<bool()>& predicate) {
        // Repeats the provider's own limited wait up to ten times and returns at the first
        // success, so the long limit costs nothing on a fast machine.
        for (int round = 0; round < 10; ++round) {
            if (waitFor(predicate)) return true;
        }
        return false;
    }

    // Atomic because the test thread changes it while the coroutine polls it on the I/O thread.
    std::atomic<bool> holdOpenVPN{false};
    std::optional<std::string> openVPNFailure;
    std::vector<std::string> privateKeys;
};

// The error's code: the problem code, "personal_invalid", or "cancelled".
std::string codeOf(const std::exception_ptr& error) {
    if (!error) return "none";
    // Asked before the rethrow, because a cancellation that arrives as a standard exception would
    // otherwise be reported as "other: ...".
    if (isCancellation(error)) return "cancelled";
    try {
        std::rethrow_exception(error);
    } catch (const APIProblem& problem) {
        return problem.code;
    } catch (const PersonalVPNError& personal) {
        // Kinds other than invalid are reported by their message, so a test that does not fix the
        // kind should not compare the result with a full code.
        return personal.kind() == PersonalVPNError::Kind::invalid ? "personal_invalid" : personal.what();
    } catch (const std::exception& other) {
        // The message of a foreign exception is not fixed. The table of refusals therefore
        // compares the leading "other" and leaves the rest open.
        return std::string("other: ") + other.what();
    }
}

// The members are public because the tables' lambdas reach them through a reference to this base
// class. A test's class derives from it, and C++ does not grant a derived class access to
// protected members through a reference to the base.
class RuntimeStart : public ::testing::Test {
public:
    // The scripted reply and the counter outlive a test, so they are reset here. The table of
    // refusals calls this again for each row to get an unused runtime and provider.
    void SetUp() override {
        scriptedStarts = 0;
        scriptedReply.clear();
        runtime = TunnelRuntime::create(io.executor(), startEngine());
        provider = std::make_shared<OpenVPNProvider>();
    }
    void TearDown() override { io.run(runtime->stop()); }

    // Saved configuration and bootstrap for a fresh session of the protocol.
    VPNSession prepare(const std::string& protocol) {
        // The saved configuration and the bootstrap describe the same new session, so a start that
        // follows directly is accepted. Tests break one part of this state at a time.
        VPNSession session = lab.open(protocol).session;
        provider->protocol = lab.savedFor(session.id);
        bootstrap = StartLab::encode(lab.bootstrapFor(session));
        return session;
    }

    std::exception_ptr attempt() {
        // captureException turns a throw into a returned value, so a refusal can be compared as a
        // code. The inputs stay in the fixture, and a test can change one and try again.
        return io.run(captureException(runtime->start(provider, bootstrap, countryRules, rushCredentials)));
    }

    StartLab lab;
    // Declared before the runtime, which uses its executor, and therefore destroyed after it.
    IOThread io;
    std::shared_ptr<TunnelRuntime> runtime;
    std::shared_ptr<OpenVPNProvider> provider;
    std::optional<Bytes> bootstrap;
    std::optional<Bytes> countryRules;
    std::optional<Bytes> rushCredentials;
};

// A record with its JSON padded by spaces to exactly `size` bytes.
Bytes paddedTo(const ProviderBootstrap& record, std::size_t size) {
    Bytes bytes = StartLab::encode(record);
    // The spaces go in front of the last byte, the closing brace, where JSON allows whitespace.
    // The record stays readable at the requested size, so a refusal is due to the length alone. A
    // record that is already longer is returned unchanged.
    if (bytes.size() < size) bytes.insert(bytes.end() - 1, size - bytes.size(), ' ');
    return bytes;
}

// A row starts from a configuration that would be accepted, spoils it and names the code that must
// come out. The limits are tried on both sides where that matters: 65,537 bytes of bootstrap are
// refused unread, while 65,536 are read.
TEST_F(RuntimeStart, EveryRefusalOfTheOptionsAndTheSavedConfigurationHasItsCode) {
    struct Case {
        const char* name;
        // Runs after the valid state has been prepared, and receives the session so that it can
        // build an altered bootstrap for it.
        std::function<void(RuntimeStart&, const VPNSession&)> arrange;
        const char* code;
    };
    using R = RuntimeStart;
    const Case cases[] = {
        {"rush credentials one byte over the limit, before anything else",
         [](R& t, const VPNSession&) {
             // 16,385 is 16 KiB plus one. The saved protocol is removed as well, which alone would
             // give "vpn_environment_mismatch", so the expected code shows that the size of the
             // credentials is checked first.
             t.rushCredentials = Bytes(16385, 'x');
             t.provider->protocol.reset();
         },
         "credential_scope_invalid"},
        {"no saved tunnel-provider protocol", [](R& t, const VPNSession&) { t.provider->protocol.reset(); },
         "vpn_environment_mismatch"},
        {"another bundle identifier",
         [](R& t, const VPNSession&) { t.provider->protocol->providerBundleIdentifier = "com.other.tunnel"; },
         "vpn_environment_mismatch"},
        {"another environment",
         [](R& t, const VPNSession&) { (*t.provider->protocol->providerConfiguration)["environment"] = "prod"; },
         "vpn_environment_mismatch"},
        {"country rules one byte over 3 MiB", [](R& t, const VPNSession&) { t.countryRules = Bytes(3145729, '{'); },
         "routing_policy_unavailable"},
        {"a session_id that is a number",
         [](R& t, const VPNSession&) { (*t.provider->protocol->providerConfiguration)["session_id"] = 7; },
         "config_unsupported"},
        {"no api_url",
         [](R& t, const VPNSession&) { t.provider->protocol->providerConfiguration->erase("api_url"); },
         "config_unsupported"},
        {"an engine handle exists", [](R& t, const VPNSession&) { t.runtime->handle = 3; }, "config_unsupported"},
        {"a start is under way", [](R& t, const VPNSession&) { t.runtime->starting = true; }, "config_unsupported"},
        {"no bootstrap", [](R& t, const VPNSession&) { t.bootstrap.reset(); }, "credential_refresh_required"},
        {"a bootstrap one byte over 64 KiB",
         [](R& t, const VPNSession& s) { t.bootstrap = paddedTo(t.lab.bootstrapFor(s), 65537); },
         "credential_refresh_required"},
        {"a bootstrap of exactly 64 KiB is read (its session differs from the saved one)",
         [](R& t, const VPNSession& s) {
             // The different session is what makes this row tell: "config_unsupported" can be
             // reached only after the record was decoded. A refusal for its size would give
             // "credential_refresh_required", as in the row before.
             VPNSession other = s;
             other.id = "vs_other";
             t.bootstrap = paddedTo(t.lab.bootstrapFor(other), 65536);
             // A fatal assertion returns from the lambda and not from the test. It also needs a
             // function that returns void, which this one does.
             ASSERT_EQ(t.bootstrap->size(), 65536u);
         },
         "config_unsupported"},
        {"a bootstrap that is no record", [](R& t, const VPNSession&) { t.bootstrap = bytesOf("{\"bootstrap\":1}"); },
         "other"},
        {"the bootstrap names another API origin",
         [](R& t, const VPNSession& s) {
             ProviderBootstrap record = t.lab.bootstrapFor(s);
             record.bootstrap.apiURL = "http://localhost:1/";
             t.bootstrap = StartLab::encode(record);
         },
         "config_unsupported"},
        {"no start-up session",
         [](R& t, const VPNSession& s) {
             ProviderBootstrap record = t.lab.bootstrapFor(s);
             record.bootstrap.startupSession.reset();
             t.bootstrap = StartLab::encode(record);
         },
         "credential_refresh_required"},
        {"a start-up session captured long ago yields no session",
         [](R& t, const VPNSession& s) {
             ProviderBootstrap record = t.lab.bootstrapFor(s);
             const platform::Clock& clock = platform::systemClock();
             // The server sample, the uptime and the wall clock all go back by the same 600 s. The
             // readings agree with one another, so the age of the capture is what makes it
             // unusable.
             record.bootstrap.startupSession = TunnelStartupSession(
                 t.lab.origin(), s, ServerSample{Date::fromEpochSeconds(t.lab.backend.now() - 600), 4}, clock.uptime() - 600,
                 Date::fromEpochSeconds(clock.wall() - 600));
             t.bootstrap = StartLab::encode(record);
         },
         "credential_refresh_required"},
        {"access credentials the client refuses",
         [](R& t, const VPNSession& s) {
             ProviderBootstrap record = t.lab.bootstrapFor(s);
             record.credentials.access_token.clear();
             t.bootstrap = StartLab::encode(record);
         },
         "credential_scope_invalid"},
        {"country rules of exactly 3 MiB without smart routing",
         [](R& t, const VPNSession&) { t.countryRules = Bytes(3145728, '{'); }, "routing_policy_unavailable"},
        {"an engine reply whose handle is a number",
         [](R&, const VPNSession&) { scriptedReply = R"({"ok":true,"handle":5})"; }, "engine_unavailable"},
        {"an engine reply without a handle", [](R&, const VPNSession&) { scriptedReply = R"({"ok":true})"; },
         "engine_unavailable"},
        {"an engine refusal keeps the engine's code",
         [](R&, const VPNSession&) {
             // A refusal in the engine's own form passes its code through. The two rows before say
             // ok but give no usable handle, and those become "engine_unavailable".
             scriptedReply = R"({"ok":false,"error":{"code":"lease_expired","message":"x"}})";
         },
         "lease_expired"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // GoogleTest calls SetUp once per test, so the loop calls it for each row. The generation,
        // the handle and the scripted reply of one row thus do not reach the next.
        SetUp();
        // SetUp leaves these three inputs alone. The oversized credentials of the first row would
        // otherwise refuse all the later ones.
        bootstrap.reset();
        countryRules.reset();
        rushCredentials.reset();
        const VPNSession session = prepare("wireguard");
        // Fills the routing fields as an earlier run might have left them, so that their clearing
        // can be observed after the refusal.
        runtime->countryPolicy().install(TunnelRuntime::ActiveCountryPolicy{"local", "JP", 1, {}}, std::nullopt, std::nullopt);
        runtime->smartGuardActive = true;
        entry.arrange(*this, session);
        // Read after the row's arrangement and before the attempt, because two rows set these
        // fields themselves. The refused start has to leave them as they were.
        const bool busy = runtime->starting;
        const bool hadHandle = runtime->handle.has_value();
        const std::int64_t before = runtime->generation;
        const std::string code = codeOf(attempt());
        // Stands for an exception without a problem code, such as a decoding error, whose text is
        // not fixed here.
        if (std::string_view(entry.code) == "other") {
            EXPECT_EQ(code.rfind("other", 0), 0u) << code;
        } else {
            EXPECT_EQ(code, entry.code);
        }
        // These two codes can come from checks that precede the clearing, so nothing is claimed
        // about the fields for them. The row with the refused access credentials shares the first
        // code and is left out as well.
        if (code != "credential_scope_invalid" && code != "vpn_environment_mismatch") {
            EXPECT_FALSE(runtime->countryPolicy().policy()) << "the routing fields are cleared before the state checks";
            EXPECT_FALSE(runtime->smartGuardActive);
        }
        // Leaves out the row that set starting itself, since that flag belongs to the other start,
        // and refusals that came before a new generation was opened.
        if (!busy && runtime->generation != before) {
            EXPECT_FALSE(runtime->starting) << "a failed start of the current generation clears starting";
        }
        EXPECT_EQ(runtime->handle.has_value(), hadHandle);
        EXPECT_TRUE(runtime->stopped);
        // TearDown stops the last runtime alone, so each row stops its own before the next SetUp
        // replaces it.
        io.run(runtime->stop());
        runtime->handle.reset();
    }
}

TEST_F(RuntimeStart, AnOverLongBootstrapOpensAGenerationAndLeavesNoStartBehind) {
    const VPNSession session = prepare("wireguard");
    bootstrap = paddedTo(lab.bootstrapFor(session), 65537);
    EXPECT_EQ(codeOf(attempt()), "credential_refresh_required");
    // The generation has moved from 0 to 1, so the size of the bootstrap is checked after the
    // start has claimed the runtime. From there on a refusal has to give the claim back by
    // clearing starting.
    EXPECT_EQ(runtime->generation, 1);
    EXPECT_FALSE(runtime->starting);
    // The next start is not refused as a second one.
    bootstrap = StartLab::encode(lab.bootstrapFor(session));
    EXPECT_EQ(codeOf(attempt()), "none");
}

TEST_F(RuntimeStart, ASavedPersonalConfigurationTakesThePersonalPath) {
    const VPNSession session = prepare("wireguard");
    // A reference into the provider's saved protocol, so each edit below is what the next attempt
    // reads.
    platform::PropertyValue::Dictionary& saved = *provider->protocol->providerConfiguration;
    // This key is what selects the personal path. The service keys session_id and api_url are
    // still present at this point.
    saved["personal_profile_id"] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    // The service keys beside it are foreign to a personal configuration.
    EXPECT_EQ(codeOf(attempt()), "config_unsupported");
    EXPECT_EQ(runtime->generation, 0) << "the personal start keeps its own books";

    saved.erase("session_id");
    saved.erase("api_url");
    bootstrap.reset();
    // A service start without a bootstrap answers "credential_refresh_required". The different
    // code shows that the personal path was taken.
    EXPECT_EQ(codeOf(attempt()), "personal_invalid");
    bootstrap = bytesOf("{}");
    // Leaves the exact refusal open and rules out the answer of the service path.
    EXPECT_NE(codeOf(attempt()), "credential_refresh_required");

    saved["personal_profile_id"] = "not-a-uuid";
    EXPECT_EQ(codeOf(attempt()), "config_unsupported");

    // The valid identifier is put back first, so that the environment is the one thing wrong in
    // the next attempt.
    saved["personal_profile_id"] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    saved["environment"] = "dev";
    EXPECT_EQ(codeOf(attempt()), "vpn_environment_mismatch");

    saved["environment"] = "local";
    // Without a handle, the missing bootstrap gives "personal_invalid", as above. Both conditions
    // are present here, so the code shows which is checked first.
    runtime->handle = 4;
    bootstrap.reset();
    EXPECT_EQ(codeOf(attempt()), "config_unsupported") << "a running tunnel refuses before the profile is read";
    // This number was not issued by the engine, so it is removed before TearDown stops the
    // runtime.
    runtime->handle.reset();
    EXPECT_EQ(runtime->generation, 0);
}

// No reply is scripted, so the linked engine really starts and its handle has to be closed by the
// stop at the end.
TEST_F(RuntimeStart, AWireGuardSessionRunsOnTheEngineWithTheSettingsOfItsConnection) {
    const VPNSession session = prepare("wireguard");
    EXPECT_EQ(codeOf(attempt()), "none");
    ASSERT_TRUE(runtime->handle);
    EXPECT_FALSE(runtime->stopped);
    EXPECT_FALSE(runtime->starting);
    EXPECT_FALSE(runtime->mode.certificate());
    EXPECT_FALSE(runtime->smartGuardActive);
    EXPECT_EQ(runtime->generation, 1);
    ASSERT_TRUE(runtime->current);
    EXPECT_EQ(runtime->current->id, session.id);
    ASSERT_TRUE(runtime->api);
    EXPECT_EQ(runtime->api->baseURL(), lab.origin());
    EXPECT_EQ(runtime->provider.lock(), provider);
    EXPECT_EQ(scriptedStarts, 1);

    ASSERT_EQ(provider->appliedSettings.size(), 1u);
    ASSERT_TRUE(provider->appliedSettings[0]);
    // The settings depend on the country policy as well as on the connection. The comparison holds
    // because no policy is active during the start or now.
    EXPECT_EQ(*provider->appliedSettings[0], runtime->makeNetworkSettings(*session.connection));
    EXPECT_EQ(provider->appliedSettings[0]->tunnelRemoteAddress, "127.0.0.1");

    // The start has returned, so the engine's call is over and the document is no longer being
    // written.
    const nlohmann::json document = nlohmann::json::parse(lastStartDocument);
    EXPECT_EQ(document["mode"], "packet_bridge");
    EXPECT_EQ(document["protocol"], "wireguard");
    EXPECT_EQ(document["session_id"], session.id);
    EXPECT_EQ(document["revision"], session.revision);
    EXPECT_EQ(document["connection"]["endpoint_host"], "127.0.0.1");
    // The round trip is measured during the run, so no exact value can be expected.
    EXPECT_GE(document["round_trip_ms"].get<int>(), 0);

    // A second start while this one runs is refused.
    EXPECT_EQ(codeOf(attempt()), "config_unsupported");
    // The refusal came before the engine was called again, and the first run keeps its handle
    // until the stop below.
    EXPECT_EQ(scriptedStarts, 1);
    io.run(runtime->stop());
    EXPECT_FALSE(runtime->handle);
}

TEST_F(RuntimeStart, AStopWhileTheSettingsAreAppliedEndsTheStartAsCancelled) {
    prepare("wireguard");
    provider->holdSettings = true;
    // Spawned with a future instead of using attempt(), which would block this thread until the
    // start ends and leave no chance to stop it midway.
    std::future<std::exception_ptr> starting = boost::asio::co_spawn(
        io.executor(), captureException(runtime->start(provider, bootstrap, std::nullopt, std::nullopt)),
        boost::asio::use_future);
    // A held completion means that the start has reached the settings and is suspended there,
    // before the call to the engine.
    ASSERT_TRUE(provider->eventually([&] { return provider->heldCompletions.size() == 1; }));
    // The flag is read in a coroutine run through the I/O thread, because the start that owns it
    // is still in progress there.
    EXPECT_TRUE(io.run([](std::shared_ptr<TunnelRuntime> rt) -> boost::asio::awaitable<bool> { co_return rt->starting; }(runtime)));
    // The stop has to come before the release. In the other order the start could go on to the
    // engine before it was stopped.
    io.run(runtime->stop());
    provider->releaseSettings();
    EXPECT_EQ(codeOf(starting.get()), "cancelled");
    // The start opened generation 1 and the stop opened 2. A start that resumes under an older
    // number must not touch the state of the runtime any more.
    EXPECT_EQ(runtime->generation, 2);
    EXPECT_FALSE(runtime->starting);
    EXPECT_FALSE(runtime->handle);
    EXPECT_EQ(scriptedStarts, 0) << "the engine is not started for a run that was stopped";
}

// This path leaves the engine out: there is no handle and no engine call, and the run is
// recognised by its certificate mode. The session deadline and the lease renewal are started by
// the runtime itself.
TEST_F(RuntimeStart, AnOpenVPNSessionRunsThroughTheProviderWithItsDeadlineArmed) {
    const VPNSession session = prepare("openvpn");
    EXPECT_EQ(codeOf(attempt()), "none");
    ASSERT_EQ(provider->openVPNStarts.size(), 1u);
    EXPECT_EQ(provider->openVPNStarts[0], *session.connection);
    // The key comes from the bootstrap and not from the session's connection, so it is handed to
    // the provider separately.
    EXPECT_EQ(provider->privateKeys[0], lab.bootstrapFor(session).bootstrap.privateKey);
    EXPECT_TRUE(runtime->mode.certificate());
    EXPECT_FALSE(runtime->handle);
    EXPECT_FALSE(runtime->stopped);
    EXPECT_FALSE(runtime->starting);
    EXPECT_TRUE(runtime->certificateHandshake);
    EXPECT_TRUE(runtime->sessionDeadline().watching());
    EXPECT_TRUE(runtime->leaseRenewal().running());
    ASSERT_TRUE(runtime->sessionDeadline().at());
    // Lease of 600 s from the backend's clock, less the round trip and the margin.
    const double left = static_cast<double>(*runtime->sessionDeadline().at() - runtime->continuousNow()) / 1e9;
    // At best 600 - 1 = 599 s are left after the margin, which keeps the value below 600. The
    // lower bound allows about nine seconds for the round trip and a slow machine.
    EXPECT_GT(left, 590);
    EXPECT_LT(left, 600);
    EXPECT_TRUE(provider->appliedSettings.empty()) << "the OpenVPN layer applies its own settings";
    EXPECT_EQ(scriptedStarts, 0);
}

TEST_F(RuntimeStart, AFailedOpenVPNStartStopsTheRuntimeAndPassesItsErrorOn) {
    prepare("openvpn");
    // The provider throws this after recording the call, so the runtime has already handed the
    // session over when the start fails.
    provider->openVPNFailure = "tls_handshake_failed";
    EXPECT_EQ(codeOf(attempt()), "tls_handshake_failed");
    EXPECT_EQ(provider->openVPNStops, 1);
    EXPECT_FALSE(runtime->mode.certificate());
    EXPECT_FALSE(runtime->sessionDeadline().at());
    EXPECT_FALSE(runtime->sessionDeadline().watching());
    EXPECT_TRUE(runtime->stopped);
    // The failure went through a full stop, which opened generation 2. A bootstrap refused for its
    // size, by contrast, leaves the runtime at generation 1.
    EXPECT_EQ(runtime->generation, 2);
    EXPECT_FALSE(runtime->starting);
}

TEST_F(RuntimeStart, AStopDuringTheOpenVPNStartEndsItAsCancelled) {
    prepare("openvpn");
    provider->holdOpenVPN = true;
    std::future<std::exception_ptr> starting = boost::asio::co_spawn(
        io.executor(), captureException(runtime->start(provider, bootstrap, std::nullopt, std::nullopt)),
        boost::asio::use_future);
    ASSERT_TRUE(provider->eventually([&] { return provider->openVPNStarts.size() == 1; }));
    // Stopped while the provider is still holding, and released afterwards. The provider has no
    // failure set, so "cancelled" can be traced to the stop.
    io.run(runtime->stop());
    provider->holdOpenVPN = false;
    EXPECT_EQ(codeOf(starting.get()), "cancelled");
    // The stop and the start that ends because of it must not both stop OpenVPN, hence exactly one
    // call.
    EXPECT_EQ(provider->openVPNStops, 1);
    EXPECT_FALSE(runtime->certificateHandshake);
    EXPECT_FALSE(runtime->leaseRenewal().running());
    EXPECT_EQ(runtime->generation, 2);
}

class SmartRoutingStart : public RuntimeStart {
public:
    // The base part comes first because it creates the runtime and the provider. The backend has
    // to serve signed policies before one is requested from it.
    void SetUp() override {
        RuntimeStart::SetUp();
        lab.backend.serveSignedCountryPolicies();
        std::tie(selection, envelope) = lab.countryPolicy("JP");
    }

    // A session whose connection the arrangement may change, started with the
    // selection and the signed policy.
    void prepareSmart(const std::function<void(VPNSession&, RoutingSelection&)>& change) {
        // The change is applied to local copies and reaches the runtime through the bootstrap. The
        // fixture's selection stays as it was, so the rows of a table do not add up.
        VPNSession session = lab.open("wireguard").session;
        provider->protocol = lab.savedFor(session.id);
        RoutingSelection chosen = selection;
        change(session, chosen);
        bootstrap = StartLab::encode(lab.bootstrapFor(session, chosen));
        countryRules = bytesOf(envelope);
    }

    RoutingSelection selection;
    std::string envelope;
};

// The rows share one runtime without a new SetUp. This works because each refusal clears starting;
// otherwise the next row would be answered as a second start with "config_unsupported".
TEST_F(SmartRoutingStart, TheRoutingRulesRefuseSessionsThatCannotBeSplit) {
    struct Case {
        const char* name;
        std::function<void(VPNSession&, RoutingSelection&)> change;
        bool withRules;
        const char* code;
    };
    const Case cases[] = {
        {"a selection of another environment", [](VPNSession&, RoutingSelection& r) { r.environment = "prod"; }, true,
         "routing_mode_unsupported"},
        {"two half routes in place of 0.0.0.0/0",
         [](VPNSession& s, RoutingSelection&) { s.connection->allowed_ips = {"0.0.0.0/1", "128.0.0.0/1", "::/0"}; }, true,
         "routing_mode_unsupported"},
        {"an IPv6 tunnel address",
         [](VPNSession& s, RoutingSelection&) { s.connection->tunnel_addresses.push_back("fd00::2/128"); }, true,
         "routing_mode_unsupported"},
        {"no direct country", [](VPNSession&, RoutingSelection& r) { r.direct_country_code.reset(); }, true,
         "routing_country_unavailable"},
        {"no country rules", [](VPNSession&, RoutingSelection&) {}, false, "routing_policy_unavailable"},
        {"a selection of a higher version than the policy",
         [](VPNSession&, RoutingSelection& r) { r.version += 1; }, true, "routing_policy_unavailable"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        prepareSmart(entry.change);
        // Taken away after the preparation, which always fills in the signed policy.
        if (!entry.withRules) countryRules.reset();
        EXPECT_EQ(codeOf(attempt()), entry.code);
        EXPECT_FALSE(runtime->countryPolicy().policy());
        EXPECT_FALSE(runtime->countryPipe);
        EXPECT_FALSE(runtime->starting);
        // The counter was last reset in SetUp, so zero here means that none of the rows so far has
        // reached the engine.
        EXPECT_EQ(scriptedStarts, 0);
    }
}

}  // namespace
}  // namespace orvinta::tunnel
