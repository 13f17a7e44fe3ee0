// One connect attempt: preparation, session, acknowledgement, system start and
// the failure rule.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <utility>

#include "ControllerSupport.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Connection/CertificateIdentity.hpp"
#include "OrvintaCore/Connection/ConnectionAttemptResult.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"
#include "OrvintaCore/Connection/IKEv2EAP.hpp"
#include "OrvintaCore/Core/Entitlement.hpp"
#include "OrvintaCore/Core/Page.hpp"
#include "OrvintaCore/Connection/ReturnServiceDiscovery.hpp"
#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "OrvintaCore/Core/Candidate.hpp"
#include "OrvintaCore/Core/SessionCreate.hpp"
#include "OrvintaCore/Core/VPNProtocol.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaCore/Routing/RoutingPolicy.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "OrvintaCore/Tunnel/ConnectionTimingStage.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"

namespace asio = boost::asio;

namespace orvinta {

using controller::raise;

namespace {

// Progress texts for setMessage: the first is shown when prepare begins, the second when authorize
// has a session, the third when startSystem hands over to the driver.
constexpr std::string_view checkingMessage = "主控：正在确认权益与设备。";
constexpr std::string_view provisioningMessage = "授权：等待节点确认当前版本。";
constexpr std::string_view systemMessage = "系统隧道：正在建立，等待真实握手与解密数据回包。";

// acknowledge reads the session up to 40 times and pauses 0.5 s after each read that is not yet
// acknowledged. The limit is tested after the pause, so "ack_timeout" comes after 40 × 0.5 = 20 s
// of pauses plus the time of the requests themselves.
constexpr int acknowledgementPolls = 40;
constexpr double acknowledgementPause = 0.5;
// A new EAP expiry must lie more than this far beyond the one that caused the last rollover. After
// a rollover for 13:00:00, an expiry of 13:00:05 does not qualify and 13:00:06 does.
constexpr double rolloverMarginSeconds = 5;

// The private half stays in the vault record and goes to the tunnel driver; the public half goes
// into the session request.
struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};

// A new X25519 key pair as standard base64 of the raw 32-byte keys.
KeyPair makeX25519() {
    // The unique_ptr frees the OpenSSL key on every way out, including the throws below.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                                                           &EVP_PKEY_free);
    if (!key) throw std::runtime_error("X25519 key generation failed");
    std::array<std::uint8_t, 32> privateBytes{};
    std::array<std::uint8_t, 32> publicBytes{};
    std::size_t privateLength = privateBytes.size();
    std::size_t publicLength = publicBytes.size();
    // Each length goes in as the buffer's capacity and comes back as the bytes written. Anything
    // but 32 is refused, because the whole array is encoded below and a short key would carry
    // trailing zero bytes.
    if (EVP_PKEY_get_raw_private_key(key.get(), privateBytes.data(), &privateLength) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), publicBytes.data(), &publicLength) != 1 || privateLength != 32 ||
        publicLength != 32) {
        throw std::runtime_error("X25519 key export failed");
    }
    KeyPair pair{base64::encode(privateBytes), base64::encode(publicBytes)};
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on an array that is about
    // to go out of scope.
    OPENSSL_cleanse(privateBytes.data(), privateBytes.size());
    return pair;
}

}  // namespace

// What one attempt carries from step to step.
struct ConnectionController::Attempt {
    // The request as it was passed in. No step changes these first six fields, so fail can start a
    // second attempt from them.
    std::string region;
    VPNProtocol protocol = VPNProtocol::auto_;
    std::int64_t generation = 0;
    // When set, the attempt goes through a return service: prepare looks for service offers
    // instead of node candidates, and acknowledge demands a return path.
    std::optional<std::string> serviceID;
    std::optional<std::string> serviceExit;
    std::optional<Date> lastRollover;

    // Filled only in smart mode. Its presence, not the requested mode, decides in startSystem
    // which routing mode becomes active.
    std::optional<RoutingSelection> routing;
    Bytes countryRules;
    // The concrete protocol that prepare settles on. It cannot be auto_ after prepare, because
    // auto_ is replaced there by a list of real protocols.
    VPNProtocol chosen = VPNProtocol::wireguard;
    std::string deviceID;
    // Set whenever prepare returns normally; authorize and startSystem dereference it without a
    // test, so prepare has to run first.
    std::optional<PendingConnection> record;
    VPNSession session;
    // Set only by acknowledge, which also uses it as its loop condition. startSystem reads the
    // session from here, not from the earlier, possibly unacknowledged copy in session.
    std::optional<VPNSession> acknowledged;
};

// Runs the four steps in order and turns whatever they throw into a result. A step signals refusal
// by throwing, so a later step can rely on all that the earlier ones filled in.
asio::awaitable<ConnectionAttemptResult> ConnectionController::attempt(std::string region, VPNProtocol protocol,
                                                                       std::int64_t generation,
                                                                       std::optional<std::string> serviceID,
                                                                       std::optional<std::string> serviceExit,
                                                                       std::optional<Date> lastRollover) {
    Attempt run;
    run.region = std::move(region);
    run.protocol = protocol;
    run.generation = generation;
    run.serviceID = std::move(serviceID);
    run.serviceExit = std::move(serviceExit);
    run.lastRollover = lastRollover;
    // The lambda captures run by reference. Both live in this coroutine's frame, which stays alive
    // while the steps are awaited.
    const auto steps = [this, &run]() -> asio::awaitable<ConnectionAttemptResult> {
        co_await prepare(run);
        co_await authorize(run);
        co_await acknowledge(run);
        co_return co_await startSystem(run);
    };
    // The exception is captured as a value because C++ does not allow co_await inside a catch
    // handler, and fail has to be awaited.
    auto outcome = co_await captureResult(steps());
    if (outcome.value) co_return std::move(*outcome.value);
    co_return co_await fail(run, outcome.error);
}

// Picks the protocol and leaves a usable record in run. The old tunnel is stopped before the
// entitlement and candidates are asked for, and nothing is created at the backend yet.
asio::awaitable<void> ConnectionController::prepare(Attempt& run) {
    report(ConnectionTimingStage::attempt);
    setState(ConnectionState::checking);
    setMessage(checkingMessage);

    // These checks come before the tunnel is stopped. If one fails, fail leaves a tunnel alone as
    // long as the active mode is still smart from an earlier connection.
    if (requestedRoutingMode_ == RoutingMode::smart) {
        const std::string environment = RoutingPolicy::environmentFor(api_->baseURL());
        // auto_ passes this test because it can only resolve to orvinta_hush or WireGuard below.
        if (run.serviceID || run.protocol == VPNProtocol::ikev2) raise("routing_mode_unsupported");
        if (!requestedDirectCountry_ || !CountryRoutingPolicy::validCountry(*requestedDirectCountry_))
            raise("routing_country_unavailable");
        report(ConnectionTimingStage::rulesBegin);
        const VerifiedCountryRouting verified =
            co_await api_->countryRouting(*requestedDirectCountry_, CountryRoutingPolicy::minimumVersion);
        // The rules must belong to the environment derived from the API's base URL; a selection
        // for another environment is refused before it is stored in run.
        if (verified.selection.environment != environment) raise("routing_policy_unavailable");
        run.routing = verified.selection;
        run.countryRules = verified.envelope;
        report(ConnectionTimingStage::rulesReady);
    }

    report(ConnectionTimingStage::stopBegin);
    const bool stopped = co_await driver_->stop();
    // A false result means the old tunnel is not down yet, so the attempt ends before a new
    // session is requested.
    if (!stopped) raise("tunnel_stop_pending");
    report(ConnectionTimingStage::stopReady);

    report(ConnectionTimingStage::entitlementBegin);
    const std::optional<DeviceIdentity> device = co_await api_->device();
    if (!device) raise("device_revoked");
    run.deviceID = device->deviceID;
    // The expiry is compared with the server time from the same response, so a wrong device clock
    // has no effect. An expiry equal to the server time counts as expired.
    const auto current = co_await api_->get<CurrentEntitlement>("/v1/entitlements/current");
    if (!current.entitlement || !(current.entitlement->expires_at > current.server_time))
        raise("entitlement_required");
    report(ConnectionTimingStage::entitlementReady);
    report(ConnectionTimingStage::selectionBegin);

    // For auto_ the order of the list is the preference: WireGuard is looked up only if
    // orvinta_hush has no offer. A request that throws ends the attempt; it does not count as "no
    // offer".
    std::vector<VPNProtocol> protocols{run.protocol};
    if (run.protocol == VPNProtocol::auto_) protocols = {VPNProtocol::orvinta_hush, VPNProtocol::wireguard};
    std::vector<NodeMeasurement> measurements;
    bool offered = false;
    for (const VPNProtocol entry : protocols) {
        // One offer with the right entry region is enough, and the exit region matters only if the
        // caller named one. This branch takes no measurements.
        if (run.serviceID) {
            const auto offers = co_await returnservice::discover(*api_, entry, run.serviceID);
            for (const auto& offer : offers) {
                const ReturnService& service = offer.second;
                if (service.entry_region_code == run.region &&
                    (!run.serviceExit || service.exit_region_code == *run.serviceExit)) {
                    offered = true;
                    break;
                }
            }
        } else {
            Page<Candidate> page =
                co_await api_->get<Page<Candidate>>(apipath::nodeCandidates(rawValue(entry), run.region));
            if (!page.items.empty()) {
                offered = true;
                // With a single candidate there is nothing to compare, so the measurements stay
                // empty. Moving items away leaves server_time untouched.
                if (page.items.size() >= 2) measurements = co_await prober_(std::move(page.items), page.server_time);
            }
        }
        if (offered) {
            run.chosen = entry;
            break;
        }
    }
    if (!offered) raise("no_candidates");

    report(ConnectionTimingStage::selectionReady);
    const std::string chosen(rawValue(run.chosen));
    // fail reads this value later to tell whether orvinta_hush was the protocol that was refused.
    setSelectedProtocol(chosen);

    // A stored record of this request goes on unchanged; one of another
    // request refuses ("device_busy"); none, or one that does not decode, makes way.
    run.record = PendingConnection::reusable(
        *api_->vault(), PendingConnectionTarget{run.deviceID, run.region, chosen, run.serviceID, run.serviceExit});
    // A reused record may already hold a session ID, in which case authorize reads that session
    // instead of creating one. Measurements taken above are then dropped, since the stored request
    // must stay as it was.
    if (run.record) co_return;

    // A new record, in the vault before the backend is asked for a session.
    const bool eap = api_->runtime() == AppleClientRuntime::iosOnMac && run.chosen == VPNProtocol::ikev2;
    const KeyPair keys = makeX25519();
    PendingConnection record;
    record.request.deviceID = run.deviceID;
    record.request.region = run.region;
    record.request.selectedProtocol = chosen;
    record.request.measurements = std::move(measurements);
    record.request.serviceID = run.serviceID;
    record.request.serviceExit = run.serviceExit;
    // The credentials depend on the protocol: EAP stores no key here, OpenVPN and other IKEv2 send
    // a certificate request, and the rest send the X25519 public key. Private keys go into the
    // record itself, not into its request part.
    if (eap) {
        record.request.authenticationMethod = std::string(IKEv2EAP::authenticationMethod);
    } else if (run.chosen == VPNProtocol::openvpn || run.chosen == VPNProtocol::ikev2) {
        const CertificateIdentity identity(*api_->vault(), run.deviceID);
        record.privateKey = identity.privateKeyPEM;
        record.request.csrPEM = identity.csrPEM;
    } else {
        record.privateKey = keys.privateKey;
        record.request.publicKey = keys.publicKey;
    }
    if (run.serviceID) record.request.serviceEngine = ReturnService::engine(run.chosen, api_->runtime());
    // If the process ends between the POST in authorize and its answer, this record lets
    // settleCreation repeat the same request and learn the session ID. If the write throws, no
    // session is requested at all.
    writePending(record);
    run.record = std::move(record);
}

asio::awaitable<void> ConnectionController::authorize(Attempt& run) {
    // The awaits in prepare may have let a disconnect in. Checking here keeps an outdated attempt
    // from creating a session.
    co_await requireCurrent(run.generation);
    setState(ConnectionState::authorizing);
    PendingConnection& record = *run.record;
    const SessionCreate body = record.request.sessionCreate();
    report(ConnectionTimingStage::authorizationBegin);
    if (record.sessionID) {
        run.session = co_await api_->get<VPNSession>(apipath::vpnSession(*record.sessionID));
    } else {
        run.session = co_await api_->mutate<VPNSession>("/v1/vpn-sessions", body, "POST");
        // The ID is stored at once so that a later attempt reads this session and a later clean-up
        // can delete it.
        record.sessionID = run.session.id;
        writePending(record);
    }

    // Published before the checks below, so a refusal after this point leaves clean-up an ID to
    // release. It also closes the WireGuard fallback in fail, which requires that no session ID is
    // set.
    setSessionID(run.session.id);
    report(ConnectionTimingStage::authorizationReady);
    if (run.session.protocol != rawValue(run.chosen)) raise("protocol_incompatible");
    co_await requireCurrent(run.generation);
    setState(ConnectionState::provisioning);
    setMessage(provisioningMessage);
}

// Polls until the node has confirmed the session, then checks it against the request and the
// server's time before the system tunnel is touched.
asio::awaitable<void> ConnectionController::acknowledge(Attempt& run) {
    const std::string path = apipath::vpnSession(run.session.id);
    for (int poll = 1; !run.acknowledged; ++poll) {
        VPNSession session = co_await api_->get<VPNSession>(path);
        // Tested before the acknowledgement, so an acknowledged session that is no longer
        // authorized is refused too.
        if (session.desired_state != "authorized") raise("lease_expired");
        if (session.acknowledged()) {
            run.acknowledged = std::move(session);
            break;
        }
        if (session.status == "closed" || session.status == "failed") raise("lease_expired");
        co_await pause(acknowledgementPause);
        if (poll == acknowledgementPolls) raise("ack_timeout");
    }
    const VPNSession& session = *run.acknowledged;
    report(ConnectionTimingStage::nodeACKReady);

    // The return path must be present exactly when a service was requested; a missing one and an
    // unexpected one are both refused. The dereference on the next line relies on this.
    if (run.serviceID.has_value() != session.return_path.has_value()) raise("return_path_not_ready");
    if (run.serviceID) session.return_path->validate(run.serviceID, run.region, run.serviceExit);

    // Validation uses the server's time, not the device clock. Its return value is dropped, so
    // only an exception can refuse the session.
    const ServerSample sample = co_await api_->sample();
    (void)ConnectionValidation::validate(session, sample.serverTime, api_->runtime());
    co_await requireCurrent(run.generation);
}

asio::awaitable<ConnectionAttemptResult> ConnectionController::startSystem(Attempt& run) {
    const VPNSession& session = *run.acknowledged;
    setState(ConnectionState::connecting);
    setMessage(systemMessage);
    // Set before the driver starts, so that if the start throws, fail already sees smart mode and
    // does not stop the tunnel.
    setActiveRoutingMode(run.routing ? RoutingMode::smart : RoutingMode::global);
    report(ConnectionTimingStage::systemBegin);

    {
        // The inner block ends the bootstrap, which carries the private key, before the long wait
        // in monitor; otherwise it would stay in the coroutine frame for the whole connection.
        TunnelBootstrap bootstrap(session.id, run.record->privateKey, api_->baseURL(), session.protocol, std::nullopt,
                                  run.routing, run.countryRules);
        co_await driver_->start(std::move(bootstrap));
    }
    report(ConnectionTimingStage::systemReady);
    const bool cancelled = co_await controller::taskCancelled();
    if (cancelled) std::rethrow_exception(controller::cancellationError());
    // A newer request took over while the driver was starting, so the tunnel just started for the
    // old one is stopped again.
    if (generation_ != run.generation) {
        (void)co_await driver_->stop();
        co_return ConnectionAttemptResult::finished();
    }

    std::optional<Date> eapExpiry;
    if (session.connection && session.connection->eap) eapExpiry = session.connection->eap->expires_at;
    // Rollover is for EAP credentials that expire before the entitlement does. With EAP until
    // 13:00 and the entitlement until 18:00 the session is eligible; with both ending at 13:00 it
    // is not, as a new session could not last longer.
    const bool eligible = api_->runtime() == AppleClientRuntime::iosOnMac && run.chosen == VPNProtocol::ikev2 &&
                          !run.serviceID && eapExpiry && *eapExpiry < session.entitlement_expires_at &&
                          (!run.lastRollover || *eapExpiry > run.lastRollover->addingSeconds(rolloverMarginSeconds));
    const bool rollOver = co_await monitor(run.generation, eligible);
    // The expiry travels with the result so that runAttempts can pass it back as lastRollover to
    // the next attempt.
    if (rollOver && eapExpiry) co_return ConnectionAttemptResult::rollover(*eapExpiry);
    co_return ConnectionAttemptResult::finished();
}

// Decides between a quiet end, a second try with WireGuard and a reported failure. The order
// matters: a cancelled or outdated attempt must not change state that now belongs to someone else.
asio::awaitable<ConnectionAttemptResult> ConnectionController::fail(Attempt& run, std::exception_ptr error) {
    const bool cancelled = co_await controller::taskCancelled();
    if (cancelled || controller::isCancellationOrCancelledRequest(error)) co_return ConnectionAttemptResult::finished();
    if (generation_ != run.generation) co_return ConnectionAttemptResult::finished();

    // The fallback needs auto_, orvinta_hush as the choice, no session and one of two 409
    // refusals. The nested attempt is given WireGuard explicitly, so it fails this test itself and
    // there is at most one fallback.
    if (run.protocol == VPNProtocol::auto_ && selectedProtocol_ == "orvinta_hush" && !sessionID_ &&
        (holdsProblem(error, "protocol_incompatible", 409) || holdsProblem(error, "config_unsupported", 409))) {
        try {
            // The stored record names orvinta_hush; left in place, it would count as another
            // request when the nested attempt looks for a reusable one.
            deletePending();
        } catch (...) {
            // The nested attempt meets a record left behind as "device_busy" at worst.
        }
        co_return co_await attempt(run.region, VPNProtocol::wireguard, run.generation, run.serviceID,
                                   run.serviceExit, std::nullopt);
    }

    setDiagnostic(ConnectionDiagnostic::failure(error));
    setState(ConnectionState::failed);
    // In smart mode the tunnel is left as it is, which is the case protectingAfterFailure reports
    // on.
    if (activeRoutingMode_ != RoutingMode::smart) (void)co_await driver_->stop();
    co_return ConnectionAttemptResult::failed(error);
}

}  // namespace orvinta
