// The statistics monitor of a running tunnel and the credential rollover.
#include "ControllerSupport.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"
#include "OrvintaCore/Connection/IKEv2EAP.hpp"
#include "OrvintaCore/Connection/IsRetryable.hpp"
#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Tunnel/ConnectionTimingStage.hpp"
#include "platform/Clock.hpp"

namespace asio = boost::asio;

namespace orvinta {

using controller::raise;

namespace {

constexpr std::string_view expiredMessage = "授权：租约到期，系统隧道停止。";
constexpr std::string_view provenMessage = "节点确认、系统隧道、加密握手和解密数据回包均已验证。";
constexpr std::string_view waitingLinkMessage = "网络：等待可用链路恢复，现有租约不会因此延长。";
constexpr std::string_view waitingProofMessage = "隧道：等待新的真实握手和解密数据回包。";
constexpr std::string_view reconnectingMessage = "正在重新连接";

constexpr double pollSeconds = 2;
// Counted from the monitor's start, or from the first unverified poll after a verified one.
constexpr double proofWindowSeconds = 25;
constexpr std::int64_t rolloverRemainingMS = 120000;

// Gates only the start of a revocation round; a round already running may finish later than this.
constexpr double revocationWaitSeconds = 360;
constexpr double revocationPauseSeconds = 2;

}  // namespace

// Polls the driver's statistics and maps them to state and message until something ends the watch.
// True means solely that the credential is due for rollover, with the tunnel left running;
// staleness, cancellation, failure and expiry all give false, so the caller has to read the state
// to tell them apart.
asio::awaitable<bool> ConnectionController::monitor(std::int64_t generation, bool rolloverEnabled) {
    double windowStart = clock_->uptime();
    // verifiedSeen stays set once proof was seen; justVerified tells only whether the previous
    // poll was verified.
    bool verifiedSeen = false;
    bool justVerified = false;

    // Stops the tunnel after a failure unless smart routing keeps it up.
    const auto stopUnlessSmart = [this]() -> asio::awaitable<void> {
        if (activeRoutingMode_ == RoutingMode::smart) co_return;
        try {
            (void)co_await driver_->stop();
        } catch (...) {
            // Cancelled while stopping: whoever cancelled owns the tunnel now.
        }
    };

    for (;;) {
        const bool isStale = co_await stale(generation);
        if (isStale) co_return false;
        // The error is captured as a value because co_await is not allowed inside a catch handler,
        // and the failure path below has to await.
        const auto polled = co_await captureResult(driver_->statistics());
        if (polled.error) {
            const bool cancelled = co_await controller::taskCancelled();
            if (cancelled || controller::isCancellationOrCancelledRequest(polled.error)) co_return false;
            // Awaiting the cancellation check may have let a newer run start, and a superseded run
            // must not overwrite that run's state.
            if (generation_ == generation) {
                setState(ConnectionState::failed);
                setDiagnostic(ConnectionDiagnostic::failure(polled.error));
                co_await stopUnlessSmart();
            }
            co_return false;
        }
        // The generation can change while the statistics are awaited, so it is checked again
        // before old numbers are published.
        const bool staleNow = co_await stale(generation);
        if (staleNow) co_return false;

        const TunnelStats& stats = *polled.value;
        setStatistics(stats);
        // Any text other than "smart" counts as global, and a missing value keeps the current
        // mode. This runs before the exits below because stopUnlessSmart reads the mode.
        if (stats.routing_mode) {
            setActiveRoutingMode(*stats.routing_mode == "smart" ? RoutingMode::smart : RoutingMode::global);
        }
        // Tested ahead of expiry, so rollover wins when both apply. It needs proof from an earlier
        // poll, since verifiedSeen is set further down. A remainder of 120000 ms triggers it,
        // 120001 does not.
        if (rolloverEnabled && verifiedSeen && stats.eap_credential_remaining_ms &&
            *stats.eap_credential_remaining_ms <= rolloverRemainingMS) {
            co_return true;
        }
        // A used-up lease counts as expired whatever state the driver reports.
        if (stats.state == "expired" || stats.lease_remaining_ms <= 0) {
            setState(ConnectionState::expired);
            setMessage(expiredMessage);
            co_await stopUnlessSmart();
            co_return false;
        }
        if (stats.verified()) {
            // Reported once per monitor call, even if proof is lost and regained.
            if (!verifiedSeen) report(ConnectionTimingStage::dataReady);
            setState(ConnectionState::connected);
            setMessage(provenMessage);
            verifiedSeen = true;
            justVerified = true;
        } else {
            const double now = clock_->uptime();
            if (stats.state == "reconnecting") {
                setState(ConnectionState::reconnecting);
                setMessage(waitingLinkMessage);
            } else {
                setState(ConnectionState::connecting);
                setMessage(waitingProofMessage);
            }
            // Losing proof opens a fresh window. With polls two seconds apart, proof last seen at
            // 100 s and missing at 102 s sets the start to 102; the poll at 126 s still waits (24
            // s), and the one at 128 s fails (26 s).
            if (justVerified) windowStart = now;
            if (now - windowStart > proofWindowSeconds) {
                setState(ConnectionState::failed);
                setDiagnostic(ConnectionDiagnostic::failure(controller::problem("handshake_timeout")));
                co_await stopUnlessSmart();
                co_return false;
            }
            justVerified = false;
        }

        bool slept = true;
        // An exception from the pause ends the watch quietly, with state and message left as last
        // set.
        try {
            co_await pause(pollSeconds);
        } catch (...) {
            slept = false;
        }
        if (!slept) co_return false;
    }
}

// Stops the tunnel, then has the server revoke the session and waits until it is closed. A normal
// return means the old session is gone on both sides; any other outcome is thrown.
asio::awaitable<void> ConnectionController::rollover(std::int64_t generation) {
    co_await requireCurrent(generation);

    // Eligibility is settled before anything changes, so a refusal leaves tunnel and session as
    // they were.
    bool eligible = api_->runtime() == AppleClientRuntime::iosOnMac && selectedProtocol_ == "ikev2" &&
                    sessionID_.has_value();
    if (eligible) {
        const auto data = api_->vault()->read(std::string(pendingKey));  // a read error passes unchanged
        try {
            std::optional<PendingConnection> record;
            if (data) record = PendingConnection::decoded(std::string(data->begin(), data->end()));
            // The stored record must describe this very session, use the EAP method and name no
            // service; a missing or undecodable record is refused as well.
            eligible = record && record->sessionID == sessionID_ &&
                       record->request.authenticationMethod == IKEv2EAP::authenticationMethod &&
                       !record->request.serviceID;
        } catch (...) {
            eligible = false;
        }
    }
    if (!eligible) raise("config_unsupported");
    // Built up front because a successful round clears sessionID_.
    const std::string path = apipath::vpnSession(*sessionID_);

    setState(ConnectionState::reconnecting);
    setMessage(reconnectingMessage);
    const bool stopped = co_await driver_->stop();
    if (!stopped) raise("tunnel_stop_pending");
    co_await requireCurrent(generation);

    // One round: whether the session is revoked and closed (and forgotten here).
    const auto revokeRound = [this, &path, generation]() -> asio::awaitable<bool> {
        VPNSession session = co_await api_->get<VPNSession>(path);
        co_await requireCurrent(generation);
        // The DELETE is sent only while the session is not yet marked revoked, so a round after a
        // lost reply first finds out whether the earlier request took effect.
        if (session.desired_state != "revoked") {
            session = co_await api_->mutate<VPNSession>(path, EmptyBody{}, "DELETE");
            co_await requireCurrent(generation);
        }
        // Revoked but not yet closed means another round after the pause. The local record is
        // dropped only after both hold, so a failure before that keeps it.
        if (session.desired_state != "revoked" || session.status != "closed") co_return false;
        deletePending();
        setSessionID(std::nullopt);
        setStatistics(std::nullopt);
        co_return true;
    };
    const double deadline = clock_->continuous() + revocationWaitSeconds;
    while (clock_->continuous() < deadline) {
        co_await requireCurrent(generation);
        const auto round = co_await captureResult(revokeRound());
        if (round.value && *round.value) co_return;
        // Retryable errors are swallowed and tried again until the deadline. The generation is
        // checked first, so a superseded run stops instead of retrying.
        if (round.error) {
            co_await requireCurrent(generation);
            if (!isRetryable(round.error)) std::rethrow_exception(round.error);
        }
        co_await pause(revocationPauseSeconds);
    }
    raise("ack_timeout");
}

}  // namespace orvinta
