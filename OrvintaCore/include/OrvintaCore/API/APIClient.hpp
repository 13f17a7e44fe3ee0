#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/API/HumanVerification.hpp"
#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/Connection/AppleClientRuntime.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Account.hpp"
#include "OrvintaCore/Core/DeviceIdentity.hpp"
#include "OrvintaCore/Core/Order.hpp"
#include "OrvintaCore/Core/Page.hpp"
#include "OrvintaCore/Core/Pass.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Core/Vault.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"

namespace orvinta {

namespace platform {
class Clock;
}
class Sleeper;
class TunnelStartupSession;

// The clocks the client reads and the pauses it takes.
struct APIClientTiming {
    // Uptime for the server clock and the start-up hand-over, wall time for
    // expiry and the refresh mark. None: the machine's clocks.
    std::shared_ptr<const platform::Clock> clock;
    // The 200 ms pauses of the refresh. None: a steady timer.
    std::shared_ptr<Sleeper> sleeper;
};

// What the client reads of the start-up session that the application hands
// to the packet-tunnel process with the tunnel's start.
struct StartupHandOver {
    std::string apiURL;
    VPNSession session;
    double serverEpochSeconds = 0;
    std::int64_t roundTripMS = 0;
    double capturedUptime = 0;
    double capturedWallEpochSeconds = 0;
};

// Checks a VPN session's connection at a server time for a client runtime;
// throws (APIProblem "config_unsupported", "protocol_incompatible", ...) when
// the client cannot use it.
using StartupSessionValidation =
    std::function<void(const VPNSession& session, Date serverTime, AppleClientRuntime runtime)>;

// The caller's human verification: shows the challenge's page and gives back
// the token that it yields. May run on another executor (the caller's main
// one); the client only waits for it.
using AuthVerificationCallback = std::function<boost::asio::awaitable<std::string>(AuthVerificationChallenge)>;

// Decodes the answer body of a write into the caller's result; throws when
// it does not decode.
using AnswerDecoder = std::function<void(const std::string& body)>;

// Decodes an answer body with the shared decoder; an empty body reads as "{}".
// For std::optional<T> the JSON literal null gives no value and any other body
// must decode as T.
template <class T>
T decodeAPIAnswer(std::string_view body) {
    const std::string_view bytes = body.empty() ? std::string_view("{}") : body;
    if constexpr (IsOptional<T>::value) {
        const JSONDocument document = JSONDocument::parse(bytes);
        const JSONReader reader = document.reader();
        if (reader.isNull()) return std::nullopt;
        return json::read<typename T::value_type>(reader);
    } else {
        return JSON::decoder().decode<T>(bytes);
    }
}

// The client of the backend's REST interface.
//
// An actor: its state is touched only on a strand of the executor given at
// construction. Every operation is a coroutine that may be awaited from any
// executor; it runs on that strand and resumes the caller on the caller's own
// executor. Operations interleave only at their suspension points (an HTTP
// exchange, a refresh, a pause), so several requests may be in flight at once.
//
// Always owned by a std::shared_ptr: a running refresh keeps the client alive.
// Callers keep the client alive while they await one of its operations.
//
// Failures: APIProblem for what the client or the backend refuses, and the
// errors of lower layers unchanged (URLError from the transport, DecodingError,
// vault problems). A cancelled operation fails with the cancellation error
// (boost::system::system_error, operation_aborted) or, for transport waits,
// with the transport's error.
class APIClient : public std::enable_shared_from_this<APIClient> {
public:
    // Accepts an "https" origin with a host, or plain "http" to exactly
    // "localhost", "127.0.0.1" or "::1"; never one with user information, a
    // query or a fragment. Anything else throws APIProblem (status 0)
    // "unsafe_endpoint". Sends nothing and does not touch the vault.
    APIClient(boost::asio::any_io_executor executor, std::string baseURL, std::shared_ptr<Vault> vault,
              std::shared_ptr<HTTPTransport> transport, bool credentialRefreshAllowed, AppleClientRuntime runtime,
              APIClientTiming timing = {});
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;
    virtual ~APIClient();

    const std::string& baseURL() const;
    AppleClientRuntime runtime() const;
    const std::shared_ptr<Vault>& vault() const;
    // The base URL with every leading and trailing "/" removed.
    const std::string& originText() const;

    // --- Server clock and the start-up hand-over ---

    // The server's time now, from the latest reading of its clock (less than
    // 30 s old, on the uptime clock); else "server_clock_unavailable".
    virtual boost::asio::awaitable<ServerSample> sample();

    // Takes over the VPN session that the application created, with its
    // reading of the server clock. None when the hand-over is stale or the two
    // clocks disagree; "config_unsupported" for another origin, session or
    // protocol; the validation's own error when the session does not fit.
    virtual boost::asio::awaitable<std::optional<VPNSession>> adoptStartupSession(
        StartupHandOver startup, std::string sessionID, std::optional<std::string> selectedProtocol,
        StartupSessionValidation validate);
    // The same for the start-up session that the application handed over,
    // validated with the connection rules of this client.
    boost::asio::awaitable<std::optional<VPNSession>> adoptStartupSession(
        const TunnelStartupSession& startup, std::string sessionID, std::optional<std::string> selectedProtocol);

    // --- Stored sign-in ---

    // The signed-in session kept in the vault, if any.
    virtual boost::asio::awaitable<std::optional<NativeSession>> storedSession();
    // Asks the backend who is signed in; forgets a session that has ended or
    // that the backend no longer accepts.
    virtual boost::asio::awaitable<std::optional<User>> restoreUser();
    // This installation's identity for the user of the stored session.
    virtual boost::asio::awaitable<std::optional<DeviceIdentity>> device();
    // Stores handed-over access credentials (packet-tunnel side only);
    // "credential_scope_invalid" when refused.
    virtual boost::asio::awaitable<void> installAccessCredentials(AccessCredentials credentials);
    // Ends the stored sign-in: cancels a running refresh and deletes "session".
    virtual boost::asio::awaitable<void> clearSession();

    // A session whose access token may be used: the stored one while it stays
    // valid for more than 30 s, else a renewed one. One refresh at a time per
    // client, shared by concurrent callers, and one per refresh token across
    // the processes that share the vault.
    virtual boost::asio::awaitable<NativeSession> refresh(bool force);

    // --- Authorised reads and idempotent writes ---

    // An authorised GET decoded as T (std::optional<T> reads null as none).
    template <class T>
    boost::asio::awaitable<T> get(std::string path) {
        const std::string body = co_await getBody(std::move(path));
        co_return decodeAPIAnswer<T>(body);
    }

    // Every element of a cursor-paged list, 100 per page, in the order received.
    // A cursor that comes back a second time fails with "invalid_cursor".
    template <class T>
    boost::asio::awaitable<std::vector<T>> allPages(std::string path) {
        std::vector<T> all;
        std::set<std::string> seen;
        std::string request = apipath::page(path, std::nullopt);
        for (;;) {
            Page<T> page = co_await get<Page<T>>(request);
            for (auto& item : page.items) all.push_back(std::move(item));
            if (!page.next_cursor) co_return all;
            if (!seen.insert(*page.next_cursor).second) throw APIProblem::local("invalid_cursor");
            request = apipath::page(path, page.next_cursor);
        }
    }

    // An idempotent write: its "Idempotency-Key" is kept in the vault until
    // the outcome is certain (success, or a problem with status 400 to 499).
    template <class Result, class Body>
    boost::asio::awaitable<Result> mutate(std::string path, Body body, std::string method) {
        std::string encoded = JSON::encoder().encode(body);
        std::optional<Result> result;
        co_await mutateEncoded(std::move(path), std::move(encoded), std::move(method),
                               [&result](const std::string& answer) { result = decodeAPIAnswer<Result>(answer); });
        co_return std::move(*result);
    }

    // The untyped cores of get and mutate. `decode` runs before the write's
    // key is settled, so an answer that does not decode keeps the key.
    virtual boost::asio::awaitable<std::string> getBody(std::string path);
    virtual boost::asio::awaitable<void> mutateEncoded(std::string path, std::string encodedBody, std::string method,
                                                       AnswerDecoder decode);

    // --- Account ---
    // Sign-in and sign-out, registration, password reset and the changes of
    // the signed-in account. A sign-in or registration takes a proof made
    // beforehand, or else a verification callback that the client calls with
    // a challenge when the backend's policy asks for one ("verification_expired"
    // for a stale proof, "verification_failed" for an empty or over-long token).

    virtual boost::asio::awaitable<User> registerUser(std::string email, std::string password,
                                                      std::optional<std::string> referralCode,
                                                      std::optional<AuthVerificationProof> verificationProof,
                                                      AuthVerificationCallback verification = {});
    virtual boost::asio::awaitable<RegistrationReceipt> registerWithReceipt(
        std::string email, std::string password, std::optional<std::string> referralCode,
        std::optional<AuthVerificationProof> verificationProof, AuthVerificationCallback verification = {});
    // Takes only a sign-in proof.
    virtual boost::asio::awaitable<void> resendRegistrationActivation(
        std::string email, std::string password, std::optional<AuthVerificationProof> verificationProof);
    virtual boost::asio::awaitable<void> requestPasswordReset(std::string email);
    virtual boost::asio::awaitable<void> confirmPasswordReset(std::string email, std::string code,
                                                              std::string password);
    virtual boost::asio::awaitable<void> requestEmailChange(std::string email, std::string currentPassword);
    // Ends the local sign-in on success; "account_change_uncertain" (401) and
    // the sign-in ended when the outcome is unknown.
    virtual boost::asio::awaitable<void> confirmEmailChange(std::string email, std::string code,
                                                            std::string currentPassword);
    // Ends the local sign-in and forgets this device's identity for the user;
    // "account_delete_uncertain" (401) and the sign-in ended when unknown.
    virtual boost::asio::awaitable<void> deleteAccount(std::string currentPassword, std::string confirmEmail);
    // Ends the local sign-in on success, like confirmEmailChange.
    virtual boost::asio::awaitable<void> changePassword(std::string currentPassword, std::string newPassword);
    // Signs in as a native client and binds this device to the new session;
    // a session whose binding fails is signed out again and forgotten.
    virtual boost::asio::awaitable<NativeSession> login(std::string email, std::string password,
                                                        std::string deviceName,
                                                        std::optional<AuthVerificationProof> verificationProof,
                                                        AuthVerificationCallback verification = {});
    virtual boost::asio::awaitable<AuthVerificationPolicy> authVerificationPolicy();
    // Always forgets the session and "pending-connection"; "logout_remote_uncertain"
    // when the backend's sign-out failed.
    virtual boost::asio::awaitable<void> logout();

    // --- Orders ---

    // One page of the account's orders, 20 at a time; "cursor" only when given.
    boost::asio::awaitable<Page<Order>> orderPage(std::optional<std::string> cursor);
    // The recent orders followed by the orders of available passes that are
    // not among them, read one at a time in ascending identifier order; an
    // order the backend no longer knows (404) is left out.
    boost::asio::awaitable<std::vector<Order>> activationOrderSummary(std::vector<Pass> passes,
                                                                      std::vector<Order> recentOrders);

    // --- Country routing ---

    // The verified policy of a direct country, fetched with this client's
    // authorized reads and judged by its sample of the server's clock; the
    // country's rollback floor lives in this client's vault.
    // "routing_country_unavailable" for an invalid code and
    // "routing_mode_unsupported" for an origin of no environment, both before
    // any request; "routing_policy_unavailable" for a refused policy.
    boost::asio::awaitable<VerifiedCountryRouting> countryRouting(std::string country, std::uint64_t minimum);
    // The sorted country codes of the service's directory of country policies;
    // "routing_mode_unsupported" before any request for an origin of no
    // environment, "routing_policy_unavailable" for a directory refused whole.
    boost::asio::awaitable<std::vector<std::string>> routingCountries();

private:
    // The state and the client's own steps (src/API/APIClientImpl.hpp).
    struct Impl;
    friend struct APIClientTesting;

    std::unique_ptr<Impl> impl_;
};

}  // namespace orvinta
