/*
 * Starts, stops and watches the tunnel, turning callback-based system calls into awaitable ones
 * with a time limit. connect() runs runStart, which picks a manager, saves and rereads its
 * configuration, starts the session and polls until it is connected. applyTunnelStatus maps the
 * system status to the model's state and launches monitorLoop, whose statistics replies decide
 * whether the connection counts as verified. busy_ keeps a start and a stop from overlapping,
 * while generation_ marks replies that come too late.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <limits>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "Orvinta_For_Mac/PersonalServerModel.hpp"
#include "Orvinta_For_Mac/SystemReply.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderConfiguration.hpp"
#include "SystemTunnelDriverParts.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/NEVPNProtocolIKEv2.hpp"
#include "platform/netext/NEVPNSharedManager.hpp"

namespace orvinta {

using platform::NETunnelProviderManager;
using platform::NETunnelProviderProtocol;
using platform::NETunnelProviderSession;
using platform::NEVPNStatus;
using platform::PlatformError;
using platform::PropertyValue;

namespace {

// Has to list the same statuses as the helper in PersonalServerModel.cpp that backs isTunnelAlive.
// If they differed, applyTunnelStatus could clear the selection of a tunnel that a start or stop
// still treats as running.
bool live(NEVPNStatus status) {
    return status == NEVPNStatus::connecting || status == NEVPNStatus::connected ||
           status == NEVPNStatus::reasserting || status == NEVPNStatus::disconnecting;
}

std::optional<std::string> profileText(const NETunnelProviderManager& manager) {
    const auto protocol = manager.protocolConfiguration();
    if (!protocol || !protocol->providerConfiguration) return std::nullopt;
    const auto found = protocol->providerConfiguration->find("personal_profile_id");
    if (found == protocol->providerConfiguration->end() || !found->second.text()) return std::nullopt;
    return *found->second.text();
}

// Empty both when the manager carries no ID and when its text is not a valid UUID, so callers
// cannot tell the two apart.
std::optional<UUID> profileID(const NETunnelProviderManager& manager) {
    const auto text = profileText(manager);
    return text ? UUID::parse(*text) : std::nullopt;
}

// Only an aborted operation counts as cancellation. Other exceptions, including an APIProblem, are
// real failures that callers show to the user.
bool cancelledError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
        return failure.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

boost::asio::awaitable<bool> cancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

std::exception_ptr problem(const char* code) { return std::make_exception_ptr(APIProblem::local(code)); }

// Zero stands for a connection without a connect date, which a signature then shows as 0.0.
double secondsSince1970(const platform::NEVPNConnection& connection) {
    const auto date = connection.connectedDate();
    if (!date) return 0;
    return std::chrono::duration<double>(date->time_since_epoch()).count();
}

}  // namespace

// The bounded calls.

boost::asio::awaitable<PersonalManagerList> PersonalServerModel::loadManagers(std::string_view) {
    // The box carries the single answer from the system callback to the coroutine waiting below.
    // The callback holds the box and not the model, so a late reply touches no model state.
    std::function<void(const std::shared_ptr<SystemReply<PersonalManagerList>>&)> issue =
        [](const std::shared_ptr<SystemReply<PersonalManagerList>>& box) {
            NETunnelProviderManager::loadAllFromPreferences(
                [box](const std::vector<std::shared_ptr<NETunnelProviderManager>>& managers,
                      const std::optional<PlatformError>& error) {
                    if (error) return box->resumeFailure(drivers::errorOf(error));
                    box->resumeSuccess(PersonalManagerList{managers});
                });
        };
    PersonalManagerList list = co_await awaitSystemReply<PersonalManagerList>(
        dependencies_.limits.list, dependencies_.sleeper, std::move(issue));
    co_return list;
}

// Saves or rereads one configuration. A save is also recorded in pendingPreferenceWrites_ until
// the system answers, even if the wait here has already timed out, because the write can still
// take effect. disconnect() and connect() consult that set before they declare the tunnel gone.
boost::asio::awaitable<bool> PersonalServerModel::preferences(std::shared_ptr<platform::NEVPNManager> manager,
                                                              bool save, std::string_view) {
    const UUID write = UUID::random();
    if (save) {
        pendingPreferenceWrites_.insert(write);
        notify(Field::pendingPreferenceWrites);
    }
    const std::weak_ptr<PersonalServerModel> weak = weak_from_this();
    const auto executor = dependencies_.mainExecutor;
    std::function<void(const std::shared_ptr<SystemReply<bool>>&)> issue =
        [manager, save, weak, executor, write](const std::shared_ptr<SystemReply<bool>>& box) {
            const auto completion = [box, weak, executor, write](const std::optional<PlatformError>& error) {
                // The error is converted before posting, since the reference it came from need not
                // outlive the callback. The set is updated before the box is resumed, so a waiting
                // caller finds its own write already removed.
                boost::asio::post(executor, [box, weak, write, failure = drivers::errorOf(error)] {
                    if (const auto model = weak.lock()) {
                        if (model->pendingPreferenceWrites_.erase(write) > 0) {
                            model->notify(Field::pendingPreferenceWrites);
                            // A write that outlived its start kept the selection;
                            // now the service's status decides it.
                            if (!model->busy_ && model->pendingPreferenceWrites_.empty()) model->applyTunnelStatus(false);
                        }
                    }
                    if (failure) return box->resumeFailure(failure);
                    box->resumeSuccess(true);
                });
            };
            // Saving and loading are called on the concrete manager types, so the base pointer is
            // narrowed first. The shared manager comes from officialTunnelSignature, tunnel
            // managers from runStart.
            if (const auto tunnel = std::dynamic_pointer_cast<NETunnelProviderManager>(manager)) {
                if (save) {
                    tunnel->saveToPreferences(completion);
                } else {
                    tunnel->loadFromPreferences(completion);
                }
            } else if (const auto shared = std::dynamic_pointer_cast<platform::NEVPNSharedManager>(manager)) {
                if (save) {
                    shared->saveToPreferences(completion);
                } else {
                    shared->loadFromPreferences(completion);
                }
            } else {
                throw std::invalid_argument("no VPN configuration to read or write");
            }
        };
    // Writing and rereading have separate limits, so tuning one does not change how long the other
    // may take.
    const auto timeout = save ? dependencies_.limits.save : dependencies_.limits.reread;
    const bool answer = co_await awaitSystemReply<bool>(timeout, dependencies_.sleeper, std::move(issue));
    co_return answer;
}

// Asks the running extension for its statistics. A missing reply, an empty one and one that does
// not decode all end as tunnel_unavailable, so the monitor has a single kind of bad answer to
// handle.
boost::asio::awaitable<TunnelStats> PersonalServerModel::readStats(std::shared_ptr<NETunnelProviderSession> session) {
    std::function<void(const std::shared_ptr<SystemReply<TunnelStats>>&)> issue =
        [session](const std::shared_ptr<SystemReply<TunnelStats>>& box) {
            const std::string message = "stats";
            session->sendProviderMessage(
                std::vector<std::uint8_t>(message.begin(), message.end()),
                [box](const std::optional<std::vector<std::uint8_t>>& response) {
                    if (!response || response->empty()) return box->resumeFailure(problem("tunnel_unavailable"));
                    try {
                        const std::string_view text(reinterpret_cast<const char*>(response->data()), response->size());
                        box->resumeSuccess(JSON::decoder().decode<TunnelStats>(text));
                    } catch (...) {
                        box->resumeFailure(problem("tunnel_unavailable"));
                    }
                });
        };
    TunnelStats stats =
        co_await awaitSystemReply<TunnelStats>(dependencies_.limits.stats, dependencies_.sleeper, std::move(issue));
    co_return stats;
}

// Status and the statistics monitor.

void PersonalServerModel::stopMonitor() {
    if (monitor_) monitor_->emit(boost::asio::cancellation_type::terminal);
    const bool had = monitor_ != nullptr || monitorManager_ != nullptr;
    monitor_.reset();
    monitorManager_ = nullptr;
    if (had) notify(Field::manager);
}

// Derives selection, state and monitor from the manager's current status, with a missing manager
// counting as disconnected. It can be repeated for the same status. With keepSelection, active_
// survives a status that is not live, which connect() uses right after a successful start.
void PersonalServerModel::applyTunnelStatus(bool keepSelection) {
    const NEVPNStatus status = manager_ ? manager_->connection().status() : NEVPNStatus::disconnected;
    const std::optional<UUID> before = active_;
    // A live tunnel's own profile ID overrides whatever was selected. Without one, a start in
    // progress keeps its selection, since the system may still report disconnected before the
    // tunnel comes up.
    if (live(status) && manager_ && profileText(*manager_)) {
        setActive(profileID(*manager_));
    } else if (busy_ && startingProfile_) {
        // A start is in progress.
    } else if (!keepSelection) {
        setActive(std::nullopt);
        if (startingProfile_) setStartingProfile(std::nullopt);
    }
    // A start sets active_ beforehand to the ID its tunnel will carry, so this does not fire when
    // that tunnel goes live and runStart's generation check still holds. A switch to another
    // profile does invalidate older replies.
    if (active_ != before) {
        bumpGeneration();
        stopMonitor();
    }
    switch (status) {
        case NEVPNStatus::connecting:
            setState(ConnectionState::connecting);
            setVerified(false);
            stopMonitor();
            break;
        case NEVPNStatus::connected:
            // The system's connected status alone is not shown as connected; the state stays
            // connecting until a statistics reply sets verified_.
            setState(verified_ ? ConnectionState::connected : ConnectionState::connecting);
            if (active_ && manager_ && manager_->session()) {
                // Repeated connected notifications for the same manager leave the running monitor
                // in place instead of restarting its polling.
                if (monitorManager_ != manager_.get()) startMonitor(manager_);
            } else {
                stopMonitor();
            }
            break;
        case NEVPNStatus::reasserting:
            setState(ConnectionState::reconnecting);
            setVerified(false);
            stopMonitor();
            break;
        case NEVPNStatus::disconnecting:
            setState(ConnectionState::disconnecting);
            setVerified(false);
            stopMonitor();
            break;
        default:
            // During a start active_ is set, so a status that still reads disconnected leaves the
            // connecting state from connect() untouched.
            if (!active_) {
                setState(ConnectionState::disconnected);
                setVerified(false);
            }
            stopMonitor();
            break;
    }
}

void PersonalServerModel::startMonitor(const std::shared_ptr<NETunnelProviderManager>& manager) {
    stopMonitor();
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    monitor_ = signal;
    monitorManager_ = manager.get();
    notify(Field::manager);
    // The completion handler holds the signal, so its slot stays valid until the loop has ended,
    // even after stopMonitor() has released monitor_. Generation and profile are passed as they
    // are now, giving the loop fixed values to compare with.
    boost::asio::co_spawn(dependencies_.mainExecutor,
                          monitorLoop(weak_from_this(), generation_, manager.get(), manager, manager->session(), active_),
                          boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

// Polls statistics until it is cancelled or the model is gone. It works from a weak pointer, locks
// the model for one reply at a time and releases it before the pause, so an idle monitor does not
// keep the model alive.
boost::asio::awaitable<void> PersonalServerModel::monitorLoop(std::weak_ptr<PersonalServerModel> weak,
                                                              std::int64_t started, const void* identity,
                                                              std::shared_ptr<NETunnelProviderManager> manager,
                                                              std::shared_ptr<NETunnelProviderSession> session,
                                                              std::optional<UUID> profile) {
    for (;;) {
        if (co_await cancelled()) break;
        std::shared_ptr<Sleeper> sleeper;
        std::chrono::milliseconds pause{};
        std::exception_ptr failure;
        std::optional<TunnelStats> stats;
        {
            const auto model = weak.lock();
            if (!model) break;
            sleeper = model->dependencies_.sleeper;
            pause = model->dependencies_.limits.monitorPause;
            try {
                stats = co_await model->readStats(session);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Cancellation ends the loop, whereas a timeout or a bad reply falls through, lowers the
        // state and is tried again after the pause.
        if (failure && cancelledError(failure)) break;
        {
            const auto model = weak.lock();
            if (!model) break;
            // The reply may have been overtaken while it was awaited. It counts only if
            // generation, manager and monitor are unchanged and the system still reports
            // connected.
            const bool same = model->generation_ == started && model->manager_ == manager &&
                              model->monitorManager_ == identity &&
                              manager->connection().status() == NEVPNStatus::connected;
            if (stats) {
                if (!(co_await cancelled()) && same && model->active_ == profile) {
                    model->setVerified(stats->verified());
                    model->setState(stats->verified() ? ConnectionState::connected : ConnectionState::connecting);
                }
            } else if (same) {
                // One failed poll takes the state from connected back to connecting. The loop goes
                // on, so the next verified reply restores it.
                model->setVerified(false);
                model->setState(ConnectionState::connecting);
            }
        }
        try {
            co_await sleeper->sleep(pause);
        } catch (...) {
            break;
        }
    }
    if (const auto model = weak.lock()) {
        // Clears the registration only while it still describes this loop; after a stop or a
        // switch of manager the fields belong to someone else.
        if (model->generation_ == started && model->monitorManager_ == identity) {
            model->monitor_.reset();
            model->monitorManager_ = nullptr;
            model->notify(Field::manager);
        }
    }
}

// Stop.

boost::asio::awaitable<bool> PersonalServerModel::disconnect(std::optional<UUID> expected) {
    const auto self = shared_from_this();
    if (busy_) co_return false;
    setBusy(true);
    // Done before the first suspension, so a load or monitor reply that arrives during the stop is
    // already stale.
    bumpGeneration();
    stopMonitor();
    setVerified(false);
    PersonalManagerList list;
    try {
        list = co_await loadManagers("personal-disconnect");
    } catch (...) {
        if (!cancelledError(std::current_exception())) setError(errorText(std::current_exception()));
        setBusy(false);
        co_return false;
    }
    for (const auto& candidate : list.values) {
        if (!candidate || !isOwnedPersonalManager(*candidate) || !isTunnelAlive(*candidate)) continue;
        setManager(candidate);
        // The caller names the profile it believes is running. If A was expected but B is live, B
        // is adopted and shown, and nothing is stopped. An empty expectation does not match a
        // tunnel with a valid ID either.
        if (profileID(*candidate) != expected) {
            applyTunnelStatus(false);
            setError(L10n::text("当前连接已变化，请重新选择。"));
            setBusy(false);
            co_return false;
        }
        break;
    }
    if (manager_ && isTunnelAlive(*manager_)) setState(ConnectionState::disconnecting);
    if (manager_) manager_->connection().stopVPNTunnel();
    // An outstanding save could still change the configuration, so the stop is not reported as
    // complete. Clearing busy_ here lets the save's completion apply the real status once the last
    // write is answered.
    if (!pendingPreferenceWrites_.empty()) {
        setState(ConnectionState::disconnecting);
        setBusy(false);
        co_return false;
    }
    for (int polls = 0; manager_ && isTunnelAlive(*manager_); ++polls) {
        // With a limit of 3 there are up to three pauses, and a tunnel still alive at the fourth
        // check ends the attempt. applyTunnelStatus then shows what the system reports.
        if (polls == dependencies_.limits.stopPolls) {
            applyTunnelStatus(false);
            setBusy(false);
            co_return false;
        }
        try {
            co_await dependencies_.sleeper->sleep(dependencies_.limits.poll);
        } catch (...) {
            // A cancelled pause still counts as one.
        }
    }
    setActive(std::nullopt);
    setStartingProfile(std::nullopt);
    setState(ConnectionState::disconnected);
    setBusy(false);
    co_return true;
}

// Start.

std::chrono::seconds PersonalServerModel::startWaitLimit(const PersonalProfile& profile) {
    constexpr std::int64_t cap = 180;
    const auto openVPN = profile.openVPN();
    if (!openVPN) return std::chrono::seconds(15);
    const std::int64_t remotes = std::max<std::int64_t>(openVPN->remoteCount, 0);
    const std::int64_t poll = std::max<std::int64_t>(openVPN->serverPollTimeout, 0);
    // Huge values from a profile are cut off before they are added to or multiplied, which keeps
    // the arithmetic from overflowing. With a timeout of 10, 150 / 16 is 9, so nine remotes give
    // 174 and ten go straight to the cap.
    if (poll > cap) return std::chrono::seconds(cap);
    const std::int64_t each = poll + 6;
    if (remotes > (cap - 30) / each) return std::chrono::seconds(cap);
    return std::chrono::seconds(std::min(cap, 30 + remotes * each));
}

boost::asio::awaitable<void> PersonalServerModel::connect(PersonalProfile profile) {
    const auto self = shared_from_this();
    if (busy_ || active_) throw APIProblem::local("tunnel_stop_pending");
    // Validation comes before the first change, so a rejected profile leaves the model as it was.
    profile.validate(true);
    setBusy(true);
    setError(std::nullopt);
    // The generation is raised first and copied afterwards, so the start recognises its own number
    // and work from before it does not match.
    bumpGeneration();
    const std::int64_t started = generation_;
    setStartingProfile(profile);
    setActive(profile.id());
    setState(ConnectionState::connecting);
    setVerified(false);
    std::exception_ptr failure;
    try {
        co_await runStart(std::move(profile), started);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        applyTunnelStatus(true);
        setBusy(false);
        co_return;
    }
    // The selection is cleared only if nothing can still come up. With a live tunnel or an
    // unanswered save it stays, and a later status notification or the save's completion settles
    // it. A cancelled start leaves no error text, but the exception reaches the caller either way.
    if (generation_ == started) {
        if (!(manager_ && isTunnelAlive(*manager_)) && pendingPreferenceWrites_.empty()) {
            setActive(std::nullopt);
            setStartingProfile(std::nullopt);
            setVerified(false);
            setState(ConnectionState::failed);
        }
        if (!cancelledError(failure)) setError(errorText(failure));
    }
    setBusy(false);
    std::rethrow_exception(failure);
}

// The order is fixed: approval, listing, configuration, save, reread, start, then polling.
// Cancellation is checked between the suspending steps, so an abandoned start does not go on to
// launch a tunnel.
boost::asio::awaitable<void> PersonalServerModel::runStart(PersonalProfile profile, std::int64_t started) {
    co_await dependencies_.extensionApproval();
    co_await drivers::throwIfCancelled();
    const PersonalManagerList list = co_await loadManagers("personal-start");
    co_await drivers::throwIfCancelled();
    // Thrown as an aborted operation, so connect() treats being overtaken like a cancellation and
    // shows no error.
    if (generation_ != started) throw boost::system::system_error(boost::asio::error::operation_aborted);
    std::shared_ptr<NETunnelProviderManager> picked;
    // The search continues after a manager is picked, because a live one further down must still
    // refuse the start. Reusing the first idle one avoids adding another VPN entry for each start.
    for (const auto& candidate : list.values) {
        if (!candidate || !isOwnedPersonalManager(*candidate)) continue;
        if (isTunnelAlive(*candidate)) throw APIProblem::local("tunnel_stop_pending");
        if (!picked) picked = candidate;
    }
    if (!picked) picked = NETunnelProviderManager::create();

    // The saved configuration is built from the profile's ID, its name and the environment. The
    // profile itself goes to the extension in the bootstrap option at start.
    NETunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = AppConfiguration::infoValue(AppConfiguration::appBundleIDKey) + ".tunnel";
    protocol.serverAddress = profile.name;
    PropertyValue::Dictionary configuration;
    for (const auto& [key, value] :
         PersonalProviderConfiguration::values(profile.id(), AppConfiguration::deployment().environment()))
        configuration.emplace(key, value);
    protocol.providerConfiguration = std::move(configuration);
    protocol.includeAllNetworks = true;
    protocol.excludeLocalNetworks = false;
    protocol.enforceRoutes = true;
    picked->setProtocolConfiguration(protocol);
    picked->setLocalizedDescription("Orvinta · " + profile.name);
    picked->setEnabled(true);
    // A start triggered by the system on demand would come without the bootstrap option passed
    // below, so on-demand stays off.
    picked->setOnDemandEnabled(false);

    co_await drivers::throwIfCancelled();
    // Set before the save, so a status change or the save's late completion already finds the
    // manager this start is about.
    setManager(picked);
    co_await preferences(picked, true, "personal-start");
    // The system expects a saved configuration to be loaded again before its session is started;
    // starting from the object as saved can fail.
    co_await preferences(picked, false, "personal-start");
    co_await drivers::throwIfCancelled();
    const std::shared_ptr<NETunnelProviderSession> session = picked->session();
    if (generation_ != started || !session) throw APIProblem::local("tunnel_unavailable");

    const std::string bootstrap = PersonalProviderBootstrap::encode(profile);
    session->startTunnel(PropertyValue::Dictionary{
        {"bootstrap", PropertyValue::Data(bootstrap.begin(), bootstrap.end())}});

    const double deadline = now() + static_cast<double>(startWaitLimit(profile).count());
    // Right after startTunnel the status may still read disconnected, so that counts as failure
    // only once connecting or reasserting was seen. Disconnected, connecting, disconnected throws
    // at the third reading.
    bool begun = false;
    for (;;) {
        // Checked before cancellation and deadline, so a tunnel that has come up counts as a
        // success even if it did so at the last moment.
        if (session->status() == NEVPNStatus::connected) co_return;
        co_await drivers::throwIfCancelled();
        const NEVPNStatus status = session->status();
        if (now() > deadline) throw APIProblem::local("tunnel_start_timeout");
        if (status == NEVPNStatus::invalid || status == NEVPNStatus::disconnecting)
            throw APIProblem::local("tunnel_unavailable");
        if (status == NEVPNStatus::disconnected && begun) throw APIProblem::local("tunnel_unavailable");
        if (status == NEVPNStatus::connecting || status == NEVPNStatus::reasserting) begun = true;
        co_await dependencies_.sleeper->sleep(dependencies_.limits.poll);
    }
}

// Discovery of the service's own tunnel.

std::string PersonalServerModel::signatureSeconds(double seconds) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string text(buffer, written.ec == std::errc() ? written.ptr : buffer);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Looks for a live packet tunnel first and then for the shared IKEv2 connection. The signature
// joins the session with the connect time, so a reconnect within one session gives a different
// value. With neither found the result is default-constructed.
boost::asio::awaitable<OfficialTunnelSignature> PersonalServerModel::officialTunnelSignature() {
    const auto self = shared_from_this();
    const PersonalManagerList list = co_await loadManagers("official-discovery");
    for (const auto& manager : list.values) {
        if (!manager || !isLiveOfficialManager(*manager)) continue;
        std::optional<std::string> session;
        const auto protocol = manager->protocolConfiguration();
        if (protocol && protocol->providerConfiguration) {
            const auto found = protocol->providerConfiguration->find("session_id");
            if (found != protocol->providerConfiguration->end() && found->second.text()) session = *found->second.text();
        }
        OfficialTunnelSignature result;
        result.sessionID = session;
        result.signature =
            "packet:" + session.value_or("unknown") + ":" + signatureSeconds(secondsSince1970(manager->connection()));
        co_return result;
    }
    const auto shared = platform::NEVPNManager::shared();
    // The shared manager's protocol is read from what was last loaded, so the load has to come
    // first. As a read it adds no pending write.
    co_await preferences(shared, false, "official-discovery");
    const auto dictionary = shared->protocolConfiguration();
    const auto ikev2 = dictionary ? platform::NEVPNProtocolIKEv2::fromDictionary(*dictionary) : std::nullopt;
    // The name prefix alone is not enough: the connection must also be live and its marker must be
    // accepted by the current deployment.
    if (ikev2 && ikev2->username && ikev2->username->starts_with("orvinta:") &&
        live(shared->connection().status()) && AppConfiguration::deployment().ownsIKEv2Marker(ikev2->username)) {
        const std::string& username = *ikev2->username;
        std::optional<std::string> last;
        std::string segment;
        // The added colon closes the last segment, and empty segments are skipped. For orvinta:a:b
        // the session is b, and for orvinta:a: it is a.
        for (const char c : username + ":") {
            if (c != ':') {
                segment += c;
                continue;
            }
            if (!segment.empty()) last = segment;
            segment.clear();
        }
        OfficialTunnelSignature result;
        result.sessionID = last;
        result.signature = "native:" + username + ":" + signatureSeconds(secondsSince1970(shared->connection()));
        co_return result;
    }
    co_return OfficialTunnelSignature{};
}

}  // namespace orvinta
