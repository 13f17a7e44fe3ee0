#pragma once

// The client's private half: its state, touched only on its strand, and the
// steps that only the client itself takes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "platform/Clock.hpp"

namespace orvinta {

namespace apiclient {

// The cancellation error of the client's own waits.
inline boost::system::system_error cancellationError() {
    return boost::system::system_error(boost::asio::error::operation_aborted);
}

// A one-shot signal that coroutines on one strand can wait for.
class Event {
public:
    explicit Event(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    bool isSet() const { return set_; }
    void set() {
        set_ = true;
        timer_.cancel();
    }
    // Returns once set; fails with the cancellation error when the waiting
    // coroutine is cancelled first.
    boost::asio::awaitable<void> wait() {
        if (set_) co_return;
        boost::system::error_code ignored;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        if (!set_) throw cancellationError();
    }

private:
    boost::asio::steady_timer timer_;
    bool set_ = false;
};

// The refresh running in this process; its callers wait for `finished`.
struct RefreshTask {
    explicit RefreshTask(const boost::asio::any_io_executor& executor, std::int64_t generation)
        : finished(executor), generation(generation) {}

    Event finished;
    std::optional<NativeSession> session;
    std::exception_ptr error;
    boost::asio::cancellation_signal cancel;
    // Set by clearSession; a task cancelled before it began never runs.
    bool cancelled = false;
    std::int64_t generation;
    // The starter stopped waiting (it was cancelled): the task clears itself.
    bool starterGone = false;
};

// The latest reading of the server's clock.
struct ServerClockReading {
    Date server;
    double uptime = 0;
    std::int64_t rtt = 0;
};

}  // namespace apiclient

struct APIClient::Impl {
    Impl(APIClient& client, boost::asio::strand<boost::asio::any_io_executor> strand)
        : client(client), strand(std::move(strand)) {}

    // Runs the coroutine that `body()` makes on the strand and gives its
    // result: directly when the caller is already there, else spawned onto the
    // strand, the caller resuming on its own executor. `body` stays here until
    // its coroutine has ended, so it may capture by reference what the caller
    // keeps meanwhile.
    template <class F>
    std::invoke_result_t<F&> onStrand(F body) {
        using Result = typename std::invoke_result_t<F&>::value_type;
        const bool here = co_await isOnStrand();
        auto work = body();
        if constexpr (std::is_void_v<Result>) {
            if (here) {
                co_await std::move(work);
            } else {
                co_await boost::asio::co_spawn(strand, std::move(work), boost::asio::use_awaitable);
            }
        } else {
            if (here) co_return co_await std::move(work);
            // Through a value of our own: co_spawn makes a default-constructed
            // result for a coroutine that failed.
            std::optional<Result> result;
            auto storing = storeInto(std::move(work), result);
            co_await boost::asio::co_spawn(strand, std::move(storing), boost::asio::use_awaitable);
            co_return std::move(*result);
        }
    }

    Date now() const { return Date::fromEpochSeconds(clock->wall()); }

    // Device identity. The synchronous steps run on the strand, from the
    // client's operations.
    std::string deviceIdentityKey(std::string_view userID) const;
    std::string pendingRegistrationKey(std::string_view userID) const;
    std::optional<DeviceIdentity> storedDeviceIdentity(const std::string& userID);
    void migrateLegacyDeviceIdentity();
    void storeDeviceIdentity(const DeviceIdentity& identity);
    void forgetDeviceIdentity(const DeviceIdentity& identity);
    boost::asio::awaitable<DeviceIdentity> registerDevice(std::string userID, std::string deviceName);
    // Binds the device to a new sign-in, registering it when it has no
    // identity or the backend revoked the stored one.
    boost::asio::awaitable<void> bindDevice(NativeSession session, std::string deviceName);

    // Stored sign-in.
    void storeSession(const NativeSession& session);

    // The refresh itself, run inside the refresh task on the strand.
    boost::asio::awaitable<NativeSession> performRefresh(bool force);
    // Starts a refresh task from a handler of its own; `keepAlive` holds the
    // client until the task has finished and woken its callers.
    void startRefresh(std::shared_ptr<APIClient> keepAlive, std::shared_ptr<apiclient::RefreshTask> task,
                      bool force);

    // One authorised request: refresh, send with the bearer token, and after
    // a 401 one forced refresh and one repetition. Result: the answer body.
    boost::asio::awaitable<std::string> authorizedSend(std::string path, std::string method,
                                                       std::optional<std::string> body,
                                                       std::optional<std::string> idempotencyKey);
    template <class T>
    boost::asio::awaitable<T> authorizedSendDecoding(std::string path, std::string method,
                                                     std::optional<std::string> body,
                                                     std::optional<std::string> idempotencyKey) {
        const std::string answer =
            co_await authorizedSend(std::move(path), std::move(method), std::move(body), std::move(idempotencyKey));
        co_return decodeAPIAnswer<T>(answer);
    }

    // Every request leaves through here: a 2xx exchange, or an APIProblem
    // for any other status; transport errors pass unchanged, but for a country
    // snapshot refused for its size ("routing_policy_unavailable").
    boost::asio::awaitable<HTTPExchange> send(std::string path, std::string method, std::optional<std::string> body,
                                              std::optional<std::string> bearerToken,
                                              std::optional<std::string> idempotencyKey);

    // Account steps, on the strand.
    // The token that a sign-in or registration for `action` carries: the
    // proof's (no request), else the callback's for the policy's challenge,
    // else none. "verification_expired" for a stale proof,
    // "verification_failed" for an empty or over-long token.
    boost::asio::awaitable<std::optional<std::string>> verificationProof(std::string action,
                                                                         std::optional<AuthVerificationProof> proof,
                                                                         AuthVerificationCallback verification);
    // A POST without a bearer token whose answer is an empty object.
    boost::asio::awaitable<void> sendAnonymous(std::string path, std::string body);
    // An authorised change that ends the local sign-in, on success and when
    // its outcome is unknown ("account_change_uncertain").
    boost::asio::awaitable<void> performAccountChange(std::string path, std::string body);

    // The client that owns this half.
    APIClient& client;
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::string baseURL;
    std::string origin;
    std::string baseHost;
    AppleClientRuntime runtime = AppleClientRuntime::native;
    std::shared_ptr<Vault> vault;
    std::shared_ptr<HTTPTransport> transport;
    bool credentialRefreshAllowed = false;
    std::shared_ptr<const platform::Clock> clock;
    std::shared_ptr<Sleeper> sleeper;

    std::shared_ptr<apiclient::RefreshTask> refreshTask;
    std::int64_t refreshGeneration = 0;
    // True while a sign-in runs.
    bool loginInProgress = false;
    std::optional<apiclient::ServerClockReading> serverClock;

private:
    boost::asio::awaitable<bool> isOnStrand();
    template <class T>
    static boost::asio::awaitable<void> storeInto(boost::asio::awaitable<T> body, std::optional<T>& out) {
        T value = co_await std::move(body);
        out.emplace(std::move(value));
    }
    static boost::asio::awaitable<void> runRefresh(std::shared_ptr<APIClient> client,
                                                   std::shared_ptr<apiclient::RefreshTask> task, bool force);
    void finishRefresh(const std::shared_ptr<apiclient::RefreshTask>& task);
};

}  // namespace orvinta
