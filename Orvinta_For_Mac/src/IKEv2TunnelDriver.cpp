/*
 * Runs an IKEv2 tunnel through the system's shared VPN manager for as long as a server session
 * leases it. start() first clears an earlier tunnel with stop(), then validates the session, saves
 * the profile, requests the connection and watches it until connected. After that one task renews
 * the lease and another stops the tunnel once deadline_ passes, while statistics() reports from
 * the same state. generation_ ties both tasks to their tunnel: stop() and a successful start raise
 * it, and a task that finds another number ends. The shared state has no locks, so work on it
 * belongs on the main executor.
 */
#include "Orvinta_For_Mac/IKEv2TunnelDriver.hpp"

#include <syslog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/IKEv2Identity.hpp"
#include "Orvinta_For_Mac/SystemReply.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Connection/AppleClientRuntime.hpp"
#include "OrvintaCore/Connection/NativeVPNStartRecovery.hpp"
#include "OrvintaCore/Connection/NativeVPNStartup.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "SystemTunnelDriverParts.hpp"
#include "platform/Clock.hpp"
#include "platform/PlatformError.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NEVPNManager.hpp"
#include "platform/netext/NEVPNSharedManager.hpp"

namespace orvinta {

using platform::NEVPNProtocolIKEv2;
using platform::NEVPNStatus;
using platform::PlatformError;

namespace {

// The renewal's body: the revision the renewal is for.
struct Renew {
    std::string expected_revision;
    void encodeJSON(JSONWriter& writer) const { writer.member("expected_revision").string(expected_revision); }
    static Renew decodeJSON(const JSONReader& reader) { return {json::read<std::string>(reader.required("expected_revision"))}; }
};

// Takes the raw status value. Invalid counts as idle because no usable configuration stands behind
// it. Connecting and disconnecting do not count, so stop() keeps waiting through a slow
// disconnect.
bool idle(std::int64_t status) {
    return status == static_cast<std::int64_t>(NEVPNStatus::invalid) ||
           status == static_cast<std::int64_t>(NEVPNStatus::disconnected);
}

// A nested awaitable shares the cancellation state of the coroutine that awaits it, so the answer
// is about the caller.
boost::asio::awaitable<bool> cancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Absent equals only absent.
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Reads the copy the manager holds in memory, so preferences(false) has to run first if the answer
// is to reflect what the system has saved. Empty when no protocol configuration is set.
std::optional<NEVPNProtocolIKEv2> savedIKEv2(const platform::NEVPNSharedManager& manager) {
    const auto dictionary = manager.protocolConfiguration();
    if (!dictionary) return std::nullopt;
    return NEVPNProtocolIKEv2::fromDictionary(*dictionary);
}

// The added colon closes the final piece, so nothing is left to handle after the loop. Empty
// pieces are skipped: "a:b" and "a:b::" both give "b", while an empty name or one made only of
// colons gives an empty string.
std::string lastPiece(const std::string& username) {
    std::string last;
    std::string piece;
    for (const char c : username + ":") {
        if (c == ':') {
            if (!piece.empty()) last = piece;
            piece.clear();
        } else {
            piece += c;
        }
    }
    return last;
}

}  // namespace

// The observer is added here and not in the constructor because it needs a weak pointer, which
// exists only once a shared_ptr owns the driver. Holding it weakly keeps the notification centre
// from extending the driver's life.
std::shared_ptr<IKEv2TunnelDriver> IKEv2TunnelDriver::create(Dependencies dependencies) {
    if (!dependencies.mainExecutor) throw std::invalid_argument("IKEv2TunnelDriver needs a main executor");
    auto driver = std::shared_ptr<IKEv2TunnelDriver>(new IKEv2TunnelDriver(std::move(dependencies)));
    const std::weak_ptr<IKEv2TunnelDriver> weak = driver;
    const auto executor = driver->dependencies_.mainExecutor;
    driver->statusObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::NEVPNStatusDidChangeNotification, &driver->manager_->connection(), executor,
        [weak](const platform::Notification&) {
            const auto self = weak.lock();
            if (!self) return;
            // A DNS proof vouches for the connection it was taken on. After a status change
            // statistics() has to probe again before it can report one.
            self->proof_.reset();
            self->phase("status-notification");
        });
    return driver;
}

IKEv2TunnelDriver::IKEv2TunnelDriver(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), manager_(platform::NEVPNManager::shared()) {
    // Fills in what the caller left out, so later code can use the sleeper and the DNS probe
    // without testing for them. The clock, the API client factory and the phase log may stay empty
    // and are tested at each use.
    if (!dependencies_.sleeper) dependencies_.sleeper = makeContinuousSleeper();
    if (!dependencies_.dnsProbe) {
        dependencies_.dnsProbe = [](std::string server) { return TunnelDNSProbe::run(std::move(server), false); };
    }
}

IKEv2TunnelDriver::~IKEv2TunnelDriver() {
    if (statusObserver_) platform::NotificationCenter::defaultCenter().removeObserver(*statusObserver_);
    cancel(maintainer_);
    cancel(deadlineEnforcer_);
}

std::shared_ptr<APIClient> IKEv2TunnelDriver::apiClient(const std::string& apiURL) const {
    if (dependencies_.makeAPIClient) return dependencies_.makeAPIClient(apiURL);
    return AppConfiguration::makeAPIClient(dependencies_.mainExecutor, apiURL,
                                           std::make_shared<URLTransport>(dependencies_.mainExecutor, false));
}

// Seconds on the continuous clock. deadline_ and the startup timeout are measured on this scale,
// so its values must not be mixed with the wall time that statistics() uses to judge a proof's
// age.
double IKEv2TunnelDriver::now() const {
    return dependencies_.clock ? dependencies_.clock->continuous() : platform::systemClock().continuous();
}

std::int64_t IKEv2TunnelDriver::status() const { return static_cast<std::int64_t>(manager_->connection().status()); }

// Writes one line per step, such as "Orvinta ikev2: phase=start-begin status=1". With an error,
// the exception is rethrown locally to find its type: an APIProblem with code lease_expired gives
// error-domain=APIProblem.lease_expired and its status as error-code. Types not listed here stay
// "other" with code 0, and nothing escapes to the caller.
void IKEv2TunnelDriver::phase(const char* name, const std::exception_ptr& error) const {
    std::string line = "Orvinta ikev2: phase=" + std::string(name) + " status=" + std::to_string(status());
    if (error) {
        std::string domain = "other";
        std::int64_t code = 0;
        try {
            std::rethrow_exception(error);
        } catch (const PlatformError& failure) {
            domain = failure.domain();
            code = failure.code();
        } catch (const APIProblem& failure) {
            domain = "APIProblem." + failure.code;
            code = failure.status;
        } catch (const boost::system::system_error& failure) {
            domain = failure.code().category().name();
            code = failure.code().value();
        } catch (...) {
        }
        line += " error-domain=" + domain + " error-code=" + std::to_string(code);
    }
    if (dependencies_.phaseLog) {
        dependencies_.phaseLog(line);
    } else {
        ::syslog(LOG_NOTICE, "%s", line.c_str());
    }
}

// Callers pass -1 for a status or flag the step does not report. The flag is mostly the profile's
// enabled state; for "ikev2-unowned" it tells whether the tunnel was already down.
void IKEv2TunnelDriver::stopLine(const char* phase, std::int64_t status, std::int64_t flag,
                                 const std::exception_ptr& error) const {
    writeStopLine(dependencies_.log, phase, status, -1, -1, flag, error);
}

// Judges by the marker in the saved username, using the manager's loaded copy. The shared manager
// may hold a profile this deployment did not write, and that one must not be stopped or changed.
bool IKEv2TunnelDriver::ownsSavedProfile() const {
    const auto saved = savedIKEv2(*manager_);
    return saved && AppConfiguration::deployment().ownsIKEv2Marker(saved->username);
}

// Only asks the system to disconnect. The profile stays enabled and generation_ stays as it is;
// disabling the profile and clearing the state is left to the next stop().
void IKEv2TunnelDriver::lostLease() { manager_->connection().stopVPNTunnel(); }

// Turns the manager's callback into something a coroutine can await, with separate time limits for
// saving and loading. An error from the system is thrown out of the co_await, so callers that must
// go on wrap the call in captureException.
boost::asio::awaitable<void> IKEv2TunnelDriver::preferences(bool save) {
    const auto timeout = save ? dependencies_.limits.save : dependencies_.limits.load;
    const auto manager = manager_;
    std::function<void(const std::shared_ptr<SystemReply<void>>&)> issue =
        [manager, save](const std::shared_ptr<SystemReply<void>>& box) {
            const auto completion = [box](const std::optional<PlatformError>& error) {
                if (error) return box->resumeFailure(drivers::errorOf(error));
                box->resumeSuccess();
            };
            if (save) {
                manager->saveToPreferences(completion);
            } else {
                manager->loadFromPreferences(completion);
            }
        };
    co_await awaitSystemReply<void>(timeout, dependencies_.sleeper, std::move(issue));
}

// ---- Tasks ----

std::shared_ptr<IKEv2TunnelDriver::Task> IKEv2TunnelDriver::spawn(
    std::function<boost::asio::awaitable<void>(IKEv2TunnelDriver&)> body) {
    auto task = std::make_shared<Task>();
    task->signal = std::make_shared<boost::asio::cancellation_signal>();
    task->ended = std::make_shared<bool>(false);
    const std::weak_ptr<IKEv2TunnelDriver> weak = weak_from_this();
    // The completion handler keeps its own reference to the signal, because cancel() drops the
    // Task at once while the coroutine may still be unwinding on that signal's slot. It also takes
    // any exception the body throws, so a failed task ends without disturbing the executor.
    boost::asio::co_spawn(
        dependencies_.mainExecutor,
        [weak, body = std::move(body)]() -> boost::asio::awaitable<void> {
            // The body holds the driver for its own run only; a driver gone
            // before the task begins ends it at once.
            const auto self = weak.lock();
            if (!self) co_return;
            co_await body(*self);
        },
        boost::asio::bind_cancellation_slot(task->signal->slot(),
                                            [ended = task->ended, signal = task->signal](const std::exception_ptr&) {
                                                *ended = true;
                                            }));
    return task;
}

// Does not wait for the body to finish. A body that is still suspended may resume later, which is
// why the lease tasks also compare generation_. A null task is accepted, and the pointer is empty
// afterwards.
void IKEv2TunnelDriver::cancel(std::shared_ptr<Task>& task) {
    if (task && !*task->ended) task->signal->emit(boost::asio::cancellation_type::terminal);
    task.reset();
}

// ---- Stop ----

boost::asio::awaitable<bool> IKEv2TunnelDriver::stop() {
    // Keeps the driver alive across the suspensions below, even if the caller lets go of it.
    const auto self = shared_from_this();
    // Raised before the first co_await, so a lease task that resumes while this stop is waiting
    // sees a foreign number and leaves the new state alone. With deadline_ cleared too,
    // statistics() reports the lease as expired from here on.
    ++generation_;
    cancel(maintainer_);
    cancel(deadlineEnforcer_);
    proof_.reset();
    deadline_.reset();
    eapCredentialDeadline_.reset();
    current_.reset();

    const std::exception_ptr loadError = co_await captureException(preferences(false));
    if (loadError) {
        stopLine("ikev2-load-failed", -1, -1, loadError);
        co_return false;
    }
    stopLine("ikev2-loaded", status(), manager_->isEnabled() ? 1 : 0);
    const auto saved = savedIKEv2(*manager_);
    // With no profile there is nothing to stop, which counts as success.
    if (!saved) {
        stopLine("ikev2-no-profile", -1, -1);
        co_return true;
    }
    // Another owner's profile is left untouched. The answer is true only if its tunnel is already
    // down, so start() fails with tunnel_stop_pending while that tunnel is up.
    if (!AppConfiguration::deployment().ownsIKEv2Marker(saved->username)) {
        const bool down = idle(status());
        stopLine("ikev2-unowned", status(), down ? 1 : 0);
        co_return down;
    }

    // On-demand goes off before the disconnect, since its rules could otherwise bring the tunnel
    // back up. The change lives in memory until the save that also disables the profile.
    manager_->setOnDemandEnabled(false);
    if (!idle(status())) manager_->connection().stopVPNTunnel();
    // Counting pauses instead of time bounds the loop even when a cancelled sleeper returns at
    // once.
    for (int sleeps = 0; !idle(status());) {
        // A cancelled pause counts like a finished one.
        (void)co_await captureException(dependencies_.sleeper->sleep(dependencies_.limits.stopPoll));
        ++sleeps;
        if (sleeps == dependencies_.limits.stopAttempts) {
            stopLine("ikev2-stop-timeout", status(), manager_->isEnabled() ? 1 : 0);
            co_return false;
        }
    }

    // Disabling takes effect for the system only once saved. The reload then replaces the copy in
    // memory, so the check below tests what was really stored and not the value just set. A
    // profile that is already disabled skips the round trip.
    if (manager_->isEnabled()) {
        manager_->setEnabled(false);
        std::exception_ptr failure = co_await captureException(preferences(true));
        if (!failure) {
            stopLine("ikev2-disabled-saved", -1, -1);
            failure = co_await captureException(preferences(false));
        }
        if (failure) {
            stopLine("ikev2-release-failed", -1, -1, failure);
            phase("reservation-release-failed", failure);
            co_return false;
        }
        if (manager_->isEnabled() || !idle(status())) {
            stopLine("ikev2-release-unconfirmed", status(), manager_->isEnabled() ? 1 : 0);
            co_return false;
        }
        phase("reservation-released");
    }

    // Removes the certificate identity only after the profile is down and disabled, because the
    // profile refers to it. The last piece of the username names the keychain service: for "x:abc"
    // the name ends in ".ikev2.abc". Without a piece nothing is deleted.
    if (!saved->useExtendedAuthentication && saved->username) {
        const std::string last = lastPiece(*saved->username);
        if (!last.empty())
            IKEv2Identity::deleteKeychainItems(AppConfiguration::deployment().macVaultServicePrefix() + ".ikev2." + last);
    }
    bootstrap_.reset();
    co_return true;
}

// Answers false on every path: a tunnel left over from an earlier run is stopped, not adopted,
// because its session, API client and deadline exist only in memory. If the load fails, the system
// is left as it is.
boost::asio::awaitable<bool> IKEv2TunnelDriver::detectRunningTunnel() {
    const auto self = shared_from_this();
    const std::exception_ptr loadError = co_await captureException(preferences(false));
    if (loadError) co_return false;
    if (ownsSavedProfile()) (void)co_await stop();
    co_return false;
}

// ---- Start ----

boost::asio::awaitable<void> IKEv2TunnelDriver::start(TunnelBootstrap bootstrap) {
    // Adds logging around startSequence() and passes its exception on unchanged. The pointer keeps
    // the driver alive while the sequence, which works on this, is suspended.
    const auto self = shared_from_this();
    phase("start-begin");
    const std::exception_ptr failure = co_await captureException(startSequence(std::move(bootstrap)));
    if (failure) {
        phase("start-failed", failure);
        std::rethrow_exception(failure);
    }
}

// The order matters: the session is validated before the saved profile is touched, and deadline_
// is set before the connection is requested. A failure part way may leave a saved profile behind,
// which the next stop() finds by its marker and disables.
boost::asio::awaitable<void> IKEv2TunnelDriver::startSequence(TunnelBootstrap bootstrap) {
    const bool released = co_await stop();
    if (!released) throw APIProblem::local("tunnel_stop_pending");
    phase("previous-stop-ready");

    const std::shared_ptr<APIClient> client = apiClient(bootstrap.apiURL);
    VPNSession session = co_await client->get<VPNSession>("/v1/vpn-sessions/" + bootstrap.sessionID);
    const ServerSample first = co_await client->sample();
    const auto logPhase = [this](const char* name) { phase(name); };
    const Connection connection = IKEv2Configuration::validateSession(session, first, logPhase);

    // The manager has to load its preferences before it may change and save them. The load after
    // the save brings in what the system stored, which the check before the connection request
    // compares with expected.
    co_await preferences(false);
    const platform::PreferenceStore store = dependencies_.preferences.value_or(platform::PreferenceStore::standard());
    NEVPNProtocolIKEv2 expected = IKEv2Configuration::configureProtocol(*manager_, bootstrap, session, connection,
                                                                        AppConfiguration::deployment(), store, logPhase);
    co_await preferences(true);
    phase("preferences-saved");
    co_await preferences(false);
    phase("preferences-loaded");
    co_await drivers::throwIfCancelled();

    bootstrap_ = bootstrap;
    api_ = client;
    current_ = session;

    // Saving can take a while, so the deadline comes from a new server sample and not from the one
    // used for validation.
    const ServerSample second = co_await client->sample();
    updateDeadlines(session, second);
    phase("start-request");
    const double startedAt = now();
    // A missing deadline counts as expired, and so does one equal to now: a deadline of 100.0 read
    // at 100.0 is refused.
    if (!deadline_ || !(*deadline_ > startedAt)) throw APIProblem::local("lease_expired");

    // Run as part of the guarded start, so that the tunnel is requested only for the profile saved
    // above. A change to the server, the identifiers, the username or the identity, or a switch to
    // extended authentication, ends in config_unsupported. An empty identity reference is refused
    // even if both sides agree on it.
    const auto check = [this, &expected] {
        if (!deadline_ || !(*deadline_ > now())) throw APIProblem::local("lease_expired");
        const auto saved = savedIKEv2(*manager_);
        const bool matches =
            manager_->isEnabled() && saved && same(saved->username, expected.username) &&
            same(saved->serverAddress, expected.serverAddress) && same(saved->remoteIdentifier, expected.remoteIdentifier) &&
            same(saved->localIdentifier, expected.localIdentifier) &&
            saved->authenticationMethod == static_cast<std::int64_t>(platform::NEVPNIKEAuthenticationMethod::certificate) &&
            !saved->useExtendedAuthentication && saved->identityReference && !saved->identityReference->empty() &&
            saved->identityReference == expected.identityReference;
        if (!matches) throw APIProblem::local("config_unsupported");
    };
    const auto request = [this] { manager_->connection().startVPNTunnel(); };
    // Loads the configuration again and gives the status time to leave invalid. Running out of
    // reloadWindow is not an error here; the loop just ends. An expired lease or a cancellation
    // does throw.
    const auto reload = [this]() -> boost::asio::awaitable<void> {
        phase("start-configuration-reload");
        co_await preferences(false);
        const double until = now() + std::chrono::duration<double>(dependencies_.limits.reloadWindow).count();
        while (manager_->connection().status() == NEVPNStatus::invalid && now() < until) {
            co_await drivers::throwIfCancelled();
            if (!deadline_ || !(*deadline_ > now())) throw APIProblem::local("lease_expired");
            co_await dependencies_.sleeper->sleep(dependencies_.limits.reloadPoll);
        }
    };
    // The exception is held back so that the identity data and its password are dropped from
    // memory on success and failure alike, before it is rethrown.
    const std::exception_ptr guarded = co_await captureException(NativeVPNStartRecovery::start(check, request, reload));
    expected.identityData.reset();
    expected.identityDataPassword.reset();
    if (guarded) std::rethrow_exception(guarded);

    phase("start-requested");
    // Counts from startedAt, which was read before the guarded start, so time spent on a reload
    // uses up part of the startup timeout.
    NativeVPNStartup watch(startedAt, dependencies_.limits.startupTimeout);
    co_await drivers::throwIfCancelled();
    // Raw values of 6 and above are read as invalid and never cast, so the watch sees only
    // statuses it can name: 3 is cast as it is, 7 becomes invalid.
    auto reading = [this] {
        const auto value = status();
        return value >= 6 ? NEVPNStatus::invalid : static_cast<NEVPNStatus>(value);
    };
    NEVPNStatus last = reading();
    phase("startup-status");
    for (;;) {
        const NativeVPNStartup::Result result = watch.observe(last, now(), deadline_);
        if (result.isConnected()) {
            phase("connected");
            // A new number for this tunnel, captured by both tasks. The deadline has a task of its
            // own because the maintainer may be waiting on a slow server at the moment the lease
            // runs out.
            const std::int64_t generation = ++generation_;
            maintainer_ = spawn([generation](IKEv2TunnelDriver& driver) { return driver.maintainLease(generation); });
            deadlineEnforcer_ =
                spawn([generation](IKEv2TunnelDriver& driver) { return driver.enforceDeadline(generation); });
            co_return;
        }
        if (const auto failure = result.failure()) {
            const std::string name = "startup-" + std::string(text(*failure));
            phase(name.c_str());
            if (*failure == NativeVPNStartup::Failure::timedOut) throw APIProblem::local("tunnel_start_timeout");
            if (*failure == NativeVPNStartup::Failure::leaseExpired) throw APIProblem::local("lease_expired");
            throw APIProblem::local("ikev2_connection_failed");
        }
        co_await dependencies_.sleeper->sleep(dependencies_.limits.startupPoll);
        co_await drivers::throwIfCancelled();
        const NEVPNStatus next = reading();
        if (next != last) phase("startup-status");
        last = next;
    }
}

// ---- Lease ----

void IKEv2TunnelDriver::updateDeadlines(const VPNSession& session, const ServerSample& sample) {
    // Translates the server's lease into a moment on the local clock of now(), using a sample of
    // server time. Renewal calls this again, and both lease tasks pick up the new value on their
    // next pass.
    deadline_ = IKEv2Lease::deadline(session, sample, now());
}

// Each cycle reads the session again, renews it when due and waits for the server to acknowledge
// the renewal before extending deadline_. Errors that do not end the lease are logged and tried
// again next cycle, while the old deadline keeps running.
boost::asio::awaitable<void> IKEv2TunnelDriver::maintainLease(std::int64_t generation) {
    const auto pause = [this](std::chrono::milliseconds interval) -> boost::asio::awaitable<void> {
        // A cancelled pause goes on to the next cycle head, which ends the task.
        (void)co_await captureException(dependencies_.sleeper->sleep(interval));
    };
    for (;;) {
        const bool stale = co_await cancelled();
        if (stale || generation_ != generation) co_return;
        if (deadline_ && !(now() < *deadline_)) {
            lostLease();
            co_return;
        }
        if (!api_ || !current_) co_return;
        // Copies, because stop() may clear current_ and a later start may replace api_ while this
        // cycle is suspended.
        const std::shared_ptr<APIClient> client = api_;
        const VPNSession cycleSession = *current_;

        std::exception_ptr failure;
        try {
            const VPNSession fresh = co_await client->get<VPNSession>("/v1/vpn-sessions/" + cycleSession.id);
            if (generation_ != generation) co_return;
            const ServerSample sample = co_await client->sample();
            if (IKEv2Lease::withdrawn(fresh)) {
                lostLease();
                co_return;
            }
            if (!IKEv2Lease::renewalDue(fresh, sample)) {
                co_await pause(dependencies_.limits.cycle);
                continue;
            }
            phase("renew-requested");
            // Named first: GCC 12 frees a temporary argument of a coroutine twice.
            Renew body;
            // Names the revision just read, the one renewalDue() was judged on, and not the older
            // copy in current_.
            body.expected_revision = fresh.revision;
            std::string renewPath = "/v1/vpn-sessions/" + fresh.id + "/renew";
            auto renewal = client->mutate<VPNSession>(std::move(renewPath), std::move(body), "POST");
            const VPNSession renewed = co_await std::move(renewal);
            phase("renew-response");
            std::optional<VPNSession> latest;
            // Polls until the renewal is acknowledged or the reads run out. With a limit of 3
            // there are three reads, each unacknowledged one followed by a pause, and the last
            // answer then goes to validate() as it is. A session no longer authorized ends the
            // tunnel at once.
            for (int reads = 0;;) {
                if (generation_ != generation) co_return;
                VPNSession read = co_await client->get<VPNSession>("/v1/vpn-sessions/" + renewed.id);
                latest = std::move(read);
                if (latest->acknowledged()) break;
                if (latest->desired_state != "authorized") {
                    lostLease();
                    co_return;
                }
                co_await dependencies_.sleeper->sleep(dependencies_.limits.acknowledgementPoll);
                if (++reads == dependencies_.limits.acknowledgementReads) break;
            }
            const ServerSample acknowledged = co_await client->sample();
            phase("renew-ack-read");
            (void)ConnectionValidation::validate(*latest, acknowledged.serverTime, AppleClientRuntime::native);
            // The answer belongs to the tunnel it was asked for; a newer one
            // keeps its own session and deadline.
            if (generation_ != generation) co_return;
            current_ = *latest;
            // The next statistics() call has to probe DNS again under the renewed session.
            proof_.reset();
            updateDeadlines(*latest, acknowledged);
            phase("renew-deadline-updated");
        } catch (...) {
            // Carried out of the handler because C++ does not allow co_await inside a catch block,
            // and the pause before the next cycle has to suspend.
            failure = std::current_exception();
        }
        if (failure) {
            if (IKEv2Lease::endsLease(failure)) {
                lostLease();
                co_return;
            }
            phase("maintenance-error", failure);
        }
        co_await pause(dependencies_.limits.cycle);
    }
}

// Reads deadline_ afresh on every pass, so a renewal extends the wait without restarting the task.
// A missing deadline is treated like a passed one. The stale check comes first, so a stop() that
// clears the deadline ends this task instead of stopping a newer tunnel.
boost::asio::awaitable<void> IKEv2TunnelDriver::enforceDeadline(std::int64_t generation) {
    for (;;) {
        const bool stale = co_await cancelled();
        if (stale || generation_ != generation) co_return;
        if (deadline_ && now() < *deadline_) {
            const std::exception_ptr slept = co_await captureException(dependencies_.sleeper->sleep(dependencies_.limits.deadlinePoll));
            if (slept) co_return;
            continue;
        }
        proof_.reset();
        lostLease();
        co_return;
    }
}

// ---- Statistics ----

boost::asio::awaitable<TunnelStats> IKEv2TunnelDriver::statistics() {
    const auto self = shared_from_this();
    // Also enforces the lease: asking for statistics after the deadline stops the tunnel, provided
    // the saved profile is this deployment's own.
    if (!deadline_ || !(now() < *deadline_)) {
        if (ownsSavedProfile()) manager_->connection().stopVPNTunnel();
        co_return IKEv2Statistics::expired();
    }
    const std::int64_t leaseMS = IKEv2Statistics::remainingMS(*deadline_, now());
    if (manager_->connection().status() != NEVPNStatus::connected) {
        proof_.reset();
        co_return IKEv2Statistics::reconnecting(leaseMS);
    }
    const double wall = dependencies_.clock ? dependencies_.clock->wall() : platform::systemClock().wall();
    // A proof is reused until it is stale, so frequent calls do not each send a DNS query. Its age
    // is judged on wall time because acceptedAt is a date.
    if (proof_ && IKEv2Statistics::stale(*proof_, Date::fromEpochSeconds(wall))) proof_.reset();
    if (!proof_ && current_ && current_->connection && !current_->connection->dns_servers.empty()) {
        const std::int64_t before = generation_;
        const auto probed = co_await captureResult(dependencies_.dnsProbe(current_->connection->dns_servers.front()));
        // The probe may have been suspended while the tunnel was stopped, replaced or dropped, or
        // while the lease ran out. Its result is then discarded and not stored for a different
        // connection.
        if (generation_ != before || manager_->connection().status() != NEVPNStatus::connected || !deadline_ ||
            !(now() < *deadline_)) {
            co_return IKEv2Statistics::stopped();
        }
        if (probed.value) {
            proof_ = IKEv2Statistics::Proof{probed.value->acceptedAt, static_cast<std::int64_t>(probed.value->replyBytes),
                           static_cast<std::int64_t>(probed.value->queryBytes)};
        } else {
            proof_.reset();
        }
    }
    // The connection date is passed on only together with a proof, so a tunnel whose DNS probe
    // failed is reported without one.
    std::optional<Date> connectedDate;
    if (proof_) {
        if (const auto date = manager_->connection().connectedDate()) {
            connectedDate = Date::fromEpochSeconds(
                std::chrono::duration<double>(date->time_since_epoch()).count());
        }
    }
    co_return IKEv2Statistics::running(proof_, connectedDate, leaseMS);
}

}  // namespace orvinta
